#pragma once
// Helpers for the library's own tables keyed by names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <dns/name.h>

// The wire form of an absolute name in lower case: equal for names that compare
// equal, so it serves as a hash-table key.
inline std::string dns__name_key(const dns_name_t *name) {
  umo_region_t r;
  dns_name_toregion(name, &r);
  std::string k(reinterpret_cast<const char *>(r.base), r.length);
  for (char &c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

// --- Eight name bytes at a time -----------------------------------------------------
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "name words are read little-endian");

// ASCII upper case to lower case in all eight bytes of w at once; other bytes stay.
inline uint64_t dns__fold8(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  uint64_t low7 = w & (0x7f * ones);
  uint64_t ge_a = low7 + (0x80 - 'A') * ones;  // high bit: byte >= 'A'
  uint64_t gt_z = low7 + (0x7f - 'Z') * ones;  // high bit: byte > 'Z'
  return w | (((ge_a ^ gt_z) & ~w & (0x80 * ones)) >> 2);
}

// The ordered-key bytes of up to eight label bytes (w: the bytes little-endian,
// unused high bytes zero): each byte folded to lower case and raised by one, so
// that 0 can end a label. False when a byte folds to 0xFE or 0xFF: those take two
// key bytes each and the caller encodes them one by one. *folded: w folded.
inline bool dns__keyword(uint64_t w, uint64_t *key, uint64_t *folded) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t t = dns__fold8(w);
  uint64_t x = ~(t | ones);  // zero bytes where t is 0xFE or 0xFF
  if (((x - ones) & ~x & highs) != 0) return false;
  *key = t + ones;
  *folded = t;
  return true;
}

// A hash of a short key (a few dozen bytes), eight bytes a step.
inline uint64_t dns__keyhash_step(uint64_t h, uint64_t v) { return (h ^ v) * 0xff51afd7ed558ccdull; }
inline uint64_t dns__keyhash_seed(size_t len) {
  return 0x9E3779B97F4A7C15ull ^ (uint64_t(len) * 0xC2B2AE3D27D4EB4Full);
}
inline uint64_t dns__keyhash_final(uint64_t h) {
  h ^= h >> 32;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return h;
}

// The whole eight-byte words of a key, hashed; *tail is where the rest starts.
inline uint64_t dns__keyhash_words(const unsigned char *k, size_t len, size_t *tail) {
  uint64_t h = dns__keyhash_seed(len);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t v;
    memcpy(&v, k + i, 8);
    h = dns__keyhash_step(h, v);
    h ^= h >> 29;
  }
  *tail = i;
  return h;
}

inline uint64_t dns__keyhash(const void *data, size_t len) {
  const unsigned char *k = static_cast<const unsigned char *>(data);
  size_t i;
  uint64_t h = dns__keyhash_words(k, len, &i);
  if (i < len) {
    uint64_t v = 0;
    memcpy(&v, k + i, len - i);
    h = dns__keyhash_step(h, v);
  }
  return dns__keyhash_final(h);
}

// dns__keyhash(data, len) for a key whose last partial word may be read whole
// (eight initialized bytes at data + (len & ~7)): its bytes past the key are masked
// off instead of the tail being copied byte by byte.
inline uint64_t dns__keyhash_wide(const void *data, size_t len) {
  const unsigned char *k = static_cast<const unsigned char *>(data);
  size_t i;
  uint64_t h = dns__keyhash_words(k, len, &i);
  if (i < len) {
    uint64_t v;
    memcpy(&v, k + i, 8);
    v &= ~uint64_t(0) >> (64 - 8 * (len - i));
    h = dns__keyhash_step(h, v);
  }
  return dns__keyhash_final(h);
}
