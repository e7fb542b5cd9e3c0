// Slabs: an rdataset packed into one block (see dns/rdataslab.h for the layout).
// Sets are usually tiny, so the common paths avoid heap work: building a slab
// sorts views of the source rdata in a stack array, and merge and subtract walk
// two sorted slabs side by side. Load-order slabs are unsorted and use pairwise
// membership tests instead.
#include <dns/rdataslab.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/util.h>

#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

// Packs record sets into flat blocks, reads records back as pointers into a block, and combines or
// compares two blocks. Merge and subtract turn both inputs into vectors of Rec views, pick the
// views to keep in a third vector and hand it to writeslab, which fills a fresh block, so the
// inputs are never modified. Each call needs the reservelen the slab was built with, since all
// offsets are counted from the end of that area. The count is stored in 16 bits, so larger results
// are refused before the block is allocated.
constexpr unsigned kMaxRecords = 65535;

struct MemArg {
  umo_mem_t *mctx;
};

// Lets the mctx wrappers share the callback versions: arg is a MemArg on the wrapper's stack, used
// only while the call runs.
void *memalloc(void *arg, size_t size) {
  return umo_mem_get(static_cast<MemArg *>(arg)->mctx, size);
}

// The count takes the first two bytes after the reserved area and the flags the third; writers set
// the fourth to zero.
inline unsigned slab_count(const unsigned char *slab, unsigned reservelen) {
  return umo::get16(slab + reservelen);
}
inline unsigned slab_flags(const unsigned char *slab, unsigned reservelen) {
  return slab[reservelen + 2];
}
inline const unsigned char *slab_records(const unsigned char *slab, unsigned reservelen) {
  return slab + reservelen + DNS_RDATASLAB_HEADLEN;
}

// A record view: the length-prefixed record inside a slab.
struct Rec {
  // Points at the length prefix, not the data, so a record can be copied whole. It borrows the
  // slab's memory and must not outlive it.
  const unsigned char *p;
  unsigned len() const { return umo::get16(p); }
  const unsigned char *data() const { return p + 2; }
};

// Wraps both records as temporary rdata without copying, so the order is that of
// dns_rdata_compare, which also sorted the slab when it was built. The side-by-side walks in merge
// and subtract depend on the two orders being the same.
int reccmp(const Rec &a, const Rec &b, dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  dns_rdata_t ra = DNS_RDATA_INIT, rb = DNS_RDATA_INIT;
  ra.data = const_cast<unsigned char *>(a.data());
  ra.length = a.len();
  ra.rdclass = rdclass;
  ra.type = type;
  rb.data = const_cast<unsigned char *>(b.data());
  rb.length = b.len();
  rb.rdclass = rdclass;
  rb.type = type;
  return dns_rdata_compare(&ra, &rb);
}

// Collects the records of a slab into a vector of views.
void collect(const unsigned char *slab, unsigned reservelen, std::vector<Rec> &out) {
  unsigned n = slab_count(slab, reservelen);
  const unsigned char *p = slab_records(slab, reservelen);
  out.reserve(n);
  for (unsigned i = 0; i < n; i++) {
    out.push_back({p});
    // Steps over prefix and data: a 4-byte address record moves p by 6.
    p += 2 + umo::get16(p);
  }
}

// Sums the sizes first, then copies the views in the order given, so the caller decides whether
// the result is sorted. The reserved bytes come from an existing slab, and the slabs behind the
// views must still be alive.
unsigned char *writeslab(const std::vector<Rec> &recs, const unsigned char *reserve,
                         unsigned reservelen, unsigned flags, dns_rdataslab_allocfunc_t alloc,
                         void *arg) {
  size_t size = reservelen + DNS_RDATASLAB_HEADLEN;
  for (const Rec &r : recs) size += 2 + r.len();
  auto *slab = static_cast<unsigned char *>(alloc(arg, size));
  if (reservelen != 0) memcpy(slab, reserve, reservelen);
  // The cast loses nothing: merge rejects more than kMaxRecords, and subtract can't keep more than
  // its input held.
  umo::put16(slab + reservelen, uint16_t(recs.size()));
  slab[reservelen + 2] = uint8_t(flags);
  slab[reservelen + 3] = 0;
  unsigned char *p = slab + reservelen + DNS_RDATASLAB_HEADLEN;
  for (const Rec &r : recs) {
    unsigned l = 2 + r.len();
    memcpy(p, r.p, l);
    p += l;
  }
  return slab;
}

