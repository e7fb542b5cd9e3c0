// Structs of the record types the programs take apart or build. tostruct checks
// the data it reads (never trusting the rdata to be well-formed); fromstruct
// writes the wire form and checks it as fromwire would.
#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/util.h>

#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include "rdata_internal.h"

namespace {

// Reads the stored rdata field by field.
struct reader {
  // pos moves through the n bytes at p. A null mctx means results point into the rdata; otherwise
  // they are copies owned by the struct. Once ok turns false it stays false and later reads give
  // zero or null, so tostruct can read all fields in a row and test once at the end.
  const unsigned char *p;
  unsigned int n;
  unsigned int pos = 0;
  umo_mem_t *mctx;
  bool ok = true;

  // Compares k with the bytes left instead of adding it to pos. With n = 10 and pos = 8, a request
  // for 2 passes and one for 3 fails for good.
  bool need(unsigned int k) {
    if (!ok || n - pos < k) ok = false;
    return ok;
  }
  uint8_t u8() { return need(1) ? p[pos++] : 0; }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = umo::get16(p + pos);
    pos += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = umo::get32(p + pos);
    pos += 4;
    return v;
  }
  // Initialises out even after an earlier failure, because the cleanup code later looks at every
  // name in the struct, including those never reached.
  void name(dns_name_t *out) {
    dns_name_init(out, nullptr);
    if (!ok) return;
    // The limit is the bytes left, and a length of 0 means there is no well-formed name there.
    unsigned int len = dns_rdatadesc::namelength(p + pos, n - pos);
    if (len == 0) {
      ok = false;
      return;
    }
    umo_region_t r = {(unsigned char *)p + pos, len};
    pos += len;
    // Without a memory context the name refers straight to the rdata, which must then outlive the
    // struct.
    if (mctx == nullptr) {
      dns_name_fromregion(out, &r);
      return;
    }
    // dns_name_dup needs a source name, so a temporary view of the rdata bytes is built first.
    dns_name_t view;
    dns_name_init(&view, nullptr);
    dns_name_fromregion(&view, &r);
    if (dns_name_dup(&view, mctx, out) != UMO_R_SUCCESS) ok = false;
  }
  // Returns null both on failure and for a zero length; only ok tells the two apart. With a memory
  // context the result is a copy to be released by freebytes.
  unsigned char *bytes(unsigned int len) {
    if (!need(len)) return nullptr;
    unsigned char *src = (unsigned char *)p + pos;
    pos += len;
    if (mctx == nullptr || len == 0) return len == 0 ? nullptr : src;
    unsigned char *copy = (unsigned char *)umo_mem_allocate(mctx, len);
    memcpy(copy, src, len);
    return copy;
  }
  // Takes everything up to the end, for fields whose length is implied by the rdata length. After
  // a failure it reports length 0 and null.
  unsigned char *rest(uint16_t *lenp) {
    unsigned int len = ok ? n - pos : 0;
    *lenp = uint16_t(len);
    return bytes(len);
  }
  // Leftover bytes count as malformed too, so an MX record with data after its name is rejected.
  bool done() const { return ok && pos == n; }
};

// Only names that own memory are freed: one that was merely initialised, or that views the rdata,
// is not dynamic.
void freename(dns_name_t *name, umo_mem_t *mctx) {
  if (mctx != nullptr && dns_name_dynamic(name)) dns_name_free(name, mctx);
}
// The pointer is cleared in either case, so a borrowed one does not linger after the struct is
// released.
void freebytes(unsigned char **p, umo_mem_t *mctx) {
  if (mctx != nullptr && *p != nullptr) umo_mem_free(mctx, *p);
  *p = nullptr;
}

// dns_rdata_freestruct and dns_rdata_fromstruct choose the struct type from these fields, so they
// must be set before the struct is handed out.
void setcommon(dns_rdatacommon_t *c, const dns_rdata_t *rdata) {
  c->rdclass = rdata->rdclass;
  c->rdtype = rdata->type;
  UMO_LINK_INIT(c, link);
}

