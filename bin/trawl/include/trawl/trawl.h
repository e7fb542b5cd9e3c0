#pragma once
// The lookup engine shared by trawl, host and querist.
//
// A front end turns its input into lookups (one question with its options and
// servers) and queues them on `lookup_list`; the engine runs them one at a time
// on its single task: it builds the query, sends it to each server address in
// turn over UDP or TCP, checks every reply and hands it to the front end's
// callbacks, and queues the follow-ups (search list, delegation trace, name
// server search, the rest of a zone transfer) at the head of the queue.
//
// Every front end defines the four callbacks declared at the end of this file.
// Once the event loop runs, all engine state is touched on the engine's task
// with `lookup_lock` held; before that only the main thread touches it.
#include <cstdio>

#include <umo/buffer.h>
#include <umo/list.h>
#include <umo/mem.h>
#include <umo/mutex.h>
#include <umo/socket.h>
#include <umo/sockaddr.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>
#include <umo/types.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/tsig.h>
#include <dns/types.h>

#ifndef TRAWL_VERSION
#define TRAWL_VERSION "0.1"
#endif

// Sizes and limits.
#define TRAWL_TEXTLEN 1024       // texts of lookups, servers, search domains, keys
#define TRAWL_SERVERS 20         // addresses taken from one server name
#define TRAWL_COMMSIZE 0xffff    // query and reply buffers (pool blocks)
#define TRAWL_NAMESPACE 512      // storage of a query name
#define TRAWL_RDATASTORE 1024    // storage of the IXFR SOA record
#define TRAWL_LOOKUP_LIMIT 64    // requeued lookups per user lookup
#define TRAWL_NSFOUND_LIMIT 20   // NS records taken in a trace's first step
#define TRAWL_UDPTIMEOUT 5
#define TRAWL_TCPTIMEOUT 10
#define TRAWL_SERVERTIMEOUT 1    // when another server address follows
#define TRAWL_OUTPUTBUF 32767    // first size of a rendered text buffer

typedef struct trawl_lookup trawl_lookup_t;
typedef struct trawl_query trawl_query_t;
typedef struct trawl_server trawl_server_t;
typedef struct trawl_searchlist trawl_searchlist_t;

typedef UMO_LIST(trawl_lookup_t) trawl_lookuplist_t;
typedef UMO_LIST(trawl_query_t) trawl_querylist_t;
typedef UMO_LIST(trawl_server_t) trawl_serverlist_t;
typedef UMO_LIST(trawl_searchlist_t) trawl_searchlistlist_t;

struct trawl_lookup {
  umo_boolean_t pending, doing_xfr, ns_search_only, identify, ignore, recurse, aaonly, adflag,
      cdflag, trace, trace_root, tcp_mode, ip6_int, comments, stats, section_question,
      section_answer, section_authority, section_additional, servfail_stops, new_search,
      need_search, done_as_is, besteffort, dnssec, nsid;
  char textname[TRAWL_TEXTLEN];
  char cmdline[TRAWL_TEXTLEN];
  dns_rdatatype_t rdtype;
  dns_rdatatype_t qrdtype;
  dns_rdataclass_t rdclass;
  umo_boolean_t rdtypeset;
  umo_boolean_t rdclassset;
  // The query name's storage (the field would be `namespace`, a keyword here).
  unsigned char namespace_[TRAWL_NAMESPACE];
  umo_buffer_t namebuf;
  umo_buffer_t renderbuf;
  unsigned char *sendspace;
  dns_name_t *name;
  umo_timer_t *timer;
  umo_interval_t interval;
  dns_message_t *sendmsg;
  UMO_LINK(trawl_lookup_t) link;
  trawl_querylist_t q;
  trawl_querylist_t connecting;
  trawl_query_t *current_query;
  trawl_serverlist_t my_server_list;
  trawl_searchlist_t *origin;
  trawl_query_t *xfr_q;
  uint32_t retries;
  int nsfound;
  uint16_t udpsize;
  int16_t edns;
  uint32_t ixfr_serial;
  umo_buffer_t rdatabuf;
  unsigned char rdatastore[TRAWL_RDATASTORE];
  dns_tsigctx_t *tsigctx;
  umo_buffer_t *querysig;
  uint32_t msgcounter;
  dns_fixedname_t fdomain;
  // Tells a forced timeout event of this lookup from one of a later lookup that
  // happens to sit at the same address.
  unsigned int serial;
};

struct trawl_query {
  trawl_lookup_t *lookup;
  umo_boolean_t waiting_connect, pending_free, waiting_senddone, first_soa_rcvd, second_rr_rcvd,
      first_repeat_rcvd, recv_made, warn_id;
  uint32_t first_rr_serial;
  uint32_t second_rr_serial;
  uint32_t msg_count;
  uint32_t rr_count;
  umo_boolean_t ixfr_axfr;
  char *servname;
  char *userarg;
  umo_bufferlist_t sendlist, recvlist, lengthlist;
  umo_buffer_t recvbuf, lengthbuf, slbuf;
  unsigned char *recvspace;
  unsigned char lengthspace[4];
  unsigned char slspace[4];
  umo_socket_t *sock;
  UMO_LINK(trawl_query_t) link;
  UMO_LINK(trawl_query_t) clink;
  umo_sockaddr_t sockaddr;
  umo_time_t time_sent;
  uint64_t byte_count;
  umo_buffer_t sendbuf;
};

