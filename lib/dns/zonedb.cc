// The zone database ("rbt" for zones and stubs).
//
// Layout
//  - Names are kept in two ordered indexes (ordinary names, NSEC3 owner names),
//    each a copy-on-write B+tree keyed by the canonical key of the name relative to
//    the origin: labels from the origin down, every byte lower-cased and shifted
//    up by one (0xFE/0xFF escaped), each label ended by 0, so plain byte order is
//    DNSSEC canonical order. Leaves hold the first 8 key bytes inline, so most
//    comparisons never touch the node.
//  - Every ancestor of a name (up to the origin) is a node too, so empty
//    non-terminals, closest enclosers and zone cuts are found by walking parent
//    pointers from the node or from its predecessor in the index.
//  - A node is the identity of a name in every version. Its content is a chain of
//    immutable states, newest first, each stamped with the serial of the version
//    that made it; a reader of version S takes the first state with serial <= S.
//    A state holds the node's rdatasets (packed slabs, shared between states) and
//    the bookkeeping finds need: type flags, the number of children that exist in
//    that version (a node without data exists while it has one: an empty
//    non-terminal) and whether its wildcard child exists.
//
// Concurrency
//  - Readers take no locks: they read inside a read-side section (dns__rcu_enter)
//    and everything a writer unlinks (replaced states, index blocks, versions a
//    NULL-version reader may be using, removed nodes) is retired and freed after
//    every reader present has left.
//  - The open version is written under per-node spin locks (several threads may
//    change different nodes at once); new names go into the writer's copy of the
//    index under the index mutex, published at commit (or when a reader of the
//    open version needs them). States are never changed in place once a reader
//    may see them; during a load the loader's own unpublished data is.
//  - Old states are pruned once no live version can see them; names dead in every
//    live version are dropped from the index in batches (a rebuild).
//  - Rdatasets handed out hold a reference on their slab and pin the database
//    through striped counters, so they outlive the node, the version and the last
//    dns_db_detach.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <sched.h>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/util.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "name_internal.h"

umo_result_t dns__zonedb_create(umo_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                                dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                                void *driverarg, dns_db_t **dbp);

namespace {

constexpr unsigned kZoneMagic = UMO_MAGIC('Z', 'D', 'B', '1');

// --- Small locks ----------------------------------------------------------------------

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct Spin {
  std::atomic<bool> f{false};
  void lock() {
    unsigned n = 0;
    while (f.exchange(true, std::memory_order_acquire)) {
      while (f.load(std::memory_order_relaxed)) {
        if (++n < 64)
          cpu_relax();
        else
          sched_yield();
      }
    }
  }
  // False when another thread holds it (then the caller did not get it).
  bool try_lock() {
    return !f.load(std::memory_order_relaxed) && !f.exchange(true, std::memory_order_acquire);
  }
  void unlock() { f.store(false, std::memory_order_release); }
};

struct RcuGuard {
  RcuGuard() { dns__rcu_enter(); }
  ~RcuGuard() { dns__rcu_exit(); }
  RcuGuard(const RcuGuard &) = delete;
  RcuGuard &operator=(const RcuGuard &) = delete;
};

// --- Allocator ------------------------------------------------------------------------
// Size classes of 8 bytes up to 1 KiB carved from growing chunks of the database's
// memory context; larger blocks go to the context directly. Saves the per-block
// overhead and the context's lock on the hot paths (one zone holds millions of
// small objects).
//
// Free lists are kept in shards: the one inside the allocator serves every thread
// until two of them meet on a size class; a thread that finds the class busy gets a
// shard for its stripe of threads (made once, freed with the allocator), so
// threads writing one database at once (a signer's workers) stop sharing lock and
// list lines. A database written by one thread at a time never makes one. Objects
// belong to no shard: any shard frees into its own lists, and a shard whose list is
// empty takes another shard's whole list before carving new memory, so free memory
// is reused wherever it was freed. Bytes in use are counted per class under the
// class's lock (no shared counter); the total is their sum.
class Alloc {
 public:
  void init(umo_mem_t *mctx) { mctx_ = mctx; }
  void *get(size_t size) {
    size = (size + 7) & ~size_t(7);
    if (size > kMaxSmall) {
      large_.fetch_add(size, std::memory_order_relaxed);
      return umo_mem_get(mctx_, size);
    }
    unsigned ci = unsigned(size / 8 - 1);
    unsigned st = stripe();
    Shard *sh = shards_[st].load(std::memory_order_acquire);
    if (sh == nullptr) {
      Class &c = home_.cls[ci];
      if (c.lock.try_lock()) return take(c, size, ci, &home_);
      sh = make_shard(st);
    }
    Class &c = sh->cls[ci];
    c.lock.lock();
    return take(c, size, ci, sh);
  }
  void put(void *p, size_t size) {
    size = (size + 7) & ~size_t(7);
    if (size > kMaxSmall) {
      large_.fetch_sub(size, std::memory_order_relaxed);
      umo_mem_put(mctx_, p, size);
      return;
    }
    Shard *sh = shards_[stripe()].load(std::memory_order_acquire);
    Class &c = (sh != nullptr ? sh : &home_)->cls[size / 8 - 1];
    auto *o = static_cast<FreeObj *>(p);
    c.lock.lock();
    o->next = c.free.load(std::memory_order_relaxed);
    c.free.store(o, std::memory_order_relaxed);
    c.out.store(c.out.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    c.lock.unlock();
  }
  void destroy() {
    for (auto &c : chunks_) umo_mem_put(mctx_, c.first, c.second);
    chunks_.clear();
    for (auto &s : shards_) {
      Shard *sh = s.exchange(nullptr, std::memory_order_acquire);
      if (sh == nullptr) continue;
      sh->~Shard();
      umo_mem_put(mctx_, sh, sizeof(Shard));
    }
  }
  size_t inuse() const {
    size_t sum = large_.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < kClasses; i++) {
      uint32_t n = home_.cls[i].out.load(std::memory_order_relaxed);
      for (auto &s : shards_)
        if (Shard *sh = s.load(std::memory_order_acquire))
          n += sh->cls[i].out.load(std::memory_order_relaxed);
      sum += size_t(n) * 8 * (i + 1);
    }
    return sum;
  }

 private:
  static constexpr size_t kMaxSmall = 1024;
  static constexpr unsigned kClasses = kMaxSmall / 8;
  static constexpr size_t kMaxChunk = 1u << 20;
  static constexpr unsigned kShards = 16;
  struct FreeObj {
    FreeObj *next;
  };
  struct Class {
    Spin lock;
    // Objects of the class handed out by this shard less those freed into it, modulo
    // 2^32: one shard's count drifts when objects are freed on another thread, but
    // the sum over the shards wraps back to the true count. Written under the lock,
    // read by inuse() without it.
    std::atomic<uint32_t> out{0};
    // Written under the lock; read without it only as a hint (is anything there).
    std::atomic<FreeObj *> free{nullptr};
  };
  struct Shard {
    Class cls[kClasses];
  };
  static_assert(sizeof(Class) == 16, "a size class is a lock, a count and a list");

  static unsigned stripe() { return dns__rcu_threadslot() % kShards; }

