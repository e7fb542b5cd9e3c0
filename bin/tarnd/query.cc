// Query processing: turns one QUERY into its reply inside the request's own
// message. Query start fixes the request's settings and writes the query log;
// query_find then selects the database that holds the name (a zone of the view or
// the view's cache, each behind its access lists), looks the name up and turns
// the outcome into an answer, a referral, a negative answer or an error,
// following CNAME and DNAME chains by restarting with the new name. The reply
// gets the zone's NS or SOA records, the addresses its records point to, and for
// DNSSEC-aware clients of signed zones the signatures and the NSEC or NSEC3
// records that prove what is absent. What neither a zone nor the cache can
// answer is fetched by the view's resolver, under the server's recursion quota;
// the query then waits without a reply and continues from the fetch's outcome
// when its event comes back to the client's task.
//
// Names used during a request are temporary names of the reply message whose
// storage comes from the client's per-request arena, so nothing has to be freed
// name by name; database versions are opened once per database and request.
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/error.h>
#include <umo/event.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/quota.h>
#include <umo/result.h>
#include <umo/stats.h>
#include <umo/stdtime.h>
#include <umo/task.h>

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <dst/dst.h>
#include <tarnd/client.h>
#include <tarnd/globals.h>
#include <tarnd/log.h>
#include <tarnd/query.h>
#include <tarnd/server.h>
#include <tarnd/sortlist.h>

namespace {

// Server statistics counters touched here.
enum : umo_statscounter_t {
  kAuthQryRej = 8,
  kRecQryRej = 9,
  kQrySuccess = 17,
  kQryAuthAns = 18,
  kQryNoauthAns = 19,
  kQryReferral = 20,
  kQryNxrrset = 21,
  kQrySERVFAIL = 22,
  kQryFORMERR = 23,
  kQryNXDOMAIN = 24,
  kQryRecursion = 25,
  kQryDuplicate = 26,
  kQryDropped = 27,
  kQryFailure = 28,
};

// Each is a counter of the server's set (and of a zone's, made alike).
static_assert(static_cast<int>(kQryFailure) < static_cast<int>(ns_statscounter_max));

constexpr uint32_t kNoTTLCap = 0xFFFFFFFFu;
constexpr unsigned kKeptVersions = 4;
constexpr unsigned kInitialVersions = 3;

inline bool wantdnssec(const ns_client_t *client) {
  return (client->attributes & NS_CLIENTATTR_WANTDNSSEC) != 0;
}

}  // namespace

#define QUERY_FILE "query.cc"

// --- Temporaries ------------------------------------------------------------------

struct query_namebuf {
  umo_buffer_t buffer;
  unsigned char data[DNS_NAME_MAXWIRE];
};

// A temporary name of the reply with room of its own for any name.
static dns_name_t *query_newname(ns_client_t *client) {
  dns_name_t *name = nullptr;
  if (dns_message_gettempname(client->message, &name) != UMO_R_SUCCESS) return nullptr;
  auto *nb = static_cast<query_namebuf *>(umo_arena_get(client->arena, sizeof(query_namebuf)));
  umo_buffer_init(&nb->buffer, nb->data, sizeof(nb->data));
  dns_name_setbuffer(name, &nb->buffer);
  return name;
}

static void query_releasename(ns_client_t *client, dns_name_t **namep) {
  if (*namep == nullptr) return;
  dns_message_puttempname(client->message, namep);
  *namep = nullptr;
}

static dns_rdataset_t *query_newrdataset(ns_client_t *client) {
  dns_rdataset_t *rds = nullptr;
  if (dns_message_gettemprdataset(client->message, &rds) != UMO_R_SUCCESS) return nullptr;
  return rds;
}

static void query_putrdataset_nonnull(ns_client_t *client, dns_rdataset_t **rdsp) {
  if (dns_rdataset_isassociated(*rdsp)) dns_rdataset_disassociate(*rdsp);
  dns_message_puttemprdataset(client->message, rdsp);
  *rdsp = nullptr;
}

// Most calls (a query's cleanup of its unused slots) find the slot empty: that
// test is made at the caller.
static inline void query_putrdataset(ns_client_t *client, dns_rdataset_t **rdsp) {
  if (*rdsp != nullptr) query_putrdataset_nonnull(client, rdsp);
}

// An empty rdataset in *rdsp: the old one emptied, or a new one.
static void fixrdataset(ns_client_t *client, dns_rdataset_t **rdsp) {
  if (*rdsp == nullptr)
    *rdsp = query_newrdataset(client);
  else if (dns_rdataset_isassociated(*rdsp))
    dns_rdataset_disassociate(*rdsp);
}

// A fresh name in *namep (an unused old one is given back first).
static void fixfname(ns_client_t *client, dns_name_t **namep) {
  query_releasename(client, namep);
  *namep = query_newname(client);
}

static void rdata_first(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  RUNTIME_CHECK(dns_rdataset_first(rds) == UMO_R_SUCCESS);
  dns_rdataset_current(rds, rdata);
}

// The name at the start of rdata (CNAME and DNAME targets, NSEC next names);
// the name refers to the rdata's bytes.
static bool rdata_leadingname(dns_rdataset_t *rds, dns_name_t *name) {
  if (dns_rdataset_first(rds) != UMO_R_SUCCESS) return false;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  if (rdata.length == 0) return false;
  umo_region_t r;
  r.base = rdata.data;
  r.length = rdata.length;
  dns_name_fromregion(name, &r);
  return dns_name_countlabels(name) > 0 && dns_name_isabsolute(name);
}

// --- Statistics and the three ends of a request -------------------------------------

// Inline: a query counts several times, and each count is a few instructions.
// The server's counters go through the block the request's intake looked up.
[[gnu::always_inline]] static inline void inc_stats(ns_client_t *client,
                                                    umo_statscounter_t counter) {
  if (client->nsstats != nullptr) umo_statsblock_increment(client->nsstats, counter);
  if (client->query.authstats != nullptr) umo_stats_increment(client->query.authstats, counter);
}

static void log_queryerror(ns_client_t *client, umo_result_t result, int line, int level) {
  if (!umo_log_wouldlog(ns_g_lctx, level)) return;
  const char *namesep = "", *classsep = "", *typesep = "";
  char namebuf[1024] = "", classbuf[16] = "", typebuf[16] = "";
  dns_name_t *name = client->query.origqname;
  if (name != nullptr) {
    namesep = " for ";
    dns_name_format(name, namebuf, sizeof(namebuf));
    dns_rdataset_t *rds = UMO_LIST_HEAD(name->list);
    if (rds != nullptr) {
      classsep = typesep = "/";
      dns_rdataclass_format(rds->rdclass, classbuf, sizeof(classbuf));
      dns_rdatatype_format(rds->type, typebuf, sizeof(typebuf));
    }
  }
  ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, level,
                "query failed (%s)%s%s%s%s%s%s at %s:%d", umo_result_totext(result), namesep,
                namebuf, classsep, classbuf, typesep, typebuf, QUERY_FILE, line);
}

// AD is kept only for a reply whose every answer and authority RRset is proven
// and that did not come from a zone served here.
static void query_fixad(ns_client_t *client) {
  dns_message_t *msg = client->message;
  if ((client->query.attributes & QF_SECURE) == 0 || (msg->flags & DNS_MESSAGEFLAG_AA) != 0 ||
      client->query.authdb != nullptr)
    msg->flags &= ~DNS_MESSAGEFLAG_AD;
}

static void query_send(ns_client_t *client) {
  dns_message_t *msg = client->message;
  inc_stats(client, (msg->flags & DNS_MESSAGEFLAG_AA) ? kQryAuthAns : kQryNoauthAns);
  if (msg->rcode == dns_rcode_noerror) {
    if (!UMO_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]))
      inc_stats(client, kQrySuccess);
    else if (client->query.isreferral)
      inc_stats(client, kQryReferral);
    else
      inc_stats(client, kQryNxrrset);
  } else if (msg->rcode == dns_rcode_nxdomain) {
    inc_stats(client, kQryNXDOMAIN);
  } else {
    inc_stats(client, kQryFailure);
  }
  query_fixad(client);
  ns_client_send(client);
}

static void query_error(ns_client_t *client, umo_result_t result, int line) {
  int level = UMO_LOG_DEBUG(3);
  umo_statscounter_t counter = kQryFailure;
  if (result == DNS_R_SERVFAIL) {
    counter = kQrySERVFAIL;
    level = UMO_LOG_DEBUG(1);
  } else if (result == DNS_R_FORMERR) {
    counter = kQryFORMERR;
  }
  inc_stats(client, counter);
  log_queryerror(client, result, line, level);
  ns_client_error(client, result);
}

static void query_next(ns_client_t *client, umo_result_t result) {
  if (result == DNS_R_DUPLICATE)
    inc_stats(client, kQryDuplicate);
  else if (result == DNS_R_DROP)
    inc_stats(client, kQryDropped);
  else
    inc_stats(client, kQryFailure);
  ns_client_next(client, result);
}

// --- Context life cycle ---------------------------------------------------------------

static umo_result_t query_newdbversion(ns_client_t *client, unsigned int n) {
  ns_query_t *q = &client->query;
  for (unsigned int i = 0; i < n; i++) {
    auto *dbv = static_cast<ns_dbversion_t *>(umo_mem_get(client->mctx, sizeof(ns_dbversion_t)));
    if (dbv == nullptr) return i == 0 ? UMO_R_NOMEMORY : UMO_R_SUCCESS;
    dbv->db = nullptr;
    dbv->version = nullptr;
    dbv->acl_checked = false;
    dbv->queryok = false;
    UMO_LINK_INIT(dbv, link);
    UMO_LIST_APPEND(q->freeversions, dbv, link);
    q->nversions++;
  }
  return UMO_R_SUCCESS;
}

// --- Recursion bookkeeping ------------------------------------------------------------

namespace {

// Every query that holds a unit of the recursion quota, oldest first. When the
// quota runs out, the oldest query of the same client manager is canceled; the
// list lock comes before any query's fetchlock.
std::mutex reclock;
UMO_LIST(ns_query_t) recursing = {nullptr, nullptr};

// The seconds in which the quota messages were last logged: at most one line of
// each kind per second, whichever client task notices first.
std::atomic<umo_stdtime_t> last_softquota{0};
std::atomic<umo_stdtime_t> last_hardquota{0};

}  // namespace

void ns_query_cancel(ns_client_t *client) {
  ns_query_t *q = &client->query;
  std::lock_guard<std::mutex> g(q->fetchlock);
  void *fetch = q->fetch.load(std::memory_order_relaxed);
  if (fetch != nullptr) {
    // The fetch's event still comes; the empty slot tells query_resume that
    // the query was canceled.
    dns_resolver_cancelfetch(static_cast<dns_fetch_t *>(fetch));
    q->fetch.store(nullptr, std::memory_order_release);
  }
}

static void query_recursing(ns_client_t *client) {
  ns_query_t *q = &client->query;
  std::lock_guard<std::mutex> g(reclock);
  client->state = NS_CLIENTSTATE_RECURSING;
  if (!q->onrecursinglist) {
    UMO_LIST_APPEND(recursing, q, rlink);
    q->onrecursinglist = true;
  }
}

