// Access lists: first match in list order decides (an earlier broad prefix
// beats a later narrow one), negation, nested lists (a denial inside a nested
// list is no match), keys, localhost/localnets through the environment, mapped
// IPv4 addresses, any/none, the insecure test, and the IP table against a
// brute-force reference.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/result.h>

#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/iptable.h>
#include <dns/name.h>

namespace {

umo_netaddr_t addr(const char *text) {
  umo_netaddr_t na;
  struct in_addr in;
  struct in6_addr in6;
  if (inet_pton(AF_INET, text, &in) == 1) {
    umo_netaddr_fromin(&na, &in);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6), 1) << text;
    umo_netaddr_fromin6(&na, &in6);
  }
  return na;
}

class Acl : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  std::vector<dns_acl_t *> acls;

  void SetUp() override { ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS); }
  void TearDown() override {
    for (dns_acl_t *a : acls) dns_acl_detach(&a);
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }

  // Elements in a small notation: "10.0.0.0/8", "::1", "!x", "key:name",
  // "any", "none" (a negated any), "localhost", "localnets", "@N" (the N-th
  // list made before, nested).
  dns_acl_t *make(std::vector<std::string> elts) {
    dns_acl_t *acl = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 0, &acl), UMO_R_SUCCESS);
    for (std::string e : elts) {
      bool neg = false;
      if (e[0] == '!') {
        neg = true;
        e = e.substr(1);
      }
      umo_result_t r;
      if (e == "any") r = dns_acl_addspecial(acl, dns_aclelementtype_any, neg);
      else if (e == "none") r = dns_acl_addspecial(acl, dns_aclelementtype_any, !neg);
      else if (e == "localhost") r = dns_acl_addspecial(acl, dns_aclelementtype_localhost, neg);
      else if (e == "localnets") r = dns_acl_addspecial(acl, dns_aclelementtype_localnets, neg);
      else if (e.rfind("key:", 0) == 0) {
        dns_fixedname_t fn;
        dns_name_t *name = dns_fixedname_init(&fn);
        EXPECT_EQ(dns_name_fromstring(name, e.c_str() + 4, 0, nullptr), UMO_R_SUCCESS);
        r = dns_acl_addkeyname(acl, name, neg);
      } else if (e[0] == '@') {
        r = dns_acl_addnested(acl, acls.at(std::stoul(e.substr(1))), neg);
      } else {
        size_t slash = e.find('/');
        umo_netaddr_t na = addr(e.substr(0, slash).c_str());
        unsigned int bits = slash != std::string::npos ? unsigned(std::stoul(e.substr(slash + 1)))
                                                       : (na.family == AF_INET ? 32 : 128);
        r = dns_acl_addprefix(acl, &na, bits, neg);
      }
      EXPECT_EQ(r, UMO_R_SUCCESS) << e;
    }
    acls.push_back(acl);
    return acl;
  }

  int match(const dns_acl_t *acl, const char *a, const char *signer = nullptr,
            const dns_aclenv_t *env = nullptr) {
    umo_netaddr_t na = addr(a);
    dns_fixedname_t fn;
    dns_name_t *sname = nullptr;
    if (signer != nullptr) {
      sname = dns_fixedname_init(&fn);
      EXPECT_EQ(dns_name_fromstring(sname, signer, 0, nullptr), UMO_R_SUCCESS);
    }
    int m = 99;
    const dns_aclelement_t *elt = nullptr;
    EXPECT_EQ(dns_acl_match(&na, sname, acl, env, &m, &elt), UMO_R_SUCCESS);
    // The reported element is the one at the reported position.
    if (m == 0) EXPECT_EQ(elt, nullptr);
    else EXPECT_EQ(elt, &acl->elements[std::abs(m) - 1]);
    return m;
  }
};

