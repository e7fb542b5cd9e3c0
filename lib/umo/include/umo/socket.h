#pragma once
// Sockets on the worker loops: UDP, TCP and Unix-domain sockets whose operations
// complete by posting one event to the task the caller names.
//
// Every receive, send, accept and connect posts exactly one completion event to
// its task, also when it is cancelled (then with result 20, canceled). A socket
// belongs to the loop of the first task that does I/O on it; operations asked for
// on that loop run at once, without locks, and the ones asked for from elsewhere
// are handed to it. A UDP receive on its own loop costs one recvmsg and a local
// post; with umo_socket_recv2 and a preallocated event it allocates nothing.
//
// A UDP socket bound with UMO_SOCKET_REUSEADDRESS (a server's listener, and its
// dups with a port of their own) works in batches on its loop: after its first
// few datagrams it reads up to 32 with one system call, completing the receives
// that follow from what was read, one datagram and one event each, in order; and
// sends made on its loop that have an event, or carry UMO_SOCKFLAG_IMMEDIATE
// with UMO_SOCKFLAG_NORETRY, are copied and leave together when the loop's round
// of work ends. Such an immediate send returns success at once; should the kernel
// then refuse the datagram (or the socket be full) it is dropped and counted as a
// send error, as NORETRY allows. A batched send with an event completes with its
// own result. A datagram read into the batch that is larger than the receive
// that takes it is dropped and counted, as it would be when read directly.
//
// Receive errors one datagram or one peer can cause (ICMP errors, oversized or
// truncated datagrams, ENOBUFS, aborted connections, ...) are counted and
// skipped: they never end a pending receive or accept.
#include <netinet/in.h>

#include <umo/buffer.h>
#include <umo/event.h>
#include <umo/list.h>
#include <umo/region.h>
#include <umo/sockaddr.h>
#include <umo/time.h>
#include <umo/types.h>

typedef enum {
  umo_sockettype_udp = 1,
  umo_sockettype_tcp = 2,
  umo_sockettype_unix = 3,
} umo_sockettype_t;

typedef UMO_LIST(umo_buffer_t) umo_bufferlist_t;

// Event types.
#define UMO_SOCKEVENT_RECVDONE (UMO_EVENTCLASS_SOCKET + 1)
#define UMO_SOCKEVENT_SENDDONE (UMO_EVENTCLASS_SOCKET + 2)
#define UMO_SOCKEVENT_NEWCONN (UMO_EVENTCLASS_SOCKET + 3)
#define UMO_SOCKEVENT_CONNECT (UMO_EVENTCLASS_SOCKET + 4)

// Attributes of a receive or send event (umo_socketevent_t.attributes).
#define UMO_SOCKEVENTATTR_TRUNC 0x00800000u      // (never delivered: truncated datagrams are dropped)
#define UMO_SOCKEVENTATTR_PKTINFO 0x00400000u    // pktinfo holds the IPv6 destination
#define UMO_SOCKEVENTATTR_MULTICAST 0x00200000u  // the datagram was sent to a multicast address

// Flags of recv2/sendto2/send2.
#define UMO_SOCKFLAG_IMMEDIATE 0x00000001u  // success = done now, no event; 53 = event follows
#define UMO_SOCKFLAG_NORETRY 0x00000002u    // UDP send: a datagram that would block fails
                                            // (batched with IMMEDIATE: dropped, counted)

// Bind options.
#define UMO_SOCKET_REUSEADDRESS 0x01u

// How to cancel.
#define UMO_SOCKCANCEL_RECV 0x01u
#define UMO_SOCKCANCEL_SEND 0x02u
#define UMO_SOCKCANCEL_ACCEPT 0x04u
#define UMO_SOCKCANCEL_CONNECT 0x08u
#define UMO_SOCKCANCEL_ALL 0x0fu

