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
// Runs fn(arg) on the loop's thread, after what is already queued there.
void umo__loop_post(umo_loop_t *loop, umo_loop_fn_t fn, void *arg);
