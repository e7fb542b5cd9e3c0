// Clients and the client manager. A client waits on its socket, takes in one
// request (source checks, parse, EDNS, view selection), hands it to query
// processing or the NOTIFY handler, sends the reply that comes back and waits
// again. UDP clients never leave their socket's loop; nothing on the way of an
// answer takes a lock or the global heap once the client is warm.
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <umo/assertions.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/result.h>
#include <umo/socket.h>
#include <umo/stdtime.h>
#include <umo/task.h>
#include <umo/time.h>

#include <dns/acl.h>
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
#include <tarnd/server.h>

#define MANAGER_MAGIC UMO_MAGIC('N', 'S', 'C', 'm')

#define CTRACE(...) ((void)0)

static void client_udprecv(umo_task_t *task, umo_event_t *event);
static void client_newconn(umo_task_t *task, umo_event_t *event);
static void client_tcplen(umo_task_t *task, umo_event_t *event);
static void client_tcpmsg(umo_task_t *task, umo_event_t *event);
static void client_tcpsenddone(umo_task_t *task, umo_event_t *event);
static void client_udpsenddone(umo_task_t *task, umo_event_t *event);
static void client_start(ns_client_t *client);
static void client_request(ns_client_t *client, umo_buffer_t *source);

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
  if (client->message != nullptr) dns_message_destroy(&client->message);
  if (client->arena != nullptr) umo_arena_destroy(&client->arena);
  if (client->recvbuf != nullptr) umo_mem_put(client->mctx, client->recvbuf, client->recvbuflen);
  if (client->tcpsendbuf != nullptr)
    umo_mem_put(client->mctx, client->tcpsendbuf, NS_CLIENT_TCPBUFSIZE + 2);
  if (client->udpsocket != nullptr) umo_socket_detach(&client->udpsocket);
  if (client->tcplistener != nullptr) umo_socket_detach(&client->tcplistener);
  if (client->tcpsocket != nullptr) umo_socket_detach(&client->tcpsocket);
  if (client->view != nullptr) dns_view_detach(&client->view);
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
  if (client->nrecvs > 0 || client->nsends > 0 || client->naccepts > 0 || client->nreads > 0)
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

static umo_result_t client_create(ns_clientmgr_t *m, ns_client_t **clientp) {
  void *mem = umo_mem_get(m->mctx, sizeof(ns_client_t));
  auto *client = new (mem) ns_client_t();
  client->mctx = nullptr;
  umo_mem_attach(m->mctx, &client->mctx);
  client->manager = m;
  client->state = NS_CLIENTSTATE_INACTIVE;
  umo_result_t result = umo_task_create(m->taskmgr, 0, &client->task);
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

umo_result_t ns_clientmgr_createclients(ns_clientmgr_t *manager, unsigned int n,
                                        ns_interface_t *ifp, bool tcp) {
  for (unsigned int i = 0; i < n; i++) {
    ns_client_t *client = nullptr;
    umo_result_t result = client_create(manager, &client);
    if (result != UMO_R_SUCCESS) return i > 0 ? UMO_R_SUCCESS : result;
    ns_interface_attach(ifp, &client->interface);
    if (tcp) {
      client->attributes |= NS_CLIENTATTR_TCP;
      umo_socket_attach(ifp->tcpsocket, &client->tcplistener);
      client->recvbuflen = NS_CLIENT_TCPBUFSIZE;
      client->tcpsendbuf =
          static_cast<unsigned char *>(umo_mem_get(client->mctx, NS_CLIENT_TCPBUFSIZE + 2));
    } else {
      umo_socket_attach(ifp->udpsocket[i], &client->udpsocket);
      client->recvbuflen = NS_CLIENT_UDPBUFSIZE;
      client->recvevent = umo_socket_socketevent(client->mctx, client, UMO_SOCKEVENT_RECVDONE,
                                                 client_udprecv, client);
    }
    client->recvbuf = static_cast<unsigned char *>(umo_mem_get(client->mctx, client->recvbuflen));
    (void)umo_task_onshutdown(client->task, client_shutdown, client);
    client_start(client);
  }
  return UMO_R_SUCCESS;
}

// --- Waiting for requests -------------------------------------------------------------

static void client_udplisten(ns_client_t *client) {
  umo_region_t r;
  r.base = client->recvbuf;
  r.length = client->recvbuflen;
  client->state = NS_CLIENTSTATE_READY;
  umo_result_t result = umo_socket_recv2(client->udpsocket, &r, 1, client->task,
                                         client->recvevent, 0);
  if (result == UMO_R_SUCCESS || result == UMO_R_INPROGRESS) {
    client->nrecvs++;
    client->state = NS_CLIENTSTATE_READING;
  } else {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                  "receive failed: %s", umo_result_totext(result));
  }
}

