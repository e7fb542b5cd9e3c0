// Peers: the settings of `server` statements, looked up by the address of the
// server being talked to (the longest matching prefix wins). Each setting keeps
// whether it was given, so callers can tell "off" from "not said".
#include <dns/peer.h>

#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/result.h>

// Holds per-server settings in reference-counted peers, and groups peers in a reference-counted
// list that is searched by address. A peer is created for an address and prefix, filled through
// its setters and added to a list, which takes its own reference; a lookup hands the caller
// another one to detach. Settings start out unset, and the getters report UMO_R_NOTFOUND until a
// value is given. Only the reference counts are atomic, so changes to settings or to the list need
// ordering by the callers.
struct dns_peer {
  unsigned int magic = DNS_PEER_MAGIC;
  umo_mem_t *mctx = nullptr;
  std::atomic<unsigned int> refs{1};
  umo_netaddr_t address{};
  unsigned int prefixlen = 0;
  std::optional<bool> bogus, provideixfr, requestixfr, requestnsid, supportedns;
  std::optional<uint16_t> udpsize, maxudp;
  std::optional<uint32_t> transfers;
  std::optional<dns_transfer_format_t> transferformat;
  // Owned by the peer: both the struct and the name's data are given back to mctx when the key is
  // replaced or the peer dies.
  dns_name_t *key = nullptr;
  std::optional<umo_sockaddr_t> transfersource, notifysource, querysource;
};

struct dns_peerlist {
  unsigned int magic = DNS_PEERLIST_MAGIC;
  umo_mem_t *mctx = nullptr;
  std::atomic<unsigned int> refs{1};
  // Holds one reference per entry, in the order added; that order decides between equal prefixes.
  std::vector<dns_peer_t *> peers;
};

umo_result_t dns_peerlist_new(umo_mem_t *mctx, dns_peerlist_t **listp) {
  REQUIRE(mctx != nullptr && listp != nullptr && *listp == nullptr);
  auto *l = new dns_peerlist;
  umo_mem_attach(mctx, &l->mctx);
  *listp = l;
  return UMO_R_SUCCESS;
}

void dns_peerlist_attach(dns_peerlist_t *source, dns_peerlist_t **targetp) {
  REQUIRE(source != nullptr && source->magic == DNS_PEERLIST_MAGIC);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1);
  *targetp = source;
}

void dns_peerlist_detach(dns_peerlist_t **listp) {
  REQUIRE(listp != nullptr && *listp != nullptr && (*listp)->magic == DNS_PEERLIST_MAGIC);
  dns_peerlist_t *l = *listp;
  *listp = nullptr;
  if (l->refs.fetch_sub(1) != 1) return;
  // Drops only the list's reference; a peer that a lookup handed out lives on until its holder
  // detaches it.
  for (dns_peer_t *p : l->peers) dns_peer_detach(&p);
  l->magic = 0;
  // The list's context reference is moved to a local because l is gone by the time it is released.
  umo_mem_t *m = l->mctx;
  delete l;
  umo_mem_detach(&m);
}

// The caller keeps its own reference and must still detach it. Duplicates are not looked for.
void dns_peerlist_addpeer(dns_peerlist_t *peers, dns_peer_t *peer) {
  REQUIRE(peers != nullptr && peers->magic == DNS_PEERLIST_MAGIC);
  dns_peer_t *p = nullptr;
  dns_peer_attach(peer, &p);
  peers->peers.push_back(p);
}

umo_result_t dns_peerlist_peerbyaddr(dns_peerlist_t *peers, const umo_netaddr_t *addr,
                                     dns_peer_t **peerp) {
  REQUIRE(peers != nullptr && peers->magic == DNS_PEERLIST_MAGIC);
  REQUIRE(addr != nullptr && peerp != nullptr && *peerp == nullptr);
  dns_peer_t *best = nullptr;
  for (dns_peer_t *p : peers->peers) {
    if (p->address.family != addr->family) continue;
    if (!umo_netaddr_eqprefix(&p->address, addr, p->prefixlen)) continue;
    // Strictly greater, so of two matches with the same length the one added first wins.
    if (best == nullptr || p->prefixlen > best->prefixlen) best = p;
  }
  if (best == nullptr) return UMO_R_NOTFOUND;
  dns_peer_attach(best, peerp);
  return UMO_R_SUCCESS;
}

