// Signing and verifying one RRset with one key (RFC 4034 section 3.1.8.1,
// RFC 4035 section 5.3).
//
// The signed data is built here from the canonical forms the rdata layer
// gives (dns_rdata_digest), sorted as plain octet strings, which is the
// canonical order of RFC 4034 section 6.3; equal records count once.
#include <dns/dnssec.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/result.h>
#include <umo/stdtime.h>
#include <umo/util.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

namespace {

// Compares times in serial number arithmetic (RFC 1982), so a 32-bit wrap does not upset the
// order: for a = 0xfffffff0 and b = 0x10 the difference is 0xffffffe0, read as -32, and a counts
// as earlier. The result is meaningful only while the two times lie less than 2^31 seconds (about
// 68 years) apart.
bool serial_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// Appends rather than assigns, so a record that arrives in several pieces still ends up whole and
// in order in one vector.
umo_result_t collect(void *arg, umo_region_t *r) {
  auto *out = static_cast<std::vector<unsigned char> *>(arg);
  out->insert(out->end(), r->base, r->base + r->length);
  return UMO_R_SUCCESS;
}

// The records of the set in canonical form and order, duplicates removed.
umo_result_t canonical_rdatas(dns_rdataset_t *set, std::vector<std::vector<unsigned char>> *out) {
  out->clear();
  for (umo_result_t r = dns_rdataset_first(set); r == UMO_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rdata);
    std::vector<unsigned char> canon;
    canon.reserve(rdata.length);
    umo_result_t res = dns_rdata_digest(&rdata, collect, &canon);
    if (res != UMO_R_SUCCESS) return res;
    // The size has to fit the 16-bit length that feed writes in front of each record; a larger
    // value would be truncated by the cast there.
    if (canon.size() > 0xffff) return DNS_R_FORMATERR;
    out->push_back(std::move(canon));
  }
  // Vectors compare octet by octet as unsigned values, and a prefix sorts first: {01} comes before
  // {01 00}. The sort has to precede std::unique, which drops only adjacent equals.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return UMO_R_SUCCESS;
}

// Labels of the owner as RRSIG counts them: without the root and a leading "*".
unsigned int rrsig_labels(const dns_name_t *name) {
  unsigned int n = dns_name_countlabels(name);
  if (dns_name_isabsolute(name)) n--;
  if (dns_name_iswildcard(name)) n--;
  return n;
}

// The fixed-size RRSIG fields, filled from the key and set when signing and from the received
// record when verifying. Both sides serialise them through put_header, so equal values give equal
// octets.
struct rrsig_fields {
  dns_rdatatype_t covered;
  unsigned int alg, labels;
  uint32_t ttl, expire, inception;
  dns_keytag_t tag;
};

void put_header(std::vector<unsigned char> *out, const rrsig_fields &f) {
  // Wire order without padding: 2 + 1 + 1 + 4 + 4 + 4 + 2 = 18 octets, all in network order.
  unsigned char h[18];
  umo::put16(h, f.covered);
  h[2] = uint8_t(f.alg);
  h[3] = uint8_t(f.labels);
  umo::put32(h + 4, f.ttl);
  umo::put32(h + 8, f.expire);
  umo::put32(h + 12, f.inception);
  umo::put16(h + 16, f.tag);
  out->insert(out->end(), h, h + sizeof(h));
}

// Feeds the signed data to the context: the RRSIG fields, the signer, and every
// record with the given owner (lower-cased), class and original TTL.
umo_result_t feed(dst_context_t *ctx, const rrsig_fields &f, const dns_name_t *signer,
                  const dns_name_t *owner, dns_rdataset_t *set) {
  std::vector<unsigned char> head;
  put_header(&head, f);
  dns_fixedname_t fs, fo;
  dns_name_t *ls = dns_fixedname_init(&fs), *lo = dns_fixedname_init(&fo);
  // Lower-casing both names makes the signed octets independent of the case in which the signer or
  // owner happens to be spelled.
  umo_result_t r = dns_name_downcase(signer, ls, nullptr);
  if (r != UMO_R_SUCCESS) return r;
  r = dns_name_downcase(owner, lo, nullptr);
  if (r != UMO_R_SUCCESS) return r;
  umo_region_t nr;
  dns_name_toregion(ls, &nr);
  head.insert(head.end(), nr.base, nr.base + nr.length);
  umo_region_t hr = {head.data(), unsigned(head.size())};
  r = dst_context_adddata(ctx, &hr);
  if (r != UMO_R_SUCCESS) return r;

  std::vector<std::vector<unsigned char>> rdatas;
  r = canonical_rdatas(set, &rdatas);
  if (r != UMO_R_SUCCESS) return r;
  dns_name_toregion(lo, &nr);
  // Template for the start of each record: the owner, then 10 octets for type (2), class (2), TTL
  // (4) and rdata length (2). Only the last two octets change from record to record.
  std::vector<unsigned char> fixed(nr.base, nr.base + nr.length);
  fixed.resize(nr.length + 10);
  unsigned char *p = fixed.data() + nr.length;
  umo::put16(p, set->type);
  umo::put16(p + 2, set->rdclass);
  // Takes the TTL from the RRSIG fields, not from the set: a set that comes from a cache may have
  // a lower TTL by now, and using it would make a good signature fail.
  umo::put32(p + 4, f.ttl);
  std::vector<unsigned char> rec;
  for (const auto &rd : rdatas) {
    umo::put16(p + 8, uint16_t(rd.size()));
    rec.assign(fixed.begin(), fixed.end());
    rec.insert(rec.end(), rd.begin(), rd.end());
    umo_region_t rr = {rec.data(), unsigned(rec.size())};
    r = dst_context_adddata(ctx, &rr);
    if (r != UMO_R_SUCCESS) return r;
  }
  return UMO_R_SUCCESS;
}

}  // namespace

