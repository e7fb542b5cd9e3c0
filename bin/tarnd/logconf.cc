// The `logging` statement: channels (file, syslog, null, standard error, with
// their print flags and severity) and categories routed to them. Without a
// configuration to build, the statement is only checked, and a file channel's
// file is then only looked at, never created.
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <umo/file.h>
#include <umo/log.h>
#include <umo/result.h>
#include <umo/stdio.h>

#include <umocfg/cfg.h>
#include <umocfg/log.h>

#include <tarnd/globals.h>
#include <tarnd/log.h>
#include <tarnd/logconf.h>

// File problems are told on standard error even while logging itself is being
// rebuilt (and to syslog once a configuration is being built).
static void report_file(bool tosyslog, const char *format, const char *path, umo_result_t result) {
  // The format must have two %s conversions, first the path and then the result text. A message
  // beyond 1023 characters is cut off.
  char msg[1024];
  snprintf(msg, sizeof(msg), format, path, umo_result_totext(result));
  if (tosyslog && !ns_g_nosyslog) syslog(LOG_ERR, "%s", msg);
  fprintf(stderr, "%s\n", msg);
  fflush(stderr);
}

// Tests whether a log file can be written. With create false nothing on disk changes; with create
// true the file is opened for real, which also makes it.
static umo_result_t check_logfile(const char *path, bool create) {
  umo_result_t result = umo_file_isplainfile(path);
  if (result == UMO_R_FILENOTFOUND) {
    // Checking only: a file that does not exist yet is fine, and is not made.
    if (!create) return UMO_R_SUCCESS;
  } else if (result != UMO_R_SUCCESS) {
    // The create flag doubles as the syslog switch, so a plain configuration check reports to
    // standard error alone.
    report_file(create, "umo_file_isplainfile '%s' failed: %s", path, result);
    return result;
  }
  if (!create) {
    // Asks about write permission instead of opening, which leaves the existing file untouched.
    if (access(path, W_OK) != 0) {
      result = umo_result_fromerrno(errno);
      report_file(create, "umo_stdio_open '%s' failed: %s", path, result);
      return result;
    }
    return UMO_R_SUCCESS;
  }
  FILE *fp = nullptr;
  // Append mode creates a file that is absent and keeps the contents of one that exists. The
  // stream is closed at once because the open served as the test.
  result = umo_stdio_open(path, "a", &fp);
  if (result != UMO_R_SUCCESS) {
    report_file(create, "umo_stdio_open '%s' failed: %s", path, result);
    return result;
  }
  (void)umo_stdio_close(fp);
  return UMO_R_SUCCESS;
}

// An option that is absent counts as off.
static bool flag_set(const cfg_obj_t *channel, const char *name) {
  const cfg_obj_t *obj = nullptr;
  return cfg_map_get(channel, name, &obj) == UMO_R_SUCCESS && cfg_obj_asboolean(obj);
}