static void query_notrecursing(ns_client_t *client) {
  ns_query_t *q = &client->query;
  // Most requests never recursed: no need to touch the shared list's lock.
  if (!q->onrecursinglist.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(reclock);
  if (q->onrecursinglist) {
    UMO_LIST_UNLINK(recursing, q, rlink);
    q->onrecursinglist = false;
  }
}

// Cancels the oldest recursing query of the client's manager other than the
// client's own; it ends with SERVFAIL when its fetch event comes back.
static void query_killoldest(ns_client_t *client) {
  std::lock_guard<std::mutex> g(reclock);
  for (ns_query_t *q = UMO_LIST_HEAD(recursing); q != nullptr; q = UMO_LIST_NEXT(q, rlink)) {
    ns_client_t *oldest = q->owner;
    if (oldest == client || oldest->manager != client->manager) continue;
    UMO_LIST_UNLINK(recursing, q, rlink);
    q->onrecursinglist = false;
    // Still under the list lock: the client cannot end its request (and leave
    // the list) in between.
    ns_query_cancel(oldest);
    return;
  }
}

// --- Parked references ------------------------------------------------------------------
//
// A UDP client takes the datagrams of a burst one after the other within one event
// of its task (client_udplisten). Every request of a zone served here takes a
// reference to the zone, to its database and to the database's current version,
// and gives them back at its end: read-modify-writes of counts every worker
// shares. Within a burst the last request's references are parked instead
// (ns_query_park), and the next request's first look-up takes each over when it
// finds the very same object (dns_zt_find2, dns_zone_getdb2,
// dns_db_currentversion2), so a steady burst to one zone touches none of them.
//
// What the next request sees is what it would see without parking: its look-up
// still reads the view's zone table, the zone's database pointer and the
// database's current version as it always does, and a parked reference is only
// compared with what those name, never trusted. So a version committed between
// two requests (a dynamic update, a transfer), a database replaced (a reload) or
// a zone remounted or removed is what the next request finds; the parked one is
// then released.
//
// Nothing parked can outlive what it refers to: each is a counted reference of
// its own, not a borrowed pointer, so the zone, the database and the version stay
// allocated while parked whatever else happens. Exclusive mode (reconfiguration,
// the loading of new zones) cannot begin during a burst: it parks every other
// loop only after the event that loop is running, and the burst is one event of
// the client's task, at whose end everything parked is released. So it never
// meets a parked reference it could trip over, and what it replaces (views, zone
// tables, zones) is what the next burst's look-ups find, with nothing parked from
// before. Other tasks do go on during a burst without exclusive mode (zone
// loads replace databases, zones unload, writers commit versions): parking delays
// only the freeing of what they superseded, as a request in flight does, and the
// comparison above makes the next request see their work. References are also
// released at the end of a request not handled within a burst and at the
// client's destruction (ns_query_free), so a request of the burst that went on
// to wait on another task without looking a zone up keeps them at most until it
// ends.

// Releases what is parked: the version before its database, which it does not
// keep alive.
static void query_unpark(ns_query_t *q) {
  if (q->parkeddb != nullptr) {
    if (q->parkedversion != nullptr) dns_db_closeversion(q->parkeddb, &q->parkedversion, false);
    dns_db_detach(&q->parkeddb);
  }
  INSIST(q->parkedversion == nullptr);
  if (q->parkedzone != nullptr) dns_zone_detach(&q->parkedzone);
}

// park: the request's zone and the version record of its database, when it has
// both and nothing is parked yet, are parked instead of released; what is parked
// already (the request looked no zone up) stays. Without park, what is parked
// is released too.
static void query_reset(ns_client_t *client, bool everything, bool park) {
  ns_query_t *q = &client->query;
  // Only this task starts fetches, so an empty slot stays empty meanwhile.
  if (q->fetch.load(std::memory_order_acquire) != nullptr) ns_query_cancel(client);
  query_notrecursing(client);
  if (q->recursionquota != nullptr) umo_quota_detach(&q->recursionquota);
  // The record of the first answer's database (authdb), when it is parked.
  ns_dbversion_t *keep = nullptr;
  if (!park)
    query_unpark(q);
  else if (q->parkeddb == nullptr && q->parkedzone == nullptr && q->authzone != nullptr &&
           q->authdb != nullptr)
    for (ns_dbversion_t *dbv = UMO_LIST_HEAD(q->activeversions); dbv != nullptr;
         dbv = UMO_LIST_NEXT(dbv, link))
      if (dbv->db == q->authdb) {
        keep = dbv;
        break;
      }
  // The records go back to the spare list in their order, as one piece.
  for (ns_dbversion_t *dbv = UMO_LIST_HEAD(q->activeversions); dbv != nullptr;
       dbv = UMO_LIST_NEXT(dbv, link)) {
    if (dbv == keep) {
      // The record's references move to the parked slots.
      q->parkeddb = dbv->db;
      q->parkedversion = dbv->version;
      dbv->db = nullptr;
      dbv->version = nullptr;
      continue;
    }
    dns_db_closeversion(dbv->db, &dbv->version, false);
    dns_db_detach(&dbv->db);
  }
  if (ns_dbversion_t *first = UMO_LIST_HEAD(q->activeversions); first != nullptr) {
    ns_dbversion_t *last = UMO_LIST_TAIL(q->activeversions);
    if (UMO_LIST_EMPTY(q->freeversions)) {
      q->freeversions.head = first;
    } else {
      q->freeversions.tail->link.next = first;
      first->link.prev = q->freeversions.tail;
    }
    q->freeversions.tail = last;
    UMO_LIST_INIT(q->activeversions);
  }
  // A lent authdb went with its version record above.
  if (q->authdb != nullptr) {
    if (q->authdb_lent)
      q->authdb = nullptr;
    else
      dns_db_detach(&q->authdb);
  }
  q->authdb_lent = false;
  if (keep != nullptr) {
    q->parkedzone = q->authzone;
    q->authzone = nullptr;
  } else if (q->authzone != nullptr) {
    dns_zone_detach(&q->authzone);
  }
  if (q->authstats != nullptr) umo_stats_detach(&q->authstats);
  // Temporaries of the message go back with the message's own reset.
  q->dns64_aaaa = nullptr;
  q->dns64_sigaaaa = nullptr;
  if (q->dns64_aaaaok != nullptr) {
    umo_mem_put(client->mctx, q->dns64_aaaaok, q->dns64_aaaaoklen * sizeof(bool));
    q->dns64_aaaaok = nullptr;
  }
  q->dns64_aaaaoklen = 0;
  // The first kKeptVersions spare records stay (none for everything); the rest
  // are freed. (Every record is spare now: the count says when there is more.)
  if (everything || q->nversions > kKeptVersions) {
    ns_dbversion_t *spare = UMO_LIST_HEAD(q->freeversions);
    if (!everything)
      for (unsigned int n = 0; spare != nullptr && n < kKeptVersions; n++)
        spare = UMO_LIST_NEXT(spare, link);
    while (spare != nullptr) {
      ns_dbversion_t *next = UMO_LIST_NEXT(spare, link);
      UMO_LIST_UNLINK(q->freeversions, spare, link);
      umo_mem_put(client->mctx, spare, sizeof(*spare));
      q->nversions--;
      spare = next;
    }
  }
  q->qname = nullptr;
  q->attributes = QF_MAY_RECURSE | QF_MAY_USE_CACHE | QF_SECURE;
  q->restarts = 0;
  q->origqname = nullptr;
  q->dboptions = 0;
  q->fetchoptions = 0;
  q->gluedb = nullptr;
  q->authdbset = false;
  q->isreferral = false;
  q->dns64_ttl = 0xFFFFFFFFu;
  q->qtype = 0;
  q->qtypeattrs = 0;
  q->have_qtypeattrs = false;
  q->ad_requested = false;
  q->had_opt = false;
  q->saved_flags = 0;
  q->saved_extflags = 0;
}

umo_result_t ns_query_init(ns_client_t *client) {
  ns_query_t *q = &client->query;
  // Also called after every request's free: the lists are already valid then.
  q->fetch = nullptr;
  q->owner = client;
  q->authdb = nullptr;
  q->authdb_lent = false;
  q->authzone = nullptr;
  q->authstats = nullptr;
  q->parkedzone = nullptr;
  q->parkeddb = nullptr;
  q->parkedversion = nullptr;
  q->dns64_aaaaok = nullptr;
  q->dns64_aaaaoklen = 0;
  q->rpz_st = nullptr;
  query_reset(client, false, false);
  unsigned int have = 0;
  for (ns_dbversion_t *dbv = UMO_LIST_HEAD(q->freeversions); dbv != nullptr;
       dbv = UMO_LIST_NEXT(dbv, link))
    have++;
  if (have < kInitialVersions) return query_newdbversion(client, kInitialVersions - have);
  return UMO_R_SUCCESS;
}

void ns_query_free(ns_client_t *client) { query_reset(client, true, false); }

// Between two requests of one client: what the last request held goes back, the
// spare version records stay, so a steady stream of queries allocates nothing here.
void ns_query_reset(ns_client_t *client) { query_reset(client, false, false); }

void ns_query_park(ns_client_t *client) { query_reset(client, false, true); }

void ns_query_unpark(ns_client_t *client) { query_unpark(&client->query); }

// --- Database selection --------------------------------------------------------------

static void aclmsg(const char *text, const dns_name_t *name, dns_rdatatype_t type,
                   dns_rdataclass_t rdclass, char *buf, size_t len) {
  char namebuf[1024], typebuf[16], classbuf[16];
  dns_name_format(name, namebuf, sizeof(namebuf));
  dns_rdatatype_format(type, typebuf, sizeof(typebuf));
  dns_rdataclass_format(rdclass, classbuf, sizeof(classbuf));
  snprintf(buf, len, "%s '%s/%s/%s'", text, namebuf, typebuf, classbuf);
}

// The request's version record of db, opened on first use; it holds a
// reference to db until the request ends (query_reset). givep, when given, is
// the caller's own reference to db: a new record takes it over instead of
// attaching one of its own, and *givep is cleared. parkedp, when given, holds
// the parked version of db (or null): a new record takes it over when it is
// still the current version, and releases it otherwise; an existing record
// leaves it to the caller.
static ns_dbversion_t *query_findversion(ns_client_t *client, dns_db_t *db,
                                         dns_db_t **givep = nullptr,
                                         dns_dbversion_t **parkedp = nullptr) {
  ns_query_t *q = &client->query;
  for (ns_dbversion_t *dbv = UMO_LIST_HEAD(q->activeversions); dbv != nullptr;
       dbv = UMO_LIST_NEXT(dbv, link))
    if (dbv->db == db) return dbv;
  if (UMO_LIST_EMPTY(q->freeversions) && query_newdbversion(client, 1) != UMO_R_SUCCESS)
    return nullptr;
  ns_dbversion_t *dbv = UMO_LIST_HEAD(q->freeversions);
  if (dbv == nullptr) return nullptr;
  UMO_LIST_UNLINK(q->freeversions, dbv, link);
  if (givep != nullptr) {
    INSIST(*givep == db);
    dbv->db = db;
    *givep = nullptr;
  } else {
    dns_db_attach(db, &dbv->db);
  }
  if (parkedp != nullptr)
    dns_db_currentversion2(db, &dbv->version, parkedp);
  else
    dns_db_currentversion(db, &dbv->version);
  dbv->acl_checked = false;
  dbv->queryok = false;
  UMO_LIST_APPEND(q->activeversions, dbv, link);
  return dbv;
}

// givep: as for query_findversion.
static umo_result_t query_validatezonedb(ns_client_t *client, const dns_name_t *name,
                                         dns_rdatatype_t qtype, unsigned int options,
                                         dns_zone_t *zone, dns_db_t *db,
                                         dns_dbversion_t **versionp,
                                         dns_db_t **givep = nullptr) {
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;
  REQUIRE(zone != nullptr && db != nullptr);

  // Once the first answer's database is known, other zones stay out of it.
  if (!view->additionalfromauth && q->authdbset && db != q->authdb) return DNS_R_REFUSED;
  if (dns_zone_gettype(zone) == dns_zone_staticstub && (q->attributes & QF_MAY_RECURSE) == 0)
    return DNS_R_REFUSED;
  ns_dbversion_t *dbv = query_findversion(client, db, givep,
                                          (options & DBSEL_PARKED) ? &q->parkedversion : nullptr);
  if (dbv == nullptr) return DNS_R_SERVFAIL;

  if ((options & DBSEL_SKIP_ACL) == 0) {
    if (dbv->acl_checked) {
      if (!dbv->queryok) return DNS_R_REFUSED;
    } else {
      bool silent = (options & DBSEL_SILENT) != 0;
      bool approved;
      dns_acl_t *acl = dns_zone_getqueryacl(zone);
      bool viewacl = acl == nullptr;
      if (viewacl) acl = view->queryacl;
      if (viewacl && (q->attributes & QF_QUERY_ACL_DONE)) {
        approved = (q->attributes & QF_QUERY_ACL_PASSED) != 0;
      } else {
        // No list allows (as the check would find, asked with default_allow).
        approved = acl == nullptr ||
                   ns_client_checkaclsilent(client, nullptr, acl, true) == UMO_R_SUCCESS;
        // A debug line needs the request's debugging (checked once per request,
        // as for the client's own debug lines).
        if (!silent && (!approved || client->debugging)) {
          int level = approved ? UMO_LOG_DEBUG(3) : UMO_LOG_INFO;
          if (umo_log_wouldlog(ns_g_lctx, level)) {
            char msgbuf[1100];
            aclmsg("query", name, qtype, view->rdclass, msgbuf, sizeof(msgbuf));
            ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, level,
                          approved ? "%s approved" : "%s denied", msgbuf);
          }
        }
        if (viewacl) {
          q->attributes |= QF_QUERY_ACL_DONE;
          if (approved) q->attributes |= QF_QUERY_ACL_PASSED;
        }
      }
      // The destination list is judged on its own: a zone's own list always,
      // the view's once per request.
      if (approved) {
        dns_acl_t *onacl = dns_zone_getqueryonacl(zone);
        bool viewon = onacl == nullptr;
        bool onok;
        if (viewon && (q->attributes & QF_QUERYON_ACL_DONE)) {
          onok = (q->attributes & QF_QUERYON_ACL_PASSED) != 0;
        } else {
          if (viewon) onacl = view->queryonacl;
          onok = onacl == nullptr ||
                 ns_client_checkaclsilent(client, &client->destaddr, onacl, true) ==
                     UMO_R_SUCCESS;
          if (!onok && !silent)
            ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, UMO_LOG_INFO,
                          "query-on denied");
          if (viewon) {
            q->attributes |= QF_QUERYON_ACL_DONE;
            if (onok) q->attributes |= QF_QUERYON_ACL_PASSED;
          }
        }
        approved = onok;
      }
      dbv->acl_checked = true;
      dbv->queryok = approved;
      if (!approved) return DNS_R_REFUSED;
    }
  }
  if (versionp != nullptr) *versionp = dbv->version;
  return UMO_R_SUCCESS;
}

// *zonep and *dbp get references of their own; with DBSEL_LEND, *dbp is
// instead lent by the request's version record of the database, which keeps
// it alive until the request ends. With DBSEL_PARKED, what is parked is taken
// over or released, whatever the outcome.
static umo_result_t query_getzonedb(ns_client_t *client, const dns_name_t *name,
                                    dns_rdatatype_t qtype, unsigned int options,
                                    dns_zone_t **zonep, dns_db_t **dbp,
                                    dns_dbversion_t **versionp) {
  REQUIRE(zonep != nullptr && *zonep == nullptr && dbp != nullptr && *dbp == nullptr);
  ns_query_t *q = &client->query;
  bool parked = (options & DBSEL_PARKED) != 0;
  if (client->view->zonetable == nullptr) {
    if (parked) query_unpark(q);
    return UMO_R_NOTFOUND;
  }
  unsigned int ztoptions = (options & DBSEL_NOT_EXACT) ? DNS_ZTFIND_NOEXACT : 0;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;  // our reference, null once a version record took it
  umo_result_t result =
      parked ? dns_zt_find2(client->view->zonetable, name, ztoptions, nullptr, &zone,
                            &q->parkedzone)
             : dns_zt_find(client->view->zonetable, name, ztoptions, nullptr, &zone);
  bool partial = result == DNS_R_PARTIALMATCH;
  if (partial) result = UMO_R_SUCCESS;
  if (result == UMO_R_SUCCESS)
    result = parked ? dns_zone_getdb2(zone, &db, &q->parkeddb, &q->parkedversion)
                    : dns_zone_getdb(zone, &db);
  else if (parked)
    query_unpark(q);
  // Parked: nothing is left of it but, when db is the parked database, its
  // version (a version of db), which a new version record takes below.
  dns_db_t *found = db;
  bool lend = (options & DBSEL_LEND) != 0;
  if (result == UMO_R_SUCCESS)
    result = query_validatezonedb(client, name, qtype, options, zone, found, versionp,
                                  lend ? &db : nullptr);
  // Not taken (refused before a record was opened, or the record was there):
  // closed while db is still held.
  if (parked && q->parkedversion != nullptr) dns_db_closeversion(found, &q->parkedversion, false);
  if (result != UMO_R_SUCCESS) {
    if (zone != nullptr) dns_zone_detach(&zone);
    if (db != nullptr) dns_db_detach(&db);
    return result;
  }
  // Lent: the version record's reference keeps the database (the record was
  // there already when db is still ours).
  if (lend && db != nullptr) dns_db_detach(&db);
  *zonep = zone;
  *dbp = found;
  return (partial && (options & DBSEL_PARTIAL_OK)) ? umo_result_t(DNS_R_PARTIALMATCH)
                                                  : umo_result_t(UMO_R_SUCCESS);
}

static umo_result_t query_getcachedb(ns_client_t *client, const dns_name_t *name,
                                     dns_rdatatype_t qtype, dns_db_t **dbp,
                                     unsigned int options) {
  ns_query_t *q = &client->query;
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  if ((q->attributes & QF_MAY_USE_CACHE) == 0 || client->view->cachedb == nullptr)
    return DNS_R_REFUSED;
  dns_db_t *db = nullptr;
  dns_db_attach(client->view->cachedb, &db);
  if ((q->attributes & QF_CACHE_ACL_DONE) == 0) {
    bool approved =
        ns_client_checkaclsilent(client, nullptr, client->view->cacheacl, true) == UMO_R_SUCCESS;
    if (approved) q->attributes |= QF_CACHE_ACL_PASSED;
    if ((options & DBSEL_SILENT) == 0) {
      int level = approved ? UMO_LOG_DEBUG(3) : UMO_LOG_INFO;
      if (umo_log_wouldlog(ns_g_lctx, level)) {
        char msgbuf[1100];
        aclmsg("query (cache)", name, qtype, client->view->rdclass, msgbuf, sizeof(msgbuf));
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, level,
                      approved ? "%s approved" : "%s denied", msgbuf);
      }
    }
    q->attributes |= QF_CACHE_ACL_DONE;
  }
  if ((q->attributes & QF_CACHE_ACL_PASSED) == 0) {
    dns_db_detach(&db);
    return DNS_R_REFUSED;
  }
  *dbp = db;
  return UMO_R_SUCCESS;
}

static umo_result_t query_getdb(ns_client_t *client, const dns_name_t *name,
                                dns_rdatatype_t qtype, unsigned int options, dns_zone_t **zonep,
                                dns_db_t **dbp, dns_dbversion_t **versionp, bool *is_zonep) {
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  umo_result_t result = query_getzonedb(client, name, qtype, options, zonep, dbp, versionp);
  // Zones of external database modules are looked up by the module loader once
  // it is wired in; until then the view's own zones and cache answer.
  if (result == UMO_R_SUCCESS || result == DNS_R_PARTIALMATCH) {
    *is_zonep = true;
    return UMO_R_SUCCESS;
  }
  if (result == UMO_R_NOTFOUND) {
    *is_zonep = false;
    if (versionp != nullptr) *versionp = nullptr;
    return query_getcachedb(client, name, qtype, dbp, options);
  }
  return result;
}

