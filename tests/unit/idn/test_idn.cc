// IDN conversion: ASCII names untouched by every action set the lookup tools
// use, UTF-8 names to their xn-- form and back under a UTF-8 locale, a locale
// that cannot show a name, and bounded output.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include <idn/api.h>
#include <idn/result.h>

namespace {

// The action sets the callers pass.
constexpr idn_action_t TO_UTF8 = 0x3;
constexpr idn_action_t TO_ACE = 0x6bc;
constexpr idn_action_t TO_ACE_STD3 = 0x6bc | 0x100;
constexpr idn_action_t FROM_ACE = 0x4100;

// Runs the conversions under a locale and restores the previous one.
struct Locale {
  std::string saved;
  explicit Locale(const char *name) {
    saved = setlocale(LC_ALL, nullptr);
    locale_ok = setlocale(LC_ALL, name) != nullptr;
  }
  ~Locale() { setlocale(LC_ALL, saved.c_str()); }
  bool locale_ok;
};

std::string enc(idn_action_t a, const std::string &in, idn_result_t *r = nullptr) {
  char out[1024];
  idn_result_t res = idn_encodename(a, in.c_str(), out, sizeof(out));
  if (r != nullptr) *r = res;
  return res == idn_success ? out : "<" + std::string(idn_result_tostring(res)) + ">";
}
std::string dec(idn_action_t a, const std::string &in, idn_result_t *r = nullptr) {
  char out[256];
  idn_result_t res = idn_decodename(a, in.c_str(), out, sizeof(out));
  if (r != nullptr) *r = res;
  return res == idn_success ? out : "<" + std::string(idn_result_tostring(res)) + ">";
}

TEST(Idn, AsciiNamesPassThroughUntouched) {
  Locale l("C.UTF-8");
  ASSERT_TRUE(l.locale_ok);
  ASSERT_EQ(idn_nameinit(1), idn_success);
  for (const char *name : {"_sip._tcp.example.", "*.example.", "a\\.b.example.", "Mixed.Case.",
                           "xn--", "-bad-.example", "a..b", "."}) {
    for (idn_action_t a : {TO_UTF8, TO_ACE, TO_ACE_STD3, idn_action_t(0x100)})
      EXPECT_EQ(enc(a, name), name) << name << " actions " << a;
  }
  for (const char *name : {"_sip._tcp.example.", "*.example.", "a\\.b.example.", "plain.example"})
    EXPECT_EQ(dec(FROM_ACE, name), name) << name;
}

TEST(Idn, Utf8NameToAceAndBack) {
  Locale l("C.UTF-8");
  ASSERT_TRUE(l.locale_ok);
  const std::string u = "b\xc3\xbc" "cher.example.";  // "bücher.example."
  // Local text to UTF-8: the same bytes under a UTF-8 locale.
  EXPECT_EQ(enc(TO_UTF8, u), u);
  // Ideographic full stops are dots.
  EXPECT_EQ(enc(TO_UTF8, "b\xc3\xbc" "cher\xe3\x80\x82" "example"), "b\xc3\xbc" "cher.example");
  EXPECT_EQ(enc(TO_ACE, u), "xn--bcher-kva.example.");
  EXPECT_EQ(enc(TO_ACE_STD3, u), "xn--bcher-kva.example.");
  // Mapping folds case; ASCII labels beside a converted one are left as typed.
  EXPECT_EQ(enc(TO_ACE, "B\xc3\x9c" "CHER._tcp.Example"), "xn--bcher-kva._tcp.Example");
  EXPECT_EQ(dec(FROM_ACE, "xn--bcher-kva.example."), u);
  EXPECT_EQ(dec(FROM_ACE, "www.XN--BCHER-KVA.example"), "www.b\xc3\xbc" "cher.example");
  // Labels that are no valid A-label are refused (the caller keeps the text).
  idn_result_t r;
  dec(FROM_ACE, "xn--a-ecp.example", &r);  // not the form its U-label encodes to
  EXPECT_NE(r, idn_success);
  dec(FROM_ACE, "xn--999999999999999999.example", &r);
  EXPECT_NE(r, idn_success);
  // Not UTF-8, and code points a name may not hold.
  enc(TO_ACE, "b\xff" "cher.example", &r);
  EXPECT_EQ(r, idn_invalid_encoding);
  enc(TO_ACE, "a\xe2\x98\x83" "b.example", &r);  // U+2603
  EXPECT_NE(r, idn_success);
  // A converted label over 63 octets.
  enc(TO_ACE, "\xc3\xbc" + std::string(62, 'a') + ".example", &r);
  EXPECT_EQ(r, idn_invalid_length);
}

TEST(Idn, LocaleThatCannotShowTheNameFails) {
  Locale l("C");
  ASSERT_TRUE(l.locale_ok);
  idn_result_t r;
  dec(FROM_ACE, "xn--bcher-kva.example.", &r);
  EXPECT_EQ(r, idn_invalid_encoding);
  // Input in a plain ASCII locale that is valid UTF-8 is taken as UTF-8.
  EXPECT_EQ(enc(TO_ACE, enc(TO_UTF8, "b\xc3\xbc" "cher.example")), "xn--bcher-kva.example");
}

TEST(Idn, OutputOverTheBufferIsOverflow) {
  Locale l("C.UTF-8");
  ASSERT_TRUE(l.locale_ok);
  const char *ascii = "_sip._tcp.example.";
  size_t n = std::strlen(ascii);
  char out[64];
  EXPECT_EQ(idn_encodename(TO_ACE, ascii, out, n), idn_buffer_overflow);
  EXPECT_EQ(idn_encodename(TO_ACE, ascii, out, n + 1), idn_success);
  EXPECT_STREQ(out, ascii);
  const char *ace = "xn--bcher-kva.example.";
  EXPECT_EQ(idn_encodename(TO_ACE, "b\xc3\xbc" "cher.example.", out, std::strlen(ace)),
            idn_buffer_overflow);
  EXPECT_EQ(idn_encodename(TO_ACE, "b\xc3\xbc" "cher.example.", out, std::strlen(ace) + 1),
            idn_success);
  const char *u = "b\xc3\xbc" "cher.example.";
  EXPECT_EQ(idn_decodename(FROM_ACE, ace, out, std::strlen(u)), idn_buffer_overflow);
  EXPECT_EQ(idn_decodename(FROM_ACE, ace, out, std::strlen(u) + 1), idn_success);
  EXPECT_STREQ(out, u);
  EXPECT_STREQ(idn_result_tostring(idn_buffer_overflow), "buffer overflow");
}

}  // namespace
