// Views: creation with the defaults, the two reference counts, the zone table
// and its asynchronous load, the key rings (with the saving and restoring of the
// dynamic keys), the cache hooks, delegation-only names and view lists.
//
// Much of what a view holds belongs to modules that are built on top of this one
// (resolver, address database, forwarders, peers, ordering, policies). The view
// releases those through the modules' own calls, declared weak here so that a
// program without those modules links; a module that is linked in is used.
#include <dns/view.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include <umo/assertions.h>
#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/digest.h>
#include <umo/event.h>
#include <umo/file.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/region.h>
#include <umo/result.h>
#include <umo/stats.h>
#include <umo/stdtime.h>
#include <umo/task.h>
#include <umo/util.h>

#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/keytable.h>
#include <dns/rdataset.h>
#include <dns/request.h>
#include <dns/resolver.h>
#include <dns/log.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <dns/zt.h>

// Calls of modules layered on views (see the top of this file).
void dns_resolver_shutdown(dns_resolver_t *res) __attribute__((weak));
void dns_resolver_detach(dns_resolver_t **resp) __attribute__((weak));
void dns_resolver_freeze(dns_resolver_t *res) __attribute__((weak));
void dns_resolver_flushbadcache(dns_resolver_t *res, const dns_name_t *name) __attribute__((weak));
void dns_adb_shutdown(dns_adb_t *adb) __attribute__((weak));
void dns_adb_detach(dns_adb_t **adbp) __attribute__((weak));
void dns_adb_flush(dns_adb_t *adb) __attribute__((weak));
void dns_adb_flushname(dns_adb_t *adb, const dns_name_t *name) __attribute__((weak));
void dns_requestmgr_shutdown(dns_requestmgr_t *mgr) __attribute__((weak));
void dns_requestmgr_detach(dns_requestmgr_t **mgrp) __attribute__((weak));
void dns_acache_detach(dns_acache_t **acachep) __attribute__((weak));
umo_result_t dns_fwdtable_create(umo_mem_t *mctx, dns_fwdtable_t **fwdtablep) __attribute__((weak));
void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep) __attribute__((weak));
void dns_peerlist_detach(dns_peerlist_t **listp) __attribute__((weak));
void dns_order_detach(dns_order_t **orderp) __attribute__((weak));
void dns_keytable_detach(dns_keytable_t **tablep) __attribute__((weak));
void dns_rbt_destroy(dns_rbt_t **rbtp) __attribute__((weak));
void dns_dlzdestroy(dns_dlzdb_t **dbp) __attribute__((weak));
// Release the view's policy zones, DNS64 prefixes and rate limiter.
void dns_rpz_view_destroy(dns_view_t *view) __attribute__((weak));
void dns_dns64_view_destroy(dns_view_t *view) __attribute__((weak));
void dns_rrl_view_destroy(dns_view_t *view) __attribute__((weak));

struct dns_view_private {
  std::mutex lock;
  std::set<std::string> delonly;      // names by their folded wire form
  std::set<std::string> rootexclude;
  bool rootdelonly = false;
  // The view keeps the key file of its name: it restored from it or took over a
  // ring that came from it. Other views (tools, tests) leave the file alone unless
  // they have keys to save.
  bool keysfile = false;
};

namespace {

#define REQUIRE_VIEW(v) REQUIRE(DNS_VIEW_VALID(v))

void vlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vlog(int level, const char *fmt, ...) {
  if (dns_lctx == nullptr) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  umo_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_VIEW, level, "%s", buf);
}

std::string namekey(const dns_name_t *name) {
  std::string k(reinterpret_cast<const char *>(name->ndata), name->length);
  for (char &c : k)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return k;
}

// A file name made from the view name: the name itself when it is made of
// [A-Za-z0-9._-], else its SHA-256 in hex (so no view name can reach outside the
// working directory or into another file).
std::string filebase(const char *name) {
  bool plain = *name != '\0';
  for (const char *p = name; *p != '\0' && plain; p++) {
    char c = *p;
    plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-';
  }
  if (plain) return name;
  char hex[65];
  umo_sha256_data(reinterpret_cast<const unsigned char *>(name), strlen(name), hex);
  return hex;
}

// --- Saving and restoring the dynamic keys -------------------------------------------
// One key per line: name, creator ("-" for none), inception, expiry, algorithm,
// secret in base64. Only keys made by TKEY are kept; they expire on their own.

std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE * 4];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  if (dns_name_totext(name, false, &b) != UMO_R_SUCCESS) return std::string();
  return std::string(buf, umo_buffer_usedlength(&b));
}

struct KeyDump {
  std::string text;
  umo_stdtime_t now;
};

umo_result_t dump_key(void *arg, const dns_name_t *name, dns_tsigkey_t *key) {
  auto *d = static_cast<KeyDump *>(arg);
  if (!key->generated || key->secret == nullptr || key->deleted.load() ||
      dns_tsigkey_isexpired(key, d->now))
    return UMO_R_SUCCESS;
  std::string n = nametext(name);
  std::string creator = key->creator != nullptr ? nametext(key->creator) : "-";
  std::string alg = nametext(key->algorithm);
  std::string secret(key->secretlen * 2 + 8, '\0');
  umo_buffer_t b;
  umo_buffer_init(&b, secret.data(), unsigned(secret.size()));
  umo_region_t r{key->secret, key->secretlen};
  if (n.empty() || creator.empty() || alg.empty() ||
      umo_base64_totext(&r, 0, nullptr, &b) != UMO_R_SUCCESS)
    return UMO_R_SUCCESS;
  secret.resize(umo_buffer_usedlength(&b));
  char times[64];
  snprintf(times, sizeof(times), " %u %u ", key->inception, key->expire);
  d->text += n + " " + creator + times + alg + " " + secret + "\n";
  return UMO_R_SUCCESS;
}

