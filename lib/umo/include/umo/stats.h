#pragma once
// Counter sets: a fixed number of 64-bit counters updated with relaxed atomics
// from any thread (statistics need no ordering), dumped in index order.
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
void umo_stats_increment(umo_stats_t *stats, umo_statscounter_t counter);
void umo_stats_decrement(umo_stats_t *stats, umo_statscounter_t counter);
void umo_stats_set(umo_stats_t *stats, umo_statscounter_t counter, uint64_t value);
uint64_t umo_stats_get(umo_stats_t *stats, umo_statscounter_t counter);
void umo_stats_dump(umo_stats_t *stats, umo_statsdumper_t dump_fn, void *arg, unsigned int options);
