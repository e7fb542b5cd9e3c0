// Read-side sections and retirement: a retired callback waits for every reader
// inside a section that began before the retirement (however many polls, scans and
// retirements by other threads come in between), nested sections hold until the
// outermost exit, barrier runs everything retired before it, and readers racing
// many retiring writers never see memory freed under them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <dns/db.h>

namespace {

void set_flag(void *a, void *) { static_cast<std::atomic<bool> *>(a)->store(true); }
void count(void *a, void *) { static_cast<std::atomic<int> *>(a)->fetch_add(1); }

// A reader on its own thread, held inside a section (depth levels deep) until
// told to leave.
struct HeldReader {
  std::atomic<bool> inside{false}, leave{false};
  std::thread t;
  explicit HeldReader(int depth) {
    t = std::thread([this, depth] {
      for (int i = 0; i < depth; i++) dns__rcu_enter();
      inside.store(true);
      while (!leave.load()) std::this_thread::yield();
      for (int i = 0; i < depth; i++) dns__rcu_exit();
    });
    while (!inside.load()) std::this_thread::yield();
  }
  void release() {
    leave.store(true);
    t.join();
  }
};

// Everything that makes the domain scan its readers: polls (own list past its
// threshold, and the periodic sweep of every list) and a retirement burst.
void churn(std::atomic<int> *filler) {
  for (int i = 0; i < 200; i++) dns__rcu_retire(count, filler, nullptr);
  for (int i = 0; i < 600; i++) dns__rcu_poll();
}

TEST(Rcu, RetiredWaitsForReadersPresentBeforeIt) {
  for (int depth : {1, 3}) {
    SCOPED_TRACE(depth);
    HeldReader reader(depth);
    std::atomic<bool> ran{false};
    std::atomic<int> filler{0};
    dns__rcu_retire(set_flag, &ran, nullptr);
    churn(&filler);
    // Another thread scanning too (its own slot, its own lists).
    std::thread other([&filler] { churn(&filler); });
    other.join();
    EXPECT_FALSE(ran.load());
    reader.release();
    dns__rcu_barrier();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(filler.load(), 400);
  }
}

TEST(Rcu, NestedSectionHoldsUntilOutermostExit) {
  std::atomic<bool> ran{false};
  std::atomic<bool> retired{false}, done{false};
  std::atomic<int> filler{0};
  dns__rcu_enter();
  dns__rcu_enter();
  std::thread writer([&] {
    dns__rcu_retire(set_flag, &ran, nullptr);
    retired.store(true);
    churn(&filler);
    done.store(true);
  });
  while (!retired.load()) std::this_thread::yield();
  dns__rcu_exit();  // still inside the outer section
  while (!done.load()) std::this_thread::yield();
  EXPECT_FALSE(ran.load());
  dns__rcu_exit();
  writer.join();
  dns__rcu_barrier();
  EXPECT_TRUE(ran.load());
}

// Objects swapped out of shared slots by several writers and retired; readers
// check every object they reach is still live. Freed memory is poisoned before
// it is released, so an early run shows as a dead object (or, under the address
// sanitizer, as a use after free).
constexpr uint64_t kLive = 0x4c49564541424c45ull;
struct Obj {
  std::atomic<uint64_t> magic{kLive};
  uint64_t payload;
};
std::atomic<long> freed{0};
void free_obj(void *a, void *) {
  auto *o = static_cast<Obj *>(a);
  o->magic.store(0, std::memory_order_relaxed);
  delete o;
  freed.fetch_add(1);
}

TEST(Rcu, ReadersNeverSeeRetiredMemoryFreed) {
  constexpr int kSlotsN = 8, kWriters = 4, kReaders = 4, kSwaps = 20000;
  std::atomic<Obj *> slots[kSlotsN];
  for (auto &s : slots) s.store(new Obj{kLive, 0});
  std::atomic<bool> stop{false};
  std::atomic<long> dead{0};
  freed.store(0);

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++)
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        dns__rcu_enter();
        for (auto &s : slots) {
          Obj *o = s.load(std::memory_order_acquire);
          if (o->magic.load(std::memory_order_relaxed) != kLive) dead.fetch_add(1);
          std::this_thread::yield();
          if (o->magic.load(std::memory_order_relaxed) != kLive) dead.fetch_add(1);
        }
        dns__rcu_exit();
      }
    });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSwaps; i++) {
        Obj *n = new Obj{kLive, uint64_t(i)};
        Obj *old = slots[(i + w) % kSlotsN].exchange(n, std::memory_order_acq_rel);
        dns__rcu_retire(free_obj, old, nullptr);
        dns__rcu_poll();
      }
    });
  for (auto &t : writers) t.join();
  stop.store(true);
  for (auto &t : readers) t.join();
  dns__rcu_barrier();
  EXPECT_EQ(dead.load(), 0);
  EXPECT_EQ(freed.load(), long(kWriters) * kSwaps);
  for (auto &s : slots) delete s.load();
}

// synchronize returns only after every reader present at its call has left.
TEST(Rcu, SynchronizeWaitsForPresentReaders) {
  HeldReader reader(1);
  std::atomic<bool> returned{false};
  std::thread waiter([&returned] {
    dns__rcu_synchronize();
    returned.store(true);
  });
  std::atomic<int> filler{0};
  churn(&filler);
  EXPECT_FALSE(returned.load());
  reader.release();
  waiter.join();
  EXPECT_TRUE(returned.load());
  dns__rcu_barrier();
}

}  // namespace