  Shard *make_shard(unsigned st) {
    void *mem = umo_mem_get(mctx_, sizeof(Shard));
    Shard *sh = new (mem) Shard;
    Shard *expected = nullptr;
    // Release: a thread of the stripe that loads the pointer sees the shard built.
    if (shards_[st].compare_exchange_strong(expected, sh, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
      return sh;
    sh->~Shard();
    umo_mem_put(mctx_, mem, sizeof(Shard));
    return expected;
  }

  // With c (class ci of shard mine) locked: one object, from c's list, another
  // shard's or new memory; unlocks c.
  void *take(Class &c, size_t size, unsigned ci, Shard *mine) {
    c.out.store(c.out.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    FreeObj *o = c.free.load(std::memory_order_relaxed);
    if (o != nullptr) {
      c.free.store(o->next, std::memory_order_relaxed);
      c.lock.unlock();
      return o;
    }
    c.lock.unlock();
    // Never with c held: two shards taking from each other would deadlock.
    if (FreeObj *list = steal(ci, mine)) {
      if (FreeObj *rest = list->next) {
        c.lock.lock();
        // Lists run long: walked only when c got objects of its own meanwhile.
        if (FreeObj *own = c.free.load(std::memory_order_relaxed)) {
          FreeObj *tail = rest;
          while (tail->next != nullptr) tail = tail->next;
          tail->next = own;
        }
        c.free.store(rest, std::memory_order_relaxed);
        c.lock.unlock();
      }
      return list;
    }
    std::lock_guard<std::mutex> g(bumplock_);
    if (left_ < size) {
      size_t csize = next_;
      if (next_ < kMaxChunk) next_ *= 2;
      auto *chunk = static_cast<char *>(umo_mem_get(mctx_, csize));
      chunks_.push_back({chunk, csize});
      bump_ = chunk;
      left_ = csize;
    }
    void *p = bump_;
    bump_ += size;
    left_ -= size;
    return p;
  }

  // The whole free list of class ci of the first other shard that has one.
  FreeObj *steal(unsigned ci, Shard *mine) {
    auto from = [ci](Shard &sh) -> FreeObj * {
      Class &v = sh.cls[ci];
      if (v.free.load(std::memory_order_relaxed) == nullptr) return nullptr;
      v.lock.lock();
      FreeObj *list = v.free.load(std::memory_order_relaxed);
      v.free.store(nullptr, std::memory_order_relaxed);
      v.lock.unlock();
      return list;
    };
    if (mine != &home_)
      if (FreeObj *l = from(home_)) return l;
    for (auto &s : shards_) {
      Shard *sh = s.load(std::memory_order_acquire);
      if (sh != nullptr && sh != mine)
        if (FreeObj *l = from(*sh)) return l;
    }
    return nullptr;
  }

  umo_mem_t *mctx_ = nullptr;
  Shard home_;
  std::atomic<Shard *> shards_[kShards] = {};
  std::atomic<size_t> large_{0};
  std::mutex bumplock_;
  char *bump_ = nullptr;
  size_t left_ = 0;
  size_t next_ = 4096;
  std::vector<std::pair<char *, size_t>> chunks_;
};

// --- Keys -----------------------------------------------------------------------------

constexpr unsigned kMaxKey = 512;

inline uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

inline unsigned enc_byte(uint8_t b, uint8_t *k) {
  b = lower(b);
  if (b < 0xFE) {
    k[0] = uint8_t(b + 1);
    return 1;
  }
  k[0] = 0xFF;
  k[1] = uint8_t(b - 0xFD);
  return 2;
}

inline uint64_t make_pfx(const uint8_t *k, unsigned len) {
  uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  memcpy(b, k, len < 8 ? len : 8);
  uint64_t v;
  memcpy(&v, b, 8);
  return __builtin_bswap64(v);
}

inline int keycmp(const uint8_t *a, unsigned alen, const uint8_t *b, unsigned blen) {
  unsigned m = alen < blen ? alen : blen;
  int c = m ? memcmp(a, b, m) : 0;
  if (c != 0) return c;
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

// Label starts of a wire name (absolute, trusted): returns the label count (root
// included).
unsigned label_offsets(const dns_name_t *name, unsigned *off) {
  const unsigned char *d = name->ndata;
  unsigned pos = 0, n = 0;
  while (pos < name->length) {
    off[n++] = pos;
    unsigned c = d[pos];
    if (c == 0) break;
    pos += c + 1;
  }
  return n;
}

struct Origin {
  uint8_t wire[DNS_NAME_MAXWIRE];  // lower-cased
  unsigned len = 0;
  unsigned labels = 0;  // root included
  bool lower = false;   // the zone's origin is all lower case (wire is its form)
  // 0x20 where wire has a letter, 0 elsewhere: a byte equals a wire byte without
  // case exactly when it does once or-ed with the mask (letters differ from their
  // upper case in that bit alone; other bytes must be equal as they are).
  uint8_t casemask[DNS_NAME_MAXWIRE];
  unsigned off[DNS_NAME_MAXLABELS];  // label starts in wire (labels of them)
};

// A query key: the name's labels below the origin, encoded.
struct QKey {
  uint8_t k[kMaxKey + 8];  // zero bytes after the key: hash_lookup reads whole words
  unsigned len = 0;
  unsigned depth = 0;          // labels below the origin
  unsigned bound[128];         // key length after each label (depth entries)
  uint64_t pfx = 0;
  bool hascase = false;         // upper case below the origin
  bool origin_hascase = false;  // upper case in the origin's labels
  const dns_name_t *name = nullptr;
  unsigned off[128];  // label starts in name: depth of them, then the origin's start
  unsigned nlabels = 0;  // of the name (depth + the origin's)
};

// The key bytes of a word of label bytes (w, little-endian, bytes past the label
// zero) appended at q->k + *len; false when a byte takes two key bytes (0xFE, 0xFF)
// and the caller encodes the word byte by byte.
inline bool put_word(uint64_t w, unsigned take, QKey *q, unsigned *len, bool *hascase) {
  uint64_t e, t;
  if (!dns__keyword(w, &e, &t)) return false;
  if (t != w) *hascase = true;
  memcpy(q->k + *len, &e, 8);
  *len += take;
  return true;
}

inline void put_bytes(const unsigned char *b, unsigned n, QKey *q, unsigned *len,
                      bool *hascase) {
  for (unsigned i = 0; i < n; i++) {
    if (b[i] >= 'A' && b[i] <= 'Z') *hascase = true;
    *len += enc_byte(b[i], q->k + *len);
  }
}

// Builds the key of name; false when the name is not at or below the origin.
//
// The origin can only be the name's last o.len bytes: the labels are walked up to
// where those start (a name whose labels step over that point is not below the
// origin), and the bytes there compared with the origin's without case. Equal bytes
// from a label start are the same labels, so the origin's label starts are the
// name's past that point.
bool make_qkey(const Origin &o, const dns_name_t *name, QKey *q) {
  q->name = name;
  if (name->length < o.len) return false;
  const unsigned start = name->length - o.len;
  const unsigned char *d = name->ndata;
  unsigned below = 0, pos = 0;
  while (pos < start) {
    q->off[below++] = pos;
    pos += d[pos] + 1u;
  }
  if (pos != start) return false;
  // The origin's bytes a word at a time, the last word overlapping the one before
  // (the origin's wire ends with the root label, so o.len >= 1).
  uint64_t ocase = 0;  // non-zero: a byte of the name's origin is not in lower case
  const unsigned char *od = d + start;
  if (o.len >= 8) {
    auto same = [&](unsigned at) {
      uint64_t a, b, m;
      memcpy(&a, od + at, 8);
      memcpy(&b, o.wire + at, 8);
      memcpy(&m, o.casemask + at, 8);
      ocase |= a ^ b;
      return (a | m) == b;
    };
    for (unsigned oi = 0; oi + 8 < o.len; oi += 8)
      if (!same(oi)) return false;
    if (!same(o.len - 8)) return false;
  } else {
    for (unsigned oi = 0; oi < o.len; oi++) {
      if (lower(od[oi]) != o.wire[oi]) return false;
      ocase |= od[oi] ^ o.wire[oi];
    }
  }
  q->origin_hascase = ocase != 0;
  q->nlabels = below + o.labels;
  q->off[below] = start;  // the origin's other label starts: start + o.off[j]
  unsigned len = 0;
  bool hascase = false;
  for (unsigned l = below; l-- > 0;) {
    unsigned p = q->off[l];
    unsigned c = d[p];
    const unsigned char *lab = d + p + 1;
    // Whole words of the label, then the rest as one word when that word lies
    // inside the name; bytes 0xFE and 0xFF (two key bytes each) and a rest at the
    // name's very end go byte by byte. A word written whole ends inside k: the key
    // of a name has at most 2 * 254 bytes, and a word starts before its last one.
    unsigned i = 0;
    for (; i + 8 <= c; i += 8) {
      uint64_t w;
      memcpy(&w, lab + i, 8);
      if (!put_word(w, 8, q, &len, &hascase)) put_bytes(lab + i, 8, q, &len, &hascase);
    }
    if (unsigned rem = c - i; rem != 0) {
      bool done = false;
      if (p + 1 + i + 8 <= name->length) {
        uint64_t w;
        memcpy(&w, lab + i, 8);
        w &= ~uint64_t(0) >> (64 - 8 * rem);
        done = put_word(w, rem, q, &len, &hascase);
      }
      if (!done) put_bytes(lab + i, rem, q, &len, &hascase);
    }
    q->k[len++] = 0;
    q->bound[below - 1 - l] = len;
  }
  memset(q->k + len, 0, 8);
  q->len = len;
  q->depth = below;
  // make_pfx(q->k, len): the bytes after the key are zero.
  uint64_t first;
  memcpy(&first, q->k, 8);
  q->pfx = __builtin_bswap64(first);
  q->hascase = hascase;
  return true;
}

// --- Slabs, states, nodes ---------------------------------------------------------------

struct SlabHdr {
  std::atomic<uint32_t> refs;
  uint32_t ttl;
  uint16_t type;
  uint16_t covers;
  uint8_t trust;
  uint8_t pad[3];
};
constexpr unsigned kReserve = sizeof(SlabHdr);
static_assert(kReserve == 16, "slab header");

inline unsigned slab_count(const SlabHdr *s) {
  return dns_rdataslab_count(reinterpret_cast<const unsigned char *>(s), kReserve);
}
inline const unsigned char *slab_raw(const SlabHdr *s) {
  return reinterpret_cast<const unsigned char *>(s);
}

inline uint32_t mktk(dns_rdatatype_t type, dns_rdatatype_t covers) {
  return uint32_t(type) << 16 | covers;
}
inline dns_rdatatype_t tk_type(uint32_t tk) { return dns_rdatatype_t(tk >> 16); }
inline dns_rdatatype_t tk_covers(uint32_t tk) { return dns_rdatatype_t(tk & 0xffff); }

// Stored order: SOA first, then by type, each signature set right after the set it
// covers.
inline uint64_t tkorder(uint32_t tk) {
  dns_rdatatype_t t = tk_type(tk), c = tk_covers(tk);
  bool sig = t == dns_rdatatype_rrsig;
  uint64_t base = sig ? c : t;
  if (base == dns_rdatatype_soa) base = 0;
  return base << 33 | uint64_t(sig) << 32 | (sig ? 0 : c);
}

enum : uint16_t {
  F_NS = 0x1,
  F_DNAME = 0x2,
  F_CNAME = 0x4,
  F_NSEC = 0x8,
  F_SOA = 0x10,
  F_DNSKEY = 0x20,
  F_SIGDNSKEY = 0x40,
  F_NSEC3PARAM = 0x80,  // an NSEC3PARAM with flags 0
  F_WILD = 0x100,       // the "*" child exists
  F_NSEC3 = 0x200,
  F_DS = 0x400,
};

struct State {
  uint32_t serial;
  uint16_t nsets;
  uint16_t flags;
  int32_t nchildren;
  uint16_t cap;
  uint16_t pad;
  std::atomic<State *> older;
  uint32_t *tk() { return reinterpret_cast<uint32_t *>(this + 1); }
  const uint32_t *tk() const { return reinterpret_cast<const uint32_t *>(this + 1); }
  SlabHdr **sl() {
    return reinterpret_cast<SlabHdr **>(reinterpret_cast<char *>(this + 1) +
                                        ((4 * size_t(cap) + 7) & ~size_t(7)));
  }
  SlabHdr *const *sl() const { return const_cast<State *>(this)->sl(); }
  bool exists() const { return nsets > 0 || nchildren > 0; }
  int find(uint32_t t) const {
    const uint32_t *k = tk();
    for (unsigned i = 0; i < nsets; i++)
      if (k[i] == t) return int(i);
    return -1;
  }
};
static_assert(sizeof(State) == 24, "state header");
inline size_t state_size(unsigned cap) {
  return sizeof(State) + ((4 * size_t(cap) + 7) & ~size_t(7)) + 8 * size_t(cap);
}

enum : uint8_t {
  N_NSEC3 = 0x1,    // in the NSEC3 index
  N_HASCASE = 0x2,  // original-case labels stored after the key
  N_WILD = 0x4,     // the first label is "*"
  N_APEX = 0x8,
  N_MARK = 0x10,    // rebuild bookkeeping
};
constexpr uint32_t kRemoved = 0x80000000u;

struct Node {
  std::atomic<uint32_t> refs;
  uint16_t kd;  // key length (9 bits) | depth (7 bits)
  Spin lock;
  std::atomic<uint8_t> flags;
  Node *parent;
  std::atomic<State *> head;
  uint8_t key[];  // then, with N_HASCASE: u8 length, relative wire labels
  unsigned keylen() const { return kd & 0x1ff; }
  unsigned depth() const { return kd >> 9; }
  const uint8_t *casewire() const { return key + keylen(); }
};
static_assert(sizeof(Node) == 24, "node header");

inline State *visible(const Node *n, uint32_t serial) {
  State *s = n->head.load(std::memory_order_acquire);
  while (s != nullptr && s->serial > serial) s = s->older.load(std::memory_order_acquire);
  return s;
}

bool node_tryattach(Node *n) {
  uint32_t v = n->refs.load(std::memory_order_relaxed);
  do {
    if (v & kRemoved) return false;
  } while (!n->refs.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
  return true;
}

// --- Index: copy-on-write B+tree --------------------------------------------------------

constexpr int kLeafCap = 32;
constexpr int kInnerCap = 32;
constexpr int kMaxDepth = 24;

struct Blk {
  uint32_t gen;
  uint16_t n;
  uint16_t leaf;
};
struct Leaf : Blk {
  uint64_t pfx[kLeafCap];
  Node *nd[kLeafCap];
};
struct Inner : Blk {
  uint64_t pfx[kInnerCap];  // pfx[i], sep[i]: lowest key of ch[i] (i >= 1)
  Node *sep[kInnerCap];
  Blk *ch[kInnerCap];
};

struct KeyRef {
  const uint8_t *k;
  unsigned len;
  uint64_t pfx;
};

inline int cmp_node(const KeyRef &q, uint64_t p, const Node *n) {
  if (q.pfx != p) return q.pfx < p ? -1 : 1;
  return keycmp(q.k, q.len, n->key, n->keylen());
}

// First i in [0, n) with key(i) >= q.
int leaf_lower(const Leaf *l, const KeyRef &q, bool *exact) {
  int lo = 0, hi = l->n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (cmp_node(q, l->pfx[mid], l->nd[mid]) > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *exact = lo < l->n && cmp_node(q, l->pfx[lo], l->nd[lo]) == 0;
  return lo;
}

// The child whose range holds q.
int inner_child(const Inner *b, const KeyRef &q) {
  int lo = 1, hi = b->n;  // first i in [1, n) with sep[i] > q
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (cmp_node(q, b->pfx[mid], b->sep[mid]) >= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo - 1;
}

// A position in a tree: the path from the root to a leaf entry.
struct Cursor {
  Blk *path[kMaxDepth];
  int idx[kMaxDepth];
  int depth = 0;
  bool valid = false;

  Node *node() const {
    const Leaf *l = static_cast<const Leaf *>(path[depth - 1]);
    return l->nd[idx[depth - 1]];
  }
  // Positions at the first entry >= q (valid false when there is none).
  bool seek(Blk *root, const KeyRef &q) {
    depth = 0;
    valid = false;
    if (root == nullptr) return false;
    Blk *b = root;
    while (!b->leaf) {
      Inner *in = static_cast<Inner *>(b);
      int i = inner_child(in, q);
      path[depth] = b;
      idx[depth++] = i;
      b = in->ch[i];
    }
    bool exact;
    int i = leaf_lower(static_cast<Leaf *>(b), q, &exact);
    path[depth] = b;
    idx[depth++] = i;
    if (i >= b->n) return step_up_next() && false;
    valid = true;
    return exact;
  }
  void descend_first(Blk *b) {
    while (true) {
      path[depth] = b;
      idx[depth++] = 0;
      if (b->leaf) break;
      b = static_cast<Inner *>(b)->ch[0];
    }
  }
  void descend_last(Blk *b) {
    while (true) {
      path[depth] = b;
      idx[depth++] = b->n - 1;
      if (b->leaf) break;
      b = static_cast<Inner *>(b)->ch[b->n - 1];
    }
  }
  bool first(Blk *root) {
    depth = 0;
    valid = false;
    if (root == nullptr || root->n == 0) return false;
    descend_first(root);
    valid = true;
    return true;
  }
  bool last(Blk *root) {
    depth = 0;
    valid = false;
    if (root == nullptr || root->n == 0) return false;
    descend_last(root);
    valid = true;
    return true;
  }
  // From a leaf position at its end, moves to the next leaf's first entry.
  bool step_up_next() {
    int d = depth - 1;
    while (d > 0) {
      d--;
      if (idx[d] + 1 < path[d]->n) {
        idx[d]++;
        depth = d + 1;
        descend_first(static_cast<Inner *>(path[d])->ch[idx[d]]);
        valid = true;
        return true;
      }
    }
    valid = false;
    return false;
  }
  bool next() {
    if (!valid) return false;
    int d = depth - 1;
    if (idx[d] + 1 < path[d]->n) {
      idx[d]++;
      return true;
    }
    return step_up_next();
  }
  bool prev() {
    if (!valid) return false;
    int d = depth - 1;
    if (idx[d] > 0) {
      idx[d]--;
      return true;
    }
    while (d > 0) {
      d--;
      if (idx[d] > 0) {
        idx[d]--;
        depth = d + 1;
        descend_last(static_cast<Inner *>(path[d])->ch[idx[d]]);
        return true;
      }
    }
    valid = false;
    return false;
  }
};

struct ZDB;

// Exact-match index beside each tree: open addressing over tagged node pointers
// (the top 16 bits hold bits of the key's hash). Readers probe without locks;
// the writer inserts under the index mutex and grows by building a larger table,
// publishing it and retiring the old one.
struct HTab {
  size_t mask;
  std::atomic<uintptr_t> slot[1];
};
inline size_t htab_size(size_t cap) { return sizeof(HTab) + sizeof(uintptr_t) * (cap - 1); }

inline uint64_t keyhash(const uint8_t *k, unsigned len) { return dns__keyhash(k, len); }
constexpr int kTagShift = 48;
constexpr uintptr_t kPtrMask = (uintptr_t(1) << kTagShift) - 1;

struct Tree {
  std::atomic<HTab *> hash{nullptr};
  size_t hcount = 0;
  std::atomic<bool> deferred{false};  // a load is filling the tree; the hash comes at its end
  std::atomic<Blk *> pub{nullptr};  // what readers see
  Blk *work = nullptr;              // the writer's copy (index mutex)
  uint32_t gen = 1;                 // blocks of this generation are unpublished
  std::vector<Blk *> pending;       // replaced published blocks
  std::atomic<size_t> count{0};
  std::atomic<bool> dirty{false};
  std::atomic<uint64_t> seq{0};
};

// --- Versions ---------------------------------------------------------------------------

struct Version {
  std::atomic<uint32_t> refs{1};
  uint32_t serial = 0;
  std::atomic<bool> writable{false};
  bool load = false;
  Version *prev = nullptr, *next = nullptr;  // live list, oldest first
  std::mutex clock;
  std::vector<Node *> changed;  // nodes this version made states for (referenced)
};

struct Cleanup {
  uint32_t serial;
  std::vector<Node *> nodes;
};

// --- Pins -------------------------------------------------------------------------------
// The database stays allocated while rdatasets or nodes handed out are alive. In
// normal operation each thread counts on its own stripe; when the last
// dns_db_detach happens each stripe is closed by one atomic exchange that takes
// its count and leaves kClosed in it, the counts are folded into the central
// count, and whoever takes that to zero frees the database.
//
// Every pin and unpin is a read-modify-write of one stripe, so in that stripe's
// modification order it comes either before the closing exchange (and the count
// the exchange took includes it) or after (it returns a closed value, and the pin
// or unpin is made on the central count instead). Each one is thus counted exactly
// once, whichever stripes are closed already, and no section is needed for it.
// Until the stripes' counts are added, the central count holds kBias, so only
// the final count can reach zero. A live stripe stays far above kClosed / 2 and a
// closed one far below it: either moves by at most the number of pins live at
// once.
constexpr unsigned kStripes = 16;
constexpr int64_t kBias = int64_t(1) << 60;
constexpr int64_t kClosed = -(int64_t(1) << 62);
inline bool closed(int64_t stripe) { return stripe < kClosed / 2; }

struct LoadCtx;

struct ZDB {
  dns_db_t common;
  std::atomic<uint32_t> refs{1};
  struct alignas(64) Stripe {
    std::atomic<int64_t> v{0};
  } stripes[kStripes];
  std::atomic<int64_t> central{kBias};

  Alloc arena;
  Origin origin;
  bool stub = false;
  Tree trees[2];  // 0 ordinary names, 1 NSEC3 owners
  std::mutex imutex;
  Node *apex = nullptr;

  std::mutex vlock;
  std::condition_variable vcond;
  std::atomic<Version *> current{nullptr};
  Version *open = nullptr;
  uint32_t next_serial = 1;
  Version *live_head = nullptr, *live_tail = nullptr;
  std::deque<Cleanup> cleanup;
  std::atomic<size_t> maybe_dead{0};
  std::atomic<int64_t> pending_rcu{0};
  void *mem = nullptr;  // the allocation ZDB was placed in (aligned inside it)
};

inline ZDB *Z(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db) && db->impmagic == kZoneMagic);
  return reinterpret_cast<ZDB *>(db);
}

void zdb_destroy(ZDB *z);

// Pins: the caller holds a reference or a pin (the database is allocated).
inline void pin(ZDB *z) {
  int64_t was =
      z->stripes[dns__rcu_threadslot() % kStripes].v.fetch_add(1, std::memory_order_relaxed);
  if (closed(was)) z->central.fetch_add(1, std::memory_order_relaxed);
}
// Release on the stripe: the closing exchange (acquire) sees the holder's reads
// done; on the central count acq_rel, as the one that takes it to zero frees.
void unpin(ZDB *z) {
  int64_t was =
      z->stripes[dns__rcu_threadslot() % kStripes].v.fetch_sub(1, std::memory_order_release);
  if (closed(was) && z->central.fetch_sub(1, std::memory_order_acq_rel) == 1) zdb_destroy(z);
}
void kill(ZDB *z) {
  // The grace period is not needed for the counts; it keeps the database
  // allocated until every section that could still reach it without a reference
  // of its own has ended, as before.
  dns__rcu_synchronize();
  int64_t sum = 0;
  for (auto &s : z->stripes) sum += s.v.exchange(kClosed, std::memory_order_acq_rel);
  int64_t delta = sum - kBias;
  if (z->central.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) zdb_destroy(z);
}

// --- Retirement -------------------------------------------------------------------------

struct RetireArg {
  ZDB *z;
};

void retire(ZDB *z, dns_rcu_func_t fn, void *arg) {
  z->pending_rcu.fetch_add(1, std::memory_order_relaxed);
  dns__rcu_retire(fn, z, arg);
}
inline void retired_done(ZDB *z) { z->pending_rcu.fetch_sub(1, std::memory_order_release); }

void slab_unref(ZDB *z, SlabHdr *s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    z->arena.put(s, dns_rdataslab_size(slab_raw(s), kReserve));
}

void state_free(ZDB *z, State *s) {
  for (unsigned i = 0; i < s->nsets; i++) slab_unref(z, s->sl()[i]);
  z->arena.put(s, state_size(s->cap));
}

// Frees a chain of states linked through older.
void chain_free(ZDB *z, State *s) {
  while (s != nullptr) {
    State *o = s->older.load(std::memory_order_relaxed);
    state_free(z, s);
    s = o;
  }
}

void rcu_state(void *a, void *b) {
  ZDB *z = static_cast<ZDB *>(a);
  state_free(z, static_cast<State *>(b));
  retired_done(z);
}
void rcu_chain(void *a, void *b) {
  ZDB *z = static_cast<ZDB *>(a);
  chain_free(z, static_cast<State *>(b));
  retired_done(z);
}
size_t blk_size(const Blk *b) { return b->leaf ? sizeof(Leaf) : sizeof(Inner); }
void rcu_blk(void *a, void *b) {
  ZDB *z = static_cast<ZDB *>(a);
  Blk *blk = static_cast<Blk *>(b);
  z->arena.put(blk, blk_size(blk));
  retired_done(z);
}

size_t node_size(unsigned keylen, unsigned wirelen, bool hascase) {
  return sizeof(Node) + keylen + (hascase ? 1 + wirelen : 0);
}
void node_free(ZDB *z, Node *n) {
  chain_free(z, n->head.load(std::memory_order_relaxed));
  bool hc = (n->flags.load(std::memory_order_relaxed) & N_HASCASE) != 0;
  z->arena.put(n, node_size(n->keylen(), hc ? n->casewire()[0] : 0, hc));
}
void rcu_node(void *a, void *b) {
  ZDB *z = static_cast<ZDB *>(a);
  node_free(z, static_cast<Node *>(b));
  retired_done(z);
}

// --- Node names --------------------------------------------------------------------------

// The node's name (absolute, original case) in wire form; returns its length.
unsigned node_wire(const ZDB *z, const Node *n, uint8_t *out) {
  unsigned len = 0;
  if (n->flags.load(std::memory_order_relaxed) & N_HASCASE) {
    const uint8_t *cw = n->casewire();
    memcpy(out, cw + 1, cw[0]);
    len = cw[0];
  } else {
    // Label ends in the key, then the labels written leftmost first.
    unsigned ends[128], nl = 0;
    const uint8_t *k = n->key;
    unsigned kl = n->keylen();
    for (unsigned i = 0; i < kl; i++) {
      if (k[i] == 0) {
        ends[nl++] = i;
      } else if (k[i] == 0xFF) {
        i++;
      }
    }
    for (unsigned l = nl; l-- > 0;) {
      unsigned start = l == 0 ? 0 : ends[l - 1] + 1;
      unsigned lenpos = len++;
      unsigned c = 0;
      for (unsigned i = start; i < ends[l]; i++) {
        uint8_t b = k[i];
        if (b == 0xFF)
          out[len++] = uint8_t(0xFD + k[++i]);
        else
          out[len++] = uint8_t(b - 1);
        c++;
      }
      out[lenpos] = uint8_t(c);
    }
  }
  memcpy(out + len, z->common.origin.ndata, z->common.origin.length);
  return len + z->common.origin.length;
}

void set_foundname(const ZDB *z, const Node *n, dns_name_t *foundname) {
  if (foundname == nullptr) return;
  uint8_t wire[DNS_NAME_MAXWIRE + 2];
  umo_region_t r;
  r.base = wire;
  r.length = node_wire(z, n, wire);
  foundname->attributes &= ~DNS_NAMEATTR_WILDCARD;
  REQUIRE(foundname->buffer != nullptr);
  dns_name_fromregion(foundname, &r);
}

// foundname (with a dedicated buffer) := the query name of q, as
// dns_name_fromregion makes it from the name's bytes, with the label starts
// make_qkey found: the bytes copied into the cleared buffer, the label count and
// table, and the absolute attribute.
void copy_qname(const Origin &o, const QKey &q, dns_name_t *foundname) {
  REQUIRE(DNS_NAME_VALID(foundname) &&
          (foundname->attributes & (DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC)) == 0);
  const dns_name_t *qname = q.name;
  umo_buffer_t *b = foundname->buffer;
  umo_buffer_clear(b);
  RUNTIME_CHECK(umo_buffer_availablelength(b) >= qname->length);
  unsigned char *dst = umo_buffer_used(b);
  memmove(dst, qname->ndata, qname->length);
  umo_buffer_add(b, qname->length);
  foundname->ndata = dst;
  foundname->length = qname->length;
  foundname->labels = q.nlabels;
  if (foundname->offsets != nullptr) {
    unsigned char *offs = foundname->offsets;
    for (unsigned i = 0; i < q.depth; i++) offs[i] = uint8_t(q.off[i]);
    unsigned start = q.off[q.depth];
    for (unsigned j = 0; j < o.labels; j++) offs[q.depth + j] = uint8_t(start + o.off[j]);
  }
  foundname->attributes |= DNS_NAMEATTR_ABSOLUTE;
}

void copy_foundname(const dns_name_t *name, dns_name_t *foundname, bool wild) {
  if (foundname == nullptr) return;
  foundname->attributes &= ~DNS_NAMEATTR_WILDCARD;
  if (name != foundname) RUNTIME_CHECK(dns_name_copy(name, foundname, nullptr) == UMO_R_SUCCESS);
  if (wild) foundname->attributes |= DNS_NAMEATTR_WILDCARD;
}

// --- Tree operations (index mutex held unless noted) -------------------------------------

Blk *blk_new(ZDB *z, bool leaf, uint32_t gen) {
  Blk *b = static_cast<Blk *>(z->arena.get(leaf ? sizeof(Leaf) : sizeof(Inner)));
  b->gen = gen;
  b->n = 0;
  b->leaf = leaf;
  return b;
}

Blk *blk_copy(ZDB *z, Tree &t, Blk *b) {
  Blk *c = static_cast<Blk *>(z->arena.get(blk_size(b)));
  memcpy(static_cast<void *>(c), b, blk_size(b));
  c->gen = t.gen;
  t.pending.push_back(b);
  return c;
}

// The len bytes at a and b are equal; reads nothing outside them (node keys end
// where their allocation may).
inline bool key_equal(const uint8_t *a, const uint8_t *b, unsigned len) {
  auto w8 = [](const uint8_t *p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
  };
  auto w4 = [](const uint8_t *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
  };
  if (len >= 8) {
    for (unsigned i = 0; i + 8 <= len; i += 8)
      if (w8(a + i) != w8(b + i)) return false;
    return w8(a + len - 8) == w8(b + len - 8);  // the tail, overlapping
  }
  if (len >= 4) return w4(a) == w4(b) && w4(a + len - 4) == w4(b + len - 4);
  for (unsigned i = 0; i < len; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// Lock-free exact lookup in the hash index (inside a read-side section). The key's
// last partial word is read whole (k is a QKey's key, a prefix of one, or a buffer
// with initialized bytes after the key).
Node *hash_lookup(const Tree &t, const uint8_t *k, unsigned len) {
  const HTab *h = t.hash.load(std::memory_order_acquire);
  if (h == nullptr) return nullptr;
  uint64_t hv = dns__keyhash_wide(k, len);
  uintptr_t tag = uintptr_t(hv >> kTagShift) << kTagShift;
  for (size_t i = hv & h->mask;; i = (i + 1) & h->mask) {
    uintptr_t v = h->slot[i].load(std::memory_order_acquire);
    if (v == 0) return nullptr;
    if ((v & ~kPtrMask) != tag) continue;
    Node *n = reinterpret_cast<Node *>(v & kPtrMask);
    if (n->keylen() == len && key_equal(n->key, k, len)) return n;
  }
}

void hash_put(HTab *h, Node *n) {
  uint64_t hv = keyhash(n->key, n->keylen());
  uintptr_t v = reinterpret_cast<uintptr_t>(n) | (uintptr_t(hv >> kTagShift) << kTagShift);
  for (size_t i = hv & h->mask;; i = (i + 1) & h->mask) {
    if (h->slot[i].load(std::memory_order_relaxed) == 0) {
      h->slot[i].store(v, std::memory_order_release);
      return;
    }
  }
}

void rcu_htab(void *a, void *b);

HTab *htab_new(ZDB *z, size_t cap);

// Inserts n into t's hash index (index mutex held), growing it when it fills.
void hash_insert(ZDB *z, Tree &t, Node *n);

// Lookup in the writer's tree (index mutex held).
Node *tree_get(Blk *root, const KeyRef &q) {
  if (root == nullptr) return nullptr;
  Blk *b = root;
  while (!b->leaf) b = static_cast<Inner *>(b)->ch[inner_child(static_cast<Inner *>(b), q)];
  bool exact;
  int i = leaf_lower(static_cast<Leaf *>(b), q, &exact);
  return exact ? static_cast<Leaf *>(b)->nd[i] : nullptr;
}

// The node of key q in the writer's tree, made by make() and inserted when absent
// (index mutex held): one descent for both.
template <class F>
Node *tree_put(ZDB *z, Tree &t, const KeyRef &q, F make) {
  if (t.work == nullptr) t.work = blk_new(z, true, t.gen);
  if (t.work->gen != t.gen) t.work = blk_copy(z, t, t.work);
  Blk *path[kMaxDepth];
  int idx[kMaxDepth];
  int d = 0;
  Blk *b = t.work;
  while (!b->leaf) {
    Inner *in = static_cast<Inner *>(b);
    int i = inner_child(in, q);
    if (in->ch[i]->gen != t.gen) in->ch[i] = blk_copy(z, t, in->ch[i]);
    path[d] = b;
    idx[d++] = i;
    b = in->ch[i];
  }
  Leaf *l = static_cast<Leaf *>(b);
  bool exact;
  int pos = leaf_lower(l, q, &exact);
  if (exact) return l->nd[pos];
  Node *node = make();
  if (!t.deferred) hash_insert(z, t, node);
  t.count++;
  t.dirty.store(true, std::memory_order_relaxed);
  if (l->n < kLeafCap) {
    memmove(&l->pfx[pos + 1], &l->pfx[pos], sizeof(uint64_t) * (l->n - pos));
    memmove(&l->nd[pos + 1], &l->nd[pos], sizeof(Node *) * (l->n - pos));
    l->pfx[pos] = q.pfx;
    l->nd[pos] = node;
    l->n++;
    return node;
  }
  // Split the leaf; appends leave the left leaf full (sorted loads pack tightly).
  Leaf *r = static_cast<Leaf *>(blk_new(z, true, t.gen));
  int h = pos == kLeafCap ? kLeafCap : kLeafCap / 2;
  r->n = uint16_t(kLeafCap - h);
  memcpy(r->pfx, &l->pfx[h], sizeof(uint64_t) * r->n);
  memcpy(r->nd, &l->nd[h], sizeof(Node *) * r->n);
  l->n = uint16_t(h);
  Leaf *tl = pos <= h && pos != kLeafCap ? l : r;
  int tp = tl == l ? pos : pos - h;
  memmove(&tl->pfx[tp + 1], &tl->pfx[tp], sizeof(uint64_t) * (tl->n - tp));
  memmove(&tl->nd[tp + 1], &tl->nd[tp], sizeof(Node *) * (tl->n - tp));
  tl->pfx[tp] = q.pfx;
  tl->nd[tp] = node;
  tl->n++;
  // Push the separator up.
  uint64_t spfx = r->pfx[0];
  Node *snode = r->nd[0];
  Blk *right = r;
  while (true) {
    if (d == 0) {
      Inner *root = static_cast<Inner *>(blk_new(z, false, t.gen));
      root->n = 2;
      root->ch[0] = t.work;
      root->ch[1] = right;
      root->pfx[1] = spfx;
      root->sep[1] = snode;
      root->pfx[0] = 0;
      root->sep[0] = nullptr;
      t.work = root;
      return node;
    }
    Inner *p = static_cast<Inner *>(path[--d]);
    int at = idx[d] + 1;
    if (p->n < kInnerCap) {
      int m = p->n - at;
      memmove(&p->pfx[at + 1], &p->pfx[at], sizeof(uint64_t) * m);
      memmove(&p->sep[at + 1], &p->sep[at], sizeof(Node *) * m);
      memmove(&p->ch[at + 1], &p->ch[at], sizeof(Blk *) * m);
      p->pfx[at] = spfx;
      p->sep[at] = snode;
      p->ch[at] = right;
      p->n++;
      return node;
    }
    // Split the inner block: entries [0, h) stay, [h, n) move; sep[h] goes up.
    uint64_t tpfx[kInnerCap + 1];
    Node *tsep[kInnerCap + 1];
    Blk *tch[kInnerCap + 1];
    int n = p->n;
    for (int i = 0, j = 0; i <= n; i++) {
      if (i == at) {
        tpfx[i] = spfx;
        tsep[i] = snode;
        tch[i] = right;
      } else {
        tpfx[i] = p->pfx[j];
        tsep[i] = p->sep[j];
        tch[i] = p->ch[j];
        j++;
      }
    }
    int total = n + 1;
    int hh = at == n ? n : total / 2;
    Inner *q2 = static_cast<Inner *>(blk_new(z, false, t.gen));
    p->n = uint16_t(hh);
    for (int i = 0; i < hh; i++) {
      p->pfx[i] = tpfx[i];
      p->sep[i] = tsep[i];
      p->ch[i] = tch[i];
    }
    q2->n = uint16_t(total - hh);
    for (int i = hh; i < total; i++) {
      q2->pfx[i - hh] = tpfx[i];
      q2->sep[i - hh] = tsep[i];
      q2->ch[i - hh] = tch[i];
    }
    spfx = q2->pfx[0];
    snode = q2->sep[0];
    q2->pfx[0] = 0;
    q2->sep[0] = nullptr;
    right = q2;
  }
}

void publish(ZDB *z, Tree &t) {
  if (!t.dirty.load(std::memory_order_relaxed) && t.pending.empty()) return;
  t.pub.store(t.work, std::memory_order_release);
  t.seq.fetch_add(1, std::memory_order_release);
  t.gen++;
  for (Blk *b : t.pending) retire(z, rcu_blk, b);
  t.pending.clear();
  t.dirty.store(false, std::memory_order_relaxed);
}

void publish_all(ZDB *z) {
  std::lock_guard<std::mutex> g(z->imutex);
  publish(z, z->trees[0]);
  publish(z, z->trees[1]);
}

inline void publish_if_dirty(ZDB *z) {
  if (z->trees[0].dirty.load(std::memory_order_acquire) ||
      z->trees[1].dirty.load(std::memory_order_acquire))
    publish_all(z);
}

void collect_blocks(Blk *b, std::vector<Blk *> &out) {
  if (b == nullptr) return;
  out.push_back(b);
  if (!b->leaf)
    for (int i = 0; i < b->n; i++) collect_blocks(static_cast<Inner *>(b)->ch[i], out);
}

void collect_nodes(Blk *b, std::vector<Node *> &out) {
  if (b == nullptr) return;
  if (b->leaf) {
    Leaf *l = static_cast<Leaf *>(b);
    out.insert(out.end(), l->nd, l->nd + l->n);
  } else {
    for (int i = 0; i < b->n; i++) collect_nodes(static_cast<Inner *>(b)->ch[i], out);
  }
}

// Builds a packed tree of nodes (sorted) in generation gen.
Blk *tree_build(ZDB *z, const std::vector<Node *> &nodes, uint32_t gen) {
  constexpr int kFill = 24;
  std::vector<Blk *> level;
  std::vector<std::pair<uint64_t, Node *>> lows;
  for (size_t i = 0; i < nodes.size(); i += kFill) {
    Leaf *l = static_cast<Leaf *>(blk_new(z, true, gen));
    size_t e = std::min(nodes.size(), i + kFill);
    for (size_t j = i; j < e; j++) {
      l->nd[j - i] = nodes[j];
      l->pfx[j - i] = make_pfx(nodes[j]->key, nodes[j]->keylen());
    }
    l->n = uint16_t(e - i);
    level.push_back(l);
    lows.push_back({l->pfx[0], l->nd[0]});
  }
  if (level.empty()) return blk_new(z, true, gen);
  while (level.size() > 1) {
    std::vector<Blk *> up;
    std::vector<std::pair<uint64_t, Node *>> uplows;
    for (size_t i = 0; i < level.size(); i += kFill) {
      Inner *in = static_cast<Inner *>(blk_new(z, false, gen));
      size_t e = std::min(level.size(), i + kFill);
      for (size_t j = i; j < e; j++) {
        in->ch[j - i] = level[j];
        in->pfx[j - i] = lows[j].first;
        in->sep[j - i] = lows[j].second;
      }
      in->n = uint16_t(e - i);
      uplows.push_back({in->pfx[0], in->sep[0]});
      in->pfx[0] = 0;
      in->sep[0] = nullptr;
      up.push_back(in);
    }
    level.swap(up);
    lows.swap(uplows);
  }
  return level[0];
}

HTab *htab_new(ZDB *z, size_t cap) {
  auto *h = static_cast<HTab *>(z->arena.get(htab_size(cap)));
  h->mask = cap - 1;
  for (size_t i = 0; i < cap; i++) new (&h->slot[i]) std::atomic<uintptr_t>(0);
  return h;
}

void rcu_htab(void *a, void *b) {
  ZDB *z = static_cast<ZDB *>(a);
  HTab *h = static_cast<HTab *>(b);
  z->arena.put(h, htab_size(h->mask + 1));
  retired_done(z);
}

// A fresh table for the given nodes, published; the old one is retired.
void hash_rebuild(ZDB *z, Tree &t, const std::vector<Node *> &nodes) {
  size_t cap = 64;
  while (cap * 3 < nodes.size() * 4 + 4) cap *= 2;
  HTab *h = htab_new(z, cap);
  // In batches: hash a few keys and prefetch their slots before storing.
  constexpr size_t kBatch = 16;
  uint64_t hv[kBatch];
  for (size_t i = 0; i < nodes.size(); i += kBatch) {
    size_t e = std::min(nodes.size(), i + kBatch);
    for (size_t j = i; j < e; j++) {
      hv[j - i] = keyhash(nodes[j]->key, nodes[j]->keylen());
      __builtin_prefetch(&h->slot[hv[j - i] & h->mask], 1);
    }
    for (size_t j = i; j < e; j++) {
      uintptr_t v = reinterpret_cast<uintptr_t>(nodes[j]) |
                    (uintptr_t(hv[j - i] >> kTagShift) << kTagShift);
      for (size_t k = hv[j - i] & h->mask;; k = (k + 1) & h->mask)
        if (h->slot[k].load(std::memory_order_relaxed) == 0) {
          h->slot[k].store(v, std::memory_order_relaxed);
          break;
        }
    }
  }
  std::atomic_thread_fence(std::memory_order_release);
  HTab *old = t.hash.exchange(h, std::memory_order_acq_rel);
  t.hcount = nodes.size();
  if (old != nullptr) retire(z, rcu_htab, old);
}

void hash_insert(ZDB *z, Tree &t, Node *n) {
  HTab *h = t.hash.load(std::memory_order_relaxed);
  if (h == nullptr || (t.hcount + 1) * 4 > (h->mask + 1) * 3) {
    size_t cap = h == nullptr ? 64 : (h->mask + 1) * 2;
    HTab *nh = htab_new(z, cap);
    if (h != nullptr)
      for (size_t i = 0; i <= h->mask; i++) {
        uintptr_t v = h->slot[i].load(std::memory_order_relaxed);
        if (v != 0) hash_put(nh, reinterpret_cast<Node *>(v & kPtrMask));
      }
    t.hash.store(nh, std::memory_order_release);
    if (h != nullptr) retire(z, rcu_htab, h);
    h = nh;
  }
  hash_put(h, n);
  t.hcount++;
}

// --- Node creation ----------------------------------------------------------------------

Node *node_new(ZDB *z, const uint8_t *key, unsigned keylen, unsigned depth, Node *parent,
               const uint8_t *wire, unsigned wirelen, uint8_t flags) {
  bool hascase = wire != nullptr;
  Node *n = static_cast<Node *>(z->arena.get(node_size(keylen, wirelen, hascase)));
  new (&n->refs) std::atomic<uint32_t>(0);
  n->kd = uint16_t(keylen | depth << 9);
  new (&n->lock) Spin();
  new (&n->flags) std::atomic<uint8_t>(uint8_t(flags | (hascase ? N_HASCASE : 0)));
  n->parent = parent;
  new (&n->head) std::atomic<State *>(nullptr);
  if (keylen != 0) memcpy(n->key, key, keylen);
  if (hascase) {
    n->key[keylen] = uint8_t(wirelen);
    memcpy(n->key + keylen + 1, wire, wirelen);
  }
  // The last label is "*": key ends with the encoding of '*' and a label end.
  if (keylen >= 2 && key[keylen - 2] == '*' + 1 && key[keylen - 1] == 0 &&
      (keylen == 2 || key[keylen - 3] == 0))
    n->flags.fetch_or(N_WILD, std::memory_order_relaxed);
  return n;
}

// Finds or creates (with every missing ancestor) the node of q in tree t; index
// mutex held. Returns the node (not attached).
Node *tree_findcreate(ZDB *z, int tree, const QKey &q) {
  Tree &t = z->trees[tree];
  // Original-case relative labels of the name (for names not all lower-case).
  auto wirefor = [&](unsigned depth, unsigned *wl) -> const uint8_t * {
    if (!q.hascase) return nullptr;
    unsigned below = q.nlabels - (z->origin.labels);
    unsigned first = below - depth;
    unsigned start = q.off[first];
    unsigned end = q.off[below];
    *wl = end - start;
    return q.name->ndata + start;
  };
  auto get = [&](unsigned d, Node *parent, uint8_t flags) -> Node * {
    unsigned klen = d == 0 ? 0 : q.bound[d - 1];  // depth 0: the origin's empty key
    if (!t.deferred) {
      Node *a = hash_lookup(t, q.k, klen);
      if (a != nullptr) return a;
    }
    return tree_put(z, t, KeyRef{q.k, klen, make_pfx(q.k, klen)}, [&] {
      unsigned wl = 0;
      const uint8_t *w = wirefor(d, &wl);
      return node_new(z, q.k, klen, d, parent, w, wl, flags);
    });
  };
  if (q.depth == 0) return tree == 0 ? z->apex : get(0, nullptr, N_NSEC3);
  if (tree == 1) return get(q.depth, nullptr, N_NSEC3);
  // Down from the apex, creating what is missing.
  Node *parent = z->apex;
  for (unsigned d = 1; d <= q.depth; d++) parent = get(d, parent, 0);
  return parent;
}

// The node of q if the index holds it (index mutex held).
Node *index_get(ZDB *z, int tree, const QKey &q) {
  Tree &t = z->trees[tree];
  if (!t.deferred) return hash_lookup(t, q.k, q.len);
  return tree_get(t.work, KeyRef{q.k, q.len, q.pfx});
}

// --- Versions ---------------------------------------------------------------------------

void live_append(ZDB *z, Version *v) {
  v->prev = z->live_tail;
  v->next = nullptr;
  if (z->live_tail != nullptr)
    z->live_tail->next = v;
  else
    z->live_head = v;
  z->live_tail = v;
}
void live_unlink(ZDB *z, Version *v) {
  if (v->prev != nullptr)
    v->prev->next = v->next;
  else
    z->live_head = v->next;
  if (v->next != nullptr)
    v->next->prev = v->prev;
  else
    z->live_tail = v->prev;
}

void node_unref(Node *n) { n->refs.fetch_sub(1, std::memory_order_release); }

void rebuild_index(ZDB *z);

// Drops states no live version can see any more from the nodes of versions that
// every live version is at least as new as.
void run_cleanup(ZDB *z) {
  std::vector<Cleanup> work;
  uint32_t least;
  {
    std::lock_guard<std::mutex> g(z->vlock);
    if (z->live_head == nullptr) return;
    least = z->live_head->serial;
    while (!z->cleanup.empty() && z->cleanup.front().serial <= least) {
      work.push_back(std::move(z->cleanup.front()));
      z->cleanup.pop_front();
    }
  }
  if (work.empty()) return;
  size_t dead = 0;
  for (Cleanup &c : work) {
    for (Node *n : c.nodes) {
      n->lock.lock();
      State *s = n->head.load(std::memory_order_relaxed);
      while (s != nullptr && s->serial > least) s = s->older.load(std::memory_order_relaxed);
      State *rest = nullptr;
      if (s != nullptr) {
        rest = s->older.load(std::memory_order_relaxed);
        s->older.store(nullptr, std::memory_order_release);
      }
      State *h = n->head.load(std::memory_order_relaxed);
      if (h == nullptr || !h->exists()) dead++;
      n->lock.unlock();
      if (rest != nullptr) retire(z, rcu_chain, rest);
      node_unref(n);
    }
  }
  if (dead != 0) {
    size_t md = z->maybe_dead.fetch_add(dead, std::memory_order_relaxed) + dead;
    if (md >= 1024 && md >= z->trees[0].count.load(std::memory_order_relaxed) / 8)
      rebuild_index(z);
  }
}

void version_unref(ZDB *z, Version *v) {
  if (v->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    std::lock_guard<std::mutex> g(z->vlock);
    live_unlink(z, v);
  }
  INSIST(v->changed.empty());
  delete v;
  run_cleanup(z);
}

void rcu_version(void *a, void *b) {
  ZDB *z = static_cast<ZDB *>(a);
  version_unref(z, static_cast<Version *>(b));
  retired_done(z);
}

// Resolves the version a reader asked for (inside a read-side section).
inline Version *rversion(ZDB *z, dns_dbversion_t *version) {
  if (version == nullptr) return z->current.load(std::memory_order_acquire);
  Version *v = static_cast<Version *>(version);
  if (v->writable) publish_if_dirty(z);
  return v;
}

// Removes nodes dead in every live version from both indexes.
void rebuild_index(ZDB *z) {
  std::lock_guard<std::mutex> g(z->imutex);
  z->maybe_dead.store(0, std::memory_order_relaxed);
  for (int t = 0; t < 2; t++) {
    Tree &tr = z->trees[t];
    std::vector<Node *> all;
    collect_nodes(tr.work, all);
    std::vector<Node *> keep, gone;
    keep.reserve(all.size());
    for (size_t i = all.size(); i-- > 0;) {
      Node *n = all[i];
      bool marked = (n->flags.fetch_and(uint8_t(~N_MARK), std::memory_order_relaxed) & N_MARK) != 0;
      bool dead = !marked && n != z->apex;
      if (dead) {
        n->lock.lock();
        for (State *s = n->head.load(std::memory_order_relaxed); s != nullptr;
             s = s->older.load(std::memory_order_relaxed))
          if (s->exists()) dead = false;
        if (dead) {
          uint32_t zero = 0;
          dead = n->refs.compare_exchange_strong(zero, kRemoved, std::memory_order_acq_rel);
        }
        n->lock.unlock();
      }
      if (dead) {
        gone.push_back(n);
      } else {
        keep.push_back(n);
        if (n->parent != nullptr) n->parent->flags.fetch_or(N_MARK, std::memory_order_relaxed);
      }
    }
    if (gone.empty()) continue;
    std::reverse(keep.begin(), keep.end());
    std::vector<Blk *> old;
    collect_blocks(tr.work, old);
    tr.work = tree_build(z, keep, tr.gen);
    tr.count = keep.size();
    hash_rebuild(z, tr, keep);
    tr.dirty.store(true, std::memory_order_relaxed);
    publish(z, tr);
    for (Blk *b : old) retire(z, rcu_blk, b);
    for (Node *n : gone) retire(z, rcu_node, n);
  }
}

// --- Building states ---------------------------------------------------------------------

State *state_new(ZDB *z, unsigned cap, uint32_t serial) {
  State *s = static_cast<State *>(z->arena.get(state_size(cap)));
  s->serial = serial;
  s->nsets = 0;
  s->flags = 0;
  s->nchildren = 0;
  s->cap = uint16_t(cap);
  s->pad = 0;
  new (&s->older) std::atomic<State *>(nullptr);
  return s;
}

bool nsec3param_active(const SlabHdr *s) {
  unsigned n = slab_count(s);
  const unsigned char *r = dns_rdataslab_first(slab_raw(s), kReserve);
  for (unsigned i = 0; i < n; i++, r = dns_rdataslab_next(r))
    if (umo::get16(r) >= 5 && r[3] == 0) return true;
  return false;
}

void state_setflags(State *s) {
  uint16_t f = s->flags & F_WILD;
  for (unsigned i = 0; i < s->nsets; i++) {
    uint32_t t = s->tk()[i];
    switch (tk_type(t)) {
      case dns_rdatatype_ns: f |= F_NS; break;
      case dns_rdatatype_dname: f |= F_DNAME; break;
      case dns_rdatatype_cname: f |= F_CNAME; break;
      case dns_rdatatype_nsec: f |= F_NSEC; break;
      case dns_rdatatype_soa: f |= F_SOA; break;
      case dns_rdatatype_dnskey: f |= F_DNSKEY; break;
      case dns_rdatatype_nsec3: f |= F_NSEC3; break;
      case dns_rdatatype_ds: f |= F_DS; break;
      case dns_rdatatype_nsec3param:
        if (nsec3param_active(s->sl()[i])) f |= F_NSEC3PARAM;
        break;
      case dns_rdatatype_rrsig:
        if (tk_covers(t) == dns_rdatatype_dnskey) f |= F_SIGDNSKEY;
        break;
      default: break;
    }
  }
  s->flags = f;
}

bool cname_other(const State *s) {
  if ((s->flags & F_CNAME) == 0) return false;
  for (unsigned i = 0; i < s->nsets; i++) {
    dns_rdatatype_t t = tk_type(s->tk()[i]);
    switch (t) {
      case dns_rdatatype_cname:
      case dns_rdatatype_rrsig:
      case dns_rdatatype_sig:
      case dns_rdatatype_nsec:
      case dns_rdatatype_nxt:
      case dns_rdatatype_key:
      case dns_rdatatype_nsec3: break;
      default: return true;
    }
  }
  return false;
}

void add_changed(Version *v, Node *n) {
  RUNTIME_CHECK(node_tryattach(n));
  std::lock_guard<std::mutex> g(v->clock);
  v->changed.push_back(n);
}

// Installs s as node's content in the open version (node lock held).
void install(ZDB *z, Version *v, Node *n, State *s) {
  State *old = n->head.load(std::memory_order_relaxed);
  if (old != nullptr && old->serial == v->serial) {
    s->older.store(old->older.load(std::memory_order_relaxed), std::memory_order_relaxed);
    n->head.store(s, std::memory_order_release);
    retire(z, rcu_state, old);
  } else {
    s->older.store(old, std::memory_order_relaxed);
    n->head.store(s, std::memory_order_release);
    add_changed(v, n);
  }
}

// A copy of base (may be NULL) for version v with room for extra more sets.
State *state_copy(ZDB *z, const State *base, uint32_t serial, unsigned extra) {
  unsigned n = base ? base->nsets : 0;
  State *s = state_new(z, n + extra, serial);
  if (base != nullptr) {
    s->nsets = base->nsets;
    s->flags = base->flags;
    s->nchildren = base->nchildren;
    memcpy(s->tk(), base->tk(), 4 * size_t(n));
    for (unsigned i = 0; i < n; i++) {
      s->sl()[i] = base->sl()[i];
      s->sl()[i]->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return s;
}

// Adjusts the existing-children count of n (node lock of a child held) and
// carries an existence change further up.
void propagate(ZDB *z, Version *v, Node *n, int delta, bool wildchild) {
  while (n != nullptr) {
    n->lock.lock();
    State *h = n->head.load(std::memory_order_relaxed);
    bool before = h != nullptr && h->exists();
    State *s;
    if (v->load && h != nullptr && h->serial == v->serial) {
      s = h;  // unpublished load data: changed in place
    } else {
      s = state_copy(z, h, v->serial, 0);
    }
    s->nchildren += delta;
    if (wildchild) {
      if (delta > 0)
        s->flags |= F_WILD;
      else
        s->flags &= ~F_WILD;
    }
    bool after = s->exists();
    if (s != h) install(z, v, n, s);
    Node *up = n->parent;
    bool w = (n->flags.load(std::memory_order_relaxed) & N_WILD) != 0;
    n->lock.unlock();
    if (before == after) return;
    delta = after ? 1 : -1;
    wildchild = w;
    n = up;
  }
}

// Replaces the content of node at version v by `ns` (node lock held), keeping the
// ancestors' bookkeeping right. `ns` already has its sets.
void commit_state(ZDB *z, Version *v, Node *n, State *base, State *ns) {
  bool before = base != nullptr && base->exists();
  if (base != nullptr) {
    ns->nchildren = base->nchildren;
    ns->flags = base->flags & F_WILD;
  }
  state_setflags(ns);
  bool after = ns->exists();
  install(z, v, n, ns);
  if (before != after && n->parent != nullptr)
    propagate(z, v, n->parent, after ? 1 : -1,
              (n->flags.load(std::memory_order_relaxed) & N_WILD) != 0);
}

// Base state for writing version v: the newest (the open version's own, or the
// newest committed one).
inline State *write_base(Node *n) { return n->head.load(std::memory_order_relaxed); }

// A state from base with set (tk, slab) put in (slab NULL: removed).
State *state_with(ZDB *z, const State *base, uint32_t serial, uint32_t tk, SlabHdr *slab) {
  unsigned n = base ? base->nsets : 0;
  int at = base ? base->find(tk) : -1;
  unsigned nn = n + (at < 0 && slab ? 1 : 0) - (at >= 0 && !slab ? 1 : 0);
  State *s = state_new(z, nn, serial);
  s->nsets = uint16_t(nn);
  unsigned w = 0;
  bool placed = slab == nullptr;
  uint64_t ord = tkorder(tk);
  for (unsigned i = 0; i < n; i++) {
    uint32_t t = base->tk()[i];
    if (int(i) == at) {
      if (slab != nullptr) {
        s->tk()[w] = tk;
        s->sl()[w++] = slab;
        placed = true;
      }
      continue;
    }
    if (!placed && tkorder(t) > ord) {
      s->tk()[w] = tk;
      s->sl()[w++] = slab;
      placed = true;
    }
    s->tk()[w] = t;
    s->sl()[w] = base->sl()[i];
    s->sl()[w++]->refs.fetch_add(1, std::memory_order_relaxed);
  }
  if (!placed) {
    s->tk()[w] = tk;
    s->sl()[w++] = slab;
  }
  INSIST(w == nn);
  return s;
}

// --- Slab rdatasets ---------------------------------------------------------------------

thread_local uint32_t rotation = 0;

void rds_disassociate(dns_rdataset_t *rds);
umo_result_t rds_first(dns_rdataset_t *rds);
umo_result_t rds_next(dns_rdataset_t *rds);
void rds_current(dns_rdataset_t *rds, dns_rdata_t *rdata);
void rds_clone(dns_rdataset_t *src, dns_rdataset_t *dst);
unsigned int rds_count(dns_rdataset_t *rds);
void rds_settrust(dns_rdataset_t *, dns_trust_t) {}
void rds_expire(dns_rdataset_t *) {}

dns_rdatasetmethods_t slab_methods = {
    rds_disassociate, rds_first, rds_next,        rds_current, rds_clone,  rds_count,
    nullptr,          nullptr,   nullptr,         nullptr,     nullptr,    nullptr,
    nullptr,          rds_settrust, rds_expire,   nullptr,
};

// Binds rds to slab (inside a read-side section; the slab is reachable).
void bind_rdataset(ZDB *z, SlabHdr *s, dns_rdataset_t *rds) {
  if (rds == nullptr) return;
  REQUIRE(DNS_RDATASET_VALID(rds) && !dns_rdataset_isassociated(rds));
  s->refs.fetch_add(1, std::memory_order_relaxed);
  pin(z);
  rds->methods = &slab_methods;
  rds->rdclass = z->common.rdclass;
  rds->type = s->type;
  rds->covers = s->covers;
  rds->ttl = s->ttl;
  rds->trust = s->trust;
  rds->attributes = (dns_rdataslab_flags(slab_raw(s), kReserve) & DNS_RDATASLAB_LOADORDER)
                        ? DNS_RDATASETATTR_LOADORDER
                        : 0;
  rds->count = rotation++;
  rds->resign = 0;
  rds->private1 = z;
  rds->private2 = s;
  rds->private3 = nullptr;
  rds->privateuint4 = 0;
  rds->private5 = nullptr;
  rds->private6 = nullptr;
  rds->private7 = nullptr;
}

void rds_disassociate(dns_rdataset_t *rds) {
  ZDB *z = static_cast<ZDB *>(rds->private1);
  slab_unref(z, static_cast<SlabHdr *>(rds->private2));
  rds->private1 = nullptr;
  rds->private2 = nullptr;
  unpin(z);
}
umo_result_t rds_first(dns_rdataset_t *rds) {
  auto *s = static_cast<SlabHdr *>(rds->private2);
  unsigned n = slab_count(s);
  if (n == 0) return UMO_R_NOMORE;
  rds->private3 = const_cast<unsigned char *>(dns_rdataslab_first(slab_raw(s), kReserve));
  rds->privateuint4 = n;
  return UMO_R_SUCCESS;
}
umo_result_t rds_next(dns_rdataset_t *rds) {
  if (rds->privateuint4 <= 1) {
    rds->privateuint4 = 0;
    rds->private3 = nullptr;
    return UMO_R_NOMORE;
  }
  rds->privateuint4--;
  rds->private3 =
      const_cast<unsigned char *>(dns_rdataslab_next(static_cast<unsigned char *>(rds->private3)));
  return UMO_R_SUCCESS;
}
void rds_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  REQUIRE(rds->private3 != nullptr);
  dns_rdataslab_rdata(static_cast<unsigned char *>(rds->private3), rds->rdclass, rds->type, rdata);
}
void rds_clone(dns_rdataset_t *src, dns_rdataset_t *dst) {
  ZDB *z = static_cast<ZDB *>(src->private1);
  auto *s = static_cast<SlabHdr *>(src->private2);
  s->refs.fetch_add(1, std::memory_order_relaxed);
  pin(z);
  dst->methods = src->methods;
  dst->rdclass = src->rdclass;
  dst->type = src->type;
  dst->covers = src->covers;
  dst->ttl = src->ttl;
  dst->trust = src->trust;
  dst->attributes = src->attributes;
  dst->count = src->count;
  dst->resign = src->resign;
  dst->private1 = z;
  dst->private2 = s;
  dst->private3 = nullptr;
  dst->privateuint4 = 0;
  dst->private5 = nullptr;
  dst->private6 = nullptr;
  dst->private7 = nullptr;
}
unsigned int rds_count(dns_rdataset_t *rds) {
  return slab_count(static_cast<SlabHdr *>(rds->private2));
}

SlabHdr *slab_build(ZDB *z, dns_rdataset_t *rds, umo_result_t *resultp) {
  umo_region_t r;
  auto alloc = [](void *arg, size_t size) -> void * {
    return static_cast<ZDB *>(arg)->arena.get(size);
  };
  *resultp = dns_rdataslab_fromrdataset2(rds, alloc, z, &r, kReserve);
  if (*resultp != UMO_R_SUCCESS) return nullptr;
  auto *s = reinterpret_cast<SlabHdr *>(r.base);
  new (&s->refs) std::atomic<uint32_t>(1);
  s->ttl = rds->ttl;
  s->type = rds->type;
  s->covers = rds->type == dns_rdatatype_rrsig || rds->type == dns_rdatatype_sig ? rds->covers : 0;
  s->trust = uint8_t(rds->trust == 0 ? unsigned(dns_trust_ultimate) : unsigned(rds->trust));
  if (slab_count(s) == 0) {
    slab_unref(z, s);
    *resultp = UMO_R_SUCCESS;
    return nullptr;
  }
  return s;
}

void *slab_alloc(void *arg, size_t size) { return static_cast<ZDB *>(arg)->arena.get(size); }

// The merge or difference of two slabs as a fresh slab with hdr's fields.
SlabHdr *slab_fromraw(unsigned char *raw, const SlabHdr *hdr) {
  auto *s = reinterpret_cast<SlabHdr *>(raw);
  new (&s->refs) std::atomic<uint32_t>(1);
  s->ttl = hdr->ttl;
  s->type = hdr->type;
  s->covers = hdr->covers;
  s->trust = hdr->trust;
  return s;
}

// --- The open version's changes ------------------------------------------------------------

umo_result_t apply_add(ZDB *z, Version *v, Node *n, SlabHdr *ns, unsigned options,
                       dns_rdataset_t *added) {
  uint32_t tk = mktk(ns->type, ns->covers);
  n->lock.lock();
  State *base = write_base(n);
  int at = base ? base->find(tk) : -1;
  SlabHdr *result = ns;
  if (at >= 0) {
    SlabHdr *os = base->sl()[at];
    if ((options & DNS_DBADD_MERGE) != 0) {
      unsigned char *t = nullptr;
      unsigned flags = (options & DNS_DBADD_EXACT) ? DNS_RDATASLAB_EXACT : 0;
      umo_result_t r = dns_rdataslab_merge2(slab_raw(os), slab_raw(ns), kReserve, slab_alloc, z,
                                            z->common.rdclass, ns->type, flags, &t);
      if (r == UMO_R_SUCCESS && (options & DNS_DBADD_EXACTTTL) && os->ttl != ns->ttl)
        r = DNS_R_NOTEXACT;
      if (r == DNS_R_UNCHANGED && os->ttl != ns->ttl) {
        r = dns_rdataslab_merge2(slab_raw(os), slab_raw(ns), kReserve, slab_alloc, z,
                                 z->common.rdclass, ns->type, DNS_RDATASLAB_FORCE, &t);
      }
      if (r == DNS_R_UNCHANGED) {
        if (added != nullptr) {
          RcuGuard g;
          bind_rdataset(z, os, added);
        }
        n->lock.unlock();
        slab_unref(z, ns);
        return DNS_R_UNCHANGED;
      }
      if (r != UMO_R_SUCCESS) {
        if (t != nullptr) z->arena.put(t, dns_rdataslab_size(t, kReserve));
        n->lock.unlock();
        slab_unref(z, ns);
        return r;
      }
      result = slab_fromraw(t, ns);
      slab_unref(z, ns);
    } else if (os->ttl == ns->ttl && dns_rdataslab_equal(slab_raw(os), slab_raw(ns), kReserve)) {
      if (added != nullptr) {
        RcuGuard g;
        bind_rdataset(z, os, added);
      }
      n->lock.unlock();
      slab_unref(z, ns);
      return DNS_R_UNCHANGED;
    }
  }
  State *s = state_with(z, base, v->serial, tk, result);
  state_setflags(s);
  if (cname_other(s) && !(base != nullptr && cname_other(base))) {
    // Keep the old content; the new set reference goes with the state.
    s->nchildren = 0;
    n->lock.unlock();
    state_free(z, s);
    return DNS_R_CNAMEANDOTHER;
  }
  commit_state(z, v, n, base, s);
  if (added != nullptr) {
    RcuGuard g;
    bind_rdataset(z, result, added);
  }
  n->lock.unlock();
  return UMO_R_SUCCESS;
}

// --- Load ------------------------------------------------------------------------------------

struct LoadCtx {
  ZDB *z;
  Version *v;
  Node *node = nullptr;  // attached
  std::vector<SlabHdr *> sets;  // pending sets of node, in stored order
};

umo_result_t load_flush(LoadCtx *lc) {
  Node *n = lc->node;
  if (n == nullptr) return UMO_R_SUCCESS;
  lc->node = nullptr;
  ZDB *z = lc->z;
  umo_result_t result = UMO_R_SUCCESS;
  if (!lc->sets.empty()) {
    n->lock.lock();
    State *base = write_base(n);
    if (base == nullptr || base->nsets == 0) {
      State *s = state_new(z, unsigned(lc->sets.size()), lc->v->serial);
      s->nsets = uint16_t(lc->sets.size());
      for (size_t i = 0; i < lc->sets.size(); i++) {
        s->tk()[i] = mktk(lc->sets[i]->type, lc->sets[i]->covers);
        s->sl()[i] = lc->sets[i];
      }
      state_setflags(s);
      if (cname_other(s)) {
        result = DNS_R_CNAMEANDOTHER;
        state_free(z, s);
      } else {
        commit_state(z, lc->v, n, base, s);
      }
      n->lock.unlock();
    } else {
      n->lock.unlock();
      for (SlabHdr *s : lc->sets) {
        umo_result_t r = apply_add(z, lc->v, n, s, DNS_DBADD_MERGE, nullptr);
        if (r != UMO_R_SUCCESS && r != DNS_R_UNCHANGED && result == UMO_R_SUCCESS) result = r;
      }
    }
    lc->sets.clear();
  }
  node_unref(n);
  dns__rcu_poll();
  return result;
}

umo_result_t load_add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  auto *lc = static_cast<LoadCtx *>(arg);
  ZDB *z = lc->z;
  bool nsec3 = rds->type == dns_rdatatype_nsec3 ||
               (rds->type == dns_rdatatype_rrsig && rds->covers == dns_rdatatype_nsec3);
  QKey q;
  if (!make_qkey(z->origin, owner, &q)) return DNS_R_NOTZONE;
  if (rds->type == dns_rdatatype_soa && q.depth != 0) return DNS_R_NOTZONETOP;
  if (dns_name_iswildcard(owner)) {
    if (rds->type == dns_rdatatype_ns) return DNS_R_INVALIDNS;
    if (rds->type == dns_rdatatype_nsec3) return DNS_R_INVALIDNSEC3;
  }
  Node *cur = lc->node;
  bool same = cur != nullptr && ((cur->flags.load(std::memory_order_relaxed) & N_NSEC3) != 0) == nsec3 &&
              keycmp(cur->key, cur->keylen(), q.k, q.len) == 0;
  if (!same) {
    umo_result_t r = load_flush(lc);
    if (r != UMO_R_SUCCESS) return r;
    std::lock_guard<std::mutex> g(z->imutex);
    Node *n = tree_findcreate(z, nsec3 ? 1 : 0, q);
    RUNTIME_CHECK(node_tryattach(n));
    lc->node = n;
  }
  umo_result_t r;
  SlabHdr *s = slab_build(z, rds, &r);
  if (s == nullptr) return r;
  uint32_t tk = mktk(s->type, s->covers);
  auto it = std::find_if(lc->sets.begin(), lc->sets.end(),
                         [tk](SlabHdr *x) { return mktk(x->type, x->covers) == tk; });
  if (it != lc->sets.end()) {
    unsigned char *t = nullptr;
    r = dns_rdataslab_merge2(slab_raw(*it), slab_raw(s), kReserve, slab_alloc, z,
                             z->common.rdclass, s->type, DNS_RDATASLAB_FORCE, &t);
    slab_unref(z, s);
    if (r != UMO_R_SUCCESS) return r;
    SlabHdr *m = slab_fromraw(t, *it);
    slab_unref(z, *it);
    *it = m;
    return UMO_R_SUCCESS;
  }
  uint64_t ord = tkorder(tk);
  auto pos = std::find_if(lc->sets.begin(), lc->sets.end(), [ord](SlabHdr *x) {
    return tkorder(mktk(x->type, x->covers)) > ord;
  });
  lc->sets.insert(pos, s);
  return UMO_R_SUCCESS;
}

// --- Finds -------------------------------------------------------------------------------------

struct Search {
  ZDB *z;
  uint32_t serial;
  unsigned options;
  bool secure = false;  // signed with NSEC (proofs bound)
  bool nsec3 = false;
  // The query name is byte for byte the name of its node when that node keeps no
  // case of its own: all lower case below the origin, the origin as the zone has it.
  bool qname_as_node = false;
  const QKey *q = nullptr;  // the query name's key, with qname_as_node
};

inline bool node_exists(const Search &s, const Node *n) {
  const State *st = visible(n, s.serial);
  return st != nullptr && st->exists();
}

void search_init(Search &s, ZDB *z, Version *v, unsigned options) {
  s.z = z;
  s.serial = v->serial;
  s.options = options;
  const State *a = visible(z->apex, s.serial);
  if (a != nullptr) {
    bool signedz = (a->flags & (F_DNSKEY | F_SIGDNSKEY)) == (F_DNSKEY | F_SIGDNSKEY);
    s.nsec3 = (a->flags & F_NSEC3PARAM) != 0;
    s.secure = signedz && !s.nsec3;
  }
  if (options & DNS_DBFIND_FORCENSEC) s.secure = true;
}

void attach_out(ZDB *z, Node *n, dns_dbnode_t **nodep) {
  if (nodep == nullptr || n == nullptr) return;
  RUNTIME_CHECK(node_tryattach(n));
  pin(z);
  *nodep = n;
}

// Binds type at st (and its signatures) into rds/sigrds; false when absent.
bool bind_type(ZDB *z, const State *st, dns_rdatatype_t type, dns_rdatatype_t covers,
               dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  int i = st->find(mktk(type, covers));
  if (i < 0) return false;
  bind_rdataset(z, st->sl()[i], rds);
  if (sigrds != nullptr && type != dns_rdatatype_rrsig) {
    int j = st->find(mktk(dns_rdatatype_rrsig, type));
    if (j >= 0) bind_rdataset(z, st->sl()[j], sigrds);
  }
  return true;
}

// The node with an NSEC in this version that covers the position of c (c at the
// first entry >= the name, or invalid past the end): the closest one before it.
Node *covering_nsec(const Search &s, const Cursor &c, Blk *root) {
  Cursor p = c;
  if (!p.valid) {
    if (!p.last(root)) return nullptr;
  } else if (!p.prev()) {
    return nullptr;
  }
  do {
    Node *n = p.node();
    const State *st = visible(n, s.serial);
    if (st != nullptr && (st->flags & F_NSEC)) return n;
  } while (p.prev());
  return nullptr;
}

// Binds the NSEC proof at node n (found name = n).
void bind_nsec(const Search &s, Node *n, dns_dbnode_t **nodep, dns_name_t *foundname,
               dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  if (n == nullptr) return;
  const State *st = visible(n, s.serial);
  if (st == nullptr) return;
  bind_type(s.z, st, dns_rdatatype_nsec, 0, rds, sigrds);
  set_foundname(s.z, n, foundname);
  attach_out(s.z, n, nodep);
}

umo_result_t delegation(const Search &s, Node *cut, dns_dbnode_t **nodep, dns_name_t *foundname,
                        dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  const State *st = visible(cut, s.serial);
  bind_type(s.z, st, dns_rdatatype_ns, 0, rds, sigrds);
  set_foundname(s.z, cut, foundname);
  attach_out(s.z, cut, nodep);
  return DNS_R_DELEGATION;
}

// The answer from node t (the query name's own node, or the wildcard's when wild).
umo_result_t answer(const Search &s, Node *t, const State *st, Blk *root,
                    const dns_name_t *qname, bool wild, dns_rdatatype_t type,
                    dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rds,
                    dns_rdataset_t *sigrds) {
  ZDB *z = s.z;
  // A delegation point (DS and other parent-side types are answered here).
  bool cutpoint = (st->flags & F_NS) && (t != z->apex || z->stub) &&
                  (!dns_rdatatype_atparent(type) || z->stub);
  if (cutpoint) {
    bool glueok = (s.options & DNS_DBFIND_GLUEOK) != 0;
    if (!glueok && type != dns_rdatatype_nsec && type != dns_rdatatype_key)
      return delegation(s, t, nodep, foundname, rds, sigrds);
    if (type == dns_rdatatype_any) {
      set_foundname(z, t, foundname);
      attach_out(z, t, nodep);
      return DNS_R_ZONECUT;
    }
    if (!bind_type(z, st, type, 0, rds, sigrds))
      return delegation(s, t, nodep, foundname, rds, sigrds);
    set_foundname(z, t, foundname);
    attach_out(z, t, nodep);
    if (type == dns_rdatatype_nsec || type == dns_rdatatype_nsec3 || type == dns_rdatatype_key)
      return UMO_R_SUCCESS;
    return DNS_R_GLUE;
  }
  if (st->nsets == 0) {
    // An empty non-terminal.
    if (s.secure) {
      Cursor pos;
      pos.seek(root, KeyRef{t->key, t->keylen(), make_pfx(t->key, t->keylen())});
      bind_nsec(s, covering_nsec(s, pos, root), nodep, foundname, rds, sigrds);
    } else {
      set_foundname(z, t, foundname);
      attach_out(z, t, nodep);
    }
    return DNS_R_EMPTYNAME;
  }
  auto found = [&]() {
    if (wild) {
      copy_foundname(qname, foundname, true);
    } else if (s.qname_as_node && foundname != nullptr &&
               (t->flags.load(std::memory_order_relaxed) & N_HASCASE) == 0) {
      // The node's name is the query name: no need to rebuild it from the key.
      foundname->attributes &= ~DNS_NAMEATTR_WILDCARD;
      REQUIRE(foundname->buffer != nullptr);
      if (foundname != qname) copy_qname(z->origin, *s.q, foundname);
    } else {
      set_foundname(z, t, foundname);
    }
    attach_out(z, t, nodep);
  };
  if (type == dns_rdatatype_any) {
    found();
    return UMO_R_SUCCESS;
  }
  if (bind_type(z, st, type, 0, rds, sigrds)) {
    found();
    return UMO_R_SUCCESS;
  }
  bool cname_ok = type != dns_rdatatype_cname && type != dns_rdatatype_key &&
                  type != dns_rdatatype_nsec && type != dns_rdatatype_rrsig;
  if (cname_ok && (st->flags & F_CNAME)) {
    bind_type(z, st, dns_rdatatype_cname, 0, rds, sigrds);
    found();
    return DNS_R_CNAME;
  }
  if (s.secure) bind_type(z, st, dns_rdatatype_nsec, 0, rds, sigrds);
  found();
  return DNS_R_NXRRSET;
}

// The params of the version's active NSEC3 chain.
struct N3Params {
  bool have = false;
  uint8_t alg = 0;
  uint16_t iterations = 0;
  uint8_t saltlen = 0;
  const unsigned char *salt = nullptr;
};

N3Params nsec3_params(const Search &s) {
  N3Params p;
  const State *a = visible(s.z->apex, s.serial);
  if (a == nullptr) return p;
  int i = a->find(mktk(dns_rdatatype_nsec3param, 0));
  if (i < 0) return p;
  const SlabHdr *sl = a->sl()[i];
  unsigned n = slab_count(sl);
  const unsigned char *r = dns_rdataslab_first(slab_raw(sl), kReserve);
  for (unsigned k = 0; k < n; k++, r = dns_rdataslab_next(r)) {
    unsigned len = umo::get16(r);
    const unsigned char *d = r + 2;
    if (len < 5 || d[1] != 0 || len < 5u + d[4]) continue;
    p.have = true;
    p.alg = d[0];
    p.iterations = umo::get16(d + 2);
    p.saltlen = d[4];
    p.salt = d + 5;
    return p;
  }
  return p;
}

// The NSEC3 set at st matches the chain's parameters.
bool nsec3_matches(const State *st, const N3Params &p) {
  int i = st->find(mktk(dns_rdatatype_nsec3, 0));
  if (i < 0) return false;
  if (!p.have) return true;
  const SlabHdr *sl = st->sl()[i];
  unsigned n = slab_count(sl);
  const unsigned char *r = dns_rdataslab_first(slab_raw(sl), kReserve);
  for (unsigned k = 0; k < n; k++, r = dns_rdataslab_next(r)) {
    unsigned len = umo::get16(r);
    const unsigned char *d = r + 2;
    if (len < 5 || len < 5u + d[4]) continue;
    if (d[0] == p.alg && umo::get16(d + 2) == p.iterations && d[4] == p.saltlen &&
        (p.saltlen == 0 || memcmp(d + 5, p.salt, p.saltlen) == 0))
      return true;
  }
  return false;
}

umo_result_t find_nsec3(const Search &s, const QKey &q, dns_rdatatype_t type,
                        dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rds,
                        dns_rdataset_t *sigrds) {
  ZDB *z = s.z;
  Blk *root = z->trees[1].pub.load(std::memory_order_acquire);
  N3Params p = nsec3_params(s);
  Cursor c;
  KeyRef kr{q.k, q.len, q.pfx};
  bool exact = c.seek(root, kr);
  if (exact) {
    Node *n = c.node();
    const State *st = visible(n, s.serial);
    if (st != nullptr && st->nsets > 0 && (type != dns_rdatatype_nsec3 || nsec3_matches(st, p))) {
      set_foundname(z, n, foundname);
      if (bind_type(z, st, type, 0, rds, sigrds)) {
        attach_out(z, n, nodep);
        return UMO_R_SUCCESS;
      }
      attach_out(z, n, nodep);
      return DNS_R_NXRRSET;
    }
  }
  // The covering record: the previous matching NSEC3, wrapping around to the last.
  if (!c.valid) c.last(root);
  else if (!c.prev()) c.last(root);
  size_t limit = z->trees[1].count.load(std::memory_order_relaxed);
  for (size_t guard = 0; c.valid && guard <= limit; guard++) {
    Node *n = c.node();
    const State *st = visible(n, s.serial);
    if (st != nullptr && nsec3_matches(st, p)) {
      bind_type(z, st, dns_rdatatype_nsec3, 0, rds, sigrds);
      set_foundname(z, n, foundname);
      attach_out(z, n, nodep);
      return DNS_R_NXDOMAIN;
    }
    if (!c.prev()) c.last(root);
  }
  return DNS_R_NXDOMAIN;
}

umo_result_t zone_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                       dns_rdatatype_t type, unsigned int options, umo_stdtime_t now,
                       dns_dbnode_t **nodep, dns_name_t *foundname,
                       dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                       dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  ZDB *z = Z(db);
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  QKey q;
  if (!make_qkey(z->origin, name, &q)) return UMO_R_NOTFOUND;
  RcuGuard g;
  Version *v = rversion(z, version);
  Search s;
  search_init(s, z, v, options);
  if (options & DNS_DBFIND_FORCENSEC3) return find_nsec3(s, q, type, nodep, foundname, rds, sigrds);

  Tree &mt = z->trees[0];
  Blk *root = mt.pub.load(std::memory_order_acquire);
  KeyRef kr{q.k, q.len, q.pfx};
  Node *qn = hash_lookup(mt, q.k, q.len);
  Node *target = nullptr;  // the query name's node, when it exists
  Node *ce = nullptr;      // the closest (existing) encloser otherwise
  if (qn != nullptr && node_exists(s, qn)) {
    target = qn;
  } else {
    // The deepest indexed ancestor, then up to the first that exists.
    Node *d = qn != nullptr ? qn->parent : nullptr;
    for (unsigned dd = q.depth; d == nullptr && dd-- > 1;) d = hash_lookup(mt, q.k, q.bound[dd - 1]);
    if (d == nullptr) d = z->apex;
    while (d != z->apex && !node_exists(s, d)) d = d->parent;
    ce = d;
  }
  // The position of the name in the ordered index, for covering NSEC records.
  auto cursor = [&] {
    Cursor c;
    c.seek(root, kr);
    return c;
  };

  // Zone cuts and DNAMEs above the name: the topmost wins.
  Node *cut = nullptr;
  for (Node *a = target ? target->parent : ce; a != nullptr; a = a->parent) {
    const State *st = visible(a, s.serial);
    if (st == nullptr) continue;
    if ((st->flags & F_DNAME) || ((st->flags & F_NS) && (a != z->apex || z->stub))) cut = a;
  }
  if (cut != nullptr) {
    const State *cst = visible(cut, s.serial);
    bool ns = (cst->flags & F_NS) && (cut != z->apex || z->stub);
    if (ns && (options & DNS_DBFIND_GLUEOK) && target != nullptr) {
      const State *st = visible(target, s.serial);
      if ((type == dns_rdatatype_any && st->nsets > 0) ||
          (type != dns_rdatatype_any && bind_type(z, st, type, 0, rds, sigrds))) {
        set_foundname(z, target, foundname);
        attach_out(z, target, nodep);
        return DNS_R_GLUE;
      }
    }
    if (ns) {
      bind_type(z, cst, dns_rdatatype_ns, 0, rds, sigrds);
      set_foundname(z, cut, foundname);
      attach_out(z, cut, nodep);
      return DNS_R_DELEGATION;
    }
    bind_type(z, cst, dns_rdatatype_dname, 0, rds, sigrds);
    set_foundname(z, cut, foundname);
    attach_out(z, cut, nodep);
    return DNS_R_DNAME;
  }

  if (target != nullptr) {
    // make_qkey matched the origin without case: with the zone's origin in lower
    // case the bytes are the same exactly when the query's have no upper case.
    if (!q.hascase) {
      unsigned ostart = q.off[q.depth];
      s.qname_as_node = z->origin.lower ? !q.origin_hascase
                                        : memcmp(name->ndata + ostart, z->common.origin.ndata,
                                                 z->common.origin.length) == 0;
    }
    s.q = &q;
    return answer(s, target, visible(target, s.serial), root, name, false, type, nodep,
                  foundname, rds, sigrds);
  }

  // The name does not exist: a wildcard at the closest encloser, or NXDOMAIN.
  const State *cst = visible(ce, s.serial);
  if (cst != nullptr && (cst->flags & F_WILD) && !(options & DNS_DBFIND_NOWILD)) {
    uint8_t wk[kMaxKey + 8 + 2];
    unsigned wl = ce->keylen();
    memcpy(wk, ce->key, wl);
    wk[wl++] = '*' + 1;
    wk[wl++] = 0;
    memset(wk + wl, 0, 8);
    Node *w = hash_lookup(mt, wk, wl);
    if (w != nullptr) {
      const State *wst = visible(w, s.serial);
      if (wst != nullptr && wst->exists()) {
        if (wst->nsets > 0)
          return answer(s, w, wst, root, name, true, type, nodep, foundname, rds, sigrds);
        if (s.secure) bind_nsec(s, covering_nsec(s, cursor(), root), nodep, foundname, rds, sigrds);
        return DNS_R_EMPTYWILD;
      }
    }
  }
  if (s.secure) bind_nsec(s, covering_nsec(s, cursor(), root), nodep, foundname, rds, sigrds);
  return DNS_R_NXDOMAIN;
}

// --- Methods ---------------------------------------------------------------------------------

void zone_attach(dns_db_t *source, dns_db_t **targetp) {
  ZDB *z = Z(source);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  z->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void zone_detach(dns_db_t **dbp) {
  REQUIRE(dbp != nullptr);
  ZDB *z = Z(*dbp);
  *dbp = nullptr;
  if (z->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) kill(z);
}

umo_result_t zone_newversion(dns_db_t *db, dns_dbversion_t **versionp);
void zone_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit);

umo_result_t zone_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  ZDB *z = Z(db);
  REQUIRE(DNS_CALLBACK_VALID(callbacks));
  dns_dbversion_t *ver = nullptr;
  umo_result_t r = zone_newversion(db, &ver);
  if (r != UMO_R_SUCCESS) return r;
  auto *lc = new LoadCtx;
  lc->z = z;
  lc->v = static_cast<Version *>(ver);
  lc->v->load = true;
  {
    std::lock_guard<std::mutex> g(z->imutex);
    z->trees[0].deferred = z->trees[1].deferred = true;
  }
  callbacks->add = load_add;
  callbacks->add_private = lc;
  return UMO_R_SUCCESS;
}

umo_result_t zone_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  ZDB *z = Z(db);
  REQUIRE(DNS_CALLBACK_VALID(callbacks));
  auto *lc = static_cast<LoadCtx *>(callbacks->add_private);
  REQUIRE(lc != nullptr && callbacks->add == load_add);
  umo_result_t r = load_flush(lc);
  {
    std::lock_guard<std::mutex> g(z->imutex);
    for (Tree &t : z->trees) {
      if (!t.deferred) continue;
      std::vector<Node *> nodes;
      nodes.reserve(t.count.load(std::memory_order_relaxed));
      collect_nodes(t.work, nodes);
      t.deferred = false;
      hash_rebuild(z, t, nodes);
    }
  }
  dns_dbversion_t *ver = lc->v;
  lc->v->load = false;
  zone_closeversion(db, &ver, true);
  delete lc;
  callbacks->add = nullptr;
  callbacks->add_private = nullptr;
  return r;
}

void zone_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
  ZDB *z = Z(db);
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  RcuGuard g;
  Version *v = z->current.load(std::memory_order_acquire);
  v->refs.fetch_add(1, std::memory_order_relaxed);
  *versionp = v;
}

// The parked version is handed over when it is still the current one. The load of
// `current` is the one zone_currentversion makes (acquire, pairing with the
// commit's release store), so the outcome is what that call would give: a version
// committed before this load is seen here, and then the parked one is closed. The
// loaded pointer is only compared, never followed, so no read-side section is
// needed: the parked reference keeps its version alive, so no newer version can
// have its address.
void zone_currentversion2(dns_db_t *db, dns_dbversion_t **versionp, dns_dbversion_t **parkedp) {
  ZDB *z = Z(db);
  REQUIRE(versionp != nullptr && *versionp == nullptr && parkedp != nullptr);
  dns_dbversion_t *parked = *parkedp;
  if (parked != nullptr && z->current.load(std::memory_order_acquire) == parked) {
    *versionp = parked;
    *parkedp = nullptr;
    return;
  }
  if (parked != nullptr) zone_closeversion(db, parkedp, false);
  zone_currentversion(db, versionp);
}

umo_result_t zone_newversion(dns_db_t *db, dns_dbversion_t **versionp) {
  ZDB *z = Z(db);
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  std::unique_lock<std::mutex> g(z->vlock);
  z->vcond.wait(g, [z] { return z->open == nullptr; });
  auto *v = new Version;
  v->serial = ++z->next_serial;
  v->writable = true;
  z->open = v;
  live_append(z, v);
  *versionp = v;
  return UMO_R_SUCCESS;
}

void zone_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  Z(db);
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  static_cast<Version *>(source)->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void zone_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  ZDB *z = Z(db);
  REQUIRE(versionp != nullptr && *versionp != nullptr);
  Version *v = static_cast<Version *>(*versionp);
  *versionp = nullptr;
  // A version is open exactly while it is writable (both change together under
  // vlock, and the caller's reference keeps v alive), so readers closing a
  // committed version take no lock.
  if (!v->writable.load(std::memory_order_acquire)) {
    version_unref(z, v);
    return;
  }
  bool isopen;
  {
    std::lock_guard<std::mutex> g(z->vlock);
    isopen = v == z->open;
  }
  if (!isopen) {
    version_unref(z, v);
    return;
  }
  // Other references to the open version (attachversion) are plain references: the
  // last one closed decides between commit and rollback.
  if (v->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::vector<Node *> changed;
  {
    std::lock_guard<std::mutex> g(v->clock);
    changed.swap(v->changed);
  }
  if (commit) {
    publish_all(z);
    Version *old;
    {
      std::lock_guard<std::mutex> g(z->vlock);
      v->writable = false;
      old = z->current.load(std::memory_order_relaxed);
      v->refs.store(1, std::memory_order_relaxed);  // the database's reference
      z->current.store(v, std::memory_order_release);
      z->open = nullptr;
      z->cleanup.push_back({v->serial, std::move(changed)});
    }
    z->vcond.notify_all();
    retire(z, rcu_version, old);
    run_cleanup(z);
    dns__rcu_poll();
    return;
  }
  size_t dead = 0;
  for (Node *n : changed) {
    n->lock.lock();
    State *s = n->head.load(std::memory_order_relaxed);
    if (s != nullptr && s->serial == v->serial) {
      n->head.store(s->older.load(std::memory_order_relaxed), std::memory_order_release);
      retire(z, rcu_state, s);
    }
    State *h = n->head.load(std::memory_order_relaxed);
    if (h == nullptr || !h->exists()) dead++;
    n->lock.unlock();
    node_unref(n);
  }
  publish_all(z);
  {
    std::lock_guard<std::mutex> g(z->vlock);
    v->writable = false;
    z->open = nullptr;
    live_unlink(z, v);
  }
  z->vcond.notify_all();
  z->maybe_dead.fetch_add(dead, std::memory_order_relaxed);
  delete v;
  run_cleanup(z);
  dns__rcu_poll();
}

umo_result_t findnode_tree(ZDB *z, int tree, const dns_name_t *name, bool create,
                           dns_dbnode_t **nodep) {
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  QKey q;
  if (!make_qkey(z->origin, name, &q))
    return create ? umo_result_t(DNS_R_NOTZONE) : umo_result_t(UMO_R_NOTFOUND);
  Tree &t = z->trees[tree];
  {
    RcuGuard g;
    Node *n = hash_lookup(t, q.k, q.len);
    if (n != nullptr && node_tryattach(n)) {
      pin(z);
      *nodep = n;
      return UMO_R_SUCCESS;
    }
    // Absent, or dropped from the index a moment ago (then a fresh one is made).
    if (n == nullptr && !create && !t.deferred) return UMO_R_NOTFOUND;
  }
  std::lock_guard<std::mutex> g(z->imutex);
  RcuGuard rg;
  Node *n = index_get(z, tree, q);
  if (n == nullptr) {
    if (!create) return UMO_R_NOTFOUND;
    n = tree_findcreate(z, tree, q);
  }
  RUNTIME_CHECK(node_tryattach(n));
  pin(z);
  *nodep = n;
  return UMO_R_SUCCESS;
}

umo_result_t zone_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                           dns_dbnode_t **nodep) {
  return findnode_tree(Z(db), 0, name, create, nodep);
}
umo_result_t zone_findnsec3node(dns_db_t *db, const dns_name_t *name, bool create,
                                dns_dbnode_t **nodep) {
  return findnode_tree(Z(db), 1, name, create, nodep);
}

umo_result_t zone_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                              umo_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                              dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  ZDB *z = Z(db);
  QKey q;
  if (!make_qkey(z->origin, name, &q)) return UMO_R_NOTFOUND;
  RcuGuard g;
  Version *v = z->current.load(std::memory_order_acquire);
  // The deepest indexed ancestor (or the name itself).
  Node *n = nullptr;
  for (unsigned d = q.depth; d > 0 && n == nullptr; d--) {
    if ((options & DNS_DBFIND_NOEXACT) && d == q.depth) continue;
    n = hash_lookup(z->trees[0], q.k, q.bound[d - 1]);
  }
  if (n == nullptr && !((options & DNS_DBFIND_NOEXACT) && q.depth == 0)) n = z->apex;
  for (; n != nullptr; n = n->parent) {
    const State *st = visible(n, v->serial);
    if (st != nullptr && (st->flags & F_NS)) {
      bind_type(z, st, dns_rdatatype_ns, 0, rds, sigrds);
      set_foundname(z, n, foundname);
      attach_out(z, n, nodep);
      return UMO_R_SUCCESS;
    }
  }
  return UMO_R_NOTFOUND;
}

void zone_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  ZDB *z = Z(db);
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  Node *n = static_cast<Node *>(source);
  n->refs.fetch_add(1, std::memory_order_relaxed);
  pin(z);
  *targetp = source;
}

void zone_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
  ZDB *z = Z(db);
  REQUIRE(nodep != nullptr && *nodep != nullptr);
  Node *n = static_cast<Node *>(*nodep);
  *nodep = nullptr;
  node_unref(n);
  unpin(z);
}

