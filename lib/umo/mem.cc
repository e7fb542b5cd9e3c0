// Memory contexts. Each context counts what it hands out; sized get/put must
// match. With UMO_MEM_DEBUGRECORD every block is remembered with its file and
// line so that a leak report can name it. Contexts are kept in a global list so
// that the process can ask, at exit, whether any is left.
#include <umo/mem.h>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/list.h>
#include <umo/result.h>

#include <libxml/xmlwriter.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

// Read once, by the first umo__mem_create. Set it before that call, because later changes affect
// no context.
unsigned int umo_mem_debugging = 0;

namespace {
constexpr unsigned int MEM_MAGIC = UMO_MAGIC('M', 'e', 'm', 'C');
constexpr unsigned int POOL_MAGIC = UMO_MAGIC('M', 'e', 'm', 'p');

// What a leak report needs to know about one live block. The file pointer is stored without
// copying the text, so the string must outlive the record.
struct record {
  size_t size;
  const char *file;
  int line;
};

std::mutex contexts_lock;
std::atomic<bool> flags_frozen{false};
// Copy of umo_mem_debugging taken at the first creation. Contexts share one set of flags, so a
// block is not handed out under one regime and checked under another.
unsigned int flags_in_force = 0;
unsigned int next_id = 1;
}  // namespace

// Counters, quota and the record map change under the context's own lock, while references is
// atomic so attach and detach need no lock. List membership belongs to contexts_lock instead.
// Where both locks are held, contexts_lock is taken first; keep that order, or two threads can
// deadlock.
struct umo_mem {
  unsigned int magic;
  unsigned int id;
  std::atomic<unsigned int> references;
  char name[16];
  void *tag;
  unsigned int flags;
  std::mutex lock;
  size_t inuse = 0;
  size_t maxinuse = 0;
  // Bytes ever handed out. Unlike inuse, a put does not lower it.
  size_t total = 0;
  // Upper limit for inuse, with 0 meaning no limit.
  size_t quota = 0;
  unsigned int pools = 0;
  // Null unless UMO_MEM_DEBUGRECORD was in force at creation. The pointer is not changed
  // afterwards, which is why remember and forget can test it before taking the lock.
  std::unordered_map<void *, record> *records = nullptr;
  UMO_LINK(umo_mem_t) link;
};

namespace {
UMO_LIST(umo_mem_t) contexts = {nullptr, nullptr};

// Large-block header for allocate/free, which do not get the size back.
struct alignas(16) alloc_header {
  size_t size;
};

// Reserves bytes before any memory is requested, so a refusal leaves nothing to undo. Reaching the
// quota exactly is allowed: with quota 100 and 90 in use, a request for 10 succeeds and one for 11
// returns false with the counters unchanged.
bool account(umo_mem_t *m, size_t size) {
  std::lock_guard<std::mutex> g(m->lock);
  if (m->quota != 0 && m->inuse + size > m->quota) return false;
  m->inuse += size;
  m->total += size;
  if (m->inuse > m->maxinuse) m->maxinuse = m->inuse;
  return true;
}

void unaccount(umo_mem_t *m, size_t size, const char *file, int line) {
  std::lock_guard<std::mutex> g(m->lock);
  // inuse is unsigned, so subtracting more than it holds would wrap to a huge number. The test has
  // to come before the subtraction.
  if (size > m->inuse)
    umo_error_fatal(file, line, "memory context '%s': put of %zu bytes exceeds %zu in use", m->name,
                    size, m->inuse);
  m->inuse -= size;
}

void trace(umo_mem_t *m, const char *what, void *p, size_t size, const char *file, int line) {
  if (m->flags & UMO_MEM_DEBUGTRACE)
    fprintf(stderr, "%s %p %zu file %s line %d mctx %p\n", what, p, size, file, line, (void *)m);
}

void remember(umo_mem_t *m, void *p, size_t size, const char *file, int line) {
  if (m->records == nullptr) return;
  std::lock_guard<std::mutex> g(m->lock);
  (*m->records)[p] = {size, file, line};
}

// Checks a block against its record and drops it. An address that is not in the map, such as one
// already put, is fatal. A size mismatch is fatal only under UMO_MEM_DEBUGSIZE, and without
// records neither check runs.
void forget(umo_mem_t *m, void *p, size_t size, const char *file, int line) {
  if (m->records == nullptr) return;
  std::lock_guard<std::mutex> g(m->lock);
  auto it = m->records->find(p);
  if (it == m->records->end())
    umo_error_fatal(file, line, "memory context '%s': put of unknown block %p", m->name, p);
  if ((m->flags & UMO_MEM_DEBUGSIZE) && it->second.size != size)
    umo_error_fatal(file, line, "memory context '%s': block %p put with size %zu, got with %zu",
                    m->name, p, size, it->second.size);
  m->records->erase(it);
}

void *raw_alloc(size_t size) {
  // malloc(0) may legally return null, which would look like exhaustion below. One byte gives a
  // zero-size request a real, unique pointer, although the accounting still counts 0.
  void *p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) FATAL_ERROR("out of memory (%zu bytes)", size);
  return p;
}

