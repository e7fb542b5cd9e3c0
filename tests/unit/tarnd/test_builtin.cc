// The built-in zone databases: identity texts from the server's settings, the
// apex SOA and NS, refused argument lists, names below the apex, and the DNS64
// reverse mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <umo/mem.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <tarnd/builtin.h>
#include <tarnd/globals.h>
#include <tarnd/server.h>

namespace {

// Creates built-in zone databases from a driver name, an origin and an argument list, then looks
// names up in them and compares the answers. The fixture sets the globals, calls ns_builtin_init
// and points ns_g_server at its own struct, so a test changes the identity texts by writing to
// that struct before a look-up. create() records each database for TearDown to detach, and find()
// turns a look-up into a plain result, TTL and list of texts. The last two tests translate DNS64
// reverse names, one through databases and one by calling the translation directly.
dns_name_t *mkname(dns_fixedname_t *f, const char *text) {
  dns_name_t *n = dns_fixedname_init(f);
  EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS) << text;
  return n;
}

std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

class BuiltinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    // Both globals are in place before ns_builtin_init and are cleared after ns_builtin_deinit, so
    // neither call runs without them.
    ns_g_mctx = mctx;
    ns_g_server = &server;
    ASSERT_EQ(ns_builtin_init(), UMO_R_SUCCESS);
  }
  void TearDown() override {
    // The databases go first, while the drivers and the memory context they were created with
    // still exist. Each db is a copy of the vector's entry, so the detach clears the copy; the
    // entries are not used again.
    for (dns_db_t *db : dbs) dns_db_detach(&db);
    ns_builtin_deinit();
    ns_g_server = nullptr;
    ns_g_mctx = nullptr;
    umo_mem_destroy(&mctx);
  }

  // args is taken by value because the driver wants writable char pointers. A database is recorded
  // in dbs only on success, so a caller that detaches one itself must also remove it from dbs.
  umo_result_t create(const char *driver, const char *origin, std::vector<std::string> args,
                      dns_db_t **dbp, dns_rdataclass_t rdclass = dns_rdataclass_chaos) {
    dns_fixedname_t f;
    dns_name_t *o = mkname(&f, origin);
    std::vector<char *> argv;
    // The reference matters: the pointers have to lead into the strings of args, which live until
    // the call returns. Pointers into a per-iteration copy would dangle.
    for (std::string &a : args) argv.push_back(a.data());
    umo_result_t r = dns_db_create(mctx, driver, o, dns_dbtype_zone, rdclass,
                                   unsigned(argv.size()), argv.data(), dbp);
    if (r == UMO_R_SUCCESS) dbs.push_back(*dbp);
    return r;
  }
  // For tests that need the database to exist. A refusal is recorded as a test failure and gives a
  // null pointer.
  dns_db_t *db(const char *driver, const char *origin, std::vector<std::string> args) {
    dns_db_t *d = nullptr;
    EXPECT_EQ(create(driver, origin, std::move(args), &d), UMO_R_SUCCESS);
    return d;
  }

  // The result of a find, and the data of the bound set as texts (TXT strings,
  // or the target name of CNAME and NS).
  struct Found {
    umo_result_t result;
    std::vector<std::string> data;
    dns_ttl_t ttl = 0;
  };
  // Releases the node and the rdataset before it returns, so a Found holds copies and needs no
  // clean-up.
  Found find(dns_db_t *d, const char *name, dns_rdatatype_t type) {
    dns_fixedname_t f, ff;
    dns_name_t *n = mkname(&f, name);
    dns_name_t *found = dns_fixedname_init(&ff);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_dbnode_t *node = nullptr;
    Found out;
    out.result = dns_db_find(d, n, nullptr, type, 0, 0, &node, found, &rds, nullptr);
    if (node != nullptr) dns_db_detachnode(d, &node);
    // Whether there is data is decided by the binding and not by the result code, because
    // DNS_R_CNAME is not a success code and yet comes with a set to read.
    if (dns_rdataset_isassociated(&rds)) {
      out.ttl = rds.ttl;
      out.data = texts(&rds);
      dns_rdataset_disassociate(&rds);
    }
    return out;
  }
  // Handles TXT, and otherwise takes the rdata to begin with a domain name, which fits CNAME and
  // NS.
  static std::vector<std::string> texts(dns_rdataset_t *rds) {
    std::vector<std::string> v;
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rdata);
      if (rds->type == dns_rdatatype_txt) {
        // TXT data is a length byte followed by that many characters. The total equals 1 plus that
        // byte only when the record holds exactly one string: "custom id" takes 10 bytes, the
        // first of them 9.
        EXPECT_EQ(rdata.length, 1u + rdata.data[0]);
        // The explicit length is needed because the string has no terminating zero.
        v.emplace_back(reinterpret_cast<char *>(rdata.data + 1), rdata.data[0]);
      } else {
        dns_name_t n;
        dns_name_init(&n, nullptr);
        umo_region_t r2{rdata.data, rdata.length};
        dns_name_fromregion(&n, &r2);
        v.push_back(nametext(&n));
      }
    }
    return v;
  }

  umo_mem_t *mctx = nullptr;
  ns_server_t server{};
  std::vector<dns_db_t *> dbs;
};

