// IP prefix tables: a path-compressed binary trie per address family. A node
// stands for a prefix (key bits and length); nodes that carry data are the
// prefixes added, the others only join two subtrees. Because a prefix that
// contains an address lies on that address's path from the root, a lookup is
// one walk down, keeping the data node with the smallest position seen.
#include <dns/iptable.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/acl.h>

// Going down a path, bits strictly increases. child[0] leads to keys whose bit number `bits`, the
// one just past this prefix, is 0, and child[1] to those where it is 1. A node without data has
// both children, because insert makes such a node only to join two subtrees. positive and position
// mean something only while hasdata is set.
struct dns_iptnode {
  uint8_t key[16];  // prefix bits, the rest zero
  unsigned int bits;
  bool hasdata;
  bool positive;
  unsigned int position;
  dns_iptnode *child[2];
};

namespace {

// The key is left-aligned, so an IPv4 address fills the first 4 bytes and the other 12 stay zero.
// family doubles as the index into the table's root array.
struct prefixkey {
  int family;  // 0 IPv4, 1 IPv6
  unsigned int maxbits;
  uint8_t key[16];
};

// The address as trie key bytes; false for a family without prefixes.
bool makekey(const umo_netaddr_t *na, prefixkey *k) {
  memset(k->key, 0, sizeof(k->key));
  if (na->family == AF_INET) {
    k->family = 0;
    k->maxbits = 32;
    memcpy(k->key, &na->type.in, 4);
    return true;
  }
  if (na->family == AF_INET6) {
    k->family = 1;
    k->maxbits = 128;
    memcpy(k->key, &na->type.in6, 16);
    return true;
  }
  return false;
}

// Clears all bits from number `bits` on. For 12 bits, byte 0 is kept, byte 1 is masked with 0xff
// << 4 = 0xf0, and bytes 2 to 15 become zero.
void maskkey(uint8_t *key, unsigned int bits) {
  for (unsigned int i = 0; i < 16; i++) {
    if (bits >= (i + 1) * 8) continue;
    if (bits <= i * 8) key[i] = 0;
    else key[i] &= uint8_t(0xff << (8 - (bits - i * 8)));
  }
}

// Bit 0 is the top bit of the first byte. n must stay below 128, the end of the key.
inline unsigned int bitat(const uint8_t *key, unsigned int n) {
  return (key[n / 8] >> (7 - n % 8)) & 1;
}

// Number of leading bits a and b share, at most limit.
unsigned int commonbits(const uint8_t *a, const uint8_t *b, unsigned int limit) {
  unsigned int n = 0;
  for (unsigned int i = 0; n < limit; i++) {
    uint8_t x = a[i] ^ b[i];
    if (x == 0) {
      n += 8;
      continue;
    }
    // clz counts over 32 bits, so 24 is taken off for a byte. For first bytes 10 and 11 the xor is
    // 1, clz gives 31, and the keys share 7 bits.
    n += unsigned(__builtin_clz(unsigned(x)) - 24);
    break;
  }
  return std::min(n, limit);
}

// Copies the whole key and then masks it, so a caller may pass a longer prefix's key, as insert
// does for a glue node.
dns_iptnode *newnode(umo_mem_t *mctx, const uint8_t *key, unsigned int bits) {
  auto *n = static_cast<dns_iptnode *>(umo_mem_get(mctx, sizeof(dns_iptnode)));
  memcpy(n->key, key, 16);
  maskkey(n->key, bits);
  n->bits = bits;
  n->hasdata = false;
  n->positive = false;
  n->position = 0;
  n->child[0] = n->child[1] = nullptr;
  return n;
}

void setdata(dns_iptable_t *tab, dns_iptnode *n, bool positive, unsigned int position) {
  if (n->hasdata) return;  // the earlier element keeps the prefix
  n->hasdata = true;
  n->positive = positive;
  n->position = position;
  tab->count++;
}

// Walks down by link rather than by node, so a new node can be put in place of whatever the link
// holds, the root included.
void insert(dns_iptable_t *tab, dns_iptnode **slot, const uint8_t *key, unsigned int bits,
            bool positive, unsigned int position) {
  for (;;) {
    dns_iptnode *n = *slot;
    if (n == nullptr) {
      *slot = newnode(tab->mctx, key, bits);
      setdata(tab, *slot, positive, position);
      return;
    }
    // Comparing no further than the shorter prefix leaves three cases: n contains the new prefix
    // or equals it, the new prefix contains n, or the two part ways before either ends.
    unsigned int c = commonbits(key, n->key, std::min(bits, n->bits));
    if (c == n->bits) {
      if (bits == n->bits) {
        setdata(tab, n, positive, position);
        return;
      }
      slot = &n->child[bitat(key, n->bits)];
      continue;
    }
    // The new prefix leaves n's path at bit c (c < n->bits).
    if (c == bits) {
      // The new prefix contains n, so it takes n's place and n moves below it, on the side given
      // by n's first bit past the new length.
      dns_iptnode *p = newnode(tab->mctx, key, bits);
      setdata(tab, p, positive, position);
      p->child[bitat(n->key, bits)] = n;
      *slot = p;
      return;
    }
    dns_iptnode *glue = newnode(tab->mctx, key, c);
    dns_iptnode *leaf = newnode(tab->mctx, key, bits);
    setdata(tab, leaf, positive, position);
    glue->child[bitat(n->key, c)] = n;
    glue->child[bitat(key, c)] = leaf;
    *slot = glue;
    return;
  }
}

// Recurses into one child and loops on the other. Since bits grows at each level, the depth cannot
// pass the address length.
void freenodes(umo_mem_t *mctx, dns_iptnode *n) {
  while (n != nullptr) {
    freenodes(mctx, n->child[0]);
    dns_iptnode *next = n->child[1];
    umo_mem_put(mctx, n, sizeof(*n));
    n = next;
  }
}

struct entry {
  umo_netaddr_t addr;
  unsigned int bits;
  bool positive;
  unsigned int position;
};

// Visits the nodes in key order, not in the order they were added, so a caller that needs
// positions in sequence has to sort.
void collect(const dns_iptnode *n, int family, std::vector<entry> *out) {
  for (; n != nullptr; n = n->child[1]) {
    if (n->hasdata) {
      entry e{};
      if (family == 0) {
        struct in_addr in;
        memcpy(&in, n->key, 4);
        umo_netaddr_fromin(&e.addr, &in);
      } else {
        struct in6_addr in6;
        memcpy(&in6, n->key, 16);
        umo_netaddr_fromin6(&e.addr, &in6);
      }
      e.bits = n->bits;
      e.positive = n->positive;
      e.position = n->position;
      out->push_back(e);
    }
    collect(n->child[0], family, out);
  }
}

}  // namespace

