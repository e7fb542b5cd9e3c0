#pragma once
// Symbolic expressions: the trees that command-channel messages are made of.
//
// An expression is an atom (the constant T, a text string, or a binary value)
// or a dotted pair. A list is a chain of pairs whose cdr ends in NULL; NULL is
// the empty list. Every node is owned by the tree it sits in; umocc_sexpr_free
// releases a whole tree. Out of memory is fatal, so constructors never fail.
#include <cstdio>

#include <umocc/types.h>

#define UMOCC_SEXPRTYPE_T 1
#define UMOCC_SEXPRTYPE_STRING 2
#define UMOCC_SEXPRTYPE_DOTTEDPAIR 3
#define UMOCC_SEXPRTYPE_BINARY 4

struct umocc_sexpr {
  unsigned int type;
  union {
    char *as_string;
    struct {
      umocc_sexpr_t *car;
      umocc_sexpr_t *cdr;
    } as_dottedpair;
    // Binary bytes; one NUL byte follows rend in memory, so a binary value that
    // holds text can be read as a C string.
    umocc_region_t as_region;
  } value;
};

umocc_sexpr_t *umocc_sexpr_cons(umocc_sexpr_t *car, umocc_sexpr_t *cdr);
// The shared constant T (never freed).
umocc_sexpr_t *umocc_sexpr_tconst(void);
umocc_sexpr_t *umocc_sexpr_fromstring(const char *str);
// Copies the bytes of the region.
umocc_sexpr_t *umocc_sexpr_frombinary(const umocc_region_t *region);
// Frees the whole tree and clears *sexprp (NULL is allowed).
void umocc_sexpr_free(umocc_sexpr_t **sexprp);
// A readable form for debugging: texts quoted, control bytes, '\\', '"' and
// bytes >= 0x7F as \DDD.
void umocc_sexpr_print(const umocc_sexpr_t *sexpr, FILE *stream);

// car and cdr of a pair (REQUIREd to be one).
umocc_sexpr_t *umocc_sexpr_car(umocc_sexpr_t *list);
umocc_sexpr_t *umocc_sexpr_cdr(umocc_sexpr_t *list);
void umocc_sexpr_setcar(umocc_sexpr_t *pair, umocc_sexpr_t *car);
void umocc_sexpr_setcdr(umocc_sexpr_t *pair, umocc_sexpr_t *cdr);
// Appends `value` to the list *listp (which may be the empty list NULL) and
// returns the new cell.
umocc_sexpr_t *umocc_sexpr_addtolist(umocc_sexpr_t **listp, umocc_sexpr_t *value);

umo_boolean_t umocc_sexpr_listp(const umocc_sexpr_t *sexpr);  // NULL or a pair
umo_boolean_t umocc_sexpr_emptyp(const umocc_sexpr_t *sexpr);
umo_boolean_t umocc_sexpr_stringp(const umocc_sexpr_t *sexpr);
umo_boolean_t umocc_sexpr_binaryp(const umocc_sexpr_t *sexpr);
// The text of a string or binary atom (binary: up to its first NUL); NULL for
// anything else.
char *umocc_sexpr_tostring(umocc_sexpr_t *sexpr);
// The bytes of a binary atom; NULL for anything else.
umocc_region_t *umocc_sexpr_tobinaryregion(umocc_sexpr_t *sexpr);
