// Negative caching: the proof of a negative answer packed into the rdata of one
// negative rdataset (format in dns/ncache.h), and the views that let callers walk,
// look up and render the proof's sets without unpacking them.
#include <algorithm>
#include <cstring>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/util.h>

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/soa.h>

namespace {

// One proof set inside an ncache rdata.
struct packed_set {
  // The name points into the rdata that was unpacked, as records does, so a packed_set is usable
  // only while that rdata's bytes stay in place.
  dns_name_t name;  // views the owner in the rdata
  dns_rdatatype_t type = 0;
  dns_rdatatype_t covers = 0;
  dns_trust_t trust = 0;
  unsigned int count = 0;
  const unsigned char *records = nullptr;  // the first (length, rdata) pair
};

// Reads the set held by one ncache rdata. False for data that is not in that form
// (the records are checked to lie within the rdata).
bool unpack(const dns_rdata_t *rdata, packed_set *set) {
  // The layout is owner name, type (2 bytes), covers (2), trust (1), record count (2), then the
  // records, each a 2-byte length and its data. Owner "a." with one 4-byte record takes 3 + 7 + 6
  // = 16 bytes.
  const unsigned char *p = rdata->data, *end = rdata->data + rdata->length;
  // The owner: labels up to the root label.
  const unsigned char *q = p;
  unsigned int labels = 0;
  while (q < end && *q != 0) {
    // A length byte above 63 is no plain label, which also rules out compression pointers: the
    // stored owner has to be complete in itself.
    if (*q > 63 || ++labels > 127) return false;
    q += *q + 1;
  }
  // The last label may have carried q to or past the end, so this test has to come before q is
  // read or moved again. The + 1 counts the root label.
  if (q >= end || q - p + 1 > DNS_NAME_MAXWIRE) return false;
  q++;
  umo_region_t r = {const_cast<unsigned char *>(p), unsigned(q - p)};
  dns_name_init(&set->name, nullptr);
  dns_name_fromregion(&set->name, &r);
  if (end - q < 7) return false;
  set->type = umo::get16(q);
  set->covers = umo::get16(q + 2);
  set->trust = q[4];
  set->count = umo::get16(q + 5);
  q += 7;
  set->records = q;
  for (unsigned int i = 0; i < set->count; i++) {
    // The first test guarantees the two length bytes before they are read, the second that the
    // data they announce fits. Later walks over the records rely on this and do no bounds checks.
    if (end - q < 2 || end - q - 2 < umo::get16(q)) return false;
    q += 2 + umo::get16(q);
  }
  // Bytes left over after the last record make the whole rdata malformed, just as missing ones do.
  return q == end;
}

// --- The view of one proof set as an rdataset ---------------------------------------
// private1: the first record, private2: the current one, privateuint4: the count,
// private5: the index of the current record.

void set_disassociate(dns_rdataset_t *) {}

// An empty set leaves private2 as it was. Otherwise the cursor goes to the first record with index
// 0, which is stored as a null pointer in private5.
umo_result_t set_first(dns_rdataset_t *rds) {
  if (rds->privateuint4 == 0) return UMO_R_NOMORE;
  rds->private2 = rds->private1;
  rds->private5 = nullptr;
  return UMO_R_SUCCESS;
}

// The index is kept as an integer inside the pointer field private5. With a count of 2, the first
// call moves from index 0 to 1 and the second returns UMO_R_NOMORE, leaving the cursor on the last
// record.
umo_result_t set_next(dns_rdataset_t *rds) {
  auto index = reinterpret_cast<uintptr_t>(rds->private5);
  if (rds->private2 == nullptr || index + 1 >= rds->privateuint4) return UMO_R_NOMORE;
  auto *p = static_cast<const unsigned char *>(rds->private2);
  // Steps over the 2-byte length and the data: a record of 4 bytes moves the cursor by 6.
  rds->private2 = const_cast<unsigned char *>(p + 2 + umo::get16(p));
  rds->private5 = reinterpret_cast<void *>(index + 1);
  return UMO_R_SUCCESS;
}

// Needs an earlier successful set_first, since private2 is null in a freshly bound or cloned view.
// The rdata points into the packed bytes and copies nothing.
void set_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  auto *p = static_cast<unsigned char *>(rds->private2);
  REQUIRE(p != nullptr);
  rdata->data = p + 2;
  rdata->length = umo::get16(p);
  rdata->rdclass = rds->rdclass;
  rdata->type = rds->type;
  rdata->flags = 0;
}

