// The record types whose format is not a plain field list: WKS, NSAP, LOC, A6, APL,
// IPSECKEY, HIP and OPT. Each has one wire reader (used for fromwire, for checking
// "\#" data and for finding the names in stored data) and its text forms.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cctype>
#include <string>
#include <cstdio>
#include <cstring>

#include <umo/base64.h>
#include <umo/hex.h>
#include <umo/util.h>

#include <dns/result.h>

#include "rdata_internal.h"

namespace dns_rdatadesc {
namespace {

// Evaluates its argument once and returns any failure from the enclosing function, so it fits only
// functions that return umo_result_t; the bool helpers below test by hand. The do/while form makes
// it one statement, which lets it sit under an unbraced if or while.
#define CHECK(x)                        \
  do {                                  \
    umo_result_t _r = (x);              \
    if (_r != UMO_R_SUCCESS) return _r; \
  } while (0)

// False for an empty string, so a caller that gets true may convert at least one digit. It sets no
// limit on length; callers bound len or the converted value themselves.
bool alldigits(const char *s, unsigned int n) {
  if (n == 0) return false;
  for (unsigned int i = 0; i < n; i++)
    if (!isdigit((unsigned char)s[i])) return false;
  return true;
}

// Unsigned decimal with at most `maxfrac` fraction digits, scaled by 10^maxfrac.
// "12.5" with maxfrac 2 gives 1250.
bool parse_fixed(const char *s, unsigned int n, unsigned int maxfrac, uint64_t *out) {
  uint64_t v = 0;
  unsigned int i = 0, frac = 0;
  bool digits = false, dot = false;
  for (; i < n; i++) {
    char c = s[i];
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (!isdigit((unsigned char)c)) return false;
    // Excess fraction digits are refused, not rounded: with maxfrac 2, "1.255" fails on its third
    // fraction digit.
    if (dot && ++frac > maxfrac) return false;
    digits = true;
    v = v * 10 + unsigned(c - '0');
    // Checked after each digit, so v cannot wrap however long the text is. The cap of 10^14 also
    // leaves room for the scaling below: with the largest maxfrac used here, 3, the result is at
    // most 10^17, which fits int64_t too.
    if (v > 100000000000000ull) return false;
  }
  // Rejects the empty string and a lone ".", while "5." and ".5" are both accepted.
  if (!digits) return false;
  // Pads the missing fraction digits: "12.5" with maxfrac 2 arrives here as 125 with frac 1 and is
  // multiplied once, giving 1250.
  for (; frac < maxfrac; frac++) v *= 10;
  *out = v;
  return true;
}

// Replaces the contents of out with the decoded bytes. Two hex digits make one byte, so half the
// text length plus one is enough space; the vector is then cut to what the decoder wrote.
umo_result_t decode_hex_word(const char *text, std::vector<unsigned char> &out) {
  out.assign(strlen(text) / 2 + 1, 0);
  umo_buffer_t b;
  umo_buffer_init(&b, out.data(), unsigned(out.size()));
  CHECK(umo_hex_decodestring(text, &b));
  out.resize(umo_buffer_usedlength(&b));
  return UMO_R_SUCCESS;
}

// ----------------------------------------------------------------------------------
// WKS: address, protocol, bitmap of ports.

umo_result_t wks_wire(wirein &w) {
  CHECK(w.raw(5));
  // 65536 possible ports at one bit each fill 8192 octets, so a longer bitmap would name ports
  // that do not exist. An empty bitmap is accepted.
  if (w.remaining() > 8192) return DNS_R_FORMATERR;
  return w.rest();
}

// Returns -1 for an unknown name or a number that does not fit the one-octet field. Numbers are
// tried first, and tcp and udp are answered without consulting the system's protocol database.
int protocol_number(const char *text, unsigned int len) {
  if (alldigits(text, len)) {
    unsigned long v = strtoul(text, nullptr, 10);
    return v > 255 ? -1 : int(v);
  }
  if (strcasecmp(text, "tcp") == 0) return 6;
  if (strcasecmp(text, "udp") == 0) return 17;
  struct protoent pe, *res = nullptr;
  char buf[1024];
  // The lookup can return 0 and still find nothing, so res has to be tested as well.
  if (getprotobyname_r(text, &pe, buf, sizeof(buf), &res) == 0 && res != nullptr)
    return res->p_proto;
  return -1;
}

// Ports may come in any order and may repeat, because each one only sets a bit in a full-size
// scratch bitmap. The bitmap is written once at the end, cut after the octet of the highest port.
umo_result_t wks_fromtext(textin &t) {
  const char *text;
  unsigned int len;
  CHECK(t.word(&text, &len));
  unsigned char a[4];
  if (inet_pton(AF_INET, text, a) != 1) return DNS_R_BADDOTTEDQUAD;
  CHECK(t.putmem(a, 4));
  CHECK(t.word(&text, &len));
  int proto = protocol_number(text, len);
  if (proto < 0) return DNS_R_UNKNOWNPROTO;
  CHECK(t.put8(uint8_t(proto)));
  std::vector<unsigned char> bits(8192, 0);
  int maxport = -1;
  for (;;) {
    CHECK(t.optword(&text, &len));
    if (text == nullptr) break;
    long port;
    if (alldigits(text, len)) {
      port = strtol(text, nullptr, 10);
      // The length test also refuses zero-padded numbers of more than five digits, such as
      // "000080".
      if (len > 5 || port > 65535) return UMO_R_RANGE;
    } else {
      // Service names are looked up per protocol, and only TCP (6) and UDP (17) are handled; with
      // another protocol the ports must be numeric.
      if (proto != 6 && proto != 17) return DNS_R_UNKNOWNSERVICE;
      struct servent se, *res = nullptr;
      char buf[1024];
      if (getservbyname_r(text, proto == 6 ? "tcp" : "udp", &se, buf, sizeof(buf), &res) != 0 ||
          res == nullptr)
        return DNS_R_UNKNOWNSERVICE;
      // s_port is in network byte order and must be converted before it can serve as a bit index.
      port = ntohs(uint16_t(res->s_port));
    }
    // Port 0 is the top bit of octet 0. Port 25 lands in octet 3 (25 / 8) with mask 0x80 >> 1 =
    // 0x40.
    bits[size_t(port) / 8] |= (unsigned char)(0x80 >> (port % 8));
    if (port > maxport) maxport = int(port);
  }
  // With 25 as the highest port, 25 / 8 + 1 = 4 octets are written. When no port was given maxport
  // is still -1 and the bitmap is left out entirely.
  if (maxport >= 0) CHECK(t.putmem(bits.data(), unsigned(maxport / 8 + 1)));
  return UMO_R_SUCCESS;
}

// Expects data that wks_wire accepts: with fewer than five octets, the unsigned n - 5 below would
// wrap to a huge count.
umo_result_t wks_totext(textout &t, const unsigned char *p, unsigned int n) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, p, buf, sizeof(buf));
  CHECK(t.str(buf));
  CHECK(t.chr(' '));
  CHECK(t.number(p[4]));
  // i is the port number itself. Ports come out in ascending order and as numbers, whatever order
  // or names the text had.
  for (unsigned int i = 0; i < (n - 5) * 8; i++) {
    if ((p[5 + i / 8] & (0x80 >> (i % 8))) == 0) continue;
    CHECK(t.chr(' '));
    CHECK(t.number(i));
  }
  return UMO_R_SUCCESS;
}

