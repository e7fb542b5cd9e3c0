#pragma once
// Signature times: "YYYYMMDDHHMMSS" in UTC, as RRSIG, SIG and KEYDATA texts carry
// them. On the wire they are 32-bit counts of seconds that wrap (RFC 4034 3.1.5):
// the 32-bit forms place the value in the 136-year window around the present by
// serial-number arithmetic.
#include <cstdint>

#include <umo/buffer.h>
#include <umo/types.h>

// Exactly 14 digits, each field in range (month 1-12, day within the month, leap
// years counted, hour < 24, minute < 60, second < 61), year 1970 or later. 25 on
// any bad field or length.
umo_result_t dns_time64_fromtext(const char *source, int64_t *target);
// "YYYYMMDDHHMMSS"; 41 for a value before 1970 or after 9999; 19 when short.
umo_result_t dns_time64_totext(int64_t value, umo_buffer_t *target);

// As time64_fromtext, keeping the low 32 bits (the wire value).
umo_result_t dns_time32_fromtext(const char *source, uint32_t *target);
// The wire value as text, taken as the time nearest to the present under
// serial-number arithmetic.
umo_result_t dns_time32_totext(uint32_t value, umo_buffer_t *target);
// The same relative to a given `now` (seconds since the epoch).
umo_result_t dns_time32_totextat(uint32_t value, int64_t now, umo_buffer_t *target);
// The full time of a wire value relative to `now` under serial-number arithmetic.
int64_t dns_time64_from32(uint32_t value, int64_t now);
