#pragma once
// Message digests over the system crypto library: MD5, SHA-1 and the SHA-2
// family. A context is a small fixed-size struct (callers keep it on the
// stack); init takes the crypto state, final or invalidate releases it.
//
//   umo_sha256_t ctx;
//   umo_sha256_init(&ctx);
//   umo_sha256_update(&ctx, data, len);
//   umo_sha256_final(&ctx, digest);   // UMO_SHA256_DIGESTLENGTH bytes
#include <cstddef>

#include <umo/types.h>

#define UMO_MD5_DIGESTLENGTH 16u
#define UMO_SHA1_DIGESTLENGTH 20u
#define UMO_SHA224_DIGESTLENGTH 28u
#define UMO_SHA256_DIGESTLENGTH 32u
#define UMO_SHA384_DIGESTLENGTH 48u
#define UMO_SHA512_DIGESTLENGTH 64u
#define UMO_DIGEST_MAXLENGTH 64u
// 64 lower-case hex characters and a NUL.
#define UMO_SHA256_DIGESTSTRINGLENGTH 65u

typedef enum {
  umo_digest_md5 = 1,
  umo_digest_sha1 = 2,
  umo_digest_sha224 = 3,
  umo_digest_sha256 = 4,
  umo_digest_sha384 = 5,
  umo_digest_sha512 = 6,
} umo_digestalg_t;

typedef struct umo_digestctx {
  void *evp;  // the crypto library's digest state; NULL when not in use
  unsigned int alg;
} umo_digestctx_t;

typedef umo_digestctx_t umo_md5_t;
typedef umo_digestctx_t umo_sha1_t;
typedef umo_digestctx_t umo_sha224_t;
typedef umo_digestctx_t umo_sha256_t;
typedef umo_digestctx_t umo_sha384_t;
typedef umo_digestctx_t umo_sha512_t;

// Generic form. init returns 27 when the algorithm is unknown or not offered by
// the crypto library (a restricted build may lack MD5).
umo_result_t umo_digest_init(umo_digestctx_t *ctx, umo_digestalg_t alg);
void umo_digest_update(umo_digestctx_t *ctx, const unsigned char *data, size_t len);
// Writes the digest (umo_digest_length bytes) and releases the context.
void umo_digest_final(umo_digestctx_t *ctx, unsigned char *digest);
void umo_digest_invalidate(umo_digestctx_t *ctx);
// Digest length in bytes; 0 for an unknown algorithm.
unsigned int umo_digest_length(umo_digestalg_t alg);
// One-shot digest of a buffer; 27 as for init.
umo_result_t umo_digest(umo_digestalg_t alg, const unsigned char *data, size_t len,
                        unsigned char *digest);

// Per-algorithm forms. The algorithms are part of every supported crypto
// build, so a failing init is a runtime check.
#define UMO__DIGEST_DECLARE(name)                                                   \
  void umo_##name##_init(umo_##name##_t *ctx);                                      \
  void umo_##name##_update(umo_##name##_t *ctx, const unsigned char *data, size_t len); \
  void umo_##name##_final(umo_##name##_t *ctx, unsigned char *digest);              \
  void umo_##name##_invalidate(umo_##name##_t *ctx);
UMO__DIGEST_DECLARE(md5)
UMO__DIGEST_DECLARE(sha1)
UMO__DIGEST_DECLARE(sha224)
UMO__DIGEST_DECLARE(sha256)
UMO__DIGEST_DECLARE(sha384)
UMO__DIGEST_DECLARE(sha512)
#undef UMO__DIGEST_DECLARE

// SHA-256 of data as 64 lower-case hex characters plus NUL in out
// (UMO_SHA256_DIGESTSTRINGLENGTH bytes); returns out.
char *umo_sha256_data(const unsigned char *data, size_t len, char *out);
