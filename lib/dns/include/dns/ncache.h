#pragma once
// Negative caching: what a negative answer proved (the SOA of the zone and the
// NSEC/NSEC3 records with their signatures from the authority section) kept as one
// rdataset in the cache, so a later query gets the same negative answer with its
// proof until the entry expires.
//
// A negative rdataset has type 0 and covers the type that does not exist
// (dns_rdatatype_any for a name that does not exist at all); its attributes carry
// DNS_RDATASETATTR_NEGATIVE, and DNS_RDATASETATTR_NXDOMAIN for a missing name.
// Each of its rdata holds one of the proof's rdatasets:
//
//   owner (wire form, uncompressed, absolute), u16 type, u16 covers, u8 trust,
//   u16 count, then count times: u16 length, rdata
//
// (big-endian). dns_ncache_current and the get calls view those sets as ordinary
// rdatasets, valid while the negative rdataset stays associated.
#include <umo/buffer.h>
#include <umo/types.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>

// Caches the negative answer in message for node: the rdatasets of the authority
// section marked DNS_RDATASETATTR_NCACHE (the resolver marks the SOA, NSEC, NSEC3
// and their RRSIG sets it accepted) become one negative rdataset covering
// `covers` (dns_rdatatype_any: NXDOMAIN). Its TTL is the smallest of the sets'
// TTLs and the SOA's minimum field, at most maxttl; with no SOA it is 0 (the
// answer is usable once). Its trust is the lowest of the sets' trusts (additional
// when there are none). addedrdataset (may be NULL) is bound to what the cache
// holds afterwards. Results as dns_db_addrdataset's (0x10019 when better data
// stays), 19 when a proof set is too large for one rdata.
umo_result_t dns_ncache_add(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                            dns_rdatatype_t covers, umo_stdtime_t now, dns_ttl_t maxttl,
                            dns_rdataset_t *addedrdataset);
// As add; optout sets DNS_RDATASETATTR_OPTOUT (the proof is an opt-out span).
umo_result_t dns_ncache_addoptout(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                                  dns_rdatatype_t covers, umo_stdtime_t now, dns_ttl_t maxttl,
                                  bool optout, dns_rdataset_t *addedrdataset);

// Renders the records of every set of the negative rdataset (owner, type, class,
// the negative rdataset's TTL, rdata; owners compressed as cctx allows) at the end
// of target, for the authority section of a reply. DNS_RDATASETTOWIRE_OMITDNSSEC
// leaves out NSEC, NSEC3 and RRSIG. *countp grows by the records written. On 19
// target and cctx are as they were.
umo_result_t dns_ncache_towire(dns_rdataset_t *rdataset, dns_compress_t *cctx,
                               umo_buffer_t *target, unsigned int options,
                               unsigned int *countp);
// Binds rdataset to the proof set of (name, type): 23 when there is none.
umo_result_t dns_ncache_getrdataset(dns_rdataset_t *ncacherdataset, const dns_name_t *name,
                                    dns_rdatatype_t type, dns_rdataset_t *rdataset);
// Binds rdataset to the RRSIG set at name covering `covers`: 23 when there is none.
umo_result_t dns_ncache_getsigrdataset(dns_rdataset_t *ncacherdataset, const dns_name_t *name,
                                       dns_rdatatype_t covers, dns_rdataset_t *rdataset);
// The set at the negative rdataset's current position (walk them with
// dns_rdataset_first/next): found views its owner, rdataset is bound to it.
void dns_ncache_current(dns_rdataset_t *ncacherdataset, dns_name_t *found,
                        dns_rdataset_t *rdataset);
