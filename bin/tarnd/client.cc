// Clients and the client manager. A client waits on its socket, takes in one
// request (source checks, parse, EDNS, view selection), hands it to query
// processing or the NOTIFY handler, sends the reply that comes back and waits
// again. UDP clients never leave their socket's loop; nothing on the way of an
// answer takes a lock or the global heap once the client is warm.
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <umo/assertions.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/result.h>
#include <umo/quota.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/stdtime.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>

#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/rcode.h>
#include <dns/rdataclass.h>
#include <dns/tsig.h>
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/view.h>
#include <tarnd/client.h>
#include <tarnd/globals.h>
#include <tarnd/log.h>
#include <tarnd/notify.h>
#include <tarnd/query.h>
#include <tarnd/os.h>
#include <tarnd/server.h>

#define MANAGER_MAGIC UMO_MAGIC('N', 'S', 'C', 'm')

#define CTRACE(...) ((void)0)

static void client_udprecv(umo_task_t *task, umo_event_t *event);
static void client_newconn(umo_task_t *task, umo_event_t *event);
static void client_tcplen(umo_task_t *task, umo_event_t *event);
static void client_tcpmsg(umo_task_t *task, umo_event_t *event);
static void client_tcpreadmsg(ns_client_t *client);
static void client_senddone(umo_task_t *task, umo_event_t *event);
static void client_tcpdone(ns_client_t *client);
static void client_start(ns_client_t *client);
static void client_timeout(umo_task_t *task, umo_event_t *event);
static void client_startevent(umo_task_t *task, umo_event_t *event);
static void client_request(ns_client_t *client, umo_buffer_t *source);

// A TCP request larger than the connection's own small buffer was read into one
// of its own; that one goes when the request ends, so an idle connection holds
// only the small buffer.
static void client_tcpshrink(ns_client_t *client) {
  if (client->tcpmsgbuf != nullptr && client->tcpmsgbuf != client->recvbuf)
    umo_mem_put(client->mctx, client->tcpmsgbuf, client->tcpmsgbuflen);
  client->tcpmsgbuf = client->recvbuf;
  client->tcpmsgbuflen = client->recvbuflen;
}

// TCP replies are rendered into one buffer per thread, behind the length
// prefix: the socket layer copies what cannot leave at once, so a connection
// keeps no reply buffer of its own.
static unsigned char *tcp_renderbuf() {
  static thread_local std::unique_ptr<unsigned char[]> buf;
  if (!buf) buf.reset(new unsigned char[NS_CLIENT_TCPBUFSIZE + 2]);
  return buf.get();
}

// The text of an rcode into buf (NUL-terminated), "UNKNOWN RCODE" when it has none.
static void rcode_text(dns_rcode_t rcode, char *buf, size_t size, bool tsig) {
  umo_buffer_t b;
  umo_buffer_init(&b, buf, static_cast<unsigned int>(size - 1));
  if ((tsig ? dns_tsigrcode_totext(rcode, &b) : dns_rcode_totext(rcode, &b)) != UMO_R_SUCCESS) {
    snprintf(buf, size, "%s", "UNKNOWN RCODE");
    return;
  }
  buf[umo_buffer_usedlength(&b)] = '\0';
}

// Debug lines on the way of each request. Whether any debug line can be logged
// is asked once, when the request comes in (client->debugging); the line's own
// level is checked by ns_client_log.
#define CLIENT_DEBUG(client, category, level, ...)                                      \
  do {                                                                                 \
    if ((client)->debugging)                                                           \
      ns_client_log((client), (category), NS_LOGMODULE_CLIENT, UMO_LOG_DEBUG(level),    \
                    __VA_ARGS__);                                                      \
  } while (0)

// --- Manager -----------------------------------------------------------------------

umo_result_t ns_clientmgr_create(umo_mem_t *mctx, umo_taskmgr_t *taskmgr,
                                 umo_timermgr_t *timermgr, ns_clientmgr_t **managerp) {
  void *mem = umo_mem_get(mctx, sizeof(ns_clientmgr_t));
  auto *m = new (mem) ns_clientmgr_t();
  m->mctx = nullptr;
  umo_mem_attach(mctx, &m->mctx);
  m->taskmgr = taskmgr;
  m->timermgr = timermgr;
  m->exiting = false;
  UMO_LIST_INIT(m->clients);
  m->magic = MANAGER_MAGIC;
  *managerp = m;
  return UMO_R_SUCCESS;
}

static void client_free(ns_client_t *client) {
  ns_clientmgr_t *m = client->manager;
  ns_query_free(client);
  if (client->recvevent != nullptr) {
    umo_event_t *ev = &client->recvevent->ev;
    umo_event_free(&ev);
  }
  if (client->sendevent != nullptr) {
    umo_event_t *ev = &client->sendevent->ev;
    umo_event_free(&ev);
  }
  if (client->opt != nullptr) {
    dns_rdataset_disassociate(client->opt);
    dns_message_puttemprdataset(client->message, &client->opt);
  }
  if (client->tcpquota != nullptr) umo_quota_detach(&client->tcpquota);
  if (client->tcpoverquota && client->interface != nullptr) {
    std::lock_guard<std::mutex> g(client->interface->lock);
    client->interface->ntcpoverquota--;
  }
  if (client->timer != nullptr) umo_timer_detach(&client->timer);
  if (client->message != nullptr) dns_message_destroy(&client->message);
  if (client->arena != nullptr) umo_arena_destroy(&client->arena);
  client_tcpshrink(client);
  if (client->recvbuf != nullptr) umo_mem_put(client->mctx, client->recvbuf, client->recvbuflen);
  if (client->udpsocket != nullptr) umo_socket_detach(&client->udpsocket);
  if (client->tcplistener != nullptr) umo_socket_detach(&client->tcplistener);
  if (client->tcpsocket != nullptr) umo_socket_detach(&client->tcpsocket);
  if (client->view != nullptr) dns_view_detach(&client->view);
  if (client->parkedview != nullptr) dns_view_detach(&client->parkedview);
  if (client->interface != nullptr) ns_interface_detach(&client->interface);
  bool lastofdead;
  {
    std::lock_guard<std::mutex> g(m->lock);
    UMO_LIST_UNLINK(m->clients, client, link);
    lastofdead = m->exiting && UMO_LIST_EMPTY(m->clients);
  }
  if (lastofdead) {  // the manager was destroyed while this client drained
    m->magic = 0;
    umo_mem_t *mmctx = m->mctx;
    m->~ns_clientmgr_t();
    void *mmem = m;
    umo_mem_putanddetach(&mmctx, mmem, sizeof(ns_clientmgr_t));
  }
  client->magic = 0;
  client->state = NS_CLIENTSTATE_FREED;
  umo_mem_t *mctx = client->mctx;
  client->~ns_client_t();
  void *mem = client;
  umo_mem_putanddetach(&mctx, mem, sizeof(ns_client_t));
}

// The task's shutdown event: the sockets' pending operations were cancelled; the
// client is freed once the last completion has come back.
static bool client_exit_check(ns_client_t *client) {
  if (!client->shuttingdown) return false;
  if (client->nrecvs > 0 || client->nsends > 0 || client->naccepts > 0 || client->nreads > 0 ||
      client->nctls > 0)
    return true;
  umo_task_t *task = client->task;
  client->task = nullptr;
  client_free(client);
  umo_task_detach(&task);
  return true;
}

static void client_shutdown(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  umo_event_free(&event);
  (void)task;
  client->shuttingdown = true;
  if (client->udpsocket != nullptr) umo_socket_cancel(client->udpsocket, client->task, UMO_SOCKCANCEL_ALL);
  if (client->tcplistener != nullptr)
    umo_socket_cancel(client->tcplistener, client->task, UMO_SOCKCANCEL_ALL);
  if (client->tcpsocket != nullptr) umo_socket_cancel(client->tcpsocket, client->task, UMO_SOCKCANCEL_ALL);
  (void)client_exit_check(client);
}

