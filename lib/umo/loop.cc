// The worker loops. Each loop is one thread around an epoll set: it runs functions
// posted to it, the ready tasks its scheduler hands it, fd callbacks and expired
// timers, and sleeps in epoll_wait when there is nothing to do.
//
// Work posted from the loop's own thread goes on a plain local queue (no lock, no
// system call); work from other threads goes on a short-locked queue, and the
// eventfd is written only when the loop is asleep and the queue was empty, so a
// busy loop is never woken by a system call.
//
// A watch record handed to the kernel goes back to a per-loop pool when retired,
// never to the allocator while the loop lives. An fd closed without an epoll
// removal (umo__loop_unwatchclosing) normally leaves the set at its close, but a
// file kept open elsewhere (a descriptor inherited by a child that has not yet
// exec'd) keeps its entry: its events then name a pooled record, which is either
// dead and skipped or another watch that sees one spurious wake-up, never freed
// memory. The pool also spares an allocation per watch.
//
// Work gathered over a round (umo__loop_atroundend) runs once the round's posts
// and tasks have run, before the loop polls its fds or sleeps.
//
// Exclusive mode is a barrier: every loop but the holder parks at its next check
// point (before each event, post, fd callback) until the holder resumes them.
#include <umo/loop.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/mem.h>
#include <umo/result.h>

namespace {

constexpr unsigned LOOP_MAGIC = UMO_MAGIC('L', 'o', 'o', 'p');
constexpr unsigned GROUP_MAGIC = UMO_MAGIC('L', 'g', 'r', 'p');
constexpr int MAX_EVENTS = 128;

struct post {
  umo_loop_fn_t fn;
  void *arg;
};

struct watch {
  int fd;
  umo_loop_fdcb_t cb;
  void *arg;
  std::atomic<bool> dead{false};
};

std::atomic<bool> accept_app_signals{false};
thread_local umo_loop_t *current_loop = nullptr;

}  // namespace

struct umo_loop {
  unsigned magic = LOOP_MAGIC;
  umo_loopgroup_t *group = nullptr;
  unsigned index = 0;
  pthread_t thread{};
  bool started = false;
  int epfd = -1;
  int evfd = -1;
  void *sched = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> sleeping{false};
  std::atomic<uint32_t> now{0};

  // Posts from other threads.
  std::mutex inlock;
  std::vector<post> incoming;
  std::atomic<bool> pending{false};

  // Loop thread only.
  std::vector<post> local;
  std::vector<post> running;
  std::vector<post> roundend;  // umo__loop_atroundend
  std::vector<post> roundrun;
  std::vector<watch *> dead;
  sigset_t waitmask;

  // fd registrations (watch/unwatch may come from any thread).
  std::mutex fdlock;
  std::unordered_map<int, watch *> fds;
  std::vector<watch *> spare;  // retired records for reuse (under fdlock)

  // Timer heap (min-heap on due).
  std::mutex timerlock;
  std::vector<umo_looptimer_t *> heap;
};

struct umo_loopgroup {
  unsigned magic = GROUP_MAGIC;
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *mgr = nullptr;
  umo_loop_runfn_t run = nullptr;
  unsigned n = 0;    // loops made
  unsigned cap = 0;  // slots in `loops`
  umo_loop_t **loops = nullptr;

  // Exclusive barrier.
  std::mutex plock;
  std::condition_variable parkedcv;  // holder waits for parkers
  std::condition_variable resumecv;  // parkers wait for resume
  std::atomic<bool> pausing{false};
  bool held = false;
  umo_loop_t *holder = nullptr;
  unsigned parked = 0;
  uint64_t generation = 0;
};

// --- Clock ---

uint64_t umo__loop_clock(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint32_t umo__loop_stdtime(umo_loop_t *loop) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  uint32_t t = loop->now.load(std::memory_order_relaxed);
  if (t == 0) t = uint32_t(umo__loop_clock() / 1000000000u);
  return t;
}

// --- Wake-ups and posts ---

