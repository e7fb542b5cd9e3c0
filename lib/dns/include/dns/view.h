#pragma once
// Views: one class, a name, and everything the server answers a matching client
// with: the zone table, the key rings, the access lists, the cache and what the
// resolver uses, the policies and many switches. The server creates a complete
// set of views at each configuration load, fills the plain fields below, freezes
// each view and swaps the whole list in.
//
// References: `references` (attach/detach) keep the view in service; when the last
// one goes the view shuts down (its zones are released, written first when it was
// released with flushanddetach). `weakrefs` (weakattach/weakdetach; zones hold
// one to the view they belong to) keep only the memory: the view is freed when
// both are gone. The dynamic TSIG keys are saved at that point.
//
// A frozen view is read-only and may be read from any thread without locks; the
// server changes views only on its own task in exclusive mode.
#include <atomic>

#include <umo/list.h>
#include <umo/types.h>

#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <dns/zt.h>

typedef struct dns_cache dns_cache_t;
typedef struct dns_resolver dns_resolver_t;
typedef struct dns_adb dns_adb_t;
typedef struct dns_requestmgr dns_requestmgr_t;
typedef struct dns_peerlist dns_peerlist_t;
typedef struct dns_order dns_order_t;
typedef struct dns_fwdtable dns_fwdtable_t;
typedef struct dns_rbt dns_rbt_t;
typedef struct dns_keytable dns_keytable_t;
typedef struct dns_rpz_zone dns_rpz_zone_t;
typedef struct dns_dns64 dns_dns64_t;
typedef struct dns_rrl dns_rrl_t;
typedef struct dns_dlzdb dns_dlzdb_t;
typedef struct dns_view_private dns_view_private_t;
typedef struct dns_dispatchmgr dns_dispatchmgr_t;
typedef struct dns_dispatch dns_dispatch_t;

#define DNS_VIEW_MAGIC UMO_MAGIC('V', 'i', 'e', 'w')
#define DNS_VIEW_VALID(v) UMO_MAGIC_VALID(v, DNS_VIEW_MAGIC)

// "transfer-format".
typedef enum { dns_one_answer = 0, dns_many_answers = 1 } dns_transfer_format_t;
// "filter-aaaa-on-v4".
typedef enum { dns_v4_aaaa_ok = 0, dns_v4_aaaa_filter = 1, dns_v4_aaaa_break_dnssec = 2 } dns_v4_aaaa_t;

typedef UMO_LIST(dns_rpz_zone_t) dns_rpz_zonelist_t;
typedef UMO_LIST(dns_dns64_t) dns_dns64list_t;

// Called once when every zone of a view has finished loading (dns_view_asyncload).
typedef void (*dns_view_allloaded_t)(void *arg);

struct dns_view {
  unsigned int magic;
  umo_mem_t *mctx;
  dns_rdataclass_t rdclass;
  char *name;
  std::atomic<unsigned int> references;
  std::atomic<unsigned int> weakrefs;  // plus one while references are held
  bool frozen;

  // Zones.
  dns_zt_t *zonetable;          // NULL once the view has shut down
  dns_zone_t *redirect;         // the redirect zone (not in the table), attached
  dns_zone_t *managed_keys;     // the managed-keys zone, attached

  // Cache and resolution (the resolver modules fill and release them).
  dns_cache_t *cache;           // attached
  dns_db_t *cachedb;            // the cache's database, attached
  bool cacheshared;             // the cache was taken from an earlier view
  dns_db_t *hints;              // root hints, attached
  dns_resolver_t *resolver;
  dns_adb_t *adb;
  dns_requestmgr_t *requestmgr;
  dns_acache_t *acache;
  dns_fwdtable_t *fwdtable;
  dns_peerlist_t *peers;
  dns_order_t *order;
  dns_keytable_t *secroots_priv;
  in_port_t dstport;            // port of outgoing queries (53)

