// Base64, base32, base32hex and hex codecs: RFC 4648 vectors, strict decoding
// and bounded output.
#include <gtest/gtest.h>

#include <umo/base32.h>
#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/hex.h>
#include <umo/lex.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <cstring>
#include <string>

namespace {
typedef umo_result_t (*totext_fn)(umo_region_t *, int, const char *, umo_buffer_t *);
typedef umo_result_t (*decode_fn)(const char *, umo_buffer_t *);

std::string encode(totext_fn fn, const std::string &in, int wordlength = -1,
                   const char *wordbreak = nullptr, umo_result_t *result = nullptr,
                   unsigned int room = 256) {
  unsigned char out[256];
  umo_buffer_t b;
  umo_buffer_init(&b, out, room);
  umo_region_t r = {(unsigned char *)in.data(), (unsigned int)in.size()};
  umo_result_t res = fn(&r, wordlength, wordbreak, &b);
  if (result != nullptr) *result = res;
  else EXPECT_EQ(res, UMO_R_SUCCESS) << in;
  return std::string((char *)out, b.used);
}

// Decodes into a buffer of `room` bytes; returns the result, output in *out.
umo_result_t decode(decode_fn fn, const char *text, std::string *out, unsigned int room = 256) {
  unsigned char buf[512];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, room);
  umo_result_t r = fn(text, &b);
  *out = std::string((char *)buf, b.used);
  return r;
}

struct vector {
  const char *plain;
  const char *text;
};
}  // namespace

