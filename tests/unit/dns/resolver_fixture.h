/*
 * Builds DNS messages by hand and runs a real resolver against scripted servers on loopback. A
 * test calls serve() for its servers, then start(), which needs the port the first server
 * obtained, then fetch() or result_of(). Each server thread parses a query, logs it, passes it to
 * its handler and renders the reply it gets back. Finished fetches arrive on a task thread in
 * Collector::action, which copies what tests look at into a Done, releases the rest and wakes
 * waiters. Logs and results cross threads, so each is guarded by the mutex of its owner.
 */
#pragma once
// A view with a cache, root hints and a resolver, and scripted servers on
// loopback addresses that share one port, for the resolver and address-database
// tests. A server answers with what its handler builds for each query (or not
// at all when the handler returns nothing).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <umo/mem.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/task.h>
#include <umo/timer.h>

#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/forward.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/view.h>

namespace rtest {

// --- Wire building -------------------------------------------------------------------

inline void put16(std::vector<uint8_t> &b, unsigned v) {
  // Network byte order: 0x8500 goes out as 85 00. Bits above the low sixteen are dropped.
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put32(std::vector<uint8_t> &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
// Writes a name as uncompressed labels: "ns.test." becomes 2 'n' 's' 4 't' 'e' 's' 't' 0. The
// final dot is optional.
inline void putname(std::vector<uint8_t> &b, const std::string &text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t dot = text.find('.', i);
    if (dot == std::string::npos) dot = text.size();
    // Empty labels are skipped, so "." yields just the closing zero, and the "ns.." that SOA()
    // builds for the root comes out as "ns.".
    if (dot > i) {
      b.push_back(uint8_t(dot - i));
      b.insert(b.end(), text.begin() + long(i), text.begin() + long(dot));
    }
    i = dot + 1;
  }
  b.push_back(0);
}

// The rdata is already in wire form. There is no class field because render() writes class IN for
// every record.
struct RR {
  std::string owner;
  uint16_t type;
  uint32_t ttl;
  std::vector<uint8_t> rdata;
};

inline RR A(const std::string &owner, const char *addr, uint32_t ttl = 300) {
  // The vector is sized to four bytes up front because inet_pton writes straight into it.
  RR r{owner, 1, ttl, std::vector<uint8_t>(4)};
  inet_pton(AF_INET, addr, r.rdata.data());
  return r;
}
inline RR NS(const std::string &owner, const std::string &target, uint32_t ttl = 3600) {
  RR r{owner, 2, ttl, {}};
  putname(r.rdata, target);
  return r;
}
inline RR CNAME(const std::string &owner, const std::string &target, uint32_t ttl = 300) {
  RR r{owner, 5, ttl, {}};
  putname(r.rdata, target);
  return r;
}
inline RR SOA(const std::string &owner, uint32_t ttl, uint32_t minimum) {
  RR r{owner, 6, ttl, {}};
  putname(r.rdata, "ns." + owner);
  putname(r.rdata, "hostmaster." + owner);
  // Serial, refresh, retry, expire and minimum, in the order the SOA format fixes. The minimum is
  // a parameter because, with the record's TTL, it bounds how long a negative answer is cached.
  for (uint32_t v : {1u, 3600u, 600u, 86400u, minimum}) put32(r.rdata, v);
  return r;
}

struct Query {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string qname;  // lower case, with the final dot
  uint16_t qtype = 0;
  bool edns = false;
  bool tcp = false;
  in_port_t from_port = 0;  // UDP source port of the query
};

// A default Reply is an authoritative NOERROR with no records. That differs from a handler
// returning nothing, which sends no packet.
struct Reply {
  unsigned rcode = 0;
  bool aa = true;
  bool tc = false;
  std::vector<RR> answer, authority, additional;
};

// Echoes the id and question so that the resolver can pair the reply with its query. Records go
// out as the handler gave them: no OPT record is added for an EDNS query, and tc sets the flag
// without cutting any records.
inline std::vector<uint8_t> render(const Query &q, const Reply &r) {
  std::vector<uint8_t> b;
  put16(b, q.id);
  // Response bit, RD copied from the query, then AA, TC and the low four bits of the rcode. A
  // query with flags 0x0100 and a default Reply give 0x8500.
  unsigned flags = 0x8000 | (q.flags & 0x0100) | (r.aa ? 0x0400 : 0) | (r.tc ? 0x0200 : 0) |
                   (r.rcode & 0xf);
  put16(b, flags);
  put16(b, 1);
  put16(b, unsigned(r.answer.size()));
  put16(b, unsigned(r.authority.size()));
  put16(b, unsigned(r.additional.size()));
  putname(b, q.qname);
  put16(b, q.qtype);
  put16(b, 1);
  // The section order must match the order of the counts written above.
  for (auto *sec : {&r.answer, &r.authority, &r.additional})
    for (const RR &rr : *sec) {
      putname(b, rr.owner);
      put16(b, rr.type);
      put16(b, 1);
      put32(b, rr.ttl);
      put16(b, unsigned(rr.rdata.size()));
      b.insert(b.end(), rr.rdata.begin(), rr.rdata.end());
    }
  return b;
}

// Reads the header and the first question. On false, q may be partly filled and must not be used.
inline bool parse(const uint8_t *p, size_t n, Query *q) {
  // Seventeen bytes is the smallest query: 12 of header, 1 for the root name, 4 for type and
  // class.
  if (n < 17) return false;
  q->id = uint16_t(p[0] << 8 | p[1]);
  q->flags = uint16_t(p[2] << 8 | p[3]);
  unsigned arcount = unsigned(p[10] << 8 | p[11]);
  size_t i = 12;
  q->qname.clear();
  while (i < n && p[i] != 0) {
    unsigned len = p[i++];
    if (i + len > n) return false;
    // Lower-casing lets handlers and count() compare names with ==, even if the sender mixes case.
    for (unsigned k = 0; k < len; k++) q->qname.push_back(char(tolower(p[i + k])));
    q->qname.push_back('.');
    i += len;
  }
  if (q->qname.empty()) q->qname = ".";
  i++;
  // Also catches a name with no closing zero: i is then already past n.
  if (i + 4 > n) return false;
  q->qtype = uint16_t(p[i] << 8 | p[i + 1]);
  // Any record in the additional section sets this; its type is not looked at.
  q->edns = arcount > 0;
  return true;
}

// --- Scripted servers ----------------------------------------------------------------

using Handler = std::function<std::optional<Reply>(const Query &)>;

// One thread serves both sockets in turn, so a handler that blocks also holds up later queries to
// this address.
struct Server {
  std::string addr;
  int udp = -1, tcp = -1;
  std::thread thread;
  // Atomic because the destructor clears it while the server thread reads it.
  std::atomic<bool> running{true};
  Handler handler;
  std::mutex lock;
  // Guarded by lock. Holds every query that parsed, including those the handler leaves unanswered.
  std::vector<Query> seen;

  Server(const std::string &a, in_port_t *port, Handler h) : addr(a), handler(std::move(h)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, a.c_str(), &sin.sin_addr);
    // Zero on the first server, so the kernel picks a port; later servers bind that same port on
    // their own addresses.
    sin.sin_port = htons(*port);
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0) << a;
    socklen_t len = sizeof(sin);
    // Reads the chosen port back into sin, which the TCP bind below reuses, so both transports
    // share one number.
    getsockname(udp, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    tcp = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    EXPECT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0) << a;
    listen(tcp, 8);
    // Started last, when both sockets and all members the loop uses are ready.
    thread = std::thread([this] { loop(); });
  }
  ~Server() {
    running = false;
    // An idle loop notices the cleared flag within one 50 ms poll. Joining comes before the closes
    // so that the thread never uses a closed descriptor.
    thread.join();
    close(udp);
    close(tcp);
  }
  // An empty qname matches every name and a negative qtype every type. Give names in lower case
  // with the final dot, as parse() stores them.
  size_t count(const std::string &qname = "", int qtype = -1) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const Query &q : seen)
      if ((qname.empty() || q.qname == qname) && (qtype < 0 || q.qtype == qtype)) n++;
    return n;
  }
  // Returns a copy, so the caller can walk it while the server keeps logging.
  std::vector<Query> queries() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }
  std::optional<Reply> answer(Query &q) {
    {
      // The lock is released before the handler runs, so a handler may call count() or queries()
      // on its own server without deadlock.
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(q);
    }
    return handler(q);
  }
  void loop() {
    while (running) {
      pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
      // A timeout or an error both lead back to the check of running.
      if (poll(fds, 2, 50) <= 0) continue;
      uint8_t buf[4096];
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
        Query q;
        q.from_port = ntohs(from.sin_port);
        if (n > 0 && parse(buf, size_t(n), &q)) {
          if (auto r = answer(q)) {
            auto out = render(q, *r);
            sendto(udp, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        int c = accept(tcp, nullptr, nullptr);
        if (c < 0) continue;
        uint8_t lenb[2];
        if (recv(c, lenb, 2, MSG_WAITALL) == 2) {
          size_t n = size_t(lenb[0] << 8 | lenb[1]);
          if (n <= sizeof(buf) && recv(c, buf, n, MSG_WAITALL) == ssize_t(n)) {
            Query q;
            q.tcp = true;
            if (parse(buf, n, &q)) {
              if (auto r = answer(q)) {
                // Truncation makes no sense over TCP. Clearing it lets one handler set tc for
                // every query and still give the full answer on the retry.
                r->tc = false;
                auto out = render(q, *r);
                // TCP messages carry a two-byte length prefix: 300 bytes are announced as 01 2c.
                uint8_t h[2] = {uint8_t(out.size() >> 8), uint8_t(out.size())};
                send(c, h, 2, 0);
                send(c, out.data(), out.size(), 0);
              }
            }
          }
        }
        close(c);
      }
    }
  }
};

// --- Fetch results ------------------------------------------------------------------

struct Done {
  umo_result_t result = 0;
  dns_rdatatype_t type = 0;  // of the rdataset handed back, 0 when none
  dns_ttl_t ttl = 0;
  unsigned int attributes = 0;
  unsigned int count = 0;
  // Records only that a database came with the event; the reference itself is already released.
  bool had_db = false;
  std::string found;
  int events = 0;
};

struct Collector {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Done> done;

  // Runs on a task thread and takes over everything the event carries, including the rdatasets
  // that fetch() allocated.
  static void action(umo_task_t *, umo_event_t *ev) {
    auto *fev = reinterpret_cast<dns_fetchevent_t *>(ev);
    auto *c = static_cast<Collector *>(ev->ev_arg);
    Done d;
    d.result = fev->result;
    EXPECT_EQ(ev->ev_type, DNS_EVENT_FETCHDONE);
    if (fev->rdataset != nullptr && dns_rdataset_isassociated(fev->rdataset)) {
      d.type = fev->rdataset->type;
      d.ttl = fev->rdataset->ttl;
      d.attributes = fev->rdataset->attributes;
      d.count = dns_rdataset_count(fev->rdataset);
      // The rdataset must let go of its data before it is deleted below, so its fields are copied
      // first.
      dns_rdataset_disassociate(fev->rdataset);
    }
    if (fev->sigrdataset != nullptr && dns_rdataset_isassociated(fev->sigrdataset))
      dns_rdataset_disassociate(fev->sigrdataset);
    d.had_db = fev->db != nullptr;
    // The node goes before the database, since detaching it needs fev->db.
    if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
    if (fev->db != nullptr) dns_db_detach(&fev->db);
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(dns_fixedname_name(&fev->foundname), buf, sizeof(buf));
    d.found = buf;
    delete fev->rdataset;
    delete fev->sigrdataset;
    // Saved first because the event that holds the pointer is freed on the next line.
    dns_fetch_t *fetch = fev->fetch;
    umo_event_free(&ev);
    dns_resolver_destroyfetch(&fetch);
    // Publishing comes last, so a waiter that sees the entry knows the event and fetch are already
    // released.
    std::lock_guard<std::mutex> g(c->lock);
    c->done.push_back(d);
    c->cv.notify_all();
  }
  // n is the total since the fixture was made, not the number still to come. Returns false on
  // timeout.
  bool wait(size_t n, int seconds = 8) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return done.size() >= n; });
  }
};

