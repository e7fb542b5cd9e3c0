// Look-up hints: the zone table hands each name of a batch to the zone that serves
// it (a few zones per batch at most), and a zone database takes exactly the names
// at or below its origin, whatever state it is in, changing nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/region.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zt.h>

#include "testutil.h"

namespace {

using testutil::Name;
umo_region_t region(const Name &n) { return {n.name->ndata, n.name->length}; }

// Wire forms of the names, as a batch of hints.
struct Batch {
  std::vector<Name *> names;
  std::vector<umo_region_t> regions;
  explicit Batch(const std::vector<std::string> &texts) {
    for (const std::string &t : texts) names.push_back(new Name(t));
    for (Name *n : names) regions.push_back(region(*n));
  }
  ~Batch() {
    for (Name *n : names) delete n;
  }
  uint32_t all() const { return names.size() == 32 ? ~0u : (1u << names.size()) - 1; }
};

using Prefetch = testutil::MemTest;

// --- Zone table ---------------------------------------------------------------------

// A stand-in zone that records the hints it is given and takes the names at or
// below its origin, as a zone does.
struct HintZone : testutil::StandInZone {
  std::vector<uint32_t> asked;
  explicit HintZone(const std::string &o) : StandInZone(o) {}
};
uint32_t hprefetch(dns_zone_t *z, const umo_region_t *names, unsigned int n, uint32_t which) {
  HintZone *h = static_cast<HintZone *>(testutil::standin(z));
  h->asked.push_back(which);
  uint32_t took = 0;
  for (unsigned i = 0; i < n; i++) {
    if ((which & (1u << i)) == 0) continue;
    dns_name_t name;
    dns_name_init(&name, nullptr);
    umo_region_t r = names[i];
    dns_name_fromregion(&name, &r);
    if (dns_name_issubdomain(&name, h->origin.name)) took |= 1u << i;
  }
  return took;
}
const dns_zt_zonemethods_t kHintMethods = {testutil::standin_attach, testutil::standin_detach,
                                           testutil::standin_origin, nullptr, nullptr, nullptr,
                                           hprefetch};

TEST_F(Prefetch, TheZoneTableAsksTheZoneOfEachNameNotYetTaken) {
  HintZone example("example."), sub("sub.example."), test("test."), org("org."), net("net."),
      com("com.");
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create2(mctx, dns_rdataclass_in, &kHintMethods, &zt), UMO_R_SUCCESS);
  for (HintZone *z : {&example, &sub, &test, &org, &net, &com})
    ASSERT_EQ(dns_zt_mount(zt, testutil::zone_of(z)), UMO_R_SUCCESS);
  // The table's own references, before any hint.
  dns_zone_t *probe = nullptr;
  Name any("a.example.");
  ASSERT_EQ(dns_zt_find(zt, any.name, 0, nullptr, &probe), DNS_R_PARTIALMATCH);
  testutil::standin_detach(&probe);
  const int held = example.refs;
  struct Case {
    const char *what;
    std::vector<std::string> names;
    // Each zone's calls, as the `which` masks it was given.
    std::vector<std::pair<HintZone *, std::vector<uint32_t>>> calls;
  } cases[] = {
      {"one zone", {"a.example.", "B.Example.", "example.", "nx.example."},
       {{&example, {0xf}}, {&sub, {}}, {&test, {}}}},
      // The first name's zone is asked with everything; what it does not take
      // goes to the zone of the first name left.
      {"two zones", {"a.example.", "x.test.", "b.example.", "test."},
       {{&example, {0xf}}, {&test, {0xa}}}},
      // The longest match decides the zone asked; a parent zone that takes a
      // child's name only wastes its own hint.
      {"child zone first", {"x.sub.example.", "a.example.", "y.sub.example."},
       {{&sub, {0x7}}, {&example, {0x2}}}},
      {"child zone later", {"a.example.", "x.sub.example."}, {{&example, {0x3}}, {&sub, {}}}},
      // A name in no zone costs no call; the next name left is tried.
      {"no zone", {"nowhere.", "a.example.", "else.where."}, {{&example, {0x6}}}},
      // At most four zones a batch.
      {"many zones", {"a.example.", "b.test.", "c.org.", "d.net.", "e.com."},
       {{&example, {0x1f}}, {&test, {0x1e}}, {&org, {0x1c}}, {&net, {0x18}}, {&com, {}}}},
      {"nothing", {}, {{&example, {}}}},
  };
  for (const Case &c : cases) {
    for (HintZone *z : {&example, &sub, &test, &org, &net, &com}) z->asked.clear();
    Batch b(c.names);
    dns_zt_prefetch(zt, b.regions.data(), unsigned(b.regions.size()));
    for (const auto &[zone, want] : c.calls) EXPECT_EQ(zone->asked, want) << c.what;
  }
  // Thirty-two names, all in one zone: one call with every bit.
  std::vector<std::string> many;
  for (int i = 0; i < 32; i++) many.push_back("n" + std::to_string(i) + ".example.");
  example.asked.clear();
  Batch b(many);
  dns_zt_prefetch(zt, b.regions.data(), 32);
  EXPECT_EQ(example.asked, std::vector<uint32_t>{~0u});
  // Hints take no reference.
  for (HintZone *z : {&example, &sub, &test, &org, &net, &com}) EXPECT_EQ(z->refs, held) << z;
  dns_zt_detach(&zt);
  dns__rcu_barrier();
  for (HintZone *z : {&example, &sub, &test, &org, &net, &com}) EXPECT_EQ(z->refs, 1);
}

