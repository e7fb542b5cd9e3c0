// Random numbers from getrandom(2). Small draws come from a per-thread pool
// refilled from the kernel, so a query id does not cost a system call; bytes
// are wiped from the pool as they are handed out, and a child process drops
// the pool it inherited so parent and child never share output.
#include <umo/random.h>

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <umo/assertions.h>
#include <umo/error.h>

namespace {
constexpr size_t pool_size = 256;
// Draws at least this large bypass the pool (secrets, keys).
constexpr size_t direct_size = 64;

struct pool {
  unsigned char bytes[pool_size];
  size_t left = 0;
};
thread_local pool tpool;

void drop_pool() {
  explicit_bzero(tpool.bytes, sizeof(tpool.bytes));
  tpool.left = 0;
}

std::once_flag atfork_once;

void fill(void *buf, size_t len) {
  unsigned char *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      FATAL_ERROR("getrandom failed: %s", strerror(errno));
    }
    p += n;
    len -= (size_t)n;
  }
}
}  // namespace

void umo_random_buf(void *buf, size_t len) {
  REQUIRE(buf != nullptr || len == 0);
  std::call_once(atfork_once, [] { RUNTIME_CHECK(pthread_atfork(nullptr, nullptr, drop_pool) == 0); });
  if (len >= direct_size) {
    fill(buf, len);
    return;
  }
  unsigned char *out = static_cast<unsigned char *>(buf);
  while (len > 0) {
    if (tpool.left == 0) {
      fill(tpool.bytes, pool_size);
      tpool.left = pool_size;
    }
    size_t take = len < tpool.left ? len : tpool.left;
    unsigned char *src = tpool.bytes + pool_size - tpool.left;
    memcpy(out, src, take);
    explicit_bzero(src, take);
    tpool.left -= take;
    out += take;
    len -= take;
  }
}

void umo_random_get(uint32_t *val) {
  REQUIRE(val != nullptr);
  umo_random_buf(val, sizeof(*val));
}

uint32_t umo_random_uniform(uint32_t upper_bound) {
  if (upper_bound < 2) return 0;
  // Reject the values below 2^32 mod upper_bound so every residue is equally likely.
  uint32_t min = (uint32_t)(-upper_bound) % upper_bound;
  uint32_t r;
  do {
    umo_random_get(&r);
  } while (r < min);
  return r % upper_bound;
}

uint32_t umo_random_jitter(uint32_t max, uint32_t jitter) {
  if (jitter > max) jitter = max;
  if (jitter == 0) return max;
  if (jitter == UINT32_MAX) {
    uint32_t r;
    umo_random_get(&r);
    return r;
  }
  return max - umo_random_uniform(jitter + 1);
}
