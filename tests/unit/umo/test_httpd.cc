// HTTP server: answers to good and bad requests as a plain socket client sees
// them, conditional GET of static URLs, keep-alive and closing, refused
// clients, the connection cap and idle timer, the free callback of a body, and
// the destroy callback after shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <umo/buffer.h>
#include <umo/httpd.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/sockaddr.h>
#include <umo/socket.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>

namespace {

// One parsed answer, filled by Client::read_response. Headers keep their order and duplicates, and
// has() and get() match names exactly, so tests ask for them in lower case.
struct Response {
  int code = 0;
  std::string statusline;
  std::string head;  // the raw header block
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  bool has(const std::string &name) const {
    for (auto &h : headers)
      if (h.first == name) return true;
    return false;
  }
  // Returns the first match. A missing header and an empty value both give "", so checks for
  // absence use has().
  std::string get(const std::string &name) const {
    for (auto &h : headers)
      if (h.first == name) return h.second;
    return "";
  }
};

// A blocking POSIX client with a receive timeout, so a server that does not
// answer fails the test instead of hanging it.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    // Five seconds apply to each single receive, not to a whole response, so a large body may take
    // longer as long as data keeps coming.
    struct timeval tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a connect as soon as the listener can queue it, before the server
    // accepts. A client held back by the connection cap therefore still connects here.
    connected_ = ::connect(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0;
    EXPECT_TRUE(connected_) << strerror(errno);
  }
  ~Client() { close(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Setting fd_ to -1 makes a second call harmless, which the destructor relies on after an
  // explicit close.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Half-close: the server sees the end of input while this side can still read the answer.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Writes everything; a refused connection may reset, which is not an error here.
  void send(const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
      // The kernel may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += (size_t)n;
    }
  }

  // Takes exactly one response off the front of buf_ and leaves later bytes for the next call,
  // which is what lets pipelined answers be read one by one. Headers are appended to *r, so a
  // reused Response has to be reset first or get() would find the old values.
  bool read_response(Response *r) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    // The CRLF of the last header line is kept and just the blank line is dropped. For "A:
    // b\r\n\r\n" the match is at 4 and the kept part is "A: b\r\n", so the loop below finds a line
    // end for every line.
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    r->statusline = head.substr(0, eol);
    r->head = head.substr(eol + 2);
    // Twelve characters are the nine of "HTTP/1.1 " plus a three-digit code, which the substr
    // below needs.
    if (r->statusline.size() < 12 || r->statusline.compare(0, 9, "HTTP/1.1 ") != 0) return false;
    r->code = std::stoi(r->statusline.substr(9, 3));
    size_t pos = eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return false;
      std::string name = line.substr(0, colon);
      for (auto &ch : name) ch = (char)tolower((unsigned char)ch);
      // Just leading spaces are skipped, so trailing blanks sent by the server would show up in
      // the value.
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') v++;
      r->headers.emplace_back(name, line.substr(v));
    }
    // Without Content-Length the body counts as empty, which suits 204 and 304. Body bytes sent by
    // mistake would stay in buf_ and spoil the next response.
    size_t len = r->has("content-length") ? std::stoul(r->get("content-length")) : 0;
    while (buf_.size() < len)
      if (!fill()) return false;
    r->body = buf_.substr(0, len);
    buf_.erase(0, len);
    return true;
  }

  // True when the server ends the connection before sending anything more.
  bool at_eof() {
    // Bytes already buffered were sent after the last parsed response, so the server did send
    // something more.
    if (!buf_.empty()) return false;
    char b[256];
    ssize_t n = ::recv(fd_, b, sizeof(b), 0);
    // A reset also counts as the end, because closing a socket with unread input can send one
    // instead of an orderly close. A receive timeout sets a different errno and gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Whether anything arrives within `ms` (for "nothing happens" checks only).
  bool readable_within(int ms) {
    if (!buf_.empty()) return true;
    struct pollfd p = {fd_, POLLIN, 0};
    // A closed connection also makes the socket readable, so false means neither data nor an end
    // arrived in time.
    return ::poll(&p, 1, ms) > 0;
  }

  // Reads and drops everything up to the end of the connection.
  void drain() {
    char b[65536];
    // The loop also stops on a reset or a timeout; callers learn nothing about how the connection
    // ended.
    while (::recv(fd_, b, sizeof(b), 0) > 0) {
    }
    buf_.clear();
  }

  int fd() const { return fd_; }

 private:
  // One receive appended to buf_. False covers the end of the stream, an error and the timeout
  // alike.
  bool fill() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof(b), 0);
    if (n <= 0) return false;
    buf_.append(b, (size_t)n);
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// `extra` holds complete header lines, each with its own CRLF. The final CRLF here is the blank
// line that ends the request.
std::string get(const std::string &path, const std::string &extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

std::string httpdate(uint32_t seconds) {
  umo_time_t t;
  umo_time_set(&t, seconds, 0);
  char buf[64];
  EXPECT_EQ(umo_time_formathttptimestamp(&t, buf, sizeof(buf)), UMO_R_SUCCESS);
  return buf;
}

// The cast keeps the low eight bits: index 0 gives 3, 36 gives 255, and 37 gives 262 - 256 = 6. As
// 7 is odd, the sequence repeats only after 256 bytes, so shifted or missing data shows up.
unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + 3); }

