// The server object and its life: creation, the on-run action that brings the
// server up, the configuration load that turns tarnd.conf into running state,
// the session key, views, zone loads (which release a daemon's waiting parent),
// the periodic timers, the reload event and the shutdown action.
//
// All of it runs on the server task, which is the task manager's exclusive task:
// the configuration load applies its settings with every other task paused, so
// request processing never sees a half-applied configuration.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include <umo/app.h>
#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/dir.h>
#include <umo/entropy.h>
#include <umo/error.h>
#include <umo/file.h>
#include <umo/hash.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/net.h>
#include <umo/portset.h>
#include <umo/resource.h>
#include <umo/result.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/stdio.h>
#include <umo/stdtime.h>
#include <umo/string.h>
#include <umo/task.h>
#include <umo/timer.h>
#include <umo/util.h>

#include <dns/acl.h>
#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/order.h>
#include <dns/peer.h>
#include <dns/rdataclass.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <dns/view.h>
#include <dns/zonemgr.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <tarn9/check.h>
#include <umocfg/aclconf.h>
#include <umocfg/log.h>
#include <umocfg/namedconf.h>

#include <tarnd/config.h>
#include <tarnd/globals.h>
#include <tarnd/interfacemgr.h>
#include <tarnd/listenlist.h>
#include <tarnd/log.h>
#include <tarnd/logconf.h>
#include <tarnd/main.h>
#include <tarnd/os.h>
#include <tarnd/server.h>
#include <tarnd/tkeyconf.h>
#include <tarnd/tsigconf.h>
#include <tarnd/zoneconf.h>

// Runs the server's life on one task: ns_server_create allocates the object and queues run_server,
// which makes the managers and timers and then calls load_configuration and load_zones. A load
// parses and checks the file, pauses the other tasks, applies global settings, builds views and
// caches in local lists and swaps them with the serving ones, so its cleanup releases whichever
// set lost. Reloads repeat this through loadconfig. shutdown_server must empty the server's lists
// before ns_server_destroy frees the object. The counter below is shared state: pps_timer_tick
// turns its growth into a rate.
std::atomic<uint32_t> ns_client_requests{0};

// The level comes first and the rest is a printf-style format with its arguments, so a text taken
// from the configuration belongs in an argument and not in the format position.
#define LOGS(level, ...) \
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, (level), __VA_ARGS__)

// =====================================================================================
// Seams: entry points of the modules beside the server core (the query service's
// interface manager and listen-on lists, the control and statistics channels, the
// lightweight resolver) and of library parts (dispatches, the root hints
// database). Each stands where the real call goes; those whose module is not
// built yet do nothing visible except a debug line.
// =====================================================================================

static void seam_note(const char *what) {
  LOGS(UMO_LOG_DEBUG(1), "%s: not built yet", what);
}

// Reports success with a null handle. The shutdown and configure calls for control channels take
// that handle and ignore it, so null is a legal value for server->controls throughout this code.
static umo_result_t seam_controls_create(ns_server_t *server, ns_controls_t **ctrlsp) {
  UMO_UNUSED(server);
  *ctrlsp = nullptr;
  return UMO_R_SUCCESS;
}
static void seam_controls_shutdown(ns_controls_t *controls) {
  UMO_UNUSED(controls);
  seam_note("control channels");
}
static void seam_controls_destroy(ns_controls_t **ctrlsp) { *ctrlsp = nullptr; }
static umo_result_t seam_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                            cfg_aclconfctx_t *actx) {
  UMO_UNUSED(controls);
  UMO_UNUSED(config);
  UMO_UNUSED(actx);
  seam_note("control channels");
  return UMO_R_SUCCESS;
}
static umo_result_t seam_statschannels_configure(ns_server_t *server, const cfg_obj_t *config,
                                                 cfg_aclconfctx_t *actx) {
  UMO_UNUSED(server);
  UMO_UNUSED(config);
  UMO_UNUSED(actx);
  seam_note("statistics channels");
  return UMO_R_SUCCESS;
}
static void seam_statschannels_shutdown(ns_server_t *server) { UMO_UNUSED(server); }
static umo_result_t seam_plumed_configure(umo_mem_t *mctx, const cfg_obj_t *config) {
  UMO_UNUSED(mctx);
  UMO_UNUSED(config);
  seam_note("lightweight resolver listeners");
  return UMO_R_SUCCESS;
}
// The configuration a `plumed` without its own file builds from the resolver
// file (checked and escaped there: that file may hold network-supplied names).
static umo_result_t seam_plumed_parseresolvconf(umo_mem_t *mctx, cfg_parser_t *parser,
                                                cfg_obj_t **configp) {
  return ns_config_parseresolvconf(mctx, parser, plumed_g_resolvconffile, configp);
}
// Hands ns_g_dispatchmgr to the new manager, so the dispatch manager has to exist first;
// run_server creates the two in that order, and shutdown_server takes them down in the reverse
// one.
static umo_result_t seam_interfacemgr_create(ns_interfacemgr_t **mgrp) {
  *mgrp = nullptr;
  return ns_interfacemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr, mgrp);
}
static void seam_interfacemgr_shutdown(ns_interfacemgr_t **mgrp) {
  // A start that ended before the manager was made, or a second call, finds null here and has
  // nothing to do. Otherwise the manager is told to stop before the server's reference to it is
  // dropped.
  if (*mgrp == nullptr) return;
  ns_interfacemgr_shutdown(*mgrp);
  ns_interfacemgr_detach(mgrp);
}
static umo_result_t seam_listenlist_fromconfig(const cfg_obj_t *listenon, const cfg_obj_t *config,
                                               int family, ns_listenlist_t **listp) {
  UMO_UNUSED(family);
  *listp = nullptr;
  // The ACL context of the running load is used, so named lists that a listen-on statement refers
  // to are resolved against the same configuration as the other lists of that load.
  // load_configuration must therefore have created the context before it gets here.
  return ns_listenlist_fromconfig(listenon, config, ns_g_aclconfctx, ns_g_mctx, listp);
}
static umo_result_t seam_listenlist_default(in_port_t port, bool enabled,
                                            ns_listenlist_t **listp) {
  *listp = nullptr;
  return ns_listenlist_default(ns_g_mctx, port, enabled, listp);
}
// Installs the load's list and drops the load's reference to it.
static void seam_interfacemgr_setlistenon(int family, ns_listenlist_t *list) {
  // A null list means that nothing was configured and no default was wanted, as for the
  // lightweight resolver without a listen-on statement. The manager then keeps the list it has.
  if (list == nullptr) return;
  if (ns_g_server != nullptr && ns_g_server->interfacemgr != nullptr) {
    if (family == AF_INET)
      ns_interfacemgr_setlistenon4(ns_g_server->interfacemgr, list);
    else
      ns_interfacemgr_setlistenon6(ns_g_server->interfacemgr, list);
  }
  ns_listenlist_detach(&list);
}
// Scans, then hands the interface manager's localhost and localnets lists to the
// server's ACL environment, keeping the server's own mapped-address flag.
static void seam_interfacemgr_scan(bool verbose) {
  // Both pointers are tested because the scan works through the global server object, not through
  // an argument. Without an interface manager the ACL environment stays as it is.
  if (ns_g_server == nullptr || ns_g_server->interfacemgr == nullptr) return;
  ns_interfacemgr_scan(ns_g_server->interfacemgr, verbose);
  umo_boolean_t match_mapped = ns_g_server->aclenv.match_mapped;
  dns_aclenv_copy(&ns_g_server->aclenv, ns_interfacemgr_getaclenv(ns_g_server->interfacemgr));
  ns_g_server->aclenv.match_mapped = match_mapped;
}
static void seam_adjust_interfaces(void) {}
static umo_result_t seam_dispatchmgr_create(void) {
  return dns_dispatchmgr_create(ns_g_mctx, ns_g_entropy, &ns_g_dispatchmgr);
}
static void seam_dispatchmgr_destroy(void) {
  // The null test makes this usable on a shutdown that comes before run_server has created the
  // manager.
  if (ns_g_dispatchmgr != nullptr) dns_dispatchmgr_destroy(&ns_g_dispatchmgr);
}
// Always handed on, also when the statement is gone (NULL), so a removed
// blackhole stops dropping resolver traffic at once.
static void seam_dispatchmgr_setblackhole(dns_acl_t *acl) {
  if (ns_g_dispatchmgr != nullptr) dns_dispatchmgr_setblackhole(ns_g_dispatchmgr, acl);
}
static void seam_dispatchmgr_setavailports(umo_portset_t *v4, umo_portset_t *v6) {
  // The result is dropped on purpose: the two port sets remain the caller's, and
  // load_configuration destroys both in its cleanup whatever happened here.
  if (ns_g_dispatchmgr != nullptr) (void)dns_dispatchmgr_setavailports(ns_g_dispatchmgr, v4, v6);
}
static umo_result_t seam_dispatch_getudp(const umo_sockaddr_t *addr, dns_dispatch_t **dispp) {
  *dispp = nullptr;
  // Without a dispatch manager the caller gets an error and not a null dispatch marked as success,
  // so ns_add_reserved_dispatch logs it and drops its list entry.
  if (ns_g_dispatchmgr == nullptr) return UMO_R_NOTIMPLEMENTED;
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_MAKEQUERY;
  // An address that is not IPv4 is taken as IPv6, which holds because ns_add_reserved_dispatch
  // tests the family before calling. The same bits are then passed as both attributes and mask, so
  // just the bits that are set here are asked for.
  attrs |= umo_sockaddr_pf(addr) == PF_INET ? DNS_DISPATCHATTR_IPV4 : DNS_DISPATCHATTR_IPV6;
  return dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, addr, 4096, 1000,
                             32768, 16411, 16433, attrs, attrs, dispp);
}
static void seam_dispatch_detach(dns_dispatch_t **dispp) {
  if (*dispp != nullptr) dns_dispatch_detach(dispp);
}
// The built-in root hints every IN view without a hint zone starts from.
static umo_result_t seam_rootns_create(dns_db_t **dbp) {
  *dbp = nullptr;
  return dns_rootns_create(ns_g_mctx, dns_rdataclass_in, nullptr, dbp);
}

// =====================================================================================
// Small helpers
// =====================================================================================

[[noreturn]] static void fatal(const char *msg, umo_result_t result) {
  // Logs the reason, removes the session key file if the server owns one, lets the OS layer clean
  // up and exits with status 1. It does not return, so code after a CHECKFATAL may rely on the
  // operation having succeeded. It fits the start only: a failed reload has to report its result
  // and leave the server answering.
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, UMO_LOG_CRITICAL, "%s: %s",
                msg, umo_result_totext(result));
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, UMO_LOG_CRITICAL,
                "exiting (due to fatal error)");
  // A start that failed after writing its files must not leave them behind: a
  // stale pid file names another process, and the key file holds a secret.
  if (ns_g_server != nullptr && ns_g_server->session_keyfile != nullptr)
    (void)umo_file_remove(ns_g_server->session_keyfile);
  ns_os_shutdown();
  exit(1);
}

// Evaluates the operation once and keeps its result in a local, so a call with side effects can be
// passed directly. The do/while wrapper makes the macro a single statement that is usable after an
// unbraced if.
#define CHECKFATAL(op, msg)                             \
  do {                                                  \
    umo_result_t r_ = (op);                             \
    if (r_ != UMO_R_SUCCESS) fatal((msg), r_);          \
  } while (0)

// Replaces an owned string. The copy is made before the old text is freed, so running out of
// memory leaves the field as it was, and a value that points into the old text is still readable
// while it is copied. A null value clears the field.
static umo_result_t setstring(ns_server_t *server, char **field, const char *value) {
  char *copy = nullptr;
  if (value != nullptr) {
    copy = umo_mem_strdup(server->mctx, value);
    if (copy == nullptr) return UMO_R_NOMEMORY;
  }
  if (*field != nullptr) umo_mem_free(server->mctx, *field);
  *field = copy;
  return UMO_R_SUCCESS;
}

static umo_result_t setoptstring(ns_server_t *server, char **field, const cfg_obj_t *obj) {
  // A void value is how the parser reports a keyword such as "none": the option is present but has
  // no text. The field becomes null, and callers that must tell this from an absent option keep a
  // separate flag, as load_configuration does with version_set.
  if (cfg_obj_isvoid(obj)) return setstring(server, field, nullptr);
  return setstring(server, field, cfg_obj_asstring(obj));
}

static int count_zones(const cfg_obj_t *conf) {
  const cfg_obj_t *zonelist = nullptr;
  // Gives 0 both for a missing map and for a map without zones. The figure is used just to size
  // the zone task pool, so views without zones simply add nothing to the sum.
  if (conf == nullptr || cfg_map_get(conf, "zone", &zonelist) != UMO_R_SUCCESS) return 0;
  return ns_config_listcount(zonelist);
}

// =====================================================================================
// Session key
// =====================================================================================

static void cleanup_session_key(ns_server_t *server, umo_mem_t *mctx) {
  // Removes the key file while its name is still held, then frees the name and the key name and
  // drops the key reference. Each part is tested on its own, so this also works when no key was
  // ever made. The algorithm and bit count go back to 0 with them, so the recorded settings do not
  // outlive the key they describe.
  if (server->session_keyfile != nullptr) {
    (void)umo_file_remove(server->session_keyfile);
    umo_mem_free(mctx, server->session_keyfile);
  }
  if (server->session_keyname != nullptr) {
    // The name's labels were allocated by dns_name_dup in commit_session_key and are separate from
    // the dns_name_t that holds them, so two releases are needed, the labels first.
    if (dns_name_dynamic(server->session_keyname)) dns_name_free(server->session_keyname, mctx);
    umo_mem_put(mctx, server->session_keyname, sizeof(dns_name_t));
  }
  if (server->sessionkey != nullptr) dns_tsigkey_detach(&server->sessionkey);
  server->session_keyalg = 0;
  server->session_keybits = 0;
}

// What a load decided about the session key. The new key is made in memory first
// and the views built with it; the file is written (and the old one removed)
// only once those views are in force, so that a load that fails never leaves a
// key file that the serving views do not trust.
struct session_key_plan {
  // Together the two flags give four outcomes: neither keeps the current key, createnew alone
  // makes a first key, both replace the key, and deleteold alone drops it. The last also results
  // when a replacement was wanted but could not be generated.
  bool deleteold = false;
  bool createnew = false;
  std::string file, keynamestr, algstr;
  // keyname points into this storage once configure_session_key has filled it. A plan must
  // therefore stay where it is: a copy would have a keyname that refers to the original object.
  dns_fixedname_t fname;
  dns_name_t *keyname = nullptr;
  unsigned int algtype = 0;
  uint16_t bits = 0;
  dns_tsigkey_t *key = nullptr;  // the new key
  std::string secret;            // its secret in base64
  ~session_key_plan() {
    // Drops the key only if it is still owned here. commit_session_key moves it to the server and
    // sets this pointer to null, so a plan that was put in force does not release the serving key.
    if (key != nullptr) dns_tsigkey_detach(&key);
    std::fill(secret.begin(), secret.end(), '\0');
  }
};

// The session key the views of this load trust.
static dns_tsigkey_t *load_sessionkey = nullptr;
// Points either into the running load's plan or at the server's own key name, and owns neither.
// The plan is a local of load_configuration, which is why that function clears this pointer before
// it returns.
static const dns_name_t *load_sessionkeyname = nullptr;
// The load's configuration came from the resolver file: it has no zones that a
// session key could update, so no key file is written for it.
static bool load_fromresolvconf = false;

// Makes the key in three steps: the crypto library generates it, its raw bytes are read out and
// encoded in base64 for the file, and a TSIG key is created from the same raw bytes. Result and
// secret text are left in the plan; nothing touches the disk or the server yet.
static umo_result_t generate_session_key(session_key_plan *plan, const dns_name_t *algname,
                                         umo_mem_t *mctx) {
  dst_key_t *key = nullptr;
  // 64 bytes hold 512 bits, the length of a full HMAC-SHA512 key. Base64 turns 64 bytes into 88
  // characters, which fits well within the 256-byte text buffer.
  unsigned char key_rawsecret[64];
  char key_txtsecret[256];
  umo_buffer_t key_rawbuffer, key_txtbuffer;
  umo_region_t key_rawregion;
  umo_stdtime_t now;
  umo_result_t result;

  LOGS(UMO_LOG_INFO, "generating session key for dynamic DNS");

  result = dst_key_generate(plan->keyname, plan->algtype, plan->bits, 1, 0, 255,
                            dns_rdataclass_in, mctx, &key);
  if (result != UMO_R_SUCCESS) goto cleanup;

  umo_buffer_init(&key_rawbuffer, key_rawsecret, sizeof(key_rawsecret));
  result = dst_key_tobuffer(key, &key_rawbuffer);
  if (result != UMO_R_SUCCESS) goto cleanup;
  umo_buffer_usedregion(&key_rawbuffer, &key_rawregion);
  // One byte is held back from the text buffer. The secret is then taken by its used length, so
  // its end does not depend on a terminating zero.
  umo_buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret) - 1);
  {
    umo_region_t r = key_rawregion;
    // The encoder gets a copy of the region, because key_rawregion is needed unchanged afterwards:
    // its base and length are what the TSIG key is created from.
    result = umo_base64_totext(&r, -1, "", &key_txtbuffer);
  }
  if (result != UMO_R_SUCCESS) goto cleanup;
  plan->secret.assign(key_txtsecret, umo_buffer_usedlength(&key_txtbuffer));

  // The ring's key keeps the secret itself; the generated key only made it.
  umo_stdtime_get(&now);
  result = dns_tsigkey_create(plan->keyname, algname, key_rawregion.base,
                              static_cast<int>(key_rawregion.length), false, nullptr, now, now,
                              mctx, nullptr, &plan->key);

// Success and failure both come through here, because the generated key and the two stack buffers
// have to be dealt with in either case. By now the plan holds what the rest of the load needs.
cleanup:
  if (result != UMO_R_SUCCESS)
    LOGS(UMO_LOG_ERROR, "failed to generate session key for dynamic DNS: %s",
         umo_result_totext(result));
  if (key != nullptr) dst_key_free(&key);
  memset(key_rawsecret, 0, sizeof(key_rawsecret));
  memset(key_txtsecret, 0, sizeof(key_txtsecret));
  return result;
}

static umo_result_t write_session_key(const session_key_plan *plan) {
  // The file is opened with read and write permission for its owner alone, since it holds the
  // secret in plain text. A failure to open is logged here and reported as a permission problem
  // whatever its cause was.
  FILE *fp = ns_os_openfile(plan->file.c_str(), S_IRUSR | S_IWUSR, true);
  if (fp == nullptr) {
    LOGS(UMO_LOG_ERROR, "could not create %s", plan->file.c_str());
    return UMO_R_NOPERM;
  }
  fprintf(fp, "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n", plan->keynamestr.c_str(),
          plan->algstr.c_str(), static_cast<int>(plan->secret.size()), plan->secret.c_str());
  // A file that could not be written whole is no key file: a full disk must not
  // leave a cut secret behind for the update client to read.
  umo_result_t result = umo_stdio_flush(fp);
  umo_result_t cresult = umo_stdio_close(fp);
  // The first error wins. The close has to be checked as well as the flush, since a file system
  // may report a failed write no earlier than that.
  if (result == UMO_R_SUCCESS) result = cresult;
  if (result != UMO_R_SUCCESS) (void)umo_file_remove(plan->file.c_str());
  return result;
}

// The shortest session key accepted: it authorises every update a "local"
// update policy allows, so it is held to at least 128 bits and half the hash.
static uint16_t session_key_floor(unsigned int algtype) {
  // The result is in bits. A full HMAC-SHA512 key has 512, so 256 is its floor, and a 160-bit
  // setting for it is refused. Shorter hashes share the 128-bit floor, even where half the hash
  // would be less: for the 160 bits of SHA-1, half would be 80.
  switch (algtype) {
    case DST_ALG_HMACSHA384: return 192;
    case DST_ALG_HMACSHA512: return 256;
    default: return 128;
  }
}

