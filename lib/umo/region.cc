/*
 * Orders byte regions like dictionary words: the common length is compared first, then the shorter
 * sorts lower.
 */
#include <umo/region.h>

int umo_region_compare(const umo_region_t *r1, const umo_region_t *r2) {
  unsigned int l = r1->length < r2->length ? r1->length : r2->length;
  int r = l == 0 ? 0 : memcmp(r1->base, r2->base, l);
  if (r != 0) return r < 0 ? -1 : 1;
  return r1->length == r2->length ? 0 : (r1->length < r2->length ? -1 : 1);
}
