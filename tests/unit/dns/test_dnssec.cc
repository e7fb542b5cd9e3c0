// Signing and verifying one RRset: every signing algorithm, the canonical form
// (record order, duplicates, case of names inside rdata, the original TTL), the
// validity window, wildcard expansion, signatures that do not fit the set or
// the key, and byte-for-byte agreement with an independent implementation
// (dnspython) on deterministic Ed25519 signatures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/stdtime.h>

#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

// Two lowercase digits per byte, zero-padded, so a byte of 7 becomes "07" and the string is 2n
// characters long; the expected signatures below are compared in this form.
std::string tohex(const unsigned char *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// An RRset over a list of rdata the test owns.
struct Set {
  dns_rdatalist_t list;
  // The list links the rdata through their own link fields, so an rdata must never move. Holding
  // each one by pointer keeps its address fixed when the vector grows.
  std::vector<std::unique_ptr<dns_rdata_t>> rdatas;
  // The wire bytes behind each rdata, on the heap for the same reason: a pointer into one record's
  // bytes survives the adding of another.
  std::vector<std::unique_ptr<bytes>> store;
  dns_rdataset_t set;

  // The class is fixed as IN. The rdataset is only initialised here; get() binds it to the list
  // once the records are in.
  Set(dns_rdatatype_t type, dns_ttl_t ttl) {
    dns_rdatalist_init(&list);
    list.type = type;
    list.rdclass = dns_rdataclass_in;
    list.ttl = ttl;
    dns_rdataset_init(&set);
  }
  // A destructor body runs before the members are destroyed, so the rdataset lets go of the list
  // while the list and its rdata still exist.
  ~Set() {
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
  }
  // Appends in call order, neither sorting nor dropping repeats, so a test can hand the signer a
  // set that is not in canonical form.
  void add(const bytes &wire) {
    store.emplace_back(new bytes(wire));
    rdatas.emplace_back(new dns_rdata_t);
    dns_rdata_t *rd = rdatas.back().get();
    dns_rdata_init(rd);
    umo_region_t r = {store.back()->data(), unsigned(store.back()->size())};
    dns_rdata_fromregion(rd, list.rdclass, list.type, &r);
    UMO_LIST_APPEND(list.rdata, rd, link);
  }
  // Binds on the first call and returns the same rdataset afterwards, so a set can be signed and
  // verified repeatedly without being associated twice.
  dns_rdataset_t *get() {
    if (!dns_rdataset_isassociated(&set)) dns_rdatalist_tordataset(&list, &set);
    return &set;
  }
};

bytes a_record(unsigned char last) { return {192, 0, 2, last}; }

// Copies the wire form out, because the parsed name lives in a local fixedname. "example.com."
// gives 13 bytes: 7 and "example", 3 and "com", then the zero root label.
bytes name_wire(const char *text) {
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_init(&f);
  EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS);
  umo_region_t r;
  dns_name_toregion(n, &r);
  return bytes(r.base, r.base + r.length);
}

