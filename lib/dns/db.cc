// The database interface: the registry of implementations, the calls that
// dispatch to an implementation's methods (with the defaults for optional ones),
// loading through the master-file loader, and the read-side sections that let the
// implementations' readers go without locks.
//
// Read-side sections are epoch based: a thread entering one publishes the global
// epoch in its own slot (one cache line per thread, no shared writes); retired
// memory is tagged with the epoch read at retirement and runs once no slot shows
// an epoch at or below the tag. Slots hold the retired lists of their threads, so
// retiring takes only the thread's own (uncontended) lock and writes nothing
// shared: the epoch moves on only when a scan or a synchronize bumps it, so the
// line every entering reader loads it from stays shared in every cache.
#include <dns/db.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/callbacks.h>
#include <dns/dbiterator.h>
#include <dns/masterdump.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/soa.h>

umo_result_t dns__zonedb_create(umo_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                                dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                                void *driverarg, dns_db_t **dbp);

// --- Read-side sections -------------------------------------------------------------------

namespace {

constexpr unsigned kSlots = 1024;
constexpr size_t kPollThreshold = 64;

struct Retired {
  uint64_t tag;
  dns_rcu_func_t fn;
  void *a;
  void *b;
};

struct alignas(64) Slot {
  std::atomic<uint64_t> active{0};  // epoch at entry, 0 outside a section
  std::atomic<bool> used{false};
  std::mutex lock;
  std::vector<Retired> limbo;
};

// Each shared word on a line of its own: the epoch is read by every entering
// reader and written only by scans; highwater is read by scans and written when a
// new thread takes a slot; the counts are written by retirements and reclaims.
struct Domain {
  alignas(64) std::atomic<uint64_t> epoch{1};
  alignas(64) std::atomic<unsigned> highwater{0};
  alignas(64) std::atomic<long> pending{0};  // slots whose retired list is not empty
  alignas(64) std::atomic<long> inflight{0};  // taken out of a list and being run
  alignas(64) std::mutex wakelock;
  std::condition_variable wake;
  Slot slots[kSlots];
};

Domain &domain() {
  static Domain *d = new Domain;  // never destroyed: threads may outlive exit handlers
  return *d;
}

// The thread's slot, nesting depth and epoch pointer are in dns__rcu_self (see
// db.h: the section entry and exit are inline); the rest of its state is here.
struct ThreadRec {
  Slot *slot = nullptr;
  unsigned polls = 0;
  long inflight = 0;  // of the domain's in-flight entries, those this thread runs
};
thread_local ThreadRec tr;

struct SlotReleaser {
  ~SlotReleaser() {
    if (tr.slot != nullptr && dns__rcu_self.depth == 0) {
      tr.slot->used.store(false, std::memory_order_release);
      tr.slot = nullptr;
      dns__rcu_self.active = nullptr;
      dns__rcu_self.epoch = nullptr;
    }
  }
};
thread_local SlotReleaser releaser;

Slot *myslot() {
  if (tr.slot != nullptr) return tr.slot;
  Domain &d = domain();
  (void)&releaser;  // make sure the releaser exists for this thread
  for (unsigned i = 0; i < kSlots; i++) {
    bool expected = false;
    if (!d.slots[i].used.load(std::memory_order_relaxed) &&
        d.slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      unsigned hw = d.highwater.load(std::memory_order_relaxed);
      while (hw < i + 1 && !d.highwater.compare_exchange_weak(hw, i + 1)) {
      }
      tr.slot = &d.slots[i];
      dns__rcu_self.epoch = &d.epoch;
      dns__rcu_self.index = i;
      dns__rcu_self.active = &tr.slot->active;
      return tr.slot;
    }
  }
  INSIST(!"more threads than read-side slots");
  return nullptr;
}

// The bound below which retired entries are safe to run: the epoch this scan
// reads (bumped first unless it is already past need, the newest tag the caller
// wants to run), lowered to the epoch of the oldest reader still inside a section.
// Bumping only when needed keeps a thread whose entries wait for a slow reader from
// writing the epoch's line on every poll.
//
// Why an entry with tag t below the bound is safe (every access below is seq_cst,
// or sequenced next to a seq_cst fence, so all of them sit in the single total
// order S). The retiring thread unlinked the memory, passed a seq_cst fence (F1)
// and read the epoch as t. This scan took the epoch as E > t (from its own bump, or
// by reading it) and then read every slot; let R be the bump that wrote t + 1.
//  - The retirer's read saw a value older than R's: F1 < R in S, and R precedes
//    this scan's epoch access, hence its slot reads.
//  - A reader whose slot shows a > t announced an epoch written by R or a later
//    bump; its own fence after announcing (F2) follows that bump, so F1 < F2 and
//    its reads after F2 see the unlinking.
//  - A reader whose slot this scan read as 0 (or as a leftover of an earlier
//    section) announces later than that read in S, so F2 follows R and again
//    F1 < F2, whatever epoch it announces.
// Only readers that showed a <= t can still hold the memory, and they lower the
// bound to a. Entries retired after the scan's epoch access read E or more and are
// never below it.
uint64_t min_active(uint64_t need = UINT64_MAX) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Domain &d = domain();
  uint64_t m = d.epoch.load(std::memory_order_seq_cst);
  if (m <= need) m = d.epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  unsigned hw = d.highwater.load(std::memory_order_acquire);
  for (unsigned i = 0; i < hw; i++) {
    uint64_t a = d.slots[i].active.load(std::memory_order_seq_cst);
    if (a != 0 && a < m) m = a;
  }
  return m;
}

