// The failure path of the inline reference counts: a count that wraps or goes
// below zero is a use-after-free in the making, so it stops the program.
#include <umo/refcount.h>

#include <umo/error.h>

void umo__refcount_fault(const char *file, int line, const char *what) {
  umo_error_fatal(file, line, "reference count %s fault", what);
}
