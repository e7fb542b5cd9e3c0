#pragma once
// The server's logging: its category and module tables (used by position) and the
// set-up of the logging context and its default channels.
#include <umo/log.h>
#include <umo/types.h>

#include <tarnd/globals.h>

#define NS_LOGCATEGORY_CLIENT (&ns_g_categories[1])
#define NS_LOGCATEGORY_NETWORK (&ns_g_categories[2])
#define NS_LOGCATEGORY_UPDATE (&ns_g_categories[3])
#define NS_LOGCATEGORY_QUERIES (&ns_g_categories[4])
#define NS_LOGCATEGORY_UNMATCHED (&ns_g_categories[5])
#define NS_LOGCATEGORY_UPDATE_SECURITY (&ns_g_categories[6])
#define NS_LOGCATEGORY_QUERY_ERRORS (&ns_g_categories[7])

// Messages of the server core that have no category of their own.
#define NS_LOGCATEGORY_GENERAL UMO_LOGCATEGORY_GENERAL

#define NS_LOGMODULE_MAIN (&ns_g_modules[0])
#define NS_LOGMODULE_CLIENT (&ns_g_modules[1])
#define NS_LOGMODULE_SERVER (&ns_g_modules[2])
#define NS_LOGMODULE_QUERY (&ns_g_modules[3])
#define NS_LOGMODULE_INTERFACEMGR (&ns_g_modules[4])
#define NS_LOGMODULE_UPDATE (&ns_g_modules[5])
#define NS_LOGMODULE_XFER_IN (&ns_g_modules[6])
#define NS_LOGMODULE_XFER_OUT (&ns_g_modules[7])
#define NS_LOGMODULE_NOTIFY (&ns_g_modules[8])
#define NS_LOGMODULE_CONTROL (&ns_g_modules[9])
#define NS_LOGMODULE_PLUMED (&ns_g_modules[10])

// Creates ns_g_lctx with the server's tables and a first configuration in force:
// the safe form (nothing written to files) when a user switch will follow.
umo_result_t ns_log_init(bool safe);
// "default_debug" as the file "tarnd.run" (unless -g) and the debug level.
umo_result_t ns_log_setdefaultchannels(umo_logconfig_t *lcfg);
umo_result_t ns_log_setsafechannels(umo_logconfig_t *lcfg);
umo_result_t ns_log_setdefaultcategory(umo_logconfig_t *lcfg);
umo_result_t ns_log_setunmatchedcategory(umo_logconfig_t *lcfg);
// Destroys the context and clears the libraries' references to it.
void ns_log_shutdown(void);
