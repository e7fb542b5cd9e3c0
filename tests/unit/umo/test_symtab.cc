// Symbol tables: types, case folding, the three define policies, undefine and
// the undefine action (which owns the keys), across growth of the table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <umo/mem.h>
#include <umo/result.h>
#include <umo/symtab.h>

namespace {

// Runs a symbol table through its define policies, type matching, case rules and growth, using a
// fixture that reduces lookups to plain ints. Keys are heap copies: a successful define hands the
// copy to the table, and freekey, the undefine action, notes it in dropped_t and frees it when the
// entry goes. A refused define leaves the copy with the helper, which frees it itself. The dropped
// lists therefore show which entry left the table and let the tests count the keys handed back.
struct dropped_t {
  std::vector<std::string> keys;
  std::vector<int> values;
};

// Copies the key into the log before freeing it; type is appended after a slash, so "Key" of type
// 1 is logged as "Key/1".
void freekey(char *key, unsigned int type, umo_symvalue_t value, void *arg) {
  auto *d = static_cast<dropped_t *>(arg);
  d->keys.push_back(std::string(key) + "/" + std::to_string(type));
  d->values.push_back(value.as_integer);
  free(key);
}

umo_symvalue_t ival(int i) {
  umo_symvalue_t v;
  v.as_integer = i;
  return v;
}

class SymtabTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS); }
  // The table goes before the memory context it was created from, and while dropped still exists,
  // since destroying it calls freekey.
  void TearDown() override {
    if (t != nullptr) umo_symtab_destroy(&t);
    umo_mem_destroy(&mctx);
  }
  umo_result_t define(const char *key, unsigned int type, int v, umo_symexists_t policy) {
    char *k = strdup(key);
    umo_result_t r = umo_symtab_define(t, k, type, ival(v), policy);
    if (r != UMO_R_SUCCESS) free(k);  // not taken: still ours
    return r;
  }
  // Returns -1 for any failed lookup, so the tests store values that are not negative.
  int lookup(const char *key, unsigned int type) {
    umo_symvalue_t v;
    if (umo_symtab_lookup(t, key, type, &v) != UMO_R_SUCCESS) return -1;
    return v.as_integer;
  }
  umo_mem_t *mctx = nullptr;
  umo_symtab_t *t = nullptr;
  dropped_t dropped;
};

TEST_F(SymtabTest, PoliciesTypesAndUndefine) {
  ASSERT_EQ(umo_symtab_create(mctx, 3, freekey, &dropped, UMO_FALSE, &t), UMO_R_SUCCESS);
  EXPECT_EQ(define("Key", 1, 10, umo_symexists_reject), UMO_R_SUCCESS);
  EXPECT_EQ(define("key", 1, 11, umo_symexists_reject), UMO_R_EXISTS);  // case folded
  EXPECT_EQ(define("KEY", 2, 20, umo_symexists_reject), UMO_R_SUCCESS);  // other type
  EXPECT_EQ(lookup("kEy", 1), 10);
  EXPECT_EQ(lookup("key", 2), 20);
  EXPECT_EQ(lookup("key", 3), -1);
  EXPECT_NE(lookup("key", 0), -1);  // any type
  EXPECT_EQ(lookup("other", 0), -1);
  EXPECT_EQ(umo_symtab_lookup(t, "other", 0, nullptr), UMO_R_NOTFOUND);

  EXPECT_EQ(define("key", 1, 12, umo_symexists_replace), UMO_R_SUCCESS);
  ASSERT_EQ(dropped.keys.size(), 1u);
  // The old entry's own spelling comes back, not the "key" that replaced it.
  EXPECT_EQ(dropped.keys[0], "Key/1");
  EXPECT_EQ(dropped.values[0], 10);
  EXPECT_EQ(lookup("key", 1), 12);

  EXPECT_EQ(define("key", 1, 13, umo_symexists_add), UMO_R_SUCCESS);
  EXPECT_EQ(lookup("key", 1), 13);  // newest first
  EXPECT_EQ(umo_symtab_count(t), 3u);
  EXPECT_EQ(umo_symtab_undefine(t, "key", 1), UMO_R_SUCCESS);
  EXPECT_EQ(lookup("key", 1), 12);  // the older one shows again
  // Type 0 matches any type: the entries left are 12 (type 1) and 20 (type 2), so two calls
  // succeed and the third finds nothing.
  EXPECT_EQ(umo_symtab_undefine(t, "KEY", 0), UMO_R_SUCCESS);
  EXPECT_EQ(umo_symtab_undefine(t, "KEY", 0), UMO_R_SUCCESS);
  EXPECT_EQ(umo_symtab_undefine(t, "KEY", 0), UMO_R_NOTFOUND);
  EXPECT_EQ(umo_symtab_count(t), 0u);
  // One key from the replace and three from undefines; the rejected "key" was freed by define and
  // is not logged.
  EXPECT_EQ(dropped.keys.size(), 4u);
}

TEST_F(SymtabTest, CaseSensitiveAndGrowthKeepEverything) {
  ASSERT_EQ(umo_symtab_create(mctx, 1, freekey, &dropped, UMO_TRUE, &t), UMO_R_SUCCESS);
  EXPECT_EQ(define("Name", 1, 1, umo_symexists_reject), UMO_R_SUCCESS);
  EXPECT_EQ(define("name", 1, 2, umo_symexists_reject), UMO_R_SUCCESS);
  EXPECT_EQ(lookup("Name", 1), 1);
  EXPECT_EQ(lookup("name", 1), 2);
  EXPECT_EQ(lookup("NAME", 1), -1);
  // Shadowed entries keep their order while the table grows.
  EXPECT_EQ(define("dup", 1, 100, umo_symexists_add), UMO_R_SUCCESS);
  EXPECT_EQ(define("dup", 1, 101, umo_symexists_add), UMO_R_SUCCESS);
  for (int i = 0; i < 500; i++)
    ASSERT_EQ(define(("k" + std::to_string(i)).c_str(), 1, i, umo_symexists_reject), UMO_R_SUCCESS);
  for (int i = 0; i < 500; i++) ASSERT_EQ(lookup(("k" + std::to_string(i)).c_str(), 1), i);
  EXPECT_EQ(lookup("dup", 1), 101);
  // "Name", "name", two "dup" and 500 numbered keys.
  EXPECT_EQ(umo_symtab_count(t), 504u);
  umo_symtab_destroy(&t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(dropped.keys.size(), 504u);  // every key handed back (ASan checks the frees)
}

}  // namespace
