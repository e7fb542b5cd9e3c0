#pragma once
// Listen-on lists: which local addresses and ports take DNS requests. An ordered
// list of (port, address-match list) elements, shared by reference counting
// between the configuration load that builds it and the interface manager that
// scans with it. Built, attached and detached only on the server task.
#include <netinet/in.h>

#include <umo/list.h>
#include <umo/types.h>

#include <dns/acl.h>
#include <tarnd/types.h>

typedef struct ns_listenelt ns_listenelt_t;

struct ns_listenelt {
  umo_mem_t *mctx;
  in_port_t port;  // 0 in an adjust list means any port
  dns_acl_t *acl;  // one reference, owned
  UMO_LINK(ns_listenelt_t) link;
};

struct ns_listenlist {
  umo_mem_t *mctx;
  int refcount;  // server task only: no lock
  UMO_LIST(ns_listenelt_t) elts;
};

// Takes over the caller's reference to acl (left with the caller on failure).
umo_result_t ns_listenelt_create(umo_mem_t *mctx, in_port_t port, dns_acl_t *acl,
                                 ns_listenelt_t **target);
void ns_listenelt_destroy(ns_listenelt_t *elt);

umo_result_t ns_listenlist_create(umo_mem_t *mctx, ns_listenlist_t **target);
void ns_listenlist_attach(ns_listenlist_t *source, ns_listenlist_t **target);
void ns_listenlist_detach(ns_listenlist_t **listp);
// One element for port matching every address (enabled) or none.
umo_result_t ns_listenlist_default(umo_mem_t *mctx, in_port_t port, bool enabled,
                                   ns_listenlist_t **target);

// Building lists from the `listen-on` and `listen-on-v6` statements: one element
// per entry, in statement order. An entry without a port takes the -p port, else
// the configuration's "port" option.
typedef struct cfg_obj cfg_obj_t;
typedef struct cfg_aclconfctx cfg_aclconfctx_t;
umo_result_t ns_listenelt_fromconfig(const cfg_obj_t *listener, const cfg_obj_t *config,
                                     cfg_aclconfctx_t *actx, umo_mem_t *mctx,
                                     ns_listenelt_t **target);
umo_result_t ns_listenlist_fromconfig(const cfg_obj_t *listenlist, const cfg_obj_t *config,
                                      cfg_aclconfctx_t *actx, umo_mem_t *mctx,
                                      ns_listenlist_t **target);
