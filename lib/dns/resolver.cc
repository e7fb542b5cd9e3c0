// The resolver. Each question in progress is a fetch context (FetchCtx) that
// lives on one of the resolver's tasks and walks a small state machine:
//
//   start -> find the zone cut (or forwarders) -> gather server addresses from
//   the address database -> query one server -> handle its response:
//     answer / CNAME / DNAME     cache it, (validate), done
//     NXDOMAIN / no data         cache the negative answer, done
//     referral below the cut     cache NS and in-bailiwick glue, new cut, again
//     lame / error / timeout     mark the server, try the next one
//
// Every wait (a query, an address find, the validator) is one outstanding event
// on the context's task; the context is freed on that task when it is finished
// and nothing is outstanding. Clients wait in the context's list under the
// resolver's lock, which is what makes cancel safe from any thread: the client
// that leaves gets its event at once, and a context nobody waits for any more is
// told to stop on its own task.
#include "name_internal.h"
#include <dns/resolver.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#if __has_include(<dns/validator.h>)
#include <dns/validator.h>
#define RESOLVER_HAVE_VALIDATOR 1
#endif

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/random.h>
#include <umo/result.h>
#include <umo/stats.h>
#include <umo/stdtime.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>

#include <dns/adb.h>
#include <dns/db.h>
#include <dns/forward.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/peer.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/view.h>

#include <dst/dst.h>

namespace {

constexpr unsigned int kMaxReferrals = 30;
constexpr unsigned int kMaxQueries = 64;
constexpr unsigned int kUdpTry = 2;  // seconds per UDP try
constexpr unsigned int kTcpTry = 4;  // seconds per TCP try
constexpr unsigned int kBadCacheSeconds = 600;
// A server that let both the EDNS and the plain try of a fetch time out is not
// asked again for this long: later fetches move on to the zone's other servers,
// or fail at once when there are none, instead of each waiting out the same
// silence.
constexpr unsigned int kUnreachableSeconds = 30;

std::string key_of(const dns_name_t *name) { return dns__name_key(name); }

void unbind(dns_rdataset_t *rds) {
  if (rds != nullptr && dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
}

struct FetchCtx;

struct NameFlag {
  dns_fixedname_t name;
  unsigned int value;
};

struct BadEntry {
  dns_fixedname_t name;
  dns_rdatatype_t type;
  umo_sockaddr_t addr;
  umo_stdtime_t expire;
};

// One server to try: an address of a find (not owned) or a forwarder's (owned).
struct Server {
  dns_adbaddrinfo_t *ai;
  bool owned;
};

// An address find and whether its event is still owed to us.
struct Find {
  dns_adbfind_t *find;
  bool owed;
  dns_fixedname_t nsname;
};

}  // namespace

struct dns_resolver {
  unsigned int magic = DNS_RESOLVER_MAGIC;
  umo_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;  // weak reference until shut down
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  umo_taskmgr_t *taskmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  umo_socketmgr_t *socketmgr = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  dns_dispatch_t *dispatchv4 = nullptr;
  dns_dispatch_t *dispatchv6 = nullptr;
  dns_requestmgr_t *requestmgr = nullptr;
  std::vector<umo_task_t *> tasks;
  unsigned int options = 0;
  std::atomic<unsigned int> refs{1};

  std::mutex lock;
  bool frozen = false;
  bool shutting = false;
  bool done_shutdown = false;
  bool freeme = false;     // last reference gone while contexts were still finishing
  unsigned int nfctx = 0;  // contexts alive (in the table or finishing)
  uint64_t unshared = 0;
  std::map<std::string, FetchCtx *> table;
  std::vector<umo_event_t *> whenshutdown;
  bool priming = false;

  // Settings.
  unsigned int timeout = 10;
  unsigned int lamettl = 600;
  bool zerononsoattl = false;
  uint16_t udpsize = 4096;
  uint32_t spillatmin = 10, spillat = 10, spillatmax = 100;
  umo_stats_t *stats = nullptr;
  // Lists: the elements hold names in place and must never move.
  std::list<NameFlag> disabled;      // value: algorithm
  std::list<NameFlag> mustbesecure;  // value: 0 / 1
  std::vector<umo_sockaddr_t> altaddrs;
  std::list<std::pair<dns_fixedname_t, in_port_t>> altnames;
  std::list<BadEntry> badcache;
  // Servers that did not answer at all, by address text: until when to skip them.
  std::map<std::string, umo_stdtime_t> unreachable;
};

struct dns_fetch {
  unsigned int magic = DNS_FETCH_MAGIC;
  dns_resolver_t *res = nullptr;
  FetchCtx *fctx = nullptr;  // cleared when the event is sent
  umo_task_t *task = nullptr;
  dns_fetchevent_t *event = nullptr;  // until sent
  bool sent = false;
  bool hasclient = false;
  umo_sockaddr_t client{};
  dns_messageid_t id = 0;
  bool logged = false;
  // What the context reported, for logfetch.
  dns_fixedname_t qname;
  dns_rdatatype_t qtype = 0;
  umo_result_t result = 0;
  unsigned int queries = 0;
};

namespace {

struct FetchCtx {
  dns_resolver_t *res = nullptr;
  std::string key;
  dns_fixedname_t fname;
  dns_rdatatype_t type = 0;
  unsigned int options = 0;
  umo_task_t *task = nullptr;  // not attached: the resolver holds its tasks
  std::vector<dns_fetch_t *> clients;  // under res->lock
  bool in_table = true;               // under res->lock
  bool spilled = false;               // under res->lock
  bool stopping = false;              // under res->lock: a stop event was posted

  // Everything below runs on `task` only.
  bool done = false;
  unsigned int outstanding = 0;  // internal events owed to this context
  umo_stdtime_t now = 0;
  dns_fixedname_t fdomain;
  bool have_domain = false;
  dns_rdataset_t nameservers;
  bool forwarding = false;
  dns_fwdpolicy_t fwdpolicy = dns_fwdpolicy_none;
  std::vector<umo_sockaddr_t> forwarders;
  std::list<Find> finds;  // holds names in place: never copied
  std::vector<Server> servers;
  std::set<dns_adbentry_t *> tried;
  bool plain = false;  // second round: no EDNS anywhere
  bool wrongfamily = false;  // a server was skipped: no dispatch for its family
  bool usedalt = false;      // the dual-stack servers were added
  unsigned int referrals = 0;
  unsigned int queries = 0;
  unsigned int timeouts = 0;
  dns_request_t *request = nullptr;
  Server *current = nullptr;
  // The address of the query in flight (and of the last answer being handled): a
  // copy of its own, since the find that handed the address out may be destroyed
  // while the query is still outstanding.
  dns_adbaddrinfo_t *cur_ai = nullptr;
  bool cur_edns = false;
  bool cur_tcp = false;
  umo_time_t sent_at{};
  umo_timer_t *timer = nullptr;

  // The answer, bound into the cache.
  umo_result_t result = DNS_R_SERVFAIL;
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_rdataset_t rds, sigrds;
  dns_fixedname_t ffound;
  dns_trust_t atrust = dns_trust_answer;  // what the answer is worth once not pending

#ifdef RESOLVER_HAVE_VALIDATOR
  dns_validator_t *validator = nullptr;
  dns_message_t *valmsg = nullptr;
  umo_result_t valresult = 0;  // the outcome to report when validation passes
  bool valnegative = false;
#endif

