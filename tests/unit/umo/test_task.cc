// Tasks and the task manager: ordering, exclusive and privileged modes, shutdown,
// purging, quantum and the drain on destroy.
#include <gtest/gtest.h>

#include <libxml/xmlwriter.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <umo/event.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/loop.h>
#include <umo/task.h>

namespace {

// A one-shot flag a test can wait on (bounded, so a broken build fails instead of
// hanging).
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Notifies with m still held: a waiter must take m again before it returns, so it cannot go on
  // to destroy the gate while notify_all is running.
  void set() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  // Returns true at once if the gate was opened earlier, and false if it is still shut after 20
  // seconds. The gate never closes again.
  bool wait() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
  }
};

// Waits until pred holds (bounded).
template <class P> bool eventually(P pred) {
  // 20000 sleeps of 1 ms give at least 20 seconds. pred is called repeatedly while workers run, so
  // what it reads must be atomic or locked.
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Owns the memory context and the manager of a test. A test calls start first, makes tasks and
// events through the helpers, and detaches its tasks; TearDown then checks that nothing allocated
// from the context is left.
struct TaskTest : ::testing::Test {
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *mgr = nullptr;
  void start(unsigned workers, unsigned quantum = 0) {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_taskmgr_create(mctx, workers, quantum, &mgr), UMO_R_SUCCESS);
  }
  // The manager goes first because its destroy drains the tasks; only then can the memory in use
  // be expected to be 0. Tests that destroyed the manager themselves left mgr null.
  void TearDown() override {
    if (mgr != nullptr) umo_taskmgr_destroy(&mgr);
    if (mctx != nullptr) {
      EXPECT_EQ(umo_mem_inuse(mctx), 0u);
      umo_mem_detach(&mctx);
    }
  }
  umo_task_t *task(unsigned quantum = 0) {
    umo_task_t *t = nullptr;
    EXPECT_EQ(umo_task_create(mgr, quantum, &t), UMO_R_SUCCESS);
    return t;
  }
  // A successful send takes the event and nulls the pointer, so the action must free the event or
  // send it on.
  void send(umo_task_t *t, umo_taskaction_t action, void *arg, umo_eventtype_t type = 0x4E430001u) {
    umo_event_t *ev = umo_event_allocate(mctx, nullptr, type, action, arg, sizeof(umo_event_t));
    ASSERT_EQ(umo_task_send(t, &ev), UMO_R_SUCCESS);
    EXPECT_EQ(ev, nullptr);
  }
};

// --- Ordering under concurrent senders ---

struct seqevent {
  // Must stay the first member: the actions cast between umo_event_t and seqevent, and the event
  // is allocated with the size of the whole struct.
  umo_event_t ev;
  unsigned sender;
  unsigned seq;
};

struct ordering {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<unsigned> last;  // per sender, touched only by the task's events
  std::atomic<unsigned> outoforder{0};
  std::atomic<unsigned> done{0};
};

void ordered_action(umo_task_t *, umo_event_t *ev) {
  auto *se = reinterpret_cast<seqevent *>(ev);
  auto *o = static_cast<ordering *>(ev->ev_arg);
  // A nonzero old value means another event of the same task is between the two counter updates,
  // so two ran at once.
  if (o->inside.fetch_add(1) != 0) o->overlapped = true;
  // Sequences start at 1 and last at 0, so the first event fits. After 4 only 5 is accepted; a
  // lost, repeated or swapped event is counted.
  if (se->seq != o->last[se->sender] + 1) o->outoforder++;
  o->last[se->sender] = se->seq;
  o->inside.fetch_sub(1);
  // Raised after the write to last, so a test thread that sees the full count also sees the final
  // values in that plain vector.
  o->done++;
  umo_event_free(&ev);
}

struct relay {
  umo_task_t *target;
  ordering *o;
  unsigned sender;
  unsigned count;
  umo_mem_t *mctx;
};

// Sends from a worker loop (some of them the target's own loop).
void relay_action(umo_task_t *, umo_event_t *ev) {
  auto *r = static_cast<relay *>(ev->ev_arg);
  for (unsigned i = 1; i <= r->count; i++) {
    auto *se = reinterpret_cast<seqevent *>(
        umo_event_allocate(r->mctx, nullptr, 0x4E430001u, ordered_action, r->o, sizeof(seqevent)));
    se->sender = r->sender;
    se->seq = i;
    umo_event_t *e = &se->ev;
    umo_task_send(r->target, &e);
  }
  umo_event_free(&ev);
}