// Runs the entries of s that no reader can still see (tag < limit).
void reclaim(Slot *s, uint64_t limit) {
  std::vector<Retired> ready;
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->limbo.empty()) return;
    auto keep = s->limbo.begin();
    for (auto it = s->limbo.begin(); it != s->limbo.end(); ++it) {
      if (it->tag < limit)
        ready.push_back(*it);
      else
        *keep++ = *it;
    }
    s->limbo.erase(keep, s->limbo.end());
    if (ready.empty()) return;
    domain().inflight.fetch_add(long(ready.size()), std::memory_order_acq_rel);
    if (s->limbo.empty()) domain().pending.fetch_sub(1, std::memory_order_relaxed);
  }
  tr.inflight += long(ready.size());
  for (const Retired &r : ready) r.fn(r.a, r.b);
  tr.inflight -= long(ready.size());
  domain().inflight.fetch_sub(long(ready.size()), std::memory_order_acq_rel);
}

// Runs what is safe to run in every slot.
void reclaim_all() {
  Domain &d = domain();
  uint64_t limit = min_active();
  unsigned hw = d.highwater.load(std::memory_order_acquire);
  for (unsigned i = 0; i < hw; i++) reclaim(&d.slots[i], limit);
}

// The reclaimer: retired memory is freed even when no writer comes back (an idle
// zone after a large change). It runs the callbacks on its own thread, so they
// never run under a lock of whoever retired them.
void reclaimer() {
  Domain &d = domain();
  for (;;) {
    {
      std::unique_lock<std::mutex> g(d.wakelock);
      d.wake.wait_for(g, std::chrono::seconds(1),
                      [&d] { return d.pending.load(std::memory_order_relaxed) > 0; });
    }
    if (d.pending.load(std::memory_order_relaxed) <= 0) continue;
    // Give readers in flight a moment to leave, then run what they released.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reclaim_all();
  }
}

std::once_flag reclaimer_once;

}  // namespace

// Entering and leaving a section (inline in db.h): the thread announces the epoch
// it read in its slot and passes a seq_cst fence (F2 in the argument above
// min_active), and clears the slot when its outermost section ends.
thread_local constinit dns__rcu_thread_t dns__rcu_self = {nullptr, nullptr, 0, 0};

void dns__rcu_takeslot(void) { myslot(); }

