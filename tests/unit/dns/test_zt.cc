// Zone tables and database tables: longest match (exact, enclosing, none, not
// exact), mount/unmount rules, apply's stop semantics, and that every reference
// the tables take is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <umo/mem.h>

#include <dns/db.h>
#include <dns/dbtable.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/zt.h>

#include "testutil.h"

// A stand-in zone: an origin and a reference count. The table only passes zone
// pointers through its methods, so the stand-in travels as an opaque dns_zone_t.
struct FakeZone {
  // Starts at 1 for the test's own hold on the zone, so a final count of 1 means each attach was
  // matched by a detach. Nothing is freed at zero, as the zones live on the test's stack.
  std::atomic<int> refs{1};
  dns_fixedname_t f;
  // Points into f of the same object, so a FakeZone has to stay where it was built.
  dns_name_t *origin;
  umo_result_t loadresult = UMO_R_SUCCESS;
  int loads = 0;
  explicit FakeZone(const char *name) {
    origin = dns_fixedname_init(&f);
    // EXPECT rather than ASSERT, because ASSERT does a plain return with a value expression that a
    // constructor cannot hold.
    EXPECT_EQ(dns_name_fromstring(origin, name, 0, nullptr), UMO_R_SUCCESS);
  }
};

namespace {

dns_zone_t *Z(FakeZone *z) { return reinterpret_cast<dns_zone_t *>(z); }
// Valid only for pointers made by Z. Null passes through as null, which lets a failed lookup be
// compared with a null expected zone.
FakeZone *F(dns_zone_t *z) { return reinterpret_cast<FakeZone *>(z); }

void zattach(dns_zone_t *z, dns_zone_t **t) {
  F(z)->refs++;
  *t = z;
}
void zdetach(dns_zone_t **z) {
  F(*z)->refs--;
  *z = nullptr;
}
const dns_name_t *zorigin(dns_zone_t *z) { return F(z)->origin; }
umo_result_t zload(dns_zone_t *z) {
  F(z)->loads++;
  return F(z)->loadresult;
}

// Filled by position. zload takes both load slots, so loads counts calls made through either one.
const dns_zt_zonemethods_t kMethods = {zattach, zdetach, zorigin, zload, zload, nullptr};

std::string text(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(n, buf, sizeof(buf));
  return buf;
}

using Zt = testutil::MemTest;

TEST_F(Zt, LongestMatch) {
  FakeZone root("."), example("example."), sub("sub.example."), other("Other.TEST.");
  // Keys are built eight bytes at a time: long labels, and bytes that take two
  // key bytes (\254, \255), go through both ways.
  FakeZone longz("Long-Label-Zone-Name.example."), esc("a\\254b\\255c.example.");
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create2(mctx, dns_rdataclass_in, &kMethods, &zt), UMO_R_SUCCESS);
  for (FakeZone *z : {&example, &sub, &other, &longz, &esc})
    ASSERT_EQ(dns_zt_mount(zt, Z(z)), UMO_R_SUCCESS);
  EXPECT_EQ(dns_zt_mount(zt, Z(&sub)), UMO_R_EXISTS);
  FakeZone dup("SUB.example.");
  EXPECT_EQ(dns_zt_mount(zt, Z(&dup)), UMO_R_EXISTS) << "origins compare without case";