// Decides whether the key stays, is replaced or is dropped, and makes the new one.
static umo_result_t configure_session_key(const cfg_obj_t **maps, ns_server_t *server,
                                          umo_mem_t *mctx, session_key_plan *plan) {
  const cfg_obj_t *obj = nullptr;
  // The built-in file name is the starting point, and an explicit option replaces it. A void
  // option gives null, which means that no session key is wanted and an existing one is to be
  // dropped.
  const char *keyfile = load_fromresolvconf ? nullptr : ns_g_defaultsessionkeyfile;
  if (ns_config_get(maps, "session-keyfile", &obj) == UMO_R_SUCCESS)
    keyfile = cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj);

  obj = nullptr;
  umo_result_t result = ns_config_get(maps, "session-keyname", &obj);
  // These options have built-in defaults, which are the last entry of maps, so a missing value
  // means that the defaults are broken and not that the user made a mistake. The same reasoning
  // stands behind the other INSIST checks on looked-up options.
  INSIST(result == UMO_R_SUCCESS);
  const char *keynamestr = cfg_obj_asstring(obj);
  dns_name_t *keyname = dns_fixedname_init(&plan->fname);
  result = dns_name_fromstring(keyname, keynamestr, 0, nullptr);
  if (result != UMO_R_SUCCESS) return result;

  obj = nullptr;
  result = ns_config_get(maps, "session-keyalg", &obj);
  INSIST(result == UMO_R_SUCCESS);
  const char *algstr = cfg_obj_asstring(obj);
  const dns_name_t *algname = nullptr;
  unsigned int algtype = 0;
  uint16_t bits = 0;
  result = ns_config_getkeyalgorithm2(algstr, &algname, &algtype, &bits);
  // A key that is too short is turned into an error here, so it takes the same path as an unknown
  // algorithm. Both flags of the plan are still false at that point, so the load goes on with the
  // current key if there is one.
  if (result == UMO_R_SUCCESS && bits < session_key_floor(algtype)) result = UMO_R_RANGE;
  if (result != UMO_R_SUCCESS) {
    const char *s = server->session_keyfile != nullptr ? " (keeping current key)" : "";
    cfg_obj_log(obj, ns_g_lctx, UMO_LOG_ERROR,
                "session-keyalg: unsupported or unknown algorithm '%s'%s", algstr, s);
    return result;
  }

  // Compares what is wanted with what the server has. No key yet means a new one; a key with the
  // same file, name, algorithm and bit count is kept, so update clients that have read the file go
  // on working after a reload; a difference in one of the four replaces it.
  if (keyfile != nullptr && server->session_keyfile == nullptr) {
    plan->createnew = true;
  } else if (keyfile != nullptr) {
    if (strcmp(keyfile, server->session_keyfile) != 0 ||
        !dns_name_equal(server->session_keyname, keyname) || server->session_keyalg != algtype ||
        server->session_keybits != bits) {
      plan->deleteold = true;
      plan->createnew = true;
    }
  } else if (server->session_keyfile != nullptr) {
    plan->deleteold = true;
  }
  // Returning here covers both the kept key and the dropped one. Neither needs a new secret, and
  // the plan already says which of the two it is.
  if (!plan->createnew) return UMO_R_SUCCESS;

  // The strings are copied because keyfile, keynamestr and algstr point into the configuration
  // trees, while the plan is used later on its own by write_session_key.
  plan->file = keyfile;
  plan->keynamestr = keynamestr;
  plan->algstr = algstr;
  plan->keyname = keyname;
  plan->algtype = algtype;
  plan->bits = bits;
  result = generate_session_key(plan, algname, mctx);
  // A key that cannot be made leaves the server without one, as the file goes.
  if (result != UMO_R_SUCCESS) plan->createnew = false;
  return result;
}

// Puts the plan in force once the views that trust its key serve.
static void commit_session_key(ns_server_t *server, session_key_plan *plan, umo_mem_t *mctx) {
  // The old key is cleaned up before the new file is written. With an unchanged file name the
  // order matters: the other way round, the cleanup would delete the file that had just been
  // created.
  if (plan->deleteold || (plan->createnew && server->session_keyfile != nullptr)) {
    INSIST(server->session_keyfile != nullptr && server->session_keyname != nullptr &&
           server->sessionkey != nullptr);
    cleanup_session_key(server, mctx);
  }
  if (!plan->createnew || plan->key == nullptr) return;
  umo_result_t result = write_session_key(plan);
  // A file that cannot be written leaves the server without a recorded session key, as the old one
  // is gone already. The load still counts as good, since this function returns nothing, and the
  // next load finds no session_keyfile and tries again.
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "failed to generate session key for dynamic DNS: %s",
         umo_result_totext(result));
    return;
  }
  server->session_keyname = static_cast<dns_name_t *>(umo_mem_get(mctx, sizeof(dns_name_t)));
  dns_name_init(server->session_keyname, nullptr);
  result = dns_name_dup(plan->keyname, mctx, server->session_keyname);
  if (result != UMO_R_SUCCESS) {
    umo_mem_put(mctx, server->session_keyname, sizeof(dns_name_t));
    (void)umo_file_remove(plan->file.c_str());
    return;
  }
  server->session_keyfile = umo_mem_strdup(mctx, plan->file.c_str());
  server->session_keyalg = plan->algtype;
  server->session_keybits = plan->bits;
  server->sessionkey = plan->key;
  // Ownership has passed to the server, so the plan's destructor must not release the key.
  plan->key = nullptr;
}

// =====================================================================================
// Reserved dispatches
// =====================================================================================

void ns_add_reserved_dispatch(ns_server_t *server, const umo_sockaddr_t *addr) {
  REQUIRE(NS_SERVER_VALID(server));
  in_port_t port = umo_sockaddr_getport(addr);
  // Only ports 1 to 1023 are kept open in advance, because binding one can need privileges that
  // the server gives up after its start. Port 0 leaves the choice to the system, and port 1024 or
  // higher can be opened when it is needed.
  if (port == 0 || port >= 1024) return;
  for (ns_dispatch_t *d = UMO_LIST_HEAD(server->dispatches); d != nullptr;
       d = UMO_LIST_NEXT(d, link)) {
    // An address that is already held is just marked with the current generation. That keeps its
    // open dispatch across the reload, where closing and opening it again might no longer be
    // permitted.
    if (umo_sockaddr_equal(&d->addr, addr)) {
      d->dispatchgen = server->dispatchgen;
      return;
    }
  }
  ns_dispatch_t *d = static_cast<ns_dispatch_t *>(umo_mem_get(server->mctx, sizeof(*d)));
  d->addr = *addr;
  d->dispatchgen = server->dispatchgen;
  d->dispatch = nullptr;
  UMO_LINK_INIT(d, link);
  // The error is the starting value, so an address of another family than IPv4 or IPv6 takes the
  // failure path below without having been tried.
  umo_result_t result = UMO_R_NOTIMPLEMENTED;
  int pf = umo_sockaddr_pf(addr);
  if (pf == PF_INET || pf == PF_INET6) result = seam_dispatch_getudp(addr, &d->dispatch);
  if (result != UMO_R_SUCCESS) {
    char text[UMO_SOCKADDR_FORMATSIZE];
    umo_sockaddr_format(addr, text, sizeof(text));
    // The entry goes back before it was ever linked, so the list holds only entries with a working
    // dispatch. The failure is a warning and the load continues.
    umo_mem_put(server->mctx, d, sizeof(*d));
    LOGS(UMO_LOG_WARNING, "unable to create dispatch for reserved port %s: %s", text,
         umo_result_totext(result));
    return;
  }
  UMO_LIST_PREPEND(server->dispatches, d, link);
}

// Opens a new generation. With the counter going from 3 to 4, addresses met during the load are
// marked 4, and end_reserved_dispatches then closes those still marked 3, which the new
// configuration no longer names.
static void start_reserved_dispatches(ns_server_t *server) { server->dispatchgen++; }

static void end_reserved_dispatches(ns_server_t *server, bool all) {
  ns_dispatch_t *d, *next;
  for (d = UMO_LIST_HEAD(server->dispatches); d != nullptr; d = next) {
    // The successor is read before the entry may be freed; reading it afterwards would touch
    // released memory.
    next = UMO_LIST_NEXT(d, link);
    // Entries of the current generation survive unless everything is to go. loadconfig passes
    // false after a good reload, and shutdown_server passes true.
    if (!all && d->dispatchgen == server->dispatchgen) continue;
    UMO_LIST_UNLINK(server->dispatches, d, link);
    seam_dispatch_detach(&d->dispatch);
    umo_mem_put(server->mctx, d, sizeof(*d));
  }
}

// =====================================================================================
// Timers
// =====================================================================================

static void scan_interfaces(ns_server_t *server, bool verbose) {
  seam_interfacemgr_scan(verbose);
  // The interface manager's localhost and localnets lists go to the server's ACL
  // environment once the query service exists; the mapped-address flag stays.
  UMO_UNUSED(server);
}

static void interface_timer_tick(umo_task_t *task, umo_event_t *event) {
  // The argument is read out before the event is freed, because it is stored inside the event. The
  // other timer handlers keep to the same order.
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  umo_event_free(&event);
  // The scan rewrites the server's ACL environment, which other tasks may be reading, so they are
  // paused for its duration. load_configuration calls the same scan inside its own exclusive
  // section.
  umo_result_t result = umo_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == UMO_R_SUCCESS);
  scan_interfaces(server, false);
  umo_task_endexclusive(server->task);
  UMO_UNUSED(task);
}

static void heartbeat_timer_tick(umo_task_t *task, umo_event_t *event) {
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  umo_event_free(&event);
  for (dns_view_t *view = UMO_LIST_HEAD(server->viewlist); view != nullptr;
       view = UMO_LIST_NEXT(view, link))
    dns_view_dialup(view);
  UMO_UNUSED(task);
}

// The rate is taken over the time that really passed since the last tick, so a
// reload (or a late tick) does not bend the figure.
static void pps_timer_tick(umo_task_t *task, umo_event_t *event) {
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  umo_event_free(&event);
  // A relaxed read is enough: the counter is a plain tally that publishes no other data, and a few
  // requests counted one tick later do not matter.
  uint32_t requests = ns_client_requests.load(std::memory_order_relaxed);
  umo_time_t now;
  if (umo_time_now(&now) == UMO_R_SUCCESS) {
    uint64_t usecs = umo_time_microdiff(&now, &server->pps_lasttick);
    uint64_t secs = usecs / 1000000;
    // Less than a second since the last tick would make the divisor 0, so it is rounded up to 1.
    if (secs == 0) secs = 1;
    // Both counts are unsigned 32-bit values, so the difference stays right when the counter
    // wraps: from 4294967290 to 10 it gives 16. For example, 2400 requests in 1200 seconds are
    // stored as 2, with fractions cut off.
    server->pps.store((requests - server->pps_lastrequests) / secs, std::memory_order_relaxed);
    server->pps_lasttick = now;
  }
  server->pps_lastrequests = requests;
  UMO_UNUSED(task);
}

// Applies an interval given in minutes: 60 becomes 3600 seconds, and 0 stops the timer. A ticker
// whose interval is unchanged is left alone, so frequent reloads do not keep pushing its next tick
// away.
static umo_result_t reset_interval_timer(umo_timer_t *timer, uint32_t *current,
                                         uint32_t minutes) {
  uint32_t interval = minutes * 60;
  umo_result_t result = UMO_R_SUCCESS;
  if (interval == 0) {
    result = umo_timer_reset(timer, umo_timertype_inactive, nullptr, nullptr, UMO_TRUE);
  } else if (*current != interval) {
    umo_interval_t i;
    umo_interval_set(&i, interval, 0);
    result = umo_timer_reset(timer, umo_timertype_ticker, nullptr, &i, UMO_FALSE);
  }
  // The new value is recorded only once the timer has accepted it. After a failure the old value
  // stays, so the next load sees a difference and tries again.
  if (result == UMO_R_SUCCESS) *current = interval;
  return result;
}

// =====================================================================================
// Views
// =====================================================================================


static umo_result_t get_viewinfo(const cfg_obj_t *vconfig, const char **namep,
                                 dns_rdataclass_t *classp) {
  // No statement means the implicit view that serves a configuration without "view" blocks: it
  // gets a fixed name and class IN. create_view and find_view both go through here, so the two
  // passes of a load agree on what a statement is called.
  if (vconfig == nullptr) {
    *namep = "_default";
    *classp = dns_rdataclass_in;
    return UMO_R_SUCCESS;
  }
  *namep = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
  return ns_config_getclass(cfg_tuple_get(vconfig, "class"), dns_rdataclass_in, classp);
}

// Finds the view that an earlier create_view made from the same statement. The caller receives a
// reference of its own and has to detach it.
static umo_result_t find_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist,
                              dns_view_t **viewp) {
  const char *name = nullptr;
  dns_rdataclass_t rdclass;
  umo_result_t result = get_viewinfo(vconfig, &name, &rdclass);
  if (result != UMO_R_SUCCESS) return result;
  return dns_viewlist_find(viewlist, name, rdclass, viewp);
}

static umo_result_t create_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist,
                                dns_view_t **viewp) {
  const char *name = nullptr;
  dns_rdataclass_t rdclass;
  umo_result_t result = get_viewinfo(vconfig, &name, &rdclass);
  if (result != UMO_R_SUCCESS) return result;
  dns_view_t *view = nullptr;
  result = dns_viewlist_find(viewlist, name, rdclass, &view);
  // The lookup is expected to fail. Finding a view means that two statements share name and class,
  // and then the load is refused. The reference that came with the find is given back first.
  if (result == UMO_R_SUCCESS) {
    dns_view_detach(&view);
    return UMO_R_EXISTS;
  }
  if (result != UMO_R_NOTFOUND) return result;
  result = dns_view_create(ns_g_mctx, rdclass, name, &view);
  if (result != UMO_R_SUCCESS) return result;
  // The list takes over the reference from the creation, and the caller gets a second one. Each
  // side can then let go on its own: the caller after its pass, the list when the load or the
  // server releases the view.
  UMO_LIST_APPEND(*viewlist, view, link);
  dns_view_attach(view, viewp);
  return UMO_R_SUCCESS;
}

// An option of the view's statement, then of the global options (never the
// built-in defaults; for those callers pass no view and the defaults' configuration).
static umo_result_t find_view_option(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                     const char *name, const cfg_obj_t **objp) {
  const cfg_obj_t *maps[3];
  int i = 0;
  // The statement's own options come first and so win over the global ones. The array has room for
  // these two and the closing null.
  if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
  const cfg_obj_t *options = nullptr;
  if (config != nullptr && cfg_map_get(config, "options", &options) == UMO_R_SUCCESS)
    maps[i++] = options;
  maps[i] = nullptr;
  return ns_config_get(maps, name, objp);
}

// An access list of the view (see find_view_option). An absent option leaves the
// field empty.
static umo_result_t configure_view_acl(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                       const char *aclname, const char *acltuplename,
                                       cfg_aclconfctx_t *actx, umo_mem_t *mctx, dns_acl_t **aclp) {
  // A list that is already in the field is dropped first, so calling this for a filled field
  // replaces it and does not leak the old reference.
  if (*aclp != nullptr) dns_acl_detach(aclp);
  const cfg_obj_t *aclobj = nullptr;
  // An absent option counts as success. Callers test the field for null afterwards and choose a
  // fallback, often a second call with no view and ns_g_config, which looks the name up in the
  // built-in defaults.
  if (find_view_option(vconfig, config, aclname, &aclobj) != UMO_R_SUCCESS) return UMO_R_SUCCESS;
  if (acltuplename != nullptr) {
    aclobj = cfg_tuple_get(aclobj, acltuplename);
    // When the option is a tuple, the wanted list is one of its members, and that member may have
    // been left out although the option itself is there.
    if (aclobj == nullptr || cfg_obj_isvoid(aclobj)) return UMO_R_SUCCESS;
  }
  return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 0, aclp);
}

// The view's sort list: an address-match list whose elements nest two levels deep
// (a client pattern, then the preferred address groups in order).
static umo_result_t configure_view_sortlist(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                            cfg_aclconfctx_t *actx, umo_mem_t *mctx,
                                            dns_acl_t **aclp) {
  if (*aclp != nullptr) dns_acl_detach(aclp);
  const cfg_obj_t *aclobj = nullptr;
  // There is no fallback for this option: without it the view has no sort list.
  if (find_view_option(vconfig, config, "sortlist", &aclobj) != UMO_R_SUCCESS)
    return UMO_R_SUCCESS;
  return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 3, aclp);
}

// --- Trust anchors -------------------------------------------------------------------

// One "trusted-keys" or "managed-keys" element as a key. Messages as the
// operator needs them: against the element, with the key's name.
static umo_result_t dstkey_fromconfig(const cfg_obj_t *vconfig, const cfg_obj_t *key,
                                      bool managed, dst_key_t **target, umo_mem_t *mctx) {
  const char *keystruct = managed ? "managed" : "trusted";
  const char *keynamestr = cfg_obj_asstring(cfg_tuple_get(key, "name"));
  uint32_t flags = cfg_obj_asuint32(cfg_tuple_get(key, "flags"));
  uint32_t proto = cfg_obj_asuint32(cfg_tuple_get(key, "protocol"));
  uint32_t alg = cfg_obj_asuint32(cfg_tuple_get(key, "algorithm"));
  // The locals are declared up front because the function jumps to a shared failure label, and C++
  // does not allow a goto over an initialised declaration in the same scope. Later locals sit in
  // blocks of their own for the same reason.
  umo_result_t result = UMO_R_SUCCESS;
  dst_key_t *dstkey = nullptr;
  dns_rdataclass_t viewclass = dns_rdataclass_in;
  unsigned char keydata[4096], rrdata[4096];
  umo_buffer_t keydatabuf, rrdatabuf;
  dns_rdata_dnskey_t keystr;
  dns_fixedname_t fkeyname;
  dns_name_t *keyname = nullptr;

  if (managed) {
    const char *initmethod = cfg_obj_asstring(cfg_tuple_get(key, "init"));
    if (strcasecmp(initmethod, "initial-key") != 0) {
      cfg_obj_log(key, ns_g_lctx, UMO_LOG_ERROR,
                  "managed key '%s': invalid initialization method '%s'", keynamestr,
                  initmethod);
      result = UMO_R_FAILURE;
      goto failure;
    }
  }
  // The key is built in the class of its view, and outside a view statement in class IN.
  if (vconfig != nullptr) {
    result = ns_config_getclass(cfg_tuple_get(vconfig, "class"), dns_rdataclass_in, &viewclass);
    if (result != UMO_R_SUCCESS) goto failure;
  }
  {
    // The parser delivers 32-bit numbers, but a DNSKEY record has 16 bits for flags and 8 each for
    // protocol and algorithm. Without this test a protocol of 259 would be cut to 3 by the cast
    // below and pass as a different key. The first field that is too large is the one reported.
    const char *what = flags > 0xffff ? "key flags" : proto > 0xff ? "key protocol"
                                                    : alg > 0xff   ? "key algorithm"
                                                                   : nullptr;
    if (what != nullptr) {
      LOGS(UMO_LOG_ERROR, "%s: %s", what, umo_result_totext(UMO_R_RANGE));
      result = UMO_R_RANGE;
      goto failure;
    }
  }
  umo_buffer_init(&keydatabuf, keydata, sizeof(keydata));
  result = umo_base64_decodestring(cfg_obj_asstring(cfg_tuple_get(key, "key")), &keydatabuf);
  if (result != UMO_R_SUCCESS) goto failure;
  // In RSA key data the first byte gives the length of the exponent, and the exponent follows. The
  // bytes 1 and 3 thus mean a one-byte exponent of 3. This is just a warning; the key is still
  // configured.
  if ((alg == 1 || alg == 5) && umo_buffer_usedlength(&keydatabuf) > 1 && keydata[0] == 1 &&
      keydata[1] == 3)
    cfg_obj_log(key, ns_g_lctx, UMO_LOG_WARNING, "%s key '%s' has a weak exponent", keystruct,
                keynamestr);
  keystr.common.rdclass = viewclass;
  keystr.common.rdtype = dns_rdatatype_dnskey;
  keystr.mctx = nullptr;
  keystr.flags = static_cast<uint16_t>(flags);
  keystr.protocol = static_cast<uint8_t>(proto);
  keystr.algorithm = static_cast<dns_secalg_t>(alg);
  // The cast cannot lose anything, since the decode buffer is 4096 bytes long.
  keystr.datalen = static_cast<uint16_t>(umo_buffer_usedlength(&keydatabuf));
  keystr.data = keydata;
  {
    umo_buffer_init(&rrdatabuf, rrdata, sizeof(rrdata));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    // The key is put into record form first, because dst_key_fromdns reads that form. The
    // structure points at keydata without copying it at this level, so the buffer has to live
    // until this call is done.
    result = dns_rdata_fromstruct(&rdata, viewclass, dns_rdatatype_dnskey, &keystr, &rrdatabuf);
    if (result != UMO_R_SUCCESS) goto failure;
  }
  keyname = dns_fixedname_initname(&fkeyname);
  result = dns_name_fromstring(keyname, keynamestr, 0, nullptr);
  if (result != UMO_R_SUCCESS) goto failure;
  result = dst_key_fromdns(keyname, viewclass, &rrdatabuf, mctx, &dstkey);
  if (result != UMO_R_SUCCESS) goto failure;
  *target = dstkey;
  return UMO_R_SUCCESS;

failure:
  // Two results keep their value, since load_view_keys tests for them and skips the key. The rest
  // are logged and folded into one general failure, which ends the load.
  if (result == DST_R_NOCRYPTO) {
    cfg_obj_log(key, ns_g_lctx, UMO_LOG_ERROR, "ignoring %s key for '%s': no crypto support",
                keystruct, keynamestr);
  } else if (result == DST_R_UNSUPPORTEDALG) {
    cfg_obj_log(key, ns_g_lctx, UMO_LOG_WARNING, "skipping %s key for '%s': %s", keystruct,
                keynamestr, umo_result_totext(result));
  } else {
    cfg_obj_log(key, ns_g_lctx, UMO_LOG_ERROR, "configuring %s key for '%s': %s", keystruct,
                keynamestr, umo_result_totext(result));
    result = UMO_R_FAILURE;
  }
  if (dstkey != nullptr) dst_key_free(&dstkey);
  return result;
}

