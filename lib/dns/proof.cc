// Denial-of-existence proofs over NSEC and NSEC3 records. The checks are the
// ones a validator must make before it calls an answer secure:
//  - an NSEC covers a name only between its owner and its next name (the last
//    record of a zone wraps to the apex), never for names below a zone cut or
//    a DNAME at its owner, and a parent-side record never speaks for the child;
//  - a non-existence proof needs the wildcard at the closest encloser denied
//    too, and a wildcard answer needs the query name itself denied;
//  - with NSEC3 the closest encloser must be matched and the next closer name
//    covered; a covering opt-out record never makes anything secure.
#include <dns/proof.h>

#include <cstring>
#include <vector>

#include <umo/assertions.h>
#include <umo/base32.h>
#include <umo/buffer.h>

#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

void dns_proofresult_init(dns_proofresult_t *r) {
  r->optout = false;
  r->wildcard = false;
  r->emptynonterminal = false;
  r->closestknown = false;
  dns_fixedname_init(&r->closest);
  r->noqname = r->nodata = r->nowildcard = r->closestencloser = -1;
}

namespace {

constexpr unsigned int kMaxIterations = 2500;

void result_init(dns_proofresult_t *r) { dns_proofresult_init(r); }

// "*." + name into target.
bool make_wild(const dns_name_t *name, dns_name_t *target) {
  return dns_name_concatenate(dns_wildcardname, name, target, nullptr) == UMO_R_SUCCESS;
}

// The rightmost n labels of name into target.
void suffix(const dns_name_t *name, unsigned int n, dns_name_t *target) {
  unsigned int labels = dns_name_countlabels(name);
  dns_name_t tmp;
  unsigned char off[DNS_NAME_MAXLABELS];
  dns_name_init(&tmp, off);
  dns_name_getlabelsequence(name, labels - n, n, &tmp);
  dns_name_copy(&tmp, target);
}

unsigned int common_labels(const dns_name_t *a, const dns_name_t *b) {
  int order;
  unsigned int n = 0;
  dns_name_fullcompare(a, b, &order, &n);
  return n;
}

}  // namespace

umo_result_t dns_nsec_noexistnodata(dns_rdatatype_t type, const dns_name_t *name,
                                    const dns_name_t *nsecname, const dns_rdata_t *nsec,
                                    const dns_name_t *zone, bool *existsp, bool *datap,
                                    dns_name_t *wild) {
  REQUIRE(nsec != nullptr && nsec->type == dns_rdatatype_nsec);
  REQUIRE(existsp != nullptr && datap != nullptr);
  int order;
  unsigned int nlabels;
  dns_namereln_t reln = dns_name_fullcompare(name, nsecname, &order, &nlabels);
  bool has_ns = dns_nsec_typepresent(nsec, dns_rdatatype_ns);
  bool has_soa = dns_nsec_typepresent(nsec, dns_rdatatype_soa);

  if (reln == dns_namereln_equal) {
    // Parent side of a cut answers only for DS; the child apex never for DS
    // (except at the root, which has no parent).
    if (type != dns_rdatatype_ds && has_ns && !has_soa) return DNS_R_NOVALIDNSEC;
    if (type == dns_rdatatype_ds && has_soa && dns_name_countlabels(name) > 1)
      return DNS_R_NOVALIDNSEC;
    *existsp = true;
    *datap = dns_nsec_typepresent(nsec, type) ||
             (type != dns_rdatatype_nsec && dns_nsec_typepresent(nsec, dns_rdatatype_cname));
    return UMO_R_SUCCESS;
  }

  // Below a cut or a DNAME at the owner, this zone has no say.
  if (reln == dns_namereln_subdomain &&
      ((has_ns && !has_soa) || dns_nsec_typepresent(nsec, dns_rdatatype_dname)))
    return DNS_R_NOVALIDNSEC;
  if (order < 0) return DNS_R_NOVALIDNSEC;  // name sorts before the owner

  dns_rdata_nsec_t rec;
  if (dns_rdata_tostruct(nsec, &rec, nullptr) != UMO_R_SUCCESS) return DNS_R_NOVALIDNSEC;
  const dns_name_t *next = &rec.next;
  int cmpnext = dns_name_compare(name, next);
  bool wraps = dns_name_compare(next, nsecname) <= 0;  // the last record of the zone
  if (wraps) {
    // The next name is the apex: everything after the owner inside the zone.
    const dns_name_t *apex = zone != nullptr ? zone : next;
    if (!dns_name_issubdomain(name, apex)) return DNS_R_NOVALIDNSEC;
  } else if (cmpnext >= 0) {
    return DNS_R_NOVALIDNSEC;  // at or after the next name
  }
  if (zone != nullptr && !dns_name_issubdomain(name, zone)) return DNS_R_NOVALIDNSEC;

  // A next name below the query name: the name exists as an empty non-terminal.
  if (!wraps && dns_name_issubdomain(next, name)) {
    *existsp = true;
    *datap = false;
    return UMO_R_SUCCESS;
  }
  *existsp = false;
  *datap = false;
  if (wild != nullptr) {
    unsigned int n = common_labels(name, nsecname);
    unsigned int m = common_labels(name, next);
    if (m > n) n = m;
    if (zone != nullptr && n < dns_name_countlabels(zone)) n = dns_name_countlabels(zone);
    dns_fixedname_t fce;
    dns_name_t *ce = dns_fixedname_init(&fce);
    suffix(name, n, ce);
    if (!make_wild(ce, wild)) return DNS_R_NOVALIDNSEC;
  }
  return UMO_R_SUCCESS;
}

