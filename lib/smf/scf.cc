// The service-manager stand-in. It keeps the calls' contracts (lengths, error
// state per thread) so the server's code paths run unchanged; only the test
// variables make an instance appear.
#include <smf/libscf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Stands in for the service manager, with environment variables deciding whether an instance
// exists. A handle has to be created and then bound before scf_myname will look for a name.
// Failures return -1 or null and leave their code in a per-thread variable for scf_error, which
// successful calls do not reset. smf_disable_instance needs no handle.
struct scf_handle {
  bool bound;
};

namespace {
thread_local scf_error_t last_error = SCF_ERROR_NONE;

int fail(scf_error_t e) {
  last_error = e;
  return -1;
}
}  // namespace

scf_handle_t *scf_handle_create(scf_version_t version) {
  if (version != SCF_VERSION) {
    last_error = SCF_ERROR_VERSION_MISMATCH;
    return nullptr;
  }
  auto *h = new (std::nothrow) scf_handle;
  if (h == nullptr) {
    last_error = SCF_ERROR_NO_MEMORY;
    return nullptr;
  }
  h->bound = false;
  return h;
}

int scf_handle_bind(scf_handle_t *handle) {
  if (handle == nullptr) return fail(SCF_ERROR_INVALID_ARGUMENT);
  handle->bound = true;
  return 0;
}

void scf_handle_destroy(scf_handle_t *handle) { delete handle; }

ssize_t scf_myname(scf_handle_t *handle, char *buf, size_t len) {
  if (handle == nullptr || (buf == nullptr && len > 0)) return fail(SCF_ERROR_INVALID_ARGUMENT);
  if (!handle->bound) return fail(SCF_ERROR_NOT_BOUND);
  const char *fmri = std::getenv("TARN_SMF_FMRI");
  if (fmri == nullptr || *fmri == '\0') return fail(SCF_ERROR_NOT_SET);
  size_t n = std::strlen(fmri);
  if (len > 0) {
    // Copies what fits but returns the full length: a name of 20 characters with len 8 writes 7
    // and a NUL and returns 20, so a result of len or more means the text was cut.
    size_t k = n < len - 1 ? n : len - 1;
    std::memcpy(buf, fmri, k);
    buf[k] = '\0';
  }
  return (ssize_t)n;
}

scf_error_t scf_error(void) { return last_error; }

const char *scf_strerror(scf_error_t error) {
  switch (error) {
    case SCF_ERROR_NONE: return "no error";
    case SCF_ERROR_NOT_SET: return "not set";
    case SCF_ERROR_NOT_BOUND: return "handle not bound";
    case SCF_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case SCF_ERROR_VERSION_MISMATCH: return "version mismatch";
    case SCF_ERROR_NO_MEMORY: return "out of memory";
    case SCF_ERROR_INTERNAL: return "internal error";
  }
  return "unknown error";
}

int smf_disable_instance(const char *fmri, int flags) {
  (void)flags;
  if (fmri == nullptr) return fail(SCF_ERROR_INVALID_ARGUMENT);
  const char *set = std::getenv("TARN_SMF_FMRI");
  const char *log = std::getenv("TARN_SMF_DISABLE_LOG");
  // Without both variables this is a success that writes nothing.
  if (set == nullptr || *set == '\0' || log == nullptr || *log == '\0') return 0;
  FILE *fp = std::fopen(log, "a");
  if (fp == nullptr) return fail(SCF_ERROR_INTERNAL);
  bool ok = std::fprintf(fp, "%s\n", fmri) >= 0;
  // fclose runs whatever fprintf returned, so the stream is released. Its result counts too,
  // because buffered text may reach the file only then.
  ok = std::fclose(fp) == 0 && ok;
  return ok ? 0 : fail(SCF_ERROR_INTERNAL);
}
