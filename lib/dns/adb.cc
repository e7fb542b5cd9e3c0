// The address database. Names (server names the resolver needs to reach) map to
// the addresses learned for them; addresses map to what the resolver measured.
//
// Addresses come, in order, from: what a finished fetch of this database left
// (kept for the records' TTL), the view's data (zones, cache with its glue,
// hints), and else a new fetch through the view's resolver. Entries (one per
// address) live as long as the database: addrinfo records handed to callers
// point at them, and flushing only forgets what was learned.
//
// One lock guards everything; fetch completions run on the database's own task.
#include "name_internal.h"
#include <dns/adb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/random.h>
#include <umo/result.h>
#include <umo/stats.h>
#include <umo/stdtime.h>
#include <umo/task.h>

#include <dns/db.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>

// What was measured for one address, shared by all names that resolve to it. Each addrinfo carries
// a copy of srtt and flags taken when it was made, plus a pointer back here.
struct dns_adbentry {
  umo_sockaddr_t sa;  // port 0
  unsigned int srtt = 0;
  unsigned int flags = 0;
  std::map<std::string, umo_stdtime_t> lame;  // zone key -> until
};

namespace {

constexpr unsigned int kFailHold = 30;      // seconds a failed fetch is remembered
constexpr unsigned int kMaxAddrTTL = 86400; // addresses kept at most a day

std::string key_of(const dns_name_t *name) { return dns__name_key(name); }

std::string addr_key(const umo_sockaddr_t *sa) {
  if (sa->type.sa.sa_family == AF_INET)
    return std::string("4") +
           std::string(reinterpret_cast<const char *>(&sa->type.sin.sin_addr), 4);
  return std::string("6") +
         std::string(reinterpret_cast<const char *>(&sa->type.sin6.sin6_addr), 16);
}

// What the last fetch for one address type left, plus the fetch now running, if there is one. An
// expire of 0 means nothing is remembered yet, so the first find asks the view.
struct Family {
  std::vector<dns_adbentry_t *> addrs;
  umo_stdtime_t expire = 0;  // addrs (or result) valid until
  umo_result_t result = UMO_R_NOTFOUND;
  dns_fetch_t *fetch = nullptr;
  // The resolver writes a running fetch's answer here, so this object must stay in place until
  // fetch_done has run.
  dns_rdataset_t rds;
  Family() { dns_rdataset_init(&rds); }
};

// One server name with its two address families and the finds waiting on it. The names map holds
// it until name_kill; after that a dead one is reachable only through the argument of its
// outstanding fetches.
struct AdbName {
  dns_fixedname_t fname;
  std::string key;
  Family fam[2];  // 0 IPv4, 1 IPv6
  dns_adbfindlist_t finds;
  bool dead = false;
  umo_stdtime_t used = 0;
  dns_adb_t *adb = nullptr;
  const dns_name_t *name() { return dns_fixedname_name(&fname); }
};

}  // namespace

struct dns_adb {
  unsigned int magic = DNS_ADB_MAGIC;
  umo_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;  // weak reference while fetches may run
  umo_task_t *task = nullptr;
  std::atomic<unsigned int> refs{1};
  std::mutex lock;
  bool shutting = false;
  size_t maxsize = 0;
  // Fetches started and not yet reported to fetch_done. The view is not released while this is
  // above zero.
  unsigned int fetches = 0;
  std::map<std::string, AdbName *> names;
  std::map<std::string, dns_adbentry_t *> entries;
};