void umo__loop_kick(umo_loop_t *loop) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  uint64_t one = 1;
  // EAGAIN means the counter is already non-zero: the loop will wake anyway.
  while (write(loop->evfd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

umo_loop_t *umo__loop_current(void) { return current_loop; }

unsigned int umo__loop_index(umo_loop_t *loop) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  return loop->index;
}

umo_taskmgr_t *umo__loop_getmgr(umo_loop_t *loop) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  return loop->group->mgr;
}

void *umo__loop_sched(umo_loop_t *loop) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  return loop->sched;
}

void umo__loop_post(umo_loop_t *loop, umo_loop_fn_t fn, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  REQUIRE(fn != nullptr);
  if (current_loop == loop) {
    loop->local.push_back({fn, arg});
    return;
  }
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(loop->inlock);
    was_empty = loop->incoming.empty();
    loop->incoming.push_back({fn, arg});
    loop->pending.store(true, std::memory_order_seq_cst);
  }
  // Pairs with the loop's store of `sleeping` before its last look at `pending`:
  // either the loop sees the post, or we see it asleep.
  if (was_empty && loop->sleeping.load(std::memory_order_seq_cst)) umo__loop_kick(loop);
}

void umo__loop_atroundend(umo_loop_t *loop, umo_loop_fn_t fn, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  REQUIRE(fn != nullptr && current_loop == loop);
  loop->roundend.push_back({fn, arg});
}

// --- fd watches ---

// new_watch and retire_watch are called with fdlock held.
static watch *new_watch(umo_loop_t *loop, int fd, umo_loop_fdcb_t cb, void *arg);
static void retire_watch(umo_loop_t *loop, watch *w);
static void delete_watch(umo_loop_t *loop, watch *w);
static void free_watch(void *arg);

umo_result_t umo__loop_watch(umo_loop_t *loop, int fd, uint32_t events, umo_loop_fdcb_t cb,
                             void *arg) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  REQUIRE(fd >= 0 && cb != nullptr);
  std::lock_guard<std::mutex> g(loop->fdlock);
  auto it = loop->fds.find(fd);
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = events;
  if (it == loop->fds.end()) {
    watch *w = new_watch(loop, fd, cb, arg);
    ev.data.ptr = w;
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
      int err = errno;
      retire_watch(loop, w);
      return umo_result_fromerrno(err);
    }
    loop->fds.emplace(fd, w);
    return UMO_R_SUCCESS;
  }
  watch *w = it->second;
  if ((w->cb == cb && w->arg == arg) || current_loop == loop) {
    // The loop reads cb/arg only on its own thread, so changing them here is safe.
    w->cb = cb;
    w->arg = arg;
    ev.data.ptr = w;
    if (epoll_ctl(loop->epfd, EPOLL_CTL_MOD, fd, &ev) < 0) return umo_result_fromerrno(errno);
    return UMO_R_SUCCESS;
  }
  // A new callback from another thread: switch the kernel to a fresh record (the
  // switch is atomic there) and retire the old one on the loop's thread, after any
  // batch that may still point at it.
  watch *nw = new_watch(loop, fd, cb, arg);
  ev.data.ptr = nw;
  if (epoll_ctl(loop->epfd, EPOLL_CTL_MOD, fd, &ev) < 0) {
    int err = errno;
    retire_watch(loop, nw);
    return umo_result_fromerrno(err);
  }
  it->second = nw;
  w->dead.store(true, std::memory_order_release);
  umo__loop_post(loop, free_watch, w);
  return UMO_R_SUCCESS;
}

static umo_result_t unwatch(umo_loop_t *loop, int fd, bool closing) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  REQUIRE(current_loop == loop);
  watch *w;
  {
    std::lock_guard<std::mutex> g(loop->fdlock);
    auto it = loop->fds.find(fd);
    if (it == loop->fds.end()) return UMO_R_NOTFOUND;
    w = it->second;
    loop->fds.erase(it);
    // Fails harmlessly when the fd was closed already (the kernel dropped it then).
    if (!closing) (void)epoll_ctl(loop->epfd, EPOLL_CTL_DEL, fd, nullptr);
  }
  // Events of this batch may still name the record: it is retired after the batch.
  w->dead.store(true, std::memory_order_relaxed);
  loop->dead.push_back(w);
  return UMO_R_SUCCESS;
}

