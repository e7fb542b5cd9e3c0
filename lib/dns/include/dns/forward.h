#pragma once
// Forwarding table: for a domain, the servers to forward its queries to and the
// policy (first: fall back to iteration when they fail; only: never iterate).
// The table answers the closest enclosing domain of a name. Built at
// configuration load; then read by the resolver from any thread.
#include <umo/list.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>

typedef struct dns_fwdtable dns_fwdtable_t;

typedef enum {
  dns_fwdpolicy_none = 0,
  dns_fwdpolicy_first = 1,
  dns_fwdpolicy_only = 2,
} dns_fwdpolicy_t;

typedef UMO_LIST(umo_sockaddr_t) umo_sockaddrlist_t;

// One entry: the addresses (the table's own copies, in the order given) and the
// policy. Owned by the table; valid until the entry is deleted or the table
// destroyed.
typedef struct dns_forwarders {
  umo_sockaddrlist_t addrs;
  dns_fwdpolicy_t fwdpolicy;
} dns_forwarders_t;

umo_result_t dns_fwdtable_create(umo_mem_t *mctx, dns_fwdtable_t **fwdtablep);
void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep);
// Copies the addresses (addrs may be NULL or empty: policy none) and replaces an
// entry of the same name.
umo_result_t dns_fwdtable_add(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                              umo_sockaddrlist_t *addrs, dns_fwdpolicy_t policy);
// 23 when there is no entry of exactly that name.
umo_result_t dns_fwdtable_delete(dns_fwdtable_t *fwdtable, const dns_name_t *name);
// The entry of the closest enclosing domain of name: 0 (exact), 0x10017 (an
// enclosing one), or 23. With foundname (may be NULL) it gets the entry's name.
umo_result_t dns_fwdtable_find(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                               dns_forwarders_t **forwardersp);
umo_result_t dns_fwdtable_find2(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                dns_name_t *foundname, dns_forwarders_t **forwardersp);
