#pragma once
// The resolver: answers (name, type) questions for a view by asking other
// servers, iteratively from the root hints or the deepest zone cut in the cache,
// or through forwarders, and puts what it learns into the view's cache.
//
// A question in progress is a fetch context. Fetch contexts are keyed by (name,
// type, options) and shared: every client that asks the same question while it is
// being worked on waits on the same context (at most clients-per-query of them),
// and each gets exactly one DNS_EVENT_FETCHDONE event on its own task. The answer
// is in the cache when the event comes: the event carries the cache database, the
// node and the rdatasets bound to the answer, with the result of finding it there
// (0, 0x10020 CNAME, 0x1001f DNAME, 0x10033 / 0x10034 negative, or a failure).
//
// Failures: 0x30002 (SERVFAIL: no server gave a usable answer, or the answer
// failed validation), 2 (the fetch's time ran out), 20 (canceled, also at
// shutdown), 22 (the resolver is shutting down).
//
// Validation: in a view with validation on and trust anchors, answers go into
// the cache pending (trust 2) and through the validator: secure data gets trust
// 8, provably insecure data its normal trust; bogus data stays pending (only
// finds with DNS_DBFIND_PENDINGOK, i.e. CD queries, see it) and the fetch fails.
// DNS_FETCHOPT_NOVALIDATE fetches hand back the pending data unvalidated.
//
// A fetch can be canceled from any thread: its event then comes at once with 20.
// The resolver's own work for a context (queries, address finds, timers) runs on
// one of the resolver's tasks, chosen by the question.
#include <cstdio>

#include <umo/event.h>
#include <umo/log.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/dispatch.h>
#include <dns/events.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/types.h>

typedef struct dns_resolver dns_resolver_t;
typedef struct dns_fetch dns_fetch_t;
typedef struct dns_forwarders dns_forwarders_t;

#define DNS_RESOLVER_MAGIC UMO_MAGIC('R', 'e', 's', '!')
#define DNS_FETCH_MAGIC UMO_MAGIC('F', 't', 'c', 'h')

// Resolver options (dns_resolver_create, dns_view_createresolver).
#define DNS_RESOLVER_CHECKNAMES 0x01u      // check owner names of answers (log)
#define DNS_RESOLVER_CHECKNAMESFAIL 0x02u  // and drop the records that fail

// Fetch options.
#define DNS_FETCHOPT_TCP 0x00001u         // TCP from the start
#define DNS_FETCHOPT_UNSHARED 0x00002u    // a context of its own
#define DNS_FETCHOPT_RECURSIVE 0x00004u   // set RD (forwarding)
#define DNS_FETCHOPT_NOEDNS0 0x00008u     // plain DNS queries only
#define DNS_FETCHOPT_FORWARDONLY 0x00010u // use only forwarders
#define DNS_FETCHOPT_NOVALIDATE 0x00020u  // no validation (CD)
#define DNS_FETCHOPT_EDNS512 0x00040u     // advertise 512 bytes
#define DNS_FETCHOPT_WANTNSID 0x00080u    // ask for the NSID
#define DNS_FETCHOPT_NOCACHED 0x00100u    // do not answer from the cache first

// The fetch-done event (DNS_EVENT_FETCHDONE). The event's sender is the fetch,
// its argument the caller's. db and node (attached, may be NULL)
// belong to the receiver, which detaches them; rdataset and sigrdataset are the
// caller's own, bound when the result says so.
typedef struct dns_fetchevent {
  umo_event_t ev;
  dns_fetch_t *fetch;
  umo_result_t result;
  dns_rdatatype_t qtype;
  dns_db_t *db;
  dns_dbnode_t *node;
  dns_rdataset_t *rdataset;
  dns_rdataset_t *sigrdataset;
  dns_fixedname_t foundname;
  const umo_sockaddr_t *client;
  dns_messageid_t id;
} dns_fetchevent_t;