// A linear scan that needs no order in the set; calling it for each record of another set costs up
// to the product of both sizes.
bool contains(const std::vector<Rec> &set, const Rec &r, dns_rdataclass_t rdclass,
              dns_rdatatype_t type) {
  for (const Rec &x : set)
    if (reccmp(x, r, rdclass, type) == 0) return true;
  return false;
}

}  // namespace

// Gathers the rdata views, drops duplicates, then sizes and fills one block. The views are not
// copies, so the rdataset's data must stay put until the block is filled. An empty set still
// yields a block, with count 0. On success region describes memory got from alloc, which the
// caller then owns.
umo_result_t dns_rdataslab_fromrdataset2(dns_rdataset_t *rdataset,
                                         dns_rdataslab_allocfunc_t alloc, void *arg,
                                         umo_region_t *region, unsigned int reservelen) {
  REQUIRE(rdataset != nullptr && region != nullptr && alloc != nullptr);
  constexpr unsigned kInline = 16;
  dns_rdata_t inl[kInline];
  std::vector<dns_rdata_t> heap;
  dns_rdata_t *rd = inl;
  unsigned n = 0, cap = kInline;

  for (umo_result_t r = dns_rdataset_first(rdataset); r == UMO_R_SUCCESS;
       r = dns_rdataset_next(rdataset)) {
    if (n == cap) {
      // The first overflow, at record 17, moves the 16 stack entries to the heap; later ones just
      // double the vector. rd must be reloaded after each resize because the storage may move.
      if (heap.empty()) heap.assign(inl, inl + n);
      heap.resize(cap * 2);
      cap *= 2;
      rd = heap.data();
    }
    dns_rdata_init(&rd[n]);
    dns_rdataset_current(rdataset, &rd[n]);
    n++;
    // Duplicates are still present here, so this looser bound only stops runaway growth, at record
    // 262141; the exact limit is applied to kept below.
    if (n > 4 * kMaxRecords) return UMO_R_RANGE;
  }

  const bool loadorder = (rdataset->attributes & DNS_RDATASETATTR_LOADORDER) != 0;
  // keep[i]: the record survives duplicate removal.
  std::vector<unsigned char> keepv;
  unsigned kept = n;
  if (n > 1) {
    if (!loadorder) {
      std::sort(rd, rd + n, [](const dns_rdata_t &a, const dns_rdata_t &b) {
        return dns_rdata_compare(&a, &b) < 0;
      });
      // Equal records are neighbours after the sort, so comparing with the last one kept is
      // enough. For A A B, the second A is skipped and B moves to slot 1, giving w = 2.
      unsigned w = 1;
      for (unsigned i = 1; i < n; i++)
        if (dns_rdata_compare(&rd[w - 1], &rd[i]) != 0) rd[w++] = rd[i];
      kept = w;
    } else {
      // Find duplicates through a sorted index, keep the first of each in place.
      std::vector<unsigned> idx(n);
      for (unsigned i = 0; i < n; i++) idx[i] = i;
      // Stability matters: equal records stay in index order, so the first of a run is the
      // earliest loaded. For B A B the index becomes 1, 0, 2, entry 2 is dropped, and the slab
      // holds B A.
      std::stable_sort(idx.begin(), idx.end(), [rd](unsigned a, unsigned b) {
        return dns_rdata_compare(&rd[a], &rd[b]) < 0;
      });
      keepv.assign(n, 1);
      for (unsigned i = 1; i < n; i++)
        if (dns_rdata_compare(&rd[idx[i - 1]], &rd[idx[i]]) == 0) keepv[idx[i]] = 0;
      unsigned w = 0;
      for (unsigned i = 0; i < n; i++)
        if (keepv[i]) rd[w++] = rd[i];
      kept = w;
    }
  }
  if (kept > kMaxRecords) return UMO_R_RANGE;

  size_t size = reservelen + DNS_RDATASLAB_HEADLEN;
  // Each record costs its length plus a 2-byte prefix, so two 4-byte records add 12.
  for (unsigned i = 0; i < kept; i++) size += 2 + rd[i].length;
  auto *slab = static_cast<unsigned char *>(alloc(arg, size));
  // There is no earlier slab to copy the reserved area from, so it starts as zeros for the caller
  // to fill.
  if (reservelen != 0) memset(slab, 0, reservelen);
  umo::put16(slab + reservelen, uint16_t(kept));
  // The flag must travel with the slab: merge, subtract and equalx read it to decide whether a
  // sorted walk is allowed.
  slab[reservelen + 2] = loadorder ? DNS_RDATASLAB_LOADORDER : 0;
  slab[reservelen + 3] = 0;
  unsigned char *p = slab + reservelen + DNS_RDATASLAB_HEADLEN;
  for (unsigned i = 0; i < kept; i++) {
    umo::put16(p, uint16_t(rd[i].length));
    // An empty record is just its prefix; its data pointer may be null, which memcpy does not
    // accept even for zero bytes.
    if (rd[i].length != 0) memcpy(p + 2, rd[i].data, rd[i].length);
    p += 2 + rd[i].length;
  }
  region->base = slab;
  region->length = unsigned(size);
  return UMO_R_SUCCESS;
}

