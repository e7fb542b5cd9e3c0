// Rdatasets over rdata lists: iteration, text, wire rendering in rrset order with
// back-out on a full buffer, TTL trimming, additional-section names and the
// negative-answer proofs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "testutil.h"

namespace {

// Checks the rdataset calls against small sets built from record texts, comparing the results with
// literal text lines, wire bytes in hex, TTLs and result codes. Memory that the tests and their
// sets need comes from one shared context, returned here. A record walk uses a cursor held in the
// rdataset itself, so a test that looks at the current record depends on which walk ran last.
// Rdatasets that a test binds itself, by clone, question or proof look-up, are disassociated by
// that test, while the sets built from text clean up on their own.
umo_mem_t *mctx() { return testutil::shared_mctx(); }

std::string hex(const unsigned char *p, unsigned int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// The returned name lives inside the caller's `f`, so `f` must outlast each use of it, and a
// second name needs a second one. A text that does not parse marks the test failed but does not
// stop it, because the fatal assertions work only in functions returning void.
const dns_name_t *name(const char *text, dns_fixedname_t *f) {
  dns_name_t *n = dns_fixedname_init(f);
  EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS) << text;
  return n;
}

// A list of records of one type built from texts; owns all its memory.
struct set : testutil::TextSet {
  set(dns_rdatatype_t type, dns_ttl_t ttl, std::vector<std::string> texts,
      dns_rdatatype_t covers = 0)
      : TextSet(mctx(), type, ttl, texts, covers) {}
};

// Walks the set with its own cursor and so leaves it past the last record; call dns_rdataset_first
// again before reading a current record.
std::vector<std::string> texts(dns_rdataset_t *rds) {
  std::vector<std::string> out;
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    // A fresh rdata for each record, so nothing from the previous one is carried into
    // dns_rdataset_current.
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    char buf[512];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &b), UMO_R_SUCCESS);
    out.emplace_back(buf, umo_buffer_usedlength(&b));
  }
  return out;
}

}  // namespace

