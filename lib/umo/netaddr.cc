// Network addresses (no port): construction, prefix arithmetic and text.
// Prefix and mask checks are strict because ACLs built from a sloppy prefix would
// silently match more hosts than the administrator wrote.
#include <umo/netaddr.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/result.h>
#include <umo/sockaddr.h>

// Zeroes the whole of *na. Copied from a zero constant, the fixed size compiles
// to a few vector stores (a plain memset of it became a string instruction),
// and every request makes addresses.
static inline void clear(umo_netaddr_t *na) {
  static constexpr umo_netaddr_t kZero{};
  memcpy(na, &kZero, sizeof(*na));
}

// The address stays in network byte order, as in all the constructors here.
void umo_netaddr_fromin(umo_netaddr_t *na, const struct in_addr *ina) {
  clear(na);
  na->family = AF_INET;
  na->type.in = *ina;
}

void umo_netaddr_fromin6(umo_netaddr_t *na, const struct in6_addr *ina6) {
  clear(na);
  na->family = AF_INET6;
  na->type.in6 = *ina6;
}

umo_result_t umo_netaddr_frompath(umo_netaddr_t *na, const char *path) {
  REQUIRE(path != nullptr);
  size_t n = strlen(path);
  // A path of exactly the array size is refused too, since one byte must stay for the terminating
  // zero. That zero comes from clear(), as the memcpy below copies only the characters. On failure
  // *na is left untouched.
  if (n >= sizeof(na->type.un)) return UMO_R_NOSPACE;
  clear(na);
  na->family = AF_UNIX;
  memcpy(na->type.un, path, n);
  return UMO_R_SUCCESS;
}

void umo_netaddr_fromsockaddr(umo_netaddr_t *na, const umo_sockaddr_t *sa) {
  clear(na);
  na->family = sa->type.sa.sa_family;
  switch (na->family) {
    case AF_INET: na->type.in = sa->type.sin.sin_addr; break;
    case AF_INET6:
      na->type.in6 = sa->type.sin6.sin6_addr;
      // The scope id becomes the zone, so the same link-local address on two interfaces gives two
      // different addresses.
      na->zone = sa->type.sin6.sin6_scope_id;
      break;
    case AF_UNIX:
    {
      // sun_path need not be zero-terminated when it is full, hence strnlen. A path too long for
      // type.un is cut so that its last byte stays zero.
      size_t n = strnlen(sa->type.sunix.sun_path, sizeof(sa->type.sunix.sun_path));
      if (n >= sizeof(na->type.un)) n = sizeof(na->type.un) - 1;
      memcpy(na->type.un, sa->type.sunix.sun_path, n);
      break;
    }
    default: INSIST(0 && "unknown address family");
  }
}

void umo_netaddr_fromv4mapped(umo_netaddr_t *target, const umo_netaddr_t *source) {
  REQUIRE(source->family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&source->type.in6));
  struct in_addr in;
  memcpy(&in, &source->type.in6.s6_addr[12], 4);
  umo_netaddr_fromin(target, &in);
}

void umo_netaddr_any(umo_netaddr_t *na) {
  struct in_addr in = {htonl(INADDR_ANY)};
  umo_netaddr_fromin(na, &in);
}

void umo_netaddr_any6(umo_netaddr_t *na) { umo_netaddr_fromin6(na, &in6addr_any); }

void umo_netaddr_setzone(umo_netaddr_t *na, uint32_t zone) {
  REQUIRE(na->family == AF_INET6);
  na->zone = zone;
}

uint32_t umo_netaddr_getzone(const umo_netaddr_t *na) { return na->zone; }

// Zones must match exactly here, whereas umo_netaddr_eqprefix() lets a zero zone match any zone.
// Families other than these three never compare equal, even to themselves.
umo_boolean_t umo_netaddr_equal(const umo_netaddr_t *a, const umo_netaddr_t *b) {
  if (a->family != b->family) return UMO_FALSE;
  switch (a->family) {
    case AF_INET: return a->type.in.s_addr == b->type.in.s_addr;
    case AF_INET6:
      return a->zone == b->zone && memcmp(&a->type.in6, &b->type.in6, 16) == 0;
    case AF_UNIX: return strncmp(a->type.un, b->type.un, sizeof(a->type.un)) == 0;
    default: return UMO_FALSE;
  }
}