namespace {

unsigned int fam_bit(int f) { return f == 0 ? DNS_ADBFIND_INET : DNS_ADBFIND_INET6; }
dns_rdatatype_t fam_type(int f) { return f == 0 ? dns_rdatatype_a : dns_rdatatype_aaaa; }

// Statistics are optional: without a view or its counters, nothing is recorded.
void count(dns_adb_t *adb, int counter) {
  if (adb->view != nullptr && adb->view->resstats != nullptr)
    umo_stats_increment(adb->view->resstats, counter);
}

// Finds the entry for an address or creates it (lock held). The reference into the map lets a new
// entry be stored without a second lookup. The port is cleared, since users of the entry bring
// their own.
dns_adbentry_t *entry_get(dns_adb_t *adb, const umo_sockaddr_t *sa) {
  std::string k = addr_key(sa);
  dns_adbentry_t *&e = adb->entries[k];
  if (e == nullptr) {
    e = new dns_adbentry_t;
    e->sa = *sa;
    umo_sockaddr_setport(&e->sa, 0);
    UMO_LINK_INIT(&e->sa, link);
    // Untried servers start with a small random time so that each gets a turn.
    e->srtt = 1 + umo_random_uniform(32000);
  }
  return e;
}

// Addresses of an A or AAAA rdataset as entries.
void addrs_from(dns_adb_t *adb, dns_rdataset_t *rds, std::vector<dns_adbentry_t *> &out) {
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(rds, &rdata);
    umo_sockaddr_t sa;
    if (rdata.type == dns_rdatatype_a && rdata.length == 4) {
      struct in_addr ina;
      memcpy(&ina, rdata.data, 4);
      umo_sockaddr_fromin(&sa, &ina, 0);
    } else if (rdata.type == dns_rdatatype_aaaa && rdata.length == 16) {
      struct in6_addr in6;
      memcpy(&in6, rdata.data, 16);
      umo_sockaddr_fromin6(&sa, &in6, 0);
    } else {
      // Records of another type or with an unexpected length are skipped, not treated as an error.
      continue;
    }
    dns_adbentry_t *e = entry_get(adb, &sa);
    // The same address twice in the rdataset gives one entry. Entries are unique per address, so
    // comparing pointers is enough.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
}

// Adds a snapshot of the entry to the find, keeping the list in ascending srtt. An address already
// listed is left alone. Among equal times the newcomer goes last: 10, 20 plus another 20 puts the
// new one at the end.
void addinfo(dns_adbfind_t *find, dns_adbentry_t *e, in_port_t port, bool lame) {
  for (dns_adbaddrinfo_t *a = UMO_LIST_HEAD(find->list); a != nullptr;
       a = UMO_LIST_NEXT(a, publink))
    if (a->entry == e) return;
  auto *ai = new dns_adbaddrinfo_t;
  ai->magic = DNS_ADBADDRINFO_MAGIC;
  ai->sockaddr = e->sa;
  umo_sockaddr_setport(&ai->sockaddr, port);
  UMO_LINK_INIT(&ai->sockaddr, link);
  ai->srtt = e->srtt;
  // Lameness depends on the zone being asked about, so it is marked on this copy only and not on
  // the shared entry.
  ai->flags = e->flags | (lame ? DNS_ADBADDR_LAME : 0);
  ai->entry = e;
  UMO_LINK_INIT(ai, publink);
  // Sorted by srtt.
  dns_adbaddrinfo_t *at = UMO_LIST_HEAD(find->list);
  while (at != nullptr && at->srtt <= ai->srtt) at = UMO_LIST_NEXT(at, publink);
  if (at == nullptr) UMO_LIST_APPEND(find->list, ai, publink);
  else UMO_LIST_INSERTBEFORE(find->list, at, ai, publink);
}

void free_find(dns_adbfind_t *find) {
  while (dns_adbaddrinfo_t *a = UMO_LIST_HEAD(find->list)) {
    UMO_LIST_UNLINK(find->list, a, publink);
    a->magic = 0;
    delete a;
  }
  // Still set only if the event was never sent; sending it gives this reference away.
  if (find->task != nullptr) umo_task_detach(&find->task);
  umo_mutex_destroy(&find->lock);
  find->magic = 0;
  delete find;
}

// Posts the find's one event (lock held).
void post_find(AdbName *n, dns_adbfind_t *find, umo_eventtype_t type) {
  // Unlinking and clearing adbname come first, so that from here on neither a later fetch result
  // nor dns_adb_cancelfind reaches this find through the name.
  if (UMO_LINK_LINKED(find, plink)) UMO_LIST_UNLINK(n->finds, find, plink);
  find->adbname = nullptr;
  if (find->event_sent || find->task == nullptr) return;
  find->event_sent = true;
  umo_event_t *ev = umo_event_allocate(n->adb->mctx, find, type, find->action, find->arg,
                                       sizeof(umo_event_t));
  umo_task_sendanddetach(&find->task, &ev);
}

// Callers make sure that no fetch is running and no find is waiting.
void name_free(dns_adb_t *adb, AdbName *n) {
  for (auto &f : n->fam)
    if (dns_rdataset_isassociated(&f.rds)) dns_rdataset_disassociate(&f.rds);
  auto it = adb->names.find(n->key);
  // A name killed while its fetch was running may have been replaced by a new record under the
  // same key; that one must stay in the map.
  if (it != adb->names.end() && it->second == n) adb->names.erase(it);
  delete n;
}

// Forgets a name: waiting finds are told (canceled); a name with a fetch still
// out is freed when the fetch comes back.
void name_kill(dns_adb_t *adb, AdbName *n) {
  while (dns_adbfind_t *f = UMO_LIST_HEAD(n->finds)) post_find(n, f, DNS_EVENT_ADBCANCELED);
  // Erased at once, even if the object must live on, so the next find for this name starts with a
  // fresh record.
  adb->names.erase(n->key);
  n->dead = true;
  bool busy = false;
  for (auto &f : n->fam) {
    if (f.fetch != nullptr) {
      busy = true;
      // Cancelling only asks the fetch to stop. Its completion still arrives at fetch_done with
      // this name as argument, which is why a busy name is not freed here.
      dns_resolver_cancelfetch(f.fetch);
    }
  }
  if (!busy) name_free(adb, n);
}

// Keeps the number of names near the configured size by dropping the least recently used idle
// ones. A size of 0 means no limit, and the limit is at least 16 names whatever the size.
void evict(dns_adb_t *adb) {
  if (adb->maxsize == 0) return;
  size_t per = sizeof(AdbName) + 64;
  size_t limit = std::max<size_t>(adb->maxsize / per, 16);
  if (adb->names.size() <= limit) return;
  std::vector<AdbName *> idle;
  for (auto &[k, n] : adb->names)
    if (UMO_LIST_EMPTY(n->finds) && n->fam[0].fetch == nullptr && n->fam[1].fetch == nullptr)
      idle.push_back(n);
  std::sort(idle.begin(), idle.end(), [](AdbName *a, AdbName *b) { return a->used < b->used; });
  // Goes down to seven eighths of the limit, so that eviction does not run again for each new
  // name. With a limit of 16, the 17th name makes it drop 17 - 14 = 3.
  size_t drop = adb->names.size() - limit * 7 / 8;
  for (size_t i = 0; i < idle.size() && i < drop; i++) name_kill(adb, idle[i]);
}

void adb_destroy(dns_adb_t *adb) {
  for (auto &[k, n] : adb->names) {
    for (auto &f : n->fam)
      if (dns_rdataset_isassociated(&f.rds)) dns_rdataset_disassociate(&f.rds);
    delete n;
  }
  for (auto &[k, e] : adb->entries) delete e;
  if (adb->task != nullptr) umo_task_detach(&adb->task);
  adb->magic = 0;
  // The context pointer is copied out because the structure holding it is deleted before the
  // context is released.
  umo_mem_t *m = adb->mctx;
  delete adb;
  umo_mem_detach(&m);
}

// After shutdown, once nothing can call back: let the view go. Returns the view
// to weak-detach outside the lock.
dns_view_t *release_view(dns_adb_t *adb) {
  // All three conditions matter: a running fetch still needs the view, and a null view means it
  // was already handed out. Whoever makes the last condition true gets the pointer: shutdown,
  // detach or the last fetch_done.
  if (!adb->shutting || adb->fetches != 0 || adb->view == nullptr) return nullptr;
  dns_view_t *v = adb->view;
  adb->view = nullptr;
  return v;
}

// Takes over the result of one family's fetch, remembers it for later finds and wakes the waiting
// ones. The name is still alive here because name_kill defers freeing it until its fetches have
// come back.
void fetch_done(umo_task_t *, umo_event_t *ev) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(ev);
  auto *n = static_cast<AdbName *>(ev->ev_arg);
  dns_adb_t *adb = n->adb;
  dns_view_t *drop = nullptr;
  {
    std::lock_guard<std::mutex> g(adb->lock);
    int fi = fev->qtype == dns_rdatatype_a ? 0 : 1;
    Family &f = n->fam[fi];
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    f.addrs.clear();
    if (fev->result == UMO_R_SUCCESS && dns_rdataset_isassociated(&f.rds)) {
      addrs_from(adb, &f.rds, f.addrs);
      f.result = f.addrs.empty() ? UMO_R_NOTFOUND : UMO_R_SUCCESS;
      // The lifetime is kept between one second and a day: a TTL of 0 is held for 1 second, a TTL
      // of 200000 for 86400.
      f.expire = now + std::max<dns_ttl_t>(1, std::min<dns_ttl_t>(f.rds.ttl, kMaxAddrTTL));
    } else {
      f.result = fev->result == UMO_R_SUCCESS ? UMO_R_NOTFOUND : fev->result;
      f.expire = now + kFailHold;
      // A negative answer is a proper result and a cancellation was asked for, so neither counts
      // as a failed fetch.
      if (fev->result != DNS_R_NCACHENXDOMAIN && fev->result != DNS_R_NCACHENXRRSET &&
          fev->result != UMO_R_CANCELED)
        count(adb, fi == 0 ? dns_resstatscounter_gluefetchv4fail
                           : dns_resstatscounter_gluefetchv6fail);
    }
    // The addresses have been copied into entries by now. The rdataset is let go before the node,
    // and the node before the database it belongs to.
    if (dns_rdataset_isassociated(&f.rds)) dns_rdataset_disassociate(&f.rds);
    if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
    if (fev->db != nullptr) dns_db_detach(&fev->db);
    dns_fetch_t *fetch = f.fetch;
    // Cleared before the waiting finds are told and before the dead check below, which reads it to
    // decide whether the name can go.
    f.fetch = nullptr;
    dns_resolver_destroyfetch(&fetch);
    adb->fetches--;

    bool got = !f.addrs.empty();
    unsigned int bit = fam_bit(fi);
    for (dns_adbfind_t *find = UMO_LIST_HEAD(n->finds); find != nullptr;) {
      // Read before the find is posted, since posting unlinks it from this list.
      dns_adbfind_t *next = UMO_LIST_NEXT(find, plink);
      if (find->query_pending & bit) {
        find->query_pending &= ~bit;
        if (fi == 0) find->result_v4 = f.result;
        else find->result_v6 = f.result;
        // Addresses from one family are enough to wake a find, even if the other family is still
        // out. Without addresses it waits until both are done: if IPv6 fails first, the find stays
        // queued for IPv4.
        if (got) post_find(n, find, DNS_EVENT_ADBMOREADDRESSES);
        else if (find->query_pending == 0)
          post_find(n, find, DNS_EVENT_ADBNOMOREADDRESSES);
      }
      find = next;
    }
    // May delete the name, so neither it nor its family may be used after this line.
    if (n->dead && n->fam[0].fetch == nullptr && n->fam[1].fetch == nullptr) name_free(adb, n);
    drop = release_view(adb);
  }
  umo_event_free(&ev);
  if (drop != nullptr) dns_view_weakdetach(&drop);
}