// Reads one channel statement completely before acting on it, so errors in it show up even when
// lcfg is null and nothing is to be built.
static umo_result_t channel_fromconf(const cfg_obj_t *channel, umo_logconfig_t *lcfg) {
  const char *channelname = cfg_obj_asstring(cfg_map_getname(channel));
  const cfg_obj_t *fileobj = nullptr, *syslogobj = nullptr, *nullobj = nullptr,
                  *stderrobj = nullptr;
  (void)cfg_map_get(channel, "file", &fileobj);
  (void)cfg_map_get(channel, "syslog", &syslogobj);
  (void)cfg_map_get(channel, "null", &nullobj);
  (void)cfg_map_get(channel, "stderr", &stderrobj);
  // Each comparison adds 0 or 1. A channel with both file and syslog gives 2 and is refused, as is
  // one with no destination.
  int count = (fileobj != nullptr) + (syslogobj != nullptr) + (nullobj != nullptr) +
              (stderrobj != nullptr);
  if (count != 1) {
    cfg_obj_log(channel, ns_g_lctx, UMO_LOG_ERROR,
                "channel '%s': exactly one of file, syslog, null, and stderr must be present",
                channelname);
    return UMO_R_FAILURE;
  }

  // Stands for the null destination, which therefore needs no branch of its own below.
  unsigned int type = UMO_LOG_TONULL;
  umo_logdestination_t dest;
  memset(&dest, 0, sizeof(dest));
  if (fileobj != nullptr) {
    const cfg_obj_t *pathobj = cfg_tuple_get(fileobj, "file");
    const cfg_obj_t *versionsobj = cfg_tuple_get(fileobj, "versions");
    const cfg_obj_t *sizeobj = cfg_tuple_get(fileobj, "size");
    type = UMO_LOG_TOFILE;
    dest.file.name = cfg_obj_asstring(pathobj);
    // Stays in force when no versions value is given.
    dest.file.versions = UMO_LOG_ROLLNEVER;
    if (versionsobj != nullptr && cfg_obj_isuint32(versionsobj)) {
      uint32_t v = cfg_obj_asuint32(versionsobj);
      // A number that does not fit a signed int is treated as unlimited: 3 stays 3, while
      // 3000000000 becomes UMO_LOG_ROLLINFINITE.
      dest.file.versions = v > INT32_MAX ? UMO_LOG_ROLLINFINITE : static_cast<int>(v);
    } else if (versionsobj != nullptr && cfg_obj_isstring(versionsobj) &&
               strcasecmp(cfg_obj_asstring(versionsobj), "unlimited") == 0) {
      dest.file.versions = UMO_LOG_ROLLINFINITE;
    }
    // Remains 0 when the size is missing, is not a number or is too large for the signed field.
    dest.file.maximum_size = 0;
    if (sizeobj != nullptr && cfg_obj_isuint64(sizeobj) &&
        cfg_obj_asuint64(sizeobj) < static_cast<uint64_t>(INT64_MAX))
      dest.file.maximum_size = static_cast<int64_t>(cfg_obj_asuint64(sizeobj));
  } else if (syslogobj != nullptr) {
    type = UMO_LOG_TOSYSLOG;
    // Used when the statement gives no facility name.
    int facility = LOG_DAEMON;
    if (cfg_obj_isstring(syslogobj))
      (void)umo_syslog_facilityfromstring(cfg_obj_asstring(syslogobj), &facility);
    dest.facility = facility;
  } else if (stderrobj != nullptr) {
    type = UMO_LOG_TOFILEDESC;
    dest.file.stream = stderr;
    dest.file.name = nullptr;
    dest.file.versions = UMO_LOG_ROLLNEVER;
    dest.file.maximum_size = 0;
  }

  unsigned int flags = 0;
  if (flag_set(channel, "print-category")) flags |= UMO_LOG_PRINTCATEGORY;
  if (flag_set(channel, "print-time")) flags |= UMO_LOG_PRINTTIME;
  if (flag_set(channel, "print-severity")) flags |= UMO_LOG_PRINTLEVEL;

  // Applies when no severity is given and also when the word is not one of those below. A number
  // becomes the level directly, so 3 means level 3; words are compared without regard to case.
  int level = UMO_LOG_INFO;
  const cfg_obj_t *severity = nullptr;
  if (cfg_map_get(channel, "severity", &severity) == UMO_R_SUCCESS) {
    if (cfg_obj_isuint32(severity)) {
      level = static_cast<int>(cfg_obj_asuint32(severity));
    } else {
      const char *str = cfg_obj_asstring(severity);
      if (strcasecmp(str, "critical") == 0)
        level = UMO_LOG_CRITICAL;
      else if (strcasecmp(str, "error") == 0)
        level = UMO_LOG_ERROR;
      else if (strcasecmp(str, "warning") == 0)
        level = UMO_LOG_WARNING;
      else if (strcasecmp(str, "notice") == 0)
        level = UMO_LOG_NOTICE;
      else if (strcasecmp(str, "info") == 0)
        level = UMO_LOG_INFO;
      else if (strcasecmp(str, "dynamic") == 0)
        level = UMO_LOG_DYNAMIC;
    }
  }

  umo_result_t result = UMO_R_SUCCESS;
  if (lcfg != nullptr) {
    // The channel is registered before its file is tested, so a file error returns with the
    // channel already in lcfg.
    result = umo_log_createchannel(lcfg, channelname, type, level, &dest, flags);
    if (result != UMO_R_SUCCESS) return result;
  }
  // Reached in both modes: a null lcfg makes it a look at the file, otherwise the file is created
  // if needed.
  if (type == UMO_LOG_TOFILE) result = check_logfile(dest.file.name, lcfg != nullptr);
  return result;
}