// Gives the prefix functions one view of both families: the address bytes in network order, so
// byte 0 holds the leading bits, plus the width in bits. Null means the family has no prefixes, as
// with Unix paths, and callers must test for it before reading.
static const unsigned char *addrbytes(const umo_netaddr_t *na, unsigned int *bits) {
  switch (na->family) {
    case AF_INET: *bits = 32; return (const unsigned char *)&na->type.in;
    case AF_INET6: *bits = 128; return na->type.in6.s6_addr;
    default: *bits = 0; return nullptr;
  }
}

umo_boolean_t umo_netaddr_eqprefix(const umo_netaddr_t *a, const umo_netaddr_t *b,
                                   unsigned int prefixlen) {
  if (a->family != b->family) return UMO_FALSE;
  // A zone of 0 means unspecified and matches any zone; only two different non-zero zones rule out
  // a match.
  if (a->family == AF_INET6 && a->zone != 0 && b->zone != 0 && a->zone != b->zone)
    return UMO_FALSE;
  unsigned int bits;
  const unsigned char *pa = addrbytes(a, &bits);
  const unsigned char *pb = addrbytes(b, &bits);
  if (pa == nullptr) return UMO_FALSE;
  // A longer prefix is treated as a full match rather than an error: 40 on IPv4 compares all 32
  // bits. A prefix of 0 compares no address bits.
  if (prefixlen > bits) prefixlen = bits;
  unsigned int nbytes = prefixlen / 8, nbits = prefixlen % 8;
  if (memcmp(pa, pb, nbytes) != 0) return UMO_FALSE;
  // Besides being a shortcut, this keeps a full-length prefix from reading pa[nbytes], which would
  // lie one past the address.
  if (nbits == 0) return UMO_TRUE;
  // For a /20, nbytes is 2 and nbits is 4, so the mask is 0xf0 and only the top half of the third
  // byte is compared.
  unsigned char mask = (unsigned char)(0xff << (8 - nbits));
  return (pa[nbytes] & mask) == (pb[nbytes] & mask);
}

umo_result_t umo_netaddr_masktoprefixlen(const umo_netaddr_t *mask, unsigned int *lenp) {
  REQUIRE(lenp != nullptr);
  unsigned int bits;
  const unsigned char *p = addrbytes(mask, &bits);
  if (p == nullptr) return UMO_R_FAMILYNOSUPPORT;
  unsigned int len = 0, i = 0;
  // Leading all-ones bytes, then one partial byte of leading ones, then zeros.
  for (; i < bits / 8 && p[i] == 0xff; i++) len += 8;
  if (i < bits / 8) {
    unsigned char c = p[i];
    while (c & 0x80) {
      len++;
      c = (unsigned char)(c << 1);
    }
    // The leading ones have been shifted out, so a bit still set means a gap within the byte: 0xf4
    // leaves 0x40.
    if (c != 0) return UMO_R_MASKNOTCONTIG;
    for (i++; i < bits / 8; i++)
      if (p[i] != 0) return UMO_R_MASKNOTCONTIG;
  }
  *lenp = len;
  return UMO_R_SUCCESS;
}

// The inverse of umo_netaddr_masktoprefixlen(). A length beyond the family's width is an error
// here, not clamped, and *mask is unchanged on failure.
umo_result_t umo_netaddr_prefixtomask(umo_netaddr_t *mask, unsigned int family,
                                      unsigned int prefixlen) {
  unsigned int bits = family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0;
  if (bits == 0) return UMO_R_FAMILYNOSUPPORT;
  if (prefixlen > bits) return UMO_R_RANGE;
  memset(mask, 0, sizeof(*mask));
  mask->family = family;
  unsigned char *p = family == AF_INET ? (unsigned char *)&mask->type.in : mask->type.in6.s6_addr;
  for (unsigned int i = 0; i < prefixlen / 8; i++) p[i] = 0xff;
  // A /20 puts 0xf0 in byte 2. The test also prevents a write past the address when the prefix
  // covers all of it.
  if (prefixlen % 8) p[prefixlen / 8] = (unsigned char)(0xff << (8 - prefixlen % 8));
  return UMO_R_SUCCESS;
}

