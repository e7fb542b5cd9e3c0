#pragma once
// Requests: one DNS message sent to one server and its answer, with the timeouts,
// UDP retries, fall-back to TCP and TSIG handling every sender of SOA queries,
// NOTIFY, UPDATE and forwarded updates needs.
//
// A request is rendered (and signed, with a key) when it is created, goes out
// over UDP from the request manager's dispatch for its family (or a dispatch on
// the given source address), is sent again every `udptimeout` seconds up to
// `udpretries` more times, and moves to TCP when the answer comes back truncated
// (or at once with DNS_REQUESTOPT_TCP, or when it is larger than 512 bytes).
// Whatever happens, exactly one DNS_EVENT_REQUESTDONE event reaches the task it
// names: result 0 with an answer, 2 when `timeout` seconds passed (or every UDP
// try went unanswered), 20 after dns_request_cancel or the manager's shutdown, or
// the failure that ended it. dns_request_getresponse then parses the answer and
// checks its TSIG against the request's.
//
// The request's own events (timer, answers, connection) run on the caller's task;
// create, cancel and destroy a request from that task. Managers are safe from any
// thread.
#include <umo/buffer.h>
#include <umo/event.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/dispatch.h>
#include <dns/events.h>
#include <dns/types.h>

typedef struct dns_requestmgr dns_requestmgr_t;
typedef struct dns_request dns_request_t;

// Options.
#define DNS_REQUESTOPT_TCP 0x00000001u   // TCP from the start
#define DNS_REQUESTOPT_CASE 0x00000002u  // keep the case of names as written (no case-folding compression)

// The completion event: the sender is the request, the argument the caller's.
typedef struct dns_requestevent {
  umo_event_t ev;
  umo_result_t result;
  dns_request_t *request;
} dns_requestevent_t;

// --- Manager ---------------------------------------------------------------------

// dispatchv4/dispatchv6 (attached; either may be NULL) carry requests that name no
// source address.
umo_result_t dns_requestmgr_create(umo_mem_t *mctx, umo_timermgr_t *timermgr,
                                   umo_socketmgr_t *socketmgr, umo_taskmgr_t *taskmgr,
                                   dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                   dns_dispatch_t *dispatchv6, dns_requestmgr_t **requestmgrp);
// Cancels every outstanding request (each completes with 20); later creates give
// 22. Idempotent.
void dns_requestmgr_shutdown(dns_requestmgr_t *requestmgr);
void dns_requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp);
// The manager goes when its last reference and its last request are gone.
void dns_requestmgr_detach(dns_requestmgr_t **requestmgrp);

// --- Requests --------------------------------------------------------------------

// Renders `message` (render intent; its id is set here), signed with `key` when
// given, and sends it from srcaddr (NULL: the manager's dispatch for the family)
// to destaddr. timeout: seconds in all (> 0); udptimeout: seconds per UDP try (0:
// timeout divided among the tries); udpretries: UDP tries after the first. The
// message stays the caller's and may be rendered again.
umo_result_t dns_request_createvia3(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                    const umo_sockaddr_t *srcaddr,
                                    const umo_sockaddr_t *destaddr, unsigned int options,
                                    dns_tsigkey_t *key, unsigned int timeout,
                                    unsigned int udptimeout, unsigned int udpretries,
                                    umo_task_t *task, umo_taskaction_t action, void *arg,
                                    dns_request_t **requestp);
umo_result_t dns_request_createvia2(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                    const umo_sockaddr_t *srcaddr,
                                    const umo_sockaddr_t *destaddr, unsigned int options,
                                    dns_tsigkey_t *key, unsigned int timeout,
                                    unsigned int udptimeout, unsigned int udpretries,
                                    umo_task_t *task, umo_taskaction_t action, void *arg,
                                    dns_request_t **requestp);
umo_result_t dns_request_createvia(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                   const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                                   unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                                   unsigned int udptimeout, unsigned int udpretries,
                                   umo_task_t *task, umo_taskaction_t action, void *arg,
                                   dns_request_t **requestp);
// The same with one UDP try per `timeout` (udptimeout 0, no retries).
umo_result_t dns_request_createvia(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                   const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                                   unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                                   umo_task_t *task, umo_taskaction_t action, void *arg,
                                   dns_request_t **requestp);
umo_result_t dns_request_create(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                const umo_sockaddr_t *destaddr, unsigned int options,
                                dns_tsigkey_t *key, unsigned int timeout, umo_task_t *task,
                                umo_taskaction_t action, void *arg, dns_request_t **requestp);
// A message already in wire form (the used region of msgbuf, copied): sent as it
// is except for its id, which is replaced by the request's. No signing; the
// answer's TSIG, if any, is left for the caller to judge.
umo_result_t dns_request_createraw(dns_requestmgr_t *requestmgr, umo_buffer_t *msgbuf,
                                   const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                                   unsigned int options, unsigned int timeout,
                                   unsigned int udptimeout, unsigned int udpretries,
                                   umo_task_t *task, umo_taskaction_t action, void *arg,
                                   dns_request_t **requestp);
umo_result_t dns_request_createraw(dns_requestmgr_t *requestmgr, umo_buffer_t *msgbuf,
                                   const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                                   unsigned int options, unsigned int timeout, umo_task_t *task,
                                   umo_taskaction_t action, void *arg, dns_request_t **requestp);

// Parses the answer into `message` (parse intent) with the parse options and, for
// a signed request, verifies its TSIG on the request's MAC: 0; a parse failure;
// or the TSIG results 0x10026, 0x10027, 0x1002d, 0x1004c (and 0x1002e for a TSIG
// on the answer to an unsigned request made from a message). Only after the
// request completed with 0.
umo_result_t dns_request_getresponse(dns_request_t *request, dns_message_t *message,
                                     unsigned int options);
// The answer as received (the request's; valid until destroy), or NULL.
umo_buffer_t *dns_request_getanswer(dns_request_t *request);
// Whether the request went (or ended up going) over TCP.
umo_boolean_t dns_request_usedtcp(dns_request_t *request);
// Ends the request if it has not ended: its event comes with 20.
void dns_request_cancel(dns_request_t *request);
// After its event was delivered. Clears *requestp.
void dns_request_destroy(dns_request_t **requestp);