// Receive-done and send-done events (0x20001, 0x20002). Callers that preallocate
// one (recv2, sendto2) make it with umo_socket_socketevent or with
// umo_event_allocate(..., sizeof(umo_socketevent_t)).
typedef struct umo_socketevent {
  umo_event_t ev;
  umo_result_t result;
  unsigned int minimum;         // TCP: complete once this many bytes arrived
  umo_bufferlist_t bufferlist;  // recvv/sendv: the caller's buffers, returned here
  umo_region_t region;          // recv/send: the caller's region
  unsigned int n;               // bytes received or sent
  unsigned int offset;          // internal: bytes of a TCP send already written
  umo_sockaddr_t address;       // UDP receive: the source; sendto: the destination
  umo_time_t timestamp;         // receive: when the data was taken in
  struct in6_pktinfo pktinfo;   // IPv6 destination of a received datagram / source to send from
  uint32_t attributes;          // UMO_SOCKEVENTATTR_*
  // Owned by the socket module while the operation is pending.
  umo_task_t *task_;
  umo_socket_t *socket_;
  unsigned int flags_;
  unsigned char *copy_;  // private copy of a UDP datagram that could not leave at once
  unsigned int copylen_;
} umo_socketevent_t;

// New-connection event (0x20003): on success newsocket is the accepted connection,
// with one reference that the receiver owns.
typedef struct umo_socket_newconnev {
  umo_event_t ev;
  umo_socket_t *newsocket;
  umo_result_t result;
  umo_sockaddr_t address;  // the peer
  umo_task_t *task_;
} umo_socket_newconnev_t;

// Connect-done event (0x20004).
typedef struct umo_socket_connev {
  umo_event_t ev;
  umo_result_t result;
  umo_task_t *task_;
} umo_socket_connev_t;

// --- Manager ---

umo_result_t umo_socketmgr_create(umo_mem_t *mctx, umo_socketmgr_t **mgrp);
// At most maxsocks sockets at once (0: the default, 32768); creating one more fails
// with 13 (no resources).
umo_result_t umo_socketmgr_create2(umo_mem_t *mctx, umo_socketmgr_t **mgrp, unsigned int maxsocks);
// TCP and Unix sockets are moved to descriptors at or above `reserved`, keeping the
// low ones for stdio.
void umo__socketmgr_setreserved(umo_socketmgr_t *mgr, uint32_t reserved);
inline void umo_socketmgr_setreserved(umo_socketmgr_t *mgr, uint32_t reserved) {
  umo__socketmgr_setreserved(mgr, reserved);
}
umo_result_t umo_socketmgr_getmaxsockets(umo_socketmgr_t *mgr, unsigned int *nsockp);
// Test switch: UDP datagrams larger than maxudp are silently dropped, sent or
// received (0 turns it off).
void umo__socketmgr_maxudp(umo_socketmgr_t *mgr, int maxudp);
inline void umo_socketmgr_maxudp(umo_socketmgr_t *mgr, int maxudp) { umo__socketmgr_maxudp(mgr, maxudp); }
// The manager keeps a reference on the counter set (52 counters, UMO_SOCKSTATSCOUNTER_*).
void umo_socketmgr_setstats(umo_socketmgr_t *mgr, umo_stats_t *stats);
// sockets/socket{id, name, type, references, local-address, peer-address,
// states/state} on a libxml2 xmlTextWriterPtr; 25 when the writer fails.
umo_result_t umo_socketmgr_renderxml(umo_socketmgr_t *mgr, void *xmlwriter);
// Waits until every socket is gone (sockets released on the loops are closed
// there); a socket still held after 10 seconds is a fault and stops the program.
void umo_socketmgr_destroy(umo_socketmgr_t **mgrp);

