#pragma once
// HMAC (RFC 2104) over any digest of umo/digest.h, and constant-time compare.
#include <cstddef>

#include <umo/buffer.h>
#include <umo/digest.h>
#include <umo/region.h>
#include <umo/types.h>

typedef struct umo_hmac {
  void *mac;  // the crypto library's MAC state; NULL when not in use
  unsigned int alg;
} umo_hmac_t;

// 27 when the digest is unknown or not offered. Any key length (also 0).
umo_result_t umo_hmac_init(umo_hmac_t *ctx, umo_digestalg_t alg, const unsigned char *key,
                           size_t keylen);
void umo_hmac_update(umo_hmac_t *ctx, const unsigned char *data, size_t len);
// Writes the MAC (umo_digest_length(alg) bytes), releases the context and
// returns the length.
unsigned int umo_hmac_final(umo_hmac_t *ctx, unsigned char *mac);
// Compares the first len bytes of the computed MAC with `mac` in constant
// time (len 0: the whole MAC); false when len exceeds the MAC length.
// Releases the context.
umo_boolean_t umo_hmac_verify(umo_hmac_t *ctx, const unsigned char *mac, size_t len);
void umo_hmac_invalidate(umo_hmac_t *ctx);

// One shot: appends the MAC of data under key to the mac buffer; 19 when it
// does not fit (buffer unchanged), 27 for an unknown digest.
umo_result_t umo_hmac(umo_digestalg_t alg, const umo_region_t *key, const umo_region_t *data,
                      umo_buffer_t *mac);

// True when the len bytes at a and b are equal; the time taken depends only on len.
umo_boolean_t umo_safe_memequal(const void *a, const void *b, size_t len);
