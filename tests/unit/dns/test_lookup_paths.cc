// The look-ups an authoritative answer makes, where a short way stands beside the
// general one: the zone table's match of a question name (against a plain scan of
// the origins), the found name of a zone database answer (against the name built
// from the bytes the general way), the zone database's keys of question names
// (word at a time against byte by byte, and against the canonical order), and the
// zone's database handed to readers while a writer replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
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

std::string wire(const dns_name_t *n) {
  return std::string(reinterpret_cast<const char *>(n->ndata), n->length);
}

class LookupPaths : public testutil::MemTest {
 protected:

  dns_db_t *zonedb(const char *origin, const std::string &text) {
    return testutil::load_zonedb(mctx, origin, text);
  }
};

// --- Zone table ---------------------------------------------------------------------

using TableZone = testutil::StandInZone;
const dns_zt_zonemethods_t &kTableMethods = testutil::kStandInMethods;

// The zone a plain scan picks: the origin with the most labels that the name is at
// or below (strictly below with DNS_ZTFIND_NOEXACT).
TableZone *scan(const std::vector<TableZone *> &zones, const dns_name_t *name, unsigned options,
                umo_result_t *result) {
  TableZone *best = nullptr;
  for (TableZone *z : zones) {
    if (!dns_name_issubdomain(name, z->origin.name)) continue;
    bool exact = dns_name_equal(name, z->origin.name);
    if (exact && (options & DNS_ZTFIND_NOEXACT)) continue;
    if (best == nullptr ||
        dns_name_countlabels(z->origin.name) > dns_name_countlabels(best->origin.name))
      best = z;
  }
  *result = best == nullptr ? umo_result_t(UMO_R_NOTFOUND)
            : dns_name_equal(name, best->origin.name) ? umo_result_t(UMO_R_SUCCESS)
                                                      : umo_result_t(DNS_R_PARTIALMATCH);
  return best;
}

// Origins whose forms end at every offset within a word (labels of 1 to 17 bytes,
// one to three of them deep), nested so that suffixes of each other are zones too,
// and enough of them that the table probes past occupied slots. Every name is
// looked up as written, in upper case, one label below, and not exactly.
TEST_F(LookupPaths, ZoneTableMatchesAPlainScanOfTheOrigins) {
  std::vector<std::string> origins = {"test.", "a.test.", "Mixed.Case.Test."};
  for (unsigned len = 1; len <= 17; len++) {
    std::string label(len, 'a' + char(len % 26));
    label[0] = 'Q';
    origins.push_back(label + ".test.");
    origins.push_back(label + ".sub.test.");
    origins.push_back("x." + label + ".sub.test.");
    origins.push_back(label + "\\255.example.");
  }
  std::vector<TableZone *> zones;
  for (const std::string &o : origins) zones.push_back(new TableZone(o));
  dns_zt_t *zt = nullptr;
  ASSERT_EQ(dns_zt_create2(mctx, dns_rdataclass_in, &kTableMethods, &zt), UMO_R_SUCCESS);
  for (TableZone *z : zones)
    ASSERT_EQ(dns_zt_mount(zt, testutil::zone_of(z)), UMO_R_SUCCESS);

  auto upper = [](std::string s) {
    for (char &c : s)
      if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
  };
  std::vector<std::string> names = {".", "example.", "nothere.", "sub.test.", "b.a.test."};
  for (const std::string &o : origins) {
    names.push_back(o);
    names.push_back(upper(o));
    names.push_back("www." + o);
    names.push_back("Q" + o);  // one byte longer first label: no zone of its own
  }
  for (const std::string &text : names) {
    for (unsigned options : {0u, unsigned(DNS_ZTFIND_NOEXACT)}) {
      Name n(text);
      umo_result_t want;
      TableZone *wantz = scan(zones, n.name, options, &want);
      dns_zone_t *z = nullptr;
      Name found(".");
      umo_result_t r = dns_zt_find(zt, n.name, options, found.name, &z);
      EXPECT_EQ(r, want) << text << " options " << options;
      EXPECT_EQ(testutil::standin(z), wantz) << text << " options " << options;
      if (z != nullptr) {
        EXPECT_TRUE(dns_name_caseequal(found.name, wantz->origin.name)) << text;
        testutil::standin_detach(&z);
      }
    }
  }
  dns_zt_detach(&zt);
  dns__rcu_barrier();
  for (TableZone *z : zones) {
    EXPECT_EQ(z->refs, 1) << "every reference given back";
    delete z;
  }
}

// --- Found names of the zone database -----------------------------------------------