// Counter ids (umo_socketmgr_setstats). Kinds in order UDP4, UDP6, TCP4, TCP6,
// Unix, FDwatch.
enum {
  UMO_SOCKSTATSCOUNTER_UDP4OPEN = 0,       // .. 4 Unix
  UMO_SOCKSTATSCOUNTER_UDP4OPENFAIL = 5,   // .. 9
  UMO_SOCKSTATSCOUNTER_UDP4CLOSE = 10,     // .. 15 FDwatch
  UMO_SOCKSTATSCOUNTER_UDP4BINDFAIL = 16,  // .. 21
  UMO_SOCKSTATSCOUNTER_UDP4CONNECT = 22,   // .. 27
  UMO_SOCKSTATSCOUNTER_UDP4CONNECTFAIL = 28,  // .. 33
  UMO_SOCKSTATSCOUNTER_TCP4ACCEPT = 34,    // TCP4, TCP6, Unix
  UMO_SOCKSTATSCOUNTER_TCP4ACCEPTFAIL = 37,
  UMO_SOCKSTATSCOUNTER_UDP4SENDERR = 40,   // .. 45
  UMO_SOCKSTATSCOUNTER_UDP4RECVERR = 46,   // .. 51
  UMO_SOCKSTATSCOUNTER_MAX = 52
};

// --- Sockets ---

// pf is PF_INET, PF_INET6 or PF_UNIX. IPv6 UDP sockets start IPv6-only.
umo_result_t umo_socket_create(umo_socketmgr_t *mgr, int pf, umo_sockettype_t type,
                               umo_socket_t **socketp);
// UDP: a new socket bound to the same address in the same SO_REUSEPORT group, so
// the kernel spreads datagrams over the group; it belongs to the loop of the first
// task that reads it. Other types (or a source that cannot share its port) get a
// socket on a duplicate descriptor of the same file.
umo_result_t umo_socket_dup(umo_socket_t *sock, umo_socket_t **socketp);
void umo_socket_attach(umo_socket_t *sock, umo_socket_t **socketp);
// The last detach closes the socket; operations still pending complete with 20.
void umo_socket_detach(umo_socket_t **socketp);

void umo_socket_setname(umo_socket_t *sock, const char *name, void *tag);
// Called on the owning loop each time a batching UDP socket reads more than one
// datagram at once, with the datagrams after the first (still to be received, in
// order; valid only during the call). A hint for what is coming: it must not
// receive, send or close anything on the socket. Set before the first receive.
typedef void (*umo_socket_batchhook_t)(void *arg, const umo_region_t *datagrams, unsigned int n);
void umo_socket_setbatchhook(umo_socket_t *sock, umo_socket_batchhook_t hook, void *arg);
const char *umo_socket_getname(umo_socket_t *sock);
void *umo_socket_gettag(umo_socket_t *sock);
umo_sockettype_t umo_socket_gettype(umo_socket_t *sock);
umo_boolean_t umo_socket_isbound(umo_socket_t *sock);
// IPV6_V6ONLY on (yes) or off for an IPv6 socket; no-op for others.
void umo_socket_ipv6only(umo_socket_t *sock, umo_boolean_t yes);

// Options: UMO_SOCKET_REUSEADDRESS (SO_REUSEADDR; UDP also SO_REUSEPORT, for dup).
// 5 (address in use) for a second live socket of this manager on exactly the same
// UDP address and port that is not a dup of the first.
umo_result_t umo_socket_bind(umo_socket_t *sock, const umo_sockaddr_t *addr, unsigned int options);
// backlog 0: the system maximum.
umo_result_t umo_socket_listen(umo_socket_t *sock, unsigned int backlog);
// "dataready" is accepted (connections are handed over as they come); other
// filters answer 27.
umo_result_t umo_socket_filter(umo_socket_t *sock, const char *filter);
umo_result_t umo_socket_getsockname(umo_socket_t *sock, umo_sockaddr_t *addressp);
umo_result_t umo_socket_getpeername(umo_socket_t *sock, umo_sockaddr_t *addressp);

// Preallocated receive/send event for recv2/sendto2 (freed with umo_event_free).
umo_socketevent_t *umo_socket_socketevent(umo_mem_t *mctx, void *sender, umo_eventtype_t type,
                                          umo_taskaction_t action, void *arg);

// Accept one connection: one 0x20003 event.
umo_result_t umo_socket_accept(umo_socket_t *sock, umo_task_t *task, umo_taskaction_t action,
                               void *arg);
// One 0x20004 event (connection refused: 12).
umo_result_t umo_socket_connect(umo_socket_t *sock, const umo_sockaddr_t *addr, umo_task_t *task,
                                umo_taskaction_t action, void *arg);

