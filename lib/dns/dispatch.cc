// Dispatches: query sockets and the matching of responses to the queries
// waiting for them.
//
// Each dispatch has its own task; every event the dispatch puts into the socket
// layer (reads, sends) and every response event it hands to a caller carries a
// hook that runs when the event is freed, wherever that happens: by the dispatch's
// own action, by the receiver, or by the socket layer when it cannot deliver to a
// task that is shutting down. The hooks keep `pending`, the count of things that
// must come back before the dispatch may be freed (events out, entries alive), so
// teardown never waits for a completion that will not come and never frees
// memory an event still points to.
//
// Locks: the manager's lock guards its list, the dispatches' reference counts,
// the port sets and the ports in use; a dispatch's lock guards its entries and
// state. A dispatch's lock may be held while taking the manager's, never the
// reverse. Nothing is called back into while a dispatch lock is held: socket calls
// that may free an event (cancel, receive, send) are made after unlocking.
#include <dns/dispatch.h>

#include <sys/socket.h>

#include <atomic>
#include <bitset>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <umo/assertions.h>
#include <umo/entropy.h>
#include <umo/mem.h>
#include <umo/net.h>
#include <umo/netaddr.h>
#include <umo/random.h>
#include <umo/result.h>
#include <umo/task.h>
#include <umo/util.h>

#include <dns/log.h>
#include <dns/message.h>
#include <dns/result.h>

#define DISPATCHMGR_MAGIC UMO_MAGIC('D', 'm', 'g', 'r')
#define DISPATCH_MAGIC UMO_MAGIC('D', 'i', 's', 'p')
#define DISPENTRY_MAGIC UMO_MAGIC('D', 'r', 's', 'p')
#define VALID_MGR(m) UMO_MAGIC_VALID(m, DISPATCHMGR_MAGIC)
#define VALID_DISPATCH(d) UMO_MAGIC_VALID(d, DISPATCH_MAGIC)
#define VALID_ENTRY(e) UMO_MAGIC_VALID(e, DISPENTRY_MAGIC)

namespace {

// The first question of a message, name folded to lower case for comparing.
struct question {
  bool present = false;
  unsigned int namelen = 0;
  unsigned char name[255];
  uint16_t type = 0;
  uint16_t rdclass = 0;
};

// False when the message is too short or its question is malformed (a
// compression pointer cannot occur in the first name of a message).
bool getquestion(const unsigned char *p, unsigned int n, question *q) {
  q->present = false;
  if (n < DNS_MESSAGE_HEADERLEN) return false;
  if (umo::get16(p + 4) == 0) return true;
  unsigned int off = DNS_MESSAGE_HEADERLEN, nl = 0;
  for (;;) {
    if (off >= n) return false;
    unsigned int c = p[off];
    if (c == 0) {
      if (nl + 1 > sizeof(q->name)) return false;
      q->name[nl++] = 0;
      off++;
      break;
    }
    if (c > 63 || off + 1 + c > n || nl + 1 + c > sizeof(q->name)) return false;
    q->name[nl++] = (unsigned char)c;
    for (unsigned int i = 0; i < c; i++) {
      unsigned char ch = p[off + 1 + i];
      if (ch >= 'A' && ch <= 'Z') ch = (unsigned char)(ch - 'A' + 'a');
      q->name[nl++] = ch;
    }
    off += 1 + c;
  }
  if (off + 4 > n) return false;
  q->type = umo::get16(p + off);
  q->rdclass = umo::get16(p + off + 2);
  q->namelen = nl;
  q->present = true;
  return true;
}

bool samequestion(const question &a, const question &b) {
  return a.type == b.type && a.rdclass == b.rdclass && a.namelen == b.namelen &&
         std::memcmp(a.name, b.name, a.namelen) == 0;
}

}  // namespace

struct dispsocket;

struct dns_dispentry {
  unsigned int magic = DISPENTRY_MAGIC;
  dns_dispatch_t *disp = nullptr;
  dns_messageid_t id = 0;
  umo_sockaddr_t host;
  umo_task_t *task = nullptr;
  umo_taskaction_t action = nullptr;
  void *arg = nullptr;
  dispsocket *ds = nullptr;  // the query's own socket (random port)
  bool hasq = false;         // a query was sent: `q` is its question
  question q;
  bool inhash = false;
  dns_dispentry_t *hnext = nullptr;
  UMO_LINK(dns_dispentry_t) link;
};

// A random-port query socket. It lives while its entry does or its read is out.
struct dispsocket {
  dns_dispatch_t *disp = nullptr;
  umo_socket_t *sock = nullptr;
  in_port_t port = 0;
  int pf = 0;
  dns_dispentry_t *entry = nullptr;  // NULL once the entry is gone
  // The task its read reports to: the entry's (the caller's), so the socket
  // belongs to the caller's loop and an answer reaches the caller without a
  // hop through another thread.
  umo_task_t *rtask = nullptr;
  bool reading = false;
  UMO_LINK(dispsocket) link;
};

struct dns_dispatchmgr {
  unsigned int magic = DISPATCHMGR_MAGIC;
  umo_mem_t *mctx = nullptr;
  umo_entropy_t *entropy = nullptr;
  std::mutex lock;
  unsigned int refs = 1;  // the creator's and one per dispatch
  UMO_LIST(dns_dispatch_t) list;  // UDP dispatches, for sharing
  std::mutex bhlock;
  dns_acl_t *blackhole = nullptr;
  std::atomic<umo_stats_t *> stats{nullptr};
  std::vector<in_port_t> ports4, ports6;
  std::bitset<65536> inuse4, inuse6;
};

struct dns_dispatch {
  unsigned int magic = DISPATCH_MAGIC;
  dns_dispatchmgr_t *mgr = nullptr;
  umo_mem_t *mctx = nullptr;  // the manager's
  umo_socketmgr_t *sockmgr = nullptr;
  umo_task_t *task = nullptr;
  umo_socket_t *socket = nullptr;  // NULL for random-port dispatches
  int pf = 0;
  umo_sockaddr_t requested;  // the address asked for (sharing)
  umo_sockaddr_t local;      // the address bound
  std::atomic<unsigned int> attributes{0};
  unsigned int bufsize = 0, maxbuffers = 0, maxrequests = 0, nbuckets = 1;
  std::atomic<unsigned int> nbuffers{0};
  unsigned int refs = 1;  // under the manager's lock
  UMO_LINK(dns_dispatch_t) link;

  std::mutex lock;
  std::vector<dns_dispentry_t *> table;
  UMO_LIST(dns_dispentry_t) entries;
  UMO_LIST(dispsocket) sockets;
  unsigned int nentries = 0;
  unsigned int pending = 0;    // events out and entries alive
  bool shutting = false;       // no references left
  bool exiting = false;        // the task is shutting down
  bool shutdownsent = false;   // we asked the task to shut down
  bool freeing = false;
  bool recving = false;        // the shared socket's or the connection's read is out
  bool tcpstarted = false;
  umo_result_t tcpfailure = UMO_R_SUCCESS;
  // The connection's read (its action alone uses these).
  unsigned int tcpstate = 0;  // 0 length, 1 body
  unsigned int tcplen = 0;
};

