#pragma once
// Results of the key and signature layer (class 2, 0x20000 + n). 0x20000 and
// 0x20002 are fixed: the key tools branch on them.
#include <umo/result.h>
#include <umo/types.h>

enum : umo_result_t {
  DST_R_UNSUPPORTEDALG = 0x20000,  // fixed
  DST_R_CRYPTOFAILURE = 0x20001,
  DST_R_NOCRYPTO = 0x20002,  // fixed
  DST_R_NULLKEY = 0x20003,
  DST_R_INVALIDPUBLICKEY = 0x20004,
  DST_R_INVALIDPRIVATEKEY = 0x20005,
  DST_R_WRITEERROR = 0x20006,
  DST_R_INVALIDPARAM = 0x20007,
  DST_R_SIGNFAILURE = 0x20008,
  DST_R_VERIFYFAILURE = 0x20009,
  DST_R_NOTPUBLICKEY = 0x2000a,
  DST_R_NOTPRIVATEKEY = 0x2000b,
  DST_R_KEYCANNOTCOMPUTESECRET = 0x2000c,
  DST_R_COMPUTESECRETFAILURE = 0x2000d,
  DST_R_NORANDOMNESS = 0x2000e,
  DST_R_BADKEYTYPE = 0x2000f,
  DST_R_NOENGINE = 0x20010,
  DST_R_EXTERNALKEY = 0x20011,
  DST_R_BADKEYFILE = 0x20012,     // a key file that cannot be parsed
  DST_R_BADKEYVERSION = 0x20013,  // private-key format version not understood
  DST_R_NRESULTS = 0x14,          // number of class 2 codes
};

// Registers the class 2 texts (idempotent, thread-safe).
void dst_result_register(void);

// Text of a result; never NULL (registers on first use).
const char *dst_result_totext(umo_result_t result);