// Whether (name, type) is already in the reply; *mnamep gets the additional
// section's name when it holds the name without the type.
static bool query_isduplicate(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t type,
                              dns_name_t **mnamep) {
  dns_name_t *mname = nullptr;
  for (int section = DNS_SECTION_ANSWER; section <= DNS_SECTION_ADDITIONAL; section++) {
    dns_name_t *found = nullptr;
    umo_result_t result = dns_message_findname(client->message, section, name, type, 0, &found,
                                               nullptr);
    if (result == UMO_R_SUCCESS) return true;
    if (result == DNS_R_NXRRSET && section == DNS_SECTION_ADDITIONAL) mname = found;
  }
  if (mnamep != nullptr) *mnamep = mname;
  return false;
}

// --- Adding to the reply ----------------------------------------------------------------

static umo_result_t query_addadditional(void *arg, const dns_name_t *name, dns_rdatatype_t qtype);

struct client_additionalctx_t {
  ns_client_t *client;
  dns_rdataset_t *rdataset;
};

static umo_result_t query_addadditional2(void *arg, const dns_name_t *name,
                                         dns_rdatatype_t qtype) {
  auto *ctx = static_cast<client_additionalctx_t *>(arg);
  // The view's additional cache is not consulted: every lookup is a plain one.
  return query_addadditional(ctx->client, name, qtype);
}

static void query_addrdataset(ns_client_t *client, dns_name_t *mname, dns_rdataset_t *rds) {
  UMO_LIST_APPEND(mname->list, rds, link);
  rds->attributes |= DNS_RDATASETATTR_LOADORDER;
  if (client->query.attributes & QF_OMIT_ADDITIONAL) return;
  client_additionalctx_t ctx{client, rds};
  (void)dns_rdataset_additionaldata(rds, query_addadditional2, &ctx);
}

// Adds the set and its signatures to section under *namep (a temporary name).
// The name is either added or given back, so *namep is always null afterwards;
// *rdsp and *sigp are cleared when the reply took them.
static void query_addrrset(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdsp,
                           dns_rdataset_t **sigp, dns_section_t section) {
  dns_message_t *msg = client->message;
  dns_rdataset_t *rds = *rdsp;
  dns_name_t *mname = nullptr;
  umo_result_t result =
      dns_message_findname(msg, section, *namep, rds->type, rds->covers, &mname, nullptr);
  if (result == UMO_R_SUCCESS) {
    query_releasename(client, namep);
    return;
  }
  if (result == DNS_R_NXDOMAIN) {
    mname = *namep;
    dns_message_addname(msg, mname, section);
    *namep = nullptr;
  } else {
    RUNTIME_CHECK(result == DNS_R_NXRRSET);
    query_releasename(client, namep);
  }
  if (rds->trust != dns_trust_secure &&
      (section == DNS_SECTION_ANSWER || section == DNS_SECTION_AUTHORITY))
    client->query.attributes &= ~QF_SECURE;
  query_addrdataset(client, mname, rds);
  *rdsp = nullptr;
  if (sigp != nullptr && *sigp != nullptr && dns_rdataset_isassociated(*sigp) &&
      wantdnssec(client)) {
    UMO_LIST_APPEND(mname->list, *sigp, link);
    *sigp = nullptr;
  }
}

// The zone's SOA for a negative answer: TTL at most the MINIMUM field, and at
// most ttlcap when one is given.
static umo_result_t query_addsoa(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                                 uint32_t ttlcap, bool isproof) {
  if (ns_g_nosoa && (!wantdnssec(client) || !isproof)) return UMO_R_SUCCESS;
  dns_name_t *name = query_newname(client);
  if (name == nullptr) return UMO_R_NOMEMORY;
  umo_result_t result = dns_name_copy(dns_db_origin(db), name, nullptr);
  dns_rdataset_t *rds = query_newrdataset(client);
  dns_rdataset_t *sig = nullptr;
  if (wantdnssec(client) && dns_db_issecure(db)) sig = query_newrdataset(client);
  if (result != UMO_R_SUCCESS || rds == nullptr ||
      (wantdnssec(client) && dns_db_issecure(db) && sig == nullptr)) {
    result = DNS_R_SERVFAIL;
    goto cleanup;
  }
  {
    dns_dbnode_t *node = nullptr;
    if (dns_db_getoriginnode(db, &node) == UMO_R_SUCCESS) {
      result = dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, client->now, rds, sig);
      dns_db_detachnode(db, &node);
    } else {
      dns_fixedname_t ff;
      result = dns_db_findext(db, name, version, dns_rdatatype_soa, client->query.dboptions, 0,
                              nullptr, dns_fixedname_init(&ff), nullptr, nullptr, rds, sig);
    }
  }
  if (result != UMO_R_SUCCESS) {
    result = DNS_R_SERVFAIL;
    goto cleanup;
  }
  {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    rdata_first(rds, &rdata);
    if (rdata.length < 20) {
      result = UMO_R_SUCCESS;
      goto cleanup;
    }
    const unsigned char *p = rdata.data + rdata.length - 4;
    uint32_t minimum = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if (ttlcap != kNoTTLCap && ttlcap < rds->ttl) {
      rds->ttl = ttlcap;
      if (sig != nullptr && dns_rdataset_isassociated(sig)) sig->ttl = ttlcap;
    }
    if (rds->ttl > minimum) rds->ttl = minimum;
    if (sig != nullptr && dns_rdataset_isassociated(sig) && sig->ttl > minimum)
      sig->ttl = minimum;
  }
  query_addrrset(client, &name, &rds, &sig, DNS_SECTION_AUTHORITY);
  result = UMO_R_SUCCESS;
cleanup:
  query_putrdataset(client, &rds);
  query_putrdataset(client, &sig);
  query_releasename(client, &name);
  return result;
}

// The apex NS set in the authority section.
static umo_result_t query_addns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version) {
  dns_name_t *name = query_newname(client);
  if (name == nullptr) return UMO_R_NOMEMORY;
  umo_result_t result = dns_name_copy(dns_db_origin(db), name, nullptr);
  dns_rdataset_t *rds = query_newrdataset(client);
  dns_rdataset_t *sig = nullptr;
  if (wantdnssec(client) && dns_db_issecure(db)) sig = query_newrdataset(client);
  if (result == UMO_R_SUCCESS && rds != nullptr) {
    dns_dbnode_t *node = nullptr;
    if (dns_db_getoriginnode(db, &node) == UMO_R_SUCCESS) {
      result = dns_db_findrdataset(db, node, version, dns_rdatatype_ns, 0, client->now, rds, sig);
      dns_db_detachnode(db, &node);
    } else {
      dns_fixedname_t ff;
      result = dns_db_findext(db, name, nullptr, dns_rdatatype_ns, client->query.dboptions, 0,
                              nullptr, dns_fixedname_init(&ff), nullptr, nullptr, rds, sig);
    }
    if (result == UMO_R_SUCCESS)
      query_addrrset(client, &name, &rds, &sig, DNS_SECTION_AUTHORITY);
    else
      result = DNS_R_SERVFAIL;
  } else {
    result = DNS_R_SERVFAIL;
  }
  query_putrdataset(client, &rds);
  query_putrdataset(client, &sig);
  query_releasename(client, &name);
  return result;
}

// A one-record CNAME from owner to target in the answer section; target's
// storage must last as long as the reply.
static umo_result_t query_add_cname(ns_client_t *client, const dns_name_t *owner,
                                    const dns_name_t *target, dns_trust_t trust, dns_ttl_t ttl) {
  dns_message_t *msg = client->message;
  dns_name_t *name = query_newname(client);
  dns_rdatalist_t *list = nullptr;
  dns_rdata_t *rdata = nullptr;
  dns_rdataset_t *rds = nullptr;
  if (name == nullptr) return UMO_R_NOMEMORY;
  umo_result_t result = dns_name_copy(owner, name, nullptr);
  if (result == UMO_R_SUCCESS) result = dns_message_gettemprdatalist(msg, &list);
  if (result == UMO_R_SUCCESS) result = dns_message_gettemprdata(msg, &rdata);
  if (result == UMO_R_SUCCESS) result = dns_message_gettemprdataset(msg, &rds);
  if (result != UMO_R_SUCCESS) {
    if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
    if (list != nullptr) dns_message_puttemprdatalist(msg, &list);
    query_releasename(client, &name);
    return result;
  }
  dns_rdatalist_init(list);
  list->type = dns_rdatatype_cname;
  list->covers = 0;
  list->rdclass = msg->rdclass;
  list->ttl = ttl;
  umo_region_t r;
  dns_name_toregion(target, &r);
  dns_rdata_init(rdata);
  dns_rdata_fromregion(rdata, msg->rdclass, dns_rdatatype_cname, &r);
  UMO_LIST_APPEND(list->rdata, rdata, link);
  RUNTIME_CHECK(dns_rdatalist_tordataset(list, rds) == UMO_R_SUCCESS);
  rds->trust = trust;
  query_addrrset(client, &name, &rds, nullptr, DNS_SECTION_ANSWER);
  query_putrdataset(client, &rds);
  return UMO_R_SUCCESS;
}

static bool validate(ns_client_t *client, dns_db_t *db, const dns_name_t *name,
                     dns_rdataset_t *rds, dns_rdataset_t *sig);

