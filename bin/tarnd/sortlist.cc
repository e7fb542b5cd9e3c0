// Sort lists. A statement of the view's sort list is either a bare element or a
// nested list of one or two elements: the first says which clients the statement
// is for, the second (or, without one, the element that matched) how their
// addresses are ranked. Matching uses the server's ACL environment, so
// "localhost" and "localnets" mean the interfaces of the last scan.
#include <tarnd/sortlist.h>

#include <climits>

#include <umo/assertions.h>
#include <umo/error.h>

#include <tarnd/globals.h>
#include <tarnd/server.h>

namespace {

const dns_aclenv_t *server_env() {
  return ns_g_server != nullptr ? &ns_g_server->aclenv : nullptr;
}

}  // namespace

ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, const umo_netaddr_t *clientaddr,
                                    const void **argp) {
  REQUIRE(argp != nullptr);
  *argp = nullptr;
  if (acl == nullptr) return NS_SORTLISTTYPE_NONE;
  const dns_aclenv_t *env = server_env();

  for (unsigned int i = 0; i < acl->length; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
    const dns_aclelement_t *try_elt;
    const dns_aclelement_t *order_elt = nullptr;

    if (e->type == dns_aclelementtype_nestedacl) {
      const dns_acl_t *inner = e->nestedacl;
      if (inner->length == 0) {
        // An empty nested list stands for itself.
        try_elt = e;
      } else if (inner->length > 2 || inner->elements[0].negative) {
        // Not a statement this code understands: sort nothing rather than guess.
        return NS_SORTLISTTYPE_NONE;
      } else {
        try_elt = &inner->elements[0];
        if (inner->length == 2) order_elt = &inner->elements[1];
      }
    } else {
      try_elt = e;
    }

    const dns_aclelement_t *matched_elt = nullptr;
    if (!dns_aclelement_match(clientaddr, nullptr, try_elt, env, &matched_elt)) continue;

    if (order_elt == nullptr) {
      INSIST(matched_elt != nullptr);
      *argp = matched_elt;
      return NS_SORTLISTTYPE_1ELEMENT;
    }
    if (order_elt->type == dns_aclelementtype_nestedacl) {
      *argp = order_elt->nestedacl;
      return NS_SORTLISTTYPE_2ELEMENT;
    }
    if (order_elt->type == dns_aclelementtype_localhost && env != nullptr &&
        env->localhost != nullptr) {
      *argp = env->localhost;
      return NS_SORTLISTTYPE_2ELEMENT;
    }
    if (order_elt->type == dns_aclelementtype_localnets && env != nullptr &&
        env->localnets != nullptr) {
      *argp = env->localnets;
      return NS_SORTLISTTYPE_2ELEMENT;
    }
    *argp = order_elt;
    return NS_SORTLISTTYPE_1ELEMENT;
  }
  return NS_SORTLISTTYPE_NONE;
}

int ns_sortlist_addrorder1(const umo_netaddr_t *addr, const void *arg) {
  const auto *element = static_cast<const dns_aclelement_t *>(arg);
  if (dns_aclelement_match(addr, nullptr, element, server_env(), nullptr)) return 0;
  return INT_MAX;
}

int ns_sortlist_addrorder2(const umo_netaddr_t *addr, const void *arg) {
  const auto *sortacl = static_cast<const dns_acl_t *>(arg);
  int match = 0;
  (void)dns_acl_match(addr, nullptr, sortacl, server_env(), &match, nullptr);
  if (match > 0) return match;
  if (match < 0) return INT_MAX + match;
  return INT_MAX / 2;
}

void ns_sortlist_byaddrsetup(dns_acl_t *sortlist_acl, const umo_netaddr_t *client_addr,
                             ns_addressorderfunc_t *orderp, const void **argp) {
  REQUIRE(orderp != nullptr);
  ns_sortlisttype_t sortlisttype = ns_sortlist_setup(sortlist_acl, client_addr, argp);
  switch (sortlisttype) {
    case NS_SORTLISTTYPE_1ELEMENT:
      *orderp = ns_sortlist_addrorder1;
      break;
    case NS_SORTLISTTYPE_2ELEMENT:
      *orderp = ns_sortlist_addrorder2;
      break;
    case NS_SORTLISTTYPE_NONE:
      *orderp = nullptr;
      break;
    default:
      UNEXPECTED_ERROR("unexpected return from ns_sortlist_setup(): %d", int(sortlisttype));
      break;
  }
}
