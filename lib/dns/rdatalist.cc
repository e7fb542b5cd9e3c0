// Rdata lists as rdataset storage: iteration walks the caller's list in place.
// The no-qname and closest-encloser proofs are names whose own rdataset lists
// hold the NSEC/NSEC3 set and its signatures (as messages keep them).
#include <umo/assertions.h>

#include <dns/name.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>

namespace {

// private1 is the caller's list, put there by dns_rdatalist_tordataset. The set borrows it and
// does not own it.
dns_rdatalist_t *listof(dns_rdataset_t *rds) { return static_cast<dns_rdatalist_t *>(rds->private1); }

// Nothing to release, since the list and its rdata belong to the caller.
void rl_disassociate(dns_rdataset_t *) {}

// private2 is the cursor: the current rdata, or null before the first call and after the end.
umo_result_t rl_first(dns_rdataset_t *rds) {
  dns_rdata_t *r = UMO_LIST_HEAD(listof(rds)->rdata);
  rds->private2 = r;
  return r == nullptr ? UMO_R_NOMORE : UMO_R_SUCCESS;
}

// With a null cursor this reports the end again. It does not start a walk, so rl_first must come
// first.
umo_result_t rl_next(dns_rdataset_t *rds) {
  dns_rdata_t *r = static_cast<dns_rdata_t *>(rds->private2);
  if (r == nullptr) return UMO_R_NOMORE;
  r = UMO_LIST_NEXT(r, link);
  rds->private2 = r;
  return r == nullptr ? UMO_R_NOMORE : UMO_R_SUCCESS;
}

// Only valid after rl_first or rl_next has succeeded; at the end the cursor is null and the
// assertion fails.
void rl_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  dns_rdata_t *r = static_cast<dns_rdata_t *>(rds->private2);
  REQUIRE(r != nullptr);
  dns_rdata_clone(r, rdata);
}

void rl_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  // The structure copy would overwrite the target's link with the source's and break the list the
  // target may be on, so the link is kept aside.
  auto link = target->link;
  *target = *source;
  target->link = link;
  target->private2 = nullptr;  // the clone starts its own iteration
}

// Walks the whole list on each call but leaves the cursor alone, so it may be called during an
// iteration.
unsigned int rl_count(dns_rdataset_t *rds) {
  unsigned int n = 0;
  for (dns_rdata_t *r = UMO_LIST_HEAD(listof(rds)->rdata); r != nullptr; r = UMO_LIST_NEXT(r, link))
    n++;
  return n;
}

// The NSEC or NSEC3 set on the name's list and the RRSIG set covering it.
bool findproof(dns_name_t *name, dns_rdataset_t **negp, dns_rdataset_t **negsigp) {
  dns_rdataset_t *neg = nullptr, *negsig = nullptr;
  for (dns_rdataset_t *r = UMO_LIST_HEAD(name->list); r != nullptr; r = UMO_LIST_NEXT(r, link))
    if (r->type == dns_rdatatype_nsec || r->type == dns_rdatatype_nsec3) neg = r;
  if (neg == nullptr) return false;
  // A second pass, because the signatures may stand before the set they cover. An RRSIG set for
  // another type on the same name does not count.
  for (dns_rdataset_t *r = UMO_LIST_HEAD(name->list); r != nullptr; r = UMO_LIST_NEXT(r, link))
    if (r->type == dns_rdatatype_rrsig && r->covers == neg->type) negsig = r;
  if (negsig == nullptr) return false;
  *negp = neg;
  *negsigp = negsig;
  return true;
}

// The slot and the attribute are set together, and only once the proof is known to be complete.
// The name is kept by pointer, not copied.
umo_result_t addproof(dns_rdataset_t *rds, dns_name_t *name, void **slot, unsigned int attr) {
  REQUIRE(DNS_NAME_VALID(name));
  dns_rdataset_t *neg, *negsig;
  if (!findproof(name, &neg, &negsig)) return UMO_R_NOTFOUND;
  *slot = name;
  rds->attributes |= attr;
  return UMO_R_SUCCESS;
}

