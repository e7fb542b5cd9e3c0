// Sockets: one completion per operation (cancel included), UDP/TCP/Unix exchanges
// on loopback, listeners that survive bad datagrams, immediate sends, the
// duplicate-bind rule and dup, the XML view.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <libxml/xmlwriter.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <umo/event.h>
#include <umo/mem.h>
#include <umo/net.h>
#include <umo/result.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/stats.h>
#include <umo/task.h>

namespace {

struct Rec {
  umo_eventtype_t type;
  umo_result_t result;
  std::string data;  // received bytes
  unsigned n;
  umo_sockaddr_t address;
  uint32_t attributes;
  umo_socket_t *newsocket;  // owned by the test once recorded
  void *tag;                // the event's argument tag (which request)
};

// Records every completion; tests wait for a count and finally check the total,
// after the task manager has drained, so an extra event cannot hide.
struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Rec> recs;
  std::set<umo_event_t *> prealloc;  // events the test owns (recv2/sendto2)

  bool wait(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return recs.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return recs.size();
  }
  Rec at(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return recs.at(i);
  }
};

struct Arg {
  Collector *c;
  void *tag;
};

void collect(umo_task_t *, umo_event_t *ev) {
  Arg *a = static_cast<Arg *>(ev->ev_arg);
  Rec r{};
  r.type = ev->ev_type;
  r.tag = a->tag;
  if (ev->ev_type == UMO_SOCKEVENT_RECVDONE || ev->ev_type == UMO_SOCKEVENT_SENDDONE) {
    auto *sev = reinterpret_cast<umo_socketevent_t *>(ev);
    r.result = sev->result;
    r.n = sev->n;
    r.attributes = sev->attributes;
    r.address = sev->address;
    if (ev->ev_type == UMO_SOCKEVENT_RECVDONE && sev->region.base != nullptr)
      r.data.assign(reinterpret_cast<char *>(sev->region.base), sev->n);
  } else if (ev->ev_type == UMO_SOCKEVENT_NEWCONN) {
    auto *nev = reinterpret_cast<umo_socket_newconnev_t *>(ev);
    r.result = nev->result;
    r.newsocket = nev->newsocket;
    r.address = nev->address;
  } else if (ev->ev_type == UMO_SOCKEVENT_CONNECT) {
    r.result = reinterpret_cast<umo_socket_connev_t *>(ev)->result;
  }
  bool mine;
  {
    std::lock_guard<std::mutex> g(a->c->m);
    mine = a->c->prealloc.count(ev) != 0;
    a->c->recs.push_back(r);
  }
  a->c->cv.notify_all();
  if (!mine) umo_event_free(&ev);
}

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
  std::lock_guard<std::mutex> g(j->m);
  j->done = true;
  j->cv.notify_all();
}