umo_result_t dns_rdataslab_fromrdataset(dns_rdataset_t *rdataset, umo_mem_t *mctx,
                                        umo_region_t *region, unsigned int reservelen) {
  MemArg a{mctx};
  return dns_rdataslab_fromrdataset2(rdataset, memalloc, &a, region, reservelen);
}

// The total is not stored, so it is found by walking the records. The result includes the reserved
// area and the header.
unsigned int dns_rdataslab_size(const unsigned char *slab, unsigned int reservelen) {
  REQUIRE(slab != nullptr);
  unsigned n = slab_count(slab, reservelen);
  const unsigned char *p = slab_records(slab, reservelen);
  for (unsigned i = 0; i < n; i++) p += 2 + umo::get16(p);
  return unsigned(p - slab);
}

unsigned int dns_rdataslab_count(const unsigned char *slab, unsigned int reservelen) {
  REQUIRE(slab != nullptr);
  return slab_count(slab, reservelen);
}

unsigned int dns_rdataslab_flags(const unsigned char *slab, unsigned int reservelen) {
  REQUIRE(slab != nullptr);
  return slab_flags(slab, reservelen);
}

// Null tells the caller there is no record to read; the bytes after the header of an empty slab
// belong to nobody.
const unsigned char *dns_rdataslab_first(const unsigned char *slab, unsigned int reservelen) {
  REQUIRE(slab != nullptr);
  if (slab_count(slab, reservelen) == 0) return nullptr;
  return slab_records(slab, reservelen);
}

// The record after `record`; the caller counts (slabs carry no end marker), so this
// only steps. dns_rdataslab_first/next users stop after count records.
const unsigned char *dns_rdataslab_next(const unsigned char *record) {
  return record + 2 + umo::get16(record);
}

// Points rdata into the slab, so it is valid only while the slab lives and must not be written
// through, despite the const_cast. The link field is left alone.
void dns_rdataslab_rdata(const unsigned char *record, dns_rdataclass_t rdclass,
                         dns_rdatatype_t type, dns_rdata_t *rdata) {
  rdata->data = const_cast<unsigned char *>(record + 2);
  rdata->length = umo::get16(record);
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
}