// A found name must be what the general path builds: the answer's owner bytes
// copied into the found name's own buffer, with its label count, its offsets table
// (when it has one) and the absolute attribute, as dns_name_fromregion makes them.
// The query name is copied as such only when its bytes are the node's name (lower
// case below the origin, the origin as the zone has it, a node that keeps no case
// of its own); otherwise the name comes from the node.
TEST_F(LookupPaths, FoundNamesAreBuiltAsFromTheirBytes) {
  const std::string data =
      "$TTL 300\n"
      "@ SOA ns hostmaster 1 3600 900 604800 300\n"
      "@ NS ns\n"
      "ns A 192.0.2.1\n"
      "host A 192.0.2.2\n"
      "MiXed A 192.0.2.3\n"
      "a.b.c.d.e.f.g.h.i.j.k A 192.0.2.4\n"
      "a-label-longer-than-a-word A 192.0.2.5\n";
  struct Case {
    const char *origin;  // of the zone, as configured
    const char *qname;
    const char *found;  // the owner name the answer must carry
  };
  const Case cases[] = {
      {"example.", "host.example.", "host.example."},
      {"example.", "HOST.example.", "host.example."},
      {"example.", "host.EXAMPLE.", "host.example."},
      {"example.", "mixed.example.", "MiXed.example."},
      {"example.", "MIXED.example.", "MiXed.example."},
      {"example.", "a.b.c.d.e.f.g.h.i.j.k.example.", "a.b.c.d.e.f.g.h.i.j.k.example."},
      {"example.", "a-label-longer-than-a-word.example.", "a-label-longer-than-a-word.example."},
      {"example.", "example.", "example."},
      {"Example.COM.", "host.Example.COM.", "host.Example.COM."},
      {"Example.COM.", "host.example.com.", "host.Example.COM."},
      {"Example.COM.", "Host.Example.COM.", "host.Example.COM."},
      {"Example.COM.", "example.com.", "Example.COM."},
  };
  for (const Case &c : cases) {
    dns_db_t *db = zonedb(c.origin, data);
    Name q(c.qname);
    for (bool withoffsets : {true, false}) {
      // A found name with a buffer, with or without an offsets table.
      unsigned char offsets[DNS_NAME_MAXLABELS], buf[DNS_NAME_MAXWIRE];
      memset(offsets, 0xEE, sizeof(offsets));
      umo_buffer_t b;
      umo_buffer_init(&b, buf, sizeof(buf));
      dns_name_t fn;
      dns_name_init(&fn, withoffsets ? offsets : nullptr);
      dns_name_setbuffer(&fn, &b);
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_dbnode_t *node = nullptr;
      dns_rdatatype_t type = strcmp(c.found, c.origin) == 0 ? dns_rdatatype_soa : dns_rdatatype_a;
      ASSERT_EQ(dns_db_find(db, q.name, nullptr, type, 0, 0, &node, &fn, &rds, nullptr),
                UMO_R_SUCCESS)
          << c.qname;
      Name want(c.found);
      EXPECT_EQ(wire(&fn), wire(want.name)) << c.qname << " in " << c.origin;
      // The general way from the same bytes.
      unsigned char goffsets[DNS_NAME_MAXLABELS], gbuf[DNS_NAME_MAXWIRE];
      umo_buffer_t gb;
      umo_buffer_init(&gb, gbuf, sizeof(gbuf));
      dns_name_t general;
      dns_name_init(&general, withoffsets ? goffsets : nullptr);
      dns_name_setbuffer(&general, &gb);
      umo_region_t r = {want.name->ndata, want.name->length};
      dns_name_fromregion(&general, &r);
      EXPECT_EQ(fn.labels, general.labels) << c.qname;
      EXPECT_EQ(fn.attributes, general.attributes) << c.qname;
      EXPECT_EQ(fn.ndata, buf) << "in the found name's own buffer";
      EXPECT_EQ(umo_buffer_usedlength(&b), fn.length);
      if (withoffsets) {
        EXPECT_EQ(memcmp(offsets, goffsets, general.labels), 0) << c.qname;
      }
      if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
      dns_db_detachnode(db, &node);
    }
    dns_db_detach(&db);
  }
}

// --- Query keys of the zone database ------------------------------------------------