// Every key of a list of key statements into the view's table. A key the
// crypto layer cannot use (unknown algorithm, or no crypto support for it) is
// skipped and the rest of the list is still loaded: stopping there would leave
// the names of the later anchors unvalidated without any failure.
static umo_result_t load_view_keys(const cfg_obj_t *keys, const cfg_obj_t *vconfig,
                                   dns_view_t *view, bool managed, const dns_name_t *keyname,
                                   umo_mem_t *mctx) {
  dns_keytable_t *secroots = nullptr;
  umo_result_t result = dns_view_getsecroots(view, &secroots);
  if (result != UMO_R_SUCCESS) return result;
  // The guard drops the table reference on each of the returns below, including those in the
  // middle of the loops.
  auto release = umo::make_guard([&]() { dns_keytable_detach(&secroots); });
  for (const cfg_listelt_t *e = cfg_list_first(keys); e != nullptr; e = cfg_list_next(e)) {
    // The configuration nests two levels: each statement found holds a list of keys of its own, so
    // a statement that appears twice contributes the keys of both.
    const cfg_obj_t *keylist = cfg_listelt_value(e);
    for (const cfg_listelt_t *k = cfg_list_first(keylist); k != nullptr; k = cfg_list_next(k)) {
      dst_key_t *dstkey = nullptr;
      result = dstkey_fromconfig(vconfig, cfg_listelt_value(k), managed, &dstkey, mctx);
      if (result == DST_R_UNSUPPORTEDALG || result == DST_R_NOCRYPTO) continue;
      if (result != UMO_R_SUCCESS) return result;
      // A given name acts as a filter. The built-in keys are loaded with the root name, so an
      // entry for another name in the trusted-keys file does not become an anchor just because
      // validation is "auto".
      if (keyname != nullptr && !dns_name_equal(keyname, dst_key_name(dstkey))) {
        dst_key_free(&dstkey);
        continue;
      }
      result = dns_keytable_add(secroots, managed, &dstkey);
      // The table clears the pointer when it takes the key over. If it did not, the key still
      // belongs to this function and is released, whether the call failed or not.
      if (dstkey != nullptr) dst_key_free(&dstkey);
      if (result != UMO_R_SUCCESS) return result;
    }
  }
  return UMO_R_SUCCESS;
}

// The view's trust anchors: the built-in root anchors when validation is
// "auto", then the view's and (class IN) the global trusted and managed keys.
static umo_result_t configure_view_dnsseckeys(dns_view_t *view, const cfg_obj_t *vconfig,
                                              const cfg_obj_t *config,
                                              const cfg_obj_t *tarnkeys, bool auto_root,
                                              umo_mem_t *mctx) {
  // The built-in "_tarn" view in class CHAOS gets no trust-anchor table and no zone for managed
  // keys, so this returns before either is made.
  if (view->rdclass == dns_rdataclass_chaos && strcmp(view->name, "_tarn") == 0)
    return UMO_R_SUCCESS;
  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
  const cfg_obj_t *view_keys = nullptr, *global_keys = nullptr;
  const cfg_obj_t *view_managed = nullptr, *global_managed = nullptr;
  // The view's own keys and the top-level ones are kept apart, because they follow different rules
  // below: a view's keys apply in its class, and the top-level ones in class IN alone.
  if (voptions != nullptr) {
    (void)cfg_map_get(voptions, "trusted-keys", &view_keys);
    (void)cfg_map_get(voptions, "managed-keys", &view_managed);
  }
  if (config != nullptr) {
    (void)cfg_map_get(config, "trusted-keys", &global_keys);
    (void)cfg_map_get(config, "managed-keys", &global_managed);
  }

  // The table has to exist before load_view_keys runs, as that function fetches it from the view.
  // It is created even when no key is configured, and the count logged below is then 0.
  if (dns_view_initsecroots(view, mctx) != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "couldn't create keytable");
    return UMO_R_UNEXPECTED;
  }

  // The look-aside zone: the trust-anchor name of the view's (or the global)
  // "dnssec-lookaside", the last element winning. No look-aside anchor is built
  // in (the public look-aside zone was retired), so "auto" is accepted, logged
  // and leaves look-aside off, like "no".
  view->dlv = nullptr;
  {
    const cfg_obj_t *options = nullptr, *lookaside = nullptr;
    if (config != nullptr) (void)cfg_map_get(config, "options", &options);
    if (voptions != nullptr) (void)cfg_map_get(voptions, "dnssec-lookaside", &lookaside);
    // The view's statement replaces the global one as a whole; elements of the two are not
    // combined.
    if (lookaside == nullptr && options != nullptr)
      (void)cfg_map_get(options, "dnssec-lookaside", &lookaside);
    const cfg_listelt_t *first = lookaside != nullptr ? cfg_list_first(lookaside) : nullptr;
    // The first element decides for the entire list. Without a trust anchor in it, as with "auto"
    // or "no", look-aside stays off even if later elements name one.
    bool configured = first != nullptr;
    if (first != nullptr) {
      const cfg_obj_t *elt = cfg_listelt_value(first);
      const cfg_obj_t *anchor = cfg_tuple_get(elt, "trust-anchor");
      const char *domain = cfg_obj_asstring(cfg_tuple_get(elt, "domain"));
      if (anchor == nullptr || cfg_obj_isvoid(anchor)) {
        if (strcasecmp(domain, "auto") == 0)
          umo_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, UMO_LOG_INFO,
                        "view %s: 'dnssec-lookaside auto' ignored: no look-aside anchor is built in",
                        view->name);
        configured = false;
      }
    }
    for (const cfg_listelt_t *e = configured ? first : nullptr; e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *anchor = cfg_tuple_get(cfg_listelt_value(e), "trust-anchor");
      if (anchor == nullptr || cfg_obj_isvoid(anchor)) continue;
      const char *text = cfg_obj_asstring(anchor);
      // The name is stored inside the view itself, so view->dlv stays valid as long as the view
      // does and needs no release of its own. Each further element overwrites the same storage,
      // which is what makes the last one win.
      dns_name_t *name = dns_fixedname_init(&view->dlv_fixed);
      umo_result_t r = dns_name_fromstring(name, text, 0, nullptr);
      if (r != UMO_R_SUCCESS) {
        cfg_obj_log(anchor, ns_g_lctx, UMO_LOG_ERROR, "bad look-aside name '%s': %s", text,
                    umo_result_totext(r));
        view->dlv = nullptr;
        return r;
      }
      // Lowercasing in place gives the name one canonical form, whatever case the configuration
      // used.
      dns_name_downcase(name, name, nullptr);
      view->dlv = name;
    }
  }

  umo_result_t result = UMO_R_SUCCESS;
  // The built-in anchors apply only with "dnssec-validation auto" and in class IN. They come from
  // the trusted-keys file if it was read, otherwise from the built-in configuration.
  if (auto_root && view->rdclass == dns_rdataclass_in) {
    umo_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, UMO_LOG_WARNING,
                  "using built-in root key for view %s", view->name);
    const cfg_obj_t *source = tarnkeys != nullptr ? tarnkeys : ns_g_config;
    const cfg_obj_t *builtin_keys = nullptr, *builtin_managed = nullptr;
    (void)cfg_map_get(source, "trusted-keys", &builtin_keys);
    (void)cfg_map_get(source, "managed-keys", &builtin_managed);
    result = load_view_keys(builtin_keys, vconfig, view, false, dns_rootname, mctx);
    if (result == UMO_R_SUCCESS)
      result = load_view_keys(builtin_managed, vconfig, view, true, dns_rootname, mctx);
    if (result != UMO_R_SUCCESS) return result;
  }
  // The steps add to one table and do not replace one another. A view in class IN with "auto" can
  // therefore end up with built-in, view and global anchors at the same time.
  result = load_view_keys(view_keys, vconfig, view, false, nullptr, mctx);
  if (result == UMO_R_SUCCESS)
    result = load_view_keys(view_managed, vconfig, view, true, nullptr, mctx);
  if (result == UMO_R_SUCCESS && view->rdclass == dns_rdataclass_in) {
    result = load_view_keys(global_keys, vconfig, view, false, nullptr, mctx);
    if (result == UMO_R_SUCCESS)
      result = load_view_keys(global_managed, vconfig, view, true, nullptr, mctx);
  }
  if (result != UMO_R_SUCCESS) return result;
  LOGS(UMO_LOG_DEBUG(1), "view %s: %u trust anchors", view->name,
       dns_keytable_count(view->secroots_priv));

  // The zone that keeps the state of the managed anchors.
  const cfg_obj_t *options = nullptr, *obj = nullptr;
  if (config != nullptr) (void)cfg_map_get(config, "options", &options);
  const cfg_obj_t *maps[4];
  int i = 0;
  if (voptions != nullptr) maps[i++] = voptions;
  if (options != nullptr) maps[i++] = options;
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;
  const char *directory = nullptr;
  // Checked here so that a wrong path fails the load with a message that names the option, before
  // a zone is set up to keep its file there.
  if (ns_config_get(maps, "managed-keys-directory", &obj) == UMO_R_SUCCESS) {
    directory = cfg_obj_asstring(obj);
    result = umo_file_isdirectory(directory);
    if (result != UMO_R_SUCCESS) {
      umo_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, UMO_LOG_ERROR,
                    "invalid managed-keys-directory %s: %s", directory,
                    umo_result_totext(result));
      return result;
    }
  }
  return ns_add_keydata_zone(view, directory, ns_g_mctx);
}

// --- Caches and resolvers --------------------------------------------------------------

// The resolver's setters arrive one by one; until each exists its setting keeps
// the resolver's default.
bool dns_resolver_getzeronosoattl(dns_resolver_t *res) __attribute__((weak));
// A weak declaration without a definition has the address null, which is what the comparisons with
// nullptr before the calls test. Calling one of these without that test would jump to address 0
// when nothing defines it.
void dns_resolver_setzeronosoattl(dns_resolver_t *res, bool state) __attribute__((weak));
void dns_resolver_setlamettl(dns_resolver_t *res, unsigned int lame_ttl) __attribute__((weak));
void dns_resolver_setudpsize(dns_resolver_t *res, uint16_t udpsize) __attribute__((weak));
void dns_resolver_setclientsperquery(dns_resolver_t *res, uint32_t min, uint32_t max)
    __attribute__((weak));
void dns_resolver_reset_algorithms(dns_resolver_t *res) __attribute__((weak));
umo_result_t dns_resolver_disable_algorithm(dns_resolver_t *res, const dns_name_t *name,
                                            unsigned int alg) __attribute__((weak));
void dns_resolver_resetmustbesecure(dns_resolver_t *res) __attribute__((weak));
umo_result_t dns_resolver_setmustbesecure(dns_resolver_t *res, const dns_name_t *name,
                                          bool value) __attribute__((weak));

// "disable-algorithms": the algorithms that are not trusted at and below a name.
// The words are algorithm mnemonics or numbers 0-255.
static umo_result_t configure_disabled_algorithms(dns_resolver_t *res, const cfg_obj_t **maps) {
  // Both functions are needed: the first clears the old settings, the second adds new ones. If one
  // is missing, the option is left without effect and the view still loads.
  if (dns_resolver_reset_algorithms == nullptr || dns_resolver_disable_algorithm == nullptr)
    return UMO_R_SUCCESS;
  dns_resolver_reset_algorithms(res);
  const cfg_obj_t *disabled = nullptr;
  if (ns_config_get(maps, "disable-algorithms", &disabled) != UMO_R_SUCCESS)
    return UMO_R_SUCCESS;
  for (const cfg_listelt_t *e = cfg_list_first(disabled); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *ent = cfg_listelt_value(e);
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    umo_result_t result =
        dns_name_fromstring(name, cfg_obj_asstring(cfg_tuple_get(ent, "name")), 0, nullptr);
    if (result != UMO_R_SUCCESS) return result;
    const cfg_obj_t *algs = cfg_tuple_get(ent, "algorithms");
    for (const cfg_listelt_t *a = cfg_list_first(algs); a != nullptr; a = cfg_list_next(a)) {
      const cfg_obj_t *word = cfg_listelt_value(a);
      const char *text = cfg_obj_asstring(word);
      umo_textregion_t r = {const_cast<char *>(text), static_cast<unsigned int>(strlen(text))};
      dns_secalg_t alg;
      result = dns_secalg_fromtext(&alg, &r);
      // A word that is no known mnemonic is tried as a decimal number. The whole word has to be
      // digits that strtoul accepts and the value at most 255, so "8" passes, while "8x", an empty
      // word and "256" are refused.
      if (result != UMO_R_SUCCESS) {
        char *end = nullptr;
        unsigned long v = strtoul(text, &end, 10);
        if (*text != '\0' && *end == '\0' && v <= 255) {
          alg = static_cast<dns_secalg_t>(v);
          result = UMO_R_SUCCESS;
        }
      }
      // A bad word ends the load. Passing over it would leave an algorithm in use that the
      // operator meant to disable.
      if (result != UMO_R_SUCCESS) {
        cfg_obj_log(word, ns_g_lctx, UMO_LOG_ERROR, "invalid algorithm");
        return result;
      }
      result = dns_resolver_disable_algorithm(res, name, alg);
      if (result != UMO_R_SUCCESS) return result;
    }
  }
  return UMO_R_SUCCESS;
}

umo_result_t dns_resolver_addalternate(dns_resolver_t *res, const umo_sockaddr_t *alt,
                                       const dns_name_t *name, in_port_t port)
    __attribute__((weak));