// Builds the union of two slabs that are each free of duplicates. *tslabp must be null on entry
// and is set only on success. The reserved area is taken from nslab, not oslab.
umo_result_t dns_rdataslab_merge2(const unsigned char *oslab, const unsigned char *nslab,
                                  unsigned int reservelen, dns_rdataslab_allocfunc_t alloc,
                                  void *arg, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                  unsigned int flags, unsigned char **tslabp) {
  REQUIRE(oslab != nullptr && nslab != nullptr && tslabp != nullptr && *tslabp == nullptr);
  std::vector<Rec> o, n, t;
  collect(oslab, reservelen, o);
  collect(nslab, reservelen, n);
  unsigned sflags = slab_flags(oslab, reservelen) | slab_flags(nslab, reservelen);
  unsigned added = 0;
  bool dup = false;
  // If either slab is in load order the result is too, because a walk over unsorted input would
  // miss matches.
  if ((sflags & DNS_RDATASLAB_LOADORDER) == 0) {
    t.reserve(o.size() + n.size());
    size_t i = 0, j = 0;
    while (i < o.size() || j < n.size()) {
      if (j == n.size()) {
        t.push_back(o[i++]);
      } else if (i == o.size()) {
        t.push_back(n[j++]);
        added++;
      } else {
        int c = reccmp(o[i], n[j], rdclass, type);
        if (c < 0) {
          t.push_back(o[i++]);
        } else if (c > 0) {
          t.push_back(n[j++]);
          added++;
        } else {
          // On a match the old slab's bytes are kept and the new record is skipped. Merging A C
          // with B C gives A B C, with added = 1 and dup set.
          t.push_back(o[i++]);
          j++;
          dup = true;
        }
      }
    }
  } else {
    // Old records keep their places and new ones follow in their own order. Checking against o
    // alone is enough because nslab holds no repeats.
    t = o;
    for (const Rec &r : n) {
      if (contains(o, r, rdclass, type)) {
        dup = true;
      } else {
        t.push_back(r);
        added++;
      }
    }
  }
  // Tested before the unchanged case, so an exact merge of records that are all present already
  // reports DNS_R_NOTEXACT.
  if ((flags & DNS_RDATASLAB_EXACT) != 0 && dup) return DNS_R_NOTEXACT;
  // With DNS_RDATASLAB_FORCE a merge that adds nothing still writes a new slab, which carries
  // nslab's reserved bytes.
  if (added == 0 && (flags & DNS_RDATASLAB_FORCE) == 0) return DNS_R_UNCHANGED;
  if (t.size() > kMaxRecords) return UMO_R_RANGE;
  *tslabp = writeslab(t, nslab, reservelen, sflags, alloc, arg);
  return UMO_R_SUCCESS;
}

umo_result_t dns_rdataslab_merge(const unsigned char *oslab, const unsigned char *nslab,
                                 unsigned int reservelen, umo_mem_t *mctx,
                                 dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                 unsigned int flags, unsigned char **tslabp) {
  MemArg a{mctx};
  return dns_rdataslab_merge2(oslab, nslab, reservelen, memalloc, &a, rdclass, type, flags,
                              tslabp);
}

