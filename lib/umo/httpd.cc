// The HTTP server behind the statistics channel.
//
// One manager per listening socket; every accept, receive and send it starts
// reports to the manager's task, so all of its state (the connection list, each
// connection's buffers and flags) is touched by one event at a time and needs
// no lock. Only the URL table and the tunables are shared with callers on other
// threads (addurl, the setters).
//
// A connection reads into a fixed buffer of UMO_HTTPD_MAXREQUEST bytes until a
// complete request head is there, answers it with one vectored send (our header
// block plus the action's body, never copied), and then either reads the next
// request (keep-alive; pipelined bytes stay in the buffer) or closes. Closing
// cancels what is outstanding and frees the connection only once every
// cancelled operation has reported back: the socket layer completes each
// operation exactly once, and its event refers to our buffers.
#include <umo/httpd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <umo/assertions.h>
#include <umo/event.h>
#include <umo/list.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/socket.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>

namespace {

constexpr unsigned HTTPDMGR_MAGIC = UMO_MAGIC('H', 't', 'p', 'M');
constexpr unsigned HTTPD_MAGIC = UMO_MAGIC('H', 't', 'p', 'd');

// Events of the manager itself (private class "HT").
constexpr umo_eventtype_t HTTPDEVENT_START = UMO_EVENTCLASS(0x4854) + 1;
constexpr umo_eventtype_t HTTPDEVENT_SHUTDOWN = UMO_EVENTCLASS(0x4854) + 2;

// After an answer to a request we could not take in whole, what the client is
// still sending is read and dropped for a while before the close: closing with
// unread data makes the kernel send a reset, which can destroy the answer
// before the client has read it.
constexpr unsigned LINGER_SECONDS = 2;
constexpr unsigned LINGER_MAXBYTES = 64 * 1024;

constexpr size_t MAXTEXT = 128;     // a reason phrase or content type from an action
constexpr size_t HEADERSIZE = 1024;  // our header block; what goes in is bounded below it
constexpr size_t IMSSIZE = 64;       // an If-Modified-Since value worth parsing

const char SERVERNAME[] = "libumo";

struct httpdurl {
  char *url;
  umo_httpdaction_t *action;
  void *arg;
  bool isstatic;
  umo_time_t loadtime;
  UMO_LINK(httpdurl) link;
};

enum class cstate { reading, sending, lingering, closing };

// What the parser learned from a request head.
struct request {
  unsigned status = 0;   // an error to answer instead of serving (400, 501, 505)
  unsigned headlen = 0;  // bytes taken by the head, its blank line included
  bool http11 = false;
  bool close = false;    // the connection ends after this answer
  bool hasbody = false;  // a body we will not read follows
  const char *path = nullptr;
  const char *query = nullptr;
  const char *headers = nullptr;
  bool hasims = false;
  char ims[IMSSIZE];
};

struct errortext {
  unsigned code;
  const char *reason;
  const char *body;
};

const errortext errortexts[] = {
    {400, "Bad Request", "400 Bad Request\r\n"},
    {404, "Not Found", "404 Not Found\r\n"},
    {413, "Request Entity Too Large", "413 Request Entity Too Large\r\n"},
    {500, "Internal Server Error", "500 Internal Server Error\r\n"},
    {501, "Not Implemented", "501 Not Implemented\r\n"},
    {505, "HTTP Version Not Supported", "505 HTTP Version Not Supported\r\n"},
};

}  // namespace

struct umo_httpd {
  unsigned magic = HTTPD_MAGIC;
  umo_httpdmgr_t *mgr = nullptr;
  umo_socket_t *sock = nullptr;
  umo_timer_t *timer = nullptr;
  umo_sockaddr_t peer;
  cstate state = cstate::reading;
  bool recvpending = false;
  bool sendpending = false;
  bool peerclosed = false;  // the client ended its side: answer what is here, then close
  bool closeafter = false;  // close once the answer in flight is sent
  bool linger = false;      // ... after draining what the client still sends
  unsigned lingered = 0;
  unsigned recvlen = 0;     // bytes in recvbuf
  unsigned consumed = 0;    // of which the request being answered
  umo_buffer_t hdrbuf;      // our status line and headers (over hdr)
  umo_buffer_t body;        // the action's body, handed to its free callback
  umo_buffer_t errbody;     // the text of an answer we make ourselves
  umo_httpdfree_t *freecb = nullptr;
  void *freecb_arg = nullptr;
  UMO_LINK(umo_httpd) link;
  unsigned char recvbuf[UMO_HTTPD_MAXREQUEST];
  char work[UMO_HTTPD_MAXREQUEST + 4];  // path, query and headers, each NUL-terminated
  char hdr[HEADERSIZE];
};

