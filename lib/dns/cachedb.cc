// The cache database (rules in dns/cachedb.h). Names hash to one of 16 shards;
// a shard's lock covers its hash table, its LRU list and the entry lists of its
// nodes, so finds on different names rarely meet. Entries ("headers") are
// reference counted and immutable apart from trust and expiry: a bound rdataset
// holds its header and stays valid after the entry left the cache, the node was
// released or the database destroyed. A header keeps its memory context attached
// for that reason.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/stdtime.h>
#include <umo/util.h>

#include <dns/cachedb.h>
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace {

// Also serves evict as the value for "no shard found", since valid indexes run from 0 to 15.
constexpr unsigned int kShards = 16;
// Stored in impmagic and checked by cdbof before it casts a dns_db_t to a cachedb, so a database
// of another implementation is caught instead of being read with the wrong layout.
constexpr unsigned int kImpMagic = UMO_MAGIC('C', 'D', 'B', '-');
// Has to be a power of two: buckets are chosen by masking the hash with size - 1. grow doubles the
// size, which keeps it one.
constexpr size_t kInitialBuckets = 64;
// Attributes an entry keeps from the rdataset it was made from.
constexpr unsigned int kKeptAttributes =
    DNS_RDATASETATTR_NEGATIVE | DNS_RDATASETATTR_NXDOMAIN | DNS_RDATASETATTR_NOQNAME |
    DNS_RDATASETATTR_CLOSEST | DNS_RDATASETATTR_OPTOUT | DNS_RDATASETATTR_LOADORDER |
    DNS_RDATASETATTR_PREFETCH;

// 0 stands for the current time. Methods resolve it once at the start, so that one operation
// judges its entries by a single time.
umo_stdtime_t current_time(umo_stdtime_t now) {
  if (now == 0) umo_stdtime_get(&now);
  return now;
}

// --- Entries ------------------------------------------------------------------------

// A no-qname or closest-encloser proof: the NSEC/NSEC3 set and its signatures.
struct proof {
  // Refers to ndata, a private copy, so the proof does not depend on the rdataset it was taken
  // from.
  dns_name_t name;
  unsigned char *ndata = nullptr;
  unsigned int nlength = 0;
  // The type of the set in neg. sig holds the RRSIG set covering that type, or stays NULL when the
  // proof came without signatures.
  dns_rdatatype_t negtype = 0;
  unsigned char *neg = nullptr;
  unsigned char *sig = nullptr;
};

// One cached set. Type 0 marks a negative entry, whose covers names the type denied, or ANY when
// the whole name does not exist. One reference belongs to the node's list, the others to bound
// rdatasets and rdataset iterators. trust and expire are atomic because rdataset methods write
// them without the shard lock.
struct header {
  std::atomic<uint32_t> refs{1};
  umo_mem_t *mctx = nullptr;  // attached
  dns_rdataclass_t rdclass = 0;
  dns_rdatatype_t type = 0;
  dns_rdatatype_t covers = 0;
  std::atomic<dns_trust_t> trust{0};
  std::atomic<uint32_t> expire{0};  // alive while expire > now; 0 stale
  // Handed out as rds->count and raised by one at each bind, so consecutive answers from the same
  // entry carry different numbers.
  std::atomic<uint32_t> rotation{0};
  unsigned int attributes = 0;
  unsigned char *slab = nullptr;
  proof *noqname = nullptr;
  proof *closest = nullptr;
  // Must not change while the entry is linked: unlink_header subtracts from inuse what was added
  // when the entry went in.
  size_t size = 0;  // what the entry counts against the size limit
  header *next = nullptr;  // the node's list (shard lock)
};

bool negative(const header *h) { return h->type == 0; }
// An entry with expire 100 is alive at 99 and stale at 100. Storing 0 makes it stale for any time.
bool alive(const header *h, umo_stdtime_t now) { return h->expire.load() > now; }

void free_slab(umo_mem_t *mctx, unsigned char *slab) {
  // The allocator wants the size back, and it is worked out from the slab's own contents, so the
  // slab must still be intact here.
  if (slab != nullptr) umo_mem_put(mctx, slab, dns_rdataslab_size(slab, 0));
}

// Copes with a half-built proof: make_proof calls this when a slab could not be made and neg or
// sig is still NULL.
void free_proof(umo_mem_t *mctx, proof *p) {
  if (p == nullptr) return;
  free_slab(mctx, p->neg);
  free_slab(mctx, p->sig);
  if (p->ndata != nullptr) umo_mem_put(mctx, p->ndata, p->nlength);
  p->~proof();
  umo_mem_put(mctx, p, sizeof(proof));
}

// Relaxed order is enough, since the caller already holds a reference or the shard lock that keeps
// the entry linked.
void header_ref(header *h) { h->refs.fetch_add(1, std::memory_order_relaxed); }

// The acquire and release order makes what other holders wrote visible before the entry is freed.
// mctx is copied first because it lies inside the block being given back.
void header_unref(header *h) {
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  umo_mem_t *mctx = h->mctx;
  free_slab(mctx, h->slab);
  free_proof(mctx, h->noqname);
  free_proof(mctx, h->closest);
  h->~header();
  umo_mem_putanddetach(&mctx, h, sizeof(header));
}

// --- Rdatasets bound to entries -------------------------------------------------------
// private1: the header (one reference), private2: the slab iterated (the entry's own
// or one of its proofs), private3: the current record, privateuint4: its index.

header *hdrof(dns_rdataset_t *rds) { return static_cast<header *>(rds->private1); }
const unsigned char *slabof(dns_rdataset_t *rds) {
  return static_cast<const unsigned char *>(rds->private2);
}

// Needs no shard lock. If the cache dropped the entry while this rdataset was bound, the entry is
// freed here.
void rds_disassociate(dns_rdataset_t *rds) {
  header *h = hdrof(rds);
  rds->private1 = nullptr;
  if (h != nullptr) header_unref(h);
}

umo_result_t rds_first(dns_rdataset_t *rds) {
  const unsigned char *rec = dns_rdataslab_first(slabof(rds), 0);
  rds->private3 = const_cast<unsigned char *>(rec);
  rds->privateuint4 = 0;
  return rec == nullptr ? UMO_R_NOMORE : UMO_R_SUCCESS;
}

umo_result_t rds_next(dns_rdataset_t *rds) {
  auto *rec = static_cast<const unsigned char *>(rds->private3);
  if (rec == nullptr) return UMO_R_NOMORE;
  // With 3 records the indexes run 0, 1, 2; at 2 the test 2 + 1 >= 3 ends the walk. private3 then
  // stays NULL, so further calls keep answering UMO_R_NOMORE until rds_first is called.
  if (rds->privateuint4 + 1 >= dns_rdataslab_count(slabof(rds), 0)) {
    rds->private3 = nullptr;
    return UMO_R_NOMORE;
  }
  rds->private3 = const_cast<unsigned char *>(dns_rdataslab_next(rec));
  rds->privateuint4++;
  return UMO_R_SUCCESS;
}

void rds_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  auto *rec = static_cast<const unsigned char *>(rds->private3);
  REQUIRE(rec != nullptr);
  // The type comes from the rdataset and not from the header, because a proof set bound from the
  // header has a type of its own.
  dns_rdataslab_rdata(rec, rds->rdclass, rds->type, rdata);
}

void rds_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  // The structure copy would overwrite the list link of target, which may belong to a list that
  // source is not in, so it is saved around the copy.
  auto link = target->link;
  *target = *source;
  target->link = link;
  // The clone starts without a current record: rds_first has to be called on it before
  // rds_current. It takes its own reference, so the two can be released in either order.
  target->private3 = nullptr;
  target->privateuint4 = 0;
  header_ref(hdrof(source));
}

unsigned int rds_count(dns_rdataset_t *rds) { return dns_rdataslab_count(slabof(rds), 0); }

// Trust and expiry belong to the entry: a proof set bound from it changes only
// itself.
bool ownset(dns_rdataset_t *rds) { return slabof(rds) == hdrof(rds)->slab; }

// For the entry's own set the new trust goes through to the cache, and later finds see it.
// Rdatasets bound earlier keep the trust they were given.
void rds_settrust(dns_rdataset_t *rds, dns_trust_t trust) {
  if (ownset(rds)) hdrof(rds)->trust.store(trust);
  rds->trust = trust;
}

// The entry becomes invisible to finds at once but stays linked until cleaning, eviction or a
// replacement removes it. The ttl in rds is left as it is.
void rds_expire(dns_rdataset_t *rds) {
  if (ownset(rds)) hdrof(rds)->expire.store(0);
}

umo_result_t rds_towire(dns_rdataset_t *rds, const dns_name_t *, dns_compress_t *cctx,
                        umo_buffer_t *target, unsigned int options, unsigned int *countp) {
  return dns_ncache_towire(rds, cctx, target, options, countp);
}

umo_result_t rds_getnoqname(dns_rdataset_t *rds, dns_name_t *name, dns_rdataset_t *neg,
                            dns_rdataset_t *negsig);