void zone_transfernode(dns_db_t *db, dns_dbnode_t **sourcep, dns_dbnode_t **targetp) {
  Z(db);
  REQUIRE(sourcep != nullptr && *sourcep != nullptr && targetp != nullptr && *targetp == nullptr);
  *targetp = *sourcep;
  *sourcep = nullptr;
}

umo_result_t zone_expirenode(dns_db_t *db, dns_dbnode_t *node, umo_stdtime_t now) {
  Z(db);
  return UMO_R_SUCCESS;
}

void zone_printnode(dns_db_t *db, dns_dbnode_t *node, FILE *out) {
  ZDB *z = Z(db);
  Node *n = static_cast<Node *>(node);
  uint8_t wire[DNS_NAME_MAXWIRE + 2];
  dns_fixedname_t f;
  dns_name_t *nm = dns_fixedname_init(&f);
  umo_region_t r{wire, node_wire(z, n, wire)};
  dns_name_fromregion(nm, &r);
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(nm, buf, sizeof(buf));
  fprintf(out, "node %p %s, %u references\n", node, buf, n->refs.load() & ~kRemoved);
}

umo_result_t zone_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               dns_rdatatype_t type, dns_rdatatype_t covers, umo_stdtime_t now,
                               dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  ZDB *z = Z(db);
  REQUIRE(node != nullptr && type != dns_rdatatype_any);
  RcuGuard g;
  Version *v = rversion(z, version);
  const State *st = visible(static_cast<Node *>(node), v->serial);
  if (st == nullptr) return UMO_R_NOTFOUND;
  if (type != dns_rdatatype_rrsig && type != dns_rdatatype_sig) covers = 0;
  return bind_type(z, st, type, covers, rds, sigrds) ? UMO_R_SUCCESS : UMO_R_NOTFOUND;
}

