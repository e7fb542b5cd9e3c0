// Denial proofs over a small signed-zone layout, as NSEC and as NSEC3 chains
// (with and without opt-out): NXDOMAIN with and without the wildcard denial,
// NODATA (type present must fail), empty non-terminals, wildcard answers and
// wildcard NODATA, the wrong closest encloser, names below a zone cut, and
// opt-out spans that may only ever give an insecure result.
//
// The zone:
//   example.        SOA NS DNSKEY       a.example.     A
//   b.c.example.    A  (c.example. is an empty non-terminal)
//   sub.example.    NS DS (signed delegation)
//   uns.example.    NS    (unsigned delegation)
//   *.w.example.    TXT   (w.example. is an empty non-terminal)
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/proof.h>
#include <dns/result.h>

#include "testutil.h"

namespace {

// Turns record text into the proof sets dns_proof_check takes: sets() loads the lines and check()
// runs one proof over them. Proof sets and names are bare pointers into objects the fixture owns,
// so they stay usable for the whole test and must not outlive it.
class Proof : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    zone = name("example.");
  }
  // The loaded records are dropped while the memory context given to the loader still exists. The
  // names and texts are ordinary heap objects and go with the fixture itself.
  void TearDown() override {
    loads.clear();
    umo_mem_destroy(&mctx);
  }

  // The returned name lives in a separately allocated object held by names. Growing the vector
  // moves the owning pointers but not the objects, so names returned earlier stay valid.
  const dns_name_t *name(const std::string &text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_init(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text.c_str(), 0, nullptr), UMO_R_SUCCESS) << text;
    return n;
  }

  // Loads the records and returns them as proof sets of the zone.
  std::vector<dns_proofset_t> sets(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    loads.emplace_back(new testutil::RecordReplay);
    testutil::RecordReplay *rr = loads.back().get();
    // The buffer below reads straight from this copy, so the copy is kept on the heap where its
    // address does not change as texts grows.
    texts.emplace_back(new std::string(text));
    umo_buffer_t b;
    umo_buffer_init(&b, texts.back()->data(), unsigned(texts.back()->size()));
    // Initialising only gives the buffer its storage. This marks all of the text as filled in,
    // without which the loader would find nothing to read.
    umo_buffer_add(&b, unsigned(texts.back()->size()));
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    cb.add = testutil::RecordReplay::add;
    cb.add_private = rr;
    EXPECT_EQ(dns_master_loadbuffer(&b, zone, zone, dns_rdataclass_in, DNS_MASTER_HINT, &cb, mctx),
              UMO_R_SUCCESS)
        << text;
    std::vector<dns_proofset_t> out;
    // Each entry points at an owner and rdataset inside the replay object, which loads keeps
    // alive. Positions matter: the result's noqname and nowildcard are indexes into this vector.
    for (auto *s : rr->sets) out.push_back({dns_fixedname_name(&s->owner), &s->rds, zone});
    return out;
  }

  // A null wild is passed on as null and not as an empty name. The result pointer is handed
  // through unchanged and may be null, as the test without records does.
  umo_result_t check(dns_proofkind_t kind, const char *qname, dns_rdatatype_t qtype,
                     const std::vector<dns_proofset_t> &s, dns_proofresult_t *res,
                     const char *wild = nullptr) {
    return dns_proof_check(kind, name(qname), qtype, wild ? name(wild) : nullptr, s.data(),
                           unsigned(s.size()), res);
  }

  umo_mem_t *mctx = nullptr;
  const dns_name_t *zone = nullptr;
  // These three own what the raw pointers in names and proof sets refer to. Elements are held by
  // unique_ptr so that their addresses survive the growth of the vectors.
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  std::vector<std::unique_ptr<testutil::RecordReplay>> loads;
  std::vector<std::unique_ptr<std::string>> texts;
};

// --- NSEC --------------------------------------------------------------------------

const char *kNsec[] = {
    "example. 300 IN NSEC a.example. NS SOA RRSIG NSEC DNSKEY",       // 0
    "a.example. 300 IN NSEC b.c.example. A RRSIG NSEC",               // 1
    "b.c.example. 300 IN NSEC sub.example. A RRSIG NSEC",             // 2
    "sub.example. 300 IN NSEC uns.example. NS DS RRSIG NSEC",         // 3
    "uns.example. 300 IN NSEC *.w.example. NS RRSIG NSEC",            // 4
    "*.w.example. 300 IN NSEC example. TXT RRSIG NSEC",               // 5
};