  // TSIG keys: static from configuration, dynamic from TKEY (shared across loads).
  dns_tsig_keyring_t *statickeys;
  dns_tsig_keyring_t *dynamickeys;

  // Access lists (one reference each; NULL: not set).
  dns_acl_t *matchclients;
  dns_acl_t *matchdestinations;
  dns_acl_t *queryacl;
  dns_acl_t *queryonacl;
  dns_acl_t *cacheacl;
  dns_acl_t *cacheonacl;
  dns_acl_t *recursionacl;
  dns_acl_t *recursiononacl;
  dns_acl_t *sortlist;
  dns_acl_t *notifyacl;
  dns_acl_t *transferacl;
  dns_acl_t *updateacl;
  dns_acl_t *upfwdacl;
  dns_acl_t *denyansweracl;
  dns_acl_t *v4_aaaa_acl;
  dns_aclenv_t aclenv;
  // Name tables (the name tree module releases them).
  dns_rbt_t *answeracl_exclude;
  dns_rbt_t *denyanswernames;
  dns_rbt_t *answernames_exclude;

  // Switches.
  bool recursion;
  bool auth_nxdomain;
  bool additionalfromauth;
  bool additionalfromcache;
  bool minimalresponses;
  bool enablednssec;
  bool enablevalidation;
  bool acceptexpired;
  bool provideixfr;
  bool requestnsid;
  bool matchrecursiveonly;
  bool checknames;
  bool flush;                      // write dirty zones when the view shuts down
  dns_transfer_format_t transfer_format;
  dns_v4_aaaa_t v4_aaaa;
  dns_ttl_t maxcachettl;
  dns_ttl_t maxncachettl;
  uint16_t maxudp;
  unsigned int maxbits;
  dns_rdatatype_t preferred_glue;  // 0, A or AAAA

  // DNSSEC look-aside: dlv points at dlv_fixed's name when set.
  dns_name_t *dlv;
  dns_fixedname_t dlv_fixed;

  // Policies (their modules fill and release them).
  dns_rpz_zonelist_t rpz_zones;
  bool rpz_recursive_only;
  bool rpz_break_dnssec;
  unsigned int rpz_min_ns_labels;
  dns_dns64list_t dns64;
  unsigned int dns64cnt;
  dns_rrl_t *rrl;
  dns_dlzdb_t *dlzdatabase;

  // Statistics (attached).
  umo_stats_t *resstats;
  umo_stats_t *resquerystats;

  // Zones added at run time.
  char *new_zone_file;
  void *new_zone_config;
  void (*cfg_destroy)(void **);

  dns_view_private_t *priv;  // the module's own state (locks, name sets)
  UMO_LINK(dns_view_t) link;
};

typedef UMO_LIST(dns_view_t) dns_viewlist_t;

// --- Life cycle ----------------------------------------------------------------------
// The name is copied. The view starts with an empty zone table, an empty dynamic
// key ring and the defaults of the switches (recursion on, DNSSEC and validation
// on, additional data from zones and cache, many-answers, 7-day and 3-hour cache
// TTL limits, UDP 4096, port 53).
umo_result_t dns_view_create(umo_mem_t *mctx, dns_rdataclass_t rdclass, const char *name,
                             dns_view_t **viewp);
void dns_view_attach(dns_view_t *source, dns_view_t **targetp);
void dns_view_detach(dns_view_t **viewp);
// As detach; when this is the last reference, the zones' pending changes are
// written first.
void dns_view_flushanddetach(dns_view_t **viewp);
void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp);
void dns_view_weakdetach(dns_view_t **targetp);
// Fixes the zone table (no addzone) / makes it changeable again.
void dns_view_freeze(dns_view_t *view);
void dns_view_thaw(dns_view_t *view);

