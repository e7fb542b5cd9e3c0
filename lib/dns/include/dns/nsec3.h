#pragma once
// NSEC3 (RFC 5155): hashed owner names, NSEC3 rdata, the iteration limit of a
// zone's keys, and the private-record form of NSEC3PARAM that zones use to
// queue chain changes.
//
// dns_nsec3_hashname is the one NSEC3 hash of the library: the signer, the
// verifier, the server's answers and the validator all call it, so every caller
// gets the same bytes for the same name.
#include <umo/buffer.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

// The longest hash an NSEC3 record can carry (its length byte allows 255, but
// the owner label must hold the base32hex text: 155 bytes is 248 characters).
#define NSEC3_MAX_HASH_LENGTH 155
#define DNS_NSEC3_SALTSIZE 255
// Room for any NSEC3 rdata: fixed fields, salt, next hash, full bit map.
#define DNS_NSEC3_BUFFERSIZE (6 + 255 + 255 + 8192 + 512)
// Room for NSEC3PARAM rdata, and for its private-record form (one byte more).
#define DNS_NSEC3PARAM_BUFFERSIZE (5 + 255)
#define DNS_NSEC3PARAM_PRIVATESIZE (DNS_NSEC3PARAM_BUFFERSIZE + 1)

// NSEC3PARAM flags in the private-record form (bits the zone maintenance uses;
// the record's own flags field carries only DNS_NSEC3FLAG_OPTOUT).
#define DNS_NSEC3FLAG_CREATE 0x80u    // build the chain
#define DNS_NSEC3FLAG_REMOVE 0x40u    // remove the chain
#define DNS_NSEC3FLAG_INITIAL 0x20u   // creation waits for a usable DNSKEY set
#define DNS_NSEC3FLAG_BUILDNSEC 0x10u  // with REMOVE: an NSEC chain replaces it

// The hash of `name` (lower-cased, in wire form) with the algorithm, iterations
// and salt; the raw hash goes to rawhash (NSEC3_MAX_HASH_LENGTH bytes; may be
// NULL) with its length in *rawlen (may be NULL), and the hashed owner name
// (the base32hex label in lower case, then `origin`) to result (may be NULL).
// DNS_R_BADALG for an unsupported algorithm (only 1, SHA-1, is defined);
// 0x10016 when the owner would be longer than 255 bytes.
umo_result_t dns_nsec3_hashname(dns_fixedname_t *result, unsigned char *rawhash,
                                size_t *rawlen, const dns_name_t *name,
                                const dns_name_t *origin, unsigned int hashalg,
                                unsigned int iterations, const unsigned char *salt,
                                size_t saltlength);
// Length of the hash of the algorithm (20 for SHA-1), 0 when unsupported.
unsigned int dns_nsec3_hashlength(unsigned int hashalg);
bool dns_nsec3_supportedhash(unsigned int hashalg);

// The NSEC3 rdata for `node` (NULL: an empty non-terminal, empty bit map) with the
// parameters and next hash, into buffer (DNS_NSEC3_BUFFERSIZE bytes suffice);
// rdata (initialised, empty) views it. The map lists the node's types except NSEC,
// NSEC3 and RRSIG, then RRSIG when the name is signed: a name with data, or a zone
// cut (NS without SOA) with DS; at a zone cut only NS and DS are listed, the rest
// being glue. 19 when the buffer is short.
umo_result_t dns_nsec3_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                  unsigned int hashalg, unsigned int flags,
                                  unsigned int iterations, const unsigned char *salt,
                                  size_t salt_length, const unsigned char *nexthash,
                                  size_t hash_length, umo_buffer_t *buffer, dns_rdata_t *rdata);

// Whether the NSEC3 rdata lists type.
bool dns_nsec3_typepresent(const dns_rdata_t *nsec3, dns_rdatatype_t type);

// The largest iteration count the weakest apex DNSKEY allows: keys of at most
// 1024 bits 150, at most 2048 bits 500, larger 2500. *iterationsp is 0 when the
// apex has no DNSKEY this library can read (callers take 0 as no limit).
umo_result_t dns_nsec3_maxiterations(dns_db_t *db, dns_dbversion_t *version, umo_mem_t *mctx,
                                     unsigned int *iterationsp);

// Whether an NSEC3 chain is in use at the apex of the version: an NSEC3PARAM with
// flags 0 and a supported hash; unless `complete`, also a chain being built (a
// private record of `privatetype`, when not 0, in NSEC3PARAM form that is not a
// removal).
umo_result_t dns_nsec3_activex(dns_db_t *db, dns_dbversion_t *version, bool complete,
                               dns_rdatatype_t privatetype, bool *answer);

// The private-record form of NSEC3PARAM rdata `src`: a 0 byte, then the rdata;
// target (initialised, empty) views it in buf (at least
// DNS_NSEC3PARAM_PRIVATESIZE bytes) with type `privatetype`.
void dns_nsec3param_toprivate(const dns_rdata_t *src, dns_rdata_t *target,
                              dns_rdatatype_t privatetype, unsigned char *buf, size_t buflen);
// The NSEC3PARAM rdata back from a private record into buf (at least
// DNS_NSEC3PARAM_BUFFERSIZE bytes); false when src is not in that form.
bool dns_nsec3param_fromprivate(const dns_rdata_t *src, dns_rdata_t *target, unsigned char *buf,
                                size_t buflen);
