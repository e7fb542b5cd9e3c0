/*
 * Supplies the shared vocabulary of the library: forward-declared struct names, so that headers
 * can pass pointers to one another's types without including the definitions, plus fixed-width
 * aliases and small macros. Run-time object checks rest on a tag: UMO_MAGIC builds it, and
 * UMO_MAGIC_VALID compares it with the magic field of the object.
 */
#pragma once
// Basic types shared by every module of the base library and its callers.
#include <cstddef>
#include <cstdint>

typedef int32_t umo_boolean_t;  // crosses the module-loader C boundary: keep it an int
#define UMO_TRUE 1
#define UMO_FALSE 0

typedef uint32_t umo_result_t;

typedef struct umo_mem umo_mem_t;
typedef struct umo_mempool umo_mempool_t;
typedef struct umo_task umo_task_t;
typedef struct umo_taskmgr umo_taskmgr_t;
typedef struct umo_event umo_event_t;
typedef struct umo_timer umo_timer_t;
typedef struct umo_timermgr umo_timermgr_t;
typedef struct umo_socket umo_socket_t;
typedef struct umo_socketmgr umo_socketmgr_t;
typedef struct umo_log umo_log_t;
typedef struct umo_logconfig umo_logconfig_t;
typedef struct umo_lex umo_lex_t;
typedef struct umo_entropy umo_entropy_t;
typedef struct umo_entropysource umo_entropysource_t;
typedef struct umo_hash umo_hash_t;
typedef struct umo_stats umo_stats_t;
typedef struct umo_heap umo_heap_t;
typedef struct umo_symtab umo_symtab_t;
typedef struct umo_portset umo_portset_t;
typedef struct umo_quota umo_quota_t;
typedef struct umo_buffer umo_buffer_t;
typedef struct umo_region umo_region_t;
typedef struct umo_textregion umo_textregion_t;
typedef struct umo_sockaddr umo_sockaddr_t;
typedef struct umo_netaddr umo_netaddr_t;
typedef struct umo_interfaceiter umo_interfaceiter_t;
typedef struct umo_httpdmgr umo_httpdmgr_t;
typedef struct umo_httpd umo_httpd_t;
typedef struct umo_time umo_time_t;
typedef uint32_t umo_stdtime_t;
typedef uint32_t umo_eventtype_t;
typedef void (*umo_taskaction_t)(umo_task_t *, umo_event_t *);

// The first character lands in the top byte, so 'L', 'e', 'x', '!' gives 0x4C657821. The casts
// come before the shifts to keep them unsigned.
#define UMO_MAGIC(a, b, c, d) ((unsigned)(a) << 24 | (unsigned)(b) << 16 | (unsigned)(c) << 8 | (unsigned)(d))
// Evaluates p twice, so pass no expression with side effects. Null yields false before magic is
// read.
#define UMO_MAGIC_VALID(p, m) ((p) != nullptr && (p)->magic == (m))

#define UMO_UNUSED(x) (void)(x)
#define UMO_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
