#pragma once
// Diffs: ordered lists of changes to a zone (add or delete one record), the form
// in which updates, incoming transfers and ixfr-from-differences hand their work
// to the database and to the journal.
//
// A tuple owns its copy of the owner name and of the rdata (one allocation), so a
// diff outlives the message or database version it was made from. Tuples are
// created, copied into other diffs and freed one by one; a diff frees the tuples
// it holds when it is cleared.
#include <cstdio>

#include <umo/list.h>
#include <umo/types.h>

#include <dns/callbacks.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

typedef enum {
  DNS_DIFFOP_ADD = 0,
  DNS_DIFFOP_DEL = 1,
  DNS_DIFFOP_EXISTS = 2,  // the record is there (a prerequisite, the SOA stream)
  // As add and delete; applying an add also marks the RRSIG set for re-signing at
  // the earliest expiry of its signatures. The journal stores them as plain adds
  // and deletes.
  DNS_DIFFOP_ADDRESIGN = 4,
  DNS_DIFFOP_DELRESIGN = 5,
} dns_diffop_t;

typedef struct dns_difftuple dns_difftuple_t;
typedef struct dns_diff dns_diff_t;

#define DNS_DIFFTUPLE_MAGIC UMO_MAGIC('D', 'I', 'F', 't')
#define DNS_DIFFTUPLE_VALID(t) UMO_MAGIC_VALID(t, DNS_DIFFTUPLE_MAGIC)
#define DNS_DIFF_MAGIC UMO_MAGIC('D', 'I', 'F', 'F')
#define DNS_DIFF_VALID(d) UMO_MAGIC_VALID(d, DNS_DIFF_MAGIC)

struct dns_difftuple {
  unsigned int magic;
  umo_mem_t *mctx;  // attached
  dns_diffop_t op;
  dns_name_t name;  // owner, stored with the tuple
  dns_ttl_t ttl;
  dns_rdata_t rdata;  // stored with the tuple (its link is the tuple's own)
  UMO_LINK(dns_difftuple_t) link;
  // Owner offsets, owner data and rdata follow in the same allocation.
};

struct dns_diff {
  unsigned int magic;
  umo_mem_t *mctx;  // not attached: the diff is embedded in its user's struct
  UMO_LIST(dns_difftuple_t) tuples;
};

// Orders two tuples for dns_diff_sort (qsort style).
typedef int dns_diff_compare_func(const void *, const void *);

// --- Tuples -------------------------------------------------------------------------
// A new tuple holding copies of name and rdata (the rdata's class and type are
// kept; rdata may be empty, e.g. for a deletion of a whole set in UPDATE terms).
umo_result_t dns_difftuple_create(umo_mem_t *mctx, dns_diffop_t op, const dns_name_t *name,
                                  dns_ttl_t ttl, const dns_rdata_t *rdata,
                                  dns_difftuple_t **tp);
void dns_difftuple_free(dns_difftuple_t **tp);
// An unlinked copy of orig (same memory context).
umo_result_t dns_difftuple_copy(const dns_difftuple_t *orig, dns_difftuple_t **copyp);

// --- Diffs --------------------------------------------------------------------------
void dns_diff_init(umo_mem_t *mctx, dns_diff_t *diff);
// Frees every tuple; the diff stays usable (empty).
void dns_diff_clear(dns_diff_t *diff);
// Moves *tuplep (unlinked) to the end of the diff and clears *tuplep.
void dns_diff_append(dns_diff_t *diff, dns_difftuple_t **tuplep);
// As append, keeping the diff minimal: when the diff already holds the opposite
// change of the same record (same owner, class, type, rdata and TTL), that tuple
// is removed and *tuplep freed, so a change that undoes an earlier one leaves no
// trace. A delete and an add that differ in TTL are a TTL change and both stay.
// EXISTS tuples are plain appends.
void dns_diff_appendminimal(dns_diff_t *diff, dns_difftuple_t **tuplep);
// Stable sort of the tuples; compare receives two `dns_difftuple_t **`.
umo_result_t dns_diff_sort(dns_diff_t *diff, dns_diff_compare_func *compare);
// Applies the diff to the open version ver of db. Runs of consecutive tuples with
// the same operation, owner, type, covered type and TTL become one rdataset, added
// with a merge (dns_db_addrdataset) or subtracted (dns_db_subtractrdataset).
// Adding a record that is already there (whatever its TTL), or deleting one that
// is not, fails with DNS_R_NOTEXACT (0x10043) after logging which record it was
// (a TTL change is a delete followed by an add). EXISTS tuples change nothing. `apply` logs each change at debug level 3,
// `applysilently` does not. On failure the version holds the changes of the runs
// before the failing one: the caller discards the version.
umo_result_t dns_diff_apply(const dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver);
umo_result_t dns_diff_applysilently(const dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver);
// Hands the additions of the diff to addfunc as rdatasets (runs of consecutive
// tuples with the same owner, type, covered type and TTL, as in apply), for
// loading a database between beginload and endload. Deletions and EXISTS tuples
// are skipped (a load starts from an empty database).
umo_result_t dns_diff_load(const dns_diff_t *diff, dns_addrdatasetfunc_t addfunc,
                           void *add_private);
// Writes one line per tuple: "add", "del" or "exists", a space, then the record as
// master-file text with an absolute owner ("add example.\t3600\tIN\tA\t192.0.2.1").
// With file NULL the lines go to the library's log (debug 7). 26 on a write error.
umo_result_t dns_diff_print(const dns_diff_t *diff, FILE *file);
// The word print uses for op ("add", "del", "exists").
const char *dns_diffop_totext(dns_diffop_t op);