namespace {

constexpr unsigned int TCPBUFSIZE = 2 + 65535;

inline bool is_tcp(const dns_dispatch_t *d) {
  return (d->attributes.load(std::memory_order_relaxed) & DNS_DISPATCHATTR_TCP) != 0;
}
inline bool is_random(const dns_dispatch_t *d) {
  return (d->attributes.load(std::memory_order_relaxed) & DNS_DISPATCHATTR_RANDOMPORT) != 0;
}

void count(dns_dispatchmgr_t *mgr, int counter) {
  umo_stats_t *s = mgr->stats.load(std::memory_order_acquire);
  if (s != nullptr && counter < umo_stats_ncounters(s)) umo_stats_increment(s, counter);
}

void logdebug(int level, const char *what, const umo_sockaddr_t *from, unsigned int id) {
  if (dns_lctx == nullptr || !umo_log_wouldlog(dns_lctx, UMO_LOG_DEBUG(level))) return;
  char buf[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(from, buf, sizeof(buf));
  umo_log_write(dns_lctx, DNS_LOGCATEGORY_DISPATCH, DNS_LOGMODULE_DISPATCH, UMO_LOG_DEBUG(level),
                "%s: response from %s id %u", what, buf, id);
}

// --- Manager internals ---

void mgr_release(dns_dispatchmgr_t *mgr) {
  bool last;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    INSIST(mgr->refs > 0);
    last = --mgr->refs == 0;
  }
  if (!last) return;
  if (mgr->blackhole != nullptr) dns_acl_detach(&mgr->blackhole);
  umo_stats_t *s = mgr->stats.exchange(nullptr);
  if (s != nullptr) umo_stats_detach(&s);
  if (mgr->entropy != nullptr) umo_entropy_detach(&mgr->entropy);
  umo_mem_t *mctx = mgr->mctx;
  mgr->magic = 0;
  mgr->~dns_dispatchmgr();
  umo_mem_putanddetach(&mctx, mgr, sizeof(*mgr));
}

void fillports(const umo_portset_t *set, std::vector<in_port_t> *ports) {
  ports->clear();
  for (unsigned int p = 1; p <= 65535; p++)
    if (umo_portset_isset(set, (in_port_t)p)) ports->push_back((in_port_t)p);
}

void defaultports(int af, std::vector<in_port_t> *ports) {
  in_port_t lo = 1024, hi = 65535;
  if (umo_net_getudpportrange(af, &lo, &hi) != UMO_R_SUCCESS || lo == 0 || lo > hi) {
    lo = 1024;
    hi = 65535;
  }
  ports->clear();
  for (unsigned int p = lo; p <= hi; p++) ports->push_back((in_port_t)p);
}

bool blackholed(dns_dispatchmgr_t *mgr, const umo_sockaddr_t *sa) {
  dns_acl_t *acl = nullptr;
  {
    std::lock_guard<std::mutex> g(mgr->bhlock);
    if (mgr->blackhole != nullptr) dns_acl_attach(mgr->blackhole, &acl);
  }
  if (acl == nullptr) return false;
  umo_netaddr_t na;
  umo_netaddr_fromsockaddr(&na, sa);
  int match = 0;
  (void)dns_acl_match(&na, nullptr, acl, nullptr, &match, nullptr);
  dns_acl_detach(&acl);
  return match > 0;
}

// Takes a port of the family's set that no outstanding query holds.
umo_result_t port_take(dns_dispatchmgr_t *mgr, int pf, in_port_t *portp) {
  std::lock_guard<std::mutex> g(mgr->lock);
  std::vector<in_port_t> &ports = pf == PF_INET6 ? mgr->ports6 : mgr->ports4;
  std::bitset<65536> &inuse = pf == PF_INET6 ? mgr->inuse6 : mgr->inuse4;
  size_t n = ports.size();
  if (n == 0) return UMO_R_ADDRINUSE;
  // Random probes first; a nearly exhausted set falls back to a scan from a
  // random place, so a free port is always found when there is one.
  for (int i = 0; i < 32; i++) {
    in_port_t p = ports[umo_random_uniform((uint32_t)n)];
    if (!inuse.test(p)) {
      inuse.set(p);
      *portp = p;
      return UMO_R_SUCCESS;
    }
  }
  size_t start = umo_random_uniform((uint32_t)n);
  for (size_t k = 0; k < n; k++) {
    in_port_t p = ports[(start + k) % n];
    if (!inuse.test(p)) {
      inuse.set(p);
      *portp = p;
      return UMO_R_SUCCESS;
    }
  }
  return UMO_R_ADDRINUSE;
}

void port_release(dns_dispatchmgr_t *mgr, int pf, in_port_t port) {
  std::lock_guard<std::mutex> g(mgr->lock);
  (pf == PF_INET6 ? mgr->inuse6 : mgr->inuse4).reset(port);
}

// --- Dispatch teardown ---

void dispatch_free(dns_dispatch_t *disp) {
  INSIST(UMO_LIST_EMPTY(disp->entries) && UMO_LIST_EMPTY(disp->sockets));
  if (disp->socket != nullptr) umo_socket_detach(&disp->socket);
  umo_task_detach(&disp->task);
  dns_dispatchmgr_t *mgr = disp->mgr;
  disp->magic = 0;
  disp->~dns_dispatch();
  umo_mem_put(mgr->mctx, disp, sizeof(*disp));
  mgr_release(mgr);
}

// Drops one hold. The hold that goes last, once nobody references the dispatch,
// ends it: the decision is taken under the lock that counts the holds, so it is
// taken exactly once and nobody touches the dispatch after it. The task is shut
// down first, so that its shutdown action (which has the dispatch as argument)
// has run, and holds the dispatch while it runs, before the memory goes.
void pending_done(dns_dispatch_t *disp) {
  umo_task_t *shut = nullptr;
  bool freeit = false;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    INSIST(disp->pending > 0);
    disp->pending--;
    if (disp->shutting && disp->pending == 0 && !disp->freeing) {
      if (!disp->exiting) {
        if (!disp->shutdownsent) {
          disp->shutdownsent = true;
          umo_task_attach(disp->task, &shut);
        }
      } else {
        disp->freeing = true;
        freeit = true;
      }
    }
  }
  if (shut != nullptr) {
    umo_task_shutdown(shut);
    umo_task_detach(&shut);
  } else if (freeit) {
    dispatch_free(disp);
  }
}

// --- Events ---

unsigned char *sockev_data(umo_socketevent_t *sev) {
  return reinterpret_cast<unsigned char *>(sev) + sizeof(umo_socketevent_t);
}

// A socket event with `extra` bytes of data behind it; `hook` runs when it is
// freed. The caller has counted it in `pending`.
umo_socketevent_t *sockev_new(dns_dispatch_t *disp, umo_eventtype_t type, umo_taskaction_t action,
                              void *arg, size_t extra, umo_eventdestructor_t hook) {
  size_t size = sizeof(umo_socketevent_t) + extra;
  umo_event_t *e = umo_event_allocate(disp->mctx, disp, type, action, arg, size);
  INSIST(e != nullptr);
  auto *sev = reinterpret_cast<umo_socketevent_t *>(e);
  std::memset(reinterpret_cast<char *>(sev) + sizeof(umo_event_t), 0, size - sizeof(umo_event_t));
  UMO_LIST_INIT(sev->bufferlist);
  e->ev_destroy = hook;
  e->ev_destroy_arg = disp;
  return sev;
}

