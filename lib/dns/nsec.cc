// NSEC records and type bit maps.
//
// The bit map of a node is gathered from its rdatasets in one pass; at a zone
// cut only the types the parent owns there are listed, so an NSEC never claims
// glue as data of the zone.
#include <dns/nsec.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rcode.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

namespace {

// Types a parent owns at a delegation (besides its signatures and NSEC).
bool parent_side(unsigned int type) {
  // SOA is missing here because the list is used only at nodes that have NS and no SOA.
  return type == dns_rdatatype_ns || type == dns_rdatatype_ds || type == dns_rdatatype_rrsig ||
         type == dns_rdatatype_nsec;
}

}  // namespace

// Bits are numbered from the high end of each byte: type 46 is byte 5, mask 0x80 >> 6 = 0x02. To
// take types up to 0xffff the array needs 8192 bytes.
void dns_nsec_setbit(unsigned char *array, unsigned int type, unsigned int bit) {
  REQUIRE(type <= 0xffff);
  unsigned char mask = uint8_t(0x80u >> (type & 7));
  if (bit != 0)
    array[type >> 3] |= mask;
  else
    array[type >> 3] &= uint8_t(~mask);
}

bool dns_nsec_isset(const unsigned char *array, unsigned int type) {
  REQUIRE(type <= 0xffff);
  return (array[type >> 3] & (0x80u >> (type & 7))) != 0;
}

// Writes a block for each window of 256 types: window number, octet count, octets. Types 1, 46 and
// 47 give 00 06 40 00 00 00 00 03. map needs up to 34 bytes per window, and raw must cover the
// window of max_type in full. With no bits set the result is 0.
unsigned int dns_nsec_compressbitmap(unsigned char *map, const unsigned char *raw,
                                     unsigned int max_type) {
  REQUIRE(max_type <= 0xffff);
  unsigned char *start = map;
  for (unsigned int window = 0; window <= (max_type >> 8); window++) {
    const unsigned char *w = raw + window * 32;
    int octet = 31;
    while (octet >= 0 && w[octet] == 0) octet--;
    // A window without types gets no block at all, so readers must take a missing window as "not
    // present".
    if (octet < 0) continue;
    *map++ = uint8_t(window);
    *map++ = uint8_t(octet + 1);
    memcpy(map, w, size_t(octet + 1));
    map += octet + 1;
  }
  return unsigned(map - start);
}

// Expects blocks in ascending window order, as dns_nsec_compressbitmap writes them. A malformed
// block ends the search with false.
bool dns_nsec_bitmaphastype(const unsigned char *map, unsigned int length, unsigned int type) {
  unsigned int want = type >> 8;
  unsigned int i = 0;
  while (i + 2 <= length) {
    unsigned int window = map[i], len = map[i + 1];
    // Checked before any octet is read, so the lookup below stays within length. It also means
    // that i always moves forward.
    if (len == 0 || len > 32 || i + 2 + len > length) return false;
    if (window == want) {
      unsigned int byte = (type & 0xff) >> 3;
      // Trailing zero octets are not stored, so a type beyond the last octet is absent.
      if (byte >= len) return false;
      return (map[i + 2 + byte] & (0x80u >> (type & 7))) != 0;
    }
    if (window > want) return false;
    i += 2 + len;
  }
  return false;
}

// Rdata that cannot be parsed gives the same answer as a missing type: false.
bool dns_nsec_typepresent(const dns_rdata_t *nsec, dns_rdatatype_t type) {
  REQUIRE(nsec != nullptr && nsec->type == dns_rdatatype_nsec);
  dns_rdata_nsec_t st;
  if (dns_rdata_tostruct(nsec, &st, nullptr) != UMO_R_SUCCESS) return false;
  return dns_nsec_bitmaphastype(st.typebits, st.len, type);
}