// The four databases are made once, before the settings change, so the rows pass only if the texts
// are read at look-up time. A setting that is set to null removes the TXT set, which gives
// DNS_R_NXRRSET, while a version that is not set gives ns_g_version. A configured version also
// removes the authors list.
TEST_F(BuiltinTest, IdentityTextsFollowTheServerSettings) {
  // Arrays and not literals, because the server's fields are pointers to non-const char.
  char version[] = "custom version", hostname[] = "custom host", id[] = "custom id";
  struct Case {
    const char *kind;
    bool version_set;
    char *version;
    bool hostname_set;
    char *hostname;
    bool usehostname;
    char *server_id;
    umo_result_t result;
    std::vector<std::string> txt;
  } cases[] = {
      {"version", true, version, false, nullptr, false, nullptr, UMO_R_SUCCESS, {"custom version"}},
      {"version", true, nullptr, false, nullptr, false, nullptr, DNS_R_NXRRSET, {}},
      {"version", false, nullptr, false, nullptr, false, nullptr, UMO_R_SUCCESS, {ns_g_version}},
      {"hostname", false, nullptr, true, hostname, false, nullptr, UMO_R_SUCCESS, {"custom host"}},
      {"hostname", false, nullptr, true, nullptr, false, nullptr, DNS_R_NXRRSET, {}},
      {"id", false, nullptr, false, nullptr, false, id, UMO_R_SUCCESS, {"custom id"}},
      {"id", false, nullptr, false, nullptr, false, nullptr, DNS_R_NXRRSET, {}},
      {"authors", true, version, false, nullptr, false, nullptr, DNS_R_NXRRSET, {}},
  };
  dns_db_t *dbv = db("_builtin", "version.tarn.", {"version"});
  dns_db_t *dbh = db("_builtin", "hostname.tarn.", {"hostname"});
  dns_db_t *dbi = db("_builtin", "id.server.", {"id"});
  dns_db_t *dba = db("_builtin", "authors.tarn.", {"authors"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    // Each row writes all six settings, so nothing is left over from the row before.
    server.version_set = c.version_set;
    server.version = c.version;
    server.hostname_set = c.hostname_set;
    server.hostname = c.hostname;
    server.server_usehostname = c.usehostname;
    server.server_id = c.server_id;
    dns_db_t *d = strcmp(c.kind, "version") == 0    ? dbv
                  : strcmp(c.kind, "hostname") == 0 ? dbh
                  : strcmp(c.kind, "id") == 0       ? dbi
                                                    : dba;
    // The owner name comes from the database itself, so a row needs no origin.
    std::string apex = nametext(dns_db_origin(d));
    Found f = find(d, apex.c_str(), dns_rdatatype_txt);
    EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(f.data, c.txt);
  }
}

TEST_F(BuiltinTest, AuthorsAndHostNames) {
  dns_db_t *dba = db("_builtin", "authors.tarn.", {"authors"});
  // The fixture's server is zero-initialised, so version_set is false here and the authors list is
  // given.
  Found f = find(dba, "authors.tarn.", dns_rdatatype_txt);
  ASSERT_EQ(f.result, UMO_R_SUCCESS);
  EXPECT_EQ(f.data.size(), 19u);
  EXPECT_EQ(f.ttl, 0u);

  // A long text is cut to one 255-byte string.
  std::string longname(300, 'h');
  // The server field borrows the string's storage, so longname has to outlive the look-up. Its 300
  // characters do not fit behind a single length byte, so 45 of them are dropped.
  server.hostname_set = true;
  server.hostname = longname.data();
  dns_db_t *dbh = db("_builtin", "hostname.tarn.", {"hostname"});
  f = find(dbh, "hostname.tarn.", dns_rdatatype_txt);
  ASSERT_EQ(f.result, UMO_R_SUCCESS);
  ASSERT_EQ(f.data.size(), 1u);
  EXPECT_EQ(f.data[0], std::string(255, 'h'));

  // The server id taken from the machine's name.
  server.server_usehostname = true;
  dns_db_t *dbi = db("_builtin", "id.server.", {"id"});
  f = find(dbi, "id.server.", dns_rdatatype_txt);
  ASSERT_EQ(f.result, UMO_R_SUCCESS);
  ASSERT_EQ(f.data.size(), 1u);
  // The machine's name differs from host to host, so all that can be checked is that there is some
  // text.
  EXPECT_FALSE(f.data[0].empty());
}

// Covers where the SOA names come from. With no names given, as for "version", the primary is the
// origin and the contact is hostmaster under it. "empty" takes both names as arguments, with "@"
// standing for the origin, so "@" and "." give 10.in-addr.arpa. and the root.
TEST_F(BuiltinTest, ApexAuthorityAndNamesBelow) {
  struct Case {
    const char *driver, *origin;
    std::vector<std::string> args;
    const char *mname, *rname;
  } cases[] = {
      {"_builtin", "version.tarn.", {"version"}, "version.tarn.", "hostmaster.version.tarn."},
      {"_builtin", "10.in-addr.arpa.", {"empty", "@", "."}, "10.in-addr.arpa.", "."},
      {"_builtin", "10.in-addr.arpa.", {"empty", "ns.example.", "admin.example."}, "ns.example.",
       "admin.example."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.origin);
    dns_db_t *d = nullptr;
    // Class IN is passed here in place of create()'s default, CHAOS.
    ASSERT_EQ(create(c.driver, c.origin, c.args, &d, dns_rdataclass_in), UMO_R_SUCCESS);
    dns_fixedname_t f;
    dns_name_t *apex = mkname(&f, c.origin);
    dns_dbnode_t *node = nullptr;
    // Reads the SOA through the origin node, a second way in beside find(), which fetches the NS
    // set below.
    ASSERT_EQ(dns_db_getoriginnode(d, &node), UMO_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_findrdataset(d, node, nullptr, dns_rdatatype_soa, 0, 0, &rds, nullptr),
              UMO_R_SUCCESS);
    EXPECT_EQ(rds.ttl, 86400u);
    ASSERT_EQ(dns_rdataset_first(&rds), UMO_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rdata);
    dns_rdata_soa_t soa;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &soa, nullptr), UMO_R_SUCCESS);
    // The decoded struct is compared while the set it was decoded from is still bound; the set is
    // let go afterwards.
    EXPECT_EQ(nametext(&soa.origin), c.mname);
    EXPECT_EQ(nametext(&soa.contact), c.rname);
    EXPECT_EQ(soa.serial, 0u);
    EXPECT_EQ(soa.refresh, 28800u);
    EXPECT_EQ(soa.retry, 7200u);
    EXPECT_EQ(soa.expire, 604800u);
    EXPECT_EQ(soa.minimum, 86400u);
    dns_rdataset_disassociate(&rds);
    dns_db_detachnode(d, &node);

    std::string apextext = nametext(apex);
    Found ns = find(d, apextext.c_str(), dns_rdatatype_ns);
    EXPECT_EQ(ns.result, UMO_R_SUCCESS);
    EXPECT_EQ(ns.data, std::vector<std::string>{c.mname});
    EXPECT_EQ(ns.ttl, 86400u);
    // Two kinds of miss: a name under the apex that does not exist is DNS_R_NXDOMAIN, while a name
    // outside the zone is UMO_R_NOTFOUND.
    EXPECT_EQ(find(d, ("www." + apextext).c_str(), dns_rdatatype_txt).result, DNS_R_NXDOMAIN);
    EXPECT_EQ(find(d, "elsewhere.", dns_rdatatype_txt).result, UMO_R_NOTFOUND);
    // Starts at 1 so that the 0 checked below must have been written by the call.
    uint32_t serial = 1;
    EXPECT_EQ(dns_db_getsoaserial(d, nullptr, &serial), UMO_R_SUCCESS);
    EXPECT_EQ(serial, 0u);
    EXPECT_TRUE(dns_db_ispersistent(d));
    dns_dbversion_t *ver = nullptr;
    // The databases cannot be updated, so opening a new version is refused.
    EXPECT_EQ(dns_db_newversion(d, &ver), UMO_R_NOTIMPLEMENTED);
  }
}

