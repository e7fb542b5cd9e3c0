#pragma once
// Callbacks through which the master-file loader (and the rdata text parser) hand
// their results and their complaints to whoever is loading: a database between
// dns_db_beginload and dns_db_endload, a checker counting records, a test.
//
// `add` receives each batch of records as an rdataset built over a dns_rdatalist_t;
// the rdataset, its rdata and the owner name are only valid during the call, so a
// receiver that keeps them copies them. A receiver may be handed the same
// (owner, type) more than once (a big RRset, or records of one RRset that are not
// adjacent in the file) and merges. A result other than success from `add` stops the
// load with that result.
//
// `error` and `warn` take a printf-style message that already names the source
// ("file:line: ..."); they are never NULL after one of the init calls.
#include <cstdarg>
#include <cstdio>

#include <umo/types.h>

#include <dns/types.h>

#define DNS_CALLBACK_MAGIC UMO_MAGIC('C', 'L', 'L', 'B')
#define DNS_CALLBACK_VALID(cb) UMO_MAGIC_VALID(cb, DNS_CALLBACK_MAGIC)

typedef struct dns_masterrawheader dns_masterrawheader_t;

// One batch of records with a common owner, type, covered type and class.
typedef umo_result_t (*dns_addrdatasetfunc_t)(void *arg, const dns_name_t *owner,
                                              dns_rdataset_t *rdataset);
// Error and warning reporter.
typedef void (*dns_rdatacallback_t)(dns_rdatacallbacks_t *callbacks, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Raw loads: called once with the file's header, before the first record.
typedef void (*dns_rawdatafunc_t)(dns_zone_t *zone, const dns_masterrawheader_t *header);

struct dns_rdatacallbacks {
  unsigned int magic;
  dns_addrdatasetfunc_t add;  // may be NULL: records are parsed and dropped
  void *add_private;
  dns_rdatacallback_t error;
  dns_rdatacallback_t warn;
  void *error_private;  // free for the reporter (the zone, a counter, a stream)
  void *warn_private;
  dns_rawdatafunc_t rawdata;  // may be NULL
  dns_zone_t *zone;           // handed to rawdata; free for the receiver otherwise
};

// Reporters that write to the DNS library's log context (module "master"; errors at
// error level, warnings at warning level); nothing is written while the library has
// no context. Every other field is cleared.
void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks);
// Reporters that write the message and a newline to stderr.
void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks);