void ns_clientmgr_destroy(ns_clientmgr_t **managerp) {
  ns_clientmgr_t *m = *managerp;
  *managerp = nullptr;
  bool empty;
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->exiting = true;
    for (ns_client_t *c = UMO_LIST_HEAD(m->clients); c != nullptr; c = UMO_LIST_NEXT(c, link))
      if (c->task != nullptr) umo_task_shutdown(c->task);
    empty = UMO_LIST_EMPTY(m->clients);
  }
  // With clients still draining, the last of them frees the manager (client_free).
  if (empty) {
    m->magic = 0;
    umo_mem_t *mctx = m->mctx;
    m->~ns_clientmgr_t();
    void *mem = m;
    umo_mem_putanddetach(&mctx, mem, sizeof(ns_clientmgr_t));
  }
  // Otherwise the last client to drain frees it (client_free).
}

// here: the client's task on the calling thread's loop (a replacement, which
// reads the socket of the client it replaces: that socket's I/O stays on its loop).
static umo_result_t client_create(ns_clientmgr_t *m, bool here, ns_client_t **clientp) {
  void *mem = umo_mem_get(m->mctx, sizeof(ns_client_t));
  auto *client = new (mem) ns_client_t();
  client->mctx = nullptr;
  umo_mem_attach(m->mctx, &client->mctx);
  client->manager = m;
  client->state = NS_CLIENTSTATE_INACTIVE;
  umo_result_t result = here ? umo_task_createhere(m->taskmgr, 0, &client->task)
                             : umo_task_create(m->taskmgr, 0, &client->task);
  if (result == UMO_R_SUCCESS) {
    umo_task_setname(client->task, "client", client);
    result = dns_message_create(client->mctx, DNS_MESSAGE_INTENTPARSE, &client->message);
  }
  if (result == UMO_R_SUCCESS) result = umo_arena_create(client->mctx, 4096, &client->arena);
  if (result != UMO_R_SUCCESS) {
    if (client->message != nullptr) dns_message_destroy(&client->message);
    if (client->task != nullptr) umo_task_detach(&client->task);
    umo_mem_t *mctx = client->mctx;
    client->~ns_client_t();
    umo_mem_putanddetach(&mctx, mem, sizeof(ns_client_t));
    return result;
  }
  client->ednsversion = -1;
  ns_query_init(client);
  UMO_LINK_INIT(client, link);
  client->magic = NS_CLIENT_MAGIC;
  {
    std::lock_guard<std::mutex> g(m->lock);
    UMO_LIST_APPEND(m->clients, client, link);
  }
  *clientp = client;
  return UMO_R_SUCCESS;
}

static umo_result_t createclients(ns_clientmgr_t *manager, unsigned int n, ns_interface_t *ifp,
                                  bool tcp, umo_socket_t *udpsocket);

umo_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n,
                                        ns_interface_t *ifp, bool tcp) {
  return createclients(manager, n, ifp, tcp, nullptr);
}

umo_result_t ns_client_replace(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  if ((client->attributes & NS_CLIENTATTR_TCP) || client->mortal || client->udpsocket == nullptr ||
      client->interface == nullptr || client->manager->exiting)
    return UMO_R_SUCCESS;
  umo_result_t result = createclients(client->manager, 1, client->interface, false,
                                      client->udpsocket);
  if (result == UMO_R_SUCCESS) client->mortal = true;
  return result;
}

// n clients on ifp; UDP clients read the interface's sockets in order, or
// Told of the datagrams a UDP listener read in one batch, before their turn: their
// question names are handed to the first view's zones as a hint, so that what the
// answers read is on its way into the cache while the earlier ones are answered.
// Only a hint: what is not a plain query is skipped, and a name in another view or
// in no zone costs only the look-up. The view list changes only in exclusive
// mode, never during a loop's event.
void ns_client_batchhint(const umo_region_t *datagrams, unsigned int n) {
  dns_view_t *view = UMO_LIST_HEAD(ns_g_server->viewlist);
  if (view == nullptr || view->zonetable == nullptr) return;
  constexpr unsigned kMax = 32;
  umo_region_t names[kMax];
  unsigned m = 0;
  for (unsigned i = 0; i < n && m < kMax; i++) {
    const unsigned char *p = datagrams[i].base;
    unsigned len = datagrams[i].length;
    // A query (QR clear, opcode 0) with one question whose name has no pointer.
    if (len < 17 || (p[2] & 0xf8) != 0 || p[4] != 0 || p[5] != 1) continue;
    unsigned pos = 12;
    while (pos < len && p[pos] != 0 && p[pos] <= DNS_NAME_LABELLEN) pos += p[pos] + 1u;
    if (pos >= len || p[pos] != 0 || pos + 1 - 12 > DNS_NAME_MAXWIRE) continue;
    names[m].base = const_cast<unsigned char *>(p) + 12;
    names[m].length = pos + 1 - 12;
    m++;
  }
  dns_zt_prefetch(view->zonetable, names, m);
}

static void client_batchhint(void *, const umo_region_t *datagrams, unsigned int n) {
  ns_client_batchhint(datagrams, n);
}

// udpsocket when one is given (a replacement reads its predecessor's socket).
static umo_result_t createclients(ns_clientmgr_t *manager, unsigned int n, ns_interface_t *ifp,
                                  bool tcp, umo_socket_t *udpsocket) {
  for (unsigned int i = 0; i < n; i++) {
    ns_client_t *client = nullptr;
    umo_result_t result = client_create(manager, udpsocket != nullptr, &client);
    if (result != UMO_R_SUCCESS) return result;
    ns_interface_attach(ifp, &client->interface);
    client->sendevent = umo_socket_socketevent(client->mctx, client, UMO_SOCKEVENT_SENDDONE,
                                               client_senddone, client);
    client->udpsize = 512;
    if (tcp) {
      client->attributes |= NS_CLIENTATTR_TCP;
      umo_socket_attach(ifp->tcpsocket, &client->tcplistener);
      client->recvbuflen = NS_CLIENT_TCPRECVSIZE;
      if (umo_timer_create(manager->timermgr, umo_timertype_inactive, nullptr, nullptr,
                           client->task, client_timeout, client, &client->timer) != UMO_R_SUCCESS)
        client->timer = nullptr;  // the connection then waits without a limit
    } else {
      umo_socket_attach(udpsocket != nullptr ? udpsocket : ifp->udpsocket[i], &client->udpsocket);
      // A new listener (a replacement's socket has it already, and may be reading).
      if (udpsocket == nullptr) umo_socket_setbatchhook(client->udpsocket, client_batchhint, nullptr);
      client->recvbuflen = NS_CLIENT_UDPBUFSIZE;
      client->recvevent = umo_socket_socketevent(client->mctx, client, UMO_SOCKEVENT_RECVDONE,
                                                 client_udprecv, client);
    }
    client->recvbuf = static_cast<unsigned char *>(umo_mem_get(client->mctx, client->recvbuflen));
    client->tcpmsgbuf = client->recvbuf;
    client->tcpmsgbuflen = client->recvbuflen;
    (void)umo_task_onshutdown(client->task, client_shutdown, client);
    // The client starts on its own task: its socket events run there, and its
    // counters must not change under them from another thread.
    umo_event_t *ev = umo_event_allocate(client->mctx, client, NS_EVENT_CLIENTCONTROL,
                                         client_startevent, client, sizeof(umo_event_t));
    client->nctls++;
    umo_task_send(client->task, &ev);
  }
  return UMO_R_SUCCESS;
}

// --- Waiting for requests -------------------------------------------------------------

// Datagrams a UDP client takes in one after the other without going back to
// its task's queue; then the next one comes as an event, so that the loop's
// other work gets its turn.
#define INLINE_MAX 32

// The client whose datagrams this thread is taking in (see client_udplisten),
// and whether its request ended asking for the next one.
static thread_local ns_client_t *inline_client = nullptr;
static thread_local bool inline_again = false;

