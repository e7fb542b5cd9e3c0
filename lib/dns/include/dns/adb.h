#pragma once
// The address database: for the name servers of a zone cut, the addresses to
// send queries to, and what the resolver learned about each address (smoothed
// round-trip time, EDNS state, zones it is lame for).
//
// A find asks for the addresses of one server name. What is known at once (from
// the database's own entries, the cache, glue in the cache) is in the find's
// list; for a family still unknown the database starts a fetch of its own and,
// when the caller asked for an event (DNS_ADBFIND_WANTEVENT), posts exactly one
// event to the caller's task when it ends: DNS_EVENT_ADBMOREADDRESSES (0x40008)
// when addresses came, DNS_EVENT_ADBNOMOREADDRESSES (0x40009) when nothing more
// will come. A canceled find still gets its event, of type DNS_EVENT_ADBCANCELED.
// Every call is safe from any thread.
#include <cstdio>

#include <umo/event.h>
#include <umo/list.h>
#include <umo/mutex.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/events.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/types.h>

typedef struct dns_adb dns_adb_t;
typedef struct dns_adbfind dns_adbfind_t;
typedef struct dns_adbaddrinfo dns_adbaddrinfo_t;
typedef struct dns_adbentry dns_adbentry_t;

#define DNS_ADB_MAGIC UMO_MAGIC('D', 'a', 'd', 'b')
#define DNS_ADBFIND_MAGIC UMO_MAGIC('a', 'd', 'b', 'H')
#define DNS_ADBADDRINFO_MAGIC UMO_MAGIC('a', 'd', 'A', 'I')

#define DNS_EVENT_ADBCANCELED (UMO_EVENTCLASS_DNS + 0x21)  // find canceled (0x40021)

// Find options.
#define DNS_ADBFIND_INET 0x00000001u
#define DNS_ADBFIND_INET6 0x00000002u
#define DNS_ADBFIND_ADDRESSMASK 0x00000003u
#define DNS_ADBFIND_EMPTYEVENT 0x00000004u    // accepted: an owed event always comes
#define DNS_ADBFIND_WANTEVENT 0x00000008u     // event when fetches end
#define DNS_ADBFIND_AVOIDFETCHES 0x00000010u  // no fetch when some family has addresses
#define DNS_ADBFIND_STARTATZONE 0x00000020u   // accepted (fetches find their own cut)
#define DNS_ADBFIND_GLUEOK 0x00000040u        // glue in the cache counts
#define DNS_ADBFIND_HINTOK 0x00000080u        // root hints count
#define DNS_ADBFIND_RETURNLAME 0x00000100u    // keep addresses lame for qname
#define DNS_ADBFIND_NOFETCH 0x00000800u       // never start fetches

// Address flags (dns_adb_changeflags).
#define DNS_ADBADDR_NOEDNS0 0x00000008u    // the server does not speak EDNS
#define DNS_ADBADDR_EDNS512 0x00000040u    // EDNS only with 512 bytes
#define DNS_ADBADDR_LAME 0x00010000u       // (in addrinfo) lame for the find's qname

// One address handed out by a find; valid until the find is destroyed.
struct dns_adbaddrinfo {
  unsigned int magic;
  umo_sockaddr_t sockaddr;
  unsigned int srtt;   // microseconds, smoothed
  unsigned int flags;  // DNS_ADBADDR_*
  dns_adbentry_t *entry;
  UMO_LINK(dns_adbaddrinfo_t) publink;
};
typedef UMO_LIST(dns_adbaddrinfo_t) dns_adbaddrinfolist_t;

