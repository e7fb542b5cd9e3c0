#pragma once
// The server's TKEY context, built from the tkey-* options: the Diffie-Hellman
// key, the domain of negotiated keys, the GSS-API credential and keytab.
//
// The DNS library has no TKEY processing yet; until it does, this context only
// holds what the options name, so that a load checks and keeps them.
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>
#include <dst/gssapi.h>
#include <umocfg/cfg.h>

#include <tarnd/types.h>

struct ns_tkeyctx {
  umo_mem_t *mctx;
  umo_entropy_t *ectx;
  dst_key_t *dhkey;
  dns_name_t *domain;
  dst_gsscred_t gsscred;
  char *gssapi_keytab;
};

// An empty context (no key, domain, credential or keytab).
umo_result_t ns_tkeyctx_create(umo_mem_t *mctx, umo_entropy_t *ectx, ns_tkeyctx_t **tctxp);
umo_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *options, umo_mem_t *mctx, umo_entropy_t *ectx,
                                   ns_tkeyctx_t **tctxp);
void ns_tkeyctx_destroy(ns_tkeyctx_t **tctxp);