umo_result_t umo__loop_unwatch(umo_loop_t *loop, int fd) { return unwatch(loop, fd, false); }

umo_result_t umo__loop_unwatchclosing(umo_loop_t *loop, int fd) { return unwatch(loop, fd, true); }

static watch *new_watch(umo_loop_t *loop, int fd, umo_loop_fdcb_t cb, void *arg) {
  watch *w;
  if (!loop->spare.empty()) {
    w = loop->spare.back();
    loop->spare.pop_back();
  } else {
    w = new (umo_mem_get(loop->group->mctx, sizeof(watch))) watch;
  }
  w->fd = fd;
  w->cb = cb;
  w->arg = arg;
  w->dead.store(false, std::memory_order_release);
  return w;
}

static void retire_watch(umo_loop_t *loop, watch *w) {
  w->dead.store(true, std::memory_order_release);
  loop->spare.push_back(w);
}

static void delete_watch(umo_loop_t *loop, watch *w) {
  w->~watch();
  umo__mem_put(loop->group->mctx, w, sizeof(watch), __FILE__, __LINE__);
}

static void free_watch(void *arg) {
  std::lock_guard<std::mutex> g(current_loop->fdlock);
  retire_watch(current_loop, static_cast<watch *>(arg));
}

// --- Timer heap ---

void umo__loop_timerlock(umo_loop_t *loop) { loop->timerlock.lock(); }
void umo__loop_timerunlock(umo_loop_t *loop) { loop->timerlock.unlock(); }

static void heap_swap(std::vector<umo_looptimer_t *> &h, size_t a, size_t b) {
  std::swap(h[a], h[b]);
  h[a]->index = a;
  h[b]->index = b;
}

static void heap_up(std::vector<umo_looptimer_t *> &h, size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (h[p]->due <= h[i]->due) break;
    heap_swap(h, i, p);
    i = p;
  }
}

static void heap_down(std::vector<umo_looptimer_t *> &h, size_t i) {
  size_t n = h.size();
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && h[l]->due < h[m]->due) m = l;
    if (r < n && h[r]->due < h[m]->due) m = r;
    if (m == i) break;
    heap_swap(h, i, m);
    i = m;
  }
}

static void heap_remove(std::vector<umo_looptimer_t *> &h, size_t i) {
  size_t last = h.size() - 1;
  umo_looptimer_t *e = h[i];
  if (i != last) {
    heap_swap(h, i, last);
    h.pop_back();
    heap_down(h, i);
    heap_up(h, i);
  } else {
    h.pop_back();
  }
  e->index = UMO_LOOPTIMER_UNSCHEDULED;
}

void umo__loop_timerset(umo_loop_t *loop, umo_looptimer_t *e, uint64_t due) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  REQUIRE(e != nullptr && e->fire != nullptr);
  auto &h = loop->heap;
  if (e->index != UMO_LOOPTIMER_UNSCHEDULED) {
    INSIST(e->index < h.size() && h[e->index] == e);
    uint64_t old = e->due;
    e->due = due;
    if (due < old) heap_up(h, e->index);
    else heap_down(h, e->index);
  } else {
    e->due = due;
    e->index = h.size();
    h.push_back(e);
    heap_up(h, e->index);
  }
  // The loop computes its sleep under this lock and marks itself asleep there, so
  // a new earliest deadline either is seen by it or finds it asleep.
  if (e->index == 0 && current_loop != loop && loop->sleeping.load(std::memory_order_seq_cst))
    umo__loop_kick(loop);
}

void umo__loop_timerclear(umo_loop_t *loop, umo_looptimer_t *e) {
  REQUIRE(UMO_MAGIC_VALID(loop, LOOP_MAGIC));
  if (e->index == UMO_LOOPTIMER_UNSCHEDULED) return;
  INSIST(e->index < loop->heap.size() && loop->heap[e->index] == e);
  heap_remove(loop->heap, e->index);
}

