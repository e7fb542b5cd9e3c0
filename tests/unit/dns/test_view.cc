// Views: the asynchronous load's one callback (as an event, also with no zones or
// only loads that end at once), exact zone look-up and view lists, the order of
// the key rings for look-ups and for checking a signed request, the dynamic keys
// saved to their file and restored with their expiry, new-zone file names, the
// delegation-only names, the cache hooks, and zones written when a view is
// released with flushing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/digest.h>
#include <umo/event.h>
#include <umo/file.h>
#include <umo/mem.h>
#include <umo/stdtime.h>
#include <umo/task.h>
#include <umo/timer.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>

#include "testutil.h"

namespace {

using testutil::Name;

// Each pair of digits becomes one byte, so "1234" gives 0x12 and 0x34. The bound i + 1 < size
// drops an odd last digit: "123" gives 0x12 alone.
std::vector<unsigned char> unhex(const std::string &hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Query example.com A, id 0x1234, signed at kSigned by test.key. (hmac-sha256, kSecret).
constexpr umo_stdtime_t kSigned = 1700000000;
// The query below carries a signature made with these 32 bytes, so changing the secret without
// signing the query again makes the success cases of ChecksSignedRequestsAgainstBothRings fail.
const char kSecret[] = "secret-secret-secret-secret-1234";
const char *kQuery =
    "123401000001000000000002076578616d706c6503636f6d000001000100002904d000000000000004746573"
    "74036b65790000fa00ff00000000003d0b686d61632d7368613235360000006553f100012c0020c7c76bc81a"
    "5c37d57e528318ee53e392982a87fbfc941caac703c1ea5e6f6ee1123400000000";

// The owner names are relative, so one text serves zones of different origins: for a.example. the
// last line gives ns.a.example. its address, which is also the server the NS line names. Tests
// vary the serial to tell one version of a file from the next.
std::string zonetext(uint32_t serial) {
  return "$TTL 300\n@ IN SOA ns.example. hostmaster.example. " + std::to_string(serial) +
         " 3600 900 604800 300\n  IN NS ns\nns IN A 192.0.2.1\n";
}

// Shared by the test's thread and the task threads that run callbacks, so the fields are touched
// under m while events may still be running. expect is set before the first event is sent; left
// null, it turns the task check off.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool inside = false;      // set while asyncload runs
  bool sawinside = false;   // the callback ran inside asyncload
  umo_task_t *expect = nullptr;
  bool wrongtask = false;
  // The waiters are notified while m is still held. A waiter therefore cannot return from wait()
  // and destroy a Counter on its stack before notify_all is done with cv.
  void hit() {
    std::lock_guard<std::mutex> g(m);
    calls++;
    if (inside) sawinside = true;
    if (expect != nullptr && umo_task_current() != expect) wrongtask = true;
    cv.notify_all();
  }
  // Returns at once if n calls have already come in, since the predicate is tested before
  // sleeping. After 20 seconds without them it returns false, so a lost callback fails the test
  // instead of hanging it.
  bool wait(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
};

void counted(void *arg) { static_cast<Counter *>(arg)->hit(); }

// The fixture owns one reference to each view and zone its helpers make, and TearDown gives them
// back. Keys and key rings are not tracked: the test must detach what key() and ring() return, or
// the memory count at the end fails.
class View : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  std::string dir;
  std::string oldcwd;
  // A slot turns null when a test releases its view early, and TearDown skips it.
  std::vector<dns_view_t *> views;
  std::vector<dns_zone_t *> zones;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/viewtest-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
    // own terminating NUL.
    std::vector<char> t(templ.begin(), templ.end());
    t.push_back('\0');
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t.data();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    oldcwd = cwd;
    // Key files are written in the working directory, as the server's.
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  // The order matters. Views may write key files into the working directory as they go, so they
  // are released before the change back to the old one, and those files then vanish with the
  // temporary directory. The memory count comes last, once nothing should be held any more.
  void TearDown() override {
    for (dns_zone_t *&z : zones) dns_zone_detach(&z);
    for (dns_view_t *&v : views)
      if (v != nullptr) dns_view_detach(&v);
    // Waits for releases that were put off, as otherwise their memory could still be counted as in
    // use below.
    dns__rcu_barrier();
    ASSERT_EQ(chdir(oldcwd.c_str()), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(umo_mem_inuse(mctx), 0u) << "memory left behind";
    umo_mem_destroy(&mctx);
  }

  // The pointer returned is borrowed from the views vector. Release it early through drop(), not
  // by detaching a copy, or TearDown would detach the same reference again.
  dns_view_t *view(const char *name, dns_rdataclass_t rdclass = dns_rdataclass_in) {
    dns_view_t *v = nullptr;
    EXPECT_EQ(dns_view_create(mctx, rdclass, name, &v), UMO_R_SUCCESS);
    views.push_back(v);
    return v;
  }
  // Detaching through the vector's own slot clears it. A later view that happens to be allocated
  // at the same address then matches its own slot and not the old one.
  void drop(dns_view_t *v) {
    for (dns_view_t *&p : views)
      if (p == v) dns_view_detach(&p);
  }
  void writefile(const std::string &file, const std::string &text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
  }
  std::string readfile(const std::string &file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Makes a master zone without a zone manager, so dns_zone_load on it finishes before returning.
  // An empty file name leaves the zone without a file, and a null view leaves it outside any view.
  // The zones vector owns the reference returned.
  dns_zone_t *zone(const char *origin, const std::string &file, dns_view_t *v) {
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_zone_create(&z, mctx), UMO_R_SUCCESS);
    Name n(origin);
    EXPECT_EQ(dns_zone_setorigin(z, n.name), UMO_R_SUCCESS);
    dns_zone_settype(z, dns_zone_master);
    if (!file.empty()) {
      EXPECT_EQ(dns_zone_setfile(z, file.c_str()), UMO_R_SUCCESS);
    }
    if (v != nullptr) {
      dns_zone_setview(z, v);
      EXPECT_EQ(dns_view_addzone(v, z), UMO_R_SUCCESS);
    }
    zones.push_back(z);
    return z;
  }
  // Puts the key into the ring and also returns a reference of the caller's own, which the caller
  // must detach. The length comes from strlen, so a secret cannot contain a zero byte.
  dns_tsigkey_t *key(const char *name, const char *secret, dns_tsig_keyring_t *ring,
                     bool generated = false, umo_stdtime_t inception = 0,
                     umo_stdtime_t expire = 0) {
    Name n(name);
    dns_tsigkey_t *k = nullptr;
    EXPECT_EQ(dns_tsigkey_create(n.name, dns_tsig_hmacsha256_name,
                                 (const unsigned char *)secret, int(strlen(secret)), generated,
                                 nullptr, inception, expire, mctx, ring, &k),
              UMO_R_SUCCESS);
    return k;
  }
  dns_tsig_keyring_t *ring() {
    dns_tsig_keyring_t *r = nullptr;
    EXPECT_EQ(dns_tsigkeyring_create(mctx, &r), UMO_R_SUCCESS);
    return r;
  }
};

// Adds a task to run events on, and the managers that a zone manager needs.
class Tasks : public View {
 protected:
  umo_taskmgr_t *taskmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  umo_task_t *task = nullptr;
  void SetUp() override {
    View::SetUp();
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &taskmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_timermgr_create(mctx, &timermgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(taskmgr, 0, &task), UMO_R_SUCCESS);
  }
  void TearDown() override {
    for (dns_zone_t *&z : zones) dns_zone_detach(&z);
    // The slots are null after the loop, and View::TearDown detaches zones without a null test, so
    // they must leave the vector first.
    zones.clear();
    for (dns_view_t *&v : views)
      if (v != nullptr) dns_view_detach(&v);
    views.clear();
    dns__rcu_barrier();  // zone tables hand their last references back here
    umo_task_detach(&task);
    // The managers were allocated from mctx, so they have to go before View::TearDown counts the
    // memory still in use.
    umo_taskmgr_destroy(&taskmgr);
    umo_timermgr_destroy(&timermgr);
    View::TearDown();
  }

  // Runs fn as an event of `task` and waits until it has run.
  template <class F> void ontask(F fn) {
    // The job lives on the stack of ontask and the event merely points to it. That works because
    // ontask waits for done before it returns.
    struct Job {
      F fn;
      Counter done;
    } job{fn, {}};
    umo_event_t *ev = umo_event_allocate(
        mctx, nullptr, UMO_EVENTCLASS(0x7E00), [](umo_task_t *, umo_event_t *e) {
          auto *j = static_cast<Job *>(e->ev_arg);
          // The job pointer was read out of the event first, because ev_arg is gone once the event
          // is freed.
          umo_event_free(&e);
          j->fn();
          // This must be the last use of the job: the waiting thread may return and destroy it
          // right after.
          j->done.hit();
        },
        &job, sizeof(umo_event_t));
    ASSERT_EQ(umo_task_send(task, &ev), UMO_R_SUCCESS);
    ASSERT_TRUE(job.done.wait(1));
  }
};

// Three views cover the ways a load can end: no zones at all, zones without a manager that finish
// or fail during the call, and managed zones that load through tasks. In each case one callback
// must arrive, later and on the calling task.
TEST_F(Tasks, AsyncloadCallsBackOnceAsAnEvent) {
  writefile("a.db", zonetext(1));
  writefile("b.db", zonetext(2));
  dns_view_t *empty = view("empty");
  dns_view_t *sync = view("sync");
  zone("a.example.", "a.db", sync);
  zone("b.example.", "b.db", sync);
  zone("missing.example.", "missing.db", sync);  // fails: still counted
  dns_view_t *async = view("async");
  dns_zonemgr_t *zmgr = nullptr;
  ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, timermgr, nullptr, &zmgr), UMO_R_SUCCESS);
  for (const char *o : {"c.example.", "d.example."}) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zonemgr_createzone(zmgr, &z), UMO_R_SUCCESS);
    Name n(o);
    ASSERT_EQ(dns_zone_setorigin(z, n.name), UMO_R_SUCCESS);
    dns_zone_settype(z, dns_zone_master);
    // Both managed zones can read a.db because its owner names are relative to the zone's origin.
    ASSERT_EQ(dns_zone_setfile(z, "a.db"), UMO_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, z), UMO_R_SUCCESS);
    ASSERT_EQ(dns_view_addzone(async, z), UMO_R_SUCCESS);
    // The indexes used at the end follow from this order: 0 and 1 are a and b, 2 is the missing
    // one, 3 and 4 are the managed zones.
    zones.push_back(z);
  }

  // Outside a task there is nobody to post to.
  Counter none;
  EXPECT_EQ(dns_view_asyncload(empty, counted, &none), UMO_R_UNEXPECTED);

  for (dns_view_t *v : {empty, sync, async}) {
    Counter c;
    // asyncload is called from an event of this task, so this is the task its callback has to run
    // on.
    c.expect = task;
    ontask([&] {
      {
        // The lock is held just for the flag and given up before asyncload. A callback made
        // directly from inside the call would take c.m in hit() on this same thread and block for
        // ever instead of being reported through sawinside.
        std::lock_guard<std::mutex> g(c.m);
        c.inside = true;
      }
      EXPECT_EQ(dns_view_asyncload(v, counted, &c), UMO_R_SUCCESS);
      std::lock_guard<std::mutex> g(c.m);
      // The callback is an event of the same task and so waits for this one to end. By then inside
      // is false again, and sawinside stays false.
      c.inside = false;
    });
    ASSERT_TRUE(c.wait(1)) << v->name;
    // Anything posted after the callback would have run before this marker.
    ontask([] {});
    EXPECT_EQ(c.count(), 1) << v->name;
    EXPECT_FALSE(c.sawinside) << v->name;
    EXPECT_FALSE(c.wrongtask) << v->name;
  }
  for (size_t i = 3; i < zones.size(); i++) EXPECT_TRUE(dns_zone_isloaded(zones[i]));
  EXPECT_TRUE(dns_zone_isloaded(zones[0]));
  EXPECT_FALSE(dns_zone_isloaded(zones[2]));
  // The refused call must not have kept its callback for later either.
  EXPECT_EQ(none.count(), 0);

  // This manager belongs to the test, not to the fixture, so it is shut down here, before
  // Tasks::TearDown destroys the task and timer managers it was built on. Clearing the vector
  // keeps the fixture from detaching the zones again.
  for (dns_zone_t *&z : zones) dns_zone_detach(&z);
  zones.clear();
  dns_zonemgr_shutdown(zmgr);
  dns_zonemgr_detach(&zmgr);
}

