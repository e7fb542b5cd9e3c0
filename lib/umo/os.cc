// Facts about the machine.
#include <umo/os.h>

#include <unistd.h>

unsigned int umo_os_ncpus(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (unsigned int)n : 1u;
}