void report_context(umo_mem_t *m, FILE *out) {
  fprintf(out, "context '%s' (%p): %zu bytes in use, %u references\n", m->name, (void *)m,
          m->inuse, m->references.load());
  if (m->records != nullptr)
    for (const auto &[p, r] : *m->records)
      fprintf(out, "  %p %zu bytes from %s:%d\n", p, r.size, r.file, r.line);
}
}  // namespace

umo_result_t umo__mem_create(size_t maxalloc, size_t target, umo_mem_t **mctxp) {
  REQUIRE(mctxp != nullptr && *mctxp == nullptr);
  UMO_UNUSED(maxalloc);
  UMO_UNUSED(target);
  // exchange returns the previous value, so only the first creation sees false and copies the
  // flags.
  if (!flags_frozen.exchange(true)) flags_in_force = umo_mem_debugging;
  auto *m = new umo_mem_t;
  m->magic = MEM_MAGIC;
  m->references = 1;
  m->name[0] = '\0';
  m->tag = nullptr;
  m->flags = flags_in_force;
  if (m->flags & UMO_MEM_DEBUGRECORD) m->records = new std::unordered_map<void *, record>;
  {
    std::lock_guard<std::mutex> g(contexts_lock);
    m->id = next_id++;
    UMO_LIST_APPEND(contexts, m, link);
  }
  *mctxp = m;
  return UMO_R_SUCCESS;
}

void umo_mem_attach(umo_mem_t *src, umo_mem_t **targetp) {
  REQUIRE(UMO_MAGIC_VALID(src, MEM_MAGIC));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  // Relaxed order is enough because the caller already holds a reference, so the count cannot
  // reach zero meanwhile.
  src->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = src;
}

// Runs once the last reference is gone. Bytes still in use are reported first, while the name and
// records exist. With recording on the process then aborts; otherwise the context is removed and
// the leaked blocks stay allocated.
static void mem_free_context(umo_mem_t *m) {
  bool leaked;
  {
    // Released before contexts_lock is taken further down, so the two locks are not nested in the
    // reverse of the order the XML renderer uses.
    std::lock_guard<std::mutex> g(m->lock);
    leaked = m->inuse != 0;
  }
  if (leaked) {
    report_context(m, stderr);
    if (m->flags & UMO_MEM_DEBUGRECORD) abort();
  }
  {
    std::lock_guard<std::mutex> g(contexts_lock);
    UMO_LIST_UNLINK(contexts, m, link);
  }
  m->magic = 0;
  delete m->records;
  delete m;
}

void umo_mem_detach(umo_mem_t **mctxp) {
  REQUIRE(mctxp != nullptr);
  umo_mem_t *m = *mctxp;
  REQUIRE(UMO_MAGIC_VALID(m, MEM_MAGIC));
  *mctxp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes the other holders' earlier writes visible to the thread that frees
  // the context.
  if (m->references.fetch_sub(1, std::memory_order_acq_rel) == 1) mem_free_context(m);
}

// Gives up one reference just as detach does, so a context still attached elsewhere lives on until
// its last holder lets go.
void umo_mem_destroy(umo_mem_t **mctxp) {
  REQUIRE(mctxp != nullptr);
  umo_mem_t *m = *mctxp;
  REQUIRE(UMO_MAGIC_VALID(m, MEM_MAGIC));
  *mctxp = nullptr;
  if (m->references.fetch_sub(1, std::memory_order_acq_rel) == 1) mem_free_context(m);
}

void umo_mem_setname(umo_mem_t *m, const char *name, void *tag) {
  REQUIRE(UMO_MAGIC_VALID(m, MEM_MAGIC));
  std::lock_guard<std::mutex> g(m->lock);
  // The buffer holds 15 characters and the terminator; a longer name is cut short.
  snprintf(m->name, sizeof(m->name), "%s", name);
  m->tag = tag;
}