TEST_F(View, FindsZonesByExactNameAndViewsByNameAndClass) {
  dns_view_t *in = view("internal");
  dns_view_t *ext = view("external");
  // Shares its name with the first view and differs in class, so a look-up by name alone would be
  // ambiguous.
  dns_view_t *ch = view("internal", dns_rdataclass_ch);
  dns_zone_t *ex = zone("example.", "", in);
  zone("example.", "", ext);
  zone("only.example.", "", in);
  zone("chaos.", "", ch);

  struct {
    const char *name;
    umo_result_t want;
  } finds[] = {{"example.", UMO_R_SUCCESS}, {"EXAMPLE.", UMO_R_SUCCESS},
               {"www.example.", UMO_R_NOTFOUND}, {"other.", UMO_R_NOTFOUND}};
  for (auto &f : finds) {
    Name n(f.name);
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_view_findzone(in, n.name, &z), f.want) << f.name;
    EXPECT_EQ(z == ex, f.want == UMO_R_SUCCESS) << f.name;
    if (z != nullptr) dns_zone_detach(&z);
  }
  dns_zone_t *dup = nullptr;
  ASSERT_EQ(dns_zone_create(&dup, mctx), UMO_R_SUCCESS);
  Name exn("example.");
  ASSERT_EQ(dns_zone_setorigin(dup, exn.name), UMO_R_SUCCESS);
  // The refused zone must not be referenced by the view: the detach below is then its last, and a
  // leftover reference would show in the memory count.
  EXPECT_EQ(dns_view_addzone(in, dup), UMO_R_EXISTS);
  dns_zone_detach(&dup);

  dns_viewlist_t list;
  UMO_LIST_INIT(list);
  // The list is threaded through the link member of the views and is itself on the stack, which is
  // why the views are unlinked at the end of the test.
  for (dns_view_t *v : {in, ext, ch}) UMO_LIST_APPEND(list, v, link);
  dns_view_t *found = nullptr;
  EXPECT_EQ(dns_viewlist_find(&list, "internal", dns_rdataclass_ch, &found), UMO_R_SUCCESS);
  EXPECT_EQ(found, ch);
  dns_view_detach(&found);
  // Unlike zone names, view names are compared with case: "Internal" does not find "internal".
  EXPECT_EQ(dns_viewlist_find(&list, "Internal", dns_rdataclass_in, &found), UMO_R_NOTFOUND);

  struct {
    const char *name;
    bool allclasses;
    umo_result_t want;
  } zfinds[] = {{"only.example.", false, UMO_R_SUCCESS},
                {"example.", false, DNS_R_ZONEINVIEWS},  // in two views
                {"chaos.", false, UMO_R_NOTFOUND},   // class CH only
                {"chaos.", true, UMO_R_SUCCESS},
                {"nowhere.", true, UMO_R_NOTFOUND}};
  for (auto &f : zfinds) {
    Name n(f.name);
    dns_zone_t *z = nullptr;
    // Class IN is passed in every row. With allclasses true it no longer filters, so chaos. is
    // found in the CH view; with false the same name is not found.
    EXPECT_EQ(dns_viewlist_findzone(&list, n.name, f.allclasses, dns_rdataclass_in, &z), f.want)
        << f.name;
    EXPECT_EQ(z != nullptr, f.want == UMO_R_SUCCESS) << f.name;
    if (z != nullptr) dns_zone_detach(&z);
  }
  for (dns_view_t *v : {in, ext, ch}) UMO_LIST_UNLINK(list, v, link);
}