void dns__rcu_retire(dns_rcu_func_t fn, void *arg1, void *arg2) {
  Domain &d = domain();
  Slot *s = myslot();
  // The fence orders the caller's unlinking before the epoch read (F1 in the
  // argument above min_active); the read itself writes nothing shared.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint64_t tag = d.epoch.load(std::memory_order_seq_cst);
  bool first;
  {
    std::lock_guard<std::mutex> g(s->lock);
    first = s->limbo.empty();
    s->limbo.push_back({tag, fn, arg1, arg2});
    // pending counts the slots with entries: changed only under the slot's lock,
    // when its list turns non-empty here or empty in reclaim.
    if (first) first = d.pending.fetch_add(1, std::memory_order_relaxed) == 0;
  }
  if (first) {
    std::call_once(reclaimer_once, [] { std::thread(reclaimer).detach(); });
    d.wake.notify_one();
  }
}

void dns__rcu_synchronize(void) {
  REQUIRE(dns__rcu_self.depth == 0);
  Domain &d = domain();
  uint64_t e = d.epoch.fetch_add(1, std::memory_order_seq_cst);
  unsigned hw = d.highwater.load(std::memory_order_acquire);
  for (unsigned i = 0; i < hw; i++) {
    unsigned spins = 0;
    while (true) {
      uint64_t a = d.slots[i].active.load(std::memory_order_seq_cst);
      if (a == 0 || a > e) break;
      if (++spins > 64) sched_yield();
    }
  }
}

void dns__rcu_barrier(void) {
  dns__rcu_synchronize();
  // Everything retired before the synchronize has a tag below the current epoch.
  reclaim_all();
  // Entries another thread (the reclaimer) took out of the lists are done too.
  Domain &d = domain();
  unsigned spins = 0;
  while (d.inflight.load(std::memory_order_acquire) > tr.inflight)
    if (++spins > 64) sched_yield();
}

void dns__rcu_poll(void) {
  Slot *s = myslot();
  bool mine;
  uint64_t newest = 0;  // the thread's own entries are in tag order
  {
    std::lock_guard<std::mutex> g(s->lock);
    mine = s->limbo.size() >= kPollThreshold;
    if (mine) newest = s->limbo.back().tag;
  }
  bool all = (++tr.polls & 255) == 0;
  if (!mine && !all) return;
  uint64_t m = min_active(all ? UINT64_MAX : newest);
  if (mine) reclaim(s, m);
  if (all) {
    Domain &d = domain();
    unsigned hw = d.highwater.load(std::memory_order_acquire);
    for (unsigned i = 0; i < hw; i++)
      if (&d.slots[i] != s) reclaim(&d.slots[i], m);
  }
}

// --- Registry -------------------------------------------------------------------------------

struct dns_dbimplementation {
  std::string name;
  dns_dbcreatefunc_t create;
  void *driverarg;
  umo_mem_t *mctx;
};

namespace {
std::mutex reglock;
std::vector<dns_dbimplementation_t *> &registry() {
  static auto *r = new std::vector<dns_dbimplementation_t *>;
  return *r;
}
dns_dbcreatefunc_t cache_create = nullptr;
void *cache_driverarg = nullptr;

umo_result_t rbt_create(umo_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                        dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                        void *driverarg, dns_db_t **dbp) {
  if (type == dns_dbtype_cache) {
    dns_dbcreatefunc_t fn;
    void *arg;
    {
      std::lock_guard<std::mutex> g(reglock);
      fn = cache_create;
      arg = cache_driverarg;
    }
    if (fn == nullptr) return UMO_R_NOTIMPLEMENTED;
    return fn(mctx, origin, type, rdclass, argc, argv, arg, dbp);
  }
  return dns__zonedb_create(mctx, origin, type, rdclass, argc, argv, driverarg, dbp);
}
}  // namespace

