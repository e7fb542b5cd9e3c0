// Symbolic expressions. Nodes come from the system allocator: messages are built
// and released by programs that hold no memory context for them, and a failed
// allocation is fatal like everywhere else.
#include <umocc/sexpr.h>

#include <cstdlib>
#include <cstring>

#include <umo/assertions.h>
#include <umo/error.h>

namespace {
// Builds, edits, prints and frees trees of tagged nodes. The type tag set at creation decides
// which union member may be read and what has to be released, so the printer, the accessors and
// the free walk branch on it. Texts and bytes are copied into the node, while child pointers given
// to the pair functions are linked in as they are and belong to the tree from then on. The T atom
// is one static object handed out to all callers; the free walk recognises it by its address and
// leaves it alone.
umocc_sexpr_t t_const = {UMOCC_SEXPRTYPE_T, {nullptr}};

// A size of 0 is raised to 1, because malloc(0) may return NULL and would then be taken for
// exhausted memory.
void *xalloc(size_t size) {
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) FATAL_ERROR("command channel: out of memory (%zu bytes)", size);
  return p;
}

umocc_sexpr_t *node(unsigned int type) {
  auto *s = static_cast<umocc_sexpr_t *>(xalloc(sizeof(umocc_sexpr_t)));
  std::memset(s, 0, sizeof(*s));
  s->type = type;
  return s;
}

void free_atom(umocc_sexpr_t *s) {
  switch (s->type) {
    case UMOCC_SEXPRTYPE_STRING: std::free(s->value.as_string); break;
    case UMOCC_SEXPRTYPE_BINARY: std::free(s->value.as_region.rstart); break;
    default: break;
  }
  std::free(s);
}

void free_tree(umocc_sexpr_t *s) {
  // Along the cdr chain iteratively (lists can be long); into cars recursively
  // (nesting is shallow: the wire decoder limits it).
  while (s != nullptr && s != &t_const) {
    // An atom ends the chain, whether it is the root, a car or the tail of a dotted pair.
    if (s->type != UMOCC_SEXPRTYPE_DOTTEDPAIR) {
      free_atom(s);
      return;
    }
    // The cdr is read before the pair is freed, since the loop goes on from it. A node may sit in
    // one place only: a subtree linked in twice would be released twice.
    umocc_sexpr_t *next = s->value.as_dottedpair.cdr;
    free_tree(s->value.as_dottedpair.car);
    std::free(s);
    s = next;
  }
}

void print_text(const unsigned char *p, size_t n, FILE *f) {
  std::fputc('"', f);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    // The escape is three decimal digits, not octal: a newline (0x0A) comes out as \010 and the
    // byte 0xFF as \255.
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"')
      std::fprintf(f, "\\%03u", c);
    else
      std::fputc(c, f);
  }
  std::fputc('"', f);
}
}  // namespace

umocc_sexpr_t *umocc_sexpr_cons(umocc_sexpr_t *car, umocc_sexpr_t *cdr) {
  umocc_sexpr_t *s = node(UMOCC_SEXPRTYPE_DOTTEDPAIR);
  s->value.as_dottedpair.car = car;
  s->value.as_dottedpair.cdr = cdr;
  return s;
}

umocc_sexpr_t *umocc_sexpr_tconst(void) { return &t_const; }

umocc_sexpr_t *umocc_sexpr_fromstring(const char *str) {
  REQUIRE(str != nullptr);
  umocc_sexpr_t *s = node(UMOCC_SEXPRTYPE_STRING);
  size_t n = std::strlen(str);
  s->value.as_string = static_cast<char *>(xalloc(n + 1));
  std::memcpy(s->value.as_string, str, n + 1);
  return s;
}

umocc_sexpr_t *umocc_sexpr_frombinary(const umocc_region_t *region) {
  REQUIRE(region != nullptr && region->rend >= region->rstart);
  size_t n = UMOCC_REGION_SIZE(*region);
  umocc_sexpr_t *s = node(UMOCC_SEXPRTYPE_BINARY);
  // Three bytes allocate four: the last holds the NUL, which rend does not count. An empty region
  // still gets its own one-byte block, so rstart is not NULL.
  auto *p = static_cast<unsigned char *>(xalloc(n + 1));
  if (n > 0) std::memcpy(p, region->rstart, n);
  p[n] = '\0';
  s->value.as_region.rstart = p;
  s->value.as_region.rend = p + n;
  return s;
}

void umocc_sexpr_free(umocc_sexpr_t **sexprp) {
  REQUIRE(sexprp != nullptr);
  free_tree(*sexprp);
  *sexprp = nullptr;
}