TEST(Codec, Base64Vectors) {
  const vector vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                            {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (const auto &v : vectors) {
    EXPECT_EQ(encode(umo_base64_totext, v.plain), v.text);
    std::string out;
    EXPECT_EQ(decode(umo_base64_decodestring, v.text, &out), UMO_R_SUCCESS) << v.text;
    EXPECT_EQ(out, v.plain);
  }
  // White space anywhere in the text is ignored (multi-line key texts).
  std::string out;
  EXPECT_EQ(decode(umo_base64_decodestring, " Zm9v\n\tYmFy ", &out), UMO_R_SUCCESS);
  EXPECT_EQ(out, "foobar");
}

TEST(Codec, Base64WordBreaks) {
  std::string in(12, 'x');  // 16 characters of text
  EXPECT_EQ(encode(umo_base64_totext, in, 8, "\n"), "eHh4eHh4\neHh4eHh4");
  // Rounded down to whole quanta; no break after the last word.
  EXPECT_EQ(encode(umo_base64_totext, in, 6, " "), "eHh4 eHh4 eHh4 eHh4");
  EXPECT_EQ(encode(umo_base64_totext, in, -1, "\n"), "eHh4eHh4eHh4eHh4");
}

TEST(Codec, Base64BadInput) {
  const char *bad[] = {
      "Zg=",       // incomplete quantum
      "Zm9vY",     // incomplete quantum
      "Zg==Zg==",  // data after padding
      "Z===",      // padding too early
      "Zm=v",      // data after padding in the quantum
      "Zh==",      // non-zero padding bits
      "Zm9=",      // non-zero padding bits
      "Zm9v!!!!",  // outside the alphabet
      "Zm9v-_==",  // the URL-safe alphabet is not base64
  };
  for (const char *text : bad) {
    std::string out;
    EXPECT_EQ(decode(umo_base64_decodestring, text, &out), UMO_R_BADBASE64) << text;
    EXPECT_EQ(out.size(), 0u) << "buffer left as it was for " << text;
  }
}

TEST(Codec, Base64NoSpace) {
  std::string out;
  EXPECT_EQ(decode(umo_base64_decodestring, "Zm9vYmFy", &out, 5), UMO_R_NOSPACE);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(decode(umo_base64_decodestring, "Zm9vYmFy", &out, 6), UMO_R_SUCCESS);
  umo_result_t r;
  EXPECT_EQ(encode(umo_base64_totext, "foobar", -1, nullptr, &r, 7), "");
  EXPECT_EQ(r, UMO_R_NOSPACE);
  EXPECT_EQ(encode(umo_base64_totext, "foobar", -1, nullptr, &r, 8), "Zm9vYmFy");
  EXPECT_EQ(r, UMO_R_SUCCESS);
}

TEST(Codec, Base32Vectors) {
  const vector vectors[] = {{"", ""},
                            {"f", "MY======"},
                            {"fo", "MZXQ===="},
                            {"foo", "MZXW6==="},
                            {"foob", "MZXW6YQ="},
                            {"fooba", "MZXW6YTB"},
                            {"foobar", "MZXW6YTBOI======"}};
  for (const auto &v : vectors) {
    EXPECT_EQ(encode(umo_base32_totext, v.plain), v.text);
    std::string out;
    EXPECT_EQ(decode(umo_base32_decodestring, v.text, &out), UMO_R_SUCCESS) << v.text;
    EXPECT_EQ(out, v.plain);
  }
}

TEST(Codec, Base32HexVectorsBothCases) {
  struct {
    const char *plain;
    const char *padded;  // RFC 4648 text
    const char *ours;    // what we write: lower case, no padding
  } vectors[] = {{"", "", ""},
                 {"f", "CO======", "co"},
                 {"fo", "CPNG====", "cpng"},
                 {"foo", "CPNMU===", "cpnmu"},
                 {"foob", "CPNMUOG=", "cpnmuog"},
                 {"fooba", "CPNMUOJ1", "cpnmuoj1"},
                 {"foobar", "CPNMUOJ1E8======", "cpnmuoj1e8"}};
  for (const auto &v : vectors) {
    EXPECT_EQ(encode(umo_base32hex_totext, v.plain), v.ours);
    std::string lower_padded = v.padded;
    for (char &c : lower_padded) c = (char)tolower((unsigned char)c);
    std::string upper_unpadded = v.ours;
    for (char &c : upper_unpadded) c = (char)toupper((unsigned char)c);
    for (const std::string &text : {std::string(v.padded), lower_padded, std::string(v.ours),
                                    upper_unpadded}) {
      std::string out;
      EXPECT_EQ(decode(umo_base32hex_decodestring, text.c_str(), &out), UMO_R_SUCCESS) << text;
      EXPECT_EQ(out, v.plain) << text;
    }
  }
  // Word breaks fall between 8-character groups.
  EXPECT_EQ(encode(umo_base32hex_totext, "foobarfoob", 8, " "), "cpnmuoj1 e9j6urr2");
}

TEST(Codec, Base32HexBadInput) {
  const char *bad[] = {
      "c",           // one character carries no whole byte
      "cpn",         // impossible group length
      "cpnmuo",      // impossible group length
      "cp",          // non-zero unused bits
      "cw",          // 'w' is past the extended-hex alphabet
      "co=====",     // padding short of the group
      "co======co",  // data after padding
      "c=======",    // padding after a single character
      "MZXW6YTB?",   // punctuation
  };
  for (const char *text : bad) {
    std::string out;
    EXPECT_EQ(decode(umo_base32hex_decodestring, text, &out), UMO_R_BADBASE32) << text;
    EXPECT_EQ(out.size(), 0u) << text;
  }
  std::string out;
  EXPECT_EQ(decode(umo_base32hex_decodestring, "cpnmuoj1e8", &out, 5), UMO_R_NOSPACE);
  EXPECT_EQ(out.size(), 0u);
}

TEST(Codec, HexVectorsAndErrors) {
  EXPECT_EQ(encode(umo_hex_totext, "foobar"), "666F6F626172");
  EXPECT_EQ(encode(umo_hex_totext, std::string("\x00\xff\x0a", 3)), "00FF0A");
  EXPECT_EQ(encode(umo_hex_totext, "foobar", 4, " "), "666F 6F62 6172");
  std::string out;
  EXPECT_EQ(decode(umo_hex_decodestring, "666f6F 626172", &out), UMO_R_SUCCESS);
  EXPECT_EQ(out, "foobar");

  for (const char *text : {"666", "6g", "0x12", "12-34"}) {
    EXPECT_EQ(decode(umo_hex_decodestring, text, &out), UMO_R_BADHEX) << text;
    EXPECT_EQ(out.size(), 0u);
  }
  // A salt longer than the 255 bytes it may have.
  std::string salt(256 * 2, 'a');
  EXPECT_EQ(decode(umo_hex_decodestring, salt.c_str(), &out, 255), UMO_R_NOSPACE);
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(decode(umo_hex_decodestring, salt.c_str() + 2, &out, 255), UMO_R_SUCCESS);
  EXPECT_EQ(out.size(), 255u);
}

namespace {
typedef umo_result_t (*tobuffer_fn)(umo_lex_t *, umo_buffer_t *, int);

// Decodes the rest of `line` through the lexer as rdata parsing does; *next
// receives the type of the token that follows (the caller's to read).
umo_result_t from_lexer(tobuffer_fn fn, const char *line, int length, std::string *out,
                        umo_tokentype_t *next) {
  umo_mem_t *m = nullptr;
  EXPECT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_lex_t *lex = nullptr;
  EXPECT_EQ(umo_lex_create(m, 1024, &lex), UMO_R_SUCCESS);
  umo_buffer_t src;
  umo_buffer_init(&src, (void *)line, (unsigned int)strlen(line));
  umo_buffer_add(&src, (unsigned int)strlen(line));
  EXPECT_EQ(umo_lex_openbuffer(lex, &src), UMO_R_SUCCESS);
  unsigned char buf[256];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  umo_result_t r = fn(lex, &b, length);
  *out = std::string((char *)buf, b.used);
  umo_token_t tok;
  *next = umo_lex_gettoken(lex, UMO_LEXOPT_EOL | UMO_LEXOPT_EOF | UMO_LEXOPT_DNSMULTILINE, &tok) == UMO_R_SUCCESS
              ? tok.type
              : umo_tokentype_unknown;
  umo_lex_destroy(&lex);
  umo_mem_destroy(&m);
  return r;
}
}  // namespace

TEST(Codec, TokensFromLexer) {
  struct {
    tobuffer_fn fn;
    const char *line;
    int length;
    umo_result_t result;
    const char *out;
    umo_tokentype_t next;
  } cases[] = {
      // A key split over tokens and lines inside parentheses, up to the end of line.
      {umo_base64_tobuffer, "Zm9v ( YmFy\n Zm9v )\n", -1, UMO_R_SUCCESS, "foobarfoo", umo_tokentype_eol},
      {umo_base64_tobuffer, "Zm 9v\n", -1, UMO_R_SUCCESS, "foo", umo_tokentype_eol},
      {umo_base64_tobuffer, "\n", -1, UMO_R_UNEXPECTEDEND, "", umo_tokentype_eol},
      {umo_base64_tobuffer, "\n", -2, UMO_R_SUCCESS, "", umo_tokentype_eol},
      // Padding ends the text; what follows is the caller's.
      {umo_base64_tobuffer, "Zg== extra\n", -1, UMO_R_SUCCESS, "f", umo_tokentype_string},
      {umo_base64_tobuffer, "Zm9v YmFy\n", 3, UMO_R_SUCCESS, "foo", umo_tokentype_string},
      {umo_base64_tobuffer, "Zm9v\n", 6, UMO_R_UNEXPECTEDEND, "", umo_tokentype_eol},
      {umo_base64_tobuffer, "Zm9vYmFy\n", 3, UMO_R_BADBASE64, "", umo_tokentype_eol},
      {umo_base64_tobuffer, "Zm9v !!!!\n", -1, UMO_R_BADBASE64, "", umo_tokentype_eol},
      {umo_hex_tobuffer, "66 6f6F\n", -1, UMO_R_SUCCESS, "foo", umo_tokentype_eol},
      {umo_hex_tobuffer, "6 66f\n", -1, UMO_R_SUCCESS, "fo", umo_tokentype_eol},
      {umo_hex_tobuffer, "666f 6f\n", 2, UMO_R_SUCCESS, "fo", umo_tokentype_string},
      {umo_hex_tobuffer, "666f6f\n", 2, UMO_R_BADHEX, "", umo_tokentype_eol},
      {umo_hex_tobuffer, "666f6f\n", 4, UMO_R_UNEXPECTEDEND, "", umo_tokentype_eol},
      {umo_hex_tobuffer, "666\n", -1, UMO_R_BADHEX, "", umo_tokentype_eol},
  };
  for (const auto &c : cases) {
    std::string out;
    umo_tokentype_t next;
    EXPECT_EQ(from_lexer(c.fn, c.line, c.length, &out, &next), c.result) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
    if (c.result == UMO_R_SUCCESS) {
      EXPECT_EQ(next, c.next) << c.line;
    }
  }
}