// The preference comes first in network byte order, then the exchange name uncompressed:
// preference 10 yields 00 0a before the name.
bytes mx_record(uint16_t pref, const char *exchange) {
  bytes out = {uint8_t(pref >> 8), uint8_t(pref)};
  bytes n = name_wire(exchange);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

// Each test gets its own memory context and key library. The helpers return pointers into objects
// the fixture owns, so names, signatures and keys stay valid until the test ends and tests free
// none of them.
class Dnssec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
    umo_stdtime_get(&now);
  }
  void TearDown() override {
    // Keys go first, while the library and the memory context they came from still exist. A null
    // entry is possible because generate() stores its result even when generation failed.
    for (dst_key_t *&k : keys)
      if (k != nullptr) dst_key_free(&k);
    dst_lib_destroy();
    umo_mem_destroy(&mctx);
  }

  // Each call parses into a new heap object, so earlier results stay valid when the vector grows.
  // That lets one expression use several names.
  const dns_name_t *name(const char *text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_init(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS);
    return n;
  }

  // Flags 257 are the zone key bit (256) plus the SEP bit (1), and 3 is the DNSSEC protocol
  // number. A failure is recorded without stopping the test, so the result can be null.
  dst_key_t *generate(unsigned int alg, unsigned int bits, const char *owner = "example.com.") {
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_generate(name(owner), alg, bits, 0, 257, 3, dns_rdataclass_in, mctx, &k),
              UMO_R_SUCCESS)
        << alg;
    keys.push_back(k);
    return k;
  }

  // Signs into a buffer of the test's own; the rdata views it.
  umo_result_t sign(const char *owner, Set *s, dst_key_t *key, umo_stdtime_t inception,
                    umo_stdtime_t expiration, dns_rdata_t *sig) {
    // A fresh buffer per call lets one test hold several signatures at once, as ValidityWindow
    // does with old and future.
    sigbufs.emplace_back(new bytes(DNS_DNSSEC_SIGBUFFERSIZE));
    umo_buffer_t b;
    umo_buffer_init(&b, sigbufs.back()->data(), unsigned(sigbufs.back()->size()));
    dns_rdata_init(sig);
    return dns_dnssec_sign(name(owner), s->get(), key, &inception, &expiration, mctx, &b, sig);
  }

  // The 0 sets no RSA exponent limit; SignaturesThatDoNotFit calls the library directly to pass
  // one. No time is passed in, so the validity check uses the library's own clock unless
  // ignoretime is set.
  umo_result_t verify(const char *owner, Set *s, dst_key_t *key, dns_rdata_t *sig,
                      bool ignoretime = false, dns_name_t *wild = nullptr) {
    return dns_dnssec_verify3(name(owner), s->get(), key, ignoretime, 0, mctx, sig, wild);
  }

  umo_mem_t *mctx = nullptr;
  // Read once in SetUp, so all the windows of a test are offsets from the same instant.
  umo_stdtime_t now = 0;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  std::vector<std::unique_ptr<bytes>> sigbufs;
  // Owned here and freed in TearDown. A key obtained by other means than generate() must be pushed
  // as well, as the tests do with keys read from rdata or from files.
  std::vector<dst_key_t *> keys;
};

TEST_F(Dnssec, EverySigningAlgorithm) {
  // RSA and DSA need a modulus size; the curves have a fixed key size, so their entries pass 0.
  struct {
    unsigned int alg, bits;
  } algs[] = {{DST_ALG_RSAMD5, 1024},   {DST_ALG_RSASHA1, 1024},  {DST_ALG_NSEC3RSASHA1, 1024},
              {DST_ALG_RSASHA256, 1024}, {DST_ALG_RSASHA512, 1024}, {DST_ALG_DSA, 512},
              {DST_ALG_NSEC3DSA, 512},  {DST_ALG_ECDSA256, 0},    {DST_ALG_ECDSA384, 0},
              {DST_ALG_ED25519, 0},     {DST_ALG_ED448, 0}};
  for (const auto &a : algs) {
    SCOPED_TRACE(a.alg);
    dst_key_t *key = generate(a.alg, a.bits);
    ASSERT_NE(key, nullptr);
    // Out of order and with a duplicate: the signed data is the canonical set.
    Set s(dns_rdatatype_a, 3600);
    s.add(a_record(3));
    s.add(a_record(1));
    s.add(a_record(3));
    dns_rdata_t sig;
    // Inception lies a minute back, so the present is well inside the window when the verify calls
    // below check it.
    ASSERT_EQ(sign("www.example.com.", &s, key, now - 60, now + 3600, &sig), UMO_R_SUCCESS);
    EXPECT_EQ(sig.type, dns_rdatatype_rrsig);

    dns_rdata_rrsig_t st;
    ASSERT_EQ(dns_rdata_tostruct(&sig, &st, nullptr), UMO_R_SUCCESS);
    EXPECT_EQ(st.covered, dns_rdatatype_a);
    EXPECT_EQ(st.algorithm, a.alg);
    // www, example and com make three; the root label is not counted.
    EXPECT_EQ(st.labels, 3);
    EXPECT_EQ(st.originalttl, 3600u);
    EXPECT_EQ(st.timesigned, now - 60);
    EXPECT_EQ(st.timeexpire, now + 3600);
    EXPECT_EQ(st.keyid, dst_key_id(key));
    EXPECT_TRUE(dns_name_equal(&st.signer, dst_key_name(key)));

    EXPECT_EQ(verify("www.example.com.", &s, key, &sig), UMO_R_SUCCESS);
    // The same records in another order, without the duplicate, a lower TTL
    // (as a cache holds them) and the owner in another case.
    Set same(dns_rdatatype_a, 1200);
    same.add(a_record(1));
    same.add(a_record(3));
    // This passes because the signed data is rebuilt with the original TTL from the signature
    // (3600), not the 1200 of the set, and with the owner name in lower case.
    EXPECT_EQ(verify("WWW.Example.COM.", &same, key, &sig), UMO_R_SUCCESS);
    // The public key alone verifies.
    dst_key_t *pub = nullptr;
    unsigned char kb[DST_KEY_MAXSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, kb, sizeof(kb));
    ASSERT_EQ(dst_key_todns(key, &b), UMO_R_SUCCESS);
    dns_rdata_t krd = DNS_RDATA_INIT;
    // Only the bytes dst_key_todns wrote belong to the record; the rest of kb is unset.
    umo_region_t kr = {kb, b.used};
    dns_rdata_fromregion(&krd, dns_rdataclass_in, dns_rdatatype_dnskey, &kr);
    ASSERT_EQ(dns_dnssec_keyfromrdata(name("example.com."), &krd, mctx, &pub), UMO_R_SUCCESS);
    keys.push_back(pub);
    EXPECT_EQ(dst_key_id(pub), dst_key_id(key));
    EXPECT_EQ(verify("www.example.com.", &same, pub, &sig), UMO_R_SUCCESS);
    // Any change of the set breaks it.
    Set more(dns_rdatatype_a, 3600);
    more.add(a_record(1));
    more.add(a_record(3));
    more.add(a_record(4));
    EXPECT_EQ(verify("www.example.com.", &more, key, &sig), DST_R_VERIFYFAILURE);
    // ftp.example.com. also has three labels and lies in the signer's zone, so again nothing but
    // the signature value can reject it.
    EXPECT_EQ(verify("ftp.example.com.", &s, key, &sig), DST_R_VERIFYFAILURE);
    dns_rdata_t nosig = DNS_RDATA_INIT;
    // A key rebuilt from DNSKEY rdata carries no private part, and signing must report that
    // instead of producing a record.
    EXPECT_EQ(sign("www.example.com.", &s, pub, now, now + 60, &nosig), DST_R_NOTPRIVATEKEY);
  }
}

