// Record type mnemonics and attributes, taken from the type table of the rdata
// module so that a type is described in one place.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/string.h>

#include <dns/rdatatype.h>

#include "rdata_internal.h"

namespace dns_rdatadesc {

// Parses a prefix in either case followed by one to five decimal digits; length bounds the text,
// which needs no terminating NUL. With the prefix "TYPE", "type257" runs v through 2 and 25 to
// 257. A failure leaves *out untouched.
umo_result_t numbered_fromtext(const char *prefix, const char *text, unsigned int length,
                               uint16_t *out) {
  size_t plen = strlen(prefix);
  // The length is compared first, so strncasecmp stays inside the text. At most five digits
  // remain, which keeps v at 99999 or below and rules out overflow.
  if (length <= plen || length > plen + 5 || strncasecmp(text, prefix, plen) != 0)
    return UMO_R_FAILURE;
  unsigned long v = 0;
  for (unsigned int i = unsigned(plen); i < length; i++) {
    // The cast matters: isdigit is undefined for the negative values a plain char can hold.
    if (!isdigit((unsigned char)text[i])) return UMO_R_FAILURE;
    v = v * 10 + unsigned(text[i] - '0');
  }
  // Five digits can still exceed 16 bits: 65535 passes, 65536 does not.
  if (v > 0xffff) return UMO_R_RANGE;
  *out = uint16_t(v);
  return UMO_R_SUCCESS;
}

}  // namespace dns_rdatadesc

// Looks in the type table first and tries the numbered form second, so "TYPE1" is accepted even
// though type 1 has a mnemonic.
umo_result_t dns_rdatatype_fromtext(dns_rdatatype_t *typep, const umo_textregion_t *source) {
  REQUIRE(typep != nullptr && source != nullptr);
  const dns_rdatadesc::typedesc *d = dns_rdatadesc::findmnemonic(source->base, source->length);
  if (d != nullptr) {
    *typep = d->type;
    return UMO_R_SUCCESS;
  }
  return dns_rdatadesc::numbered_fromtext("TYPE", source->base, source->length, typep);
}

umo_result_t dns_rdatatype_fromstring(dns_rdatatype_t *typep, const char *text) {
  REQUIRE(text != nullptr);
  umo_textregion_t r = {(char *)text, (unsigned int)strlen(text)};
  return dns_rdatatype_fromtext(typep, &r);
}

// Gives null for a type without a table entry; the two writers below then fall back to the
// numbered form.
const char *dns_rdatatype_mnemonic(dns_rdatatype_t type) {
  const dns_rdatadesc::typedesc *d = dns_rdatadesc::findtype(type);
  return d == nullptr ? nullptr : d->mnemonic;
}

umo_result_t dns_rdatatype_totext(dns_rdatatype_t type, umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(target));
  const char *m = dns_rdatatype_mnemonic(type);
  // The longest numbered form, "TYPE65535", takes 10 bytes with its NUL.
  char buf[16];
  if (m == nullptr) {
    snprintf(buf, sizeof(buf), "TYPE%u", type);
    m = buf;
  }
  return umo_buffer_putstrc(target, m);
}

void dns_rdatatype_format(dns_rdatatype_t type, char *buf, unsigned int size) {
  REQUIRE(buf != nullptr && size > 0);
  const char *m = dns_rdatatype_mnemonic(type);
  if (m != nullptr)
    umo_string_copy(buf, size, m);
  else
    umo_string_printf(buf, size, "TYPE%u", type);
}

// The predicates below each test one bit of this value. A type missing from the table gets no bits
// but UNKNOWN and, from 128 to 255, META, so the other predicates answer false for it.
unsigned int dns_rdatatype_attributes(dns_rdatatype_t type) {
  const dns_rdatadesc::typedesc *d = dns_rdatadesc::findtype(type);
  if (d != nullptr) return d->attributes;
  // Types 128-255 are the range set aside for queries and meta records.
  if (type >= 128 && type <= 255) return DNS_RDATATYPEATTR_UNKNOWN | DNS_RDATATYPEATTR_META;
  return DNS_RDATATYPEATTR_UNKNOWN;
}

bool dns_rdatatype_ismeta(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_META) != 0;
}
bool dns_rdatatype_isdnssec(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_DNSSEC) != 0;
}
bool dns_rdatatype_iszonecutauth(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_ZONECUTAUTH) != 0;
}
// The one inverted test: a type is known when the UNKNOWN bit is clear.
bool dns_rdatatype_isknown(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_UNKNOWN) == 0;
}
bool dns_rdatatype_issingleton(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_SINGLETON) != 0;
}
bool dns_rdatatype_isexclusive(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_EXCLUSIVE) != 0;
}
bool dns_rdatatype_questiononly(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_QUESTIONONLY) != 0;
}
bool dns_rdatatype_notquestion(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_NOTQUESTION) != 0;
}
bool dns_rdatatype_atparent(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_ATPARENT) != 0;
}
bool dns_rdatatype_atcname(dns_rdatatype_t type) {
  return (dns_rdatatype_attributes(type) & DNS_RDATATYPEATTR_ATCNAME) != 0;
}
