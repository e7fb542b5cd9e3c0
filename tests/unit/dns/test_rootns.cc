// Root hints: the built-in set (13 servers with their addresses), hints from a
// file with foreign data dropped, a file without a root NS set, and the
// built-in trust anchors as configuration text (both root keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/master.h>
#include <dns/rdata.h>
#include <dst/dst.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/rootns.h>

namespace {

namespace fs = std::filesystem;

// Each test runs with its own memory context and scratch directory. The database is a member, so
// TearDown releases it even when an ASSERT leaves the test body early.
class Rootns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    // The process id keeps test programs that run at the same time out of each other's directory.
    // Tests within one process reuse the same path, so TearDown has to empty it.
    dir = fs::temp_directory_path() / ("rootns-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The database goes before the memory context it was made from. It is null when a test expects
    // a refusal or stops early.
    if (db != nullptr) dns_db_detach(&db);
    fs::remove_all(dir);
    umo_mem_destroy(&mctx);
  }

  // Count of rdata of name/type in the hints (0 when absent).
  unsigned int count(const char *owner, dns_rdatatype_t type) {
    // f holds the owner being looked up, ff receives the name at which the search ended.
    dns_fixedname_t f, ff;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, owner, 0, nullptr), UMO_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    // Any result but success leaves the count at 0, so an expected 0 does not tell a missing name
    // from a missing type or from a search that stopped elsewhere.
    umo_result_t r = dns_db_find(db, n, ver, type, 0, 0, nullptr, dns_fixedname_init(&ff), &rds,
                                 nullptr);
    unsigned int c = 0;
    if (r == UMO_R_SUCCESS) c = dns_rdataset_count(&rds);
    // The test is on the association, not on r, so a set bound along with some other result is
    // released too.
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    // Closed without commit, since the version was opened just for reading.
    dns_db_closeversion(db, &ver, false);
    return c;
  }

  std::string write(const char *name, const std::string &text) {
    std::string p = (dir / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to the loader.
    std::ofstream(p) << text;
    return p;
  }

  umo_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  fs::path dir;
};

TEST_F(Rootns, BuiltinHints) {
  ASSERT_EQ(dns_rootns_create(mctx, dns_rdataclass_in, nullptr, &db), UMO_R_SUCCESS);
  EXPECT_EQ(count(".", dns_rdatatype_ns), 13u);
  EXPECT_EQ(count("a.root-servers.net.", dns_rdatatype_a), 1u);
  EXPECT_EQ(count("m.root-servers.net.", dns_rdatatype_aaaa), 1u);
  EXPECT_NE(std::string(dns_rootns_builtin_hints()).find("A.ROOT-SERVERS.NET."),
            std::string::npos);
  // A second pointer is needed because db already holds the IN database. For class CH the call
  // must report NOTFOUND and leave the pointer null.
  dns_db_t *other = nullptr;
  EXPECT_EQ(dns_rootns_create(mctx, dns_rdataclass_ch, nullptr, &other), UMO_R_NOTFOUND);
  EXPECT_EQ(other, nullptr);
}

TEST_F(Rootns, FileKeepsOnlyRootServersAndAddresses) {
  // Of the eight records five are kept: the two root NS records and the three addresses of the
  // servers they name. other.test. has an address but is no root server, the TXT record has the
  // wrong type, and the NS at example. is not at the root.
  std::string p = write("hints",
                        ". 3600000 NS ns1.hint.test.\n"
                        ". 3600000 NS ns2.hint.test.\n"
                        "ns1.hint.test. 3600000 A 192.0.2.1\n"
                        "ns2.hint.test. 3600000 AAAA 2001:db8::2\n"
                        "ns2.hint.test. 3600000 A 192.0.2.2\n"
                        "other.test. 3600000 A 192.0.2.99\n"
                        "ns1.hint.test. 3600000 TXT \"not kept\"\n"
                        "example. 3600000 NS ns1.hint.test.\n");
  ASSERT_EQ(dns_rootns_create(mctx, dns_rdataclass_in, p.c_str(), &db), UMO_R_SUCCESS);
  EXPECT_EQ(count(".", dns_rdatatype_ns), 2u);
  EXPECT_EQ(count("ns1.hint.test.", dns_rdatatype_a), 1u);
  EXPECT_EQ(count("ns2.hint.test.", dns_rdatatype_a), 1u);
  EXPECT_EQ(count("ns2.hint.test.", dns_rdatatype_aaaa), 1u);
  EXPECT_EQ(count("other.test.", dns_rdatatype_a), 0u);
  EXPECT_EQ(count("ns1.hint.test.", dns_rdatatype_txt), 0u);
  EXPECT_EQ(count("example.", dns_rdatatype_ns), 0u);
}

