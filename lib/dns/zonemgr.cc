// The zone manager: the managed zones in the order they joined, the pools of
// tasks they run on, and the limits shared by their maintenance.
//
// The manager keeps an entry per zone (the zone knows its entry, so stepping to
// the next zone costs nothing) but no reference: a zone leaves when it is freed.
// Each managed zone holds one reference to the manager, so the manager outlives
// its zones. Lock order: the manager's lock, then a zone's.
#include <dns/zonemgr.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include <umo/assertions.h>
#include <umo/list.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/task.h>

#include <dns/log.h>

namespace {

constexpr unsigned kZmgrMagic = UMO_MAGIC('Z', 'm', 'g', 'r');
// Used by dns_zonemgr_setsize, rounding up: 801 zones ask for 9 task pairs.
constexpr size_t kZonesPerTask = 100;
constexpr size_t kMinTasks = 8;
// grow_pools clamps to this silently, so a size of 200000 zones asks for 2000 pairs, gets 1024 and
// still reports success.
constexpr size_t kMaxTasks = 1024;

// Allocated in dns_zonemgr_managezone and deleted in dns_zonemgr_releasezone. The zone stores the
// same pointer, so the entry must stay at one address for as long as the zone is managed.
struct Entry {
  dns_zone_t *zone;
  UMO_LINK(Entry) link;
};

}  // namespace

struct dns_zonemgr {
  unsigned int magic = kZmgrMagic;
  umo_mem_t *mctx = nullptr;
  // May be null: pools then stay empty and zones are managed without being given tasks.
  umo_taskmgr_t *taskmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  umo_socketmgr_t *socketmgr = nullptr;
  // Starts at one for the creator; each managed zone and each dns_zonemgr_attach adds one. Changed
  // without the lock.
  std::atomic<unsigned int> refs{1};
  // Guards the list, the count, both pools, the cursor, the shutdown flag and the three limits. It
  // isn't recursive, so nothing called while it is held may enter a function here that locks it.
  std::mutex lock;
  UMO_LIST(Entry) zones;
  unsigned int nzones = 0;
  // Always as long as loadtasks: index i in both vectors makes one pair, and a zone gets both
  // halves.
  std::vector<umo_task_t *> zonetasks;
  std::vector<umo_task_t *> loadtasks;
  // Round-robin cursor that only counts up; assign_tasks reduces it modulo the pool size.
  size_t nexttask = 0;
  // Set once and never cleared. It refuses new zones and pool growth, while zones already managed
  // remain until they are released.
  bool shuttingdown = false;
  uint32_t transfersin = 10;
  uint32_t transfersperns = 2;
  unsigned int serialqueryrate = 20;
};

namespace {

inline bool valid(const dns_zonemgr_t *z) { return UMO_MAGIC_VALID(z, kZmgrMagic); }

void drop_pools(std::vector<umo_task_t *> *zt, std::vector<umo_task_t *> *lt) {
  for (umo_task_t *&t : *zt) umo_task_detach(&t);
  for (umo_task_t *&t : *lt) umo_task_detach(&t);
  zt->clear();
  lt->clear();
}

void zmgr_free(dns_zonemgr_t *zmgr) {
  // Each listed zone holds a reference, so the count can't properly reach zero while the list has
  // entries.
  INSIST(UMO_LIST_EMPTY(zmgr->zones));
  drop_pools(&zmgr->zonetasks, &zmgr->loadtasks);
  zmgr->magic = 0;
  // Copied out because the field dies with the object, yet the context is still needed to give the
  // memory back and drop the manager's hold on it.
  umo_mem_t *mctx = zmgr->mctx;
  // The object was built with placement new, so its mutex and vectors must be destroyed by hand
  // before the raw memory is returned.
  zmgr->~dns_zonemgr();
  umo_mem_putanddetach(&mctx, zmgr, sizeof(dns_zonemgr_t));
}

// Grows the pools to n tasks each. Lock held.
umo_result_t grow_pools(dns_zonemgr_t *zmgr, size_t n) {
  if (zmgr->taskmgr == nullptr) return UMO_R_SUCCESS;
  n = std::min(n, kMaxTasks);
  // Pools never shrink: a smaller n than the present size does nothing. On failure, the pairs
  // already added stay usable and a later call continues from there.
  while (zmgr->zonetasks.size() < n) {
    umo_task_t *t = nullptr, *lt = nullptr;
    umo_result_t r = umo_task_create(zmgr->taskmgr, 2, &t);
    if (r != UMO_R_SUCCESS) return r;
    r = umo_task_create(zmgr->taskmgr, 2, &lt);
    if (r != UMO_R_SUCCESS) {
      // Drops the half-made pair, so the two pools keep equal lengths.
      umo_task_detach(&t);
      return r;
    }
    umo_task_setname(t, "zonemgr-pool", zmgr);
    umo_task_setname(lt, "zonemgr-load", zmgr);
    // Loads run first while the task manager is privileged (the first start).
    umo_task_setprivilege(lt, UMO_TRUE);
    zmgr->zonetasks.push_back(t);
    zmgr->loadtasks.push_back(lt);
  }
  return UMO_R_SUCCESS;
}

// Gives the zone the next pool tasks (when it has none). Lock held.
umo_result_t assign_tasks(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  // A zone from dns_zonemgr_createzone already has tasks when it reaches dns_zonemgr_managezone;
  // this test keeps them and leaves the cursor alone.
  if (zmgr->taskmgr == nullptr || dns__zone_hastask(zone)) return UMO_R_SUCCESS;
  // Covers callers that never set a size, and avoids the modulo by zero below.
  if (zmgr->zonetasks.empty()) {
    umo_result_t r = grow_pools(zmgr, kMinTasks);
    if (r != UMO_R_SUCCESS) return r;
  }
  // With 8 pairs, the first zone gets pair 0, the eighth pair 7 and the ninth pair 0 again.
  size_t i = zmgr->nexttask++ % zmgr->zonetasks.size();
  dns__zone_settasks(zone, zmgr->zonetasks[i], zmgr->loadtasks[i]);
  return UMO_R_SUCCESS;
}

}  // namespace