// Each test gets its own manager on a loopback port. The callbacks are static functions that get
// the fixture through their void argument; they record what they see under m, while the test
// thread plays the client and reads the counters under the same lock.
class HttpdTest : public ::testing::Test {
 public:
  umo_mem_t *mctx = nullptr;
  umo_taskmgr_t *tm = nullptr;
  umo_socketmgr_t *sm = nullptr;
  umo_timermgr_t *timers = nullptr;
  umo_task_t *task = nullptr;
  umo_httpdmgr_t *mgr = nullptr;
  uint16_t port = 0;

  std::mutex m;
  // Signalled by the callbacks whose counters appear in a wait_for predicate. A counter used in a
  // new predicate needs a notify in its writer too, as hello_action and static_action have none.
  std::condition_variable cv;
  // Under m.
  std::atomic<bool> allow{true};
  int clientok_calls = 0;
  umo_sockaddr_t lastpeer{};
  int destroyed = 0;
  // Stays -1 until the destroy callback runs, then holds the number of free callbacks finished by
  // that moment.
  int freecb_at_destroy = -1;
  int hello_calls = 0;
  bool hello_on_task = false;
  std::string last_url, last_query, last_headers;
  bool last_query_null = false;
  int static_calls = 0;
  int big_calls = 0;
  int freecb_calls = 0;
  bool freecb_body_ok = false;
  // Size of the body made by big_action. Tests set it before they send the request.
  size_t bigsize = 0;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &tm), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socketmgr_create(mctx, &sm), UMO_R_SUCCESS);
    ASSERT_EQ(umo_timermgr_create(mctx, &timers), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(tm, 0, &task), UMO_R_SUCCESS);

    // Bound but not listening: the manager makes it listen.
    umo_socket_t *ls = nullptr;
    ASSERT_EQ(umo_socket_create(sm, PF_INET, umo_sockettype_tcp, &ls), UMO_R_SUCCESS);
    umo_sockaddr_t a;
    struct in_addr lo = {htonl(INADDR_LOOPBACK)};
    // Port 0 lets the kernel pick a free one, and getsockname reads it back for the clients, so
    // parallel test runs do not collide.
    umo_sockaddr_fromin(&a, &lo, 0);
    ASSERT_EQ(umo_socket_bind(ls, &a, UMO_SOCKET_REUSEADDRESS), UMO_R_SUCCESS);
    ASSERT_EQ(umo_socket_getsockname(ls, &a), UMO_R_SUCCESS);
    port = umo_sockaddr_getport(&a);
    // `this` is the argument of both client_ok and ondestroy, so the fixture has to outlive the
    // manager. TearDown sees to that by waiting for the destroy callback.
    ASSERT_EQ(umo_httpdmgr_create(mctx, ls, task, client_ok, ondestroy, this, timers, &mgr),
              UMO_R_SUCCESS);
    umo_socket_detach(&ls);  // the manager keeps its own reference
    ASSERT_EQ(umo_httpdmgr_addurl(mgr, "/hello", hello_action, this), UMO_R_SUCCESS);
    ASSERT_EQ(umo_httpdmgr_addurl(mgr, "/mode", mode_action, this), UMO_R_SUCCESS);
    ASSERT_EQ(umo_httpdmgr_addurl(mgr, "/big", big_action, this), UMO_R_SUCCESS);
  }

  void TearDown() override {
    // A test that shut the manager down itself has left mgr null, so shutdown is not called twice.
    if (mgr != nullptr) umo_httpdmgr_shutdown(&mgr);
    // Shutdown finishes in the background. The task, timers and sockets may be torn down only
    // after the manager has reported that it is gone.
    EXPECT_TRUE(wait_for([&] { return destroyed > 0; })) << "destroy callback";
    umo_task_detach(&task);
    umo_taskmgr_destroy(&tm);
    umo_timermgr_destroy(&timers);
    umo_socketmgr_destroy(&sm);
    // Checked after the worker threads have ended, so a late second call would be counted.
    EXPECT_EQ(destroyed, 1);
    // With all managers gone the context has to be empty; a leaked connection or buffer shows up
    // here in every test.
    EXPECT_EQ(umo_mem_inuse(mctx), 0u) << "memory left behind";
    umo_mem_destroy(&mctx);
  }

  // The predicate runs with m held, so it reads the counters directly and must not lock m itself.
  // Returns the predicate's last value, false if it still fails after `ms`.
  template <class P> bool wait_for(P pred, int ms = 5000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
  }

  static umo_boolean_t client_ok(const umo_sockaddr_t *addr, void *arg) {
    HttpdTest *t = static_cast<HttpdTest *>(arg);
    std::lock_guard<std::mutex> g(t->m);
    t->clientok_calls++;
    // The address is copied, so the test can inspect it after the callback has returned.
    t->lastpeer = *addr;
    t->cv.notify_all();
    return t->allow.load() ? UMO_TRUE : UMO_FALSE;
  }

  static void ondestroy(void *arg) {
    HttpdTest *t = static_cast<HttpdTest *>(arg);
    std::lock_guard<std::mutex> g(t->m);
    t->destroyed++;
    // Saved at this moment because the order of free and destroy callbacks could not be told from
    // the final counts.
    t->freecb_at_destroy = t->freecb_calls;
    t->cv.notify_all();
  }

  // Init sets the capacity and add marks all of it as used; without the add the body would be
  // empty. The text is not copied and no free callback goes with it, so it has to outlive the
  // send. The callers pass string literals.
  static void setbody(umo_buffer_t *body, const char *text) {
    umo_buffer_init(body, const_cast<char *>(text), (unsigned)strlen(text));
    umo_buffer_add(body, (unsigned)strlen(text));
  }

  static umo_result_t hello_action(const char *url, const char *query, const char *headers,
                                   void *arg, unsigned int *code, const char **msg,
                                   const char **mimetype, umo_buffer_t *body,
                                   umo_httpdfree_t **freecb, void **freecb_arg) {
    HttpdTest *t = static_cast<HttpdTest *>(arg);
    UMO_UNUSED(freecb);
    UMO_UNUSED(freecb_arg);
    {
      std::lock_guard<std::mutex> g(t->m);
      t->hello_calls++;
      // Compares the running task with the one given to the manager, to prove where actions
      // execute.
      t->hello_on_task = umo_task_current() == t->task;
      t->last_url = url;
      // A missing query and an empty one both end up as "" in last_query, so this flag keeps them
      // apart.
      t->last_query_null = query == nullptr;
      t->last_query = query != nullptr ? query : "";
      t->last_headers = headers;
    }
    *code = 200;
    *msg = "OK";
    *mimetype = "text/plain";
    setbody(body, "hello world");
    return UMO_R_SUCCESS;
  }

  static umo_result_t static_action(const char *, const char *, const char *, void *arg,
                                    unsigned int *code, const char **msg, const char **mimetype,
                                    umo_buffer_t *body, umo_httpdfree_t **, void **) {
    HttpdTest *t = static_cast<HttpdTest *>(arg);
    {
      std::lock_guard<std::mutex> g(t->m);
      // Lets the conditional GET test tell a 304 answered by the server itself from one that ran
      // the action.
      t->static_calls++;
    }
    *code = 200;
    *msg = "OK";
    *mimetype = "text/xslt+xml";
    setbody(body, "<stylesheet/>");
    return UMO_R_SUCCESS;
  }

  // A body on the heap with a way back to the fixture. The action that creates it hands it over
  // through *freecb_arg, and big_free deletes it.
  struct BigBody {
    HttpdTest *t;
    std::vector<unsigned char> data;
  };

  static void big_free(umo_buffer_t *body, void *arg) {
    BigBody *b = static_cast<BigBody *>(arg);
    // Read before the delete below, since the fixture pointer lives in the object being freed.
    HttpdTest *t = b->t;
    // Tells whether the callback got the same buffer the action filled. It is false for
    // /mode?fail, where the body is a literal and the freed object is a separate one.
    bool same = body != nullptr && body->base == b->data.data() && body->used == b->data.size();
    // Spoil the text: a body released before it was sent would arrive wrong.
    memset(b->data.data(), 'X', b->data.size());
    delete b;
    std::lock_guard<std::mutex> g(t->m);
    t->freecb_calls++;
    t->freecb_body_ok = same;
    t->cv.notify_all();
  }

  static umo_result_t big_action(const char *, const char *, const char *, void *arg,
                                 unsigned int *code, const char **msg, const char **mimetype,
                                 umo_buffer_t *body, umo_httpdfree_t **freecb, void **freecb_arg) {
    HttpdTest *t = static_cast<HttpdTest *>(arg);
    // From here the server owns the object and gives it back through big_free, so no path in this
    // function deletes it.
    BigBody *b = new BigBody{t, std::vector<unsigned char>(t->bigsize)};
    for (size_t i = 0; i < b->data.size(); i++) b->data[i] = pattern(i);
    umo_buffer_init(body, b->data.data(), (unsigned)b->data.size());
    umo_buffer_add(body, (unsigned)b->data.size());
    *code = 200;
    *msg = "OK";
    *mimetype = "application/octet-stream";
    *freecb = big_free;
    *freecb_arg = b;
    std::lock_guard<std::mutex> g(t->m);
    t->big_calls++;
    // Wakes the shutdown test, which must not go on before this action has run.
    t->cv.notify_all();
    return UMO_R_SUCCESS;
  }

  // Answers as the query string asks, to drive the checks on what actions return.
  static umo_result_t mode_action(const char *, const char *query, const char *, void *arg,
                                  unsigned int *code, const char **msg, const char **mimetype,
                                  umo_buffer_t *body, umo_httpdfree_t **freecb, void **freecb_arg) {
    std::string q = query != nullptr ? query : "";
    // Set before any case is looked at, so a test can tell whether the action's own body was sent
    // or replaced.
    setbody(body, "mode body");
    if (q == "fail") {
      // A failing action that still set a free callback gets it run.
      BigBody *b = new BigBody{static_cast<HttpdTest *>(arg), std::vector<unsigned char>(16)};
      *freecb = big_free;
      *freecb_arg = b;
      return UMO_R_FAILURE;
    }
    // A CRLF in the type would start a new header line if it were copied out as it is. The next
    // case tries the reason phrase with a bare LF.
    if (q == "inject-type") *mimetype = "text/plain\r\nSet-Cookie: evil=1";
    if (q == "inject-reason") *msg = "OK\nSet-Cookie: evil=1";
    if (q == "code42") *code = 42;
    if (q == "nocontent") *code = 204;
    if (q == "teapot") {
      *code = 418;
      *msg = "I'm a teapot";
      *mimetype = "text/html; charset=utf-8";
    }
    // "plain" matches no case and sets no code, reason or type, so its 200 comes from what the
    // caller put there before the call.
    return UMO_R_SUCCESS;
  }
};