// Address records (and for type A also AAAA) of a name the reply points to:
// from a zone of the view, the cache, or the glue of the zone that refers.
static umo_result_t query_addadditional(void *arg, const dns_name_t *name,
                                        dns_rdatatype_t qtype) {
  auto *client = static_cast<ns_client_t *>(arg);
  ns_query_t *q = &client->query;
  REQUIRE(qtype != dns_rdatatype_any);
  if (!wantdnssec(client) && dns_rdatatype_isdnssec(qtype)) return UMO_R_SUCCESS;
  dns_rdatatype_t type = qtype == dns_rdatatype_a ? dns_rdatatype_t(dns_rdatatype_any) : qtype;
  dns_name_t *fname = query_newname(client);
  dns_rdataset_t *rds = query_newrdataset(client);
  dns_rdataset_t *sig = wantdnssec(client) ? query_newrdataset(client) : nullptr;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_name_t *mname = nullptr;
  dns_rdataset_t *added = nullptr;
  bool appended = false, found = false;
  umo_result_t eresult = UMO_R_SUCCESS;
  if (fname == nullptr || rds == nullptr || (wantdnssec(client) && sig == nullptr)) goto cleanup;

  // A zone of the view.
  if (query_getzonedb(client, name, qtype, DBSEL_SILENT, &zone, &db, &version) ==
      UMO_R_SUCCESS) {
    umo_result_t result = dns_db_findext(db, name, version, type, q->dboptions, client->now,
                                         &node, fname, nullptr, nullptr, rds, sig);
    if (result == UMO_R_SUCCESS) {
      if (sig != nullptr && dns_rdataset_isassociated(sig) && !dns_db_issecure(db))
        dns_rdataset_disassociate(sig);
      found = true;
    } else {
      if (dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
      if (sig != nullptr && dns_rdataset_isassociated(sig)) dns_rdataset_disassociate(sig);
      if (node != nullptr) dns_db_detachnode(db, &node);
      dns_db_detach(&db);
      version = nullptr;
    }
  }
  // The cache: only data the resolver has proven or was given as answers.
  if (!found && query_getcachedb(client, name, qtype, &db, DBSEL_SILENT) == UMO_R_SUCCESS) {
    // Glue from the cache needs its signatures to be proven.
    if (sig == nullptr) sig = query_newrdataset(client);
    if (sig == nullptr) goto cleanup;
    umo_result_t result = dns_db_findext(
        db, name, nullptr, type, q->dboptions | DNS_DBFIND_GLUEOK | DNS_DBFIND_ADDITIONALOK,
        client->now, &node, fname, nullptr, nullptr, rds, sig);
    if (result == DNS_R_GLUE && validate(client, db, fname, rds, sig)) result = UMO_R_SUCCESS;
    if (!wantdnssec(client)) query_putrdataset(client, &sig);
    if (result == UMO_R_SUCCESS) {
      found = true;
    } else {
      if (dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
      if (sig != nullptr && dns_rdataset_isassociated(sig)) dns_rdataset_disassociate(sig);
      if (node != nullptr) dns_db_detachnode(db, &node);
      dns_db_detach(&db);
    }
  }
  // The glue of the zone that makes the referral.
  if (!found && q->gluedb != nullptr && dns_name_issubdomain(name, dns_db_origin(q->gluedb))) {
    dns_db_attach(q->gluedb, &db);
    ns_dbversion_t *dbv = query_findversion(client, db);
    version = dbv != nullptr ? dbv->version : nullptr;
    umo_result_t result =
        dns_db_findext(db, name, version, type, q->dboptions | DNS_DBFIND_GLUEOK, client->now,
                       &node, fname, nullptr, nullptr, rds, sig);
    if (result == UMO_R_SUCCESS || result == DNS_R_ZONECUT || result == DNS_R_GLUE) found = true;
  }
  if (!found) goto cleanup;

  // The set found for a type other than A.
  if (dns_rdataset_isassociated(rds) && !query_isduplicate(client, fname, type, &mname)) {
    if (mname == nullptr) {
      dns_name_t *existing = nullptr;
      if (dns_message_findname(client->message, DNS_SECTION_ADDITIONAL, fname, 0, 0, &existing,
                               nullptr) != DNS_R_NXDOMAIN)
        mname = existing;
    }
    dns_name_t *owner = mname != nullptr ? mname : fname;
    added = rds;
    UMO_LIST_APPEND(owner->list, rds, link);
    rds = nullptr;
    if (sig != nullptr && dns_rdataset_isassociated(sig)) {
      UMO_LIST_APPEND(owner->list, sig, link);
      sig = nullptr;
    }
    appended = true;
  }
  if (qtype == dns_rdatatype_a) {
    bool have_a = false;
    static const dns_rdatatype_t addrtypes[2] = {dns_rdatatype_a, dns_rdatatype_aaaa};
    for (dns_rdatatype_t atype : addrtypes) {
      fixrdataset(client, &rds);
      if (wantdnssec(client)) fixrdataset(client, &sig);
      if (rds == nullptr || (wantdnssec(client) && sig == nullptr)) break;
      dns_name_t *dup = nullptr;
      if (query_isduplicate(client, fname, atype, &dup)) continue;
      umo_result_t result =
          dns_db_findrdataset(db, node, version, atype, 0, client->now, rds, sig);
      if (result == DNS_R_NCACHENXDOMAIN) break;
      if (result != UMO_R_SUCCESS) continue;
      if (atype == dns_rdatatype_a) have_a = true;
      (void)have_a;  // AAAA filtering of additional data comes with the filter
      if (sig != nullptr && dns_rdataset_isassociated(sig) && dns_db_iszone(db) &&
          !dns_db_issecure(db))
        dns_rdataset_disassociate(sig);
      if (mname == nullptr) {
        dns_name_t *existing = nullptr;
        if (dns_message_findname(client->message, DNS_SECTION_ADDITIONAL, fname, 0, 0,
                                 &existing, nullptr) != DNS_R_NXDOMAIN)
          mname = existing;
      }
      dns_name_t *owner = mname != nullptr ? mname : fname;
      UMO_LIST_APPEND(owner->list, rds, link);
      rds = nullptr;
      if (sig != nullptr && dns_rdataset_isassociated(sig)) {
        UMO_LIST_APPEND(owner->list, sig, link);
        sig = nullptr;
      }
      appended = true;
    }
  }
  if (appended && mname == nullptr) {
    dns_message_addname(client->message, fname, DNS_SECTION_ADDITIONAL);
    fname = nullptr;
  }
  // A service target's addresses come along (one level only).
  if (qtype == dns_rdatatype_srv && added != nullptr)
    eresult = dns_rdataset_additionaldata(added, query_addadditional, client);

cleanup:
  query_putrdataset(client, &rds);
  query_putrdataset(client, &sig);
  query_releasename(client, &fname);
  if (node != nullptr) dns_db_detachnode(db, &node);
  if (db != nullptr) dns_db_detach(&db);
  if (zone != nullptr) dns_zone_detach(&zone);
  return eresult;
}

// A referral's answer carried as glue goes first in the additional section.
static void answer_in_glue(ns_client_t *client, dns_rdatatype_t qtype) {
  dns_message_t *msg = client->message;
  for (dns_name_t *name = UMO_LIST_HEAD(msg->sections[DNS_SECTION_ADDITIONAL]); name != nullptr;
       name = UMO_LIST_NEXT(name, link)) {
    if (!dns_name_equal(name, client->query.qname)) continue;
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
         rds = UMO_LIST_NEXT(rds, link)) {
      if (rds->type != qtype) continue;
      UMO_LIST_UNLINK(msg->sections[DNS_SECTION_ADDITIONAL], name, link);
      UMO_LIST_PREPEND(msg->sections[DNS_SECTION_ADDITIONAL], name, link);
      UMO_LIST_UNLINK(name->list, rds, link);
      UMO_LIST_PREPEND(name->list, rds, link);
      rds->attributes |= DNS_RDATASETATTR_REQUIRED;
      return;
    }
    return;
  }
}

// --- Sort lists ---------------------------------------------------------------------

struct query_sortorder {
  int (*fn)(const umo_netaddr_t *, const void *);
  const void *arg;
};

static int query_rdataorder(const dns_rdata_t *rdata, const void *arg) {
  const auto *so = static_cast<const query_sortorder *>(arg);
  umo_netaddr_t na;
  if (rdata->type == dns_rdatatype_a && rdata->length == 4) {
    struct in_addr ina;
    memcpy(&ina, rdata->data, 4);
    umo_netaddr_fromin(&na, &ina);
  } else if (rdata->type == dns_rdatatype_aaaa && rdata->length == 16) {
    struct in6_addr ina6;
    memcpy(&ina6, rdata->data, 16);
    umo_netaddr_fromin6(&na, &ina6);
  } else {
    return INT_MAX;
  }
  return so->fn(&na, so->arg);
}

static void setup_query_sortlist(ns_client_t *client) {
  // Without a sort list nothing is set up (as ns_sortlist_setup would find);
  // with one, the peer is the network address the request's intake made.
  dns_acl_t *sortlist = client->view->sortlist;
  const void *arg = nullptr;
  ns_sortlisttype_t kind = sortlist == nullptr
                               ? NS_SORTLISTTYPE_NONE
                               : ns_sortlist_setup(sortlist, &client->peernetaddr, &arg);
  int (*fn)(const umo_netaddr_t *, const void *) = nullptr;
  switch (kind) {
    case NS_SORTLISTTYPE_1ELEMENT:
      fn = ns_sortlist_addrorder1;
      break;
    case NS_SORTLISTTYPE_2ELEMENT:
      fn = ns_sortlist_addrorder2;
      break;
    case NS_SORTLISTTYPE_NONE:
      break;
    default:
      INSIST(0);
  }
  if (fn == nullptr) {
    dns_message_setsortorder(client->message, nullptr, nullptr);
    return;
  }
  auto *so = static_cast<query_sortorder *>(umo_arena_get(client->arena, sizeof(query_sortorder)));
  so->fn = fn;
  so->arg = arg;
  dns_message_setsortorder(client->message, query_rdataorder, so);
}

// --- DNSSEC proofs --------------------------------------------------------------------

// On-the-spot validation of cache data the resolver has not proven, with keys
// the cache already holds as secure; it never starts a fetch. A proven set is
// written back as secure, so the work is done once per cached set.

// The next key of the signer's DNSKEY set that may have made sig; keyset keeps
// the position between calls (empty on the first).
static bool get_key(ns_client_t *client, dns_db_t *db, const dns_rdata_rrsig_t *sig,
                    dns_rdataset_t *keyset, dst_key_t **keyp) {
  umo_result_t result;
  if (!dns_rdataset_isassociated(keyset)) {
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, &sig->signer, false, &node) != UMO_R_SUCCESS) return false;
    result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, client->now,
                                 keyset, nullptr);
    dns_db_detachnode(db, &node);
    if (result != UMO_R_SUCCESS) return false;
    if (keyset->trust != dns_trust_secure) return false;
    result = dns_rdataset_first(keyset);
  } else {
    result = dns_rdataset_next(keyset);
  }
  for (; result == UMO_R_SUCCESS; result = dns_rdataset_next(keyset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyset, &rdata);
    umo_buffer_t b;
    umo_buffer_init(&b, rdata.data, rdata.length);
    umo_buffer_add(&b, rdata.length);
    dst_key_t *key = nullptr;
    if (dst_key_fromdns(&sig->signer, rdata.rdclass, &b, client->mctx, &key) != UMO_R_SUCCESS)
      continue;
    if (dst_key_alg(key) == sig->algorithm && dst_key_id(key) == sig->keyid &&
        dst_key_iszonekey(key)) {
      *keyp = key;
      return true;
    }
    dst_key_free(&key);
  }
  return false;
}

static bool verify(dst_key_t *key, const dns_name_t *name, dns_rdataset_t *rds,
                   dns_rdata_t *sigrdata, ns_client_t *client) {
  dns_fixedname_t wfixed;
  dns_name_t *wild = dns_fixedname_init(&wfixed);
  unsigned int maxbits = client->view->maxbits;
  umo_result_t result =
      dns_dnssec_verify3(name, rds, key, false, maxbits, client->mctx, sigrdata, wild);
  if (result == DNS_R_SIGEXPIRED && client->view->acceptexpired)
    result = dns_dnssec_verify3(name, rds, key, true, maxbits, client->mctx, sigrdata, wild);
  return result == UMO_R_SUCCESS || result == DNS_R_FROMWILDCARD;
}

static void mark_secure(ns_client_t *client, dns_db_t *db, const dns_name_t *name,
                        dns_rdata_rrsig_t *rrsig, dns_rdataset_t *rds, dns_rdataset_t *sig) {
  dns_rdataset_settrust(rds, dns_trust_secure);
  dns_rdataset_settrust(sig, dns_trust_secure);
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, name, true, &node) != UMO_R_SUCCESS) return;
  dns_rdataset_trimttl(rds, sig, rrsig, client->now, client->view->acceptexpired);
  (void)dns_db_addrdataset(db, node, nullptr, client->now, rds, 0, nullptr);
  (void)dns_db_addrdataset(db, node, nullptr, client->now, sig, 0, nullptr);
  dns_db_detachnode(db, &node);
}

// Whether one of the signatures proves the rdataset with a secure key.
static bool validate(ns_client_t *client, dns_db_t *db, const dns_name_t *name,
                     dns_rdataset_t *rds, dns_rdataset_t *sig) {
  if (sig == nullptr || !dns_rdataset_isassociated(sig)) return false;
  for (umo_result_t result = dns_rdataset_first(sig); result == UMO_R_SUCCESS;
       result = dns_rdataset_next(sig)) {
    dns_rdata_t sigrdata = DNS_RDATA_INIT;
    dns_rdataset_current(sig, &sigrdata);
    dns_rdata_rrsig_t rrsig;
    if (dns_rdata_tostruct(&sigrdata, &rrsig, nullptr) != UMO_R_SUCCESS) return false;
    if (!dst_algorithm_supported(rrsig.algorithm) || !dns_name_issubdomain(name, &rrsig.signer))
      continue;
    dns_rdataset_t keyset;
    dns_rdataset_init(&keyset);
    dst_key_t *key = nullptr;
    while (get_key(client, db, &rrsig, &keyset, &key)) {
      bool ok = verify(key, name, rds, &sigrdata, client);
      dst_key_free(&key);
      if (ok) {
        dns_rdataset_disassociate(&keyset);
        mark_secure(client, db, name, &rrsig, rds, sig);
        return true;
      }
    }
    if (dns_rdataset_isassociated(&keyset)) dns_rdataset_disassociate(&keyset);
  }
  return false;
}

// The NSEC3 record matching (exact) or covering the hash of name; with closest,
// walks up over opt-out spans to the closest provable encloser, written there.
static void query_findclosestnsec3(const dns_name_t *name, dns_db_t *db,
                                   dns_dbversion_t *version, ns_client_t *client,
                                   dns_rdataset_t *rds, dns_rdataset_t *sig, dns_name_t *fname,
                                   bool exact, dns_name_t *closest) {
  uint8_t hash, flags;
  uint16_t iterations;
  unsigned char salt[256];
  size_t saltlen = sizeof(salt);
  if (dns_db_getnsec3parameters(db, version, &hash, &flags, &iterations, salt, &saltlen) !=
      UMO_R_SUCCESS)
    return;
  if (hash == 245) hash = 1;
  dns_fixedname_t mfixed;
  dns_name_t *m = dns_fixedname_init(&mfixed);
  if (dns_name_copy(name, m, nullptr) != UMO_R_SUCCESS) return;
  unsigned int skip = 0;
  unsigned int labels = dns_name_countlabels(name);
  for (;;) {
    dns_fixedname_t hfixed;
    dns_fixedname_init(&hfixed);
    if (dns_nsec3_hashname(&hfixed, nullptr, nullptr, m, dns_db_origin(db), hash, iterations,
                           salt, saltlen) != UMO_R_SUCCESS)
      return;
    umo_result_t result =
        dns_db_findext(db, dns_fixedname_name(&hfixed), version, dns_rdatatype_nsec3,
                       client->query.dboptions | DNS_DBFIND_FORCENSEC3, client->now, nullptr,
                       fname, nullptr, nullptr, rds, sig);
    if (result == DNS_R_NXDOMAIN) {
      if (!dns_rdataset_isassociated(rds)) return;
      dns_rdata_t rdata = DNS_RDATA_INIT;
      rdata_first(rds, &rdata);
      bool optout = rdata.length > 1 && (rdata.data[1] & 0x01) != 0;
      if (closest != nullptr && optout && skip + 1 < labels &&
          dns_name_issubdomain(m, dns_db_origin(db)) &&
          !dns_name_equal(m, dns_db_origin(db))) {
        dns_rdataset_disassociate(rds);
        if (sig != nullptr && dns_rdataset_isassociated(sig)) dns_rdataset_disassociate(sig);
        skip++;
        dns_fixedname_t sfixed;
        dns_name_t *shorter = dns_fixedname_init(&sfixed);
        dns_name_getlabelsequence(name, skip, labels - skip, shorter);
        RUNTIME_CHECK(dns_name_copy(shorter, m, nullptr) == UMO_R_SUCCESS);
        ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, UMO_LOG_DEBUG(3),
                      "looking for closest provable encloser");
        continue;
      }
      if (exact)
        ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, UMO_LOG_WARNING,
                      "expected a exact match NSEC3, got a covering record");
    } else if (result == UMO_R_SUCCESS) {
      if (!exact)
        ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, UMO_LOG_WARNING,
                      "expected covering NSEC3, got an exact match");
    } else {
      if (dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
      if (sig != nullptr && dns_rdataset_isassociated(sig)) dns_rdataset_disassociate(sig);
      return;
    }
    break;
  }
  if (closest != nullptr) RUNTIME_CHECK(dns_name_copy(m, closest, nullptr) == UMO_R_SUCCESS);
}

// The rightmost n labels of name into target.
static void rightmost(const dns_name_t *name, unsigned int n, dns_name_t *target) {
  unsigned int labels = dns_name_countlabels(name);
  if (n > labels) n = labels;
  dns_name_getlabelsequence(name, labels - n, n, target);
}

// "*" in front of name, into target (a fixed name).
static bool wildcard_of(const dns_name_t *name, dns_name_t *target) {
  return dns_name_concatenate(dns_wildcardname, name, target, nullptr) == UMO_R_SUCCESS;
}

// Proof that name does not exist and, unless positive, that no wildcard could
// have matched it (for NSEC3 with nodata: the wildcard's own record).
static void query_addwildcardproof(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                                   const dns_name_t *qname, bool positive, bool nodata) {
  unsigned int options = client->query.dboptions | DNS_DBFIND_NOWILD;
  dns_fixedname_t nfixed, wfixed;
  dns_name_t *name = dns_fixedname_init(&nfixed);
  dns_name_t *wname = dns_fixedname_init(&wfixed);
  if (dns_name_copy(qname, name, nullptr) != UMO_R_SUCCESS) return;
  for (int pass = 0; pass < 2; pass++) {
    bool have_wname = false;
    dns_name_t *fname = query_newname(client);
    dns_rdataset_t *rds = query_newrdataset(client);
    dns_rdataset_t *sig = query_newrdataset(client);
    if (fname == nullptr || rds == nullptr || sig == nullptr) {
      query_releasename(client, &fname);
      query_putrdataset(client, &rds);
      query_putrdataset(client, &sig);
      return;
    }
    dns_dbnode_t *node = nullptr;
    umo_result_t result = dns_db_findext(db, name, version, dns_rdatatype_nsec, options, 0,
                                         &node, fname, nullptr, nullptr, rds, sig);
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (!dns_rdataset_isassociated(rds)) {
      // NSEC3: closest encloser, next closer name, then the wildcard.
      dns_fixedname_t cfixed, sfixed;
      dns_name_t *cname = dns_fixedname_init(&cfixed);
      dns_name_t *scratch = dns_fixedname_init(&sfixed);
      RUNTIME_CHECK(dns_name_copy(name, cname, nullptr) == UMO_R_SUCCESS);
      while (result == DNS_R_NXDOMAIN && dns_name_countlabels(cname) > 1) {
        dns_fixedname_t pfixed;
        dns_name_t *parent = dns_fixedname_init(&pfixed);
        rightmost(cname, dns_name_countlabels(cname) - 1, parent);
        RUNTIME_CHECK(dns_name_copy(parent, cname, nullptr) == UMO_R_SUCCESS);
        dns_rdataset_t r1, r2;
        dns_rdataset_init(&r1);
        dns_rdataset_init(&r2);
        result = dns_db_findext(db, cname, version, dns_rdatatype_nsec, options, 0, nullptr,
                                scratch, nullptr, nullptr, &r1, &r2);
        if (dns_rdataset_isassociated(&r1)) dns_rdataset_disassociate(&r1);
        if (dns_rdataset_isassociated(&r2)) dns_rdataset_disassociate(&r2);
      }
      do {
        query_findclosestnsec3(cname, db, nullptr, client, rds, sig, fname, true, cname);
        if (!dns_rdataset_isassociated(rds)) break;
        if (!positive) query_addrrset(client, &fname, &rds, &sig, DNS_SECTION_AUTHORITY);
        fixfname(client, &fname);
        fixrdataset(client, &rds);
        fixrdataset(client, &sig);
        if (fname == nullptr || rds == nullptr || sig == nullptr) break;
        dns_fixedname_t xfixed;
        dns_name_t *next = dns_fixedname_init(&xfixed);
        rightmost(name, dns_name_countlabels(cname) + 1, next);
        query_findclosestnsec3(next, db, version, client, rds, sig, fname, false, nullptr);
        if (!dns_rdataset_isassociated(rds)) break;
        query_addrrset(client, &fname, &rds, &sig, DNS_SECTION_AUTHORITY);
        if (positive) break;
        fixfname(client, &fname);
        fixrdataset(client, &rds);
        fixrdataset(client, &sig);
        if (fname == nullptr || rds == nullptr || sig == nullptr) break;
        dns_fixedname_t wcfixed;
        dns_name_t *wc = dns_fixedname_init(&wcfixed);
        if (!wildcard_of(cname, wc)) break;
        query_findclosestnsec3(wc, db, version, client, rds, sig, fname, nodata, nullptr);
        if (!dns_rdataset_isassociated(rds)) break;
        query_addrrset(client, &fname, &rds, &sig, DNS_SECTION_AUTHORITY);
      } while (false);
      query_releasename(client, &fname);
      query_putrdataset(client, &rds);
      query_putrdataset(client, &sig);
      return;
    }
    if (result == DNS_R_NXDOMAIN) {
      bool stop = false;
      if (!positive) {
        dns_fixedname_t xfixed;
        dns_name_t *next = dns_fixedname_init(&xfixed);
        if (rdata_leadingname(rds, next)) {
          int order;
          unsigned int olabels = 0, nlabels = 0;
          (void)dns_name_fullcompare(name, fname, &order, &olabels);
          (void)dns_name_fullcompare(name, next, &order, &nlabels);
          if (nlabels == dns_name_countlabels(name)) {
            stop = true;
          } else {
            dns_fixedname_t sfixed;
            dns_name_t *suffix = dns_fixedname_init(&sfixed);
            rightmost(name, olabels > nlabels ? olabels : nlabels, suffix);
            have_wname = wildcard_of(suffix, wname);
          }
        }
      }
      if (!stop) query_addrrset(client, &fname, &rds, &sig, DNS_SECTION_AUTHORITY);
    }
    query_releasename(client, &fname);
    query_putrdataset(client, &rds);
    query_putrdataset(client, &sig);
    if (!have_wname) return;
    positive = true;
    if (dns_name_equal(wname, name)) return;
    RUNTIME_CHECK(dns_name_copy(wname, name, nullptr) == UMO_R_SUCCESS);
  }
}

