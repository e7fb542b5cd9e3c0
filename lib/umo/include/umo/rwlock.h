#pragma once
// Reader-writer locks, writer-preferring: once a writer waits, new readers
// wait behind it, so a steady stream of readers cannot starve updates. A
// consequence callers rely on: never take a read lock while already holding
// one on the same lock (a writer queued between the two would deadlock).
// Failures of the underlying primitives are runtime checks.
#include <pthread.h>

#include <umo/types.h>

typedef enum {
  umo_rwlocktype_none = 0,
  umo_rwlocktype_read = 1,
  umo_rwlocktype_write = 2,
} umo_rwlocktype_t;

typedef struct umo_rwlock {
  unsigned int magic;
  pthread_mutex_t lock;
  pthread_cond_t readable;
  pthread_cond_t writable;
  unsigned int readers;          // holding read locks
  unsigned int writers_waiting;  // blocked in a write lock
  bool writer;                   // a writer holds the lock
} umo_rwlock_t;

// The quotas are accepted for compatibility and ignored.
umo_result_t umo_rwlock_init(umo_rwlock_t *rwl, unsigned int read_quota, unsigned int write_quota);
umo_result_t umo_rwlock_lock(umo_rwlock_t *rwl, umo_rwlocktype_t type);
// 0, or 17 (lock busy) when the lock cannot be had at once.
umo_result_t umo_rwlock_trylock(umo_rwlock_t *rwl, umo_rwlocktype_t type);
umo_result_t umo_rwlock_unlock(umo_rwlock_t *rwl, umo_rwlocktype_t type);
// Turns the caller's read lock into a write lock when it is the only reader
// (0), else 17 and the caller still holds its read lock.
umo_result_t umo_rwlock_tryupgrade(umo_rwlock_t *rwl);
// Turns the caller's write lock into a read lock with no writer in between.
void umo_rwlock_downgrade(umo_rwlock_t *rwl);
void umo_rwlock_destroy(umo_rwlock_t *rwl);

#ifndef RWLOCK
#define RWLOCK(lp, t) ((void)umo_rwlock_lock((lp), (t)))
#endif
#ifndef RWUNLOCK
#define RWUNLOCK(lp, t) ((void)umo_rwlock_unlock((lp), (t)))
#endif
