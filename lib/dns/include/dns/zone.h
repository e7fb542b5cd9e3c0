#pragma once
// Zones: the object that owns one zone's database, its files (zone file, journal),
// its task and timers, and the settings the server gives it. A zone loads its file
// (text or raw, at once or in slices on its load task), replays its journal,
// writes itself back when changed, and answers for its database to the query,
// update and transfer code.
//
// Life cycle: dns_zone_create (or dns_zonemgr_createzone, which also gives the zone
// a task from the manager's pool), then the settings, then dns_zonemgr_managezone
// (timers, maintenance), then loads. References are atomic; when the last one goes
// the zone leaves its manager, stops its timers and is freed on its own task (so a
// timer event that is running finishes first).
//
// Loads: dns_zone_load returns 0 when the database was replaced at once, 0x1001c
// (DNS_R_CONTINUE) when the load goes on in slices on the zone's load task (zones
// with a manager), 0x10025 (DNS_R_UPTODATE) when the zone file did not change since
// the last load (or the zone is dynamic and its data in memory is newer than the
// file), or a failure, which is logged with file and line by the loader and with
// "loading from master file ... failed" by the zone; a failed reload keeps the
// previous data in service.
//
// Work for NOTIFY, refresh and inbound transfers, update forwarding, DNSSEC
// maintenance and inline signing slots into the same object later: their entry
// points exist and answer 27 (not implemented) until then; their settings are
// stored already.
#include <cstdio>

#include <umo/event.h>
#include <umo/log.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/master.h>
#include <dns/name.h>
#include <dns/types.h>
#include <dns/zt.h>

typedef struct dns_zonemgr dns_zonemgr_t;
typedef struct dns_acl dns_acl_t;
typedef struct dns_ssutable dns_ssutable_t;
typedef struct dns_acache dns_acache_t;

typedef enum {
  dns_zone_none = 0,
  dns_zone_master = 1,
  dns_zone_slave = 2,
  dns_zone_stub = 3,
  dns_zone_staticstub = 4,
  dns_zone_key = 5,
  dns_zone_dlz = 6,
  dns_zone_redirect = 7,
} dns_zonetype_t;

typedef enum {
  dns_dialuptype_no = 0,
  dns_dialuptype_yes = 1,
  dns_dialuptype_notify = 2,
  dns_dialuptype_notifypassive = 3,
  dns_dialuptype_refresh = 4,
  dns_dialuptype_passive = 5,
} dns_dialuptype_t;

typedef enum {
  dns_notifytype_no = 0,
  dns_notifytype_yes = 1,
  dns_notifytype_explicit = 2,
  dns_notifytype_masteronly = 3,
} dns_notifytype_t;

typedef enum {
  dns_zonestat_none = 0,
  dns_zonestat_terse = 1,
  dns_zonestat_full = 2,
} dns_zonestat_level_t;

// Serial update methods (dynamic updates).
#define DNS_UPDATEMETHOD_INCREMENT 0u
#define DNS_UPDATEMETHOD_UNIXTIME 1u