  const dns_name_t *name() { return dns_fixedname_name(&fname); }
  dns_name_t *domain() { return dns_fixedname_name(&fdomain); }
};

// --- Small helpers ---------------------------------------------------------------

void inc(dns_resolver_t *res, int counter) {
  umo_stats_t *s = res->stats;
  if (s == nullptr && res->view != nullptr) s = res->view->resstats;
  if (s != nullptr) umo_stats_increment(s, counter);
}

bool is_v6(const umo_sockaddr_t *sa) { return sa->type.sa.sa_family == AF_INET6; }

// Debug lines for operators: why a fetch moved on from a server or ended the
// way it did, prefixed with the question ("fetch www.example/A: ...").
void fctx_log(FetchCtx *fctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void fctx_log(FetchCtx *fctx, int level, const char *fmt, ...) {
  if (dns_lctx == nullptr || !umo_log_wouldlog(dns_lctx, level)) return;
  char namebuf[1024], typebuf[32], msgbuf[2048];
  dns_name_format(dns_fixedname_name(&fctx->fname), namebuf, sizeof(namebuf));
  dns_rdatatype_format(fctx->type, typebuf, sizeof(typebuf));
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
  va_end(ap);
  umo_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, level,
                "fetch %s/%s: %s", namebuf, typebuf, msgbuf);
}

// The address of the server a response or timeout came from, for fctx_log.
std::string server_text(const dns_adbaddrinfo_t *ai) {
  if (ai == nullptr) return "?";
  char buf[128];
  umo_sockaddr_format(&ai->sockaddr, buf, sizeof(buf));
  return buf;
}

dns_peer_t *peer_of(dns_resolver_t *res, const umo_sockaddr_t *sa) {
  if (res->view == nullptr || res->view->peers == nullptr) return nullptr;
  dns_peer_t *p = nullptr;
  if (dns_peerlist_peerbysockaddr(res->view->peers, sa, &p) != UMO_R_SUCCESS) return nullptr;
  return p;
}

umo_event_t *new_event(dns_resolver_t *res, void *sender, umo_eventtype_t type,
                       umo_taskaction_t action, void *arg) {
  return umo_event_allocate(res->mctx, sender, type, action, arg, sizeof(umo_event_t));
}

// The fetches of a context made for clients (res->lock held).
size_t clientcount(const FetchCtx *fctx) {
  size_t n = 0;
  for (const dns_fetch_t *f : fctx->clients)
    if (f->hasclient) n++;
  return n;
}

// Sends the client's event (res->lock held).
void send_client(dns_fetch_t *fetch, umo_result_t result, FetchCtx *fctx) {
  INSIST(!fetch->sent);
  dns_fetchevent_t *ev = fetch->event;
  fetch->event = nullptr;
  fetch->sent = true;
  fetch->fctx = nullptr;
  fetch->result = result;
  ev->result = result;
  if (fctx != nullptr) {
    fetch->queries = fctx->queries;
    if (fctx->db != nullptr) {
      dns_db_attach(fctx->db, &ev->db);
      if (fctx->node != nullptr) dns_db_attachnode(fctx->db, fctx->node, &ev->node);
    }
    if (ev->rdataset != nullptr && dns_rdataset_isassociated(&fctx->rds))
      dns_rdataset_clone(&fctx->rds, ev->rdataset);
    if (ev->sigrdataset != nullptr && dns_rdataset_isassociated(&fctx->sigrds))
      dns_rdataset_clone(&fctx->sigrds, ev->sigrdataset);
    dns_name_copy(dns_fixedname_name(&fctx->ffound), dns_fixedname_name(&ev->foundname));
  }
  umo_event_t *e = &ev->ev;
  umo_task_sendanddetach(&fetch->task, &e);
}

void shutdown_check(dns_resolver_t *res, std::vector<umo_event_t *> &out, dns_view_t **dropview) {
  if (!res->shutting || res->nfctx != 0 || res->done_shutdown) return;
  res->done_shutdown = true;
  out.swap(res->whenshutdown);
  *dropview = res->view;
  res->view = nullptr;
}

void resolver_free(dns_resolver_t *res) {
  for (umo_task_t *&t : res->tasks) {
    umo_task_shutdown(t);
    umo_task_detach(&t);
  }
  if (res->requestmgr != nullptr) {
    dns_requestmgr_shutdown(res->requestmgr);
    dns_requestmgr_detach(&res->requestmgr);
  }
  if (res->dispatchv4 != nullptr) dns_dispatch_detach(&res->dispatchv4);
  if (res->dispatchv6 != nullptr) dns_dispatch_detach(&res->dispatchv6);
  if (res->stats != nullptr) umo_stats_detach(&res->stats);
  for (umo_event_t *e : res->whenshutdown) umo_event_free(&e);
  res->magic = 0;
  umo_mem_t *m = res->mctx;
  delete res;
  umo_mem_detach(&m);
}

// --- Context life ----------------------------------------------------------------

void fctx_free(FetchCtx *fctx) {
  dns_resolver_t *res = fctx->res;
  INSIST(fctx->request == nullptr && fctx->outstanding == 0);
  for (Server &s : fctx->servers)
    if (s.owned && res->view != nullptr && res->view->adb != nullptr)
      dns_adb_freeaddrinfo(res->view->adb, &s.ai);
  for (Find &f : fctx->finds) dns_adb_destroyfind(&f.find);
  if (fctx->cur_ai != nullptr)
    dns_adb_freeaddrinfo(res->view != nullptr ? res->view->adb : nullptr, &fctx->cur_ai);
  unbind(&fctx->nameservers);
  unbind(&fctx->rds);
  unbind(&fctx->sigrds);
  if (fctx->node != nullptr) dns_db_detachnode(fctx->db, &fctx->node);
  if (fctx->db != nullptr) dns_db_detach(&fctx->db);
  if (fctx->timer != nullptr) umo_timer_detach(&fctx->timer);
  std::vector<umo_event_t *> events;
  dns_view_t *dropview = nullptr;
  bool freeres = false;
  {
    std::lock_guard<std::mutex> g(res->lock);
    INSIST(fctx->clients.empty());
    if (fctx->in_table) {
      res->table.erase(fctx->key);
      fctx->in_table = false;
    }
    res->nfctx--;
    shutdown_check(res, events, &dropview);
    freeres = res->freeme && res->nfctx == 0;
    if (freeres && dropview == nullptr) {
      dropview = res->view;
      res->view = nullptr;
    }
  }
  delete fctx;
  for (umo_event_t *e : events) {
    umo_task_t *t = static_cast<umo_task_t *>(e->ev_sender);
    e->ev_sender = res;
    umo_task_sendanddetach(&t, &e);
  }
  if (dropview != nullptr) dns_view_weakdetach(&dropview);
  if (freeres) resolver_free(res);
}

void fctx_tryfree(FetchCtx *fctx) {
  if (!fctx->done || fctx->request != nullptr || fctx->outstanding != 0) return;
  bool empty;
  {
    std::lock_guard<std::mutex> g(fctx->res->lock);
    empty = fctx->clients.empty();
  }
  if (empty) fctx_free(fctx);
}

// Ends the context: every waiting client gets its event. Later events owed to
// the context only release what they carry.
void fctx_done(FetchCtx *fctx, umo_result_t result) {
  if (fctx->done) return;
  fctx->done = true;
  dns_resolver_t *res = fctx->res;
  if (result == DNS_R_SERVFAIL || result == UMO_R_TIMEDOUT || result == UMO_R_SHUTTINGDOWN) {
    // A failure while the resolver stops (its address database and request
    // manager go away under the fetch) is the stop's doing: a cancel.
    std::lock_guard<std::mutex> g(res->lock);
    if (res->shutting) result = UMO_R_CANCELED;
  }
  fctx_log(fctx, UMO_LOG_DEBUG(3), "done: %s [queries %u, timeouts %u]", umo_result_totext(result),
           fctx->queries, fctx->timeouts);
  if (fctx->timer != nullptr) umo_timer_detach(&fctx->timer);
  if (fctx->request != nullptr) dns_request_cancel(fctx->request);
  for (Find &f : fctx->finds)
    if (f.owed) dns_adb_cancelfind(f.find);
#ifdef RESOLVER_HAVE_VALIDATOR
  if (fctx->validator != nullptr) dns_validator_cancel(fctx->validator);
#endif
  if (result == DNS_R_SERVFAIL || result == UMO_R_TIMEDOUT) inc(res, dns_resstatscounter_servfail);
  {
    std::lock_guard<std::mutex> g(res->lock);
    if (fctx->in_table) {
      res->table.erase(fctx->key);
      fctx->in_table = false;
    }
    if (fctx->spilled && result == UMO_R_SUCCESS && res->spillat < res->spillatmax)
      res->spillat = std::min(res->spillatmax, res->spillat + 5);
    for (dns_fetch_t *f : fctx->clients) send_client(f, result, fctx);
    fctx->clients.clear();
  }
  fctx_tryfree(fctx);
}

// --- Choosing servers ------------------------------------------------------------

void query_next(FetchCtx *fctx);
void find_event(umo_task_t *task, umo_event_t *ev);

bool family_ok(dns_resolver_t *res, const umo_sockaddr_t *sa) {
  return is_v6(sa) ? res->dispatchv6 != nullptr : res->dispatchv4 != nullptr;
}

unsigned int find_families(dns_resolver_t *res) {
  unsigned int f = 0;
  if (res->dispatchv4 != nullptr) f |= DNS_ADBFIND_INET;
  if (res->dispatchv6 != nullptr) f |= DNS_ADBFIND_INET6;
  return f;
}

void add_find(FetchCtx *fctx, const dns_name_t *nsname) {
  dns_resolver_t *res = fctx->res;
  if (res->view == nullptr || res->view->adb == nullptr) return;
  unsigned int opts = find_families(res) | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_GLUEOK |
                      DNS_ADBFIND_EMPTYEVENT;
  if (dns_name_equal(fctx->domain(), dns_rootname)) opts |= DNS_ADBFIND_HINTOK;
  // A server name inside the zone it serves can only be reached through glue:
  // without it, fetching the name would come back to this same zone cut. (The
  // root is the exception: its other servers can answer for the names.)
  if (dns_name_issubdomain(nsname, fctx->domain()) &&
      !dns_name_equal(fctx->domain(), dns_rootname))
    opts |= DNS_ADBFIND_NOFETCH;
  dns_adbfind_t *find = nullptr;
  umo_result_t r = dns_adb_createfind(res->view->adb, fctx->task, find_event, fctx, nsname,
                                      fctx->domain(), fctx->type, opts, fctx->now, nullptr,
                                      res->view->dstport, &find);
  if (r != UMO_R_SUCCESS) return;
  Find &f = fctx->finds.emplace_back();
  f.find = find;
  f.owed = (find->options & DNS_ADBFIND_WANTEVENT) != 0;
  dns_name_copy(nsname, dns_fixedname_init(&f.nsname));
  if (f.owed) fctx->outstanding++;
  for (dns_adbaddrinfo_t *ai = UMO_LIST_HEAD(find->list); ai != nullptr;
       ai = UMO_LIST_NEXT(ai, publink))
    fctx->servers.push_back({ai, false});
}

void clear_servers(FetchCtx *fctx) {
  dns_resolver_t *res = fctx->res;
  for (Server &s : fctx->servers)
    if (s.owned && res->view != nullptr && res->view->adb != nullptr)
      dns_adb_freeaddrinfo(res->view->adb, &s.ai);
  fctx->servers.clear();
  for (Find &f : fctx->finds) {
    if (f.owed) {
      // Its event will still come; find_event destroys it then.
      dns_adb_cancelfind(f.find);
      continue;
    }
    dns_adb_destroyfind(&f.find);
  }
  std::erase_if(fctx->finds, [](const Find &f) { return f.find == nullptr; });
  fctx->tried.clear();
  fctx->plain = false;
  fctx->wrongfamily = false;
  fctx->usedalt = false;
}

void get_addresses(FetchCtx *fctx) {
  dns_resolver_t *res = fctx->res;
  clear_servers(fctx);
  if (fctx->forwarding) {
    for (umo_sockaddr_t &sa : fctx->forwarders) {
      if (!family_ok(res, &sa) || res->view == nullptr || res->view->adb == nullptr) continue;
      dns_adbaddrinfo_t *ai = nullptr;
      if (dns_adb_findaddrinfo(res->view->adb, &sa, &ai, fctx->now) == UMO_R_SUCCESS)
        fctx->servers.push_back({ai, true});
    }
    return;
  }
  for (umo_result_t r = dns_rdataset_first(&fctx->nameservers); r == UMO_R_SUCCESS;
       r = dns_rdataset_next(&fctx->nameservers)) {
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(&fctx->nameservers, &rdata);
    dns_rdata_ns_t ns;
    if (dns_rdata_tostruct(&rdata, &ns, nullptr) != UMO_R_SUCCESS) continue;
    add_find(fctx, &ns.name);
  }
}

bool bad_server(FetchCtx *fctx, dns_adbaddrinfo_t *ai) {
  dns_resolver_t *res = fctx->res;
  if (!family_ok(res, &ai->sockaddr)) return true;
  dns_peer_t *peer = peer_of(res, &ai->sockaddr);
  if (peer != nullptr) {
    bool bogus = false;
    bool isbogus = dns_peer_getbogus(peer, &bogus) == UMO_R_SUCCESS && bogus;
    dns_peer_detach(&peer);
    if (isbogus) return true;
  }
  std::lock_guard<std::mutex> g(res->lock);
  if (!res->unreachable.empty()) {
    auto it = res->unreachable.find(server_text(ai));
    if (it != res->unreachable.end()) {
      if (it->second > fctx->now) return true;
      res->unreachable.erase(it);
    }
  }
  for (BadEntry &b : res->badcache)
    if (b.expire > fctx->now && b.type == fctx->type &&
        umo_sockaddr_equal(&b.addr, &ai->sockaddr) &&
        dns_name_equal(dns_fixedname_name(&b.name), fctx->name()))
      return true;
  return false;
}

Server *pick_server(FetchCtx *fctx) {
  Server *best = nullptr;
  for (Server &s : fctx->servers) {
    if (fctx->tried.count(s.ai->entry)) continue;
    if (!family_ok(fctx->res, &s.ai->sockaddr)) {
      fctx->wrongfamily = true;
      continue;
    }
    if (bad_server(fctx, s.ai)) continue;
    if (!fctx->forwarding && (s.ai->flags & DNS_ADBADDR_LAME)) continue;
    // Forwarders are tried in the order given; servers by round-trip time.
    if (fctx->forwarding) return &s;
    if (best == nullptr || s.ai->srtt < best->ai->srtt) best = &s;
  }
  return best;
}

// --- Sending ---------------------------------------------------------------------

void query_done(umo_task_t *task, umo_event_t *ev);

umo_result_t send_query(FetchCtx *fctx, Server *server, bool tcp) {
  dns_resolver_t *res = fctx->res;
  // A fresh copy of the address from the view's address database: it carries what
  // was learnt about the address since the find handed it out (EDNS, lame), and it
  // outlives the find, which may be destroyed while the query is outstanding.
  dns_adbaddrinfo_t *ai = nullptr;
  RUNTIME_CHECK(dns_adb_findaddrinfo(res->view->adb, &server->ai->sockaddr, &ai, fctx->now) ==
                UMO_R_SUCCESS);
  dns_message_t *msg = nullptr;
  umo_result_t r = dns_message_create(res->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
  if (r != UMO_R_SUCCESS) {
    dns_adb_freeaddrinfo(res->view->adb, &ai);
    return r;
  }
  msg->opcode = dns_opcode_query;
  msg->rdclass = res->rdclass;
  if (fctx->forwarding || (fctx->options & DNS_FETCHOPT_RECURSIVE))
    msg->flags |= DNS_MESSAGEFLAG_RD;
  if (fctx->options & DNS_FETCHOPT_NOVALIDATE) msg->flags |= DNS_MESSAGEFLAG_CD;
  dns_name_t *qname = nullptr;
  dns_message_gettempname(msg, &qname);
  dns_name_dup(fctx->name(), msg->mctx, qname);
  dns_rdataset_t *q = nullptr;
  dns_message_gettemprdataset(msg, &q);
  dns_rdataset_makequestion(q, res->rdclass, fctx->type);
  UMO_LIST_APPEND(qname->list, q, link);
  dns_message_addname(msg, qname, DNS_SECTION_QUESTION);

  // EDNS unless told otherwise: the server's `server` statement, what we learned
  // about the address, or the plain round after every server failed with EDNS.
  bool edns = !fctx->plain && !(fctx->options & DNS_FETCHOPT_NOEDNS0) &&
              !(ai->flags & DNS_ADBADDR_NOEDNS0);
  uint16_t udpsize = res->udpsize;
  umo_sockaddr_t source;
  bool have_source = false;
  dns_peer_t *peer = peer_of(res, &ai->sockaddr);
  if (peer != nullptr) {
    bool e;
    if (dns_peer_getsupportedns(peer, &e) == UMO_R_SUCCESS && !e) edns = false;
    uint16_t sz;
    if (dns_peer_getudpsize(peer, &sz) == UMO_R_SUCCESS) udpsize = sz;
    // The server statement's query-source, when it is of the server's family.
    if (dns_peer_getquerysource(peer, &source) == UMO_R_SUCCESS &&
        umo_sockaddr_pf(&source) == umo_sockaddr_pf(&ai->sockaddr))
      have_source = true;
    dns_peer_detach(&peer);
  }
  if ((fctx->options & DNS_FETCHOPT_EDNS512) || (ai->flags & DNS_ADBADDR_EDNS512)) udpsize = 512;
  if (udpsize < 512) udpsize = 512;
  if (edns) {
    dns_rdataset_t *opt = nullptr;
    unsigned int flags = 0;
    if (res->view != nullptr && res->view->enablednssec) flags |= DNS_MESSAGEEXTFLAG_DO;
    r = dns_message_buildopt(msg, &opt, 0, udpsize, flags, nullptr, 0);
    if (r == UMO_R_SUCCESS) r = dns_message_setopt(msg, opt);
    if (r != UMO_R_SUCCESS) edns = false;
  }
  unsigned int reqopts = tcp ? DNS_REQUESTOPT_TCP : 0;
  unsigned int timeout = tcp ? kTcpTry : kUdpTry;
  if (ai->srtt > 1500000) timeout++;
  r = dns_request_createvia3(res->requestmgr, msg, have_source ? &source : nullptr,
                             &ai->sockaddr, reqopts, nullptr,
                             timeout, 0, 0, fctx->task, query_done, fctx, &fctx->request);
  dns_message_destroy(&msg);
  if (r != UMO_R_SUCCESS) {
    inc(res, dns_resstatscounter_dispsockfail);
    dns_adb_freeaddrinfo(res->view->adb, &ai);
    return r;
  }
  fctx->current = server;
  if (fctx->cur_ai != nullptr) dns_adb_freeaddrinfo(res->view->adb, &fctx->cur_ai);
  fctx->cur_ai = ai;
  fctx->cur_edns = edns;
  fctx->cur_tcp = tcp;
  fctx->queries++;
  umo_time_now(&fctx->sent_at);
  inc(res, is_v6(&ai->sockaddr) ? dns_resstatscounter_queryv6 : dns_resstatscounter_queryv4);
  return UMO_R_SUCCESS;
}

bool finds_pending(FetchCtx *fctx) {
  for (Find &f : fctx->finds)
    if (f.owed) return true;
  return false;
}

void start_iteration(FetchCtx *fctx);

// Sends to the next untried server, waits for addresses, or gives up.
void query_next(FetchCtx *fctx) {
  if (fctx->done || fctx->request != nullptr) return;
  {
    // Shutting down: what failed did so because of it.
    std::unique_lock<std::mutex> g(fctx->res->lock);
    if (fctx->res->shutting) {
      g.unlock();
      fctx_done(fctx, UMO_R_CANCELED);
      return;
    }
  }
  while (true) {
    if (fctx->queries >= kMaxQueries) {
      fctx_done(fctx, DNS_R_SERVFAIL);
      return;
    }
    Server *s = pick_server(fctx);
    if (s == nullptr) break;
    fctx->tried.insert(s->ai->entry);
    bool tcp = (fctx->options & DNS_FETCHOPT_TCP) != 0;
    if (send_query(fctx, s, tcp) == UMO_R_SUCCESS) return;
  }
  if (finds_pending(fctx)) return;  // more addresses may come
  // With one family only, servers we could not reach (or not find over it)
  // may be reachable through the dual-stack servers: they are the last resort.
  dns_resolver_t *res = fctx->res;
  bool onefamily = (res->dispatchv4 == nullptr) != (res->dispatchv6 == nullptr);
  if ((fctx->wrongfamily || onefamily) && !fctx->forwarding && !fctx->usedalt && !res->altaddrs.empty() && res->view != nullptr &&
      res->view->adb != nullptr) {
    fctx->usedalt = true;
    for (umo_sockaddr_t &sa : res->altaddrs) {
      dns_adbaddrinfo_t *ai = nullptr;
      if (family_ok(res, &sa) &&
          dns_adb_findaddrinfo(res->view->adb, &sa, &ai, fctx->now) == UMO_R_SUCCESS)
        fctx->servers.push_back({ai, true});
    }
    query_next(fctx);
    return;
  }
  // Every server tried once. If some never answered, try them once more
  // without EDNS: middleboxes that drop EDNS look exactly like that.
  if (!fctx->plain && fctx->timeouts > 0 && !fctx->tried.empty()) {
    fctx->plain = true;
    fctx->tried.clear();
    fctx->timeouts = 0;
    query_next(fctx);
    return;
  }
  if (fctx->forwarding && fctx->fwdpolicy == dns_fwdpolicy_first &&
      !(fctx->options & DNS_FETCHOPT_FORWARDONLY)) {
    fctx->forwarding = false;
    start_iteration(fctx);
    return;
  }
  fctx_done(fctx, DNS_R_SERVFAIL);
}

void find_event(umo_task_t *, umo_event_t *ev) {
  auto *fctx = static_cast<FetchCtx *>(ev->ev_arg);
  auto *find = static_cast<dns_adbfind_t *>(ev->ev_sender);
  umo_eventtype_t type = ev->ev_type;
  umo_event_free(&ev);
  fctx->outstanding--;
  dns_fixedname_t again;
  bool redo = false;
  for (Find &f : fctx->finds) {
    if (f.find != find) continue;
    f.owed = false;
    // Addresses this find handed out are no longer valid after destroy.
    std::erase_if(fctx->servers, [&](const Server &s) {
      if (s.owned) return false;
      for (dns_adbaddrinfo_t *ai = UMO_LIST_HEAD(find->list); ai != nullptr;
           ai = UMO_LIST_NEXT(ai, publink))
        if (ai == s.ai) return true;
      return false;
    });
    if (type == DNS_EVENT_ADBMOREADDRESSES && !fctx->done) {
      dns_name_copy(dns_fixedname_name(&f.nsname), dns_fixedname_init(&again));
      redo = true;
    }
    dns_adb_destroyfind(&f.find);
    break;
  }
  std::erase_if(fctx->finds, [](const Find &f) { return f.find == nullptr; });
  if (fctx->done) {
    fctx_tryfree(fctx);
    return;
  }
  if (redo) add_find(fctx, dns_fixedname_name(&again));
  query_next(fctx);
}

// --- Caching ---------------------------------------------------------------------

bool want_validation(FetchCtx *fctx);

// A view that validates keeps every answer pending until the validator (or a
// proof of insecurity) lets it out; answers fetched with CD stay pending.
bool view_validates(dns_resolver_t *res) {
#ifndef RESOLVER_HAVE_VALIDATOR
  return false;
#endif
  return res->view != nullptr && res->view->enablevalidation &&
         res->view->secroots_priv != nullptr;
}

dns_ttl_t cap_ttl(dns_resolver_t *res, dns_ttl_t ttl) {
  if (res->view != nullptr && ttl > res->view->maxcachettl) ttl = res->view->maxcachettl;
  return ttl;
}

// Adds one rdataset to the cache with the given trust. added (may be NULL) gets
// what the cache holds; nodep (may be NULL) the node.
umo_result_t cache_rdataset(FetchCtx *fctx, const dns_name_t *owner, dns_rdataset_t *rds,
                            dns_trust_t trust, dns_rdataset_t *added, dns_dbnode_t **nodep) {
  dns_resolver_t *res = fctx->res;
  dns_db_t *db = res->view != nullptr ? res->view->cachedb : nullptr;
  if (db == nullptr) return UMO_R_NOTFOUND;
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_findnode(db, owner, true, &node);
  if (r != UMO_R_SUCCESS) return r;
  rds->trust = trust;
  rds->ttl = cap_ttl(res, rds->ttl);
  r = dns_db_addrdataset(db, node, nullptr, fctx->now, rds, 0, added);
  if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
  if (nodep != nullptr && r == UMO_R_SUCCESS) *nodep = node;
  else dns_db_detachnode(db, &node);
  return r;
}

dns_rdataset_t *find_sig(dns_name_t *name, dns_rdatatype_t covers) {
  for (dns_rdataset_t *s = UMO_LIST_HEAD(name->list); s != nullptr; s = UMO_LIST_NEXT(s, link))
    if (s->type == dns_rdatatype_rrsig && s->covers == covers) return s;
  return nullptr;
}

// Caches the rdataset (and its signatures) as the context's answer.
umo_result_t cache_answer(FetchCtx *fctx, dns_name_t *owner, dns_rdataset_t *rds,
                          dns_trust_t trust, umo_result_t result) {
  dns_resolver_t *res = fctx->res;
  unbind(&fctx->rds);
  unbind(&fctx->sigrds);
  if (fctx->node != nullptr) dns_db_detachnode(fctx->db, &fctx->node);
  if (fctx->db != nullptr) dns_db_detach(&fctx->db);
  // A zero TTL still answers the clients waiting now, so it is kept for a
  // second; with zero-no-soa-ttl an SOA answered with TTL 0 stays at 0 and dies
  // in the cache at once.
  bool keepzero = res->zerononsoattl && rds->type == dns_rdatatype_soa;
  if (rds->ttl == 0 && !keepzero) rds->ttl = 1;
  fctx->atrust = trust;
  if (view_validates(res)) trust = dns_trust_pending_answer;
  // The signatures go in first: a reader on another thread that finds the set
  // finds them with it (a validator that found a key set without its
  // signatures would call the zone bogus).
  if (dns_rdataset_t *sig = find_sig(owner, rds->type)) {
    if (sig->ttl == 0) sig->ttl = 1;
    (void)cache_rdataset(fctx, owner, sig, trust, &fctx->sigrds, nullptr);
  }
  dns_dbnode_t *node = nullptr;
  umo_result_t r = cache_rdataset(fctx, owner, rds, trust, &fctx->rds, &node);
  if (r != UMO_R_SUCCESS) {
    unbind(&fctx->sigrds);
    return r;
  }
  dns_db_attach(res->view->cachedb, &fctx->db);
  fctx->node = node;
  dns_name_copy(owner, dns_fixedname_name(&fctx->ffound));
  fctx->result = result;
  return UMO_R_SUCCESS;
}

// The rest of a section: records at or below the zone we asked, cached with the
// trust given (types filter: 0 any).
void cache_section(FetchCtx *fctx, dns_message_t *msg, int section, dns_trust_t trust,
                   dns_rdatatype_t only, dns_rdataset_t *skip) {
  for (umo_result_t r = dns_message_firstname(msg, section); r == UMO_R_SUCCESS;
       r = dns_message_nextname(msg, section)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    if (!fctx->forwarding && !dns_name_issubdomain(name, fctx->domain())) continue;
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
         rds = UMO_LIST_NEXT(rds, link)) {
      if (rds == skip || rds->type == dns_rdatatype_rrsig) continue;
      if (only != 0 && rds->type != only) continue;
      if (only == 0 && section == DNS_SECTION_ADDITIONAL && rds->type != dns_rdatatype_a &&
          rds->type != dns_rdatatype_aaaa)
        continue;
      // Signatures first, as for the answer.
      if (dns_rdataset_t *sig = find_sig(name, rds->type))
        (void)cache_rdataset(fctx, name, sig, trust, nullptr, nullptr);
      (void)cache_rdataset(fctx, name, rds, trust, nullptr, nullptr);
    }
  }
}

umo_result_t cache_negative(FetchCtx *fctx, dns_message_t *msg, bool nxdomain) {
  dns_resolver_t *res = fctx->res;
  if (res->view == nullptr || res->view->cachedb == nullptr) return UMO_R_NOTFOUND;
  // The proof: the SOA and the NSEC / NSEC3 records (with signatures) of the
  // zone we asked.
  for (umo_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY); r == UMO_R_SUCCESS;
       r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &name);
    if (!fctx->forwarding && !dns_name_issubdomain(name, fctx->domain())) continue;
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
         rds = UMO_LIST_NEXT(rds, link)) {
      dns_rdatatype_t t = rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
      if (t == dns_rdatatype_soa || t == dns_rdatatype_nsec || t == dns_rdatatype_nsec3) {
        rds->attributes |= DNS_RDATASETATTR_NCACHE;
        // A forwarder's denial is not authoritative but still what we asked.
        if (rds->trust == 0)
          rds->trust = (msg->flags & DNS_MESSAGEFLAG_AA) ? dns_trust_authauthority
                                                         : dns_trust_answer;
        // Unvalidated (CD) on a validating view: the denial stays pending.
        if (view_validates(res) && !want_validation(fctx))
          rds->trust = dns_trust_pending_answer;
      }
    }
  }
  unbind(&fctx->rds);
  unbind(&fctx->sigrds);
  if (fctx->node != nullptr) dns_db_detachnode(fctx->db, &fctx->node);
  if (fctx->db != nullptr) dns_db_detach(&fctx->db);
  dns_db_t *db = res->view->cachedb;
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_findnode(db, fctx->name(), true, &node);
  if (r != UMO_R_SUCCESS) return r;
  // zero-no-soa-ttl: a denial of an SOA question answers the clients waiting
  // now and is not kept.
  dns_ttl_t maxttl = res->view->maxncachettl;
  if (res->zerononsoattl && fctx->type == dns_rdatatype_soa) maxttl = 0;
  r = dns_ncache_add(msg, db, node, nxdomain ? dns_rdatatype_t(dns_rdatatype_any) : fctx->type,
                     fctx->now, maxttl, &fctx->rds);
  if (r == DNS_R_UNCHANGED) r = UMO_R_SUCCESS;
  if (r != UMO_R_SUCCESS) {
    dns_db_detachnode(db, &node);
    return r;
  }
  dns_db_attach(db, &fctx->db);
  fctx->node = node;
  dns_name_copy(fctx->name(), dns_fixedname_name(&fctx->ffound));
  // What the cache kept decides: better positive data may have stayed.
  if (dns_rdataset_isassociated(&fctx->rds) &&
      (fctx->rds.attributes & DNS_RDATASETATTR_NEGATIVE) == 0)
    fctx->result = UMO_R_SUCCESS;
  else
    fctx->result = nxdomain ? DNS_R_NCACHENXDOMAIN : DNS_R_NCACHENXRRSET;
  return UMO_R_SUCCESS;
}

