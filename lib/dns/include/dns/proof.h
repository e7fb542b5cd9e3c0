#pragma once
// Denial-of-existence proofs: what a set of NSEC or NSEC3 records proves about a
// name. Pure logic over records the caller hands in; the signatures of those
// records are the validator's business (it checks them first and only passes
// sets it proved), so this module can be tested on hand-made records.
//
// Three questions are asked:
//   NXDOMAIN   the name does not exist and no wildcard could have made it;
//   NODATA     the name exists (possibly as an empty non-terminal, or through a
//              wildcard) but has no set of the type;
//   WILDCARD   a positive answer was expanded from `wildname`: the query name
//              itself must not exist (the no-closer-name proof).
// With NSEC3 the closest encloser is proven by a matching record and the next
// closer name by a covering one. A covering record with the opt-out flag can
// never make a proof secure: the result then says `optout`, and the caller
// treats the answer as insecure.
#include <umo/types.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>

// One proof set: an NSEC or NSEC3 rdataset with its owner and the zone that
// signed it (the RRSIG signer).
typedef struct dns_proofset {
  const dns_name_t *name;
  dns_rdataset_t *rdataset;
  const dns_name_t *zone;
} dns_proofset_t;

typedef enum {
  dns_proof_nxdomain = 0,
  dns_proof_nodata = 1,
  dns_proof_wildcard = 2,
} dns_proofkind_t;

typedef struct dns_proofresult {
  bool optout;          // an opt-out span was part of the proof: insecure at best
  bool wildcard;        // NODATA proven at the wildcard that would have matched
  bool emptynonterminal;  // NODATA for a name that exists only as an ancestor
  bool closestknown;    // `closest` holds the proven closest encloser
  dns_fixedname_t closest;
  // Indices into the caller's sets of the sets the proof used, -1 when none.
  int noqname;          // denies the query name (or, NSEC3, the next closer name)
  int nodata;           // matches the name (or wildcard) without the type
  int nowildcard;       // denies the wildcard at the closest encloser
  int closestencloser;  // NSEC3 record matching the closest encloser
} dns_proofresult_t;

// A result that says nothing was proven (no flags, no sets used). Every proof check
// starts from it; callers that may skip the check start from it too.
void dns_proofresult_init(dns_proofresult_t *r);

// Answers `kind` for qname/qtype from the sets (NSEC sets are tried first, then
// NSEC3). wildname is needed for dns_proof_wildcard (the wildcard owner the
// answer's RRSIG points to) and ignored otherwise. Results: 0 proven (look at
// result->optout), DNS_R_NOVALIDNSEC not proven. result may be NULL.
umo_result_t dns_proof_check(dns_proofkind_t kind, const dns_name_t *qname,
                             dns_rdatatype_t qtype, const dns_name_t *wildname,
                             const dns_proofset_t *sets, unsigned int nsets,
                             dns_proofresult_t *result);

// What one NSEC record (owner nsecname, rdata nsec, zone of the signer) says of
// name/type. 0 when it speaks of the name: *existsp whether the name exists;
// *datap whether it has the type (or a CNAME, which answers every type); for a
// name that does not exist, wild (may be NULL) receives "*." + the closest
// encloser the record implies. DNS_R_NOVALIDNSEC when the record neither
// matches nor covers the name, or comes from the wrong side of a zone cut
// (parent-side NSEC for a name below the cut or for a type other than DS;
// apex NSEC for DS).
umo_result_t dns_nsec_noexistnodata(dns_rdatatype_t type, const dns_name_t *name,
                                    const dns_name_t *nsecname, const dns_rdata_t *nsec,
                                    const dns_name_t *zone, bool *existsp, bool *datap,
                                    dns_name_t *wild);

// What one NSEC3 record says of name: 1 it matches the hashed name, 2 it covers
// it (*optoutp then gets the record's opt-out flag), 0 neither or the record
// cannot be used (unknown hash, more than 2500 iterations, owner not directly
// below zone, bad owner label).
int dns_nsec3_matchorcover(const dns_name_t *name, const dns_name_t *nsec3name,
                           const dns_rdata_t *nsec3, const dns_name_t *zone, bool *optoutp);
