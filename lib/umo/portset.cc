// Port sets: one bit per port plus a running count, so nports is constant time
// when a dispatch draws a random port.
#include <umo/portset.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#define PORTSET_MAGIC UMO_MAGIC('P', 'S', 'e', 't')

// Port p lives in word p >> 5 at bit p & 31, so port 53 is bit 21 of word 1. nports must equal the
// number of set bits. Nothing here locks, so callers sharing a set must serialise changes.
struct umo_portset {
  unsigned int magic;
  unsigned int nports;
  uint32_t bits[65536 / 32];
};

umo_result_t umo_portset_create(umo_mem_t *mctx, umo_portset_t **portsetp) {
  REQUIRE(portsetp != nullptr && *portsetp == nullptr);
  auto *ps = static_cast<umo_portset_t *>(umo_mem_get(mctx, sizeof(umo_portset_t)));
  if (ps == nullptr) return UMO_R_NOMEMORY;
  // All zeros is the valid empty set.
  memset(ps, 0, sizeof(*ps));
  ps->magic = PORTSET_MAGIC;
  *portsetp = ps;
  return UMO_R_SUCCESS;
}

void umo_portset_destroy(umo_mem_t *mctx, umo_portset_t **portsetp) {
  REQUIRE(portsetp != nullptr && UMO_MAGIC_VALID(*portsetp, PORTSET_MAGIC));
  umo_portset_t *ps = *portsetp;
  // Cleared before the memory goes back, so the magic checks can catch a stale pointer.
  ps->magic = 0;
  umo_mem_put(mctx, ps, sizeof(*ps));
  *portsetp = nullptr;
}

umo_boolean_t umo_portset_isset(const umo_portset_t *ps, in_port_t port) {
  REQUIRE(UMO_MAGIC_VALID(ps, PORTSET_MAGIC));
  return (ps->bits[port >> 5] >> (port & 31)) & 1;
}

unsigned int umo_portset_nports(const umo_portset_t *ps) {
  REQUIRE(UMO_MAGIC_VALID(ps, PORTSET_MAGIC));
  return ps->nports;
}

void umo_portset_add(umo_portset_t *ps, in_port_t port) {
  REQUIRE(UMO_MAGIC_VALID(ps, PORTSET_MAGIC));
  uint32_t bit = 1u << (port & 31);
  // Adding a port twice must not count it twice; umo_portset_remove() guards the count the same
  // way.
  if ((ps->bits[port >> 5] & bit) == 0) {
    ps->bits[port >> 5] |= bit;
    ps->nports++;
  }
}

void umo_portset_remove(umo_portset_t *ps, in_port_t port) {
  REQUIRE(UMO_MAGIC_VALID(ps, PORTSET_MAGIC));
  uint32_t bit = 1u << (port & 31);
  if (ps->bits[port >> 5] & bit) {
    ps->bits[port >> 5] &= ~bit;
    ps->nports--;
  }
}

void umo_portset_addrange(umo_portset_t *ps, in_port_t lo, in_port_t hi) {
  REQUIRE(lo <= hi);
  // The counter is wider than in_port_t on purpose: with hi at 65535 a 16-bit counter would wrap
  // to 0 and never end the loop.
  for (unsigned int p = lo; p <= hi; p++) umo_portset_add(ps, (in_port_t)p);
}

void umo_portset_removerange(umo_portset_t *ps, in_port_t lo, in_port_t hi) {
  REQUIRE(lo <= hi);
  for (unsigned int p = lo; p <= hi; p++) umo_portset_remove(ps, (in_port_t)p);
}
