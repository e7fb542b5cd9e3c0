// Socket addresses: construction from the other address forms, comparison with and
// without the port, hashing and the "address#port" text every log line uses.
#include <umo/sockaddr.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/netaddr.h>
#include <umo/result.h>

// Builds, compares, hashes and prints socket addresses held in one union of IPv4, IPv6 and Unix
// forms, with the family field choosing the member to use. The constructors clear the whole
// structure first, so unset fields such as the IPv6 scope are zero, then set a length that fits
// the family. Ports are stored in network order and converted only by the constructors, getport
// and setport. Prefix and address class tests go through umo_netaddr_t, and both text functions
// share sockaddr_text().
static void sockaddr_clear(umo_sockaddr_t *sa) {
  memset(sa, 0, sizeof(*sa));
  UMO_LINK_INIT(sa, link);
}

void umo_sockaddr_fromin(umo_sockaddr_t *sa, const struct in_addr *ina, in_port_t port) {
  sockaddr_clear(sa);
  sa->type.sin.sin_family = AF_INET;
  sa->type.sin.sin_addr = *ina;
  sa->type.sin.sin_port = htons(port);
  sa->length = sizeof(sa->type.sin);
}

void umo_sockaddr_fromin6(umo_sockaddr_t *sa, const struct in6_addr *ina6, in_port_t port) {
  sockaddr_clear(sa);
  sa->type.sin6.sin6_family = AF_INET6;
  sa->type.sin6.sin6_addr = *ina6;
  sa->type.sin6.sin6_port = htons(port);
  sa->length = sizeof(sa->type.sin6);
}

void umo_sockaddr_v6fromin(umo_sockaddr_t *sa, const struct in_addr *ina, in_port_t port) {
  struct in6_addr in6;
  memset(&in6, 0, sizeof(in6));
  in6.s6_addr[10] = 0xff;
  in6.s6_addr[11] = 0xff;
  memcpy(&in6.s6_addr[12], ina, 4);
  umo_sockaddr_fromin6(sa, &in6, port);
}

void umo_sockaddr_fromnetaddr(umo_sockaddr_t *sa, const umo_netaddr_t *na, in_port_t port) {
  switch (na->family) {
    case AF_INET: umo_sockaddr_fromin(sa, &na->type.in, port); break;
    case AF_INET6:
      umo_sockaddr_fromin6(sa, &na->type.in6, port);
      // Set after umo_sockaddr_fromin6(), which clears the whole structure.
      sa->type.sin6.sin6_scope_id = na->zone;
      break;
    case AF_UNIX: {
      // A Unix path has no port, so `port` is ignored here.
      umo_result_t r = umo_sockaddr_frompath(sa, na->type.un);
      INSIST(r == UMO_R_SUCCESS);
      break;
    }
    default: INSIST(0 && "unknown address family");
  }
}

umo_result_t umo_sockaddr_frompath(umo_sockaddr_t *sa, const char *path) {
  REQUIRE(path != nullptr);
  size_t n = strlen(path);
  // Leaves room for the terminating zero, which comes from the clear below because memcpy copies
  // only the n path bytes. With a 108-byte sun_path, 107 characters fit and 108 are refused. A
  // refused path leaves `sa` untouched.
  if (n >= sizeof(sa->type.sunix.sun_path)) return UMO_R_NOSPACE;
  sockaddr_clear(sa);
  sa->type.sunix.sun_family = AF_UNIX;
  memcpy(sa->type.sunix.sun_path, path, n);
  sa->length = sizeof(sa->type.sunix);
  return UMO_R_SUCCESS;
}

umo_result_t umo_sockaddr_fromsa(umo_sockaddr_t *sa, const struct sockaddr *s, unsigned int salen) {
  // Bounds the memcpy below; both error returns come before `sa` is changed.
  if (salen > sizeof(sa->type)) return UMO_R_NOSPACE;
  switch (s->sa_family) {
    case AF_INET: case AF_INET6: case AF_UNIX: break;
    default: return UMO_R_FAMILYNOSUPPORT;
  }
  sockaddr_clear(sa);
  memcpy(&sa->type, s, salen);
  // The length follows from the family, not from salen; bytes the caller did not supply stay zero
  // from the clear.
  sa->length = s->sa_family == AF_INET ? sizeof(sa->type.sin)
               : s->sa_family == AF_INET6 ? sizeof(sa->type.sin6)
                                          : sizeof(sa->type.sunix);
  return UMO_R_SUCCESS;
}