// Keys are compared by pointer, so the test sees which ring answered. For both., present in each
// ring, the answer has to be s and not d.
TEST_F(View, KeyLookupsTryTheStaticRingFirst) {
  dns_view_t *v = view("keys");
  dns_tsig_keyring_t *statics = ring();
  dns_tsigkey_t *s = key("both.", "static-secret-static-secret-1234", statics);
  dns_tsigkey_t *only = key("static-only.", "static-secret-static-secret-5678", statics);
  dns_tsig_keyring_t *dyn = nullptr;
  dns_view_getdynamickeyring(v, &dyn);
  ASSERT_NE(dyn, nullptr);  // every view starts with an empty dynamic ring
  dns_tsigkey_t *d = key("both.", "dynamic-secret-dynamic-secret-12", dyn);
  dns_tsigkey_t *donly = key("dynamic-only.", "dynamic-secret-dynamic-secret-34", dyn);
  dns_view_setkeyring(v, statics);

  struct {
    const char *name;
    dns_tsigkey_t *want;
  } cases[] = {{"both.", s}, {"static-only.", only}, {"dynamic-only.", donly}, {"none.", nullptr}};
  for (auto &c : cases) {
    Name n(c.name);
    dns_tsigkey_t *k = nullptr;
    EXPECT_EQ(dns_view_gettsig(v, n.name, &k), c.want != nullptr ? UMO_R_SUCCESS : UMO_R_NOTFOUND)
        << c.name;
    EXPECT_EQ(k, c.want) << c.name;
    if (k != nullptr) dns_tsigkey_detach(&k);
  }
  // Without the static ring the dynamic key answers.
  dns_view_setkeyring(v, nullptr);
  Name both("both.");
  dns_tsigkey_t *k = nullptr;
  ASSERT_EQ(dns_view_gettsig(v, both.name, &k), UMO_R_SUCCESS);
  EXPECT_EQ(k, d);
  dns_tsigkey_detach(&k);
  // These are the references key() returned. The rings hold their own, which go with the rings.
  for (dns_tsigkey_t *x : {s, only, d, donly}) dns_tsigkey_detach(&x);
  dns_tsigkeyring_detach(&statics);
  dns_tsigkeyring_detach(&dyn);
}

