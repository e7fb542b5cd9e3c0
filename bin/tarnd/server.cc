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
#include <umo/stdio.h>
#include <umo/stdtime.h>
#include <umo/string.h>
#include <umo/task.h>
#include <umo/timer.h>
#include <umo/util.h>

#include <dns/acl.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <dns/view.h>
#include <dns/zonemgr.h>
#include <dst/dst.h>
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

std::atomic<uint32_t> ns_client_requests{0};

#define LOGS(level, ...) \
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, (level), __VA_ARGS__)

// =====================================================================================
// Seams: entry points of the modules beside the server core (the query service's
// interface manager and listen-on lists, the control and statistics channels, the
// lightweight resolver) and of library parts still being written (dispatches, the
// root hints database). Each stands where the real call goes and, until that
// module is built, does nothing visible except a debug line.
// =====================================================================================

static void seam_note(const char *what) {
  LOGS(UMO_LOG_DEBUG(1), "%s: not built yet", what);
}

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
// Building a configuration from the resolver file belongs to the lightweight
// resolver; without it a `plumed` that has no configuration file cannot start.
static umo_result_t seam_plumed_parseresolvconf(umo_mem_t *mctx, cfg_parser_t *parser,
                                                cfg_obj_t **configp) {
  UMO_UNUSED(mctx);
  UMO_UNUSED(parser);
  UMO_UNUSED(configp);
  seam_note("configuration from the resolver file");
  return UMO_R_NOTIMPLEMENTED;
}
static umo_result_t seam_interfacemgr_create(ns_interfacemgr_t **mgrp) {
  *mgrp = nullptr;
  return ns_interfacemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_socketmgr, ns_g_dispatchmgr, mgrp);
}
static void seam_interfacemgr_shutdown(ns_interfacemgr_t **mgrp) {
  if (*mgrp == nullptr) return;
  ns_interfacemgr_shutdown(*mgrp);
  ns_interfacemgr_detach(mgrp);
}
static umo_result_t seam_listenlist_fromconfig(const cfg_obj_t *listenon, const cfg_obj_t *config,
                                               int family, ns_listenlist_t **listp) {
  UMO_UNUSED(family);
  *listp = nullptr;
  return ns_listenlist_fromconfig(listenon, config, ns_g_aclconfctx, ns_g_mctx, listp);
}
static umo_result_t seam_listenlist_default(in_port_t port, bool enabled,
                                            ns_listenlist_t **listp) {
  *listp = nullptr;
  return ns_listenlist_default(ns_g_mctx, port, enabled, listp);
}
// Installs the load's list and drops the load's reference to it.
static void seam_interfacemgr_setlistenon(int family, ns_listenlist_t *list) {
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
  if (ns_g_server == nullptr || ns_g_server->interfacemgr == nullptr) return;
  ns_interfacemgr_scan(ns_g_server->interfacemgr, verbose);
  umo_boolean_t match_mapped = ns_g_server->aclenv.match_mapped;
  dns_aclenv_copy(&ns_g_server->aclenv, ns_interfacemgr_getaclenv(ns_g_server->interfacemgr));
  ns_g_server->aclenv.match_mapped = match_mapped;
}
static void seam_adjust_interfaces(void) {}
static umo_result_t seam_dispatchmgr_create(void) {
  seam_note("dispatch manager");
  return UMO_R_SUCCESS;
}
static void seam_dispatchmgr_destroy(void) {}
static void seam_dispatchmgr_setblackhole(dns_acl_t *acl) { UMO_UNUSED(acl); }
static void seam_dispatchmgr_setavailports(umo_portset_t *v4, umo_portset_t *v6) {
  UMO_UNUSED(v4);
  UMO_UNUSED(v6);
}
static umo_result_t seam_dispatch_getudp(const umo_sockaddr_t *addr, dns_dispatch_t **dispp) {
  UMO_UNUSED(addr);
  *dispp = nullptr;
  return UMO_R_NOTIMPLEMENTED;
}
static void seam_dispatch_detach(dns_dispatch_t **dispp) { *dispp = nullptr; }
static umo_result_t seam_rootns_create(dns_db_t **dbp) {
  *dbp = nullptr;
  return UMO_R_SUCCESS;
}