umo_result_t dns_peerlist_peerbysockaddr(dns_peerlist_t *peers, const umo_sockaddr_t *addr,
                                         dns_peer_t **peerp) {
  umo_netaddr_t na;
  umo_netaddr_fromsockaddr(&na, addr);
  return dns_peerlist_peerbyaddr(peers, &na, peerp);
}

umo_result_t dns_peer_new(umo_mem_t *mctx, const umo_netaddr_t *addr, dns_peer_t **peerp) {
  REQUIRE(addr != nullptr);
  // A family other than IPv6 gets 32 here, but dns_peer_newprefix still refuses it unless it is
  // AF_INET.
  return dns_peer_newprefix(mctx, addr, addr->family == AF_INET6 ? 128 : 32, peerp);
}

umo_result_t dns_peer_newprefix(umo_mem_t *mctx, const umo_netaddr_t *addr,
                                unsigned int prefixlen, dns_peer_t **peerp) {
  REQUIRE(mctx != nullptr && addr != nullptr && peerp != nullptr && *peerp == nullptr);
  // 0 marks an unsupported family, which fails even with prefix length 0. An IPv4 prefix of 33 is
  // over its limit of 32 and fails the same way, before anything is allocated.
  unsigned int maxlen = addr->family == AF_INET6 ? 128 : addr->family == AF_INET ? 32 : 0;
  if (maxlen == 0 || prefixlen > maxlen) return UMO_R_RANGE;
  auto *p = new dns_peer;
  umo_mem_attach(mctx, &p->mctx);
  p->address = *addr;
  p->prefixlen = prefixlen;
  *peerp = p;
  return UMO_R_SUCCESS;
}

void dns_peer_attach(dns_peer_t *source, dns_peer_t **targetp) {
  REQUIRE(source != nullptr && source->magic == DNS_PEER_MAGIC);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1);
  *targetp = source;
}

void dns_peer_detach(dns_peer_t **peerp) {
  REQUIRE(peerp != nullptr && *peerp != nullptr && (*peerp)->magic == DNS_PEER_MAGIC);
  dns_peer_t *p = *peerp;
  *peerp = nullptr;
  if (p->refs.fetch_sub(1) != 1) return;
  // Must come before the delete, as it needs both the key pointer and the context held in p.
  if (p->key != nullptr) {
    dns_name_free(p->key, p->mctx);
    umo_mem_put(p->mctx, p->key, sizeof(dns_name_t));
  }
  p->magic = 0;
  umo_mem_t *m = p->mctx;
  delete p;
  umo_mem_detach(&m);
}

namespace {
template <class T> umo_result_t set(dns_peer_t *peer, std::optional<T> &slot, T v) {
  REQUIRE(peer != nullptr && peer->magic == DNS_PEER_MAGIC);
  slot = v;
  return UMO_R_SUCCESS;
}
// Leaves *out untouched when the setting was never given, so a caller can preload a default.
template <class T> umo_result_t get(dns_peer_t *peer, const std::optional<T> &slot, T *out) {
  REQUIRE(peer != nullptr && peer->magic == DNS_PEER_MAGIC && out != nullptr);
  if (!slot) return UMO_R_NOTFOUND;
  *out = *slot;
  return UMO_R_SUCCESS;
}
// A null address returns the setting to "not given".
umo_result_t setaddr(dns_peer_t *peer, std::optional<umo_sockaddr_t> &slot,
                     const umo_sockaddr_t *sa) {
  REQUIRE(peer != nullptr && peer->magic == DNS_PEER_MAGIC);
  if (sa == nullptr) slot.reset();
  else slot = *sa;
  return UMO_R_SUCCESS;
}
}  // namespace

// Makes a setter and getter pair for one field; the field argument picks the member, the name
// argument the function suffix.
#define PEER_BOOL(field, name)                                                              \
  umo_result_t dns_peer_set##name(dns_peer_t *peer, bool v) { return set(peer, peer->field, v); } \
  umo_result_t dns_peer_get##name(dns_peer_t *peer, bool *v) { return get(peer, peer->field, v); }
