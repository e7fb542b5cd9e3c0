#pragma once
// Quotas: a counter with a hard maximum and an optional soft limit, for client
// and transfer limits. Lock-free; the fields are atomics readable directly
// (q->used, q->soft, q->max convert to unsigned int).
//
// Past the soft limit an attach is still accepted but reports 55 (callers log
// it and may drop something old); at the maximum it is refused with 33.
// A limit of 0 means none.
#include <atomic>

#include <umo/types.h>

struct umo_quota {
  std::atomic<unsigned int> max;
  std::atomic<unsigned int> soft;
  std::atomic<unsigned int> used;
};

// Always 0; the result is kept for callers that check it.
umo_result_t umo_quota_init(umo_quota_t *quota, unsigned int max);
// Destroying a quota that is still in use is a fault.
void umo_quota_destroy(umo_quota_t *quota);
void umo_quota_soft(umo_quota_t *quota, unsigned int soft);
void umo_quota_max(umo_quota_t *quota, unsigned int max);
// Takes one unit: 0; 55 when the count before it had reached the soft limit
// (taken); 33 at the maximum (not taken).
umo_result_t umo_quota_reserve(umo_quota_t *quota);
void umo_quota_release(umo_quota_t *quota);
// reserve, and on 0 or 55 store quota in *p (which must be NULL).
umo_result_t umo_quota_attach(umo_quota_t *quota, umo_quota_t **p);
// release, and clear *p.
void umo_quota_detach(umo_quota_t **p);