// =====================================================================================
// Small helpers
// =====================================================================================

[[noreturn]] static void fatal(const char *msg, umo_result_t result) {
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

#define CHECKFATAL(op, msg)                             \
  do {                                                  \
    umo_result_t r_ = (op);                             \
    if (r_ != UMO_R_SUCCESS) fatal((msg), r_);          \
  } while (0)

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
  if (cfg_obj_isvoid(obj)) return setstring(server, field, nullptr);
  return setstring(server, field, cfg_obj_asstring(obj));
}

static int count_zones(const cfg_obj_t *conf) {
  const cfg_obj_t *zonelist = nullptr;
  if (conf == nullptr || cfg_map_get(conf, "zone", &zonelist) != UMO_R_SUCCESS) return 0;
  return ns_config_listcount(zonelist);
}

// =====================================================================================
// Session key
// =====================================================================================

static void cleanup_session_key(ns_server_t *server, umo_mem_t *mctx) {
  if (server->session_keyfile != nullptr) {
    (void)umo_file_remove(server->session_keyfile);
    umo_mem_free(mctx, server->session_keyfile);
  }
  if (server->session_keyname != nullptr) {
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
  bool deleteold = false;
  bool createnew = false;
  std::string file, keynamestr, algstr;
  dns_fixedname_t fname;
  dns_name_t *keyname = nullptr;
  unsigned int algtype = 0;
  uint16_t bits = 0;
  dns_tsigkey_t *key = nullptr;  // the new key
  std::string secret;            // its secret in base64
  ~session_key_plan() {
    if (key != nullptr) dns_tsigkey_detach(&key);
    std::fill(secret.begin(), secret.end(), '\0');
  }
};

// The session key the views of this load trust.
static dns_tsigkey_t *load_sessionkey = nullptr;
static const dns_name_t *load_sessionkeyname = nullptr;

static umo_result_t generate_session_key(session_key_plan *plan, const dns_name_t *algname,
                                         umo_mem_t *mctx) {
  dst_key_t *key = nullptr;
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
  umo_buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret) - 1);
  {
    umo_region_t r = key_rawregion;
    result = umo_base64_totext(&r, -1, "", &key_txtbuffer);
  }
  if (result != UMO_R_SUCCESS) goto cleanup;
  plan->secret.assign(key_txtsecret, umo_buffer_usedlength(&key_txtbuffer));

  // The ring's key keeps the secret itself; the generated key only made it.
  umo_stdtime_get(&now);
  result = dns_tsigkey_create(plan->keyname, algname, key_rawregion.base,
                              static_cast<int>(key_rawregion.length), false, nullptr, now, now,
                              mctx, nullptr, &plan->key);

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
  if (result == UMO_R_SUCCESS) result = cresult;
  if (result != UMO_R_SUCCESS) (void)umo_file_remove(plan->file.c_str());
  return result;
}

// The shortest session key accepted: it authorises every update a "local"
// update policy allows, so it is held to at least 128 bits and half the hash.
static uint16_t session_key_floor(unsigned int algtype) {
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
  const char *keyfile = ns_g_defaultsessionkeyfile;
  if (ns_config_get(maps, "session-keyfile", &obj) == UMO_R_SUCCESS)
    keyfile = cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj);

  obj = nullptr;
  umo_result_t result = ns_config_get(maps, "session-keyname", &obj);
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
  if (result == UMO_R_SUCCESS && bits < session_key_floor(algtype)) result = UMO_R_RANGE;
  if (result != UMO_R_SUCCESS) {
    const char *s = server->session_keyfile != nullptr ? " (keeping current key)" : "";
    cfg_obj_log(obj, ns_g_lctx, UMO_LOG_ERROR,
                "session-keyalg: unsupported or unknown algorithm '%s'%s", algstr, s);
    return result;
  }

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
  if (!plan->createnew) return UMO_R_SUCCESS;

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
  if (plan->deleteold || (plan->createnew && server->session_keyfile != nullptr)) {
    INSIST(server->session_keyfile != nullptr && server->session_keyname != nullptr &&
           server->sessionkey != nullptr);
    cleanup_session_key(server, mctx);
  }
  if (!plan->createnew || plan->key == nullptr) return;
  umo_result_t result = write_session_key(plan);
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
  plan->key = nullptr;
}

