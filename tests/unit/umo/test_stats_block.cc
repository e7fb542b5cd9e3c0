// A thread's block of a counter set: updates through it count as the set's own
// updates do, whether the block was the thread's first use of the set (the
// general path) or not, and a block used from another thread loses nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stats.h>

namespace {

TEST(StatsBlock, CountsAsIncrement) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_stats_t *s = nullptr;
  ASSERT_EQ(umo_stats_create(m, &s, 9), UMO_R_SUCCESS);  // stripes wider than a line

  struct Case {
    const char *what;
    bool increment_first;  // the thread's first use of the set is an increment
    std::vector<umo_statscounter_t> viablock;
    std::vector<umo_statscounter_t> viaincrement;
  };
  const std::vector<Case> cases = {
      {"block first", false, {0, 8, 8}, {8}},
      {"increment first", true, {3}, {3, 5}},
      {"block only, last counter", false, {8, 8, 8, 8}, {}},
  };
  uint64_t want[9] = {};
  for (const Case &c : cases) {
    std::thread t([&] {
      if (c.increment_first) umo_stats_increment(s, 0);
      umo_statsblock_t *block = umo_stats_block(s);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(umo_stats_block(s), block) << c.what << ": the thread keeps its block";
      for (umo_statscounter_t k : c.viablock) umo_statsblock_increment(block, k);
      for (umo_statscounter_t k : c.viaincrement) umo_stats_increment(s, k);
    });
    t.join();
    if (c.increment_first) want[0]++;
    for (umo_statscounter_t k : c.viablock) want[k]++;
    for (umo_statscounter_t k : c.viaincrement) want[k]++;
    for (int i = 0; i < 9; i++) EXPECT_EQ(umo_stats_get(s, i), want[i]) << c.what << " " << i;
  }

  // One thread's block updated from many threads, with their own updates.
  umo_statsblock_t *block = umo_stats_block(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        umo_statsblock_increment(block, 6);
        umo_stats_increment(s, 6);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(umo_stats_get(s, 6), want[6] + 16000u);
  umo_stats_detach(&s);
  umo_mem_destroy(&m);
}

TEST(StatsBlockDeathTest, InvalidSetStops) {
  EXPECT_DEATH((void)umo_stats_block(nullptr), "");
}

}  // namespace