void umo_sockaddr_any(umo_sockaddr_t *sa) {
  struct in_addr in = {htonl(INADDR_ANY)};
  umo_sockaddr_fromin(sa, &in, 0);
}

void umo_sockaddr_any6(umo_sockaddr_t *sa) { umo_sockaddr_fromin6(sa, &in6addr_any, 0); }

void umo_sockaddr_anyofpf(umo_sockaddr_t *sa, int pf) {
  switch (pf) {
    case PF_INET: umo_sockaddr_any(sa); break;
    case PF_INET6: umo_sockaddr_any6(sa); break;
    default: INSIST(0 && "no any-address for this family");
  }
}

umo_boolean_t umo_sockaddr_eqaddr(const umo_sockaddr_t *a, const umo_sockaddr_t *b) {
  if (a->type.sa.sa_family != b->type.sa.sa_family) return UMO_FALSE;
  switch (a->type.sa.sa_family) {
    case AF_INET: return a->type.sin.sin_addr.s_addr == b->type.sin.sin_addr.s_addr;
    case AF_INET6:
      return memcmp(&a->type.sin6.sin6_addr, &b->type.sin6.sin6_addr, 16) == 0 &&
             a->type.sin6.sin6_scope_id == b->type.sin6.sin6_scope_id;
    case AF_UNIX:
      // Bounded, as a path that fills sun_path need not end in a zero.
      return strncmp(a->type.sunix.sun_path, b->type.sunix.sun_path,
                     sizeof(a->type.sunix.sun_path)) == 0;
    default: return UMO_FALSE;
  }
}

umo_boolean_t umo_sockaddr_equal(const umo_sockaddr_t *a, const umo_sockaddr_t *b) {
  if (!umo_sockaddr_eqaddr(a, b)) return UMO_FALSE;
  switch (a->type.sa.sa_family) {
    // Both ports are in network order, so they compare without conversion.
    case AF_INET: return a->type.sin.sin_port == b->type.sin.sin_port;
    case AF_INET6: return a->type.sin6.sin6_port == b->type.sin6.sin6_port;
    default: return UMO_TRUE;
  }
}

umo_boolean_t umo_sockaddr_eqaddrprefix(const umo_sockaddr_t *a, const umo_sockaddr_t *b,
                                        unsigned int prefixlen) {
  umo_netaddr_t na, nb;
  umo_netaddr_fromsockaddr(&na, a);
  umo_netaddr_fromsockaddr(&nb, b);
  return umo_netaddr_eqprefix(&na, &nb, prefixlen);
}

// Addresses equal under umo_sockaddr_equal() hash alike in either mode; a table that ignores ports
// must pass address_only. Equal hashes do not prove equality: the IPv6 scope is left out, and a
// v4-mapped address shares its hash with the plain IPv4 one.
unsigned int umo_sockaddr_hash(const umo_sockaddr_t *sa, umo_boolean_t address_only) {
  // FNV-1a over the address bytes, then the port.
  const unsigned char *p = nullptr;
  size_t n = 0;
  in_port_t port = 0;
  switch (sa->type.sa.sa_family) {
    case AF_INET:
      p = (const unsigned char *)&sa->type.sin.sin_addr;
      n = 4;
      port = sa->type.sin.sin_port;
      break;
    case AF_INET6:
      p = sa->type.sin6.sin6_addr.s6_addr;
      n = 16;
      // A v4-mapped address hashes like the IPv4 address it holds.
      if (IN6_IS_ADDR_V4MAPPED(&sa->type.sin6.sin6_addr)) {
        // Skips the 12-byte mapping prefix, leaving the four IPv4 bytes.
        p += 12;
        n = 4;
      }
      port = sa->type.sin6.sin6_port;
      break;
    case AF_UNIX:
      p = (const unsigned char *)sa->type.sunix.sun_path;
      n = strnlen(sa->type.sunix.sun_path, sizeof(sa->type.sunix.sun_path));
      break;
    default: break;
  }
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  if (!address_only) {
    // Mixes in the port as stored, in network order; Unix addresses mix in zero.
    h = (h ^ (port & 0xff)) * 16777619u;
    h = (h ^ (port >> 8)) * 16777619u;
  }
  return h;
}

// Returns host order. Zero can mean an unset port or a family without ports.
in_port_t umo_sockaddr_getport(const umo_sockaddr_t *sa) {
  switch (sa->type.sa.sa_family) {
    case AF_INET: return ntohs(sa->type.sin.sin_port);
    case AF_INET6: return ntohs(sa->type.sin6.sin6_port);
    default: return 0;
  }
}

