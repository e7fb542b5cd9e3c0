// Key pairs over the crypto library: RSA (RFC 3110, 5702), DSA (RFC 2536),
// Diffie-Hellman (RFC 2539), ECDSA (RFC 6605) and EdDSA (RFC 8080), all as
// EVP_PKEY objects: public keys in the key layer's own library context, the
// private keys of the signing algorithms in a context of the thread that read
// or made them (see dst_threadlib below).
//
// Signing hashes the data as it comes and signs the digest at the end, so one
// context serves both directions; EdDSA signs the whole message in one pass
// and keeps the data instead. DSA and ECDSA signatures travel as fixed-width
// r and s in DNS and as DER in the crypto library; the conversion is here.
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/result.h>
#include <umo/util.h>

#include <dns/keyvalues.h>

#include "dst_internal.h"

namespace {

// --- Small owners of crypto library objects ------------------------------------

struct bn_free_t {
  // Wipes the number before freeing it, because the same owner type holds private exponents and
  // scalars as well as public values.
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
typedef std::unique_ptr<BIGNUM, bn_free_t> bn_ptr;
struct pctx_free_t {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, pctx_free_t> pctx_ptr;
struct pkey_free_t {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
typedef std::unique_ptr<EVP_PKEY, pkey_free_t> pkey_ptr;
struct bld_free_t {
  void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
};
struct params_free_t {
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
struct mdctx_free_t {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

bn_ptr bn_from(const unsigned char *p, size_t len) {
  // BN_bin2bn reads big-endian bytes and drops leading zeros, so padded and minimal forms of one
  // number compare equal afterwards. Empty input gives the number zero, not null.
  return bn_ptr(BN_bin2bn(p, int(len), nullptr));
}
bn_ptr bn_from(const dst_secret_bytes &b) { return bn_from(b.v.data(), b.v.size()); }

bn_ptr get_bn(const EVP_PKEY *pkey, const char *name) {
  BIGNUM *b = nullptr;
  // With b null the library allocates the number, and the returned pointer owns it. A null result
  // means the key does not give that value, for example the private part of a public key; the
  // library's error is then still queued for the caller to drain.
  if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) return nullptr;
  return bn_ptr(b);
}

// Big-endian bytes of b, left-padded to width (0: minimal; at least one byte).
void bn_bytes(const BIGNUM *b, size_t width, std::vector<unsigned char> *out) {
  // A number longer than width enlarges the output instead of being cut, so callers that need an
  // exact width compare the resulting size, as dsa_todns and ec_todns do. 65537 gives 01 00 01
  // with width 0 and 00 01 00 01 with width 4; zero gives a single 00.
  size_t n = size_t(BN_num_bytes(b));
  if (width < n) width = n;
  if (width == 0) width = 1;
  out->assign(width, 0);
  BN_bn2binpad(b, out->data(), int(width));
}

void put_bn(dst_privfields_t *fields, const char *tag, const BIGNUM *b, size_t width = 0) {
  // Private numbers pass through here too, so the temporary copy is of the type that wipes itself
  // on return.
  dst_secret_bytes bytes;
  bn_bytes(b, width, &bytes.v);
  dst__privfield_add(fields, tag, bytes.v.data(), bytes.v.size());
}

// The crypto library's error queue belongs to the thread and outlives the call that failed.
// Entries left behind could be taken for the failure of a later, unrelated call.
void drain_errors() { ERR_clear_error(); }

// A key (public, or pair) of a type from parameters, in the library context lc.
EVP_PKEY *pkey_fromparams(OSSL_LIB_CTX *lc, const char *type, OSSL_PARAM_BLD *bld, bool pair) {
  // The builder holds pointers to the pushed numbers and strings and reads their values only here,
  // so callers must keep all of them alive until this function has run.
  std::unique_ptr<OSSL_PARAM, params_free_t> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(lc, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY *pkey = nullptr;
  int sel = pair ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, sel, params.get()) != 1) {
    drain_errors();
    return nullptr;
  }
  return pkey;
}

// Progress of prime generation, handed to the caller's callback.
int keygen_cb(EVP_PKEY_CTX *ctx) {
  auto *cb = static_cast<dst_progress_t *>(EVP_PKEY_CTX_get_app_data(ctx));
  if (cb != nullptr && *cb != nullptr) (*cb)(EVP_PKEY_CTX_get_keygen_info(ctx, 0));
  // Returning 0 would make the library abandon the generation.
  return 1;
}

void set_progress(EVP_PKEY_CTX *ctx, dst_progress_t *callback) {
  if (callback == nullptr || *callback == nullptr) return;
  // The context stores the address of the caller's variable, not the function itself, so that
  // variable must live until generation has finished. The generate functions pass the address of
  // their own parameter, which does.
  EVP_PKEY_CTX_set_app_data(ctx, callback);
  EVP_PKEY_CTX_set_cb(ctx, keygen_cb);
}

// --- Digests per algorithm ---------------------------------------------------------

enum { MD_MD5, MD_SHA1, MD_SHA256, MD_SHA384, MD_SHA512, MD_COUNT };
// The MD_ constants index this table, mds and dst_threadlib::md alike, so a new digest needs its
// constant and its name at the same position.
const char *const md_names[MD_COUNT] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
EVP_MD *mds[MD_COUNT];  // fetched from dst__libctx (NULL: not there)
// Filled by dst__openssl_probe and cleared by dst__openssl_cleanup. Neither this table nor mds has
// a lock, so those two must not run while other threads use keys.
bool alg_ok[DST_MAX_ALGS];

// Gives -1 for algorithms that are not signed through a separate digest here, such as
// Diffie-Hellman and EdDSA. key_md turns that into null and digest_createctx into
// DST_R_UNSUPPORTEDALG.
int md_index(unsigned int alg) {
  switch (alg) {
    case DST_ALG_RSAMD5: return MD_MD5;
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA:
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3RSASHA1: return MD_SHA1;
    case DST_ALG_RSASHA256:
    case DST_ALG_ECDSA256: return MD_SHA256;
    case DST_ALG_ECDSA384: return MD_SHA384;
    case DST_ALG_RSASHA512: return MD_SHA512;
    default: return -1;
  }
}

EVP_MD *fetch_md(OSSL_LIB_CTX *lc, const char *name) {
  EVP_MD *md = EVP_MD_fetch(lc, name, nullptr);
  // A digest that is not available is a normal outcome, recorded as null by the callers, so its
  // error must not stay queued.
  if (md == nullptr) drain_errors();
  return md;
}

}  // namespace

// --- Library contexts of threads ---------------------------------------------------
//
// Signing draws random numbers from the key's library context on every ECDSA
// and DSA signature (the nonce) and now and then for RSA (blinding). The
// generators of one context are per thread, but each checks the reseed counter
// of the context's shared parent generator under that parent's lock on every
// draw, and digest objects and method look-ups are counted and locked per
// context too: threads signing with keys of one context queue there, however
// many key copies they hold. A private key is therefore made in a context of
// the thread that reads or makes it, holding a reference to it; the thread
// holds one as well until it ends. A key used by other threads still works
// (the context is thread-safe), it only shares that context's locks again.
struct dst_threadlib {
  // The initial 1 is the thread's own reference, and each private key made in the context adds
  // one. The context therefore outlives its thread for as long as such a key exists.
  std::atomic<unsigned int> refs{1};
  OSSL_LIB_CTX *ctx = nullptr;
  OSSL_PROVIDER *def = nullptr, *legacy = nullptr;
  EVP_MD *md[MD_COUNT] = {};  // fetched from ctx: their counts are not shared either
};

namespace {

void threadlib_free(dst_threadlib *lib) {
  // Also called on a half-built object, hence the null checks. Digests go first, then the
  // providers, and the context last, because the providers were loaded into it and have to be
  // unloaded while it still exists.
  for (EVP_MD *&md : lib->md) {
    if (md != nullptr) EVP_MD_free(md);
    md = nullptr;
  }
  if (lib->legacy != nullptr) OSSL_PROVIDER_unload(lib->legacy);
  if (lib->def != nullptr) OSSL_PROVIDER_unload(lib->def);
  if (lib->ctx != nullptr) OSSL_LIB_CTX_free(lib->ctx);
  delete lib;
}

// Clears the caller's pointer before counting down, so a second call on the same pointer does
// nothing. Whoever drops the last reference frees the context, which may be another thread than
// the one that made it; acquire-release ordering makes the earlier work of the other holders
// visible to it.
void threadlib_detach(dst_threadlib **libp) {
  dst_threadlib *lib = *libp;
  *libp = nullptr;
  if (lib != nullptr && lib->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    threadlib_free(lib);
}

// The thread's reference, given up when the thread ends.
struct threadlib_holder {
  dst_threadlib *lib = nullptr;
  bool failed = false;  // the crypto library refused one: the shared context serves
  ~threadlib_holder() { threadlib_detach(&lib); }
};
// Its destructor runs when the thread ends and gives up the thread's reference; keys that are
// still alive keep theirs.
thread_local threadlib_holder this_thread_lib;

// The calling thread's context with a reference for the caller, or NULL when
// none can be made (the shared context is used then).
dst_threadlib *threadlib_attach() {
  threadlib_holder &h = this_thread_lib;
  // The first call on a thread builds the context and later calls only count. A failure is
  // remembered, so the thread does not try again for each key and stays with dst__libctx.
  if (h.lib == nullptr && !h.failed) {
    auto *lib = new dst_threadlib;
    lib->ctx = OSSL_LIB_CTX_new();
    // When OSSL_LIB_CTX_new fails, def stays null as well, so the single test below catches both
    // failures.
    if (lib->ctx != nullptr) lib->def = OSSL_PROVIDER_load(lib->ctx, "default");
    if (lib->def == nullptr) {
      drain_errors();
      threadlib_free(lib);
      h.failed = true;
      return nullptr;
    }
    // As for the shared context: what only the legacy provider holds.
    lib->legacy = OSSL_PROVIDER_load(lib->ctx, "legacy");
    // Neither a missing legacy provider nor a missing digest is fatal: the entry stays null and
    // key_md falls back to the shared table.
    for (int i = 0; i < MD_COUNT; i++) lib->md[i] = fetch_md(lib->ctx, md_names[i]);
    drain_errors();
    h.lib = lib;
  }
  if (h.lib == nullptr) return nullptr;
  // Relaxed order is enough, since the thread's own reference keeps the object alive meanwhile.
  // After the first call the count is 2, one for the thread and one for the caller.
  h.lib->refs.fetch_add(1, std::memory_order_relaxed);
  return h.lib;
}

// A reference to a thread context owned by a scope until handed to a key.
struct lib_ref {
  // Null means the shared context, which ctx() then returns. Functions declare their lib_ref
  // before the contexts and keys made in it, so that on an early return the reverse order of
  // destruction releases those first and the library context after them.
  dst_threadlib *lib;
  explicit lib_ref(bool thread = true) : lib(thread ? threadlib_attach() : nullptr) {}
  lib_ref(const lib_ref &) = delete;
  lib_ref &operator=(const lib_ref &) = delete;
  ~lib_ref() { threadlib_detach(&lib); }
  OSSL_LIB_CTX *ctx() const { return lib != nullptr ? lib->ctx : dst__libctx; }
  dst_threadlib *release() {
    // Ownership moves to the caller; the destructor then finds null and drops nothing.
    dst_threadlib *l = lib;
    lib = nullptr;
    return l;
  }
};

OSSL_LIB_CTX *key_libctx(const dst_key_t *key) {
  // Keys without a context of their own are the public keys, the Diffie-Hellman pairs, and private
  // keys made on a thread whose own context could not be created.
  return key->lib != nullptr ? key->lib->ctx : dst__libctx;
}

// The digest of the key's algorithm, from the key's own context when it has it.
const EVP_MD *key_md(const dst_key_t *key) {
  int i = md_index(key->alg);
  if (i < 0) return nullptr;
  // Taking the digest from the key's own context keeps its reference count unshared between
  // threads. The shared table is the fallback, and it may hold null for this digest too.
  if (key->lib != nullptr && key->lib->md[i] != nullptr) return key->lib->md[i];
  return mds[i];
}

void pkey_destroy(dst_key_t *key);

// Makes pkey, a private key made in lib's context (reference taken over), the key's.
void set_pair(dst_key_t *key, EVP_PKEY *pkey, lib_ref *lib) {
  // Must come first, because it resets lib and priv, which are set below. The new reference is
  // already held by the lib_ref, so dropping the old key's reference cannot free a context that
  // both keys share. The size is not touched: generate functions set it afterwards, and parse
  // functions keep the one from the public key.
  pkey_destroy(key);
  key->pkey = pkey;
  key->lib = lib->release();
  key->priv = true;
}

// --- DER form of (r, s) -----------------------------------------------------------------

void der_len(std::vector<unsigned char> *out, size_t len) {
  // Short form below 128, else a marker byte and one or two length bytes: 70 gives 46 hex, 200
  // gives 81 C8, 300 gives 82 01 2C. Two bytes are the limit; the largest body made here, for
  // P-384, is 2 * (2 + 49) = 102 bytes.
  if (len < 128) {
    out->push_back(uint8_t(len));
  } else if (len < 256) {
    out->push_back(0x81);
    out->push_back(uint8_t(len));
  } else {
    out->push_back(0x82);
    out->push_back(uint8_t(len >> 8));
    out->push_back(uint8_t(len));
  }
}

void der_int(std::vector<unsigned char> *out, const unsigned char *p, size_t len) {
  // DER wants the shortest form, so leading zeros go, but one byte is kept so that zero is still
  // written as 02 01 00.
  while (len > 1 && *p == 0) {
    p++;
    len--;
  }
  // A DER INTEGER is signed: a first byte of 80 hex or more would read as negative, so a zero goes
  // in front. The bytes 00 00 8F become 02 02 00 8F, while 00 7F becomes 02 01 7F.
  bool pad = len == 0 || (p[0] & 0x80) != 0;
  out->push_back(0x02);
  der_len(out, len + (pad ? 1 : 0));
  if (pad) out->push_back(0);
  out->insert(out->end(), p, p + len);
}

// SEQUENCE { INTEGER r, INTEGER s } from fixed-width r and s.
std::vector<unsigned char> der_from_rs(const unsigned char *r, const unsigned char *s,
                                       size_t width) {
  // The body is built first because its length has to be written in front of it.
  std::vector<unsigned char> body;
  der_int(&body, r, width);
  der_int(&body, s, width);
  std::vector<unsigned char> out;
  out.push_back(0x30);
  der_len(&out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads a length and moves p past it. Lengths of more than two bytes and the indefinite form are
// refused.
bool der_read_len(const unsigned char *&p, const unsigned char *end, size_t *len) {
  if (p >= end) return false;
  unsigned char b = *p++;
  if (b < 128) {
    *len = b;
  } else if (b == 0x81) {
    if (p >= end) return false;
    *len = *p++;
  } else if (b == 0x82) {
    if (end - p < 2) return false;
    *len = size_t(p[0]) << 8 | p[1];
    p += 2;
  } else {
    return false;
  }
  // On success the length fits in what is left, so callers may advance p by it without another
  // check.
  return size_t(end - p) >= *len;
}

bool der_read_int(const unsigned char *&p, const unsigned char *end, unsigned char *out,
                  size_t width) {
  size_t len;
  if (p >= end || *p++ != 0x02 || !der_read_len(p, end, &len) || len == 0) return false;
  const unsigned char *v = p;
  // Moved past the whole integer before the zeros are stripped from v, so that the next read
  // starts at the right place.
  p += len;
  while (len > 0 && *v == 0) {
    v++;
    len--;
  }
  // Measured after the sign byte and other leading zeros are gone: a 33-byte integer 00 9A... fits
  // a width of 32. A shorter value is right-aligned, so 31 bytes get one zero in front.
  if (len > width) return false;
  memset(out, 0, width - len);
  memcpy(out + width - len, v, len);
  return true;
}

// Fixed-width r and s (2 * width bytes) from DER.
bool rs_from_der(const unsigned char *der, size_t derlen, size_t width, unsigned char *out) {
  const unsigned char *p = der, *end = der + derlen;
  size_t len;
  if (p >= end || *p++ != 0x30 || !der_read_len(p, end, &len)) return false;
  // From here on the end is that of the sequence, so the final p == end test rejects anything that
  // follows s inside it.
  end = p + len;
  return der_read_int(p, end, out, width) && der_read_int(p, end, out + width, width) &&
         p == end;
}

// --- Contexts shared by the families that sign a digest -------------------------

umo_result_t digest_createctx(dst_context_t *dctx) {
  const EVP_MD *md = key_md(dctx->key);
  if (md == nullptr) return DST_R_UNSUPPORTEDALG;
  dctx->md = EVP_MD_CTX_new();
  INSIST(dctx->md != nullptr);
  if (EVP_DigestInit_ex2(dctx->md, md, nullptr) != 1) {
    drain_errors();
    return DST_R_NOCRYPTO;
  }
  return UMO_R_SUCCESS;
}

umo_result_t digest_adddata(dst_context_t *dctx, const umo_region_t *data) {
  // md is null once digest_final has run, so data added after signing or verifying is refused.
  if (dctx->md == nullptr) return DST_R_CRYPTOFAILURE;
  if (EVP_DigestUpdate(dctx->md, data->base, data->length) != 1) {
    drain_errors();
    return DST_R_CRYPTOFAILURE;
  }
  return UMO_R_SUCCESS;
}

// Ends the digest; the context cannot take more data afterwards.
bool digest_final(dst_context_t *dctx, unsigned char *digest, unsigned int *len) {
  if (dctx->md == nullptr) return false;
  bool ok = EVP_DigestFinal_ex(dctx->md, digest, len) == 1;
  // Freed whether or not the final step worked, so one context gives one digest. A second sign or
  // verify on it fails at the null test above.
  EVP_MD_CTX_free(dctx->md);
  dctx->md = nullptr;
  if (!ok) drain_errors();
  return ok;
}

// A context over the key's pkey, ready for EVP_PKEY_sign (or _verify): one from
// the key's pool, else a new one. NULL when the crypto library refuses.
EVP_PKEY_CTX *pkeyctx_take(const dst_key_t *key, bool sign) {
  std::vector<EVP_PKEY_CTX *> &pool = sign ? key->ctxpool->sign : key->ctxpool->verify;
  {
    std::lock_guard<std::mutex> g(key->ctxpool->lock);
    // Contexts made for an earlier EVP_PKEY are freed on the way. Comparing addresses is enough,
    // because a pooled context holds a reference to its EVP_PKEY and that address cannot have been
    // reused for a new one.
    while (!pool.empty()) {
      EVP_PKEY_CTX *c = pool.back();
      pool.pop_back();
      if (EVP_PKEY_CTX_get0_pkey(c) == key->pkey) return c;
      EVP_PKEY_CTX_free(c);
    }
  }
  // Reached with the pool lock released, so a slow set-up does not hold up other threads that use
  // the same key.
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(key_libctx(key), key->pkey, nullptr));
  // The digest has to be named even though the data is already hashed: for RSA it selects the
  // DigestInfo prefix that PKCS #1 v1.5 padding puts before the hash.
  if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), key_md(key)) != 1) {
    drain_errors();
    return nullptr;
  }
  if (EVP_PKEY_get_base_id(key->pkey) == EVP_PKEY_RSA &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    drain_errors();
    return nullptr;
  }
  return ctx.release();
}

// Gives a context back after a successful use (one that failed is freed instead:
// its state is not known).
void pkeyctx_give(const dst_key_t *key, bool sign, EVP_PKEY_CTX *c) {
  // Bounded: more than this many threads signing with one key at once is rare.
  constexpr size_t MAX_POOLED = 64;
  std::vector<EVP_PKEY_CTX *> &pool = sign ? key->ctxpool->sign : key->ctxpool->verify;
  {
    std::lock_guard<std::mutex> g(key->ctxpool->lock);
    // The key is compared again because its pkey may have been replaced while the context was out.
    // A context that does not match, or finds the pool full, is freed below.
    if (pool.size() < MAX_POOLED && EVP_PKEY_CTX_get0_pkey(c) == key->pkey) {
      pool.push_back(c);
      return;
    }
  }
  EVP_PKEY_CTX_free(c);
}

// The crypto library's signature (DER for DSA and ECDSA) of the digest.
bool pkey_sign_digest(const dst_key_t *key, const unsigned char *digest, unsigned int dlen,
                      std::vector<unsigned char> *sig) {
  EVP_PKEY_CTX *ctx = pkeyctx_take(key, true);
  if (ctx == nullptr) return false;
  // The largest signature of the key, so that one call does.
  size_t len = size_t(EVP_PKEY_get_size(key->pkey));
  sig->resize(len);
  // len goes in as the room available and comes back as the length written. DER signatures vary in
  // length, as r and s lose leading zeros or gain a sign byte, so the vector is cut to size
  // afterwards.
  if (len == 0 || EVP_PKEY_sign(ctx, sig->data(), &len, digest, dlen) != 1) {
    drain_errors();
    EVP_PKEY_CTX_free(ctx);
    return false;
  }
  sig->resize(len);
  pkeyctx_give(key, true, ctx);
  return true;
}

bool pkey_verify_digest(const dst_key_t *key, const unsigned char *digest, unsigned int dlen,
                        const unsigned char *sig, size_t siglen) {
  EVP_PKEY_CTX *ctx = pkeyctx_take(key, false);
  if (ctx == nullptr) return false;
  // Only 1 means a valid signature; a mismatch and an internal error both end below, where the
  // context is dropped. A bad signature thus costs the next verification a fresh context.
  int rc = EVP_PKEY_verify(ctx, sig, siglen, digest, dlen);
  if (rc == 1) {
    pkeyctx_give(key, false, ctx);
    return true;
  }
  drain_errors();
  EVP_PKEY_CTX_free(ctx);
  return false;
}

void pkey_destroy(dst_key_t *key) {
  // The order matters: pooled contexts hold references to pkey, and pkey lives in the library
  // context. So the pool is emptied first, then the key is freed, and the reference to the context
  // is given up last.
  dst__ctxpool_flush(key);
  if (key->pkey != nullptr) EVP_PKEY_free(key->pkey);
  key->pkey = nullptr;
  threadlib_detach(&key->lib);
  key->priv = false;
}

bool pkey_paramcompare(const dst_key_t *k1, const dst_key_t *k2) {
  if (k1->pkey == nullptr || k2->pkey == nullptr) return false;
  // EVP_PKEY_parameters_eq returns negative values for different key types or unsupported
  // comparisons, so the result is tested against 1 and not for being non-zero.
  return EVP_PKEY_parameters_eq(k1->pkey, k2->pkey) == 1;
}

// Public parts equal, and the private parts too when both keys hold one.
bool bn_compare(const dst_key_t *k1, const dst_key_t *k2, const char *privname) {
  if (k1->pkey == nullptr || k2->pkey == nullptr) return false;
  if (EVP_PKEY_eq(k1->pkey, k2->pkey) != 1) {
    drain_errors();
    return false;
  }
  // With at most one private part the answer is whether both are public-only: a pair and its own
  // public key compare unequal, although their public parts match.
  if (!k1->priv || !k2->priv) return k1->priv == k2->priv;
  bn_ptr a = get_bn(k1->pkey, privname), b = get_bn(k2->pkey, privname);
  if (!a || !b) {
    // Keys in a device do not give their private parts away: same public key
    // from the same device object is the same key.
    drain_errors();
    return !a && !b && k1->label == k2->label;
  }
  return BN_cmp(a.get(), b.get()) == 0;
}

// --- RSA ----------------------------------------------------------------------------

umo_result_t rsa_fromdns(dst_key_t *key, umo_region_t *data) {
  const unsigned char *p = data->base;
  size_t len = data->length;
  if (len < 1) return DST_R_INVALIDPUBLICKEY;
  size_t elen = p[0];
  p++;
  len--;
  // A first byte of 0 announces a two-byte exponent length. The usual exponent 65537 arrives as 03
  // 01 00 01 and then the modulus; a 256-byte exponent as 00 01 00 and then its bytes.
  if (elen == 0) {
    if (len < 2) return DST_R_INVALIDPUBLICKEY;
    elen = size_t(p[0]) << 8 | p[1];
    p += 2;
    len -= 2;
  }
  // At least one byte must remain after the exponent, since everything behind it is the modulus.
  if (elen == 0 || len <= elen) return DST_R_INVALIDPUBLICKEY;
  bn_ptr e = bn_from(p, elen), n = bn_from(p + elen, len - elen);
  // DNSSEC RSA keys end at 4096 bits; larger ones would only make a verifier work.
  if (!e || !n || BN_is_zero(n.get()) || BN_num_bits(n.get()) > DNS_KEY_RSAMAXBITS)
    return DST_R_INVALIDPUBLICKEY;
  std::unique_ptr<OSSL_PARAM_BLD, bld_free_t> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  EVP_PKEY *pkey = pkey_fromparams(dst__libctx, "RSA", bld.get(), false);
  if (pkey == nullptr) return DST_R_INVALIDPUBLICKEY;
  // The old key goes only after the new one exists, so a failed read leaves the key as it was.
  // This also clears priv and the thread context, as the new public key lives in dst__libctx.
  pkey_destroy(key);
  key->pkey = pkey;
  // Taken from the number and not from its byte count, so leading zero bytes in the record do not
  // enlarge the size.
  key->size = unsigned(BN_num_bits(n.get()));
  return UMO_R_SUCCESS;
}

umo_result_t rsa_todns(const dst_key_t *key, umo_buffer_t *data) {
  bn_ptr n = get_bn(key->pkey, OSSL_PKEY_PARAM_RSA_N), e = get_bn(key->pkey, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) {
    drain_errors();
    return DST_R_INVALIDPUBLICKEY;
  }
  std::vector<unsigned char> nb, eb;
  bn_bytes(n.get(), 0, &nb);
  bn_bytes(e.get(), 0, &eb);
  // The mirror of rsa_fromdns: a 2048-bit modulus with exponent 65537 needs 1 + 3 + 256 = 260
  // bytes. The space is checked before anything is written, so UMO_R_NOSPACE leaves the buffer
  // unchanged.
  size_t need = (eb.size() < 256 ? 1 : 3) + eb.size() + nb.size();
  if (umo_buffer_availablelength(data) < need) return UMO_R_NOSPACE;
  if (eb.size() < 256) {
    umo_buffer_putuint8(data, uint8_t(eb.size()));
  } else {
    umo_buffer_putuint8(data, 0);
    umo_buffer_putuint16(data, uint16_t(eb.size()));
  }
  umo_buffer_putmem(data, eb.data(), unsigned(eb.size()));
  umo_buffer_putmem(data, nb.data(), unsigned(nb.size()));
  return UMO_R_SUCCESS;
}

umo_result_t rsa_generate(dst_key_t *key, unsigned int bits, unsigned int param,
                          dst_progress_t callback) {
  if (bits > DNS_KEY_RSAMAXBITS) return DST_R_INVALIDPARAM;
  // Declared before the contexts below, so that it is released after them when the function
  // returns early.
  lib_ref lib;
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(lib.ctx(), "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
    drain_errors();
    return DST_R_NOCRYPTO;
  }
  bn_ptr e(BN_new());
  INSIST(e != nullptr);
  if (param == 0) {
    BN_set_word(e.get(), 65537);
  } else {
    // 2^32 + 1, the large exponent of old key generators.
    BN_set_word(e.get(), 1);
    // Built by shifting because the value needs 33 bits, more than a BIGNUM word holds on a 32-bit
    // build.
    BN_lshift(e.get(), e.get(), 32);
    BN_add_word(e.get(), 1);
  }
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
    drain_errors();
    return DST_R_INVALIDPARAM;
  }
  set_progress(ctx.get(), &callback);
  EVP_PKEY *pkey = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &pkey) != 1) {
    drain_errors();
    return DST_R_CRYPTOFAILURE;
  }
  set_pair(key, pkey, &lib);
  // Read back from the finished key instead of copied from the request. pkey is still valid here,
  // although set_pair has handed it to the key.
  key->size = unsigned(EVP_PKEY_get_bits(pkey));
  return UMO_R_SUCCESS;
}

