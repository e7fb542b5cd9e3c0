// Tasks, events and the task manager, scheduled on the worker loops.
//
// Each loop has a scheduler with two run queues of ready tasks: every ready task
// is on `ready`; privileged ones are also on `privready`, which is the only queue
// served in privileged mode. A task's own event queue and state are under its
// lock; the run queues belong to the loop's thread. Making a task ready from its
// own loop pushes it straight onto the run queue; from elsewhere it is posted to
// the loop.
//
// State: idle (no events, on no queue) -> ready (on a run queue or posted there)
// -> running -> idle | ready | done. Only an idle task is freed by another thread,
// so a task on a queue is never freed under the loop.
#include <umo/task.h>

#include <libxml/xmlwriter.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <umo/assertions.h>
#include <umo/list.h>
#include <umo/loop.h>
#include <umo/mem.h>
#include <umo/result.h>

namespace {

constexpr unsigned TASK_MAGIC = UMO_MAGIC('T', 'A', 'S', 'K');
constexpr unsigned MGR_MAGIC = UMO_MAGIC('T', 'S', 'K', 'M');

// Each change is made under the task's lock. Whoever moves a task from idle to ready must also
// schedule it, exactly once; the state is what stops a second sender from queueing it again.
enum class tstate : uint8_t { idle, ready, running, done };

const char *statetext(tstate s) {
  switch (s) {
    case tstate::idle: return "idle";
    case tstate::ready: return "ready";
    case tstate::running: return "running";
    case tstate::done: return "done";
  }
  return "unknown";
}

struct sched;

// Set by run_task around the events it runs, so it is null on threads that are not running a task.
thread_local umo_task_t *current_task = nullptr;
std::atomic<umo_taskmgr_t *> last_mgr{nullptr};

}  // namespace

// A task is bound to one loop for life: loop and s are set at creation and not changed, which lets
// run_task use them without the lock. Its memory is released by task_free once it is shut down,
// has no references and has no events left.
struct umo_task {
  unsigned magic = TASK_MAGIC;
  umo_taskmgr_t *mgr = nullptr;
  umo_loop_t *loop = nullptr;
  sched *s = nullptr;
  std::mutex lock;
  // Under lock.
  unsigned refs = 1;
  tstate state = tstate::idle;
  bool shuttingdown = false;
  // Remembers whether this task was counted, since privileged may change between the count and
  // uncount.
  bool privcounted = false;  // counted in mgr->privpending
  umo_eventlist_t events;
  umo_eventlist_t onshutdown;  // newest registration first
  char name[UMO_TASK_NAMELEN] = {0};
  void *tag = nullptr;
  // Any thread.
  std::atomic<bool> privileged{false};
  std::atomic<uint32_t> now{0};
  unsigned quantum = 0;
  // Run queues (loop thread) and the manager's list (manager lock).
  UMO_LINK(umo_task) readylink;
  UMO_LINK(umo_task) privlink;
  UMO_LINK(umo_task) mgrlink;
};

namespace {
// One per loop. The lists and nready have no lock, so only the loop's own thread may touch them;
// running is atomic since umo_taskmgr_renderxml reads it from other threads.
struct sched {
  umo_taskmgr_t *mgr = nullptr;
  umo_loop_t *loop = nullptr;
  UMO_LIST(umo_task) ready;
  UMO_LIST(umo_task) privready;
  unsigned nready = 0;
  std::atomic<bool> running{false};
};
}  // namespace

// Shared by all loops. Where both locks are needed, the manager's lock is taken first and a task's
// lock inside it; taking them the other way round could deadlock.
struct umo_taskmgr {
  unsigned magic = MGR_MAGIC;
  umo_mem_t *mctx = nullptr;
  unsigned nloops = 0;
  unsigned quantum = UMO_TASK_DEFAULTQUANTUM;
  umo_loopgroup_t *group = nullptr;
  sched **scheds = nullptr;
  std::atomic<unsigned> next{0};
  std::atomic<int> mode{umo_taskmgrmode_normal};
  std::atomic<unsigned> privpending{0};  // privileged tasks that are ready or running
  std::atomic<umo_task_t *> exclholder{nullptr};  // the exclusive task, while it holds the mode
  std::atomic<umo_task_t *> exclrunner{nullptr};  // the task whose event began it

  std::mutex lock;
  std::condition_variable alldone;
  UMO_LIST(umo_task) tasks;
  unsigned ntasks = 0;
  bool exiting = false;
  umo_task_t *excl = nullptr;
};

// --- Events ---

static void event_put(umo_event_t *ev) {
  // The context travels in ev_destroy_arg, so it must be read before the event's memory goes back.
  // ev_size has to stay the size given at allocation, as it is what is returned.
  umo_mem_t *mctx = static_cast<umo_mem_t *>(ev->ev_destroy_arg);
  umo__mem_put(mctx, ev, ev->ev_size, __FILE__, __LINE__);
}