// =====================================================================================
// Reserved dispatches
// =====================================================================================

void ns_add_reserved_dispatch(ns_server_t *server, const umo_sockaddr_t *addr) {
  REQUIRE(NS_SERVER_VALID(server));
  in_port_t port = umo_sockaddr_getport(addr);
  if (port == 0 || port >= 1024) return;
  for (ns_dispatch_t *d = UMO_LIST_HEAD(server->dispatches); d != nullptr;
       d = UMO_LIST_NEXT(d, link)) {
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
  umo_result_t result = UMO_R_NOTIMPLEMENTED;
  int pf = umo_sockaddr_pf(addr);
  if (pf == PF_INET || pf == PF_INET6) result = seam_dispatch_getudp(addr, &d->dispatch);
  if (result != UMO_R_SUCCESS) {
    char text[UMO_SOCKADDR_FORMATSIZE];
    umo_sockaddr_format(addr, text, sizeof(text));
    umo_mem_put(server->mctx, d, sizeof(*d));
    LOGS(UMO_LOG_WARNING, "unable to create dispatch for reserved port %s: %s", text,
         umo_result_totext(result));
    return;
  }
  UMO_LIST_PREPEND(server->dispatches, d, link);
}

static void start_reserved_dispatches(ns_server_t *server) { server->dispatchgen++; }

static void end_reserved_dispatches(ns_server_t *server, bool all) {
  ns_dispatch_t *d, *next;
  for (d = UMO_LIST_HEAD(server->dispatches); d != nullptr; d = next) {
    next = UMO_LIST_NEXT(d, link);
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
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  umo_event_free(&event);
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
  uint32_t requests = ns_client_requests.load(std::memory_order_relaxed);
  umo_time_t now;
  if (umo_time_now(&now) == UMO_R_SUCCESS) {
    uint64_t usecs = umo_time_microdiff(&now, &server->pps_lasttick);
    uint64_t secs = usecs / 1000000;
    if (secs == 0) secs = 1;
    server->pps.store((requests - server->pps_lastrequests) / secs, std::memory_order_relaxed);
    server->pps_lasttick = now;
  }
  server->pps_lastrequests = requests;
  UMO_UNUSED(task);
}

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
  if (result == UMO_R_SUCCESS) *current = interval;
  return result;
}

// =====================================================================================
// Views
// =====================================================================================


static umo_result_t get_viewinfo(const cfg_obj_t *vconfig, const char **namep,
                                 dns_rdataclass_t *classp) {
  if (vconfig == nullptr) {
    *namep = "_default";
    *classp = dns_rdataclass_in;
    return UMO_R_SUCCESS;
  }
  *namep = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
  return ns_config_getclass(cfg_tuple_get(vconfig, "class"), dns_rdataclass_in, classp);
}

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
  if (result == UMO_R_SUCCESS) {
    dns_view_detach(&view);
    return UMO_R_EXISTS;
  }
  if (result != UMO_R_NOTFOUND) return result;
  result = dns_view_create(ns_g_mctx, rdclass, name, &view);
  if (result != UMO_R_SUCCESS) return result;
  UMO_LIST_APPEND(*viewlist, view, link);
  dns_view_attach(view, viewp);
  return UMO_R_SUCCESS;
}

// An access list of the view: its statement's options, then the global options
// (never the built-in defaults; for those callers pass no view and the defaults'
// configuration). An absent option leaves the field empty.
static umo_result_t configure_view_acl(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                       const char *aclname, const char *acltuplename,
                                       cfg_aclconfctx_t *actx, umo_mem_t *mctx, dns_acl_t **aclp) {
  if (*aclp != nullptr) dns_acl_detach(aclp);
  const cfg_obj_t *maps[3];
  int i = 0;
  if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
  const cfg_obj_t *options = nullptr;
  if (config != nullptr && cfg_map_get(config, "options", &options) == UMO_R_SUCCESS)
    maps[i++] = options;
  maps[i] = nullptr;
  const cfg_obj_t *aclobj = nullptr;
  if (ns_config_get(maps, aclname, &aclobj) != UMO_R_SUCCESS) return UMO_R_SUCCESS;
  if (acltuplename != nullptr) {
    aclobj = cfg_tuple_get(aclobj, acltuplename);
    if (aclobj == nullptr || cfg_obj_isvoid(aclobj)) return UMO_R_SUCCESS;
  }
  return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 0, aclp);
}