static void client_udplisten(ns_client_t *client) {
  client->state = NS_CLIENTSTATE_READY;
  if (client->udpsocket == nullptr) return;  // a detached client waits for its next call
  if (inline_client == client) {
    // A request taken in below ended at once: the frame that took it reads the
    // next datagram, so the stack does not grow with each request.
    inline_again = true;
    return;
  }
  // A datagram that is already waiting (usually in the socket's batch) is
  // taken in at once, without a trip through the task's queue.
  bool outer = inline_client == nullptr;
  for (unsigned int taken = 0;; taken++) {
    umo_region_t r;
    r.base = client->recvbuf;
    r.length = client->recvbuflen;
    bool immediate = outer && taken < INLINE_MAX;
    umo_result_t result = umo_socket_recv2(client->udpsocket, &r, 1, client->task,
                                           client->recvevent,
                                           immediate ? UMO_SOCKFLAG_IMMEDIATE : 0);
    if (immediate && result == UMO_R_SUCCESS) {
      client->nrecvs++;
      client->state = NS_CLIENTSTATE_READING;
      inline_client = client;
      inline_again = false;
      client_udprecv(client->task, &client->recvevent->ev);
      inline_client = nullptr;
      // Without the request asking for the next datagram, the client may be
      // waiting for a fetch or a send, or be gone: it is not touched again.
      if (!inline_again) return;
      inline_again = false;
      continue;
    }
    // The burst ends: what its last request parked goes back.
    ns_query_unpark(client);
    if (client->parkedview != nullptr) dns_view_detach(&client->parkedview);
    if (result == UMO_R_SUCCESS || result == UMO_R_INPROGRESS) {
      client->nrecvs++;
      client->state = NS_CLIENTSTATE_READING;
    } else {
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                    "receive failed: %s", umo_result_totext(result));
    }
    return;
  }
}

static void client_accept(ns_client_t *client) {
  umo_result_t result = umo_socket_accept(client->tcplistener, client->task, client_newconn, client);
  if (result == UMO_R_SUCCESS) {
    client->naccepts++;
    client->state = NS_CLIENTSTATE_READY;
    ns_interface_t *ifp = client->interface;
    std::lock_guard<std::mutex> g(ifp->lock);
    ifp->ntcpcurrent++;
  } else {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                  "umo_socket_accept() failed: %s", umo_result_totext(result));
  }
}

// A connection that sends no request for this long is closed, so that idle or
// half-open connections cannot hold the TCP clients for good.
#define TCP_IDLE_SECONDS 30

static void client_timeout(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  (void)task;
  umo_event_free(&event);
  if (client->shuttingdown || client->tcpsocket == nullptr || client->nreads == 0) return;
  ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_DEBUG(3), "timeout");
  // The pending read completes as canceled and closes the connection.
  umo_socket_cancel(client->tcpsocket, client->task, UMO_SOCKCANCEL_RECV);
}

static void client_settimeout(ns_client_t *client, unsigned int seconds) {
  if (client->timer == nullptr) return;
  umo_interval_t interval;
  umo_interval_set(&interval, seconds, 0);
  umo_result_t result = umo_timer_reset(client->timer, umo_timertype_once, nullptr, &interval, true);
  if (result != UMO_R_SUCCESS)
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                  "setting timeout: %s", umo_result_totext(result));
}

static void client_tcpreadlen(ns_client_t *client) {
  client_settimeout(client, TCP_IDLE_SECONDS);
  umo_region_t r;
  r.base = client->tcplenbuf;
  r.length = 2;
  umo_result_t result = umo_socket_recv(client->tcpsocket, &r, 2, client->task, client_tcplen, client);
  if (result == UMO_R_SUCCESS) {
    client->nreads++;
    client->state = NS_CLIENTSTATE_READING;
  } else {
    client_tcpdone(client);
  }
}

static void client_start(ns_client_t *client) {
  if (client->attributes & NS_CLIENTATTR_TCP)
    client_accept(client);
  else
    client_udplisten(client);
}

static void client_startevent(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  (void)task;
  umo_event_free(&event);
  INSIST(client->nctls == 1);
  client->nctls--;
  if (client_exit_check(client)) return;
  client_start(client);
}

// Ends the request: the message and the arena go back to empty for the next.
static void client_endrequest(ns_client_t *client) {
  // Within a burst the next request most likely asks the same zone: the zone,
  // database and version references are parked for it (see query.cc) unless the
  // client is going away. Otherwise they go back, and so does anything parked.
  if (inline_client == client && !client->mortal && !client->shuttingdown)
    ns_query_park(client);
  else
    ns_query_reset(client);
  if (client->opt != nullptr) {  // built for a reply that was never sent
    dns_rdataset_disassociate(client->opt);
    dns_message_puttemprdataset(client->message, &client->opt);
  }
  dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
  umo_arena_reset(client->arena);
  client_tcpshrink(client);
  if (client->view != nullptr) {
    // Within a burst the next request most likely picks the same view: its
    // reference is kept for it rather than given back and taken again (the
    // count is shared by every worker). The burst's end gives it back.
    if (inline_client == client && client->parkedview == nullptr) {
      client->parkedview = client->view;
      client->view = nullptr;
    } else {
      dns_view_detach(&client->view);
    }
  }
  client->signer = nullptr;
  client->udpsize = 512;
  client->extflags = 0;
  client->ednsversion = -1;
  client->attributes &= NS_CLIENTATTR_TCP;
}

void ns_client_next(ns_client_t *client, umo_result_t result) {
  REQUIRE(NS_CLIENT_VALID(client));
  if (client->shuttingdown) {
    client_endrequest(client);
    (void)client_exit_check(client);
    return;
  }
  if (client->attributes & NS_CLIENTATTR_TCP) {
    if (client->tcpsocket != nullptr && result == UMO_R_SUCCESS) {
      client_endrequest(client);
      client_tcpreadlen(client);
    } else {
      client_tcpdone(client);
    }
  } else if (client->mortal) {
    // Its replacement reads the socket now.
    client_endrequest(client);
    umo_task_shutdown(client->task);
  } else {
    client_endrequest(client);
    client_udplisten(client);
  }
}

static void client_udprecv(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *sev = reinterpret_cast<umo_socketevent_t *>(event);
  (void)task;
  client->nrecvs--;
  if (client_exit_check(client)) return;
  if (sev->result != UMO_R_SUCCESS) {
    // The socket layer absorbs what one datagram can cause (refused ports, too
    // large or truncated datagrams, full buffers); what comes here is the end of
    // the socket itself.
    if (sev->result != UMO_R_CANCELED)
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                    "UDP client handler shutting down due to fatal receive error: %s",
                    umo_result_totext(sev->result));
    umo_task_shutdown(client->task);
    return;
  }
  umo_sockaddr_copy(&client->peeraddr, &sev->address);
  client->peeraddr_valid = true;
  if (sev->attributes & UMO_SOCKEVENTATTR_PKTINFO) {
    client->pktinfo = sev->pktinfo;
    client->attributes |= NS_CLIENTATTR_PKTINFO;
  }
  if (sev->attributes & UMO_SOCKEVENTATTR_MULTICAST) client->attributes |= NS_CLIENTATTR_MULTICAST;
  umo_buffer_t b;
  umo_buffer_init(&b, client->recvbuf, sev->n);
  umo_buffer_add(&b, sev->n);
  client_request(client, &b);
}