// "dual-stack-servers": servers that can reach the other address family, as
// addresses (the statement's port when they carry none) or names with ports.
static umo_result_t configure_alternates(const cfg_obj_t *config, dns_resolver_t *res,
                                         const cfg_obj_t *alternates) {
  // The port for an alternate server comes from the nearest place that gives one: the element
  // itself, then the statement, then the server's "port" option. With "port 53" in force and "port
  // 5300" in the statement, an element without a port uses 5300, and one that says 5400 uses 5400.
  if (dns_resolver_addalternate == nullptr) return UMO_R_SUCCESS;
  in_port_t port;
  umo_result_t result = ns_config_getport(config, &port);
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "%s: %s", "port", umo_result_totext(result));
    return result;
  }
  auto checkport = [](const cfg_obj_t *obj, in_port_t *p) {
    // Absent is not an error: the port keeps the value that the caller put there, which is how the
    // next outer default shows through.
    if (obj == nullptr || !cfg_obj_isuint32(obj)) return UMO_R_SUCCESS;
    uint32_t v = cfg_obj_asuint32(obj);
    // The range is tested on the 32-bit value, before the cast: 65536 would otherwise become port
    // 0.
    if (v == 0 || v > 65535) {
      cfg_obj_log(obj, ns_g_lctx, UMO_LOG_ERROR, "port '%u' out of range", v);
      return UMO_R_RANGE;
    }
    *p = static_cast<in_port_t>(v);
    return UMO_R_SUCCESS;
  };
  result = checkport(cfg_tuple_get(alternates, "port"), &port);
  if (result != UMO_R_SUCCESS) return result;
  const cfg_obj_t *addresses = cfg_tuple_get(alternates, "addresses");
  for (const cfg_listelt_t *e = cfg_list_first(addresses); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *alt = cfg_listelt_value(e);
    if (cfg_obj_issockaddr(alt)) {
      // The address is copied, so the default port can be filled in without changing the
      // configuration tree.
      umo_sockaddr_t sa = *cfg_obj_assockaddr(alt);
      if (umo_sockaddr_getport(&sa) == 0) umo_sockaddr_setport(&sa, port);
      result = dns_resolver_addalternate(res, &sa, nullptr, 0);
    } else {
      // A fresh copy for each name, so that a port given on one element does not carry over to the
      // next.
      in_port_t myport = port;
      result = checkport(cfg_tuple_get(alt, "port"), &myport);
      if (result != UMO_R_SUCCESS) return result;
      dns_fixedname_t fixed;
      dns_name_t *name = dns_fixedname_initname(&fixed);
      result = dns_name_fromstring(name, cfg_obj_asstring(cfg_tuple_get(alt, "name")), 0,
                                   nullptr);
      if (result == UMO_R_SUCCESS) result = dns_resolver_addalternate(res, nullptr, name, myport);
    }
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

// "dnssec-must-be-secure": names whose answers must validate.
static umo_result_t configure_mustbesecure(dns_resolver_t *res, const cfg_obj_t **maps) {
  // Clearing comes before the option is looked up, so a configuration without the option ends with
  // an empty set and not with names from an earlier one.
  if (dns_resolver_resetmustbesecure == nullptr || dns_resolver_setmustbesecure == nullptr)
    return UMO_R_SUCCESS;
  dns_resolver_resetmustbesecure(res);
  const cfg_obj_t *list = nullptr;
  if (ns_config_get(maps, "dnssec-must-be-secure", &list) != UMO_R_SUCCESS) return UMO_R_SUCCESS;
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *ent = cfg_listelt_value(e);
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    umo_result_t result =
        dns_name_fromstring(name, cfg_obj_asstring(cfg_tuple_get(ent, "name")), 0, nullptr);
    if (result == UMO_R_SUCCESS)
      result = dns_resolver_setmustbesecure(res, name,
                                            cfg_obj_asboolean(cfg_tuple_get(ent, "value")));
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

// Looks by cache name, which need not be a view name: "attach-cache" lets several views name the
// same one. The list given is that of the running load, so caches of the serving views are not
// found here.
static ns_cache_t *cachelist_find(ns_cachelist_t *cachelist, const char *cachename) {
  for (ns_cache_t *nsc = UMO_LIST_HEAD(*cachelist); nsc != nullptr; nsc = UMO_LIST_NEXT(nsc, link))
    if (strcmp(dns_cache_getname(nsc->cache), cachename) == 0) return nsc;
  return nullptr;
}

// Whether a cache filled under one view's settings may serve another view.
static bool cache_reusable(dns_view_t *originview, dns_view_t *view, bool new_zero_no_soattl) {
  // These settings influence what is put into a cache: whether names were checked, whether answers
  // were validated or accepted past their expiry, and how long entries may stay. Data stored under
  // one set could be wrong for a view with another. configure_view must have filled these fields
  // before it asks for the cache.
  if (originview->checknames != view->checknames ||
      originview->acceptexpired != view->acceptexpired ||
      originview->enablevalidation != view->enablevalidation ||
      originview->maxcachettl != view->maxcachettl ||
      originview->maxncachettl != view->maxncachettl)
    return false;
  // Without a resolver or a way to ask it, the old setting is taken to be false. The cache then
  // passes only if the new setting is false too.
  if (originview->resolver == nullptr || dns_resolver_getzeronosoattl == nullptr)
    return !new_zero_no_soattl;
  return dns_resolver_getzeronosoattl(originview->resolver) == new_zero_no_soattl;
}

static bool cache_sharable(dns_view_t *originview, dns_view_t *view, bool new_zero_no_soattl,
                           unsigned int new_cleaning_interval, size_t new_max_cache_size) {
  // Sharing within a load is stricter than reuse across loads. A shared cache has one size and one
  // cleaning interval, so views that ask for different values cannot both be satisfied. A reused
  // cache simply gets the new values set on it.
  if (!cache_reusable(originview, view, new_zero_no_soattl)) return false;
  return dns_cache_getcleaninginterval(originview->cache) == new_cleaning_interval &&
         dns_cache_getcachesize(originview->cache) == new_max_cache_size;
}

// The view's cache: shared by name within this load, taken over from the view's
// predecessor when its settings allow, or new. The previous view's resolver
// statistics survive in every case.
static umo_result_t configure_view_cache(dns_view_t *view, const cfg_obj_t **maps,
                                         ns_cachelist_t *cachelist, bool zero_no_soattl,
                                         unsigned int cleaning_interval, size_t max_cache_size,
                                         umo_stats_t **resstatsp, umo_stats_t **resquerystatsp,
                                         ns_cache_t **recordp) {
  const cfg_obj_t *obj = nullptr;
  const char *cachename = view->name;
  // Unless "attach-cache" says otherwise, a view's cache carries the name of the view, so views
  // are separate by default.
  if (ns_config_get(maps, "attach-cache", &obj) == UMO_R_SUCCESS) cachename = cfg_obj_asstring(obj);
  dns_cache_t *cache = nullptr;
  bool shared_cache = false, reused_cache = false;
  umo_result_t result;

  ns_cache_t *nsc = cachelist_find(cachelist, cachename);
  if (nsc != nullptr) {
    // A mismatch fails the load. Giving the second view a private cache without saying so would go
    // against the explicit request to share.
    if (!cache_sharable(nsc->primaryview, view, zero_no_soattl, cleaning_interval,
                        max_cache_size)) {
      LOGS(UMO_LOG_ERROR,
           "views %s and %s can't share the cache due to configuration parameter mismatch",
           nsc->primaryview->name, view->name);
      return UMO_R_FAILURE;
    }
    dns_cache_attach(nsc->cache, &cache);
    shared_cache = true;
  } else {
    // Only a view that uses a cache of its own name looks for its predecessor. The search runs
    // over the views that are serving now, since the new ones have not been swapped in yet.
    if (strcmp(cachename, view->name) == 0) {
      dns_view_t *pview = nullptr;
      result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
      if (result != UMO_R_SUCCESS && result != UMO_R_NOTFOUND) return result;
      if (pview != nullptr) {
        // Taking the cache over keeps its contents across a reload. If the settings differ, the
        // old cache stays with the old view and goes away with it, and this view starts empty.
        if (pview->cache != nullptr && cache_reusable(pview, view, zero_no_soattl)) {
          dns_cache_attach(pview->cache, &cache);
          reused_cache = true;
          LOGS(UMO_LOG_DEBUG(3), "reusing existing cache");
        } else {
          LOGS(UMO_LOG_DEBUG(1),
               "cache cannot be reused for view %s due to configuration parameter mismatch",
               view->name);
        }
        // The counters are handed on even when the cache is not, so the resolver's statistics do
        // not start from zero because of a changed cache setting.
        dns_view_getresstats(pview, resstatsp);
        dns_view_getresquerystats(pview, resquerystatsp);
        dns_view_detach(&pview);
      }
    }
    if (cache == nullptr) {
      // The cache and its heap get separate memory contexts, so the memory statistics can show
      // them apart. The local references are dropped below, whether or not the cache could be
      // created.
      umo_mem_t *cmctx = nullptr, *hmctx = nullptr;
      result = umo_mem_create(0, 0, &cmctx);
      if (result == UMO_R_SUCCESS) {
        umo_mem_setname(cmctx, "cache", nullptr);
        result = umo_mem_create(0, 0, &hmctx);
      }
      if (result == UMO_R_SUCCESS) {
        umo_mem_setname(hmctx, "cache_heap", nullptr);
        result = dns_cache_create3(cmctx, hmctx, ns_g_taskmgr, ns_g_timermgr, view->rdclass,
                                   cachename, "rbt", 0, nullptr, &cache);
      }
      if (hmctx != nullptr) umo_mem_detach(&hmctx);
      if (cmctx != nullptr) umo_mem_detach(&cmctx);
      if (result != UMO_R_SUCCESS) return result;
    }
    // The record makes the cache findable by name for later views of this load and has its own
    // reference. The first view is kept as the one whose settings later views are compared with.
    nsc = static_cast<ns_cache_t *>(umo_mem_get(ns_g_server->mctx, sizeof(*nsc)));
    nsc->cache = nullptr;
    dns_cache_attach(cache, &nsc->cache);
    nsc->primaryview = view;
    nsc->needflush = false;
    nsc->adbsizeadjusted = false;
    UMO_LINK_INIT(nsc, link);
    UMO_LIST_APPEND(*cachelist, nsc, link);
  }
  dns_view_setcache2(view, cache, shared_cache);
  *recordp = nsc;

  obj = nullptr;
  result = UMO_R_SUCCESS;
  if (ns_config_get(maps, "cache-file", &obj) == UMO_R_SUCCESS &&
      strcmp(view->name, "_tarn") != 0) {
    result = dns_cache_setfilename(cache, cfg_obj_asstring(obj));
    // Only a new cache is filled from the file. A reused or shared one already holds data that may
    // be newer than what the file has.
    if (result == UMO_R_SUCCESS && !reused_cache && !shared_cache) result = dns_cache_load(cache);
  }
  if (result == UMO_R_SUCCESS) {
    dns_cache_setcleaninginterval(cache, cleaning_interval);
    dns_cache_setcachesize(cache, max_cache_size);
  }
  // The view and the record have their own references by now, so the local one goes on success and
  // failure alike. After a failure the record stays in the list, where the cleanup of
  // load_configuration finds it.
  dns_cache_detach(&cache);
  return result;
}

// A UDP dispatch for the view's queries from the "query-source" of a family
// (random port unless one is configured).
static umo_result_t get_view_querysource_dispatch(const cfg_obj_t **maps, int af,
                                                  dns_dispatch_t **dispatchp) {
  const cfg_obj_t *obj = nullptr;
  umo_result_t result =
      ns_config_get(maps, af == AF_INET ? "query-source" : "query-source-v6", &obj);
  INSIST(result == UMO_R_SUCCESS);
  umo_sockaddr_t sa = *cfg_obj_assockaddr(obj);
  // The option for one family could hold an address of the other, and that would give a dispatch
  // unable to send the queries it is meant for.
  if (umo_sockaddr_pf(&sa) != (af == AF_INET ? PF_INET : PF_INET6)) return UMO_R_FAMILYMISMATCH;
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_MAKEQUERY;
  attrs |= af == AF_INET ? DNS_DISPATCHATTR_IPV4 : DNS_DISPATCHATTR_IPV6;
  if (umo_sockaddr_getport(&sa) == 0) attrs |= DNS_DISPATCHATTR_RANDOMPORT;
  // The mask names the random-port bit even when the attributes lack it, so a request for a fixed
  // port also states that the port must not be a random one.
  unsigned int mask = attrs | DNS_DISPATCHATTR_RANDOMPORT;
  result = dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, &sa, 4096, 1000,
                               32768, 16411, 16433, attrs, mask, dispatchp);
  if (result != UMO_R_SUCCESS) {
    char buf[UMO_SOCKADDR_FORMATSIZE];
    umo_sockaddr_format(&sa, buf, sizeof(buf));
    LOGS(UMO_LOG_ERROR, "could not get query source dispatcher (%s)", buf);
  }
  return result;
}

// The view's resolver with its dispatches, limits and statistics.
static umo_result_t configure_view_resolver(dns_view_t *view, const cfg_obj_t *config,
                                            const cfg_obj_t **maps, bool zero_no_soattl,
                                            umo_stats_t *resstats, umo_stats_t *resquerystats) {
  if (ns_g_dispatchmgr == nullptr) return UMO_R_SUCCESS;
  dns_dispatch_t *d4 = nullptr, *d6 = nullptr;
  umo_result_t result = UMO_R_SUCCESS;
  // A family is asked for only if the host supports it, so a host with IPv4 alone does not fail on
  // the "query-source-v6" default. Having neither family is an error, since such a resolver could
  // not send anything.
  if (umo_net_probeipv4() == UMO_R_SUCCESS)
    result = get_view_querysource_dispatch(maps, AF_INET, &d4);
  if (result == UMO_R_SUCCESS && umo_net_probeipv6() == UMO_R_SUCCESS)
    result = get_view_querysource_dispatch(maps, AF_INET6, &d6);
  if (result == UMO_R_SUCCESS && d4 == nullptr && d6 == nullptr) result = UMO_R_FAMILYNOSUPPORT;
  if (result == UMO_R_SUCCESS)
    result = dns_view_createresolver(view, ns_g_taskmgr, 31, ns_g_udpdisp, ns_g_socketmgr,
                                     ns_g_timermgr, 0, ns_g_dispatchmgr, d4, d6);
  // The local references are dropped whether or not the resolver was created, so the failure paths
  // below have no dispatch to release.
  if (d4 != nullptr) dns_dispatch_detach(&d4);
  if (d6 != nullptr) dns_dispatch_detach(&d6);
  if (result == UMO_R_NOTIMPLEMENTED) {
    // The library's resolver is still a stand-in: the view answers from its
    // zones and cache only.
    seam_note("resolver");
    return UMO_R_SUCCESS;
  }
  if (result != UMO_R_SUCCESS) return result;

  const cfg_obj_t *obj = nullptr;
  if (dns_resolver_setzeronosoattl != nullptr)
    dns_resolver_setzeronosoattl(view->resolver, zero_no_soattl);
  if (ns_config_get(maps, "lame-ttl", &obj) == UMO_R_SUCCESS &&
      dns_resolver_setlamettl != nullptr) {
    uint32_t lame_ttl = cfg_obj_asuint32(obj);
    // A longer setting is cut to 1800 seconds, half an hour: 3600 becomes 1800, while 600 stays
    // 600.
    if (lame_ttl > 1800) lame_ttl = 1800;
    dns_resolver_setlamettl(view->resolver, lame_ttl);
  }
  if (dns_resolver_setudpsize != nullptr) dns_resolver_setudpsize(view->resolver, ns_g_udpsize);
  obj = nullptr;
  uint32_t clients = 10, maxclients = 100;
  if (ns_config_get(maps, "clients-per-query", &obj) == UMO_R_SUCCESS)
    clients = cfg_obj_asuint32(obj);
  obj = nullptr;
  if (ns_config_get(maps, "max-clients-per-query", &obj) == UMO_R_SUCCESS)
    maxclients = cfg_obj_asuint32(obj);
  // The maximum may not lie below the starting value. With 200 and 100 configured, both become
  // 200.
  if (maxclients < clients) maxclients = clients;
  if (dns_resolver_setclientsperquery != nullptr)
    dns_resolver_setclientsperquery(view->resolver, clients, maxclients);
  result = configure_disabled_algorithms(view->resolver, maps);
  if (result == UMO_R_SUCCESS) result = configure_mustbesecure(view->resolver, maps);
  obj = nullptr;
  if (result == UMO_R_SUCCESS && ns_config_get(maps, "dual-stack-servers", &obj) == UMO_R_SUCCESS)
    result = configure_alternates(config, view->resolver, obj);
  if (result != UMO_R_SUCCESS) return result;

  // A null pointer means that no earlier view left counters behind, so new ones are made and the
  // local reference is dropped once the view has them. Inherited counters are released by
  // configure_view, which passed them in.
  if (resstats == nullptr) {
    result = umo_stats_create(view->mctx, &resstats, dns_resstatscounter_max);
    if (result != UMO_R_SUCCESS) return result;
    dns_view_setresstats(view, resstats);
    umo_stats_detach(&resstats);
  } else {
    dns_view_setresstats(view, resstats);
  }
  if (resquerystats != nullptr) dns_view_setresquerystats(view, resquerystats);
  return UMO_R_SUCCESS;
}

// --- Server statements and record ordering ----------------------------------------------

// One "server" statement: only what the statement itself says is set.
static umo_result_t configure_peer(const cfg_obj_t *cpeer, umo_mem_t *mctx, dns_peer_t **peerp) {
  umo_netaddr_t na;
  unsigned int prefixlen;
  cfg_obj_asnetprefix(cfg_map_getname(cpeer), &na, &prefixlen);
  dns_peer_t *peer = nullptr;
  umo_result_t result = dns_peer_newprefix(mctx, &na, prefixlen, &peer);
  if (result != UMO_R_SUCCESS) return result;
  // Gives the option's value, or null if the statement does not have it. Options that were left
  // out are not set on the peer at all, so the general settings can still apply to it.
  auto opt = [&](const char *name) {
    const cfg_obj_t *obj = nullptr;
    return cfg_map_get(cpeer, name, &obj) == UMO_R_SUCCESS ? obj : nullptr;
  };
  auto udpsize = [](const cfg_obj_t *obj) {
    uint32_t v = cfg_obj_asuint32(obj);
    // Brings a size into the range 512 to 4096: 100 becomes 512, 1232 stays, and 9000 becomes
    // 4096. The test comes before the cast to 16 bits, so large values are not cut to small ones.
    return static_cast<uint16_t>(v < 512 ? 512 : v > 4096 ? 4096 : v);
  };
  const cfg_obj_t *obj;
  struct {
    const char *name;
    umo_result_t (*set)(dns_peer_t *, bool);
  } flags[] = {{"bogus", dns_peer_setbogus},
               {"provide-ixfr", dns_peer_setprovideixfr},
               {"request-ixfr", dns_peer_setrequestixfr},
               {"request-nsid", dns_peer_setrequestnsid},
               {"edns", dns_peer_setsupportedns}};
  // The loop and the steps after it run only while the result is good. The first failure is
  // therefore the one returned, and the peer is released in one place at the end.
  for (auto &f : flags)
    if (result == UMO_R_SUCCESS && (obj = opt(f.name)) != nullptr)
      result = f.set(peer, cfg_obj_asboolean(obj));
  if (result == UMO_R_SUCCESS && (obj = opt("edns-udp-size")) != nullptr)
    result = dns_peer_setudpsize(peer, udpsize(obj));
  if (result == UMO_R_SUCCESS && (obj = opt("max-udp-size")) != nullptr)
    result = dns_peer_setmaxudp(peer, udpsize(obj));
  if (result == UMO_R_SUCCESS && (obj = opt("transfers")) != nullptr)
    result = dns_peer_settransfers(peer, cfg_obj_asuint32(obj));
  if (result == UMO_R_SUCCESS && (obj = opt("transfer-format")) != nullptr)
    result = dns_peer_settransferformat(
        peer, strcasecmp(cfg_obj_asstring(obj), "many-answers") == 0 ? dns_many_answers
                                                                      : dns_one_answer);
  if (result == UMO_R_SUCCESS && (obj = opt("keys")) != nullptr)
    result = dns_peer_setkeybycharp(peer, cfg_obj_asstring(obj));
  // The prefix in the statement decides which of the two option names is read. The source option
  // for the other family is not looked at, because it could not be used to reach this peer.
  bool v4 = na.family == AF_INET;
  struct {
    const char *name4, *name6;
    umo_result_t (*set)(dns_peer_t *, const umo_sockaddr_t *);
  } sources[] = {{"transfer-source", "transfer-source-v6", dns_peer_settransfersource},
                 {"notify-source", "notify-source-v6", dns_peer_setnotifysource},
                 {"query-source", "query-source-v6", dns_peer_setquerysource}};
  for (auto &s : sources) {
    if (result != UMO_R_SUCCESS) break;
    if ((obj = opt(v4 ? s.name4 : s.name6)) == nullptr) continue;
    result = s.set(peer, cfg_obj_assockaddr(obj));
    // A source address with a port below 1024 needs its dispatch opened during the load. For other
    // ports this call returns without doing anything.
    if (result == UMO_R_SUCCESS) ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
  }
  if (result != UMO_R_SUCCESS) {
    dns_peer_detach(&peer);
    return result;
  }
  *peerp = peer;
  return UMO_R_SUCCESS;
}

static umo_result_t configure_view_peers(dns_view_t *view, const cfg_obj_t *cfgmap,
                                         umo_mem_t *mctx) {
  const cfg_obj_t *peers = nullptr;
  if (cfgmap != nullptr) (void)cfg_map_get(cfgmap, "server", &peers);
  dns_peerlist_t *newpeers = nullptr;
  umo_result_t result = dns_peerlist_new(mctx, &newpeers);
  if (result != UMO_R_SUCCESS) return result;
  // The new list is built completely before the view's old one is touched, so a bad statement
  // leaves the view's list unchanged.
  for (const cfg_listelt_t *e = cfg_list_first(peers); e != nullptr; e = cfg_list_next(e)) {
    dns_peer_t *peer = nullptr;
    result = configure_peer(cfg_listelt_value(e), mctx, &peer);
    if (result != UMO_R_SUCCESS) {
      dns_peerlist_detach(&newpeers);
      return result;
    }
    dns_peerlist_addpeer(newpeers, peer);
    // The list has its own reference to the peer, so the local one from configure_peer is given
    // back.
    dns_peer_detach(&peer);
  }
  if (view->peers != nullptr) dns_peerlist_detach(&view->peers);
  view->peers = newpeers;
  return UMO_R_SUCCESS;
}

static umo_result_t configure_order(dns_order_t *order, const cfg_obj_t *ent) {
  dns_rdataclass_t rdclass;
  dns_rdatatype_t rdtype;
  umo_result_t result =
      ns_config_getclass(cfg_tuple_get(ent, "class"), dns_rdataclass_any, &rdclass);
  if (result != UMO_R_SUCCESS) return result;
  result = ns_config_gettype(cfg_tuple_get(ent, "type"), dns_rdatatype_any, &rdtype);
  if (result != UMO_R_SUCCESS) return result;
  const cfg_obj_t *obj = cfg_tuple_get(ent, "name");
  const char *str = cfg_obj_isstring(obj) ? cfg_obj_asstring(obj) : "*";
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  result = dns_name_fromstring(name, str, 0, nullptr);
  if (result != UMO_R_SUCCESS) return result;
  const char *ordering = cfg_obj_asstring(cfg_tuple_get(ent, "ordering"));
  // "fixed" and "random" are matched without regard to case, and other words mean cyclic order. A
  // misspelled word is not noticed here; the check of the whole tree runs before this code.
  unsigned int mode = strcasecmp(ordering, "fixed") == 0    ? DNS_ORDER_FIXED
                      : strcasecmp(ordering, "random") == 0 ? DNS_ORDER_RANDOM
                                                            : DNS_ORDER_CYCLIC;
  // "*" alone also covers the root itself.
  if (strcmp(str, "*") == 0) {
    result = dns_order_add(order, dns_rootname, rdtype, rdclass, mode);
    if (result != UMO_R_SUCCESS) return result;
  }
  return dns_order_add(order, name, rdtype, rdclass, mode);
}

static umo_result_t configure_view_order(dns_view_t *view, const cfg_obj_t **maps,
                                         umo_mem_t *mctx) {
  dns_order_t *order = nullptr;
  umo_result_t result = dns_order_create(mctx, &order);
  if (result != UMO_R_SUCCESS) return result;
  const cfg_obj_t *obj = nullptr;
  // Rules are added in the order of the configuration, and an absent option leaves an empty order
  // object. The old one is exchanged only when the new one is complete.
  if (ns_config_get(maps, "rrset-order", &obj) == UMO_R_SUCCESS) {
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
      result = configure_order(order, cfg_listelt_value(e));
      if (result != UMO_R_SUCCESS) {
        dns_order_detach(&order);
        return result;
      }
    }
  }
  if (view->order != nullptr) dns_order_detach(&view->order);
  view->order = order;
  return UMO_R_SUCCESS;
}

