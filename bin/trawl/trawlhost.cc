// The lookup engine of trawl, host and querist: lookups and their queue, server
// and search lists, query building, UDP and TCP transport with timeouts, retries
// and fail-over, reply checks (source, id, question, TSIG), the follow-ups
// (search list, delegation trace, name server search, transfer end), and the
// set-up and tear-down of everything the engine runs on.
//
// The engine runs on one task of a task manager with a single worker, so its
// task actions never overlap; each takes `lookup_lock` for its whole run because
// the front ends' own code (batch lines, interactive commands) calls in too.
#include <trawl/trawl.h>

#include <arpa/inet.h>
#include <limits.h>
#include <sys/time.h>

#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <umo/app.h>
#include <umo/base64.h>
#include <umo/entropy.h>
#include <umo/file.h>
#include <umo/log.h>
#include <umo/net.h>
#include <umo/netaddr.h>
#include <umo/random.h>
#include <umo/result.h>
#include <umo/serial.h>
#include <umo/string.h>
#include <umo/util.h>

#include <dns/byaddr.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dst/dst.h>
#include <dst/result.h>

#include <umocfg/cfg.h>
#include <umocfg/namedconf.h>

#include <idn/api.h>
#include <plume/conf.h>
#include <plume/context.h>
#include <plume/net.h>
#include <tarn9/getaddresses.h>

// --- Engine globals --------------------------------------------------------------------
trawl_lookuplist_t lookup_list;
// Set by start_lookup, which insists that it is null beforehand, and cleared by check_next_lookup
// or cancel_all. Together with an empty lookup_list and a sendcount of zero, a null value here is
// what makes check_if_done shut the engine down.
trawl_lookup_t *current_lookup = nullptr;
trawl_serverlist_t server_list;
trawl_searchlistlist_t search_list;
// Length of the present chain of follow-ups. requeue_lookup raises it and gives up with fatal
// above TRAWL_LOOKUP_LIMIT, which bounds a referral loop; setup_lookup sets it back to zero for a
// lookup marked new_search, so a long batch does not run into the limit.
int lookup_counter = 0;
in_port_t port = 53;
// In seconds; zero means none was given, and bringup_timer then takes the default of the
// transport. A transfer that has started gets four times this value, see recv_done.
unsigned int timeout = 0;
// Copied into retries of a new lookup. It counts rounds in total, not repeats: with 3,
// connect_timeout starts over twice and gives up at the third expiry.
int tries = 3;
// The value -1 stands for "not set" and is replaced in setup_system by the value from the resolver
// configuration, so a number set earlier wins over the file.
int ndots = -1;
umo_boolean_t usesearch = UMO_FALSE, showsearch = UMO_FALSE, qr = UMO_FALSE,
              keep_open = UMO_FALSE, check_ra = UMO_FALSE;
umo_boolean_t have_ipv4 = UMO_FALSE, have_ipv6 = UMO_FALSE;
umo_boolean_t specified_source = UMO_FALSE;
umo_sockaddr_t bind_address;
// An extra reference to the last TCP connection, taken in connect_done when keep_open is set;
// keepaddr is the address it leads to. It outlives the query that opened it, and send_tcp_connect
// attaches to it when the next server has the same address.
umo_socket_t *keep = nullptr;
umo_sockaddr_t keepaddr;
char keyfile[TRAWL_TEXTLEN] = "";
// Base64 text of the shared secret. setup_text_key overwrites it with zeros once it has been used,
// so later code has to look at keysecret_given or key to learn whether a key was asked for.
char keysecret[TRAWL_TEXTLEN] = "";
char keynametext[TRAWL_TEXTLEN] = "";
const dns_name_t *hmacname = nullptr;
// Length of a truncated signature in bits, as a multiple of 8; zero leaves the key at the full
// length of its algorithm.
unsigned int digestbits = 0;
dns_tsigkey_t *key = nullptr;
// Starts out true and is cleared by the first reply whose signature does not verify; nothing in
// the engine sets it back, so it speaks for the whole run.
umo_boolean_t validated = UMO_TRUE;
int idnoptions = 0;
unsigned int extrabytes = 0;
// The engine raises exitcode through raise_exitcode, so a later, milder problem cannot hide an
// earlier, graver one. A fatalexit other than zero replaces the status when the program ends
// through fatal.
int exitcode = 0, fatalexit = 0;
umo_boolean_t debugging = UMO_FALSE, debugtiming = UMO_FALSE, memdebugging = UMO_FALSE;
const char *progname = nullptr;
umo_mem_t *mctx = nullptr;
umo_task_t *global_task = nullptr;
// Sends and receives handed to the socket layer whose completion has not run yet, and sockets held
// by queries. Each start must be paired with one decrement in the completion: check_if_done and
// destroy_libs insist on zeros, so a slip in the counting aborts at the end of the run.
int sendcount = 0, recvcount = 0, sockcount = 0;
// cancel_now stops new work: start_lookup returns at once and recv_done throws away what arrives.
// free_now comes later, in destroy_libs, and marks that the engine's memory is going; the routines
// that create or set up lookups insist that it is still false.
umo_boolean_t cancel_now = UMO_FALSE, free_now = UMO_FALSE;
umo_mutex_t lookup_lock;
// Remembers that a secret was supplied after setup_text_key has wiped keysecret; setup_system
// needs it to refuse running without a key.
umo_boolean_t keysecret_given = UMO_FALSE;

namespace {
umo_log_t *lctx = nullptr;
umo_logconfig_t *logconfig = nullptr;
umo_taskmgr_t *taskmgr = nullptr;
umo_timermgr_t *timermgr = nullptr;
umo_socketmgr_t *socketmgr = nullptr;
umo_entropy_t *entp = nullptr;
umo_mempool_t *commctx = nullptr;
bool is_dst_up = false;
plume_context_t *plumctx = nullptr;
plume_conf_t *plumconf = nullptr;
umo_buffer_t *namebuf = nullptr;  // the key name while the key is made
// Numbers the lookups. Since destroy_lookup keeps memory for the next lookup, two lookups can have
// the same address one after the other, and only the number tells them apart in connect_timeout.
unsigned int lookup_serial = 0;
// The sender of timeout events that force_timeout posts (timers send their own).
char forced_sender;

// Exit statuses are only ever raised.
void raise_exitcode(int code) {
  if (exitcode < code) exitcode = code;
}

void send_udp(trawl_query_t *query);
void send_tcp_connect(trawl_query_t *query);
void launch_next_query(trawl_query_t *query, bool include_question);
void connect_timeout(umo_task_t *task, umo_event_t *event);
void recv_done(umo_task_t *task, umo_event_t *event);
void send_done(umo_task_t *task, umo_event_t *event);
void connect_done(umo_task_t *task, umo_event_t *event);
void tcp_length_done(umo_task_t *task, umo_event_t *event);
umo_boolean_t next_origin(trawl_query_t *query);
int followup_lookup(dns_message_t *msg, trawl_query_t *query, dns_section_t section);
umo_boolean_t check_for_more_data(trawl_query_t *query, dns_message_t *msg,
                                  umo_socketevent_t *sevent);
}  // namespace

// --- Small shared routines --------------------------------------------------------------

void fatal(const char *format, ...) {
  // Standard output is flushed first so that answers already printed appear ahead of the error
  // text. The call ends the process with at least status 10, or with fatalexit if that is set,
  // even where fatalexit is the lower one. Callers rely on it not returning.
  va_list args;
  fflush(stdout);
  fprintf(stderr, "%s: ", progname != nullptr ? progname : "trawl");
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n");
  raise_exitcode(10);
  if (fatalexit != 0) exitcode = fatalexit;
  exit(exitcode);
}

void debug_print(const char *format, ...) {
  fflush(stdout);
  if (debugtiming) {
    struct timeval t;
    gettimeofday(&t, nullptr);
    fprintf(stderr, "%d.%06d: ", int(t.tv_sec), int(t.tv_usec));
  }
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fprintf(stderr, "\n");
}

void check_result(umo_result_t result, const char *msg) {
  if (result != UMO_R_SUCCESS) fatal("%s: %s", msg, umo_result_totext(result));
}

// Empty fields are skipped: "a,,b" split at "," gives "a", then "b", then null. The text is cut up
// in place and *stringp moves along, so the caller must pass writable memory and keep its own
// pointer to the start.
char *next_token(char **stringp, const char *delim) {
  char *res;
  do {
    res = umo_string_separate(stringp, delim);
    if (res == nullptr) break;
  } while (*res == '\0');
  return res;
}

int count_dots(char *string) {
  int i = 0;
  for (char *s = string; *s != '\0'; s++)
    if (*s == '.') i++;
  return i;
}

// The upper bound max is itself allowed. On failure the message has already been printed and *uip
// keeps its old value, so a caller must look at the result before using the number.
umo_result_t parse_uint(uint32_t *uip, const char *value, uint32_t max, const char *desc) {
  uint32_t n;
  umo_result_t result = umo_parse_uint32(&n, value, 10);
  if (result == UMO_R_SUCCESS && n > max) result = UMO_R_RANGE;
  if (result != UMO_R_SUCCESS) {
    printf("invalid %s '%s': %s\n", desc, value, umo_result_totext(result));
    return result;
  }
  *uip = n;
  return UMO_R_SUCCESS;
}

uint32_t parse_bits(char *arg, const char *desc, uint32_t max) {
  uint32_t tmp;
  if (parse_uint(&tmp, arg, max, desc) != UMO_R_SUCCESS) fatal("couldn't parse digest bits");
  // Rounds up to whole bytes: 80 stays 80, while 81 gives 88 & ~7, which is 88. The bound was
  // checked before rounding; the limits passed by parse_hmac are multiples of 8, so rounding
  // cannot go beyond them.
  return (tmp + 7) & ~0x7u;
}

// Accepts an algorithm name alone or followed by a dash and a digest length: "hmac-sha256" leaves
// digestbits at 0, "hmac-sha256-128" matches the first 11 characters, finds the dash and sets 128.
// An unknown name that fits the buffer just draws a warning and leaves hmacname as it was, though
// digestbits has been reset.
void parse_hmac(const char *hmac) {
  char buf[20];
  REQUIRE(hmac != nullptr);
  size_t len = strlen(hmac);
  if (len >= sizeof(buf)) fatal("unknown key type '%.*s'", int(len), hmac);
  strcpy(buf, hmac);
  digestbits = 0;
  static const struct {
    const char *name;
    const dns_name_t *const *alg;
    uint32_t bits;
  } table[] = {
      {"hmac-md5", &dns_tsig_hmacmd5_name, 128},       {"hmac-sha1", &dns_tsig_hmacsha1_name, 160},
      {"hmac-sha224", &dns_tsig_hmacsha224_name, 224}, {"hmac-sha256", &dns_tsig_hmacsha256_name, 256},
      {"hmac-sha384", &dns_tsig_hmacsha384_name, 384}, {"hmac-sha512", &dns_tsig_hmacsha512_name, 512},
  };
  for (const auto &t : table) {
    size_t n = strlen(t.name);
    if (strcasecmp(buf, t.name) == 0) {
      hmacname = *t.alg;
      return;
    }
    // Testing for the dash right after the matched name keeps a longer word that merely begins
    // with an algorithm name from being taken for it.
    if (strncasecmp(buf, t.name, n) == 0 && buf[n] == '-') {
      char desc[32];
      snprintf(desc, sizeof(desc), "digest-bits [0..%u]", unsigned(t.bits));
      hmacname = *t.alg;
      digestbits = parse_bits(&buf[n + 1], desc, t.bits);
      return;
    }
  }
  fflush(stdout);  // a batch line's answer before it may still wait in stdout
  fprintf(stderr, ";; Warning, ignoring invalid TSIG algorithm %s\n", buf);
}

// Prints rows of 16 bytes in hex with the printable characters beside them. For 20 bytes the first
// loop completes one row and leaves four bytes open; the tail then pads 12 columns of three blanks
// each, so that its text lines up, and starts its characters at (20 >> 4) << 4, which is 16.
void hex_dump(umo_buffer_t *b) {
  umo_region_t r;
  umo_buffer_usedregion(b, &r);
  printf("%u bytes\n", r.length);
  unsigned int len;
  for (len = 0; len < r.length; len++) {
    printf("%02x ", r.base[len]);
    if (len % 16 == 15) {
      fputs("         ", stdout);
      for (unsigned int i = len - 15; i <= len; i++)
        putchar(r.base[i] >= '!' && r.base[i] <= '}' ? r.base[i] : '.');
      printf("\n");
    }
  }
  if (len % 16 != 0) {
    for (unsigned int i = len; (i % 16) != 0; i++) fputs("   ", stdout);
    fputs("         ", stdout);
    for (unsigned int i = ((len >> 4) << 4); i < len; i++)
      putchar(r.base[i] >= '!' && r.base[i] <= '}' ? r.base[i] : '.');
    printf("\n");
  }
}

namespace {
umo_result_t append(const char *text, size_t len, char **p, char *end) {
  // Compares the length with the room left instead of advancing the pointer first, so *p never
  // passes end. No terminator is added; get_reverse gets its NUL by counting it into the last
  // piece.
  if (len > size_t(end - *p)) return UMO_R_NOSPACE;
  memmove(*p, text, len);
  *p += len;
  return UMO_R_SUCCESS;
}

umo_result_t reverse_octets(const char *in, char **p, char *end) {
  const char *dot = strchr(in, '.');
  size_t len;
  if (dot != nullptr) {
    umo_result_t result = reverse_octets(dot + 1, p, end);
    if (result != UMO_R_SUCCESS) return result;
    result = append(".", 1, p, end);
    if (result != UMO_R_SUCCESS) return result;
    len = size_t(dot - in);
  } else {
    len = strlen(in);
  }
  return append(in, len, p, end);
}
}  // namespace

// An IPv6 address becomes a name of nibbles through dns_byaddr_createptrname2; other text is
// reversed label by label, so "10.1" gives "1.10.in-addr.arpa." when strict is off. With strict
// on, anything but a full dotted quad is refused with DNS_R_BADDOTTEDQUAD. The buffer holds a
// usable string only on success.
umo_result_t get_reverse(char *reverse, size_t len, char *value, umo_boolean_t ip6_int,
                         umo_boolean_t strict) {
  struct in6_addr in6;
  if (umo_net_pton(AF_INET6, value, &in6) == 1) {
    umo_netaddr_t addr;
    dns_fixedname_t fname;
    umo_netaddr_fromin6(&addr, &in6);
    dns_name_t *name = dns_fixedname_init(&fname);
    umo_result_t result =
        dns_byaddr_createptrname2(&addr, ip6_int ? DNS_BYADDROPT_IPV6INT : 0, name);
    if (result != UMO_R_SUCCESS) return result;
    dns_name_format(name, reverse, unsigned(len));
    return UMO_R_SUCCESS;
  }
  // Not strict: any dotted text is turned around, so partial prefixes work too.
  struct in_addr in4;
  if (strict && inet_pton(AF_INET, value, &in4) != 1) return DNS_R_BADDOTTEDQUAD;
  if (len == 0) return UMO_R_NOSPACE;
  reverse[0] = '\0';
  char *p = reverse;
  char *end = reverse + len;
  umo_result_t result = reverse_octets(value, &p, end);
  if (result != UMO_R_SUCCESS) return result;
  // Includes the terminating NUL.
  return append(".in-addr.arpa.", 15, &p, end);
}

// --- Server and search lists -------------------------------------------------------------