// ----------------------------------------------------------------------------------
// NSAP: "0x" and hex digits, dots allowed between them.

umo_result_t nsap_wire(wirein &w) {
  if (w.remaining() == 0) return UMO_R_UNEXPECTEDEND;
  return w.rest();
}

// Dots are dropped wherever they stand after the "0x", so they carry no meaning and nsap_totext
// does not restore them: "0x47.0005" is written back as "0x470005".
umo_result_t nsap_fromtext(textin &t) {
  const char *text;
  unsigned int len;
  CHECK(t.word(&text, &len));
  if (len < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return DNS_R_SYNTAX;
  std::string digits;
  for (unsigned int i = 2; i < len; i++) {
    if (text[i] == '.') continue;
    if (!isxdigit((unsigned char)text[i])) return DNS_R_SYNTAX;
    digits.push_back(text[i]);
  }
  // Two digits make one octet, so an odd count cannot be stored; text holding only dots after the
  // prefix is refused here too.
  if (digits.empty() || digits.size() % 2 != 0) return DNS_R_SYNTAX;
  std::vector<unsigned char> bytes;
  CHECK(decode_hex_word(digits.c_str(), bytes));
  return t.putmem(bytes.data(), unsigned(bytes.size()));
}

umo_result_t nsap_totext(textout &t, const unsigned char *p, unsigned int n) {
  CHECK(t.str("0x"));
  for (unsigned int i = 0; i < n; i++) {
    char buf[3];
    snprintf(buf, sizeof(buf), "%02x", p[i]);
    CHECK(t.mem(buf, 2));
  }
  return UMO_R_SUCCESS;
}

// ----------------------------------------------------------------------------------
// LOC (RFC 1876).

constexpr uint32_t LOC_EQUATOR = 0x80000000u;  // 2^31: 0 degrees latitude / longitude
constexpr int64_t LOC_ALTBASE = 10000000;       // altitude 0 m, in cm

// Both nibbles of a size octet are decimal digits: the mantissa on top, the power of ten below.
bool loc_sizeok(uint8_t v) { return (v >> 4) <= 9 && (v & 0x0f) <= 9; }

// 0x12 is 1 * 10^2 = 100 cm and 0x16 is 1 * 10^6 cm, or 10 km. With nibbles that passed loc_sizeok
// the largest result is 9 * 10^9, which needs more than 32 bits.
uint64_t loc_cm(uint8_t v) {
  uint64_t m = v >> 4;
  for (unsigned int e = v & 0x0f; e > 0; e--) m *= 10;
  return m;
}

// cm to mantissa/exponent, truncating to one significant digit.
bool loc_encode(uint64_t cm, uint8_t *out) {
  unsigned int e = 0;
  // 1234 cm becomes 123, 12, then 1 with e = 3, giving 0x13, which reads back as 1000 cm. Zero
  // skips the loop and encodes as 0x00.
  while (cm >= 10) {
    cm /= 10;
    e++;
  }
  if (e > 9) return false;
  *out = uint8_t(cm << 4 | e);
  return true;
}

// Checks version 0 data closely enough that loc_totext can format it without further tests. peek
// does not advance, so the checks look at the whole record before raw takes it.
umo_result_t loc_wire(wirein &w) {
  if (w.remaining() < 1) return UMO_R_UNEXPECTEDEND;
  if (w.peek()[0] != 0) return w.rest();  // another version: kept as it is
  if (w.remaining() < 16) return UMO_R_UNEXPECTEDEND;
  const unsigned char *p = w.peek();
  // p[1] to p[3] are the size and the two precisions; a nibble above 9 has no decimal reading in
  // loc_cm.
  if (!loc_sizeok(p[1]) || !loc_sizeok(p[2]) || !loc_sizeok(p[3])) return DNS_R_FORMATERR;
  uint32_t lat = umo::get32(p + 4), lon = umo::get32(p + 8);
  uint32_t maxlat = 90u * 3600000u, maxlon = 180u * 3600000u;
  // The coordinates are unsigned offsets from 2^31, so the larger value is put first to get the
  // distance from the equator without wrapping. Exactly 90 degrees is still valid, as is 180 for
  // longitude.
  if ((lat > LOC_EQUATOR ? lat - LOC_EQUATOR : LOC_EQUATOR - lat) > maxlat) return DNS_R_FORMATERR;
  if ((lon > LOC_EQUATOR ? lon - LOC_EQUATOR : LOC_EQUATOR - lon) > maxlon) return DNS_R_FORMATERR;
  return w.raw(16);
}

// Degrees [minutes [seconds[.fff]]] hemisphere. Returns thousandths of a second.
umo_result_t loc_angle(textin &t, uint32_t maxdeg, char pos, char neg, int64_t *out) {
  const char *text;
  unsigned int len;
  CHECK(t.word(&text, &len));
  // The degrees are limited to three digits here; the real bound is tested at the end, once
  // minutes and seconds are added.
  if (!alldigits(text, len) || len > 3) return DNS_R_SYNTAX;
  uint64_t deg = strtoul(text, nullptr, 10), min = 0, secms = 0;
  CHECK(t.word(&text, &len));
  // Minutes and seconds are optional, so each word is classified by its look: digits continue the
  // angle and anything else must be the hemisphere letter. Every branch leaves text on the word
  // expected to be that letter.
  if (alldigits(text, len)) {
    if (len > 2) return DNS_R_SYNTAX;
    min = strtoul(text, nullptr, 10);
    CHECK(t.word(&text, &len));
    if (isdigit((unsigned char)text[0])) {
      if (!parse_fixed(text, len, 3, &secms)) return DNS_R_SYNTAX;
      CHECK(t.word(&text, &len));
    }
  }
  if (len != 1) return DNS_R_SYNTAX;
  char h = char(toupper((unsigned char)text[0]));
  if (h != pos && h != neg) return DNS_R_SYNTAX;
  if (min >= 60 || secms >= 60000) return UMO_R_RANGE;
  // "42 21 54 N" gives 151200000 + 1260000 + 54000 = 152514000. Testing the total, not just the
  // degrees, makes "90 0 0.001 N" fail while "90 N" passes.
  int64_t v = int64_t(deg) * 3600000 + int64_t(min) * 60000 + int64_t(secms);
  if (v > int64_t(maxdeg) * 3600000) return UMO_R_RANGE;
  *out = h == neg ? -v : v;
  return UMO_R_SUCCESS;
}

// "[-]meters[.cc][m]" in cm.
bool loc_meters(const char *text, unsigned int len, bool allowneg, int64_t *out) {
  bool negative = false;
  // The unit is dropped by shortening len alone; text stays unchanged, so parse_fixed must go by
  // len and not by the terminating NUL.
  if (len > 0 && text[len - 1] == 'm') len--;
  if (len > 0 && text[0] == '-') {
    if (!allowneg) return false;
    negative = true;
    text++;
    len--;
  }
  uint64_t v;
  if (!parse_fixed(text, len, 2, &v)) return false;
  *out = negative ? -int64_t(v) : int64_t(v);
  return true;
}

// Reads and checks every field before the first put, since the size octets come first on the wire
// but last in the text.
umo_result_t loc_fromtext(textin &t) {
  int64_t lat, lon, alt;
  CHECK(loc_angle(t, 90, 'N', 'S', &lat));
  CHECK(loc_angle(t, 180, 'E', 'W', &lon));
  const char *text;
  unsigned int len;
  CHECK(t.word(&text, &len));
  if (!loc_meters(text, len, true, &alt)) return DNS_R_SYNTAX;
  // The wire altitude is an unsigned 32-bit count of cm starting 100000 m below zero, so the
  // lowest valid value is -100000.00 m. This test makes the final cast lossless.
  if (alt < -LOC_ALTBASE || alt + LOC_ALTBASE > 0xffffffffll) return UMO_R_RANGE;
  // Sizes are positional and optional from the right: a missing one keeps its default, and giving
  // the third requires the first two.
  uint8_t sizes[3] = {0x12, 0x16, 0x13};  // 1 m, 10 km, 10 m
  for (unsigned int i = 0; i < 3; i++) {
    CHECK(t.optword(&text, &len));
    if (text == nullptr) break;
    int64_t cm;
    if (!loc_meters(text, len, false, &cm)) return DNS_R_SYNTAX;
    if (!loc_encode(uint64_t(cm), &sizes[i])) return UMO_R_RANGE;
  }
  CHECK(t.put8(0));
  CHECK(t.put8(sizes[0]));
  CHECK(t.put8(sizes[1]));
  CHECK(t.put8(sizes[2]));
  // The sum is formed in 64 bits because lat may be negative. 42 21 54 N gives 2147483648 +
  // 152514000 = 2299997648; loc_angle's limits keep the result within 32 bits.
  CHECK(t.put32(uint32_t(int64_t(LOC_EQUATOR) + lat)));
  CHECK(t.put32(uint32_t(int64_t(LOC_EQUATOR) + lon)));
  return t.put32(uint32_t(alt + LOC_ALTBASE));
}

umo_result_t loc_angletext(textout &t, uint32_t wire, char pos, char neg) {
  int64_t v = int64_t(wire) - int64_t(LOC_EQUATOR);
  char h = v < 0 ? neg : pos;
  if (v < 0) v = -v;
  char buf[64];
  snprintf(buf, sizeof(buf), "%u %u %u.%03u %c", unsigned(v / 3600000), unsigned(v / 60000 % 60),
           unsigned(v / 1000 % 60), unsigned(v % 1000), h);
  return t.str(buf);
}

umo_result_t loc_cmtext(textout &t, int64_t cm) {
  char buf[48];
  // The sign is printed separately from the magnitude. For -50 cm the whole metres are 0, so a
  // signed division would lose the minus; this way it becomes "-0.50m".
  uint64_t a = uint64_t(cm < 0 ? -cm : cm);
  snprintf(buf, sizeof(buf), "%s%llu.%02llum", cm < 0 ? "-" : "", (unsigned long long)(a / 100),
           (unsigned long long)(a % 100));
  return t.str(buf);
}

umo_result_t loc_totext(textout &t, const unsigned char *p, unsigned int n) {
  if (p[0] != 0) {
    // Not a version this code knows: the generic form keeps the data readable.
    CHECK(t.str("\\# "));
    CHECK(t.number(n));
    CHECK(t.chr(' '));
    return t.hex(p, n);
  }
  CHECK(loc_angletext(t, umo::get32(p + 4), 'N', 'S'));
  CHECK(t.chr(' '));
  CHECK(loc_angletext(t, umo::get32(p + 8), 'E', 'W'));
  CHECK(t.chr(' '));
  CHECK(loc_cmtext(t, int64_t(umo::get32(p + 12)) - LOC_ALTBASE));
  // If any size differs from the defaults in loc_fromtext, all three are written, because the
  // reader tells them apart by position only.
  if (p[1] != 0x12 || p[2] != 0x16 || p[3] != 0x13) {
    for (unsigned int i = 1; i <= 3; i++) {
      CHECK(t.chr(' '));
      CHECK(loc_cmtext(t, int64_t(loc_cm(p[i]))));
    }
  }
  return UMO_R_SUCCESS;
}

// ----------------------------------------------------------------------------------
// A6 (RFC 2874): prefix length, the address bits after the prefix, prefix name.

umo_result_t a6_wire(wirein &w) {
  if (w.remaining() < 1) return UMO_R_UNEXPECTEDEND;
  // The prefix length fixes the layout: at 0 there are 16 address octets and no name, at 128 a
  // name and no address octets, and in between both.
  unsigned int plen = w.peek()[0];
  if (plen > 128) return DNS_R_FORMATERR;
  // Rounds the remaining bits up to whole octets: a prefix of 60 leaves 68 bits, stored in 9
  // octets.
  unsigned int octets = (128 - plen + 7) / 8;
  if (w.remaining() < 1 + octets) return UMO_R_UNEXPECTEDEND;
  // The prefix bits inside the first suffix octet are zero.
  if (octets > 0 && plen % 8 != 0 && (w.peek()[1] & (0xff << (8 - plen % 8)) & 0xff) != 0)
    return DNS_R_FORMATERR;
  CHECK(w.raw(1 + octets));
  // The name is read with compression pointers disallowed.
  if (plen > 0) return w.name(false);
  return UMO_R_SUCCESS;
}

// Takes a complete IPv6 address even when a prefix is given, and stores only its tail. The word
// for the address is absent at prefix 128, and the name is absent at prefix 0.
umo_result_t a6_fromtext(textin &t) {
  uint32_t plen;
  CHECK(t.number(&plen, 128));
  CHECK(t.put8(uint8_t(plen)));
  if (plen < 128) {
    const char *text;
    unsigned int len;
    CHECK(t.word(&text, &len));
    unsigned char a[16];
    if (inet_pton(AF_INET6, text, a) != 1) return DNS_R_BADAAAA;
    unsigned int octets = (128 - plen + 7) / 8;
    unsigned char *suffix = a + 16 - octets;
    // Clears prefix bits that share the first stored octet, which a6_wire requires to be zero. For
    // a prefix of 60 the mask is 0xff >> 4 = 0x0f.
    if (plen % 8 != 0) suffix[0] &= (unsigned char)(0xff >> (plen % 8));
    CHECK(t.putmem(suffix, octets));
  }
  if (plen > 0) CHECK(t.name());
  return UMO_R_SUCCESS;
}

umo_result_t a6_totext(textout &t, const unsigned char *p, unsigned int n) {
  unsigned int plen = p[0];
  unsigned int octets = (128 - plen + 7) / 8;
  CHECK(t.number(plen));
  if (plen < 128) {
    unsigned char a[16] = {0};
    // Right-aligns the suffix in a zeroed address, so the prefix bits show as zero. The length
    // arithmetic relies on a prefix of at most 128, as a6_wire enforces.
    memcpy(a + 16 - octets, p + 1, octets);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, buf, sizeof(buf));
    CHECK(t.chr(' '));
    CHECK(t.str(buf));
  }
  if (plen > 0) {
    CHECK(t.chr(' '));
    CHECK(t.name(p + 1 + octets, n - 1 - octets));
  }
  return UMO_R_SUCCESS;
}