// Writers for fromstruct.
struct writer {
  // The first failure is kept in r and turns later writes into no-ops, so fromstruct can list the
  // fields without testing each one. Bytes written before the failure remain in the buffer until
  // fromstruct rewinds it.
  umo_buffer_t *target;
  umo_result_t r = UMO_R_SUCCESS;
  void u8(uint8_t v) {
    if (r == UMO_R_SUCCESS) r = umo_buffer_putuint8c(target, v);
  }
  void u16(uint16_t v) {
    if (r == UMO_R_SUCCESS) r = umo_buffer_putuint16c(target, v);
  }
  void u32(uint32_t v) {
    if (r == UMO_R_SUCCESS) r = umo_buffer_putuint32c(target, v);
  }
  // A zero length is skipped because optional fields such as an empty salt may have a null
  // pointer.
  void mem(const unsigned char *p, unsigned int n) {
    if (r == UMO_R_SUCCESS && n > 0) r = umo_buffer_putmemc(target, p, n);
  }
  // Relative names are refused since wire form ends each name with the root label. The name is
  // written whole, without compression.
  void name(const dns_name_t *nm) {
    if (r != UMO_R_SUCCESS) return;
    if (!dns_name_isabsolute(nm)) {
      r = DNS_R_FORMATERR;
      return;
    }
    umo_region_t reg;
    dns_name_toregion(nm, &reg);
    mem(reg.base, reg.length);
  }
};

// Types whose rdata is a single domain name, handled through dns_rdata_ns_t.
bool is_ns_like(dns_rdatatype_t t) {
  return t == dns_rdatatype_ns || t == dns_rdatatype_md || t == dns_rdatatype_mf ||
         t == dns_rdatatype_mb || t == dns_rdatatype_mg || t == dns_rdatatype_mr;
}
// These types share one layout of flags, protocol, algorithm and key data, so dns_rdata_key_t
// serves for all of them.
bool is_key(dns_rdatatype_t t) {
  return t == dns_rdatatype_dnskey || t == dns_rdatatype_key || t == 60 /* CDNSKEY */;
}
// These share the layout of key tag, algorithm, digest type and digest, read and written through
// dns_rdata_ds_t.
bool is_ds(dns_rdatatype_t t) {
  return t == dns_rdatatype_ds || t == dns_rdatatype_dlv || t == 59 /* CDS */ || t == 32768;
}
bool is_sig(dns_rdatatype_t t) { return t == dns_rdatatype_rrsig || t == dns_rdatatype_sig; }

}  // namespace

