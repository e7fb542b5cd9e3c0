#pragma once
// Clients: one request context each, with its own task. A UDP client owns one of
// its interface's UDP sockets for good and reads, answers and sends on that
// socket's loop; a TCP client accepts one connection on the interface's listener
// and serves its requests one after the other. The request message is turned in
// place into the reply; per-request temporaries come from the client's arena,
// which is reset when the client goes back to waiting.
#include <atomic>

#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/list.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/types.h>

#include <dns/fixedname.h>
#include <dns/message.h>
#include <tarnd/interfacemgr.h>
#include <tarnd/query.h>
#include <tarnd/types.h>

#define NS_CLIENT_MAGIC UMO_MAGIC('N', 'S', 'C', 'c')
#define NS_CLIENT_VALID(c) UMO_MAGIC_VALID(c, NS_CLIENT_MAGIC)

typedef enum {
  NS_CLIENTSTATE_FREED = 0,
  NS_CLIENTSTATE_INACTIVE = 1,
  NS_CLIENTSTATE_READY = 2,
  NS_CLIENTSTATE_READING = 3,
  NS_CLIENTSTATE_WORKING = 4,
  NS_CLIENTSTATE_RECURSING = 5,
} ns_clientstate_t;

// Attribute bits.
#define NS_CLIENTATTR_TCP 0x00001u
#define NS_CLIENTATTR_RA 0x00002u
#define NS_CLIENTATTR_PKTINFO 0x00004u
#define NS_CLIENTATTR_MULTICAST 0x00008u
#define NS_CLIENTATTR_WANTDNSSEC 0x00010u
#define NS_CLIENTATTR_WANTNSID 0x00020u
#define NS_CLIENTATTR_FILTER_AAAA 0x00040u

#define NS_CLIENT_UDPBUFSIZE 4096u
#define NS_CLIENT_TCPBUFSIZE 65535u  // the largest TCP message, either way
// What a TCP connection keeps for its requests between them: a larger request
// gets a buffer of its own while it is read and served.
#define NS_CLIENT_TCPRECVSIZE 512u

typedef struct ns_client ns_client_t;

struct ns_clientmgr {
  unsigned int magic;  // "NSCm"
  umo_mem_t *mctx;
  umo_taskmgr_t *taskmgr;
  umo_timermgr_t *timermgr;
  std::mutex lock;
  bool exiting;
  UMO_LIST(ns_client_t) clients;
};

struct ns_client {
  unsigned int magic;
  umo_mem_t *mctx;
  ns_clientmgr_t *manager;
  ns_clientstate_t state;
  int nreads;
  int nsends;
  int nrecvs;
  int naccepts;
  int nctls;  // start events on their way to the client's task
  bool shuttingdown;
  unsigned int attributes;
  umo_task_t *task;
  umo_timer_t *timer;  // TCP: the idle limit of a connection waiting for a request
  // Detached clients (tests, fuzzing): replies go here instead of to a socket.
  void (*sendhook)(void *arg, const umo_region_t *reply);
  void *sendhookarg;
  dns_view_t *view;
  dns_view_t *parkedview;  // UDP: the last request's view, kept for the next one of a burst
  dns_message_t *message;
  umo_arena_t *arena;
  ns_interface_t *interface;
  umo_socket_t *udpsocket;     // UDP: the socket this client reads, attached
  umo_socket_t *tcplistener;   // TCP: the interface's listener, attached
  umo_socket_t *tcpsocket;     // TCP: the accepted connection
  umo_socketevent_t *recvevent;  // preallocated UDP receive event
  umo_socketevent_t *sendevent;  // preallocated send event (UDP and TCP)
  dns_rdataset_t *opt;           // the reply's OPT record, built at intake
  umo_quota_t *tcpquota;         // TCP: the server's tcp-clients quota, when held
  bool tcpoverquota;             // TCP: this connection is the interface's one past the quota
  bool mortal;                   // UDP: replaced while it waited; it retires after its request
  struct {
    umo_sockaddr_t addr;
    umo_stdtime_t time;
    dns_messageid_t id;
  } formerrcache;  // the last FORMERR sent, against error loops
  unsigned char *recvbuf;        // UDP: 4096 bytes; TCP: 512, for small requests
  unsigned int recvbuflen;
  unsigned char tcplenbuf[2];
  unsigned int tcpmsglen;
  unsigned int tcpmsgread;       // TCP: bytes of the request read so far
  unsigned char *tcpmsgbuf;      // TCP: the request's buffer, recvbuf or a larger one
  unsigned int tcpmsgbuflen;
  umo_sockaddr_t peeraddr;
  bool peeraddr_valid;
  umo_netaddr_t peernetaddr;     // peeraddr as a network address, for ACLs (from intake on)
  bool debugging;                // debug lines may be logged (checked once per request)
  // This thread's block of the server's counters, looked up when the request
  // came in (null: the server keeps none).
  umo_statsblock_t *nsstats;
  umo_netaddr_t destaddr;
  umo_sockaddr_t destsockaddr;
  // The interface whose own address destaddr and destsockaddr hold (they do
  // not change between its requests); null when they came from elsewhere.
  const ns_interface_t *destfrom;
  struct in6_pktinfo pktinfo;
  umo_stdtime_t now;
  umo_time_t requesttime;
  uint16_t udpsize;
  uint16_t extflags;
  int16_t ednsversion;  // -1: no EDNS
  dns_name_t signername;  // the signer of the request, valid when signer != NULL
  dns_name_t *signer;
  dns_fixedname_t signerfixed;
  ns_query_t query;
  UMO_LINK(ns_client_t) link;
};

