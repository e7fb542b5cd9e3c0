// Static-stub databases: the apex sets built from configured server names and
// addresses (order, TTL, the zone's own name as the address holder), and the
// refusals that leave the caller without any database.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/sockaddr.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/staticstub.h>

#include "testutil.h"

namespace {

using testutil::Name;

// Tries the text as IPv4 first and as IPv6 after that, so "2001:db8::1" takes the second branch.
// The port is 0, as the records compared here hold addresses alone.
umo_sockaddr_t addr(const char *text) {
  umo_sockaddr_t sa;
  struct in_addr a4;
  struct in6_addr a6;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    umo_sockaddr_fromin(&sa, &a4, 0);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &a6), 1) << text;
    umo_sockaddr_fromin6(&sa, &a6, 0);
  }
  return sa;
}

// The records of one apex set as text ("" when there is none), each with its TTL.
std::string apexset(dns_db_t *db, dns_rdatatype_t type) {
  // Looks up the node at the database's own origin, with creation off, so a database without an
  // apex node fails here instead of gaining an empty one.
  dns_dbnode_t *node = nullptr;
  EXPECT_EQ(dns_db_findnode(db, dns_db_origin(db), false, &node), UMO_R_SUCCESS);
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  std::string out;
  // A type that is absent at the apex skips the block, and the caller compares against an empty
  // string.
  if (dns_db_findrdataset(db, node, ver, type, 0, 0, &rds, nullptr) == UMO_R_SUCCESS) {
    for (umo_result_t r = dns_rdataset_first(&rds); r == UMO_R_SUCCESS;
         r = dns_rdataset_next(&rds)) {
      // A fresh rdata for each round, because current fills it in and expects it to be in its
      // initial state.
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      char text[512];
      umo_buffer_t b;
      // One byte is held back from the buffer, so the terminator written below fits even when the
      // text uses all 511 bytes.
      umo_buffer_init(&b, text, sizeof(text) - 1);
      EXPECT_EQ(dns_rdata_totext(&rdata, nullptr, &b), UMO_R_SUCCESS);
      text[umo_buffer_usedlength(&b)] = '\0';
      out += std::to_string(rds.ttl) + " " + text + ";";
    }
    dns_rdataset_disassociate(&rds);
  }
  // Version and node are given back before returning, because the caller detaches the database
  // soon after.
  dns_db_closeversion(db, &ver, false);
  dns_db_detachnode(db, &node);
  return out;
}

class StaticStub : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS); }
  void TearDown() override { umo_mem_detach(&mctx); }
  umo_mem_t *mctx = nullptr;
};

TEST_F(StaticStub, ApexSetsFollowTheConfiguration) {
  struct Case {
    // Configured addresses and server names go in; the three strings are the expected NS, A and
    // AAAA sets, with an empty string for a set that must not exist.
    std::vector<const char *> addrs, names;
    const char *ns, *a, *aaaa;
  } cases[] = {
      {{"192.0.2.1", "2001:db8::1"}, {}, "86400 ss.test.;", "86400 192.0.2.1;",
       "86400 2001:db8::1;"},
      // The database keeps each set in its own (canonical) order.
      {{}, {"ns2.example.", "ns1.example."}, "86400 ns1.example.;86400 ns2.example.;", "", ""},
      {{"192.0.2.2", "192.0.2.1"}, {"ns.example."},
       "86400 ns.example.;86400 ss.test.;", "86400 192.0.2.1;86400 192.0.2.2;", ""},
  };
  Name origin("ss.test.");
  for (const Case &c : cases) {
    std::vector<umo_sockaddr_t> addrs;
    // In the first row two addresses and no names give one NS pointing at ss.test. itself, with
    // the addresses split by family into A and AAAA. The third row mixes both: the configured name
    // and the zone's own name appear as NS, and the addresses stay at the apex.
    for (const char *a : c.addrs) addrs.push_back(addr(a));
    std::vector<Name *> names;
    std::vector<const dns_name_t *> ptrs;
    for (const char *n : c.names) {
      // ptrs keeps pointers into these objects. They are allocated one by one, so growth of the
      // vector does not move them, and they are deleted once the case is done.
      names.push_back(new Name(n));
      ptrs.push_back(names.back()->name);
    }
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_staticstub_createdb(mctx, "rbt", origin.name, dns_rdataclass_in, addrs.data(),
                                      static_cast<unsigned int>(addrs.size()), ptrs.data(),
                                      static_cast<unsigned int>(ptrs.size()), &db),
              UMO_R_SUCCESS);
    EXPECT_TRUE(dns_db_isstub(db));
    EXPECT_EQ(apexset(db, dns_rdatatype_ns), c.ns);
    EXPECT_EQ(apexset(db, dns_rdatatype_a), c.a);
    EXPECT_EQ(apexset(db, dns_rdatatype_aaaa), c.aaaa);
    // Released in every round, so no database is left when TearDown gives up the memory context.
    dns_db_detach(&db);
    for (Name *n : names) delete n;
  }
}

TEST_F(StaticStub, RefusalsGiveNoDatabase) {
  Name origin("ss.test.");
  Name inside("ns.ss.test.");
  // Equal to the origin but a separate object, so a refusal has to come from comparing names and
  // not pointers.
  Name apex("ss.test.");
  umo_sockaddr_t unix_addr;
  // A local socket path is neither IPv4 nor IPv6 and so can become neither an A nor an AAAA
  // record.
  ASSERT_EQ(umo_sockaddr_frompath(&unix_addr, "/tmp/x"), UMO_R_SUCCESS);
  const dns_name_t *below[] = {inside.name};
  const dns_name_t *same[] = {apex.name};
  struct Case {
    const umo_sockaddr_t *addrs;
    unsigned int naddrs;
    const dns_name_t *const *names;
    unsigned int nnames;
    umo_result_t result;
  } cases[] = {
      {nullptr, 0, nullptr, 0, UMO_R_FAILURE},  // no NS record at all
      {nullptr, 0, below, 1, UMO_R_FAILURE},    // a server below the zone
      {nullptr, 0, same, 1, UMO_R_FAILURE},     // the zone's own name
      {&unix_addr, 1, nullptr, 0, UMO_R_FAMILYNOSUPPORT},
  };
  for (const Case &c : cases) {
    // Starts as null in each round and must still be null after the refusal, so a caller has
    // nothing to detach.
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_staticstub_createdb(mctx, "rbt", origin.name, dns_rdataclass_in, c.addrs,
                                      c.naddrs, c.names, c.nnames, &db),
              c.result);
    EXPECT_EQ(db, nullptr);
  }
  // An implementation that does not exist.
  Name server("ns.example.");
  // The server name lies outside the zone and would be accepted, which leaves the unknown
  // implementation name as the reason for NOTFOUND.
  const dns_name_t *outside[] = {server.name};
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_staticstub_createdb(mctx, "nosuchdb", origin.name, dns_rdataclass_in, nullptr, 0,
                                    outside, 1, &db),
            UMO_R_NOTFOUND);
  EXPECT_EQ(db, nullptr);
}

}  // namespace