TEST_F(HttpdTest, GetServesARegisteredUrlWithItsHeaders) {
  // SetUp registered this path already, and a second registration is refused rather than replacing
  // the first.
  EXPECT_EQ(umo_httpdmgr_addurl(mgr, "/hello", hello_action, this), UMO_R_EXISTS);

  Client c(port);
  c.send(get("/hello?x=1&y=2", "X-Probe: abc\r\n"));
  Response r;
  ASSERT_TRUE(c.read_response(&r));
  EXPECT_EQ(r.statusline, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.get("content-type"), "text/plain");
  EXPECT_EQ(r.get("content-length"), "11");
  EXPECT_FALSE(r.get("server").empty());
  umo_time_t date, expires;
  EXPECT_EQ(umo_time_parsehttptimestamp(r.get("date").c_str(), &date), UMO_R_SUCCESS) << r.get("date");
  EXPECT_EQ(umo_time_parsehttptimestamp(r.get("expires").c_str(), &expires), UMO_R_SUCCESS);
  EXPECT_FALSE(r.has("last-modified")) << "a dynamic URL";
  // HTTP/1.1 connections persist by default, so no Connection header is expected here.
  EXPECT_FALSE(r.has("connection"));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(hello_calls, 1);
    EXPECT_TRUE(hello_on_task) << "actions run on the manager's task";
    EXPECT_EQ(last_url, "/hello");
    EXPECT_EQ(last_query, "x=1&y=2");
    // The action gets the header block as raw text, with the case and line ends the client sent.
    EXPECT_NE(last_headers.find("X-Probe: abc\r\n"), std::string::npos) << last_headers;
    EXPECT_NE(last_headers.find("Host: test\r\n"), std::string::npos) << last_headers;
  }

  // No query string, then the absolute form of the target.
  c.send(get("/hello"));
  // The Response is replaced before reuse because read_response appends headers.
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 200);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(last_query_null);
  }
  c.send(get("http://test:8080/hello?z"));
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 200);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(last_url, "/hello");
  EXPECT_EQ(last_query, "z");
  EXPECT_EQ(hello_calls, 3);
}

