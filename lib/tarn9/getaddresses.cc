// Address look-up for the command-line tools: numeric texts are converted in
// place (so "127.0.0.1" never waits on a resolver), names go to getaddrinfo
// with both families asked for and the answers filtered by what the network
// probes allow, which tells "no such name" apart from "no usable family".
#include <tarn9/getaddresses.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <umo/assertions.h>
#include <umo/net.h>
#include <umo/result.h>

namespace {

// Special-use names that must never be sent to a resolver.
bool isinvalidname(const char *host) {
  size_t n = strlen(host);
  while (n > 0 && host[n - 1] == '.') n--;
  static const char suffix[] = "invalid";
  const size_t sl = sizeof(suffix) - 1;
  // Whole labels are compared, not just endings: "foo.invalid" has n = 11 and a dot at index 3, so
  // it matches, while "notinvalid" has a 't' before the suffix and does not.
  if (n < sl || strncasecmp(host + n - sl, suffix, sl) != 0) return false;
  return n == sl || host[n - sl - 1] == '.';
}

bool alreadyhave(const umo_sockaddr_t *addrs, int count, const umo_sockaddr_t *sa) {
  for (int i = 0; i < count; i++)
    if (umo_sockaddr_equal(&addrs[i], sa)) return true;
  return false;
}

}  // namespace

umo_result_t tarn9_getaddresses(const char *hostname, in_port_t port, umo_sockaddr_t *addrs,
                                int addrsize, int *addrcount) {
  // The numeric branches write addrs[0] with no further size check, so they rely on addrsize > 0.
  REQUIRE(hostname != nullptr && addrs != nullptr && addrcount != nullptr && addrsize > 0);
  *addrcount = 0;
  bool have4 = umo_net_probeipv4() == UMO_R_SUCCESS;
  bool have6 = umo_net_probeipv6() == UMO_R_SUCCESS;

  struct in_addr in4;
  // inet_pton takes only the full dotted quad; a short form such as "127.1" falls through to
  // getaddrinfo.
  if (inet_pton(AF_INET, hostname, &in4) == 1) {
    if (!have4) return UMO_R_FAMILYNOSUPPORT;
    umo_sockaddr_fromin(&addrs[0], &in4, port);
    *addrcount = 1;
    return UMO_R_SUCCESS;
  }

  // IPv6, optionally with "%scope".
  std::string text = hostname;
  std::string scope;
  // inet_pton rejects a scope suffix, so "fe80::1%eth0" is split into "fe80::1" and "eth0". pct is
  // kept to tell a missing scope from an empty one.
  size_t pct = text.find('%');
  if (pct != std::string::npos) {
    scope = text.substr(pct + 1);
    text.resize(pct);
  }
  struct in6_addr in6;
  if (inet_pton(AF_INET6, text.c_str(), &in6) == 1) {
    if (!have6) return UMO_R_FAMILYNOSUPPORT;
    uint32_t zone = 0;
    if (pct != std::string::npos) {
      if (scope.empty()) return UMO_R_FAILURE;
      // Interface names are tried first, so an interface whose name is all digits wins over the
      // same number.
      zone = if_nametoindex(scope.c_str());
      if (zone == 0) {
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(scope.c_str(), &end, 10);
        // errno, cleared above, reveals overflow; *end rejects trailing text such as "3x"; the
        // last test keeps the cast to 32 bits from truncating.
        if (errno != 0 || *end != '\0' || v > UINT32_MAX) return UMO_R_FAILURE;
        zone = uint32_t(v);
      }
    }
    umo_sockaddr_fromin6(&addrs[0], &in6, port);
    addrs[0].type.sin6.sin6_scope_id = zone;
    *addrcount = 1;
    return UMO_R_SUCCESS;
  }
  if (pct != std::string::npos) return UMO_R_FAILURE;  // a scope on something not IPv6

  if (!have4 && !have6) return UMO_R_FAMILYNOSUPPORT;
  if (isinvalidname(hostname)) return UMO_R_NOTFOUND;

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // With the socket type left at 0, getaddrinfo may repeat each address once per type.
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  struct addrinfo *ai = nullptr;
  int gai = getaddrinfo(hostname, nullptr, &hints, &ai);
  switch (gai) {
    case 0:
      break;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_NONAME:
      return UMO_R_NOTFOUND;
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
    case EAI_FAMILY:
      return UMO_R_FAMILYNOSUPPORT;
    case EAI_MEMORY:
      return UMO_R_NOMEMORY;
    default:
      return UMO_R_FAILURE;
  }
  int count = 0;
  bool answered = false;
  for (struct addrinfo *p = ai; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    // Set before the family filter, so an address dropped by that filter still counts as an
    // answer.
    answered = true;
    if ((p->ai_family == AF_INET && !have4) || (p->ai_family == AF_INET6 && !have6)) continue;
    // Tested before the store below, so count never passes the end of addrs.
    if (count == addrsize) break;
    umo_sockaddr_t sa;
    if (umo_sockaddr_fromsa(&sa, p->ai_addr, unsigned(p->ai_addrlen)) != UMO_R_SUCCESS) continue;
    // Stored entries already carry the port, so it is set before the duplicate comparison.
    umo_sockaddr_setport(&sa, port);
    if (alreadyhave(addrs, count, &sa)) continue;
    addrs[count++] = sa;
  }
  freeaddrinfo(ai);
  // A name with only IPv6 addresses while have6 is false ends with count 0 and answered true,
  // giving UMO_R_FAMILYNOSUPPORT rather than UMO_R_NOTFOUND.
  if (count == 0) return answered ? UMO_R_FAMILYNOSUPPORT : UMO_R_NOTFOUND;
  *addrcount = count;
  return UMO_R_SUCCESS;
}