// The NSEC or NSEC3 set proving a type absent at *namep; for a name matched by a
// wildcard, the proof that the name itself is absent and the wildcard's record.
static void query_addnxrrsetnsec(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                                 dns_name_t **namep, dns_rdataset_t **rdsp,
                                 dns_rdataset_t **sigp) {
  if (((*namep)->attributes & DNS_NAMEATTR_WILDCARD) == 0) {
    query_addrrset(client, namep, rdsp, sigp, DNS_SECTION_AUTHORITY);
    return;
  }
  if (sigp == nullptr || *sigp == nullptr || !dns_rdataset_isassociated(*sigp)) return;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  if (dns_rdataset_first(*sigp) != UMO_R_SUCCESS) return;
  dns_rdataset_current(*sigp, &rdata);
  if (rdata.length < 4) return;
  unsigned int labels = rdata.data[3];
  if (labels + 1 >= dns_name_countlabels(*namep)) return;
  query_addwildcardproof(client, db, version, client->query.qname, true, false);
  dns_name_t *fname = query_newname(client);
  if (fname == nullptr) return;
  dns_fixedname_t sfixed;
  dns_name_t *suffix = dns_fixedname_init(&sfixed);
  rightmost(*namep, labels + 1, suffix);
  RUNTIME_CHECK(dns_name_concatenate(dns_wildcardname, suffix, fname, nullptr) == UMO_R_SUCCESS);
  query_addrrset(client, &fname, rdsp, sigp, DNS_SECTION_AUTHORITY);
}

// The proofs a wildcard-derived cached RRset carries with it.
static void query_addnoqnameproof(ns_client_t *client, dns_rdataset_t *rds) {
  dns_name_t *fname = query_newname(client);
  dns_rdataset_t *neg = query_newrdataset(client);
  dns_rdataset_t *negsig = query_newrdataset(client);
  if (fname != nullptr && neg != nullptr && negsig != nullptr) {
    RUNTIME_CHECK(dns_rdataset_getnoqname(rds, fname, neg, negsig) == UMO_R_SUCCESS);
    query_addrrset(client, &fname, &neg, &negsig, DNS_SECTION_AUTHORITY);
    if (rds->attributes & DNS_RDATASETATTR_CLOSEST) {
      fixfname(client, &fname);
      fixrdataset(client, &neg);
      fixrdataset(client, &negsig);
      if (fname != nullptr && neg != nullptr && negsig != nullptr) {
        RUNTIME_CHECK(dns_rdataset_getclosest(rds, fname, neg, negsig) == UMO_R_SUCCESS);
        query_addrrset(client, &fname, &neg, &negsig, DNS_SECTION_AUTHORITY);
      }
    }
  }
  query_releasename(client, &fname);
  query_putrdataset(client, &neg);
  query_putrdataset(client, &negsig);
}

// The DS set of a delegation, or the proof that it has none.
static void query_addds(ns_client_t *client, dns_db_t *db, dns_dbnode_t *node,
                        dns_dbversion_t *version, const dns_name_t *name) {
  dns_rdataset_t *rds = query_newrdataset(client);
  dns_rdataset_t *sig = query_newrdataset(client);
  dns_name_t *fname = nullptr;
  if (rds == nullptr || sig == nullptr) goto cleanup;
  {
    umo_result_t result = UMO_R_NOTFOUND;
    if (node != nullptr) {
      result = dns_db_findrdataset(db, node, version, dns_rdatatype_ds, 0, client->now, rds, sig);
      if (result == UMO_R_NOTFOUND)
        result =
            dns_db_findrdataset(db, node, version, dns_rdatatype_nsec, 0, client->now, rds, sig);
    }
    if ((result == UMO_R_SUCCESS || result == UMO_R_NOTFOUND) &&
        dns_rdataset_isassociated(rds) && dns_rdataset_isassociated(sig)) {
      dns_name_t *first = UMO_LIST_HEAD(client->message->sections[DNS_SECTION_AUTHORITY]);
      if (first != nullptr) {
        dns_rdataset_t *ns = nullptr;
        if (dns_message_findtype(first, dns_rdatatype_ns, 0, &ns) == UMO_R_SUCCESS) {
          UMO_LIST_APPEND(first->list, rds, link);
          UMO_LIST_APPEND(first->list, sig, link);
          rds = sig = nullptr;
        }
      }
      goto cleanup;
    }
  }
  if (!dns_db_iszone(db)) goto cleanup;
  {
    fname = query_newname(client);
    if (fname == nullptr) goto cleanup;
    fixrdataset(client, &rds);
    fixrdataset(client, &sig);
    dns_fixedname_t cfixed;
    dns_name_t *closest = dns_fixedname_init(&cfixed);
    query_findclosestnsec3(name, db, version, client, rds, sig, fname, true, closest);
    if (!dns_rdataset_isassociated(rds)) goto cleanup;
    query_addrrset(client, &fname, &rds, &sig, DNS_SECTION_AUTHORITY);
    if (!dns_name_equal(closest, name)) {
      dns_fixedname_t xfixed;
      dns_name_t *next = dns_fixedname_init(&xfixed);
      rightmost(name, dns_name_countlabels(closest) + 1, next);
      fixfname(client, &fname);
      fixrdataset(client, &rds);
      fixrdataset(client, &sig);
      if (fname == nullptr || rds == nullptr || sig == nullptr) goto cleanup;
      query_findclosestnsec3(next, db, version, client, rds, sig, fname, false, nullptr);
      if (dns_rdataset_isassociated(rds))
        query_addrrset(client, &fname, &rds, &sig, DNS_SECTION_AUTHORITY);
    }
  }
cleanup:
  query_releasename(client, &fname);
  query_putrdataset(client, &rds);
  query_putrdataset(client, &sig);
}

// The best NS set known for the query name, for answers that did not come from
// a zone.
static void query_addbestns(ns_client_t *client) {
  ns_query_t *q = &client->query;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr, *zdb = nullptr;
  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_name_t *fname = nullptr, *zfname = nullptr;
  dns_rdataset_t *rds = nullptr, *sig = nullptr, *zrds = nullptr, *zsig = nullptr;
  bool is_zone = false;
  umo_result_t result;
  if (query_getdb(client, q->qname, dns_rdatatype_ns, 0, &zone, &db, &version, &is_zone) !=
      UMO_R_SUCCESS)
    return;
  for (;;) {
    fname = query_newname(client);
    rds = query_newrdataset(client);
    if (fname == nullptr || rds == nullptr) goto cleanup;
    if (wantdnssec(client) || !is_zone) {
      sig = query_newrdataset(client);
      if (sig == nullptr) goto cleanup;
    }
    if (is_zone) {
      result = dns_db_findext(db, q->qname, version, dns_rdatatype_ns, q->dboptions, client->now,
                              &node, fname, nullptr, nullptr, rds, sig);
      if (result != DNS_R_DELEGATION) goto cleanup;
      if ((q->attributes & QF_MAY_USE_CACHE) && client->view->cachedb != nullptr) {
        zdb = db;
        db = nullptr;
        zfname = fname;
        fname = nullptr;
        zrds = rds;
        zsig = sig;
        rds = sig = nullptr;
        dns_db_detachnode(zdb, &node);
        dns_db_attach(client->view->cachedb, &db);
        is_zone = false;
        continue;
      }
      break;
    }
    result = dns_db_findzonecut(db, q->qname, q->dboptions, client->now, &node, fname, rds, sig);
    if (result == UMO_R_SUCCESS) {
      if (zfname != nullptr && !dns_name_issubdomain(fname, zfname)) result = UMO_R_NOTFOUND;
    }
    if (result != UMO_R_SUCCESS) {
      if (zfname == nullptr) goto cleanup;
      query_releasename(client, &fname);
      query_putrdataset(client, &rds);
      query_putrdataset(client, &sig);
      fname = zfname;
      rds = zrds;
      sig = zsig;
      zfname = nullptr;
      zrds = zsig = nullptr;
    }
    break;
  }
  if ((rds->trust == dns_trust_pending_answer || rds->trust == dns_trust_pending_additional ||
       (sig != nullptr && dns_rdataset_isassociated(sig) &&
        (sig->trust == dns_trust_pending_answer || sig->trust == dns_trust_pending_additional))) &&
      !validate(client, db, fname, rds, sig) && (q->dboptions & DNS_DBFIND_PENDINGOK) == 0)
    goto cleanup;
  if ((rds->trust == dns_trust_glue ||
       (sig != nullptr && dns_rdataset_isassociated(sig) && sig->trust == dns_trust_glue)) &&
      !validate(client, db, fname, rds, sig) && (q->attributes & QF_SECURE) && wantdnssec(client))
    goto cleanup;
  if ((q->attributes & QF_SECURE) && (wantdnssec(client) || q->ad_requested) &&
      (rds->trust != dns_trust_secure ||
       (sig != nullptr && dns_rdataset_isassociated(sig) && sig->trust != dns_trust_secure)))
    goto cleanup;
  if (!wantdnssec(client)) query_putrdataset(client, &sig);
  query_addrrset(client, &fname, &rds, &sig, DNS_SECTION_AUTHORITY);
cleanup:
  query_putrdataset(client, &rds);
  query_putrdataset(client, &sig);
  query_putrdataset(client, &zrds);
  query_putrdataset(client, &zsig);
  query_releasename(client, &fname);
  query_releasename(client, &zfname);
  if (node != nullptr) dns_db_detachnode(db, &node);
  if (db != nullptr) dns_db_detach(&db);
  if (zdb != nullptr) dns_db_detach(&zdb);
  if (zone != nullptr) dns_zone_detach(&zone);
}

// --- Policy hooks -----------------------------------------------------------------------
// The places where rate limiting, response-policy rewriting, DNS64, AAAA
// filtering and NXDOMAIN redirection act on a lookup. Those services are not
// wired in yet, so each entry point leaves the outcome as it is.

enum hook_action { HOOK_CONTINUE, HOOK_DONE };

static hook_action query_rrl_hook(ns_client_t *client, umo_result_t result) {
  (void)client;
  (void)result;
  return HOOK_CONTINUE;
}

static hook_action query_rpz_hook(ns_client_t *client, umo_result_t *resultp) {
  (void)client;
  (void)resultp;
  return HOOK_CONTINUE;
}

// Whether the view's DNS64 prefixes would synthesise for this AAAA miss.
static bool query_dns64_applies(ns_client_t *client, dns_rdatatype_t qtype) {
  (void)client;
  (void)qtype;
  return false;
}

// Whether AAAA records should be left out for this IPv4 client.
static bool query_filter_aaaa(ns_client_t *client) {
  (void)client;
  return false;
}

// Whether the view's redirect zone answers this NXDOMAIN.
static bool query_redirect(ns_client_t *client, dns_rdatatype_t qtype) {
  (void)client;
  (void)qtype;
  return false;
}

static void warn_rfc1918(ns_client_t *client, const dns_name_t *fname, dns_rdataset_t *rds) {
  (void)client;
  (void)fname;
  (void)rds;
}

static void query_resume(umo_task_t *task, umo_event_t *event);

// The client's task is shutting down: a waiting query gives up its fetch, whose
// event then ends the request without a reply. Registered after the client's
// own shutdown action, so it runs first, while the client surely exists.
static void query_shutdown(umo_task_t *task, umo_event_t *event) {
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  (void)task;
  umo_event_free(&event);
  ns_query_cancel(client);
}

// Takes the recursion quota at the first fetch of a request. Past the soft
// limit the query goes on and the oldest recursing query is canceled; at the
// hard limit this query fails as well.
static umo_result_t query_takequota(ns_client_t *client) {
  ns_query_t *q = &client->query;
  umo_quota_t *quota = &ns_g_server->recursionquota;
  umo_result_t result = umo_quota_attach(quota, &q->recursionquota);
  if (result == UMO_R_SOFTQUOTA) {
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    if (last_softquota.exchange(now) != now)
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, UMO_LOG_WARNING,
                    "recursive-clients soft limit exceeded (%d/%d/%d), aborting oldest query",
                    static_cast<int>(quota->used.load()), static_cast<int>(quota->soft.load()),
                    static_cast<int>(quota->max.load()));
    query_killoldest(client);
    result = UMO_R_SUCCESS;
  } else if (result != UMO_R_SUCCESS) {
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    if (last_hardquota.exchange(now) != now)
      ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, UMO_LOG_WARNING,
                    "no more recursive clients (%d/%d/%d): %s",
                    static_cast<int>(quota->used.load()), static_cast<int>(quota->soft.load()),
                    static_cast<int>(quota->max.load()), umo_result_totext(result));
    query_killoldest(client);
    return result;
  }
  // The other UDP clients of the interface read the same socket, so the
  // interface keeps receiving while this one waits for its fetch.
  query_recursing(client);
  return UMO_R_SUCCESS;
}