umo_result_t dns_db_register(const char *name, dns_dbcreatefunc_t create, void *driverarg,
                             umo_mem_t *mctx, dns_dbimplementation_t **dbimp) {
  REQUIRE(name != nullptr && create != nullptr && dbimp != nullptr && *dbimp == nullptr);
  std::lock_guard<std::mutex> g(reglock);
  if (strcmp(name, "rbt") == 0) return UMO_R_EXISTS;
  for (auto *i : registry())
    if (i->name == name) return UMO_R_EXISTS;
  auto *imp = new dns_dbimplementation;
  imp->name = name;
  imp->create = create;
  imp->driverarg = driverarg;
  imp->mctx = nullptr;
  if (mctx != nullptr) umo_mem_attach(mctx, &imp->mctx);
  registry().push_back(imp);
  *dbimp = imp;
  return UMO_R_SUCCESS;
}

void dns_db_unregister(dns_dbimplementation_t **dbimp) {
  REQUIRE(dbimp != nullptr && *dbimp != nullptr);
  dns_dbimplementation_t *imp = *dbimp;
  *dbimp = nullptr;
  {
    std::lock_guard<std::mutex> g(reglock);
    auto &r = registry();
    for (auto it = r.begin(); it != r.end(); ++it)
      if (*it == imp) {
        r.erase(it);
        break;
      }
  }
  if (imp->mctx != nullptr) umo_mem_detach(&imp->mctx);
  delete imp;
}

void dns_db_setcacheimplementation(dns_dbcreatefunc_t create, void *driverarg) {
  std::lock_guard<std::mutex> g(reglock);
  cache_create = create;
  cache_driverarg = driverarg;
}

umo_result_t dns_db_create(umo_mem_t *mctx, const char *db_type, const dns_name_t *origin,
                           dns_dbtype_t type, dns_rdataclass_t rdclass, unsigned int argc,
                           char *argv[], dns_db_t **dbp) {
  REQUIRE(mctx != nullptr && db_type != nullptr && dbp != nullptr && *dbp == nullptr);
  REQUIRE(DNS_NAME_VALID(origin) && dns_name_isabsolute(origin));
  if (strcmp(db_type, "rbt") == 0)
    return rbt_create(mctx, origin, type, rdclass, argc, argv, nullptr, dbp);
  dns_dbcreatefunc_t fn = nullptr;
  void *arg = nullptr;
  {
    std::lock_guard<std::mutex> g(reglock);
    for (auto *i : registry())
      if (i->name == db_type) {
        fn = i->create;
        arg = i->driverarg;
        break;
      }
  }
  if (fn == nullptr) return UMO_R_NOTFOUND;
  return fn(mctx, origin, type, rdclass, argc, argv, arg, dbp);
}

// --- Dispatch -------------------------------------------------------------------------------

#define VALID(db) REQUIRE(DNS_DB_VALID(db))

namespace {
// !dns_rdataset_isassociated(rds) with its own check of rds, without the call.
inline bool unassociated(const dns_rdataset_t *rds) {
  return DNS_RDATASET_VALID(rds) && rds->methods == nullptr;
}
}  // namespace

void dns_db_attach(dns_db_t *source, dns_db_t **targetp) {
  VALID(source);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->methods->attach(source, targetp);
}

void dns_db_detach(dns_db_t **dbp) {
  REQUIRE(dbp != nullptr);
  VALID(*dbp);
  (*dbp)->methods->detach(dbp);
  *dbp = nullptr;
}