struct trawl_server {
  char servername[TRAWL_TEXTLEN];
  char userarg[TRAWL_TEXTLEN];
  UMO_LINK(trawl_server_t) link;
};

struct trawl_searchlist {
  char origin[TRAWL_TEXTLEN];
  UMO_LINK(trawl_searchlist_t) link;
};

// --- Engine globals ----------------------------------------------------------------
extern trawl_lookuplist_t lookup_list;
extern trawl_lookup_t *current_lookup;
extern trawl_serverlist_t server_list;
extern trawl_searchlistlist_t search_list;
extern int lookup_counter;
extern in_port_t port;
extern unsigned int timeout;
extern int tries;
extern int ndots;
extern umo_boolean_t usesearch, showsearch, qr, keep_open, check_ra;
extern umo_boolean_t have_ipv4, have_ipv6;
extern umo_boolean_t specified_source;
extern umo_sockaddr_t bind_address;
extern umo_socket_t *keep;
extern umo_sockaddr_t keepaddr;
extern char keyfile[TRAWL_TEXTLEN];
extern char keysecret[TRAWL_TEXTLEN];
extern char keynametext[TRAWL_TEXTLEN];
extern const dns_name_t *hmacname;
extern unsigned int digestbits;
extern dns_tsigkey_t *key;
extern umo_boolean_t validated;
extern int idnoptions;
extern unsigned int extrabytes;
extern int exitcode, fatalexit;
extern umo_boolean_t debugging, debugtiming, memdebugging;
extern const char *progname;
extern umo_mem_t *mctx;
extern umo_task_t *global_task;
extern int sendcount, recvcount, sockcount;
extern umo_boolean_t cancel_now, free_now;
extern umo_mutex_t lookup_lock;
// A secret was given (-y, or a key file of the key-statement form), whether or
// not a key could be made from it; the secret text itself is wiped once used.
extern umo_boolean_t keysecret_given;

// --- Lookups ---------------------------------------------------------------------------
trawl_lookup_t *make_empty_lookup(void);
trawl_lookup_t *clone_lookup(trawl_lookup_t *lookold, umo_boolean_t servers);
trawl_lookup_t *requeue_lookup(trawl_lookup_t *lookold, umo_boolean_t servers);
void destroy_lookup(trawl_lookup_t *lookup);
void start_lookup(void);
void check_next_lookup(trawl_lookup_t *lookup);
umo_boolean_t try_clear_lookup(trawl_lookup_t *lookup);
void do_lookup(trawl_lookup_t *lookup);
void setup_lookup(trawl_lookup_t *lookup);
void clear_query(trawl_query_t *query);
void add_question(dns_message_t *message, dns_name_t *name, dns_rdataclass_t rdclass,
                  dns_rdatatype_t rdtype);
void add_opt(dns_message_t *msg, uint16_t udpsize, uint16_t edns, umo_boolean_t dnssec,
             umo_boolean_t nsid);
void insert_soa(trawl_lookup_t *lookup);
void cancel_lookup(trawl_lookup_t *lookup);
void check_if_done(void);

// --- Servers and search lists ---------------------------------------------------------
trawl_server_t *make_server(const char *servname, const char *userarg);
void clone_server_list(trawl_serverlist_t src, trawl_serverlist_t *dest);
void flush_server_list(void);
void set_nameserver(char *opt);
int getaddresses(trawl_lookup_t *lookup, const char *host, umo_result_t *resultp);
umo_result_t get_address(char *host, in_port_t myport, umo_sockaddr_t *sockaddr);
trawl_searchlist_t *make_searchlist_entry(char *domain);
void clear_searchlist(void);
void set_search_domain(char *domain);

// --- Set-up and tear-down ----------------------------------------------------------------
void setup_libs(void);
void setup_system(void);
void onrun_callback(umo_task_t *task, umo_event_t *event);
void cancel_all(void);
void destroy_libs(void);
void setup_text_key(void);
void setup_file_key(void);

// --- Small shared routines ------------------------------------------------------------
umo_result_t get_reverse(char *reverse, size_t len, char *value, umo_boolean_t ip6_int,
                         umo_boolean_t strict);
char *next_token(char **stringp, const char *delim);
int count_dots(char *string);
umo_result_t parse_uint(uint32_t *uip, const char *value, uint32_t max, const char *desc);
uint32_t parse_bits(char *arg, const char *desc, uint32_t max);
void parse_hmac(const char *hmacstr);
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Tracing is off in nearly every run: test the switch before building the arguments.
#define debug(...) (debugging ? debug_print(__VA_ARGS__) : (void)0)
void check_result(umo_result_t result, const char *msg);
void hex_dump(umo_buffer_t *b);

// --- Callbacks every front end defines ------------------------------------------------
umo_result_t printmessage(trawl_query_t *query, dns_message_t *msg, umo_boolean_t headers);
void received(unsigned int bytes, umo_sockaddr_t *from, trawl_query_t *query);
void trying(char *frm, trawl_lookup_t *lookup);
// Whether trying() shows the name: the engine formats it only then.
bool trying_shown(void);
void trawlhost_shutdown(void);