// Starts a resolver fetch for qname/qtype, from the delegation (qdomain and its
// NS set) when given, else from what the resolver finds itself. On success the
// query's fetch holds it, the two record sets belong to the fetch, and the
// caller sets QF_RECURSING; query_resume continues when the fetch is done.
static umo_result_t query_recurse(ns_client_t *client, dns_rdatatype_t qtype,
                                  const dns_name_t *qname, const dns_name_t *qdomain,
                                  dns_rdataset_t *nameservers, bool resuming) {
  ns_query_t *q = &client->query;
  dns_resolver_t *res = client->view->resolver;
  // A client without a task (detached) has nowhere to receive the fetch's event.
  if (res == nullptr || client->task == nullptr || ns_g_server == nullptr) return DNS_R_SERVFAIL;
  if (!resuming) inc_stats(client, kQryRecursion);
  if (!q->shutdownhook && umo_task_onshutdown(client->task, query_shutdown, client) == UMO_R_SUCCESS)
    q->shutdownhook = true;
  if (q->recursionquota == nullptr) {
    umo_result_t result = query_takequota(client);
    if (result != UMO_R_SUCCESS) return result;
  }
  REQUIRE(nameservers == nullptr || nameservers->type == dns_rdatatype_ns);
  {
    std::lock_guard<std::mutex> g(q->fetchlock);
    REQUIRE(q->fetch == nullptr);
  }
  dns_rdataset_t *rdataset = query_newrdataset(client);
  if (rdataset == nullptr) return UMO_R_NOMEMORY;
  dns_rdataset_t *sigrdataset = nullptr;
  if (wantdnssec(client)) {
    sigrdataset = query_newrdataset(client);
    if (sigrdataset == nullptr) {
      query_putrdataset(client, &rdataset);
      return UMO_R_NOMEMORY;
    }
  }
  const umo_sockaddr_t *peer =
      (client->attributes & NS_CLIENTATTR_TCP) ? nullptr : &client->peeraddr;
  // The client must outlive the fetch: its task's shutdown waits for this
  // count to drop back, which query_resume does when the event comes.
  client->nctls++;
  std::lock_guard<std::mutex> g(q->fetchlock);
  dns_fetch_t *fetch = nullptr;
  umo_result_t result = dns_resolver_createfetch2(
      res, qname, qtype, qdomain, nameservers, nullptr, peer, client->message->id,
      q->fetchoptions, client->task, query_resume, client, rdataset, sigrdataset, &fetch);
  if (result != UMO_R_SUCCESS) {
    client->nctls--;
    query_putrdataset(client, &rdataset);
    query_putrdataset(client, &sigrdataset);
    return result;
  }
  q->fetch = fetch;
  // While this client waits, another reads its socket.
  (void)ns_client_replace(client);
  return UMO_R_SUCCESS;
}

// --- The state machine ---------------------------------------------------------------------

namespace {

enum step { STEP_LOOKUP, STEP_AUTHORITY, STEP_CLEANUP };

struct qctx {
  ns_client_t *client;
  dns_fetchevent_t *event;
  dns_rdatatype_t qtype;
  dns_rdatatype_t type;
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_dbversion_t *version = nullptr;
  dns_zone_t *zone = nullptr;
  // db and zone are the request's authdb and authzone, not references of their own.
  bool borrowed = false;
  bool is_zone = false;
  bool is_staticstub_zone = false;
  bool authoritative = false;
  dns_name_t *fname = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  dns_rdataset_t *sigrdataset = nullptr;
  dns_db_t *zdb = nullptr;
  dns_name_t *zfname = nullptr;
  dns_rdataset_t *zrdataset = nullptr;
  dns_rdataset_t *zsigrdataset = nullptr;
  dns_dbversion_t *zversion = nullptr;
  unsigned int options = 0;
  bool want_restart = false;
  bool need_wildcardproof = false;
  dns_fixedname_t wildcardfixed;
  dns_name_t *wildcardname = nullptr;
  bool empty_wild = false;
  bool resuming = false;
  umo_result_t result = UMO_R_SUCCESS;
  umo_result_t eresult = UMO_R_SUCCESS;
  int line = -1;
};

}  // namespace

static step query_error_exit(qctx &ctx, umo_result_t r, int line) {
  ctx.eresult = r;
  ctx.want_restart = false;
  ctx.line = line;
  return STEP_CLEANUP;
}
#define ERROR_EXIT(ctx, r) query_error_exit((ctx), (r), __LINE__)

static void qnamereplace(ns_client_t *client, dns_name_t *name) {
  std::lock_guard<std::mutex> g(client->query.fetchlock);
  client->query.qname = name;
}

// Gives the pass references of its own to db and zone (before either is swapped
// or dropped).
static void own_refs(qctx &ctx) {
  if (!ctx.borrowed) return;
  dns_db_t *db = ctx.db;
  dns_zone_t *zone = ctx.zone;
  ctx.db = nullptr;
  ctx.zone = nullptr;
  if (db != nullptr) dns_db_attach(db, &ctx.db);
  if (zone != nullptr) dns_zone_attach(zone, &ctx.zone);
  ctx.borrowed = false;
}

static void release_lookup(qctx &ctx) {
  ns_client_t *client = ctx.client;
  query_putrdataset(client, &ctx.rdataset);
  query_putrdataset(client, &ctx.sigrdataset);
  query_releasename(client, &ctx.fname);
  if (ctx.node != nullptr) dns_db_detachnode(ctx.db, &ctx.node);
}

static void release_kept_delegation(qctx &ctx) {
  ns_client_t *client = ctx.client;
  query_putrdataset(client, &ctx.zrdataset);
  query_putrdataset(client, &ctx.zsigrdataset);
  query_releasename(client, &ctx.zfname);
  if (ctx.zdb != nullptr) dns_db_detach(&ctx.zdb);
  ctx.zversion = nullptr;
}

static void wildcard_rule(qctx &ctx) {
  if (wantdnssec(ctx.client) && ctx.fname != nullptr &&
      (ctx.fname->attributes & DNS_NAMEATTR_WILDCARD)) {
    ctx.wildcardname = dns_fixedname_init(&ctx.wildcardfixed);
    RUNTIME_CHECK(dns_name_copy(ctx.fname, ctx.wildcardname, nullptr) == UMO_R_SUCCESS);
    ctx.need_wildcardproof = true;
  }
}

static step nodata_proof(qctx &ctx);

// Every record set of the node (ANY, and RRSIG or SIG questions).
static step answer_any(qctx &ctx) {
  ns_client_t *client = ctx.client;
  dns_message_t *msg = client->message;
  dns_rdatasetiter_t *it = nullptr;
  if (dns_db_allrdatasets(ctx.db, ctx.node, ctx.version, 0, &it) != UMO_R_SUCCESS)
    return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
  bool zone_secure = ctx.is_zone && dns_db_issecure(ctx.db);
  // The found name is the owner of everything added.
  dns_name_t *owner = nullptr;
  bool owner_added = false;
  if (dns_message_findname(msg, DNS_SECTION_ANSWER, ctx.fname, 0, 0, &owner, nullptr) ==
      DNS_R_NXDOMAIN) {
    owner = ctx.fname;
    owner_added = true;
    dns_message_addname(msg, owner, DNS_SECTION_ANSWER);
    ctx.fname = nullptr;
  }
  unsigned int n = 0;
  umo_result_t result;
  for (result = dns_rdatasetiter_first(it); result == UMO_R_SUCCESS;
       result = dns_rdatasetiter_next(it)) {
    dns_rdataset_t *rds = query_newrdataset(client);
    if (rds == nullptr) break;
    dns_rdatasetiter_current(it, rds);
    bool take = false;
    if (ctx.is_zone && ctx.qtype == dns_rdatatype_any && !zone_secure &&
        dns_rdatatype_isdnssec(rds->type))
      take = false;
    else if ((ctx.qtype == dns_rdatatype_any || rds->type == ctx.qtype) && rds->type != 0)
      take = true;
    // Signature and proof types go only to clients that asked for DNSSEC.
    if (take && ctx.qtype == dns_rdatatype_any && !wantdnssec(client) &&
        (rds->type == dns_rdatatype_rrsig || rds->type == dns_rdatatype_nsec ||
         rds->type == dns_rdatatype_nsec3))
      take = false;
    dns_rdataset_t *dup = nullptr;
    if (take && dns_message_findtype(owner, rds->type, rds->covers, &dup) == UMO_R_SUCCESS)
      take = false;
    if (!take) {
      query_putrdataset(client, &rds);
      continue;
    }
    if (rds->trust != dns_trust_secure) client->query.attributes &= ~QF_SECURE;
    bool noqname = (rds->attributes & DNS_RDATASETATTR_NOQNAME) && wantdnssec(client);
    query_addrdataset(client, owner, rds);
    if (noqname) query_addnoqnameproof(client, rds);
    n++;
  }
  bool walked = result == UMO_R_NOMORE;
  dns_rdatasetiter_destroy(&it);
  if (n == 0 && owner_added) {
    dns_message_removename(msg, owner, DNS_SECTION_ANSWER);
    ctx.fname = owner;
  }
  if (n > 0) {
    if (!walked) return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
    return STEP_AUTHORITY;
  }
  if (walked && (ctx.qtype == dns_rdatatype_rrsig || ctx.qtype == dns_rdatatype_sig)) {
    if (!ctx.is_zone) {
      ctx.authoritative = false;
      client->attributes &= ~NS_CLIENTATTR_RA;
      return STEP_AUTHORITY;
    }
    if (ctx.qtype == dns_rdatatype_rrsig && zone_secure) {
      char namebuf[1024];
      dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
      ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, UMO_LOG_WARNING,
                    "missing signature for %s", namebuf);
    }
    fixfname(client, &ctx.fname);
    if (ctx.fname == nullptr) return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
    RUNTIME_CHECK(dns_name_copy(client->query.qname, ctx.fname, nullptr) == UMO_R_SUCCESS);
    if (ctx.rdataset != nullptr && dns_rdataset_isassociated(ctx.rdataset))
      dns_rdataset_disassociate(ctx.rdataset);
    return nodata_proof(ctx);
  }
  return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
}

static step answer_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  wildcard_rule(ctx);
  (void)query_filter_aaaa(client);
  if (ctx.type == dns_rdatatype_any) return answer_any(ctx);
  if (query_dns64_applies(client, ctx.qtype)) {
    // Synthesis would take over here; with no prefixes nothing changes.
  }
  dns_rdataset_t *noqname = nullptr;
  if ((ctx.rdataset->attributes & DNS_RDATASETATTR_NOQNAME) && wantdnssec(client))
    noqname = ctx.rdataset;
  if (ctx.is_zone && ctx.qtype == dns_rdatatype_ns && dns_name_countlabels(client->query.qname) == 1)
    client->query.attributes &= ~QF_OMIT_ADDITIONAL;
  query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, DNS_SECTION_ANSWER);
  if (noqname != nullptr && ctx.rdataset == nullptr) query_addnoqnameproof(client, noqname);
  return STEP_AUTHORITY;
}

static step cname_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  dns_rdataset_t *trdataset = ctx.rdataset;
  wildcard_rule(ctx);
  bool noqname = (trdataset->attributes & DNS_RDATASETATTR_NOQNAME) && wantdnssec(client);
  query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, DNS_SECTION_ANSWER);
  if (noqname && ctx.rdataset == nullptr) query_addnoqnameproof(client, trdataset);
  client->query.attributes |= QF_PARTIAL_ANSWER;
  dns_name_t target;
  dns_name_init(&target, nullptr);
  if (!rdata_leadingname(trdataset, &target)) return STEP_CLEANUP;
  dns_name_t *tname = ns_client_newname(client, &target);
  if (tname == nullptr) return STEP_CLEANUP;
  qnamereplace(client, tname);
  ctx.want_restart = true;
  if ((client->query.attributes & QF_RD_SET) == 0) ctx.options |= DBSEL_SILENT;
  return STEP_AUTHORITY;
}

static step dname_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  int order;
  unsigned int nlabels = 0;
  dns_namereln_t reln = dns_name_fullcompare(q->qname, ctx.fname, &order, &nlabels);
  INSIST(reln == dns_namereln_subdomain);
  dns_rdataset_t *trdataset = ctx.rdataset;
  wildcard_rule(ctx);
  // The DNAME's owner name goes to the reply (or back to the message) here, so
  // the found name is cleared and never given back a second time.
  query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, DNS_SECTION_ANSWER);
  INSIST(ctx.fname == nullptr);
  q->attributes |= QF_PARTIAL_ANSWER;
  dns_name_t target;
  dns_name_init(&target, nullptr);
  if (!rdata_leadingname(trdataset, &target)) return STEP_CLEANUP;
  dns_fixedname_t pfixed;
  dns_name_t *prefix = dns_fixedname_init(&pfixed);
  dns_name_split(q->qname, nlabels, prefix, nullptr);
  dns_name_t *newname = query_newname(client);
  if (newname == nullptr) return STEP_CLEANUP;
  umo_result_t result = dns_name_concatenate(prefix, &target, newname, nullptr);
  if (result != UMO_R_SUCCESS) {
    query_releasename(client, &newname);
    if (result == DNS_R_NAMETOOLONG) client->message->rcode = dns_rcode_yxdomain;
    return STEP_CLEANUP;
  }
  if (query_add_cname(client, q->qname, newname, trdataset->trust, trdataset->ttl) !=
      UMO_R_SUCCESS) {
    query_releasename(client, &newname);
    return STEP_CLEANUP;
  }
  qnamereplace(client, newname);
  ctx.want_restart = true;
  if ((q->attributes & QF_RD_SET) == 0) ctx.options |= DBSEL_SILENT;
  return STEP_AUTHORITY;
}

static step referral_from_zone(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  dns_fixedname_t fixed;
  dns_name_t *cut = dns_fixedname_init(&fixed);
  RUNTIME_CHECK(dns_name_copy(ctx.fname, cut, nullptr) == UMO_R_SUCCESS);
  q->gluedb = ctx.db;
  q->isreferral = true;
  q->attributes &= ~QF_OMIT_ADDITIONAL;
  query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, DNS_SECTION_AUTHORITY);
  q->gluedb = nullptr;
  if (wantdnssec(client)) query_addds(client, ctx.db, ctx.node, ctx.version, cut);
  return STEP_CLEANUP;
}

static step notfound_step(qctx &ctx);

