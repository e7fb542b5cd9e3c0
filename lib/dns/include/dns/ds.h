#pragma once
// DS records (RFC 4034 section 5, RFC 4509, RFC 6605): the digest of a child's
// DNSKEY record as its parent publishes it.
#include <umo/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

// Key tag, algorithm, digest type and the largest digest (SHA-384).
#define DNS_DS_BUFFERSIZE 52

// Builds the DS rdata of the DNSKEY rdata `key` owned by `owner` with the digest
// type (1 SHA-1, 2 SHA-256, 4 SHA-384) into buffer (DNS_DS_BUFFERSIZE bytes);
// rdata (initialised, empty) views it, with the key's class. Other digest types
// (3 GOST included) give DST_R_UNSUPPORTEDALG; DST_R_NOCRYPTO when the crypto
// library lacks the digest.
umo_result_t dns_ds_buildrdata(const dns_name_t *owner, const dns_rdata_t *key,
                               unsigned int digest_type, unsigned char *buffer,
                               dns_rdata_t *rdata);
