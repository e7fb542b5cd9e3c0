/*
 * Each macro evaluates its condition once and, when it is false, passes the file, line, kind of
 * check and the condition's source text to umo_assertion_failed. That function does not return, so
 * code after a check can rely on the condition.
 */
#pragma once
// Design-by-contract checks. A failed check calls the installed callback, then aborts.
#include <umo/types.h>

typedef enum {
  umo_assertiontype_require,
  umo_assertiontype_ensure,
  umo_assertiontype_insist,
  umo_assertiontype_invariant
} umo_assertiontype_t;

typedef void (*umo_assertioncallback_t)(const char *file, int line, umo_assertiontype_t type,
                                        const char *cond);

[[noreturn]] void umo_assertion_failed(const char *file, int line, umo_assertiontype_t type,
                                       const char *cond);
void umo_assertion_setcallback(umo_assertioncallback_t cb);
const char *umo_assertion_typetotext(umo_assertiontype_t type);

// The double negation turns a non-null pointer or a flag value such as 4 into exactly 1, the value
// __builtin_expect compares with.
#define UMO_LIKELY(x) __builtin_expect(!!(x), 1)
#define UMO_UNLIKELY(x) __builtin_expect(!!(x), 0)

#define REQUIRE(c) \
  (UMO_LIKELY(c) ? (void)0 : umo_assertion_failed(__FILE__, __LINE__, umo_assertiontype_require, #c))
#define ENSURE(c) \
  (UMO_LIKELY(c) ? (void)0 : umo_assertion_failed(__FILE__, __LINE__, umo_assertiontype_ensure, #c))
#define INSIST(c) \
  (UMO_LIKELY(c) ? (void)0 : umo_assertion_failed(__FILE__, __LINE__, umo_assertiontype_insist, #c))
#define INVARIANT(c) \
  (UMO_LIKELY(c) ? (void)0                                                      \
                 : umo_assertion_failed(__FILE__, __LINE__, umo_assertiontype_invariant, #c))