// --- Rdataset iterator ------------------------------------------------------------------------

struct RdsIter {
  dns_rdatasetiter_t common;
  ZDB *z;
  Version *v;
  bool ownver;
  uint32_t cur;
  bool valid;
};

void ri_destroy(dns_rdatasetiter_t **itp);
umo_result_t ri_first(dns_rdatasetiter_t *it);
umo_result_t ri_next(dns_rdatasetiter_t *it);
void ri_current(dns_rdatasetiter_t *it, dns_rdataset_t *rds);
dns_rdatasetitermethods_t ri_methods = {ri_destroy, ri_first, ri_next, ri_current};

void ri_destroy(dns_rdatasetiter_t **itp) {
  REQUIRE(itp != nullptr && DNS_RDATASETITER_VALID(*itp));
  RdsIter *it = reinterpret_cast<RdsIter *>(*itp);
  *itp = nullptr;
  ZDB *z = it->z;
  dns_dbnode_t *node = it->common.node;
  if (it->ownver) version_unref(z, it->v);
  it->common.magic = 0;
  dns_db_t *db = &z->common;
  delete it;
  zone_detachnode(db, &node);
  dns_db_detach(&db);
}

umo_result_t ri_first(dns_rdatasetiter_t *iter) {
  RdsIter *it = reinterpret_cast<RdsIter *>(iter);
  RcuGuard g;
  const State *st = visible(static_cast<Node *>(it->common.node), it->v->serial);
  it->valid = false;
  if (st == nullptr || st->nsets == 0) return UMO_R_NOMORE;
  it->cur = st->tk()[0];
  it->valid = true;
  return UMO_R_SUCCESS;
}

