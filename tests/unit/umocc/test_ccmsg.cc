// The framed reader on a TCP connection over loopback: one event per read with
// the frame's bytes, the size limit, end of input and cancel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <umo/event.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/task.h>

#include <umocc/ccmsg.h>

namespace {

struct Got {
  umo_eventtype_t type;
  umo_result_t result;
  // Copied on the loop thread, so the test never has to look into the reader's buffer.
  std::string bytes;
  void *sender;
};

struct Job {
  std::function<void()> fn;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// Completion is signalled with the mutex held because the Job lives on the waiter's stack: the
// waiter cannot return and destroy the condition variable before notify_all has finished.
void job_action(umo_task_t *, umo_event_t *ev) {
  Job *j = static_cast<Job *>(ev->ev_arg);
  umo_event_free(&ev);
  j->fn();
  std::lock_guard<std::mutex> g(j->m);
  j->done = true;
  j->cv.notify_all();
}

class CcmsgTest : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *tm = nullptr;
  umo_socketmgr_t *sm = nullptr;
  umo_task_t *task = nullptr;
  umo_socket_t *listener = nullptr;
  umo_socket_t *conn = nullptr;  // the accepted side, read by the reader
  int peer = -1;                 // the writing side, a plain descriptor
  umocc_ccmsg_t ccmsg;
  // Set only after the reader is initialised, so TearDown after a failed SetUp does not invalidate
  // an untouched struct.
  bool ccmsg_valid = false;

  // Guards got and accepted, which the actions fill on the loop thread while the test waits on cv.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Got> got;
  umo_socket_t *accepted = nullptr;

  static void on_message(umo_task_t *, umo_event_t *ev) {
    auto *self = static_cast<CcmsgTest *>(ev->ev_arg);
    umocc_ccmsg_t *cm = &self->ccmsg;
    Got g{ev->ev_type, cm->result, {}, ev->ev_sender};
    // The length is usable only on success. After a cut frame it can be the announced size: a
    // header of 10 followed by "abc" announces 10 bytes when 3 came.
    if (cm->result == UMO_R_SUCCESS)
      g.bytes.assign(reinterpret_cast<char *>(umo_buffer_base(cm->buffer)), cm->length);
    umo_event_free(&ev);
    std::lock_guard<std::mutex> l(self->m);
    self->got.push_back(g);
    self->cv.notify_all();
  }

  static void on_accept(umo_task_t *, umo_event_t *ev) {
    auto *self = static_cast<CcmsgTest *>(ev->ev_arg);
    auto *nev = reinterpret_cast<umo_socket_newconnev_t *>(ev);
    std::lock_guard<std::mutex> l(self->m);
    EXPECT_EQ(nev->result, UMO_R_SUCCESS);
    self->accepted = nev->newsocket;
    umo_event_free(&ev);
    self->cv.notify_all();
  }

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_taskmgr_create(mctx, 1, 0, &tm), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socketmgr_create(mctx, &sm), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(tm, 0, &task), UMO_R_SUCCESS);

    ASSERT_EQ(umo_socket_create(sm, PF_INET, umo_sockettype_tcp, &listener), UMO_R_SUCCESS);
    umo_sockaddr_t a;
    struct in_addr lo = {htonl(INADDR_LOOPBACK)};
    // Port 0 lets the system choose a free port; getsockname then puts the real one into the same
    // address for the connect below.
    umo_sockaddr_fromin(&a, &lo, 0);
    ASSERT_EQ(umo_socket_bind(listener, &a, UMO_SOCKET_REUSEADDRESS), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socket_listen(listener, 4), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socket_getsockname(listener, &a), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socket_accept(listener, task, on_accept, this), UMO_R_SUCCESS);

    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    // Turns off the delay that merges small writes, so the pieces of a split frame are sent
    // without waiting for one another.
    int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ASSERT_EQ(::connect(peer, &a.type.sa, a.length), 0);
    {
      std::unique_lock<std::mutex> l(m);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return accepted != nullptr; }));
      conn = accepted;
    }
    umocc_ccmsg_init(mctx, conn, &ccmsg);
    ccmsg_valid = true;
  }

  void TearDown() override {
    // Runs on the task like the other calls on the reader, so it has to come before the task is
    // detached and its manager destroyed.
    if (ccmsg_valid) in_task([&] { umocc_ccmsg_invalidate(&ccmsg); });
    if (peer >= 0) ::close(peer);
    if (conn != nullptr) umo_socket_detach(&conn);
    umo_socket_detach(&listener);
    umo_task_detach(&task);
    umo_taskmgr_destroy(&tm);
    umo_socketmgr_destroy(&sm);
    // Every read gave exactly one event, none came late.
    EXPECT_EQ(got.size(), reads);
    umo_mem_destroy(&mctx);
  }

  // Runs fn on the loop thread and blocks until it is done, so fn may capture the caller's locals
  // by reference. Calling it from an action would stall: the only worker would be waiting for
  // itself until the 10 seconds run out.
  void in_task(std::function<void()> fn) {
    Job j;
    j.fn = std::move(fn);
    umo_event_t *ev = umo_event_allocate(mctx, nullptr, 0x7e0001, job_action, &j, sizeof(umo_event_t));
    ASSERT_EQ(umo_task_send(task, &ev), UMO_R_SUCCESS);
    std::unique_lock<std::mutex> g(j.m);
    ASSERT_TRUE(j.cv.wait_for(g, std::chrono::seconds(10), [&] { return j.done; }));
  }

  size_t reads = 0;
  // Returns once the read has been started, not when a frame has come; next() waits for that. The
  // counter goes up first so that next() expects this read's event.
  void read() {
    reads++;
    in_task([&] { ASSERT_EQ(umocc_ccmsg_readmessage(&ccmsg, task, on_message, this), UMO_R_SUCCESS); });
  }
  // Waits for the event of the latest read.
  Got next() {
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= reads; }));
    // Gives only the newest event, so each read is followed by its own next() before another is
    // started.
    return got.empty() ? Got{} : got.back();
  }

  void send(const std::string &s) { ASSERT_EQ(::write(peer, s.data(), s.size()), (ssize_t)s.size()); }
  // The header is four bytes in network order and counts only the body: "first" becomes 0, 0, 0, 5
  // and then five letters.
  static std::string frame(const std::string &body) {
    uint32_t n = htonl(uint32_t(body.size()));
    return std::string(reinterpret_cast<char *>(&n), 4) + body;
  }
  // A header alone, for announcing a body that is missing or cut short.
  static std::string length(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<char *>(&v), 4);
  }
};

