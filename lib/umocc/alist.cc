// Association lists over s-expressions. Lookups walk the pairs in order: the
// tables of a command are a handful of entries, and order is kept so that a
// message encodes the way it was built.
#include <umocc/alist.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <umo/assertions.h>

namespace {
// Builds, searches and edits keyed tables made of cons cells. A header cell with the T atom in its
// car leads, through its cdr, to cells that carry one (key . value) pair apiece. The string,
// binary and integer definers convert their input and end in the sexpr definer, which searches
// before it appends. Edits happen behind the header, so a caller's table pointer survive adding or
// removing the first entry.
bool keyok(const char *key) {
  if (key == nullptr) return false;
  size_t n = std::strlen(key);
  return n > 0 && n <= UMOCC_ALIST_MAXKEY;
}

// The key text of a pair's car (string or binary atom).
const char *pairkey(umocc_sexpr_t *pair) {
  if (pair == nullptr || pair->type != UMOCC_SEXPRTYPE_DOTTEDPAIR) return nullptr;
  return umocc_sexpr_tostring(pair->value.as_dottedpair.car);
}
}  // namespace

umocc_sexpr_t *umocc_alist_create(void) { return umocc_sexpr_cons(umocc_sexpr_tconst(), nullptr); }

umo_boolean_t umocc_alist_alistp(const umocc_sexpr_t *s) {
  return s != nullptr && s->type == UMOCC_SEXPRTYPE_DOTTEDPAIR &&
         s->value.as_dottedpair.car == umocc_sexpr_tconst();
}

umo_boolean_t umocc_alist_emptyp(const umocc_sexpr_t *alist) {
  REQUIRE(umocc_alist_alistp(alist));
  return alist->value.as_dottedpair.cdr == nullptr;
}

umocc_sexpr_t *umocc_alist_first(umocc_sexpr_t *alist) {
  REQUIRE(umocc_alist_alistp(alist));
  return alist->value.as_dottedpair.cdr;
}

// Keys compare byte for byte, case included, and the first match wins; entries without a text key
// are passed over.
umocc_sexpr_t *umocc_alist_assq(umocc_sexpr_t *alist, const char *key) {
  if (!umocc_alist_alistp(alist) || key == nullptr) return nullptr;
  for (umocc_sexpr_t *cell = alist->value.as_dottedpair.cdr; cell != nullptr;
       cell = cell->value.as_dottedpair.cdr) {
    INSIST(cell->type == UMOCC_SEXPRTYPE_DOTTEDPAIR);
    umocc_sexpr_t *pair = cell->value.as_dottedpair.car;
    const char *k = pairkey(pair);
    if (k != nullptr && std::strcmp(k, key) == 0) return pair;
  }
  return nullptr;
}

umocc_sexpr_t *umocc_alist_lookup(umocc_sexpr_t *alist, const char *key) {
  umocc_sexpr_t *pair = umocc_alist_assq(alist, key);
  // A key whose value is NULL, the empty list, gives the same result as a missing key; assq tells
  // them apart.
  return pair != nullptr ? pair->value.as_dottedpair.cdr : nullptr;
}

umocc_sexpr_t *umocc_alist_definesexpr(umocc_sexpr_t *alist, const char *key, umocc_sexpr_t *value) {
  if (!umocc_alist_alistp(alist) || !keyok(key)) return nullptr;
  umocc_sexpr_t *pair = umocc_alist_assq(alist, key);
  if (pair != nullptr) {
    umocc_sexpr_t *old = pair->value.as_dottedpair.cdr;
    // Storing the value that is already there must not free it, or the pair would point at
    // released memory.
    if (old != value) umocc_sexpr_free(&old);
    pair->value.as_dottedpair.cdr = value;
    return value;
  }
  pair = umocc_sexpr_cons(umocc_sexpr_fromstring(key), value);
  umocc_sexpr_t *list = alist->value.as_dottedpair.cdr;
  umocc_sexpr_addtolist(&list, pair);
  // For an empty table the local list started as NULL, so the new head has to go back into the
  // header cell.
  alist->value.as_dottedpair.cdr = list;
  return value;
}

umocc_sexpr_t *umocc_alist_definestring(umocc_sexpr_t *alist, const char *key, const char *str) {
  // The key is checked before an atom is made, because definesexpr leaves a refused value with its
  // caller and the atom would be lost.
  if (!umocc_alist_alistp(alist) || !keyok(key) || str == nullptr) return nullptr;
  return umocc_alist_definesexpr(alist, key, umocc_sexpr_fromstring(str));
}

umocc_sexpr_t *umocc_alist_definebinary(umocc_sexpr_t *alist, const char *key,
                                        const umocc_region_t *region) {
  if (!umocc_alist_alistp(alist) || !keyok(key) || region == nullptr) return nullptr;
  return umocc_alist_definesexpr(alist, key, umocc_sexpr_frombinary(region));
}

umocc_sexpr_t *umocc_alist_defineuint32(umocc_sexpr_t *alist, const char *key, uint32_t value) {
  // The largest value, 4294967295, takes 10 digits and a NUL, 11 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof(text), "%" PRIu32, value);
  return umocc_alist_definestring(alist, key, text);
}

void umocc_alist_delete(umocc_sexpr_t *alist, const char *key) {
  if (!umocc_alist_alistp(alist) || key == nullptr) return;
  umocc_sexpr_t *prev = alist;  // the cell whose cdr points at `cell`
  for (umocc_sexpr_t *cell = alist->value.as_dottedpair.cdr; cell != nullptr;
       prev = cell, cell = cell->value.as_dottedpair.cdr) {
    const char *k = pairkey(cell->value.as_dottedpair.car);
    if (k != nullptr && std::strcmp(k, key) == 0) {
      prev->value.as_dottedpair.cdr = cell->value.as_dottedpair.cdr;
      // Cuts the cell off from its successors, so that freeing it cannot reach the entries that
      // stay.
      cell->value.as_dottedpair.cdr = nullptr;
      umocc_sexpr_free(&cell);
      return;
    }
  }
}
