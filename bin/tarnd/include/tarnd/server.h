#pragma once
// The one server object: the server task, the quotas, the views and caches in
// force, the zone manager, the periodic timers, the reload event, the statistics
// counter sets, the output file names and the session key. Configuration loads,
// zone-load starts, interface rescans and shutdown run on the server task.
#include <atomic>
#include <cstdint>
#include <mutex>

#include <umo/event.h>
#include <umo/list.h>
#include <umo/quota.h>
#include <umo/sockaddr.h>
#include <umo/stats.h>
#include <umo/time.h>
#include <umo/types.h>

#include <dns/acl.h>
#include <dns/cache.h>
#include <dns/name.h>
#include <dns/types.h>
#include <dns/view.h>
#include <dns/zone.h>

#include <tarnd/types.h>

#define NS_SERVER_MAGIC UMO_MAGIC('S', 'V', 'E', 'R')
#define NS_SERVER_VALID(s) UMO_MAGIC_VALID(s, NS_SERVER_MAGIC)

// The server's own event class 'N','C'.
#define NS_EVENTCLASS UMO_EVENTCLASS(0x4E43)
#define NS_EVENT_RELOAD (NS_EVENTCLASS + 0)
#define NS_EVENT_CLIENTCONTROL (NS_EVENTCLASS + 1)

// Server statistics counters (one set per server; zones with full statistics
// keep one in the same numbering).
enum {
  ns_statscounter_requestv4 = 0,
  ns_statscounter_requestv6 = 1,
  ns_statscounter_edns0in = 2,
  ns_statscounter_badednsver = 3,
  ns_statscounter_tsigin = 4,
  ns_statscounter_sig0in = 5,
  ns_statscounter_invalidsig = 6,
  ns_statscounter_tcp = 7,
  ns_statscounter_authrej = 8,
  ns_statscounter_recurserej = 9,
  ns_statscounter_xfrrej = 10,
  ns_statscounter_updaterej = 11,
  ns_statscounter_response = 12,
  ns_statscounter_truncatedresp = 13,
  ns_statscounter_edns0out = 14,
  ns_statscounter_tsigout = 15,
  ns_statscounter_sig0out = 16,
  ns_statscounter_success = 17,
  ns_statscounter_authans = 18,
  ns_statscounter_nonauthans = 19,
  ns_statscounter_referral = 20,
  ns_statscounter_nxrrset = 21,
  ns_statscounter_servfail = 22,
  ns_statscounter_formerr = 23,
  ns_statscounter_nxdomain = 24,
  ns_statscounter_recursion = 25,
  ns_statscounter_duplicate = 26,
  ns_statscounter_dropped = 27,
  ns_statscounter_failure = 28,
  ns_statscounter_xfrdone = 29,
  ns_statscounter_updatereqfwd = 30,
  ns_statscounter_updaterespfwd = 31,
  ns_statscounter_updatefwdfail = 32,
  ns_statscounter_updatedone = 33,
  ns_statscounter_updatefail = 34,
  ns_statscounter_updatebadprereq = 35,
  ns_statscounter_rpz_rewrites = 36,
  ns_statscounter_ratedropped = 37,
  ns_statscounter_rateslipped = 38,
  ns_statscounter_max = 39
};

// Counter-set sizes of the other sets the server keeps.
#define NS_RCVQUERYSTATS_COUNT 257  // one per RR type below 256, then "others"
#define NS_OPCODESTATS_COUNT 16
#define NS_RESOLVERSTATS_COUNT 30

typedef dns_viewlist_t ns_viewlist_t;

// One view cache: shared by the views that name it.
struct ns_cache {
  dns_cache_t *cache;
  dns_view_t *primaryview;
  bool needflush;
  bool adbsizeadjusted;
  UMO_LINK(ns_cache_t) link;
};
typedef UMO_LIST(ns_cache_t) ns_cachelist_t;

// One reserved dispatch on a privileged source address.
struct ns_dispatch {
  umo_sockaddr_t addr;
  unsigned int dispatchgen;
  dns_dispatch_t *dispatch;
  UMO_LINK(ns_dispatch_t) link;
};

// The tracker of one batch of asynchronous zone loads.
struct ns_zoneload {
  ns_server_t *server;
  std::atomic<unsigned int> refs;
  bool first_start;
};

struct ns_server {
  unsigned int magic;
  umo_mem_t *mctx;
  umo_task_t *task;

  umo_quota_t xfroutquota;
  umo_quota_t tcpquota;
  umo_quota_t recursionquota;
  dns_acl_t *blackholeacl;

  char *statsfile;
  char *dumpfile;
  char *secrootsfile;
  char *tarnkeysfile;
  char *recfile;
  bool version_set;
  char *version;
  bool hostname_set;
  char *hostname;
  bool server_usehostname;
  char *server_id;

  dns_aclenv_t aclenv;
  dns_zonemgr_t *zonemgr;
  ns_viewlist_t viewlist;
  ns_interfacemgr_t *interfacemgr;
  dns_db_t *in_roothints;
  ns_tkeyctx_t *tkeyctx;

  umo_timer_t *interface_timer;
  umo_timer_t *heartbeat_timer;
  umo_timer_t *pps_timer;
  uint32_t interface_interval;
  uint32_t heartbeat_interval;

  std::mutex reload_event_lock;
  umo_event_t *reload_event;

  bool flushonshutdown;
  bool log_queries;

  ns_cachelist_t cachelist;

  umo_stats_t *nsstats;
  umo_stats_t *rcvquerystats;
  umo_stats_t *opcodestats;
  umo_stats_t *zonestats;
  umo_stats_t *resolverstats;
  umo_stats_t *sockstats;

  ns_controls_t *controls;
  unsigned int dispatchgen;
  UMO_LIST(ns_dispatch_t) dispatches;
  UMO_LIST(ns_statschannel_t) statschannels;

  dns_tsigkey_t *sessionkey;
  char *session_keyfile;
  dns_name_t *session_keyname;
  unsigned int session_keyalg;
  uint16_t session_keybits;

  // The queries-per-second figure: request count and time at the last tick.
  uint32_t pps_lastrequests;
  umo_time_t pps_lasttick;
  std::atomic<uint64_t> pps;
};

// Counted by the client code for every request received.
extern std::atomic<uint32_t> ns_client_requests;

void ns_server_create(umo_mem_t *mctx, ns_server_t **serverp);
void ns_server_destroy(ns_server_t **serverp);
// Posts the reload event unless one is already queued or running.
void ns_server_reloadwanted(ns_server_t *server);
void ns_server_reload(umo_task_t *task, umo_event_t *event);
void ns_server_flushonshutdown(ns_server_t *server, bool flush);
// Makes sure a UDP dispatch exists on a privileged (1..1023) source address.
void ns_add_reserved_dispatch(ns_server_t *server, const umo_sockaddr_t *addr);

// Reload the configuration and then every zone, or only the newly configured
// zones (the control commands "reload" and "reconfig").
umo_result_t ns_server_reloadall(ns_server_t *server);
umo_result_t ns_server_reconfig(ns_server_t *server);
