// Lookups with aliases followed. One step is a view find (zones, then the
// cache) and, when the view has nothing usable, one resolver fetch; both give
// the same outcomes, so an alias seen in either leads to the next step. The
// step count bounds CNAME/DNAME loops and chains.
#include <dns/lookup.h>

#include <mutex>

#include <umo/assertions.h>
#include <umo/event.h>
#include <umo/mem.h>
#include <umo/stdtime.h>
#include <umo/task.h>

#include <dns/db.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>

// Finds a record set for a name and sends the result to the caller's task as one event.
// dns_lookup_create queues start, which runs step; step loops over view finds, and when it must
// ask the resolver it returns and fetch_done continues on the same task. Both hand an alias to
// follow, which replaces the current name, and both end the lookup through finish. The lock covers
// canceled and fetch, which dns_lookup_cancel may touch from another thread. The event points into
// the lookup, so the lookup must be destroyed after the receiver is done with the event's sets.
#define LOOKUP_MAGIC UMO_MAGIC('L', 'o', 'o', 'k')

struct dns_lookup {
  unsigned int magic;
  umo_mem_t *mctx;
  dns_view_t *view;
  dns_rdatatype_t type;
  unsigned int options;
  umo_task_t *task;
  umo_taskaction_t action;
  void *arg;
  dns_fixedname_t name;  // the current name
  // Aliases followed so far, counted across view finds and fetches.
  unsigned int steps;
  dns_rdataset_t rdataset;
  dns_rdataset_t sigrdataset;

  std::mutex lock;  // canceled, fetch
  bool canceled;
  bool done;
  dns_fetch_t *fetch;
};

namespace {

void release(dns_lookup_t *l) {
  if (dns_rdataset_isassociated(&l->rdataset)) dns_rdataset_disassociate(&l->rdataset);
  if (dns_rdataset_isassociated(&l->sigrdataset)) dns_rdataset_disassociate(&l->sigrdataset);
}

// Called once per lookup, at its end. On success db and node pass to the event and its receiver
// must detach them; on failure they are detached here and the sets are released, so the receiver
// gets empty ones.
void finish(dns_lookup_t *l, umo_result_t result, dns_db_t **dbp, dns_dbnode_t **nodep) {
  l->done = true;
  umo_event_t *ev = umo_event_allocate(l->mctx, l, DNS_EVENT_LOOKUPDONE, l->action, l->arg,
                                       sizeof(dns_lookupevent_t));
  INSIST(ev != nullptr);
  auto *lev = reinterpret_cast<dns_lookupevent_t *>(ev);
  lev->result = result;
  lev->name = dns_fixedname_name(&l->name);
  if (result != UMO_R_SUCCESS) release(l);
  lev->rdataset = &l->rdataset;
  lev->sigrdataset = &l->sigrdataset;
  lev->db = nullptr;
  lev->node = nullptr;
  if (dbp != nullptr && *dbp != nullptr) {
    if (result == UMO_R_SUCCESS) {
      lev->db = *dbp;
      lev->node = *nodep;
      *dbp = nullptr;
      *nodep = nullptr;
    } else {
      if (*nodep != nullptr) dns_db_detachnode(*dbp, nodep);
      dns_db_detach(dbp);
    }
  }
  umo_task_send(l->task, &ev);
}

// The name an alias leads to, from the CNAME or DNAME set in l->rdataset found
// at `found`. False when the data cannot be used.
bool follow(dns_lookup_t *l, umo_result_t how, const dns_name_t *found) {
  if (!dns_rdataset_isassociated(&l->rdataset) ||
      dns_rdataset_first(&l->rdataset) != UMO_R_SUCCESS)
    return false;
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(&l->rdataset, &rd);
  dns_fixedname_t fnext;
  dns_name_t *next = dns_fixedname_init(&fnext);
  if (how == DNS_R_CNAME) {
    dns_rdata_cname_t c;
    if (dns_rdata_tostruct(&rd, &c, nullptr) != UMO_R_SUCCESS) return false;
    dns_name_copy(&c.cname, next);
  } else {
    dns_rdata_dname_t d;
    if (dns_rdata_tostruct(&rd, &d, nullptr) != UMO_R_SUCCESS) return false;
    // The labels of the name below the DNAME owner, put in front of its target.
    const dns_name_t *cur = dns_fixedname_name(&l->name);
    unsigned int below = dns_name_countlabels(cur) - dns_name_countlabels(found);
    dns_name_t prefix, suffix;
    unsigned char po[DNS_NAME_MAXLABELS], so[DNS_NAME_MAXLABELS];
    dns_name_init(&prefix, po);
    dns_name_init(&suffix, so);
    dns_name_split(cur, dns_name_countlabels(found), &prefix, &suffix);
    if (below == 0) return false;
    if (dns_name_concatenate(&prefix, &d.dname, next, nullptr) != UMO_R_SUCCESS) return false;
  }
  // next is a separate name because its parts come from l->name and from the rdata in l->rdataset.
  // Both are replaced or released once it is complete.
  dns_name_copy(next, dns_fixedname_init(&l->name));
  release(l);
  return true;
}

void step(dns_lookup_t *l);

void fetch_done(umo_task_t *task, umo_event_t *event) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *l = static_cast<dns_lookup_t *>(event->ev_arg);
  dns_fetch_t *fetch;
  bool canceled;
  {
    std::lock_guard<std::mutex> g(l->lock);
    // Taken out under the lock, so that a later dns_lookup_cancel finds null and does not cancel a
    // fetch that is about to be destroyed. dns_lookup_destroy also requires it to be null.
    fetch = l->fetch;
    l->fetch = nullptr;
    canceled = l->canceled;
  }
  umo_result_t r = fev->result;
  dns_db_t *db = fev->db;
  dns_dbnode_t *node = fev->node;
  fev->db = nullptr;
  fev->node = nullptr;
  dns_fixedname_t ffound;
  dns_name_t *found = dns_fixedname_init(&ffound);
  dns_name_copy(dns_fixedname_name(&fev->foundname), found);
  umo_event_free(&event);
  if (fetch != nullptr) dns_resolver_destroyfetch(&fetch);
  (void)task;