// The key's owner name is not part of the rdata, so the caller supplies it; the class comes from
// the rdata. On success the caller owns *keyp and has to free it.
umo_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata,
                                     umo_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(rdata != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  umo_region_t r;
  dns_rdata_toregion(rdata, &r);
  umo_buffer_t b;
  umo_buffer_init(&b, r.base, r.length);
  // Marks the rdata octets as used; after the init alone the buffer would count as empty and the
  // parser would find nothing to read.
  umo_buffer_add(&b, r.length);
  return dst_key_fromdns(name, rdata->rdclass, &b, mctx, keyp);
}

// Signs the set and appends the finished RRSIG rdata to the caller's buffer. The context is fed
// exactly what dns_dnssec_verify3 rebuilds later, so a change to the signed data has to be made in
// feed, where it reaches both sides.
umo_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                             const umo_stdtime_t *inception, const umo_stdtime_t *expiration,
                             umo_mem_t *mctx, umo_buffer_t *buffer, dns_rdata_t *sigrdata) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(DNS_RDATASET_VALID(set) && dns_rdataset_isassociated(set));
  REQUIRE(set->type != dns_rdatatype_rrsig);
  REQUIRE(inception != nullptr && expiration != nullptr);
  REQUIRE(buffer != nullptr && sigrdata != nullptr && sigrdata->data == nullptr);

  // Strict comparison: equal inception and expiration are refused as well.
  if (!serial_lt(*inception, *expiration)) return DNS_R_INVALIDTIME;
  if (!dst_key_isprivate(key)) return DST_R_NOTPRIVATEKEY;

  rrsig_fields f;
  f.covered = set->type;
  f.alg = dst_key_alg(key);
  // Leaves out a leading "*", so a verifier that sees a longer owner name can tell that the answer
  // was expanded from a wildcard.
  f.labels = rrsig_labels(name);
  f.ttl = set->ttl;
  f.expire = *expiration;
  f.inception = *inception;
  f.tag = dst_key_id(key);

  dst_context_t *ctx = nullptr;
  umo_result_t r = dst_context_create(key, mctx, &ctx);
  if (r != UMO_R_SUCCESS) return r;
  // Set up only once the context exists; from here on each return path destroys it.
  auto guard = umo::make_guard([&] { dst_context_destroy(&ctx); });
  r = feed(ctx, f, dst_key_name(key), name, set);
  if (r != UMO_R_SUCCESS) return r;
  unsigned char sigbuf[DST_SIG_MAXSIZE];
  umo_buffer_t sb;
  umo_buffer_init(&sb, sigbuf, sizeof(sigbuf));
  r = dst_context_sign(ctx, &sb);
  if (r != UMO_R_SUCCESS) return r;

  // The RRSIG rdata: fields, signer name as the key has it, signature.
  std::vector<unsigned char> rd;
  put_header(&rd, f);
  umo_region_t nr;
  dns_name_toregion(dst_key_name(key), &nr);
  // The total is checked before the first write, so a buffer that is too small stays unchanged.
  // For signer "example.com." (13 octets on the wire) and a 64-octet signature, 18 + 13 + 64 = 95
  // octets are needed.
  if (umo_buffer_availablelength(buffer) < rd.size() + nr.length + sb.used)
    return UMO_R_NOSPACE;
  // Has to be taken before the writes, since each of them moves the used pointer on.
  unsigned char *start = umo_buffer_used(buffer);
  umo_buffer_putmem(buffer, rd.data(), unsigned(rd.size()));
  umo_buffer_putmem(buffer, nr.base, nr.length);
  umo_buffer_putmem(buffer, sigbuf, sb.used);
  umo_region_t out = {start, unsigned(rd.size() + nr.length + sb.used)};
  dns_rdata_fromregion(sigrdata, set->rdclass, dns_rdatatype_rrsig, &out);
  return UMO_R_SUCCESS;
}