TEST_F(View, ChecksSignedRequestsAgainstBothRings) {
  // As long as kSecret, 32 bytes, so the signature check fails on the content of the key and not
  // on its length.
  const char *wrong = "wrong-secret-wrong-secret-wrong!";
  struct Case {
    const char *what;
    const char *statics;  // secret of test.key. in each ring (NULL: absent)
    const char *dynamic;
    umo_result_t want;
    dns_rcode_t status;
  } cases[] = {
      {"static ring", kSecret, nullptr, UMO_R_SUCCESS, 0},
      {"dynamic ring", nullptr, kSecret, UMO_R_SUCCESS, 0},
      {"static ring decides", wrong, kSecret, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badsig},
      {"unknown key", nullptr, nullptr, DNS_R_TSIGVERIFYFAILURE, dns_tsigerror_badkey},
  };
  std::vector<unsigned char> wire = unhex(kQuery);
  for (const Case &c : cases) {
    dns_view_t *v = view("sig");
    if (c.statics != nullptr) {
      dns_tsig_keyring_t *r = ring();
      dns_tsigkey_t *k = key("test.key.", c.statics, r);
      dns_tsigkey_detach(&k);
      dns_view_setkeyring(v, r);
      dns_tsigkeyring_detach(&r);
    }
    if (c.dynamic != nullptr) {
      dns_tsigkey_t *k = key("test.key.", c.dynamic, v->dynamickeys);
      dns_tsigkey_detach(&k);
    }
    dns_message_t *msg = nullptr;
    ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), UMO_R_SUCCESS);
    // A signature holds for a limited time around its signing. Fixing the message's clock to
    // kSigned keeps the stored query valid on whatever day the test runs.
    msg->fixedtime = true;
    msg->now = kSigned;
    umo_buffer_t b;
    umo_buffer_init(&b, wire.data(), unsigned(wire.size()));
    // A fresh buffer counts as empty; this marks the bytes as filled so that the parser can read
    // them.
    umo_buffer_add(&b, unsigned(wire.size()));
    ASSERT_EQ(dns_message_parse(msg, &b, 0), UMO_R_SUCCESS);
    EXPECT_EQ(dns_message_checksig(msg, v), c.want) << c.what;
    EXPECT_EQ(msg->tsigstatus, c.status) << c.what;
    Name signer("x.");
    dns_fixedname_t fs;
    dns_name_t *sn = dns_fixedname_init(&fs);
    // The signer's name may be had from a message whose signature was verified. After a failure
    // the call must refuse, though the key name is there in the message.
    umo_result_t sr = dns_message_signer(msg, sn);
    if (c.want == UMO_R_SUCCESS) {
      EXPECT_EQ(sr, UMO_R_SUCCESS) << c.what;
      Name expect("test.key.");
      EXPECT_TRUE(dns_name_equal(sn, expect.name)) << c.what;
    } else {
      EXPECT_NE(sr, UMO_R_SUCCESS) << c.what;
    }
    dns_message_destroy(&msg);
    drop(v);
  }
}

