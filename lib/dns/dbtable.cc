// Database tables: databases by the canonical key of their origin under one
// mutex (a table is consulted rarely: built-in and special databases), with an
// optional default database.
#include <dns/dbtable.h>

#include <atomic>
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

namespace {
constexpr unsigned kMagic = UMO_MAGIC('D', 'B', '-', 'T');

std::string makekey(const dns_name_t *name, std::vector<unsigned> *bounds) {
  // A name of at most 255 octets has at most 127 labels before the root, so 128 offsets suffice.
  unsigned off[128], n = 0, pos = 0;
  while (pos < name->length && name->ndata[pos] != 0) {
    off[n++] = pos;
    pos += name->ndata[pos] + 1u;
  }
  std::string key;
  for (unsigned l = n; l-- > 0;) {
    const unsigned char *p = name->ndata + off[l];
    for (unsigned i = 1; i <= p[0]; i++) {
      unsigned char b = p[i];
      if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
      // Bytes move up by one to keep zero free as the label terminator. 0xFE and 0xFF would not
      // fit and become 0xFF 0x01 and 0xFF 0x02, which keeps the byte order.
      if (b < 0xFE) {
        key.push_back(char(b + 1));
      } else {
        key.push_back(char(0xFF));
        key.push_back(char(b - 0xFD));
      }
    }
    key.push_back('\0');
    if (bounds != nullptr) bounds->push_back(unsigned(key.size()));
  }
  return key;
}
}  // namespace

struct dns_dbtable {
  unsigned int magic;
  umo_mem_t *mctx;
  dns_rdataclass_t rdclass;
  std::atomic<unsigned> refs{1};
  std::mutex lock;
  // Each entry owns a reference to its database.
  std::map<std::string, dns_db_t *> dbs;
  dns_db_t *defaultdb = nullptr;
};

umo_result_t dns_dbtable_create(umo_mem_t *mctx, dns_rdataclass_t rdclass,
                                dns_dbtable_t **dbtablep) {
  REQUIRE(mctx != nullptr && dbtablep != nullptr && *dbtablep == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(dns_dbtable_t));
  // The memory comes from the context, so the object is constructed in place and later destroyed
  // by hand.
  auto *t = new (mem) dns_dbtable;
  t->magic = kMagic;
  t->mctx = nullptr;
  umo_mem_attach(mctx, &t->mctx);
  t->rdclass = rdclass;
  *dbtablep = t;
  return UMO_R_SUCCESS;
}

void dns_dbtable_attach(dns_dbtable_t *source, dns_dbtable_t **targetp) {
  REQUIRE(UMO_MAGIC_VALID(source, kMagic) && targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_dbtable_detach(dns_dbtable_t **dbtablep) {
  REQUIRE(dbtablep != nullptr && UMO_MAGIC_VALID(*dbtablep, kMagic));
  dns_dbtable_t *t = *dbtablep;
  *dbtablep = nullptr;
  // Only the caller that drops the last reference goes on, so the teardown needs no lock.
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (auto &e : t->dbs) dns_db_detach(&e.second);
  if (t->defaultdb != nullptr) dns_db_detach(&t->defaultdb);
  t->magic = 0;
  // Copied out because the destructor ends the life of the member, while the context is still
  // needed to free the block.
  umo_mem_t *mctx = t->mctx;
  t->~dns_dbtable();
  umo_mem_putanddetach(&mctx, t, sizeof(dns_dbtable_t));
}

// A second database with the same origin, ignoring case, gets UMO_R_EXISTS and no reference is
// taken.
umo_result_t dns_dbtable_add(dns_dbtable_t *dbtable, dns_db_t *db) {
  REQUIRE(UMO_MAGIC_VALID(dbtable, kMagic) && DNS_DB_VALID(db));
  REQUIRE(dns_db_class(db) == dbtable->rdclass);
  std::string key = makekey(dns_db_origin(db), nullptr);
  std::lock_guard<std::mutex> g(dbtable->lock);
  if (dbtable->dbs.count(key) != 0) return UMO_R_EXISTS;
  dns_db_t *d = nullptr;
  dns_db_attach(db, &d);
  dbtable->dbs.emplace(std::move(key), d);
  return UMO_R_SUCCESS;
}

void dns_dbtable_remove(dns_dbtable_t *dbtable, dns_db_t *db) {
  REQUIRE(UMO_MAGIC_VALID(dbtable, kMagic) && DNS_DB_VALID(db));
  std::string key = makekey(dns_db_origin(db), nullptr);
  dns_db_t *d = nullptr;
  {
    std::lock_guard<std::mutex> g(dbtable->lock);
    auto it = dbtable->dbs.find(key);
    // Another database registered under the same origin is left alone.
    if (it == dbtable->dbs.end() || it->second != db) return;
    d = it->second;
    dbtable->dbs.erase(it);
  }
  // Detached after the mutex is released, so any teardown by the last reference runs outside it.
  dns_db_detach(&d);
}

void dns_dbtable_adddefault(dns_dbtable_t *dbtable, dns_db_t *db) {
  REQUIRE(UMO_MAGIC_VALID(dbtable, kMagic) && DNS_DB_VALID(db));
  std::lock_guard<std::mutex> g(dbtable->lock);
  // A default is never replaced silently; the old one must be removed first.
  REQUIRE(dbtable->defaultdb == nullptr);
  dns_db_attach(db, &dbtable->defaultdb);
}

// Leaves *dbp null when no default is set, so callers must test it.
void dns_dbtable_getdefault(dns_dbtable_t *dbtable, dns_db_t **dbp) {
  REQUIRE(UMO_MAGIC_VALID(dbtable, kMagic) && dbp != nullptr && *dbp == nullptr);
  std::lock_guard<std::mutex> g(dbtable->lock);
  if (dbtable->defaultdb != nullptr) dns_db_attach(dbtable->defaultdb, dbp);
}

void dns_dbtable_removedefault(dns_dbtable_t *dbtable) {
  REQUIRE(UMO_MAGIC_VALID(dbtable, kMagic));
  dns_db_t *d = nullptr;
  {
    std::lock_guard<std::mutex> g(dbtable->lock);
    d = dbtable->defaultdb;
    dbtable->defaultdb = nullptr;
  }
  if (d != nullptr) dns_db_detach(&d);
}

umo_result_t dns_dbtable_find(dns_dbtable_t *dbtable, const dns_name_t *name,
                              unsigned int options, dns_db_t **dbp) {
  REQUIRE(UMO_MAGIC_VALID(dbtable, kMagic) && dbp != nullptr && *dbp == nullptr);
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  std::vector<unsigned> bounds;
  std::string key = makekey(name, &bounds);
  std::lock_guard<std::mutex> g(dbtable->lock);
  for (size_t i = bounds.size() + 1; i-- > 0;) {
    // Skips the name itself but not its ancestors. For the root that leaves just the default.
    if (i == bounds.size() && (options & DNS_DBTABLEFIND_NOEXACT)) continue;
    auto it = dbtable->dbs.find(key.substr(0, i == 0 ? 0 : bounds[i - 1]));
    if (it == dbtable->dbs.end()) continue;
    // Attached under the mutex, so a concurrent remove cannot drop the table's reference first.
    dns_db_attach(it->second, dbp);
    return i == bounds.size() ? umo_result_t(UMO_R_SUCCESS) : umo_result_t(DNS_R_PARTIALMATCH);
  }
  if (dbtable->defaultdb != nullptr) {
    dns_db_attach(dbtable->defaultdb, dbp);
    return DNS_R_PARTIALMATCH;
  }
  return UMO_R_NOTFOUND;
}
