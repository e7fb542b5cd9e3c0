#pragma once
// Bounded string helpers and strict unsigned number parsing.
//
// Every call that writes into a caller's array is bounded by `size`, always
// leaves a NUL-terminated string (truncated when it did not fit) and returns 19
// (no space) in that case, so callers can grow and retry.
#include <cstdarg>
#include <cstddef>

#include <umo/types.h>

umo_result_t umo_string_printf(char *target, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
umo_result_t umo_string_vprintf(char *target, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
umo_result_t umo_string_copy(char *target, size_t size, const char *source);
umo_result_t umo_string_append(char *target, size_t size, const char *source);
// strsep: returns the next token of *stringp (NULL when none is left) and
// advances *stringp past the delimiter.
char *umo_string_separate(char **stringp, const char *delim);
// BSD strlcpy/strlcat: the length of the string they tried to make.
size_t umo_string_strlcpy(char *dst, const char *src, size_t size);
size_t umo_string_strlcat(char *dst, const char *src, size_t size);
// ASCII lower-casing in place.
void umo_string_tolower(char *s);

// Unsigned parsing of the whole text: 0; 25 for empty, non-numeric or trailing
// text (no sign or leading space either); 41 above the type's range. Base 0
// takes "0x" for hexadecimal and a leading "0" for octal.
umo_result_t umo_parse_uint32(uint32_t *uip, const char *text, int base);
umo_result_t umo_parse_uint16(uint16_t *uip, const char *text, int base);
umo_result_t umo_parse_uint8(uint8_t *uip, const char *text, int base);