TEST_F(Acl, FirstMatchInOrderDecides) {
  struct Case {
    std::vector<std::string> acl;
    const char *address;
    const char *signer;
    int expect;
  } cases[] = {
      // An earlier broad prefix is not overridden by a later narrower one.
      {{"10.0.0.0/8", "!10.1.0.0/16", "!10.1.1.1"}, "10.1.1.1", nullptr, 1},
      {{"!10.1.1.1", "10.0.0.0/8"}, "10.1.1.1", nullptr, -1},
      {{"!10.1.1.1", "10.0.0.0/8"}, "10.2.2.2", nullptr, 2},
      {{"!10.1.1.1", "10.0.0.0/8"}, "192.0.2.1", nullptr, 0},
      // Host bits beyond the prefix length are ignored.
      {{"10.9.9.9/8"}, "10.200.0.1", nullptr, 1},
      // Elements of other kinds interleave with prefixes by position.
      {{"key:k.example", "10.0.0.0/8", "!any"}, "10.0.0.1", "k.example", 1},
      {{"key:k.example", "10.0.0.0/8", "!any"}, "10.0.0.1", nullptr, 2},
      {{"key:k.example", "10.0.0.0/8", "!any"}, "10.0.0.1", "other.example", 2},
      {{"key:k.example", "10.0.0.0/8", "!any"}, "11.0.0.1", nullptr, -3},
      {{"!any", "10.0.0.0/8"}, "10.0.0.1", nullptr, -1},
      {{"any", "!10.0.0.0/8"}, "10.0.0.1", nullptr, 1},
      // Keys compare as names: case does not matter.
      {{"!key:K.Example", "any"}, "192.0.2.1", "k.EXAMPLE", -1},
      // Families are separate; /0 of one family is not "any".
      {{"0.0.0.0/0"}, "2001:db8::1", nullptr, 0},
      {{"0.0.0.0/0", "::/0"}, "2001:db8::1", nullptr, 2},
      {{"2001:db8::/32", "!2001:db8:1::/48"}, "2001:db8:1::5", nullptr, 1},
      {{"!2001:db8:1::/48", "2001:db8::/32"}, "2001:db8:1::5", nullptr, -1},
      {{"!2001:db8:1::/48", "2001:db8::/32"}, "2001:db8:2::5", nullptr, 2},
      // A prefix listed twice keeps its first sign.
      {{"!192.0.2.0/24", "192.0.2.0/24"}, "192.0.2.7", nullptr, -1},
      {{}, "192.0.2.7", nullptr, 0},
  };
  for (const auto &c : cases) {
    dns_acl_t *acl = make(c.acl);
    EXPECT_EQ(match(acl, c.address, c.signer), c.expect)
        << c.address << " against list " << c.acl.size() << " starting "
        << (c.acl.empty() ? "" : c.acl[0]);
  }
}

TEST_F(Acl, NestedListsAndNegation) {
  make({"10.0.0.0/8", "192.0.2.0/24"});           // @0
  make({"!10.1.1.1", "10.0.0.0/8"});              // @1
  dns_acl_t *negnested = make({"!@0", "any"});
  EXPECT_EQ(match(negnested, "10.0.0.1"), -1);
  EXPECT_EQ(match(negnested, "192.0.2.1"), -1);
  EXPECT_EQ(match(negnested, "8.8.8.8"), 2);
  // A denial inside a nested list is no match: no allowance through double
  // negation, and no denial carried out of a plain nested list either.
  dns_acl_t *doubleneg = make({"!@1", "any"});
  EXPECT_EQ(match(doubleneg, "10.1.1.1"), 2);
  EXPECT_EQ(match(doubleneg, "10.2.0.0"), -1);
  dns_acl_t *plain = make({"@1", "!any"});
  EXPECT_EQ(match(plain, "10.1.1.1"), -2);
  EXPECT_EQ(match(plain, "10.3.0.1"), 1);
  // Nested positions count as one element of the outer list.
  dns_acl_t *outer = make({"key:a.example", "@0", "!any"});
  EXPECT_EQ(match(outer, "192.0.2.200"), 2);
  EXPECT_EQ(match(outer, "172.16.0.1"), -3);
  EXPECT_EQ(match(outer, "172.16.0.1", "a.example"), 1);
}

