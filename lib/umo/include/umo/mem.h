#pragma once
// Memory contexts: named, counted allocators. Out of memory is fatal unless the
// context has a quota (then get/allocate return NULL).
#include <cstddef>
#include <cstdio>
#include <umo/types.h>

// Debugging flags; effective only when set before the first context is made.
#define UMO_MEM_DEBUGTRACE 0x00000001u
#define UMO_MEM_DEBUGRECORD 0x00000002u
#define UMO_MEM_DEBUGUSAGE 0x00000004u
#define UMO_MEM_DEBUGSIZE 0x00000008u
#define UMO_MEM_DEBUGCTX 0x00000010u
extern unsigned int umo_mem_debugging;

umo_result_t umo__mem_create(size_t maxalloc, size_t target, umo_mem_t **mctxp);
inline umo_result_t umo_mem_create(size_t maxalloc, size_t target, umo_mem_t **mctxp) {
  return umo__mem_create(maxalloc, target, mctxp);
}
void umo_mem_attach(umo_mem_t *src, umo_mem_t **targetp);
void umo_mem_detach(umo_mem_t **mctxp);
void umo_mem_destroy(umo_mem_t **mctxp);
void umo_mem_setname(umo_mem_t *mctx, const char *name, void *tag);
const char *umo_mem_getname(umo_mem_t *mctx);
unsigned int umo_mem_references(umo_mem_t *mctx);
void umo_mem_setquota(umo_mem_t *mctx, size_t quota);
size_t umo_mem_getquota(umo_mem_t *mctx);
size_t umo_mem_inuse(umo_mem_t *mctx);
size_t umo_mem_maxinuse(umo_mem_t *mctx);
size_t umo_mem_total(umo_mem_t *mctx);

void *umo__mem_get(umo_mem_t *mctx, size_t size, const char *file, int line);
void umo__mem_put(umo_mem_t *mctx, void *ptr, size_t size, const char *file, int line);
void umo__mem_putanddetach(umo_mem_t **mctxp, void *ptr, size_t size, const char *file, int line);
void *umo__mem_allocate(umo_mem_t *mctx, size_t size, const char *file, int line);
void *umo__mem_reallocate(umo_mem_t *mctx, void *ptr, size_t size, const char *file, int line);
void umo__mem_free(umo_mem_t *mctx, void *ptr, const char *file, int line);
char *umo__mem_strdup(umo_mem_t *mctx, const char *s, const char *file, int line);

#define umo_mem_get(m, s) umo__mem_get((m), (s), __FILE__, __LINE__)
#define umo_mem_put(m, p, s) \
  do { umo__mem_put((m), (p), (s), __FILE__, __LINE__); (p) = nullptr; } while (0)
#define umo_mem_putanddetach(mp, p, s) \
  do { umo__mem_putanddetach((mp), (p), (s), __FILE__, __LINE__); (p) = nullptr; } while (0)
#define umo_mem_allocate(m, s) umo__mem_allocate((m), (s), __FILE__, __LINE__)
#define umo_mem_reallocate(m, p, s) umo__mem_reallocate((m), (p), (s), __FILE__, __LINE__)
#define umo_mem_free(m, p) \
  do { umo__mem_free((m), (p), __FILE__, __LINE__); (p) = nullptr; } while (0)
#define umo_mem_strdup(m, s) umo__mem_strdup((m), (s), __FILE__, __LINE__)

// Statistics and leak reports.
void umo_mem_stats(umo_mem_t *mctx, FILE *out);
// Reports contexts still alive (with their outstanding blocks when recording);
// returns the number of contexts left.
unsigned int umo_mem_checkdestroyed(FILE *out);
unsigned int umo_mem_contextcount(void);

// Renders memory usage with libxml2's xmlTextWriter (passed as void* to keep
// libxml2 out of this header). Returns 25 when the writer fails.
umo_result_t umo_mem_renderxml(void *xmlwriter);

// Fixed-size pools.
umo_result_t umo_mempool_create(umo_mem_t *mctx, size_t size, umo_mempool_t **poolp);
void umo_mempool_destroy(umo_mempool_t **poolp);
void umo_mempool_setname(umo_mempool_t *pool, const char *name);
void umo_mempool_setfreemax(umo_mempool_t *pool, unsigned int max);
void umo_mempool_setfillcount(umo_mempool_t *pool, unsigned int count);
void umo_mempool_associatelock(umo_mempool_t *pool, void *lock);
void *umo__mempool_get(umo_mempool_t *pool, const char *file, int line);
void umo__mempool_put(umo_mempool_t *pool, void *ptr, const char *file, int line);
#define umo_mempool_get(p) umo__mempool_get((p), __FILE__, __LINE__)
#define umo_mempool_put(p, e) \
  do { umo__mempool_put((p), (e), __FILE__, __LINE__); (e) = nullptr; } while (0)

// Arena: bump allocation released all at once by umo_arena_reset (per-request temporaries).
typedef struct umo_arena umo_arena_t;
umo_result_t umo_arena_create(umo_mem_t *mctx, size_t chunk, umo_arena_t **arenap);
inline void *umo_arena_get(umo_arena_t *arena, size_t size);
void umo_arena_reset(umo_arena_t *arena);
void umo_arena_destroy(umo_arena_t **arenap);

// A get's common case, room left in the current chunk, is written out at the
// caller (a request makes many); umo__arena::getslow does everything else the
// same way (a first chunk, a new one, a zero size).
namespace umo__arena {
// The start of every arena: the free room of its current chunk (both null
// before the first).
struct head {
  unsigned char *next;
  unsigned char *end;
};
inline constexpr size_t round(size_t size) { return (size + 15) & ~size_t(15); }
void *getslow(umo_arena_t *arena, size_t rounded);
}  // namespace umo__arena

[[gnu::always_inline]] inline void *umo_arena_get(umo_arena_t *arena, size_t size) {
  auto *h = reinterpret_cast<umo__arena::head *>(arena);
  size_t rounded = umo__arena::round(size);
  // rounded - 1 < room: 0 < rounded <= room (zero wraps, and goes the general way).
  if (__builtin_expect(rounded - 1 < static_cast<size_t>(h->end - h->next), 1)) {
    void *p = h->next;
    h->next += rounded;
    return p;
  }
  return umo__arena::getslow(arena, rounded);
}