umo_result_t rds_getclosest(dns_rdataset_t *rds, dns_name_t *name, dns_rdataset_t *neg,
                            dns_rdataset_t *negsig);

dns_rdatasetmethods_t rds_methods = {
    rds_disassociate, rds_first, rds_next,  rds_current,    rds_clone,
    rds_count,        nullptr,   rds_getnoqname, nullptr,  rds_getclosest,
    nullptr,          nullptr,   nullptr,   rds_settrust,   rds_expire,
    rds_towire,
};

// Fills rds from h and takes a reference for it. rds must not be associated yet, or the reference
// it held would be lost. type, covers and attributes are passed separately because a proof set
// shares the header but not these.
void bind_slab(header *h, const unsigned char *slab, dns_rdatatype_t type,
               dns_rdatatype_t covers, unsigned int attributes, umo_stdtime_t now,
               dns_rdataset_t *rds) {
  REQUIRE(DNS_RDATASET_VALID(rds) && !dns_rdataset_isassociated(rds));
  header_ref(h);
  // Read once: rds_expire could store 0 between the comparison and the subtraction below, and the
  // difference would wrap. With expire 1300 and now 1000 the TTL is 300; a stale entry gets 0.
  uint32_t expire = h->expire.load();
  rds->methods = &rds_methods;
  rds->rdclass = h->rdclass;
  rds->type = type;
  rds->covers = covers;
  rds->ttl = expire > now ? expire - now : 0;
  rds->trust = h->trust.load();
  rds->attributes = attributes;
  rds->count = h->rotation.fetch_add(1, std::memory_order_relaxed);
  rds->resign = 0;
  rds->private1 = h;
  rds->private2 = const_cast<unsigned char *>(slab);
  rds->private3 = nullptr;
  rds->privateuint4 = 0;
}

void bind(header *h, umo_stdtime_t now, dns_rdataset_t *rds) {
  // Callers may leave out an output they do not want, so the finds pass their arguments on without
  // checking.
  if (rds == nullptr) return;
  bind_slab(h, h->slab, h->type, h->covers, h->attributes, now, rds);
}

umo_result_t getproof(dns_rdataset_t *rds, proof *p, dns_name_t *name, dns_rdataset_t *neg,
                      dns_rdataset_t *negsig) {
  if (p == nullptr) return UMO_R_NOTFOUND;
  header *h = hdrof(rds);
  // The proof sets live as long as the entry and show the same TTL.
  uint32_t expire = h->expire.load();
  // Works back to the time at which rds was bound: expire 1300 and ttl 300 give 1000, from which
  // bind_slab computes 300 again. If the entry was expired meanwhile, expire is 0 and the proof
  // sets get TTL 0.
  umo_stdtime_t now = expire >= rds->ttl ? expire - rds->ttl : 0;
  dns_name_clone(&p->name, name);
  bind_slab(h, p->neg, p->negtype, 0, 0, now, neg);
  // For an unsigned proof negsig is left as the caller passed it.
  if (p->sig != nullptr) bind_slab(h, p->sig, dns_rdatatype_rrsig, p->negtype, 0, now, negsig);
  return UMO_R_SUCCESS;
}

umo_result_t rds_getnoqname(dns_rdataset_t *rds, dns_name_t *name, dns_rdataset_t *neg,
                            dns_rdataset_t *negsig) {
  return getproof(rds, hdrof(rds)->noqname, name, neg, negsig);
}

umo_result_t rds_getclosest(dns_rdataset_t *rds, dns_name_t *name, dns_rdataset_t *neg,
                            dns_rdataset_t *negsig) {
  return getproof(rds, hdrof(rds)->closest, name, neg, negsig);
}

// --- Nodes and shards -----------------------------------------------------------------

struct node {
  // Held by callers and iterators; the hash table and the LRU list do not count. A node with data
  // may well have 0 references. The count leaves 0 and returns to 0 only under the shard lock,
  // which is what lets prune free nodes.
  std::atomic<uint32_t> refs{0};
  unsigned int shard = 0;
  // Kept so that grow and node_free find the bucket without hashing the name again.
  unsigned int hashval = 0;
  header *data = nullptr;
  node *hnext = nullptr;
  node *lprev = nullptr;
  node *lnext = nullptr;
  // Whoever takes the shard lock finds this true for nodes with data and false for empty ones.
  // Code that adds the first entry or removes the last has to restore this before it unlocks.
  bool inlru = false;
  uint64_t lastuse = 0;  // the database's clock at the last use
  // Covers the node and the offsets and name data behind it; needed to free the block and to
  // correct inuse.
  size_t allocsize = 0;
  dns_name_t name;
  // Offsets and name data follow.
};

// buckets chains the nodes through hnext, and count includes nodes that are empty but still
// referenced. The same nodes are linked through lprev and lnext in the LRU list while they have
// data.
struct shard {
  std::mutex lock;
  std::vector<node *> buckets;
  size_t count = 0;
  node *lru_head = nullptr;  // most recently used
  node *lru_tail = nullptr;
};

struct cachedb {
  // Must stay the first member: cdbof casts the dns_db_t pointer to the whole structure.
  dns_db_t common;
  std::atomic<uint32_t> refs{1};
  shard shards[kShards];
  // The sum of the nodes' allocsize and the linked entries' size. An entry dropped from its node
  // is no longer counted, even while a bound rdataset keeps its memory.
  std::atomic<size_t> inuse{0};
  // 0 means no limit.
  std::atomic<size_t> maxsize{0};
  std::atomic<unsigned int> nodecount{0};
  std::atomic<bool> overmem{false};
  // Counts uses, not seconds: lru_touch raises it by one, which gives a total order of use across
  // the shards.
  std::atomic<uint64_t> clock{0};
  std::mutex evictlock;
};

cachedb *cdbof(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db) && db->impmagic == kImpMagic);
  return reinterpret_cast<cachedb *>(db);
}

node *nodeof(dns_dbnode_t *n) { return static_cast<node *>(n); }

// Takes bits 16 to 19, while the bucket comes from the low bits. Up to 65536 buckets the two do
// not overlap, so the names of one shard still spread over its whole table.
unsigned int shardof(unsigned int hash) { return (hash >> 16) % kShards; }

// Needs the shard lock, and so does the use of the node returned unless it is attached first.
// Comparing the stored hash spares most name comparisons.
node *lookup(shard &s, const dns_name_t *name, unsigned int hash) {
  for (node *n = s.buckets[hash & (s.buckets.size() - 1)]; n != nullptr; n = n->hnext)
    if (n->hashval == hash && dns_name_equal(&n->name, name)) return n;
  return nullptr;
}

void lru_unlink(shard &s, node *n) {
  // Makes the call harmless for a node that is not listed, so prune and node_free need not check.
  if (!n->inlru) return;
  if (n->lprev != nullptr) n->lprev->lnext = n->lnext; else s.lru_head = n->lnext;
  if (n->lnext != nullptr) n->lnext->lprev = n->lprev; else s.lru_tail = n->lprev;
  n->lprev = n->lnext = nullptr;
  n->inlru = false;
}

// Moves n to the front of its shard's list: the lists are ordered by last use on
// one clock for the whole database, so their tails can be compared.
void lru_touch(cachedb *cdb, shard &s, node *n) {
  // Empty nodes stay off the list: evict would find no entry to drop from them.
  if (n->data == nullptr) return;
  // The stamp is renewed before the test for the head. Otherwise a name in constant use at the
  // front would look old when evict compares the shards.
  n->lastuse = cdb->clock.fetch_add(1, std::memory_order_relaxed) + 1;
  if (s.lru_head == n) return;
  lru_unlink(s, n);
  n->lnext = s.lru_head;
  if (s.lru_head != nullptr) s.lru_head->lprev = n; else s.lru_tail = n;
  s.lru_head = n;
  n->inlru = true;
}

// Only the chains are rebuilt; the nodes stay where they are, so pointers to them remain valid.
// Going from 64 to 128 buckets, bit 6 of the hash decides whether a node stays in bucket i or
// moves to i + 64.
void grow(shard &s) {
  std::vector<node *> b(s.buckets.size() * 2, nullptr);
  for (node *head : s.buckets) {
    while (head != nullptr) {
      node *n = head;
      head = n->hnext;
      size_t i = n->hashval & (b.size() - 1);
      n->hnext = b[i];
      b[i] = n;
    }
  }
  s.buckets.swap(b);
}