void save_dynamic_keys(dns_view_t *view) {
  std::string path = filebase(view->name) + ".tsigkeys";
  KeyDump d;
  umo_stdtime_get(&d.now);
  (void)dns_tsigkeyring_foreach(view->dynamickeys, dump_key, &d);
  if (d.text.empty()) {
    // Keys deleted or expired since the last save must not come back.
    if (view->priv->keysfile) (void)umo_file_remove(path.c_str());
    return;
  }
  char templ[4096];
  FILE *fp = nullptr;
  umo_result_t r = umo_file_mktemplate(path.c_str(), templ, sizeof(templ));
  if (r == UMO_R_SUCCESS) r = umo_file_openuniqueprivate(templ, &fp);
  if (r == UMO_R_SUCCESS) {
    if (fwrite(d.text.data(), 1, d.text.size(), fp) != d.text.size() || fflush(fp) != 0 ||
        fsync(fileno(fp)) != 0)
      r = umo_result_fromerrno(errno);
    if (fclose(fp) != 0 && r == UMO_R_SUCCESS) r = umo_result_fromerrno(errno);
    if (r == UMO_R_SUCCESS) r = umo_file_rename(templ, path.c_str());
    if (r != UMO_R_SUCCESS) (void)umo_file_remove(templ);
  }
  if (r != UMO_R_SUCCESS)
    vlog(UMO_LOG_WARNING, "view %s: saving dynamic keys to '%s' failed: %s", view->name,
         path.c_str(), umo_result_totext(r));
}

// One saved key line into the ring; false when the line is not usable.
bool restore_key(dns_view_t *view, char *line, umo_stdtime_t now) {
  char *fields[6];
  int n = 0;
  for (char *save = nullptr, *tok = strtok_r(line, " \t\r\n", &save); tok != nullptr && n < 7;
       tok = strtok_r(nullptr, " \t\r\n", &save)) {
    if (n == 6) return false;
    fields[n++] = tok;
  }
  if (n != 6) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long inception = strtoul(fields[2], &end, 10);
  if (*end != '\0' || errno != 0 || inception > 0xffffffffUL) return false;
  unsigned long expire = strtoul(fields[3], &end, 10);
  if (*end != '\0' || errno != 0 || expire > 0xffffffffUL) return false;
  if (umo_stdtime_t(expire) <= now) return true;  // expired while the server was down

  dns_fixedname_t fname, fcreator, falg;
  dns_name_t *name = dns_fixedname_init(&fname);
  dns_name_t *creator = dns_fixedname_init(&fcreator);
  dns_name_t *alg = dns_fixedname_init(&falg);
  if (dns_name_fromstring(name, fields[0], 0, nullptr) != UMO_R_SUCCESS) return false;
  bool hascreator = strcmp(fields[1], "-") != 0;
  if (hascreator && dns_name_fromstring(creator, fields[1], 0, nullptr) != UMO_R_SUCCESS)
    return false;
  if (dns_name_fromstring(alg, fields[4], 0, nullptr) != UMO_R_SUCCESS) return false;
  unsigned char secret[1024];
  umo_buffer_t b;
  umo_buffer_init(&b, secret, sizeof(secret));
  if (umo_base64_decodestring(fields[5], &b) != UMO_R_SUCCESS) return false;
  umo_result_t r = dns_tsigkey_create(name, alg, secret, int(umo_buffer_usedlength(&b)), true,
                                      hascreator ? creator : nullptr, umo_stdtime_t(inception),
                                      umo_stdtime_t(expire), view->mctx, view->dynamickeys,
                                      nullptr);
  return r == UMO_R_SUCCESS || r == UMO_R_EXISTS;
}

// --- Release -------------------------------------------------------------------------

template <class T> void hook_release(T **p, void (*fn)(T **)) {
  if (*p == nullptr) return;
  if (fn != nullptr) fn(p);
  *p = nullptr;
}

void acl_release(dns_acl_t **a) {
  if (*a != nullptr) dns_acl_detach(a);
}

void view_destroy(dns_view_t *v) {
  INSIST(v->zonetable == nullptr);
  if (v->dynamickeys != nullptr) {
    save_dynamic_keys(v);
    dns_tsigkeyring_detach(&v->dynamickeys);
  }
  if (v->statickeys != nullptr) dns_tsigkeyring_detach(&v->statickeys);
  if (v->cachedb != nullptr) dns_db_detach(&v->cachedb);
  if (v->cache != nullptr) dns_cache_detach(&v->cache);
  if (v->hints != nullptr) dns_db_detach(&v->hints);
  hook_release(&v->resolver, dns_resolver_detach);
  hook_release(&v->adb, dns_adb_detach);
  hook_release(&v->requestmgr, dns_requestmgr_detach);
  hook_release(&v->acache, dns_acache_detach);
  hook_release(&v->fwdtable, dns_fwdtable_destroy);
  hook_release(&v->peers, dns_peerlist_detach);
  hook_release(&v->order, dns_order_detach);
  hook_release(&v->secroots_priv, dns_keytable_detach);
  hook_release(&v->answeracl_exclude, dns_rbt_destroy);
  hook_release(&v->denyanswernames, dns_rbt_destroy);
  hook_release(&v->answernames_exclude, dns_rbt_destroy);
  hook_release(&v->dlzdatabase, dns_dlzdestroy);
  if (!UMO_LIST_EMPTY(v->rpz_zones) && dns_rpz_view_destroy != nullptr) dns_rpz_view_destroy(v);
  if (!UMO_LIST_EMPTY(v->dns64) && dns_dns64_view_destroy != nullptr) dns_dns64_view_destroy(v);
  if (v->rrl != nullptr && dns_rrl_view_destroy != nullptr) dns_rrl_view_destroy(v);
  for (dns_acl_t **a : {&v->matchclients, &v->matchdestinations, &v->queryacl, &v->queryonacl,
                        &v->cacheacl, &v->cacheonacl, &v->recursionacl, &v->recursiononacl,
                        &v->sortlist, &v->notifyacl, &v->transferacl, &v->updateacl,
                        &v->upfwdacl, &v->denyansweracl, &v->v4_aaaa_acl})
    acl_release(a);
  dns_aclenv_destroy(&v->aclenv);
  if (v->resstats != nullptr) umo_stats_detach(&v->resstats);
  if (v->resquerystats != nullptr) umo_stats_detach(&v->resquerystats);
  if (v->new_zone_file != nullptr) umo_mem_free(v->mctx, v->new_zone_file);
  if (v->new_zone_config != nullptr && v->cfg_destroy != nullptr)
    v->cfg_destroy(&v->new_zone_config);
  umo_mem_free(v->mctx, v->name);
  delete v->priv;
  v->magic = 0;
  umo_mem_t *mctx = v->mctx;
  v->~dns_view();
  umo_mem_putanddetach(&mctx, v, sizeof(dns_view_t));
}

