// Requests: one message, one server, one answer.
//
// A request is a small state machine driven by events on the caller's task: the
// answers the dispatch hands over, the timer (an idle interval per UDP try under
// an overall life time) and, for TCP, the connection's completion. Every path
// ends in req_finish, which tears down what is still running and posts the one
// completion event; whatever arrives afterwards finds the request done and only
// frees itself. The request is freed when the caller has destroyed it and no
// connection attempt of it is still out.
#include <dns/request.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/random.h>
#include <umo/result.h>
#include <umo/socket.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>
#include <umo/util.h>

#include <dns/compress.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/tsig.h>

// Each structure carries its own tag from construction until the tag is zeroed just before its
// memory is given back, so the public calls can reject a pointer of the wrong kind.
#define REQUESTMGR_MAGIC UMO_MAGIC('R', 'q', 'u', 'M')
#define REQUEST_MAGIC UMO_MAGIC('R', 'q', 'u', 's')
#define VALID_REQUESTMGR(m) UMO_MAGIC_VALID(m, REQUESTMGR_MAGIC)
#define VALID_REQUEST(r) UMO_MAGIC_VALID(r, REQUEST_MAGIC)

namespace {
// A query larger than this goes over TCP: without EDNS nothing promises more.
constexpr unsigned int UDPMAX = 512;
// The dispatches made for a source address read answers of any size.
constexpr unsigned int UDPBUFSIZE = 65535;
}  // namespace

// Shared by its holders and its requests. The lock guards refs, exiting and the list; the other
// fields are set at creation and then read without it. The manager's lock may be held while a
// request's lock is taken, as shutdown does, so code holding a request's lock must not take the
// manager's.
struct dns_requestmgr {
  unsigned int magic = REQUESTMGR_MAGIC;
  umo_mem_t *mctx = nullptr;
  // These four are stored as plain pointers with no reference taken, so they must outlive the
  // manager. The two dispatches below are attached instead.
  umo_timermgr_t *timermgr = nullptr;
  umo_socketmgr_t *socketmgr = nullptr;
  umo_taskmgr_t *taskmgr = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  dns_dispatch_t *dispatchv4 = nullptr;
  dns_dispatch_t *dispatchv6 = nullptr;
  std::mutex lock;
  unsigned int refs = 1;  // the holders' and one per request
  // Set once by shutdown and never cleared; from then on req_new refuses new requests.
  bool exiting = false;
  UMO_LIST(dns_request_t) requests;
};

// The lock guards the running state, which the event handlers, the caller's cancel and the
// manager's shutdown all reach. Once done is set, the transport fields have been torn down and
// only the results are left to read.
struct dns_request {
  unsigned int magic = REQUEST_MAGIC;
  umo_mem_t *mctx = nullptr;
  dns_requestmgr_t *mgr = nullptr;
  std::mutex lock;
  unsigned int refs = 1;  // the caller's until destroy, plus a connection attempt's
  UMO_LINK(dns_request_t) link;

  umo_task_t *task = nullptr;
  // Allocated when the request is made, so that finishing never has to allocate.
  dns_requestevent_t *event = nullptr;  // until it is sent
  umo_buffer_t *query = nullptr;        // the message as it goes out
  // Filled only by req_response, as the request finishes; it stays null after a timeout, a cancel
  // or a transport error.
  umo_buffer_t *answer = nullptr;
  umo_buffer_t *tsig = nullptr;         // the query's TSIG, which the answer's chains on
  dns_tsigkey_t *tsigkey = nullptr;
  bool raw = false;

  dns_dispatch_t *dispatch = nullptr;
  // The registration on the dispatch above; it has to be removed before that dispatch is detached.
  dns_dispentry_t *entry = nullptr;
  umo_socket_t *tcpsock = nullptr;
  umo_timer_t *timer = nullptr;

  umo_sockaddr_t dst;
  umo_sockaddr_t src;
  bool hassrc = false;
  unsigned int options = 0;
  umo_interval_t udpinterval = {0, 0};
  // Resends still allowed, not counting the first send.
  unsigned int triesleft = 0;
  // An absolute time, fixed at creation; neither a resend nor the change to TCP moves it.
  umo_time_t expires = {0, 0};
  // Chosen by the dispatch for UDP, at random for a request that starts on TCP. It is part of the
  // rendered query, so it stays the same when the request changes to TCP.
  dns_messageid_t id = 0;
  bool tcp = false;
  // True from the connect call until its event is handled; tells req_finish whether there is an
  // attempt to cancel.
  bool connecting = false;
  bool done = false;
  umo_result_t result = UMO_R_UNSET;
};