void sockev_release(umo_event_t *e) {
  auto *disp = static_cast<dns_dispatch_t *>(e->ev_destroy_arg);
  void *p = e;
  umo_mem_put(disp->mctx, p, e->ev_size);
}

// Plain sends.
void send_destroy(umo_event_t *e) {
  auto *disp = static_cast<dns_dispatch_t *>(e->ev_destroy_arg);
  sockev_release(e);
  pending_done(disp);
}

void senddone(umo_task_t *, umo_event_t *ev) {
  auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  auto *disp = static_cast<dns_dispatch_t *>(ev->ev_destroy_arg);
  if (sev->result != UMO_R_SUCCESS && sev->result != UMO_R_CANCELED)
    count(disp->mgr, DNS_DISPATCHSTATS_SOCKETFAIL);
  umo_event_free(&ev);
}

// Response events handed to callers.
void response_destroy(umo_event_t *e) {
  auto *disp = static_cast<dns_dispatch_t *>(e->ev_destroy_arg);
  void *p = e;
  umo_mem_put(disp->mctx, p, e->ev_size);
  disp->nbuffers.fetch_sub(1, std::memory_order_relaxed);
  pending_done(disp);
}

// Builds the event for an entry and sends it to the entry's task (dispatch lock
// held). An event that cannot be sent goes to `unsent`, to be freed unlocked.
void deliver(dns_dispatch_t *disp, dns_dispentry_t *e, umo_result_t result,
             const unsigned char *data, unsigned int len, const umo_sockaddr_t *from,
             const umo_socketevent_t *sev, std::vector<umo_event_t *> *unsent) {
  size_t size = sizeof(dns_dispatchevent_t) + len;
  umo_event_t *ev = umo_event_allocate(disp->mctx, e, DNS_EVENT_DISPATCH, e->action, e->arg, size);
  INSIST(ev != nullptr);
  auto *dev = reinterpret_cast<dns_dispatchevent_t *>(ev);
  std::memset(reinterpret_cast<char *>(dev) + sizeof(umo_event_t), 0,
              sizeof(dns_dispatchevent_t) - sizeof(umo_event_t));
  dev->result = result;
  dev->id = e->id;
  if (from != nullptr) dev->addr = *from;
  else dev->addr = e->host;
  if (sev != nullptr) {
    dev->timestamp = sev->timestamp;
    if (sev->attributes & UMO_SOCKEVENTATTR_PKTINFO) {
      dev->pktinfo = sev->pktinfo;
      dev->attributes = UMO_SOCKEVENTATTR_PKTINFO;
    }
  } else {
    (void)umo_time_now(&dev->timestamp);
  }
  unsigned char *base = reinterpret_cast<unsigned char *>(dev) + sizeof(dns_dispatchevent_t);
  umo_buffer_init(&dev->buffer, base, len);
  if (len > 0) {
    std::memcpy(base, data, len);
    umo_buffer_add(&dev->buffer, len);
  }
  ev->ev_destroy = response_destroy;
  ev->ev_destroy_arg = disp;
  disp->pending++;
  disp->nbuffers.fetch_add(1, std::memory_order_relaxed);
  if (umo_task_send(e->task, &ev) != UMO_R_SUCCESS && ev != nullptr) unsent->push_back(ev);
}

void free_unsent(std::vector<umo_event_t *> &unsent) {
  for (umo_event_t *ev : unsent) umo_event_free(&ev);
  unsent.clear();
}

// --- The entry table ---

unsigned int bucket_of(const dns_dispatch_t *disp, dns_messageid_t id, const umo_sockaddr_t *host) {
  unsigned int h = id * 40503u;
  if (host != nullptr) h ^= umo_sockaddr_hash(host, UMO_FALSE);
  return h % disp->nbuckets;
}

// TCP entries are keyed by id alone: the connection is the peer.
const umo_sockaddr_t *key_host(const dns_dispatch_t *disp, const dns_dispentry_t *e) {
  return is_tcp(disp) ? nullptr : &e->host;
}

dns_dispentry_t *table_find(dns_dispatch_t *disp, dns_messageid_t id, const umo_sockaddr_t *host) {
  for (dns_dispentry_t *e = disp->table[bucket_of(disp, id, host)]; e != nullptr; e = e->hnext)
    if (e->id == id && (host == nullptr || umo_sockaddr_equal(&e->host, host))) return e;
  return nullptr;
}

void table_insert(dns_dispatch_t *disp, dns_dispentry_t *e) {
  unsigned int b = bucket_of(disp, e->id, key_host(disp, e));
  e->hnext = disp->table[b];
  disp->table[b] = e;
  e->inhash = true;
}

void table_remove(dns_dispatch_t *disp, dns_dispentry_t *e) {
  if (!e->inhash) return;
  dns_dispentry_t **pp = &disp->table[bucket_of(disp, e->id, key_host(disp, e))];
  while (*pp != e) pp = &(*pp)->hnext;
  *pp = e->hnext;
  e->inhash = false;
}

bool question_ok(const dns_dispentry_t *e, const unsigned char *p, unsigned int n) {
  if (!e->hasq || !e->q.present) return true;
  question r;
  if (!getquestion(p, n, &r)) return false;
  // Servers answering FORMERR or NOTIMP may leave the question out.
  if (!r.present) return (umo::get16(p + 2) & 0x000f) != dns_rcode_noerror;
  return samequestion(e->q, r);
}

// --- UDP responses ---

// Matches one datagram: from the socket of entry `ds` (random port), or from
// the shared socket (ds NULL). True when it went to an entry.
bool udp_response(dns_dispatch_t *disp, dispsocket *ds, const umo_socketevent_t *sev) {
  const unsigned char *p = sev->region.base;
  unsigned int n = sev->n;
  if (p == nullptr || n < DNS_MESSAGE_HEADERLEN ||
      (umo::get16(p + 2) & DNS_MESSAGEFLAG_QR) == 0) {
    count(disp->mgr, DNS_DISPATCHSTATS_MISMATCH);
    return false;
  }
  dns_messageid_t id = umo::get16(p);
  if (blackholed(disp->mgr, &sev->address)) {
    logdebug(10, "blackholed", &sev->address, id);
    return false;
  }
  std::vector<umo_event_t *> unsent;
  bool matched = false, dropped = false;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    dns_dispentry_t *e = ds != nullptr ? ds->entry : table_find(disp, id, &sev->address);
    if (e != nullptr && e->id == id && umo_sockaddr_equal(&e->host, &sev->address) &&
        question_ok(e, p, n)) {
      matched = true;
      if (disp->maxbuffers != 0 &&
          disp->nbuffers.load(std::memory_order_relaxed) >= disp->maxbuffers)
        dropped = true;
      else
        deliver(disp, e, UMO_R_SUCCESS, p, n, &sev->address, sev, &unsent);
    }
  }
  free_unsent(unsent);
  if (!matched) {
    count(disp->mgr, DNS_DISPATCHSTATS_MISMATCH);
    logdebug(10, "mismatch", &sev->address, id);
  } else if (dropped) {
    logdebug(5, "out of buffers", &sev->address, id);
  }
  return matched && !dropped;
}

