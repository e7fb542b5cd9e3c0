#pragma once
// Record ordering ("rrset-order"): rules (name, type, class, mode) that say in
// which order the records of a set are given out. The first rule added that
// matches wins; a name starting with "*" matches every name below its suffix
// ("*" alone matches all); type and class ANY match every type and class.
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>

typedef struct dns_order dns_order_t;

#define DNS_ORDER_FIXED 0x00000400u   // DNS_RDATASETATTR_FIXEDORDER
#define DNS_ORDER_RANDOM 0x00000800u  // DNS_RDATASETATTR_RANDOMIZE
#define DNS_ORDER_CYCLIC 0x00000000u

umo_result_t dns_order_create(umo_mem_t *mctx, dns_order_t **orderp);
// mode: DNS_ORDER_FIXED, DNS_ORDER_RANDOM or DNS_ORDER_CYCLIC (else 25).
umo_result_t dns_order_add(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                           dns_rdataclass_t rdclass, unsigned int mode);
// The mode of the first matching rule; 0 (cyclic) when none matches.
unsigned int dns_order_find(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                            dns_rdataclass_t rdclass);
void dns_order_attach(dns_order_t *source, dns_order_t **targetp);
void dns_order_detach(dns_order_t **orderp);