namespace {

// Decides under the lock whether this was the last reference, but tears down after leaving it,
// because the mutex is destroyed along with the manager.
void mgr_release(dns_requestmgr_t *mgr) {
  bool last;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    INSIST(mgr->refs > 0);
    last = --mgr->refs == 0;
  }
  if (!last) return;
  // Each listed request holds a reference, so a count of zero implies an empty list.
  INSIST(UMO_LIST_EMPTY(mgr->requests));
  if (mgr->dispatchv4 != nullptr) dns_dispatch_detach(&mgr->dispatchv4);
  if (mgr->dispatchv6 != nullptr) dns_dispatch_detach(&mgr->dispatchv6);
  umo_mem_t *mctx = mgr->mctx;
  mgr->magic = 0;
  mgr->~dns_requestmgr();
  umo_mem_putanddetach(&mctx, mgr, sizeof(*mgr));
}

// Reached from req_release when the last reference goes, with the request's lock released.
// Unlinking under the manager's lock comes first, so that shutdown cannot walk onto a request
// being freed. The manager's reference goes last, since dropping it may free the manager.
void req_free(dns_request_t *req) {
  dns_requestmgr_t *mgr = req->mgr;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    UMO_LIST_UNLINK(mgr->requests, req, link);
  }
  // req_finish clears all four, so this stops a request from being freed while it is still
  // running.
  INSIST(req->timer == nullptr && req->entry == nullptr && req->dispatch == nullptr &&
         req->tcpsock == nullptr);
  // The event is still here only when a create failed and nothing was posted.
  if (req->event != nullptr) {
    umo_event_t *ev = &req->event->ev;
    umo_event_free(&ev);
  }
  if (req->query != nullptr) umo_buffer_free(&req->query);
  if (req->answer != nullptr) umo_buffer_free(&req->answer);
  if (req->tsig != nullptr) umo_buffer_free(&req->tsig);
  if (req->tsigkey != nullptr) dns_tsigkey_detach(&req->tsigkey);
  if (req->task != nullptr) umo_task_detach(&req->task);
  umo_mem_t *mctx = req->mctx;
  req->magic = 0;
  req->~dns_request();
  umo_mem_put(mctx, req, sizeof(*req));
  mgr_release(mgr);
}

void req_release(dns_request_t *req) {
  bool last;
  {
    std::lock_guard<std::mutex> g(req->lock);
    INSIST(req->refs > 0);
    last = --req->refs == 0;
  }
  if (last) req_free(req);
}

// Stops everything still running and posts the completion (request lock held).
// With `post` false (a failed create) no event goes out.
void req_finish(dns_request_t *req, umo_result_t result, bool post = true) {
  // The first outcome wins: a cancel that comes after the answer changes nothing, and no second
  // event is posted.
  if (req->done) return;
  req->done = true;
  req->result = result;
  if (req->timer != nullptr) umo_timer_detach(&req->timer);
  if (req->entry != nullptr) dns_dispatch_removeresponse(&req->entry);
  if (req->dispatch != nullptr) dns_dispatch_detach(&req->dispatch);
  if (req->tcpsock != nullptr) {
    // The attempt's reference is not dropped here. req_connected drops it when the connect event
    // arrives, which keeps the request valid until then.
    if (req->connecting) umo_socket_cancel(req->tcpsock, req->task, UMO_SOCKCANCEL_CONNECT);
    umo_socket_detach(&req->tcpsock);
  }
  // The unsent event stays in the request, and req_free releases it.
  if (!post) return;
  dns_requestevent_t *rev = req->event;
  // Ownership moves to the task. The null field is also what dns_request_destroy checks to see
  // that the completion has gone out.
  req->event = nullptr;
  rev->result = result;
  rev->request = req;
  umo_event_t *ev = &rev->ev;
  // If the task refuses the event and it is still ours, it has to be freed here.
  if (umo_task_send(req->task, &ev) != UMO_R_SUCCESS && ev != nullptr) umo_event_free(&ev);
}

void req_response(umo_task_t *task, umo_event_t *ev);
void req_connected(umo_task_t *task, umo_event_t *ev);
void req_timeout(umo_task_t *task, umo_event_t *ev);

