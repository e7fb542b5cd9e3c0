// Resource limits over getrlimit/setrlimit. Setting a value never lowers the
// hard limit, so a later reload can still raise the soft limit again.
#include <umo/resource.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include <umo/assertions.h>
#include <umo/result.h>

static bool to_rlimit(umo_resource_t resource, int *out) {
  switch (resource) {
    case umo_resource_coresize: *out = RLIMIT_CORE; return true;
    case umo_resource_cputime: *out = RLIMIT_CPU; return true;
    case umo_resource_datasize: *out = RLIMIT_DATA; return true;
    case umo_resource_filesize: *out = RLIMIT_FSIZE; return true;
    case umo_resource_lockedmemory: *out = RLIMIT_MEMLOCK; return true;
    case umo_resource_openfiles: *out = RLIMIT_NOFILE; return true;
    case umo_resource_processes: *out = RLIMIT_NPROC; return true;
    case umo_resource_residentsize: *out = RLIMIT_RSS; return true;
    case umo_resource_stacksize: *out = RLIMIT_STACK; return true;
  }
  return false;
}

// The most open files the kernel allows a process at all.
static rlim_t nr_open() {
  unsigned long long v = 0;
  FILE *f = fopen("/proc/sys/fs/nr_open", "re");
  if (f != nullptr) {
    if (fscanf(f, "%llu", &v) != 1) v = 0;
    fclose(f);
  }
  return v != 0 ? (rlim_t)v : (rlim_t)1048576;  // the kernel's default maximum
}

umo_result_t umo_resource_setlimit(umo_resource_t resource, umo_resourcevalue_t value) {
  int which;
  if (!to_rlimit(resource, &which)) return UMO_R_NOTIMPLEMENTED;
  struct rlimit cur;
  if (getrlimit(which, &cur) != 0) return umo_result_fromerrno(errno);

  if (which == RLIMIT_NOFILE && value == UMO_RESOURCE_UNLIMITED) {
    // Try the system maximum first (only a privileged process may raise the
    // hard limit); otherwise the hard limit is as far as "unlimited" goes.
    rlim_t sys = nr_open();
    if (cur.rlim_max == RLIM_INFINITY || sys > cur.rlim_max) {
      struct rlimit want = {sys, sys};
      if (setrlimit(which, &want) == 0) return UMO_R_SUCCESS;
    }
    if (cur.rlim_max == RLIM_INFINITY) return UMO_R_NOPERM;  // nothing finite to fall back to
    struct rlimit want = {cur.rlim_max, cur.rlim_max};
    if (setrlimit(which, &want) != 0) return umo_result_fromerrno(errno);
    return UMO_R_SUCCESS;
  }

  rlim_t v = value == UMO_RESOURCE_UNLIMITED ? RLIM_INFINITY : (rlim_t)value;
  struct rlimit want = {v, cur.rlim_max};
  if (cur.rlim_max != RLIM_INFINITY && (v == RLIM_INFINITY || v > cur.rlim_max)) want.rlim_max = v;
  if (setrlimit(which, &want) != 0) return umo_result_fromerrno(errno);
  return UMO_R_SUCCESS;
}

umo_result_t umo_resource_getlimit(umo_resource_t resource, umo_resourcevalue_t *value) {
  REQUIRE(value != nullptr);
  int which;
  if (!to_rlimit(resource, &which)) return UMO_R_NOTIMPLEMENTED;
  struct rlimit rl;
  if (getrlimit(which, &rl) != 0) return umo_result_fromerrno(errno);
  *value = rl.rlim_max == RLIM_INFINITY ? UMO_RESOURCE_UNLIMITED : (umo_resourcevalue_t)rl.rlim_max;
  return UMO_R_SUCCESS;
}

umo_result_t umo_resource_getcurlimit(umo_resource_t resource, umo_resourcevalue_t *value) {
  REQUIRE(value != nullptr);
  int which;
  if (!to_rlimit(resource, &which)) return UMO_R_NOTIMPLEMENTED;
  struct rlimit rl;
  if (getrlimit(which, &rl) != 0) return umo_result_fromerrno(errno);
  *value = rl.rlim_cur == RLIM_INFINITY ? UMO_RESOURCE_UNLIMITED : (umo_resourcevalue_t)rl.rlim_cur;
  return UMO_R_SUCCESS;
}
