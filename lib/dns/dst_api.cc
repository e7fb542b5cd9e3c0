// The key layer's front: library start and stop, key objects and their
// metadata, the DNS form of keys and their tags, signing contexts, and the key
// file pair. The crypto of each algorithm family lives in dst_openssl.cc and
// dst_hmac.cc behind the dst_ops table; the private-key text format in
// dst_parse.cc; keys in crypto devices in dst_pkcs11.cc.
#include <dst/dst.h>

#include <openssl/provider.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/file.h>
#include <umo/lex.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/util.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/time.h>
#include <dns/ttl.h>

#include "dst_internal.h"

// Keys are built by key_new, filled through the dst_ops of their algorithm, and released by
// reference count through key_destroy. A key's dnsdata holds its public data in DNS form, and
// put_rdata turns that into the rdata from which dst__key_computeid takes the tags and public_text
// writes the public file. Signing and verifying go through a context that holds a reference to its
// key and hands the work to the key's ops. The library context below is shared state:
// dst_lib_init2 has to set it before a key can be made, and the last dst_lib_destroy clears it. A
// null key has no ops, so code that calls through ops first rules that case out or relies on a
// caller that did.
OSSL_LIB_CTX *dst__libctx = nullptr;

namespace {

// Held for the whole of dst_lib_init2 and dst_lib_destroy, so that init_count, the two providers
// and dst__libctx change together.
std::mutex init_lock;
// Successful inits not yet matched by a dst_lib_destroy. The library context is made on the step
// from 0 to 1 and torn down on the step back to 0.
unsigned int init_count = 0;
OSSL_PROVIDER *prov_default = nullptr;
OSSL_PROVIDER *prov_legacy = nullptr;

// HMAC-MD5 has a number apart from the others. The SHA family is tested as a range, which holds
// only while the numbers from HMACSHA1 to HMACSHA512 are contiguous and belong to HMACs alone.
bool is_hmac(unsigned int alg) {
  return alg == DST_ALG_HMACMD5 || (alg >= DST_ALG_HMACSHA1 && alg <= DST_ALG_HMACSHA512);
}

// The algorithms this layer knows (whether or not the crypto library has them).
bool known_alg(unsigned int alg) {
  switch (alg) {
    case DST_ALG_RSAMD5:
    case DST_ALG_DH:
    case DST_ALG_DSA:
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3DSA:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_RSASHA256:
    case DST_ALG_RSASHA512:
    case DST_ALG_ECDSA256:
    case DST_ALG_ECDSA384:
    case DST_ALG_ED25519:
    case DST_ALG_ED448:
      return true;
    default:
      return is_hmac(alg);
  }
}

// The operations of an algorithm: 0 with *opsp set, DST_R_UNSUPPORTEDALG for an
// algorithm this layer does not know, DST_R_NOCRYPTO for one the crypto library
// cannot do.
umo_result_t find_ops(unsigned int alg, const dst_ops **opsp) {
  if (!known_alg(alg)) return DST_R_UNSUPPORTEDALG;
  const dst_ops *ops = is_hmac(alg) ? dst__hmac_ops(alg) : dst__openssl_ops(alg);
  if (ops == nullptr) return DST_R_NOCRYPTO;
  *opsp = ops;
  return UMO_R_SUCCESS;
}

// NOKEY is one value of the type field, not a flag of its own. The whole field is therefore masked
// and compared; testing for a nonzero AND would also match the other key types.
bool nullkey_flags(uint32_t flags) {
  return (flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY;
}

// Gives a key with one reference, no ops and no material. Every field has a defined value on
// return, so a caller whose next step fails can pass the key straight to dst_key_free.
dst_key_t *key_new(const dns_name_t *name, unsigned int alg, uint32_t flags,
                   unsigned int proto, dns_rdataclass_t rdclass, umo_mem_t *mctx) {
  REQUIRE(dst__libctx != nullptr);
  REQUIRE(DNS_NAME_VALID(name));
  void *mem = umo_mem_get(mctx, sizeof(dst_key_t));
  // The memory comes from the memory context, so the object is constructed in place. key_destroy
  // has to mirror this with an explicit destructor call before it returns the memory; the same
  // goes for ctxpool below.
  dst_key_t *key = new (mem) dst_key_t();
  key->magic = DST_KEY_MAGIC;
  umo_refcount_init(&key->refs, 1);
  key->mctx = nullptr;
  umo_mem_attach(mctx, &key->mctx);
  // The key owns a full copy of the name, so the caller's name may go away after the call.
  key->name = static_cast<dns_name_t *>(umo_mem_get(mctx, sizeof(dns_name_t)));
  dns_name_init(key->name, nullptr);
  umo_result_t r = dns_name_dupwithoffsets(name, mctx, key->name);
  INSIST(r == UMO_R_SUCCESS);  // out of memory is fatal
  key->alg = alg;
  key->flags = flags;
  key->proto = proto;
  key->rdclass = rdclass;
  key->size = 0;
  key->id = key->rid = 0;
  key->bits = 0;
  key->ttl = 0;
  key->keyform = false;
  key->external = false;
  key->fmt_major = DST_MAJOR_VERSION;
  key->fmt_minor = DST_MINOR_VERSION;
  // DST_MAX_TIMES is the highest valid index, not a count, hence the inclusive bound here and in
  // the range checks of the time accessors.
  for (int i = 0; i <= DST_MAX_TIMES; i++) {
    key->times[i] = 0;
    key->timeset[i] = false;
  }
  key->ops = nullptr;
  key->pkey = nullptr;
  key->lib = nullptr;
  key->priv = false;
  key->ctxpool = new (umo_mem_get(mctx, sizeof(dst_ctxpool))) dst_ctxpool;
  return key;
}

// Runs once the last reference is gone. The algorithm's destroy goes first, while the rest of the
// key is still intact; the pooled contexts go next, then the EVP_PKEY, and only then is the
// library let go. A key can get here after a failed generate, fromdns or parse, so destroy must
// cope with one that is only partly filled.
void key_destroy(dst_key_t *key) {
  if (key->ops != nullptr && key->ops->destroy != nullptr) key->ops->destroy(key);
  dst__ctxpool_flush(key);
  if (key->pkey != nullptr) EVP_PKEY_free(key->pkey);
  key->pkey = nullptr;
  dst__key_droplib(key);
  // Taken out of the key because the key's own memory is returned to this context last, after its
  // fields can no longer be read.
  umo_mem_t *mctx = key->mctx;
  key->ctxpool->~dst_ctxpool();
  umo_mem_put(mctx, key->ctxpool, sizeof(dst_ctxpool));
  key->ctxpool = nullptr;
  dns_name_free(key->name, mctx);
  umo_mem_put(mctx, key->name, sizeof(dns_name_t));
  umo_refcount_destroy(&key->refs);
  key->magic = 0;
  key->~dst_key();
  umo_mem_putanddetach(&mctx, key, sizeof(dst_key_t));
}

// The DNSKEY/KEY rdata of a key: flags, protocol, algorithm, extended flags
// when flagged, key data.
umo_result_t put_rdata(const dst_key_t *key, umo_buffer_t *target) {
  // The full size is worked out before anything is written, so UMO_R_NOSPACE leaves the target
  // unchanged. With no extended flags and 260 bytes of key data, need is 4 + 260 = 264.
  unsigned int need = 4 + ((key->flags & DNS_KEYFLAG_EXTENDED) != 0 ? 2 : 0) +
                      unsigned(key->dnsdata.v.size());
  if (umo_buffer_availablelength(target) < need) return UMO_R_NOSPACE;
  // Flags are held as 32 bits: the low half goes first on the wire, and the high half follows the
  // algorithm byte only when the EXTENDED flag is set. dst_key_fromdns reads them back the same
  // way.
  umo_buffer_putuint16(target, uint16_t(key->flags & 0xffff));
  umo_buffer_putuint8(target, uint8_t(key->proto));
  umo_buffer_putuint8(target, uint8_t(key->alg));
  if ((key->flags & DNS_KEYFLAG_EXTENDED) != 0)
    umo_buffer_putuint16(target, uint16_t(key->flags >> 16));
  if (!key->dnsdata.v.empty())
    umo_buffer_putmem(target, key->dnsdata.v.data(), unsigned(key->dnsdata.v.size()));
  return UMO_R_SUCCESS;
}

// Makes the key's material from key data (the DNS form after the header).
umo_result_t key_fromdata(dst_key_t *key, umo_region_t *data) {
  // A null key needs no ops, so its algorithm number is not even looked up. With key data present,
  // the same flags take the ordinary path below.
  if (nullkey_flags(key->flags) && data->length == 0) {
    key->ops = nullptr;
    dst__key_computeid(key);
    return UMO_R_SUCCESS;
  }
  const dst_ops *ops;
  umo_result_t r = find_ops(key->alg, &ops);
  if (r != UMO_R_SUCCESS) return r;
  // Set before fromdns runs, so that if it fails the caller's dst_key_free reaches the algorithm's
  // destroy and whatever was already built is released.
  key->ops = ops;
  key->dnsdata.v.assign(data->base, data->base + data->length);
  // fromdns works on a copy of the region, so the caller's region moves on only when the whole of
  // the data has been accepted.
  umo_region_t copy = *data;
  r = ops->fromdns(key, &copy);
  if (r != UMO_R_SUCCESS) return r;
  umo_region_consume(data, data->length);
  dst__key_computeid(key);
  return UMO_R_SUCCESS;
}

// Other than for RSAMD5 this is the DNSSEC checksum: bytes at even offsets count as high bytes,
// those at odd offsets as low bytes, and the carry is added back in once. The bytes 01 01 03 08
// give 0x0100 + 0x01 + 0x0300 + 0x08 = 0x0409, tag 1033. For rdata of up to 65535 bytes the sum
// stays below 2^31, so it can't wrap.
uint16_t tag_of(const unsigned char *p, unsigned int len, unsigned int alg) {
  if (alg == DST_ALG_RSAMD5) {
    // The tag of an RSAMD5 key is the second and third last bytes of its
    // modulus, which ends the rdata.
    if (len < 7) return 0;
    return uint16_t(p[len - 3] << 8 | p[len - 2]);
  }
  uint32_t ac = 0;
  for (unsigned int i = 0; i < len; i++) ac += (i & 1) != 0 ? p[i] : uint32_t(p[i]) << 8;
  ac += (ac >> 16) & 0xffff;
  return uint16_t(ac & 0xffff);
}

}  // namespace

// --- Library ------------------------------------------------------------------------

umo_result_t dst_lib_init(umo_mem_t *mctx, umo_entropy_t *ectx, unsigned int eflags) {
  return dst_lib_init2(mctx, ectx, nullptr, eflags);
}

// Starts the library, or adds one more user to a running one. The only engine name accepted is
// "pkcs11"; null or an empty name means none. The count rises only on success, so a call that
// failed must not be paired with dst_lib_destroy.
umo_result_t dst_lib_init2(umo_mem_t *mctx, umo_entropy_t *ectx, const char *engine,
                           unsigned int eflags) {
  UMO_UNUSED(mctx);
  UMO_UNUSED(ectx);
  UMO_UNUSED(eflags);
  if (engine != nullptr && *engine != '\0' && strcmp(engine, "pkcs11") != 0)
    return DST_R_NOENGINE;
  std::lock_guard<std::mutex> guard(init_lock);
  dst_result_register();
  if (init_count == 0) {
    OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return DST_R_NOCRYPTO;
    // The default provider is loaded by name because OpenSSL stops loading it by itself once
    // another provider, here the legacy one, has been loaded into the context.
    prov_default = OSSL_PROVIDER_load(ctx, "default");
    if (prov_default == nullptr) {
      OSSL_LIB_CTX_free(ctx);
      return DST_R_NOCRYPTO;
    }
    // RSAMD5, DSA and SHA-1 stay usable where the default provider has dropped
    // them; a system without the legacy provider simply lacks what it held.
    prov_legacy = OSSL_PROVIDER_load(ctx, "legacy");
    // The context goes into the global before the probe, which takes no argument and so has no
    // other way to be given it.
    dst__libctx = ctx;
    dst__openssl_probe();
  }
  // Done on every call that names an engine, not just the first, so a later user can add device
  // support to a library that was started without it.
  if (engine != nullptr && *engine != '\0') {
    umo_result_t r = dst__pkcs11_init(engine);
    if (r != UMO_R_SUCCESS) {
      // Undo the start only if this call made it. With a count above zero, other users still
      // depend on the context and providers, and only the engine request fails.
      if (init_count == 0) {
        dst__openssl_cleanup();
        if (prov_legacy != nullptr) OSSL_PROVIDER_unload(prov_legacy);
        OSSL_PROVIDER_unload(prov_default);
        prov_legacy = prov_default = nullptr;
        OSSL_LIB_CTX_free(dst__libctx);
        dst__libctx = nullptr;
      }
      return r;
    }
  }
  init_count++;
  return UMO_R_SUCCESS;
}

// Each successful init needs one call here, and the last one tears down. Device support and cached
// crypto objects go before the providers, and the providers before the context they were loaded
// into. Calling it with no init outstanding is a fatal error.
void dst_lib_destroy(void) {
  std::lock_guard<std::mutex> guard(init_lock);
  REQUIRE(init_count > 0);
  if (--init_count > 0) return;
  dst__pkcs11_destroy();
  dst__openssl_cleanup();
  if (prov_legacy != nullptr) OSSL_PROVIDER_unload(prov_legacy);
  if (prov_default != nullptr) OSSL_PROVIDER_unload(prov_default);
  prov_legacy = prov_default = nullptr;
  OSSL_LIB_CTX_free(dst__libctx);
  dst__libctx = nullptr;
}

// Answers false before the library is started, as well as for algorithms that are unknown or that
// the crypto library can't do.
bool dst_algorithm_supported(unsigned int alg) {
  const dst_ops *ops;
  return dst__libctx != nullptr && find_ops(alg, &ops) == UMO_R_SUCCESS;
}

// --- Tags ---------------------------------------------------------------------------

dns_keytag_t dst_region_computeid(const umo_region_t *source, unsigned int alg) {
  REQUIRE(source != nullptr && source->length >= 4);
  return tag_of(source->base, source->length, alg);
}

// Gives the tag the key would have with its REVOKE bit flipped: the revoked tag for a live key,
// the earlier tag for a revoked one. For the bytes 01 01 03 08 the second becomes 81, and the tag
// goes from 1033 to 1161. An RSAMD5 tag doesn't depend on the flags, so both tags are the same
// there.
dns_keytag_t dst_region_computerid(const umo_region_t *source, unsigned int alg) {
  REQUIRE(source != nullptr && source->length >= 4);
  if (alg == DST_ALG_RSAMD5) return tag_of(source->base, source->length, alg);
  std::vector<unsigned char> copy(source->base, source->base + source->length);
  // REVOKE lies in the low byte of the 16-bit flags, which is the second byte on the wire.
  copy[1] ^= uint8_t(DNS_KEYFLAG_REVOKE);
  return tag_of(copy.data(), unsigned(copy.size()), alg);
}

// Must run again whenever flags or dnsdata change, since both go into the checksum. A key whose
// rdata exceeds the buffer gets 0 for both tags. A null key still yields its four header bytes,
// enough for the length check in dst_region_computeid.
void dst__key_computeid(dst_key_t *key) {
  unsigned char buf[4096];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  if (put_rdata(key, &b) != UMO_R_SUCCESS) {
    key->id = key->rid = 0;
    return;
  }
  umo_region_t r;
  umo_buffer_usedregion(&b, &r);
  key->id = dst_region_computeid(&r, key->alg);
  key->rid = dst_region_computerid(&r, key->alg);
  // For an HMAC key the rdata contains the secret, so the stack copy is wiped.
  OPENSSL_cleanse(buf, b.used);
}

// --- Making keys -------------------------------------------------------------------

umo_result_t dst_key_generate(const dns_name_t *name, unsigned int alg, unsigned int bits,
                              unsigned int param, unsigned int flags, unsigned int protocol,
                              dns_rdataclass_t rdclass, umo_mem_t *mctx, dst_key_t **keyp) {
  return dst_key_generate2(name, alg, bits, param, flags, protocol, rdclass, mctx, keyp,
                           nullptr);
}

// Makes the material with the algorithm's generate, then has todns produce the dnsdata that the
// tags, the public comparison and the public file rest on. On failure the half-made key is freed
// and *keyp stays null.
umo_result_t dst_key_generate2(const dns_name_t *name, unsigned int alg, unsigned int bits,
                               unsigned int param, unsigned int flags, unsigned int protocol,
                               dns_rdataclass_t rdclass, umo_mem_t *mctx, dst_key_t **keyp,
                               dst_progress_t callback) {
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  dst_key_t *key = key_new(name, alg, flags, protocol, rdclass, mctx);
  // Both conditions are needed: with NOKEY flags but a nonzero size, a real key is generated. The
  // algorithm isn't checked on this path.
  if (nullkey_flags(flags) && bits == 0) {
    // A KEY record that says "no key": nothing to make.
    dst__key_computeid(key);
    *keyp = key;
    return UMO_R_SUCCESS;
  }
  const dst_ops *ops;
  umo_result_t r = find_ops(alg, &ops);
  if (r == UMO_R_SUCCESS) {
    key->ops = ops;
    r = ops->generate(key, bits, param, callback);
  }
  if (r == UMO_R_SUCCESS) {
    umo_buffer_t b;
    unsigned char buf[4096];
    umo_buffer_init(&b, buf, sizeof(buf));
    r = ops->todns(key, &b);
    if (r == UMO_R_SUCCESS) key->dnsdata.v.assign(buf, buf + b.used);
    OPENSSL_cleanse(buf, b.used);
  }
  if (r != UMO_R_SUCCESS) {
    dst_key_free(&key);
    return r;
  }
  dst__key_computeid(key);
  *keyp = key;
  return UMO_R_SUCCESS;
}

// Reads a whole KEY or DNSKEY rdata. All that remains in the source is taken as belonging to this
// one key, so the caller must bound the buffer to a single record. The source moves forward only
// on success.
umo_result_t dst_key_fromdns(const dns_name_t *name, dns_rdataclass_t rdclass,
                             umo_buffer_t *source, umo_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  REQUIRE(source != nullptr);
  umo_region_t r;
  umo_buffer_remainingregion(source, &r);
  if (r.length < 4) return DST_R_INVALIDPUBLICKEY;
  uint32_t flags = umo::get16(r.base);
  unsigned int proto = r.base[2];
  unsigned int alg = r.base[3];
  unsigned int hdr = 4;
  // The extra 16 flag bits sit after the algorithm byte and become the high half of flags. An
  // extension of 0x0002 adds 0x00020000, and key data then starts at offset 6 instead of 4.
  if ((flags & DNS_KEYFLAG_EXTENDED) != 0) {
    if (r.length < 6) return DST_R_INVALIDPUBLICKEY;
    flags |= uint32_t(umo::get16(r.base + 4)) << 16;
    hdr = 6;
  }
  umo_region_t data = {r.base + hdr, r.length - hdr};
  dst_key_t *key = key_new(name, alg, flags, proto, rdclass, mctx);
  umo_result_t res = key_fromdata(key, &data);
  if (res != UMO_R_SUCCESS) {
    dst_key_free(&key);
    return res;
  }
  umo_buffer_forward(source, r.length);
  *keyp = key;
  return UMO_R_SUCCESS;
}

umo_result_t dst_key_todns(const dst_key_t *key, umo_buffer_t *target) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(target != nullptr);
  return put_rdata(key, target);
}

