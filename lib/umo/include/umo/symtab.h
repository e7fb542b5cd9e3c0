#pragma once
// Symbol tables: keys (C strings) with a type and a value. The table keeps the
// caller's key pointer, not a copy; the undefine action, called whenever an
// entry leaves the table (undefine, replace, destroy), lets the owner free the
// key and the value.
#include <umo/result.h>
#include <umo/types.h>

typedef union umo_symvalue {
  void *as_pointer;
  const void *as_cpointer;
  int as_integer;
  unsigned int as_uinteger;
} umo_symvalue_t;

typedef void (*umo_symtabaction_t)(char *key, unsigned int type, umo_symvalue_t value,
                                   void *userarg);

typedef enum {
  umo_symexists_reject = 0,   // keep the old entry; define returns UMO_R_EXISTS
  umo_symexists_replace = 1,  // drop the old entry (undefine action), store the new
  umo_symexists_add = 2,      // keep both; lookup finds the newest
} umo_symexists_t;

// `size` is the initial number of buckets (> 0); the table grows as it fills.
umo_result_t umo_symtab_create(umo_mem_t *mctx, unsigned int size,
                               umo_symtabaction_t undefine_action, void *undefine_arg,
                               umo_boolean_t case_sensitive, umo_symtab_t **symtabp);
// Calls the undefine action for every entry, then frees the table.
void umo_symtab_destroy(umo_symtab_t **symtabp);

// type 0 matches any type. UMO_R_SUCCESS (value filled when not NULL) or
// UMO_R_NOTFOUND (23).
umo_result_t umo_symtab_lookup(umo_symtab_t *symtab, const char *key, unsigned int type,
                               umo_symvalue_t *value);
// type must not be 0. UMO_R_EXISTS (18) when an entry of that key and type
// exists and the policy is reject.
umo_result_t umo_symtab_define(umo_symtab_t *symtab, const char *key, unsigned int type,
                               umo_symvalue_t value, umo_symexists_t exists_policy);
// Removes the newest entry of that key and type (0: any type), calling the
// undefine action. UMO_R_NOTFOUND (23) when there is none.
umo_result_t umo_symtab_undefine(umo_symtab_t *symtab, const char *key, unsigned int type);
unsigned int umo_symtab_count(umo_symtab_t *symtab);