// ----------------------------------------------------------------------------------
// APL (RFC 3123): items "[!]family:address/prefix".

umo_result_t apl_wire(wirein &w) {
  while (w.remaining() > 0) {
    if (w.remaining() < 4) return UMO_R_UNEXPECTEDEND;
    const unsigned char *p = w.peek();
    // The top bit of the fourth octet is the negation flag and only the low seven bits are a
    // length, hence the mask.
    unsigned int family = umo::get16(p), prefix = p[2], afdlen = p[3] & 0x7f;
    unsigned int maxlen = family == 1 ? 4 : family == 2 ? 16 : 0;
    // Bounding afdlen by the family's address size is what lets apl_totext copy it into a 16-octet
    // array. Families other than 1 (IPv4) and 2 (IPv6) are refused.
    if (maxlen == 0 || afdlen > maxlen || prefix > maxlen * 8) return DNS_R_FORMATERR;
    CHECK(w.raw(4 + afdlen));
  }
  return UMO_R_SUCCESS;
}

// Each word is one complete item, written as soon as it has been checked. A line with no items
// succeeds and writes nothing.
umo_result_t apl_fromtext(textin &t) {
  for (;;) {
    const char *text;
    unsigned int len;
    CHECK(t.optword(&text, &len));
    if (text == nullptr) return UMO_R_SUCCESS;
    std::string item(text, len);
    bool negate = false;
    if (!item.empty() && item[0] == '!') {
      negate = true;
      item.erase(0, 1);
    }
    // The first colon ends the family, since an IPv6 address has colons of its own:
    // "2:2001:db8::/32" splits into "2", "2001:db8::" and "32".
    size_t colon = item.find(':'), slash = item.rfind('/');
    if (colon == std::string::npos || slash == std::string::npos || slash < colon)
      return DNS_R_SYNTAX;
    std::string fam = item.substr(0, colon), addr = item.substr(colon + 1, slash - colon - 1),
                pfx = item.substr(slash + 1);
    if (!alldigits(fam.c_str(), unsigned(fam.size())) || fam.size() > 5 ||
        !alldigits(pfx.c_str(), unsigned(pfx.size())) || pfx.size() > 3)
      return DNS_R_SYNTAX;
    unsigned long family = strtoul(fam.c_str(), nullptr, 10), prefix = strtoul(pfx.c_str(), nullptr, 10);
    unsigned char a[16];
    unsigned int alen;
    if (family == 1) {
      if (inet_pton(AF_INET, addr.c_str(), a) != 1) return DNS_R_BADDOTTEDQUAD;
      alen = 4;
    } else if (family == 2) {
      if (inet_pton(AF_INET6, addr.c_str(), a) != 1) return DNS_R_BADAAAA;
      alen = 16;
    } else {
      return DNS_R_SYNTAX;
    }
    // Must be tested before alen is trimmed below, while it still holds the full address size of
    // the family.
    if (prefix > alen * 8) return UMO_R_RANGE;
    while (alen > 0 && a[alen - 1] == 0) alen--;  // trailing zero octets are left out
    CHECK(t.put16(uint16_t(family)));
    CHECK(t.put8(uint8_t(prefix)));
    CHECK(t.put8(uint8_t(alen | (negate ? 0x80 : 0))));
    CHECK(t.putmem(a, alen));
  }
}

