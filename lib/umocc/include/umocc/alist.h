#pragma once
// Association lists: the tables of a message. An alist is an expression whose
// car is the constant T and whose cdr is a list of (key . value) pairs in the
// order they were defined; keys are text, 1 to 255 bytes, and unique.
//
// The define calls replace the value of an existing key (freeing the old one)
// or append a new pair, and return the stored value; they return NULL, having
// changed nothing, when `alist` is NULL or no alist, or the key is empty or
// longer than 255 bytes. definesexpr takes ownership of `value` only when it
// succeeds.
#include <umocc/sexpr.h>
#include <umocc/types.h>

#define UMOCC_ALIST_MAXKEY 255u

umocc_sexpr_t *umocc_alist_create(void);
umo_boolean_t umocc_alist_alistp(const umocc_sexpr_t *sexpr);
umo_boolean_t umocc_alist_emptyp(const umocc_sexpr_t *alist);
// The list of (key . value) pairs (NULL when empty).
umocc_sexpr_t *umocc_alist_first(umocc_sexpr_t *alist);
// The (key . value) pair of key, or NULL.
umocc_sexpr_t *umocc_alist_assq(umocc_sexpr_t *alist, const char *key);
// The value of key; NULL when absent (or alist is NULL or no alist).
umocc_sexpr_t *umocc_alist_lookup(umocc_sexpr_t *alist, const char *key);

umocc_sexpr_t *umocc_alist_definesexpr(umocc_sexpr_t *alist, const char *key, umocc_sexpr_t *value);
umocc_sexpr_t *umocc_alist_definestring(umocc_sexpr_t *alist, const char *key, const char *str);
umocc_sexpr_t *umocc_alist_definebinary(umocc_sexpr_t *alist, const char *key,
                                        const umocc_region_t *region);
// Integers are stored, and travel, as decimal text.
umocc_sexpr_t *umocc_alist_defineuint32(umocc_sexpr_t *alist, const char *key, uint32_t value);
// Removes key (and frees its value) when present.
void umocc_alist_delete(umocc_sexpr_t *alist, const char *key);
