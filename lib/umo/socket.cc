// Sockets on the worker loops.
//
// Ownership: a socket belongs to one loop, the loop of the first task that does
// I/O on it. Its pending-operation lists, its epoll registration and its close
// are touched only on that loop's thread, so the hot path takes no lock: a
// receive asked for on the owning loop is tried at once (one recvmsg) and, when
// data is there, completed by a post to the task's queue. Operations asked for
// from any other thread are handed to the owning loop with umo__loop_post, in
// order. The one exception is a UDP send, which any thread may try directly
// (the kernel serialises datagrams); only a send that would block goes to the
// owner's queue, with a private copy of the datagram.
//
// Batches: a UDP socket with a port of its own in a SO_REUSEPORT group (a
// server's listener) reads up to BATCH datagrams with one recvmmsg, the first
// straight into the waiting receive and the others into slots of the socket's
// ring, from which the following receives are completed without a system call.
// Sends made on its loop that need no answer at once are copied into the
// socket's send batch and leave with one sendmmsg when the loop's round ends
// (or the batch is full); each still completes once, with its own result.
//
// Readiness is edge-triggered and registered once: every request tries its I/O
// first, and only a request that would block waits for the next edge, so an
// edge that arrives while nothing is pending is simply not needed. EPOLLOUT is
// added only while sends or a connect wait, because UDP sockets report
// writability after every datagram.
//
// Lifetime: `references` are the callers' references; the last detach closes
// the socket on its loop (pending operations complete with 20). `holds` keep
// the memory alive for work in flight (posts, the accept back-off timer); the
// socket is freed when the last hold goes, and the manager counts it until then.
#include <umo/socket.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <libxml/xmlwriter.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/loop.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stats.h>
#include <umo/task.h>

namespace {

constexpr unsigned SOCKET_MAGIC = UMO_MAGIC('I', 'O', 'i', 'o');
constexpr unsigned SOCKETMGR_MAGIC = UMO_MAGIC('I', 'O', 'm', 'g');
constexpr unsigned DEFAULT_MAXSOCKS = 32768;
constexpr int MAX_IOV = 64;
// Errors or dropped datagrams handled in one go before the loop gets to run
// something else; the rest is picked up by a posted retry.
constexpr int SOFT_BUDGET = 64;
constexpr unsigned BACKOFF_FIRST_MS = 100, BACKOFF_MAX_MS = 2000;
// Datagrams per recvmmsg or sendmmsg.
constexpr unsigned BATCH = 32;
// Datagrams a batching socket reads one at a time before it gets its ring, so
// that a socket used for one exchange never allocates one.
constexpr unsigned BATCH_WARMUP = 4;
// Ring slots are as large as the receive that made them, up to this.
constexpr unsigned MAX_SLOT = 65536;
// Bytes of datagrams a send batch holds; a larger datagram leaves on its own.
constexpr size_t TX_BYTES = 64 * 1024;
constexpr size_t RX_CBUF = CMSG_SPACE(sizeof(struct in6_pktinfo)) + 64;
constexpr size_t TX_CBUF = CMSG_SPACE(sizeof(struct in6_pktinfo));

// Internal flag bits in umo_socketevent_t.flags_ (above the public UMO_SOCKFLAG_*).
constexpr unsigned SF_HASADDRESS = 0x100;  // sendto: `address` is the destination
constexpr unsigned SF_VECTOR = 0x200;      // recvv/sendv: use `bufferlist`

enum io_status { IO_DONE, IO_WAIT };

// Counter kinds, the order of the counter blocks.
enum { K_UDP4, K_UDP6, K_TCP4, K_TCP6, K_UNIX, K_FDWATCH };

std::mutex unix_bind_lock;  // umask is per process

}  // namespace

struct umo_socketmgr {
  unsigned magic = SOCKETMGR_MAGIC;
  umo_mem_t *mctx = nullptr;
  unsigned maxsocks = DEFAULT_MAXSOCKS;
  std::atomic<uint32_t> reserved{0};
  std::atomic<int> maxudp{0};
  std::atomic<umo_stats_t *> stats{nullptr};
  std::mutex lock;
  std::condition_variable cv;
  // Under lock.
  unsigned nsockets = 0;  // allocated sockets (or slots being created)
  UMO_LIST(umo_socket) socks;
  std::map<std::string, unsigned> udpbound;  // exact bound UDP address -> live sockets
};

// Datagrams read by one recvmmsg and not yet handed to a receive (owning loop).
// Message 0 is read into the waiting receive itself; slot i >= 1 holds its data
// at data + (i - 1) * slotsize.
struct umo_sockrx {
  unsigned slotsize = 0;
  unsigned next = 0, filled = 0;  // slots [next, filled) wait
  umo_time_t taken{};             // when the batch was read: the time of each of its datagrams
  // The last batch was short: the kernel queue was empty then, so any datagram
  // since has raised an edge, and reading before that edge would only find
  // nothing. Cleared by the edge (socket_cb).
  bool drained = false;
  unsigned dirty = 0;             // slots >= 1 the last recvmmsg may have changed
  bool pktinfo = false;           // the slots' control buffers are set up
  unsigned char *data = nullptr;
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  umo_sockaddr_t addr[BATCH];
  struct alignas(struct cmsghdr) ctl { unsigned char b[RX_CBUF]; } cbuf[BATCH];
};

// A send waiting in the batch; `ev` is NULL for one already reported as done.
struct umo_socktx_entry {
  umo_socketevent_t *ev;
  size_t off;
  unsigned len;
  unsigned flags;
  bool hasaddress;
  bool haspktinfo;
  umo_sockaddr_t address;
  struct in6_pktinfo pktinfo;
};

struct umo_socktx {
  unsigned count = 0;
  size_t used = 0;
  unsigned char *data = nullptr;  // TX_BYTES
  umo_socktx_entry e[BATCH];
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  struct alignas(struct cmsghdr) ctl { unsigned char b[TX_CBUF]; } cbuf[BATCH];
};

struct umo_socket {
  unsigned magic = SOCKET_MAGIC;
  umo_socketmgr_t *mgr = nullptr;
  umo_sockettype_t type = umo_sockettype_udp;
  int pf = 0;
  int fd = -1;
  std::atomic<int> references{1};
  std::atomic<int> holds{1};  // the socket's own life; dropped at close
  std::atomic<umo_loop_t *> loop{nullptr};

