#pragma once
// Tasks and the task manager.
//
// A task is a queue of events run one at a time, in the order they were sent, on
// the worker loop the task was bound to when it was created. The task manager owns
// one loop per worker thread and hands tasks to them round-robin.
//
// Life cycle: a task starts with one reference. umo_task_shutdown (or dropping the
// last reference) queues the registered shutdown events, newest registration first,
// after whatever is already queued; the task keeps running events while it drains
// (completions of cancelled operations still arrive) and is freed once it is
// shut down, has no references and has nothing left to run.
//
// Exclusive mode (umo_task_beginexclusive from the manager's exclusive task, inside
// one of its events) parks every other loop after the event it is running, and must
// be left with umo_task_endexclusive before that event returns. Privileged mode
// runs only privileged tasks; it ends by umo_taskmgr_setmode or by itself once no
// privileged task has anything left to run.
#include <umo/event.h>
#include <umo/types.h>

#define UMO_TASKEVENT_SHUTDOWN (UMO_EVENTCLASS_TASK + 1)

#define UMO_TASK_DEFAULTQUANTUM 20u  // events a task runs before its loop moves on
#define UMO_TASK_NAMELEN 16u          // names keep 15 characters

typedef enum {
  umo_taskmgrmode_normal = 0,
  umo_taskmgrmode_privileged = 1
} umo_taskmgrmode_t;

// --- Task manager ---

// `workers` loops (0: one per processor); `quantum` 0 means the default.
// Fails with 3 (no threads) when a worker thread cannot be started.
umo_result_t umo_taskmgr_create(umo_mem_t *mctx, unsigned int workers, unsigned int quantum,
                                umo_taskmgr_t **mgrp);
// Shuts down every task, waits until all of them have drained and been freed, then
// stops the loops. Must not be called from one of the manager's own loops.
void umo_taskmgr_destroy(umo_taskmgr_t **mgrp);
// The manager keeps a reference on the exclusive task (dropped at destroy).
void umo_taskmgr_setexcltask(umo_taskmgr_t *mgr, umo_task_t *task);
// Attaches *taskp to the exclusive task; 23 (not found) when there is none.
umo_result_t umo_taskmgr_excltask(umo_taskmgr_t *mgr, umo_task_t **taskp);
void umo_taskmgr_setmode(umo_taskmgr_t *mgr, umo_taskmgrmode_t mode);
umo_taskmgrmode_t umo_taskmgr_mode(umo_taskmgr_t *mgr);
unsigned int umo_taskmgr_workers(umo_taskmgr_t *mgr);
// thread-model and tasks/task elements on a libxml2 xmlTextWriterPtr (passed as
// void * to keep libxml2 out of this header); 25 when the writer fails.
umo_result_t umo_taskmgr_renderxml(umo_taskmgr_t *mgr, void *xmlwriter);

// --- Tasks ---

// 22 (shutting down) when the manager is being destroyed.
umo_result_t umo_task_create(umo_taskmgr_t *mgr, unsigned int quantum, umo_task_t **taskp);
// Like umo_task_create, but bound to the calling thread's loop when the caller
// is a worker of mgr (otherwise the next loop in turn): work handed on to the
// new task then stays on this thread.
umo_result_t umo_task_createhere(umo_taskmgr_t *mgr, unsigned int quantum, umo_task_t **taskp);
void umo_task_attach(umo_task_t *source, umo_task_t **targetp);
void umo_task_detach(umo_task_t **taskp);
// Shutdown plus detach.
void umo_task_destroy(umo_task_t **taskp);

// Queues *eventp at the end of the task's queue and clears *eventp. Safe from any
// thread; a send from the task's own loop makes no system call.
umo_result_t umo_task_send(umo_task_t *task, umo_event_t **eventp);
umo_result_t umo_task_sendanddetach(umo_task_t **taskp, umo_event_t **eventp);

// Remove queued events that match: sender and tag NULL match any, types from first
// to last. purge frees them (except those with UMO_EVENTATTR_NOPURGE) and returns
// how many; unsend hands every match to the caller's list instead.
unsigned int umo_task_purge(umo_task_t *task, void *sender, umo_eventtype_t type, void *tag);
unsigned int umo_task_purgerange(umo_task_t *task, void *sender, umo_eventtype_t first,
                                 umo_eventtype_t last, void *tag);
// True when the event was queued (and not NOPURGE) and is now freed.
umo_boolean_t umo_task_purgeevent(umo_task_t *task, umo_event_t *event);
unsigned int umo_task_unsend(umo_task_t *task, void *sender, umo_eventtype_t type, void *tag,
                             umo_eventlist_t *events);
unsigned int umo_task_unsendrange(umo_task_t *task, void *sender, umo_eventtype_t first,
                                  umo_eventtype_t last, void *tag, umo_eventlist_t *events);

// Registers a shutdown event (type 0x1, sender the task) with action and arg.
// 22 when the task is already shutting down.
umo_result_t umo_task_onshutdown(umo_task_t *task, umo_taskaction_t action, void *arg);
void umo_task_shutdown(umo_task_t *task);
// True once the task is shutting down.
umo_boolean_t umo_task_exiting(umo_task_t *task);

void umo_task_setname(umo_task_t *task, const char *name, void *tag);
const char *umo_task_getname(umo_task_t *task);
void *umo_task_gettag(umo_task_t *task);
// Takes effect the next time the task becomes ready to run.
void umo_task_setprivilege(umo_task_t *task, umo_boolean_t privileged);
umo_boolean_t umo_task_privilege(umo_task_t *task);
// The time the task's current run started (seconds).
void umo_task_getcurrenttime(umo_task_t *task, umo_stdtime_t *t);
// The task whose event runs on the calling thread, or NULL.
umo_task_t *umo_task_current(void);

// `task` must be the manager's exclusive task; call from one of its events (the
// caller's own loop keeps running the caller, every other loop parks; from a thread
// that is no worker, all loops park). 17 (lock busy) when exclusive mode is already
// held; the event that began it must end it before returning.
umo_result_t umo__task_beginexclusive(umo_task_t *task);
void umo__task_endexclusive(umo_task_t *task);
inline umo_result_t umo_task_beginexclusive(umo_task_t *task) { return umo__task_beginexclusive(task); }
inline void umo_task_endexclusive(umo_task_t *task) { umo__task_endexclusive(task); }
