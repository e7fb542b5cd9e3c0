// Addresses: text forms, comparisons, netmasks and prefixes; port sets; the
// network probes and the interface iterator.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <umo/buffer.h>
#include <umo/interfaceiter.h>
#include <umo/mem.h>
#include <umo/net.h>
#include <umo/netaddr.h>
#include <umo/portset.h>
#include <umo/result.h>
#include <umo/sockaddr.h>

namespace {

// Checks address conversion, comparison and formatting by turning short text literals into values
// and comparing each call's answer with one written out by hand. na() tries IPv4 first and falls
// back to IPv6, and sa() builds on it by adding a zone and a port, so one literal is enough to
// describe either family. The mask and prefix tests loop over tables, while the port set, probe
// and interface tests are sequences in which an expectation depends on the calls before it.
umo_netaddr_t na(const char *text) {
  umo_netaddr_t n;
  struct in6_addr a6;
  struct in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    umo_netaddr_fromin(&n, &a4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &a6), 1) << text;
    umo_netaddr_fromin6(&n, &a6);
  }
  return n;
}

// The scope travels as the zone of the intermediate address, so it must be set before the
// conversion. sa("fe80::1", 53, 2) prints as fe80::1%2#53, while the default scope 0 prints no %
// part.
umo_sockaddr_t sa(const char *text, in_port_t port, uint32_t scope = 0) {
  umo_netaddr_t n = na(text);
  n.zone = scope;
  umo_sockaddr_t s;
  umo_sockaddr_fromnetaddr(&s, &n, port);
  return s;
}

