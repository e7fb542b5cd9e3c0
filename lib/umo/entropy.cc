// Entropy contexts over the kernel CSPRNG. File and keyboard input is written
// to /dev/urandom, which stirs it into the pool without crediting it: added
// input can only help, never weaken, what getrandom returns.
#include <umo/entropy.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/list.h>
#include <umo/mem.h>
#include <umo/random.h>
#include <umo/result.h>

// Serves random bytes from umo_random_buf and pushes outside input into the kernel pool. A
// reference-counted context owns a mutex-guarded list of sources, but umo_entropy_getdata does not
// consult that list: a file's bytes go to the kernel before its source object is made, so a source
// mostly records what was set up. A source leaves the list through umo_entropy_destroysource or
// the last umo_entropy_detach, and both finish in free_source, which still needs the context
// alive.
#define ENTROPY_MAGIC UMO_MAGIC('E', 'n', 't', 'e')
#define SOURCE_MAGIC UMO_MAGIC('E', 'n', 't', 's')

// How much of a random file is read: enough to matter, bounded for devices.
static constexpr size_t file_read_max = 4096;

enum source_type { source_kernel, source_file, source_keyboard };

struct umo_entropysource {
  unsigned int magic;
  source_type type;
  // Plain back pointer that holds no reference: the last detach of the context frees its sources,
  // so a source pointer must not be used after that.
  umo_entropy_t *ent;
  int ttyfd;  // keyboard: the terminal, restored on destroy
  struct termios saved;
  UMO_LINK(umo_entropysource_t) link;
};

struct umo_entropy {
  unsigned int magic;
  umo_mem_t *mctx;
  std::atomic<unsigned int> references;
  // Guards the sources list while the context is shared. The final detach walks the list without
  // it, since no other holder is left.
  std::mutex lock;
  UMO_LIST(umo_entropysource_t) sources;
};

static void mix_into_kernel(const void *data, size_t len) {
  if (len == 0) return;
  int fd = open("/dev/urandom", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // input is optional: the pool is good without it
  const unsigned char *p = static_cast<const unsigned char *>(data);
  // write may take only part of the data or be interrupted, so the loop advances by what was
  // accepted and retries on EINTR. Any other failure drops the rest silently.
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    len -= (size_t)n;
  }
  close(fd);
}