umo_result_t ri_next(dns_rdatasetiter_t *iter) {
  RdsIter *it = reinterpret_cast<RdsIter *>(iter);
  if (!it->valid) return UMO_R_NOMORE;
  RcuGuard g;
  const State *st = visible(static_cast<Node *>(it->common.node), it->v->serial);
  it->valid = false;
  if (st == nullptr) return UMO_R_NOMORE;
  uint64_t ord = tkorder(it->cur);
  for (unsigned i = 0; i < st->nsets; i++) {
    if (tkorder(st->tk()[i]) > ord) {
      it->cur = st->tk()[i];
      it->valid = true;
      return UMO_R_SUCCESS;
    }
  }
  return UMO_R_NOMORE;
}

void ri_current(dns_rdatasetiter_t *iter, dns_rdataset_t *rds) {
  RdsIter *it = reinterpret_cast<RdsIter *>(iter);
  REQUIRE(it->valid);
  RcuGuard g;
  const State *st = visible(static_cast<Node *>(it->common.node), it->v->serial);
  int i = st != nullptr ? st->find(it->cur) : -1;
  if (i < 0) {
    // The set went away in the open version since the move; nothing to bind.
    return;
  }
  bind_rdataset(it->z, st->sl()[i], rds);
}

umo_result_t zone_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               umo_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
  ZDB *z = Z(db);
  REQUIRE(node != nullptr && iteratorp != nullptr && *iteratorp == nullptr);
  auto *it = new RdsIter;
  it->common.magic = DNS_RDATASETITER_MAGIC;
  it->common.methods = &ri_methods;
  it->common.db = nullptr;
  dns_db_attach(db, &it->common.db);
  it->common.node = nullptr;
  zone_attachnode(db, node, &it->common.node);
  it->common.version = version;
  it->common.now = now;
  it->z = z;
  it->valid = false;
  if (version == nullptr) {
    dns_dbversion_t *cv = nullptr;
    zone_currentversion(db, &cv);
    it->v = static_cast<Version *>(cv);
    it->ownver = true;
  } else {
    it->v = static_cast<Version *>(version);
    it->ownver = false;
    if (it->v->writable) publish_if_dirty(z);
  }
  *iteratorp = &it->common;
  return UMO_R_SUCCESS;
}

