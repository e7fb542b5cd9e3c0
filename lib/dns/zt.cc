// Zone tables. The zones live in a map ordered by the canonical key of their
// origin (labels from the root, each byte folded and shifted so that byte order is
// canonical order), guarded by a mutex for mounts and unmounts. Lookups read an
// immutable snapshot (a hash of keys) published after changes and rebuilt lazily by
// the first lookup that finds the table changed; a snapshot holds its own zone
// references and is released once no reader can still be in it.
#include <dns/zt.h>

#include <atomic>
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

namespace {

constexpr unsigned kZtMagic = UMO_MAGIC('Z', 'T', 'b', 'l');

dns_zt_zonemethods_t default_methods = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
std::mutex default_lock;

inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Canonical key of an absolute name into out (at least kMaxKey bytes); bounds[i] is
// the key length of the suffix with i + 1 labels below the root (at most 127 of them).
// Answers the key's length. The query path calls this on stack buffers, so a look-up
// allocates nothing.
constexpr size_t kMaxKey = 2 * DNS_NAME_MAXWIRE;
size_t makekey_into(const dns_name_t *name, char *out, unsigned *bounds, unsigned *nbounds) {
  unsigned off[128], n = 0, pos = 0;
  while (pos < name->length && name->ndata[pos] != 0) {
    off[n++] = pos;
    pos += name->ndata[pos] + 1u;
  }
  size_t len = 0;
  unsigned nb = 0;
  for (unsigned l = n; l-- > 0;) {
    const unsigned char *p = name->ndata + off[l];
    for (unsigned i = 1; i <= p[0]; i++) {
      unsigned char b = fold(p[i]);
      if (b < 0xFE) {
        out[len++] = char(b + 1);
      } else {
        out[len++] = char(0xFF);
        out[len++] = char(b - 0xFD);
      }
    }
    out[len++] = '\0';
    if (bounds != nullptr) bounds[nb++] = unsigned(len);
  }
  if (nbounds != nullptr) *nbounds = nb;
  return len;
}

std::string makekey(const dns_name_t *name) {
  char buf[kMaxKey];
  return std::string(buf, makekey_into(name, buf, nullptr, nullptr));
}

struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Snapshot {
  dns_zt_zonemethods_t methods;
  std::unordered_map<std::string, dns_zone_t *, SvHash, std::equal_to<>> zones;
};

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
  char key[kMaxKey];
  unsigned bounds[128], nbounds = 0;
  makekey_into(name, key, bounds, &nbounds);
  dns__rcu_enter();
  Snapshot *s = current(zt);
  umo_result_t result = UMO_R_NOTFOUND;
  // Longest suffix first; the root zone has the empty key.
  for (size_t i = nbounds + 1; i-- > 0;) {
    if (i == nbounds && (options & DNS_ZTFIND_NOEXACT)) continue;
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