TEST(Rdataset, ListIterationAndClone) {
  set s(dns_rdatatype_a, 300, {"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  EXPECT_TRUE(dns_rdataset_isassociated(&s.rds));
  EXPECT_EQ(s.rds.type, dns_rdatatype_a);
  EXPECT_EQ(s.rds.rdclass, dns_rdataclass_in);
  EXPECT_EQ(s.rds.ttl, 300u);
  EXPECT_EQ(dns_rdataset_count(&s.rds), 3u);
  EXPECT_EQ(texts(&s.rds), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  // Relies on texts() just above having used up the cursor: a further step still reports the end
  // and does not start over.
  EXPECT_EQ(dns_rdataset_next(&s.rds), UMO_R_NOMORE);

  // A clone iterates on its own.
  dns_rdataset_t clone;
  dns_rdataset_init(&clone);
  ASSERT_EQ(dns_rdataset_first(&s.rds), UMO_R_SUCCESS);
  dns_rdataset_clone(&s.rds, &clone);
  ASSERT_EQ(dns_rdataset_first(&clone), UMO_R_SUCCESS);
  ASSERT_EQ(dns_rdataset_next(&clone), UMO_R_SUCCESS);
  dns_rdata_t a = DNS_RDATA_INIT, b = DNS_RDATA_INIT;
  dns_rdataset_current(&s.rds, &a);
  dns_rdataset_current(&clone, &b);
  EXPECT_NE(dns_rdata_compare(&a, &b), 0);
  dns_rdatalist_t *back = nullptr;
  ASSERT_EQ(dns_rdatalist_fromrdataset(&clone, &back), UMO_R_SUCCESS);
  // Getting the very same list back shows that a clone shares the records with its source and does
  // not copy them.
  EXPECT_EQ(back, &s.list);
  dns_rdataset_disassociate(&clone);
  EXPECT_FALSE(dns_rdataset_isassociated(&clone));
  dns_rdataset_invalidate(&clone);

  set empty(dns_rdatatype_a, 0, {});
  EXPECT_EQ(dns_rdataset_count(&empty.rds), 0u);
  EXPECT_EQ(dns_rdataset_first(&empty.rds), UMO_R_NOMORE);

  dns_rdataset_t q;
  dns_rdataset_init(&q);
  // A question carries type and class but no records, so its count is zero and a walk ends at
  // once.
  dns_rdataset_makequestion(&q, dns_rdataclass_in, dns_rdatatype_mx);
  EXPECT_TRUE((q.attributes & DNS_RDATASETATTR_QUESTION) != 0);
  EXPECT_EQ(dns_rdataset_count(&q), 0u);
  EXPECT_EQ(dns_rdataset_first(&q), UMO_R_NOMORE);
  dns_rdataset_settrust(&q, dns_trust_secure);
  EXPECT_EQ(q.trust, dns_trust_secure);
  dns_rdataset_disassociate(&q);
}

TEST(Rdataset, TextLines) {
  dns_fixedname_t f;
  const dns_name_t *owner = name("www.example.", &f);
  set s(dns_rdatatype_a, 300, {"192.0.2.1", "192.0.2.2"});
  struct {
    // `omit` drops the owner's final dot. `question` drops TTL and rdata and gives a single line,
    // although the set holds two records.
    bool omit, question;
    const char *text;
  } cases[] = {
      {false, false, "www.example.\t\t300\tIN\tA\t192.0.2.1\nwww.example.\t\t300\tIN\tA\t192.0.2.2\n"},
      {true, false, "www.example\t\t300\tIN\tA\t192.0.2.1\nwww.example\t\t300\tIN\tA\t192.0.2.2\n"},
      {false, true, "www.example.\t\t\tIN\tA\n"},
  };
  for (auto &c : cases) {
    char buf[256];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    ASSERT_EQ(dns_rdataset_totext(&s.rds, owner, c.omit, c.question, &b), UMO_R_SUCCESS);
    EXPECT_EQ(std::string(buf, umo_buffer_usedlength(&b)), c.text);
  }
  // An owner past the columns still gets a separator.
  dns_fixedname_t fl;
  set mx(dns_rdatatype_mx, 86400, {"10 mail.example."});
  char buf[256];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dns_rdataset_totext(&mx.rds, name("a-very-long-owner-name.example.", &fl), false, false, &b),
            UMO_R_SUCCESS);
  EXPECT_EQ(std::string(buf, umo_buffer_usedlength(&b)),
            "a-very-long-owner-name.example. 86400 IN MX\t10 mail.example.\n");
  // No room: 19 and nothing left behind.
  umo_buffer_init(&b, buf, 40);
  EXPECT_EQ(dns_rdataset_totext(&s.rds, owner, false, false, &b), UMO_R_NOSPACE);
  EXPECT_EQ(umo_buffer_usedlength(&b), 0u);
}

TEST(Rdataset, WireOrderCountsAndCompression) {
  dns_fixedname_t f;
  const dns_name_t *owner = name("www.example.", &f);
  // Each string is type 0001, class 0001, TTL 00000e10 (3600), length 0004 and the address, with
  // the owner left off because it is written in two ways.
  const std::string rec1 = "0001000100000e100004c0000201", rec2 = "0001000100000e100004c0000202";
  // The message starts at offset 0 with no header before it, so the second owner is a pointer to
  // offset 0, c000.
  const std::string own = "03777777076578616d706c6500", ptr = "c000";
  struct {
    unsigned int attributes;
    uint32_t count;
    std::string wire;
  } cases[] = {
      {0, DNS_RDATASET_COUNT_UNDEFINED, own + rec1 + ptr + rec2},
      {0, 1, own + rec2 + ptr + rec1},  // cyclic: rotated by the counter
      {0, 2, own + rec1 + ptr + rec2},
      {DNS_RDATASETATTR_FIXEDORDER, 1, own + rec1 + ptr + rec2},
      {DNS_RDATASETATTR_LOADORDER, 1, own + rec1 + ptr + rec2},
  };
  for (auto &c : cases) {
    set s(dns_rdatatype_a, 3600, {"192.0.2.1", "192.0.2.2"});
    s.rds.attributes |= c.attributes;
    s.rds.count = c.count;
    dns_compress_t cctx;
    ASSERT_EQ(dns_compress_init(&cctx, -1, mctx()), UMO_R_SUCCESS);
    unsigned char msg[512];
    umo_buffer_t b;
    umo_buffer_init(&b, msg, sizeof(msg));
    // Starts above zero to show that rendering adds to the caller's count: 5 and two records make
    // 7.
    unsigned int count = 5;
    ASSERT_EQ(dns_rdataset_towire(&s.rds, owner, &cctx, &b, 0, &count), UMO_R_SUCCESS);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(hex(msg, umo_buffer_usedlength(&b)), c.wire) << c.count;
    dns_compress_invalidate(&cctx);
  }

  // Random order gives every record once.
  set r(dns_rdatatype_a, 60, {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"});
  r.rds.attributes |= DNS_RDATASETATTR_RANDOMIZE;
  unsigned char msg[512];
  umo_buffer_t b;
  umo_buffer_init(&b, msg, sizeof(msg));
  unsigned int count = 0;
  ASSERT_EQ(dns_rdataset_towire(&r.rds, owner, nullptr, &b, 0, &count), UMO_R_SUCCESS);
  ASSERT_EQ(count, 4u);
  std::vector<int> last;
  // Uncompressed, each record is 13 bytes of owner, 10 of fixed fields and 4 of address, 27 in
  // all, so offset 26 in each is the last octet of the address. Sorting makes the check
  // independent of the random order.
  for (unsigned int i = 0; i < 4; i++) last.push_back(msg[i * 27 + 26]);  // no compression
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<int>{1, 2, 3, 4}));

  // A sort function decides the order.
  set m(dns_rdatatype_mx, 60, {"30 c.example.", "10 a.example.", "20 b.example."});
  // The key is the 16-bit preference in network order, for example 0 * 256 + 10 for "10
  // a.example.". Lower keys come out first.
  auto bypref = [](const dns_rdata_t *rdata, const void *) { return rdata->data[0] * 256 + rdata->data[1]; };
  umo_buffer_init(&b, msg, sizeof(msg));
  count = 0;
  ASSERT_EQ(dns_rdataset_towiresorted(&m.rds, owner, nullptr, &b, bypref, nullptr, 0, &count), UMO_R_SUCCESS);
  EXPECT_EQ(count, 3u);
  // The rdata begins after 13 bytes of owner and 10 of fixed fields; one further is the low byte
  // of the preference.
  EXPECT_EQ(msg[13 + 10 + 1], 10);  // first record's preference

  // The question form.
  dns_rdataset_t q;
  dns_rdataset_init(&q);
  dns_rdataset_makequestion(&q, dns_rdataclass_in, dns_rdatatype_aaaa);
  umo_buffer_init(&b, msg, sizeof(msg));
  count = 0;
  ASSERT_EQ(dns_rdataset_towire(&q, owner, nullptr, &b, 0, &count), UMO_R_SUCCESS);
  // The question entry itself counts as one, although dns_rdataset_count gives zero for such a
  // set. Only owner, type and class are written.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(hex(msg, umo_buffer_usedlength(&b)), own + "001c0001");
  dns_rdataset_disassociate(&q);

  // DNSSEC types left out on request; negative entries need their storage's renderer.
  set sig(dns_rdatatype_rrsig, 60, {"A 8 2 60 20300101000000 20240101000000 1 example. AQID"}, dns_rdatatype_a);
  umo_buffer_init(&b, msg, sizeof(msg));
  count = 0;
  // Leaving the set out is a success with nothing written, not an error, so callers must look at
  // the count to tell.
  ASSERT_EQ(dns_rdataset_towire(&sig.rds, owner, nullptr, &b, DNS_RDATASETTOWIRE_OMITDNSSEC, &count),
            UMO_R_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(umo_buffer_usedlength(&b), 0u);
  // The records still come from a plain list, which has no renderer for negative entries, so the
  // flag alone turns the call into a refusal.
  sig.rds.attributes |= DNS_RDATASETATTR_NEGATIVE;
  EXPECT_EQ(dns_rdataset_towire(&sig.rds, owner, nullptr, &b, 0, &count), UMO_R_NOTIMPLEMENTED);
}

TEST(Rdataset, WireBacksOutWhenFull) {
  dns_fixedname_t f, g;
  const dns_name_t *owner = name("mail.example.", &f);
  set s(dns_rdatatype_mx, 60, {"10 mx1.example.", "20 mx2.example."});
  dns_compress_t cctx;
  ASSERT_EQ(dns_compress_init(&cctx, -1, mctx()), UMO_R_SUCCESS);
  unsigned char msg[512];
  umo_buffer_t b;
  // Room for the first record (34 bytes) but not the second.
  umo_buffer_init(&b, msg, 40);
  unsigned int count = 3;
  EXPECT_EQ(dns_rdataset_towire(&s.rds, owner, &cctx, &b, 0, &count), UMO_R_NOSPACE);
  EXPECT_EQ(umo_buffer_usedlength(&b), 0u);
  EXPECT_EQ(count, 3u);
  // Nothing of the backed-out records may be pointed at.
  umo_buffer_init(&b, msg, sizeof(msg));
  // Pointers must be allowed for the name written next, otherwise it would come out in full
  // whatever the context still remembered.
  dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
  ASSERT_EQ(dns_name_towire(name("mx1.example.", &g), &cctx, &b), UMO_R_SUCCESS);
  // The whole name is literal. Had "example." from the backed-out owner stayed in the context, the
  // output would end in a pointer after "mx1".
  EXPECT_EQ(hex(msg, umo_buffer_usedlength(&b)), "036d7831076578616d706c6500");
  dns_compress_invalidate(&cctx);
}

TEST(Rdataset, TrimTtl) {
  struct {
    // The wanted TTL is the smallest of the two sets' TTLs, the original TTL and the time left
    // until expiry, so 10000 - 9000 gives 1000 in the first case. Once expired, the time left
    // counts as 0, or as 120 if expired signatures are accepted. In the last case, 100 -
    // 4294967000 modulo 2^32 is 396.
    dns_ttl_t ttl, sigttl, original;
    uint32_t expire, now;
    bool acceptexpired;
    dns_ttl_t want;
  } cases[] = {
      {3600, 3600, 3600, 10000, 9000, false, 1000},  // signature expiry is the limit
      {300, 3600, 3600, 10000, 5000, false, 300},    // the set's own TTL
      {3600, 200, 3600, 10000, 5000, false, 200},    // the signatures' TTL
      {3600, 3600, 60, 10000, 5000, false, 60},      // the original TTL
      {3600, 3600, 3600, 9000, 9000, false, 0},      // expired
      {3600, 3600, 3600, 9000, 9500, true, 120},     // expired but accepted
      {3600, 3600, 3600, 100, 4294967000u, false, 396},  // expiry after the 32-bit wrap
  };
  for (auto &c : cases) {
    set s(dns_rdatatype_a, c.ttl, {"192.0.2.1"});
    set sig(dns_rdatatype_rrsig, c.sigttl, {"A 8 2 60 20300101000000 20240101000000 1 example. AQID"},
            dns_rdatatype_a);
    dns_rdata_rrsig_t rrsig{};
    // The limits are taken from this struct, not from the dates in the signature's text, which
    // lets each case choose its own clock. Both sets must end with the same TTL.
    rrsig.originalttl = c.original;
    rrsig.timeexpire = c.expire;
    dns_rdataset_trimttl(&s.rds, &sig.rds, &rrsig, c.now, c.acceptexpired);
    EXPECT_EQ(s.rds.ttl, c.want) << c.now;
    EXPECT_EQ(sig.rds.ttl, c.want) << c.now;
  }
}

TEST(Rdataset, AdditionalDataOncePerName) {
  // The second name differs from the first only in case and counts as a repeat, and the root
  // target asks for nothing, so four records give two calls.
  set mx(dns_rdatatype_mx, 60, {"10 mx.example.", "20 MX.example.", "30 other.example.", "0 ."});
  std::vector<std::string> seen;
  auto add = [](void *arg, const dns_name_t *n, dns_rdatatype_t t) -> umo_result_t {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(n, buf, sizeof(buf));
    ((std::vector<std::string> *)arg)->push_back(std::string(buf) + "/" + std::to_string(t));
    return UMO_R_SUCCESS;
  };
  ASSERT_EQ(dns_rdataset_additionaldata(&mx.rds, add, &seen), UMO_R_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"mx.example./1", "other.example./1"}));
  // A failing callback stops the walk with its result.
  auto fail = [](void *, const dns_name_t *, dns_rdatatype_t) -> umo_result_t { return UMO_R_QUOTA; };
  EXPECT_EQ(dns_rdataset_additionaldata(&mx.rds, fail, nullptr), UMO_R_QUOTA);
}

TEST(Rdataset, NoQnameAndClosestProofs) {
  set answer(dns_rdatatype_a, 60, {"192.0.2.1"});
  set nsec(dns_rdatatype_nsec, 60, {"z.example. A RRSIG NSEC"});
  set nsecsig(dns_rdatatype_rrsig, 60, {"NSEC 8 2 60 20300101000000 20240101000000 1 example. AQID"},
              dns_rdatatype_nsec);
  dns_fixedname_t f;
  dns_name_t *proof = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(proof, "a.example.", 0, nullptr), UMO_R_SUCCESS);
  // The proof travels as an owner name with its rdatasets linked on the name's list, which has to
  // be set up before anything is appended.
  UMO_LIST_INIT(proof->list);

  // Without the signatures the proof is not usable.
  UMO_LIST_APPEND(proof->list, &nsec.rds, link);
  EXPECT_EQ(dns_rdataset_addnoqname(&answer.rds, proof), UMO_R_NOTFOUND);
  // A refused proof must leave the answer unmarked, since the attribute tells readers that a proof
  // can be fetched.
  EXPECT_EQ(answer.rds.attributes & DNS_RDATASETATTR_NOQNAME, 0u);
  UMO_LIST_APPEND(proof->list, &nsecsig.rds, link);
  ASSERT_EQ(dns_rdataset_addnoqname(&answer.rds, proof), UMO_R_SUCCESS);
  EXPECT_NE(answer.rds.attributes & DNS_RDATASETATTR_NOQNAME, 0u);

  dns_name_t got;
  dns_name_init(&got, nullptr);
  dns_rdataset_t neg, negsig;
  dns_rdataset_init(&neg);
  dns_rdataset_init(&negsig);
  ASSERT_EQ(dns_rdataset_getnoqname(&answer.rds, &got, &neg, &negsig), UMO_R_SUCCESS);
  EXPECT_TRUE(dns_name_equal(&got, proof));
  EXPECT_EQ(neg.type, dns_rdatatype_nsec);
  EXPECT_EQ(negsig.type, dns_rdatatype_rrsig);
  EXPECT_EQ(negsig.covers, dns_rdatatype_nsec);
  EXPECT_EQ(texts(&neg), (std::vector<std::string>{"z.example. A RRSIG NSEC"}));
  // Both are bound by the look-up and have to be released before dns_rdataset_getclosest fills
  // them again below.
  dns_rdataset_disassociate(&neg);
  dns_rdataset_disassociate(&negsig);

  // No closest-encloser proof was added.
  EXPECT_EQ(dns_rdataset_getclosest(&answer.rds, &got, &neg, &negsig), UMO_R_NOTFOUND);
  ASSERT_EQ(dns_rdataset_addclosest(&answer.rds, proof), UMO_R_SUCCESS);
  EXPECT_NE(answer.rds.attributes & DNS_RDATASETATTR_CLOSEST, 0u);
  ASSERT_EQ(dns_rdataset_getclosest(&answer.rds, &got, &neg, &negsig), UMO_R_SUCCESS);
  dns_rdataset_disassociate(&neg);
  dns_rdataset_disassociate(&negsig);
  // The links sit inside the rdatasets themselves, so they are taken off the name's list before
  // these locals go away.
  UMO_LIST_UNLINK(proof->list, &nsec.rds, link);
  UMO_LIST_UNLINK(proof->list, &nsecsig.rds, link);
}
