// Caches: a cache database with the settings that belong to the cache rather than
// to its contents, and the periodic cleaning. The cleaner lives on a task of its
// own; it holds the database through a small shared record so that a tick that
// is already queued when the cache goes away finds nothing to clean instead of a
// freed cache.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <umo/assertions.h>
#include <umo/event.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>

#include <dns/cache.h>
#include <dns/cachedb.h>
#include <dns/db.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

// Allocated apart from the cache, since a queued tick carries a pointer to it and may run after
// the cache is gone. cleaner_start makes it, cleaner_stop cuts it off from the database, and
// cleaner_free releases it on the cleaner's own task.
struct cleaner {
  umo_mem_t *mctx = nullptr;  // attached
  std::mutex lock;
  // Guarded by lock, because cleaner_stop clears it on one thread while cleaner_tick may be
  // reading it on another.
  dns_db_t *db = nullptr;  // attached while the cache lives
  umo_task_t *task = nullptr;
  umo_timer_t *timer = nullptr;
};

void cleaner_tick(umo_task_t *, umo_event_t *event) {
  cleaner *cl = static_cast<cleaner *>(event->ev_arg);
  umo_event_free(&event);
  dns_db_t *db = nullptr;
  {
    // The tick takes a database reference of its own under the lock and then cleans without it, so
    // cleaner_stop does not have to wait for a long sweep.
    std::lock_guard<std::mutex> g(cl->lock);
    if (cl->db != nullptr) dns_db_attach(cl->db, &db);
  }
  if (db == nullptr) return;
  // A time of 0 makes dns_cachedb_clean use the current time.
  unsigned int n = dns_cachedb_clean(db, 0);
  if (n > 0 && dns_lctx != nullptr)
    umo_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_CACHE, UMO_LOG_DEBUG(1),
                  "cache cleaning: %u expired entr%s removed", n, n == 1 ? "y" : "ies");
  // If the cache went away during the sweep, this may be the last reference, and the database is
  // then destroyed here.
  dns_db_detach(&db);
}

// Runs after every tick that was queued before it: the record can go.
void cleaner_free(umo_task_t *, umo_event_t *event) {
  cleaner *cl = static_cast<cleaner *>(event->ev_arg);
  umo_event_free(&event);
  // Both pointers are saved first, as the record that holds them is given back before they are
  // used.
  umo_task_t *task = cl->task;
  umo_mem_t *mctx = cl->mctx;
  cl->~cleaner();
  umo_mem_putanddetach(&mctx, cl, sizeof(cleaner));
  umo_task_detach(&task);
}

}  // namespace

// Reference counted, starting with the creator's one reference. name and db are set at creation
// and stay unchanged until cache_destroy, so they are read without the lock.
struct dns_cache {
  unsigned int magic = 0;
  umo_mem_t *mctx = nullptr;  // attached
  std::atomic<uint32_t> refs{1};
  std::string name;
  std::mutex lock;  // filename, interval
  std::string filename;
  bool hasfile = false;
  dns_db_t *db = nullptr;
  unsigned int interval = 0;
  cleaner *cl = nullptr;  // NULL without task and timer managers
};

namespace {

// The order matters: the database goes first, so a tick already queued finds NULL; then the timer,
// so no further ticks are queued; last the event for cleaner_free, which has to come behind the
// ticks.
void cleaner_stop(dns_cache_t *cache) {
  cleaner *cl = cache->cl;
  if (cl == nullptr) return;
  cache->cl = nullptr;
  {
    std::lock_guard<std::mutex> g(cl->lock);
    dns_db_detach(&cl->db);
  }
  umo_timer_detach(&cl->timer);
  umo_event_t *ev = umo_event_allocate(cl->mctx, cl, DNS_EVENT_CACHESHUTDOWN, cleaner_free, cl,
                                       sizeof(umo_event_t));
  // Copied out because cleaner_free can run on another thread as soon as the event is sent, after
  // which cl must not be touched.
  umo_task_t *task = cl->task;
  if (umo_task_send(task, &ev) != UMO_R_SUCCESS) {
    // The task takes no more events: nothing can run on it any longer.
    umo_event_free(&ev);
    umo_mem_t *mctx = cl->mctx;
    cl->~cleaner();
    umo_mem_putanddetach(&mctx, cl, sizeof(cleaner));
    umo_task_detach(&task);
  }
}

// On failure this undoes its own work and leaves cache->cl NULL, so the caller has no cleaner to
// stop.
umo_result_t cleaner_start(dns_cache_t *cache, umo_taskmgr_t *taskmgr, umo_timermgr_t *timermgr) {
  cleaner *cl = new (umo_mem_get(cache->mctx, sizeof(cleaner))) cleaner();
  umo_mem_attach(cache->mctx, &cl->mctx);
  umo_result_t result = umo_task_create(taskmgr, 1, &cl->task);
  if (result == UMO_R_SUCCESS) {
    umo_task_setname(cl->task, "cachecleaner", cl);
    // The timer starts inactive: no tick comes before dns_cache_setcleaninginterval sets an
    // interval, so attaching the database further down is early enough.
    result = umo_timer_create(timermgr, umo_timertype_inactive, nullptr, nullptr, cl->task,
                              cleaner_tick, cl, &cl->timer);
  }
  if (result != UMO_R_SUCCESS) {
    if (cl->task != nullptr) umo_task_detach(&cl->task);
    umo_mem_t *mctx = cl->mctx;
    cl->~cleaner();
    umo_mem_putanddetach(&mctx, cl, sizeof(cleaner));
    return result;
  }
  dns_db_attach(cache->db, &cl->db);
  cache->cl = cl;
  return UMO_R_SUCCESS;
}

// Runs once the last reference is gone. Database references handed out by dns_cache_attachdb, or
// held by a running tick, can keep the database alive beyond this.
void cache_destroy(dns_cache_t *cache) {
  cleaner_stop(cache);
  dns_db_detach(&cache->db);
  cache->magic = 0;
  umo_mem_t *mctx = cache->mctx;
  cache->~dns_cache();
  umo_mem_putanddetach(&mctx, cache, sizeof(dns_cache_t));
}

}  // namespace