// --- Validation ------------------------------------------------------------------

bool want_validation(FetchCtx *fctx) {
  if (fctx->options & DNS_FETCHOPT_NOVALIDATE) return false;
  return view_validates(fctx->res);
}

#ifdef RESOLVER_HAVE_VALIDATOR
void validated(umo_task_t *, umo_event_t *ev) {
  auto *vev = reinterpret_cast<dns_validatorevent_t *>(ev);
  auto *fctx = static_cast<FetchCtx *>(ev->ev_arg);
  dns_resolver_t *res = fctx->res;
  umo_result_t vr = vev->result;
  bool secure = vev->secure;
  umo_event_free(&ev);
  fctx->outstanding--;
  dns_validator_destroy(&fctx->validator);
  dns_message_t *msg = fctx->valmsg;
  fctx->valmsg = nullptr;
  if (fctx->done) {
    if (msg != nullptr) dns_message_destroy(&msg);
    fctx_tryfree(fctx);
    return;
  }
  umo_result_t result = fctx->valresult;
  if (vr == UMO_R_SUCCESS) {
    inc(res, dns_resstatscounter_valsuccess);
    fctx_log(fctx, UMO_LOG_DEBUG(3), "validated: %s", secure ? "secure" : "insecure");
    if (fctx->valnegative) {
      inc(res, dns_resstatscounter_valnegsuccess);
      bool nx = result == DNS_R_NCACHENXDOMAIN;
      if (cache_negative(fctx, msg, nx) != UMO_R_SUCCESS) result = DNS_R_SERVFAIL;
      else result = fctx->result;
    } else if (!secure && dns_rdataset_isassociated(&fctx->rds)) {
      // Provably insecure: the data is as good as any unsigned answer.
      dns_rdataset_settrust(&fctx->rds, fctx->atrust);
      if (dns_rdataset_isassociated(&fctx->sigrds))
        dns_rdataset_settrust(&fctx->sigrds, fctx->atrust);
    }
  } else {
    inc(res, dns_resstatscounter_valfail);
    fctx_log(fctx, UMO_LOG_DEBUG(3), "validation failed: %s", umo_result_totext(vr));
    // Bogus: the data stays pending in the cache (only CD queries see it).
    result = vr == UMO_R_CANCELED ? vr : DNS_R_SERVFAIL;
    unbind(&fctx->rds);
    unbind(&fctx->sigrds);
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  fctx_done(fctx, result);
}
#endif

// Hands the answer on, through the validator when the view validates. msg is
// the response (taken over for negative answers that must be validated).
void answer_ready(FetchCtx *fctx, umo_result_t result, dns_message_t **msgp, bool negative) {
#ifdef RESOLVER_HAVE_VALIDATOR
  if (want_validation(fctx)) {
    dns_resolver_t *res = fctx->res;
    inc(res, dns_resstatscounter_val);
    fctx->valresult = result;
    dns_rdataset_t *rds = negative ? nullptr : &fctx->rds;
    dns_rdataset_t *sig = !negative && dns_rdataset_isassociated(&fctx->sigrds) ? &fctx->sigrds
                                                                               : nullptr;
    // The response goes along: a negative answer is proved from it, and a
    // wildcard expansion needs its proof that the name itself does not exist.
    fctx->valnegative = negative;
    if (msgp != nullptr && *msgp != nullptr) {
      fctx->valmsg = *msgp;
      *msgp = nullptr;
    }
    dns_name_t *vname = dns_fixedname_name(&fctx->ffound);
    dns_rdatatype_t vtype = negative ? fctx->type : fctx->rds.type;
    umo_result_t r = dns_validator_create(res->view, vname, vtype, rds, sig, fctx->valmsg, 0,
                                          fctx->task, validated, fctx, &fctx->validator);
    if (r == UMO_R_SUCCESS) {
      fctx->outstanding++;
      return;
    }
    if (fctx->valmsg != nullptr) {
      *msgp = fctx->valmsg;
      fctx->valmsg = nullptr;
    }
    inc(res, dns_resstatscounter_valfail);
    fctx_log(fctx, UMO_LOG_DEBUG(3), "cannot start validation: %s", umo_result_totext(r));
    fctx_done(fctx, DNS_R_SERVFAIL);
    return;
  }
#else
  (void)negative;
#endif
  (void)msgp;
  fctx_done(fctx, result);
}

// --- Responses -------------------------------------------------------------------

void count_rtt(dns_resolver_t *res, uint64_t us) {
  uint64_t ms = us / 1000;
  int c = ms < 10    ? dns_resstatscounter_queryrtt0
          : ms < 100  ? dns_resstatscounter_queryrtt1
          : ms < 500  ? dns_resstatscounter_queryrtt2
          : ms < 800  ? dns_resstatscounter_queryrtt3
          : ms < 1600 ? dns_resstatscounter_queryrtt4
                      : dns_resstatscounter_queryrtt5;
  inc(res, c);
}

void mark_lame(FetchCtx *fctx) {
  dns_resolver_t *res = fctx->res;
  inc(res, dns_resstatscounter_lame);
  if (dns_lctx != nullptr && umo_log_wouldlog(dns_lctx, UMO_LOG_DEBUG(3))) {
    char dbuf[1024];
    dns_name_format(fctx->domain(), dbuf, sizeof(dbuf));
    fctx_log(fctx, UMO_LOG_DEBUG(3), "lame server %s for '%s'", server_text(fctx->cur_ai).c_str(),
             dbuf);
  }
  if (res->lamettl == 0 || res->view == nullptr || res->view->adb == nullptr) return;
  (void)dns_adb_marklame(res->view->adb, fctx->cur_ai, fctx->domain(), fctx->type,
                         fctx->now + res->lamettl);
}

// Follows a referral to `cut`; false when it is no step down (lame server).
bool follow_referral(FetchCtx *fctx, dns_message_t *msg, dns_name_t *cut, dns_rdataset_t *ns) {
  if (!dns_name_issubdomain(cut, fctx->domain()) || dns_name_equal(cut, fctx->domain()))
    return false;
  if (!dns_name_issubdomain(fctx->name(), cut)) return false;
  if (++fctx->referrals > kMaxReferrals) {
    fctx_done(fctx, DNS_R_SERVFAIL);
    return true;
  }
  dns_rdataset_t added;
  dns_rdataset_init(&added);
  umo_result_t r = cache_rdataset(fctx, cut, ns, dns_trust_glue, &added, nullptr);
  // Glue: addresses of names inside the zone we asked, which that zone's
  // servers may speak for. Anything else in the additional section is ignored.
  cache_section(fctx, msg, DNS_SECTION_ADDITIONAL, dns_trust_glue, 0, nullptr);
  unbind(&fctx->nameservers);
  if (r == UMO_R_SUCCESS && dns_rdataset_isassociated(&added))
    dns_rdataset_clone(&added, &fctx->nameservers);
  else
    dns_rdataset_clone(ns, &fctx->nameservers);  // message-bound: valid while msg lives
  unbind(&added);
  dns_name_copy(cut, fctx->domain());
  // Without a cache the NS set stays bound to the message; keep the addresses
  // from it now.
  get_addresses(fctx);
  if (!dns_rdataset_isassociated(&added) && r != UMO_R_SUCCESS) unbind(&fctx->nameservers);
  return true;
}

void handle_response(FetchCtx *fctx, dns_message_t **msgp) {
  dns_message_t *msg = *msgp;
  dns_resolver_t *res = fctx->res;
  const dns_name_t *qname = fctx->name();
  bool aa = (msg->flags & DNS_MESSAGEFLAG_AA) != 0;
  dns_trust_t atrust = aa ? dns_trust_authanswer : dns_trust_answer;

  // Answer section: the data, a CNAME at the name, or a DNAME above it.
  dns_name_t *owner = nullptr;
  dns_rdataset_t *answer = nullptr;
  umo_result_t kind = UMO_R_SUCCESS;
  for (umo_result_t r = dns_message_firstname(msg, DNS_SECTION_ANSWER);
       r == UMO_R_SUCCESS && answer == nullptr; r = dns_message_nextname(msg, DNS_SECTION_ANSWER)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
    if (!fctx->forwarding && !dns_name_issubdomain(name, fctx->domain())) continue;
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
         rds = UMO_LIST_NEXT(rds, link)) {
      if (dns_name_equal(name, qname)) {
        if (rds->type == fctx->type ||
            (fctx->type == dns_rdatatype_any && rds->type != dns_rdatatype_rrsig)) {
          answer = rds;
          kind = UMO_R_SUCCESS;
          break;
        }
        if (rds->type == dns_rdatatype_cname && fctx->type != dns_rdatatype_cname) {
          answer = rds;
          kind = DNS_R_CNAME;
          break;
        }
      } else if (rds->type == dns_rdatatype_dname && dns_name_issubdomain(qname, name) &&
                 fctx->type != dns_rdatatype_dname) {
        answer = rds;
        kind = DNS_R_DNAME;
        break;
      }
    }
    if (answer != nullptr) owner = name;
  }
  if (answer != nullptr) {
    umo_result_t r = cache_answer(fctx, owner, answer, atrust, kind);
    if (r != UMO_R_SUCCESS) {
      fctx_done(fctx, DNS_R_SERVFAIL);
      return;
    }
    // The rest of the chain and the zone's NS set, for later questions.
    cache_section(fctx, msg, DNS_SECTION_ANSWER,
                  view_validates(res) ? dns_trust_t(dns_trust_pending_answer) : atrust, 0, answer);
    // Nobody validates the NS set beside an answer: on a validating view it must
    // not become an answer of its own (a question for it fetches it afresh).
    dns_trust_t nstrust = view_validates(res) ? dns_trust_t(dns_trust_pending_additional)
                          : aa                ? dns_trust_t(dns_trust_authauthority)
                                              : dns_trust_t(dns_trust_glue);
    cache_section(fctx, msg, DNS_SECTION_AUTHORITY, nstrust, dns_rdatatype_ns, nullptr);
    cache_section(fctx, msg, DNS_SECTION_ADDITIONAL, dns_trust_additional, 0, nullptr);
    answer_ready(fctx, kind, msgp, false);
    return;
  }

  // No answer: a negative answer or a referral.
  dns_name_t *soaname = nullptr, *nsname = nullptr;
  dns_rdataset_t *nsset = nullptr;
  for (umo_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY); r == UMO_R_SUCCESS;
       r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &name);
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
         rds = UMO_LIST_NEXT(rds, link)) {
      if (rds->type == dns_rdatatype_soa) soaname = name;
      if (rds->type == dns_rdatatype_ns && nsset == nullptr) {
        nsname = name;
        nsset = rds;
      }
    }
  }
  bool nxdomain = msg->rcode == dns_rcode_nxdomain;
  if (nxdomain) inc(res, dns_resstatscounter_nxdomain);
  // Some servers put the zone's own NS set beside an authoritative "no data".
  bool nodata_ns = aa && nsname != nullptr && dns_name_equal(nsname, fctx->domain());
  if (nxdomain || soaname != nullptr || nsset == nullptr || nodata_ns) {
    if (soaname != nullptr && !fctx->forwarding && !dns_name_issubdomain(soaname, fctx->domain()) &&
        !dns_name_issubdomain(fctx->domain(), soaname)) {
      // A denial from a zone we did not ask about.
      mark_lame(fctx);
      query_next(fctx);
      return;
    }
    if (!nxdomain && soaname == nullptr && !aa && !fctx->forwarding) {
      // Neither data nor a denial nor a referral: nothing to learn here.
      mark_lame(fctx);
      query_next(fctx);
      return;
    }
    if (want_validation(fctx)) {
      fctx->result = nxdomain ? DNS_R_NCACHENXDOMAIN : DNS_R_NCACHENXRRSET;
      dns_name_copy(qname, dns_fixedname_name(&fctx->ffound));
      answer_ready(fctx, fctx->result, msgp, true);
      return;
    }
    umo_result_t r = cache_negative(fctx, msg, nxdomain);
    if (r != UMO_R_SUCCESS) {
      fctx_done(fctx, DNS_R_SERVFAIL);
      return;
    }
    answer_ready(fctx, fctx->result, msgp, false);
    return;
  }

  // A referral.
  if (fctx->forwarding) {
    // A forwarder that does not recurse. With "first", resolve ourselves.
    if (fctx->fwdpolicy == dns_fwdpolicy_first && !(fctx->options & DNS_FETCHOPT_FORWARDONLY)) {
      fctx->forwarding = false;
      start_iteration(fctx);
      return;
    }
    query_next(fctx);
    return;
  }
  if (!follow_referral(fctx, msg, nsname, nsset)) {
    mark_lame(fctx);
    query_next(fctx);
    return;
  }
  if (!fctx->done) query_next(fctx);
}