TEST_F(View, DynamicKeysAreSavedAndRestoredWithTheirExpiry) {
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  dns_view_t *v = view("internal");
  // Three kinds of key: live. is generated with an hour left, old. is generated but ended ten
  // seconds ago, and fixed. was not generated. Just the first may come back after the restart.
  dns_tsigkey_t *live = key("live.", kSecret, v->dynamickeys, true, now - 10, now + 3600);
  dns_tsigkey_t *old = key("old.", kSecret, v->dynamickeys, true, now - 100, now - 10);
  dns_tsigkey_t *fixed = key("fixed.", kSecret, v->dynamickeys, false);
  for (dns_tsigkey_t *k : {live, old, fixed}) dns_tsigkey_detach(&k);
  // Releasing the view is what writes the key file; there is no separate call to save it.
  drop(v);

  struct stat sb;
  ASSERT_EQ(stat("internal.tsigkeys", &sb), 0);
  // The file holds the secrets, so nobody but its owner may read or write it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  dns_view_t *again = view("internal");
  ASSERT_EQ(dns_view_restorekeyring(again), UMO_R_SUCCESS);
  Name ln("live.");
  dns_tsigkey_t *k = nullptr;
  ASSERT_EQ(dns_view_gettsig(again, ln.name, &k), UMO_R_SUCCESS);
  EXPECT_TRUE(k->generated);
  EXPECT_EQ(k->inception, now - 10);
  EXPECT_EQ(k->expire, now + 3600);
  ASSERT_EQ(k->secretlen, strlen(kSecret));
  EXPECT_EQ(memcmp(k->secret, kSecret, k->secretlen), 0);
  EXPECT_TRUE(dns_name_equal(k->algorithm, dns_tsig_hmacsha256_name));
  dns_tsigkey_detach(&k);
  // The test sees that these keys are absent after the restore, not whether saving or loading left
  // them out.
  for (const char *gone : {"old.", "fixed."}) {
    Name n(gone);
    EXPECT_EQ(dns_view_gettsig(again, n.name, &k), UMO_R_NOTFOUND) << gone;
  }

  // A key deleted since must not come back at the next start.
  ASSERT_EQ(dns_tsigkeyring_delete(again->dynamickeys, ln.name), UMO_R_SUCCESS);
  drop(again);
  // With no key left to save, the old file has to be removed. Leaving it would bring live. back at
  // the next restore.
  EXPECT_NE(umo_file_exists("internal.tsigkeys"), UMO_R_SUCCESS);

  // A view name that is no plain file name becomes its digest.
  dns_view_t *odd = view("../a/b");
  dns_tsigkey_t *ok = key("live.", kSecret, odd->dynamickeys, true, now - 10, now + 3600);
  dns_tsigkey_detach(&ok);
  drop(odd);
  // Room for the 64 hex digits of a SHA-256 digest and the terminating NUL.
  char hex[65];
  umo_sha256_data((const unsigned char *)"../a/b", 6, hex);
  EXPECT_EQ(umo_file_exists((std::string(hex) + ".tsigkeys").c_str()), UMO_R_SUCCESS);
  EXPECT_NE(umo_file_exists("../a"), UMO_R_SUCCESS);

  // Damaged lines are skipped, good ones still load.
  writefile("broken.tsigkeys",
            "garbage\nlive. - " + std::to_string(now) + " " + std::to_string(now + 60) +
                " hmac-sha256. c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTEyMzQ=\n"
                "x. - 1 2 hmac-sha256. !!!\n");
  dns_view_t *broken = view("broken");
  ASSERT_EQ(dns_view_restorekeyring(broken), UMO_R_SUCCESS);
  EXPECT_EQ(dns_tsigkeyring_count(broken->dynamickeys), 1u);
}