bool dns_db_iscache(dns_db_t *db) {
  VALID(db);
  return (db->attributes & DNS_DBATTR_CACHE) != 0;
}
bool dns_db_iszone(dns_db_t *db) {
  VALID(db);
  return (db->attributes & (DNS_DBATTR_CACHE | DNS_DBATTR_STUB)) == 0;
}
bool dns_db_isstub(dns_db_t *db) {
  VALID(db);
  return (db->attributes & DNS_DBATTR_STUB) != 0;
}
bool dns_db_issecure(dns_db_t *db) {
  VALID(db);
  return db->methods->issecure != nullptr && db->methods->issecure(db);
}
bool dns_db_isdnssec(dns_db_t *db) {
  VALID(db);
  if (db->methods->isdnssec != nullptr) return db->methods->isdnssec(db);
  return dns_db_issecure(db);
}
dns_name_t *dns_db_origin(dns_db_t *db) {
  VALID(db);
  return &db->origin;
}
dns_rdataclass_t dns_db_class(dns_db_t *db) {
  VALID(db);
  return db->rdclass;
}
unsigned int dns_db_nodecount(dns_db_t *db) {
  VALID(db);
  return db->methods->nodecount != nullptr ? db->methods->nodecount(db) : 0;
}
bool dns_db_ispersistent(dns_db_t *db) {
  VALID(db);
  return db->methods->ispersistent != nullptr && db->methods->ispersistent(db);
}
void dns_db_overmem(dns_db_t *db, bool overmem) {
  VALID(db);
  if (db->methods->overmem != nullptr) db->methods->overmem(db, overmem);
}
void dns_db_settask(dns_db_t *db, umo_task_t *task) {
  VALID(db);
  if (db->methods->settask != nullptr) db->methods->settask(db, task);
}

umo_result_t dns_db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  VALID(db);
  REQUIRE(DNS_CALLBACK_VALID(callbacks));
  if (db->methods->beginload == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->beginload(db, callbacks);
}
umo_result_t dns_db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  VALID(db);
  REQUIRE(DNS_CALLBACK_VALID(callbacks));
  if (db->methods->endload == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->endload(db, callbacks);
}

umo_result_t dns_db_load(dns_db_t *db, const char *filename) {
  return dns_db_load3(db, filename, dns_masterformat_text, 0);
}
umo_result_t dns_db_load2(dns_db_t *db, const char *filename, dns_masterformat_t format) {
  return dns_db_load3(db, filename, format, 0);
}
umo_result_t dns_db_load3(dns_db_t *db, const char *filename, dns_masterformat_t format,
                          unsigned int options) {
  VALID(db);
  REQUIRE(filename != nullptr);
  if (dns_db_iscache(db))
    options |= DNS_MASTER_AGETTL;
  else if (dns_db_iszone(db))
    options |= DNS_MASTER_ZONE;
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  umo_result_t result = dns_db_beginload(db, &callbacks);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_master_loadfile2(filename, &db->origin, &db->origin, db->rdclass, options,
                                &callbacks, db->mctx, format);
  umo_result_t eresult = dns_db_endload(db, &callbacks);
  if (eresult != UMO_R_SUCCESS && (result == UMO_R_SUCCESS || result == DNS_R_SEENINCLUDE))
    result = eresult;
  return result;
}

umo_result_t dns_db_dump(dns_db_t *db, dns_dbversion_t *version, const char *filename) {
  return dns_db_dump2(db, version, filename, dns_masterformat_text);
}
umo_result_t dns_db_dump2(dns_db_t *db, dns_dbversion_t *version, const char *filename,
                          dns_masterformat_t format) {
  VALID(db);
  return dns_master_dump2(db->mctx, db, version, &dns_master_style_default, filename, format);
}

void dns_db_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
  VALID(db);
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  db->methods->currentversion(db, versionp);
}
void dns_db_currentversion2(dns_db_t *db, dns_dbversion_t **versionp,
                            dns_dbversion_t **parkedp) {
  VALID(db);
  REQUIRE(versionp != nullptr && *versionp == nullptr && parkedp != nullptr);
  if (db->methods->currentversion2 != nullptr) {
    db->methods->currentversion2(db, versionp, parkedp);
    return;
  }
  if (*parkedp != nullptr) {
    db->methods->closeversion(db, parkedp, false);
    *parkedp = nullptr;
  }
  db->methods->currentversion(db, versionp);
}
uint32_t dns_db_prefetch(dns_db_t *db, const umo_region_t *names, unsigned int n, uint32_t which) {
  VALID(db);
  REQUIRE(n <= 32);
  return db->methods->prefetch != nullptr ? db->methods->prefetch(db, names, n, which) : 0;
}
umo_result_t dns_db_newversion(dns_db_t *db, dns_dbversion_t **versionp) {
  VALID(db);
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  if (db->methods->newversion == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->newversion(db, versionp);
}
void dns_db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  VALID(db);
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  db->methods->attachversion(db, source, targetp);
}
void dns_db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  VALID(db);
  REQUIRE(versionp != nullptr && *versionp != nullptr);
  db->methods->closeversion(db, versionp, commit);
  *versionp = nullptr;
}