TEST_F(TaskTest, TaskEventsRunOneAtATimeInSendOrder) {
  start(4);
  umo_task_t *target = task();
  constexpr unsigned threads = 6, loops = 6, per = 3000;
  ordering o;
  // Sized before any event is sent, because the actions index it from worker threads and it must
  // not move.
  o.last.assign(threads + loops, 0);

  // Full size from the start, since each relay's address is passed as an event argument and growth
  // would invalidate it.
  std::vector<relay> relays(loops);
  std::vector<umo_task_t *> relaytasks;
  for (unsigned i = 0; i < loops; i++) {
    relays[i] = {target, &o, threads + i, per, mctx};
    relaytasks.push_back(task());
  }
  std::vector<std::thread> ts;
  for (unsigned s = 0; s < threads; s++) {
    ts.emplace_back([&, s] {
      for (unsigned i = 1; i <= per; i++) {
        auto *se = reinterpret_cast<seqevent *>(
            umo_event_allocate(mctx, nullptr, 0x4E430001u, ordered_action, &o, sizeof(seqevent)));
        se->sender = s;
        se->seq = i;
        umo_event_t *e = &se->ev;
        umo_task_send(target, &e);
      }
    });
  }
  for (unsigned i = 0; i < loops; i++) send(relaytasks[i], relay_action, &relays[i]);
  for (auto &t : ts) t.join();
  // Twelve senders of 3000 events each, 36000 in all.
  ASSERT_TRUE(eventually([&] { return o.done.load() == (threads + loops) * per; }));
  EXPECT_FALSE(o.overlapped.load());
  EXPECT_EQ(o.outoforder.load(), 0u);
  for (unsigned s = 0; s < threads + loops; s++) EXPECT_EQ(o.last[s], per);
  for (auto *t : relaytasks) umo_task_detach(&t);
  umo_task_detach(&target);
}

// --- Quantum ---

struct trace {
  std::mutex m;
  std::vector<std::string> seen;
  void add(const std::string &s) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(s);
  }
};

struct blocker {
  gate started, release;
};

// Holds a worker inside an event: started tells the test that the loop is occupied, and release
// lets it go on. The wait is bounded, so a test that fails before opening release does not hang
// here.
void block_action(umo_task_t *, umo_event_t *ev) {
  auto *b = static_cast<blocker *>(ev->ev_arg);
  b->started.set();
  b->release.wait();
  umo_event_free(&ev);
}

struct named {
  trace *tr;
  const char *name;
};

void trace_action(umo_task_t *, umo_event_t *ev) {
  auto *n = static_cast<named *>(ev->ev_arg);
  n->tr->add(n->name);
  umo_event_free(&ev);
}

TEST_F(TaskTest, QuantumBoundsConsecutiveEventsOfOneTask) {
  // With a single worker all three tasks share one loop, so their turns form one predictable
  // sequence.
  start(1);
  umo_task_t *hold = task(), *a = task(2), *b = task(3);
  blocker bl;
  trace tr;
  named na{&tr, "a"}, nb{&tr, "b"};
  // The worker is held until all twelve events are queued; otherwise a could run some before b had
  // any and the order would vary.
  send(hold, block_action, &bl);
  ASSERT_TRUE(bl.started.wait());
  for (int i = 0; i < 6; i++) send(a, trace_action, &na);
  for (int i = 0; i < 6; i++) send(b, trace_action, &nb);
  bl.release.set();
  ASSERT_TRUE(eventually([&] { std::lock_guard<std::mutex> g(tr.m); return tr.seen.size() == 12; }));
  std::string order;
  for (auto &s : tr.seen) order += s;
  // a runs 2 of 6, b 3 of 6, a 2 more, b its last 3, then a its last 2.
  EXPECT_EQ(order, "aabbbaabbbaa");
  umo_task_detach(&hold);
  umo_task_detach(&a);
  umo_task_detach(&b);
}

// --- Exclusive mode ---

struct spinner {
  std::atomic<unsigned long> count{0};
  std::atomic<bool> stop{false};
  umo_mem_t *mctx;
};

// Keeps its task busy by resending itself.
void spin_action(umo_task_t *task, umo_event_t *ev) {
  auto *s = static_cast<spinner *>(ev->ev_arg);
  s->count++;
  if (s->stop) {
    umo_event_free(&ev);
    return;
  }
  // The same event goes round again, so it is freed only once stop is seen. A test must set stop
  // before teardown or the task stays busy.
  umo_task_send(task, &ev);
}

