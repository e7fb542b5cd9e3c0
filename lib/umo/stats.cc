// Counter sets. Each counter sits on its own atomic; there is no lock, so a
// dump taken while threads count sees each counter at some recent value.
#include <umo/stats.h>

#include <atomic>
#include <new>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#define STATS_MAGIC UMO_MAGIC('S', 't', 'a', 't')

struct umo_stats {
  unsigned int magic;
  umo_mem_t *mctx;
  std::atomic<unsigned int> references;
  int ncounters;
  std::atomic<uint64_t> *counters;
};

umo_result_t umo_stats_create(umo_mem_t *mctx, umo_stats_t **statsp, int ncounters) {
  REQUIRE(mctx != nullptr && statsp != nullptr && *statsp == nullptr);
  REQUIRE(ncounters > 0);
  void *mem = umo_mem_get(mctx, sizeof(umo_stats_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  size_t size = sizeof(std::atomic<uint64_t>) * (size_t)ncounters;
  void *cmem = umo_mem_get(mctx, size);
  if (cmem == nullptr) {
    umo_mem_put(mctx, mem, sizeof(umo_stats_t));
    return UMO_R_NOMEMORY;
  }
  umo_stats_t *s = new (mem) umo_stats_t();
  s->counters = static_cast<std::atomic<uint64_t> *>(cmem);
  for (int i = 0; i < ncounters; i++) new (&s->counters[i]) std::atomic<uint64_t>(0);
  s->ncounters = ncounters;
  s->references = 1;
  s->mctx = nullptr;
  umo_mem_attach(mctx, &s->mctx);
  s->magic = STATS_MAGIC;
  *statsp = s;
  return UMO_R_SUCCESS;
}

void umo_stats_attach(umo_stats_t *stats, umo_stats_t **statsp) {
  REQUIRE(UMO_MAGIC_VALID(stats, STATS_MAGIC));
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  stats->references.fetch_add(1, std::memory_order_relaxed);
  *statsp = stats;
}

void umo_stats_detach(umo_stats_t **statsp) {
  REQUIRE(statsp != nullptr && UMO_MAGIC_VALID(*statsp, STATS_MAGIC));
  umo_stats_t *s = *statsp;
  *statsp = nullptr;
  if (s->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  s->magic = 0;
  umo_mem_t *mctx = s->mctx;
  umo_mem_put(mctx, s->counters, sizeof(std::atomic<uint64_t>) * (size_t)s->ncounters);
  s->~umo_stats();
  umo_mem_putanddetach(&mctx, s, sizeof(umo_stats_t));
}

int umo_stats_ncounters(umo_stats_t *stats) {
  REQUIRE(UMO_MAGIC_VALID(stats, STATS_MAGIC));
  return stats->ncounters;
}

static std::atomic<uint64_t> &counter_of(umo_stats_t *stats, umo_statscounter_t counter) {
  REQUIRE(UMO_MAGIC_VALID(stats, STATS_MAGIC));
  REQUIRE(counter >= 0 && counter < stats->ncounters);
  return stats->counters[counter];
}

void umo_stats_increment(umo_stats_t *stats, umo_statscounter_t counter) {
  counter_of(stats, counter).fetch_add(1, std::memory_order_relaxed);
}

void umo_stats_decrement(umo_stats_t *stats, umo_statscounter_t counter) {
  counter_of(stats, counter).fetch_sub(1, std::memory_order_relaxed);
}

void umo_stats_set(umo_stats_t *stats, umo_statscounter_t counter, uint64_t value) {
  counter_of(stats, counter).store(value, std::memory_order_relaxed);
}

uint64_t umo_stats_get(umo_stats_t *stats, umo_statscounter_t counter) {
  return counter_of(stats, counter).load(std::memory_order_relaxed);
}

void umo_stats_dump(umo_stats_t *stats, umo_statsdumper_t dump_fn, void *arg, unsigned int options) {
  REQUIRE(UMO_MAGIC_VALID(stats, STATS_MAGIC));
  REQUIRE(dump_fn != nullptr);
  for (int i = 0; i < stats->ncounters; i++) {
    uint64_t v = stats->counters[i].load(std::memory_order_relaxed);
    if (v == 0 && (options & UMO_STATSDUMP_VERBOSE) == 0) continue;
    dump_fn(i, v, arg);
  }
}
