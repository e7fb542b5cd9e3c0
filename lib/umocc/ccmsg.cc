// The framed reader. A frame is read in two socket receives on the caller's
// task: the 4-byte length, then exactly that many bytes into a buffer of that
// size. The completion event is embedded in the reader, so reporting a message
// allocates nothing and cannot fail.
#include <umocc/ccmsg.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/task.h>
#include <umo/util.h>

#define CCMSG_MAGIC UMO_MAGIC('C', 'C', 'm', 's')
#define VALID_CCMSG(m) UMO_MAGIC_VALID(m, CCMSG_MAGIC)

namespace {

void finish(umocc_ccmsg_t *m, umo_result_t result) {
  m->result = result;
  m->reading = UMO_FALSE;
  UMO_EVENT_INIT(&m->event, sizeof(m->event), UMO_EVENTATTR_NOPURGE, nullptr, UMOCC_EVENT_CCMSG,
                 m->action, m->arg, m, nullptr, nullptr);
  umo_event_t *ev = &m->event;
  // The reader may be freed by the action: nothing of it is touched after this.
  umo_task_sendanddetach(&m->task, &ev);
}

// A stream that ends before the wanted bytes: between frames that is the peer
// closing, inside one it is a cut message.
umo_result_t eofresult(umo_result_t r, unsigned int got) {
  if (r == UMO_R_EOF && got > 0) return UMO_R_UNEXPECTEDEND;
  return r;
}

void recv_message(umo_task_t *task, umo_event_t *ev) {
  auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  auto *m = static_cast<umocc_ccmsg_t *>(ev->ev_arg);
  INSIST(VALID_CCMSG(m) && m->reading);
  umo_result_t r = sev->result;
  unsigned int n = sev->n;
  umo_event_free(&ev);
  if (r == UMO_R_SUCCESS) {
    INSIST(n == m->length);
    umo_buffer_add(m->buffer, n);
  } else if (r == UMO_R_EOF) {
    r = UMO_R_UNEXPECTEDEND;  // the length said more was coming
  }
  finish(m, r);
}

void recv_length(umo_task_t *task, umo_event_t *ev) {
  auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  auto *m = static_cast<umocc_ccmsg_t *>(ev->ev_arg);
  INSIST(VALID_CCMSG(m) && m->reading);
  umo_result_t r = sev->result;
  unsigned int n = sev->n;
  umo_event_free(&ev);
  if (r != UMO_R_SUCCESS) {
    finish(m, eofresult(r, n));
    return;
  }
  uint32_t len = umo::get32(m->lenbuf);
  if (len == 0 || len > m->maxsize) {
    finish(m, UMO_R_RANGE);
    return;
  }
  m->length = len;
  r = umo_buffer_allocate(m->mctx, &m->buffer, len);
  if (r != UMO_R_SUCCESS) {
    finish(m, r);
    return;
  }
  umo_region_t region;
  umo_buffer_availableregion(m->buffer, &region);
  r = umo_socket_recv(m->sock, &region, len, task, recv_message, m);
  if (r != UMO_R_SUCCESS) finish(m, r);
}

}  // namespace

void umocc_ccmsg_init(umo_mem_t *mctx, umo_socket_t *sock, umocc_ccmsg_t *m) {
  REQUIRE(mctx != nullptr && sock != nullptr && m != nullptr);
  std::memset(m, 0, sizeof(*m));
  m->magic = CCMSG_MAGIC;
  umo_socket_attach(sock, &m->sock);
  umo_mem_attach(mctx, &m->mctx);
  m->result = UMO_R_SUCCESS;
  m->maxsize = UMOCC_CCMSG_DEFAULTMAXSIZE;
  UMO_EVENT_INIT(&m->event, sizeof(m->event), UMO_EVENTATTR_NOPURGE, nullptr, UMOCC_EVENT_CCMSG,
                 nullptr, nullptr, m, nullptr, nullptr);
}

void umocc_ccmsg_setmaxsize(umocc_ccmsg_t *m, unsigned int maxsize) {
  REQUIRE(VALID_CCMSG(m));
  m->maxsize = maxsize;
}

umo_result_t umocc_ccmsg_readmessage(umocc_ccmsg_t *m, umo_task_t *task, umo_taskaction_t action,
                                     void *arg) {
  REQUIRE(VALID_CCMSG(m) && !m->reading);
  REQUIRE(task != nullptr && action != nullptr);
  if (m->buffer != nullptr) umo_buffer_free(&m->buffer);
  m->length = 0;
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

void umocc_ccmsg_cancelread(umocc_ccmsg_t *m) {
  REQUIRE(VALID_CCMSG(m));
  if (m->reading) umo_socket_cancel(m->sock, m->task, UMO_SOCKCANCEL_RECV);
}

void umocc_ccmsg_invalidate(umocc_ccmsg_t *m) {
  REQUIRE(VALID_CCMSG(m));
  REQUIRE(!m->reading);
  if (m->buffer != nullptr) umo_buffer_free(&m->buffer);
  umo_socket_detach(&m->sock);
  umo_mem_detach(&m->mctx);
  m->magic = 0;
}
