// Library contexts. The allocator pair is the caller's, so a server can account
// the library's memory to its own memory context and pass sized frees through.
#include <plume/context.h>

#include <cstdlib>
#include <cstring>

#include <umo/assertions.h>
#include <umo/random.h>
#include <umo/types.h>

// Stored in a context at creation and tested by the other calls below, so a pointer to something
// else, or to a destroyed context, tends to stop at the REQUIRE.
#define CONTEXT_MAGIC UMO_MAGIC('P', 'l', 'm', 'C')
#define VALID_CONTEXT(c) UMO_MAGIC_VALID(c, CONTEXT_MAGIC)

namespace {
// malloc(0) may return NULL, which would be taken for out of memory, so a length of 0 asks for 1
// byte.
void *system_malloc(void *, size_t length) { return std::malloc(length == 0 ? 1 : length); }
void system_free(void *, void *mem, size_t) { std::free(mem); }
}  // namespace

plume_result_t plume_context_create(void *arg, plume_malloc_t malloc_function,
                                    plume_free_t free_function, unsigned int flags,
                                    plume_context_t **ctxp) {
  REQUIRE(ctxp != nullptr && *ctxp == nullptr);
  // Both or neither: memory from one allocator must not go back to another.
  REQUIRE((malloc_function == nullptr) == (free_function == nullptr));
  if (malloc_function == nullptr) {
    malloc_function = system_malloc;
    free_function = system_free;
  }
  auto *ctx = static_cast<plume_context_t *>(malloc_function(arg, sizeof(plume_context_t)));
  if (ctx == nullptr) return PLUME_R_NOMEMORY;
  // Zeroing leaves the configuration with no strings and zero counts, so plume_conf_clear can run
  // on it even if no file was ever parsed.
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->magic = CONTEXT_MAGIC;
  ctx->malloc = malloc_function;
  ctx->free = free_function;
  ctx->arg = arg;
  ctx->flags = flags;
  umo_random_get(&ctx->serial);
  ctx->confdata.ndots = PLUME_CONFDEFAULTNDOTS;
  *ctxp = ctx;
  return PLUME_R_SUCCESS;
}

void plume_context_destroy(plume_context_t **ctxp) {
  REQUIRE(ctxp != nullptr && VALID_CONTEXT(*ctxp));
  plume_context_t *ctx = *ctxp;
  *ctxp = nullptr;
  // Must come before the magic is cleared: it frees its strings through plume_context_freemem,
  // which requires a valid context.
  plume_conf_clear(ctx);
  ctx->magic = 0;
  ctx->free(ctx->arg, ctx, sizeof(*ctx));
}

void *plume_context_allocmem(plume_context_t *ctx, size_t length) {
  REQUIRE(VALID_CONTEXT(ctx));
  return ctx->malloc(ctx->arg, length);
}

void plume_context_freemem(plume_context_t *ctx, void *mem, size_t length) {
  REQUIRE(VALID_CONTEXT(ctx));
  if (mem != nullptr) ctx->free(ctx->arg, mem, length);
}

unsigned int plume_context_getflags(plume_context_t *ctx) {
  REQUIRE(VALID_CONTEXT(ctx));
  return ctx->flags;
}

void plume_context_initserial(plume_context_t *ctx, uint32_t serial) {
  REQUIRE(VALID_CONTEXT(ctx));
  ctx->serial = serial;
}

uint32_t plume_context_nextserial(plume_context_t *ctx) {
  REQUIRE(VALID_CONTEXT(ctx));
  // Returns the current value, then steps it: after an initserial with 5 the calls give 5, then 6.
  // The unsigned counter wraps from 4294967295 to 0.
  return ctx->serial++;
}
