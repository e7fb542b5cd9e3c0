#pragma once
// The dumper: rdatasets as master-file text in a chosen style, or as the raw
// format of dns/master.h.
//
// A style fixes which fields are written, where the columns are, and how rdata is
// laid out. Columns are reached with tabs of tab_width (a single space when a field
// already passes its column). With DNS_STYLEFLAG_REL_OWNER the dumper writes
// "$ORIGIN" lines and owners relative to them; with DNS_STYLEFLAG_TTL and
// DNS_STYLEFLAG_OMIT_TTL it writes "$TTL" lines and leaves TTLs equal to the last
// one out.
//
// The core works on a record writer fed (owner, rdataset) pairs in the order they
// are to appear (all rdatasets of one owner together), so it serves databases,
// tools and tests alike. The database entry points below are built on it.
#include <cstdio>

#include <umo/types.h>

#include <dns/master.h>
#include <dns/types.h>

// Style flags.
#define DNS_STYLEFLAG_OMIT_OWNER 0x00000001u    // omit the owner when it repeats
#define DNS_STYLEFLAG_COMMENT 0x00000002u       // comments ($TTL units, multi-line notes)
#define DNS_STYLEFLAG_RRCOMMENT 0x00000004u     // per-record comments inside rdata text
#define DNS_STYLEFLAG_REL_OWNER 0x00000008u     // owners relative to $ORIGIN
#define DNS_STYLEFLAG_REL_DATA 0x00000010u      // names inside rdata relative to $ORIGIN
#define DNS_STYLEFLAG_OMIT_TTL 0x00000020u      // omit the TTL when it equals the last one
#define DNS_STYLEFLAG_TTL 0x00000040u           // write "$TTL" lines when the TTL changes
#define DNS_STYLEFLAG_OMIT_CLASS 0x00000080u    // omit the class when it repeats
#define DNS_STYLEFLAG_TRUST 0x00000100u         // trust comment before each rdataset
#define DNS_STYLEFLAG_NCACHE 0x00000200u        // write negative-cache entries as comments
#ifndef DNS_STYLEFLAG_MULTILINE
#define DNS_STYLEFLAG_MULTILINE 0x00010000u     // rdata over several lines in parentheses
#endif
#ifndef DNS_STYLEFLAG_SPLIT
#define DNS_STYLEFLAG_SPLIT 0x00020000u         // split long base64/hex at split_width
#endif
#ifndef DNS_STYLEFLAG_KEYCOMMENT
#define DNS_STYLEFLAG_KEYCOMMENT 0x00040000u    // key and signature comments (tag, algorithm)
#endif
#define DNS_STYLEFLAG_TTL_UNITS 0x00080000u     // "$TTL" lines carry a "; 1 hour" comment
#define DNS_STYLEFLAG_EXPLICITTTL 0x00100000u   // every record carries its TTL
#ifndef DNS_STYLEFLAG_NSEC3HASH
#define DNS_STYLEFLAG_NSEC3HASH 0x00200000u     // NSEC3 hash comments
#endif
#define DNS_STYLEFLAG_NO_TTL 0x01000000u        // never write a TTL
#define DNS_STYLEFLAG_NO_CLASS 0x02000000u      // never write a class

struct dns_master_style {
  unsigned int magic;
  unsigned int flags;
  unsigned int ttl_column;
  unsigned int class_column;
  unsigned int type_column;
  unsigned int rdata_column;
  unsigned int line_length;
  unsigned int tab_width;
  unsigned int split_width;
  umo_mem_t *mctx;  // NULL for the predefined styles
};

#define DNS_MASTER_STYLE_MAGIC UMO_MAGIC('M', 's', 't', 'y')

// Relative names, $ORIGIN and $TTL lines, repeated owner/class/TTL left out,
// multi-line rdata with comments. What the server writes for master zones.
extern const dns_master_style_t dns_master_style_default;
// Absolute names, every field on every record, comments, wide columns.
extern const dns_master_style_t dns_master_style_full;
// As the default, but every record carries its TTL and no $TTL is written.
extern const dns_master_style_t dns_master_style_explicitttl;
// Cache dumps: absolute names, trust comments, negative entries.
extern const dns_master_style_t dns_master_style_cache;
// Every field on every record, absolute names, one line per record, no comments.
extern const dns_master_style_t dns_master_style_simple;
// Message and record debugging output: absolute names, per-record comments.
extern const dns_master_style_t dns_master_style_debug;
// As the default with key comments: for key and managed-key files.
extern const dns_master_style_t dns_master_style_comment;
extern const dns_master_style_t dns_master_style_keyzone;

