// Base32 and base32hex share one coder parameterised by alphabet, case and
// padding. NSEC3 owner names arrive in either case, so decoding folds case.
#include <umo/base32.h>

#include <initializer_list>

#include <umo/result.h>

namespace {
// A character's position in either string is its 5-bit value, so both strings must list the same
// characters in the same order.
struct alphabet_t {
  const char *upper;  // 32 characters
  const char *lower;
};
constexpr alphabet_t plain = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "abcdefghijklmnopqrstuvwxyz234567"};
constexpr alphabet_t extended = {"0123456789ABCDEFGHIJKLMNOPQRSTUV", "0123456789abcdefghijklmnopqrstuv"};

// Maps a character to its 5-bit value; -1 outside the alphabet, -2 '=', -3 space.
struct decode_table {
  signed char v[256];
  // Everything starts as invalid and the later loops overwrite the accepted characters. Both cases
  // land on one value: 'A' and 'a' give 0 in the plain alphabet and 10 in the extended one.
  constexpr explicit decode_table(const alphabet_t &a) : v() {
    for (int i = 0; i < 256; i++) v[i] = -1;
    for (int i = 0; i < 32; i++) {
      v[(unsigned char)a.upper[i]] = (signed char)i;
      v[(unsigned char)a.lower[i]] = (signed char)i;
    }
    v[(unsigned char)'='] = -2;
    for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '\v'}) v[c] = -3;
  }
};
constexpr decode_table plain_table(plain);
constexpr decode_table extended_table(extended);

// Characters a last group of n bytes (1..4) needs; padding fills up to 8.
constexpr unsigned int chars_for_bytes[5] = {0, 2, 4, 5, 7};
}  // namespace