// Zone options (dns_zone_setoption). Every setter also clears: a reload that drops
// an option restores the default.
#define DNS_ZONEOPT_NOJOURNALREPLAY 0x00000010u  // load the file only (check tools)
#define DNS_ZONEOPT_IXFRFROMDIFFS 0x00000020u    // journal the differences of a reload
#define DNS_ZONEOPT_CHECKNS 0x00000080u          // NS target looks like an address: warn
#define DNS_ZONEOPT_FATALNS 0x00000100u          // ... and fail
#define DNS_ZONEOPT_MULTIMASTER 0x00000200u
#define DNS_ZONEOPT_USEALTXFRSRC 0x00000400u
#define DNS_ZONEOPT_CHECKNAMES 0x00000800u
#define DNS_ZONEOPT_CHECKNAMESFAIL 0x00001000u
#define DNS_ZONEOPT_CHECKWILDCARD 0x00002000u
#define DNS_ZONEOPT_CHECKMX 0x00004000u
#define DNS_ZONEOPT_CHECKMXFAIL 0x00008000u
#define DNS_ZONEOPT_CHECKINTEGRITY 0x00010000u
#define DNS_ZONEOPT_CHECKSIBLING 0x00020000u
#define DNS_ZONEOPT_NOCHECKNS 0x00040000u  // internal zone (key, DNS64, empty): no NS checks
#define DNS_ZONEOPT_WARNMXCNAME 0x00080000u
#define DNS_ZONEOPT_IGNOREMXCNAME 0x00100000u
#define DNS_ZONEOPT_WARNSRVCNAME 0x00200000u
#define DNS_ZONEOPT_IGNORESRVCNAME 0x00400000u
#define DNS_ZONEOPT_UPDATECHECKKSK 0x00800000u
#define DNS_ZONEOPT_TRYTCPREFRESH 0x01000000u
#define DNS_ZONEOPT_NOTIFYTOSOA 0x02000000u
#define DNS_ZONEOPT_NSEC3TESTZONE 0x04000000u
#define DNS_ZONEOPT_SECURETOINSECURE 0x08000000u
#define DNS_ZONEOPT_DNSKEYKSKONLY 0x10000000u
#define DNS_ZONEOPT_CHECKDUPRR 0x20000000u
#define DNS_ZONEOPT_CHECKDUPRRFAIL 0x40000000u
#define DNS_ZONEOPT_CHECKSPF 0x80000000u

// Key options (dns_zone_setkeyopt).
#define DNS_ZONEKEY_ALLOW 0x00000001u     // key changes by update allowed
#define DNS_ZONEKEY_MAINTAIN 0x00000002u  // keys maintained automatically
#define DNS_ZONEKEY_NORESIGN 0x00000010u  // no re-signing on update

// Zone maintenance counters (dns_zone_setstats; a set of DNS_ZONESTATS_COUNT).
enum : unsigned int {
  dns_zonestatscounter_notifyoutv4 = 0,
  dns_zonestatscounter_notifyoutv6 = 1,
  dns_zonestatscounter_notifyinv4 = 2,
  dns_zonestatscounter_notifyinv6 = 3,
  dns_zonestatscounter_notifyrej = 4,
  dns_zonestatscounter_soaoutv4 = 5,
  dns_zonestatscounter_soaoutv6 = 6,
  dns_zonestatscounter_axfrreqv4 = 7,
  dns_zonestatscounter_axfrreqv6 = 8,
  dns_zonestatscounter_ixfrreqv4 = 9,
  dns_zonestatscounter_ixfrreqv6 = 10,
  dns_zonestatscounter_xfrsuccess = 11,
  dns_zonestatscounter_xfrfail = 12,
};
#define DNS_ZONESTATS_COUNT 13

// Default seconds between the first change of a zone and its dump.
#define DNS_ZONE_DUMPDELAY 900u
// Size the display name buffer callers pass to dns_zone_name.
#define DNS_ZONE_NAMESIZE 1056u

// Events of the zone module (class 4).
#define DNS_EVENT_ZONELOAD (UMO_EVENTCLASS_DNS + 0x40)     // asynchronous load start
#define DNS_EVENT_ZONEFREE (UMO_EVENTCLASS_DNS + 0x41)     // free on the zone's task
#define DNS_EVENT_VIEWLOADED (UMO_EVENTCLASS_DNS + 0x42)  // dns_view_asyncload callback

// Is `dst` (with `src` and key) this server itself: NOTIFY targets it reports are
// skipped.
typedef bool (*dns_isselffunc_t)(dns_view_t *view, dns_tsigkey_t *key,
                                 const umo_sockaddr_t *srcaddr, const umo_sockaddr_t *dstaddr,
                                 dns_rdataclass_t rdclass, void *arg);
// Checks of targets outside the zone (the server resolves them): true when good.
typedef bool (*dns_checkmxfunc_t)(dns_zone_t *zone, const dns_name_t *name,
                                  const dns_name_t *owner);
typedef bool (*dns_checksrvfunc_t)(dns_zone_t *zone, const dns_name_t *name,
                                   const dns_name_t *owner);