  // Set up before I/O, read by renderxml under the manager lock.
  char name[16] = {0};
  void *tag = nullptr;
  std::atomic<bool> bound{false};
  std::atomic<bool> listener{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> connecting{false};
  bool reuseport = false;
  bool pktinfo = false;    // IPV6_RECVPKTINFO is on
  // Dup'd, either way: its close must take the fd out of the loop's epoll set
  // explicitly, since the set may hold the file past this descriptor's close.
  std::atomic<bool> duplicated{false};
  // UDP: no bind, connect, send or dup yet, so the kernel socket has no port and
  // nothing can be queued on it: a receive need not try recvmsg before waiting.
  // Cleared (by any thread) before the call that could give it a port.
  std::atomic<bool> quiet{true};
  // UDP with a port of its own in a SO_REUSEPORT group: reads and writes in batches.
  std::atomic<bool> batch{false};
  bool registered = false; // counted in mgr->udpbound under `regkey`
  std::string regkey;
  umo_sockaddr_t local{};
  umo_sockaddr_t peer{};

  // Owning loop only.
  bool closed = false;
  bool watched = false;
  uint32_t watchmask = 0;
  bool retry_posted = false;
  umo_eventlist_t recvs;
  umo_eventlist_t sends;
  umo_eventlist_t accepts;
  umo_socket_connev_t *connectev = nullptr;
  unsigned singles = 0;        // datagrams read one by one (up to BATCH_WARMUP)
  umo_socket_batchhook_t batchhook = nullptr;  // owning loop: told of each batch read
  void *batcharg = nullptr;
  umo_sockrx *rx = nullptr;
  umo_socktx *tx = nullptr;
  bool tx_scheduled = false;   // the batch's flush waits for the round's end
  // Accept back-off after EMFILE/ENFILE (timer fields under the loop's timer lock).
  umo_looptimer_t backoff{};
  bool backoff_armed = false;
  unsigned backoff_ms = 0;

  UMO_LINK(umo_socket) link;
};

// --- Small helpers ---

static int sock_kind(const umo_socket_t *s) {
  switch (s->type) {
    case umo_sockettype_udp: return s->pf == PF_INET6 ? K_UDP6 : K_UDP4;
    case umo_sockettype_tcp: return s->pf == PF_INET6 ? K_TCP6 : K_TCP4;
    default: return K_UNIX;
  }
}

static void stat_inc(umo_socketmgr_t *mgr, int counter) {
  umo_stats_t *st = mgr->stats.load(std::memory_order_acquire);
  if (st != nullptr) umo_stats_increment(st, counter);
}

static void stat_kind(umo_socket_t *s, int base) { stat_inc(s->mgr, base + sock_kind(s)); }

static void stat_accept(umo_socket_t *s, int base) {
  int k = sock_kind(s);
  stat_inc(s->mgr, base + (k == K_TCP4 ? 0 : k == K_TCP6 ? 1 : 2));
}

static umo_result_t errno_result(int err) {
  switch (err) {
    case ECONNREFUSED: return UMO_R_CONNREFUSED;
    case ENETUNREACH: return UMO_R_NETUNREACH;
    case EHOSTUNREACH: return UMO_R_HOSTUNREACH;
    case EHOSTDOWN: return UMO_R_HOSTDOWN;
    case ENETDOWN: return UMO_R_NETDOWN;
    case EADDRNOTAVAIL: return UMO_R_ADDRNOTAVAIL;
    case EADDRINUSE: return UMO_R_ADDRINUSE;
    case EPERM: case EACCES: return UMO_R_NOPERM;
    case ENOBUFS: case EAGAIN: return UMO_R_NORESOURCES;
    case ECONNRESET: case EPIPE: return UMO_R_CONNECTIONRESET;
    case ENOTCONN: return UMO_R_NOTCONNECTED;
    case ETIMEDOUT: return UMO_R_TIMEDOUT;
    case EMSGSIZE: return UMO_R_MAXSIZE;
    case EMFILE: case ENFILE: return UMO_R_TOOMANYOPENFILES;
    case EAFNOSUPPORT: case EPFNOSUPPORT: case EPROTONOSUPPORT: return UMO_R_FAMILYNOSUPPORT;
    case EBADF: case ENOTSOCK: return UMO_R_UNEXPECTED;
    default: return umo_result_fromerrno(err);
  }
}

// Errors a single datagram or a single peer can cause on a UDP receive: the
// receive goes on.
static bool soft_recv_error(int err) {
  switch (err) {
    case ECONNREFUSED: case ECONNRESET: case EHOSTUNREACH: case EHOSTDOWN:
    case ENETUNREACH: case ENETDOWN: case EMSGSIZE: case ENOBUFS: case ENOMEM:
    case EPROTO: case ETIMEDOUT: case EPERM: case EACCES: case ENOPROTOOPT:
    case EOPNOTSUPP: case ENONET: case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

// Errors on accept that belong to one connection (or are passing): accept again.
static bool soft_accept_error(int err) {
  switch (err) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ENOBUFS:
    case ENOMEM: case EPERM: case ETIMEDOUT: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

static void now_coarse(umo_time_t *t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  t->seconds = (uint32_t)ts.tv_sec;
  t->nanoseconds = (uint32_t)ts.tv_nsec;
}

static std::string addr_key(const umo_sockaddr_t *sa) {
  std::string k;
  k.push_back((char)sa->type.sa.sa_family);
  if (sa->type.sa.sa_family == AF_INET) {
    k.append((const char *)&sa->type.sin.sin_addr, 4);
    k.append((const char *)&sa->type.sin.sin_port, 2);
  } else if (sa->type.sa.sa_family == AF_INET6) {
    k.append((const char *)&sa->type.sin6.sin6_addr, 16);
    k.append((const char *)&sa->type.sin6.sin6_port, 2);
    k.append((const char *)&sa->type.sin6.sin6_scope_id, 4);
  }
  return k;
}

// The socket may get a port from the next call: receives read it from now on.
static void not_quiet(umo_socket_t *s) {
  // Checked first so that busy sockets shared by many senders stay unwritten.
  if (s->quiet.load(std::memory_order_relaxed)) s->quiet.store(false);
}

static void sockaddr_fixlength(umo_sockaddr_t *sa) {
  UMO_LINK_INIT(sa, link);
  switch (sa->type.sa.sa_family) {
    case AF_INET: sa->length = sizeof(sa->type.sin); break;
    case AF_INET6: sa->length = sizeof(sa->type.sin6); break;
    default: sa->length = sizeof(sa->type.sunix); break;
  }
}

// --- Allocation and release ---

static void hold(umo_socket_t *s) { s->holds.fetch_add(1, std::memory_order_relaxed); }

static void socket_free(umo_socket_t *s) {
  umo_socketmgr_t *mgr = s->mgr;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    UMO_LIST_UNLINK(mgr->socks, s, link);
    INSIST(mgr->nsockets > 0);
    mgr->nsockets--;
    if (mgr->nsockets == 0) mgr->cv.notify_all();
  }
  s->magic = 0;
  s->~umo_socket();
  umo__mem_put(mgr->mctx, s, sizeof(umo_socket_t), __FILE__, __LINE__);
}

static void release(umo_socket_t *s) {
  if (s->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) socket_free(s);
}

// Reserves a slot under the socket limit.
static umo_result_t slot_reserve(umo_socketmgr_t *mgr) {
  std::lock_guard<std::mutex> g(mgr->lock);
  if (mgr->nsockets >= mgr->maxsocks) return UMO_R_NORESOURCES;
  mgr->nsockets++;
  return UMO_R_SUCCESS;
}

static void slot_unreserve(umo_socketmgr_t *mgr) {
  std::lock_guard<std::mutex> g(mgr->lock);
  mgr->nsockets--;
  if (mgr->nsockets == 0) mgr->cv.notify_all();
}

// Moves a non-UDP descriptor at or above the reserved range when asked to.
static int place_fd(umo_socketmgr_t *mgr, umo_sockettype_t type, int fd) {
  uint32_t reserved = mgr->reserved.load(std::memory_order_relaxed);
  if (type == umo_sockettype_udp || reserved == 0 || (uint32_t)fd >= reserved) return fd;
  int nfd = fcntl(fd, F_DUPFD_CLOEXEC, (int)reserved);
  if (nfd < 0) return fd;  // keep the low one rather than fail
  close(fd);
  return nfd;
}

// Wraps an open descriptor (slot already reserved).
static umo_socket_t *socket_new(umo_socketmgr_t *mgr, int pf, umo_sockettype_t type, int fd) {
  void *mem = umo_mem_get(mgr->mctx, sizeof(umo_socket_t));
  umo_socket_t *s = new (mem) umo_socket_t;
  s->mgr = mgr;
  s->pf = pf;
  s->type = type;
  s->fd = fd;
  UMO_LIST_INIT(s->recvs);
  UMO_LIST_INIT(s->sends);
  UMO_LIST_INIT(s->accepts);
  s->backoff.index = UMO_LOOPTIMER_UNSCHEDULED;
  UMO_LINK_INIT(s, link);
  std::lock_guard<std::mutex> g(mgr->lock);
  UMO_LIST_APPEND(mgr->socks, s, link);
  return s;
}

// --- Completions (owning loop, or the caller's thread for direct results) ---

static void deliver(umo_task_t **taskp, umo_event_t *ev) {
  umo_event_t *e = ev;
  if (umo_task_sendanddetach(taskp, &e) != UMO_R_SUCCESS && e != nullptr) umo_event_free(&e);
}

static void complete_sev(umo_socket_t *s, umo_socketevent_t *ev) {
  if (ev->copy_ != nullptr) {
    umo__mem_put(s->mgr->mctx, ev->copy_, ev->copylen_ == 0 ? 1 : ev->copylen_, __FILE__, __LINE__);
    ev->copy_ = nullptr;
  }
  ev->ev.ev_sender = s;
  umo_task_t *task = ev->task_;
  ev->task_ = nullptr;
  deliver(&task, &ev->ev);
}

static void complete_newconn(umo_socket_newconnev_t *ev) {
  umo_task_t *task = ev->task_;
  ev->task_ = nullptr;
  deliver(&task, &ev->ev);
}

static void complete_connect(umo_socket_connev_t *ev) {
  umo_task_t *task = ev->task_;
  ev->task_ = nullptr;
  deliver(&task, &ev->ev);
}

// --- Loop ownership and readiness ---

static void socket_cb(void *arg, uint32_t events);

// The owning loop, claiming it for `task`'s loop when the socket has none yet.
static umo_loop_t *owner(umo_socket_t *s, umo_task_t *task) {
  umo_loop_t *l = s->loop.load(std::memory_order_acquire);
  if (l == nullptr) {
    umo_loop_t *want = umo__task_getloop(task);
    if (s->loop.compare_exchange_strong(l, want, std::memory_order_acq_rel)) l = want;
  }
  return l;
}

static uint32_t wanted_mask(umo_socket_t *s) {
  uint32_t m = EPOLLIN | EPOLLET;
  if (s->type != umo_sockettype_udp && !s->listener.load(std::memory_order_relaxed))
    m |= EPOLLRDHUP;
  if (!UMO_LIST_EMPTY(s->sends) || s->connectev != nullptr) m |= EPOLLOUT;
  return m;
}

// Registers or adjusts the epoll mask (owning loop). A mask change re-reports the
// current readiness, so nothing is missed across it.
static umo_result_t update_watch(umo_socket_t *s) {
  uint32_t m = wanted_mask(s);
  if (s->watched && m == s->watchmask) return UMO_R_SUCCESS;
  umo_result_t r = umo__loop_watch(s->loop.load(std::memory_order_relaxed), s->fd, m, socket_cb, s);
  if (r == UMO_R_SUCCESS) {
    s->watched = true;
    s->watchmask = m;
  }
  return r;
}

static void process_recvs(umo_socket_t *s);
static void process_accepts(umo_socket_t *s);

static void retry_post(void *arg) {
  umo_socket_t *s = static_cast<umo_socket_t *>(arg);
  s->retry_posted = false;
  if (!s->closed) {
    process_recvs(s);
    process_accepts(s);
  }
  release(s);
}

// Continues a receive or accept later on this loop (after a budget of soft errors).
static void schedule_retry(umo_socket_t *s) {
  if (s->retry_posted) return;
  s->retry_posted = true;
  hold(s);
  umo__loop_post(s->loop.load(std::memory_order_relaxed), retry_post, s);
}

// --- Receive ---

static unsigned build_recv_iov(umo_socketevent_t *ev, struct iovec *iov, size_t *total) {
  unsigned n = 0;
  *total = 0;
  if (ev->flags_ & SF_VECTOR) {
    for (umo_buffer_t *b = UMO_LIST_HEAD(ev->bufferlist); b != nullptr && n < MAX_IOV;
         b = UMO_LIST_NEXT(b, link)) {
      unsigned avail = umo_buffer_availablelength(b);
      if (avail == 0) continue;
      iov[n].iov_base = umo_buffer_used(b);
      iov[n].iov_len = avail;
      *total += avail;
      n++;
    }
  } else {
    iov[0].iov_base = ev->region.base + ev->n;
    iov[0].iov_len = ev->region.length - ev->n;
    *total = iov[0].iov_len;
    n = 1;
  }
  return n;
}

// Advances the buffers of a vector receive by the bytes just read.
static void advance_buffers(umo_socketevent_t *ev, size_t count) {
  if (!(ev->flags_ & SF_VECTOR)) return;
  for (umo_buffer_t *b = UMO_LIST_HEAD(ev->bufferlist); b != nullptr && count > 0;
       b = UMO_LIST_NEXT(b, link)) {
    unsigned avail = umo_buffer_availablelength(b);
    unsigned take = count < avail ? (unsigned)count : avail;
    umo_buffer_add(b, take);
    count -= take;
  }
}

static void read_cmsgs(umo_socketevent_t *ev, struct msghdr *msg) {
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
      memcpy(&ev->pktinfo, CMSG_DATA(c), sizeof(struct in6_pktinfo));
      ev->attributes |= UMO_SOCKEVENTATTR_PKTINFO;
      if (IN6_IS_ADDR_MULTICAST(&ev->pktinfo.ipi6_addr))
        ev->attributes |= UMO_SOCKEVENTATTR_MULTICAST;
    }
  }
}

// The ring of a batching socket, made or grown (while empty) so that its slots
// hold what the waiting receive can take; NULL while the socket reads singly.
static umo_sockrx *rx_ring(umo_socket_t *s, size_t want) {
  if (!s->batch.load(std::memory_order_relaxed) || s->singles < BATCH_WARMUP || want == 0)
    return nullptr;
  unsigned slot = want > MAX_SLOT ? MAX_SLOT : (unsigned)want;
  umo_sockrx *rx = s->rx;
  if (rx != nullptr && rx->slotsize >= slot) return rx;
  umo_mem_t *mctx = s->mgr->mctx;
  if (rx == nullptr) {
    rx = new (umo_mem_get(mctx, sizeof(umo_sockrx))) umo_sockrx;
    s->rx = rx;
  } else {
    umo__mem_put(mctx, rx->data, size_t(BATCH - 1) * rx->slotsize, __FILE__, __LINE__);
  }
  rx->slotsize = slot;
  rx->data = static_cast<unsigned char *>(umo_mem_get(mctx, size_t(BATCH - 1) * slot));
  memset(rx->msgs, 0, sizeof(rx->msgs));
  for (unsigned i = 1; i < BATCH; i++) {
    rx->iov[i].iov_base = rx->data + size_t(i - 1) * slot;
    rx->iov[i].iov_len = slot;
    rx->msgs[i].msg_hdr.msg_name = &rx->addr[i].type;
    rx->msgs[i].msg_hdr.msg_iov = &rx->iov[i];
    rx->msgs[i].msg_hdr.msg_iovlen = 1;
  }
  rx->pktinfo = !s->pktinfo;  // the slots' lengths and control buffers are set on first use
  return rx;
}

// Readies slots 1.. for the next recvmmsg: only those the kernel wrote into
// last time need their lengths back (all of them when the control buffers
// change).
static void rx_prepare(umo_socket_t *s, umo_sockrx *rx) {
  unsigned upto = rx->dirty;
  if (rx->pktinfo != s->pktinfo) {
    rx->pktinfo = s->pktinfo;
    upto = BATCH;
    for (unsigned i = 1; i < BATCH; i++)
      rx->msgs[i].msg_hdr.msg_control = s->pktinfo ? rx->cbuf[i].b : nullptr;
  }
  for (unsigned i = 1; i < upto; i++) {
    struct msghdr *m = &rx->msgs[i].msg_hdr;
    m->msg_namelen = sizeof(rx->addr[i].type);
    m->msg_controllen = s->pktinfo ? sizeof(rx->cbuf[i].b) : 0;
    m->msg_flags = 0;
  }
  rx->dirty = 0;
}

static void rx_free(umo_socket_t *s) {
  if (s->rx == nullptr) return;
  umo__mem_put(s->mgr->mctx, s->rx->data, size_t(BATCH - 1) * s->rx->slotsize, __FILE__, __LINE__);
  s->rx->~umo_sockrx();
  umo__mem_put(s->mgr->mctx, s->rx, sizeof(umo_sockrx), __FILE__, __LINE__);
  s->rx = nullptr;
}

// Fills a receive from slot i of the ring; false when that datagram is dropped
// (larger than the receive's space, as recvmsg would have found, or than the slot).
static bool rx_take(umo_socket_t *s, umo_socketevent_t *ev, umo_sockrx *rx, unsigned i,
                    const struct iovec *iov, unsigned niov, size_t total) {
  struct msghdr *mh = &rx->msgs[i].msg_hdr;
  size_t len = rx->msgs[i].msg_len;
  if ((mh->msg_flags & MSG_TRUNC) || len > total) {
    stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4RECVERR);
    return false;
  }
  int maxudp = s->mgr->maxudp.load(std::memory_order_relaxed);
  if (maxudp != 0 && len > (size_t)maxudp) return false;
  const unsigned char *src = static_cast<const unsigned char *>(rx->iov[i].iov_base);
  size_t left = len;
  for (unsigned k = 0; k < niov && left > 0; k++) {
    size_t take = std::min(left, iov[k].iov_len);
    memcpy(iov[k].iov_base, src, take);
    src += take;
    left -= take;
  }
  // Only the room the family's address takes (as umo_sockaddr_copy); the
  // length then comes from the family (the kernel does not write the ring's).
  const umo_sockaddr_t *from = &rx->addr[i];
  if (from->type.sa.sa_family == AF_INET || from->type.sa.sa_family == AF_INET6)
    memcpy(&ev->address.type, &from->type, sizeof(from->type.sin6));
  else
    memcpy(&ev->address.type, &from->type, sizeof(from->type));
  sockaddr_fixlength(&ev->address);
  ev->attributes = 0;
  if (s->pktinfo) read_cmsgs(ev, mh);
  ev->n = (unsigned)len;
  advance_buffers(ev, len);
  ev->timestamp = rx->taken;
  ev->result = UMO_R_SUCCESS;
  return true;
}