TEST_F(View, NewZoneFilesAndTheirConfiguration) {
  static int destroyed;
  // A static outlives a run of the test, so it is reset for repeated runs. It is static because a
  // lambda passed as a plain function pointer cannot capture a local.
  destroyed = 0;
  auto hook = [](void **ctx) {
    destroyed++;
    *ctx = nullptr;
  };
  // Just the addresses serve, as contexts that can be told apart; the values are not read.
  int a, b, c;
  dns_view_t *v = view("internal");
  ASSERT_EQ(dns_view_setnewzones(v, true, &a, hook), UMO_R_SUCCESS);
  EXPECT_STREQ(v->new_zone_file, "internal.nzf");
  EXPECT_EQ(v->new_zone_config, &a);
  // Setting a new context hands the old one, &a, to its hook first, which takes the count to 1.
  // Switching the feature off does the same for &b.
  ASSERT_EQ(dns_view_setnewzones(v, true, &b, hook), UMO_R_SUCCESS);
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(dns_view_setnewzones(v, false, nullptr, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(v->new_zone_file, nullptr);
  EXPECT_EQ(v->new_zone_config, nullptr);
  ASSERT_EQ(dns_view_setnewzones(v, true, &c, hook), UMO_R_SUCCESS);
  drop(v);
  EXPECT_EQ(destroyed, 3);  // the view's context goes with the view

  for (const char *name : {"with space", "a/b", "", "é"}) {
    dns_view_t *w = view(name);
    ASSERT_EQ(dns_view_setnewzones(w, true, nullptr, nullptr), UMO_R_SUCCESS);
    char hex[65];
    // The digest covers the bytes of the name, so an accented letter counts with each byte of its
    // encoding.
    umo_sha256_data((const unsigned char *)name, strlen(name), hex);
    EXPECT_EQ(std::string(w->new_zone_file), std::string(hex) + ".nzf") << name;
    drop(w);
  }
  // Letters of both cases, digits, underscore, dot and dash are fit for a file name and are kept
  // as they are.
  dns_view_t *plain = view("Int_1.2-3");
  ASSERT_EQ(dns_view_setnewzones(plain, true, nullptr, nullptr), UMO_R_SUCCESS);
  EXPECT_STREQ(plain->new_zone_file, "Int_1.2-3.nzf");
}

TEST_F(View, DelegationOnlyNames) {
  dns_view_t *v = view("d");
  Name com("com."), net("net."), org("org."), deep("example.com."), example("example.");
  EXPECT_FALSE(dns_view_isdelegationonly(v, com.name));
  ASSERT_EQ(dns_view_adddelegationonly(v, example.name), UMO_R_SUCCESS);
  dns_view_setrootdelonly(v, true);
  ASSERT_EQ(dns_view_excludedelegationonly(v, net.name), UMO_R_SUCCESS);
  Name upper("COM.");
  // com. was not added by name. It counts through the root rule, which covers top-level names, and
  // the upper case shows that case is ignored.
  EXPECT_TRUE(dns_view_isdelegationonly(v, upper.name));
  EXPECT_FALSE(dns_view_isdelegationonly(v, net.name));    // excluded
  EXPECT_FALSE(dns_view_isdelegationonly(v, deep.name));   // not top-level
  EXPECT_TRUE(dns_view_isdelegationonly(v, example.name));
  dns_view_setrootdelonly(v, false);
  // Nothing but the root rule covered org., so it is free once the rule is off.
  EXPECT_FALSE(dns_view_isdelegationonly(v, org.name));
  EXPECT_TRUE(dns_view_isdelegationonly(v, example.name));  // added by name
}

TEST_F(View, CacheIsHeldAndSharedByReference) {
  dns_cache_t *cache = nullptr;
  ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, dns_rdataclass_in, "rbt", 0, nullptr, &cache),
            UMO_R_SUCCESS);
  dns_view_t *first = view("first");
  dns_view_t *second = view("second");
  dns_view_setcache2(first, cache, false);
  dns_view_setcache2(second, cache, true);
  EXPECT_FALSE(dns_view_iscacheshared(first));
  EXPECT_TRUE(dns_view_iscacheshared(second));
  dns_db_t *db = nullptr;
  dns_cache_attachdb(cache, &db);
  // Each view must point to the cache's own database, not to a copy. The two views differ in the
  // shared flag alone.
  EXPECT_EQ(first->cachedb, db);
  EXPECT_EQ(second->cachedb, db);
  dns_db_detach(&db);
  dns_cache_detach(&cache);  // the views keep it
  // The test has given up its references, so these calls work on what the views themselves hold.
  EXPECT_EQ(dns_view_flushcache(first), UMO_R_SUCCESS);
  EXPECT_EQ(dns_view_flushcache2(second, true), UMO_R_SUCCESS);
  Name n("example.");
  EXPECT_EQ(dns_view_flushnode(first, n.name, true), UMO_R_SUCCESS);
  dns_view_t *nocache = view("none");
  // A view without a cache has nothing to flush, and that counts as success.
  EXPECT_EQ(dns_view_flushcache(nocache), UMO_R_SUCCESS);
}