TEST_F(HttpdTest, BadAndUnservableRequestsGetTheirStatus) {
  struct Case {
    const char *name;
    std::string request;
    int code;
    // Whether the server ends the connection after this answer. The table expects a plain 404 to
    // keep it, and requests that are malformed, oversized or use an unsupported method or version
    // to lose it.
    bool closes;
  };
  const std::string big(5000, 'a');
  const Case cases[] = {
      {"unknown url", get("/nothere"), 404, false},
      {"url differs in case", get("/Hello"), 404, false},
      {"longer path", get("/hello/x"), 404, false},
      {"POST with a body", "POST /hello HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", 501, true},
      {"HEAD", "HEAD /hello HTTP/1.1\r\n\r\n", 501, true},
      {"method in lower case", "get /hello HTTP/1.1\r\n\r\n", 501, true},
      {"no version", "GET /hello\r\n\r\n", 400, true},
      {"two spaces", "GET  /hello HTTP/1.1\r\n\r\n", 400, true},
      {"relative target", "GET hello HTTP/1.1\r\n\r\n", 400, true},
      {"not HTTP", "GET /hello HTTQ/1.1\r\n\r\n", 400, true},
      {"space in a header name", get("/hello", "Bad Name: x\r\n"), 400, true},
      {"space before the colon", get("/hello", "Host : x\r\n"), 400, true},
      {"header without colon", get("/hello", "Nonsense\r\n"), 400, true},
      {"folded header", get("/hello", "A: b\r\n c\r\n"), 400, true},
      {"NUL in a value", get("/hello", std::string("A: b\0c\r\n", 8)), 400, true},
      {"CR inside a line", get("/hello", "A: b\rc\r\n"), 400, true},
      {"control byte in the target", "GET /hel\x01lo HTTP/1.1\r\n\r\n", 400, true},
      {"binary garbage, no line end", std::string("\x16\x03\x01\x00\xa5", 5), 400, true},
      {"bad Content-Length", get("/hello", "Content-Length: 1x\r\n"), 400, true},
      {"HTTP/2.0", "GET /hello HTTP/2.0\r\n\r\n", 505, true},
      {"oversize header", get("/hello", "X-Big: " + big + "\r\n"), 413, true},
      {"oversize target", get("/" + big), 413, true},
  };
  // All at once: the closing cases drain for a moment before they close.
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case &k : cases) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send(k.request);
  }
  for (size_t i = 0; i < clients.size(); i++) {
    const Case &k = cases[i];
    Response r;
    ASSERT_TRUE(clients[i]->read_response(&r)) << k.name;
    EXPECT_EQ(r.code, k.code) << k.name;
    // read_response already cut the body by this header, so the comparison mainly shows that it is
    // present and written as a plain number: a missing header gives "", which differs from "0".
    EXPECT_EQ(r.get("content-length"), std::to_string(r.body.size())) << k.name;
    EXPECT_EQ(r.get("connection") == "close", k.closes) << k.name;
  }
  for (size_t i = 0; i < clients.size(); i++) {
    const Case &k = cases[i];
    if (k.closes) {
      EXPECT_TRUE(clients[i]->at_eof()) << k.name;
    } else {
      // A second request proves the connection is usable and that the 404 left no stray bytes in
      // the stream.
      clients[i]->send(get("/hello"));
      Response r;
      ASSERT_TRUE(clients[i]->read_response(&r)) << k.name << ": kept open";
      EXPECT_EQ(r.code, 200) << k.name;
    }
  }
  std::lock_guard<std::mutex> g(m);
  // The three 404 cases each sent one follow-up. A higher count would mean a bad request had
  // reached the action.
  EXPECT_EQ(hello_calls, 3) << "only the follow-up requests reached the action";
}