node *node_create(cachedb *cdb, shard &s, const dns_name_t *name, unsigned int hash,
                  unsigned int si) {
  // One block holds the node, then one offset byte per label, then the name data, so freeing the
  // node frees its name.
  size_t size = sizeof(node) + name->labels + name->length;
  void *mem = umo_mem_get(cdb->common.mctx, size);
  node *n = new (mem) node();
  n->allocsize = size;
  n->shard = si;
  n->hashval = hash;
  unsigned char *offsets = reinterpret_cast<unsigned char *>(n + 1);
  unsigned char *ndata = offsets + name->labels;
  std::memcpy(ndata, name->ndata, name->length);
  dns_name_init(&n->name, offsets);
  umo_region_t r = {ndata, name->length};
  dns_name_fromregion(&n->name, &r);
  // Doubles at an average of two nodes per bucket: 64 buckets grow before the 129th node goes in.
  // This must precede the choice of the bucket, which depends on the size.
  if (s.count >= s.buckets.size() * 2) grow(s);
  size_t i = hash & (s.buckets.size() - 1);
  n->hnext = s.buckets[i];
  s.buckets[i] = n;
  s.count++;
  cdb->nodecount.fetch_add(1);
  cdb->inuse.fetch_add(size);
  // The new node has no references, no data and no place in the LRU list. It is counted in inuse
  // already, as empty nodes take memory too.
  return n;
}

// Unlinks and frees an unreferenced node without data (shard lock held).
void node_free(cachedb *cdb, shard &s, node *n) {
  INSIST(n->refs.load() == 0 && n->data == nullptr);
  lru_unlink(s, n);
  // Follows the links rather than the nodes, so the first node of a bucket needs no special case.
  // n must be in the table, or the walk runs off the chain.
  node **pp = &s.buckets[n->hashval & (s.buckets.size() - 1)];
  while (*pp != n) pp = &(*pp)->hnext;
  *pp = n->hnext;
  s.count--;
  cdb->nodecount.fetch_sub(1);
  cdb->inuse.fetch_sub(n->allocsize);
  size_t size = n->allocsize;
  n->~node();
  umo_mem_put(cdb->common.mctx, n, size);
}

// Takes header h (linked after *pp) off its node (shard lock held).
void unlink_header(cachedb *cdb, header **pp) {
  // pp is the link itself, and afterwards it points to the following entry. A loop that removes
  // entries must therefore not advance pp after this call.
  header *h = *pp;
  *pp = h->next;
  h->next = nullptr;
  cdb->inuse.fetch_sub(h->size);
  // Gives up the list's reference only; the entry lives on while an rdataset or an iterator holds
  // it.
  header_unref(h);
}

// Drops the entries of n for which drop(h) holds; frees n when it is left
// unreferenced and empty. Returns the number dropped (shard lock held).
template <class F> unsigned int prune(cachedb *cdb, shard &s, node *n, F drop) {
  unsigned int count = 0;
  for (header **pp = &n->data; *pp != nullptr;) {
    if (drop(*pp)) {
      unlink_header(cdb, pp);
      count++;
    } else {
      pp = &(*pp)->next;
    }
  }
  if (n->data == nullptr) {
    lru_unlink(s, n);
    // n may be gone after this, so a caller without a reference must not touch it again. A
    // referenced node stays in the table, and the last db_detachnode frees it.
    if (n->refs.load() == 0) node_free(cdb, s, n);
  }
  return count;
}

// Visits every node of a shard (shard lock held); f may free the node.
template <class F> void foreach_node(shard &s, F f) {
  for (size_t i = 0; i < s.buckets.size(); i++) {
    node *n = s.buckets[i];
    while (n != nullptr) {
      // Read before the call because f may free n. f must not free other nodes or add new ones:
      // grow would replace the bucket table under this loop.
      node *next = n->hnext;
      f(n);
      n = next;
    }
  }
}

void attach_locked(node *n, dns_dbnode_t **nodep) {
  if (nodep == nullptr) return;
  REQUIRE(*nodep == nullptr);
  // Under the shard lock this is allowed from 0, as nobody can free the node meanwhile. *nodep has
  // to be NULL beforehand, so that an older reference is not overwritten.
  n->refs.fetch_add(1);
  *nodep = n;
}

// --- Eviction -----------------------------------------------------------------------------

// Drops the least recently used names of the whole database until the entries
// fit in 7/8 of the limit again. One thread evicts at a time; others go on.
void evict(cachedb *cdb) {
  // Must be called without a shard lock, since the loop below takes them and a std::mutex cannot
  // be locked twice by one thread.
  size_t max = cdb->maxsize.load();
  if (max == 0 || cdb->inuse.load() <= max) return;
  std::unique_lock<std::mutex> el(cdb->evictlock, std::try_to_lock);
  if (!el.owns_lock()) return;
  // With a limit of 800 eviction runs down to 700. The gap keeps the next few additions from
  // starting it again.
  size_t target = max - max / 8;
  while (cdb->inuse.load() > target) {
    // The shard whose least recently used name is the oldest.
    unsigned int oldest = kShards;
    // If the tails were last used at 40, 25 and 90, the shard with 25 is picked. The locks are
    // taken one at a time, so finds in other shards go on during the search.
    uint64_t when = UINT64_MAX;
    for (unsigned int i = 0; i < kShards; i++) {
      std::lock_guard<std::mutex> g(cdb->shards[i].lock);
      node *n = cdb->shards[i].lru_tail;
      if (n != nullptr && n->lastuse < when) {
        when = n->lastuse;
        oldest = i;
      }
    }
    if (oldest == kShards) break;  // nothing left to evict
    // The tail may have been used again since its lock was dropped. Its stamp is then above when,
    // nothing is removed and the outer loop searches anew. A node someone still holds loses its
    // entries and its place in the list, so the loop gets on even though the node itself stays.
    shard &s = cdb->shards[oldest];
    std::lock_guard<std::mutex> g(s.lock);
    // Everything in this shard at least as old as the others' tails may go.
    for (node *n = s.lru_tail; n != nullptr && n->lastuse <= when && cdb->inuse.load() > target;
         n = s.lru_tail)
      prune(cdb, s, n, [](header *) { return true; });
  }
}

// --- Making entries -----------------------------------------------------------------------

umo_result_t make_slab(umo_mem_t *mctx, dns_rdataset_t *rds, unsigned char **slabp) {
  umo_region_t region;
  umo_result_t result = dns_rdataslab_fromrdataset(rds, mctx, &region, 0);
  if (result != UMO_R_SUCCESS) return result;
  *slabp = region.base;
  return UMO_R_SUCCESS;
}

// Copies the proof out of rds so that it can live as long as the entry. Returns NULL when rds has
// none or a slab cannot be made, and then leaves *sizep alone.
proof *make_proof(umo_mem_t *mctx, dns_rdataset_t *rds, bool closest, size_t *sizep) {
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_init(&fn);
  dns_rdataset_t neg, sig;
  dns_rdataset_init(&neg);
  dns_rdataset_init(&sig);
  umo_result_t result = closest ? dns_rdataset_getclosest(rds, name, &neg, &sig)
                                : dns_rdataset_getnoqname(rds, name, &neg, &sig);
  if (result != UMO_R_SUCCESS) return nullptr;
  proof *p = new (umo_mem_get(mctx, sizeof(proof))) proof();
  p->nlength = name->length;
  p->ndata = static_cast<unsigned char *>(umo_mem_get(mctx, name->length));
  std::memcpy(p->ndata, name->ndata, name->length);
  dns_name_init(&p->name, nullptr);
  umo_region_t r = {p->ndata, p->nlength};
  dns_name_fromregion(&p->name, &r);
  p->negtype = neg.type;
  result = make_slab(mctx, &neg, &p->neg);
  if (result == UMO_R_SUCCESS && dns_rdataset_isassociated(&sig))
    result = make_slab(mctx, &sig, &p->sig);
  // Released on success and failure alike, since the proof now has slabs of its own.
  if (dns_rdataset_isassociated(&neg)) dns_rdataset_disassociate(&neg);
  if (dns_rdataset_isassociated(&sig)) dns_rdataset_disassociate(&sig);
  if (result != UMO_R_SUCCESS) {
    free_proof(mctx, p);
    return nullptr;
  }
  *sizep += sizeof(proof) + p->nlength + dns_rdataslab_size(p->neg, 0) +
            (p->sig != nullptr ? dns_rdataslab_size(p->sig, 0) : 0);
  return p;
}

// Builds an unlinked entry whose single reference belongs to the caller. The node's list and the
// counters are untouched, so no lock is needed.
umo_result_t make_header(cachedb *cdb, dns_rdataset_t *rds, umo_stdtime_t now, header **hp) {
  umo_mem_t *mctx = cdb->common.mctx;
  unsigned char *slab = nullptr;
  umo_result_t result = make_slab(mctx, rds, &slab);
  if (result != UMO_R_SUCCESS) return result;
  header *h = new (umo_mem_get(mctx, sizeof(header))) header();
  umo_mem_attach(mctx, &h->mctx);
  h->rdclass = rds->rdclass;
  h->type = rds->type;
  h->covers = rds->covers;
  h->trust.store(rds->trust);
  // Added in 64 bits and capped: 4294967000 + 1000 would wrap to 704 in 32 bits, and a fresh entry
  // would look long expired. It is stored as UINT32_MAX instead.
  uint64_t expire = uint64_t(now) + rds->ttl;
  h->expire.store(uint32_t(std::min<uint64_t>(expire, UINT32_MAX)));
  h->attributes = rds->attributes & kKeptAttributes;
  h->slab = slab;
  h->size = sizeof(header) + dns_rdataslab_size(slab, 0);
  // make_proof adds the proof's memory to h->size. Without a proof the attribute is cleared, so
  // that a set bound later does not announce one that getproof cannot deliver.
  if ((h->attributes & DNS_RDATASETATTR_NOQNAME) != 0) {
    h->noqname = make_proof(mctx, rds, false, &h->size);
    if (h->noqname == nullptr) h->attributes &= ~DNS_RDATASETATTR_NOQNAME;
  }
  if ((h->attributes & DNS_RDATASETATTR_CLOSEST) != 0) {
    h->closest = make_proof(mctx, rds, true, &h->size);
    if (h->closest == nullptr) h->attributes &= ~DNS_RDATASETATTR_CLOSEST;
  }
  *hp = h;
  return UMO_R_SUCCESS;
}