// Unlike dst_key_fromdns, the source holds key data alone, with no header; flags, protocol and
// algorithm come from the arguments.
umo_result_t dst_key_frombuffer(const dns_name_t *name, unsigned int alg, unsigned int flags,
                                unsigned int protocol, dns_rdataclass_t rdclass,
                                umo_buffer_t *source, umo_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  umo_region_t data;
  umo_buffer_remainingregion(source, &data);
  // Kept because key_fromdata consumes the region on success, after which data.length is 0 and
  // would not move the source forward.
  unsigned int len = data.length;
  dst_key_t *key = key_new(name, alg, flags, protocol, rdclass, mctx);
  umo_result_t r = key_fromdata(key, &data);
  if (r != UMO_R_SUCCESS) {
    dst_key_free(&key);
    return r;
  }
  umo_buffer_forward(source, len);
  *keyp = key;
  return UMO_R_SUCCESS;
}

// Writes the key data without the four-byte header, the counterpart of dst_key_frombuffer. A null
// key has none, so it succeeds and writes nothing.
umo_result_t dst_key_tobuffer(const dst_key_t *key, umo_buffer_t *target) {
  REQUIRE(DST_KEY_VALID(key));
  if (key->dnsdata.v.empty()) return UMO_R_SUCCESS;
  return umo_buffer_putmemc(target, key->dnsdata.v.data(), unsigned(key->dnsdata.v.size()));
}

