// Worker loops: fd watches retired with and without the epoll removal, and the
// safety of a retired record when the kernel still holds its file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <umo/loop.h>
#include <umo/mem.h>
#include <umo/result.h>

namespace {

template <class P> bool eventually(P pred) {
  for (int i = 0; i < 5000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool no_work(void *, umo_loop_t *) { return false; }

struct fixture {
  umo_mem_t *mctx = nullptr;
  umo_loopgroup_t *group = nullptr;
  umo_loop_t *loop = nullptr;
  fixture() {
    EXPECT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    void *scheds[1] = {nullptr};
    EXPECT_EQ(umo__loopgroup_create(mctx, nullptr, 1, no_work, scheds, &group), UMO_R_SUCCESS);
    loop = umo__loopgroup_loop(group, 0);
  }
  ~fixture() {
    umo__loopgroup_destroy(&group);
    umo_mem_destroy(&mctx);
  }
  // Runs fn on the loop's thread and waits for it.
  template <class F> void on_loop(F fn) {
    struct call {
      F *fn;
      std::atomic<bool> done{false};
    } c{&fn};
    umo__loop_post(
        loop,
        [](void *arg) {
          auto *c = static_cast<call *>(arg);
          (*c->fn)();
          c->done.store(true);
        },
        &c);
    ASSERT_TRUE(eventually([&] { return c.done.load(); }));
  }
};

struct counter {
  std::atomic<int> calls{0};
};

void count_cb(void *arg, uint32_t) { static_cast<counter *>(arg)->calls++; }

// Level-triggered read watch on a fresh pipe; returns {read end, write end}.
void watched_pipe(fixture &f, counter *c, int fds[2]) {
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(umo__loop_watch(f.loop, fds[0], EPOLLIN, count_cb, c), UMO_R_SUCCESS);
}

}  // namespace

TEST(LoopWatch, RetiredWatchesGetNoCallbacksAndTheirNumbersWorkAgain) {
  // Both ways of retiring: the explicit removal, and the one that leaves it to close.
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing" : "unwatch");
    fixture f;
    counter first, second;
    int a[2], b[2];
    f.on_loop([&] {
      watched_pipe(f, &first, a);
      EXPECT_EQ(closing ? umo__loop_unwatchclosing(f.loop, a[0]) : umo__loop_unwatch(f.loop, a[0]),
                UMO_R_SUCCESS);
      EXPECT_EQ(umo__loop_unwatch(f.loop, a[0]), UMO_R_NOTFOUND);
      close(a[0]);
      // The next pipe takes the same number; its watch must not find an old entry.
      watched_pipe(f, &second, b);
      EXPECT_EQ(b[0], a[0]);
    });
    ASSERT_EQ(write(b[1], "x", 1), 1);
    EXPECT_TRUE(eventually([&] { return second.calls.load() > 0; }));
    EXPECT_EQ(first.calls.load(), 0);
    f.on_loop([&] { EXPECT_EQ(umo__loop_unwatchclosing(f.loop, b[0]), UMO_R_SUCCESS); });
    close(b[0]);
    close(b[1]);
    close(a[1]);
  }
}

TEST(LoopWatch, RecordOfAFileStillOpenElsewhereIsNeverFreedMemory) {
  // A descriptor closed without the removal while a copy keeps the file open leaves
  // its kernel entry behind. Its events must land on a live record: at worst a
  // spurious wake-up of a later watch, never a call through the retired one.
  fixture f;
  counter first, later;
  int a[2], copy = -1, b[2];
  f.on_loop([&] {
    watched_pipe(f, &first, a);
    copy = dup(a[0]);
    EXPECT_EQ(umo__loop_unwatchclosing(f.loop, a[0]), UMO_R_SUCCESS);
    close(a[0]);
  });
  // Let the retirement finish (it waits for the end of a batch), then reuse the record.
  ASSERT_EQ(write(a[1], "x", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.on_loop([&] { watched_pipe(f, &later, b); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(first.calls.load(), 0);
  f.on_loop([&] { EXPECT_EQ(umo__loop_unwatch(f.loop, b[0]), UMO_R_SUCCESS); });
  close(copy);  // the stale entry leaves with the file
  for (int fd : {a[1], b[0], b[1]}) close(fd);
}