umo_result_t dns_iptable_create(umo_mem_t *mctx, dns_iptable_t **target) {
  REQUIRE(mctx != nullptr && target != nullptr && *target == nullptr);
  auto *tab = static_cast<dns_iptable_t *>(umo_mem_get(mctx, sizeof(dns_iptable_t)));
  tab->mctx = nullptr;
  umo_mem_attach(mctx, &tab->mctx);
  umo_refcount_init(&tab->refcount, 1);
  tab->root[0] = tab->root[1] = nullptr;
  tab->count = 0;
  tab->lastposition = 0;
  tab->owner = nullptr;
  tab->magic = DNS_IPTABLE_MAGIC;
  *target = tab;
  return UMO_R_SUCCESS;
}

void dns_iptable_attach(dns_iptable_t *source, dns_iptable_t **target) {
  REQUIRE(DNS_IPTABLE_VALID(source) && target != nullptr && *target == nullptr);
  umo_refcount_increment(&source->refcount, nullptr);
  *target = source;
}

// Clears the caller's pointer in any case. The nodes go only with the last reference, and the
// context is copied out first because the table's own memory is handed back to it.
void dns_iptable_detach(dns_iptable_t **tabp) {
  REQUIRE(tabp != nullptr && DNS_IPTABLE_VALID(*tabp));
  dns_iptable_t *tab = *tabp;
  *tabp = nullptr;
  unsigned int refs;
  umo_refcount_decrement(&tab->refcount, &refs);
  if (refs != 0) return;
  freenodes(tab->mctx, tab->root[0]);
  freenodes(tab->mctx, tab->root[1]);
  tab->magic = 0;
  umo_mem_t *mctx = tab->mctx;
  umo_mem_putanddetach(&mctx, tab, sizeof(*tab));
}