umo_event_t *umo_event_allocate(umo_mem_t *mctx, void *sender, umo_eventtype_t type,
                                umo_taskaction_t action, void *arg, size_t size) {
  REQUIRE(mctx != nullptr);
  REQUIRE(action != nullptr);
  REQUIRE(size >= sizeof(umo_event_t));
  umo_event_t *ev = static_cast<umo_event_t *>(umo_mem_get(mctx, size));
  if (ev == nullptr) return nullptr;
  UMO_EVENT_INIT(ev, size, 0, nullptr, type, action, arg, sender, event_put, mctx);
  return ev;
}

void umo_event_free(umo_event_t **eventp) {
  REQUIRE(eventp != nullptr && *eventp != nullptr);
  umo_event_t *ev = *eventp;
  *eventp = nullptr;
  // A linked event would leave its list pointing at freed memory.
  REQUIRE(!UMO_LINK_LINKED(ev, ev_link));
  if (ev->ev_destroy != nullptr) ev->ev_destroy(ev);
}

static void free_list(umo_eventlist_t &list) {
  umo_event_t *ev;
  while ((ev = UMO_LIST_HEAD(list)) != nullptr) {
    UMO_LIST_UNLINK(list, ev, ev_link);
    umo_event_free(&ev);
  }
}

// --- Scheduling (loop thread) ---

static void push(sched *s, umo_task_t *t) {
  UMO_LIST_APPEND(s->ready, t, readylink);
  s->nready++;
  if (t->privileged.load(std::memory_order_relaxed)) UMO_LIST_APPEND(s->privready, t, privlink);
}

static void makeready(void *arg) {
  umo_task_t *t = static_cast<umo_task_t *>(arg);
  push(t->s, t);
}

// Called after a task went idle -> ready (its lock released).
static void schedule(umo_task_t *t) {
  // The task is ready but may be on no queue yet. It can't be freed in between, since a last
  // detach frees only an idle task. Posting moves the push to the thread that owns the queues.
  if (umo__loop_current() == t->loop) push(t->s, t);
  else umo__loop_post(t->loop, makeready, t);
}

// Privileged mode ends by itself once no privileged task is ready or running.
static void maybe_unprivilege(umo_taskmgr_t *mgr) {
  if (mgr->privpending.load(std::memory_order_acquire) != 0) return;
  // Compare and exchange lets just one of several loops arriving here end the mode and kick the
  // others; it also leaves a mode that is already normal alone.
  int expected = umo_taskmgrmode_privileged;
  if (mgr->mode.compare_exchange_strong(expected, umo_taskmgrmode_normal))
    umo__loopgroup_kickall(mgr->group);
}

static void uncount(umo_task_t *t) {
  // Needs t->lock. The flag, not privileged, decides, so each count is taken back exactly once
  // even if the privilege changed while the task was queued or running.
  if (!t->privcounted) return;
  t->privcounted = false;
  if (t->mgr->privpending.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      t->mgr->mode.load(std::memory_order_relaxed) == umo_taskmgrmode_privileged)
    maybe_unprivilege(t->mgr);
}

static umo_task_t *pick(sched *s) {
  if (s->mgr->mode.load(std::memory_order_acquire) == umo_taskmgrmode_privileged) {
    umo_task_t *t;
    while ((t = UMO_LIST_HEAD(s->privready)) != nullptr) {
      UMO_LIST_UNLINK(s->privready, t, privlink);
      if (!t->privileged.load(std::memory_order_relaxed)) continue;  // privilege dropped
      UMO_LIST_UNLINK(s->ready, t, readylink);
      s->nready--;
      return t;
    }
    // Nothing privileged is queued here, but another loop may still have some. If the mode stays,
    // nullptr keeps the ordinary tasks of this loop waiting; if it ended, they are served below.
    maybe_unprivilege(s->mgr);
    if (s->mgr->mode.load(std::memory_order_acquire) == umo_taskmgrmode_privileged) return nullptr;
  }
  umo_task_t *t = UMO_LIST_HEAD(s->ready);
  if (t == nullptr) return nullptr;
  UMO_LIST_UNLINK(s->ready, t, readylink);
  s->nready--;
  // In normal mode a privileged task is taken in its turn from ready, so it must also leave
  // privready, or a later privileged mode would pick it from there again.
  if (UMO_LINK_LINKED(t, privlink)) UMO_LIST_UNLINK(s->privready, t, privlink);
  return t;
}

static bool has_work(sched *s) {
  // Ordinary tasks held back by privileged mode don't count as work: the loop couldn't run them
  // and is kicked when the mode changes.
  if (s->mgr->mode.load(std::memory_order_relaxed) == umo_taskmgrmode_privileged)
    return !UMO_LIST_EMPTY(s->privready);
  return !UMO_LIST_EMPTY(s->ready);
}