// Counter indexes of the resolver's statistics set (30 counters).
enum {
  dns_resstatscounter_queryv4 = 0,
  dns_resstatscounter_queryv6 = 1,
  dns_resstatscounter_responsev4 = 2,
  dns_resstatscounter_responsev6 = 3,
  dns_resstatscounter_nxdomain = 4,
  dns_resstatscounter_servfail = 5,
  dns_resstatscounter_formerr = 6,
  dns_resstatscounter_othererror = 7,
  dns_resstatscounter_edns0fail = 8,
  dns_resstatscounter_mismatch = 9,
  dns_resstatscounter_truncated = 10,
  dns_resstatscounter_lame = 11,
  dns_resstatscounter_retry = 12,
  dns_resstatscounter_gluefetchv4 = 13,
  dns_resstatscounter_gluefetchv6 = 14,
  dns_resstatscounter_gluefetchv4fail = 15,
  dns_resstatscounter_gluefetchv6fail = 16,
  dns_resstatscounter_val = 17,
  dns_resstatscounter_valsuccess = 18,
  dns_resstatscounter_valnegsuccess = 19,
  dns_resstatscounter_valfail = 20,
  dns_resstatscounter_dispabort = 21,
  dns_resstatscounter_dispsockfail = 22,
  dns_resstatscounter_querytimeout = 23,
  dns_resstatscounter_queryrtt0 = 24,  // < 10 ms
  dns_resstatscounter_queryrtt1 = 25,  // 10-100 ms
  dns_resstatscounter_queryrtt2 = 26,  // 100-500 ms
  dns_resstatscounter_queryrtt3 = 27,  // 500-800 ms
  dns_resstatscounter_queryrtt4 = 28,  // 800-1600 ms
  dns_resstatscounter_queryrtt5 = 29,  // > 1600 ms
  dns_resstatscounter_max = 30
};

// --- Life cycle --------------------------------------------------------------------

// A resolver for the view (not attached: the view owns the resolver). ntasks
// tasks run the fetch contexts; ndisp is how many UDP dispatches may be used per
// family (the given ones are shared); dispatchv4/dispatchv6 (either may be NULL,
// not both) are attached. Queries go out from a fresh random port per query when
// the dispatch has the random-port attribute.
umo_result_t dns_resolver_create(dns_view_t *view, umo_taskmgr_t *taskmgr, unsigned int ntasks,
                                 unsigned int ndisp, umo_socketmgr_t *socketmgr,
                                 umo_timermgr_t *timermgr, unsigned int options,
                                 dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                 dns_dispatch_t *dispatchv6, dns_resolver_t **resp);
// Marks the configuration complete (setters stay safe to call: each takes the
// resolver's lock or sets one word).
void dns_resolver_freeze(dns_resolver_t *res);
// Starts a root priming fetch when none ran yet (the cache is filled with the
// root NS set and its addresses).
void dns_resolver_prime(dns_resolver_t *res);
// Ends every fetch (each client gets its event with 20); later fetches fail with 22.
void dns_resolver_shutdown(dns_resolver_t *res);
// Posts *eventp to task when the resolver has shut down and every context is gone
// (at once when it already has).
void dns_resolver_whenshutdown(dns_resolver_t *res, umo_task_t *task, umo_event_t **eventp);
void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp);
void dns_resolver_detach(dns_resolver_t **resp);

// --- Fetches -----------------------------------------------------------------------

// Starts (or joins) the context for (name, type, options). domain/nameservers: the
// zone cut to start from (NULL: the resolver finds it); forwarders: servers to use
// instead of the forwarding table (NULL: the table). client/id: who asked (a
// duplicate of a waiting (client, id) gives 0x10067; a context already holding
// clients-per-query clients gives 0x10031; a fetch naming no client, the
// library's own, always joins). rdataset (and sigrdataset, may be
// NULL) must be disassociated; they get the answer. On 0 *fetchp is set and one
// DNS_EVENT_FETCHDONE event with action and arg will reach task.
umo_result_t dns_resolver_createfetch2(dns_resolver_t *res, const dns_name_t *name,
                                       dns_rdatatype_t type, const dns_name_t *domain,
                                       dns_rdataset_t *nameservers,
                                       dns_forwarders_t *forwarders,
                                       const umo_sockaddr_t *client, dns_messageid_t id,
                                       unsigned int options, umo_task_t *task,
                                       umo_taskaction_t action, void *arg,
                                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                       dns_fetch_t **fetchp);
// createfetch2 with no client.
umo_result_t dns_resolver_createfetch(dns_resolver_t *res, const dns_name_t *name,
                                      dns_rdatatype_t type, const dns_name_t *domain,
                                      dns_rdataset_t *nameservers, dns_forwarders_t *forwarders,
                                      unsigned int options, umo_task_t *task,
                                      umo_taskaction_t action, void *arg,
                                      dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                      dns_fetch_t **fetchp);