umo_result_t dns_cache_create3(umo_mem_t *cmctx, umo_mem_t *hmctx, umo_taskmgr_t *taskmgr,
                               umo_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                               const char *cachename, const char *db_type,
                               unsigned int db_argc, char **db_argv, dns_cache_t **cachep) {
  REQUIRE(cmctx != nullptr && cachename != nullptr && db_type != nullptr);
  REQUIRE(cachep != nullptr && *cachep == nullptr);
  // Has to come before dns_db_create, which needs a cache implementation to be registered.
  // Repeated calls do no harm.
  dns_cachedb_register();
  dns_cache_t *cache = new (umo_mem_get(cmctx, sizeof(dns_cache_t))) dns_cache_t();
  umo_mem_attach(cmctx, &cache->mctx);
  cache->name = cachename;
  umo_result_t result = dns_db_create(cmctx, db_type, dns_rootname, dns_dbtype_cache, rdclass,
                                      db_argc, db_argv, &cache->db);
  if (result == UMO_R_SUCCESS && taskmgr != nullptr && timermgr != nullptr)
    result = cleaner_start(cache, taskmgr, timermgr);
  // Reached when either the database or the cleaner failed; db is set only in the second case. The
  // cleaner needs no stopping here.
  if (result != UMO_R_SUCCESS) {
    if (cache->db != nullptr) dns_db_detach(&cache->db);
    umo_mem_t *mctx = cache->mctx;
    cache->~dns_cache();
    umo_mem_putanddetach(&mctx, cache, sizeof(dns_cache_t));
    return result;
  }
  // Set last, so the validity checks accept only a finished cache.
  cache->magic = DNS_CACHE_MAGIC;
  *cachep = cache;
  return UMO_R_SUCCESS;
}

umo_result_t dns_cache_create(umo_mem_t *cmctx, umo_taskmgr_t *taskmgr,
                              umo_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                              const char *db_type, unsigned int db_argc, char **db_argv,
                              dns_cache_t **cachep) {
  return dns_cache_create3(cmctx, cmctx, taskmgr, timermgr, rdclass, "_default", db_type,
                           db_argc, db_argv, cachep);
}

void dns_cache_attach(dns_cache_t *cache, dns_cache_t **targetp) {
  REQUIRE(DNS_CACHE_VALID(cache));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  cache->refs.fetch_add(1);
  *targetp = cache;
}

void dns_cache_detach(dns_cache_t **cachep) {
  REQUIRE(cachep != nullptr && DNS_CACHE_VALID(*cachep));
  dns_cache_t *cache = *cachep;
  *cachep = nullptr;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (cache->refs.fetch_sub(1) == 1) cache_destroy(cache);
}

// The caller gets a reference of its own, to be released with dns_db_detach, and may keep it
// longer than the cache.
void dns_cache_attachdb(dns_cache_t *cache, dns_db_t **dbp) {
  REQUIRE(DNS_CACHE_VALID(cache));
  dns_db_attach(cache->db, dbp);
}

const char *dns_cache_getname(dns_cache_t *cache) {
  REQUIRE(DNS_CACHE_VALID(cache));
  return cache->name.c_str();
}

umo_result_t dns_cache_setfilename(dns_cache_t *cache, const char *filename) {
  REQUIRE(DNS_CACHE_VALID(cache));
  std::lock_guard<std::mutex> g(cache->lock);
  cache->hasfile = filename != nullptr;
  cache->filename = filename != nullptr ? filename : "";
  return UMO_R_SUCCESS;
}

