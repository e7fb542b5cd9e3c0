// Zone tables. The zones live in a map ordered by the canonical key of their
// origin (labels from the root, each byte folded and shifted so that byte order is
// canonical order), guarded by a mutex for mounts and unmounts. Lookups read an
// immutable snapshot (a hash of the origins in lower-case wire form) published
// after changes and rebuilt lazily by the first lookup that finds the table
// changed; a snapshot holds its own zone references and is released once no reader
// can still be in it.
#include <dns/zt.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/result.h>

#include "name_internal.h"

namespace {

constexpr unsigned kZtMagic = UMO_MAGIC('Z', 'T', 'b', 'l');

dns_zt_zonemethods_t default_methods = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
std::mutex default_lock;

inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Canonical key of an absolute name into out (at least kKeyBuf bytes); answers the
// key's length.
constexpr size_t kMaxKey = 2 * DNS_NAME_MAXWIRE;
constexpr size_t kKeyBuf = kMaxKey + 8;  // room for a last whole word
size_t makekey_into(const dns_name_t *name, char *out) {
  unsigned off[128], n = 0, pos = 0;
  while (pos < name->length && name->ndata[pos] != 0) {
    off[n++] = pos;
    pos += name->ndata[pos] + 1u;
  }
  size_t len = 0;
  for (unsigned l = n; l-- > 0;) {
    const unsigned char *p = name->ndata + off[l];
    unsigned c = p[0];
    unsigned i = 1;
    while (i <= c) {
      unsigned rem = c + 1 - i;
      unsigned take = rem < 8 ? rem : 8;
      // A word of label bytes at once when it lies inside the name and holds no
      // 0xFE or 0xFF (those take two key bytes).
      if (off[l] + i + 8 <= name->length) {
        uint64_t w, e, folded;
        memcpy(&w, p + i, 8);
        if (rem < 8) w &= ~uint64_t(0) >> (64 - 8 * rem);
        if (dns__keyword(w, &e, &folded)) {
          memcpy(out + len, &e, 8);
          len += take;
          i += take;
          continue;
        }
      }
      for (unsigned stop = i + take; i < stop; i++) {
        unsigned char b = fold(p[i]);
        if (b < 0xFE) {
          out[len++] = char(b + 1);
        } else {
          out[len++] = char(0xFF);
          out[len++] = char(b - 0xFD);
        }
      }
    }
    out[len++] = '\0';
  }
  return len;
}

std::string makekey(const dns_name_t *name) {
  char buf[kKeyBuf];
  return std::string(buf, makekey_into(name, buf));
}

// Label counts of the zone origins, so that a look-up hashes only the suffixes
// that can name a zone.
constexpr unsigned kDepthBits = 64;

// The snapshot is keyed by the lower-case wire form of the origins: two names are
// equal (without case) exactly when those forms are equal, and the form of every
// suffix of a question name lies in the name itself, so a look-up folds the bytes
// of the suffixes it may try once and hashes them in place, building no key. The
// forms are stored zero-padded to whole words and compared a word at a time.
struct Entry {
  uint64_t hash = 0;
  dns_zone_t *zone = nullptr;  // nullptr: an empty slot
  uint32_t off = 0;            // the form is at Snapshot::forms + off (bytes)
  uint32_t len = 0;
};

struct Snapshot {
  dns_zt_zonemethods_t methods;
  std::vector<Entry> slots;  // open addressing, a power of two of them, at most half used
  size_t mask = 0;
  std::vector<uint64_t> forms;  // the origins' forms, each from a word boundary
  uint64_t depths = 0;          // bit d: some origin has d labels below the root (d < 64)
  unsigned maxdepth = 0;        // the most labels of any origin
};

inline uint64_t word_at(const unsigned char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

// The form a (len bytes, then zero bytes to the next whole word) equals e's.
inline bool form_equal(const Snapshot *s, const Entry &e, const unsigned char *a,
                       unsigned len) {
  const uint64_t *b = s->forms.data() + e.off / 8;
  for (unsigned i = 0; i < len; i += 8)
    if (word_at(a + i) != b[i / 8]) return false;
  return true;
}

// The zone whose origin has the form (a, len), a padded as form_equal wants it.
dns_zone_t *snapshot_get(const Snapshot *s, const unsigned char *a, unsigned len) {
  uint64_t h = dns__keyhash_wide(a, len);
  for (size_t i = h & s->mask;; i = (i + 1) & s->mask) {
    const Entry &e = s->slots[i];
    if (e.zone == nullptr) return nullptr;
    if (e.hash == h && e.len == len && form_equal(s, e, a, len)) return e.zone;
  }
}

void snapshot_free(void *a, void *) {
  auto *s = static_cast<Snapshot *>(a);
  for (Entry &e : s->slots)
    if (e.zone != nullptr) s->methods.detach(&e.zone);
  delete s;
}

}  // namespace

struct dns_zt {
  unsigned int magic;
  umo_mem_t *mctx;
  dns_rdataclass_t rdclass;
  dns_zt_zonemethods_t methods;
  std::atomic<unsigned> refs{1};
  std::mutex lock;
  std::map<std::string, dns_zone_t *> zones;  // the table's own references
  std::atomic<Snapshot *> snap{nullptr};
  std::atomic<bool> dirty{true};
};

namespace {

// Publishes a snapshot of the current zones (table lock held).
void publish(dns_zt_t *zt) {
  auto *s = new Snapshot;
  s->methods = zt->methods;
  size_t cap = 2;
  while (cap < 2 * zt->zones.size()) cap *= 2;
  s->slots.resize(cap);
  s->mask = cap - 1;
  for (auto &e : zt->zones) {
    dns_zone_t *z = nullptr;
    zt->methods.attach(e.second, &z);
    const dns_name_t *origin = zt->methods.getorigin(z);
    std::string form = dns__name_key(origin);
    Entry ent;
    ent.zone = z;
    ent.off = uint32_t(8 * s->forms.size());
    ent.len = uint32_t(form.size());
    s->forms.resize(s->forms.size() + (form.size() + 7) / 8, 0);
    memcpy(s->forms.data() + ent.off / 8, form.data(), form.size());
    ent.hash = dns__keyhash(form.data(), form.size());
    size_t i = ent.hash & s->mask;
    while (s->slots[i].zone != nullptr) i = (i + 1) & s->mask;
    s->slots[i] = ent;
    unsigned labels = dns_name_countlabels(origin) - 1;  // below the root
    if (labels > s->maxdepth) s->maxdepth = labels;
    // Bit 63 stands for 63 labels or more; those depths are always tried.
    s->depths |= uint64_t(1) << (labels < kDepthBits - 1 ? labels : kDepthBits - 1);
  }
  Snapshot *old = zt->snap.exchange(s, std::memory_order_acq_rel);
  zt->dirty.store(false, std::memory_order_release);
  if (old != nullptr) dns__rcu_retire(snapshot_free, old, nullptr);
}

Snapshot *current(dns_zt_t *zt) {
  if (zt->dirty.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(zt->lock);
    if (zt->dirty.load(std::memory_order_relaxed)) publish(zt);
  }
  return zt->snap.load(std::memory_order_acquire);
}

void zt_free(dns_zt_t *zt) {
  for (auto &e : zt->zones) zt->methods.detach(&e.second);
  zt->zones.clear();
  Snapshot *s = zt->snap.exchange(nullptr);
  if (s != nullptr) dns__rcu_retire(snapshot_free, s, nullptr);
  dns__rcu_poll();
  zt->magic = 0;
  umo_mem_t *mctx = zt->mctx;
  zt->~dns_zt();
  umo_mem_putanddetach(&mctx, zt, sizeof(dns_zt_t));
}

// Copies of the zones in canonical order, attached.
std::vector<dns_zone_t *> zonelist(dns_zt_t *zt) {
  std::vector<dns_zone_t *> out;
  std::lock_guard<std::mutex> g(zt->lock);
  for (auto &e : zt->zones) {
    dns_zone_t *z = nullptr;
    zt->methods.attach(e.second, &z);
    out.push_back(z);
  }
  return out;
}

}  // namespace

void dns_zt_setzonemethods(const dns_zt_zonemethods_t *methods) {
  REQUIRE(methods != nullptr && methods->attach != nullptr && methods->detach != nullptr &&
          methods->getorigin != nullptr);
  std::lock_guard<std::mutex> g(default_lock);
  default_methods = *methods;
}

umo_result_t dns_zt_create(umo_mem_t *mctx, dns_rdataclass_t rdclass, dns_zt_t **ztp) {
  dns_zt_zonemethods_t m;
  {
    std::lock_guard<std::mutex> g(default_lock);
    m = default_methods;
  }
  if (m.attach == nullptr) return UMO_R_NOTIMPLEMENTED;
  return dns_zt_create2(mctx, rdclass, &m, ztp);
}

umo_result_t dns_zt_create2(umo_mem_t *mctx, dns_rdataclass_t rdclass,
                            const dns_zt_zonemethods_t *methods, dns_zt_t **ztp) {
  REQUIRE(mctx != nullptr && ztp != nullptr && *ztp == nullptr);
  REQUIRE(methods != nullptr && methods->attach != nullptr && methods->detach != nullptr &&
          methods->getorigin != nullptr);
  void *mem = umo_mem_get(mctx, sizeof(dns_zt_t));
  auto *zt = new (mem) dns_zt;
  zt->magic = kZtMagic;
  zt->mctx = nullptr;
  umo_mem_attach(mctx, &zt->mctx);
  zt->rdclass = rdclass;
  zt->methods = *methods;
  *ztp = zt;
  return UMO_R_SUCCESS;
}

void dns_zt_attach(dns_zt_t *zt, dns_zt_t **ztp) {
  REQUIRE(UMO_MAGIC_VALID(zt, kZtMagic) && ztp != nullptr && *ztp == nullptr);
  zt->refs.fetch_add(1, std::memory_order_relaxed);
  *ztp = zt;
}

void dns_zt_detach(dns_zt_t **ztp) {
  REQUIRE(ztp != nullptr && UMO_MAGIC_VALID(*ztp, kZtMagic));
  dns_zt_t *zt = *ztp;
  *ztp = nullptr;
  if (zt->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) zt_free(zt);
}

void dns_zt_flushanddetach(dns_zt_t **ztp) {
  REQUIRE(ztp != nullptr && UMO_MAGIC_VALID(*ztp, kZtMagic));
  dns_zt_t *zt = *ztp;
  {
    std::lock_guard<std::mutex> g(zt->lock);
    for (auto &e : zt->zones) zt->methods.detach(&e.second);
    zt->zones.clear();
    zt->dirty.store(true, std::memory_order_release);
  }
  dns_zt_detach(ztp);
}

umo_result_t dns_zt_mount(dns_zt_t *zt, dns_zone_t *zone) {
  REQUIRE(UMO_MAGIC_VALID(zt, kZtMagic) && zone != nullptr);
  const dns_name_t *origin = zt->methods.getorigin(zone);
  REQUIRE(origin != nullptr && dns_name_isabsolute(origin));
  std::string key = makekey(origin);
  std::lock_guard<std::mutex> g(zt->lock);
  if (zt->zones.count(key) != 0) return UMO_R_EXISTS;
  dns_zone_t *z = nullptr;
  zt->methods.attach(zone, &z);
  zt->zones.emplace(std::move(key), z);
  zt->dirty.store(true, std::memory_order_release);
  return UMO_R_SUCCESS;
}

umo_result_t dns_zt_unmount(dns_zt_t *zt, dns_zone_t *zone) {
  REQUIRE(UMO_MAGIC_VALID(zt, kZtMagic) && zone != nullptr);
  std::string key = makekey(zt->methods.getorigin(zone));
  dns_zone_t *z = nullptr;
  {
    std::lock_guard<std::mutex> g(zt->lock);
    auto it = zt->zones.find(key);
    if (it == zt->zones.end() || it->second != zone) return UMO_R_NOTFOUND;
    z = it->second;
    zt->zones.erase(it);
    zt->dirty.store(true, std::memory_order_release);
  }
  zt->methods.detach(&z);
  return UMO_R_SUCCESS;
}

namespace {

// The zone of the absolute wire name d in s (inside a read-side section), or NULL;
// *exact tells whether its origin is the name itself.
inline dns_zone_t *snapshot_find(Snapshot *s, const unsigned char *d, unsigned int options,
                                 bool *exact) {
  // Label starts below the root; off[n] is the root label's.
  unsigned off[DNS_NAME_MAXLABELS], n = 0, pos = 0;
  while (d[pos] != 0) {
    off[n++] = pos;
    pos += d[pos] + 1u;
  }
  off[n] = pos;
  unsigned len = pos + 1;
  unsigned top = n < s->maxdepth ? n : s->maxdepth;
  // The lower-case form of the longest suffix that may be tried and a zero word
  // after it (form_equal reads whole words); every shorter suffix is its tail.
  unsigned char form[DNS_NAME_MAXWIRE + 8];
  // A word at a time, the last word overlapping the one before (its bytes fold
  // the same again); a suffix shorter than a word byte by byte.
  unsigned i = off[n - top];
  if (len - i >= 8) {
    for (; i + 8 < len; i += 8) {
      uint64_t w = dns__fold8(word_at(d + i));
      memcpy(form + i, &w, 8);
    }
    uint64_t w = dns__fold8(word_at(d + len - 8));
    memcpy(form + len - 8, &w, 8);
  } else {
    for (; i < len; i++) form[i] = fold(d[i]);
  }
  memset(form + len, 0, 8);
  // Longest suffix first; the root zone's form is the root label alone.
  for (unsigned k = top + 1; k-- > 0;) {
    if (k == n && (options & DNS_ZTFIND_NOEXACT)) continue;
    if (k < kDepthBits - 1 && (s->depths & (uint64_t(1) << k)) == 0) continue;
    unsigned at = off[n - k];
    dns_zone_t *z = snapshot_get(s, form + at, len - at);
    if (z == nullptr) continue;
    *exact = k == n;
    return z;
  }
  return nullptr;
}

// dns_zt_find and dns_zt_find2 (parkedp null for the first).
inline umo_result_t zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                            dns_name_t *foundname, dns_zone_t **zonep, dns_zone_t **parkedp) {
  REQUIRE(UMO_MAGIC_VALID(zt, kZtMagic));
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  umo_result_t result = UMO_R_NOTFOUND;
  dns__rcu_enter();
  Snapshot *s = current(zt);
  bool exact = false;
  if (dns_zone_t *z = snapshot_find(s, name->ndata, options, &exact); z != nullptr) {
    if (parkedp != nullptr && z == *parkedp) {
      *zonep = z;
      *parkedp = nullptr;
    } else {
      s->methods.attach(z, zonep);
    }
    result = exact ? umo_result_t(UMO_R_SUCCESS) : umo_result_t(DNS_R_PARTIALMATCH);
  }
  dns__rcu_exit();
  // Another zone or none: the parked one goes, outside the section (the last
  // reference of a zone may wait for a grace period as it frees the zone).
  if (parkedp != nullptr && *parkedp != nullptr) zt->methods.detach(parkedp);
  if (*zonep != nullptr && foundname != nullptr) {
    const dns_name_t *origin = zt->methods.getorigin(*zonep);
    if (dns_name_copy(origin, foundname, nullptr) != UMO_R_SUCCESS) {
      zt->methods.detach(zonep);
      return UMO_R_NOSPACE;
    }
  }
  return result;
}

}  // namespace

