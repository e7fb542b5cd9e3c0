#pragma once
// Process resource limits (the server's datasize, stacksize, coresize and
// files options).
#include <cstdint>

#include <umo/types.h>

typedef enum {
  umo_resource_coresize = 1,
  umo_resource_cputime,
  umo_resource_datasize,
  umo_resource_filesize,
  umo_resource_lockedmemory,
  umo_resource_openfiles,
  umo_resource_processes,
  umo_resource_residentsize,
  umo_resource_stacksize,
} umo_resource_t;

typedef uint64_t umo_resourcevalue_t;
#define UMO_RESOURCE_UNLIMITED ((umo_resourcevalue_t)UINT64_MAX)

// Sets the soft limit to value, raising the hard limit only when value is
// above it (which needs privilege; 6 otherwise). UNLIMITED asks for no limit;
// for open files, where the kernel has no "unlimited", it means the hard
// limit, or for a privileged process the system maximum
// (/proc/sys/fs/nr_open).
umo_result_t umo_resource_setlimit(umo_resource_t resource, umo_resourcevalue_t value);
// The hard limit.
umo_result_t umo_resource_getlimit(umo_resource_t resource, umo_resourcevalue_t *value);
// The soft (current) limit.
umo_result_t umo_resource_getcurlimit(umo_resource_t resource, umo_resourcevalue_t *value);