umo_result_t zone_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              umo_stdtime_t now, dns_rdataset_t *rds, unsigned int options,
                              dns_rdataset_t *added) {
  ZDB *z = Z(db);
  REQUIRE(node != nullptr && version != nullptr && DNS_RDATASET_VALID(rds));
  Version *v = static_cast<Version *>(version);
  REQUIRE(v->writable);
  REQUIRE(rds->type != dns_rdatatype_any && rds->rdclass == z->common.rdclass);
  Node *n = static_cast<Node *>(node);
  if (rds->type == dns_rdatatype_soa && n != z->apex) return DNS_R_NOTZONETOP;
  umo_result_t r;
  SlabHdr *s = slab_build(z, rds, &r);
  if (s == nullptr) return r != UMO_R_SUCCESS ? r : DNS_R_UNCHANGED;
  r = apply_add(z, v, n, s, options, added);
  dns__rcu_poll();
  return r;
}

umo_result_t zone_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdataset_t *rds, unsigned int options,
                                   dns_rdataset_t *newrds) {
  ZDB *z = Z(db);
  REQUIRE(node != nullptr && version != nullptr && DNS_RDATASET_VALID(rds));
  Version *v = static_cast<Version *>(version);
  REQUIRE(v->writable);
  Node *n = static_cast<Node *>(node);
  umo_result_t r;
  SlabHdr *ss = slab_build(z, rds, &r);
  if (ss == nullptr) return r != UMO_R_SUCCESS ? r : DNS_R_UNCHANGED;
  uint32_t tk = mktk(ss->type, ss->covers);
  n->lock.lock();
  State *base = write_base(n);
  int at = base ? base->find(tk) : -1;
  if (at < 0) {
    n->lock.unlock();
    slab_unref(z, ss);
    return (options & DNS_DBSUB_EXACT) ? DNS_R_NOTEXACT : DNS_R_UNCHANGED;
  }
  SlabHdr *os = base->sl()[at];
  unsigned char *t = nullptr;
  r = dns_rdataslab_subtract2(slab_raw(os), slab_raw(ss), kReserve, slab_alloc, z,
                              z->common.rdclass, ss->type,
                              (options & DNS_DBSUB_EXACT) ? DNS_RDATASLAB_EXACT : 0, &t);
  slab_unref(z, ss);
  if (r != UMO_R_SUCCESS && r != DNS_R_NXRRSET) {
    n->lock.unlock();
    return r;
  }
  SlabHdr *rest = r == UMO_R_SUCCESS ? slab_fromraw(t, os) : nullptr;
  State *st = state_with(z, base, v->serial, tk, rest);
  commit_state(z, v, n, base, st);
  if (rest != nullptr && newrds != nullptr) {
    RcuGuard g;
    bind_rdataset(z, rest, newrds);
  }
  n->lock.unlock();
  dns__rcu_poll();
  return r;
}