// Starts the fetch of one family (lock held). false when it could not start.
bool start_fetch(dns_adb_t *adb, AdbName *n, int fi) {
  if (adb->view == nullptr || adb->view->resolver == nullptr) return false;
  Family &f = n->fam[fi];
  umo_result_t r = dns_resolver_createfetch(adb->view->resolver, n->name(), fam_type(fi), nullptr,
                                            nullptr, nullptr, 0, adb->task, fetch_done, n,
                                            &f.rds, nullptr, &f.fetch);
  if (r != UMO_R_SUCCESS) {
    f.result = r;
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    // Remembers the failure for 30 seconds, so finds in that time get this result instead of
    // trying again.
    f.expire = now + kFailHold;
    return false;
  }
  adb->fetches++;
  count(adb, fi == 0 ? dns_resstatscounter_gluefetchv4 : dns_resstatscounter_gluefetchv6);
  return true;
}

// A mark counts while its end lies strictly after now. Expired marks stay in the map but have no
// effect.
bool is_lame(dns_adbentry_t *e, const std::string &zone, umo_stdtime_t now) {
  auto it = e->lame.find(zone);
  return it != e->lame.end() && it->second > now;
}

}  // namespace

// Creates the database with one reference for the caller. The view is attached last, so the
// failure path has no view reference to give back. It is weak, so the database does not keep its
// view alive.
umo_result_t dns_adb_create(umo_mem_t *mctx, dns_view_t *view, umo_timermgr_t *,
                            umo_taskmgr_t *taskmgr, dns_adb_t **adbp) {
  REQUIRE(mctx != nullptr && view != nullptr && taskmgr != nullptr);
  REQUIRE(adbp != nullptr && *adbp == nullptr);
  auto *adb = new dns_adb;
  umo_mem_attach(mctx, &adb->mctx);
  umo_result_t r = umo_task_create(taskmgr, 0, &adb->task);
  if (r != UMO_R_SUCCESS) {
    adb_destroy(adb);
    return r;
  }
  umo_task_setname(adb->task, "adb", adb);
  dns_view_weakattach(view, &adb->view);
  *adbp = adb;
  return UMO_R_SUCCESS;
}