// Registers the request for its answer and obtains its id. A given source address gets a dispatch
// through dns_dispatch_getudp; otherwise the manager's shared one for the destination's family is
// used. On failure neither dispatch nor entry is left set.
umo_result_t udp_register(dns_request_t *req) {
  dns_requestmgr_t *mgr = req->mgr;
  umo_result_t r;
  if (req->hassrc) {
    unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_MAKEQUERY;
    // A source port of 0 leaves the port open, so a random one is asked for.
    if (umo_sockaddr_getport(&req->src) == 0) attrs |= DNS_DISPATCHATTR_RANDOMPORT;
    unsigned int mask = DNS_DISPATCHATTR_TCP | DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 |
                        DNS_DISPATCHATTR_IPV6 | DNS_DISPATCHATTR_RANDOMPORT;
    r = dns_dispatch_getudp(mgr->dispatchmgr, mgr->socketmgr, mgr->taskmgr, &req->src, UDPBUFSIZE,
                            1000, 32768, 16411, 16433, attrs, mask, &req->dispatch);
    if (r != UMO_R_SUCCESS) return r;
  } else {
    dns_dispatch_t *d =
        umo_sockaddr_pf(&req->dst) == PF_INET6 ? mgr->dispatchv6 : mgr->dispatchv4;
    if (d == nullptr) return UMO_R_FAMILYNOSUPPORT;
    dns_dispatch_attach(d, &req->dispatch);
  }
  // The dispatch writes the id it picked into req->id, so this has to run before the query is
  // rendered.
  r = dns_dispatch_addresponse(req->dispatch, &req->dst, req->task, req_response, req, &req->id,
                               &req->entry);
  if (r != UMO_R_SUCCESS) dns_dispatch_detach(&req->dispatch);
  return r;
}

// Leaves both fields null, which is what tcp_start needs before it fills them again.
void udp_unregister(dns_request_t *req) {
  if (req->entry != nullptr) dns_dispatch_removeresponse(&req->entry);
  if (req->dispatch != nullptr) dns_dispatch_detach(&req->dispatch);
}

// A connection of its own, with the request's id (request lock held).
umo_result_t tcp_start(dns_request_t *req) {
  dns_requestmgr_t *mgr = req->mgr;
  int pf = umo_sockaddr_pf(&req->dst);
  umo_socket_t *sock = nullptr;
  umo_result_t r = umo_socket_create(mgr->socketmgr, pf, umo_sockettype_tcp, &sock);
  if (r != UMO_R_SUCCESS) return r;
  if (req->hassrc) {
    r = umo_socket_bind(sock, &req->src, 0);
    if (r != UMO_R_SUCCESS) {
      umo_socket_detach(&sock);
      return r;
    }
  }
  umo_socket_setname(sock, "request-tcp", req);
  unsigned int attrs = DNS_DISPATCHATTR_TCP | DNS_DISPATCHATTR_MAKEQUERY;
  r = dns_dispatch_createtcp(mgr->dispatchmgr, sock, mgr->taskmgr, 4096, 0, 0, 1, 0, attrs,
                             &req->dispatch);
  if (r != UMO_R_SUCCESS) {
    umo_socket_detach(&sock);
    return r;
  }
  // The query may already be rendered, and signed, with this id. The fixed-id option makes the
  // dispatch register it instead of picking another.
  dns_messageid_t id = req->id;
  r = dns_dispatch_addresponse2(req->dispatch, DNS_DISPATCHOPT_FIXEDID, &req->dst, req->task,
                                req_response, req, &id, &req->entry);
  if (r != UMO_R_SUCCESS) {
    dns_dispatch_detach(&req->dispatch);
    umo_socket_detach(&sock);
    return r;
  }
  // From here on a failure leaves the socket and the dispatch in the request, and the caller's
  // req_finish tears them down. The earlier failures had to clean up for themselves.
  req->tcpsock = sock;
  req->tcp = true;
  req->connecting = true;
  req->refs++;  // held by the connection attempt until its event
  r = umo_socket_connect(sock, &req->dst, req->task, req_connected, req);
  // With no attempt under way no event will drop its reference, so it is taken back here. The
  // count cannot reach zero, as the caller's reference remains.
  if (r != UMO_R_SUCCESS) {
    req->connecting = false;
    req->refs--;
  }
  return r;
}

// Sends the stored bytes as they are, so each resend repeats the same query under the same id.
umo_result_t send_query(dns_request_t *req) {
  umo_region_t r;
  umo_buffer_usedregion(req->query, &r);
  return dns_dispatch_send(req->entry, &r);
}

// The answer was cut: ask again over TCP within what is left of the time.
umo_result_t to_tcp(dns_request_t *req) {
  // The UDP registration has to go first: tcp_start fills the same dispatch and entry fields.
  udp_unregister(req);
  umo_result_t r = tcp_start(req);
  if (r != UMO_R_SUCCESS) return r;
  // The null interval ends the per-try timeout, leaving only the overall limit. That limit is the
  // original expiry, so the change to TCP gains no extra time.
  return umo_timer_reset(req->timer, umo_timertype_once, &req->expires, nullptr, UMO_TRUE);
}