// Receive into region: UDP one datagram; TCP/Unix at least `minimum` bytes
// (0: fill the region), end of stream before that completes with 14 and the
// bytes that came. One 0x20001 event.
umo_result_t umo_socket_recv(umo_socket_t *sock, umo_region_t *region, unsigned int minimum,
                             umo_task_t *task, umo_taskaction_t action, void *arg);
// The same into a caller's preallocated event (never freed by the library). With
// UMO_SOCKFLAG_IMMEDIATE a receive that completes at once fills the event and
// returns success without posting it; 53 means it will be posted.
umo_result_t umo_socket_recv2(umo_socket_t *sock, umo_region_t *region, unsigned int minimum,
                              umo_task_t *task, umo_socketevent_t *event, unsigned int flags);
// Into the available space of a list of buffers (moved into the event, their used
// lengths advanced).
umo_result_t umo_socket_recvv(umo_socket_t *sock, umo_bufferlist_t *buflist, unsigned int minimum,
                              umo_task_t *task, umo_taskaction_t action, void *arg);

// Sends. One 0x20002 event each, except with UMO_SOCKFLAG_IMMEDIATE (sendto2,
// send2): success means the data left at once (or, on a batching socket with
// NORETRY too, was taken to leave at the round's end) and no event follows, 53 that an
// event follows, any other result a failure with no event. A UDP datagram that
// cannot leave at once is copied, so callers may pass stack buffers; so is a
// stream send with UMO_SOCKFLAG_IMMEDIATE that cannot leave whole at once, so
// its caller may reuse the buffer as soon as the call returns. pktinfo (IPv6
// UDP) chooses the source address (and, for scoped destinations, the interface).
umo_result_t umo_socket_send(umo_socket_t *sock, umo_region_t *region, umo_task_t *task,
                             umo_taskaction_t action, void *arg);
umo_result_t umo_socket_sendto(umo_socket_t *sock, umo_region_t *region, umo_task_t *task,
                               umo_taskaction_t action, void *arg, const umo_sockaddr_t *address,
                               struct in6_pktinfo *pktinfo);
umo_result_t umo_socket_sendto2(umo_socket_t *sock, umo_region_t *region, umo_task_t *task,
                                const umo_sockaddr_t *address, struct in6_pktinfo *pktinfo,
                                umo_socketevent_t *event, unsigned int flags);
umo_result_t umo_socket_send2(umo_socket_t *sock, umo_region_t *region, umo_task_t *task,
                              umo_socketevent_t *event, unsigned int flags);
// The used regions of a list of buffers (moved into the event).
umo_result_t umo_socket_sendv(umo_socket_t *sock, umo_bufferlist_t *buflist, umo_task_t *task,
                              umo_taskaction_t action, void *arg);
umo_result_t umo_socket_sendtov(umo_socket_t *sock, umo_bufferlist_t *buflist, umo_task_t *task,
                                umo_taskaction_t action, void *arg, const umo_sockaddr_t *address,
                                struct in6_pktinfo *pktinfo);

// Cancels the task's pending operations of the kinds in `how` (task NULL: every
// task's); each completes with 20.
void umo_socket_cancel(umo_socket_t *sock, umo_task_t *task, unsigned int how);

// Unix-domain socket files. cleanunix with active false removes the path only when
// it is a socket that refuses connections (left by a dead process); with active
// true it removes our own socket. permunix sets mode and owner (25 on failure).
void umo__socket_cleanunix(const umo_sockaddr_t *addr, umo_boolean_t active);
umo_result_t umo__socket_permunix(const umo_sockaddr_t *addr, uint32_t perm, uint32_t owner,
                                  uint32_t group);
inline void umo_socket_cleanunix(const umo_sockaddr_t *addr, umo_boolean_t active) {
  umo__socket_cleanunix(addr, active);
}
inline umo_result_t umo_socket_permunix(const umo_sockaddr_t *addr, uint32_t perm, uint32_t owner,
                                        uint32_t group) {
  return umo__socket_permunix(addr, perm, owner, group);
}