// Whole bytes of the modulus, the length of an RSA signature: 2048 bits give 256, and 1023 bits
// give 128.
unsigned int rsa_sigsize(const dst_key_t *key) { return (key->size + 7) / 8; }

// Shared by RSA, DSA and ECDSA: ends the digest, signs it and converts the result to its DNS form.
// The digest is used up before the space in sig is checked, so after UMO_R_NOSPACE the context
// cannot sign again; callers size the buffer with the key's sigsize first.
umo_result_t digest_sign(dst_context_t *dctx, umo_buffer_t *sig) {
  const dst_key_t *key = dctx->key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!digest_final(dctx, digest, &dlen)) return DST_R_SIGNFAILURE;
  std::vector<unsigned char> raw;
  if (!pkey_sign_digest(key, digest, dlen, &raw)) return DST_R_SIGNFAILURE;
  switch (key->alg) {
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA: {
      unsigned char rs[40];
      if (!rs_from_der(raw.data(), raw.size(), 20, rs)) return DST_R_SIGNFAILURE;
      if (umo_buffer_availablelength(sig) < 41) return UMO_R_NOSPACE;
      bn_ptr p = get_bn(key->pkey, OSSL_PKEY_PARAM_FFC_P);
      if (!p) return DST_R_SIGNFAILURE;
      // The leading byte tells the size of p in steps of 8 bytes above 64: a 1024-bit prime has
      // 128 bytes and gives (128 - 64) / 8 = 8. With r and s of 20 bytes each the signature is 41
      // bytes long.
      umo_buffer_putuint8(sig, uint8_t((BN_num_bytes(p.get()) - 64) / 8));
      umo_buffer_putmem(sig, rs, 40);
      return UMO_R_SUCCESS;
    }
    case DST_ALG_ECDSA256:
    case DST_ALG_ECDSA384: {
      size_t width = key->alg == DST_ALG_ECDSA256 ? 32 : 48;
      // Room for the larger case, two 48-byte numbers for P-384; P-256 uses the first 64 bytes.
      unsigned char rs[96];
      if (!rs_from_der(raw.data(), raw.size(), width, rs)) return DST_R_SIGNFAILURE;
      if (umo_buffer_availablelength(sig) < 2 * width) return UMO_R_NOSPACE;
      umo_buffer_putmem(sig, rs, unsigned(2 * width));
      return UMO_R_SUCCESS;
    }
    default:
      if (umo_buffer_availablelength(sig) < raw.size()) return UMO_R_NOSPACE;
      umo_buffer_putmem(sig, raw.data(), unsigned(raw.size()));
      return UMO_R_SUCCESS;
  }
}