static void client_newconn(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *nev = reinterpret_cast<umo_socket_newconnev_t *>(event);
  (void)task;
  client->naccepts--;
  ns_interface_t *ifp = client->interface;
  {
    std::lock_guard<std::mutex> g(ifp->lock);
    INSIST(ifp->ntcpcurrent > 0);
    ifp->ntcpcurrent--;
  }
  umo_result_t result = nev->result;
  umo_socket_t *sock = result == UMO_R_SUCCESS ? nev->newsocket : nullptr;
  umo_sockaddr_t peer = nev->address;
  umo_event_free(&event);
  if (client->shuttingdown) {
    if (sock != nullptr) umo_socket_detach(&sock);
    (void)client_exit_check(client);
    return;
  }
  if (sock == nullptr) {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_DEBUG(3),
                  "accept failed: %s", umo_result_totext(result));
    client_accept(client);  // one bad connection does not stop the listener
    return;
  }
  client->tcpsocket = sock;
  umo_socket_setname(sock, "client-tcp", nullptr);
  client->peeraddr = peer;
  client->peeraddr_valid = true;
  ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_DEBUG(3),
                "new TCP connection");
  if (ns_g_server->blackholeacl != nullptr) {
    umo_netaddr_t netaddr;
    umo_netaddr_fromsockaddr(&netaddr, &peer);
    int match = 0;
    if (dns_acl_match(&netaddr, nullptr, ns_g_server->blackholeacl, &ns_g_server->aclenv,
                      &match, nullptr) == UMO_R_SUCCESS &&
        match > 0) {
      ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, UMO_LOG_DEBUG(10),
                    "blackholed connection attempt");
      client_tcpdone(client);
      return;
    }
  }
  // Within the tcp-clients quota another client takes over accepting at once;
  // past it this connection is still served, but nobody accepts on this
  // interface until a connection ends. Only one connection per interface is
  // served past the quota: a client that ends frees its place and accepts again,
  // so without this bound every end would add one more connection beyond the limit.
  result = umo_quota_attach(&ns_g_server->tcpquota, &client->tcpquota);
  if (result == UMO_R_SUCCESS || result == UMO_R_SOFTQUOTA) {
    result = client->manager->exiting ? UMO_R_SHUTTINGDOWN
                                      : ns_clientmgr_createclients(client->manager, 1, ifp, true);
  } else {
    bool over;
    {
      std::lock_guard<std::mutex> g(ifp->lock);
      over = ifp->ntcpoverquota > 0;
      if (!over) ifp->ntcpoverquota++;
    }
    if (over) {
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_WARNING,
                    "no more TCP clients: %s; connection closed", umo_result_totext(result));
      client_tcpdone(client);
      return;
    }
    client->tcpoverquota = true;
  }
  if (result != UMO_R_SUCCESS)
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_WARNING,
                  "no more TCP clients: %s", umo_result_totext(result));
  client_tcpreadlen(client);
}

// The connection is done with: the client accepts again when nobody else does
// on its interface, else it retires.
static void client_tcpdone(ns_client_t *client) {
  ns_interface_t *ifp = client->interface;
  if (client->tcpsocket != nullptr) {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_DEBUG(3),
                  "closetcp");
    umo_socket_detach(&client->tcpsocket);
  }
  if (client->tcpquota != nullptr) umo_quota_detach(&client->tcpquota);
  if (client->tcpoverquota) {
    client->tcpoverquota = false;
    std::lock_guard<std::mutex> g(ifp->lock);
    ifp->ntcpoverquota--;
  }
  client_endrequest(client);
  client->peeraddr = umo_sockaddr_t();
  client->peeraddr_valid = false;
  bool accept_again;
  {
    std::lock_guard<std::mutex> g(ifp->lock);
    accept_again = ifp->ntcpcurrent < ifp->ntcptarget;
  }
  if (accept_again && !client->shuttingdown && !client->manager->exiting && !ns_g_clienttest)
    client_accept(client);
  else
    umo_task_shutdown(client->task);
}

static void client_tcplen(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *sev = reinterpret_cast<umo_socketevent_t *>(event);
  (void)task;
  client->nreads--;
  umo_result_t result = sev->result;
  unsigned int n = sev->n;
  umo_event_free(&event);
  if (client->shuttingdown) {
    (void)client_exit_check(client);
    return;
  }
  if (result != UMO_R_SUCCESS || n != 2) {
    client_tcpdone(client);
    return;
  }
  client->tcpmsglen = static_cast<unsigned int>(client->tcplenbuf[0]) << 8 | client->tcplenbuf[1];
  if (client->tcpmsglen == 0) {
    client_tcpdone(client);
    return;
  }
  client->tcpmsgread = 0;
  client_tcpreadmsg(client);
}

// The part of the request that fits the buffer the connection has now. A large
// request is read in steps into a buffer that grows with what came, so a peer
// that announces 65535 octets and sends a few costs no more than the few.
static unsigned int tcp_wanted(const ns_client_t *client) {
  unsigned int upto = client->tcpmsglen < client->tcpmsgbuflen ? client->tcpmsglen
                                                               : client->tcpmsgbuflen;
  return upto - client->tcpmsgread;
}

static void client_tcpreadmsg(ns_client_t *client) {
  unsigned int want = tcp_wanted(client);
  umo_region_t r;
  r.base = client->tcpmsgbuf + client->tcpmsgread;
  r.length = want;
  umo_result_t result =
      umo_socket_recv(client->tcpsocket, &r, want, client->task, client_tcpmsg, client);
  if (result != UMO_R_SUCCESS) {
    client_tcpdone(client);
    return;
  }
  client->nreads++;
}

static void client_tcpgrow(ns_client_t *client) {
  unsigned int size = client->tcpmsgbuflen * 4;
  if (size > client->tcpmsglen) size = client->tcpmsglen;
  auto *buf = static_cast<unsigned char *>(umo_mem_get(client->mctx, size));
  memcpy(buf, client->tcpmsgbuf, client->tcpmsgread);
  if (client->tcpmsgbuf != client->recvbuf)
    umo_mem_put(client->mctx, client->tcpmsgbuf, client->tcpmsgbuflen);
  client->tcpmsgbuf = buf;
  client->tcpmsgbuflen = size;
}

static void client_tcpmsg(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *sev = reinterpret_cast<umo_socketevent_t *>(event);
  (void)task;
  client->nreads--;
  umo_result_t result = sev->result;
  unsigned int n = sev->n;
  umo_event_free(&event);
  if (client->shuttingdown) {
    (void)client_exit_check(client);
    return;
  }
  if (result != UMO_R_SUCCESS || n != tcp_wanted(client)) {
    client_tcpdone(client);
    return;
  }
  client->tcpmsgread += n;
  if (client->tcpmsgread < client->tcpmsglen) {
    client_tcpgrow(client);
    client_tcpreadmsg(client);
    return;
  }
  umo_buffer_t b;
  umo_buffer_init(&b, client->tcpmsgbuf, client->tcpmsglen);
  umo_buffer_add(&b, client->tcpmsglen);
  client_request(client, &b);
}

// The send-done event, or a direct call when the send completed at once.
static void client_senddone(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *sev = reinterpret_cast<umo_socketevent_t *>(event);
  (void)task;
  INSIST(sev == client->sendevent && client->nsends > 0);
  client->nsends--;
  umo_result_t result = sev->result;
  if (client->shuttingdown) {
    (void)client_exit_check(client);
    return;
  }
  if (result != UMO_R_SUCCESS && result != UMO_R_UNSET)
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_WARNING,
                  "error sending response: %s", umo_result_totext(result));
  ns_client_next(client, UMO_R_SUCCESS);
}

// --- Request intake ----------------------------------------------------------------

// The server's counters, through the block the request's intake looked up.
[[gnu::always_inline]] static inline void count(umo_statsblock_t *block,
                                                umo_statscounter_t counter) {
  if (block != nullptr) umo_statsblock_increment(block, counter);
}
[[gnu::always_inline]] static inline void count(ns_client_t *client, umo_statscounter_t counter) {
  count(client->nsstats, counter);
}

static bool acl_allows(const umo_netaddr_t *addr, const dns_name_t *signer, dns_acl_t *acl,
                       bool default_allow) {
  if (acl == nullptr) return default_allow;
  if (dns_acl_isany(acl)) return true;  // its first element takes every request
  int match = 0;
  umo_result_t result =
      dns_acl_match(addr, signer, acl, &ns_g_server->aclenv, &match, nullptr);
  return result == UMO_R_SUCCESS && match > 0;
}

