#pragma once
// The system resolver configuration (resolv.conf), read tolerantly: what the
// system's own resolver accepts must not stop a program here.
//
//   nameserver ADDR     the first 3 kept, later ones ignored; an IPv6 address may
//                       carry %scope (dropped). When the context names the
//                       families in use, servers of other families are skipped.
//   domain NAME         the local domain; it also becomes the whole search list
//   search NAME...      the search list (at most 8); "." entries are dropped
//                       (an empty list means no search); the last of domain and
//                       search wins
//   sortlist ADDR[/MASK]...  at most 10 pairs; MASK an address or a prefix
//                       length, absent: the IPv4 class mask or /128
//   options ndots:N     capped at 255 (default 1); other options are skipped
//   plumserver ADDR     lightweight resolver servers (at most 3)
// Search and domain names must be DNS names (labels of 1-63 octets, at most 255
// octets in all, escapes allowed); others are dropped. Unknown keywords, values
// that do not parse, and comments (lines or words starting with '#' or ';') are
// skipped.
#include <cstdint>
#include <cstdio>

#include <plume/net.h>
#include <plume/result.h>

#define PLUME_CONFMAXNAMESERVERS 3
#define PLUME_CONFMAXPLUMSERVERS 3
#define PLUME_CONFMAXSEARCH 8
#define PLUME_CONFMAXSORTLIST 10
#define PLUME_CONFMAXLINELEN 4096  // longer lines are read up to this many bytes
#define PLUME_CONFDEFAULTNDOTS 1

typedef struct plume_context plume_context_t;

typedef struct plume_sortlistent {
  plume_addr_t addr;
  plume_addr_t mask;
} plume_sortlistent_t;

typedef struct plume_conf {
  plume_addr_t nameservers[PLUME_CONFMAXNAMESERVERS];
  uint8_t nsnext;  // count
  plume_addr_t plumservers[PLUME_CONFMAXPLUMSERVERS];
  uint8_t plumnext;
  char *domainname;  // NULL when none
  char *search[PLUME_CONFMAXSEARCH];
  uint8_t searchnxt;
  plume_sortlistent_t sortlist[PLUME_CONFMAXSORTLIST];
  uint8_t sortlistnxt;
  uint8_t ndots;
} plume_conf_t;

// Empties the configuration (ndots back to 1), freeing its strings.
void plume_conf_clear(plume_context_t *ctx);
// Replaces the configuration by the file's. 0; 3 when the file does not exist
// (the configuration is then empty); 5 when it cannot be read; 1 when a string
// cannot be allocated.
plume_result_t plume_conf_parse(plume_context_t *ctx, const char *filename);
// The context's configuration (callers may add servers to it). Always 0.
plume_result_t plume_conf_get(plume_context_t *ctx, plume_conf_t **confp);
// The configuration in resolv.conf form.
plume_result_t plume_conf_print(plume_context_t *ctx, FILE *fp);