TEST(Sockaddr, FormatAndTotext) {
  struct {
    umo_sockaddr_t s;
    const char *text;
  } cases[] = {
      {sa("192.0.2.1", 53), "192.0.2.1#53"},
      {sa("2001:db8::1", 5300), "2001:db8::1#5300"},
      {sa("fe80::1", 53, 2), "fe80::1%2#53"},
      {sa("::", 0), "::#0"},
  };
  for (auto &c : cases) {
    char buf[UMO_SOCKADDR_FORMATSIZE];
    umo_sockaddr_format(&c.s, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.text);
    unsigned char store[64];
    umo_buffer_t b;
    umo_buffer_init(&b, store, sizeof(store));
    ASSERT_EQ(umo_sockaddr_totext(&c.s, &b), UMO_R_SUCCESS);
    // The buffer form is measured by b.used, so exactly that many bytes are compared and no
    // terminating NUL is assumed.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(store), b.used), c.text);
  }
  umo_sockaddr_t m;
  struct in_addr a4;
  inet_pton(AF_INET, "192.0.2.7", &a4);
  umo_sockaddr_v6fromin(&m, &a4, 53);
  char buf[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(&m, buf, sizeof(buf));
  EXPECT_STREQ(buf, "::ffff:192.0.2.7#53");
  umo_sockaddr_t u;
  ASSERT_EQ(umo_sockaddr_frompath(&u, "/run/tarn/ctl"), UMO_R_SUCCESS);
  umo_sockaddr_format(&u, buf, sizeof(buf));
  EXPECT_STREQ(buf, "/run/tarn/ctl");
}

TEST(Sockaddr, ShortBuffersTruncateOrRefuse) {
  umo_sockaddr_t s = sa("192.0.2.1", 53);
  char small[6];
  // The filler proves that the terminator is written by the call: five characters and a NUL fill
  // all six bytes.
  memset(small, 'z', sizeof(small));
  umo_sockaddr_format(&s, small, sizeof(small));
  EXPECT_STREQ(small, "192.0");  // cut and terminated
  unsigned char store[8];
  umo_buffer_t b;
  umo_buffer_init(&b, store, sizeof(store));
  umo_buffer_putuint8(&b, 'x');
  EXPECT_EQ(umo_sockaddr_totext(&s, &b), UMO_R_NOSPACE);
  EXPECT_EQ(b.used, 1u) << "buffer unchanged";
  umo_netaddr_t n = na("2001:db8::1");
  EXPECT_EQ(umo_netaddr_totext(&n, &b), UMO_R_NOSPACE);
  char nb[4];
  umo_netaddr_format(&n, nb, sizeof(nb));
  EXPECT_STREQ(nb, "200");
  // A path as long as sun_path leaves no room for its NUL and is refused; one character less just
  // fits.
  std::string longpath(sizeof(s.type.sunix.sun_path), 'p');
  EXPECT_EQ(umo_sockaddr_frompath(&s, longpath.c_str()), UMO_R_NOSPACE);
  longpath.pop_back();
  EXPECT_EQ(umo_sockaddr_frompath(&s, longpath.c_str()), UMO_R_SUCCESS);
}

TEST(Sockaddr, EqualityPortsScopesAndPrefixes) {
  umo_sockaddr_t a = sa("192.0.2.1", 53), b = sa("192.0.2.1", 54), c = sa("192.0.2.9", 53);
  EXPECT_FALSE(umo_sockaddr_equal(&a, &b));
  EXPECT_TRUE(umo_sockaddr_eqaddr(&a, &b));
  EXPECT_FALSE(umo_sockaddr_eqaddr(&a, &c));
  // The last octets are 00000001 and 00001001, which first differ in bit 29 of the address, so 28
  // bits agree and 29 do not.
  EXPECT_TRUE(umo_sockaddr_eqaddrprefix(&a, &c, 28));
  EXPECT_FALSE(umo_sockaddr_eqaddrprefix(&a, &c, 29));
  umo_sockaddr_t l1 = sa("fe80::1", 53, 1), l2 = sa("fe80::1", 53, 2);
  EXPECT_FALSE(umo_sockaddr_equal(&l1, &l2)) << "scope matters";
  EXPECT_TRUE(umo_sockaddr_islinklocal(&l1));
  umo_sockaddr_setport(&a, 5353);
  EXPECT_EQ(umo_sockaddr_getport(&a), 5353);
  EXPECT_EQ(umo_sockaddr_pf(&a), PF_INET);
  EXPECT_EQ(umo_sockaddr_pf(&l1), PF_INET6);
  umo_sockaddr_t mc = sa("224.0.0.251", 5353), mc6 = sa("ff02::fb", 5353), ex = sa("240.0.0.1", 1);
  EXPECT_TRUE(umo_sockaddr_ismulticast(&mc));
  EXPECT_TRUE(umo_sockaddr_ismulticast(&mc6));
  EXPECT_FALSE(umo_sockaddr_ismulticast(&c));
  EXPECT_TRUE(umo_sockaddr_isexperimental(&ex));
  EXPECT_FALSE(umo_sockaddr_isexperimental(&mc));
  umo_sockaddr_t any4, any6;
  umo_sockaddr_any(&any4);
  umo_sockaddr_anyofpf(&any6, PF_INET6);
  EXPECT_TRUE(umo_sockaddr_isany(&any4));
  EXPECT_TRUE(umo_sockaddr_isany(&any6));
  EXPECT_EQ(umo_sockaddr_pf(&any6), PF_INET6);
  // By now a has port 5353 and b has 54, so equal hashes show that UMO_TRUE leaves the port out.
  EXPECT_EQ(umo_sockaddr_hash(&a, UMO_TRUE), umo_sockaddr_hash(&b, UMO_TRUE));
}

// A mask is valid when its one bits form a single run from the top. The octet 254 is 11111110,
// which gives 16 + 7 = 23, but 253 is 11111101, and the hole makes the mask noncontiguous.
TEST(Netaddr, MaskToPrefixLength) {
  struct {
    const char *mask;
    umo_result_t result;
    // Compared only on success; the 0 in the refused rows is a filler.
    unsigned len;
  } cases[] = {
      {"255.255.255.0", UMO_R_SUCCESS, 24},
      {"255.255.255.255", UMO_R_SUCCESS, 32},
      {"0.0.0.0", UMO_R_SUCCESS, 0},
      {"255.255.254.0", UMO_R_SUCCESS, 23},
      {"128.0.0.0", UMO_R_SUCCESS, 1},
      {"255.0.255.0", UMO_R_MASKNOTCONTIG, 0},
      {"255.255.253.0", UMO_R_MASKNOTCONTIG, 0},
      {"0.0.0.255", UMO_R_MASKNOTCONTIG, 0},
      {"ffff:ffff:ffff:ffff::", UMO_R_SUCCESS, 64},
      {"ffff:ffff:ffff:fffe::", UMO_R_SUCCESS, 63},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", UMO_R_SUCCESS, 128},
      {"::", UMO_R_SUCCESS, 0},
      {"ffff:0:ffff::", UMO_R_MASKNOTCONTIG, 0},
      {"ffff:ffff:ffff:ffff::1", UMO_R_MASKNOTCONTIG, 0},
  };
  for (auto &c : cases) {
    umo_netaddr_t m = na(c.mask);
    // No row expects 999, so a success that left the length unwritten would be noticed.
    unsigned len = 999;
    EXPECT_EQ(umo_netaddr_masktoprefixlen(&m, &len), c.result) << c.mask;
    if (c.result == UMO_R_SUCCESS) {
      EXPECT_EQ(len, c.len) << c.mask;
      umo_netaddr_t back;
      // The way back must rebuild the same mask. The family is passed along because a length such
      // as 0 or 24 does not say whether the mask has 32 or 128 bits.
      ASSERT_EQ(umo_netaddr_prefixtomask(&back, m.family, len), UMO_R_SUCCESS);
      EXPECT_TRUE(umo_netaddr_equal(&back, &m)) << c.mask;
    }
  }
}

TEST(Netaddr, PrefixChecksAndPredicates) {
  struct {
    const char *addr;
    unsigned len;
    umo_result_t result;
  } cases[] = {
      {"10.0.0.0", 8, UMO_R_SUCCESS},   {"10.1.0.0", 8, UMO_R_FAILURE},
      {"10.1.0.0", 16, UMO_R_SUCCESS},  {"10.0.0.0", 33, UMO_R_RANGE},
      {"10.0.0.128", 25, UMO_R_SUCCESS}, {"10.0.0.129", 25, UMO_R_FAILURE},
      {"2001:db8::", 32, UMO_R_SUCCESS}, {"2001:db8::1", 64, UMO_R_FAILURE},
      {"2001:db8::", 129, UMO_R_RANGE},
  };
  for (auto &c : cases) {
    umo_netaddr_t n = na(c.addr);
    EXPECT_EQ(umo_netaddr_prefixok(&n, c.len), c.result) << c.addr << "/" << c.len;
  }
  umo_netaddr_t a = na("192.0.2.1"), b = na("192.0.2.200");
  EXPECT_TRUE(umo_netaddr_eqprefix(&a, &b, 24));
  // 200 has the top bit of its octet set and 1 does not, so the addresses part at bit 25.
  EXPECT_FALSE(umo_netaddr_eqprefix(&a, &b, 25));
  umo_netaddr_t m = na("::ffff:192.0.2.1"), v4;
  EXPECT_TRUE(umo_netaddr_isv4mapped(&m));
  EXPECT_FALSE(umo_netaddr_isv4mapped(&a));
  umo_netaddr_fromv4mapped(&v4, &m);
  EXPECT_TRUE(umo_netaddr_equal(&v4, &a));
  umo_netaddr_t ll = na("fe80::1"), sl = na("fec0::1");
  EXPECT_TRUE(umo_netaddr_islinklocal(&ll));
  EXPECT_FALSE(umo_netaddr_islinklocal(&sl));
  EXPECT_TRUE(umo_netaddr_issitelocal(&sl));
  umo_netaddr_setzone(&ll, 3);
  EXPECT_EQ(umo_netaddr_getzone(&ll), 3u);
  char buf[UMO_NETADDR_FORMATSIZE];
  umo_netaddr_format(&ll, buf, sizeof(buf));
  EXPECT_STREQ(buf, "fe80::1%3");
  umo_netaddr_format(&a, buf, sizeof(buf));
  EXPECT_STREQ(buf, "192.0.2.1");
  umo_sockaddr_t s = sa("fe80::1", 53, 3);
  umo_netaddr_t fs;
  umo_netaddr_fromsockaddr(&fs, &s);
  // ll was given zone 3 above, so this equality also needs the scope id to have been carried over.
  EXPECT_TRUE(umo_netaddr_equal(&fs, &ll)) << "scope becomes the zone";
  umo_netaddr_t any, any6;
  umo_netaddr_any(&any);
  umo_netaddr_any6(&any6);
  umo_netaddr_format(&any6, buf, sizeof(buf));
  EXPECT_STREQ(buf, "::");
  EXPECT_FALSE(umo_netaddr_equal(&any, &any6));
}

TEST(Portset, CountsFollowAddsAndRemoves) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_portset_t *ps = nullptr;
  ASSERT_EQ(umo_portset_create(m, &ps), UMO_R_SUCCESS);
  EXPECT_EQ(umo_portset_nports(ps), 0u);
  umo_portset_addrange(ps, 1024, 65535);
  // Both ends of a range are included: 65535 - 1024 + 1 = 64512.
  EXPECT_EQ(umo_portset_nports(ps), 64512u);
  umo_portset_add(ps, 2000);  // already in
  EXPECT_EQ(umo_portset_nports(ps), 64512u);
  // Ten ports go, 2000 to 2009, leaving 64502.
  umo_portset_removerange(ps, 2000, 2009);
  EXPECT_EQ(umo_portset_nports(ps), 64502u);
  EXPECT_FALSE(umo_portset_isset(ps, 2005));
  EXPECT_TRUE(umo_portset_isset(ps, 2010));
  EXPECT_TRUE(umo_portset_isset(ps, 65535));
  EXPECT_FALSE(umo_portset_isset(ps, 1023));
  // The lowest port comes in and the highest goes out, so the count ends where it was.
  umo_portset_add(ps, 0);
  umo_portset_remove(ps, 65535);
  EXPECT_TRUE(umo_portset_isset(ps, 0));
  EXPECT_EQ(umo_portset_nports(ps), 64502u);
  // The set goes back to the memory context it was created from, so it must be destroyed before
  // that context.
  umo_portset_destroy(m, &ps);
  EXPECT_EQ(ps, nullptr);
  umo_mem_destroy(&m);
}

