// Look-ups that take over a reference kept from an earlier one: the zone table's
// find, the zone's database and the database's current version. The same object
// found again moves the kept reference to the caller without an attach or a
// detach; another object (a zone remounted, a database replaced, a version
// committed meanwhile) is taken as the plain look-up takes it, and the kept one is
// released. A database without the method gets the generic way.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include "testutil.h"

namespace {

using testutil::Name;

// --- Zone table ---------------------------------------------------------------------

using CountedZone = testutil::StandInZone;
using testutil::zone_of;
const dns_zt_zonemethods_t &kCounted = testutil::kStandInMethods;

class Parked : public testutil::MemTest {
 protected:

  dns_db_t *zonedb(const std::string &text) { return testutil::load_zonedb(mctx, "example.", text); }
  dns_db_t *generation(unsigned serial) { return testutil::example_generation(mctx, serial); }

  dns_zone_t *newzone(dns_db_t *db) { return testutil::master_zone(mctx, "example.", db); }

  // Whether version of db has owner A.
  static bool has(dns_db_t *db, dns_dbversion_t *version, const char *owner) {
    return testutil::db_has(db, version, owner, dns_rdatatype_a);
  }

  // Commits owner A 192.0.2.9 as a new version of db.
  void commit(dns_db_t *db, const char *owner) {
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
    Name n(owner);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, n.name, true, &node), UMO_R_SUCCESS);
    dns_db_t *src = zonedb(std::string("$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 300\n") +
                           owner + " A 192.0.2.9\n");
    dns_fixedname_t ff;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_find(src, n.name, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                          dns_fixedname_init(&ff), &rds, nullptr),
              UMO_R_SUCCESS);
    EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &rds, 0, nullptr), UMO_R_SUCCESS);
    dns_rdataset_disassociate(&rds);
    dns_db_detachnode(db, &node);
    dns_db_detach(&src);
    dns_db_closeversion(db, &ver, true);
  }
};

TEST_F(Parked, ZoneTableFind) {
  CountedZone example("example."), sub("sub.example."), other("other.test.");
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create2(mctx, dns_rdataclass_in, &kCounted, &zt), UMO_R_SUCCESS);
  for (CountedZone *z : {&example, &sub}) ASSERT_EQ(dns_zt_mount(zt, zone_of(z)), UMO_R_SUCCESS);
  {
    // The first look-up builds the table's snapshot, which takes references of its own.
    Name q("example.");
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(dns_zt_find(zt, q.name, 0, nullptr, &zone), UMO_R_SUCCESS);
    testutil::standin_detach(&zone);
  }
  struct {
    const char *name;
    CountedZone *parked;  // a reference of its own is taken for the call
    umo_result_t result;
    CountedZone *found;
  } cases[] = {
      {"www.example.", &example, DNS_R_PARTIALMATCH, &example},  // handed over
      {"sub.example.", &sub, UMO_R_SUCCESS, &sub},               // handed over
      {"sub.example.", &example, UMO_R_SUCCESS, &sub},           // another zone
      {"www.example.", &other, DNS_R_PARTIALMATCH, &example},    // one not in the table
      {"test.", &example, UMO_R_NOTFOUND, nullptr},              // none found
      {"www.example.", nullptr, DNS_R_PARTIALMATCH, &example},   // nothing parked
  };
  for (auto &c : cases) {
    char parkedname[DNS_NAME_FORMATSIZE] = "nothing";
    if (c.parked != nullptr) dns_name_format(c.parked->origin.name, parkedname, sizeof(parkedname));
    SCOPED_TRACE(std::string(c.name) + ", parked " + parkedname);
    dns_zone_t *parked = nullptr;
    if (c.parked != nullptr) testutil::standin_attach(zone_of(c.parked), &parked);
    for (CountedZone *z : {&example, &sub, &other}) z->attaches = z->detaches = 0;
    Name q(c.name);
    dns_zone_t *zone = nullptr;
    EXPECT_EQ(dns_zt_find2(zt, q.name, 0, nullptr, &zone, &parked), c.result);
    EXPECT_EQ(parked, nullptr) << "the parked slot is always emptied";
    EXPECT_EQ(testutil::standin(zone), c.found);
    bool same = c.parked != nullptr && c.parked == c.found;
    if (c.found != nullptr) {
      EXPECT_EQ(c.found->attaches, same ? 0 : 1);
    }
    if (c.parked != nullptr) {
      EXPECT_EQ(c.parked->detaches, same ? 0 : 1);
    }
    if (zone != nullptr) testutil::standin_detach(&zone);
  }
  dns_zt_detach(&zt);
  dns__rcu_barrier();
  for (CountedZone *z : {&example, &sub, &other}) EXPECT_EQ(z->refs, 1);
}

// --- Database methods that count --------------------------------------------------------

// A copy of the zone database's methods whose reference and version methods count
// their calls; counted(db, false) also drops currentversion2, as a database
// implementation without it.
struct Counts {
  int attach = 0, detach = 0, current = 0, close = 0;
};
Counts counts;
const dns_dbmethods_t *original = nullptr;
dns_dbmethods_t with2, without2;