static io_status recv_udp(umo_socket_t *s, umo_socketevent_t *ev) {
  struct iovec iov[MAX_IOV];
  alignas(struct cmsghdr) unsigned char cbuf[RX_CBUF];
  for (int budget = SOFT_BUDGET;; budget--) {
    if (budget == 0) {
      schedule_retry(s);
      return IO_WAIT;
    }
    size_t total;
    unsigned niov = build_recv_iov(ev, iov, &total);
    umo_sockrx *rx = s->rx;
    if (rx != nullptr && rx->next < rx->filled) {
      // Read by an earlier batch: in order, before anything newer.
      if (rx_take(s, ev, rx, rx->next++, iov, niov, total)) return IO_DONE;
      continue;
    }
    if (rx != nullptr && rx->drained) return IO_WAIT;
    struct msghdr msg;
    struct msghdr *mh = &msg;
    ssize_t cc;
    rx = rx_ring(s, total);
    if (rx != nullptr) {
      rx->next = rx->filled = 0;
      rx_prepare(s, rx);
      struct msghdr *m0 = &rx->msgs[0].msg_hdr;
      memset(m0, 0, sizeof(*m0));
      m0->msg_name = &ev->address.type;
      m0->msg_namelen = sizeof(ev->address.type);
      m0->msg_iov = iov;
      m0->msg_iovlen = niov;
      m0->msg_control = s->pktinfo ? rx->cbuf[0].b : nullptr;
      m0->msg_controllen = s->pktinfo ? sizeof(rx->cbuf[0].b) : 0;
      int got = recvmmsg(s->fd, rx->msgs, BATCH, 0, nullptr);
      int err = errno;
      rx->dirty = got > 0 ? (unsigned)got : 0;
      // A connected socket's batch may also stop short at an error it reports
      // on the next call, with datagrams still queued: it does not wait.
      rx->drained = (got < 0 ? (err == EAGAIN || err == EWOULDBLOCK) : got < (int)BATCH) &&
                    !s->connected.load(std::memory_order_relaxed);
      if (got > 0) {
        rx->next = 1;
        rx->filled = (unsigned)got;
        now_coarse(&rx->taken);
        cc = rx->msgs[0].msg_len;
        mh = m0;
        if (s->batchhook != nullptr && got > 1) {
          // The datagrams after the first, in the ring until the next receives.
          umo_region_t r[BATCH];
          unsigned n = 0;
          for (int i = 1; i < got; i++) {
            if (rx->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            r[n].base = rx->data + size_t(i - 1) * rx->slotsize;
            r[n].length = rx->msgs[i].msg_len;
            n++;
          }
          if (n > 0) s->batchhook(s->batcharg, r, n);
        }
      } else {
        errno = got == 0 ? EAGAIN : err;
        cc = -1;
      }
    } else {
      memset(&msg, 0, sizeof(msg));
      msg.msg_name = &ev->address.type;
      msg.msg_namelen = sizeof(ev->address.type);
      msg.msg_iov = iov;
      msg.msg_iovlen = niov;
      if (s->pktinfo) {
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof(cbuf);
      }
      cc = recvmsg(s->fd, &msg, 0);
      if (cc >= 0 && s->singles < BATCH_WARMUP) s->singles++;
    }
    if (cc < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return IO_WAIT;
      if (err == EINTR) continue;
      stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4RECVERR);
      if (soft_recv_error(err)) continue;
      ev->result = errno_result(err);
      return IO_DONE;
    }
    if (mh->msg_flags & MSG_TRUNC) {
      // Larger than the caller's buffer: a partial datagram is no datagram.
      stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4RECVERR);
      continue;
    }
    int maxudp = s->mgr->maxudp.load(std::memory_order_relaxed);
    if (maxudp != 0 && cc > maxudp) continue;
    sockaddr_fixlength(&ev->address);
    ev->attributes = 0;
    if (s->pktinfo) read_cmsgs(ev, mh);
    ev->n = (unsigned)cc;
    advance_buffers(ev, (size_t)cc);
    if (mh == &msg)
      now_coarse(&ev->timestamp);
    else
      ev->timestamp = rx->taken;
    ev->result = UMO_R_SUCCESS;
    return IO_DONE;
  }
}

static io_status recv_stream(umo_socket_t *s, umo_socketevent_t *ev) {
  struct iovec iov[MAX_IOV];
  for (;;) {
    if (ev->n >= ev->minimum) {
      ev->result = UMO_R_SUCCESS;
      break;
    }
    size_t total;
    unsigned niov = build_recv_iov(ev, iov, &total);
    if (total == 0) {  // buffers full before `minimum`: hand over what there is
      ev->result = UMO_R_SUCCESS;
      break;
    }
    ssize_t cc = niov == 1 ? recv(s->fd, iov[0].iov_base, iov[0].iov_len, 0)
                           : readv(s->fd, iov, (int)niov);
    if (cc < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return IO_WAIT;
      if (err == EINTR) continue;
      stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4RECVERR);
      ev->result = errno_result(err);
      break;
    }
    if (cc == 0) {
      ev->result = UMO_R_EOF;
      break;
    }
    ev->n += (unsigned)cc;
    advance_buffers(ev, (size_t)cc);
  }
  now_coarse(&ev->timestamp);
  return IO_DONE;
}

static io_status do_recv(umo_socket_t *s, umo_socketevent_t *ev) {
  return s->type == umo_sockettype_udp ? recv_udp(s, ev) : recv_stream(s, ev);
}

static void process_recvs(umo_socket_t *s) {
  umo_event_t *e;
  while ((e = UMO_LIST_HEAD(s->recvs)) != nullptr) {
    umo_socketevent_t *ev = reinterpret_cast<umo_socketevent_t *>(e);
    if (do_recv(s, ev) == IO_WAIT) return;
    UMO_LIST_UNLINK(s->recvs, e, ev_link);
    complete_sev(s, ev);
  }
}

// Owning loop: try at once when nothing is ahead, else queue. Returns IO_DONE
// when the event was completed here (not yet delivered: the caller decides).
static io_status start_recv(umo_socket_t *s, umo_socketevent_t *ev) {
  if (s->closed) {
    ev->result = UMO_R_CANCELED;
    return IO_DONE;
  }
  umo_result_t r = update_watch(s);
  if (r != UMO_R_SUCCESS) {
    ev->result = r;
    return IO_DONE;
  }
  // A quiet socket waits for its edge at once: the registration above is in
  // place before any send can give it a port, so the reply's edge is not missed.
  bool quiet = s->type == umo_sockettype_udp && s->quiet.load();
  if (UMO_LIST_EMPTY(s->recvs) && !quiet && do_recv(s, ev) == IO_DONE) return IO_DONE;
  UMO_LIST_APPEND(s->recvs, &ev->ev, ev_link);
  return IO_WAIT;
}

static void recv_post(void *arg) {
  umo_socketevent_t *ev = static_cast<umo_socketevent_t *>(arg);
  umo_socket_t *s = ev->socket_;
  if (start_recv(s, ev) == IO_DONE) complete_sev(s, ev);
  release(s);
}

// --- Send ---

static size_t send_length(umo_socketevent_t *ev) {
  if (ev->copy_ != nullptr) return ev->copylen_;
  if (!(ev->flags_ & SF_VECTOR)) return ev->region.length;
  size_t n = 0;
  for (umo_buffer_t *b = UMO_LIST_HEAD(ev->bufferlist); b != nullptr; b = UMO_LIST_NEXT(b, link))
    n += umo_buffer_usedlength(b);
  return n;
}

// iovecs for the part of the data not yet written (skipping `offset` bytes).
static unsigned build_send_iov(umo_socketevent_t *ev, struct iovec *iov) {
  size_t skip = ev->offset;
  if (ev->copy_ != nullptr) {
    iov[0].iov_base = ev->copy_ + skip;
    iov[0].iov_len = ev->copylen_ - skip;
    return 1;
  }
  if (!(ev->flags_ & SF_VECTOR)) {
    iov[0].iov_base = ev->region.base + skip;
    iov[0].iov_len = ev->region.length - skip;
    return 1;
  }
  unsigned n = 0;
  for (umo_buffer_t *b = UMO_LIST_HEAD(ev->bufferlist); b != nullptr && n < MAX_IOV;
       b = UMO_LIST_NEXT(b, link)) {
    size_t len = umo_buffer_usedlength(b);
    if (skip >= len) {
      skip -= len;
      continue;
    }
    iov[n].iov_base = umo_buffer_base(b) + skip;
    iov[n].iov_len = len - skip;
    skip = 0;
    n++;
  }
  return n;
}

// Any thread for UDP (the kernel serialises datagrams).
static io_status send_udp(umo_socket_t *s, umo_socketevent_t *ev) {
  size_t total = send_length(ev);
  int maxudp = s->mgr->maxudp.load(std::memory_order_relaxed);
  if (maxudp != 0 && total > (size_t)maxudp) {
    // The test switch plays a path that loses large datagrams: the sender sees success.
    ev->n = (unsigned)total;
    ev->result = UMO_R_SUCCESS;
    return IO_DONE;
  }
  struct iovec iov[MAX_IOV];
  alignas(struct cmsghdr) unsigned char cbuf[CMSG_SPACE(sizeof(struct in6_pktinfo))];
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  if (ev->flags_ & SF_HASADDRESS) {
    msg.msg_name = &ev->address.type;
    msg.msg_namelen = ev->address.length;
  }
  msg.msg_iov = iov;
  msg.msg_iovlen = build_send_iov(ev, iov);
  if (ev->attributes & UMO_SOCKEVENTATTR_PKTINFO) {
    memset(cbuf, 0, sizeof(cbuf));
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof(cbuf);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
    memcpy(CMSG_DATA(c), &ev->pktinfo, sizeof(struct in6_pktinfo));
  }
  for (;;) {
    ssize_t cc = sendmsg(s->fd, &msg, MSG_NOSIGNAL);
    if (cc < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return IO_WAIT;
      stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4SENDERR);
      ev->result = errno_result(err);
      return IO_DONE;
    }
    ev->n = (unsigned)cc;
    ev->result = UMO_R_SUCCESS;
    return IO_DONE;
  }
}