struct exclstate {
  spinner *spinners;
  unsigned n;
  // Long event on another loop that is running when exclusive mode is asked for.
  gate longstarted;
  std::atomic<bool> beginning{false};
  std::atomic<bool> longfinished{false};
  std::atomic<bool> longfinished_at_begin{false};
  bool frozen = true;
  umo_result_t nested = UMO_R_SUCCESS;
  umo_result_t first = UMO_R_FAILURE;
  gate done;
};

// Occupies its loop until exclusive_action announces itself, then for 30 ms more, so that
// exclusive mode is requested while this event still runs. If begin did not wait for it,
// longfinished would still be false when begin returned.
void long_action(umo_task_t *, umo_event_t *ev) {
  auto *x = static_cast<exclstate *>(ev->ev_arg);
  x->longstarted.set();
  while (!x->beginning) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  x->longfinished = true;
  umo_event_free(&ev);
}

void exclusive_action(umo_task_t *task, umo_event_t *ev) {
  auto *x = static_cast<exclstate *>(ev->ev_arg);
  // Must be set before begin is called: begin waits for the other loop's event, and that event
  // spins until it sees this flag. In the other order both would wait on each other.
  x->beginning = true;
  x->first = umo_task_beginexclusive(task);
  x->longfinished_at_begin = x->longfinished.load();
  std::vector<unsigned long> before;
  // Two readings 50 ms apart must match for all spinners, including those on this task's own loop,
  // which this action keeps occupied.
  for (unsigned i = 0; i < x->n; i++) before.push_back(x->spinners[i].count.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (unsigned i = 0; i < x->n; i++)
    if (x->spinners[i].count.load() != before[i]) x->frozen = false;
  // Asked for while the first request is still in force, so it is expected to be refused as busy.
  // The refused call needs no end of its own; the single end below belongs to the first.
  x->nested = umo__task_beginexclusive(task);
  umo__task_endexclusive(task);
  umo_event_free(&ev);
  // Set last: the test reads frozen, first and nested, which are plain fields, after waiting on
  // this gate.
  x->done.set();
}

TEST_F(TaskTest, ExclusiveModeParksEveryOtherLoopAndIsBusyWhenHeld) {
  start(4);
  umo_task_t *excl = task();
  umo_task_t *longtask = task();  // the next loop: not the exclusive task's
  umo_taskmgr_setexcltask(mgr, excl);
  constexpr unsigned n = 7;  // spread over all loops, including the exclusive one's
  spinner spinners[n];
  std::vector<umo_task_t *> tasks;
  for (unsigned i = 0; i < n; i++) {
    spinners[i].mctx = mctx;
    tasks.push_back(task());
    send(tasks.back(), spin_action, &spinners[i]);
  }
  exclstate x;
  x.spinners = spinners;
  x.n = n;
  send(longtask, long_action, &x);
  ASSERT_TRUE(x.longstarted.wait());
  ASSERT_TRUE(eventually([&] {
    for (auto &s : spinners)
      if (s.count.load() < 10) return false;
    return true;
  }));
  send(excl, exclusive_action, &x);
  ASSERT_TRUE(x.done.wait());
  EXPECT_EQ(x.first, UMO_R_SUCCESS);
  EXPECT_TRUE(x.longfinished_at_begin.load()) << "begin returned while another loop ran an event";
  EXPECT_TRUE(x.frozen) << "a task ran during exclusive mode";
  EXPECT_EQ(x.nested, UMO_R_LOCKBUSY);
  // Released: everybody runs again.
  unsigned long after0 = spinners[0].count.load();
  EXPECT_TRUE(eventually([&] { return spinners[0].count.load() > after0 + 10; }));
  for (auto &s : spinners) s.stop = true;
  umo_task_t *found = nullptr;
  ASSERT_EQ(umo_taskmgr_excltask(mgr, &found), UMO_R_SUCCESS);
  EXPECT_EQ(found, excl);
  // umo_taskmgr_excltask hands out a reference, which has to be dropped like one from task().
  umo_task_detach(&found);
  for (auto *t : tasks) umo_task_detach(&t);
  umo_task_detach(&longtask);
  umo_task_detach(&excl);
  // Destroyed here and not left to TearDown, because the spinners and x are locals that running
  // actions may still use; the destroy waits for the drain before they go out of scope.
  umo_taskmgr_destroy(&mgr);
}

// --- Privileged mode ---

struct privstate {
  trace tr;
  // Starts at -1 so that the later check for 0 also fails if the privileged check event never ran.
  std::atomic<int> normal_seen_during_priv{-1};
  std::atomic<int> normal_count{0};
};

struct privarg {
  privstate *p;
  const char *name;
};

void normal_action(umo_task_t *, umo_event_t *ev) {
  auto *a = static_cast<privarg *>(ev->ev_arg);
  a->p->tr.add(a->name);
  a->p->normal_count++;
  umo_event_free(&ev);
}

// Records how many normal events had run by the time this privileged one did; it was queued after
// all four of them, so 0 proves they were held back.
void priv_check_action(umo_task_t *, umo_event_t *ev) {
  auto *a = static_cast<privarg *>(ev->ev_arg);
  a->p->normal_seen_during_priv = a->p->normal_count.load();
  umo_event_free(&ev);
}

TEST_F(TaskTest, PrivilegedModeHoldsBackOthersThenReleasesThemInOrder) {
  start(3);
  umo_task_t *priv = task(), *n1 = task(), *n2 = task();
  umo_task_setprivilege(priv, UMO_TRUE);
  EXPECT_TRUE(umo_task_privilege(priv));
  blocker bl;
  privstate ps;
  privarg a1{&ps, "1"}, a2{&ps, "2"}, a3{&ps, "3"}, a4{&ps, "4"}, chk{&ps, "check"};
  // The privileged task is kept inside an event while the mode is switched and the others are
  // queued; without pending privileged work the mode could end by itself too early.
  send(priv, block_action, &bl);
  ASSERT_TRUE(bl.started.wait());
  umo_taskmgr_setmode(mgr, umo_taskmgrmode_privileged);
  EXPECT_EQ(umo_taskmgr_mode(mgr), umo_taskmgrmode_privileged);
  send(n1, normal_action, &a1);
  send(n2, normal_action, &a2);
  send(n1, normal_action, &a3);
  send(n2, normal_action, &a4);
  send(priv, priv_check_action, &chk);
  // Give the other loops every chance to run what they must not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ps.normal_count.load(), 0);
  bl.release.set();
  // The privileged work drains, the mode ends by itself and the rest runs.
  ASSERT_TRUE(eventually([&] { return ps.normal_count.load() == 4; }));
  EXPECT_EQ(ps.normal_seen_during_priv.load(), 0);
  EXPECT_EQ(umo_taskmgr_mode(mgr), umo_taskmgrmode_normal);
  std::string n1order, n2order;
  // Splits the trace by task, since n1 and n2 may run on different loops and only the order within
  // a task is fixed: 1 then 3, and 2 then 4.
  for (auto &s : ps.tr.seen) (s == "1" || s == "3" ? n1order : n2order) += s;
  EXPECT_EQ(n1order, "13");
  EXPECT_EQ(n2order, "24");

  // Switching back explicitly releases held events as well.
  send(priv, block_action, &bl);  // gate already open: runs straight through
  blocker bl2;
  send(priv, block_action, &bl2);
  ASSERT_TRUE(bl2.started.wait());
  umo_taskmgr_setmode(mgr, umo_taskmgrmode_privileged);
  privarg a5{&ps, "5"};
  send(n1, normal_action, &a5);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ps.normal_count.load(), 4);
  // bl2 still holds the privileged task here, so the mode cannot have ended by itself and the
  // fifth event can only be let go by this call.
  umo_taskmgr_setmode(mgr, umo_taskmgrmode_normal);
  EXPECT_TRUE(eventually([&] { return ps.normal_count.load() == 5; }));
  bl2.release.set();
  umo_task_detach(&priv);
  umo_task_detach(&n1);
  umo_task_detach(&n2);
  // Waits for the drain while ps, the blockers and the arguments, all locals, still exist.
  umo_taskmgr_destroy(&mgr);
}