void query_done(umo_task_t *, umo_event_t *ev) {
  auto *fctx = static_cast<FetchCtx *>(ev->ev_arg);
  auto *rev = reinterpret_cast<dns_requestevent_t *>(ev);
  umo_result_t result = rev->result;
  dns_request_t *req = fctx->request;
  fctx->request = nullptr;
  umo_event_free(&ev);
  dns_resolver_t *res = fctx->res;
  if (fctx->done) {
    dns_request_destroy(&req);
    fctx_tryfree(fctx);
    return;
  }
  umo_stdtime_get(&fctx->now);
  dns_adbaddrinfo_t *ai = fctx->cur_ai;
  dns_adb_t *adb = res->view != nullptr ? res->view->adb : nullptr;
  umo_time_t now;
  umo_time_now(&now);
  uint64_t rtt = umo_time_microdiff(&now, &fctx->sent_at);

  if (result != UMO_R_SUCCESS) {
    dns_request_destroy(&req);
    bool shutting;
    {
      std::lock_guard<std::mutex> g(res->lock);
      shutting = res->shutting;
    }
    if (shutting || result == UMO_R_CANCELED || result == UMO_R_SHUTTINGDOWN) {
      // The request manager went away under the query: the resolver is
      // stopping, which is a cancel for the waiting clients, not a failure.
      fctx_done(fctx, UMO_R_CANCELED);
      return;
    }
    fctx_log(fctx, UMO_LOG_DEBUG(3), "no response from %s%s: %s", server_text(ai).c_str(),
             fctx->cur_tcp ? " (TCP)" : "", umo_result_totext(result));
    if (result == UMO_R_TIMEDOUT) {
      inc(res, dns_resstatscounter_querytimeout);
      fctx->timeouts++;
      if (!fctx->cur_edns && !fctx->cur_tcp) {
        // Silent in plain DNS as well (the EDNS try, if any, came first).
        fctx_log(fctx, UMO_LOG_DEBUG(3), "%s unreachable: not asked for %u seconds",
                 server_text(ai).c_str(), kUnreachableSeconds);
        std::lock_guard<std::mutex> g(res->lock);
        res->unreachable[server_text(ai)] = fctx->now + kUnreachableSeconds;
      }
      if (adb != nullptr) {
        // A server that does not answer goes to the back of the queue.
        dns_adb_adjustsrtt(adb, ai, std::max<unsigned int>(ai->srtt * 2, 1000000) , 10);
        if (fctx->cur_edns && !(ai->flags & DNS_ADBADDR_EDNS512))
          dns_adb_changeflags(adb, ai, DNS_ADBADDR_EDNS512, DNS_ADBADDR_EDNS512);
      }
    } else {
      inc(res, dns_resstatscounter_othererror);
    }
    inc(res, dns_resstatscounter_retry);  // the question goes out again
    query_next(fctx);
    return;
  }
  bool tcp_used = dns_request_usedtcp(req);
  if (tcp_used && !fctx->cur_tcp) inc(res, dns_resstatscounter_truncated);
  inc(res, is_v6(&ai->sockaddr) ? dns_resstatscounter_responsev6 : dns_resstatscounter_responsev4);
  count_rtt(res, rtt);
  if (adb != nullptr) dns_adb_adjustsrtt(adb, ai, static_cast<unsigned int>(rtt), 3);

  dns_message_t *msg = nullptr;
  dns_message_create(res->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  umo_result_t r = dns_request_getresponse(req, msg, 0);
  dns_request_destroy(&req);
  if (r != UMO_R_SUCCESS) {
    inc(res, dns_resstatscounter_formerr);
    fctx_log(fctx, UMO_LOG_DEBUG(3), "unparsable response from %s: %s",
             server_text(ai).c_str(), umo_result_totext(r));
    dns_message_destroy(&msg);
    query_next(fctx);
    return;
  }
  if (msg->opcode != dns_opcode_query) {
    inc(res, dns_resstatscounter_othererror);
    dns_message_destroy(&msg);
    query_next(fctx);
    return;
  }
  switch (msg->rcode) {
    case dns_rcode_noerror:
    case dns_rcode_nxdomain:
      handle_response(fctx, &msg);
      break;
    case dns_rcode_formerr:
    case dns_rcode_notimp:
      if (fctx->cur_edns) {
        // The server does not know EDNS: ask it again in plain DNS.
        inc(res, dns_resstatscounter_edns0fail);
        if (adb != nullptr) dns_adb_changeflags(adb, ai, DNS_ADBADDR_NOEDNS0, DNS_ADBADDR_NOEDNS0);
        fctx->tried.erase(ai->entry);
        query_next(fctx);
        break;
      }
      inc(res, msg->rcode == dns_rcode_formerr ? dns_resstatscounter_formerr
                                               : dns_resstatscounter_othererror);
      query_next(fctx);
      break;
    case dns_rcode_servfail:
      inc(res, dns_resstatscounter_servfail);
      dns_resolver_addbadcache(res, fctx->name(), fctx->type, &ai->sockaddr, 30);
      query_next(fctx);
      break;
    case dns_rcode_refused:
    default:
      inc(res, dns_resstatscounter_othererror);
      if (msg->rcode == dns_rcode_refused) mark_lame(fctx);
      query_next(fctx);
      break;
  }
  if (msg != nullptr) dns_message_destroy(&msg);
}

// --- Starting --------------------------------------------------------------------

void start_iteration(FetchCtx *fctx) {
  dns_resolver_t *res = fctx->res;
  if (res->view == nullptr) {
    fctx_done(fctx, UMO_R_SHUTTINGDOWN);
    return;
  }
  // DS lives in the parent zone.
  dns_name_t parent;
  const dns_name_t *lookup = fctx->name();
  if (fctx->type == dns_rdatatype_ds && dns_name_countlabels(lookup) > 1) {
    dns_name_init(&parent, nullptr);
    dns_name_getlabelsequence(lookup, 1, dns_name_countlabels(lookup) - 1, &parent);
    lookup = &parent;
  }
  unbind(&fctx->nameservers);
  umo_result_t r = dns_view_findzonecut(res->view, lookup, fctx->domain(), fctx->now, 0, true,
                                        &fctx->nameservers, nullptr);
  if (r != UMO_R_SUCCESS) {
    fctx_done(fctx, DNS_R_SERVFAIL);
    return;
  }
  fctx->have_domain = true;
  if (dns_name_equal(fctx->domain(), dns_rootname) &&
      !(fctx->type == dns_rdatatype_ns && dns_name_equal(fctx->name(), dns_rootname)))
    dns_resolver_prime(res);
  get_addresses(fctx);
  query_next(fctx);
}

void fctx_start(umo_task_t *, umo_event_t *ev) {
  auto *fctx = static_cast<FetchCtx *>(ev->ev_arg);
  umo_event_free(&ev);
  fctx->outstanding--;
  if (fctx->done) {
    fctx_tryfree(fctx);
    return;
  }
  dns_resolver_t *res = fctx->res;
  umo_stdtime_get(&fctx->now);
  if (res->view == nullptr) {
    fctx_done(fctx, UMO_R_SHUTTINGDOWN);
    return;
  }
  // Forwarders: the caller's, or the table's for the closest enclosing domain.
  if (fctx->forwarders.empty() && res->view->fwdtable != nullptr) {
    dns_forwarders_t *fwd = nullptr;
    dns_fixedname_t ffwd;
    dns_name_t *fwdname = dns_fixedname_init(&ffwd);
    umo_result_t r = dns_fwdtable_find2(res->view->fwdtable, fctx->name(), fwdname, &fwd);
    if ((r == UMO_R_SUCCESS || r == DNS_R_PARTIALMATCH) && fwd->fwdpolicy != dns_fwdpolicy_none) {
      fctx->fwdpolicy = fwd->fwdpolicy;
      for (umo_sockaddr_t *sa = UMO_LIST_HEAD(fwd->addrs); sa != nullptr;
           sa = UMO_LIST_NEXT(sa, link))
        fctx->forwarders.push_back(*sa);
      dns_name_copy(fwdname, fctx->domain());
    }
  }
  if (!fctx->forwarders.empty()) {
    fctx->forwarding = true;
    get_addresses(fctx);
    query_next(fctx);
    return;
  }
  if (fctx->options & DNS_FETCHOPT_FORWARDONLY) {
    fctx_done(fctx, DNS_R_SERVFAIL);
    return;
  }
  if (fctx->have_domain && dns_rdataset_isassociated(&fctx->nameservers)) {
    get_addresses(fctx);
    query_next(fctx);
    return;
  }
  start_iteration(fctx);
}

void fctx_timeout(umo_task_t *, umo_event_t *ev) {
  auto *fctx = static_cast<FetchCtx *>(ev->ev_arg);
  umo_event_free(&ev);
  if (fctx->done) return;
  fctx_done(fctx, UMO_R_TIMEDOUT);
}

// Posted when every client left: stop on the context's own task.
void fctx_stop(umo_task_t *, umo_event_t *ev) {
  auto *fctx = static_cast<FetchCtx *>(ev->ev_arg);
  umo_event_free(&ev);
  fctx->outstanding--;
  bool stop;
  {
    std::lock_guard<std::mutex> g(fctx->res->lock);
    fctx->stopping = false;
    stop = fctx->clients.empty() || fctx->res->shutting;
  }
  if (stop && !fctx->done) fctx_done(fctx, UMO_R_CANCELED);
  else fctx_tryfree(fctx);
}

// res->lock held.
void post_stop(FetchCtx *fctx) {
  if (fctx->stopping) return;
  fctx->stopping = true;
  fctx->outstanding++;  // decremented on the context's task
  umo_event_t *ev = new_event(fctx->res, fctx, UMO_EVENTCLASS_DNS + 0x22, fctx_stop, fctx);
  umo_task_send(fctx->task, &ev);
}

void prime_done(umo_task_t *, umo_event_t *ev) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(ev);
  auto *res = static_cast<dns_resolver_t *>(ev->ev_arg);
  dns_fetch_t *fetch = fev->fetch;
  if (fev->rdataset != nullptr) {
    unbind(fev->rdataset);
    delete fev->rdataset;
  }
  if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
  if (fev->db != nullptr) dns_db_detach(&fev->db);
  umo_result_t r = fev->result;
  umo_event_free(&ev);
  dns_resolver_destroyfetch(&fetch);
  {
    std::lock_guard<std::mutex> g(res->lock);
    // Prime again next time if this one failed.
    if (r != UMO_R_SUCCESS) res->priming = false;
  }
  dns_resolver_detach(&res);  // the priming fetch's reference
}

}  // namespace

