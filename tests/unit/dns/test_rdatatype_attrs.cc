// The server looks up a question type's attributes once per query and reads
// the meta and at-parent facts from them: every type must give the same answer
// both ways.
#include <gtest/gtest.h>

#include <dns/rdatatype.h>

namespace {

TEST(RdatatypeAttributes, MetaAndAtParentAreAttributeBits) {
  unsigned int metas = 0, atparents = 0;
  for (unsigned int t = 0; t <= 0xffff; t++) {
    auto type = static_cast<dns_rdatatype_t>(t);
    unsigned int attrs = dns_rdatatype_attributes(type);
    bool meta = (attrs & DNS_RDATATYPEATTR_META) != 0;
    bool atparent = (attrs & DNS_RDATATYPEATTR_ATPARENT) != 0;
    ASSERT_EQ(dns_rdatatype_ismeta(type), meta) << "type " << t;
    ASSERT_EQ(dns_rdatatype_atparent(type), atparent) << "type " << t;
    metas += meta;
    atparents += atparent;
  }
  // The edges the query start relies on.
  EXPECT_TRUE(dns_rdatatype_ismeta(dns_rdatatype_any));
  EXPECT_TRUE(dns_rdatatype_ismeta(dns_rdatatype_axfr));
  EXPECT_FALSE(dns_rdatatype_ismeta(dns_rdatatype_a));
  EXPECT_TRUE(dns_rdatatype_atparent(dns_rdatatype_ds));
  EXPECT_FALSE(dns_rdatatype_atparent(dns_rdatatype_ns));
  EXPECT_GT(metas, 0u);
  EXPECT_GT(atparents, 0u);
}

}  // namespace
