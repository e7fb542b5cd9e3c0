/*
 * The macros add the call site to a report; FATAL_ERROR and a failed RUNTIME_CHECK do not return,
 * while UNEXPECTED_ERROR does, so its caller must still handle the failure.
 */
#pragma once
// Fatal and unexpected errors. After the fatal callback returns the process aborts.
#include <cstdarg>
#include <umo/types.h>

// The values come as a va_list, so a callback that formats them twice needs va_copy first.
typedef void (*umo_errorcallback_t)(const char *file, int line, const char *fmt, va_list args);

void umo_error_setfatal(umo_errorcallback_t cb);
void umo_error_setunexpected(umo_errorcallback_t cb);
[[noreturn]] void umo_error_fatal(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void umo_error_unexpected(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void umo_error_runtimecheck(const char *file, int line, const char *expression);

#define FATAL_ERROR(...) umo_error_fatal(__FILE__, __LINE__, __VA_ARGS__)
#define UNEXPECTED_ERROR(...) umo_error_unexpected(__FILE__, __LINE__, __VA_ARGS__)
// The condition is evaluated exactly once, so it may be a call whose effect is needed.
#define RUNTIME_CHECK(c) \
  ((c) ? (void)0 : umo_error_runtimecheck(__FILE__, __LINE__, #c))

// Back traces (glibc backtrace, dladdr).
umo_result_t umo_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes);
umo_result_t umo_backtrace_getsymbol(const void *addr, const char **symbolp, unsigned long *offsetp);