umo_result_t dns_db_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                             dns_dbnode_t **nodep) {
  VALID(db);
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  return db->methods->findnode(db, name, create, nodep);
}
umo_result_t dns_db_findnodeext(dns_db_t *db, const dns_name_t *name, bool create,
                                dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                                dns_dbnode_t **nodep) {
  UMO_UNUSED(methods);
  UMO_UNUSED(clientinfo);
  return dns_db_findnode(db, name, create, nodep);
}
umo_result_t dns_db_findnsec3node(dns_db_t *db, const dns_name_t *name, bool create,
                                  dns_dbnode_t **nodep) {
  VALID(db);
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  if (db->methods->findnsec3node == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->findnsec3node(db, name, create, nodep);
}
void dns_db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  VALID(db);
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  db->methods->attachnode(db, source, targetp);
}
void dns_db_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
  VALID(db);
  REQUIRE(nodep != nullptr && *nodep != nullptr);
  db->methods->detachnode(db, nodep);
  *nodep = nullptr;
}
void dns_db_transfernode(dns_db_t *db, dns_dbnode_t **sourcep, dns_dbnode_t **targetp) {
  VALID(db);
  REQUIRE(sourcep != nullptr && targetp != nullptr && *targetp == nullptr);
  if (db->methods->transfernode != nullptr) {
    db->methods->transfernode(db, sourcep, targetp);
  } else {
    *targetp = *sourcep;
    *sourcep = nullptr;
  }
}
umo_result_t dns_db_expirenode(dns_db_t *db, dns_dbnode_t *node, umo_stdtime_t now) {
  VALID(db);
  if (db->methods->expirenode == nullptr) return UMO_R_SUCCESS;
  return db->methods->expirenode(db, node, now);
}
void dns_db_printnode(dns_db_t *db, dns_dbnode_t *node, FILE *out) {
  VALID(db);
  if (db->methods->printnode != nullptr) db->methods->printnode(db, node, out);
}
umo_result_t dns_db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  VALID(db);
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  if (db->methods->getoriginnode != nullptr) return db->methods->getoriginnode(db, nodep);
  return dns_db_findnode(db, &db->origin, false, nodep);
}