static void task_free(umo_task_t *t);

static void run_task(sched *s, umo_task_t *t) {
  umo_taskmgr_t *mgr = t->mgr;
  s->running.store(true, std::memory_order_relaxed);
  current_task = t;
  // One clock reading serves all events of this run, so umo_task_getcurrenttime gives them the
  // same time throughout.
  t->now.store(umo__loop_stdtime(s->loop), std::memory_order_relaxed);
  unsigned quantum = t->quantum, dispatched = 0;
  bool requeue = false, freeit = false;

  std::unique_lock<std::mutex> l(t->lock);
  INSIST(t->state == tstate::ready);
  // While the state is running, umo_task_send only appends; the loop below finds such events
  // itself, so they need no scheduling.
  t->state = tstate::running;
  for (;;) {
    umo_event_t *ev = UMO_LIST_HEAD(t->events);
    // A ready task can find its queue empty, when its events were purged or unsent after it was
    // scheduled. It then just goes idle or is freed.
    if (ev == nullptr) break;
    UMO_LIST_UNLINK(t->events, ev, ev_link);
    // The action runs unlocked, so it may send to, purge or shut down its own task. It owns ev
    // from here on; the event is not touched after the call.
    l.unlock();
    ev->ev_action(t, ev);
    // Exclusive mode spans part of one event: the other loops are parked on it.
    INSIST(mgr->exclrunner.load(std::memory_order_relaxed) != t);
    dispatched++;
    l.lock();
    // Empty is tested before the quantum, so a task that ends exactly on its quantum goes idle
    // instead of taking another turn. With a quantum of 5 and 8 events, 5 run, the task goes
    // behind the others, and the last 3 run on its next turn.
    if (UMO_LIST_EMPTY(t->events)) break;
    if (dispatched >= quantum || umo__loop_pausing(s->loop) ||
        (mgr->mode.load(std::memory_order_relaxed) == umo_taskmgrmode_privileged &&
         !t->privileged.load(std::memory_order_relaxed))) {
      requeue = true;
      break;
    }
  }
  if (requeue) {
    // It stays counted in privpending, as it is still ready; and since it is not idle, no other
    // thread frees or schedules it.
    t->state = tstate::ready;
  } else if (t->shuttingdown && t->refs == 0) {
    // The last reference went while the task was ready or running, so umo_task_detach left the
    // freeing to this loop. The done state makes a later attach or send fail its check.
    t->state = tstate::done;
    freeit = true;
    uncount(t);
  } else {
    t->state = tstate::idle;
    uncount(t);
  }
  l.unlock();
  current_task = nullptr;
  s->running.store(false, std::memory_order_relaxed);
  // From here on only a requeued or finished task may be touched: an idle one can
  // be freed by another thread at any moment.
  if (requeue) push(s, t);
  if (freeit) task_free(t);
}

static bool sched_run(void *arg, umo_loop_t *loop) {
  sched *s = static_cast<sched *>(arg);
  // A quantum for each task ready now, and for tasks made ready meanwhile up to a
  // small bound, before the loop looks at its fds again: chains of sends between
  // tasks of one loop then cost no system call per hop.
  unsigned budget = std::max(s->nready, 64u);
  // 3 ready tasks give a budget of 64 and 200 give 200. A requeued task uses up one turn each
  // time, so a busy task can't hold the loop past the budget.
  while (budget-- > 0) {
    // Stops between tasks, so a pause waits for one event at most on this loop, as run_task checks
    // the same after each event.
    if (umo__loop_pausing(loop)) return true;
    umo_task_t *t = pick(s);
    if (t == nullptr) break;
    run_task(s, t);
  }
  return has_work(s);
}

// --- Task manager ---

