// Compression table for rendering and the decompression policy for parsing.
//
// An entry says "the suffix with this hash and label count starts at this
// offset". A candidate is confirmed by walking the rendered message from the
// entry's offset (following the pointers we wrote ourselves) and comparing
// labels, so the table stores no name data: a few bytes per entry, held inside
// the context for a typical message. The few entries of a usual answer are not
// even hashed: they are looked at one by one until there are more of them.
#include <dns/compress.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>

#include <dns/name.h>

#include "name_internal.h"

namespace {

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Hashes of every suffix of an absolute name: h[i] covers labels i..end. Built
// from the root up so each suffix costs one label, eight case-folded bytes at a
// time; a word that would reach past the name is assembled byte by byte.
void suffix_hashes(const unsigned char *ndata, unsigned int length, unsigned int labels,
                   const unsigned char *off, uint32_t *h) {
  const unsigned char *end = ndata + length;
  uint64_t v = 0x9e3779b97f4a7c15ull;
  h[labels - 1] = uint32_t(v);  // the root label
  for (unsigned int i = labels - 1; i-- > 0;) {
    const unsigned char *label = ndata + off[i];
    unsigned int count = label[0];
    v ^= (count + 1) * 0xc2b2ae3d27d4eb4full;
    for (unsigned int j = 0; j < count; j += 8) {
      const unsigned char *p = label + 1 + j;
      unsigned int rem = count - j;
      uint64_t w = 0;
      if (p + 8 <= end) {
        memcpy(&w, p, 8);
        if (rem < 8) w &= ~uint64_t(0) >> (64 - 8 * rem);
      } else {
        for (unsigned int k = 0; k < rem && k < 8; k++) w |= uint64_t(p[k]) << (8 * k);
      }
      v = (v ^ dns__fold8(w)) * 0xff51afd7ed558ccdull;
      v ^= v >> 32;
    }
    v ^= v >> 29;
    h[i] = uint32_t(v);
  }
}

// Rendering a name looks it up and, at once, enters it: the look-up leaves its
// suffix hashes here for the entry that follows (same context, same name data, no
// entry added in between), which takes them and clears the memo.
struct hashmemo {
  const dns_compress_t *cctx = nullptr;
  const unsigned char *ndata = nullptr;
  unsigned int length = 0;
  unsigned int labels = 0;
  unsigned int count = 0;
  uint32_t h[DNS_NAME_MAXLABELS];
};
thread_local hashmemo memo;

// The memo's hashes if they are name's (they stay readable until the next look-up
// on this thread), else null; the memo is spent either way.
const uint32_t *memo_take(const dns_compress_t *cctx, const dns_name_t *name) {
  bool hit = memo.cctx == cctx && memo.ndata == name->ndata && memo.length == name->length &&
             memo.labels == name->labels && memo.count == cctx->count;
  memo.cctx = nullptr;
  return hit ? memo.h : nullptr;
}

unsigned int wire_offsets(const unsigned char *ndata, unsigned int length, unsigned char *local) {
  unsigned int pos = 0, n = 0;
  while (pos < length && n < DNS_NAME_MAXLABELS) {
    local[n++] = (unsigned char)pos;
    if (ndata[pos] == 0) break;
    pos += ndata[pos] + 1u;
  }
  return n;
}

void name_offsets(const dns_name_t *name, unsigned char *local) {
  wire_offsets(name->ndata, name->length, local);
}

// Does the message at `offset` hold labels first.. of name (to the root)?
bool match_at(const dns_compress_t *cctx, const umo_buffer_t *target, unsigned int offset,
              const dns_name_t *name, const unsigned char *off, unsigned int first) {
  const unsigned char *msg = umo_buffer_base(target);
  unsigned int used = umo_buffer_usedlength(target);
  unsigned int pos = offset;
  unsigned int hops = 0;
  for (unsigned int i = first; i < name->labels; i++) {
    // Follow our own pointers; each one points backward, so this ends.
    for (;;) {
      if (pos >= used) return false;
      unsigned char c = msg[pos];
      if ((c & 0xc0) != 0xc0) break;
      if (pos + 1 >= used || ++hops > DNS_NAME_MAXLABELS) return false;
      unsigned int ptr = (c & 0x3fu) << 8 | msg[pos + 1];
      if (ptr >= pos) return false;
      pos = ptr;
    }
    const unsigned char *label = name->ndata + off[i];
    unsigned int count = label[0];
    if (msg[pos] != count || pos + 1 + count > used) return false;
    const unsigned char *m = msg + pos + 1;
    if (cctx->sensitive) {
      for (unsigned int j = 0; j < count; j++)
        if (m[j] != label[1 + j]) return false;
    } else {
      for (unsigned int j = 0; j < count; j++)
        if (fold(m[j]) != fold(label[1 + j])) return false;
    }
    pos += 1 + count;
  }
  return true;
}

// Does the message hold the whole of name, literally, at offset? (Equal bytes,
// length octets included, are the same labels; where the message has a pointer
// the answer is no, and the general search decides.)
bool same_bytes(const dns_compress_t *cctx, const umo_buffer_t *target, unsigned int offset,
                const dns_name_t *name) {
  unsigned int n = name->length;
  if (offset + n > umo_buffer_usedlength(target)) return false;
  const unsigned char *m = umo_buffer_base(target) + offset;
  const unsigned char *d = name->ndata;
  const bool sensitive = cctx->sensitive;
  auto same8 = [&](unsigned int i) {
    uint64_t a, b;
    memcpy(&a, m + i, 8);
    memcpy(&b, d + i, 8);
    return a == b || (!sensitive && dns__fold8(a) == dns__fold8(b));
  };
  if (n < 8) {
    for (unsigned int i = 0; i < n; i++)
      if (m[i] != d[i] && (sensitive || fold(m[i]) != fold(d[i]))) return false;
    return true;
  }
  // Eight bytes at a time, the last word overlapping the one before when n is
  // not a multiple of eight (the comparison is byte by byte in effect).
  for (unsigned int i = 0; i + 8 <= n; i += 8)
    if (!same8(i)) return false;
  return n % 8 == 0 || same8(n - 8);
}

void grow(dns_compress_t *cctx) {
  unsigned int ncap = cctx->capacity * 2;
  auto *nodes = (dns_compressnode_t *)umo_mem_get(cctx->mctx, ncap * sizeof(dns_compressnode_t));
  if (nodes == nullptr) return;  // a quota: keep compressing with what we have
  memcpy(nodes, cctx->nodes, cctx->count * sizeof(dns_compressnode_t));
  if (cctx->nodes != cctx->initial)
    umo__mem_put(cctx->mctx, cctx->nodes, cctx->capacity * sizeof(dns_compressnode_t), __FILE__,
                 __LINE__);
  cctx->nodes = nodes;
  cctx->capacity = ncap;
}

void rebuild_table(dns_compress_t *cctx) {
  memset(cctx->table, 0, sizeof(cctx->table));
  for (unsigned int i = 0; i < cctx->count; i++) {
    dns_compressnode_t *node = &cctx->nodes[i];
    unsigned int b = node->hash & (DNS_COMPRESS_TABLESIZE - 1);
    node->next = cctx->table[b];
    cctx->table[b] = (uint16_t)(i + 1);
  }
}

// *prefix views the first n labels of name, n < name->labels (so it is never
// absolute): what dns_name_getlabelsequence(name, 0, n, prefix) gives.
void leading_labels(const dns_name_t *name, const unsigned char *off, unsigned int n,
                    dns_name_t *prefix) {
  prefix->ndata = name->ndata;
  prefix->length = off[n];
  prefix->labels = n;
  prefix->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
  if (prefix->offsets != nullptr)
    for (unsigned int i = 0; i < n; i++) prefix->offsets[i] = off[i];
}

// Does any entry hold labels first.. of name? The one the table would give:
// entries are looked at newest first, as each bucket lists them, and a hash
// only ever turns away entries that could not match. (A hash is a function of
// the case-folded labels; the labels at an entry's offset are, folded, those of
// the suffix entered there, written literally or behind pointers to entries
// that match them, and the bytes under a live entry are never written again:
// rendering only appends, and takes back only with a rollback of the entries.)
bool find_linear(const dns_compress_t *cctx, const umo_buffer_t *target, const dns_name_t *name,
                 const unsigned char *off, unsigned int first, uint16_t *offset) {
  const unsigned int labels = name->labels - first;
  for (unsigned int j = cctx->count; j-- > 0;) {
    const dns_compressnode_t *node = &cctx->nodes[j];
    if (node->labels != labels || !match_at(cctx, target, node->offset, name, off, first))
      continue;
    *offset = node->offset;
    return true;
  }
  return false;
}

// The hash of the suffix the message holds at offset, following our pointers;
// 0 when no name is there (then no look-up can match the entry, whatever its
// hash).
uint32_t hash_at(const umo_buffer_t *target, unsigned int offset) {
  const unsigned char *msg = umo_buffer_base(target);
  const unsigned int used = umo_buffer_usedlength(target);
  unsigned char wire[DNS_NAME_MAXWIRE];
  unsigned char off[DNS_NAME_MAXLABELS];
  unsigned int length = 0, labels = 0, hops = 0, pos = offset;
  for (;;) {
    if (pos >= used) return 0;
    unsigned char c = msg[pos];
    if ((c & 0xc0) == 0xc0) {
      if (pos + 1 >= used || ++hops > DNS_NAME_MAXLABELS) return 0;
      unsigned int ptr = (c & 0x3fu) << 8 | msg[pos + 1];
      if (ptr >= pos) return 0;
      pos = ptr;
      continue;
    }
    if (c > DNS_NAME_LABELLEN || pos + 1 + c > used || length + 1 + c > DNS_NAME_MAXWIRE ||
        labels == DNS_NAME_MAXLABELS)
      return 0;
    off[labels++] = (unsigned char)length;
    memcpy(wire + length, msg + pos, 1 + c);
    length += 1 + c;
    pos += 1 + c;
    if (c == 0) break;
  }
  uint32_t h[DNS_NAME_MAXLABELS];
  suffix_hashes(wire, length, labels, off, h);
  return h[0];
}

// Leaves the one-by-one look-up for the table: every entry hashed from what the
// message holds at its offset and entered, in index order, each at the head of
// its bucket (as adding them one by one would have).
void enter_all(dns_compress_t *cctx, const umo_buffer_t *target) {
  for (unsigned int i = 0; i < cctx->count; i++)
    cctx->nodes[i].hash = hash_at(target, cctx->nodes[i].offset);
  rebuild_table(cctx);
  cctx->linear = false;
}

inline bool valid(const dns_compress_t *cctx) {
  return cctx != nullptr && cctx->magic == DNS_COMPRESS_MAGIC;
}
inline bool dvalid(const dns_decompress_t *dctx) {
  return dctx != nullptr && dctx->magic == DNS_DECOMPRESS_MAGIC;
}

}  // namespace

