// Address look-up: numeric texts of both families (with a scope), a name the
// machine knows, a name that cannot exist, the size limit, and families the
// probes switch off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <umo/net.h>
#include <umo/result.h>
#include <umo/sockaddr.h>

#include <tarn9/getaddresses.h>

namespace {

// Passes address texts and host names to tarn9_getaddresses and checks the result code, the count
// in n and the sockaddrs it fills. The first test compares family, address, port and scope, and
// lets an IPv6 probe choose which outcome to expect. The second switches address families off for
// the process, so it has to switch them on again before it ends.
TEST(GetAddresses, NumericAndNames) {
  umo_sockaddr_t addrs[8];
  int n = -1;

  ASSERT_EQ(tarn9_getaddresses("127.0.0.1", 53, addrs, 8, &n), UMO_R_SUCCESS);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(addrs[0].type.sa.sa_family, AF_INET);
  EXPECT_EQ(umo_sockaddr_getport(&addrs[0]), 53);
  EXPECT_EQ(ntohl(addrs[0].type.sin.sin_addr.s_addr), 0x7f000001u);

  bool have6 = umo_net_probeipv6() == UMO_R_SUCCESS;
  umo_result_t r = tarn9_getaddresses("::1", 5353, addrs, 8, &n);
  if (have6) {
    ASSERT_EQ(r, UMO_R_SUCCESS);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(addrs[0].type.sa.sa_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&addrs[0].type.sin6.sin6_addr));
    EXPECT_EQ(umo_sockaddr_getport(&addrs[0]), 5353);

    ASSERT_EQ(tarn9_getaddresses("fe80::1%lo", 53, addrs, 8, &n), UMO_R_SUCCESS);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, if_nametoindex("lo"));
    // A numeric scope is the index itself, so "%7" gives 7, while an interface name that is not
    // known makes the look-up fail.
    ASSERT_EQ(tarn9_getaddresses("fe80::1%7", 53, addrs, 8, &n), UMO_R_SUCCESS);
    EXPECT_EQ(addrs[0].type.sin6.sin6_scope_id, 7u);
    EXPECT_EQ(tarn9_getaddresses("fe80::1%nosuchif0", 53, addrs, 8, &n), UMO_R_FAILURE);
  } else {
    EXPECT_EQ(r, UMO_R_FAMILYNOSUPPORT);
  }

  ASSERT_EQ(tarn9_getaddresses("localhost", 953, addrs, 8, &n), UMO_R_SUCCESS);
  ASSERT_GE(n, 1);
  for (int i = 0; i < n; i++) {
    EXPECT_TRUE(umo_sockaddr_isloopback(&addrs[i]));
    EXPECT_EQ(umo_sockaddr_getport(&addrs[i]), 953);
    // Comparing each address with the ones before it covers every pair, so a repeated address is
    // caught.
    for (int j = 0; j < i; j++) EXPECT_FALSE(umo_sockaddr_equal(&addrs[i], &addrs[j]));
  }
  // Only as many as there is room for.
  ASSERT_EQ(tarn9_getaddresses("localhost", 953, addrs, 1, &n), UMO_R_SUCCESS);
  EXPECT_EQ(n, 1);

  // Starting from -1 makes the 0 below prove that a failed look-up writes the count.
  n = -1;
  EXPECT_EQ(tarn9_getaddresses("no-such-host.invalid", 53, addrs, 8, &n), UMO_R_NOTFOUND);
  EXPECT_EQ(n, 0);
  // Upper case and a final dot must not change the answer.
  EXPECT_EQ(tarn9_getaddresses("INVALID.", 53, addrs, 8, &n), UMO_R_NOTFOUND);
}

TEST(GetAddresses, DisabledFamilies) {
  umo_sockaddr_t addrs[4];
  int n = -1;
  umo_net_disableipv4();
  EXPECT_EQ(tarn9_getaddresses("127.0.0.1", 53, addrs, 4, &n), UMO_R_FAMILYNOSUPPORT);
  umo_net_disableipv6();
  EXPECT_EQ(tarn9_getaddresses("::1", 53, addrs, 4, &n), UMO_R_FAMILYNOSUPPORT);
  EXPECT_EQ(tarn9_getaddresses("localhost", 53, addrs, 4, &n), UMO_R_FAMILYNOSUPPORT);
  umo_net_enableipv4();
  umo_net_enableipv6();
  EXPECT_EQ(tarn9_getaddresses("127.0.0.1", 53, addrs, 4, &n), UMO_R_SUCCESS);
}

}  // namespace