umo_result_t umo_taskmgr_create(umo_mem_t *mctx, unsigned int workers, unsigned int quantum,
                                umo_taskmgr_t **mgrp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  umo_taskmgr_t *mgr = new (umo_mem_get(mctx, sizeof(umo_taskmgr_t))) umo_taskmgr_t;
  umo_mem_attach(mctx, &mgr->mctx);
  UMO_LIST_INIT(mgr->tasks);
  mgr->nloops = workers;
  if (quantum != 0) mgr->quantum = quantum;
  mgr->scheds = static_cast<sched **>(umo_mem_get(mctx, workers * sizeof(sched *)));
  for (unsigned i = 0; i < workers; i++) {
    sched *s = new (umo_mem_get(mctx, sizeof(sched))) sched;
    s->mgr = mgr;
    UMO_LIST_INIT(s->ready);
    UMO_LIST_INIT(s->privready);
    mgr->scheds[i] = s;
  }
  umo_result_t result = umo__loopgroup_create(mctx, mgr, workers, sched_run,
                                              reinterpret_cast<void *const *>(mgr->scheds),
                                              &mgr->group);
  if (result != UMO_R_SUCCESS) {
    for (unsigned i = 0; i < workers; i++) {
      mgr->scheds[i]->~sched();
      umo__mem_put(mctx, mgr->scheds[i], sizeof(sched), __FILE__, __LINE__);
    }
    umo__mem_put(mctx, mgr->scheds, workers * sizeof(sched *), __FILE__, __LINE__);
    mgr->magic = 0;
    mgr->~umo_taskmgr();
    umo_mem_putanddetach(&mctx, mgr, sizeof(umo_taskmgr_t));
    return result;
  }
  // loop can be filled in only now that the group exists. task_create copies it, and no task can
  // be created before *mgrp is handed out.
  for (unsigned i = 0; i < workers; i++) mgr->scheds[i]->loop = umo__loopgroup_loop(mgr->group, i);
  last_mgr.store(mgr);
  *mgrp = mgr;
  return UMO_R_SUCCESS;
}

static bool shutdown_locked(umo_task_t *t);

void umo_taskmgr_destroy(umo_taskmgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && UMO_MAGIC_VALID(*mgrp, MGR_MAGIC));
  umo_taskmgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  umo_loop_t *here = umo__loop_current();
  // Called from one of its own loops, the wait below would block a thread that has to drain the
  // tasks.
  REQUIRE(here == nullptr || umo__loop_getmgr(here) != mgr);

  umo_task_t *excl;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    // From here task_create refuses new tasks, so the walk below meets every task and ntasks can
    // only fall.
    mgr->exiting = true;
    excl = mgr->excl;
    mgr->excl = nullptr;
  }
  // The manager's own reference would keep ntasks above 0 forever. It is dropped outside the lock,
  // because a last detach reaches task_free, which takes mgr->lock.
  if (excl != nullptr) umo_task_detach(&excl);
  std::unique_lock<std::mutex> l(mgr->lock);
  // Tasks can't vanish during the walk: task_free needs the manager lock. A task woken here may
  // run at once but waits in task_free until alldone.wait releases the lock.
  for (umo_task_t *t = UMO_LIST_HEAD(mgr->tasks); t != nullptr; t = UMO_LIST_NEXT(t, mgrlink)) {
    bool wake;
    {
      std::lock_guard<std::mutex> tg(t->lock);
      wake = shutdown_locked(t);
    }
    if (wake) schedule(t);
  }
  // Nothing may stay parked in privileged mode while we wait for the drain.
  mgr->mode.store(umo_taskmgrmode_normal);
  umo__loopgroup_kickall(mgr->group);
  // Waits also for references held elsewhere: an idle task whose holder never detaches keeps
  // ntasks above 0 and this call blocked.
  mgr->alldone.wait(l, [&] { return mgr->ntasks == 0; });
  l.unlock();

  umo__loopgroup_destroy(&mgr->group);
  umo_taskmgr_t *expected = mgr;
  // Clears last_mgr only if it still names this manager, so one created later stays the default.
  last_mgr.compare_exchange_strong(expected, nullptr);
  umo_mem_t *mctx = mgr->mctx;
  for (unsigned i = 0; i < mgr->nloops; i++) {
    mgr->scheds[i]->~sched();
    umo__mem_put(mctx, mgr->scheds[i], sizeof(sched), __FILE__, __LINE__);
  }
  umo__mem_put(mctx, mgr->scheds, mgr->nloops * sizeof(sched *), __FILE__, __LINE__);
  mgr->magic = 0;
  mgr->~umo_taskmgr();
  umo_mem_putanddetach(&mctx, mgr, sizeof(umo_taskmgr_t));
}

void umo_taskmgr_setexcltask(umo_taskmgr_t *mgr, umo_task_t *task) {
  REQUIRE(UMO_MAGIC_VALID(mgr, MGR_MAGIC));
  REQUIRE(UMO_MAGIC_VALID(task, TASK_MAGIC) && task->mgr == mgr);
  umo_task_t *old, *mine = nullptr;
  // The new reference is taken before the old is dropped, so setting the same task again can't
  // free it.
  umo_task_attach(task, &mine);
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    old = mgr->excl;
    mgr->excl = mine;
  }
  if (old != nullptr) umo_task_detach(&old);
}

