// Directory reading over opendir/readdir.
#include <umo/dir.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <umo/assertions.h>
#include <umo/result.h>

// Walks a directory one entry at a time through a caller-owned umo_dir_t and wraps a few
// path-based directory calls. The order is init, open, any number of reads or resets, then close,
// after which the same object can be opened again. Each read overwrites the single entry buffer,
// so a caller must copy a name it wants to keep. The chdir, chroot and createunique wrappers use
// no umo_dir_t.
#define DIR_MAGIC UMO_MAGIC('D', 'I', 'R', '*')

void umo_dir_init(umo_dir_t *dir) {
  REQUIRE(dir != nullptr);
  dir->magic = DIR_MAGIC;
  dir->handle = nullptr;
  dir->entry.name[0] = '\0';
  dir->entry.length = 0;
}

umo_result_t umo_dir_open(umo_dir_t *dir, const char *dirname) {
  REQUIRE(UMO_MAGIC_VALID(dir, DIR_MAGIC) && dirname != nullptr);
  REQUIRE(dir->handle == nullptr);
  dir->handle = opendir(dirname);
  if (dir->handle == nullptr) return umo_result_fromerrno(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_dir_read(umo_dir_t *dir) {
  REQUIRE(UMO_MAGIC_VALID(dir, DIR_MAGIC) && dir->handle != nullptr);
  // readdir returns null both at the end and on failure; only a cleared errno tells UMO_R_NOMORE
  // from an error.
  errno = 0;
  struct dirent *d = readdir(dir->handle);
  if (d == nullptr) return errno == 0 ? UMO_R_NOMORE : umo_result_fromerrno(errno);
  size_t n = strlen(d->d_name);
  if (n >= sizeof(dir->entry.name)) return UMO_R_UNEXPECTED;
  memcpy(dir->entry.name, d->d_name, n + 1);
  dir->entry.length = (unsigned int)n;
  return UMO_R_SUCCESS;
}

umo_result_t umo_dir_reset(umo_dir_t *dir) {
  REQUIRE(UMO_MAGIC_VALID(dir, DIR_MAGIC) && dir->handle != nullptr);
  rewinddir(dir->handle);
  return UMO_R_SUCCESS;
}

void umo_dir_close(umo_dir_t *dir) {
  REQUIRE(UMO_MAGIC_VALID(dir, DIR_MAGIC));
  if (dir->handle != nullptr) closedir(dir->handle);
  dir->handle = nullptr;
}

umo_result_t umo_dir_chdir(const char *dirname) {
  REQUIRE(dirname != nullptr);
  if (chdir(dirname) != 0) return umo_result_fromerrno(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_dir_chroot(const char *dirname) {
  REQUIRE(dirname != nullptr);
  if (chroot(dirname) != 0) return umo_result_fromerrno(errno);
  // chroot leaves the working directory where it was, possibly outside the new root, so relative
  // paths need this step.
  if (chdir("/") != 0) return umo_result_fromerrno(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_dir_createunique(char *templet) {
  REQUIRE(templet != nullptr);
  if (mkdtemp(templet) == nullptr) return umo_result_fromerrno(errno);
  return UMO_R_SUCCESS;
}