// Runs the cheap checks first (type, key identity, signer, times, labels), then rebuilds the
// signed data and checks the signature. A good signature gives one of two results: UMO_R_SUCCESS
// for an exact owner, DNS_R_FROMWILDCARD for an expanded one. Callers that test for success alone
// would reject valid wildcard answers.
umo_result_t dns_dnssec_verify3(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                bool ignoretime, unsigned int maxbits, umo_mem_t *mctx,
                                dns_rdata_t *sigrdata, dns_name_t *wildname) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(DNS_RDATASET_VALID(set) && dns_rdataset_isassociated(set));
  REQUIRE(sigrdata != nullptr && sigrdata->type == dns_rdatatype_rrsig);

  dns_rdata_rrsig_t sig;
  umo_result_t r = dns_rdata_tostruct(sigrdata, &sig, nullptr);
  if (r != UMO_R_SUCCESS) return r;

  if (set->type != sig.covered) return DNS_R_SIGINVALID;
  if (sig.algorithm != dst_key_alg(key) || sig.keyid != dst_key_id(key) ||
      !dns_name_equal(&sig.signer, dst_key_name(key)))
    return DNS_R_SIGINVALID;
  // The signer is the zone the set lives in: an ancestor of the owner.
  if (!dns_name_issubdomain(name, &sig.signer)) return DNS_R_SIGINVALID;

  if (!ignoretime) {
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    // An interval that ends before it starts is invalid whatever the time is. The two tests below
    // are inclusive at both ends: a signature is still accepted at the very second of its
    // inception or expiration.
    if (serial_lt(sig.timeexpire, sig.timesigned)) return DNS_R_SIGINVALID;
    if (serial_lt(now, sig.timesigned)) return DNS_R_SIGFUTURE;
    if (serial_lt(sig.timeexpire, now)) return DNS_R_SIGEXPIRED;
  }

  // Fewer labels in the signature than in the owner: it signs the wildcard the
  // owner was synthesised from, "*." and the signature's labels of the owner.
  unsigned int nlabels = rrsig_labels(name);
  if (sig.labels > nlabels) return DNS_R_SIGINVALID;
  bool fromwild = sig.labels < nlabels;
  // Declared outside the block because owner may point into it until feed and the copy to wildname
  // are done.
  dns_fixedname_t fwild;
  dns_name_t *owner = const_cast<dns_name_t *>(name);
  if (fromwild) {
    dns_name_t *wild = dns_fixedname_init(&fwild);
    dns_name_t suffix;
    unsigned char offsets[DNS_NAME_MAXLABELS];
    dns_name_init(&suffix, offsets);
    unsigned int total = dns_name_countlabels(name);
    // For "a.b.example.com." and a label count of 2, total is 5 and keep is 3 (the root included),
    // so the suffix starts at label 2 and the owner becomes "*.example.com.".
    unsigned int keep = sig.labels + (dns_name_isabsolute(name) ? 1 : 0);
    dns_name_getlabelsequence(name, total - keep, keep, &suffix);
    r = dns_name_concatenate(dns_wildcardname, &suffix, wild, nullptr);
    if (r != UMO_R_SUCCESS) return r;
    owner = wild;
  }

  // The received values go back into the signed data as they are, so a change to any of them in
  // transit makes the signature check fail.
  rrsig_fields f;
  f.covered = sig.covered;
  f.alg = sig.algorithm;
  f.labels = sig.labels;
  f.ttl = sig.originalttl;
  f.expire = sig.timeexpire;
  f.inception = sig.timesigned;
  f.tag = sig.keyid;

  dst_context_t *ctx = nullptr;
  r = dst_context_create(key, mctx, &ctx);
  if (r != UMO_R_SUCCESS) return r;
  auto guard = umo::make_guard([&] { dst_context_destroy(&ctx); });
  r = feed(ctx, f, &sig.signer, owner, set);
  if (r != UMO_R_SUCCESS) return r;
  umo_region_t sr = {sig.signature, sig.siglen};
  r = dst_context_verify2(ctx, maxbits, &sr);
  if (r != UMO_R_SUCCESS) return DST_R_VERIFYFAILURE;
  // wildname is written only after the signature has verified and only for an expanded name; in
  // other cases the caller's name is left alone.
  if (fromwild) {
    if (wildname != nullptr) {
      r = dns_name_copy(owner, wildname, nullptr);
      if (r != UMO_R_SUCCESS) return r;
    }
    return DNS_R_FROMWILDCARD;
  }
  return UMO_R_SUCCESS;
}

// Passes 0 for maxbits and hands DNS_R_FROMWILDCARD through to the caller.
umo_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                bool ignoretime, umo_mem_t *mctx, dns_rdata_t *sigrdata,
                                dns_name_t *wildname) {
  return dns_dnssec_verify3(name, set, key, ignoretime, 0, mctx, sigrdata, wildname);
}

// For callers that need only a yes or no: a wildcard match is folded into UMO_R_SUCCESS, and the
// wildcard name is not reported.
umo_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                               bool ignoretime, umo_mem_t *mctx, dns_rdata_t *sigrdata) {
  umo_result_t r = dns_dnssec_verify3(name, set, key, ignoretime, 0, mctx, sigrdata, nullptr);
  return r == DNS_R_FROMWILDCARD ? umo_result_t(UMO_R_SUCCESS) : r;
}
