#pragma once
// Name compression for rendering and the rules for decompression when parsing.
//
// The compression context remembers, for every label written literally below
// offset 0x4000, where the suffix starting there lives in the message. The table
// is a small hash keyed by suffix, held inside the struct, so a typical message
// renders without touching the heap; big ones (zone transfers) spill into memory
// from the context's mctx. Entries refer to the rendered bytes, so every towire
// through one context must write into the same message buffer, whose base is
// offset 0.
//
// Whether a name inside rdata may be compressed is the rdata code's decision: it
// switches the methods around such names. Names with DNS_NAMEATTR_NOCOMPRESS are
// never compressed and never entered.
#include <cstdint>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/types.h>

#include <dns/types.h>

// Methods.
#define DNS_COMPRESS_NONE 0x00u
#define DNS_COMPRESS_GLOBAL14 0x01u  // 14-bit pointers anywhere before
#define DNS_COMPRESS_ALL 0x01u

#define DNS_COMPRESS_MAGIC UMO_MAGIC('C', 'C', 'T', 'X')
#define DNS_DECOMPRESS_MAGIC UMO_MAGIC('D', 'C', 'T', 'X')

#define DNS_COMPRESS_TABLESIZE 64    // hash buckets (power of two)
#define DNS_COMPRESS_INITIALNODES 96 // entries held in the struct
#define DNS_COMPRESS_LINEARMAX 8     // entries looked up one by one, no hashing

typedef struct dns_compressnode {
  uint32_t hash;    // case-folded hash of the suffix
  uint16_t offset;  // where the suffix starts in the message
  uint16_t next;    // next entry index in the bucket + 1 (0 ends)
  uint8_t labels;   // labels of the suffix, root included
} dns_compressnode_t;

struct dns_compress {
  unsigned int magic;
  unsigned int allowed;  // DNS_COMPRESS_* methods
  int edns;              // EDNS version in use, -1 none
  bool sensitive;        // match suffixes only when the case is the same
  bool ordered;          // entries were added in increasing offset order
  umo_mem_t *mctx;
  unsigned int count;     // entries in use
  unsigned int capacity;  // entries available in nodes
  dns_compressnode_t *nodes;  // initial, or heap when it spilled
  uint16_t table[DNS_COMPRESS_TABLESIZE];  // first entry index + 1 (0 empty)
  // While `linear` the entries have no hashes and the table is not in use: a
  // usual answer enters a few names only, cheaper to look at one by one than to
  // hash. The first look-up that finds more than DNS_COMPRESS_LINEARMAX entries
  // hashes them all (from the message) and enters them in the table for good.
  bool linear;
  dns_compressnode_t initial[DNS_COMPRESS_INITIALNODES];
};

typedef enum {
  DNS_DECOMPRESS_ANY = 0,     // pointers wherever the message has them
  DNS_DECOMPRESS_STRICT = 1,  // pointers only where the methods allow
  DNS_DECOMPRESS_NONE = 2,    // no pointers at all
} dns_decompresstype_t;

struct dns_decompress {
  unsigned int magic;
  unsigned int allowed;
  int edns;
  dns_decompresstype_t type;
};

// edns: -1 when the message has no OPT. mctx is used only when the table spills.
umo_result_t dns_compress_init(dns_compress_t *cctx, int edns, umo_mem_t *mctx);
void dns_compress_invalidate(dns_compress_t *cctx);  // frees a spilled table
// (Inline: every record rendered switches the methods around its names.)
inline void dns_compress_setmethods(dns_compress_t *cctx, unsigned int allowed) {
  REQUIRE(cctx != nullptr && cctx->magic == DNS_COMPRESS_MAGIC);
  cctx->allowed = allowed;
}
inline unsigned int dns_compress_getmethods(const dns_compress_t *cctx) {
  REQUIRE(cctx != nullptr && cctx->magic == DNS_COMPRESS_MAGIC);
  return cctx->allowed;
}
void dns_compress_setsensitive(dns_compress_t *cctx, bool sensitive);
bool dns_compress_getsensitive(const dns_compress_t *cctx);
int dns_compress_getedns(const dns_compress_t *cctx);

// Finds the longest suffix of name already in the message `target`. On success
// *prefix views the labels before it (maybe none) and *offset is its position.
bool dns_compress_findglobal(dns_compress_t *cctx, const dns_name_t *name,
                             const umo_buffer_t *target, dns_name_t *prefix,
                             uint16_t *offset);
// The usual case of the two above in one step: when name is, whole, the first
// name entered (the question's, the owner of most answers), the offset that
// dns_compress_findglobal gives for it, a pointer to which dns_compress_add
// would enter nothing for. -1 for any other name, which takes the two steps.
// cctx and name must be valid (the caller has checked them).
int dns__compress_samefirst(dns_compress_t *cctx, const dns_name_t *name,
                            const umo_buffer_t *target);  // the byte test of the below
inline int dns_compress_findfirst(dns_compress_t *cctx, const dns_name_t *name,
                                  const umo_buffer_t *target) {
  if (cctx->count == 0) return -1;
  return dns__compress_samefirst(cctx, name, target);
}
// Records that `name` was written at `offset` with `prefix` (its first labels)
// written literally; the suffixes starting inside the prefix below 0x4000 become
// pointer targets. A name with NOCOMPRESS is ignored.
void dns_compress_add(dns_compress_t *cctx, const dns_name_t *name, const dns_name_t *prefix,
                      uint16_t offset);
// Forgets every entry at or above offset (the rendering backed out of a record
// that did not fit).
void dns_compress_rollback(dns_compress_t *cctx, uint16_t offset);

umo_result_t dns_decompress_init(dns_decompress_t *dctx, int edns, dns_decompresstype_t type);
void dns_decompress_invalidate(dns_decompress_t *dctx);
void dns_decompress_setmethods(dns_decompress_t *dctx, unsigned int allowed);
unsigned int dns_decompress_getmethods(const dns_decompress_t *dctx);
int dns_decompress_edns(const dns_decompress_t *dctx);
dns_decompresstype_t dns_decompress_type(const dns_decompress_t *dctx);
// Whether a pointer may be followed under the current type and methods.
bool dns_decompress_allowpointers(const dns_decompress_t *dctx);
