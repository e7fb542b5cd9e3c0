// Texts of the command-channel results, registered once with the base library.
#include <umocc/result.h>

#include <mutex>

namespace {
const char *texts[UMOCC_R_NRESULTS] = {
    "command channel: unused result",  // 0x50000
    "bad message format",              // 0x50001
    "bad authenticator",               // 0x50002
    "expired",                         // 0x50003
    "clock skew",                      // 0x50004
    "duplicate",                       // 0x50005
};
std::once_flag once;
umo_result_t registered = UMO_R_SUCCESS;
}  // namespace

umo_result_t umocc_result_register(void) {
  std::call_once(once, [] {
    umo_result_t r = umo_result_register(UMO_RESULTCLASS_UMOCC, UMOCC_R_NRESULTS, texts);
    // Another part of the program may have registered the class first.
    registered = (r == UMO_R_EXISTS) ? UMO_R_SUCCESS : r;
  });
  return registered;
}
