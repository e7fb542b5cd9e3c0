#pragma once
// Query processing: the per-client query context and the entry points that the
// client object calls. The context lives inside the client, is reset between
// requests and keeps only recyclable version records across them.
#include <atomic>
#include <mutex>

#include <umo/list.h>
#include <umo/types.h>

#include <dns/types.h>

typedef struct ns_client ns_client_t;

// One database version opened for a request; the access verdict of the query
// lists is remembered with it, so a name answered from the same database twice
// (aliases, additional data) is checked once.
typedef struct ns_dbversion {
  dns_db_t *db;
  dns_dbversion_t *version;
  bool acl_checked;
  bool queryok;
  UMO_LINK(struct ns_dbversion) link;
} ns_dbversion_t;

// Query attribute bits.
#define QF_MAY_RECURSE 0x1u
#define QF_MAY_USE_CACHE 0x2u
#define QF_PARTIAL_ANSWER 0x4u
#define QF_NAMEBUF_LENT 0x8u
#define QF_RECURSING 0x10u
#define QF_CACHE_GLUE_OK 0x20u
#define QF_QUERY_ACL_DONE 0x40u
#define QF_QUERY_ACL_PASSED 0x80u
#define QF_RD_SET 0x100u
#define QF_SECURE 0x200u
#define QF_OMIT_AUTHORITY 0x400u
#define QF_OMIT_ADDITIONAL 0x800u
#define QF_CACHE_ACL_DONE 0x1000u
#define QF_CACHE_ACL_PASSED 0x2000u
#define QF_DNS64 0x4000u
#define QF_DNS64_EXCLUDE 0x8000u
#define QF_RRL_DONE 0x10000u
// The view's allow-query-on verdict, remembered apart from its allow-query one.
#define QF_QUERYON_ACL_DONE 0x20000u
#define QF_QUERYON_ACL_PASSED 0x40000u

// Database-selection options.
#define DBSEL_NOT_EXACT 0x1u
#define DBSEL_SILENT 0x2u
#define DBSEL_PARTIAL_OK 0x4u
#define DBSEL_SKIP_ACL 0x8u
// A zone's database is lent by the request's version record rather than
// attached for the caller (query_getzonedb).
#define DBSEL_LEND 0x10u
// The request's first look-up: what the last request of the burst parked is taken
// when the look-up finds the same objects, and released otherwise.
#define DBSEL_PARKED 0x20u

#define NS_QUERY_MAXRESTARTS 16

typedef struct ns_query {
  unsigned int attributes;
  unsigned int restarts;
  dns_name_t *qname;      // the name looked up now (a restart replaces it)
  dns_name_t *origqname;  // the name first asked for
  unsigned int dboptions;
  unsigned int fetchoptions;
  dns_db_t *gluedb;       // while a referral is added: where its glue comes from
  dns_db_t *authdb;       // the database of the first answer, attached unless authdb_lent
  dns_zone_t *authzone;   // its zone, attached
  umo_stats_t *authstats; // authzone's request counters (attached), looked up once per request
  bool authdbset;
  // authdb is lent by its version record (which the request keeps to its end).
  bool authdb_lent;
  bool isreferral;
  // Parked by the last request of a burst for the next one (ns_query_park), each a
  // reference of its own: its first answer's zone, that zone's database and the
  // version it read. The next request's first look-up takes each over when it finds
  // the very same object current, and releases it otherwise. parkedversion is a
  // version of parkeddb, and null when parkeddb is.
  dns_zone_t *parkedzone;
  dns_db_t *parkeddb;
  dns_dbversion_t *parkedversion;
  std::mutex fetchlock;   // guards fetch and qname against other tasks
  // The outstanding resolver fetch (dns_fetch_t), or null. Only the client's own
  // task sets it; any task may clear it under fetchlock, so the owner can see
  // "no fetch" without taking the lock.
  std::atomic<void *> fetch;
  // Recursion: the server's recursion quota while this request holds a unit of
  // it (from its first fetch to its end), and the request's place on the list of
  // recursing queries from which the oldest is canceled when the quota runs out.
  umo_quota_t *recursionquota;
  ns_client_t *owner;     // the client this context belongs to
  // Changed under the recursing list's lock; only the owner's task sets it, so
  // the owner may read "not on the list" without the lock.
  std::atomic<bool> onrecursinglist;
  bool shutdownhook;      // the client's task cancels the fetch when it shuts down
  UMO_LINK(struct ns_query) rlink;
  void *rpz_st;           // response-policy state (kept between requests)
  UMO_LIST(ns_dbversion_t) activeversions;
  UMO_LIST(ns_dbversion_t) freeversions;
  unsigned int nversions;  // records on both lists
  dns_rdataset_t *dns64_aaaa;
  dns_rdataset_t *dns64_sigaaaa;
  bool *dns64_aaaaok;
  unsigned int dns64_aaaaoklen;
  uint32_t dns64_ttl;
  // Request facts fixed by query start.
  dns_rdatatype_t qtype;
  unsigned int qtypeattrs;  // dns_rdatatype_attributes(qtype), when have_qtypeattrs
  bool have_qtypeattrs;
  bool ad_requested;   // the request had AD set
  bool had_opt;        // the request carried EDNS
  uint16_t saved_flags;
  uint16_t saved_extflags;
} ns_query_t;

umo_result_t ns_query_init(ns_client_t *client);
// Also releases what is parked.
void ns_query_free(ns_client_t *client);
// Between two requests: what the request held goes back, and so does anything parked.
void ns_query_reset(ns_client_t *client);
// Between two requests of a burst: as ns_query_reset, except that the zone,
// database and version of the request's first answer are parked for the next
// request (when nothing is parked yet).
void ns_query_park(ns_client_t *client);
// Releases what is parked (the burst's end).
void ns_query_unpark(ns_client_t *client);
// Answers the QUERY the client has parsed; ends in exactly one of send, error or
// a silent end, or in a fetch whose completion resumes the query.
void ns_query_start(ns_client_t *client);
// Cancels the request's outstanding fetch, if any; safe from any task. The fetch's
// event still comes, and ends the request with SERVFAIL.
void ns_query_cancel(ns_client_t *client);