umo_result_t dns_master_stylecreate(dns_master_style_t **stylep, unsigned int flags,
                                    unsigned int ttl_column, unsigned int class_column,
                                    unsigned int type_column, unsigned int rdata_column,
                                    unsigned int line_length, unsigned int tab_width,
                                    unsigned int split_width, umo_mem_t *mctx);
void dns_master_styledestroy(dns_master_style_t **stylep, umo_mem_t *mctx);
unsigned int dns_master_styleflags(const dns_master_style_t *style);

// Appends every record of rds as text lines with absolute names (target's used
// region grows; NUL written after it when there is room). 19 when it does not fit:
// the target is left as it was, grow and retry.
umo_result_t dns_master_rdatasettotext(const dns_name_t *owner, dns_rdataset_t *rds,
                                       const dns_master_style_t *style, umo_buffer_t *target);
// The question form "owner<cols>class<cols>type\n" of a question rdataset.
umo_result_t dns_master_questiontotext(const dns_name_t *owner, dns_rdataset_t *rds,
                                       const dns_master_style_t *style, umo_buffer_t *target);

// --- Record writer -------------------------------------------------------------------
// Writes to a stream in text or raw format. `origin` (may be NULL: the root) is the
// first $ORIGIN of relative styles. For raw, `header` may be NULL (a fresh header
// with the current time); its dumptime 0 means "now". Write errors are returned by
// add or finish.
typedef struct dns_masterwriter dns_masterwriter_t;
umo_result_t dns_masterwriter_create(umo_mem_t *mctx, const dns_master_style_t *style,
                                     dns_masterformat_t format,
                                     const dns_masterrawheader_t *header,
                                     const dns_name_t *origin, FILE *stream,
                                     dns_masterwriter_t **writerp);
// One rdataset of `owner`; the rdatasets of one owner come one after the other.
umo_result_t dns_masterwriter_add(dns_masterwriter_t *writer, const dns_name_t *owner,
                                  dns_rdataset_t *rds);
// Writes what is pending and flushes the stream; a failed write is returned.
umo_result_t dns_masterwriter_finish(dns_masterwriter_t *writer);
void dns_masterwriter_destroy(dns_masterwriter_t **writerp);

// A source of records in dump order: sets *ownerp and *rdsp (valid until the next
// call) and returns 0, or 29 at the end, or a failure that ends the dump.
typedef umo_result_t (*dns_master_recordsource_t)(void *arg, const dns_name_t **ownerp,
                                                  dns_rdataset_t **rdsp);
// Every record of the source to the stream (not closed).
umo_result_t dns_master_dumpsourcetostream(umo_mem_t *mctx, dns_master_recordsource_t source,
                                           void *arg, const dns_name_t *origin,
                                           const dns_master_style_t *style,
                                           dns_masterformat_t format,
                                           const dns_masterrawheader_t *header, FILE *stream);
// Every record of the source to `filename`, through a temporary file beside it that
// is renamed into place only when everything was written; on failure the target is
// untouched and the temporary removed.
umo_result_t dns_master_dumpsource(umo_mem_t *mctx, dns_master_recordsource_t source, void *arg,
                                   const dns_name_t *origin, const dns_master_style_t *style,
                                   dns_masterformat_t format,
                                   const dns_masterrawheader_t *header, const char *filename);

// --- Database dumps ----------------------------------------------------------------
// Declared here for the programs; they walk a database version in canonical order
// and feed the record writer (implemented with the database module).
typedef void (*dns_dumpdonefunc_t)(void *arg, umo_result_t result);
umo_result_t dns_master_dump(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                             const dns_master_style_t *style, const char *filename);
umo_result_t dns_master_dump2(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                              const dns_master_style_t *style, const char *filename,
                              dns_masterformat_t format);
umo_result_t dns_master_dumptostream(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                     const dns_master_style_t *style, FILE *f);
umo_result_t dns_master_dumptostream3(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                      const dns_master_style_t *style,
                                      dns_masterformat_t format,
                                      const dns_masterrawheader_t *header, FILE *f);
umo_result_t dns_master_dumptostreaminc(umo_mem_t *mctx, dns_db_t *db,
                                        dns_dbversion_t *version,
                                        const dns_master_style_t *style, FILE *f,
                                        umo_task_t *task, dns_dumpdonefunc_t done,
                                        void *done_arg, dns_dumpctx_t **dctxp);
umo_result_t dns_master_dumpnodetostream(umo_mem_t *mctx, dns_db_t *db,
                                         dns_dbversion_t *version, dns_dbnode_t *node,
                                         const dns_name_t *name,
                                         const dns_master_style_t *style, FILE *f);
void dns_dumpctx_attach(dns_dumpctx_t *source, dns_dumpctx_t **target);
void dns_dumpctx_detach(dns_dumpctx_t **dctxp);
void dns_dumpctx_cancel(dns_dumpctx_t *dctx);
