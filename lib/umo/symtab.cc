// Symbol tables: chained hashing with the newest entry first in its chain, so
// the "add" policy shadows older entries of the same key. The bucket array
// doubles when the table holds more than three entries per bucket.
#include <umo/symtab.h>

#include <strings.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/mem.h>

#define SYMTAB_MAGIC UMO_MAGIC('S', 'y', 'm', 'T')

namespace {
// One definition. key is the caller's pointer, not a copy, so the text must stay alive and
// unchanged until the entry is dropped; hash is kept so grow need not read the key again.
struct elt {
  char *key;
  unsigned int type;
  umo_symvalue_t value;
  unsigned int hash;
  elt *next;
};
}  // namespace

struct umo_symtab {
  unsigned int magic;
  umo_mem_t *mctx;
  unsigned int size;
  unsigned int count;
  elt **table;
  // Called, when set, for an entry that leaves by undefine, replace or destroy, which is where a
  // key's or value's storage can be released.
  umo_symtabaction_t undefine_action;
  void *undefine_arg;
  bool case_sensitive;
};

namespace {

bool valid(const umo_symtab_t *t) { return UMO_MAGIC_VALID(t, SYMTAB_MAGIC); }

unsigned int hash(const char *key, bool case_sensitive) {
  // FNV-1a over the (folded) bytes.
  unsigned int h = 2166136261u;
  for (const unsigned char *p = (const unsigned char *)key; *p != '\0'; p++) {
    unsigned char c = *p;
    // The folding must agree with strcasecmp in same(): keys that compare equal have to hash
    // alike, or find would look in the wrong bucket.
    if (!case_sensitive && c >= 'A' && c <= 'Z') c = (unsigned char)(c + 32);
    h = (h ^ c) * 16777619u;
  }
  return h;
}

bool same(const umo_symtab_t *t, const elt *e, const char *key, unsigned int h,
          unsigned int type) {
  // Type 0 matches an entry of whichever type. Comparing the stored hashes first spares the string
  // compare for nearly all other keys in the chain.
  if (e->hash != h || (type != 0 && e->type != type)) return false;
  return t->case_sensitive ? strcmp(e->key, key) == 0 : strcasecmp(e->key, key) == 0;
}

// The link that points at the first matching entry, or NULL.
elt **find(umo_symtab_t *t, const char *key, unsigned int h, unsigned int type) {
  // Handing back the link rather than the entry lets drop unlink it with one store, without a
  // second walk and with no special case for the head of a chain.
  for (elt **pp = &t->table[h % t->size]; *pp != nullptr; pp = &(*pp)->next)
    if (same(t, *pp, key, h, type)) return pp;
  return nullptr;
}

elt **new_table(umo_mem_t *mctx, unsigned int size) {
  elt **table = (elt **)umo_mem_get(mctx, size * sizeof(elt *));
  for (unsigned int i = 0; i < size; i++) table[i] = nullptr;
  return table;
}

void grow(umo_symtab_t *t) {
  if (t->size > (1u << 28)) return;
  unsigned int size = t->size * 2;
  elt **table = new_table(t->mctx, size);
  // Walk each chain from its oldest entry so the newest stays first.
  for (unsigned int i = 0; i < t->size; i++) {
    // Reversing and then pushing at the head keeps the order: C, B, A becomes A, B, C, and pushing
    // those gives C, B, A. An old bucket i feeds only i and i + t->size, so no two old chains mix.
    elt *rev = nullptr;
    for (elt *e = t->table[i], *next; e != nullptr; e = next) {
      next = e->next;
      e->next = rev;
      rev = e;
    }
    for (elt *e = rev, *next; e != nullptr; e = next) {
      next = e->next;
      e->next = table[e->hash % size];
      table[e->hash % size] = e;
    }
  }
  umo_mem_put(t->mctx, t->table, t->size * sizeof(elt *));
  t->table = table;
  t->size = size;
}

void drop(umo_symtab_t *t, elt **pp) {
  elt *e = *pp;
  *pp = e->next;
  t->count--;
  // The entry is already off its chain and out of count when the action runs, but its memory is
  // still held, so e->key and e->value can be read.
  if (t->undefine_action != nullptr) t->undefine_action(e->key, e->type, e->value, t->undefine_arg);
  umo_mem_put(t->mctx, e, sizeof(elt));
}

}  // namespace

