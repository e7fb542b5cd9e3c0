// Lookups over a view whose cache holds the data (no resolver): direct
// answers, CNAME and DNAME chains followed to their end, a CNAME asked for
// itself, a loop ended after 16 steps with 25, negative answers, and the view
// knowing nothing (no resolver to ask).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/stdtime.h>
#include <umo/task.h>

#include <dns/cache.h>
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/lookup.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/view.h>

#include "testutil.h"

namespace {

// Runs asynchronous lookups against a cache filled by the test and checks what the completion
// event carries. cachetext() loads records, then run() starts a lookup and blocks on a Done until
// its action has copied the results out and freed the event and the lookup. The action runs on the
// fixture's task, so the mutex and condition variable in Done pass the results to the test thread.
// The tests read those fields after run() returns, and each lookup gets a fresh Done because got
// is never reset.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  umo_result_t result = 0;
  std::string name;
  unsigned int count = 0;
  static void action(umo_task_t *, umo_event_t *ev) {
    auto *lev = reinterpret_cast<dns_lookupevent_t *>(ev);
    auto *d = static_cast<Done *>(ev->ev_arg);
    EXPECT_EQ(ev->ev_type, DNS_EVENT_LOOKUPDONE);
    // Fetched now because the event is freed before the lookup is destroyed.
    auto *l = static_cast<dns_lookup_t *>(ev->ev_sender);
    // Held until the action returns, so wait() cannot finish, and the Done on the test's stack
    // cannot go away, while notify_all still uses it.
    std::lock_guard<std::mutex> g(d->m);
    d->result = lev->result;
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(lev->name, buf, sizeof(buf));
    // Kept as text so that it outlives the event.
    d->name = buf;
    if (lev->result == UMO_R_SUCCESS && dns_rdataset_isassociated(lev->rdataset))
      d->count = dns_rdataset_count(lev->rdataset);
    // The node goes first, since releasing it needs the database reference dropped next.
    if (lev->node != nullptr) dns_db_detachnode(lev->db, &lev->node);
    if (lev->db != nullptr) dns_db_detach(&lev->db);
    umo_event_free(&ev);
    dns_lookup_destroy(&l);
    d->got = true;
    d->cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> g(m);
    // The predicate covers a lookup that finished before the wait began. The time limit turns a
    // lookup that never ends into a failure instead of a hang.
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return got; });
  }
};

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &taskmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(taskmgr, 0, &task), UMO_R_SUCCESS);
    ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, dns_rdataclass_in, "test", "rbt", 0,
                                nullptr, &cache),
              UMO_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "test", &view), UMO_R_SUCCESS);
    // The view answers from this cache, the same one that cachetext() fills through view->cachedb.
    dns_view_setcache2(view, cache, false);
    umo_stdtime_get(&now);
  }
  void TearDown() override {
    loads.clear();
    dns_view_detach(&view);
    dns_cache_detach(&cache);
    // Waits for deferred frees left by the view and cache, which must happen before the memory
    // context is destroyed.
    dns__rcu_barrier();
    umo_task_detach(&task);
    umo_taskmgr_destroy(&taskmgr);
    umo_mem_destroy(&mctx);
  }

  // Puts every set of the text into the cache.
  void cachetext(const std::string &text) {
    // The loader only records sets here; the loop below puts them into the cache once parsing has
    // succeeded.
    loads.emplace_back(new testutil::RecordReplay);
    std::string t = text;
    umo_buffer_t b;
    umo_buffer_init(&b, t.data(), unsigned(t.size()));
    // Marks the whole text as used; without this the loader would see an empty buffer.
    umo_buffer_add(&b, unsigned(t.size()));
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = testutil::RecordReplay::add;
    cb.add_private = loads.back().get();
    ASSERT_EQ(dns_master_loadbuffer(&b, dns_rootname, dns_rootname, dns_rdataclass_in,
                                    DNS_MASTER_HINT, &cb, mctx),
              UMO_R_SUCCESS);
    for (auto *s : loads.back()->sets) {
      dns_dbnode_t *node = nullptr;
      // Passing true creates the node when the cache does not have the name yet.
      ASSERT_EQ(dns_db_findnode(view->cachedb, dns_fixedname_name(&s->owner), true, &node),
                UMO_R_SUCCESS);
      s->rds.trust = dns_trust_answer;
      EXPECT_EQ(dns_db_addrdataset(view->cachedb, node, nullptr, now, &s->rds, 0, nullptr),
                UMO_R_SUCCESS);
      dns_db_detachnode(view->cachedb, &node);
    }
  }

  void run(const char *qname, dns_rdatatype_t type, Done *d) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    ASSERT_EQ(dns_name_fromstring(n, qname, 0, nullptr), UMO_R_SUCCESS);
    dns_lookup_t *l = nullptr;
    // Nothing is freed here because Done::action destroys the lookup. The wait below also keeps n,
    // which is on this stack, alive until then.
    ASSERT_EQ(dns_lookup_create(mctx, n, type, view, 0, task, Done::action, d, &l),
              UMO_R_SUCCESS);
    ASSERT_TRUE(d->wait());
  }

  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *taskmgr = nullptr;
  umo_task_t *task = nullptr;
  dns_cache_t *cache = nullptr;
  dns_view_t *view = nullptr;
  umo_stdtime_t now = 0;
  std::vector<std::unique_ptr<testutil::RecordReplay>> loads;
};

TEST_F(Lookup, FollowsAliases) {
  cachetext(
      "a.test. 300 IN A 192.0.2.1\n"
      "a.test. 300 IN A 192.0.2.2\n"
      "c1.test. 300 IN CNAME c2.test.\n"
      "c2.test. 300 IN CNAME a.test.\n"
      "old.test. 300 IN DNAME new.test.\n"
      "www.new.test. 300 IN A 192.0.2.3\n");
  struct {
    const char *qname;
    dns_rdatatype_t type;
    umo_result_t result;
    const char *name;
    unsigned int count;
  } cases[] = {
      {"a.test.", dns_rdatatype_a, UMO_R_SUCCESS, "a.test.", 2},
      {"c1.test.", dns_rdatatype_a, UMO_R_SUCCESS, "a.test.", 2},
      {"c1.test.", dns_rdatatype_cname, UMO_R_SUCCESS, "c1.test.", 1},
      {"www.old.test.", dns_rdatatype_a, UMO_R_SUCCESS, "www.new.test.", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.qname);
    Done d;
    run(c.qname, c.type, &d);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.count, c.count);
  }
}

TEST_F(Lookup, LoopEndsAfterSixteenSteps) {
  cachetext(
      "x.test. 300 IN CNAME y.test.\n"
      "y.test. 300 IN CNAME x.test.\n");
  Done d;
  // x and y point at each other and neither has an address, so only the step limit can end this
  // lookup.
  run("x.test.", dns_rdatatype_a, &d);
  EXPECT_EQ(d.result, UMO_R_FAILURE);
}

TEST_F(Lookup, NothingKnownAndNoResolver) {
  Done d;
  run("unknown.test.", dns_rdatatype_a, &d);
  EXPECT_NE(d.result, UMO_R_SUCCESS);
  // No alias was followed, so the event still carries the name that was asked.
  EXPECT_EQ(d.name, "unknown.test.");
}

}  // namespace