umo_result_t apl_totext(textout &t, const unsigned char *p, unsigned int n) {
  unsigned int i = 0;
  bool first = true;
  while (i < n) {
    unsigned int family = umo::get16(p + i), prefix = p[i + 2], afdlen = p[i + 3] & 0x7f;
    bool negate = (p[i + 3] & 0x80) != 0;
    // Zero filling restores the trailing octets that the stored form leaves out.
    unsigned char a[16] = {0};
    memcpy(a, p + i + 4, afdlen);
    char addr[INET6_ADDRSTRLEN];
    inet_ntop(family == 1 ? AF_INET : AF_INET6, a, addr, sizeof(addr));
    char buf[96];
    snprintf(buf, sizeof(buf), "%s%s%u:%s/%u", first ? "" : " ", negate ? "!" : "", family, addr,
             prefix);
    CHECK(t.str(buf));
    first = false;
    i += 4 + afdlen;
  }
  return UMO_R_SUCCESS;
}

// ----------------------------------------------------------------------------------
// IPSECKEY (RFC 4025): precedence, gateway type, algorithm, gateway, key.

umo_result_t ipseckey_wire(wirein &w) {
  if (w.remaining() < 3) return UMO_R_UNEXPECTEDEND;
  // The gateway type has to be read before raw(3) moves the position past it; it decides how many
  // octets, or which name, come next.
  unsigned int gwtype = w.peek()[1];
  CHECK(w.raw(3));
  switch (gwtype) {
    case 0:
      break;
    case 1:
      CHECK(w.raw(4));
      break;
    case 2:
      CHECK(w.raw(16));
      break;
    case 3:
      CHECK(w.name(false));
      break;
    default:
      return DNS_R_FORMATERR;
  }
  // Whatever follows the gateway is the key, and it may be empty.
  return w.rest();
}

