// Listen-on lists: reference-counted, ordered (port, ACL) elements.
#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <umo/log.h>
#include <umocfg/aclconf.h>
#include <umocfg/cfg.h>

#include <tarnd/config.h>
#include <tarnd/globals.h>
#include <tarnd/listenlist.h>

// Builds the port and ACL pairs that tell the interface manager where to listen, either from
// configuration or as a one-element default. An element takes over the caller's ACL reference, a
// list owns its elements, and the last detach of the list frees them all. Builders hand over a
// result only when it is complete, so a failure leaves the caller's pointer null.
umo_result_t ns_listenelt_create(umo_mem_t *mctx, in_port_t port, dns_acl_t *acl,
                                 ns_listenelt_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *elt = static_cast<ns_listenelt_t *>(umo_mem_get(mctx, sizeof(ns_listenelt_t)));
  elt->mctx = mctx;
  elt->port = port;
  elt->acl = acl;
  UMO_LINK_INIT(elt, link);
  *target = elt;
  return UMO_R_SUCCESS;
}

// The ACL is null when building from configuration failed before one was attached. An element on a
// list must not be passed here unless the list is being torn down.
void ns_listenelt_destroy(ns_listenelt_t *elt) {
  if (elt->acl != nullptr) dns_acl_detach(&elt->acl);
  umo_mem_put(elt->mctx, elt, sizeof(*elt));
}

// The new list is empty and its single reference belongs to the caller.
umo_result_t ns_listenlist_create(umo_mem_t *mctx, ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *list = static_cast<ns_listenlist_t *>(umo_mem_get(mctx, sizeof(ns_listenlist_t)));
  list->mctx = mctx;
  list->refcount = 1;
  UMO_LIST_INIT(list->elts);
  *target = list;
  return UMO_R_SUCCESS;
}

void ns_listenlist_attach(ns_listenlist_t *source, ns_listenlist_t **target) {
  INSIST(source->refcount > 0);
  source->refcount++;
  *target = source;
}

void ns_listenlist_detach(ns_listenlist_t **listp) {
  ns_listenlist_t *list = *listp;
  *listp = nullptr;
  INSIST(list->refcount > 0);
  if (--list->refcount != 0) return;
  ns_listenelt_t *elt, *next;
  for (elt = UMO_LIST_HEAD(list->elts); elt != nullptr; elt = next) {
    // Read first because destroying the element frees its link.
    next = UMO_LIST_NEXT(elt, link);
    ns_listenelt_destroy(elt);
  }
  umo_mem_put(list->mctx, list, sizeof(*list));
}

umo_result_t ns_listenlist_default(umo_mem_t *mctx, in_port_t port, bool enabled,
                                   ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  dns_acl_t *acl = nullptr;
  // A disabled default is still a list with one element, whose ACL admits nobody, so a scan needs
  // no special case for it.
  umo_result_t result = enabled ? dns_acl_any(mctx, &acl) : dns_acl_none(mctx, &acl);
  if (result != UMO_R_SUCCESS) return result;
  ns_listenelt_t *elt = nullptr;
  result = ns_listenelt_create(mctx, port, acl, &elt);
  if (result != UMO_R_SUCCESS) {
    // Until the element exists this function owns the ACL itself; from then on destroying the
    // element releases it.
    dns_acl_detach(&acl);
    return result;
  }
  ns_listenlist_t *list = nullptr;
  result = ns_listenlist_create(mctx, &list);
  if (result != UMO_R_SUCCESS) {
    ns_listenelt_destroy(elt);
    return result;
  }
  UMO_LIST_APPEND(list->elts, elt, link);
  *target = list;
  return UMO_R_SUCCESS;
}

umo_result_t ns_listenelt_fromconfig(const cfg_obj_t *listener, const cfg_obj_t *config,
                                     cfg_aclconfctx_t *actx, umo_mem_t *mctx,
                                     ns_listenelt_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  in_port_t port;
  const cfg_obj_t *portobj = cfg_tuple_get(listener, "port");
  // Without a port of its own the listener uses ns_g_port when that is nonzero, and otherwise the
  // port from the configuration.
  if (!cfg_obj_isuint32(portobj)) {
    if (ns_g_port != 0) {
      port = ns_g_port;
    } else {
      umo_result_t result = ns_config_getport(config, &port);
      if (result != UMO_R_SUCCESS) return result;
    }
  } else {
    // The check comes before the narrowing cast, which would otherwise wrap: 65589 would turn into
    // port 53.
    if (cfg_obj_asuint32(portobj) >= UINT16_MAX) {
      cfg_obj_log(portobj, ns_g_lctx, UMO_LOG_ERROR, "port value '%u' is out of range",
                  cfg_obj_asuint32(portobj));
      return UMO_R_RANGE;
    }
    port = static_cast<in_port_t>(cfg_obj_asuint32(portobj));
  }
  ns_listenelt_t *elt = nullptr;
  // Created with a null ACL, which the conversion below fills in directly. Destroying the element
  // then cleans up either way.
  umo_result_t result = ns_listenelt_create(mctx, port, nullptr, &elt);
  if (result != UMO_R_SUCCESS) return result;
  result = cfg_acl_fromconfig(cfg_tuple_get(listener, "acl"), config, ns_g_lctx, actx, mctx, 0,
                              &elt->acl);
  if (result != UMO_R_SUCCESS) {
    ns_listenelt_destroy(elt);
    return result;
  }
  *target = elt;
  return UMO_R_SUCCESS;
}

umo_result_t ns_listenlist_fromconfig(const cfg_obj_t *listenlist, const cfg_obj_t *config,
                                      cfg_aclconfctx_t *actx, umo_mem_t *mctx,
                                      ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  ns_listenlist_t *dlist = nullptr;
  umo_result_t result = ns_listenlist_create(mctx, &dlist);
  if (result != UMO_R_SUCCESS) return result;
  for (const cfg_listelt_t *element = cfg_list_first(listenlist); element != nullptr;
       element = cfg_list_next(element)) {
    ns_listenelt_t *delt = nullptr;
    result = ns_listenelt_fromconfig(cfg_listelt_value(element), config, actx, mctx, &delt);
    // One bad listener rejects the whole list. Detaching the sole reference frees the elements
    // gathered so far.
    if (result != UMO_R_SUCCESS) {
      ns_listenlist_detach(&dlist);
      return result;
    }
    // Appending keeps the configuration's order, which decides the element a scan meets first.
    UMO_LIST_APPEND(dlist->elts, delt, link);
  }
  *target = dlist;
  return UMO_R_SUCCESS;
}
