// Sort lists. Answers keep their stored order until sort lists are applied.
#include <tarnd/sortlist.h>

ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, const umo_netaddr_t *clientaddr,
                                    const void **argp) {
  (void)acl;
  (void)clientaddr;
  *argp = nullptr;
  return NS_SORTLISTTYPE_NONE;
}
