#pragma once
// Access lists from configuration: turns an address-match list of the parsed
// configuration into a dns_acl_t. Elements are prefixes, "key name", nested
// lists, the names of `acl` statements, and the built-in any, none, localhost
// and localnets; each may be negated with "!".
//
// Nesting level: at level 0 a nested list (or a named acl) without negated
// elements is folded into the list around it, which means the same and
// matches in one table look-up; a nested list with negated elements stays a
// nested element (a denial inside it is then no match, not a denial of the
// outer list). A level above 0 keeps every nested list as an element, one
// level less deep inside: sort lists are built with level 3 because their
// statements and ordering lists are read element by element.
//
// A context caches the named acls built during one configuration load, so a
// list referred to by many options is built once and shared. Errors are
// logged against the configuration element ("file:line: ...") and fail the
// build: an undefined acl name ("undefined ACL '%s'", 23), an acl that refers
// to itself directly or through others ("acl loop detected: %s", 25), a key
// name that is not a domain name ("invalid key name '%s': %s").
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/types.h>

#include <dns/acl.h>

#include <umocfg/cfg.h>

umo_result_t cfg_aclconfctx_create(umo_mem_t *mctx, cfg_aclconfctx_t **ret);
void cfg_aclconfctx_attach(cfg_aclconfctx_t *src, cfg_aclconfctx_t **dest);
// Drops one reference (the cached acls are released with the last) and
// clears *actxp.
void cfg_aclconfctx_detach(cfg_aclconfctx_t **actxp);

// Builds the list caml (a bracketed address-match list, or a single element)
// into *target (which must be NULL). cctx is the configuration whose `acl`
// statements define the names (NULL: none are defined); lctx may be NULL (the
// process-wide logging context).
umo_result_t cfg_acl_fromconfig(const cfg_obj_t *caml, const cfg_obj_t *cctx, umo_log_t *lctx,
                                cfg_aclconfctx_t *ctx, umo_mem_t *mctx, unsigned int nest_level,
                                dns_acl_t **target);
