#pragma once
// Buffers: a fixed memory area split into consumed | remaining (active) | available.
//
//   base         current       active        used          length
//   |-- consumed --|-- remaining --|-- (rest) --|-- available --|
//
// Putters write at `used` and return/raise no-space through the checked variants.
#include <cstring>
#include <umo/assertions.h>
#include <umo/list.h>
#include <umo/region.h>
#include <umo/result.h>
#include <umo/types.h>

#define UMO_BUFFER_MAGIC UMO_MAGIC('B', 'u', 'f', 'f')

struct umo_buffer {
  unsigned int magic;
  void *base;
  unsigned int length;
  unsigned int used;
  unsigned int current;
  unsigned int active;
  UMO_LINK(umo_buffer_t) link;
  umo_mem_t *mctx;  // set when the buffer owns its memory
};

inline void umo_buffer_init(umo_buffer_t *b, void *base, unsigned int length) {
  b->magic = UMO_BUFFER_MAGIC;
  b->base = base;
  b->length = length;
  b->used = 0;
  b->current = 0;
  b->active = 0;
  b->link.prev = (umo_buffer_t *)-1;
  b->link.next = (umo_buffer_t *)-1;
  b->mctx = nullptr;
}
inline void umo_buffer_invalidate(umo_buffer_t *b) {
  b->magic = 0;
  b->base = nullptr;
  b->length = 0;
}
#define UMO_BUFFER_VALID(b) UMO_MAGIC_VALID(b, UMO_BUFFER_MAGIC)

umo_result_t umo_buffer_allocate(umo_mem_t *mctx, umo_buffer_t **bp, unsigned int length);
void umo_buffer_free(umo_buffer_t **bp);
// Grows an allocated buffer to `length` (keeps content); 19 when length < used.
umo_result_t umo_buffer_reallocate(umo_buffer_t **bp, unsigned int length);

#define umo_buffer_base(b) ((unsigned char *)(b)->base)
#define umo_buffer_current(b) ((unsigned char *)(b)->base + (b)->current)
#define umo_buffer_active(b) ((unsigned char *)(b)->base + (b)->active)
#define umo_buffer_used(b) ((unsigned char *)(b)->base + (b)->used)
#define umo_buffer_usedlength(b) ((b)->used)
#define umo_buffer_length(b) ((b)->length)
#define umo_buffer_availablelength(b) ((b)->length - (b)->used)
#define umo_buffer_remaininglength(b) ((b)->used - (b)->current)
#define umo_buffer_consumedlength(b) ((b)->current)
#define umo_buffer_activelength(b) ((b)->active - (b)->current)

inline void umo_buffer_region(const umo_buffer_t *b, umo_region_t *r) {
  r->base = (unsigned char *)b->base;
  r->length = b->length;
}
inline void umo_buffer_usedregion(const umo_buffer_t *b, umo_region_t *r) {
  r->base = (unsigned char *)b->base;
  r->length = b->used;
}
inline void umo_buffer_availableregion(const umo_buffer_t *b, umo_region_t *r) {
  r->base = (unsigned char *)b->base + b->used;
  r->length = b->length - b->used;
}
inline void umo_buffer_consumedregion(const umo_buffer_t *b, umo_region_t *r) {
  r->base = (unsigned char *)b->base;
  r->length = b->current;
}
inline void umo_buffer_remainingregion(const umo_buffer_t *b, umo_region_t *r) {
  r->base = (unsigned char *)b->base + b->current;
  r->length = b->used - b->current;
}
inline void umo_buffer_activeregion(const umo_buffer_t *b, umo_region_t *r) {
  if (b->current < b->active) {
    r->base = (unsigned char *)b->base + b->current;
    r->length = b->active - b->current;
  } else {
    r->base = nullptr;
    r->length = 0;
  }
}
inline void umo_buffer_setactive(umo_buffer_t *b, unsigned int n) {
  REQUIRE(b->current + n <= b->used);
  b->active = b->current + n;
}
inline void umo_buffer_clear(umo_buffer_t *b) {
  b->used = 0;
  b->current = 0;
  b->active = 0;
}
inline void umo_buffer_add(umo_buffer_t *b, unsigned int n) {
  REQUIRE(b->used + n <= b->length);
  b->used += n;
}
inline void umo_buffer_subtract(umo_buffer_t *b, unsigned int n) {
  REQUIRE(b->used >= n);
  b->used -= n;
  if (b->current > b->used) b->current = b->used;
  if (b->active > b->used) b->active = b->used;
}
inline void umo_buffer_first(umo_buffer_t *b) { b->current = 0; }
inline void umo_buffer_forward(umo_buffer_t *b, unsigned int n) {
  REQUIRE(b->current + n <= b->used);
  b->current += n;
}
inline void umo_buffer_back(umo_buffer_t *b, unsigned int n) {
  REQUIRE(n <= b->current);
  b->current -= n;
}
// Moves the remaining data to the start of the buffer.
void umo_buffer_compact(umo_buffer_t *b);

// Getters: the caller checks remaining length first (REQUIREd).
uint8_t umo_buffer_getuint8(umo_buffer_t *b);
uint16_t umo_buffer_getuint16(umo_buffer_t *b);
uint32_t umo_buffer_getuint32(umo_buffer_t *b);
uint64_t umo_buffer_getuint48(umo_buffer_t *b);

// Putters: REQUIRE room (callers check availablelength or use the checked forms).
void umo_buffer_putuint8(umo_buffer_t *b, uint8_t v);
void umo_buffer_putuint16(umo_buffer_t *b, uint16_t v);
void umo_buffer_putuint32(umo_buffer_t *b, uint32_t v);
void umo_buffer_putuint48(umo_buffer_t *b, uint64_t v);
void umo_buffer_putmem(umo_buffer_t *b, const unsigned char *base, unsigned int length);
void umo_buffer_putstr(umo_buffer_t *b, const char *s);
// Checked putters: 19 (no space) instead of an assertion.
umo_result_t umo_buffer_putuint8c(umo_buffer_t *b, uint8_t v);
umo_result_t umo_buffer_putuint16c(umo_buffer_t *b, uint16_t v);
umo_result_t umo_buffer_putuint32c(umo_buffer_t *b, uint32_t v);
umo_result_t umo_buffer_putmemc(umo_buffer_t *b, const unsigned char *base, unsigned int length);
umo_result_t umo_buffer_putstrc(umo_buffer_t *b, const char *s);
umo_result_t umo_buffer_copyregion(umo_buffer_t *b, const umo_region_t *r);
// Writes s plus a NUL that is not counted as used; 19 when there is no room for both.
umo_result_t umo_buffer_putstrz(umo_buffer_t *b, const char *s);