// Picks the struct from type and class, and target must point to that struct, as the casts can't
// be checked. With a null mctx the struct borrows from rdata; otherwise it owns copies until
// dns_rdata_freestruct. On DNS_R_FORMATERR nothing is left for the caller to free.
umo_result_t dns_rdata_tostruct(const dns_rdata_t *rdata, void *target, umo_mem_t *mctx) {
  REQUIRE(rdata != nullptr && target != nullptr);
  REQUIRE(rdata->length == 0 || rdata->data != nullptr);
  reader rd{rdata->data, rdata->length, 0, mctx};
  dns_rdatatype_t type = rdata->type;
  dns_rdataclass_t rdclass = rdata->rdclass;
  bool in = rdclass == dns_rdataclass_in;

  if (type == dns_rdatatype_a && (in || rdclass == dns_rdataclass_hs)) {
    auto *s = static_cast<dns_rdata_in_a_t *>(target);
    // The size must match exactly because the copy below is a fixed 4 bytes. They are copied as
    // they stand, so the address stays in network byte order.
    if (rdata->length != 4) return DNS_R_FORMATERR;
    setcommon(&s->common, rdata);
    memcpy(&s->in_addr, rdata->data, 4);
    return UMO_R_SUCCESS;
  }
  // AAAA is defined for class IN only; in other classes it falls through to UMO_R_NOTIMPLEMENTED.
  if (type == dns_rdatatype_aaaa && in) {
    auto *s = static_cast<dns_rdata_in_aaaa_t *>(target);
    if (rdata->length != 16) return DNS_R_FORMATERR;
    setcommon(&s->common, rdata);
    memcpy(&s->in6_addr, rdata->data, 16);
    return UMO_R_SUCCESS;
  }

  // Every other struct frees what it took when the data turn out malformed.
  auto check = [&](auto *s, auto freefn) -> umo_result_t {
    // mctx is stored on both paths: freestruct has no other way to know whether the struct owns
    // its memory. The freeing function may run after a failure at any field, which works because
    // unread names are initialised and unread byte fields are null.
    if (rd.done()) {
      s->mctx = mctx;
      return UMO_R_SUCCESS;
    }
    s->mctx = mctx;
    freefn(s);
    return DNS_R_FORMATERR;
  };

  // In class CH an A record is a domain name followed by a 16-bit address, so it can't share the
  // 4-byte path above.
  if (type == dns_rdatatype_a && rdclass == dns_rdataclass_ch) {
    auto *s = static_cast<dns_rdata_ch_a_t *>(target);
    setcommon(&s->common, rdata);
    rd.name(&s->ch_addr_dom);
    s->ch_addr = rd.u16();
    return check(s, [&](dns_rdata_ch_a_t *x) { freename(&x->ch_addr_dom, mctx); });
  }
  if (is_ns_like(type) || type == dns_rdatatype_cname || type == dns_rdatatype_dname ||
      type == dns_rdatatype_ptr) {
    // The four one-name structs share their layout.
    auto *s = static_cast<dns_rdata_ns_t *>(target);
    setcommon(&s->common, rdata);
    rd.name(&s->name);
    return check(s, [&](dns_rdata_ns_t *x) { freename(&x->name, mctx); });
  }
  switch (type) {
    case dns_rdatatype_soa: {
      auto *s = static_cast<dns_rdata_soa_t *>(target);
      setcommon(&s->common, rdata);
      rd.name(&s->origin);
      // If origin was malformed this only initialises contact, so that the cleanup can examine
      // both names.
      rd.name(&s->contact);
      s->serial = rd.u32();
      s->refresh = rd.u32();
      s->retry = rd.u32();
      s->expire = rd.u32();
      s->minimum = rd.u32();
      return check(s, [&](dns_rdata_soa_t *x) {
        freename(&x->origin, mctx);
        freename(&x->contact, mctx);
      });
    }
    case dns_rdatatype_mx: {
      auto *s = static_cast<dns_rdata_mx_t *>(target);
      setcommon(&s->common, rdata);
      s->pref = rd.u16();
      rd.name(&s->mx);
      return check(s, [&](dns_rdata_mx_t *x) { freename(&x->mx, mctx); });
    }
    case dns_rdatatype_srv: {
      // Outside class IN the SRV layout does not apply; the break leads to the final
      // UMO_R_NOTIMPLEMENTED.
      if (!in) break;
      auto *s = static_cast<dns_rdata_in_srv_t *>(target);
      setcommon(&s->common, rdata);
      s->priority = rd.u16();
      s->weight = rd.u16();
      s->port = rd.u16();
      rd.name(&s->target);
      return check(s, [&](dns_rdata_in_srv_t *x) { freename(&x->target, mctx); });
    }
    case dns_rdatatype_txt:
    case dns_rdatatype_spf: {
      auto *s = static_cast<dns_rdata_txt_t *>(target);
      setcommon(&s->common, rdata);
      // Every string must fit before the struct hands them out.
      unsigned int pos = 0;
      while (pos < rdata->length) pos += 1u + rdata->data[pos];
      // The walk must land exactly on the end. The bytes 2 a b 1 c move pos from 0 to 3 to 5 and
      // pass; a last length byte of 2 would give 6 and fail. Empty rdata is refused, since TXT
      // holds at least one string.
      if (pos != rdata->length || rdata->length == 0) return DNS_R_FORMATERR;
      // Nothing can fail from here on, because the walk above covered the whole rdata; the early
      // return came before any copy was made.
      s->txt = rd.rest(&s->txt_len);
      s->offset = 0;
      s->mctx = mctx;
      return UMO_R_SUCCESS;
    }
    case dns_rdatatype_opt: {
      auto *s = static_cast<dns_rdata_opt_t *>(target);
      setcommon(&s->common, rdata);
      unsigned int pos = 0;
      while (pos + 4 <= rdata->length) pos += 4u + umo::get16(rdata->data + pos + 2);
      // Each option is a 2-byte code, a 2-byte length and its data. One to three stray bytes stop
      // the loop short of the end, and an oversized length carries pos past it; both are rejected.
      // Unlike TXT, empty rdata is fine.
      if (pos != rdata->length) return DNS_R_FORMATERR;
      s->options = rd.rest(&s->length);
      s->offset = 0;
      s->mctx = mctx;
      return UMO_R_SUCCESS;
    }
    case dns_rdatatype_nsec: {
      auto *s = static_cast<dns_rdata_nsec_t *>(target);
      setcommon(&s->common, rdata);
      rd.name(&s->next);
      // The type bitmap has a structure of its own, so it is checked before being handed out. ok
      // is tested first because pos only marks the bitmap's start if the name was read.
      if (rd.ok && dns_rdatadesc::bitmap_check(rdata->data + rd.pos, rdata->length - rd.pos) !=
                       UMO_R_SUCCESS)
        rd.ok = false;
      s->typebits = rd.rest(&s->len);
      return check(s, [&](dns_rdata_nsec_t *x) {
        freename(&x->next, mctx);
        freebytes(&x->typebits, mctx);
      });
    }
    case dns_rdatatype_nsec3: {
      auto *s = static_cast<dns_rdata_nsec3_t *>(target);
      setcommon(&s->common, rdata);
      s->hash = rd.u8();
      s->flags = rd.u8();
      s->iterations = rd.u16();
      s->salt_length = rd.u8();
      // A salt length of 0 is normal and gives a null salt without failing the read.
      s->salt = rd.bytes(s->salt_length);
      s->next_length = rd.u8();
      // The next hashed owner must have at least one byte. Clearing ok here makes the remaining
      // reads return nothing.
      if (s->next_length == 0) rd.ok = false;
      s->next = rd.bytes(s->next_length);
      if (rd.ok && dns_rdatadesc::bitmap_check(rdata->data + rd.pos, rdata->length - rd.pos) !=
                       UMO_R_SUCCESS)
        rd.ok = false;
      s->typebits = rd.rest(&s->len);
      return check(s, [&](dns_rdata_nsec3_t *x) {
        freebytes(&x->salt, mctx);
        freebytes(&x->next, mctx);
        freebytes(&x->typebits, mctx);
      });
    }
    case dns_rdatatype_nsec3param: {
      auto *s = static_cast<dns_rdata_nsec3param_t *>(target);
      setcommon(&s->common, rdata);
      s->hash = rd.u8();
      s->flags = rd.u8();
      s->iterations = rd.u16();
      s->salt_length = rd.u8();
      s->salt = rd.bytes(s->salt_length);
      return check(s, [&](dns_rdata_nsec3param_t *x) { freebytes(&x->salt, mctx); });
    }
    case dns_rdatatype_tsig: {
      auto *s = static_cast<dns_rdata_any_tsig_t *>(target);
      setcommon(&s->common, rdata);
      rd.name(&s->algorithm);
      // The signing time is 48 bits, the upper 16 first; an upper part of 1 and a lower part of 5
      // make 4294967301. The upper part is read in its own statement because C++ does not fix the
      // order of two reads inside one expression.
      uint64_t hi = rd.u16();
      s->timesigned = hi << 32 | rd.u32();
      s->fudge = rd.u16();
      s->siglen = rd.u16();
      // The length comes from the record itself, so bytes checks it against what is left before
      // copying. The fields after the signature are then found behind it.
      s->signature = rd.bytes(s->siglen);
      s->originalid = rd.u16();
      s->error = rd.u16();
      s->otherlen = rd.u16();
      s->other = rd.bytes(s->otherlen);
      return check(s, [&](dns_rdata_any_tsig_t *x) {
        freename(&x->algorithm, mctx);
        freebytes(&x->signature, mctx);
        freebytes(&x->other, mctx);
      });
    }
    case dns_rdatatype_tkey: {
      auto *s = static_cast<dns_rdata_tkey_t *>(target);
      setcommon(&s->common, rdata);
      rd.name(&s->algorithm);
      s->inception = rd.u32();
      s->expire = rd.u32();
      s->mode = rd.u16();
      s->error = rd.u16();
      s->keylen = rd.u16();
      // Key and other data each follow their own 16-bit length, so a wrong key length shifts or
      // fails everything after it.
      s->key = rd.bytes(s->keylen);
      s->otherlen = rd.u16();
      s->other = rd.bytes(s->otherlen);
      return check(s, [&](dns_rdata_tkey_t *x) {
        freename(&x->algorithm, mctx);
        freebytes(&x->key, mctx);
        freebytes(&x->other, mctx);
      });
    }
    case dns_rdatatype_keydata: {
      auto *s = static_cast<dns_rdata_keydata_t *>(target);
      setcommon(&s->common, rdata);
      s->refresh = rd.u32();
      s->addhd = rd.u32();
      s->removehd = rd.u32();
      s->flags = rd.u16();
      s->protocol = rd.u8();
      s->algorithm = rd.u8();
      // No length is stored for the key data; it is whatever follows the 16 fixed bytes.
      s->data = rd.rest(&s->datalen);
      return check(s, [&](dns_rdata_keydata_t *x) { freebytes(&x->data, mctx); });
    }
    default:
      break;
  }
  // Groups covering several types are tested after the switch, which leaves them through its
  // default case.
  if (is_key(type)) {
    auto *s = static_cast<dns_rdata_key_t *>(target);
    setcommon(&s->common, rdata);
    s->flags = rd.u16();
    s->protocol = rd.u8();
    s->algorithm = rd.u8();
    // May be empty: rdata of just 4 bytes gives a null data pointer and datalen 0, and is
    // accepted.
    s->data = rd.rest(&s->datalen);
    return check(s, [&](dns_rdata_key_t *x) { freebytes(&x->data, mctx); });
  }
  if (is_sig(type)) {
    auto *s = static_cast<dns_rdata_rrsig_t *>(target);
    setcommon(&s->common, rdata);
    s->covered = rd.u16();
    s->algorithm = rd.u8();
    s->labels = rd.u8();
    s->originalttl = rd.u32();
    s->timeexpire = rd.u32();
    s->timesigned = rd.u32();
    s->keyid = rd.u16();
    // The signer name must be read before the signature, which has no length field and starts
    // where the name ends.
    rd.name(&s->signer);
    s->signature = rd.rest(&s->siglen);
    return check(s, [&](dns_rdata_rrsig_t *x) {
      freename(&x->signer, mctx);
      freebytes(&x->signature, mctx);
    });
  }
  if (is_ds(type)) {
    auto *s = static_cast<dns_rdata_ds_t *>(target);
    setcommon(&s->common, rdata);
    s->key_tag = rd.u16();
    s->algorithm = rd.u8();
    s->digest_type = rd.u8();
    s->digest = rd.rest(&s->length);
    return check(s, [&](dns_rdata_ds_t *x) { freebytes(&x->digest, mctx); });
  }
  // Reached for unknown types and for known ones in the wrong class; target has not been touched.
  return UMO_R_NOTIMPLEMENTED;
}

