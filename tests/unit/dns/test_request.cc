// Requests against a small in-process server on loopback (plain POSIX sockets on
// a thread of its own, so it shares nothing with the code under test): answered
// over UDP; UDP tries then timed out; a truncated answer asked again over TCP;
// forged answers (wrong id, wrong port, wrong question) ignored while the right
// one is taken; TSIG-signed requests whose signed answers verify and whose
// tampered or unsigned answers fail; cancel, shutdown and a dropped connection
// each giving exactly one completion.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <umo/buffer.h>
#include <umo/event.h>
#include <umo/mem.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/task.h>
#include <umo/timer.h>

#include <dns/compress.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>

namespace {

using bytes = std::vector<unsigned char>;

// Reads two bytes in network order, so 0x12 0x34 gives 0x1234. There is no bounds check: the
// caller must know that off + 1 lies inside the vector.
uint16_t get16(const bytes &b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }
void put16(bytes &b, size_t off, uint16_t v) {
  b[off] = uint8_t(v >> 8);
  b[off + 1] = uint8_t(v);
}

// End of the (single) question of a query.
size_t question_end(const bytes &q) {
  size_t off = 12;
  while (off < q.size() && q[off] != 0) off += 1 + q[off];
  return off + 1 + 4;
}

// A reply to q: header flags `flags` (QR added), rcode, the question, and an A
// record 192.0.2.<n> when n > 0.
bytes reply(const bytes &q, uint16_t flags, unsigned rcode = 0, int n = 0) {
  size_t qend = question_end(q);
  // Copying stops after the question, so whatever the query carried behind it, such as a TSIG
  // record, is not echoed.
  bytes r(q.begin(), q.begin() + qend);
  // The mask 0x7900 keeps the opcode and RD of the query and drops its other flag bits. A query
  // with 0x0100 answered with flags 0x0400 and rcode 0 becomes 0x8500.
  put16(r, 2, uint16_t((get16(q, 2) & 0x7900) | 0x8000 | flags | rcode));
  put16(r, 6, n > 0 ? 1 : 0);
  // Authority and additional counts must be cleared because their records were cut off above. A
  // signed query has one additional record, and its count would otherwise promise a record that is
  // not there.
  put16(r, 8, 0);
  put16(r, 10, 0);
  if (n > 0) {
    // The owner is a compression pointer (0xc00c) to offset 12, the question name. Then follow
    // type A, class IN, a TTL of 0x0e10 = 3600 seconds, and four bytes of address.
    const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, (unsigned char)n};
    r.insert(r.end(), rr, rr + sizeof(rr));
  }
  return r;
}

// --- The server ---------------------------------------------------------------------

struct Query {
  bytes data;
  bool tcp;
  // Filled in for UDP queries; TCP queries are recorded with 0.
  uint16_t port;  // source port
};

struct Reply {
  bytes data;
  bool altport = false;  // from another port of the same address (UDP)
  bool split = false;    // TCP: length and body in two writes
};

// Replies go out in the order of the vector. With no replies the query is taken and left
// unanswered, which is how the tests get a silent server.
struct Action {
  std::vector<Reply> replies;
  bool close = false;  // TCP: close the connection afterwards
};

using Handler = std::function<Action(const Query &)>;

