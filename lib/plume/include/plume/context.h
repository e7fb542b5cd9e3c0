#pragma once
// A library context: the caller's allocator, the mode flags, the parsed
// resolv.conf and the serial counter of a client. Every allocation the library
// makes (parsed requests and replies, rendered packets, configuration strings)
// goes through the context's allocator with its size, and is returned with the
// same size.
#include <cstddef>
#include <cstdint>

#include <plume/conf.h>
#include <plume/result.h>

#define PLUME_CONTEXT_SERVERMODE 0x00000001u
#define PLUME_CONTEXT_USEIPV4 0x00000002u  // with USEIPV6: the families in use
#define PLUME_CONTEXT_USEIPV6 0x00000004u

typedef void *(*plume_malloc_t)(void *arg, size_t length);
typedef void (*plume_free_t)(void *arg, void *mem, size_t length);

typedef struct plume_context plume_context_t;
// The fields are the library's; callers use the calls below.
struct plume_context {
  unsigned int magic;
  plume_malloc_t malloc;
  plume_free_t free;
  void *arg;
  unsigned int flags;
  uint32_t serial;
  plume_conf_t confdata;
};

// malloc and free NULL: the system allocator. 0, or 1 when the context cannot
// be allocated.
plume_result_t plume_context_create(void *arg, plume_malloc_t malloc_function,
                                    plume_free_t free_function, unsigned int flags,
                                    plume_context_t **ctxp);
// Clears the configuration, frees the context and clears *ctxp.
void plume_context_destroy(plume_context_t **ctxp);
// NULL when the allocator refuses.
void *plume_context_allocmem(plume_context_t *ctx, size_t length);
void plume_context_freemem(plume_context_t *ctx, void *mem, size_t length);
unsigned int plume_context_getflags(plume_context_t *ctx);
// Serials for requests: the first comes from the system's random source.
void plume_context_initserial(plume_context_t *ctx, uint32_t serial);
uint32_t plume_context_nextserial(plume_context_t *ctx);