void umocc_sexpr_print(const umocc_sexpr_t *s, FILE *f) {
  if (s == nullptr) {
    std::fputs("nil", f);
    return;
  }
  switch (s->type) {
    case UMOCC_SEXPRTYPE_T: std::fputs("t", f); return;
    case UMOCC_SEXPRTYPE_STRING:
      print_text(reinterpret_cast<const unsigned char *>(s->value.as_string),
                 std::strlen(s->value.as_string), f);
      return;
    case UMOCC_SEXPRTYPE_BINARY:
      print_text(s->value.as_region.rstart, UMOCC_REGION_SIZE(s->value.as_region), f);
      return;
    default: break;
  }
  std::fputc('(', f);
  const umocc_sexpr_t *cell = s;
  bool first = true;
  while (cell != nullptr) {
    // A tail that is neither NULL nor a pair follows a dot: ("a" . "b"), where a proper list of
    // the same texts prints as ("a" "b").
    if (cell->type != UMOCC_SEXPRTYPE_DOTTEDPAIR) {
      std::fputs(" . ", f);
      umocc_sexpr_print(cell, f);
      break;
    }
    if (!first) std::fputc(' ', f);
    first = false;
    umocc_sexpr_print(cell->value.as_dottedpair.car, f);
    cell = cell->value.as_dottedpair.cdr;
  }
  std::fputc(')', f);
}

umocc_sexpr_t *umocc_sexpr_car(umocc_sexpr_t *list) {
  REQUIRE(list != nullptr && list->type == UMOCC_SEXPRTYPE_DOTTEDPAIR);
  return list->value.as_dottedpair.car;
}

umocc_sexpr_t *umocc_sexpr_cdr(umocc_sexpr_t *list) {
  REQUIRE(list != nullptr && list->type == UMOCC_SEXPRTYPE_DOTTEDPAIR);
  return list->value.as_dottedpair.cdr;
}

// The old car is overwritten, not freed. Fetch it first if it still has to be released or moved
// elsewhere; the same holds for the cdr in umocc_sexpr_setcdr.
void umocc_sexpr_setcar(umocc_sexpr_t *pair, umocc_sexpr_t *car) {
  REQUIRE(pair != nullptr && pair->type == UMOCC_SEXPRTYPE_DOTTEDPAIR);
  pair->value.as_dottedpair.car = car;
}

void umocc_sexpr_setcdr(umocc_sexpr_t *pair, umocc_sexpr_t *cdr) {
  REQUIRE(pair != nullptr && pair->type == UMOCC_SEXPRTYPE_DOTTEDPAIR);
  pair->value.as_dottedpair.cdr = cdr;
}

umocc_sexpr_t *umocc_sexpr_addtolist(umocc_sexpr_t **listp, umocc_sexpr_t *value) {
  // The walk below reads every non-NULL cdr as a pair, so the list must end in NULL, not in an
  // atom. Each append walks the whole list; keep the returned cell when adding many values.
  REQUIRE(listp != nullptr && umocc_sexpr_listp(*listp));
  umocc_sexpr_t *cell = umocc_sexpr_cons(value, nullptr);
  if (*listp == nullptr) {
    *listp = cell;
    return cell;
  }
  umocc_sexpr_t *last = *listp;
  while (last->value.as_dottedpair.cdr != nullptr) last = last->value.as_dottedpair.cdr;
  last->value.as_dottedpair.cdr = cell;
  return cell;
}

umo_boolean_t umocc_sexpr_listp(const umocc_sexpr_t *s) {
  return s == nullptr || s->type == UMOCC_SEXPRTYPE_DOTTEDPAIR;
}
umo_boolean_t umocc_sexpr_emptyp(const umocc_sexpr_t *s) { return s == nullptr; }
umo_boolean_t umocc_sexpr_stringp(const umocc_sexpr_t *s) {
  return s != nullptr && s->type == UMOCC_SEXPRTYPE_STRING;
}
umo_boolean_t umocc_sexpr_binaryp(const umocc_sexpr_t *s) {
  return s != nullptr && s->type == UMOCC_SEXPRTYPE_BINARY;
}

char *umocc_sexpr_tostring(umocc_sexpr_t *s) {
  if (s == nullptr) return nullptr;
  if (s->type == UMOCC_SEXPRTYPE_STRING) return s->value.as_string;
  if (s->type == UMOCC_SEXPRTYPE_BINARY) return reinterpret_cast<char *>(s->value.as_region.rstart);
  return nullptr;
}

umocc_region_t *umocc_sexpr_tobinaryregion(umocc_sexpr_t *s) {
  if (s == nullptr || s->type != UMOCC_SEXPRTYPE_BINARY) return nullptr;
  return &s->value.as_region;
}