void shared_recv_destroy(umo_event_t *e) {
  auto *disp = static_cast<dns_dispatch_t *>(e->ev_destroy_arg);
  sockev_release(e);
  {
    std::lock_guard<std::mutex> g(disp->lock);
    disp->recving = false;
  }
  pending_done(disp);
}

bool shared_listening(const dns_dispatch_t *disp) {
  return !disp->shutting && !disp->exiting &&
         (disp->attributes.load() & DNS_DISPATCHATTR_NOLISTEN) == 0;
}

void shared_recvdone(umo_task_t *task, umo_event_t *ev) {
  auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  auto *disp = static_cast<dns_dispatch_t *>(ev->ev_arg);
  if (sev->result == UMO_R_SUCCESS) udp_response(disp, nullptr, sev);
  bool again;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    again = sev->result == UMO_R_SUCCESS && shared_listening(disp);
  }
  if (again) {
    umo_region_t region = {sockev_data(sev), disp->bufsize};
    if (umo_socket_recv2(disp->socket, &region, 1, task, sev, 0) == UMO_R_SUCCESS) return;
  }
  umo_event_free(&ev);
}

void shared_startrecv(dns_dispatch_t *disp) {
  if (disp->socket == nullptr || is_tcp(disp) || is_random(disp)) return;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    if (disp->recving || !shared_listening(disp)) return;
    disp->recving = true;
    disp->pending++;
  }
  umo_socketevent_t *sev = sockev_new(disp, UMO_SOCKEVENT_RECVDONE, shared_recvdone, disp,
                                      disp->bufsize, shared_recv_destroy);
  umo_region_t region = {sockev_data(sev), disp->bufsize};
  if (umo_socket_recv2(disp->socket, &region, 1, disp->task, sev, 0) != UMO_R_SUCCESS) {
    umo_event_t *ev = &sev->ev;
    umo_event_free(&ev);
  }
}

// --- Random-port sockets ---

void ds_destroy(dispsocket *ds) {
  dns_dispatch_t *disp = ds->disp;
  umo_socket_detach(&ds->sock);
  if (ds->rtask != nullptr) umo_task_detach(&ds->rtask);
  port_release(disp->mgr, ds->pf, ds->port);
  ds->~dispsocket();
  umo_mem_put(disp->mctx, ds, sizeof(*ds));
}

void ds_recv_destroy(umo_event_t *e) {
  auto *disp = static_cast<dns_dispatch_t *>(e->ev_destroy_arg);
  auto *ds = static_cast<dispsocket *>(e->ev_arg);
  sockev_release(e);
  bool orphan;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    ds->reading = false;
    orphan = ds->entry == nullptr;
    if (orphan) UMO_LIST_UNLINK(disp->sockets, ds, link);
  }
  if (orphan) ds_destroy(ds);
  pending_done(disp);
}

void ds_recvdone(umo_task_t *task, umo_event_t *ev) {
  auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  auto *ds = static_cast<dispsocket *>(ev->ev_arg);
  dns_dispatch_t *disp = ds->disp;
  bool answered = sev->result == UMO_R_SUCCESS && udp_response(disp, ds, sev);
  bool again;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    // Something that was no answer (a stray or forged datagram) leaves the
    // socket waiting for the real one. After the answer the socket rests: the
    // entry is normally removed next, and a query sent again reads anew
    // (dns_dispatch_send), so no read is left to cancel.
    again = sev->result == UMO_R_SUCCESS && !answered && ds->entry != nullptr && !disp->exiting;
  }
  if (again) {
    umo_region_t region = {sockev_data(sev), disp->bufsize};
    if (umo_socket_recv2(ds->sock, &region, 1, task, sev, 0) == UMO_R_SUCCESS) return;
  }
  umo_event_free(&ev);
}

// Puts out the read of an entry's socket; the caller has set ds->reading and
// counted it in `pending` under the dispatch lock.
void ds_startread(dns_dispatch_t *disp, dispsocket *ds) {
  umo_socketevent_t *rev =
      sockev_new(disp, UMO_SOCKEVENT_RECVDONE, ds_recvdone, ds, disp->bufsize, ds_recv_destroy);
  umo_region_t region = {sockev_data(rev), disp->bufsize};
  if (umo_socket_recv2(ds->sock, &region, 1, ds->rtask, rev, 0) != UMO_R_SUCCESS) {
    umo_event_t *ev = &rev->ev;
    umo_event_free(&ev);
  }
}

// A socket on a random port of the set, bound to the dispatch's address.
umo_result_t ds_open(dns_dispatch_t *disp, dispsocket **dsp) {
  umo_result_t r = UMO_R_ADDRINUSE;
  for (int attempt = 0; attempt < 16; attempt++) {
    in_port_t port;
    r = port_take(disp->mgr, disp->pf, &port);
    if (r != UMO_R_SUCCESS) return r;
    umo_socket_t *sock = nullptr;
    r = umo_socket_create(disp->sockmgr, disp->pf, umo_sockettype_udp, &sock);
    if (r != UMO_R_SUCCESS) {
      port_release(disp->mgr, disp->pf, port);
      return r;
    }
    umo_sockaddr_t addr = disp->local;
    umo_sockaddr_setport(&addr, port);
    r = umo_socket_bind(sock, &addr, 0);
    if (r == UMO_R_SUCCESS) {
      umo_socket_setname(sock, "dispatcher", nullptr);
      auto *ds = new (umo_mem_get(disp->mctx, sizeof(dispsocket))) dispsocket;
      ds->disp = disp;
      ds->sock = sock;
      ds->port = port;
      ds->pf = disp->pf;
      UMO_LINK_INIT(ds, link);
      *dsp = ds;
      return UMO_R_SUCCESS;
    }
    umo_socket_detach(&sock);
    port_release(disp->mgr, disp->pf, port);
    // Someone else (another program) has the port, or it is privileged: another.
    if (r != UMO_R_ADDRINUSE && r != UMO_R_NOPERM) return r;
  }
  return r;
}

// --- TCP responses ---

void tcp_read_destroy(umo_event_t *e) {
  auto *disp = static_cast<dns_dispatch_t *>(e->ev_destroy_arg);
  sockev_release(e);
  {
    std::lock_guard<std::mutex> g(disp->lock);
    disp->recving = false;
  }
  pending_done(disp);
}

// The connection is gone: every entry hears it once, later queries are refused.
void tcp_fail(dns_dispatch_t *disp, umo_result_t result) {
  std::vector<umo_event_t *> unsent;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    if (disp->tcpfailure == UMO_R_SUCCESS) {
      disp->tcpfailure = result;
      for (dns_dispentry_t *e = UMO_LIST_HEAD(disp->entries); e != nullptr;
           e = UMO_LIST_NEXT(e, link))
        deliver(disp, e, result, nullptr, 0, nullptr, nullptr, &unsent);
    }
  }
  free_unsent(unsent);
}