PEER_BOOL(bogus, bogus)
PEER_BOOL(provideixfr, provideixfr)
PEER_BOOL(requestixfr, requestixfr)
PEER_BOOL(requestnsid, requestnsid)
PEER_BOOL(supportedns, supportedns)
#undef PEER_BOOL

umo_result_t dns_peer_setudpsize(dns_peer_t *peer, uint16_t v) { return set(peer, peer->udpsize, v); }
umo_result_t dns_peer_getudpsize(dns_peer_t *peer, uint16_t *v) { return get(peer, peer->udpsize, v); }
umo_result_t dns_peer_setmaxudp(dns_peer_t *peer, uint16_t v) { return set(peer, peer->maxudp, v); }
umo_result_t dns_peer_getmaxudp(dns_peer_t *peer, uint16_t *v) { return get(peer, peer->maxudp, v); }
umo_result_t dns_peer_settransfers(dns_peer_t *peer, uint32_t v) {
  return set(peer, peer->transfers, v);
}
umo_result_t dns_peer_gettransfers(dns_peer_t *peer, uint32_t *v) {
  return get(peer, peer->transfers, v);
}
umo_result_t dns_peer_settransferformat(dns_peer_t *peer, dns_transfer_format_t v) {
  return set(peer, peer->transferformat, v);
}
umo_result_t dns_peer_gettransferformat(dns_peer_t *peer, dns_transfer_format_t *v) {
  return get(peer, peer->transferformat, v);
}

// Takes over the name in *keyval and nulls the caller's pointer. The struct and its data must come
// from the peer's own context, because they are later freed there. A null *keyval just removes the
// current key.
umo_result_t dns_peer_setkey(dns_peer_t *peer, dns_name_t **keyval) {
  REQUIRE(peer != nullptr && peer->magic == DNS_PEER_MAGIC && keyval != nullptr);
  if (peer->key != nullptr) {
    dns_name_free(peer->key, peer->mctx);
    umo_mem_put(peer->mctx, peer->key, sizeof(dns_name_t));
  }
  peer->key = *keyval;
  *keyval = nullptr;
  return UMO_R_SUCCESS;
}

umo_result_t dns_peer_setkeybycharp(dns_peer_t *peer, const char *keyval) {
  REQUIRE(peer != nullptr && peer->magic == DNS_PEER_MAGIC && keyval != nullptr);
  auto *n = static_cast<dns_name_t *>(umo_mem_get(peer->mctx, sizeof(dns_name_t)));
  dns_name_init(n, nullptr);
  umo_result_t r = dns_name_fromstring(n, keyval, 0, peer->mctx);
  // The peer's old key is still in place here, so a string that does not parse changes nothing.
  if (r != UMO_R_SUCCESS) {
    umo_mem_put(peer->mctx, n, sizeof(dns_name_t));
    return r;
  }
  return dns_peer_setkey(peer, &n);
}

// Lends the peer's own name rather than a copy: the caller must not free it, and it is valid only
// until the key is set again or the peer is destroyed.
umo_result_t dns_peer_getkey(dns_peer_t *peer, dns_name_t **retval) {
  REQUIRE(peer != nullptr && peer->magic == DNS_PEER_MAGIC && retval != nullptr);
  if (peer->key == nullptr) return UMO_R_NOTFOUND;
  *retval = peer->key;
  return UMO_R_SUCCESS;
}

#define PEER_ADDR(field)                                                                   \
  umo_result_t dns_peer_set##field(dns_peer_t *peer, const umo_sockaddr_t *sa) {            \
    return setaddr(peer, peer->field, sa);                                                  \
  }                                                                                         \
  umo_result_t dns_peer_get##field(dns_peer_t *peer, umo_sockaddr_t *sa) {                  \
    return get(peer, peer->field, sa);                                                      \
  }
PEER_ADDR(transfersource)
PEER_ADDR(notifysource)
PEER_ADDR(querysource)
#undef PEER_ADDR