// --- Zones ---------------------------------------------------------------------------
// 18 when the view holds a zone of that name.
umo_result_t dns_view_addzone(dns_view_t *view, dns_zone_t *zone);
// The zone of exactly that name (attached); 23 otherwise.
umo_result_t dns_view_findzone(dns_view_t *view, const dns_name_t *name, dns_zone_t **zonep);
umo_result_t dns_view_load(dns_view_t *view, bool stop);
umo_result_t dns_view_loadnew(dns_view_t *view, bool stop);
// Loads every zone of the table and then posts callback(arg) exactly once, as an
// event to the task that called (dns_view_asyncload2: to `task`), after every zone
// has finished loading: never from inside the call, also when the view has no
// zones or every load ended at once. 34 when asyncload is not called from a task;
// on any failure the callback is not posted.
umo_result_t dns_view_asyncload(dns_view_t *view, dns_view_allloaded_t callback, void *arg);
umo_result_t dns_view_asyncload2(dns_view_t *view, umo_task_t *task,
                                 dns_view_allloaded_t callback, void *arg);
// Freezes (writes pending changes, stops updates) or thaws (reloads, allows
// updates) every dynamic master zone.
umo_result_t dns_view_freezezones(dns_view_t *view, bool freeze);
void dns_view_dialup(dns_view_t *view);

// --- Cache ---------------------------------------------------------------------------
// shared: the cache was taken from another view (dns_view_iscacheshared).
void dns_view_setcache(dns_view_t *view, dns_cache_t *cache);
void dns_view_setcache2(dns_view_t *view, dns_cache_t *cache, bool shared);
bool dns_view_iscacheshared(dns_view_t *view);
umo_result_t dns_view_flushcache(dns_view_t *view);
// fixuponly: keep the cache (another view flushed it); reset only this view's
// resolver and address-database state.
umo_result_t dns_view_flushcache2(dns_view_t *view, bool fixuponly);
umo_result_t dns_view_flushnode(dns_view_t *view, const dns_name_t *name, bool tree);
void dns_view_sethints(dns_view_t *view, dns_db_t *hints);
void dns_view_setdstport(dns_view_t *view, in_port_t dstport);
void dns_view_setresstats(dns_view_t *view, umo_stats_t *stats);
void dns_view_getresstats(dns_view_t *view, umo_stats_t **statsp);
void dns_view_setresquerystats(dns_view_t *view, umo_stats_t *stats);
void dns_view_getresquerystats(dns_view_t *view, umo_stats_t **statsp);

// --- Resolution ----------------------------------------------------------------------
// Creates the view's resolver (view->resolver), its address database (view->adb)
// and its request manager (view->requestmgr). ntasks tasks run the resolver's
// work; ndisp bounds the dispatches per family; dispatchv4/dispatchv6 (either may
// be NULL, not both) are what queries leave from. Only once per view.
umo_result_t dns_view_createresolver(dns_view_t *view, umo_taskmgr_t *taskmgr,
                                     unsigned int ntasks, unsigned int ndisp,
                                     umo_socketmgr_t *socketmgr, umo_timermgr_t *timermgr,
                                     unsigned int options, dns_dispatchmgr_t *dispatchmgr,
                                     dns_dispatch_t *dispatchv4, dns_dispatch_t *dispatchv6);