TEST_F(Acl, EnvironmentLocalhostLocalnetsAndMapped) {
  dns_aclenv_t env;
  ASSERT_EQ(dns_aclenv_init(mctx, &env), UMO_R_SUCCESS);
  // The interface scan fills the lists through their tables.
  umo_netaddr_t a = addr("127.0.0.1");
  ASSERT_EQ(dns_iptable_addprefix(env.localhost->iptable, &a, 32, UMO_TRUE), UMO_R_SUCCESS);
  a = addr("192.0.2.5");
  ASSERT_EQ(dns_iptable_addprefix(env.localhost->iptable, &a, 32, UMO_TRUE), UMO_R_SUCCESS);
  ASSERT_EQ(dns_iptable_addprefix(env.localnets->iptable, &a, 24, UMO_TRUE), UMO_R_SUCCESS);
  EXPECT_EQ(env.localhost->length, 2u);
  EXPECT_EQ(env.localnets->elements[0].ip_prefix.prefixlen, 24u);

  dns_acl_t *acl = make({"!localhost", "localnets"});
  EXPECT_EQ(match(acl, "192.0.2.5", nullptr, &env), -1);
  EXPECT_EQ(match(acl, "127.0.0.1", nullptr, &env), -1);
  EXPECT_EQ(match(acl, "192.0.2.9", nullptr, &env), 2);
  EXPECT_EQ(match(acl, "198.51.100.1", nullptr, &env), 0);
  EXPECT_EQ(match(acl, "192.0.2.9", nullptr, nullptr), 0);  // no environment: no local lists

  dns_acl_t *v4 = make({"!192.0.2.1", "192.0.2.0/24", "::ffff:0:0/96"});
  EXPECT_EQ(match(v4, "::ffff:192.0.2.1", nullptr, &env), 3);
  EXPECT_EQ(match(v4, "::ffff:192.0.2.9", nullptr, &env), 3);
  env.match_mapped = UMO_TRUE;
  EXPECT_EQ(match(v4, "::ffff:192.0.2.1", nullptr, &env), -1);
  EXPECT_EQ(match(v4, "::ffff:192.0.2.9", nullptr, &env), 2);
  EXPECT_EQ(match(v4, "::ffff:198.51.100.1", nullptr, &env), 3);
  EXPECT_EQ(match(acl, "::ffff:192.0.2.5", nullptr, &env), -1);  // also through localhost

  // A copy shares the lists and the flag.
  dns_aclenv_t copy;
  ASSERT_EQ(dns_aclenv_init(mctx, &copy), UMO_R_SUCCESS);
  dns_aclenv_copy(&copy, &env);
  EXPECT_EQ(copy.localhost, env.localhost);
  EXPECT_TRUE(copy.match_mapped);
  dns_aclenv_destroy(&env);
  EXPECT_EQ(match(acl, "192.0.2.9", nullptr, &copy), 2);  // still alive through the copy
  dns_aclenv_destroy(&copy);
}

TEST_F(Acl, AnyNoneAndElementMatch) {
  dns_acl_t *any = nullptr, *none = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &any), UMO_R_SUCCESS);
  ASSERT_EQ(dns_acl_none(mctx, &none), UMO_R_SUCCESS);
  acls.push_back(any);
  acls.push_back(none);
  EXPECT_TRUE(dns_acl_isany(any));
  EXPECT_FALSE(dns_acl_isnone(any));
  EXPECT_TRUE(dns_acl_isnone(none));
  EXPECT_FALSE(dns_acl_isany(none));
  EXPECT_EQ(match(any, "2001:db8::1"), 1);
  EXPECT_EQ(match(none, "192.0.2.1"), -1);
  EXPECT_TRUE(dns_acl_isnone(make({})));
  EXPECT_FALSE(dns_acl_isany(make({"10.0.0.0/8", "any"})));

  // Element matching ignores the element's own negation and names the element.
  dns_acl_t *acl = make({"!10.0.0.0/8", "key:k.example"});
  umo_netaddr_t a = addr("10.1.2.3");
  const dns_aclelement_t *elt = nullptr;
  EXPECT_TRUE(dns_aclelement_match(&a, nullptr, &acl->elements[0], nullptr, &elt));
  EXPECT_EQ(elt, &acl->elements[0]);
  elt = nullptr;
  EXPECT_FALSE(dns_aclelement_match(&a, nullptr, &acl->elements[1], nullptr, &elt));
  EXPECT_EQ(elt, nullptr);
}