static void client_accept(ns_client_t *client) {
  umo_result_t result = umo_socket_accept(client->tcplistener, client->task, client_newconn, client);
  if (result == UMO_R_SUCCESS) {
    client->naccepts++;
    client->state = NS_CLIENTSTATE_READY;
  } else {
    ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_CLIENT, UMO_LOG_ERROR,
                  "accept failed: %s", umo_result_totext(result));
  }
}

static void client_tcpreadlen(ns_client_t *client) {
  umo_region_t r;
  r.base = client->tcplenbuf;
  r.length = 2;
  umo_result_t result = umo_socket_recv(client->tcpsocket, &r, 2, client->task, client_tcplen, client);
  if (result == UMO_R_SUCCESS) {
    client->nreads++;
    client->state = NS_CLIENTSTATE_READING;
  } else {
    umo_socket_detach(&client->tcpsocket);
    client_accept(client);
  }
}

static void client_start(ns_client_t *client) {
  if (client->attributes & NS_CLIENTATTR_TCP)
    client_accept(client);
  else
    client_udplisten(client);
}

// Ends the request: the message and the arena go back to empty for the next.
static void client_endrequest(ns_client_t *client) {
  ns_query_free(client);
  dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
  umo_arena_reset(client->arena);
  if (client->view != nullptr) dns_view_detach(&client->view);
  client->signer = nullptr;
  client->udpsize = 512;
  client->extflags = 0;
  client->ednsversion = -1;
  client->attributes &= NS_CLIENTATTR_TCP;
  ns_query_init(client);
}

void ns_client_next(ns_client_t *client, umo_result_t result) {
  (void)result;
  client_endrequest(client);
  if (client->shuttingdown) return;
  if (client->attributes & NS_CLIENTATTR_TCP) {
    if (client->tcpsocket != nullptr && result == UMO_R_SUCCESS) {
      client_tcpreadlen(client);
    } else {
      if (client->tcpsocket != nullptr) umo_socket_detach(&client->tcpsocket);
      client_accept(client);
    }
  } else {
    client_udplisten(client);
  }
}

static void client_udprecv(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *sev = reinterpret_cast<umo_socketevent_t *>(event);
  (void)task;
  client->nrecvs--;
  if (sev->result != UMO_R_SUCCESS) {
    if (client_exit_check(client)) return;
    // Only a socket that is gone ends a listener; anything else is dropped.
    if (sev->result == UMO_R_CANCELED) return;
    client_udplisten(client);
    return;
  }
  if (client_exit_check(client)) return;
  client->peeraddr = sev->address;
  if (sev->attributes & UMO_SOCKEVENTATTR_PKTINFO) {
    client->pktinfo = sev->pktinfo;
    client->attributes |= NS_CLIENTATTR_PKTINFO;
    umo_netaddr_fromin6(&client->destaddr, &sev->pktinfo.ipi6_addr);
  } else {
    umo_netaddr_fromsockaddr(&client->destaddr, &client->interface->addr);
  }
  if (sev->attributes & UMO_SOCKEVENTATTR_MULTICAST) client->attributes |= NS_CLIENTATTR_MULTICAST;
  client->destsockaddr = client->interface->addr;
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
    client_accept(client);
    return;
  }
  // Keep one client always accepting: when this one takes a connection another
  // takes its place, within the interface's TCP client target.
  client->tcpsocket = sock;
  client->peeraddr = peer;
  umo_netaddr_fromsockaddr(&client->destaddr, &client->interface->addr);
  client->destsockaddr = client->interface->addr;
  ns_interface_t *ifp = client->interface;
  bool more = false;
  {
    std::lock_guard<std::mutex> g(ifp->lock);
    ifp->ntcpcurrent++;
    if (ifp->ntcpcurrent < 100) more = true;
  }
  if (more && !client->manager->exiting && ifp->clientmgr == client->manager) {
    (void)ns_clientmgr_createclients(client->manager, 1, ifp, true);
  }
  client_tcpreadlen(client);
}

