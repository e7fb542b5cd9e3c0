// Timers on the loops' timer heaps.
//
// A timer lives on the loop of its task, and all of its state is guarded by that
// loop's timer lock, which the loop also holds while it fires expired entries. So a
// reset, touch or destroy from any thread is ordered with the firing: once it
// holds the lock, no firing is half-way, and the purge it does under the same lock
// removes every event the old settings produced.
//
// Times are nanoseconds on the loop clock (wall clock); 0 means "unset".
#include <umo/timer.h>

#include <atomic>
#include <new>

#include <umo/assertions.h>
#include <umo/loop.h>
#include <umo/mem.h>
#include <umo/result.h>

namespace {
// Turns timer settings into a single due time in a loop's heap and, when that time comes, into an
// event sent to the timer's task. Create and reset both go through apply, which stores the
// settings and has schedule choose the due time; the loop later calls fire, which posts an event,
// reschedules, or both. Each timer holds a reference to its task and one to the manager, so the
// manager's memory outlives the last timer even if its handle is destroyed first. Final detach
// takes the timer off the heap and purges its events before freeing it.
constexpr unsigned TIMER_MAGIC = UMO_MAGIC('T', 'I', 'M', 'R');
constexpr unsigned TIMERMGR_MAGIC = UMO_MAGIC('T', 'I', 'M', 'M');
constexpr uint64_t NS = 1000000000u;
constexpr uint64_t MAXTIME = uint64_t(UINT32_MAX) * NS + (NS - 1);  // last umo_time_t

// fire receives a pointer to e and casts it back to heapentry, so e must remain the first member.
struct heapentry {
  umo_looptimer_t e;
  umo_timer_t *timer;
};
}  // namespace

struct umo_timermgr {
  unsigned magic = TIMERMGR_MAGIC;
  umo_mem_t *mctx = nullptr;
  std::atomic<unsigned> refs{1};  // the handle plus one per live timer
  std::atomic<umo_taskmgr_t *> taskmgr{nullptr};  // for poke
};

struct umo_timer {
  unsigned magic = TIMER_MAGIC;
  umo_timermgr_t *mgr = nullptr;
  umo_task_t *task = nullptr;
  umo_loop_t *loop = nullptr;
  umo_taskaction_t action = nullptr;
  void *arg = nullptr;
  std::atomic<unsigned> refs{1};
  // Under the loop's timer lock.
  heapentry entry;
  umo_timertype_t type = umo_timertype_inactive;
  uint64_t expires = 0;
  uint64_t interval = 0;
  // Moment at which a once timer counts as idle, kept as an absolute time. It is 0 unless the
  // timer is of type once with an interval, and touch moves it forward.
  uint64_t idle = 0;
};

static uint64_t tons(const umo_time_t *t) {
  // A null pointer and a time of zero both become 0, so passing the epoch as expires is the same
  // as passing no expiry.
  if (t == nullptr) return 0;
  return uint64_t(t->seconds) * NS + t->nanoseconds;
}

static uint64_t tons(const umo_interval_t *i) {
  if (i == nullptr) return 0;
  return uint64_t(i->seconds) * NS + i->nanoseconds;
}

static void manager_release(umo_timermgr_t *mgr) {
  // The context pointer is copied out first because the structure that holds it is about to be
  // destroyed and its memory returned.
  umo_mem_t *mctx = mgr->mctx;
  mgr->magic = 0;
  mgr->~umo_timermgr();
  umo_mem_putanddetach(&mctx, mgr, sizeof(umo_timermgr_t));
}

// --- Manager ---

umo_result_t umo_timermgr_create(umo_mem_t *mctx, umo_timermgr_t **mgrp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  umo_timermgr_t *mgr = new (umo_mem_get(mctx, sizeof(umo_timermgr_t))) umo_timermgr_t;
  umo_mem_attach(mctx, &mgr->mctx);
  *mgrp = mgr;
  return UMO_R_SUCCESS;
}

void umo_timermgr_destroy(umo_timermgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && UMO_MAGIC_VALID(*mgrp, TIMERMGR_MAGIC));
  umo_timermgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  if (mgr->refs.fetch_sub(1) == 1) manager_release(mgr);
}

void umo__timermgr_poke(umo_timermgr_t *mgr) {
  REQUIRE(UMO_MAGIC_VALID(mgr, TIMERMGR_MAGIC));
  // Null until the first timer is created, and then there is no loop to kick.
  umo_taskmgr_t *tm = mgr->taskmgr.load();
  if (tm == nullptr) return;
  for (unsigned i = 0; i < umo__taskmgr_nloops(tm); i++) umo__loop_kick(umo__taskmgr_getloop(tm, i));
}

// --- Scheduling (loop timer lock held) ---