umo_result_t umo_symtab_create(umo_mem_t *mctx, unsigned int size,
                               umo_symtabaction_t undefine_action, void *undefine_arg,
                               umo_boolean_t case_sensitive, umo_symtab_t **symtabp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(size > 0);
  REQUIRE(symtabp != nullptr && *symtabp == nullptr);
  umo_symtab_t *t = (umo_symtab_t *)umo_mem_get(mctx, sizeof(umo_symtab_t));
  if (t == nullptr) return UMO_R_NOMEMORY;
  t->mctx = nullptr;
  umo_mem_attach(mctx, &t->mctx);
  t->size = size;
  t->count = 0;
  t->table = new_table(mctx, size);
  t->undefine_action = undefine_action;
  t->undefine_arg = undefine_arg;
  t->case_sensitive = case_sensitive != 0;
  t->magic = SYMTAB_MAGIC;
  *symtabp = t;
  return UMO_R_SUCCESS;
}

void umo_symtab_destroy(umo_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && valid(*symtabp));
  umo_symtab_t *t = *symtabp;
  *symtabp = nullptr;
  // Each drop puts the next entry at the head, so the inner loop ends with an empty bucket.
  for (unsigned int i = 0; i < t->size; i++)
    while (t->table[i] != nullptr) drop(t, &t->table[i]);
  umo_mem_put(t->mctx, t->table, t->size * sizeof(elt *));
  t->magic = 0;
  umo_mem_t *mctx = t->mctx;
  umo_mem_putanddetach(&mctx, t, sizeof(umo_symtab_t));
}

umo_result_t umo_symtab_lookup(umo_symtab_t *symtab, const char *key, unsigned int type,
                               umo_symvalue_t *value) {
  REQUIRE(valid(symtab));
  REQUIRE(key != nullptr);
  elt **pp = find(symtab, key, hash(key, symtab->case_sensitive), type);
  if (pp == nullptr) return UMO_R_NOTFOUND;
  if (value != nullptr) *value = (*pp)->value;
  return UMO_R_SUCCESS;
}

umo_result_t umo_symtab_define(umo_symtab_t *symtab, const char *key, unsigned int type,
                               umo_symvalue_t value, umo_symexists_t exists_policy) {
  REQUIRE(valid(symtab));
  REQUIRE(key != nullptr);
  // 0 is the wildcard of same(), so no entry may carry it.
  REQUIRE(type != 0);
  REQUIRE(exists_policy == umo_symexists_reject || exists_policy == umo_symexists_replace ||
          exists_policy == umo_symexists_add);
  unsigned int h = hash(key, symtab->case_sensitive);
  if (exists_policy != umo_symexists_add) {
    elt **pp = find(symtab, key, h, type);
    if (pp != nullptr) {
      if (exists_policy == umo_symexists_reject) return UMO_R_EXISTS;
      drop(symtab, pp);
    }
  }
  // Growing must come before the bucket is computed below, since it changes size. With 4 buckets
  // the 13th entry finds count at 12 and doubles the table to 8.
  if (symtab->count >= symtab->size * 3) grow(symtab);
  elt *e = (elt *)umo_mem_get(symtab->mctx, sizeof(elt));
  e->key = (char *)key;
  e->type = type;
  e->value = value;
  e->hash = h;
  e->next = symtab->table[h % symtab->size];
  symtab->table[h % symtab->size] = e;
  symtab->count++;
  return UMO_R_SUCCESS;
}

umo_result_t umo_symtab_undefine(umo_symtab_t *symtab, const char *key, unsigned int type) {
  REQUIRE(valid(symtab));
  REQUIRE(key != nullptr);
  elt **pp = find(symtab, key, hash(key, symtab->case_sensitive), type);
  if (pp == nullptr) return UMO_R_NOTFOUND;
  drop(symtab, pp);
  return UMO_R_SUCCESS;
}

unsigned int umo_symtab_count(umo_symtab_t *symtab) {
  REQUIRE(valid(symtab));
  return symtab->count;
}
