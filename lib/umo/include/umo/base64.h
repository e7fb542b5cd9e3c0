#pragma once
// Base64 (RFC 4648 section 4) to and from buffers.
//
// Output goes to the available part of the target buffer; on any failure the
// buffer is left as it was. 19 when the target is too small.
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

// Encodes the whole source region (consuming it). With wordlength > 0 the text
// is split every wordlength characters (rounded down to a multiple of 4, at
// least 4) with `wordbreak` between the words; wordlength <= 0 or a NULL
// wordbreak gives one unbroken word.
umo_result_t umo_base64_totext(umo_region_t *source, int wordlength, const char *wordbreak,
                               umo_buffer_t *target);
// Decodes text in which white space is ignored. 31 (bad base64) for a
// character outside the alphabet, misplaced or missing padding, an incomplete
// last quantum or non-zero padding bits.
umo_result_t umo_base64_decodestring(const char *text, umo_buffer_t *target);
// As decodestring, over a region of text (need not be terminated).
umo_result_t umo_base64_decoderegion(const umo_region_t *source, umo_buffer_t *target);
// Reads base64 text from the lexer's tokens (a record's remainder; white space
// and line joins inside parentheses do not matter). length > 0: exactly that
// many bytes (fewer: 24, unexpected end; more: 31). length -1: every token up
// to the end of the line (at least one); -2: the same, none allowed. The end of
// line token is left for the caller. Lexer failures are returned as they are.
umo_result_t umo_base64_tobuffer(umo_lex_t *lexer, umo_buffer_t *target, int length);