umo_result_t ns_client_checkaclsilent(ns_client_t *client, const umo_netaddr_t *netaddr,
                                      dns_acl_t *acl, bool default_allow) {
  if (netaddr == nullptr) netaddr = &client->peernetaddr;
  return acl_allows(netaddr, client->signer, acl, default_allow)
             ? UMO_R_SUCCESS
             : static_cast<umo_result_t>(DNS_R_REFUSED);
}

int ns_client_dropport(in_port_t port) {
  switch (port) {
    case 7:   // echo
    case 13:  // daytime
    case 19:  // chargen
    case 37:  // time
      return 1;
    case 464:  // kpasswd
      return 2;
    default:
      return 0;
  }
}

static bool opcode_served(dns_opcode_t opcode) {
  return opcode == dns_opcode_query || opcode == dns_opcode_notify ||
         opcode == dns_opcode_update;
}

// The reply's OPT record: our UDP size, the requester's DO bit, and the server id
// when it was asked for.
static umo_result_t client_addopt(ns_client_t *client) {
  REQUIRE(client->opt == nullptr);
  unsigned int flags = client->extflags & DNS_MESSAGEEXTFLAG_DO;
  dns_ednsopt_t ednsopts[1];
  size_t count_opts = 0;
  char hostname[1024];
  if ((client->attributes & NS_CLIENTATTR_WANTNSID) != 0 && ns_g_server != nullptr &&
      (ns_g_server->server_id != nullptr || ns_g_server->server_usehostname)) {
    const char *id = nullptr;
    if (ns_g_server->server_usehostname) {
      if (ns_os_gethostname(hostname, sizeof(hostname)) == UMO_R_SUCCESS) id = hostname;
    } else {
      id = ns_g_server->server_id;
    }
    if (id != nullptr) {
      size_t len = strlen(id);
      if (len > 0xffff) len = 0xffff;
      ednsopts[0].code = DNS_OPT_NSID;
      ednsopts[0].length = static_cast<uint16_t>(len);
      ednsopts[0].value = reinterpret_cast<const unsigned char *>(id);
      count_opts = 1;
    }
  }
  return dns_message_buildopt(client->message, &client->opt, 0, ns_g_udpsize, flags, ednsopts,
                              count_opts);
}

// Reads the request's OPT record. Anything but success means the reply (BADVERS
// or an error) has been sent.
static umo_result_t process_opt(ns_client_t *client, dns_rdataset_t *opt) {
  client->udpsize = opt->rdclass < 512 ? 512 : opt->rdclass;
  client->extflags = static_cast<uint16_t>(opt->ttl & 0xFFFF);
  client->ednsversion = static_cast<int16_t>((opt->ttl >> 16) & 0xFF);
  if (client->extflags & DNS_MESSAGEEXTFLAG_DO) client->attributes |= NS_CLIENTATTR_WANTDNSSEC;
  if (client->ednsversion > 0) {
    count(client, ns_statscounter_badednsver);
    umo_result_t result = client_addopt(client);
    if (result == UMO_R_SUCCESS) result = DNS_R_BADVERS;
    ns_client_error(client, result);
    return result;
  }
  if (dns_rdataset_first(opt) == UMO_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rdata);
    const unsigned char *p = rdata.data;
    unsigned int left = rdata.length;
    while (left >= 4) {
      unsigned int code = static_cast<unsigned int>(p[0]) << 8 | p[1];
      unsigned int len = static_cast<unsigned int>(p[2]) << 8 | p[3];
      p += 4;
      left -= 4;
      if (code == DNS_OPT_NSID) client->attributes |= NS_CLIENTATTR_WANTNSID;
      if (len > left) break;
      p += len;
      left -= len;
    }
  }
  count(client, ns_statscounter_edns0in);
  umo_result_t result = client_addopt(client);
  if (result != UMO_R_SUCCESS) ns_client_error(client, result);
  return result;
}

// The address the request was sent to: the interface's own, or for the IPv6
// wildcard listener the one the kernel reports.
static umo_result_t client_destination(ns_client_t *client) {
  ns_interface_t *ifp = client->interface;
  if (!ifp->anyaddr) {
    // An interface's address is set up before its clients exist and stays: a
    // client copies it once.
    if (client->destfrom == ifp) return UMO_R_SUCCESS;
    client->destsockaddr = ifp->addr;
    if (ifp->netaddr.family != 0)
      client->destaddr = ifp->netaddr;
    else  // an interface made outside the manager (tests) has only addr
      umo_netaddr_fromsockaddr(&client->destaddr, &ifp->addr);
    client->destfrom = ifp;
    return UMO_R_SUCCESS;
  }
  client->destfrom = nullptr;
  umo_result_t result = UMO_R_FAILURE;
  if ((client->attributes & NS_CLIENTATTR_TCP) != 0 && client->tcpsocket != nullptr) {
    result = umo_socket_getsockname(client->tcpsocket, &client->destsockaddr);
    if (result == UMO_R_SUCCESS) {
      umo_netaddr_fromsockaddr(&client->destaddr, &client->destsockaddr);
      return result;
    }
  }
  if (umo_sockaddr_pf(&ifp->addr) == PF_INET6 &&
      (client->attributes & NS_CLIENTATTR_PKTINFO) != 0) {
    umo_sockaddr_fromin6(&client->destsockaddr, &client->pktinfo.ipi6_addr,
                         umo_sockaddr_getport(&ifp->addr));
    umo_netaddr_fromin6(&client->destaddr, &client->pktinfo.ipi6_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&client->pktinfo.ipi6_addr))
      umo_netaddr_setzone(&client->destaddr, client->pktinfo.ipi6_ifindex);
    return UMO_R_SUCCESS;
  }
  return result == UMO_R_SUCCESS ? UMO_R_FAILURE : result;
}

// The server's request count is shared by every worker: each thread adds its
// own in steps, so the shared counter is not written for every request. (It
// feeds a rate taken over minutes.)
#define REQUESTS_STEP 64u
static thread_local uint32_t requests_pending = 0;

static inline void count_request() {
  if (++requests_pending == REQUESTS_STEP) {
    ns_client_requests.fetch_add(REQUESTS_STEP, std::memory_order_relaxed);
    requests_pending = 0;
  }
}