umo_result_t umo_netaddr_prefixok(const umo_netaddr_t *na, unsigned int prefixlen) {
  unsigned int bits;
  const unsigned char *p = addrbytes(na, &bits);
  if (p == nullptr) return UMO_R_FAMILYNOSUPPORT;
  if (prefixlen > bits) return UMO_R_RANGE;
  unsigned int byte = prefixlen / 8, nbits = prefixlen % 8;
  if (nbits != 0) {
    if (p[byte] & (0xff >> nbits)) return UMO_R_FAILURE;
    byte++;
  }
  for (; byte < bits / 8; byte++)
    if (p[byte] != 0) return UMO_R_FAILURE;
  return UMO_R_SUCCESS;
}

umo_boolean_t umo_netaddr_ismulticast(const umo_netaddr_t *na) {
  switch (na->family) {
    // IN_MULTICAST expects host byte order, hence the ntohl.
    case AF_INET: return IN_MULTICAST(ntohl(na->type.in.s_addr));
    case AF_INET6: return IN6_IS_ADDR_MULTICAST(&na->type.in6);
    default: return UMO_FALSE;
  }
}

umo_boolean_t umo_netaddr_isexperimental(const umo_netaddr_t *na) {
  return na->family == AF_INET && (ntohl(na->type.in.s_addr) & 0xf0000000u) == 0xf0000000u;
}

umo_boolean_t umo_netaddr_islinklocal(const umo_netaddr_t *na) {
  return na->family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&na->type.in6);
}

umo_boolean_t umo_netaddr_issitelocal(const umo_netaddr_t *na) {
  return na->family == AF_INET6 && IN6_IS_ADDR_SITELOCAL(&na->type.in6);
}

umo_boolean_t umo_netaddr_isloopback(const umo_netaddr_t *na) {
  switch (na->family) {
    case AF_INET: return (ntohl(na->type.in.s_addr) >> 24) == 127;
    case AF_INET6: return IN6_IS_ADDR_LOOPBACK(&na->type.in6);
    default: return UMO_FALSE;
  }
}

umo_boolean_t umo_netaddr_isv4mapped(const umo_netaddr_t *na) {
  return na->family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&na->type.in6);
}

// Writes the text into buf (size >= UMO_NETADDR_FORMATSIZE or the Unix path
// length); returns its length, or -1 for an unknown family.
static int netaddr_text(const umo_netaddr_t *na, char *buf, size_t size) {
  switch (na->family) {
    case AF_INET:
      if (inet_ntop(AF_INET, &na->type.in, buf, (socklen_t)size) == nullptr) return -1;
      return (int)strlen(buf);
    case AF_INET6: {
      if (inet_ntop(AF_INET6, &na->type.in6, buf, (socklen_t)size) == nullptr) return -1;
      size_t n = strlen(buf);
      if (na->zone != 0) n += (size_t)snprintf(buf + n, size - n, "%%%u", na->zone);
      return (int)n;
    }
    case AF_UNIX: return snprintf(buf, size, "%.*s", (int)sizeof(na->type.un), na->type.un);
    default: return -1;
  }
}

umo_result_t umo_netaddr_totext(const umo_netaddr_t *na, umo_buffer_t *target) {
  char text[sizeof(na->type.un) + UMO_NETADDR_FORMATSIZE];
  int n = netaddr_text(na, text, sizeof(text));
  if (n < 0) return UMO_R_FAILURE;
  // The text goes in whole or not at all, and without a terminating zero.
  if ((unsigned int)n > umo_buffer_availablelength(target)) return UMO_R_NOSPACE;
  umo_buffer_putmem(target, (const unsigned char *)text, (unsigned int)n);
  return UMO_R_SUCCESS;
}

// Meant for messages: it cannot fail, cuts the text to fit and always terminates it, which is why
// size must be at least 1.
void umo_netaddr_format(const umo_netaddr_t *na, char *buf, unsigned int size) {
  REQUIRE(size > 0);
  char text[sizeof(na->type.un) + UMO_NETADDR_FORMATSIZE];
  int n = netaddr_text(na, text, sizeof(text));
  if (n < 0) snprintf(buf, size, "<unknown address, family %u>", na->family);
  else snprintf(buf, size, "%s", text);
}