TEST_F(View, ReleasingWithFlushWritesPendingChanges) {
  for (bool flush : {false, true}) {
    std::string file = flush ? "flushed.db" : "kept.db";
    writefile(file, zonetext(1));
    dns_view_t *v = view("f");
    // The zones vector keeps its own reference, so the zone outlives the view. A rewritten file is
    // then due to the way the view was released and not to the end of the zone.
    dns_zone_t *z = zone("example.", file, v);
    ASSERT_EQ(dns_zone_load(z), UMO_R_SUCCESS);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(z, &db), UMO_R_SUCCESS);
    // An update in memory (the serial moves on; contents do not matter here).
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
    dns_difftuple_t *del = nullptr, *add = nullptr;
    ASSERT_EQ(dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_DEL, &del), UMO_R_SUCCESS);
    // The new SOA is a copy of the old one with operation and serial changed, so the difference
    // takes the zone from serial 1 to 9 and leaves the other fields alone.
    ASSERT_EQ(dns_difftuple_copy(del, &add), UMO_R_SUCCESS);
    add->op = DNS_DIFFOP_ADD;
    dns_soa_setserial(9, &add->rdata);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    dns_diff_append(&diff, &del);
    dns_diff_append(&diff, &add);
    ASSERT_EQ(dns_diff_apply(&diff, db, ver), UMO_R_SUCCESS);
    // The diff took the tuples over when they were appended, so clearing it is what frees them.
    dns_diff_clear(&diff);
    dns_db_closeversion(db, &ver, true);
    dns_db_detach(&db);
    // The change went straight into the database, so the zone has to be told that its file is
    // behind.
    dns_zone_markdirty(z);

    std::string before = readfile(file);
    // Released through the vector's slot, as drop() does, so that TearDown finds it null.
    for (dns_view_t *&p : views)
      if (p == v) {
        if (flush)
          dns_view_flushanddetach(&p);
        else
          dns_view_detach(&p);
      }
    bool rewritten = readfile(file) != before;
    EXPECT_EQ(rewritten, flush) << file;
  }
}

}  // namespace