void dns_adb_attach(dns_adb_t *adb, dns_adb_t **adbp) {
  REQUIRE(adb != nullptr && adb->magic == DNS_ADB_MAGIC);
  REQUIRE(adbp != nullptr && *adbp == nullptr);
  adb->refs.fetch_add(1);
  *adbp = adb;
}

void dns_adb_detach(dns_adb_t **adbp) {
  REQUIRE(adbp != nullptr && *adbp != nullptr && (*adbp)->magic == DNS_ADB_MAGIC);
  dns_adb_t *adb = *adbp;
  *adbp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (adb->refs.fetch_sub(1) != 1) return;
  dns_view_t *drop = nullptr;
  {
    std::lock_guard<std::mutex> g(adb->lock);
    INSIST(adb->fetches == 0 || adb->shutting);
    if (!adb->shutting) {
      adb->shutting = true;
      drop = release_view(adb);
    }
  }
  // The block above ends first because adb_destroy deletes the mutex along with the database.
  if (drop != nullptr) dns_view_weakdetach(&drop);
  adb_destroy(adb);
}

// Cancels all waiting finds and running fetches and refuses new finds. The view is let go here if
// nothing is running, otherwise by the last fetch_done. A second call does nothing.
void dns_adb_shutdown(dns_adb_t *adb) {
  REQUIRE(adb != nullptr && adb->magic == DNS_ADB_MAGIC);
  dns_view_t *drop = nullptr;
  {
    std::lock_guard<std::mutex> g(adb->lock);
    if (adb->shutting) return;
    adb->shutting = true;
    std::vector<AdbName *> all;
    // The names are collected first because name_kill erases from the map being walked.
    for (auto &[k, n] : adb->names) all.push_back(n);
    for (AdbName *n : all) name_kill(adb, n);
    drop = release_view(adb);
  }
  if (drop != nullptr) dns_view_weakdetach(&drop);
}

