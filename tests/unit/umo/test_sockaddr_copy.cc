// umo_sockaddr_copy copies an address only as far as its family reaches: what
// is read of the copy (comparisons, hashes, text, port, family, length) must be
// what the original gives, whatever the target held before.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include <umo/result.h>
#include <umo/sockaddr.h>

namespace {

std::string text(const umo_sockaddr_t *sa) {
  char buf[UMO_SOCKADDR_FORMATSIZE + 120];
  umo_sockaddr_format(sa, buf, sizeof(buf));
  return buf;
}

TEST(SockaddrCopy, ReadsAsTheOriginal) {
  struct in_addr in4;
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &in4), 1);
  struct in6_addr in6;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::7", &in6), 1);
  std::vector<umo_sockaddr_t> cases(4);
  umo_sockaddr_fromin(&cases[0], &in4, 53);
  umo_sockaddr_fromin6(&cases[1], &in6, 5353);
  cases[1].type.sin6.sin6_scope_id = 3;
  umo_sockaddr_v6fromin(&cases[2], &in4, 1);
  ASSERT_EQ(umo_sockaddr_frompath(&cases[3], "/tmp/some-socket"), UMO_R_SUCCESS);

  for (const umo_sockaddr_t &src : cases) {
    // The target held another address of each kind before.
    for (const umo_sockaddr_t &before : cases) {
      umo_sockaddr_t dst;
      memset(&dst, 0xa5, sizeof(dst));
      memcpy(&dst, &before, sizeof(dst));
      umo_sockaddr_copy(&dst, &src);
      std::string what = text(&src) + " over " + text(&before);
      EXPECT_TRUE(umo_sockaddr_equal(&dst, &src)) << what;
      EXPECT_TRUE(umo_sockaddr_equal(&src, &dst)) << what;
      EXPECT_EQ(dst.length, src.length) << what;
      EXPECT_EQ(umo_sockaddr_pf(&dst), umo_sockaddr_pf(&src)) << what;
      EXPECT_EQ(umo_sockaddr_getport(&dst), umo_sockaddr_getport(&src)) << what;
      EXPECT_EQ(umo_sockaddr_hash(&dst, UMO_FALSE), umo_sockaddr_hash(&src, UMO_FALSE)) << what;
      EXPECT_EQ(umo_sockaddr_hash(&dst, UMO_TRUE), umo_sockaddr_hash(&src, UMO_TRUE)) << what;
      EXPECT_EQ(text(&dst), text(&src)) << what;
      // The bytes the kernel is given (the first length ones) are the original's.
      EXPECT_EQ(memcmp(&dst.type, &src.type, src.length), 0) << what;
    }
  }
}

}  // namespace