// Owning loop only: a stream keeps its order.
static io_status send_stream(umo_socket_t *s, umo_socketevent_t *ev) {
  size_t total = send_length(ev);
  struct iovec iov[MAX_IOV];
  while (ev->offset < total) {
    unsigned niov = build_send_iov(ev, iov);
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = niov;
    ssize_t cc = sendmsg(s->fd, &msg, MSG_NOSIGNAL);
    if (cc < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return IO_WAIT;
      stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4SENDERR);
      ev->result = errno_result(err);
      ev->n = ev->offset;
      return IO_DONE;
    }
    ev->offset += (unsigned)cc;
  }
  ev->n = ev->offset;
  ev->result = UMO_R_SUCCESS;
  return IO_DONE;
}

static io_status do_send(umo_socket_t *s, umo_socketevent_t *ev) {
  return s->type == umo_sockettype_udp ? send_udp(s, ev) : send_stream(s, ev);
}

static void process_sends(umo_socket_t *s) {
  umo_event_t *e;
  while ((e = UMO_LIST_HEAD(s->sends)) != nullptr) {
    umo_socketevent_t *ev = reinterpret_cast<umo_socketevent_t *>(e);
    if (do_send(s, ev) == IO_WAIT) return;
    UMO_LIST_UNLINK(s->sends, e, ev_link);
    complete_sev(s, ev);
  }
}

// Keeps a send that has to wait: the caller's buffer may be on its stack, or
// (an immediate stream send) be reused for the next reply at once. The whole
// data is kept, so that a stream's `offset` and final count stay as they are.
static void copy_datagram(umo_socket_t *s, umo_socketevent_t *ev) {
  if (ev->copy_ != nullptr) return;
  size_t total = send_length(ev);
  unsigned char *p = static_cast<unsigned char *>(umo_mem_get(s->mgr->mctx, total == 0 ? 1 : total));
  unsigned sent = ev->offset;
  ev->offset = 0;
  struct iovec iov[MAX_IOV];
  unsigned n = build_send_iov(ev, iov);
  size_t off = 0;
  for (unsigned i = 0; i < n; i++) {
    memcpy(p + off, iov[i].iov_base, iov[i].iov_len);
    off += iov[i].iov_len;
  }
  ev->copy_ = p;
  ev->copylen_ = (unsigned)total;
  ev->offset = sent;
}

// Whether a send that cannot leave at once gets a private copy of its data.
static bool copies_when_waiting(const umo_socket_t *s, const umo_socketevent_t *ev) {
  return s->type == umo_sockettype_udp || (ev->flags_ & UMO_SOCKFLAG_IMMEDIATE) != 0;
}

// Owning loop: queue behind earlier sends or try at once.
static io_status start_send(umo_socket_t *s, umo_socketevent_t *ev) {
  if (s->closed) {
    ev->result = UMO_R_CANCELED;
    return IO_DONE;
  }
  if (UMO_LIST_EMPTY(s->sends) && do_send(s, ev) == IO_DONE) return IO_DONE;
  if (s->type == umo_sockettype_udp && (ev->flags_ & UMO_SOCKFLAG_NORETRY)) {
    ev->result = UMO_R_NORESOURCES;
    stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4SENDERR);
    return IO_DONE;
  }
  if (copies_when_waiting(s, ev)) copy_datagram(s, ev);
  UMO_LIST_APPEND(s->sends, &ev->ev, ev_link);
  umo_result_t r = update_watch(s);
  if (r != UMO_R_SUCCESS) {
    UMO_LIST_UNLINK(s->sends, &ev->ev, ev_link);
    ev->result = r;
    return IO_DONE;
  }
  return IO_WAIT;
}

static void send_post(void *arg) {
  umo_socketevent_t *ev = static_cast<umo_socketevent_t *>(arg);
  umo_socket_t *s = ev->socket_;
  if (start_send(s, ev) == IO_DONE) complete_sev(s, ev);
  release(s);
}

// --- Send batches (owning loop) ---

static void tx_free(umo_socket_t *s) {
  if (s->tx == nullptr) return;
  INSIST(s->tx->count == 0);
  umo__mem_put(s->mgr->mctx, s->tx->data, TX_BYTES, __FILE__, __LINE__);
  s->tx->~umo_socktx();
  umo__mem_put(s->mgr->mctx, s->tx, sizeof(umo_socktx), __FILE__, __LINE__);
  s->tx = nullptr;
}

// Whether a send made on the owning loop may wait for the round's end: a
// batching socket with nothing waiting for writability ahead of it, and a send
// that is either answered by its event or asked not to wait (NORETRY), so that
// reporting it done now hides nothing the caller would act on.
static bool tx_eligible(umo_socket_t *s, umo_socketevent_t *ev, unsigned flags) {
  if (!s->batch.load(std::memory_order_relaxed) || s->closed || !UMO_LIST_EMPTY(s->sends))
    return false;
  if ((flags & UMO_SOCKFLAG_IMMEDIATE) && !(flags & UMO_SOCKFLAG_NORETRY)) return false;
  size_t total = send_length(ev);
  int maxudp = s->mgr->maxudp.load(std::memory_order_relaxed);
  if (maxudp != 0 && total > (size_t)maxudp) return false;  // (send_udp plays the loss)
  return total <= TX_BYTES;
}

static void tx_complete(umo_socket_t *s, umo_socktx_entry *e, umo_result_t result, unsigned n) {
  if (e->ev == nullptr) return;
  e->ev->result = result;
  e->ev->n = n;
  complete_sev(s, e->ev);
  e->ev = nullptr;
}

// Sends everything in the batch, in order. A datagram the kernel refuses
// completes alone with its error; once the socket would block, the datagrams
// asked not to wait are dropped (counted) and the others wait for writability.
static void tx_flush(umo_socket_t *s) {
  umo_socktx *tx = s->tx;
  if (tx == nullptr || tx->count == 0) return;
  unsigned count = tx->count;
  for (unsigned i = 0; i < count; i++) {
    umo_socktx_entry *e = &tx->e[i];
    struct msghdr *m = &tx->msgs[i].msg_hdr;
    memset(m, 0, sizeof(*m));
    tx->iov[i].iov_base = tx->data + e->off;
    tx->iov[i].iov_len = e->len;
    m->msg_iov = &tx->iov[i];
    m->msg_iovlen = 1;
    if (e->hasaddress) {
      m->msg_name = &e->address.type;
      m->msg_namelen = e->address.length;
    }
    if (e->haspktinfo) {
      memset(tx->cbuf[i].b, 0, sizeof(tx->cbuf[i].b));
      m->msg_control = tx->cbuf[i].b;
      m->msg_controllen = sizeof(tx->cbuf[i].b);
      struct cmsghdr *c = CMSG_FIRSTHDR(m);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
      memcpy(CMSG_DATA(c), &e->pktinfo, sizeof(struct in6_pktinfo));
    }
  }
  bool waiting = false;
  unsigned i = 0;
  while (i < count) {
    int rc = sendmmsg(s->fd, &tx->msgs[i], count - i, MSG_NOSIGNAL);
    if (rc > 0) {
      for (unsigned j = i; j < i + (unsigned)rc; j++)
        tx_complete(s, &tx->e[j], UMO_R_SUCCESS, tx->msgs[j].msg_len);
      i += (unsigned)rc;
      continue;
    }
    int err = rc == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4SENDERR);
      tx_complete(s, &tx->e[i], errno_result(err), 0);
      i++;
      continue;
    }
    for (; i < count; i++) {
      umo_socktx_entry *e = &tx->e[i];
      if ((e->flags & UMO_SOCKFLAG_NORETRY) || e->ev == nullptr || s->closed) {
        stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4SENDERR);
        tx_complete(s, e, s->closed ? UMO_R_CANCELED : UMO_R_NORESOURCES, 0);
        continue;
      }
      // Its own copy, as for any datagram that waits.
      umo_socketevent_t *ev = e->ev;
      ev->copy_ = static_cast<unsigned char *>(umo_mem_get(s->mgr->mctx, e->len == 0 ? 1 : e->len));
      memcpy(ev->copy_, tx->data + e->off, e->len);
      ev->copylen_ = e->len;
      ev->offset = 0;
      e->ev = nullptr;
      UMO_LIST_APPEND(s->sends, &ev->ev, ev_link);
      waiting = true;
    }
  }
  tx->count = 0;
  tx->used = 0;
  if (waiting) {
    umo_result_t r = update_watch(s);
    if (r != UMO_R_SUCCESS) {
      umo_event_t *ev;
      while ((ev = UMO_LIST_HEAD(s->sends)) != nullptr) {
        UMO_LIST_UNLINK(s->sends, ev, ev_link);
        umo_socketevent_t *sev = reinterpret_cast<umo_socketevent_t *>(ev);
        sev->result = r;
        complete_sev(s, sev);
      }
    }
  }
}

static void tx_roundend(void *arg) {
  umo_socket_t *s = static_cast<umo_socket_t *>(arg);
  s->tx_scheduled = false;
  if (!s->closed) tx_flush(s);
  release(s);
}

// Copies the datagram into the batch. A send with an event completes at the
// flush; one with IMMEDIATE (and NORETRY) is reported done now.
static umo_result_t tx_queue(umo_socket_t *s, umo_socketevent_t *ev, umo_task_t *task,
                             unsigned flags) {
  umo_socktx *tx = s->tx;
  if (tx == nullptr) {
    tx = new (umo_mem_get(s->mgr->mctx, sizeof(umo_socktx))) umo_socktx;
    tx->data = static_cast<unsigned char *>(umo_mem_get(s->mgr->mctx, TX_BYTES));
    s->tx = tx;
  }
  size_t total = send_length(ev);
  if (tx->count == BATCH || tx->used + total > TX_BYTES) tx_flush(s);
  umo_socktx_entry *e = &tx->e[tx->count++];
  e->off = tx->used;
  e->len = (unsigned)total;
  e->flags = flags;
  struct iovec iov[MAX_IOV];
  unsigned n = build_send_iov(ev, iov);
  size_t off = tx->used;
  for (unsigned i = 0; i < n; i++) {
    memcpy(tx->data + off, iov[i].iov_base, iov[i].iov_len);
    off += iov[i].iov_len;
  }
  tx->used += total;
  e->hasaddress = (ev->flags_ & SF_HASADDRESS) != 0;
  if (e->hasaddress) umo_sockaddr_copy(&e->address, &ev->address);
  e->haspktinfo = (ev->attributes & UMO_SOCKEVENTATTR_PKTINFO) != 0;
  if (e->haspktinfo) e->pktinfo = ev->pktinfo;
  if (flags & UMO_SOCKFLAG_IMMEDIATE) {
    e->ev = nullptr;
    ev->n = (unsigned)total;
    ev->result = UMO_R_SUCCESS;
  } else {
    e->ev = ev;
    umo_task_attach(task, &ev->task_);
  }
  if (tx->count == BATCH) {
    tx_flush(s);
  } else if (!s->tx_scheduled) {
    s->tx_scheduled = true;
    hold(s);
    umo__loop_atroundend(s->loop.load(std::memory_order_relaxed), tx_roundend, s);
  }
  return UMO_R_SUCCESS;
}

// --- Accept ---

static void backoff_fire(umo_looptimer_t *entry, uint64_t now);

static void backoff_post(void *arg) {
  umo_socket_t *s = static_cast<umo_socket_t *>(arg);
  s->backoff_armed = false;
  if (!s->closed) process_accepts(s);
  release(s);
}

static void backoff_fire(umo_looptimer_t *entry, uint64_t now) {
  (void)now;
  umo_socket_t *s = reinterpret_cast<umo_socket_t *>(reinterpret_cast<char *>(entry) -
                                                     offsetof(umo_socket_t, backoff));
  // The timer's hold passes to the post. Runs on the owning loop.
  umo__loop_post(s->loop.load(std::memory_order_relaxed), backoff_post, s);
}