static void run_timers(umo_loop_t *loop) {
  std::lock_guard<std::mutex> g(loop->timerlock);
  auto &h = loop->heap;
  if (h.empty()) return;
  uint64_t now = umo__loop_clock();
  // Bound the pass so a timer that keeps rescheduling itself in the past cannot
  // hold the loop.
  size_t budget = h.size();
  while (!h.empty() && h[0]->due <= now && budget-- > 0) {
    umo_looptimer_t *e = h[0];
    heap_remove(h, 0);
    e->fire(e, now);
  }
}

// --- Exclusive barrier ---

bool umo__loop_pausing(umo_loop_t *loop) {
  umo_loopgroup_t *g = loop->group;
  if (UMO_LIKELY(!g->pausing.load(std::memory_order_acquire))) return false;
  std::lock_guard<std::mutex> l(g->plock);
  return g->pausing.load(std::memory_order_relaxed) && g->holder != loop;
}

static void checkpause(umo_loop_t *loop) {
  umo_loopgroup_t *g = loop->group;
  if (UMO_LIKELY(!g->pausing.load(std::memory_order_acquire))) return;
  std::unique_lock<std::mutex> l(g->plock);
  while (g->pausing.load(std::memory_order_relaxed) && g->holder != loop) {
    uint64_t gen = g->generation;
    g->parked++;
    g->parkedcv.notify_all();
    g->resumecv.wait(l, [&] { return g->generation != gen; });
    g->parked--;
  }
}

bool umo__loopgroup_pause(umo_loopgroup_t *g, umo_loop_t *except) {
  REQUIRE(UMO_MAGIC_VALID(g, GROUP_MAGIC));
  unsigned others;
  {
    std::lock_guard<std::mutex> l(g->plock);
    if (g->held) return false;
    g->held = true;
    g->holder = except;
    g->pausing.store(true, std::memory_order_release);
  }
  others = 0;
  for (unsigned i = 0; i < g->n; i++) {
    if (g->loops[i] == except) continue;
    others++;
    umo__loop_kick(g->loops[i]);
  }
  std::unique_lock<std::mutex> l(g->plock);
  g->parkedcv.wait(l, [&] { return g->parked >= others; });
  return true;
}

void umo__loopgroup_resume(umo_loopgroup_t *g) {
  REQUIRE(UMO_MAGIC_VALID(g, GROUP_MAGIC));
  std::lock_guard<std::mutex> l(g->plock);
  REQUIRE(g->held);
  g->held = false;
  g->holder = nullptr;
  g->pausing.store(false, std::memory_order_release);
  g->generation++;
  g->resumecv.notify_all();
}

// --- The loop ---

void umo__loop_acceptappsignals(bool on) { accept_app_signals.store(on); }