// Builds mslab without the records also found in sslab. Reserved area and flags both come from
// mslab, as the survivors keep its order. *tslabp must be null on entry and stays so unless the
// call succeeds.
umo_result_t dns_rdataslab_subtract2(const unsigned char *mslab, const unsigned char *sslab,
                                     unsigned int reservelen, dns_rdataslab_allocfunc_t alloc,
                                     void *arg, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                     unsigned int flags, unsigned char **tslabp) {
  REQUIRE(mslab != nullptr && sslab != nullptr && tslabp != nullptr && *tslabp == nullptr);
  std::vector<Rec> m, s, t;
  collect(mslab, reservelen, m);
  collect(sslab, reservelen, s);
  unsigned sflags = slab_flags(mslab, reservelen) | slab_flags(sslab, reservelen);
  unsigned removed = 0;
  if ((sflags & DNS_RDATASLAB_LOADORDER) == 0) {
    size_t i = 0, j = 0;
    while (i < m.size()) {
      if (j == s.size()) {
        t.push_back(m[i++]);
        continue;
      }
      int c = reccmp(m[i], s[j], rdclass, type);
      if (c < 0) {
        t.push_back(m[i++]);
      } else if (c > 0) {
        // s[j] sorts before everything left in m, so it has no match and is passed over. It is not
        // counted in removed, which is how the exact check notices it.
        j++;
      } else {
        i++;
        j++;
        removed++;
      }
    }
  } else {
    for (const Rec &r : m) {
      if (contains(s, r, rdclass, type))
        removed++;
      else
        t.push_back(r);
    }
  }
  // Exact mode demands that every record to subtract was present: removing B D from A B C gives
  // removed = 1 against a size of 2.
  if ((flags & DNS_RDATASLAB_EXACT) != 0 && removed != s.size()) return DNS_R_NOTEXACT;
  if (removed == 0) return DNS_R_UNCHANGED;
  // An empty result is reported by code, with no slab written, so the caller can drop the whole
  // set.
  if (t.empty()) return DNS_R_NXRRSET;
  *tslabp = writeslab(t, mslab, reservelen, slab_flags(mslab, reservelen), alloc, arg);
  return UMO_R_SUCCESS;
}

umo_result_t dns_rdataslab_subtract(const unsigned char *mslab, const unsigned char *sslab,
                                    unsigned int reservelen, umo_mem_t *mctx,
                                    dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                    unsigned int flags, unsigned char **tslabp) {
  MemArg a{mctx};
  return dns_rdataslab_subtract2(mslab, sslab, reservelen, memalloc, &a, rdclass, type, flags,
                                 tslabp);
}

// Compares raw bytes, so order and letter case count, while flags and reserved areas do not. Equal
// lengths are established first so that memcmp stays inside both slabs.
bool dns_rdataslab_equal(const unsigned char *slab1, const unsigned char *slab2,
                         unsigned int reservelen) {
  REQUIRE(slab1 != nullptr && slab2 != nullptr);
  unsigned n = slab_count(slab1, reservelen);
  if (n != slab_count(slab2, reservelen)) return false;
  unsigned l1 = dns_rdataslab_size(slab1, reservelen) - reservelen - DNS_RDATASLAB_HEADLEN;
  unsigned l2 = dns_rdataslab_size(slab2, reservelen) - reservelen - DNS_RDATASLAB_HEADLEN;
  return l1 == l2 &&
         memcmp(slab_records(slab1, reservelen), slab_records(slab2, reservelen), l1) == 0;
}

// Compares by dns_rdata_compare instead of by bytes, so records that differ in bytes but compare
// equal still match.
bool dns_rdataslab_equalx(const unsigned char *slab1, const unsigned char *slab2,
                          unsigned int reservelen, dns_rdataclass_t rdclass,
                          dns_rdatatype_t type) {
  REQUIRE(slab1 != nullptr && slab2 != nullptr);
  std::vector<Rec> a, b;
  collect(slab1, reservelen, a);
  collect(slab2, reservelen, b);
  if (a.size() != b.size()) return false;
  bool sorted = ((slab_flags(slab1, reservelen) | slab_flags(slab2, reservelen)) &
                 DNS_RDATASLAB_LOADORDER) == 0;
  if (sorted) {
    for (size_t i = 0; i < a.size(); i++)
      if (reccmp(a[i], b[i], rdclass, type) != 0) return false;
    return true;
  }
  // One direction is enough: with equal counts and no repeats in either slab, finding each record
  // of a in b leaves none over in b.
  for (const Rec &r : a)
    if (!contains(b, r, rdclass, type)) return false;
  return true;
}