// A name's key is built a word of label bytes at a time where the word lies inside
// the name and byte by byte elsewhere (bytes that take two key bytes, a label's
// rest at the very end of the name), and the origin is matched a word at a time
// from where the name's last bytes start. Every owner, in zones whose origins end
// the match in each of those ways (shorter than a word, one word, more), is found
// as written and in either case; names whose last bytes spell the origin without
// its labels starting there, or that are above it, are not in the zone; and the
// keys order the names as the canonical order does.
TEST_F(LookupPaths, QueryNamesFindTheirOwnersInEveryCase) {
  // Origins of 1, 4, 8, 9, 17 and 16 bytes.
  const std::vector<std::string> origins = {".",        "Ab.",       "abcdef.",
                                            "example.", "Sub.Example.COM.", "abcdefghijklmn."};
  // Bytes next to the letters and bytes that take two key bytes; then labels of
  // every length up to two words and a byte.
  std::vector<std::string> owners = {"x", "MiXed", "a.b.C", "@[`{", "a\\254b", "\\255", "z.\\255y"};
  for (unsigned len = 1; len <= 17; len++) {
    std::string label;
    for (unsigned i = 0; i < len; i++) label += char((i % 3 == 0 ? 'A' : 'a') + i);
    owners.push_back(label);
    owners.push_back(label + ".deep");
    owners.push_back("q" + label.substr(0, len - 1) + "\\254");
  }
  auto recase = [](std::string s, bool up) {
    for (char &c : s) {
      if (up && c >= 'a' && c <= 'z') c = char(c - 32);
      if (!up && c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    return s;
  };
  for (const std::string &origin : origins) {
    std::string data = "$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 300\n@ NS ns\n";
    for (const std::string &o : owners) data += o + " A 192.0.2.1\n";
    dns_db_t *db = zonedb(origin.c_str(), data);
    const std::string suffix = origin == "." ? "." : "." + origin;
    auto find = [&](const std::string &text, dns_name_t *found) {
      Name q(text);
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      umo_result_t r =
          dns_db_find(db, q.name, nullptr, dns_rdatatype_a, 0, 0, nullptr, found, &rds, nullptr);
      if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
      return r;
    };
    for (const std::string &o : owners) {
      Name want(o + suffix);
      const std::string name = o + suffix;
      for (const std::string &text : {name, recase(name, true), recase(name, false)}) {
        dns_fixedname_t ff;
        dns_name_t *found = dns_fixedname_init(&ff);
        EXPECT_EQ(find(text, found), UMO_R_SUCCESS) << text << " in " << origin;
        EXPECT_EQ(wire(found), wire(want.name)) << text << " in " << origin;
      }
      dns_fixedname_t ff;
      EXPECT_EQ(find("zz." + o + suffix, dns_fixedname_init(&ff)), DNS_R_NXDOMAIN) << o;
    }
    if (origin != ".") {
      // The origin's bytes ending a longer label ("\\007example" is one label of the
      // name, not the origin's labels), a name above the origin, one beside it.
      Name o(origin);
      std::string label;
      for (unsigned i = 0; i + 1 < o.name->length; i++) {
        char esc[8];
        snprintf(esc, sizeof(esc), "\\%03u", unsigned(o.name->ndata[i]));
        label += esc;
      }
      Name straddle("X" + label + ".");
      ASSERT_EQ(wire(straddle.name).substr(2), wire(o.name));
      for (const std::string &text : {"X" + label + ".", std::string("com."), "x" + origin}) {
        dns_fixedname_t ff;
        EXPECT_EQ(find(text, dns_fixedname_init(&ff)), UMO_R_NOTFOUND) << text << " in " << origin;
      }
    }
    // The ordered index, built from the keys, walks the names in canonical order.
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(db, 0, &it), UMO_R_SUCCESS);
    dns_fixedname_t pf;
    dns_name_t *prev = dns_fixedname_init(&pf);
    unsigned seen = 0;
    for (umo_result_t r = dns_dbiterator_first(it); r == UMO_R_SUCCESS;
         r = dns_dbiterator_next(it)) {
      dns_fixedname_t cf;
      dns_name_t *cur = dns_fixedname_init(&cf);
      dns_dbnode_t *node = nullptr;
      ASSERT_EQ(dns_dbiterator_current(it, &node, cur), UMO_R_SUCCESS);
      dns_db_detachnode(db, &node);
      if (seen++ > 0) EXPECT_LT(dns_name_compare(prev, cur), 0) << origin;
      ASSERT_EQ(dns_name_copy(cur, prev, nullptr), UMO_R_SUCCESS);
    }
    EXPECT_GE(seen, owners.size() + 2) << origin;  // the owners, the apex and ns
    dns_dbiterator_destroy(&it);
    dns_db_detach(&db);
  }
}

// Rdatasets and nodes count on per-thread stripes of the database; the last
// reference closes the stripes and folds their counts. Threads keep binding,
// cloning, attaching and releasing while the last reference goes, so pins and
// unpins land on stripes before and after they are closed, and on stripes other
// than the one the pin went to: the database must be freed exactly once, after
// the last of them (the sanitizer build sees it freed early, the memory check at
// the end sees it never freed).
TEST_F(LookupPaths, HandlesKeepTheDatabaseWhileItsLastReferenceGoes) {
  for (int round = 0; round < 20; round++) {
    dns_db_t *db = zonedb("example.", "$TTL 300\n@ SOA ns hostmaster 1 3600 900 604800 300\n"
                                      "@ NS ns\nns A 192.0.2.1\n");
    dns_db_t *raw = db;  // no reference: the handles keep it allocated
    // Clones handed from thread to thread: released on another thread's stripe.
    std::atomic<dns_rdataset_t *> pass[8] = {};
    auto release = [](dns_rdataset_t *r) {
      if (r == nullptr) return;
      dns_rdataset_disassociate(r);
      delete r;
    };
    std::atomic<int> ready{0};
    std::atomic<bool> released{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      dns_db_t *mine = nullptr;
      dns_db_attach(db, &mine);
      threads.emplace_back([&, mine, t]() mutable {
        Name ns("ns.example.");
        dns_rdataset_t held;
        dns_rdataset_init(&held);
        dns_dbnode_t *node = nullptr;
        dns_fixedname_t ff;
        EXPECT_EQ(dns_db_find(mine, ns.name, nullptr, dns_rdatatype_a, 0, 0, &node,
                              dns_fixedname_init(&ff), &held, nullptr),
                  UMO_R_SUCCESS);
        dns_db_detach(&mine);
        ready++;
        for (int i = 0; i < 200 || !released.load(); i++) {
          auto *copy = new dns_rdataset_t;
          dns_rdataset_init(copy);
          dns_rdataset_clone(&held, copy);
          release(pass[(i + t) % 8].exchange(copy));
          dns_dbnode_t *n2 = nullptr;
          dns_db_attachnode(raw, node, &n2);
          dns_db_detachnode(raw, &n2);
        }
        dns_db_detachnode(raw, &node);
        dns_rdataset_disassociate(&held);
      });
    }
    while (ready.load() < 4) std::this_thread::yield();
    dns_db_detach(&db);
    released = true;
    for (std::thread &th : threads) th.join();
    for (auto &p : pass) release(p.exchange(nullptr));
  }
}

// --- The zone's database ------------------------------------------------------------

// Readers take the zone's database without a lock while a writer replaces it again
// and again: every reader gets a whole database of one generation or another and
// can use it after the zone let go of it (the sanitizer build sees a reference
// dropped too early).
TEST_F(LookupPaths, ReadersGetTheZoneDatabaseWhileItIsReplaced) {
  dns_zone_t *zone = testutil::master_zone(mctx, "example.", nullptr);
  auto generation = [&](unsigned serial) { return testutil::example_generation(mctx, serial); };
  dns_db_t *first = generation(1);
  ASSERT_EQ(dns_zone_replacedb(zone, first, false), UMO_R_SUCCESS);
  dns_db_detach(&first);

  std::atomic<bool> stop{false};
  std::atomic<unsigned> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      Name ns("ns.example.");
      while (!stop.load(std::memory_order_relaxed)) {
        dns_db_t *db = nullptr;
        if (dns_zone_getdb(zone, &db) != UMO_R_SUCCESS) {
          bad++;
          continue;
        }
        dns_fixedname_t ff;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        if (dns_db_find(db, ns.name, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                        dns_fixedname_init(&ff), &rds, nullptr) != UMO_R_SUCCESS)
          bad++;
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        dns_db_detach(&db);
        reads++;
      }
    });
  }
  for (unsigned serial = 2; serial < 60; serial++) {
    dns_db_t *db = generation(serial);
    ASSERT_EQ(dns_zone_replacedb(zone, db, false), UMO_R_SUCCESS);
    dns_db_detach(&db);
  }
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  uint32_t serial = 0;
  EXPECT_EQ(dns_zone_getserial2(zone, &serial), UMO_R_SUCCESS);
  EXPECT_EQ(serial, 59u);
  dns_zone_unload(zone);
  EXPECT_FALSE(dns_zone_isloaded(zone));
  dns_db_t *none = nullptr;
  EXPECT_EQ(dns_zone_getdb(zone, &none), UMO_R_NOTFOUND);
  dns_zone_detach(&zone);
}

}  // namespace