umo_result_t dns_cache_load(dns_cache_t *cache) {
  REQUIRE(DNS_CACHE_VALID(cache));
  std::string file;
  {
    // The name is copied under the lock and the file read without it, so a slow load does not
    // block the other settings. Without a file name there is nothing to load, which counts as
    // success.
    std::lock_guard<std::mutex> g(cache->lock);
    if (!cache->hasfile) return UMO_R_SUCCESS;
    file = cache->filename;
  }
  umo_result_t result = dns_db_load(cache->db, file.c_str());
  // An include directive in the file is reported by its own code, but the load itself succeeded.
  return result == DNS_R_SEENINCLUDE ? UMO_R_SUCCESS : result;
}

umo_result_t dns_cache_dump(dns_cache_t *cache) {
  REQUIRE(DNS_CACHE_VALID(cache));
  std::string file;
  {
    // Same scheme as in dns_cache_load: copy the name, drop the lock, then write.
    std::lock_guard<std::mutex> g(cache->lock);
    if (!cache->hasfile) return UMO_R_SUCCESS;
    file = cache->filename;
  }
  return dns_master_dump(cache->mctx, cache->db, nullptr, &dns_master_style_cache, file.c_str());
}

umo_result_t dns_cache_flush(dns_cache_t *cache) {
  REQUIRE(DNS_CACHE_VALID(cache));
  if (dns_cachedb_iscachedb(cache->db)) {
    dns_cachedb_flush(cache->db);
    return UMO_R_SUCCESS;
  }
  return UMO_R_NOTIMPLEMENTED;
}

umo_result_t dns_cache_flushnode(dns_cache_t *cache, const dns_name_t *name, bool tree) {
  REQUIRE(DNS_CACHE_VALID(cache));
  // Everything lies below the root, so this is a full flush and need not compare names one by one.
  if (tree && dns_name_equal(name, dns_rootname)) return dns_cache_flush(cache);
  if (!dns_cachedb_iscachedb(cache->db)) return UMO_R_NOTIMPLEMENTED;
  dns_cachedb_flushnode(cache->db, name, tree);
  return UMO_R_SUCCESS;
}

unsigned int dns_cache_clean(dns_cache_t *cache, umo_stdtime_t now) {
  REQUIRE(DNS_CACHE_VALID(cache));
  // Checked first because dns_cachedb_clean insists on a cachedb; for another kind of database the
  // answer is 0 entries dropped.
  if (!dns_cachedb_iscachedb(cache->db)) return 0;
  return dns_cachedb_clean(cache->db, now);
}

void dns_cache_setcachesize(dns_cache_t *cache, size_t size) {
  REQUIRE(DNS_CACHE_VALID(cache));
  // A smaller limit takes effect at once, as dns_cachedb_setmaxsize evicts down to it; 0 means no
  // limit. Other kinds of database ignore the call.
  if (dns_cachedb_iscachedb(cache->db)) dns_cachedb_setmaxsize(cache->db, size);
}

size_t dns_cache_getcachesize(dns_cache_t *cache) {
  REQUIRE(DNS_CACHE_VALID(cache));
  return dns_cachedb_iscachedb(cache->db) ? dns_cachedb_getmaxsize(cache->db) : 0;
}

// The value is stored even without a cleaner, so dns_cache_getcleaninginterval returns what was
// set. An interval of 0 stops the ticks. The lock is held across the timer reset so that two
// callers cannot leave the field and the timer with different intervals.
void dns_cache_setcleaninginterval(dns_cache_t *cache, unsigned int interval) {
  REQUIRE(DNS_CACHE_VALID(cache));
  std::lock_guard<std::mutex> g(cache->lock);
  cache->interval = interval;
  if (cache->cl == nullptr) return;
  umo_interval_t iv;
  umo_interval_set(&iv, interval, 0);
  umo_result_t result =
      interval == 0 ? umo_timer_reset(cache->cl->timer, umo_timertype_inactive, nullptr, nullptr, true)
                    : umo_timer_reset(cache->cl->timer, umo_timertype_ticker, nullptr, &iv, false);
  // A failed reset is only logged; the new interval stays recorded.
  if (result != UMO_R_SUCCESS && dns_lctx != nullptr)
    umo_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_CACHE, UMO_LOG_WARNING,
                  "could not set the cache cleaning interval: %s", dns_result_totext(result));
}

unsigned int dns_cache_getcleaninginterval(dns_cache_t *cache) {
  REQUIRE(DNS_CACHE_VALID(cache));
  std::lock_guard<std::mutex> g(cache->lock);
  return cache->interval;
}