// One view from its statement (or the top level for "_default", or a built-in
// view): the port, its zones, the key ring with the session key, the access
// lists and the switches query processing reads. The view's caches, resolvers,
// trust anchors and policies come with the resolver and the query service.
static umo_result_t configure_view(dns_view_t *view, const cfg_obj_t *config,
                                   const cfg_obj_t *vconfig, ns_cachelist_t *cachelist,
                                   const cfg_obj_t *tarnkeys, umo_mem_t *mctx,
                                   cfg_aclconfctx_t *actx, bool need_hints) {
  UMO_UNUSED(cachelist);
  UMO_UNUSED(tarnkeys);
  UMO_UNUSED(need_hints);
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
  if (result == UMO_R_SUCCESS && view->queryacl == nullptr)
    result = configure_view_acl(nullptr, ns_g_config, "allow-query", nullptr, actx, mctx,
                                &view->queryacl);
  if (result != UMO_R_SUCCESS) return result;

  // 7. Zones.
  const cfg_obj_t *zonelist = nullptr;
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
  view->enablevalidation = cfg_obj_isboolean(obj) ? cfg_obj_asboolean(obj) : true;
  view->maxcachettl = cfg_obj_asuint32(get("max-cache-ttl"));
  view->maxncachettl = cfg_obj_asuint32(get("max-ncache-ttl"));
  if (view->maxncachettl > 7 * 24 * 3600) view->maxncachettl = 7 * 24 * 3600;

  // 18.
  uint32_t udpsize = cfg_obj_asuint32(get("max-udp-size"));
  if (udpsize < 512) udpsize = 512;
  if (udpsize > 4096) udpsize = 4096;
  view->maxudp = static_cast<uint16_t>(udpsize);
  uint32_t maxbits = cfg_obj_asuint32(get("max-rsa-exponent-size"));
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
  result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  if (result != UMO_R_SUCCESS && result != UMO_R_NOTFOUND) return result;
  if (pview != nullptr) {
    dns_tsig_keyring_t *dynring = nullptr;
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
  if (result == UMO_R_SUCCESS)
    result = configure_view_acl(vconfig, config, "match-destinations", nullptr, actx, mctx,
                                &view->matchdestinations);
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
  if (result == UMO_R_SUCCESS && strcmp(view->name, "_tarn") != 0) {
    result = configure_view_acl(vconfig, config, "allow-recursion", nullptr, actx, mctx,
                                &view->recursionacl);
    if (result == UMO_R_SUCCESS)
      result = configure_view_acl(vconfig, config, "allow-recursion-on", nullptr, actx, mctx,
                                  &view->recursiononacl);
  }
  if (result != UMO_R_SUCCESS) return result;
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
    if (*z.field != nullptr) continue;
    result = configure_view_acl(nullptr, ns_g_config, z.option, nullptr, actx, mctx, z.field);
    if (result != UMO_R_SUCCESS) return result;
  }

  // 30.
  view->provideixfr = cfg_obj_asboolean(get("provide-ixfr"));
  view->requestnsid = cfg_obj_asboolean(get("request-nsid"));

  // 31.
  obj = get("filter-aaaa-on-v4");
  if (cfg_obj_isboolean(obj))
    view->v4_aaaa = cfg_obj_asboolean(obj) ? dns_v4_aaaa_filter : dns_v4_aaaa_ok;
  else
    view->v4_aaaa = dns_v4_aaaa_break_dnssec;
  result = configure_view_acl(vconfig, config, "filter-aaaa", nullptr, actx, mctx,
                              &view->v4_aaaa_acl);
  if (result != UMO_R_SUCCESS) return result;

  // 32.
  view->enablednssec = cfg_obj_asboolean(get("dnssec-enable"));

  // 33.
  obj = nullptr;
  view->preferred_glue = 0;
  if (ns_config_get(maps, "preferred-glue", &obj) == UMO_R_SUCCESS) {
    const char *word = cfg_obj_asstring(obj);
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
  if (dns_zone_getview(zone) != view) return UMO_R_SUCCESS;
  const char *type;
  switch (dns_zone_gettype(zone)) {
    case dns_zone_master: type = "master"; break;
    case dns_zone_slave: type = "slave"; break;
    case dns_zone_stub: type = "stub"; break;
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
  UMO_UNUSED(arg);
  REQUIRE(strcasecmp("directory", clausename) == 0);
  const char *directory = cfg_obj_asstring(obj);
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
  umo_quota_max(quota, cfg_obj_asuint32(obj));
}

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
    LOGS(UMO_LOG_INFO, msg, low, high);
  }
  ports = nullptr;
  if (ns_config_get(maps, avoid, &ports) == UMO_R_SUCCESS) portset_fromconf(set, ports, false);
  return UMO_R_SUCCESS;
}

