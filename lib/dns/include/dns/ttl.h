#pragma once
// TTL texts: plain seconds or units ("1w2d3h4m5s", "90m", "1H"), and the unit form
// written back for comments.
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/types.h>

// Appends src in units: "1w2d3h4m5s" (zero fields left out, "0s" for zero) or,
// verbose, "1 week 2 days 3 hours 4 minutes 5 seconds". 19 when it does not fit.
umo_result_t dns_ttl_totext(uint32_t src, bool verbose, umo_buffer_t *target);
// As totext, with the unit letters in upper case when `upcase` (non-verbose only).
umo_result_t dns_ttl_totext2(uint32_t src, bool verbose, bool upcase, umo_buffer_t *target);

// Parses a TTL: a decimal number, or numbers each followed by a unit letter
// (w, d, h, m, s in either case). Results: 0; DNS_R_BADTTL (0x10015) for an empty
// text, a missing number, an unknown unit or a bare number after units; 41 when the
// value exceeds 2^32-1.
umo_result_t dns_ttl_fromtext(const umo_textregion_t *source, uint32_t *ttl);
// As fromtext, for the counters of SOA records (refresh, retry, ...): the same
// grammar, 25 instead of BADTTL.
umo_result_t dns_counter_fromtext(const umo_textregion_t *source, uint32_t *count);