TEST_F(HttpdTest, ConditionalGetOfAStaticUrl) {
  // UMO_TRUE marks the URL as static: it is served with Last-Modified and without Expires, and
  // conditional requests apply to it.
  ASSERT_EQ(umo_httpdmgr_addurl2(mgr, "/style.xsl", UMO_TRUE, static_action, this), UMO_R_SUCCESS);
  Client c(port);
  c.send(get("/style.xsl"));
  Response first;
  ASSERT_TRUE(c.read_response(&first));
  ASSERT_EQ(first.code, 200);
  EXPECT_EQ(first.body, "<stylesheet/>");
  EXPECT_EQ(first.get("content-type"), "text/xslt+xml");
  EXPECT_FALSE(first.has("expires")) << "a static URL";
  const std::string lastmod = first.get("last-modified");
  umo_time_t loaded;
  ASSERT_EQ(umo_time_parsehttptimestamp(lastmod.c_str(), &loaded), UMO_R_SUCCESS) << lastmod;
  // HTTP dates have whole seconds, so the cases around this value test the exact edge: lt itself
  // gives 304 and lt - 1 gives 200.
  const uint32_t lt = umo_time_seconds(&loaded);

  struct Case {
    const char *name;
    std::string path;
    std::string header;
    int code;
  };
  const Case cases[] = {
      {"the load time itself", "/style.xsl", "If-Modified-Since: " + lastmod + "\r\n", 304},
      {"after the load time", "/style.xsl", "If-Modified-Since: " + httpdate(lt + 3600) + "\r\n", 304},
      {"name in lower case", "/style.xsl", "if-modified-since: " + httpdate(lt + 60) + "\r\n", 304},
      {"value with trailing blanks", "/style.xsl", "If-Modified-Since:" + httpdate(lt + 60) + " \t\r\n", 304},
      {"before the load time", "/style.xsl", "If-Modified-Since: " + httpdate(lt - 3600) + "\r\n", 200},
      {"one second before", "/style.xsl", "If-Modified-Since: " + httpdate(lt - 1) + "\r\n", 200},
      {"longer header name", "/style.xsl", "X-If-Modified-Since: " + httpdate(lt + 3600) + "\r\n", 200},
      {"name with a suffix", "/style.xsl", "If-Modified-Since-Not: " + httpdate(lt + 3600) + "\r\n", 200},
      {"date inside another header", "/style.xsl", "X-Note: If-Modified-Since: " + httpdate(lt + 3600) + "\r\n", 200},
      {"unparsable date", "/style.xsl", "If-Modified-Since: yesterday\r\n", 200},
      {"dynamic URL", "/hello", "If-Modified-Since: " + httpdate(lt + 3600) + "\r\n", 200},
  };
  int served_static = 0;
  // All cases share one connection, so a 304 that wrongly carried a body would break the parsing
  // of the next answer.
  for (const Case &k : cases) {
    c.send(get(k.path, k.header));
    Response r;
    ASSERT_TRUE(c.read_response(&r)) << k.name;
    EXPECT_EQ(r.code, k.code) << k.name;
    if (k.code == 304) {
      EXPECT_EQ(r.statusline, "HTTP/1.1 304 Not Modified") << k.name;
      EXPECT_TRUE(r.body.empty()) << k.name;
      EXPECT_FALSE(r.has("content-length")) << k.name;
      EXPECT_EQ(r.get("last-modified"), lastmod) << k.name;
    } else if (k.path == "/style.xsl") {
      EXPECT_EQ(r.body, "<stylesheet/>") << k.name;
      served_static++;
    }
  }
  std::lock_guard<std::mutex> g(m);
  // Six of the cases get a 200 for the static URL, so with the first request the action has run
  // seven times.
  EXPECT_EQ(static_calls, 1 + served_static) << "a 304 does not call the action";
}

