#pragma once
// Serial number arithmetic on 32-bit values (SOA serials, signature times):
// a is "greater" than b when the signed 32-bit difference a - b is positive.
// Values exactly 2^31 apart are not comparable: neither gt nor lt holds.
#include <umo/types.h>

umo_boolean_t umo_serial_gt(uint32_t a, uint32_t b);
umo_boolean_t umo_serial_ge(uint32_t a, uint32_t b);
umo_boolean_t umo_serial_lt(uint32_t a, uint32_t b);
umo_boolean_t umo_serial_le(uint32_t a, uint32_t b);
umo_boolean_t umo_serial_eq(uint32_t a, uint32_t b);