// Out of descriptors: accepting again at once would spin, so wait 100 ms,
// doubling to 2 s while it lasts.
static void arm_backoff(umo_socket_t *s) {
  if (s->backoff_armed) return;
  s->backoff_ms = s->backoff_ms == 0 ? BACKOFF_FIRST_MS : std::min(s->backoff_ms * 2, BACKOFF_MAX_MS);
  s->backoff_armed = true;
  hold(s);
  umo_loop_t *loop = s->loop.load(std::memory_order_relaxed);
  s->backoff.fire = backoff_fire;
  umo__loop_timerlock(loop);
  umo__loop_timerset(loop, &s->backoff, umo__loop_clock() + uint64_t(s->backoff_ms) * 1000000u);
  umo__loop_timerunlock(loop);
}

static io_status do_accept(umo_socket_t *s, umo_socket_newconnev_t *ev) {
  if (s->backoff_armed) return IO_WAIT;
  for (int budget = SOFT_BUDGET;; budget--) {
    if (budget == 0) {
      schedule_retry(s);
      return IO_WAIT;
    }
    umo_sockaddr_t peer;
    memset(&peer, 0, sizeof(peer));
    socklen_t len = sizeof(peer.type);
    int fd = accept4(s->fd, &peer.type.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return IO_WAIT;
      if (err == EINTR) continue;
      stat_accept(s, UMO_SOCKSTATSCOUNTER_TCP4ACCEPTFAIL);
      if (soft_accept_error(err)) continue;
      if (err == EMFILE || err == ENFILE) {
        arm_backoff(s);
        return IO_WAIT;
      }
      ev->result = errno_result(err);
      return IO_DONE;
    }
    s->backoff_ms = 0;
    if (slot_reserve(s->mgr) != UMO_R_SUCCESS) {
      // Over the socket limit: refuse this connection, keep listening.
      close(fd);
      stat_accept(s, UMO_SOCKSTATSCOUNTER_TCP4ACCEPTFAIL);
      continue;
    }
    fd = place_fd(s->mgr, s->type, fd);
    umo_socket_t *ns = socket_new(s->mgr, s->pf, s->type, fd);
    if (s->type == umo_sockettype_unix) {
      peer.type.sa.sa_family = AF_UNIX;
    }
    sockaddr_fixlength(&peer);
    ns->peer = peer;
    ns->bound = true;
    ns->connected = true;
    {
      umo_sockaddr_t local;
      memset(&local, 0, sizeof(local));
      socklen_t llen = sizeof(local.type);
      if (getsockname(fd, &local.type.sa, &llen) == 0) {
        sockaddr_fixlength(&local);
        ns->local = local;
      }
    }
    stat_accept(s, UMO_SOCKSTATSCOUNTER_TCP4ACCEPT);
    stat_kind(ns, UMO_SOCKSTATSCOUNTER_UDP4OPEN);
    ev->newsocket = ns;
    ev->address = peer;
    ev->result = UMO_R_SUCCESS;
    return IO_DONE;
  }
}

static void process_accepts(umo_socket_t *s) {
  umo_event_t *e;
  while ((e = UMO_LIST_HEAD(s->accepts)) != nullptr) {
    umo_socket_newconnev_t *ev = reinterpret_cast<umo_socket_newconnev_t *>(e);
    if (do_accept(s, ev) == IO_WAIT) return;
    UMO_LIST_UNLINK(s->accepts, e, ev_link);
    complete_newconn(ev);
  }
}

static void start_accept(umo_socket_t *s, umo_socket_newconnev_t *ev) {
  if (s->closed) {
    ev->result = UMO_R_CANCELED;
    complete_newconn(ev);
    return;
  }
  umo_result_t r = update_watch(s);
  if (r != UMO_R_SUCCESS) {
    ev->result = r;
    complete_newconn(ev);
    return;
  }
  if (UMO_LIST_EMPTY(s->accepts) && do_accept(s, ev) == IO_DONE) {
    complete_newconn(ev);
    return;
  }
  UMO_LIST_APPEND(s->accepts, &ev->ev, ev_link);
}

static void accept_post(void *arg) {
  umo_socket_newconnev_t *ev = static_cast<umo_socket_newconnev_t *>(arg);
  umo_socket_t *s = static_cast<umo_socket_t *>(ev->ev.ev_sender);
  start_accept(s, ev);
  release(s);
}

// --- Connect ---

static void finish_connect(umo_socket_t *s, umo_result_t result) {
  umo_socket_connev_t *ev = s->connectev;
  s->connectev = nullptr;
  s->connecting = false;
  if (result == UMO_R_SUCCESS) {
    s->connected.store(true, std::memory_order_release);
    stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4CONNECT);
  } else if (result != UMO_R_CANCELED) {
    stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4CONNECTFAIL);
  }
  ev->result = result;
  if (!s->closed) (void)update_watch(s);
  complete_connect(ev);
}

static void process_connect(umo_socket_t *s) {
  if (s->connectev == nullptr) return;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err == EINPROGRESS || err == EALREADY) return;
  if (err == 0) {
    // Writable without an error can still be a failed connect on some paths.
    umo_sockaddr_t p;
    socklen_t plen = sizeof(p.type);
    if (getpeername(s->fd, &p.type.sa, &plen) < 0) err = errno == ENOTCONN ? ECONNREFUSED : errno;
  }
  finish_connect(s, err == 0 ? UMO_R_SUCCESS : errno_result(err));
}

static void start_connect(umo_socket_t *s, umo_socket_connev_t *ev) {
  if (s->closed) {
    ev->result = UMO_R_CANCELED;
    complete_connect(ev);
    return;
  }
  INSIST(s->connectev == nullptr);
  s->connectev = ev;
  s->connecting = true;
  int rc;
  do {
    rc = connect(s->fd, &s->peer.type.sa, s->peer.length);
  } while (rc < 0 && errno == EINTR && s->type == umo_sockettype_udp);
  if (rc == 0) {
    finish_connect(s, UMO_R_SUCCESS);
    return;
  }
  int err = errno;
  if (err != EINPROGRESS && err != EINTR) {
    finish_connect(s, errno_result(err));
    return;
  }
  umo_result_t r = update_watch(s);
  if (r != UMO_R_SUCCESS) finish_connect(s, r);
}

static void connect_post(void *arg) {
  umo_socket_connev_t *ev = static_cast<umo_socket_connev_t *>(arg);
  umo_socket_t *s = static_cast<umo_socket_t *>(ev->ev.ev_sender);
  start_connect(s, ev);
  release(s);
}

// --- Readiness callback ---

static void socket_cb(void *arg, uint32_t events) {
  umo_socket_t *s = static_cast<umo_socket_t *>(arg);
  if (s->closed) return;
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
    process_connect(s);
    process_sends(s);
    if (UMO_LIST_EMPTY(s->sends)) (void)update_watch(s);
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLPRI)) {
    if (s->rx != nullptr) s->rx->drained = false;
    process_recvs(s);
    process_accepts(s);
  }
}

// --- Cancel and close (owning loop) ---

static void cancel_list(umo_socket_t *s, umo_eventlist_t *list, umo_task_t *task, int kind) {
  umo_event_t *e = UMO_LIST_HEAD(*list);
  while (e != nullptr) {
    umo_event_t *next = UMO_LIST_NEXT(e, ev_link);
    if (kind == 0) {
      umo_socketevent_t *ev = reinterpret_cast<umo_socketevent_t *>(e);
      if (task == nullptr || ev->task_ == task) {
        UMO_LIST_UNLINK(*list, e, ev_link);
        ev->result = UMO_R_CANCELED;
        complete_sev(s, ev);
      }
    } else {
      umo_socket_newconnev_t *ev = reinterpret_cast<umo_socket_newconnev_t *>(e);
      if (task == nullptr || ev->task_ == task) {
        UMO_LIST_UNLINK(*list, e, ev_link);
        ev->result = UMO_R_CANCELED;
        complete_newconn(ev);
      }
    }
    e = next;
  }
}

static void do_cancel(umo_socket_t *s, umo_task_t *task, unsigned how) {
  // Batched sends are done or waiting after a flush; only the waiting ones cancel.
  if (how & UMO_SOCKCANCEL_SEND) tx_flush(s);
  if (how & UMO_SOCKCANCEL_RECV) cancel_list(s, &s->recvs, task, 0);
  if (how & UMO_SOCKCANCEL_SEND) cancel_list(s, &s->sends, task, 0);
  if (how & UMO_SOCKCANCEL_ACCEPT) cancel_list(s, &s->accepts, task, 1);
  if ((how & UMO_SOCKCANCEL_CONNECT) && s->connectev != nullptr &&
      (task == nullptr || s->connectev->task_ == task))
    finish_connect(s, UMO_R_CANCELED);
  if (!s->closed && s->watched) (void)update_watch(s);
}

namespace {
struct cancel_req {
  umo_socket_t *sock;
  umo_task_t *task;
  unsigned how;
};
}  // namespace

static void cancel_post(void *arg) {
  cancel_req *req = static_cast<cancel_req *>(arg);
  umo_socket_t *s = req->sock;
  do_cancel(s, req->task, req->how);
  if (req->task != nullptr) umo_task_detach(&req->task);
  umo__mem_put(s->mgr->mctx, req, sizeof(*req), __FILE__, __LINE__);
  release(s);
}

static void unregister_udp(umo_socket_t *s) {
  if (!s->registered) return;
  std::lock_guard<std::mutex> g(s->mgr->lock);
  auto it = s->mgr->udpbound.find(s->regkey);
  if (it != s->mgr->udpbound.end() && --it->second == 0) s->mgr->udpbound.erase(it);
  s->registered = false;
}

static void socket_close(umo_socket_t *s) {
  // Datagrams reported as sent leave before the socket goes.
  tx_flush(s);
  s->closed = true;
  do_cancel(s, nullptr, UMO_SOCKCANCEL_ALL);
  umo_loop_t *loop = s->loop.load(std::memory_order_relaxed);
  if (loop != nullptr && s->backoff_armed) {
    bool scheduled;
    umo__loop_timerlock(loop);
    scheduled = s->backoff.index != UMO_LOOPTIMER_UNSCHEDULED;
    if (scheduled) umo__loop_timerclear(loop, &s->backoff);
    umo__loop_timerunlock(loop);
    if (scheduled) release(s);  // the timer's hold; otherwise its post holds it
  }
  if (s->watched) {
    // A descriptor of its own leaves the epoll set at the close below, which spares
    // a system call per socket (one per query for a client).
    if (s->duplicated.load(std::memory_order_acquire))
      (void)umo__loop_unwatch(loop, s->fd);
    else
      (void)umo__loop_unwatchclosing(loop, s->fd);
    s->watched = false;
  }
  unregister_udp(s);
  if (s->fd >= 0) {
    close(s->fd);
    s->fd = -1;
  }
  rx_free(s);
  tx_free(s);
  stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4CLOSE);
  release(s);
}

static void close_post(void *arg) { socket_close(static_cast<umo_socket_t *>(arg)); }

// --- Manager ---

umo_result_t umo_socketmgr_create(umo_mem_t *mctx, umo_socketmgr_t **mgrp) {
  return umo_socketmgr_create2(mctx, mgrp, 0);
}

