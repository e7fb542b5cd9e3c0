// The application context: run's results for each way of ending it, onrun events,
// and running again after a reload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <umo/app.h>
#include <umo/event.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/task.h>

namespace {

// Runs the application context against a real task manager and checks what umo_app_run returns for
// each way of ending it. Actions registered with umo_app_onrun are delivered on tasks once the run
// begins; one of them ends the run from there, while the test thread waits inside umo_app_run.
// Results come back through a shared runstate, and since an action may still be pending when the
// run returns, the test polls for it, sleeping 1 ms between up to 20000 tries.
template <class P> bool eventually(P pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The raise_ values signal the calling thread, here the one executing the action, while kill_hup
// signals the whole process and lets the system choose the thread. Both routes must end the run.
enum class how { raise_hup, reload, shutdown, raise_term, raise_int, kill_hup };

struct runstate {
  how trigger;
  umo_mem_t *mctx = nullptr;
  umo_task_t *task = nullptr;
  std::atomic<int> onruns{0};
  std::atomic<bool> wrong_type{false};
  // Not atomic: it is written before onruns is incremented, and the test reads it after seeing the
  // count reach 2, which orders the two accesses.
  umo_result_t late_onrun = UMO_R_SUCCESS;
};

void fire(how h) {
  switch (h) {
    case how::raise_hup: raise(SIGHUP); break;
    case how::reload: umo_app_reload(); break;
    case how::shutdown: umo_app_shutdown(); break;
    case how::raise_term: raise(SIGTERM); break;
    case how::raise_int: raise(SIGINT); break;
    case how::kill_hup: kill(getpid(), SIGHUP); break;
  }
}

void quiet_action(umo_task_t *, umo_event_t *ev) {
  auto *s = static_cast<runstate *>(ev->ev_arg);
  if (ev->ev_type != UMO_APPEVENT_RUN) s->wrong_type = true;
  s->onruns++;
  umo_event_free(&ev);
}

void trigger_action(umo_task_t *task, umo_event_t *ev) {
  auto *s = static_cast<runstate *>(ev->ev_arg);
  if (ev->ev_type != UMO_APPEVENT_RUN) s->wrong_type = true;
  // Tried while the application is running, so it must be refused; firing the trigger first could
  // end the run before this call.
  s->late_onrun = umo_app_onrun(s->mctx, task, quiet_action, s);
  s->onruns++;
  fire(s->trigger);
  umo_event_free(&ev);
}

void shutdown_action(umo_task_t *, umo_event_t *ev) {
  umo_app_shutdown();
  umo_event_free(&ev);
}

struct AppTest : ::testing::Test {
  umo_mem_t *mctx = nullptr;
  void SetUp() override { ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS); }
  void TearDown() override {
    // Catches events an action failed to free and registrations that umo_app_finish left behind.
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_detach(&mctx);
  }
};

TEST_F(AppTest, RunReturnsReloadOrSuccessByHowItEnds) {
  struct row {
    const char *name;
    how trigger;
    umo_result_t expect;
  } rows[] = {
      {"SIGHUP raised on a worker", how::raise_hup, UMO_R_RELOAD},
      {"SIGHUP to the process", how::kill_hup, UMO_R_RELOAD},
      {"umo_app_reload", how::reload, UMO_R_RELOAD},
      {"umo_app_shutdown", how::shutdown, UMO_R_SUCCESS},
      {"SIGTERM raised on a worker", how::raise_term, UMO_R_SUCCESS},
      {"SIGINT raised on a worker", how::raise_int, UMO_R_SUCCESS},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(umo_app_start(), UMO_R_SUCCESS);
    umo_taskmgr_t *mgr = nullptr;
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &mgr), UMO_R_SUCCESS);
    runstate s;
    s.trigger = r.trigger;
    s.mctx = mctx;
    umo_task_t *t1 = nullptr, *t2 = nullptr;
    ASSERT_EQ(umo_task_create(mgr, 0, &t1), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(mgr, 0, &t2), UMO_R_SUCCESS);
    ASSERT_EQ(umo_app_onrun(mctx, t1, quiet_action, &s), UMO_R_SUCCESS);
    ASSERT_EQ(umo_app_onrun(mctx, t2, trigger_action, &s), UMO_R_SUCCESS);
    EXPECT_EQ(umo_app_run(), r.expect);
    // The trigger on t2 can end the run before quiet_action has run on t1, so the count may lag
    // behind the return.
    EXPECT_TRUE(eventually([&] { return s.onruns.load() == 2; }));
    EXPECT_EQ(s.late_onrun, UMO_R_ALREADYRUNNING);
    EXPECT_FALSE(s.wrong_type.load());

    if (r.expect == UMO_R_RELOAD) {
      // The caller reloads and runs again; onrun events are not repeated.
      umo_event_t *ev = umo_event_allocate(mctx, nullptr, 0x4E430000u, shutdown_action, nullptr,
                                           sizeof(umo_event_t));
      umo_task_send(t1, &ev);
      EXPECT_EQ(umo_app_run(), UMO_R_SUCCESS);
      EXPECT_EQ(s.onruns.load(), 2);
    }
    umo_task_detach(&t1);
    umo_task_detach(&t2);
    umo_taskmgr_destroy(&mgr);
    umo_app_finish();
  }
}

TEST_F(AppTest, RunFailsWhenItCannotRun) {
  EXPECT_NE(umo_app_run(), UMO_R_SUCCESS);  // never started
  ASSERT_EQ(umo_app_start(), UMO_R_SUCCESS);
  umo_taskmgr_t *mgr = nullptr;
  ASSERT_EQ(umo_taskmgr_create(mctx, 1, 0, &mgr), UMO_R_SUCCESS);
  umo_task_t *t = nullptr;
  ASSERT_EQ(umo_task_create(mgr, 0, &t), UMO_R_SUCCESS);
  // An onrun registration that never gets to run is released by finish.
  ASSERT_EQ(umo_app_onrun(mctx, t, shutdown_action, nullptr), UMO_R_SUCCESS);
  umo_task_detach(&t);
  // Finish comes before the manager is destroyed, so the pending registration for t is released
  // while its manager still exists.
  umo_app_finish();
  umo_taskmgr_destroy(&mgr);
}

}  // namespace