umo_result_t zone_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers) {
  ZDB *z = Z(db);
  REQUIRE(node != nullptr && version != nullptr && type != dns_rdatatype_any);
  Version *v = static_cast<Version *>(version);
  REQUIRE(v->writable);
  Node *n = static_cast<Node *>(node);
  if (type != dns_rdatatype_rrsig && type != dns_rdatatype_sig) covers = 0;
  uint32_t tk = mktk(type, covers);
  n->lock.lock();
  State *base = write_base(n);
  if (base == nullptr || base->find(tk) < 0) {
    n->lock.unlock();
    return DNS_R_UNCHANGED;
  }
  State *st = state_with(z, base, v->serial, tk, nullptr);
  commit_state(z, v, n, base, st);
  n->lock.unlock();
  dns__rcu_poll();
  return UMO_R_SUCCESS;
}

bool zone_issecure(dns_db_t *db) {
  ZDB *z = Z(db);
  RcuGuard g;
  const State *a = visible(z->apex, z->current.load(std::memory_order_acquire)->serial);
  if (a == nullptr) return false;
  return (a->flags & (F_DNSKEY | F_SIGDNSKEY)) == (F_DNSKEY | F_SIGDNSKEY);
}

bool zone_isdnssec(dns_db_t *db) {
  ZDB *z = Z(db);
  RcuGuard g;
  const State *a = visible(z->apex, z->current.load(std::memory_order_acquire)->serial);
  return a != nullptr && (a->flags & F_DNSKEY) != 0;
}


unsigned int zone_nodecount(dns_db_t *db) {
  ZDB *z = Z(db);
  std::lock_guard<std::mutex> g(z->imutex);
  return unsigned(z->trees[0].count.load(std::memory_order_relaxed));
}

bool zone_ispersistent(dns_db_t *) { return false; }
void zone_overmem(dns_db_t *, bool) {}
void zone_settask(dns_db_t *, umo_task_t *) {}

umo_result_t zone_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  ZDB *z = Z(db);
  zone_attachnode(db, z->apex, nodep);
  return UMO_R_SUCCESS;
}

umo_result_t zone_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version, uint8_t *hash,
                                     uint8_t *flags, uint16_t *iterations, unsigned char *salt,
                                     size_t *salt_length) {
  ZDB *z = Z(db);
  RcuGuard g;
  Version *v = rversion(z, version);
  Search s;
  s.z = z;
  s.serial = v->serial;
  N3Params p = nsec3_params(s);
  if (!p.have) return UMO_R_NOTFOUND;
  if (hash != nullptr) *hash = p.alg;
  if (flags != nullptr) *flags = 0;
  if (iterations != nullptr) *iterations = p.iterations;
  if (salt != nullptr && salt_length != nullptr) {
    memcpy(salt, p.salt, p.saltlen);
  }
  if (salt_length != nullptr) *salt_length = p.saltlen;
  return UMO_R_SUCCESS;
}

umo_result_t zone_getsoaserial(dns_db_t *db, dns_dbversion_t *version, uint32_t *serialp) {
  ZDB *z = Z(db);
  RcuGuard g;
  Version *v = rversion(z, version);
  const State *a = visible(z->apex, v->serial);
  int i = a != nullptr ? a->find(mktk(dns_rdatatype_soa, 0)) : -1;
  if (i < 0) return UMO_R_NOTFOUND;
  const SlabHdr *sl = a->sl()[i];
  const unsigned char *r = dns_rdataslab_first(slab_raw(sl), kReserve);
  unsigned len = umo::get16(r);
  if (len < 20) return DNS_R_BADDB;
  *serialp = umo::get32(r + 2 + len - 20);
  return UMO_R_SUCCESS;
}

// --- Database iterator --------------------------------------------------------------------------

struct DbIter {
  dns_dbiterator_t common;
  ZDB *z;
  unsigned options;
  int tree;              // tree of the position
  Node *node = nullptr;  // the position (attached), NULL when none
  Cursor cur;            // valid while seq is the tree's
  uint64_t seq = 0;
  bool new_origin = false;
  umo_result_t result = UMO_R_NOMORE;
};

inline int first_tree(const DbIter *it) { return (it->options & DNS_DB_NSEC3ONLY) ? 1 : 0; }
inline int last_tree(const DbIter *it) { return (it->options & DNS_DB_NONSEC3) ? 0 : 1; }

void di_setpos(DbIter *it, int tree, Node *n) {
  if (it->node != nullptr) node_unref(it->node);
  it->node = n;  // attached by the caller
  it->tree = tree;
  if (n != nullptr) it->new_origin = true;
}

