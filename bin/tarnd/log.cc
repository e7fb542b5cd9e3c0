// The server's logging context: its own category and module tables registered
// beside the libraries', the default destinations, and the safe first
// configuration used until a user switch has been made (so that no log file is
// created as root).
#include <umo/log.h>
#include <umo/result.h>

#include <dns/log.h>
#include <umocfg/log.h>

#include <tarnd/globals.h>
#include <tarnd/log.h>

// Sets up the process-wide logging context and gives it a first working configuration. ns_log_init
// registers these tables, lets the DNS and configuration libraries join the same context, and then
// picks either the safe or the default channels. Both choices use the channel name default_debug,
// so ns_log_setdefaultcategory can route to it without knowing which was made.
static umo_logcategory_t categories[] = {
    {"", 0},
    {"client", 0},
    {"network", 0},
    {"update", 0},
    {"queries", 0},
    {"unmatched", 0},
    {"update-security", 0},
    {"query-errors", 0},
    {nullptr, 0},
};

// Registration is given no count, so the entry with a null name has to stay last.
static umo_logmodule_t modules[] = {
    {"main", 0},   {"client", 0},   {"server", 0}, {"query", 0},   {"interfacemgr", 0},
    {"update", 0}, {"xfer-in", 0},  {"xfer-out", 0}, {"notify", 0}, {"control", 0},
    {"plumed", 0}, {nullptr, 0},
};

umo_result_t ns_log_init(bool safe) {
  ns_g_categories = categories;
  ns_g_modules = modules;

  umo_logconfig_t *lcfg = nullptr;
  umo_result_t result = umo_log_create(ns_g_mctx, &ns_g_lctx, &lcfg);
  if (result != UMO_R_SUCCESS) return result;

  umo_log_registercategories(ns_g_lctx, ns_g_categories);
  umo_log_registermodules(ns_g_lctx, ns_g_modules);
  // The context is made current before any channel is created, and the libraries register against
  // this same context.
  umo_log_setcontext(ns_g_lctx);
  dns_log_init(ns_g_lctx);
  dns_log_setcontext(ns_g_lctx);
  cfg_log_init(ns_g_lctx);

  result = safe ? ns_log_setsafechannels(lcfg) : ns_log_setdefaultchannels(lcfg);
  if (result == UMO_R_SUCCESS) result = ns_log_setdefaultcategory(lcfg);
  // Without usable channels the context is torn down again, and the libraries' pointers to it are
  // cleared so that they do not keep a destroyed context.
  if (result != UMO_R_SUCCESS) {
    umo_log_destroy(&ns_g_lctx);
    umo_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
    return result;
  }
  return UMO_R_SUCCESS;
}

umo_result_t ns_log_setdefaultchannels(umo_logconfig_t *lcfg) {
  // With ns_g_logstderr set no channel is created here, yet default_debug is still routed to
  // later, so that name must already be known to lcfg.
  if (!ns_g_logstderr) {
    umo_logdestination_t destination;
    destination.file.stream = nullptr;
    destination.file.name = "tarnd.run";
    destination.file.versions = UMO_LOG_ROLLNEVER;
    destination.file.maximum_size = 0;
    umo_result_t result = umo_log_createchannel(lcfg, "default_debug", UMO_LOG_TOFILE,
                                                UMO_LOG_DYNAMIC, &destination,
                                                UMO_LOG_PRINTTIME | UMO_LOG_DEBUGONLY);
    if (result != UMO_R_SUCCESS) return result;
  }
  umo_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel);
  return UMO_R_SUCCESS;
}

umo_result_t ns_log_setsafechannels(umo_logconfig_t *lcfg) {
  // Takes the place of the file channel under the same name but discards its messages, so nothing
  // is written to disk.
  if (!ns_g_logstderr) {
    umo_result_t result = umo_log_createchannel(lcfg, "default_debug", UMO_LOG_TONULL,
                                                UMO_LOG_DYNAMIC, nullptr, 0);
    if (result != UMO_R_SUCCESS) return result;
    // Debug messages would have nowhere to go until the real channels exist.
    umo_log_setdebuglevel(ns_g_lctx, 0);
  } else {
    umo_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel);
  }
  return UMO_R_SUCCESS;
}

umo_result_t ns_log_setdefaultcategory(umo_logconfig_t *lcfg) {
  // Syslog comes in addition to the debug channel and is left out when output goes to standard
  // error or syslog is turned off.
  if (!ns_g_logstderr && !ns_g_nosyslog) {
    umo_result_t result = umo_log_usechannel(lcfg, "default_syslog", nullptr, nullptr);
    if (result != UMO_R_SUCCESS) return result;
  }
  return umo_log_usechannel(lcfg, "default_debug", nullptr, nullptr);
}

// Discards these messages unless the configuration routes the category itself; ns_log_configure
// calls this in that case alone.
umo_result_t ns_log_setunmatchedcategory(umo_logconfig_t *lcfg) {
  return umo_log_usechannel(lcfg, "null", NS_LOGCATEGORY_UNMATCHED, nullptr);
}

void ns_log_shutdown(void) {
  umo_log_destroy(&ns_g_lctx);
  umo_log_setcontext(nullptr);
  dns_log_setcontext(nullptr);
}
