#pragma once
// Slabs: the packed form in which databases store an rdataset. A slab is one block
// of memory: `reservelen` bytes the owner keeps for its own header, then
//
//   u16 count, u8 flags, u8 reserved,
//   count times: u16 length, rdata (uncompressed wire form),
//
// all big-endian. The rdata are kept in DNSSEC canonical order without duplicates,
// unless the slab carries DNS_RDATASLAB_LOADORDER (built from a set with the
// load-order attribute): then they keep the order they came in (still without
// duplicates).
//
// The plain calls allocate from a memory context (free with umo_mem_put and the
// size dns_rdataslab_size gives, plus reservelen); the "...2" calls take an
// allocation function so a database can use its own allocator.
#include <cstddef>

#include <umo/region.h>
#include <umo/types.h>

#include <dns/types.h>

// Slab flags.
#define DNS_RDATASLAB_LOADORDER 0x01u

// merge / subtract flags.
#define DNS_RDATASLAB_FORCE 0x01u  // merge: build the result even when nothing is new
#define DNS_RDATASLAB_EXACT 0x02u  // every record must be new (merge) / present (subtract)

// Bytes of the slab head after the reserved area.
#define DNS_RDATASLAB_HEADLEN 4u

typedef void *(*dns_rdataslab_allocfunc_t)(void *arg, size_t size);

// Builds the slab of rdataset's records. region receives the whole block (reserved
// area included). 41 when a set has more than 65535 distinct records.
umo_result_t dns_rdataslab_fromrdataset(dns_rdataset_t *rdataset, umo_mem_t *mctx,
                                        umo_region_t *region, unsigned int reservelen);
umo_result_t dns_rdataslab_fromrdataset2(dns_rdataset_t *rdataset,
                                         dns_rdataslab_allocfunc_t alloc, void *arg,
                                         umo_region_t *region, unsigned int reservelen);

// Size of the block, reserved area included.
unsigned int dns_rdataslab_size(const unsigned char *slab, unsigned int reservelen);
unsigned int dns_rdataslab_count(const unsigned char *slab, unsigned int reservelen);
unsigned int dns_rdataslab_flags(const unsigned char *slab, unsigned int reservelen);

// Walks the records: first/next give the position of a record (NULL at the end);
// rdata views it.
const unsigned char *dns_rdataslab_first(const unsigned char *slab, unsigned int reservelen);
const unsigned char *dns_rdataslab_next(const unsigned char *record);
void dns_rdataslab_rdata(const unsigned char *record, dns_rdataclass_t rdclass,
                         dns_rdatatype_t type, dns_rdata_t *rdata);

// The union of oslab and nslab into a new slab *tslabp (the reserved area copied
// from nslab). 0x10019 when nslab adds nothing (unless FORCE); with EXACT 0x10043
// (DNS_R_NOTEXACT) when one of nslab's records is already in oslab.
umo_result_t dns_rdataslab_merge(const unsigned char *oslab, const unsigned char *nslab,
                                 unsigned int reservelen, umo_mem_t *mctx,
                                 dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                 unsigned int flags, unsigned char **tslabp);
umo_result_t dns_rdataslab_merge2(const unsigned char *oslab, const unsigned char *nslab,
                                  unsigned int reservelen, dns_rdataslab_allocfunc_t alloc,
                                  void *arg, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                  unsigned int flags, unsigned char **tslabp);
// mslab without the records of sslab into *tslabp (the reserved area copied from
// mslab). 0x30008 (DNS_R_NXRRSET) when nothing would be left, 0x10019 when none of
// sslab's records is in mslab; with EXACT 0x10043 when one of them is missing.
umo_result_t dns_rdataslab_subtract(const unsigned char *mslab, const unsigned char *sslab,
                                    unsigned int reservelen, umo_mem_t *mctx,
                                    dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                    unsigned int flags, unsigned char **tslabp);
umo_result_t dns_rdataslab_subtract2(const unsigned char *mslab, const unsigned char *sslab,
                                     unsigned int reservelen, dns_rdataslab_allocfunc_t alloc,
                                     void *arg, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                     unsigned int flags, unsigned char **tslabp);

// Same records in the same order, byte for byte.
bool dns_rdataslab_equal(const unsigned char *slab1, const unsigned char *slab2,
                         unsigned int reservelen);
// Same records (as dns_rdata_compare sees them), whatever the order.
bool dns_rdataslab_equalx(const unsigned char *slab1, const unsigned char *slab2,
                          unsigned int reservelen, dns_rdataclass_t rdclass,
                          dns_rdatatype_t type);
