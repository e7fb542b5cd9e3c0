// NSEC3 hashing and records.
//
// The hash is the base library's iterated hash over the lower-cased wire name;
// the owner label is its base32hex text in lower case. The bit map rules match
// dns_nsec_buildrdata's, except that NSEC3 owners carry their own signatures, so
// RRSIG is listed only when the original name is signed.
#include <dns/nsec3.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/base32.h>
#include <umo/buffer.h>
#include <umo/iterated_hash.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/nsec.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

// Hashes the lower-cased name and hands out the raw hash, the owner name under origin, or both.
// rawhash, rawlen and result may each be null. A rawhash buffer must have room for the algorithm's
// hash, which is 20 bytes for SHA-1.
umo_result_t dns_nsec3_hashname(dns_fixedname_t *result, unsigned char *rawhash,
                                size_t *rawlen, const dns_name_t *name,
                                const dns_name_t *origin, unsigned int hashalg,
                                unsigned int iterations, const unsigned char *salt,
                                size_t saltlength) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(result == nullptr || DNS_NAME_VALID(origin));
  REQUIRE(saltlength <= DNS_NSEC3_SALTSIZE);
  if (!dns_nsec3_supportedhash(hashalg)) return DNS_R_BADALG;

  // Lower-case the wire form in place of a copy: only ASCII letters fold.
  umo_region_t nr;
  dns_name_toregion(name, &nr);
  unsigned char lower[DNS_NAME_MAXWIRE];
  for (unsigned int i = 0; i < nr.length; i++) {
    unsigned char c = nr.base[i];
    // Names that differ only in case must hash alike: 'W' (0x57) becomes 'w' (0x77), and bytes
    // outside A to Z stay as they are.
    lower[i] = (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
  }
  // Label length bytes are below 64, so folding never touches them.
  unsigned char hash[NSEC3_MAX_HASH_LENGTH];
  int len = umo_iterated_hash(hash, hashalg, iterations, salt, unsigned(saltlength), lower,
                              nr.length);
  // A hash that could not be computed is reported in the same way as an unsupported algorithm.
  if (len <= 0) return DNS_R_BADALG;
  if (rawhash != nullptr) memcpy(rawhash, hash, size_t(len));
  if (rawlen != nullptr) *rawlen = size_t(len);
  // Callers that want only the raw hash stop here, which is why origin is required only together
  // with result.
  if (result == nullptr) return UMO_R_SUCCESS;

  char text[256];
  umo_buffer_t tb;
  umo_buffer_init(&tb, text, sizeof(text));
  umo_region_t hr = {hash, unsigned(len)};
  umo_result_t r = umo_base32hex_totext(&hr, 0, "", &tb);
  if (r != UMO_R_SUCCESS) return r;
  unsigned int tlen = umo_buffer_usedlength(&tb);
  // The text has to fit into one label. A 20-byte hash is 160 bits, or 32 characters at 5 bits
  // each, well below the limit of 63.
  if (tlen > DNS_NAME_LABELLEN) return DNS_R_LABELTOOLONG;
  unsigned char label[DNS_NAME_LABELLEN + 1];
  // Builds a one-label relative name by hand: the length byte, then the text, with no root label,
  // so that origin can be appended to it.
  label[0] = uint8_t(tlen);
  memcpy(label + 1, text, tlen);
  dns_name_t prefix;
  dns_name_init(&prefix, nullptr);
  umo_region_t lr = {label, tlen + 1};
  dns_name_fromregion(&prefix, &lr);
  return dns_name_concatenate(&prefix, origin, dns_fixedname_init(result), nullptr);
}

// A result of 0 means the algorithm is not supported, in agreement with dns_nsec3_supportedhash.
unsigned int dns_nsec3_hashlength(unsigned int hashalg) {
  return hashalg == DNS_NSEC3_HASH_SHA1 ? UMO_ITERATEDHASH_MAXLENGTH : 0;
}

