#pragma once
// Run-once initialisation over pthread_once.
#include <pthread.h>

#include <umo/types.h>

typedef pthread_once_t umo_once_t;
#define UMO_ONCE_INIT PTHREAD_ONCE_INIT

// Runs init exactly once per control, however many threads race; every caller
// returns after it has finished. Always 0 (a failure is a runtime check).
umo_result_t umo_once_do(umo_once_t *control, void (*init)(void));