static void client_request(ns_client_t *client, umo_buffer_t *source) {
  client->state = NS_CLIENTSTATE_WORKING;
  client->nsstats = ns_g_server != nullptr && ns_g_server->nsstats != nullptr
                        ? umo_stats_block(ns_g_server->nsstats)
                        : nullptr;
  count_request();
  client->debugging = umo_log_wouldlog(ns_g_lctx, UMO_LOG_DEBUG(1));
  // The second the task's run began: requests taken in one run share it.
  if (client->task != nullptr)
    umo_task_getcurrenttime(client->task, &client->now);
  else
    umo_stdtime_get(&client->now);
  bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;

  // Cheap source checks first.
  umo_netaddr_fromsockaddr(&client->peernetaddr, &client->peeraddr);
  const umo_netaddr_t &netaddr = client->peernetaddr;
  if (ns_client_dropport(umo_sockaddr_getport(&client->peeraddr)) == 1) {
    CLIENT_DEBUG(client, DNS_LOGCATEGORY_SECURITY, 10, "dropped request: suspicious port");
    ns_client_next(client, UMO_R_SUCCESS);
    return;
  }
  CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s request", tcp ? "TCP" : "UDP");
  if (!tcp && ns_g_server->blackholeacl != nullptr) {
    int match = 0;
    if (dns_acl_match(&netaddr, nullptr, ns_g_server->blackholeacl, &ns_g_server->aclenv,
                      &match, nullptr) == UMO_R_SUCCESS &&
        match > 0) {
      CLIENT_DEBUG(client, DNS_LOGCATEGORY_SECURITY, 10, "blackholed UDP datagram");
      ns_client_next(client, UMO_R_SUCCESS);
      return;
    }
  }
  if (client->attributes & NS_CLIENTATTR_MULTICAST) {
    CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 2, "dropping multicast request");
    ns_client_next(client, DNS_R_REFUSED);
    return;
  }

  dns_messageid_t id;
  unsigned int flags;
  umo_result_t result = dns_message_peekheader(source, &id, &flags);
  if (result != UMO_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }
  if (flags & DNS_MESSAGEFLAG_QR) {  // a response: never answered
    if (tcp) {
      CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "unexpected response");
      ns_client_next(client, DNS_R_FORMERR);
    } else {
      ns_client_next(client, UMO_R_SUCCESS);
    }
    return;
  }
  count(client, umo_sockaddr_pf(&client->peeraddr) == PF_INET ? ns_statscounter_requestv4
                                                       : ns_statscounter_requestv6);
  if (tcp) count(client, ns_statscounter_tcp);

  result = dns_message_parse(client->message, source, 0);
  if (result != UMO_R_SUCCESS) {
    ns_client_error(client, result);
    return;
  }
  dns_message_t *msg = client->message;
  if (ns_g_server->opcodestats != nullptr)
    umo_stats_increment(ns_g_server->opcodestats, msg->opcode & 0xf);
  bool notimp = !opcode_served(msg->opcode);
  msg->rcode = dns_rcode_noerror;

  dns_rdataset_t *opt = dns_message_getopt(msg);
  if (opt != nullptr && process_opt(client, opt) != UMO_R_SUCCESS) return;

  if (msg->rdclass == 0) {
    CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 1, "message class could not be determined");
    ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_FORMERR);
    return;
  }

  result = client_destination(client);
  if (result != UMO_R_SUCCESS) {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                  "failed to get request's destination: %s", umo_result_totext(result));
    ns_client_next(client, UMO_R_SUCCESS);
    return;
  }

  // View: the first of the class whose match lists take the source and the
  // destination together with the signer its own keys verify.
  bool signed_req = msg->tsig != nullptr || msg->sig0 != nullptr;
  umo_result_t sigresult = UMO_R_SUCCESS;
  for (dns_view_t *view = UMO_LIST_HEAD(ns_g_server->viewlist); view != nullptr;
       view = UMO_LIST_NEXT(view, link)) {
    if (msg->rdclass != view->rdclass && msg->rdclass != dns_rdataclass_any) continue;
    const dns_name_t *identity = nullptr;
    if (signed_req) {
      sigresult = dns_message_rechecksig(msg, view);
      dns_tsigkey_t *key = msg->tsigkey;
      if (sigresult == UMO_R_SUCCESS && key != nullptr)
        identity = key->generated && key->creator != nullptr ? key->creator : &key->name;
    }
    if (acl_allows(&netaddr, identity, view->matchclients, true) &&
        acl_allows(&client->destaddr, identity, view->matchdestinations, true) &&
        !(view->matchrecursiveonly && (msg->flags & DNS_MESSAGEFLAG_RD) == 0)) {
      if (client->parkedview == view) {
        client->view = client->parkedview;
        client->parkedview = nullptr;
      } else {
        dns_view_attach(view, &client->view);
      }
      break;
    }
  }
  if (client->parkedview != nullptr) dns_view_detach(&client->parkedview);
  if (client->view == nullptr) {
    char classbuf[12];
    dns_rdataclass_format(msg->rdclass, classbuf, sizeof(classbuf));
    CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 1, "no matching view in class '%s'", classbuf);
    ns_client_error(client, notimp ? DNS_R_NOTIMP : DNS_R_REFUSED);
    return;
  }
  CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 5, "using view '%s'", client->view->name);

  // Signer.
  client->signer = nullptr;
  // The signer's name has its room made ready only when there can be one:
  // nothing else reads signerfixed.
  dns_name_t *signername = nullptr;
  if (signed_req) {
    signername = dns_fixedname_init(&client->signerfixed);
    result = dns_message_signer(msg, signername);
  } else {
    result = UMO_R_NOTFOUND;
  }
  if (result != UMO_R_NOTFOUND) count(client, msg->tsig != nullptr ? ns_statscounter_tsigin
                                                            : ns_statscounter_sig0in);
  if (result == UMO_R_SUCCESS) {
    if (umo_log_wouldlog(ns_g_lctx, UMO_LOG_DEBUG(3))) {
      char namebuf[DNS_NAME_FORMATSIZE];
      dns_name_format(signername, namebuf, sizeof(namebuf));
      CLIENT_DEBUG(client, DNS_LOGCATEGORY_SECURITY, 3, "request has valid signature: %s", namebuf);
    }
    client->signer = signername;
  } else if (result == UMO_R_NOTFOUND) {
    CLIENT_DEBUG(client, DNS_LOGCATEGORY_SECURITY, 3, "request is not signed");
  } else if (result == DNS_R_NOIDENTITY) {
    CLIENT_DEBUG(client, DNS_LOGCATEGORY_SECURITY, 3,
                 "request is signed by a nonauthoritative key");
  } else {
    count(client, ns_statscounter_invalidsig);
    char statusbuf[64];
    dns_rcode_t status = msg->tsig != nullptr ? msg->tsigstatus : msg->sig0status;
    rcode_text(status, statusbuf, sizeof(statusbuf), msg->tsig != nullptr);
    if (msg->tsig != nullptr) {
      char namebuf[DNS_NAME_FORMATSIZE];
      dns_name_format(msg->tsigname, namebuf, sizeof(namebuf));
      if (msg->tsigkey != nullptr && msg->tsigkey->generated && msg->tsigkey->creator != nullptr) {
        char creatorbuf[DNS_NAME_FORMATSIZE];
        dns_name_format(msg->tsigkey->creator, creatorbuf, sizeof(creatorbuf));
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                      "request has invalid signature: TSIG %s (%s): %s (%s)", namebuf,
                      creatorbuf, umo_result_totext(result), statusbuf);
      } else {
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                      "request has invalid signature: TSIG %s: %s (%s)", namebuf,
                      umo_result_totext(result), statusbuf);
      }
    } else {
      ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                    "request has invalid signature: %s (%s)", umo_result_totext(result),
                    statusbuf);
    }
    // An UPDATE signed with a key unknown here goes on, unsigned: the update
    // code may forward it to a server that knows the key.
    if (!(msg->tsigstatus == dns_tsigerror_badkey && msg->opcode == dns_opcode_update)) {
      ns_client_error(client, sigresult != UMO_R_SUCCESS ? sigresult : result);
      return;
    }
  }

  // Recursion is offered only when the view recurses and every recursion and
  // cache list lets this source and destination in.
  dns_view_t *view = client->view;
  bool ra = view->resolver != nullptr && view->recursion &&
            ns_client_checkaclsilent(client, nullptr, view->recursionacl, true) == UMO_R_SUCCESS &&
            ns_client_checkaclsilent(client, nullptr, view->cacheacl, true) == UMO_R_SUCCESS &&
            ns_client_checkaclsilent(client, &client->destaddr, view->recursiononacl, true) ==
                UMO_R_SUCCESS &&
            ns_client_checkaclsilent(client, &client->destaddr, view->cacheonacl, true) ==
                UMO_R_SUCCESS;
  if (ra) client->attributes |= NS_CLIENTATTR_RA;
  CLIENT_DEBUG(client, DNS_LOGCATEGORY_SECURITY, 3,
               ra ? "recursion available" : "recursion not available");

  if (client->udpsize > 512 && view->maxudp >= 512 && client->udpsize > view->maxudp)
    client->udpsize = view->maxudp;

  switch (msg->opcode) {
    case dns_opcode_query:
      CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s", "query");
      ns_query_start(client);
      break;
    case dns_opcode_notify:
      CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s", "notify");
      ns_notify_start(client);
      break;
    case dns_opcode_update:
      // Updates are served by another module that is not part of this server yet.
      CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s", "update");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
    case dns_opcode_iquery:
      CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s", "iquery");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
    default:
      CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s", "unknown opcode");
      ns_client_error(client, DNS_R_NOTIMP);
      break;
  }
}

// --- Replies -----------------------------------------------------------------------