// One view from its statement (or the top level for "_default", or a built-in
// view): the port, its zones, the key ring with the session key, the access
// lists, the switches query processing reads, the cache (shared or kept across
// loads), the resolver with its forwarding, server statements, record ordering
// and root hints, and the trust anchors. Policies come with the query service.
static umo_result_t configure_view(dns_view_t *view, const cfg_obj_t *config,
                                   const cfg_obj_t *vconfig, ns_cachelist_t *cachelist,
                                   const cfg_obj_t *tarnkeys, umo_mem_t *mctx,
                                   cfg_aclconfctx_t *actx, bool need_hints) {
  // The lookup list goes from the view's options to the global ones and on to the built-in
  // defaults, so the nearest setting wins. It has room for three entries and the closing null. The
  // access-list helpers build a list of their own without the defaults, so that they can tell an
  // option that was set from one that was not.
  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
  const cfg_obj_t *options = nullptr;
  if (config != nullptr) (void)cfg_map_get(config, "options", &options);
  const cfg_obj_t *maps[4];
  int i = 0;
  if (voptions != nullptr) maps[i++] = voptions;
  if (options != nullptr) maps[i++] = options;
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;
  auto get = [&](const char *name) {
    const cfg_obj_t *obj = nullptr;
    umo_result_t r = ns_config_get(maps, name, &obj);
    // Use this only for options that the built-in defaults contain, because a missing one stops
    // the process. Optional settings are looked up with ns_config_get directly, and a failure then
    // means "not set".
    INSIST(r == UMO_R_SUCCESS);
    return obj;
  };
  const cfg_obj_t *obj = nullptr;

  // 2-3. The port of outgoing queries.
  in_port_t port;
  umo_result_t result = ns_config_getport(config, &port);
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "%s: %s", "port", umo_result_totext(result));
    return result;
  }
  dns_view_setdstport(view, port);

  // 5. The query list, which zones without their own inherit.
  result = configure_view_acl(vconfig, config, "allow-query", nullptr, actx, mctx, &view->queryacl);
  // Neither the view nor the global options set the list, so the built-in default is read in a
  // second call. It has to be done before the zones are configured, since they inherit the result.
  if (result == UMO_R_SUCCESS && view->queryacl == nullptr)
    result = configure_view_acl(nullptr, ns_g_config, "allow-query", nullptr, actx, mctx,
                                &view->queryacl);
  if (result != UMO_R_SUCCESS) return result;

  // 7. Zones.
  const cfg_obj_t *zonelist = nullptr;
  // Zones belong to their view. A top-level zone is used only when there are no view options, so a
  // configuration with views does not serve it by accident.
  if (voptions != nullptr)
    (void)cfg_map_get(voptions, "zone", &zonelist);
  else if (config != nullptr)
    (void)cfg_map_get(config, "zone", &zonelist);
  for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e)) {
    result = ns_configure_zone(config, cfg_listelt_value(e), vconfig, mctx, view, actx, false);
    if (result != UMO_R_SUCCESS) return result;
  }

  // 12. Name checks of responses.
  obj = nullptr;
  if (ns_checknames_get(maps, "response", &obj) == UMO_R_SUCCESS)
    view->checknames = strcasecmp(cfg_obj_asstring(obj), "fail") == 0;

  // 15-16.
  view->acceptexpired = cfg_obj_asboolean(get("dnssec-accept-expired"));
  obj = get("dnssec-validation");
  // The option is a boolean or the word "auto". The word turns validation on and also asks for the
  // built-in root anchors, which are loaded with the other trust anchors near the end.
  view->enablevalidation = cfg_obj_isboolean(obj) ? cfg_obj_asboolean(obj) : true;
  bool auto_root = !cfg_obj_isboolean(obj);
  view->maxcachettl = cfg_obj_asuint32(get("max-cache-ttl"));
  view->maxncachettl = cfg_obj_asuint32(get("max-ncache-ttl"));
  // Negative answers are kept for at most seven days, 604800 seconds, however large the option is.
  if (view->maxncachettl > 7 * 24 * 3600) view->maxncachettl = 7 * 24 * 3600;

  // 17-19. Cache and resolver.
  {
    bool zero_no_soattl = cfg_obj_asboolean(get("zero-no-soa-ttl-cache"));
    // The option is in minutes and the cache works in seconds, so 60 becomes 3600.
    unsigned int cleaning_interval = cfg_obj_asuint32(get("cleaning-interval")) * 60;
    obj = get("max-cache-size");
    size_t max_cache_size = 0;
    if (cfg_obj_isstring(obj))
      max_cache_size = strcasecmp(cfg_obj_asstring(obj), "unlimited") == 0 ? 4294967295U : 0;
    else
      max_cache_size = static_cast<size_t>(cfg_obj_asuint64(obj));
    umo_stats_t *resstats = nullptr, *resquerystats = nullptr;
    ns_cache_t *nsc = nullptr;
    result = configure_view_cache(view, maps, cachelist, zero_no_soattl, cleaning_interval,
                                  max_cache_size, &resstats, &resquerystats, &nsc);
    if (result == UMO_R_SUCCESS)
      result = configure_view_resolver(view, config, maps, zero_no_soattl, resstats,
                                       resquerystats);
    // These references came from the previous view through configure_view_cache. They are dropped
    // before the result is tested, so the error return does not leak them.
    if (resstats != nullptr) umo_stats_detach(&resstats);
    if (resquerystats != nullptr) umo_stats_detach(&resquerystats);
    if (result != UMO_R_SUCCESS) return result;
    // The address database takes an eighth of the cache; views sharing a cache
    // are held to 8 MiB each, the cache's first view included.
    const size_t adb_cap = 8388608;
    // A cache of 32 MiB gives 4 MiB. A size of 0 stays 0, while a tiny cache such as 4 bytes would
    // round down to 0 and is raised to 1, because 0 has a meaning of its own.
    size_t max_adb_size = max_cache_size == 0 ? 0 : std::max<size_t>(max_cache_size / 8, 1);
    if (nsc != nullptr && nsc->primaryview != view && max_adb_size > adb_cap) {
      max_adb_size = adb_cap;
      // The first view was configured before it was known that others would share its cache, so
      // its larger figure is corrected when the second view arrives. The flag keeps this from
      // being repeated for a third one.
      if (!nsc->adbsizeadjusted) {
        if (nsc->primaryview->adb != nullptr) dns_adb_setadbsize(nsc->primaryview->adb, adb_cap);
        nsc->adbsizeadjusted = true;
      }
    }
    if (view->adb != nullptr) dns_adb_setadbsize(view->adb, max_adb_size);
  }

  // 23. Forwarding for the whole name space.
  {
    const cfg_obj_t *forwarders = nullptr, *forwardtype = nullptr;
    if (ns_config_get(maps, "forwarders", &forwarders) == UMO_R_SUCCESS) {
      (void)ns_config_get(maps, "forward", &forwardtype);
      // The forwarders apply from the root name down, so they cover names for which no closer
      // entry exists. "forward" is read only together with "forwarders", as it has no effect
      // without them.
      result = ns_configure_forward(config, view, dns_rootname, forwarders, forwardtype);
      if (result != UMO_R_SUCCESS) return result;
    }
  }

  // 23-24. Server statements (the view's own, else the top level's) and the
  // record ordering.
  {
    const cfg_obj_t *cfgmap = voptions;
    const cfg_obj_t *servers = nullptr;
    // A view without a server statement of its own uses the top-level ones. One statement in the
    // view is enough to replace the whole top-level set; the two are not combined.
    if (cfgmap == nullptr || cfg_map_get(cfgmap, "server", &servers) != UMO_R_SUCCESS)
      cfgmap = config;
    result = configure_view_peers(view, cfgmap, mctx);
    if (result == UMO_R_SUCCESS) result = configure_view_order(view, maps, mctx);
    if (result != UMO_R_SUCCESS) return result;
  }

  // Root hints: a hint zone of the view, else the built-in hints for IN.
  if (view->hints == nullptr && view->rdclass == dns_rdataclass_in && need_hints) {
    // The view shares the database that ns_server_create built once. Its absence is just a
    // warning, as the view can still answer for its own zones.
    if (ns_g_server->in_roothints != nullptr)
      dns_view_sethints(view, ns_g_server->in_roothints);
    else
      LOGS(UMO_LOG_WARNING, "no root hints for view '%s'", view->name);
  }

  // 18.
  uint32_t udpsize = cfg_obj_asuint32(get("max-udp-size"));
  if (udpsize < 512) udpsize = 512;
  if (udpsize > 4096) udpsize = 4096;
  view->maxudp = static_cast<uint16_t>(udpsize);
  uint32_t maxbits = cfg_obj_asuint32(get("max-rsa-exponent-size"));
  // 0 is kept, as it stands for no limit of its own. Other values are brought into the range 35 to
  // 4096, so 20 becomes 35 and 8192 becomes 4096.
  if (maxbits != 0 && maxbits < 35) maxbits = 35;
  if (maxbits > 4096) maxbits = 4096;
  view->maxbits = maxbits;

  // 22. Keys: the static ring with the session key, and the dynamic keys of the
  // previous view of this name carried over.
  dns_tsig_keyring_t *ring = nullptr;
  result = ns_tsigkeyring_fromconfig(config, vconfig, view->mctx, &ring);
  if (result != UMO_R_SUCCESS) return result;
  if (load_sessionkey != nullptr) {
    // A key lives in one ring, so every view gets its own copy of the secret.
    dns_tsigkey_t *sk = load_sessionkey;
    // The copy gets the same secret, algorithm and times, so a client that has read the key file
    // is accepted by each of the views. Because it is created directly in the ring, there is no
    // separate reference to release.
    result = dns_tsigkey_create(load_sessionkeyname, sk->algorithm, sk->secret,
                                static_cast<int>(sk->secretlen), false, nullptr, sk->inception,
                                sk->expire, view->mctx, ring, nullptr);
    if (result != UMO_R_SUCCESS) {
      dns_tsigkeyring_detach(&ring);
      return result;
    }
  }
  dns_view_setkeyring(view, ring);
  dns_tsigkeyring_detach(&ring);

  dns_view_t *pview = nullptr;
  // The lookup goes to the views that are serving at this moment. "Not found" is normal at the
  // first load and for a new view, while another error ends the load.
  result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  if (result != UMO_R_SUCCESS && result != UMO_R_NOTFOUND) return result;
  if (pview != nullptr) {
    dns_tsig_keyring_t *dynring = nullptr;
    // Keys negotiated with clients at run time are in no configuration file. Without handing the
    // ring on, a reload would cut off the clients that use them.
    dns_view_getdynamickeyring(pview, &dynring);
    if (dynring != nullptr) {
      dns_view_setdynamickeyring(view, dynring);
      dns_tsigkeyring_detach(&dynring);
    }
    dns_view_detach(&pview);
  } else {
    (void)dns_view_restorekeyring(view);
  }

  // 25.
  dns_aclenv_copy(&view->aclenv, &ns_g_server->aclenv);

  // 26. Which clients the view is for.
  result = configure_view_acl(vconfig, config, "match-clients", nullptr, actx, mctx,
                              &view->matchclients);
  // Both lists may stay null, which is how a view without these statements looks: no restriction
  // has been given for it.
  if (result == UMO_R_SUCCESS)
    result = configure_view_acl(vconfig, config, "match-destinations", nullptr, actx, mctx,
                                &view->matchdestinations);
  if (result == UMO_R_SUCCESS) result = configure_view_sortlist(vconfig, config, actx, mctx, &view->sortlist);
  if (result != UMO_R_SUCCESS) return result;
  obj = nullptr;
  view->matchrecursiveonly =
      ns_config_get(maps, "match-recursive-only", &obj) == UMO_R_SUCCESS && cfg_obj_asboolean(obj);

  // 27.
  view->recursion = cfg_obj_asboolean(get("recursion"));
  view->auth_nxdomain = cfg_obj_asboolean(get("auth-nxdomain"));
  view->minimalresponses = cfg_obj_asboolean(get("minimal-responses"));
  view->transfer_format = strcasecmp(cfg_obj_asstring(get("transfer-format")), "many-answers") == 0
                              ? dns_many_answers
                              : dns_one_answer;
  struct {
    const char *option;
    bool *field;
    const char *warning;
  } additional[] = {
      {"additional-from-auth", &view->additionalfromauth,
       "'additional-from-auth no' is only supported with 'recursion no'"},
      {"additional-from-cache", &view->additionalfromcache,
       "'additional-from-cache no' is only supported with 'recursion no'"},
  };
  for (auto &a : additional) {
    obj = get(a.option);
    *a.field = cfg_obj_asboolean(obj);
    // The option set to "no" is honoured only without recursion. Here it is turned back on with a
    // warning, so the configuration still loads.
    if (view->recursion && !*a.field) {
      cfg_obj_log(obj, ns_g_lctx, UMO_LOG_WARNING, "%s", a.warning);
      *a.field = true;
    }
  }

  // 28. Cache and recursion lists and how they stand in for one another.
  result = configure_view_acl(vconfig, config, "allow-query-cache", nullptr, actx, mctx,
                              &view->cacheacl);
  if (result == UMO_R_SUCCESS)
    result = configure_view_acl(vconfig, config, "allow-query-cache-on", nullptr, actx, mctx,
                                &view->cacheonacl);
  if (result == UMO_R_SUCCESS && view->cacheonacl == nullptr)
    result = configure_view_acl(nullptr, ns_g_config, "allow-query-cache-on", nullptr, actx, mctx,
                                &view->cacheonacl);
  // The recursion lists are not read for the built-in "_tarn" view, so global settings for
  // recursion do not reach it.
  if (result == UMO_R_SUCCESS && strcmp(view->name, "_tarn") != 0) {
    result = configure_view_acl(vconfig, config, "allow-recursion", nullptr, actx, mctx,
                                &view->recursionacl);
    if (result == UMO_R_SUCCESS)
      result = configure_view_acl(vconfig, config, "allow-recursion-on", nullptr, actx, mctx,
                                  &view->recursiononacl);
  }
  if (result != UMO_R_SUCCESS) return result;
  // An unset cache list is filled from the recursion list, then for recursive views from
  // "allow-query", and an unset recursion list is filled from the cache list. With recursion on
  // and only "allow-query" set, both end up as that list. With nothing set, both come from the
  // built-in defaults.
  if (view->cacheacl == nullptr && view->recursionacl != nullptr)
    dns_acl_attach(view->recursionacl, &view->cacheacl);
  if (view->cacheacl == nullptr && view->recursion) {
    result = configure_view_acl(vconfig, config, "allow-query", nullptr, actx, mctx,
                                &view->cacheacl);
    if (result != UMO_R_SUCCESS) return result;
  }
  if (view->recursion && view->recursionacl == nullptr && view->cacheacl != nullptr)
    dns_acl_attach(view->cacheacl, &view->recursionacl);
  if (view->recursion) {
    if (view->recursionacl == nullptr)
      result = configure_view_acl(nullptr, ns_g_config, "allow-recursion", nullptr, actx, mctx,
                                  &view->recursionacl);
    if (result == UMO_R_SUCCESS && view->recursiononacl == nullptr)
      result = configure_view_acl(nullptr, ns_g_config, "allow-recursion-on", nullptr, actx, mctx,
                                  &view->recursiononacl);
    if (result == UMO_R_SUCCESS && view->cacheacl == nullptr)
      result = configure_view_acl(nullptr, ns_g_config, "allow-query-cache", nullptr, actx, mctx,
                                  &view->cacheacl);
  } else if (view->cacheacl == nullptr) {
    // Without recursion and without a list that could stand in, nobody may read the cache. A null
    // field would not say that, so an explicit list that matches no one is installed.
    result = dns_acl_none(mctx, &view->cacheacl);
  }
  if (result != UMO_R_SUCCESS) return result;

  // 29. The zone lists no zone of the view set.
  struct {
    const char *option;
    dns_acl_t **field;
  } zonelists[] = {{"allow-notify", &view->notifyacl},
                   {"allow-transfer", &view->transferacl},
                   {"allow-update", &view->updateacl},
                   {"allow-update-forwarding", &view->upfwdacl}};
  for (auto &z : zonelists) {
    // A list that is already in the view was put there earlier and stays. Only empty fields take
    // the built-in default, which is why this step comes after the zones.
    if (*z.field != nullptr) continue;
    result = configure_view_acl(nullptr, ns_g_config, z.option, nullptr, actx, mctx, z.field);
    if (result != UMO_R_SUCCESS) return result;
  }

  // 30.
  view->provideixfr = cfg_obj_asboolean(get("provide-ixfr"));
  view->requestnsid = cfg_obj_asboolean(get("request-nsid"));

  // 31.
  obj = get("filter-aaaa-on-v4");
  // The option has three states: the two booleans switch the filter on or off, and the remaining
  // word selects filtering even where it breaks DNSSEC.
  if (cfg_obj_isboolean(obj))
    view->v4_aaaa = cfg_obj_asboolean(obj) ? dns_v4_aaaa_filter : dns_v4_aaaa_ok;
  else
    view->v4_aaaa = dns_v4_aaaa_break_dnssec;
  result = configure_view_acl(vconfig, config, "filter-aaaa", nullptr, actx, mctx,
                              &view->v4_aaaa_acl);
  if (result != UMO_R_SUCCESS) return result;

  // 32.
  view->enablednssec = cfg_obj_asboolean(get("dnssec-enable"));
  result = configure_view_dnsseckeys(view, vconfig, config, tarnkeys, auto_root, mctx);
  if (result != UMO_R_SUCCESS) return result;

  // 33.
  obj = nullptr;
  view->preferred_glue = 0;
  if (ns_config_get(maps, "preferred-glue", &obj) == UMO_R_SUCCESS) {
    const char *word = cfg_obj_asstring(obj);
    // Another word than these two leaves the value 0 that was set before, which means no
    // preference.
    if (strcasecmp(word, "a") == 0)
      view->preferred_glue = dns_rdatatype_a;
    else if (strcasecmp(word, "aaaa") == 0)
      view->preferred_glue = dns_rdatatype_aaaa;
  }
  obj = nullptr;
  if (ns_config_get(maps, "root-delegation-only", &obj) != UMO_R_SUCCESS) {
    dns_view_setrootdelonly(view, false);
  } else {
    dns_view_setrootdelonly(view, true);
    // The option being present at all turns the rule on. The list is optional and names the
    // exceptions to it.
    if (cfg_obj_islist(obj)) {
      for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
        dns_fixedname_t fixed;
        dns_name_t *name = dns_fixedname_init(&fixed);
        result = dns_name_fromstring(name, cfg_obj_asstring(cfg_listelt_value(e)), 0, nullptr);
        if (result == UMO_R_SUCCESS) result = dns_view_excludedelegationonly(view, name);
        if (result != UMO_R_SUCCESS) return result;
      }
    }
  }
  return UMO_R_SUCCESS;
}

// Zones of a released view that no new view took over are reported gone.
static umo_result_t removed(dns_zone_t *zone, void *uap) {
  dns_view_t *view = static_cast<dns_view_t *>(uap);
  // A zone that was carried into the new configuration already points at its new view, so it is
  // passed over. One that still points at the old view was not claimed by anyone.
  if (dns_zone_getview(zone) != view) return UMO_R_SUCCESS;
  const char *type;
  switch (dns_zone_gettype(zone)) {
    case dns_zone_master: type = "master"; break;
    case dns_zone_slave: type = "slave"; break;
    case dns_zone_stub: type = "stub"; break;
    case dns_zone_staticstub: type = "static-stub"; break;
    case dns_zone_redirect: type = "redirect"; break;
    default: type = "other"; break;
  }
  dns_zone_log(zone, UMO_LOG_INFO, "(%s) removed", type);
  return UMO_R_SUCCESS;
}