// Takes the node at the cursor as the position, stepping over nodes a rebuild has
// just dropped (a reader of the previous index can still meet them).
bool di_take(DbIter *it, int tree, Cursor &c, bool forward) {
  while (c.valid) {
    Node *n = c.node();
    if (node_tryattach(n)) {
      di_setpos(it, tree, n);
      it->cur = c;
      return true;
    }
    if (forward)
      c.next();
    else
      c.prev();
  }
  return false;
}

// A cursor on the position, re-found after the index was published again.
bool di_cursor(DbIter *it) {
  Tree &t = it->z->trees[it->tree];
  uint64_t seq = t.seq.load(std::memory_order_acquire);
  if (it->cur.valid && seq == it->seq) return true;
  it->seq = seq;
  Node *n = it->node;
  KeyRef kr{n->key, n->keylen(), make_pfx(n->key, n->keylen())};
  Blk *root = t.pub.load(std::memory_order_acquire);
  bool exact = it->cur.seek(root, kr);
  if (exact) return true;
  // The node was dropped from the index: stand just before where it was.
  if (it->cur.valid) return it->cur.prev() || true;
  return it->cur.last(root);
}

umo_result_t di_first_in(DbIter *it, int tree) {
  for (int t = tree; t <= last_tree(it); t++) {
    Tree &tr = it->z->trees[t];
    Cursor c;
    uint64_t seq = tr.seq.load(std::memory_order_acquire);
    if (c.first(tr.pub.load(std::memory_order_acquire)) && di_take(it, t, c, true)) {
      it->seq = seq;
      return it->result = UMO_R_SUCCESS;
    }
  }
  di_setpos(it, first_tree(it), nullptr);
  return it->result = UMO_R_NOMORE;
}

umo_result_t di_last_in(DbIter *it, int tree) {
  for (int t = tree; t >= first_tree(it); t--) {
    Tree &tr = it->z->trees[t];
    Cursor c;
    uint64_t seq = tr.seq.load(std::memory_order_acquire);
    if (c.last(tr.pub.load(std::memory_order_acquire)) && di_take(it, t, c, false)) {
      it->seq = seq;
      return it->result = UMO_R_SUCCESS;
    }
  }
  di_setpos(it, first_tree(it), nullptr);
  return it->result = UMO_R_NOMORE;
}

umo_result_t di_first(dns_dbiterator_t *iter) {
  DbIter *it = reinterpret_cast<DbIter *>(iter);
  publish_if_dirty(it->z);
  RcuGuard g;
  return di_first_in(it, first_tree(it));
}

umo_result_t di_last(dns_dbiterator_t *iter) {
  DbIter *it = reinterpret_cast<DbIter *>(iter);
  publish_if_dirty(it->z);
  RcuGuard g;
  return di_last_in(it, last_tree(it));
}

umo_result_t di_next(dns_dbiterator_t *iter) {
  DbIter *it = reinterpret_cast<DbIter *>(iter);
  if (it->node == nullptr) return it->result = UMO_R_NOMORE;
  publish_if_dirty(it->z);
  RcuGuard g;
  di_cursor(it);
  // di_cursor may leave the cursor before a dropped node: compare to move past it.
  Node *here = it->node;
  while (it->cur.valid) {
    Node *c = it->cur.node();
    if (keycmp(c->key, c->keylen(), here->key, here->keylen()) > 0) break;
    it->cur.next();
  }
  if (di_take(it, it->tree, it->cur, true)) return it->result = UMO_R_SUCCESS;
  if (it->tree < last_tree(it)) return di_first_in(it, it->tree + 1);
  di_setpos(it, it->tree, nullptr);
  return it->result = UMO_R_NOMORE;
}

umo_result_t di_prev(dns_dbiterator_t *iter) {
  DbIter *it = reinterpret_cast<DbIter *>(iter);
  if (it->node == nullptr) return it->result = UMO_R_NOMORE;
  publish_if_dirty(it->z);
  RcuGuard g;
  di_cursor(it);
  Node *here = it->node;
  while (it->cur.valid) {
    Node *c = it->cur.node();
    if (keycmp(c->key, c->keylen(), here->key, here->keylen()) < 0) break;
    it->cur.prev();
  }
  if (di_take(it, it->tree, it->cur, false)) return it->result = UMO_R_SUCCESS;
  if (it->tree > first_tree(it)) return di_last_in(it, it->tree - 1);
  di_setpos(it, it->tree, nullptr);
  return it->result = UMO_R_NOMORE;
}

umo_result_t di_seek(dns_dbiterator_t *iter, const dns_name_t *name) {
  DbIter *it = reinterpret_cast<DbIter *>(iter);
  ZDB *z = it->z;
  publish_if_dirty(z);
  QKey q;
  if (!make_qkey(z->origin, name, &q)) {
    di_setpos(it, first_tree(it), nullptr);
    return it->result = UMO_R_NOTFOUND;
  }
  RcuGuard g;
  KeyRef kr{q.k, q.len, q.pfx};
  // Exact matches first: the ordinary tree, then the NSEC3 one.
  for (int t = first_tree(it); t <= last_tree(it); t++) {
    Cursor c;
    Tree &tr = z->trees[t];
    uint64_t seq = tr.seq.load(std::memory_order_acquire);
    if (c.seek(tr.pub.load(std::memory_order_acquire), kr) && node_tryattach(c.node())) {
      di_setpos(it, t, c.node());
      it->cur = c;
      it->seq = seq;
      return it->result = UMO_R_SUCCESS;
    }
  }
  int t = first_tree(it);
  Tree &tr = z->trees[t];
  Blk *root = tr.pub.load(std::memory_order_acquire);
  Cursor c;
  c.seek(root, kr);
  if (!c.valid)
    c.last(root);
  else
    c.prev();
  uint64_t seq = tr.seq.load(std::memory_order_acquire);
  if (!di_take(it, t, c, false)) {
    di_setpos(it, t, nullptr);
    it->result = UMO_R_NOTFOUND;
    return UMO_R_NOTFOUND;
  }
  it->seq = seq;
  it->result = UMO_R_SUCCESS;
  return DNS_R_PARTIALMATCH;
}

umo_result_t di_current(dns_dbiterator_t *iter, dns_dbnode_t **nodep, dns_name_t *name) {
  DbIter *it = reinterpret_cast<DbIter *>(iter);
  REQUIRE(it->node != nullptr);
  ZDB *z = it->z;
  if (name != nullptr) {
    uint8_t wire[DNS_NAME_MAXWIRE + 2];
    unsigned len = node_wire(z, it->node, wire);
    if (it->common.relative_names) len -= z->common.origin.length;
    umo_region_t r{wire, len};
    REQUIRE(name->buffer != nullptr);
    if (len == 0) {
      // The origin itself relative to itself: the empty name "@".
      dns_name_reset(name);
    } else {
      dns_name_fromregion(name, &r);
    }
  }
  if (nodep != nullptr) {
    REQUIRE(*nodep == nullptr);
    RUNTIME_CHECK(node_tryattach(it->node));
    RcuGuard g;
    pin(z);
    *nodep = it->node;
  }
  if (it->common.relative_names && it->new_origin) {
    it->new_origin = false;
    return DNS_R_NEWORIGIN;
  }
  return UMO_R_SUCCESS;
}

umo_result_t di_pause(dns_dbiterator_t *) { return UMO_R_SUCCESS; }

umo_result_t di_origin(dns_dbiterator_t *iter, dns_name_t *name) {
  DbIter *it = reinterpret_cast<DbIter *>(iter);
  return dns_name_copy(&it->z->common.origin, name, nullptr);
}

void di_destroy(dns_dbiterator_t **iterp) {
  DbIter *it = reinterpret_cast<DbIter *>(*iterp);
  *iterp = nullptr;
  if (it->node != nullptr) node_unref(it->node);
  it->common.magic = 0;
  dns_db_t *db = it->common.db;
  delete it;
  dns_db_detach(&db);
}

dns_dbiteratormethods_t di_methods = {di_destroy, di_first, di_last,  di_seek,  di_prev,
                                      di_next,    di_current, di_pause, di_origin};

umo_result_t zone_createiterator(dns_db_t *db, unsigned int options,
                                 dns_dbiterator_t **iteratorp) {
  ZDB *z = Z(db);
  REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
  REQUIRE((options & (DNS_DB_NSEC3ONLY | DNS_DB_NONSEC3)) !=
          (DNS_DB_NSEC3ONLY | DNS_DB_NONSEC3));
  auto *it = new DbIter;
  it->common.magic = DNS_DBITERATOR_MAGIC;
  it->common.methods = &di_methods;
  it->common.db = nullptr;
  dns_db_attach(db, &it->common.db);
  it->common.relative_names = (options & DNS_DB_RELATIVENAMES) != 0;
  it->common.cleaning = false;
  it->z = z;
  it->options = options;
  it->tree = first_tree(it);
  *iteratorp = &it->common;
  return UMO_R_SUCCESS;
}

umo_result_t zone_setsigningtime(dns_db_t *, dns_rdataset_t *, umo_stdtime_t) {
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t zone_getsigningtime(dns_db_t *, dns_rdataset_t *, dns_name_t *) {
  return UMO_R_NOTFOUND;
}
void zone_resigned(dns_db_t *, dns_rdataset_t *, dns_dbversion_t *) {}

// Finds of these names come soon: what their first steps read (the hash slot,
// the node it points to, the node's newest state and that state's first record
// set) is asked of the memory system in passes, each pass issuing the loads of
// every name before the next pass reads them, so that the misses overlap instead
// of coming one after another inside each find. Only loads; nothing is kept.
uint32_t zone_prefetch(dns_db_t *db, const umo_region_t *names, unsigned int n, uint32_t which) {
  ZDB *z = Z(db);
  constexpr unsigned kMaxNames = 32;
  RcuGuard g;
  const Tree &t = z->trees[0];
  const HTab *h = t.deferred.load(std::memory_order_acquire) ? nullptr
                                                             : t.hash.load(std::memory_order_acquire);
  uint32_t took = 0;
  uint64_t hv[kMaxNames];
  unsigned m = 0;
  QKey q;
  dns_name_t name;  // make_qkey reads a name's wire form and length only
  dns_name_init(&name, nullptr);
  for (unsigned i = 0; i < n && i < kMaxNames; i++) {
    if ((which & (uint32_t(1) << i)) == 0) continue;
    name.ndata = names[i].base;
    name.length = names[i].length;
    if (!make_qkey(z->origin, &name, &q)) continue;
    took |= uint32_t(1) << i;
    if (h == nullptr) continue;
    uint64_t v = dns__keyhash_wide(q.k, q.len);
    __builtin_prefetch(&h->slot[v & h->mask]);
    hv[m++] = v;
  }
  Node *nodes[kMaxNames];
  unsigned k = 0;
  for (unsigned i = 0; i < m; i++) {
    uintptr_t tag = uintptr_t(hv[i] >> kTagShift) << kTagShift;
    for (size_t j = hv[i] & h->mask;; j = (j + 1) & h->mask) {
      uintptr_t v = h->slot[j].load(std::memory_order_acquire);
      if (v == 0) break;
      if ((v & ~kPtrMask) != tag) continue;
      Node *nd = reinterpret_cast<Node *>(v & kPtrMask);
      __builtin_prefetch(nd);
      nodes[k++] = nd;
      break;
    }
  }
  State *states[kMaxNames];
  unsigned ns = 0;
  for (unsigned i = 0; i < k; i++) {
    if (State *st = nodes[i]->head.load(std::memory_order_acquire); st != nullptr) {
      __builtin_prefetch(st);
      states[ns++] = st;
    }
  }
  for (unsigned i = 0; i < ns; i++)
    if (states[i]->nsets > 0) __builtin_prefetch(states[i]->sl()[0]);
  return took;
}

dns_dbmethods_t zone_methods = {
    zone_attach,          zone_detach,           zone_beginload,       zone_endload,
    zone_currentversion,  zone_newversion,       zone_attachversion,   zone_closeversion,
    zone_findnode,        zone_find,             zone_findzonecut,     zone_attachnode,
    zone_detachnode,      zone_expirenode,       zone_printnode,       zone_createiterator,
    zone_findrdataset,    zone_allrdatasets,     zone_addrdataset,     zone_subtractrdataset,
    zone_deleterdataset,  zone_issecure,         zone_nodecount,       zone_ispersistent,
    zone_overmem,         zone_settask,          zone_getoriginnode,   zone_transfernode,
    zone_getnsec3parameters, zone_findnsec3node, zone_setsigningtime,  zone_getsigningtime,
    zone_resigned,        zone_isdnssec,         zone_getsoaserial,    zone_currentversion2,
    zone_prefetch,
};

// --- Life cycle ---------------------------------------------------------------------------------

void zdb_destroy(ZDB *z) {
  // Everything retired for this database runs first (it frees into the arena).
  do {
    dns__rcu_barrier();
  } while (z->pending_rcu.load(std::memory_order_acquire) != 0);
  for (Cleanup &c : z->cleanup)
    for (Node *n : c.nodes) node_unref(n);
  z->cleanup.clear();
  for (Version *v = z->live_head; v != nullptr;) {
    Version *nx = v->next;
    for (Node *n : v->changed) node_unref(n);
    delete v;
    v = nx;
  }
  for (int t = 0; t < 2; t++) {
    Tree &tr = z->trees[t];
    std::vector<Node *> nodes;
    collect_nodes(tr.work, nodes);
    for (Node *n : nodes) node_free(z, n);
    std::vector<Blk *> blocks;
    collect_blocks(tr.work, blocks);
    for (Blk *b : blocks) z->arena.put(b, blk_size(b));
    for (Blk *b : tr.pending) z->arena.put(b, blk_size(b));
    HTab *h = tr.hash.load(std::memory_order_relaxed);
    if (h != nullptr) z->arena.put(h, htab_size(h->mask + 1));
  }
  z->arena.destroy();
  umo_mem_t *mctx = z->common.mctx;
  dns_name_free(&z->common.origin, mctx);
  z->common.magic = 0;
  void *mem = z->mem;
  z->~ZDB();
  umo_mem_free(mctx, mem);
  umo_mem_detach(&mctx);
}

}  // namespace

umo_result_t dns__zonedb_create(umo_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                                dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                                void *driverarg, dns_db_t **dbp) {
  REQUIRE(mctx != nullptr && dbp != nullptr && *dbp == nullptr);
  REQUIRE(DNS_NAME_VALID(origin) && dns_name_isabsolute(origin));
  REQUIRE(type == dns_dbtype_zone || type == dns_dbtype_stub);
  void *mem = umo_mem_allocate(mctx, sizeof(ZDB) + alignof(ZDB));
  void *at = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(mem) + alignof(ZDB) - 1) &
                                      ~uintptr_t(alignof(ZDB) - 1));
  ZDB *z = new (at) ZDB;
  z->mem = mem;
  z->common.magic = DNS_DB_MAGIC;
  z->common.impmagic = kZoneMagic;
  z->common.methods = &zone_methods;
  z->common.attributes = type == dns_dbtype_stub ? DNS_DBATTR_STUB : 0;
  z->common.rdclass = rdclass;
  z->common.mctx = nullptr;
  umo_mem_attach(mctx, &z->common.mctx);
  dns_name_init(&z->common.origin, nullptr);
  RUNTIME_CHECK(dns_name_dupwithoffsets(origin, mctx, &z->common.origin) == UMO_R_SUCCESS);
  z->stub = type == dns_dbtype_stub;
  z->arena.init(z->common.mctx);
  z->origin.len = origin->length;
  for (unsigned i = 0; i < origin->length; i++) {
    uint8_t c = lower(origin->ndata[i]);
    z->origin.wire[i] = c;
    z->origin.casemask[i] = (c >= 'a' && c <= 'z') ? 0x20 : 0;
  }
  z->origin.labels = label_offsets(origin, z->origin.off);
  INSIST(z->origin.labels == dns_name_countlabels(origin));
  z->origin.lower = memcmp(z->origin.wire, z->common.origin.ndata, origin->length) == 0;

  // The apex exists from the start; version 1 is empty.
  z->apex = node_new(z, nullptr, 0, 0, nullptr, nullptr, 0, N_APEX);
  tree_put(z, z->trees[0], KeyRef{nullptr, 0, 0}, [z] { return z->apex; });
  publish(z, z->trees[0]);
  auto *v = new Version;
  v->serial = z->next_serial;
  live_append(z, v);
  z->current.store(v, std::memory_order_release);
  *dbp = &z->common;
  return UMO_R_SUCCESS;
}
