#pragma once
// The application context: the main thread's part in a program built on tasks.
//
//   umo_app_start();                 // first: before any thread (task manager) exists
//   ... create managers and tasks, umo_app_onrun(...) ...
//   while ((r = umo_app_run()) == UMO_R_RELOAD) reload();
//   ... tear down ...
//   umo_app_finish();
//
// umo_app_start blocks SIGHUP, SIGINT and SIGTERM in the calling thread, so every
// thread started afterwards inherits the block, and ignores SIGPIPE. umo_app_run
// waits for those signals in sigwait: SIGHUP returns 16 (reload; run may be called
// again), SIGINT, SIGTERM or umo_app_shutdown return 0. A signal raised on a worker
// thread reaches the waiting thread too (the loops accept the three signals only
// inside their waits and pass them on).
#include <umo/event.h>
#include <umo/types.h>

// The event each onrun registration gets (sender: the task).
#define UMO_APPEVENT_RUN (UMO_EVENTCLASS_APP + 0)

umo_result_t umo__app_start(void);
// One event to `task` when the first run starts; 35 (already running) once it has.
umo_result_t umo__app_onrun(umo_mem_t *mctx, umo_task_t *task, umo_taskaction_t action, void *arg);
// 16 after SIGHUP, 0 after SIGINT, SIGTERM or umo_app_shutdown; any other result
// (never 0) when it cannot run: not started, already running, signal wait failed.
umo_result_t umo__app_run(void);
// Asks the running (or next) umo_app_run to return 0. Safe from any thread.
umo_result_t umo__app_shutdown(void);
// As if SIGHUP arrived.
umo_result_t umo_app_reload(void);
// Undoes umo_app_start: signal handling back as it was, unposted onrun events freed.
void umo_app_finish(void);
// Around a blocking call on a worker (name resolution, a terminal read): SIGINT and
// SIGTERM then end the process as they would without this library.
void umo_app_block(void);
void umo_app_unblock(void);

inline umo_result_t umo_app_start(void) { return umo__app_start(); }
inline umo_result_t umo_app_onrun(umo_mem_t *mctx, umo_task_t *task, umo_taskaction_t action, void *arg) {
  return umo__app_onrun(mctx, task, action, arg);
}
inline umo_result_t umo_app_run(void) { return umo__app_run(); }
inline umo_result_t umo_app_shutdown(void) { return umo__app_shutdown(); }