umo_result_t ipseckey_fromtext(textin &t) {
  uint32_t prec, gwtype, alg;
  CHECK(t.number(&prec, 0xff));
  // The limit of 3 means that the default case of the switch below is reached only for type 3, a
  // gateway given as a name.
  CHECK(t.number(&gwtype, 3));
  CHECK(t.number(&alg, 0xff));
  CHECK(t.put8(uint8_t(prec)));
  CHECK(t.put8(uint8_t(gwtype)));
  CHECK(t.put8(uint8_t(alg)));
  const char *text;
  unsigned int len;
  switch (gwtype) {
    case 0:
      // Type 0 has no gateway on the wire, but the text still needs a "." in its place so that the
      // following words are not misread.
      CHECK(t.word(&text, &len));
      if (len != 1 || text[0] != '.') return DNS_R_SYNTAX;
      break;
    case 1: {
      CHECK(t.word(&text, &len));
      unsigned char a[4];
      if (inet_pton(AF_INET, text, a) != 1) return DNS_R_BADDOTTEDQUAD;
      CHECK(t.putmem(a, 4));
      break;
    }
    case 2: {
      CHECK(t.word(&text, &len));
      unsigned char a[16];
      if (inet_pton(AF_INET6, text, a) != 1) return DNS_R_BADAAAA;
      CHECK(t.putmem(a, 16));
      break;
    }
    default:
      CHECK(t.name());
      break;
  }
  std::vector<char> words;
  unsigned int count;
  // The key may be split over several words; they are joined before decoding, as a break need not
  // fall on a base64 group.
  CHECK(t.restwords(words, &count));
  if (count == 0) return UMO_R_SUCCESS;
  return umo_base64_decodestring(words.data(), t.target);
}

