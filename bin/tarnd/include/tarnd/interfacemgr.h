#pragma once
// The interface manager: finds the machine's addresses, matches them against the
// listen-on lists and keeps one listening interface per matching (address, port).
// Each interface has up to 128 UDP sockets in one SO_REUSEPORT group, each read by
// one client on its own task (so each socket lives on one loop and a UDP answer
// never changes thread), and one TCP listening socket.
// Where the kernel can keep an IPv6 socket off IPv4 and report each datagram's
// destination, one wildcard interface on :: serves every IPv6 address of a
// listen-on-v6 element that matches any address.
//
// Scans, adjusts and shutdown run on the server task in exclusive mode.
#include <mutex>

#include <umo/list.h>
#include <umo/netaddr.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/acl.h>
#include <tarnd/types.h>

typedef struct ns_interface ns_interface_t;
typedef struct ns_clientmgr ns_clientmgr_t;
typedef struct ns_listenaddr ns_listenaddr_t;

#define NS_INTERFACE_MAXUDP 128

struct ns_interface {
  unsigned int magic;  // "I:-)"
  ns_interfacemgr_t *mgr;
  std::mutex lock;
  int references;
  unsigned int generation;
  umo_sockaddr_t addr;
  umo_netaddr_t netaddr;  // addr as a network address (a request's destination)
  bool anyaddr;
  char name[32];
  umo_socket_t *udpsocket[NS_INTERFACE_MAXUDP];
  int nudpdispatch;
  umo_socket_t *tcpsocket;
  int ntcptarget;
  int ntcpcurrent;
  int ntcpoverquota;  // connections served past the tcp-clients quota (at most one)
  ns_clientmgr_t *clientmgr;
  UMO_LINK(ns_interface_t) link;
};

umo_result_t ns_interfacemgr_create(umo_mem_t *mctx, umo_taskmgr_t *taskmgr,
                                    umo_socketmgr_t *socketmgr, dns_dispatchmgr_t *dispatchmgr,
                                    ns_interfacemgr_t **mgrp);
void ns_interfacemgr_attach(ns_interfacemgr_t *source, ns_interfacemgr_t **target);
void ns_interfacemgr_detach(ns_interfacemgr_t **mgrp);
void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr);
void ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose);
void ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose);
void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value);
dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr);
bool ns_interfacemgr_listeningon(ns_interfacemgr_t *mgr, const umo_sockaddr_t *addr);

void ns_interface_attach(ns_interface_t *source, ns_interface_t **target);
void ns_interface_detach(ns_interface_t **targetp);
void ns_interface_shutdown(ns_interface_t *ifp);