// The type a header speaks about: the covered type of negative and RRSIG sets.
dns_rdatatype_t subject(const header *h) {
  // An MX set, its signatures and a "no MX" entry all give MX, which lets contradicts and the
  // iterator's sort treat them together.
  return (negative(h) || h->type == dns_rdatatype_rrsig) ? h->covers : h->type;
}

// Whether an existing entry h contradicts the new entry nh.
bool contradicts(const header *h, const header *nh) {
  if (negative(nh) && nh->covers == dns_rdatatype_any) return true;  // NXDOMAIN: all
  // A new "no A" entry removes the A set and its signatures but leaves MX and other negative
  // entries. The other way round, a new A set removes "no A" and NXDOMAIN but leaves "no MX".
  if (negative(nh)) return !negative(h) && subject(h) == nh->covers;
  // Positive data against the negative entries that deny it.
  return negative(h) && (h->covers == dns_rdatatype_any || h->covers == subject(nh));
}

// --- The trust filter of finds ---------------------------------------------------------------

bool acceptable(const header *h, unsigned int options) {
  // Data of low trust is skipped as if it were absent unless the caller asks for it: a glue
  // address is found only with DNS_DBFIND_GLUEOK. The trust is read once because rds_settrust may
  // change it at any moment.
  dns_trust_t t = h->trust.load();
  if (t == dns_trust_pending_additional || t == dns_trust_pending_answer)
    return (options & DNS_DBFIND_PENDINGOK) != 0;
  if (t == dns_trust_additional) return (options & DNS_DBFIND_ADDITIONALOK) != 0;
  if (t == dns_trust_glue) return (options & DNS_DBFIND_GLUEOK) != 0;
  return true;
}

// NS and DNAME sets that mark cuts: any trust but pending.
bool cutacceptable(const header *h, unsigned int options) {
  // Unlike in acceptable, glue and additional data pass without an option: an NS set learned from
  // a referral may mark a cut even where it would not do as an answer.
  dns_trust_t t = h->trust.load();
  if (t == dns_trust_pending_additional || t == dns_trust_pending_answer)
    return (options & DNS_DBFIND_PENDINGOK) != 0;
  return true;
}

void copyname(const dns_name_t *name, dns_name_t *foundname) {
  if (foundname == nullptr) return;
  // foundname must have room for the name; a failed copy is treated as a programming error.
  umo_result_t result = dns_name_copy(name, foundname);
  INSIST(result == UMO_R_SUCCESS);
}

// --- Database methods ---------------------------------------------------------------------

void db_attach(dns_db_t *source, dns_db_t **targetp) {
  cdbof(source)->refs.fetch_add(1);
  *targetp = source;
}

// Runs when the last database reference goes. Node references do not keep the database alive, so
// they have to be released first; iterators hold both kinds. Entries still bound to rdatasets
// survive through their own references.
void db_destroy(cachedb *cdb) {
  for (shard &s : cdb->shards) {
    std::lock_guard<std::mutex> g(s.lock);
    foreach_node(s, [&](node *n) {
      while (n->data != nullptr) unlink_header(cdb, &n->data);
      n->refs.store(0);  // whoever still holds a node of a destroyed cache is wrong
      node_free(cdb, s, n);
    });
  }
  umo_mem_t *mctx = cdb->common.mctx;
  dns_name_free(&cdb->common.origin, mctx);
  cdb->common.magic = 0;
  cdb->~cachedb();
  umo_mem_putanddetach(&mctx, cdb, sizeof(cachedb));
}

void db_detach(dns_db_t **dbp) {
  cachedb *cdb = cdbof(*dbp);
  *dbp = nullptr;
  if (cdb->refs.fetch_sub(1) == 1) db_destroy(cdb);
}

umo_result_t db_addrdataset(dns_db_t *db, dns_dbnode_t *dbnode, dns_dbversion_t *version,
                            umo_stdtime_t now, dns_rdataset_t *rds, unsigned int options,
                            dns_rdataset_t *added);
umo_result_t db_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                         dns_dbnode_t **nodep);
void db_detachnode(dns_db_t *db, dns_dbnode_t **nodep);

// Loaded records have no trust of their own: they count as authoritative data.
umo_result_t load_add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  cachedb *cdb = static_cast<cachedb *>(arg);
  dns_dbnode_t *node = nullptr;
  umo_result_t result = db_findnode(&cdb->common, owner, true, &node);
  if (result != UMO_R_SUCCESS) return result;
  if (rds->trust == dns_trust_none) rds->trust = dns_trust_authanswer;
  // A time of 0 means now. DNS_DBADD_MERGE joins records of the same set that arrive in separate
  // calls instead of letting the last call win.
  result = db_addrdataset(&cdb->common, node, nullptr, 0, rds, DNS_DBADD_MERGE, nullptr);
  db_detachnode(&cdb->common, &node);
  // A duplicate record, or better data already in the cache, is no reason to break off the load.
  return result == DNS_R_UNCHANGED ? UMO_R_SUCCESS : result;
}

// The callbacks get a plain pointer without a reference, so the caller has to keep the database
// attached until db_endload.
umo_result_t db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  callbacks->add = load_add;
  callbacks->add_private = cdbof(db);
  return UMO_R_SUCCESS;
}

umo_result_t db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  callbacks->add = nullptr;
  callbacks->add_private = nullptr;
  return UMO_R_SUCCESS;
}

// The one version a cache has.
unsigned char the_version;

// The address only gives callers a handle that is not NULL. The methods here ignore the version,
// so readers see changes as they happen.
void db_currentversion(dns_db_t *, dns_dbversion_t **versionp) { *versionp = &the_version; }
umo_result_t db_newversion(dns_db_t *, dns_dbversion_t **) { return UMO_R_NOTIMPLEMENTED; }
void db_attachversion(dns_db_t *, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  *targetp = source;
}
void db_closeversion(dns_db_t *, dns_dbversion_t **versionp, bool) { *versionp = nullptr; }

umo_result_t db_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                         dns_dbnode_t **nodep) {
  cachedb *cdb = cdbof(db);
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  unsigned int hash = dns_name_hash(name, false);
  unsigned int si = shardof(hash);
  shard &s = cdb->shards[si];
  // Lookup and creation share one lock, so two threads asking for the same new name end up with
  // the same node.
  std::lock_guard<std::mutex> g(s.lock);
  node *n = lookup(s, name, hash);
  if (n == nullptr) {
    if (!create) return UMO_R_NOTFOUND;
    n = node_create(cdb, s, name, hash, si);
  }
  attach_locked(n, nodep);
  return UMO_R_SUCCESS;
}

void db_attachnode(dns_db_t *, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  node *n = nodeof(source);
  // No lock is taken. That works because the reference behind source keeps the count above 0; a
  // node without references may be freed at any time.
  INSIST(n->refs.fetch_add(1) > 0);
  *targetp = n;
}

void db_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
  cachedb *cdb = cdbof(db);
  node *n = nodeof(*nodep);
  *nodep = nullptr;
  // Only the last reference goes under the lock: cleaners free unreferenced empty
  // nodes under it, so the count must not reach 0 behind their back.
  uint32_t refs = n->refs.load();
  // A count of 3 drops to 2 without a lock. When the exchange fails, refs is reloaded and tested
  // again, and the loop ends once it is down to 1.
  while (refs > 1)
    if (n->refs.compare_exchange_weak(refs, refs - 1)) return;
  shard &s = cdb->shards[n->shard];
  std::lock_guard<std::mutex> g(s.lock);
  // Another thread may have attached the node while this one waited for the lock, so the old value
  // decides whether this was really the last reference.
  if (n->refs.fetch_sub(1) == 1 && n->data == nullptr) node_free(cdb, s, n);
}

// The reference changes hands, so the count stays the same.
void db_transfernode(dns_db_t *, dns_dbnode_t **sourcep, dns_dbnode_t **targetp) {
  *targetp = *sourcep;
  *sourcep = nullptr;
}

umo_result_t db_expirenode(dns_db_t *db, dns_dbnode_t *dbnode, umo_stdtime_t) {
  cachedb *cdb = cdbof(db);
  node *n = nodeof(dbnode);
  std::lock_guard<std::mutex> g(cdb->shards[n->shard].lock);
  // The entries are only marked stale and remain linked, so the node keeps its place in the LRU
  // list until they are removed.
  for (header *h = n->data; h != nullptr; h = h->next) h->expire.store(0);
  return UMO_R_SUCCESS;
}