struct umo_httpdmgr {
  unsigned magic = HTTPDMGR_MAGIC;
  umo_mem_t *mctx = nullptr;
  umo_socket_t *sock = nullptr;
  umo_task_t *task = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  umo_httpdclientok_t *client_ok = nullptr;
  umo_httpdondestroy_t *ondestroy = nullptr;
  void *cb_arg = nullptr;
  std::mutex lock;  // guards urls
  UMO_LIST(httpdurl) urls;
  std::atomic<unsigned> maxconns{UMO_HTTPD_MAXCONNECTIONS};
  std::atomic<unsigned> idleseconds{UMO_HTTPD_IDLESECONDS};
  // Only on the manager's task.
  UMO_LIST(umo_httpd) conns;
  unsigned nconns = 0;
  unsigned holds = 0;  // walks over conns in progress: no destroy under them
  bool accepting = false;
  bool shuttingdown = false;
};

static void conn_next(umo_httpd_t *c);
static void conn_close(umo_httpd_t *c);
static void mgr_accept(umo_httpdmgr_t *mgr);
static void mgr_maybedestroy(umo_httpdmgr_t *mgr);

#define LOG(level, ...) \
  umo_log_write(nullptr, UMO_LOGCATEGORY_GENERAL, UMO_LOGMODULE_HTTP, (level), __VA_ARGS__)

// --- Request parsing (pure: bytes in, a request out) ---