// Releases what tostruct copied, using the mctx kept in the struct. The source pointer can be read
// as the common header because each struct begins with one. If mctx was null nothing is freed,
// though byte pointers are still cleared. The struct itself belongs to the caller.
void dns_rdata_freestruct(void *source) {
  REQUIRE(source != nullptr);
  dns_rdatacommon_t *common = static_cast<dns_rdatacommon_t *>(source);
  dns_rdatatype_t type = common->rdtype;
  dns_rdataclass_t rdclass = common->rdclass;
  // The address structs hold their bytes inline and have no mctx to consult, so they must leave
  // before any code that reads one.
  if ((type == dns_rdatatype_a && rdclass != dns_rdataclass_ch) || type == dns_rdatatype_aaaa)
    return;
  if (type == dns_rdatatype_a) {
    auto *s = static_cast<dns_rdata_ch_a_t *>(source);
    freename(&s->ch_addr_dom, s->mctx);
    return;
  }
  // Uses the same grouping as tostruct, so the pointer is cast to the same type that was filled.
  if (is_ns_like(type) || type == dns_rdatatype_cname || type == dns_rdatatype_dname ||
      type == dns_rdatatype_ptr) {
    auto *s = static_cast<dns_rdata_ns_t *>(source);
    freename(&s->name, s->mctx);
    return;
  }
  switch (type) {
    case dns_rdatatype_soa: {
      auto *s = static_cast<dns_rdata_soa_t *>(source);
      freename(&s->origin, s->mctx);
      freename(&s->contact, s->mctx);
      return;
    }
    case dns_rdatatype_mx: {
      auto *s = static_cast<dns_rdata_mx_t *>(source);
      freename(&s->mx, s->mctx);
      return;
    }
    case dns_rdatatype_srv: {
      auto *s = static_cast<dns_rdata_in_srv_t *>(source);
      freename(&s->target, s->mctx);
      return;
    }
    case dns_rdatatype_txt:
    case dns_rdatatype_spf: {
      auto *s = static_cast<dns_rdata_txt_t *>(source);
      freebytes(&s->txt, s->mctx);
      return;
    }
    case dns_rdatatype_opt: {
      auto *s = static_cast<dns_rdata_opt_t *>(source);
      freebytes(&s->options, s->mctx);
      return;
    }
    case dns_rdatatype_nsec: {
      // Struct types with both a name and byte fields need both kinds of release, as each was
      // copied separately.
      auto *s = static_cast<dns_rdata_nsec_t *>(source);
      freename(&s->next, s->mctx);
      freebytes(&s->typebits, s->mctx);
      return;
    }
    case dns_rdatatype_nsec3: {
      auto *s = static_cast<dns_rdata_nsec3_t *>(source);
      freebytes(&s->salt, s->mctx);
      freebytes(&s->next, s->mctx);
      freebytes(&s->typebits, s->mctx);
      return;
    }
    case dns_rdatatype_nsec3param: {
      auto *s = static_cast<dns_rdata_nsec3param_t *>(source);
      freebytes(&s->salt, s->mctx);
      return;
    }
    case dns_rdatatype_tsig: {
      auto *s = static_cast<dns_rdata_any_tsig_t *>(source);
      freename(&s->algorithm, s->mctx);
      freebytes(&s->signature, s->mctx);
      freebytes(&s->other, s->mctx);
      return;
    }
    case dns_rdatatype_tkey: {
      auto *s = static_cast<dns_rdata_tkey_t *>(source);
      freename(&s->algorithm, s->mctx);
      freebytes(&s->key, s->mctx);
      freebytes(&s->other, s->mctx);
      return;
    }
    case dns_rdatatype_keydata: {
      auto *s = static_cast<dns_rdata_keydata_t *>(source);
      freebytes(&s->data, s->mctx);
      return;
    }
    default:
      break;
  }
  // The three groups don't overlap, so the order of these tests does not matter. Other types fall
  // through with nothing released.
  if (is_key(type)) {
    auto *s = static_cast<dns_rdata_key_t *>(source);
    freebytes(&s->data, s->mctx);
  } else if (is_sig(type)) {
    auto *s = static_cast<dns_rdata_rrsig_t *>(source);
    freename(&s->signer, s->mctx);
    freebytes(&s->signature, s->mctx);
  } else if (is_ds(type)) {
    auto *s = static_cast<dns_rdata_ds_t *>(source);
    freebytes(&s->digest, s->mctx);
  }
}

