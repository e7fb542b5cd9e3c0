// The key layer: every algorithm signs and verifies, keys survive the DNS form
// and the key file pair (both private formats, mode 0600, no temporary left),
// tags and DS digests match an independent implementation (dnspython) and the
// RFC 4034 examples, file names never gain a '/', HMAC truncation, and the
// refusals (unknown algorithms, damaged or mismatched key files); keys read
// and used by several threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/gssapi.h>
#include <dst/result.h>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

// Takes two digits at a time, so "0101" gives the two octets 0x01 0x01. The bound i + 1 < size
// drops a lone last digit, and std::stoul throws when a pair does not start with a hex digit.
bytes unhex(const std::string &hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Writes lowercase digits, two per octet, because the expected digests are lowercase and are
// compared as strings. The three bytes of b hold two digits and the NUL.
std::string tohex(const unsigned char *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// A file that cannot be opened gives an empty string, not an error. A check that some text is
// absent therefore needs another check beside it for text that must be present.
std::string slurp(const fs::path &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates a file that already exists. The stream flushes and closes when f goes out of scope, so
// the library reads the whole text once this returns.
void spew(const fs::path &p, const std::string &text) {
  std::ofstream f(p);
  f << text;
}

// RFC 4034 section 5.4: the DNSKEY of dskey.example.com. (tag 60485).
const char *kRfcKey =
    "0100030501039e8a247418e318903b215a848acfd5f37f026bd4062db26c774c690968d5d56df8bfda91e6f3"
    "6d9a279888f41333357c5e6029990d10fdf5663062a512763326980a615ddbf17a05ddfcce7e5fb3abcca05a"
    "31b0957452d4521e83870789063115bf97f6c308ccf57cdc9ce7fe10f6ed1bd0cc0660038c50dcdb0feb963c2f17";

// Gives a test its own memory context, an initialised key library and a temporary directory. The
// helpers hand what they create to the fixture: names stay in names, keys go through keep() into
// keys, and TearDown releases the keys. Thus a test can stop at a failed ASSERT without leaking
// the keys already registered.
class Dst : public ::testing::Test {
 protected:
  // The order matters: the library is initialised with mctx, so the context has to exist first.
  // TearDown undoes these steps with the keys freed ahead of the library.
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/test-dst-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Keys go first, while the library and the memory context they were made with still exist; the
  // library follows, and the context goes last. Changing this order would free keys through a
  // library or context that is gone.
  void TearDown() override {
    // The loop variable is a reference to the slot because dst_key_free takes the address of a
    // pointer. Null slots occur when a helper could not make its key, since keep() stores those
    // too.
    for (dst_key_t *&k : keys)
      if (k != nullptr) dst_key_free(&k);
    dst_lib_destroy();
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // cannot stop the memory context from being destroyed.
    fs::remove_all(dir, ec);
    umo_mem_destroy(&mctx);
  }

  // Parses text into a name that lives as long as the fixture. The storage is a separate heap
  // object, so the returned pointer stays valid when names grows and moves its elements.
  const dns_name_t *name(const char *text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_init(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS);
    return n;
  }

  // Passes ownership to the fixture and returns the same pointer for use in the test. A key given
  // here must not also be freed through another pointer, or TearDown would free it twice. Null is
  // accepted.
  dst_key_t *keep(dst_key_t *k) {
    keys.push_back(k);
    return k;
  }

  // The default flags 257 are 0x100 (zone key) plus 0x001 (SEP), and the fixed protocol 3 is
  // DNSSEC. What param means depends on the algorithm: the tests use it for the Diffie-Hellman
  // generator and for a larger RSA exponent. On failure the result is null after a recorded
  // EXPECT, so callers check it before use.
  dst_key_t *generate(unsigned int alg, unsigned int bits, unsigned int flags = 257,
                      const char *owner = "example.com.", unsigned int param = 0) {
    dst_key_t *k = nullptr;
    umo_result_t r = dst_key_generate(name(owner), alg, bits, param, flags, 3,
                                      dns_rdataclass_in, mctx, &k);
    EXPECT_EQ(r, UMO_R_SUCCESS) << "alg " << alg << ": " << umo_result_totext(r);
    return keep(k);
  }

  // Parses record data laid out as flags (2 octets), protocol, algorithm and key data. As with
  // generate(), the fixture owns the result, and a failed parse returns null.
  dst_key_t *fromwire(const bytes &rdata, const char *owner = "example.com.") {
    umo_buffer_t b;
    umo_buffer_init(&b, const_cast<unsigned char *>(rdata.data()), unsigned(rdata.size()));
    // A newly initialised buffer counts as empty; this marks the octets as filled so that the
    // parser has something to read.
    umo_buffer_add(&b, unsigned(rdata.size()));
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_fromdns(name(owner), dns_rdataclass_in, &b, mctx, &k), UMO_R_SUCCESS);
    return keep(k);
  }

  // Builds the record data in a buffer of the largest size and returns just the part that was
  // used, so results can be compared with == against the original octets.
  bytes todns(const dst_key_t *k) {
    unsigned char buf[DST_KEY_MAXSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_todns(k, &b), UMO_R_SUCCESS);
    return bytes(buf, buf + b.used);
  }

  // Returns the library's result rather than asserting it, because tests also call this with keys
  // that must be refused. If no context can be created, *sig is left as it was.
  umo_result_t sign(dst_key_t *k, const std::string &data, bytes *sig) {
    dst_context_t *ctx = nullptr;
    umo_result_t r = dst_context_create(k, mctx, &ctx);
    if (r != UMO_R_SUCCESS) return r;
    umo_region_t reg = {(unsigned char *)data.data(), unsigned(data.size())};
    // Two pieces: the context must join them.
    umo_region_t a = {reg.base, reg.length / 2}, b = {reg.base + reg.length / 2, reg.length - reg.length / 2};
    // With the 43 characters of the fox sentence the pieces have 21 and 22 octets. For one
    // character the first piece is empty, which must be accepted too.
    EXPECT_EQ(dst_context_adddata(ctx, &a), UMO_R_SUCCESS);
    EXPECT_EQ(dst_context_adddata(ctx, &b), UMO_R_SUCCESS);
    unsigned char buf[DST_SIG_MAXSIZE];
    umo_buffer_t sb;
    umo_buffer_init(&sb, buf, sizeof(buf));
    r = dst_context_sign(ctx, &sb);
    // Destroyed on success and on failure alike, before returning; the signature is already in the
    // local buffer and does not depend on the context.
    dst_context_destroy(&ctx);
    sig->assign(buf, buf + sb.used);
    return r;
  }

  // Adds the data in one piece where sign() adds two, so a good result also shows that the split
  // has no effect on the signature. maxbits limits the size of an RSA public exponent, as
  // RsaExponentLimit tests; the default 0 sets no limit.
  umo_result_t verify(dst_key_t *k, const std::string &data, const bytes &sig,
                      unsigned int maxbits = 0) {
    dst_context_t *ctx = nullptr;
    umo_result_t r = dst_context_create(k, mctx, &ctx);
    if (r != UMO_R_SUCCESS) return r;
    umo_region_t reg = {(unsigned char *)data.data(), unsigned(data.size())};
    EXPECT_EQ(dst_context_adddata(ctx, &reg), UMO_R_SUCCESS);
    umo_region_t sr = {(unsigned char *)sig.data(), unsigned(sig.size())};
    r = dst_context_verify2(ctx, maxbits, &sr);
    dst_context_destroy(&ctx);
    return r;
  }

  // Type 0 gives the bare name, and a public or private type adds its suffix. Converting buf to a
  // string relies on dst_key_buildfilename writing the final NUL, which FileNamesForms checks at
  // the exact size.
  std::string filename(const dst_key_t *k, int type, const char *directory = nullptr) {
    char buf[1024];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_buildfilename(k, type, directory, &b), UMO_R_SUCCESS);
    return std::string(buf);
  }

  // Sorted because a directory iterator returns entries in no defined order. For one key the
  // ".key" name comes before ".private", so callers expect the public file first.
  std::vector<std::string> listdir() {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  umo_mem_t *mctx = nullptr;
  // Has no trailing slash; the tests add "/" themselves when they join a file name.
  std::string dir;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  // Owned keys, freed in TearDown; entries may be null.
  std::vector<dst_key_t *> keys;
};

// One row for a signing algorithm. A bits value of 0 is used where the algorithm fixes the key
// size, as with the elliptic curves.
struct AlgCase {
  unsigned int alg, bits;
  unsigned int sigsize;  // 0: bits / 8
};

// A sigsize of 0 gives 1024 / 8 = 128 octets for the RSA rows. A DSA signature is one octet T and
// two 20-octet numbers, hence 41. ECDSA joins two numbers of the curve's size, 32 + 32 = 64 or 48
// + 48 = 96. The HMAC rows give the full digest length.
const AlgCase kSigning[] = {
    {DST_ALG_RSAMD5, 1024, 0},       {DST_ALG_RSASHA1, 1024, 0},
    {DST_ALG_NSEC3RSASHA1, 1024, 0}, {DST_ALG_RSASHA256, 1024, 0},
    {DST_ALG_RSASHA512, 1024, 0},    {DST_ALG_DSA, 512, 41},
    {DST_ALG_NSEC3DSA, 512, 41},     {DST_ALG_ECDSA256, 0, 64},
    {DST_ALG_ECDSA384, 0, 96},       {DST_ALG_ED25519, 0, 64},
    {DST_ALG_ED448, 0, 114},         {DST_ALG_HMACMD5, 128, 16},
    {DST_ALG_HMACSHA1, 160, 20},     {DST_ALG_HMACSHA224, 224, 28},
    {DST_ALG_HMACSHA256, 256, 32},   {DST_ALG_HMACSHA384, 384, 48},
    {DST_ALG_HMACSHA512, 512, 64},
};

TEST_F(Dst, EveryAlgorithmSignsAndVerifies) {
  const std::string data = "the quick brown fox jumps over the lazy dog";
  for (const AlgCase &c : kSigning) {
    SCOPED_TRACE(c.alg);
    ASSERT_TRUE(dst_algorithm_supported(c.alg));
    // The HMAC numbers start at DST_ALG_HMACMD5, so this comparison separates shared secrets from
    // key pairs. A secret gets flags 0x200, without the zone bit 0x100 that 257 carries.
    dst_key_t *k = generate(c.alg, c.bits, c.alg >= DST_ALG_HMACMD5 ? 0x200 : 257);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(dst_key_isprivate(k));
    bytes sig;
    ASSERT_EQ(sign(k, data, &sig), UMO_R_SUCCESS);
    // The size is checked twice: on the signature itself, and on what dst_key_sigsize announces,
    // which callers can use to reserve space beforehand.
    unsigned int want = c.sigsize != 0 ? c.sigsize : c.bits / 8, size = 0;
    EXPECT_EQ(sig.size(), want);
    ASSERT_EQ(dst_key_sigsize(k, &size), UMO_R_SUCCESS);
    EXPECT_EQ(size, want);
    EXPECT_EQ(verify(k, data, sig), UMO_R_SUCCESS);
    EXPECT_EQ(verify(k, data + ".", sig), DST_R_VERIFYFAILURE);
    bytes bad = sig;
    // Flips one bit in the middle and keeps the length, so the refusal has to come from the
    // cryptographic check and not from a length check.
    bad[bad.size() / 2] ^= 1;
    EXPECT_EQ(verify(k, data, bad), DST_R_VERIFYFAILURE);

    // The public key alone, back from its DNS form, verifies but cannot sign.
    bytes wire = todns(k);
    dst_key_t *pub = fromwire(wire);
    ASSERT_NE(pub, nullptr);
    // The tag is computed from the record data, so it must survive the trip through the DNS form
    // unchanged.
    EXPECT_EQ(dst_key_id(pub), dst_key_id(k));
    EXPECT_EQ(dst_key_size(pub), dst_key_size(k));
    EXPECT_EQ(verify(pub, data, sig), UMO_R_SUCCESS);
    EXPECT_TRUE(dst_key_pubcompare(k, pub, false));
    // A key pair loses its private half in the DNS form, so the full comparison fails although
    // dst_key_pubcompare succeeds. An HMAC record carries the whole secret, so there both
    // comparisons succeed.
    if (c.alg < DST_ALG_HMACMD5) {
      EXPECT_FALSE(dst_key_isprivate(pub));
      EXPECT_FALSE(dst_key_compare(k, pub));  // one has the private part
      bytes none;
      EXPECT_EQ(sign(pub, data, &none), DST_R_NOTPRIVATEKEY);
    } else {
      EXPECT_TRUE(dst_key_compare(k, pub));  // the record is the secret
    }
    // Another key of the same algorithm rejects the signature.
    dst_key_t *other = generate(c.alg, c.bits, c.alg >= DST_ALG_HMACMD5 ? 0x200 : 257);
    // The other key has the same algorithm and size, so what differs is the key material alone.
    EXPECT_EQ(verify(other, data, sig), DST_R_VERIFYFAILURE);
    EXPECT_FALSE(dst_key_compare(k, other));
  }
}

// Private keys live in a crypto library context of the thread that read them:
// threads reading and signing at once each get a working key equal to the
// original, the original signs from every thread too, and a key whose thread
// has ended keeps signing.
TEST_F(Dst, KeysReadByOtherThreads) {
  const std::string data = "signed by many threads";
  const struct {
    unsigned int alg, bits;
  } cases[] = {{DST_ALG_RSASHA256, 1024}, {DST_ALG_DSA, 512}, {DST_ALG_ECDSA256, 0},
               {DST_ALG_ED25519, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.alg);
    dst_key_t *k = generate(c.alg, c.bits);
    ASSERT_NE(k, nullptr);
    // Written before a thread starts, so the threads only read the files and cannot meet a
    // half-written pair.
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
    constexpr int kThreads = 4;
    // Starts as null pointers so that a thread whose read fails leaves a value that keep() and
    // TearDown accept.
    dst_key_t *copies[kThreads] = {};
    // A thread writes only the elements at its own index, and the main thread reads them after
    // join(), so these arrays need no lock.
    umo_result_t results[kThreads];
    bytes sigs[kThreads], shared[kThreads];
    std::vector<std::thread> threads;
    // The index is captured by value because i changes while the threads run; the rest is captured
    // by reference. Those locals must outlive the threads, so no ASSERT that could leave the test
    // may stand between here and the joins.
    for (int i = 0; i < kThreads; i++)
      threads.emplace_back([&, i] {
        umo_result_t r = dst_key_fromfile(dst_key_name(k), dst_key_id(k), c.alg,
                                          DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx,
                                          &copies[i]);
        // Signs ten times with the thread's own copy to overlap with the others. sigs[i] is
        // replaced on each pass, so the last signature is the one checked later.
        for (int n = 0; n < 10 && r == UMO_R_SUCCESS; n++) r = sign(copies[i], data, &sigs[i]);
        // The shared key k signs here from several threads at once, and the thread's own copy then
        // verifies the result.
        if (r == UMO_R_SUCCESS) r = sign(k, data, &shared[i]);
        if (r == UMO_R_SUCCESS) r = verify(copies[i], data, shared[i]);
        results[i] = r;
      });
    // And one whose key goes before the thread ends, taking the context with it.
    umo_result_t gone = UMO_R_FAILURE;
    threads.emplace_back([&] {
      dst_key_t *own = nullptr;
      umo_result_t r = dst_key_fromfile(dst_key_name(k), dst_key_id(k), c.alg,
                                        DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx,
                                        &own);
      bytes sig;
      if (r == UMO_R_SUCCESS) r = sign(own, data, &sig);
      if (r == UMO_R_SUCCESS) r = verify(k, data, sig);
      if (own != nullptr) dst_key_free(&own);
      gone = r;
    });
    // From here on one thread runs again, so ASSERT and keep(), which changes the unlocked keys
    // vector, can be used.
    for (auto &t : threads) t.join();
    EXPECT_EQ(gone, UMO_R_SUCCESS) << umo_result_totext(gone);
    for (int i = 0; i < kThreads; i++) {
      // Registered before the ASSERT below so that this copy is freed even if its thread reported
      // a failure.
      keep(copies[i]);
      ASSERT_EQ(results[i], UMO_R_SUCCESS) << umo_result_totext(results[i]);
      EXPECT_TRUE(dst_key_isprivate(copies[i]));
      EXPECT_TRUE(dst_key_compare(copies[i], k));
      EXPECT_EQ(verify(k, data, sigs[i]), UMO_R_SUCCESS);
      bytes sig;
      // The thread that read this copy has been joined, so this signature is made by a key whose
      // thread no longer exists.
      ASSERT_EQ(sign(copies[i], data, &sig), UMO_R_SUCCESS);
      EXPECT_EQ(verify(k, data, sig), UMO_R_SUCCESS);
      EXPECT_EQ(verify(copies[i], data + ".", sig), DST_R_VERIFYFAILURE);
    }
  }
}

TEST_F(Dst, KeySizesAndDiffieHellman) {
  // Sizes as dst_key_size reports them. Ed25519 keys have 32 octets, so 256 bits, and Ed448 keys
  // have 57, so 456. The HMAC row shows that a length of 100 bits is kept and not rounded to whole
  // octets.
  struct {
    unsigned int alg, bits, size;
  } sizes[] = {{DST_ALG_RSASHA256, 1024, 1024}, {DST_ALG_ECDSA256, 0, 256},
               {DST_ALG_ECDSA384, 0, 384},      {DST_ALG_ED25519, 0, 256},
               {DST_ALG_ED448, 0, 456},         {DST_ALG_DSA, 512, 512},
               {DST_ALG_HMACSHA256, 100, 100}};
  for (const auto &s : sizes) {
    dst_key_t *k = generate(s.alg, s.bits, 0x200);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(dst_key_size(k), s.size) << s.alg;
  }
  // HMAC secrets are ⌈bits/8⌉ bytes.
  dst_key_t *h = generate(DST_ALG_HMACSHA256, 100, 0x200);
  unsigned char buf[64];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dst_key_tobuffer(h, &b), UMO_R_SUCCESS);
  // 100 / 8 = 12.5, which rounds up to 13 octets.
  EXPECT_EQ(b.used, 13u);

  // Two parties of the well-known 768-bit group agree on one secret; the
  // group travels by its number (prime length 1).
  dst_key_t *a = generate(DST_ALG_DH, 768, 0x200, "a.example.", 2);
  dst_key_t *c = generate(DST_ALG_DH, 768, 0x200, "c.example.", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  // After the 4-octet header comes the prime length in two octets, 0 and 1, then one octet with
  // the group number, 1. A prime written in full would take 96 octets instead.
  bytes wire = todns(a);
  EXPECT_EQ(wire[4], 0);
  EXPECT_EQ(wire[5], 1);
  EXPECT_EQ(wire[6], 1);
  dst_key_t *apub = fromwire(wire, "a.example.");
  // One party was generated with param 2 and the other with 0. Equal parameters show that 0
  // selects the same group and generator here, without which the two could not agree on a secret.
  EXPECT_TRUE(dst_key_paramcompare(apub, c));
  unsigned char s1[256], s2[256];
  umo_buffer_t b1, b2;
  umo_buffer_init(&b1, s1, sizeof(s1));
  umo_buffer_init(&b2, s2, sizeof(s2));
  // One side combines a's public part with c's private part, the other c's public part with a's
  // private part. Diffie-Hellman gives both the same number, so the buffers must match in length
  // and content.
  ASSERT_EQ(dst_key_computesecret(apub, c, &b1), UMO_R_SUCCESS);
  ASSERT_EQ(dst_key_computesecret(c, a, &b2), UMO_R_SUCCESS);
  ASSERT_EQ(b1.used, b2.used);
  EXPECT_EQ(memcmp(s1, s2, b1.used), 0);
  unsigned int n = 0;
  ASSERT_EQ(dst_key_secretsize(a, &n), UMO_R_SUCCESS);
  // The secret is as long as the prime: 768 / 8 = 96 octets.
  EXPECT_EQ(n, 96u);
  // apub came from a record and has no private part, so it cannot take the second place, which
  // needs one.
  EXPECT_EQ(dst_key_computesecret(apub, apub, &b1), DST_R_NOTPRIVATEKEY);
  // DH keys do not sign.
  dst_context_t *ctx = nullptr;
  EXPECT_NE(dst_context_create(a, mctx, &ctx), UMO_R_SUCCESS);
  // Small buffer: 19, nothing written.
  umo_buffer_t tiny;
  // Ten octets are offered for a secret of 96. The unchanged used count shows that the size is
  // checked before anything is stored.
  umo_buffer_init(&tiny, s1, 10);
  EXPECT_EQ(dst_key_computesecret(apub, c, &tiny), UMO_R_NOSPACE);
  EXPECT_EQ(tiny.used, 0u);
}

TEST_F(Dst, ProgressCallbackSeesPhases) {
  // Static because the callback is a plain function pointer: the lambda may capture nothing, and a
  // static variable can be used without a capture.
  static int calls;
  // Reset on entry, since a static keeps its value when the test is repeated in the same process.
  calls = 0;
  dst_key_t *k = nullptr;
  ASSERT_EQ(dst_key_generate2(name("example."), DST_ALG_RSASHA256, 1024, 0, 257, 3,
                              dns_rdataclass_in, mctx, &k, [](int p) {
                                EXPECT_TRUE(p >= 0 && p <= 3);
                                calls++;
                              }),
            UMO_R_SUCCESS);
  keep(k);
  // The number of calls depends on the random search for primes, so no exact count can be
  // expected.
  EXPECT_GT(calls, 0);
}

TEST_F(Dst, RefusedAlgorithmsAndSizes) {
  // ECCGOST and algorithms this layer does not know.
  for (unsigned int alg : {12u, 4u, 200u, 253u}) {
    // Flags 0x0100, protocol 3, the algorithm under test, then four octets of key data. Apart from
    // the algorithm number the header is ordinary, so that number is what gets refused.
    bytes wire = {0x01, 0x00, 0x03, uint8_t(alg), 1, 2, 3, 4};
    umo_buffer_t b;
    umo_buffer_init(&b, wire.data(), unsigned(wire.size()));
    umo_buffer_add(&b, unsigned(wire.size()));
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_fromdns(name("example."), dns_rdataclass_in, &b, mctx, &k),
              DST_R_UNSUPPORTEDALG)
        << alg;
    // A refused record leaves the read position at the start, so the caller still has the whole
    // input.
    EXPECT_EQ(b.current, 0u);
    EXPECT_EQ(dst_key_generate(name("example."), alg, 1024, 0, 257, 3, dns_rdataclass_in, mctx, &k),
              DST_R_UNSUPPORTEDALG);
    EXPECT_FALSE(dst_algorithm_supported(alg));
  }
  // Back-end refusals are failures, not keys.
  dst_key_t *k = nullptr;
  EXPECT_NE(dst_key_generate(name("example."), DST_ALG_RSASHA256, 256, 0, 257, 3,
                             dns_rdataclass_in, mctx, &k),
            UMO_R_SUCCESS);
  // A failed call must leave the output pointer null. The test depends on it, since it passes the
  // same k to one refused call after another.
  EXPECT_EQ(k, nullptr);
  // DSA primes in DNS records go from 512 to 1024 bits in steps of 64, and 600 is not a multiple
  // of 64.
  EXPECT_NE(dst_key_generate(name("example."), DST_ALG_DSA, 600, 0, 257, 3, dns_rdataclass_in,
                             mctx, &k),
            UMO_R_SUCCESS);
  EXPECT_EQ(k, nullptr);
  // Malformed key data.
  const char *bad[] = {
      "0101030d0102",                  // ECDSA point of the wrong length
      "0101030f0102",                  // Ed25519 key of the wrong length
      "01010308",                      // RSA without exponent length
      "0101030803010001",              // RSA exponent without modulus
      "010103030000",                  // DSA shorter than its T says
      "010103020001",                  // DH truncated
  };
  // The first four octets are a valid header. In 0101030d0102 they give flags 0x0101, protocol 3
  // and algorithm 13; two octets of key follow where a P-256 point needs 64. The algorithm is
  // therefore accepted and the refusal comes from the key data.
  for (const char *h : bad) {
    bytes wire = unhex(h);
    umo_buffer_t b;
    umo_buffer_init(&b, wire.data(), unsigned(wire.size()));
    umo_buffer_add(&b, unsigned(wire.size()));
    EXPECT_EQ(dst_key_fromdns(name("example."), dns_rdataclass_in, &b, mctx, &k),
              DST_R_INVALIDPUBLICKEY)
        << h;
  }
  // RSA keys end at 4096 bits, both ways.
  EXPECT_EQ(dst_key_generate(name("example."), DST_ALG_RSASHA256, 4097, 0, 257, 3,
                             dns_rdataclass_in, mctx, &k),
            DST_R_INVALIDPARAM);
  // After the header this reads exponent length 3 and exponent 0x010001, which is 65537. What is
  // appended next is the modulus.
  bytes huge = unhex("0101030803010001");
  // 513 octets of 0xff make a modulus of 513 * 8 = 4104 bits, one octet past the limit of 4096.
  huge.resize(huge.size() + 513, 0xff);
  {
    umo_buffer_t hb;
    umo_buffer_init(&hb, huge.data(), unsigned(huge.size()));
    umo_buffer_add(&hb, unsigned(huge.size()));
    EXPECT_EQ(dst_key_fromdns(name("example."), dns_rdataclass_in, &hb, mctx, &k),
              DST_R_INVALIDPUBLICKEY);
  }
  // An ECDSA "point" that is not on the curve.
  bytes offcurve = unhex("0101030d");
  // 64 octets is the right length for P-256, so the length check passes and the curve equation has
  // to refuse the point.
  offcurve.resize(4 + 64, 0x01);
  umo_buffer_t b;
  umo_buffer_init(&b, offcurve.data(), unsigned(offcurve.size()));
  umo_buffer_add(&b, unsigned(offcurve.size()));
  EXPECT_EQ(dst_key_fromdns(name("example."), dns_rdataclass_in, &b, mctx, &k),
            DST_R_INVALIDPUBLICKEY);
  // Only the PKCS#11 engine is known.
  EXPECT_EQ(dst_lib_init2(mctx, nullptr, "no-such-engine", 0), DST_R_NOENGINE);
  // GSS-API is not built yet.
  EXPECT_EQ(dst_key_fromgssapi(name("example."), nullptr, mctx, &k), UMO_R_NOTIMPLEMENTED);
  dst_gsscred_t cred = nullptr;
  EXPECT_EQ(dst_gssapi_acquirecred(nullptr, false, &cred), UMO_R_NOTIMPLEMENTED);
}

TEST_F(Dst, TagsMatchTheIndependentImplementation) {
  // id is the tag of the record as it stands and rid is the tag with the REVOKE bit flipped. That
  // bit is worth 128 in the flags and the tag is a 16-bit sum, so 60485 becomes 60613 and 3613
  // becomes 3741. The last row already has the bit set, so its rid is lower: 2499 - 128 = 2371.
  struct {
    const char *rdata;
    unsigned int id, rid;
  } cases[] = {
      // RFC 4034 5.4 (dnspython: 60485, revoked 60613)
      {kRfcKey, 60485, 60613},
      // Ed25519 KSK
      {"0101030f974d96a22d224bc01adb915091477d44ccd91c9a41a11430010117d52c59240e", 3613, 3741},
      // RSAMD5: the tag is taken from the modulus, whatever the flags
      {"010003010103d22a6ca77f35b893206fd35e4c506d8378843709b97e041647e1bff43d8d64c649af1e371973"
       "c9e891fce3df519a8c840a63ee42a6d2ebddbb97035d215aa4e417b1fa45fa11a9741ea2098c1dfa5fb5feb33"
       "2fd4bc8152089aef36ba644cce2413b3b72be18cbef8da253f4e93d2103866d9234a2e28df529a67d5468dbefe3",
       56303, 56303},
      // ECDSA P-256, REVOKE and SEP set (dnspython: 2499)
      {"0181030d99db2cc14cabdc33d6d77da63a2f15f71112584f234e8d1dc428e39e8a4a97e1aa271a555dc90701"
       "e17e2a4c4b6f120b7c32d44f4ac02bd894cf2d4be7778a19",
       2499, 2371},
  };
  for (const auto &c : cases) {
    bytes wire = unhex(c.rdata);
    umo_region_t r = {wire.data(), unsigned(wire.size())};
    unsigned int alg = wire[3];
    // Works on the raw octets without a key object. The RSAMD5 row takes its tag from the third
    // and second octets from the end, 0xdb 0xef, which is 56303; the flags play no part, so both
    // tags are equal.
    EXPECT_EQ(dst_region_computeid(&r, alg), c.id);
    EXPECT_EQ(dst_region_computerid(&r, alg), c.rid);
    dst_key_t *k = fromwire(wire);
    ASSERT_NE(k, nullptr);
    // The parsed key must report the same tags as the functions that work on the region.
    EXPECT_EQ(dst_key_id(k), c.id);
    EXPECT_EQ(dst_key_rid(k), c.rid);
    // Parsed and rebuilt, the record is byte for byte the same.
    EXPECT_EQ(todns(k), wire);
  }
  // Flipping REVOKE swaps the two tags.
  dst_key_t *k = fromwire(unhex(kRfcKey));
  // The tags are stored with the key, so changing the flags has to recompute both of them. Without
  // that, file names built from the tag would refer to the old flags.
  ASSERT_EQ(dst_key_setflags(k, dst_key_flags(k) | DNS_KEYFLAG_REVOKE), UMO_R_SUCCESS);
  EXPECT_EQ(dst_key_id(k), 60613);
  EXPECT_EQ(dst_key_rid(k), 60485);
}

TEST_F(Dst, DsDigestsMatchTheIndependentImplementation) {
  bytes wire = unhex(kRfcKey);
  dns_rdata_t key = DNS_RDATA_INIT;
  umo_region_t r = {wire.data(), unsigned(wire.size())};
  dns_rdata_fromregion(&key, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
  // Digest types 1, 2 and 4 are SHA-1, SHA-256 and SHA-384, which give 20, 32 and 48 octets.
  struct {
    unsigned int digest;
    const char *hex;
  } cases[] = {
      {1, "2bb183af5f22588179a53b0a98631fad1a292118"},
      {2, "d4b7d520e7bb5f0f67674a0cceb1e3e0614b93c4f9e99b8383f6a1e4469da50a"},
      {4, "ab64dbebe13c0b6bae558b78ccab93b836f8ada4cbed2d4484a8715a819de7b9e846315e70ea5d884b37739"
          "4bdaf16a3"},
  };
  for (const auto &c : cases) {
    // The digest covers the owner name in canonical lowercase form, so both spellings must lead to
    // the same value.
    for (const char *owner : {"dskey.example.com.", "DSKEY.Example.COM."}) {
      unsigned char buf[DNS_DS_BUFFERSIZE];
      dns_rdata_t ds = DNS_RDATA_INIT;
      ASSERT_EQ(dns_ds_buildrdata(name(owner), &key, c.digest, buf, &ds), UMO_R_SUCCESS);
      EXPECT_EQ(ds.type, dns_rdatatype_ds);
      EXPECT_EQ(ds.rdclass, dns_rdataclass_in);
      // Four octets come before the digest: the key tag in two, the algorithm and the digest type.
      // This check also keeps ds.length - 4 below from wrapping around.
      ASSERT_GT(ds.length, 4u);
      // The tag is in network byte order: 0xec 0x45 is 236 * 256 + 69 = 60485.
      EXPECT_EQ(ds.data[0] << 8 | ds.data[1], 60485);
      EXPECT_EQ(ds.data[2], 5);
      EXPECT_EQ(ds.data[3], c.digest);
      EXPECT_EQ(tohex(ds.data + 4, ds.length - 4), c.hex) << owner;
    }
  }
  unsigned char buf[DNS_DS_BUFFERSIZE];
  // Digest numbers without an implementation here must be refused, including the gap at 3 between
  // the supported types.
  for (unsigned int digest : {0u, 3u, 5u, 255u}) {
    dns_rdata_t ds = DNS_RDATA_INIT;
    EXPECT_EQ(dns_ds_buildrdata(name("example."), &key, digest, buf, &ds), DST_R_UNSUPPORTEDALG);
  }
}

TEST_F(Dst, KeyFilesRoundTrip) {
  struct {
    unsigned int alg, bits, flags;
    const char *fields;  // field tags the private file must hold
  } cases[] = {
      {DST_ALG_RSASHA256, 1024, 257,
       "Modulus:PublicExponent:PrivateExponent:Prime1:Prime2:Exponent1:Exponent2:Coefficient"},
      {DST_ALG_ECDSA256, 0, 256, "PrivateKey"},
      {DST_ALG_ED25519, 0, 256, "PrivateKey"},
      {DST_ALG_ED448, 0, 257, "PrivateKey"},
      {DST_ALG_DSA, 512, 256, "Prime(p):Subprime(q):Base(g):Private_value(x):Public_value(y)"},
      {DST_ALG_DH, 768, 0x200, "Prime(p):Generator(g):Private_value(x):Public_value(y)"},
      {DST_ALG_HMACSHA256, 256, 0x200, "Key:Bits"},
  };
  const std::string data = "data to sign";
  // Both minor versions are written and read back. Version 1.3 carries the timing fields and 1.2
  // does not, which is why many checks below depend on minor >= 3.
  for (int minor : {3, 2}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.alg) + " v1." + std::to_string(minor));
      // Emptied for each case, because the listing further down must contain the files of this key
      // and nothing else.
      fs::remove_all(dir);
      fs::create_directory(dir);
      dst_key_t *k = generate(c.alg, c.bits, c.flags, "Example.COM.");
      ASSERT_NE(k, nullptr);
      dst_key_setprivateformat(k, 1, minor);
      // 1700000000 is 2023-11-14 22:13:20 UTC and the activation time is 3600 seconds later,
      // 23:13:20. The files are searched for these values in written form.
      dst_key_settime(k, DST_TIME_CREATED, 1700000000);
      dst_key_settime(k, DST_TIME_ACTIVATE, 1700003600);
      dst_key_settime(k, DST_TIME_DELETE, 1900000000);
      dst_key_setttl(k, 3600);
      // Sets a truncation length so that the Bits field has a value other than zero to bring back.
      if (c.alg == DST_ALG_HMACSHA256) dst_key_setbits(k, 160);
      ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()),
                UMO_R_SUCCESS);

      std::string pub = filename(k, DST_TYPE_PUBLIC), priv = filename(k, DST_TYPE_PRIVATE);
      // Exactly the pair: no temporary file is left behind.
      EXPECT_EQ(listdir(), (std::vector<std::string>{pub, priv}));
      struct stat st;
      ASSERT_EQ(stat((dir + "/" + priv).c_str(), &st), 0);
      // The mask 0777 leaves the permission bits and drops the file type bits that st_mode also
      // holds.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      if (c.alg == DST_ALG_HMACSHA256) {  // its public record is the secret
        ASSERT_EQ(stat((dir + "/" + pub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
      }

      std::string ptext = slurp(dir + "/" + priv);
      // rfind with position 0 matches at the start or not at all, so this tests for a prefix: the
      // version must be the first line.
      EXPECT_EQ(ptext.rfind("Private-key-format: v1." + std::to_string(minor) + "\n", 0), 0u);
      std::string algline = "\nAlgorithm: " + std::to_string(c.alg) + " (";
      EXPECT_NE(ptext.find(algline), std::string::npos);
      std::string tags = c.fields;
      // Cuts the field list at the colons. For "Key:Bits" the first pass takes "Key" and moves pos
      // to 4; the second finds no colon, ends at size 8 and moves pos to 9, which ends the loop.
      for (size_t pos = 0; pos <= tags.size();) {
        size_t end = tags.find(':', pos);
        if (end == std::string::npos) end = tags.size();
        // The leading newline ties the tag to the start of a line, so "Key" is not found inside
        // "PrivateKey".
        std::string tag = "\n" + tags.substr(pos, end - pos) + ": ";
        EXPECT_NE(ptext.find(tag), std::string::npos) << tag;
        pos = end + 1;
      }
      // Compares two truth values, so version 1.2 fails if the field is present just as 1.3 fails
      // if it is missing.
      EXPECT_EQ(ptext.find("Created: 20231114221320") != std::string::npos, minor >= 3);
      EXPECT_EQ(ptext.find("Activate: 20231114231320") != std::string::npos, minor >= 3);
      // No publish time was set, and an unset time must not be written as a zero date.
      EXPECT_EQ(ptext.find("Publish:"), std::string::npos);

      std::string ktext = slurp(dir + "/" + pub);
      // Diffie-Hellman and HMAC keys are not zone signing keys, so their public file holds a KEY
      // record instead of a DNSKEY.
      bool keyrec = c.alg == DST_ALG_DH || c.alg == DST_ALG_HMACSHA256;
      EXPECT_NE(ktext.find(std::string("Example.COM. 3600 IN ") + (keyrec ? "KEY " : "DNSKEY ") +
                           std::to_string(c.flags) + " 3 " + std::to_string(c.alg) + " "),
                std::string::npos)
          << ktext;
      if (!keyrec) {
        // The lowest flag bit is SEP: 257 makes a key-signing key and 256 a zone-signing key.
        std::string what = (c.flags & 1) != 0 ? "key" : "zone";
        EXPECT_NE(ktext.find("; This is a " + what + "-signing key, keyid " +
                             std::to_string(dst_key_id(k)) + ", for Example.COM.\n"),
                  std::string::npos)
            << ktext;
      }
      EXPECT_EQ(ktext.find("; Created: 20231114221320 (Tue Nov 14 22:13:20 2023)\n") !=
                    std::string::npos,
                minor >= 3)
          << ktext;

      // Read back by name, tag and algorithm.
      dst_key_t *back = nullptr;
      ASSERT_EQ(dst_key_fromfile(dst_key_name(k), dst_key_id(k), c.alg,
                                 DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back),
                UMO_R_SUCCESS);
      keep(back);
      EXPECT_TRUE(dst_key_compare(k, back));
      // The owner was given as "Example.COM.", so this comparison, which respects case, shows that
      // the file keeps the spelling.
      EXPECT_TRUE(dns_name_caseequal(dst_key_name(k), dst_key_name(back)));
      EXPECT_EQ(dst_key_flags(back), c.flags);
      EXPECT_EQ(dst_key_getttl(back), 3600u);
      EXPECT_EQ(dst_key_size(back), dst_key_size(k));
      int ma, mi;
      ASSERT_EQ(dst_key_getprivateformat(back, &ma, &mi), UMO_R_SUCCESS);
      EXPECT_EQ(ma, 1);
      EXPECT_EQ(mi, minor);
      umo_stdtime_t t = 0;
      if (minor >= 3) {
        ASSERT_EQ(dst_key_gettime(back, DST_TIME_CREATED, &t), UMO_R_SUCCESS);
        EXPECT_EQ(t, 1700000000u);
        ASSERT_EQ(dst_key_gettime(back, DST_TIME_DELETE, &t), UMO_R_SUCCESS);
        EXPECT_EQ(t, 1900000000u);
      } else {
        // Version 1.2 stored no times, so they are lost on the way and must be reported as not
        // found rather than as zero.
        EXPECT_EQ(dst_key_gettime(back, DST_TIME_CREATED, &t), UMO_R_NOTFOUND);
      }
      EXPECT_EQ(dst_key_gettime(back, DST_TIME_PUBLISH, &t), UMO_R_NOTFOUND);
      if (c.alg == DST_ALG_HMACSHA256) {
        EXPECT_EQ(dst_key_getbits(back), 160);
      }
      if (c.alg != DST_ALG_DH) {
        bytes sig;
        ASSERT_EQ(sign(back, data, &sig), UMO_R_SUCCESS);
        EXPECT_EQ(verify(k, data, sig), UMO_R_SUCCESS);
      }

      // The public file alone gives the public key.
      dst_key_t *pubonly = nullptr;
      // The path already includes the directory, so the directory argument is null.
      ASSERT_EQ(dst_key_fromtarndfile((dir + "/" + pub).c_str(), nullptr, DST_TYPE_PUBLIC, mctx,
                                      &pubonly),
                UMO_R_SUCCESS);
      keep(pubonly);
      EXPECT_EQ(dst_key_isprivate(pubonly), c.alg == DST_ALG_HMACSHA256);
      EXPECT_TRUE(dst_key_pubcompare(k, pubonly, false));
    }
  }
}

