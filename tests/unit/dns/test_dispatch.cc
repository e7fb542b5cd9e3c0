// Dispatches and the TCP message reader: random source ports (distinct, from the
// port set, never two queries on one port, a freed port usable again), sharing
// under the attribute mask and duplicated sockets, the matching of responses on
// address, port, id and question (forgeries and blackholed sources dropped and
// counted), no-listen dispatches fed by importrecv and starting to read when the
// attribute is cleared, removeresponse dropping what is queued, and the framing
// of TCP messages (split reads, zero length, over the maximum, cut streams,
// cancel), and a random-port query sent again after its answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <umo/buffer.h>
#include <umo/event.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/portset.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/task.h>

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/events.h>
#include <dns/result.h>
#include <dns/tcpmsg.h>

namespace {

using bytes = std::vector<unsigned char>;

// Takes the port in host byte order. Port 0 leaves the choice to the system when the address is
// bound.
umo_sockaddr_t loopback(uint16_t port) {
  umo_sockaddr_t sa;
  in_addr ina;
  inet_pton(AF_INET, "127.0.0.1", &ina);
  umo_sockaddr_fromin(&sa, &ina, port);
  return sa;
}

// A query for <name> type A, id 0 (the dispatch's id is put in by the caller).
bytes query(const char *label, uint16_t id = 0) {
  // The 12-byte header: the id with its high byte first, flags with recursion desired set, a
  // question count of 1 and three other counts of zero.
  bytes q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  q.push_back((unsigned char)strlen(label));
  q.insert(q.end(), label, label + strlen(label));
  // The rest of the question: the label example with its length, the root label, type 1 (A) and
  // class 1 (IN). For www the whole message has 12 + 4 + 13 = 29 bytes.
  const unsigned char tail[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  q.insert(q.end(), tail, tail + sizeof(tail));
  return q;
}

// Sets the response bit and replaces the low four bits of the flags with rcode, which must
// therefore be at most 15. The id and question stay as they were, which is what lets the result
// match the query.
bytes response(bytes q, unsigned rcode = 0) {
  q[2] |= 0x80;
  q[3] = (unsigned char)((q[3] & 0xf0) | rcode);
  return q;
}

// UDP echo on loopback that turns each query into its response.
class Echo {
 public:
  // Binds to port 0 and asks the system which port it got, so parallel test runs do not collide.
  // The thread starts last, because it uses the socket and the stop pipe at once.
  Echo() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(bind(fd_, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(pipe(stop_), 0);
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes the thread from poll. It is joined before the descriptors are
  // closed, so it cannot poll a closed or reused one.
  ~Echo() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  umo_sockaddr_t addr() const { return loopback(port_); }
  // Returns a copy made under the lock, since the thread may be appending at the same moment.
  std::vector<uint16_t> ports() {
    std::lock_guard<std::mutex> g(m_);
    return ports_;
  }
  // Waits up to five seconds for n answers in total since the start. Repeated queries from one
  // port count separately.
  bool wait(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return ports_.size() >= n; });
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is tried again. A timeout leaves both
      // revents at zero and falls through to the next round.
      if (poll(fds, 2, 1000) < 0) continue;
      if (fds[0].revents) return;
      if (!fds[1].revents) continue;
      unsigned char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
      // Drops datagrams too short for a DNS header. A failed receive returns -1 and ends here as
      // well, before n is used as a length.
      if (n < 12) continue;
      buf[2] |= 0x80;
      sendto(fd_, buf, n, 0, (sockaddr *)&from, len);
      {
        // Recorded after the reply was sent, so a test that returns from wait knows that the
        // answer has already left.
        std::lock_guard<std::mutex> g(m_);
        ports_.push_back(ntohs(from.sin_port));
      }
      cv_.notify_all();
    }
  }
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint16_t> ports_;
  std::thread thread_;
};

// A copy of what a test needs from an event, because the event is freed as soon as it has been
// handled. For a new connection, newsocket carries the reference, and the test has to detach it.
struct Rec {
  umo_eventtype_t type = 0;
  void *sender = nullptr;
  umo_result_t result = UMO_R_UNSET;
  dns_messageid_t id = 0;
  bytes data;
  umo_sockaddr_t addr;
  umo_socket_t *newsocket = nullptr;
};

// Passes records from the task's thread to the test's thread. Records are added at the end and not
// removed, so tests wait for running totals and use the total minus one as the index of the
// newest.
struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Rec> recs;
  bool wait(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return recs.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return recs.size();
  }
  // Returns a copy, not a reference, since a later add may move the vector's storage.
  Rec at(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return recs.at(i);
  }
  void add(Rec r) {
    {
      std::lock_guard<std::mutex> g(m);
      recs.push_back(std::move(r));
    }
    // Notifies after the lock is released, so that a woken waiter can take it without blocking
    // again.
    cv.notify_all();
  }
};