// The handler runs on the server's thread, so whatever it shares with a test needs a lock of its
// own. Here m_ guards queries_ and answered_, the two members read while the thread runs; conns_
// needs no lock because the destructor touches it only after joining.
class Server {
 public:
  explicit Server(Handler h) : handler_(std::move(h)) {
    // The kernel picks a free UDP port, but the same number may be taken for TCP, so the pair is
    // tried up to 50 times. If all of them fail, tcp_ is left at -1 and the check below reports
    // it.
    for (int attempt = 0; attempt < 50 && !bind_pair(); attempt++) {
    }
    EXPECT_GE(tcp_, 0) << "no UDP and TCP port pair";
    // A second UDP socket on the same address, bound to port 0 to get a port of its own. Replies
    // marked altport leave through it, so only their source port is wrong.
    alt_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(alt_, (sockaddr *)&a, sizeof(a)), 0);
    EXPECT_EQ(pipe(stop_), 0);
    // Started last, since run() uses the sockets and the pipe straight away.
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes poll() and makes run() return. The descriptors are closed after the
  // join, so the thread cannot be polling or reading one of them at that moment.
  ~Server() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (auto &c : conns_) close(c.first);
    close(udp_);
    close(tcp_);
    close(alt_);
    close(stop_[0]);
    close(stop_[1]);
  }
  umo_sockaddr_t addr() const {
    umo_sockaddr_t sa;
    in_addr ina;
    inet_pton(AF_INET, "127.0.0.1", &ina);
    umo_sockaddr_fromin(&sa, &ina, port_);
    return sa;
  }
  std::vector<Query> queries() {
    std::lock_guard<std::mutex> g(m_);
    return queries_;
  }
  // Counts queries whose handling has ended, after any replies were written. queries() already
  // shows a query before its handler has run, so this is the number to wait on when the server
  // must be finished with it.
  size_t answered() {
    std::lock_guard<std::mutex> g(m_);
    return answered_;
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
  }
  bool bind_pair() {
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(udp_, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    // The bind asked for port 0; this call fills in the number the kernel chose. The TCP bind
    // below uses the same address structure and so asks for the same number.
    getsockname(udp_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(tcp_, (sockaddr *)&a, sizeof(a)) == 0 && listen(tcp_, 8) == 0) return true;
    close(udp_);
    close(tcp_);
    // Marks the failure for the constructor, which looks at tcp_ once the attempts are used up.
    tcp_ = -1;
    return false;
  }
  Action handle(const bytes &data, bool tcp, uint16_t port) {
    Query q{data, tcp, port};
    {
      // The query is recorded before the handler runs, so by the time a client has its answer the
      // query is in the list. The lock is released before the handler is called, so a slow handler
      // does not hold up a test that reads queries().
      std::lock_guard<std::mutex> g(m_);
      queries_.push_back(q);
    }
    return handler_(q);
  }
  void done_one() {
    std::lock_guard<std::mutex> g(m_);
    answered_++;
  }
  void udp_input() {
    unsigned char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // Takes one datagram per turn of the loop; if more are waiting, the next poll() reports the
    // socket again. The sender's address is kept for the replies.
    ssize_t n = recvfrom(udp_, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
    if (n <= 0) return;
    Action act = handle(bytes(buf, buf + n), false, ntohs(from.sin_port));
    for (auto &r : act.replies)
      sendto(r.altport ? alt_ : udp_, r.data.data(), r.data.size(), 0, (sockaddr *)&from, len);
    done_one();
  }
  // Returns false when the connection is to be closed.
  bool tcp_input(int fd, bytes &in) {
    // TCP gives a stream, so one read may hold part of a message or several. What is left over
    // stays in `in`, which belongs to the connection, until the next call.
    unsigned char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    in.insert(in.end(), buf, buf + n);
    // Each message has a two-byte length in front. With a length of 29, nothing is handled until
    // 31 bytes are there. The size test comes first because get16 would otherwise read past the
    // end.
    while (in.size() >= 2 && in.size() >= 2u + get16(in, 0)) {
      size_t len = get16(in, 0);
      bytes msg(in.begin() + 2, in.begin() + 2 + len);
      in.erase(in.begin(), in.begin() + 2 + len);
      Action act = handle(msg, true, 0);
      for (auto &r : act.replies) {
        unsigned char lb[2] = {uint8_t(r.data.size() >> 8), uint8_t(r.data.size())};
        (void)!write(fd, lb, 2);
        // The pause makes it likely that the client reads the length on its own and has to wait
        // for the body.
        if (r.split) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)!write(fd, r.data.data(), r.data.size());
      }
      done_one();
      // Checked after the replies are written and the query counted, so a handler can both answer
      // and close, and answered() includes the query that ended the connection.
      if (act.close) return false;
    }
    return true;
  }
  void run() {
    for (;;) {
      // Built anew each turn because connections come and go. The first three places are fixed,
      // which is why the loop over connections starts at 3.
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      for (auto &c : conns_) fds.push_back({c.first, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) < 0) continue;
      // The stop pipe is looked at before the sockets, so shutdown does not wait for pending input
      // to be served.
      if (fds[0].revents) return;
      if (fds[1].revents) udp_input();
      if (fds[2].revents) {
        int fd = accept(tcp_, nullptr, nullptr);
        if (fd >= 0) conns_[fd] = bytes();
      }
      // Walks the poll list and not conns_, so erasing an entry does not disturb the loop. A
      // connection accepted just above is not in the list yet and gets its first read on a later
      // turn.
      for (size_t i = 3; i < fds.size(); i++) {
        if (!fds[i].revents) continue;
        int fd = fds[i].fd;
        if (!tcp_input(fd, conns_[fd])) {
          close(fd);
          conns_.erase(fd);
        }
      }
    }
  }

  Handler handler_;
  int udp_ = -1, tcp_ = -1, alt_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::map<int, bytes> conns_;
  std::mutex m_;
  std::vector<Query> queries_;
  size_t answered_ = 0;
  std::thread thread_;
};

