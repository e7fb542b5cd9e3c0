#pragma once
// Results of the lightweight resolver library: a small set of its own, not the
// base library's. 0, 3, 5 and 12 also travel as the result of a reply.
#include <cstdint>

typedef uint32_t plume_result_t;

#define PLUME_R_SUCCESS 0u
#define PLUME_R_NOMEMORY 1u
#define PLUME_R_BADPACKET 2u      // bad header, length disagreeing with the datagram, bad field
#define PLUME_R_NOTFOUND 3u       // also: resolv.conf missing
#define PLUME_R_TOOLARGE 4u       // the reply would exceed the receiver's length, or the buffer
#define PLUME_R_FAILURE 5u        // also: resolv.conf unreadable
#define PLUME_R_UNEXPECTEDEND 6u  // a request or reply body ends early
#define PLUME_R_TYPENOTFOUND 12u

inline const char *plume_result_totext(plume_result_t r) {
  switch (r) {
    case PLUME_R_SUCCESS: return "success";
    case PLUME_R_NOMEMORY: return "out of memory";
    case PLUME_R_BADPACKET: return "bad packet";
    case PLUME_R_NOTFOUND: return "not found";
    case PLUME_R_TOOLARGE: return "too large";
    case PLUME_R_FAILURE: return "failure";
    case PLUME_R_UNEXPECTEDEND: return "unexpected end of input";
    case PLUME_R_TYPENOTFOUND: return "type not found";
    default: return "unknown plume result";
  }
}