// Makes a key object for a key named by label in a crypto device. dst__pkcs11_load supplies the
// EVP_PKEY, and todns then derives the DNS form from it as for a generated key. HMAC and DH keys
// can't be held this way and are refused.
umo_result_t dst_key_fromlabel(const dns_name_t *name, unsigned int alg, unsigned int flags,
                               unsigned int protocol, dns_rdataclass_t rdclass,
                               const char *engine, const char *label, const char *pin,
                               umo_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  REQUIRE(label != nullptr);
  const dst_ops *ops;
  umo_result_t r = find_ops(alg, &ops);
  if (r != UMO_R_SUCCESS) return r;
  if (is_hmac(alg) || alg == DST_ALG_DH) return DST_R_UNSUPPORTEDALG;
  dst_key_t *key = key_new(name, alg, flags, protocol, rdclass, mctx);
  key->ops = ops;
  r = dst__pkcs11_load(key, engine, label, pin);
  if (r == UMO_R_SUCCESS) {
    umo_buffer_t b;
    unsigned char buf[4096];
    umo_buffer_init(&b, buf, sizeof(buf));
    r = ops->todns(key, &b);
    if (r == UMO_R_SUCCESS) key->dnsdata.v.assign(buf, buf + b.used);
  }
  if (r != UMO_R_SUCCESS) {
    dst_key_free(&key);
    return r;
  }
  dst__key_computeid(key);
  *keyp = key;
  return UMO_R_SUCCESS;
}