TEST_F(Dnssec, ValidityWindow) {
  dst_key_t *key = generate(DST_ALG_ECDSA256, 0);
  Set s(dns_rdatatype_a, 300);
  s.add(a_record(1));
  dns_rdata_t old, future, sig;
  // The window closed an hour ago; the next one opens in an hour. Signing accepts both, since it
  // compares the two times with each other and not with the clock.
  ASSERT_EQ(sign("example.com.", &s, key, now - 7200, now - 3600, &old), UMO_R_SUCCESS);
  ASSERT_EQ(sign("example.com.", &s, key, now + 3600, now + 7200, &future), UMO_R_SUCCESS);
  EXPECT_EQ(verify("example.com.", &s, key, &old), DNS_R_SIGEXPIRED);
  EXPECT_EQ(verify("example.com.", &s, key, &future), DNS_R_SIGFUTURE);
  EXPECT_EQ(verify("example.com.", &s, key, &old, true), UMO_R_SUCCESS);
  EXPECT_EQ(verify("example.com.", &s, key, &future, true), UMO_R_SUCCESS);
  // Expiration must be strictly later than inception, so an empty window is refused just like a
  // reversed one.
  EXPECT_EQ(sign("example.com.", &s, key, now, now, &sig), DNS_R_INVALIDTIME);
  EXPECT_EQ(sign("example.com.", &s, key, now, now - 1, &sig), DNS_R_INVALIDTIME);
  // Times are serial numbers: a window across 2^32 is fine.
  ASSERT_EQ(sign("example.com.", &s, key, 0xfffffff0u, 0x10u, &sig), UMO_R_SUCCESS);
  // From 0xfffffff0 to 0x10 is 32 seconds modulo 2^32: 16 up to the wrap and 16 after it. A plain
  // unsigned comparison would see a reversed window. The clock is ignored because this window is
  // not around now.
  EXPECT_EQ(verify("example.com.", &s, key, &sig, true), UMO_R_SUCCESS);

  // A buffer too small for the signature: 19.
  bytes small(40);
  umo_buffer_t b;
  // Forty bytes cannot hold the record: the fixed RRSIG fields take 18, the signer name 13, and a
  // P-256 signature another 64, which makes 95.
  umo_buffer_init(&b, small.data(), unsigned(small.size()));
  dns_rdata_t r = DNS_RDATA_INIT;
  umo_stdtime_t inc = now, exp = now + 60;
  // Called directly because the sign() helper supplies a full-sized buffer of its own.
  EXPECT_EQ(dns_dnssec_sign(name("example.com."), s.get(), key, &inc, &exp, mctx, &b, &r),
            UMO_R_NOSPACE);
  // A failed call leaves nothing half written in the caller's buffer.
  EXPECT_EQ(b.used, 0u);
}

