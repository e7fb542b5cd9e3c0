#pragma once
// A small HTTP/1.0 and HTTP/1.1 server for the statistics channel.
//
// A manager owns one listening TCP socket and the connections accepted on it.
// Everything it does runs as events of the one task it was given: accepting,
// reading and parsing requests, calling the URL actions and sending the
// answers, so an action never runs on a socket thread and needs no lock against
// the manager.
//
// Requests: GET only (any other method: 501), the request line and headers at
// most UMO_HTTPD_MAXREQUEST bytes (413 beyond, 400 when malformed, 505 for a
// major version other than 1), 404 for a path that was not registered. The
// path is only ever looked up in the URL table (exact, case-sensitive match;
// the query string after '?' is handed to the action apart).
//
// Conditional GET: for a URL registered as static, a request whose
// If-Modified-Since header (that exact name, any case, at the start of a header
// line) holds an HTTP date not before the URL's load time (the time it was
// registered) is answered 304 by the manager itself, without calling the action.
//
// Connections: HTTP/1.1 keeps a connection open for the next request unless the
// request says "Connection: close"; HTTP/1.0 connections close after one
// answer. Every accepted connection goes through client_ok first (refused ones
// are closed at once); at most UMO_HTTPD_MAXCONNECTIONS are open at a time (the
// manager stops accepting until one closes), and a connection with no traffic
// for UMO_HTTPD_IDLESECONDS is closed. Answers to malformed requests close the
// connection after a short drain of what the client is still sending, so the
// answer is not lost to a reset.
#include <umo/buffer.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

#define UMO_HTTPD_MAXREQUEST 4096u     // request line plus headers, blank line included
#define UMO_HTTPD_MAXCONNECTIONS 64u   // default per listener
#define UMO_HTTPD_IDLESECONDS 30u      // default idle time of a connection

// Runs once the answer that carried `body` was sent (or could not be), with the
// body buffer as the action left it.
typedef void umo_httpdfree_t(umo_buffer_t *body, void *arg);

// A URL action. `url` is the path (without the query string), `querystring`
// the text after '?' (NULL when there is none), `headers` the request's header
// lines as received (CRLF-terminated, NUL-terminated as a whole; checked to
// hold no control bytes but tab, yet bytes above 0x7F pass through); all three
// are valid only during the call. On entry
// *retcode is 200, *retmsg "OK", *mimetype "text/plain", *freecb NULL and
// `body` an empty buffer without storage. The action points the body at its
// text (umo_buffer_init(body, base, length); umo_buffer_add(body, length));
// that memory must stay valid until *freecb runs, or for the life of the
// manager when there is no free callback. retmsg and mimetype are copied when
// the action returns. A status or text that is not fit for a header (codes
// outside 100..599, control bytes, over 128 bytes) turns the answer into 500,
// as does a result other than success. Codes 1xx, 204 and 304 send no body.
typedef umo_result_t umo_httpdaction_t(const char *url, const char *querystring,
                                       const char *headers, void *arg, unsigned int *retcode,
                                       const char **retmsg, const char **mimetype,
                                       umo_buffer_t *body, umo_httpdfree_t **freecb,
                                       void **freecb_args);

// Decides whether a new client is served; runs on the manager's task.
typedef umo_boolean_t umo_httpdclientok_t(const umo_sockaddr_t *address, void *arg);
// Runs once, on the manager's task, after the manager has shut down and every
// connection is closed; the manager is gone by then.
typedef void umo_httpdondestroy_t(void *arg);

// `sock` is a bound TCP socket (the manager makes it listen when the caller has
// not); the manager keeps its own references on the socket and the task.
// client_ok NULL admits every client; ondestroy may be NULL. The failure of
// listen() is returned.
umo_result_t umo_httpdmgr_create(umo_mem_t *mctx, umo_socket_t *sock, umo_task_t *task,
                                 umo_httpdclientok_t *client_ok, umo_httpdondestroy_t *ondestroy,
                                 void *cb_arg, umo_timermgr_t *tmgr, umo_httpdmgr_t **httpdmgrp);

// Stops accepting, closes every connection (cancelling their I/O and waiting for
// it to complete) and then runs ondestroy. Clears *httpdmgrp; safe from any thread.
void umo_httpdmgr_shutdown(umo_httpdmgr_t **httpdmgrp);

// Registers a path (starting with '/'); 18 (exists) when it is already there.
// Safe from any thread while the manager runs.
umo_result_t umo_httpdmgr_addurl(umo_httpdmgr_t *httpdmgr, const char *url,
                                 umo_httpdaction_t *func, void *arg);
// As addurl; a static URL records now as its load time for conditional GET and
// answers carry Last-Modified instead of Expires.
umo_result_t umo_httpdmgr_addurl2(umo_httpdmgr_t *httpdmgr, const char *url,
                                  umo_boolean_t isstatic, umo_httpdaction_t *func, void *arg);

// Tuning (defaults above); take effect for connections accepted afterwards
// (the idle time) or at the next accept (the cap). 0 keeps the current value.
void umo_httpdmgr_setmaxconnections(umo_httpdmgr_t *httpdmgr, unsigned int max);
void umo_httpdmgr_setidletimeout(umo_httpdmgr_t *httpdmgr, unsigned int seconds);