// Points into the context itself, so it is valid only while the caller holds a reference, and a
// later setname changes the text behind it.
const char *umo_mem_getname(umo_mem_t *m) { return m->name; }
unsigned int umo_mem_references(umo_mem_t *m) { return m->references.load(); }
// Nothing is released when the new quota is below inuse. Further requests are refused until enough
// has been put back.
void umo_mem_setquota(umo_mem_t *m, size_t quota) { std::lock_guard<std::mutex> g(m->lock); m->quota = quota; }
size_t umo_mem_getquota(umo_mem_t *m) { std::lock_guard<std::mutex> g(m->lock); return m->quota; }
size_t umo_mem_inuse(umo_mem_t *m) { std::lock_guard<std::mutex> g(m->lock); return m->inuse; }
size_t umo_mem_maxinuse(umo_mem_t *m) { std::lock_guard<std::mutex> g(m->lock); return m->maxinuse; }
size_t umo_mem_total(umo_mem_t *m) { std::lock_guard<std::mutex> g(m->lock); return m->total; }

// Returns null only when the quota refuses the request; running out of memory is fatal in
// raw_alloc. The caller must keep the size, since no header stores it for the put.
void *umo__mem_get(umo_mem_t *m, size_t size, const char *file, int line) {
  REQUIRE(UMO_MAGIC_VALID(m, MEM_MAGIC));
  if (!account(m, size)) return nullptr;
  void *p = raw_alloc(size);
  remember(m, p, size, file, line);
  trace(m, "get", p, size, file, line);
  return p;
}

void umo__mem_put(umo_mem_t *m, void *p, size_t size, const char *file, int line) {
  REQUIRE(UMO_MAGIC_VALID(m, MEM_MAGIC));
  REQUIRE(p != nullptr);
  trace(m, "put", p, size, file, line);
  // The record has to go before free. Once the block is freed, another thread may be given the
  // same address and record it, and a late erase would remove that new record.
  forget(m, p, size, file, line);
  unaccount(m, size, file, line);
  free(p);
}

void umo__mem_putanddetach(umo_mem_t **mp, void *p, size_t size, const char *file, int line) {
  // *mp may live inside the block being freed (an object freeing itself with its
  // own context): clear it before the put, and detach through a local.
  umo_mem_t *m = *mp;
  *mp = nullptr;
  // The put comes before the detach, because dropping the last reference would destroy the context
  // the block must still be returned to.
  umo__mem_put(m, p, size, file, line);
  umo_mem_detach(&m);
}

// For callers that will not know the size when freeing. It is kept in a header in front of the
// returned pointer, and the header is charged too: a request for 100 bytes counts as 116. Release
// such blocks with umo__mem_free; umo__mem_put would pass free an address malloc never returned.
void *umo__mem_allocate(umo_mem_t *m, size_t size, const char *file, int line) {
  REQUIRE(UMO_MAGIC_VALID(m, MEM_MAGIC));
  size_t total = size + sizeof(alloc_header);
  if (!account(m, total)) return nullptr;
  auto *h = static_cast<alloc_header *>(raw_alloc(total));
  h->size = size;
  void *p = h + 1;
  // Recorded under the caller's pointer but with the full size, header included. umo__mem_free
  // must look it up with the same pair.
  remember(m, p, total, file, line);
  trace(m, "allocate", p, size, file, line);
  return p;
}

// Always moves the data to a new block. Both blocks are charged during the copy, so growing from
// 100 to 200 bytes needs room for 116 + 216 = 332 under the quota. On refusal it returns null, and
// the old block stays valid and owned by the caller.
void *umo__mem_reallocate(umo_mem_t *m, void *ptr, size_t size, const char *file, int line) {
  if (ptr == nullptr) return umo__mem_allocate(m, size, file, line);
  auto *old = static_cast<alloc_header *>(ptr) - 1;
  void *p = umo__mem_allocate(m, size, file, line);
  if (p == nullptr) return nullptr;
  // Copies the smaller of the two sizes: shrinking cuts off the tail, and growing leaves the added
  // bytes uninitialized.
  memcpy(p, ptr, old->size < size ? old->size : size);
  umo__mem_free(m, ptr, file, line);
  return p;
}

void umo__mem_free(umo_mem_t *m, void *ptr, const char *file, int line) {
  REQUIRE(UMO_MAGIC_VALID(m, MEM_MAGIC));
  if (ptr == nullptr) return;
  auto *h = static_cast<alloc_header *>(ptr) - 1;
  size_t total = h->size + sizeof(alloc_header);
  trace(m, "free", ptr, h->size, file, line);
  forget(m, ptr, total, file, line);
  unaccount(m, total, file, line);
  free(h);
}