// =====================================================================================
// Configuration load
// =====================================================================================

static umo_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *arg) {
  // The parser calls this while it is still reading the file, so relative names of files included
  // further down are resolved from the new directory. The change affects the whole process, which
  // is why load_configuration remembers the old directory first.
  UMO_UNUSED(arg);
  REQUIRE(strcasecmp("directory", clausename) == 0);
  const char *directory = cfg_obj_asstring(obj);
  // A path that leads elsewhere when applied twice, such as "data", is a problem on reload: from
  // /srv the first load goes to /srv/data and the next would try /srv/data/data. It is a warning,
  // and the change is still attempted.
  if (!umo_file_ischdiridempotent(directory))
    cfg_obj_log(obj, ns_g_lctx, UMO_LOG_WARNING, "option 'directory' contains relative path '%s'",
                directory);
  umo_result_t result = umo_dir_chdir(directory);
  if (result != UMO_R_SUCCESS) {
    cfg_obj_log(obj, ns_g_lctx, UMO_LOG_ERROR, "change directory to '%s' failed: %s", directory,
                umo_result_totext(result));
    return result;
  }
  return UMO_R_SUCCESS;
}

static void configure_server_quota(const cfg_obj_t **maps, const char *name, umo_quota_t *quota) {
  const cfg_obj_t *obj = nullptr;
  umo_result_t result = ns_config_get(maps, name, &obj);
  INSIST(result == UMO_R_SUCCESS);
  // Replaces the maximum on a quota that stays in use. The quota object is not created again, so
  // clients counted before the reload are still counted.
  umo_quota_max(quota, cfg_obj_asuint32(obj));
}

// An option that is not set leaves the process limit alone. "unlimited" lifts it, and another word
// goes back to the value the process started with, which undoes what an earlier load had set. A
// refusal by the system is logged as a warning and does not fail the load.
static void set_limit(const cfg_obj_t **maps, const char *configname, const char *description,
                      umo_resource_t resourceid, umo_resourcevalue_t defaultvalue) {
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, configname, &obj) != UMO_R_SUCCESS) return;
  umo_resourcevalue_t value;
  if (cfg_obj_isstring(obj)) {
    value = strcasecmp(cfg_obj_asstring(obj), "unlimited") == 0 ? UMO_RESOURCE_UNLIMITED
                                                                 : defaultvalue;
  } else {
    value = cfg_obj_asuint64(obj);
  }
  umo_result_t result = umo_resource_setlimit(resourceid, value);
  LOGS(result == UMO_R_SUCCESS ? UMO_LOG_DEBUG(3) : UMO_LOG_WARNING, "set maximum %s to %llu: %s",
       description, static_cast<unsigned long long>(value), umo_result_totext(result));
}

static void set_limits(const cfg_obj_t **maps) {
  set_limit(maps, "stacksize", "stack size", umo_resource_stacksize, ns_g_initstacksize);
  set_limit(maps, "datasize", "data size", umo_resource_datasize, ns_g_initdatasize);
  set_limit(maps, "coresize", "core size", umo_resource_coresize, ns_g_initcoresize);
  set_limit(maps, "files", "open files", umo_resource_openfiles, ns_g_initopenfiles);
}

// Adds or removes single ports and ranges, according to the last argument. The same walk thus
// serves the "use" and the "avoid" options.
static void portset_fromconf(umo_portset_t *portset, const cfg_obj_t *ports, bool positive) {
  for (const cfg_listelt_t *e = cfg_list_first(ports); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *obj = cfg_listelt_value(e);
    if (cfg_obj_isuint32(obj)) {
      in_port_t port = static_cast<in_port_t>(cfg_obj_asuint32(obj));
      if (positive)
        umo_portset_add(portset, port);
      else
        umo_portset_remove(portset, port);
    } else {
      in_port_t lo = static_cast<in_port_t>(cfg_obj_asuint32(cfg_tuple_get(obj, "loport")));
      in_port_t hi = static_cast<in_port_t>(cfg_obj_asuint32(cfg_tuple_get(obj, "hiport")));
      // A range written backwards is passed over, so the set functions get ordered bounds only.
      if (lo > hi) continue;
      if (positive)
        umo_portset_addrange(portset, lo, hi);
      else
        umo_portset_removerange(portset, lo, hi);
    }
  }
}

static umo_result_t configure_portset(const cfg_obj_t **maps, umo_portset_t *set, int af,
                                      const char *use, const char *avoid, const char *steptext,
                                      const char *msg) {
  const cfg_obj_t *ports = nullptr;
  // The set is filled first and the avoided ports are taken out afterwards, so "avoid" wins for a
  // port named in both. Without a "use" option the system's own range is the start: 32768 to 60999
  // with 40000 avoided leaves that range minus one port.
  if (ns_config_get(maps, use, &ports) == UMO_R_SUCCESS) {
    portset_fromconf(set, ports, true);
  } else {
    in_port_t low, high;
    umo_result_t result = umo_net_getudpportrange(af, &low, &high);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "%s: %s", steptext, umo_result_totext(result));
      return result;
    }
    if (low == high)
      umo_portset_add(set, low);
    else
      umo_portset_addrange(set, low, high);
    // The message is itself the format and has to take exactly two integers; both callers pass
    // such a text. The range is logged only when it came from the system.
    LOGS(UMO_LOG_INFO, msg, low, high);
  }
  ports = nullptr;
  if (ns_config_get(maps, avoid, &ports) == UMO_R_SUCCESS) portset_fromconf(set, ports, false);
  return UMO_R_SUCCESS;
}

