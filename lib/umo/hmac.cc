// HMAC over OpenSSL's EVP_MAC. The MAC implementation is fetched once per
// process; each context carries its digest name as a parameter.
#include <umo/hmac.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/result.h>

// Yields the name OpenSSL looks the digest up by. A value outside the six cases gives null, which
// umo_hmac_init turns into UMO_R_NOTIMPLEMENTED.
static const char *digest_name(umo_digestalg_t alg) {
  switch (alg) {
    case umo_digest_md5: return "MD5";
    case umo_digest_sha1: return "SHA1";
    case umo_digest_sha224: return "SHA224";
    case umo_digest_sha256: return "SHA256";
    case umo_digest_sha384: return "SHA384";
    case umo_digest_sha512: return "SHA512";
  }
  return nullptr;
}

// The static's initialiser runs once even when threads race here. A failed fetch is kept too, so
// later calls return the same null.
static EVP_MAC *get_mac() {
  // Kept for the life of the process, like the digest objects.
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// ctx->mac is set only on success, so after a failure there is nothing to free and update or final
// would stop at their REQUIRE. A context still in use must go through final or invalidate first,
// because its pointer is overwritten here.
umo_result_t umo_hmac_init(umo_hmac_t *ctx, umo_digestalg_t alg, const unsigned char *key,
                           size_t keylen) {
  REQUIRE(ctx != nullptr);
  REQUIRE(key != nullptr || keylen == 0);
  ctx->mac = nullptr;
  ctx->alg = 0;
  const char *name = digest_name(alg);
  EVP_MAC *mac = get_mac();
  if (name == nullptr || mac == nullptr) return UMO_R_NOTIMPLEMENTED;
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  RUNTIME_CHECK(c != nullptr);
  // The length 0 makes OpenSSL measure the name with strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(name), 0),
      OSSL_PARAM_construct_end(),
  };
  // HMAC pads keys with zero bytes to the block size, so a one-byte zero key
  // is the empty key; the library refuses a zero-length key outright.
  static const unsigned char zero_key[1] = {0};
  if (keylen == 0) {
    key = zero_key;
    keylen = 1;
  }
  // This fails, for instance, when no loaded provider offers the digest. The new context is not in
  // ctx yet, so it has to be freed here.
  if (EVP_MAC_init(c, key, keylen, params) != 1) {
    EVP_MAC_CTX_free(c);
    return UMO_R_NOTIMPLEMENTED;
  }
  ctx->mac = c;
  ctx->alg = alg;
  return UMO_R_SUCCESS;
}

void umo_hmac_update(umo_hmac_t *ctx, const unsigned char *data, size_t len) {
  REQUIRE(ctx != nullptr && ctx->mac != nullptr);
  REQUIRE(data != nullptr || len == 0);
  if (len == 0) return;
  RUNTIME_CHECK(EVP_MAC_update(static_cast<EVP_MAC_CTX *>(ctx->mac), data, len) == 1);
}

unsigned int umo_hmac_final(umo_hmac_t *ctx, unsigned char *mac) {
  REQUIRE(ctx != nullptr && ctx->mac != nullptr && mac != nullptr);
  // Read before umo_hmac_invalidate resets alg. The caller's array must hold this many bytes, as
  // no size is passed in.
  unsigned int want = umo_digest_length((umo_digestalg_t)ctx->alg);
  size_t n = 0;
  RUNTIME_CHECK(EVP_MAC_final(static_cast<EVP_MAC_CTX *>(ctx->mac), mac, &n, want) == 1);
  INSIST(n == want);
  umo_hmac_invalidate(ctx);
  return want;
}

umo_boolean_t umo_hmac_verify(umo_hmac_t *ctx, const unsigned char *mac, size_t len) {
  REQUIRE(ctx != nullptr && ctx->mac != nullptr && (mac != nullptr || len == 0));
  unsigned char computed[UMO_DIGEST_MAXLENGTH];
  unsigned int n = umo_hmac_final(ctx, computed);
  if (len == 0) len = n;
  // A shorter MAC is compared as a prefix: for SHA-256 n is 32, so len 16 checks the first 16
  // bytes, while len 33 fails before anything is read.
  bool ok = len <= n && umo_safe_memequal(computed, mac, len);
  // A plain memset on an array about to go out of scope could be optimised away.
  OPENSSL_cleanse(computed, sizeof(computed));
  return ok;
}

// OpenSSL's free accepts null, so calling this twice or after a failed init does nothing more.
void umo_hmac_invalidate(umo_hmac_t *ctx) {
  REQUIRE(ctx != nullptr);
  EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX *>(ctx->mac));
  ctx->mac = nullptr;
  ctx->alg = 0;
}

umo_result_t umo_hmac(umo_digestalg_t alg, const umo_region_t *key, const umo_region_t *data,
                      umo_buffer_t *mac) {
  REQUIRE(key != nullptr && data != nullptr && UMO_BUFFER_VALID(mac));
  unsigned int want = umo_digest_length(alg);
  if (want == 0) return UMO_R_NOTIMPLEMENTED;
  // Checked before any hashing, so an error leaves the buffer unchanged.
  if (umo_buffer_availablelength(mac) < want) return UMO_R_NOSPACE;
  umo_hmac_t ctx;
  umo_result_t r = umo_hmac_init(&ctx, alg, key->base, key->length);
  if (r != UMO_R_SUCCESS) return r;
  umo_hmac_update(&ctx, data->base, data->length);
  // The MAC is written straight into the buffer's free space, then the returned length marks it
  // used.
  umo_buffer_add(mac, umo_hmac_final(&ctx, umo_buffer_used(mac)));
  return UMO_R_SUCCESS;
}

umo_boolean_t umo_safe_memequal(const void *a, const void *b, size_t len) {
  if (len == 0) return UMO_TRUE;
  REQUIRE(a != nullptr && b != nullptr);
  // Takes time that depends on len, not on where the first difference lies. The result tells
  // equality only, not order.
  return CRYPTO_memcmp(a, b, len) == 0;
}