void weak_release(dns_view_t *v) {
  if (v->weakrefs.fetch_sub(1, std::memory_order_acq_rel) == 1) view_destroy(v);
}

umo_result_t flush_zone(dns_zone_t *zone, void *) { return dns_zone_flush(zone); }

// The last reference went: stop serving, release the zones (written first when
// flushing). The memory stays while weak references remain.
void view_shutdown(dns_view_t *v) {
  if (v->resolver != nullptr && dns_resolver_shutdown != nullptr) dns_resolver_shutdown(v->resolver);
  if (v->adb != nullptr && dns_adb_shutdown != nullptr) dns_adb_shutdown(v->adb);
  if (v->requestmgr != nullptr && dns_requestmgr_shutdown != nullptr)
    dns_requestmgr_shutdown(v->requestmgr);
  bool flush;
  dns_zt_t *zt;
  dns_zone_t *mkzone, *rdzone;
  {
    std::lock_guard<std::mutex> g(v->priv->lock);
    flush = v->flush;
    zt = v->zonetable;
    v->zonetable = nullptr;
    mkzone = v->managed_keys;
    v->managed_keys = nullptr;
    rdzone = v->redirect;
    v->redirect = nullptr;
  }
  if (zt != nullptr) {
    if (flush) (void)dns_zt_apply(zt, false, flush_zone, nullptr);
    dns_zt_detach(&zt);
  }
  for (dns_zone_t **z : {&mkzone, &rdzone}) {
    if (*z == nullptr) continue;
    if (flush) (void)dns_zone_flush(*z);
    dns_zone_detach(z);
  }
}