// Each kind takes a fixed number of further arguments: none for "version", two for "empty" and
// "dns64". A wrong number, or no kind at all, is a syntax error, while an unknown kind is
// UMO_R_NOTIMPLEMENTED.
TEST_F(BuiltinTest, ArgumentListsThatAreRefused) {
  struct Case {
    std::vector<std::string> args;
    umo_result_t result;
  } cases[] = {
      {{"empty", "@"}, DNS_R_SYNTAX},
      {{"version", "extra"}, DNS_R_SYNTAX},
      {{"dns64", "@", ".", "more"}, DNS_R_SYNTAX},
      {{}, DNS_R_SYNTAX},
      {{"bogus"}, UMO_R_NOTIMPLEMENTED},
  };
  for (const Case &c : cases) {
    dns_db_t *d = nullptr;
    EXPECT_EQ(create("_builtin", "x.tarn.", c.args, &d), c.result);
    // A refused create must leave the caller's pointer null, so there is nothing to detach.
    EXPECT_EQ(d, nullptr);
  }
}

// Releases things in an awkward order on purpose: the node before its iterator is used, then the
// iterator and the database before the TXT set is read.
TEST_F(BuiltinTest, SetsAndNodesOutliveTheDatabase) {
  dns_db_t *d = nullptr;
  ASSERT_EQ(create("_builtin", "authors.tarn.", {"authors"}, &d), UMO_R_SUCCESS);
  // The test detaches this database itself. Left in dbs, it would be detached a second time by
  // TearDown.
  dbs.pop_back();
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_getoriginnode(d, &node), UMO_R_SUCCESS);
  dns_rdatasetiter_t *it = nullptr;
  ASSERT_EQ(dns_db_allrdatasets(d, node, nullptr, 0, &it), UMO_R_SUCCESS);
  // From here on the iterator has to keep the node's data reachable on its own.
  dns_db_detachnode(d, &node);
  std::vector<dns_rdatatype_t> types;
  dns_rdataset_t txt;
  dns_rdataset_init(&txt);
  for (umo_result_t r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS;
       r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    types.push_back(rds.type);
    // The clone is a binding of its own, so it stays usable after rds is disassociated on the next
    // line.
    if (rds.type == dns_rdatatype_txt) dns_rdataset_clone(&rds, &txt);
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
  dns_db_detach(&d);
  EXPECT_EQ(types, (std::vector<dns_rdatatype_t>{dns_rdatatype_soa, dns_rdatatype_ns,
                                                 dns_rdatatype_txt}));
  ASSERT_TRUE(dns_rdataset_isassociated(&txt));
  EXPECT_EQ(dns_rdataset_count(&txt), 19u);
  // The database reference is gone by now, so walking all 19 records shows that the cloned set
  // keeps its data alive.
  EXPECT_EQ(texts(&txt).size(), 19u);
  dns_rdataset_disassociate(&txt);
}

