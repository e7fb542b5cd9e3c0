/*
 * Stores and reads bytes in a fixed-length buffer: puts append at used, gets consume from current,
 * and integers travel most significant byte first. The code relies on current <= used <= length,
 * since its room checks are unsigned subtractions. Plain puts and gets assert that the bytes fit
 * or exist, while the variants ending in c test the room, return UMO_R_NOSPACE with the buffer
 * unchanged, and otherwise call the plain form. Heap buffers are one block of header plus data, so
 * resizing means allocating a new one, copying and freeing the old.
 */
#include <umo/buffer.h>

#include <umo/mem.h>

umo_result_t umo_buffer_allocate(umo_mem_t *mctx, umo_buffer_t **bp, unsigned int length) {
  REQUIRE(bp != nullptr && *bp == nullptr);
  // Header and data share one block, with the data starting right after the header, so a single
  // release frees both.
  auto *b = static_cast<umo_buffer_t *>(umo_mem_get(mctx, sizeof(umo_buffer_t) + length));
  if (b == nullptr) return UMO_R_NOMEMORY;
  umo_buffer_init(b, reinterpret_cast<unsigned char *>(b) + sizeof(umo_buffer_t), length);
  b->mctx = nullptr;
  umo_mem_attach(mctx, &b->mctx);
  *bp = b;
  return UMO_R_SUCCESS;
}

void umo_buffer_free(umo_buffer_t **bp) {
  REQUIRE(bp != nullptr && UMO_BUFFER_VALID(*bp));
  umo_buffer_t *b = *bp;
  *bp = nullptr;
  // Only buffers from umo_buffer_allocate carry a memory context; one set up over the caller's own
  // storage must not be passed here.
  REQUIRE(b->mctx != nullptr);
  // The context and length are copied out of the header because the block that holds them is about
  // to be given back, and the size must match the one allocated.
  umo_mem_t *m = b->mctx;
  unsigned int length = b->length;
  b->magic = 0;
  umo_mem_putanddetach(&m, b, sizeof(umo_buffer_t) + length);
}

umo_result_t umo_buffer_reallocate(umo_buffer_t **bp, unsigned int length) {
  REQUIRE(bp != nullptr && UMO_BUFFER_VALID(*bp) && (*bp)->mctx != nullptr);
  umo_buffer_t *old = *bp;
  // Shrinking is allowed down to the bytes in use, but stored data is never cut off.
  if (length < old->used) return UMO_R_NOSPACE;
  umo_buffer_t *nb = nullptr;
  // The new buffer is obtained before the old one is touched, so on failure *bp is still the
  // intact original. On success the data has moved, and pointers into the old base are dead.
  umo_result_t r = umo_buffer_allocate(old->mctx, &nb, length);
  if (r != UMO_R_SUCCESS) return r;
  memcpy(nb->base, old->base, old->used);
  nb->used = old->used;
  nb->current = old->current;
  nb->active = old->active;
  umo_buffer_free(bp);
  *bp = nb;
  return UMO_R_SUCCESS;
}

// Drops the bytes already read and slides the rest to the front. With current 4, active 7 and used
// 10 the result is current 0, active 3 and used 6.
void umo_buffer_compact(umo_buffer_t *b) {
  unsigned int remaining = b->used - b->current;
  // The two ranges can overlap, hence memmove rather than memcpy.
  if (remaining > 0) memmove(b->base, umo_buffer_current(b), remaining);
  // An active mark behind the read position becomes 0; a plain subtraction would wrap around.
  b->active = b->active > b->current ? b->active - b->current : 0;
  b->current = 0;
  b->used = remaining;
}

uint8_t umo_buffer_getuint8(umo_buffer_t *b) {
  REQUIRE(b->used - b->current >= 1);
  uint8_t v = umo_buffer_current(b)[0];
  b->current++;
  return v;
}

uint16_t umo_buffer_getuint16(umo_buffer_t *b) {
  REQUIRE(b->used - b->current >= 2);
  const unsigned char *p = umo_buffer_current(b);
  b->current += 2;
  return uint16_t(p[0] << 8 | p[1]);
}

