#pragma once
// Results of the IDN conversions. 9 (buffer overflow) is fixed: callers test
// for it; the others are this library's own, each with a text.
typedef enum {
  idn_success = 0,
  idn_invalid_encoding = 1,   // text that is not valid in its encoding, or not showable
  idn_invalid_name = 2,       // a label the IDNA rules refuse
  idn_prohibited = 3,         // a code point that may not appear in a name
  idn_nomemory = 4,
  idn_failure = 5,
  idn_invalid_length = 6,     // a label over 63 octets or a name over 255
  idn_roundtrip_failure = 7,  // an A-label that does not encode back to itself
  idn_bidi_violation = 8,
  idn_buffer_overflow = 9,    // the result does not fit the caller's buffer
  idn_unassigned = 10,
} idn_result_t;

// Never NULL.
const char *idn_result_tostring(idn_result_t result);