class SocketTest : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *tm = nullptr;
  umo_socketmgr_t *sm = nullptr;
  umo_task_t *task = nullptr;
  umo_task_t *task2 = nullptr;
  umo_stats_t *stats = nullptr;
  Collector col;
  std::vector<umo_socket_t *> socks;  // detached at the end
  size_t expected = 0;                // total completions the test expects
  bool drained = false;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &tm), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socketmgr_create(mctx, &sm), UMO_R_SUCCESS);
    ASSERT_EQ(umo_stats_create(mctx, &stats, UMO_SOCKSTATSCOUNTER_MAX), UMO_R_SUCCESS);
    umo_socketmgr_setstats(sm, stats);
    ASSERT_EQ(umo_task_create(tm, 0, &task), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(tm, 0, &task2), UMO_R_SUCCESS);
  }

  // Releases everything, lets the loops drain, then checks no extra completion came.
  void drain() {
    if (drained) return;
    drained = true;
    for (auto *&s : socks)
      if (s != nullptr) umo_socket_detach(&s);
    {
      std::lock_guard<std::mutex> g(col.m);
      for (auto &r : col.recs)
        if (r.newsocket != nullptr) umo_socket_detach(&r.newsocket);
    }
    umo_task_detach(&task);
    umo_task_detach(&task2);
    umo_taskmgr_destroy(&tm);
    umo_socketmgr_destroy(&sm);
    EXPECT_EQ(col.count(), expected) << "completion events";
  }

  void TearDown() override {
    drain();
    for (umo_event_t *e : col.prealloc) umo_event_free(&e);
    umo_stats_detach(&stats);
    umo_mem_destroy(&mctx);
  }

  void in_task(umo_task_t *t, std::function<void()> fn) {
    Job j;
    j.fn = std::move(fn);
    umo_event_t *ev = umo_event_allocate(mctx, nullptr, 0x7e0001, job_action, &j, sizeof(umo_event_t));
    ASSERT_EQ(umo_task_send(t, &ev), UMO_R_SUCCESS);
    std::unique_lock<std::mutex> g(j.m);
    ASSERT_TRUE(j.cv.wait_for(g, std::chrono::seconds(5), [&] { return j.done; }));
  }

  umo_socket_t *make(int pf, umo_sockettype_t type) {
    umo_socket_t *s = nullptr;
    EXPECT_EQ(umo_socket_create(sm, pf, type, &s), UMO_R_SUCCESS);
    socks.push_back(s);
    return s;
  }

  // A socket bound to 127.0.0.1 on a port the kernel picks; its address in *addr.
  umo_socket_t *bound(umo_sockettype_t type, umo_sockaddr_t *addr, unsigned options = 0) {
    umo_socket_t *s = make(PF_INET, type);
    umo_sockaddr_t a;
    struct in_addr lo = {htonl(INADDR_LOOPBACK)};
    umo_sockaddr_fromin(&a, &lo, 0);
    EXPECT_EQ(umo_socket_bind(s, &a, options), UMO_R_SUCCESS);
    EXPECT_EQ(umo_socket_getsockname(s, addr), UMO_R_SUCCESS);
    EXPECT_NE(umo_sockaddr_getport(addr), 0);
    return s;
  }

  Arg *arg(void *tag) {
    args.push_back(std::make_unique<Arg>(Arg{&col, tag}));
    return args.back().get();
  }
  std::vector<std::unique_ptr<Arg>> args;

  umo_socketevent_t *prealloc(void *tag) {
    umo_socketevent_t *ev = umo_socket_socketevent(mctx, nullptr, UMO_SOCKEVENT_RECVDONE, collect, arg(tag));
    std::lock_guard<std::mutex> g(col.m);
    col.prealloc.insert(&ev->ev);
    return ev;
  }

  void send_raw(const umo_sockaddr_t *to, const void *data, size_t len) {
    int fd = ::socket(PF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::sendto(fd, data, len, 0, &to->type.sa, to->length), (ssize_t)len);
    ::close(fd);
  }

  bool wait_stat(int counter, uint64_t atleast) {
    for (int i = 0; i < 500; i++) {
      if (umo_stats_get(stats, counter) >= atleast) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

unsigned char rbuf[8][512];

TEST_F(SocketTest, UdpExchangeOnLoopbackFromAnyThreadAndFromTheOwningLoop) {
  umo_sockaddr_t aa, ba;
  umo_socket_t *a = bound(umo_sockettype_udp, &aa);
  umo_socket_t *b = bound(umo_sockettype_udp, &ba);

  // From the main thread: the requests are handed to the socket's loop.
  umo_region_t r = {rbuf[0], sizeof(rbuf[0])};
  ASSERT_EQ(umo_socket_recv(b, &r, 1, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  char msg[] = "hello";
  umo_region_t m = {reinterpret_cast<unsigned char *>(msg), 5};
  ASSERT_EQ(umo_socket_sendto(a, &m, task, collect, arg((void *)2), &ba, nullptr), UMO_R_SUCCESS);
  expected = 2;
  ASSERT_TRUE(col.wait(2));
  Rec recv = col.at(0).type == UMO_SOCKEVENT_RECVDONE ? col.at(0) : col.at(1);
  Rec sent = col.at(0).type == UMO_SOCKEVENT_SENDDONE ? col.at(0) : col.at(1);
  EXPECT_EQ(sent.result, UMO_R_SUCCESS);
  EXPECT_EQ(sent.n, 5u);
  EXPECT_EQ(recv.result, UMO_R_SUCCESS);
  EXPECT_EQ(recv.data, "hello");
  EXPECT_TRUE(umo_sockaddr_equal(&recv.address, &aa)) << "source address";

  // On the owning loop, with a preallocated event: a datagram already waiting is
  // taken at once; IMMEDIATE then hands the filled event back without posting it.
  send_raw(&ba, "again", 5);
  umo_socketevent_t *ev = prealloc((void *)3);
  umo_result_t rr = UMO_R_UNSET;
  for (int tries = 0; tries < 100 && rr != UMO_R_SUCCESS; tries++) {
    in_task(task, [&] {
      umo_region_t r2 = {rbuf[1], sizeof(rbuf[1])};
      rr = umo_socket_recv2(b, &r2, 0, task, ev, UMO_SOCKFLAG_IMMEDIATE);
      if (rr == UMO_R_INPROGRESS) umo_socket_cancel(b, task, UMO_SOCKCANCEL_RECV);
    });
    if (rr == UMO_R_INPROGRESS) {
      ASSERT_TRUE(col.wait(++expected));  // the cancelled receive still reports, once
      EXPECT_EQ(col.at(expected - 1).result, UMO_R_CANCELED);
    }
  }
  ASSERT_EQ(rr, UMO_R_SUCCESS);
  EXPECT_EQ(ev->n, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rbuf[1]), 5), "again");
}

TEST_F(SocketTest, ImmediateSendThatLeftPostsNoEvent) {
  umo_sockaddr_t aa, ba;
  umo_socket_t *a = bound(umo_sockettype_udp, &aa);
  bound(umo_sockettype_udp, &ba);
  umo_socketevent_t *ev = prealloc((void *)1);
  unsigned char stackbuf[32];
  memset(stackbuf, 'x', sizeof(stackbuf));
  umo_region_t m = {stackbuf, sizeof(stackbuf)};
  // From another thread and from the owning loop alike.
  EXPECT_EQ(umo_socket_sendto2(a, &m, task, &ba, nullptr, ev, UMO_SOCKFLAG_IMMEDIATE), UMO_R_SUCCESS);
  in_task(task, [&] {
    umo_region_t m2 = {stackbuf, sizeof(stackbuf)};
    EXPECT_EQ(umo_socket_sendto2(a, &m2, task, &ba, nullptr, ev, UMO_SOCKFLAG_IMMEDIATE), UMO_R_SUCCESS);
  });
  // A failing immediate send reports its failure and posts nothing either:
  // an IPv4 socket cannot send to an IPv6 address.
  umo_sockaddr_t v6;
  umo_sockaddr_fromin6(&v6, &in6addr_loopback, 53);
  umo_result_t r = umo_socket_sendto2(a, &m, task, &v6, nullptr, ev, UMO_SOCKFLAG_IMMEDIATE);
  EXPECT_NE(r, UMO_R_SUCCESS);
  EXPECT_NE(r, UMO_R_INPROGRESS);
  // Without the flag the same failure arrives as the one event.
  ASSERT_EQ(umo_socket_sendto2(a, &m, task, &v6, nullptr, ev, 0), UMO_R_SUCCESS);
  expected = 1;
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).type, (umo_eventtype_t)UMO_SOCKEVENT_SENDDONE);
  EXPECT_NE(col.at(0).result, UMO_R_SUCCESS);
}

TEST_F(SocketTest, CancelCompletesEachPendingOperationOnceWithCanceled) {
  umo_sockaddr_t ua, la;
  umo_socket_t *u = bound(umo_sockettype_udp, &ua);
  umo_region_t r1 = {rbuf[0], 64}, r2 = {rbuf[1], 64};
  // Two tasks wait on one socket; cancelling the first task's leaves the second's.
  ASSERT_EQ(umo_socket_recv(u, &r1, 1, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_recv(u, &r2, 1, task2, collect, arg((void *)2)), UMO_R_SUCCESS);
  umo_socket_cancel(u, task, UMO_SOCKCANCEL_RECV);
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).tag, (void *)1);
  EXPECT_EQ(col.at(0).result, UMO_R_CANCELED);
  send_raw(&ua, "ok", 2);
  ASSERT_TRUE(col.wait(2));
  EXPECT_EQ(col.at(1).tag, (void *)2);
  EXPECT_EQ(col.at(1).result, UMO_R_SUCCESS);
  EXPECT_EQ(col.at(1).data, "ok");

  // Accept.
  umo_socket_t *l = bound(umo_sockettype_tcp, &la, UMO_SOCKET_REUSEADDRESS);
  ASSERT_EQ(umo_socket_listen(l, 1), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_accept(l, task, collect, arg((void *)3)), UMO_R_SUCCESS);
  umo_socket_cancel(l, task, UMO_SOCKCANCEL_ACCEPT);
  ASSERT_TRUE(col.wait(3));
  EXPECT_EQ(col.at(2).type, (umo_eventtype_t)UMO_SOCKEVENT_NEWCONN);
  EXPECT_EQ(col.at(2).result, UMO_R_CANCELED);
  EXPECT_EQ(col.at(2).newsocket, nullptr);

  // Connect: fill the listener's accept queue so the kernel drops the next SYN
  // and the connect stays in progress until cancelled.
  std::vector<int> fill;
  for (int i = 0; i < 2; i++) {
    int fd = ::socket(PF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, &la.type.sa, la.length), 0);
    fill.push_back(fd);
  }
  umo_socket_t *c = make(PF_INET, umo_sockettype_tcp);
  ASSERT_EQ(umo_socket_connect(c, &la, task, collect, arg((void *)4)), UMO_R_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  umo_socket_cancel(c, task, UMO_SOCKCANCEL_ALL);
  ASSERT_TRUE(col.wait(4));
  EXPECT_EQ(col.at(3).type, (umo_eventtype_t)UMO_SOCKEVENT_CONNECT);
  EXPECT_EQ(col.at(3).result, UMO_R_CANCELED);
  expected = 4;
  drain();
  for (int fd : fill) ::close(fd);
}