// aset / aaaaset: the glue found in the zone (may be unassociated).
typedef bool (*dns_checknsfunc_t)(dns_zone_t *zone, const dns_name_t *name,
                                  const dns_name_t *owner, dns_rdataset_t *aset,
                                  dns_rdataset_t *aaaaset);
// Called once when a load started by dns_zone_asyncload has ended.
typedef void (*dns_zone_loaddone_t)(void *arg, dns_zone_t *zone, umo_result_t result);

// --- Life cycle ----------------------------------------------------------------------
umo_result_t dns_zone_create(dns_zone_t **zonep, umo_mem_t *mctx);
void dns_zone_attach(dns_zone_t *source, dns_zone_t **target);
// Clears *zonep; the last reference frees the zone (on its task when it has one).
void dns_zone_detach(dns_zone_t **zonep);
// A second handle for the same reference count (kept for callers that tell
// internal holders apart; the zone has one count).
void dns_zone_iattach(dns_zone_t *source, dns_zone_t **target);
void dns_zone_idetach(dns_zone_t **zonep);
umo_mem_t *dns_zone_getmctx(dns_zone_t *zone);
// Attaches the zone's task to *target (left NULL when the zone has none).
void dns_zone_gettask(dns_zone_t *zone, umo_task_t **target);
// The zone's manager (not attached), NULL when unmanaged.
dns_zonemgr_t *dns_zone_getmgr(dns_zone_t *zone);