static umo_result_t schedule(umo_timer_t *t, uint64_t now) {
  uint64_t due = 0;
  switch (t->type) {
    case umo_timertype_ticker:
      // Counted from now and not from the previous due time, so a late firing delays the following
      // ticks instead of causing a burst to catch up.
      due = now + t->interval;
      break;
    case umo_timertype_limited:
      due = now + t->interval;
      // The last wait is cut short at the expiry. With now at 100 s, an interval of 30 s and
      // expires at 120 s, the timer is due at 120 s, where fire posts the LIFE event.
      if (t->expires != 0 && t->expires < due) due = t->expires;
      break;
    case umo_timertype_once:
      // Whichever limit is set counts, and the earlier one when both are. An expires of 0 means no
      // limit, so it must be tested before the comparison or it would look like the earliest time.
      if (t->interval == 0) due = t->expires;
      else if (t->expires == 0 || t->idle < t->expires) due = t->idle;
      else due = t->expires;
      break;
    case umo_timertype_inactive:
      umo__loop_timerclear(t->loop, &t->entry.e);
      return UMO_R_SUCCESS;
  }
  // Both terms of a sum are at most about MAXTIME, so it cannot wrap 64 bits before this test. The
  // limit keeps the seconds in post within 32 bits.
  if (due > MAXTIME) {
    umo__loop_timerclear(t->loop, &t->entry.e);
    return UMO_R_RANGE;
  }
  umo__loop_timerset(t->loop, &t->entry.e, due);
  return UMO_R_SUCCESS;
}

static void post(umo_timer_t *t, umo_eventtype_t type, uint64_t due) {
  // The timer itself is the event's sender, which is how the purges in reset and detach find its
  // events.
  auto *te = reinterpret_cast<umo_timerevent_t *>(
      umo_event_allocate(t->mgr->mctx, t, type, t->action, t->arg, sizeof(umo_timerevent_t)));
  if (te == nullptr) return;  // a quota-limited context refused: this expiry is lost
  te->due.seconds = uint32_t(due / NS);
  te->due.nanoseconds = uint32_t(due % NS);
  umo_event_t *ev = &te->ev;
  umo_task_send(t->task, &ev);
}

static void fire(umo_looptimer_t *entry, uint64_t now) {
  umo_timer_t *t = reinterpret_cast<heapentry *>(entry)->timer;
  // Taken before schedule can give the entry a new due time, so the event reports when this expiry
  // was due.
  uint64_t due = entry->due;
  switch (t->type) {
    case umo_timertype_ticker:
      post(t, UMO_TIMEREVENT_TICK, due);
      (void)schedule(t, now);
      break;
    case umo_timertype_limited:
      // Reaching the expiry ends the timer: LIFE is posted in place of a tick and nothing is
      // scheduled again.
      if (t->expires != 0 && now >= t->expires) {
        post(t, UMO_TIMEREVENT_LIFE, due);
      } else {
        post(t, UMO_TIMEREVENT_TICK, due);
        (void)schedule(t, now);
      }
      break;
    case umo_timertype_once:
      // The expiry is tested first, so a timer that has passed both limits reports LIFE, not IDLE.
      if (t->expires != 0 && now >= t->expires) post(t, UMO_TIMEREVENT_LIFE, due);
      else if (t->interval != 0 && now >= t->idle) post(t, UMO_TIMEREVENT_IDLE, due);
      else (void)schedule(t, now);  // touched since it was scheduled
      break;
    case umo_timertype_inactive:
      break;
  }
}

// Rejects settings that could never produce a sensible due time: a repeating timer with no
// interval would be due again at once, and a once timer with neither value has nothing to wait
// for.
static bool valid_kind(umo_timertype_t type, uint64_t expires, uint64_t interval) {
  switch (type) {
    case umo_timertype_ticker:
    case umo_timertype_limited:
      return interval != 0;
    case umo_timertype_once:
      return expires != 0 || interval != 0;
    case umo_timertype_inactive:
      return true;
  }
  return false;
}

// Applies new settings (loop timer lock held).
static umo_result_t apply(umo_timer_t *t, umo_timertype_t type, uint64_t expires, uint64_t interval) {
  uint64_t now = umo__loop_clock();
  t->type = type;
  t->expires = expires;
  t->interval = interval;
  t->idle = (type == umo_timertype_once && interval != 0) ? now + interval : 0;
  umo_result_t result = schedule(t, now);
  // schedule has already cleared the heap entry, so the type is changed to match and the timer
  // stays usable for a later reset.
  if (result != UMO_R_SUCCESS) t->type = umo_timertype_inactive;
  return result;
}

// --- Timers ---

