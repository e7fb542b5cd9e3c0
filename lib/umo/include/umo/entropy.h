#pragma once
// Entropy contexts. The kernel CSPRNG (getrandom) is always what random data
// comes from; sources only add input to it, so a predictable random file can
// never make keys predictable. The API keeps the shape the key tools expect.
#include <umo/types.h>

// use_keyboard values for umo_entropy_usebestsource.
#define UMO_ENTROPY_KEYBOARDYES 1
#define UMO_ENTROPY_KEYBOARDNO 2
#define UMO_ENTROPY_KEYBOARDMAYBE 3

// Flags for umo_entropy_getdata; accepted, with no effect (the kernel pool
// is always good and never blocks once seeded).
#define UMO_ENTROPY_GOODONLY 0x00000001u
#define UMO_ENTROPY_PARTIAL 0x00000002u
#define UMO_ENTROPY_BLOCKING 0x00000004u

umo_result_t umo_entropy_create(umo_mem_t *mctx, umo_entropy_t **entp);
void umo_entropy_attach(umo_entropy_t *ent, umo_entropy_t **entp);
// Drops a reference and clears *entp; the last one destroys the context and
// any sources still attached to it.
void umo_entropy_detach(umo_entropy_t **entp);

// Sets up the best source: with randomfile, a file source over it (its
// failure is returned); with use_keyboard YES, the terminal (fails when there
// is no /dev/tty); otherwise the kernel source alone. *sourcep receives the
// source made (never NULL on success).
umo_result_t umo_entropy_usebestsource(umo_entropy_t *ent, umo_entropysource_t **sourcep,
                                       const char *randomfile, int use_keyboard);
// Mixes up to a few KiB of fname into the kernel pool (without crediting it).
// 38 when the file does not exist.
umo_result_t umo_entropy_createfilesource(umo_entropy_t *ent, const char *fname);
void umo_entropy_destroysource(umo_entropysource_t **sourcep);
// No callback sources exist; kept for callers that stop them before exit.
void umo_entropy_stopcallbacksources(umo_entropy_t *ent);

// Random bytes; *returned (when not NULL) receives length.
umo_result_t umo_entropy_getdata(umo_entropy_t *ent, void *data, unsigned int length,
                                 unsigned int *returned, unsigned int flags);
// Mixes caller data into the kernel pool (uncredited).
void umo_entropy_putdata(umo_entropy_t *ent, const void *data, unsigned int length);
