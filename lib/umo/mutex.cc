// Mutex set-up and the failure path shared by the inline lock calls. Debug
// builds use error-checking mutexes so a double unlock or an unlock by the
// wrong thread is caught where it happens.
#include <umo/mutex.h>

#include <cerrno>
#include <cstring>

#include <umo/error.h>
#include <umo/result.h>

static_assert(UMO_R_LOCKBUSY == 17, "trylock's inline result");

void umo__mutex_fail(const char *file, int line, const char *op, int err) {
  umo_error_fatal(file, line, "mutex %s failed: %s", op, strerror(err));
}

umo_result_t umo_mutex_init(umo_mutex_t *mp) {
  pthread_mutexattr_t attr;
  RUNTIME_CHECK(pthread_mutexattr_init(&attr) == 0);
#ifndef NDEBUG
  RUNTIME_CHECK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0);
#endif
  int err = pthread_mutex_init(mp, &attr);
  pthread_mutexattr_destroy(&attr);
  if (err != 0) umo__mutex_fail(__FILE__, __LINE__, "init", err);
  return UMO_R_SUCCESS;
}

umo_result_t umo_mutex_destroy(umo_mutex_t *mp) {
  int err = pthread_mutex_destroy(mp);
  if (err != 0) umo__mutex_fail(__FILE__, __LINE__, "destroy", err);
  return UMO_R_SUCCESS;
}