TEST_F(Dst, FileNamesForms) {
  dst_key_t *k = generate(DST_ALG_ECDSA256, 0, 257, "example.com.");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
  char tag[8];
  // Tags are padded to five digits in file names. The largest is 65535, so eight bytes are enough
  // with the NUL.
  snprintf(tag, sizeof(tag), "%05u", dst_key_id(k));
  std::string base = std::string("Kexample.com.+013+") + tag;
  EXPECT_EQ(filename(k, 0), base);
  EXPECT_EQ(filename(k, DST_TYPE_PUBLIC, dir.c_str()), dir + "/" + base + ".key");
  // With or without a trailing slash on the directory, the result has exactly one slash before the
  // file name.
  EXPECT_EQ(filename(k, DST_TYPE_PRIVATE, (dir + "/").c_str()), dir + "/" + base + ".private");

  // Every spelling of the pair's name, with or without a directory, finds it.
  const std::string spellings[] = {base, base + ".key", base + ".private", base + "."};
  for (const std::string &s : spellings) {
    // One pass gives the name and the directory separately, the other a joined path with a null
    // directory.
    for (bool withdir : {true, false}) {
      dst_key_t *back = nullptr;
      std::string file = withdir ? s : dir + "/" + s;
      ASSERT_EQ(dst_key_fromtarndfile(file.c_str(), withdir ? dir.c_str() : nullptr,
                                      DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &back),
                UMO_R_SUCCESS)
          << file;
      keep(back);
      EXPECT_TRUE(dst_key_compare(k, back));
    }
  }
  dst_key_t *none = nullptr;
  EXPECT_EQ(dst_key_fromtarndfile("Kmissing.+013+00001", dir.c_str(), DST_TYPE_PUBLIC, mctx,
                                  &none),
            UMO_R_FILENOTFOUND);
  // A tag or algorithm that is not the file's is refused.
  EXPECT_NE(dst_key_fromfile(dst_key_name(k), dst_key_id(k), DST_ALG_ECDSA384, DST_TYPE_PUBLIC,
                             dir.c_str(), mctx, &none),
            UMO_R_SUCCESS);

  // Names are escaped for file names: no '/' ever comes from the owner.
  dst_key_t *slash = generate(DST_ALG_ED25519, 0, 256, "a\\/b.ex\\ ample.");
  ASSERT_NE(slash, nullptr);
  std::string f = filename(slash, DST_TYPE_PUBLIC);
  // A slash in the name would make the rest of it a path below another directory, so the key would
  // be written somewhere else or not at all.
  EXPECT_EQ(f.find('/'), std::string::npos) << f;
  // Escapes use three decimal digits, as in DNS master files: '/' is 47 and becomes \047, and a
  // space is 32 and becomes \032.
  EXPECT_EQ(f.rfind("Ka\\047b.ex\\032ample.+015+", 0), 0u) << f;
  ASSERT_EQ(dst_key_tofile(slash, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
  EXPECT_TRUE(fs::exists(dir + "/" + f));
  dst_key_t *back = nullptr;
  // Reading by owner name has to apply the same escaping as writing, or the file would not be
  // found again.
  ASSERT_EQ(dst_key_fromfile(dst_key_name(slash), dst_key_id(slash), DST_ALG_ED25519,
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back),
            UMO_R_SUCCESS);
  keep(back);
  // The root.
  dst_key_t *root = generate(DST_ALG_ED25519, 0, 257, ".");
  EXPECT_EQ(filename(root, 0).rfind("K.+015+", 0), 0u);

  // A buffer one byte short of the name and its NUL: 19.
  char buf[64];
  umo_buffer_t b;
  // The base name has 23 characters here: 13 for "Kexample.com.", 5 for "+013+" and 5 for the tag.
  // A size of 23 leaves no room for the NUL, and 24 is just enough.
  umo_buffer_init(&b, buf, unsigned(base.size()));
  EXPECT_EQ(dst_key_buildfilename(k, 0, nullptr, &b), UMO_R_NOSPACE);
  umo_buffer_init(&b, buf, unsigned(base.size() + 1));
  EXPECT_EQ(dst_key_buildfilename(k, 0, nullptr, &b), UMO_R_SUCCESS);
  EXPECT_EQ(std::string(buf), base);

  // The display form.
  char text[DST_KEY_FORMATSIZE];
  dst_key_format(k, text, sizeof(text));
  // Unlike the file name, this form drops the final dot of the owner and does not pad the tag.
  EXPECT_EQ(std::string(text), "example.com/ECDSAP256SHA256/" + std::to_string(dst_key_id(k)));
  dst_key_t *h = generate(DST_ALG_HMACSHA256, 128, 0x200, "tsig.key.");
  dst_key_format(h, text, sizeof(text));
  EXPECT_EQ(std::string(text).rfind("tsig.key/HMAC-SHA256/", 0), 0u) << text;
  // Eight bytes hold seven characters and the NUL, so the text is cut short but still ends
  // properly.
  dst_key_format(k, text, 8);
  EXPECT_EQ(strlen(text), 7u);
}

TEST_F(Dst, DamagedAndMismatchedKeyFiles) {
  dst_key_t *k = generate(DST_ALG_ED25519, 0, 257, "example.");
  dst_key_t *other = generate(DST_ALG_ED25519, 0, 257, "other.");
  ASSERT_NE(k, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
  // Only the private half is needed, as the source of a well-formed file of the same algorithm
  // that holds a different key.
  ASSERT_EQ(dst_key_tofile(other, DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
  std::string priv = dir + "/" + filename(k, DST_TYPE_PRIVATE);
  std::string good = slurp(priv);
  std::string otherpriv = slurp(dir + "/" + filename(other, DST_TYPE_PRIVATE));
  // Takes the valid key line out of the good file. The cases can then damage one thing at a time
  // around a private key that is itself correct.
  std::string pk = good.substr(good.find("PrivateKey: "));
  // The newline is kept so that further lines can be appended directly.
  pk = pk.substr(0, pk.find('\n') + 1);

  struct {
    std::string text;
    umo_result_t want;
  } cases[] = {
      {otherpriv, DST_R_INVALIDPRIVATEKEY},  // another key's private part
      {"Private-key-format: v2.0\nAlgorithm: 15 (ED25519)\n" + pk, DST_R_BADKEYVERSION},
      {"Private-key-format: v1.3\n" + pk, DST_R_BADKEYFILE},  // no algorithm
      {"Algorithm: 15 (ED25519)\n" + pk, DST_R_BADKEYFILE},   // no version first
      {"Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\n" + pk,
       DST_R_INVALIDPRIVATEKEY},  // not the key's algorithm
      {"Private-key-format: v1.3\nAlgorithm: 15 (ED25519)\nPrivateKey: !!!!\n",
       DST_R_INVALIDPRIVATEKEY},
      {"Private-key-format: v1.3\nAlgorithm: 15 (ED25519)\n" + pk + "Modulus: AQAB\n",
       DST_R_INVALIDPRIVATEKEY},  // a field of another algorithm
      {"Private-key-format: v1.3\nAlgorithm: 15 (ED25519)\n" + pk + pk,
       DST_R_INVALIDPRIVATEKEY},  // twice
      {"Private-key-format: v1.3\nAlgorithm: 15 (ED25519)\n", DST_R_INVALIDPRIVATEKEY},
      {"Private-key-format: v1.3\nAlgorithm: 15 (ED25519)\n" + pk + "Created: 2023\n",
       DST_R_BADKEYFILE},
      {"Private-key-format: v1.3\nAlgorithm: 15 (ED25519)\n" + pk + "no colon here\n",
       DST_R_BADKEYFILE},
      // Later minor versions are read (the tools decide about them).
      {"Private-key-format: v1.4\nAlgorithm: 15 (ED25519)\n" + pk, UMO_R_SUCCESS},
  };
  for (const auto &c : cases) {
    // Only the private file is replaced. The public file stays intact through the loop, so the
    // result depends on the text of the case.
    spew(priv, c.text);
    dst_key_t *back = nullptr;
    umo_result_t r = dst_key_fromfile(dst_key_name(k), dst_key_id(k), DST_ALG_ED25519,
                                      DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back);
    EXPECT_EQ(r, c.want) << c.text << " -> " << umo_result_totext(r);
    // Keys read in the loop are not given to keep(), so they are freed here.
    if (back != nullptr) dst_key_free(&back);
  }
  // A public file that is not a key record.
  std::string pubfile = dir + "/" + filename(k, DST_TYPE_PUBLIC);
  // A well-formed record of the wrong type. Only the public type is asked for below, so the
  // private file, last written by the loop, plays no part.
  spew(pubfile, "example. IN A 192.0.2.1\n");
  dst_key_t *back = nullptr;
  EXPECT_EQ(dst_key_fromfile(dst_key_name(k), dst_key_id(k), DST_ALG_ED25519, DST_TYPE_PUBLIC,
                             dir.c_str(), mctx, &back),
            DST_R_BADKEYFILE);
}

TEST_F(Dst, TimingMetadataAndExternalKeys) {
  dst_key_t *k = generate(DST_ALG_ECDSA256, 0, 257);
  ASSERT_NE(k, nullptr);
  // A marker value: after the failed reads below it must be unchanged, since a time that is not
  // set may not alter the output.
  umo_stdtime_t t = 12345;
  for (int slot = 0; slot <= DST_MAX_TIMES; slot++)
    EXPECT_EQ(dst_key_gettime(k, slot, &t), UMO_R_NOTFOUND);
  EXPECT_EQ(t, 12345u);
  dst_key_settime(k, DST_TIME_REVOKE, 1800000000);
  ASSERT_EQ(dst_key_gettime(k, DST_TIME_REVOKE, &t), UMO_R_SUCCESS);
  EXPECT_EQ(t, 1800000000u);
  dst_key_unsettime(k, DST_TIME_REVOKE);
  EXPECT_EQ(dst_key_gettime(k, DST_TIME_REVOKE, &t), UMO_R_NOTFOUND);

  // An external key: the public key from a record, the private part elsewhere.
  dst_key_t *ext = fromwire(todns(k));
  ASSERT_FALSE(dst_key_isprivate(ext));
  // A private file is asked for, but the key has no private part, so the call is refused. Marking
  // the key external below makes the same call succeed.
  EXPECT_EQ(dst_key_tofile(ext, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()),
            DST_R_NOTPRIVATEKEY);
  dst_key_setexternal(ext, true);
  dst_key_settime(ext, DST_TIME_PUBLISH, 1700000000);
  ASSERT_EQ(dst_key_tofile(ext, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
  std::string text = slurp(dir + "/" + filename(ext, DST_TYPE_PRIVATE));
  // The private file of an external key carries metadata such as the publish time but no key
  // material.
  EXPECT_EQ(text.find("PrivateKey"), std::string::npos);
  dst_key_t *back = nullptr;
  ASSERT_EQ(dst_key_fromfile(dst_key_name(ext), dst_key_id(ext), DST_ALG_ECDSA256,
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back),
            UMO_R_SUCCESS);
  keep(back);
  EXPECT_TRUE(dst_key_isexternal(back));
  EXPECT_FALSE(dst_key_isprivate(back));
  ASSERT_EQ(dst_key_gettime(back, DST_TIME_PUBLISH, &t), UMO_R_SUCCESS);
  EXPECT_EQ(t, 1700000000u);
  bytes sig;
  // A different code from the DST_R_NOTPRIVATEKEY of a plain public key, so a caller can tell that
  // the private part exists elsewhere.
  EXPECT_EQ(sign(back, "x", &sig), DST_R_EXTERNALKEY);
  // Clears the local pointer before it is used again as an output. The key itself is still owned
  // by the fixture.
  back = nullptr;

  // A null key (KEY record without key) has nothing to sign with but files fine.
  dst_key_t *null = generate(DST_ALG_RSASHA256, 0, DNS_KEYTYPE_NOKEY | 0x200, "host.example.");
  ASSERT_NE(null, nullptr);
  EXPECT_TRUE(dst_key_isnullkey(null));
  // Just the header remains: two octets of flags, the protocol and the algorithm.
  EXPECT_EQ(todns(null).size(), 4u);
  dst_context_t *ctx = nullptr;
  EXPECT_EQ(dst_context_create(null, mctx, &ctx), DST_R_NULLKEY);
  // DST_TYPE_KEY asks for a KEY record, where the RSA rows in KeyFilesRoundTrip get a DNSKEY
  // without it.
  ASSERT_EQ(dst_key_tofile(null, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, dir.c_str()),
            UMO_R_SUCCESS);
  // 49664 is 0xC200: the two top bits that say "no key", 0xC000, plus the 0x200 given above.
  EXPECT_NE(slurp(dir + "/" + filename(null, DST_TYPE_PUBLIC)).find(" IN KEY 49664 3 8"),
            std::string::npos);
  ASSERT_EQ(dst_key_fromfile(dst_key_name(null), dst_key_id(null), DST_ALG_RSASHA256,
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back),
            UMO_R_SUCCESS);
  keep(back);
  EXPECT_TRUE(dst_key_isnullkey(back));
  back = nullptr;

  // Zone keys: the zone flag, no NOAUTH, DNSSEC protocol.
  EXPECT_TRUE(dst_key_iszonekey(k));
  dst_key_t *host = generate(DST_ALG_ED25519, 0, 0x200);
  // 0x200 lacks the zone bit 0x100, so the flags alone rule this key out.
  EXPECT_FALSE(dst_key_iszonekey(host));
  dst_key_t *anyproto = nullptr;
  ASSERT_EQ(dst_key_generate(name("example."), DST_ALG_ED25519, 0, 0, 257, 255,
                             dns_rdataclass_in, mctx, &anyproto),
            UMO_R_SUCCESS);
  keep(anyproto);
  // The flags are those of a zone key, but the protocol is 255 and not 3, which is enough to rule
  // it out.
  EXPECT_FALSE(dst_key_iszonekey(anyproto));
}

TEST_F(Dst, HmacTruncation) {
  dst_key_t *k = generate(DST_ALG_HMACSHA256, 256, 0x200, "tsig.example.");
  ASSERT_NE(k, nullptr);
  const std::string data = "message";
  bytes full;
  ASSERT_EQ(sign(k, data, &full), UMO_R_SUCCESS);
  ASSERT_EQ(full.size(), 32u);
  dst_key_setbits(k, 128);
  EXPECT_EQ(dst_key_getbits(k), 128);
  bytes cut;
  ASSERT_EQ(sign(k, data, &cut), UMO_R_SUCCESS);
  ASSERT_EQ(cut.size(), 16u);
  // Truncation keeps the leading octets: 128 bits are the first 16 of the 32.
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));
  EXPECT_EQ(verify(k, data, cut), UMO_R_SUCCESS);
  // The setting is a minimum for verification, not an exact length, so the full MAC is still
  // accepted.
  EXPECT_EQ(verify(k, data, full), UMO_R_SUCCESS);
  // Shorter than the key's truncation or than half the MAC: refused.
  dst_key_setbits(k, 0);
  bytes b20(full.begin(), full.begin() + 20), b15(full.begin(), full.begin() + 15);
  // With no truncation set the limit is half the MAC, 32 / 2 = 16 octets. So 20 pass and 15 do
  // not.
  EXPECT_EQ(verify(k, data, b20), UMO_R_SUCCESS);
  EXPECT_EQ(verify(k, data, b15), DST_R_VERIFYFAILURE);
  dst_key_setbits(k, 192);
  // 192 bits are 24 octets, so the same 20 that passed before are now too few.
  EXPECT_EQ(verify(k, data, b20), DST_R_VERIFYFAILURE);
  bytes longer = full;
  // 33 octets whose first 32 are correct: a signature longer than the MAC is refused, not cut to
  // fit.
  longer.push_back(0);
  EXPECT_EQ(verify(k, data, longer), DST_R_VERIFYFAILURE);
  // HMAC-MD5: half the MAC is 64 bits, below the 80-bit floor.
  dst_key_t *m = generate(DST_ALG_HMACMD5, 128, 0x200, "md5.example.");
  bytes mfull;
  ASSERT_EQ(sign(m, data, &mfull), UMO_R_SUCCESS);
  // 80 bits are 10 octets. The next check uses 9, which is more than half of the 16-octet MAC and
  // still refused.
  EXPECT_EQ(verify(m, data, bytes(mfull.begin(), mfull.begin() + 10)), UMO_R_SUCCESS);
  EXPECT_EQ(verify(m, data, bytes(mfull.begin(), mfull.begin() + 9)), DST_R_VERIFYFAILURE);
  // A small signature buffer: 19.
  dst_context_t *ctx = nullptr;
  ASSERT_EQ(dst_context_create(m, mctx, &ctx), UMO_R_SUCCESS);
  unsigned char buf[8];
  umo_buffer_t sb;
  umo_buffer_init(&sb, buf, sizeof(buf));
  // The MAC needs 16 octets and the buffer has 8. Nothing may be written, and the caller still has
  // to destroy the context after the failure.
  EXPECT_EQ(dst_context_sign(ctx, &sb), UMO_R_NOSPACE);
  EXPECT_EQ(sb.used, 0u);
  dst_context_destroy(&ctx);
}

TEST_F(Dst, RsaExponentLimit) {
  dst_key_t *k = generate(DST_ALG_RSASHA256, 1024, 257);
  const std::string data = "abc";
  bytes sig;
  ASSERT_EQ(sign(k, data, &sig), UMO_R_SUCCESS);
  EXPECT_EQ(verify(k, data, sig, 17), UMO_R_SUCCESS);  // 65537 has 17 bits
  EXPECT_EQ(verify(k, data, sig, 16), DST_R_VERIFYFAILURE);
  dst_key_t *big = nullptr;
  // The value 1 for param selects the larger public exponent; the other RSA keys pass 0 and get
  // 65537.
  ASSERT_EQ(dst_key_generate(name("example."), DST_ALG_RSASHA256, 1024, 1, 257, 3,
                             dns_rdataclass_in, mctx, &big),
            UMO_R_SUCCESS);
  keep(big);
  bytes wire = todns(big);
  // The fifth octet of an RSA record is the exponent length, and 2^32 + 1 needs 33 bits.
  EXPECT_EQ(wire[4], 5);  // 2^32 + 1 takes five bytes
}

}  // namespace

namespace {

// Keys in a crypto device: SoftHSM through the crypto library's PKCS#11 engine.
TEST_F(Dst, KeysFromACryptoDevice) {
  if (access("/usr/bin/softhsm2-util", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0 ||
      access("/usr/lib/softhsm/libsofthsm2.so", R_OK) != 0)
    GTEST_SKIP() << "SoftHSM is not installed";
  // The token store lies below the fixture's directory, so TearDown removes it and the system's
  // own tokens are not touched.
  std::string hsm = dir + "/hsm";
  fs::create_directories(hsm + "/tokens");
  spew(hsm + "/softhsm2.conf",
       "directories.tokendir = " + hsm + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
  // Must be set before the commands below, which inherit it, and before the engine is loaded into
  // this process.
  setenv("SOFTHSM2_CONF", (hsm + "/softhsm2.conf").c_str(), 1);
  setenv("TARN_PKCS11_PIN", "1234", 1);
  std::string q = "cd '" + hsm + "' && ";
  // The steps are joined with &&, so a failure in one of them stops the rest and makes the status
  // non-zero.
  ASSERT_EQ(system((q + "softhsm2-util --init-token --free --label tarn --pin 1234 --so-pin 5678"
                        " >/dev/null && "
                        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem "
                        "2>/dev/null && "
                        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem && "
                        "softhsm2-util --import rsa.pem --token tarn --label 'rsa key' --id 01 "
                        "--pin 1234 >/dev/null && "
                        "softhsm2-util --import ec.pem --token tarn --label eckey --id 02 "
                        "--pin 1234 >/dev/null")
                           .c_str()),
            0);
  // A second initialisation on top of the one in SetUp, this time naming the engine. The
  // dst_lib_destroy at the end of this test pairs with it.
  umo_result_t r = dst_lib_init2(mctx, nullptr, "pkcs11", 0);
  if (r == DST_R_NOENGINE) GTEST_SKIP() << "the PKCS#11 engine is not installed";
  ASSERT_EQ(r, UMO_R_SUCCESS);
  const std::string data = "signed inside the device";
  // The label may be a plain object name after "pkcs11:" or a list of attributes with percent
  // escapes; the first two rows reach the same RSA object both ways. With a null engine, the
  // prefix of the label supplies it.
  struct {
    unsigned int alg;
    const char *engine, *label;
  } cases[] = {
      {DST_ALG_RSASHA256, nullptr, "pkcs11:rsa key"},
      {DST_ALG_RSASHA1, "pkcs11", "pkcs11:object=rsa%20key"},
      {DST_ALG_ECDSA256, "pkcs11", "pkcs11:eckey"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    dst_key_t *k = nullptr;
    ASSERT_EQ(dst_key_fromlabel(name("example.com."), c.alg, 257, 3, dns_rdataclass_in, c.engine,
                                c.label, nullptr, mctx, &k),
              UMO_R_SUCCESS);
    keep(k);
    EXPECT_TRUE(dst_key_isprivate(k));
    EXPECT_EQ(dst_key_size(k), c.alg == DST_ALG_ECDSA256 ? 256u : 1024u);
    bytes sig;
    ASSERT_EQ(sign(k, data, &sig), UMO_R_SUCCESS);
    // A public key built from the record verifies the device's signature, which shows that the
    // exported public part belongs to the private key in the token.
    dst_key_t *pub = fromwire(todns(k));
    EXPECT_EQ(dst_key_id(pub), dst_key_id(k));
    EXPECT_EQ(verify(pub, data, sig), UMO_R_SUCCESS);

    // The private file names the device object instead of holding the key.
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
    std::string text = slurp(dir + "/" + filename(k, DST_TYPE_PRIVATE));
    EXPECT_NE(text.find("\nEngine: pkcs11\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nLabel: pkcs11:"), std::string::npos) << text;
    EXPECT_EQ(text.find("PrivateExponent"), std::string::npos);
    EXPECT_EQ(text.find("PrivateKey"), std::string::npos);
    dst_key_t *back = nullptr;
    // Opening the key from its files has to follow the engine and label back to the device, since
    // the private part is not in the file.
    ASSERT_EQ(dst_key_fromfile(dst_key_name(k), dst_key_id(k), c.alg,
                               DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &back),
              UMO_R_SUCCESS);
    keep(back);
    EXPECT_TRUE(dst_key_isprivate(back));
    bytes again;
    ASSERT_EQ(sign(back, data, &again), UMO_R_SUCCESS);
    EXPECT_EQ(verify(pub, data, again), UMO_R_SUCCESS);
  }
  dst_key_t *k = nullptr;
  // The engine is present but the token has no object with this label.
  EXPECT_EQ(dst_key_fromlabel(name("example."), DST_ALG_RSASHA256, 257, 3, dns_rdataclass_in,
                              "pkcs11", "pkcs11:nothere", nullptr, mctx, &k),
            UMO_R_NOTFOUND);
  // The object exists but is an RSA key, so asking for it under an ECDSA algorithm must fail
  // rather than give a key of the wrong kind.
  EXPECT_EQ(dst_key_fromlabel(name("example."), DST_ALG_ECDSA256, 257, 3, dns_rdataclass_in,
                              "pkcs11", "pkcs11:rsa key", nullptr, mctx, &k),
            DST_R_BADKEYTYPE);
  // Neither the engine argument nor a prefix in the label says where to look.
  EXPECT_EQ(dst_key_fromlabel(name("example."), DST_ALG_RSASHA256, 257, 3, dns_rdataclass_in,
                              nullptr, "bare", nullptr, mctx, &k),
            DST_R_NOENGINE);
  EXPECT_EQ(k, nullptr);
  // Frees the device keys while the engine is still loaded. TearDown passes over the same slots
  // later, which works because it skips those that are null.
  for (dst_key_t *&key : keys)
    if (key != nullptr) dst_key_free(&key);
  dst_lib_destroy();
}

}  // namespace