umo_result_t dns_zonemgr_create(umo_mem_t *mctx, umo_taskmgr_t *taskmgr,
                                umo_timermgr_t *timermgr, umo_socketmgr_t *socketmgr,
                                dns_zonemgr_t **zmgrp) {
  REQUIRE(mctx != nullptr && zmgrp != nullptr && *zmgrp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(dns_zonemgr_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  auto *zmgr = new (mem) dns_zonemgr;
  // The manager holds its own reference to the context, since zmgr_free needs it at the very end.
  // The task, timer and socket managers are stored as bare pointers.
  umo_mem_attach(mctx, &zmgr->mctx);
  zmgr->taskmgr = taskmgr;
  zmgr->timermgr = timermgr;
  zmgr->socketmgr = socketmgr;
  UMO_LIST_INIT(zmgr->zones);
  *zmgrp = zmgr;
  return UMO_R_SUCCESS;
}

umo_result_t dns_zonemgr_setsize(dns_zonemgr_t *zmgr, int nzones) {
  REQUIRE(valid(zmgr));
  REQUIRE(nzones >= 0);
  // Rounds up: 1000 zones give 10, 1001 give 11. Zero gives 0, which the minimum raises to 8.
  size_t n = (size_t(nzones) + kZonesPerTask - 1) / kZonesPerTask;
  if (n < kMinTasks) n = kMinTasks;
  std::lock_guard<std::mutex> g(zmgr->lock);
  if (zmgr->shuttingdown) return UMO_R_SHUTTINGDOWN;
  return grow_pools(zmgr, n);
}

// The new zone has tasks but isn't managed yet: it is in no list, isn't counted and holds no
// manager reference until dns_zonemgr_managezone takes it.
umo_result_t dns_zonemgr_createzone(dns_zonemgr_t *zmgr, dns_zone_t **zonep) {
  REQUIRE(valid(zmgr));
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  dns_zone_t *zone = nullptr;
  umo_result_t r = dns_zone_create(&zone, zmgr->mctx);
  if (r != UMO_R_SUCCESS) return r;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    r = zmgr->shuttingdown ? umo_result_t(UMO_R_SHUTTINGDOWN) : assign_tasks(zmgr, zone);
  }
  if (r != UMO_R_SUCCESS) {
    dns_zone_detach(&zone);
    return r;
  }
  *zonep = zone;
  return UMO_R_SUCCESS;
}

umo_result_t dns_zonemgr_managezone(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  if (zmgr->shuttingdown) return UMO_R_SHUTTINGDOWN;
  // Any manager counts here, this one included, so adding a zone twice changes nothing.
  if (dns_zone_getmgr(zone) != nullptr) return UMO_R_EXISTS;
  umo_result_t r = assign_tasks(zmgr, zone);
  if (r != UMO_R_SUCCESS) return r;
  auto *e = new Entry;
  e->zone = zone;
  UMO_LINK_INIT(e, link);
  // Done before the entry is linked, so a failure has only the entry to undo; the list, count and
  // references are still untouched.
  r = dns__zone_setmanager(zone, zmgr, e, zmgr->timermgr);
  if (r != UMO_R_SUCCESS) {
    delete e;
    return r;
  }
  UMO_LIST_APPEND(zmgr->zones, e, link);
  zmgr->nzones++;
  // The zone's own reference, given back by dns_zonemgr_releasezone. Relaxed order is enough
  // because the caller already keeps the manager alive.
  zmgr->refs.fetch_add(1, std::memory_order_relaxed);
  return UMO_R_SUCCESS;
}

void dns_zonemgr_releasezone(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  REQUIRE(valid(zmgr));
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    // A zone without this manager holds no reference to it, so returning here avoids dropping one
    // that was never taken.
    if (dns_zone_getmgr(zone) != zmgr) return;
    auto *e = static_cast<Entry *>(dns__zone_clearmanager(zone));
    INSIST(e != nullptr && e->zone == zone);
    UMO_LIST_UNLINK(zmgr->zones, e, link);
    delete e;
    zmgr->nzones--;
  }
  // Must follow the unlock: this may be the last reference, and freeing destroys the mutex. Only
  // the local pointer is cleared, not the caller's.
  dns_zonemgr_detach(&zmgr);
}

