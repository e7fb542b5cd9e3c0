#pragma once
// Counter sets: a fixed number of 64-bit counters updated with relaxed atomics
// from any thread (statistics need no ordering), dumped in index order.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <umo/types.h>

typedef int umo_statscounter_t;
typedef void (*umo_statsdumper_t)(umo_statscounter_t counter, uint64_t value, void *arg);

// Dump option: report every counter, zero values too (by default they are skipped).
#define UMO_STATSDUMP_VERBOSE 0x00000001u

umo_result_t umo_stats_create(umo_mem_t *mctx, umo_stats_t **statsp, int ncounters);
void umo_stats_attach(umo_stats_t *stats, umo_stats_t **statsp);
// Drops a reference and clears *statsp; the last one frees the set.
void umo_stats_detach(umo_stats_t **statsp);
int umo_stats_ncounters(umo_stats_t *stats);
inline void umo_stats_increment(umo_stats_t *stats, umo_statscounter_t counter);
inline void umo_stats_decrement(umo_stats_t *stats, umo_statscounter_t counter);
void umo_stats_set(umo_stats_t *stats, umo_statscounter_t counter, uint64_t value);
uint64_t umo_stats_get(umo_stats_t *stats, umo_statscounter_t counter);
void umo_stats_dump(umo_stats_t *stats, umo_statsdumper_t dump_fn, void *arg, unsigned int options);

// --- Updates, inline ----------------------------------------------------------------
// A query updates several counters, so the common case of an update is written
// out at the caller: for a thread that has its stripe, a valid set and a counter
// in range it costs a few loads and compares and one locked add (relaxed, as
// every update: counts need no ordering, and the stripe is the thread's own).
// Anything else (a thread's first update, a failed check) is left to
// umo__stats::addslow, which takes the stripe or stops at the check.
namespace umo__stats {
// The start of every set: what an update reads.
struct head {
  unsigned int magic;
  int ncounters;
  size_t stride;  // counters per stripe
  std::atomic<uint64_t> *counters;
};
// The calling thread's stripe; ~0u until its first update.
extern constinit thread_local unsigned int stripe;
constexpr unsigned int kMagic = ('S' << 24 | 't' << 16 | 'a' << 8 | 't');
[[gnu::cold]] void addslow(umo_stats_t *stats, umo_statscounter_t counter, uint64_t delta);
[[gnu::cold]] std::atomic<uint64_t> *blockslow(umo_stats_t *stats);

[[gnu::always_inline]] inline void add(umo_stats_t *stats, umo_statscounter_t counter,
                                      uint64_t delta) {
  auto *h = reinterpret_cast<head *>(stats);
  unsigned int s = stripe;
  if (__builtin_expect(s != ~0u && h != nullptr && h->magic == kMagic &&
                           static_cast<unsigned int>(counter) <
                               static_cast<unsigned int>(h->ncounters),
                       1)) {
    h->counters[(size_t)s * h->stride + (size_t)counter].fetch_add(delta,
                                                                   std::memory_order_relaxed);
    return;
  }
  addslow(stats, counter, delta);
}
}  // namespace umo__stats

[[gnu::always_inline]] inline void umo_stats_increment(umo_stats_t *stats,
                                                      umo_statscounter_t counter) {
  umo__stats::add(stats, counter, 1);
}

// A decrement may land on another stripe than the increment it undoes: the
// stripes wrap modulo 2^64 and their sum is still right (adding 2^64 - 1
// subtracts one).
[[gnu::always_inline]] inline void umo_stats_decrement(umo_stats_t *stats,
                                                      umo_statscounter_t counter) {
  umo__stats::add(stats, counter, ~uint64_t{0});
}

// --- A thread's block ----------------------------------------------------------------
// For a caller that makes several updates of one set (a request and the
// server's counters): the calling thread's stripe of the set, looked up once,
// after which an update is one add. umo_statsblock_increment(block, counter)
// counts as umo_stats_increment(stats, counter) does, without its checks: the
// caller's counter must be below the set's count. The block stays valid as
// long as the set lives; used from another thread it still counts right (every
// update is atomic and a read sums the stripes), it only shares the line.
typedef std::atomic<uint64_t> umo_statsblock_t;

[[gnu::always_inline]] inline umo_statsblock_t *umo_stats_block(umo_stats_t *stats) {
  auto *h = reinterpret_cast<umo__stats::head *>(stats);
  unsigned int s = umo__stats::stripe;
  if (__builtin_expect(s != ~0u && h != nullptr && h->magic == umo__stats::kMagic, 1))
    return h->counters + (size_t)s * h->stride;
  return umo__stats::blockslow(stats);  // the thread's first update, or a failed check
}

[[gnu::always_inline]] inline void umo_statsblock_increment(umo_statsblock_t *block,
                                                           umo_statscounter_t counter) {
  block[counter].fetch_add(1, std::memory_order_relaxed);
}