umo_result_t umo_taskmgr_excltask(umo_taskmgr_t *mgr, umo_task_t **taskp) {
  REQUIRE(UMO_MAGIC_VALID(mgr, MGR_MAGIC));
  REQUIRE(taskp != nullptr && *taskp == nullptr);
  std::lock_guard<std::mutex> g(mgr->lock);
  if (mgr->excl == nullptr) return UMO_R_NOTFOUND;
  // Attached under the manager lock, so a concurrent umo_taskmgr_setexcltask can't first drop the
  // reference that keeps the task alive.
  umo_task_attach(mgr->excl, taskp);
  return UMO_R_SUCCESS;
}

void umo_taskmgr_setmode(umo_taskmgr_t *mgr, umo_taskmgrmode_t mode) {
  REQUIRE(UMO_MAGIC_VALID(mgr, MGR_MAGIC));
  REQUIRE(mode == umo_taskmgrmode_normal || mode == umo_taskmgrmode_privileged);
  mgr->mode.store(mode, std::memory_order_release);
  // Loops re-examine their queues: after normal, the held-back tasks run in order;
  // after privileged, a loop with nothing privileged to run may end the mode.
  umo__loopgroup_kickall(mgr->group);
}

umo_taskmgrmode_t umo_taskmgr_mode(umo_taskmgr_t *mgr) {
  REQUIRE(UMO_MAGIC_VALID(mgr, MGR_MAGIC));
  return umo_taskmgrmode_t(mgr->mode.load(std::memory_order_acquire));
}

unsigned int umo_taskmgr_workers(umo_taskmgr_t *mgr) {
  REQUIRE(UMO_MAGIC_VALID(mgr, MGR_MAGIC));
  return mgr->nloops;
}

unsigned int umo__taskmgr_nloops(umo_taskmgr_t *mgr) { return umo_taskmgr_workers(mgr); }

umo_loop_t *umo__taskmgr_getloop(umo_taskmgr_t *mgr, unsigned int index) {
  REQUIRE(UMO_MAGIC_VALID(mgr, MGR_MAGIC));
  return umo__loopgroup_loop(mgr->group, index);
}

umo_taskmgr_t *umo__taskmgr_default(void) {
  // A worker thread gets the manager that runs it, so with several managers new work stays with
  // the right one; other threads get the last created or nullptr.
  umo_loop_t *loop = umo__loop_current();
  if (loop != nullptr) return umo__loop_getmgr(loop);
  return last_mgr.load();
}

// --- XML ---

static int xml_element(xmlTextWriterPtr w, const char *name, const char *text) {
  if (xmlTextWriterStartElement(w, BAD_CAST name) < 0) return -1;
  if (xmlTextWriterWriteString(w, BAD_CAST text) < 0) return -1;
  if (xmlTextWriterEndElement(w) < 0) return -1;
  return 0;
}

static int xml_number(xmlTextWriterPtr w, const char *name, unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%lu", v);
  return xml_element(w, name, buf);
}

umo_result_t umo_taskmgr_renderxml(umo_taskmgr_t *mgr, void *xmlwriter) {
  REQUIRE(UMO_MAGIC_VALID(mgr, MGR_MAGIC));
  REQUIRE(xmlwriter != nullptr);
  xmlTextWriterPtr w = static_cast<xmlTextWriterPtr>(xmlwriter);
  unsigned running = 0;
  for (unsigned i = 0; i < mgr->nloops; i++)
    if (mgr->scheds[i]->running.load(std::memory_order_relaxed)) running++;

  // Held through the writing, which keeps the tasks alive and the list stable; creating or freeing
  // a task waits meanwhile. Each task's own lock covers just the copying of its fields.
  std::lock_guard<std::mutex> g(mgr->lock);
  if (xmlTextWriterStartElement(w, BAD_CAST "thread-model") < 0 ||
      xml_element(w, "type", "threaded") < 0 || xml_number(w, "worker-threads", mgr->nloops) < 0 ||
      xml_number(w, "default-quantum", mgr->quantum) < 0 ||
      xml_number(w, "tasks-running", running) < 0 || xmlTextWriterEndElement(w) < 0)
    return UMO_R_FAILURE;
  if (xmlTextWriterStartElement(w, BAD_CAST "tasks") < 0) return UMO_R_FAILURE;
  for (umo_task_t *t = UMO_LIST_HEAD(mgr->tasks); t != nullptr; t = UMO_LIST_NEXT(t, mgrlink)) {
    char id[32], name[UMO_TASK_NAMELEN];
    unsigned refs;
    tstate state;
    {
      std::lock_guard<std::mutex> tg(t->lock);
      memcpy(name, t->name, sizeof(name));
      refs = t->refs;
      state = t->state;
    }
    snprintf(id, sizeof(id), "%p", static_cast<void *>(t));
    if (xmlTextWriterStartElement(w, BAD_CAST "task") < 0 || xml_element(w, "id", id) < 0 ||
        xml_element(w, "name", name) < 0 || xml_number(w, "references", refs) < 0 ||
        xml_element(w, "state", statetext(state)) < 0 || xml_number(w, "quantum", t->quantum) < 0 ||
        xmlTextWriterEndElement(w) < 0)
      return UMO_R_FAILURE;
  }
  if (xmlTextWriterEndElement(w) < 0) return UMO_R_FAILURE;
  return UMO_R_SUCCESS;
}

