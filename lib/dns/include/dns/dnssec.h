#pragma once
// Signing and verifying one RRset (RFC 4034 section 3.1.8.1): the signed data
// is the RRSIG rdata without its signature, followed by every record of the set
// in canonical form and order (owner lower-cased, the original TTL, rdata in
// canonical form, duplicates dropped). A signature whose label count is below
// the owner's was made for the wildcard that produced the owner.
//
// The key lists, the key-file scan and the zone maintenance helpers of the
// same module build on these calls.
#include <umo/buffer.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <dst/dst.h>

// Room an RRSIG made by dns_dnssec_sign needs in its buffer: the fixed fields,
// the signer name and the largest signature.
#define DNS_DNSSEC_SIGBUFFERSIZE (18 + DNS_NAME_MAXWIRE + DST_SIG_MAXSIZE)

// Makes the key of DNSKEY (or KEY) rdata with the given owner.
umo_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata,
                                     umo_mem_t *mctx, dst_key_t **keyp);

// Signs the set owned by name with key (which must hold its private part),
// valid from *inception to *expiration. The RRSIG rdata is written into buffer
// and sigrdata (initialised, empty) views it. Results: DNS_R_INVALIDTIME when
// the expiration is not after the inception, DST_R_NOTPRIVATEKEY, 19 when the
// buffer is short, or the key layer's failure.
umo_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                             const umo_stdtime_t *inception, const umo_stdtime_t *expiration,
                             umo_mem_t *mctx, umo_buffer_t *buffer, dns_rdata_t *sigrdata);

// Verifies one RRSIG of the set with key. Unless ignoretime, the signature must be
// valid now (DNS_R_SIGEXPIRED after its expiration, DNS_R_SIGFUTURE before its
// inception). Results: 0; DNS_R_FROMWILDCARD when it verified for the wildcard
// the owner was expanded from (wildname, when not NULL, receives that
// wildcard; a proof that the owner does not exist is still needed); DNS_R_SIGEXPIRED;
// DNS_R_SIGFUTURE; DNS_R_SIGINVALID for a signature that does not fit the set or
// the key (type, algorithm, tag, signer, labels, times); DST_R_VERIFYFAILURE for
// a bad signature; DST_R_VERIFYFAILURE also for an RSA key whose exponent is
// longer than maxbits bits (0: no limit).
umo_result_t dns_dnssec_verify3(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                bool ignoretime, unsigned int maxbits, umo_mem_t *mctx,
                                dns_rdata_t *sigrdata, dns_name_t *wildname);
// verify3 without an exponent limit.
umo_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                bool ignoretime, umo_mem_t *mctx, dns_rdata_t *sigrdata,
                                dns_name_t *wildname);
// verify3 without an exponent limit, where a wildcard signature counts as a
// plain success (DNS_R_FROMWILDCARD is never returned).
umo_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                               bool ignoretime, umo_mem_t *mctx, dns_rdata_t *sigrdata);
