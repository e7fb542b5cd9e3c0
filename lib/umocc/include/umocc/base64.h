#pragma once
// Base64 over command-channel regions (secrets in key files, the MAC in _auth).
#include <umocc/types.h>

// Decodes `text` (white space ignored) into target, advancing target->rstart
// past the bytes written. 19 when the bytes do not fit, 31 (bad base64) for
// text that is not base64; target is unchanged on failure.
umo_result_t umocc_base64_decode(const char *text, umocc_region_t *target);
// Encodes source as one unbroken word of text (no NUL) into target, advancing
// target->rstart; 19 when it does not fit (target unchanged).
umo_result_t umocc_base64_encode(const umocc_region_t *source, umocc_region_t *target);
