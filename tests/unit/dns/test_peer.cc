// Peers: longest-prefix lookup and "set" versus "never said" settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <umo/mem.h>
#include <umo/netaddr.h>

#include <dns/peer.h>

namespace {

// IPv4 is tried first and IPv6 only when that parse fails. Text that is neither form fails the
// test at the EXPECT.
umo_netaddr_t na(const char *text) {
  umo_netaddr_t a;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text, &v4) == 1) umo_netaddr_fromin(&a, &v4);
  else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6), 1);
    umo_netaddr_fromin6(&a, &v6);
  }
  return a;
}

struct PeerTest : ::testing::Test {
  umo_mem_t *mctx = nullptr;
  dns_peerlist_t *list = nullptr;
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dns_peerlist_new(mctx, &list), UMO_R_SUCCESS);
  }
  // The list goes before the memory context it was created from. Detaching also clears the
  // pointer, which the check confirms.
  void TearDown() override {
    dns_peerlist_detach(&list);
    EXPECT_EQ(list, nullptr);
    umo_mem_destroy(&mctx);
  }
  // Adds a peer for prefix/len with udpsize as its mark.
  void add(const char *prefix, unsigned int len, uint16_t mark) {
    umo_netaddr_t a = na(prefix);
    dns_peer_t *p = nullptr;
    ASSERT_EQ(dns_peer_newprefix(mctx, &a, len, &p), UMO_R_SUCCESS);
    // Marks must be non-zero and differ within a test, because lookup answers 0 for no peer and
    // the mark is the one thing that tells peers apart.
    ASSERT_EQ(dns_peer_setudpsize(p, mark), UMO_R_SUCCESS);
    dns_peerlist_addpeer(list, p);
    // The list holds its own reference to the peer, so the one from the creation is given up here.
    dns_peer_detach(&p);
  }
  // The mark of the peer that holds addr, 0 for none.
  uint16_t lookup(const char *addr) {
    umo_netaddr_t a = na(addr);
    dns_peer_t *p = nullptr;
    // A hit hands the caller a reference, which has to be detached before returning. A miss leaves
    // nothing to release.
    if (dns_peerlist_peerbyaddr(list, &a, &p) != UMO_R_SUCCESS) return 0;
    uint16_t mark = 0;
    EXPECT_EQ(dns_peer_getudpsize(p, &mark), UMO_R_SUCCESS);
    dns_peer_detach(&p);
    return mark;
  }
};

TEST_F(PeerTest, LongestPrefixWinsWhateverTheOrder) {
  add("10.0.0.0", 8, 1000);
  add("10.1.2.3", 32, 1003);
  add("10.1.0.0", 16, 1002);
  add("2001:db8::", 32, 1100);
  struct {
    const char *addr;
    uint16_t mark;
  } cases[] = {
      {"10.1.2.3", 1003}, {"10.1.2.4", 1002}, {"10.9.9.9", 1000},
      {"11.0.0.1", 0},    {"2001:db8::1", 1100}, {"2001:db9::1", 0},
  };
  for (auto &c : cases) EXPECT_EQ(lookup(c.addr), c.mark) << c.addr;
}

TEST_F(PeerTest, UnsetSettingsAnswerNotFoundAndSetOnesKeepTheirValue) {
  umo_netaddr_t a = na("192.0.2.1");
  dns_peer_t *p = nullptr;
  ASSERT_EQ(dns_peer_new(mctx, &a, &p), UMO_R_SUCCESS);
  bool b = true;
  EXPECT_EQ(dns_peer_getbogus(p, &b), UMO_R_NOTFOUND);
  EXPECT_EQ(dns_peer_getsupportedns(p, &b), UMO_R_NOTFOUND);
  dns_name_t *key = nullptr;
  EXPECT_EQ(dns_peer_getkey(p, &key), UMO_R_NOTFOUND);
  umo_sockaddr_t sa;
  EXPECT_EQ(dns_peer_getquerysource(p, &sa), UMO_R_NOTFOUND);

  // "off" is a value of its own, not "never said".
  ASSERT_EQ(dns_peer_setsupportedns(p, false), UMO_R_SUCCESS);
  EXPECT_EQ(dns_peer_getsupportedns(p, &b), UMO_R_SUCCESS);
  EXPECT_FALSE(b);
  ASSERT_EQ(dns_peer_settransferformat(p, dns_one_answer), UMO_R_SUCCESS);
  // Starts at the other value, so that reading back dns_one_answer shows the getter wrote it.
  dns_transfer_format_t tf = dns_many_answers;
  EXPECT_EQ(dns_peer_gettransferformat(p, &tf), UMO_R_SUCCESS);
  EXPECT_EQ(tf, dns_one_answer);
  ASSERT_EQ(dns_peer_setkeybycharp(p, "Key.Example"), UMO_R_SUCCESS);
  ASSERT_EQ(dns_peer_getkey(p, &key), UMO_R_SUCCESS);
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(key, buf, sizeof(buf));
  // The key name was given without a final dot. It comes back absolute and with its letter case
  // kept.
  EXPECT_STREQ(buf, "Key.Example.");
  // An empty label inside a name makes it invalid, and the setter reports that.
  EXPECT_NE(dns_peer_setkeybycharp(p, "bad..name"), UMO_R_SUCCESS);
  // A clear is possible for the source addresses.
  umo_sockaddr_any(&sa);
  // The wildcard address still counts as a set value; passing nullptr is what returns the setting
  // to not found.
  ASSERT_EQ(dns_peer_setquerysource(p, &sa), UMO_R_SUCCESS);
  EXPECT_EQ(dns_peer_getquerysource(p, &sa), UMO_R_SUCCESS);
  ASSERT_EQ(dns_peer_setquerysource(p, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(dns_peer_getquerysource(p, &sa), UMO_R_NOTFOUND);
  dns_peer_detach(&p);
}

TEST_F(PeerTest, PrefixLongerThanTheFamilyIsRefused) {
  umo_netaddr_t a = na("192.0.2.0");
  dns_peer_t *p = nullptr;
  // An IPv4 address has 32 bits, so 33 is the first length out of range. The peer pointer stays
  // null, which leaves nothing to detach.
  EXPECT_EQ(dns_peer_newprefix(mctx, &a, 33, &p), UMO_R_RANGE);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