  // Expected results while the root zone is not mounted. Matching is by whole labels:
  // xsub.example. ends in the text of sub.example. but belongs to example. The near misses differ
  // from a mounted origin only in a last letter, one extra character or one escaped byte, and must
  // fall back to example.
  struct {
    const char *name;
    unsigned options;
    umo_result_t result;
    FakeZone *zone;
  } cases[] = {
      {"example.", 0, UMO_R_SUCCESS, &example},
      {"www.example.", 0, DNS_R_PARTIALMATCH, &example},
      {"a.b.sub.example.", 0, DNS_R_PARTIALMATCH, &sub},
      {"SUB.EXAMPLE.", 0, UMO_R_SUCCESS, &sub},
      {"sub.example.", DNS_ZTFIND_NOEXACT, DNS_R_PARTIALMATCH, &example},
      {"xsub.example.", 0, DNS_R_PARTIALMATCH, &example},
      {"other.test.", 0, UMO_R_SUCCESS, &other},
      {"test.", 0, UMO_R_NOTFOUND, nullptr},
      {"example.", DNS_ZTFIND_NOEXACT, UMO_R_NOTFOUND, nullptr},
      {"www.LONG-LABEL-ZONE-NAME.Example.", 0, DNS_R_PARTIALMATCH, &longz},
      {"long-label-zone-namf.example.", 0, DNS_R_PARTIALMATCH, &example},
      {"long-label-zone-name-.example.", 0, DNS_R_PARTIALMATCH, &example},
      {"x.A\\254B\\255C.EXAMPLE.", 0, DNS_R_PARTIALMATCH, &esc},
      {"x.a\\254b\\254c.example.", 0, DNS_R_PARTIALMATCH, &example},
      {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.sub.example.", 0,
       DNS_R_PARTIALMATCH, &sub},
  };
  // An ASSERT that fails in here leaves only the lambda, and the test goes on after the call.
  auto run2 = [&](bool withroot) {
    for (auto &c : cases) {
      dns_fixedname_t qf, ff;
      dns_name_t *q = dns_fixedname_init(&qf);
      dns_name_t *found = dns_fixedname_init(&ff);
      ASSERT_EQ(dns_name_fromstring(q, c.name, 0, nullptr), UMO_R_SUCCESS);
      dns_zone_t *z = nullptr;
      umo_result_t r = dns_zt_find(zt, q, c.options, found, &z);
      umo_result_t want = c.result;
      FakeZone *wantz = c.zone;
      // The root encloses every name, so rows that found nothing now match it partially. Other
      // rows keep their answer, since a longer match wins over the root.
      if (withroot && want == UMO_R_NOTFOUND) {
        want = DNS_R_PARTIALMATCH;
        wantz = &root;
      }
      EXPECT_EQ(r, want) << c.name << (withroot ? " (with root)" : "");
      EXPECT_EQ(F(z), wantz) << c.name;
      if (z != nullptr) {
        EXPECT_EQ(text(found), text(wantz->origin));
        // One reference from the test, one from the table and one from the lookup make 3. A zone
        // returned without attaching would show 2.
        EXPECT_GE(F(z)->refs, 3) << "returned attached";
        zdetach(&z);
      }
    }
  };
  run2(false);
  ASSERT_EQ(dns_zt_mount(zt, Z(&root)), UMO_R_SUCCESS);
  run2(true);
  // Five zones from the first loop plus the root. The two refused mounts of sub.example. add
  // nothing.
  EXPECT_EQ(dns_zt_count(zt), 6u);

  // dup has the same origin as sub, so this shows that unmount compares the zone itself and not
  // just its name.
  EXPECT_EQ(dns_zt_unmount(zt, Z(&dup)), UMO_R_NOTFOUND) << "not the zone mounted there";
  ASSERT_EQ(dns_zt_unmount(zt, Z(&sub)), UMO_R_SUCCESS);
  dns_fixedname_t qf;
  dns_name_t *q = dns_fixedname_init(&qf);
  ASSERT_EQ(dns_name_fromstring(q, "a.sub.example.", 0, nullptr), UMO_R_SUCCESS);
  dns_zone_t *z = nullptr;
  // With sub gone the same kind of query falls back to example. The null argument shows that the
  // found name is optional.
  EXPECT_EQ(dns_zt_find(zt, q, 0, nullptr, &z), DNS_R_PARTIALMATCH);
  EXPECT_EQ(F(z), &example);
  zdetach(&z);

  dns_zt_detach(&zt);
  // Releases deferred through RCU have to run before the counts are read. dup is checked too,
  // since a refused mount must not keep a reference.
  dns__rcu_barrier();
  for (FakeZone *zz : {&root, &example, &sub, &other, &dup, &longz, &esc}) EXPECT_EQ(zz->refs, 1);
}