umo_result_t dns_compress_init(dns_compress_t *cctx, int edns, umo_mem_t *mctx) {
  REQUIRE(cctx != nullptr);
  cctx->magic = DNS_COMPRESS_MAGIC;
  cctx->allowed = DNS_COMPRESS_NONE;
  cctx->edns = edns;
  cctx->sensitive = false;
  cctx->ordered = true;
  cctx->mctx = mctx;
  cctx->count = 0;
  cctx->capacity = DNS_COMPRESS_INITIALNODES;
  cctx->nodes = cctx->initial;
  cctx->linear = true;  // the table is cleared when it comes into use
  return UMO_R_SUCCESS;
}

void dns_compress_invalidate(dns_compress_t *cctx) {
  REQUIRE(valid(cctx));
  if (cctx->nodes != cctx->initial)
    umo__mem_put(cctx->mctx, cctx->nodes, cctx->capacity * sizeof(dns_compressnode_t), __FILE__,
                 __LINE__);
  cctx->nodes = nullptr;
  cctx->count = 0;
  cctx->capacity = 0;
  cctx->magic = 0;
}

void dns_compress_setsensitive(dns_compress_t *cctx, bool sensitive) {
  REQUIRE(valid(cctx));
  cctx->sensitive = sensitive;
}

bool dns_compress_getsensitive(const dns_compress_t *cctx) {
  REQUIRE(valid(cctx));
  return cctx->sensitive;
}