umo_result_t ns_clientmgr_create(umo_mem_t *mctx, umo_taskmgr_t *taskmgr,
                                 umo_timermgr_t *timermgr, ns_clientmgr_t **managerp);
void ns_clientmgr_destroy(ns_clientmgr_t **managerp);
// n clients on the interface: UDP client i reads the interface's UDP socket i; TCP
// clients accept on its listener.
umo_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n,
                                        ns_interface_t *ifp, bool tcp);

// A client with no task, socket or manager, for tests and fuzzing: requests are
// handed in with ns_client_detachedrequest and every reply goes to sendhook.
// ifp supplies the destination address; the server object must be set up.
umo_result_t ns_client_createdetached(umo_mem_t *mctx, ns_interface_t *ifp,
                                      void (*sendhook)(void *arg, const umo_region_t *reply),
                                      void *arg, ns_client_t **clientp);
// Takes one UDP request from peer through the whole intake and answer road.
void ns_client_detachedrequest(ns_client_t *client, const umo_sockaddr_t *peer,
                               const unsigned char *data, unsigned int length);
void ns_client_destroydetached(ns_client_t **clientp);
// What a UDP listener's batch hook runs on the datagrams still to come: their
// question names go to the first view's zones as look-up hints (at most 32; any
// bytes may come in, what is not a plain query is skipped).
void ns_client_batchhint(const umo_region_t *datagrams, unsigned int n);

// Renders the client's message (the reply) and sends it, then waits again.
void ns_client_send(ns_client_t *client);
// Answers the request with the rcode of result (FORMERR replies lose the question).
void ns_client_error(ns_client_t *client, umo_result_t result);
// Sends the wire form message was parsed from, with the id of the client's request.
void ns_client_sendraw(ns_client_t *client, dns_message_t *message);
// Source ports that are never answered (1: drop the request; 2: drop only FORMERR
// replies; 0: none).
int ns_client_dropport(in_port_t port);
// Ends the current request (no reply when none was sent) and waits for the next.
// A UDP client that must wait (for a fetch) hands its socket to a new client, so
// the socket keeps being read; the waiting client retires after its request. Does
// nothing for TCP or for a client already replaced.
umo_result_t ns_client_replace(ns_client_t *client);
void ns_client_next(ns_client_t *client, umo_result_t result);
// Copies name into storage that lives until the request ends.
dns_name_t *ns_client_newname(ns_client_t *client, const dns_name_t *name);
// The peer as text ("address#port"), or "@" and the object's address before one is known.
void ns_client_name(ns_client_t *client, char *buf, size_t size);
void ns_client_log(ns_client_t *client, umo_logcategory_t *category, umo_logmodule_t *module,
                   int level, const char *fmt, ...) __attribute__((format(printf, 5, 6)));
// ACL check of an address (NULL: the peer's) with the request's signer: success,
// or REFUSED when the ACL does not match positively (no ACL: default_allow).
umo_result_t ns_client_checkaclsilent(ns_client_t *client, const umo_netaddr_t *netaddr,
                                      dns_acl_t *acl, bool default_allow);
