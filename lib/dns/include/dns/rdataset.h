#pragma once
// Rdatasets: the records of one owner, class and type (and covered type for
// signatures) seen through a table of methods. The storage behind them varies: a
// dns_rdatalist_t (messages, the loader), a database slab, a negative-cache entry;
// this module holds the generic operations (iteration, text, wire, TTL trimming,
// additional-section names) written once over the methods.
//
// An rdataset is "associated" while it is bound to storage (methods set); callers
// disassociate it when done so the storage can release its references.
#include <umo/buffer.h>
#include <umo/list.h>
#include <umo/types.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

typedef struct dns_acache dns_acache_t;

#define DNS_RDATASET_MAGIC UMO_MAGIC('D', 'N', 'S', 'R')
#define DNS_RDATASET_VALID(set) UMO_MAGIC_VALID(set, DNS_RDATASET_MAGIC)

// The rotation counter (rdataset.count) when the storage keeps none.
#define DNS_RDATASET_COUNT_UNDEFINED 0xffffffffu

// Attributes.
#define DNS_RDATASETATTR_QUESTION 0x00000001u
#define DNS_RDATASETATTR_RENDERED 0x00000002u    // rendered into the message
#define DNS_RDATASETATTR_ANSWERED 0x00000004u
#define DNS_RDATASETATTR_CACHE 0x00000008u
#define DNS_RDATASETATTR_ANSWER 0x00000010u
#define DNS_RDATASETATTR_ANSWERSIG 0x00000020u
#define DNS_RDATASETATTR_EXTERNAL 0x00000040u
#define DNS_RDATASETATTR_NCACHE 0x00000080u
#define DNS_RDATASETATTR_CHAINING 0x00000100u
#define DNS_RDATASETATTR_TTLADJUSTED 0x00000200u
#define DNS_RDATASETATTR_FIXEDORDER 0x00000400u  // rrset-order fixed
#define DNS_RDATASETATTR_RANDOMIZE 0x00000800u   // rrset-order random (neither: cyclic)
#define DNS_RDATASETATTR_CHASE 0x00001000u
#define DNS_RDATASETATTR_NXDOMAIN 0x00002000u
#define DNS_RDATASETATTR_NOQNAME 0x00004000u     // carries a no-qname proof
#define DNS_RDATASETATTR_CHECKNAMES 0x00008000u  // checknames has been done
#define DNS_RDATASETATTR_REQUIRED 0x00010000u    // required glue
#define DNS_RDATASETATTR_REQUIREDGLUE DNS_RDATASETATTR_REQUIRED
#define DNS_RDATASETATTR_LOADORDER 0x00020000u
#define DNS_RDATASETATTR_RESIGN 0x00040000u
#define DNS_RDATASETATTR_CLOSEST 0x00080000u     // carries a closest-encloser proof
#define DNS_RDATASETATTR_OPTOUT 0x00100000u      // opt-out NSEC3 span
#define DNS_RDATASETATTR_NEGATIVE 0x00200000u    // negative-cache entry
#define DNS_RDATASETATTR_PREFETCH 0x00400000u

// towire options.
#define DNS_RDATASETTOWIRE_OMITDNSSEC 0x0001u  // write nothing for DNSSEC types

// Kinds of entries of the additional-section cache.
typedef enum {
  dns_rdatasetadditional_fromauth = 0,
  dns_rdatasetadditional_fromcache = 1,
  dns_rdatasetadditional_fromglue = 2,
} dns_rdatasetadditional_t;

struct dns_rdatasetmethods {
  void (*disassociate)(dns_rdataset_t *rdataset);
  umo_result_t (*first)(dns_rdataset_t *rdataset);
  umo_result_t (*next)(dns_rdataset_t *rdataset);
  void (*current)(dns_rdataset_t *rdataset, dns_rdata_t *rdata);
  void (*clone)(dns_rdataset_t *source, dns_rdataset_t *target);
  unsigned int (*count)(dns_rdataset_t *rdataset);
  // Optional (NULL: 27 from the generic call).
  umo_result_t (*addnoqname)(dns_rdataset_t *rdataset, dns_name_t *name);
  umo_result_t (*getnoqname)(dns_rdataset_t *rdataset, dns_name_t *name, dns_rdataset_t *neg,
                             dns_rdataset_t *negsig);
  umo_result_t (*addclosest)(dns_rdataset_t *rdataset, dns_name_t *name);
  umo_result_t (*getclosest)(dns_rdataset_t *rdataset, dns_name_t *name, dns_rdataset_t *neg,
                             dns_rdataset_t *negsig);
  umo_result_t (*getadditional)(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                dns_rdatatype_t qtype, dns_acache_t *acache,
                                dns_zone_t **zonep, dns_db_t **dbp,
                                dns_dbversion_t **versionp, dns_dbnode_t **nodep,
                                dns_name_t *fname, dns_message_t *msg, umo_stdtime_t now);
  umo_result_t (*setadditional)(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                dns_rdatatype_t qtype, dns_acache_t *acache, dns_zone_t *zone,
                                dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                dns_name_t *fname);
  umo_result_t (*putadditional)(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                dns_rdatasetadditional_t type, dns_rdatatype_t qtype);
  void (*settrust)(dns_rdataset_t *rdataset, dns_trust_t trust);
  void (*expire)(dns_rdataset_t *rdataset);
  // Storage whose rdata are not plain records of the set (negative-cache entries)
  // renders itself: dns_rdataset_towire hands NEGATIVE sets to this method (NULL:
  // 27).
  umo_result_t (*towire)(dns_rdataset_t *rdataset, const dns_name_t *owner,
                         dns_compress_t *cctx, umo_buffer_t *target, unsigned int options,
                         unsigned int *countp);
};