void tcp_response(dns_dispatch_t *disp, const unsigned char *p, unsigned int n) {
  if (n < DNS_MESSAGE_HEADERLEN || (umo::get16(p + 2) & DNS_MESSAGEFLAG_QR) == 0) {
    count(disp->mgr, DNS_DISPATCHSTATS_MISMATCH);
    return;
  }
  dns_messageid_t id = umo::get16(p);
  std::vector<umo_event_t *> unsent;
  bool matched = false;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    dns_dispentry_t *e = table_find(disp, id, nullptr);
    if (e != nullptr && question_ok(e, p, n)) {
      matched = true;
      if (disp->maxbuffers == 0 ||
          disp->nbuffers.load(std::memory_order_relaxed) < disp->maxbuffers)
        deliver(disp, e, UMO_R_SUCCESS, p, n, &e->host, nullptr, &unsent);
    }
  }
  free_unsent(unsent);
  if (!matched) count(disp->mgr, DNS_DISPATCHSTATS_MISMATCH);
}

void tcp_readdone(umo_task_t *task, umo_event_t *ev) {
  auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  auto *disp = static_cast<dns_dispatch_t *>(ev->ev_arg);
  unsigned char *buf = sockev_data(sev);
  umo_result_t r = sev->result;
  if (r != UMO_R_SUCCESS) {
    // Closed between messages is the end of the connection; inside one, a cut
    // message.
    if (r == UMO_R_EOF && (disp->tcpstate == 1 || sev->n > 0)) r = UMO_R_UNEXPECTEDEND;
    tcp_fail(disp, r);
    umo_event_free(&ev);
    return;
  }
  if (disp->tcpstate == 0) {
    unsigned int len = umo::get16(buf);
    if (len == 0) {
      tcp_fail(disp, UMO_R_UNEXPECTEDEND);
      umo_event_free(&ev);
      return;
    }
    disp->tcpstate = 1;
    disp->tcplen = len;
    umo_region_t region = {buf + 2, len};
    if (umo_socket_recv2(disp->socket, &region, len, task, sev, 0) != UMO_R_SUCCESS) {
      tcp_fail(disp, UMO_R_UNEXPECTED);
      umo_event_free(&ev);
    }
    return;
  }
  tcp_response(disp, buf + 2, disp->tcplen);
  disp->tcpstate = 0;
  bool again;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    again = !disp->shutting && !disp->exiting;
  }
  if (again) {
    umo_region_t region = {buf, 2};
    if (umo_socket_recv2(disp->socket, &region, 2, task, sev, 0) == UMO_R_SUCCESS) return;
  }
  umo_event_free(&ev);
}

void tcp_startread(dns_dispatch_t *disp) {
  {
    std::lock_guard<std::mutex> g(disp->lock);
    if (disp->tcpstarted || disp->shutting || disp->exiting) return;
    disp->tcpstarted = true;
    disp->recving = true;
    disp->pending++;
  }
  disp->attributes.fetch_or(DNS_DISPATCHATTR_CONNECTED);
  disp->tcpstate = 0;
  umo_socketevent_t *sev =
      sockev_new(disp, UMO_SOCKEVENT_RECVDONE, tcp_readdone, disp, TCPBUFSIZE, tcp_read_destroy);
  umo_region_t region = {sockev_data(sev), 2};
  if (umo_socket_recv2(disp->socket, &region, 2, disp->task, sev, 0) != UMO_R_SUCCESS) {
    umo_event_t *ev = &sev->ev;
    umo_event_free(&ev);
  }
}

// Cancels the shared socket's (or the connection's) read, if it is out. The
// dispatch is held meanwhile: the read may come back and release it at once.
void cancel_read(dns_dispatch_t *disp) {
  umo_socket_t *sock = nullptr;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    if (!disp->recving || disp->socket == nullptr) return;
    umo_socket_attach(disp->socket, &sock);
    disp->pending++;
  }
  umo_socket_cancel(sock, disp->task, UMO_SOCKCANCEL_RECV);
  umo_socket_detach(&sock);
  pending_done(disp);
}

// --- The dispatch's task ---

// The task is going away (the task manager is shutting down, or we asked for it
// before freeing): stop every read so that nothing holds the task.
void task_shutdown(umo_task_t *, umo_event_t *ev) {
  auto *disp = static_cast<dns_dispatch_t *>(ev->ev_arg);
  umo_event_free(&ev);
  std::vector<umo_socket_t *> cancel;
  std::vector<std::pair<umo_socket_t *, umo_task_t *>> rcancel;  // random-port reads
  {
    std::lock_guard<std::mutex> g(disp->lock);
    disp->exiting = true;
    disp->pending++;
    if (disp->recving && disp->socket != nullptr) {
      umo_socket_t *s = nullptr;
      umo_socket_attach(disp->socket, &s);
      cancel.push_back(s);
    }
    for (dispsocket *ds = UMO_LIST_HEAD(disp->sockets); ds != nullptr; ds = UMO_LIST_NEXT(ds, link)) {
      if (!ds->reading) continue;
      umo_socket_t *s = nullptr;
      umo_socket_attach(ds->sock, &s);
      umo_task_t *t = nullptr;
      umo_task_attach(ds->rtask, &t);
      rcancel.push_back({s, t});
    }
  }
  for (umo_socket_t *s : cancel) {
    umo_socket_cancel(s, disp->task, UMO_SOCKCANCEL_RECV);
    umo_socket_detach(&s);
  }
  for (auto &[s, t] : rcancel) {
    umo_socket_cancel(s, t, UMO_SOCKCANCEL_RECV);
    umo_socket_detach(&s);
    umo_task_detach(&t);
  }
  pending_done(disp);
}

dns_dispatch_t *dispatch_new(dns_dispatchmgr_t *mgr, umo_socketmgr_t *sockmgr, umo_task_t *task,
                             umo_socket_t *sock, const umo_sockaddr_t *localaddr,
                             unsigned int bufsize, unsigned int maxbuffers,
                             unsigned int maxrequests, unsigned int buckets,
                             unsigned int attributes) {
  auto *disp = new (umo_mem_get(mgr->mctx, sizeof(dns_dispatch_t))) dns_dispatch_t;
  disp->mgr = mgr;
  disp->mctx = mgr->mctx;
  disp->sockmgr = sockmgr;
  disp->task = task;
  disp->socket = sock;
  disp->pf = umo_sockaddr_pf(localaddr);
  disp->requested = *localaddr;
  disp->local = *localaddr;
  disp->attributes.store(attributes);
  disp->bufsize = bufsize;
  disp->maxbuffers = maxbuffers;
  disp->maxrequests = maxrequests;
  disp->nbuckets = buckets < 1 ? 1 : buckets;
  disp->table.assign(disp->nbuckets, nullptr);
  UMO_LIST_INIT(disp->entries);
  UMO_LIST_INIT(disp->sockets);
  UMO_LINK_INIT(disp, link);
  return disp;
}

// Registers the task's shutdown action and publishes the dispatch; on failure
// undoes dispatch_new (the socket and task references go with it).
umo_result_t dispatch_publish(dns_dispatch_t *disp, bool shared) {
  umo_result_t r = umo_task_onshutdown(disp->task, task_shutdown, disp);
  if (r != UMO_R_SUCCESS) {
    if (disp->socket != nullptr) umo_socket_detach(&disp->socket);
    umo_task_detach(&disp->task);
    dns_dispatchmgr_t *mgr = disp->mgr;
    disp->magic = 0;
    disp->~dns_dispatch();
    umo_mem_put(mgr->mctx, disp, sizeof(*disp));
    return r;
  }
  dns_dispatchmgr_t *mgr = disp->mgr;
  std::lock_guard<std::mutex> g(mgr->lock);
  mgr->refs++;
  if (shared) UMO_LIST_APPEND(mgr->list, disp, link);
  return UMO_R_SUCCESS;
}