static umo_result_t load_configuration(const char *filename, ns_server_t *server,
                                       bool first_time) {
  cfg_parser_t *conf_parser = nullptr, *tarnkeys_parser = nullptr;
  cfg_obj_t *config = nullptr, *tarnkeys = nullptr;
  const cfg_obj_t *options = nullptr, *obj = nullptr, *logobj = nullptr;
  const cfg_obj_t *maps[3];
  umo_portset_t *v4portset = nullptr, *v6portset = nullptr;
  umo_logconfig_t *logc = nullptr;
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
    cfg_parser_setcallback(conf_parser, directory_callback, nullptr);
    result = cfg_parse_file(conf_parser, filename, &cfg_type_tarndconf, &config);
  }
  // Only the lightweight resolver configures itself from the resolver file when
  // its own file is missing; the name server needs its configuration.
  if (ns_g_plumedonly &&
      (plumed_g_useresolvconf || (!ns_g_conffileset && result == UMO_R_FILENOTFOUND))) {
    LOGS(UMO_LOG_INFO, "loading configuration from '%s'", plumed_g_resolvconffile);
    if (conf_parser != nullptr) cfg_parser_destroy(&conf_parser);
    result = cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser);
    if (result != UMO_R_SUCCESS) goto cleanup;
    result = seam_plumed_parseresolvconf(ns_g_mctx, conf_parser, &config);
  }
  if (result != UMO_R_SUCCESS) goto cleanup;

  // 7. The whole tree checked before anything is applied.
  result = tarn9_check_tarndconf(config, ns_g_lctx, ns_g_mctx);
  if (result != UMO_R_SUCCESS) goto cleanup;

  // 8. The option lookup list.
  i = 0;
  options = nullptr;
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
  seam_dispatchmgr_setavailports(v4portset, v6portset);

  // 19. EDNS UDP size.
  {
    obj = nullptr;
    result = ns_config_get(maps, "edns-udp-size", &obj);
    INSIST(result == UMO_R_SUCCESS);
    uint32_t udpsize = cfg_obj_asuint32(obj);
    if (udpsize < 512) udpsize = 512;
    if (udpsize > 4096) udpsize = 4096;
    ns_g_udpsize = static_cast<uint16_t>(udpsize);
  }

  // 20. The zone manager's limits.
  obj = nullptr;
  (void)ns_config_get(maps, "transfers-in", &obj);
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
    ns_g_listen = (backlog > 0 && backlog < 10) ? 10 : backlog;
  }

  // 23-24. Listen-on lists. A list that cannot be built fails the load: the
  // server must not report "running" while listening nowhere.
  {
    struct {
      const char *option;
      int family;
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
    result = reset_interval_timer(server->interface_timer, &server->interface_interval,
                                  cfg_obj_asuint32(obj));
    if (result != UMO_R_SUCCESS) goto cleanup;
    obj = nullptr;
    result = ns_config_get(maps, "heartbeat-interval", &obj);
    INSIST(result == UMO_R_SUCCESS);
    result = reset_interval_timer(server->heartbeat_timer, &server->heartbeat_interval,
                                  cfg_obj_asuint32(obj));
    if (result != UMO_R_SUCCESS) goto cleanup;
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
  if (ns_config_get(maps, "pid-file", &obj) == UMO_R_SUCCESS)
    ns_os_writepidfile(cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj), first_time);
  else
    ns_os_writepidfile(ns_g_plumedonly ? plumed_g_defaultpidfile : ns_g_defaultpidfile,
                       first_time);

  // 30. The session key; its failures are logged there and never fail the load.
  (void)configure_session_key(maps, server, ns_g_mctx, &sessionplan);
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
    RUNTIME_CHECK(result == UMO_R_SUCCESS);
    for (const cfg_listelt_t *e = cfg_list_first(builtin_views); e != nullptr;
         e = cfg_list_next(e)) {
      const cfg_obj_t *vconfig = cfg_listelt_value(e);
      result = create_view(vconfig, &builtin_viewlist, &view);
      if (result != UMO_R_SUCCESS) goto cleanup;
      result = configure_view(view, config, vconfig, &cachelist, tarnkeys, ns_g_mctx,
                              ns_g_aclconfctx, false);
      if (result == UMO_R_SUCCESS) dns_view_freeze(view);
      dns_view_detach(&view);
      if (result != UMO_R_SUCCESS) goto cleanup;
    }
    UMO_LIST_APPENDLIST(viewlist, builtin_viewlist, link);

    // 35. The swap: from here on the new views serve.
    ns_viewlist_t tmpviewlist = server->viewlist;
    server->viewlist = viewlist;
    viewlist = tmpviewlist;
    ns_cachelist_t tmpcachelist = server->cachelist;
    server->cachelist = cachelist;
    cachelist = tmpcachelist;
    swapped = true;
    commit_session_key(server, &sessionplan, ns_g_mctx);
  }

  // 36. TKEY.
  if (options != nullptr) {
    ns_tkeyctx_t *t = nullptr;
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
    logc = nullptr;
    LOGS(UMO_LOG_DEBUG(1), "now using logging configuration from config file");
  }

  // 43. Query logging, read at the first load only.
  if (first_time) {
    obj = nullptr;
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
    if (result == UMO_R_SUCCESS && strcmp(view->name, "_tarn") != 0)
      (void)dns_zt_apply(view->zonetable, false, removed, view);
    dns_view_detach(&view);
  }
  for (ns_cache_t *nsc = UMO_LIST_HEAD(cachelist); nsc != nullptr;
       nsc = UMO_LIST_HEAD(cachelist)) {
    UMO_LIST_UNLINK(cachelist, nsc, link);
    dns_cache_detach(&nsc->cache);
    umo_mem_put(server->mctx, nsc, sizeof(*nsc));
  }

  // Only a load that paused the other tasks may move the listeners.
  if (exclusive && umo_net_probeipv6() == UMO_R_SUCCESS) seam_adjust_interfaces();
  if (exclusive) umo_task_endexclusive(server->task);

  if (result != UMO_R_SUCCESS) {
    if (swapped && !first_time)
      LOGS(UMO_LOG_WARNING,
           "the new views are in force, but the settings after them were not applied");
    if (!first_time && olddir >= 0 && fchdir(olddir) != 0)
      LOGS(UMO_LOG_ERROR, "could not return to the previous working directory: %s",
           strerror(errno));
  }
  if (olddir >= 0) close(olddir);

  load_sessionkey = nullptr;
  load_sessionkeyname = nullptr;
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
  CHECKFATAL(dns_zonemgr_forcemaint(server->zonemgr), "forcing zone maintenance");
  ns_os_started();
  LOGS(UMO_LOG_NOTICE, "running");
}

