// Quotas as one compare-and-swap on the use count, so the limit holds exactly
// under concurrent attaches.
#include <umo/quota.h>

#include <umo/assertions.h>
#include <umo/result.h>

umo_result_t umo_quota_init(umo_quota_t *quota, unsigned int max) {
  REQUIRE(quota != nullptr);
  quota->max.store(max, std::memory_order_relaxed);
  quota->soft.store(0, std::memory_order_relaxed);
  quota->used.store(0, std::memory_order_relaxed);
  return UMO_R_SUCCESS;
}

// The quota must be idle: a use that has not been released stops the program here.
void umo_quota_destroy(umo_quota_t *quota) {
  REQUIRE(quota != nullptr);
  INSIST(quota->used.load(std::memory_order_acquire) == 0);
  quota->max.store(0, std::memory_order_relaxed);
  quota->soft.store(0, std::memory_order_relaxed);
}

void umo_quota_soft(umo_quota_t *quota, unsigned int soft) {
  REQUIRE(quota != nullptr);
  quota->soft.store(soft, std::memory_order_relaxed);
}

// Lowering the limit below the current use evicts nobody; new reservations fail until enough uses
// are released.
void umo_quota_max(umo_quota_t *quota, unsigned int max) {
  REQUIRE(quota != nullptr);
  quota->max.store(max, std::memory_order_relaxed);
}

umo_result_t umo_quota_reserve(umo_quota_t *quota) {
  REQUIRE(quota != nullptr);
  unsigned int used = quota->used.load(std::memory_order_relaxed);
  for (;;) {
    unsigned int max = quota->max.load(std::memory_order_relaxed);
    // A max of 0 means no limit. It is read again on each retry, so a change made meanwhile is
    // honoured.
    if (max != 0 && used >= max) return UMO_R_QUOTA;
    if (used == UINT32_MAX) return UMO_R_QUOTA;
    // On failure the exchange reloads used, so the next round tests the limit against the fresh
    // count.
    if (quota->used.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
      break;
  }
  unsigned int soft = quota->soft.load(std::memory_order_relaxed);
  // used is the count before this reservation: with soft at 10, the eleventh holder is the first
  // to get UMO_R_SOFTQUOTA. That result still holds a unit and must be released.
  return soft != 0 && used >= soft ? UMO_R_SOFTQUOTA : UMO_R_SUCCESS;
}

void umo_quota_release(umo_quota_t *quota) {
  REQUIRE(quota != nullptr);
  unsigned int prev = quota->used.fetch_sub(1, std::memory_order_acq_rel);
  INSIST(prev > 0);
}

umo_result_t umo_quota_attach(umo_quota_t *quota, umo_quota_t **p) {
  REQUIRE(p != nullptr && *p == nullptr);
  umo_result_t r = umo_quota_reserve(quota);
  // *p stays null on refusal, so only a successful attach can be detached.
  if (r == UMO_R_SUCCESS || r == UMO_R_SOFTQUOTA) *p = quota;
  return r;
}

void umo_quota_detach(umo_quota_t **p) {
  REQUIRE(p != nullptr && *p != nullptr);
  umo_quota_release(*p);
  *p = nullptr;
}