struct dns_rdataset {
  unsigned int magic;
  dns_rdatasetmethods_t *methods;
  UMO_LINK(dns_rdataset_t) link;
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  dns_ttl_t ttl;
  dns_trust_t trust;
  dns_rdatatype_t covers;
  unsigned int attributes;
  // Rotation counter of cyclic rrset-order (DNS_RDATASET_COUNT_UNDEFINED: none).
  uint32_t count;
  // When the signatures of this set are due for re-signing.
  umo_stdtime_t resign;
  // For the implementation behind the methods.
  void *private1;
  void *private2;
  void *private3;
  unsigned int privateuint4;
  void *private5;
  void *private6;
  void *private7;
};

void dns_rdataset_init(dns_rdataset_t *rdataset);
// The rdataset must not be associated; it becomes unusable.
void dns_rdataset_invalidate(dns_rdataset_t *rdataset);
// Releases the storage; the rdataset is as after init (link kept).
void dns_rdataset_disassociate(dns_rdataset_t *rdataset);
// For an rdataset about to be dropped (or set up afresh with dns_rdataset_init):
// lets go of what it is bound to, if anything, as dns_rdataset_disassociate
// does, but leaves its other fields as they are; it is no longer associated.
void dns_rdataset_release(dns_rdataset_t *rdataset);
bool dns_rdataset_isassociated(const dns_rdataset_t *rdataset);
// Binds rdataset to the question pseudo-storage (no rdata; count 0).
void dns_rdataset_makequestion(dns_rdataset_t *rdataset, dns_rdataclass_t rdclass,
                               dns_rdatatype_t type);
// target (initialised, not associated) views the same storage.
void dns_rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target);
unsigned int dns_rdataset_count(dns_rdataset_t *rdataset);
// 0 and positioned on the first / next rdata, or 29.
umo_result_t dns_rdataset_first(dns_rdataset_t *rdataset);
umo_result_t dns_rdataset_next(dns_rdataset_t *rdataset);
// The rdata at the position (rdata must be initialised and empty).
void dns_rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata);

// Appends one line per rdata ("owner<TAB>ttl<TAB>class<TAB>type<TAB>data\n", fields
// tabbed to columns 24, 32, 40 and 48), or for a question "owner<TAB><TAB>class<TAB>
// type\n". 19 when it does not fit (target as before).
umo_result_t dns_rdataset_totext(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 bool omit_final_dot, bool question, umo_buffer_t *target);
// Appends the records (owner compressed as cctx allows, type, class, TTL, length,
// rdata) in rrset order: stored order for FIXEDORDER or LOADORDER, shuffled for
// RANDOMIZE, else rotated by rdataset->count. *countp is increased by the number
// of records written (the question form writes one entry). On 19 nothing of the
// set is left in target or cctx. NEGATIVE sets go to methods->towire.
umo_result_t dns_rdataset_towire(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 dns_compress_t *cctx, umo_buffer_t *target,
                                 unsigned int options, unsigned int *countp);
// As towire with a sort: the rdata are written by ascending order(rdata, arg).
typedef int (*dns_rdatasetorderfunc_t)(const dns_rdata_t *rdata, const void *arg);
umo_result_t dns_rdataset_towiresorted(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                       dns_compress_t *cctx, umo_buffer_t *target,
                                       dns_rdatasetorderfunc_t order, const void *order_arg,
                                       unsigned int options, unsigned int *countp);

// Calls add for every distinct (name, type) the rdata of the set ask for.
umo_result_t dns_rdataset_additionaldata(dns_rdataset_t *rdataset,
                                         dns_additionaldatafunc_t add, void *arg);

// Proofs carried by negative answers. When the NOQNAME (CLOSEST) attribute is set
// the get calls do not fail: name, the NSEC/NSEC3 set and its RRSIG set are given.
umo_result_t dns_rdataset_addnoqname(dns_rdataset_t *rdataset, dns_name_t *name);
umo_result_t dns_rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig);
umo_result_t dns_rdataset_addclosest(dns_rdataset_t *rdataset, dns_name_t *name);
umo_result_t dns_rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig);

// The additional-section cache entry points (27 when the storage has none).
umo_result_t dns_rdataset_getadditional(dns_rdataset_t *rdataset,
                                        dns_rdatasetadditional_t type, dns_rdatatype_t qtype,
                                        dns_acache_t *acache, dns_zone_t **zonep,
                                        dns_db_t **dbp, dns_dbversion_t **versionp,
                                        dns_dbnode_t **nodep, dns_name_t *fname,
                                        dns_message_t *msg, umo_stdtime_t now);
umo_result_t dns_rdataset_setadditional(dns_rdataset_t *rdataset,
                                        dns_rdatasetadditional_t type, dns_rdatatype_t qtype,
                                        dns_acache_t *acache, dns_zone_t *zone, dns_db_t *db,
                                        dns_dbversion_t *version, dns_dbnode_t *node,
                                        dns_name_t *fname);
umo_result_t dns_rdataset_putadditional(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                        dns_rdatasetadditional_t type, dns_rdatatype_t qtype);

// Sets the trust (through the storage when it keeps one).
void dns_rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust);
// Marks the storage's data expired (caches).
void dns_rdataset_expire(dns_rdataset_t *rdataset);
// Lowers both TTLs to min(rdataset TTL, sigrdataset TTL, the signature's original
// TTL, expiry - now); an expired signature gives 0, or 120 with acceptexpired.
typedef struct dns_rdata_rrsig dns_rdata_rrsig_t;
void dns_rdataset_trimttl(dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          dns_rdata_rrsig_t *rrsig, umo_stdtime_t now, bool acceptexpired);