struct dns_adbfind {
  unsigned int magic;
  umo_mutex_t lock;
  dns_adb_t *adb;
  in_port_t port;
  unsigned int options;        // as asked; WANTEVENT cleared when no event will come
  unsigned int query_pending;  // DNS_ADBFIND_INET/INET6: fetches still running
  unsigned int partial_result; // families with at least one address
  umo_result_t result_v4;      // 0 addresses, 23 none yet, or the fetch's failure
  umo_result_t result_v6;
  dns_adbaddrinfolist_t list;  // sorted by srtt
  void *adbname;               // private
  umo_task_t *task;            // attached while an event is owed
  umo_taskaction_t action;
  void *arg;
  bool canceled;
  bool event_sent;
  UMO_LINK(dns_adbfind_t) plink;  // the database's list of the name's finds
  UMO_LINK(dns_adbfind_t) publink;  // free for the caller
};
typedef UMO_LIST(dns_adbfind_t) dns_adbfindlist_t;

// The database of a view (fetches go through the view's resolver). The view owns
// it (view->adb).
umo_result_t dns_adb_create(umo_mem_t *mctx, dns_view_t *view, umo_timermgr_t *timermgr,
                            umo_taskmgr_t *taskmgr, dns_adb_t **adbp);
void dns_adb_attach(dns_adb_t *adb, dns_adb_t **adbp);
void dns_adb_detach(dns_adb_t **adbp);
// Cancels the database's fetches and every find (events come canceled).
void dns_adb_shutdown(dns_adb_t *adb);
// Bytes the database may use (0: no limit); the oldest names go first.
void dns_adb_setadbsize(dns_adb_t *adb, size_t size);

// Addresses of `name` (a server of the zone `qname`, asked for qtype; lame marks
// for qname drop addresses unless RETURNLAME). now 0: the current time. target
// (may be NULL) gets the alias target when the name is a CNAME or DNAME (0x10039).
// port: the port in every sockaddr handed out. Returns 0 with *findp set, 0x10039,
// or a failure.
umo_result_t dns_adb_createfind(dns_adb_t *adb, umo_task_t *task, umo_taskaction_t action,
                                void *arg, const dns_name_t *name, const dns_name_t *qname,
                                dns_rdatatype_t qtype, unsigned int options,
                                umo_stdtime_t now, dns_name_t *target, in_port_t port,
                                dns_adbfind_t **findp);
// The event (if one is owed) comes as DNS_EVENT_ADBCANCELED.
void dns_adb_cancelfind(dns_adbfind_t *find);
// After the find's event came (or when none was owed). Clears *findp.
void dns_adb_destroyfind(dns_adbfind_t **findp);

// A single address outside any find (forwarders, alternates): freed with
// dns_adb_freeaddrinfo.
umo_result_t dns_adb_findaddrinfo(dns_adb_t *adb, const umo_sockaddr_t *sa,
                                  dns_adbaddrinfo_t **addrp, umo_stdtime_t now);
void dns_adb_freeaddrinfo(dns_adb_t *adb, dns_adbaddrinfo_t **addrp);

// Folds a measured round-trip time (microseconds) into the address's srtt:
// new = (old * (10 - factor) + rtt * factor) / 10 (factor 1..10).
void dns_adb_adjustsrtt(dns_adb_t *adb, dns_adbaddrinfo_t *addr, unsigned int rtt,
                        unsigned int factor);
// The address is lame for zone `qname` until expire_time.
umo_result_t dns_adb_marklame(dns_adb_t *adb, dns_adbaddrinfo_t *addr, const dns_name_t *qname,
                              dns_rdatatype_t type, umo_stdtime_t expire_time);
// flags = (flags & ~mask) | (bits & mask) for the address (DNS_ADBADDR_*).
void dns_adb_changeflags(dns_adb_t *adb, dns_adbaddrinfo_t *addr, unsigned int bits,
                         unsigned int mask);

// Drops every name and the state of every address / of one name.
void dns_adb_flush(dns_adb_t *adb);
void dns_adb_flushname(dns_adb_t *adb, const dns_name_t *name);
// Names, addresses, srtt and flags, as comments of a cache dump.
void dns_adb_dump(dns_adb_t *adb, FILE *f);
