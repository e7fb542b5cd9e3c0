#pragma once
// Reverse-mapping names for addresses: "d.c.b.a.in-addr.arpa." for IPv4, one label
// per nibble under "ip6.arpa." (or the deprecated "ip6.int.") for IPv6.
#include <umo/netaddr.h>
#include <umo/types.h>

#include <dns/types.h>

#define DNS_BYADDROPT_IPV6NIBBLE 0x0001u  // accepted for compatibility; nibbles are the only form
#define DNS_BYADDROPT_IPV6INT 0x0002u     // IPv6 under ip6.int instead of ip6.arpa

// Writes the reverse name of address into name (its dedicated buffer, e.g. a
// dns_fixedname_t). 48 for a family other than IPv4 and IPv6.
umo_result_t dns_byaddr_createptrname2(const umo_netaddr_t *address, unsigned int options,
                                       dns_name_t *name);
// Same for raw address bytes: family AF_INET (4 bytes) or AF_INET6 (16 bytes).
umo_result_t dns_byaddr_createptrname3(int family, const unsigned char *addr,
                                       unsigned int options, dns_name_t *name);