// From any thread; the fetch's event comes with 20 if it has not come yet.
void dns_resolver_cancelfetch(dns_fetch_t *fetch);
// After the fetch's event was received. Clears *fetchp.
void dns_resolver_destroyfetch(dns_fetch_t **fetchp);
// Logs the fetch's context (question, servers tried, how it ended) once; with
// duplicateok every call logs.
void dns_resolver_logfetch(dns_fetch_t *fetch, umo_log_t *lctx, umo_logcategory_t *category,
                           umo_logmodule_t *module, int level, bool duplicateok);

// --- Settings ----------------------------------------------------------------------

dns_dispatchmgr_t *dns_resolver_dispatchmgr(dns_resolver_t *res);
dns_dispatch_t *dns_resolver_dispatchv4(dns_resolver_t *res);  // not attached
dns_dispatch_t *dns_resolver_dispatchv6(dns_resolver_t *res);
umo_socketmgr_t *dns_resolver_socketmgr(dns_resolver_t *res);
umo_taskmgr_t *dns_resolver_taskmgr(dns_resolver_t *res);

// Seconds a fetch may take in all (default 10; 0 gives the default; at most 30).
void dns_resolver_settimeout(dns_resolver_t *res, unsigned int seconds);
unsigned int dns_resolver_gettimeout(dns_resolver_t *res);
// Seconds a server stays marked lame for a zone (default 600; 0: no marks).
void dns_resolver_setlamettl(dns_resolver_t *res, unsigned int lame_ttl);
unsigned int dns_resolver_getlamettl(dns_resolver_t *res);
// When set, answers to SOA questions that come with TTL 0, and negative
// answers to SOA questions, are handed to the waiting clients and not kept in
// the cache (default: off; a zero TTL is then kept for one second).
void dns_resolver_setzeronosoattl(dns_resolver_t *res, bool state);
bool dns_resolver_getzeronosoattl(dns_resolver_t *res);
// The EDNS UDP size advertised (512..4096).
void dns_resolver_setudpsize(dns_resolver_t *res, uint16_t udpsize);
uint16_t dns_resolver_getudpsize(dns_resolver_t *res);
// Clients one context takes before 0x10031: starts at min and grows towards max
// when contexts fill up (min 10, max 100 by default; max 0: no limit).
void dns_resolver_setclientsperquery(dns_resolver_t *res, uint32_t min, uint32_t max);
void dns_resolver_getclientsperquery(dns_resolver_t *res, uint32_t *cur, uint32_t *min,
                                     uint32_t *max);
// Dual-stack servers: an address, or a name and port (exactly one of them).
umo_result_t dns_resolver_addalternate(dns_resolver_t *res, const umo_sockaddr_t *alt,
                                       const dns_name_t *name, in_port_t port);
// Counters (30; attached; NULL detaches).
void dns_resolver_setstats(dns_resolver_t *res, umo_stats_t *stats);

// DNSSEC algorithms disabled at and below a name.
void dns_resolver_reset_algorithms(dns_resolver_t *res);
umo_result_t dns_resolver_disable_algorithm(dns_resolver_t *res, const dns_name_t *name,
                                            unsigned int alg);
// False when alg is disabled at or above name, or the crypto layer lacks it.
bool dns_resolver_algorithm_supported(dns_resolver_t *res, const dns_name_t *name,
                                      unsigned int alg);
bool dns_resolver_digest_supported(dns_resolver_t *res, unsigned int digest_type);

// Names at and below which answers must validate as secure.
void dns_resolver_resetmustbesecure(dns_resolver_t *res);
umo_result_t dns_resolver_setmustbesecure(dns_resolver_t *res, const dns_name_t *name,
                                          bool value);
bool dns_resolver_getmustbesecure(dns_resolver_t *res, const dns_name_t *name);

// Servers that failed a (name, type) question recently ("bad cache").
void dns_resolver_addbadcache(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                              const umo_sockaddr_t *addr, unsigned int seconds);
void dns_resolver_flushbadcache(dns_resolver_t *res, const dns_name_t *name);
void dns_resolver_printbadcache(dns_resolver_t *res, FILE *fp);