umo_result_t dst_key_fromgssapi(const dns_name_t *name, dst_gssctx_t gssctx, umo_mem_t *mctx,
                                dst_key_t **keyp) {
  UMO_UNUSED(name);
  UMO_UNUSED(gssctx);
  UMO_UNUSED(mctx);
  UMO_UNUSED(keyp);
  return UMO_R_NOTIMPLEMENTED;
}

// --- Reference counting --------------------------------------------------------------

void dst_key_attach(dst_key_t *source, dst_key_t **target) {
  REQUIRE(DST_KEY_VALID(source));
  REQUIRE(target != nullptr && *target == nullptr);
  umo_refcount_increment(&source->refs, nullptr);
  *target = source;
}

// The caller's pointer is cleared whether or not this was the last reference. The key is destroyed
// only when the count reaches 0, so other holders keep a working key.
void dst_key_free(dst_key_t **keyp) {
  REQUIRE(keyp != nullptr && DST_KEY_VALID(*keyp));
  dst_key_t *key = *keyp;
  *keyp = nullptr;
  unsigned int refs;
  umo_refcount_decrement(&key->refs, &refs);
  if (refs == 0) key_destroy(key);
}

// --- Comparing ---------------------------------------------------------------------

bool dst_key_compare(const dst_key_t *key1, const dst_key_t *key2) {
  REQUIRE(DST_KEY_VALID(key1) && DST_KEY_VALID(key2));
  if (key1 == key2) return true;
  if (key1->alg != key2->alg || key1->id != key2->id || key1->proto != key2->proto)
    return false;
  // Two null keys are equal; a null key never equals one with material.
  if (key1->ops == nullptr || key2->ops == nullptr) return key1->ops == key2->ops;
  return key1->ops->compare(key1, key2);
}

// Works on flags and DNS data alone, so a public key matches its private counterpart. Owner names
// aren't compared. With match_revoked a key also matches its own revoked form, for instance flags
// 257 against 385.
bool dst_key_pubcompare(const dst_key_t *key1, const dst_key_t *key2, bool match_revoked) {
  REQUIRE(DST_KEY_VALID(key1) && DST_KEY_VALID(key2));
  if (key1->alg != key2->alg || key1->proto != key2->proto) return false;
  uint32_t f1 = key1->flags, f2 = key2->flags;
  if (match_revoked) {
    f1 &= ~uint32_t(DNS_KEYFLAG_REVOKE);
    f2 &= ~uint32_t(DNS_KEYFLAG_REVOKE);
  }
  return f1 == f2 && key1->dnsdata.v == key2->dnsdata.v;
}

bool dst_key_paramcompare(const dst_key_t *key1, const dst_key_t *key2) {
  REQUIRE(DST_KEY_VALID(key1) && DST_KEY_VALID(key2));
  if (key1->alg != key2->alg) return false;
  if (key1->ops == nullptr || key2->ops == nullptr) return false;
  // An algorithm with no paramcompare has no parameters to tell apart, so the same algorithm is
  // enough.
  if (key1->ops->paramcompare == nullptr) return true;
  return key1->ops->paramcompare(key1, key2);
}

// --- Accessors ---------------------------------------------------------------------

const dns_name_t *dst_key_name(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->name;
}
unsigned int dst_key_alg(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->alg;
}
dns_keytag_t dst_key_id(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->id;
}
dns_keytag_t dst_key_rid(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->rid;
}
unsigned int dst_key_size(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->size;
}
uint32_t dst_key_flags(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->flags;
}
// Flags are part of the tag, so both tags are recomputed. Setting REVOKE on a non-RSAMD5 key with
// tag 1033 gives 1161, and since file names are built from the tag, dst_key_tofile then writes to
// a different pair of files.
umo_result_t dst_key_setflags(dst_key_t *key, uint32_t flags) {
  REQUIRE(DST_KEY_VALID(key));
  key->flags = flags;
  dst__key_computeid(key);
  return UMO_R_SUCCESS;
}
unsigned int dst_key_proto(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->proto;
}
dns_rdataclass_t dst_key_class(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->rdclass;
}
bool dst_key_isprivate(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  if (key->ops == nullptr) return false;
  if (is_hmac(key->alg)) return true;  // the secret is the private part
  return key->priv;
}
bool dst_key_iszonekey(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  if ((key->flags & DNS_KEYTYPE_NOAUTH) != 0) return false;
  if ((key->flags & DNS_KEYFLAG_OWNERMASK) != DNS_KEYOWNER_ZONE) return false;
  // RFC 4034 2.1.2: a key of any other protocol is not a DNSSEC key.
  return key->proto == DNS_KEYPROTO_DNSSEC;
}
// Flags alone don't decide it: a key with NOKEY flags that does carry material has ops and isn't a
// null key.
bool dst_key_isnullkey(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return nullkey_flags(key->flags) && key->ops == nullptr;
}
bool dst_key_isexternal(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->external;
}
// Once set, dst_context_sign refuses the key with DST_R_EXTERNALKEY and dst_key_tofile writes a
// private file with metadata but no key fields.
void dst_key_setexternal(dst_key_t *key, bool value) {
  REQUIRE(DST_KEY_VALID(key));
  key->external = value;
}
umo_result_t dst_key_getprivateformat(const dst_key_t *key, int *majorp, int *minorp) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(majorp != nullptr && minorp != nullptr);
  *majorp = key->fmt_major;
  *minorp = key->fmt_minor;
  return UMO_R_SUCCESS;
}
// The version also steers the public file: public_text writes the time comments only for major 1
// with minor 3 or higher.
void dst_key_setprivateformat(dst_key_t *key, int major, int minor) {
  REQUIRE(DST_KEY_VALID(key));
  key->fmt_major = major;
  key->fmt_minor = minor;
}
umo_result_t dst_key_gettime(const dst_key_t *key, int type, umo_stdtime_t *timep) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  REQUIRE(timep != nullptr);
  if (!key->timeset[type]) return UMO_R_NOTFOUND;
  *timep = key->times[type];
  return UMO_R_SUCCESS;
}
// Whether a time is set is kept apart from its value, so 0 is a valid time here and
// dst_key_gettime will return it. Only dst_key_unsettime makes it absent again.
void dst_key_settime(dst_key_t *key, int type, umo_stdtime_t when) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  key->times[type] = when;
  key->timeset[type] = true;
}
void dst_key_unsettime(dst_key_t *key, int type) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(type >= 0 && type <= DST_MAX_TIMES);
  key->times[type] = 0;
  key->timeset[type] = false;
}
// A TTL of 0 stands for none when the key is written: public_text then leaves the field out of the
// record.
void dst_key_setttl(dst_key_t *key, dns_ttl_t ttl) {
  REQUIRE(DST_KEY_VALID(key));
  key->ttl = ttl;
}
dns_ttl_t dst_key_getttl(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->ttl;
}
void dst_key_setbits(dst_key_t *key, uint16_t bits) {
  REQUIRE(DST_KEY_VALID(key));
  key->bits = bits;
}
uint16_t dst_key_getbits(const dst_key_t *key) {
  REQUIRE(DST_KEY_VALID(key));
  return key->bits;
}