void db_printnode(dns_db_t *db, dns_dbnode_t *dbnode, FILE *out) {
  cachedb *cdb = cdbof(db);
  node *n = nodeof(dbnode);
  std::lock_guard<std::mutex> g(cdb->shards[n->shard].lock);
  char name[DNS_NAME_FORMATSIZE];
  dns_name_format(&n->name, name, sizeof(name));
  std::fprintf(out, "node %s, %u references\n", name, n->refs.load());
  for (header *h = n->data; h != nullptr; h = h->next) {
    char type[DNS_RDATATYPE_FORMATSIZE], covers[DNS_RDATATYPE_FORMATSIZE];
    dns_rdatatype_format(h->type, type, sizeof(type));
    dns_rdatatype_format(h->covers, covers, sizeof(covers));
    std::fprintf(out, "\t%s%s/%s trust %u expires %u\n", negative(h) ? "negative " : "", type,
                 covers, unsigned(h->trust.load()), h->expire.load());
  }
}

// Binds the entry of (type, covers) at n and its signature set; the outcome for
// the name as a cache sees it, or 23 when n says nothing about the type.
umo_result_t node_answer(node *n, dns_rdatatype_t type, unsigned int options, umo_stdtime_t now,
                         dns_rdataset_t *rds, dns_rdataset_t *sigrds, bool *anyp) {
  header *found = nullptr, *sig = nullptr, *neg = nullptr, *nx = nullptr, *cname = nullptr,
         *cnamesig = nullptr;
  bool any = false;
  // The list has no order, so it is read to the end before anything is decided. The answers are
  // then tried in turn: the set itself, NXDOMAIN, no such type, CNAME.
  for (header *h = n->data; h != nullptr; h = h->next) {
    if (!alive(h, now) || !acceptable(h, options)) continue;
    any = true;
    if (negative(h)) {
      if (h->covers == dns_rdatatype_any) nx = h;
      else if (h->covers == type) neg = h;
    } else if (h->type == dns_rdatatype_rrsig) {
      if (h->covers == type) sig = h;
      if (h->covers == dns_rdatatype_cname) cnamesig = h;
    } else if (h->type == type && h->covers == 0) {
      // Needs covers 0, which ordinary sets have.
      found = h;
    } else if (h->type == dns_rdatatype_cname) {
      cname = h;
    }
  }
  *anyp = any;
  // ANY and RRSIG stand for several entries, so none is bound on success. The caller gets the node
  // and has to go through its sets, for instance with db_allrdatasets.
  if (type == dns_rdatatype_any || type == dns_rdatatype_rrsig) {
    if (nx != nullptr) {
      bind(nx, now, rds);
      return DNS_R_NCACHENXDOMAIN;
    }
    return any ? UMO_R_SUCCESS : UMO_R_NOTFOUND;
  }
  if (found != nullptr) {
    bind(found, now, rds);
    if (sig != nullptr) bind(sig, now, sigrds);
    return UMO_R_SUCCESS;
  }
  if (nx != nullptr) {
    bind(nx, now, rds);
    return DNS_R_NCACHENXDOMAIN;
  }
  if (neg != nullptr) {
    bind(neg, now, rds);
    return DNS_R_NCACHENXRRSET;
  }
  // DNSSEC types may exist beside a CNAME, so a missing one says nothing about the alias and must
  // not be answered with it.
  if (cname != nullptr && !dns_rdatatype_isdnssec(type)) {
    bind(cname, now, rds);
    if (cnamesig != nullptr) bind(cnamesig, now, sigrds);
    return DNS_R_CNAME;
  }
  return UMO_R_NOTFOUND;
}

// Walks from name (or its parent) towards the root for the deepest NS set, and
// with dname also a DNAME above the name. Binds and answers the cut found.
umo_result_t findcut(cachedb *cdb, const dns_name_t *name, bool self, bool dname,
                     unsigned int options, umo_stdtime_t now, dns_dbnode_t **nodep,
                     dns_name_t *foundname, dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  unsigned int labels = dns_name_countlabels(name);
  unsigned char offsets[DNS_NAME_MAXLABELS];
  for (unsigned int skip = self ? 0 : 1; skip < labels; skip++) {
    dns_name_t suffix;
    dns_name_init(&suffix, offsets);
    dns_name_getlabelsequence(name, skip, labels - skip, &suffix);
    unsigned int hash = dns_name_hash(&suffix, false);
    shard &s = cdb->shards[shardof(hash)];
    // Held for one name at a time and released before the next, as two suffixes may fall into the
    // same shard. Binding and attaching happen before it goes, or the entry and the node could be
    // freed.
    std::lock_guard<std::mutex> g(s.lock);
    node *n = lookup(s, &suffix, hash);
    if (n == nullptr) continue;
    header *ns = nullptr, *nssig = nullptr, *dn = nullptr, *dnsig = nullptr;
    for (header *h = n->data; h != nullptr; h = h->next) {
      if (!alive(h, now) || !cutacceptable(h, options)) continue;
      if (h->type == dns_rdatatype_ns) ns = h;
      else if (h->type == dns_rdatatype_dname) dn = h;
      else if (h->type == dns_rdatatype_rrsig && h->covers == dns_rdatatype_ns) nssig = h;
      else if (h->type == dns_rdatatype_rrsig && h->covers == dns_rdatatype_dname) dnsig = h;
    }
    // A DNAME applies to the names below its owner only.
    if (dname && skip > 0 && dn != nullptr) {
      lru_touch(cdb, s, n);
      attach_locked(n, nodep);
      copyname(&n->name, foundname);
      bind(dn, now, rds);
      if (dnsig != nullptr) bind(dnsig, now, sigrds);
      return DNS_R_DNAME;
    }
    // The walk goes upwards, so the first NS set met is the deepest, and it wins over a DNAME
    // further up. At the same name above the one asked for, the DNAME was tried first.
    if (ns != nullptr) {
      lru_touch(cdb, s, n);
      attach_locked(n, nodep);
      copyname(&n->name, foundname);
      bind(ns, now, rds);
      if (nssig != nullptr) bind(nssig, now, sigrds);
      return DNS_R_DELEGATION;
    }
  }
  return UMO_R_NOTFOUND;
}

umo_result_t db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *, dns_rdatatype_t type,
                     unsigned int options, umo_stdtime_t now, dns_dbnode_t **nodep,
                     dns_name_t *foundname, dns_clientinfomethods_t *, dns_clientinfo_t *,
                     dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  cachedb *cdb = cdbof(db);
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  now = current_time(now);
  {
    unsigned int hash = dns_name_hash(name, false);
    shard &s = cdb->shards[shardof(hash)];
    std::lock_guard<std::mutex> g(s.lock);
    node *n = lookup(s, name, hash);
    if (n != nullptr) {
      bool any;
      umo_result_t result = node_answer(n, type, options, now, rds, sigrds, &any);
      // Otherwise the block ends and gives up the lock before findcut starts, which may need the
      // same shard. For the types NS and ANY that search begins above the name, for the others at
      // the name itself.
      if (result != UMO_R_NOTFOUND) {
        lru_touch(cdb, s, n);
        attach_locked(n, nodep);
        copyname(&n->name, foundname);
        return result;
      }
    }
  }
  // Nothing at the name: the closest DNAME above it or the deepest cut.
  return findcut(cdb, name, type != dns_rdatatype_ns && type != dns_rdatatype_any, true, options,
                 now, nodep, foundname, rds, sigrds);
}

umo_result_t db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                            umo_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                            dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  cachedb *cdb = cdbof(db);
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  // The name's own NS set counts unless DNS_DBFIND_NOEXACT is given, and DNAMEs are not looked
  // for.
  umo_result_t result =
      findcut(cdb, name, (options & DNS_DBFIND_NOEXACT) == 0, false, options,
              current_time(now), nodep, foundname, rds, sigrds);
  // The cut is what the caller wanted, so it is plain success here and not a delegation.
  return result == DNS_R_DELEGATION ? UMO_R_SUCCESS : result;
}

