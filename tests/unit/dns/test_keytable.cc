// Key tables: adding keys (duplicates, trusted over managed), finding by name,
// algorithm and tag, walking the keys of a name, the deepest anchor above a
// name, deleting names and single keys (the name stays marked secure), key
// nodes that outlive their removal, and the dump text.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

// Runs each test on a fresh key table with its own memory context and a started crypto library.
// Tests make keys with key() or copy(), hand them to the table with dns_keytable_add, which takes
// over the key and nulls the caller's pointer, then check the table through key nodes, the secure
// flag, the count or its text. A key node returned by a find is a reference, and the tests give it
// back with dns_keytable_detachkeynode. Names made by name() stay alive until the fixture goes, so
// they can be written inside a call.
class Keytable : public ::testing::Test {
 protected:
  // The memory context comes first because the crypto library and the table are both created from
  // it.
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
    ASSERT_EQ(dns_keytable_create(mctx, &kt), UMO_R_SUCCESS);
  }
  // Undoes SetUp in reverse, so the table lets go of its keys while the crypto library still runs.
  // The null check serves tests that detach kt themselves.
  void TearDown() override {
    if (kt != nullptr) dns_keytable_detach(&kt);
    dst_lib_destroy();
    umo_mem_destroy(&mctx);
  }

  const dns_name_t *name(const char *text) {
    // Each name has its own heap block, so growing the vector never moves a name that an earlier
    // call returned.
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_init(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS);
    return n;
  }

  // A new public key of owner (ownership goes to whoever adds it).
  dst_key_t *key(const char *owner, unsigned int alg = DST_ALG_ED25519) {
    dst_key_t *k = nullptr;
    // Ed25519 has one fixed key size, so 0 is passed for it; another algorithm gets 1024 bits.
    EXPECT_EQ(dst_key_generate(name(owner), alg, alg == DST_ALG_ED25519 ? 0 : 1024, 0, 257, 3,
                               dns_rdataclass_in, mctx, &k),
              UMO_R_SUCCESS);
    return k;
  }
  // A second, separate copy of the same key (as a reload would read it).
  dst_key_t *copy(dst_key_t *k) {
    // Writes the key in DNS form and parses it back into a new object. The owner is passed
    // separately because that form does not contain it. The caller still owns k, and also owns the
    // result.
    unsigned char buf[DST_KEY_MAXSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_todns(k, &b), UMO_R_SUCCESS);
    dst_key_t *out = nullptr;
    EXPECT_EQ(dst_key_fromdns(dst_key_name(k), dns_rdataclass_in, &b, mctx, &out), UMO_R_SUCCESS);
    return out;
  }

  std::string text() {
    char buf[4096];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_keytable_totext(kt, &b), UMO_R_SUCCESS);
    // The length comes from b.used, so the text needs no terminator.
    return std::string(buf, b.used);
  }

  umo_mem_t *mctx = nullptr;
  dns_keytable_t *kt = nullptr;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
};

