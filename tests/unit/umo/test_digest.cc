// Digests, HMAC and the NSEC3 iterated hash against published vectors.
#include <gtest/gtest.h>

#include <umo/base32.h>
#include <umo/buffer.h>
#include <umo/digest.h>
#include <umo/hmac.h>
#include <umo/iterated_hash.h>
#include <umo/result.h>

#include <cstring>
#include <string>

namespace {
// Each byte becomes two lower-case digits, high half first, so 0xba gives "ba" and the result can
// be compared with the published text.
std::string tohex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 0xf];
  }
  return s;
}
const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }
}  // namespace

TEST(Digest, KnownVectorsOfAbc) {
  struct {
    umo_digestalg_t alg;
    const char *hex;
  } cases[] = {
      {umo_digest_md5, "900150983cd24fb0d6963f7d28e17f72"},
      {umo_digest_sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {umo_digest_sha224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {umo_digest_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {umo_digest_sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
       "34c825a7"},
      {umo_digest_sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
       "3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  // One table drives all six algorithms through the generic init, update, final sequence.
  for (const auto &c : cases) {
    unsigned char d[UMO_DIGEST_MAXLENGTH];
    unsigned int len = umo_digest_length(c.alg);
    // Two hex digits stand for one byte, so a 20-byte SHA-1 digest needs 40 characters. A wrong
    // length stops the test before any bytes are compared.
    ASSERT_EQ(len * 2, strlen(c.hex));
    // Split updates give the same digest as one.
    umo_digestctx_t ctx;
    ASSERT_EQ(umo_digest_init(&ctx, c.alg), UMO_R_SUCCESS);
    umo_digest_update(&ctx, u("a"), 1);
    // An empty update between the two parts must leave the state untouched.
    umo_digest_update(&ctx, u(""), 0);
    umo_digest_update(&ctx, u("bc"), 2);
    umo_digest_final(&ctx, d);
    // The array is sized for the longest digest, so just the first len bytes hold the result.
    EXPECT_EQ(tohex(d, len), c.hex) << c.alg;
    // Final also releases the underlying context and clears the pointer to it.
    EXPECT_EQ(ctx.evp, nullptr);
  }
  unsigned char d[UMO_SHA1_DIGESTLENGTH];
  umo_sha1_t s1;
  umo_sha1_init(&s1);
  umo_sha1_update(&s1, u("abc"), 3);
  umo_sha1_final(&s1, d);
  EXPECT_EQ(tohex(d, sizeof(d)), "a9993e364706816aba3e25717850c26c9cd0d89d");

  char text[UMO_SHA256_DIGESTSTRINGLENGTH];
  // The call fills the caller's array with hex text and returns a string that can be compared
  // directly.
  EXPECT_STREQ(umo_sha256_data(u("abc"), 3, text),
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 99 names no algorithm, so init refuses it with a result code.
  EXPECT_EQ(umo_digest_init(&s1, (umo_digestalg_t)99), UMO_R_NOTIMPLEMENTED);
}

TEST(Hmac, Rfc4231AndRfc2104Vectors) {
  // Twenty bytes of 0x0b form the key of the first SHA-256 case.
  std::string key1(20, '\x0b');
  struct {
    umo_digestalg_t alg;
    std::string key;
    const char *data;
    const char *hex;
  } cases[] = {
      {umo_digest_sha256, key1, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {umo_digest_sha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {umo_digest_md5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      // An empty key is a valid key.
      {umo_digest_sha256, "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto &c : cases) {
    unsigned char mac[UMO_DIGEST_MAXLENGTH];
    umo_buffer_t b;
    umo_buffer_init(&b, mac, sizeof(mac));
    // The length comes from the string object, not from strlen, so the empty key is passed as a
    // real region of size 0. The casts drop const because a region holds a plain pointer.
    umo_region_t key = {(unsigned char *)c.key.data(), (unsigned int)c.key.size()};
    umo_region_t data = {(unsigned char *)c.data, (unsigned int)strlen(c.data)};
    ASSERT_EQ(umo_hmac(c.alg, &key, &data, &b), UMO_R_SUCCESS);
    // The buffer started empty, so b.used is the length of the MAC just written.
    EXPECT_EQ(tohex(mac, b.used), c.hex);
  }
}

TEST(Hmac, VerifyIsExactAndBounded) {
  const char *data = "what do ya want for nothing?";
  unsigned char mac[UMO_SHA256_DIGESTLENGTH];
  umo_hmac_t ctx;
  ASSERT_EQ(umo_hmac_init(&ctx, umo_digest_sha256, u("Jefe"), 4), UMO_R_SUCCESS);
  umo_hmac_update(&ctx, u(data), strlen(data));
  ASSERT_EQ(umo_hmac_final(&ctx, mac), UMO_SHA256_DIGESTLENGTH);

  // Each check builds its own keyed context and feeds the message in two parts, 10 bytes and the
  // rest, so a match also shows that split updates equal the single one above.
  auto verify = [&](const unsigned char *m, size_t len) {
    umo_hmac_t v;
    EXPECT_EQ(umo_hmac_init(&v, umo_digest_sha256, u("Jefe"), 4), UMO_R_SUCCESS);
    umo_hmac_update(&v, u(data), 10);
    umo_hmac_update(&v, u(data) + 10, strlen(data) - 10);
    return umo_hmac_verify(&v, m, len);
  };
  // Length 0 means the full digest rather than nothing: further down, a MAC wrong in its last byte
  // fails with 0 but passes with 31.
  EXPECT_TRUE(verify(mac, 0));
  EXPECT_TRUE(verify(mac, 10));  // truncated MACs compare their prefix
  // 33 is more than the digest length and has to be refused, since mac holds just 32 bytes.
  EXPECT_FALSE(verify(mac, sizeof(mac) + 1));
  unsigned char bad[sizeof(mac)];
  memcpy(bad, mac, sizeof(mac));
  // Flipping one bit of the last byte leaves the first 31 equal, which separates a full comparison
  // from a prefix comparison.
  bad[sizeof(bad) - 1] ^= 1;
  EXPECT_FALSE(verify(bad, 0));
  EXPECT_TRUE(verify(bad, sizeof(bad) - 1));

  // One-shot into a buffer too small: refused, buffer unchanged.
  unsigned char small[16];
  umo_buffer_t b;
  umo_buffer_init(&b, small, sizeof(small));
  umo_region_t key = {(unsigned char *)"Jefe", 4}, msg = {(unsigned char *)data, 4};
  EXPECT_EQ(umo_hmac(umo_digest_sha256, &key, &msg, &b), UMO_R_NOSPACE);
  EXPECT_EQ(b.used, 0u);

  EXPECT_TRUE(umo_safe_memequal("abcd", "abcd", 4));
  EXPECT_FALSE(umo_safe_memequal("abcd", "abce", 4));
  // With length 0 there is nothing to compare, so null pointers count as equal.
  EXPECT_TRUE(umo_safe_memequal(nullptr, nullptr, 0));
}

TEST(IteratedHash, Nsec3Rfc5155Examples) {
  const unsigned char salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  struct {
    // Each label follows its length byte and a zero byte ends the name. The sizes are given
    // explicitly because the data contains that zero: 1 + 7 + 1 is 9 for the first name, 2 + 8 + 1
    // is 11 for the second.
    std::string wire;  // lower-cased owner in wire form
    const char *hash;
  } cases[] = {
      {std::string("\7example\0", 9), "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"},
      {std::string("\1a\7example\0", 11), "35mthgpgcu1qg68fab165klnsnk3dpvl"},
  };
  for (const auto &c : cases) {
    unsigned char out[UMO_ITERATEDHASH_MAXLENGTH];
    // The count covers the extra rounds after the first hash, so 12 means 13 SHA-1 computations,
    // each with the salt appended.
    int len = umo_iterated_hash(out, UMO_ITERATEDHASH_SHA1, 12, salt, sizeof(salt),
                                u(c.wire.data()), (unsigned int)c.wire.size());
    ASSERT_EQ(len, 20);
    char text[64];
    umo_buffer_t b;
    umo_buffer_init(&b, text, sizeof(text));
    umo_region_t r = {out, (unsigned int)len};
    // 20 bytes are 160 bits, which at 5 bits a character give exactly 32 characters and no
    // padding.
    ASSERT_EQ(umo_base32hex_totext(&r, -1, nullptr, &b), UMO_R_SUCCESS);
    EXPECT_EQ(std::string(text, b.used), c.hash);
  }
  // Zero iterations is a single salted hash.
  unsigned char a[20], b[20];
  ASSERT_EQ(umo_iterated_hash(a, 1, 0, salt, 4, u("x"), 1), 20);
  umo_sha1_t s;
  umo_sha1_init(&s);
  umo_sha1_update(&s, u("x"), 1);
  // The salt follows the name. The other order would give a different digest.
  umo_sha1_update(&s, salt, 4);
  umo_sha1_final(&s, b);
  EXPECT_EQ(memcmp(a, b, 20), 0);
  // An unsupported hash number is reported as length 0, not as a result code, so callers have to
  // test the returned length.
  EXPECT_EQ(umo_iterated_hash(a, 2, 12, salt, 4, u("x"), 1), 0);
}