// --- Tasks ---

static umo_result_t task_create(umo_taskmgr_t *mgr, unsigned int quantum, bool here,
                                umo_task_t **taskp) {
  REQUIRE(UMO_MAGIC_VALID(mgr, MGR_MAGIC));
  REQUIRE(taskp != nullptr && *taskp == nullptr);
  umo_task_t *t = new (umo_mem_get(mgr->mctx, sizeof(umo_task_t))) umo_task_t;
  t->mgr = mgr;
  t->quantum = quantum != 0 ? quantum : mgr->quantum;
  umo_loop_t *current = here ? umo__loop_current() : nullptr;
  unsigned idx;
  // umo_task_createhere keeps the task on the calling worker's loop if that belongs to this
  // manager. Otherwise next deals out the loops in turn: with 4 loops, indexes 0, 1, 2, 3, 0.
  if (current != nullptr && umo__loop_getmgr(current) == mgr)
    idx = umo__loop_index(current);
  else
    idx = mgr->next.fetch_add(1, std::memory_order_relaxed) % mgr->nloops;
  t->s = mgr->scheds[idx];
  t->loop = t->s->loop;
  UMO_LIST_INIT(t->events);
  UMO_LIST_INIT(t->onshutdown);
  UMO_LINK_INIT(t, readylink);
  UMO_LINK_INIT(t, privlink);
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    // Checked under the lock that guards exiting, so a task is either in the list before
    // umo_taskmgr_destroy walks it or refused.
    if (!mgr->exiting) {
      UMO_LIST_APPEND(mgr->tasks, t, mgrlink);
      mgr->ntasks++;
      *taskp = t;
      return UMO_R_SUCCESS;
    }
  }
  t->magic = 0;
  t->~umo_task();
  umo__mem_put(mgr->mctx, t, sizeof(umo_task_t), __FILE__, __LINE__);
  return UMO_R_SHUTTINGDOWN;
}

umo_result_t umo_task_create(umo_taskmgr_t *mgr, unsigned int quantum, umo_task_t **taskp) {
  return task_create(mgr, quantum, false, taskp);
}

umo_result_t umo_task_createhere(umo_taskmgr_t *mgr, unsigned int quantum, umo_task_t **taskp) {
  return task_create(mgr, quantum, true, taskp);
}

static void task_free(umo_task_t *t) {
  umo_taskmgr_t *mgr = t->mgr;
  INSIST(UMO_LIST_EMPTY(t->events) && UMO_LIST_EMPTY(t->onshutdown));
  INSIST(!UMO_LINK_LINKED(t, readylink) && !UMO_LINK_LINKED(t, privlink));
  // The memory goes back while the manager lock is held: once ntasks drops to zero
  // the manager (and its context reference) may go away.
  std::lock_guard<std::mutex> g(mgr->lock);
  UMO_LIST_UNLINK(mgr->tasks, t, mgrlink);
  t->magic = 0;
  t->~umo_task();
  umo__mem_put(mgr->mctx, t, sizeof(umo_task_t), __FILE__, __LINE__);
  if (--mgr->ntasks == 0) mgr->alldone.notify_all();
}

void umo_task_attach(umo_task_t *source, umo_task_t **targetp) {
  REQUIRE(UMO_MAGIC_VALID(source, TASK_MAGIC));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  {
    std::lock_guard<std::mutex> g(source->lock);
    REQUIRE(source->state != tstate::done);
    source->refs++;
  }
  *targetp = source;
}

// Queues the shutdown events; true when the task went idle -> ready.
static bool shutdown_locked(umo_task_t *t) {
  if (t->shuttingdown) return false;
  t->shuttingdown = true;
  bool had = !UMO_LIST_EMPTY(t->onshutdown);
  umo_event_t *ev;
  // Appended behind events already waiting, newest registration first: register A then B, with X
  // pending, and they run as X, B, A.
  while ((ev = UMO_LIST_HEAD(t->onshutdown)) != nullptr) {
    UMO_LIST_UNLINK(t->onshutdown, ev, ev_link);
    UMO_LIST_APPEND(t->events, ev, ev_link);
  }
  // Without shutdown events an idle task stays idle: there is nothing to run, and umo_task_detach
  // can free it directly.
  if (had && t->state == tstate::idle) {
    t->state = tstate::ready;
    if (t->privileged.load(std::memory_order_relaxed)) {
      t->privcounted = true;
      t->mgr->privpending.fetch_add(1, std::memory_order_acq_rel);
    }
    return true;
  }
  return false;
}