unsigned int family_attributes(const umo_sockaddr_t *addr, unsigned int attributes) {
  attributes &= ~(DNS_DISPATCHATTR_IPV4 | DNS_DISPATCHATTR_IPV6);
  return attributes | (umo_sockaddr_pf(addr) == PF_INET6 ? DNS_DISPATCHATTR_IPV6
                                                          : DNS_DISPATCHATTR_IPV4);
}

umo_result_t udp_create(dns_dispatchmgr_t *mgr, umo_socketmgr_t *sockmgr, umo_taskmgr_t *taskmgr,
                        const umo_sockaddr_t *localaddr, unsigned int buffersize,
                        unsigned int maxbuffers, unsigned int maxrequests, unsigned int buckets,
                        unsigned int attributes, bool reuse, dns_dispatch_t *dupsource,
                        dns_dispatch_t **dispp) {
  int pf = umo_sockaddr_pf(localaddr);
  if (pf != PF_INET && pf != PF_INET6) return UMO_R_FAMILYNOSUPPORT;
  attributes = family_attributes(localaddr, attributes);
  if (dupsource != nullptr) attributes &= ~DNS_DISPATCHATTR_RANDOMPORT;
  const bool random = (attributes & DNS_DISPATCHATTR_RANDOMPORT) != 0;
  if (buffersize < 512) buffersize = 512;
  if (buffersize > 65535) buffersize = 65535;

  umo_socket_t *sock = nullptr;
  umo_result_t r = UMO_R_SUCCESS;
  if (!random) {
    if (dupsource != nullptr) {
      r = umo_socket_dup(dupsource->socket, &sock);
    } else {
      r = umo_socket_create(sockmgr, pf, umo_sockettype_udp, &sock);
      if (r == UMO_R_SUCCESS) {
        r = umo_socket_bind(sock, localaddr, reuse ? UMO_SOCKET_REUSEADDRESS : 0);
        if (r != UMO_R_SUCCESS) umo_socket_detach(&sock);
      }
    }
    if (r != UMO_R_SUCCESS) {
      count(mgr, DNS_DISPATCHSTATS_SOCKETFAIL);
      return r;
    }
    umo_socket_setname(sock, "dispatcher", nullptr);
  }
  umo_task_t *task = nullptr;
  r = umo_task_create(taskmgr, 0, &task);
  if (r != UMO_R_SUCCESS) {
    if (sock != nullptr) umo_socket_detach(&sock);
    return r;
  }
  dns_dispatch_t *disp = dispatch_new(mgr, sockmgr, task, sock, localaddr, buffersize, maxbuffers,
                                      maxrequests, buckets, attributes);
  umo_task_setname(task, "udpdispatch", disp);
  if (random) {
    umo_sockaddr_setport(&disp->local, 0);
  } else {
    umo_sockaddr_t bound;
    if (umo_socket_getsockname(sock, &bound) == UMO_R_SUCCESS) disp->local = bound;
  }
  r = dispatch_publish(disp, true);
  if (r != UMO_R_SUCCESS) return r;
  shared_startrecv(disp);
  *dispp = disp;
  return UMO_R_SUCCESS;
}

}  // namespace

// --- Manager ---

umo_result_t dns_dispatchmgr_create(umo_mem_t *mctx, umo_entropy_t *entropy,
                                    dns_dispatchmgr_t **mgrp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  auto *mgr = new (umo_mem_get(mctx, sizeof(dns_dispatchmgr_t))) dns_dispatchmgr_t;
  umo_mem_attach(mctx, &mgr->mctx);
  if (entropy != nullptr) umo_entropy_attach(entropy, &mgr->entropy);
  UMO_LIST_INIT(mgr->list);
  defaultports(AF_INET, &mgr->ports4);
  defaultports(AF_INET6, &mgr->ports6);
  *mgrp = mgr;
  return UMO_R_SUCCESS;
}

void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, umo_stats_t *stats) {
  REQUIRE(VALID_MGR(mgr));
  REQUIRE(stats != nullptr);
  umo_stats_t *s = nullptr;
  umo_stats_attach(stats, &s);
  umo_stats_t *expected = nullptr;
  // Set once, before the dispatches count anything: readers never see it change.
  INSIST(mgr->stats.compare_exchange_strong(expected, s));
}

void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole) {
  REQUIRE(VALID_MGR(mgr));
  dns_acl_t *old = nullptr;
  {
    std::lock_guard<std::mutex> g(mgr->bhlock);
    old = mgr->blackhole;
    mgr->blackhole = nullptr;
    if (blackhole != nullptr) dns_acl_attach(blackhole, &mgr->blackhole);
  }
  if (old != nullptr) dns_acl_detach(&old);
}

dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr) {
  REQUIRE(VALID_MGR(mgr));
  std::lock_guard<std::mutex> g(mgr->bhlock);
  return mgr->blackhole;
}

umo_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, umo_portset_t *v4portset,
                                           umo_portset_t *v6portset) {
  REQUIRE(VALID_MGR(mgr));
  std::vector<in_port_t> p4, p6;
  if (v4portset != nullptr) fillports(v4portset, &p4);
  if (v6portset != nullptr) fillports(v6portset, &p6);
  std::lock_guard<std::mutex> g(mgr->lock);
  if (v4portset != nullptr) mgr->ports4.swap(p4);
  if (v6portset != nullptr) mgr->ports6.swap(p6);
  return UMO_R_SUCCESS;
}

void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && VALID_MGR(*mgrp));
  dns_dispatchmgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  mgr_release(mgr);
}

// --- Dispatches ---

umo_result_t dns_dispatch_getudp(dns_dispatchmgr_t *mgr, umo_socketmgr_t *sockmgr,
                                 umo_taskmgr_t *taskmgr, const umo_sockaddr_t *localaddr,
                                 unsigned int buffersize, unsigned int maxbuffers,
                                 unsigned int maxrequests, unsigned int buckets,
                                 unsigned int increment, unsigned int attributes,
                                 unsigned int mask, dns_dispatch_t **dispp) {
  REQUIRE(VALID_MGR(mgr));
  REQUIRE(sockmgr != nullptr && taskmgr != nullptr && localaddr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  REQUIRE((attributes & DNS_DISPATCHATTR_TCP) == 0);
  UMO_UNUSED(increment);
  attributes = family_attributes(localaddr, attributes | DNS_DISPATCHATTR_UDP);
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    for (dns_dispatch_t *d = UMO_LIST_HEAD(mgr->list); d != nullptr; d = UMO_LIST_NEXT(d, link)) {
      if (d->refs == 0) continue;
      if (((d->attributes.load() ^ attributes) & mask) != 0) continue;
      if (!umo_sockaddr_equal(&d->requested, localaddr)) continue;
      d->refs++;
      *dispp = d;
      return UMO_R_SUCCESS;
    }
  }
  return udp_create(mgr, sockmgr, taskmgr, localaddr, buffersize, maxbuffers, maxrequests, buckets,
                    attributes, false, nullptr, dispp);
}