// Sends the used region of buffer; success when the send completed at once (the
// request then ends here) or is under way (it ends at the send-done event).
static umo_result_t client_sendpkg(ns_client_t *client, umo_buffer_t *buffer) {
  umo_region_t r;
  umo_buffer_usedregion(buffer, &r);
  umo_result_t result;
  if (client->sendhook != nullptr) {
    client->sendhook(client->sendhookarg, &r);
    client->sendevent->result = UMO_R_SUCCESS;
    result = UMO_R_SUCCESS;
  } else if (client->attributes & NS_CLIENTATTR_TCP) {
    result = umo_socket_send2(client->tcpsocket, &r, client->task, client->sendevent,
                              UMO_SOCKFLAG_IMMEDIATE);
  } else {
    if (ns_g_server->blackholeacl != nullptr) {
      // A UDP client's peer is the one its request came from: client_request
      // made peernetaddr from it before anything could reply.
      int match = 0;
      if (dns_acl_match(&client->peernetaddr, nullptr, ns_g_server->blackholeacl,
                        &ns_g_server->aclenv, &match, nullptr) == UMO_R_SUCCESS &&
          match > 0)
        return DNS_R_BLACKHOLED;
    }
    struct in6_pktinfo *pktinfo = (client->attributes & (NS_CLIENTATTR_PKTINFO |
                                                         NS_CLIENTATTR_MULTICAST)) ==
                                          NS_CLIENTATTR_PKTINFO
                                      ? &client->pktinfo
                                      : nullptr;
    result = umo_socket_sendto2(client->udpsocket, &r, client->task, &client->peeraddr, pktinfo,
                                client->sendevent,
                                UMO_SOCKFLAG_IMMEDIATE | UMO_SOCKFLAG_NORETRY);
  }
  if (result == UMO_R_SUCCESS) {
    client->nsends++;
    client_senddone(client->task, &client->sendevent->ev);
    return UMO_R_SUCCESS;
  }
  if (result == UMO_R_INPROGRESS) {
    client->nsends++;
    return UMO_R_SUCCESS;
  }
  return result;
}

void ns_client_send(ns_client_t *client) {
  REQUIRE(NS_CLIENT_VALID(client));
  dns_message_t *msg = client->message;
  bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
  if (client->attributes & NS_CLIENTATTR_RA) msg->flags |= DNS_MESSAGEFLAG_RA;

  unsigned int options = 0;
  if ((client->attributes & NS_CLIENTATTR_WANTDNSSEC) == 0) options |= DNS_MESSAGERENDER_OMITDNSSEC;
  unsigned int preferred = 0;
  if (client->view != nullptr) {
    if (client->view->preferred_glue == dns_rdatatype_a)
      preferred = DNS_MESSAGERENDER_PREFER_A;
    else if (client->view->preferred_glue == dns_rdatatype_aaaa)
      preferred = DNS_MESSAGERENDER_PREFER_AAAA;
  }
  if (client->attributes & NS_CLIENTATTR_FILTER_AAAA) {
    options |= DNS_MESSAGERENDER_FILTER_AAAA;
    if (preferred == DNS_MESSAGERENDER_PREFER_AAAA) preferred = DNS_MESSAGERENDER_PREFER_A;
  }

  // UDP replies are rendered on the stack, TCP ones into the thread's buffer
  // behind the length prefix; the socket layer copies either when it cannot
  // leave at once.
  unsigned char udpbuf[NS_CLIENT_UDPBUFSIZE];
  unsigned char *tcpbuf = tcp ? tcp_renderbuf() : nullptr;
  unsigned char *data = tcp ? tcpbuf + 2 : udpbuf;
  unsigned int limit = tcp ? NS_CLIENT_TCPBUFSIZE
                           : (client->udpsize < NS_CLIENT_UDPBUFSIZE ? client->udpsize
                                                                     : NS_CLIENT_UDPBUFSIZE);
  umo_buffer_t buffer;
  umo_buffer_init(&buffer, data, limit);
  dns_compress_t cctx;
  bool edns = false;
  umo_result_t result = dns_compress_init(&cctx, -1, client->mctx);
  if (result != UMO_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }
  dns_compress_setsensitive(&cctx, true);
  result = dns_message_renderbegin(msg, &cctx, &buffer);
  if (result == UMO_R_SUCCESS && client->opt != nullptr) {
    result = dns_message_setopt(msg, client->opt);
    client->opt = nullptr;  // the message owns it now
    edns = true;
  }
  if (result == UMO_R_SUCCESS) {
    result = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
    if (result == UMO_R_NOSPACE) {
      msg->flags |= DNS_MESSAGEFLAG_TC;
      result = UMO_R_SUCCESS;
    } else if (result == UMO_R_SUCCESS && (msg->flags & DNS_MESSAGEFLAG_TC) == 0) {
      result = dns_message_rendersection(msg, DNS_SECTION_ANSWER,
                                         options | DNS_MESSAGERENDER_PARTIAL);
      if (result == UMO_R_SUCCESS)
        result = dns_message_rendersection(msg, DNS_SECTION_AUTHORITY,
                                           options | DNS_MESSAGERENDER_PARTIAL);
      if (result == UMO_R_NOSPACE) {
        msg->flags |= DNS_MESSAGEFLAG_TC;
        result = UMO_R_SUCCESS;
      } else if (result == UMO_R_SUCCESS) {
        result = dns_message_rendersection(msg, DNS_SECTION_ADDITIONAL, preferred | options);
        if (result == UMO_R_NOSPACE) result = UMO_R_SUCCESS;  // additional data is optional
      }
    }
  }
  if (result == UMO_R_SUCCESS) result = dns_message_renderend(msg);
  dns_compress_invalidate(&cctx);
  if (result == UMO_R_SUCCESS) {
    if (tcp) {
      unsigned int len = umo_buffer_usedlength(&buffer);
      tcpbuf[0] = static_cast<unsigned char>(len >> 8);
      tcpbuf[1] = static_cast<unsigned char>(len & 0xff);
      umo_buffer_init(&buffer, tcpbuf, len + 2);
      umo_buffer_add(&buffer, len + 2);
    }
    CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s", "send");
    bool tc = (msg->flags & DNS_MESSAGEFLAG_TC) != 0;
    bool tsig = dns_message_gettsigkey(msg) != nullptr;
    bool sig0 = dns_message_getsig0key(msg) != nullptr;
    umo_statsblock_t *stats = client->nsstats;
    result = client_sendpkg(client, &buffer);
    // The counts come after the send: on success the client may already be
    // waiting for its next request (or be gone), so nothing of msg or client
    // is read from here on.
    count(stats, ns_statscounter_response);
    if (edns) count(stats, ns_statscounter_edns0out);
    if (tsig) count(stats, ns_statscounter_tsigout);
    if (sig0) count(stats, ns_statscounter_sig0out);
    if (tc) count(stats, ns_statscounter_truncatedresp);
    if (result == UMO_R_SUCCESS) return;
  }
  ns_client_next(client, result);
}

void ns_client_sendraw(ns_client_t *client, dns_message_t *message) {
  REQUIRE(NS_CLIENT_VALID(client));
  CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s", "sendraw");
  const umo_region_t *raw = dns_message_getrawmessage(message);
  umo_result_t result = UMO_R_UNEXPECTEDEND;
  if (raw != nullptr && raw->base != nullptr && raw->length >= 2) {
    bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
    unsigned char udpbuf[NS_CLIENT_UDPBUFSIZE];
    unsigned int limit = tcp ? NS_CLIENT_TCPBUFSIZE
                             : (client->udpsize < NS_CLIENT_UDPBUFSIZE ? client->udpsize
                                                                       : NS_CLIENT_UDPBUFSIZE);
    if (raw->length > limit) {
      result = UMO_R_NOSPACE;
    } else {
      unsigned char *data = tcp ? tcp_renderbuf() : udpbuf;
      unsigned int off = tcp ? 2 : 0;
      if (tcp) {
        data[0] = static_cast<unsigned char>(raw->length >> 8);
        data[1] = static_cast<unsigned char>(raw->length & 0xff);
      }
      memcpy(data + off, raw->base, raw->length);
      data[off] = static_cast<unsigned char>(client->message->id >> 8);
      data[off + 1] = static_cast<unsigned char>(client->message->id & 0xff);
      umo_buffer_t buffer;
      umo_buffer_init(&buffer, data, raw->length + off);
      umo_buffer_add(&buffer, raw->length + off);
      result = client_sendpkg(client, &buffer);
      if (result == UMO_R_SUCCESS) return;
    }
  }
  ns_client_next(client, result);
}

