// Addresses made from parts are zero everywhere else, whatever the memory held
// before: ACL matching and comparisons may read the whole of one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <vector>

#include <umo/netaddr.h>
#include <umo/result.h>
#include <umo/sockaddr.h>

namespace {

// Builds each address twice, field by field on zeroed memory and through a conversion function on
// memory filled with 0xa5, and requires both to match byte for byte. Since memcmp also reads
// padding and unused union space, a byte the function leaves unwritten shows up. The callbacks
// capture the source addresses by reference, so these must stay alive and unchanged until the
// final loop has run.
TEST(NetaddrZero, EveryConstructorZeroesTheRest) {
  struct in_addr in4;
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &in4), 1);
  struct in6_addr in6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &in6), 1);
  umo_sockaddr_t sa4, sa6;
  umo_sockaddr_fromin(&sa4, &in4, 53);
  umo_sockaddr_fromin6(&sa6, &in6, 53);
  sa6.type.sin6.sin6_scope_id = 3;

  struct Case {
    const char *what;
    std::function<void(umo_netaddr_t *)> make;
    umo_netaddr_t want;  // built field by field on zeroed memory
  };
  std::vector<Case> cases;
  umo_netaddr_t w;
  memset(&w, 0, sizeof(w));
  w.family = AF_INET;
  w.type.in = in4;
  cases.push_back({"fromin", [&](umo_netaddr_t *na) { umo_netaddr_fromin(na, &in4); }, w});
  cases.push_back(
      {"fromsockaddr v4", [&](umo_netaddr_t *na) { umo_netaddr_fromsockaddr(na, &sa4); }, w});
  memset(&w, 0, sizeof(w));
  w.family = AF_INET6;
  w.type.in6 = in6;
  cases.push_back({"fromin6", [&](umo_netaddr_t *na) { umo_netaddr_fromin6(na, &in6); }, w});
  // w still holds the IPv6 image from the case before; only the zone is added, matching the scope
  // id set in sa6.
  w.zone = 3;
  cases.push_back(
      {"fromsockaddr v6", [&](umo_netaddr_t *na) { umo_netaddr_fromsockaddr(na, &sa6); }, w});
  memset(&w, 0, sizeof(w));
  w.family = AF_UNIX;
  // Copies the nine characters without a NUL; the zeroed remainder ends the path.
  memcpy(w.type.un, "/tmp/sock", 9);
  cases.push_back({"frompath",
                   [&](umo_netaddr_t *na) {
                     ASSERT_EQ(umo_netaddr_frompath(na, "/tmp/sock"), UMO_R_SUCCESS);
                   },
                   w});

  for (const Case &c : cases) {
    umo_netaddr_t na;
    memset(&na, 0xa5, sizeof(na));
    c.make(&na);
    EXPECT_EQ(memcmp(&na, &c.want, sizeof(na)), 0) << c.what;
  }
}

}  // namespace