TEST_F(HttpdTest, RefusedClientsAreClosedAtOnce) {
  // Set before the client connects, as the decision is made once per connection.
  allow = false;
  {
    Client c(port);
    c.send(get("/hello"));
    // The request may still be unread when the server closes, which can show as a reset; at_eof
    // accepts that too.
    EXPECT_TRUE(c.at_eof()) << "no answer to a refused client";
  }
  {
    // The lock is held just for this block. client_ok takes m for the next connection, so holding
    // it longer would block the server.
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(clientok_calls, 1);
    EXPECT_EQ(umo_sockaddr_pf(&lastpeer), PF_INET);
    // Both sides are in network byte order.
    EXPECT_EQ(lastpeer.type.sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(hello_calls, 0);
  }
  allow = true;
  Client c(port);
  c.send(get("/hello"));
  Response r;
  ASSERT_TRUE(c.read_response(&r));
  EXPECT_EQ(r.code, 200);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(clientok_calls, 2) << "asked for every connection";
}

TEST_F(HttpdTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client c(port);
  Response r;
  c.send(get("/hello"));
  ASSERT_TRUE(c.read_response(&r));
  EXPECT_EQ(r.code, 200);
  c.send(get("/hello"));
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 200);

  // Pipelined in one write, answered in order.
  c.send(get("/hello") + get("/nothere") + get("/mode?teapot"));
  // Each call takes one answer from the buffered stream, so an answer out of order would fail on
  // its code: 200, 404, then 418.
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "hello world");
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 404);
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.statusline, "HTTP/1.1 418 I'm a teapot");
  EXPECT_EQ(r.get("content-type"), "text/html; charset=utf-8");

  // A request that arrives in pieces.
  c.send("GET /hel");
  // Without the blank line the request is incomplete, so the server has to stay silent. The rest
  // is then split again inside a header value.
  EXPECT_FALSE(c.readable_within(100));
  c.send("lo HTTP/1.1\r\nHost: te");
  c.send("st\r\n\r\n");
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 200);
  std::lock_guard<std::mutex> g(m);
  // Two single requests, one of the pipelined three and the one sent in pieces make four.
  EXPECT_EQ(hello_calls, 4);
  EXPECT_EQ(clientok_calls, 1) << "one connection";
}