// --- Shutdown ---

struct shutstate {
  trace tr;
  std::vector<std::string> names;
  umo_result_t late_onshutdown = UMO_R_SUCCESS;
  umo_task_t *task = nullptr;
  gate done;
};

struct shutarg {
  shutstate *s;
  const char *name;
};

// Shutdown events are sent in the task's own name, and the task already counts as exiting when
// they run.
void shut_action(umo_task_t *task, umo_event_t *ev) {
  auto *a = static_cast<shutarg *>(ev->ev_arg);
  EXPECT_EQ(ev->ev_type, UMO_TASKEVENT_SHUTDOWN);
  EXPECT_EQ(ev->ev_sender, task);
  EXPECT_TRUE(umo_task_exiting(task));
  a->s->tr.add(a->name);
  umo_event_free(&ev);
}

void plain_action(umo_task_t *, umo_event_t *ev) {
  auto *a = static_cast<shutarg *>(ev->ev_arg);
  a->s->tr.add(a->name);
  // The name is added before the gate opens and "last" is the final event, so the test can then
  // read the trace without its lock.
  if (std::string(a->name) == "last") a->s->done.set();
  umo_event_free(&ev);
}

TEST_F(TaskTest, ShutdownEventsRunOnceNewestFirstAfterQueuedEvents) {
  start(2);
  shutstate st;
  umo_task_t *t = task();
  blocker bl;
  shutarg s1{&st, "s1"}, s2{&st, "s2"}, s3{&st, "s3"}, e1{&st, "e1"}, e2{&st, "e2"},
      late{&st, "late"}, last{&st, "last"};
  ASSERT_EQ(umo_task_onshutdown(t, shut_action, &s1), UMO_R_SUCCESS);
  ASSERT_EQ(umo_task_onshutdown(t, shut_action, &s2), UMO_R_SUCCESS);
  ASSERT_EQ(umo_task_onshutdown(t, shut_action, &s3), UMO_R_SUCCESS);
  EXPECT_FALSE(umo_task_exiting(t));
  // Keeps the task busy so that e1 and e2 are still queued when shutdown posts its events behind
  // them.
  send(t, block_action, &bl);
  ASSERT_TRUE(bl.started.wait());
  send(t, plain_action, &e1);
  send(t, plain_action, &e2);
  umo_task_shutdown(t);
  umo_task_shutdown(t);  // a second shutdown posts nothing more
  // The refused registration must leave no trace: s1 appears once in the expected order.
  EXPECT_EQ(umo_task_onshutdown(t, shut_action, &s1), UMO_R_SHUTTINGDOWN);
  // A task that is draining still takes events (completions of what it cancelled).
  send(t, plain_action, &late);
  send(t, plain_action, &last);
  bl.release.set();
  ASSERT_TRUE(st.done.wait());
  std::string order;
  for (auto &s : st.tr.seen) order += s + " ";
  // Registered as s1, s2, s3 and run in reverse, after what was queued before the shutdown and
  // ahead of what was sent later.
  EXPECT_EQ(order, "e1 e2 s3 s2 s1 late last ");
  umo_task_detach(&t);
}

