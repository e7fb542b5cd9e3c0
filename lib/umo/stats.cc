// Counter sets. Counters are striped: each set keeps one block of counters per
// stripe, every thread counts into the block of its own stripe, and reading a
// counter sums the blocks. Workers on many cores then never bounce one cache
// line between them for the counters every query touches. There is no lock, so
// a dump taken while threads count sees each counter at some recent value.
#include <umo/stats.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <type_traits>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#define STATS_MAGIC UMO_MAGIC('S', 't', 'a', 't')
#define STATS_VALID(s) ((s) != nullptr && (s)->h.magic == STATS_MAGIC)
static_assert(STATS_MAGIC == umo__stats::kMagic, "the inline updates check the same magic");

// Read by the inline updates (stats.h). A constant initial value: reading it
// needs no guard.
constinit thread_local unsigned int umo__stats::stripe = ~0u;

namespace {

constexpr size_t kLine = 64;                                   // cache line
constexpr size_t kPerLine = kLine / sizeof(std::atomic<uint64_t>);
constexpr unsigned int kMaxStripes = 16;

// One stripe per core up to kMaxStripes (a power of two), the same for every set.
unsigned int stripes() {
  static const unsigned int n = [] {
    unsigned int cores = std::thread::hardware_concurrency();
    unsigned int s = 1;
    while (s < cores && s < kMaxStripes) s <<= 1;
    return s;
  }();
  return n;
}

// The calling thread's stripe, handed out in turn on first use.
[[gnu::noinline, gnu::cold]] unsigned int first_stripe() {
  static std::atomic<unsigned int> next{0};
  umo__stats::stripe = next.fetch_add(1, std::memory_order_relaxed) & (stripes() - 1);
  return umo__stats::stripe;
}
inline unsigned int my_stripe() {
  unsigned int s = umo__stats::stripe;
  return __builtin_expect(s != ~0u, 1) ? s : first_stripe();
}

}  // namespace

// The fields the inline updates read come first (stride: counters per stripe,
// rounded up to whole cache lines). A set is standard-layout, so a pointer to
// it is a pointer to its head.
struct umo_stats {
  umo__stats::head h;
  umo_mem_t *mctx;
  std::atomic<unsigned int> references;
  unsigned int nstripes;
  void *mem;        // what was allocated (counters is aligned inside it)
  size_t memsize;
};
static_assert(std::is_standard_layout_v<umo_stats> && offsetof(umo_stats, h) == 0);

umo_result_t umo_stats_create(umo_mem_t *mctx, umo_stats_t **statsp, int ncounters) {
  REQUIRE(mctx != nullptr && statsp != nullptr && *statsp == nullptr);
  REQUIRE(ncounters > 0);
  void *mem = umo_mem_get(mctx, sizeof(umo_stats_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  size_t stride = ((size_t)ncounters + kPerLine - 1) / kPerLine * kPerLine;
  unsigned int nstripes = stripes();
  size_t count = stride * nstripes;
  size_t memsize = sizeof(std::atomic<uint64_t>) * count + kLine;
  void *cmem = umo_mem_get(mctx, memsize);
  if (cmem == nullptr) {
    umo_mem_put(mctx, mem, sizeof(umo_stats_t));
    return UMO_R_NOMEMORY;
  }
  umo_stats_t *s = new (mem) umo_stats_t();
  uintptr_t p = (reinterpret_cast<uintptr_t>(cmem) + kLine - 1) & ~(uintptr_t)(kLine - 1);
  s->h.counters = reinterpret_cast<std::atomic<uint64_t> *>(p);
  for (size_t i = 0; i < count; i++) new (&s->h.counters[i]) std::atomic<uint64_t>(0);
  s->mem = cmem;
  s->memsize = memsize;
  s->h.stride = stride;
  s->nstripes = nstripes;
  s->h.ncounters = ncounters;
  s->references = 1;
  s->mctx = nullptr;
  umo_mem_attach(mctx, &s->mctx);
  s->h.magic = STATS_MAGIC;
  *statsp = s;
  return UMO_R_SUCCESS;
}

void umo_stats_attach(umo_stats_t *stats, umo_stats_t **statsp) {
  REQUIRE(STATS_VALID(stats));
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  stats->references.fetch_add(1, std::memory_order_relaxed);
  *statsp = stats;
}

void umo_stats_detach(umo_stats_t **statsp) {
  REQUIRE(statsp != nullptr && STATS_VALID(*statsp));
  umo_stats_t *s = *statsp;
  *statsp = nullptr;
  if (s->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  s->h.magic = 0;
  umo_mem_t *mctx = s->mctx;
  umo_mem_put(mctx, s->mem, s->memsize);
  s->~umo_stats();
  umo_mem_putanddetach(&mctx, s, sizeof(umo_stats_t));
}

int umo_stats_ncounters(umo_stats_t *stats) {
  REQUIRE(STATS_VALID(stats));
  return stats->h.ncounters;
}

static std::atomic<uint64_t> *column(umo_stats_t *stats, umo_statscounter_t counter) {
  REQUIRE(STATS_VALID(stats));
  // One unsigned compare: a negative counter wraps above any count.
  REQUIRE(static_cast<unsigned int>(counter) < static_cast<unsigned int>(stats->h.ncounters));
  return &stats->h.counters[counter];
}

static std::atomic<uint64_t> &mine(umo_stats_t *stats, umo_statscounter_t counter) {
  return column(stats, counter)[(size_t)my_stripe() * stats->h.stride];
}

// The updates' general path (their common case is inline in stats.h): it takes
// the thread's stripe on its first update, and stops at a failed check.
void umo__stats::addslow(umo_stats_t *stats, umo_statscounter_t counter, uint64_t delta) {
  mine(stats, counter).fetch_add(delta, std::memory_order_relaxed);
}

// umo_stats_block's general path: it takes the thread's stripe on its first
// use, and stops at a failed check.
std::atomic<uint64_t> *umo__stats::blockslow(umo_stats_t *stats) {
  REQUIRE(STATS_VALID(stats));
  return stats->h.counters + (size_t)my_stripe() * stats->h.stride;
}

void umo_stats_set(umo_stats_t *stats, umo_statscounter_t counter, uint64_t value) {
  std::atomic<uint64_t> *c = column(stats, counter);
  c[0].store(value, std::memory_order_relaxed);
  for (unsigned int i = 1; i < stats->nstripes; i++)
    c[(size_t)i * stats->h.stride].store(0, std::memory_order_relaxed);
}

static uint64_t sum(umo_stats_t *stats, int counter) {
  std::atomic<uint64_t> *c = &stats->h.counters[counter];
  uint64_t v = 0;
  for (unsigned int i = 0; i < stats->nstripes; i++)
    v += c[(size_t)i * stats->h.stride].load(std::memory_order_relaxed);
  return v;
}

uint64_t umo_stats_get(umo_stats_t *stats, umo_statscounter_t counter) {
  (void)column(stats, counter);
  return sum(stats, counter);
}

void umo_stats_dump(umo_stats_t *stats, umo_statsdumper_t dump_fn, void *arg, unsigned int options) {
  REQUIRE(STATS_VALID(stats));
  REQUIRE(dump_fn != nullptr);
  for (int i = 0; i < stats->h.ncounters; i++) {
    uint64_t v = sum(stats, i);
    if (v == 0 && (options & UMO_STATSDUMP_VERBOSE) == 0) continue;
    dump_fn(i, v, arg);
  }
}