umo_result_t dns_zonemgr_forcemaint(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  for (Entry *e = UMO_LIST_HEAD(zmgr->zones); e != nullptr; e = UMO_LIST_NEXT(e, link))
    dns__zone_poke(e->zone);
  return UMO_R_SUCCESS;
}

void dns_zonemgr_resumexfrs(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  // Inbound transfers are not built yet, so none is ever deferred.
}

void dns_zonemgr_shutdown(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::vector<umo_task_t *> zt, lt;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    zmgr->shuttingdown = true;
    for (Entry *e = UMO_LIST_HEAD(zmgr->zones); e != nullptr; e = UMO_LIST_NEXT(e, link))
      dns__zone_stoptimer(e->zone);
    // Swapping empties the pools under the lock but leaves the detaching until after it is
    // released. A second shutdown swaps empty vectors.
    zt.swap(zmgr->zonetasks);
    lt.swap(zmgr->loadtasks);
  }
  drop_pools(&zt, &lt);
}

void dns_zonemgr_attach(dns_zonemgr_t *source, dns_zonemgr_t **target) {
  REQUIRE(valid(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_zonemgr_detach(dns_zonemgr_t **zmgrp) {
  REQUIRE(zmgrp != nullptr && valid(*zmgrp));
  dns_zonemgr_t *zmgr = *zmgrp;
  *zmgrp = nullptr;
  // The last holder must see the writes made by other threads before they let go, hence
  // acquire-release order.
  if (zmgr->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) zmgr_free(zmgr);
}

// Like the other two limits, the value is stored as given, zero included.
void dns_zonemgr_settransfersin(dns_zonemgr_t *zmgr, uint32_t value) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  zmgr->transfersin = value;
}
uint32_t dns_zonemgr_gettransfersin(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  return zmgr->transfersin;
}
void dns_zonemgr_settransfersperns(dns_zonemgr_t *zmgr, uint32_t value) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  zmgr->transfersperns = value;
}
uint32_t dns_zonemgr_gettransfersperns(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  return zmgr->transfersperns;
}
void dns_zonemgr_setserialqueryrate(dns_zonemgr_t *zmgr, unsigned int value) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  zmgr->serialqueryrate = value;
}
unsigned int dns_zonemgr_getserialqueryrate(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  return zmgr->serialqueryrate;
}

unsigned int dns_zonemgr_getcount(dns_zonemgr_t *zmgr, int state) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  switch (state) {
    case DNS_ZONESTATE_XFERRUNNING:
    case DNS_ZONESTATE_XFERDEFERRED:
    case DNS_ZONESTATE_SOAQUERY:
      return 0;  // no transfers or SOA queries yet
    case DNS_ZONESTATE_ANY:
      return zmgr->nzones;
    default:
      INSIST(0 && "unknown zone state");
      return 0;
  }
}

// The zone is returned without an added reference, and the lock is dropped on return, so the
// caller must make sure it stays alive.
umo_result_t dns_zone_first(dns_zonemgr_t *zmgr, dns_zone_t **first) {
  REQUIRE(valid(zmgr));
  REQUIRE(first != nullptr && *first == nullptr);
  std::lock_guard<std::mutex> g(zmgr->lock);
  Entry *e = UMO_LIST_HEAD(zmgr->zones);
  if (e == nullptr) return UMO_R_NOMORE;
  *first = e->zone;
  return UMO_R_SUCCESS;
}

// The zone passed in must still be managed, because its entry marks the position. A loop that
// releases zones has to fetch the next one first. The lock covers a single step, so zones appended
// between calls are still reached.
umo_result_t dns_zone_next(dns_zone_t *zone, dns_zone_t **next) {
  REQUIRE(next != nullptr && *next == nullptr);
  dns_zonemgr_t *zmgr = dns_zone_getmgr(zone);
  REQUIRE(zmgr != nullptr);
  std::lock_guard<std::mutex> g(zmgr->lock);
  auto *e = static_cast<Entry *>(dns__zone_getmgrentry(zone));
  INSIST(e != nullptr);
  Entry *n = UMO_LIST_NEXT(e, link);
  if (n == nullptr) return UMO_R_NOMORE;
  *next = n->zone;
  return UMO_R_SUCCESS;
}