bool dns_nsec3_supportedhash(unsigned int hashalg) { return hashalg == DNS_NSEC3_HASH_SHA1; }

// Builds the rdata in buffer: hash algorithm, flags, iterations, salt, next hash, type map. node
// may be null for a name without data of its own, and the map is then empty.
umo_result_t dns_nsec3_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                  unsigned int hashalg, unsigned int flags,
                                  unsigned int iterations, const unsigned char *salt,
                                  size_t salt_length, const unsigned char *nexthash,
                                  size_t hash_length, umo_buffer_t *buffer, dns_rdata_t *rdata) {
  REQUIRE(db != nullptr);
  REQUIRE(salt_length <= 255 && hash_length <= 255 && iterations <= 0xffff);
  REQUIRE(buffer != nullptr && rdata != nullptr && rdata->data == nullptr);

  unsigned char raw[DNS_NSEC_RAWBITMAPSIZE];
  unsigned int max_type = 0;
  bool any = false;
  memset(raw, 0, sizeof(raw));
  if (node != nullptr) {
    dns_rdatasetiter_t *it = nullptr;
    umo_result_t r = dns_db_allrdatasets(db, node, version, 0, &it);
    if (r != UMO_R_SUCCESS) return r;
    for (r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_rdatasetiter_current(it, &rds);
      unsigned int t = rds.type;
      dns_rdataset_disassociate(&rds);
      // NSEC, NSEC3 and RRSIG do not count as data of the name. Whether RRSIG is listed is worked
      // out below from the other types, not from signatures found at the node.
      if (t == dns_rdatatype_nsec || t == dns_rdatatype_nsec3 || t == dns_rdatatype_rrsig)
        continue;
      dns_nsec_setbit(raw, t, 1);
      if (t > max_type) max_type = t;
      any = true;
    }
    dns_rdatasetiter_destroy(&it);
    // As a failed walk may have missed types, its error is returned before anything is written to
    // buffer.
    if (r != UMO_R_NOMORE) return r;
  }
  // Outside a zone cut, any data at the name means that there are signatures to list.
  bool signed_name = any;
  // At a zone cut (NS without SOA) only NS and DS stay. The parent signs DS but not the
  // delegation's NS, so NS with glue A gives a map of NS alone, while NS with DS gives NS, DS and
  // RRSIG.
  if (dns_nsec_isset(raw, dns_rdatatype_ns) && !dns_nsec_isset(raw, dns_rdatatype_soa)) {
    for (unsigned int t = 0; t <= max_type; t++)
      if (dns_nsec_isset(raw, t) && t != dns_rdatatype_ns && t != dns_rdatatype_ds)
        dns_nsec_setbit(raw, t, 0);
    signed_name = dns_nsec_isset(raw, dns_rdatatype_ds);
  }
  if (signed_name) {
    dns_nsec_setbit(raw, dns_rdatatype_rrsig, 1);
    // Keeps max_type at the highest bit set, which dns_nsec_compressbitmap uses to decide how many
    // windows to scan.
    if (max_type < dns_rdatatype_rrsig) max_type = dns_rdatatype_rrsig;
  }
  unsigned char map[256 * 34];
  unsigned int maplen = any ? dns_nsec_compressbitmap(map, raw, max_type) : 0;

  // Five bytes are algorithm 1, flags 1, iterations 2 and salt length 1; the other 1 is the hash
  // length. With an 8-byte salt, a 20-byte hash and a map of A and RRSIG (8 bytes) this is 5 + 8 +
  // 1 + 20 + 8 = 42.
  unsigned int need = 5 + unsigned(salt_length) + 1 + unsigned(hash_length) + maplen;
  if (umo_buffer_availablelength(buffer) < need) return UMO_R_NOSPACE;
  unsigned char *start = umo_buffer_used(buffer);
  umo_buffer_putuint8(buffer, uint8_t(hashalg));
  umo_buffer_putuint8(buffer, uint8_t(flags));
  umo_buffer_putuint16(buffer, uint16_t(iterations));
  umo_buffer_putuint8(buffer, uint8_t(salt_length));
  umo_buffer_putmem(buffer, salt, unsigned(salt_length));
  umo_buffer_putuint8(buffer, uint8_t(hash_length));
  umo_buffer_putmem(buffer, nexthash, unsigned(hash_length));
  umo_buffer_putmem(buffer, map, maplen);
  // need is exactly the sum of the writes above, so it is also the length of the rdata. A field
  // added to one must be added to the other.
  umo_region_t out = {start, need};
  dns_rdata_fromregion(rdata, dns_db_class(db), dns_rdatatype_nsec3, &out);
  return UMO_R_SUCCESS;
}

