// Hexadecimal codec.
#include <umo/hex.h>

#include <umo/lex.h>
#include <umo/result.h>

// Converts between bytes and hexadecimal text, writing into a umo_buffer_t. Encoding emits
// upper-case pairs with optional breaks; decoding accepts either case and skips white space. The
// three decode functions share one decoder: it is fed pieces of text, keeps a half-read pair
// between them, and finish then checks that nothing is left over. On failure the target's used
// count goes back to its starting value, so partial output does not count.
static const char digits[] = "0123456789ABCDEF";

static int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

umo_result_t umo_hex_totext(umo_region_t *source, int wordlength, const char *wordbreak,
                            umo_buffer_t *target) {
  REQUIRE(source != nullptr && UMO_BUFFER_VALID(target));
  unsigned int saved = target->used;
  size_t breaklen = wordbreak != nullptr ? strlen(wordbreak) : 0;
  unsigned int word = 0;
  // Widths are rounded to whole pairs so a break never splits a byte: 5 becomes 4, and 1 becomes
  // 2. Zero switches breaks off.
  if (wordlength > 0 && breaklen > 0) word = wordlength < 2 ? 2 : (unsigned int)wordlength & ~1u;
  unsigned int column = 0;
  for (unsigned int i = 0; i < source->length; i++) {
    // The break is written before the next byte rather than after a full word, so no break trails
    // the text. Width 4 turns three bytes into "AABB CC" when wordbreak is a space.
    if (word != 0 && column == word) {
      if (umo_buffer_putmemc(target, (const unsigned char *)wordbreak, (unsigned int)breaklen) !=
          UMO_R_SUCCESS) {
        target->used = saved;
        return UMO_R_NOSPACE;
      }
      column = 0;
    }
    unsigned char pair[2] = {(unsigned char)digits[source->base[i] >> 4],
                             (unsigned char)digits[source->base[i] & 0xf]};
    if (umo_buffer_putmemc(target, pair, 2) != UMO_R_SUCCESS) {
      target->used = saved;
      return UMO_R_NOSPACE;
    }
    column += 2;
  }
  // Reached only when everything fitted; after UMO_R_NOSPACE the source is still whole for another
  // try.
  umo_region_consume(source, source->length);
  return UMO_R_SUCCESS;
}

namespace {
// Decoding state that survives across tokens; the target is restored on failure.
struct decoder {
  umo_buffer_t *target;
  unsigned int saved;
  long remaining;  // bytes still wanted; -1 = any number
  int high = -1;   // first digit of a pair, -1 between pairs

  decoder(umo_buffer_t *t, long length) : target(t), saved(t->used), remaining(length) {}

  umo_result_t fail(umo_result_t r) {
    target->used = saved;
    return r;
  }

  // Pairs may span calls: feeding "1", "23" and "4" yields the bytes 12 and 34.
  umo_result_t feed(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (is_space(p[i])) continue;
      int v = hexval(p[i]);
      if (v < 0) return fail(UMO_R_BADHEX);
      // Tested on each digit, so with one byte wanted "ABC" fails at C, after AB has filled the
      // count.
      if (remaining == 0) return fail(UMO_R_BADHEX);  // more than the record holds
      if (high < 0) {
        high = v;
        continue;
      }
      if (remaining > 0) remaining--;
      if (umo_buffer_putuint8c(target, (uint8_t)(high << 4 | v)) != UMO_R_SUCCESS)
        return fail(UMO_R_NOSPACE);
      high = -1;
    }
    return UMO_R_SUCCESS;
  }

  umo_result_t finish() {
    // An odd number of digits leaves a pending half; this is checked before a short count.
    if (high >= 0) return fail(UMO_R_BADHEX);
    if (remaining > 0) return fail(UMO_R_UNEXPECTEDEND);
    return UMO_R_SUCCESS;
  }
};
}  // namespace

umo_result_t umo_hex_decoderegion(const umo_region_t *source, umo_buffer_t *target) {
  REQUIRE(source != nullptr && UMO_BUFFER_VALID(target));
  decoder d(target, -1);
  umo_result_t r = d.feed(source->base, source->length);
  return r != UMO_R_SUCCESS ? r : d.finish();
}

umo_result_t umo_hex_decodestring(const char *text, umo_buffer_t *target) {
  REQUIRE(text != nullptr);
  // The cast only satisfies the region's type; the decoder does not write to the text.
  umo_region_t r = {(unsigned char *)text, (unsigned int)strlen(text)};
  return umo_hex_decoderegion(&r, target);
}

// A length of zero or more demands exactly that many bytes, -1 takes whatever strings follow but
// needs at least one, and -2 also accepts none. Length 0 reads no token at all.
umo_result_t umo_hex_tobuffer(umo_lex_t *lexer, umo_buffer_t *target, int length) {
  REQUIRE(lexer != nullptr && UMO_BUFFER_VALID(target));
  REQUIRE(length >= -2);
  decoder d(target, length < 0 ? -1 : length);
  bool any = false;
  umo_token_t token;
  while (length < 0 || d.remaining > 0) {
    umo_result_t r = umo_lex_getmastertoken(lexer, &token, umo_tokentype_string, length < 0);
    if (r != UMO_R_SUCCESS) return d.fail(r);
    if (token.type != umo_tokentype_string) {
      // The token belongs to whoever parses next. With a fixed length, stopping here makes finish
      // report UMO_R_UNEXPECTEDEND.
      umo_lex_ungettoken(lexer, &token);
      break;
    }
    r = d.feed((const unsigned char *)token.value.as_textregion.base,
               token.value.as_textregion.length);
    // feed has already restored the target, so the code is passed on as it is.
    if (r != UMO_R_SUCCESS) return r;
    any = true;
  }
  if (length == -1 && !any) return d.fail(UMO_R_UNEXPECTEDEND);
  return d.finish();
}
