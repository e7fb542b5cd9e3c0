// Key tables: trust anchors by name. A table is small (a few anchors per view)
// but read on every validation, so names are kept by their lower-cased wire form
// in a hash map: finding the deepest anchor above a name is one lookup per label
// of the name. Key nodes are reference counted so that a validator holding one
// is unaffected when the key zone replaces the anchors under it.
#include <dns/keytable.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/fixedname.h>
#include <dns/rcode.h>
#include <dns/result.h>

// Keeps trust anchors in a hash map from a lower-cased wire name to a list of reference-counted
// nodes. A list holds one node per public key, or a single node without a key that marks the name
// secure. Changes take the table's lock exclusively, while searches share it and return nodes with
// an extra reference. A caller walks the keys at a name by starting with find or findkeynode,
// passing the node it holds to nextkeynode or findnextkeynode, and giving back what it got through
// detachkeynode. Tables and nodes are counted apart, so a held node can outlive its table.
struct dns_keynode {
  unsigned int magic;
  std::atomic<unsigned int> refs;
  umo_mem_t *mctx;
  dst_key_t *key;  // NULL: the name is only marked secure
  // Cleared when the same key is added again as unmanaged; a later managed add does not set it
  // back.
  bool managed;
  // Lets next_after find the list from the node alone, which also works for a marker that has no
  // key.
  std::string owner;  // lower-cased wire form of the name it is filed under
};

namespace {

// An entry that stays in the map has at least one node: deletekeynode puts a marker in place of
// the last key, and delete drops the whole entry.
struct entry {
  std::vector<dns_keynode_t *> nodes;
};

}  // namespace

struct dns_keytable {
  unsigned int magic;
  umo_mem_t *mctx;
  std::atomic<unsigned int> refs;
  std::shared_mutex lock;
  std::unordered_map<std::string, entry> names;
};

namespace {

std::string namekey(const dns_name_t *name) {
  umo_region_t r;
  dns_name_toregion(name, &r);
  std::string s(reinterpret_cast<const char *>(r.base), r.length);
  // Label lengths are at most 63, so only label bytes fall in 'A'..'Z'.
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The name viewed over a key string (valid while the string lives).
void keyname(const std::string &k, dns_name_t *name, unsigned char *offsets) {
  dns_name_init(name, offsets);
  umo_region_t r;
  r.base = reinterpret_cast<unsigned char *>(const_cast<char *>(k.data()));
  r.length = static_cast<unsigned int>(k.size());
  dns_name_fromregion(name, &r);
}

// Takes key over without a copy. The initial reference belongs to the list the node is put into.
dns_keynode_t *node_new(umo_mem_t *mctx, dst_key_t *key, bool managed, const std::string &owner) {
  auto *n = new dns_keynode_t;
  n->magic = DNS_KEYNODE_MAGIC;
  n->refs.store(1, std::memory_order_relaxed);
  n->mctx = mctx;
  n->key = key;
  n->managed = managed;
  n->owner = owner;
  return n;
}

void node_unref(dns_keynode_t *n) {
  // Acquire-release ordering makes what other threads did with the node before dropping their
  // references visible to the thread that frees it.
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (n->key != nullptr) dst_key_free(&n->key);
  n->magic = 0;
  delete n;
}

dns_keynode_t *node_ref(dns_keynode_t *n) {
  n->refs.fetch_add(1, std::memory_order_relaxed);
  return n;
}

bool node_matches(const dns_keynode_t *n, dns_secalg_t alg, dns_keytag_t tag) {
  return n->key != nullptr && dst_key_alg(n->key) == alg && dst_key_id(n->key) == tag;
}

}  // namespace

umo_result_t dns_keytable_create(umo_mem_t *mctx, dns_keytable_t **keytablep) {
  REQUIRE(mctx != nullptr && keytablep != nullptr && *keytablep == nullptr);
  auto *kt = new dns_keytable_t;
  kt->magic = DNS_KEYTABLE_MAGIC;
  kt->mctx = nullptr;
  umo_mem_attach(mctx, &kt->mctx);
  kt->refs.store(1, std::memory_order_relaxed);
  *keytablep = kt;
  return UMO_R_SUCCESS;
}

void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp) {
  REQUIRE(UMO_MAGIC_VALID(source, DNS_KEYTABLE_MAGIC));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

// The last detach empties the table without its lock, as no holder is left to compete for it. It
// drops the list's reference on the nodes, and those still held elsewhere stay alive.
void dns_keytable_detach(dns_keytable_t **keytablep) {
  REQUIRE(keytablep != nullptr);
  dns_keytable_t *kt = *keytablep;
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  *keytablep = nullptr;
  if (kt->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (auto &[k, e] : kt->names)
    for (auto *n : e.nodes) node_unref(n);
  kt->names.clear();
  kt->magic = 0;
  // Saved before the delete, since the memory context has to be released after the table that
  // pointed to it.
  umo_mem_t *mctx = kt->mctx;
  delete kt;
  umo_mem_detach(&mctx);
}

// The key is taken over in both outcomes: it goes into a new node, or is freed when the name has
// the same public key. A duplicate with managed false turns the stored node into an unmanaged one.
umo_result_t dns_keytable_add(dns_keytable_t *kt, bool managed, dst_key_t **keyp) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(keyp != nullptr && *keyp != nullptr);
  dst_key_t *key = *keyp;
  *keyp = nullptr;
  std::string k = namekey(dst_key_name(key));
  std::unique_lock guard(kt->lock);
  entry &e = kt->names[k];
  // A name only marked secure gets its first key in place of the marker.
  if (e.nodes.size() == 1 && e.nodes[0]->key == nullptr) {
    // Anyone holding the marker keeps it. With the marker gone, the loop below meets nodes that
    // have a key and can compare them without a null test.
    node_unref(e.nodes[0]);
    e.nodes.clear();
  }
  for (auto *n : e.nodes) {
    if (dst_key_pubcompare(n->key, key, false)) {
      if (!managed) n->managed = false;
      dst_key_free(&key);
      return UMO_R_SUCCESS;
    }
  }
  e.nodes.push_back(node_new(kt->mctx, key, managed, k));
  return UMO_R_SUCCESS;
}

umo_result_t dns_keytable_marksecure(dns_keytable_t *kt, const dns_name_t *name) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  std::string k = namekey(name);
  std::unique_lock guard(kt->lock);
  entry &e = kt->names[k];
  if (e.nodes.empty()) e.nodes.push_back(node_new(kt->mctx, nullptr, true, k));
  return UMO_R_SUCCESS;
}

