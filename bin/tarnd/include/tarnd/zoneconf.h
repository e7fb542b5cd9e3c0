#pragma once
// Zone statements turned into zone objects of a view: whether the previous
// configuration's zone object is kept, and every option applied to it.
#include <umo/types.h>

#include <dns/types.h>
#include <dns/zone.h>
#include <umocfg/cfg.h>

// One zone statement of a view (added: the statement came from the view's
// new-zone file). A hint, forward or delegation-only statement becomes a view
// setting instead of a zone.
umo_result_t ns_configure_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                               const cfg_obj_t *vconfig, umo_mem_t *mctx, dns_view_t *view,
                               cfg_aclconfctx_t *actx, bool added);

// Applies every option of the statement, with what it inherits from its view, the
// global options and the built-in defaults, to zone (and to raw, the unsigned
// zone of an inline-signing pair, or NULL).
umo_result_t ns_zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                               const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac, dns_zone_t *zone,
                               dns_zone_t *raw);

// Whether the existing zone object may be kept for this statement.
bool ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig);

// Forwarding for origin into the view's forwarding table: the addresses of a
// "forwarders" object (its port, else the configured port, for addresses
// without one) and the policy of a "forward" object (absent: first; no
// addresses: none). Used for the root by the view and for forward zones.
umo_result_t ns_configure_forward(const cfg_obj_t *config, dns_view_t *view,
                                  const dns_name_t *origin, const cfg_obj_t *forwarders,
                                  const cfg_obj_t *forwardtype);

// The view's managed-keys zone (the state of its automatically maintained trust
// anchors): the previous view's of the same name and class when there is one,
// else a new key zone in file "managed-keys.tarn" (view "_default") or the
// SHA-256 hex of the view name + ".mkeys", below directory when given. 19 when
// the path reaches 1024 bytes.
umo_result_t ns_add_keydata_zone(dns_view_t *view, const char *directory, umo_mem_t *mctx);