umo_result_t digest_verify(dst_context_t *dctx, unsigned int maxbits, const umo_region_t *sig) {
  const dst_key_t *key = dctx->key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!digest_final(dctx, digest, &dlen)) return DST_R_VERIFYFAILURE;
  // Declared outside the switch because s points into it until the verification at the end.
  std::vector<unsigned char> der;
  const unsigned char *s = sig->base;
  size_t slen = sig->length;
  switch (key->alg) {
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA:
      // One size byte, then r at offset 1 and s at offset 21. The length is tested first, so an
      // empty signature is refused before s[0] is read.
      if (slen != DNS_SIG_DSASIGSIZE || s[0] > 8) return DST_R_VERIFYFAILURE;
      der = der_from_rs(s + 1, s + 21, 20);
      s = der.data();
      slen = der.size();
      break;
    case DST_ALG_ECDSA256:
    case DST_ALG_ECDSA384: {
      size_t width = key->alg == DST_ALG_ECDSA256 ? 32 : 48;
      // Exactly 64 bytes for P-256 and 96 for P-384; other lengths fail before any DER is built.
      if (slen != 2 * width) return DST_R_VERIFYFAILURE;
      der = der_from_rs(s, s + width, width);
      s = der.data();
      slen = der.size();
      break;
    }
    default:
      // maxbits limits the RSA public exponent, and 0 means no limit. 65537 has 17 bits, so a
      // limit of 16 refuses it and 17 lets it through. DSA and ECDSA do not look at maxbits.
      if (maxbits != 0) {
        bn_ptr e = get_bn(key->pkey, OSSL_PKEY_PARAM_RSA_E);
        if (!e || unsigned(BN_num_bits(e.get())) > maxbits) return DST_R_VERIFYFAILURE;
      }
      break;
  }
  return pkey_verify_digest(key, digest, dlen, s, slen) ? umo_result_t(UMO_R_SUCCESS) : DST_R_VERIFYFAILURE;
}