// The receiving action for dispatch, connection and TCP message events. It looks at the event type
// to find the result and bytes, copies them into a record and passes that to the collector given
// as the event's argument.
void collect(umo_task_t *, umo_event_t *ev) {
  auto *c = static_cast<Collector *>(ev->ev_arg);
  Rec r;
  r.type = ev->ev_type;
  r.sender = ev->ev_sender;
  if (ev->ev_type == DNS_EVENT_DISPATCH) {
    auto *dev = reinterpret_cast<dns_dispatchevent_t *>(ev);
    r.result = dev->result;
    r.id = dev->id;
    r.addr = dev->addr;
    umo_region_t u;
    umo_buffer_usedregion(&dev->buffer, &u);
    r.data.assign(u.base, u.base + u.length);
  } else if (ev->ev_type == UMO_SOCKEVENT_NEWCONN) {
    auto *nev = reinterpret_cast<umo_socket_newconnev_t *>(ev);
    r.result = nev->result;
    r.newsocket = nev->newsocket;
  } else if (ev->ev_type == DNS_EVENT_TCPMSG) {
    // A TCP message event has the reader as its sender; the result and message are read from
    // there, not from the event.
    auto *m = static_cast<dns_tcpmsg_t *>(ev->ev_sender);
    r.result = m->result;
    umo_region_t u;
    umo_buffer_usedregion(&m->buffer, &u);
    // After a failed read there may be no buffer at all; the record's data then stays empty.
    if (u.base != nullptr) r.data.assign(u.base, u.base + u.length);
  }
  // Freed before add wakes the test, so the event is already gone when the test sees its record.
  umo_event_free(&ev);
  c->add(std::move(r));
}

// Work for the task plus the means to wait for it. It lives on the stack of the waiting test, so
// it must not be touched once the waiter can return.
struct Job {
  std::function<void()> fn;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

void job_action(umo_task_t *, umo_event_t *ev) {
  Job *j = static_cast<Job *>(ev->ev_arg);
  umo_event_free(&ev);
  j->fn();
  // The lock is held while notifying. The waiter cannot leave and destroy the Job until this
  // function has let go of it, so the condition variable still exists during the call.
  std::lock_guard<std::mutex> g(j->m);
  j->done = true;
  j->cv.notify_all();
}

constexpr unsigned kUdp4 = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4;
// The attributes that count when a dispatch to share is looked up. The udp helper adds the
// random-port attribute to it.
constexpr unsigned kMask = 0x1e;

// Sets up the managers and one task on which the events of a test arrive. Tests detach their
// dispatches, call drain and then compare the number of collected events, which catches events
// that should not have come.
class Dispatch : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *taskmgr = nullptr;
  umo_socketmgr_t *sockmgr = nullptr;
  umo_task_t *task = nullptr;
  umo_stats_t *stats = nullptr;
  dns_dispatchmgr_t *dispmgr = nullptr;
  Collector col;
  bool drained = false;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &taskmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socketmgr_create(mctx, &sockmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(taskmgr, 0, &task), UMO_R_SUCCESS);
    ASSERT_EQ(umo_stats_create(mctx, &stats, 30), UMO_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dispmgr), UMO_R_SUCCESS);
    dns_dispatchmgr_setstats(dispmgr, stats);
  }

  // Afterwards every task has drained: counts are final.
  void drain() {
    // Tests drain early to get a final count, and TearDown calls this again; the flag makes the
    // second call do nothing.
    if (drained) return;
    drained = true;
    // The task and its manager go first, so that no event action runs while the dispatch and
    // socket managers are taken down.
    umo_task_detach(&task);
    umo_taskmgr_destroy(&taskmgr);
    dns_dispatchmgr_destroy(&dispmgr);
    umo_socketmgr_destroy(&sockmgr);
  }

  void TearDown() override {
    // Draining comes first, because the dispatch manager was given the statistics and the memory
    // count means something only when the managers are gone.
    drain();
    umo_stats_detach(&stats);
    EXPECT_EQ(umo_mem_inuse(mctx), 0u) << "memory left behind";
    umo_mem_destroy(&mctx);
  }

  // Runs fn on the task and waits for it.
  void on_task(std::function<void()> fn) {
    // The task handles one event at a time, so fn cannot overlap with collect. Calling this from
    // the task itself would wait for an event that cannot start. The Job is on this stack, which
    // holds because the function waits for done.
    Job j;
    j.fn = std::move(fn);
    umo_event_t *ev = umo_event_allocate(mctx, nullptr, 0x7f000002, job_action, &j, sizeof(umo_event_t));
    ASSERT_EQ(umo_task_send(task, &ev), UMO_R_SUCCESS);
    std::unique_lock<std::mutex> g(j.m);
    ASSERT_TRUE(j.cv.wait_for(g, std::chrono::seconds(5), [&] { return j.done; }));
  }

  // Asks for a dispatch on loopback that may be shared. A dispatch with the same address and the
  // same attributes under the mask is returned again, with a reference that the caller must
  // detach.
  dns_dispatch_t *udp(unsigned attrs, uint16_t port = 0, unsigned maxrequests = 100) {
    dns_dispatch_t *d = nullptr;
    umo_sockaddr_t a = loopback(port);
    EXPECT_EQ(dns_dispatch_getudp(dispmgr, sockmgr, taskmgr, &a, 4096, 100, maxrequests, 17, 19,
                                  attrs, kMask | DNS_DISPATCHATTR_RANDOMPORT, &d),
              UMO_R_SUCCESS);
    return d;
  }

  // Registers interest in a response from dest. The dispatch picks the id and returns it with the
  // entry; responses that match arrive in col through collect.
  umo_result_t add(dns_dispatch_t *d, const umo_sockaddr_t &dest, dns_messageid_t *id,
                   dns_dispentry_t **e) {
    return dns_dispatch_addresponse(d, &dest, task, collect, &col, id, e);
  }

  // Asks the entry for its socket, not the dispatch, since with random ports each query has a
  // socket of its own.
  uint16_t entryport(dns_dispentry_t *e) {
    umo_sockaddr_t sa;
    EXPECT_EQ(umo_socket_getsockname(dns_dispatch_getentrysocket(e), &sa), UMO_R_SUCCESS);
    return umo_sockaddr_getport(&sa);
  }

  // Takes the message by value, so the id is written into a copy. The high byte goes first: 0x1234
  // becomes 0x12, 0x34.
  void send(dns_dispentry_t *e, bytes q, dns_messageid_t id) {
    q[0] = uint8_t(id >> 8);
    q[1] = uint8_t(id);
    umo_region_t r = {q.data(), (unsigned)q.size()};
    EXPECT_EQ(dns_dispatch_send(e, &r), UMO_R_SUCCESS);
  }
};

