#pragma once
// The per-thread event loops under tasks, timers and sockets. This header is for the
// base library's own modules (task, timer, socket, httpd): programs use tasks.
//
// Each worker thread of a task manager runs one loop: an epoll set, a timer heap,
// an eventfd for work posted from other threads, and the run queue of the tasks
// bound to it. Callbacks registered here run on the loop's thread, one at a time,
// and never while the loop is parked by exclusive mode.
#include <cstdint>
#include <umo/types.h>

typedef struct umo_loop umo_loop_t;

// fd readiness callback; `events` is the epoll event mask (EPOLLIN, EPOLLOUT, EPOLLERR, ...).
typedef void (*umo_loop_fdcb_t)(void *arg, uint32_t events);
typedef void (*umo_loop_fn_t)(void *arg);

// The loop a task is bound to (fixed at task creation).
umo_loop_t *umo__task_getloop(umo_task_t *task);
umo_taskmgr_t *umo__task_getmgr(umo_task_t *task);
// The loop running on the calling thread, or NULL when the caller is not a worker.
umo_loop_t *umo__loop_current(void);
unsigned int umo__loop_index(umo_loop_t *loop);
unsigned int umo__taskmgr_nloops(umo_taskmgr_t *mgr);
umo_loop_t *umo__taskmgr_getloop(umo_taskmgr_t *mgr, unsigned int index);
// The manager whose loops the calling thread belongs to (or the last one created).
umo_taskmgr_t *umo__taskmgr_default(void);

// Registers (or changes the mask of) an fd; edge- or level-triggering is the caller's
// choice through EPOLLET in `events`. Safe from any thread.
umo_result_t umo__loop_watch(umo_loop_t *loop, int fd, uint32_t events, umo_loop_fdcb_t cb, void *arg);
// Stops watching. Called on the loop's own thread, no callback for fd runs afterwards;
// from another thread, post a function that calls it.
umo_result_t umo__loop_unwatch(umo_loop_t *loop, int fd);
// Like umo__loop_unwatch, for an fd the caller closes right after: skips the epoll
// removal, since closing the last descriptor of a file takes it out of the epoll set
// by itself. Only for an fd that no other descriptor shares (no dup, nothing passed
// on); for any other, use umo__loop_unwatch.
umo_result_t umo__loop_unwatchclosing(umo_loop_t *loop, int fd);
// Runs fn(arg) on the loop's thread, after what is already queued there.
void umo__loop_post(umo_loop_t *loop, umo_loop_fn_t fn, void *arg);
// Runs fn(arg) once on the loop's thread when the current round (posts, ready
// tasks) is over, before the loop polls its fds again or goes to sleep. For work
// gathered over a round and done in one go, such as datagrams sent in one batch.
// Only from the loop's own thread.
void umo__loop_atroundend(umo_loop_t *loop, umo_loop_fn_t fn, void *arg);

// ---------------------------------------------------------------------------
// Additions: loop clock, wake-ups, timer heap, and the hooks the task manager
// uses to run loops.

// Wall-clock nanoseconds since the epoch (the clock loop timers run on).
uint64_t umo__loop_clock(void);
// Seconds at the start of the loop's current iteration (cheap; for task times).
uint32_t umo__loop_stdtime(umo_loop_t *loop);
// Wakes the loop if it sleeps (it then re-examines posts, tasks and timers).
void umo__loop_kick(umo_loop_t *loop);

// Timer heap, one per loop. An entry is owned by its module; the loop only orders
// entries by `due` and calls `fire` on its own thread, with the loop's timer lock
// held, once `due` has passed (the entry is already off the heap then; fire may set
// it again). Every set/clear happens with the timer lock held, so a module that
// keeps its timer state under this lock never races a firing.
typedef struct umo_looptimer umo_looptimer_t;
struct umo_looptimer {
  uint64_t due;    // umo__loop_clock() value
  size_t index;    // heap position, SIZE_MAX when not scheduled
  void (*fire)(umo_looptimer_t *entry, uint64_t now);
};
#define UMO_LOOPTIMER_UNSCHEDULED ((size_t)-1)
void umo__loop_timerlock(umo_loop_t *loop);
void umo__loop_timerunlock(umo_loop_t *loop);
// (Re)schedules the entry at `due` (timer lock held).
void umo__loop_timerset(umo_loop_t *loop, umo_looptimer_t *entry, uint64_t due);
// Takes the entry off the heap if it is on it (timer lock held).
void umo__loop_timerclear(umo_loop_t *loop, umo_looptimer_t *entry);

// A group is the set of loops of one task manager. `run(sched, loop)` is called on
// each loop's thread every iteration with that loop's `scheds[i]`: it runs ready
// tasks (returning between events when umo__loop_pausing says so) and returns true
// when more work is ready at once.
typedef struct umo_loopgroup umo_loopgroup_t;
typedef bool (*umo_loop_runfn_t)(void *sched, umo_loop_t *loop);
umo_result_t umo__loopgroup_create(umo_mem_t *mctx, umo_taskmgr_t *mgr, unsigned int nloops,
                                   umo_loop_runfn_t run, void *const *scheds,
                                   umo_loopgroup_t **groupp);
// Stops the loops (each runs the posts already made first) and joins the threads.
void umo__loopgroup_destroy(umo_loopgroup_t **groupp);
unsigned int umo__loopgroup_count(umo_loopgroup_t *group);
umo_loop_t *umo__loopgroup_loop(umo_loopgroup_t *group, unsigned int index);
void umo__loopgroup_kickall(umo_loopgroup_t *group);
umo_taskmgr_t *umo__loop_getmgr(umo_loop_t *loop);
void *umo__loop_sched(umo_loop_t *loop);
// Exclusive barrier: parks every loop but `except` (may be NULL) after the work
// each is doing and returns when all are parked; false when a pause is already
// held. resume releases them.
bool umo__loopgroup_pause(umo_loopgroup_t *group, umo_loop_t *except);
void umo__loopgroup_resume(umo_loopgroup_t *group);
// True when this loop should stop running tasks and go park.
bool umo__loop_pausing(umo_loop_t *loop);

// While on, loop threads accept SIGHUP, SIGINT and SIGTERM during their waits (and
// only then), so that a signal raised by a worker reaches the application's handler.
void umo__loop_acceptappsignals(bool on);
