#pragma once
// Domain names. A dns_name_t is a view of a name in uncompressed wire form
// (length-prefixed labels, the root label last when absolute) held in memory the
// caller owns: a buffer, a region or a dns_fixedname_t. An optional offsets table
// gives the start of every label so label operations are O(1).
//
// Compare, hash and order ignore ASCII case and follow the DNSSEC canonical order
// (label by label from the root). Text escapes: inside a label '.', ';', '"', '(',
// ')', '\', '@' and '$' are written "\X", bytes outside 0x21..0x7E as "\DDD".
//
// Target buffers: every call that produces a name takes a target buffer; when it
// is NULL the name's own dedicated buffer (dns_name_setbuffer, as set up by
// dns_fixedname_init) is cleared and used instead.
#include <cstdio>

#include <umo/buffer.h>
#include <umo/list.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/types.h>

#define DNS_NAME_MAGIC UMO_MAGIC('D', 'N', 'S', 'n')
#define DNS_NAME_VALID(n) UMO_MAGIC_VALID(n, DNS_NAME_MAGIC)

#define DNS_NAME_MAXWIRE 255
#define DNS_NAME_MAXLABELS 128
#define DNS_NAME_LABELLEN 63
// Room for any presentation form (every byte as \DDD) and the NUL: use it for
// dns_name_format buffers.
#define DNS_NAME_FORMATSIZE 1025

// Attributes.
#define DNS_NAMEATTR_ABSOLUTE 0x00000001u
#define DNS_NAMEATTR_READONLY 0x00000002u
#define DNS_NAMEATTR_DYNAMIC 0x00000004u     // ndata allocated by dns_name_dup
#define DNS_NAMEATTR_DYNOFFSETS 0x00000008u  // offsets allocated with it
#define DNS_NAMEATTR_NOCOMPRESS 0x00000010u  // never compressed or pointed to (TSIG owner)
// Used by messages and the resolver.
#define DNS_NAMEATTR_CACHE 0x00000100u
#define DNS_NAMEATTR_ANSWER 0x00000200u
#define DNS_NAMEATTR_NCACHE 0x00000400u
#define DNS_NAMEATTR_CHAINING 0x00000800u
#define DNS_NAMEATTR_CHASE 0x00001000u
#define DNS_NAMEATTR_WILDCARD 0x00002000u
#define DNS_NAMEATTR_PREREQUISITE 0x00004000u
#define DNS_NAMEATTR_UPDATE 0x00008000u
#define DNS_NAMEATTR_HASUPDATEREC 0x00010000u

// fromtext / fromwire / fromstring options.
#define DNS_NAME_DOWNCASE 0x0001u
// totext2 options.
#define DNS_NAME_OMITFINALDOT 0x0001u
#define DNS_NAME_MASTERFILE 0x0002u  // also escape '@' and '$' (totext always does)

struct dns_name {
  unsigned int magic;
  unsigned char *ndata;  // wire form; READONLY names point at constant data
  unsigned int length;   // bytes of ndata, the root label included
  unsigned int labels;   // label count, the root label included
  unsigned int attributes;
  unsigned char *offsets;  // labels entries, or NULL
  umo_buffer_t *buffer;    // dedicated buffer, or NULL
  UMO_LINK(dns_name_t) link;        // on a message section
  UMO_LIST(dns_rdataset_t) list;    // rdatasets hung on the name by messages
  UMO_LINK(dns_name_t) hashlink;    // free for a name table of the owner
  unsigned int hashval;             // free for the owner (cached hash)
};

// Static initialiser for a constant absolute name: `data` is a string literal in
// wire form without the final root byte (the literal's NUL is the root label) and
// `offsets` an unsigned char array with one entry per label (root included).
#define DNS_NAME_INITABSOLUTE(data, offsets)                                          \
  {DNS_NAME_MAGIC, (unsigned char *)(data), sizeof(data), sizeof(offsets),             \
   DNS_NAMEATTR_READONLY | DNS_NAMEATTR_ABSOLUTE, (unsigned char *)(offsets), nullptr, \
   {(dns_name_t *)-1, (dns_name_t *)-1}, {nullptr, nullptr},                         \
   {(dns_name_t *)-1, (dns_name_t *)-1}, 0}