// UDP ports on loopback that nothing uses right now.
std::vector<uint16_t> free_ports(size_t n) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &len);
    ports.push_back(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  // The sockets stay open until n ports are known. Closing each one straight away would let the
  // system hand out the same port twice.
  for (int fd : fds) close(fd);
  return ports;
}

TEST_F(Dispatch, RandomPortPerQueryFromThePortSet) {
  const size_t N = 6;
  std::vector<uint16_t> allowed = free_ports(N);
  umo_portset_t *set = nullptr;
  ASSERT_EQ(umo_portset_create(mctx, &set), UMO_R_SUCCESS);
  for (uint16_t p : allowed) umo_portset_add(set, p);
  ASSERT_EQ(dns_dispatchmgr_setavailports(dispmgr, set, nullptr), UMO_R_SUCCESS);
  umo_portset_destroy(mctx, &set);  // the manager keeps its own copy

  Echo echo;
  dns_dispatch_t *d = udp(kUdp4 | DNS_DISPATCHATTR_RANDOMPORT);
  ASSERT_NE(d, nullptr);
  // A random-port dispatch has no socket for itself, so it has no socket to return and its local
  // port is 0.
  EXPECT_EQ(dns_dispatch_getsocket(d), nullptr);
  umo_sockaddr_t local;
  ASSERT_EQ(dns_dispatch_getlocaladdress(d, &local), UMO_R_SUCCESS);
  EXPECT_EQ(umo_sockaddr_getport(&local), 0);

  // As many queries at once as the set has ports: each its own port.
  std::vector<dns_dispentry_t *> entries(N, nullptr);
  std::vector<dns_messageid_t> ids(N);
  std::set<uint16_t> used;
  for (size_t i = 0; i < N; i++) {
    ASSERT_EQ(add(d, echo.addr(), &ids[i], &entries[i]), UMO_R_SUCCESS);
    used.insert(entryport(entries[i]));
  }
  // Comparing sets proves two things at once: six queries gave six different ports, and none came
  // from outside the port set.
  EXPECT_EQ(used, std::set<uint16_t>(allowed.begin(), allowed.end()));
  dns_dispentry_t *extra = nullptr;
  dns_messageid_t xid;
  // The six ports are taken, so a seventh query must be refused and not put on a port already in
  // use.
  EXPECT_EQ(add(d, echo.addr(), &xid, &extra), UMO_R_ADDRINUSE) << "a port used twice";
  EXPECT_EQ(extra, nullptr);

  // The queries leave from those ports and each answer reaches its own entry.
  for (size_t i = 0; i < N; i++) send(entries[i], query("www"), ids[i]);
  ASSERT_TRUE(col.wait(N));
  auto seen = echo.ports();
  EXPECT_EQ(std::set<uint16_t>(seen.begin(), seen.end()), used);
  for (size_t i = 0; i < N; i++) {
    // Answers may arrive in another order than the queries were sent. The entry is therefore found
    // by the event's sender, and k reaches N if there is none.
    Rec r = col.at(i);
    EXPECT_EQ(r.type, DNS_EVENT_DISPATCH);
    EXPECT_EQ(r.result, UMO_R_SUCCESS);
    size_t k = 0;
    while (k < N && (void *)entries[k] != r.sender) k++;
    ASSERT_LT(k, N) << "an event for no entry";
    EXPECT_EQ(r.id, ids[k]);
    EXPECT_EQ(r.data, response(query("www", ids[k]))) << "the bytes of the answer";
  }

  // A finished query gives its port back.
  uint16_t freed = entryport(entries[0]);
  // Removed on the task, so that it cannot run at the same time as an event being delivered for
  // the entry.
  on_task([&] { dns_dispatch_removeresponse(&entries[0]); });
  EXPECT_EQ(entries[0], nullptr);
  umo_result_t r = UMO_R_UNSET;
  // Tries for about two seconds, 100 times 20 ms. Only the port still being in use is worth
  // another try; any other result ends the loop.
  for (int i = 0; i < 100; i++) {  // until the old socket is closed
    r = add(d, echo.addr(), &ids[0], &entries[0]);
    if (r != UMO_R_ADDRINUSE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(r, UMO_R_SUCCESS);
  // The other five ports are still held by their entries, so the new query can only have got the
  // one that was given back.
  EXPECT_EQ(entryport(entries[0]), freed);

  on_task([&] {
    for (auto &e : entries) dns_dispatch_removeresponse(&e);
  });
  dns_dispatch_detach(&d);
  drain();
  // One answer for each query sent. The entry added again at the end sent nothing and must not add
  // to the count.
  EXPECT_EQ(col.count(), N);
}

// A random-port socket stops reading once its answer is in; a query sent again
// on the same entry (a retry) must still get its answer, each time.
TEST_F(Dispatch, QuerySentAgainAfterItsAnswerIsAnsweredAgain) {
  Echo echo;
  dns_dispatch_t *d = udp(kUdp4 | DNS_DISPATCHATTR_RANDOMPORT);
  ASSERT_NE(d, nullptr);
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(add(d, echo.addr(), &id, &e), UMO_R_SUCCESS);
  // The entry and id stay the same in all three rounds. The wait is for the running total, so
  // round 2 needs two records and reads the one at index 1.
  for (size_t round = 1; round <= 3; round++) {
    send(e, query("again"), id);
    if (!col.wait(round)) {  // (cleaned up below, so that a failure cannot hang)
      ADD_FAILURE() << "no answer " << round;
      break;
    }
    Rec r = col.at(round - 1);
    EXPECT_EQ(r.sender, (void *)e);
    EXPECT_EQ(r.result, UMO_R_SUCCESS);
    EXPECT_EQ(r.data, response(query("again", id)));
  }
  on_task([&] { dns_dispatch_removeresponse(&e); });
  dns_dispatch_detach(&d);
  drain();
  EXPECT_EQ(col.count(), 3u);
}

TEST_F(Dispatch, SharingDuplicatesAndLimits) {
  // Both calls give the same pointer but count as two references, so a and b are each detached at
  // the end.
  dns_dispatch_t *a = udp(kUdp4);
  dns_dispatch_t *b = udp(kUdp4);
  dns_dispatch_t *c = udp(kUdp4 | DNS_DISPATCHATTR_RANDOMPORT);
  EXPECT_EQ(a, b) << "equal address and attributes share";
  EXPECT_NE(a, c) << "attributes differ under the mask";
  EXPECT_TRUE(dns_dispatch_getattributes(a) & DNS_DISPATCHATTR_IPV4);
  umo_sockaddr_t la;
  ASSERT_EQ(dns_dispatch_getlocaladdress(a, &la), UMO_R_SUCCESS);
  EXPECT_NE(umo_sockaddr_getport(&la), 0) << "the bound port";

  // A specific port: the first dispatch binds it; dup gives a second socket on
  // the same address; plain sharing does not bind it twice.
  dns_dispatch_t *d0 = nullptr, *d1 = nullptr;
  umo_sockaddr_t any = loopback(0);
  // With no dispatch to copy from, this one binds a port of the system's choice. The next call
  // passes d0 and must arrive at the same address and port through a different socket.
  ASSERT_EQ(dns_dispatch_getudp_dup(dispmgr, sockmgr, taskmgr, &any, 4096, 100, 100, 17, 19,
                                    kUdp4 | DNS_DISPATCHATTR_NOLISTEN, kMask, &d0, nullptr),
            UMO_R_SUCCESS);
  ASSERT_EQ(dns_dispatch_getudp_dup(dispmgr, sockmgr, taskmgr, &any, 4096, 100, 100, 17, 19,
                                    kUdp4 | DNS_DISPATCHATTR_NOLISTEN, kMask, &d1, d0),
            UMO_R_SUCCESS);
  EXPECT_NE(d0, d1);
  EXPECT_NE(dns_dispatch_getsocket(d0), dns_dispatch_getsocket(d1));
  umo_sockaddr_t l0, l1;
  ASSERT_EQ(dns_dispatch_getlocaladdress(d0, &l0), UMO_R_SUCCESS);
  ASSERT_EQ(dns_dispatch_getlocaladdress(d1, &l1), UMO_R_SUCCESS);
  EXPECT_TRUE(umo_sockaddr_equal(&l0, &l1));

  // maxrequests: the third outstanding query is refused.
  dns_dispatch_t *small = nullptr;
  umo_sockaddr_t other = loopback(0);
  in_addr ina;
  inet_pton(AF_INET, "127.0.0.2", &ina);
  umo_sockaddr_fromin(&other, &ina, 0);
  ASSERT_EQ(dns_dispatch_getudp(dispmgr, sockmgr, taskmgr, &other, 4096, 100, 2, 17, 19, kUdp4,
                                kMask, &small),
            UMO_R_SUCCESS);
  // No query is sent to this address, so nothing has to listen on port 53. Registering the
  // responses is enough to use up the limit.
  umo_sockaddr_t dest = loopback(53);
  umo_sockaddr_fromin(&dest, &ina, 53);
  dns_dispentry_t *e[3] = {nullptr, nullptr, nullptr};
  dns_messageid_t id[3];
  EXPECT_EQ(add(small, dest, &id[0], &e[0]), UMO_R_SUCCESS);
  EXPECT_EQ(add(small, dest, &id[1], &e[1]), UMO_R_SUCCESS);
  EXPECT_NE(id[0], id[1]) << "two queries to one server share no id";
  EXPECT_EQ(add(small, dest, &id[2], &e[2]), UMO_R_QUOTA);
  umo_sockaddr_t v6;
  umo_sockaddr_fromin6(&v6, &in6addr_loopback, 53);
  dns_dispentry_t *wrong = nullptr;
  // The limit is already used up here, yet the wrong address family is what gets reported, so the
  // family is checked before the limit.
  EXPECT_EQ(add(small, v6, &id[2], &wrong), UMO_R_FAMILYMISMATCH);
  on_task([&] {
    dns_dispatch_removeresponse(&e[0]);
    dns_dispatch_removeresponse(&e[1]);
  });

  // Detaching takes the address of each pointer so that it can clear it, hence the list of
  // pointers to pointers.
  for (dns_dispatch_t **p : {&a, &b, &c, &d0, &d1, &small}) dns_dispatch_detach(p);
  drain();
  EXPECT_EQ(col.count(), 0u);
}

TEST_F(Dispatch, ImportedResponsesAreMatched) {
  dns_dispatch_t *d = nullptr;
  umo_sockaddr_t any = loopback(0);
  ASSERT_EQ(dns_dispatch_getudp_dup(dispmgr, sockmgr, taskmgr, &any, 4096, 100, 100, 17, 19,
                                    kUdp4 | DNS_DISPATCHATTR_NOLISTEN, kMask, &d, nullptr),
            UMO_R_SUCCESS);
  // The server is the dispatch's own address: nobody reads it, the datagram
  // just waits there.
  umo_sockaddr_t server;
  ASSERT_EQ(dns_dispatch_getlocaladdress(d, &server), UMO_R_SUCCESS);
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(add(d, server, &id, &e), UMO_R_SUCCESS);
  send(e, query("www"), id);
  bytes good = response(query("www", id));

  dns_acl_t *bh = nullptr;
  ASSERT_EQ(dns_acl_create(mctx, 1, &bh), UMO_R_SUCCESS);
  umo_netaddr_t lo;
  umo_netaddr_fromsockaddr(&lo, &server);
  // A prefix of 32 bits covers just the server's own address.
  ASSERT_EQ(dns_acl_addprefix(bh, &lo, 32, UMO_FALSE), UMO_R_SUCCESS);

  umo_sockaddr_t otherport = server;
  umo_sockaddr_setport(&otherport, umo_sockaddr_getport(&server) + 1);
  bytes formerr_noq = response(query("www", id), dns_rcode_formerr);
  // Keeps the header and drops the question. Byte 5 is the low byte of the question count and has
  // to become 0 to agree with that.
  formerr_noq.resize(12);
  formerr_noq[5] = 0;  // no question
  bytes noerror_noq = formerr_noq;
  // Differs from the message above in its response code alone, so the two cases show that FORMERR
  // is what excuses a missing question. A server that could not parse the query may have none to
  // repeat.
  noerror_noq[3] &= 0xf0;
  bytes notresp = query("www", id);
  // The cast keeps the sum within 16 bits: id 65535 gives 0, which is still a different id.
  bytes wrongid = response(query("www", uint16_t(id + 1)));
  bytes wrongq = response(query("ftp", id));
  bytes shortmsg(good.begin(), good.begin() + 11);

  // Delivered cases come last, after the drops, so they also show that refused messages left the
  // entry waiting. A blackholed source is neither delivered nor counted as a mismatch.
  struct {
    const char *what;
    bytes data;
    umo_sockaddr_t from;
    bool blackhole;
    bool delivered;
    bool mismatch;
  } cases[] = {
      {"wrong id", wrongid, server, false, false, true},
      {"wrong port", good, otherport, false, false, true},
      {"wrong question", wrongq, server, false, false, true},
      {"a query, not a response", notresp, server, false, false, true},
      {"under a header", shortmsg, server, false, false, true},
      {"no question, NOERROR", noerror_noq, server, false, false, true},
      {"blackholed source", good, server, true, false, false},
      {"no question, FORMERR", formerr_noq, server, false, true, false},
      {"the answer", good, server, false, true, false},
  };
  size_t delivered = 0;
  uint64_t mismatches = 0;
  for (auto &c : cases) {
    dns_dispatchmgr_setblackhole(dispmgr, c.blackhole ? bh : nullptr);
    // Builds by hand the event that a socket would give after a receive. It is passed straight to
    // importrecv and not sent to a task, so its action and null argument are not used.
    umo_socketevent_t *sev =
        umo_socket_socketevent(mctx, nullptr, UMO_SOCKEVENT_RECVDONE, collect, nullptr);
    ASSERT_NE(sev, nullptr);
    sev->result = UMO_R_SUCCESS;
    // The event points at the bytes of the case, which live in the table until the test ends.
    sev->region.base = c.data.data();
    sev->region.length = (unsigned)c.data.size();
    sev->n = (unsigned)c.data.size();
    sev->address = c.from;
    dns_dispatch_importrecv(d, &sev->ev);
    umo_event_t *ev = &sev->ev;
    umo_event_free(&ev);  // still ours
    // For dropped messages there is nothing to wait for. A message delivered by mistake would take
    // the place of the next expected record or upset the final count.
    if (c.delivered) {
      ASSERT_TRUE(col.wait(++delivered)) << c.what;
      Rec r = col.at(delivered - 1);
      EXPECT_EQ(r.sender, (void *)e) << c.what;
      EXPECT_EQ(r.data, c.data) << c.what;
      EXPECT_TRUE(umo_sockaddr_equal(&r.addr, &server)) << c.what;
    }
    if (c.mismatch) mismatches++;
    // Checked after each case, so a message that is counted twice, or not at all, is tied to its
    // own name. The total reaches 6.
    EXPECT_EQ(umo_stats_get(stats, DNS_DISPATCHSTATS_MISMATCH), mismatches) << c.what;
  }
  dns_dispatchmgr_setblackhole(dispmgr, bh);
  EXPECT_EQ(dns_dispatchmgr_getblackhole(dispmgr), bh);
  dns_dispentry_t *refused = nullptr;
  EXPECT_EQ(add(d, server, &id, &refused), DNS_R_BLACKHOLED) << "no query to a blackholed server";
  // The manager stops using the list before the test gives up its own reference.
  dns_dispatchmgr_setblackhole(dispmgr, nullptr);
  EXPECT_EQ(dns_dispatchmgr_getblackhole(dispmgr), nullptr);
  dns_acl_detach(&bh);

  on_task([&] { dns_dispatch_removeresponse(&e); });
  dns_dispatch_detach(&d);
  drain();
  EXPECT_EQ(col.count(), delivered);
}

TEST_F(Dispatch, RemoveDropsQueuedResponses) {
  dns_dispatch_t *d = nullptr;
  umo_sockaddr_t any = loopback(0);
  ASSERT_EQ(dns_dispatch_getudp_dup(dispmgr, sockmgr, taskmgr, &any, 4096, 100, 100, 17, 19,
                                    kUdp4 | DNS_DISPATCHATTR_NOLISTEN, kMask, &d, nullptr),
            UMO_R_SUCCESS);
  umo_sockaddr_t server;
  ASSERT_EQ(dns_dispatch_getlocaladdress(d, &server), UMO_R_SUCCESS);
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(add(d, server, &id, &e), UMO_R_SUCCESS);
  // Hold the task, so that the answer's event waits in its queue.
  std::mutex gm;
  std::condition_variable gcv;
  bool open = false;
  Job j;
  j.fn = [&] {
    // Blocks the task's event handling until the test sets open, so later events stay in the queue
    // behind this job.
    std::unique_lock<std::mutex> g(gm);
    gcv.wait(g, [&] { return open; });
  };
  umo_event_t *ev = umo_event_allocate(mctx, nullptr, 0x7f000003, job_action, &j, sizeof(umo_event_t));
  // Must come before importrecv, or the answer's event could run before the task is held.
  ASSERT_EQ(umo_task_send(task, &ev), UMO_R_SUCCESS);
  bytes good = response(query("www", id));
  umo_socketevent_t *sev =
      umo_socket_socketevent(mctx, nullptr, UMO_SOCKEVENT_RECVDONE, collect, nullptr);
  sev->result = UMO_R_SUCCESS;
  sev->region.base = good.data();
  sev->region.length = sev->n = (unsigned)good.size();
  sev->address = server;
  dns_dispatch_importrecv(d, &sev->ev);  // queued behind the held job
  ev = &sev->ev;
  umo_event_free(&ev);
  // Called from the test's own thread and not through on_task, which would queue behind the held
  // job and time out. The task is blocked, so no event of this entry can be running meanwhile.
  dns_dispatch_removeresponse(&e);
  {
    // The flag is changed under the same mutex that the job waits with, so the wake-up cannot be
    // missed.
    std::lock_guard<std::mutex> g(gm);
    open = true;
  }
  gcv.notify_all();
  dns_dispatch_detach(&d);
  // Also lets the held job finish while the mutex, the flag and the Job, which are locals of this
  // test, still exist.
  drain();
  EXPECT_EQ(col.count(), 0u) << "an event after removeresponse";
}

TEST_F(Dispatch, ClearingNoListenStartsReading) {
  Echo echo;
  dns_dispatch_t *d = nullptr;
  umo_sockaddr_t any = loopback(0);
  ASSERT_EQ(dns_dispatch_getudp_dup(dispmgr, sockmgr, taskmgr, &any, 4096, 100, 100, 17, 19,
                                    kUdp4 | DNS_DISPATCHATTR_NOLISTEN, kMask, &d, nullptr),
            UMO_R_SUCCESS);
  dns_dispentry_t *e = nullptr;
  dns_messageid_t id;
  ASSERT_EQ(add(d, echo.addr(), &id, &e), UMO_R_SUCCESS);
  send(e, query("www"), id);
  ASSERT_TRUE(echo.wait(1));  // the answer waits in the socket: nobody reads it
  EXPECT_EQ(col.count(), 0u);
  // The second argument adds nothing and the third names the bit to change, so the no-listen
  // attribute is cleared. The answer already waiting in the socket must then be delivered without
  // a new query.
  dns_dispatch_changeattributes(d, 0, DNS_DISPATCHATTR_NOLISTEN);
  EXPECT_FALSE(dns_dispatch_getattributes(d) & DNS_DISPATCHATTR_NOLISTEN);
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).data, response(query("www", id)));
  on_task([&] { dns_dispatch_removeresponse(&e); });
  dns_dispatch_detach(&d);
  drain();
  EXPECT_EQ(col.count(), 1u);
}

