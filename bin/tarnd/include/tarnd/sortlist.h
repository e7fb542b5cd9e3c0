#pragma once
// Sort lists: the order in which address records of an answer are given.
#include <umo/netaddr.h>
#include <dns/acl.h>
typedef enum {
  NS_SORTLISTTYPE_NONE = 0,
  NS_SORTLISTTYPE_1ELEMENT = 1,
  NS_SORTLISTTYPE_2ELEMENT = 2,
} ns_sortlisttype_t;
ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, const umo_netaddr_t *clientaddr,
                                    const void **argp);