trawl_server_t *make_server(const char *servname, const char *userarg) {
  REQUIRE(servname != nullptr);
  debug("make_server(%s)", servname);
  auto *srv = static_cast<trawl_server_t *>(umo_mem_get(mctx, sizeof(trawl_server_t)));
  if (srv == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
  umo_string_strlcpy(srv->servername, servname, TRAWL_TEXTLEN);
  umo_string_strlcpy(srv->userarg, userarg != nullptr ? userarg : servname, TRAWL_TEXTLEN);
  UMO_LINK_INIT(srv, link);
  return srv;
}

// Copies entries behind whatever dest already holds, so dest must be an initialised list. src
// arrives by value, which is enough for walking it; the entries themselves are not touched.
void clone_server_list(trawl_serverlist_t src, trawl_serverlist_t *dest) {
  for (trawl_server_t *srv = UMO_LIST_HEAD(src); srv != nullptr; srv = UMO_LIST_NEXT(srv, link)) {
    trawl_server_t *newsrv = make_server(srv->servername, srv->userarg);
    UMO_LIST_APPEND(*dest, newsrv, link);
  }
}

namespace {
void free_server_list(trawl_serverlist_t *list) {
  trawl_server_t *s = UMO_LIST_HEAD(*list);
  while (s != nullptr) {
    trawl_server_t *next = UMO_LIST_NEXT(s, link);
    UMO_LIST_UNLINK(*list, s, link);
    umo_mem_put(mctx, s, sizeof(*s));
    s = next;
  }
}

// The numeric text of a socket address, without its port.
void address_text(const umo_sockaddr_t *sa, char *buf, unsigned int size) {
  umo_netaddr_t na;
  umo_netaddr_fromsockaddr(&na, sa);
  umo_netaddr_format(&na, buf, size);
}

// Turns the configured addresses into numeric texts and passes over families this host has no
// networking for, as well as entries that do not convert. The list can therefore stay empty, which
// setup_system tests for. The probes in setup_libs must have run before.
void copy_server_list(plume_conf_t *confdata, trawl_serverlist_t *dest) {
  for (int i = 0; i < confdata->nsnext; i++) {
    plume_addr_t *a = &confdata->nameservers[i];
    int af;
    if (a->family == 1) {
      if (!have_ipv4) continue;
      af = AF_INET;
    } else if (a->family == 2) {
      if (!have_ipv6) continue;
      af = AF_INET6;
    } else {
      continue;
    }
    char tmp[46];
    if (plume_net_ntop(af, a->address, tmp, sizeof(tmp)) == nullptr) continue;
    trawl_server_t *srv = make_server(tmp, tmp);
    UMO_LIST_APPEND(*dest, srv, link);
  }
}
}  // namespace

void flush_server_list(void) {
  debug("flush_server_list()");
  free_server_list(&server_list);
}

// Replaces the server list with the addresses found for opt. The look-up runs before the flush,
// and a failing look-up ends the program, so the list is not left empty by a bad name. A name with
// several addresses gives one entry each, all with opt as their userarg.
void set_nameserver(char *opt) {
  if (opt == nullptr) return;
  umo_sockaddr_t sockaddrs[TRAWL_SERVERS];
  int count = 0;
  umo_result_t result = tarn9_getaddresses(opt, 0, sockaddrs, TRAWL_SERVERS, &count);
  if (result != UMO_R_SUCCESS)
    fatal("couldn't get address for '%s': %s", opt, umo_result_totext(result));
  flush_server_list();
  for (int i = 0; i < count; i++) {
    char tmp[UMO_NETADDR_FORMATSIZE];
    address_text(&sockaddrs[i], tmp, sizeof(tmp));
    trawl_server_t *srv = make_server(tmp, opt);
    UMO_LIST_APPEND(server_list, srv, link);
  }
}

// Appends the addresses of host to the lookup's own servers and returns how many there were. With
// resultp the caller gets the error and a count of zero; without it a failure is fatal.
// followup_lookup uses the first form, because one unresolvable name server need not stop a trace.
int getaddresses(trawl_lookup_t *lookup, const char *host, umo_result_t *resultp) {
  umo_sockaddr_t sockaddrs[TRAWL_SERVERS];
  int count = 0;
  umo_result_t result = tarn9_getaddresses(host, 0, sockaddrs, TRAWL_SERVERS, &count);
  if (resultp != nullptr) *resultp = result;
  if (result != UMO_R_SUCCESS) {
    if (resultp == nullptr)
      fatal("couldn't get address for '%s': %s", host, umo_result_totext(result));
    return 0;
  }
  for (int i = 0; i < count; i++) {
    char tmp[UMO_NETADDR_FORMATSIZE];
    address_text(&sockaddrs[i], tmp, sizeof(tmp));
    trawl_server_t *srv = make_server(tmp, host);
    UMO_LIST_APPEND(lookup->my_server_list, srv, link);
  }
  return count;
}

namespace {
// The numeric server address of the last query, for the next one to the same
// server (the usual case of a batch).
char last_host[TRAWL_TEXTLEN];
in_port_t last_port = 0;
umo_sockaddr_t last_sockaddr;
bool have_last = false;
}  // namespace

umo_result_t get_address(char *host, in_port_t myport, umo_sockaddr_t *sockaddr) {
  // The cached address applies only if both host text and port agree, since the port is part of
  // the stored socket address. Names are not cached, only numeric texts, so a name is looked up
  // afresh each time.
  if (have_last && myport == last_port && strcmp(host, last_host) == 0) {
    *sockaddr = last_sockaddr;
    return UMO_R_SUCCESS;
  }
  int count = 0;
  // Only a name look-up can block; a numeric address (the usual case: the
  // server lists hold numeric texts) is converted at once.
  unsigned char buf[sizeof(struct in6_addr)];
  bool numeric = inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
  if (!numeric) umo_app_block();
  umo_result_t result = tarn9_getaddresses(host, myport, sockaddr, 1, &count);
  if (!numeric) umo_app_unblock();
  // Room for exactly one address was offered, so another count is treated as a failure, and the
  // caller does not go on with an unfilled sockaddr.
  if (result == UMO_R_SUCCESS && count != 1) result = UMO_R_FAILURE;
  if (result == UMO_R_SUCCESS && numeric && strlen(host) < sizeof(last_host)) {
    strcpy(last_host, host);
    last_port = myport;
    last_sockaddr = *sockaddr;
    have_last = true;
  }
  return result;
}

trawl_searchlist_t *make_searchlist_entry(char *domain) {
  auto *search = static_cast<trawl_searchlist_t *>(umo_mem_get(mctx, sizeof(trawl_searchlist_t)));
  if (search == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
  umo_string_strlcpy(search->origin, domain, TRAWL_TEXTLEN);
  UMO_LINK_INIT(search, link);
  return search;
}

// Lookups point straight at these entries through their origin member, without a copy or a count.
// The list must therefore not be cleared while a lookup that carries an origin is still waiting or
// running.
void clear_searchlist(void) {
  trawl_searchlist_t *s = UMO_LIST_HEAD(search_list);
  while (s != nullptr) {
    trawl_searchlist_t *next = UMO_LIST_NEXT(s, link);
    UMO_LIST_UNLINK(search_list, s, link);
    umo_mem_put(mctx, s, sizeof(*s));
    s = next;
  }
}

namespace {
void create_search_list(plume_conf_t *confdata) {
  debug("create_search_list()");
  clear_searchlist();
  for (int i = 0; i < confdata->searchnxt; i++) {
    trawl_searchlist_t *search = make_searchlist_entry(confdata->search[i]);
    UMO_LIST_APPEND(search_list, search, link);
  }
}
}  // namespace

// Leaves exactly one entry, whatever was there before; the text is copied, so domain may be reused
// by the caller.
void set_search_domain(char *domain) {
  clear_searchlist();
  trawl_searchlist_t *search = make_searchlist_entry(domain);
  UMO_LIST_APPEND(search_list, search, link);
}

// --- Lookups -------------------------------------------------------------------------------

namespace {
// The query and reply messages of a finished lookup serve the next one, reset
// instead of made anew, so that their memory stays in use. Signed messages are
// never kept: their key and signature state go with them.
dns_message_t *spare_query = nullptr, *spare_reply = nullptr;

dns_message_t **spare_of(unsigned int intent) {
  return intent == DNS_MESSAGE_INTENTRENDER ? &spare_query : &spare_reply;
}

// Hands out the spare message of the given direction, or makes one. The slot is emptied at once,
// so that one message cannot end up with two owners.
void new_message(unsigned int intent, dns_message_t **msgp) {
  dns_message_t **spare = spare_of(intent);
  if (*spare != nullptr) {
    *msgp = *spare;
    *spare = nullptr;
    return;
  }
  umo_result_t result = dns_message_create(mctx, intent, msgp);
  check_result(result, "dns_message_create");
}

void free_message(unsigned int intent, dns_message_t **msgp) {
  dns_message_t **spare = spare_of(intent);
  // One message per direction is kept. The conditions turn away messages with a key of their own
  // and, as long as the engine has a key, every other message as well. In both cases *msgp is null
  // afterwards, so the caller is left without a stale pointer.
  if (key == nullptr && *spare == nullptr && (*msgp)->tsigkey == nullptr &&
      (*msgp)->sig0key == nullptr) {
    dns_message_reset(*msgp, intent);
    *spare = *msgp;
    *msgp = nullptr;
    return;
  }
  dns_message_destroy(msgp);
}

void free_spare_messages(void) {
  if (spare_query != nullptr) dns_message_destroy(&spare_query);
  if (spare_reply != nullptr) dns_message_destroy(&spare_reply);
}
}  // namespace

namespace {
// The memory of the last destroyed lookup, for the next one.
trawl_lookup_t *spare_lookup = nullptr;
}  // namespace

// The memory may come from the last destroyed lookup, so the memset is what clears its old
// pointers, flags and counters; a new field therefore starts as zero unless it is set below. The
// caller owns the result and must put it on lookup_list or destroy it.
trawl_lookup_t *make_empty_lookup(void) {
  INSIST(!free_now);
  trawl_lookup_t *looknew = spare_lookup;
  spare_lookup = nullptr;
  if (looknew == nullptr)
    looknew = static_cast<trawl_lookup_t *>(umo_mem_get(mctx, sizeof(trawl_lookup_t)));
  if (looknew == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
  memset(looknew, 0, sizeof(*looknew));
  looknew->pending = UMO_TRUE;
  looknew->rdtype = dns_rdatatype_a;
  looknew->qrdtype = dns_rdatatype_a;
  looknew->rdclass = dns_rdataclass_in;
  looknew->recurse = UMO_TRUE;
  looknew->servfail_stops = UMO_TRUE;
  looknew->besteffort = UMO_TRUE;
  looknew->comments = UMO_TRUE;
  looknew->stats = UMO_TRUE;
  looknew->section_question = UMO_TRUE;
  looknew->section_answer = UMO_TRUE;
  looknew->section_authority = UMO_TRUE;
  looknew->section_additional = UMO_TRUE;
  looknew->edns = -1;
  looknew->udpsize = 0;
  // Taken from the global at this moment: changing tries later does not touch lookups that exist
  // already, and a clone overwrites this with the remaining count of its model.
  looknew->retries = uint32_t(tries);
  umo_buffer_init(&looknew->rdatabuf, looknew->rdatastore, sizeof(looknew->rdatastore));
  dns_fixedname_init(&looknew->fdomain);
  UMO_LINK_INIT(looknew, link);
  UMO_LIST_INIT(looknew->q);
  UMO_LIST_INIT(looknew->connecting);
  UMO_LIST_INIT(looknew->my_server_list);
  looknew->serial = ++lookup_serial;
  return looknew;
}

// Copies the question and the options but not the state of the run: messages, buffers, timer,
// queries, origin, new_search, trace domain and name server count start afresh. Callers that need
// one of these set it themselves, as the switch to TCP in recv_done does with origin. A new option
// must be added here, or follow-up lookups lose it.
trawl_lookup_t *clone_lookup(trawl_lookup_t *lookold, umo_boolean_t servers) {
  INSIST(!free_now);
  trawl_lookup_t *looknew = make_empty_lookup();
  memcpy(looknew->textname, lookold->textname, TRAWL_TEXTLEN);
  memcpy(looknew->cmdline, lookold->cmdline, TRAWL_TEXTLEN);
  looknew->textname[TRAWL_TEXTLEN - 1] = '\0';
  looknew->cmdline[TRAWL_TEXTLEN - 1] = '\0';
  looknew->rdtype = lookold->rdtype;
  looknew->qrdtype = lookold->qrdtype;
  looknew->rdclass = lookold->rdclass;
  looknew->rdtypeset = lookold->rdtypeset;
  looknew->rdclassset = lookold->rdclassset;
  looknew->doing_xfr = lookold->doing_xfr;
  looknew->ixfr_serial = lookold->ixfr_serial;
  looknew->trace = lookold->trace;
  looknew->trace_root = lookold->trace_root;
  looknew->identify = lookold->identify;
  looknew->ignore = lookold->ignore;
  looknew->servfail_stops = lookold->servfail_stops;
  looknew->besteffort = lookold->besteffort;
  looknew->dnssec = lookold->dnssec;
  looknew->nsid = lookold->nsid;
  looknew->udpsize = lookold->udpsize;
  looknew->edns = lookold->edns;
  looknew->recurse = lookold->recurse;
  looknew->aaonly = lookold->aaonly;
  looknew->adflag = lookold->adflag;
  looknew->cdflag = lookold->cdflag;
  looknew->ns_search_only = lookold->ns_search_only;
  looknew->tcp_mode = lookold->tcp_mode;
  looknew->comments = lookold->comments;
  looknew->stats = lookold->stats;
  looknew->section_question = lookold->section_question;
  looknew->section_answer = lookold->section_answer;
  looknew->section_authority = lookold->section_authority;
  looknew->section_additional = lookold->section_additional;
  looknew->retries = lookold->retries;
  looknew->need_search = lookold->need_search;
  looknew->done_as_is = lookold->done_as_is;
  if (servers) clone_server_list(lookold->my_server_list, &looknew->my_server_list);
  return looknew;
}

// Puts a clone at the head of the list, so a follow-up runs before the remaining lines of a batch.
// Call it before cancel_lookup on the old lookup, because that sets retries to zero and the clone
// would take over the zero.
trawl_lookup_t *requeue_lookup(trawl_lookup_t *lookold, umo_boolean_t servers) {
  REQUIRE(lookold != nullptr);
  debug("requeue_lookup()");
  lookup_counter++;
  if (lookup_counter > TRAWL_LOOKUP_LIMIT) fatal("too many lookups");
  trawl_lookup_t *looknew = clone_lookup(lookold, servers);
  INSIST(looknew != nullptr);
  debug("before insertion, init@%p -> %p, new@%p -> %p", (void *)lookold,
        (void *)lookold->link.next, (void *)looknew, (void *)looknew->link.next);
  UMO_LIST_PREPEND(lookup_list, looknew, link);
  return looknew;
}

// Expects that no query is left. Queries borrow from the lookup: servname and userarg point into
// my_server_list, and their send buffers describe the bytes in sendspace. try_clear_lookup and
// check_next_lookup make sure of that before the lookup gets here.
void destroy_lookup(trawl_lookup_t *lookup) {
  free_server_list(&lookup->my_server_list);
  if (lookup->sendmsg != nullptr) free_message(DNS_MESSAGE_INTENTRENDER, &lookup->sendmsg);
  if (lookup->querysig != nullptr) umo_buffer_free(&lookup->querysig);
  if (lookup->timer != nullptr) umo_timer_detach(&lookup->timer);
  if (lookup->sendspace != nullptr) umo_mempool_put(commctx, lookup->sendspace);
  if (lookup->tsigctx != nullptr) dns_tsigctx_destroy(&lookup->tsigctx);
  if (spare_lookup == nullptr)
    spare_lookup = lookup;
  else
    umo_mem_put(mctx, lookup, sizeof(*lookup));
}

namespace {
// The query after q in its lookup, or none; q may have moved to `connecting`.
trawl_query_t *next_query(trawl_query_t *q) {
  // A query that is off the list has stale link fields, so the linked test comes before the step.
  // In a name server search over TCP this yields null for a query moved to connecting, whose
  // successors have been started already.
  if (q == nullptr || !UMO_LINK_LINKED(q, link)) return nullptr;
  return UMO_LIST_NEXT(q, link);
}

bool buffer_on_list(umo_bufferlist_t *list, umo_buffer_t *b) {
  for (umo_buffer_t *x = UMO_LIST_HEAD(*list); x != nullptr; x = UMO_LIST_NEXT(x, link))
    if (x == b) return true;
  return false;
}

// What a finished lookup leaves behind (its datagram socket, the reply, the
// lookup itself) goes once the next query is sent: the clean-up then overlaps
// the server's work on that query instead of delaying it.
umo_socket_t *retired_sock = nullptr;
dns_message_t *retired_reply = nullptr;
trawl_lookup_t *retired_lookup = nullptr;

// Called when the next query is on its way, and once more from destroy_libs for the last one. The
// retired_lookup slot is emptied before destroy_lookup runs, so the pointer does not outlive the
// memory.
void release_retired(void) {
  if (retired_sock != nullptr) umo_socket_detach(&retired_sock);
  if (retired_reply != nullptr) free_message(DNS_MESSAGE_INTENTPARSE, &retired_reply);
  if (retired_lookup != nullptr) {
    trawl_lookup_t *lookup = retired_lookup;
    retired_lookup = nullptr;
    destroy_lookup(lookup);
  }
}

void retire_reply(dns_message_t **msgp) {
  if (retired_reply != nullptr) free_message(DNS_MESSAGE_INTENTPARSE, &retired_reply);
  retired_reply = *msgp;
  *msgp = nullptr;
}

// There is a single slot, so an earlier occupant is destroyed first. The lookup must have no
// queries left and must no longer be current_lookup; after this call it may vanish at the next
// send.
void retire_lookup(trawl_lookup_t *lookup) {
  if (retired_lookup != nullptr) {
    trawl_lookup_t *older = retired_lookup;
    retired_lookup = nullptr;
    destroy_lookup(older);
  }
  // Its timer must not fire while it waits.
  if (lookup->timer != nullptr) umo_timer_detach(&lookup->timer);
  retired_lookup = lookup;
}

// The socket of the next datagram query is made once this one is out, so that
// making it overlaps the server's work. Each query still has a socket of its
// own, and so a random source port of its own.
umo_socket_t *spare_sock = nullptr;
int spare_pf = 0;

void make_spare_socket(int pf) {
  // Makes at most one socket in advance. A given source address rules it out, because such sockets
  // have to be bound first in send_udp. A failure here is harmless: the slot stays empty and
  // send_udp creates the socket itself and reports the error.
  if (spare_sock != nullptr || specified_source) return;
  if (umo_socket_create(socketmgr, pf, umo_sockettype_udp, &spare_sock) != UMO_R_SUCCESS)
    spare_sock = nullptr;
  else
    spare_pf = pf;
}

void retire_socket(trawl_query_t *query) {
  // Only datagram sockets of their own are handed over. A TCP socket, or one shared through keep,
  // stays with the query for clear_query to detach. The count drops here although the socket is
  // still open, since sockcount covers just the sockets that queries hold.
  if (query->sock == nullptr || query->sock == keep || query->lookup->tcp_mode) return;
  if (retired_sock != nullptr) umo_socket_detach(&retired_sock);
  retired_sock = query->sock;
  query->sock = nullptr;
  sockcount--;
  INSIST(sockcount >= 0);
}

void detach_socket(trawl_query_t *query) {
  if (query->sock != nullptr) {
    umo_socket_detach(&query->sock);
    sockcount--;
    INSIST(sockcount >= 0);
  }
}

// Takes the receive event's buffer back (the socket hands the list over in it).
void take_buffer(umo_socketevent_t *sevent, umo_buffer_t *b) {
  // The buffer is a member of the query and must not stay linked to an event about to be freed. It
  // may be off the list already, and unlinking it twice would damage the list, hence the search.
  if (buffer_on_list(&sevent->bufferlist, b)) UMO_LIST_UNLINK(sevent->bufferlist, b, link);
}
}  // namespace

// Takes the query out of everything that refers to it, then frees it. Callers must fetch the
// lookup and the next query beforehand. They usually go on with check_next_lookup, which is what
// notices that the last query has gone.
void clear_query(trawl_query_t *query) {
  REQUIRE(query != nullptr);
  debug("clear_query(%p)", (void *)query);
  trawl_lookup_t *lookup = query->lookup;
  if (lookup->current_query == query) lookup->current_query = nullptr;
  if (UMO_LINK_LINKED(query, link)) UMO_LIST_UNLINK(lookup->q, query, link);
  if (UMO_LINK_LINKED(query, clink)) UMO_LIST_UNLINK(lookup->connecting, query, clink);
  if (buffer_on_list(&query->recvlist, &query->recvbuf))
    UMO_LIST_UNLINK(query->recvlist, &query->recvbuf, link);
  if (buffer_on_list(&query->lengthlist, &query->lengthbuf))
    UMO_LIST_UNLINK(query->lengthlist, &query->lengthbuf, link);
  INSIST(query->recvspace != nullptr);
  detach_socket(query);
  umo_mempool_put(commctx, query->recvspace);
  umo_buffer_invalidate(&query->recvbuf);
  umo_buffer_invalidate(&query->lengthbuf);
  // The send completion still carries this query as its argument, so the structure has to survive
  // until send_done has run; the socket reference and the receive space are given up already.
  if (query->waiting_senddone) {
    debug("send still pending, freeing the query later");
    query->pending_free = UMO_TRUE;
  } else {
    umo_mem_put(mctx, query, sizeof(*query));
  }
}

// Destroys the lookup if no query refers to it and tells whether it did. After a true result the
// pointer is dead, and the caller has to clear its own copies, as cancel_all does with
// current_lookup.
umo_boolean_t try_clear_lookup(trawl_lookup_t *lookup) {
  REQUIRE(lookup != nullptr);
  debug("try_clear_lookup(%p)", (void *)lookup);
  if (!UMO_LIST_EMPTY(lookup->q) || !UMO_LIST_EMPTY(lookup->connecting)) {
    if (debugging) {
      for (trawl_query_t *q = UMO_LIST_HEAD(lookup->q); q != nullptr; q = UMO_LIST_NEXT(q, link))
        debug("query to %s still pending", q->servname);
      for (trawl_query_t *q = UMO_LIST_HEAD(lookup->connecting); q != nullptr;
           q = UMO_LIST_NEXT(q, clink))
        debug("query to %s still connecting", q->servname);
    }
    return UMO_FALSE;
  }
  destroy_lookup(lookup);
  return UMO_TRUE;
}

// The step that follows after a query is cleared or a lookup cancelled. While queries remain on
// either list it does nothing, and the last of them to be cleared brings control here again.
// Otherwise the lookup is retired and the next one starts within this same call, so the caller
// must not use the lookup afterwards.
void check_next_lookup(trawl_lookup_t *lookup) {
  INSIST(!free_now);
  debug("check_next_lookup(%p)", (void *)lookup);
  if (!UMO_LIST_EMPTY(lookup->q)) {
    debug("still have a worker");
    return;
  }
  if (UMO_LIST_EMPTY(lookup->connecting)) {
    if (current_lookup == lookup) current_lookup = nullptr;
    retire_lookup(lookup);
    start_lookup();
  }
}

// Takes the head of lookup_list, builds its message and queries and sends the first one; with
// nothing left it lets check_if_done decide about the end. It expects lookup_lock to be held.
// During a cancellation it returns before touching the list, which cancel_all empties.
void start_lookup(void) {
  debug("start_lookup()");
  if (cancel_now) return;
  INSIST(current_lookup == nullptr);
  current_lookup = UMO_LIST_HEAD(lookup_list);
  if (current_lookup != nullptr) {
    UMO_LIST_UNLINK(lookup_list, current_lookup, link);
    setup_lookup(current_lookup);
    do_lookup(current_lookup);
  } else {
    check_if_done();
  }
}

void add_question(dns_message_t *message, dns_name_t *name, dns_rdataclass_t rdclass,
                  dns_rdatatype_t rdtype) {
  dns_rdataset_t *rdataset = nullptr;
  debug("add_question()");
  umo_result_t result = dns_message_gettemprdataset(message, &rdataset);
  check_result(result, "dns_message_gettemprdataset()");
  dns_rdataset_makequestion(rdataset, rdclass, rdtype);
  UMO_LIST_APPEND(name->list, rdataset, link);
}

// Builds the EDNS record: version, receive size, the DO bit if DNSSEC records are wanted and, for
// nsid, one option of length zero, which is how a client asks for the server's identifier. With
// nsid off the option count is 0, so the local option is not passed on.
void add_opt(dns_message_t *msg, uint16_t udpsize, uint16_t edns, umo_boolean_t dnssec,
             umo_boolean_t nsid) {
  debug("add_opt()");
  dns_rdataset_t *rdataset = nullptr;
  dns_ednsopt_t option = {DNS_OPT_NSID, 0, nullptr};
  umo_result_t result =
      dns_message_buildopt(msg, &rdataset, edns, udpsize, dnssec ? DNS_MESSAGEEXTFLAG_DO : 0,
                           nsid ? &option : nullptr, nsid ? 1 : 0);
  check_result(result, "dns_message_buildopt");
  result = dns_message_setopt(msg, rdataset);
  check_result(result, "dns_message_setopt");
}

// An IXFR request tells the server which version the client has by an SOA in the authority
// section. Just the serial matters, so both names are the root and the other four numbers are
// zero. The record's bytes live in rdatastore inside the lookup, which keeps them valid until the
// message has been rendered.
void insert_soa(trawl_lookup_t *lookup) {
  debug("insert_soa()");
  dns_rdata_t *rdata = nullptr;
  dns_rdatalist_t *rdatalist = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  dns_name_t *soaname = nullptr;

  umo_result_t result = dns_message_gettemprdata(lookup->sendmsg, &rdata);
  check_result(result, "dns_message_gettemprdata");
  result = dns_soa_buildrdata(dns_rootname, dns_rootname, lookup->rdclass, lookup->ixfr_serial,
                              0, 0, 0, 0, lookup->rdatastore, rdata);
  check_result(result, "dns_soa_buildrdata");
  result = dns_message_gettemprdatalist(lookup->sendmsg, &rdatalist);
  check_result(result, "dns_message_gettemprdatalist");
  result = dns_message_gettemprdataset(lookup->sendmsg, &rdataset);
  check_result(result, "dns_message_gettemprdataset");
  rdatalist->type = dns_rdatatype_soa;
  rdatalist->rdclass = lookup->rdclass;
  rdatalist->covers = 0;
  rdatalist->ttl = 0;
  UMO_LIST_APPEND(rdatalist->rdata, rdata, link);
  result = dns_rdatalist_tordataset(rdatalist, rdataset);
  check_result(result, "dns_rdatalist_tordataset");
  result = dns_message_gettempname(lookup->sendmsg, &soaname);
  check_result(result, "dns_message_gettempname");
  dns_name_clone(lookup->name, soaname);
  UMO_LIST_APPEND(soaname->list, rdataset, link);
  dns_message_addname(lookup->sendmsg, soaname, DNS_SECTION_AUTHORITY);
}

// --- IDN --------------------------------------------------------------------------------

namespace {
void idn_check_result(idn_result_t r, const char *msg) {
  if (r != idn_success) fatal("%s: %s", msg, idn_result_tostring(r));
}

// Appends the origin in place, with a dot between unless the origin brings its own. A name ending
// in a dot is absolute and stays as it is. "www" and "example.com" need 3 + 1 + 11 characters and
// the NUL, so 16 bytes; with 15 the test 15 >= 15 reports the overflow before anything is written.
idn_result_t append_textname(char *name, const char *origin, size_t namesize) {
  size_t namelen = strlen(name);
  size_t originlen = strlen(origin);
  // Already absolute?
  if (namelen > 0 && name[namelen - 1] == '.') return idn_success;
  // Too long?
  if (namelen + 1 + originlen >= namesize) return idn_buffer_overflow;
  if (*origin != '.') name[namelen++] = '.';
  strcpy(name + namelen, origin);
  return idn_success;
}

// An all-ASCII name passes through the IDN encoding untouched: only the others
// take the conversion.
idn_result_t encode_name(idn_action_t actions, const char *from, char *to, size_t tolen) {
  size_t len = 0;
  while (from[len] != '\0' && static_cast<unsigned char>(from[len]) < 0x80) len++;
  if (from[len] != '\0') return idn_encodename(actions, from, to, tolen);
  if (len + 1 > tolen) return idn_buffer_overflow;
  memcpy(to, from, len + 1);
  return idn_success;
}

// Whether the text holds "xn--" in any case, the mark of an A-label.
bool has_alabel_prefix(const char *text, unsigned int len) {
  // Setting bit 0x20 folds the two letters to lower case. Writing the bound as i + 4 <= len keeps
  // texts under four characters out of the loop, whereas len - 4 would wrap round for them. A hit
  // in the middle of a label counts too and merely costs a conversion.
  for (unsigned int i = 0; i + 4 <= len; i++)
    if ((text[i] | 0x20) == 'x' && (text[i + 1] | 0x20) == 'n' && text[i + 2] == '-' &&
        text[i + 3] == '-')
      return true;
  return false;
}

// Shows names in the local encoding where they are IDN labels and the locale can
// show them; any failure leaves the ASCII form.
umo_result_t output_filter(umo_buffer_t *buffer, unsigned int used_org, bool absolute) {
  // Works on the bytes that the name conversion has just written, from used_org up to the end of
  // the used part. What lies before them in the buffer belongs to the caller and stays untouched.
  char tmp1[256], tmp2[256];
  unsigned int startlen = used_org;
  unsigned int endlen = umo_buffer_usedlength(buffer);
  unsigned int fromlen = endlen - startlen;
  // Nothing to do for names too long to be IDN text.
  if (fromlen >= sizeof(tmp1)) return UMO_R_SUCCESS;
  // Only an xn-- label can decode to something else: most names have none.
  if (!has_alabel_prefix(reinterpret_cast<const char *>(umo_buffer_base(buffer)) + startlen,
                         fromlen))
    return UMO_R_SUCCESS;
  memcpy(tmp1, umo_buffer_base(buffer) + startlen, fromlen);
  tmp1[fromlen] = '\0';
  bool added_dot = false;
  // The conversion gets an absolute name with its closing dot. If the dot had to be added here it
  // is taken off the result again, so the caller sees the same form of name as before.
  if (absolute && (fromlen == 0 || tmp1[fromlen - 1] != '.')) {
    if (fromlen + 1 >= sizeof(tmp1)) return UMO_R_SUCCESS;
    tmp1[fromlen++] = '.';
    tmp1[fromlen] = '\0';
    added_dot = true;
  }
  if (idn_decodename(0x4100, tmp1, tmp2, sizeof(tmp2)) != idn_success) return UMO_R_SUCCESS;
  size_t tolen = strlen(tmp2);
  if (added_dot && tolen > 0 && tmp2[tolen - 1] == '.') tmp2[--tolen] = '\0';
  // The decoded text can be longer than the ASCII one, so the room is checked against the whole
  // buffer before the old text is given up. The filter reports UMO_R_NOSPACE here and leaves the
  // buffer unchanged.
  if (umo_buffer_length(buffer) < startlen + tolen) return UMO_R_NOSPACE;
  umo_buffer_subtract(buffer, endlen - startlen);
  memcpy(umo_buffer_used(buffer), tmp2, tolen);
  umo_buffer_add(buffer, unsigned(tolen));
  return UMO_R_SUCCESS;
}

void initialize_idn(void) {
  setlocale(LC_ALL, "");
  idn_result_t r = idn_nameinit(1);
  if (r != idn_success) fatal("idn api initialization failed: %s", idn_result_tostring(r));
  dns_name_settotextfilter(output_filter);
}
}  // namespace

// --- Building the query -------------------------------------------------------------------

void setup_lookup(trawl_lookup_t *lookup) {
  REQUIRE(lookup != nullptr);
  INSIST(!free_now);
  debug("setup_lookup(%p)", (void *)lookup);

  dns_name_settotextfilter(output_filter);
  new_message(DNS_MESSAGE_INTENTRENDER, &lookup->sendmsg);
  umo_result_t result;

  if (lookup->new_search) {
    debug("resetting lookup counter.");
    lookup_counter = 0;
  }
  // Servers already on the lookup, from a trace step or a requeue that copied them, take
  // precedence; the global list is only the default. The copy belongs to the lookup, so replacing
  // the global list later does not disturb a running one.
  if (UMO_LIST_EMPTY(lookup->my_server_list)) {
    debug("cloning server list");
    clone_server_list(server_list, &lookup->my_server_list);
  }
  result = dns_message_gettempname(lookup->sendmsg, &lookup->name);
  check_result(result, "dns_message_gettempname");
  umo_buffer_init(&lookup->namebuf, lookup->namespace_, sizeof(lookup->namespace_));

  char utf8_textname[TRAWL_TEXTLEN], utf8_origin[TRAWL_TEXTLEN], idn_textname[TRAWL_TEXTLEN];
  idn_result_t r = encode_name(3, lookup->textname, utf8_textname, sizeof(utf8_textname));
  idn_check_result(r, "convert textname to UTF-8");

  // Whether the search list goes first is decided once per user lookup; the
  // follow-ups carry the decision in origin, need_search and done_as_is.
  if (lookup->new_search) {
    if (count_dots(utf8_textname) < ndots && usesearch) {
      if (lookup->origin == nullptr) lookup->origin = UMO_LIST_HEAD(search_list);
      lookup->need_search = UMO_FALSE;
    } else {
      lookup->origin = nullptr;
      lookup->done_as_is = UMO_TRUE;
      lookup->need_search = usesearch;
    }
  }
  if (lookup->origin != nullptr) {
    debug("trying origin %s", lookup->origin->origin);
    r = encode_name(3, lookup->origin->origin, utf8_origin, sizeof(utf8_origin));
    idn_check_result(r, "convert origin to UTF-8");
    r = append_textname(utf8_textname, utf8_origin, sizeof(utf8_textname));
    idn_check_result(r, "append origin to textname");
  }
  r = encode_name(idnoptions | 0x6bc, utf8_textname, idn_textname, sizeof(idn_textname));
  idn_check_result(r, "convert UTF-8 textname to IDN encoding");

  // The first step of a trace asks for the root's name servers and not for the user's name.
  // textname still holds that name, and the clones made by followup_lookup carry it to the later
  // steps.
  if (lookup->trace && lookup->trace_root) {
    dns_name_clone(dns_rootname, lookup->name);
  } else {
    umo_buffer_t b;
    unsigned int len = unsigned(strlen(idn_textname));
    umo_buffer_init(&b, idn_textname, len);
    umo_buffer_add(&b, len);
    // Converting relative to the root makes the name absolute even without a closing dot, as the
    // INSIST below demands. The bytes go into namebuf inside the lookup, which recv_done relies on
    // when it compares the question of a reply with lookup->name.
    result = dns_name_fromtext(lookup->name, &b, dns_rootname, 0, &lookup->namebuf);
    if (result != UMO_R_SUCCESS) {
      dns_message_puttempname(lookup->sendmsg, &lookup->name);
      fatal("'%s' is not a legal name (%s)", lookup->textname, dns_result_totext(result));
    }
  }
  if (trying_shown()) {
    char store[TRAWL_TEXTLEN];
    dns_name_format(lookup->name, store, sizeof(store));
    trying(store, lookup);
  }
  INSIST(dns_name_isabsolute(lookup->name));

  uint32_t id;
  umo_random_get(&id);
  // The low 16 bits of a random number become the message ID. recv_done compares each reply with
  // it, and a repeated send over UDP uses the same rendered bytes, hence the same ID.
  lookup->sendmsg->id = dns_messageid_t(id & 0xffff);
  lookup->sendmsg->opcode = dns_opcode_query;
  lookup->msgcounter = 0;

  // A trace asks each zone itself, and so do the later steps of a name server
  // search.
  if (lookup->trace || (lookup->ns_search_only && !lookup->trace_root)) lookup->recurse = UMO_FALSE;
  if (lookup->recurse && lookup->rdtype != dns_rdatatype_axfr &&
      lookup->rdtype != dns_rdatatype_ixfr) {
    debug("recursive query");
    lookup->sendmsg->flags |= DNS_MESSAGEFLAG_RD;
  }
  if (lookup->aaonly) lookup->sendmsg->flags |= DNS_MESSAGEFLAG_AA;
  if (lookup->adflag) lookup->sendmsg->flags |= DNS_MESSAGEFLAG_AD;
  if (lookup->cdflag) lookup->sendmsg->flags |= DNS_MESSAGEFLAG_CD;

  dns_message_addname(lookup->sendmsg, lookup->name, DNS_SECTION_QUESTION);
  // Keeps the wanted type in qrdtype while this step asks for NS; recv_done puts it back into
  // rdtype before the follow-up is cloned. This must happen before add_question below reads
  // rdtype.
  if (lookup->trace && lookup->trace_root) {
    lookup->qrdtype = lookup->rdtype;
    lookup->rdtype = dns_rdatatype_ns;
  }
  if (lookup->rdtype == dns_rdatatype_axfr || lookup->rdtype == dns_rdatatype_ixfr) {
    // An IXFR over UDP is an ordinary query.
    if (lookup->rdtype == dns_rdatatype_axfr) {
      lookup->doing_xfr = UMO_TRUE;
      lookup->tcp_mode = UMO_TRUE;
    } else if (lookup->tcp_mode) {
      lookup->doing_xfr = UMO_TRUE;
    }
  }
  add_question(lookup->sendmsg, lookup->name, lookup->rdclass, lookup->rdtype);
  if (lookup->rdtype == dns_rdatatype_ixfr) insert_soa(lookup);

  lookup->tsigctx = nullptr;
  lookup->querysig = nullptr;
  if (key != nullptr) {
    debug("initializing keys");
    result = dns_message_settsigkey(lookup->sendmsg, key);
    check_result(result, "dns_message_settsigkey");
  }

  // This space holds the rendered query for the life of the lookup. All its queries and repeats
  // send from these same bytes, so they must not be changed after rendering.
  lookup->sendspace = static_cast<unsigned char *>(umo_mempool_get(commctx));
  if (lookup->sendspace == nullptr) fatal("memory allocation failure");
  dns_compress_t cctx;
  result = dns_compress_init(&cctx, -1, mctx);
  check_result(result, "dns_compress_init");
  debug("starting to render the message");
  umo_buffer_init(&lookup->renderbuf, lookup->sendspace, TRAWL_COMMSIZE);
  result = dns_message_renderbegin(lookup->sendmsg, &cctx, &lookup->renderbuf);
  check_result(result, "dns_message_renderbegin");
  // Any one of the three settings brings in EDNS, and the gaps are filled with defaults: dnssec
  // alone results in version 0 with a receive size of 4096. Without any of them the query goes out
  // as plain DNS.
  if (lookup->udpsize > 0 || lookup->dnssec || lookup->edns > -1) {
    if (lookup->udpsize == 0) lookup->udpsize = 4096;
    if (lookup->edns < 0) lookup->edns = 0;
    add_opt(lookup->sendmsg, lookup->udpsize, uint16_t(lookup->edns), lookup->dnssec,
            lookup->nsid);
  }
  result = dns_message_rendersection(lookup->sendmsg, DNS_SECTION_QUESTION, 0);
  check_result(result, "dns_message_rendersection");
  result = dns_message_rendersection(lookup->sendmsg, DNS_SECTION_AUTHORITY, 0);
  check_result(result, "dns_message_rendersection");
  result = dns_message_renderend(lookup->sendmsg);
  check_result(result, "dns_message_renderend");
  debug("done rendering");
  dns_compress_invalidate(&cctx);

  // A query too big for a datagram goes over TCP.
  if (umo_buffer_usedlength(&lookup->renderbuf) > 512) lookup->tcp_mode = UMO_TRUE;
  // The lookup has been built but not started; do_lookup sets this to true. A completion that
  // finds it false, outside a name server search, clears its query instead of going on.
  lookup->pending = UMO_FALSE;

  for (trawl_server_t *serv = UMO_LIST_HEAD(lookup->my_server_list); serv != nullptr;
       serv = UMO_LIST_NEXT(serv, link)) {
    auto *query = static_cast<trawl_query_t *>(umo_mem_get(mctx, sizeof(trawl_query_t)));
    if (query == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
    memset(query, 0, sizeof(*query));
    debug("create query %p linked to lookup %p", (void *)query, (void *)lookup);
    query->lookup = lookup;
    // Borrowed from the server entry, not copied: my_server_list has to stay unchanged as long as
    // the queries exist.
    query->servname = serv->servername;
    query->userarg = serv->userarg;
    query->warn_id = UMO_TRUE;
    query->sock = nullptr;
    query->recvspace = static_cast<unsigned char *>(umo_mempool_get(commctx));
    if (query->recvspace == nullptr) fatal("memory allocation failure");
    umo_buffer_init(&query->recvbuf, query->recvspace, TRAWL_COMMSIZE);
    umo_buffer_init(&query->lengthbuf, query->lengthspace, 2);
    umo_buffer_init(&query->slbuf, query->slspace, 2);
    // Copies the descriptor, not the bytes, so the queries share one rendered message. The copied
    // link fields mean nothing here and are reset on the next line.
    query->sendbuf = lookup->renderbuf;
    UMO_LINK_INIT(&query->sendbuf, link);
    UMO_LIST_INIT(query->sendlist);
    UMO_LIST_INIT(query->recvlist);
    UMO_LIST_INIT(query->lengthlist);
    UMO_LINK_INIT(query, link);
    UMO_LINK_INIT(query, clink);
    UMO_LIST_APPEND(lookup->q, query, link);
  }
  if (!UMO_LIST_EMPTY(lookup->q) && qr) {
    extrabytes = 0;
    printmessage(UMO_LIST_HEAD(lookup->q), lookup->sendmsg, UMO_TRUE);
  }
}

void do_lookup(trawl_lookup_t *lookup) {
  REQUIRE(lookup != nullptr);
  debug("do_lookup()");
  // Must be true before anything is sent, since recv_done and launch_next_query discard their work
  // otherwise. Only the first server is asked here; the others follow after a timeout, a failed
  // connection or an unwanted reply, or one after another in a name server search.
  lookup->pending = UMO_TRUE;
  trawl_query_t *query = UMO_LIST_HEAD(lookup->q);
  if (query == nullptr) {
    // Nothing will ever answer a lookup without servers: go on with the next.
    check_next_lookup(lookup);
    return;
  }
  if (lookup->tcp_mode)
    send_tcp_connect(query);
  else
    send_udp(query);
}

// --- Transport ---------------------------------------------------------------------------

namespace {
// A second descriptor over the same bytes, for a socket operation to own.
umo_buffer_t *clone_buffer(umo_buffer_t *source) {
  // Made on the heap because the socket layer holds the list until the send completes, by which
  // time the query may be cleared. free_bufferlist in send_done releases the descriptors; the
  // receive buffers, by contrast, are members of the query and must not be freed that way.
  auto *buffer = static_cast<umo_buffer_t *>(umo_mem_get(mctx, sizeof(umo_buffer_t)));
  if (buffer == nullptr) fatal("memory allocation failure in %s:%d", __FILE__, __LINE__);
  *buffer = *source;
  UMO_LINK_INIT(buffer, link);
  return buffer;
}

void free_bufferlist(umo_bufferlist_t *list) {
  umo_buffer_t *b = UMO_LIST_HEAD(*list);
  while (b != nullptr) {
    umo_buffer_t *next = UMO_LIST_NEXT(b, link);
    UMO_LIST_UNLINK(*list, b, link);
    umo_mem_put(mctx, b, sizeof(*b));
    b = next;
  }
}

void bringup_timer(trawl_query_t *query, unsigned int default_timeout) {
  trawl_lookup_t *l = query->lookup;
  debug("bringup_timer()");
  // Another address waiting for its turn gets it soon.
  unsigned int local_timeout;
  // With two servers and no timeout given, the first gets TRAWL_SERVERTIMEOUT and the second the
  // default of the transport. A timeout chosen by the user likewise applies only to the last
  // server, since the earlier ones are cut short for the sake of the next.
  if (next_query(query) != nullptr)
    local_timeout = TRAWL_SERVERTIMEOUT;
  else if (timeout == 0)
    local_timeout = default_timeout;
  else
    local_timeout = timeout;
  debug("have local timeout of %u", local_timeout);
  umo_interval_set(&l->interval, local_timeout, 0);
  // A lookup has one timer, for the query sent last. The old one is detached first, otherwise its
  // expiry would count against the new server.
  if (l->timer != nullptr) umo_timer_detach(&l->timer);
  umo_result_t result = umo_timer_create(timermgr, umo_timertype_once, nullptr, &l->interval,
                                         global_task, connect_timeout, l, &l->timer);
  check_result(result, "umo_timer_create");
}

void force_timeout(trawl_lookup_t *l, trawl_query_t *query) {
  // Used when a server's address cannot be found: the posted event looks like an expired timer, so
  // connect_timeout goes on to the next server or round in the ordinary way. Posting it instead of
  // calling the handler avoids taking lookup_lock twice and keeps the stack flat.
  debug("force_timeout(%p)", (void *)query);
  umo_event_t *event = umo_event_allocate(mctx, &forced_sender, UMO_TIMEREVENT_IDLE,
                                          connect_timeout, l, sizeof(umo_event_t));
  if (event == nullptr) fatal("umo_event_allocate: %s", umo_result_totext(UMO_R_NOMEMORY));
  // The event may still be queued when its lookup has ended and the memory serves a new one.
  // connect_timeout compares this number with that of the lookup it finds and drops the event if
  // they differ.
  event->ev_tag = reinterpret_cast<void *>(uintptr_t(l->serial));
  umo_task_send(global_task, &event);
  // The forced event takes the place of the timer.
  if (l->timer != nullptr) umo_timer_detach(&l->timer);
}

void bind_source(trawl_query_t *query, int pf, bool tcp) {
  umo_result_t result;
  if (specified_source) {
    result = umo_socket_bind(query->sock, &bind_address, UMO_SOCKET_REUSEADDRESS);
  } else {
    umo_sockaddr_t any;
    if (tcp && pf == PF_INET && have_ipv4)
      umo_sockaddr_any(&any);
    else if (tcp)
      umo_sockaddr_any6(&any);
    else
      umo_sockaddr_anyofpf(&any, pf);
    result = umo_socket_bind(query->sock, &any, 0);
  }
  check_result(result, "umo_socket_bind");
}

// A given source address of the other family cannot reach the server: tell so
// and go on with the next address (over UDP and TCP alike).
bool skip_incompatible(trawl_query_t *query, bool tcp) {
  // A true result means that the query has been cleared and either the next one started or the
  // lookup ended, so the caller must return without touching the query again.
  if (!specified_source ||
      umo_sockaddr_pf(&query->sockaddr) == umo_sockaddr_pf(&bind_address))
    return false;
  trawl_lookup_t *l = query->lookup;
  printf(";; Skipping server %s, incompatible address family\n", query->servname);
  query->waiting_connect = UMO_FALSE;
  // Has to be read before clear_query, which unlinks and frees the query.
  trawl_query_t *next = next_query(query);
  clear_query(query);
  if (next == nullptr) {
    printf(";; No acceptable nameservers\n");
    check_next_lookup(l);
  } else if (tcp) {
    send_tcp_connect(next);
  } else {
    send_udp(next);
  }
  return true;
}

void send_udp(trawl_query_t *query) {
  trawl_lookup_t *l = query->lookup;
  debug("send_udp(%p)", (void *)query);
  // recv_made separates the first send from a repeat. A repeat skips the address, the socket and
  // the receive, because the ones from the first round are still in place; it only restarts the
  // timer and sends the same bytes again.
  if (!query->recv_made) {
    query->waiting_connect = UMO_FALSE;
    umo_result_t result = get_address(query->servname, port, &query->sockaddr);
    if (result != UMO_R_SUCCESS) {
      // connect_timeout finds the next server by way of current_query, so it must point at this
      // query before the forced timeout is handled.
      l->current_query = query;
      force_timeout(l, query);
      return;
    }
    if (skip_incompatible(query, false)) return;
  }
  bringup_timer(query, TRAWL_UDPTIMEOUT);
  l->current_query = query;
  umo_result_t result;
  if (!query->recv_made) {
    int pf = umo_sockaddr_pf(&query->sockaddr);
    // The spare fits only if it has the address family of this server; otherwise it stays in its
    // slot for a later query. It was not counted when it was made, so both branches meet at the
    // increment below.
    if (spare_sock != nullptr && spare_pf == pf && !specified_source) {
      query->sock = spare_sock;
      spare_sock = nullptr;
    } else {
      result = umo_socket_create(socketmgr, pf, umo_sockettype_udp, &query->sock);
      check_result(result, "umo_socket_create");
    }
    sockcount++;
    debug("sockcount=%d", sockcount);
    // Without a source address the kernel binds the socket to the wildcard
    // address and a random port at its first send: the same as binding it so
    // here, at two system calls less per query.
    if (specified_source) bind_source(query, pf, false);
    // One receive is outstanding per query from here on. recv_done either consumes the query or
    // posts a new receive through rearm_udp, so a repeat must not post a second one into the same
    // buffer.
    query->recv_made = UMO_TRUE;
    UMO_LIST_APPEND(query->recvlist, &query->recvbuf, link);
    debug("recving with lookup=%p, query=%p, sock=%p", (void *)l, (void *)query,
          (void *)query->sock);
    result = umo_socket_recvv(query->sock, &query->recvlist, 1, global_task, recv_done, query);
    check_result(result, "umo_socket_recvv");
    recvcount++;
    debug("recvcount=%d", recvcount);
  }
  UMO_LIST_INIT(query->sendlist);
  umo_buffer_t *sendbuf = clone_buffer(&query->sendbuf);
  UMO_LIST_APPEND(query->sendlist, sendbuf, link);
  debug("sending a request");
  umo_time_now(&query->time_sent);
  INSIST(query->sock != nullptr);
  // Tells clear_query that a completion is still to come, so that it leaves the structure for
  // send_done to free.
  query->waiting_senddone = UMO_TRUE;
  result = umo_socket_sendtov(query->sock, &query->sendlist, global_task, send_done, query,
                              &query->sockaddr, nullptr);
  check_result(result, "umo_socket_sendtov");
  sendcount++;
  // A lookup that follows another is likely followed by one more.
  bool follows_another = retired_lookup != nullptr;
  release_retired();
  if (follows_another) make_spare_socket(umo_sockaddr_pf(&query->sockaddr));
}
}  // namespace

namespace {
void send_tcp_connect(trawl_query_t *query) {
  trawl_lookup_t *l = query->lookup;
  debug("send_tcp_connect(%p)", (void *)query);
  // No datagram is about to go out here, so what the last lookup left behind is let go before
  // connecting.
  release_retired();
  query->waiting_connect = UMO_TRUE;
  l->current_query = query;
  umo_result_t result = get_address(query->servname, port, &query->sockaddr);
  if (result != UMO_R_SUCCESS) {
    force_timeout(l, query);
    return;
  }
  if (skip_incompatible(query, true)) return;
  INSIST(query->sock == nullptr);

  // Connection reuse needs the same address and port as before. The query takes its own reference
  // and is counted like one with a new socket, so detach_socket works alike in both cases and does
  // not close the kept connection.
  if (keep != nullptr && umo_sockaddr_equal(&keepaddr, &query->sockaddr)) {
    sockcount++;
    umo_socket_attach(keep, &query->sock);
    query->waiting_connect = UMO_FALSE;
    // A kept connection whose server has gone silent must not hang us.
    bringup_timer(query, TRAWL_TCPTIMEOUT);
    launch_next_query(query, true);
  } else {
    int pf = umo_sockaddr_pf(&query->sockaddr);
    result = umo_socket_create(socketmgr, pf, umo_sockettype_tcp, &query->sock);
    check_result(result, "umo_socket_create");
    sockcount++;
    debug("sockcount=%d", sockcount);
    bind_source(query, pf, true);
    bringup_timer(query, TRAWL_TCPTIMEOUT);
    result = umo_socket_connect(query->sock, &query->sockaddr, global_task, connect_done, query);
    check_result(result, "umo_socket_connect");
  }
  // A name server search connects to every server at once.
  if (l->ns_search_only && !l->trace_root) {
    debug("sending next, since searching");
    // The successor must be read while this query is still linked in q, because next_query returns
    // null after the unlink. Moving the query to connecting keeps the lookup alive:
    // check_next_lookup waits until both lists are empty.
    trawl_query_t *next = next_query(query);
    if (UMO_LINK_LINKED(query, link)) UMO_LIST_UNLINK(l->q, query, link);
    UMO_LIST_APPEND(l->connecting, query, clink);
    if (next != nullptr) send_tcp_connect(next);
  }
}

// Puts a query on an open connection and posts the receive for the length that precedes the reply.
// A transfer comes here again for each further message; first_soa_rcvd is then set, so nothing is
// sent and just the next length is read.
void launch_next_query(trawl_query_t *query, bool include_question) {
  trawl_lookup_t *l = query->lookup;
  debug("launch_next_query()");
  if (!l->pending) {
    debug("ignoring launch_next_query because !pending");
    detach_socket(query);
    query->waiting_connect = UMO_FALSE;
    clear_query(query);
    check_next_lookup(l);
    return;
  }
  umo_buffer_clear(&query->slbuf);
  umo_buffer_clear(&query->lengthbuf);
  // DNS over TCP puts the message length in two bytes, high byte first, ahead of the message: a
  // query of 45 bytes is sent as 00 2d and then its bytes.
  umo_buffer_putuint16(&query->slbuf, uint16_t(umo_buffer_usedlength(&query->sendbuf)));
  UMO_LIST_INIT(query->sendlist);
  if (!query->first_soa_rcvd) {
    umo_buffer_t *buffer = clone_buffer(&query->slbuf);
    UMO_LIST_APPEND(query->sendlist, buffer, link);
    if (include_question) {
      buffer = clone_buffer(&query->sendbuf);
      UMO_LIST_APPEND(query->sendlist, buffer, link);
    }
  }
  UMO_LIST_APPEND(query->lengthlist, &query->lengthbuf, link);
  // The minimum of 2 makes the receive complete with both length bytes present, even if the stream
  // delivers them singly.
  umo_result_t result = umo_socket_recvv(query->sock, &query->lengthlist, 2, global_task,
                                         tcp_length_done, query);
  check_result(result, "umo_socket_recvv");
  recvcount++;
  debug("recvcount=%d", recvcount);
  if (!query->first_soa_rcvd) {
    debug("sending a request in launch_next_query");
    umo_time_now(&query->time_sent);
    query->waiting_senddone = UMO_TRUE;
    result = umo_socket_sendv(query->sock, &query->sendlist, global_task, send_done, query);
    check_result(result, "umo_socket_sendv");
    sendcount++;
    debug("sendcount=%d", sendcount);
  }
  query->waiting_connect = UMO_FALSE;
}

void connect_done(umo_task_t *task, umo_event_t *event) {
  REQUIRE(event->ev_type == UMO_SOCKEVENT_CONNECT);
  LOCK(&lookup_lock);
  auto *sevent = reinterpret_cast<umo_socket_connev_t *>(event);
  auto *query = static_cast<trawl_query_t *>(event->ev_arg);
  umo_result_t cresult = sevent->result;
  umo_event_free(&event);
  INSIST(query->waiting_connect);
  query->waiting_connect = UMO_FALSE;
  trawl_lookup_t *l = query->lookup;
  debug("connect_done()");

  if (cresult == UMO_R_CANCELED) {
    debug("in cancel handler");
    detach_socket(query);
    clear_query(query);
    check_next_lookup(l);
    UNLOCK(&lookup_lock);
    return;
  }
  if (cresult != UMO_R_SUCCESS) {
    char sockstr[UMO_SOCKADDR_FORMATSIZE];
    debug("unsuccessful connection: %s", umo_result_totext(cresult));
    umo_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    printf(";; Connection to %s(%s) for %s failed: %s.\n", sockstr, query->servname,
           l->textname, umo_result_totext(cresult));
    detach_socket(query);
    raise_exitcode(9);
    // Must come before clear_query, which sets current_query to null. In a name server search the
    // query has left the list, the result is null, and the other connections carry on by
    // themselves.
    trawl_query_t *next = next_query(l->current_query);
    clear_query(query);
    if (next != nullptr) {
      bringup_timer(next, TRAWL_TCPTIMEOUT);
      send_tcp_connect(next);
    } else {
      check_next_lookup(l);
    }
    UNLOCK(&lookup_lock);
    return;
  }
  if (keep_open) {
    // Only the latest connection is kept, so an older one is released first. The extra reference
    // keeps the stream open after the query has detached its own.
    if (keep != nullptr) umo_socket_detach(&keep);
    umo_socket_attach(query->sock, &keep);
    keepaddr = query->sockaddr;
  }
  launch_next_query(query, true);
  UNLOCK(&lookup_lock);
}

void tcp_length_done(umo_task_t *task, umo_event_t *event) {
  REQUIRE(event->ev_type == UMO_SOCKEVENT_RECVDONE);
  LOCK(&lookup_lock);
  auto *sevent = reinterpret_cast<umo_socketevent_t *>(event);
  auto *query = static_cast<trawl_query_t *>(event->ev_arg);
  debug("tcp_length_done()");
  recvcount--;
  INSIST(recvcount >= 0);
  // Takes lengthbuf off the event's list before the event is freed; the length is read from it
  // further down.
  take_buffer(sevent, &query->lengthbuf);
  umo_result_t result = sevent->result;
  umo_event_free(&event);
  trawl_lookup_t *l = query->lookup;

  if (result == UMO_R_CANCELED) {
    debug("in cancel handler");
    clear_query(query);
    check_next_lookup(l);
    UNLOCK(&lookup_lock);
    return;
  }
  uint16_t length = 0;
  if (result == UMO_R_SUCCESS && umo_buffer_remaininglength(&query->lengthbuf) >= 2) {
    length = umo_buffer_getuint16(&query->lengthbuf);
    // A message of no bytes is no message: the stream can no longer be trusted.
    if (length == 0) result = UMO_R_UNEXPECTEDEND;
  } else if (result == UMO_R_SUCCESS) {
    result = UMO_R_UNEXPECTEDEND;
  }
  if (result != UMO_R_SUCCESS) {
    char sockstr[UMO_SOCKADDR_FORMATSIZE];
    umo_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    printf(";; communications error to %s: %s\n", sockstr, umo_result_totext(result));
    detach_socket(query);
    clear_query(query);
    check_next_lookup(l);
    UNLOCK(&lookup_lock);
    return;
  }
  // The buffer is cut to the announced length so that the receive ends with this message and
  // leaves the next length in the stream. recvspace has TRAWL_COMMSIZE bytes, so that constant
  // must cover the largest 16-bit length, 65535.
  umo_buffer_init(&query->recvbuf, query->recvspace, length);
  UMO_LIST_APPEND(query->recvlist, &query->recvbuf, link);
  debug("recving with lookup=%p, query=%p", (void *)l, (void *)query);
  // The minimum equals the whole length, so recv_done sees a complete message or an error, not a
  // fragment.
  result = umo_socket_recvv(query->sock, &query->recvlist, length, global_task, recv_done, query);
  check_result(result, "umo_socket_recvv");
  recvcount++;
  debug("resubmitted recv request with length %d, recvcount=%d", length, recvcount);
  UNLOCK(&lookup_lock);
}

void send_done(umo_task_t *task, umo_event_t *event) {
  REQUIRE(event->ev_type == UMO_SOCKEVENT_SENDDONE);
  LOCK(&lookup_lock);
  auto *sevent = reinterpret_cast<umo_socketevent_t *>(event);
  auto *query = static_cast<trawl_query_t *>(event->ev_arg);
  sendcount--;
  debug("sendcount=%d", sendcount);
  INSIST(sendcount >= 0);
  free_bufferlist(&sevent->bufferlist);
  umo_event_free(&event);
  query->waiting_senddone = UMO_FALSE;
  // The lookup may be gone by now, so query->lookup must not be read in this branch. In the other
  // branch the query has not been cleared, which means that its lookup still exists.
  if (query->pending_free) {
    // Cleared while the send was out: only this is left of it.
    umo_mem_put(mctx, query, sizeof(*query));
  } else {
    trawl_lookup_t *l = query->lookup;
    if (l == current_lookup && l->ns_search_only && !l->trace_root && !l->tcp_mode) {
      // A name server search asks every server at once.
      trawl_query_t *next = next_query(query);
      debug("sending next, since searching");
      if (next != nullptr) send_udp(next);
    }
  }
  // An unfinished send can be the last thing holding up the end of the run, since check_if_done
  // requires sendcount to be zero; this call notices when it is done.
  check_if_done();
  UNLOCK(&lookup_lock);
}

void connect_timeout(umo_task_t *task, umo_event_t *event) {
  REQUIRE(event->ev_type == UMO_TIMEREVENT_IDLE);
  LOCK(&lookup_lock);
  auto *l = static_cast<trawl_lookup_t *>(event->ev_arg);
  // An expiry may already be queued when its lookup ends. The pointer comparison alone catches
  // lookups that are no longer current, and for forced events the serial also catches a new lookup
  // in the same memory.
  bool stale = l != current_lookup;
  if (!stale && event->ev_sender == &forced_sender)
    stale = uintptr_t(event->ev_tag) != uintptr_t(l->serial);
  umo_event_free(&event);
  if (stale) {
    debug("stale timeout ignored");
    UNLOCK(&lookup_lock);
    return;
  }
  debug("connect_timeout()");
  // May be null if the query asked last was cleared in the meantime; next_query accepts that, and
  // control falls through to the count of retries.
  trawl_query_t *query = l->current_query;
  trawl_query_t *next = next_query(query);
  if (query != nullptr && next != nullptr) {
    debug("trying next server...");
    if (l->tcp_mode) {
      if (query->sock != nullptr)
        umo_socket_cancel(query->sock, global_task, UMO_SOCKCANCEL_ALL);
      send_tcp_connect(next);
    } else {
      // The earlier query keeps its socket and receive: a late reply still counts.
      send_udp(next);
    }
    UNLOCK(&lookup_lock);
    return;
  }
  // Reached when no server is left in this round. With retries at 3 the first expiry makes it 2
  // and starts again, the second makes it 1 and starts again, and the third gives up, so three
  // rounds are sent.
  if (l->retries > 1) {
    l->retries--;
    debug("making new TCP request, %u tries left", l->retries);
    if (l->tcp_mode) {
      // A TCP round needs new connections, so a clone takes the place of this lookup. The clone
      // inherits the lowered count, provided it is made before cancel_lookup sets retries to zero.
      requeue_lookup(l, UMO_TRUE);
      cancel_lookup(l);
      check_next_lookup(l);
    } else if (!UMO_LIST_EMPTY(l->q)) {
      // Over UDP the same queries are used again from the first server on. Their sockets and
      // receives are still open, so an answer to an earlier round is accepted as well.
      send_udp(UMO_LIST_HEAD(l->q));
    } else {
      cancel_lookup(l);
      check_next_lookup(l);
    }
  } else {
    fputs(l->cmdline, stdout);
    printf(";; connection timed out; no servers could be reached\n");
    cancel_lookup(l);
    check_next_lookup(l);
    raise_exitcode(9);
  }
  UNLOCK(&lookup_lock);
}
}  // namespace

// Stops the lookup without freeing it: queries with a socket live until their completions arrive.
// Callers follow up with check_next_lookup, which retires the lookup when both lists are empty.
// Clearing pending makes late results be discarded, and zero retries keep an expiry from starting
// another round.
void cancel_lookup(trawl_lookup_t *lookup) {
  debug("cancel_lookup()");
  // Queries with a socket are cleared by the completions of their cancelled
  // operations; the others go now.
  trawl_query_t *query = UMO_LIST_HEAD(lookup->q);
  while (query != nullptr) {
    // Read ahead because clear_query may free the query. The loop below needs the same care with
    // clink.
    trawl_query_t *next = UMO_LIST_NEXT(query, link);
    if (query->sock != nullptr) {
      umo_socket_cancel(query->sock, global_task, UMO_SOCKCANCEL_ALL);
      check_if_done();
    } else {
      clear_query(query);
    }
    query = next;
  }
  query = UMO_LIST_HEAD(lookup->connecting);
  while (query != nullptr) {
    trawl_query_t *next = UMO_LIST_NEXT(query, clink);
    if (query->sock != nullptr)
      umo_socket_cancel(query->sock, global_task, UMO_SOCKCANCEL_ALL);
    else
      clear_query(query);
    query = next;
  }
  if (lookup->timer != nullptr) umo_timer_detach(&lookup->timer);
  lookup->pending = UMO_FALSE;
  lookup->retries = 0;
}

void check_if_done(void) {
  debug("check_if_done()");
  if (UMO_LIST_EMPTY(lookup_list) && current_lookup == nullptr && sendcount == 0) {
    // With no lookup left there are no queries, and with no queries no sockets or receives may be
    // counted. A failure here points to an unpaired count, not to a network problem.
    INSIST(sockcount == 0);
    INSIST(recvcount == 0);
    debug("shutting down");
    trawlhost_shutdown();
  }
}

// --- Replies -----------------------------------------------------------------------------

namespace {
// Keeps waiting for the right reply: the datagram just read was not it.
void rearm_udp(trawl_query_t *query) {
  // The buffer is set up again over the full space, dropping the rejected datagram. The timer is
  // not touched, so stray datagrams cannot lengthen the wait for the server.
  umo_buffer_init(&query->recvbuf, query->recvspace, TRAWL_COMMSIZE);
  UMO_LIST_APPEND(query->recvlist, &query->recvbuf, link);
  umo_result_t result =
      umo_socket_recvv(query->sock, &query->recvlist, 1, global_task, recv_done, query);
  check_result(result, "umo_socket_recvv");
  recvcount++;
  debug("recvcount=%d", recvcount);
}

// A reply that will not be used gives its share of the signed stream back.
void drop_parsed(trawl_lookup_t *l, dns_message_t **msgp) {
  dns_message_t *msg = *msgp;
  // The signing context moved into the message before parsing and msgcounter was raised. Both are
  // undone, so the next reply is checked as though this one had not come. The context has to be
  // taken out first, because free_message resets or destroys the message.
  if (key != nullptr) {
    if (l->tsigctx == nullptr) {
      l->tsigctx = msg->tsigctx;
      msg->tsigctx = nullptr;
    }
    if (l->msgcounter > 0) l->msgcounter--;
  }
  free_message(DNS_MESSAGE_INTENTPARSE, msgp);
}

void recv_done(umo_task_t *task, umo_event_t *event) {
  REQUIRE(event->ev_type == UMO_SOCKEVENT_RECVDONE);
  LOCK(&lookup_lock);
  auto *sevent = reinterpret_cast<umo_socketevent_t *>(event);
  auto *query = static_cast<trawl_query_t *>(event->ev_arg);
  recvcount--;
  debug("recv_done(): recvcount=%d", recvcount);
  INSIST(recvcount >= 0);
  take_buffer(sevent, &query->recvbuf);
  umo_buffer_t *b = &query->recvbuf;
  trawl_lookup_t *l = query->lookup;

  // Whatever happens to the event, these outlive it.
  umo_result_t sresult = sevent->result;
  // A TCP stream has one peer, so the address connected to is used; for a datagram the sender has
  // to be taken from the event, since anyone can send to the socket.
  umo_sockaddr_t from = l->tcp_mode ? query->sockaddr : sevent->address;
  // Every way out of the handler ends with this, after its last use of the event. The event stays
  // alive until then because check_for_more_data still reads the received size from it.
  auto done = [&]() {
    if (event != nullptr) umo_event_free(&event);
    UNLOCK(&lookup_lock);
  };

  // Over TCP the timer measures silence, not total time: each arriving message starts the wait
  // again, so a long transfer goes on as long as data keeps coming.
  if (l->tcp_mode && l->timer != nullptr) umo_timer_touch(l->timer);
  // After cancel_lookup or a finished answer, what arrives is just used to clear the query. A name
  // server search is let through, because there every server's answer counts and not only the
  // first.
  if ((!l->pending && !l->ns_search_only) || cancel_now) {
    debug("no longer pending, got %s", umo_result_totext(sresult));
    query->waiting_connect = UMO_FALSE;
    clear_query(query);
    check_next_lookup(l);
    done();
    return;
  }
  if (sresult != UMO_R_SUCCESS) {
    if (sresult == UMO_R_CANCELED) {
      debug("in recv cancel handler");
      query->waiting_connect = UMO_FALSE;
    } else {
      printf(";; communications error: %s\n", umo_result_totext(sresult));
      detach_socket(query);
    }
    clear_query(query);
    check_next_lookup(l);
    done();
    return;
  }

  bool match = true;
  if (!l->tcp_mode && !umo_sockaddr_equal(&from, &query->sockaddr)) {
    char buf1[UMO_SOCKADDR_FORMATSIZE], buf2[UMO_SOCKADDR_FORMATSIZE];
    if ((umo_sockaddr_isany(&query->sockaddr) || umo_sockaddr_ismulticast(&query->sockaddr)) &&
        umo_sockaddr_getport(&from) == umo_sockaddr_getport(&query->sockaddr)) {
      // A wildcard or multicast server answers from an address of its own.
    } else {
      umo_sockaddr_format(&from, buf1, sizeof(buf1));
      umo_sockaddr_format(&query->sockaddr, buf2, sizeof(buf2));
      printf(";; reply from unexpected source: %s, expected %s\n", buf1, buf2);
      match = false;
    }
  }

  // Over UDP a wrong ID means waiting on for the right datagram. Over TCP it ends the query,
  // except in the middle of a transfer, once the first SOA has come: there it is reported once per
  // query and the message is used after all.
  dns_messageid_t id = 0;
  unsigned int msgflags = 0;
  umo_result_t result = dns_message_peekheader(b, &id, &msgflags);
  if (result != UMO_R_SUCCESS || l->sendmsg->id != id) {
    match = false;
    if (l->tcp_mode) {
      bool fail = true;
      if (result == UMO_R_SUCCESS) {
        if (!query->first_soa_rcvd || query->warn_id)
          printf(";; %s: ID mismatch: expected ID %u, got %u\n",
                 query->first_soa_rcvd ? "WARNING" : "ERROR", unsigned(l->sendmsg->id),
                 unsigned(id));
        if (query->first_soa_rcvd) fail = false;
        query->warn_id = UMO_FALSE;
      } else {
        printf(";; ERROR: short (< header size) message\n");
      }
      if (fail) {
        clear_query(query);
        check_next_lookup(l);
        done();
        return;
      }
      match = true;
    } else if (result == UMO_R_SUCCESS) {
      printf(";; Warning: ID mismatch: expected ID %u, got %u\n", unsigned(l->sendmsg->id),
             unsigned(id));
    } else {
      printf(";; Warning: short (< header size) message received\n");
    }
  }
  if (result == UMO_R_SUCCESS && (msgflags & DNS_MESSAGEFLAG_QR) == 0)
    printf(";; Warning: query response not set\n");
  // TCP does not get here with match false: its branch above has either returned or set match back
  // to true. So rearm_udp deals with datagram queries only.
  if (!match) {
    rearm_udp(query);
    done();
    return;
  }

  dns_message_t *msg = nullptr;
  new_message(DNS_MESSAGE_INTENTPARSE, &msg);
  if (key != nullptr) {
    // The signature of a reply covers that of the request, so the first reply is checked against
    // the query's own signature. Later messages of a transfer find querysig already filled from
    // the last signed message, see below.
    if (l->querysig == nullptr) {
      debug("getting initial querysig");
      result = dns_message_getquerytsig(l->sendmsg, mctx, &l->querysig);
      check_result(result, "dns_message_getquerytsig");
    }
    result = dns_message_setquerytsig(msg, l->querysig);
    check_result(result, "dns_message_setquerytsig");
    result = dns_message_settsigkey(msg, key);
    check_result(result, "dns_message_settsigkey");
    // The running context belongs to one message at a time and is passed from the lookup to the
    // message and back after the check. Clearing the lookup's pointer keeps both from destroying
    // it.
    msg->tsigctx = l->tsigctx;
    l->tsigctx = nullptr;
    if (l->msgcounter != 0) msg->tcp_continuation = true;
    l->msgcounter++;
  }
  debug("before parse starts");
  // The order of records must be kept, because a transfer is understood by where its SOA records
  // stand. With besteffort a damaged message is still shown, with a warning, instead of being
  // rejected.
  unsigned int parseflags = DNS_MESSAGEPARSE_PRESERVEORDER;
  if (l->besteffort) parseflags |= DNS_MESSAGEPARSE_BESTEFFORT | DNS_MESSAGEPARSE_IGNORETRUNCATION;
  result = dns_message_parse(msg, b, parseflags);
  if (result == DNS_R_RECOVERABLE) {
    printf(";; Warning: Message parser reports malformed message packet.\n");
    result = UMO_R_SUCCESS;
  }
  if (result != UMO_R_SUCCESS) {
    printf(";; Got bad packet: %s\n", umo_result_totext(result));
    hex_dump(b);
    query->waiting_connect = UMO_FALSE;
    drop_parsed(l, &msg);
    clear_query(query);
    cancel_lookup(l);
    check_next_lookup(l);
    done();
    return;
  }

  // A reply without a question passes, as the later messages of a transfer may have none. If there
  // is one, its type, class and name must be those asked, otherwise it belongs to some other query
  // and is dropped.
  if (msg->counts[DNS_SECTION_QUESTION] != 0) {
    match = true;
    for (result = dns_message_firstname(msg, DNS_SECTION_QUESTION);
         result == UMO_R_SUCCESS && match;
         result = dns_message_nextname(msg, DNS_SECTION_QUESTION)) {
      dns_name_t *name = nullptr;
      dns_message_currentname(msg, DNS_SECTION_QUESTION, &name);
      for (dns_rdataset_t *rdataset = UMO_LIST_HEAD(name->list); rdataset != nullptr;
           rdataset = UMO_LIST_NEXT(rdataset, link)) {
        if (l->rdtype != rdataset->type || l->rdclass != rdataset->rdclass ||
            !dns_name_equal(l->name, name)) {
          char namestr[DNS_NAME_FORMATSIZE], typebuf[DNS_RDATATYPE_FORMATSIZE],
              classbuf[DNS_RDATACLASS_FORMATSIZE];
          dns_name_format(name, namestr, sizeof(namestr));
          dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
          dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
          printf(";; Question section mismatch: got %s/%s/%s\n", namestr, typebuf, classbuf);
          match = false;
        }
      }
    }
    if (!match) {
      drop_parsed(l, &msg);
      if (l->tcp_mode) {
        clear_query(query);
        check_next_lookup(l);
      } else {
        rearm_udp(query);
      }
      done();
      return;
    }
  }

  if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0 && !l->ignore && !l->tcp_mode) {
    printf(";; Truncated, retrying in TCP mode.\n");
    // The question is asked again over TCP by a clone with the same servers. origin is not part of
    // what a clone copies, so it is set here, otherwise the search suffix would be lost. The old
    // lookup is cancelled only after the clone has been made.
    trawl_lookup_t *n = requeue_lookup(l, UMO_TRUE);
    n->tcp_mode = UMO_TRUE;
    n->origin = l->origin;
    drop_parsed(l, &msg);
    clear_query(query);
    cancel_lookup(l);
    check_next_lookup(l);
    done();
    return;
  }

  if ((msg->rcode == dns_rcode_servfail && !l->servfail_stops) ||
      (check_ra && (msg->flags & DNS_MESSAGEFLAG_RA) == 0 && l->recurse)) {
    // Read before the query is cleared below. The next server is asked at once, without waiting
    // for the timer.
    trawl_query_t *next = next_query(query);
    if (l->current_query == query) l->current_query = nullptr;
    if (next != nullptr) {
      debug("sending query %p", (void *)next);
      if (l->tcp_mode)
        send_tcp_connect(next);
      else
        send_udp(next);
    }
    // The last server's reply is shown whatever it says.
    bool only = UMO_LINK_LINKED(query, link) && UMO_LIST_HEAD(l->q) == query &&
                UMO_LIST_NEXT(query, link) == nullptr;
    // Either the next server has just been asked, or earlier UDP servers may still answer. In both
    // cases this reply is dropped and the lookup goes on with the queries that remain.
    if (!only) {
      if (l->comments)
        printf(";; Got %s from %s, trying next server\n",
               msg->rcode == dns_rcode_servfail ? "SERVFAIL reply" : "recursion not available",
               query->servname);
      drop_parsed(l, &msg);
      clear_query(query);
      check_next_lookup(l);
      done();
      return;
    }
  }

  if (key != nullptr) {
    result = dns_tsig_verify(b, msg, nullptr, nullptr);
    // A failed check does not hold the reply back: it is printed like others, with this notice
    // ahead of it, and shows in validated and in the exit status.
    if (result != UMO_R_SUCCESS) {
      printf(";; Couldn't verify signature: %s\n", umo_result_totext(result));
      validated = UMO_FALSE;
      // A reply that should have been signed and is not is no success.
      raise_exitcode(1);
    }
    l->tsigctx = msg->tsigctx;
    msg->tsigctx = nullptr;
    // The signature of this message becomes the starting point for checking the next one. Messages
    // of a transfer may come unsigned in between; the older value is then kept until a signed one
    // arrives.
    if (msg->tsig != nullptr) {
      if (l->querysig != nullptr) {
        debug("freeing querysig buffer %p", (void *)l->querysig);
        umo_buffer_free(&l->querysig);
      }
      result = dns_message_getquerytsig(msg, mctx, &l->querysig);
      check_result(result, "dns_message_getquerytsig");
    }
  }

  // Bytes that follow the parsed message in the datagram or frame; taken now, while b still stands
  // at the end of the message.
  extrabytes = umo_buffer_remaininglength(b);
  debug("after parse");

  // The first server to answer owns the transfer, and messages of other queries are ignored below.
  // The product is formed in 64 bits and capped: a timeout of 5 gives 20 seconds, while INT_MAX
  // times 4 would not fit an unsigned int and comes down to INT_MAX again.
  if (l->doing_xfr && l->xfr_q == nullptr) {
    l->xfr_q = query;
    // Transfers get more time once they have started; "wait forever" stays so.
    uint64_t local;
    if (timeout == 0)
      local = l->tcp_mode ? 40 : 20;
    else
      local = uint64_t(timeout) * 4;
    if (local > uint64_t(INT_MAX)) local = uint64_t(INT_MAX);
    if (l->timer != nullptr) {
      umo_interval_set(&l->interval, unsigned(local), 0);
      result = umo_timer_reset(l->timer, umo_timertype_once, nullptr, &l->interval, UMO_FALSE);
      check_result(result, "umo_timer_reset");
    }
  }

  bool docancel = false;
  bool reported = false;
  if (!l->doing_xfr || l->xfr_q == query) {
    if (msg->rcode == dns_rcode_nxdomain && (l->origin != nullptr || l->need_search)) {
      // A true result has already put the next candidate name on the list and cancelled this
      // lookup. The NXDOMAIN is then shown only if showsearch is set; if there is nothing more to
      // try, it is the final answer and is printed.
      umo_boolean_t requeued = next_origin(query);
      if (!requeued || showsearch) {
        printmessage(query, msg, UMO_TRUE);
        received(umo_buffer_usedlength(b), &from, query);
      }
      // Keeps the general call of received below from reporting this reply a second time, or from
      // reporting one that was passed over on purpose.
      reported = true;
    } else if (!l->trace && !l->ns_search_only) {
      printmessage(query, msg, UMO_TRUE);
    } else if (l->trace) {
      int nl = 0;
      int count = int(msg->counts[DNS_SECTION_ANSWER]);
      debug("in TRACE code");
      if (!l->ns_search_only) printmessage(query, msg, UMO_TRUE);
      // The root step asked for NS; from here on the user's own type is wanted. The follow-up
      // copies rdtype, so this must come before followup_lookup.
      l->rdtype = l->qrdtype;
      if (l->trace_root || (l->ns_search_only && count > 0)) {
        if (!l->trace_root) l->rdtype = dns_rdatatype_soa;
        nl = followup_lookup(msg, query, DNS_SECTION_ANSWER);
        l->trace_root = UMO_FALSE;
      } else if (count == 0) {
        // No answer yet: the servers named in the authority section are the next step. A reply
        // with answers and no name server search makes no follow-up, so nl stays 0 and the trace
        // ends there.
        nl = followup_lookup(msg, query, DNS_SECTION_AUTHORITY);
      }
      if (nl == 0) docancel = true;
    } else {
      debug("in NSSEARCH code");
      if (l->trace_root) {
        // The zone's servers each get the SOA question next.
        l->rdtype = dns_rdatatype_soa;
        int nl = followup_lookup(msg, query, DNS_SECTION_ANSWER);
        if (nl == 0) docancel = true;
        l->trace_root = UMO_FALSE;
        // The zone has been found, so its SOA questions must not set off the search list should
        // one of the servers reply with NXDOMAIN.
        usesearch = UMO_FALSE;
      } else {
        printmessage(query, msg, UMO_TRUE);
      }
    }
  }

  if (l->doing_xfr) {
    if (query != l->xfr_q) {
      free_message(DNS_MESSAGE_INTENTPARSE, &msg);
      query->waiting_connect = UMO_FALSE;
      done();
      return;
    }
    // Skipped if the lookup is to stop anyway. When it returns false the next receive has been
    // posted already, so the query must be left alone; when it returns true the transfer has
    // ended, well or badly, and is torn down here.
    if (!docancel) docancel = check_for_more_data(query, msg, sevent);
    if (docancel) {
      free_message(DNS_MESSAGE_INTENTPARSE, &msg);
      clear_query(query);
      cancel_lookup(l);
      check_next_lookup(l);
    } else {
      free_message(DNS_MESSAGE_INTENTPARSE, &msg);
    }
  } else {
    if ((msg->rcode == dns_rcode_noerror || l->origin == nullptr) && !reported)
      received(umo_buffer_usedlength(b), &from, query);
    // In a name server search the other servers' answers are still wanted, so the lookup stays
    // pending and is cancelled only if there was nothing to follow.
    if (!l->ns_search_only) l->pending = UMO_FALSE;
    if (!l->ns_search_only || docancel) cancel_lookup(l);
    retire_reply(&msg);
    // Must come before clear_query, which would close the socket on the spot and then free the
    // query. Reports that use the receive buffer have been made by now, since clear_query gives
    // that space back to the pool.
    retire_socket(query);
    clear_query(query);
    check_next_lookup(l);
  }
  done();
}
}  // namespace

// --- Follow-up lookups ----------------------------------------------------------------

namespace {
umo_boolean_t next_origin(trawl_query_t *query) {
  trawl_lookup_t *l = query->lookup;
  debug("next_origin()");
  debug("following up %s", l->textname);
  if (!usesearch) return UMO_FALSE;

  // Absolute names, and names with more labels than ndots, are not searched.
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_init(&fixed);
  umo_buffer_t b;
  unsigned int len = unsigned(strlen(l->textname));
  umo_buffer_init(&b, l->textname, len);
  umo_buffer_add(&b, len);
  umo_result_t result = dns_name_fromtext(name, &b, nullptr, 0, nullptr);
  if (result == UMO_R_SUCCESS &&
      (dns_name_isabsolute(name) || int(dns_name_countlabels(name)) > ndots))
    return UMO_FALSE;

  if (l->origin == nullptr && !l->need_search) return UMO_FALSE;
  trawl_lookup_t *n;
  if (l->origin == nullptr && l->need_search) {
    n = requeue_lookup(l, UMO_TRUE);
    n->origin = UMO_LIST_HEAD(search_list);
    n->need_search = UMO_FALSE;
  } else {
    // Null after the last entry. If the bare name has not been asked yet, the clone then gets a
    // null origin and asks for it as the last attempt; if it has, the search is over.
    trawl_searchlist_t *search = UMO_LIST_NEXT(l->origin, link);
    if (search == nullptr && l->done_as_is) return UMO_FALSE;
    n = requeue_lookup(l, UMO_TRUE);
    n->origin = search;
  }
  cancel_lookup(l);
  return UMO_TRUE;
}

// Makes the next step of a trace or name server search from the NS records in one section of a
// reply and returns the number of server addresses found. Zero tells the caller that there is
// nothing to follow. The new lookup is queued ahead of the others, and the present one is
// cancelled when the first usable record turns up.
int followup_lookup(dns_message_t *msg, trawl_query_t *query, dns_section_t section) {
  trawl_lookup_t *l = query->lookup;
  trawl_lookup_t *lookup = nullptr;
  int num_lookups = 0;
  bool horizontal = false, bad = false;
  umo_result_t addresses_result = UMO_R_SUCCESS;
  char bad_namestr[DNS_NAME_FORMATSIZE] = "";
  debug("followup_lookup()");

  for (umo_result_t result = dns_message_firstname(msg, section); result == UMO_R_SUCCESS;
       result = dns_message_nextname(msg, section)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    dns_rdataset_t *rdataset = nullptr;
    if (section == DNS_SECTION_AUTHORITY &&
        dns_message_findtype(name, dns_rdatatype_soa, 0, &rdataset) == UMO_R_SUCCESS)
      return 0;  // a negative answer: nothing to follow
    rdataset = nullptr;
    if (dns_message_findtype(name, dns_rdatatype_ns, 0, &rdataset) != UMO_R_SUCCESS) continue;

    if (l->trace && !l->trace_root) {
      int order;
      unsigned int nlabels;
      dns_name_t *domain = dns_fixedname_name(&l->fdomain);
      dns_namereln_t namereln = dns_name_fullcompare(name, domain, &order, &nlabels);
      // A referral has to lead downwards. If the last step came from "com.", then "example.com."
      // is followed; "com." again is reported as horizontal but still used, while "org." is
      // reported and skipped. Each kind is reported once per reply.
      if (namereln == dns_namereln_equal) {
        if (!horizontal) printf(";; BAD (HORIZONTAL) REFERRAL\n");
        horizontal = true;
      } else if (namereln != dns_namereln_subdomain) {
        if (!bad) printf(";; BAD REFERRAL\n");
        bad = true;
        continue;
      }
    }

    for (umo_result_t r2 = dns_rdataset_first(rdataset); r2 == UMO_R_SUCCESS;
         r2 = dns_rdataset_next(rdataset)) {
      // Bounds the servers taken while trace_root is set; nsfound belongs to the lookup, so the
      // bound covers all records of the reply together.
      if (l->trace_root && l->nsfound >= TRAWL_NSFOUND_LIMIT) break;
      l->nsfound++;
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rdataset, &rdata);
      dns_rdata_ns_t ns;
      umo_result_t r = dns_rdata_tostruct(&rdata, &ns, nullptr);
      check_result(r, "dns_rdata_tostruct");
      char namestr[DNS_NAME_FORMATSIZE];
      dns_name_format(&ns.name, namestr, sizeof(namestr));
      dns_rdata_freestruct(&ns);

      if (lookup == nullptr) {
        // The first name server of this reply makes the next step.
        lookup_counter++;
        // Made without the old servers, because getaddresses below fills the list with those of
        // the delegated zone. The clone must exist before the cancel, which sets the retries of
        // the old lookup to zero.
        lookup = requeue_lookup(l, UMO_FALSE);
        cancel_lookup(l);
        lookup->doing_xfr = UMO_FALSE;
        if (!l->trace_root && section == DNS_SECTION_ANSWER)
          lookup->trace = UMO_FALSE;
        else
          lookup->trace = l->trace;
        lookup->ns_search_only = l->ns_search_only;
        lookup->trace_root = UMO_FALSE;
        if (lookup->ns_search_only) lookup->recurse = UMO_FALSE;
        dns_name_t *domain = dns_fixedname_name(&lookup->fdomain);
        // Remembers the zone this step was referred to, for the comparison when the next referral
        // arrives. It is a copy, since the name belongs to a message that is about to be freed.
        dns_name_copy(name, domain, nullptr);
      }
      debug("adding server %s", namestr);
      umo_result_t lresult;
      int num = getaddresses(lookup, namestr, &lresult);
      if (lresult != UMO_R_SUCCESS) {
        debug("couldn't get address for '%s': %s", namestr, umo_result_totext(lresult));
        // The first failure is kept for the message below. It matters only if no server of the
        // whole reply could be resolved; one usable address is enough to go on.
        if (addresses_result == UMO_R_SUCCESS) {
          addresses_result = lresult;
          umo_string_strlcpy(bad_namestr, namestr, sizeof(bad_namestr));
        }
      }
      num_lookups += num;
    }
  }
  if (num_lookups == 0 && addresses_result != UMO_R_SUCCESS)
    fatal("couldn't get address for '%s': %s", bad_namestr, umo_result_totext(addresses_result));

  if (lookup == nullptr && section == DNS_SECTION_ANSWER && (l->trace || l->ns_search_only))
    return followup_lookup(msg, query, DNS_SECTION_AUTHORITY);

  // Spread the load over the zone's servers.
  if (lookup != nullptr && num_lookups > 1) {
    trawl_serverlist_t my_server_list;
    UMO_LIST_INIT(my_server_list);
    // Draws entries one at a time without putting them back: with three servers, j is one of 0 to
    // 2, then 0 or 1, then 0, and the drawn entry goes to the end of the new list. Should the
    // count and the list disagree, the loop stops early, and what is left is appended after it.
    for (int i = num_lookups; i > 0; i--) {
      uint32_t j = umo_random_uniform(uint32_t(i));
      trawl_server_t *srv = UMO_LIST_HEAD(lookup->my_server_list);
      for (; j > 0 && srv != nullptr; j--) srv = UMO_LIST_NEXT(srv, link);
      if (srv == nullptr) break;
      UMO_LIST_UNLINK(lookup->my_server_list, srv, link);
      UMO_LIST_APPEND(my_server_list, srv, link);
    }
    UMO_LIST_APPENDLIST(my_server_list, lookup->my_server_list, link);
    lookup->my_server_list = my_server_list;
  }
  return num_lookups;
}

// Follows a zone transfer across its messages and returns true when it has ended, whether complete
// or failed. The state is kept in the query, because the closing record may be many messages away.
// As long as the end has not been seen, it asks launch_next_query for the next message and returns
// false.
umo_boolean_t check_for_more_data(trawl_query_t *query, dns_message_t *msg,
                                  umo_socketevent_t *sevent) {
  trawl_lookup_t *l = query->lookup;
  debug("check_for_more_data()");
  query->msg_count++;
  query->byte_count += sevent->n;
  umo_result_t result = dns_message_firstname(msg, DNS_SECTION_ANSWER);
  if (result != UMO_R_SUCCESS) {
    // A refused or broken transfer is no success, whatever else went well.
    puts("; Transfer failed.");
    raise_exitcode(1);
    return UMO_TRUE;
  }
  bool ended = false;
  do {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
    for (dns_rdataset_t *rdataset = UMO_LIST_HEAD(name->list); rdataset != nullptr && !ended;
         rdataset = UMO_LIST_NEXT(rdataset, link)) {
      for (result = dns_rdataset_first(rdataset); result == UMO_R_SUCCESS && !ended;
           result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        query->rr_count++;
        dns_rdataset_current(rdataset, &rdata);
        if (!query->first_soa_rcvd) {
          // The first record must be the zone's SOA.
          if (rdata.type != dns_rdatatype_soa) {
            puts("; Transfer failed.  Didn't start with SOA answer.");
            raise_exitcode(1);
            return UMO_TRUE;
          }
          uint32_t serial = dns_soa_getserial(&rdata);
          query->first_soa_rcvd = UMO_TRUE;
          query->first_rr_serial = serial;
          debug("first SOA serial %u", serial);
          // The client's copy is as new as the server's or newer, by serial number arithmetic, so
          // this single SOA is the whole answer. Without this test the code would wait for records
          // that do not come.
          if (l->rdtype == dns_rdatatype_ixfr && umo_serial_ge(l->ixfr_serial, serial)) {
            debug("got the up to date SOA");
            ended = true;
          }
          continue;
        }
        if (rdata.type != dns_rdatatype_soa) {
          if (!query->second_rr_rcvd) {
            // Records after the first SOA: a full zone, whatever was asked.
            query->second_rr_rcvd = UMO_TRUE;
            query->second_rr_serial = 0;
            query->ixfr_axfr = UMO_TRUE;
            debug("got the second rr as nonsoa");
          }
          continue;
        }
        uint32_t serial = dns_soa_getserial(&rdata);
        // A full transfer runs from SOA to SOA: for SOA 5, NS, A, SOA 5 the second SOA ends it.
        // The same holds for an IXFR that the server answered with the full zone, which ixfr_axfr
        // marks.
        if (l->rdtype == dns_rdatatype_axfr || query->ixfr_axfr) {
          debug("got the closing SOA");
          ended = true;
          continue;
        }
        if (!query->second_rr_rcvd) {
          if (serial == query->first_rr_serial) {
            debug("empty incremental transfer");
            ended = true;
            continue;
          }
          query->second_rr_rcvd = UMO_TRUE;
          query->second_rr_serial = serial;
          continue;
        }
        // Difference sequences: the new version's SOA opens the last one's
        // additions and then closes the transfer.
        if (serial == query->first_rr_serial) {
          if (query->first_repeat_rcvd) {
            debug("got the final SOA");
            ended = true;
          } else {
            query->first_repeat_rcvd = UMO_TRUE;
          }
        }
      }
    }
    if (!ended) result = dns_message_nextname(msg, DNS_SECTION_ANSWER);
  } while (!ended && result == UMO_R_SUCCESS);

  if (!ended) {
    // Reads on without sending the question again; the result of that receive comes back through
    // tcp_length_done and recv_done.
    launch_next_query(query, false);
    return UMO_FALSE;
  }
  // sevent->n is the size of the closing message alone; the totals for the transfer are in
  // msg_count, byte_count and rr_count of the query.
  received(sevent->n, l->tcp_mode ? &query->sockaddr : &sevent->address, query);
  return UMO_TRUE;
}
}  // namespace

// --- Set-up ------------------------------------------------------------------------------

namespace {
void *mem_alloc(void *arg, size_t size) { return umo_mem_allocate(static_cast<umo_mem_t *>(arg), size); }
void mem_free(void *arg, void *mem, size_t size) {
  UMO_UNUSED(size);
  umo_mem_free(static_cast<umo_mem_t *>(arg), mem);
}

// Adds an address to the parsed configuration, so that copy_server_list treats it like a
// configured one. nsnext grows only after the text has converted, so a failed attempt leaves a
// slot that does not count and is overwritten by the next.
umo_result_t add_nameserver(plume_conf_t *confdata, const char *addr, int af) {
  int i = confdata->nsnext;
  if (confdata->nsnext >= 3) return UMO_R_FAILURE;
  switch (af) {
    case AF_INET:
      confdata->nameservers[i].family = 1;
      confdata->nameservers[i].length = 4;
      break;
    case AF_INET6:
      confdata->nameservers[i].family = 2;
      confdata->nameservers[i].length = 16;
      break;
    default:
      return UMO_R_FAILURE;
  }
  if (plume_net_pton(af, addr, confdata->nameservers[i].address) == 1) {
    confdata->nsnext++;
    return UMO_R_SUCCESS;
  }
  return UMO_R_FAILURE;
}

// Wipes a secret so it does not linger in memory.
void wipe(void *p, size_t n) {
  // Writing through a volatile pointer keeps the compiler from leaving the stores out, which it
  // could do with a plain memset on memory that is freed or goes out of scope right after.
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n-- > 0) *v++ = 0;
}

// Reads a key statement and passes it on to setup_text_key. Success means that the statement was
// found and handed over; whether a key came of it shows in the global key, which setup_system
// tests at the end.
umo_result_t read_confkey(void) {
  if (umo_file_exists(keyfile) != UMO_R_SUCCESS) return UMO_R_FILENOTFOUND;
  cfg_parser_t *pctx = nullptr;
  cfg_obj_t *file = nullptr;
  umo_result_t result = cfg_parser_create(mctx, nullptr, &pctx);
  if (result != UMO_R_SUCCESS) return result;
  result = cfg_parse_file(pctx, keyfile, &cfg_type_sessionkey, &file);
  if (result == UMO_R_SUCCESS) {
    const cfg_obj_t *keyobj = nullptr;
    result = cfg_map_get(file, "key", &keyobj);
    if (result == UMO_R_SUCCESS) {
      const cfg_obj_t *secretobj = nullptr, *algorithmobj = nullptr;
      (void)cfg_map_get(keyobj, "secret", &secretobj);
      (void)cfg_map_get(keyobj, "algorithm", &algorithmobj);
      if (secretobj == nullptr || algorithmobj == nullptr)
        fatal("key must have algorithm and secret");
      const char *keyname = cfg_obj_asstring(cfg_map_getname(keyobj));
      const char *secretstr = cfg_obj_asstring(secretobj);
      const char *algorithm = cfg_obj_asstring(algorithmobj);
      // Copied out because the strings belong to the parsed file, which is released below.
      // setup_text_key takes its input from these globals and not from arguments.
      umo_string_strlcpy(keynametext, keyname, sizeof(keynametext));
      umo_string_strlcpy(keysecret, secretstr, sizeof(keysecret));
      keysecret_given = UMO_TRUE;
      parse_hmac(algorithm);
      setup_text_key();
    }
  }
  if (file != nullptr) cfg_obj_destroy(pctx, &file);
  cfg_parser_destroy(&pctx);
  return result;
}
}  // namespace

// Brings the crypto library up once, before the first key is made.
static void start_dst(void) {
  if (is_dst_up) return;
  umo_result_t result = dst_lib_init(mctx, entp, 0);
  check_result(result, "dst_lib_init");
  is_dst_up = true;
}

// Makes the TSIG key from keynametext, keysecret and hmacname; parse_hmac must have set the
// algorithm, otherwise the result is DST_R_UNSUPPORTEDALG. An error is printed and leaves key
// null, without ending the program here.
void setup_text_key(void) {
  umo_result_t result;
  dns_fixedname_t fkeyname;
  dns_name_t *keyname = dns_fixedname_init(&fkeyname);
  debug("setup_text_key()");
  start_dst();
  result = umo_buffer_allocate(mctx, &namebuf, TRAWL_TEXTLEN);
  check_result(result, "umo_buffer_allocate");
  umo_buffer_putstr(namebuf, keynametext);
  // Four base64 characters carry three bytes, so a secret of 24 characters needs at most 18.
  // Padding makes the true size smaller, and it is taken from the buffer after decoding. At least
  // one byte is allocated for an empty text.
  unsigned int secretsize = unsigned(strlen(keysecret)) * 3 / 4;
  if (secretsize == 0) secretsize = 1;
  auto *secretstore = static_cast<unsigned char *>(umo_mem_allocate(mctx, secretsize));
  umo_buffer_t secretbuf;
  umo_buffer_init(&secretbuf, secretstore, secretsize);
  result = umo_base64_decodestring(keysecret, &secretbuf);
  if (result == UMO_R_SUCCESS) {
    secretsize = umo_buffer_usedlength(&secretbuf);
    if (hmacname == nullptr) {
      result = DST_R_UNSUPPORTEDALG;
    } else {
      result = dns_name_fromtext(keyname, namebuf, dns_rootname, 0, namebuf);
      if (result == UMO_R_SUCCESS)
        result = dns_tsigkey_create(keyname, hmacname, secretstore, int(secretsize), false,
                                    nullptr, 0, 0, mctx, nullptr, &key);
    }
  }
  if (result == UMO_R_SUCCESS && digestbits != 0) {
    result = dns_tsigkey_setdigestbits(key, digestbits);
    // A key whose digest length was refused must not stay in use at another length, so it is given
    // up and key becomes null again.
    if (result != UMO_R_SUCCESS) dns_tsigkey_detach(&key);
  }
  if (result != UMO_R_SUCCESS)
    printf(";; Couldn't create key %s: %s\n", keynametext, umo_result_totext(result));
  wipe(secretstore, secretsize);
  umo_mem_free(mctx, secretstore);
  wipe(keysecret, sizeof(keysecret));
  umo_buffer_free(&namebuf);
}

// Takes keyfile as a key file first and, if that does not work, as a file with a key statement,
// where read_confkey finishes the job. Errors are printed and key stays null, which setup_system
// then treats as fatal.
void setup_file_key(void) {
  dst_key_t *dstkey = nullptr;
  debug("setup_file_key()");
  start_dst();
  umo_result_t result =
      dst_key_fromtarndfile(keyfile, nullptr, DST_TYPE_PRIVATE | DST_TYPE_KEY, mctx, &dstkey);
  if (result != UMO_R_SUCCESS) {
    debug("dst_key_fromtarndfile: %s", umo_result_totext(result));
    // Not a key pair: perhaps a key statement.
    result = read_confkey();
    if (result == UMO_R_SUCCESS) return;
    fprintf(stderr, "Couldn't read key from %s: %s\n", keyfile, umo_result_totext(result));
    return;
  }
  dns_name_format(dst_key_name(dstkey), keynametext, sizeof(keynametext));
  switch (dst_key_alg(dstkey)) {
    case DST_ALG_HMACMD5: hmacname = dns_tsig_hmacmd5_name; break;
    case DST_ALG_HMACSHA1: hmacname = dns_tsig_hmacsha1_name; break;
    case DST_ALG_HMACSHA224: hmacname = dns_tsig_hmacsha224_name; break;
    case DST_ALG_HMACSHA256: hmacname = dns_tsig_hmacsha256_name; break;
    case DST_ALG_HMACSHA384: hmacname = dns_tsig_hmacsha384_name; break;
    case DST_ALG_HMACSHA512: hmacname = dns_tsig_hmacsha512_name; break;
    default:
      printf(";; Couldn't create key %s: bad algorithm\n", keynametext);
      dst_key_free(&dstkey);
      return;
  }
  result = dns_tsigkey_createfromkey(dst_key_name(dstkey), hmacname, dstkey, false, nullptr, 0,
                                     0, mctx, nullptr, &key);
  if (result == UMO_R_NOTIMPLEMENTED) {
    // The TSIG layer cannot take a key object yet: hand it the secret itself.
    unsigned char secret[1024];
    umo_buffer_t b;
    umo_buffer_init(&b, secret, sizeof(secret));
    result = dst_key_tobuffer(dstkey, &b);
    if (result == UMO_R_SUCCESS)
      result = dns_tsigkey_create(dst_key_name(dstkey), hmacname, secret,
                                  int(umo_buffer_usedlength(&b)), false, nullptr, 0, 0, mctx,
                                  nullptr, &key);
    // A length stored with the key is carried over by hand here, since the key was made anew from
    // the bare secret and not from the key object.
    if (result == UMO_R_SUCCESS && dst_key_getbits(dstkey) != 0) {
      result = dns_tsigkey_setdigestbits(key, dst_key_getbits(dstkey));
      if (result != UMO_R_SUCCESS) dns_tsigkey_detach(&key);
    }
    wipe(secret, sizeof(secret));
  }
  if (result != UMO_R_SUCCESS)
    printf(";; Couldn't create key %s: %s\n", keynametext, umo_result_totext(result));
  dst_key_free(&dstkey);
}

// Creates the parts the engine runs on, in order of dependence: the memory context first, because
// the others allocate from it, then logging, tasks, timers and sockets. It must run before
// setup_system and before the first lookup; a failure ends the program.
void setup_libs(void) {
  debug("setup_libs()");
  if (umo_net_probeipv4() == UMO_R_SUCCESS) have_ipv4 = UMO_TRUE;
  if (umo_net_probeipv6() == UMO_R_SUCCESS) have_ipv6 = UMO_TRUE;
  if (!have_ipv6 && !have_ipv4) fatal("can't find either v4 or v6 networking");

  umo_result_t result = umo_mem_create(0, 0, &mctx);
  check_result(result, "umo_mem_create");
  umo_mem_setname(mctx, "trawl", nullptr);
  result = umo_log_create(mctx, &lctx, &logconfig);
  check_result(result, "umo_log_create");
  umo_log_setcontext(lctx);
  dns_log_init(lctx);
  dns_log_setcontext(lctx);
  result = umo_log_usechannel(logconfig, "default_debug", nullptr, nullptr);
  check_result(result, "umo_log_usechannel");
  umo_log_setdebuglevel(lctx, 0);

  // One worker thread. With more than one, completions could run side by side, and code outside
  // lookup_lock would have to be looked at again.
  result = umo_taskmgr_create(mctx, 1, 0, &taskmgr);
  check_result(result, "umo_taskmgr_create");
  result = umo_task_create(taskmgr, 0, &global_task);
  check_result(result, "umo_task_create");
  umo_task_setname(global_task, "trawl", nullptr);
  result = umo_timermgr_create(mctx, &timermgr);
  check_result(result, "umo_timermgr_create");
  result = umo_socketmgr_create(mctx, &socketmgr);
  check_result(result, "umo_socketmgr_create");
  result = umo_entropy_create(mctx, &entp);
  check_result(result, "umo_entropy_create");
  // The crypto library starts with the first key (start_dst): loading its
  // providers costs more than a plain lookup does.

  result = umo_mempool_create(mctx, TRAWL_COMMSIZE, &commctx);
  check_result(result, "umo_mempool_create");
  umo_mempool_setname(commctx, "COMMPOOL");
  // A lookup takes one buffer of this pool for its rendered query and one more per server for the
  // replies, so these numbers settle how much is kept ready between lookups.
  umo_mempool_setfreemax(commctx, 6);
  umo_mempool_setfillcount(commctx, 2);

  result = umo_mutex_init(&lookup_lock);
  check_result(result, "umo_mutex_init");
  dns_result_register();
  dst_result_register();
}

// Fills in from the resolver configuration what was not chosen before: servers only if the list is
// empty, ndots only if it is still -1. It needs setup_libs first, for memory and for the address
// families, and it makes the key last.
void setup_system(void) {
  debug("setup_system()");
  unsigned int flags = 1;
  if (have_ipv4) flags |= 2;
  if (have_ipv6) flags |= 4;
  if (plume_context_create(mctx, mem_alloc, mem_free, flags, &plumctx) != 0)
    fatal("plume_context_create failed");
  const char *path = "/etc/resolv.conf";
  int lwresult = plume_conf_parse(plumctx, path);
  if (lwresult != 0 && lwresult != 3) fatal("parse of %s failed", path);
  plume_conf_get(plumctx, &plumconf);

  if (plumconf->searchnxt > 0) {
    create_search_list(plumconf);
  } else if (plumconf->domainname != nullptr) {
    // A local domain takes the place of the search list only if the configuration has no search
    // entries.
    trawl_searchlist_t *domain = make_searchlist_entry(plumconf->domainname);
    UMO_LIST_APPEND(search_list, domain, link);
  }
  if (ndots == -1) {
    ndots = plumconf->ndots;
    debug("ndots is %d.", ndots);
  }
  if (UMO_LIST_EMPTY(server_list)) copy_server_list(plumconf, &server_list);
  if (UMO_LIST_EMPTY(server_list)) {
    // Nothing usable configured: ask this machine.
    if (have_ipv4 && add_nameserver(plumconf, "127.0.0.1", AF_INET) != UMO_R_SUCCESS)
      fatal("add_nameserver failed");
    if (have_ipv6 && add_nameserver(plumconf, "::1", AF_INET6) != UMO_R_SUCCESS)
      fatal("add_nameserver failed");
    // The loopback addresses were added to the parsed configuration, so the same conversion as for
    // configured servers brings them into the list.
    copy_server_list(plumconf, &server_list);
  }

  initialize_idn();

  // A key file takes precedence over a secret given as text; the two are not combined.
  if (keyfile[0] != '\0')
    setup_file_key();
  else if (keysecret[0] != '\0')
    setup_text_key();
  // A key was asked for: queries must not silently go out unsigned.
  if ((keyfile[0] != '\0' || keysecret_given) && key == nullptr)
    fatal("no usable TSIG key; not sending unsigned queries");
}

// The first action on the task: it starts the first lookup under the lock, and from there each
// finished lookup starts the next one through check_next_lookup.
void onrun_callback(umo_task_t *task, umo_event_t *event) {
  UMO_UNUSED(task);
  umo_event_free(&event);
  LOCK(&lookup_lock);
  start_lookup();
  UNLOCK(&lookup_lock);
}

// --- Tear-down ---------------------------------------------------------------------------

void cancel_all(void) {
  debug("cancel_all()");
  LOCK(&lookup_lock);
  if (free_now) {
    UNLOCK(&lookup_lock);
    return;
  }
  cancel_now = UMO_TRUE;
  if (current_lookup != nullptr) {
    if (current_lookup->timer != nullptr) umo_timer_detach(&current_lookup->timer);
    trawl_query_t *q = UMO_LIST_HEAD(current_lookup->q);
    while (q != nullptr) {
      // Read first, because clear_query may free q.
      trawl_query_t *nq = UMO_LIST_NEXT(q, link);
      debug("canceling pending query %p, belonging to %p", (void *)q, (void *)current_lookup);
      if (q->sock != nullptr)
        umo_socket_cancel(q->sock, nullptr, UMO_SOCKCANCEL_ALL);
      else
        clear_query(q);
      q = nq;
    }
    q = UMO_LIST_HEAD(current_lookup->connecting);
    while (q != nullptr) {
      trawl_query_t *nq = UMO_LIST_NEXT(q, clink);
      debug("canceling connecting query %p, belonging to %p", (void *)q, (void *)current_lookup);
      if (q->sock != nullptr)
        umo_socket_cancel(q->sock, nullptr, UMO_SOCKCANCEL_ALL);
      else
        clear_query(q);
      q = nq;
    }
    // Without queries left nothing will come back for it.
    if (UMO_LIST_EMPTY(current_lookup->q) && UMO_LIST_EMPTY(current_lookup->connecting) &&
        try_clear_lookup(current_lookup))
      current_lookup = nullptr;
  }
  trawl_lookup_t *l = UMO_LIST_HEAD(lookup_list);
  while (l != nullptr) {
    trawl_lookup_t *n = UMO_LIST_NEXT(l, link);
    UMO_LIST_UNLINK(lookup_list, l, link);
    // Waiting lookups have not been through setup_lookup and so have no queries, which lets them
    // be destroyed on the spot.
    try_clear_lookup(l);
    l = n;
  }
  UNLOCK(&lookup_lock);
}

// Undoes setup_libs and setup_system. It expects that the lookups have ended, with their counts at
// zero, and must not run twice. Whatever holds memory or sockets goes before the pool, the manager
// or the context it came from, and the memory context goes last.
void destroy_libs(void) {
  debug("destroy_libs()");
  if (keep != nullptr) umo_socket_detach(&keep);
  if (spare_sock != nullptr) umo_socket_detach(&spare_sock);
  // The order of the next steps matters: releasing the retired reply and lookup can fill the spare
  // slots, so those have to be emptied afterwards or their memory would still be in use when the
  // context is destroyed.
  release_retired();
  free_spare_messages();
  if (spare_lookup != nullptr) umo_mem_put(mctx, spare_lookup, sizeof(*spare_lookup));
  spare_lookup = nullptr;
  if (global_task != nullptr) umo_task_detach(&global_task);
  // With the task manager gone, no completion can run any more, so the counts checked below are
  // final.
  if (taskmgr != nullptr) umo_taskmgr_destroy(&taskmgr);
  LOCK(&lookup_lock);
  INSIST(sockcount == 0);
  INSIST(recvcount == 0);
  INSIST(sendcount == 0);
  INSIST(UMO_LIST_HEAD(lookup_list) == nullptr);
  INSIST(current_lookup == nullptr);
  INSIST(!free_now);
  // From here on cancel_all returns at once, and an attempt to make a lookup fails its INSIST
  // instead of using memory that is being released.
  free_now = UMO_TRUE;
  if (plumctx != nullptr) {
    plume_conf_clear(plumctx);
    plume_context_destroy(&plumctx);
  }
  flush_server_list();
  clear_searchlist();
  dns_name_settotextfilter(nullptr);
  if (commctx != nullptr) umo_mempool_destroy(&commctx);
  if (socketmgr != nullptr) umo_socketmgr_destroy(&socketmgr);
  if (timermgr != nullptr) umo_timermgr_destroy(&timermgr);
  if (key != nullptr) dns_tsigkey_detach(&key);
  if (namebuf != nullptr) umo_buffer_free(&namebuf);
  if (is_dst_up) {
    dst_lib_destroy();
    is_dst_up = false;
  }
  if (entp != nullptr) umo_entropy_detach(&entp);
  UNLOCK(&lookup_lock);
  umo_mutex_destroy(&lookup_lock);
  // Logging and the memory statistics come this late because the steps above may still write
  // messages, and the statistics are meant to show what is left after everything else has been
  // returned.
  if (lctx != nullptr) umo_log_destroy(&lctx);
  if (memdebugging) umo_mem_stats(mctx, stderr);
  if (mctx != nullptr) umo_mem_destroy(&mctx);
}