static step delegation_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  own_refs(ctx);
  ctx.authoritative = false;
  if (ctx.is_zone) {
    // DS for a child zone served here too.
    if ((q->attributes & QF_MAY_RECURSE) == 0 && (ctx.options & DBSEL_NOT_EXACT) &&
        ctx.qtype == dns_rdatatype_ds) {
      dns_zone_t *tzone = nullptr;
      dns_db_t *tdb = nullptr;
      dns_dbversion_t *tversion = nullptr;
      umo_result_t r = query_getzonedb(client, q->qname, ctx.qtype, DBSEL_PARTIAL_OK, &tzone, &tdb,
                                       &tversion);
      if (r == UMO_R_SUCCESS) {
        ctx.options &= ~DBSEL_NOT_EXACT;
        release_lookup(ctx);
        dns_db_detach(&ctx.db);
        if (ctx.zone != nullptr) dns_zone_detach(&ctx.zone);
        ctx.zone = tzone;
        ctx.db = tdb;
        ctx.version = tversion;
        ctx.authoritative = true;
        return STEP_LOOKUP;
      }
      if (tzone != nullptr) dns_zone_detach(&tzone);
      if (tdb != nullptr) dns_db_detach(&tdb);
    }
    if ((q->attributes & QF_MAY_USE_CACHE) && (q->attributes & QF_MAY_RECURSE) &&
        client->view->cachedb != nullptr) {
      // The cache may know a deeper delegation, or the answer itself.
      ctx.zdb = ctx.db;
      ctx.db = nullptr;
      ctx.zfname = ctx.fname;
      ctx.fname = nullptr;
      ctx.zrdataset = ctx.rdataset;
      ctx.zsigrdataset = ctx.sigrdataset;
      ctx.rdataset = ctx.sigrdataset = nullptr;
      ctx.zversion = ctx.version;
      ctx.version = nullptr;
      if (ctx.node != nullptr) dns_db_detachnode(ctx.zdb, &ctx.node);
      dns_db_attach(client->view->cachedb, &ctx.db);
      ctx.is_zone = false;
      return STEP_LOOKUP;
    }
    return referral_from_zone(ctx);
  }

  // From the cache.
  bool use_zone = false;
  if (ctx.zfname != nullptr &&
      (!dns_name_issubdomain(ctx.fname, ctx.zfname) ||
       (ctx.is_staticstub_zone && dns_name_equal(ctx.fname, ctx.zfname)))) {
    use_zone = true;
    query_releasename(client, &ctx.fname);
    query_putrdataset(client, &ctx.rdataset);
    query_putrdataset(client, &ctx.sigrdataset);
    ctx.fname = ctx.zfname;
    ctx.rdataset = ctx.zrdataset;
    ctx.sigrdataset = ctx.zsigrdataset;
    ctx.zfname = nullptr;
    ctx.zrdataset = ctx.zsigrdataset = nullptr;
    ctx.version = ctx.zversion;
  }
  if (q->attributes & QF_MAY_RECURSE) {
    umo_result_t r;
    if (dns_rdatatype_atparent(ctx.type))
      r = query_recurse(client, ctx.qtype, q->qname, nullptr, nullptr, ctx.resuming);
    else
      r = query_recurse(client, ctx.qtype, q->qname, ctx.fname, ctx.rdataset, ctx.resuming);
    if (r == UMO_R_SUCCESS) {
      q->attributes |= QF_RECURSING;
      return STEP_CLEANUP;
    }
    if (r == DNS_R_DUPLICATE || r == DNS_R_DROP) return ERROR_EXIT(ctx, r);
    return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
  }
  // A referral from what is known.
  dns_fixedname_t fixed;
  dns_name_t *cut = dns_fixedname_init(&fixed);
  RUNTIME_CHECK(dns_name_copy(ctx.fname, cut, nullptr) == UMO_R_SUCCESS);
  q->attributes |= QF_CACHE_GLUE_OK;
  q->gluedb = ctx.zdb;
  q->isreferral = true;
  q->attributes &= ~QF_OMIT_ADDITIONAL;
  query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, DNS_SECTION_AUTHORITY);
  q->gluedb = nullptr;
  q->attributes &= ~QF_CACHE_GLUE_OK;
  if (wantdnssec(client)) {
    if (use_zone && ctx.zdb != nullptr) {
      dns_dbnode_t *znode = nullptr;
      if (dns_db_findnode(ctx.zdb, cut, false, &znode) == UMO_R_SUCCESS) {
        query_addds(client, ctx.zdb, znode, ctx.version, cut);
        dns_db_detachnode(ctx.zdb, &znode);
      }
    } else {
      query_addds(client, ctx.db, ctx.node, ctx.version, cut);
    }
  }
  return STEP_CLEANUP;
}

static step notfound_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  own_refs(ctx);
  if (ctx.node != nullptr) dns_db_detachnode(ctx.db, &ctx.node);
  dns_db_detach(&ctx.db);
  umo_result_t result = UMO_R_FAILURE;
  if (client->view->hints != nullptr) {
    dns_db_attach(client->view->hints, &ctx.db);
    if (dns_rdataset_isassociated(ctx.rdataset)) dns_rdataset_disassociate(ctx.rdataset);
    if (ctx.sigrdataset != nullptr && dns_rdataset_isassociated(ctx.sigrdataset))
      dns_rdataset_disassociate(ctx.sigrdataset);
    result = dns_db_findext(ctx.db, dns_rootname, nullptr, dns_rdatatype_ns, 0, client->now,
                            &ctx.node, ctx.fname, nullptr, nullptr, ctx.rdataset,
                            ctx.sigrdataset);
  }
  if (result == UMO_R_SUCCESS) return delegation_step(ctx);
  query_putrdataset(client, &ctx.rdataset);
  query_putrdataset(client, &ctx.sigrdataset);
  if (ctx.node != nullptr) dns_db_detachnode(ctx.db, &ctx.node);
  if (q->attributes & QF_MAY_RECURSE) {
    umo_result_t r = query_recurse(client, ctx.qtype, q->qname, nullptr, nullptr, ctx.resuming);
    if (r == UMO_R_SUCCESS) {
      q->attributes |= QF_RECURSING;
      return STEP_CLEANUP;
    }
    if (r == DNS_R_DUPLICATE || r == DNS_R_DROP) return ERROR_EXIT(ctx, r);
  }
  return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
}

// The no-data answer: its proofs and the zone's SOA.
static step nodata_proof(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  bool dnssec = wantdnssec(client);
  if (ctx.rdataset == nullptr) ctx.rdataset = query_newrdataset(client);
  if (ctx.rdataset == nullptr) return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
  if (!dns_rdataset_isassociated(ctx.rdataset) && dnssec) {
    if (ctx.fname != nullptr && (ctx.fname->attributes & DNS_NAMEATTR_WILDCARD)) {
      query_releasename(client, &ctx.fname);
      query_addwildcardproof(client, ctx.db, ctx.version, q->qname, false, true);
    } else {
      if (ctx.sigrdataset == nullptr) ctx.sigrdataset = query_newrdataset(client);
      if (ctx.fname == nullptr) ctx.fname = query_newname(client);
      if (ctx.sigrdataset == nullptr || ctx.fname == nullptr)
        return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
      dns_fixedname_t ffixed;
      dns_name_t *found = dns_fixedname_init(&ffixed);
      query_findclosestnsec3(q->qname, ctx.db, ctx.version, client, ctx.rdataset,
                             ctx.sigrdataset, ctx.fname, true, found);
      if (dns_rdataset_isassociated(ctx.rdataset) && !dns_name_equal(found, q->qname) &&
          (!ns_g_nonearest || ctx.qtype == dns_rdatatype_ds)) {
        query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset,
                       DNS_SECTION_AUTHORITY);
        dns_fixedname_t xfixed;
        dns_name_t *next = dns_fixedname_init(&xfixed);
        rightmost(q->qname, dns_name_countlabels(found) + 1, next);
        fixfname(client, &ctx.fname);
        fixrdataset(client, &ctx.rdataset);
        fixrdataset(client, &ctx.sigrdataset);
        if (ctx.fname == nullptr || ctx.rdataset == nullptr || ctx.sigrdataset == nullptr)
          return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
        query_findclosestnsec3(next, ctx.db, ctx.version, client, ctx.rdataset,
                               ctx.sigrdataset, ctx.fname, false, nullptr);
      }
    }
  }
  bool proof = dns_rdataset_isassociated(ctx.rdataset);
  if (!proof) query_releasename(client, &ctx.fname);
  umo_result_t r = query_addsoa(client, ctx.db, ctx.version, kNoTTLCap, proof);
  if (r != UMO_R_SUCCESS) return ERROR_EXIT(ctx, r);
  if (dnssec && proof && ctx.fname != nullptr)
    query_addnxrrsetnsec(client, ctx.db, ctx.version, &ctx.fname, &ctx.rdataset,
                         &ctx.sigrdataset);
  return STEP_CLEANUP;
}

static step nodata_step(qctx &ctx) {
  // A AAAA miss that DNS64 would retry for A records is left to that module.
  (void)query_dns64_applies(ctx.client, ctx.qtype);
  return nodata_proof(ctx);
}

static step nxdomain_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  if (ctx.result == DNS_R_EMPTYWILD) ctx.empty_wild = true;
  if (ctx.result == DNS_R_NXDOMAIN && query_redirect(client, ctx.type)) return answer_step(ctx);
  bool proof = dns_rdataset_isassociated(ctx.rdataset);
  if (!proof) query_releasename(client, &ctx.fname);
  uint32_t ttl = kNoTTLCap;
  if (ctx.qtype == dns_rdatatype_soa && ctx.zone != nullptr && dns_zone_getzeronosoattl(ctx.zone))
    ttl = 0;
  umo_result_t r = query_addsoa(client, ctx.db, ctx.version, ttl, proof);
  if (r != UMO_R_SUCCESS) return ERROR_EXIT(ctx, r);
  if (wantdnssec(client)) {
    if (proof)
      query_addrrset(client, &ctx.fname, &ctx.rdataset, &ctx.sigrdataset, DNS_SECTION_AUTHORITY);
    query_addwildcardproof(client, ctx.db, ctx.version, client->query.qname, false, false);
  }
  client->message->rcode = ctx.empty_wild ? dns_rcode_noerror : dns_rcode_nxdomain;
  return STEP_CLEANUP;
}

static step ncache_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  if (ctx.result == DNS_R_NCACHENXDOMAIN && query_redirect(client, ctx.type))
    return answer_step(ctx);
  ctx.authoritative = false;
  if (ctx.result == DNS_R_NCACHENXDOMAIN) {
    client->message->rcode = dns_rcode_nxdomain;
    if (ctx.qtype == dns_rdatatype_ptr && client->message->rdclass == dns_rdataclass_in &&
        dns_name_countlabels(ctx.fname) == 7)
      warn_rfc1918(client, ctx.fname, ctx.rdataset);
  }
  if (ctx.fname != nullptr && dns_rdataset_isassociated(ctx.rdataset)) {
    if (ctx.rdataset->trust != dns_trust_secure) client->query.attributes &= ~QF_SECURE;
    dns_message_addname(client->message, ctx.fname, DNS_SECTION_AUTHORITY);
    UMO_LIST_APPEND(ctx.fname->list, ctx.rdataset, link);
    ctx.fname = nullptr;
    ctx.rdataset = nullptr;
  }
  return STEP_CLEANUP;
}

static step dispatch(qctx &ctx) {
  switch (ctx.result) {
    case UMO_R_SUCCESS:
      return answer_step(ctx);
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
      ctx.authoritative = false;
      return answer_step(ctx);
    case DNS_R_CNAME:
      return cname_step(ctx);
    case DNS_R_DNAME:
      return dname_step(ctx);
    case UMO_R_NOTFOUND:
      return notfound_step(ctx);
    case DNS_R_DELEGATION:
      return delegation_step(ctx);
    case DNS_R_NXRRSET:
    case DNS_R_EMPTYNAME:
      return nodata_step(ctx);
    case DNS_R_NXDOMAIN:
    case DNS_R_EMPTYWILD:
      return nxdomain_step(ctx);
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
      return ncache_step(ctx);
    default:
      return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
  }
}

static step lookup_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  ctx.fname = query_newname(client);
  ctx.rdataset = query_newrdataset(client);
  if (ctx.fname == nullptr || ctx.rdataset == nullptr) return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
  if (wantdnssec(client) && (!ctx.is_zone || dns_db_issecure(ctx.db))) {
    ctx.sigrdataset = query_newrdataset(client);
    if (ctx.sigrdataset == nullptr) return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
  }
  // A zone's node is needed only to list all its sets (ANY) or for the DNSSEC
  // records added to a referral; not taking it spares its reference.
  bool neednode = !ctx.is_zone || ctx.type == dns_rdatatype_any || wantdnssec(client);
  ctx.result = dns_db_findext(ctx.db, q->qname, ctx.version, ctx.type, q->dboptions, client->now,
                              neednode ? &ctx.node : nullptr, ctx.fname, nullptr, nullptr,
                              ctx.rdataset, ctx.sigrdataset);
  if (query_rrl_hook(client, ctx.result) == HOOK_DONE) return STEP_CLEANUP;
  if (query_rpz_hook(client, &ctx.result) == HOOK_DONE) return STEP_CLEANUP;
  return dispatch(ctx);
}

static step authority_step(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  if (!ctx.want_restart && (q->attributes & QF_OMIT_AUTHORITY) == 0) {
    if (ctx.is_zone) {
      if (!((ctx.qtype == dns_rdatatype_ns || ctx.qtype == dns_rdatatype_any) &&
            dns_name_equal(q->qname, dns_db_origin(ctx.db))))
        (void)query_addns(client, ctx.db, ctx.version);
    } else if (ctx.qtype != dns_rdatatype_ns) {
      query_releasename(client, &ctx.fname);
      query_addbestns(client);
    }
  }
  if (ctx.need_wildcardproof && dns_db_issecure(ctx.db))
    query_addwildcardproof(client, ctx.db, ctx.version, ctx.wildcardname, true, false);
  return STEP_CLEANUP;
}

// dns_rdatatype_atparent(type), from the attributes the query start looked up
// when type is the question's.
static bool type_atparent(const ns_query_t *q, dns_rdatatype_t type) {
  if (q->have_qtypeattrs && type == q->qtype)
    return (q->qtypeattrs & DNS_RDATATYPEATTR_ATPARENT) != 0;
  return dns_rdatatype_atparent(type);
}

