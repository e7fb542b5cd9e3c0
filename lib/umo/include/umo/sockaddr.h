#pragma once
// Socket addresses: an IPv4, IPv6 or Unix-domain address with its port (or path)
// and the length the kernel calls take. Records carry a list link so callers can
// keep lists of them without a wrapper.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <umo/list.h>
#include <umo/types.h>

struct umo_sockaddr {
  union {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_un sunix;
  } type;
  unsigned int length;  // of the sockaddr in `type`
  UMO_LINK(struct umo_sockaddr) link;
};

// *src into *dst as far as its address reaches: for IPv4 and IPv6 the
// sockaddr_in6's room of the record (a few vector moves instead of the whole
// Unix-path-sized record), any other family whole; and the length. dst's list
// link and the rest of its record are left as they were: nothing reads a
// record past its family's address (comparisons, hashes, formatting and the
// kernel calls go by family and length).
[[gnu::always_inline]] inline void umo_sockaddr_copy(umo_sockaddr_t *dst,
                                                    const umo_sockaddr_t *src) {
  sa_family_t family = src->type.sa.sa_family;
  if (family == AF_INET || family == AF_INET6)
    memcpy(&dst->type, &src->type, sizeof(src->type.sin6));
  else
    memcpy(&dst->type, &src->type, sizeof(src->type));
  dst->length = src->length;
}

// Enough for any "address#port" text, IPv6 with "%scope".
#define UMO_SOCKADDR_FORMATSIZE (INET6_ADDRSTRLEN + 11 + 6 + 1)

void umo_sockaddr_fromin(umo_sockaddr_t *sa, const struct in_addr *ina, in_port_t port);
void umo_sockaddr_fromin6(umo_sockaddr_t *sa, const struct in6_addr *ina6, in_port_t port);
// An IPv6 socket address holding the IPv4-mapped form of ina (::ffff:a.b.c.d).
void umo_sockaddr_v6fromin(umo_sockaddr_t *sa, const struct in_addr *ina, in_port_t port);
// From a network address; its IPv6 zone becomes the scope id.
void umo_sockaddr_fromnetaddr(umo_sockaddr_t *sa, const umo_netaddr_t *na, in_port_t port);
// A Unix-domain address; 19 when the path is longer than sun_path holds.
umo_result_t umo_sockaddr_frompath(umo_sockaddr_t *sa, const char *path);
// From a kernel sockaddr of the given length (IPv4, IPv6 or Unix); 48 for
// another family, 19 when salen is larger than the record.
umo_result_t umo_sockaddr_fromsa(umo_sockaddr_t *sa, const struct sockaddr *s, unsigned int salen);
// Any-address with port 0.
void umo_sockaddr_any(umo_sockaddr_t *sa);
void umo_sockaddr_any6(umo_sockaddr_t *sa);
void umo_sockaddr_anyofpf(umo_sockaddr_t *sa, int pf);

// Same family, address, port and (IPv6) scope.
umo_boolean_t umo_sockaddr_equal(const umo_sockaddr_t *a, const umo_sockaddr_t *b);
// Same family and address (and scope); ports ignored.
umo_boolean_t umo_sockaddr_eqaddr(const umo_sockaddr_t *a, const umo_sockaddr_t *b);
// Same family and the first `prefixlen` bits of the address equal.
umo_boolean_t umo_sockaddr_eqaddrprefix(const umo_sockaddr_t *a, const umo_sockaddr_t *b,
                                        unsigned int prefixlen);
// Hash of address (and port unless address_only) for tables keyed by peers.
unsigned int umo_sockaddr_hash(const umo_sockaddr_t *sa, umo_boolean_t address_only);

in_port_t umo_sockaddr_getport(const umo_sockaddr_t *sa);
void umo_sockaddr_setport(umo_sockaddr_t *sa, in_port_t port);
// PF_INET, PF_INET6 or PF_UNIX.
int umo_sockaddr_pf(const umo_sockaddr_t *sa);

umo_boolean_t umo_sockaddr_ismulticast(const umo_sockaddr_t *sa);
umo_boolean_t umo_sockaddr_isexperimental(const umo_sockaddr_t *sa);
umo_boolean_t umo_sockaddr_islinklocal(const umo_sockaddr_t *sa);
umo_boolean_t umo_sockaddr_issitelocal(const umo_sockaddr_t *sa);
umo_boolean_t umo_sockaddr_isloopback(const umo_sockaddr_t *sa);
// True for 0.0.0.0 and :: (any port).
umo_boolean_t umo_sockaddr_isany(const umo_sockaddr_t *sa);

// "192.0.2.1#53", "fe80::1%2#53", the Unix path. totext appends to the buffer
// (19 when it does not fit, buffer unchanged); format writes into buf, always
// terminated, truncated when short.
umo_result_t umo_sockaddr_totext(const umo_sockaddr_t *sa, umo_buffer_t *target);
void umo_sockaddr_format(const umo_sockaddr_t *sa, char *buf, unsigned int size);
