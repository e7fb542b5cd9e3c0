#pragma once
// Network addresses without a port: IPv4, IPv6 (with a zone, the interface index of
// a scoped address) and Unix-domain paths. ACLs, interface scans and log lines work
// on these; socket addresses (umo/sockaddr.h) add the port.
#include <netinet/in.h>
#include <sys/un.h>

#include <umo/types.h>

struct umo_netaddr {
  unsigned int family;  // AF_INET, AF_INET6 or AF_UNIX
  union {
    struct in_addr in;
    struct in6_addr in6;
    char un[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
  } type;
  uint32_t zone;  // IPv6 scope (interface index); 0 when none
};

// Longest text of format/totext: an IPv6 address with "%zone".
#define UMO_NETADDR_FORMATSIZE (INET6_ADDRSTRLEN + 11)

void umo_netaddr_fromin(umo_netaddr_t *na, const struct in_addr *ina);
void umo_netaddr_fromin6(umo_netaddr_t *na, const struct in6_addr *ina6);
// 19 when the path does not fit sun_path.
umo_result_t umo_netaddr_frompath(umo_netaddr_t *na, const char *path);
void umo_netaddr_fromsockaddr(umo_netaddr_t *na, const umo_sockaddr_t *sa);
// The IPv4 address inside an IPv4-mapped IPv6 address (REQUIREs one).
void umo_netaddr_fromv4mapped(umo_netaddr_t *target, const umo_netaddr_t *source);
// The any-address of the family: 0.0.0.0 or ::.
void umo_netaddr_any(umo_netaddr_t *na);
void umo_netaddr_any6(umo_netaddr_t *na);

void umo_netaddr_setzone(umo_netaddr_t *na, uint32_t zone);
uint32_t umo_netaddr_getzone(const umo_netaddr_t *na);

// Same family, address and zone.
umo_boolean_t umo_netaddr_equal(const umo_netaddr_t *a, const umo_netaddr_t *b);
// Same family and the first `prefixlen` bits equal (zones must match for IPv6
// when both are set).
umo_boolean_t umo_netaddr_eqprefix(const umo_netaddr_t *a, const umo_netaddr_t *b,
                                   unsigned int prefixlen);
// A netmask as a prefix length: 37 (bad netmask) when the mask is not contiguous,
// 48 for a family without masks.
umo_result_t umo_netaddr_masktoprefixlen(const umo_netaddr_t *mask, unsigned int *lenp);
// Builds the netmask of a prefix length; 41 when longer than the family allows.
umo_result_t umo_netaddr_prefixtomask(umo_netaddr_t *mask, unsigned int family,
                                      unsigned int prefixlen);
// Whether address/prefixlen is a proper prefix: 41 when prefixlen exceeds the
// family's bits, 25 when bits beyond the prefix are set, 48 for other families.
umo_result_t umo_netaddr_prefixok(const umo_netaddr_t *na, unsigned int prefixlen);

umo_boolean_t umo_netaddr_ismulticast(const umo_netaddr_t *na);
umo_boolean_t umo_netaddr_isexperimental(const umo_netaddr_t *na);  // 240.0.0.0/4
umo_boolean_t umo_netaddr_islinklocal(const umo_netaddr_t *na);     // fe80::/10
umo_boolean_t umo_netaddr_issitelocal(const umo_netaddr_t *na);     // fec0::/10
umo_boolean_t umo_netaddr_isloopback(const umo_netaddr_t *na);      // 127/8, ::1
umo_boolean_t umo_netaddr_isv4mapped(const umo_netaddr_t *na);      // ::ffff:0:0/96

// Text without a port: "192.0.2.1", "fe80::1%2", the Unix path. totext appends to
// the buffer (19 when it does not fit, buffer unchanged); format writes into buf,
// always terminated, truncated when short.
umo_result_t umo_netaddr_totext(const umo_netaddr_t *na, umo_buffer_t *target);
void umo_netaddr_format(const umo_netaddr_t *na, char *buf, unsigned int size);
