// The application context: signal handling and the main thread's wait.
//
// The three application signals are blocked everywhere and taken by the waiting
// thread with sigwait. A signal can still land on a worker: one raised there
// (raise() is thread-directed) or one sent to the process while a loop sits in its
// wait, where the loops accept them. The handler then passes it on to the waiting
// thread with tgkill, so it ends up in sigwait all the same.
#include <umo/app.h>

#include <csignal>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <umo/assertions.h>
#include <umo/loop.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/task.h>

namespace {

std::mutex lock;
bool started = false;
bool running = false;
bool ran = false;  // the onrun events have been posted
umo_eventlist_t onrun;
sigset_t appsigs;
sigset_t saved_mask;
struct sigaction saved_hup, saved_int, saved_term, saved_pipe;

std::atomic<bool> want_shutdown{false};
std::atomic<pid_t> waiter{0};       // thread that receives forwarded signals
std::atomic<pid_t> blocked_tid{0};  // thread inside umo_app_block
thread_local bool blocked_here = false;

pid_t gettid_() { return pid_t(syscall(SYS_gettid)); }

void forward(int sig) {
  int saved = errno;
  pid_t self = gettid_();
  if (self == blocked_tid.load()) {
    // A blocking call asked to be interruptible: behave as if we were not here.
    signal(sig, SIG_DFL);
    syscall(SYS_tgkill, getpid(), self, sig);
  } else {
    pid_t to = waiter.load();
    if (to != 0 && to != self) syscall(SYS_tgkill, getpid(), to, sig);
  }
  errno = saved;
}

bool install(int sig, struct sigaction *saved) {
  struct sigaction sa;
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, saved) == 0;
}

void drain_pending() {
  struct timespec zero = {0, 0};
  while (sigtimedwait(&appsigs, nullptr, &zero) > 0) {
  }
}

}  // namespace

umo_result_t umo__app_start(void) {
  std::lock_guard<std::mutex> g(lock);
  if (started) return UMO_R_SUCCESS;
  sigemptyset(&appsigs);
  sigaddset(&appsigs, SIGHUP);
  sigaddset(&appsigs, SIGINT);
  sigaddset(&appsigs, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &appsigs, &saved_mask) != 0) return UMO_R_UNEXPECTED;
  struct sigaction ign;
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ign.sa_flags = 0;
  if (!install(SIGHUP, &saved_hup) || !install(SIGINT, &saved_int) || !install(SIGTERM, &saved_term) ||
      sigaction(SIGPIPE, &ign, &saved_pipe) != 0) {
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    return UMO_R_UNEXPECTED;
  }
  UMO_LIST_INIT(onrun);
  want_shutdown.store(false);
  waiter.store(gettid_());
  ran = false;
  running = false;
  started = true;
  umo__loop_acceptappsignals(true);
  return UMO_R_SUCCESS;
}

umo_result_t umo__app_onrun(umo_mem_t *mctx, umo_task_t *task, umo_taskaction_t action, void *arg) {
  REQUIRE(mctx != nullptr && task != nullptr && action != nullptr);
  std::lock_guard<std::mutex> g(lock);
  if (ran) return UMO_R_ALREADYRUNNING;
  umo_task_t *held = nullptr;
  umo_task_attach(task, &held);
  umo_event_t *ev = umo_event_allocate(mctx, held, UMO_APPEVENT_RUN, action, arg, sizeof(umo_event_t));
  if (ev == nullptr) {
    umo_task_detach(&held);
    return UMO_R_NOMEMORY;
  }
  UMO_LIST_APPEND(onrun, ev, ev_link);
  return UMO_R_SUCCESS;
}

umo_result_t umo__app_run(void) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (!started) return UMO_R_UNEXPECTED;
    if (running) return UMO_R_ALREADYRUNNING;
    running = true;
    waiter.store(gettid_());
    if (!ran) {
      ran = true;
      umo_event_t *ev;
      while ((ev = UMO_LIST_HEAD(onrun)) != nullptr) {
        UMO_LIST_UNLINK(onrun, ev, ev_link);
        umo_task_t *task = static_cast<umo_task_t *>(ev->ev_sender);
        umo_task_sendanddetach(&task, &ev);
      }
    }
  }
  // Run may come from another thread than start did.
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &appsigs, &old);

  umo_result_t result;
  for (;;) {
    if (want_shutdown.load()) {
      result = UMO_R_SUCCESS;
      break;
    }
    int sig = 0;
    int r = sigwait(&appsigs, &sig);
    if (r == EINTR) continue;
    if (r != 0) {
      result = UMO_R_UNEXPECTED;
      break;
    }
    if (sig == SIGINT || sig == SIGTERM) {
      want_shutdown.store(true);
      result = UMO_R_SUCCESS;
      break;
    }
    if (sig == SIGHUP && !want_shutdown.load()) {
      result = UMO_R_RELOAD;
      break;
    }
  }
  if (result == UMO_R_SUCCESS) drain_pending();  // the wake-up of a shutdown request
  std::lock_guard<std::mutex> g(lock);
  running = false;
  return result;
}

umo_result_t umo__app_shutdown(void) {
  pid_t to = waiter.load();
  if (to == 0) return UMO_R_UNEXPECTED;
  if (!want_shutdown.exchange(true)) syscall(SYS_tgkill, getpid(), to, SIGTERM);
  return UMO_R_SUCCESS;
}

umo_result_t umo_app_reload(void) {
  pid_t to = waiter.load();
  if (to == 0) return UMO_R_UNEXPECTED;
  if (syscall(SYS_tgkill, getpid(), to, SIGHUP) != 0) return umo_result_fromerrno(errno);
  return UMO_R_SUCCESS;
}

void umo_app_finish(void) {
  umo_eventlist_t unposted;
  {
    std::lock_guard<std::mutex> g(lock);
    if (!started) return;
    REQUIRE(!running);
    started = false;
    umo__loop_acceptappsignals(false);
    waiter.store(0);
    drain_pending();
    sigaction(SIGHUP, &saved_hup, nullptr);
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGTERM, &saved_term, nullptr);
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    unposted = onrun;
    UMO_LIST_INIT(onrun);
  }
  umo_event_t *ev;
  while ((ev = UMO_LIST_HEAD(unposted)) != nullptr) {
    UMO_LIST_UNLINK(unposted, ev, ev_link);
    umo_task_t *task = static_cast<umo_task_t *>(ev->ev_sender);
    umo_task_detach(&task);
    umo_event_free(&ev);
  }
}

void umo_app_block(void) {
  REQUIRE(!blocked_here);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  blocked_here = true;
  blocked_tid.store(gettid_());
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

void umo_app_unblock(void) {
  REQUIRE(blocked_here);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  blocked_tid.store(0);
  blocked_here = false;
}