TEST(Net, ProbesSwitchesAndPortRange) {
  EXPECT_EQ(umo_net_probeipv4(), UMO_R_SUCCESS);
  EXPECT_EQ(umo_net_probeunix(), UMO_R_SUCCESS);
  // The switch takes no handle and holds for later calls too, so it is turned on again before the
  // test goes on.
  umo_net_disableipv4();
  EXPECT_EQ(umo_net_probeipv4(), UMO_R_NOTIMPLEMENTED);
  umo_net_enableipv4();
  EXPECT_EQ(umo_net_probeipv4(), UMO_R_SUCCESS);
  umo_net_disableipv6();
  EXPECT_EQ(umo_net_probeipv6(), UMO_R_NOTIMPLEMENTED);
  // The packet-info probe follows the IPv6 switch as well.
  EXPECT_EQ(umo_net_probe_ipv6pktinfo(), UMO_R_NOTIMPLEMENTED);
  umo_net_enableipv6();
  in_port_t lo = 0, hi = 0;
  EXPECT_EQ(umo_net_getudpportrange(AF_INET, &lo, &hi), UMO_R_SUCCESS);
  EXPECT_GT(lo, 0);
  EXPECT_LE(lo, hi);
  struct in6_addr a6;
  char text[INET6_ADDRSTRLEN];
  ASSERT_EQ(umo_net_pton(AF_INET6, "2001:db8::53", &a6), 1);
  EXPECT_STREQ(umo_net_ntop(AF_INET6, &a6, text, sizeof(text)), "2001:db8::53");
  // As with inet_pton, 0 means text that is no address of the family (300 does not fit an octet)
  // and -1 means an unsupported family.
  EXPECT_EQ(umo_net_pton(AF_INET, "300.1.1.1", &a6), 0);
  EXPECT_EQ(umo_net_pton(AF_UNIX, "x", &a6), -1);
}