int dns_compress_getedns(const dns_compress_t *cctx) {
  REQUIRE(valid(cctx));
  return cctx->edns;
}

int dns__compress_samefirst(dns_compress_t *cctx, const dns_name_t *name,
                            const umo_buffer_t *target) {
  REQUIRE(valid(cctx) && DNS_NAME_VALID(name) && target != nullptr);
  REQUIRE(cctx->count > 0);
  // The conditions and the first test of dns_compress_findglobal; the entry's
  // label count (two or more) stands for its test of name->labels.
  if (cctx->nodes[0].labels != name->labels ||
      (name->attributes & (DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_NOCOMPRESS)) !=
          DNS_NAMEATTR_ABSOLUTE ||
      !same_bytes(cctx, target, cctx->nodes[0].offset, name))
    return -1;
  memo.cctx = nullptr;  // as the look-up and the entry that follows it leave it
  return cctx->nodes[0].offset;
}

bool dns_compress_findglobal(dns_compress_t *cctx, const dns_name_t *name,
                             const umo_buffer_t *target, dns_name_t *prefix, uint16_t *offset) {
  REQUIRE(valid(cctx) && DNS_NAME_VALID(name) && target != nullptr);
  REQUIRE(prefix != nullptr && DNS_NAME_VALID(prefix) && offset != nullptr);
  memo.cctx = nullptr;
  if ((name->attributes & DNS_NAMEATTR_ABSOLUTE) == 0 || name->labels < 2 ||
      (name->attributes & DNS_NAMEATTR_NOCOMPRESS))
    return false;
  unsigned char local[DNS_NAME_MAXLABELS];
  const unsigned char *off = name->offsets;
  if (off == nullptr) {
    name_offsets(name, local);
    off = local;
  }
  // The name most often written again is the question's, the first entry: a
  // whole-name match there needs no hashing.
  if (cctx->count > 0 && cctx->nodes[0].labels == name->labels &&
      same_bytes(cctx, target, cctx->nodes[0].offset, name)) {
    leading_labels(name, off, 0, prefix);
    *offset = cctx->nodes[0].offset;
    return true;
  }
  if (cctx->count == 0) return false;
  if (cctx->linear) {
    if (cctx->count <= DNS_COMPRESS_LINEARMAX) {
      // Longest suffix first; the root alone is never worth a pointer.
      for (unsigned int i = 0; i + 1 < name->labels; i++) {
        if (find_linear(cctx, target, name, off, i, offset)) {
          leading_labels(name, off, i, prefix);
          return true;
        }
      }
      return false;
    }
    enter_all(cctx, target);
  }
  const uint32_t *h = memo.h;
  suffix_hashes(name->ndata, name->length, name->labels, off, memo.h);
  memo.cctx = cctx;
  memo.ndata = name->ndata;
  memo.length = name->length;
  memo.labels = name->labels;
  memo.count = cctx->count;
  // Longest suffix first; the root alone is never worth a pointer.
  for (unsigned int i = 0; i + 1 < name->labels; i++) {
    unsigned int labels = name->labels - i;
    for (uint16_t idx = cctx->table[h[i] & (DNS_COMPRESS_TABLESIZE - 1)]; idx != 0;) {
      const dns_compressnode_t *node = &cctx->nodes[idx - 1];
      idx = node->next;
      if (node->hash != h[i] || node->labels != labels) continue;
      if (!match_at(cctx, target, node->offset, name, off, i)) continue;
      leading_labels(name, off, i, prefix);
      *offset = node->offset;
      return true;
    }
  }
  return false;
}

