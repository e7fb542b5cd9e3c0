#pragma once
// Base32 (RFC 4648 section 6) and base32hex (section 7, the extended-hex
// alphabet NSEC3 uses for hashed owner names).
//
// Output goes to the available part of the target buffer; on any failure the
// buffer is left as it was. 19 when the target is too small. Decoders ignore
// white space, accept upper and lower case, and take the last group either
// padded with '=' to 8 characters or unpadded; 60 (bad base32) for any other
// character, wrong padding, an impossible last-group length or non-zero
// unused bits.
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

// Word breaking as for base64: with wordlength > 0 (rounded down to a multiple
// of 8, at least 8) the text is split with `wordbreak` between the words.
// Plain base32 writes upper case with padding.
umo_result_t umo_base32_totext(umo_region_t *source, int wordlength, const char *wordbreak,
                               umo_buffer_t *target);
umo_result_t umo_base32_decodestring(const char *text, umo_buffer_t *target);
umo_result_t umo_base32_decoderegion(const umo_region_t *source, umo_buffer_t *target);

// Base32hex writes lower case without padding (the form of DNS texts).
umo_result_t umo_base32hex_totext(umo_region_t *source, int wordlength, const char *wordbreak,
                                  umo_buffer_t *target);
umo_result_t umo_base32hex_decodestring(const char *text, umo_buffer_t *target);
umo_result_t umo_base32hex_decoderegion(const umo_region_t *source, umo_buffer_t *target);
