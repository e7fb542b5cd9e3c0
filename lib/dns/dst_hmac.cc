// HMAC keys (TSIG, the command channel's shared secrets): the key is the raw
// secret, in the KEY record and in the private file alike. A MAC may be
// truncated (dst_key_setbits); verification accepts a truncated MAC down to
// the RFC 8945 floor and compares in constant time.
#include <algorithm>

#include <umo/hmac.h>
#include <umo/random.h>
#include <umo/result.h>

#include "dst_internal.h"

namespace {

// Every algorithm number without a case of its own maps to SHA-512, so callers must already know
// that the number is an HMAC one; dst__hmac_ops passes its argument straight in here.
umo_digestalg_t digest_of(unsigned int alg) {
  switch (alg) {
    case DST_ALG_HMACMD5: return umo_digest_md5;
    case DST_ALG_HMACSHA1: return umo_digest_sha1;
    case DST_ALG_HMACSHA224: return umo_digest_sha224;
    case DST_ALG_HMACSHA256: return umo_digest_sha256;
    case DST_ALG_HMACSHA384: return umo_digest_sha384;
    default: return umo_digest_sha512;
  }
}

unsigned int maclen(const dst_key_t *key) { return umo_digest_length(digest_of(key->alg)); }

umo_result_t hmac_todns(const dst_key_t *key, umo_buffer_t *data) {
  if (key->secret.v.empty()) return UMO_R_SUCCESS;
  return umo_buffer_putmemc(data, key->secret.v.data(), unsigned(key->secret.v.size()));
}

umo_result_t hmac_fromdns(dst_key_t *key, umo_region_t *data) {
  // The whole region becomes the secret, so the size is a multiple of 8 bits. An empty region
  // gives an empty secret of size 0, which hmac_todns writes back as nothing.
  key->secret.v.assign(data->base, data->base + data->length);
  key->size = data->length * 8;
  return UMO_R_SUCCESS;
}

umo_result_t hmac_generate(dst_key_t *key, unsigned int bits, unsigned int, dst_progress_t) {
  if (bits == 0 || bits > 8 * 1024) return DST_R_INVALIDPARAM;
  // Rounded up to whole bytes: 125 bits take (125 + 7) / 8 = 16 bytes, all filled at random, while
  // key->size keeps 125.
  key->secret.v.resize((bits + 7) / 8);
  umo_random_buf(key->secret.v.data(), key->secret.v.size());
  key->size = bits;
  return UMO_R_SUCCESS;
}

bool hmac_compare(const dst_key_t *k1, const dst_key_t *k2) {
  // umo_safe_memequal takes one length for both buffers, so the sizes must be equal before it
  // runs.
  if (k1->secret.v.size() != k2->secret.v.size()) return false;
  return umo_safe_memequal(k1->secret.v.data(), k2->secret.v.data(), k1->secret.v.size());
}

umo_result_t hmac_createctx(dst_context_t *dctx) {
  const dst_key_t *key = dctx->key;
  umo_result_t r = umo_hmac_init(&dctx->hmac, digest_of(key->alg), key->secret.v.data(),
                                 key->secret.v.size());
  if (r != UMO_R_SUCCESS) return DST_R_NOCRYPTO;
  // Set once the HMAC state exists. Adding data, signing and verifying are refused without it, and
  // the last two clear it when the state is used up, so a context yields one result.
  dctx->hmac_live = true;
  return UMO_R_SUCCESS;
}

umo_result_t hmac_adddata(dst_context_t *dctx, const umo_region_t *data) {
  if (!dctx->hmac_live) return DST_R_CRYPTOFAILURE;
  umo_hmac_update(&dctx->hmac, data->base, data->length);
  return UMO_R_SUCCESS;
}

unsigned int hmac_sigsize(const dst_key_t *key) {
  unsigned int full = maclen(key);
  if (key->bits == 0) return full;
  // Partial bytes round up and the digest length is the cap: with SHA-256, 100 bits give 13 bytes
  // and 512 bits give 32.
  return std::min(full, (unsigned(key->bits) + 7) / 8);
}

umo_result_t hmac_sign(dst_context_t *dctx, umo_buffer_t *sig) {
  if (!dctx->hmac_live) return DST_R_SIGNFAILURE;
  unsigned int len = hmac_sigsize(dctx->key);
  // Checked before the MAC is finished, so after UMO_R_NOSPACE the context is still live and the
  // call can be repeated with a larger buffer.
  if (umo_buffer_availablelength(sig) < len) return UMO_R_NOSPACE;
  unsigned char mac[UMO_DIGEST_MAXLENGTH];
  umo_hmac_final(&dctx->hmac, mac);
  dctx->hmac_live = false;
  umo_buffer_putmem(sig, mac, len);
  OPENSSL_cleanse(mac, sizeof(mac));
  return UMO_R_SUCCESS;
}

umo_result_t hmac_verify(dst_context_t *dctx, unsigned int, const umo_region_t *sig) {
  if (!dctx->hmac_live) return DST_R_VERIFYFAILURE;
  const dst_key_t *key = dctx->key;
  unsigned int full = maclen(key);
  // Never fewer bytes than RFC 8945 allows (half the MAC, at least 80 bits)
  // nor than the key's own truncation.
  unsigned int floor = std::max(10u, (full + 1) / 2);
  // Without key->bits the floor is 10 bytes for MD5 (half of 16 is only 8) and 16 for SHA-256;
  // with SHA-256 and key->bits at 192 it rises to 24.
  if (key->bits != 0) floor = std::max(floor, std::min(full, (unsigned(key->bits) + 7) / 8));
  if (sig->length > full || sig->length < floor) {
    umo_hmac_invalidate(&dctx->hmac);
    dctx->hmac_live = false;
    return DST_R_VERIFYFAILURE;
  }
  bool ok = umo_hmac_verify(&dctx->hmac, sig->base, sig->length);
  dctx->hmac_live = false;
  return ok ? umo_result_t(UMO_R_SUCCESS) : DST_R_VERIFYFAILURE;
}

umo_result_t hmac_tofile(const dst_key_t *key, dst_privfields_t *fields) {
  dst__privfield_add(fields, "Key", key->secret.v.data(), key->secret.v.size());
  // Decimal text, the form hmac_parse reads back; 0 stands for an untruncated MAC.
  std::string bits = std::to_string(key->bits);
  dst__privfield_add(fields, "Bits", reinterpret_cast<const unsigned char *>(bits.data()),
                     bits.size());
  return UMO_R_SUCCESS;
}

umo_result_t hmac_parse(dst_key_t *key, const dst_privfields_t *fields) {
  static const char *const known[] = {"Key", "Bits", nullptr};
  static const char *const required[] = {"Key", nullptr};
  // Only "Key" is required: a file without "Bits" leaves key->bits as it was. key->secret must
  // already hold the public file's secret, since it is compared below and not set here.
  umo_result_t r = dst__privfield_check(fields, known, required);
  if (r != UMO_R_SUCCESS) return r;
  const dst_secret_bytes *secret = dst__privfield_find(fields, "Key");
  // The public file holds the secret too: both must agree.
  if (secret->v.size() != key->secret.v.size() ||
      !umo_safe_memequal(secret->v.data(), key->secret.v.data(), secret->v.size()))
    return DST_R_INVALIDPRIVATEKEY;
  const dst_secret_bytes *bits = dst__privfield_find(fields, "Bits");
  if (bits != nullptr) {
    unsigned long v = 0;
    if (bits->v.empty() || bits->v.size() > 5) return DST_R_INVALIDPRIVATEKEY;
    for (unsigned char c : bits->v) {
      if (c < '0' || c > '9') return DST_R_INVALIDPRIVATEKEY;
      v = v * 10 + (c - '0');
    }
    // Five digits can still exceed 16 bits: "65535" is kept, while "65536" is refused here instead
    // of wrapping to 0 in the cast.
    if (v > 0xffff) return DST_R_INVALIDPRIVATEKEY;
    key->bits = uint16_t(v);
  }
  return UMO_R_SUCCESS;
}

// Entries are positional and must follow the field order of dst_ops. The null ones are
// paramcompare, destroyctx, computesecret and destroy.
const dst_ops hmac_ops = {
    hmac_todns,     hmac_fromdns,   hmac_generate, hmac_compare, nullptr,
    hmac_createctx, nullptr,        hmac_adddata,  hmac_sign,    hmac_verify,
    nullptr,        hmac_sigsize,   hmac_tofile,   hmac_parse,   nullptr,
};

}  // namespace

const dst_ops *dst__hmac_ops(unsigned int alg) {
  // Refuse digests the crypto library does not offer (a restricted build may
  // lack MD5) here, so the key cannot be made at all.
  umo_digestctx_t probe;
  if (umo_digest_init(&probe, digest_of(alg)) != UMO_R_SUCCESS) return nullptr;
  umo_digest_invalidate(&probe);
  return &hmac_ops;
}
