#pragma once
// The operating-system layer: syslog, the daemon fork, /dev/null, chroot, the
// run-as user, the pid file and the safe creation of the server's own files.
#include <cstddef>
#include <cstdio>

#include <umo/buffer.h>
#include <umo/types.h>

void ns_os_init(const char *progname);
// The parent waits until the child reports its start (exit 0) or dies (exit 1).
void ns_os_daemonize(void);
// Tells the waiting parent that the server has started; nothing without a parent.
void ns_os_started(void);
void ns_os_opendevnull(void);
void ns_os_closedevnull(void);
void ns_os_chroot(const char *root);
void ns_os_inituserinfo(const char *username);
void ns_os_changeuser(void);
void ns_os_adjustnofile(void);
void ns_os_minprivs(void);
// Creates the file anew (missing directories made), as the run-as user when
// switchuser is set and a user switch is still to come. NULL after a warning.
FILE *ns_os_openfile(const char *filename, int mode, bool switchuser);
// Writes the pid file (NULL: none). On the first load a write failure is fatal.
void ns_os_writepidfile(const char *filename, bool first_time);
void ns_os_shutdown(void);
umo_result_t ns_os_gethostname(char *buf, size_t len);
// Appends "pid: N" to the reply when the command's second word is "-p".
void ns_os_shutdownmsg(char *command, umo_buffer_t *text);
void ns_os_tzset(void);
