#pragma once
// Sort lists: the order in which address records of an answer are given, chosen
// per client by the view's `sortlist` statements.
//
// Set-up picks, for one client, the first statement that matches it and returns
// how addresses are ranked together with an argument for the order functions:
// an address-match element (1-element form: 0 for a matching address, INT_MAX
// for the rest) or an address-match list (2-element form: the 1-based position of
// the element that decides, unmatched addresses in the middle, addresses caught
// by negated elements last). The argument points into the view's sort list or the
// server's ACL environment, both of which change only in exclusive mode.
#include <umo/netaddr.h>

#include <dns/acl.h>

typedef enum {
  NS_SORTLISTTYPE_NONE = 0,
  NS_SORTLISTTYPE_1ELEMENT = 1,
  NS_SORTLISTTYPE_2ELEMENT = 2,
} ns_sortlisttype_t;

// Order value of one address under the argument of a set-up; lower comes first.
typedef int (*ns_addressorderfunc_t)(const umo_netaddr_t *address, const void *arg);

// The form and argument of the first statement of acl (NULL: none) that matches
// clientaddr; NS_SORTLISTTYPE_NONE with *argp NULL when nothing is to be sorted.
ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, const umo_netaddr_t *clientaddr,
                                    const void **argp);

// 1-element form: arg is a dns_aclelement_t. 0 when the address matches it,
// INT_MAX otherwise.
int ns_sortlist_addrorder1(const umo_netaddr_t *addr, const void *arg);
// 2-element form: arg is a dns_acl_t. p for an address allowed by the p-th
// element, INT_MAX - p for one denied by it, INT_MAX / 2 when none matches.
int ns_sortlist_addrorder2(const umo_netaddr_t *addr, const void *arg);

// The set-up as an order function for a list of addresses: *orderp becomes
// ns_sortlist_addrorder1, ns_sortlist_addrorder2 or NULL (leave the order alone),
// *argp the argument to call it with.
void ns_sortlist_byaddrsetup(dns_acl_t *sortlist_acl, const umo_netaddr_t *client_addr,
                             ns_addressorderfunc_t *orderp, const void **argp);