extern const dns_name_t *dns_rootname;      // "."
extern const dns_name_t *dns_wildcardname;  // "*" (relative)

// Called after a name's text was appended to `target` from offset `used_org`; may
// rewrite that part (the lookup tools' IDN output filter). Process-wide.
typedef umo_result_t (*dns_name_totextfilter_t)(umo_buffer_t *target, unsigned int used_org,
                                                bool absolute);

// --- Life cycle -------------------------------------------------------------------
void dns_name_init(dns_name_t *name, unsigned char *offsets);
void dns_name_reset(dns_name_t *name);  // empty again, keeps offsets and buffer
void dns_name_invalidate(dns_name_t *name);
bool dns_name_isvalid(const dns_name_t *name);  // magic and internal consistency
void dns_name_setbuffer(dns_name_t *name, umo_buffer_t *buffer);
bool dns_name_hasbuffer(const dns_name_t *name);
bool dns_name_dynamic(const dns_name_t *name);

// --- Properties -------------------------------------------------------------------
bool dns_name_isabsolute(const dns_name_t *name);
bool dns_name_iswildcard(const dns_name_t *name);        // first label is "*"
bool dns_name_internalwildcard(const dns_name_t *name);  // a "*" label after the first
// `name` is covered by the wildcard `wname` ("*.suffix": name strictly below suffix).
bool dns_name_matcheswildcard(const dns_name_t *name, const dns_name_t *wname);
// Letters, digits and '-' in every label (a leading "*" label allowed with `wildcard`).
bool dns_name_ishostname(const dns_name_t *name, bool wildcard);
// First label any printable text, the rest host-name labels.
bool dns_name_ismailbox(const dns_name_t *name);

// Hash of the whole name (case-folded unless case_sensitive), seeded per process:
// stable within one run only. hash and fullhash are the same function.
unsigned int dns_name_hash(const dns_name_t *name, bool case_sensitive);
unsigned int dns_name_fullhash(const dns_name_t *name, bool case_sensitive);

// --- Compare and order ------------------------------------------------------------
// Relation of name1 to name2: contains (name1 is above name2), subdomain, equal,
// common ancestor, or none (one absolute and one relative). *orderp < 0, 0, > 0 in
// canonical order; *nlabelsp the number of common labels from the right.
dns_namereln_t dns_name_fullcompare(const dns_name_t *name1, const dns_name_t *name2,
                                    int *orderp, unsigned int *nlabelsp);
int dns_name_compare(const dns_name_t *name1, const dns_name_t *name2);
bool dns_name_equal(const dns_name_t *name1, const dns_name_t *name2);
bool dns_name_caseequal(const dns_name_t *name1, const dns_name_t *name2);
// Order of names as they appear inside rdata in canonical form (left to right,
// case-folded), for rdata compare.
int dns_name_rdatacompare(const dns_name_t *name1, const dns_name_t *name2);
// name1 is name2 or below it.
bool dns_name_issubdomain(const dns_name_t *name1, const dns_name_t *name2);

// --- Labels -----------------------------------------------------------------------
unsigned int dns_name_countlabels(const dns_name_t *name);
void dns_name_getlabel(const dns_name_t *name, unsigned int n, umo_region_t *label);
// target views labels [first, first + n) of source (no copy; target keeps its own
// offsets table when it has one).
void dns_name_getlabelsequence(const dns_name_t *source, unsigned int first, unsigned int n,
                               dns_name_t *target);
// The last suffixlabels labels into suffix, the rest into prefix (either may be NULL).
void dns_name_split(const dns_name_t *name, unsigned int suffixlabels, dns_name_t *prefix,
                    dns_name_t *suffix);
// prefix + suffix into target (NULL prefix or suffix = empty). The prefix must be
// relative. 0x10016 when the result exceeds 255 bytes, 19 when target is short.
umo_result_t dns_name_concatenate(const dns_name_t *prefix, const dns_name_t *suffix,
                                  dns_name_t *name, umo_buffer_t *target);

