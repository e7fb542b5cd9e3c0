#pragma once
// Mutexes: thin wrappers over pthread mutexes. A failing init, lock or unlock
// is a program fault (a runtime check), so the results are always success;
// they are kept so callers can write RUNTIME_CHECK(umo_mutex_lock(&l) == 0).
#include <pthread.h>

#include <cerrno>

#include <umo/types.h>

typedef pthread_mutex_t umo_mutex_t;

#define UMO_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER

[[noreturn]] void umo__mutex_fail(const char *file, int line, const char *op, int err);

umo_result_t umo_mutex_init(umo_mutex_t *mp);
umo_result_t umo_mutex_destroy(umo_mutex_t *mp);

inline umo_result_t umo__mutex_lock(umo_mutex_t *mp, const char *file, int line) {
  int err = pthread_mutex_lock(mp);
  if (__builtin_expect(err != 0, 0)) umo__mutex_fail(file, line, "lock", err);
  return 0;
}
inline umo_result_t umo__mutex_unlock(umo_mutex_t *mp, const char *file, int line) {
  int err = pthread_mutex_unlock(mp);
  if (__builtin_expect(err != 0, 0)) umo__mutex_fail(file, line, "unlock", err);
  return 0;
}
// 0, or 17 (lock busy) when another thread holds it.
inline umo_result_t umo__mutex_trylock(umo_mutex_t *mp, const char *file, int line) {
  int err = pthread_mutex_trylock(mp);
  if (err == EBUSY) return 17;  // UMO_R_LOCKBUSY
  if (__builtin_expect(err != 0, 0)) umo__mutex_fail(file, line, "trylock", err);
  return 0;
}

#define umo_mutex_lock(mp) umo__mutex_lock((mp), __FILE__, __LINE__)
#define umo_mutex_unlock(mp) umo__mutex_unlock((mp), __FILE__, __LINE__)
#define umo_mutex_trylock(mp) umo__mutex_trylock((mp), __FILE__, __LINE__)

#ifndef LOCK
#define LOCK(mp) ((void)umo_mutex_lock(mp))
#endif
#ifndef UNLOCK
#define UNLOCK(mp) ((void)umo_mutex_unlock(mp))
#endif
#ifndef TRYLOCK
#define TRYLOCK(mp) umo_mutex_trylock(mp)
#endif
