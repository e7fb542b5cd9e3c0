// Sort lists: which statement a client picks, the form and argument it gives,
// and the order values of addresses under it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <string>
#include <vector>

#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/result.h>

#include <dns/acl.h>

#include <tarnd/globals.h>
#include <tarnd/server.h>
#include <tarnd/sortlist.h>

namespace {

// Builds sort lists out of small ACLs and checks what a client gets from them: no sorting, the
// one-element form or the two-element form, along with the argument for that form's order
// function. Tests nest ACLs into statements, hand the list and a client address to setup, then
// feed the returned argument to order to read the rank of single addresses. List and client are
// passed explicitly, but the localhost list is reached through ns_g_server, which the fixture
// points at its own server for the length of each test.
umo_netaddr_t addr(const char *text) {
  struct in_addr in;
  EXPECT_EQ(inet_pton(AF_INET, text, &in), 1) << text;
  umo_netaddr_t na;
  umo_netaddr_fromin(&na, &in);
  return na;
}

class SortlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    // With null pointers here, localhost has no address list behind it until a test supplies one.
    server.aclenv = {nullptr, nullptr, false};
    ns_g_server = &server;
  }
  void TearDown() override {
    // acls holds one reference for each list made by acl(), nested ones included. They are dropped
    // before the memory context they were allocated from is destroyed.
    for (dns_acl_t *a : acls) dns_acl_detach(&a);
    ns_g_server = nullptr;
    umo_mem_destroy(&mctx);
  }

  // This helper returns a value, so it has to use EXPECT; ASSERT needs a void function. In the
  // void helpers below, a failed ASSERT leaves only the helper and the test carries on.
  dns_acl_t *acl() {
    dns_acl_t *a = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 0, &a), UMO_R_SUCCESS);
    acls.push_back(a);
    return a;
  }
  void prefix(dns_acl_t *a, const char *text, unsigned int bits, bool negative = false) {
    umo_netaddr_t na = addr(text);
    ASSERT_EQ(dns_acl_addprefix(a, &na, bits, negative), UMO_R_SUCCESS);
  }
  void nested(dns_acl_t *a, dns_acl_t *inner) {
    ASSERT_EQ(dns_acl_addnested(a, inner, false), UMO_R_SUCCESS);
  }
  void special(dns_acl_t *a, dns_aclelementtype_t type) {
    ASSERT_EQ(dns_acl_addspecial(a, type, false), UMO_R_SUCCESS);
  }
  // A statement { a/abits; { ordering... }; } appended to list.
  dns_acl_t *statement2(dns_acl_t *list, const char *a, unsigned int abits) {
    dns_acl_t *st = acl();
    prefix(st, a, abits);
    dns_acl_t *order = acl();
    // The ordering list is nested while still empty, and the caller fills it through the returned
    // pointer. That works because nesting refers to this same list and not to a copy.
    nested(st, order);
    nested(list, st);
    return order;
  }
  ns_sortlisttype_t setup(dns_acl_t *list, const char *client, const void **argp) {
    umo_netaddr_t na = addr(client);
    return ns_sortlist_setup(list, &na, argp);
  }
  static int order(ns_addressorderfunc_t f, const void *arg, const char *text) {
    umo_netaddr_t na = addr(text);
    return f(&na, arg);
  }

  umo_mem_t *mctx = nullptr;
  ns_server_t server{};
  std::vector<dns_acl_t *> acls;
};

TEST_F(SortlistTest, NothingToSort) {
  // Starts non-null, so the null check shows that setup clears the argument even when there is no
  // list.
  const void *arg = &arg;
  EXPECT_EQ(setup(nullptr, "10.0.0.1", &arg), NS_SORTLISTTYPE_NONE);
  EXPECT_EQ(arg, nullptr);

  // A client no statement is for.
  dns_acl_t *list = acl();
  prefix(statement2(list, "10.0.0.0", 8), "10.0.0.0", 8);
  EXPECT_EQ(setup(list, "192.0.2.1", &arg), NS_SORTLISTTYPE_NONE);

  // A statement of three elements ends the search before a matching one.
  dns_acl_t *three = acl();
  dns_acl_t *st = acl();
  // This prefix covers the client, and so does the two-element statement added later, so NONE here
  // comes from the element count stopping the search.
  prefix(st, "192.0.2.0", 24);
  prefix(st, "10.0.0.0", 8);
  prefix(st, "10.1.0.0", 16);
  nested(three, st);
  prefix(statement2(three, "192.0.2.0", 24), "10.0.0.0", 8);
  EXPECT_EQ(setup(three, "192.0.2.1", &arg), NS_SORTLISTTYPE_NONE);

  // So does one whose first element is negated.
  dns_acl_t *neg = acl();
  dns_acl_t *st2 = acl();
  prefix(st2, "198.51.100.0", 24, true);
  nested(neg, st2);
  prefix(statement2(neg, "192.0.2.0", 24), "10.0.0.0", 8);
  EXPECT_EQ(setup(neg, "192.0.2.1", &arg), NS_SORTLISTTYPE_NONE);
  // Set to a real function beforehand, so the null afterwards proves that it was reset.
  ns_addressorderfunc_t f = ns_sortlist_addrorder1;
  umo_netaddr_t client = addr("192.0.2.1");
  ns_sortlist_byaddrsetup(neg, &client, &f, &arg);
  EXPECT_EQ(f, nullptr);
}