TEST_F(HttpdTest, ConnectionCloseHttp10AndHalfCloseEndTheConnection) {
  struct Case {
    const char *name;
    std::string request;
    bool halfclose;
  };
  const Case cases[] = {
      {"Connection: close", get("/hello", "Connection: close\r\n"), false},
      {"close among other tokens", get("/hello", "Connection: keep-alive, Close\r\n"), false},
      {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 asking for keep-alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"client half-closes after its request", get("/hello"), true},
  };
  for (const Case &k : cases) {
    // Each case ends its connection, so each needs a new client.
    Client c(port);
    c.send(k.request);
    // The server sees the end of input behind a complete request and still has to answer it before
    // closing.
    if (k.halfclose) c.shutdown_write();
    Response r;
    ASSERT_TRUE(c.read_response(&r)) << k.name;
    EXPECT_EQ(r.code, 200) << k.name;
    EXPECT_EQ(r.body, "hello world") << k.name;
    // (A half-close seen only after the answer left cannot be announced in it.)
    if (!k.halfclose) {
      EXPECT_EQ(r.get("connection"), "close") << k.name;
    }
    EXPECT_TRUE(c.at_eof()) << k.name;
  }
}

TEST_F(HttpdTest, FreeCallbackRunsOnceAfterTheBodyWasSent) {
  bigsize = 32u << 20;  // more than the socket buffers take at once: the send waits for the reader
  Client c(port);
  c.send(get("/big"));
  Response r;
  // Reading starts right away here, so the body goes out in pieces as the socket drains. The
  // shutdown test covers a client that does not read.
  ASSERT_TRUE(c.read_response(&r));
  ASSERT_EQ(r.code, 200);
  ASSERT_EQ(r.body.size(), bigsize);
  // Mismatches are counted rather than reported one by one, as a spoiled body could yield millions
  // of failures. big_free overwrites the data with 'X', so an early release would differ from the
  // pattern at nearly every position.
  size_t bad = 0;
  for (size_t i = 0; i < r.body.size(); i++)
    if ((unsigned char)r.body[i] != pattern(i)) bad++;
  EXPECT_EQ(bad, 0u) << "the body was released before it was sent";
  // The callback may run slightly after the client has received the last byte, so the count is
  // awaited, not read at once.
  ASSERT_TRUE(wait_for([&] { return freecb_calls > 0; }));

  // A failing action's free callback runs too, and the answer is a 500.
  c.send(get("/mode?fail"));
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 500);
  ASSERT_TRUE(wait_for([&] { return freecb_calls > 1; }));
  c.send(get("/hello"));
  ASSERT_TRUE(c.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 200);
  std::lock_guard<std::mutex> g(m);
  // Read after one more full request, so a repeated free callback has had time to show up as a
  // third call.
  EXPECT_EQ(freecb_calls, 2);
  EXPECT_EQ(big_calls, 1);
}

