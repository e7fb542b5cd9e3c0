// Serial number comparison through the signed difference, computed in unsigned
// arithmetic so the wrap is defined.
#include <umo/serial.h>

static inline int32_t serial_diff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

umo_boolean_t umo_serial_gt(uint32_t a, uint32_t b) { return serial_diff(a, b) > 0; }
umo_boolean_t umo_serial_lt(uint32_t a, uint32_t b) {
  int32_t d = serial_diff(a, b);
  return d < 0 && d != INT32_MIN;
}
umo_boolean_t umo_serial_ge(uint32_t a, uint32_t b) { return a == b || umo_serial_gt(a, b); }
umo_boolean_t umo_serial_le(uint32_t a, uint32_t b) { return a == b || umo_serial_lt(a, b); }
umo_boolean_t umo_serial_eq(uint32_t a, uint32_t b) { return a == b; }