void dns_adb_setadbsize(dns_adb_t *adb, size_t size) {
  REQUIRE(adb != nullptr && adb->magic == DNS_ADB_MAGIC);
  std::lock_guard<std::mutex> g(adb->lock);
  adb->maxsize = size;
  evict(adb);
}

// Builds a find with the addresses known now and, where needed, starts fetches for the rest. The
// caller gets the find at once; an event follows only if DNS_ADBFIND_WANTEVENT is still set in its
// options.
umo_result_t dns_adb_createfind(dns_adb_t *adb, umo_task_t *task, umo_taskaction_t action,
                                void *arg, const dns_name_t *name, const dns_name_t *qname,
                                dns_rdatatype_t, unsigned int options, umo_stdtime_t now,
                                dns_name_t *target, in_port_t port, dns_adbfind_t **findp) {
  REQUIRE(adb != nullptr && adb->magic == DNS_ADB_MAGIC);
  REQUIRE(name != nullptr && qname != nullptr && findp != nullptr && *findp == nullptr);
  REQUIRE(!(options & DNS_ADBFIND_WANTEVENT) || (task != nullptr && action != nullptr));
  if ((options & DNS_ADBFIND_ADDRESSMASK) == 0) return UMO_R_FAILURE;
  if (now == 0) umo_stdtime_get(&now);

  std::lock_guard<std::mutex> g(adb->lock);
  // Checked under the lock, so no name or fetch can be added after shutdown has gone through the
  // map.
  if (adb->shutting || adb->view == nullptr) return UMO_R_SHUTTINGDOWN;
  auto *find = new dns_adbfind_t();
  find->magic = DNS_ADBFIND_MAGIC;
  umo_mutex_init(&find->lock);
  find->adb = adb;
  find->port = port;
  find->options = options;
  find->result_v4 = find->result_v6 = UMO_R_NOTFOUND;
  UMO_LIST_INIT(find->list);
  UMO_LINK_INIT(find, plink);
  UMO_LINK_INIT(find, publink);

  std::string k = key_of(name);
  AdbName *&slot = adb->names[k];
  if (slot == nullptr) {
    slot = new AdbName;
    dns_name_copy(name, dns_fixedname_init(&slot->fname));
    slot->key = k;
    slot->adb = adb;
    UMO_LIST_INIT(slot->finds);
  }
  AdbName *n = slot;
  n->used = now;
  std::string zone = key_of(qname);
  bool lameok = (options & DNS_ADBFIND_RETURNLAME) != 0;
  bool want[2] = {(options & DNS_ADBFIND_INET) != 0, (options & DNS_ADBFIND_INET6) != 0};
  bool tofetch[2] = {false, false};

  // The first pass only looks things up. Fetches wait for the second, so that an alias found for
  // one family returns before this call has started a fetch for the other.
  for (int fi = 0; fi < 2; fi++) {
    if (!want[fi]) continue;
    Family &f = n->fam[fi];
    umo_result_t res = UMO_R_NOTFOUND;
    std::vector<dns_adbentry_t *> got;
    // Joins the fetch already running instead of starting another. This holds even with
    // DNS_ADBFIND_NOFETCH, as no new fetch is needed.
    if (f.fetch != nullptr) {
      find->query_pending |= fam_bit(fi);
      continue;
    }
    // Covers remembered failures as well: then the address list is empty and the stored result
    // says why.
    if (f.expire > now) {
      got = f.addrs;
      res = f.result;
    } else {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_fixedname_t ff;
      dns_name_t *fname = dns_fixedname_init(&ff);
      unsigned int dbopts = DNS_DBFIND_PENDINGOK | DNS_DBFIND_ADDITIONALOK;
      if (options & DNS_ADBFIND_GLUEOK) dbopts |= DNS_DBFIND_GLUEOK;
      umo_result_t r = dns_view_find(adb->view, name, fam_type(fi), now, dbopts | DNS_DBFIND_GLUEOK,
                                     (options & DNS_ADBFIND_HINTOK) != 0, nullptr, nullptr, fname,
                                     &rds, nullptr);
      if (r == UMO_R_SUCCESS || r == DNS_R_GLUE || r == DNS_R_HINT) {
        // Addresses from the view are used for this find but not stored in the family, so the next
        // find asks the view again.
        addrs_from(adb, &rds, got);
        res = got.empty() ? UMO_R_NOTFOUND : UMO_R_SUCCESS;
      } else if (r == DNS_R_CNAME || r == DNS_R_DNAME) {
        // The target is filled in only for a CNAME, and only if the caller gave one. For a DNAME
        // the caller learns just that the name is an alias.
        if (r == DNS_R_CNAME && target != nullptr &&
            dns_rdataset_first(&rds) == UMO_R_SUCCESS) {
          dns_rdata_t rdata;
          dns_rdata_init(&rdata);
          dns_rdataset_current(&rds, &rdata);
          dns_rdata_cname_t cn;
          if (dns_rdata_tostruct(&rdata, &cn, nullptr) == UMO_R_SUCCESS)
            dns_name_copy(&cn.cname, target);
        }
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        free_find(find);
        return DNS_R_ALIAS;
      } else if (r == DNS_R_NCACHENXDOMAIN || r == DNS_R_NCACHENXRRSET) {
        // The cache's own codes for a negative answer are turned into the plain ones, and no fetch
        // is started.
        res = r == DNS_R_NCACHENXDOMAIN ? DNS_R_NXDOMAIN : DNS_R_NXRRSET;
      } else {
        tofetch[fi] = true;
      }
      if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    }
    for (dns_adbentry_t *e : got) {
      bool lame = is_lame(e, zone, now);
      // Lame servers are left out unless the caller asked for them; then addinfo marks them in
      // their flags.
      if (lame && !lameok) continue;
      addinfo(find, e, port, lame);
    }
    if (!got.empty()) find->partial_result |= fam_bit(fi);
    if (fi == 0) find->result_v4 = res;
    else find->result_v6 = res;
  }

  // Decided after both families were looked up, so an IPv4 address in hand also saves the IPv6
  // fetch.
  bool avoid = (options & DNS_ADBFIND_AVOIDFETCHES) && !UMO_LIST_EMPTY(find->list);
  for (int fi = 0; fi < 2; fi++) {
    if (!tofetch[fi] || avoid || (options & DNS_ADBFIND_NOFETCH)) continue;
    if (start_fetch(adb, n, fi)) find->query_pending |= fam_bit(fi);
    else if (fi == 0) find->result_v4 = n->fam[fi].result;
    else find->result_v6 = n->fam[fi].result;
  }

  // Linking the find to the name is what makes fetch_done and name_kill send its event. The task
  // reference is kept until that event goes out or the find is freed.
  if (find->query_pending != 0 && (options & DNS_ADBFIND_WANTEVENT)) {
    umo_task_attach(task, &find->task);
    find->action = action;
    find->arg = arg;
    find->adbname = n;
    UMO_LIST_APPEND(n->finds, find, plink);
  } else {
    // Clearing the flag tells the caller that no event will come, so it should not wait for one.
    find->options &= ~DNS_ADBFIND_WANTEVENT;
  }
  // Runs after the find is linked. A name with a waiting find is not idle, so it cannot be evicted
  // here, and a find that is not linked keeps no pointer to the name.
  evict(adb);
  *findp = find;
  return UMO_R_SUCCESS;
}