TEST_F(HttpdTest, AnswersUnfitForAHeaderBecome500) {
  struct Case {
    const char *query;
    int code;
    bool hasbody;
  };
  const Case cases[] = {
      {"plain", 200, true},
      {"inject-type", 500, true},
      {"inject-reason", 500, true},
      {"code42", 500, true},
      {"nocontent", 204, false},
  };
  // One connection serves all cases, so these 500 answers must leave it open, unlike the malformed
  // requests above.
  Client c(port);
  for (const Case &k : cases) {
    c.send(get(std::string("/mode?") + k.query));
    Response r;
    ASSERT_TRUE(c.read_response(&r)) << k.query;
    EXPECT_EQ(r.code, k.code) << k.query;
    // Searches the raw header block, which also catches injected text inside a value or reason
    // phrase that the parsed list would not show as a header of its own.
    EXPECT_EQ(r.head.find("Set-Cookie"), std::string::npos) << k.query;
    // A 204 has no body and no Content-Length; the replacement 500 answers have both.
    EXPECT_EQ(r.has("content-length"), k.hasbody) << k.query;
    if (k.code == 200) {
      EXPECT_EQ(r.body, "mode body");
    } else if (k.code == 500) {
      EXPECT_NE(r.body, "mode body") << k.query;
    }
  }
}

TEST_F(HttpdTest, ConnectionCapHoldsBackFurtherClients) {
  // With a cap of 2, a and b fill both slots and the third client has to wait.
  umo_httpdmgr_setmaxconnections(mgr, 2);
  // The cap applies from the next accept: one connection first.
  auto a = std::make_unique<Client>(port);
  a->send(get("/hello"));
  Response r;
  // Reading the answer proves that this connection was accepted before the next one is opened.
  ASSERT_TRUE(a->read_response(&r));
  Client b(port);
  b.send(get("/hello"));
  ASSERT_TRUE(b.read_response(&(r = Response())));
  Client held(port);
  held.send(get("/hello"));
  EXPECT_FALSE(held.readable_within(300)) << "a third client waits";
  {
    std::lock_guard<std::mutex> g(m);
    // The third client is connected as far as the kernel goes, but the server has not accepted it:
    // client_ok was asked just twice.
    EXPECT_EQ(clientok_calls, 2);
  }
  a.reset();  // one slot frees
  // The held request was sent long before, so it is answered without sending anything again once
  // the slot is free.
  ASSERT_TRUE(held.read_response(&(r = Response())));
  EXPECT_EQ(r.code, 200);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(clientok_calls, 3);
}

TEST_F(HttpdTest, IdleConnectionsAreClosed) {
  // Applies to three kinds of idle connection: one that sent nothing, one stuck in a partial
  // request and one already answered. Each at_eof below waits at most the client's receive
  // timeout, so a connection that stays open fails the test.
  umo_httpdmgr_setidletimeout(mgr, 1);
  Client quiet(port);
  Client partial(port);
  partial.send("GET /hel");
  Client served(port);
  served.send(get("/hello"));
  Response r;
  ASSERT_TRUE(served.read_response(&r));
  EXPECT_TRUE(quiet.at_eof());
  EXPECT_TRUE(partial.at_eof());
  EXPECT_TRUE(served.at_eof()) << "idle after its answer";
}

TEST_F(HttpdTest, ShutdownWithConnectionsOpenRunsTheDestroyCallbackOnceAfterTheyClose) {
  bigsize = 16u << 20;  // more than the socket buffers hold: the send stays pending
  Client idle(port);
  idle.send(get("/hello"));
  Response r;
  ASSERT_TRUE(idle.read_response(&r));
  Client partial(port);
  partial.send("GET /hel");
  Client reader(port);
  reader.send(get("/big"));  // not read: its answer is still being sent at shutdown
  // Shutdown must find all three connections accepted and the big answer already produced;
  // otherwise the test could pass without a send pending.
  ASSERT_TRUE(wait_for([&] { return big_calls == 1 && clientok_calls == 3; }));

  umo_httpdmgr_shutdown(&mgr);
  EXPECT_EQ(mgr, nullptr);
  // The reader has taken nothing so far, so this also shows that shutdown ends the pending send by
  // itself instead of waiting for a slow client.
  ASSERT_TRUE(wait_for([&] { return destroyed > 0; }));
  {
    std::lock_guard<std::mutex> g(m);
    // Read from the value saved inside the destroy callback, so a free callback that came later
    // could not satisfy it.
    EXPECT_EQ(freecb_at_destroy, 1) << "the pending send completed before the destroy callback";
    EXPECT_TRUE(freecb_body_ok);
  }
  EXPECT_TRUE(idle.at_eof());
  EXPECT_TRUE(partial.at_eof());
  reader.drain();

  // The listener is closed: nothing answers any more.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A plain socket is used because the Client constructor treats a failed connect as a test
  // failure, while here failure is the expected result.
  EXPECT_NE(::connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
  ::close(fd);
}

}  // namespace
