// Reverse-mapping names: the address bytes reversed as decimal labels under
// in-addr.arpa, or as hexadecimal nibbles under ip6.arpa (ip6.int on request).
#include <dns/byaddr.h>

#include <sys/socket.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/buffer.h>

#include <dns/name.h>
#include <dns/result.h>

umo_result_t dns_byaddr_createptrname3(int family, const unsigned char *addr, unsigned int options,
                                       dns_name_t *name) {
  REQUIRE(addr != nullptr && DNS_NAME_VALID(name));
  // Built straight in wire form: at most 32 nibble labels plus the suffix.
  unsigned char wire[DNS_NAME_MAXWIRE];
  unsigned int n = 0;
  const char *suffix;
  if (family == AF_INET) {
    for (int i = 3; i >= 0; i--) {
      unsigned int v = addr[i];
      unsigned char digits[3];
      unsigned int nd = 0;
      // The digits come out backwards: 192 gives 2, 9, 1, and the loop below writes them as 1, 9,
      // 2 after the length 3. Testing at the end gives a zero byte its label "0".
      do {
        digits[nd++] = (unsigned char)('0' + v % 10);
        v /= 10;
      } while (v > 0);
      wire[n++] = (unsigned char)nd;
      while (nd > 0) wire[n++] = digits[--nd];
    }
    suffix = "\007in-addr\004arpa";
  } else if (family == AF_INET6) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 15; i >= 0; i--) {
      // The low nibble goes first because the whole address is reversed: byte 0x2f becomes f.2.
      wire[n++] = 1;
      wire[n++] = (unsigned char)hex[addr[i] & 0xf];
      wire[n++] = 1;
      wire[n++] = (unsigned char)hex[addr[i] >> 4];
    }
    suffix = (options & DNS_BYADDROPT_IPV6INT) ? "\003ip6\003int" : "\003ip6\004arpa";
  } else {
    return UMO_R_FAMILYNOSUPPORT;
  }
  // The string's terminating zero doubles as the root label. The longest result takes 32 * 2 + 10
  // = 74 bytes.
  size_t slen = strlen(suffix) + 1;  // with the root label
  memcpy(wire + n, suffix, slen);
  n += (unsigned int)slen;

  umo_region_t r = {wire, n};
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  dns_name_fromregion(&tmp, &r);
  return dns_name_copy(&tmp, name);
}

umo_result_t dns_byaddr_createptrname2(const umo_netaddr_t *address, unsigned int options,
                                       dns_name_t *name) {
  REQUIRE(address != nullptr);
  if (address->family == AF_INET)
    return dns_byaddr_createptrname3(AF_INET, (const unsigned char *)&address->type.in, options,
                                     name);
  if (address->family == AF_INET6)
    return dns_byaddr_createptrname3(AF_INET6, (const unsigned char *)&address->type.in6, options,
                                     name);
  return UMO_R_FAMILYNOSUPPORT;
}