void ns_client_error(ns_client_t *client, umo_result_t result) {
  REQUIRE(NS_CLIENT_VALID(client));
  dns_message_t *msg = client->message;
  CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 3, "%s", "error");
  dns_rcode_t rcode = dns_result_torcode(result);
  if (rcode == dns_rcode_formerr &&
      ns_client_dropport(umo_sockaddr_getport(&client->peeraddr)) != 0) {
    char rcodebuf[64];
    rcode_text(rcode, rcodebuf, sizeof(rcodebuf), false);
    CLIENT_DEBUG(client, DNS_LOGCATEGORY_SECURITY, 10,
                 "dropped error (%.*s) response: suspicious port",
                 static_cast<int>(strlen(rcodebuf)), rcodebuf);
    ns_client_next(client, UMO_R_SUCCESS);
    return;
  }
  msg->flags &= ~(DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA | DNS_MESSAGEFLAG_AD);
  umo_result_t r = dns_message_reply(msg, true);
  if (r != UMO_R_SUCCESS) r = dns_message_reply(msg, false);
  if (r != UMO_R_SUCCESS) {
    ns_client_next(client, r);
    return;
  }
  msg->rcode = rcode;
  if (rcode == dns_rcode_formerr) {
    // Two servers answering each other's FORMERRs would never stop.
    if (umo_sockaddr_equal(&client->peeraddr, &client->formerrcache.addr) &&
        msg->id == client->formerrcache.id &&
        static_cast<umo_stdtime_t>(client->now - client->formerrcache.time) < 2) {
      CLIENT_DEBUG(client, NS_LOGCATEGORY_CLIENT, 1, "possible error packet loop, FORMERR dropped");
      ns_client_next(client, UMO_R_SUCCESS);
      return;
    }
    client->formerrcache.addr = client->peeraddr;
    client->formerrcache.time = client->now;
    client->formerrcache.id = msg->id;
  }
  ns_client_send(client);
}

dns_name_t *ns_client_newname(ns_client_t *client, const dns_name_t *name) {
  struct holder {
    umo_buffer_t buffer;
    unsigned char data[DNS_NAME_MAXWIRE];
  };
  dns_name_t *target = nullptr;
  if (dns_message_gettempname(client->message, &target) != UMO_R_SUCCESS) return nullptr;
  auto *h = static_cast<holder *>(umo_arena_get(client->arena, sizeof(holder)));
  umo_buffer_init(&h->buffer, h->data, sizeof(h->data));
  dns_name_setbuffer(target, &h->buffer);
  if (dns_name_copy(name, target, nullptr) != UMO_R_SUCCESS) {
    dns_message_puttempname(client->message, &target);
    return nullptr;
  }
  return target;
}

void ns_client_name(ns_client_t *client, char *buf, size_t size) {
  if (client->peeraddr_valid)
    umo_sockaddr_format(&client->peeraddr, buf, static_cast<unsigned int>(size));
  else
    snprintf(buf, size, "@%p", static_cast<void *>(client));
}

void ns_client_log(ns_client_t *client, umo_logcategory_t *category, umo_logmodule_t *module,
                   int level, const char *fmt, ...) {
  if (!umo_log_wouldlog(ns_g_lctx, level)) return;
  char msgbuf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
  va_end(ap);
  char peerbuf[64];
  ns_client_name(client, peerbuf, sizeof(peerbuf));
  char signerbuf[DNS_NAME_FORMATSIZE] = "";
  if (client->signer != nullptr) dns_name_format(client->signer, signerbuf, sizeof(signerbuf));
  char qnamebuf[DNS_NAME_FORMATSIZE] = "";
  const dns_name_t *qname =
      client->query.origqname != nullptr ? client->query.origqname : client->query.qname;
  if (qname != nullptr) dns_name_format(qname, qnamebuf, sizeof(qnamebuf));
  const char *viewname = "";
  if (client->view != nullptr && strcmp(client->view->name, "_default") != 0 &&
      strcmp(client->view->name, "_tarn") != 0)
    viewname = client->view->name;
  umo_log_write(ns_g_lctx, category, module, level, "client %s%s%s%s%s%s%s%s: %s", peerbuf,
                client->signer != nullptr ? "/key " : "", signerbuf, qname != nullptr ? " (" : "",
                qnamebuf, qname != nullptr ? ")" : "", *viewname ? ": view " : "", viewname,
                msgbuf);
}

// --- Detached clients ----------------------------------------------------------------

umo_result_t ns_client_createdetached(umo_mem_t *mctx, ns_interface_t *ifp,
                                      void (*sendhook)(void *arg, const umo_region_t *reply),
                                      void *arg, ns_client_t **clientp) {
  REQUIRE(clientp != nullptr && *clientp == nullptr && sendhook != nullptr && ifp != nullptr);
  void *mem = umo_mem_get(mctx, sizeof(ns_client_t));
  auto *client = new (mem) ns_client_t();
  umo_mem_attach(mctx, &client->mctx);
  umo_result_t result = dns_message_create(client->mctx, DNS_MESSAGE_INTENTPARSE, &client->message);
  if (result == UMO_R_SUCCESS) result = umo_arena_create(client->mctx, 4096, &client->arena);
  if (result != UMO_R_SUCCESS) {
    if (client->message != nullptr) dns_message_destroy(&client->message);
    client->~ns_client_t();
    umo_mem_putanddetach(&mctx, mem, sizeof(ns_client_t));
    return result;
  }
  client->state = NS_CLIENTSTATE_READY;
  client->interface = ifp;  // not counted: the caller keeps it
  client->sendevent = umo_socket_socketevent(client->mctx, client, UMO_SOCKEVENT_SENDDONE,
                                             client_senddone, client);
  client->sendhook = sendhook;
  client->sendhookarg = arg;
  client->udpsize = 512;
  client->ednsversion = -1;
  ns_query_init(client);
  UMO_LINK_INIT(client, link);
  client->magic = NS_CLIENT_MAGIC;
  *clientp = client;
  return UMO_R_SUCCESS;
}

void ns_client_detachedrequest(ns_client_t *client, const umo_sockaddr_t *peer,
                               const unsigned char *data, unsigned int length) {
  REQUIRE(NS_CLIENT_VALID(client) && client->sendhook != nullptr);
  REQUIRE(length <= NS_CLIENT_UDPBUFSIZE);
  unsigned char buf[NS_CLIENT_UDPBUFSIZE];
  memcpy(buf, data, length);
  client->peeraddr = *peer;
  client->peeraddr_valid = true;
  umo_buffer_t b;
  umo_buffer_init(&b, buf, length);
  umo_buffer_add(&b, length);
  client_request(client, &b);
  // Every road ends the request; a detached client is then waiting again.
  INSIST(client->state == NS_CLIENTSTATE_READY && client->nsends == 0);
}

void ns_client_destroydetached(ns_client_t **clientp) {
  ns_client_t *client = *clientp;
  *clientp = nullptr;
  REQUIRE(NS_CLIENT_VALID(client) && client->sendhook != nullptr);
  client_endrequest(client);
  ns_query_free(client);
  umo_event_t *ev = &client->sendevent->ev;
  umo_event_free(&ev);
  dns_message_destroy(&client->message);
  umo_arena_destroy(&client->arena);
  client->magic = 0;
  umo_mem_t *mctx = client->mctx;
  client->~ns_client_t();
  void *mem = client;
  umo_mem_putanddetach(&mctx, mem, sizeof(ns_client_t));
}
