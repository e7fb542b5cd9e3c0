#pragma once
// NSEC records (RFC 4034 section 4) and the type bit maps that NSEC and NSEC3
// share (section 4.1.2: windows of up to 32 bytes, each window number and length
// first, windows in order, empty windows left out).
//
// A raw bit map here is the uncompressed form: one bit per type 0..65535 (8192
// bytes), type t at byte t/8, bit 7 - t%8.
#include <umo/buffer.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

// Room for the NSEC rdata of any node: the next name and a full bit map.
#define DNS_NSEC_BUFFERSIZE (DNS_NAME_MAXWIRE + 8192 + 512)
// Bytes of a raw bit map.
#define DNS_NSEC_RAWBITMAPSIZE 8192

// The NSEC rdata node should have with `target` as the next name, into buffer
// (DNS_NSEC_BUFFERSIZE bytes suffice); rdata (initialised, empty) views it. The
// map lists the types at the node in the version, RRSIG and NSEC; at a zone cut
// (NS without SOA) only NS, DS, RRSIG and NSEC, since everything else there is
// glue the zone does not own. 19 when the buffer is short.
umo_result_t dns_nsec_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                 const dns_name_t *target, umo_buffer_t *buffer,
                                 dns_rdata_t *rdata);
// Builds that record and stores it at the node as its NSEC set with `ttl`,
// replacing any NSEC set there.
umo_result_t dns_nsec_build(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                            const dns_name_t *target, dns_ttl_t ttl);

// Raw bit maps.
void dns_nsec_setbit(unsigned char *array, unsigned int type, unsigned int bit);
bool dns_nsec_isset(const unsigned char *array, unsigned int type);
// The window form of a raw map into map (at most 256 * 34 bytes), for every
// window up to the one holding max_type (each window taken whole); returns its
// length, 0 for a map without bits.
unsigned int dns_nsec_compressbitmap(unsigned char *map, const unsigned char *raw,
                                     unsigned int max_type);
// Whether the window-form map (as it stands in NSEC or NSEC3 rdata) lists type.
// A malformed map lists nothing past the point where it breaks.
bool dns_nsec_bitmaphastype(const unsigned char *map, unsigned int length, unsigned int type);

// Whether the NSEC rdata lists type.
bool dns_nsec_typepresent(const dns_rdata_t *nsec, dns_rdatatype_t type);

// Whether every DNSKEY at the apex of the version uses an algorithm that allows
// only NSEC (1 RSAMD5, 3 DSA, 4, 5 RSASHA1). 23 when the apex has no DNSKEY set.
umo_result_t dns_nsec_nseconly(dns_db_t *db, dns_dbversion_t *version, bool *answer);
