#pragma once
// Peers: the per-server settings of `server` statements (an address prefix and
// what to do when talking to servers inside it). A peer list is built once per
// configuration load and then only read; the most specific prefix that holds an
// address decides.
#include <atomic>

#include <umo/list.h>
#include <umo/netaddr.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>
#include <dns/view.h>  // dns_transfer_format_t

typedef struct dns_peer dns_peer_t;
typedef struct dns_peerlist dns_peerlist_t;

#define DNS_PEER_MAGIC UMO_MAGIC('S', 'E', 'r', 'v')
#define DNS_PEERLIST_MAGIC UMO_MAGIC('s', 'e', 'R', 'v')

umo_result_t dns_peerlist_new(umo_mem_t *mctx, dns_peerlist_t **listp);
void dns_peerlist_attach(dns_peerlist_t *source, dns_peerlist_t **targetp);
void dns_peerlist_detach(dns_peerlist_t **listp);
// The list keeps its own reference to the peer.
void dns_peerlist_addpeer(dns_peerlist_t *peers, dns_peer_t *peer);
// The peer whose prefix holds addr, the longest prefix first (attached); 23.
umo_result_t dns_peerlist_peerbyaddr(dns_peerlist_t *peers, const umo_netaddr_t *addr,
                                     dns_peer_t **peerp);
// Same for a socket address (the port is ignored).
umo_result_t dns_peerlist_peerbysockaddr(dns_peerlist_t *peers, const umo_sockaddr_t *addr,
                                         dns_peer_t **peerp);

// A peer for one host (all address bits) or for a prefix.
umo_result_t dns_peer_new(umo_mem_t *mctx, const umo_netaddr_t *addr, dns_peer_t **peerp);
umo_result_t dns_peer_newprefix(umo_mem_t *mctx, const umo_netaddr_t *addr,
                                unsigned int prefixlen, dns_peer_t **peerp);
void dns_peer_attach(dns_peer_t *source, dns_peer_t **targetp);
void dns_peer_detach(dns_peer_t **peerp);

// Setters answer 0; getters answer 23 when the value was never set.
umo_result_t dns_peer_setbogus(dns_peer_t *peer, bool newval);
umo_result_t dns_peer_getbogus(dns_peer_t *peer, bool *retval);
umo_result_t dns_peer_setprovideixfr(dns_peer_t *peer, bool newval);
umo_result_t dns_peer_getprovideixfr(dns_peer_t *peer, bool *retval);
umo_result_t dns_peer_setrequestixfr(dns_peer_t *peer, bool newval);
umo_result_t dns_peer_getrequestixfr(dns_peer_t *peer, bool *retval);
umo_result_t dns_peer_setrequestnsid(dns_peer_t *peer, bool newval);
umo_result_t dns_peer_getrequestnsid(dns_peer_t *peer, bool *retval);
// Whether the server speaks EDNS (the `edns` switch).
umo_result_t dns_peer_setsupportedns(dns_peer_t *peer, bool newval);
umo_result_t dns_peer_getsupportedns(dns_peer_t *peer, bool *retval);
umo_result_t dns_peer_setudpsize(dns_peer_t *peer, uint16_t udpsize);
umo_result_t dns_peer_getudpsize(dns_peer_t *peer, uint16_t *udpsize);
umo_result_t dns_peer_setmaxudp(dns_peer_t *peer, uint16_t maxudp);
umo_result_t dns_peer_getmaxudp(dns_peer_t *peer, uint16_t *maxudp);
umo_result_t dns_peer_settransfers(dns_peer_t *peer, uint32_t newval);
umo_result_t dns_peer_gettransfers(dns_peer_t *peer, uint32_t *retval);
// 0 one-answer, 1 many-answers.
umo_result_t dns_peer_settransferformat(dns_peer_t *peer, dns_transfer_format_t newval);
umo_result_t dns_peer_gettransferformat(dns_peer_t *peer, dns_transfer_format_t *retval);
// The TSIG key name (text, made absolute); a name that does not parse fails.
umo_result_t dns_peer_setkeybycharp(dns_peer_t *peer, const char *keyval);
umo_result_t dns_peer_setkey(dns_peer_t *peer, dns_name_t **keyval);  // takes the name over
// *retval points at the peer's name (valid while the peer lives).
umo_result_t dns_peer_getkey(dns_peer_t *peer, dns_name_t **retval);
// NULL clears.
umo_result_t dns_peer_settransfersource(dns_peer_t *peer, const umo_sockaddr_t *source);
umo_result_t dns_peer_gettransfersource(dns_peer_t *peer, umo_sockaddr_t *source);
umo_result_t dns_peer_setnotifysource(dns_peer_t *peer, const umo_sockaddr_t *source);
umo_result_t dns_peer_getnotifysource(dns_peer_t *peer, umo_sockaddr_t *source);
umo_result_t dns_peer_setquerysource(dns_peer_t *peer, const umo_sockaddr_t *source);
umo_result_t dns_peer_getquerysource(dns_peer_t *peer, umo_sockaddr_t *source);
