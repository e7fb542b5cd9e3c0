// Timers: the kinds and their events, touch, reset with and without purge, detach.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <umo/event.h>
#include <umo/loop.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>

namespace {

// The tests treat loop clock values as nanoseconds, so 30 * MS is 30 ms on that clock.
constexpr uint64_t MS = 1000000u;

// Polls about once a millisecond and gives up after 20000 tries, so a false result takes at least
// 20 seconds. The predicate runs on the calling thread while actions run on loop threads, so it
// has to read shared state through a lock or an atomic.
template <class P> bool eventually(P pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct seen {
  umo_eventtype_t type;
  uint64_t due;  // from the event
  uint64_t at;   // when the action ran
};

struct recorder {
  std::mutex m;
  std::vector<seen> events;
  umo_timer_t *expected_sender = nullptr;
  bool wrong_sender = false;
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return events.size();
  }
  // Hands out a snapshot, so a test can walk the events without holding m while an action may
  // still be appending.
  std::vector<seen> copy() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
};

// Runs on a loop thread with a recorder as its argument, which therefore has to outlive the timer.
// All values are copied out of the event before it is freed.
void record_action(umo_task_t *, umo_event_t *ev) {
  auto *r = static_cast<recorder *>(ev->ev_arg);
  auto *te = reinterpret_cast<umo_timerevent_t *>(ev);
  {
    std::lock_guard<std::mutex> g(r->m);
    // The cast widens seconds before the multiplication: 5 seconds is already 5000000000 ns, more
    // than 32 bits hold. The result can then be compared directly with the clock value stored
    // beside it.
    r->events.push_back({ev->ev_type, uint64_t(te->due.seconds) * 1000000000u + te->due.nanoseconds,
                         umo__loop_clock()});
    if (r->expected_sender != nullptr && ev->ev_sender != r->expected_sender) r->wrong_sender = true;
  }
  umo_event_free(&ev);
}

struct TimerTest : ::testing::Test {
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *taskmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  umo_task_t *task = nullptr;
  void SetUp() override { start(2); }
  // Kept apart from SetUp so that a test can call stop() and build everything again with another
  // number of workers. A failed ASSERT leaves only this function, with the later handles still
  // null.
  void start(unsigned workers) {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_taskmgr_create(mctx, workers, 0, &taskmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_timermgr_create(mctx, &timermgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(taskmgr, 0, &task), UMO_R_SUCCESS);
  }
  // The null checks let this run after a start() that failed halfway. The memory context goes last
  // because the others were created from it, and the in-use check just before catches whatever a
  // test left allocated, so tests detach their own timers first.
  void stop() {
    if (task != nullptr) umo_task_detach(&task);
    if (taskmgr != nullptr) umo_taskmgr_destroy(&taskmgr);
    if (timermgr != nullptr) umo_timermgr_destroy(&timermgr);
    if (mctx != nullptr) {
      EXPECT_EQ(umo_mem_inuse(mctx), 0u);
      umo_mem_detach(&mctx);
    }
  }
  void TearDown() override { stop(); }
  // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
  static umo_interval_t ms(unsigned v) {
    umo_interval_t i;
    umo_interval_set(&i, v / 1000, (v % 1000) * 1000000u);
    return i;
  }
  static umo_time_t at(uint64_t ns) {
    umo_time_t t;
    umo_time_set(&t, unsigned(ns / 1000000000u), unsigned(ns % 1000000000u));
    return t;
  }
};

TEST_F(TimerTest, EachKindPostsItsEvents) {
  struct row {
    const char *name;
    umo_timertype_t type;
    unsigned expires_ms;  // 0: unset
    unsigned interval_ms;
    // A lower bound rather than an exact count: the limited row could tick about 20 times in 200
    // ms at 10 ms each, but a slow machine may manage fewer.
    size_t min_events;
    umo_eventtype_t last;  // type of the final event (0: none expected)
  } rows[] = {
      {"once with expires", umo_timertype_once, 30, 0, 1, UMO_TIMEREVENT_LIFE},
      {"once with interval", umo_timertype_once, 0, 30, 1, UMO_TIMEREVENT_IDLE},
      {"once, expires first", umo_timertype_once, 20, 400, 1, UMO_TIMEREVENT_LIFE},
      {"once, idle first", umo_timertype_once, 400, 20, 1, UMO_TIMEREVENT_IDLE},
      {"limited", umo_timertype_limited, 200, 10, 2, UMO_TIMEREVENT_LIFE},
      {"inactive", umo_timertype_inactive, 20, 20, 0, 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    recorder rec;
    umo_timer_t *t = nullptr;
    // Read before the timer is created, so the timer's own starting point cannot be earlier and
    // start plus the shortest delay is a sound lower bound for the first event.
    uint64_t start = umo__loop_clock();
    umo_time_t expires = at(start + r.expires_ms * MS);
    umo_interval_t interval = ms(r.interval_ms);
    ASSERT_EQ(umo_timer_create(timermgr, r.type, r.expires_ms ? &expires : nullptr,
                               r.interval_ms ? &interval : nullptr, task, record_action, &rec, &t),
              UMO_R_SUCCESS);
    rec.expected_sender = t;
    EXPECT_EQ(umo_timer_gettype(t), r.type);
    if (r.last != 0) {
      ASSERT_TRUE(eventually([&] {
        // Waits for the type of the final event, not for a number of events, because a limited
        // timer posts an unpredictable number of ticks before its LIFE event.
        auto v = rec.copy();
        return !v.empty() && v.back().type == r.last;
      }));
    }
    // Whatever the kind, nothing follows its final event.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto v = rec.copy();
    EXPECT_GE(v.size(), r.min_events);
    if (r.last == 0) {
      EXPECT_TRUE(v.empty());
    } else {
      ASSERT_FALSE(v.empty());
      EXPECT_EQ(v.back().type, r.last);
      for (size_t i = 0; i + 1 < v.size(); i++) EXPECT_EQ(v[i].type, UMO_TIMEREVENT_TICK);
      if (r.type == umo_timertype_once) {
        EXPECT_EQ(v.size(), 1u);
      }
      // With both values set the nearer one decides, so 20 and 400 give start + 20 ms. With one
      // unset a plain minimum would pick the 0, hence the separate branch.
      uint64_t first_due = start + uint64_t(r.expires_ms && r.interval_ms
                                                ? std::min(r.expires_ms, r.interval_ms)
                                                : (r.expires_ms ? r.expires_ms : r.interval_ms)) * MS;
      if (r.type == umo_timertype_once) {
        EXPECT_GE(v[0].at, first_due);
      }
    }
    // An event may be handled late but not before the time it says it was due.
    for (auto &s : v) EXPECT_LE(s.due, s.at);
    EXPECT_FALSE(rec.wrong_sender);
    umo_timer_detach(&t);
    EXPECT_EQ(t, nullptr);
  }
}

struct selfstop {
  recorder rec;
  umo_timer_t *timer = nullptr;
  std::atomic<unsigned> ticks{0};
};

// Detaches its own ticker from inside the third tick.
void selfstop_action(umo_task_t *task, umo_event_t *ev) {
  auto *s = static_cast<selfstop *>(ev->ev_arg);
  EXPECT_EQ(ev->ev_type, UMO_TIMEREVENT_TICK);
  // The count is published only after the detach. A test thread that sees 3 in the atomic
  // therefore also sees the timer pointer as the detach left it, and can read it without a lock.
  unsigned n = s->ticks.load() + 1;
  if (n == 3) umo_timer_detach(&s->timer);
  s->ticks.store(n);
  umo_event_free(&ev);
}

TEST_F(TimerTest, TickerRepeatsUntilDetached) {
  selfstop s;
  umo_interval_t i = ms(5);
  // Created inactive so that s.timer is set before the first tick can read it.
  ASSERT_EQ(umo_timer_create(timermgr, umo_timertype_inactive, nullptr, nullptr, task, selfstop_action,
                             &s, &s.timer),
            UMO_R_SUCCESS);
  EXPECT_EQ(umo_timer_gettype(s.timer), umo_timertype_inactive);
  ASSERT_EQ(umo_timer_reset(s.timer, umo_timertype_ticker, nullptr, &i, UMO_FALSE), UMO_R_SUCCESS);
  ASSERT_TRUE(eventually([&] { return s.ticks.load() >= 3; }));
  // Twelve periods of 5 ms, long enough for a ticker that survived its detach to push the count
  // past 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(s.ticks.load(), 3u);
  EXPECT_EQ(s.timer, nullptr);
}

// A ticker on the same task touches the idle timer: both run on the task's loop,
// one after the other, so the last touch before the idle event is known exactly.
struct touchstate {
  umo_timer_t *idle = nullptr;
  umo_timer_t *ticker = nullptr;
  // At one touch every 10 ms the touches last about 120 ms, twice the 60 ms idle interval, so the
  // timer would run out in between if touching had no effect.
  unsigned touches_left = 12;
  uint64_t last_touch = 0;
  unsigned touches = 0;
  // Set last by touch_idle, so once the test reads true the plain fields written before it are
  // visible too.
  std::atomic<bool> fired{false};
  uint64_t fired_at = 0, touch_before_fire = 0;
  unsigned touches_before_fire = 0;
  umo_eventtype_t type = 0;
};

void touch_tick(umo_task_t *, umo_event_t *ev) {
  auto *s = static_cast<touchstate *>(ev->ev_arg);
  if (s->touches_left > 0 && !s->fired) {
    s->touches_left--;
    // The clock is read before the touch, so the recorded time is never later than the moment the
    // timer restarts from. Reading it afterwards could make a correct idle event look early.
    s->last_touch = umo__loop_clock();
    EXPECT_EQ(umo_timer_touch(s->idle), UMO_R_SUCCESS);
    s->touches++;
  }
  umo_event_free(&ev);
}

void touch_idle(umo_task_t *, umo_event_t *ev) {
  auto *s = static_cast<touchstate *>(ev->ev_arg);
  s->type = ev->ev_type;
  s->fired_at = umo__loop_clock();
  s->touch_before_fire = s->last_touch;
  s->touches_before_fire = s->touches;
  s->fired = true;
  umo_event_free(&ev);
}

TEST_F(TimerTest, TouchPostponesTheIdleEvent) {
  touchstate s;
  umo_interval_t idle = ms(60), tick = ms(10);
  uint64_t created = umo__loop_clock();
  ASSERT_EQ(umo_timer_create(timermgr, umo_timertype_once, nullptr, &idle, task, touch_idle, &s, &s.idle),
            UMO_R_SUCCESS);
  ASSERT_EQ(umo_timer_create(timermgr, umo_timertype_ticker, nullptr, &tick, task, touch_tick, &s,
                             &s.ticker),
            UMO_R_SUCCESS);
  ASSERT_TRUE(eventually([&] { return s.fired.load(); }));
  EXPECT_EQ(s.type, UMO_TIMEREVENT_IDLE);
  // The idle event may not come sooner than 60 ms after the last touch: a last touch at 120 ms
  // gives a floor of 180 ms. Without touches the creation time is the base.
  uint64_t floor = (s.touches_before_fire > 0 ? s.touch_before_fire : created) + 60 * MS;
  // The message is built only when the check fails, which is when floor is the larger value, so
  // the unsigned subtraction does not wrap.
  EXPECT_GE(s.fired_at, floor) << "idle event came " << (floor - s.fired_at) / 1000 << " us early after "
                               << s.touches_before_fire << " touches";
  // Without a single touch the floor check would pass while saying nothing about touching.
  EXPECT_GT(s.touches_before_fire, 0u);
  umo_timer_detach(&s.ticker);
  umo_timer_detach(&s.idle);
}

// Two timers due in one pass: the first one's action acts on the second one,
// whose event is already queued behind it.
struct pairstate {
  recorder rec;
  umo_timer_t *second = nullptr;
  enum { reset_purge, reset_keep, detach } what;
  // The failure value doubles as "first_action has not run yet"; the test waits for it to change.
  std::atomic<umo_result_t> result{UMO_R_FAILURE};
};

void first_action(umo_task_t *, umo_event_t *ev) {
  auto *p = static_cast<pairstate *>(ev->ev_arg);
  umo_interval_t later;
  // An hour is far beyond the test's run time, so whatever the second timer records must be the
  // event queued before the reset.
  umo_interval_set(&later, 3600, 0);
  switch (p->what) {
    case pairstate::reset_purge:
      p->result = umo_timer_reset(p->second, umo_timertype_once, nullptr, &later, UMO_TRUE);
      break;
    case pairstate::reset_keep:
      p->result = umo_timer_reset(p->second, umo_timertype_once, nullptr, &later, UMO_FALSE);
      break;
    case pairstate::detach:
      umo_timer_detach(&p->second);
      p->result = UMO_R_SUCCESS;
      break;
  }
  umo_event_free(&ev);
}

struct holdstate {
  std::mutex m;
  std::condition_variable cv;
  bool started = false, released = false;
};

void hold_action(umo_task_t *, umo_event_t *ev) {
  auto *h = static_cast<holdstate *>(ev->ev_arg);
  std::unique_lock<std::mutex> l(h->m);
  h->started = true;
  h->cv.notify_all();
  // The predicate covers spurious wakeups. The time limit frees the worker even if the test fails
  // before it sets released.
  h->cv.wait_for(l, std::chrono::seconds(20), [&] { return h->released; });
  umo_event_free(&ev);
}

TEST_F(TimerTest, ResetWithPurgeAndDetachDropQueuedEvents) {
  stop();
  start(1);  // one loop: a held task keeps the timers from firing until release
  struct row {
    decltype(pairstate::what) what;
    // Purging and detaching drop the event that is already queued, giving 0; a reset without purge
    // still lets it be delivered, giving 1.
    size_t second_events;
  } rows[] = {{pairstate::reset_purge, 0}, {pairstate::reset_keep, 1}, {pairstate::detach, 0}};
  for (auto &r : rows) {
    SCOPED_TRACE(int(r.what));
    pairstate p;
    p.what = r.what;
    holdstate h;
    umo_task_t *holder = nullptr;
    ASSERT_EQ(umo_task_create(taskmgr, 0, &holder), UMO_R_SUCCESS);
    umo_event_t *ev = umo_event_allocate(mctx, nullptr, 0x4E430001u, hold_action, &h, sizeof(umo_event_t));
    umo_task_send(holder, &ev);
    {
      std::unique_lock<std::mutex> l(h.m);
      // The timers may be created only once the sole loop is blocked. Otherwise the first could
      // fire before the second exists.
      ASSERT_TRUE(h.cv.wait_for(l, std::chrono::seconds(20), [&] { return h.started; }));
    }
    uint64_t now = umo__loop_clock();
    // Both times are already past, 2 s and 1 s ago, so both timers are due as soon as the loop is
    // released, the first one ahead.
    umo_time_t e1 = at(now - 2000 * MS), e2 = at(now - 1000 * MS);
    umo_timer_t *first = nullptr;
    ASSERT_EQ(umo_timer_create(timermgr, umo_timertype_once, &e1, nullptr, task, first_action, &p, &first),
              UMO_R_SUCCESS);
    ASSERT_EQ(umo_timer_create(timermgr, umo_timertype_once, &e2, nullptr, task, record_action, &p.rec,
                               &p.second),
              UMO_R_SUCCESS);
    {
      std::lock_guard<std::mutex> g(h.m);
      h.released = true;
      h.cv.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return p.result != UMO_R_FAILURE; }));
    EXPECT_EQ(p.result.load(), UMO_R_SUCCESS);
    // The result is set before the second timer's queued event has had its turn, so that event
    // needs a moment to arrive or to prove absent.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto v = p.rec.copy();
    EXPECT_EQ(v.size(), r.second_events);
    if (!v.empty()) {
      // The type comes from the original expiry; after the reset the timer has only an idle
      // interval.
      EXPECT_EQ(v[0].type, UMO_TIMEREVENT_LIFE);
    }
    // Null after the detach case; the two reset cases still own the timer here.
    if (p.second != nullptr) {
      EXPECT_EQ(umo_timer_gettype(p.second), umo_timertype_once);
      umo_timer_detach(&p.second);
    }
    umo_timer_detach(&first);
    umo_task_detach(&holder);
  }
}

TEST_F(TimerTest, ResetOutOfRangeFailsAndLeavesTheTimerInactive) {
  recorder rec;
  umo_timer_t *t = nullptr;
  umo_interval_t i = ms(10);
  ASSERT_EQ(umo_timer_create(timermgr, umo_timertype_ticker, nullptr, &i, task, record_action, &rec, &t),
            UMO_R_SUCCESS);
  umo_interval_t huge;
  umo_interval_set(&huge, 4000000000u, 0);
  EXPECT_EQ(umo_timer_reset(t, umo_timertype_once, nullptr, &huge, UMO_TRUE), UMO_R_RANGE);
  EXPECT_EQ(umo_timer_gettype(t), umo_timertype_inactive);
  size_t n = rec.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(rec.size(), n);
  // Back to a ticker: it runs again.
  EXPECT_EQ(umo_timer_reset(t, umo_timertype_ticker, nullptr, &i, UMO_FALSE), UMO_R_SUCCESS);
  // Compared with n, not 0, since the first ticker may have recorded events before the failed
  // reset.
  EXPECT_TRUE(eventually([&] { return rec.size() > n; }));
  umo_timer_detach(&t);
}

}  // namespace