// The restart point: database selection for the current query name.
static step restart_point(qctx &ctx) {
  ns_client_t *client = ctx.client;
  ns_query_t *q = &client->query;
  ctx.want_restart = false;
  ctx.authoritative = false;
  ctx.version = nullptr;
  ctx.need_wildcardproof = false;
  if (client->view->checknames &&
      !dns_rdata_checkowner(q->qname, client->message->rdclass, ctx.qtype, false)) {
    char namebuf[1024], typebuf[16], classbuf[16];
    dns_name_format(q->qname, namebuf, sizeof(namebuf));
    dns_rdatatype_format(ctx.qtype, typebuf, sizeof(typebuf));
    dns_rdataclass_format(client->message->rdclass, classbuf, sizeof(classbuf));
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, UMO_LOG_ERROR,
                  "check-names failure %s/%s/%s", namebuf, typebuf, classbuf);
    return ERROR_EXIT(ctx, DNS_R_REFUSED);
  }
  ctx.options &= DBSEL_SILENT;
  if (type_atparent(q, ctx.qtype) && dns_name_countlabels(q->qname) > 1)
    ctx.options |= DBSEL_NOT_EXACT;
  // The first pass's zone database becomes the request's authdb below, which
  // lives no longer than the database's version record: the record lends it.
  bool first = ctx.event == nullptr && q->restarts == 0;
  umo_result_t result = query_getdb(client, q->qname, ctx.qtype,
                                    ctx.options | (first ? DBSEL_LEND | DBSEL_PARKED : 0u),
                                    &ctx.zone, &ctx.db, &ctx.version, &ctx.is_zone);
  // ctx.db is lent when it came from a zone (the cache's is attached).
  bool lent = first && result == UMO_R_SUCCESS && ctx.is_zone;
  // DS held by a child zone served here when the parent is not.
  if ((result != UMO_R_SUCCESS || !ctx.is_zone) && (q->attributes & QF_MAY_RECURSE) == 0 &&
      (ctx.options & DBSEL_NOT_EXACT) && ctx.qtype == dns_rdatatype_ds) {
    dns_zone_t *tzone = nullptr;
    dns_db_t *tdb = nullptr;
    dns_dbversion_t *tversion = nullptr;
    umo_result_t r =
        query_getzonedb(client, q->qname, ctx.qtype, DBSEL_PARTIAL_OK, &tzone, &tdb, &tversion);
    if (r == UMO_R_SUCCESS) {
      ctx.options &= ~DBSEL_NOT_EXACT;
      // Not lent: only a zone's database is, and this replaces the cache's or nothing.
      if (ctx.db != nullptr) dns_db_detach(&ctx.db);
      if (ctx.zone != nullptr) dns_zone_detach(&ctx.zone);
      ctx.zone = tzone;
      ctx.db = tdb;
      ctx.version = tversion;
      ctx.is_zone = true;
      result = UMO_R_SUCCESS;
    } else {
      if (tzone != nullptr) dns_zone_detach(&tzone);
      if (tdb != nullptr) dns_db_detach(&tdb);
    }
  }
  if (result != UMO_R_SUCCESS) {
    if (result == DNS_R_REFUSED) {
      inc_stats(client, (q->attributes & QF_RD_SET) ? kRecQryRej : kAuthQryRej);
      if ((q->attributes & QF_PARTIAL_ANSWER) == 0) return ERROR_EXIT(ctx, DNS_R_REFUSED);
      return STEP_CLEANUP;
    }
    return ERROR_EXIT(ctx, DNS_R_SERVFAIL);
  }
  ctx.is_staticstub_zone =
      ctx.zone != nullptr && dns_zone_gettype(ctx.zone) == dns_zone_staticstub;
  ctx.authoritative = ctx.is_zone;
  if (first) {
    if (ctx.is_zone) {
      // The request keeps the references; this pass borrows them back.
      INSIST(q->authzone == nullptr && q->authdb == nullptr);
      q->authzone = ctx.zone;
      // The request keeps its own reference to the zone's counters: a
      // reconfiguration while it waits (for a fetch, say) replaces and frees the
      // zone's set.
      if (ctx.zone != nullptr)
        if (umo_stats_t *stats = dns_zone_getrequeststats(ctx.zone))
          umo_stats_attach(stats, &q->authstats);
      q->authdb = ctx.db;
      q->authdb_lent = lent;
      ctx.borrowed = true;
    }
    q->authdbset = true;
  }
  return STEP_LOOKUP;
}

static void cleanup_pass(qctx &ctx) {
  ns_client_t *client = ctx.client;
  release_lookup(ctx);
  if (ctx.borrowed) {
    ctx.db = nullptr;
    ctx.zone = nullptr;
    ctx.borrowed = false;
  }
  if (ctx.db != nullptr) dns_db_detach(&ctx.db);
  if (ctx.zone != nullptr) dns_zone_detach(&ctx.zone);
  release_kept_delegation(ctx);
  if (ctx.event != nullptr) {
    umo_event_t *ev = &ctx.event->ev;
    umo_event_free(&ev);
    ctx.event = nullptr;
  }
  if (client->query.restarts == 0 && !ctx.authoritative)
    client->message->flags &= ~DNS_MESSAGEFLAG_AA;
}

static umo_result_t query_find(ns_client_t *client, dns_fetchevent_t *event,
                               dns_rdatatype_t qtype) {
  ns_query_t *q = &client->query;
  qctx ctx;
  ctx.client = client;
  ctx.event = event;
  ctx.qtype = qtype;
  step next;
  if (event != nullptr) {
    // A fetch has come back: continue with its outcome as if the lookup had
    // just returned it.
    ctx.authoritative = false;
    ctx.qtype = event->qtype;
    ctx.db = event->db;
    event->db = nullptr;
    ctx.node = event->node;
    event->node = nullptr;
    ctx.rdataset = event->rdataset;
    ctx.sigrdataset = event->sigrdataset;
    event->rdataset = event->sigrdataset = nullptr;
    ctx.type = (ctx.qtype == dns_rdatatype_rrsig || ctx.qtype == dns_rdatatype_sig)
                   ? dns_rdatatype_t(dns_rdatatype_any)
                   : ctx.qtype;
    ctx.fname = query_newname(client);
    if (ctx.fname == nullptr ||
        dns_name_copy(dns_fixedname_name(&event->foundname), ctx.fname, nullptr) !=
            UMO_R_SUCCESS) {
      next = ERROR_EXIT(ctx, DNS_R_SERVFAIL);
    } else {
      ctx.result = event->result;
      ctx.resuming = true;
      next = dispatch(ctx);
    }
  } else {
    ctx.type = (qtype == dns_rdatatype_rrsig || qtype == dns_rdatatype_sig)
                   ? dns_rdatatype_t(dns_rdatatype_any)
                   : qtype;
    next = restart_point(ctx);
  }
  for (;;) {
    while (next == STEP_LOOKUP) next = lookup_step(ctx);
    if (next == STEP_AUTHORITY) next = authority_step(ctx);
    cleanup_pass(ctx);
    if (ctx.want_restart && q->restarts < NS_QUERY_MAXRESTARTS) {
      q->restarts++;
      next = restart_point(ctx);
      continue;
    }
    break;
  }
  if (ctx.eresult != UMO_R_SUCCESS &&
      ((q->attributes & QF_PARTIAL_ANSWER) == 0 || (q->attributes & QF_RD_SET) != 0 ||
       ctx.eresult == DNS_R_DROP)) {
    if (ctx.eresult == DNS_R_DUPLICATE || ctx.eresult == DNS_R_DROP)
      query_next(client, ctx.eresult);
    else
      query_error(client, ctx.eresult, ctx.line);
    return ctx.eresult;
  }
  if (q->attributes & QF_RECURSING) return ctx.eresult;
  dns_message_t *msg = client->message;
  setup_query_sortlist(client);
  if (UMO_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]) && msg->rcode == dns_rcode_noerror &&
      (ctx.qtype == dns_rdatatype_a || ctx.qtype == dns_rdatatype_aaaa))
    answer_in_glue(client, ctx.qtype);
  if (msg->rcode == dns_rcode_nxdomain && client->view->auth_nxdomain)
    msg->flags |= DNS_MESSAGEFLAG_AA;
  if (ctx.resuming &&
      (UMO_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]) || msg->rcode != dns_rcode_noerror))
    ctx.eresult = UMO_R_FAILURE;
  query_send(client);
  return ctx.eresult;
}

// The fetch-done event: continue the query with the fetch's outcome, unless the
// query was canceled meanwhile (SERVFAIL) or the client is shutting down (no
// reply).
static void query_resume(umo_task_t *task, umo_event_t *event) {
  REQUIRE(event->ev_type == DNS_EVENT_FETCHDONE);
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  ns_query_t *q = &client->query;
  REQUIRE((q->attributes & QF_RECURSING) != 0);
  bool canceled;
  {
    std::lock_guard<std::mutex> g(q->fetchlock);
    if (q->fetch != nullptr) {
      INSIST(q->fetch == fev->fetch);
      q->fetch = nullptr;
      canceled = false;
      umo_stdtime_get(&client->now);
    } else {
      canceled = true;
    }
  }
  q->attributes &= ~QF_RECURSING;
  dns_fetch_t *fetch = fev->fetch;
  fev->fetch = nullptr;
  INSIST(client->nctls > 0);
  client->nctls--;
  if (canceled || client->shuttingdown) {
    if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
    if (fev->db != nullptr) dns_db_detach(&fev->db);
    query_putrdataset(client, &fev->rdataset);
    query_putrdataset(client, &fev->sigrdataset);
    umo_event_free(&event);
    // The handle goes before the request ends: a shutting-down client is freed
    // by its end.
    dns_resolver_destroyfetch(&fetch);
    // A client that is shutting down sends nothing, even for a canceled fetch.
    if (client->shuttingdown)
      query_next(client, UMO_R_CANCELED);
    else
      query_error(client, DNS_R_SERVFAIL, __LINE__);
    return;
  }
  umo_result_t result = query_find(client, fev, fev->qtype);
  if (result != UMO_R_SUCCESS) {
    int level = result == DNS_R_SERVFAIL ? UMO_LOG_DEBUG(2) : UMO_LOG_DEBUG(4);
    if (umo_log_wouldlog(ns_g_lctx, level))
      dns_resolver_logfetch(fetch, ns_g_lctx, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY,
                            level, false);
  }
  dns_resolver_destroyfetch(&fetch);
}

// --- Query start ---------------------------------------------------------------------------

static void log_query(ns_client_t *client, unsigned int flags, unsigned int extflags) {
  if (!umo_log_wouldlog(ns_g_lctx, UMO_LOG_INFO)) return;
  ns_query_t *q = &client->query;
  dns_rdataset_t *rds = UMO_LIST_HEAD(q->origqname->list);
  INSIST(rds != nullptr);
  char namebuf[1024], typebuf[16], classbuf[16];
  char onbuf[64];
  dns_name_format(q->origqname, namebuf, sizeof(namebuf));
  dns_rdataclass_format(rds->rdclass, classbuf, sizeof(classbuf));
  dns_rdatatype_format(rds->type, typebuf, sizeof(typebuf));
  umo_netaddr_format(&client->destaddr, onbuf, sizeof(onbuf));
  ns_client_log(client, NS_LOGCATEGORY_QUERIES, NS_LOGMODULE_QUERY, UMO_LOG_INFO,
                "query: %s %s %s %s%s%s%s%s%s (%s)", namebuf, classbuf, typebuf,
                (q->attributes & QF_RD_SET) ? "+" : "-", client->signer != nullptr ? "S" : "",
                q->had_opt ? "E" : "", (client->attributes & NS_CLIENTATTR_TCP) ? "T" : "",
                (extflags & DNS_MESSAGEEXTFLAG_DO) ? "D" : "",
                (flags & DNS_MESSAGEFLAG_CD) ? "C" : "", onbuf);
}

void ns_query_start(ns_client_t *client) {
  dns_message_t *msg = client->message;
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;
  q->saved_flags = static_cast<uint16_t>(msg->flags);
  q->saved_extflags = client->extflags;
  dns_rdataset_t *opt = dns_message_getopt(msg);
  q->had_opt = opt != nullptr;

  if (!view->enablednssec) {
    msg->flags &= ~DNS_MESSAGEFLAG_CD;
    client->extflags &= ~DNS_MESSAGEEXTFLAG_DO;
    client->attributes &= ~NS_CLIENTATTR_WANTDNSSEC;
    if (opt != nullptr) opt->ttl &= ~static_cast<dns_ttl_t>(DNS_MESSAGEEXTFLAG_DO);
    // The reply's OPT, built at intake, must not echo DO either.
    if (client->opt != nullptr) client->opt->ttl &= ~static_cast<dns_ttl_t>(DNS_MESSAGEEXTFLAG_DO);
  }
  if (msg->flags & DNS_MESSAGEFLAG_RD) q->attributes |= QF_RD_SET;
  if (client->extflags & DNS_MESSAGEEXTFLAG_DO) client->attributes |= NS_CLIENTATTR_WANTDNSSEC;
  if (view->minimalresponses) q->attributes |= QF_OMIT_AUTHORITY | QF_OMIT_ADDITIONAL;
  if (view->cachedb == nullptr || !view->additionalfromcache) {
    q->attributes &= ~(QF_MAY_RECURSE | QF_MAY_USE_CACHE);
  } else if ((client->attributes & NS_CLIENTATTR_RA) == 0 ||
             (msg->flags & DNS_MESSAGEFLAG_RD) == 0) {
    q->attributes &= ~QF_MAY_RECURSE;
  }

  umo_result_t result = dns_message_firstname(msg, DNS_SECTION_QUESTION);
  if (result != UMO_R_SUCCESS) {
    query_error(client, result == UMO_R_NOMORE ? DNS_R_FORMERR : result, __LINE__);
    return;
  }
  dns_name_t *qname = nullptr;
  dns_message_currentname(msg, DNS_SECTION_QUESTION, &qname);
  q->qname = q->origqname = qname;
  result = dns_message_nextname(msg, DNS_SECTION_QUESTION);
  if (result != UMO_R_NOMORE) {
    query_error(client, result == UMO_R_SUCCESS ? DNS_R_FORMERR : result, __LINE__);
    return;
  }
  if (ns_g_server != nullptr && ns_g_server->log_queries)
    log_query(client, q->saved_flags, q->saved_extflags);
  dns_rdataset_t *qrds = UMO_LIST_HEAD(qname->list);
  if (qrds == nullptr || UMO_LIST_NEXT(qrds, link) != nullptr) {
    query_error(client, DNS_R_FORMERR, __LINE__);
    return;
  }
  dns_rdatatype_t qtype = qrds->type;
  q->qtype = qtype;
  // The question's type attributes are looked up once for the whole query.
  q->qtypeattrs = dns_rdatatype_attributes(qtype);
  q->have_qtypeattrs = true;
  if (ns_g_server != nullptr && ns_g_server->rcvquerystats != nullptr)
    umo_stats_increment(ns_g_server->rcvquerystats,
                        qtype < NS_RCVQUERYSTATS_COUNT - 1 ? qtype : NS_RCVQUERYSTATS_COUNT - 1);

  if (q->qtypeattrs & DNS_RDATATYPEATTR_META) {  // dns_rdatatype_ismeta(qtype)
    switch (qtype) {
      case dns_rdatatype_any:
        break;
      case dns_rdatatype_ixfr:
      case dns_rdatatype_axfr:
        // Outgoing transfers are served by their own module once it exists.
        query_error(client, DNS_R_NOTIMP, __LINE__);
        return;
      case dns_rdatatype_maila:
      case dns_rdatatype_mailb:
        query_error(client, DNS_R_NOTIMP, __LINE__);
        return;
      case dns_rdatatype_tkey:
        // Key negotiation is not offered yet.
        query_error(client, DNS_R_NOTIMP, __LINE__);
        return;
      default:
        query_error(client, DNS_R_FORMERR, __LINE__);
        return;
    }
  }
  if (qtype == dns_rdatatype_dnskey || qtype == dns_rdatatype_ds)
    q->attributes |= QF_OMIT_AUTHORITY | QF_OMIT_ADDITIONAL;
  if (q->had_opt && client->udpsize <= 512 && (client->attributes & NS_CLIENTATTR_TCP) == 0)
    q->attributes |= QF_OMIT_AUTHORITY | QF_OMIT_ADDITIONAL;
  if ((msg->flags & DNS_MESSAGEFLAG_CD) || qtype == dns_rdatatype_rrsig) {
    q->dboptions |= DNS_DBFIND_PENDINGOK;
    q->fetchoptions |= 0x20u;  // the resolver must not validate
  } else if (!view->enablevalidation) {
    q->fetchoptions |= 0x20u;
  }
  if (msg->flags & DNS_MESSAGEFLAG_CD) q->attributes &= ~QF_SECURE;
  if (msg->flags & DNS_MESSAGEFLAG_AD) q->ad_requested = true;

  result = dns_message_reply(msg, true);
  if (result != UMO_R_SUCCESS) {
    query_next(client, result);
    return;
  }
  if (!ns_g_noaa) msg->flags |= DNS_MESSAGEFLAG_AA;
  // AD starts out set for clients that understand it; the send takes it away
  // again unless every answer and authority RRset is proven and none came
  // from a zone served here.
  if (wantdnssec(client) || q->ad_requested) msg->flags |= DNS_MESSAGEFLAG_AD;
  (void)query_find(client, nullptr, qtype);
}