TEST_F(Acl, Insecure) {
  make({"10.0.0.0/8"});  // @0
  make({"key:k.example"});  // @1
  struct Case {
    std::vector<std::string> acl;
    bool insecure;
  } cases[] = {
      {{"key:k.example"}, false},
      {{"127.0.0.1"}, false},
      {{"::1"}, false},
      {{"127.0.0.0/8"}, true},
      {{"10.0.0.0/8"}, true},
      {{"localhost"}, false},
      {{"localnets"}, true},
      {{"any"}, true},
      {{"none"}, false},
      {{"!any", "10.0.0.0/8"}, false},  // never reached
      {{"!10.0.0.0/8", "key:k.example"}, false},
      {{"@0"}, true},
      {{"!@0"}, false},
      {{"@1", "localhost"}, false},
      {{"key:k.example", "any"}, true},
      {{}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bool(dns_acl_isinsecure(make(c.acl))), c.insecure)
        << c.acl.size() << " elements starting " << (c.acl.empty() ? "" : c.acl[0]);
  }
}

TEST_F(Acl, MergeAndTables) {
  dns_acl_t *src = make({"10.0.0.0/8", "key:k.example", "192.0.2.0/24"});
  dns_acl_t *dst = make({"!10.1.0.0/16"});
  ASSERT_EQ(dns_acl_merge(dst, src, UMO_TRUE), UMO_R_SUCCESS);
  EXPECT_EQ(dst->length, 4u);
  EXPECT_EQ(match(dst, "10.1.0.1"), -1);
  EXPECT_EQ(match(dst, "10.2.0.1"), 2);
  EXPECT_EQ(match(dst, "192.0.2.1"), 4);
  EXPECT_EQ(match(dst, "172.16.0.1", "k.example"), 3);
  dns_acl_t *neg = make({});
  ASSERT_EQ(dns_acl_merge(neg, src, UMO_FALSE), UMO_R_SUCCESS);
  EXPECT_EQ(match(neg, "192.0.2.1"), -3);
  EXPECT_TRUE(neg->has_negatives);
  EXPECT_FALSE(src->has_negatives);

  // Errors leave the list as it was.
  umo_netaddr_t a = addr("192.0.2.1");
  EXPECT_EQ(dns_acl_addprefix(dst, &a, 33, UMO_FALSE), UMO_R_RANGE);
  a = addr("2001:db8::");
  EXPECT_EQ(dns_acl_addprefix(dst, &a, 129, UMO_FALSE), UMO_R_RANGE);
  umo_netaddr_t path;
  ASSERT_EQ(umo_netaddr_frompath(&path, "/tmp/sock"), UMO_R_SUCCESS);
  EXPECT_EQ(dns_acl_addprefix(dst, &path, 0, UMO_FALSE), UMO_R_FAMILYNOSUPPORT);
  EXPECT_EQ(dst->length, 4u);

  // A standalone table numbers prefixes in the order added; merging one into an
  // ACL's table appends elements in that order.
  dns_iptable_t *tab = nullptr;
  ASSERT_EQ(dns_iptable_create(mctx, &tab), UMO_R_SUCCESS);
  a = addr("2001:db8::");
  ASSERT_EQ(dns_iptable_addprefix(tab, &a, 32, UMO_FALSE), UMO_R_SUCCESS);
  ASSERT_EQ(dns_iptable_addprefix(tab, &a, 16, UMO_TRUE), UMO_R_SUCCESS);
  umo_boolean_t positive;
  unsigned int position;
  umo_netaddr_t q = addr("2001:db8::77");
  ASSERT_TRUE(dns_iptable_search(tab, &q, &positive, &position));
  EXPECT_FALSE(positive);
  EXPECT_EQ(position, 1u);
  q = addr("2001:db9::77");
  ASSERT_TRUE(dns_iptable_search(tab, &q, &positive, &position));
  EXPECT_EQ(position, 2u);
  dns_acl_t *fromtab = make({"any"});
  ASSERT_EQ(dns_iptable_merge(fromtab->iptable, tab, UMO_TRUE), UMO_R_SUCCESS);
  EXPECT_EQ(fromtab->length, 3u);
  EXPECT_EQ(fromtab->elements[1].ip_prefix.prefixlen, 32u);
  EXPECT_TRUE(fromtab->elements[1].negative);
  EXPECT_EQ(match(fromtab, "2001:db8::1"), 1);
  dns_iptable_detach(&tab);
  EXPECT_EQ(tab, nullptr);
}

