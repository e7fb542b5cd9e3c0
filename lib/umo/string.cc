// Bounded string helpers and strict number parsing. Truncation is always
// reported: a silently shortened file name or key text is worse than an error.
#include <umo/string.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <umo/assertions.h>
#include <umo/result.h>

umo_result_t umo_string_vprintf(char *target, size_t size, const char *format, va_list args) {
  REQUIRE(target != nullptr && size > 0 && format != nullptr);
  int n = vsnprintf(target, size, format, args);
  // After an encoding error the buffer's content can't be relied on, so it becomes an empty
  // string; target is terminated on every return.
  if (n < 0) {
    target[0] = '\0';
    return UMO_R_FAILURE;
  }
  // n is the full length without the terminator: 8 characters into a size of 8 give UMO_R_NOSPACE,
  // with the first 7 kept.
  return (size_t)n >= size ? UMO_R_NOSPACE : UMO_R_SUCCESS;
}

umo_result_t umo_string_printf(char *target, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  umo_result_t r = umo_string_vprintf(target, size, format, ap);
  va_end(ap);
  return r;
}

// Returns the length of src, not the number of bytes copied, so a result >= size tells of
// truncation: "abcdef" into size 4 stores "abc" and returns 6. A size of 0 writes nothing.
size_t umo_string_strlcpy(char *dst, const char *src, size_t size) {
  REQUIRE(dst != nullptr || size == 0);
  size_t n = strlen(src);
  if (size > 0) {
    size_t k = n < size - 1 ? n : size - 1;
    memmove(dst, src, k);
    dst[k] = '\0';
  }
  return n;
}

size_t umo_string_strlcat(char *dst, const char *src, size_t size) {
  size_t d = strnlen(dst, size);
  // No terminator within size: dst is left as it is, and the sum is at least size, so
  // umo_string_append reports UMO_R_NOSPACE.
  if (d == size) return size + strlen(src);
  return d + umo_string_strlcpy(dst + d, src, size - d);
}

umo_result_t umo_string_copy(char *target, size_t size, const char *source) {
  REQUIRE(target != nullptr && size > 0 && source != nullptr);
  return umo_string_strlcpy(target, source, size) >= size ? UMO_R_NOSPACE : UMO_R_SUCCESS;
}

umo_result_t umo_string_append(char *target, size_t size, const char *source) {
  REQUIRE(target != nullptr && size > 0 && source != nullptr);
  return umo_string_strlcat(target, source, size) >= size ? UMO_R_NOSPACE : UMO_R_SUCCESS;
}

// Cuts the string in place and moves *stringp past the delimiter. Neighbouring delimiters yield
// empty tokens: "a,,b" split at "," gives "a", "", "b", then nullptr.
char *umo_string_separate(char **stringp, const char *delim) {
  REQUIRE(stringp != nullptr && delim != nullptr);
  char *s = *stringp;
  if (s == nullptr) return nullptr;
  char *end = s + strcspn(s, delim);
  if (*end == '\0') {
    *stringp = nullptr;
  } else {
    *end = '\0';
    *stringp = end + 1;
  }
  return s;
}

void umo_string_tolower(char *s) {
  REQUIRE(s != nullptr);
  for (; *s != '\0'; s++)
    if (*s >= 'A' && *s <= 'Z') *s = char(*s - 'A' + 'a');
}

static umo_result_t parse_unsigned(unsigned long long max, unsigned long long *value,
                                   const char *text, int base) {
  REQUIRE(text != nullptr);
  REQUIRE(base == 0 || (base >= 2 && base <= 36));
  // strtoull would accept leading space and a minus sign (negating the value).
  if (!isalnum((unsigned char)text[0])) return UMO_R_FAILURE;
  // strtoull returns its maximum both for that number and on overflow; only errno tells them
  // apart, so it has to start at 0.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, base);
  // Trailing text is checked before the range, so in base 10 "300x" is a failure for
  // umo_parse_uint8 while "300" is UMO_R_RANGE. *value stays unset on each error.
  if (end == text || *end != '\0') return UMO_R_FAILURE;
  if (errno == ERANGE || v > max) return UMO_R_RANGE;
  if (errno != 0) return UMO_R_FAILURE;
  *value = v;
  return UMO_R_SUCCESS;
}

umo_result_t umo_parse_uint32(uint32_t *uip, const char *text, int base) {
  REQUIRE(uip != nullptr);
  unsigned long long v;
  umo_result_t r = parse_unsigned(UINT32_MAX, &v, text, base);
  if (r == UMO_R_SUCCESS) *uip = (uint32_t)v;
  return r;
}

umo_result_t umo_parse_uint16(uint16_t *uip, const char *text, int base) {
  REQUIRE(uip != nullptr);
  unsigned long long v;
  umo_result_t r = parse_unsigned(UINT16_MAX, &v, text, base);
  if (r == UMO_R_SUCCESS) *uip = (uint16_t)v;
  return r;
}

umo_result_t umo_parse_uint8(uint8_t *uip, const char *text, int base) {
  REQUIRE(uip != nullptr);
  unsigned long long v;
  umo_result_t r = parse_unsigned(UINT8_MAX, &v, text, base);
  if (r == UMO_R_SUCCESS) *uip = (uint8_t)v;
  return r;
}