void dns_compress_add(dns_compress_t *cctx, const dns_name_t *name, const dns_name_t *prefix,
                      uint16_t offset) {
  REQUIRE(valid(cctx) && DNS_NAME_VALID(name) && DNS_NAME_VALID(prefix));
  // Labels written literally: the prefix's, without a root label.
  unsigned int literal = prefix->labels;
  if (name->labels == 0) literal = 0;
  else if (literal > name->labels - 1) literal = name->labels - 1;
  if ((name->attributes & DNS_NAMEATTR_NOCOMPRESS) || (name->attributes & DNS_NAMEATTR_ABSOLUTE) == 0 ||
      name->labels < 2 || literal == 0) {  // the last: all of it was a pointer
    memo.cctx = nullptr;  // spent all the same
    return;
  }
  const uint32_t *h = nullptr;
  if (cctx->linear)
    memo.cctx = nullptr;  // spent: no hashes wanted yet (see enter_all)
  else
    h = memo_take(cctx, name);
  unsigned char local[DNS_NAME_MAXLABELS];
  const unsigned char *off = name->offsets;
  if (off == nullptr) {
    name_offsets(name, local);
    off = local;
  }
  // While the entries are looked up one by one they go in without hashes.
  const bool defer = cctx->linear;
  uint32_t local_h[DNS_NAME_MAXLABELS];
  if (!defer && h == nullptr) {
    suffix_hashes(name->ndata, name->length, name->labels, off, local_h);
    h = local_h;
  }
  for (unsigned int i = 0; i < literal; i++) {
    unsigned int at = (unsigned int)offset + off[i];
    if (at >= 0x4000) break;
    if (cctx->count > 0 && at <= cctx->nodes[cctx->count - 1].offset) cctx->ordered = false;
    if (cctx->count == cctx->capacity) {
      if (cctx->mctx == nullptr) return;
      grow(cctx);
      if (cctx->count == cctx->capacity) return;
    }
    dns_compressnode_t *node = &cctx->nodes[cctx->count];
    node->offset = (uint16_t)at;
    node->labels = (uint8_t)(name->labels - i);
    if (defer) {
      node->hash = 0;
      node->next = 0;
      cctx->count++;
      continue;
    }
    node->hash = h[i];
    unsigned int b = h[i] & (DNS_COMPRESS_TABLESIZE - 1);
    node->next = cctx->table[b];
    cctx->count++;
    cctx->table[b] = (uint16_t)cctx->count;
  }
}

