#pragma once
// Facts about the machine.
#include <umo/types.h>

// Processors online; at least 1.
unsigned int umo_os_ncpus(void);