  // A cancel wins over whatever the fetch brought, including an alias that would lead to another
  // step.
  if (canceled) r = UMO_R_CANCELED;
  if ((r == DNS_R_CNAME || r == DNS_R_DNAME) && l->type != dns_rdatatype_any &&
      !(r == DNS_R_CNAME && l->type == dns_rdatatype_cname) &&
      !(r == DNS_R_DNAME && l->type == dns_rdatatype_dname)) {
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (db != nullptr) dns_db_detach(&db);
    if (++l->steps > DNS_LOOKUP_MAXSTEPS) {
      finish(l, UMO_R_FAILURE, nullptr, nullptr);
      return;
    }
    if (!follow(l, r, found)) {
      finish(l, DNS_R_FORMERR, nullptr, nullptr);
      return;
    }
    step(l);
    return;
  }
  if (r == DNS_R_CNAME || r == DNS_R_DNAME) r = UMO_R_SUCCESS;  // the alias was asked for
  finish(l, r, &db, &node);
}

// One step: the view, then the resolver.
void step(dns_lookup_t *l) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(l->lock);
      // Tested before each find, so a cancel also stops a chain of aliases.
      if (l->canceled) {
        finish(l, UMO_R_CANCELED, nullptr, nullptr);
        return;
      }
    }
    dns_db_t *db = nullptr;
    dns_dbnode_t *node = nullptr;
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_init(&ffound);
    umo_result_t r = dns_view_find(l->view, dns_fixedname_name(&l->name), l->type, 0, 0, false,
                                   &db, &node, found, &l->rdataset, &l->sigrdataset);
    bool alias = (r == DNS_R_CNAME && l->type != dns_rdatatype_cname) ||
                 (r == DNS_R_DNAME && l->type != dns_rdatatype_dname);
    if (alias && l->type != dns_rdatatype_any) {
      if (node != nullptr) dns_db_detachnode(db, &node);
      if (db != nullptr) dns_db_detach(&db);
      // DNS_LOOKUP_MAXSTEPS aliases are followed; the next one ends the lookup with UMO_R_FAILURE.
      if (++l->steps > DNS_LOOKUP_MAXSTEPS) {
        finish(l, UMO_R_FAILURE, nullptr, nullptr);
        return;
      }
      if (!follow(l, r, found)) {
        finish(l, DNS_R_FORMERR, nullptr, nullptr);
        return;
      }
      continue;
    }
    if (r == UMO_R_SUCCESS || r == DNS_R_CNAME || r == DNS_R_DNAME) {
      finish(l, UMO_R_SUCCESS, &db, &node);
      return;
    }
    // A negative answer is final, whether from a zone or the cache, and does not go to the
    // resolver.
    if (r == DNS_R_NCACHENXDOMAIN || r == DNS_R_NCACHENXRRSET || r == DNS_R_NXDOMAIN ||
        r == DNS_R_NXRRSET) {
      finish(l, r, &db, &node);
      return;
    }
    // Nothing usable here: ask the resolver.
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (db != nullptr) dns_db_detach(&db);
    // The same sets are given to the fetch to fill, so they must be empty first.
    release(l);
    if (l->view->resolver == nullptr) {
      finish(l, r == UMO_R_SUCCESS ? UMO_R_NOTFOUND : r, nullptr, nullptr);
      return;
    }
    // Held across the call so that fetch_done, which takes the same lock, cannot look at l->fetch
    // before it is set.
    std::lock_guard<std::mutex> g(l->lock);
    umo_result_t fr = dns_resolver_createfetch(l->view->resolver, dns_fixedname_name(&l->name),
                                               l->type, nullptr, nullptr, nullptr, l->options,
                                               l->task, fetch_done, l, &l->rdataset,
                                               &l->sigrdataset, &l->fetch);
    if (fr != UMO_R_SUCCESS) finish(l, fr, nullptr, nullptr);
    return;
  }
}