void set_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  // The link belongs to whatever list target is on, so it has to survive the structure copy.
  auto link = target->link;
  *target = *source;
  target->link = link;
  // A clone starts without a current record: set_next returns UMO_R_NOMORE and set_current fails
  // its check until set_first is called.
  target->private2 = nullptr;
}

unsigned int set_count(dns_rdataset_t *rds) { return rds->privateuint4; }

// The entries are positional and must follow the member order of dns_rdatasetmethods_t. The null
// slots are operations that these views do not provide.
dns_rdatasetmethods_t set_methods = {
    set_disassociate, set_first, set_next, set_current, set_clone, set_count,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Makes rds a view of the packed records. It takes no reference, which is why set_disassociate has
// nothing to release, so the storage behind ncrds must outlive the view.
void bind_set(dns_rdataset_t *ncrds, const packed_set &set, dns_rdataset_t *rds) {
  REQUIRE(DNS_RDATASET_VALID(rds) && !dns_rdataset_isassociated(rds));
  rds->methods = &set_methods;
  rds->rdclass = ncrds->rdclass;
  rds->type = set.type;
  rds->covers = set.covers;
  // The sets' own TTLs are not packed, so each view gets the one TTL of the negative rdataset.
  rds->ttl = ncrds->ttl;
  rds->trust = set.trust;
  // With no attributes the view counts as an ordinary set: isnegative is false for it, and the
  // lookup and rendering functions here would refuse it as their negative rdataset.
  rds->attributes = 0;
  rds->count = DNS_RDATASET_COUNT_UNDEFINED;
  rds->private1 = const_cast<unsigned char *>(set.records);
  rds->private2 = nullptr;
  rds->privateuint4 = set.count;
  rds->private5 = nullptr;
}

bool isnegative(dns_rdataset_t *rds) {
  return (rds->attributes & DNS_RDATASETATTR_NEGATIVE) != 0;
}

// Looks for the set (name, type, covers) in the negative rdataset.
umo_result_t findset(dns_rdataset_t *ncrds, const dns_name_t *name, dns_rdatatype_t type,
                     dns_rdatatype_t covers, dns_rdataset_t *rds) {
  REQUIRE(DNS_RDATASET_VALID(ncrds) && isnegative(ncrds));
  REQUIRE(DNS_NAME_VALID(name));
  dns_rdataset_t walk;
  dns_rdataset_init(&walk);
  // Walking a clone leaves the caller's own position in ncrds untouched.
  dns_rdataset_clone(ncrds, &walk);
  umo_result_t result = UMO_R_NOTFOUND;
  for (umo_result_t r = dns_rdataset_first(&walk); r == UMO_R_SUCCESS; r = dns_rdataset_next(&walk)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&walk, &rdata);
    packed_set set;
    // A malformed entry is passed over, so the sets after it can still be found.
    if (!unpack(&rdata, &set)) continue;
    if (set.type == type && set.covers == covers && dns_name_equal(&set.name, name)) {
      // rds is touched only on a match, and the first match wins. The view points at the rdata
      // bytes and not at walk, which is released below.
      bind_set(ncrds, set, rds);
      result = UMO_R_SUCCESS;
      break;
    }
  }
  dns_rdataset_disassociate(&walk);
  return result;
}

// Packs one rdataset of the proof into out.
umo_result_t pack(const dns_name_t *name, dns_rdataset_t *rds, std::vector<unsigned char> *out) {
  // Starts from the uncompressed wire name, which must end in the root label because unpack looks
  // for that zero byte to find the end of the owner.
  out->assign(name->ndata, name->ndata + name->length);
  unsigned char fixed[7];
  umo::put16(fixed, rds->type);
  umo::put16(fixed + 2, rds->covers);
  fixed[4] = uint8_t(rds->trust);
  umo::put16(fixed + 5, uint16_t(dns_rdataset_count(rds)));
  out->insert(out->end(), fixed, fixed + 7);
  // This moves the cursor of the message's own rdataset, so a caller has to call first again
  // before reading from it.
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    unsigned char len[2];
    umo::put16(len, uint16_t(rdata.length));
    out->insert(out->end(), len, len + 2);
    out->insert(out->end(), rdata.data, rdata.data + rdata.length);
  }
  // The whole set has to fit into one rdata. If it does not, add gives up before it has stored
  // anything in the cache.
  if (out->size() > DNS_RDATA_MAXLENGTH) return UMO_R_NOSPACE;
  return UMO_R_SUCCESS;
}