static void zoneload_release(ns_zoneload_t *zl) {
  if (zl->refs.fetch_sub(1) != 1) return;
  ns_server_t *server = zl->server;
  bool first = zl->first_start;
  umo_mem_put(server->mctx, zl, sizeof(*zl));
  if (first) zones_loaded(server);
}

static void view_loaded(void *arg) { zoneload_release(static_cast<ns_zoneload_t *>(arg)); }

static umo_result_t load_zones(ns_server_t *server, bool init) {
  ns_zoneload_t *zl = static_cast<ns_zoneload_t *>(umo_mem_get(server->mctx, sizeof(*zl)));
  if (zl == nullptr) return UMO_R_NOMEMORY;
  zl->server = server;
  zl->first_start = init;
  zl->refs.store(1);

  umo_result_t result = umo_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == UMO_R_SUCCESS);

  for (dns_view_t *view = UMO_LIST_HEAD(server->viewlist); view != nullptr;
       view = UMO_LIST_NEXT(view, link)) {
    if (view->managed_keys != nullptr) {
      result = dns_zone_load(view->managed_keys);
      if (result != UMO_R_SUCCESS && result != DNS_R_UPTODATE && result != DNS_R_CONTINUE) break;
    }
    if (view->redirect != nullptr) {
      result = dns_zone_load(view->redirect);
      if (result != UMO_R_SUCCESS && result != DNS_R_UPTODATE && result != DNS_R_CONTINUE) break;
    }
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
  if (!last && init) umo_taskmgr_setmode(ns_g_taskmgr, umo_taskmgrmode_privileged);
  umo_task_endexclusive(server->task);
  zoneload_release(zl);
  return result;
}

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
    result = UMO_R_SUCCESS;
  }
  if (result == UMO_R_SUCCESS) dns_zonemgr_resumexfrs(server->zonemgr);
  umo_task_endexclusive(server->task);
  return result;
}

