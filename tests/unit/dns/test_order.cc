// Record ordering: first matching rule, wildcard suffixes, ANY type and class.
#include <gtest/gtest.h>

#include <umo/mem.h>

#include <dns/fixedname.h>
#include <dns/order.h>
#include <dns/rdataset.h>

namespace {

// Adds three overlapping rules, checks which one each lookup gets, and then checks that the list
// lives until its last reference is dropped.
TEST(OrderTest, FirstMatchingRuleWins) {
  umo_mem_t *mctx = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
  dns_order_t *order = nullptr;
  ASSERT_EQ(dns_order_create(mctx, &order), UMO_R_SUCCESS);
  // The returned name lives in the caller's dns_fixedname_t, so reusing that storage overwrites
  // the name before it.
  auto name = [](dns_fixedname_t *f, const char *t) {
    dns_name_t *n = dns_fixedname_init(f);
    EXPECT_EQ(dns_name_fromstring(n, t, 0, nullptr), UMO_R_SUCCESS);
    return n;
  };
  struct {
    const char *name;
    dns_rdatatype_t type;
    unsigned int mode;
  } rules[] = {
      {"www.example.com", dns_rdatatype_a, DNS_ORDER_FIXED},
      {"*.example.com", dns_rdatatype_any, DNS_ORDER_RANDOM},
      {"*", dns_rdatatype_mx, DNS_ORDER_FIXED},
  };
  for (auto &r : rules) {
    dns_fixedname_t f;
    // The name's storage ends with each round of the loop, so the list must keep its own copy for
    // the later lookups.
    ASSERT_EQ(dns_order_add(order, name(&f, r.name), r.type, dns_rdataclass_any, r.mode),
              UMO_R_SUCCESS);
  }
  dns_fixedname_t f;
  EXPECT_EQ(dns_order_add(order, name(&f, "x"), dns_rdatatype_a, dns_rdataclass_in, 0x1234),
            UMO_R_FAILURE);
  struct {
    const char *name;
    dns_rdatatype_t type;
    // MX at a.b.example.com fits both the second and the third rule, and the second wins with
    // RANDOM. An A record at example.net fits none and gets the default, CYCLIC.
    unsigned int want;
  } cases[] = {
      {"www.example.com", dns_rdatatype_a, DNS_ORDER_FIXED},
      {"WWW.EXAMPLE.COM", dns_rdatatype_aaaa, DNS_ORDER_RANDOM},  // second rule, any type
      {"a.b.example.com", dns_rdatatype_mx, DNS_ORDER_RANDOM},    // earlier rule first
      {"example.com", dns_rdatatype_a, DNS_ORDER_RANDOM},         // the suffix itself
      {"example.net", dns_rdatatype_mx, DNS_ORDER_FIXED},
      {"example.net", dns_rdatatype_a, DNS_ORDER_CYCLIC},
  };
  for (auto &c : cases)
    EXPECT_EQ(dns_order_find(order, name(&f, c.name), c.type, dns_rdataclass_in), c.want)
        << c.name;
  EXPECT_EQ(DNS_ORDER_FIXED, DNS_RDATASETATTR_FIXEDORDER);
  EXPECT_EQ(DNS_ORDER_RANDOM, DNS_RDATASETATTR_RANDOMIZE);
  dns_order_t *other = nullptr;
  dns_order_attach(order, &other);
  // Drops the first reference while the second still holds the list, so the lookup below must
  // still work.
  dns_order_detach(&order);
  EXPECT_EQ(dns_order_find(other, name(&f, "www.example.com"), dns_rdatatype_a, 1),
            DNS_ORDER_FIXED);
  dns_order_detach(&other);
  EXPECT_EQ(umo_mem_inuse(mctx), 0u);
  umo_mem_destroy(&mctx);
}

}  // namespace