static void drain_incoming(umo_loop_t *loop) {
  if (!loop->pending.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(loop->inlock);
  if (loop->local.empty()) {
    loop->local.swap(loop->incoming);
  } else {
    loop->local.insert(loop->local.end(), loop->incoming.begin(), loop->incoming.end());
    loop->incoming.clear();
  }
  loop->pending.store(false, std::memory_order_relaxed);
}

// Runs the posts queued so far; posts made meanwhile wait for the next round.
static bool run_posts(umo_loop_t *loop) {
  if (loop->local.empty()) return false;
  loop->running.swap(loop->local);
  for (size_t i = 0; i < loop->running.size(); i++) {
    checkpause(loop);
    loop->running[i].fn(loop->running[i].arg);
  }
  loop->running.clear();
  return !loop->local.empty();
}

// Runs the round's end-of-round work; true when there was some (it may have made
// tasks ready, so the loop must not sleep before running them).
static bool run_roundend(umo_loop_t *loop) {
  if (loop->roundend.empty()) return false;
  loop->roundrun.swap(loop->roundend);
  for (size_t i = 0; i < loop->roundrun.size(); i++) {
    checkpause(loop);
    loop->roundrun[i].fn(loop->roundrun[i].arg);
  }
  loop->roundrun.clear();
  return true;
}

static int next_timeout(umo_loop_t *loop) {
  // Called with the timer lock held.
  if (loop->heap.empty()) return -1;
  uint64_t due = loop->heap[0]->due, now = umo__loop_clock();
  if (due <= now) return 0;
  uint64_t ms = (due - now + 999999u) / 1000000u;
  return ms > 3600000u ? 3600000 : int(ms);
}

static void dispatch_fds(umo_loop_t *loop, struct epoll_event *evs, int n) {
  for (int i = 0; i < n; i++) {
    watch *w = static_cast<watch *>(evs[i].data.ptr);
    if (w == nullptr) {
      uint64_t v;
      (void)!read(loop->evfd, &v, sizeof(v));
      continue;
    }
    checkpause(loop);
    if (w->dead.load(std::memory_order_acquire)) continue;
    w->cb(w->arg, evs[i].events);
  }
  if (!loop->dead.empty()) {
    std::lock_guard<std::mutex> g(loop->fdlock);
    for (watch *w : loop->dead) retire_watch(loop, w);
    loop->dead.clear();
  }
}

static void *loop_main(void *arg) {
  umo_loop_t *loop = static_cast<umo_loop_t *>(arg);
  umo_loopgroup_t *group = loop->group;
  current_loop = loop;
  char name[16];
  snprintf(name, sizeof(name), "umo-loop-%u", loop->index);
  pthread_setname_np(pthread_self(), name);

  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  loop->waitmask = mask;
  sigdelset(&loop->waitmask, SIGHUP);
  sigdelset(&loop->waitmask, SIGINT);
  sigdelset(&loop->waitmask, SIGTERM);

  struct epoll_event evs[MAX_EVENTS];
  for (;;) {
    checkpause(loop);
    loop->now.store(uint32_t(time(nullptr)), std::memory_order_relaxed);
    drain_incoming(loop);
    bool more = run_posts(loop);
    if (loop->stop.load(std::memory_order_acquire)) {
      // Everything that could post is gone; finish what was posted and leave.
      drain_incoming(loop);
      more = run_roundend(loop) || more;
      if (!more && loop->local.empty()) break;
      continue;
    }
    more = group->run(loop->sched, loop) || more;
    more = run_roundend(loop) || more;

    int timeout;
    {
      std::lock_guard<std::mutex> g(loop->timerlock);
      timeout = more ? 0 : next_timeout(loop);
      if (timeout != 0) {
        loop->sleeping.store(true, std::memory_order_seq_cst);
        if (loop->pending.load(std::memory_order_seq_cst) ||
            group->pausing.load(std::memory_order_seq_cst) ||
            loop->stop.load(std::memory_order_seq_cst) || !loop->local.empty() ||
            !loop->roundend.empty())
          timeout = 0;
      }
    }
    int n = epoll_pwait(loop->epfd, evs, MAX_EVENTS, timeout,
                        accept_app_signals.load(std::memory_order_relaxed) ? &loop->waitmask : nullptr);
    loop->sleeping.store(false, std::memory_order_relaxed);
    if (n < 0) {
      if (errno != EINTR) FATAL_ERROR("epoll_wait: %s", strerror(errno));
      n = 0;
    }
    dispatch_fds(loop, evs, n);
    run_timers(loop);
  }
  current_loop = nullptr;
  return nullptr;
}

// --- Groups ---

static void loop_free(umo_loop_t *loop) {
  for (auto &kv : loop->fds) delete_watch(loop, kv.second);
  for (watch *w : loop->dead) delete_watch(loop, w);
  for (watch *w : loop->spare) delete_watch(loop, w);
  if (loop->epfd >= 0) close(loop->epfd);
  if (loop->evfd >= 0) close(loop->evfd);
  umo_mem_t *mctx = loop->group->mctx;
  loop->magic = 0;
  loop->~umo_loop();
  umo__mem_put(mctx, loop, sizeof(umo_loop_t), __FILE__, __LINE__);
}

umo_result_t umo__loopgroup_create(umo_mem_t *mctx, umo_taskmgr_t *mgr, unsigned int nloops,
                                   umo_loop_runfn_t run, void *const *scheds,
                                   umo_loopgroup_t **groupp) {
  REQUIRE(mctx != nullptr && nloops > 0 && run != nullptr && groupp != nullptr && *groupp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(umo_loopgroup_t));
  umo_loopgroup_t *g = new (mem) umo_loopgroup_t;
  umo_mem_attach(mctx, &g->mctx);
  g->mgr = mgr;
  g->run = run;
  g->cap = nloops;
  g->loops = static_cast<umo_loop_t **>(umo_mem_get(mctx, nloops * sizeof(umo_loop_t *)));
  umo_result_t result = UMO_R_SUCCESS;
  unsigned made = 0;
  for (; made < nloops; made++) {
    umo_loop_t *loop = new (umo_mem_get(mctx, sizeof(umo_loop_t))) umo_loop_t;
    loop->group = g;
    loop->index = made;
    loop->sched = scheds != nullptr ? scheds[made] : nullptr;
    loop->epfd = epoll_create1(EPOLL_CLOEXEC);
    loop->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (loop->epfd < 0 || loop->evfd < 0) {
      result = umo_result_fromerrno(errno);
      loop_free(loop);
      break;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->evfd, &ev) < 0) {
      result = umo_result_fromerrno(errno);
      loop_free(loop);
      break;
    }
    g->loops[made] = loop;
  }
  g->n = made;
  if (result == UMO_R_SUCCESS) {
    for (unsigned i = 0; i < made; i++) {
      if (pthread_create(&g->loops[i]->thread, nullptr, loop_main, g->loops[i]) != 0) {
        result = UMO_R_NOTHREADS;
        break;
      }
      g->loops[i]->started = true;
    }
  }
  g->magic = GROUP_MAGIC;
  if (result != UMO_R_SUCCESS) {
    umo__loopgroup_destroy(&g);
    return result;
  }
  *groupp = g;
  return UMO_R_SUCCESS;
}

