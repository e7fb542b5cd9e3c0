#pragma once
// GSS-API security contexts for GSS-TSIG (RFC 3645): credentials from a keytab,
// the two sides of context negotiation, and the principal checks of the
// update-policy Kerberos rules.
//
// NOT BUILT YET: the GSS-API back end comes later. Until then every call that
// would talk to it returns 27 (not implemented), the realm matches answer false,
// and the release calls only clear the caller's handle. The signatures are the
// ones the TKEY and update-policy code will call.
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>
#include <dst/dst.h>

typedef struct dst_gssapi_cred *dst_gsscred_t;  // credential handle

// Whether this build has a GSS-API back end (false for now).
bool dst_gssapi_available(void);

// Credential of `name` (NULL: the default one) for initiating or accepting contexts;
// the keytab is $KRB5_KTNAME, set from tkey-gssapi-keytab by the server.
umo_result_t dst_gssapi_acquirecred(const dns_name_t *name, bool initiate,
                                    dst_gsscred_t *cred);
umo_result_t dst_gssapi_releasecred(dst_gsscred_t *cred);

// Client step: the token to send in outtoken; 0 when the context is complete,
// DNS_R_CONTINUE when another round is needed.
umo_result_t dst_gssapi_initctx(const dns_name_t *name, umo_buffer_t *intoken,
                                umo_buffer_t *outtoken, dst_gssctx_t *gssctx);
// Server step: the reply token, the context and, once complete, the principal
// of the peer in principal.
umo_result_t dst_gssapi_acceptctx(dst_gsscred_t cred, umo_region_t *intoken,
                                  umo_buffer_t **outtoken, dst_gssctx_t *gssctx,
                                  dns_name_t *principal, umo_mem_t *mctx);
umo_result_t dst_gssapi_deletectx(umo_mem_t *mctx, dst_gssctx_t *gssctx);

// A GSS principal ("host/name@REALM") as a DNS name, and the reverse.
umo_result_t dst_gssapi_principaltoname(const char *principal, dns_name_t *name,
                                        umo_buffer_t *target);
umo_result_t dst_gssapi_nametoprincipal(const dns_name_t *name, umo_buffer_t *target);

// The update-policy Kerberos rules: the signer's identity is a host principal
// of `name` in `realm` (krb5-self, ms-self style).
bool dst_gssapi_identitymatchesrealmkrb5(const dns_name_t *signer, const dns_name_t *name,
                                         const dns_name_t *realm);
bool dst_gssapi_identitymatchesrealmms(const dns_name_t *signer, const dns_name_t *name,
                                       const dns_name_t *realm);
