#pragma once
// Helpers shared by the DNS library's unit tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/list.h>
#include <umo/mem.h>
#include <umo/region.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zt.h>

namespace testutil {

// A name parsed from text, in storage of its own.
struct Name {
  dns_fixedname_t f;
  dns_name_t *name;
  explicit Name(const std::string &text) {
    name = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(name, text.c_str(), 0, nullptr), UMO_R_SUCCESS) << text;
  }
};

// One memory context for the whole test program, for tests that do not check
// what stays in use.
inline umo_mem_t *shared_mctx() {
  static umo_mem_t *m = [] {
    umo_mem_t *x = nullptr;
    umo_mem_create(0, 0, &x);
    return x;
  }();
  return m;
}

// A fixture with a memory context that must be empty again at the end, once the
// read-side grace period has let the databases free what they retired.
class MemTest : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  void SetUp() override { ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS); }
  void TearDown() override {
    dns__rcu_barrier();
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }
};

// A stand-in zone for zone tables, which only pass zone pointers through their
// methods: an origin and a reference count, with the table's attaches and detaches
// counted. kStandInMethods are the table methods for it.
struct StandInZone {
  std::atomic<int> refs{1};
  int attaches = 0, detaches = 0;
  Name origin;
  explicit StandInZone(const std::string &o) : origin(o) {}
};
inline StandInZone *standin(dns_zone_t *z) { return reinterpret_cast<StandInZone *>(z); }
inline dns_zone_t *zone_of(StandInZone *z) { return reinterpret_cast<dns_zone_t *>(z); }
inline void standin_attach(dns_zone_t *z, dns_zone_t **t) {
  standin(z)->refs++;
  standin(z)->attaches++;
  *t = z;
}
inline void standin_detach(dns_zone_t **z) {
  standin(*z)->refs--;
  standin(*z)->detaches++;
  *z = nullptr;
}
inline const dns_name_t *standin_origin(dns_zone_t *z) { return standin(z)->origin.name; }
inline const dns_zt_zonemethods_t kStandInMethods = {standin_attach, standin_detach,
                                                     standin_origin, nullptr, nullptr, nullptr};

// Master-file text loaded into the callbacks of a load begun on a database.
inline void load_text(umo_mem_t *mctx, const dns_name_t *origin, const std::string &text,
                      dns_rdatacallbacks_t *cb) {
  std::string copy = text;
  umo_buffer_t b;
  umo_buffer_init(&b, copy.data(), unsigned(copy.size()));
  umo_buffer_add(&b, unsigned(copy.size()));
  EXPECT_EQ(dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, DNS_MASTER_ZONE, cb,
                                  mctx),
            UMO_R_SUCCESS);
}

// Whether version (the current one when null) of db has an owner/type record set.
inline bool db_has(dns_db_t *db, dns_dbversion_t *version, const char *owner,
                   dns_rdatatype_t type) {
  Name n(owner);
  dns_fixedname_t ff;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  umo_result_t r = dns_db_find(db, n.name, version, type, 0, 0, nullptr, dns_fixedname_init(&ff),
                               &rds, nullptr);
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  return r == UMO_R_SUCCESS;
}

// A zone database loaded from master-file text (the caller detaches it).
inline dns_db_t *load_zonedb(umo_mem_t *mctx, const char *origin, const std::string &text) {
  Name o(origin);
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_db_create(mctx, "rbt", o.name, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                          &db),
            UMO_R_SUCCESS);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init_stdio(&cb);
  EXPECT_EQ(dns_db_beginload(db, &cb), UMO_R_SUCCESS);
  load_text(mctx, o.name, text, &cb);
  EXPECT_EQ(dns_db_endload(db, &cb), UMO_R_SUCCESS);
  return db;
}

// Rdatasets kept from a load (add is a load callback), replayed in load order
// as a record source for the writer (source).
struct RecordReplay {
  struct Set {
    dns_fixedname_t owner;
    dns_rdatalist_t list;
    std::vector<dns_rdata_t> rdata;
    std::vector<std::vector<unsigned char>> data;
    dns_rdataset_t rds;
  };
  std::vector<Set *> sets;
  size_t next = 0;