// --- The client side ----------------------------------------------------------------

struct Outcome {
  umo_eventtype_t type = 0;
  umo_result_t result = UMO_R_UNSET;
  // Stays UMO_R_UNSET when the request itself failed, because the answer is then not fetched at
  // all. This keeps apart "no answer came" (result) and "an answer came but was not accepted"
  // (response).
  umo_result_t response = UMO_R_UNSET;  // dns_request_getresponse
  unsigned int flags = 0;
  unsigned int rcode = 0;
  unsigned int answers = 0;
  bool tcp = false;
  bool tsig = false;  // the answer carried a TSIG
};

// Filled by request_done as completions arrive and read by the test's thread, with m guarding
// outcomes. The entries are in order of arrival and are not removed, so the indexes and counts
// used by a test run over all its requests.
struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Outcome> outcomes;
  umo_mem_t *mctx = nullptr;

  bool wait(size_t n, int ms = 8000) {
    std::unique_lock<std::mutex> g(m);
    // n is a total since the start of the test, not a number of new arrivals. Outcomes recorded
    // before the call count too, so a completion that came early is not missed; false means the
    // time ran out.
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return outcomes.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return outcomes.size();
  }
  Outcome at(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return outcomes.at(i);
  }
};

// The completion: parse the answer, destroy the request, record.
void request_done(umo_task_t *, umo_event_t *ev) {
  auto *c = static_cast<Collector *>(ev->ev_arg);
  auto *rev = reinterpret_cast<dns_requestevent_t *>(ev);
  Outcome o;
  o.type = ev->ev_type;
  o.result = rev->result;
  // Copied out of the event because dns_request_destroy takes the address of a pointer, and the
  // same value is compared with the event's sender.
  dns_request_t *req = rev->request;
  EXPECT_EQ(ev->ev_sender, (void *)req);
  // Has to be asked before the request is destroyed further down.
  o.tcp = dns_request_usedtcp(req);
  if (o.result == UMO_R_SUCCESS) {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(c->mctx, DNS_MESSAGE_INTENTPARSE, &msg), UMO_R_SUCCESS);
    // This is where the answer is parsed and, for a request sent with a key, its signature is
    // checked; a bad TSIG therefore shows in `response` while `result` is still a success.
    o.response = dns_request_getresponse(req, msg, DNS_MESSAGEPARSE_PRESERVEORDER);
    o.flags = msg->flags;
    o.rcode = msg->rcode;
    o.answers = msg->counts[DNS_SECTION_ANSWER];
    o.tsig = msg->tsig != nullptr;
    dns_message_destroy(&msg);
  }
  dns_request_destroy(&req);
  umo_event_free(&ev);
  {
    // Recording comes after the request and the event are released, so a test that sees the
    // outcome knows that both are gone. The counterpart is that a request pointer from send() must
    // not be used once its completion may have run.
    std::lock_guard<std::mutex> g(c->m);
    c->outcomes.push_back(o);
  }
  c->cv.notify_all();
}

// Lives on the stack of on_task, which waits for `done` before it returns.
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
  // The notification is given with the lock held. The waiter cannot leave on_task until the lock
  // is free, so the Job and its condition variable still exist while notify_all runs.
  std::lock_guard<std::mutex> g(j->m);
  j->done = true;
  j->cv.notify_all();
}