void view_release(dns_view_t **viewp, bool flush) {
  REQUIRE(viewp != nullptr && DNS_VIEW_VALID(*viewp));
  dns_view_t *v = *viewp;
  *viewp = nullptr;
  if (flush) {
    std::lock_guard<std::mutex> g(v->priv->lock);
    v->flush = true;
  }
  if (v->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  view_shutdown(v);
  weak_release(v);
}

// --- Asynchronous load ---------------------------------------------------------------

struct Tracker {
  umo_mem_t *mctx = nullptr;
  umo_task_t *task = nullptr;
  dns_view_allloaded_t callback;
  void *arg;
  std::atomic<unsigned int> pending{1};  // one per zone, plus asyncload's own
};

void tracker_free(Tracker *t) {
  if (t->task != nullptr) umo_task_detach(&t->task);
  umo_mem_detach(&t->mctx);
  delete t;
}

void loaded_action(umo_task_t *, umo_event_t *event) {
  auto *t = static_cast<Tracker *>(event->ev_arg);
  umo_event_free(&event);
  t->callback(t->arg);
  tracker_free(t);
}

umo_result_t tracker_post(Tracker *t) {
  umo_event_t *ev = umo_event_allocate(t->mctx, t, DNS_EVENT_VIEWLOADED, loaded_action, t,
                                       sizeof(umo_event_t));
  if (ev == nullptr) return UMO_R_NOMEMORY;
  umo_result_t r = umo_task_send(t->task, &ev);
  if (r != UMO_R_SUCCESS) umo_event_free(&ev);
  return r;
}

// A zone's load ended (on its load task).
void zone_loaded(void *arg, dns_zone_t *, umo_result_t) {
  auto *t = static_cast<Tracker *>(arg);
  if (t->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (tracker_post(t) != UMO_R_SUCCESS) {
    // The task is going away; a waiting caller still hears that the loads ended.
    t->callback(t->arg);
    tracker_free(t);
  }
}

umo_result_t start_load(dns_zone_t *zone, void *arg) {
  auto *t = static_cast<Tracker *>(arg);
  t->pending.fetch_add(1, std::memory_order_relaxed);
  umo_result_t r = dns_zone_asyncload(zone, zone_loaded, t);
  if (r != UMO_R_SUCCESS) {
    char name[DNS_ZONE_NAMESIZE];
    dns_zone_name(zone, name, sizeof(name));
    vlog(UMO_LOG_ERROR, "zone %s: could not start loading: %s", name, umo_result_totext(r));
    // Counted as ended; asyncload's own count keeps the tracker alive.
    t->pending.fetch_sub(1, std::memory_order_acq_rel);
  }
  return r;
}

}  // namespace

// --- Life cycle ----------------------------------------------------------------------

umo_result_t dns_view_create(umo_mem_t *mctx, dns_rdataclass_t rdclass, const char *name,
                             dns_view_t **viewp) {
  REQUIRE(mctx != nullptr && name != nullptr);
  REQUIRE(viewp != nullptr && *viewp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(dns_view_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  auto *v = new (mem) dns_view_t();
  umo_mem_attach(mctx, &v->mctx);
  v->rdclass = rdclass;
  v->name = umo_mem_strdup(mctx, name);
  v->references.store(1);
  v->weakrefs.store(1);  // held for as long as there are references
  v->priv = new dns_view_private;
  UMO_LIST_INIT(v->rpz_zones);
  UMO_LIST_INIT(v->dns64);
  UMO_LINK_INIT(v, link);
  dns_fixedname_init(&v->dlv_fixed);

  auto cleanup = umo::make_guard([&] {
    if (v->zonetable != nullptr) dns_zt_detach(&v->zonetable);
    if (v->dynamickeys != nullptr) dns_tsigkeyring_detach(&v->dynamickeys);
    hook_release(&v->fwdtable, dns_fwdtable_destroy);
    delete v->priv;
    umo_mem_free(mctx, v->name);
    umo_mem_t *m = v->mctx;
    v->~dns_view();
    umo_mem_putanddetach(&m, v, sizeof(dns_view_t));
  });
  umo_result_t r = dns_zt_create2(mctx, rdclass, dns__zone_ztmethods(), &v->zonetable);
  if (r != UMO_R_SUCCESS) return r;
  r = dns_tsigkeyring_create(mctx, &v->dynamickeys);
  if (r != UMO_R_SUCCESS) return r;
  if (dns_fwdtable_create != nullptr) {
    r = dns_fwdtable_create(mctx, &v->fwdtable);
    if (r != UMO_R_SUCCESS) return r;
  }
  r = dns_aclenv_init(mctx, &v->aclenv);
  if (r != UMO_R_SUCCESS) return r;
  cleanup.dismiss();

  v->dstport = 53;
  v->recursion = true;
  v->auth_nxdomain = false;
  v->additionalfromauth = true;
  v->additionalfromcache = true;
  v->minimalresponses = false;
  v->enablednssec = true;
  v->enablevalidation = true;
  v->acceptexpired = false;
  v->provideixfr = true;
  v->transfer_format = dns_many_answers;
  v->v4_aaaa = dns_v4_aaaa_ok;
  v->maxcachettl = 7 * 24 * 3600;
  v->maxncachettl = 3 * 3600;
  v->maxudp = 4096;
  v->rpz_recursive_only = true;
  v->rpz_min_ns_labels = 2;
  v->magic = DNS_VIEW_MAGIC;
  *viewp = v;
  return UMO_R_SUCCESS;
}

void dns_view_attach(dns_view_t *source, dns_view_t **targetp) {
  REQUIRE_VIEW(source);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  unsigned int prev = source->references.fetch_add(1, std::memory_order_relaxed);
  INSIST(prev > 0);
  *targetp = source;
}

void dns_view_detach(dns_view_t **viewp) { view_release(viewp, false); }
void dns_view_flushanddetach(dns_view_t **viewp) { view_release(viewp, true); }

void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp) {
  REQUIRE_VIEW(source);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  unsigned int prev = source->weakrefs.fetch_add(1, std::memory_order_relaxed);
  INSIST(prev > 0);
  *targetp = source;
}

void dns_view_weakdetach(dns_view_t **targetp) {
  REQUIRE(targetp != nullptr && DNS_VIEW_VALID(*targetp));
  dns_view_t *v = *targetp;
  *targetp = nullptr;
  weak_release(v);
}

void dns_view_freeze(dns_view_t *view) {
  REQUIRE_VIEW(view);
  REQUIRE(!view->frozen);
  if (view->resolver != nullptr && dns_resolver_freeze != nullptr)
    dns_resolver_freeze(view->resolver);
  view->frozen = true;
}

void dns_view_thaw(dns_view_t *view) {
  REQUIRE_VIEW(view);
  REQUIRE(view->frozen);
  view->frozen = false;
}

// --- Zones ---------------------------------------------------------------------------

umo_result_t dns_view_addzone(dns_view_t *view, dns_zone_t *zone) {
  REQUIRE_VIEW(view);
  REQUIRE(!view->frozen && view->zonetable != nullptr);
  return dns_zt_mount(view->zonetable, zone);
}

umo_result_t dns_view_findzone(dns_view_t *view, const dns_name_t *name, dns_zone_t **zonep) {
  REQUIRE_VIEW(view);
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  if (view->zonetable == nullptr) return UMO_R_NOTFOUND;
  umo_result_t r = dns_zt_find(view->zonetable, name, 0, nullptr, zonep);
  if (r == DNS_R_PARTIALMATCH) {
    dns_zone_detach(zonep);
    return UMO_R_NOTFOUND;
  }
  return r;
}

umo_result_t dns_view_load(dns_view_t *view, bool stop) {
  REQUIRE_VIEW(view);
  REQUIRE(view->zonetable != nullptr);
  return dns_zt_load(view->zonetable, stop);
}

umo_result_t dns_view_loadnew(dns_view_t *view, bool stop) {
  REQUIRE_VIEW(view);
  REQUIRE(view->zonetable != nullptr);
  return dns_zt_loadnew(view->zonetable, stop);
}

umo_result_t dns_view_asyncload(dns_view_t *view, dns_view_allloaded_t callback, void *arg) {
  umo_task_t *task = umo_task_current();
  if (task == nullptr) return UMO_R_UNEXPECTED;
  return dns_view_asyncload2(view, task, callback, arg);
}

umo_result_t dns_view_asyncload2(dns_view_t *view, umo_task_t *task,
                                 dns_view_allloaded_t callback, void *arg) {
  REQUIRE_VIEW(view);
  REQUIRE(task != nullptr && callback != nullptr);
  if (view->zonetable == nullptr) return UMO_R_SHUTTINGDOWN;
  auto *t = new Tracker;
  umo_mem_attach(view->mctx, &t->mctx);
  umo_task_attach(task, &t->task);
  t->callback = callback;
  t->arg = arg;
  // A zone that cannot start is logged and counted as loaded.
  (void)dns_zt_apply(view->zonetable, false, start_load, t);
  if (t->pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return UMO_R_SUCCESS;
  // Every load ended already: the callback still comes as an event.
  umo_result_t r = tracker_post(t);
  if (r != UMO_R_SUCCESS) tracker_free(t);
  return r;
}

umo_result_t dns_view_freezezones(dns_view_t *view, bool freeze) {
  REQUIRE_VIEW(view);
  REQUIRE(view->zonetable != nullptr);
  return dns_zt_freezezones(view->zonetable, freeze);
}

namespace {
umo_result_t dialup_zone(dns_zone_t *zone, void *) {
  dns_zone_dialup(zone);
  return UMO_R_SUCCESS;
}
}  // namespace

void dns_view_dialup(dns_view_t *view) {
  REQUIRE_VIEW(view);
  if (view->zonetable != nullptr) (void)dns_zt_apply(view->zonetable, false, dialup_zone, nullptr);
}

// --- Cache ---------------------------------------------------------------------------

void dns_view_setcache(dns_view_t *view, dns_cache_t *cache) {
  dns_view_setcache2(view, cache, false);
}

void dns_view_setcache2(dns_view_t *view, dns_cache_t *cache, bool shared) {
  REQUIRE_VIEW(view);
  REQUIRE(!view->frozen);
  if (view->cachedb != nullptr) dns_db_detach(&view->cachedb);
  if (view->cache != nullptr) dns_cache_detach(&view->cache);
  if (cache != nullptr) {
    dns_cache_attach(cache, &view->cache);
    dns_cache_attachdb(cache, &view->cachedb);
  }
  view->cacheshared = cache != nullptr && shared;
}

bool dns_view_iscacheshared(dns_view_t *view) {
  REQUIRE_VIEW(view);
  return view->cacheshared;
}

umo_result_t dns_view_flushcache(dns_view_t *view) { return dns_view_flushcache2(view, false); }

umo_result_t dns_view_flushcache2(dns_view_t *view, bool fixuponly) {
  REQUIRE_VIEW(view);
  if (view->cache == nullptr) return UMO_R_SUCCESS;
  if (!fixuponly) {
    umo_result_t r = dns_cache_flush(view->cache);
    if (r != UMO_R_SUCCESS) return r;
  }
  if (view->resolver != nullptr && dns_resolver_flushbadcache != nullptr)
    dns_resolver_flushbadcache(view->resolver, nullptr);
  if (view->adb != nullptr && dns_adb_flush != nullptr) dns_adb_flush(view->adb);
  return UMO_R_SUCCESS;
}

umo_result_t dns_view_flushnode(dns_view_t *view, const dns_name_t *name, bool tree) {
  REQUIRE_VIEW(view);
  REQUIRE(DNS_NAME_VALID(name));
  if (view->adb != nullptr && dns_adb_flushname != nullptr) dns_adb_flushname(view->adb, name);
  if (view->resolver != nullptr && dns_resolver_flushbadcache != nullptr)
    dns_resolver_flushbadcache(view->resolver, name);
  if (view->cache == nullptr) return UMO_R_SUCCESS;
  return dns_cache_flushnode(view->cache, name, tree);
}

void dns_view_sethints(dns_view_t *view, dns_db_t *hints) {
  REQUIRE_VIEW(view);
  REQUIRE(!view->frozen);
  if (view->hints != nullptr) dns_db_detach(&view->hints);
  if (hints != nullptr) dns_db_attach(hints, &view->hints);
}

void dns_view_setdstport(dns_view_t *view, in_port_t dstport) {
  REQUIRE_VIEW(view);
  view->dstport = dstport;
}

namespace {
void stats_replace(umo_stats_t **slot, umo_stats_t *stats) {
  if (*slot != nullptr) umo_stats_detach(slot);
  if (stats != nullptr) umo_stats_attach(stats, slot);
}
}  // namespace

void dns_view_setresstats(dns_view_t *view, umo_stats_t *stats) {
  REQUIRE_VIEW(view);
  REQUIRE(!view->frozen);
  stats_replace(&view->resstats, stats);
}
void dns_view_getresstats(dns_view_t *view, umo_stats_t **statsp) {
  REQUIRE_VIEW(view);
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  if (view->resstats != nullptr) umo_stats_attach(view->resstats, statsp);
}
void dns_view_setresquerystats(dns_view_t *view, umo_stats_t *stats) {
  REQUIRE_VIEW(view);
  REQUIRE(!view->frozen);
  stats_replace(&view->resquerystats, stats);
}
void dns_view_getresquerystats(dns_view_t *view, umo_stats_t **statsp) {
  REQUIRE_VIEW(view);
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  if (view->resquerystats != nullptr) umo_stats_attach(view->resquerystats, statsp);
}

// --- Keys ----------------------------------------------------------------------------

void dns_view_setkeyring(dns_view_t *view, dns_tsig_keyring_t *ring) {
  REQUIRE_VIEW(view);
  dns_tsig_keyring_t *old = view->statickeys;
  view->statickeys = nullptr;
  if (ring != nullptr) dns_tsigkeyring_attach(ring, &view->statickeys);
  if (old != nullptr) dns_tsigkeyring_detach(&old);
}

void dns_view_setdynamickeyring(dns_view_t *view, dns_tsig_keyring_t *ring) {
  REQUIRE_VIEW(view);
  view->priv->keysfile = true;
  dns_tsig_keyring_t *old = view->dynamickeys;
  view->dynamickeys = nullptr;
  if (ring != nullptr) dns_tsigkeyring_attach(ring, &view->dynamickeys);
  if (old != nullptr) dns_tsigkeyring_detach(&old);
}

void dns_view_getdynamickeyring(dns_view_t *view, dns_tsig_keyring_t **ringp) {
  REQUIRE_VIEW(view);
  REQUIRE(ringp != nullptr && *ringp == nullptr);
  if (view->dynamickeys != nullptr) dns_tsigkeyring_attach(view->dynamickeys, ringp);
}

umo_result_t dns_view_gettsig(dns_view_t *view, const dns_name_t *keyname,
                              dns_tsigkey_t **keyp) {
  REQUIRE_VIEW(view);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  for (dns_tsig_keyring_t *ring : {view->statickeys, view->dynamickeys}) {
    if (ring == nullptr) continue;
    if (dns_tsigkeyring_find(ring, keyname, nullptr, keyp) == UMO_R_SUCCESS)
      return UMO_R_SUCCESS;
  }
  return UMO_R_NOTFOUND;
}

umo_result_t dns_view_restorekeyring(dns_view_t *view) {
  REQUIRE_VIEW(view);
  if (view->dynamickeys == nullptr) return UMO_R_SUCCESS;
  view->priv->keysfile = true;
  std::string path = filebase(view->name) + ".tsigkeys";
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return errno == ENOENT ? umo_result_t(UMO_R_SUCCESS) : umo_result_fromerrno(errno);
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  char line[4096];
  unsigned int lineno = 0;
  while (fgets(line, sizeof(line), fp) != nullptr) {
    lineno++;
    if (strchr(line, '\n') == nullptr && !feof(fp)) {
      // Longer than any key line we write: skip the rest of it.
      int c;
      while ((c = fgetc(fp)) != EOF && c != '\n') {
      }
      vlog(UMO_LOG_WARNING, "%s:%u: line too long, key ignored", path.c_str(), lineno);
      continue;
    }
    if (!restore_key(view, line, now))
      vlog(UMO_LOG_WARNING, "%s:%u: unusable key line ignored", path.c_str(), lineno);
  }
  fclose(fp);
  return UMO_R_SUCCESS;
}

umo_result_t dns_view_checksig(dns_view_t *view, umo_buffer_t *source, dns_message_t *msg) {
  REQUIRE_VIEW(view);
  REQUIRE(source != nullptr && msg != nullptr);
  return dns_tsig_verify(source, msg, view->statickeys, view->dynamickeys);
}

// --- Delegation-only names ---------------------------------------------------------

umo_result_t dns_view_adddelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE_VIEW(view);
  REQUIRE(DNS_NAME_VALID(name));
  std::lock_guard<std::mutex> g(view->priv->lock);
  view->priv->delonly.insert(namekey(name));
  return UMO_R_SUCCESS;
}

umo_result_t dns_view_excludedelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE_VIEW(view);
  REQUIRE(DNS_NAME_VALID(name));
  std::lock_guard<std::mutex> g(view->priv->lock);
  view->priv->rootexclude.insert(namekey(name));
  return UMO_R_SUCCESS;
}

void dns_view_setrootdelonly(dns_view_t *view, bool value) {
  REQUIRE_VIEW(view);
  std::lock_guard<std::mutex> g(view->priv->lock);
  view->priv->rootdelonly = value;
}

bool dns_view_getrootdelonly(dns_view_t *view) {
  REQUIRE_VIEW(view);
  std::lock_guard<std::mutex> g(view->priv->lock);
  return view->priv->rootdelonly;
}

bool dns_view_isdelegationonly(dns_view_t *view, const dns_name_t *name) {
  REQUIRE_VIEW(view);
  REQUIRE(DNS_NAME_VALID(name));
  std::string key = namekey(name);
  std::lock_guard<std::mutex> g(view->priv->lock);
  if (view->priv->delonly.count(key) != 0) return true;
  return view->priv->rootdelonly && dns_name_countlabels(name) <= 2 &&
         view->priv->rootexclude.count(key) == 0;
}

// --- Zones added at run time --------------------------------------------------------

umo_result_t dns_view_setnewzones(dns_view_t *view, bool allow, void *cfgctx,
                                  void (*cfg_destroy)(void **)) {
  REQUIRE_VIEW(view);
  REQUIRE(!allow || cfgctx == nullptr || cfg_destroy != nullptr);
  if (view->new_zone_file != nullptr) umo_mem_free(view->mctx, view->new_zone_file);
  if (view->new_zone_config != nullptr && view->new_zone_config != cfgctx &&
      view->cfg_destroy != nullptr)
    view->cfg_destroy(&view->new_zone_config);
  view->new_zone_config = nullptr;
  view->cfg_destroy = nullptr;
  if (!allow) return UMO_R_SUCCESS;
  std::string file = filebase(view->name) + ".nzf";
  view->new_zone_file = umo_mem_strdup(view->mctx, file.c_str());
  view->new_zone_config = cfgctx;
  view->cfg_destroy = cfg_destroy;
  return UMO_R_SUCCESS;
}

// --- View lists ----------------------------------------------------------------------

umo_result_t dns_viewlist_find(dns_viewlist_t *list, const char *name, dns_rdataclass_t rdclass,
                               dns_view_t **viewp) {
  REQUIRE(list != nullptr && name != nullptr);
  REQUIRE(viewp != nullptr && *viewp == nullptr);
  for (dns_view_t *v = UMO_LIST_HEAD(*list); v != nullptr; v = UMO_LIST_NEXT(v, link)) {
    if (strcmp(v->name, name) == 0 && v->rdclass == rdclass) {
      dns_view_attach(v, viewp);
      return UMO_R_SUCCESS;
    }
  }
  return UMO_R_NOTFOUND;
}

umo_result_t dns_viewlist_findzone(dns_viewlist_t *list, const dns_name_t *name, bool allclasses,
                                   dns_rdataclass_t rdclass, dns_zone_t **zonep) {
  REQUIRE(list != nullptr && DNS_NAME_VALID(name));
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  dns_zone_t *found = nullptr;
  for (dns_view_t *v = UMO_LIST_HEAD(*list); v != nullptr; v = UMO_LIST_NEXT(v, link)) {
    if (!allclasses && v->rdclass != rdclass) continue;
    dns_zone_t *z = nullptr;
    if (dns_view_findzone(v, name, &z) != UMO_R_SUCCESS) continue;
    if (found != nullptr) {
      dns_zone_detach(&z);
      dns_zone_detach(&found);
      return DNS_R_ZONEINVIEWS;
    }
    found = z;
  }
  if (found == nullptr) return UMO_R_NOTFOUND;
  *zonep = found;
  return UMO_R_SUCCESS;
}

// --- Resolution ----------------------------------------------------------------------

umo_result_t dns_view_createresolver(dns_view_t *view, umo_taskmgr_t *taskmgr,
                                     unsigned int ntasks, unsigned int ndisp,
                                     umo_socketmgr_t *socketmgr, umo_timermgr_t *timermgr,
                                     unsigned int options, dns_dispatchmgr_t *dispatchmgr,
                                     dns_dispatch_t *dispatchv4, dns_dispatch_t *dispatchv6) {
  REQUIRE_VIEW(view);
  REQUIRE(!view->frozen && view->resolver == nullptr);
  REQUIRE(dispatchv4 != nullptr || dispatchv6 != nullptr);
  umo_result_t r = dns_resolver_create(view, taskmgr, ntasks, ndisp, socketmgr, timermgr, options,
                                       dispatchmgr, dispatchv4, dispatchv6, &view->resolver);
  if (r != UMO_R_SUCCESS) return r;
  r = dns_adb_create(view->mctx, view, timermgr, taskmgr, &view->adb);
  if (r != UMO_R_SUCCESS) {
    dns_resolver_shutdown(view->resolver);
    dns_resolver_detach(&view->resolver);
    return r;
  }
  r = dns_requestmgr_create(view->mctx, timermgr, socketmgr, taskmgr, dispatchmgr, dispatchv4,
                            dispatchv6, &view->requestmgr);
  if (r != UMO_R_SUCCESS) {
    dns_adb_shutdown(view->adb);
    dns_adb_detach(&view->adb);
    dns_resolver_shutdown(view->resolver);
    dns_resolver_detach(&view->resolver);
  }
  return r;
}

namespace {
// The zone table, attached, or NULL once the view has shut down.
dns_zt_t *zt_get(dns_view_t *view) {
  std::lock_guard<std::mutex> g(view->priv->lock);
  dns_zt_t *zt = nullptr;
  if (view->zonetable != nullptr) dns_zt_attach(view->zonetable, &zt);
  return zt;
}

// The zone holding name (exact or enclosing), attached.
dns_zone_t *zone_for(dns_view_t *view, const dns_name_t *name) {
  dns_zt_t *zt = zt_get(view);
  if (zt == nullptr) return nullptr;
  dns_zone_t *zone = nullptr;
  umo_result_t zr = dns_zt_find(zt, name, 0, nullptr, &zone);
  if (zr != UMO_R_SUCCESS && zr != DNS_R_PARTIALMATCH && zone != nullptr) dns_zone_detach(&zone);
  dns_zt_detach(&zt);
  return zone;
}

bool is_answer(umo_result_t r) {
  return r == UMO_R_SUCCESS || r == DNS_R_CNAME || r == DNS_R_DNAME ||
         r == DNS_R_NCACHENXDOMAIN || r == DNS_R_NCACHENXRRSET || r == DNS_R_GLUE;
}

void unbind(dns_rdataset_t *rds) {
  if (rds != nullptr && dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
}

// One database's answer, with what it is bound to.
struct Found {
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  umo_result_t result = UMO_R_NOTFOUND;
};

umo_result_t db_find(dns_db_t *db, bool zone, const dns_name_t *name, dns_rdatatype_t type,
                     unsigned int options, umo_stdtime_t now, dns_dbnode_t **nodep,
                     dns_name_t *foundname, dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  dns_dbversion_t *ver = nullptr;
  if (zone) dns_db_currentversion(db, &ver);
  umo_result_t r =
      dns_db_find(db, name, ver, type, options, now, nodep, foundname, rds, sigrds);
  if (ver != nullptr) dns_db_closeversion(db, &ver, false);
  return r;
}
}  // namespace

umo_result_t dns_view_find(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type,
                           umo_stdtime_t now, unsigned int options, bool use_hints,
                           dns_db_t **dbp, dns_dbnode_t **nodep, dns_name_t *foundname,
                           dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  REQUIRE_VIEW(view);
  REQUIRE(DNS_NAME_VALID(name) && rdataset != nullptr);
  REQUIRE((dbp == nullptr) == (nodep == nullptr));
  if (now == 0) umo_stdtime_get(&now);
  dns_fixedname_t ffound;
  dns_name_t *fname = foundname != nullptr ? foundname : dns_fixedname_init(&ffound);

  Found f;
  if (dns_zone_t *zone = zone_for(view, name)) {
    if (dns_zone_getdb(zone, &f.db) != UMO_R_SUCCESS) f.db = nullptr;
    dns_zone_detach(&zone);
  }
  if (f.db != nullptr) {
    f.result = db_find(f.db, true, name, type, options, now, &f.node, fname, rdataset,
                       sigrdataset);
    if (f.result == DNS_R_DELEGATION || f.result == UMO_R_NOTFOUND) {
      // Below a delegation the cache may know better than the parent zone.
      if (view->cachedb != nullptr) {
        dns_rdataset_t crds, csig;
        dns_rdataset_init(&crds);
        dns_rdataset_init(&csig);
        dns_dbnode_t *cnode = nullptr;
        dns_fixedname_t cfound;
        dns_name_t *cname = dns_fixedname_init(&cfound);
        umo_result_t cr = db_find(view->cachedb, false, name, type, options, now, &cnode, cname,
                                  &crds, sigrdataset != nullptr ? &csig : nullptr);
        if (is_answer(cr)) {
          unbind(rdataset);
          unbind(sigrdataset);
          if (f.node != nullptr) dns_db_detachnode(f.db, &f.node);
          dns_db_detach(&f.db);
          dns_db_attach(view->cachedb, &f.db);
          f.node = cnode;
          cnode = nullptr;
          f.result = cr;
          dns_rdataset_clone(&crds, rdataset);
          if (sigrdataset != nullptr && dns_rdataset_isassociated(&csig))
            dns_rdataset_clone(&csig, sigrdataset);
          dns_name_copy(cname, fname);
        }
        unbind(&crds);
        unbind(&csig);
        if (cnode != nullptr) dns_db_detachnode(view->cachedb, &cnode);
      }
    }
  } else if (view->cachedb != nullptr) {
    dns_db_attach(view->cachedb, &f.db);
    f.result = db_find(f.db, false, name, type, options, now, &f.node, fname, rdataset,
                       sigrdataset);
  }

  if (!is_answer(f.result) && use_hints && view->hints != nullptr) {
    dns_rdataset_t hrds;
    dns_rdataset_init(&hrds);
    dns_dbnode_t *hnode = nullptr;
    dns_fixedname_t hfound;
    dns_name_t *hname = dns_fixedname_init(&hfound);
    umo_result_t hr =
        db_find(view->hints, true, name, type, options | DNS_DBFIND_GLUEOK, now, &hnode, hname,
                &hrds, nullptr);
    if (hr == UMO_R_SUCCESS || hr == DNS_R_GLUE) {
      unbind(rdataset);
      unbind(sigrdataset);
      if (f.db != nullptr) {
        if (f.node != nullptr) dns_db_detachnode(f.db, &f.node);
        dns_db_detach(&f.db);
      }
      dns_db_attach(view->hints, &f.db);
      f.node = hnode;
      hnode = nullptr;
      f.result = DNS_R_HINT;
      dns_rdataset_clone(&hrds, rdataset);
      dns_name_copy(hname, fname);
    }
    unbind(&hrds);
    if (hnode != nullptr) dns_db_detachnode(view->hints, &hnode);
  }

  if (f.db == nullptr) return UMO_R_NOTFOUND;
  if (dbp != nullptr) {
    *dbp = f.db;
    *nodep = f.node;
  } else {
    if (f.node != nullptr) dns_db_detachnode(f.db, &f.node);
    dns_db_detach(&f.db);
  }
  return f.result;
}

umo_result_t dns_view_simplefind(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type,
                                 umo_stdtime_t now, unsigned int options, bool use_hints,
                                 dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  umo_result_t r = dns_view_find(view, name, type, now, options, use_hints, nullptr, nullptr,
                                 nullptr, rdataset, sigrdataset);
  if (r == DNS_R_HINT || r == DNS_R_GLUE) r = UMO_R_SUCCESS;
  if (r == UMO_R_SUCCESS || r == DNS_R_CNAME || r == DNS_R_DNAME || r == DNS_R_NCACHENXDOMAIN ||
      r == DNS_R_NCACHENXRRSET)
    return r;
  unbind(rdataset);
  unbind(sigrdataset);
  if (r == DNS_R_DELEGATION || r == DNS_R_ZONECUT) r = UMO_R_NOTFOUND;
  return r;
}

umo_result_t dns_view_findzonecut(dns_view_t *view, const dns_name_t *name, dns_name_t *fname,
                                  umo_stdtime_t now, unsigned int options, bool use_hints,
                                  dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  REQUIRE_VIEW(view);
  REQUIRE(DNS_NAME_VALID(name) && fname != nullptr && rdataset != nullptr);
  if (now == 0) umo_stdtime_get(&now);
  bool have = false;
  // An authoritative zone: a delegation inside it, or its apex.
  dns_db_t *zdb = nullptr;
  if (dns_zone_t *zone = zone_for(view, name)) {
    if (dns_zone_getdb(zone, &zdb) == UMO_R_SUCCESS) {
      dns_dbnode_t *node = nullptr;
      umo_result_t r = db_find(zdb, true, name, dns_rdatatype_ns, options, now, &node, fname,
                               rdataset, sigrdataset);
      if (node != nullptr) dns_db_detachnode(zdb, &node);
      if (r == DNS_R_DELEGATION) {
        have = true;
      } else {
        unbind(rdataset);
        unbind(sigrdataset);
        const dns_name_t *origin = dns_db_origin(zdb);
        r = db_find(zdb, true, origin, dns_rdatatype_ns, options, now, &node, fname, rdataset,
                    sigrdataset);
        if (node != nullptr) dns_db_detachnode(zdb, &node);
        if (r == UMO_R_SUCCESS) have = true;
        else {
          unbind(rdataset);
          unbind(sigrdataset);
        }
      }
      dns_db_detach(&zdb);
    }
    dns_zone_detach(&zone);
  }
  // The cache, when it knows a deeper cut.
  if (view->cachedb != nullptr) {
    dns_fixedname_t cfixed;
    dns_name_t *cname = dns_fixedname_init(&cfixed);
    dns_rdataset_t crds, csig;
    dns_rdataset_init(&crds);
    dns_rdataset_init(&csig);
    dns_dbnode_t *node = nullptr;
    umo_result_t r = dns_db_findzonecut(view->cachedb, name, options, now, &node, cname, &crds,
                                        sigrdataset != nullptr ? &csig : nullptr);
    if (node != nullptr) dns_db_detachnode(view->cachedb, &node);
    if (r == UMO_R_SUCCESS &&
        (!have || (dns_name_issubdomain(cname, fname) && !dns_name_equal(cname, fname)))) {
      unbind(rdataset);
      unbind(sigrdataset);
      dns_rdataset_clone(&crds, rdataset);
      if (sigrdataset != nullptr && dns_rdataset_isassociated(&csig))
        dns_rdataset_clone(&csig, sigrdataset);
      dns_name_copy(cname, fname);
      have = true;
    }
    unbind(&crds);
    unbind(&csig);
  }
  if (!have && use_hints && view->hints != nullptr) {
    dns_dbnode_t *node = nullptr;
    umo_result_t r = db_find(view->hints, true, dns_rootname, dns_rdatatype_ns, 0, now, &node,
                             fname, rdataset, nullptr);
    if (node != nullptr) dns_db_detachnode(view->hints, &node);
    if (r == UMO_R_SUCCESS) have = true;
    else unbind(rdataset);
  }
  return have ? UMO_R_SUCCESS : UMO_R_NOTFOUND;
}

umo_result_t dns_view_initsecroots(dns_view_t *view, umo_mem_t *mctx) {
  REQUIRE_VIEW(view);
  if (view->secroots_priv != nullptr) dns_keytable_detach(&view->secroots_priv);
  return dns_keytable_create(mctx, &view->secroots_priv);
}

umo_result_t dns_view_getsecroots(dns_view_t *view, dns_keytable_t **ktp) {
  REQUIRE_VIEW(view);
  REQUIRE(ktp != nullptr && *ktp == nullptr);
  if (view->secroots_priv == nullptr) return UMO_R_NOTFOUND;
  dns_keytable_attach(view->secroots_priv, ktp);
  return UMO_R_SUCCESS;
}
