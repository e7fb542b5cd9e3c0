#pragma once
// Timers. A timer reports to one task and runs on that task's loop, in the loop's
// timer heap; the timer manager is only a handle that counts its timers.
//
// Kinds:
//   ticker    a tick event (0x10001) every `interval`.
//   once      one event: with `expires` set, a life event (0x10003) at that time;
//             with `interval` set, an idle event (0x10002) once `interval` has
//             passed without a umo_timer_touch; with both, whichever comes first
//             (life wins a tie).
//   limited   ticks every `interval` until `expires`, then a life event.
//   inactive  never fires.
// Each expiry posts exactly one event (a umo_timerevent_t, sender the timer). No
// event is delivered after the last detach, nor, from before the reset, after a
// reset with purge.
#include <umo/event.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/types.h>

typedef enum {
  umo_timertype_ticker = 0,
  umo_timertype_once = 1,
  umo_timertype_limited = 2,
  umo_timertype_inactive = 3
} umo_timertype_t;

#define UMO_TIMEREVENT_FIRSTEVENT (UMO_EVENTCLASS_TIMER + 0)
#define UMO_TIMEREVENT_TICK (UMO_EVENTCLASS_TIMER + 1)
#define UMO_TIMEREVENT_IDLE (UMO_EVENTCLASS_TIMER + 2)
#define UMO_TIMEREVENT_LIFE (UMO_EVENTCLASS_TIMER + 3)
#define UMO_TIMEREVENT_LASTEVENT (UMO_EVENTCLASS_TIMER + 65535)

typedef struct umo_timerevent {
  umo_event_t ev;
  umo_time_t due;  // when the expiry was due
} umo_timerevent_t;

umo_result_t umo_timermgr_create(umo_mem_t *mctx, umo_timermgr_t **mgrp);
// Timers still alive keep the manager's memory until the last of them goes.
void umo_timermgr_destroy(umo_timermgr_t **mgrp);
// Makes every loop look at its timers at once.
void umo__timermgr_poke(umo_timermgr_t *mgr);

// `expires` (absolute) and `interval` may be NULL, meaning unset. Ticker and
// limited need an interval; once needs expires or interval. The timer keeps a
// reference on the task. 41 (out of range) when the first expiry is not
// representable.
umo_result_t umo_timer_create(umo_timermgr_t *mgr, umo_timertype_t type, const umo_time_t *expires,
                              const umo_interval_t *interval, umo_task_t *task,
                              umo_taskaction_t action, void *arg, umo_timer_t **timerp);
// Changes kind and times; with purge, the timer's events still queued on the task
// are dropped. A failure (41) leaves the timer inactive.
umo_result_t umo_timer_reset(umo_timer_t *timer, umo_timertype_t type, const umo_time_t *expires,
                             const umo_interval_t *interval, umo_boolean_t purge);
// Restarts the idle interval of a once timer; no effect on other kinds.
umo_result_t umo_timer_touch(umo_timer_t *timer);
void umo_timer_attach(umo_timer_t *timer, umo_timer_t **timerp);
void umo_timer_detach(umo_timer_t **timerp);
umo_timertype_t umo_timer_gettype(umo_timer_t *timer);