// A TCP client that finished with a connection retires when others accept for it.
static void client_tcpdone(ns_client_t *client) {
  ns_interface_t *ifp = client->interface;
  {
    std::lock_guard<std::mutex> g(ifp->lock);
    ifp->ntcpcurrent--;
  }
  if (client->tcpsocket != nullptr) umo_socket_detach(&client->tcpsocket);
  client_endrequest(client);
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
  umo_region_t r;
  r.base = client->recvbuf;
  r.length = client->tcpmsglen;
  result = umo_socket_recv(client->tcpsocket, &r, client->tcpmsglen, client->task, client_tcpmsg,
                           client);
  if (result != UMO_R_SUCCESS) {
    client_tcpdone(client);
    return;
  }
  client->nreads++;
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
  if (result != UMO_R_SUCCESS || n != client->tcpmsglen) {
    client_tcpdone(client);
    return;
  }
  umo_buffer_t b;
  umo_buffer_init(&b, client->recvbuf, n);
  umo_buffer_add(&b, n);
  client_request(client, &b);
}

static void client_udpsenddone(umo_task_t *task, umo_event_t *event) {
  (void)task;
  umo_event_free(&event);
}

static void client_tcpsenddone(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  auto *sev = reinterpret_cast<umo_socketevent_t *>(event);
  (void)task;
  client->nsends--;
  umo_result_t result = sev->result;
  umo_event_free(&event);
  if (client->shuttingdown) {
    (void)client_exit_check(client);
    return;
  }
  if (result != UMO_R_SUCCESS) {
    client_tcpdone(client);
    return;
  }
  client_tcpreadlen(client);
}

// --- Request intake ----------------------------------------------------------------

static bool acl_allows(const umo_netaddr_t *addr, const dns_name_t *signer, dns_acl_t *acl,
                       bool default_allow) {
  if (acl == nullptr) return default_allow;
  int match = 0;
  (void)dns_acl_match(addr, signer, acl, &ns_g_server->aclenv, &match, nullptr);
  return match > 0;
}

umo_result_t ns_client_checkaclsilent(ns_client_t *client, const umo_netaddr_t *netaddr,
                                      dns_acl_t *acl, bool default_allow) {
  umo_netaddr_t tmp;
  if (netaddr == nullptr) {
    umo_netaddr_fromsockaddr(&tmp, &client->peeraddr);
    netaddr = &tmp;
  }
  return acl_allows(netaddr, client->signer, acl, default_allow) ? UMO_R_SUCCESS : static_cast<umo_result_t>(DNS_R_REFUSED);
}