// Picks records by their number in kNsec and keeps the order asked for. Result indexes therefore
// count positions in the pick: after pick({5, 0}), index 0 is the *.w.example. record and index 1
// the apex record.
std::vector<std::string> pick(std::initializer_list<int> idx) {
  std::vector<std::string> out;
  for (int i : idx) out.push_back(kNsec[i]);
  return out;
}

// In canonical order the names run example., a, b.c, sub, uns, *.w and back to the apex. So
// x.example. falls in the wrap record 5, while *.example. sorts just before a.example. and is
// denied by record 0. For c.example., record 1 covers it but its next name b.c.example. lies below
// it, which proves that the name exists without data: NODATA holds and NXDOMAIN must not.
TEST_F(Proof, NsecTable) {
  struct Case {
    const char *what;
    dns_proofkind_t kind;
    const char *qname;
    dns_rdatatype_t qtype;
    // Numbers into kNsec of the records shown to the checker.
    std::initializer_list<int> recs;
    // The wildcard the answer was expanded from, set for the wildcard answer cases and null for
    // the others.
    const char *wild;
    // False expects DNS_R_NOVALIDNSEC, the one failure code used for every proof that does not
    // hold.
    bool ok;
  } cases[] = {
      {"nxdomain, wrap record and wildcard denial", dns_proof_nxdomain, "x.example.",
       dns_rdatatype_a, {5, 0}, nullptr, true},
      {"nxdomain, wildcard denial missing", dns_proof_nxdomain, "x.example.", dns_rdatatype_a,
       {5}, nullptr, false},
      {"nxdomain, between two names", dns_proof_nxdomain, "d.example.", dns_rdatatype_a, {2, 0},
       nullptr, true},
      {"nxdomain, record does not cover the name", dns_proof_nxdomain, "d.example.",
       dns_rdatatype_a, {1, 0}, nullptr, false},
      {"nxdomain refused for an empty non-terminal", dns_proof_nxdomain, "c.example.",
       dns_rdatatype_a, {1, 0}, nullptr, false},
      {"nxdomain refused for an existing name", dns_proof_nxdomain, "a.example.",
       dns_rdatatype_a, {1, 0}, nullptr, false},
      {"nxdomain below a zone cut is not this zone's", dns_proof_nxdomain, "x.uns.example.",
       dns_rdatatype_a, {4, 0}, nullptr, false},
      {"nxdomain while the wildcard exists", dns_proof_nxdomain, "foo.w.example.",
       dns_rdatatype_a, {5}, nullptr, false},
      {"nodata, type absent", dns_proof_nodata, "a.example.", dns_rdatatype_mx, {1}, nullptr,
       true},
      {"nodata, type bit set", dns_proof_nodata, "a.example.", dns_rdatatype_a, {1}, nullptr,
       false},
      {"nodata, empty non-terminal", dns_proof_nodata, "c.example.", dns_rdatatype_a, {1},
       nullptr, true},
      {"nodata DS at an unsigned delegation", dns_proof_nodata, "uns.example.",
       dns_rdatatype_ds, {4}, nullptr, true},
      {"nodata DS at a signed delegation", dns_proof_nodata, "sub.example.", dns_rdatatype_ds,
       {3}, nullptr, false},
      {"parent-side record for a child type", dns_proof_nodata, "uns.example.",
       dns_rdatatype_a, {4}, nullptr, false},
      {"apex record for DS", dns_proof_nodata, "example.", dns_rdatatype_ds, {0}, nullptr,
       false},
      {"nodata through the wildcard", dns_proof_nodata, "foo.w.example.", dns_rdatatype_a, {5},
       nullptr, true},
      {"wildcard nodata, type at the wildcard", dns_proof_nodata, "foo.w.example.",
       dns_rdatatype_txt, {5}, nullptr, false},
      {"wildcard answer, no closer name", dns_proof_wildcard, "foo.w.example.",
       dns_rdatatype_txt, {5}, "*.w.example.", true},
      {"wildcard answer, no proof", dns_proof_wildcard, "foo.w.example.", dns_rdatatype_txt,
       {0}, "*.w.example.", false},
      {"wildcard answer from the wrong wildcard", dns_proof_wildcard, "foo.w.example.",
       dns_rdatatype_txt, {5}, "*.example.", false},
      {"wildcard answer for a name that exists", dns_proof_wildcard, "a.example.",
       dns_rdatatype_a, {1}, "*.example.", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto s = sets(pick(c.recs));
    dns_proofresult_t res;
    umo_result_t r = check(c.kind, c.qname, c.qtype, s, &res, c.wild);
    EXPECT_EQ(r, c.ok ? umo_result_t(UMO_R_SUCCESS) : umo_result_t(DNS_R_NOVALIDNSEC));
    if (c.ok) {
      // Opt-out exists only in NSEC3, so a proof made from NSEC records must leave the flag clear.
      EXPECT_FALSE(res.optout);
    }
  }
}

TEST_F(Proof, NsecResultFields) {
  auto s = sets(pick({5, 0}));
  dns_proofresult_t res;
  ASSERT_EQ(check(dns_proof_nxdomain, "x.example.", dns_rdatatype_a, s, &res), UMO_R_SUCCESS);
  // Index 0 is the wrap record, which covers x.example. itself; index 1 is the apex record, which
  // covers *.example.
  EXPECT_EQ(res.noqname, 0);
  EXPECT_EQ(res.nowildcard, 1);

  // One record serves two kinds of NODATA. For c.example. it covers the name and points below it;
  // for a.example. it is the name's own record and lacks the MX bit.
  auto e = sets(pick({1}));
  ASSERT_EQ(check(dns_proof_nodata, "c.example.", dns_rdatatype_a, e, &res), UMO_R_SUCCESS);
  EXPECT_TRUE(res.emptynonterminal);
  ASSERT_EQ(check(dns_proof_nodata, "a.example.", dns_rdatatype_mx, e, &res), UMO_R_SUCCESS);
  EXPECT_FALSE(res.emptynonterminal);

  // The record covers foo.w.example. and is also the wildcard's own record. Its type list has TXT
  // but no A, so this single record proves both halves of the wildcard NODATA.
  auto w = sets(pick({5}));
  ASSERT_EQ(check(dns_proof_nodata, "foo.w.example.", dns_rdatatype_a, w, &res), UMO_R_SUCCESS);
  EXPECT_TRUE(res.wildcard);

  // The single-record call: wildcard implied by a covering record.
  dns_fixedname_t fw;
  dns_name_t *wild = dns_fixedname_init(&fw);
  // Both start true, so that the false expected for exists has to be written by the call.
  bool exists = true, data = true;
  dns_rdata_t rd = DNS_RDATA_INIT;
  // The set has to be positioned on its first record before the current one can be read.
  dns_rdataset_first(s[1].rdataset);
  dns_rdataset_current(s[1].rdataset, &rd);
  // The record at index 1 spans example. to a.example., and 0.example. sorts between them because
  // a digit comes before a letter. The name shares only example. with either end, so the wildcard
  // that could have matched is *.example.
  ASSERT_EQ(dns_nsec_noexistnodata(dns_rdatatype_a, name("0.example."), s[1].name, &rd, zone,
                                   &exists, &data, wild),
            UMO_R_SUCCESS);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(dns_name_equal(wild, name("*.example.")));
}

// --- NSEC3 -------------------------------------------------------------------------

// Builds an NSEC3 chain for the zone's names (types as given), hashed with
// salt AABB and 2 iterations, every record flagged opt-out when asked.
struct Chain {
  // The hashed label of a name together with the types its record lists.
  struct Entry {
    std::string hash;  // base32hex label
    std::string types;
  };
  std::map<std::string, Entry> byname;  // name -> entry
  // The position of a line here is what linebyhash stores.
  std::vector<std::string> lines;       // records in hash order
  // Maps the hash of an owner to its index in lines. The map is ordered, so it also finds the
  // record just before a hash that has none of its own.
  std::map<std::string, size_t> linebyhash;

  // Gives the hash label of a name. The algorithm, iterations and salt used here must equal those
  // the constructor writes into the record text; otherwise the checker would compute other hashes
  // and match nothing.
  static std::string hashof(const char *n) {
    dns_fixedname_t fn, fh, fo;
    dns_name_t *name = dns_fixedname_init(&fn);
    dns_name_t *origin = dns_fixedname_init(&fo);
    EXPECT_EQ(dns_name_fromstring(name, n, 0, nullptr), UMO_R_SUCCESS);
    EXPECT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
    const unsigned char salt[] = {0xaa, 0xbb};
    EXPECT_EQ(dns_nsec3_hashname(&fh, nullptr, nullptr, name, origin, 1, 2, salt, 2),
              UMO_R_SUCCESS);
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(dns_fixedname_name(&fh), buf, sizeof(buf));
    std::string s(buf);
    // The hashed name is the label followed by the zone, so cutting at the first dot leaves the
    // bare hash.
    return s.substr(0, s.find('.'));
  }

  Chain(const std::vector<std::pair<const char *, const char *>> &names, bool optout) {
    std::vector<std::pair<std::string, std::string>> hashed;
    for (auto &[n, t] : names) {
      std::string h = hashof(n);
      byname[n] = {h, t};
      hashed.push_back({h, t});
    }
    // Base32hex keeps the order of the raw hashes, so sorting the labels as text gives the chain
    // order.
    std::sort(hashed.begin(), hashed.end());
    for (size_t i = 0; i < hashed.size(); i++) {
      // The modulo closes the chain: with the eight names of kNames, entry 7 points back to entry
      // 0.
      const auto &next = hashed[(i + 1) % hashed.size()];
      // Stored before the push, so the size is the index the new line is about to get.
      linebyhash[hashed[i].first] = lines.size();
      lines.push_back(hashed[i].first + ".example. 300 IN NSEC3 1 " + (optout ? "1" : "0") +
                      " 2 AABB " + next.first + " " + hashed[i].second);
    }
  }

  // The record that matches or covers each name.
  std::vector<std::string> about(std::initializer_list<const char *> want) const {
    std::vector<std::string> out;
    for (const char *n : want) {
      std::string h = hashof(n);
      // With owners at 10, 40 and 70, a hash of 50 stops at 70 and the record before it, 40,
      // covers it. A hash of 80 gives the end, and the one before that is the last record, which
      // is right too.
      auto it = linebyhash.upper_bound(h);  // first hash above h
      size_t line;
      auto exact = linebyhash.find(h);
      // An equal hash means the name has its own record, which matches it and does not merely
      // cover it.
      if (exact != linebyhash.end()) {
        line = exact->second;
      } else if (it == linebyhash.begin()) {
        line = lines.size() - 1;  // wraps: the last record covers it
      } else {
        line = std::prev(it)->second;
      }
      // One record may answer for several names and is then listed once. The result can be shorter
      // than the list of names, so only the first name is sure to be at its own position, 0.
      if (std::find(out.begin(), out.end(), lines[line]) == out.end()) out.push_back(lines[line]);
    }
    return out;
  }
};

// An NSEC3 chain gives empty non-terminals records of their own, so c.example. and w.example.
// appear here with no types, though kNsec has no line for them. The unsigned delegation lists NS
// alone.
const std::vector<std::pair<const char *, const char *>> kNames = {
    {"example.", "NS SOA RRSIG DNSKEY NSEC3PARAM"},
    {"a.example.", "A RRSIG"},
    {"c.example.", ""},
    {"b.c.example.", "A RRSIG"},
    {"sub.example.", "NS DS RRSIG"},
    {"uns.example.", "NS"},
    {"w.example.", ""},
    {"*.w.example.", "TXT RRSIG"},
};

// Failing cases depend on where the hashes fall: a record shown for one name could by chance also
// cover the name whose proof is meant to be missing. Changing the salt, the iterations or kNames
// moves every hash, so those cases have to be checked again afterwards.
TEST_F(Proof, Nsec3Table) {
  Chain full(kNames, false);
  // An opt-out chain may skip unsigned delegations. Leaving out uns.example. means its DS can be
  // denied only by a covering record, whose flag makes the result insecure.
  std::vector<std::pair<const char *, const char *>> signedonly;
  for (auto &n : kNames)
    if (std::string(n.first) != "uns.example.") signedonly.push_back(n);
  Chain opt(signedonly, true);

  struct Case {
    const char *what;
    const Chain *chain;
    dns_proofkind_t kind;
    const char *qname;
    dns_rdatatype_t qtype;
    // Names whose matching or covering record is shown. For NXDOMAIN these are the closest
    // encloser, the name one label below it towards the query, and the wildcard at the encloser:
    // for q.x.a.example. they are a.example., x.a.example. and *.a.example.
    std::initializer_list<const char *> about;
    // For a wildcard answer this already fixes the encloser: *.w.example. means w.example., so for
    // x.foo.w.example. only foo.w.example. has to be covered.
    const char *wild;
    bool ok;
    // Compared only when ok is true. True means that the proof holds but the answer may be treated
    // as no better than insecure.
    bool optout;
  } cases[] = {
      {"nxdomain: encloser, next closer, wildcard", &full, dns_proof_nxdomain, "x.example.",
       dns_rdatatype_a, {"example.", "x.example.", "*.example."}, nullptr, true, false},
      {"nxdomain deeper: next closer one below the encloser", &full, dns_proof_nxdomain,
       "q.x.a.example.", dns_rdatatype_a, {"a.example.", "x.a.example.", "*.a.example."},
       nullptr, true, false},
      {"nxdomain without the wildcard denial", &full, dns_proof_nxdomain, "x.example.",
       dns_rdatatype_a, {"example.", "x.example."}, nullptr, false, false},
      {"nxdomain without the closest encloser", &full, dns_proof_nxdomain, "x.example.",
       dns_rdatatype_a, {"x.example.", "*.example."}, nullptr, false, false},
      {"wrong closest encloser (the real one is not shown)", &full, dns_proof_nxdomain,
       "x.a.example.", dns_rdatatype_a, {"example.", "x.a.example.", "*.example."}, nullptr,
       false, false},
      {"nxdomain for a name that exists", &full, dns_proof_nxdomain, "a.example.",
       dns_rdatatype_a, {"a.example.", "example.", "*.example."}, nullptr, false, false},
      {"nxdomain below a signed delegation", &full, dns_proof_nxdomain, "x.sub.example.",
       dns_rdatatype_a, {"sub.example.", "x.sub.example.", "*.sub.example."}, nullptr, false,
       false},
      {"nxdomain in an opt-out span is insecure", &opt, dns_proof_nxdomain, "x.example.",
       dns_rdatatype_a, {"example.", "x.example.", "*.example."}, nullptr, true, true},
      {"nodata, type absent", &full, dns_proof_nodata, "a.example.", dns_rdatatype_mx,
       {"a.example."}, nullptr, true, false},
      {"nodata, type bit set", &full, dns_proof_nodata, "a.example.", dns_rdatatype_a,
       {"a.example."}, nullptr, false, false},
      {"nodata, empty non-terminal", &full, dns_proof_nodata, "c.example.", dns_rdatatype_a,
       {"c.example."}, nullptr, true, false},
      {"nodata DS, unsigned delegation with its record", &full, dns_proof_nodata,
       "uns.example.", dns_rdatatype_ds, {"uns.example."}, nullptr, true, false},
      {"nodata DS, signed delegation", &full, dns_proof_nodata, "sub.example.",
       dns_rdatatype_ds, {"sub.example."}, nullptr, false, false},
      {"parent-side record for a child type", &full, dns_proof_nodata, "sub.example.",
       dns_rdatatype_a, {"sub.example."}, nullptr, false, false},
      {"apex record for DS", &full, dns_proof_nodata, "example.", dns_rdatatype_ds,
       {"example."}, nullptr, false, false},
      {"nodata DS, delegation inside an opt-out span", &opt, dns_proof_nodata, "uns.example.",
       dns_rdatatype_ds, {"example.", "uns.example."}, nullptr, true, true},
      {"opt-out span without the encloser", &opt, dns_proof_nodata, "uns.example.",
       dns_rdatatype_ds, {"uns.example."}, nullptr, false, false},
      {"nodata through the wildcard", &full, dns_proof_nodata, "foo.w.example.",
       dns_rdatatype_a, {"w.example.", "foo.w.example.", "*.w.example."}, nullptr, true, false},
      {"wildcard nodata, type at the wildcard", &full, dns_proof_nodata, "foo.w.example.",
       dns_rdatatype_txt, {"w.example.", "foo.w.example.", "*.w.example."}, nullptr, false,
       false},
      {"wildcard answer, next closer covered", &full, dns_proof_wildcard, "foo.w.example.",
       dns_rdatatype_txt, {"foo.w.example."}, "*.w.example.", true, false},
      {"wildcard answer, deeper name", &full, dns_proof_wildcard, "x.foo.w.example.",
       dns_rdatatype_txt, {"foo.w.example."}, "*.w.example.", true, false},
      {"wildcard answer, no proof", &full, dns_proof_wildcard, "foo.w.example.",
       dns_rdatatype_txt, {"a.example."}, "*.w.example.", false, false},
      {"wildcard answer from the wrong wildcard", &full, dns_proof_wildcard, "foo.w.example.",
       dns_rdatatype_txt, {"foo.w.example.", "w.example."}, "*.example.", false, false},
      {"wildcard answer inside an opt-out span is insecure", &opt, dns_proof_wildcard,
       "foo.w.example.", dns_rdatatype_txt, {"foo.w.example."}, "*.w.example.", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The order of the records follows the list of names, with repeats removed.
    auto s = sets(c.chain->about(c.about));
    dns_proofresult_t res;
    umo_result_t r = check(c.kind, c.qname, c.qtype, s, &res, c.wild);
    EXPECT_EQ(r, c.ok ? umo_result_t(UMO_R_SUCCESS) : umo_result_t(DNS_R_NOVALIDNSEC));
    if (c.ok) {
      EXPECT_EQ(res.optout, c.optout);
    }
  }
}

TEST_F(Proof, Nsec3ClosestEncloser) {
  Chain full(kNames, false);
  auto s = sets(full.about({"a.example.", "x.a.example.", "*.a.example."}));
  dns_proofresult_t res;
  ASSERT_EQ(check(dns_proof_nxdomain, "q.x.a.example.", dns_rdatatype_a, s, &res), UMO_R_SUCCESS);
  // Checked with ASSERT because the closest name is read on the next line.
  ASSERT_TRUE(res.closestknown);
  EXPECT_TRUE(dns_name_equal(dns_fixedname_name(&res.closest), name("a.example.")));
  // The exact indexes are not fixed, since one record may cover more than one of the three names
  // and is then present only once. It is enough that each role was filled.
  EXPECT_GE(res.closestencloser, 0);
  EXPECT_GE(res.noqname, 0);
  EXPECT_GE(res.nowildcard, 0);

  // A record of another zone is never used for this one.
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_first(s[0].rdataset);
  dns_rdataset_current(s[0].rdataset, &rd);
  // This record matches a.example. in its own zone, so the different zone name is the only reason
  // for the answer 0.
  EXPECT_EQ(dns_nsec3_matchorcover(name("a.example."), s[0].name, &rd, name("other."), nullptr),
            0);
}

TEST_F(Proof, Nsec3IterationLimit) {
  // The apex's own record, hashed with 2500 and with 2501 iterations: the
  // first is used, the second (more than any zone uses) is not.
  for (unsigned int iterations : {2500u, 2501u}) {
    SCOPED_TRACE(iterations);
    dns_fixedname_t fh;
    // A null salt of length 0 is what the record text below writes as a dash; the two must agree
    // for the hashes to match.
    ASSERT_EQ(dns_nsec3_hashname(&fh, nullptr, nullptr, zone, zone, 1, iterations, nullptr, 0),
              UMO_R_SUCCESS);
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(dns_fixedname_name(&fh), buf, sizeof(buf));
    std::string owner(buf), label = owner.substr(0, owner.find('.'));
    // The next hash is the record's own label, as in a chain with one single name that points back
    // to itself. The iteration count goes into the text as well, so the record is consistent in
    // both rounds and only the limit can tell them apart.
    auto s = sets({owner + " 300 IN NSEC3 1 0 " + std::to_string(iterations) + " - " + label +
                   " NS SOA"});
    dns_rdata_t rd = DNS_RDATA_INIT;
    ASSERT_EQ(dns_rdataset_first(s[0].rdataset), UMO_R_SUCCESS);
    dns_rdataset_current(s[0].rdataset, &rd);
    // An answer of 1 means the record matches the name, and 0 that it says nothing usable about
    // it.
    EXPECT_EQ(dns_nsec3_matchorcover(zone, s[0].name, &rd, zone, nullptr),
              iterations == 2500 ? 1 : 0);
  }
}

// An empty list has to fail for each of the three kinds, and the null result pointer must be
// accepted on that path.
TEST_F(Proof, NoRecordsProveNothing) {
  std::vector<dns_proofset_t> none;
  for (auto kind : {dns_proof_nxdomain, dns_proof_nodata, dns_proof_wildcard})
    EXPECT_EQ(check(kind, "a.example.", dns_rdatatype_a, none, nullptr, "*.example."),
              DNS_R_NOVALIDNSEC);
}

}  // namespace