void dns_compress_rollback(dns_compress_t *cctx, uint16_t offset) {
  REQUIRE(valid(cctx));
  if (cctx->linear) {
    // No table to keep: the entries from offset on go.
    unsigned int kept = 0;
    for (unsigned int i = 0; i < cctx->count; i++)
      if (cctx->nodes[i].offset < offset) cctx->nodes[kept++] = cctx->nodes[i];
    cctx->count = kept;
    cctx->ordered = true;
    for (unsigned int i = 1; i < cctx->count; i++)
      if (cctx->nodes[i].offset <= cctx->nodes[i - 1].offset) cctx->ordered = false;
    return;
  }
  if (!cctx->ordered) {
    unsigned int kept = 0;
    for (unsigned int i = 0; i < cctx->count; i++)
      if (cctx->nodes[i].offset < offset) cctx->nodes[kept++] = cctx->nodes[i];
    cctx->count = kept;
    rebuild_table(cctx);
    cctx->ordered = true;
    for (unsigned int i = 1; i < cctx->count; i++)
      if (cctx->nodes[i].offset <= cctx->nodes[i - 1].offset) cctx->ordered = false;
    return;
  }
  // Entries are in offset order and each bucket lists its newest entry first, so
  // the last entry is always at the head of its bucket.
  while (cctx->count > 0 && cctx->nodes[cctx->count - 1].offset >= offset) {
    dns_compressnode_t *node = &cctx->nodes[cctx->count - 1];
    unsigned int b = node->hash & (DNS_COMPRESS_TABLESIZE - 1);
    INSIST(cctx->table[b] == cctx->count);
    cctx->table[b] = node->next;
    cctx->count--;
  }
}

umo_result_t dns_decompress_init(dns_decompress_t *dctx, int edns, dns_decompresstype_t type) {
  REQUIRE(dctx != nullptr);
  dctx->magic = DNS_DECOMPRESS_MAGIC;
  dctx->allowed = DNS_COMPRESS_NONE;
  dctx->edns = edns;
  dctx->type = type;
  return UMO_R_SUCCESS;
}

void dns_decompress_invalidate(dns_decompress_t *dctx) {
  REQUIRE(dvalid(dctx));
  dctx->magic = 0;
}

void dns_decompress_setmethods(dns_decompress_t *dctx, unsigned int allowed) {
  REQUIRE(dvalid(dctx));
  dctx->allowed = allowed;
}

unsigned int dns_decompress_getmethods(const dns_decompress_t *dctx) {
  REQUIRE(dvalid(dctx));
  return dctx->allowed;
}

int dns_decompress_edns(const dns_decompress_t *dctx) {
  REQUIRE(dvalid(dctx));
  return dctx->edns;
}

dns_decompresstype_t dns_decompress_type(const dns_decompress_t *dctx) {
  REQUIRE(dvalid(dctx));
  return dctx->type;
}

bool dns_decompress_allowpointers(const dns_decompress_t *dctx) {
  REQUIRE(dvalid(dctx));
  switch (dctx->type) {
    case DNS_DECOMPRESS_ANY:
      return true;
    case DNS_DECOMPRESS_STRICT:
      return (dctx->allowed & DNS_COMPRESS_GLOBAL14) != 0;
    default:
      return false;
  }
}