// Receives the address of the test's own pointer, so the detach drops that reference from inside
// the task and nulls the variable the test checks.
void detach_on_shutdown(umo_task_t *, umo_event_t *ev) {
  auto **held = static_cast<umo_task_t **>(ev->ev_arg);
  umo_task_detach(held);
  umo_event_free(&ev);
}

struct counter {
  std::atomic<unsigned> n{0};
};

void count_action(umo_task_t *, umo_event_t *ev) {
  static_cast<counter *>(ev->ev_arg)->n++;
  umo_event_free(&ev);
}

TEST_F(TaskTest, DestroyShutsDownEveryTaskAndWaitsForTheDrain) {
  start(2);
  counter c;
  // A task whose last reference is held until its shutdown event drops it.
  umo_task_t *t = task(), *held = nullptr;
  umo_task_attach(t, &held);
  ASSERT_EQ(umo_task_onshutdown(t, detach_on_shutdown, &held), UMO_R_SUCCESS);
  for (int i = 0; i < 500; i++) send(t, count_action, &c);
  // Leaves held as the remaining reference, which is dropped by the shutdown event that destroy
  // brings about.
  umo_task_detach(&t);
  EXPECT_EQ(t, nullptr);
  // A task with nothing registered and one reference left by its owner.
  umo_task_t *other = task();
  for (int i = 0; i < 500; i++) send(other, count_action, &c);
  umo_task_detach(&other);
  umo_taskmgr_destroy(&mgr);
  EXPECT_EQ(mgr, nullptr);
  // Checked without polling: destroy may return only after both tasks have run their 500 events.
  EXPECT_EQ(c.n.load(), 1000u);
  EXPECT_EQ(held, nullptr);
}