const char kSecret[] = "request-test-secret-0123456789";

class Request : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *taskmgr = nullptr;
  umo_socketmgr_t *sockmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  umo_task_t *task = nullptr;
  umo_stats_t *stats = nullptr;
  dns_dispatchmgr_t *dispmgr = nullptr;
  dns_dispatch_t *disp4 = nullptr;
  dns_requestmgr_t *reqmgr = nullptr;
  Collector col;
  // Lets a test call drain() itself to make its counts final, with TearDown calling it again at no
  // harm.
  bool drained = false;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    col.mctx = mctx;
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &taskmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socketmgr_create(mctx, &sockmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_timermgr_create(mctx, &timermgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(taskmgr, 0, &task), UMO_R_SUCCESS);
    ASSERT_EQ(umo_stats_create(mctx, &stats, 30), UMO_R_SUCCESS);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dispmgr), UMO_R_SUCCESS);
    // Makes the dispatch layer count into `stats`; the test with forged answers reads its number
    // of mismatches there.
    dns_dispatchmgr_setstats(dispmgr, stats);
    umo_sockaddr_t any;
    in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    umo_sockaddr_fromin(&any, &lo, 0);
    // As the server's views make them: no port given means a random port per query.
    ASSERT_EQ(dns_dispatch_getudp(dispmgr, sockmgr, taskmgr, &any, 4096, 4096, 32768, 16411, 16433,
                                  DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 |
                                      DNS_DISPATCHATTR_RANDOMPORT,
                                  0x1e, &disp4),
              UMO_R_SUCCESS);
    ASSERT_EQ(dns_requestmgr_create(mctx, timermgr, sockmgr, taskmgr, dispmgr, disp4, nullptr,
                                    &reqmgr),
              UMO_R_SUCCESS);
  }

  // Stops everything and waits until every task has drained: afterwards no
  // further completion can arrive, so counts are final.
  void drain() {
    // The pointers are gone after the first call, so a second one must stop here.
    if (drained) return;
    drained = true;
    if (reqmgr != nullptr) {
      // Shutting down comes before the detach: requests still under way are ended with an event,
      // and those events are delivered before the task manager is gone.
      dns_requestmgr_shutdown(reqmgr);
      dns_requestmgr_detach(&reqmgr);
    }
    if (disp4 != nullptr) dns_dispatch_detach(&disp4);
    if (task != nullptr) umo_task_detach(&task);
    umo_taskmgr_destroy(&taskmgr);
    dns_dispatchmgr_destroy(&dispmgr);
    umo_socketmgr_destroy(&sockmgr);
    umo_timermgr_destroy(&timermgr);
  }

  void TearDown() override {
    drain();
    // Released after drain(), because the dispatch manager was told to count into it and must be
    // gone first.
    umo_stats_detach(&stats);
    // Needs everything else released first, so a test that creates keys, rings or messages has to
    // let go of them before it returns.
    EXPECT_EQ(umo_mem_inuse(mctx), 0u) << "memory left behind";
    umo_mem_destroy(&mctx);
  }

  // Runs fn on the fixture's task and waits for it, so fn may capture the caller's locals by
  // reference. It must not be called from that task, which would then be waiting for itself. A
  // failed ASSERT here leaves only this function, not the test that called it.
  void on_task(std::function<void()> fn) {
    Job j;
    j.fn = std::move(fn);
    umo_event_t *ev = umo_event_allocate(mctx, nullptr, 0x7f000001, job_action, &j, sizeof(umo_event_t));
    ASSERT_EQ(umo_task_send(task, &ev), UMO_R_SUCCESS);
    std::unique_lock<std::mutex> g(j.m);
    ASSERT_TRUE(j.cv.wait_for(g, std::chrono::seconds(5), [&] { return j.done; }));
  }

  // The caller owns the message and destroys it. The name and the rdataset are borrowed from the
  // message and handed back to it by dns_message_addname, so they are not released separately.
  dns_message_t *query(const char *qname, dns_rdatatype_t type = dns_rdatatype_a) {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), UMO_R_SUCCESS);
    msg->opcode = dns_opcode_query;
    msg->flags = DNS_MESSAGEFLAG_RD;
    dns_name_t *name = nullptr;
    EXPECT_EQ(dns_message_gettempname(msg, &name), UMO_R_SUCCESS);
    EXPECT_EQ(dns_name_fromstring(name, qname, 0, msg->mctx), UMO_R_SUCCESS);
    dns_rdataset_t *rds = nullptr;
    EXPECT_EQ(dns_message_gettemprdataset(msg, &rds), UMO_R_SUCCESS);
    dns_rdataset_makequestion(rds, dns_rdataclass_in, type);
    UMO_LIST_APPEND(name->list, rds, link);
    dns_message_addname(msg, name, DNS_SECTION_QUESTION);
    return msg;
  }

  // Creates a request on the task; the message is released right after, as
  // callers may.
  umo_result_t send(const umo_sockaddr_t &dst, unsigned int options, unsigned int timeout,
                    unsigned int udptimeout, unsigned int udpretries, dns_tsigkey_t *key = nullptr,
                    const char *qname = "www.example.", dns_request_t **out = nullptr) {
    // Keeps this value if the job never ran, so a failure in on_task also fails the caller's
    // comparison with UMO_R_SUCCESS.
    umo_result_t r = UMO_R_UNSET;
    on_task([&] {
      dns_message_t *msg = query(qname);
      dns_request_t *req = nullptr;
      // The arguments of send() are ordered timeout, udptimeout, udpretries: the whole time
      // allowed, the wait for each UDP try, and the tries after the first. A call with 5, 2, 1
      // sends at most two datagrams.
      r = dns_request_createvia3(reqmgr, msg, nullptr, &dst, options, key, timeout, udptimeout,
                                 udpretries, task, request_done, &col, &req);
      if (out != nullptr) *out = req;
      dns_message_destroy(&msg);
    });
    return r;
  }

  dns_tsigkey_t *key(const char *name) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, name, 0, nullptr), UMO_R_SUCCESS);
    dns_tsigkey_t *k = nullptr;
    // The length comes from strlen, so the closing zero byte is not part of the secret. The caller
    // gets a reference and has to detach it.
    EXPECT_EQ(dns_tsigkey_create(n, dns_tsig_hmacsha256_name, (const unsigned char *)kSecret,
                                 (int)strlen(kSecret), false, nullptr, 0, 0, mctx, nullptr, &k),
              UMO_R_SUCCESS);
    return k;
  }
};

