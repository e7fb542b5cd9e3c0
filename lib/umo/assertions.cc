// Assertion and error callbacks, and back traces for the default handlers.
#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/result.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// Both the setters and the reporting functions touch these handlers from whichever thread they run
// on, so they are atomic. A null handler selects the built-in report on stderr.
std::atomic<umo_assertioncallback_t> assertion_cb{nullptr};
std::atomic<umo_errorcallback_t> fatal_cb{nullptr};
std::atomic<umo_errorcallback_t> unexpected_cb{nullptr};

// Best effort: when no frames can be collected, nothing is written, not even the heading. At most
// 128 frames are shown, and a frame without a symbol still gets a line with its raw address.
void print_trace(FILE *out) {
  void *addrs[128];
  int n = 0;
  if (umo_backtrace_gettrace(addrs, 128, &n) != UMO_R_SUCCESS) return;
  fprintf(out, "back trace\n");
  for (int i = 0; i < n; i++) {
    const char *sym = nullptr;
    unsigned long off = 0;
    if (umo_backtrace_getsymbol(addrs[i], &sym, &off) == UMO_R_SUCCESS)
      fprintf(out, "#%d %p in %s()+0x%lx\n", i, addrs[i], sym, off);
    else
      fprintf(out, "#%d %p in ??\n", i, addrs[i]);
  }
}
}  // namespace

const char *umo_assertion_typetotext(umo_assertiontype_t type) {
  switch (type) {
    case umo_assertiontype_require: return "REQUIRE";
    case umo_assertiontype_ensure: return "ENSURE";
    case umo_assertiontype_insist: return "INSIST";
    case umo_assertiontype_invariant: return "INVARIANT";
  }
  return "(unknown)";
}

void umo_assertion_setcallback(umo_assertioncallback_t cb) { assertion_cb = cb; }

void umo_assertion_failed(const char *file, int line, umo_assertiontype_t type, const char *cond) {
  // Loaded once, so the null test and the call use the same pointer even if another thread changes
  // the handler in between.
  umo_assertioncallback_t cb = assertion_cb.load();
  if (cb != nullptr) {
    cb(file, line, type, cond);
  } else {
    fprintf(stderr, "%s:%d: %s(%s) failed\n", file, line, umo_assertion_typetotext(type), cond);
    print_trace(stderr);
    fflush(stderr);
  }
  // Reached after a callback returns as well, so a callback can change how the failure is reported
  // but cannot resume the failed code.
  abort();
}

void umo_error_setfatal(umo_errorcallback_t cb) { fatal_cb = cb; }
void umo_error_setunexpected(umo_errorcallback_t cb) { unexpected_cb = cb; }

void umo_error_fatal(const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  umo_errorcallback_t cb = fatal_cb.load();
  if (cb != nullptr) {
    // The callback receives the started va_list and must consume it before returning, because
    // va_end follows.
    cb(file, line, fmt, ap);
  } else {
    fprintf(stderr, "%s:%d: fatal error: ", file, line);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    fflush(stderr);
  }
  va_end(ap);
  abort();
}

// Unlike umo_error_fatal this returns to its caller, which must therefore still handle the
// condition it reported.
void umo_error_unexpected(const char *file, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  umo_errorcallback_t cb = unexpected_cb.load();
  if (cb != nullptr) {
    cb(file, line, fmt, ap);
  } else {
    fprintf(stderr, "%s:%d: unexpected error: ", file, line);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    fflush(stderr);
  }
  va_end(ap);
}

void umo_error_runtimecheck(const char *file, int line, const char *expression) {
  // The expression is passed as an argument, not as the format, so a text such as "n % 2 == 0" is
  // printed literally.
  umo_error_fatal(file, line, "RUNTIME_CHECK(%s) failed", expression);
}

umo_result_t umo_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes) {
  if (addrs == nullptr || maxaddrs <= 0 || nframes == nullptr) return UMO_R_FAILURE;
  int n = backtrace(addrs, maxaddrs);
  // *nframes is written only on success; callers must not read it after any other result.
  if (n <= 0) return UMO_R_NOTFOUND;
  *nframes = n;
  return UMO_R_SUCCESS;
}

// Finds the symbol through the dynamic linker, so the returned name belongs to the loaded object
// and must not be freed. The offset is counted from the symbol's start: address 0x1136 in a
// function at 0x1120 gives 0x16.
umo_result_t umo_backtrace_getsymbol(const void *addr, const char **symbolp, unsigned long *offsetp) {
  Dl_info info;
  if (dladdr(addr, &info) == 0 || info.dli_sname == nullptr) return UMO_R_NOTFOUND;
  *symbolp = info.dli_sname;
  *offsetp = (unsigned long)((const char *)addr - (const char *)info.dli_saddr);
  return UMO_R_SUCCESS;
}