static void client_request(ns_client_t *client, umo_buffer_t *source) {
  client->state = NS_CLIENTSTATE_WORKING;
  ns_client_requests.fetch_add(1, std::memory_order_relaxed);
  umo_stdtime_get(&client->now);
  bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;

  // Suspicious source ports (UDP): replies to these would start loops.
  if (!tcp) {
    in_port_t port = umo_sockaddr_getport(&client->peeraddr);
    if (port == 0 || port == 7 || port == 13 || port == 19 || port == 37 || port == 464) {
      ns_client_next(client, UMO_R_SUCCESS);
      return;
    }
  }
  umo_netaddr_t netaddr;
  umo_netaddr_fromsockaddr(&netaddr, &client->peeraddr);
  if (ns_g_server->blackholeacl != nullptr) {
    int match = 0;
    (void)dns_acl_match(&netaddr, nullptr, ns_g_server->blackholeacl, &ns_g_server->aclenv,
                        &match, nullptr);
    if (match > 0) {
      ns_client_next(client, UMO_R_SUCCESS);
      return;
    }
  }
  if (client->attributes & NS_CLIENTATTR_MULTICAST) {
    ns_client_next(client, UMO_R_SUCCESS);
    return;
  }

  dns_messageid_t id;
  unsigned int flags;
  if (dns_message_peekheader(source, &id, &flags) != UMO_R_SUCCESS) {
    ns_client_next(client, UMO_R_SUCCESS);
    return;
  }
  if (flags & DNS_MESSAGEFLAG_QR) {  // a response: never answer it
    ns_client_next(client, UMO_R_SUCCESS);
    return;
  }
  umo_result_t result = dns_message_parse(client->message, source, 0);
  if (result != UMO_R_SUCCESS) {
    ns_client_error(client, result);
    return;
  }
  dns_message_t *msg = client->message;

  // EDNS.
  client->udpsize = 512;
  dns_rdataset_t *opt = dns_message_getopt(msg);
  if (opt != nullptr) {
    client->udpsize = opt->rdclass < 512 ? 512 : opt->rdclass;
    client->extflags = static_cast<uint16_t>(opt->ttl & 0xFFFF);
    client->ednsversion = static_cast<int16_t>((opt->ttl >> 16) & 0xFF);
    if (client->extflags & DNS_MESSAGEEXTFLAG_DO) client->attributes |= NS_CLIENTATTR_WANTDNSSEC;
    if (client->ednsversion > 0) {
      ns_client_error(client, DNS_R_BADVERS);
      return;
    }
  }

  if (msg->opcode != dns_opcode_query && msg->opcode != dns_opcode_notify &&
      msg->opcode != dns_opcode_update) {
    ns_client_error(client, DNS_R_NOTIMP);
    return;
  }
  if (msg->rdclass == 0) {
    ns_client_error(client, DNS_R_FORMERR);
    return;
  }

  // View: the first of the class whose match lists take the source, the
  // destination and the signer.
  bool signed_req = msg->tsig != nullptr || msg->sig0 != nullptr;
  umo_result_t sigresult = UMO_R_SUCCESS;
  for (dns_view_t *view = UMO_LIST_HEAD(ns_g_server->viewlist); view != nullptr;
       view = UMO_LIST_NEXT(view, link)) {
    if (msg->rdclass != view->rdclass && msg->rdclass != dns_rdataclass_any) continue;
    if (view->matchrecursiveonly && (msg->flags & DNS_MESSAGEFLAG_RD) == 0) continue;
    const dns_name_t *signer = nullptr;
    dns_name_t *tsigname = nullptr;
    if (signed_req) {
      sigresult = dns_message_rechecksig(msg, view);
      if (sigresult == UMO_R_SUCCESS) {
        tsigname = dns_fixedname_init(&client->signerfixed);
        if (dns_message_signer(msg, tsigname) == UMO_R_SUCCESS) signer = tsigname;
      }
    }
    if (acl_allows(&netaddr, signer, view->matchclients, true) &&
        acl_allows(&client->destaddr, signer, view->matchdestinations, true)) {
      dns_view_attach(view, &client->view);
      client->signer = const_cast<dns_name_t *>(signer);
      break;
    }
  }
  if (client->view == nullptr) {
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_UNMATCHED, NS_LOGMODULE_CLIENT, UMO_LOG_INFO,
                  "no matching view in class");
    ns_client_error(client, DNS_R_REFUSED);
    return;
  }
  if (signed_req && sigresult != UMO_R_SUCCESS) {
    ns_client_error(client, DNS_R_NOTAUTH);
    return;
  }
  if (opt != nullptr && client->udpsize > client->view->maxudp && client->view->maxudp >= 512)
    client->udpsize = client->view->maxudp;

  switch (msg->opcode) {
    case dns_opcode_query:
      ns_query_start(client);
      break;
    case dns_opcode_notify:
      ns_notify_start(client);
      break;
    default:
      ns_client_error(client, DNS_R_NOTIMP);
      break;
  }
}

// --- Replies -----------------------------------------------------------------------

static umo_result_t client_addopt(ns_client_t *client) {
  dns_rdataset_t *rds = nullptr;
  unsigned int flags = client->extflags & DNS_MESSAGEEXTFLAG_DO;
  umo_result_t result =
      dns_message_buildopt(client->message, &rds, 0, ns_g_udpsize, flags, nullptr, 0);
  if (result != UMO_R_SUCCESS) return result;
  return dns_message_setopt(client->message, rds);
}

