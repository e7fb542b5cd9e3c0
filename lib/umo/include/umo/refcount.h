#pragma once
// Atomic reference counts for attach/detach. Increment is relaxed (taking a
// reference needs no ordering); decrement releases, and the thread that drops
// the last reference acquires, so it sees every write made under the others.
#include <atomic>

#include <umo/types.h>

typedef struct umo_refcount {
  std::atomic<uint32_t> refs;
} umo_refcount_t;

[[noreturn]] void umo__refcount_fault(const char *file, int line, const char *what);

inline void umo_refcount_init(umo_refcount_t *r, unsigned int n) {
  r->refs.store(n, std::memory_order_relaxed);
}
inline unsigned int umo_refcount_current(umo_refcount_t *r) {
  return r->refs.load(std::memory_order_acquire);
}
// Destroying a count that is not zero is a fault.
inline void umo__refcount_destroy(umo_refcount_t *r, const char *file, int line) {
  if (r->refs.load(std::memory_order_acquire) != 0) umo__refcount_fault(file, line, "destroy");
}
// Increment an existing reference (the count must be above zero);
// *after, when not NULL, receives the new count.
inline void umo__refcount_increment(umo_refcount_t *r, unsigned int *after, const char *file,
                                    int line) {
  uint32_t prev = r->refs.fetch_add(1, std::memory_order_relaxed);
  if (prev == 0 || prev == UINT32_MAX) umo__refcount_fault(file, line, "increment");
  if (after != nullptr) *after = prev + 1;
}
// As increment, also from zero (first reference of a pooled object).
inline void umo__refcount_increment0(umo_refcount_t *r, unsigned int *after, const char *file,
                                     int line) {
  uint32_t prev = r->refs.fetch_add(1, std::memory_order_relaxed);
  if (prev == UINT32_MAX) umo__refcount_fault(file, line, "increment");
  if (after != nullptr) *after = prev + 1;
}
// *after receives the new count; 0 means the caller dropped the last reference.
inline void umo__refcount_decrement(umo_refcount_t *r, unsigned int *after, const char *file,
                                    int line) {
  uint32_t prev = r->refs.fetch_sub(1, std::memory_order_release);
  if (prev == 0) umo__refcount_fault(file, line, "decrement");
  if (prev == 1) std::atomic_thread_fence(std::memory_order_acquire);
  if (after != nullptr) *after = prev - 1;
}

#define umo_refcount_destroy(r) umo__refcount_destroy((r), __FILE__, __LINE__)
#define umo_refcount_increment(r, tp) umo__refcount_increment((r), (tp), __FILE__, __LINE__)
#define umo_refcount_increment0(r, tp) umo__refcount_increment0((r), (tp), __FILE__, __LINE__)
#define umo_refcount_decrement(r, tp) umo__refcount_decrement((r), (tp), __FILE__, __LINE__)