// --- Public: life cycle ------------------------------------------------------------

umo_result_t dns_resolver_create(dns_view_t *view, umo_taskmgr_t *taskmgr, unsigned int ntasks,
                                 unsigned int, umo_socketmgr_t *socketmgr,
                                 umo_timermgr_t *timermgr, unsigned int options,
                                 dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                 dns_dispatch_t *dispatchv6, dns_resolver_t **resp) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(taskmgr != nullptr && socketmgr != nullptr && timermgr != nullptr);
  REQUIRE(dispatchmgr != nullptr && (dispatchv4 != nullptr || dispatchv6 != nullptr));
  REQUIRE(resp != nullptr && *resp == nullptr);
  if (ntasks == 0) ntasks = 1;
  auto *res = new dns_resolver;
  umo_mem_attach(view->mctx, &res->mctx);
  res->rdclass = view->rdclass;
  res->taskmgr = taskmgr;
  res->timermgr = timermgr;
  res->socketmgr = socketmgr;
  res->dispatchmgr = dispatchmgr;
  res->options = options;
  if (dispatchv4 != nullptr) dns_dispatch_attach(dispatchv4, &res->dispatchv4);
  if (dispatchv6 != nullptr) dns_dispatch_attach(dispatchv6, &res->dispatchv6);
  umo_result_t r = UMO_R_SUCCESS;
  for (unsigned int i = 0; i < ntasks && r == UMO_R_SUCCESS; i++) {
    umo_task_t *t = nullptr;
    r = umo_task_create(taskmgr, 0, &t);
    if (r == UMO_R_SUCCESS) {
      umo_task_setname(t, "res", res);
      res->tasks.push_back(t);
    }
  }
  if (r == UMO_R_SUCCESS)
    r = dns_requestmgr_create(res->mctx, timermgr, socketmgr, taskmgr, dispatchmgr,
                              res->dispatchv4, res->dispatchv6, &res->requestmgr);
  if (r != UMO_R_SUCCESS) {
    resolver_free(res);
    return r;
  }
  dns_view_weakattach(view, &res->view);
  *resp = res;
  return UMO_R_SUCCESS;
}