// --- TCP message reader ------------------------------------------------------------

TEST_F(Dispatch, TcpMessageFraming) {
  using chunks = std::vector<bytes>;
  // What one read must give: its result and, on success, the message without the two length bytes.
  struct Want {
    umo_result_t result;
    std::string data;
  };
  // In the first case the stream is 0 5 hello 0 3 abc. The first length is split across two
  // chunks, and the third chunk ends one message and starts the next. Closing between messages
  // gives EOF, while closing inside a length or body gives an unexpected end. A maxsize of 0
  // leaves the reader's own limit in place; with 4, the announced length 5 is out of range.
  struct {
    const char *what;
    chunks script;  // written by the peer, a pause between chunks
    bool close;     // the peer closes after the script
    unsigned maxsize;
    bool cancel;
    std::vector<Want> want;
  } cases[] = {
      {"split reads",
       {{0}, {5, 'h', 'e'}, {'l', 'l', 'o', 0, 3, 'a'}, {'b', 'c'}},
       true, 0, false,
       {{UMO_R_SUCCESS, "hello"}, {UMO_R_SUCCESS, "abc"}, {UMO_R_EOF, ""}}},
      {"zero length", {{0, 0}}, false, 0, false, {{UMO_R_UNEXPECTEDEND, ""}}},
      {"over the maximum", {{0, 5, 'h', 'e', 'l', 'l', 'o'}}, false, 4, false, {{UMO_R_RANGE, ""}}},
      {"cut in the body", {{0, 5, 'h', 'e'}}, true, 0, false, {{UMO_R_UNEXPECTEDEND, ""}}},
      {"cut in the length", {{0}}, true, 0, false, {{UMO_R_UNEXPECTEDEND, ""}}},
      {"canceled", {}, false, 0, true, {{UMO_R_CANCELED, ""}}},
  };
  umo_socket_t *listener = nullptr;
  ASSERT_EQ(umo_socket_create(sockmgr, PF_INET, umo_sockettype_tcp, &listener), UMO_R_SUCCESS);
  umo_sockaddr_t la = loopback(0);
  ASSERT_EQ(umo_socket_bind(listener, &la, UMO_SOCKET_REUSEADDRESS), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_listen(listener, 0), UMO_R_SUCCESS);
  // Overwrites la with the address really bound, since port 0 was asked for. The peers connect to
  // it below.
  ASSERT_EQ(umo_socket_getsockname(listener, &la), UMO_R_SUCCESS);

  size_t events = 0;
  for (auto &c : cases) {
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(umo_socket_accept(listener, task, collect, &col), UMO_R_SUCCESS);
    ASSERT_EQ(connect(peer, &la.type.sa, la.length), 0);
    // The counter runs across the cases: each one adds an event for its connection and then one
    // for each read.
    ASSERT_TRUE(col.wait(++events));
    Rec acc = col.at(events - 1);
    ASSERT_EQ(acc.result, UMO_R_SUCCESS);
    // The reader is a local of this round and is also the sender of its events, so its reads must
    // have finished and it must be invalidated before the round ends.
    dns_tcpmsg_t m;
    on_task([&] {
      dns_tcpmsg_init(mctx, acc.newsocket, &m);
      if (c.maxsize != 0) dns_tcpmsg_setmaxsize(&m, c.maxsize);
    });
    umo_socket_detach(&acc.newsocket);  // the reader holds its own reference

    for (size_t w = 0; w < c.want.size(); w++) {
      on_task([&] { ASSERT_EQ(dns_tcpmsg_readmessage(&m, task, collect, &col), UMO_R_SUCCESS); });
      // The script is written once, after the first read has been started. Later reads take what
      // is left in the stream, such as abc after hello.
      if (w == 0) {
        for (auto &chunk : c.script) {
          // The pause makes it likely that chunks arrive in separate reads and are not joined by
          // the network stack.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ASSERT_EQ(write(peer, chunk.data(), chunk.size()), (ssize_t)chunk.size());
        }
        // Ends the peer's sending side, which the reader sees as end of stream, while the
        // descriptor stays open until the case is done.
        if (c.close) shutdown(peer, SHUT_WR);
        if (c.cancel) on_task([&] { dns_tcpmsg_cancelread(&m); });
      }
      ASSERT_TRUE(col.wait(++events)) << c.what;
      Rec r = col.at(events - 1);
      EXPECT_EQ(r.type, DNS_EVENT_TCPMSG) << c.what;
      EXPECT_EQ(r.sender, (void *)&m) << c.what;
      EXPECT_EQ(r.result, c.want[w].result) << c.what << " #" << w;
      EXPECT_EQ(std::string(r.data.begin(), r.data.end()), c.want[w].data) << c.what << " #" << w;
    }
    if (std::string(c.what) == "split reads") {
      // The last good message can be taken over by the caller.
      on_task([&] {
        umo_buffer_t kept;
        // The third read ended in EOF, so there is no message to hand over and nothing for the
        // test to release.
        dns_tcpmsg_keepbuffer(&m, &kept);
        EXPECT_EQ(kept.base, nullptr) << "the failed read holds no message";
      });
    }
    on_task([&] { dns_tcpmsg_invalidate(&m); });
    close(peer);
  }
  umo_socket_detach(&listener);
  drain();
  // The first case has 1 connection and 3 reads, the other five have 1 and 1, which makes 14
  // events.
  EXPECT_EQ(col.count(), events) << "one event per read";
}