TEST_F(Request, UdpQueryIsAnswered) {
  Server server([](const Query &q) { return Action{{{reply(q.data, 0x0400, 0, 7)}}}; });
  ASSERT_EQ(send(server.addr(), 0, 5, 2, 1), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(1));
  Outcome o = col.at(0);
  EXPECT_EQ(o.type, DNS_EVENT_REQUESTDONE);
  EXPECT_EQ(o.result, UMO_R_SUCCESS);
  EXPECT_EQ(o.response, UMO_R_SUCCESS);
  EXPECT_TRUE(o.flags & DNS_MESSAGEFLAG_AA);
  EXPECT_EQ(o.answers, 1u);
  EXPECT_FALSE(o.tcp);

  auto qs = server.queries();
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_FALSE(qs[0].tcp);
  // The mask covers QR and RD together: RD must be set and QR clear.
  EXPECT_EQ(get16(qs[0].data, 2) & 0x8100, 0x0100) << "a query with RD";
  EXPECT_EQ(get16(qs[0].data, 4), 1) << "one question";
  // Counting after the drain would also catch a second completion that came late.
  drain();
  EXPECT_EQ(col.count(), 1u);
}

TEST_F(Request, UnansweredUdpTriesThenTimesOut) {
  Server server([](const Query &) { return Action{}; });
  // Two tries of one second end well before the limit of 20, so it is the UDP tries running out
  // that ends the request and not the overall time.
  ASSERT_EQ(send(server.addr(), 0, 20, 1, 1), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).result, UMO_R_TIMEDOUT);
  // The first try and one retry, the same query from the same port each time.
  auto qs = server.queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].data, qs[1].data);
  EXPECT_EQ(qs[0].port, qs[1].port);
  drain();
  EXPECT_EQ(col.count(), 1u);
}

