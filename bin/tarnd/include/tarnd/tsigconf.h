#pragma once
// A view's TSIG key ring from the `key` statements that apply to it.
#include <umo/types.h>

#include <dns/types.h>
#include <umocfg/cfg.h>

// The keys of the configuration's top-level `key` statements followed by those of
// the view's own (vconfig may be NULL). *ringp must be NULL.
umo_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                       umo_mem_t *mctx, dns_tsig_keyring_t **ringp);
