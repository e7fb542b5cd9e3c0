// Counter updates: the inline common case and the general path it hands over to
// (a thread's first update) must count alike, on every stripe.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stats.h>

namespace {

struct Update {
  umo_statscounter_t counter;
  int delta;  // +1 increment, -1 decrement
};

// Runs updates on a new thread: its first update takes the general path (the
// thread has no stripe yet), the others the inline one.
void run_on_new_thread(umo_stats_t *s, const std::vector<Update> &updates) {
  std::thread t([&] {
    for (const Update &u : updates) {
      if (u.delta > 0)
        umo_stats_increment(s, u.counter);
      else
        umo_stats_decrement(s, u.counter);
    }
  });
  t.join();
}

TEST(StatsUpdate, FirstAndLaterUpdatesCountAlike) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_stats_t *s = nullptr;
  // Nine counters: the blocks of a stripe span more than one cache line.
  ASSERT_EQ(umo_stats_create(m, &s, 9), UMO_R_SUCCESS);
  // Each case starts on a fresh thread with the given updates.
  const std::vector<std::vector<Update>> cases = {
      {{0, +1}},                          // the first update only
      {{8, +1}, {8, +1}, {8, +1}},        // first, then inline, last counter
      {{3, -1}, {3, +1}, {3, +1}},        // a decrement first
      {{5, +1}, {0, +1}, {8, +1}, {5, -1}},
  };
  int64_t want[9] = {};
  for (const auto &c : cases) {
    run_on_new_thread(s, c);
    for (const Update &u : c) want[u.counter] += u.delta;
    for (int i = 0; i < 9; i++)
      EXPECT_EQ(umo_stats_get(s, i), static_cast<uint64_t>(want[i])) << "counter " << i;
  }
  // Many threads at once: whichever stripes they share, nothing is lost.
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; t++)
    threads.emplace_back([s] {
      for (int i = 0; i < 1000; i++) umo_stats_increment(s, 7);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(umo_stats_get(s, 7), 24000u);
  umo_stats_detach(&s);
  umo_mem_destroy(&m);
}

TEST(StatsUpdateDeathTest, CounterOutOfRangeStops) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_stats_t *s = nullptr;
  ASSERT_EQ(umo_stats_create(m, &s, 4), UMO_R_SUCCESS);
  umo_stats_increment(s, 0);  // this thread has its stripe: the checks below are inline
  EXPECT_DEATH(umo_stats_increment(s, 4), "");
  EXPECT_DEATH(umo_stats_increment(s, -1), "");
  EXPECT_DEATH(umo_stats_decrement(nullptr, 0), "");
  umo_stats_detach(&s);
  umo_mem_destroy(&m);
}

}  // namespace