// Appends the wire form of the struct to target, then validates it. On success rdata, if given,
// points into the buffer and is valid only while those bytes stay in place. On failure target is
// back at its old length and rdata is unchanged.
umo_result_t dns_rdata_fromstruct(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                  dns_rdatatype_t type, void *source, umo_buffer_t *target) {
  REQUIRE(source != nullptr && UMO_BUFFER_VALID(target));
  dns_rdatacommon_t *common = static_cast<dns_rdatacommon_t *>(source);
  // The struct's own header must agree with the arguments, since the arguments choose the cast.
  REQUIRE(common->rdtype == type && common->rdclass == rdclass);
  // The buffer may already hold other data, so length, validation and rollback all work from this
  // mark.
  unsigned int start = umo_buffer_usedlength(target);
  writer w{target};
  bool in = rdclass == dns_rdataclass_in;
  bool done = true;

  if (type == dns_rdatatype_a && (in || rdclass == dns_rdataclass_hs)) {
    auto *s = static_cast<dns_rdata_in_a_t *>(source);
    // Already in network byte order in the struct, so the bytes are copied without conversion.
    w.mem((const unsigned char *)&s->in_addr, 4);
  } else if (type == dns_rdatatype_aaaa && in) {
    auto *s = static_cast<dns_rdata_in_aaaa_t *>(source);
    w.mem((const unsigned char *)&s->in6_addr, 16);
  } else if (type == dns_rdatatype_a && rdclass == dns_rdataclass_ch) {
    auto *s = static_cast<dns_rdata_ch_a_t *>(source);
    w.name(&s->ch_addr_dom);
    w.u16(s->ch_addr);
  } else if (is_ns_like(type) || type == dns_rdatatype_cname || type == dns_rdatatype_dname ||
             type == dns_rdatatype_ptr) {
    w.name(&static_cast<dns_rdata_ns_t *>(source)->name);
  } else if (type == dns_rdatatype_soa) {
    auto *s = static_cast<dns_rdata_soa_t *>(source);
    // Fields must be written in the order tostruct reads them, as the wire form has no tags to
    // tell them apart.
    w.name(&s->origin);
    w.name(&s->contact);
    w.u32(s->serial);
    w.u32(s->refresh);
    w.u32(s->retry);
    w.u32(s->expire);
    w.u32(s->minimum);
  } else if (type == dns_rdatatype_mx) {
    auto *s = static_cast<dns_rdata_mx_t *>(source);
    w.u16(s->pref);
    w.name(&s->mx);
  } else if (type == dns_rdatatype_srv && in) {
    auto *s = static_cast<dns_rdata_in_srv_t *>(source);
    w.u16(s->priority);
    w.u16(s->weight);
    w.u16(s->port);
    w.name(&s->target);
  } else if (type == dns_rdatatype_txt || type == dns_rdatatype_spf) {
    auto *s = static_cast<dns_rdata_txt_t *>(source);
    // The strings are stored with their length bytes, so the block is written as it is. The
    // iteration offset plays no part.
    w.mem(s->txt, s->txt_len);
  } else if (type == dns_rdatatype_opt) {
    auto *s = static_cast<dns_rdata_opt_t *>(source);
    w.mem(s->options, s->length);
  } else if (type == dns_rdatatype_nsec) {
    auto *s = static_cast<dns_rdata_nsec_t *>(source);
    w.name(&s->next);
    w.mem(s->typebits, s->len);
  } else if (type == dns_rdatatype_nsec3) {
    auto *s = static_cast<dns_rdata_nsec3_t *>(source);
    w.u8(s->hash);
    w.u8(s->flags);
    w.u16(s->iterations);
    // Length and bytes are separate struct fields: the caller must keep salt_length equal to the
    // bytes at salt, and likewise for next.
    w.u8(s->salt_length);
    w.mem(s->salt, s->salt_length);
    w.u8(s->next_length);
    w.mem(s->next, s->next_length);
    w.mem(s->typebits, s->len);
  } else if (type == dns_rdatatype_nsec3param) {
    auto *s = static_cast<dns_rdata_nsec3param_t *>(source);
    w.u8(s->hash);
    w.u8(s->flags);
    w.u16(s->iterations);
    w.u8(s->salt_length);
    w.mem(s->salt, s->salt_length);
  } else if (type == dns_rdatatype_tsig) {
    auto *s = static_cast<dns_rdata_any_tsig_t *>(source);
    w.name(&s->algorithm);
    // Splits the 48-bit time the way tostruct joins it: 4294967301 is written as 1 and then 5.
    // Bits above the 48th are dropped by the cast.
    w.u16(uint16_t(s->timesigned >> 32));
    w.u32(uint32_t(s->timesigned));
    w.u16(s->fudge);
    w.u16(s->siglen);
    w.mem(s->signature, s->siglen);
    w.u16(s->originalid);
    w.u16(s->error);
    w.u16(s->otherlen);
    w.mem(s->other, s->otherlen);
  } else if (type == dns_rdatatype_tkey) {
    auto *s = static_cast<dns_rdata_tkey_t *>(source);
    w.name(&s->algorithm);
    w.u32(s->inception);
    w.u32(s->expire);
    w.u16(s->mode);
    w.u16(s->error);
    w.u16(s->keylen);
    w.mem(s->key, s->keylen);
    w.u16(s->otherlen);
    w.mem(s->other, s->otherlen);
  } else if (type == dns_rdatatype_keydata) {
    auto *s = static_cast<dns_rdata_keydata_t *>(source);
    w.u32(s->refresh);
    w.u32(s->addhd);
    w.u32(s->removehd);
    w.u16(s->flags);
    w.u8(s->protocol);
    w.u8(s->algorithm);
    // Written without a length, because a reader takes all bytes up to the end of the rdata.
    w.mem(s->data, s->datalen);
  } else if (is_key(type)) {
    auto *s = static_cast<dns_rdata_key_t *>(source);
    w.u16(s->flags);
    w.u8(s->protocol);
    w.u8(s->algorithm);
    w.mem(s->data, s->datalen);
  } else if (is_sig(type)) {
    auto *s = static_cast<dns_rdata_rrsig_t *>(source);
    w.u16(s->covered);
    w.u8(s->algorithm);
    w.u8(s->labels);
    w.u32(s->originalttl);
    w.u32(s->timeexpire);
    w.u32(s->timesigned);
    w.u16(s->keyid);
    w.name(&s->signer);
    // The signature goes last for the same reason: its length is implied by the end of the rdata.
    w.mem(s->signature, s->siglen);
  } else if (is_ds(type)) {
    auto *s = static_cast<dns_rdata_ds_t *>(source);
    w.u16(s->key_tag);
    w.u8(s->algorithm);
    w.u8(s->digest_type);
    w.mem(s->digest, s->length);
  } else {
    done = false;
  }
  // No branch ran, so nothing was written and there is nothing to roll back.
  if (!done) return UMO_R_NOTIMPLEMENTED;
  umo_result_t result = w.r;
  unsigned int len = umo_buffer_usedlength(target) - start;
  // The rdata length travels in 16 bits on the wire, so a struct whose parts each fit can still be
  // too long in total.
  if (result == UMO_R_SUCCESS && len > DNS_RDATA_MAXLENGTH) result = UMO_R_RANGE;
  if (result == UMO_R_SUCCESS) {
    // What a struct builds must be rdata fromwire would accept.
    const dns_rdatadesc::typedesc *d = dns_rdatadesc::find(rdclass, type);
    // A type without a descriptor skips this check and relies on the field writers alone.
    if (d != nullptr) {
      std::vector<dns_rdatadesc::segment> segs;
      if (!dns_rdatadesc::segments(d, umo_buffer_base(target) + start, len, segs))
        result = DNS_R_FORMATERR;
    }
  }
  if (result != UMO_R_SUCCESS) {
    // Takes back partly written fields, so a failed call leaves no fragment for the next writer to
    // append to.
    target->used = start;
    return result;
  }
  // rdata is optional; a caller that only wants the bytes in target passes null.
  if (rdata != nullptr) {
    rdata->data = umo_buffer_base(target) + start;
    rdata->length = len;
    rdata->rdclass = rdclass;
    rdata->type = type;
    rdata->flags = 0;
  }
  return UMO_R_SUCCESS;
}