TEST_F(Rootns, BadFiles) {
  // A well-formed record but no NS at the root, so the refusal is about content (BADZONE) and not
  // about reading the file.
  std::string nons = write("nons", "ns1.hint.test. 3600000 A 192.0.2.1\n");
  EXPECT_EQ(dns_rootns_create(mctx, dns_rdataclass_in, nons.c_str(), &db), DNS_R_BADZONE);
  EXPECT_EQ(db, nullptr);
  std::string missing = (dir / "missing").string();
  // The exact code for an unreadable file is left open; what counts is that the call fails and db
  // stays null.
  EXPECT_NE(dns_rootns_create(mctx, dns_rdataclass_in, missing.c_str(), &db), UMO_R_SUCCESS);
  EXPECT_EQ(db, nullptr);
}

TEST_F(Rootns, BuiltinKeysText) {
  std::string managed = dns_rootns_builtin_keys();
  std::string trusted = dns_rootns_builtin_trustedkeys();
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(managed.rfind("managed-keys {\n", 0), 0u);
  EXPECT_EQ(trusted.rfind("trusted-keys {\n", 0), 0u);
  // Both root keys, each a complete statement line.
  EXPECT_NE(managed.find("\t\".\" initial-key 257 3 8 \"AwEAAaz/tAm8yTn4Mfeh"), std::string::npos);
  EXPECT_NE(managed.find("\t\".\" initial-key 257 3 8 \"AwEAAa96jeuknZlaeSrv"), std::string::npos);
  EXPECT_NE(trusted.find("\t\".\" 257 3 8 \"AwEAAaz/"), std::string::npos);
  // The trusted form carries the same key fields without the initial-key word.
  EXPECT_EQ(trusted.find("initial-key"), std::string::npos);
  size_t lines = 0;
  // Each comparison adds 0 or 1. Four newlines are the opening line, two keys and the closing
  // line.
  for (char c : managed) lines += c == '\n';
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(managed.substr(managed.size() - 3), "};\n");
}

// The built-in key records are the two root keys (tags 20326 and 38696).
TEST_F(Rootns, BuiltinKeyTags) {
  std::vector<unsigned int> tags;
  // The callback below captures nothing, so it reaches the vector through its arg pointer, which
  // is what add_private is set to.
  struct Ctx {
    std::vector<unsigned int> *tags;
  } ctx{&tags};
  std::string text = dns_rootns_builtin_keydata();
  umo_buffer_t b;
  umo_buffer_init(&b, text.data(), unsigned(text.size()));
  // Init only describes the memory; add marks its bytes as used, which makes them input for the
  // loader. The buffer points into text, so text must outlive the load.
  umo_buffer_add(&b, unsigned(text.size()));
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = [](void *arg, const dns_name_t *owner, dns_rdataset_t *rds) -> umo_result_t {
    auto *c = static_cast<Ctx *>(arg);
    EXPECT_TRUE(dns_name_equal(owner, dns_rootname));
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rd);
      umo_region_t reg;
      dns_rdata_toregion(&rd, &reg);
      // The tag is computed over the whole rdata in wire form; 8 is the algorithm number that the
      // key text above also shows.
      c->tags->push_back(dst_region_computeid(&reg, 8));
    }
    return UMO_R_SUCCESS;
  };
  cb.add_private = &ctx;
  ASSERT_EQ(dns_master_loadbuffer(&b, dns_rootname, dns_rootname, dns_rdataclass_in,
                                  DNS_MASTER_HINT, &cb, mctx),
            UMO_R_SUCCESS);
  // Sorting makes the comparison independent of the order in which records arrive, while a missing
  // or repeated key still shows.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<unsigned int>{20326, 38696}));
}

}  // namespace
