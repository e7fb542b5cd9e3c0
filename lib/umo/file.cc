// File names and file-system operations. Creation never follows a symbolic
// link and never reuses an existing file, so a planted link in a writable
// directory cannot redirect what the server writes.
#include <umo/file.h>

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/string.h>

// Handles path strings, queries and changes file attributes, and creates new files, turning errno
// into result codes. Operations on existing paths pass errno through stat_result, which singles
// out ENOENT as UMO_R_FILENOTFOUND. For a careful replacement, umo_file_mktemplate builds a name
// beside the target, one of the openunique calls creates it and writes the chosen name back into
// the template, and umo_file_rename moves it into place. Those openunique calls differ only in the
// mode and stdio flags they give open_unique.
static umo_result_t stat_result(int err) {
  return err == ENOENT ? UMO_R_FILENOTFOUND : umo_result_fromerrno(err);
}

umo_result_t umo_file_exists(const char *pathname) {
  REQUIRE(pathname != nullptr);
  struct stat sb;
  if (stat(pathname, &sb) != 0) return stat_result(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_file_isplainfile(const char *filename) {
  REQUIRE(filename != nullptr);
  struct stat sb;
  // stat follows symbolic links, so a link to a regular file counts as plain; lstat would reject
  // it.
  if (stat(filename, &sb) != 0) return stat_result(errno);
  return S_ISREG(sb.st_mode) ? UMO_R_SUCCESS : UMO_R_INVALIDFILE;
}

umo_result_t umo_file_isdirectory(const char *filename) {
  REQUIRE(filename != nullptr);
  struct stat sb;
  if (stat(filename, &sb) != 0) return stat_result(errno);
  return S_ISDIR(sb.st_mode) ? UMO_R_SUCCESS : UMO_R_INVALIDFILE;
}

umo_result_t umo_file_remove(const char *filename) {
  REQUIRE(filename != nullptr);
  if (unlink(filename) != 0) return stat_result(errno);
  return UMO_R_SUCCESS;
}

// Makes a rename durable: the new directory entry reaches the disk.
static void sync_directory_of(const char *path) {
  // dirname may modify its argument, so it works on a copy. Every failure here is dropped, because
  // the rename has already taken effect and cannot be reported as failed.
  char dir[PATH_MAX];
  if (umo_string_copy(dir, sizeof(dir), path) != UMO_R_SUCCESS) return;
  int fd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

umo_result_t umo_file_rename(const char *oldname, const char *newname) {
  REQUIRE(oldname != nullptr && newname != nullptr);
  if (rename(oldname, newname) != 0) return stat_result(errno);
  sync_directory_of(newname);
  return UMO_R_SUCCESS;
}

umo_result_t umo_file_getmodtime(const char *file, umo_time_t *modtime) {
  REQUIRE(file != nullptr && modtime != nullptr);
  struct stat sb;
  if (stat(file, &sb) != 0) return stat_result(errno);
  // umo_time_t gets 32-bit seconds, so times before 1970 or above UINT32_MAX are refused rather
  // than wrapped. The sign test must come first, as the cast would turn a negative value into a
  // huge one.
  if (sb.st_mtim.tv_sec < 0 || (uint64_t)sb.st_mtim.tv_sec > UINT32_MAX) return UMO_R_RANGE;
  modtime->seconds = (uint32_t)sb.st_mtim.tv_sec;
  modtime->nanoseconds = (uint32_t)sb.st_mtim.tv_nsec;
  return UMO_R_SUCCESS;
}

umo_result_t umo_file_settime(const char *file, const umo_time_t *when) {
  REQUIRE(file != nullptr && when != nullptr);
  struct timespec ts[2];
  // Slot 0 is the access time and slot 1 the modification time; both get the same value.
  ts[0].tv_sec = ts[1].tv_sec = (time_t)when->seconds;
  ts[0].tv_nsec = ts[1].tv_nsec = (long)when->nanoseconds;
  if (utimensat(AT_FDCWD, file, ts, 0) != 0) return stat_result(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_file_getsize(const char *file, off_t *size) {
  REQUIRE(file != nullptr && size != nullptr);
  struct stat sb;
  if (stat(file, &sb) != 0) return stat_result(errno);
  *size = sb.st_size;
  return UMO_R_SUCCESS;
}

umo_boolean_t umo_file_isabsolute(const char *filename) {
  REQUIRE(filename != nullptr);
  return filename[0] == '/';
}

umo_boolean_t umo_file_ischdiridempotent(const char *filename) {
  REQUIRE(filename != nullptr);
  // Changing to an absolute path or "." twice ends in the same place, whereas a second chdir to
  // "sub" would look for sub/sub.
  return umo_file_isabsolute(filename) || strcmp(filename, ".") == 0;
}

umo_result_t umo_file_progname(const char *filename, char *buf, size_t buflen) {
  REQUIRE(filename != nullptr && buf != nullptr && buflen > 0);
  const char *slash = strrchr(filename, '/');
  // "/usr/bin/tool" gives "tool", a name without a slash is copied whole, and a trailing slash
  // gives an empty string.
  return umo_string_copy(buf, buflen, slash != nullptr ? slash + 1 : filename);
}

umo_result_t umo_file_absolutepath(const char *filename, char *path, size_t pathlen) {
  REQUIRE(filename != nullptr && path != nullptr && pathlen > 0);
  if (umo_file_isabsolute(filename)) return umo_string_copy(path, pathlen, filename);
  // The caller's buffer receives the working directory first and is then extended in place, so
  // pathlen must hold the joined result, not just the file name.
  if (getcwd(path, pathlen) == nullptr) {
    path[0] = '\0';
    return errno == ERANGE ? UMO_R_NOSPACE : umo_result_fromerrno(errno);
  }
  // At the root the separator is already there: "/" and "etc" give "/etc", while "/var" and "log"
  // need one added to give "/var/log".
  if (strcmp(path, "/") != 0) {
    umo_result_t r = umo_string_append(path, pathlen, "/");
    if (r != UMO_R_SUCCESS) return r;
  }
  return umo_string_append(path, pathlen, filename);
}

// Splits "/a/b" into "/a" and "b", "/b" into "/" and "b", and "b" into "." and "b". The directory
// is allocated from mctx and belongs to the caller, but *basename points into path and lives only
// as long as it. A path ending in a slash is refused, and on failure neither output is set.
umo_result_t umo_file_splitpath(umo_mem_t *mctx, const char *path, char **dirname,
                                const char **basename) {
  REQUIRE(mctx != nullptr && path != nullptr);
  REQUIRE(dirname != nullptr && *dirname == nullptr && basename != nullptr);
  const char *slash = strrchr(path, '/');
  if (slash != nullptr && slash[1] == '\0') return UMO_R_INVALIDFILE;
  char *dir;
  if (slash == nullptr) {
    dir = umo_mem_strdup(mctx, ".");
  } else if (slash == path) {
    dir = umo_mem_strdup(mctx, "/");
  } else {
    size_t n = (size_t)(slash - path);
    dir = static_cast<char *>(umo_mem_allocate(mctx, n + 1));
    if (dir != nullptr) {
      memcpy(dir, path, n);
      dir[n] = '\0';
    }
  }
  if (dir == nullptr) return UMO_R_NOMEMORY;
  *dirname = dir;
  *basename = slash != nullptr ? slash + 1 : path;
  return UMO_R_SUCCESS;
}

umo_result_t umo_file_mktemplate(const char *path, char *buf, size_t buflen) {
  REQUIRE(path != nullptr && buf != nullptr && buflen > 0);
  static const char templ[] = "tmp-XXXXXXXXXX";
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) return umo_string_copy(buf, buflen, templ);
  size_t dirlen = (size_t)(slash - path) + 1;  // keeps the '/'
  // sizeof(templ) is 15 and counts the terminator, so "/etc/x" with dirlen 5 needs exactly 20
  // bytes. Checking up front avoids leaving a truncated template.
  if (dirlen + sizeof(templ) > buflen) {
    buf[0] = '\0';
    return UMO_R_NOSPACE;
  }
  memcpy(buf, path, dirlen);
  memcpy(buf + dirlen, templ, sizeof(templ));
  return UMO_R_SUCCESS;
}

// The process umask without changing it (the kernel reports it); falls back to
// the set-and-restore dance where the field is missing.
static mode_t current_umask() {
  FILE *f = fopen("/proc/self/status", "re");
  if (f != nullptr) {
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
      if (strncmp(line, "Umask:", 6) == 0) {
        fclose(f);
        // The field is octal text, hence base 8; strtoul skips the blanks before it.
        return (mode_t)strtoul(line + 6, nullptr, 8);
      }
    }
    fclose(f);
  }
  mode_t m = umask(022);
  umask(m);
  return m;
}

static umo_result_t open_unique(char *templet, mode_t mode, const char *fmode, FILE **fp) {
  REQUIRE(templet != nullptr && fp != nullptr && *fp == nullptr);
  int fd = mkostemp(templet, O_CLOEXEC);
  if (fd < 0) return umo_result_fromerrno(errno);
  // mkostemp creates the file with mode 0600 and fchmod ignores the umask, so the mask is applied
  // by hand: 0666 under umask 022 becomes 0644.
  if (fchmod(fd, mode & ~current_umask() & 07777) != 0) {
    int err = errno;
    close(fd);
    unlink(templet);
    return umo_result_fromerrno(err);
  }
  FILE *f = fdopen(fd, fmode);
  if (f == nullptr) {
    // errno is saved because close and unlink may overwrite it. Until fdopen succeeds the
    // descriptor is still ours to close; afterwards fclose on the stream does it.
    int err = errno;
    close(fd);
    unlink(templet);
    return umo_result_fromerrno(err);
  }
  *fp = f;
  return UMO_R_SUCCESS;
}

umo_result_t umo_file_openunique(char *templet, FILE **fp) {
  return open_unique(templet, 0666, "w+", fp);
}

umo_result_t umo_file_bopenunique(char *templet, FILE **fp) {
  return open_unique(templet, 0666, "wb+", fp);
}

umo_result_t umo_file_openuniqueprivate(char *templet, FILE **fp) {
  return open_unique(templet, 0600, "w+", fp);
}

// The requested mode is still cut by the umask: 0770 under 027 creates the file as 0750.
umo_result_t umo_file_openuniquemode(char *templet, unsigned int mode, FILE **fp) {
  return open_unique(templet, (mode_t)mode, "w+", fp);
}

umo_result_t umo_file_safecreate(const char *filename, FILE **fp) {
  REQUIRE(filename != nullptr && fp != nullptr && *fp == nullptr);
  // O_EXCL with O_CREAT fails on any existing name, a symbolic link included.
  int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST || errno == ELOOP) return UMO_R_EXISTS;
    return stat_result(errno);
  }
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    // O_EXCL means this call created the file, so the cleanup does not delete one that was there
    // before.
    unlink(filename);
    return umo_result_fromerrno(err);
  }
  *fp = f;
  return UMO_R_SUCCESS;
}