// Packs each non-empty authority set marked DNS_RDATASETATTR_NCACHE into one blob, then stores the
// blobs as the records of a single rdataset of type 0. That set's covers field holds the denied
// type.
umo_result_t add(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                 dns_rdatatype_t covers, umo_stdtime_t now, dns_ttl_t maxttl, bool optout,
                 dns_rdataset_t *addedrdataset) {
  REQUIRE(message != nullptr);
  std::vector<std::vector<unsigned char>> blobs;
  // The TTL only shrinks from here. With maxttl 10800, an SOA TTL of 3600 and an SOA minimum of
  // 900, the entry gets 900.
  dns_ttl_t ttl = maxttl;
  // Starts at the highest level so that the minimum taken below ends at the least trusted set of
  // the proof.
  dns_trust_t trust = dns_trust_ultimate;
  bool soa = false;
  dns_rdataclass_t rdclass = dns_db_class(cache);
  for (umo_result_t r = dns_message_firstname(message, DNS_SECTION_AUTHORITY);
       r == UMO_R_SUCCESS; r = dns_message_nextname(message, DNS_SECTION_AUTHORITY)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(message, DNS_SECTION_AUTHORITY, &name);
    // A relative name has no root label, and unpack could not find where it ends.
    if (!dns_name_isabsolute(name)) continue;
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
         rds = UMO_LIST_NEXT(rds, link)) {
      if ((rds->attributes & DNS_RDATASETATTR_NCACHE) == 0) continue;
      if (dns_rdataset_count(rds) == 0) continue;
      std::vector<unsigned char> blob;
      umo_result_t result = pack(name, rds, &blob);
      if (result != UMO_R_SUCCESS) return result;
      blobs.push_back(std::move(blob));
      ttl = std::min(ttl, rds->ttl);
      trust = std::min(trust, rds->trust);
      if (rds->type == dns_rdatatype_soa) {
        // RFC 2308: the SOA's minimum bounds how long the denial is kept.
        if (dns_rdataset_first(rds) == UMO_R_SUCCESS) {
          dns_rdata_t rdata = DNS_RDATA_INIT;
          dns_rdataset_current(rds, &rdata);
          ttl = std::min(ttl, dns_soa_getminimum(&rdata));
          soa = true;
        }
      }
    }
  }
  // Without an SOA in the proof nothing bounds the denial, so it gets TTL 0.
  if (!soa) ttl = 0;
  // With nothing packed, the starting value dns_trust_ultimate would otherwise be left on an entry
  // that has no proof.
  if (blobs.empty()) trust = dns_trust_additional;

  // Sized once and never grown: the list links the elements by address, and their data points into
  // blobs. Both vectors have to stay as they are until dns_db_addrdataset has returned.
  std::vector<dns_rdata_t> rdata(blobs.size());
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = rdclass;
  list.type = 0;
  list.covers = covers;
  list.ttl = ttl;
  for (size_t i = 0; i < blobs.size(); i++) {
    dns_rdata_init(&rdata[i]);
    umo_region_t r = {blobs[i].data(), unsigned(blobs[i].size())};
    dns_rdata_fromregion(&rdata[i], rdclass, 0, &r);
    UMO_LIST_APPEND(list.rdata, &rdata[i], link);
  }
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  umo_result_t result = dns_rdatalist_tordataset(&list, &rds);
  INSIST(result == UMO_R_SUCCESS);
  rds.trust = trust;
  rds.attributes |= DNS_RDATASETATTR_NEGATIVE;
  // A denial that covers every type means that the name itself does not exist.
  if (covers == dns_rdatatype_any) rds.attributes |= DNS_RDATASETATTR_NXDOMAIN;
  if (optout) rds.attributes |= DNS_RDATASETATTR_OPTOUT;
  result = dns_db_addrdataset(cache, node, nullptr, now, &rds, 0, addedrdataset);
  dns_rdataset_disassociate(&rds);
  return result;
}

}  // namespace

umo_result_t dns_ncache_add(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                            dns_rdatatype_t covers, umo_stdtime_t now, dns_ttl_t maxttl,
                            dns_rdataset_t *addedrdataset) {
  return add(message, cache, node, covers, now, maxttl, false, addedrdataset);
}

umo_result_t dns_ncache_addoptout(dns_message_t *message, dns_db_t *cache, dns_dbnode_t *node,
                                  dns_rdatatype_t covers, umo_stdtime_t now, dns_ttl_t maxttl,
                                  bool optout, dns_rdataset_t *addedrdataset) {
  return add(message, cache, node, covers, now, maxttl, optout, addedrdataset);
}