// Removes the name with its keys or marker, so it stops being an anchor. deletekeynode, in
// contrast, leaves a marker behind.
umo_result_t dns_keytable_delete(dns_keytable_t *kt, const dns_name_t *keyname) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  std::unique_lock guard(kt->lock);
  auto it = kt->names.find(namekey(keyname));
  if (it == kt->names.end()) return UMO_R_NOTFOUND;
  for (auto *n : it->second.nodes) node_unref(n);
  kt->names.erase(it);
  return UMO_R_SUCCESS;
}

umo_result_t dns_keytable_deletekeynode(dns_keytable_t *kt, dst_key_t *dstkey) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(dstkey != nullptr);
  std::string k = namekey(dst_key_name(dstkey));
  std::unique_lock guard(kt->lock);
  auto it = kt->names.find(k);
  if (it == kt->names.end()) return UMO_R_NOTFOUND;
  auto &nodes = it->second.nodes;
  for (auto n = nodes.begin(); n != nodes.end(); ++n) {
    if ((*n)->key != nullptr && dst_key_pubcompare((*n)->key, dstkey, false)) {
      node_unref(*n);
      nodes.erase(n);
      // The name must stay secure after losing its last key. Without the marker finddeepestmatch
      // would pass it by, and names below could count as not secure.
      if (nodes.empty()) nodes.push_back(node_new(kt->mctx, nullptr, true, k));
      return UMO_R_SUCCESS;
    }
  }
  return UMO_R_NOTFOUND;
}

// Matches the exact name, not one above it. The node returned may be a marker, for which
// dns_keynode_key gives null.
umo_result_t dns_keytable_find(dns_keytable_t *kt, const dns_name_t *keyname,
                               dns_keynode_t **keynodep) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(keynodep != nullptr && *keynodep == nullptr);
  std::shared_lock guard(kt->lock);
  auto it = kt->names.find(namekey(keyname));
  if (it == kt->names.end() || it->second.nodes.empty()) return UMO_R_NOTFOUND;
  *keynodep = node_ref(it->second.nodes.front());
  return UMO_R_SUCCESS;
}