// --- Zone database ------------------------------------------------------------------

const char *kZone =
    "$TTL 300\n"
    "@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
    "@ IN NS ns\n"
    "ns IN A 192.0.2.1\n"
    "www IN A 192.0.2.2\n"
    "deep.er.name IN AAAA 2001:db8::1\n"
    "*.wild IN TXT \"w\"\n";

TEST_F(Prefetch, AZoneDatabaseTakesTheNamesAtOrBelowItsOrigin) {
  Name origin("example.");
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin.name, dns_dbtype_zone, dns_rdataclass_in, 0,
                          nullptr, &db),
            UMO_R_SUCCESS);
  Batch b({"www.example.", "WWW.EXAMPLE.", "example.", "nx.example.", "deep.er.name.example.",
           "er.name.example.", "x.wild.example.", "example.org.", "org.", "xexample.", "."});
  const uint32_t below = 0x7f;  // the first seven
  auto hint = [&](uint32_t which) {
    return dns_db_prefetch(db, b.regions.data(), unsigned(b.regions.size()), which);
  };
  // Before and during its load (no index yet), then loaded.
  EXPECT_EQ(hint(b.all()), below);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init_stdio(&cb);
  ASSERT_EQ(dns_db_beginload(db, &cb), UMO_R_SUCCESS);
  testutil::load_text(mctx, origin.name, kZone, &cb);
  EXPECT_EQ(hint(b.all()), below);
  ASSERT_EQ(dns_db_endload(db, &cb), UMO_R_SUCCESS);
  EXPECT_EQ(hint(b.all()), below);
  // Only the names asked about, and none when none is.
  EXPECT_EQ(hint(0x0f0), 0x070u);
  EXPECT_EQ(hint(0x700), 0u);
  EXPECT_EQ(hint(0), 0u);
  // The answers are what they are without the hints.
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  dns_fixedname_t ff;
  Name www("www.example.");
  EXPECT_EQ(dns_db_find(db, www.name, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        dns_fixedname_initname(&ff), &rds, nullptr),
            UMO_R_SUCCESS);
  EXPECT_EQ(dns_rdataset_count(&rds), 1u);
  dns_rdataset_disassociate(&rds);
  dns_db_detach(&db);
}

}  // namespace
