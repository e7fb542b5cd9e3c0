// Keys kept in a PKCS#11 crypto device, reached through the crypto library's
// "pkcs11" engine.
#include <umo/result.h>

#include "dst_internal.h"

umo_result_t dst__pkcs11_init(const char *engine) {
  UMO_UNUSED(engine);
  return DST_R_NOENGINE;
}

void dst__pkcs11_destroy(void) {}

umo_result_t dst__pkcs11_load(dst_key_t *key, const char *engine, const char *label,
                              const char *pin) {
  UMO_UNUSED(key);
  UMO_UNUSED(engine);
  UMO_UNUSED(label);
  UMO_UNUSED(pin);
  return DST_R_NOENGINE;
}