TEST_F(Dispatch, TcpMessageBufferCanBeKept) {
  umo_socket_t *listener = nullptr;
  ASSERT_EQ(umo_socket_create(sockmgr, PF_INET, umo_sockettype_tcp, &listener), UMO_R_SUCCESS);
  umo_sockaddr_t la = loopback(0);
  ASSERT_EQ(umo_socket_bind(listener, &la, UMO_SOCKET_REUSEADDRESS), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_listen(listener, 0), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_getsockname(listener, &la), UMO_R_SUCCESS);
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(umo_socket_accept(listener, task, collect, &col), UMO_R_SUCCESS);
  ASSERT_EQ(connect(peer, &la.type.sa, la.length), 0);
  ASSERT_TRUE(col.wait(1));
  Rec acc = col.at(0);
  // Two complete messages in a single write. They may well arrive together, so the reader must
  // keep the bytes after the first message for the next read.
  const unsigned char two[] = {0, 3, 'o', 'n', 'e', 0, 3, 't', 'w', 'o'};
  ASSERT_EQ(write(peer, two, sizeof(two)), (ssize_t)sizeof(two));
  dns_tcpmsg_t m;
  umo_buffer_t kept;
  on_task([&] {
    dns_tcpmsg_init(mctx, acc.newsocket, &m);
    ASSERT_EQ(dns_tcpmsg_readmessage(&m, task, collect, &col), UMO_R_SUCCESS);
  });
  umo_socket_detach(&acc.newsocket);
  ASSERT_TRUE(col.wait(2));
  on_task([&] {
    // Taken over before the next read starts, while the reader still holds the first message. From
    // here on the memory belongs to the test.
    dns_tcpmsg_keepbuffer(&m, &kept);
    ASSERT_EQ(dns_tcpmsg_readmessage(&m, task, collect, &col), UMO_R_SUCCESS);
  });
  ASSERT_TRUE(col.wait(3));
  // The kept message survives the next read.
  EXPECT_EQ(std::string((char *)kept.base, umo_buffer_usedlength(&kept)), "one");
  Rec second = col.at(2);
  EXPECT_EQ(std::string(second.data.begin(), second.data.end()), "two");
  // Gives back the full size of the buffer, not the used length, because the context has to be
  // told the size that was allocated. Without this the memory check in TearDown would fail.
  umo_mem_put(mctx, kept.base, kept.length);
  on_task([&] { dns_tcpmsg_invalidate(&m); });
  close(peer);
  umo_socket_detach(&listener);
  drain();
  // One event for the connection and one for each of the two messages.
  EXPECT_EQ(col.count(), 3u);
}

}  // namespace