umo_result_t dns_db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                         dns_rdatatype_t type, unsigned int options, umo_stdtime_t now,
                         dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset) {
  return dns_db_findext(db, name, version, type, options, now, nodep, foundname, nullptr,
                        nullptr, rdataset, sigrdataset);
}
umo_result_t dns_db_findext(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                            dns_rdatatype_t type, unsigned int options, umo_stdtime_t now,
                            dns_dbnode_t **nodep, dns_name_t *foundname,
                            dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                            dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  VALID(db);
  REQUIRE(type != dns_rdatatype_rrsig);
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  REQUIRE(rdataset == nullptr || unassociated(rdataset));
  REQUIRE(sigrdataset == nullptr || unassociated(sigrdataset));
  return db->methods->find(db, name, version, type, options, now, nodep, foundname, methods,
                           clientinfo, rdataset, sigrdataset);
}
umo_result_t dns_db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                                umo_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                                dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  VALID(db);
  if (db->methods->findzonecut == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->findzonecut(db, name, options, now, nodep, foundname, rdataset,
                                  sigrdataset);
}
umo_result_t dns_db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers,
                                 umo_stdtime_t now, dns_rdataset_t *rdataset,
                                 dns_rdataset_t *sigrdataset) {
  VALID(db);
  REQUIRE(node != nullptr && DNS_RDATASET_VALID(rdataset));
  REQUIRE(unassociated(rdataset));
  REQUIRE(type != dns_rdatatype_any);
  REQUIRE(sigrdataset == nullptr || unassociated(sigrdataset));
  return db->methods->findrdataset(db, node, version, type, covers, now, rdataset, sigrdataset);
}
umo_result_t dns_db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 umo_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
  VALID(db);
  REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
  return db->methods->allrdatasets(db, node, version, now, iteratorp);
}
umo_result_t dns_db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                umo_stdtime_t now, dns_rdataset_t *rdataset,
                                unsigned int options, dns_rdataset_t *addedrdataset) {
  VALID(db);
  REQUIRE(node != nullptr && DNS_RDATASET_VALID(rdataset) &&
          dns_rdataset_isassociated(rdataset));
  REQUIRE(addedrdataset == nullptr || !dns_rdataset_isassociated(addedrdataset));
  if (db->methods->addrdataset == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->addrdataset(db, node, version, now, rdataset, options, addedrdataset);
}
umo_result_t dns_db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                     dns_rdataset_t *rdataset, unsigned int options,
                                     dns_rdataset_t *newrdataset) {
  VALID(db);
  REQUIRE(node != nullptr && DNS_RDATASET_VALID(rdataset) &&
          dns_rdataset_isassociated(rdataset));
  REQUIRE(newrdataset == nullptr || !dns_rdataset_isassociated(newrdataset));
  if (db->methods->subtractrdataset == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->subtractrdataset(db, node, version, rdataset, options, newrdataset);
}
umo_result_t dns_db_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdatatype_t type, dns_rdatatype_t covers) {
  VALID(db);
  REQUIRE(node != nullptr);
  if (db->methods->deleterdataset == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->deleterdataset(db, node, version, type, covers);
}

umo_result_t dns_db_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version, uint8_t *hash,
                                       uint8_t *flags, uint16_t *iterations, unsigned char *salt,
                                       size_t *salt_length) {
  VALID(db);
  if (db->methods->getnsec3parameters == nullptr) return UMO_R_NOTFOUND;
  return db->methods->getnsec3parameters(db, version, hash, flags, iterations, salt,
                                         salt_length);
}

umo_result_t dns_db_getsoaserial(dns_db_t *db, dns_dbversion_t *version, uint32_t *serialp) {
  VALID(db);
  REQUIRE(serialp != nullptr);
  if (db->methods->getsoaserial != nullptr)
    return db->methods->getsoaserial(db, version, serialp);
  dns_dbnode_t *node = nullptr;
  umo_result_t result = dns_db_getoriginnode(db, &node);
  if (result != UMO_R_SUCCESS) return result;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  result = dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &rds, nullptr);
  if (result == UMO_R_SUCCESS) {
    result = dns_rdataset_first(&rds);
    if (result == UMO_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      *serialp = dns_soa_getserial(&rdata);
    } else {
      result = UMO_R_NOTFOUND;
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_db_detachnode(db, &node);
  return result;
}

umo_result_t dns_db_setsigningtime(dns_db_t *db, dns_rdataset_t *rdataset,
                                   umo_stdtime_t resign) {
  VALID(db);
  if (db->methods->setsigningtime == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->setsigningtime(db, rdataset, resign);
}
umo_result_t dns_db_getsigningtime(dns_db_t *db, dns_rdataset_t *rdataset, dns_name_t *name) {
  VALID(db);
  if (db->methods->getsigningtime == nullptr) return UMO_R_NOTFOUND;
  return db->methods->getsigningtime(db, rdataset, name);
}
void dns_db_resigned(dns_db_t *db, dns_rdataset_t *rdataset, dns_dbversion_t *version) {
  VALID(db);
  if (db->methods->resigned != nullptr) db->methods->resigned(db, rdataset, version);
}

umo_result_t dns_db_createiterator(dns_db_t *db, unsigned int options,
                                   dns_dbiterator_t **iteratorp) {
  VALID(db);
  REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
  if (db->methods->createiterator == nullptr) return UMO_R_NOTIMPLEMENTED;
  return db->methods->createiterator(db, options, iteratorp);
}