TEST_F(SortlistTest, OneElementForms) {
  struct Case {
    const char *name;
    bool nestedone;  // { 10/8; } rather than the bare element
  } cases[] = {{"bare element", false}, {"nested list of one", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dns_acl_t *list = acl();
    if (c.nestedone) {
      dns_acl_t *st = acl();
      prefix(st, "10.0.0.0", 8);
      nested(list, st);
    } else {
      prefix(list, "10.0.0.0", 8);
    }
    const void *arg = nullptr;
    ASSERT_EQ(setup(list, "10.1.1.1", &arg), NS_SORTLISTTYPE_1ELEMENT);
    EXPECT_EQ(order(ns_sortlist_addrorder1, arg, "10.9.9.9"), 0);
    EXPECT_EQ(order(ns_sortlist_addrorder1, arg, "192.0.2.1"), INT_MAX);
  }

  // An ordering element that is a plain prefix ranks by that prefix alone.
  dns_acl_t *list = acl();
  dns_acl_t *st = acl();
  special(st, dns_aclelementtype_any);
  prefix(st, "198.51.100.0", 24);
  nested(list, st);
  const void *arg = nullptr;
  ASSERT_EQ(setup(list, "203.0.113.5", &arg), NS_SORTLISTTYPE_1ELEMENT);
  EXPECT_EQ(order(ns_sortlist_addrorder1, arg, "198.51.100.7"), 0);
  EXPECT_EQ(order(ns_sortlist_addrorder1, arg, "10.0.0.1"), INT_MAX);
}

TEST_F(SortlistTest, TwoElementOrderValues) {
  dns_acl_t *list = acl();
  // The first statement ({ 10/8; }) is not for this client; the second is.
  dns_acl_t *first = acl();
  prefix(first, "10.0.0.0", 8);
  nested(list, first);
  dns_acl_t *ordering = statement2(list, "192.0.2.0", 24);
  prefix(ordering, "198.51.100.0", 24);
  prefix(ordering, "203.0.113.0", 24);
  prefix(ordering, "172.16.0.0", 12, true);
  const void *arg = nullptr;
  ASSERT_EQ(setup(list, "192.0.2.9", &arg), NS_SORTLISTTYPE_2ELEMENT);
  EXPECT_EQ(arg, ordering);
  // A positive match ranks by its position counted from 1. An address that matches nothing gets
  // INT_MAX / 2 = 1073741823, behind the positive matches, and the negated third prefix gives
  // INT_MAX - 3 = 2147483644, behind even the unmatched ones.
  struct {
    const char *address;
    int value;
  } cases[] = {
      {"198.51.100.1", 1},
      {"203.0.113.1", 2},
      {"8.8.8.8", 1073741823},
      {"172.16.3.4", INT_MAX - 3},
  };
  for (const auto &c : cases)
    EXPECT_EQ(order(ns_sortlist_addrorder2, arg, c.address), c.value) << c.address;

  ns_addressorderfunc_t f = nullptr;
  umo_netaddr_t client = addr("192.0.2.9");
  ns_sortlist_byaddrsetup(list, &client, &f, &arg);
  EXPECT_EQ(f, ns_sortlist_addrorder2);
  client = addr("10.0.0.1");
  ns_sortlist_byaddrsetup(list, &client, &f, &arg);
  EXPECT_EQ(f, ns_sortlist_addrorder1);
}

TEST_F(SortlistTest, LocalhostOrderingUsesTheEnvironment) {
  dns_acl_t *list = acl();
  dns_acl_t *st = acl();
  special(st, dns_aclelementtype_any);
  special(st, dns_aclelementtype_localhost);
  nested(list, st);

  // No localhost list yet: the element itself, in the 1-element form.
  const void *arg = nullptr;
  ASSERT_EQ(setup(list, "192.0.2.1", &arg), NS_SORTLISTTYPE_1ELEMENT);
  // The argument points at an element held by st, so it is usable only while st is alive.
  EXPECT_EQ(arg, &st->elements[1]);

  // With the list of the last interface scan: that list, by position.
  dns_acl_t *localhost = acl();
  prefix(localhost, "127.0.0.1", 32);
  prefix(localhost, "192.0.2.53", 32);
  server.aclenv.localhost = localhost;
  ASSERT_EQ(setup(list, "192.0.2.1", &arg), NS_SORTLISTTYPE_2ELEMENT);
  EXPECT_EQ(arg, localhost);
  EXPECT_EQ(order(ns_sortlist_addrorder2, arg, "192.0.2.53"), 2);
  // The environment merely borrowed this list, so the pointer is cleared before TearDown drops the
  // reference in acls.
  server.aclenv.localhost = nullptr;
}

}  // namespace