umo_result_t umo_entropy_create(umo_mem_t *mctx, umo_entropy_t **entp) {
  REQUIRE(mctx != nullptr && entp != nullptr && *entp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(umo_entropy_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  // Placement new is needed because the struct holds a mutex and an atomic, which must be
  // constructed; umo_entropy_detach runs the matching destructor by hand.
  umo_entropy_t *ent = new (mem) umo_entropy_t();
  ent->magic = ENTROPY_MAGIC;
  ent->mctx = nullptr;
  umo_mem_attach(mctx, &ent->mctx);
  ent->references = 1;
  UMO_LIST_INIT(ent->sources);
  *entp = ent;
  return UMO_R_SUCCESS;
}

void umo_entropy_attach(umo_entropy_t *ent, umo_entropy_t **entp) {
  REQUIRE(UMO_MAGIC_VALID(ent, ENTROPY_MAGIC));
  REQUIRE(entp != nullptr && *entp == nullptr);
  // Relaxed order is enough here: the caller already holds a reference, so the count cannot reach
  // zero meanwhile.
  ent->references.fetch_add(1, std::memory_order_relaxed);
  *entp = ent;
}

// Expects a source already unlinked from its context, and reads the allocator from that context,
// so it must run before the context is released.
static void free_source(umo_entropysource_t *src) {
  // The terminal settings must go back before the descriptor closes. TCSAFLUSH also discards
  // unread input, so keys typed in raw mode do not reach the next reader.
  if (src->type == source_keyboard && src->ttyfd >= 0) {
    (void)tcsetattr(src->ttyfd, TCSAFLUSH, &src->saved);
    close(src->ttyfd);
  }
  src->magic = 0;
  umo_mem_t *mctx = src->ent->mctx;
  umo_mem_put(mctx, src, sizeof(*src));
}

void umo_entropy_detach(umo_entropy_t **entp) {
  REQUIRE(entp != nullptr && UMO_MAGIC_VALID(*entp, ENTROPY_MAGIC));
  umo_entropy_t *ent = *entp;
  *entp = nullptr;
  // The acquire-release order lets the thread that drops the last reference see the other holders'
  // earlier writes before it tears the context down.
  if (ent->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  while (!UMO_LIST_EMPTY(ent->sources)) {
    umo_entropysource_t *src = UMO_LIST_HEAD(ent->sources);
    UMO_LIST_UNLINK(ent->sources, src, link);
    free_source(src);
  }
  ent->magic = 0;
  // Copied out because ent is destroyed before its memory and its allocator reference are given
  // back.
  umo_mem_t *mctx = ent->mctx;
  ent->~umo_entropy();
  umo_mem_putanddetach(&mctx, ent, sizeof(umo_entropy_t));
}

static umo_entropysource_t *new_source(umo_entropy_t *ent, source_type type) {
  auto *src = static_cast<umo_entropysource_t *>(umo_mem_get(ent->mctx, sizeof(umo_entropysource_t)));
  // Running out of memory is not reported as a result here, so callers use the returned pointer
  // without testing it.
  RUNTIME_CHECK(src != nullptr);
  memset(src, 0, sizeof(*src));
  src->magic = SOURCE_MAGIC;
  src->type = type;
  src->ent = ent;
  // Zero is a valid descriptor, so the cleared memory would not do as "no terminal".
  src->ttyfd = -1;
  UMO_LINK_INIT(src, link);
  std::lock_guard<std::mutex> g(ent->lock);
  UMO_LIST_APPEND(ent->sources, src, link);
  return src;
}

static umo_result_t read_file_into_kernel(const char *fname) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and the reads from waiting
  // on a device that has no data.
  int fd = open(fname, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? UMO_R_FILENOTFOUND : umo_result_fromerrno(errno);
  unsigned char buf[file_read_max];
  size_t got = 0;
  // Stops at a full buffer, end of file or a read error. An empty file therefore succeeds with
  // nothing mixed in.
  while (got < sizeof(buf)) {
    ssize_t n = read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  mix_into_kernel(buf, got);
  // A plain memset on a buffer about to go out of scope could be optimised away.
  explicit_bzero(buf, sizeof(buf));
  return UMO_R_SUCCESS;
}

umo_result_t umo_entropy_createfilesource(umo_entropy_t *ent, const char *fname) {
  REQUIRE(UMO_MAGIC_VALID(ent, ENTROPY_MAGIC) && fname != nullptr);
  // Reading comes first, so a file that cannot be opened leaves the source list unchanged.
  umo_result_t r = read_file_into_kernel(fname);
  if (r != UMO_R_SUCCESS) return r;
  (void)new_source(ent, source_file);
  return UMO_R_SUCCESS;
}

static umo_result_t create_keyboard_source(umo_entropy_t *ent, umo_entropysource_t **sourcep) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return UMO_R_NOENTROPY;
  struct termios saved, raw;
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return UMO_R_NOENTROPY;
  }
  // The untouched copy is kept in the source so that free_source can restore the terminal; only
  // the second copy is made raw.
  raw = saved;
  cfmakeraw(&raw);
  if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    close(fd);
    return UMO_R_NOENTROPY;
  }
  umo_entropysource_t *src = new_source(ent, source_keyboard);
  src->ttyfd = fd;
  src->saved = saved;
  *sourcep = src;
  return UMO_R_SUCCESS;
}

umo_result_t umo_entropy_usebestsource(umo_entropy_t *ent, umo_entropysource_t **sourcep,
                                       const char *randomfile, int use_keyboard) {
  REQUIRE(UMO_MAGIC_VALID(ent, ENTROPY_MAGIC));
  REQUIRE(sourcep != nullptr && *sourcep == nullptr);
  REQUIRE(use_keyboard == UMO_ENTROPY_KEYBOARDYES || use_keyboard == UMO_ENTROPY_KEYBOARDNO ||
          use_keyboard == UMO_ENTROPY_KEYBOARDMAYBE);
  // The file is mixed in whatever the keyboard choice, and failing to open it ends the call before
  // a source exists.
  if (randomfile != nullptr) {
    umo_result_t r = read_file_into_kernel(randomfile);
    if (r != UMO_R_SUCCESS) return r;
  }
  // Only KEYBOARDYES opens the terminal; KEYBOARDMAYBE takes the same path as KEYBOARDNO and
  // cannot fail for lack of a tty.
  if (use_keyboard == UMO_ENTROPY_KEYBOARDYES) return create_keyboard_source(ent, sourcep);
  *sourcep = new_source(ent, randomfile != nullptr ? source_file : source_kernel);
  return UMO_R_SUCCESS;
}

void umo_entropy_destroysource(umo_entropysource_t **sourcep) {
  REQUIRE(sourcep != nullptr && UMO_MAGIC_VALID(*sourcep, SOURCE_MAGIC));
  umo_entropysource_t *src = *sourcep;
  *sourcep = nullptr;
  umo_entropy_t *ent = src->ent;
  {
    // The lock covers just the unlinking; once off the list, the source is reachable only through
    // src.
    std::lock_guard<std::mutex> g(ent->lock);
    UMO_LIST_UNLINK(ent->sources, src, link);
  }
  free_source(src);
}

void umo_entropy_stopcallbacksources(umo_entropy_t *ent) {
  REQUIRE(UMO_MAGIC_VALID(ent, ENTROPY_MAGIC));
}

umo_result_t umo_entropy_getdata(umo_entropy_t *ent, void *data, unsigned int length,
                                 unsigned int *returned, unsigned int flags) {
  REQUIRE(UMO_MAGIC_VALID(ent, ENTROPY_MAGIC));
  REQUIRE(data != nullptr || length == 0);
  UMO_UNUSED(flags);
  // The request is met in full whatever sources exist, so *returned equals length and flags
  // changes nothing.
  umo_random_buf(data, length);
  if (returned != nullptr) *returned = length;
  return UMO_R_SUCCESS;
}

void umo_entropy_putdata(umo_entropy_t *ent, const void *data, unsigned int length) {
  REQUIRE(UMO_MAGIC_VALID(ent, ENTROPY_MAGIC));
  REQUIRE(data != nullptr || length == 0);
  mix_into_kernel(data, length);
}