umo_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                         dns_name_t *foundname, dns_zone_t **zonep) {
  return zt_find(zt, name, options, foundname, zonep, nullptr);
}

umo_result_t dns_zt_find2(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                          dns_name_t *foundname, dns_zone_t **zonep, dns_zone_t **parkedp) {
  REQUIRE(parkedp != nullptr);
  return zt_find(zt, name, options, foundname, zonep, parkedp);
}

void dns_zt_prefetch(dns_zt_t *zt, const umo_region_t *names, unsigned int n) {
  REQUIRE(UMO_MAGIC_VALID(zt, kZtMagic) && n <= 32);
  if (n == 0) return;
  dns__rcu_enter();
  Snapshot *s = current(zt);
  if (s->methods.prefetch != nullptr) {
    // The zone of the first name not yet handed out takes every name at or below
    // its origin; a few rounds cover batches that span zones.
    uint32_t rest = n == 32 ? ~uint32_t(0) : (uint32_t(1) << n) - 1;
    for (int round = 0; rest != 0 && round < 4; round++) {
      unsigned i = unsigned(__builtin_ctz(rest));
      rest &= ~(uint32_t(1) << i);
      bool exact;
      if (dns_zone_t *z = snapshot_find(s, names[i].base, 0, &exact); z != nullptr)
        rest &= ~s->methods.prefetch(z, names, n, rest | (uint32_t(1) << i));
    }
  }
  dns__rcu_exit();
}

