// The TCP message reader. A message is read in two socket receives on the
// caller's task: the 2-byte length, then exactly that many bytes into a buffer of
// that size. The completion event is embedded in the reader, so reporting a
// message allocates nothing and cannot fail.
#include <dns/tcpmsg.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/task.h>
#include <umo/util.h>

namespace {

void release_buffer(dns_tcpmsg_t *m) {
  if (m->buffer.base != nullptr) umo_mem_put(m->mctx, m->buffer.base, m->buffer.length);
  umo_buffer_init(&m->buffer, nullptr, 0);
}

void finish(dns_tcpmsg_t *m, umo_result_t result) {
  m->result = result;
  m->reading = UMO_FALSE;
  if (umo_socket_getpeername(m->sock, &m->address) != UMO_R_SUCCESS)
    std::memset(&m->address, 0, sizeof(m->address));
  UMO_EVENT_INIT(&m->event, sizeof(m->event), UMO_EVENTATTR_NOPURGE, nullptr, DNS_EVENT_TCPMSG,
                 m->action, m->arg, m, nullptr, nullptr);
  umo_event_t *ev = &m->event;
  // The action may free the reader: nothing of it is touched after this.
  umo_task_sendanddetach(&m->task, &ev);
}

void recv_body(umo_task_t *, umo_event_t *ev) {
  auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  auto *m = static_cast<dns_tcpmsg_t *>(ev->ev_arg);
  INSIST(DNS_TCPMSG_VALID(m) && m->reading);
  umo_result_t r = sev->result;
  unsigned int n = sev->n;
  umo_event_free(&ev);
  if (r == UMO_R_SUCCESS) {
    INSIST(n == m->size);
    umo_buffer_add(&m->buffer, n);
  } else if (r == UMO_R_EOF) {
    r = UMO_R_UNEXPECTEDEND;  // the length said more was coming
  }
  finish(m, r);
}

void recv_length(umo_task_t *task, umo_event_t *ev) {
  auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  auto *m = static_cast<dns_tcpmsg_t *>(ev->ev_arg);
  INSIST(DNS_TCPMSG_VALID(m) && m->reading);
  umo_result_t r = sev->result;
  unsigned int n = sev->n;
  umo_event_free(&ev);
  if (r != UMO_R_SUCCESS) {
    // Closed between messages is the normal end of a connection; one byte of a
    // length is a cut message.
    if (r == UMO_R_EOF && n > 0) r = UMO_R_UNEXPECTEDEND;
    finish(m, r);
    return;
  }
  unsigned int len = umo::get16(m->lenbuf);
  if (len == 0) {
    finish(m, UMO_R_UNEXPECTEDEND);
    return;
  }
  if (len > m->maxsize) {
    finish(m, UMO_R_RANGE);
    return;
  }
  m->size = uint16_t(len);
  void *base = umo_mem_get(m->mctx, len);
  if (base == nullptr) {
    finish(m, UMO_R_NOMEMORY);
    return;
  }
  umo_buffer_init(&m->buffer, base, len);
  umo_region_t region = {static_cast<unsigned char *>(base), len};
  r = umo_socket_recv(m->sock, &region, len, task, recv_body, m);
  if (r != UMO_R_SUCCESS) finish(m, r);
}

}  // namespace

void dns_tcpmsg_init(umo_mem_t *mctx, umo_socket_t *sock, dns_tcpmsg_t *tcpmsg) {
  REQUIRE(mctx != nullptr && sock != nullptr && tcpmsg != nullptr);
  dns_tcpmsg_t *m = tcpmsg;
  std::memset(m, 0, sizeof(*m));
  m->magic = DNS_TCPMSG_MAGIC;
  umo_socket_attach(sock, &m->sock);
  umo_mem_attach(mctx, &m->mctx);
  umo_buffer_init(&m->buffer, nullptr, 0);
  m->result = UMO_R_SUCCESS;
  m->maxsize = DNS_TCPMSG_DEFAULTMAXSIZE;
  UMO_EVENT_INIT(&m->event, sizeof(m->event), UMO_EVENTATTR_NOPURGE, nullptr, DNS_EVENT_TCPMSG,
                 nullptr, nullptr, m, nullptr, nullptr);
}

void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *tcpmsg, unsigned int maxsize) {
  REQUIRE(DNS_TCPMSG_VALID(tcpmsg));
  REQUIRE(maxsize > 0 && maxsize <= 65535);
  tcpmsg->maxsize = maxsize;
}

umo_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *tcpmsg, umo_task_t *task,
                                    umo_taskaction_t action, void *arg) {
  dns_tcpmsg_t *m = tcpmsg;
  REQUIRE(DNS_TCPMSG_VALID(m) && !m->reading);
  REQUIRE(task != nullptr && action != nullptr);
  release_buffer(m);
  m->size = 0;
  m->result = UMO_R_SUCCESS;
  m->action = action;
  m->arg = arg;
  // Set before the receive starts: its completion may run on the task's loop
  // before this call returns.
  m->reading = UMO_TRUE;
  umo_task_attach(task, &m->task);
  umo_region_t region = {m->lenbuf, sizeof(m->lenbuf)};
  umo_result_t r = umo_socket_recv(m->sock, &region, sizeof(m->lenbuf), task, recv_length, m);
  if (r != UMO_R_SUCCESS) {
    m->reading = UMO_FALSE;
    umo_task_detach(&m->task);
  }
  return r;
}

void dns_tcpmsg_cancelread(dns_tcpmsg_t *tcpmsg) {
  REQUIRE(DNS_TCPMSG_VALID(tcpmsg));
  if (tcpmsg->reading) umo_socket_cancel(tcpmsg->sock, tcpmsg->task, UMO_SOCKCANCEL_RECV);
}

void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *tcpmsg, umo_buffer_t *buffer) {
  REQUIRE(DNS_TCPMSG_VALID(tcpmsg) && !tcpmsg->reading);
  REQUIRE(buffer != nullptr);
  if (tcpmsg->buffer.base == nullptr) {
    umo_buffer_init(buffer, nullptr, 0);
    umo_buffer_invalidate(buffer);
    return;
  }
  *buffer = tcpmsg->buffer;
  umo_buffer_init(&tcpmsg->buffer, nullptr, 0);
}

void dns_tcpmsg_invalidate(dns_tcpmsg_t *tcpmsg) {
  REQUIRE(DNS_TCPMSG_VALID(tcpmsg));
  REQUIRE(!tcpmsg->reading);
  release_buffer(tcpmsg);
  umo_socket_detach(&tcpmsg->sock);
  umo_mem_detach(&tcpmsg->mctx);
  tcpmsg->magic = 0;
}