umo_result_t dns_iptable_addprefix2(dns_iptable_t *tab, const umo_netaddr_t *addr,
                                    unsigned int bits, umo_boolean_t positive,
                                    unsigned int position) {
  REQUIRE(DNS_IPTABLE_VALID(tab) && addr != nullptr && position > 0);
  prefixkey k;
  if (!makekey(addr, &k)) return UMO_R_FAMILYNOSUPPORT;
  if (bits > k.maxbits) return UMO_R_RANGE;
  maskkey(k.key, bits);
  insert(tab, &tab->root[k.family], k.key, bits, positive != 0, position);
  return UMO_R_SUCCESS;
}

// With an owner the call goes through the ACL, whose flag is a negation, hence the inverted
// argument. Without one the table numbers its prefixes itself, from lastposition + 1.
umo_result_t dns_iptable_addprefix(dns_iptable_t *tab, const umo_netaddr_t *addr,
                                   unsigned int bits, umo_boolean_t positive) {
  REQUIRE(DNS_IPTABLE_VALID(tab) && addr != nullptr);
  // An ACL's table grows with its element list, which numbers the prefix.
  if (tab->owner != nullptr) return dns_acl_addprefix(tab->owner, addr, bits, !positive);
  prefixkey k;
  if (!makekey(addr, &k)) return UMO_R_FAMILYNOSUPPORT;
  if (bits > k.maxbits) return UMO_R_RANGE;
  umo_result_t result = dns_iptable_addprefix2(tab, addr, bits, positive, tab->lastposition + 1);
  if (result == UMO_R_SUCCESS) tab->lastposition++;
  return result;
}

// Entries get new positions after those in tab. With pos false each comes in as negative; with pos
// true each keeps its sign. On failure the entries added so far stay.
umo_result_t dns_iptable_merge(dns_iptable_t *tab, const dns_iptable_t *source,
                               umo_boolean_t pos) {
  REQUIRE(DNS_IPTABLE_VALID(tab) && DNS_IPTABLE_VALID(source));
  std::vector<entry> entries;
  collect(source->root[0], 0, &entries);
  collect(source->root[1], 1, &entries);
  // The two families are collected one after the other in key order. Sorting by position restores
  // the order in which the source would match them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry &a, const entry &b) { return a.position < b.position; });
  for (const entry &e : entries) {
    umo_result_t result = dns_iptable_addprefix(tab, &e.addr, e.bits, pos && e.positive);
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

umo_boolean_t dns_iptable_search(const dns_iptable_t *tab, const umo_netaddr_t *addr,
                                 umo_boolean_t *positive, unsigned int *position) {
  REQUIRE(DNS_IPTABLE_VALID(tab) && addr != nullptr);
  prefixkey k;
  if (!makekey(addr, &k)) return UMO_FALSE;
  const dns_iptnode *best = nullptr;
  for (const dns_iptnode *n = tab->root[k.family]; n != nullptr;) {
    if (commonbits(k.key, n->key, n->bits) < n->bits) break;
    if (n->hasdata && (best == nullptr || n->position < best->position)) best = n;
    // A full-length node has nothing below it, and for IPv6 the next bit would lie outside the
    // 16-byte key.
    if (n->bits >= k.maxbits) break;
    n = n->child[bitat(k.key, n->bits)];
  }
  if (best == nullptr) return UMO_FALSE;
  if (positive != nullptr) *positive = best->positive ? UMO_TRUE : UMO_FALSE;
  if (position != nullptr) *position = best->position;
  return UMO_TRUE;
}