TEST_F(Zt, ApplyAndLoad) {
  FakeZone a("a."), b("b."), c("c.");
  b.loadresult = DNS_R_UPTODATE;
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create2(mctx, dns_rdataclass_in, &kMethods, &zt), UMO_R_SUCCESS);
  // Mounted out of order, so that the a, b, c sequence expected below comes from the table and not
  // from insertion.
  for (FakeZone *z : {&c, &a, &b}) ASSERT_EQ(dns_zt_mount(zt, Z(z)), UMO_R_SUCCESS);
  EXPECT_EQ(dns_zt_load(zt, true), UMO_R_SUCCESS) << "up to date counts as success";
  for (FakeZone *z : {&a, &b, &c}) EXPECT_EQ(z->loads, 1);

  std::vector<std::string> seen;
  struct Arg {
    std::vector<std::string> *seen;
  } arg{&seen};
  // Captures nothing, so it converts to a plain function pointer and reaches seen through p. b and
  // c fail with different codes to show which failure apply returns.
  auto action = [](dns_zone_t *z, void *p) -> umo_result_t {
    static_cast<Arg *>(p)->seen->push_back(text(F(z)->origin));
    return text(F(z)->origin) == "b." ? UMO_R_FAILURE : text(F(z)->origin) == "c." ? UMO_R_NOSPACE
                                                                             : UMO_R_SUCCESS;
  };
  EXPECT_EQ(dns_zt_apply(zt, true, action, &arg), UMO_R_FAILURE);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.", "b."})) << "stops at the first failure";
  seen.clear();
  // Without stopping, c is visited too, but its UMO_R_NOSPACE must not replace the earlier
  // UMO_R_FAILURE from b.
  EXPECT_EQ(dns_zt_apply(zt, false, action, &arg), UMO_R_FAILURE) << "the first failure";
  EXPECT_EQ(seen, (std::vector<std::string>{"a.", "b.", "c."}));
  dns_zt_flushanddetach(&zt);
  dns__rcu_barrier();
  for (FakeZone *z : {&a, &b, &c}) EXPECT_EQ(z->refs, 1);
}

TEST_F(Zt, DbTable) {
  // Returns a database whose reference belongs to the test and is released at the end.
  auto mk = [&](const char *origin) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, origin, 0, nullptr), UMO_R_SUCCESS);
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_db_create(mctx, "rbt", n, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db),
              UMO_R_SUCCESS);
    return db;
  };
  dns_db_t *ex = mk("example."), *sub = mk("sub.example."), *def = mk(".");
  dns_dbtable_t *t = nullptr;
  ASSERT_EQ(dns_dbtable_create(mctx, dns_rdataclass_in, &t), UMO_R_SUCCESS);
  ASSERT_EQ(dns_dbtable_add(t, ex), UMO_R_SUCCESS);
  ASSERT_EQ(dns_dbtable_add(t, sub), UMO_R_SUCCESS);
  EXPECT_EQ(dns_dbtable_add(t, sub), UMO_R_EXISTS);
  auto find = [&](const char *name, unsigned options, dns_db_t *want) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, name, 0, nullptr), UMO_R_SUCCESS);
    dns_db_t *db = nullptr;
    umo_result_t r = dns_dbtable_find(t, n, options, &db);
    // Compared before the detach, which clears the pointer. The lookup's reference is dropped
    // here, so callers only check the result code.
    EXPECT_EQ(db, want) << name;
    if (db != nullptr) dns_db_detach(&db);
    return r;
  };
  EXPECT_EQ(find("sub.example.", 0, sub), UMO_R_SUCCESS);
  EXPECT_EQ(find("x.sub.example.", 0, sub), DNS_R_PARTIALMATCH);
  EXPECT_EQ(find("sub.example.", DNS_DBTABLEFIND_NOEXACT, ex), DNS_R_PARTIALMATCH);
  EXPECT_EQ(find("other.", 0, nullptr), UMO_R_NOTFOUND);
  dns_dbtable_adddefault(t, def);
  // The default answers as a partial match when no added database encloses the name.
  EXPECT_EQ(find("other.", 0, def), DNS_R_PARTIALMATCH);
  dns_dbtable_remove(t, sub);
  EXPECT_EQ(find("x.sub.example.", 0, ex), DNS_R_PARTIALMATCH);
  dns_dbtable_removedefault(t);
  EXPECT_EQ(find("other.", 0, nullptr), UMO_R_NOTFOUND);
  dns_dbtable_detach(&t);
  // sub is detached here as well, because removing it from the table gave up only the table's
  // reference.
  for (dns_db_t *d : {ex, sub, def}) dns_db_detach(&d);
}

}  // namespace