void umo__loopgroup_destroy(umo_loopgroup_t **groupp) {
  REQUIRE(groupp != nullptr && UMO_MAGIC_VALID(*groupp, GROUP_MAGIC));
  umo_loopgroup_t *g = *groupp;
  *groupp = nullptr;
  for (unsigned i = 0; i < g->n; i++) {
    INSIST(current_loop != g->loops[i]);
    g->loops[i]->stop.store(true, std::memory_order_seq_cst);
    umo__loop_kick(g->loops[i]);
  }
  for (unsigned i = 0; i < g->n; i++) {
    if (g->loops[i]->started) pthread_join(g->loops[i]->thread, nullptr);
    loop_free(g->loops[i]);
  }
  umo_mem_t *mctx = g->mctx;
  umo__mem_put(mctx, g->loops, g->cap * sizeof(umo_loop_t *), __FILE__, __LINE__);
  g->magic = 0;
  g->~umo_loopgroup_t();
  umo_mem_putanddetach(&mctx, g, sizeof(umo_loopgroup_t));
}

unsigned int umo__loopgroup_count(umo_loopgroup_t *g) {
  REQUIRE(UMO_MAGIC_VALID(g, GROUP_MAGIC));
  return g->n;
}

umo_loop_t *umo__loopgroup_loop(umo_loopgroup_t *g, unsigned int index) {
  REQUIRE(UMO_MAGIC_VALID(g, GROUP_MAGIC));
  REQUIRE(index < g->n);
  return g->loops[index];
}

void umo__loopgroup_kickall(umo_loopgroup_t *g) {
  REQUIRE(UMO_MAGIC_VALID(g, GROUP_MAGIC));
  for (unsigned i = 0; i < g->n; i++) umo__loop_kick(g->loops[i]);
}