umo_result_t umo_socketmgr_create2(umo_mem_t *mctx, umo_socketmgr_t **mgrp, unsigned int maxsocks) {
  REQUIRE(mctx != nullptr && mgrp != nullptr && *mgrp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(umo_socketmgr_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  umo_socketmgr_t *mgr = new (mem) umo_socketmgr_t;
  umo_mem_attach(mctx, &mgr->mctx);
  mgr->maxsocks = maxsocks == 0 ? DEFAULT_MAXSOCKS : maxsocks;
  UMO_LIST_INIT(mgr->socks);
  *mgrp = mgr;
  return UMO_R_SUCCESS;
}

void umo__socketmgr_setreserved(umo_socketmgr_t *mgr, uint32_t reserved) {
  REQUIRE(UMO_MAGIC_VALID(mgr, SOCKETMGR_MAGIC));
  mgr->reserved.store(reserved, std::memory_order_relaxed);
}

umo_result_t umo_socketmgr_getmaxsockets(umo_socketmgr_t *mgr, unsigned int *nsockp) {
  REQUIRE(UMO_MAGIC_VALID(mgr, SOCKETMGR_MAGIC) && nsockp != nullptr);
  *nsockp = mgr->maxsocks;
  return UMO_R_SUCCESS;
}

void umo__socketmgr_maxudp(umo_socketmgr_t *mgr, int maxudp) {
  REQUIRE(UMO_MAGIC_VALID(mgr, SOCKETMGR_MAGIC));
  mgr->maxudp.store(maxudp < 0 ? 0 : maxudp, std::memory_order_relaxed);
}

void umo_socketmgr_setstats(umo_socketmgr_t *mgr, umo_stats_t *stats) {
  REQUIRE(UMO_MAGIC_VALID(mgr, SOCKETMGR_MAGIC) && stats != nullptr);
  REQUIRE(umo_stats_ncounters(stats) >= UMO_SOCKSTATSCOUNTER_MAX);
  umo_stats_t *mine = nullptr;
  umo_stats_attach(stats, &mine);
  umo_stats_t *old = mgr->stats.exchange(mine, std::memory_order_acq_rel);
  if (old != nullptr) umo_stats_detach(&old);
}

void umo_socketmgr_destroy(umo_socketmgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && UMO_MAGIC_VALID(*mgrp, SOCKETMGR_MAGIC));
  umo_socketmgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  {
    std::unique_lock<std::mutex> g(mgr->lock);
    // Sockets released on a loop close there; give them the time to.
    if (!mgr->cv.wait_for(g, std::chrono::seconds(10), [mgr] { return mgr->nsockets == 0; })) {
      for (umo_socket_t *s = UMO_LIST_HEAD(mgr->socks); s != nullptr; s = UMO_LIST_NEXT(s, link))
        fprintf(stderr, "socket %p \"%s\" still held (%d references)\n", (void *)s, s->name,
                s->references.load());
      INSIST(mgr->nsockets == 0 && "sockets left at socket manager destruction");
    }
  }
  umo_stats_t *st = mgr->stats.exchange(nullptr);
  if (st != nullptr) umo_stats_detach(&st);
  umo_mem_t *mctx = mgr->mctx;
  mgr->magic = 0;
  mgr->~umo_socketmgr();
  umo_mem_putanddetach(&mctx, mgr, sizeof(umo_socketmgr_t));
}

static const char *type_text(umo_sockettype_t t) {
  switch (t) {
    case umo_sockettype_udp: return "udp";
    case umo_sockettype_tcp: return "tcp";
    case umo_sockettype_unix: return "unix";
  }
  return "not-initialized";
}

umo_result_t umo_socketmgr_renderxml(umo_socketmgr_t *mgr, void *xmlwriter) {
  REQUIRE(UMO_MAGIC_VALID(mgr, SOCKETMGR_MAGIC) && xmlwriter != nullptr);
  xmlTextWriterPtr w = static_cast<xmlTextWriterPtr>(xmlwriter);
#define XCHECK(x) \
  do {            \
    if ((x) < 0) return UMO_R_FAILURE; \
  } while (0)
  std::lock_guard<std::mutex> g(mgr->lock);
  XCHECK(xmlTextWriterStartElement(w, BAD_CAST "sockets"));
  for (umo_socket_t *s = UMO_LIST_HEAD(mgr->socks); s != nullptr; s = UMO_LIST_NEXT(s, link)) {
    char text[UMO_SOCKADDR_FORMATSIZE + 128];
    XCHECK(xmlTextWriterStartElement(w, BAD_CAST "socket"));
    XCHECK(xmlTextWriterWriteFormatElement(w, BAD_CAST "id", "%p", (void *)s));
    if (s->name[0] != '\0') {
      XCHECK(xmlTextWriterStartElement(w, BAD_CAST "name"));
      XCHECK(xmlTextWriterWriteString(w, BAD_CAST s->name));
      XCHECK(xmlTextWriterEndElement(w));
    }
    XCHECK(xmlTextWriterWriteElement(w, BAD_CAST "type", BAD_CAST type_text(s->type)));
    XCHECK(xmlTextWriterWriteFormatElement(w, BAD_CAST "references", "%d",
                                           s->references.load(std::memory_order_relaxed)));
    if (s->bound.load(std::memory_order_acquire)) {
      umo_sockaddr_format(&s->local, text, sizeof(text));
      XCHECK(xmlTextWriterStartElement(w, BAD_CAST "local-address"));
      XCHECK(xmlTextWriterWriteString(w, BAD_CAST text));
      XCHECK(xmlTextWriterEndElement(w));
    }
    if (s->connected.load(std::memory_order_acquire)) {
      umo_sockaddr_format(&s->peer, text, sizeof(text));
      XCHECK(xmlTextWriterStartElement(w, BAD_CAST "peer-address"));
      XCHECK(xmlTextWriterWriteString(w, BAD_CAST text));
      XCHECK(xmlTextWriterEndElement(w));
    }
    XCHECK(xmlTextWriterStartElement(w, BAD_CAST "states"));
    if (s->listener.load(std::memory_order_relaxed))
      XCHECK(xmlTextWriterWriteElement(w, BAD_CAST "state", BAD_CAST "listener"));
    if (s->connected.load(std::memory_order_relaxed))
      XCHECK(xmlTextWriterWriteElement(w, BAD_CAST "state", BAD_CAST "connected"));
    if (s->connecting.load(std::memory_order_relaxed))
      XCHECK(xmlTextWriterWriteElement(w, BAD_CAST "state", BAD_CAST "connecting"));
    if (s->bound.load(std::memory_order_relaxed))
      XCHECK(xmlTextWriterWriteElement(w, BAD_CAST "state", BAD_CAST "bound"));
    XCHECK(xmlTextWriterEndElement(w));  // states
    XCHECK(xmlTextWriterEndElement(w));  // socket
  }
  XCHECK(xmlTextWriterEndElement(w));  // sockets
#undef XCHECK
  return UMO_R_SUCCESS;
}

// --- Socket objects ---

static umo_result_t open_fd(umo_socketmgr_t *mgr, int pf, umo_sockettype_t type, int *fdp) {
  int st = type == umo_sockettype_udp ? SOCK_DGRAM : SOCK_STREAM;
  int fd = socket(pf, st | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_result(errno);
  fd = place_fd(mgr, type, fd);
  if (pf == PF_INET6 && type == umo_sockettype_udp) {
    // A [::] listener must not take the IPv4 port too.
    int on = 1;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  *fdp = fd;
  return UMO_R_SUCCESS;
}

umo_result_t umo_socket_create(umo_socketmgr_t *mgr, int pf, umo_sockettype_t type,
                               umo_socket_t **socketp) {
  REQUIRE(UMO_MAGIC_VALID(mgr, SOCKETMGR_MAGIC));
  REQUIRE(socketp != nullptr && *socketp == nullptr);
  REQUIRE(type == umo_sockettype_udp || type == umo_sockettype_tcp || type == umo_sockettype_unix);
  REQUIRE((type == umo_sockettype_unix) == (pf == PF_UNIX));
  int kind = type == umo_sockettype_udp ? (pf == PF_INET6 ? K_UDP6 : K_UDP4)
             : type == umo_sockettype_tcp ? (pf == PF_INET6 ? K_TCP6 : K_TCP4)
                                          : K_UNIX;
  umo_result_t r = slot_reserve(mgr);
  if (r != UMO_R_SUCCESS) {
    stat_inc(mgr, UMO_SOCKSTATSCOUNTER_UDP4OPENFAIL + kind);
    return r;
  }
  int fd;
  r = open_fd(mgr, pf, type, &fd);
  if (r != UMO_R_SUCCESS) {
    slot_unreserve(mgr);
    stat_inc(mgr, UMO_SOCKSTATSCOUNTER_UDP4OPENFAIL + kind);
    return r;
  }
  *socketp = socket_new(mgr, pf, type, fd);
  stat_inc(mgr, UMO_SOCKSTATSCOUNTER_UDP4OPEN + kind);
  return UMO_R_SUCCESS;
}

void umo_socket_attach(umo_socket_t *sock, umo_socket_t **socketp) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  REQUIRE(socketp != nullptr && *socketp == nullptr);
  int old = sock->references.fetch_add(1, std::memory_order_relaxed);
  INSIST(old > 0);
  *socketp = sock;
}

void umo_socket_detach(umo_socket_t **socketp) {
  REQUIRE(socketp != nullptr && UMO_MAGIC_VALID(*socketp, SOCKET_MAGIC));
  umo_socket_t *s = *socketp;
  *socketp = nullptr;
  int old = s->references.fetch_sub(1, std::memory_order_acq_rel);
  INSIST(old > 0);
  if (old != 1) return;
  umo_loop_t *loop = s->loop.load(std::memory_order_acquire);
  if (loop == nullptr || loop == umo__loop_current())
    socket_close(s);
  else
    umo__loop_post(loop, close_post, s);  // uses the socket's own hold
}

void umo_socket_setbatchhook(umo_socket_t *sock, umo_socket_batchhook_t hook, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  sock->batchhook = hook;
  sock->batcharg = arg;
}

void umo_socket_setname(umo_socket_t *sock, const char *name, void *tag) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  std::lock_guard<std::mutex> g(sock->mgr->lock);
  snprintf(sock->name, sizeof(sock->name), "%s", name != nullptr ? name : "");
  sock->tag = tag;
}

const char *umo_socket_getname(umo_socket_t *sock) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  return sock->name;
}

void *umo_socket_gettag(umo_socket_t *sock) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  return sock->tag;
}

umo_sockettype_t umo_socket_gettype(umo_socket_t *sock) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  return sock->type;
}

umo_boolean_t umo_socket_isbound(umo_socket_t *sock) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  return sock->bound.load(std::memory_order_acquire);
}

void umo_socket_ipv6only(umo_socket_t *sock, umo_boolean_t yes) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  if (sock->pf != PF_INET6) return;
  int on = yes ? 1 : 0;
  (void)setsockopt(sock->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
}

// Binds fd with the options for its type; fills `local` from the kernel.
static umo_result_t bind_fd(umo_socket_t *s, int fd, const umo_sockaddr_t *addr, bool reuse,
                            umo_sockaddr_t *local) {
  int on = 1;
  // TCP always: it only lets a restarted server bind over TIME_WAIT connections.
  // UDP only when asked, since there it lets sockets share the port outright.
  if ((reuse && s->type == umo_sockettype_udp) || s->type == umo_sockettype_tcp)
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (reuse && s->type == umo_sockettype_udp)
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (s->type == umo_sockettype_udp && s->pf == PF_INET6 && umo_sockaddr_isany(addr)) {
    // A wildcard listener learns each datagram's destination to answer from it.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) == 0) s->pktinfo = true;
  }
  int rc;
  if (s->type == umo_sockettype_unix) {
    std::lock_guard<std::mutex> g(unix_bind_lock);
    mode_t old = umask(0077);
    rc = bind(fd, &addr->type.sa, addr->length);
    int err = errno;
    umask(old);
    errno = err;
  } else {
    rc = bind(fd, &addr->type.sa, addr->length);
  }
  if (rc < 0) {
    int err = errno;
    return err == EINVAL ? UMO_R_BOUND : errno_result(err);
  }
  memset(local, 0, sizeof(*local));
  socklen_t len = sizeof(local->type);
  if (getsockname(fd, &local->type.sa, &len) < 0 || s->type == umo_sockettype_unix) *local = *addr;
  sockaddr_fixlength(local);
  return UMO_R_SUCCESS;
}

