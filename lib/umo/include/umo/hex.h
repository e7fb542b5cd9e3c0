#pragma once
// Hexadecimal text to and from buffers (salts, digests, key material).
//
// Output goes to the available part of the target buffer; on any failure the
// buffer is left as it was. 19 when the target is too small.
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

// Upper-case digits. With wordlength > 0 (rounded down to an even number, at
// least 2) the text is split with `wordbreak` between the words.
umo_result_t umo_hex_totext(umo_region_t *source, int wordlength, const char *wordbreak,
                            umo_buffer_t *target);
// White space is ignored; either case is accepted. 49 (bad hex) for an odd
// number of digits or a character that is not a hex digit.
umo_result_t umo_hex_decodestring(const char *text, umo_buffer_t *target);
umo_result_t umo_hex_decoderegion(const umo_region_t *source, umo_buffer_t *target);
// Reads hex digits from the lexer's tokens; length as for umo_base64_tobuffer
// (> 0 exactly that many bytes, -1 to the end of the line and at least one
// token, -2 the same and possibly none). The end of line is left for the caller.
umo_result_t umo_hex_tobuffer(umo_lex_t *lexer, umo_buffer_t *target, int length);
