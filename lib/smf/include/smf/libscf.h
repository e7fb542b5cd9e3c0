#pragma once
// The service-manager calls the server makes, for a system that has no service
// manager: there is never an instance, so the server's service-manager paths
// stay quiet. For tests, the environment can pretend there is one:
//   TARN_SMF_FMRI          the instance name scf_myname reports
//   TARN_SMF_DISABLE_LOG   a file smf_disable_instance appends each FMRI to (a line)
#include <cstddef>
#include <sys/types.h>

typedef struct scf_handle scf_handle_t;
typedef unsigned long scf_version_t;

#define SCF_VERSION 1ul

// The last failure of a call on this thread.
typedef enum {
  SCF_ERROR_NONE = 0,
  SCF_ERROR_NOT_SET = 1,           // no service instance started this process
  SCF_ERROR_NOT_BOUND = 2,         // the handle was not bound
  SCF_ERROR_INVALID_ARGUMENT = 3,
  SCF_ERROR_VERSION_MISMATCH = 4,
  SCF_ERROR_NO_MEMORY = 5,
  SCF_ERROR_INTERNAL = 6,          // the disable log could not be written
} scf_error_t;

// NULL (error VERSION_MISMATCH) for a version other than 1.
scf_handle_t *scf_handle_create(scf_version_t version);
// 0, or -1 with the error set.
int scf_handle_bind(scf_handle_t *handle);
void scf_handle_destroy(scf_handle_t *handle);
// The instance that runs this process: writes up to len - 1 bytes and a NUL
// into buf (buf may be NULL with len 0) and returns the full length; -1 with
// error NOT_SET when there is none.
ssize_t scf_myname(scf_handle_t *handle, char *buf, size_t len);
scf_error_t scf_error(void);
// "not set" for SCF_ERROR_NOT_SET; never NULL.
const char *scf_strerror(scf_error_t error);
// Asks the service manager to disable the instance: 0 (nothing to do here), or
// -1 with the error set when the test log cannot be written.
int smf_disable_instance(const char *fmri, int flags);
