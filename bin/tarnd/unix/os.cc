// The operating-system layer of the server: syslog, the daemon fork with the pipe
// through which the child tells its parent that it has started, /dev/null,
// chroot, the run-as user and the switch to it, the pid file, and the creation
// of the server's own files (missing directories made, handed to the run-as
// user).
//
// The user switch goes through the C library's setgid/setuid family, which
// applies a change to every thread of the process: the worker threads exist
// already when the first configuration load switches. The thread that makes the
// switch (the server task's) keeps the right to bind privileged ports, so
// interface rescans and reloads can still open port 53.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <umo/buffer.h>
#include <umo/file.h>
#include <umo/log.h>
#include <umo/result.h>
#include <umo/string.h>

#include <tarnd/main.h>
#include <tarnd/ns_smf_globals.h>
#include <tarnd/os.h>

static int dfd[2] = {-1, -1};
static int devnullfd = -1;
static struct passwd *runas_pw = nullptr;
static bool done_setuid = false;
static char *pidfile = nullptr;

typedef void (*reportfunc_t)(const char *, ...);

void ns_os_init(const char *progname) {
  const char *base = strrchr(progname, '/');
  base = base != nullptr ? base + 1 : progname;
  umo_log_opensyslog(base, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // A write past the file-size limit then fails instead of killing the process.
  signal(SIGXFSZ, SIG_IGN);
}

void ns_os_daemonize(void) {
  if (pipe(dfd) < 0) ns_main_earlyfatal("pipe(): %s", strerror(errno));
  pid_t pid = fork();
  if (pid == -1) ns_main_earlyfatal("fork(): %s", strerror(errno));
  if (pid != 0) {
    // The parent waits for the child's word that it started.
    close(dfd[1]);
    char buf;
    ssize_t n;
    do {
      n = read(dfd[0], &buf, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 ? 0 : 1);
  }
  close(dfd[0]);
  if (setsid() == -1) ns_main_earlyfatal("setsid(): %s", strerror(errno));
  if (devnullfd != -1) {
    for (int fd = 0; fd <= 2; fd++) {
      if (fd == devnullfd) continue;
      close(fd);
      (void)dup2(devnullfd, fd);
    }
  }
}

void ns_os_started(void) {
  if (dfd[0] == -1 || dfd[1] == -1) return;
  char buf = 0;
  if (write(dfd[1], &buf, 1) != 1)
    ns_main_earlyfatal("unable to signal parent that we otherwise started successfully.");
  close(dfd[1]);
  dfd[0] = dfd[1] = -1;
}

void ns_os_opendevnull(void) { devnullfd = open("/dev/null", O_RDWR, 0); }

void ns_os_closedevnull(void) {
  if (devnullfd != STDIN_FILENO && devnullfd != STDOUT_FILENO && devnullfd != STDERR_FILENO &&
      devnullfd != -1)
    close(devnullfd);
  devnullfd = -1;
}

void ns_os_chroot(const char *root) {
  ns_smf_chroot = 0;
  if (root == nullptr) return;
  if (chroot(root) < 0) ns_main_earlyfatal("chroot(): %s", strerror(errno));
  if (chdir("/") < 0) ns_main_earlyfatal("chdir(/): %s", strerror(errno));
  ns_smf_chroot = 1;
}

static bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; s++)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

void ns_os_inituserinfo(const char *username) {
  if (username == nullptr) return;
  if (all_digits(username))
    runas_pw = getpwuid(static_cast<uid_t>(strtoul(username, nullptr, 10)));
  else
    runas_pw = getpwnam(username);
  endpwent();
  if (runas_pw == nullptr) ns_main_earlyfatal("user '%s' unknown", username);
  if (getuid() == 0 && initgroups(runas_pw->pw_name, runas_pw->pw_gid) < 0)
    ns_main_earlyfatal("initgroups(): %s", strerror(errno));
}

// Keeps the right to bind ports below 1024 on the calling thread after the
// switch to an unprivileged user.
static void keep_bind_capability(void) {
  struct __user_cap_header_struct hdr;
  struct __user_cap_data_struct data[2];
  memset(&hdr, 0, sizeof(hdr));
  memset(data, 0, sizeof(data));
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
  data[0].effective = 1u << CAP_NET_BIND_SERVICE;
  if (syscall(SYS_capset, &hdr, data) != 0)
    ns_main_earlywarning("unable to keep the right to bind privileged ports: %s", strerror(errno));
}

void ns_os_changeuser(void) {
  if (runas_pw == nullptr || done_setuid) return;
  done_setuid = true;
  bool wasroot = getuid() == 0;
  if (wasroot) (void)prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
  if (setgid(runas_pw->pw_gid) < 0) ns_main_earlyfatal("setgid(): %s", strerror(errno));
  if (setuid(runas_pw->pw_uid) < 0) ns_main_earlyfatal("setuid(): %s", strerror(errno));
  if (wasroot && runas_pw->pw_uid != 0) {
    keep_bind_capability();
    (void)prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  }
}

void ns_os_adjustnofile(void) {}

void ns_os_minprivs(void) {}

static int safe_open(const char *filename, mode_t mode, bool append) {
  struct stat sb;
  if (stat(filename, &sb) == -1) {
    if (errno != ENOENT) return -1;
  } else if ((sb.st_mode & S_IFREG) == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (append) return open(filename, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (unlink(filename) < 0 && errno != ENOENT) return -1;
  return open(filename, O_WRONLY | O_CREAT | O_EXCL, mode);
}

static bool mkdirpath(char *filename, reportfunc_t report) {
  char *slash = strrchr(filename, '/');
  if (slash == nullptr || slash == filename) return true;
  *slash = '\0';
  struct stat sb;
  if (stat(filename, &sb) == -1) {
    if (errno != ENOENT) {
      report("couldn't stat '%s': %s", filename, strerror(errno));
      *slash = '/';
      return false;
    }
    if (!mkdirpath(filename, report)) {
      *slash = '/';
      return false;
    }
    // The component after this directory decides whether it has to exist: a
    // path ending in "/", "/." or "/.." names nothing new to make here.
    const char *next = slash + 1;
    if (*next == '\0' || strcmp(next, ".") == 0 || strcmp(next, "..") == 0) {
      *slash = '/';
      return true;
    }
    if (mkdir(filename, 0755) == -1) {
      report("couldn't mkdir '%s': %s", filename, strerror(errno));
      *slash = '/';
      return false;
    }
    if (runas_pw != nullptr && chown(filename, runas_pw->pw_uid, runas_pw->pw_gid) == -1)
      report("couldn't chown '%s': %s", filename, strerror(errno));
  }
  *slash = '/';
  return true;
}

static void setperms(uid_t uid, gid_t gid) {
  if (getegid() != gid && setegid(gid) == -1)
    ns_main_earlywarning("unable to set effective gid to %ld: %s", static_cast<long>(gid),
                         strerror(errno));
  if (geteuid() != uid && seteuid(uid) == -1)
    ns_main_earlywarning("unable to set effective uid to %ld: %s", static_cast<long>(uid),
                         strerror(errno));
}

FILE *ns_os_openfile(const char *filename, int mode, bool switchuser) {
  char *copy = strdup(filename);
  if (copy == nullptr) {
    ns_main_earlywarning("couldn't strdup() '%s': %s", filename, strerror(errno));
    return nullptr;
  }
  if (!mkdirpath(copy, ns_main_earlywarning)) {
    free(copy);
    return nullptr;
  }
  free(copy);

  int fd;
  // Once the permanent switch is made there is no way back to root, and trying
  // would only produce warnings.
  if (switchuser && runas_pw != nullptr && !done_setuid && geteuid() == 0) {
    gid_t oldgid = getgid();
    setperms(runas_pw->pw_uid, runas_pw->pw_gid);
    fd = safe_open(filename, static_cast<mode_t>(mode), false);
    setperms(0, oldgid);
    if (fd == -1) {
      fd = safe_open(filename, static_cast<mode_t>(mode), false);
      if (fd != -1)
        ns_main_earlywarning("Required root permissions to open '%s'.", filename);
      else
        ns_main_earlywarning("Could not open '%s'.", filename);
      ns_main_earlywarning("Please check file and directory permissions or reconfigure the filename.");
    }
  } else {
    fd = safe_open(filename, static_cast<mode_t>(mode), false);
  }
  if (fd < 0) {
    ns_main_earlywarning("could not open file '%s': %s", filename, strerror(errno));
    return nullptr;
  }
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    ns_main_earlywarning("could not fdopen() file '%s': %s", filename, strerror(errno));
    close(fd);
  }
  return fp;
}

static void cleanup_pidfile(void) {
  if (pidfile == nullptr) return;
  if (unlink(pidfile) < 0 && errno != ENOENT) ns_main_earlywarning("unlink '%s': failed", pidfile);
  free(pidfile);
  pidfile = nullptr;
}

void ns_os_writepidfile(const char *filename, bool first_time) {
  reportfunc_t report = first_time ? ns_main_earlyfatal : ns_main_earlywarning;
  // A reload that keeps the path keeps the file: it already names this process,
  // and removing it first would leave a moment without one (and, after the user
  // switch, often no way to write it again).
  if (filename != nullptr && pidfile != nullptr && strcmp(filename, pidfile) == 0 &&
      access(pidfile, F_OK) == 0)
    return;
  cleanup_pidfile();
  if (filename == nullptr) return;
  pidfile = strdup(filename);
  if (pidfile == nullptr) {
    report("couldn't strdup() '%s': %s", filename, strerror(errno));
    return;
  }
  FILE *fp = ns_os_openfile(filename, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH, first_time);
  if (fp == nullptr) {
    cleanup_pidfile();
    return;
  }
  if (fprintf(fp, "%ld\n", static_cast<long>(getpid())) < 0) {
    (void)fclose(fp);
    cleanup_pidfile();
    report("fprintf() to pid file '%s' failed", filename);
    return;
  }
  if (fflush(fp) == EOF) {
    (void)fclose(fp);
    cleanup_pidfile();
    report("fflush() to pid file '%s' failed", filename);
    return;
  }
  (void)fclose(fp);
}

void ns_os_shutdown(void) {
  closelog();
  cleanup_pidfile();
}

umo_result_t ns_os_gethostname(char *buf, size_t len) {
  if (gethostname(buf, len) != 0) return UMO_R_FAILURE;
  if (len > 0) buf[len - 1] = '\0';
  return UMO_R_SUCCESS;
}

void ns_os_shutdownmsg(char *command, umo_buffer_t *text) {
  char *last = nullptr;
  char *word = strtok_r(command, " \t", &last);
  if (word == nullptr) return;
  word = strtok_r(nullptr, " \t", &last);
  if (word == nullptr || strcmp(word, "-p") != 0) return;
  unsigned int avail = umo_buffer_availablelength(text);
  int n = snprintf(reinterpret_cast<char *>(umo_buffer_used(text)), avail, "pid: %ld",
                   static_cast<long>(getpid()));
  // Counted only when it fit whole (with its NUL).
  if (n > 0 && static_cast<unsigned int>(n) < avail) umo_buffer_add(text, static_cast<unsigned int>(n));
}

void ns_os_tzset(void) { tzset(); }