TEST_F(CcmsgTest, OneEventPerReadWithTheFrameBytes) {
  // Two frames in one write, then a third split across writes.
  send(frame("first") + frame(std::string("se\0cond", 7)));
  read();
  Got g = next();
  EXPECT_EQ(g.type, (umo_eventtype_t)UMOCC_EVENT_CCMSG);
  EXPECT_EQ(g.sender, &ccmsg);
  EXPECT_EQ(g.result, UMO_R_SUCCESS);
  EXPECT_EQ(g.bytes, "first");
  // Nothing new has been sent: the first read must have left the second frame intact.
  read();
  g = next();
  EXPECT_EQ(g.result, UMO_R_SUCCESS);
  EXPECT_EQ(g.bytes, std::string("se\0cond", 7));

  read();
  std::string third = frame(std::string(3000, 'x'));
  // The first cut falls inside the four-byte header. The next write completes it and adds 998 body
  // bytes, and the last brings the remaining 2002.
  send(third.substr(0, 2));
  send(third.substr(2, 1000));
  send(third.substr(1002));
  g = next();
  EXPECT_EQ(g.result, UMO_R_SUCCESS);
  EXPECT_EQ(g.bytes, std::string(3000, 'x'));
  EXPECT_EQ(ccmsg.length, 3000u);

  // Cancelling when nothing is outstanding does nothing (no event).
  in_task([&] { umocc_ccmsg_cancelread(&ccmsg); });
}

TEST_F(CcmsgTest, LengthOverTheMaximumOrZeroIsOutOfRange) {
  in_task([&] { umocc_ccmsg_setmaxsize(&ccmsg, 16); });
  send(frame(std::string(16, 'a')));
  read();
  EXPECT_EQ(next().result, UMO_R_SUCCESS);
  // The limit is inclusive, so 16 passed and 17 is the first refused size. No body follows, which
  // shows that the header alone decides and leaves no stray bytes before the next header.
  send(length(17));
  read();
  EXPECT_EQ(next().result, UMO_R_RANGE);
  // The same reader, a new connection's worth of state: a zero length.
  send(length(0));
  read();
  EXPECT_EQ(next().result, UMO_R_RANGE);
}

TEST_F(CcmsgTest, EndOfInputBetweenFramesIsEofInsideIsUnexpectedEnd) {
  send(frame("one") + length(10) + "abc");
  read();
  EXPECT_EQ(next().bytes, "one");
  ::shutdown(peer, SHUT_WR);
  read();
  EXPECT_EQ(next().result, UMO_R_UNEXPECTEDEND);
  // The cut frame has been reported once, so a further read finds nothing but the end of input and
  // gives the plain EOF.
  read();
  EXPECT_EQ(next().result, UMO_R_EOF);
}

TEST_F(CcmsgTest, CleanCloseIsEof) {
  ::shutdown(peer, SHUT_WR);
  read();
  EXPECT_EQ(next().result, UMO_R_EOF);
}

TEST_F(CcmsgTest, CancelGivesTheOneEventWithCanceled) {
  // Nothing has been sent yet, so this read is still pending when the cancel runs.
  read();
  in_task([&] { umocc_ccmsg_cancelread(&ccmsg); });
  EXPECT_EQ(next().result, UMO_R_CANCELED);
  // The reader reads again afterwards.
  send(frame("after"));
  read();
  EXPECT_EQ(next().bytes, "after");

  // Cancelled while the body is awaited: the length has been taken.
  send(length(100) + "partial");
  read();
  // Polls on the loop thread until the reader shows the announced 100. Cancelling earlier could
  // hit the wait for the header and merely repeat the first case.
  bool waiting_for_body = false;
  for (int i = 0; i < 10000 && !waiting_for_body; i++)
    in_task([&] { waiting_for_body = ccmsg.length == 100; });
  ASSERT_TRUE(waiting_for_body);
  in_task([&] { umocc_ccmsg_cancelread(&ccmsg); });
  EXPECT_EQ(next().result, UMO_R_CANCELED);
}

}  // namespace