TEST_F(Request, TruncatedAnswerIsAskedAgainOverTcp) {
  Server server([](const Query &q) {
    if (!q.tcp) return Action{{{reply(q.data, 0x0200)}}};  // TC, nothing else
    return Action{{{reply(q.data, 0x0400, 0, 9), false, true}}};
  });
  ASSERT_EQ(send(server.addr(), 0, 5, 2, 2), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(1));
  Outcome o = col.at(0);
  EXPECT_EQ(o.result, UMO_R_SUCCESS);
  EXPECT_EQ(o.response, UMO_R_SUCCESS);
  EXPECT_TRUE(o.tcp);
  EXPECT_EQ(o.answers, 1u);
  // TC was set in the UDP reply, so its absence shows that the message handed out is the one from
  // TCP.
  EXPECT_FALSE(o.flags & DNS_MESSAGEFLAG_TC);
  auto qs = server.queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_FALSE(qs[0].tcp);
  EXPECT_TRUE(qs[1].tcp);
  EXPECT_EQ(qs[0].data, qs[1].data) << "the same query, id and all";
  drain();
  EXPECT_EQ(col.count(), 1u);
}

TEST_F(Request, TcpOptionGoesStraightToTcp) {
  Server server([](const Query &q) { return Action{{{reply(q.data, 0x0400, 0, 1)}}}; });
  ASSERT_EQ(send(server.addr(), DNS_REQUESTOPT_TCP, 5, 0, 0), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).result, UMO_R_SUCCESS);
  EXPECT_TRUE(col.at(0).tcp);
  auto qs = server.queries();
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_TRUE(qs[0].tcp);
}

TEST_F(Request, ForgedAnswersAreIgnoredAndTheRightOneTaken) {
  Server server([](const Query &q) {
    Action a;
    bytes wrongid = reply(q.data, 0, dns_rcode_refused);
    // XOR with a value other than zero cannot give the old id back, whatever id was drawn.
    put16(wrongid, 0, uint16_t(get16(q.data, 0) ^ 0x5a5a));
    bytes wrongq = reply(q.data, 0, dns_rcode_refused);
    // Offset 12 holds the label length and 13 the first letter, so 'w' (0x77) becomes 'v' (0x76).
    // The changed bit is not the case bit, so the names differ even when case is ignored.
    wrongq[13] ^= 0x01;  // first letter of the question name
    a.replies.push_back({wrongid});
    a.replies.push_back({reply(q.data, 0, dns_rcode_refused), true});  // from another port
    a.replies.push_back({wrongq});
    // The right answer goes last and is the only one without REFUSED, so the rcode seen by the
    // client tells which reply was taken.
    a.replies.push_back({reply(q.data, 0x0400, 0, 3)});
    return a;
  });
  // No retries: the one try has to survive all three forgeries and still be waiting for the fourth
  // reply.
  ASSERT_EQ(send(server.addr(), 0, 5, 4, 0), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(1));
  Outcome o = col.at(0);
  EXPECT_EQ(o.result, UMO_R_SUCCESS);
  EXPECT_EQ(o.response, UMO_R_SUCCESS);
  EXPECT_EQ(o.rcode, dns_rcode_noerror) << "a forged REFUSED was taken";
  EXPECT_EQ(o.answers, 1u);
  drain();
  EXPECT_EQ(col.count(), 1u);
  // One for each forgery: wrong id, wrong port, wrong question.
  EXPECT_EQ(umo_stats_get(stats, DNS_DISPATCHSTATS_MISMATCH), 3u);
}

