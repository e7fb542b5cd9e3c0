// Zone tables. The zones live in a map ordered by the canonical key of their
// origin (labels from the root, each byte folded and shifted so that byte order is
// canonical order), guarded by a mutex for mounts and unmounts. Lookups read an
// immutable snapshot (a hash of keys) published after changes and rebuilt lazily by
// the first lookup that finds the table changed; a snapshot holds its own zone
// references and is released once no reader can still be in it.
#include <dns/zt.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Canonical key of an absolute name into out (at least kKeyBuf bytes); bounds[i] is
// the key length of the suffix with i + 1 labels below the root (at most 127 of them).
// Answers the key's length. The query path calls this on stack buffers, so a look-up
// allocates nothing.
// With limit, only the key of the suffix of at most limit labels is built (bounds
// still tells the name's full label count through nbounds).
constexpr size_t kMaxKey = 2 * DNS_NAME_MAXWIRE;
constexpr size_t kKeyBuf = kMaxKey + 8;  // room for a last whole word
size_t makekey_into(const dns_name_t *name, char *out, unsigned *bounds, unsigned *nbounds,
                    unsigned limit = ~0u) {
  unsigned off[128], n = 0, pos = 0;
  while (pos < name->length && name->ndata[pos] != 0) {
    off[n++] = pos;
    pos += name->ndata[pos] + 1u;
  }
  size_t len = 0;
  unsigned nb = 0;
  unsigned stop = n > limit ? n - limit : 0;
  for (unsigned l = n; l-- > stop;) {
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
    if (bounds != nullptr) bounds[nb] = unsigned(len);
    nb++;
  }
  if (nbounds != nullptr) *nbounds = n;
  return len;
}

std::string makekey(const dns_name_t *name) {
  char buf[kKeyBuf];
  return std::string(buf, makekey_into(name, buf, nullptr, nullptr));
}

struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return size_t(dns__keyhash(s.data(), s.size())); }
};

// Label counts of the zone origins, so that a look-up hashes only the suffixes
// that can name a zone.
constexpr unsigned kDepthBits = 64;

struct Snapshot {
  dns_zt_zonemethods_t methods;
  std::unordered_map<std::string, dns_zone_t *, SvHash, std::equal_to<>> zones;
  uint64_t depths = 0;    // bit d: some origin has d labels below the root (d < 64)
  unsigned maxdepth = 0;  // the most labels of any origin
};

// Labels of a key (one terminating 0 per label; 0xFF escapes the next byte).
unsigned key_labels(const std::string &k) {
  unsigned n = 0;
  for (size_t i = 0; i < k.size(); i++) {
    if (k[i] == '\0')
      n++;
    else if (static_cast<unsigned char>(k[i]) == 0xFF)
      i++;
  }
  return n;
}

void snapshot_free(void *a, void *) {
  auto *s = static_cast<Snapshot *>(a);
  for (auto &e : s->zones) s->methods.detach(&e.second);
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
  s->zones.reserve(zt->zones.size());
  for (auto &e : zt->zones) {
    dns_zone_t *z = nullptr;
    zt->methods.attach(e.second, &z);
    s->zones.emplace(e.first, z);
    unsigned labels = key_labels(e.first);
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

umo_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                         dns_name_t *foundname, dns_zone_t **zonep) {
  REQUIRE(UMO_MAGIC_VALID(zt, kZtMagic));
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  char key[kKeyBuf];
  unsigned bounds[128], nbounds = 0;
  dns__rcu_enter();
  Snapshot *s = current(zt);
  makekey_into(name, key, bounds, &nbounds, s->maxdepth);
  umo_result_t result = UMO_R_NOTFOUND;
  // Longest suffix first; the root zone has the empty key.
  size_t top = nbounds < s->maxdepth ? nbounds : s->maxdepth;
  for (size_t i = top + 1; i-- > 0;) {
    if (i == nbounds && (options & DNS_ZTFIND_NOEXACT)) continue;
    if (i < kDepthBits - 1 && (s->depths & (uint64_t(1) << i)) == 0) continue;
    std::string_view k(key, i == 0 ? 0 : bounds[i - 1]);
    auto it = s->zones.find(k);
    if (it == s->zones.end()) continue;
    s->methods.attach(it->second, zonep);
    result = i == nbounds ? umo_result_t(UMO_R_SUCCESS) : umo_result_t(DNS_R_PARTIALMATCH);
    break;
  }
  dns__rcu_exit();
  if (*zonep != nullptr && foundname != nullptr) {
    const dns_name_t *origin = zt->methods.getorigin(*zonep);
    if (dns_name_copy(origin, foundname, nullptr) != UMO_R_SUCCESS) {
      zt->methods.detach(zonep);
      return UMO_R_NOSPACE;
    }
  }
  return result;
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