// Takes what the dispatch delivers, either an answer or an error, and ends the request unless a
// cut UDP answer sends it on to TCP. The event is freed on each path, also when the request was
// already done.
void req_response(umo_task_t *, umo_event_t *ev) {
  auto *dev = reinterpret_cast<dns_dispatchevent_t *>(ev);
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  {
    std::lock_guard<std::mutex> g(req->lock);
    if (!req->done) {
      umo_region_t a;
      umo_buffer_usedregion(&dev->buffer, &a);
      if (dev->result != UMO_R_SUCCESS) {
        req_finish(req, dev->result);
      } else if (!req->tcp && a.length >= DNS_MESSAGE_HEADERLEN &&
                 (umo::get16(a.base + 2) & DNS_MESSAGEFLAG_TC) != 0) {
        // The flags are bytes 2 and 3 of the header, hence the length test before reading them.
        // The cut answer is dropped. On TCP the flag is not looked at, so an answer that has it
        // set is kept like any other.
        umo_result_t r = to_tcp(req);
        if (r != UMO_R_SUCCESS) req_finish(req, r);
      } else {
        // The bytes belong to the event, which is freed below, so the request keeps a copy. If the
        // copy cannot be allocated, that error becomes the request's result.
        umo_result_t r = umo_buffer_allocate(req->mctx, &req->answer, a.length);
        if (r == UMO_R_SUCCESS) umo_buffer_putmem(req->answer, a.base, a.length);
        req_finish(req, r);
      }
    }
  }
  umo_event_free(&ev);
}

void req_connected(umo_task_t *, umo_event_t *ev) {
  auto *cev = reinterpret_cast<umo_socket_connev_t *>(ev);
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  // Saved now because the event is freed before the result is used.
  umo_result_t result = cev->result;
  umo_event_free(&ev);
  {
    std::lock_guard<std::mutex> g(req->lock);
    // Cleared even when the request is already done, since the attempt is over either way.
    req->connecting = false;
    if (!req->done) {
      // On TCP this is where the query is first sent; req_start only opened the connection.
      if (result == UMO_R_SUCCESS) result = send_query(req);
      if (result != UMO_R_SUCCESS) req_finish(req, result);
    }
  }
  // Drops the attempt's reference outside the lock. If the caller has already destroyed the
  // request, this frees it.
  req_release(req);
}

void req_timeout(umo_task_t *, umo_event_t *ev) {
  auto *req = static_cast<dns_request_t *>(ev->ev_arg);
  umo_eventtype_t type = ev->ev_type;
  umo_event_free(&ev);
  std::lock_guard<std::mutex> g(req->lock);
  if (req->done) return;
  // An idle event uses up one resend; the life time running out ends the request whatever is left.
  // With udpretries 2 the query goes out at the start and after the first and second idle
  // intervals, and the third interval ends in UMO_R_TIMEDOUT.
  if (type == UMO_TIMEREVENT_IDLE && !req->tcp && req->triesleft > 0) {
    req->triesleft--;
    umo_result_t r = send_query(req);
    // The timer is armed for another interval with the same expiry, so resends cannot stretch the
    // overall time.
    if (r == UMO_R_SUCCESS)
      r = umo_timer_reset(req->timer, umo_timertype_once, &req->expires, &req->udpinterval,
                          UMO_FALSE);
    if (r != UMO_R_SUCCESS) req_finish(req, r);
    return;
  }
  req_finish(req, UMO_R_TIMEDOUT);
}

// Allocates and links a request (not yet started).
umo_result_t req_new(dns_requestmgr_t *mgr, const umo_sockaddr_t *srcaddr,
                     const umo_sockaddr_t *destaddr, unsigned int options, unsigned int timeout,
                     unsigned int udptimeout, unsigned int udpretries, umo_task_t *task,
                     umo_taskaction_t action, void *arg, dns_request_t **reqp) {
  REQUIRE(VALID_REQUESTMGR(mgr));
  REQUIRE(destaddr != nullptr && task != nullptr && action != nullptr);
  REQUIRE(timeout > 0);
  int pf = umo_sockaddr_pf(destaddr);
  // Address families are checked before anything is allocated, so these returns have nothing to
  // undo.
  if (pf != PF_INET && pf != PF_INET6) return UMO_R_FAMILYNOSUPPORT;
  if (srcaddr != nullptr && umo_sockaddr_pf(srcaddr) != pf) return UMO_R_FAMILYMISMATCH;

  auto *req = new (umo_mem_get(mgr->mctx, sizeof(dns_request_t))) dns_request_t;
  umo_mem_attach(mgr->mctx, &req->mctx);
  UMO_LINK_INIT(req, link);
  req->mgr = mgr;
  req->dst = *destaddr;
  if (srcaddr != nullptr) {
    req->src = *srcaddr;
    req->hassrc = true;
  }
  req->options = options;
  // Without a per-try timeout the total is split evenly: 30 seconds with 2 retries gives 30 / 3 =
  // 10 each. 2 seconds with 3 retries gives 2 / 4 = 0, which is raised to 1.
  unsigned int tries = udpretries + 1;
  if (udptimeout == 0) udptimeout = timeout / tries;
  if (udptimeout == 0) udptimeout = 1;
  umo_interval_set(&req->udpinterval, udptimeout, 0);
  req->triesleft = udpretries;
  umo_interval_t life;
  umo_interval_set(&life, timeout, 0);
  umo_result_t r = umo_time_nowplusinterval(&req->expires, &life);
  if (r == UMO_R_SUCCESS) {
    umo_event_t *e = umo_event_allocate(req->mctx, req, DNS_EVENT_REQUESTDONE, action, arg,
                                        sizeof(dns_requestevent_t));
    INSIST(e != nullptr);
    req->event = reinterpret_cast<dns_requestevent_t *>(e);
    req->event->result = UMO_R_UNSET;
    req->event->request = req;
    umo_task_attach(task, &req->task);
    // The test of exiting and the linking share one hold of the lock. Otherwise a shutdown between
    // them could walk the list without this request, which would then run on uncanceled.
    std::lock_guard<std::mutex> g(mgr->lock);
    if (mgr->exiting) {
      r = UMO_R_SHUTTINGDOWN;
    } else {
      mgr->refs++;
      UMO_LIST_APPEND(mgr->requests, req, link);
    }
  }
  // The request was not linked and holds no manager reference, so req_free would not fit here and
  // the pieces are undone by hand.
  if (r != UMO_R_SUCCESS) {
    if (req->event != nullptr) {
      umo_event_t *ev = &req->event->ev;
      umo_event_free(&ev);
    }
    if (req->task != nullptr) umo_task_detach(&req->task);
    umo_mem_t *mctx = req->mctx;
    req->magic = 0;
    req->~dns_request();
    umo_mem_putanddetach(&mctx, req, sizeof(dns_request_t));
    return r;
  }
  *reqp = req;
  return UMO_R_SUCCESS;
}

