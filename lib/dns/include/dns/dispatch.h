#pragma once
// Dispatches: the sockets DNS queries leave from and their responses come back
// on, and the table that hands each response to the query that is waiting for it.
//
// A UDP dispatch owns a socket bound to a local address (or, with the random-port
// attribute, a fresh socket per query on a random port from the manager's port
// set). A caller registers a query with dns_dispatch_addresponse, which gives it a
// random 16-bit id, sends it with dns_dispatch_send and then receives one
// DNS_EVENT_DISPATCH event on its task for every response that matches: from the
// address and port the query went to, with the query's id and the query's
// question. Everything else is dropped and counted as a mismatch; so is anything
// from a source on the manager's blackhole list.
//
// A dispatch with the no-listen attribute does not read its socket: its owners
// (the server's UDP clients) read it and hand the responses they see to the
// dispatch with dns_dispatch_importrecv. A TCP dispatch reads length-framed
// responses from one connection.
//
// Dispatches with equal addresses and attributes (under a mask) are shared: the
// resolvers of several views use one socket. Every call is safe from any thread.
#include <netinet/in.h>

#include <umo/buffer.h>
#include <umo/event.h>
#include <umo/portset.h>
#include <umo/region.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/time.h>
#include <umo/types.h>

#include <dns/acl.h>
#include <dns/events.h>
#include <dns/types.h>

typedef struct dns_dispatchmgr dns_dispatchmgr_t;
typedef struct dns_dispatch dns_dispatch_t;
typedef struct dns_dispentry dns_dispentry_t;

// Attributes.
#define DNS_DISPATCHATTR_TCP 0x00000002u
#define DNS_DISPATCHATTR_UDP 0x00000004u
#define DNS_DISPATCHATTR_IPV4 0x00000008u
#define DNS_DISPATCHATTR_IPV6 0x00000010u
#define DNS_DISPATCHATTR_NOLISTEN 0x00000020u   // the owners read the socket themselves
#define DNS_DISPATCHATTR_MAKEQUERY 0x00000040u  // used to send queries
#define DNS_DISPATCHATTR_CONNECTED 0x00000080u  // TCP: reading has started
#define DNS_DISPATCHATTR_RANDOMPORT 0x00000200u // a fresh random source port per query

// Options of dns_dispatch_addresponse2.
#define DNS_DISPATCHOPT_FIXEDID 0x00000001u  // *idp is the id to use (TCP: a retry's id)

// Counters of the set given to dns_dispatchmgr_setstats (the resolver's set).
#define DNS_DISPATCHSTATS_MISMATCH 9        // responses dropped: nothing waited for them
#define DNS_DISPATCHSTATS_SOCKETFAIL 22     // query sockets that could not be opened or used

// The response event (DNS_EVENT_DISPATCH). The sender is the entry, the argument
// the one given to addresponse. result 0: `buffer` holds the response (its used
// region) and `addr` where it came from. Any other result says the entry will get
// no more responses (a TCP connection that closed: 14, or the socket's failure).
// The receiver owns the event and frees it with umo_event_free, which also
// releases the buffer.
typedef struct dns_dispatchevent {
  umo_event_t ev;
  umo_result_t result;
  dns_messageid_t id;
  umo_sockaddr_t addr;
  struct in6_pktinfo pktinfo;
  unsigned int attributes;  // UMO_SOCKEVENTATTR_PKTINFO when pktinfo is set
  umo_time_t timestamp;     // when it was received
  umo_buffer_t buffer;
} dns_dispatchevent_t;

// --- Manager ---------------------------------------------------------------------

// entropy may be NULL (ids and ports come from the kernel's random source).
umo_result_t dns_dispatchmgr_create(umo_mem_t *mctx, umo_entropy_t *entropy,
                                    dns_dispatchmgr_t **mgrp);
// Counts mismatches and socket failures in stats (attached; at most once).
void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, umo_stats_t *stats);
// Responses from an address the list allows are dropped, and no query is sent to
// one (addresponse gives 0x10044). Always replaces the list; NULL clears it.
void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole);
// The list (not attached), or NULL.
dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr);
// The ports random-port dispatches may use, per family; the manager keeps copies
// (NULL leaves a family's set as it is). By default the system's ephemeral range.
umo_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, umo_portset_t *v4portset,
                                           umo_portset_t *v6portset);
// Drops the creator's hold: the manager goes once its last dispatch has gone.
void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp);

// --- Dispatches ------------------------------------------------------------------

