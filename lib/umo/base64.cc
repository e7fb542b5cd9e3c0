// Base64. The decoder is strict about padding and unused bits so that one key
// or signature has exactly one accepted text form.
#include <umo/base64.h>

#include <initializer_list>

#include <umo/lex.h>
#include <umo/result.h>

static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
// Maps a character to its 6-bit value; -1 outside the alphabet, -2 for '=', -3 space.
struct decode_table {
  signed char v[256];
  constexpr decode_table() : v() {
    for (int i = 0; i < 256; i++) v[i] = -1;
    for (int i = 0; i < 64; i++) v[(unsigned char)alphabet[i]] = (signed char)i;
    v[(unsigned char)'='] = -2;
    for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '\v'}) v[c] = -3;
  }
};
constexpr decode_table table;
}  // namespace

static umo_result_t put_break(umo_buffer_t *target, const char *wordbreak, size_t breaklen) {
  if (breaklen == 0) return UMO_R_SUCCESS;
  return umo_buffer_putmemc(target, (const unsigned char *)wordbreak, (unsigned int)breaklen);
}

umo_result_t umo_base64_totext(umo_region_t *source, int wordlength, const char *wordbreak,
                               umo_buffer_t *target) {
  REQUIRE(source != nullptr && UMO_BUFFER_VALID(target));
  unsigned int saved = target->used;
  size_t breaklen = wordbreak != nullptr ? strlen(wordbreak) : 0;
  unsigned int word = 0;  // characters per word, 0 = unbroken
  if (wordlength > 0 && breaklen > 0) word = wordlength < 4 ? 4 : (unsigned int)wordlength & ~3u;

  const unsigned char *p = source->base;
  unsigned int n = source->length;
  unsigned int column = 0;
  umo_result_t r = UMO_R_SUCCESS;
  while (n > 0) {
    char quad[4];
    unsigned int take = n < 3 ? n : 3;
    uint32_t v = (uint32_t)p[0] << 16 | (take > 1 ? (uint32_t)p[1] << 8 : 0) | (take > 2 ? p[2] : 0);
    quad[0] = alphabet[v >> 18 & 0x3f];
    quad[1] = alphabet[v >> 12 & 0x3f];
    quad[2] = take > 1 ? alphabet[v >> 6 & 0x3f] : '=';
    quad[3] = take > 2 ? alphabet[v & 0x3f] : '=';
    if (word != 0 && column == word) {
      if ((r = put_break(target, wordbreak, breaklen)) != UMO_R_SUCCESS) break;
      column = 0;
    }
    if ((r = umo_buffer_putmemc(target, (const unsigned char *)quad, 4)) != UMO_R_SUCCESS) break;
    column += 4;
    p += take;
    n -= take;
  }
  if (r != UMO_R_SUCCESS) {
    target->used = saved;
    return r;
  }
  umo_region_consume(source, source->length);
  return UMO_R_SUCCESS;
}

namespace {
// Decoding state that survives across chunks of text (the tokens of a
// multi-line record). On failure the target is restored to where it began.
struct decoder {
  umo_buffer_t *target;
  unsigned int saved;
  long remaining;  // bytes still wanted; -1 = any number
  int val[4];
  int digits = 0;      // characters of the current quantum, padding included
  int pads = 0;        // '=' seen in the current quantum
  bool ended = false;  // a padded quantum closed the text

  decoder(umo_buffer_t *t, long length) : target(t), saved(t->used), remaining(length) {}

  umo_result_t fail(umo_result_t r) {
    target->used = saved;
    return r;
  }

  umo_result_t feed(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      int c = table.v[p[i]];
      if (c == -3) continue;
      if (ended || c == -1) return fail(UMO_R_BADBASE64);
      if (c == -2) {
        // Padding only in the last two places of a quantum.
        if (digits < 2) return fail(UMO_R_BADBASE64);
        pads++;
      } else if (pads > 0) {
        return fail(UMO_R_BADBASE64);
      }
      val[digits++] = c;
      if (digits < 4) continue;
      unsigned int bytes = 3 - (unsigned int)pads;
      uint32_t v = (uint32_t)val[0] << 18 | (uint32_t)val[1] << 12 |
                   (uint32_t)(pads < 2 ? val[2] : 0) << 6 | (uint32_t)(pads < 1 ? val[3] : 0);
      if ((pads == 1 && (v & 0xff) != 0) || (pads == 2 && (v & 0xffff) != 0))
        return fail(UMO_R_BADBASE64);
      if (remaining >= 0) {
        if ((long)bytes > remaining) return fail(UMO_R_BADBASE64);  // more than the record holds
        remaining -= bytes;
      }
      unsigned char out[3] = {(unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
      if (umo_buffer_putmemc(target, out, bytes) != UMO_R_SUCCESS) return fail(UMO_R_NOSPACE);
      if (pads > 0) ended = true;
      digits = 0;
      pads = 0;
    }
    return UMO_R_SUCCESS;
  }

  umo_result_t finish() {
    if (digits != 0) return fail(UMO_R_BADBASE64);
    if (remaining > 0) return fail(UMO_R_UNEXPECTEDEND);
    return UMO_R_SUCCESS;
  }
};
}  // namespace

umo_result_t umo_base64_decoderegion(const umo_region_t *source, umo_buffer_t *target) {
  REQUIRE(source != nullptr && UMO_BUFFER_VALID(target));
  decoder d(target, -1);
  umo_result_t r = d.feed(source->base, source->length);
  return r != UMO_R_SUCCESS ? r : d.finish();
}

umo_result_t umo_base64_decodestring(const char *text, umo_buffer_t *target) {
  REQUIRE(text != nullptr);
  umo_region_t r = {(unsigned char *)text, (unsigned int)strlen(text)};
  return umo_base64_decoderegion(&r, target);
}

umo_result_t umo_base64_tobuffer(umo_lex_t *lexer, umo_buffer_t *target, int length) {
  REQUIRE(lexer != nullptr && UMO_BUFFER_VALID(target));
  REQUIRE(length >= -2);
  decoder d(target, length < 0 ? -1 : length);
  bool any = false;
  umo_token_t token;
  while (!d.ended && (length < 0 || d.remaining > 0)) {
    umo_result_t r = umo_lex_getmastertoken(lexer, &token, umo_tokentype_string, length < 0);
    if (r != UMO_R_SUCCESS) return d.fail(r);
    if (token.type != umo_tokentype_string) {
      umo_lex_ungettoken(lexer, &token);  // the end of the record is the caller's
      break;
    }
    r = d.feed((const unsigned char *)token.value.as_textregion.base,
               token.value.as_textregion.length);
    if (r != UMO_R_SUCCESS) return r;
    any = true;
  }
  if (length == -1 && !any) return d.fail(UMO_R_UNEXPECTEDEND);
  return d.finish();
}