// Data for name/type as the view knows it without asking anyone: the view's
// authoritative zones first (the deepest zone holding the name), then the cache,
// then (use_hints) the root hints. Results as dns_db_find's; a delegation from a
// zone is answered from the cache when the cache knows the answer. options are
// dns_db_find options. dbp/nodep (may be NULL together) get the database and
// node the answer came from (attached). The hints answer 0x10030 (hint) instead
// of 0 so callers can tell them from real data.
umo_result_t dns_view_find(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type,
                           umo_stdtime_t now, unsigned int options, bool use_hints,
                           dns_db_t **dbp, dns_dbnode_t **nodep, dns_name_t *foundname,
                           dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// dns_view_find for callers that want only the data: 0 (also for hints), 0x1001f /
// 0x10020 and the negative-cache results are passed through, anything else fails
// with the rdatasets disassociated (23 for delegations and nothing found).
umo_result_t dns_view_simplefind(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type,
                                 umo_stdtime_t now, unsigned int options, bool use_hints,
                                 dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// The deepest zone cut at or above name the view knows of: an authoritative zone
// (its apex NS set), a delegation cached or in a zone, or (use_hints) the root NS
// of the hints. fname gets the cut's name, rdataset its NS set. 23 when none.
umo_result_t dns_view_findzonecut(dns_view_t *view, const dns_name_t *name, dns_name_t *fname,
                                  umo_stdtime_t now, unsigned int options, bool use_hints,
                                  dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);

// Trust anchors: a new empty key table (replacing any) / the table (attached; 23
// when the view has none).
umo_result_t dns_view_initsecroots(dns_view_t *view, umo_mem_t *mctx);
umo_result_t dns_view_getsecroots(dns_view_t *view, dns_keytable_t **ktp);

// --- Keys ----------------------------------------------------------------------------
void dns_view_setkeyring(dns_view_t *view, dns_tsig_keyring_t *ring);
void dns_view_setdynamickeyring(dns_view_t *view, dns_tsig_keyring_t *ring);
// Attaches the dynamic ring to *ringp (left NULL when there is none).
void dns_view_getdynamickeyring(dns_view_t *view, dns_tsig_keyring_t **ringp);
// The key of that name: the static ring first, then the dynamic ring; 23.
umo_result_t dns_view_gettsig(dns_view_t *view, const dns_name_t *keyname,
                              dns_tsigkey_t **keyp);
// Loads the dynamic keys the view of this name saved when it was released (file
// "<name>.tsigkeys", or the SHA-256 hex of the name + ".tsigkeys" for a name with
// characters outside [A-Za-z0-9._-]); keys past their expiry are dropped.
umo_result_t dns_view_restorekeyring(dns_view_t *view);
// Checks the TSIG of a parsed request against the static and then the dynamic
// ring (the message module calls it from dns_message_checksig).
umo_result_t dns_view_checksig(dns_view_t *view, umo_buffer_t *source, dns_message_t *msg);

// --- Delegation-only names ---------------------------------------------------------
umo_result_t dns_view_adddelegationonly(dns_view_t *view, const dns_name_t *name);
umo_result_t dns_view_excludedelegationonly(dns_view_t *view, const dns_name_t *name);
void dns_view_setrootdelonly(dns_view_t *view, bool value);
bool dns_view_getrootdelonly(dns_view_t *view);
// Whether answers for name must be delegations: name was added, or root
// delegation-only is on, name is a top-level name and was not excluded.
bool dns_view_isdelegationonly(dns_view_t *view, const dns_name_t *name);

// --- Zones added at run time --------------------------------------------------------
// allow: the view gets its new-zone file name ("<name>.nzf", or the SHA-256 hex of
// the name + ".nzf" for a name with characters outside [A-Za-z0-9._-]) and keeps
// cfgctx, released with cfg_destroy when replaced or when the view is freed.
// Otherwise both are cleared.
umo_result_t dns_view_setnewzones(dns_view_t *view, bool allow, void *cfgctx,
                                  void (*cfg_destroy)(void **));

// --- View lists ----------------------------------------------------------------------
// The view of that name (exact) and class (attached); 23.
umo_result_t dns_viewlist_find(dns_viewlist_t *list, const char *name, dns_rdataclass_t rdclass,
                               dns_view_t **viewp);
// The zone of exactly that name in the views of the class (all classes when
// allclasses): 0 (attached), 23 in none, DNS_R_ZONEINVIEWS when several views
// hold it (nothing returned).
umo_result_t dns_viewlist_findzone(dns_viewlist_t *list, const dns_name_t *name, bool allclasses,
                                   dns_rdataclass_t rdclass, dns_zone_t **zonep);
