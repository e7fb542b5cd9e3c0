#pragma once
// Standard time: whole seconds since the epoch as an unsigned 32-bit number, the
// form DNS keeps in SOA timers, signatures and cache expiry.
#include <umo/types.h>

void umo_stdtime_get(umo_stdtime_t *t);
