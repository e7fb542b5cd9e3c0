#pragma once
// Condition variables over pthread; failures are runtime checks.
#include <pthread.h>

#include <umo/mutex.h>
#include <umo/time.h>
#include <umo/types.h>

typedef pthread_cond_t umo_condition_t;

umo_result_t umo_condition_init(umo_condition_t *c);
umo_result_t umo_condition_wait(umo_condition_t *c, umo_mutex_t *m);
// Waits until the absolute wall-clock time t: 0 when signalled (or woken
// spuriously; callers recheck their predicate), 2 (timed out) at t.
umo_result_t umo_condition_waituntil(umo_condition_t *c, umo_mutex_t *m, const umo_time_t *t);
umo_result_t umo_condition_signal(umo_condition_t *c);
umo_result_t umo_condition_broadcast(umo_condition_t *c);
umo_result_t umo_condition_destroy(umo_condition_t *c);

#ifndef WAIT
#define WAIT(cp, mp) ((void)umo_condition_wait((cp), (mp)))
#endif
#ifndef SIGNAL
#define SIGNAL(cp) ((void)umo_condition_signal(cp))
#endif
#ifndef BROADCAST
#define BROADCAST(cp) ((void)umo_condition_broadcast(cp))
#endif