// --- The fixture ----------------------------------------------------------------------

struct ResolverFixture : ::testing::Test {
  // The handles start null so that TearDown can skip whatever a failed SetUp never created.
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *taskmgr = nullptr;
  umo_socketmgr_t *sockmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  umo_task_t *task = nullptr;
  umo_stats_t *stats = nullptr;
  dns_dispatchmgr_t *dispmgr = nullptr;
  dns_dispatch_t *disp4 = nullptr;
  dns_view_t *view = nullptr;
  in_port_t port = 0;
  std::vector<std::unique_ptr<Server>> servers;
  Collector col;
  std::string net;  // "127.N.M." prefix of this test's addresses

  void SetUp() override {
    // Addresses of this process alone, so parallel runs do not meet.
    unsigned pid = unsigned(getpid());
    // Pid 12345 gives "127.145.123.": 100 + 45, then 123. The second octet stays within 100 to 199
    // and the third within 0 to 249.
    net = "127." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100) % 250) + ".";
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &taskmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socketmgr_create(mctx, &sockmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_timermgr_create(mctx, &timermgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(taskmgr, 0, &task), UMO_R_SUCCESS);
    ASSERT_EQ(umo_stats_create(mctx, &stats, dns_resstatscounter_max), UMO_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dispmgr), UMO_R_SUCCESS);
    umo_sockaddr_t any;
    umo_sockaddr_any(&any);
    ASSERT_EQ(dns_dispatch_getudp(dispmgr, sockmgr, taskmgr, &any, 4096, 4096, 32768, 16411,
                                  16433,
                                  DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 |
                                      DNS_DISPATCHATTR_RANDOMPORT,
                                  0x1e, &disp4),
              UMO_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "test", &view), UMO_R_SUCCESS);
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create(mctx, nullptr, nullptr, dns_rdataclass_in, "rbt", 0, nullptr,
                               &cache),
              UMO_R_SUCCESS);
    dns_view_setcache(view, cache);
    dns_cache_detach(&cache);
    // The scripted replies are unsigned, so validation is switched off.
    view->enablevalidation = false;
    dns_view_setresstats(view, stats);
  }

  // Starts the server of host (net + host) with the handler.
  Server *serve(int host, Handler h) {
    // Held by pointer because the running thread keeps the server's address, which must not move
    // when the vector grows. The returned pointer stays valid until TearDown.
    servers.push_back(std::make_unique<Server>(net + std::to_string(host), &port, std::move(h)));
    return servers.back().get();
  }

  // Hints naming the server at host as the only root server; then the resolver.
  void start(int roothost = 1) {
    // A writable array, since mkstemp replaces the X's in place.
    char path[] = "/tmp/rhintsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = ". 3600000 NS a.root.test.\na.root.test. 3600000 A " + net +
                       std::to_string(roothost) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    dns_db_t *hints = nullptr;
    ASSERT_EQ(dns_rootns_create(mctx, dns_rdataclass_in, path, &hints), UMO_R_SUCCESS);
    unlink(path);
    dns_view_sethints(view, hints);
    dns_db_detach(&hints);
    // Takes the port as it stands now, so at least one serve() call must come first.
    dns_view_setdstport(view, port);
    ASSERT_EQ(dns_view_createresolver(view, taskmgr, 3, 1, sockmgr, timermgr, 0, dispmgr, disp4,
                                      nullptr),
              UMO_R_SUCCESS);
  }

  // On success the rdatasets belong to Collector::action, which also destroys the fetch. A pointer
  // handed back through out is therefore usable only until that event is handled.
  umo_result_t fetch(const char *name, dns_rdatatype_t type, unsigned int options = 0,
                     const umo_sockaddr_t *client = nullptr, dns_messageid_t id = 0,
                     dns_fetch_t **out = nullptr) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, name, 0, nullptr), UMO_R_SUCCESS);
    auto *rds = new dns_rdataset_t;
    auto *sig = new dns_rdataset_t;
    dns_rdataset_init(rds);
    dns_rdataset_init(sig);
    dns_fetch_t *fetch = nullptr;
    umo_result_t r = dns_resolver_createfetch2(view->resolver, n, type, nullptr, nullptr, nullptr,
                                               client, id, options, task, Collector::action,
                                               &col, rds, sig, &fetch);
    if (r != UMO_R_SUCCESS) {
      delete rds;
      delete sig;
    } else if (out != nullptr) {
      *out = fetch;
    }
    return r;
  }

  // Runs one fetch to completion. With two results already stored, it waits for a third and
  // returns done[2]; if another fetch is still pending, that slot may hold the other one's result.
  // A timeout fails the test and gives an empty Done.
  Done result_of(const char *name, dns_rdatatype_t type, unsigned int options = 0) {
    size_t before;
    {
      std::lock_guard<std::mutex> g(col.lock);
      before = col.done.size();
    }
    EXPECT_EQ(fetch(name, type, options), UMO_R_SUCCESS);
    EXPECT_TRUE(col.wait(before + 1));
    std::lock_guard<std::mutex> g(col.lock);
    return col.done.size() > before ? col.done[before] : Done{};
  }

  uint64_t counter(int c) { return umo_stats_get(stats, c); }

  void TearDown() override {
    // The view and its resolver go first, ahead of the dispatcher and managers they were given.
    if (view != nullptr) dns_view_detach(&view);
    if (task != nullptr) umo_task_detach(&task);
    if (disp4 != nullptr) dns_dispatch_detach(&disp4);
    if (taskmgr != nullptr) umo_taskmgr_destroy(&taskmgr);
    if (dispmgr != nullptr) dns_dispatchmgr_destroy(&dispmgr);
    if (sockmgr != nullptr) umo_socketmgr_destroy(&sockmgr);
    if (timermgr != nullptr) umo_timermgr_destroy(&timermgr);
    // Servers run until here, after the test body has returned, so handlers must not refer to the
    // body's local variables.
    servers.clear();
    if (stats != nullptr) umo_stats_detach(&stats);
    if (mctx != nullptr) {
      // Meaningful only after every other release, and must come before the context itself is
      // destroyed.
      EXPECT_EQ(umo_mem_inuse(mctx), 0u) << "memory left behind";
      umo_mem_destroy(&mctx);
    }
  }
};

// A root server that delegates `zone` to ns.<zone> at host, with glue.
inline Handler delegating(const std::string &zone, const std::string &addr) {
  // Captures by value because the handler outlives the call that made it.
  return [zone, addr](const Query &q) -> std::optional<Reply> {
    Reply r;
    // Type 2 is NS: the query a resolver uses to prime its root server list.
    if (q.qname == "." && q.qtype == 2) {
      r.answer.push_back(NS(".", "a.root.test."));
      return r;
    }
    // Every other query gets a referral: not authoritative, empty answer. For zone "example.", the
    // authority names ns.example. and the additional section gives its address.
    r.aa = false;
    r.authority.push_back(NS(zone, "ns." + zone));
    r.additional.push_back(A("ns." + zone, addr.c_str()));
    return r;
  };
}

}  // namespace rtest