void umo_task_detach(umo_task_t **taskp) {
  REQUIRE(taskp != nullptr && UMO_MAGIC_VALID(*taskp, TASK_MAGIC));
  umo_task_t *t = *taskp;
  *taskp = nullptr;
  bool wake = false, freeit = false;
  {
    std::lock_guard<std::mutex> g(t->lock);
    REQUIRE(t->refs > 0);
    // The last reference also shuts the task down. If that queued events, or the task is ready or
    // running, its loop frees it when it is done; only an idle task with no events is freed here.
    if (--t->refs == 0) {
      wake = shutdown_locked(t);
      if (t->state == tstate::idle && UMO_LIST_EMPTY(t->events)) {
        t->state = tstate::done;
        freeit = true;
      }
    }
  }
  if (freeit) task_free(t);
  else if (wake) schedule(t);
}

void umo_task_destroy(umo_task_t **taskp) {
  REQUIRE(taskp != nullptr && UMO_MAGIC_VALID(*taskp, TASK_MAGIC));
  umo_task_shutdown(*taskp);
  umo_task_detach(taskp);
}

umo_result_t umo_task_send(umo_task_t *t, umo_event_t **eventp) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  REQUIRE(eventp != nullptr && *eventp != nullptr);
  umo_event_t *ev = *eventp;
  REQUIRE(ev->ev_action != nullptr);
  REQUIRE(!UMO_LINK_LINKED(ev, ev_link));
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(t->lock);
    REQUIRE(t->state != tstate::done);
    UMO_LIST_APPEND(t->events, ev, ev_link);
    // The send that finds the task idle schedules it. Of two concurrent sends one sees idle and
    // the other ready, so the task gets on the run queue once.
    if (t->state == tstate::idle) {
      t->state = tstate::ready;
      if (t->privileged.load(std::memory_order_relaxed)) {
        t->privcounted = true;
        t->mgr->privpending.fetch_add(1, std::memory_order_acq_rel);
      }
      wake = true;
    }
  }
  *eventp = nullptr;
  if (wake) schedule(t);
  return UMO_R_SUCCESS;
}

umo_result_t umo_task_sendanddetach(umo_task_t **taskp, umo_event_t **eventp) {
  REQUIRE(taskp != nullptr);
  umo_result_t result = umo_task_send(*taskp, eventp);
  umo_task_detach(taskp);
  return result;
}

static unsigned dequeue(umo_task_t *t, void *sender, umo_eventtype_t first, umo_eventtype_t last,
                        void *tag, umo_eventlist_t *out, bool purging) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  REQUIRE(first <= last);
  unsigned n = 0;
  std::lock_guard<std::mutex> g(t->lock);
  umo_event_t *ev = UMO_LIST_HEAD(t->events);
  while (ev != nullptr) {
    umo_event_t *next = UMO_LIST_NEXT(ev, ev_link);
    // A null sender or tag matches all; the type range is inclusive. UMO_EVENTATTR_NOPURGE shields
    // an event from purging but not from unsending.
    if (ev->ev_type >= first && ev->ev_type <= last && (sender == nullptr || ev->ev_sender == sender) &&
        (tag == nullptr || ev->ev_tag == tag) &&
        (!purging || (ev->ev_attributes & UMO_EVENTATTR_NOPURGE) == 0)) {
      UMO_LIST_UNLINK(t->events, ev, ev_link);
      UMO_LIST_APPEND(*out, ev, ev_link);
      n++;
    }
    ev = next;
  }
  return n;
}

unsigned int umo_task_purgerange(umo_task_t *task, void *sender, umo_eventtype_t first,
                                 umo_eventtype_t last, void *tag) {
  umo_eventlist_t list;
  UMO_LIST_INIT(list);
  unsigned n = dequeue(task, sender, first, last, tag, &list, true);
  // Freed after dequeue released the task's lock, since ev_destroy is foreign code that may use
  // the task.
  free_list(list);
  return n;
}

unsigned int umo_task_purge(umo_task_t *task, void *sender, umo_eventtype_t type, void *tag) {
  return umo_task_purgerange(task, sender, type, type, tag);
}

umo_boolean_t umo_task_purgeevent(umo_task_t *t, umo_event_t *event) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  REQUIRE(event != nullptr);
  bool found = false;
  {
    std::lock_guard<std::mutex> g(t->lock);
    for (umo_event_t *ev = UMO_LIST_HEAD(t->events); ev != nullptr; ev = UMO_LIST_NEXT(ev, ev_link)) {
      // Compared by address only, so an event that has already run, and may be freed, is not read;
      // the result is then UMO_FALSE.
      if (ev == event) {
        if ((ev->ev_attributes & UMO_EVENTATTR_NOPURGE) == 0) {
          UMO_LIST_UNLINK(t->events, ev, ev_link);
          found = true;
        }
        break;
      }
    }
  }
  if (found) umo_event_free(&event);
  return found ? UMO_TRUE : UMO_FALSE;
}