// Sends the canceled event if the find is still waiting. If its event has already gone out, or it
// never waited, adbname is null and nothing more is sent. The find must still be destroyed by the
// caller.
void dns_adb_cancelfind(dns_adbfind_t *find) {
  REQUIRE(find != nullptr && find->magic == DNS_ADBFIND_MAGIC);
  dns_adb_t *adb = find->adb;
  std::lock_guard<std::mutex> g(adb->lock);
  find->canceled = true;
  auto *n = static_cast<AdbName *>(find->adbname);
  if (n != nullptr) post_find(n, find, DNS_EVENT_ADBCANCELED);
}

void dns_adb_destroyfind(dns_adbfind_t **findp) {
  REQUIRE(findp != nullptr && *findp != nullptr && (*findp)->magic == DNS_ADBFIND_MAGIC);
  dns_adbfind_t *find = *findp;
  *findp = nullptr;
  dns_adb_t *adb = find->adb;
  std::lock_guard<std::mutex> g(adb->lock);
  auto *n = static_cast<AdbName *>(find->adbname);
  // A find destroyed while its event is still owed: nobody wants it any more.
  if (n != nullptr && UMO_LINK_LINKED(find, plink)) UMO_LIST_UNLINK(n->finds, find, plink);
  free_find(find);
}