static umo_result_t loadconfig(ns_server_t *server) {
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
  if (result != UMO_R_SUCCESS) return result;
  result = load_zones(server, false);
  if (result != UMO_R_SUCCESS)
    LOGS(UMO_LOG_ERROR, "reloading zones failed: %s", umo_result_totext(result));
  else
    LOGS(UMO_LOG_INFO, "reloading zones succeeded");
  return result;
}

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
  INSIST(task == server->task);
  LOGS(UMO_LOG_INFO, "received SIGHUP signal to reload zones");
  (void)ns_server_reloadall(server);
  std::lock_guard<std::mutex> guard(server->reload_event_lock);
  INSIST(server->reload_event == nullptr);
  server->reload_event = event;
}

void ns_server_reloadwanted(ns_server_t *server) {
  std::lock_guard<std::mutex> guard(server->reload_event_lock);
  if (server->reload_event != nullptr) umo_task_send(server->task, &server->reload_event);
}

void ns_server_flushonshutdown(ns_server_t *server, bool flush) {
  REQUIRE(NS_SERVER_VALID(server));
  server->flushonshutdown = flush;
}

// =====================================================================================
// Run and shutdown
// =====================================================================================

static void run_server(umo_task_t *task, umo_event_t *event) {
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  INSIST(task == server->task);
  umo_event_free(&event);

  CHECKFATAL(seam_dispatchmgr_create(), "creating dispatch manager");
  CHECKFATAL(seam_interfacemgr_create(&server->interfacemgr), "creating interface manager");

  CHECKFATAL(umo_timer_create(ns_g_timermgr, umo_timertype_inactive, nullptr, nullptr,
                              server->task, interface_timer_tick, server, &server->interface_timer),
             "creating interface timer");
  CHECKFATAL(umo_timer_create(ns_g_timermgr, umo_timertype_inactive, nullptr, nullptr,
                              server->task, heartbeat_timer_tick, server, &server->heartbeat_timer),
             "creating heartbeat timer");
  CHECKFATAL(umo_timer_create(ns_g_timermgr, umo_timertype_inactive, nullptr, nullptr,
                              server->task, pps_timer_tick, server, &server->pps_timer),
             "creating pps timer");

  CHECKFATAL(cfg_parser_create(ns_g_mctx, nullptr, &ns_g_parser),
             "creating default configuration parser");

  CHECKFATAL(load_configuration(ns_g_plumedonly ? plumed_g_conffile : ns_g_conffile, server, true),
             "loading configuration");

  umo_hash_init();
  CHECKFATAL(load_zones(server, true), "loading zones");
}

