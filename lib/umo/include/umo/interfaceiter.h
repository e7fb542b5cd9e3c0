#pragma once
// Walks the machine's interface addresses (one entry per address, not per device),
// for the interface manager's scans and the localhost/localnets lists.
#include <umo/netaddr.h>
#include <umo/types.h>

#define UMO_INTERFACE_FLAG_UP 0x1u
#define UMO_INTERFACE_FLAG_POINTTOPOINT 0x2u
#define UMO_INTERFACE_FLAG_LOOPBACK 0x4u

typedef struct umo_interface {
  char name[32];           // device name or IPv4 label ("eth0:1"), at most 31 chars
  unsigned int af;         // AF_INET or AF_INET6
  umo_netaddr_t address;   // IPv6 with its scope zone
  umo_netaddr_t netmask;
  umo_netaddr_t dstaddress;  // the peer of a point-to-point link, else zero
  unsigned int flags;      // UMO_INTERFACE_FLAG_*
} umo_interface_t;

// Takes a snapshot of the addresses now; 25 when the system list cannot be read.
umo_result_t umo_interfaceiter_create(umo_mem_t *mctx, umo_interfaceiter_t **iterp);
// Positions on the first entry; 29 (no more) when there is none.
umo_result_t umo_interfaceiter_first(umo_interfaceiter_t *iter);
// Copies the entry the iterator is positioned on (after a successful first/next).
umo_result_t umo_interfaceiter_current(umo_interfaceiter_t *iter, umo_interface_t *ifdata);
// 29 at the end.
umo_result_t umo_interfaceiter_next(umo_interfaceiter_t *iter);
void umo_interfaceiter_destroy(umo_interfaceiter_t **iterp);