// Gives the caller a record for an address it already has, without any name. An unknown address
// gets an entry first. Unlike the shared entry, the record keeps the caller's port.
umo_result_t dns_adb_findaddrinfo(dns_adb_t *adb, const umo_sockaddr_t *sa,
                                  dns_adbaddrinfo_t **addrp, umo_stdtime_t) {
  REQUIRE(adb != nullptr && adb->magic == DNS_ADB_MAGIC);
  REQUIRE(sa != nullptr && addrp != nullptr && *addrp == nullptr);
  std::lock_guard<std::mutex> g(adb->lock);
  dns_adbentry_t *e = entry_get(adb, sa);
  auto *ai = new dns_adbaddrinfo_t;
  ai->magic = DNS_ADBADDRINFO_MAGIC;
  ai->sockaddr = *sa;
  UMO_LINK_INIT(&ai->sockaddr, link);
  ai->srtt = e->srtt;
  ai->flags = e->flags;
  ai->entry = e;
  UMO_LINK_INIT(ai, publink);
  *addrp = ai;
  return UMO_R_SUCCESS;
}

// Frees only the caller's record. The entry it points at stays, with everything measured so far.
void dns_adb_freeaddrinfo(dns_adb_t *, dns_adbaddrinfo_t **addrp) {
  REQUIRE(addrp != nullptr && *addrp != nullptr && (*addrp)->magic == DNS_ADBADDRINFO_MAGIC);
  (*addrp)->magic = 0;
  delete *addrp;
  *addrp = nullptr;
}

// Blends a new measurement into the shared time, where factor is its weight in tenths. An srtt of
// 1000, an rtt of 200 and a factor of 3 give (7000 + 600) / 10 = 760; a factor of 10 replaces the
// old value.
void dns_adb_adjustsrtt(dns_adb_t *adb, dns_adbaddrinfo_t *addr, unsigned int rtt,
                        unsigned int factor) {
  REQUIRE(adb != nullptr && addr != nullptr && addr->magic == DNS_ADBADDRINFO_MAGIC);
  REQUIRE(factor >= 1 && factor <= 10);
  std::lock_guard<std::mutex> g(adb->lock);
  // Starts from the entry rather than the caller's copy, which may be out of date. The products
  // are formed in 64 bits because they can exceed 32.
  uint64_t v = (uint64_t(addr->entry->srtt) * (10 - factor) + uint64_t(rtt) * factor) / 10;
  addr->entry->srtt = static_cast<unsigned int>(std::min<uint64_t>(v, 10000000));
  addr->srtt = addr->entry->srtt;
}