int dns_nsec3_matchorcover(const dns_name_t *name, const dns_name_t *nsec3name,
                           const dns_rdata_t *nsec3, const dns_name_t *zone, bool *optoutp) {
  REQUIRE(nsec3 != nullptr && nsec3->type == dns_rdatatype_nsec3);
  if (dns_name_countlabels(nsec3name) != dns_name_countlabels(zone) + 1) return 0;
  if (!dns_name_issubdomain(nsec3name, zone)) return 0;
  if (!dns_name_issubdomain(name, zone)) return 0;
  dns_rdata_nsec3_t rec;
  if (dns_rdata_tostruct(nsec3, &rec, nullptr) != UMO_R_SUCCESS) return 0;
  if (!dns_nsec3_supportedhash(rec.hash)) return 0;
  // No zone signs with more (the largest keys allow 2500); more only costs us.
  if (rec.iterations > kMaxIterations) return 0;

  // The owner's first label is the base32hex hash.
  umo_region_t label;
  dns_name_getlabel(nsec3name, 0, &label);
  if (label.length < 2) return 0;
  umo_region_t text = {label.base + 1, label.length - 1u};
  unsigned char ownerhash[NSEC3_MAX_HASH_LENGTH];
  umo_buffer_t ob;
  umo_buffer_init(&ob, ownerhash, sizeof(ownerhash));
  if (umo_base32hex_decoderegion(&text, &ob) != UMO_R_SUCCESS) return 0;
  unsigned int olen = umo_buffer_usedlength(&ob);
  if (olen != rec.next_length || olen == 0) return 0;

  unsigned char hash[NSEC3_MAX_HASH_LENGTH];
  size_t hlen = 0;
  if (dns_nsec3_hashname(nullptr, hash, &hlen, name, zone, rec.hash, rec.iterations, rec.salt,
                         rec.salt_length) != UMO_R_SUCCESS)
    return 0;
  if (hlen != olen) return 0;

  int co = std::memcmp(hash, ownerhash, olen);
  if (co == 0) return 1;
  int cn = std::memcmp(hash, rec.next, olen);
  int on = std::memcmp(ownerhash, rec.next, olen);
  bool covers = on < 0 ? (co > 0 && cn < 0) : (co > 0 || cn < 0);
  if (!covers) return 0;
  if (optoutp != nullptr) *optoutp = (rec.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
  return 2;
}

namespace {

struct rec {
  const dns_name_t *owner;
  const dns_name_t *zone;
  dns_rdata_t rdata;
  int set;
};

// Every rdata of the sets of one type, with the set it came from.
std::vector<rec> collect(const dns_proofset_t *sets, unsigned int nsets, dns_rdatatype_t type) {
  std::vector<rec> out;
  for (unsigned int i = 0; i < nsets; i++) {
    dns_rdataset_t *rds = sets[i].rdataset;
    if (rds == nullptr || !dns_rdataset_isassociated(rds) || rds->type != type) continue;
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
      rec e;
      e.owner = sets[i].name;
      e.zone = sets[i].zone;
      dns_rdata_init(&e.rdata);
      dns_rdataset_current(rds, &e.rdata);
      e.set = static_cast<int>(i);
      out.push_back(e);
    }
  }
  return out;
}

// --- NSEC -------------------------------------------------------------------------

struct nsecview {
  int set = -1;
  bool exists = false;
  bool data = false;
};

// The first record that speaks of name, with what it says; wild gets the
// wildcard it implies for a missing name.
nsecview nsec_about(const std::vector<rec> &recs, dns_rdatatype_t type, const dns_name_t *name,
                    dns_name_t *wild) {
  nsecview v;
  for (const rec &e : recs) {
    bool exists = false, data = false;
    if (dns_nsec_noexistnodata(type, name, e.owner, &e.rdata, e.zone, &exists, &data, wild) !=
        UMO_R_SUCCESS)
      continue;
    v.set = e.set;
    v.exists = exists;
    v.data = data;
    return v;
  }
  return v;
}

bool nsec_proof(dns_proofkind_t kind, const dns_name_t *qname, dns_rdatatype_t qtype,
                const dns_name_t *wildname, const std::vector<rec> &recs, dns_proofresult_t *res) {
  dns_fixedname_t fw;
  dns_name_t *wild = dns_fixedname_init(&fw);
  nsecview q = nsec_about(recs, qtype, qname, wild);
  if (q.set < 0) return false;

  switch (kind) {
    case dns_proof_nodata:
      if (q.exists) {
        if (q.data) return false;
        res->nodata = q.set;
        // An ENT proof is a covering record whose owner is not the name.
        res->emptynonterminal = true;
        for (const rec &e : recs)
          if (e.set == q.set && dns_name_equal(e.owner, qname)) res->emptynonterminal = false;
        return true;
      }
      {
        // No such name: NODATA through the wildcard that matched it.
        nsecview w = nsec_about(recs, qtype, wild, nullptr);
        if (w.set < 0 || !w.exists || w.data) return false;
        res->noqname = q.set;
        res->nodata = w.set;
        res->wildcard = true;
        return true;
      }
    case dns_proof_nxdomain: {
      if (q.exists) return false;
      res->noqname = q.set;
      nsecview w = nsec_about(recs, dns_rdatatype_any, wild, nullptr);
      if (w.set < 0 || w.exists) return false;  // wildcard not denied, or it exists
      res->nowildcard = w.set;
      return true;
    }
    case dns_proof_wildcard: {
      if (q.exists || wildname == nullptr) return false;
      // The record must place the closest encloser where the wildcard is.
      if (!dns_name_equal(wild, wildname)) return false;
      res->noqname = q.set;
      return true;
    }
  }
  return false;
}

// --- NSEC3 ------------------------------------------------------------------------

struct nsec3find {
  int match = -1;   // record index
  int cover = -1;
  bool optout = false;
};

nsec3find nsec3_find(const std::vector<rec> &recs, const dns_name_t *name) {
  nsec3find f;
  for (size_t i = 0; i < recs.size(); i++) {
    bool optout = false;
    int how = dns_nsec3_matchorcover(name, recs[i].owner, &recs[i].rdata, recs[i].zone, &optout);
    if (how == 1 && f.match < 0) f.match = static_cast<int>(i);
    if (how == 2 && f.cover < 0) {
      f.cover = static_cast<int>(i);
      f.optout = optout;
    }
  }
  return f;
}

// Whether a matching record stands for a cut or a DNAME, below which the zone
// has nothing to say.
bool nsec3_iscut(const dns_rdata_t *rdata, bool apex) {
  if (dns_nsec3_typepresent(rdata, dns_rdatatype_dname)) return true;
  return !apex && dns_nsec3_typepresent(rdata, dns_rdatatype_ns) &&
         !dns_nsec3_typepresent(rdata, dns_rdatatype_soa);
}

// root: the name is the root, whose DS question the root zone itself answers.
bool nsec3_typeabsent(const dns_rdata_t *rdata, dns_rdatatype_t qtype, bool apex, bool root) {
  if (dns_nsec3_typepresent(rdata, qtype)) return false;
  if (dns_nsec3_typepresent(rdata, dns_rdatatype_cname)) return false;
  bool ns = dns_nsec3_typepresent(rdata, dns_rdatatype_ns);
  bool soa = dns_nsec3_typepresent(rdata, dns_rdatatype_soa);
  if (qtype != dns_rdatatype_ds && ns && !soa && !apex) return false;  // parent side of a cut
  if (qtype == dns_rdatatype_ds && soa && !root) return false;        // the child's own apex
  return true;
}

bool nsec3_proof(dns_proofkind_t kind, const dns_name_t *qname, dns_rdatatype_t qtype,
                 const dns_name_t *wildname, const std::vector<rec> &recs,
                 dns_proofresult_t *res) {
  if (recs.empty()) return false;
  const dns_name_t *zone = recs[0].zone;
  if (zone == nullptr || !dns_name_issubdomain(qname, zone)) return false;
  unsigned int zlabels = dns_name_countlabels(zone);
  unsigned int qlabels = dns_name_countlabels(qname);

  if (kind == dns_proof_wildcard) {
    if (wildname == nullptr || !dns_name_iswildcard(wildname)) return false;
    unsigned int celabels = dns_name_countlabels(wildname) - 1;
    if (celabels >= qlabels || celabels < zlabels) return false;
    dns_fixedname_t fce, fnc;
    dns_name_t *ce = dns_fixedname_init(&fce);
    dns_name_t *nc = dns_fixedname_init(&fnc);
    suffix(wildname, celabels, ce);
    if (!dns_name_issubdomain(qname, ce)) return false;
    suffix(qname, celabels + 1, nc);
    nsec3find f = nsec3_find(recs, nc);
    if (f.cover < 0) return false;
    res->noqname = recs[f.cover].set;
    res->optout = f.optout;
    dns_name_copy(ce, dns_fixedname_name(&res->closest));
    res->closestknown = true;
    return true;
  }

  nsec3find q = nsec3_find(recs, qname);
  if (kind == dns_proof_nodata && q.match >= 0) {
    if (!nsec3_typeabsent(&recs[q.match].rdata, qtype, qlabels == zlabels, qlabels == 1))
      return false;
    res->nodata = recs[q.match].set;
    return true;
  }
  if (q.match >= 0) return false;  // the name exists: not NXDOMAIN

  // Closest provable encloser: the longest ancestor with a matching record.
  dns_fixedname_t fce, fnc;
  dns_name_t *ce = dns_fixedname_init(&fce);
  dns_name_t *nc = dns_fixedname_init(&fnc);
  int cematch = -1;
  unsigned int celabels = 0;
  for (unsigned int n = qlabels - 1; n >= zlabels; n--) {
    suffix(qname, n, ce);
    nsec3find f = nsec3_find(recs, ce);
    if (f.match >= 0) {
      cematch = f.match;
      celabels = n;
      break;
    }
  }
  if (cematch < 0) return false;
  if (nsec3_iscut(&recs[cematch].rdata, celabels == zlabels)) return false;
  suffix(qname, celabels + 1, nc);
  nsec3find fn = nsec3_find(recs, nc);
  if (fn.cover < 0) return false;
  res->closestencloser = recs[cematch].set;
  res->noqname = recs[fn.cover].set;
  dns_name_copy(ce, dns_fixedname_name(&res->closest));
  res->closestknown = true;

  dns_fixedname_t fw;
  dns_name_t *wild = dns_fixedname_init(&fw);
  if (!make_wild(ce, wild)) return false;
  nsec3find fw3 = nsec3_find(recs, wild);

  if (kind == dns_proof_nxdomain) {
    if (fw3.match >= 0 || fw3.cover < 0) return false;
    res->nowildcard = recs[fw3.cover].set;
    res->optout = fn.optout;
    return true;
  }
  // NODATA without a record for the name: through the wildcard, or an opt-out
  // span that may hide the name (insecure).
  if (fw3.match >= 0) {
    if (!nsec3_typeabsent(&recs[fw3.match].rdata, qtype, false, false)) return false;
    res->nodata = recs[fw3.match].set;
    res->wildcard = true;
    res->optout = fn.optout;
    return true;
  }
  if (fn.optout) {
    res->optout = true;
    return true;
  }
  return false;
}

}  // namespace