bool rsa_compare(const dst_key_t *k1, const dst_key_t *k2) {
  return bn_compare(k1, k2, OSSL_PKEY_PARAM_RSA_D);
}

umo_result_t rsa_tofile(const dst_key_t *key, dst_privfields_t *fields) {
  static const struct {
    const char *tag, *param;
  } map[] = {
      {"Modulus", OSSL_PKEY_PARAM_RSA_N},
      {"PublicExponent", OSSL_PKEY_PARAM_RSA_E},
      {"PrivateExponent", OSSL_PKEY_PARAM_RSA_D},
      {"Prime1", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"Prime2", OSSL_PKEY_PARAM_RSA_FACTOR2},
      {"Exponent1", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"Exponent2", OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {"Coefficient", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
  };
  // Values that the key does not have are left out, so a key without its CRT parts still gives a
  // usable file. The private exponent is the one whose absence is an error, tested after the loop.
  for (const auto &m : map) {
    bn_ptr b = get_bn(key->pkey, m.param);
    if (b) put_bn(fields, m.tag, b.get());
  }
  drain_errors();
  if (dst__privfield_find(fields, "PrivateExponent") == nullptr)
    return DST_R_NOTPRIVATEKEY;
  return UMO_R_SUCCESS;
}

umo_result_t rsa_parse(dst_key_t *key, const dst_privfields_t *fields) {
  static const char *const known[] = {"Modulus", "PublicExponent", "PrivateExponent",
                                      "Prime1",  "Prime2",         "Exponent1",
                                      "Exponent2", "Coefficient",  nullptr};
  static const char *const required[] = {"Modulus", "PublicExponent", "PrivateExponent",
                                         nullptr};
  umo_result_t r = dst__privfield_check(fields, known, required);
  if (r != UMO_R_SUCCESS) return r;
  bn_ptr n = bn_from(*dst__privfield_find(fields, "Modulus"));
  bn_ptr e = bn_from(*dst__privfield_find(fields, "PublicExponent"));
  bn_ptr d = bn_from(*dst__privfield_find(fields, "PrivateExponent"));
  bn_ptr pn = get_bn(key->pkey, OSSL_PKEY_PARAM_RSA_N), pe = get_bn(key->pkey, OSSL_PKEY_PARAM_RSA_E);
  // The file repeats the public numbers, and they must equal those of the key read from the public
  // file. Numbers are compared, not bytes, so leading zeros in the file do no harm.
  if (!n || !e || !d || !pn || !pe || BN_cmp(n.get(), pn.get()) != 0 ||
      BN_cmp(e.get(), pe.get()) != 0)
    return DST_R_INVALIDPRIVATEKEY;
  std::unique_ptr<OSSL_PARAM_BLD, bld_free_t> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
  // The CRT parts only all together: a partial set is ignored.
  static const struct {
    const char *tag, *param;
  } crt[] = {
      {"Prime1", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"Prime2", OSSL_PKEY_PARAM_RSA_FACTOR2},
      {"Exponent1", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"Exponent2", OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {"Coefficient", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
  };
  // Outlives the loops because the builder only points at these numbers until pkey_fromparams
  // converts them.
  bn_ptr parts[5];
  bool all = true;
  for (int i = 0; i < 5; i++) {
    const dst_secret_bytes *f = dst__privfield_find(fields, crt[i].tag);
    if (f == nullptr) {
      // One missing field is enough to leave out all five; numbers already read are then freed
      // unused, and the key works from n, e and d.
      all = false;
      break;
    }
    parts[i] = bn_from(*f);
  }
  if (all)
    for (int i = 0; i < 5; i++) OSSL_PARAM_BLD_push_BN(bld.get(), crt[i].param, parts[i].get());
  lib_ref lib;
  EVP_PKEY *pkey = pkey_fromparams(lib.ctx(), "RSA", bld.get(), true);
  if (pkey == nullptr) return DST_R_INVALIDPRIVATEKEY;
  if (all) {
    // A damaged file must not become a key that signs garbage.
    pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(lib.ctx(), pkey, nullptr));
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
      drain_errors();
      EVP_PKEY_free(pkey);
      return DST_R_INVALIDPRIVATEKEY;
    }
  }
  set_pair(key, pkey, &lib);
  return UMO_R_SUCCESS;
}

// --- DSA ----------------------------------------------------------------------------

umo_result_t dsa_fromdns(dst_key_t *key, umo_region_t *data) {
  const unsigned char *p = data->base;
  if (data->length < 1) return DST_R_INVALIDPUBLICKEY;
  unsigned int t = p[0];
  if (t > 8) return DST_R_INVALIDPUBLICKEY;
  // The size byte counts steps of 8 bytes above 64, so 8 means a 128-byte prime. The whole record
  // is then 1 + 20 + 3 * 128 = 405 bytes, with q first and p, g and y behind it.
  size_t plen = 64 + 8 * t;
  if (data->length != 1 + 20 + 3 * plen) return DST_R_INVALIDPUBLICKEY;
  bn_ptr q = bn_from(p + 1, 20), pp = bn_from(p + 21, plen), g = bn_from(p + 21 + plen, plen),
         y = bn_from(p + 21 + 2 * plen, plen);
  if (!q || !pp || !g || !y) return DST_R_INVALIDPUBLICKEY;
  std::unique_ptr<OSSL_PARAM_BLD, bld_free_t> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, pp.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get());
  EVP_PKEY *pkey = pkey_fromparams(dst__libctx, "DSA", bld.get(), false);
  if (pkey == nullptr) return DST_R_INVALIDPUBLICKEY;
  pkey_destroy(key);
  key->pkey = pkey;
  key->size = unsigned(BN_num_bits(pp.get()));
  return UMO_R_SUCCESS;
}

umo_result_t dsa_todns(const dst_key_t *key, umo_buffer_t *data) {
  bn_ptr p = get_bn(key->pkey, OSSL_PKEY_PARAM_FFC_P), q = get_bn(key->pkey, OSSL_PKEY_PARAM_FFC_Q),
         g = get_bn(key->pkey, OSSL_PKEY_PARAM_FFC_G), y = get_bn(key->pkey, OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !q || !g || !y) {
    drain_errors();
    return DST_R_INVALIDPUBLICKEY;
  }
  size_t plen = size_t(BN_num_bytes(p.get()));
  // These are the primes the size byte can describe, 64 to 128 bytes in steps of 8, together with
  // a q that fits its 20-byte field.
  if (plen < 64 || plen > 128 || plen % 8 != 0 || BN_num_bytes(q.get()) > 20)
    return DST_R_INVALIDPUBLICKEY;
  if (umo_buffer_availablelength(data) < 21 + 3 * plen) return UMO_R_NOSPACE;
  std::vector<unsigned char> b;
  umo_buffer_putuint8(data, uint8_t((plen - 64) / 8));
  bn_bytes(q.get(), 20, &b);
  umo_buffer_putmem(data, b.data(), 20);
  for (const BIGNUM *v : {p.get(), g.get(), y.get()}) {
    // g and y may be shorter than p and are padded to its length, since dsa_fromdns finds the
    // numbers by their offset alone.
    bn_bytes(v, plen, &b);
    if (b.size() != plen) return DST_R_INVALIDPUBLICKEY;
    umo_buffer_putmem(data, b.data(), unsigned(plen));
  }
  return UMO_R_SUCCESS;
}

umo_result_t dsa_generate(dst_key_t *key, unsigned int bits, unsigned int,
                          dst_progress_t callback) {
  // Multiples of 64 bits are multiples of 8 bytes, the step that the size byte of the DNS form can
  // express.
  if (bits < DNS_KEY_DSAMINBITS || bits > DNS_KEY_DSAMAXBITS || bits % 64 != 0)
    return DST_R_INVALIDPARAM;
  lib_ref lib;
  pctx_ptr pctx(EVP_PKEY_CTX_new_from_name(lib.ctx(), "DSA", nullptr));
  if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1) {
    drain_errors();
    return DST_R_NOCRYPTO;
  }
  // DNS DSA keys have a 160-bit subprime: the FIPS 186-2 kind of parameters.
  char type[] = "fips186_2";
  // The array only points at type, so both must live until the key step below, which uses them a
  // second time.
  OSSL_PARAM prm[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
                      OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(pctx.get(), prm) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), int(bits)) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) != 1) {
    drain_errors();
    return DST_R_INVALIDPARAM;
  }
  set_progress(pctx.get(), &callback);
  EVP_PKEY *params = nullptr;
  if (EVP_PKEY_paramgen(pctx.get(), &params) != 1) {
    drain_errors();
    return DST_R_CRYPTOFAILURE;
  }
  // Owns the parameter object from here on. The key generated from it is a separate object, so
  // freeing the parameters at the end leaves that key intact.
  pkey_ptr hold(params);
  pctx_ptr kctx(EVP_PKEY_CTX_new_from_pkey(lib.ctx(), params, nullptr));
  EVP_PKEY *pkey = nullptr;
  // The key step checks the parameters by their kind too.
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 ||
      EVP_PKEY_CTX_set_params(kctx.get(), prm) != 1 || EVP_PKEY_keygen(kctx.get(), &pkey) != 1) {
    drain_errors();
    return DST_R_CRYPTOFAILURE;
  }
  set_pair(key, pkey, &lib);
  key->size = bits;
  return UMO_R_SUCCESS;
}

