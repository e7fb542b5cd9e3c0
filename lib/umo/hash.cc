// SipHash-2-4 under a per-process random key, with optional ASCII case folding
// applied as bytes are fed so no lower-cased copy is needed.
#include <umo/hash.h>

#include <mutex>

#include <umo/assertions.h>
#include <umo/random.h>
#include <umo/result.h>

namespace {
// Computes keyed 64-bit hashes of byte strings, with a 32-bit form derived from them. The key is
// drawn once per process under key_once and then only read, so hashes agree within one run but
// must not be stored or compared across runs. Each entry point that needs the key goes through
// call_once, so calling umo_hash_create or umo_hash_init first is optional.
uint64_t key0, key1;
std::once_flag key_once;

void make_key() {
  uint64_t k[2];
  umo_random_buf(k, sizeof(k));
  key0 = k[0];
  key1 = k[1];
}

// b must lie between 1 and 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip {
  uint64_t v0, v1, v2, v3;
  sip(uint64_t k0, uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ull), v1(k1 ^ 0x646f72616e646f6dull),
        v2(k0 ^ 0x6c7967656e657261ull), v3(k1 ^ 0x7465646279746573ull) {}
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t finish() {
    v2 ^= 0xff;
    round(); round(); round(); round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Only A to Z change; bytes above 127 pass through, whatever the locale.
inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
}  // namespace

umo_result_t umo_hash_create(umo_mem_t *mctx, umo_entropy_t *entropy, size_t limit) {
  UMO_UNUSED(mctx);
  UMO_UNUSED(entropy);
  UMO_UNUSED(limit);
  std::call_once(key_once, make_key);
  return UMO_R_SUCCESS;
}

void umo_hash_init(void) { std::call_once(key_once, make_key); }

void umo_hash_destroy(void) {}

uint64_t umo_hash_calc64(const unsigned char *key, size_t keylen, umo_boolean_t case_sensitive) {
  REQUIRE(key != nullptr || keylen == 0);
  std::call_once(key_once, make_key);
  sip s(key0, key1);
  size_t full = keylen & ~size_t(7);
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; b++) {
      unsigned char c = case_sensitive ? key[i + b] : fold(key[i + b]);
      // Bytes are assembled low byte first by shifting, so neither alignment nor host byte order
      // matters.
      m |= uint64_t(c) << (8 * b);
    }
    s.compress(m);
  }
  // The last block carries the low length byte on top and up to seven leftover bytes below. For
  // keylen 11, full is 8, 11 goes to bit 56, and bytes 8 to 10 land at shifts 0, 8 and 16.
  uint64_t last = uint64_t(keylen & 0xff) << 56;
  for (size_t i = full; i < keylen; i++) {
    unsigned char c = case_sensitive ? key[i] : fold(key[i]);
    last |= uint64_t(c) << (8 * (i - full));
  }
  s.compress(last);
  return s.finish();
}

unsigned int umo_hash_calc(const unsigned char *key, unsigned int keylen,
                           umo_boolean_t case_sensitive) {
  uint64_t h = umo_hash_calc64(key, keylen, case_sensitive);
  // Folds the upper half into the lower, so all 64 bits affect the result.
  return (unsigned int)(h ^ (h >> 32));
}