TEST_F(SocketTest, ClosingASocketCompletesWhatIsPending) {
  umo_sockaddr_t ua;
  umo_socket_t *u = bound(umo_sockettype_udp, &ua);
  umo_region_t r = {rbuf[0], 64};
  ASSERT_EQ(umo_socket_recv(u, &r, 1, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  expected = 1;
  drain();
  EXPECT_EQ(col.at(0).result, UMO_R_CANCELED);
}

TEST_F(SocketTest, TcpConnectAcceptAndReceiveWithMinimum) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_tcp, &la, UMO_SOCKET_REUSEADDRESS);
  ASSERT_EQ(umo_socket_listen(l, 0), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_accept(l, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  umo_socket_t *c = make(PF_INET, umo_sockettype_tcp);
  ASSERT_EQ(umo_socket_connect(c, &la, task2, collect, arg((void *)2)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(2));
  umo_socket_t *server = nullptr;
  for (int i = 0; i < 2; i++) {
    Rec rec = col.at(i);
    EXPECT_EQ(rec.result, UMO_R_SUCCESS);
    if (rec.type == UMO_SOCKEVENT_NEWCONN) server = rec.newsocket;
  }
  ASSERT_NE(server, nullptr);
  umo_sockaddr_t peer, cl;
  ASSERT_EQ(umo_socket_getpeername(server, &peer), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_getsockname(c, &cl), UMO_R_SUCCESS);
  EXPECT_TRUE(umo_sockaddr_equal(&peer, &cl));

  // At least 5 bytes: the first 3 must not complete the receive.
  umo_region_t r = {rbuf[0], 10};
  ASSERT_EQ(umo_socket_recv(server, &r, 5, task, collect, arg((void *)3)), UMO_R_SUCCESS);
  char p1[] = "abc", p2[] = "defg";
  umo_region_t m1 = {reinterpret_cast<unsigned char *>(p1), 3};
  umo_region_t m2 = {reinterpret_cast<unsigned char *>(p2), 4};
  ASSERT_EQ(umo_socket_send(c, &m1, task2, collect, arg((void *)4)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(umo_socket_send(c, &m2, task2, collect, arg((void *)5)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(5));
  Rec got{};
  for (int i = 2; i < 5; i++)
    if (col.at(i).tag == (void *)3) got = col.at(i);
  EXPECT_EQ(got.result, UMO_R_SUCCESS);
  EXPECT_EQ(got.data, "abcdefg");

  // The peer closes before the minimum: end of input, with what came.
  umo_region_t r2 = {rbuf[1], 10};
  ASSERT_EQ(umo_socket_recv(server, &r2, 4, task, collect, arg((void *)6)), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_send(c, &m1, task2, collect, arg((void *)7)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(6));
  for (auto *&s : socks)
    if (s == c) umo_socket_detach(&s);
  ASSERT_TRUE(col.wait(7));
  for (int i = 5; i < 7; i++)
    if (col.at(i).tag == (void *)6) got = col.at(i);
  EXPECT_EQ(got.result, UMO_R_EOF);
  EXPECT_EQ(got.data, "abc");
  expected = 7;
}

// A stream send with IMMEDIATE that cannot leave whole keeps its own copy: the
// caller reuses its buffer at once (on the owning loop, where the send starts,
// and from another thread, where it is handed over), and the peer still gets
// the original bytes, in order, each send completing once with its full count.
TEST_F(SocketTest, ImmediateStreamSendThatMustWaitKeepsItsOwnCopy) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_tcp, &la, UMO_SOCKET_REUSEADDRESS);
  ASSERT_EQ(umo_socket_listen(l, 0), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_accept(l, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  int fd = ::socket(PF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::connect(fd, &la.type.sa, la.length), 0);
  ASSERT_TRUE(col.wait(1));
  umo_socket_t *server = col.at(0).newsocket;
  ASSERT_NE(server, nullptr);

  // More than the two ends' buffers hold while the peer does not read.
  constexpr size_t N = 8u << 20;
  std::vector<unsigned char> buf(N), want(2 * N);
  for (size_t i = 0; i < 2 * N; i++) want[i] = static_cast<unsigned char>((i * 7 + i / 4093) & 0xff);
  umo_socketevent_t *ev1 = prealloc((void *)2), *ev2 = prealloc((void *)3);
  umo_result_t r1 = UMO_R_UNSET, r2 = UMO_R_UNSET;
  in_task(task, [&] {
    memcpy(buf.data(), want.data(), N);
    umo_region_t m = {buf.data(), (unsigned)N};
    r1 = umo_socket_send2(server, &m, task, ev1, UMO_SOCKFLAG_IMMEDIATE);
    memset(buf.data(), 0xee, N);
  });
  EXPECT_EQ(r1, UMO_R_INPROGRESS);
  memcpy(buf.data(), want.data() + N, N);
  umo_region_t m2 = {buf.data(), (unsigned)N};
  r2 = umo_socket_send2(server, &m2, task, ev2, UMO_SOCKFLAG_IMMEDIATE);
  EXPECT_EQ(r2, UMO_R_INPROGRESS);
  memset(buf.data(), 0xdd, N);

  std::vector<unsigned char> got;
  got.reserve(2 * N);
  unsigned char chunk[65536];
  while (got.size() < 2 * N) {
    ssize_t cc = ::read(fd, chunk, sizeof(chunk));
    ASSERT_GT(cc, 0);
    got.insert(got.end(), chunk, chunk + cc);
  }
  EXPECT_TRUE(got == want) << "the peer got other bytes than were sent";
  ASSERT_TRUE(col.wait(3));
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(col.at(i).type, (umo_eventtype_t)UMO_SOCKEVENT_SENDDONE);
    EXPECT_EQ(col.at(i).result, UMO_R_SUCCESS);
    EXPECT_EQ(col.at(i).n, (unsigned)N);
  }
  EXPECT_EQ(col.at(1).tag, (void *)2) << "in order";
  expected = 3;
  drain();
  ::close(fd);
}

TEST_F(SocketTest, UnixDomainExchangeAndSocketFileCleanup) {
  char dir[] = "/tmp/umo-sock-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/ctl";
  umo_sockaddr_t ua;
  ASSERT_EQ(umo_sockaddr_frompath(&ua, path.c_str()), UMO_R_SUCCESS);
  umo_socket_t *l = make(PF_UNIX, umo_sockettype_unix);
  ASSERT_EQ(umo_socket_bind(l, &ua, 0), UMO_R_SUCCESS);
  struct stat sb;
  ASSERT_EQ(lstat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 077, 0u) << "bound under umask 0077";
  ASSERT_EQ(umo__socket_permunix(&ua, 0660, getuid(), getgid()), UMO_R_SUCCESS);
  ASSERT_EQ(lstat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0660u);
  ASSERT_EQ(umo_socket_listen(l, 0), UMO_R_SUCCESS);

  ASSERT_EQ(umo_socket_accept(l, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  umo_socket_t *c = make(PF_UNIX, umo_sockettype_unix);
  ASSERT_EQ(umo_socket_connect(c, &ua, task2, collect, arg((void *)2)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(2));
  umo_socket_t *server = nullptr;
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(col.at(i).result, UMO_R_SUCCESS);
    if (col.at(i).type == UMO_SOCKEVENT_NEWCONN) server = col.at(i).newsocket;
  }
  ASSERT_NE(server, nullptr);
  umo_region_t r = {rbuf[0], 4};
  ASSERT_EQ(umo_socket_recv(server, &r, 0, task, collect, arg((void *)3)), UMO_R_SUCCESS);
  char msg[] = "ping";
  umo_region_t m = {reinterpret_cast<unsigned char *>(msg), 4};
  ASSERT_EQ(umo_socket_send(c, &m, task2, collect, arg((void *)4)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(4));
  for (int i = 2; i < 4; i++) {
    EXPECT_EQ(col.at(i).result, UMO_R_SUCCESS);
    if (col.at(i).tag == (void *)3) {
      EXPECT_EQ(col.at(i).data, "ping");
    }
  }
  // A live listener's file is left alone.
  umo__socket_cleanunix(&ua, UMO_FALSE);
  ASSERT_EQ(lstat(path.c_str(), &sb), 0);
  expected = 4;
  drain();

  // The listener is gone: its file refuses connections and is removed.
  ASSERT_EQ(lstat(path.c_str(), &sb), 0);
  umo__socket_cleanunix(&ua, UMO_FALSE);
  EXPECT_NE(lstat(path.c_str(), &sb), 0);

  // A plain file at the path is never removed, either way.
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  umo__socket_cleanunix(&ua, UMO_FALSE);
  umo__socket_cleanunix(&ua, UMO_TRUE);
  EXPECT_EQ(lstat(path.c_str(), &sb), 0);
  unlink(path.c_str());
  rmdir(dir);

  std::string longpath(200, 'p');
  EXPECT_EQ(umo_sockaddr_frompath(&ua, longpath.c_str()), UMO_R_NOSPACE);
}

TEST_F(SocketTest, IcmpErrorOnTheSocketDoesNotEndThePendingReceive) {
  // A connected UDP socket gets the port-unreachable of its own datagram queued as
  // ECONNREFUSED; the receive that is waiting must ride over it.
  umo_sockaddr_t aa, ca;
  umo_socket_t *a = bound(umo_sockettype_udp, &aa);
  umo_socket_t *closed = bound(umo_sockettype_udp, &ca);
  for (auto *&s : socks)
    if (s == closed) umo_socket_detach(&s);
  ASSERT_EQ(umo_socket_connect(a, &ca, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(1));
  ASSERT_EQ(col.at(0).result, UMO_R_SUCCESS);

  umo_region_t r = {rbuf[0], 64};
  ASSERT_EQ(umo_socket_recv(a, &r, 1, task, collect, arg((void *)2)), UMO_R_SUCCESS);
  char x[] = "x";
  umo_region_t m = {reinterpret_cast<unsigned char *>(x), 1};
  ASSERT_EQ(umo_socket_send(a, &m, task, collect, arg((void *)3)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(2));
  EXPECT_EQ(col.at(1).tag, (void *)3);
  EXPECT_EQ(col.at(1).result, UMO_R_SUCCESS);
  // The error reached the socket and was counted, not delivered.
  ASSERT_TRUE(wait_stat(UMO_SOCKSTATSCOUNTER_UDP4RECVERR, 1));
  EXPECT_EQ(col.count(), 2u);

  // The refused peer comes back and answers: the same receive gets it.
  umo_socket_t *peer = make(PF_INET, umo_sockettype_udp);
  ASSERT_EQ(umo_socket_bind(peer, &ca, 0), UMO_R_SUCCESS);
  char good[] = "good";
  umo_region_t gm = {reinterpret_cast<unsigned char *>(good), 4};
  ASSERT_EQ(umo_socket_sendto(peer, &gm, task2, collect, arg((void *)4), &aa, nullptr), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(4));
  for (int i = 2; i < 4; i++) {
    Rec rec = col.at(i);
    EXPECT_EQ(rec.result, UMO_R_SUCCESS);
    if (rec.tag == (void *)2) {
      EXPECT_EQ(rec.data, "good");
    }
  }
  expected = 4;
}

TEST_F(SocketTest, OversizedDatagramIsDroppedAndTheNextOneReceived) {
  umo_sockaddr_t aa;
  umo_socket_t *a = bound(umo_sockettype_udp, &aa);
  umo_region_t r = {rbuf[0], 16};
  ASSERT_EQ(umo_socket_recv(a, &r, 1, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  std::string big(100, 'B');
  send_raw(&aa, big.data(), big.size());
  ASSERT_TRUE(wait_stat(UMO_SOCKSTATSCOUNTER_UDP4RECVERR, 1));
  send_raw(&aa, "ok", 2);
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).result, UMO_R_SUCCESS);
  EXPECT_EQ(col.at(0).data, "ok");
  expected = 1;
}

TEST_F(SocketTest, SecondBindOfTheSameUdpAddressIsRefusedButDupShares) {
  umo_sockaddr_t aa;
  umo_socket_t *a = bound(umo_sockettype_udp, &aa, UMO_SOCKET_REUSEADDRESS);
  umo_socket_t *b = make(PF_INET, umo_sockettype_udp);
  EXPECT_EQ(umo_socket_bind(b, &aa, UMO_SOCKET_REUSEADDRESS), UMO_R_ADDRINUSE);

  umo_socket_t *d = nullptr;
  ASSERT_EQ(umo_socket_dup(a, &d), UMO_R_SUCCESS);
  socks.push_back(d);
  EXPECT_TRUE(umo_socket_isbound(d));
  umo_sockaddr_t da;
  ASSERT_EQ(umo_socket_getsockname(d, &da), UMO_R_SUCCESS);
  EXPECT_TRUE(umo_sockaddr_equal(&da, &aa));
  EXPECT_EQ(umo_socket_bind(d, &aa, UMO_SOCKET_REUSEADDRESS), UMO_R_SUCCESS);  // already there

  // Both members of the group receive: datagrams from many source ports spread.
  umo_region_t r1 = {rbuf[0], 64}, r2 = {rbuf[1], 64};
  ASSERT_EQ(umo_socket_recv(a, &r1, 1, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_recv(d, &r2, 1, task2, collect, arg((void *)2)), UMO_R_SUCCESS);
  for (int i = 0; i < 32 && col.count() < 2; i++) {
    send_raw(&aa, "q", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(col.wait(2));
  EXPECT_NE(col.at(0).tag, col.at(1).tag);
  expected = 2;

  // Once both are closed the address is free again.
  for (auto *&s : socks)
    if (s == a || s == d) umo_socket_detach(&s);
  umo_socket_t *e = make(PF_INET, umo_sockettype_udp);
  umo_result_t r = UMO_R_ADDRINUSE;
  for (int i = 0; i < 100 && r == UMO_R_ADDRINUSE; i++) {  // the closes run on the loops
    r = umo_socket_bind(e, &aa, UMO_SOCKET_REUSEADDRESS);
    if (r == UMO_R_ADDRINUSE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, UMO_R_SUCCESS);

  // A specific IPv6 address binds beside the [::] wildcard on the same port.
  if (umo_net_probeipv6() == UMO_R_SUCCESS) {
    umo_socket_t *w = make(PF_INET6, umo_sockettype_udp);
    umo_sockaddr_t wa, la;
    umo_sockaddr_any6(&wa);
    ASSERT_EQ(umo_socket_bind(w, &wa, UMO_SOCKET_REUSEADDRESS), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socket_getsockname(w, &wa), UMO_R_SUCCESS);
    umo_sockaddr_fromin6(&la, &in6addr_loopback, umo_sockaddr_getport(&wa));
    umo_socket_t *s6 = make(PF_INET6, umo_sockettype_udp);
    EXPECT_EQ(umo_socket_bind(s6, &la, UMO_SOCKET_REUSEADDRESS), UMO_R_SUCCESS);
  }
}

TEST_F(SocketTest, Ipv6WildcardListenerLearnsTheDestinationAndAnswersFromIt) {
  if (umo_net_probeipv6() != UMO_R_SUCCESS) GTEST_SKIP() << "no IPv6";
  umo_socket_t *w = make(PF_INET6, umo_sockettype_udp);
  umo_sockaddr_t wa, ca;
  umo_sockaddr_any6(&wa);
  ASSERT_EQ(umo_socket_bind(w, &wa, UMO_SOCKET_REUSEADDRESS), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_getsockname(w, &wa), UMO_R_SUCCESS);
  umo_socket_t *c = make(PF_INET6, umo_sockettype_udp);
  umo_sockaddr_fromin6(&ca, &in6addr_loopback, 0);
  ASSERT_EQ(umo_socket_bind(c, &ca, 0), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_getsockname(c, &ca), UMO_R_SUCCESS);

  umo_socketevent_t *ev = prealloc((void *)1);
  umo_region_t r = {rbuf[0], 64};
  ASSERT_EQ(umo_socket_recv2(w, &r, 0, task, ev, 0), UMO_R_SUCCESS);
  umo_sockaddr_t to;
  umo_sockaddr_fromin6(&to, &in6addr_loopback, umo_sockaddr_getport(&wa));
  char q[] = "q6";
  umo_region_t m = {reinterpret_cast<unsigned char *>(q), 2};
  ASSERT_EQ(umo_socket_sendto(c, &m, task2, collect, arg((void *)2), &to, nullptr), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(2));
  ASSERT_EQ(ev->result, UMO_R_SUCCESS);
  EXPECT_TRUE(ev->attributes & UMO_SOCKEVENTATTR_PKTINFO);
  EXPECT_FALSE(ev->attributes & UMO_SOCKEVENTATTR_MULTICAST);
  EXPECT_TRUE(IN6_ARE_ADDR_EQUAL(&ev->pktinfo.ipi6_addr, &in6addr_loopback));
  EXPECT_TRUE(umo_sockaddr_equal(&ev->address, &ca));

  // The answer goes out from the learned address.
  umo_region_t r2 = {rbuf[1], 64};
  ASSERT_EQ(umo_socket_recv(c, &r2, 0, task2, collect, arg((void *)3)), UMO_R_SUCCESS);
  struct in6_pktinfo pi = ev->pktinfo;
  umo_sockaddr_t back = ev->address;
  char a[] = "a6";
  umo_region_t am = {reinterpret_cast<unsigned char *>(a), 2};
  ASSERT_EQ(umo_socket_sendto(w, &am, task, collect, arg((void *)4), &back, &pi), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(4));
  for (size_t i = 2; i < 4; i++) {
    Rec rec = col.at(i);
    EXPECT_EQ(rec.result, UMO_R_SUCCESS);
    if (rec.tag == (void *)3) {
      EXPECT_EQ(rec.data, "a6");
      EXPECT_TRUE(umo_sockaddr_equal(&rec.address, &to));
    }
  }
  expected = 4;
}

TEST_F(SocketTest, AcceptOutOfDescriptorsBacksOffAndRetries) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_tcp, &la, UMO_SOCKET_REUSEADDRESS);
  ASSERT_EQ(umo_socket_listen(l, 0), UMO_R_SUCCESS);
  int client = ::socket(PF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // Use up every descriptor below a lowered limit, so the accept hits EMFILE.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int base = open("/dev/null", O_RDONLY);
  ASSERT_GE(base, 0);
  int top = dup(base);
  ASSERT_GE(top, 0);
  close(top);
  struct rlimit low = old;
  low.rlim_cur = (rlim_t)top + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(base)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(::connect(client, &la.type.sa, la.length), 0);  // completes in the kernel
  ASSERT_EQ(umo_socket_accept(l, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  bool hit = wait_stat(UMO_SOCKSTATSCOUNTER_TCP4ACCEPTFAIL, 1);
  size_t early = col.count();
  for (int fd : fillers) close(fd);
  close(base);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(hit) << "accept never ran out of descriptors";
  EXPECT_EQ(early, 0u) << "EMFILE must not complete the accept";
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).result, UMO_R_SUCCESS);
  EXPECT_NE(col.at(0).newsocket, nullptr);
  expected = 1;
  drain();
  ::close(client);
}

TEST_F(SocketTest, ManagerRefusesSocketsPastItsLimit) {
  umo_socketmgr_t *small = nullptr;
  ASSERT_EQ(umo_socketmgr_create2(mctx, &small, 2), UMO_R_SUCCESS);
  unsigned int max = 0;
  ASSERT_EQ(umo_socketmgr_getmaxsockets(small, &max), UMO_R_SUCCESS);
  EXPECT_EQ(max, 2u);
  umo_socket_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(umo_socket_create(small, PF_INET, umo_sockettype_udp, &a), UMO_R_SUCCESS);
  ASSERT_EQ(umo_socket_create(small, PF_INET, umo_sockettype_tcp, &b), UMO_R_SUCCESS);
  EXPECT_EQ(umo_socket_create(small, PF_INET, umo_sockettype_udp, &c), UMO_R_NORESOURCES);
  EXPECT_EQ(c, nullptr);
  umo_socket_detach(&a);
  ASSERT_EQ(umo_socket_create(small, PF_INET, umo_sockettype_udp, &c), UMO_R_SUCCESS);
  umo_socket_detach(&b);
  umo_socket_detach(&c);
  umo_socketmgr_destroy(&small);
}

// A plain kernel socket on 127.0.0.1 playing the far end.
struct RawPeer {
  int fd = -1;
  umo_sockaddr_t addr{};
  RawPeer() {
    fd = ::socket(PF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    struct timeval tv = {5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
      umo_sockaddr_fromin(&addr, &sin.sin_addr, ntohs(sin.sin_port));
  }
  ~RawPeer() { ::close(fd); }
  // Answers the next datagram with `reply`; false when none came.
  bool answer(const char *reply) {
    char buf[512];
    struct sockaddr_storage from;
    socklen_t flen = sizeof(from);
    if (recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen) < 0) return false;
    return sendto(fd, reply, strlen(reply), 0, reinterpret_cast<sockaddr *>(&from), flen) ==
           (ssize_t)strlen(reply);
  }
};

// A receive on a UDP socket that has never bound, connected or sent does not try
// the socket first (nothing can be there); every other socket must still take a
// datagram already queued at once, without waiting for an edge that came before.
TEST_F(SocketTest, QueuedDatagramIsTakenAtOnceUnlessTheSocketCannotHaveOne) {
  RawPeer peer;
  ASSERT_GE(peer.fd, 0);
  char q[] = "q";
  umo_region_t qm = {reinterpret_cast<unsigned char *>(q), 1};

  // Unbound client, receive posted on its loop before its first send: the reply
  // still arrives on that receive.
  umo_socket_t *c = make(PF_INET, umo_sockettype_udp);
  in_task(task, [&] {
    umo_region_t r = {rbuf[0], 64};
    ASSERT_EQ(umo_socket_recv(c, &r, 1, task, collect, arg((void *)1)), UMO_R_SUCCESS);
  });
  ASSERT_EQ(umo_socket_sendto(c, &qm, task, collect, arg((void *)2), &peer.addr, nullptr), UMO_R_SUCCESS);
  ASSERT_TRUE(peer.answer("first"));
  ASSERT_TRUE(col.wait(2));
  expected = 2;
  bool got = false;
  for (size_t i = 0; i < 2; i++)
    if (col.at(i).tag == (void *)1) {
      EXPECT_EQ(col.at(i).result, UMO_R_SUCCESS);
      EXPECT_EQ(col.at(i).data, "first");
      got = true;
    }
  EXPECT_TRUE(got);

  // Takes what `s` holds on its loop with IMMEDIATE (so it must be read at once);
  // a receive that had to wait is cancelled (one event) and tried again.
  auto taken_at_once = [&](umo_socket_t *s, umo_task_t *t, const char *want) {
    umo_socketevent_t *ev = prealloc((void *)9);
    umo_result_t rr = UMO_R_UNSET;
    for (int tries = 0; tries < 100 && rr != UMO_R_SUCCESS; tries++) {
      in_task(t, [&] {
        umo_region_t r = {rbuf[1], 64};
        rr = umo_socket_recv2(s, &r, 0, t, ev, UMO_SOCKFLAG_IMMEDIATE);
        if (rr == UMO_R_INPROGRESS) umo_socket_cancel(s, t, UMO_SOCKCANCEL_RECV);
      });
      if (rr == UMO_R_INPROGRESS) {
        EXPECT_TRUE(col.wait(++expected));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(rr, UMO_R_SUCCESS) << want;
    if (rr == UMO_R_SUCCESS) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(rbuf[1]), ev->n), want);
    }
  };

  // The same client has sent now: a second reply waits in its queue.
  ASSERT_EQ(umo_socket_sendto(c, &qm, task, collect, arg((void *)3), &peer.addr, nullptr), UMO_R_SUCCESS);
  ++expected;
  ASSERT_TRUE(peer.answer("second"));
  taken_at_once(c, task, "second");

  // Bound by the caller and never sent: a listener.
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_udp, &la);
  send_raw(&la, "to-listener", 11);
  taken_at_once(l, task, "to-listener");

  // Connected and never sent: the peer may speak first.
  umo_socket_t *k = make(PF_INET, umo_sockettype_udp);
  ASSERT_EQ(umo_socket_connect(k, &peer.addr, task, collect, arg((void *)4)), UMO_R_SUCCESS);
  ASSERT_TRUE(col.wait(++expected));
  umo_sockaddr_t ka;
  ASSERT_EQ(umo_socket_getsockname(k, &ka), UMO_R_SUCCESS);
  ASSERT_EQ(sendto(peer.fd, "unasked", 7, 0, &ka.type.sa, ka.length), 7);
  taken_at_once(k, task, "unasked");

  // A duplicate descriptor of an unbound socket: the original's send gives the
  // shared socket its port, and the reply is the dup's to take.
  umo_socket_t *o = make(PF_INET, umo_sockettype_udp);
  umo_socket_t *d = nullptr;
  ASSERT_EQ(umo_socket_dup(o, &d), UMO_R_SUCCESS);
  socks.push_back(d);
  ASSERT_EQ(umo_socket_sendto(o, &qm, task, collect, arg((void *)5), &peer.addr, nullptr), UMO_R_SUCCESS);
  ++expected;
  ASSERT_TRUE(peer.answer("for-dup"));
  taken_at_once(d, task2, "for-dup");
}

TEST_F(SocketTest, RenderXmlListsSocketsWithEscapedNames) {
  umo_sockaddr_t aa;
  umo_socket_t *a = bound(umo_sockettype_udp, &aa);
  umo_socket_setname(a, "a<b&%s", nullptr);
  xmlBufferPtr buf = xmlBufferCreate();
  xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
  ASSERT_EQ(umo_socketmgr_renderxml(sm, w), UMO_R_SUCCESS);
  xmlFreeTextWriter(w);
  std::string out(reinterpret_cast<const char *>(xmlBufferContent(buf)));
  xmlBufferFree(buf);
  char addr[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(&aa, addr, sizeof(addr));
  EXPECT_NE(out.find("<name>a&lt;b&amp;%s</name>"), std::string::npos) << out;
  EXPECT_NE(out.find("<type>udp</type>"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("<local-address>") + addr + "</local-address>"), std::string::npos) << out;
  EXPECT_NE(out.find("<state>bound</state>"), std::string::npos) << out;
}

// Listeners (bound to share their port) read and write datagrams in batches; every
// receive and send must still complete once, in order, with its own fields.
class SocketBatchTest : public SocketTest {
 protected:
  // A raw socket bound to 127.0.0.1 that sends from its own port.
  struct Sender {
    int fd = -1;
    umo_sockaddr_t addr{};
    Sender() {
      RawPeer p;  // (only for a bound loopback descriptor of our own)
      fd = ::dup(p.fd);
      addr = p.addr;
    }
    ~Sender() { ::close(fd); }
    void to(const umo_sockaddr_t *dst, const std::string &d) const {
      ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, &dst->type.sa, dst->length), (ssize_t)d.size());
    }
  };

  // Takes `n` datagrams on the owning loop, each with IMMEDIATE (all are queued
  // already, so each must be there at once), into regions of `size` bytes.
  std::vector<Rec> take(umo_socket_t *s, size_t n, unsigned size) {
    std::vector<Rec> got;
    umo_socketevent_t *ev = prealloc((void *)99);
    in_task(task, [&] {
      static unsigned char buf[4096];
      for (size_t i = 0; i < n; i++) {
        umo_region_t r = {buf, size};
        umo_result_t rr = umo_socket_recv2(s, &r, 1, task, ev, UMO_SOCKFLAG_IMMEDIATE);
        if (rr != UMO_R_SUCCESS) {
          if (rr == UMO_R_INPROGRESS) umo_socket_cancel(s, task, UMO_SOCKCANCEL_RECV);
          break;
        }
        Rec rec{};
        rec.result = ev->result;
        rec.data.assign(reinterpret_cast<char *>(buf), ev->n);
        rec.address = ev->address;
        rec.attributes = ev->attributes;
        got.push_back(rec);
      }
    });
    return got;
  }

  // Reads what arrives at a raw socket until `n` datagrams or a quiet second.
  static std::vector<std::string> drain_raw(int fd, size_t n) {
    std::vector<std::string> out;
    struct timeval tv = {1, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[2048];
    while (out.size() < n) {
      ssize_t cc = ::recv(fd, buf, sizeof(buf), 0);
      if (cc < 0) break;
      out.emplace_back(buf, (size_t)cc);
    }
    return out;
  }
};

TEST_F(SocketBatchTest, DatagramsQueuedBeforeTheReceiveArriveOnceEachInOrderWithTheirSources) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_udp, &la, UMO_SOCKET_REUSEADDRESS);
  Sender a, b;
  const size_t total = 90;  // several batches and a part of one
  for (size_t i = 0; i < total; i++) (i % 3 == 1 ? b : a).to(&la, "d" + std::to_string(i));
  std::vector<Rec> got = take(l, total + 1, 512);  // one more than there is
  ASSERT_EQ(got.size(), total);
  for (size_t i = 0; i < total; i++) {
    EXPECT_EQ(got[i].data, "d" + std::to_string(i));
    EXPECT_TRUE(umo_sockaddr_equal(&got[i].address, i % 3 == 1 ? &b.addr : &a.addr)) << i;
    EXPECT_EQ(got[i].attributes, 0u) << i;
  }
  expected = 1;  // the receive that found nothing, cancelled
  ASSERT_TRUE(col.wait(1));
  EXPECT_EQ(col.at(0).result, UMO_R_CANCELED);
  EXPECT_EQ(umo_stats_get(stats, UMO_SOCKSTATSCOUNTER_UDP4RECVERR), 0u);

  // Later datagrams reach a receive that waits for them, through its event.
  umo_region_t r = {rbuf[0], sizeof(rbuf[0])};
  ASSERT_EQ(umo_socket_recv(l, &r, 1, task, collect, arg((void *)2)), UMO_R_SUCCESS);
  a.to(&la, "late");
  ASSERT_TRUE(col.wait(2));
  EXPECT_EQ(col.at(1).data, "late");
  expected = 2;
}

// After a batch that emptied the kernel queue the socket reads again only on
// the next edge: a datagram that comes later must still reach a receive that
// waits for it, and one asked for after its edge passed must find it at once.
TEST_F(SocketBatchTest, ADatagramAfterAShortBatchReachesAWaitingOrALaterReceive) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_udp, &la, UMO_SOCKET_REUSEADDRESS);
  Sender a;
  for (int i = 0; i < 8; i++) a.to(&la, "w" + std::to_string(i));  // past the single reads
  ASSERT_EQ(take(l, 8, 512).size(), 8u);
  size_t events = 0;
  for (int round = 0; round < 20; round++) {
    // A receive that waits, then the datagram.
    umo_region_t r = {rbuf[round % 8], sizeof(rbuf[0])};
    ASSERT_EQ(umo_socket_recv(l, &r, 1, task, collect, arg((void *)1)), UMO_R_SUCCESS);
    a.to(&la, "p" + std::to_string(round));
    ASSERT_TRUE(col.wait(++events)) << round;
    EXPECT_EQ(col.at(events - 1).data, "p" + std::to_string(round));
    // The datagrams first, their edge passing while nothing waits; then the
    // receives, which take them at once.
    for (int k = 0; k <= round % 3; k++) a.to(&la, "q" + std::to_string(k));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<Rec> got = take(l, (size_t)(round % 3) + 1, 512);
    ASSERT_EQ(got.size(), (size_t)(round % 3) + 1) << round;
    for (int k = 0; k <= round % 3; k++) EXPECT_EQ(got[k].data, "q" + std::to_string(k));
  }
  expected = events;
}

TEST_F(SocketBatchTest, TooLargeDatagramsInsideABatchAreDroppedAloneAndCounted) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_udp, &la, UMO_SOCKET_REUSEADDRESS);
  Sender a;
  // The first few are read one by one; the rest come in batches, with large
  // datagrams at a batch's start, inside it and at the end of what is queued.
  std::vector<std::string> want;
  std::set<size_t> large = {4, 9, 10, 30, 49};
  for (size_t i = 0; i < 50; i++) {
    if (large.count(i)) {
      a.to(&la, std::string(100, 'L'));
    } else {
      a.to(&la, "s" + std::to_string(i));
      want.push_back("s" + std::to_string(i));
    }
  }
  std::vector<Rec> got = take(l, want.size() + 1, 16);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i].data, want[i]);
  EXPECT_EQ(umo_stats_get(stats, UMO_SOCKSTATSCOUNTER_UDP4RECVERR), large.size());
  expected = 1;  // the cancelled one
}

// The batch hook is shown what a batch read beyond its first datagram, before any
// of it is received: in order, each datagram once, a too large one never.
struct HookLog {
  std::vector<std::vector<std::string>> calls;
  size_t *received = nullptr;  // datagrams handed out when each call came
  std::vector<size_t> at;
};
void hook_record(void *arg, const umo_region_t *d, unsigned int n) {
  HookLog *log = static_cast<HookLog *>(arg);
  std::vector<std::string> c;
  for (unsigned i = 0; i < n; i++) c.emplace_back(reinterpret_cast<const char *>(d[i].base), d[i].length);
  log->calls.push_back(c);
  log->at.push_back(*log->received);
}

TEST_F(SocketBatchTest, TheBatchHookSeesWhatIsStillToComeInOrder) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_udp, &la, UMO_SOCKET_REUSEADDRESS);
  HookLog log;
  size_t received = 0;
  log.received = &received;
  umo_socket_setbatchhook(l, hook_record, &log);
  Sender a;
  const size_t total = 80;
  std::vector<std::string> want;
  for (size_t i = 0; i < total; i++) {
    if (i == 40) {
      a.to(&la, std::string(100, 'L'));  // dropped: larger than the receive
      continue;
    }
    want.push_back("d" + std::to_string(i));
    a.to(&la, want.back());
  }
  std::vector<std::string> got;
  umo_socketevent_t *ev = prealloc((void *)7);
  in_task(task, [&] {
    static unsigned char buf[64];
    for (size_t i = 0; i < want.size(); i++) {
      umo_region_t r = {buf, 16};
      if (umo_socket_recv2(l, &r, 1, task, ev, UMO_SOCKFLAG_IMMEDIATE) != UMO_R_SUCCESS) break;
      got.emplace_back(reinterpret_cast<char *>(buf), ev->n);
      received++;
    }
  });
  ASSERT_EQ(got, want);
  ASSERT_FALSE(log.calls.empty());
  // Each call shows datagrams not yet handed out when it came, and over all calls
  // every datagram appears at most once, in the order they arrive.
  size_t shown = 0;
  long last = -1;
  for (size_t c = 0; c < log.calls.size(); c++) {
    for (const std::string &d : log.calls[c]) {
      auto it = std::find(want.begin(), want.end(), d);
      ASSERT_NE(it, want.end()) << d;
      long pos = long(it - want.begin());
      EXPECT_GE(pos, long(log.at[c])) << d;
      EXPECT_GT(pos, last) << d;
      last = pos;
      shown++;
    }
  }
  EXPECT_GT(shown, total / 2);
}

TEST_F(SocketBatchTest, SendsOfOneRoundAllLeaveAndEachCompletesOnce) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_udp, &la, UMO_SOCKET_REUSEADDRESS);
  RawPeer peer;
  ASSERT_GE(peer.fd, 0);
  const int total = 75;  // more than one batch holds
  umo_socketevent_t *ev = prealloc((void *)1);
  size_t events = 0;
  in_task(task, [&] {
    for (int i = 0; i < total; i++) {
      // One stack buffer for all: each send must have taken its own copy.
      char buf[32];
      int len = snprintf(buf, sizeof(buf), "m%d", i);
      umo_region_t m = {reinterpret_cast<unsigned char *>(buf), (unsigned)len};
      if (i % 4 == 3) {
        ASSERT_EQ(umo_socket_sendto(l, &m, task, collect, arg((void *)(intptr_t)(100 + i)),
                                    &peer.addr, nullptr),
                  UMO_R_SUCCESS);
        events++;
      } else {
        ASSERT_EQ(umo_socket_sendto2(l, &m, task, &peer.addr, nullptr, ev,
                                     UMO_SOCKFLAG_IMMEDIATE | UMO_SOCKFLAG_NORETRY),
                  UMO_R_SUCCESS);
        EXPECT_EQ(ev->n, (unsigned)len);
      }
      memset(buf, 'X', sizeof(buf));
    }
  });
  std::vector<std::string> got = drain_raw(peer.fd, total + 1);
  ASSERT_EQ(got.size(), (size_t)total);
  for (int i = 0; i < total; i++) EXPECT_EQ(got[i], "m" + std::to_string(i));
  expected = events;
  ASSERT_TRUE(col.wait(events));
  std::set<void *> tags;
  for (size_t i = 0; i < events; i++) {
    Rec rec = col.at(i);
    EXPECT_EQ(rec.type, (umo_eventtype_t)UMO_SOCKEVENT_SENDDONE);
    EXPECT_EQ(rec.result, UMO_R_SUCCESS);
    EXPECT_EQ(rec.n, std::to_string((intptr_t)rec.tag - 100).size() + 1);
    tags.insert(rec.tag);
  }
  EXPECT_EQ(tags.size(), events);
}

TEST_F(SocketBatchTest, ASendErrorInsideABatchCompletesOnlyThatSend) {
  umo_sockaddr_t la;
  umo_socket_t *l = bound(umo_sockettype_udp, &la, UMO_SOCKET_REUSEADDRESS);
  RawPeer peer;
  ASSERT_GE(peer.fd, 0);
  // An IPv4 socket cannot send to an IPv6 address: the kernel refuses that one.
  umo_sockaddr_t v6;
  umo_sockaddr_fromin6(&v6, &in6addr_loopback, 53);
  umo_socketevent_t *ev = prealloc((void *)9);
  in_task(task, [&] {
    const char *texts[] = {"one", "bad", "two", "worse", "three"};
    for (int i = 0; i < 5; i++) {
      umo_region_t m = {(unsigned char *)texts[i], (unsigned)strlen(texts[i])};
      if (i == 3) {
        // No event for this one: its failure can only be counted.
        EXPECT_EQ(umo_socket_sendto2(l, &m, task, &v6, nullptr, ev,
                                     UMO_SOCKFLAG_IMMEDIATE | UMO_SOCKFLAG_NORETRY),
                  UMO_R_SUCCESS);
        continue;
      }
      ASSERT_EQ(umo_socket_sendto(l, &m, task, collect, arg((void *)(intptr_t)(i + 1)),
                                  i == 1 ? &v6 : &peer.addr, nullptr),
                UMO_R_SUCCESS);
    }
  });
  expected = 4;
  ASSERT_TRUE(col.wait(4));
  for (size_t i = 0; i < 4; i++) {
    Rec rec = col.at(i);
    EXPECT_EQ(rec.type, (umo_eventtype_t)UMO_SOCKEVENT_SENDDONE);
    if (rec.tag == (void *)2) {
      EXPECT_NE(rec.result, UMO_R_SUCCESS);
      EXPECT_NE(rec.result, UMO_R_INPROGRESS);
    } else {
      EXPECT_EQ(rec.result, UMO_R_SUCCESS) << rec.tag;
    }
  }
  std::vector<std::string> got = drain_raw(peer.fd, 4);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(umo_stats_get(stats, UMO_SOCKSTATSCOUNTER_UDP4SENDERR), 2u);
}

}  // namespace
