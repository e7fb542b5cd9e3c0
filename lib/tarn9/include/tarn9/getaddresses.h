#pragma once
// Host names and address texts to socket addresses, for the tools that take a
// server on their command line. Blocking: callers that run an application
// loop block it around the call (umo_app_block / umo_app_unblock).
#include <netinet/in.h>

#include <umo/sockaddr.h>
#include <umo/types.h>

// A numeric IPv4 or IPv6 address (IPv6 with "%scope": an interface name or
// number) is taken as it is; anything else is looked up with getaddrinfo.
// Only families the network probes allow (umo_net_probeipv4/6, -4/-6) are
// returned. Fills at most addrsize entries with the given port (the rest are
// dropped) and sets *addrcount. Names under "invalid." never resolve.
//   0        at least one address
//   23       the name does not exist (or has no address)
//   48       no allowed family answers (or a numeric address of a disabled family)
//   25       anything else (resolver failure, bad scope)
umo_result_t tarn9_getaddresses(const char *hostname, in_port_t port, umo_sockaddr_t *addrs,
                                int addrsize, int *addrcount);
