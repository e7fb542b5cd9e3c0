// Run-once initialisation.
#include <umo/once.h>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/result.h>

// Concurrent callers wait until init has returned; init must not use the same control itself.
umo_result_t umo_once_do(umo_once_t *control, void (*init)(void)) {
  REQUIRE(control != nullptr && init != nullptr);
  RUNTIME_CHECK(pthread_once(control, init) == 0);
  return UMO_R_SUCCESS;
}
