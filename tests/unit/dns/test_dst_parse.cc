// Private-key files as other tools write them: an ECDSA scalar printed without its
// leading zero bytes is the same key (and is written back at full width), while
// values that are too long or EdDSA keys of the wrong size stay refused. Also the
// reuse of signing contexts: one key shared by several threads, and a key whose
// material changes, sign and verify correctly every time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dst/dst.h>
#include <dst/result.h>

namespace {

namespace fs = std::filesystem;

// A P-256 key pair whose private scalar starts with a zero byte:
// 00492cfda87ce56659e0b1ffca07b687d7404914ca55080a39695e0bac9d9458.
const char kPublic[] =
    "short.test. IN DNSKEY 257 3 13 "
    "DjRnrjZstaGIN8WwrDJgr1/prTJbLObe3RL249z5wUxRUkUXKTDKYd031yTQ3QV2TctWNlmlxikykXLHdptNUw==\n";
const char kFileBase[] = "Kshort.test.+013+50161";
const char kShortScalar[] = "SSz9qHzlZlngsf/KB7aH10BJFMpVCAo5aV4LrJ2UWA==";  // 31 bytes
const char kFullScalar[] = "AEks/ah85WZZ4LH/yge2h9dASRTKVQgKOWleC6ydlFg=";    // 32 bytes
const char kPaddedScalar[] = "AABJLP2ofOVmWeCx/8oHtofXQEkUylUICjlpXgusnZRY";  // 33, zero first
const char kLongScalar[] = "AUks/ah85WZZ4LH/yge2h9dASRTKVQgKOWleC6ydlFhY";    // 33, not zero

std::string slurp(const fs::path &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spew(const fs::path &p, const std::string &text) {
  std::ofstream f(p);
  f << text;
}

class DstParse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
    char tmpl[] = "/tmp/test-dstparse-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    dst_lib_destroy();
    std::error_code ec;
    fs::remove_all(dir, ec);
    umo_mem_destroy(&mctx);
  }

  // Writes the key pair with the given scalar and reads it back.
  umo_result_t load(const char *scalar, dst_key_t **keyp) {
    spew(dir / (std::string(kFileBase) + ".key"), kPublic);
    spew(dir / (std::string(kFileBase) + ".private"),
         std::string("Private-key-format: v1.2\nAlgorithm: 13 (ECDSAP256SHA256)\nPrivateKey: ") +
             scalar + "\n");
    return dst_key_fromtarndfile(kFileBase, dir.c_str(), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx,
                                 keyp);
  }

  umo_result_t sign(dst_key_t *k, const std::string &data, std::vector<unsigned char> *sig) {
    dst_context_t *ctx = nullptr;
    umo_result_t r = dst_context_create(k, mctx, &ctx);
    if (r != UMO_R_SUCCESS) return r;
    umo_region_t reg = {(unsigned char *)data.data(), unsigned(data.size())};
    r = dst_context_adddata(ctx, &reg);
    unsigned char buf[DST_SIG_MAXSIZE];
    umo_buffer_t sb;
    umo_buffer_init(&sb, buf, sizeof(buf));
    if (r == UMO_R_SUCCESS) r = dst_context_sign(ctx, &sb);
    dst_context_destroy(&ctx);
    sig->assign(buf, buf + sb.used);
    return r;
  }

  umo_result_t verify(dst_key_t *k, const std::string &data, const std::vector<unsigned char> &sig) {
    dst_context_t *ctx = nullptr;
    umo_result_t r = dst_context_create(k, mctx, &ctx);
    if (r != UMO_R_SUCCESS) return r;
    umo_region_t reg = {(unsigned char *)data.data(), unsigned(data.size())};
    r = dst_context_adddata(ctx, &reg);
    umo_region_t sreg = {const_cast<unsigned char *>(sig.data()), unsigned(sig.size())};
    if (r == UMO_R_SUCCESS) r = dst_context_verify(ctx, &sreg);
    dst_context_destroy(&ctx);
    return r;
  }

  umo_mem_t *mctx = nullptr;
  fs::path dir;
};

TEST_F(DstParse, EcdsaScalarWithoutItsLeadingZeroIsTheSameKey) {
  struct {
    const char *scalar;
    bool ok;
  } cases[] = {
      {kShortScalar, true},   // as a writer that drops leading zero bytes has it
      {kFullScalar, true},    // full width
      {kPaddedScalar, true},  // an extra zero in front
      {kLongScalar, false},   // wider than the curve
      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scalar);
    dst_key_t *k = nullptr;
    umo_result_t r = load(c.scalar, &k);
    if (!c.ok) {
      EXPECT_NE(r, UMO_R_SUCCESS);
      EXPECT_EQ(k, nullptr);
      continue;
    }
    ASSERT_EQ(r, UMO_R_SUCCESS) << umo_result_totext(r);
    EXPECT_TRUE(dst_key_isprivate(k));
    EXPECT_EQ(dst_key_id(k), 50161);
    std::vector<unsigned char> sig;
    ASSERT_EQ(sign(k, "some data", &sig), UMO_R_SUCCESS);
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_EQ(verify(k, "some data", sig), UMO_R_SUCCESS);
    EXPECT_NE(verify(k, "other data", sig), UMO_R_SUCCESS);
    // Written back, the scalar has its full width again.
    fs::path priv = dir / (std::string(kFileBase) + ".private");
    fs::remove(priv);
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
    EXPECT_NE(slurp(priv).find(std::string("PrivateKey: ") + kFullScalar + "\n"), std::string::npos)
        << slurp(priv);
    dst_key_free(&k);
  }
}

