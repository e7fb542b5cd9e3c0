#pragma once
// Logging. A logging context (umo_log_t) holds the registered category and
// module tables, the debug level and the configuration in force. A
// configuration (umo_logconfig_t) holds named channels (where messages go and
// at which level) and the mapping of categories and modules to channels. A new
// configuration is built beside the one in force and installed as a whole with
// umo_logconfig_use; writers that are in the middle of a message keep using the
// previous configuration until they finish.
//
// Routing: a message of category C and module M goes to every channel mapped to
// C whose module filter is NULL or M. When C has no such mapping the default
// category's mapping is used; when the default category has never been given a
// channel in this configuration, messages go to "default_syslog" and
// "default_debug". Mapping the default category explicitly replaces that
// built-in route.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <umo/result.h>
#include <umo/types.h>

// Levels. Debug levels are positive numbers; a channel at UMO_LOG_DYNAMIC
// follows the context's debug level.
#define UMO_LOG_CRITICAL (-5)
#define UMO_LOG_ERROR (-4)
#define UMO_LOG_WARNING (-3)
#define UMO_LOG_NOTICE (-2)
#define UMO_LOG_INFO (-1)
#define UMO_LOG_DYNAMIC 0
#define UMO_LOG_DEBUG(n) (n)

// Channel types.
#define UMO_LOG_TONULL 1
#define UMO_LOG_TOSYSLOG 2
#define UMO_LOG_TOFILE 3
#define UMO_LOG_TOFILEDESC 4

// Channel flags: what each line carries in front of the message, in this order:
// time ("DD-Mon-YYYY HH:MM:SS.mmm "), tag, category, module, level.
#define UMO_LOG_PRINTCATEGORY 0x0001
#define UMO_LOG_PRINTLEVEL 0x0002
#define UMO_LOG_PRINTTIME 0x0004
#define UMO_LOG_PRINTMODULE 0x0008
#define UMO_LOG_PRINTTAG 0x0010
#define UMO_LOG_PRINTALL 0x001F
#define UMO_LOG_DEBUGONLY 0x1000  // the channel is silent while the debug level is 0

// File versions: never roll, keep every old version, or keep n ("name.0" is
// the newest old version).
#define UMO_LOG_ROLLNEVER (-2)
#define UMO_LOG_ROLLINFINITE (-1)

typedef struct umo_logcategory {
  const char *name;
  unsigned int id;  // filled in by umo_log_registercategories
} umo_logcategory_t;

typedef struct umo_logmodule {
  const char *name;
  unsigned int id;  // filled in by umo_log_registermodules
} umo_logmodule_t;

typedef struct umo_logfile {
  FILE *stream;          // UMO_LOG_TOFILEDESC: the stream (never closed by the library)
  const char *name;      // UMO_LOG_TOFILE: the path (copied)
  int versions;          // UMO_LOG_ROLLNEVER, UMO_LOG_ROLLINFINITE or n >= 0
  int64_t maximum_size;  // bytes; 0 means no limit
} umo_logfile_t;

typedef union umo_logdestination {
  umo_logfile_t file;
  int facility;  // UMO_LOG_TOSYSLOG
} umo_logdestination_t;

// The base library's tables, registered by umo_log_create.
extern umo_logcategory_t umo_categories[];
extern umo_logmodule_t umo_modules[];
#define UMO_LOGCATEGORY_DEFAULT (&umo_categories[0])
#define UMO_LOGCATEGORY_GENERAL (&umo_categories[1])
#define UMO_LOGCATEGORY_IO (&umo_categories[2])
#define UMO_LOGCATEGORY_TIMER (&umo_categories[3])
#define UMO_LOGMODULE_SOCKET (&umo_modules[0])
#define UMO_LOGMODULE_TIMER (&umo_modules[1])
#define UMO_LOGMODULE_TASK (&umo_modules[2])
#define UMO_LOGMODULE_INTERFACE (&umo_modules[3])
#define UMO_LOGMODULE_FILE (&umo_modules[4])
#define UMO_LOGMODULE_HTTP (&umo_modules[5])