// Renders each packed record as a full resource record. It is all or nothing: on failure the
// buffer and the compression table go back to their state at entry and *countp is unchanged.
umo_result_t dns_ncache_towire(dns_rdataset_t *rdataset, dns_compress_t *cctx,
                               umo_buffer_t *target, unsigned int options,
                               unsigned int *countp) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && isnegative(rdataset));
  REQUIRE(countp != nullptr);
  unsigned int start = target->used, count = 0;
  auto fail = [&](umo_result_t result) {
    // Names recorded since start would point into output that is being dropped, so the table has
    // to be rolled back together with the buffer.
    if (cctx != nullptr) dns_compress_rollback(cctx, uint16_t(start));
    target->used = start;
    return result;
  };
  dns_rdataset_t walk;
  dns_rdataset_init(&walk);
  dns_rdataset_clone(rdataset, &walk);
  // Releases the clone on each way out, including the early returns from inside the loops.
  auto guard = umo::make_guard([&walk] { dns_rdataset_disassociate(&walk); });
  for (umo_result_t r = dns_rdataset_first(&walk); r == UMO_R_SUCCESS; r = dns_rdataset_next(&walk)) {
    dns_rdata_t blob = DNS_RDATA_INIT;
    dns_rdataset_current(&walk, &blob);
    packed_set set;
    if (!unpack(&blob, &set)) continue;
    if ((options & DNS_RDATASETTOWIRE_OMITDNSSEC) != 0 && dns_rdatatype_isdnssec(set.type))
      continue;
    const unsigned char *p = set.records;
    for (unsigned int i = 0; i < set.count; i++) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      rdata.data = const_cast<unsigned char *>(p + 2);
      rdata.length = umo::get16(p);
      rdata.rdclass = rdataset->rdclass;
      rdata.type = set.type;
      p += 2 + rdata.length;
      umo_result_t result = dns_name_towire(&set.name, cctx, target);
      if (result != UMO_R_SUCCESS) return fail(result);
      // Ten bytes are the fixed part after the owner: type 2, class 2, TTL 4 and data length 2.
      // The buffer puts below depend on this check.
      if (umo_buffer_availablelength(target) < 10) return fail(UMO_R_NOSPACE);
      umo_buffer_putuint16(target, set.type);
      umo_buffer_putuint16(target, rdataset->rdclass);
      umo_buffer_putuint32(target, rdataset->ttl);
      unsigned int lenat = target->used;
      // A placeholder, because the data's length is known only once it has been rendered, possibly
      // with compressed names.
      umo_buffer_putuint16(target, 0);
      result = dns_rdata_towire(&rdata, cctx, target);
      if (result != UMO_R_SUCCESS) return fail(result);
      // Counts what follows the length field: with lenat 40 and 58 bytes used afterwards, the
      // length is 58 - 40 - 2 = 16.
      umo::put16(umo_buffer_base(target) + lenat, uint16_t(target->used - lenat - 2));
      count++;
    }
  }
  *countp += count;
  return UMO_R_SUCCESS;
}

umo_result_t dns_ncache_getrdataset(dns_rdataset_t *ncacherdataset, const dns_name_t *name,
                                    dns_rdatatype_t type, dns_rdataset_t *rdataset) {
  // Signature sets are stored with the type they cover, while this lookup passes covers 0, so
  // signatures have to be asked for through dns_ncache_getsigrdataset.
  REQUIRE(type != dns_rdatatype_rrsig);
  return findset(ncacherdataset, name, type, 0, rdataset);
}

umo_result_t dns_ncache_getsigrdataset(dns_rdataset_t *ncacherdataset, const dns_name_t *name,
                                       dns_rdatatype_t covers, dns_rdataset_t *rdataset) {
  return findset(ncacherdataset, name, dns_rdatatype_rrsig, covers, rdataset);
}

// Unpacks the set at the caller's current position, so a successful dns_rdataset_first or next
// must come before it. In a loop, rdataset has to be disassociated between calls, since bind_set
// refuses one that is in use.
void dns_ncache_current(dns_rdataset_t *ncacherdataset, dns_name_t *found,
                        dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(ncacherdataset) && isnegative(ncacherdataset));
  REQUIRE(found != nullptr);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(ncacherdataset, &rdata);
  packed_set set;
  // Only this module writes the rdata of negative sets.
  INSIST(unpack(&rdata, &set));
  dns_name_clone(&set.name, found);
  bind_set(ncacherdataset, set, rdataset);
}