umo_result_t umo_timer_create(umo_timermgr_t *mgr, umo_timertype_t type, const umo_time_t *expires,
                              const umo_interval_t *interval, umo_task_t *task,
                              umo_taskaction_t action, void *arg, umo_timer_t **timerp) {
  REQUIRE(UMO_MAGIC_VALID(mgr, TIMERMGR_MAGIC));
  REQUIRE(task != nullptr && action != nullptr);
  REQUIRE(timerp != nullptr && *timerp == nullptr);
  uint64_t exp = tons(expires), ivl = tons(interval);
  REQUIRE(valid_kind(type, exp, ivl));

  umo_timer_t *t = new (umo_mem_get(mgr->mctx, sizeof(umo_timer_t))) umo_timer_t;
  t->mgr = mgr;
  umo_task_attach(task, &t->task);
  t->loop = umo__task_getloop(task);
  t->action = action;
  t->arg = arg;
  t->entry.e.due = 0;
  // Marks the entry as not in the heap, which must be set before the first apply because that may
  // clear the entry as well as set it.
  t->entry.e.index = UMO_LOOPTIMER_UNSCHEDULED;
  t->entry.e.fire = fire;
  t->entry.timer = t;
  // Taken before apply can fail, because the detach on the failure path drops this reference
  // again.
  mgr->refs.fetch_add(1);
  mgr->taskmgr.store(umo__task_getmgr(task));

  umo__loop_timerlock(t->loop);
  umo_result_t result = apply(t, type, exp, ivl);
  umo__loop_timerunlock(t->loop);
  if (result != UMO_R_SUCCESS) {
    // The sole reference is dropped here, which undoes the task and manager references too, and
    // the caller's pointer stays null.
    umo_timer_detach(&t);
    return result;
  }
  *timerp = t;
  return UMO_R_SUCCESS;
}

umo_result_t umo_timer_reset(umo_timer_t *t, umo_timertype_t type, const umo_time_t *expires,
                             const umo_interval_t *interval, umo_boolean_t purge) {
  REQUIRE(UMO_MAGIC_VALID(t, TIMER_MAGIC));
  uint64_t exp = tons(expires), ivl = tons(interval);
  REQUIRE(valid_kind(type, exp, ivl));
  umo__loop_timerlock(t->loop);
  // Purging comes before apply and under the same lock, so only events of the old settings are
  // removed. Without purge, events already queued are still delivered.
  if (purge) umo_task_purgerange(t->task, t, UMO_TIMEREVENT_FIRSTEVENT, UMO_TIMEREVENT_LASTEVENT, nullptr);
  umo_result_t result = apply(t, type, exp, ivl);
  umo__loop_timerunlock(t->loop);
  return result;
}

umo_result_t umo_timer_touch(umo_timer_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TIMER_MAGIC));
  umo_result_t result = UMO_R_SUCCESS;
  umo__loop_timerlock(t->loop);
  if (t->type == umo_timertype_once && t->interval != 0) {
    // With a 30 s interval started at 100 s, the entry is due at 130 s. A touch at 120 s moves
    // idle to 150 s; the entry still fires at 130 s, finds idle not reached and is rescheduled for
    // 150 s.
    uint64_t idle = umo__loop_clock() + t->interval;
    if (idle > MAXTIME) result = UMO_R_RANGE;
    else t->idle = idle;  // the heap entry stays; firing early just reschedules
  }
  umo__loop_timerunlock(t->loop);
  return result;
}

void umo_timer_attach(umo_timer_t *t, umo_timer_t **timerp) {
  REQUIRE(UMO_MAGIC_VALID(t, TIMER_MAGIC));
  REQUIRE(timerp != nullptr && *timerp == nullptr);
  // Relaxed is enough because the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  t->refs.fetch_add(1, std::memory_order_relaxed);
  *timerp = t;
}

void umo_timer_detach(umo_timer_t **timerp) {
  REQUIRE(timerp != nullptr && UMO_MAGIC_VALID(*timerp, TIMER_MAGIC));
  umo_timer_t *t = *timerp;
  *timerp = nullptr;
  // Acquire and release ordering makes the other holders' earlier writes visible to the thread
  // that goes on to free the timer.
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;

  umo__loop_timerlock(t->loop);
  // The entry goes first, so that no further event can be posted once the purge has run. An event
  // left behind would carry a pointer to a freed timer.
  umo__loop_timerclear(t->loop, &t->entry.e);
  t->type = umo_timertype_inactive;
  umo_task_purgerange(t->task, t, UMO_TIMEREVENT_FIRSTEVENT, UMO_TIMEREVENT_LASTEVENT, nullptr);
  umo__loop_timerunlock(t->loop);

  umo_task_detach(&t->task);
  // Saved because t is freed before the manager's reference is dropped. That reference must go
  // last, since the memory context is reached through the manager.
  umo_timermgr_t *mgr = t->mgr;
  t->magic = 0;
  t->~umo_timer();
  umo__mem_put(mgr->mctx, t, sizeof(umo_timer_t), __FILE__, __LINE__);
  if (mgr->refs.fetch_sub(1) == 1) manager_release(mgr);
}

umo_timertype_t umo_timer_gettype(umo_timer_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TIMER_MAGIC));
  umo__loop_timerlock(t->loop);
  umo_timertype_t type = t->type;
  umo__loop_timerunlock(t->loop);
  return type;
}