// Creates a context with the base tables registered and a first configuration
// (the predefined channels) in force; *lcfgp (when lcfgp is not NULL) receives
// that configuration, which belongs to the context.
umo_result_t umo_log_create(umo_mem_t *mctx, umo_log_t **lctxp, umo_logconfig_t **lcfgp);
// Destroys the context and the configuration in force; clears *lctxp. When it
// was the process-wide context, that is cleared too.
void umo_log_destroy(umo_log_t **lctxp);
// The process-wide context the base library's own modules log through, and that
// a NULL lctx in umo_log_write stands for. NULL clears it.
void umo_log_setcontext(umo_log_t *lctx);
umo_log_t *umo_log_getcontext(void);

// Registers a table ending in an entry with a NULL name; ids continue from the
// tables registered before. A table must stay alive as long as the context.
void umo_log_registercategories(umo_log_t *lctx, umo_logcategory_t categories[]);
void umo_log_registermodules(umo_log_t *lctx, umo_logmodule_t modules[]);
// Searches every registered table; NULL when not found.
umo_logcategory_t *umo_log_categorybyname(umo_log_t *lctx, const char *name);
umo_logmodule_t *umo_log_modulebyname(umo_log_t *lctx, const char *name);

// Configurations.
umo_result_t umo_logconfig_create(umo_log_t *lctx, umo_logconfig_t **lcfgp);
// Installs lcfg; the context takes it over and releases the previous one (freed
// once the last writer using it finishes). lcfg must belong to this context.
umo_result_t umo_logconfig_use(umo_log_t *lctx, umo_logconfig_t *lcfg);
umo_logconfig_t *umo_logconfig_get(umo_log_t *lctx);
// Destroys a configuration that is not in force (one that was never used).
void umo_logconfig_destroy(umo_logconfig_t **lcfgp);

// The tag printed by UMO_LOG_PRINTTAG (copied; NULL or "" prints none).
umo_result_t umo_log_settag(umo_logconfig_t *lcfg, const char *tag);
char *umo_log_gettag(umo_logconfig_t *lcfg);

// Defines a channel. destination: NULL for UMO_LOG_TONULL; the facility for
// syslog; a path for a file; a stream for a file descriptor. A channel of an
// existing name replaces it (mappings to that name follow the new definition).
// Predefined in every configuration: "default_syslog" (syslog daemon, info),
// "default_debug" (standard error, dynamic, time printed), "default_stderr"
// (standard error, info) and "null".
umo_result_t umo_log_createchannel(umo_logconfig_t *lcfg, const char *name, unsigned int type,
                                   int level, const umo_logdestination_t *destination,
                                   unsigned int flags);
// Sends a category (NULL: the default category, which also serves every
// category without a mapping of its own), restricted to a module when module
// is not NULL, to the named channel. UMO_R_NOTFOUND (23) for an unknown channel.
umo_result_t umo_log_usechannel(umo_logconfig_t *lcfg, const char *name,
                                const umo_logcategory_t *category, const umo_logmodule_t *module);

// Writes a message (printf format). lctx NULL: the process-wide context (if
// any). module may be NULL. Control bytes other than tab and bytes >= 0x7F are
// written as \DDD.
void umo_log_write(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module,
                   int level, const char *format, ...) __attribute__((format(printf, 5, 6)));
void umo_log_vwrite(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module,
                    int level, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));
// As write, but a message identical to one written within the duplicate
// interval (default 300 s) is dropped.
void umo_log_write1(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module,
                    int level, const char *format, ...) __attribute__((format(printf, 5, 6)));
void umo_log_vwrite1(umo_log_t *lctx, umo_logcategory_t *category, umo_logmodule_t *module,
                     int level, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));

// Whether some channel of the configuration in force could take a message of
// this level (false for a NULL context with no process-wide context).
umo_boolean_t umo_log_wouldlog(umo_log_t *lctx, int level);

void umo_log_setdebuglevel(umo_log_t *lctx, unsigned int level);
unsigned int umo_log_getdebuglevel(umo_log_t *lctx);
void umo_log_setduplicateinterval(umo_log_t *lctx, unsigned int seconds);
unsigned int umo_log_getduplicateinterval(umo_log_t *lctx);

// openlog(3) with a tag that is kept for the life of the process.
void umo_log_opensyslog(const char *tag, int options, int facility);
// Closes the files of the file channels in force; each reopens at its next
// message (so an externally rotated file is picked up).
void umo_log_closefilelogs(umo_log_t *lctx);

// Facility names: kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron,
// authpriv, ftp, local0 .. local7 (any case). UMO_R_NOTFOUND (23) otherwise.
umo_result_t umo_syslog_facilityfromstring(const char *str, int *facilityp);