umo_result_t ipseckey_totext(textout &t, const unsigned char *p, unsigned int n) {
  CHECK(t.number(p[0]));
  CHECK(t.chr(' '));
  CHECK(t.number(p[1]));
  CHECK(t.chr(' '));
  CHECK(t.number(p[2]));
  CHECK(t.chr(' '));
  unsigned int pos = 3;
  char buf[INET6_ADDRSTRLEN];
  switch (p[1]) {
    case 0:
      CHECK(t.chr('.'));
      break;
    case 1:
      inet_ntop(AF_INET, p + 3, buf, sizeof(buf));
      CHECK(t.str(buf));
      pos += 4;
      break;
    case 2:
      inet_ntop(AF_INET6, p + 3, buf, sizeof(buf));
      CHECK(t.str(buf));
      pos += 16;
      break;
    default: {
      // Nothing in the record states where the gateway name ends, so its length is measured to
      // find the start of the key.
      unsigned int len = namelength(p + 3, n - 3);
      CHECK(t.name(p + 3, len));
      pos += len;
      break;
    }
  }
  // With no key the text ends at the gateway, and no empty pair of parentheses is written.
  if (pos < n) {
    CHECK(t.multiline ? t.str(" (") : UMO_R_SUCCESS);
    CHECK(t.multiline ? t.str(t.linebreak) : t.chr(' '));
    CHECK(t.base64(p + pos, n - pos));
    if (t.multiline) CHECK(t.str(" )"));
  }
  return UMO_R_SUCCESS;
}