void dns_resolver_freeze(dns_resolver_t *res) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  res->frozen = true;
}

void dns_resolver_prime(dns_resolver_t *res) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  {
    std::lock_guard<std::mutex> g(res->lock);
    if (res->priming || res->shutting) return;
    res->priming = true;
  }
  auto *rds = new dns_rdataset_t;
  dns_rdataset_init(rds);
  dns_fetch_t *fetch = nullptr;
  // The fetch's event comes back to the resolver: keep it alive until then.
  dns_resolver_t *ref = nullptr;
  dns_resolver_attach(res, &ref);
  umo_result_t r = dns_resolver_createfetch(res, dns_rootname, dns_rdatatype_ns, nullptr, nullptr,
                                            nullptr, 0, res->tasks[0], prime_done, ref, rds,
                                            nullptr, &fetch);
  if (r != UMO_R_SUCCESS) {
    dns_resolver_detach(&ref);
    delete rds;
    std::lock_guard<std::mutex> g(res->lock);
    res->priming = false;
  }
}

void dns_resolver_shutdown(dns_resolver_t *res) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  std::vector<umo_event_t *> events;
  dns_view_t *dropview = nullptr;
  {
    std::lock_guard<std::mutex> g(res->lock);
    if (res->shutting) return;
    res->shutting = true;
    for (auto &[k, fctx] : res->table) post_stop(fctx);
    shutdown_check(res, events, &dropview);
  }
  if (res->requestmgr != nullptr) dns_requestmgr_shutdown(res->requestmgr);
  for (umo_event_t *e : events) {
    umo_task_t *t = static_cast<umo_task_t *>(e->ev_sender);
    e->ev_sender = res;
    umo_task_sendanddetach(&t, &e);
  }
  if (dropview != nullptr) dns_view_weakdetach(&dropview);
}

