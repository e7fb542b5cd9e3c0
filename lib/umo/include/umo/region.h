/*
 * Pairs a pointer with a length to view bytes or text, and consumes from the front by advancing
 * one while shrinking the other.
 */
#pragma once
#include <cstring>
#include <umo/assertions.h>
#include <umo/types.h>

struct umo_region {
  unsigned char *base;
  unsigned int length;
};

struct umo_textregion {
  char *base;
  unsigned int length;
};

struct umo_consttextregion {
  const char *base;
  unsigned int length;
};
typedef struct umo_consttextregion umo_consttextregion_t;

inline void umo_region_consume(umo_region_t *r, unsigned int l) {
  // Length is unsigned, so consuming 5 of 3 would wrap it to a huge value.
  REQUIRE(r->length >= l);
  r->base += l;
  r->length -= l;
}

inline void umo_textregion_consume(umo_textregion_t *r, unsigned int l) {
  // Taking exactly length is allowed and leaves an empty region.
  REQUIRE(r->length >= l);
  r->base += l;
  r->length -= l;
}

// Memcmp-order compare; a shorter region that is a prefix sorts first.
int umo_region_compare(const umo_region_t *r1, const umo_region_t *r2);