static umo_result_t load_configuration(const char *filename, ns_server_t *server,
                                       bool first_time) {
  // Pointers start as null so that the cleanup at the end can be reached from anywhere and release
  // just what exists. The declarations come before the first goto because C++ forbids jumping over
  // initialised ones.
  cfg_parser_t *conf_parser = nullptr, *tarnkeys_parser = nullptr;
  cfg_obj_t *config = nullptr, *tarnkeys = nullptr;
  const cfg_obj_t *options = nullptr, *obj = nullptr, *logobj = nullptr;
  const cfg_obj_t *maps[3];
  umo_portset_t *v4portset = nullptr, *v6portset = nullptr;
  umo_logconfig_t *logc = nullptr;
  // The two flags tell the cleanup how far the load came: whether the other tasks are paused and
  // must be released, and whether the new views are serving already.
  bool exclusive = false, swapped = false;
  ns_viewlist_t viewlist, builtin_viewlist;
  ns_cachelist_t cachelist;
  int num_zones = 0;
  in_port_t listen_port = 0;
  session_key_plan sessionplan;
  umo_result_t result;
  int i;

  UMO_LIST_INIT(viewlist);
  UMO_LIST_INIT(builtin_viewlist);
  UMO_LIST_INIT(cachelist);
  UMO_UNUSED(num_zones);

  // A failed reload must not leave the old views reading relative paths from a
  // directory the new file's "directory" option moved us to.
  int olddir = open(".", O_RDONLY | O_DIRECTORY);

  // 1. A fresh ACL context for the ACLs of this configuration.
  if (ns_g_aclconfctx != nullptr) cfg_aclconfctx_detach(&ns_g_aclconfctx);
  result = cfg_aclconfctx_create(ns_g_mctx, &ns_g_aclconfctx);
  if (result != UMO_R_SUCCESS) goto cleanup;

  // 2. The built-in defaults, once.
  if (first_time) {
    // The result is kept in a global for the life of the server. Its "options" map is the last
    // place looked in when an option is searched, and its views are the built-in ones, so later
    // loads rely on the first having succeeded.
    result = ns_config_parsedefaults(ns_g_parser, &ns_g_config);
    if (result != UMO_R_SUCCESS) goto cleanup;
    result = cfg_map_get(ns_g_config, "options", &ns_g_defaults);
    RUNTIME_CHECK(result == UMO_R_SUCCESS);
  }

  // 3-6. Parse the file.
  result = UMO_R_FAILURE;
  if (!(ns_g_plumedonly && plumed_g_useresolvconf)) {
    LOGS(UMO_LOG_INFO, "loading configuration from '%s'", filename);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser);
    if (result != UMO_R_SUCCESS) goto cleanup;
    // The callback has to be in place before parsing starts, since it runs in the middle of it.
    cfg_parser_setcallback(conf_parser, directory_callback, nullptr);
    result = cfg_parse_file(conf_parser, filename, &cfg_type_tarndconf, &config);
  }
  // Only the lightweight resolver configures itself from the resolver file when
  // its own file is missing; the name server needs its configuration.
  if (ns_g_plumedonly &&
      (plumed_g_useresolvconf || (!ns_g_conffileset && result == UMO_R_FILENOTFOUND))) {
    LOGS(UMO_LOG_INFO, "loading configuration from '%s'", plumed_g_resolvconffile);
    // The first parser may have failed on the missing file, so a new one is made. It is kept in
    // the same variable, because the cleanup destroys the tree with the parser that produced it.
    if (conf_parser != nullptr) cfg_parser_destroy(&conf_parser);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser);
    if (result != UMO_R_SUCCESS) goto cleanup;
    result = seam_plumed_parseresolvconf(ns_g_mctx, conf_parser, &config);
    load_fromresolvconf = true;
  }
  if (result != UMO_R_SUCCESS) goto cleanup;

  // 7. The whole tree checked before anything is applied.
  result = tarn9_check_tarndconf(config, ns_g_lctx, ns_g_mctx);
  // Up to this point a bad file costs nothing but the attempt: the views, caches and limits in
  // force have not been touched.
  if (result != UMO_R_SUCCESS) goto cleanup;

  // 8. The option lookup list.
  i = 0;
  options = nullptr;
  // The file may have no "options" at all. In that case the defaults become the first entry and
  // later lookups work unchanged.
  if (cfg_map_get(config, "options", &options) == UMO_R_SUCCESS) maps[i++] = options;
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;

  // 9-10. The trusted-keys file, when it can be read.
  obj = nullptr;
  result = ns_config_get(maps, "tarnkeys-file", &obj);
  INSIST(result == UMO_R_SUCCESS);
  result = setstring(server, &server->tarnkeysfile, cfg_obj_asstring(obj));
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "%s: %s", "strdup", umo_result_totext(result));
    goto cleanup;
  }
  // A file that is missing or not readable is passed over without an error, and the built-in
  // anchors are used. One that can be read but has a mistake in it fails the load.
  if (access(server->tarnkeysfile, R_OK) == 0) {
    LOGS(UMO_LOG_INFO, "reading built-in trusted keys from file '%s'", server->tarnkeysfile);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &tarnkeys_parser);
    if (result != UMO_R_SUCCESS) goto cleanup;
    result = cfg_parse_file(tarnkeys_parser, server->tarnkeysfile, &cfg_type_tarnkeys, &tarnkeys);
    if (result != UMO_R_SUCCESS) goto cleanup;
  }

  // 11. From here on every other task is paused.
  result = umo_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == UMO_R_SUCCESS);
  exclusive = true;

  // 12. Resource limits.
  set_limits(maps);

  // 13. Sockets held back for the socket manager.
  {
    unsigned int maxsocks = 0;
    if (umo_socketmgr_getmaxsockets(ns_g_socketmgr, &maxsocks) != UMO_R_SUCCESS) maxsocks = 0;
    umo_resourcevalue_t nfiles = 0;
    if (umo_resource_getcurlimit(umo_resource_openfiles, &nfiles) == UMO_R_SUCCESS &&
        nfiles < maxsocks)
      LOGS(UMO_LOG_WARNING, "max open files (%llu) is smaller than max sockets (%u)",
           static_cast<unsigned long long>(nfiles), maxsocks);
    obj = nullptr;
    result = ns_config_get(maps, "reserved-sockets", &obj);
    INSIST(result == UMO_R_SUCCESS);
    uint32_t reserved = cfg_obj_asuint32(obj);
    // The reserve leaves at least 128 sockets for other use if possible, and is itself at least
    // 128. With a maximum of 4096, 512 is kept. With a maximum of 200, 512 becomes 72 and is
    // raised to 128; 128 plus 128 is more than 200, so the warning appears. A maximum of 0 means
    // that it is not known.
    if (maxsocks != 0) {
      if (maxsocks < 128U)
        reserved = 0;
      else if (reserved > maxsocks - 128U)
        reserved = maxsocks - 128;
    }
    if (reserved < 128U) reserved = 128;
    if (maxsocks != 0 && reserved + 128U > maxsocks)
      LOGS(UMO_LOG_WARNING,
           "less than 128 UDP sockets available after applying 'reserved-sockets' and "
           "'maxsockets'");
    umo__socketmgr_setreserved(ns_g_socketmgr, reserved);
  }

  // 14. Quotas.
  configure_server_quota(maps, "transfers-out", &server->xfroutquota);
  configure_server_quota(maps, "tcp-clients", &server->tcpquota);
  configure_server_quota(maps, "recursive-clients", &server->recursionquota);
  {
    unsigned int max = server->recursionquota.max.load();
    // Above 1000 clients the soft limit lies 100 below the maximum: 2000 gives 1900. At 1000 and
    // below it is set to 0.
    umo_quota_soft(&server->recursionquota, max > 1000 ? max - 100 : 0);
  }

  // 15. The blackhole list. It always goes to the dispatch manager, also when the
  // statement was removed: a list no longer configured must stop dropping.
  if (server->blackholeacl != nullptr) dns_acl_detach(&server->blackholeacl);
  obj = nullptr;
  if (options != nullptr && cfg_map_get(options, "blackhole", &obj) == UMO_R_SUCCESS) {
    result = cfg_acl_fromconfig(obj, config, ns_g_lctx, ns_g_aclconfctx, ns_g_mctx, 0,
                                &server->blackholeacl);
    if (result != UMO_R_SUCCESS) goto cleanup;
  }
  seam_dispatchmgr_setblackhole(server->blackholeacl);

  // 16. IPv4-mapped addresses.
  obj = nullptr;
  result = ns_config_get(maps, "match-mapped-addresses", &obj);
  INSIST(result == UMO_R_SUCCESS);
  // Set before the interface scan, which keeps this flag when it copies the environment, and
  // before the views, each of which takes a copy of the result.
  server->aclenv.match_mapped = cfg_obj_asboolean(obj);

  // 17. Statistics channels.
  result = seam_statschannels_configure(server, config, ns_g_aclconfctx);
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "%s: %s", "configuring statistics server(s)", umo_result_totext(result));
    goto cleanup;
  }

  // 18. UDP port sets.
  result = umo_portset_create(ns_g_mctx, &v4portset);
  if (result == UMO_R_SUCCESS) result = umo_portset_create(ns_g_mctx, &v6portset);
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "%s: %s", "creating UDP port set", umo_result_totext(result));
    goto cleanup;
  }
  result = configure_portset(maps, v4portset, AF_INET, "use-v4-udp-ports", "avoid-v4-udp-ports",
                             "get the default UDP/IPv4 port range",
                             "using default UDP/IPv4 port range: [%d, %d]");
  if (result != UMO_R_SUCCESS) goto cleanup;
  result = configure_portset(maps, v6portset, AF_INET6, "use-v6-udp-ports", "avoid-v6-udp-ports",
                             "get the default UDP/IPv6 port range",
                             "using default UDP/IPv6 port range: [%d, %d]");
  if (result != UMO_R_SUCCESS) goto cleanup;
  // Handed over before the views are configured, because their resolvers open dispatches and pick
  // ports from these sets.
  seam_dispatchmgr_setavailports(v4portset, v6portset);

  // 19. EDNS UDP size.
  {
    obj = nullptr;
    result = ns_config_get(maps, "edns-udp-size", &obj);
    INSIST(result == UMO_R_SUCCESS);
    uint32_t udpsize = cfg_obj_asuint32(obj);
    // A global value that the resolver of each view receives in configure_view_resolver, so it has
    // to be settled before them. Values outside 512 to 4096 are moved to the nearer end.
    if (udpsize < 512) udpsize = 512;
    if (udpsize > 4096) udpsize = 4096;
    ns_g_udpsize = static_cast<uint16_t>(udpsize);
  }

  // 20. The zone manager's limits.
  obj = nullptr;
  (void)ns_config_get(maps, "transfers-in", &obj);
  // The limits apply to the zone manager as a whole and are the same for the views. The lookups
  // rely on the built-in defaults having these options.
  dns_zonemgr_settransfersin(server->zonemgr, cfg_obj_asuint32(obj));
  obj = nullptr;
  (void)ns_config_get(maps, "transfers-per-ns", &obj);
  dns_zonemgr_settransfersperns(server->zonemgr, cfg_obj_asuint32(obj));
  obj = nullptr;
  (void)ns_config_get(maps, "serial-query-rate", &obj);
  dns_zonemgr_setserialqueryrate(server->zonemgr, cfg_obj_asuint32(obj));

  // 21. The listen port.
  if (ns_g_port != 0) {
    listen_port = ns_g_port;
  } else {
    result = ns_config_getport(config, &listen_port);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "%s: %s", "port", umo_result_totext(result));
      goto cleanup;
    }
  }

  // 22. TCP listen queue.
  {
    obj = nullptr;
    result = ns_config_get(maps, "tcp-listen-queue", &obj);
    INSIST(result == UMO_R_SUCCESS);
    int backlog = static_cast<int>(cfg_obj_asuint32(obj));
    // Values from 1 to 9 are raised to 10, so 3 becomes 10. 0 and 10 or more are passed on as they
    // are.
    ns_g_listen = (backlog > 0 && backlog < 10) ? 10 : backlog;
  }

  // 23-24. Listen-on lists. A list that cannot be built fails the load: the
  // server must not report "running" while listening nowhere.
  {
    struct {
      const char *option;
      int family;
      // The third member says whether the default list listens. For IPv6 it does so only on a host
      // without IPv4; otherwise IPv6 has to be asked for with "listen-on-v6".
      bool enabled;
    } families[2] = {{"listen-on", AF_INET, true},
                     {"listen-on-v6", AF_INET6, umo_net_probeipv4() != UMO_R_SUCCESS}};
    for (auto &f : families) {
      ns_listenlist_t *list = nullptr;
      const cfg_obj_t *clistenon = nullptr;
      if (options != nullptr) (void)cfg_map_get(options, f.option, &clistenon);
      if (clistenon != nullptr) {
        result = seam_listenlist_fromconfig(clistenon, config, f.family, &list);
      } else if (!ns_g_plumedonly) {
        result = seam_listenlist_default(listen_port, f.enabled, &list);
      } else {
        result = UMO_R_SUCCESS;
      }
      if (result != UMO_R_SUCCESS) goto cleanup;
      // The list now belongs to the call, which drops this function's reference as well. It must
      // not be used here again.
      seam_interfacemgr_setlistenon(f.family, list);
    }
  }

  // 25. Interface scan.
  scan_interfaces(server, true);

  // 26-28. Timers. The rate timer keeps ticking across loads.
  {
    obj = nullptr;
    result = ns_config_get(maps, "interface-interval", &obj);
    INSIST(result == UMO_R_SUCCESS);
    // The timers were created inactive by run_server and are armed here for the first time. Later
    // loads change them only if the interval is another one.
    result = reset_interval_timer(server->interface_timer, &server->interface_interval,
                                  cfg_obj_asuint32(obj));
    if (result != UMO_R_SUCCESS) goto cleanup;
    obj = nullptr;
    result = ns_config_get(maps, "heartbeat-interval", &obj);
    INSIST(result == UMO_R_SUCCESS);
    result = reset_interval_timer(server->heartbeat_timer, &server->heartbeat_interval,
                                  cfg_obj_asuint32(obj));
    if (result != UMO_R_SUCCESS) goto cleanup;
    // Restarting this timer at each load would begin the measurement anew. The start values are
    // taken right after it is armed, so the first tick after 1200 seconds has a proper base to
    // compare with.
    if (umo_timer_gettype(server->pps_timer) != umo_timertype_ticker) {
      umo_interval_t interval;
      umo_interval_set(&interval, 1200, 0);
      result = umo_timer_reset(server->pps_timer, umo_timertype_ticker, nullptr, &interval,
                               UMO_FALSE);
      if (result != UMO_R_SUCCESS) goto cleanup;
      (void)umo_time_now(&server->pps_lasttick);
      server->pps_lastrequests = ns_client_requests.load(std::memory_order_relaxed);
    }
  }

  // 29. The pid file.
  obj = nullptr;
  // A void option asks for no pid file. If the option is absent, the default depends on which of
  // the two services the process runs as.
  if (ns_config_get(maps, "pid-file", &obj) == UMO_R_SUCCESS)
    ns_os_writepidfile(cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj), first_time);
  else
    ns_os_writepidfile(ns_g_plumedonly ? plumed_g_defaultpidfile : ns_g_defaultpidfile,
                       first_time);

  // 30. The session key; its failures are logged there and never fail the load.
  (void)configure_session_key(maps, server, ns_g_mctx, &sessionplan);
  // Settles which key the new views will trust before they are built: the new one, none, or the
  // one in force. The key is borrowed here; the plan or the server goes on owning it.
  if (sessionplan.createnew) {
    load_sessionkey = sessionplan.key;
    load_sessionkeyname = sessionplan.keyname;
  } else if (sessionplan.deleteold || server->sessionkey == nullptr) {
    load_sessionkey = nullptr;
  } else {
    load_sessionkey = server->sessionkey;
    load_sessionkeyname = server->session_keyname;
  }

  // 31-35. Views.
  {
    const cfg_obj_t *views = nullptr;
    (void)cfg_map_get(config, "view", &views);
    dns_view_t *view = nullptr;
    // First pass: create every view and count the zones it will hold.
    if (views != nullptr) {
      for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *vconfig = cfg_listelt_value(e);
        // The views are all created before one of them is configured, because the zone task pool
        // is sized from the total number of zones before the second pass starts adding them.
        result = create_view(vconfig, &viewlist, &view);
        if (result != UMO_R_SUCCESS) goto cleanup;
        num_zones += count_zones(cfg_tuple_get(vconfig, "options"));
        dns_view_detach(&view);
      }
    } else {
      result = create_view(nullptr, &viewlist, &view);
      if (result != UMO_R_SUCCESS) goto cleanup;
      num_zones = count_zones(config);
      dns_view_detach(&view);
    }

    LOGS(UMO_LOG_INFO, "sizing zone task pool based on %d zones", num_zones);
    result = dns_zonemgr_setsize(server->zonemgr, num_zones);
    if (result != UMO_R_SUCCESS) goto cleanup;

    // Second pass: configure and freeze them.
    if (views != nullptr) {
      for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *vconfig = cfg_listelt_value(e);
        result = find_view(vconfig, &viewlist, &view);
        if (result != UMO_R_SUCCESS) goto cleanup;
        result = configure_view(view, config, vconfig, &cachelist, tarnkeys, ns_g_mctx,
                                ns_g_aclconfctx, true);
        // Freezing ends the configuration of a view, so it follows only when that went well. A
        // half-built view is left as it is for the cleanup to release.
        if (result == UMO_R_SUCCESS) dns_view_freeze(view);
        dns_view_detach(&view);
        if (result != UMO_R_SUCCESS) goto cleanup;
      }
    } else {
      result = find_view(nullptr, &viewlist, &view);
      if (result != UMO_R_SUCCESS) goto cleanup;
      result = configure_view(view, config, nullptr, &cachelist, tarnkeys, ns_g_mctx,
                              ns_g_aclconfctx, true);
      if (result == UMO_R_SUCCESS) dns_view_freeze(view);
      dns_view_detach(&view);
      if (result != UMO_R_SUCCESS) goto cleanup;
    }

    // The built-in views follow the configured ones.
    const cfg_obj_t *builtin_views = nullptr;
    result = cfg_map_get(ns_g_config, "view", &builtin_views);
    // The built-in configuration contains these views, so their absence would be a fault of the
    // program and not of the user's file.
    RUNTIME_CHECK(result == UMO_R_SUCCESS);
    for (const cfg_listelt_t *e = cfg_list_first(builtin_views); e != nullptr;
         e = cfg_list_next(e)) {
      const cfg_obj_t *vconfig = cfg_listelt_value(e);
      result = create_view(vconfig, &builtin_viewlist, &view);
      if (result != UMO_R_SUCCESS) goto cleanup;
      // The built-in views take no root hints, hence the false. They go through the same function,
      // so global options apply to them where it does not make an exception.
      result = configure_view(view, config, vconfig, &cachelist, tarnkeys, ns_g_mctx,
                              ns_g_aclconfctx, false);
      if (result == UMO_R_SUCCESS) dns_view_freeze(view);
      dns_view_detach(&view);
      if (result != UMO_R_SUCCESS) goto cleanup;
    }
    UMO_LIST_APPENDLIST(viewlist, builtin_viewlist, link);

    // 35. The swap: from here on the new views serve.
    ns_viewlist_t tmpviewlist = server->viewlist;
    // The lists are exchanged by value while the other tasks are paused. Views and caches have to
    // change together, since the cache records point at views of the same load. After this the
    // local variables hold the old set, and the cleanup releases that.
    server->viewlist = viewlist;
    viewlist = tmpviewlist;
    ns_cachelist_t tmpcachelist = server->cachelist;
    server->cachelist = cachelist;
    cachelist = tmpcachelist;
    swapped = true;
    // Comes after the swap, so the key file appears only when the serving views accept the key in
    // it.
    commit_session_key(server, &sessionplan, ns_g_mctx);
  }

  // 36. TKEY.
  if (options != nullptr) {
    ns_tkeyctx_t *t = nullptr;
    // The new context is built before the old one is destroyed, so a mistake in the options leaves
    // the server with a working one.
    result = ns_tkeyctx_fromconfig(options, ns_g_mctx, ns_g_entropy, &t);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "%s: %s", "configuring TKEY", umo_result_totext(result));
      goto cleanup;
    }
    if (server->tkeyctx != nullptr) ns_tkeyctx_destroy(&server->tkeyctx);
    server->tkeyctx = t;
  }

  // 37. Control channels.
  result = seam_controls_configure(server->controls, config, ns_g_aclconfctx);
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "%s: %s", "binding control channel(s)", umo_result_totext(result));
    goto cleanup;
  }

  // 38. Lightweight resolver listeners.
  result = seam_plumed_configure(ns_g_mctx, config);
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "%s: %s", "binding lightweight resolver ports", umo_result_totext(result));
    goto cleanup;
  }

  // 39. The entropy source, before the user switch (it may need root).
  if (first_time) {
    obj = nullptr;
    if (ns_config_get(maps, "random-device", &obj) == UMO_R_SUCCESS) {
      const char *randomdev = cfg_obj_asstring(obj);
      // A source that cannot be opened is not fatal. If a fallback was prepared before the root
      // directory was changed, the global entropy object is replaced by it, and in either case the
      // separate reference to the fallback is then given up.
      umo_result_t r = umo_entropy_createfilesource(ns_g_entropy, randomdev);
      if (r != UMO_R_SUCCESS)
        LOGS(UMO_LOG_INFO, "could not open entropy source %s: %s", randomdev,
             umo_result_totext(r));
      if (ns_g_fallbackentropy != nullptr) {
        if (r != UMO_R_SUCCESS) {
          LOGS(UMO_LOG_INFO, "using pre-chroot entropy source %s", "/dev/random");
          umo_entropy_detach(&ns_g_entropy);
          umo_entropy_attach(ns_g_fallbackentropy, &ns_g_entropy);
        }
        umo_entropy_detach(&ns_g_fallbackentropy);
      }
    } else {
      LOGS(UMO_LOG_INFO, "no source of entropy found");
    }
  }

  // 40. The user switch, once the files that need root are open.
  if (first_time) ns_os_changeuser();

  // 41.
  if (access(".", W_OK) != 0) LOGS(UMO_LOG_ERROR, "the working directory is not writable");

  // 42. Logging.
  logobj = nullptr;
  (void)cfg_map_get(config, "logging", &logobj);
  if (ns_g_logstderr) {
    LOGS(UMO_LOG_INFO, "not using config file logging statement for logging due to -g option");
    if (logobj != nullptr) {
      // With logging to standard error, the statement is still checked by passing no target. A
      // mistake in it fails the load just as it would without that option.
      result = ns_log_configure(nullptr, logobj);
      if (result != UMO_R_SUCCESS) {
        LOGS(UMO_LOG_ERROR, "checking logging configuration failed: %s",
             umo_result_totext(result));
        goto cleanup;
      }
    }
  } else {
    result = umo_logconfig_create(ns_g_lctx, &logc);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "%s: %s", "creating new logging configuration",
           umo_result_totext(result));
      goto cleanup;
    }
    // The configuration is filled while it is private to this function, then put into use in one
    // step. A failure before that leaves the current logging untouched, and the cleanup destroys
    // the unfinished object.
    if (logobj != nullptr) {
      result = ns_log_configure(logc, logobj);
      if (result != UMO_R_SUCCESS) {
        LOGS(UMO_LOG_ERROR, "%s: %s", "configuring logging", umo_result_totext(result));
        goto cleanup;
      }
    } else {
      result = ns_log_setdefaultchannels(logc);
      if (result != UMO_R_SUCCESS) {
        LOGS(UMO_LOG_ERROR, "%s: %s", "setting up default logging channels",
             umo_result_totext(result));
        goto cleanup;
      }
      result = ns_log_setunmatchedcategory(logc);
      if (result != UMO_R_SUCCESS) {
        LOGS(UMO_LOG_ERROR, "%s: %s", "setting up default 'category unmatched'",
             umo_result_totext(result));
        goto cleanup;
      }
      result = ns_log_setdefaultcategory(logc);
      if (result != UMO_R_SUCCESS) {
        LOGS(UMO_LOG_ERROR, "%s: %s", "setting up default 'category default'",
             umo_result_totext(result));
        goto cleanup;
      }
    }
    result = umo_logconfig_use(ns_g_lctx, logc);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "%s: %s", "installing logging configuration", umo_result_totext(result));
      goto cleanup;
    }
    // The log context owns the object from now on. Leaving the pointer set would make the cleanup
    // destroy the logging configuration that is in use.
    logc = nullptr;
    LOGS(UMO_LOG_DEBUG(1), "now using logging configuration from config file");
  }

  // 43. Query logging, read at the first load only.
  if (first_time) {
    obj = nullptr;
    // An explicit "querylog" decides, even if it says no. Without it, a "queries" category in the
    // logging statement is taken as the wish to log them. A later reload leaves the setting as it
    // is.
    if (options != nullptr && cfg_map_get(options, "querylog", &obj) == UMO_R_SUCCESS) {
      server->log_queries = cfg_obj_asboolean(obj);
    } else if (logobj != nullptr) {
      const cfg_obj_t *categories = nullptr;
      (void)cfg_map_get(logobj, "category", &categories);
      for (const cfg_listelt_t *e = cfg_list_first(categories); e != nullptr;
           e = cfg_list_next(e)) {
        const char *name = cfg_obj_asstring(cfg_tuple_get(cfg_listelt_value(e), "name"));
        if (strcasecmp(name, "queries") == 0) server->log_queries = true;
      }
    }
  }

  // 44. Memory statistics.
  obj = nullptr;
  // The option has priority; otherwise statistics are on if the process was started with memory
  // recording. A configured file name is set even when they are off, and the built-in name only
  // when they are on.
  if (options != nullptr && cfg_map_get(options, "memstatistics", &obj) == UMO_R_SUCCESS)
    ns_g_memstatistics = cfg_obj_asboolean(obj);
  else
    ns_g_memstatistics = (umo_mem_debugging & UMO_MEM_DEBUGRECORD) != 0;
  obj = nullptr;
  if (ns_config_get(maps, "memstatistics-file", &obj) == UMO_R_SUCCESS)
    ns_main_setmemstats(cfg_obj_asstring(obj));
  else if (ns_g_memstatistics)
    ns_main_setmemstats("tarnd.memstats");
  else
    ns_main_setmemstats(nullptr);

  // 45. Output file names.
  {
    struct {
      const char *option;
      char **field;
    } files[] = {{"statistics-file", &server->statsfile},
                 {"dump-file", &server->dumpfile},
                 {"secroots-file", &server->secrootsfile},
                 {"recursing-file", &server->recfile}};
    for (auto &f : files) {
      obj = nullptr;
      result = ns_config_get(maps, f.option, &obj);
      INSIST(result == UMO_R_SUCCESS);
      // The names are copied, because the configuration tree they come from is destroyed at the
      // end of this function.
      result = setstring(server, f.field, cfg_obj_asstring(obj));
      if (result != UMO_R_SUCCESS) {
        LOGS(UMO_LOG_ERROR, "%s: %s", "strdup", umo_result_totext(result));
        goto cleanup;
      }
    }
  }

  // 46. Version and host-name texts.
  obj = nullptr;
  if (ns_config_get(maps, "version", &obj) == UMO_R_SUCCESS) {
    result = setoptstring(server, &server->version, obj);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "%s: %s", "strdup", umo_result_totext(result));
      goto cleanup;
    }
    // The flag separates two cases that both have a null text: "none" was configured, or nothing
    // was. In the second, code that answers such a query can supply its own default.
    server->version_set = true;
  } else {
    server->version_set = false;
  }
  obj = nullptr;
  if (ns_config_get(maps, "hostname", &obj) == UMO_R_SUCCESS) {
    result = setoptstring(server, &server->hostname, obj);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "%s: %s", "strdup", umo_result_totext(result));
      goto cleanup;
    }
    server->hostname_set = true;
  } else {
    server->hostname_set = false;
  }

  // 47. The server id.
  server->server_usehostname = false;
  obj = nullptr;
  // The option can be the host name, given as a boolean by the parser, a text, or "none". Only the
  // first sets the flag, and the stored text is then cleared so that an old one does not linger.
  // An absent option clears both.
  if (ns_config_get(maps, "server-id", &obj) == UMO_R_SUCCESS && cfg_obj_isboolean(obj)) {
    server->server_usehostname = cfg_obj_asboolean(obj);
    result = setstring(server, &server->server_id, nullptr);
  } else if (obj != nullptr) {
    result = setoptstring(server, &server->server_id, obj);
  } else {
    result = setstring(server, &server->server_id, nullptr);
  }
  if (result != UMO_R_SUCCESS) {
    LOGS(UMO_LOG_ERROR, "%s: %s", "strdup", umo_result_totext(result));
    goto cleanup;
  }

  // 48.
  obj = nullptr;
  server->flushonshutdown =
      ns_config_get(maps, "flush-zones-on-shutdown", &obj) == UMO_R_SUCCESS &&
      cfg_obj_asboolean(obj);

  result = UMO_R_SUCCESS;

// Reached by each path once the first step has run. The trees go before the parsers, because a
// tree is destroyed with the parser that made it.
cleanup:
  if (logc != nullptr) umo_logconfig_destroy(&logc);
  if (v4portset != nullptr) umo_portset_destroy(ns_g_mctx, &v4portset);
  if (v6portset != nullptr) umo_portset_destroy(ns_g_mctx, &v6portset);
  if (config != nullptr) cfg_obj_destroy(conf_parser, &config);
  if (conf_parser != nullptr) cfg_parser_destroy(&conf_parser);
  if (tarnkeys != nullptr) cfg_obj_destroy(tarnkeys_parser, &tarnkeys);
  if (tarnkeys_parser != nullptr) cfg_parser_destroy(&tarnkeys_parser);

  // The load's lists now hold the old views (after a good load, or a failure
  // after the swap) or the half-built new ones (a failure before it).
  for (dns_view_t *view = UMO_LIST_HEAD(builtin_viewlist); view != nullptr;
       view = UMO_LIST_HEAD(builtin_viewlist)) {
    UMO_LIST_UNLINK(builtin_viewlist, view, link);
    dns_view_detach(&view);
  }
  for (dns_view_t *view = UMO_LIST_HEAD(viewlist); view != nullptr;
       view = UMO_LIST_HEAD(viewlist)) {
    UMO_LIST_UNLINK(viewlist, view, link);
    // The report is made only after a good load, when this list holds the old views. After a
    // failure before the swap these are new views, and calling their zones removed would be wrong.
    if (result == UMO_R_SUCCESS && strcmp(view->name, "_tarn") != 0)
      (void)dns_zt_apply(view->zonetable, false, removed, view);
    dns_view_detach(&view);
  }
  for (ns_cache_t *nsc = UMO_LIST_HEAD(cachelist); nsc != nullptr;
       nsc = UMO_LIST_HEAD(cachelist)) {
    // Each record owns one cache reference. A cache that was taken over or is shared lives on
    // through the references of the other views.
    UMO_LIST_UNLINK(cachelist, nsc, link);
    dns_cache_detach(&nsc->cache);
    umo_mem_put(server->mctx, nsc, sizeof(*nsc));
  }

  // Only a load that paused the other tasks may move the listeners.
  if (exclusive && umo_net_probeipv6() == UMO_R_SUCCESS) seam_adjust_interfaces();
  if (exclusive) umo_task_endexclusive(server->task);

  if (result != UMO_R_SUCCESS) {
    // Tells the operator that the failure is a partial one: the views were exchanged before the
    // error, and the steps after the swap were not completed. At the first start the process exits
    // anyway, so there the message is left out.
    if (swapped && !first_time)
      LOGS(UMO_LOG_WARNING,
           "the new views are in force, but the settings after them were not applied");
    // After a good load the new directory stays in force. After a failed reload the remembered
    // descriptor leads back even if the old path has been renamed in the meantime.
    if (!first_time && olddir >= 0 && fchdir(olddir) != 0)
      LOGS(UMO_LOG_ERROR, "could not return to the previous working directory: %s",
           strerror(errno));
  }
  if (olddir >= 0) close(olddir);

  // These are file-wide variables that point at objects of this load. The plan ends with this
  // function, so the pointers must not survive it.
  load_sessionkey = nullptr;
  load_sessionkeyname = nullptr;
  load_fromresolvconf = false;
  LOGS(UMO_LOG_DEBUG(1), "load_configuration: %s", umo_result_totext(result));
  return result;
}

// =====================================================================================
// Zone loads
// =====================================================================================

// Everything the first start does once every zone has loaded: the daemon's parent
// is released only here.
static void zones_loaded(ns_server_t *server) {
  LOGS(UMO_LOG_NOTICE, "all zones loaded");
  // The maintenance is started before the parent is told that the server is up, and a failure here
  // still counts as a failed start. The order makes "running" the last message.
  CHECKFATAL(dns_zonemgr_forcemaint(server->zonemgr), "forcing zone maintenance");
  ns_os_started();
  LOGS(UMO_LOG_NOTICE, "running");
}

static void zoneload_release(ns_zoneload_t *zl) {
  // The count goes down by one, and the old value tells whether this was the last reference. Views
  // can finish on different tasks in any order, and the atomic step makes sure that exactly one of
  // them goes on from here.
  if (zl->refs.fetch_sub(1) != 1) return;
  // What is still needed is copied out first, because the record is freed before zones_loaded
  // runs.
  ns_server_t *server = zl->server;
  bool first = zl->first_start;
  umo_mem_put(server->mctx, zl, sizeof(*zl));
  // A reload uses the same counting but has no parent to release, so nothing more happens for it.
  if (first) zones_loaded(server);
}

static void view_loaded(void *arg) { zoneload_release(static_cast<ns_zoneload_t *>(arg)); }