unsigned int dsa_sigsize(const dst_key_t *) { return DNS_SIG_DSASIGSIZE; }

bool dsa_compare(const dst_key_t *k1, const dst_key_t *k2) {
  return bn_compare(k1, k2, OSSL_PKEY_PARAM_PRIV_KEY);
}

umo_result_t dsa_tofile(const dst_key_t *key, dst_privfields_t *fields) {
  static const struct {
    const char *tag, *param;
  } map[] = {
      {"Prime(p)", OSSL_PKEY_PARAM_FFC_P},        {"Subprime(q)", OSSL_PKEY_PARAM_FFC_Q},
      {"Base(g)", OSSL_PKEY_PARAM_FFC_G},         {"Private_value(x)", OSSL_PKEY_PARAM_PRIV_KEY},
      {"Public_value(y)", OSSL_PKEY_PARAM_PUB_KEY},
  };
  for (const auto &m : map) {
    // Each of the five values is needed to rebuild the pair in dsa_parse, so one that is missing,
    // as x is in a public-only key, makes the whole write fail.
    bn_ptr b = get_bn(key->pkey, m.param);
    if (!b) {
      drain_errors();
      return DST_R_NOTPRIVATEKEY;
    }
    put_bn(fields, m.tag, b.get());
  }
  return UMO_R_SUCCESS;
}

// The FFC public values of the key read from the public file must be the
// file's; then the pair is made from them.
umo_result_t ffc_parse(dst_key_t *key, const dst_privfields_t *fields, const char *type,
                       const char *const *known, const char *const *tags,
                       const char *const *params, int ntags) {
  // known is passed as the required list too, so each listed field has to be present exactly once
  // and the lookups below cannot return null.
  umo_result_t r = dst__privfield_check(fields, known, known);
  if (r != UMO_R_SUCCESS) return r;
  std::unique_ptr<OSSL_PARAM_BLD, bld_free_t> bld(OSSL_PARAM_BLD_new());
  // Holds the numbers until pkey_fromparams has run: the builder has only their addresses, and v
  // itself ends with each turn of the loop.
  std::vector<bn_ptr> keep;
  for (int i = 0; i < ntags; i++) {
    bn_ptr v = bn_from(*dst__privfield_find(fields, tags[i]));
    if (!v) return DST_R_INVALIDPRIVATEKEY;
    // The private value is the one field that the public key cannot confirm; the others must match
    // it. params and tags run in parallel, so both must list the values in the same order.
    if (strcmp(params[i], OSSL_PKEY_PARAM_PRIV_KEY) != 0) {
      bn_ptr pub = get_bn(key->pkey, params[i]);
      if (!pub || BN_cmp(pub.get(), v.get()) != 0) {
        drain_errors();
        return DST_R_INVALIDPRIVATEKEY;
      }
    }
    OSSL_PARAM_BLD_push_BN(bld.get(), params[i], v.get());
    keep.push_back(std::move(v));
  }
  // DSA signs, in the thread's context; Diffie-Hellman pairs stay with the
  // public keys they meet.
  lib_ref lib(strcmp(type, "DSA") == 0);
  EVP_PKEY *pkey = pkey_fromparams(lib.ctx(), type, bld.get(), true);
  if (pkey == nullptr) return DST_R_INVALIDPRIVATEKEY;
  set_pair(key, pkey, &lib);
  return UMO_R_SUCCESS;
}

umo_result_t dsa_parse(dst_key_t *key, const dst_privfields_t *fields) {
  static const char *const tags[] = {"Prime(p)", "Subprime(q)", "Base(g)", "Private_value(x)",
                                     "Public_value(y)", nullptr};
  static const char *const params[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q,
                                       OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PRIV_KEY,
                                       OSSL_PKEY_PARAM_PUB_KEY};
  return ffc_parse(key, fields, "DSA", tags, tags, params, 5);
}

// --- Diffie-Hellman -------------------------------------------------------------

// The well-known groups of RFC 2539 (by index) with generator 2.
BIGNUM *wellknown_prime(unsigned int index) {
  // Passing null makes the library allocate the prime, so the caller owns the result and must free
  // it.
  switch (index) {
    case 1: return BN_get_rfc2409_prime_768(nullptr);
    case 2: return BN_get_rfc2409_prime_1024(nullptr);
    case 3: return BN_get_rfc3526_prime_1536(nullptr);
    default: return nullptr;
  }
}

unsigned int wellknown_index(const BIGNUM *p, const BIGNUM *g) {
  // The group numbers stand for generator 2 as well as for the prime. A known prime with another
  // generator gives 0, and dh_todns then writes both numbers in full.
  if (!BN_is_word(g, 2)) return 0;
  for (unsigned int i = 1; i <= 3; i++) {
    bn_ptr w(wellknown_prime(i));
    if (w && BN_cmp(w.get(), p) == 0) return i;
  }
  return 0;
}

EVP_PKEY *dh_key(const BIGNUM *p, const BIGNUM *g, const BIGNUM *pub, const BIGNUM *priv) {
  // pub and priv may both be null: the result then holds only p and g, which dh_generate uses as
  // its parameters. Everything is made in dst__libctx, because Diffie-Hellman pairs have to work
  // together with the public keys there.
  std::unique_ptr<OSSL_PARAM_BLD, bld_free_t> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g);
  if (pub != nullptr) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub);
  if (priv != nullptr) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv);
  return pkey_fromparams(dst__libctx, "DH", bld.get(), priv != nullptr);
}

umo_result_t dh_fromdns(dst_key_t *key, umo_region_t *data) {
  const unsigned char *p = data->base, *end = data->base + data->length;
  // Reads one field, a two-byte length and that many bytes, and moves p on. It returns false when
  // fewer bytes are left than the length promises.
  auto take = [&](size_t *len, const unsigned char **v) {
    if (end - p < 2) return false;
    *len = size_t(p[0]) << 8 | p[1];
    p += 2;
    if (size_t(end - p) < *len) return false;
    *v = p;
    p += *len;
    return true;
  };
  size_t plen, glen, ylen;
  const unsigned char *pv, *gv, *yv;
  // An empty generator passes here, as it is allowed for a numbered group; the prime and the
  // public value must not be empty. p != end refuses bytes after the third field.
  if (!take(&plen, &pv) || !take(&glen, &gv) || !take(&ylen, &yv) || p != end || plen == 0 ||
      ylen == 0)
    return DST_R_INVALIDPUBLICKEY;
  bn_ptr prime, gen;
  // A prime of one or two bytes is not a prime but the number of a well-known group. For 02 the
  // 1024-bit prime is used, with generator 2 unless the record gives one.
  if (plen == 1 || plen == 2) {
    unsigned int index = plen == 1 ? pv[0] : unsigned(pv[0]) << 8 | pv[1];
    prime.reset(wellknown_prime(index));
    if (!prime) return DST_R_INVALIDPUBLICKEY;
    gen.reset(BN_new());
    INSIST(gen != nullptr);
    if (glen == 0)
      BN_set_word(gen.get(), 2);
    else
      gen = bn_from(gv, glen);
  } else {
    if (glen == 0) return DST_R_INVALIDPUBLICKEY;
    prime = bn_from(pv, plen);
    gen = bn_from(gv, glen);
  }
  bn_ptr y = bn_from(yv, ylen);
  if (!prime || !gen || !y || BN_num_bits(prime.get()) > DNS_KEY_DHMAXBITS)
    return DST_R_INVALIDPUBLICKEY;
  EVP_PKEY *pkey = dh_key(prime.get(), gen.get(), y.get(), nullptr);
  if (pkey == nullptr) return DST_R_INVALIDPUBLICKEY;
  pkey_destroy(key);
  key->pkey = pkey;
  key->size = unsigned(BN_num_bits(prime.get()));
  return UMO_R_SUCCESS;
}