umo_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *mgr, umo_socketmgr_t *sockmgr,
                                     umo_taskmgr_t *taskmgr, const umo_sockaddr_t *localaddr,
                                     unsigned int buffersize, unsigned int maxbuffers,
                                     unsigned int maxrequests, unsigned int buckets,
                                     unsigned int increment, unsigned int attributes,
                                     unsigned int mask, dns_dispatch_t **dispp,
                                     dns_dispatch_t *dup_dispatch) {
  REQUIRE(VALID_MGR(mgr));
  REQUIRE(sockmgr != nullptr && taskmgr != nullptr && localaddr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  REQUIRE((attributes & DNS_DISPATCHATTR_TCP) == 0);
  REQUIRE(dup_dispatch == nullptr ||
          (VALID_DISPATCH(dup_dispatch) && dup_dispatch->socket != nullptr &&
           !is_tcp(dup_dispatch)));
  UMO_UNUSED(increment);
  UMO_UNUSED(mask);
  return udp_create(mgr, sockmgr, taskmgr, localaddr, buffersize, maxbuffers, maxrequests, buckets,
                    attributes | DNS_DISPATCHATTR_UDP, true, dup_dispatch, dispp);
}

umo_result_t dns_dispatch_createtcp(dns_dispatchmgr_t *mgr, umo_socket_t *sock,
                                    umo_taskmgr_t *taskmgr, unsigned int buffersize,
                                    unsigned int maxbuffers, unsigned int maxrequests,
                                    unsigned int buckets, unsigned int increment,
                                    unsigned int attributes, dns_dispatch_t **dispp) {
  REQUIRE(VALID_MGR(mgr));
  REQUIRE(sock != nullptr && taskmgr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  REQUIRE(umo_socket_gettype(sock) == umo_sockettype_tcp);
  UMO_UNUSED(increment);
  UMO_UNUSED(buffersize);  // a connection's messages are read whole, whatever their size
  umo_task_t *task = nullptr;
  umo_result_t r = umo_task_create(taskmgr, 0, &task);
  if (r != UMO_R_SUCCESS) return r;
  umo_sockaddr_t local;
  if (umo_socket_getsockname(sock, &local) != UMO_R_SUCCESS) umo_sockaddr_any(&local);
  umo_socket_t *s = nullptr;
  umo_socket_attach(sock, &s);
  attributes = (attributes | DNS_DISPATCHATTR_TCP) &
               ~(DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_RANDOMPORT | DNS_DISPATCHATTR_NOLISTEN);
  dns_dispatch_t *disp = dispatch_new(mgr, nullptr, task, s, &local, TCPBUFSIZE, maxbuffers,
                                      maxrequests, buckets, family_attributes(&local, attributes));
  umo_task_setname(task, "tcpdispatch", disp);
  r = dispatch_publish(disp, false);
  if (r != UMO_R_SUCCESS) return r;
  *dispp = disp;
  return UMO_R_SUCCESS;
}

void dns_dispatch_starttcp(dns_dispatch_t *disp) {
  REQUIRE(VALID_DISPATCH(disp) && is_tcp(disp));
  tcp_startread(disp);
}

void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp) {
  REQUIRE(VALID_DISPATCH(disp));
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  std::lock_guard<std::mutex> g(disp->mgr->lock);
  INSIST(disp->refs > 0);
  disp->refs++;
  *dispp = disp;
}

void dns_dispatch_detach(dns_dispatch_t **dispp) {
  REQUIRE(dispp != nullptr && VALID_DISPATCH(*dispp));
  dns_dispatch_t *disp = *dispp;
  *dispp = nullptr;
  dns_dispatchmgr_t *mgr = disp->mgr;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    INSIST(disp->refs > 0);
    if (--disp->refs > 0) return;
    if (UMO_LINK_LINKED(disp, link)) UMO_LIST_UNLINK(mgr->list, disp, link);
  }
  {
    std::lock_guard<std::mutex> g(disp->lock);
    disp->shutting = true;
    disp->pending++;  // held until the read is canceled; its release may end the dispatch
  }
  cancel_read(disp);
  pending_done(disp);
}

umo_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp) {
  REQUIRE(VALID_DISPATCH(disp));
  return disp->socket;
}

umo_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *disp, umo_sockaddr_t *addrp) {
  REQUIRE(VALID_DISPATCH(disp));
  REQUIRE(addrp != nullptr);
  if (is_tcp(disp)) return umo_socket_getsockname(disp->socket, addrp);
  *addrp = disp->local;
  return UMO_R_SUCCESS;
}

unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp) {
  REQUIRE(VALID_DISPATCH(disp));
  return disp->attributes.load();
}

void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes,
                                   unsigned int mask) {
  REQUIRE(VALID_DISPATCH(disp));
  REQUIRE((mask & ~DNS_DISPATCHATTR_NOLISTEN) == 0);
  unsigned int old = disp->attributes.load();
  unsigned int now;
  do {
    now = (old & ~mask) | (attributes & mask);
  } while (!disp->attributes.compare_exchange_weak(old, now));
  if ((old & DNS_DISPATCHATTR_NOLISTEN) && !(now & DNS_DISPATCHATTR_NOLISTEN)) {
    shared_startrecv(disp);
  } else if (!(old & DNS_DISPATCHATTR_NOLISTEN) && (now & DNS_DISPATCHATTR_NOLISTEN) &&
             !is_tcp(disp)) {
    cancel_read(disp);
  }
}

void dns_dispatch_importrecv(dns_dispatch_t *disp, umo_event_t *event) {
  REQUIRE(VALID_DISPATCH(disp) && !is_tcp(disp));
  REQUIRE(event != nullptr && event->ev_type == UMO_SOCKEVENT_RECVDONE);
  auto *sev = reinterpret_cast<umo_socketevent_t *>(event);
  if (sev->result != UMO_R_SUCCESS) return;
  udp_response(disp, nullptr, sev);
}

// --- Queries ---

umo_result_t dns_dispatch_addresponse(dns_dispatch_t *disp, const umo_sockaddr_t *dest,
                                      umo_task_t *task, umo_taskaction_t action, void *arg,
                                      dns_messageid_t *idp, dns_dispentry_t **resp) {
  return dns_dispatch_addresponse2(disp, 0, dest, task, action, arg, idp, resp);
}