  RecordReplay() = default;
  RecordReplay(const RecordReplay &) = delete;
  ~RecordReplay() {
    for (Set *s : sets) {
      if (dns_rdataset_isassociated(&s->rds)) dns_rdataset_disassociate(&s->rds);
      delete s;
    }
  }
  static umo_result_t add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
    RecordReplay *z = static_cast<RecordReplay *>(arg);
    Set *s = new Set;
    dns_name_copy(owner, dns_fixedname_initname(&s->owner));
    dns_rdatalist_init(&s->list);
    s->list.type = rds->type;
    s->list.covers = rds->covers;
    s->list.rdclass = rds->rdclass;
    s->list.ttl = rds->ttl;
    unsigned n = dns_rdataset_count(rds);
    s->rdata.resize(n);
    s->data.resize(n);
    unsigned i = 0;
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rd);
      s->data[i].assign(rd.data, rd.data + rd.length);
      dns_rdata_init(&s->rdata[i]);
      umo_region_t reg = {s->data[i].data(), unsigned(s->data[i].size())};
      dns_rdata_fromregion(&s->rdata[i], rd.rdclass, rd.type, &reg);
      UMO_LIST_APPEND(s->list.rdata, &s->rdata[i], link);
      i++;
    }
    dns_rdataset_init(&s->rds);
    dns_rdatalist_tordataset(&s->list, &s->rds);
    z->sets.push_back(s);
    return UMO_R_SUCCESS;
  }
  static umo_result_t source(void *arg, const dns_name_t **ownerp, dns_rdataset_t **rdsp) {
    RecordReplay *z = static_cast<RecordReplay *>(arg);
    if (z->next == z->sets.size()) return UMO_R_NOMORE;
    Set *s = z->sets[z->next++];
    *ownerp = dns_fixedname_name(&s->owner);
    *rdsp = &s->rds;
    return UMO_R_SUCCESS;
  }
  // Every record as "owner ttl class type rdata", sorted, for comparisons that
  // must not depend on batching.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (Set *s : sets) {
      char owner[DNS_NAME_FORMATSIZE], type[DNS_RDATATYPE_FORMATSIZE];
      dns_name_format(dns_fixedname_name(&s->owner), owner, sizeof(owner));
      dns_rdatatype_format(s->list.type, type, sizeof(type));
      for (const dns_rdata_t &rd : s->rdata) {
        char buf[70000];
        umo_buffer_t b;
        umo_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &b), UMO_R_SUCCESS);
        out.push_back(std::string(owner) + " " + std::to_string(s->list.ttl) + " " + type +
                      " " + std::string(buf, b.used));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A list of IN records of one type made from their texts (relative names are
// under the root), seen as an rdataset; owns all its memory.
struct TextSet {
  dns_rdatalist_t list;
  std::vector<dns_rdata_t> rdatas;
  std::vector<unsigned char> store = std::vector<unsigned char>(8192);
  dns_rdataset_t rds;

  TextSet(umo_mem_t *mctx, dns_rdatatype_t type, dns_ttl_t ttl,
          const std::vector<std::string> &texts, dns_rdatatype_t covers = 0) {
    dns_rdatalist_init(&list);
    list.type = type;
    list.rdclass = dns_rdataclass_in;
    list.ttl = ttl;
    list.covers = covers;
    rdatas.resize(texts.size());
    umo_buffer_t target;
    umo_buffer_init(&target, store.data(), unsigned(store.size()));
    for (size_t i = 0; i < texts.size(); i++) {
      umo_lex_t *lex = nullptr;
      umo_lex_create(mctx, 4096, &lex);
      umo_buffer_t src;
      umo_buffer_init(&src, const_cast<char *>(texts[i].data()), unsigned(texts[i].size()));
      umo_buffer_add(&src, unsigned(texts[i].size()));
      umo_lex_openbuffer(lex, &src);
      dns_rdata_init(&rdatas[i]);
      EXPECT_EQ(dns_rdata_fromtext(&rdatas[i], dns_rdataclass_in, type, lex, dns_rootname, 0,
                                   mctx, &target, nullptr),
                UMO_R_SUCCESS)
          << texts[i];
      umo_lex_destroy(&lex);
      UMO_LIST_APPEND(list.rdata, &rdatas[i], link);
    }
    dns_rdataset_init(&rds);
    EXPECT_EQ(dns_rdatalist_tordataset(&list, &rds), UMO_R_SUCCESS);
  }
  TextSet(const TextSet &) = delete;
  TextSet &operator=(const TextSet &) = delete;
  ~TextSet() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
};

// A small "example." zone database of the given SOA serial.
inline dns_db_t *example_generation(umo_mem_t *mctx, unsigned serial) {
  return load_zonedb(mctx, "example.",
                     "$TTL 300\n@ SOA ns hostmaster " + std::to_string(serial) +
                         " 3600 900 604800 300\n@ NS ns\nns A 192.0.2.1\n");
}

// A master zone of class IN at origin, serving db when one is given (the caller
// keeps its own reference to db and detaches the zone).
inline dns_zone_t *master_zone(umo_mem_t *mctx, const char *origin, dns_db_t *db) {
  dns_zone_t *zone = nullptr;
  EXPECT_EQ(dns_zone_create(&zone, mctx), UMO_R_SUCCESS);
  Name o(origin);
  EXPECT_EQ(dns_zone_setorigin(zone, o.name), UMO_R_SUCCESS);
  dns_zone_settype(zone, dns_zone_master);
  dns_zone_setclass(zone, dns_rdataclass_in);
  if (db != nullptr) EXPECT_EQ(dns_zone_replacedb(zone, db, false), UMO_R_SUCCESS);
  return zone;
}

}  // namespace testutil