TEST_F(Request, SignedRequestsAndTheirAnswers) {
  enum Mode { kSigned, kTampered, kUnsigned };
  struct {
    Mode mode;
    umo_result_t want;
  } cases[] = {
      {kSigned, UMO_R_SUCCESS},
      {kTampered, DNS_R_TSIGVERIFYFAILURE},
      {kUnsigned, DNS_R_EXPECTEDTSIG},
  };
  dns_tsigkey_t *k = key("req.key.");
  dns_tsig_keyring_t *ring = nullptr;
  ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), UMO_R_SUCCESS);
  ASSERT_EQ(dns_tsigkeyring_add(ring, &k->name, k), UMO_R_SUCCESS);
  umo_mem_t *smctx = mctx;
  // Guards `mode` and `serverchecks`, which the test's thread and the handler on the server's
  // thread both use.
  std::mutex mm;
  std::vector<umo_result_t> serverchecks;
  Mode mode = kSigned;
  Server server([&](const Query &q) {
    // The server side of the library: check the request against the ring,
    // reply in place, sign on the request's MAC.
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(smctx, DNS_MESSAGE_INTENTPARSE, &msg), UMO_R_SUCCESS);
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)q.data.data(), (unsigned)q.data.size());
    // Marks the bytes as used; after the init alone the buffer counts as empty and there would be
    // nothing to parse.
    umo_buffer_add(&b, (unsigned)q.data.size());
    EXPECT_EQ(dns_message_parse(msg, &b, 0), UMO_R_SUCCESS);
    // The MAC covers the bytes as they were received, so the check gets the raw message beside the
    // parsed one.
    const umo_region_t *raw = dns_message_getrawmessage(msg);
    umo_buffer_t src;
    umo_buffer_init(&src, raw->base, raw->length);
    umo_buffer_add(&src, raw->length);
    umo_result_t check = dns_tsig_verify(&src, msg, ring, nullptr);
    {
      std::lock_guard<std::mutex> g(mm);
      serverchecks.push_back(check);
    }
    Mode m;
    {
      std::lock_guard<std::mutex> g(mm);
      m = mode;
    }
    bytes out;
    if (m == kUnsigned) {
      // reply() cuts everything after the question, so this answer has no TSIG at all.
      out = reply(q.data, 0x0400);
    } else {
      EXPECT_EQ(dns_message_reply(msg, true), UMO_R_SUCCESS);
      msg->flags |= DNS_MESSAGEFLAG_AA;
      bytes buf(4096);
      umo_buffer_t ob;
      umo_buffer_init(&ob, buf.data(), (unsigned)buf.size());
      dns_compress_t cctx;
      dns_compress_init(&cctx, -1, smctx);
      dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
      EXPECT_EQ(dns_message_renderbegin(msg, &cctx, &ob), UMO_R_SUCCESS);
      for (int s = 0; s < DNS_SECTION_MAX; s++) dns_message_rendersection(msg, s, 0);
      EXPECT_EQ(dns_message_renderend(msg), UMO_R_SUCCESS);
      dns_compress_invalidate(&cctx);
      out.assign(buf.begin(), buf.begin() + umo_buffer_usedlength(&ob));
      // Changed after rendering, when the MAC has already been computed, so the signature no
      // longer fits. Nothing that is used to match an answer to its request is touched, so the
      // answer gets through and fails in the verification.
      if (m == kTampered) out[3] ^= 0x80;  // RA: id and question still match
    }
    dns_message_destroy(&msg);
    return Action{{{out}}};
  });

  size_t n = 0;
  for (auto &c : cases) {
    {
      std::lock_guard<std::mutex> g(mm);
      mode = c.mode;
    }
    ASSERT_EQ(send(server.addr(), 0, 5, 2, 1, k), UMO_R_SUCCESS);
    // Outcomes add up over the cases: the second case waits for two and looks at index 1.
    ASSERT_TRUE(col.wait(++n));
    Outcome o = col.at(n - 1);
    // Success in all three cases, since an answer did arrive each time; the verdict on its
    // signature is in `response`.
    EXPECT_EQ(o.result, UMO_R_SUCCESS) << c.mode;
    EXPECT_EQ(o.response, c.want) << c.mode << ": " << dns_result_totext(o.response);
    EXPECT_EQ(o.tsig, c.mode != kUnsigned) << c.mode;
  }
  {
    std::lock_guard<std::mutex> g(mm);
    ASSERT_EQ(serverchecks.size(), 3u);
    for (auto r : serverchecks) EXPECT_EQ(r, UMO_R_SUCCESS) << "the request was signed with the key";
  }
  // Everything that may still use the key is stopped before the ring and the key are released, and
  // both must be released before TearDown checks the memory.
  drain();
  dns_tsigkeyring_detach(&ring);
  dns_tsigkey_detach(&k);
}