TEST_F(Keytable, AddFindAndWalk) {
  dst_key_t *k1 = key("example.");
  dst_key_t *k2 = key("example.");
  dst_key_t *dup = copy(k1);
  // The tags are read now because the adds below null both pointers.
  dns_keytag_t tag1 = dst_key_id(k1), tag2 = dst_key_id(k2);
  ASSERT_EQ(dns_keytable_add(kt, true, &k1), UMO_R_SUCCESS);
  EXPECT_EQ(k1, nullptr);
  ASSERT_EQ(dns_keytable_add(kt, true, &k2), UMO_R_SUCCESS);
  // The same key again (as trusted): not added twice, and now trusted.
  ASSERT_EQ(dns_keytable_add(kt, false, &dup), UMO_R_SUCCESS);
  // The table takes the passed key even when it already holds an equal one, so the caller has
  // nothing to free.
  EXPECT_EQ(dup, nullptr);
  // Three adds, one of them a duplicate, leave two keys.
  EXPECT_EQ(dns_keytable_count(kt), 2u);

  dns_keynode_t *n = nullptr;
  // The upper-case name shows that matching ignores case. The walk starts at k1, which the
  // duplicate add turned from managed to trusted, and goes on to k2, which stays managed.
  ASSERT_EQ(dns_keytable_find(kt, name("EXAMPLE."), &n), UMO_R_SUCCESS);
  EXPECT_EQ(dst_key_id(dns_keynode_key(n)), tag1);
  EXPECT_FALSE(dns_keynode_managed(n));
  dns_keynode_t *next = nullptr;
  ASSERT_EQ(dns_keytable_nextkeynode(kt, n, &next), UMO_R_SUCCESS);
  EXPECT_EQ(dst_key_id(dns_keynode_key(next)), tag2);
  EXPECT_TRUE(dns_keynode_managed(next));
  dns_keynode_t *none = nullptr;
  EXPECT_EQ(dns_keytable_nextkeynode(kt, next, &none), UMO_R_NOMORE);
  // This walk wants another node with the same algorithm and tag as n. Only k2 follows, with a
  // different tag, so nothing is found, although the plain walk above did step to it.
  EXPECT_EQ(dns_keytable_findnextkeynode(kt, n, &none), UMO_R_NOTFOUND);
  dns_keytable_detachkeynode(kt, &next);
  dns_keytable_detachkeynode(kt, &n);
  EXPECT_EQ(n, nullptr);

  ASSERT_EQ(dns_keytable_findkeynode(kt, name("example."), DST_ALG_ED25519, tag2, &n),
            UMO_R_SUCCESS);
  EXPECT_EQ(dst_key_id(dns_keynode_key(n)), tag2);
  dns_keytable_detachkeynode(kt, &n);
  // The name exists but has no key of this algorithm, hence a partial match. An absent name, as in
  // the next call, gives not found.
  EXPECT_EQ(dns_keytable_findkeynode(kt, name("example."), DST_ALG_RSASHA256, tag2, &n),
            DNS_R_PARTIALMATCH);
  EXPECT_EQ(dns_keytable_findkeynode(kt, name("other."), DST_ALG_ED25519, tag2, &n),
            UMO_R_NOTFOUND);
  EXPECT_EQ(dns_keytable_find(kt, name("www.example."), &n), UMO_R_NOTFOUND);
  EXPECT_EQ(n, nullptr);
}

