// Condition variables. Timed waits use the wall clock, matching umo_time_t.
#include <umo/condition.h>

#include <cerrno>
#include <ctime>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/result.h>

umo_result_t umo_condition_init(umo_condition_t *c) {
  REQUIRE(c != nullptr);
  // A pthread failure is fatal here and in the functions below, so callers see no error code for
  // it.
  RUNTIME_CHECK(pthread_cond_init(c, nullptr) == 0);
  return UMO_R_SUCCESS;
}

umo_result_t umo_condition_wait(umo_condition_t *c, umo_mutex_t *m) {
  REQUIRE(c != nullptr && m != nullptr);
  // The caller must hold m, which is released during the wait and held again on return. Wakeups
  // can be spurious, so the awaited condition has to be rechecked in a loop.
  RUNTIME_CHECK(pthread_cond_wait(c, m) == 0);
  return UMO_R_SUCCESS;
}

// t is a point in time, not a duration: to wait five seconds, pass the current time plus five.
umo_result_t umo_condition_waituntil(umo_condition_t *c, umo_mutex_t *m, const umo_time_t *t) {
  REQUIRE(c != nullptr && m != nullptr && t != nullptr);
  struct timespec ts;
  ts.tv_sec = (time_t)t->seconds;
  ts.tv_nsec = (long)t->nanoseconds;
  int err;
  // Because the deadline is absolute, retrying does not lengthen the wait.
  do {
    err = pthread_cond_timedwait(c, m, &ts);
  } while (err == EINTR);
  if (err == ETIMEDOUT) return UMO_R_TIMEDOUT;
  RUNTIME_CHECK(err == 0);
  return UMO_R_SUCCESS;
}

umo_result_t umo_condition_signal(umo_condition_t *c) {
  REQUIRE(c != nullptr);
  RUNTIME_CHECK(pthread_cond_signal(c) == 0);
  return UMO_R_SUCCESS;
}

umo_result_t umo_condition_broadcast(umo_condition_t *c) {
  REQUIRE(c != nullptr);
  RUNTIME_CHECK(pthread_cond_broadcast(c) == 0);
  return UMO_R_SUCCESS;
}

umo_result_t umo_condition_destroy(umo_condition_t *c) {
  REQUIRE(c != nullptr);
  RUNTIME_CHECK(pthread_cond_destroy(c) == 0);
  return UMO_R_SUCCESS;
}