// Returns null for a number it doesn't list, so callers have to check unless they know the
// algorithm is here. The HMAC names use an underscore, which dst_key_format turns into a hyphen.
const char *dst__alg_mnemonic(unsigned int alg) {
  switch (alg) {
    case DST_ALG_RSAMD5: return "RSAMD5";
    case DST_ALG_DH: return "DH";
    case DST_ALG_DSA: return "DSA";
    case DST_ALG_RSASHA1: return "RSASHA1";
    case DST_ALG_NSEC3DSA: return "NSEC3DSA";
    case DST_ALG_NSEC3RSASHA1: return "NSEC3RSASHA1";
    case DST_ALG_RSASHA256: return "RSASHA256";
    case DST_ALG_RSASHA512: return "RSASHA512";
    case DST_ALG_ECCGOST: return "ECCGOST";
    case DST_ALG_ECDSA256: return "ECDSAP256SHA256";
    case DST_ALG_ECDSA384: return "ECDSAP384SHA384";
    case DST_ALG_ED25519: return "ED25519";
    case DST_ALG_ED448: return "ED448";
    case DST_ALG_HMACMD5: return "HMAC_MD5";
    case DST_ALG_GSSAPI: return "GSS-API";
    case DST_ALG_HMACSHA1: return "HMAC_SHA1";
    case DST_ALG_HMACSHA224: return "HMAC_SHA224";
    case DST_ALG_HMACSHA256: return "HMAC_SHA256";
    case DST_ALG_HMACSHA384: return "HMAC_SHA384";
    case DST_ALG_HMACSHA512: return "HMAC_SHA512";
    default: return nullptr;
  }
}

// Gives name/algorithm/tag for messages, such as "example.com/HMAC-SHA256/1234". Output that
// doesn't fit in size is cut short but still terminated. If the name can't be written, its part is
// left empty.
void dst_key_format(const dst_key_t *key, char *cp, unsigned int size) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(cp != nullptr && size > 0);
  char namebuf[DNS_NAME_FORMATSIZE];
  char algbuf[DNS_SECALG_FORMATSIZE];
  umo_buffer_t nb;
  // One byte is held back so that the terminator below fits even after a name that fills the
  // buffer.
  umo_buffer_init(&nb, namebuf, sizeof(namebuf) - 1);
  // The name without its final dot (the root stays ".").
  if (dns_name_totext(key->name, dns_name_countlabels(key->name) > 1, &nb) != UMO_R_SUCCESS)
    nb.used = 0;
  namebuf[nb.used] = '\0';
  const char *mn = dst__alg_mnemonic(key->alg);
  if (is_hmac(key->alg) || key->alg == DST_ALG_GSSAPI) {
    snprintf(algbuf, sizeof(algbuf), "%s", mn);
    for (char *p = algbuf; *p != '\0'; p++)
      if (*p == '_') *p = '-';
  } else {
    dns_secalg_format(dns_secalg_t(key->alg), algbuf, sizeof(algbuf));
  }
  snprintf(cp, size, "%s/%s/%u", namebuf, algbuf, unsigned(key->id));
}

umo_result_t dst_key_sigsize(const dst_key_t *key, unsigned int *n) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(n != nullptr);
  if (key->ops == nullptr) return DST_R_NULLKEY;
  if (key->ops->sigsize == nullptr) return DST_R_UNSUPPORTEDALG;
  *n = key->ops->sigsize(key);
  return UMO_R_SUCCESS;
}

// Only DH keys yield a shared secret. The size in bits is rounded up to whole bytes: 2048 gives
// 256, 1025 gives 129.
umo_result_t dst_key_secretsize(const dst_key_t *key, unsigned int *n) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(n != nullptr);
  if (key->alg != DST_ALG_DH || key->ops == nullptr) return DST_R_UNSUPPORTEDALG;
  *n = (key->size + 7) / 8;
  return UMO_R_SUCCESS;
}

// --- Contexts ----------------------------------------------------------------------

umo_result_t dst_context_create(dst_key_t *key, umo_mem_t *mctx, dst_context_t **dctxp) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(dctxp != nullptr && *dctxp == nullptr);
  if (key->ops == nullptr) return DST_R_NULLKEY;
  if (key->ops->createctx == nullptr) return UMO_R_NOTIMPLEMENTED;
  void *mem = umo_mem_get(mctx, sizeof(dst_context_t));
  dst_context_t *dctx = new (mem) dst_context_t();
  dctx->magic = DST_CTX_MAGIC;
  dctx->mctx = nullptr;
  umo_mem_attach(mctx, &dctx->mctx);
  dctx->key = nullptr;
  // The context holds its own reference, so the caller may free the key while the context is still
  // in use.
  dst_key_attach(key, &dctx->key);
  // These are set before createctx because its failure path goes through dst_context_destroy,
  // which tests each of them to decide what to release.
  dctx->md = nullptr;
  dctx->hmac = {nullptr, 0};
  dctx->hmac_live = false;
  umo_result_t r = key->ops->createctx(dctx);
  if (r != UMO_R_SUCCESS) {
    dst_context_destroy(&dctx);
    return r;
  }
  *dctxp = dctx;
  return UMO_R_SUCCESS;
}

// The algorithm's destroyctx gets the first chance to release its state; what it leaves in md,
// hmac or data is freed or wiped here. The key reference is dropped after that, since ops is
// reached through the key.
void dst_context_destroy(dst_context_t **dctxp) {
  REQUIRE(dctxp != nullptr && DST_CTX_VALID(*dctxp));
  dst_context_t *dctx = *dctxp;
  *dctxp = nullptr;
  if (dctx->key->ops->destroyctx != nullptr) dctx->key->ops->destroyctx(dctx);
  if (dctx->md != nullptr) EVP_MD_CTX_free(dctx->md);
  if (dctx->hmac_live) umo_hmac_invalidate(&dctx->hmac);
  if (!dctx->data.empty()) OPENSSL_cleanse(dctx->data.data(), dctx->data.size());
  dst_key_free(&dctx->key);
  umo_mem_t *mctx = dctx->mctx;
  dctx->magic = 0;
  dctx->~dst_context();
  umo_mem_putanddetach(&mctx, dctx, sizeof(dst_context_t));
}

umo_result_t dst_context_adddata(dst_context_t *dctx, const umo_region_t *data) {
  REQUIRE(DST_CTX_VALID(dctx));
  REQUIRE(data != nullptr);
  return dctx->key->ops->adddata(dctx, data);
}

// An external key is turned away first, so the caller gets DST_R_EXTERNALKEY rather than the less
// exact DST_R_NOTPRIVATEKEY.
umo_result_t dst_context_sign(dst_context_t *dctx, umo_buffer_t *sig) {
  REQUIRE(DST_CTX_VALID(dctx));
  REQUIRE(sig != nullptr);
  dst_key_t *key = dctx->key;
  if (key->external) return DST_R_EXTERNALKEY;
  if (!dst_key_isprivate(key)) return DST_R_NOTPRIVATEKEY;
  if (key->ops->sign == nullptr) return UMO_R_NOTIMPLEMENTED;
  return key->ops->sign(dctx, sig);
}