// A UDP dispatch on localaddr: an existing one whose address equals localaddr and
// whose attributes equal `attributes` under `mask` is shared (attached), otherwise
// a new one is made. buffersize is the largest response read; maxbuffers bounds
// the responses handed out and not yet freed; maxrequests bounds the queries
// outstanding (addresponse gives 33 beyond it); buckets sizes the id table. With
// DNS_DISPATCHATTR_RANDOMPORT no socket is bound here: every query gets its own.
umo_result_t dns_dispatch_getudp(dns_dispatchmgr_t *mgr, umo_socketmgr_t *sockmgr,
                                 umo_taskmgr_t *taskmgr, const umo_sockaddr_t *localaddr,
                                 unsigned int buffersize, unsigned int maxbuffers,
                                 unsigned int maxrequests, unsigned int buckets,
                                 unsigned int increment, unsigned int attributes,
                                 unsigned int mask, dns_dispatch_t **dispp);
// Never shares. With dup_dispatch NULL a new dispatch whose socket can be
// duplicated; otherwise one whose socket is a duplicate of dup_dispatch's (its own
// SO_REUSEPORT socket on the same address, read by another loop).
umo_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *mgr, umo_socketmgr_t *sockmgr,
                                     umo_taskmgr_t *taskmgr, const umo_sockaddr_t *localaddr,
                                     unsigned int buffersize, unsigned int maxbuffers,
                                     unsigned int maxrequests, unsigned int buckets,
                                     unsigned int increment, unsigned int attributes,
                                     unsigned int mask, dns_dispatch_t **dispp,
                                     dns_dispatch_t *dup_dispatch);
// A dispatch over a TCP socket (attached), connected or connecting. It starts
// reading responses with dns_dispatch_starttcp or its first send.
umo_result_t dns_dispatch_createtcp(dns_dispatchmgr_t *mgr, umo_socket_t *sock,
                                    umo_taskmgr_t *taskmgr, unsigned int buffersize,
                                    unsigned int maxbuffers, unsigned int maxrequests,
                                    unsigned int buckets, unsigned int increment,
                                    unsigned int attributes, dns_dispatch_t **dispp);
void dns_dispatch_starttcp(dns_dispatch_t *disp);
void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp);
// The last detach stops reading and releases the socket once the operations in
// flight have come back.
void dns_dispatch_detach(dns_dispatch_t **dispp);

// The shared socket (not attached); NULL for a random-port dispatch.
umo_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp);
// The bound address; port 0 for a random-port dispatch.
umo_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *disp, umo_sockaddr_t *addrp);
unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp);
// Only DNS_DISPATCHATTR_NOLISTEN may change: clearing it makes the dispatch read
// its socket, setting it stops that.
void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes,
                                   unsigned int mask);
// A response that arrived on the socket of a no-listen dispatch (a receive-done
// event, umo_socketevent_t) is matched like one the dispatch read. The event
// stays the caller's.
void dns_dispatch_importrecv(dns_dispatch_t *disp, umo_event_t *event);

// --- Queries ---------------------------------------------------------------------

// Registers a query to dest: *idp gets its random id, *resp the entry. Responses
// come to task as DNS_EVENT_DISPATCH events with action and arg. Results: 0;
// 33 at maxrequests; 0x10044 for a blackholed dest; 22 when the dispatch is going
// away; 5 when no port of the port set is free (random port); 29 when no free id
// was found; or the failure to open the query's socket.
umo_result_t dns_dispatch_addresponse(dns_dispatch_t *disp, const umo_sockaddr_t *dest,
                                      umo_task_t *task, umo_taskaction_t action, void *arg,
                                      dns_messageid_t *idp, dns_dispentry_t **resp);
umo_result_t dns_dispatch_addresponse2(dns_dispatch_t *disp, unsigned int options,
                                       const umo_sockaddr_t *dest, umo_task_t *task,
                                       umo_taskaction_t action, void *arg,
                                       dns_messageid_t *idp, dns_dispentry_t **resp);
// Sends a rendered query (the message itself: TCP framing is added here) to the
// entry's destination, from the entry's socket, and remembers its question for
// matching. UDP datagrams that cannot leave at once are copied; a failure to send
// is returned.
umo_result_t dns_dispatch_send(dns_dispentry_t *resp, const umo_region_t *region);
// The socket the entry's query leaves from (not attached).
umo_socket_t *dns_dispatch_getentrysocket(dns_dispentry_t *resp);
// Ends the entry: no DNS_EVENT_DISPATCH event for it is delivered after this
// returns (queued ones are purged from its task). Clears *resp.
void dns_dispatch_removeresponse(dns_dispentry_t **resp);