// The copy comes from umo__mem_allocate, so it must be released with umo__mem_free. Returns null
// if the quota refuses it.
char *umo__mem_strdup(umo_mem_t *m, const char *s, const char *file, int line) {
  size_t len = strlen(s) + 1;
  char *p = static_cast<char *>(umo__mem_allocate(m, len, file, line));
  if (p != nullptr) memcpy(p, s, len);
  return p;
}

void umo_mem_stats(umo_mem_t *m, FILE *out) {
  std::lock_guard<std::mutex> g(m->lock);
  fprintf(out, "context '%s': inuse %zu maxinuse %zu total %zu pools %u\n", m->name, m->inuse,
          m->maxinuse, m->total, m->pools);
}

// Returns how many contexts still exist. A null out gives the count without a report, and nothing
// is printed when none is left.
unsigned int umo_mem_checkdestroyed(FILE *out) {
  std::lock_guard<std::mutex> g(contexts_lock);
  unsigned int n = 0;
  for (umo_mem_t *m = UMO_LIST_HEAD(contexts); m != nullptr; m = UMO_LIST_NEXT(m, link)) {
    if (n == 0 && out != nullptr) fprintf(out, "memory contexts left at exit:\n");
    if (out != nullptr) report_context(m, out);
    n++;
  }
  return n;
}

unsigned int umo_mem_contextcount(void) {
  std::lock_guard<std::mutex> g(contexts_lock);
  unsigned int n = 0;
  for (umo_mem_t *m = UMO_LIST_HEAD(contexts); m != nullptr; m = UMO_LIST_NEXT(m, link)) n++;
  return n;
}

// Writes "contexts" and "summary" as siblings, so the caller must have an enclosing element open.
// On a failed write it returns at once with elements left open, and that output should not be
// used.
umo_result_t umo_mem_renderxml(void *writer_) {
  auto *w = static_cast<xmlTextWriterPtr>(writer_);
  size_t totaluse = 0, inuse = 0;
// libxml2 writer calls return a negative value on error. The early return is harmless to the
// locks, since both guards release on leaving scope.
#define TRY(x) do { if ((x) < 0) return UMO_R_FAILURE; } while (0)
  std::lock_guard<std::mutex> g(contexts_lock);
  TRY(xmlTextWriterStartElement(w, BAD_CAST "contexts"));
  for (umo_mem_t *m = UMO_LIST_HEAD(contexts); m != nullptr; m = UMO_LIST_NEXT(m, link)) {
    std::lock_guard<std::mutex> g2(m->lock);
    // Sums are gathered in the same pass, under each context's lock, so the summary agrees with
    // the elements written above it.
    totaluse += m->total;
    inuse += m->inuse;
    TRY(xmlTextWriterStartElement(w, BAD_CAST "context"));
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "id", "%p", (void *)m));
    if (m->name[0] != '\0') {
      TRY(xmlTextWriterStartElement(w, BAD_CAST "name"));
      TRY(xmlTextWriterWriteString(w, BAD_CAST m->name));
      TRY(xmlTextWriterEndElement(w));
    }
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "references", "%u", m->references.load()));
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "total", "%zu", m->total));
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "inuse", "%zu", m->inuse));
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "maxinuse", "%zu", m->maxinuse));
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "blocksize", "%s", "-"));
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "pools", "%u", m->pools));
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "hiwater", "%zu", (size_t)0));
    TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "lowater", "%zu", (size_t)0));
    TRY(xmlTextWriterEndElement(w));
  }
  TRY(xmlTextWriterEndElement(w));
  TRY(xmlTextWriterStartElement(w, BAD_CAST "summary"));
  TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "TotalUse", "%zu", totaluse));
  TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "InUse", "%zu", inuse));
  TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "BlockSize", "%zu", (size_t)0));
  TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "ContextSize", "%zu", sizeof(umo_mem_t)));
  TRY(xmlTextWriterWriteFormatElement(w, BAD_CAST "Lost", "%zu", (size_t)0));
  TRY(xmlTextWriterEndElement(w));
#undef TRY
  return UMO_R_SUCCESS;
}