void c_attach(dns_db_t *s, dns_db_t **t) {
  counts.attach++;
  original->attach(s, t);
}
void c_detach(dns_db_t **dbp) {
  counts.detach++;
  original->detach(dbp);
}
void c_current(dns_db_t *db, dns_dbversion_t **v) {
  counts.current++;
  original->currentversion(db, v);
}
void c_close(dns_db_t *db, dns_dbversion_t **v, bool commit) {
  counts.close++;
  original->closeversion(db, v, commit);
}

void counted(dns_db_t *db, bool method2) {
  if (original == nullptr) {
    original = db->methods;
    with2 = *original;
    with2.attach = c_attach;
    with2.detach = c_detach;
    with2.currentversion = c_current;
    with2.closeversion = c_close;
    without2 = with2;
    without2.currentversion2 = nullptr;
  }
  ASSERT_EQ(db->methods->find, original->find) << "a zone database";
  db->methods = method2 ? &with2 : &without2;
}

TEST_F(Parked, ZoneDatabase) {
  dns_db_t *first = generation(1);
  counted(first, true);
  dns_zone_t *zone = newzone(first);

  // The same database: the reference and the version stay with the caller.
  dns_dbversion_t *parkedversion = nullptr;
  dns_db_currentversion(first, &parkedversion);
  counts = {};
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb2(zone, &db, &first, &parkedversion), UMO_R_SUCCESS);
  EXPECT_EQ(first, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(parkedversion, nullptr) << "a version of the database handed over";
  EXPECT_EQ(counts.attach + counts.detach + counts.close, 0);

  // The database replaced meanwhile: the new one attached, the parked one and its
  // version released.
  dns_db_t *second = generation(2);
  counted(second, true);
  ASSERT_EQ(dns_zone_replacedb(zone, second, false), UMO_R_SUCCESS);
  counts = {};
  dns_db_t *db2 = nullptr;
  ASSERT_EQ(dns_zone_getdb2(zone, &db2, &db, &parkedversion), UMO_R_SUCCESS);
  EXPECT_EQ(db2, second);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(parkedversion, nullptr);
  EXPECT_EQ(counts.attach, 1);
  EXPECT_EQ(counts.detach, 1);
  EXPECT_EQ(counts.close, 1);
  dns_db_detach(&second);

  // No database any more: the parked one released, none given.
  dns_zone_unload(zone);
  counts = {};
  dns_db_t *none = nullptr;
  EXPECT_EQ(dns_zone_getdb2(zone, &none, &db2, &parkedversion), UMO_R_NOTFOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(db2, nullptr);
  EXPECT_EQ(counts.detach, 1);

  // Nothing parked: as dns_zone_getdb.
  dns_db_t *third = generation(3);
  ASSERT_EQ(dns_zone_replacedb(zone, third, false), UMO_R_SUCCESS);
  dns_db_t *parked = nullptr;
  ASSERT_EQ(dns_zone_getdb2(zone, &db, &parked, &parkedversion), UMO_R_SUCCESS);
  EXPECT_EQ(db, third);
  dns_db_detach(&db);
  dns_db_detach(&third);
  dns_zone_detach(&zone);
}

TEST_F(Parked, CurrentVersion) {
  for (bool method2 : {true, false}) {
    SCOPED_TRACE(method2 ? "with the method" : "the generic way");
    dns_db_t *db = generation(1);
    counted(db, method2);

    // Still current: handed over.
    dns_dbversion_t *parked = nullptr;
    dns_db_currentversion(db, &parked);
    dns_dbversion_t *first = parked;
    counts = {};
    dns_dbversion_t *version = nullptr;
    dns_db_currentversion2(db, &version, &parked);
    EXPECT_EQ(version, first);
    EXPECT_EQ(parked, nullptr);
    // The generic way closes it and opens the current one again.
    EXPECT_EQ(counts.close, method2 ? 0 : 1);
    EXPECT_EQ(counts.current, method2 ? 0 : 1);

    // A version committed between two look-ups is the one the second returns; the
    // parked one is closed (it still reads the data it was opened on).
    commit(db, "new.example.");
    dns_dbversion_t *old = version;
    dns_dbversion_t *held = nullptr;
    dns_db_attachversion(db, old, &held);
    parked = version;
    version = nullptr;
    dns_db_currentversion2(db, &version, &parked);
    EXPECT_EQ(parked, nullptr);
    EXPECT_NE(version, old);
    EXPECT_TRUE(has(db, version, "new.example."));
    EXPECT_FALSE(has(db, held, "new.example."));
    dns_db_closeversion(db, &held, false);

    // Nothing parked: as dns_db_currentversion.
    dns_dbversion_t *again = nullptr;
    dns_db_currentversion2(db, &again, &parked);
    EXPECT_EQ(again, version);
    dns_db_closeversion(db, &again, false);
    dns_db_closeversion(db, &version, false);
    dns_db_detach(&db);
  }
}

}  // namespace