// --- TXT and OPT iteration -----------------------------------------------------------

umo_result_t dns_rdata_txt_first(dns_rdata_txt_t *txt) {
  // Must be called before next or current; it also restarts a walk that is under way. An empty
  // block gives UMO_R_NOMORE, and current may not be called then.
  REQUIRE(txt != nullptr);
  txt->offset = 0;
  return txt->txt_len == 0 ? UMO_R_NOMORE : UMO_R_SUCCESS;
}

// Skips the length byte and the string it announces. It relies on the lengths having been checked
// by tostruct, and may not be called again after UMO_R_NOMORE.
umo_result_t dns_rdata_txt_next(dns_rdata_txt_t *txt) {
  REQUIRE(txt != nullptr && txt->offset < txt->txt_len);
  // Computed in a wider type than the 16-bit offset, so it can't wrap before the comparison. For 2
  // a b 1 c, offset 0 leads to 3, and 3 leads to 5, which is the end.
  unsigned int next = txt->offset + 1u + txt->txt[txt->offset];
  if (next >= txt->txt_len) {
    // Parking the offset at the end makes a later current or next trip its REQUIRE instead of
    // reading the last string again.
    txt->offset = txt->txt_len;
    return UMO_R_NOMORE;
  }
  txt->offset = uint16_t(next);
  return UMO_R_SUCCESS;
}