// ----------------------------------------------------------------------------------
// HIP (RFC 5205): HIT, public key, rendezvous servers.

umo_result_t hip_wire(wirein &w) {
  if (w.remaining() < 4) return UMO_R_UNEXPECTEDEND;
  const unsigned char *p = w.peek();
  // Both lengths sit in the fixed four-octet header, ahead of the data they describe; the octet
  // between them is the algorithm, which is not checked.
  unsigned int hitlen = p[0], pklen = umo::get16(p + 2);
  if (hitlen == 0 || pklen == 0) return DNS_R_FORMATERR;
  CHECK(w.raw(4 + hitlen + pklen));
  while (w.remaining() > 0) CHECK(w.name(false));
  return UMO_R_SUCCESS;
}

// The text gives algorithm, HIT and key, but the wire starts with the lengths of the latter two.
// Both are therefore decoded into vectors before anything is written.
umo_result_t hip_fromtext(textin &t) {
  uint32_t alg;
  CHECK(t.number(&alg, 0xff));
  const char *text;
  unsigned int len;
  CHECK(t.word(&text, &len));
  std::vector<unsigned char> hit;
  CHECK(decode_hex_word(text, hit));
  if (hit.empty() || hit.size() > 255) return UMO_R_RANGE;
  CHECK(t.word(&text, &len));
  // Four base64 characters give three bytes; the extra group covers a length that is not a
  // multiple of four. The key must be a single word, because the words after it are server names.
  std::vector<unsigned char> pk((len / 4 + 1) * 3, 0);
  umo_buffer_t b;
  umo_buffer_init(&b, pk.data(), unsigned(pk.size()));
  CHECK(umo_base64_decodestring(text, &b));
  pk.resize(umo_buffer_usedlength(&b));
  if (pk.empty() || pk.size() > 0xffff) return UMO_R_RANGE;
  CHECK(t.put8(uint8_t(hit.size())));
  CHECK(t.put8(uint8_t(alg)));
  CHECK(t.put16(uint16_t(pk.size())));
  CHECK(t.putmem(hit.data(), unsigned(hit.size())));
  CHECK(t.putmem(pk.data(), unsigned(pk.size())));
  for (;;) {
    umo_token_t tok;
    CHECK(t.token(&tok, umo_tokentype_string, true));
    // The token is read only to see whether the line has ended, then pushed back in either case:
    // name() reads its own token, and the end of line stays for the caller.
    umo_lex_ungettoken(t.lexer, &tok);
    if (tok.type == umo_tokentype_eol || tok.type == umo_tokentype_eof) return UMO_R_SUCCESS;
    CHECK(t.name());
  }
}