// Encodes the whole source or nothing. On failure the target's used length is put back and the
// source is left unconsumed, so the caller can retry with a larger buffer.
static umo_result_t totext(const char *digits, bool pad, umo_region_t *source, int wordlength,
                           const char *wordbreak, umo_buffer_t *target) {
  REQUIRE(source != nullptr && UMO_BUFFER_VALID(target));
  unsigned int saved = target->used;
  size_t breaklen = wordbreak != nullptr ? strlen(wordbreak) : 0;
  unsigned int word = 0;
  // Words hold whole groups of 8 characters, so the length is rounded down to a multiple of 8 but
  // never below 8: 20 becomes 16 and 5 becomes 8. Without a break string the text stays unbroken.
  if (wordlength > 0 && breaklen > 0) word = wordlength < 8 ? 8 : (unsigned int)wordlength & ~7u;

  const unsigned char *p = source->base;
  unsigned int n = source->length;
  unsigned int column = 0;
  umo_result_t r = UMO_R_SUCCESS;
  while (n > 0) {
    unsigned int take = n < 5 ? n : 5;
    uint64_t v = 0;
    // Missing bytes count as zero, which keeps v at 40 bits so the same shifts serve full and
    // short groups. The single byte 0x66 yields the values 12 and 24, giving "MY" and, when
    // padded, "MY======".
    for (unsigned int i = 0; i < 5; i++) v = v << 8 | (i < take ? p[i] : 0);
    char group[8];
    unsigned int used = take == 5 ? 8 : chars_for_bytes[take];
    for (unsigned int i = 0; i < 8; i++) group[i] = digits[v >> (35 - 5 * i) & 0x1f];
    unsigned int len = used;
    if (pad) {
      for (unsigned int i = used; i < 8; i++) group[i] = '=';
      len = 8;
    }
    // Breaks fall between whole groups; an unpadded short last group just ends the word.
    if (word != 0 && column == word) {
      // The break is written only once another group is known to follow, so the output never ends
      // with one.
      if ((r = umo_buffer_putmemc(target, (const unsigned char *)wordbreak,
                                  (unsigned int)breaklen)) != UMO_R_SUCCESS)
        break;
      column = 0;
    }
    if ((r = umo_buffer_putmemc(target, (const unsigned char *)group, len)) != UMO_R_SUCCESS) break;
    column += 8;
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

// Emits the bytes of a group of `count` data characters; false when the count
// is impossible or the unused low bits are not zero.
static bool flush_group(const int *val, unsigned int count, unsigned char *out, unsigned int *nout) {
  unsigned int bytes;
  // Counts 1, 3 and 6 cannot occur in an encoding: 1 character has only 5 bits, while 3 and 6 add
  // a character without completing another byte over 2 and 5.
  switch (count) {
    case 2: bytes = 1; break;
    case 4: bytes = 2; break;
    case 5: bytes = 3; break;
    case 7: bytes = 4; break;
    case 8: bytes = 5; break;
    default: return false;
  }
  uint64_t v = 0;
  for (unsigned int i = 0; i < 8; i++) v = v << 5 | (i < count ? (uint64_t)val[i] : 0);
  // Bits below the last whole byte must be zero, so each byte sequence has one spelling apart from
  // case, spacing and padding. For two characters the low 32 bits are tested: "MY" passes, but
  // "MZ" leaves a 1 bit there and is refused.
  if ((v & ((uint64_t(1) << (40 - 8 * bytes)) - 1)) != 0) return false;
  for (unsigned int i = 0; i < bytes; i++) out[i] = (unsigned char)(v >> (32 - 8 * i));
  *nout = bytes;
  return true;
}

// Collects up to 8 values per group and writes each group as it completes. Groups already written
// are undone through fail() if a later character is bad or space runs out, so the caller sees all
// of the decoded bytes or none.
static umo_result_t decoderegion(const decode_table &table, const umo_region_t *source,
                                 umo_buffer_t *target) {
  REQUIRE(source != nullptr && UMO_BUFFER_VALID(target));
  unsigned int saved = target->used;
  auto fail = [&](umo_result_t r) {
    target->used = saved;
    return r;
  };
  int val[8];
  unsigned int count = 0;  // data characters in the current group
  unsigned int pads = 0;
  bool ended = false;  // padding closed the text
  unsigned char out[5];
  unsigned int nout;
  for (unsigned int i = 0; i < source->length; i++) {
    int c = table.v[source->base[i]];
    // Tested before the ended check, so white space is accepted anywhere, including after the
    // final padding.
    if (c == -3) continue;
    if (ended || c == -1) return fail(UMO_R_BADBASE32);
    if (c == -2) {
      // Padding needs data in its group; a run of '=' following a complete group is an error.
      if (count == 0) return fail(UMO_R_BADBASE32);
      pads++;
      // Padding has to fill the group exactly: "MY======" is flushed when 2 data characters and 6
      // pads make 8.
      if (count + pads < 8) continue;
      if (!flush_group(val, count, out, &nout)) return fail(UMO_R_BADBASE32);
      if (umo_buffer_putmemc(target, out, nout) != UMO_R_SUCCESS) return fail(UMO_R_NOSPACE);
      // count keeps its value here, so the code after the loop must test ended or it would write
      // this group a second time.
      ended = true;
      continue;
    }
    // Data may not resume after a pad, as in "MY=A====".
    if (pads > 0) return fail(UMO_R_BADBASE32);
    val[count++] = c;
    if (count < 8) continue;
    if (!flush_group(val, count, out, &nout)) return fail(UMO_R_BADBASE32);
    if (umo_buffer_putmemc(target, out, nout) != UMO_R_SUCCESS) return fail(UMO_R_NOSPACE);
    count = 0;
  }
  if (pads > 0 && !ended) return fail(UMO_R_BADBASE32);  // padding that does not fill the group
  // Text that stops without padding is accepted for both alphabets, provided flush_group finds the
  // character count possible and the spare bits zero.
  if (!ended && count > 0) {
    if (!flush_group(val, count, out, &nout)) return fail(UMO_R_BADBASE32);
    if (umo_buffer_putmemc(target, out, nout) != UMO_R_SUCCESS) return fail(UMO_R_NOSPACE);
  }
  return UMO_R_SUCCESS;
}

static umo_result_t decodestring(const decode_table &table, const char *text,
                                 umo_buffer_t *target) {
  REQUIRE(text != nullptr);
  // The cast only satisfies the region's type; decoderegion reads the text and never writes to it.
  umo_region_t r = {(unsigned char *)text, (unsigned int)strlen(text)};
  return decoderegion(table, &r, target);
}

// Plain base32 is written in upper case with padding, although decoding accepts lower case and
// absent padding too.
umo_result_t umo_base32_totext(umo_region_t *source, int wordlength, const char *wordbreak,
                               umo_buffer_t *target) {
  return totext(plain.upper, true, source, wordlength, wordbreak, target);
}
umo_result_t umo_base32_decodestring(const char *text, umo_buffer_t *target) {
  return decodestring(plain_table, text, target);
}
umo_result_t umo_base32_decoderegion(const umo_region_t *source, umo_buffer_t *target) {
  return decoderegion(plain_table, source, target);
}

// The hex form is written in lower case without padding, so its length varies with the last group:
// one byte gives 2 characters, not 8.
umo_result_t umo_base32hex_totext(umo_region_t *source, int wordlength, const char *wordbreak,
                                  umo_buffer_t *target) {
  return totext(extended.lower, false, source, wordlength, wordbreak, target);
}
umo_result_t umo_base32hex_decodestring(const char *text, umo_buffer_t *target) {
  return decodestring(extended_table, text, target);
}
umo_result_t umo_base32hex_decoderegion(const umo_region_t *source, umo_buffer_t *target) {
  return decoderegion(extended_table, source, target);
}