// Gives a view into the struct's data, not a copy, and the string has no terminating zero. A
// length of 0 is valid and means an empty string.
umo_result_t dns_rdata_txt_current(dns_rdata_txt_t *txt, dns_rdata_txt_string_t *string) {
  REQUIRE(txt != nullptr && string != nullptr && txt->offset < txt->txt_len);
  string->length = txt->txt[txt->offset];
  string->data = txt->txt + txt->offset + 1;
  return UMO_R_SUCCESS;
}

// Works like dns_rdata_txt_first, and an OPT record without options, which tostruct accepts, ends
// the walk at once.
umo_result_t dns_rdata_opt_first(dns_rdata_opt_t *opt) {
  REQUIRE(opt != nullptr);
  opt->offset = 0;
  return opt->length == 0 ? UMO_R_NOMORE : UMO_R_SUCCESS;
}

umo_result_t dns_rdata_opt_next(dns_rdata_opt_t *opt) {
  // The 4 bytes of code and length must lie inside the data, since the next line reads the length
  // from them.
  REQUIRE(opt != nullptr && opt->offset + 4u <= opt->length);
  // An option at offset 0 with 8 bytes of data leads to offset 12; if the length is also 12 the
  // walk ends there.
  unsigned int next = opt->offset + 4u + umo::get16(opt->options + opt->offset + 2);
  if (next >= opt->length) {
    opt->offset = opt->length;
    return UMO_R_NOMORE;
  }
  opt->offset = uint16_t(next);
  return UMO_R_SUCCESS;
}

// Leaves the offset alone, so it can be repeated for the same option. The data pointer leads into
// the struct and is valid until the struct is freed; for an option of length 0 it must not be
// read.
umo_result_t dns_rdata_opt_current(dns_rdata_opt_t *opt, dns_rdata_opt_opcode_t *opcode) {
  REQUIRE(opt != nullptr && opcode != nullptr && opt->offset + 4u <= opt->length);
  opcode->opcode = umo::get16(opt->options + opt->offset);
  opcode->length = umo::get16(opt->options + opt->offset + 2);
  opcode->data = opt->options + opt->offset + 4;
  return UMO_R_SUCCESS;
}