// Moves the algorithm to the front, as hip_fromtext expects it. In multi-line form the parenthesis
// opens after the HIT and closes after the last server, so the key and each name can start a line
// of their own.
umo_result_t hip_totext(textout &t, const unsigned char *p, unsigned int n) {
  unsigned int hitlen = p[0], pklen = umo::get16(p + 2);
  bool ml = t.multiline;
  CHECK(t.number(p[1]));
  CHECK(t.chr(' '));
  CHECK(t.hex(p + 4, hitlen));
  CHECK(ml ? t.str(" (") : UMO_R_SUCCESS);
  CHECK(ml ? t.str(t.linebreak) : t.chr(' '));
  CHECK(t.base64(p + 4 + hitlen, pklen));
  unsigned int pos = 4 + hitlen + pklen;
  while (pos < n) {
    // The names are stored back to back with no count, so each one's measured length gives the
    // start of the next.
    unsigned int len = namelength(p + pos, n - pos);
    CHECK(ml ? t.str(t.linebreak) : t.chr(' '));
    CHECK(t.name(p + pos, len));
    pos += len;
  }
  if (ml) CHECK(t.str(" )"));
  return UMO_R_SUCCESS;
}

// ----------------------------------------------------------------------------------
// OPT: options, each code, length and data, filling the rdata exactly.

umo_result_t opt_wire(wirein &w) {
  while (w.remaining() > 0) {
    if (w.remaining() < 4) return DNS_R_FORMATERR;
    unsigned int len = umo::get16(w.peek() + 2);
    // Tested before raw so that an option running past the end is reported as a format error, the
    // same as a cut-off option header. An empty rdata passes, as the loop never runs.
    if (w.remaining() < 4 + len) return DNS_R_FORMATERR;
    CHECK(w.raw(4 + len));
  }
  return UMO_R_SUCCESS;
}

}  // namespace

const specialops ops_wks = {wks_wire, wks_fromtext, wks_totext};
const specialops ops_nsap = {nsap_wire, nsap_fromtext, nsap_totext};
const specialops ops_loc = {loc_wire, loc_fromtext, loc_totext};
const specialops ops_a6 = {a6_wire, a6_fromtext, a6_totext};
const specialops ops_apl = {apl_wire, apl_fromtext, apl_totext};
const specialops ops_ipseckey = {ipseckey_wire, ipseckey_fromtext, ipseckey_totext};
const specialops ops_hip = {hip_wire, hip_fromtext, hip_totext};
// OPT has no text functions here, so these two pointers must not be called for it; its text exists
// only in the "\#" form.
const specialops ops_opt = {opt_wire, nullptr, nullptr};

}  // namespace dns_rdatadesc