// --- Identity ------------------------------------------------------------------------
umo_result_t dns_zone_setorigin(dns_zone_t *zone, const dns_name_t *origin);
// The origin (owned by the zone), NULL before setorigin.
dns_name_t *dns_zone_getorigin(dns_zone_t *zone);
void dns_zone_setclass(dns_zone_t *zone, dns_rdataclass_t rdclass);
dns_rdataclass_t dns_zone_getclass(dns_zone_t *zone);
void dns_zone_settype(dns_zone_t *zone, dns_zonetype_t type);
dns_zonetype_t dns_zone_gettype(dns_zone_t *zone);
// The zone keeps a weak reference to its view. A zone may move to a new view while
// it is still mounted in the old view's table.
void dns_zone_setview(dns_zone_t *zone, dns_view_t *view);
dns_view_t *dns_zone_getview(dns_zone_t *zone);
// Display name: the origin without its final dot (the root as "."), "/", the
// class, and "/" and the view name unless the view is "_default". Always
// terminated (truncated when it does not fit, then 19). DNS_ZONE_NAMESIZE fits all.
umo_result_t dns_zone_name(dns_zone_t *zone, char *buf, size_t length);
// Logs "zone <display name>: <message>" in the zone category, zone module.
void dns_zone_log(dns_zone_t *zone, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same in another category.
void dns_zone_logc(dns_zone_t *zone, umo_logcategory_t *category, int level, const char *fmt,
                   ...) __attribute__((format(printf, 4, 5)));

// --- Database and files --------------------------------------------------------------
// The database implementation and its arguments (argv[0] the implementation name;
// the default is "rbt"). Copied.
umo_result_t dns_zone_setdbtype(dns_zone_t *zone, unsigned int dbargc, const char *const *dbargv);
// A copy of the list, NULL-terminated, in one block from mctx: the caller frees it
// with umo_mem_free(mctx, argv).
umo_result_t dns_zone_getdbtype(dns_zone_t *zone, char ***argv, umo_mem_t *mctx);
// The zone file (NULL: none) in text format; setfile2 with a format. A new name
// forces the next load to read the file whatever its time.
umo_result_t dns_zone_setfile(dns_zone_t *zone, const char *file);
umo_result_t dns_zone_setfile2(dns_zone_t *zone, const char *file, dns_masterformat_t format);
const char *dns_zone_getfile(dns_zone_t *zone);
dns_masterformat_t dns_zone_getfileformat(dns_zone_t *zone);
// The journal; the default is "<file>.jnl".
umo_result_t dns_zone_setjournal(dns_zone_t *zone, const char *journal);
const char *dns_zone_getjournal(dns_zone_t *zone);
// Bytes the journal may take (older transactions are dropped); -1 no limit.
void dns_zone_setjournalsize(dns_zone_t *zone, int32_t size);
int32_t dns_zone_getjournalsize(dns_zone_t *zone);
umo_result_t dns_zone_setkeydirectory(dns_zone_t *zone, const char *directory);
const char *dns_zone_getkeydirectory(dns_zone_t *zone);
// Seconds between the first change and the dump (DNS_ZONE_DUMPDELAY by default).
void dns_zone_setdumpdelay(dns_zone_t *zone, unsigned int seconds);
// Remembers the header of a raw file as it is loaded (the source serial).
void dns_zone_setrawdata(dns_zone_t *zone, const dns_masterrawheader_t *header);

// --- Loading -------------------------------------------------------------------------
umo_result_t dns_zone_load(dns_zone_t *zone);
// Loads only a zone that was never loaded (else 0 at once).
umo_result_t dns_zone_loadnew(dns_zone_t *zone);
// Loads, then re-enables updates (also on 0x10025; after a continuing load, when it
// has ended well).
umo_result_t dns_zone_loadandthaw(dns_zone_t *zone);
// Starts a load and calls done(arg, zone, result) exactly once when it has ended:
// on the zone's load task, or before returning for a zone without a task. Any
// failure returned means done is not called.
umo_result_t dns_zone_asyncload(dns_zone_t *zone, dns_zone_loaddone_t done, void *arg);
// Whether a load is under way.
bool dns_zone_isloading(dns_zone_t *zone);
// Whether the zone has data (a database) to serve.
bool dns_zone_isloaded(dns_zone_t *zone);

// --- The database --------------------------------------------------------------------
// Attaches the zone's database; 23 when it has none (not loaded, unloaded). Takes
// no lock (every query calls it): the calls below that replace or drop the
// database wait for the readers in flight (a read-side grace period) before the
// zone lets the old one go, so they must not be called inside a read-side section.
umo_result_t dns_zone_getdb(dns_zone_t *zone, dns_db_t **dbp);
// As dns_zone_getdb, for a caller that kept a database reference from an earlier
// call: *parkedp (may be NULL) is that reference and *parkedversionp (may be NULL;
// NULL when *parkedp is) a version of that database the caller holds. When the
// zone's database is *parkedp, the reference moves to *dbp (no attach, no detach)
// and the version stays in *parkedversionp, now a version of *dbp (for
// dns_db_currentversion2). Otherwise (another database, or none) the version is
// closed, *parkedp detached and both cleared. *parkedp is NULL afterwards in every
// case. The comparison is sound because the parked reference keeps its database
// alive: no other database can have its address. A call that releases may wait
// for a grace period, so it must not be made inside a read-side section.
umo_result_t dns_zone_getdb2(dns_zone_t *zone, dns_db_t **dbp, dns_db_t **parkedp,
                             dns_dbversion_t **parkedversionp);
// Installs db (which must hold the apex SOA) as the zone's data. With
// ixfr-from-differences and data in service, the differences go to the journal;
// otherwise the journal no longer describes the data and is removed. dump: write
// the zone file (after the dump delay).
umo_result_t dns_zone_replacedb(dns_zone_t *zone, dns_db_t *db, bool dump);
// Installs db as it is (static-stub zones build theirs).
void dns_zone_setdb(dns_zone_t *zone, dns_db_t *db);
// Installs the database a module returned, after the load checks.
umo_result_t dns_zone_dlzpostload(dns_zone_t *zone, dns_db_t *db);
// Drops the database: the zone stops answering.
void dns_zone_unload(dns_zone_t *zone);
// The serial of the data in service; DNS_R_NOTLOADED (0x10032) without data.
umo_result_t dns_zone_getserial2(dns_zone_t *zone, uint32_t *serialp);
// Updates change the data (update ACL or policy set, not frozen unless
// ignore_freeze), or the data comes from elsewhere (slave, stub, key zones).
bool dns_zone_isdynamic(dns_zone_t *zone, bool ignore_freeze);

// --- Dumping -------------------------------------------------------------------------
// The zone changed: it will be written after its dump delay.
void dns_zone_markdirty(dns_zone_t *zone);
bool dns_zone_isdirty(dns_zone_t *zone);
// Writes the zone file now when the zone has changes not yet written (0 otherwise).
umo_result_t dns_zone_flush(dns_zone_t *zone);
// Writes the zone file now. Both go through a temporary file beside the zone file
// that is renamed into place; a failure leaves the old file.
umo_result_t dns_zone_dump(dns_zone_t *zone);
// The data in service to a stream; raw files get a header of version rawversion
// (0 the old header) carrying the source serial.
umo_result_t dns_zone_dumptostream3(dns_zone_t *zone, FILE *fd, dns_masterformat_t format,
                                    const dns_master_style_t *style, uint32_t rawversion);

// --- Options -------------------------------------------------------------------------
void dns_zone_setoption(dns_zone_t *zone, unsigned int option, bool value);
unsigned int dns_zone_getoptions(dns_zone_t *zone);
void dns_zone_setkeyopt(dns_zone_t *zone, unsigned int keyopt, bool value);
unsigned int dns_zone_getkeyopts(dns_zone_t *zone);

// --- Access lists (the zone holds one reference each; clear drops it) --------------
void dns_zone_setqueryacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setqueryonacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setnotifyacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setxfracl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setupdateacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_setforwardacl(dns_zone_t *zone, dns_acl_t *acl);
void dns_zone_clearqueryacl(dns_zone_t *zone);
void dns_zone_clearqueryonacl(dns_zone_t *zone);
void dns_zone_clearnotifyacl(dns_zone_t *zone);
void dns_zone_clearxfracl(dns_zone_t *zone);
void dns_zone_clearupdateacl(dns_zone_t *zone);
void dns_zone_clearforwardacl(dns_zone_t *zone);
// Not attached: valid while the zone holds the list (settings change only in the
// server's exclusive mode).
dns_acl_t *dns_zone_getqueryacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getqueryonacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getnotifyacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getxfracl(dns_zone_t *zone);
dns_acl_t *dns_zone_getupdateacl(dns_zone_t *zone);
dns_acl_t *dns_zone_getforwardacl(dns_zone_t *zone);
// Update policy (attached through the policy module when it is linked in).
void dns_zone_setssutable(dns_zone_t *zone, dns_ssutable_t *table);
dns_ssutable_t *dns_zone_getssutable(dns_zone_t *zone);

// --- Statistics ----------------------------------------------------------------------
// The maintenance counters (DNS_ZONESTATS_COUNT, usually the server's set).
void dns_zone_setstats(dns_zone_t *zone, umo_stats_t *stats);
// Adds one to a maintenance counter (nothing without a set).
void dns_zone_incstats(dns_zone_t *zone, unsigned int counter);
void dns_zone_setstatlevel(dns_zone_t *zone, dns_zonestat_level_t level);
dns_zonestat_level_t dns_zone_getstatlevel(dns_zone_t *zone);
// Request counters of this zone in the server numbering (or NULL).
void dns_zone_setrequeststats(dns_zone_t *zone, umo_stats_t *stats);
umo_stats_t *dns_zone_getrequeststats(dns_zone_t *zone);

// --- Plain settings ------------------------------------------------------------------
void dns_zone_setadded(dns_zone_t *zone, bool added);
bool dns_zone_getadded(dns_zone_t *zone);
void dns_zone_setacache(dns_zone_t *zone, dns_acache_t *acache);
void dns_zone_setisself(dns_zone_t *zone, dns_isselffunc_t isself, void *arg);
void dns_zone_setcheckmx(dns_zone_t *zone, dns_checkmxfunc_t checkmx);
void dns_zone_setchecksrv(dns_zone_t *zone, dns_checksrvfunc_t checksrv);
void dns_zone_setcheckns(dns_zone_t *zone, dns_checknsfunc_t checkns);
void dns_zone_setupdatedisabled(dns_zone_t *zone, bool state);
bool dns_zone_getupdatedisabled(dns_zone_t *zone);
void dns_zone_setzeronosoattl(dns_zone_t *zone, bool state);
bool dns_zone_getzeronosoattl(dns_zone_t *zone);
void dns_zone_setserialupdatemethod(dns_zone_t *zone, unsigned int method);
unsigned int dns_zone_getserialupdatemethod(dns_zone_t *zone);
void dns_zone_setsigvalidityinterval(dns_zone_t *zone, uint32_t interval);
uint32_t dns_zone_getsigvalidityinterval(dns_zone_t *zone);
void dns_zone_setsigresigninginterval(dns_zone_t *zone, uint32_t interval);
uint32_t dns_zone_getsigresigninginterval(dns_zone_t *zone);
void dns_zone_setsignatures(dns_zone_t *zone, uint32_t signatures);
uint32_t dns_zone_getsignatures(dns_zone_t *zone);
void dns_zone_setnodes(dns_zone_t *zone, uint32_t nodes);
uint32_t dns_zone_getnodes(dns_zone_t *zone);
// Private type of signing-state records (65534 by default).
void dns_zone_setprivatetype(dns_zone_t *zone, dns_rdatatype_t type);
dns_rdatatype_t dns_zone_getprivatetype(dns_zone_t *zone);
// Minutes (0: 60; at most 1440).
umo_result_t dns_zone_setrefreshkeyinterval(dns_zone_t *zone, uint32_t interval);
void dns_zone_setrequestixfr(dns_zone_t *zone, bool flag);
bool dns_zone_getrequestixfr(dns_zone_t *zone);
void dns_zone_setnotifytype(dns_zone_t *zone, dns_notifytype_t notifytype);
dns_notifytype_t dns_zone_getnotifytype(dns_zone_t *zone);
void dns_zone_setnotifydelay(dns_zone_t *zone, uint32_t delay);
uint32_t dns_zone_getnotifydelay(dns_zone_t *zone);
void dns_zone_setdialup(dns_zone_t *zone, dns_dialuptype_t dialup);
dns_dialuptype_t dns_zone_getdialup(dns_zone_t *zone);
// Masters and also-notify targets, each with an optional key name (copied).
umo_result_t dns_zone_setmasters(dns_zone_t *zone, const umo_sockaddr_t *masters, uint32_t count);
umo_result_t dns_zone_setmasterswithkeys(dns_zone_t *zone, const umo_sockaddr_t *masters,
                                         dns_name_t **keynames, uint32_t count);
uint32_t dns_zone_getmastercount(dns_zone_t *zone);
umo_result_t dns_zone_setalsonotify(dns_zone_t *zone, const umo_sockaddr_t *notify, uint32_t count);
umo_result_t dns_zone_setalsonotifywithkeys(dns_zone_t *zone, const umo_sockaddr_t *notify,
                                            dns_name_t **keynames, uint32_t count);
// Source addresses (the port may be 0: any).
umo_result_t dns_zone_setnotifysrc4(dns_zone_t *zone, const umo_sockaddr_t *src);
umo_result_t dns_zone_setnotifysrc6(dns_zone_t *zone, const umo_sockaddr_t *src);
umo_result_t dns_zone_setxfrsource4(dns_zone_t *zone, const umo_sockaddr_t *src);
umo_result_t dns_zone_setxfrsource6(dns_zone_t *zone, const umo_sockaddr_t *src);
umo_result_t dns_zone_setaltxfrsource4(dns_zone_t *zone, const umo_sockaddr_t *src);
umo_result_t dns_zone_setaltxfrsource6(dns_zone_t *zone, const umo_sockaddr_t *src);
umo_sockaddr_t *dns_zone_getnotifysrc4(dns_zone_t *zone);
umo_sockaddr_t *dns_zone_getnotifysrc6(dns_zone_t *zone);
umo_sockaddr_t *dns_zone_getxfrsource4(dns_zone_t *zone);
umo_sockaddr_t *dns_zone_getxfrsource6(dns_zone_t *zone);
umo_sockaddr_t *dns_zone_getaltxfrsource4(dns_zone_t *zone);
umo_sockaddr_t *dns_zone_getaltxfrsource6(dns_zone_t *zone);
// Transfer limits in seconds.
void dns_zone_setmaxxfrin(dns_zone_t *zone, uint32_t maxxfrin);
uint32_t dns_zone_getmaxxfrin(dns_zone_t *zone);
void dns_zone_setmaxxfrout(dns_zone_t *zone, uint32_t maxxfrout);
uint32_t dns_zone_getmaxxfrout(dns_zone_t *zone);
void dns_zone_setidlein(dns_zone_t *zone, uint32_t idlein);
uint32_t dns_zone_getidlein(dns_zone_t *zone);
void dns_zone_setidleout(dns_zone_t *zone, uint32_t idleout);
uint32_t dns_zone_getidleout(dns_zone_t *zone);
// Refresh and retry bounds in seconds.
void dns_zone_setminrefreshtime(dns_zone_t *zone, uint32_t val);
void dns_zone_setmaxrefreshtime(dns_zone_t *zone, uint32_t val);
void dns_zone_setminretrytime(dns_zone_t *zone, uint32_t val);
void dns_zone_setmaxretrytime(dns_zone_t *zone, uint32_t val);

// --- Response policy -----------------------------------------------------------------
// Marks the zone a policy zone; 27 for a database type other than "rbt" (a policy
// zone must be searchable by the policy code).
umo_result_t dns_zone_rpz_enable(dns_zone_t *zone);
bool dns_zone_get_rpz(dns_zone_t *zone);

// --- Incoming NOTIFY -----------------------------------------------------------------
// Accepts a NOTIFY only from a master of the zone (address, any port) or a sender
// allow-notify admits (address and TSIG signer); anyone else gets DNS_R_REFUSED
// (counted as notifyrej). For a slave or stub zone whose data is not at least the
// announced serial a refresh is recorded as due (refreshes are not built yet).
umo_result_t dns_zone_notifyreceive(dns_zone_t *zone, umo_sockaddr_t *from, dns_message_t *msg);

// --- Not built yet (27) --------------------------------------------------------------
// NOTIFY out.
umo_result_t dns_zone_notify(dns_zone_t *zone);
// Refresh and inbound transfer.
umo_result_t dns_zone_refresh(dns_zone_t *zone);
umo_result_t dns_zone_forcereload(dns_zone_t *zone);
// Update forwarding: callback(arg, result, answer) exactly once on the zone's task.
typedef void (*dns_updatecallback_t)(void *arg, umo_result_t result, dns_message_t *answer);
umo_result_t dns_zone_forwardupdate(dns_zone_t *zone, dns_message_t *msg,
                                    dns_updatecallback_t callback, void *callback_arg);
// DNSSEC maintenance.
umo_result_t dns_zone_rekey(dns_zone_t *zone, bool fullsign);
umo_result_t dns_zone_signwithkey(dns_zone_t *zone, dns_secalg_t algorithm, uint16_t keyid,
                                  bool deleteit);
umo_result_t dns_zone_addnsec3chain(dns_zone_t *zone, dns_rdata_t *nsec3param);
umo_result_t dns_zone_setnsec3param(dns_zone_t *zone, uint8_t hash, uint8_t flags,
                                    uint16_t iter, uint8_t saltlen, unsigned char *salt,
                                    bool replace);
umo_result_t dns_zone_keydone(dns_zone_t *zone, const char *keystr);
umo_result_t dns_zone_nscheck(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                              unsigned int *errors);
umo_result_t dns_zone_checknames(dns_zone_t *zone, const dns_name_t *name, dns_rdata_t *rdata);
// Inline signing and managed keys. getraw leaves *raw NULL (no raw zones yet).
umo_result_t dns_zone_link(dns_zone_t *zone, dns_zone_t *raw);
void dns_zone_getraw(dns_zone_t *zone, dns_zone_t **raw);
umo_result_t dns_zone_synckeyzone(dns_zone_t *zone);
// Dial-up maintenance (no refresh or NOTIFY to bring up yet: does nothing).
void dns_zone_dialup(dns_zone_t *zone);

// The zone-table methods of this module (dns_zt_create uses them by default).
const dns_zt_zonemethods_t *dns__zone_ztmethods(void);