TEST_F(Keytable, DeepestMatchAndSecureDomains) {
  dst_key_t *k = key("example.");
  ASSERT_EQ(dns_keytable_add(kt, false, &k), UMO_R_SUCCESS);
  k = key("sub.example.");
  ASSERT_EQ(dns_keytable_add(kt, false, &k), UMO_R_SUCCESS);
  // A name marked secure without any key must count as an anchor in both look-ups below.
  ASSERT_EQ(dns_keytable_marksecure(kt, name("island.")), UMO_R_SUCCESS);

  struct {
    // Matching goes by whole labels: a.b.SUB.example. climbs two labels to sub.example., while
    // xsub.example. only shares trailing letters with it and falls through to example.
    const char *name;
    const char *deepest;  // nullptr: none
  } cases[] = {
      {"example.", "example."},         {"www.example.", "example."},
      {"sub.example.", "sub.example."}, {"a.b.SUB.example.", "sub.example."},
      {"xsub.example.", "example."},    {"island.", "island."},
      {"x.island.", "island."},         {"org.", nullptr},
      {".", nullptr},                   {"example.org.", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dns_fixedname_t f;
    dns_name_t *found = dns_fixedname_init(&f);
    umo_result_t r = dns_keytable_finddeepestmatch(kt, name(c.name), found);
    bool secure = false;
    // The call succeeds even with no anchor above the name; the answer is in the flag, which must
    // be true exactly when a deepest match exists.
    ASSERT_EQ(dns_keytable_issecuredomain(kt, name(c.name), &secure), UMO_R_SUCCESS);
    if (c.deepest == nullptr) {
      EXPECT_EQ(r, UMO_R_NOTFOUND);
      EXPECT_FALSE(secure);
    } else {
      ASSERT_EQ(r, UMO_R_SUCCESS);
      EXPECT_TRUE(dns_name_equal(found, name(c.deepest)));
      EXPECT_TRUE(secure);
    }
  }
  // A root anchor covers everything.
  k = key(".");
  // example.org. was insecure in the loop above, so the change comes from this key alone.
  ASSERT_EQ(dns_keytable_add(kt, true, &k), UMO_R_SUCCESS);
  bool secure = false;
  ASSERT_EQ(dns_keytable_issecuredomain(kt, name("example.org."), &secure), UMO_R_SUCCESS);
  EXPECT_TRUE(secure);
}

TEST_F(Keytable, DeleteKeepsHeldNodesAndMarksSecure) {
  dst_key_t *k1 = key("example.");
  // A separate object with equal content: the deletes below must match by key data, not by
  // pointer. They do not take it over, so the test frees it at the end.
  dst_key_t *other = copy(k1);
  ASSERT_EQ(dns_keytable_add(kt, true, &k1), UMO_R_SUCCESS);

  dns_keynode_t *held = nullptr;
  ASSERT_EQ(dns_keytable_find(kt, name("example."), &held), UMO_R_SUCCESS);
  // Removing the last key leaves the name secure without a key.
  ASSERT_EQ(dns_keytable_deletekeynode(kt, other), UMO_R_SUCCESS);
  // The name still has a node, but no key that matches any more.
  EXPECT_EQ(dns_keytable_deletekeynode(kt, other), UMO_R_NOTFOUND);
  // The held node still has its key.
  ASSERT_NE(dns_keynode_key(held), nullptr);
  EXPECT_TRUE(dns_name_equal(dst_key_name(dns_keynode_key(held)), name("example.")));
  dns_keytable_detachkeynode(kt, &held);

  dns_keynode_t *n = nullptr;
  ASSERT_EQ(dns_keytable_find(kt, name("example."), &n), UMO_R_SUCCESS);
  // The find succeeds with a null key, so callers must check the key before using it.
  EXPECT_EQ(dns_keynode_key(n), nullptr);
  dns_keytable_detachkeynode(kt, &n);
  bool secure = false;
  ASSERT_EQ(dns_keytable_issecuredomain(kt, name("www.example."), &secure), UMO_R_SUCCESS);
  EXPECT_TRUE(secure);

  // A new key replaces the marker.
  dst_key_t *k2 = key("example.");
  ASSERT_EQ(dns_keytable_add(kt, false, &k2), UMO_R_SUCCESS);
  // The new key takes the marker's place; had the marker stayed beside it, the count would be 2.
  EXPECT_EQ(dns_keytable_count(kt), 1u);
  ASSERT_EQ(dns_keytable_find(kt, name("example."), &n), UMO_R_SUCCESS);
  EXPECT_NE(dns_keynode_key(n), nullptr);
  dns_keytable_detachkeynode(kt, &n);

  // Deleting by name also drops the secure state, unlike deleting the last key. The names below it
  // then lose their anchor.
  ASSERT_EQ(dns_keytable_delete(kt, name("Example.")), UMO_R_SUCCESS);
  EXPECT_EQ(dns_keytable_delete(kt, name("example.")), UMO_R_NOTFOUND);
  ASSERT_EQ(dns_keytable_issecuredomain(kt, name("www.example."), &secure), UMO_R_SUCCESS);
  EXPECT_FALSE(secure);
  dst_key_free(&other);
}

TEST_F(Keytable, DumpText) {
  dst_key_t *b = key("b.example.");
  dst_key_t *a = key("a.example.");
  // Built before the adds, which take the keys away.
  std::string ta = "a.example./ED25519/" + std::to_string(dst_key_id(a));
  std::string tb = "b.example./ED25519/" + std::to_string(dst_key_id(b));
  // Added in the order b, a, example. so that the expected text cannot come from insertion order.
  ASSERT_EQ(dns_keytable_add(kt, false, &b), UMO_R_SUCCESS);
  ASSERT_EQ(dns_keytable_add(kt, true, &a), UMO_R_SUCCESS);
  ASSERT_EQ(dns_keytable_marksecure(kt, name("example.")), UMO_R_SUCCESS);
  // Canonical order: example. before a.example. before b.example.
  EXPECT_EQ(text(), "example. ; secure (no key)\n" + ta + " ; managed\n" + tb + " ; trusted\n");

  char small[8];
  umo_buffer_t sb;
  umo_buffer_init(&sb, small, sizeof(small));
  EXPECT_EQ(dns_keytable_totext(kt, &sb), UMO_R_NOSPACE);
  // Eight bytes cannot hold even the first line, and a failed dump must leave no partial text in
  // the buffer.
  EXPECT_EQ(sb.used, 0u);

  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(dns_keytable_dump(kt, f), UMO_R_SUCCESS);
  // Reading starts at the file position, which the dump left at the end.
  rewind(f);
  char fb[4096];
  size_t n = fread(fb, 1, sizeof(fb), f);
  fclose(f);
  EXPECT_EQ(std::string(fb, n), text());
}

TEST_F(Keytable, AttachKeepsTableAlive) {
  dns_keytable_t *other = nullptr;
  dns_keytable_attach(kt, &other);
  dst_key_t *k = key("example.");
  // Added through kt but counted through other below, which shows that both pointers lead to one
  // table.
  ASSERT_EQ(dns_keytable_add(kt, false, &k), UMO_R_SUCCESS);
  dns_keytable_detach(&kt);
  EXPECT_EQ(kt, nullptr);
  EXPECT_EQ(dns_keytable_count(other), 1u);
  // This drops the last reference; TearDown skips its own detach because kt is already null.
  dns_keytable_detach(&other);
}

}  // namespace
