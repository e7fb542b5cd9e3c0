// The process-wide settings and handles of the server. They live apart from the
// entry point so that the modules link into the unit tests without main().
#include <tarnd/globals.h>
#include <tarnd/ns_smf_globals.h>

#ifndef TARND_CONFIGARGS
// Used only when neither the compiler command line nor an included header defines the macro. The
// empty literal keeps ns_g_configargs a valid, non-null string.
#define TARND_CONFIGARGS ""
#endif
#ifndef TARND_BUILDER
#define TARND_BUILDER "make"
#endif

// Constant initializers like these are in place before any constructor runs, so code in other
// modules sees null here, not garbage, however early it starts.
umo_mem_t *ns_g_mctx = nullptr;
umo_taskmgr_t *ns_g_taskmgr = nullptr;
umo_timermgr_t *ns_g_timermgr = nullptr;
umo_socketmgr_t *ns_g_socketmgr = nullptr;
dns_dispatchmgr_t *ns_g_dispatchmgr = nullptr;
umo_entropy_t *ns_g_entropy = nullptr;
umo_entropy_t *ns_g_fallbackentropy = nullptr;
unsigned int ns_g_cpus = 0;
// Starts at 1, not 0 like ns_g_cpus, so a count read before it is set is still nonzero.
unsigned int ns_g_cpus_detected = 1;
unsigned int ns_g_udpdisp = 0;
in_port_t ns_g_port = 0;
in_port_t plumed_g_listenport = 0;
ns_server_t *ns_g_server = nullptr;

umo_log_t *ns_g_lctx = nullptr;
umo_logcategory_t *ns_g_categories = nullptr;
umo_logmodule_t *ns_g_modules = nullptr;
unsigned int ns_g_debuglevel = 0;

cfg_parser_t *ns_g_parser = nullptr;
cfg_obj_t *ns_g_config = nullptr;
// Pointer to const, unlike ns_g_config: the tree cannot be changed through this handle.
const cfg_obj_t *ns_g_defaults = nullptr;
// The pointer may be redirected, but the text is a literal and must never be written to or freed.
const char *ns_g_conffile = "/usr/local/etc/tarnd.conf";
// A separate flag, because ns_g_conffile is non-null from the start and cannot itself show whether
// a path was chosen.
bool ns_g_conffileset = false;
const char *plumed_g_conffile = "/usr/local/etc/plumed.conf";
const char *plumed_g_resolvconffile = "/etc/resolv.conf";
bool plumed_g_useresolvconf = false;
bool ns_g_plumedonly = false;
const char *ns_g_keyfile = "/usr/local/etc/tarnctl.key";
dns_tsigkey_t *ns_g_sessionkey = nullptr;
dns_name_t *ns_g_sessionkeyname = nullptr;
const char *ns_g_defaultsessionkeyfile = "/usr/local/var/run/tarnd/session.key";
const char *ns_g_defaultpidfile = "/usr/local/var/run/tarnd/tarnd.pid";
const char *plumed_g_defaultpidfile = "/usr/local/var/run/plumed/plumed.pid";
// Equal to NS_CLIENT_UDPBUFSIZE, a UDP client's receive buffer size, but nothing ties the two
// constants together. The type caps it at 65535.
uint16_t ns_g_udpsize = 4096;
int ns_g_listen = 3;
cfg_aclconfctx_t *ns_g_aclconfctx = nullptr;
uint64_t ns_g_initstacksize = 0;
uint64_t ns_g_initdatasize = 0;
uint64_t ns_g_initcoresize = 0;
uint64_t ns_g_initopenfiles = 0;
// Null until set, unlike the paths above, so test before using it as a string.
const char *ns_g_chrootdir = nullptr;
const char *ns_g_username = nullptr;
const char *ns_g_engine = nullptr;
bool ns_g_foreground = false;
bool ns_g_logstderr = false;
bool ns_g_nosyslog = false;
bool ns_g_memstatistics = false;
bool ns_g_clienttest = false;
bool ns_g_nosoa = false;
bool ns_g_noaa = false;
bool ns_g_nonearest = false;
umo_time_t ns_g_boottime = {0, 0};

const char *ns_g_version = "1.0.0";
const char *ns_g_product = "TARN";
const char *ns_g_description = "";
const char *ns_g_srcid = "unset";
// The macro must expand to a quoted string: a bare word would not compile here.
const char *ns_g_builder = TARND_BUILDER;
const char *ns_g_configargs = TARND_CONFIGARGS;

// Defined without a platform condition, so references to these three link in every build.
unsigned int ns_smf_got_instance = 0;
unsigned int ns_smf_chroot = 0;
unsigned int ns_smf_want_disable = 0;
