// Writer-preferring reader-writer lock from one mutex and two condition
// variables. The system rwlock cannot upgrade or downgrade atomically, which
// the database code needs, so the state is kept here.
#include <umo/rwlock.h>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/result.h>

// Tracks the lock as a reader count, a writer flag and a count of queued writers, all changed
// under one mutex. Lock calls sleep on a condition variable until that state admits them, and
// unlock passes the lock on through wake(). A writer and readers never hold it together. Init must
// come first, since the other entry points check the magic it sets.
#define RWLOCK_MAGIC UMO_MAGIC('R', 'W', 'L', 'k')

namespace {
// Holds the mutex to the end of the enclosing scope, so the early UMO_R_LOCKBUSY returns release
// it too.
struct guard {
  pthread_mutex_t *m;
  explicit guard(pthread_mutex_t *mp) : m(mp) { RUNTIME_CHECK(pthread_mutex_lock(m) == 0); }
  ~guard() { RUNTIME_CHECK(pthread_mutex_unlock(m) == 0); }
};
}  // namespace

umo_result_t umo_rwlock_init(umo_rwlock_t *rwl, unsigned int read_quota, unsigned int write_quota) {
  REQUIRE(rwl != nullptr);
  UMO_UNUSED(read_quota);
  UMO_UNUSED(write_quota);
  RUNTIME_CHECK(pthread_mutex_init(&rwl->lock, nullptr) == 0);
  RUNTIME_CHECK(pthread_cond_init(&rwl->readable, nullptr) == 0);
  RUNTIME_CHECK(pthread_cond_init(&rwl->writable, nullptr) == 0);
  rwl->readers = 0;
  rwl->writers_waiting = 0;
  rwl->writer = false;
  rwl->magic = RWLOCK_MAGIC;
  return UMO_R_SUCCESS;
}

umo_result_t umo_rwlock_lock(umo_rwlock_t *rwl, umo_rwlocktype_t type) {
  REQUIRE(UMO_MAGIC_VALID(rwl, RWLOCK_MAGIC));
  REQUIRE(type == umo_rwlocktype_read || type == umo_rwlocktype_write);
  guard g(&rwl->lock);
  if (type == umo_rwlocktype_read) {
    // Queued writers hold back new readers even while others read. A thread must therefore not
    // take a second read lock: a writer queued in between would wait for the first and block the
    // second.
    while (rwl->writer || rwl->writers_waiting > 0)
      RUNTIME_CHECK(pthread_cond_wait(&rwl->readable, &rwl->lock) == 0);
    rwl->readers++;
  } else {
    // Counted before waiting, so that readers arriving from now on stay out.
    rwl->writers_waiting++;
    // Tested again after each wakeup, since a trylock may have taken the lock in between.
    while (rwl->writer || rwl->readers > 0)
      RUNTIME_CHECK(pthread_cond_wait(&rwl->writable, &rwl->lock) == 0);
    rwl->writers_waiting--;
    rwl->writer = true;
  }
  return UMO_R_SUCCESS;
}

umo_result_t umo_rwlock_trylock(umo_rwlock_t *rwl, umo_rwlocktype_t type) {
  REQUIRE(UMO_MAGIC_VALID(rwl, RWLOCK_MAGIC));
  REQUIRE(type == umo_rwlocktype_read || type == umo_rwlocktype_write);
  guard g(&rwl->lock);
  if (type == umo_rwlocktype_read) {
    if (rwl->writer || rwl->writers_waiting > 0) return UMO_R_LOCKBUSY;
    rwl->readers++;
  } else {
    // Ignores writers_waiting, so it can overtake a queued writer.
    if (rwl->writer || rwl->readers > 0) return UMO_R_LOCKBUSY;
    rwl->writer = true;
  }
  return UMO_R_SUCCESS;
}

// Called with the mutex held once the lock has no holder of the given kind.
static void wake(umo_rwlock_t *rwl) {
  if (rwl->writers_waiting > 0) {
    // One signal is enough, as only one writer can enter.
    if (rwl->readers == 0) RUNTIME_CHECK(pthread_cond_signal(&rwl->writable) == 0);
  } else {
    RUNTIME_CHECK(pthread_cond_broadcast(&rwl->readable) == 0);
  }
}

umo_result_t umo_rwlock_unlock(umo_rwlock_t *rwl, umo_rwlocktype_t type) {
  REQUIRE(UMO_MAGIC_VALID(rwl, RWLOCK_MAGIC));
  REQUIRE(type == umo_rwlocktype_read || type == umo_rwlocktype_write);
  guard g(&rwl->lock);
  if (type == umo_rwlocktype_read) {
    INSIST(rwl->readers > 0 && !rwl->writer);
    if (--rwl->readers == 0) wake(rwl);
  } else {
    INSIST(rwl->writer);
    rwl->writer = false;
    wake(rwl);
  }
  return UMO_R_SUCCESS;
}

umo_result_t umo_rwlock_tryupgrade(umo_rwlock_t *rwl) {
  REQUIRE(UMO_MAGIC_VALID(rwl, RWLOCK_MAGIC));
  guard g(&rwl->lock);
  INSIST(rwl->readers > 0 && !rwl->writer);
  // On UMO_R_LOCKBUSY the caller still holds its read lock.
  if (rwl->readers != 1) return UMO_R_LOCKBUSY;
  rwl->readers = 0;
  rwl->writer = true;
  return UMO_R_SUCCESS;
}

void umo_rwlock_downgrade(umo_rwlock_t *rwl) {
  REQUIRE(UMO_MAGIC_VALID(rwl, RWLOCK_MAGIC));
  guard g(&rwl->lock);
  INSIST(rwl->writer && rwl->readers == 0);
  rwl->writer = false;
  // The caller stays on as a reader, so queued writers are woken only by a later unlock.
  rwl->readers = 1;
  // Other readers may join only when no writer is queued (writer preference).
  if (rwl->writers_waiting == 0) RUNTIME_CHECK(pthread_cond_broadcast(&rwl->readable) == 0);
}

void umo_rwlock_destroy(umo_rwlock_t *rwl) {
  REQUIRE(UMO_MAGIC_VALID(rwl, RWLOCK_MAGIC));
  {
    // The inner scope releases the mutex before it is destroyed below.
    guard g(&rwl->lock);
    INSIST(rwl->readers == 0 && !rwl->writer && rwl->writers_waiting == 0);
  }
  rwl->magic = 0;
  RUNTIME_CHECK(pthread_cond_destroy(&rwl->readable) == 0);
  RUNTIME_CHECK(pthread_cond_destroy(&rwl->writable) == 0);
  RUNTIME_CHECK(pthread_mutex_destroy(&rwl->lock) == 0);
}