umo_result_t dh_todns(const dst_key_t *key, umo_buffer_t *data) {
  bn_ptr p = get_bn(key->pkey, OSSL_PKEY_PARAM_FFC_P), g = get_bn(key->pkey, OSSL_PKEY_PARAM_FFC_G),
         y = get_bn(key->pkey, OSSL_PKEY_PARAM_PUB_KEY);
  if (!p || !g || !y) {
    drain_errors();
    return DST_R_INVALIDPUBLICKEY;
  }
  std::vector<unsigned char> pb, gb, yb;
  unsigned int index = wellknown_index(p.get(), g.get());
  if (index != 0) {
    // The generator stays empty in this form. For group 2 the record is 00 01 02, then 00 00, then
    // the length and bytes of the public value; dh_fromdns fills in the generator 2 again.
    pb.assign(1, uint8_t(index));  // a well-known group goes by its number
  } else {
    bn_bytes(p.get(), 0, &pb);
    bn_bytes(g.get(), 0, &gb);
  }
  bn_bytes(y.get(), 0, &yb);
  // Six bytes for the three two-byte lengths, which are written for an empty generator as well.
  if (umo_buffer_availablelength(data) < 6 + pb.size() + gb.size() + yb.size())
    return UMO_R_NOSPACE;
  for (const auto *v : {&pb, &gb, &yb}) {
    umo_buffer_putuint16(data, uint16_t(v->size()));
    if (!v->empty()) umo_buffer_putmem(data, v->data(), unsigned(v->size()));
  }
  return UMO_R_SUCCESS;
}

umo_result_t dh_generate(dst_key_t *key, unsigned int bits, unsigned int param,
                         dst_progress_t callback) {
  if (bits > DNS_KEY_DHMAXBITS) return DST_R_INVALIDPARAM;
  unsigned int generator = param == 0 ? 2 : param;
  EVP_PKEY *params = nullptr;
  // For these sizes the known group is used at once, which avoids the slow search for a safe
  // prime. Other sizes or generators take the branch below, and both leave p and g in params.
  if (generator == 2 && (bits == 768 || bits == 1024 || bits == 1536)) {
    bn_ptr p(wellknown_prime(bits == 768 ? 1 : bits == 1024 ? 2 : 3)), g(BN_new());
    INSIST(p != nullptr && g != nullptr);
    BN_set_word(g.get(), 2);
    params = dh_key(p.get(), g.get(), nullptr, nullptr);
    if (params == nullptr) return DST_R_CRYPTOFAILURE;
  } else {
    pctx_ptr pctx(EVP_PKEY_CTX_new_from_name(dst__libctx, "DH", nullptr));
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1) {
      drain_errors();
      return DST_R_NOCRYPTO;
    }
    char type[] = "generator";  // a safe prime for the given generator
    OSSL_PARAM prm[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
                        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(pctx.get(), prm) != 1 ||
        EVP_PKEY_CTX_set_dh_paramgen_prime_len(pctx.get(), int(bits)) != 1 ||
        EVP_PKEY_CTX_set_dh_paramgen_generator(pctx.get(), int(generator)) != 1) {
      drain_errors();
      return DST_R_INVALIDPARAM;
    }
    set_progress(pctx.get(), &callback);
    if (EVP_PKEY_paramgen(pctx.get(), &params) != 1) {
      drain_errors();
      return DST_R_CRYPTOFAILURE;
    }
  }
  pkey_ptr hold(params);
  pctx_ptr kctx(EVP_PKEY_CTX_new_from_pkey(dst__libctx, params, nullptr));
  EVP_PKEY *pkey = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &pkey) != 1) {
    drain_errors();
    return DST_R_CRYPTOFAILURE;
  }
  // Done by hand and not through set_pair, because the pair is made in dst__libctx and has no
  // thread context to hand over; this call leaves key->lib null.
  pkey_destroy(key);
  key->pkey = pkey;
  key->priv = true;
  key->size = unsigned(EVP_PKEY_get_bits(pkey));
  return UMO_R_SUCCESS;
}

bool dh_compare(const dst_key_t *k1, const dst_key_t *k2) {
  return bn_compare(k1, k2, OSSL_PKEY_PARAM_PRIV_KEY);
}

umo_result_t dh_computesecret(const dst_key_t *pub, const dst_key_t *priv,
                              umo_buffer_t *secret) {
  // A shared secret exists only within one group, so both keys must have the same prime and
  // generator.
  if (pub->pkey == nullptr || priv->pkey == nullptr ||
      EVP_PKEY_parameters_eq(pub->pkey, priv->pkey) != 1) {
    drain_errors();
    return DST_R_KEYCANNOTCOMPUTESECRET;
  }
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(dst__libctx, priv->pkey, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub->pkey) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    drain_errors();
    return DST_R_COMPUTESECRETFAILURE;
  }
  // Wipes the secret on every way out, including the one where the caller's buffer is too small.
  dst_secret_bytes out;
  out.v.resize(len);
  if (EVP_PKEY_derive(ctx.get(), out.v.data(), &len) != 1) {
    drain_errors();
    return DST_R_COMPUTESECRETFAILURE;
  }
  if (umo_buffer_availablelength(secret) < len) return UMO_R_NOSPACE;
  umo_buffer_putmem(secret, out.v.data(), unsigned(len));
  return UMO_R_SUCCESS;
}

umo_result_t dh_tofile(const dst_key_t *key, dst_privfields_t *fields) {
  static const struct {
    const char *tag, *param;
  } map[] = {
      {"Prime(p)", OSSL_PKEY_PARAM_FFC_P},
      {"Generator(g)", OSSL_PKEY_PARAM_FFC_G},
      {"Private_value(x)", OSSL_PKEY_PARAM_PRIV_KEY},
      {"Public_value(y)", OSSL_PKEY_PARAM_PUB_KEY},
  };
  for (const auto &m : map) {
    bn_ptr b = get_bn(key->pkey, m.param);
    if (!b) {
      drain_errors();
      return DST_R_NOTPRIVATEKEY;
    }
    put_bn(fields, m.tag, b.get());
  }
  return UMO_R_SUCCESS;
}

umo_result_t dh_parse(dst_key_t *key, const dst_privfields_t *fields) {
  static const char *const tags[] = {"Prime(p)", "Generator(g)", "Private_value(x)",
                                     "Public_value(y)", nullptr};
  // Same order as tags: ffc_parse pairs the two lists by index.
  static const char *const params[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_G,
                                       OSSL_PKEY_PARAM_PRIV_KEY, OSSL_PKEY_PARAM_PUB_KEY};
  return ffc_parse(key, fields, "DH", tags, tags, params, 4);
}

// --- ECDSA ----------------------------------------------------------------------------

const char *ec_group(unsigned int alg) {
  return alg == DST_ALG_ECDSA256 ? "P-256" : "P-384";
}
size_t ec_width(unsigned int alg) { return alg == DST_ALG_ECDSA256 ? 32 : 48; }

EVP_PKEY *ec_key(OSSL_LIB_CTX *lc, unsigned int alg, const unsigned char *xy, const BIGNUM *priv) {
  size_t w = ec_width(alg);
  // The DNS form is bare x and y, while the library expects a format byte in front: 1 + 64 = 65
  // bytes for P-256 and 97 for P-384.
  std::vector<unsigned char> point(1 + 2 * w);
  point[0] = 0x04;  // uncompressed
  memcpy(point.data() + 1, xy, 2 * w);
  std::unique_ptr<OSSL_PARAM_BLD, bld_free_t> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, ec_group(alg), 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                   point.size());
  if (priv != nullptr) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv);
  return pkey_fromparams(lc, "EC", bld.get(), priv != nullptr);
}

umo_result_t ec_fromdns(dst_key_t *key, umo_region_t *data) {
  // The record has no size or curve field: the curve follows from the algorithm, so 64 bytes are
  // the one length accepted for P-256 and 96 for P-384.
  if (data->length != 2 * ec_width(key->alg)) return DST_R_INVALIDPUBLICKEY;
  EVP_PKEY *pkey = ec_key(dst__libctx, key->alg, data->base, nullptr);
  if (pkey == nullptr) return DST_R_INVALIDPUBLICKEY;
  pkey_destroy(key);
  key->pkey = pkey;
  key->size = key->alg == DST_ALG_ECDSA256 ? 256 : 384;
  return UMO_R_SUCCESS;
}

