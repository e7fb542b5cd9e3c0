// Forwarding table: the closest enclosing domain answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <umo/mem.h>

#include <dns/fixedname.h>
#include <dns/forward.h>
#include <dns/result.h>

namespace {

// Runs a forwarding table through lookups, replacement, deletion and entries without addresses.
// Each test gets a new memory context and an empty table, so no entry carries over from another
// test. Forwarder addresses differ only in their last octet, which lets add and find stand for a
// whole address by one small number. Tests that use find check that number together with the
// result code.
struct FwdTest : ::testing::Test {
  umo_mem_t *mctx = nullptr;
  dns_fwdtable_t *ft = nullptr;
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dns_fwdtable_create(mctx, &ft), UMO_R_SUCCESS);
  }
  void TearDown() override {
    dns_fwdtable_destroy(&ft);
    // The table must be destroyed first, since whatever it still held would count as in use and
    // fail this leak check.
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }
  dns_name_t *name(dns_fixedname_t *f, const char *text) {
    dns_name_t *n = dns_fixedname_init(f);
    // EXPECT, because gtest's ASSERT macros return void and cannot be used in a method that
    // returns a value.
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS);
    return n;
  }
  // Adds name -> one forwarder 192.0.2.<host>.
  void add(const char *text, int host, dns_fwdpolicy_t policy) {
    dns_fixedname_t f;
    umo_sockaddr_t sa;
    in_addr a;
    std::string s = "192.0.2." + std::to_string(host);
    inet_pton(AF_INET, s.c_str(), &a);
    umo_sockaddr_fromin(&sa, &a, 53);
    umo_sockaddrlist_t list;
    UMO_LIST_INIT(list);
    // The list links sa itself, so both must stay alive until the add call below returns.
    UMO_LINK_INIT(&sa, link);
    UMO_LIST_APPEND(list, &sa, link);
    ASSERT_EQ(dns_fwdtable_add(ft, name(&f, text), &list, policy), UMO_R_SUCCESS);
  }
  // The host number of the forwarder for text, -1 when none; *found the entry.
  int find(const char *text, umo_result_t *res, std::string *found) {
    dns_fixedname_t f, ff;
    dns_forwarders_t *fwd = nullptr;
    dns_name_t *fname = dns_fixedname_init(&ff);
    *res = dns_fwdtable_find2(ft, name(&f, text), fname, &fwd);
    // A partial match is an answer too. On other results fwd is not read and *found keeps its old
    // value.
    if (*res != UMO_R_SUCCESS && *res != DNS_R_PARTIALMATCH) return -1;
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(fname, buf, sizeof(buf));
    *found = buf;
    umo_sockaddr_t *sa = UMO_LIST_HEAD(fwd->addrs);
    return sa == nullptr ? 0 : ntohl(sa->type.sin.sin_addr.s_addr) & 0xff;
  }
};

TEST_F(FwdTest, ClosestEnclosingEntryAnswers) {
  add("example.com", 1, dns_fwdpolicy_first);
  add("Sub.Example.COM", 2, dns_fwdpolicy_only);
  add(".", 3, dns_fwdpolicy_first);
  // Found names keep the case they were added with, whatever the query's case.
  struct {
    const char *name;
    umo_result_t result;
    int host;
    const char *found;
  } cases[] = {
      {"example.com", UMO_R_SUCCESS, 1, "example.com."},
      {"www.example.com", DNS_R_PARTIALMATCH, 1, "example.com."},
      {"a.b.sub.example.com", DNS_R_PARTIALMATCH, 2, "Sub.Example.COM."},
      {"SUB.example.com", UMO_R_SUCCESS, 2, "Sub.Example.COM."},
      {"example.net", DNS_R_PARTIALMATCH, 3, "."},
  };
  for (auto &c : cases) {
    umo_result_t r;
    std::string found;
    EXPECT_EQ(find(c.name, &r, &found), c.host) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST_F(FwdTest, ReplaceAndDelete) {
  add("example.com", 1, dns_fwdpolicy_first);
  add("example.com", 4, dns_fwdpolicy_only);  // replaces
  umo_result_t r;
  std::string found;
  EXPECT_EQ(find("www.example.com", &r, &found), 4);
  dns_fixedname_t f;
  EXPECT_EQ(dns_fwdtable_delete(ft, name(&f, "example.com")), UMO_R_SUCCESS);
  EXPECT_EQ(dns_fwdtable_delete(ft, name(&f, "example.com")), UMO_R_NOTFOUND);
  // No root entry exists here, so nothing encloses the name once example.com is gone.
  EXPECT_EQ(find("www.example.com", &r, &found), -1);
  EXPECT_EQ(r, UMO_R_NOTFOUND);
}

TEST_F(FwdTest, NoAddressesMeansPolicyNone) {
  dns_fixedname_t f;
  ASSERT_EQ(dns_fwdtable_add(ft, name(&f, "example.org"), nullptr, dns_fwdpolicy_none),
            UMO_R_SUCCESS);
  dns_forwarders_t *fwd = nullptr;
  ASSERT_EQ(dns_fwdtable_find(ft, name(&f, "example.org"), &fwd), UMO_R_SUCCESS);
  EXPECT_EQ(fwd->fwdpolicy, dns_fwdpolicy_none);
  EXPECT_TRUE(UMO_LIST_EMPTY(fwd->addrs));
  EXPECT_EQ(dns_fwdtable_add(ft, name(&f, "x"), nullptr, static_cast<dns_fwdpolicy_t>(7)),
            UMO_R_RANGE);
}

}  // namespace