void dns_resolver_whenshutdown(dns_resolver_t *res, umo_task_t *task, umo_event_t **eventp) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  REQUIRE(eventp != nullptr && *eventp != nullptr);
  umo_task_t *t = nullptr;
  umo_task_attach(task, &t);
  std::unique_lock<std::mutex> g(res->lock);
  if (res->done_shutdown) {
    g.unlock();
    (*eventp)->ev_sender = res;
    umo_task_sendanddetach(&t, eventp);
    return;
  }
  (*eventp)->ev_sender = t;  // the task to post to, until then
  res->whenshutdown.push_back(*eventp);
  *eventp = nullptr;
}

void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp) {
  REQUIRE(source != nullptr && source->magic == DNS_RESOLVER_MAGIC);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1);
  *targetp = source;
}

void dns_resolver_detach(dns_resolver_t **resp) {
  REQUIRE(resp != nullptr && *resp != nullptr && (*resp)->magic == DNS_RESOLVER_MAGIC);
  dns_resolver_t *res = *resp;
  *resp = nullptr;
  if (res->refs.fetch_sub(1) != 1) return;
  dns_view_t *dropview = nullptr;
  {
    std::lock_guard<std::mutex> g(res->lock);
    if (res->nfctx != 0) {
      // The contexts still finishing free the resolver after the last of them.
      res->freeme = true;
      return;
    }
    dropview = res->view;
    res->view = nullptr;
  }
  if (dropview != nullptr) dns_view_weakdetach(&dropview);
  resolver_free(res);
}

// --- Public: fetches ---------------------------------------------------------------

umo_result_t dns_resolver_createfetch2(dns_resolver_t *res, const dns_name_t *name,
                                       dns_rdatatype_t type, const dns_name_t *domain,
                                       dns_rdataset_t *nameservers,
                                       dns_forwarders_t *forwarders,
                                       const umo_sockaddr_t *client, dns_messageid_t id,
                                       unsigned int options, umo_task_t *task,
                                       umo_taskaction_t action, void *arg,
                                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                       dns_fetch_t **fetchp) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  REQUIRE(DNS_NAME_VALID(name) && task != nullptr && action != nullptr);
  REQUIRE(rdataset != nullptr && !dns_rdataset_isassociated(rdataset));
  REQUIRE(sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset));
  REQUIRE(fetchp != nullptr && *fetchp == nullptr);
  REQUIRE(nameservers == nullptr || domain != nullptr);

  std::string key = key_of(name);
  key.push_back(static_cast<char>(type >> 8));
  key.push_back(static_cast<char>(type & 0xff));
  unsigned int keyopts = options & (DNS_FETCHOPT_TCP | DNS_FETCHOPT_RECURSIVE |
                                    DNS_FETCHOPT_NOEDNS0 | DNS_FETCHOPT_FORWARDONLY |
                                    DNS_FETCHOPT_NOVALIDATE | DNS_FETCHOPT_EDNS512);
  key.append(reinterpret_cast<const char *>(&keyopts), sizeof(keyopts));
  bool shared = !(options & DNS_FETCHOPT_UNSHARED) && nameservers == nullptr &&
                forwarders == nullptr;

  std::lock_guard<std::mutex> g(res->lock);
  if (res->shutting) return UMO_R_SHUTTINGDOWN;
  FetchCtx *fctx = nullptr;
  if (shared) {
    auto it = res->table.find(key);
    if (it != res->table.end()) fctx = it->second;
  }
  if (fctx != nullptr) {
    if (client != nullptr) {
      for (dns_fetch_t *f : fctx->clients)
        if (f->hasclient && f->id == id && umo_sockaddr_equal(&f->client, client))
          return DNS_R_DUPLICATE;
    }
    // clients-per-query bounds the clients waiting on one query. The library's
    // own fetches (a validator's key and DS sets, addresses, priming) name no
    // client and always join: dropping them would fail every validation that
    // needs a zone's keys while more than that many clients ask below it.
    if (client != nullptr && res->spillat > 0 && clientcount(fctx) >= res->spillat) {
      fctx->spilled = true;
      return DNS_R_DROP;
    }
  } else {
    fctx = new FetchCtx;
    fctx->res = res;
    if (!shared) key.append("#" + std::to_string(++res->unshared));
    fctx->key = key;
    dns_name_copy(name, dns_fixedname_init(&fctx->fname));
    dns_fixedname_init(&fctx->fdomain);
    dns_fixedname_init(&fctx->ffound);
    dns_rdataset_init(&fctx->nameservers);
    dns_rdataset_init(&fctx->rds);
    dns_rdataset_init(&fctx->sigrds);
    fctx->type = type;
    fctx->options = options;
    fctx->task = res->tasks[dns_name_hash(name, false) % res->tasks.size()];
    if (domain != nullptr && nameservers != nullptr && dns_rdataset_isassociated(nameservers)) {
      dns_name_copy(domain, fctx->domain());
      dns_rdataset_clone(nameservers, &fctx->nameservers);
      fctx->have_domain = true;
    }
    if (forwarders != nullptr) {
      fctx->fwdpolicy = forwarders->fwdpolicy == dns_fwdpolicy_none ? dns_fwdpolicy_first
                                                                     : forwarders->fwdpolicy;
      for (umo_sockaddr_t *sa = UMO_LIST_HEAD(forwarders->addrs); sa != nullptr;
           sa = UMO_LIST_NEXT(sa, link))
        fctx->forwarders.push_back(*sa);
      if (domain != nullptr) dns_name_copy(domain, fctx->domain());
      else dns_name_copy(dns_rootname, fctx->domain());
    }
    // The whole fetch is bounded in time.
    umo_interval_t iv;
    umo_interval_set(&iv, res->timeout, 0);
    umo_time_t expires;
    umo_time_nowplusinterval(&expires, &iv);
    if (umo_timer_create(res->timermgr, umo_timertype_once, &expires, nullptr, fctx->task,
                         fctx_timeout, fctx, &fctx->timer) != UMO_R_SUCCESS)
      fctx->timer = nullptr;
    res->table[key] = fctx;
    res->nfctx++;
    fctx->outstanding++;
    umo_event_t *ev = new_event(res, fctx, UMO_EVENTCLASS_DNS + 0x23, fctx_start, fctx);
    umo_task_send(fctx->task, &ev);
  }

  auto *fetch = new dns_fetch;
  fetch->res = res;
  fetch->fctx = fctx;
  umo_task_attach(task, &fetch->task);
  if (client != nullptr) {
    fetch->hasclient = true;
    fetch->client = *client;
    UMO_LINK_INIT(&fetch->client, link);
  }
  fetch->id = id;
  dns_name_copy(name, dns_fixedname_init(&fetch->qname));
  fetch->qtype = type;
  auto *ev = reinterpret_cast<dns_fetchevent_t *>(umo_event_allocate(
      res->mctx, fetch, DNS_EVENT_FETCHDONE, action, arg, sizeof(dns_fetchevent_t)));
  ev->fetch = fetch;
  ev->result = DNS_R_SERVFAIL;
  ev->qtype = type;
  ev->db = nullptr;
  ev->node = nullptr;
  ev->rdataset = rdataset;
  ev->sigrdataset = sigrdataset;
  dns_fixedname_init(&ev->foundname);
  ev->client = fetch->hasclient ? &fetch->client : nullptr;
  ev->id = id;
  fetch->event = ev;
  fctx->clients.push_back(fetch);
  *fetchp = fetch;
  return UMO_R_SUCCESS;
}