unsigned int umo_task_unsendrange(umo_task_t *task, void *sender, umo_eventtype_t first,
                                  umo_eventtype_t last, void *tag, umo_eventlist_t *events) {
  REQUIRE(events != nullptr);
  return dequeue(task, sender, first, last, tag, events, false);
}

unsigned int umo_task_unsend(umo_task_t *task, void *sender, umo_eventtype_t type, void *tag,
                             umo_eventlist_t *events) {
  return umo_task_unsendrange(task, sender, type, type, tag, events);
}

umo_result_t umo_task_onshutdown(umo_task_t *t, umo_taskaction_t action, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  REQUIRE(action != nullptr);
  umo_event_t *ev = umo_event_allocate(t->mgr->mctx, t, UMO_TASKEVENT_SHUTDOWN, action, arg,
                                       sizeof(umo_event_t));
  if (ev == nullptr) return UMO_R_NOMEMORY;
  {
    std::lock_guard<std::mutex> g(t->lock);
    // Checked under the lock that shutdown_locked needs: once shut down, the list is not moved to
    // events again, so a late registration is refused and its event freed.
    if (!t->shuttingdown) {
      UMO_LIST_PREPEND(t->onshutdown, ev, ev_link);
      return UMO_R_SUCCESS;
    }
  }
  umo_event_free(&ev);
  return UMO_R_SHUTTINGDOWN;
}

void umo_task_shutdown(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  bool wake;
  {
    std::lock_guard<std::mutex> g(t->lock);
    wake = shutdown_locked(t);
  }
  if (wake) schedule(t);
}

umo_boolean_t umo_task_exiting(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  std::lock_guard<std::mutex> g(t->lock);
  return t->shuttingdown ? UMO_TRUE : UMO_FALSE;
}

void umo_task_setname(umo_task_t *t, const char *name, void *tag) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  std::lock_guard<std::mutex> g(t->lock);
  memset(t->name, 0, sizeof(t->name));
  // The buffer was zeroed and strncpy leaves its last byte alone, so a longer name is cut but
  // stays terminated.
  if (name != nullptr) strncpy(t->name, name, sizeof(t->name) - 1);
  t->tag = tag;
}

const char *umo_task_getname(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  return t->name;
}

void *umo_task_gettag(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  return t->tag;
}

void umo_task_setprivilege(umo_task_t *t, umo_boolean_t privileged) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  t->privileged.store(privileged != UMO_FALSE, std::memory_order_relaxed);
}

umo_boolean_t umo_task_privilege(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  return t->privileged.load(std::memory_order_relaxed) ? UMO_TRUE : UMO_FALSE;
}

void umo_task_getcurrenttime(umo_task_t *t, umo_stdtime_t *now) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  REQUIRE(now != nullptr);
  // 0 means the task has not run yet, so the loop's time stands in.
  uint32_t v = t->now.load(std::memory_order_relaxed);
  *now = v != 0 ? v : umo__loop_stdtime(t->loop);
}

umo_task_t *umo_task_current(void) { return current_task; }

umo_loop_t *umo__task_getloop(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  return t->loop;
}

umo_taskmgr_t *umo__task_getmgr(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  return t->mgr;
}

// --- Exclusive mode ---

umo_result_t umo__task_beginexclusive(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  umo_taskmgr_t *mgr = t->mgr;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    REQUIRE(mgr->excl == t);
  }
  // Normally called from an event of the exclusive task itself; every loop but the
  // caller's own is parked (all of them when the caller is not a worker).
  if (!umo__loopgroup_pause(mgr->group, umo__loop_current())) return UMO_R_LOCKBUSY;
  // exclrunner may differ from t, or be null when no task is running on this thread. run_task uses
  // it to insist that the event which began the mode has also ended it before returning.
  mgr->exclholder.store(t, std::memory_order_relaxed);
  mgr->exclrunner.store(current_task, std::memory_order_relaxed);
  return UMO_R_SUCCESS;
}

void umo__task_endexclusive(umo_task_t *t) {
  REQUIRE(UMO_MAGIC_VALID(t, TASK_MAGIC));
  umo_taskmgr_t *mgr = t->mgr;
  REQUIRE(mgr->exclholder.load(std::memory_order_relaxed) == t);
  // Cleared before resuming: afterwards another begin could store its own values, which these
  // lines would wipe.
  mgr->exclholder.store(nullptr, std::memory_order_relaxed);
  mgr->exclrunner.store(nullptr, std::memory_order_relaxed);
  umo__loopgroup_resume(mgr->group);
}
