#pragma once
// Results of the command-channel library: class 5 (0x50000 + n). The five numbers
// are fixed; callers branch on them and print their texts.
#include <umo/result.h>
#include <umo/types.h>

enum : umo_result_t {
  UMOCC_R_BADFORMAT = 0x50001,  // the bytes are not a well-formed message
  UMOCC_R_BADAUTH = 0x50002,    // the MAC is missing or does not verify with this secret
  UMOCC_R_EXPIRED = 0x50003,
  UMOCC_R_CLOCKSKEW = 0x50004,
  UMOCC_R_DUPLICATE = 0x50005,
  UMOCC_R_NRESULTS = 6,  // texts registered from 0x50000 on
};

// Registers the texts above with the base library; safe to call more than once.
umo_result_t umocc_result_register(void);