bool dns_nsec3_typepresent(const dns_rdata_t *nsec3, dns_rdatatype_t type) {
  REQUIRE(nsec3 != nullptr && nsec3->type == dns_rdatatype_nsec3);
  dns_rdata_nsec3_t st;
  if (dns_rdata_tostruct(nsec3, &st, nullptr) != UMO_R_SUCCESS) return false;
  return dns_nsec_bitmaphastype(st.typebits, st.len, type);
}

// Derives the iteration limit from the smallest DNSKEY at the origin: 150 up to 1024 bits, 500 up
// to 2048, 2500 above. Keys of 2048 and 1024 bits give 150.
umo_result_t dns_nsec3_maxiterations(dns_db_t *db, dns_dbversion_t *version, umo_mem_t *mctx,
                                     unsigned int *iterationsp) {
  REQUIRE(db != nullptr && iterationsp != nullptr);
  *iterationsp = 0;
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_getoriginnode(db, &node);
  if (r != UMO_R_SUCCESS) return r;
  dns_rdataset_t keys;
  dns_rdataset_init(&keys);
  r = dns_db_findrdataset(db, node, version, dns_rdatatype_dnskey, 0, 0, &keys, nullptr);
  dns_db_detachnode(db, &node);
  // A zone without keys is no error: the limit stays at the 0 set above.
  if (r == UMO_R_NOTFOUND || r == DNS_R_NXRRSET) return UMO_R_SUCCESS;
  if (r != UMO_R_SUCCESS) return r;
  unsigned int minbits = 0;
  for (r = dns_rdataset_first(&keys); r == UMO_R_SUCCESS; r = dns_rdataset_next(&keys)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&keys, &rd);
    dst_key_t *key = nullptr;
    // Keys that cannot be loaded are left out of the minimum.
    if (dns_dnssec_keyfromrdata(dns_db_origin(db), &rd, mctx, &key) != UMO_R_SUCCESS) continue;
    unsigned int bits = dst_key_size(key);
    dst_key_free(&key);
    // 0 stands for "no key seen yet", so the first usable key always sets the minimum.
    if (minbits == 0 || bits < minbits) minbits = bits;
  }
  dns_rdataset_disassociate(&keys);
  if (minbits == 0) return UMO_R_SUCCESS;
  *iterationsp = minbits <= 1024 ? 150 : minbits <= 2048 ? 500 : 2500;
  return UMO_R_SUCCESS;
}