umo_result_t dns_dispatch_addresponse2(dns_dispatch_t *disp, unsigned int options,
                                       const umo_sockaddr_t *dest, umo_task_t *task,
                                       umo_taskaction_t action, void *arg,
                                       dns_messageid_t *idp, dns_dispentry_t **resp) {
  REQUIRE(VALID_DISPATCH(disp));
  REQUIRE(dest != nullptr && task != nullptr && action != nullptr && idp != nullptr);
  REQUIRE(resp != nullptr && *resp == nullptr);
  if (blackholed(disp->mgr, dest)) return DNS_R_BLACKHOLED;
  const bool tcp = is_tcp(disp);
  const bool random = !tcp && is_random(disp);
  if (!tcp && umo_sockaddr_pf(dest) != disp->pf) return UMO_R_FAMILYMISMATCH;
  if (!tcp && !random && disp->socket == nullptr) return UMO_R_NOTBOUND;

  dispsocket *ds = nullptr;
  umo_result_t r = UMO_R_SUCCESS;
  if (random) {
    r = ds_open(disp, &ds);
    if (r != UMO_R_SUCCESS) {
      count(disp->mgr, DNS_DISPATCHSTATS_SOCKETFAIL);
      return r;
    }
  }

  auto *e = new (umo_mem_get(disp->mctx, sizeof(dns_dispentry_t))) dns_dispentry_t;
  e->disp = disp;
  e->host = *dest;
  e->action = action;
  e->arg = arg;
  UMO_LINK_INIT(e, link);
  // Before the entry can be found: a forged answer may come at once.
  umo_task_attach(task, &e->task);
  {
    std::lock_guard<std::mutex> g(disp->lock);
    if (disp->shutting || disp->exiting) {
      r = UMO_R_SHUTTINGDOWN;
    } else if (disp->maxrequests != 0 && disp->nentries >= disp->maxrequests) {
      r = UMO_R_QUOTA;
    } else if (tcp && disp->tcpfailure != UMO_R_SUCCESS) {
      r = disp->tcpfailure;
    } else if (options & DNS_DISPATCHOPT_FIXEDID) {
      e->id = *idp;
      if (!random && table_find(disp, e->id, tcp ? nullptr : dest) != nullptr) r = UMO_R_EXISTS;
    } else {
      // A random id no other query to that destination is waiting with. A
      // random-port query's own socket already tells it apart.
      r = DNS_R_DUPLICATE;
      for (int i = 0; i < 64; i++) {
        uint32_t v;
        umo_random_get(&v);
        e->id = dns_messageid_t(v);
        if (random || table_find(disp, e->id, tcp ? nullptr : dest) == nullptr) {
          r = UMO_R_SUCCESS;
          break;
        }
      }
      if (r != UMO_R_SUCCESS) r = UMO_R_NOMORE;
    }
    if (r == UMO_R_SUCCESS) {
      if (!random) table_insert(disp, e);
      UMO_LIST_APPEND(disp->entries, e, link);
      disp->nentries++;
      disp->pending++;  // the entry
      if (ds != nullptr) {
        e->ds = ds;
        ds->entry = e;
        umo_task_attach(task, &ds->rtask);
        ds->reading = true;
        UMO_LIST_APPEND(disp->sockets, ds, link);
        disp->pending++;  // its read
      }
    }
  }
  if (r != UMO_R_SUCCESS) {
    umo_task_detach(&e->task);
    e->~dns_dispentry();
    umo_mem_put(disp->mctx, e, sizeof(*e));
    if (ds != nullptr) ds_destroy(ds);
    return r;
  }
  // The read is out before the query leaves, so no answer can come too early.
  if (ds != nullptr) ds_startread(disp, ds);
  *idp = e->id;
  *resp = e;
  return UMO_R_SUCCESS;
}

umo_result_t dns_dispatch_send(dns_dispentry_t *resp, const umo_region_t *region) {
  REQUIRE(VALID_ENTRY(resp));
  REQUIRE(region != nullptr && region->base != nullptr && region->length > 0);
  dns_dispentry_t *e = resp;
  dns_dispatch_t *disp = e->disp;
  const bool tcp = is_tcp(disp);
  if (tcp && region->length > 65535) return UMO_R_RANGE;
  question q;
  bool hasq = getquestion(region->base, region->length, &q);
  bool startread = false;
  dispsocket *rearm = nullptr;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    if (disp->exiting || disp->shutting) return UMO_R_SHUTTINGDOWN;
    if (tcp && disp->tcpfailure != UMO_R_SUCCESS) return disp->tcpfailure;
    e->hasq = hasq;
    if (hasq) e->q = q;
    startread = tcp && !disp->tcpstarted;
    if (e->ds != nullptr && !e->ds->reading) {
      // Its socket rested after an answer: sent again, it waits again.
      rearm = e->ds;
      rearm->reading = true;
      disp->pending++;  // its read
    }
    disp->pending++;  // the send's event
  }
  if (startread) tcp_startread(disp);
  if (rearm != nullptr) ds_startread(disp, rearm);
  umo_socketevent_t *sev;
  umo_result_t r;
  if (tcp) {
    sev = sockev_new(disp, UMO_SOCKEVENT_SENDDONE, senddone, nullptr, 2 + region->length,
                     send_destroy);
    unsigned char *data = sockev_data(sev);
    umo::put16(data, uint16_t(region->length));
    std::memcpy(data + 2, region->base, region->length);
    umo_region_t r2 = {data, 2 + region->length};
    r = umo_socket_send2(disp->socket, &r2, disp->task, sev, UMO_SOCKFLAG_IMMEDIATE);
  } else {
    sev = sockev_new(disp, UMO_SOCKEVENT_SENDDONE, senddone, nullptr, 0, send_destroy);
    umo_socket_t *sock = e->ds != nullptr ? e->ds->sock : disp->socket;
    umo_region_t r2 = *region;
    r = umo_socket_sendto2(sock, &r2, disp->task, &e->host, nullptr, sev, UMO_SOCKFLAG_IMMEDIATE);
  }
  if (r == UMO_R_INPROGRESS) return UMO_R_SUCCESS;  // its event follows
  umo_event_t *ev = &sev->ev;
  umo_event_free(&ev);
  if (r != UMO_R_SUCCESS) count(disp->mgr, DNS_DISPATCHSTATS_SOCKETFAIL);
  return r;
}

umo_socket_t *dns_dispatch_getentrysocket(dns_dispentry_t *resp) {
  REQUIRE(VALID_ENTRY(resp));
  return resp->ds != nullptr ? resp->ds->sock : resp->disp->socket;
}

void dns_dispatch_removeresponse(dns_dispentry_t **resp) {
  REQUIRE(resp != nullptr && VALID_ENTRY(*resp));
  dns_dispentry_t *e = *resp;
  *resp = nullptr;
  dns_dispatch_t *disp = e->disp;
  dispsocket *ds = e->ds;
  umo_socket_t *cancel = nullptr;
  umo_task_t *ctask = nullptr;
  bool destroyds = false;
  {
    std::lock_guard<std::mutex> g(disp->lock);
    table_remove(disp, e);
    UMO_LIST_UNLINK(disp->entries, e, link);
    disp->nentries--;
    if (ds != nullptr) {
      ds->entry = nullptr;
      if (ds->reading) {
        // The read may end (and free ds) as soon as the lock is let go.
        umo_socket_attach(ds->sock, &cancel);
        umo_task_attach(ds->rtask, &ctask);
      } else {
        UMO_LIST_UNLINK(disp->sockets, ds, link);
        destroyds = true;
      }
    }
  }
  if (cancel != nullptr) {
    // Its read comes back canceled and takes the socket with it.
    umo_socket_cancel(cancel, ctask, UMO_SOCKCANCEL_RECV);
    umo_socket_detach(&cancel);
    umo_task_detach(&ctask);
  }
  if (destroyds) ds_destroy(ds);
  // Nothing can be sent to the entry's task any more: drop what is queued.
  (void)umo_task_purge(e->task, e, DNS_EVENT_DISPATCH, nullptr);
  umo_task_detach(&e->task);
  e->magic = 0;
  e->~dns_dispentry();
  umo_mem_put(disp->mctx, e, sizeof(*e));
  pending_done(disp);
}