static void shutdown_server(umo_task_t *task, umo_event_t *event) {
  ns_server_t *server = static_cast<ns_server_t *>(event->ev_arg);
  bool flush = server->flushonshutdown;
  UMO_UNUSED(task);

  // The task manager gives up its exclusive task when it starts shutting every
  // task down; exclusive mode is only possible while it still has one.
  umo_task_t *excl = nullptr;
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
  end_reserved_dispatches(server, true);
  cleanup_session_key(server, server->mctx);
  if (ns_g_aclconfctx != nullptr) cfg_aclconfctx_detach(&ns_g_aclconfctx);
  ns_g_defaults = nullptr;
  if (ns_g_config != nullptr) cfg_obj_destroy(ns_g_parser, &ns_g_config);
  if (ns_g_parser != nullptr) cfg_parser_destroy(&ns_g_parser);

  for (dns_view_t *view = UMO_LIST_HEAD(server->viewlist); view != nullptr;
       view = UMO_LIST_HEAD(server->viewlist)) {
    UMO_LIST_UNLINK(server->viewlist, view, link);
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
  seam_dispatchmgr_destroy();
  if (server->zonemgr != nullptr) dns_zonemgr_shutdown(server->zonemgr);

  if (ns_g_sessionkey != nullptr) dns_tsigkey_detach(&ns_g_sessionkey);
  if (ns_g_sessionkeyname != nullptr) {
    if (dns_name_dynamic(ns_g_sessionkeyname)) dns_name_free(ns_g_sessionkeyname, ns_g_mctx);
    umo_mem_put(ns_g_mctx, ns_g_sessionkeyname, sizeof(dns_name_t));
  }
  if (server->blackholeacl != nullptr) dns_acl_detach(&server->blackholeacl);
  if (server->in_roothints != nullptr) dns_db_detach(&server->in_roothints);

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
  ns_server_t *server = new (mem) ns_server_t();
  server->mctx = mctx;
  server->task = nullptr;

  CHECKFATAL(umo_quota_init(&server->xfroutquota, 10), "initializing quota");
  CHECKFATAL(umo_quota_init(&server->tcpquota, 10), "initializing quota");
  CHECKFATAL(umo_quota_init(&server->recursionquota, 100), "initializing quota");
  CHECKFATAL(dns_aclenv_init(mctx, &server->aclenv), "initializing ACL environment");
  server->zonemgr = nullptr;
  server->interfacemgr = nullptr;
  UMO_LIST_INIT(server->viewlist);
  server->in_roothints = nullptr;
  server->blackholeacl = nullptr;

  CHECKFATAL(seam_rootns_create(&server->in_roothints), "setting up root hints");

  server->reload_event =
      umo_event_allocate(mctx, server, NS_EVENT_RELOAD, ns_server_reload, server,
                         sizeof(umo_event_t));
  if (server->reload_event == nullptr) fatal("allocating reload event", UMO_R_NOMEMORY);

  CHECKFATAL(dst_lib_init2(ns_g_mctx, ns_g_entropy, ns_g_engine, 1), "initializing DST");

  server->tkeyctx = nullptr;
  CHECKFATAL(ns_tkeyctx_create(ns_g_mctx, ns_g_entropy, &server->tkeyctx), "creating TKEY context");

  CHECKFATAL(umo_task_create(ns_g_taskmgr, 0, &server->task), "creating server task");
  umo_task_setname(server->task, "server", server);
  umo_taskmgr_setexcltask(ns_g_taskmgr, server->task);
  CHECKFATAL(umo_task_onshutdown(server->task, shutdown_server, server), "umo_task_onshutdown");
  CHECKFATAL(umo_app_onrun(ns_g_mctx, server->task, run_server, server), "umo_app_onrun");

  server->interface_timer = nullptr;
  server->heartbeat_timer = nullptr;
  server->pps_timer = nullptr;
  server->interface_interval = 0;
  server->heartbeat_interval = 0;

  CHECKFATAL(dns_zonemgr_create(ns_g_mctx, ns_g_taskmgr, ns_g_timermgr, ns_g_socketmgr,
                                &server->zonemgr),
             "dns_zonemgr_create");
  CHECKFATAL(dns_zonemgr_setsize(server->zonemgr, 1000), "dns_zonemgr_setsize");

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
  if (server->reload_event != nullptr) umo_event_free(&server->reload_event);

  INSIST(UMO_LIST_EMPTY(server->viewlist));
  INSIST(UMO_LIST_EMPTY(server->cachelist));

  dns_aclenv_destroy(&server->aclenv);
  umo_quota_destroy(&server->recursionquota);
  umo_quota_destroy(&server->tcpquota);
  umo_quota_destroy(&server->xfroutquota);

  server->magic = 0;
  server->~ns_server_t();
  umo_mem_put(mctx, server, sizeof(ns_server_t));
  *serverp = nullptr;
}