umo_result_t dst_context_verify(dst_context_t *dctx, const umo_region_t *sig) {
  return dst_context_verify2(dctx, 0, sig);
}

umo_result_t dst_context_verify2(dst_context_t *dctx, unsigned int maxbits,
                                 const umo_region_t *sig) {
  REQUIRE(DST_CTX_VALID(dctx));
  REQUIRE(sig != nullptr);
  if (dctx->key->ops->verify == nullptr) return UMO_R_NOTIMPLEMENTED;
  return dctx->key->ops->verify(dctx, maxbits, sig);
}

// Combines one side's public key with the other's private key. Both must have material and the
// same algorithm, and only priv has to hold a private part. Algorithms without a computesecret end
// in DST_R_KEYCANNOTCOMPUTESECRET.
umo_result_t dst_key_computesecret(const dst_key_t *pub, const dst_key_t *priv,
                                   umo_buffer_t *secret) {
  REQUIRE(DST_KEY_VALID(pub) && DST_KEY_VALID(priv));
  REQUIRE(secret != nullptr);
  if (pub->ops == nullptr || priv->ops == nullptr || pub->alg != priv->alg ||
      priv->ops->computesecret == nullptr)
    return DST_R_KEYCANNOTCOMPUTESECRET;
  if (!dst_key_isprivate(priv)) return DST_R_NOTPRIVATEKEY;
  return priv->ops->computesecret(pub, priv, secret);
}

// --- Key files -------------------------------------------------------------------------

namespace {

// "K<name>+<alg>+<tag>" for a name, algorithm and tag.
umo_result_t base_filename(const dns_name_t *name, unsigned int alg, dns_keytag_t id,
                           const char *directory, std::string *out) {
  char namebuf[DNS_NAME_FORMATSIZE];
  umo_buffer_t nb;
  umo_buffer_init(&nb, namebuf, sizeof(namebuf) - 1);
  umo_result_t r = dns_name_tofilenametext(name, false, &nb);
  if (r != UMO_R_SUCCESS) return r;
  out->clear();
  if (directory != nullptr && *directory != '\0') {
    out->append(directory);
    if (out->back() != '/') out->push_back('/');
  }
  char tail[32];
  snprintf(tail, sizeof(tail), "+%03u+%05u", alg, unsigned(id));
  out->push_back('K');
  out->append(namebuf, nb.used);
  out->append(tail);
  return UMO_R_SUCCESS;
}

// The whole of a small file (key files are a few KiB at most).
umo_result_t read_small_file(const std::string &path, std::string *text) {
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return errno == ENOENT ? umo_result_t(UMO_R_FILENOTFOUND) : umo_result_fromerrno(errno);
  text->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    text->append(buf, n);
    // The limit is tested after each block, so a file that is far too large is given up soon after
    // 64 KiB instead of being read whole.
    if (text->size() > 65536) {
      fclose(fp);
      OPENSSL_cleanse(buf, sizeof(buf));
      return DST_R_BADKEYFILE;
    }
  }
  bool err = ferror(fp) != 0;
  fclose(fp);
  // The block buffer may have held private key text, so it is wiped. The returned text is the
  // caller's to wipe.
  OPENSSL_cleanse(buf, sizeof(buf));
  return err ? umo_result_t(UMO_R_IOERROR) : UMO_R_SUCCESS;
}

// Reads "<owner> [ttl] [class] DNSKEY|KEY <rdata>" from the public file, the
// comments around it ignored.
umo_result_t read_public(const std::string &path, umo_mem_t *mctx, dst_key_t **keyp) {
  umo_lex_t *lex = nullptr;
  umo_result_t r = umo_lex_create(mctx, 4096, &lex);
  if (r != UMO_R_SUCCESS) return r;
  // Destroys the lexer, and with it the open file, on each of the many returns below.
  auto guard = umo::make_guard([&] { umo_lex_destroy(&lex); });
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  r = umo_lex_openfile(lex, path.c_str());
  if (r != UMO_R_SUCCESS) return r;

  const unsigned int opts = UMO_LEXOPT_DNSMULTILINE | UMO_LEXOPT_ESCAPE;
  umo_token_t tok;
  r = umo_lex_gettoken(lex, opts, &tok);
  if (r != UMO_R_SUCCESS || tok.type != umo_tokentype_string) return DST_R_BADKEYFILE;
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_init(&fname);
  {
    umo_buffer_t src;
    umo_buffer_init(&src, tok.value.as_textregion.base, tok.value.as_textregion.length);
    umo_buffer_add(&src, tok.value.as_textregion.length);
    r = dns_name_fromtext(name, &src, dns_rootname, 0, nullptr);
    if (r != UMO_R_SUCCESS) return DST_R_BADKEYFILE;
  }
  // A record may leave out class and TTL; IN is assumed for the class, and the key's TTL then
  // stays 0.
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  dns_ttl_t ttl = 0;
  bool have_ttl = false, have_class = false;
  dns_rdatatype_t type = 0;
  // Takes TTL and class in either order, each at most once, until the type is found. In "example.
  // 3600 IN DNSKEY ..." the number is read as the TTL, IN as the class, and DNSKEY ends the loop.
  // A second number isn't tried as a TTL again; unless it reads as a class, it makes the file bad.
  for (;;) {
    r = umo_lex_gettoken(lex, opts, &tok);
    if (r != UMO_R_SUCCESS || tok.type != umo_tokentype_string) return DST_R_BADKEYFILE;
    umo_textregion_t *tr = &tok.value.as_textregion;
    if (strcasecmp(tr->base, "DNSKEY") == 0) {
      type = dns_rdatatype_dnskey;
      break;
    }
    if (strcasecmp(tr->base, "KEY") == 0) {
      type = dns_rdatatype_key;
      break;
    }
    if (!have_ttl && tr->base[0] >= '0' && tr->base[0] <= '9') {
      if (dns_ttl_fromtext(tr, &ttl) != UMO_R_SUCCESS) return DST_R_BADKEYFILE;
      have_ttl = true;
      continue;
    }
    if (!have_class && dns_rdataclass_fromtext(&rdclass, tr) == UMO_R_SUCCESS) {
      have_class = true;
      continue;
    }
    return DST_R_BADKEYFILE;
  }
  unsigned char rdbuf[DST_KEY_MAXSIZE * 2];
  umo_buffer_t rb;
  umo_buffer_init(&rb, rdbuf, sizeof(rdbuf));
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  // The lexer now stands just past the type, so the rdata parser continues from there and leaves
  // the wire form in rb, which dst_key_fromdns then reads like any received record.
  r = dns_rdata_fromtext(&rdata, rdclass, type, lex, dns_rootname, 0, mctx, &rb, nullptr);
  if (r != UMO_R_SUCCESS) return DST_R_BADKEYFILE;
  dst_key_t *key = nullptr;
  r = dst_key_fromdns(name, rdclass, &rb, mctx, &key);
  if (r != UMO_R_SUCCESS) return r;
  // Remembers that the file had a KEY record, so that use_keyrecord picks the same type when the
  // key is written again.
  key->keyform = type == dns_rdatatype_key;
  if (have_ttl) key->ttl = ttl;
  *keyp = key;
  return UMO_R_SUCCESS;
}