// Renders msg with the request's id into req->query, signing it with key.
umo_result_t render(dns_request_t *req, dns_message_t *msg, dns_tsigkey_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->from_to_wire == DNS_MESSAGE_INTENTRENDER);
  // A message sent before (a retry to the next server) renders afresh.
  dns_message_renderreset(msg);
  umo_result_t r = dns_message_settsigkey(msg, key);
  if (r != UMO_R_SUCCESS) return r;
  // The id has to be in the message before rendering, because the signature made at the end covers
  // it.
  msg->id = req->id;
  // Rendered into this thread's scratch space, then copied at its own size: a
  // query is some tens of bytes, the space must take any message.
  static thread_local std::unique_ptr<unsigned char[]> scratch;
  // Allocated on a thread's first render and reused by its later ones.
  if (!scratch) scratch.reset(new unsigned char[65535]);
  umo_buffer_t sbuf;
  umo_buffer_init(&sbuf, scratch.get(), 65535);
  umo_buffer_t *buf = &sbuf;
  dns_compress_t cctx;
  r = dns_compress_init(&cctx, -1, req->mctx);
  if (r != UMO_R_SUCCESS) return r;
  dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
  // Names are then matched with their case, so compression does not replace a name with one
  // spelled in different case.
  if (req->options & DNS_REQUESTOPT_CASE) dns_compress_setsensitive(&cctx, true);
  r = dns_message_renderbegin(msg, &cctx, buf);
  // Stops at the first section that fails. The compression context is released below in either
  // case.
  for (dns_section_t s = DNS_SECTION_QUESTION; r == UMO_R_SUCCESS && s < DNS_SECTION_MAX; s++)
    r = dns_message_rendersection(msg, s, 0);
  if (r == UMO_R_SUCCESS) r = dns_message_renderend(msg);
  dns_compress_invalidate(&cctx);
  // An answer's TSIG is computed over the query's as well, so it is kept for
  // dns_request_getresponse.
  if (r == UMO_R_SUCCESS && key != nullptr) r = dns_message_getquerytsig(msg, req->mctx, &req->tsig);
  if (r == UMO_R_SUCCESS) {
    umo_region_t used;
    umo_buffer_usedregion(buf, &used);
    r = umo_buffer_allocate(req->mctx, &req->query, used.length);
    if (r == UMO_R_SUCCESS) umo_buffer_putmem(req->query, used.base, used.length);
  }
  if (r == UMO_R_SUCCESS) {
    // The message keeps what it rendered (its TSIG, for display) but no pointer
    // into our buffers.
    msg->buffer = nullptr;
    msg->cctx = nullptr;
    // Attached only once rendering has succeeded. Its presence later makes dns_request_getresponse
    // check the answer's signature.
    if (key != nullptr) dns_tsigkey_attach(key, &req->tsigkey);
  } else {
    dns_message_renderreset(msg);
  }
  return r;
}

