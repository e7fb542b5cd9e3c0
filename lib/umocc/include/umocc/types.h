#pragma once
// Types shared by the command-channel modules.
#include <cstddef>
#include <cstdint>

#include <umo/types.h>

// A byte range [rstart, rend). Writers advance rstart past what they wrote, so
// the region that remains is the space still free.
typedef struct umocc_region {
  unsigned char *rstart;
  unsigned char *rend;
} umocc_region_t;

#define UMOCC_REGION_SIZE(r) ((size_t)((r).rend - (r).rstart))

// Whole seconds since the epoch, as carried in _tim and _exp.
typedef uint32_t umocc_time_t;

typedef struct umocc_sexpr umocc_sexpr_t;
typedef struct umocc_symtab umocc_symtab_t;
typedef struct umocc_ccmsg umocc_ccmsg_t;