umo_result_t dns_nsec_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                 const dns_name_t *target, umo_buffer_t *buffer,
                                 dns_rdata_t *rdata) {
  REQUIRE(db != nullptr && node != nullptr);
  REQUIRE(DNS_NAME_VALID(target));
  REQUIRE(buffer != nullptr && rdata != nullptr && rdata->data == nullptr);

  unsigned char raw[DNS_NSEC_RAWBITMAPSIZE];
  memset(raw, 0, sizeof(raw));
  // NSEC is 47 and RRSIG 46, so this starting value already covers both bits set below.
  unsigned int max_type = dns_rdatatype_nsec;
  // Both are listed whether or not the node holds them yet, as the finished NSEC and its signature
  // will be there.
  dns_nsec_setbit(raw, dns_rdatatype_rrsig, 1);
  dns_nsec_setbit(raw, dns_rdatatype_nsec, 1);

  dns_rdatasetiter_t *it = nullptr;
  umo_result_t r = dns_db_allrdatasets(db, node, version, 0, &it);
  if (r != UMO_R_SUCCESS) return r;
  for (r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    unsigned int t = rds.type;
    dns_rdataset_disassociate(&rds);
    // NSEC3 records are not listed as data of the name.
    if (t == dns_rdatatype_nsec3) continue;
    dns_nsec_setbit(raw, t, 1);
    if (t > max_type) max_type = t;
  }
  dns_rdatasetiter_destroy(&it);
  // UMO_R_NOMORE is the normal end of the walk. Anything else means the map may lack types, so no
  // record is built from it.
  if (r != UMO_R_NOMORE) return r;

  // NS without SOA marks a zone cut, while the zone's apex has both. A cut with NS and glue A
  // keeps NS, RRSIG and NSEC.
  if (dns_nsec_isset(raw, dns_rdatatype_ns) && !dns_nsec_isset(raw, dns_rdatatype_soa)) {
    for (unsigned int t = 0; t <= max_type; t++)
      if (dns_nsec_isset(raw, t) && !parent_side(t)) dns_nsec_setbit(raw, t, 0);
  }

  umo_region_t nr;
  dns_name_toregion(target, &nr);
  // Room for the worst case: 256 windows of 2 header bytes and 32 octets each.
  unsigned char map[256 * 34];
  unsigned int maplen = dns_nsec_compressbitmap(map, raw, max_type);
  // Tested before the first write, so the buffer is unchanged when UMO_R_NOSPACE is returned.
  if (umo_buffer_availablelength(buffer) < nr.length + maplen) return UMO_R_NOSPACE;
  unsigned char *start = static_cast<unsigned char *>(umo_buffer_used(buffer));
  umo_buffer_putmem(buffer, nr.base, nr.length);
  umo_buffer_putmem(buffer, map, maplen);
  umo_region_t out = {start, nr.length + maplen};
  dns_rdata_fromregion(rdata, dns_db_class(db), dns_rdatatype_nsec, &out);
  return UMO_R_SUCCESS;
}

umo_result_t dns_nsec_build(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                            const dns_name_t *target, dns_ttl_t ttl) {
  unsigned char data[DNS_NSEC_BUFFERSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, data, sizeof(data));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  umo_result_t r = dns_nsec_buildrdata(db, version, node, target, &b, &rdata);
  if (r != UMO_R_SUCCESS) return r;

  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = dns_db_class(db);
  list.type = dns_rdatatype_nsec;
  list.covers = 0;
  list.ttl = ttl;
  UMO_LIST_APPEND(list.rdata, &rdata, link);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  r = dns_rdatalist_tordataset(&list, &rds);
  if (r != UMO_R_SUCCESS) return r;
  r = dns_db_addrdataset(db, node, version, 0, &rds, 0, nullptr);
  dns_rdataset_disassociate(&rds);
  // The database already holds this very record, which is as good as having added it.
  if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
  return r;
}

// Tells whether all DNSKEYs at the origin use one of the four algorithms tested below. *answer is
// written only on success, and a zone without keys gives UMO_R_NOTFOUND.
umo_result_t dns_nsec_nseconly(dns_db_t *db, dns_dbversion_t *version, bool *answer) {
  REQUIRE(db != nullptr && answer != nullptr);
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_getoriginnode(db, &node);
  if (r != UMO_R_SUCCESS) return r;
  dns_rdataset_t keys;
  dns_rdataset_init(&keys);
  r = dns_db_findrdataset(db, node, version, dns_rdatatype_dnskey, 0, 0, &keys, nullptr);
  dns_db_detachnode(db, &node);
  if (r != UMO_R_SUCCESS) return r == DNS_R_NXRRSET ? umo_result_t(UMO_R_NOTFOUND) : r;
  bool all = true;
  // The first key with another algorithm settles the answer and ends the loop.
  for (r = dns_rdataset_first(&keys); r == UMO_R_SUCCESS && all; r = dns_rdataset_next(&keys)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&keys, &rd);
    // DNSKEY rdata starts with flags (2 bytes), protocol (1) and algorithm (1). A shorter record
    // has no algorithm to judge and does not affect the answer.
    if (rd.length < 4) continue;
    unsigned int alg = rd.data[3];
    if (alg != DNS_KEYALG_RSAMD5 && alg != DNS_KEYALG_DSA && alg != DNS_KEYALG_ECC &&
        alg != DNS_KEYALG_RSASHA1)
      all = false;
  }
  dns_rdataset_disassociate(&keys);
  *answer = all;
  return UMO_R_SUCCESS;
}