// Adds the private part to a key that read_public has already made. The parse fills in metadata on
// the key and collects the key fields; the fields are then handled in one of four ways: none for
// an external key, none for a null key, a device label, or the algorithm's own parse.
umo_result_t read_private(const std::string &path, dst_key_t *key) {
  std::string text;
  umo_result_t r = read_small_file(path, &text);
  if (r != UMO_R_SUCCESS) return r;
  dst_privfields_t fields;
  unsigned int alg = 0;
  r = dst__privfile_parse(text.data(), text.size(), key, &alg, &fields);
  OPENSSL_cleanse(text.data(), text.size());
  if (r != UMO_R_SUCCESS) return r;
  if (alg != key->alg) return DST_R_INVALIDPRIVATEKEY;
  // key_new leaves this flag false and read_public doesn't touch it, so a true value here comes
  // from the private file just parsed.
  if (key->external) {
    // An external key's material is held elsewhere; the file only has metadata.
    return fields.empty() ? umo_result_t(UMO_R_SUCCESS) : DST_R_INVALIDPRIVATEKEY;
  }
  if (key->ops == nullptr) {  // null key: nothing to read
    return fields.empty() ? umo_result_t(UMO_R_SUCCESS) : DST_R_INVALIDPRIVATEKEY;
  }
  const dst_secret_bytes *label = dst__privfield_find(&fields, "Label");
  if (label != nullptr) {
    const dst_secret_bytes *engine = dst__privfield_find(&fields, "Engine");
    std::string lbl(label->v.begin(), label->v.end());
    std::string eng = engine != nullptr ? std::string(engine->v.begin(), engine->v.end()) : "";
    // The public file's EVP_PKEY is set aside because dst__pkcs11_load puts the device's key in
    // the same field, and the two have to be compared afterwards. If the load fails, it is put
    // back so that key_destroy frees it.
    EVP_PKEY *pub = key->pkey;
    key->pkey = nullptr;
    r = dst__pkcs11_load(key, eng.empty() ? nullptr : eng.c_str(), lbl.c_str(), nullptr);
    if (r != UMO_R_SUCCESS) {
      key->pkey = pub;
      return r;
    }
    // The device's key must be the one of the public file.
    bool same = pub != nullptr && EVP_PKEY_eq(pub, key->pkey) == 1;
    EVP_PKEY_free(pub);
    if (!same) return DST_R_INVALIDPRIVATEKEY;
    return UMO_R_SUCCESS;
  }
  return key->ops->parse(key, &fields);
}

// The public file is read even when only the private type is asked for, because the private file
// is checked against the algorithm and material found there. If the private part fails, the whole
// key is dropped.
umo_result_t read_pair(const std::string &base, int type, umo_mem_t *mctx, dst_key_t **keyp) {
  dst_key_t *key = nullptr;
  umo_result_t r = read_public(base + ".key", mctx, &key);
  if (r != UMO_R_SUCCESS) return r;
  if ((type & DST_TYPE_PRIVATE) != 0) {
    r = read_private(base + ".private", key);
    if (r != UMO_R_SUCCESS) {
      dst_key_free(&key);
      return r;
    }
  }
  *keyp = key;
  return UMO_R_SUCCESS;
}

std::string time_text(umo_stdtime_t t) {
  char buf[32];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  if (dns_time64_totext(int64_t(t), &b) != UMO_R_SUCCESS) return "19700101000000";
  return std::string(buf, b.used);
}

// Writes text to path through a temporary file beside it, then renames it
// into place, so a reader never sees half a key and a failure leaves the old
// file as it was.
umo_result_t write_atomic(const std::string &path, const std::string &text, bool secret) {
  // The spare 32 bytes leave room for the unique part that the template adds to the path.
  std::vector<char> tmpl(path.size() + 32);
  umo_result_t r = umo_file_mktemplate(path.c_str(), tmpl.data(), unsigned(tmpl.size()));
  if (r != UMO_R_SUCCESS) return r;
  FILE *fp = nullptr;
  r = secret ? umo_file_openuniqueprivate(tmpl.data(), &fp)
             : umo_file_openunique(tmpl.data(), &fp);
  if (r != UMO_R_SUCCESS) return r;
  // In each line the call stands before "&& ok", so it runs even after an earlier failure and the
  // file is always closed. The order matters too: fflush hands the data to the system, fsync puts
  // it on disk, and only then may the rename replace the old file.
  bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
  ok = fflush(fp) == 0 && ok;
  ok = fsync(fileno(fp)) == 0 && ok;
  ok = fclose(fp) == 0 && ok;
  if (!ok) {
    (void)umo_file_remove(tmpl.data());
    return DST_R_WRITEERROR;
  }
  r = umo_file_rename(tmpl.data(), path.c_str());
  if (r != UMO_R_SUCCESS) {
    (void)umo_file_remove(tmpl.data());
    return r;
  }
  return UMO_R_SUCCESS;
}

// Chooses KEY over DNSKEY when the caller asks for it, when the key was read from a KEY record, or
// when the algorithm is HMAC or DH, which aren't used for signing zones.
bool use_keyrecord(const dst_key_t *key, int type) {
  return (type & DST_TYPE_KEY) != 0 || key->keyform || is_hmac(key->alg) ||
         key->alg == DST_ALG_DH;
}

// Builds the whole .key file: an optional description and time comments, then one record line.
// read_public skips the comments when the file is read back, so of all the metadata only the TTL
// on the record line survives in this file.
umo_result_t public_text(const dst_key_t *key, int type, std::string *out) {
  bool keyrec = use_keyrecord(key, type);
  char namebuf[DNS_NAME_FORMATSIZE];
  umo_buffer_t nb;
  umo_buffer_init(&nb, namebuf, sizeof(namebuf) - 1);
  umo_result_t r = dns_name_totext(key->name, false, &nb);
  if (r != UMO_R_SUCCESS) return r;
  std::string name(namebuf, nb.used);

  out->clear();
  if (!keyrec && dst_key_iszonekey(key)) {
    char line[DNS_NAME_FORMATSIZE + 96];
    snprintf(line, sizeof(line), "; This is a %s%s-signing key, keyid %u, for %s\n",
             (key->flags & DNS_KEYFLAG_REVOKE) != 0 ? "revoked " : "",
             (key->flags & DNS_KEYFLAG_KSK) != 0 ? "key" : "zone", unsigned(key->id),
             name.c_str());
    out->append(line);
  }
  if (key->fmt_major == 1 && key->fmt_minor >= 3) {
    // Indexed by the time type, so the order must follow the numbering of the types and there has
    // to be an entry for each index up to DST_MAX_TIMES.
    static const char *const labels[] = {"Created", "Publish", "Activate",
                                         "Revoke",  "Inactive", "Delete"};
    for (int i = 0; i <= DST_MAX_TIMES; i++) {
      if (!key->timeset[i]) continue;
      time_t tt = time_t(key->times[i]);
      struct tm tm;
      char human[64];
      gmtime_r(&tt, &tm);
      strftime(human, sizeof(human), "%a %b %e %H:%M:%S %Y", &tm);
      out->append("; ").append(labels[i]).append(": ").append(time_text(key->times[i]));
      out->append(" (").append(human).append(")\n");
    }
  }

  unsigned char rdbuf[DST_KEY_MAXSIZE * 2];
  umo_buffer_t rb;
  umo_buffer_init(&rb, rdbuf, sizeof(rdbuf));
  r = put_rdata(key, &rb);
  if (r != UMO_R_SUCCESS) return r;
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  umo_region_t reg;
  umo_buffer_usedregion(&rb, &reg);
  // The same bytes serve both record types; only the type given here and the keyword written below
  // differ.
  dns_rdata_fromregion(&rdata, key->rdclass, keyrec ? dns_rdatatype_key : dns_rdatatype_dnskey,
                       &reg);
  std::vector<char> text(8192);
  umo_buffer_t tb;
  umo_buffer_init(&tb, text.data(), unsigned(text.size()));
  r = dns_rdata_totext(&rdata, nullptr, &tb);
  if (r != UMO_R_SUCCESS) return r;
  char classbuf[32];
  umo_buffer_t cb;
  umo_buffer_init(&cb, classbuf, sizeof(classbuf) - 1);
  r = dns_rdataclass_totext(key->rdclass, &cb);
  if (r != UMO_R_SUCCESS) return r;

  out->append(name).push_back(' ');
  if (key->ttl != 0) out->append(std::to_string(key->ttl)).push_back(' ');
  out->append(classbuf, cb.used).push_back(' ');
  out->append(keyrec ? "KEY " : "DNSKEY ");
  out->append(text.data(), tb.used).push_back('\n');
  // For an HMAC key these buffers contain the secret. The caller wipes the finished text itself.
  OPENSSL_cleanse(text.data(), tb.used);
  OPENSSL_cleanse(rdbuf, rb.used);
  return UMO_R_SUCCESS;
}

}  // namespace