// The slot holds just the name, so the two sets are looked up again each time. neg and negsig must
// be unassociated, as dns_rdataset_clone demands, and become clones the caller has to
// disassociate.
umo_result_t getproof(void *slot, dns_name_t *name, dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  dns_name_t *proof = static_cast<dns_name_t *>(slot);
  if (proof == nullptr) return UMO_R_NOTFOUND;
  dns_rdataset_t *n, *s;
  // addproof checked the proof, and the caller keeps the name while the set lives.
  INSIST(findproof(proof, &n, &s));
  dns_name_clone(proof, name);
  dns_rdataset_clone(n, neg);
  dns_rdataset_clone(s, negsig);
  return UMO_R_SUCCESS;
}

umo_result_t rl_addnoqname(dns_rdataset_t *rds, dns_name_t *name) {
  return addproof(rds, name, &rds->private6, DNS_RDATASETATTR_NOQNAME);
}
umo_result_t rl_getnoqname(dns_rdataset_t *rds, dns_name_t *name, dns_rdataset_t *neg,
                           dns_rdataset_t *negsig) {
  return getproof(rds->private6, name, neg, negsig);
}
umo_result_t rl_addclosest(dns_rdataset_t *rds, dns_name_t *name) {
  return addproof(rds, name, &rds->private7, DNS_RDATASETATTR_CLOSEST);
}
umo_result_t rl_getclosest(dns_rdataset_t *rds, dns_name_t *name, dns_rdataset_t *neg,
                           dns_rdataset_t *negsig) {
  return getproof(rds->private7, name, neg, negsig);
}

// The null entries are optional operations. The generic code tests for them and reports
// UMO_R_NOTIMPLEMENTED, or does without the call for trust and expiry.
dns_rdatasetmethods_t methods = {
    rl_disassociate, rl_first,      rl_next,       rl_current, rl_clone, rl_count,
    rl_addnoqname,   rl_getnoqname, rl_addclosest, rl_getclosest,
    nullptr,         nullptr,       nullptr,       nullptr,    nullptr,  nullptr,
};

}  // namespace

// Must run before rdata is appended, since it empties the list without looking at what was there.
void dns_rdatalist_init(dns_rdatalist_t *rdatalist) {
  REQUIRE(rdatalist != nullptr);
  rdatalist->type = 0;
  rdatalist->covers = 0;
  rdatalist->rdclass = 0;
  rdatalist->ttl = 0;
  UMO_LIST_INIT(rdatalist->rdata);
  UMO_LINK_INIT(rdatalist, link);
}

// Makes the set a view of the list, which must outlive it. Attributes and count are left as the
// set had them. The cursor starts null, so dns_rdataset_first has to precede dns_rdataset_current.
umo_result_t dns_rdatalist_tordataset(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset) {
  REQUIRE(rdatalist != nullptr);
  REQUIRE(DNS_RDATASET_VALID(rdataset) && !dns_rdataset_isassociated(rdataset));
  rdataset->methods = &methods;
  rdataset->rdclass = rdatalist->rdclass;
  rdataset->type = rdatalist->type;
  rdataset->covers = rdatalist->covers;
  rdataset->ttl = rdatalist->ttl;
  rdataset->trust = 0;
  rdataset->private1 = rdatalist;
  rdataset->private2 = nullptr;
  rdataset->private6 = nullptr;
  rdataset->private7 = nullptr;
  return UMO_R_SUCCESS;
}

umo_result_t dns_rdatalist_fromrdataset(dns_rdataset_t *rdataset, dns_rdatalist_t **rdatalist) {
  // The methods pointer identifies the storage; with any other storage private1 would not be an
  // rdatalist. The caller gets the original list back, not a copy.
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods == &methods);
  REQUIRE(rdatalist != nullptr);
  *rdatalist = listof(rdataset);
  return UMO_R_SUCCESS;
}