umo_result_t dns_keytable_findkeynode(dns_keytable_t *kt, const dns_name_t *name,
                                      dns_secalg_t algorithm, dns_keytag_t tag,
                                      dns_keynode_t **keynodep) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(keynodep != nullptr && *keynodep == nullptr);
  std::shared_lock guard(kt->lock);
  auto it = kt->names.find(namekey(name));
  if (it == kt->names.end()) return UMO_R_NOTFOUND;
  for (auto *n : it->second.nodes) {
    if (node_matches(n, algorithm, tag)) {
      *keynodep = node_ref(n);
      return UMO_R_SUCCESS;
    }
  }
  // The name is known but has no key with this algorithm and tag, or is just a marker.
  return DNS_R_PARTIALMATCH;
}

namespace {

// Position of node in its name's list, or -1 when it left the table.
template <typename Pred>
umo_result_t next_after(dns_keytable_t *kt, dns_keynode_t *node, dns_keynode_t **nextp,
                        Pred pred, umo_result_t none) {
  std::shared_lock guard(kt->lock);
  // The node may have left the table since the caller got it. Its owner is still readable through
  // the caller's reference, and a node that is no longer in the list ends the walk, even if other
  // keys remain.
  auto it = kt->names.find(node->owner);
  if (it == kt->names.end()) return none;
  auto &nodes = it->second.nodes;
  auto pos = std::find(nodes.begin(), nodes.end(), node);
  if (pos == nodes.end()) return none;
  for (++pos; pos != nodes.end(); ++pos) {
    if (pred(*pos)) {
      *nextp = node_ref(*pos);
      return UMO_R_SUCCESS;
    }
  }
  return none;
}

}  // namespace

umo_result_t dns_keytable_nextkeynode(dns_keytable_t *kt, dns_keynode_t *keynode,
                                      dns_keynode_t **nextnodep) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(UMO_MAGIC_VALID(keynode, DNS_KEYNODE_MAGIC));
  REQUIRE(nextnodep != nullptr && *nextnodep == nullptr);
  return next_after(kt, keynode, nextnodep, [](dns_keynode_t *) { return true; },
                    UMO_R_NOMORE);
}

umo_result_t dns_keytable_findnextkeynode(dns_keytable_t *kt, dns_keynode_t *keynode,
                                          dns_keynode_t **nextnodep) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(UMO_MAGIC_VALID(keynode, DNS_KEYNODE_MAGIC));
  REQUIRE(nextnodep != nullptr && *nextnodep == nullptr);
  if (keynode->key == nullptr) return UMO_R_NOTFOUND;
  dns_secalg_t alg = static_cast<dns_secalg_t>(dst_key_alg(keynode->key));
  dns_keytag_t tag = dst_key_id(keynode->key);
  return next_after(kt, keynode, nextnodep,
                    [&](dns_keynode_t *n) { return node_matches(n, alg, tag); },
                    UMO_R_NOTFOUND);
}

umo_result_t dns_keytable_finddeepestmatch(dns_keytable_t *kt, const dns_name_t *name,
                                           dns_name_t *foundname) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(foundname != nullptr);
  std::string k = namekey(name);
  std::shared_lock guard(kt->lock);
  if (kt->names.empty()) return UMO_R_NOTFOUND;
  // Walk suffixes from the full name up to the root: each step drops one label.
  size_t off = 0;
  while (off < k.size()) {
    auto it = kt->names.find(k.substr(off));
    if (it != kt->names.end() && !it->second.nodes.empty()) {
      dns_name_t n;
      unsigned char offsets[DNS_NAME_MAXLABELS];
      keyname(it->first, &n, offsets);
      // The copy is made under the lock because n is just a view of the map's key. The caller gets
      // the name in lower case.
      return dns_name_copy(&n, foundname);
    }
    unsigned int len = static_cast<unsigned char>(k[off]);
    if (len == 0) break;
    off += len + 1;
  }
  return UMO_R_NOTFOUND;
}

umo_result_t dns_keytable_issecuredomain(dns_keytable_t *kt, const dns_name_t *name,
                                         bool *wantdnssecp) {
  REQUIRE(wantdnssecp != nullptr);
  dns_fixedname_t f;
  dns_name_t *found = dns_fixedname_init(&f);
  umo_result_t r = dns_keytable_finddeepestmatch(kt, name, found);
  // Finding no anchor is a normal answer, false with success. Other failures are passed on and
  // leave wantdnssecp as it was.
  if (r == UMO_R_SUCCESS) {
    *wantdnssecp = true;
  } else if (r == UMO_R_NOTFOUND) {
    *wantdnssecp = false;
  } else {
    return r;
  }
  return UMO_R_SUCCESS;
}