umo_result_t ec_todns(const dst_key_t *key, umo_buffer_t *data) {
  size_t w = ec_width(key->alg);
  bn_ptr x = get_bn(key->pkey, OSSL_PKEY_PARAM_EC_PUB_X), y = get_bn(key->pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!x || !y) {
    // Keys held by an engine give only the encoded point.
    drain_errors();
    unsigned char *point = nullptr;
    // The library returns an allocated copy, freed below on both outcomes, and a length of 0 on
    // failure. Its first byte 04 marks an uncompressed point and is not part of the DNS form.
    size_t len = EVP_PKEY_get1_encoded_public_key(key->pkey, &point);
    umo_result_t r = DST_R_INVALIDPUBLICKEY;
    if (point != nullptr && len == 1 + 2 * w && point[0] == 0x04)
      r = umo_buffer_putmemc(data, point + 1, unsigned(2 * w));
    OPENSSL_free(point);
    drain_errors();
    return r;
  }
  if (umo_buffer_availablelength(data) < 2 * w) return UMO_R_NOSPACE;
  std::vector<unsigned char> b;
  bn_bytes(x.get(), w, &b);
  // bn_bytes grows its output for a number that is too long, so a different size means that the
  // coordinate does not belong to this curve.
  if (b.size() != w) return DST_R_INVALIDPUBLICKEY;
  umo_buffer_putmem(data, b.data(), unsigned(w));
  bn_bytes(y.get(), w, &b);
  if (b.size() != w) return DST_R_INVALIDPUBLICKEY;
  umo_buffer_putmem(data, b.data(), unsigned(w));
  return UMO_R_SUCCESS;
}

umo_result_t ec_generate(dst_key_t *key, unsigned int, unsigned int, dst_progress_t callback) {
  lib_ref lib;
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(lib.ctx(), "EC", nullptr));
  char group[16];
  // Copied because OSSL_PARAM_construct_utf8_string takes a pointer to writable characters. The
  // size 0 passed with it lets the library measure the string itself.
  snprintf(group, sizeof(group), "%s", ec_group(key->alg));
  OSSL_PARAM prm[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), prm) != 1) {
    drain_errors();
    return DST_R_NOCRYPTO;
  }
  set_progress(ctx.get(), &callback);
  EVP_PKEY *pkey = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &pkey) != 1) {
    drain_errors();
    return DST_R_CRYPTOFAILURE;
  }
  set_pair(key, pkey, &lib);
  key->size = key->alg == DST_ALG_ECDSA256 ? 256 : 384;
  return UMO_R_SUCCESS;
}

unsigned int ec_sigsize(const dst_key_t *key) { return unsigned(2 * ec_width(key->alg)); }

bool ec_compare(const dst_key_t *k1, const dst_key_t *k2) {
  return bn_compare(k1, k2, OSSL_PKEY_PARAM_PRIV_KEY);
}

umo_result_t ec_tofile(const dst_key_t *key, dst_privfields_t *fields) {
  bn_ptr d = get_bn(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!d) {
    drain_errors();
    return DST_R_NOTPRIVATEKEY;
  }
  // Padded to the curve's width, so the field is 32 bytes for P-256 and 48 for P-384 even when the
  // scalar begins with zero bytes.
  put_bn(fields, "PrivateKey", d.get(), ec_width(key->alg));
  return UMO_R_SUCCESS;
}

umo_result_t ec_parse(dst_key_t *key, const dst_privfields_t *fields) {
  static const char *const known[] = {"PrivateKey", nullptr};
  umo_result_t r = dst__privfield_check(fields, known, known);
  if (r != UMO_R_SUCCESS) return r;
  const dst_secret_bytes *pk = dst__privfield_find(fields, "PrivateKey");
  // The scalar is a number: writers that print it without its leading zero bytes
  // (one key in 256 lacks the first byte) give a shorter value, which is padded
  // here; a longer one is taken only when it has zeros in front.
  size_t width = ec_width(key->alg), skip = 0;
  while (pk->v.size() - skip > width && pk->v[skip] == 0) skip++;
  // For P-256, 31 bytes get one zero in front; 33 bytes with a leading zero skip it and leave 32;
  // 33 bytes without one stay too long and are refused, as is an empty value.
  size_t len = pk->v.size() - skip;
  if (len == 0 || len > width) return DST_R_INVALIDPRIVATEKEY;
  dst_secret_bytes scalar;
  scalar.v.assign(width - len, 0);
  scalar.v.insert(scalar.v.end(), pk->v.begin() + ptrdiff_t(skip), pk->v.end());
  bn_ptr d = bn_from(scalar);
  // The public point is taken from dnsdata, the key data of the public record, so the caller must
  // have stored that before parsing the private file.
  if (!d || key->dnsdata.v.size() != 2 * ec_width(key->alg)) return DST_R_INVALIDPRIVATEKEY;
  lib_ref lib;
  EVP_PKEY *pkey = ec_key(lib.ctx(), key->alg, key->dnsdata.v.data(), d.get());
  if (pkey == nullptr) return DST_R_INVALIDPRIVATEKEY;
  // The private scalar must belong to the public point of the public file.
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(lib.ctx(), pkey, nullptr));
  // key->pkey is still the old public key here, so a scalar that does not fit leaves the key
  // unchanged; the new EVP_PKEY is not owned by anything yet and has to be freed by hand.
  if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    drain_errors();
    EVP_PKEY_free(pkey);
    return DST_R_INVALIDPRIVATEKEY;
  }
  set_pair(key, pkey, &lib);
  return UMO_R_SUCCESS;
}

// --- EdDSA --------------------------------------------------------------------------

const char *ed_name(unsigned int alg) { return alg == DST_ALG_ED25519 ? "ED25519" : "ED448"; }
// Serves for public and private keys alike, because the raw forms of both have the same length in
// each of the two algorithms.
size_t ed_keylen(unsigned int alg) {
  return alg == DST_ALG_ED25519 ? DNS_KEY_ED25519SIZE : DNS_KEY_ED448SIZE;
}

umo_result_t ed_fromdns(dst_key_t *key, umo_region_t *data) {
  if (data->length != ed_keylen(key->alg)) return DST_R_INVALIDPUBLICKEY;
  EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key_ex(dst__libctx, ed_name(key->alg), nullptr,
                                                  data->base, data->length);
  if (pkey == nullptr) {
    drain_errors();
    return DST_R_INVALIDPUBLICKEY;
  }
  pkey_destroy(key);
  key->pkey = pkey;
  // The encoded length in bits: 32 bytes for Ed25519 and 57 bytes for Ed448.
  key->size = key->alg == DST_ALG_ED25519 ? 256 : 456;
  return UMO_R_SUCCESS;
}

umo_result_t ed_todns(const dst_key_t *key, umo_buffer_t *data) {
  // Goes in as the room offered to the library and comes back as the length written, which is why
  // it is compared again after the call.
  size_t len = ed_keylen(key->alg);
  unsigned char buf[64];
  if (EVP_PKEY_get_raw_public_key(key->pkey, buf, &len) != 1 || len != ed_keylen(key->alg)) {
    drain_errors();
    return DST_R_INVALIDPUBLICKEY;
  }
  return umo_buffer_putmemc(data, buf, unsigned(len));
}

umo_result_t ed_generate(dst_key_t *key, unsigned int, unsigned int, dst_progress_t callback) {
  lib_ref lib;
  pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(lib.ctx(), ed_name(key->alg), nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
    drain_errors();
    return DST_R_NOCRYPTO;
  }
  set_progress(ctx.get(), &callback);
  EVP_PKEY *pkey = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &pkey) != 1) {
    drain_errors();
    return DST_R_CRYPTOFAILURE;
  }
  set_pair(key, pkey, &lib);
  key->size = key->alg == DST_ALG_ED25519 ? 256 : 456;
  return UMO_R_SUCCESS;
}

unsigned int ed_sigsize(const dst_key_t *key) {
  return key->alg == DST_ALG_ED25519 ? DNS_SIG_ED25519SIZE : DNS_SIG_ED448SIZE;
}

// Nothing to prepare: ed_adddata collects the message in dctx->data, and the library context is
// set up when signing or verifying.
umo_result_t ed_createctx(dst_context_t *) { return UMO_R_SUCCESS; }

umo_result_t ed_adddata(dst_context_t *dctx, const umo_region_t *data) {
  // The message is kept whole, so memory grows with the data added. EdDSA runs over the message
  // itself, and a digest computed along the way would not do.
  dctx->data.insert(dctx->data.end(), data->base, data->base + data->length);
  return UMO_R_SUCCESS;
}

umo_result_t ed_sign(dst_context_t *dctx, umo_buffer_t *sig) {
  const dst_key_t *key = dctx->key;
  size_t len = ed_sigsize(key);
  // Must come before signing, because the library writes straight into the free part of the
  // buffer. umo_buffer_add then counts those bytes as used, and after a failure the buffer's
  // length is unchanged.
  if (umo_buffer_availablelength(sig) < len) return UMO_R_NOSPACE;
  std::unique_ptr<EVP_MD_CTX, mdctx_free_t> md(EVP_MD_CTX_new());
  INSIST(md != nullptr);
  // The digest arguments are null because EdDSA fixes its own hash; naming one would make the call
  // fail.
  if (EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, key_libctx(key), nullptr, key->pkey,
                            nullptr) != 1 ||
      EVP_DigestSign(md.get(), umo_buffer_used(sig), &len, dctx->data.data(),
                     dctx->data.size()) != 1) {
    drain_errors();
    return DST_R_SIGNFAILURE;
  }
  umo_buffer_add(sig, unsigned(len));
  return UMO_R_SUCCESS;
}