TEST_F(TaskTest, CreateFailsWhileTheManagerIsGoingAway) {
  start(1);
  // Destroy in a thread while a task's shutdown event tries to create another.
  struct st {
    // A separate copy for the action to use, since destroy is given the fixture's own pointer and
    // nulls it.
    umo_taskmgr_t *mgr;
    umo_task_t *t = nullptr;
    // Starts as success, so the test also fails if the shutdown event never ran.
    umo_result_t r = UMO_R_SUCCESS;
  } s{mgr};
  s.t = task();
  ASSERT_EQ(umo_task_onshutdown(s.t, [](umo_task_t *, umo_event_t *ev) {
    auto *p = static_cast<st *>(ev->ev_arg);
    umo_task_t *n = nullptr;
    p->r = umo_task_create(p->mgr, 0, &n);
    if (n != nullptr) umo_task_detach(&n);
    umo_task_detach(&p->t);
    umo_event_free(&ev);
  }, &s), UMO_R_SUCCESS);
  umo_taskmgr_destroy(&mgr);
  EXPECT_EQ(s.r, UMO_R_SHUTTINGDOWN);
  EXPECT_EQ(s.t, nullptr);
}

// --- Purge and unsend ---

TEST_F(TaskTest, PurgeUnsendAndPurgeEventRemoveOnlyMatches) {
  start(1);
  umo_task_t *t = task();
  blocker bl;
  trace tr;
  int senderA, senderB, tag;
  named keep{&tr, "keep"}, nop{&tr, "nopurge"};
  send(t, block_action, &bl);
  ASSERT_TRUE(bl.started.wait());
  // Sends an event and returns its address, which send has cleared from ev. The address holds good
  // only while the event is queued; the test uses it to name one event for purgeevent.
  auto mk = [&](void *sender, umo_eventtype_t type, void *evtag, named *arg, unsigned attrs = 0) {
    umo_event_t *ev = umo_event_allocate(mctx, sender, type, trace_action, arg, sizeof(umo_event_t));
    ev->ev_tag = evtag;
    ev->ev_attributes = attrs;
    umo_event_t *kept = ev;
    EXPECT_EQ(umo_task_send(t, &ev), UMO_R_SUCCESS);
    return kept;
  };
  mk(&senderA, 0x10001, nullptr, &keep);                         // other type: stays
  mk(&senderA, 0x10002, &tag, &keep);                            // purged by range
  mk(&senderA, 0x10003, nullptr, &keep);                         // purged by range
  mk(&senderA, 0x10002, nullptr, &nop, UMO_EVENTATTR_NOPURGE);   // survives purge
  mk(&senderB, 0x10002, nullptr, &keep);                         // other sender: stays
  mk(&senderB, 0x20001, &tag, &keep);                            // unsent
  umo_event_t *single = mk(&senderB, 0x20002, nullptr, &keep);  // purgeevent
  mk(&senderB, 0x20002, nullptr, &keep);                          // stays
  // Both ends of the range count, and a null tag matches any tag: one of the two purged events is
  // tagged and the other is not. The event marked NOPURGE is in range but stays.
  EXPECT_EQ(umo_task_purgerange(t, &senderA, 0x10002, 0x10003, nullptr), 2u);
  // The tagged event of this type went with the range purge; the one left has no tag and may not
  // be purged.
  EXPECT_EQ(umo_task_purge(t, &senderA, 0x10002, &tag), 0u);
  umo_eventlist_t list;
  UMO_LIST_INIT(list);
  // A null sender matches any sender. Unlike a purge, unsend moves the event to the list and does
  // not free it, so the test has to unlink and free it.
  EXPECT_EQ(umo_task_unsend(t, nullptr, 0x20001, &tag, &list), 1u);
  ASSERT_NE(UMO_LIST_HEAD(list), nullptr);
  umo_event_t *u = UMO_LIST_HEAD(list);
  EXPECT_EQ(u->ev_sender, &senderB);
  UMO_LIST_UNLINK(list, u, ev_link);
  umo_event_free(&u);
  EXPECT_TRUE(umo_task_purgeevent(t, single));
  EXPECT_FALSE(umo_task_purgeevent(t, single));  // no longer queued (pointer not followed)
  bl.release.set();
  // Of eight events two were purged by range, one was unsent and one was purged singly, which
  // leaves four.
  ASSERT_TRUE(eventually([&] { std::lock_guard<std::mutex> g(tr.m); return tr.seen.size() == 4; }));
  // Gives an event that should have been removed time to show up in the trace before the final
  // comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> g(tr.m);
  EXPECT_EQ(tr.seen, (std::vector<std::string>{"keep", "nopurge", "keep", "keep"}));
  umo_task_detach(&t);
}