// Answers true when the origin has a usable NSEC3PARAM. Unless complete is set, a chain that is
// only recorded in a private-type record counts as well. privatetype 0 turns that second lookup
// off.
umo_result_t dns_nsec3_activex(dns_db_t *db, dns_dbversion_t *version, bool complete,
                               dns_rdatatype_t privatetype, bool *answer) {
  REQUIRE(db != nullptr && answer != nullptr);
  *answer = false;
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_getoriginnode(db, &node);
  if (r != UMO_R_SUCCESS) return r;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  r = dns_db_findrdataset(db, node, version, dns_rdatatype_nsec3param, 0, 0, &rds, nullptr);
  if (r == UMO_R_SUCCESS) {
    for (r = dns_rdataset_first(&rds); r == UMO_R_SUCCESS && !*answer;
         r = dns_rdataset_next(&rds)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rd);
      // The rdata is algorithm, flags, iterations (2 bytes), salt length and salt, so 5 bytes is
      // the least it can have. A record with any flag set does not count as active.
      if (rd.length >= 5 && rd.data[1] == 0 && dns_nsec3_supportedhash(rd.data[0]))
        *answer = true;
    }
    dns_rdataset_disassociate(&rds);
  } else if (r != UMO_R_NOTFOUND && r != DNS_R_NXRRSET) {
    // The origin node is still held at this point, so this early return has to release it as the
    // normal end does.
    dns_db_detachnode(db, &node);
    return r;
  }
  // rds can be used again here because the first lookup either released it or found nothing.
  if (!*answer && !complete && privatetype != 0) {
    r = dns_db_findrdataset(db, node, version, privatetype, 0, 0, &rds, nullptr);
    if (r == UMO_R_SUCCESS) {
      for (r = dns_rdataset_first(&rds); r == UMO_R_SUCCESS && !*answer;
           r = dns_rdataset_next(&rds)) {
        dns_rdata_t rd = DNS_RDATA_INIT, param = DNS_RDATA_INIT;
        dns_rdataset_current(&rds, &rd);
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
        // Private-type records that do not carry NSEC3PARAM data are skipped. param is set up
        // afresh in each round because the conversion requires an empty target.
        if (!dns_nsec3param_fromprivate(&rd, &param, buf, sizeof(buf))) continue;
        // Other flags are accepted here, unlike above, but a chain marked for removal does not
        // count.
        if ((param.data[1] & DNS_NSEC3FLAG_REMOVE) == 0 && dns_nsec3_supportedhash(param.data[0]))
          *answer = true;
      }
      dns_rdataset_disassociate(&rds);
    }
  }
  dns_db_detachnode(db, &node);
  return UMO_R_SUCCESS;
}

// Wraps NSEC3PARAM rdata in a private-type record by putting a 0 byte in front;
// dns_nsec3param_fromprivate is the reverse. buf needs one byte more than the source, and target
// must be empty.
void dns_nsec3param_toprivate(const dns_rdata_t *src, dns_rdata_t *target,
                              dns_rdatatype_t privatetype, unsigned char *buf, size_t buflen) {
  REQUIRE(src != nullptr && src->type == dns_rdatatype_nsec3param);
  REQUIRE(target != nullptr && target->data == nullptr);
  REQUIRE(buflen >= size_t(src->length) + 1);
  buf[0] = 0;
  memcpy(buf + 1, src->data, src->length);
  umo_region_t r = {buf, src->length + 1};
  dns_rdata_fromregion(target, src->rdclass, privatetype, &r);
}

// False means that the record is something else or that buf is too small; target and buf are then
// untouched.
bool dns_nsec3param_fromprivate(const dns_rdata_t *src, dns_rdata_t *target, unsigned char *buf,
                                size_t buflen) {
  REQUIRE(src != nullptr && target != nullptr && target->data == nullptr);
  // A 0 first byte, then well-formed NSEC3PARAM rdata: hash, flags, iterations,
  // salt length and exactly that much salt.
  if (src->length < 6 || src->data[0] != 0) return false;
  // Skips the marker byte, so p[4] is the salt length. The length test above ensures that it is
  // there to read.
  const unsigned char *p = src->data + 1;
  unsigned int len = src->length - 1;
  // The salt must fill the rest exactly: with an 8-byte salt, src is 14 bytes long and len is 13 =
  // 5 + 8.
  if (len != 5u + p[4] || len > buflen) return false;
  memcpy(buf, p, len);
  umo_region_t r = {buf, len};
  dns_rdata_fromregion(target, src->rdclass, dns_rdatatype_nsec3param, &r);
  return true;
}
