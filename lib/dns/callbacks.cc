// Default reporters for the loader's callbacks: one pair that goes to the DNS
// library's log context, one pair that goes to stderr (tools and tests).
#include <dns/callbacks.h>

#include <cstdio>

#include <umo/assertions.h>

#include <dns/log.h>
#include <umo/log.h>

namespace {

// Both init functions reset the caller's structure through one helper and then install
// printf-style error and warn reporters, which ignore the structure they are handed; a caller's
// own add or private pointers must be set after init.
void stdio_report(dns_rdatacallbacks_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

void log_report(int level, const char *fmt, va_list ap) {
  // Without a log context the message is dropped silently, so loading works before logging is set
  // up.
  if (dns_lctx == nullptr) return;
  umo_log_vwrite(dns_lctx, UMO_LOGCATEGORY_GENERAL, DNS_LOGMODULE_MASTER, level, fmt, ap);
}
void log_error(dns_rdatacallbacks_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_report(UMO_LOG_ERROR, fmt, ap);
  va_end(ap);
}
void log_warn(dns_rdatacallbacks_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_report(UMO_LOG_WARNING, fmt, ap);
  va_end(ap);
}

// Leaves error and warn untouched, so each caller must assign both.
void clear(dns_rdatacallbacks_t *cb) {
  REQUIRE(cb != nullptr);
  cb->magic = DNS_CALLBACK_MAGIC;
  cb->add = nullptr;
  cb->add_private = nullptr;
  cb->error_private = nullptr;
  cb->warn_private = nullptr;
  cb->rawdata = nullptr;
  cb->zone = nullptr;
}

}  // namespace

void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks) {
  clear(callbacks);
  callbacks->error = log_error;
  callbacks->warn = log_warn;
}

void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks) {
  clear(callbacks);
  // One function serves both, so stderr output does not distinguish errors from warnings.
  callbacks->error = stdio_report;
  callbacks->warn = stdio_report;
}