// 24 nibble labels under ip6.arpa: the /96 prefix 64:ff9b::/96.
const char kZone96[] = "b.9.f.f.4.6.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa.";
// 16 nibble labels: the /64 prefix 2001:db8:1:2::/64.
const char kZone64[] = "2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";

TEST_F(BuiltinTest, Dns64ReverseNames) {
  dns_db_t *d96 = nullptr, *d64 = nullptr;
  ASSERT_EQ(create("_dns64", kZone96, {"dns64", ".", "."}, &d96, dns_rdataclass_in),
            UMO_R_SUCCESS);
  ASSERT_EQ(create("_dns64", kZone64, {"dns64", ".", "."}, &d64, dns_rdataclass_in),
            UMO_R_SUCCESS);
  struct Case {
    dns_db_t *db;
    const char *zone;
    // Labels in front of the zone name. An owner that stops short of a full address, such as
    // "0.c", exists without data and gives DNS_R_NXRRSET. A label that is not a single hex digit
    // ("g", "10"), or one label too many, gives DNS_R_NXDOMAIN.
    std::string owner;
    // Asking for PTR meets the CNAME and returns DNS_R_CNAME, while asking for CNAME itself is a
    // plain success.
    dns_rdatatype_t type;
    umo_result_t result;
    std::vector<std::string> data;
  } cases[] = {
      {d96, kZone96, "1.0.2.0.0.0.0.c", dns_rdatatype_ptr, DNS_R_CNAME, {"1.2.0.192.in-addr.arpa."}},
      {d96, kZone96, "1.0.2.0.0.0.0.C", dns_rdatatype_cname, UMO_R_SUCCESS, {"1.2.0.192.in-addr.arpa."}},
      {d96, kZone96, "0.c", dns_rdatatype_ptr, DNS_R_NXRRSET, {}},
      {d96, kZone96, "c", dns_rdatatype_ptr, DNS_R_NXRRSET, {}},
      {d96, kZone96, "g.0.2.0.0.0.0.c", dns_rdatatype_ptr, DNS_R_NXDOMAIN, {}},
      {d96, kZone96, "10.2.0.0.0.0.c", dns_rdatatype_ptr, DNS_R_NXDOMAIN, {}},
      {d96, kZone96, "0.1.0.2.0.0.0.0.c", dns_rdatatype_ptr, DNS_R_NXDOMAIN, {}},
      // /64: IPv4 in address bytes 9-12 (198.51.100.7), byte 8 the zero u octet.
      {d64, kZone64, "0.0.0.0.0.0.7.0.4.6.3.3.6.c.0.0", dns_rdatatype_ptr, DNS_R_CNAME,
       {"7.100.51.198.in-addr.arpa."}},
      {d64, kZone64, "0.0.0.0.0.0.7.0.4.6.3.3.6.c.1.0", dns_rdatatype_ptr, DNS_R_NXDOMAIN, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.owner);
    std::string name = c.owner + "." + c.zone;
    Found f = find(c.db, name.c_str(), c.type);
    EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(f.data, c.data);
    // Without data no set was bound, and the TTL would just be the initial 0.
    if (!c.data.empty()) {
      EXPECT_EQ(f.ttl, 600u);
    }
  }
  // The apex answers as any built-in apex, with the configured texts.
  Found ns = find(d96, kZone96, dns_rdatatype_ns);
  EXPECT_EQ(ns.result, UMO_R_SUCCESS);
  EXPECT_EQ(ns.data, std::vector<std::string>{"."});
}