// Pools keep a free list of fixed-size elements; the pool itself is counted in its context.
struct umo_mempool {
  unsigned int magic;
  umo_mem_t *mctx;
  size_t size;
  // How many idle elements a put may leave on the free list; beyond that they return to the
  // context.
  unsigned int freemax;
  unsigned int fillcount;
  char name[16];
  std::mutex lock;
  std::vector<void *> free_items;
  // Elements handed out and not yet put back. Idle ones on the free list are not included, though
  // the context still counts their bytes as in use.
  unsigned int outstanding = 0;
};

umo_result_t umo_mempool_create(umo_mem_t *mctx, size_t size, umo_mempool_t **poolp) {
  REQUIRE(poolp != nullptr && *poolp == nullptr && size > 0);
  // The pool object comes from new, so its own bytes are not in the context's inuse; only the
  // pools counter shows it.
  auto *p = new umo_mempool_t;
  p->magic = POOL_MAGIC;
  p->mctx = nullptr;
  umo_mem_attach(mctx, &p->mctx);
  p->size = size;
  p->freemax = 1;
  p->fillcount = 1;
  p->name[0] = '\0';
  {
    std::lock_guard<std::mutex> g(mctx->lock);
    mctx->pools++;
  }
  *poolp = p;
  return UMO_R_SUCCESS;
}

void umo_mempool_destroy(umo_mempool_t **poolp) {
  umo_mempool_t *p = *poolp;
  REQUIRE(UMO_MAGIC_VALID(p, POOL_MAGIC));
  *poolp = nullptr;
  // Elements still held by callers would have no pool to return to, so this is fatal rather than a
  // quiet leak.
  if (p->outstanding != 0)
    FATAL_ERROR("memory pool '%s' destroyed with %u elements outstanding", p->name, p->outstanding);
  // Idle elements must go back before the detach below, or the context would count them as leaked
  // if this was its last reference.
  for (void *e : p->free_items) umo__mem_put(p->mctx, e, p->size, __FILE__, __LINE__);
  {
    std::lock_guard<std::mutex> g(p->mctx->lock);
    p->mctx->pools--;
  }
  umo_mem_detach(&p->mctx);
  p->magic = 0;
  delete p;
}

void umo_mempool_setname(umo_mempool_t *p, const char *name) { snprintf(p->name, sizeof(p->name), "%s", name); }
void umo_mempool_setfreemax(umo_mempool_t *p, unsigned int max) { std::lock_guard<std::mutex> g(p->lock); p->freemax = max; }
// Zero is raised to 1, because a fill of no elements would make every get on an empty list return
// null.
void umo_mempool_setfillcount(umo_mempool_t *p, unsigned int n) { std::lock_guard<std::mutex> g(p->lock); p->fillcount = n > 0 ? n : 1; }
void umo_mempool_associatelock(umo_mempool_t *, void *) {}  // the pool has its own lock

// An empty list is refilled with up to fillcount elements. The pool lock stays held while
// umo__mem_get takes the context lock, so code holding a context lock must not call into a pool.
void *umo__mempool_get(umo_mempool_t *p, const char *file, int line) {
  REQUIRE(UMO_MAGIC_VALID(p, POOL_MAGIC));
  std::lock_guard<std::mutex> g(p->lock);
  if (p->free_items.empty()) {
    for (unsigned int i = 0; i < p->fillcount; i++) {
      void *e = umo__mem_get(p->mctx, p->size, file, line);
      // A quota refusal midway is not a failure as long as something was obtained: with fillcount
      // 5 and room for 2, the call still succeeds. Null is returned only when the list stays
      // empty.
      if (e == nullptr) break;
      p->free_items.push_back(e);
    }
    if (p->free_items.empty()) return nullptr;
  }
  void *e = p->free_items.back();
  p->free_items.pop_back();
  p->outstanding++;
  return e;
}

void umo__mempool_put(umo_mempool_t *p, void *e, const char *file, int line) {
  REQUIRE(UMO_MAGIC_VALID(p, POOL_MAGIC));
  REQUIRE(e != nullptr);
  std::lock_guard<std::mutex> g(p->lock);
  INSIST(p->outstanding > 0);
  p->outstanding--;
  // With freemax 1 the first element put on an empty list is kept and a second goes back to the
  // context. A large fill may exceed freemax; until gets drain that surplus, puts go straight to
  // the context.
  if (p->free_items.size() < p->freemax)
    p->free_items.push_back(e);
  else
    umo__mem_put(p->mctx, e, p->size, file, line);
}