// With type 0 only the common base name is written, without a suffix.
umo_result_t dst_key_buildfilename(const dst_key_t *key, int type, const char *directory,
                                   umo_buffer_t *out) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE(out != nullptr);
  REQUIRE(type == 0 || type == DST_TYPE_PUBLIC || type == DST_TYPE_PRIVATE);
  std::string base;
  umo_result_t r = base_filename(key->name, key->alg, key->id, directory, &base);
  if (r != UMO_R_SUCCESS) return r;
  if (type == DST_TYPE_PUBLIC) base += ".key";
  if (type == DST_TYPE_PRIVATE) base += ".private";
  // The extra byte is for the terminator, which is written after the used part without being
  // counted in it: the buffer reads as a C string, yet its used length is that of the name alone.
  if (umo_buffer_availablelength(out) < base.size() + 1) return UMO_R_NOSPACE;
  umo_buffer_putmem(out, reinterpret_cast<const unsigned char *>(base.data()),
                    unsigned(base.size()));
  *umo_buffer_used(out) = 0;
  return UMO_R_SUCCESS;
}

// Builds the file name from the three values, reads the pair, then checks that the key inside has
// the same name, tag and algorithm. A renamed or edited file therefore fails with
// DST_R_INVALIDPUBLICKEY.
umo_result_t dst_key_fromfile(const dns_name_t *name, dns_keytag_t id, unsigned int alg,
                              int type, const char *directory, umo_mem_t *mctx,
                              dst_key_t **keyp) {
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  REQUIRE((type & (DST_TYPE_PUBLIC | DST_TYPE_PRIVATE)) != 0);
  std::string base;
  umo_result_t r = base_filename(name, alg, id, directory, &base);
  if (r != UMO_R_SUCCESS) return r;
  dst_key_t *key = nullptr;
  r = read_pair(base, type, mctx, &key);
  if (r != UMO_R_SUCCESS) return r;
  if (!dns_name_equal(name, key->name) || key->id != id || key->alg != alg) {
    dst_key_free(&key);
    return DST_R_INVALIDPUBLICKEY;
  }
  *keyp = key;
  return UMO_R_SUCCESS;
}

// Accepts the name of either file or their common base and reduces it to the base:
// "Kexample.+008+00257.key", the same with .private, and "Kexample.+008+00257." all lead to
// "Kexample.+008+00257". The key is taken as the files give it; its name and tag aren't compared
// with the file name.
umo_result_t dst_key_fromtarndfile(const char *filename, const char *directory, int type,
                                   umo_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(filename != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  REQUIRE((type & (DST_TYPE_PUBLIC | DST_TYPE_PRIVATE)) != 0);
  std::string base(filename);
  auto strip = [&](const char *suffix) {
    size_t n = strlen(suffix);
    if (base.size() > n && base.compare(base.size() - n, n, suffix) == 0) {
      base.resize(base.size() - n);
      return true;
    }
    return false;
  };
  // The dot is dropped only after a digit, that is after a tag, so a name that ends in its own
  // final dot keeps it.
  if (!strip(".key") && !strip(".private")) {
    // "K...+NNNNN." (a name completed up to the dot) names the same pair.
    if (base.size() > 1 && base.back() == '.' && base[base.size() - 2] >= '0' &&
        base[base.size() - 2] <= '9')
      base.pop_back();
  }
  // The directory applies to relative names only; an absolute file name is used as it is.
  if (directory != nullptr && *directory != '\0' && !umo_file_isabsolute(base.c_str())) {
    std::string dir(directory);
    if (dir.back() != '/') dir.push_back('/');
    base = dir + base;
  }
  return read_pair(base, type, mctx, keyp);
}

// Writes either file or both, each replaced as a whole by write_atomic. If the public file fails
// after the private one was written, the new private file stays in place.
umo_result_t dst_key_tofile(const dst_key_t *key, int type, const char *directory) {
  REQUIRE(DST_KEY_VALID(key));
  REQUIRE((type & (DST_TYPE_PUBLIC | DST_TYPE_PRIVATE)) != 0);
  bool nullkey = dst_key_isnullkey(key);
  // Null and external keys have no private part of their own but are let through, since their
  // private file carries just metadata.
  if ((type & DST_TYPE_PRIVATE) != 0 && !nullkey && !key->external && !dst_key_isprivate(key))
    return DST_R_NOTPRIVATEKEY;
  std::string base;
  umo_result_t r = base_filename(key->name, key->alg, key->id, directory, &base);
  if (r != UMO_R_SUCCESS) return r;

  // The private file first: a public file in place always has its partner.
  if ((type & DST_TYPE_PRIVATE) != 0) {
    dst_privfields_t fields;
    // For external and null keys the field list stays empty, which is what read_private insists on
    // when it reads such a file back.
    if (!key->external && !nullkey) {
      if (!key->label.empty()) {
        // Only the device object's name: what the engine hands out of such a
        // key is not key material that could sign.
        if (!key->engine.empty())
          dst__privfield_add(&fields, "Engine",
                             reinterpret_cast<const unsigned char *>(key->engine.data()),
                             key->engine.size());
        dst__privfield_add(&fields, "Label",
                           reinterpret_cast<const unsigned char *>(key->label.data()),
                           key->label.size());
      } else {
        r = key->ops->tofile(key, &fields);
        if (r != UMO_R_SUCCESS) return r;
      }
    }
    std::string text;
    r = dst__privfile_write(key, &fields, &text);
    if (r == UMO_R_SUCCESS) r = write_atomic(base + ".private", text, true);
    // Wiped before the result is tested, so the private text is cleared on failure as well.
    OPENSSL_cleanse(text.data(), text.size());
    if (r != UMO_R_SUCCESS) return r;
  }
  if ((type & DST_TYPE_PUBLIC) != 0) {
    std::string text;
    r = public_text(key, type, &text);
    if (r != UMO_R_SUCCESS) return r;
    // An HMAC key's record is its secret.
    r = write_atomic(base + ".key", text, is_hmac(key->alg));
    OPENSSL_cleanse(text.data(), text.size());
    if (r != UMO_R_SUCCESS) return r;
  }
  return UMO_R_SUCCESS;
}