umo_result_t dns_zt_apply(dns_zt_t *zt, bool stop, dns_zt_zoneaction_t action, void *arg) {
  REQUIRE(UMO_MAGIC_VALID(zt, kZtMagic) && action != nullptr);
  std::vector<dns_zone_t *> zones = zonelist(zt);
  umo_result_t first = UMO_R_SUCCESS;
  for (dns_zone_t *&z : zones) {
    if (stop && first != UMO_R_SUCCESS) break;
    umo_result_t r = action(z, arg);
    if (r != UMO_R_SUCCESS && first == UMO_R_SUCCESS) first = r;
  }
  for (dns_zone_t *&z : zones) zt->methods.detach(&z);
  return first;
}

namespace {
struct LoadArg {
  umo_result_t (*fn)(dns_zone_t *);
};
umo_result_t run_load(dns_zone_t *zone, void *arg) {
  auto *a = static_cast<LoadArg *>(arg);
  if (a->fn == nullptr) return UMO_R_SUCCESS;
  umo_result_t r = a->fn(zone);
  // Up to date and continuing loads are successes.
  if (r == DNS_R_UPTODATE || r == DNS_R_CONTINUE) r = UMO_R_SUCCESS;
  return r;
}
struct FreezeArg {
  umo_result_t (*fn)(dns_zone_t *, bool);
  bool freeze;
};
umo_result_t run_freeze(dns_zone_t *zone, void *arg) {
  auto *a = static_cast<FreezeArg *>(arg);
  return a->fn == nullptr ? UMO_R_SUCCESS : a->fn(zone, a->freeze);
}
}  // namespace

umo_result_t dns_zt_load(dns_zt_t *zt, bool stop) {
  LoadArg a{zt->methods.load};
  return dns_zt_apply(zt, stop, run_load, &a);
}

umo_result_t dns_zt_loadnew(dns_zt_t *zt, bool stop) {
  LoadArg a{zt->methods.loadnew};
  return dns_zt_apply(zt, stop, run_load, &a);
}

umo_result_t dns_zt_freezezones(dns_zt_t *zt, bool freeze) {
  FreezeArg a{zt->methods.freeze, freeze};
  return dns_zt_apply(zt, false, run_freeze, &a);
}

unsigned int dns_zt_count(dns_zt_t *zt) {
  REQUIRE(UMO_MAGIC_VALID(zt, kZtMagic));
  std::lock_guard<std::mutex> g(zt->lock);
  return unsigned(zt->zones.size());
}