// Arenas hand out aligned slices of chunks; reset keeps the first chunk for reuse
// so that a steady request load allocates nothing. The head (what the inline
// get reads and moves) is the free room of the newest chunk, `head`; an
// arena is standard-layout, so a pointer to it is a pointer to its head.
struct umo_arena {
  umo__arena::head h;
  umo_mem_t *mctx;
  size_t chunk;
  struct block {
    block *next;
    size_t size;
  } *head;
};
static_assert(std::is_standard_layout_v<umo_arena> && offsetof(umo_arena, h) == 0);

namespace {
// Block header size rounded up to a multiple of 16, so a chunk's data keeps the 16-byte alignment
// of its block. A 16-byte header gives (16 + 15) & ~15 = 16.
constexpr size_t kArenaHdr = (sizeof(umo_arena::block) + 15) & ~size_t(15);
unsigned char *arena_data(umo_arena::block *b) {
  return reinterpret_cast<unsigned char *>(b) + kArenaHdr;
}
}  // namespace

umo_result_t umo_arena_create(umo_mem_t *mctx, size_t chunk, umo_arena_t **arenap) {
  REQUIRE(arenap != nullptr && *arenap == nullptr);
  // The arena struct is itself charged to the context, so destroy has to give it back with the
  // same size.
  auto *a = static_cast<umo_arena_t *>(umo_mem_get(mctx, sizeof(umo_arena_t)));
  a->h.next = a->h.end = nullptr;
  a->mctx = nullptr;
  umo_mem_attach(mctx, &a->mctx);
  a->chunk = chunk < 1024 ? 1024 : chunk;
  a->head = nullptr;
  *arenap = a;
  return UMO_R_SUCCESS;
}

// Without room for `size` (already rounded) in the newest chunk, a new chunk
// (at least `chunk` bytes) becomes the newest; what the old one had left stays
// unused until the reset.
void *umo__arena::getslow(umo_arena_t *a, size_t size) {
  if (a->head == nullptr || static_cast<size_t>(a->h.end - a->h.next) < size) {
    // An oversized request gets a chunk of exactly its own size: with chunk 1024, asking for 3000
    // makes a 3000-byte chunk that is full at once, and the next nonzero request opens another.
    size_t bsize = size > a->chunk ? size : a->chunk;
    auto *b = static_cast<umo_arena::block *>(umo_mem_get(a->mctx, kArenaHdr + bsize));
    // Nothing in the arena has changed yet, so after a refusal it remains usable with its old
    // chunk.
    if (b == nullptr) return nullptr;
    b->size = bsize;
    b->next = a->head;
    a->head = b;
    a->h.next = arena_data(b);
    a->h.end = arena_data(b) + bsize;
  }
  void *p = a->h.next;
  a->h.next += size;
  return p;
}

// Keep the largest block so the next request reuses it.
[[gnu::noinline]] static void arena_resetblocks(umo_arena_t *a) {
  umo_arena::block *keep = nullptr;
  for (auto *b = a->head; b != nullptr;) {
    // Read before the block may be put, since its memory is gone afterwards.
    auto *next = b->next;
    if (keep == nullptr || b->size > keep->size) {
      if (keep != nullptr) umo_mem_put(a->mctx, keep, kArenaHdr + keep->size);
      keep = b;
    } else {
      umo_mem_put(a->mctx, b, kArenaHdr + b->size);
    }
    b = next;
  }
  if (keep != nullptr) {
    keep->next = nullptr;
    a->h.next = arena_data(keep);
    a->h.end = arena_data(keep) + keep->size;
  } else {
    a->h.next = a->h.end = nullptr;
  }
  a->head = keep;
}

// Invalidates every slice handed out so far, because the kept block is filled again from its
// start.
void umo_arena_reset(umo_arena_t *a) {
  umo_arena::block *b = a->head;
  if (b == nullptr) return;  // never used: nothing to give back (the head is empty too)
  if (b->next == nullptr) {  // one block (the usual request): it stays
    a->h.next = arena_data(b);
    a->h.end = arena_data(b) + b->size;
    return;
  }
  arena_resetblocks(a);
}

void umo_arena_destroy(umo_arena_t **arenap) {
  umo_arena_t *a = *arenap;
  *arenap = nullptr;
  for (auto *b = a->head; b != nullptr;) {
    auto *next = b->next;
    umo_mem_put(a->mctx, b, kArenaHdr + b->size);
    b = next;
  }
  // The context pointer is copied out because the arena holding it is about to be freed. The final
  // call returns the struct and then drops the reference taken at creation.
  umo_mem_t *m = a->mctx;
  umo_mem_putanddetach(&m, a, sizeof(*a));
}
