// Standard time from the wall clock. The value wraps in 2106; DNS compares such
// times with serial arithmetic, so the wrap is harmless.
#include <umo/stdtime.h>

#include <ctime>

#include <umo/assertions.h>
#include <umo/error.h>

void umo_stdtime_get(umo_stdtime_t *t) {
  REQUIRE(t != nullptr);
  struct timespec ts;
  RUNTIME_CHECK(clock_gettime(CLOCK_REALTIME, &ts) == 0);
  *t = (umo_stdtime_t)(uint64_t)ts.tv_sec;
}
