// The TKEY context from the tkey-* options. The options are checked and what they
// name is read (the Diffie-Hellman key files, the GSS-API credential), so that a
// wrong setting fails the load now rather than a negotiation later.
#include <cstring>

#include <umo/entropy.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dst/dst.h>
#include <dst/gssapi.h>

#include <tarnd/tkeyconf.h>

// Builds a context from whichever of the four options are present; an absent one leaves its field
// null. ns_tkeyctx_fromconfig starts from an empty context made by ns_tkeyctx_create, fills it one
// option at a time and stores it in the caller's pointer only at the end. A failed step jumps to
// ns_tkeyctx_destroy, which tests each field for null and so accepts a partly filled context. The
// helper below parses a name into storage its caller owns, so the result lasts only as long as
// that storage.
static umo_result_t name_fromconfig(const cfg_obj_t *obj, dns_fixedname_t *fixed,
                                    dns_name_t **namep) {
  const char *s = cfg_obj_asstring(obj);
  dns_name_t *name = dns_fixedname_init(fixed);
  umo_buffer_t b;
  umo_buffer_init(&b, const_cast<char *>(s), static_cast<unsigned int>(strlen(s)));
  // A freshly initialised buffer counts as empty; this marks the text as present so that the
  // parser has something to read.
  umo_buffer_add(&b, static_cast<unsigned int>(strlen(s)));
  // With the root as origin, "example.com" and "example.com." yield the same absolute name.
  umo_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (result == UMO_R_SUCCESS) *namep = name;
  return result;
}

umo_result_t ns_tkeyctx_create(umo_mem_t *mctx, umo_entropy_t *ectx, ns_tkeyctx_t **tctxp) {
  REQUIRE(tctxp != nullptr && *tctxp == nullptr);
  ns_tkeyctx_t *tctx = static_cast<ns_tkeyctx_t *>(umo_mem_get(mctx, sizeof(*tctx)));
  if (tctx == nullptr) return UMO_R_NOMEMORY;
  // The zero fill is what lets ns_tkeyctx_destroy tell fields that were set from those never
  // reached.
  memset(static_cast<void *>(tctx), 0, sizeof(*tctx));
  umo_mem_attach(mctx, &tctx->mctx);
  if (ectx != nullptr) umo_entropy_attach(ectx, &tctx->ectx);
  *tctxp = tctx;
  return UMO_R_SUCCESS;
}

umo_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *options, umo_mem_t *mctx, umo_entropy_t *ectx,
                                   ns_tkeyctx_t **tctxp) {
  REQUIRE(tctxp != nullptr && *tctxp == nullptr);
  ns_tkeyctx_t *tctx = nullptr;
  umo_result_t result = ns_tkeyctx_create(mctx, ectx, &tctx);
  if (result != UMO_R_SUCCESS) return result;
  const cfg_obj_t *obj = nullptr;
  dns_fixedname_t fname;
  dns_name_t *name = nullptr;

  if (cfg_map_get(options, "tkey-dhkey", &obj) == UMO_R_SUCCESS) {
    result = name_fromconfig(cfg_tuple_get(obj, "name"), &fname, &name);
    if (result != UMO_R_SUCCESS) goto failure;
    uint32_t keyid = cfg_obj_asuint32(cfg_tuple_get(obj, "keyid"));
    result = dst_key_fromfile(name, static_cast<dns_keytag_t>(keyid), DST_ALG_DH,
                              DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, nullptr, mctx,
                              &tctx->dhkey);
    if (result != UMO_R_SUCCESS) goto failure;
  }

  obj = nullptr;
  if (cfg_map_get(options, "tkey-domain", &obj) == UMO_R_SUCCESS) {
    result = name_fromconfig(obj, &fname, &name);
    if (result != UMO_R_SUCCESS) goto failure;
    tctx->domain = static_cast<dns_name_t *>(umo_mem_get(mctx, sizeof(dns_name_t)));
    dns_name_init(tctx->domain, nullptr);
    // The parsed name lives in fname, which is on the stack and is reused for the next option, so
    // the context needs its own copy.
    result = dns_name_dup(name, mctx, tctx->domain);
    if (result != UMO_R_SUCCESS) {
      umo_mem_put(mctx, tctx->domain, sizeof(dns_name_t));
      goto failure;
    }
  }

  obj = nullptr;
  if (cfg_map_get(options, "tkey-gssapi-credential", &obj) == UMO_R_SUCCESS) {
    result = name_fromconfig(obj, &fname, &name);
    if (result != UMO_R_SUCCESS) goto failure;
    // Accepting, not initiating: the server is the side that is asked.
    result = dst_gssapi_acquirecred(name, false, &tctx->gsscred);
    if (result != UMO_R_SUCCESS) goto failure;
  }

  obj = nullptr;
  if (cfg_map_get(options, "tkey-gssapi-keytab", &obj) == UMO_R_SUCCESS)
    tctx->gssapi_keytab = umo_mem_strdup(mctx, cfg_obj_asstring(obj));

  *tctxp = tctx;
  return UMO_R_SUCCESS;

failure:
  // The caller's pointer is still null here, as it is written only on success.
  ns_tkeyctx_destroy(&tctx);
  return result;
}

void ns_tkeyctx_destroy(ns_tkeyctx_t **tctxp) {
  REQUIRE(tctxp != nullptr && *tctxp != nullptr);
  ns_tkeyctx_t *tctx = *tctxp;
  *tctxp = nullptr;
  umo_mem_t *mctx = tctx->mctx;
  if (tctx->dhkey != nullptr) dst_key_free(&tctx->dhkey);
  if (tctx->domain != nullptr) {
    if (dns_name_dynamic(tctx->domain)) dns_name_free(tctx->domain, mctx);
    umo_mem_put(mctx, tctx->domain, sizeof(dns_name_t));
  }
  if (tctx->gsscred != nullptr) (void)dst_gssapi_releasecred(&tctx->gsscred);
  if (tctx->gssapi_keytab != nullptr) umo_mem_free(mctx, tctx->gssapi_keytab);
  if (tctx->ectx != nullptr) umo_entropy_detach(&tctx->ectx);
  // This must stay last: it frees the struct and gives up the context's reference to mctx, which
  // the releases above still use.
  umo_mem_putanddetach(&tctx->mctx, tctx, sizeof(*tctx));
}
