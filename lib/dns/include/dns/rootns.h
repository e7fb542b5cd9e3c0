#pragma once
// Root hints: the names and addresses of the root servers a resolver starts
// from, as a small database holding only the root NS set and the A and AAAA
// sets of the names it lists. Also the built-in root trust anchors, for the
// server's built-in default configuration.
//
// The built-in data is taken at build time from the system's root-data files
// (a copy kept with the sources stands in when they are missing).
#include <umo/types.h>

#include <dns/types.h>

// Hints from `filename` (master-file text, any class the records give; class
// rdclass for records without one), or the built-in ones when filename is NULL
// (class IN only: 23 for another class). Records other than the root NS set
// and the addresses of its targets are dropped. DNS_R_BADZONE when the data has
// no root NS set; load failures as the loader reports them. *dbp is attached.
umo_result_t dns_rootns_create(umo_mem_t *mctx, dns_rdataclass_t rdclass, const char *filename,
                               dns_db_t **dbp);

// The built-in hints as master-file text (one record a line).
const char *dns_rootns_builtin_hints(void);

// The built-in root trust anchors as configuration text, one key a line:
//   managed-keys {
//           "." initial-key 257 3 8 "<base64>";
//   };
// and the same keys as a "trusted-keys" statement ("." 257 3 8 "<base64>";).
const char *dns_rootns_builtin_keys(void);
// The same keys as master-file DNSKEY records after a "$TTL 172800" line.
const char *dns_rootns_builtin_keydata(void);
const char *dns_rootns_builtin_trustedkeys(void);