void ns_client_send(ns_client_t *client) {
  dns_message_t *msg = client->message;
  bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
  if (client->ednsversion >= 0 && dns_message_getopt(msg) == nullptr) (void)client_addopt(client);
  // AD only for data that was proven; zones served here are not validated.
  msg->flags &= ~DNS_MESSAGEFLAG_AD;

  unsigned char udpbuf[NS_CLIENT_UDPBUFSIZE];
  unsigned char *data = tcp ? client->tcpsendbuf + 2 : udpbuf;
  unsigned int limit = tcp ? NS_CLIENT_TCPBUFSIZE : client->udpsize;
  if (!tcp && limit > NS_CLIENT_UDPBUFSIZE) limit = NS_CLIENT_UDPBUFSIZE;
  umo_buffer_t buffer;
  umo_buffer_init(&buffer, data, limit);
  dns_compress_t cctx;
  umo_result_t result = dns_compress_init(&cctx, -1, client->mctx);
  if (result != UMO_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }
  result = dns_message_renderbegin(msg, &cctx, &buffer);
  if (result == UMO_R_SUCCESS) result = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
  if (result == UMO_R_SUCCESS) result = dns_message_rendersection(msg, DNS_SECTION_ANSWER, 0);
  if (result == UMO_R_SUCCESS) result = dns_message_rendersection(msg, DNS_SECTION_AUTHORITY, 0);
  if (result == UMO_R_SUCCESS) result = dns_message_rendersection(msg, DNS_SECTION_ADDITIONAL, 0);
  if (result == UMO_R_NOSPACE) result = UMO_R_SUCCESS;  // cut at a whole RRset, TC set as needed
  if (result == UMO_R_SUCCESS) result = dns_message_renderend(msg);
  dns_compress_invalidate(&cctx);
  if (result != UMO_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }
  umo_region_t r;
  umo_buffer_usedregion(&buffer, &r);
  if (tcp) {
    client->tcpsendbuf[0] = static_cast<unsigned char>(r.length >> 8);
    client->tcpsendbuf[1] = static_cast<unsigned char>(r.length & 0xff);
    umo_region_t sr;
    sr.base = client->tcpsendbuf;
    sr.length = r.length + 2;
    // Keep the connection's client busy until the send completes.
    ns_query_free(client);
    dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
    umo_arena_reset(client->arena);
    if (client->view != nullptr) dns_view_detach(&client->view);
    result = umo_socket_send(client->tcpsocket, &sr, client->task, client_tcpsenddone, client);
    if (result != UMO_R_SUCCESS) {
      client_tcpdone(client);
      return;
    }
    client->nsends++;
    client_endrequest(client);
    return;
  }
  struct in6_pktinfo *pktinfo =
      (client->attributes & NS_CLIENTATTR_PKTINFO) ? &client->pktinfo : nullptr;
  // A datagram that cannot leave at once is copied by the socket layer and its
  // completion comes back as an event; the client does not wait for it.
  umo_socketevent_t *sev = umo_socket_socketevent(client->mctx, client, UMO_SOCKEVENT_SENDDONE,
                                                  client_udpsenddone, client);
  result = umo_socket_sendto2(client->udpsocket, &r, client->task, &client->peeraddr, pktinfo, sev,
                              UMO_SOCKFLAG_IMMEDIATE | UMO_SOCKFLAG_NORETRY);
  if (result != UMO_R_INPROGRESS) {
    umo_event_t *ev = &sev->ev;
    umo_event_free(&ev);
  }
  ns_client_next(client, UMO_R_SUCCESS);
}

void ns_client_error(ns_client_t *client, umo_result_t result) {
  dns_message_t *msg = client->message;
  dns_rcode_t rcode = dns_result_torcode(result);
  bool want_question = rcode != static_cast<dns_rcode_t>(dns_rcode_formerr);
  if (dns_message_reply(msg, want_question) != UMO_R_SUCCESS) {
    if (dns_message_reply(msg, false) != UMO_R_SUCCESS) {
      ns_client_next(client, result);
      return;
    }
  }
  msg->rcode = rcode;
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

void ns_client_log(ns_client_t *client, umo_logcategory_t *category, umo_logmodule_t *module,
                   int level, const char *fmt, ...) {
  if (!umo_log_wouldlog(ns_g_lctx, level)) return;
  char msgbuf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
  va_end(ap);
  char peerbuf[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(&client->peeraddr, peerbuf, sizeof(peerbuf));
  const char *viewname = "";
  const char *sep = "";
  if (client->view != nullptr && strcmp(client->view->name, "_default") != 0 &&
      strcmp(client->view->name, "_bind") != 0) {
    viewname = client->view->name;
    sep = "view ";
  }
  umo_log_write(ns_g_lctx, category, module, level, "client %s: %s%s%s%s", peerbuf, sep, viewname,
                *viewname ? ": " : "", msgbuf);
}
