// GSS-API security contexts for GSS-TSIG.
//
// NOT BUILT YET: there is no GSS-API back end in this build. Every call that
// would need one answers 27 (not implemented) and the realm matches answer
// false, so a configuration that names a GSS credential fails its load and an
// update-policy Kerberos rule never grants anything.
#include <dst/gssapi.h>

#include <umo/result.h>

bool dst_gssapi_available(void) { return false; }

umo_result_t dst_gssapi_acquirecred(const dns_name_t *, bool, dst_gsscred_t *) {
  return UMO_R_NOTIMPLEMENTED;
}

umo_result_t dst_gssapi_releasecred(dst_gsscred_t *cred) {
  if (cred != nullptr) *cred = nullptr;
  return UMO_R_SUCCESS;
}

umo_result_t dst_gssapi_initctx(const dns_name_t *, umo_buffer_t *, umo_buffer_t *,
                                dst_gssctx_t *) {
  return UMO_R_NOTIMPLEMENTED;
}

umo_result_t dst_gssapi_acceptctx(dst_gsscred_t, umo_region_t *, umo_buffer_t **,
                                  dst_gssctx_t *, dns_name_t *, umo_mem_t *) {
  return UMO_R_NOTIMPLEMENTED;
}

umo_result_t dst_gssapi_deletectx(umo_mem_t *, dst_gssctx_t *gssctx) {
  if (gssctx != nullptr) *gssctx = nullptr;
  return UMO_R_SUCCESS;
}

umo_result_t dst_gssapi_principaltoname(const char *, dns_name_t *, umo_buffer_t *) {
  return UMO_R_NOTIMPLEMENTED;
}

umo_result_t dst_gssapi_nametoprincipal(const dns_name_t *, umo_buffer_t *) {
  return UMO_R_NOTIMPLEMENTED;
}

bool dst_gssapi_identitymatchesrealmkrb5(const dns_name_t *, const dns_name_t *,
                                         const dns_name_t *) {
  return false;
}

bool dst_gssapi_identitymatchesrealmms(const dns_name_t *, const dns_name_t *,
                                       const dns_name_t *) {
  return false;
}