void umo_sockaddr_setport(umo_sockaddr_t *sa, in_port_t port) {
  switch (sa->type.sa.sa_family) {
    case AF_INET: sa->type.sin.sin_port = htons(port); break;
    case AF_INET6: sa->type.sin6.sin6_port = htons(port); break;
    default: INSIST(0 && "no port in this address family");
  }
}

int umo_sockaddr_pf(const umo_sockaddr_t *sa) {
  switch (sa->type.sa.sa_family) {
    case AF_INET: return PF_INET;
    case AF_INET6: return PF_INET6;
    case AF_UNIX: return PF_UNIX;
    default: INSIST(0 && "unknown address family"); return -1;
  }
}

static umo_boolean_t na_test(const umo_sockaddr_t *sa, umo_boolean_t (*f)(const umo_netaddr_t *)) {
  // Keeps Unix and unknown families away from the conversion; for them each class test is false.
  if (sa->type.sa.sa_family != AF_INET && sa->type.sa.sa_family != AF_INET6) return UMO_FALSE;
  umo_netaddr_t na;
  umo_netaddr_fromsockaddr(&na, sa);
  return f(&na);
}

umo_boolean_t umo_sockaddr_ismulticast(const umo_sockaddr_t *sa) {
  return na_test(sa, umo_netaddr_ismulticast);
}
umo_boolean_t umo_sockaddr_isexperimental(const umo_sockaddr_t *sa) {
  return na_test(sa, umo_netaddr_isexperimental);
}
umo_boolean_t umo_sockaddr_islinklocal(const umo_sockaddr_t *sa) {
  return na_test(sa, umo_netaddr_islinklocal);
}
umo_boolean_t umo_sockaddr_issitelocal(const umo_sockaddr_t *sa) {
  return na_test(sa, umo_netaddr_issitelocal);
}
umo_boolean_t umo_sockaddr_isloopback(const umo_sockaddr_t *sa) {
  return na_test(sa, umo_netaddr_isloopback);
}

umo_boolean_t umo_sockaddr_isany(const umo_sockaddr_t *sa) {
  switch (sa->type.sa.sa_family) {
    case AF_INET: return sa->type.sin.sin_addr.s_addr == htonl(INADDR_ANY);
    case AF_INET6: return IN6_IS_ADDR_UNSPECIFIED(&sa->type.sin6.sin6_addr);
    default: return UMO_FALSE;
  }
}

// The full text into `text`; its length, or -1 for an unknown family.
static int sockaddr_text(const umo_sockaddr_t *sa, char *text, size_t size) {
  switch (sa->type.sa.sa_family) {
    case AF_INET: case AF_INET6: {
      umo_netaddr_t na;
      umo_netaddr_fromsockaddr(&na, sa);
      umo_netaddr_format(&na, text, (unsigned int)size);
      size_t n = strlen(text);
      return (int)(n + (size_t)snprintf(text + n, size - n, "#%u", umo_sockaddr_getport(sa)));
    }
    case AF_UNIX:
      // The precision stops the read at the end of sun_path when no zero ends it.
      return snprintf(text, size, "%.*s", (int)sizeof(sa->type.sunix.sun_path),
                      sa->type.sunix.sun_path);
    default: return -1;
  }
}

// Formats into a local array first, so on UMO_R_NOSPACE nothing has been added to `target`. The
// bytes go in without a terminating zero.
umo_result_t umo_sockaddr_totext(const umo_sockaddr_t *sa, umo_buffer_t *target) {
  char text[sizeof(sa->type.sunix.sun_path) + UMO_SOCKADDR_FORMATSIZE];
  int n = sockaddr_text(sa, text, sizeof(text));
  if (n < 0) return UMO_R_FAILURE;
  if ((unsigned int)n > umo_buffer_availablelength(target)) return UMO_R_NOSPACE;
  umo_buffer_putmem(target, (const unsigned char *)text, (unsigned int)n);
  return UMO_R_SUCCESS;
}

// Unlike umo_sockaddr_totext(), this cannot fail: text too long for `buf` is cut to size - 1
// characters and terminated, and an unknown family gets a placeholder.
void umo_sockaddr_format(const umo_sockaddr_t *sa, char *buf, unsigned int size) {
  REQUIRE(buf != nullptr && size > 0);
  char text[sizeof(sa->type.sunix.sun_path) + UMO_SOCKADDR_FORMATSIZE];
  if (sockaddr_text(sa, text, sizeof(text)) < 0)
    snprintf(buf, size, "<unknown address, family %u>", sa->type.sa.sa_family);
  else
    snprintf(buf, size, "%s", text);
}