// Starts a request whose query is in req->query; `udp` says whether it is
// registered on a UDP dispatch already. The request lock is held.
umo_result_t req_start(dns_request_t *req, dns_requestmgr_t *mgr) {
  umo_result_t r;
  // The size is known only after rendering, when the UDP registration already exists. A query of
  // 512 bytes stays on UDP; one of 513 gives the registration up and goes to TCP with the same id.
  if (!req->tcp && umo_buffer_usedlength(req->query) > UDPMAX) udp_unregister(req);
  // Also true for a request that asked for TCP, as it was never registered. Its query goes out
  // later, from req_connected.
  if (req->entry == nullptr) {
    r = tcp_start(req);
  } else {
    r = send_query(req);
  }
  if (r != UMO_R_SUCCESS) return r;
  // On TCP there is no idle interval, only the expiry. The request's lock is held throughout, so
  // an event that fires early waits until the create is complete.
  return umo_timer_create(mgr->timermgr, umo_timertype_once, &req->expires,
                          req->tcp ? nullptr : &req->udpinterval, req->task, req_timeout, req,
                          &req->timer);
}

// Ends a create: success hands out the request; a failure frees it with no event.
umo_result_t req_created(dns_request_t *req, umo_result_t r, dns_request_t **requestp) {
  if (r == UMO_R_SUCCESS) {
    *requestp = req;
    // Releases the lock that the create functions took with a plain lock() call; each of their
    // paths past that point has to end here.
    req->lock.unlock();
    return r;
  }
  // The caller learns of the failure from the return value, so posting an event too would report
  // it twice.
  req_finish(req, r, false);
  req->lock.unlock();
  // Must follow the unlock, since it may free the request and its mutex. If a connection attempt
  // is still out, the memory stays until req_connected runs.
  req_release(req);
  return r;
}

// The order is fixed: registering on UDP yields the id, rendering puts it into the query, and
// starting needs the rendered size. The lock is held from registration on, so handlers cannot see
// a half-built request.
umo_result_t create_message(dns_requestmgr_t *mgr, dns_message_t *message,
                            const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                            unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                            unsigned int udptimeout, unsigned int udpretries, umo_task_t *task,
                            umo_taskaction_t action, void *arg, dns_request_t **requestp) {
  REQUIRE(requestp != nullptr && *requestp == nullptr);
  REQUIRE(DNS_MESSAGE_VALID(message));
  dns_request_t *req = nullptr;
  umo_result_t r = req_new(mgr, srcaddr, destaddr, options, timeout, udptimeout, udpretries, task,
                           action, arg, &req);
  if (r != UMO_R_SUCCESS) return r;
  req->lock.lock();
  // A shutdown can cancel the request between its linking in req_new and this lock. Its completion
  // event is then already posted, so the create reports success and the caller gets the request to
  // destroy.
  if (req->done) return req_created(req, UMO_R_SUCCESS, requestp);  // the manager shut down
  if (options & DNS_REQUESTOPT_TCP) {
    uint32_t v;
    umo_random_get(&v);
    // Keeps the low 16 bits. No UDP dispatch is involved that could pick an id.
    req->id = dns_messageid_t(v);
  } else {
    r = udp_register(req);
  }
  if (r == UMO_R_SUCCESS) r = render(req, message, key);
  if (r == UMO_R_SUCCESS) r = req_start(req, mgr);
  return req_created(req, r, requestp);
}

}  // namespace

// --- Manager ---

umo_result_t dns_requestmgr_create(umo_mem_t *mctx, umo_timermgr_t *timermgr,
                                   umo_socketmgr_t *socketmgr, umo_taskmgr_t *taskmgr,
                                   dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                   dns_dispatch_t *dispatchv6, dns_requestmgr_t **requestmgrp) {
  REQUIRE(mctx != nullptr && timermgr != nullptr && socketmgr != nullptr && taskmgr != nullptr);
  REQUIRE(dispatchmgr != nullptr);
  REQUIRE(requestmgrp != nullptr && *requestmgrp == nullptr);
  auto *mgr = new (umo_mem_get(mctx, sizeof(dns_requestmgr_t))) dns_requestmgr_t;
  umo_mem_attach(mctx, &mgr->mctx);
  mgr->timermgr = timermgr;
  mgr->socketmgr = socketmgr;
  mgr->taskmgr = taskmgr;
  mgr->dispatchmgr = dispatchmgr;
  // Either dispatch may be null. A UDP request of that family then fails with
  // UMO_R_FAMILYNOSUPPORT unless it names a source address.
  if (dispatchv4 != nullptr) dns_dispatch_attach(dispatchv4, &mgr->dispatchv4);
  if (dispatchv6 != nullptr) dns_dispatch_attach(dispatchv6, &mgr->dispatchv6);
  UMO_LIST_INIT(mgr->requests);
  *requestmgrp = mgr;
  return UMO_R_SUCCESS;
}

