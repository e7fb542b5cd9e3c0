// Digests over OpenSSL EVP. The algorithm objects are fetched once per
// process: an implicit fetch on every init would dominate short digests.
#include <umo/digest.h>

#include <openssl/evp.h>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/result.h>

namespace {
struct alg_info {
  const char *name;
  unsigned int length;
};
// The algorithm number is the row index, so the order must follow umo_digestalg_t. Row 0 stands
// for no algorithm and has length 0.
constexpr alg_info algs[] = {
    {nullptr, 0},
    {"MD5", UMO_MD5_DIGESTLENGTH},
    {"SHA1", UMO_SHA1_DIGESTLENGTH},
    {"SHA224", UMO_SHA224_DIGESTLENGTH},
    {"SHA256", UMO_SHA256_DIGESTLENGTH},
    {"SHA384", UMO_SHA384_DIGESTLENGTH},
    {"SHA512", UMO_SHA512_DIGESTLENGTH},
};
constexpr unsigned int nalgs = sizeof(algs) / sizeof(algs[0]);

struct fetched {
  EVP_MD *md[nalgs] = {};
  fetched() {
    // A fetch yields null when no loaded provider offers the algorithm. That null is kept, so
    // umo_digest_init keeps reporting the algorithm as not implemented for the rest of the
    // process.
    for (unsigned int i = 1; i < nalgs; i++) md[i] = EVP_MD_fetch(nullptr, algs[i].name, nullptr);
  }
};

// The first call fetches all algorithms; C++ makes other threads wait until that static is
// complete.
const EVP_MD *get_md(unsigned int alg) {
  // Kept for the life of the process: threads may still digest while exit runs.
  static fetched f;
  return alg > 0 && alg < nalgs ? f.md[alg] : nullptr;
}
}  // namespace

unsigned int umo_digest_length(umo_digestalg_t alg) {
  return (unsigned int)alg < nalgs ? algs[alg].length : 0;
}

umo_result_t umo_digest_init(umo_digestctx_t *ctx, umo_digestalg_t alg) {
  REQUIRE(ctx != nullptr);
  // Cleared before anything can fail, so a context whose init failed can still be passed to
  // umo_digest_invalidate. A live context must be finished or invalidated before reuse, as its
  // pointer is overwritten here.
  ctx->evp = nullptr;
  ctx->alg = 0;
  const EVP_MD *md = get_md(alg);
  if (md == nullptr) return UMO_R_NOTIMPLEMENTED;
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  // Running out of memory is fatal, whereas an unavailable algorithm is returned to the caller as
  // a result.
  RUNTIME_CHECK(c != nullptr);
  if (EVP_DigestInit_ex2(c, md, nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return UMO_R_NOTIMPLEMENTED;
  }
  ctx->evp = c;
  ctx->alg = alg;
  return UMO_R_SUCCESS;
}

void umo_digest_update(umo_digestctx_t *ctx, const unsigned char *data, size_t len) {
  REQUIRE(ctx != nullptr && ctx->evp != nullptr);
  // A null pointer is allowed for empty input, and such a call leaves the digest unchanged.
  REQUIRE(data != nullptr || len == 0);
  if (len == 0) return;
  RUNTIME_CHECK(EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx->evp), data, len) == 1);
}

void umo_digest_final(umo_digestctx_t *ctx, unsigned char *digest) {
  REQUIRE(ctx != nullptr && ctx->evp != nullptr && digest != nullptr);
  unsigned int n = 0;
  RUNTIME_CHECK(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx->evp), digest, &n) == 1);
  // The caller's digest array must hold umo_digest_length(alg) bytes, since OpenSSL has already
  // written them by the time this check runs.
  INSIST(n == algs[ctx->alg].length);
  // Finalising also frees the OpenSSL context, so a further update or final trips the evp check
  // until init is called again.
  umo_digest_invalidate(ctx);
}

void umo_digest_invalidate(umo_digestctx_t *ctx) {
  REQUIRE(ctx != nullptr);
  // EVP_MD_CTX_free ignores null, so invalidating twice, or after final, does nothing more.
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx->evp));
  ctx->evp = nullptr;
  ctx->alg = 0;
}

umo_result_t umo_digest(umo_digestalg_t alg, const unsigned char *data, size_t len,
                        unsigned char *digest) {
  umo_digestctx_t ctx;
  umo_result_t r = umo_digest_init(&ctx, alg);
  // A failed init holds no OpenSSL context, so there is nothing to release.
  if (r != UMO_R_SUCCESS) return r;
  umo_digest_update(&ctx, data, len);
  umo_digest_final(&ctx, digest);
  return UMO_R_SUCCESS;
}

// Generates typed wrappers around the generic functions. The alg test catches a context started
// for another algorithm, such as a sha1 context given to umo_sha256_update, and also one already
// finalised, whose alg is 0. The init wrappers return nothing and abort if the algorithm is
// unavailable.
#define UMO__DIGEST_DEFINE(name)                                                     \
  void umo_##name##_init(umo_##name##_t *ctx) {                                      \
    RUNTIME_CHECK(umo_digest_init(ctx, umo_digest_##name) == UMO_R_SUCCESS);         \
  }                                                                                  \
  void umo_##name##_update(umo_##name##_t *ctx, const unsigned char *data, size_t len) { \
    REQUIRE(ctx != nullptr && ctx->alg == umo_digest_##name);                        \
    umo_digest_update(ctx, data, len);                                               \
  }                                                                                  \
  void umo_##name##_final(umo_##name##_t *ctx, unsigned char *digest) {              \
    REQUIRE(ctx != nullptr && ctx->alg == umo_digest_##name);                        \
    umo_digest_final(ctx, digest);                                                   \
  }                                                                                  \
  void umo_##name##_invalidate(umo_##name##_t *ctx) { umo_digest_invalidate(ctx); }
UMO__DIGEST_DEFINE(md5)
UMO__DIGEST_DEFINE(sha1)
UMO__DIGEST_DEFINE(sha224)
UMO__DIGEST_DEFINE(sha256)
UMO__DIGEST_DEFINE(sha384)
UMO__DIGEST_DEFINE(sha512)

char *umo_sha256_data(const unsigned char *data, size_t len, char *out) {
  // out needs two characters per digest byte plus the terminator, 65 in all. The high half of each
  // byte comes first, so 0xaf becomes "af".
  REQUIRE(out != nullptr);
  static const char hex[] = "0123456789abcdef";
  unsigned char d[UMO_SHA256_DIGESTLENGTH];
  umo_sha256_t ctx;
  umo_sha256_init(&ctx);
  umo_sha256_update(&ctx, data, len);
  umo_sha256_final(&ctx, d);
  for (unsigned int i = 0; i < UMO_SHA256_DIGESTLENGTH; i++) {
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 0xf];
  }
  out[2 * UMO_SHA256_DIGESTLENGTH] = '\0';
  return out;
}