static umo_result_t load_zones(ns_server_t *server, bool init) {
  ns_zoneload_t *zl = static_cast<ns_zoneload_t *>(umo_mem_get(server->mctx, sizeof(*zl)));
  if (zl == nullptr) return UMO_R_NOMEMORY;
  zl->server = server;
  zl->first_start = init;
  // The walk holds a reference of its own. Without it, a first view that finished at once would
  // bring the count to 0 while others had not even been started.
  zl->refs.store(1);

  umo_result_t result = umo_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == UMO_R_SUCCESS);

  for (dns_view_t *view = UMO_LIST_HEAD(server->viewlist); view != nullptr;
       view = UMO_LIST_NEXT(view, link)) {
    // These two zones are held by fields of the view and are loaded on their own, ahead of the
    // view's zone table.
    if (view->managed_keys != nullptr) {
      result = dns_zone_load(view->managed_keys);
      // "Up to date" and "continue" are not errors: the zone needs no reading, or it is being read
      // in the background. Other results end the walk.
      if (result != UMO_R_SUCCESS && result != DNS_R_UPTODATE && result != DNS_R_CONTINUE) break;
    }
    if (view->redirect != nullptr) {
      result = dns_zone_load(view->redirect);
      if (result != UMO_R_SUCCESS && result != DNS_R_UPTODATE && result != DNS_R_CONTINUE) break;
    }
    // Taken before the load is started, as the callback may run on another task and give it back.
    // If the load could not be started there will be no callback, so the reference is taken back
    // by hand.
    zl->refs.fetch_add(1);
    result = dns_view_asyncload(view, view_loaded, zl);
    if (result != UMO_R_SUCCESS) {
      zl->refs.fetch_sub(1);
      break;
    }
  }

  // The walk's own reference. When it is the last (no view, or every view done
  // already), the first start's completion runs here.
  bool last = zl->refs.load() == 1;
  // At the first start the task manager is put into privileged mode while loads are outstanding.
  // It is skipped when nothing is pending.
  if (!last && init) umo_taskmgr_setmode(ns_g_taskmgr, umo_taskmgrmode_privileged);
  umo_task_endexclusive(server->task);
  zoneload_release(zl);
  return result;
}

// The lighter counterpart of load_zones: it asks each view for its new zones only and does not
// count completions. Zones that were loaded before are left as they are.
static umo_result_t load_new_zones(ns_server_t *server, bool stop) {
  UMO_UNUSED(stop);
  umo_result_t result = umo_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == UMO_R_SUCCESS);
  for (dns_view_t *view = UMO_LIST_HEAD(server->viewlist); view != nullptr;
       view = UMO_LIST_NEXT(view, link)) {
    result = dns_view_loadnew(view, false);
    if (result == UMO_R_SUCCESS && view->managed_keys != nullptr)
      result = dns_zone_loadnew(view->managed_keys);
    if (result == UMO_R_SUCCESS && view->redirect != nullptr)
      result = dns_zone_loadnew(view->redirect);
    if (result != UMO_R_SUCCESS && result != DNS_R_UPTODATE && result != DNS_R_CONTINUE) break;
    // The two accepted results are turned into success, so the last view's "up to date" does not
    // reach the caller as a failure and does not prevent the transfers from being resumed.
    result = UMO_R_SUCCESS;
  }
  if (result == UMO_R_SUCCESS) dns_zonemgr_resumexfrs(server->zonemgr);
  umo_task_endexclusive(server->task);
  return result;
}

static umo_result_t loadconfig(ns_server_t *server) {
  // The generation has to be raised before the load, which marks the addresses it meets. After a
  // failed load the old dispatches are not closed, because the old views may still need them; the
  // next good load sorts them out.
  start_reserved_dispatches(server);
  umo_result_t result = load_configuration(ns_g_plumedonly ? plumed_g_conffile : ns_g_conffile,
                                           server, false);
  if (result == UMO_R_SUCCESS) {
    end_reserved_dispatches(server, false);
    LOGS(UMO_LOG_INFO, "reloading configuration succeeded");
  } else {
    LOGS(UMO_LOG_ERROR, "reloading configuration failed: %s", umo_result_totext(result));
  }
  return result;
}

umo_result_t ns_server_reloadall(ns_server_t *server) {
  umo_result_t result = loadconfig(server);
  // A failed configuration ends the reload. The zones are not read again, so the server goes on
  // with the data it has.
  if (result != UMO_R_SUCCESS) return result;
  result = load_zones(server, false);
  if (result != UMO_R_SUCCESS)
    LOGS(UMO_LOG_ERROR, "reloading zones failed: %s", umo_result_totext(result));
  else
    LOGS(UMO_LOG_INFO, "reloading zones succeeded");
  return result;
}

// Differs from ns_server_reloadall in its second half: after the configuration, only zones that
// are new get loaded. That makes it the cheaper choice when many unchanged zones are configured.
umo_result_t ns_server_reconfig(ns_server_t *server) {
  umo_result_t result = loadconfig(server);
  if (result != UMO_R_SUCCESS) return result;
  result = load_new_zones(server, false);
  if (result != UMO_R_SUCCESS)
    LOGS(UMO_LOG_ERROR, "loading new zones failed: %s", umo_result_totext(result));
  else
    LOGS(UMO_LOG_INFO, "any newly configured zones are now loaded");
  return result;
}

void ns_server_reload(umo_task_t *task, umo_event_t *event) {
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  // The exclusive mode used further down belongs to the server task, so handling this event on
  // another one would be a programming error.
  INSIST(task == server->task);
  LOGS(UMO_LOG_INFO, "received SIGHUP signal to reload zones");
  (void)ns_server_reloadall(server);
  std::lock_guard<std::mutex> guard(server->reload_event_lock);
  INSIST(server->reload_event == nullptr);
  // The event is not freed but put back, which makes the next reload possible. The lock is needed
  // because ns_server_reloadwanted can look at the pointer from elsewhere.
  server->reload_event = event;
}

void ns_server_reloadwanted(ns_server_t *server) {
  std::lock_guard<std::mutex> guard(server->reload_event_lock);
  // A single event exists, allocated when the server was created, so asking for a reload needs no
  // memory. If the pointer is null, the event is queued or being handled, and the request is
  // folded into that one.
  if (server->reload_event != nullptr) umo_task_send(server->task, &server->reload_event);
}

void ns_server_flushonshutdown(ns_server_t *server, bool flush) {
  REQUIRE(NS_SERVER_VALID(server));
  // The value lasts until the next load, which sets it again from "flush-zones-on-shutdown".
  // shutdown_server reads it once, at its start.
  server->flushonshutdown = flush;
}

// =====================================================================================
// Run and shutdown
// =====================================================================================

static void run_server(umo_task_t *task, umo_event_t *event) {
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  INSIST(task == server->task);
  umo_event_free(&event);

  // This comes first, because the interface manager is given the dispatch manager, and the load
  // opens dispatches for the views.
  CHECKFATAL(seam_dispatchmgr_create(), "creating dispatch manager");
  CHECKFATAL(seam_interfacemgr_create(&server->interfacemgr), "creating interface manager");

  // The timers are created without a schedule. load_configuration arms them, and their ticks are
  // delivered to the server task, so a tick handler and a load do not run at the same time.
  CHECKFATAL(umo_timer_create(ns_g_timermgr, umo_timertype_inactive, nullptr, nullptr,
                              server->task, interface_timer_tick, server, &server->interface_timer),
             "creating interface timer");
  CHECKFATAL(umo_timer_create(ns_g_timermgr, umo_timertype_inactive, nullptr, nullptr,
                              server->task, heartbeat_timer_tick, server, &server->heartbeat_timer),
             "creating heartbeat timer");
  CHECKFATAL(umo_timer_create(ns_g_timermgr, umo_timertype_inactive, nullptr, nullptr,
                              server->task, pps_timer_tick, server, &server->pps_timer),
             "creating pps timer");

  // This parser is for the built-in defaults and stays alive with them, since shutdown_server
  // needs it to destroy their tree. The user's file gets a new parser at each load.
  CHECKFATAL(cfg_parser_create(ns_g_mctx, nullptr, &ns_g_parser),
             "creating default configuration parser");

  // An error at the first load ends the process, in contrast to loadconfig, which logs the same
  // error and lets the old configuration continue.
  CHECKFATAL(load_configuration(ns_g_plumedonly ? plumed_g_conffile : ns_g_conffile, server, true),
             "loading configuration");

  umo_hash_init();
  // Most of the loading goes on after this returns. The message "running" and the release of the
  // waiting parent come from zones_loaded when the last view reports back.
  CHECKFATAL(load_zones(server, true), "loading zones");
}

static void shutdown_server(umo_task_t *task, umo_event_t *event) {
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  bool flush = server->flushonshutdown;
  UMO_UNUSED(task);

  // The task manager gives up its exclusive task when it starts shutting every
  // task down; exclusive mode is only possible while it still has one.
  umo_task_t *excl = nullptr;
  // The task is fetched only to find out whether there still is one, and the reference is returned
  // at once. If there is none, the shutdown goes on without pausing the others.
  bool exclusive =
      ns_g_taskmgr != nullptr && umo_taskmgr_excltask(ns_g_taskmgr, &excl) == UMO_R_SUCCESS;
  if (excl != nullptr) umo_task_detach(&excl);
  if (exclusive) {
    umo_result_t result = umo_task_beginexclusive(server->task);
    RUNTIME_CHECK(result == UMO_R_SUCCESS);
  }
  LOGS(UMO_LOG_INFO, "shutting down%s", flush ? ": flushing changes" : "");

  seam_statschannels_shutdown(server);
  seam_controls_shutdown(server->controls);
  // The generation is ignored here, so the privileged ports are closed as well.
  end_reserved_dispatches(server, true);
  cleanup_session_key(server, server->mctx);
  if (ns_g_aclconfctx != nullptr) cfg_aclconfctx_detach(&ns_g_aclconfctx);
  // This pointer refers to a part of ns_g_config, so it is cleared before the tree is destroyed.
  // The parser goes last, as it is needed for that.
  ns_g_defaults = nullptr;
  if (ns_g_config != nullptr) cfg_obj_destroy(ns_g_parser, &ns_g_config);
  if (ns_g_parser != nullptr) cfg_parser_destroy(&ns_g_parser);

  for (dns_view_t *view = UMO_LIST_HEAD(server->viewlist); view != nullptr;
       view = UMO_LIST_HEAD(server->viewlist)) {
    UMO_LIST_UNLINK(server->viewlist, view, link);
    // With the flag set, pending zone changes are written out as the view is released. The list is
    // emptied either way, which ns_server_destroy insists on.
    if (flush)
      dns_view_flushanddetach(&view);
    else
      dns_view_detach(&view);
  }
  for (ns_cache_t *nsc = UMO_LIST_HEAD(server->cachelist); nsc != nullptr;
       nsc = UMO_LIST_HEAD(server->cachelist)) {
    UMO_LIST_UNLINK(server->cachelist, nsc, link);
    dns_cache_detach(&nsc->cache);
    umo_mem_put(server->mctx, nsc, sizeof(*nsc));
  }

  if (server->interface_timer != nullptr) umo_timer_detach(&server->interface_timer);
  if (server->heartbeat_timer != nullptr) umo_timer_detach(&server->heartbeat_timer);
  if (server->pps_timer != nullptr) umo_timer_detach(&server->pps_timer);

  seam_interfacemgr_shutdown(&server->interfacemgr);
  // Goes after the interface manager, which was given this object when it was created.
  seam_dispatchmgr_destroy();
  // The manager is only told to stop here. Its reference is kept until ns_server_destroy, since
  // zones can still be finishing their work.
  if (server->zonemgr != nullptr) dns_zonemgr_shutdown(server->zonemgr);

  if (ns_g_sessionkey != nullptr) dns_tsigkey_detach(&ns_g_sessionkey);
  if (ns_g_sessionkeyname != nullptr) {
    if (dns_name_dynamic(ns_g_sessionkeyname)) dns_name_free(ns_g_sessionkeyname, ns_g_mctx);
    umo_mem_put(ns_g_mctx, ns_g_sessionkeyname, sizeof(dns_name_t));
  }
  if (server->blackholeacl != nullptr) dns_acl_detach(&server->blackholeacl);
  if (server->in_roothints != nullptr) dns_db_detach(&server->in_roothints);

  // The pause ends before the task reference is given up: ending it needs the task, and the other
  // tasks have to run to finish their own shutdown.
  if (exclusive) umo_task_endexclusive(server->task);
  umo_task_detach(&server->task);
  umo_event_free(&event);
}

// =====================================================================================
// Create and destroy
// =====================================================================================

void ns_server_create(umo_mem_t *mctx, ns_server_t **serverp) {
  REQUIRE(serverp != nullptr && *serverp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(ns_server_t));
  if (mem == nullptr) fatal("allocating server object", UMO_R_NOMEMORY);
  // The object is built in memory from the server's context, so its members with constructors
  // start out properly. ns_server_destroy has to match this by calling the destructor and
  // returning the memory by hand.
  ns_server_t *server = new (mem) ns_server_t();
  server->mctx = mctx;
  server->task = nullptr;

  // These limits are only starting values. load_configuration replaces the maximum of each quota
  // with the configured one.
  CHECKFATAL(umo_quota_init(&server->xfroutquota, 10), "initializing quota");
  CHECKFATAL(umo_quota_init(&server->tcpquota, 10), "initializing quota");
  CHECKFATAL(umo_quota_init(&server->recursionquota, 100), "initializing quota");
  CHECKFATAL(dns_aclenv_init(mctx, &server->aclenv), "initializing ACL environment");
  server->zonemgr = nullptr;
  server->interfacemgr = nullptr;
  UMO_LIST_INIT(server->viewlist);
  server->in_roothints = nullptr;
  server->blackholeacl = nullptr;

  // Built once and shared by the views that have no hint zone. Views of later loads get the same
  // database, so it lives until the shutdown.
  CHECKFATAL(seam_rootns_create(&server->in_roothints), "setting up root hints");

  server->reload_event =
      umo_event_allocate(mctx, server, NS_EVENT_RELOAD, ns_server_reload, server,
                         sizeof(umo_event_t));
  if (server->reload_event == nullptr) fatal("allocating reload event", UMO_R_NOMEMORY);

  CHECKFATAL(dst_lib_init2(ns_g_mctx, ns_g_entropy, ns_g_engine, 1), "initializing DST");

  server->tkeyctx = nullptr;
  // Provides a context from the start. The load replaces it only when the configuration has
  // "options", so otherwise this one stays in use.
  CHECKFATAL(ns_tkeyctx_create(ns_g_mctx, ns_g_entropy, &server->tkeyctx), "creating TKEY context");

  // The task must be registered as the exclusive one before run_server is queued on it, since the
  // first load asks for exclusive mode.
  CHECKFATAL(umo_task_create(ns_g_taskmgr, 0, &server->task), "creating server task");
  umo_task_setname(server->task, "server", server);
  umo_taskmgr_setexcltask(ns_g_taskmgr, server->task);
  // The shutdown action is registered before the on-run action, so the task knows how to clean up
  // before it is given work.
  CHECKFATAL(umo_task_onshutdown(server->task, shutdown_server, server), "umo_task_onshutdown");
  CHECKFATAL(umo_app_onrun(ns_g_mctx, server->task, run_server, server), "umo_app_onrun");

  // Null marks what run_server has not created yet. shutdown_server tests for it, so a shutdown
  // that comes early is handled too.
  server->interface_timer = nullptr;
  server->heartbeat_timer = nullptr;
  server->pps_timer = nullptr;
  // 0 matches timers that are inactive. The first load then sees a difference for a configured
  // interval and arms the timer.
  server->interface_interval = 0;
  server->heartbeat_interval = 0;

  CHECKFATAL(dns_zonemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr,
                                &server->zonemgr),
             "dns_zonemgr_create");
  // A first size for the zone task pool. Each load sets it again from the number of zones it has
  // counted.
  CHECKFATAL(dns_zonemgr_setsize(server->zonemgr, 1000), "dns_zonemgr_setsize");

  // The file names set here and below are placeholders with the built-in names until the load
  // copies the configured ones over them through setstring, which frees these.
  server->statsfile = umo_mem_strdup(mctx, "tarnd.stats");
  CHECKFATAL(umo_stats_create(mctx, &server->sockstats, UMO_SOCKSTATSCOUNTER_MAX),
             "umo_stats_create");
  umo_socketmgr_setstats(ns_g_socketmgr, server->sockstats);

  server->tarnkeysfile = umo_mem_strdup(mctx, "tarn.keys");
  server->dumpfile = umo_mem_strdup(mctx, "tarnd_dump.db");
  server->secrootsfile = umo_mem_strdup(mctx, "tarnd.secroots");
  server->recfile = umo_mem_strdup(mctx, "tarnd.recursing");
  server->version_set = false;
  server->version = nullptr;
  server->hostname_set = false;
  server->hostname = nullptr;
  server->server_usehostname = false;
  server->server_id = nullptr;

  CHECKFATAL(umo_stats_create(mctx, &server->nsstats, ns_statscounter_max),
             "dns_stats_create (server)");
  CHECKFATAL(umo_stats_create(mctx, &server->rcvquerystats, NS_RCVQUERYSTATS_COUNT),
             "dns_stats_create (rcvquery)");
  CHECKFATAL(umo_stats_create(mctx, &server->opcodestats, NS_OPCODESTATS_COUNT),
             "dns_stats_create (opcode)");
  CHECKFATAL(umo_stats_create(mctx, &server->zonestats, DNS_ZONESTATS_COUNT),
             "dns_stats_create (zone)");
  CHECKFATAL(umo_stats_create(mctx, &server->resolverstats, NS_RESOLVERSTATS_COUNT),
             "dns_stats_create (resolver)");

  server->flushonshutdown = false;
  server->log_queries = false;
  CHECKFATAL(seam_controls_create(server, &server->controls), "ns_controls_create");

  server->dispatchgen = 0;
  UMO_LIST_INIT(server->dispatches);
  UMO_LIST_INIT(server->statschannels);
  UMO_LIST_INIT(server->cachelist);
  server->sessionkey = nullptr;
  server->session_keyfile = nullptr;
  server->session_keyname = nullptr;
  server->session_keyalg = 0;
  server->session_keybits = 0;
  server->pps_lastrequests = 0;
  server->pps_lasttick = {0, 0};
  server->pps.store(0);

  // Set last, so that a server counts as valid only when it has been completed. Functions that
  // check NS_SERVER_VALID stop on an object that has not come this far.
  server->magic = NS_SERVER_MAGIC;
  *serverp = server;
}

void ns_server_destroy(ns_server_t **serverp) {
  REQUIRE(serverp != nullptr && NS_SERVER_VALID(*serverp));
  ns_server_t *server = *serverp;
  umo_mem_t *mctx = server->mctx;

  seam_controls_destroy(&server->controls);
  umo_stats_detach(&server->nsstats);
  umo_stats_detach(&server->rcvquerystats);
  umo_stats_detach(&server->opcodestats);
  umo_stats_detach(&server->zonestats);
  umo_stats_detach(&server->resolverstats);
  umo_stats_detach(&server->sockstats);

  // These five names were set at creation and replaced by later loads, never cleared, so they are
  // freed without a test. The three after them may be null, as their options can be "none" or
  // absent.
  umo_mem_free(mctx, server->statsfile);
  umo_mem_free(mctx, server->tarnkeysfile);
  umo_mem_free(mctx, server->dumpfile);
  umo_mem_free(mctx, server->secrootsfile);
  umo_mem_free(mctx, server->recfile);
  if (server->version != nullptr) umo_mem_free(mctx, server->version);
  if (server->hostname != nullptr) umo_mem_free(mctx, server->hostname);
  if (server->server_id != nullptr) umo_mem_free(mctx, server->server_id);

  if (server->zonemgr != nullptr) dns_zonemgr_detach(&server->zonemgr);
  if (server->tkeyctx != nullptr) ns_tkeyctx_destroy(&server->tkeyctx);
  dst_lib_destroy();
  // The event is at home here unless a reload was queued or being handled, hence the test.
  if (server->reload_event != nullptr) umo_event_free(&server->reload_event);

  // Views and caches must have been released by shutdown_server. Freeing the server with entries
  // left would strand them, so the process stops here and shows the wrong order of calls.
  INSIST(UMO_LIST_EMPTY(server->viewlist));
  INSIST(UMO_LIST_EMPTY(server->cachelist));

  dns_aclenv_destroy(&server->aclenv);
  umo_quota_destroy(&server->recursionquota);
  umo_quota_destroy(&server->tcpquota);
  umo_quota_destroy(&server->xfroutquota);

  // Clearing the mark lets a later use of a stale pointer fail the validity check, as long as the
  // memory has not been given to something else.
  server->magic = 0;
  server->~ns_server_t();
  umo_mem_put(mctx, server, sizeof(ns_server_t));
  *serverp = nullptr;
}