TEST(Interfaceiter, FindsLoopbackWithItsNetmask) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_interfaceiter_t *it = nullptr;
  ASSERT_EQ(umo_interfaceiter_create(m, &it), UMO_R_SUCCESS);
  bool found = false;
  unsigned n = 0;
  // Declared outside the loop so that the check after it can tell a normal end, UMO_R_NOMORE, from
  // an error that stopped the walk early.
  umo_result_t r;
  for (r = umo_interfaceiter_first(it); r == UMO_R_SUCCESS; r = umo_interfaceiter_next(it)) {
    umo_interface_t ifd;
    ASSERT_EQ(umo_interfaceiter_current(it, &ifd), UMO_R_SUCCESS);
    n++;
    EXPECT_TRUE(ifd.af == AF_INET || ifd.af == AF_INET6);
    EXPECT_EQ(ifd.address.family, ifd.af);
    EXPECT_LT(strlen(ifd.name), sizeof(ifd.name));
    umo_netaddr_t lo = na("127.0.0.1");
    if (umo_netaddr_equal(&ifd.address, &lo)) {
      found = true;
      EXPECT_TRUE(ifd.flags & UMO_INTERFACE_FLAG_LOOPBACK);
      EXPECT_TRUE(ifd.flags & UMO_INTERFACE_FLAG_UP);
      unsigned len = 0;
      EXPECT_EQ(umo_netaddr_masktoprefixlen(&ifd.netmask, &len), UMO_R_SUCCESS);
      EXPECT_EQ(len, 8u);
    }
  }
  EXPECT_EQ(r, UMO_R_NOMORE);
  // Asking again past the end repeats the same answer.
  EXPECT_EQ(umo_interfaceiter_next(it), UMO_R_NOMORE);
  EXPECT_TRUE(found) << n << " addresses, no 127.0.0.1";
  umo_interfaceiter_destroy(&it);
  umo_mem_destroy(&m);
}

}  // namespace