void dns_keytable_attachkeynode(dns_keytable_t *kt, dns_keynode_t *source, dns_keynode_t **target) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(UMO_MAGIC_VALID(source, DNS_KEYNODE_MAGIC));
  REQUIRE(target != nullptr && *target == nullptr);
  *target = node_ref(source);
}

void dns_keytable_detachkeynode(dns_keytable_t *kt, dns_keynode_t **keynodep) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(keynodep != nullptr && UMO_MAGIC_VALID(*keynodep, DNS_KEYNODE_MAGIC));
  dns_keynode_t *n = *keynodep;
  *keynodep = nullptr;
  node_unref(n);
}

// The key stays the node's property, usable while the caller holds the node.
dst_key_t *dns_keynode_key(dns_keynode_t *keynode) {
  REQUIRE(UMO_MAGIC_VALID(keynode, DNS_KEYNODE_MAGIC));
  return keynode->key;
}

bool dns_keynode_managed(dns_keynode_t *keynode) {
  REQUIRE(UMO_MAGIC_VALID(keynode, DNS_KEYNODE_MAGIC));
  return keynode->managed;
}

// Counts nodes, not names: a name with two keys and a marked name give 3.
unsigned int dns_keytable_count(dns_keytable_t *kt) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  std::shared_lock guard(kt->lock);
  unsigned int n = 0;
  for (auto &[k, e] : kt->names) n += static_cast<unsigned int>(e.nodes.size());
  return n;
}

namespace {

std::string table_text(dns_keytable_t *kt) {
  std::shared_lock guard(kt->lock);
  std::vector<const std::string *> keys;
  keys.reserve(kt->names.size());
  for (auto &[k, e] : kt->names)
    if (!e.nodes.empty()) keys.push_back(&k);
  // Sorting makes the text independent of the map's hash order. The pointers stay good because the
  // shared lock keeps out changes to the map.
  std::sort(keys.begin(), keys.end(), [](const std::string *a, const std::string *b) {
    dns_name_t na, nb;
    unsigned char oa[DNS_NAME_MAXLABELS], ob[DNS_NAME_MAXLABELS];
    keyname(*a, &na, oa);
    keyname(*b, &nb, ob);
    return dns_name_compare(&na, &nb) < 0;
  });
  std::string out;
  for (const std::string *k : keys) {
    for (dns_keynode_t *n : kt->names.at(*k).nodes) {
      char buf[DNS_NAME_FORMATSIZE + 64];
      if (n->key == nullptr) {
        dns_name_t nm;
        unsigned char off[DNS_NAME_MAXLABELS];
        keyname(*k, &nm, off);
        dns_name_format(&nm, buf, sizeof(buf));
        out += buf;
        out += " ; secure (no key)\n";
      } else {
        dns_name_format(dst_key_name(n->key), buf, sizeof(buf));
        out += buf;
        char alg[32];
        dns_secalg_format(static_cast<dns_secalg_t>(dst_key_alg(n->key)), alg, sizeof(alg));
        out += "/";
        out += alg;
        out += "/" + std::to_string(dst_key_id(n->key));
        out += n->managed ? " ; managed\n" : " ; trusted\n";
      }
    }
  }
  return out;
}

}  // namespace

umo_result_t dns_keytable_dump(dns_keytable_t *kt, FILE *fp) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  REQUIRE(fp != nullptr);
  // Built in full first, so the table's lock is not held during the write.
  std::string text = table_text(kt);
  if (!text.empty() && fwrite(text.data(), 1, text.size(), fp) != text.size())
    return UMO_R_FAILURE;
  return UMO_R_SUCCESS;
}

umo_result_t dns_keytable_totext(dns_keytable_t *kt, umo_buffer_t *buffer) {
  REQUIRE(UMO_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC));
  std::string text = table_text(kt);
  if (umo_buffer_availablelength(buffer) < text.size()) return UMO_R_NOSPACE;
  umo_buffer_putmem(buffer, reinterpret_cast<const unsigned char *>(text.data()),
                    static_cast<unsigned int>(text.size()));
  return UMO_R_SUCCESS;
}
