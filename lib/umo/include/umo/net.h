#pragma once
// What the machine's network stack offers (probed once, remembered), the switches
// that turn a family off (-4, -6), address text conversion and the UDP port range.
#include <netinet/in.h>

#include <umo/types.h>

// Probes: 0 (success) when the facility is there, 27 (not implemented) when not.
// The first call per facility creates a socket to find out; later calls answer
// from memory. A disabled family answers 27 whatever the machine offers.
umo_result_t umo_net_probeipv4(void);
// Creates and binds an AF_INET6 socket on ::1.
umo_result_t umo_net_probeipv6(void);
// IPV6_V6ONLY can be set (so [::] and 0.0.0.0 listeners coexist).
umo_result_t umo_net_probe_ipv6only(void);
// IPV6_RECVPKTINFO can be set (wildcard listeners learn the destination).
umo_result_t umo_net_probe_ipv6pktinfo(void);
umo_result_t umo_net_probeunix(void);

void umo_net_disableipv4(void);
void umo_net_disableipv6(void);
void umo_net_enableipv4(void);
void umo_net_enableipv6(void);

// inet_pton/inet_ntop for AF_INET and AF_INET6: pton returns 1 on success, 0 for
// bad text, -1 for an unknown family; ntop returns dst or NULL (errno ENOSPC).
int umo_net_pton(int af, const char *src, void *dst);
const char *umo_net_ntop(int af, const void *src, char *dst, unsigned int size);

// The ephemeral port range for UDP of family af, read from
// /proc/sys/net/ipv4/ip_local_port_range (the kernel uses it for both families);
// 1024-65535 when it cannot be read. Always success.
umo_result_t umo_net_getudpportrange(int af, in_port_t *low, in_port_t *high);
