// Texts of the key and signature layer's results.
#include <dst/result.h>

#include <mutex>

namespace {
// Supplies the message texts for this layer's result codes. The table goes to the shared result
// registry once per process, and dst_result_totext makes sure of that before it asks the registry
// for a text. Position is what ties a text to its code: 0x20012 is entry 18, "bad key file", so
// the order must follow the codes.
const char *dst_texts[DST_R_NRESULTS] = {
    "algorithm is unsupported",                      // 0x20000
    "crypto failure",                                // 0x20001
    "built with no crypto support",                  // 0x20002
    "illegal operation for a null key",              // 0x20003
    "public key is invalid",                         // 0x20004
    "private key is invalid",                        // 0x20005
    "error occurred writing key to disk",            // 0x20006
    "invalid algorithm specific parameter",          // 0x20007
    "sign failure",                                  // 0x20008
    "verify failure",                                // 0x20009
    "not a public key",                              // 0x2000a
    "not a private key",                             // 0x2000b
    "not a key that can compute a secret",           // 0x2000c
    "failure computing a shared secret",             // 0x2000d
    "no randomness available",                       // 0x2000e
    "bad key type",                                  // 0x2000f
    "no engine",                                     // 0x20010
    "illegal operation for an external key",         // 0x20011
    "bad key file",                                  // 0x20012
    "unsupported private key format version",        // 0x20013
};
static_assert(sizeof(dst_texts) / sizeof(dst_texts[0]) == DST_R_NRESULTS);

std::once_flag registered;
}  // namespace

// May be called repeatedly and from several threads; call_once makes late callers wait until the
// first registration has finished.
void dst_result_register(void) {
  std::call_once(registered,
                 [] { umo_result_register(UMO_RESULTCLASS_DST, DST_R_NRESULTS, dst_texts); });
}

// Registers first, so callers need no setup call of their own.
const char *dst_result_totext(umo_result_t result) {
  dst_result_register();
  return umo_result_totext(result);
}