umo_result_t db_findrdataset(dns_db_t *db, dns_dbnode_t *dbnode, dns_dbversion_t *,
                             dns_rdatatype_t type, dns_rdatatype_t covers, umo_stdtime_t now,
                             dns_rdataset_t *rds, dns_rdataset_t *sigrds) {
  cachedb *cdb = cdbof(db);
  node *n = nodeof(dbnode);
  now = current_time(now);
  shard &s = cdb->shards[n->shard];
  std::lock_guard<std::mutex> g(s.lock);
  header *found = nullptr, *sig = nullptr, *neg = nullptr, *nx = nullptr;
  for (header *h = n->data; h != nullptr; h = h->next) {
    // Unlike the finds by name, this lookup applies no trust filter. The caller sees the trust in
    // the bound rdataset and has to judge it.
    if (!alive(h, now)) continue;
    if (h->type == type && h->covers == covers) found = h;
    else if (type != dns_rdatatype_rrsig && h->type == dns_rdatatype_rrsig && h->covers == type)
      sig = h;
    else if (negative(h) && h->covers == dns_rdatatype_any) nx = h;
    else if (negative(h) && h->covers == type) neg = h;
  }
  if (found != nullptr) {
    bind(found, now, rds);
    if (sig != nullptr && type != 0) bind(sig, now, sigrds);
    // Of the results here, only an exact match counts as a use of the name; negative answers leave
    // the LRU order alone.
    lru_touch(cdb, s, n);
    return UMO_R_SUCCESS;
  }
  // Type 0 asks for a negative entry as such, with covers naming the denied type. When it is
  // missing, other negative entries are no substitute.
  if (type == 0) return UMO_R_NOTFOUND;
  if (neg != nullptr) {
    bind(neg, now, rds);
    return DNS_R_NCACHENXRRSET;
  }
  if (nx != nullptr) {
    bind(nx, now, rds);
    return DNS_R_NCACHENXDOMAIN;
  }
  return UMO_R_NOTFOUND;
}

umo_result_t db_addrdataset(dns_db_t *db, dns_dbnode_t *dbnode, dns_dbversion_t *,
                            umo_stdtime_t now, dns_rdataset_t *rds, unsigned int options,
                            dns_rdataset_t *added) {
  cachedb *cdb = cdbof(db);
  node *n = nodeof(dbnode);
  now = current_time(now);
  header *nh = nullptr;
  // Built before the lock is taken, so copying the records does not hold up other names in the
  // shard.
  umo_result_t result = make_header(cdb, rds, now, &nh);
  if (result != UMO_R_SUCCESS) return result;
  // Declared outside the locked block, so a new entry that is not used is freed after the lock is
  // gone. Clearing nh further down hands its reference to the node.
  auto release = umo::make_guard([&nh] {
    if (nh != nullptr) header_unref(nh);
  });

  shard &s = cdb->shards[n->shard];
  {
    std::lock_guard<std::mutex> g(s.lock);
    header **same = nullptr;
    bool force = (options & DNS_DBADD_FORCE) != 0;
    auto stronger = [&](const header *h) {
      // Equal trust does not protect an entry, so newer data of the same rank replaces it. Expired
      // entries resist nothing, and DNS_DBADD_FORCE overrides the comparison.
      return !force && alive(h, now) && h->trust.load() > nh->trust.load();
    };
    for (header **pp = &n->data; *pp != nullptr; pp = &(*pp)->next) {
      header *h = *pp;
      if (h->type == nh->type && h->covers == nh->covers) {
        same = pp;
        // An authoritative answer is not replaced by glue, for example. added then shows the set
        // that stayed, so the caller goes on with the better data.
        if (stronger(h)) {
          bind(h, now, added);
          return DNS_R_UNCHANGED;
        }
      } else if (contradicts(h, nh) && stronger(h)) {
        // Better data says otherwise: it stays, and so does what it says.
        bind(h, now, added);
        return DNS_R_UNCHANGED;
      }
    }
    // Merging needs live positive data of equal trust on both sides. Otherwise the new set simply
    // replaces the old one.
    if (same != nullptr && (options & DNS_DBADD_MERGE) != 0 && !negative(nh) &&
        alive(*same, now) && (*same)->trust.load() == nh->trust.load()) {
      header *old = *same;
      unsigned char *merged = nullptr;
      // The result is a new slab. old->slab must not be altered, since bound rdatasets may be
      // reading it without the lock.
      result = dns_rdataslab_merge(old->slab, nh->slab, 0, cdb->common.mctx, nh->rdclass,
                                   nh->type, 0, &merged);
      // The new records were all there already. The old entry stays with its expiry, so repeating
      // a set in merge mode does not prolong its life.
      if (result == DNS_R_UNCHANGED) {
        bind(old, now, added);
        return DNS_R_UNCHANGED;
      }
      if (result != UMO_R_SUCCESS) return result;
      // Corrected before the entry is linked, so that inuse is raised by the merged size and later
      // lowered by the same amount.
      nh->size += dns_rdataslab_size(merged, 0);
      nh->size -= dns_rdataslab_size(nh->slab, 0);
      free_slab(cdb->common.mctx, nh->slab);
      nh->slab = merged;
      // A merged set lives as long as its shortest part.
      nh->expire.store(std::min(nh->expire.load(), old->expire.load()));
    }
    // Out go the set replaced and whatever the new entry contradicts.
    for (header **pp = &n->data; *pp != nullptr;) {
      header *h = *pp;
      if ((h->type == nh->type && h->covers == nh->covers) || contradicts(h, nh))
        unlink_header(cdb, pp);
      else
        pp = &h->next;
    }
    nh->next = n->data;
    n->data = nh;
    cdb->inuse.fetch_add(nh->size);
    // Has to follow the linking of nh, as lru_touch ignores a node without data, and a node
    // missing from the list could not be evicted.
    lru_touch(cdb, s, n);
    bind(nh, now, added);
    nh = nullptr;  // the node holds it now
  }
  // Called after the shard lock is released, because evict locks the shards itself. The name just
  // added is the most recently used and so among the last to go, and the caller's reference keeps
  // its node in place.
  evict(cdb);
  return UMO_R_SUCCESS;
}

umo_result_t db_subtractrdataset(dns_db_t *db, dns_dbnode_t *dbnode, dns_dbversion_t *,
                                 dns_rdataset_t *rds, unsigned int options,
                                 dns_rdataset_t *newrds) {
  cachedb *cdb = cdbof(db);
  node *n = nodeof(dbnode);
  umo_stdtime_t now = current_time(0);
  unsigned char *sub = nullptr;
  // The records to remove are turned into a slab before the lock is taken, so that the two slabs
  // can be compared directly.
  umo_result_t result = make_slab(cdb->common.mctx, rds, &sub);
  if (result != UMO_R_SUCCESS) return result;
  auto freesub = umo::make_guard([&] { free_slab(cdb->common.mctx, sub); });
  shard &s = cdb->shards[n->shard];
  std::lock_guard<std::mutex> g(s.lock);
  header **pp = &n->data;
  while (*pp != nullptr && !((*pp)->type == rds->type && (*pp)->covers == rds->covers))
    pp = &(*pp)->next;
  // A stale set counts as absent, so there is nothing to subtract from.
  if (*pp == nullptr || !alive(*pp, now)) return DNS_R_UNCHANGED;
  header *old = *pp;
  unsigned char *rest = nullptr;
  unsigned int flags = (options & DNS_DBSUB_EXACT) != 0 ? DNS_RDATASLAB_EXACT : 0;
  result = dns_rdataslab_subtract(old->slab, sub, 0, cdb->common.mctx, old->rdclass, old->type,
                                  flags, &rest);
  if (result == DNS_R_NXRRSET) {
    unlink_header(cdb, pp);
    // The condition drops nothing; the call only takes the node off the LRU list if it is now
    // empty. The caller's reference keeps it from being freed.
    prune(cdb, s, n, [](header *) { return false; });
    return DNS_R_NXRRSET;
  }
  if (result != UMO_R_SUCCESS) return result;
  // The shortened set becomes a new entry rather than a change to the old one, which rdatasets may
  // still be reading. Trust and expiry carry over, so removing records does not prolong the life
  // of the rest.
  header *nh = new (umo_mem_get(cdb->common.mctx, sizeof(header))) header();
  umo_mem_attach(cdb->common.mctx, &nh->mctx);
  nh->rdclass = old->rdclass;
  nh->type = old->type;
  nh->covers = old->covers;
  nh->trust.store(old->trust.load());
  nh->expire.store(old->expire.load());
  // The proofs stay with the old entry, so the attributes that announce them have to go.
  nh->attributes = old->attributes & ~(DNS_RDATASETATTR_NOQNAME | DNS_RDATASETATTR_CLOSEST);
  nh->slab = rest;
  nh->size = sizeof(header) + dns_rdataslab_size(rest, 0);
  // old may be freed here, so its fields are read before this.
  unlink_header(cdb, pp);
  nh->next = n->data;
  n->data = nh;
  cdb->inuse.fetch_add(nh->size);
  bind(nh, now, newrds);
  return UMO_R_SUCCESS;
}

umo_result_t db_deleterdataset(dns_db_t *db, dns_dbnode_t *dbnode, dns_dbversion_t *,
                               dns_rdatatype_t type, dns_rdatatype_t covers) {
  cachedb *cdb = cdbof(db);
  node *n = nodeof(dbnode);
  shard &s = cdb->shards[n->shard];
  std::lock_guard<std::mutex> g(s.lock);
  umo_stdtime_t now = current_time(0);
  // Removing a set that had already expired is reported as DNS_R_UNCHANGED, since to callers it
  // was gone before.
  bool was_alive = false;
  unsigned int dropped = prune(cdb, s, n, [&](header *h) {
    bool match = h->type == type && h->covers == covers;
    if (match && alive(h, now)) was_alive = true;
    return match;
  });
  return dropped > 0 && was_alive ? umo_result_t(UMO_R_SUCCESS) : umo_result_t(DNS_R_UNCHANGED);
}