// Byte 8 of the address is skipped when the IPv4 bytes are placed. Under the /40 prefix the owner
// read backwards is c0 00 02, then 00 for the skipped byte, then 21, which is 192.0.2.33. Under
// /32 all four bytes fit in front of it, so c0 00 02 21 is unbroken.
TEST_F(BuiltinTest, Dns64PrefixLayouts) {
  // The same IPv4 address 192.0.2.33 under each prefix length, as full reverse
  // names: prefix length, zone labels (nibbles of a prefix under 2001:db8::/32),
  // owner labels.
  struct Case {
    // Used for the failure trace only; the translation works from the zone name.
    unsigned int bits;
    std::string zone, owner;
  } cases[] = {
      {32, "8.b.d.0.1.0.0.2", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.2.2.0.0.0.0.c"},
      {40, "2.0.8.b.d.0.1.0.0.2", "0.0.0.0.0.0.0.0.0.0.0.0.1.2.0.0.2.0.0.0.0.c"},
      {48, "2.0.0.0.8.b.d.0.1.0.0.2", "0.0.0.0.0.0.0.0.0.0.1.2.2.0.0.0.0.0.0.c"},
      {56, "1.0.2.0.0.0.8.b.d.0.1.0.0.2", "0.0.0.0.0.0.0.0.1.2.2.0.0.0.0.0.0.c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bits);
    std::string zone = c.zone + ".ip6.arpa.";
    std::string name = c.owner + "." + zone;
    dns_fixedname_t zf, nf, tf;
    dns_name_t *z = mkname(&zf, zone.c_str());
    dns_name_t *n = mkname(&nf, name.c_str());
    dns_name_t *t = dns_fixedname_init(&tf);
    bool has = false;
    // Calls the translation without a database. Whether a target was found comes back in has,
    // apart from the result code, so both are checked before t is read.
    ASSERT_EQ(ns_builtin_dns64target(z, n, t, &has), UMO_R_SUCCESS);
    ASSERT_TRUE(has);
    EXPECT_EQ(nametext(t), "33.2.0.192.in-addr.arpa.");
  }
}

}  // namespace