uint32_t umo_buffer_getuint32(umo_buffer_t *b) {
  REQUIRE(b->used - b->current >= 4);
  const unsigned char *p = umo_buffer_current(b);
  b->current += 4;
  // Each byte is widened before shifting, because a promoted int shifted by 24 could reach the
  // sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t umo_buffer_getuint48(umo_buffer_t *b) {
  REQUIRE(b->used - b->current >= 6);
  const unsigned char *p = umo_buffer_current(b);
  b->current += 6;
  uint64_t v = 0;
  for (int i = 0; i < 6; i++) v = v << 8 | p[i];
  return v;
}

void umo_buffer_putuint8(umo_buffer_t *b, uint8_t v) {
  REQUIRE(b->length - b->used >= 1);
  umo_buffer_used(b)[0] = v;
  b->used += 1;
}

void umo_buffer_putuint16(umo_buffer_t *b, uint16_t v) {
  REQUIRE(b->length - b->used >= 2);
  unsigned char *p = umo_buffer_used(b);
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
  b->used += 2;
}

void umo_buffer_putuint32(umo_buffer_t *b, uint32_t v) {
  REQUIRE(b->length - b->used >= 4);
  unsigned char *p = umo_buffer_used(b);
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
  b->used += 4;
}

void umo_buffer_putuint48(umo_buffer_t *b, uint64_t v) {
  REQUIRE(b->length - b->used >= 6);
  unsigned char *p = umo_buffer_used(b);
  // Filled from the last byte backwards, so the lowest byte of v lands in p[5]. Bits above the
  // 48th are dropped silently.
  for (int i = 5; i >= 0; i--) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
  b->used += 6;
}

void umo_buffer_putmem(umo_buffer_t *b, const unsigned char *base, unsigned int length) {
  REQUIRE(b->length - b->used >= length);
  // An empty put may come with a null base, which memcpy must not be given.
  if (length > 0) memcpy(umo_buffer_used(b), base, length);
  b->used += length;
}

void umo_buffer_putstr(umo_buffer_t *b, const char *s) {
  umo_buffer_putmem(b, reinterpret_cast<const unsigned char *>(s), (unsigned int)strlen(s));
}

umo_result_t umo_buffer_putuint8c(umo_buffer_t *b, uint8_t v) {
  if (umo_buffer_availablelength(b) < 1) return UMO_R_NOSPACE;
  umo_buffer_putuint8(b, v);
  return UMO_R_SUCCESS;
}
umo_result_t umo_buffer_putuint16c(umo_buffer_t *b, uint16_t v) {
  if (umo_buffer_availablelength(b) < 2) return UMO_R_NOSPACE;
  umo_buffer_putuint16(b, v);
  return UMO_R_SUCCESS;
}
umo_result_t umo_buffer_putuint32c(umo_buffer_t *b, uint32_t v) {
  if (umo_buffer_availablelength(b) < 4) return UMO_R_NOSPACE;
  umo_buffer_putuint32(b, v);
  return UMO_R_SUCCESS;
}
umo_result_t umo_buffer_putmemc(umo_buffer_t *b, const unsigned char *base, unsigned int length) {
  if (umo_buffer_availablelength(b) < length) return UMO_R_NOSPACE;
  umo_buffer_putmem(b, base, length);
  return UMO_R_SUCCESS;
}
umo_result_t umo_buffer_putstrc(umo_buffer_t *b, const char *s) {
  size_t l = strlen(s);
  // Compared as size_t before the narrowing cast, so an overlong string is refused instead of
  // wrapping to a small length.
  if (umo_buffer_availablelength(b) < l) return UMO_R_NOSPACE;
  umo_buffer_putmem(b, reinterpret_cast<const unsigned char *>(s), (unsigned int)l);
  return UMO_R_SUCCESS;
}
umo_result_t umo_buffer_copyregion(umo_buffer_t *b, const umo_region_t *r) {
  return umo_buffer_putmemc(b, r->base, r->length);
}
umo_result_t umo_buffer_putstrz(umo_buffer_t *b, const char *s) {
  size_t l = strlen(s);
  if (umo_buffer_availablelength(b) < l + 1) return UMO_R_NOSPACE;
  umo_buffer_putmem(b, reinterpret_cast<const unsigned char *>(s), (unsigned int)l);
  // The terminator needs room but is not counted in used: "ab" adds 2, and the next put overwrites
  // the NUL.
  umo_buffer_used(b)[0] = '\0';
  return UMO_R_SUCCESS;
}