TEST_F(Dnssec, Wildcards) {
  dst_key_t *key = generate(DST_ALG_ED25519, 0);
  Set s(dns_rdatatype_a, 300);
  s.add(a_record(7));
  dns_rdata_t sig;
  ASSERT_EQ(sign("*.example.com.", &s, key, now - 60, now + 600, &sig), UMO_R_SUCCESS);
  dns_rdata_rrsig_t st;
  ASSERT_EQ(dns_rdata_tostruct(&sig, &st, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(st.labels, 2);  // the "*" label does not count

  // The wildcard itself.
  EXPECT_EQ(verify("*.example.com.", &s, key, &sig), UMO_R_SUCCESS);
  // Names it was expanded to: verified, through the wildcard.
  for (const char *owner : {"a.example.com.", "x.y.z.example.com."}) {
    // For x.y.z.example.com. the owner has five labels and the signature two, so the last two are
    // kept and "*" is put in front, giving *.example.com.
    dns_fixedname_t fw;
    dns_name_t *wild = dns_fixedname_init(&fw);
    EXPECT_EQ(verify(owner, &s, key, &sig, false, wild), DNS_R_FROMWILDCARD) << owner;
    EXPECT_TRUE(dns_name_equal(wild, name("*.example.com."))) << owner;
    // The plain call has no way to return the wildcard name and reports ordinary success, so a
    // caller that must know about the expansion has to use dns_dnssec_verify3.
    EXPECT_EQ(dns_dnssec_verify(name(owner), s.get(), key, false, mctx, &sig), UMO_R_SUCCESS);
  }
  // More labels in the signature than in the owner: it cannot be this owner's.
  dns_rdata_t deep;
  // This signature counts four labels, while b.example.com. has three.
  ASSERT_EQ(sign("a.b.example.com.", &s, key, now - 60, now + 600, &deep), UMO_R_SUCCESS);
  EXPECT_EQ(verify("b.example.com.", &s, key, &deep), DNS_R_SIGINVALID);
  // A plain name signed for itself is not from a wildcard.
  EXPECT_EQ(verify("a.b.example.com.", &s, key, &deep), UMO_R_SUCCESS);
}

TEST_F(Dnssec, SignaturesThatDoNotFit) {
  dst_key_t *key = generate(DST_ALG_ECDSA256, 0);
  dst_key_t *other = generate(DST_ALG_ECDSA256, 0);
  dst_key_t *elsewhere = generate(DST_ALG_ECDSA256, 0, "example.net.");
  Set s(dns_rdatatype_a, 300);
  s.add(a_record(1));
  dns_rdata_t sig;
  ASSERT_EQ(sign("www.example.com.", &s, key, now - 60, now + 600, &sig), UMO_R_SUCCESS);
  // The other key has the same owner and algorithm, so the key tag is what tells them apart.
  // DNS_R_SIGINVALID means the fields did not match; DST_R_VERIFYFAILURE would mean the
  // cryptographic check failed.
  EXPECT_EQ(verify("www.example.com.", &s, other, &sig), DNS_R_SIGINVALID);
  EXPECT_EQ(verify("www.example.com.", &s, elsewhere, &sig), DNS_R_SIGINVALID);
  Set txt(dns_rdatatype_txt, 300);
  // TXT rdata is a length byte followed by that many characters. The type alone rules this set
  // out, since the signature covers A.
  txt.add({3, 'a', 'b', 'c'});
  EXPECT_EQ(verify("www.example.com.", &txt, key, &sig), DNS_R_SIGINVALID);
  // The signer must be the zone of the owner.
  dns_rdata_t out;
  // Signing does not check that the owner lies in the key's zone, so it succeeds here;
  // verification enforces the rule.
  ASSERT_EQ(sign("www.example.org.", &s, key, now - 60, now + 600, &out), UMO_R_SUCCESS);
  EXPECT_EQ(verify("www.example.org.", &s, key, &out), DNS_R_SIGINVALID);
  // RSA exponent limit.
  dst_key_t *rsa = generate(DST_ALG_RSASHA256, 1024);
  dns_rdata_t rsig;
  ASSERT_EQ(sign("example.com.", &s, rsa, now - 60, now + 600, &rsig), UMO_R_SUCCESS);
  // The limit is in bits. Passing at 17 and failing at 16 means the exponent is 17 bits long, as
  // 65537 (2^16 + 1) is.
  EXPECT_EQ(dns_dnssec_verify3(name("example.com."), s.get(), rsa, false, 17, mctx, &rsig,
                               nullptr),
            UMO_R_SUCCESS);
  EXPECT_EQ(dns_dnssec_verify3(name("example.com."), s.get(), rsa, false, 16, mctx, &rsig,
                               nullptr),
            DST_R_VERIFYFAILURE);
}

// dnspython (dns.dnssec.sign) with the Ed25519 key whose seed is the bytes 1..32,
// inception 1700000000, expiration 1800000000, signer example.com.
const char *kEdPublic = "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=";
const char *kEdSeed = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// www.example.com. 3600 IN A 192.0.2.2, 192.0.2.1
const char *kEdSigA =
    "00010f0300000e106b49d2006553f1008ed0076578616d706c6503636f6d00445062c94e55b68aad06b75bcd71d"
    "7db876d754cfbc4437026a9341b5d2052f588187d3abf869c913a9e77c201675595d8722180e86b731bd7cdcb2"
    "42fe25004";
// MAIL.Example.COM. 300 IN MX 10 MX1.Example.COM., 20 mx2.example.com.
const char *kEdSigMx =
    "000f0f030000012c6b49d2006553f1008ed0076578616d706c6503636f6d0071db843506ca1728d0898a439d40"
    "8aff145edd26c3828546bf549c0f09e0784bcf3ae431ebb36f5ee0ed81b315c403c25a62f1d2edc5601ba71135"
    "0b19da2401";

TEST_F(Dnssec, SameSignaturesAsTheIndependentImplementation) {
  // mkdtemp overwrites the X characters in place, so the template must be a writable array and not
  // a string literal.
  char tmpl[] = "/tmp/test-dnssec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // The name encodes owner, three-digit algorithm and five-digit key tag, which must agree with
    // the arguments of dst_key_fromfile below. The inner block closes both streams, and so flushes
    // them, before the files are read.
    std::ofstream pub(dir + "/Kexample.com.+015+36560.key");
    pub << "example.com. IN DNSKEY 257 3 15 " << kEdPublic << "\n";
    std::ofstream priv(dir + "/Kexample.com.+015+36560.private");
    priv << "Private-key-format: v1.3\nAlgorithm: 15 (ED25519)\nPrivateKey: " << kEdSeed << "\n";
  }
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_fromfile(name("example.com."), 36560, DST_ALG_ED25519,
                             DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str(), mctx, &key),
            UMO_R_SUCCESS);
  keys.push_back(key);
  // The key is in memory by now, so the directory can go before the checks that might end the test
  // early.
  fs::remove_all(dir);

  Set a(dns_rdatatype_a, 3600);
  a.add(a_record(2));
  a.add(a_record(1));
  Set mx(dns_rdatatype_mx, 300);
  mx.add(mx_record(10, "MX1.Example.COM."));
  mx.add(mx_record(20, "mx2.example.com."));
  struct {
    const char *owner;
    Set *set;
    const char *want;
  } cases[] = {{"www.example.com.", &a, kEdSigA}, {"MAIL.Example.COM.", &mx, kEdSigMx}};
  for (const auto &c : cases) {
    dns_rdata_t sig;
    // Ed25519 is deterministic, so with fixed times the whole record can be compared byte for
    // byte, its leading fields as well as the signature value.
    ASSERT_EQ(sign(c.owner, c.set, key, 1700000000, 1800000000, &sig), UMO_R_SUCCESS);
    EXPECT_EQ(tohex(sig.data, sig.length), c.want) << c.owner;
    // And theirs verifies here.
    std::string hex = c.want;
    bytes theirs;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      theirs.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
    dns_rdata_t trd = DNS_RDATA_INIT;
    umo_region_t r = {theirs.data(), unsigned(theirs.size())};
    dns_rdata_fromregion(&trd, dns_rdataclass_in, dns_rdatatype_rrsig, &r);
    // The window is fixed in the constants, so the clock is ignored; otherwise the result would
    // depend on the day the test runs.
    EXPECT_EQ(verify(c.owner, c.set, key, &trd, true), UMO_R_SUCCESS);
    // Flips one bit in the last byte of the signature value. The record is not rebuilt, because
    // trd refers to these bytes, and its fields still match, so the cryptographic check must fail.
    theirs.back() ^= 0x40;
    EXPECT_EQ(verify(c.owner, c.set, key, &trd, true), DST_R_VERIFYFAILURE);
  }
}

}  // namespace