static bool istoken(unsigned char ch) {
  if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
  return ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// A byte allowed in a header value: tab, visible ASCII, space, and (opaque)
// bytes above 0x7F; never CR, LF, NUL or another control byte.
static bool isvaluebyte(unsigned char ch) { return ch == '\t' || (ch >= 0x20 && ch != 0x7f); }

static bool ci_equal(const unsigned char *a, size_t alen, const char *b) {
  size_t blen = strlen(b);
  if (alen != blen) return false;
  for (size_t i = 0; i < alen; i++) {
    unsigned char x = a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
    if (x != y) return false;
  }
  return true;
}

static bool ci_prefix(const unsigned char *a, size_t alen, const char *prefix) {
  size_t n = strlen(prefix);
  return alen >= n && ci_equal(a, n, prefix);
}

// The request line: METHOD SP target SP HTTP/1.x. Fills path and query into
// `work` (NUL-terminated) and returns the bytes used there, or sets status.
static size_t parse_requestline(const unsigned char *line, size_t n, char *work, request *rq) {
  const unsigned char *end = line + n;
  const unsigned char *sp1 = static_cast<const unsigned char *>(memchr(line, ' ', n));
  if (sp1 == nullptr || sp1 == line) {
    rq->status = 400;
    return 0;
  }
  for (const unsigned char *p = line; p < sp1; p++)
    if (!istoken(*p)) {
      rq->status = 400;
      return 0;
    }
  const unsigned char *target = sp1 + 1;
  const unsigned char *sp2 =
      static_cast<const unsigned char *>(memchr(target, ' ', (size_t)(end - target)));
  if (sp2 == nullptr || sp2 == target) {  // (also the version-less form of old clients)
    rq->status = 400;
    return 0;
  }
  for (const unsigned char *p = target; p < sp2; p++)
    if (*p <= 0x20 || *p >= 0x7f) {
      rq->status = 400;
      return 0;
    }
  const unsigned char *version = sp2 + 1;
  size_t vlen = (size_t)(end - version);
  if (vlen != 8 || memcmp(version, "HTTP/", 5) != 0 || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9') {
    rq->status = 400;
    return 0;
  }
  if (version[5] != '1') {
    rq->status = 505;
    return 0;
  }
  rq->http11 = version[7] != '0';

  // origin-form "/path?query", or absolute-form "http://authority/path?query"
  // whose authority is ignored (there is one site).
  const unsigned char *path = target;
  size_t tlen = (size_t)(sp2 - target);
  if (*target != '/') {
    size_t skip;
    if (ci_prefix(target, tlen, "http://")) skip = 7;
    else if (ci_prefix(target, tlen, "https://")) skip = 8;
    else {
      rq->status = 400;
      return 0;
    }
    const unsigned char *auth = target + skip;
    path = auth;
    while (path < sp2 && *path != '/' && *path != '?') path++;
    if (path == auth) {
      rq->status = 400;
      return 0;
    }
  }
  const unsigned char *q = static_cast<const unsigned char *>(memchr(path, '?', (size_t)(sp2 - path)));
  const unsigned char *pathend = q != nullptr ? q : sp2;
  size_t used = 0;
  rq->path = work;
  if (path == pathend || *path != '/') work[used++] = '/';  // "http://host" or "http://host?x"
  memcpy(work + used, path, (size_t)(pathend - path));
  used += (size_t)(pathend - path);
  work[used++] = '\0';
  if (q != nullptr) {
    rq->query = work + used;
    memcpy(work + used, q + 1, (size_t)(sp2 - q - 1));
    used += (size_t)(sp2 - q - 1);
    work[used++] = '\0';
  }
  if (sp1 - line != 3 || memcmp(line, "GET", 3) != 0) rq->status = 501;
  return used;
}

// One header line "Name: value". Records what the manager itself acts on.
static void parse_header(const unsigned char *line, size_t n, request *rq) {
  if (line[0] == ' ' || line[0] == '\t') {  // obsolete line folding
    rq->status = 400;
    return;
  }
  const unsigned char *colon = static_cast<const unsigned char *>(memchr(line, ':', n));
  if (colon == nullptr || colon == line) {
    rq->status = 400;
    return;
  }
  size_t namelen = (size_t)(colon - line);
  for (size_t i = 0; i < namelen; i++)
    if (!istoken(line[i])) {  // also a space before the colon
      rq->status = 400;
      return;
    }
  const unsigned char *v = colon + 1, *vend = line + n;
  for (const unsigned char *p = v; p < vend; p++)
    if (!isvaluebyte(*p)) {
      rq->status = 400;
      return;
    }
  while (v < vend && (*v == ' ' || *v == '\t')) v++;
  while (vend > v && (vend[-1] == ' ' || vend[-1] == '\t')) vend--;
  size_t vlen = (size_t)(vend - v);

  if (ci_equal(line, namelen, "Connection")) {
    const unsigned char *p = v;
    while (p < vend) {
      const unsigned char *comma = static_cast<const unsigned char *>(memchr(p, ',', (size_t)(vend - p)));
      const unsigned char *te = comma != nullptr ? comma : vend;
      const unsigned char *ts = p;
      while (ts < te && (*ts == ' ' || *ts == '\t')) ts++;
      const unsigned char *tz = te;
      while (tz > ts && (tz[-1] == ' ' || tz[-1] == '\t')) tz--;
      if (ci_equal(ts, (size_t)(tz - ts), "close")) rq->close = true;
      p = comma != nullptr ? comma + 1 : vend;
    }
  } else if (ci_equal(line, namelen, "If-Modified-Since")) {
    if (!rq->hasims && vlen < IMSSIZE) {
      memcpy(rq->ims, v, vlen);
      rq->ims[vlen] = '\0';
      rq->hasims = true;
    }
  } else if (ci_equal(line, namelen, "Content-Length")) {
    if (vlen == 0) {
      rq->status = 400;
      return;
    }
    for (size_t i = 0; i < vlen; i++) {
      if (v[i] < '0' || v[i] > '9') {
        rq->status = 400;
        return;
      }
      if (v[i] != '0') rq->hasbody = true;
    }
  } else if (ci_equal(line, namelen, "Transfer-Encoding")) {
    rq->hasbody = true;
  }
}

// Looks for a complete request head in buf[0..len). Returns false while more
// bytes are needed; true with the request (or the error status to answer).
// Every complete line is checked as soon as it is there, so garbage is refused
// without waiting for the rest.
static bool parse_head(const unsigned char *buf, size_t len, char *work, request *rq) {
  size_t pos = 0;
  // Stray empty lines before a request (left after a previous body) are skipped.
  while (pos < len && (buf[pos] == '\r' || buf[pos] == '\n')) pos++;
  size_t used = 0;
  size_t headerstart = 0;
  bool first = true;
  while (pos < len) {
    const unsigned char *nl = static_cast<const unsigned char *>(memchr(buf + pos, '\n', len - pos));
    if (nl == nullptr) {
      // A partial line: control bytes (other than a final CR) already spoil it.
      for (size_t i = pos; i < len; i++)
        if (!isvaluebyte(buf[i]) && !(buf[i] == '\r' && i + 1 == len)) {
          rq->status = 400;
          return true;
        }
      return false;
    }
    size_t e = (size_t)(nl - buf);
    size_t lineend = e;
    if (lineend > pos && buf[lineend - 1] == '\r') lineend--;
    const unsigned char *line = buf + pos;
    size_t n = lineend - pos;
    if (first) {
      used = parse_requestline(line, n, work, rq);
      if (rq->status == 400 || rq->status == 505) return true;
      first = false;
      headerstart = e + 1;
    } else if (n == 0) {
      // The blank line: the head is complete.
      size_t hlen = pos - headerstart;
      rq->headers = work + used;
      memcpy(work + used, buf + headerstart, hlen);
      work[used + hlen] = '\0';
      rq->headlen = (unsigned)(e + 1);
      if (!rq->http11 || rq->hasbody) rq->close = true;
      return true;
    } else {
      parse_header(line, n, rq);
      if (rq->status == 400) return true;
    }
    pos = e + 1;
  }
  return false;
}

// --- Answers ---

static const errortext *find_error(unsigned code) {
  for (const errortext &t : errortexts)
    if (t.code == code) return &t;
  INSIST(false);
  return nullptr;
}

// Text an action gave for a header: printable ASCII, bounded, not empty.
static bool headertext_ok(const char *s) {
  if (s == nullptr || *s == '\0' || *s == ' ') return false;
  size_t i = 0;
  for (; s[i] != '\0'; i++) {
    if (i >= MAXTEXT) return false;
    unsigned char ch = (unsigned char)s[i];
    if (ch < 0x20 || ch >= 0x7f) return false;
  }
  return true;
}

static void hdr_add(umo_httpd_t *c, size_t *pos, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void hdr_add(umo_httpd_t *c, size_t *pos, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(c->hdr + *pos, sizeof(c->hdr) - *pos, fmt, ap);
  va_end(ap);
  // Everything written is bounded well below the block (MAXTEXT, dates, numbers).
  INSIST(n >= 0 && (size_t)n < sizeof(c->hdr) - *pos);
  *pos += (size_t)n;
}

static void run_freecb(umo_httpd_t *c) {
  umo_httpdfree_t *cb = c->freecb;
  if (cb == nullptr) return;
  c->freecb = nullptr;
  cb(&c->body, c->freecb_arg);
  c->freecb_arg = nullptr;
}

static void send_done(umo_task_t *task, umo_event_t *ev) {
  UMO_UNUSED(task);
  umo_httpd_t *c = static_cast<umo_httpd_t *>(ev->ev_arg);
  INSIST(UMO_MAGIC_VALID(c, HTTPD_MAGIC));
  umo_socketevent_t *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  umo_result_t result = sev->result;
  umo_buffer_t *b;
  while ((b = UMO_LIST_HEAD(sev->bufferlist)) != nullptr) UMO_LIST_UNLINK(sev->bufferlist, b, link);
  umo_event_free(&ev);
  c->sendpending = false;
  run_freecb(c);  // the body has left (or never will)

  if (c->state == cstate::closing) {
    conn_close(c);  // (frees it now that nothing is outstanding)
    return;
  }
  if (result != UMO_R_SUCCESS) {
    conn_close(c);
    return;
  }
  (void)umo_timer_touch(c->timer);
  if (c->closeafter) {
    if (c->linger && !c->peerclosed) {
      c->state = cstate::lingering;
      c->lingered = 0;
      umo_interval_t i;
      umo_interval_set(&i, LINGER_SECONDS, 0);
      if (umo_timer_reset(c->timer, umo_timertype_once, nullptr, &i, UMO_TRUE) != UMO_R_SUCCESS) {
        conn_close(c);
        return;
      }
      conn_next(c);
    } else {
      conn_close(c);
    }
    return;
  }
  // Keep-alive: what follows the answered request is the start of the next one.
  memmove(c->recvbuf, c->recvbuf + c->consumed, c->recvlen - c->consumed);
  c->recvlen -= c->consumed;
  c->consumed = 0;
  c->state = cstate::reading;
  conn_next(c);
}

// Sends the status line and headers, with `body` unless withbody is false.
// `lastmod` set: a static URL (Last-Modified), otherwise the answer expires at once.
static void send_answer(umo_httpd_t *c, unsigned code, const char *reason, const char *mimetype,
                        umo_buffer_t *body, bool withbody, const umo_time_t *lastmod) {
  size_t pos = 0;
  hdr_add(c, &pos, "HTTP/1.1 %u %s\r\n", code, reason);
  umo_time_t now;
  char date[64];
  if (umo_time_now(&now) == UMO_R_SUCCESS &&
      umo_time_formathttptimestamp(&now, date, sizeof(date)) == UMO_R_SUCCESS) {
    hdr_add(c, &pos, "Date: %s\r\n", date);
    if (lastmod == nullptr) hdr_add(c, &pos, "Expires: %s\r\n", date);
  }
  if (lastmod != nullptr && umo_time_formathttptimestamp(lastmod, date, sizeof(date)) == UMO_R_SUCCESS)
    hdr_add(c, &pos, "Last-Modified: %s\r\n", date);
  if (withbody) {
    hdr_add(c, &pos, "Content-Type: %s\r\n", mimetype);
    hdr_add(c, &pos, "Content-Length: %u\r\n", umo_buffer_usedlength(body));
  }
  hdr_add(c, &pos, "Server: %s\r\n", SERVERNAME);
  if (c->closeafter) hdr_add(c, &pos, "Connection: close\r\n");
  hdr_add(c, &pos, "\r\n");
  umo_buffer_init(&c->hdrbuf, c->hdr, (unsigned)sizeof(c->hdr));
  umo_buffer_add(&c->hdrbuf, (unsigned)pos);

  umo_bufferlist_t list;
  UMO_LIST_INIT(list);
  UMO_LIST_APPEND(list, &c->hdrbuf, link);
  if (withbody && umo_buffer_usedlength(body) > 0) UMO_LIST_APPEND(list, body, link);
  c->state = cstate::sending;
  c->sendpending = true;
  umo_result_t r = umo_socket_sendv(c->sock, &list, c->mgr->task, send_done, c);
  if (r != UMO_R_SUCCESS) {
    c->sendpending = false;
    umo_buffer_t *b;
    while ((b = UMO_LIST_HEAD(list)) != nullptr) UMO_LIST_UNLINK(list, b, link);
    run_freecb(c);
    conn_close(c);
  }
}

static void send_error(umo_httpd_t *c, unsigned code) {
  const errortext *t = find_error(code);
  umo_buffer_init(&c->errbody, const_cast<char *>(t->body), (unsigned)strlen(t->body));
  umo_buffer_add(&c->errbody, (unsigned)strlen(t->body));
  send_answer(c, code, t->reason, "text/plain", &c->errbody, true, nullptr);
}

// An answer to a request we could not take in: close after it, draining first.
static void send_fatal(umo_httpd_t *c, unsigned code) {
  c->closeafter = true;
  c->linger = true;
  send_error(c, code);
}

static bool bodyless(unsigned code) { return code < 200 || code == 204 || code == 304; }

static void serve(umo_httpd_t *c, const request *rq) {
  umo_httpdmgr_t *mgr = c->mgr;
  httpdurl found{};
  bool have = false;
  {
    std::lock_guard<std::mutex> g(mgr->lock);
    for (httpdurl *u = UMO_LIST_HEAD(mgr->urls); u != nullptr; u = UMO_LIST_NEXT(u, link))
      if (strcmp(u->url, rq->path) == 0) {
        found = *u;
        have = true;
        break;
      }
  }
  if (!have) {
    send_error(c, 404);
    return;
  }
  const umo_time_t *lastmod = found.isstatic ? &found.loadtime : nullptr;
  if (found.isstatic && rq->hasims) {
    umo_time_t since;
    if (umo_time_parsehttptimestamp(rq->ims, &since) == UMO_R_SUCCESS &&
        umo_time_seconds(&since) >= umo_time_seconds(&found.loadtime)) {
      send_answer(c, 304, "Not Modified", nullptr, nullptr, false, lastmod);
      return;
    }
  }

  unsigned int code = 200;
  const char *reason = "OK";
  const char *mimetype = "text/plain";
  umo_buffer_init(&c->body, nullptr, 0);
  c->freecb = nullptr;
  c->freecb_arg = nullptr;
  umo_result_t r = found.action(rq->path, rq->query, rq->headers, found.arg, &code, &reason,
                                &mimetype, &c->body, &c->freecb, &c->freecb_arg);
  bool bodyok = UMO_BUFFER_VALID(&c->body) && c->body.used <= c->body.length &&
                (c->body.base != nullptr || c->body.used == 0);
  if (r != UMO_R_SUCCESS || code < 100 || code > 599 || !headertext_ok(reason) || !bodyok ||
      (!bodyless(code) && !headertext_ok(mimetype))) {
    if (r == UMO_R_SUCCESS)
      LOG(UMO_LOG_ERROR, "HTTP action for '%s' gave an answer unfit to send", found.url);
    // The action's body (if any) is still released through its callback after the send.
    send_error(c, 500);
    return;
  }
  send_answer(c, code, reason, mimetype, &c->body, !bodyless(code), lastmod);
}

// --- Connections ---

static void recv_done(umo_task_t *task, umo_event_t *ev);

static void conn_read(umo_httpd_t *c) {
  umo_region_t r;
  if (c->state == cstate::lingering) {
    r.base = c->recvbuf;
    r.length = UMO_HTTPD_MAXREQUEST;
  } else {
    r.base = c->recvbuf + c->recvlen;
    r.length = UMO_HTTPD_MAXREQUEST - c->recvlen;
  }
  c->recvpending = true;
  if (umo_socket_recv(c->sock, &r, 1, c->mgr->task, recv_done, c) != UMO_R_SUCCESS) {
    c->recvpending = false;
    conn_close(c);
  }
}

// With nothing in flight: answer a request that is buffered, or read on.
static void conn_next(umo_httpd_t *c) {
  if (c->state == cstate::lingering) {
    conn_read(c);
    return;
  }
  request rq;
  if (parse_head(c->recvbuf, c->recvlen, c->work, &rq)) {
    c->consumed = rq.headlen;
    c->closeafter = rq.close || c->peerclosed;
    if (rq.status != 0) send_fatal(c, rq.status);
    else serve(c, &rq);
    return;
  }
  if (c->peerclosed) {  // an unfinished request that will never be finished
    conn_close(c);
    return;
  }
  if (c->recvlen >= UMO_HTTPD_MAXREQUEST) {
    send_fatal(c, 413);
    return;
  }
  conn_read(c);
}

static void recv_done(umo_task_t *task, umo_event_t *ev) {
  UMO_UNUSED(task);
  umo_httpd_t *c = static_cast<umo_httpd_t *>(ev->ev_arg);
  INSIST(UMO_MAGIC_VALID(c, HTTPD_MAGIC));
  umo_socketevent_t *sev = reinterpret_cast<umo_socketevent_t *>(ev);
  umo_result_t result = sev->result;
  unsigned n = sev->n;
  umo_event_free(&ev);
  c->recvpending = false;

  switch (c->state) {
    case cstate::closing:
      conn_close(c);
      return;
    case cstate::lingering:
      c->lingered += n;
      if (result != UMO_R_SUCCESS || c->lingered >= LINGER_MAXBYTES) conn_close(c);
      else conn_read(c);
      return;
    case cstate::sending:  // (no receive is started while an answer is in flight)
    case cstate::reading:
      break;
  }
  if (result == UMO_R_EOF) {
    c->peerclosed = true;
  } else if (result != UMO_R_SUCCESS) {
    conn_close(c);
    return;
  }
  c->recvlen += n;
  INSIST(c->recvlen <= UMO_HTTPD_MAXREQUEST);
  (void)umo_timer_touch(c->timer);
  conn_next(c);
}

static void conn_timeout(umo_task_t *task, umo_event_t *ev) {
  UMO_UNUSED(task);
  umo_httpd_t *c = static_cast<umo_httpd_t *>(ev->ev_arg);
  umo_event_free(&ev);
  INSIST(UMO_MAGIC_VALID(c, HTTPD_MAGIC));
  if (c->state != cstate::closing) conn_close(c);
}

// Starts the close (cancelling what is outstanding) and frees the connection
// once the last outstanding operation has reported back; called again by those
// completions. May free the manager: callers return right after.
static void conn_close(umo_httpd_t *c) {
  umo_httpdmgr_t *mgr = c->mgr;
  if (c->state != cstate::closing) {
    c->state = cstate::closing;
    if (c->recvpending || c->sendpending) umo_socket_cancel(c->sock, mgr->task, UMO_SOCKCANCEL_ALL);
  }
  if (c->recvpending || c->sendpending) return;

  run_freecb(c);
  umo_timer_detach(&c->timer);  // (drops an expiry still queued)
  umo_socket_detach(&c->sock);
  UMO_LIST_UNLINK(mgr->conns, c, link);
  mgr->nconns--;
  c->magic = 0;
  c->~umo_httpd();
  umo_mem_put(mgr->mctx, c, sizeof(umo_httpd_t));
  mgr_accept(mgr);
  mgr_maybedestroy(mgr);
}

static void conn_create(umo_httpdmgr_t *mgr, umo_socket_t **sockp, const umo_sockaddr_t *peer) {
  umo_httpd_t *c = new (umo_mem_get(mgr->mctx, sizeof(umo_httpd_t))) umo_httpd_t;
  c->mgr = mgr;
  c->peer = *peer;
  UMO_LINK_INIT(c, link);
  umo_buffer_init(&c->body, nullptr, 0);
  umo_buffer_init(&c->errbody, nullptr, 0);
  umo_buffer_init(&c->hdrbuf, c->hdr, (unsigned)sizeof(c->hdr));
  umo_interval_t idle;
  umo_interval_set(&idle, mgr->idleseconds.load(std::memory_order_relaxed), 0);
  umo_result_t r = umo_timer_create(mgr->timermgr, umo_timertype_once, nullptr, &idle, mgr->task,
                                    conn_timeout, c, &c->timer);
  if (r != UMO_R_SUCCESS) {
    LOG(UMO_LOG_ERROR, "HTTP connection not served: idle timer: %s", umo_result_totext(r));
    umo_socket_detach(sockp);
    c->magic = 0;
    c->~umo_httpd();
    umo_mem_put(mgr->mctx, c, sizeof(umo_httpd_t));
    return;
  }
  c->sock = *sockp;
  *sockp = nullptr;
  UMO_LIST_APPEND(mgr->conns, c, link);
  mgr->nconns++;
  conn_read(c);
}

// --- Manager ---

static void accept_done(umo_task_t *task, umo_event_t *ev) {
  UMO_UNUSED(task);
  umo_httpdmgr_t *mgr = static_cast<umo_httpdmgr_t *>(ev->ev_arg);
  INSIST(UMO_MAGIC_VALID(mgr, HTTPDMGR_MAGIC));
  umo_socket_newconnev_t *nev = reinterpret_cast<umo_socket_newconnev_t *>(ev);
  umo_result_t result = nev->result;
  umo_socket_t *ns = nev->newsocket;
  umo_sockaddr_t peer = nev->address;
  umo_event_free(&ev);
  mgr->accepting = false;

  if (result == UMO_R_SUCCESS) {
    if (mgr->shuttingdown || mgr->nconns >= mgr->maxconns.load(std::memory_order_relaxed)) {
      umo_socket_detach(&ns);
    } else if (mgr->client_ok != nullptr && !mgr->client_ok(&peer, mgr->cb_arg)) {
      if (umo_log_wouldlog(nullptr, UMO_LOG_DEBUG(3))) {
        char text[UMO_SOCKADDR_FORMATSIZE];
        umo_sockaddr_format(&peer, text, sizeof(text));
        LOG(UMO_LOG_DEBUG(3), "HTTP client %s refused", text);
      }
      umo_socket_detach(&ns);
    } else {
      conn_create(mgr, &ns, &peer);
    }
    mgr_accept(mgr);
  } else if (result != UMO_R_CANCELED && result != UMO_R_SHUTTINGDOWN) {
    // The socket layer fails an accept only when the listener itself is gone.
    LOG(UMO_LOG_ERROR, "HTTP listener stopped: accept: %s", umo_result_totext(result));
    if (ns != nullptr) umo_socket_detach(&ns);
  }
  mgr_maybedestroy(mgr);
}

static void mgr_accept(umo_httpdmgr_t *mgr) {
  if (mgr->accepting || mgr->shuttingdown ||
      mgr->nconns >= mgr->maxconns.load(std::memory_order_relaxed))
    return;
  umo_result_t r = umo_socket_accept(mgr->sock, mgr->task, accept_done, mgr);
  if (r == UMO_R_SUCCESS) mgr->accepting = true;
  else LOG(UMO_LOG_ERROR, "HTTP listener: accept: %s", umo_result_totext(r));
}

static void mgr_maybedestroy(umo_httpdmgr_t *mgr) {
  if (!mgr->shuttingdown || mgr->accepting || mgr->nconns > 0 || mgr->holds > 0) return;
  umo_httpdondestroy_t *ondestroy = mgr->ondestroy;
  void *arg = mgr->cb_arg;
  httpdurl *u;
  while ((u = UMO_LIST_HEAD(mgr->urls)) != nullptr) {
    UMO_LIST_UNLINK(mgr->urls, u, link);
    umo_mem_free(mgr->mctx, u->url);
    umo_mem_put(mgr->mctx, u, sizeof(httpdurl));
  }
  umo_socket_detach(&mgr->sock);
  umo_task_detach(&mgr->task);  // (the task lives on until this event returns)
  umo_mem_t *mctx = mgr->mctx;
  mgr->magic = 0;
  mgr->~umo_httpdmgr();
  umo_mem_putanddetach(&mctx, mgr, sizeof(umo_httpdmgr_t));
  if (ondestroy != nullptr) ondestroy(arg);
}

static void start_action(umo_task_t *task, umo_event_t *ev) {
  UMO_UNUSED(task);
  umo_httpdmgr_t *mgr = static_cast<umo_httpdmgr_t *>(ev->ev_arg);
  umo_event_free(&ev);
  INSIST(UMO_MAGIC_VALID(mgr, HTTPDMGR_MAGIC));
  mgr_accept(mgr);
}

static void shutdown_action(umo_task_t *task, umo_event_t *ev) {
  UMO_UNUSED(task);
  umo_httpdmgr_t *mgr = static_cast<umo_httpdmgr_t *>(ev->ev_arg);
  umo_event_free(&ev);
  INSIST(UMO_MAGIC_VALID(mgr, HTTPDMGR_MAGIC));
  INSIST(!mgr->shuttingdown);
  mgr->shuttingdown = true;
  if (mgr->accepting) umo_socket_cancel(mgr->sock, mgr->task, UMO_SOCKCANCEL_ACCEPT);
  mgr->holds++;
  umo_httpd_t *next;
  for (umo_httpd_t *c = UMO_LIST_HEAD(mgr->conns); c != nullptr; c = next) {
    next = UMO_LIST_NEXT(c, link);
    conn_close(c);
  }
  mgr->holds--;
  mgr_maybedestroy(mgr);
}

umo_result_t umo_httpdmgr_create(umo_mem_t *mctx, umo_socket_t *sock, umo_task_t *task,
                                 umo_httpdclientok_t *client_ok, umo_httpdondestroy_t *ondestroy,
                                 void *cb_arg, umo_timermgr_t *tmgr, umo_httpdmgr_t **httpdmgrp) {
  REQUIRE(mctx != nullptr && sock != nullptr && task != nullptr && tmgr != nullptr);
  REQUIRE(httpdmgrp != nullptr && *httpdmgrp == nullptr);
  REQUIRE(umo_socket_gettype(sock) == umo_sockettype_tcp);

  // listen() again on a listening socket only sets the backlog.
  umo_result_t r = umo_socket_listen(sock, 0);
  if (r != UMO_R_SUCCESS) return r;

  umo_httpdmgr_t *mgr = new (umo_mem_get(mctx, sizeof(umo_httpdmgr_t))) umo_httpdmgr_t;
  umo_mem_attach(mctx, &mgr->mctx);
  umo_socket_attach(sock, &mgr->sock);
  umo_task_attach(task, &mgr->task);
  mgr->timermgr = tmgr;
  mgr->client_ok = client_ok;
  mgr->ondestroy = ondestroy;
  mgr->cb_arg = cb_arg;
  UMO_LIST_INIT(mgr->urls);
  UMO_LIST_INIT(mgr->conns);

  // Accepting starts on the task, so every operation on the listener is
  // started there and a shutdown (queued behind this) finds it to cancel.
  umo_event_t *ev = umo_event_allocate(mctx, mgr, HTTPDEVENT_START, start_action, mgr, sizeof(umo_event_t));
  INSIST(ev != nullptr);
  r = umo_task_send(mgr->task, &ev);
  INSIST(r == UMO_R_SUCCESS);
  *httpdmgrp = mgr;
  return UMO_R_SUCCESS;
}

void umo_httpdmgr_shutdown(umo_httpdmgr_t **httpdmgrp) {
  REQUIRE(httpdmgrp != nullptr && UMO_MAGIC_VALID(*httpdmgrp, HTTPDMGR_MAGIC));
  umo_httpdmgr_t *mgr = *httpdmgrp;
  *httpdmgrp = nullptr;
  umo_event_t *ev =
      umo_event_allocate(mgr->mctx, mgr, HTTPDEVENT_SHUTDOWN, shutdown_action, mgr, sizeof(umo_event_t));
  INSIST(ev != nullptr);
  umo_result_t r = umo_task_send(mgr->task, &ev);
  INSIST(r == UMO_R_SUCCESS);
}

umo_result_t umo_httpdmgr_addurl2(umo_httpdmgr_t *mgr, const char *url, umo_boolean_t isstatic,
                                  umo_httpdaction_t *func, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(mgr, HTTPDMGR_MAGIC));
  REQUIRE(url != nullptr && url[0] == '/' && func != nullptr);
  umo_time_t now;
  umo_time_settoepoch(&now);
  if (isstatic) {
    umo_result_t r = umo_time_now(&now);
    if (r != UMO_R_SUCCESS) return r;
  }
  std::lock_guard<std::mutex> g(mgr->lock);
  for (httpdurl *u = UMO_LIST_HEAD(mgr->urls); u != nullptr; u = UMO_LIST_NEXT(u, link))
    if (strcmp(u->url, url) == 0) return UMO_R_EXISTS;
  httpdurl *u = static_cast<httpdurl *>(umo_mem_get(mgr->mctx, sizeof(httpdurl)));
  u->url = umo_mem_strdup(mgr->mctx, url);
  u->action = func;
  u->arg = arg;
  u->isstatic = isstatic != UMO_FALSE;
  u->loadtime = now;
  UMO_LINK_INIT(u, link);
  UMO_LIST_APPEND(mgr->urls, u, link);
  return UMO_R_SUCCESS;
}

umo_result_t umo_httpdmgr_addurl(umo_httpdmgr_t *mgr, const char *url, umo_httpdaction_t *func,
                                 void *arg) {
  return umo_httpdmgr_addurl2(mgr, url, UMO_FALSE, func, arg);
}

void umo_httpdmgr_setmaxconnections(umo_httpdmgr_t *mgr, unsigned int max) {
  REQUIRE(UMO_MAGIC_VALID(mgr, HTTPDMGR_MAGIC));
  if (max != 0) mgr->maxconns.store(max, std::memory_order_relaxed);
}

void umo_httpdmgr_setidletimeout(umo_httpdmgr_t *mgr, unsigned int seconds) {
  REQUIRE(UMO_MAGIC_VALID(mgr, HTTPDMGR_MAGIC));
  if (seconds != 0) mgr->idleseconds.store(seconds, std::memory_order_relaxed);
}