umo_result_t dns_resolver_createfetch(dns_resolver_t *res, const dns_name_t *name,
                                      dns_rdatatype_t type, const dns_name_t *domain,
                                      dns_rdataset_t *nameservers, dns_forwarders_t *forwarders,
                                      unsigned int options, umo_task_t *task,
                                      umo_taskaction_t action, void *arg,
                                      dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                      dns_fetch_t **fetchp) {
  return dns_resolver_createfetch2(res, name, type, domain, nameservers, forwarders, nullptr, 0,
                                   options, task, action, arg, rdataset, sigrdataset, fetchp);
}

void dns_resolver_cancelfetch(dns_fetch_t *fetch) {
  REQUIRE(fetch != nullptr && fetch->magic == DNS_FETCH_MAGIC);
  dns_resolver_t *res = fetch->res;
  std::lock_guard<std::mutex> g(res->lock);
  if (fetch->sent) return;
  FetchCtx *fctx = fetch->fctx;
  std::erase(fctx->clients, fetch);
  send_client(fetch, UMO_R_CANCELED, nullptr);
  if (fctx->clients.empty()) post_stop(fctx);
}

void dns_resolver_destroyfetch(dns_fetch_t **fetchp) {
  REQUIRE(fetchp != nullptr && *fetchp != nullptr && (*fetchp)->magic == DNS_FETCH_MAGIC);
  dns_fetch_t *fetch = *fetchp;
  *fetchp = nullptr;
  {
    std::lock_guard<std::mutex> g(fetch->res->lock);
    REQUIRE(fetch->sent);
  }
  fetch->magic = 0;
  delete fetch;
}

void dns_resolver_logfetch(dns_fetch_t *fetch, umo_log_t *lctx, umo_logcategory_t *category,
                           umo_logmodule_t *module, int level, bool duplicateok) {
  REQUIRE(fetch != nullptr && fetch->magic == DNS_FETCH_MAGIC);
  if (fetch->logged && !duplicateok) return;
  fetch->logged = true;
  if (lctx == nullptr) return;
  char nb[DNS_NAME_FORMATSIZE];
  dns_name_format(dns_fixedname_name(&fetch->qname), nb, sizeof(nb));
  umo_log_write(lctx, category, module, level, "fetch completed for %s/type %u: %s [queries %u]",
                nb, fetch->qtype, umo_result_totext(fetch->result), fetch->queries);
}

// --- Public: settings --------------------------------------------------------------

dns_dispatchmgr_t *dns_resolver_dispatchmgr(dns_resolver_t *res) { return res->dispatchmgr; }
dns_dispatch_t *dns_resolver_dispatchv4(dns_resolver_t *res) { return res->dispatchv4; }
dns_dispatch_t *dns_resolver_dispatchv6(dns_resolver_t *res) { return res->dispatchv6; }
umo_socketmgr_t *dns_resolver_socketmgr(dns_resolver_t *res) { return res->socketmgr; }
umo_taskmgr_t *dns_resolver_taskmgr(dns_resolver_t *res) { return res->taskmgr; }

void dns_resolver_settimeout(dns_resolver_t *res, unsigned int seconds) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  if (seconds == 0) seconds = 10;
  if (seconds > 30) seconds = 30;
  res->timeout = seconds;
}
unsigned int dns_resolver_gettimeout(dns_resolver_t *res) { return res->timeout; }
void dns_resolver_setlamettl(dns_resolver_t *res, unsigned int lame_ttl) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  res->lamettl = lame_ttl;
}
unsigned int dns_resolver_getlamettl(dns_resolver_t *res) { return res->lamettl; }
void dns_resolver_setzeronosoattl(dns_resolver_t *res, bool state) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  res->zerononsoattl = state;
}
bool dns_resolver_getzeronosoattl(dns_resolver_t *res) { return res->zerononsoattl; }
void dns_resolver_setudpsize(dns_resolver_t *res, uint16_t udpsize) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  res->udpsize = std::clamp<uint16_t>(udpsize, 512, 4096);
}
uint16_t dns_resolver_getudpsize(dns_resolver_t *res) { return res->udpsize; }

void dns_resolver_setclientsperquery(dns_resolver_t *res, uint32_t min, uint32_t max) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  std::lock_guard<std::mutex> g(res->lock);
  res->spillatmin = res->spillat = min;
  res->spillatmax = max == 0 ? 0 : std::max(min, max);
  if (max == 0) res->spillat = 0;
}
void dns_resolver_getclientsperquery(dns_resolver_t *res, uint32_t *cur, uint32_t *min,
                                     uint32_t *max) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  std::lock_guard<std::mutex> g(res->lock);
  if (cur != nullptr) *cur = res->spillat;
  if (min != nullptr) *min = res->spillatmin;
  if (max != nullptr) *max = res->spillatmax;
}

umo_result_t dns_resolver_addalternate(dns_resolver_t *res, const umo_sockaddr_t *alt,
                                       const dns_name_t *name, in_port_t port) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  REQUIRE((alt == nullptr) != (name == nullptr));
  if (alt != nullptr) {
    res->altaddrs.push_back(*alt);
    UMO_LINK_INIT(&res->altaddrs.back(), link);
  } else {
    auto &p = res->altnames.emplace_back();
    dns_name_copy(name, dns_fixedname_init(&p.first));
    p.second = port;
  }
  return UMO_R_SUCCESS;
}

void dns_resolver_setstats(dns_resolver_t *res, umo_stats_t *stats) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  if (res->stats != nullptr) umo_stats_detach(&res->stats);
  if (stats != nullptr) umo_stats_attach(stats, &res->stats);
}

void dns_resolver_reset_algorithms(dns_resolver_t *res) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  std::lock_guard<std::mutex> g(res->lock);
  res->disabled.clear();
}

umo_result_t dns_resolver_disable_algorithm(dns_resolver_t *res, const dns_name_t *name,
                                            unsigned int alg) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC && name != nullptr);
  if (alg > 255) return UMO_R_RANGE;
  std::lock_guard<std::mutex> g(res->lock);
  NameFlag &nf = res->disabled.emplace_back();
  dns_name_copy(name, dns_fixedname_init(&nf.name));
  nf.value = alg;
  return UMO_R_SUCCESS;
}

bool dns_resolver_algorithm_supported(dns_resolver_t *res, const dns_name_t *name,
                                      unsigned int alg) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC && name != nullptr);
  {
    std::lock_guard<std::mutex> g(res->lock);
    for (NameFlag &nf : res->disabled)
      if (nf.value == alg && dns_name_issubdomain(name, dns_fixedname_name(&nf.name)))
        return false;
  }
  // Deprecated and never-implemented algorithms are refused before asking dst.
  if (alg == 253 || alg == 254) return false;  // private algorithms: no generic support
  return dst_algorithm_supported(alg);
}

bool dns_resolver_digest_supported(dns_resolver_t *, unsigned int digest_type) {
  return digest_type == 1 || digest_type == 2 || digest_type == 4;
}

void dns_resolver_resetmustbesecure(dns_resolver_t *res) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  std::lock_guard<std::mutex> g(res->lock);
  res->mustbesecure.clear();
}

umo_result_t dns_resolver_setmustbesecure(dns_resolver_t *res, const dns_name_t *name,
                                          bool value) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC && name != nullptr);
  std::lock_guard<std::mutex> g(res->lock);
  for (NameFlag &nf : res->mustbesecure)
    if (dns_name_equal(dns_fixedname_name(&nf.name), name)) {
      nf.value = value;
      return UMO_R_SUCCESS;
    }
  NameFlag &nf = res->mustbesecure.emplace_back();
  dns_name_copy(name, dns_fixedname_init(&nf.name));
  nf.value = value;
  return UMO_R_SUCCESS;
}

bool dns_resolver_getmustbesecure(dns_resolver_t *res, const dns_name_t *name) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC && name != nullptr);
  std::lock_guard<std::mutex> g(res->lock);
  // The deepest setting at or above the name decides.
  const NameFlag *best = nullptr;
  for (const NameFlag &nf : res->mustbesecure) {
    const dns_name_t *n = dns_fixedname_name(const_cast<dns_fixedname_t *>(&nf.name));
    if (!dns_name_issubdomain(name, n)) continue;
    if (best == nullptr ||
        dns_name_countlabels(n) >
            dns_name_countlabels(dns_fixedname_name(const_cast<dns_fixedname_t *>(&best->name))))
      best = &nf;
  }
  return best != nullptr && best->value != 0;
}

void dns_resolver_addbadcache(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                              const umo_sockaddr_t *addr, unsigned int seconds) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC && name != nullptr && addr != nullptr);
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  if (seconds == 0) seconds = kBadCacheSeconds;
  std::lock_guard<std::mutex> g(res->lock);
  std::erase_if(res->badcache, [&](const BadEntry &b) { return b.expire <= now; });
  BadEntry &b = res->badcache.emplace_back();
  dns_name_copy(name, dns_fixedname_init(&b.name));
  b.type = type;
  b.addr = *addr;
  UMO_LINK_INIT(&b.addr, link);
  b.expire = now + seconds;
}

void dns_resolver_flushbadcache(dns_resolver_t *res, const dns_name_t *name) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC);
  std::lock_guard<std::mutex> g(res->lock);
  if (name == nullptr) {
    res->badcache.clear();
    res->unreachable.clear();
    return;
  }
  std::erase_if(res->badcache, [&](BadEntry &b) {
    return dns_name_equal(dns_fixedname_name(&b.name), name);
  });
}

void dns_resolver_printbadcache(dns_resolver_t *res, FILE *fp) {
  REQUIRE(res != nullptr && res->magic == DNS_RESOLVER_MAGIC && fp != nullptr);
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  std::lock_guard<std::mutex> g(res->lock);
  fprintf(fp, ";\n; Bad cache\n;\n");
  for (BadEntry &b : res->badcache) {
    if (b.expire <= now) continue;
    char nb[DNS_NAME_FORMATSIZE], ab[UMO_SOCKADDR_FORMATSIZE];
    dns_name_format(dns_fixedname_name(&b.name), nb, sizeof(nb));
    umo_sockaddr_format(&b.addr, ab, sizeof(ab));
    fprintf(fp, "; %s/type %u from %s [ttl %u]\n", nb, b.type, ab, b.expire - now);
  }
}
