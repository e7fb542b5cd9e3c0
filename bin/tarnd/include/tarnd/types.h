#pragma once
// Types shared by the server's modules.
#include <umo/types.h>

#include <dns/types.h>

typedef struct ns_server ns_server_t;
typedef struct ns_dispatch ns_dispatch_t;
typedef struct ns_zoneload ns_zoneload_t;
typedef struct ns_cache ns_cache_t;
typedef struct ns_tkeyctx ns_tkeyctx_t;

// Objects of the query service, the control channels and the DNS library's
// dispatch layer; the server holds them through these handles.
typedef struct ns_interfacemgr ns_interfacemgr_t;
typedef struct ns_listenlist ns_listenlist_t;
typedef struct ns_controls ns_controls_t;
typedef struct ns_statschannel ns_statschannel_t;
typedef struct dns_dispatchmgr dns_dispatchmgr_t;
typedef struct dns_dispatch dns_dispatch_t;