// --- Rdataset iterator ---------------------------------------------------------------------

struct rdsiter {
  dns_rdatasetiter_t common;
  umo_mem_t *mctx;
  // Holds a reference to each entry, so sets replaced or flushed during the walk are still
  // delivered.
  std::vector<header *> sets;
  size_t pos = 0;
};

void rdsiter_destroy(dns_rdatasetiter_t **ip) {
  rdsiter *it = reinterpret_cast<rdsiter *>(*ip);
  *ip = nullptr;
  for (header *h : it->sets) header_unref(h);
  dns_db_t *db = it->common.db;
  dns_dbnode_t *node = it->common.node;
  // The node goes before the database reference, because db_detachnode needs the shards.
  db_detachnode(db, &node);
  db_detach(&db);
  umo_mem_t *mctx = it->mctx;
  it->common.magic = 0;
  it->~rdsiter();
  umo_mem_put(mctx, it, sizeof(rdsiter));
}

umo_result_t rdsiter_first(dns_rdatasetiter_t *i) {
  rdsiter *it = reinterpret_cast<rdsiter *>(i);
  it->pos = 0;
  return it->sets.empty() ? UMO_R_NOMORE : UMO_R_SUCCESS;
}

umo_result_t rdsiter_next(dns_rdatasetiter_t *i) {
  rdsiter *it = reinterpret_cast<rdsiter *>(i);
  if (it->pos >= it->sets.size()) return UMO_R_NOMORE;
  // Moves at most to the size of the list and then stays there, so repeated calls keep answering
  // UMO_R_NOMORE.
  it->pos++;
  return it->pos < it->sets.size() ? UMO_R_SUCCESS : UMO_R_NOMORE;
}

void rdsiter_current(dns_rdatasetiter_t *i, dns_rdataset_t *rds) {
  rdsiter *it = reinterpret_cast<rdsiter *>(i);
  REQUIRE(it->pos < it->sets.size());
  // Uses the time of the iterator's creation, so the TTLs of one walk refer to the same moment.
  bind(it->sets[it->pos], it->common.now, rds);
}

dns_rdatasetitermethods_t rdsiter_methods = {rdsiter_destroy, rdsiter_first, rdsiter_next,
                                             rdsiter_current};

umo_result_t db_allrdatasets(dns_db_t *db, dns_dbnode_t *dbnode, dns_dbversion_t *version,
                             umo_stdtime_t now, dns_rdatasetiter_t **ip) {
  cachedb *cdb = cdbof(db);
  node *n = nodeof(dbnode);
  now = current_time(now);
  umo_mem_t *mctx = cdb->common.mctx;
  rdsiter *it = new (umo_mem_get(mctx, sizeof(rdsiter))) rdsiter();
  it->mctx = mctx;
  {
    std::lock_guard<std::mutex> g(cdb->shards[n->shard].lock);
    for (header *h = n->data; h != nullptr; h = h->next) {
      if (!alive(h, now)) continue;
      header_ref(h);
      it->sets.push_back(h);
    }
  }
  // Stored order: by type, each signature set after the set it covers.
  std::sort(it->sets.begin(), it->sets.end(), [](const header *a, const header *b) {
    auto key = [](const header *h) {
      // A has type number 1, so the A set gets 4, its signatures 5 and a "no A" entry 6. The NS
      // set, type 2, follows with 8.
      return (uint32_t(subject(h)) << 2) | (negative(h) ? 2u : 0u) |
             (h->type == dns_rdatatype_rrsig ? 1u : 0u);
    };
    return key(a) < key(b);
  });
  it->common.magic = DNS_RDATASETITER_MAGIC;
  it->common.methods = &rdsiter_methods;
  it->common.db = nullptr;
  db_attach(db, &it->common.db);
  it->common.node = nullptr;
  db_attachnode(db, dbnode, &it->common.node);
  it->common.version = version;
  it->common.now = now;
  *ip = &it->common;
  return UMO_R_SUCCESS;
}

// --- Database iterator ---------------------------------------------------------------------
// A snapshot of the names, in canonical order, taken when the iterator is made:
// dumps and flushes are rare, and the snapshot holds no lock between calls.

struct dbiter {
  dns_dbiterator_t common;
  umo_mem_t *mctx;
  // Each node is held by a reference, so its name stays readable for the iterator's whole life,
  // although its entries may be gone by the time it is reached.
  std::vector<node *> nodes;
  size_t pos = 0;
  bool valid = false;
  bool new_origin = false;
};

void dbiter_destroy(dns_dbiterator_t **ip) {
  dbiter *it = reinterpret_cast<dbiter *>(*ip);
  *ip = nullptr;
  dns_db_t *db = it->common.db;
  for (node *n : it->nodes) {
    dns_dbnode_t *dn = n;
    db_detachnode(db, &dn);
  }
  db_detach(&db);
  umo_mem_t *mctx = it->mctx;
  it->common.magic = 0;
  it->~dbiter();
  umo_mem_put(mctx, it, sizeof(dbiter));
}

// Sets the position for the other moves. A position beyond the end makes the iterator invalid, and
// next and prev then refuse until first, last or a seek.
umo_result_t dbiter_at(dbiter *it, size_t pos) {
  it->valid = pos < it->nodes.size();
  it->pos = pos;
  it->new_origin = it->valid;
  return it->valid ? UMO_R_SUCCESS : UMO_R_NOMORE;
}

umo_result_t dbiter_first(dns_dbiterator_t *i) { return dbiter_at(reinterpret_cast<dbiter *>(i), 0); }

umo_result_t dbiter_last(dns_dbiterator_t *i) {
  dbiter *it = reinterpret_cast<dbiter *>(i);
  // For an empty snapshot position 0 is already out of range, so the result is UMO_R_NOMORE.
  return dbiter_at(it, it->nodes.empty() ? 0 : it->nodes.size() - 1);
}

umo_result_t dbiter_next(dns_dbiterator_t *i) {
  dbiter *it = reinterpret_cast<dbiter *>(i);
  if (!it->valid) return UMO_R_NOMORE;
  umo_result_t result = dbiter_at(it, it->pos + 1);
  // The origin is the root throughout, so a step to a neighbour does not announce it again;
  // dbiter_at had set the flag.
  it->new_origin = false;
  return result;
}

umo_result_t dbiter_prev(dns_dbiterator_t *i) {
  dbiter *it = reinterpret_cast<dbiter *>(i);
  if (!it->valid || it->pos == 0) {
    it->valid = false;
    return UMO_R_NOMORE;
  }
  umo_result_t result = dbiter_at(it, it->pos - 1);
  it->new_origin = false;
  return result;
}

umo_result_t dbiter_seek(dns_dbiterator_t *i, const dns_name_t *name) {
  dbiter *it = reinterpret_cast<dbiter *>(i);
  // Finds the first name not before the one sought. With the names a, c and e, seeking c lands on
  // c, seeking d goes back to c as a partial match, and seeking a name before a gives
  // UMO_R_NOTFOUND.
  auto at = std::lower_bound(it->nodes.begin(), it->nodes.end(), name,
                             [](node *n, const dns_name_t *x) { return dns_name_compare(&n->name, x) < 0; });
  size_t pos = size_t(at - it->nodes.begin());
  if (at != it->nodes.end() && dns_name_equal(&(*at)->name, name)) return dbiter_at(it, pos);
  if (pos == 0) {
    // Nothing before the name: next gives the first node.
    it->valid = true;
    // dbiter_next adds 1, which wraps to 0 and so reaches the first node. Until then
    // dbiter_current must not be called; its check of pos catches that.
    it->pos = SIZE_MAX;
    return UMO_R_NOTFOUND;
  }
  dbiter_at(it, pos - 1);
  return DNS_R_PARTIALMATCH;
}

umo_result_t dbiter_current(dns_dbiterator_t *i, dns_dbnode_t **nodep, dns_name_t *name) {
  dbiter *it = reinterpret_cast<dbiter *>(i);
  REQUIRE(it->valid && it->pos < it->nodes.size());
  node *n = it->nodes[it->pos];
  if (nodep != nullptr) db_attachnode(it->common.db, n, nodep);
  if (name != nullptr) {
    if (it->common.relative_names) {
      // Relative to the root: every label but the root label.
      dns_name_t rel;
      dns_name_init(&rel, nullptr);
      dns_name_getlabelsequence(&n->name, 0, dns_name_countlabels(&n->name) - 1, &rel);
      umo_result_t result = dns_name_copy(&rel, name);
      if (result != UMO_R_SUCCESS) return result;
    } else {
      umo_result_t result = dns_name_copy(&n->name, name);
      if (result != UMO_R_SUCCESS) return result;
    }
  }
  // Reported once after first, last or a seek. It is not an error: node and name have been
  // delivered already, and the caller only has to take note of the origin.
  if (it->common.relative_names && it->new_origin) {
    it->new_origin = false;
    return DNS_R_NEWORIGIN;
  }
  return UMO_R_SUCCESS;
}

