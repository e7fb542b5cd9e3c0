#pragma once
// Addresses as the protocol carries them, and their text forms.
#include <cstddef>
#include <cstdint>

#include <umo/list.h>

#include <plume/result.h>

// Address families of plume_addr_t (and the addrtypes bits of a request).
#define PLUME_ADDRTYPE_V4 0x00000001u
#define PLUME_ADDRTYPE_V6 0x00000002u

typedef struct plume_addr plume_addr_t;
struct plume_addr {
  uint32_t family;            // PLUME_ADDRTYPE_V4 or _V6
  uint16_t length;            // 4 or 16
  unsigned char address[16];  // network order; `length` bytes meaningful
  UMO_LINK(plume_addr_t) link;
};
typedef UMO_LIST(plume_addr_t) plume_addrlist_t;

// inet_pton/inet_ntop for AF_INET and AF_INET6: pton gives 1 on success, 0 for
// bad text, -1 for another family; ntop gives dst, or NULL when the text does
// not fit or the family is unknown.
int plume_net_pton(int af, const char *src, void *dst);
const char *plume_net_ntop(int af, const void *src, char *dst, size_t size);

// An IPv4 or IPv6 address from text; "%scope" after an IPv6 address is
// dropped (the record has no place for it). 0, or 5 for other text.
plume_result_t plume_addr_fromtext(const char *text, plume_addr_t *addr);
// The address as text; 4 when it does not fit in size (buf then holds ""),
// 5 for a record of another family or length.
plume_result_t plume_addr_totext(const plume_addr_t *addr, char *buf, size_t size);
