// Arena gets: the inline common case (room left in the newest chunk) and the
// general path it hands over to (the first chunk, a new chunk, a zero size)
// must give the same slices: 16-byte aligned, never overlapping, the exact fit
// taken from the chunk in hand, and a reset that keeps one chunk for reuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <umo/mem.h>
#include <umo/result.h>

namespace {

struct Slice {
  unsigned char *p;
  size_t size;
};

TEST(ArenaGet, SlicesAlignedAndApartAcrossTheHandOver) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_arena_t *a = nullptr;
  ASSERT_EQ(umo_arena_create(m, 1024, &a), UMO_R_SUCCESS);

  struct Case {
    const char *what;
    std::vector<size_t> sizes;
    // For each get: whether it follows the previous slice in the same chunk.
    std::vector<bool> adjacent;
  };
  const std::vector<Case> cases = {
      // A first chunk, then the inline case; 1000 rounds to 1008, leaving 16.
      {"fill a chunk", {1000, 16, 1}, {false, true, false}},
      // A zero size takes no room, at the current place (the general path).
      {"zero size", {32, 0, 16}, {false, true, true}},
      // Exactly the room left: still the chunk in hand.
      {"exact fit", {512, 512, 16}, {false, true, false}},
      // Larger than a chunk: a chunk of its own.
      {"oversized", {2000, 16}, {false, false}},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(c.sizes.size(), c.adjacent.size());
    std::vector<Slice> slices;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      auto *p = static_cast<unsigned char *>(umo_arena_get(a, c.sizes[i]));
      ASSERT_NE(p, nullptr) << c.what << " get " << i;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << c.what << " get " << i;
      if (i > 0) {
        const Slice &prev = slices.back();
        size_t rounded = (prev.size + 15) & ~size_t(15);
        EXPECT_EQ(p == prev.p + rounded, c.adjacent[i]) << c.what << " get " << i;
      }
      memset(p, static_cast<int>(i + 1), c.sizes[i]);
      slices.push_back({p, c.sizes[i]});
    }
    // Every slice still holds its own bytes: none overlapped another.
    for (size_t i = 0; i < slices.size(); i++)
      for (size_t k = 0; k < slices[i].size; k++)
        ASSERT_EQ(slices[i].p[k], static_cast<unsigned char>(i + 1)) << c.what << " slice " << i;
    // The reset keeps the largest chunk: the next request's first get is its
    // start, and takes nothing more from the context.
    umo_arena_reset(a);
    size_t inuse = umo_mem_inuse(m);
    auto *first = static_cast<unsigned char *>(umo_arena_get(a, 16));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(umo_mem_inuse(m), inuse) << c.what;
    umo_arena_reset(a);
  }
  umo_arena_destroy(&a);
  EXPECT_EQ(umo_mem_inuse(m), 0u);

  // An arena reset before its first get (a request that took nothing) stays
  // empty, and its first get still takes a chunk.
  ASSERT_EQ(umo_arena_create(m, 1024, &a), UMO_R_SUCCESS);
  size_t empty = umo_mem_inuse(m);
  umo_arena_reset(a);
  umo_arena_reset(a);
  EXPECT_EQ(umo_mem_inuse(m), empty);
  auto *p = static_cast<unsigned char *>(umo_arena_get(a, 40));
  ASSERT_NE(p, nullptr);
  EXPECT_GT(umo_mem_inuse(m), empty);
  memset(p, 1, 40);
  umo_arena_destroy(&a);
  EXPECT_EQ(umo_mem_inuse(m), 0u);
  umo_mem_destroy(&m);
}

}  // namespace