// Nothing to release, as no lock is held between calls.
umo_result_t dbiter_pause(dns_dbiterator_t *) { return UMO_R_SUCCESS; }

umo_result_t dbiter_origin(dns_dbiterator_t *i, dns_name_t *name) {
  return dns_name_copy(dns_rootname, name);
}

dns_dbiteratormethods_t dbiter_methods = {dbiter_destroy, dbiter_first,   dbiter_last,
                                          dbiter_seek,    dbiter_prev,    dbiter_next,
                                          dbiter_current, dbiter_pause,   dbiter_origin};

umo_result_t db_createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **ip) {
  cachedb *cdb = cdbof(db);
  umo_mem_t *mctx = cdb->common.mctx;
  dbiter *it = new (umo_mem_get(mctx, sizeof(dbiter))) dbiter();
  it->mctx = mctx;
  // A cache keeps NSEC3 owners as ordinary names: "NSEC3 names only" is empty.
  if ((options & DNS_DB_NSEC3ONLY) == 0) {
    for (shard &s : cdb->shards) {
      // The shards are copied one after another, so the snapshot is not a single moment of the
      // database: a name added meanwhile may or may not be in it.
      std::lock_guard<std::mutex> g(s.lock);
      foreach_node(s, [&](node *n) {
        if (n->data == nullptr) return;
        // Taken under the lock, before a cleaner could free a node without references.
        n->refs.fetch_add(1);
        it->nodes.push_back(n);
      });
    }
  }
  // Needs no lock, since the references keep the nodes in place and a node's name does not change
  // after creation.
  std::sort(it->nodes.begin(), it->nodes.end(),
            [](node *a, node *b) { return dns_name_compare(&a->name, &b->name) < 0; });
  it->common.magic = DNS_DBITERATOR_MAGIC;
  it->common.methods = &dbiter_methods;
  it->common.db = nullptr;
  db_attach(db, &it->common.db);
  it->common.relative_names = (options & DNS_DB_RELATIVENAMES) != 0;
  it->common.cleaning = false;
  *ip = &it->common;
  return UMO_R_SUCCESS;
}

// --- The rest of the interface -------------------------------------------------------------

bool db_false(dns_db_t *) { return false; }
unsigned int db_nodecount(dns_db_t *db) { return cdbof(db)->nodecount.load(); }
void db_overmem(dns_db_t *db, bool over) {
  cachedb *cdb = cdbof(db);
  cdb->overmem.store(over);
  // Has an effect only when a limit is set and exceeded; evict checks both.
  if (over) evict(cdb);
}
void db_settask(dns_db_t *, umo_task_t *) {}
umo_result_t db_getoriginnode(dns_db_t *, dns_dbnode_t **) { return UMO_R_NOTFOUND; }
umo_result_t db_getnsec3parameters(dns_db_t *, dns_dbversion_t *, uint8_t *, uint8_t *,
                                   uint16_t *, unsigned char *, size_t *) {
  return UMO_R_NOTFOUND;
}
umo_result_t db_setsigningtime(dns_db_t *, dns_rdataset_t *, umo_stdtime_t) {
  return UMO_R_NOTIMPLEMENTED;
}
umo_result_t db_getsigningtime(dns_db_t *, dns_rdataset_t *, dns_name_t *) {
  return UMO_R_NOTFOUND;
}
void db_resigned(dns_db_t *, dns_rdataset_t *, dns_dbversion_t *) {}
umo_result_t db_getsoaserial(dns_db_t *, dns_dbversion_t *, uint32_t *) { return UMO_R_NOTFOUND; }

// Filled in by position, so the order must follow dns_dbmethods_t. Several entries have the same
// signature, and the compiler would not notice if two of them were swapped.
dns_dbmethods_t cache_methods = {
    db_attach,
    db_detach,
    db_beginload,
    db_endload,
    db_currentversion,
    db_newversion,
    db_attachversion,
    db_closeversion,
    db_findnode,
    db_find,
    db_findzonecut,
    db_attachnode,
    db_detachnode,
    db_expirenode,
    db_printnode,
    db_createiterator,
    db_findrdataset,
    db_allrdatasets,
    db_addrdataset,
    db_subtractrdataset,
    db_deleterdataset,
    db_false,  // issecure
    db_nodecount,
    db_false,  // ispersistent
    db_overmem,
    db_settask,
    db_getoriginnode,
    db_transfernode,
    db_getnsec3parameters,
    db_findnode,  // findnsec3node: NSEC3 owners are ordinary names here
    db_setsigningtime,
    db_getsigningtime,
    db_resigned,
    db_false,  // isdnssec
    db_getsoaserial,
};

umo_result_t cache_create(umo_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                          dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                          void *driverarg, dns_db_t **dbp) {
  REQUIRE(type == dns_dbtype_cache);
  cachedb *cdb = new (umo_mem_get(mctx, sizeof(cachedb))) cachedb();
  cdb->common.mctx = nullptr;
  umo_mem_attach(mctx, &cdb->common.mctx);
  cdb->common.methods = &cache_methods;
  cdb->common.attributes = DNS_DBATTR_CACHE;
  cdb->common.rdclass = rdclass;
  dns_name_init(&cdb->common.origin, nullptr);
  umo_result_t result = dns_name_dupwithoffsets(origin, mctx, &cdb->common.origin);
  INSIST(result == UMO_R_SUCCESS);
  // The tables must not be empty when the first name arrives: with size 0 the mask in lookup would
  // select a bucket that does not exist.
  for (shard &s : cdb->shards) s.buckets.assign(kInitialBuckets, nullptr);
  cdb->common.impmagic = kImpMagic;
  // The magic numbers are set last, once the object is complete; cdbof accepts it from here on.
  cdb->common.magic = DNS_DB_MAGIC;
  *dbp = &cdb->common;
  return UMO_R_SUCCESS;
}

}  // namespace

void dns_cachedb_register(void) {
  static std::once_flag once;
  // Called for each cache made, possibly by several threads at once. call_once registers the
  // implementation a single time, and the others wait until that is done.
  std::call_once(once, [] { dns_db_setcacheimplementation(cache_create, nullptr); });
}

bool dns_cachedb_iscachedb(dns_db_t *db) {
  // Lets a caller ask first, since the functions below go through cdbof and treat a foreign
  // database as a programming error.
  return DNS_DB_VALID(db) && db->impmagic == kImpMagic;
}

unsigned int dns_cachedb_clean(dns_db_t *db, umo_stdtime_t now) {
  cachedb *cdb = cdbof(db);
  now = current_time(now);
  unsigned int dropped = 0;
  for (shard &s : cdb->shards) {
    // One shard is locked at a time, so finds in the other 15 go on during a sweep.
    std::lock_guard<std::mutex> g(s.lock);
    foreach_node(s, [&](node *n) {
      // Counts sets and not names, so a name with three expired sets adds 3. A node left empty
      // goes at the same time unless someone holds it.
      dropped += prune(cdb, s, n, [now](header *h) { return !alive(h, now); });
    });
  }
  return dropped;
}

void dns_cachedb_flush(dns_db_t *db) {
  cachedb *cdb = cdbof(db);
  for (shard &s : cdb->shards) {
    // Shards already done may fill again while later ones are flushed. Nodes still referenced stay
    // behind empty, and rdatasets already bound keep their data.
    std::lock_guard<std::mutex> g(s.lock);
    foreach_node(s, [&](node *n) { prune(cdb, s, n, [](header *) { return true; }); });
  }
}

void dns_cachedb_flushnode(dns_db_t *db, const dns_name_t *name, bool tree) {
  cachedb *cdb = cdbof(db);
  REQUIRE(DNS_NAME_VALID(name));
  // A single name is found through its hash in one shard. The hash says nothing about which names
  // lie below another, so with tree set every node has to be looked at.
  if (!tree) {
    unsigned int hash = dns_name_hash(name, false);
    shard &s = cdb->shards[shardof(hash)];
    std::lock_guard<std::mutex> g(s.lock);
    node *n = lookup(s, name, hash);
    if (n != nullptr) prune(cdb, s, n, [](header *) { return true; });
    return;
  }
  for (shard &s : cdb->shards) {
    std::lock_guard<std::mutex> g(s.lock);
    foreach_node(s, [&](node *n) {
      if (dns_name_issubdomain(&n->name, name)) prune(cdb, s, n, [](header *) { return true; });
    });
  }
}

void dns_cachedb_setmaxsize(dns_db_t *db, size_t size) {
  cachedb *cdb = cdbof(db);
  cdb->maxsize.store(size);
  // A lowered limit takes effect at once instead of waiting for the next addition.
  evict(cdb);
}

size_t dns_cachedb_getmaxsize(dns_db_t *db) { return cdbof(db)->maxsize.load(); }

// Leaves out entries that were dropped but are still bound to an rdataset, so the memory really
// held can be larger.
size_t dns_cachedb_inuse(dns_db_t *db) { return cdbof(db)->inuse.load(); }