TEST_F(Request, EndsWithoutAnAnswerGiveExactlyOneEvent) {
  // The server takes everything and answers nothing, except that a TCP
  // connection asking for "close." is dropped at once.
  Server server([](const Query &q) {
    Action a;
    // Byte 13 is the first letter of the question name: 'c' for "close.", 'w' for the other cases.
    // The size test keeps the index inside the message.
    if (q.tcp && q.data.size() > 13 && q.data[13] == 'c') a.close = true;
    return a;
  });
  enum How { kCancelUdp, kCancelTcp, kCancelTwice, kShutdown, kDropped };
  struct {
    How how;
    unsigned options;
    const char *qname;
    umo_result_t want;
  } cases[] = {
      {kCancelUdp, 0, "www.example.", UMO_R_CANCELED},
      {kCancelTcp, DNS_REQUESTOPT_TCP, "www.example.", UMO_R_CANCELED},
      {kCancelTwice, 0, "www.example.", UMO_R_CANCELED},
      {kDropped, DNS_REQUESTOPT_TCP, "close.", UMO_R_EOF},
      {kShutdown, 0, "www.example.", UMO_R_CANCELED},
  };
  size_t n = 0;
  for (auto &c : cases) {
    dns_request_t *req = nullptr;
    // The limits of 30 and 10 seconds are longer than the 8 seconds col.wait allows, so a
    // completion seen here comes from the ending under test and not from a timeout.
    ASSERT_EQ(send(server.addr(), c.options, 30, 10, 2, nullptr, c.qname, &req), UMO_R_SUCCESS);
    ASSERT_NE(req, nullptr);
    if (c.how == kCancelUdp || c.how == kCancelTcp || c.how == kCancelTwice) {
      // Let the query reach the server first, so the cancel meets a live exchange.
      for (int i = 0; i < 200 && server.answered() < n + 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The completion is an event on this same task, and it destroys the request. With both
      // cancels in one job, the second still finds the request alive.
      on_task([&] {
        dns_request_cancel(req);
        if (c.how == kCancelTwice) dns_request_cancel(req);
      });
    } else if (c.how == kShutdown) {
      // This case has to be the last in the table, because the manager takes no requests
      // afterwards.
      dns_requestmgr_shutdown(reqmgr);
    }
    ASSERT_TRUE(col.wait(++n)) << c.how;
    EXPECT_EQ(col.at(n - 1).result, c.want) << c.how << ": " << dns_result_totext(col.at(n - 1).result);
  }
  // After the shutdown nothing new starts.
  EXPECT_EQ(send(server.addr(), 0, 5, 1, 0), UMO_R_SHUTTINGDOWN);
  drain();
  EXPECT_EQ(col.count(), n);
}

TEST_F(Request, RawMessageGetsTheRequestsId) {
  Server server([](const Query &q) { return Action{{{reply(q.data, 0x0400, 0, 5)}}}; });
  // 0x2800 carries opcode 5. reply() keeps the opcode bits, so the answer is an UPDATE response
  // too.
  bytes wire = {0xab, 0xcd, 0x28, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,  // UPDATE, one zone
                7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 6, 0, 1};
  umo_buffer_t b;
  umo_buffer_init(&b, wire.data(), (unsigned)wire.size());
  umo_buffer_add(&b, (unsigned)wire.size());
  umo_sockaddr_t dst = server.addr();
  umo_result_t r = UMO_R_UNSET;
  on_task([&] {
    dns_request_t *req = nullptr;
    r = dns_request_createraw(reqmgr, &b, nullptr, &dst, 0, 5, task, request_done, &col, &req);
  });
  ASSERT_EQ(r, UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).result, UMO_R_SUCCESS);
  EXPECT_EQ(col.at(0).response, UMO_R_SUCCESS);
  auto qs = server.queries();
  ASSERT_EQ(qs.size(), 1u);
  bytes sent = qs[0].data;
  // The first two bytes are left out on both sides because the request puts its own id there in
  // place of 0xabcd.
  EXPECT_EQ(bytes(sent.begin() + 2, sent.end()), bytes(wire.begin() + 2, wire.end()))
      << "sent as it was apart from the id";
}

}  // namespace