// Random prefix lists checked against a plain walk of the elements: this is
// what the trie's splits and joins must reproduce.
TEST_F(Acl, TableAgreesWithLinearWalk) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 40; round++) {
    bool v6 = round % 2 == 1;
    dns_acl_t *acl = make({});
    unsigned int nprefix = 1 + rng() % 60;
    for (unsigned int i = 0; i < nprefix; i++) {
      umo_netaddr_t na;
      unsigned int bits;
      if (!v6) {
        struct in_addr in;
        // Few distinct high bytes so prefixes overlap and nest.
        in.s_addr = htonl((10u << 24) | (rng() % 4) << 16 | (rng() % 4) << 8 | (rng() % 8));
        umo_netaddr_fromin(&na, &in);
        bits = 8 + rng() % 25;
      } else {
        struct in6_addr in6;
        memset(&in6, 0, sizeof(in6));
        in6.s6_addr[0] = 0x20;
        in6.s6_addr[1] = 0x01;
        in6.s6_addr[2] = uint8_t(rng() % 3);
        in6.s6_addr[7] = uint8_t(rng() % 5);
        in6.s6_addr[15] = uint8_t(rng() % 4);
        umo_netaddr_fromin6(&na, &in6);
        bits = 16 + rng() % 113;
      }
      ASSERT_EQ(dns_acl_addprefix(acl, &na, bits, (rng() % 3) == 0), UMO_R_SUCCESS);
    }
    for (int probe = 0; probe < 200; probe++) {
      umo_netaddr_t na;
      if (!v6) {
        struct in_addr in;
        in.s_addr = htonl((10u << 24) | (rng() % 5) << 16 | (rng() % 5) << 8 | (rng() % 9));
        umo_netaddr_fromin(&na, &in);
      } else {
        struct in6_addr in6;
        memset(&in6, 0, sizeof(in6));
        in6.s6_addr[0] = 0x20;
        in6.s6_addr[1] = 0x01;
        in6.s6_addr[2] = uint8_t(rng() % 4);
        in6.s6_addr[7] = uint8_t(rng() % 6);
        in6.s6_addr[15] = uint8_t(rng() % 5);
        umo_netaddr_fromin6(&na, &in6);
      }
      int expect = 0;
      for (unsigned int i = 0; i < acl->length && expect == 0; i++)
        if (dns_aclelement_match(&na, nullptr, &acl->elements[i], nullptr, nullptr))
          expect = acl->elements[i].negative ? -int(i + 1) : int(i + 1);
      int m = 0;
      ASSERT_EQ(dns_acl_match(&na, nullptr, acl, nullptr, &m, nullptr), UMO_R_SUCCESS);
      char buf[UMO_NETADDR_FORMATSIZE];
      umo_netaddr_format(&na, buf, sizeof(buf));
      ASSERT_EQ(m, expect) << "round " << round << " address " << buf;
    }
  }
}

}  // namespace