umo_result_t dns_proof_check(dns_proofkind_t kind, const dns_name_t *qname,
                             dns_rdatatype_t qtype, const dns_name_t *wildname,
                             const dns_proofset_t *sets, unsigned int nsets,
                             dns_proofresult_t *result) {
  REQUIRE(qname != nullptr);
  REQUIRE(nsets == 0 || sets != nullptr);
  dns_proofresult_t local;
  dns_proofresult_t *res = result != nullptr ? result : &local;

  std::vector<rec> nsecs = collect(sets, nsets, dns_rdatatype_nsec);
  if (!nsecs.empty()) {
    result_init(res);
    if (nsec_proof(kind, qname, qtype, wildname, nsecs, res)) return UMO_R_SUCCESS;
  }
  std::vector<rec> nsec3s = collect(sets, nsets, dns_rdatatype_nsec3);
  if (!nsec3s.empty()) {
    // Records of one zone only: the deepest signer among them.
    const dns_name_t *zone = nullptr;
    for (const rec &e : nsec3s)
      if (e.zone != nullptr && (zone == nullptr || dns_name_issubdomain(e.zone, zone)))
        zone = e.zone;
    std::vector<rec> same;
    for (const rec &e : nsec3s)
      if (zone != nullptr && e.zone != nullptr && dns_name_equal(e.zone, zone)) same.push_back(e);
    result_init(res);
    if (nsec3_proof(kind, qname, qtype, wildname, same, res)) return UMO_R_SUCCESS;
  }
  result_init(res);
  return DNS_R_NOVALIDNSEC;
}