TEST_F(DstParse, EddsaKeysKeepTheirExactSize) {
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_init(&fn);
  ASSERT_EQ(dns_name_fromstring(name, "ed.test.", 0, nullptr), UMO_R_SUCCESS);
  dst_key_t *k = nullptr;
  ASSERT_EQ(dst_key_generate(name, DST_ALG_ED25519, 0, 0, 257, 3, dns_rdataclass_in, mctx, &k),
            UMO_R_SUCCESS);
  ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
  char base[256];
  umo_buffer_t b;
  umo_buffer_init(&b, base, sizeof(base));
  ASSERT_EQ(dst_key_buildfilename(k, DST_TYPE_PRIVATE, dir.c_str(), &b), UMO_R_SUCCESS);
  fs::path priv(base);
  std::string text = slurp(priv);
  size_t at = text.find("PrivateKey: ");
  ASSERT_NE(at, std::string::npos);
  size_t end = text.find('\n', at);
  std::string head = text.substr(0, at + 12), tail = text.substr(end);
  std::string value = text.substr(at + 12, end - at - 12);
  // The same 32 bytes with a zero byte in front: a value of another size, refused
  // even though a reader that dropped leading zeros would find the right key.
  unsigned char raw[64];
  umo_buffer_t rb;
  umo_buffer_init(&rb, raw + 1, sizeof(raw) - 1);
  ASSERT_EQ(umo_base64_decodestring(value.c_str(), &rb), UMO_R_SUCCESS);
  ASSERT_EQ(rb.used, 32u);
  raw[0] = 0;
  umo_region_t reg = {raw, 33};
  char text33[128];
  umo_buffer_t tb;
  umo_buffer_init(&tb, text33, sizeof(text33));
  ASSERT_EQ(umo_base64_totext(&reg, 0, "", &tb), UMO_R_SUCCESS);
  std::string padded(text33, tb.used);
  struct {
    const char *value;
    bool ok;
  } cases[] = {
      {value.c_str(), true},
      {padded.c_str(), false},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},  // 31 bytes
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    spew(priv, head + c.value + tail);
    dst_key_t *r = nullptr;
    umo_result_t res = dst_key_fromfile(dst_key_name(k), dst_key_id(k), DST_ALG_ED25519,
                                        DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &r);
    EXPECT_EQ(res == UMO_R_SUCCESS, c.ok) << umo_result_totext(res);
    if (r != nullptr) dst_key_free(&r);
  }
  dst_key_free(&k);
}

TEST_F(DstParse, ContextsOfASharedKeyServeEveryThread) {
  dst_key_t *k = nullptr;
  ASSERT_EQ(load(kShortScalar, &k), UMO_R_SUCCESS);
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string data = "data " + std::to_string(t) + "/" + std::to_string(i);
        std::vector<unsigned char> sig;
        if (sign(k, data, &sig) == UMO_R_SUCCESS && verify(k, data, sig) == UMO_R_SUCCESS &&
            verify(k, data + "!", sig) != UMO_R_SUCCESS)
          good[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(good[t], kEach) << "thread " << t;
  dst_key_free(&k);
}

TEST_F(DstParse, ContextsFollowTheKeyMaterial) {
  // RSA: the reused contexts also carry padding. A second key's signature must not
  // verify under the first, however warm either key's contexts are.
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_init(&fn);
  ASSERT_EQ(dns_name_fromstring(name, "rsa.test.", 0, nullptr), UMO_R_SUCCESS);
  dst_key_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(dst_key_generate(name, DST_ALG_RSASHA256, 1024, 0, 256, 3, dns_rdataclass_in, mctx, &a),
            UMO_R_SUCCESS);
  ASSERT_EQ(dst_key_generate(name, DST_ALG_RSASHA256, 1024, 0, 256, 3, dns_rdataclass_in, mctx, &b),
            UMO_R_SUCCESS);
  for (int round = 0; round < 3; round++) {
    std::vector<unsigned char> sa, sb;
    ASSERT_EQ(sign(a, "payload", &sa), UMO_R_SUCCESS);
    ASSERT_EQ(sign(b, "payload", &sb), UMO_R_SUCCESS);
    EXPECT_EQ(verify(a, "payload", sa), UMO_R_SUCCESS);
    EXPECT_EQ(verify(b, "payload", sb), UMO_R_SUCCESS);
    EXPECT_NE(verify(a, "payload", sb), UMO_R_SUCCESS);
    EXPECT_NE(verify(b, "payload", sa), UMO_R_SUCCESS);
  }
  // The same key read again from its files signs for the original.
  ASSERT_EQ(dst_key_tofile(a, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
  dst_key_t *again = nullptr;
  ASSERT_EQ(dst_key_fromfile(dst_key_name(a), dst_key_id(a), DST_ALG_RSASHA256,
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &again),
            UMO_R_SUCCESS);
  std::vector<unsigned char> s;
  ASSERT_EQ(sign(again, "payload", &s), UMO_R_SUCCESS);
  EXPECT_EQ(verify(a, "payload", s), UMO_R_SUCCESS);
  EXPECT_NE(verify(b, "payload", s), UMO_R_SUCCESS);
  dst_key_free(&again);
  dst_key_free(&a);
  dst_key_free(&b);
}

}  // namespace