// --- Regions and copies -----------------------------------------------------------
// The region must hold a valid wire name (possibly relative, no pointers); the name
// views it (read to the first root label or the end of the region).
void dns_name_fromregion(dns_name_t *name, const umo_region_t *region);
void dns_name_toregion(const dns_name_t *name, umo_region_t *region);
void dns_name_clone(const dns_name_t *source, dns_name_t *target);  // shares storage
// Copies source into dest's storage in `target` (NULL: dest's dedicated buffer,
// e.g. dns_fixedname_name()); 19 when it does not fit.
umo_result_t dns_name_copy(const dns_name_t *source, dns_name_t *dest,
                           umo_buffer_t *target = nullptr);
// Owned copies (free with dns_name_free); dupwithoffsets also allocates offsets.
umo_result_t dns_name_dup(const dns_name_t *source, umo_mem_t *mctx, dns_name_t *target);
umo_result_t dns_name_dupwithoffsets(const dns_name_t *source, umo_mem_t *mctx,
                                     dns_name_t *target);
void dns_name_free(dns_name_t *name, umo_mem_t *mctx);
// Lower-case copy of source into name (name may be source itself when it is
// writable, then target is ignored).
umo_result_t dns_name_downcase(const dns_name_t *source, dns_name_t *name,
                               umo_buffer_t *target);

// --- Text -------------------------------------------------------------------------
// Parses the text remaining in source. Relative text is completed with origin when
// one is given; "@" alone is the origin. Fails with 0x10002 empty label, 0x10000
// label over 63, 0x10016 name over 255, 0x10001 bad escape, 24 empty input.
umo_result_t dns_name_fromtext(dns_name_t *name, umo_buffer_t *source, const dns_name_t *origin,
                               unsigned int options, umo_buffer_t *target);
// Appends the presentation form (not NUL-terminated: used grows by the text, a NUL
// is written after it when there is room); 19 when it does not fit.
umo_result_t dns_name_totext(const dns_name_t *name, bool omit_final_dot, umo_buffer_t *target);
umo_result_t dns_name_totext2(const dns_name_t *name, unsigned int options,
                              umo_buffer_t *target);
// Presentation form safe as a file name: '/', NUL, space, control bytes and bytes
// >= 0x7F are always \DDD; the result never holds '/'.
umo_result_t dns_name_tofilenametext(const dns_name_t *name, bool omit_final_dot,
                                     umo_buffer_t *target);
// Display text into buf (always terminated; truncated at an escape boundary).
void dns_name_format(const dns_name_t *name, char *buf, unsigned int size);
// Allocated NUL-terminated text (free with umo_mem_free).
umo_result_t dns_name_tostring(const dns_name_t *name, char **target, umo_mem_t *mctx);
// Parses a C string (absolute: dns_rootname as origin) into target's dedicated
// buffer, or, when target has none, into memory from mctx (the name becomes
// dynamic: free with dns_name_free).
umo_result_t dns_name_fromstring(dns_name_t *target, const char *src, unsigned int options,
                                 umo_mem_t *mctx);
umo_result_t dns_name_fromstring2(dns_name_t *target, const char *src,
                                  const dns_name_t *origin, unsigned int options,
                                  umo_mem_t *mctx);
umo_result_t dns_name_print(const dns_name_t *name, FILE *stream);
void dns_name_settotextfilter(dns_name_totextfilter_t proc);

// --- Wire -------------------------------------------------------------------------
// Reads a name at source's current position, following compression pointers as
// dctx allows (NULL: pointers are refused). Pointers must point strictly before
// the start of the data they were reached from, so loops cannot happen. Results:
// 0x10007 bad pointer, 0x10006 bad label type, 0x10016 too long, 0x10009 pointer
// not allowed, 24 source ends inside the name, 19 target full. On success source
// advances past the name as it appears at the read position.
umo_result_t dns_name_fromwire(dns_name_t *name, umo_buffer_t *source, dns_decompress_t *dctx,
                               unsigned int options, umo_buffer_t *target);
// Appends the name, compressed as cctx allows; target must be the message buffer
// (compression offsets are counted from its base). 19 when it does not fit.
umo_result_t dns_name_towire(const dns_name_t *name, dns_compress_t *cctx,
                             umo_buffer_t *target);

// Frees the library's static name tables (at exit).
void dns_name_destroy(void);