void start(umo_task_t *task, umo_event_t *event) {
  auto *l = static_cast<dns_lookup_t *>(event->ev_arg);
  umo_event_free(&event);
  (void)task;
  step(l);
}

}  // namespace

// The work starts from an event on task rather than here, so the caller has its pointer before
// action runs.
umo_result_t dns_lookup_create(umo_mem_t *mctx, const dns_name_t *name, dns_rdatatype_t type,
                               dns_view_t *view, unsigned int options, umo_task_t *task,
                               umo_taskaction_t action, void *arg, dns_lookup_t **lookupp) {
  REQUIRE(mctx != nullptr && name != nullptr && DNS_VIEW_VALID(view));
  REQUIRE(task != nullptr && action != nullptr);
  REQUIRE(lookupp != nullptr && *lookupp == nullptr);
  auto *l = new dns_lookup_t;
  l->magic = LOOKUP_MAGIC;
  l->mctx = mctx;
  l->view = nullptr;
  dns_view_attach(view, &l->view);
  l->type = type;
  l->options = options;
  l->task = nullptr;
  umo_task_attach(task, &l->task);
  l->action = action;
  l->arg = arg;
  dns_name_copy(name, dns_fixedname_init(&l->name));
  l->steps = 0;
  dns_rdataset_init(&l->rdataset);
  dns_rdataset_init(&l->sigrdataset);
  l->canceled = false;
  l->done = false;
  l->fetch = nullptr;
  umo_event_t *ev = umo_event_allocate(mctx, l, DNS_EVENT_LOOKUPDONE, start, l, sizeof(umo_event_t));
  INSIST(ev != nullptr);
  *lookupp = l;
  umo_task_send(l->task, &ev);
  return UMO_R_SUCCESS;
}

// Sends nothing itself: the done event still comes, from step or fetch_done. A find already under
// way may still deliver its answer.
void dns_lookup_cancel(dns_lookup_t *l) {
  REQUIRE(UMO_MAGIC_VALID(l, LOOKUP_MAGIC));
  std::lock_guard<std::mutex> g(l->lock);
  l->canceled = true;
  if (l->fetch != nullptr) dns_resolver_cancelfetch(l->fetch);
}

void dns_lookup_destroy(dns_lookup_t **lookupp) {
  REQUIRE(lookupp != nullptr);
  dns_lookup_t *l = *lookupp;
  REQUIRE(UMO_MAGIC_VALID(l, LOOKUP_MAGIC));
  // The done event must have been sent; a running lookup has to be canceled and waited for first.
  REQUIRE(l->done && l->fetch == nullptr);
  *lookupp = nullptr;
  release(l);
  umo_task_detach(&l->task);
  dns_view_detach(&l->view);
  l->magic = 0;
  delete l;
}