// --- Names, times, XML ---

TEST_F(TaskTest, NamesAreCutToFifteenAndRenderEscaped) {
  // The 7 is the manager's default quantum: t is created with 0 and reports 7, while u keeps its
  // own 3.
  start(2, 7);
  umo_task_t *t = task(), *u = task(3);
  umo_task_setname(t, "a<b&c-0123456789abcdef", &mctx);
  // "a<b&c-" is 6 characters, leaving room for the 9 digits 0 to 8. The cut counts raw characters;
  // escaping in the XML comes later and may make the name longer.
  EXPECT_STREQ(umo_task_getname(t), "a<b&c-012345678");
  EXPECT_EQ(umo_task_gettag(t), &mctx);
  umo_task_setname(u, "plain", nullptr);
  umo_stdtime_t now = 0;
  umo_task_getcurrenttime(t, &now);
  EXPECT_GT(now, 1600000000u);

  xmlBufferPtr buf = xmlBufferCreate();
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
  ASSERT_EQ(umo_taskmgr_renderxml(mgr, w), UMO_R_SUCCESS);
  // Pushes what the writer still buffers into buf; without it the text read next could be
  // incomplete. The text is copied before writer and buffer are freed.
  xmlTextWriterFlush(w);
  std::string out(reinterpret_cast<const char *>(xmlBufferContent(buf)));
  xmlFreeTextWriter(w);
  xmlBufferFree(buf);
  EXPECT_NE(out.find("<thread-model><type>threaded</type><worker-threads>2</worker-threads>"
                     "<default-quantum>7</default-quantum><tasks-running>0</tasks-running>"
                     "</thread-model>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<name>a&lt;b&amp;c-012345678</name><references>1</references>"
                     "<state>idle</state><quantum>7</quantum>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<name>plain</name><references>1</references><state>idle</state>"
                     "<quantum>3</quantum>"),
            std::string::npos)
      << out;
  umo_task_detach(&t);
  umo_task_detach(&u);
}

}  // namespace

namespace {
// Eight tasks on four workers: handing out loops in turn would be sure to show more than one loop
// among them.
struct herestate {
  umo_taskmgr_t *mgr;
  umo_task_t *made[8] = {};
  umo_loop_t *loops[8] = {};
  gate done;
};
}  // namespace

TEST_F(TaskTest, CreateHereBindsToTheCallersLoop) {
  start(4);
  // From a worker: every task made there runs on that worker's loop, where
  // plain creation spreads them over the loops in turn.
  herestate st{mgr};
  umo_task_t *outer = task();
  send(outer, [](umo_task_t *self, umo_event_t *ev) {
    auto *s = static_cast<herestate *>(ev->ev_arg);
    // s points at the test's local state, not into the event, so it stays usable after the event
    // is freed.
    umo_event_free(&ev);
    for (auto &m : s->made) {
      EXPECT_EQ(umo_task_createhere(s->mgr, 0, &m), UMO_R_SUCCESS);
    }
    for (unsigned i = 0; i < 8; i++) s->loops[i] = umo__task_getloop(s->made[i]);
    EXPECT_EQ(s->loops[0], umo__task_getloop(self));
    // Set after both arrays are filled, as the test reads them once the gate opens.
    s->done.set();
  }, &st);
  ASSERT_TRUE(st.done.wait());
  for (umo_loop_t *l : st.loops) EXPECT_EQ(l, st.loops[0]);
  // From a thread that is no worker: the loops in turn, as umo_task_create.
  std::vector<umo_task_t *> away(4, nullptr);
  std::vector<umo_loop_t *> seen;
  for (auto &t : away) {
    ASSERT_EQ(umo_task_createhere(mgr, 0, &t), UMO_R_SUCCESS);
    seen.push_back(umo__task_getloop(t));
  }
  // std::unique drops only adjacent repeats, so equal loops must be brought together first. Four
  // distinct loops for four tasks means each worker's loop was used once.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 4);
  for (auto &t : away) umo_task_detach(&t);
  for (auto &m : st.made) umo_task_detach(&m);
  umo_task_detach(&outer);
}