umo_result_t ed_verify(dst_context_t *dctx, unsigned int, const umo_region_t *sig) {
  const dst_key_t *key = dctx->key;
  // Ed25519 and Ed448 signatures have one fixed length each, so another length is refused before
  // any arithmetic.
  if (sig->length != ed_sigsize(key)) return DST_R_VERIFYFAILURE;
  std::unique_ptr<EVP_MD_CTX, mdctx_free_t> md(EVP_MD_CTX_new());
  INSIST(md != nullptr);
  if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, key_libctx(key), nullptr, key->pkey,
                              nullptr) != 1 ||
      EVP_DigestVerify(md.get(), sig->base, sig->length, dctx->data.data(),
                       dctx->data.size()) != 1) {
    drain_errors();
    return DST_R_VERIFYFAILURE;
  }
  return UMO_R_SUCCESS;
}

bool ed_compare(const dst_key_t *k1, const dst_key_t *k2) {
  if (k1->pkey == nullptr || k2->pkey == nullptr || EVP_PKEY_eq(k1->pkey, k2->pkey) != 1) {
    drain_errors();
    return false;
  }
  // As in bn_compare, a pair and its public-only counterpart are unequal; two public-only keys are
  // equal at this point.
  if (!k1->priv || !k2->priv) return k1->priv == k2->priv;
  unsigned char a[64], b[64];
  size_t la = sizeof(a), lb = sizeof(b);
  bool ok = EVP_PKEY_get_raw_private_key(k1->pkey, a, &la) == 1 &&
            EVP_PKEY_get_raw_private_key(k2->pkey, b, &lb) == 1;
  bool same = ok ? la == lb && CRYPTO_memcmp(a, b, la) == 0 : k1->label == k2->label;
  drain_errors();
  // Both buffers may hold private keys, so they are wiped after the comparison, whatever it gave.
  OPENSSL_cleanse(a, sizeof(a));
  OPENSSL_cleanse(b, sizeof(b));
  return same;
}

umo_result_t ed_tofile(const dst_key_t *key, dst_privfields_t *fields) {
  unsigned char buf[64];
  size_t len = sizeof(buf);
  // Fails for a key that has no private part or does not hand it out, which is then reported as
  // not being a private key.
  if (EVP_PKEY_get_raw_private_key(key->pkey, buf, &len) != 1) {
    drain_errors();
    return DST_R_NOTPRIVATEKEY;
  }
  dst__privfield_add(fields, "PrivateKey", buf, len);
  OPENSSL_cleanse(buf, sizeof(buf));
  return UMO_R_SUCCESS;
}

umo_result_t ed_parse(dst_key_t *key, const dst_privfields_t *fields) {
  static const char *const known[] = {"PrivateKey", nullptr};
  umo_result_t r = dst__privfield_check(fields, known, known);
  if (r != UMO_R_SUCCESS) return r;
  const dst_secret_bytes *pk = dst__privfield_find(fields, "PrivateKey");
  // Raw keys are byte strings, not numbers, so a short value is refused instead of being padded as
  // in ec_parse.
  if (pk->v.size() != ed_keylen(key->alg)) return DST_R_INVALIDPRIVATEKEY;
  lib_ref lib;
  EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key_ex(lib.ctx(), ed_name(key->alg), nullptr,
                                                   pk->v.data(), pk->v.size());
  if (pkey == nullptr) {
    drain_errors();
    return DST_R_INVALIDPRIVATEKEY;
  }
  // The public key follows from the private one: it must be the public file's.
  if (key->pkey == nullptr || EVP_PKEY_eq(key->pkey, pkey) != 1) {
    drain_errors();
    EVP_PKEY_free(pkey);
    return DST_R_INVALIDPRIVATEKEY;
  }
  set_pair(key, pkey, &lib);
  return UMO_R_SUCCESS;
}

// --- Tables ---------------------------------------------------------------------------

const dst_ops rsa_ops = {
    rsa_todns,         rsa_fromdns,  rsa_generate,   rsa_compare, pkey_paramcompare,
    digest_createctx,  nullptr,      digest_adddata, digest_sign, digest_verify,
    nullptr,           rsa_sigsize,  rsa_tofile,     rsa_parse,   pkey_destroy,
};
// Positional, in the field order of dst_ops, as are the tables around it. RSA, DSA and ECDSA share
// the digest functions, which tell the algorithms apart by key->alg.
const dst_ops dsa_ops = {
    dsa_todns,         dsa_fromdns,  dsa_generate,   dsa_compare, pkey_paramcompare,
    digest_createctx,  nullptr,      digest_adddata, digest_sign, digest_verify,
    nullptr,           dsa_sigsize,  dsa_tofile,     dsa_parse,   pkey_destroy,
};
// Diffie-Hellman only agrees on secrets: the context, signing, verifying and sigsize entries are
// null, and computesecret is set in this table alone.
const dst_ops dh_ops = {
    dh_todns,  dh_fromdns, dh_generate, dh_compare,       pkey_paramcompare,
    nullptr,   nullptr,    nullptr,     nullptr,          nullptr,
    dh_computesecret,      nullptr,     dh_tofile,        dh_parse,
    pkey_destroy,
};
const dst_ops ec_ops = {
    ec_todns,          ec_fromdns,  ec_generate,    ec_compare,  pkey_paramcompare,
    digest_createctx,  nullptr,     digest_adddata, digest_sign, digest_verify,
    nullptr,           ec_sigsize,  ec_tofile,      ec_parse,    pkey_destroy,
};
// paramcompare is null, since an EdDSA algorithm number already fixes the curve and there are no
// parameters to compare.
const dst_ops ed_ops = {
    ed_todns,     ed_fromdns, ed_generate, ed_compare, nullptr,
    ed_createctx, nullptr,    ed_adddata,  ed_sign,    ed_verify,
    nullptr,      ed_sigsize, ed_tofile,   ed_parse,   pkey_destroy,
};

bool keymgmt_ok(const char *name) {
  // Fetched only to learn whether a provider offers the key type; the handle is released at once.
  EVP_KEYMGMT *km = EVP_KEYMGMT_fetch(dst__libctx, name, nullptr);
  if (km == nullptr) {
    drain_errors();
    return false;
  }
  EVP_KEYMGMT_free(km);
  return true;
}


}  // namespace

void dst__openssl_probe(void) {
  // Releases the digests of an earlier probe, so probing again does not leak them.
  dst__openssl_cleanup();
  for (int i = 0; i < MD_COUNT; i++) mds[i] = fetch_md(dst__libctx, md_names[i]);
  const EVP_MD *md_md5 = mds[MD_MD5], *md_sha1 = mds[MD_SHA1], *md_sha256 = mds[MD_SHA256],
               *md_sha384 = mds[MD_SHA384], *md_sha512 = mds[MD_SHA512];
  bool rsa = keymgmt_ok("RSA"), dsa = keymgmt_ok("DSA"), ec = keymgmt_ok("EC");
  for (bool &b : alg_ok) b = false;
  alg_ok[DST_ALG_RSAMD5] = rsa && md_md5 != nullptr;
  // An algorithm counts as supported when both its key type and its digest are there: without
  // SHA-1, for example, the two RSA/SHA-1 numbers and both DSA numbers are off while RSA/SHA-256
  // stays on.
  alg_ok[DST_ALG_RSASHA1] = alg_ok[DST_ALG_NSEC3RSASHA1] = rsa && md_sha1 != nullptr;
  alg_ok[DST_ALG_RSASHA256] = rsa && md_sha256 != nullptr;
  alg_ok[DST_ALG_RSASHA512] = rsa && md_sha512 != nullptr;
  alg_ok[DST_ALG_DSA] = alg_ok[DST_ALG_NSEC3DSA] = dsa && md_sha1 != nullptr;
  // Diffie-Hellman and the EdDSA algorithms depend on the key type alone, as no separate digest is
  // fetched for them.
  alg_ok[DST_ALG_DH] = keymgmt_ok("DH");
  alg_ok[DST_ALG_ECDSA256] = ec && md_sha256 != nullptr;
  alg_ok[DST_ALG_ECDSA384] = ec && md_sha384 != nullptr;
  alg_ok[DST_ALG_ED25519] = keymgmt_ok("ED25519");
  alg_ok[DST_ALG_ED448] = keymgmt_ok("ED448");
}

void dst__openssl_cleanup(void) {
  for (EVP_MD *&md : mds) {
    if (md != nullptr) EVP_MD_free(md);
    md = nullptr;
  }
  for (bool &b : alg_ok) b = false;
}

void dst__ctxpool_flush(dst_key_t *key) {
  if (key->ctxpool == nullptr) return;
  // Covers the pooled contexts only. One that a thread has taken out is not in the lists;
  // pkeyctx_give compares its EVP_PKEY with the key's when it comes back.
  std::lock_guard<std::mutex> g(key->ctxpool->lock);
  for (auto *pool : {&key->ctxpool->sign, &key->ctxpool->verify}) {
    for (EVP_PKEY_CTX *c : *pool) EVP_PKEY_CTX_free(c);
    pool->clear();
    pool->shrink_to_fit();
  }
}

// For a caller that frees pkey itself; pkey_destroy already does this step, and a second call
// finds null and does nothing.
void dst__key_droplib(dst_key_t *key) { threadlib_detach(&key->lib); }

// The range test comes first because alg is used as an index, so a number beyond the table is
// simply unsupported.
bool dst__openssl_supported(unsigned int alg) { return alg < DST_MAX_ALGS && alg_ok[alg]; }

const dst_ops *dst__openssl_ops(unsigned int alg) {
  // Decided by the last probe: before dst__openssl_probe has run, or after the cleanup, every
  // algorithm gives null here.
  if (!dst__openssl_supported(alg)) return nullptr;
  switch (alg) {
    case DST_ALG_RSAMD5:
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_RSASHA256:
    case DST_ALG_RSASHA512: return &rsa_ops;
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA: return &dsa_ops;
    case DST_ALG_DH: return &dh_ops;
    case DST_ALG_ECDSA256:
    case DST_ALG_ECDSA384: return &ec_ops;
    case DST_ALG_ED25519:
    case DST_ALG_ED448: return &ed_ops;
    default: return nullptr;
  }
}