static umo_result_t category_fromconf(const cfg_obj_t *ccat, umo_logconfig_t *lcfg) {
  const char *catname = cfg_obj_asstring(cfg_tuple_get(ccat, "name"));
  umo_logcategory_t *category = umo_log_categorybyname(ns_g_lctx, catname);
  // An unknown name is logged and skipped with success, so it does not cause the configuration to
  // be refused.
  if (category == nullptr) {
    cfg_obj_log(ccat, ns_g_lctx, UMO_LOG_ERROR, "unknown logging category '%s' ignored", catname);
    return UMO_R_SUCCESS;
  }
  // Checking stops at the category name. No channels have been built in this mode, so destination
  // names cannot be looked up.
  if (lcfg == nullptr) return UMO_R_SUCCESS;
  const cfg_obj_t *destinations = cfg_tuple_get(ccat, "destinations");
  for (const cfg_listelt_t *elt = cfg_list_first(destinations); elt != nullptr;
       elt = cfg_list_next(elt)) {
    const char *channelname = cfg_obj_asstring(cfg_listelt_value(elt));
    umo_result_t result = umo_log_usechannel(lcfg, channelname, category, nullptr);
    // Unlike an unknown category, a channel that cannot be used ends the whole configuration with
    // an error.
    if (result != UMO_R_SUCCESS) {
      umo_log_write(ns_g_lctx, CFG_LOGCATEGORY_CONFIG, NS_LOGMODULE_SERVER, UMO_LOG_ERROR,
                    "logging channel '%s': %s", channelname, umo_result_totext(result));
      return result;
    }
  }
  return UMO_R_SUCCESS;
}

// Applies a logging statement to lcfg, or just checks it when lcfg is null. Channels come before
// categories because routing looks channels up by name. After an error lcfg may be partly filled
// and should not be put to use.
umo_result_t ns_log_configure(umo_logconfig_t *lcfg, const cfg_obj_t *logstmt) {
  umo_result_t result;
  if (lcfg != nullptr) {
    // Made first so that the statement's own categories can also refer to default_debug.
    result = ns_log_setdefaultchannels(lcfg);
    if (result != UMO_R_SUCCESS) return result;
  }

  const cfg_obj_t *channels = nullptr;
  (void)cfg_map_get(logstmt, "channel", &channels);
  for (const cfg_listelt_t *elt = cfg_list_first(channels); elt != nullptr;
       elt = cfg_list_next(elt)) {
    result = channel_fromconf(cfg_listelt_value(elt), lcfg);
    if (result != UMO_R_SUCCESS) return result;
  }

  // Remember which of these two categories the statement routes itself, so that the built-in
  // routing is added just for the missing ones.
  bool default_set = false, unmatched_set = false;
  const cfg_obj_t *categories = nullptr;
  (void)cfg_map_get(logstmt, "category", &categories);
  for (const cfg_listelt_t *elt = cfg_list_first(categories); elt != nullptr;
       elt = cfg_list_next(elt)) {
    const cfg_obj_t *category = cfg_listelt_value(elt);
    result = category_fromconf(category, lcfg);
    if (result != UMO_R_SUCCESS) return result;
    const char *catname = cfg_obj_asstring(cfg_tuple_get(category, "name"));
    // Compared after the category was accepted, and with exact case.
    if (strcmp(catname, "default") == 0) default_set = true;
    if (strcmp(catname, "unmatched") == 0) unmatched_set = true;
  }

  if (lcfg != nullptr) {
    // The built-in routes come last and fill gaps: a statement that sets "default" but not
    // "unmatched" keeps its own default routing and has unmatched messages discarded.
    if (!default_set) {
      result = ns_log_setdefaultcategory(lcfg);
      if (result != UMO_R_SUCCESS) return result;
    }
    if (!unmatched_set) {
      result = ns_log_setunmatchedcategory(lcfg);
      if (result != UMO_R_SUCCESS) return result;
    }
  }
  return UMO_R_SUCCESS;
}