umo_result_t umo_socket_bind(umo_socket_t *sock, const umo_sockaddr_t *addr, unsigned int options) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && addr != nullptr);
  umo_socket_t *s = sock;
  not_quiet(s);
  if (s->bound.load(std::memory_order_acquire)) {
    // A dup is bound already; binding it to its own address again is harmless.
    if (umo_sockaddr_equal(addr, &s->local) ||
        (umo_sockaddr_getport(addr) == 0 && umo_sockaddr_eqaddr(addr, &s->local)))
      return UMO_R_SUCCESS;
    return UMO_R_BOUND;
  }
  bool reuse = (options & UMO_SOCKET_REUSEADDRESS) != 0;
  umo_sockaddr_t local;
  umo_result_t r;
  if (s->type == umo_sockettype_udp) {
    // Check and record under the manager lock so two binds cannot both pass.
    std::lock_guard<std::mutex> g(s->mgr->lock);
    if (umo_sockaddr_getport(addr) != 0 && s->mgr->udpbound.count(addr_key(addr)) != 0) {
      r = UMO_R_ADDRINUSE;
    } else {
      r = bind_fd(s, s->fd, addr, reuse, &local);
      if (r == UMO_R_SUCCESS) {
        s->regkey = addr_key(&local);
        s->mgr->udpbound[s->regkey]++;
        s->registered = true;
      }
    }
  } else {
    r = bind_fd(s, s->fd, addr, reuse, &local);
  }
  if (r != UMO_R_SUCCESS) {
    stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4BINDFAIL);
    return r;
  }
  s->reuseport = reuse && s->type == umo_sockettype_udp;
  s->batch.store(s->reuseport, std::memory_order_relaxed);
  s->local = local;
  s->bound.store(true, std::memory_order_release);
  return UMO_R_SUCCESS;
}

umo_result_t umo_socket_dup(umo_socket_t *sock, umo_socket_t **socketp) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  REQUIRE(socketp != nullptr && *socketp == nullptr);
  umo_socket_t *s = sock;
  umo_socketmgr_t *mgr = s->mgr;
  // A duplicate descriptor shares the kernel socket: a send on either gives both a port.
  not_quiet(s);
  s->duplicated.store(true, std::memory_order_release);
  umo_result_t r = slot_reserve(mgr);
  if (r != UMO_R_SUCCESS) {
    stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4OPENFAIL);
    return r;
  }
  int fd = -1;
  bool sibling = false;
  umo_sockaddr_t local;
  umo_socket_t probe;  // carries type/pf/pktinfo for bind_fd
  probe.type = s->type;
  probe.pf = s->pf;
  if (s->type == umo_sockettype_udp && s->bound.load(std::memory_order_acquire) && s->reuseport) {
    // Its own socket in the source's SO_REUSEPORT group.
    if (open_fd(mgr, s->pf, s->type, &fd) == UMO_R_SUCCESS) {
      int v6only = 0;
      socklen_t len = sizeof(v6only);
      if (s->pf == PF_INET6 && getsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) == 0)
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
      if (bind_fd(&probe, fd, &s->local, true, &local) == UMO_R_SUCCESS) {
        sibling = true;
      } else {
        close(fd);
        fd = -1;
      }
    }
  }
  if (!sibling) {
    // The same file on another descriptor: the two sockets share one queue.
    fd = fcntl(s->fd, F_DUPFD_CLOEXEC, (int)mgr->reserved.load(std::memory_order_relaxed));
    if (fd < 0) {
      int err = errno;
      slot_unreserve(mgr);
      stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4OPENFAIL);
      return errno_result(err);
    }
    local = s->local;
    probe.pktinfo = s->pktinfo;
    // Two sockets on one queue: a ring on either could hold back datagrams the
    // other's readers wait for.
    s->batch.store(false, std::memory_order_relaxed);
  }
  umo_socket_t *ns = socket_new(mgr, s->pf, s->type, fd);
  ns->quiet.store(false);
  ns->duplicated.store(true, std::memory_order_release);
  ns->pktinfo = probe.pktinfo;
  ns->reuseport = s->reuseport;
  ns->batch.store(sibling && s->batch.load(std::memory_order_relaxed), std::memory_order_relaxed);
  ns->local = local;
  ns->peer = s->peer;
  ns->bound.store(s->bound.load());
  ns->listener.store(s->listener.load());
  ns->connected.store(s->connected.load());
  if (s->registered) {
    std::lock_guard<std::mutex> g(mgr->lock);
    ns->regkey = s->regkey;
    mgr->udpbound[ns->regkey]++;
    ns->registered = true;
  }
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    memcpy(ns->name, s->name, sizeof(ns->name));
    ns->tag = s->tag;
  }
  stat_kind(ns, UMO_SOCKSTATSCOUNTER_UDP4OPEN);
  *socketp = ns;
  return UMO_R_SUCCESS;
}

umo_result_t umo_socket_listen(umo_socket_t *sock, unsigned int backlog) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  REQUIRE(sock->type != umo_sockettype_udp);
  if (backlog == 0) backlog = SOMAXCONN;
  if (listen(sock->fd, (int)backlog) < 0) return errno_result(errno);
  sock->listener.store(true, std::memory_order_release);
  return UMO_R_SUCCESS;
}

umo_result_t umo_socket_filter(umo_socket_t *sock, const char *filter) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && filter != nullptr);
  // Connections are handed over as they come: holding them back until data
  // arrives would hide idle connections from the server's idle timer.
  if (strcmp(filter, "dataready") == 0) return UMO_R_SUCCESS;
  return UMO_R_NOTIMPLEMENTED;
}

umo_result_t umo_socket_getsockname(umo_socket_t *sock, umo_sockaddr_t *addressp) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && addressp != nullptr);
  if (sock->type == umo_sockettype_unix && sock->bound.load()) {
    *addressp = sock->local;
    return UMO_R_SUCCESS;
  }
  umo_sockaddr_t a;
  memset(&a, 0, sizeof(a));
  socklen_t len = sizeof(a.type);
  if (getsockname(sock->fd, &a.type.sa, &len) < 0) return errno_result(errno);
  if (a.type.sa.sa_family != AF_INET && a.type.sa.sa_family != AF_INET6 &&
      a.type.sa.sa_family != AF_UNIX)
    return UMO_R_FAILURE;
  sockaddr_fixlength(&a);
  *addressp = a;
  return UMO_R_SUCCESS;
}

umo_result_t umo_socket_getpeername(umo_socket_t *sock, umo_sockaddr_t *addressp) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && addressp != nullptr);
  if (sock->connected.load(std::memory_order_acquire)) {
    *addressp = sock->peer;
    return UMO_R_SUCCESS;
  }
  return UMO_R_NOTCONNECTED;
}

umo_socketevent_t *umo_socket_socketevent(umo_mem_t *mctx, void *sender, umo_eventtype_t type,
                                          umo_taskaction_t action, void *arg) {
  umo_event_t *e = umo_event_allocate(mctx, sender, type, action, arg, sizeof(umo_socketevent_t));
  if (e == nullptr) return nullptr;
  umo_socketevent_t *ev = reinterpret_cast<umo_socketevent_t *>(e);
  memset(reinterpret_cast<char *>(ev) + sizeof(umo_event_t), 0,
         sizeof(umo_socketevent_t) - sizeof(umo_event_t));
  UMO_LIST_INIT(ev->bufferlist);
  return ev;
}

// --- I/O requests ---

// The task is attached only once the event is sure to be posted (socket_recv):
// a receive that completes at once with IMMEDIATE never takes the reference.
static void sev_setup(umo_socketevent_t *ev, umo_socket_t *s, unsigned flags) {
  ev->result = UMO_R_UNSET;
  ev->n = 0;
  ev->offset = 0;
  ev->attributes = 0;
  ev->minimum = 0;
  ev->socket_ = s;
  ev->flags_ = flags;
  ev->copy_ = nullptr;
  ev->copylen_ = 0;
  ev->task_ = nullptr;
}

static umo_socketevent_t *sev_allocate(umo_socket_t *s, umo_eventtype_t type,
                                       umo_taskaction_t action, void *arg) {
  umo_socketevent_t *ev = umo_socket_socketevent(s->mgr->mctx, s, type, action, arg);
  INSIST(ev != nullptr);
  return ev;
}

// The common receive path; `ev` is set up (the task not yet attached).
static umo_result_t socket_recv(umo_socket_t *s, umo_socketevent_t *ev, umo_task_t *task,
                                unsigned minimum, unsigned flags) {
  if (s->type == umo_sockettype_udp) {
    ev->minimum = 1;
  } else {
    unsigned cap = ev->region.length;
    if (ev->flags_ & SF_VECTOR) {
      cap = 0;
      for (umo_buffer_t *b = UMO_LIST_HEAD(ev->bufferlist); b != nullptr; b = UMO_LIST_NEXT(b, link))
        cap += umo_buffer_availablelength(b);
    }
    ev->minimum = minimum == 0 || minimum > cap ? cap : minimum;
  }
  umo_loop_t *loop = owner(s, task);
  if (loop == umo__loop_current()) {
    if (start_recv(s, ev) == IO_WAIT) {
      // Queued on this thread: nothing can complete it before the attach.
      umo_task_attach(task, &ev->task_);
      return (flags & UMO_SOCKFLAG_IMMEDIATE) ? UMO_R_INPROGRESS : UMO_R_SUCCESS;
    }
    if (flags & UMO_SOCKFLAG_IMMEDIATE) {
      // The caller takes the filled event as it is; no event follows.
      ev->ev.ev_sender = s;
      return ev->result;
    }
    umo_task_attach(task, &ev->task_);
    complete_sev(s, ev);
    return UMO_R_SUCCESS;
  }
  umo_task_attach(task, &ev->task_);
  hold(s);
  umo__loop_post(loop, recv_post, ev);
  return (flags & UMO_SOCKFLAG_IMMEDIATE) ? UMO_R_INPROGRESS : UMO_R_SUCCESS;
}

umo_result_t umo_socket_recv(umo_socket_t *sock, umo_region_t *region, unsigned int minimum,
                             umo_task_t *task, umo_taskaction_t action, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && region != nullptr && task != nullptr);
  REQUIRE(!sock->listener.load(std::memory_order_relaxed));
  umo_socketevent_t *ev = sev_allocate(sock, UMO_SOCKEVENT_RECVDONE, action, arg);
  sev_setup(ev, sock, 0);
  ev->region = *region;
  return socket_recv(sock, ev, task, minimum, 0);
}

umo_result_t umo_socket_recv2(umo_socket_t *sock, umo_region_t *region, unsigned int minimum,
                              umo_task_t *task, umo_socketevent_t *event, unsigned int flags) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && region != nullptr && task != nullptr);
  REQUIRE(event != nullptr && !UMO_LINK_LINKED(&event->ev, ev_link));
  REQUIRE(!sock->listener.load(std::memory_order_relaxed));
  event->ev.ev_type = UMO_SOCKEVENT_RECVDONE;
  sev_setup(event, sock, flags & UMO_SOCKFLAG_IMMEDIATE);
  event->region = *region;
  UMO_LIST_INIT(event->bufferlist);
  return socket_recv(sock, event, task, minimum, flags);
}