// Ends each listed request with UMO_R_CANCELED and bars new ones. It neither waits for the events
// to be handled nor drops a reference, so callers still destroy their requests and detach the
// manager. A second call does nothing.
void dns_requestmgr_shutdown(dns_requestmgr_t *requestmgr) {
  REQUIRE(VALID_REQUESTMGR(requestmgr));
  std::lock_guard<std::mutex> g(requestmgr->lock);
  if (requestmgr->exiting) return;
  requestmgr->exiting = true;
  // Requests leave the list only when freed, which needs this lock: each one
  // stays valid while it is canceled.
  for (dns_request_t *req = UMO_LIST_HEAD(requestmgr->requests); req != nullptr;
       req = UMO_LIST_NEXT(req, link)) {
    std::lock_guard<std::mutex> rg(req->lock);
    req_finish(req, UMO_R_CANCELED);
  }
}

void dns_requestmgr_attach(dns_requestmgr_t *source, dns_requestmgr_t **targetp) {
  REQUIRE(VALID_REQUESTMGR(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  std::lock_guard<std::mutex> g(source->lock);
  source->refs++;
  *targetp = source;
}

// Does not cancel anything: requests hold references of their own, so the manager lives on until
// the last of them is freed.
void dns_requestmgr_detach(dns_requestmgr_t **requestmgrp) {
  REQUIRE(requestmgrp != nullptr && VALID_REQUESTMGR(*requestmgrp));
  dns_requestmgr_t *mgr = *requestmgrp;
  *requestmgrp = nullptr;
  mgr_release(mgr);
}

// --- Requests ---

umo_result_t dns_request_createvia3(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                    const umo_sockaddr_t *srcaddr,
                                    const umo_sockaddr_t *destaddr, unsigned int options,
                                    dns_tsigkey_t *key, unsigned int timeout,
                                    unsigned int udptimeout, unsigned int udpretries,
                                    umo_task_t *task, umo_taskaction_t action, void *arg,
                                    dns_request_t **requestp) {
  return create_message(requestmgr, message, srcaddr, destaddr, options, key, timeout, udptimeout,
                        udpretries, task, action, arg, requestp);
}

umo_result_t dns_request_createvia2(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                    const umo_sockaddr_t *srcaddr,
                                    const umo_sockaddr_t *destaddr, unsigned int options,
                                    dns_tsigkey_t *key, unsigned int timeout,
                                    unsigned int udptimeout, unsigned int udpretries,
                                    umo_task_t *task, umo_taskaction_t action, void *arg,
                                    dns_request_t **requestp) {
  return create_message(requestmgr, message, srcaddr, destaddr, options, key, timeout, udptimeout,
                        udpretries, task, action, arg, requestp);
}

umo_result_t dns_request_createvia(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                   const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                                   unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                                   unsigned int udptimeout, unsigned int udpretries,
                                   umo_task_t *task, umo_taskaction_t action, void *arg,
                                   dns_request_t **requestp) {
  return create_message(requestmgr, message, srcaddr, destaddr, options, key, timeout, udptimeout,
                        udpretries, task, action, arg, requestp);
}

umo_result_t dns_request_createvia(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                   const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                                   unsigned int options, dns_tsigkey_t *key, unsigned int timeout,
                                   umo_task_t *task, umo_taskaction_t action, void *arg,
                                   dns_request_t **requestp) {
  // No retries and no per-try timeout: a single UDP send whose interval equals the whole timeout.
  return create_message(requestmgr, message, srcaddr, destaddr, options, key, timeout, 0, 0, task,
                        action, arg, requestp);
}

umo_result_t dns_request_create(dns_requestmgr_t *requestmgr, dns_message_t *message,
                                const umo_sockaddr_t *destaddr, unsigned int options,
                                dns_tsigkey_t *key, unsigned int timeout, umo_task_t *task,
                                umo_taskaction_t action, void *arg, dns_request_t **requestp) {
  // With no source address, UDP goes through the manager's shared dispatches.
  return create_message(requestmgr, message, nullptr, destaddr, options, key, timeout, 0, 0, task,
                        action, arg, requestp);
}

// Sends a message that is already in wire form. The caller's buffer is copied, not changed, and no
// key is involved.
umo_result_t dns_request_createraw(dns_requestmgr_t *requestmgr, umo_buffer_t *msgbuf,
                                   const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                                   unsigned int options, unsigned int timeout,
                                   unsigned int udptimeout, unsigned int udpretries,
                                   umo_task_t *task, umo_taskaction_t action, void *arg,
                                   dns_request_t **requestp) {
  REQUIRE(requestp != nullptr && *requestp == nullptr);
  REQUIRE(UMO_BUFFER_VALID(msgbuf));
  umo_region_t wire;
  umo_buffer_usedregion(msgbuf, &wire);
  // The header has to be complete, as the id is written into it below.
  if (wire.length < DNS_MESSAGE_HEADERLEN) return UMO_R_UNEXPECTEDEND;
  // The length prefix used on TCP has 16 bits, so nothing longer could be sent.
  if (wire.length > 65535) return UMO_R_RANGE;
  dns_request_t *req = nullptr;
  umo_result_t r = req_new(requestmgr, srcaddr, destaddr, options, timeout, udptimeout,
                           udpretries, task, action, arg, &req);
  if (r != UMO_R_SUCCESS) return r;
  // Makes dns_request_getresponse leave the answer's signature unchecked.
  req->raw = true;
  req->lock.lock();
  if (req->done) return req_created(req, UMO_R_SUCCESS, requestp);
  if (options & DNS_REQUESTOPT_TCP) {
    uint32_t v;
    umo_random_get(&v);
    req->id = dns_messageid_t(v);
  } else {
    r = udp_register(req);
  }
  if (r == UMO_R_SUCCESS) r = umo_buffer_allocate(req->mctx, &req->query, wire.length);
  if (r == UMO_R_SUCCESS) {
    umo_buffer_putmem(req->query, wire.base, wire.length);
    // Overwrites the first two bytes, the message id, with the one registered for the answer. The
    // caller therefore has to expect this id in the answer bytes, not the one it passed in.
    umo::put16(umo_buffer_base(req->query), req->id);
    r = req_start(req, requestmgr);
  }
  return req_created(req, r, requestp);
}

umo_result_t dns_request_createraw(dns_requestmgr_t *requestmgr, umo_buffer_t *msgbuf,
                                   const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *destaddr,
                                   unsigned int options, unsigned int timeout, umo_task_t *task,
                                   umo_taskaction_t action, void *arg, dns_request_t **requestp) {
  return dns_request_createraw(requestmgr, msgbuf, srcaddr, destaddr, options, timeout, 0, 0,
                               task, action, arg, requestp);
}

// Parses the stored answer into the caller's message. It may be called only after a request that
// got an answer; after a timeout or a cancel the check on the answer field fails.
umo_result_t dns_request_getresponse(dns_request_t *request, dns_message_t *message,
                                     unsigned int options) {
  REQUIRE(VALID_REQUEST(request));
  REQUIRE(DNS_MESSAGE_VALID(message) && message->from_to_wire == DNS_MESSAGE_INTENTPARSE);
  REQUIRE(request->answer != nullptr);
  umo_result_t r;
  // The key and the query's TSIG are set before parsing, so that the signature check at the end
  // finds them in the message.
  if (request->tsigkey != nullptr) {
    r = dns_message_settsigkey(message, request->tsigkey);
    if (r != UMO_R_SUCCESS) return r;
    if (request->tsig != nullptr) {
      r = dns_message_setquerytsig(message, request->tsig);
      if (r != UMO_R_SUCCESS) return r;
    }
  }
  umo_buffer_t source;
  umo_buffer_init(&source, umo_buffer_base(request->answer), umo_buffer_usedlength(request->answer));
  // Marks the answer's bytes as used; a freshly initialized buffer counts as empty, and the parser
  // would see no data.
  umo_buffer_add(&source, umo_buffer_usedlength(request->answer));
  r = dns_message_parse(message, &source, options);
  if (r != UMO_R_SUCCESS) return r;
  // A raw request forwards someone else's signed message: its answer's TSIG is
  // for that someone to check.
  if (request->tsigkey != nullptr || (!request->raw && message->tsig != nullptr))
    r = dns_message_checksig(message, nullptr);
  return r;
}

// The request keeps ownership of the buffer, so the pointer is good only until the request is
// destroyed. It is null when no answer was stored.
umo_buffer_t *dns_request_getanswer(dns_request_t *request) {
  REQUIRE(VALID_REQUEST(request));
  return request->answer;
}

// Becomes true once a TCP connection is begun, also after a cut UDP answer or for an oversized
// query, not just when the caller asked for TCP.
umo_boolean_t dns_request_usedtcp(dns_request_t *request) {
  REQUIRE(VALID_REQUEST(request));
  std::lock_guard<std::mutex> g(request->lock);
  return request->tcp ? UMO_TRUE : UMO_FALSE;
}

// The caller still gets its completion event, with UMO_R_CANCELED, and still has to destroy the
// request. On a finished request this has no effect.
void dns_request_cancel(dns_request_t *request) {
  REQUIRE(VALID_REQUEST(request));
  std::lock_guard<std::mutex> g(request->lock);
  req_finish(request, UMO_R_CANCELED);
}

void dns_request_destroy(dns_request_t **requestp) {
  REQUIRE(requestp != nullptr && VALID_REQUEST(*requestp));
  dns_request_t *req = *requestp;
  *requestp = nullptr;
  {
    std::lock_guard<std::mutex> g(req->lock);
    // The completion must have been delivered: until then the request is running.
    REQUIRE(req->done && req->event == nullptr);
  }
  // Drops the caller's reference after the lock is released. A canceled connection attempt may
  // hold the other one, in which case req_connected frees the request.
  req_release(req);
}