umo_result_t dns_adb_marklame(dns_adb_t *adb, dns_adbaddrinfo_t *addr, const dns_name_t *qname,
                              dns_rdatatype_t, umo_stdtime_t expire_time) {
  REQUIRE(adb != nullptr && addr != nullptr && addr->magic == DNS_ADBADDRINFO_MAGIC);
  std::lock_guard<std::mutex> g(adb->lock);
  // A new mark for the same zone replaces the old end time, even if the new one is earlier.
  addr->entry->lame[key_of(qname)] = expire_time;
  return UMO_R_SUCCESS;
}

void dns_adb_changeflags(dns_adb_t *adb, dns_adbaddrinfo_t *addr, unsigned int bits,
                         unsigned int mask) {
  REQUIRE(adb != nullptr && addr != nullptr && addr->magic == DNS_ADBADDRINFO_MAGIC);
  std::lock_guard<std::mutex> g(adb->lock);
  // Only bits in the mask change: flags 6 with mask 3 and bits 1 become 4 | 1 = 5.
  addr->entry->flags = (addr->entry->flags & ~mask) | (bits & mask);
  // The caller's copy is changed on its own, not overwritten from the entry, because it may carry
  // DNS_ADBADDR_LAME, which addinfo sets on the copy alone.
  addr->flags = (addr->flags & ~mask) | (bits & mask);
}

void dns_adb_flush(dns_adb_t *adb) {
  REQUIRE(adb != nullptr && adb->magic == DNS_ADB_MAGIC);
  std::lock_guard<std::mutex> g(adb->lock);
  std::vector<AdbName *> all;
  for (auto &[k, n] : adb->names) all.push_back(n);
  for (AdbName *n : all) name_kill(adb, n);
  // Entries are reset in place, not deleted, since addrinfo records still held by callers point at
  // them. Their times start again from a random value, as for new addresses.
  for (auto &[k, e] : adb->entries) {
    e->flags = 0;
    e->lame.clear();
    e->srtt = 1 + umo_random_uniform(32000);
  }
}

// Forgets one name; its waiting finds are canceled. What was measured for its addresses is kept,
// and an unknown name is ignored.
void dns_adb_flushname(dns_adb_t *adb, const dns_name_t *name) {
  REQUIRE(adb != nullptr && adb->magic == DNS_ADB_MAGIC && name != nullptr);
  std::lock_guard<std::mutex> g(adb->lock);
  auto it = adb->names.find(key_of(name));
  if (it != adb->names.end()) name_kill(adb, it->second);
}

// Writes names first, then all entries, including those no name refers to any more. The lock is
// held throughout, so the database stands still while the output is written.
void dns_adb_dump(dns_adb_t *adb, FILE *f) {
  REQUIRE(adb != nullptr && adb->magic == DNS_ADB_MAGIC && f != nullptr);
  std::lock_guard<std::mutex> g(adb->lock);
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  fprintf(f, ";\n; Address database dump\n;\n");
  for (auto &[k, n] : adb->names) {
    char nb[DNS_NAME_FORMATSIZE];
    dns_name_format(n->name(), nb, sizeof(nb));
    fprintf(f, "; %s", nb);
    for (int fi = 0; fi < 2; fi++) {
      Family &fa = n->fam[fi];
      if (fa.fetch != nullptr) fprintf(f, " [%s fetching]", fi == 0 ? "v4" : "v6");
      else if (fa.expire > now)
        fprintf(f, " [%s TTL %u]", fi == 0 ? "v4" : "v6", fa.expire - now);
    }
    fprintf(f, "\n");
    for (int fi = 0; fi < 2; fi++) {
      // Expired families are skipped here, as in the line above, so the subtraction of now from a
      // time is done only when the time is later.
      if (n->fam[fi].expire <= now) continue;
      for (dns_adbentry_t *e : n->fam[fi].addrs) {
        char ab[UMO_SOCKADDR_FORMATSIZE];
        umo_sockaddr_format(&e->sa, ab, sizeof(ab));
        fprintf(f, ";\t%s [srtt %u] [flags %08x]\n", ab, e->srtt, e->flags);
      }
    }
  }
  fprintf(f, ";\n; Addresses\n;\n");
  for (auto &[k, e] : adb->entries) {
    char ab[UMO_SOCKADDR_FORMATSIZE];
    umo_sockaddr_format(&e->sa, ab, sizeof(ab));
    fprintf(f, ";\t%s [srtt %u] [flags %08x]", ab, e->srtt, e->flags);
    for (auto &[zk, until] : e->lame)
      if (until > now) fprintf(f, " [lame %u]", until - now);
    fprintf(f, "\n");
  }
}
