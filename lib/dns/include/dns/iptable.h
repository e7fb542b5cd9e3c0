#pragma once
// IP prefix tables: the address part of an access list. One path-compressed
// binary trie per family holds the prefixes; every prefix carries its sign
// (allow or deny) and its position, the 1-based place of the list element it
// came from. A lookup walks the address's path once and returns, among all
// prefixes that contain the address, the one with the smallest position: access
// lists are ordered, so an earlier broad prefix wins over a later narrow one.
//
// The table of an ACL belongs to it: adding a prefix to acl->iptable appends an
// address element to the ACL, so callers that build lists of plain addresses
// (the interface scan, the listen-on adjustment) can use the table directly.
// A table made by dns_iptable_create stands alone and numbers its prefixes in
// the order they were added.
//
// Tables are read without locks once built; reference counts are atomic.
#include <umo/netaddr.h>
#include <umo/refcount.h>
#include <umo/types.h>

#include <dns/types.h>

typedef struct dns_acl dns_acl_t;
typedef struct dns_iptable dns_iptable_t;
struct dns_iptnode;

#define DNS_IPTABLE_MAGIC UMO_MAGIC('D', 'i', 'p', 't')
#define DNS_IPTABLE_VALID(t) UMO_MAGIC_VALID(t, DNS_IPTABLE_MAGIC)

struct dns_iptable {
  unsigned int magic;
  umo_mem_t *mctx;
  umo_refcount_t refcount;
  struct dns_iptnode *root[2];  // IPv4, IPv6
  unsigned int count;           // distinct prefixes held
  unsigned int lastposition;    // position of the latest standalone add
  dns_acl_t *owner;             // the ACL this table belongs to, or NULL
};

umo_result_t dns_iptable_create(umo_mem_t *mctx, dns_iptable_t **target);
void dns_iptable_attach(dns_iptable_t *source, dns_iptable_t **target);
// Drops one reference (the table is freed with the last) and clears *tabp.
void dns_iptable_detach(dns_iptable_t **tabp);

// Adds addr/bits with its sign. Bits past the prefix length are ignored (an
// interface address with its netmask length gives the network). A prefix that
// is already in the table keeps its first sign and position.
//   0, 41 when bits exceed the family's length, 48 for a family other than
//   IPv4 and IPv6.
umo_result_t dns_iptable_addprefix(dns_iptable_t *tab, const umo_netaddr_t *addr,
                                   unsigned int bits, umo_boolean_t positive);
// As addprefix with an explicit position (what an ACL uses for its elements).
umo_result_t dns_iptable_addprefix2(dns_iptable_t *tab, const umo_netaddr_t *addr,
                                    unsigned int bits, umo_boolean_t positive,
                                    unsigned int position);
// Adds every prefix of source to tab in source's position order; with pos
// false each of them is added as a denial.
umo_result_t dns_iptable_merge(dns_iptable_t *tab, const dns_iptable_t *source,
                               umo_boolean_t pos);

// The earliest prefix containing addr (IPv6 zones are not compared). True when
// one was found; *positive and *position (either may be NULL) describe it.
umo_boolean_t dns_iptable_search(const dns_iptable_t *tab, const umo_netaddr_t *addr,
                                 umo_boolean_t *positive, unsigned int *position);
