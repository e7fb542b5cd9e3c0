/*
 * Declares shared variables without giving them storage, so each one used needs exactly one
 * definition in the program. They carry state between modules without accessor calls. None is
 * atomic or paired with a lock here, so a write must not overlap a read on another thread.
 */
#pragma once
// Process-wide settings and handles of the server, set up by main and the
// configuration load and read by every module.
#include <netinet/in.h>

#include <cstdint>

#include <umo/log.h>
#include <umo/time.h>
#include <umo/types.h>

#include <dns/types.h>
#include <umocfg/cfg.h>

#include <tarnd/types.h>

extern umo_mem_t *ns_g_mctx;
extern umo_taskmgr_t *ns_g_taskmgr;
extern umo_timermgr_t *ns_g_timermgr;
extern umo_socketmgr_t *ns_g_socketmgr;
extern dns_dispatchmgr_t *ns_g_dispatchmgr;
extern umo_entropy_t *ns_g_entropy;
extern umo_entropy_t *ns_g_fallbackentropy;
extern unsigned int ns_g_cpus;
extern unsigned int ns_g_cpus_detected;
extern unsigned int ns_g_udpdisp;
extern in_port_t ns_g_port;
extern in_port_t plumed_g_listenport;
extern ns_server_t *ns_g_server;

extern umo_log_t *ns_g_lctx;
// Indexed by position: the NS_LOGCATEGORY_ macros take entries 1 to 7, so reordering the table
// would file messages under the wrong category.
extern umo_logcategory_t *ns_g_categories;
// The NS_LOGMODULE_ macros use entries 0 to 10, so the table needs at least eleven, in that order.
extern umo_logmodule_t *ns_g_modules;
extern unsigned int ns_g_debuglevel;

extern cfg_parser_t *ns_g_parser;
extern cfg_obj_t *ns_g_config;
extern const cfg_obj_t *ns_g_defaults;
// The const covers the characters, not the pointer: it can be repointed, and the text must outlive
// later reads.
extern const char *ns_g_conffile;
extern bool ns_g_conffileset;
extern const char *plumed_g_conffile;
extern const char *plumed_g_resolvconffile;
extern bool plumed_g_useresolvconf;
extern bool ns_g_plumedonly;
extern const char *ns_g_keyfile;
extern dns_tsigkey_t *ns_g_sessionkey;
extern dns_name_t *ns_g_sessionkeyname;
extern const char *ns_g_defaultsessionkeyfile;
extern const char *ns_g_defaultpidfile;
extern const char *plumed_g_defaultpidfile;
extern uint16_t ns_g_udpsize;
extern int ns_g_listen;
extern cfg_aclconfctx_t *ns_g_aclconfctx;
extern uint64_t ns_g_initstacksize;
extern uint64_t ns_g_initdatasize;
extern uint64_t ns_g_initcoresize;
extern uint64_t ns_g_initopenfiles;
extern const char *ns_g_chrootdir;
extern const char *ns_g_username;
extern const char *ns_g_engine;
extern bool ns_g_foreground;
extern bool ns_g_logstderr;
extern bool ns_g_nosyslog;
extern bool ns_g_memstatistics;
extern bool ns_g_clienttest;
extern bool ns_g_nosoa;
extern bool ns_g_noaa;
extern bool ns_g_nonearest;
extern umo_time_t ns_g_boottime;

// Build settings.
extern const char *ns_g_version;
extern const char *ns_g_product;
extern const char *ns_g_description;
extern const char *ns_g_srcid;
extern const char *ns_g_builder;
extern const char *ns_g_configargs;