umo_result_t umo_socket_recvv(umo_socket_t *sock, umo_bufferlist_t *buflist, unsigned int minimum,
                              umo_task_t *task, umo_taskaction_t action, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && buflist != nullptr && task != nullptr);
  REQUIRE(!UMO_LIST_EMPTY(*buflist));
  REQUIRE(!sock->listener.load(std::memory_order_relaxed));
  umo_socketevent_t *ev = sev_allocate(sock, UMO_SOCKEVENT_RECVDONE, action, arg);
  sev_setup(ev, sock, SF_VECTOR);
  ev->bufferlist = *buflist;
  UMO_LIST_INIT(*buflist);
  ev->region.base = nullptr;
  ev->region.length = 0;
  return socket_recv(sock, ev, task, minimum, 0);
}

// The common send path; `ev` is set up (the task not yet attached).
static umo_result_t socket_send(umo_socket_t *s, umo_socketevent_t *ev, umo_task_t *task,
                                const umo_sockaddr_t *address, struct in6_pktinfo *pktinfo,
                                unsigned flags) {
  ev->ev.ev_type = UMO_SOCKEVENT_SENDDONE;
  ev->result = UMO_R_UNSET;
  ev->n = 0;
  ev->offset = 0;
  ev->attributes = 0;
  ev->socket_ = s;
  ev->copy_ = nullptr;
  ev->copylen_ = 0;
  ev->task_ = nullptr;
  ev->flags_ = (ev->flags_ & SF_VECTOR) | (flags & (UMO_SOCKFLAG_IMMEDIATE | UMO_SOCKFLAG_NORETRY));
  const bool immediate = (flags & UMO_SOCKFLAG_IMMEDIATE) != 0;
  if (s->type == umo_sockettype_udp) {
    not_quiet(s);
    if (address != nullptr) {
      umo_sockaddr_copy(&ev->address, address);
      ev->flags_ |= SF_HASADDRESS;
    }
    if (pktinfo != nullptr && s->pf == PF_INET6) {
      ev->attributes |= UMO_SOCKEVENTATTR_PKTINFO;
      ev->pktinfo = *pktinfo;
      // Only a scoped destination needs the interface; elsewhere routing decides.
      if (address == nullptr ||
          (!umo_sockaddr_islinklocal(address) && !umo_sockaddr_issitelocal(address)))
        ev->pktinfo.ipi6_ifindex = 0;
    }
  }
  umo_loop_t *cur = umo__loop_current();
  umo_loop_t *loop = s->loop.load(std::memory_order_acquire);
  // A batching socket's first send from its task's own loop claims that loop, as
  // a receive would: its datagrams then leave in batches from the start.
  if (loop == nullptr && cur != nullptr && s->batch.load(std::memory_order_relaxed) &&
      umo__task_getloop(task) == cur)
    loop = owner(s, task);
  if (s->type == umo_sockettype_udp && (loop == nullptr || loop != cur)) {
    // Any thread may put a datagram on the wire; only one that must wait goes
    // to the owning loop.
    io_status st = send_udp(s, ev);
    if (st == IO_WAIT && (flags & UMO_SOCKFLAG_NORETRY)) {
      ev->result = UMO_R_NORESOURCES;
      stat_kind(s, UMO_SOCKSTATSCOUNTER_UDP4SENDERR);
      st = IO_DONE;
    }
    if (st == IO_DONE) {
      if (immediate) return ev->result;
      umo_task_attach(task, &ev->task_);
      complete_sev(s, ev);
      return UMO_R_SUCCESS;
    }
    copy_datagram(s, ev);
    loop = owner(s, task);
    umo_task_attach(task, &ev->task_);
    if (loop == cur) {
      if (start_send(s, ev) == IO_DONE) complete_sev(s, ev);
    } else {
      hold(s);
      umo__loop_post(loop, send_post, ev);
    }
    return immediate ? UMO_R_INPROGRESS : UMO_R_SUCCESS;
  }
  loop = owner(s, task);
  if (loop == cur) {
    if (s->type == umo_sockettype_udp) {
      if (tx_eligible(s, ev, flags)) return tx_queue(s, ev, task, flags);
      tx_flush(s);  // what was sent before leaves first
    }
    if (start_send(s, ev) == IO_WAIT) {
      umo_task_attach(task, &ev->task_);
      return immediate ? UMO_R_INPROGRESS : UMO_R_SUCCESS;
    }
    if (ev->copy_ != nullptr) {  // (only a queued send is copied)
      umo__mem_put(s->mgr->mctx, ev->copy_, ev->copylen_ == 0 ? 1 : ev->copylen_, __FILE__, __LINE__);
      ev->copy_ = nullptr;
    }
    if (immediate) return ev->result;
    umo_task_attach(task, &ev->task_);
    complete_sev(s, ev);
    return UMO_R_SUCCESS;
  }
  if (immediate) copy_datagram(s, ev);  // the caller takes its buffer back now
  umo_task_attach(task, &ev->task_);
  hold(s);
  umo__loop_post(loop, send_post, ev);
  return immediate ? UMO_R_INPROGRESS : UMO_R_SUCCESS;
}

umo_result_t umo_socket_sendto(umo_socket_t *sock, umo_region_t *region, umo_task_t *task,
                               umo_taskaction_t action, void *arg, const umo_sockaddr_t *address,
                               struct in6_pktinfo *pktinfo) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && region != nullptr && task != nullptr);
  umo_socketevent_t *ev = sev_allocate(sock, UMO_SOCKEVENT_SENDDONE, action, arg);
  ev->region = *region;
  return socket_send(sock, ev, task, address, pktinfo, 0);
}

umo_result_t umo_socket_send(umo_socket_t *sock, umo_region_t *region, umo_task_t *task,
                             umo_taskaction_t action, void *arg) {
  return umo_socket_sendto(sock, region, task, action, arg, nullptr, nullptr);
}

umo_result_t umo_socket_sendto2(umo_socket_t *sock, umo_region_t *region, umo_task_t *task,
                                const umo_sockaddr_t *address, struct in6_pktinfo *pktinfo,
                                umo_socketevent_t *event, unsigned int flags) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && region != nullptr && task != nullptr);
  REQUIRE(event != nullptr && !UMO_LINK_LINKED(&event->ev, ev_link));
  event->region = *region;
  event->flags_ = 0;
  UMO_LIST_INIT(event->bufferlist);
  return socket_send(sock, event, task, address, pktinfo, flags);
}

umo_result_t umo_socket_send2(umo_socket_t *sock, umo_region_t *region, umo_task_t *task,
                              umo_socketevent_t *event, unsigned int flags) {
  return umo_socket_sendto2(sock, region, task, nullptr, nullptr, event, flags);
}

umo_result_t umo_socket_sendtov(umo_socket_t *sock, umo_bufferlist_t *buflist, umo_task_t *task,
                                umo_taskaction_t action, void *arg, const umo_sockaddr_t *address,
                                struct in6_pktinfo *pktinfo) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && buflist != nullptr && task != nullptr);
  REQUIRE(!UMO_LIST_EMPTY(*buflist));
  umo_socketevent_t *ev = sev_allocate(sock, UMO_SOCKEVENT_SENDDONE, action, arg);
  ev->flags_ = SF_VECTOR;
  ev->bufferlist = *buflist;
  UMO_LIST_INIT(*buflist);
  ev->region.base = nullptr;
  ev->region.length = 0;
  return socket_send(sock, ev, task, address, pktinfo, 0);
}

umo_result_t umo_socket_sendv(umo_socket_t *sock, umo_bufferlist_t *buflist, umo_task_t *task,
                              umo_taskaction_t action, void *arg) {
  return umo_socket_sendtov(sock, buflist, task, action, arg, nullptr, nullptr);
}

umo_result_t umo_socket_accept(umo_socket_t *sock, umo_task_t *task, umo_taskaction_t action,
                               void *arg) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && task != nullptr);
  REQUIRE(sock->listener.load(std::memory_order_acquire));
  umo_event_t *e = umo_event_allocate(sock->mgr->mctx, sock, UMO_SOCKEVENT_NEWCONN, action, arg,
                                      sizeof(umo_socket_newconnev_t));
  INSIST(e != nullptr);
  umo_socket_newconnev_t *ev = reinterpret_cast<umo_socket_newconnev_t *>(e);
  ev->newsocket = nullptr;
  ev->result = UMO_R_UNSET;
  memset(&ev->address, 0, sizeof(ev->address));
  ev->task_ = nullptr;
  umo_task_attach(task, &ev->task_);
  umo_loop_t *loop = owner(sock, task);
  if (loop == umo__loop_current()) {
    start_accept(sock, ev);
  } else {
    hold(sock);
    umo__loop_post(loop, accept_post, ev);
  }
  return UMO_R_SUCCESS;
}

umo_result_t umo_socket_connect(umo_socket_t *sock, const umo_sockaddr_t *addr, umo_task_t *task,
                                umo_taskaction_t action, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC) && addr != nullptr && task != nullptr);
  REQUIRE(!sock->listener.load(std::memory_order_relaxed));
  REQUIRE(!sock->connecting.load(std::memory_order_relaxed));
  umo_event_t *e = umo_event_allocate(sock->mgr->mctx, sock, UMO_SOCKEVENT_CONNECT, action, arg,
                                      sizeof(umo_socket_connev_t));
  INSIST(e != nullptr);
  umo_socket_connev_t *ev = reinterpret_cast<umo_socket_connev_t *>(e);
  ev->result = UMO_R_UNSET;
  ev->task_ = nullptr;
  umo_task_attach(task, &ev->task_);
  not_quiet(sock);
  sock->peer = *addr;
  sockaddr_fixlength(&sock->peer);
  sock->connecting.store(true, std::memory_order_relaxed);
  umo_loop_t *loop = owner(sock, task);
  if (loop == umo__loop_current()) {
    start_connect(sock, ev);
  } else {
    hold(sock);
    umo__loop_post(loop, connect_post, ev);
  }
  return UMO_R_SUCCESS;
}

void umo_socket_cancel(umo_socket_t *sock, umo_task_t *task, unsigned int how) {
  REQUIRE(UMO_MAGIC_VALID(sock, SOCKET_MAGIC));
  umo_loop_t *loop = sock->loop.load(std::memory_order_acquire);
  // No loop yet means no operation was ever handed to one: nothing to cancel.
  if (loop == nullptr || how == 0) return;
  if (loop == umo__loop_current()) {
    do_cancel(sock, task, how);
    return;
  }
  cancel_req *req = static_cast<cancel_req *>(umo_mem_get(sock->mgr->mctx, sizeof(cancel_req)));
  req->sock = sock;
  req->task = nullptr;
  if (task != nullptr) umo_task_attach(task, &req->task);
  req->how = how;
  hold(sock);
  umo__loop_post(loop, cancel_post, req);
}

// --- Unix-domain socket files ---

void umo__socket_cleanunix(const umo_sockaddr_t *addr, umo_boolean_t active) {
  REQUIRE(addr != nullptr && addr->type.sa.sa_family == AF_UNIX);
  const char *path = addr->type.sunix.sun_path;
  struct stat sb;
  if (lstat(path, &sb) < 0) return;
  if (!S_ISSOCK(sb.st_mode)) return;  // not a socket: never ours to remove
  if (active) {
    (void)unlink(path);
    return;
  }
  // A socket file may belong to a live process: remove it only when nobody
  // accepts on it any more.
  int fd = socket(PF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, &addr->type.sa, addr->length) < 0 && (errno == ECONNREFUSED || errno == ECONNRESET))
    (void)unlink(path);
  close(fd);
}

umo_result_t umo__socket_permunix(const umo_sockaddr_t *addr, uint32_t perm, uint32_t owner,
                                  uint32_t group) {
  REQUIRE(addr != nullptr && addr->type.sa.sa_family == AF_UNIX);
  const char *path = addr->type.sunix.sun_path;
  umo_result_t r = UMO_R_SUCCESS;
  if (chmod(path, (mode_t)perm) < 0) r = UMO_R_FAILURE;
  if (chown(path, (uid_t)owner, (gid_t)group) < 0) r = UMO_R_FAILURE;
  return r;
}
