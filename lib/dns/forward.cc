// Forwarding table: domain -> forwarders and policy, answered for the closest
// enclosing domain. Entries are keyed by the case-folded wire form of the name;
// a lookup walks the name's suffixes from the longest down.
#include "name_internal.h"
#include <dns/forward.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/fixedname.h>
#include <dns/result.h>

namespace {
// Maps domain names to forwarder lists and finds the entry closest above a given name. Adding
// builds a complete entry before taking the write lock and then swaps it in, while lookups share
// the read lock and strip leading labels until a key matches. The table owns its entries: what a
// lookup hands out points into one, and lasts only until that name is replaced or deleted or the
// table is destroyed.
std::string key_of(const dns_name_t *name) { return dns__name_key(name); }

struct Entry {
  dns_fixedname_t name;
  dns_forwarders_t fwd;
};
}  // namespace

// mctx supplies the address copies only; the table and its entries come from new and go with
// delete.
struct dns_fwdtable {
  unsigned int magic = UMO_MAGIC('F', 'w', 'd', 'T');
  umo_mem_t *mctx = nullptr;
  std::shared_mutex lock;
  std::map<std::string, Entry *> table;
};

namespace {
void entry_free(umo_mem_t *mctx, Entry *e) {
  while (umo_sockaddr_t *sa = UMO_LIST_HEAD(e->fwd.addrs)) {
    // Unlinking reads the links stored inside sa, so it has to come before the memory is given
    // back.
    UMO_LIST_UNLINK(e->fwd.addrs, sa, link);
    umo_mem_put(mctx, sa, sizeof(*sa));
  }
  delete e;
}
}  // namespace

umo_result_t dns_fwdtable_create(umo_mem_t *mctx, dns_fwdtable_t **fwdtablep) {
  REQUIRE(mctx != nullptr && fwdtablep != nullptr && *fwdtablep == nullptr);
  auto *t = new dns_fwdtable;
  umo_mem_attach(mctx, &t->mctx);
  *fwdtablep = t;
  return UMO_R_SUCCESS;
}

// Takes no lock, so no other thread may still be using the table.
void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep) {
  REQUIRE(fwdtablep != nullptr && *fwdtablep != nullptr);
  dns_fwdtable_t *t = *fwdtablep;
  *fwdtablep = nullptr;
  for (auto &[k, e] : t->table) entry_free(t->mctx, e);
  t->magic = 0;
  // The pointer is saved because delete destroys the member, and the detach comes after the
  // entries have returned their addresses to the context.
  umo_mem_t *m = t->mctx;
  delete t;
  umo_mem_detach(&m);
}

// Copies the addresses, so the caller keeps its own list; a null list gives an entry with a policy
// and no forwarders. Adding a name again replaces its entry.
umo_result_t dns_fwdtable_add(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                              umo_sockaddrlist_t *addrs, dns_fwdpolicy_t policy) {
  REQUIRE(fwdtable != nullptr && name != nullptr);
  if (policy != dns_fwdpolicy_none && policy != dns_fwdpolicy_first &&
      policy != dns_fwdpolicy_only)
    return UMO_R_RANGE;
  auto *e = new Entry;
  dns_name_copy(name, dns_fixedname_init(&e->name));
  UMO_LIST_INIT(e->fwd.addrs);
  e->fwd.fwdpolicy = policy;
  if (addrs != nullptr) {
    for (umo_sockaddr_t *sa = UMO_LIST_HEAD(*addrs); sa != nullptr; sa = UMO_LIST_NEXT(sa, link)) {
      auto *c = static_cast<umo_sockaddr_t *>(umo_mem_get(fwdtable->mctx, sizeof(umo_sockaddr_t)));
      *c = *sa;
      // The struct copy brought along the links of the caller's list, which must be reset before
      // the copy joins another one.
      UMO_LINK_INIT(c, link);
      UMO_LIST_APPEND(e->fwd.addrs, c, link);
    }
  }
  std::unique_lock g(fwdtable->lock);
  // A new name gets a null slot here; for a known one the old entry is freed and its slot reused.
  Entry *&slot = fwdtable->table[key_of(name)];
  if (slot != nullptr) entry_free(fwdtable->mctx, slot);
  slot = e;
  return UMO_R_SUCCESS;
}

// Removes an exact match only; an entry for an enclosing domain is left alone.
umo_result_t dns_fwdtable_delete(dns_fwdtable_t *fwdtable, const dns_name_t *name) {
  REQUIRE(fwdtable != nullptr && name != nullptr);
  std::unique_lock g(fwdtable->lock);
  auto it = fwdtable->table.find(key_of(name));
  if (it == fwdtable->table.end()) return UMO_R_NOTFOUND;
  entry_free(fwdtable->mctx, it->second);
  fwdtable->table.erase(it);
  return UMO_R_SUCCESS;
}

umo_result_t dns_fwdtable_find2(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                dns_name_t *foundname, dns_forwarders_t **forwardersp) {
  REQUIRE(fwdtable != nullptr && name != nullptr && forwardersp != nullptr);
  std::shared_lock g(fwdtable->lock);
  if (fwdtable->table.empty()) return UMO_R_NOTFOUND;
  unsigned int n = dns_name_countlabels(name);
  for (unsigned int skip = 0; skip < n; skip++) {
    dns_name_t suffix;
    dns_name_init(&suffix, nullptr);
    dns_name_getlabelsequence(name, skip, n - skip, &suffix);
    auto it = fwdtable->table.find(key_of(&suffix));
    if (it == fwdtable->table.end()) continue;
    if (foundname != nullptr) dns_name_copy(dns_fixedname_name(&it->second->name), foundname);
    *forwardersp = &it->second->fwd;
    return skip == 0 ? UMO_R_SUCCESS : static_cast<umo_result_t>(DNS_R_PARTIALMATCH);
  }
  return UMO_R_NOTFOUND;
}

umo_result_t dns_fwdtable_find(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                               dns_forwarders_t **forwardersp) {
  return dns_fwdtable_find2(fwdtable, name, nullptr, forwardersp);
}
