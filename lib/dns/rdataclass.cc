// Record class mnemonics.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/string.h>

#include <dns/rdataclass.h>

#include "rdata_internal.h"


namespace {

// Several names may lead to the same class, so reading accepts more spellings than writing
// produces.
struct classname {
  const char *name;
  dns_rdataclass_t rdclass;
};

// The first spelling of a class is the one written.
const classname names[] = {
    {"IN", dns_rdataclass_in},    {"CH", dns_rdataclass_ch},
    {"CHAOS", dns_rdataclass_ch}, {"HS", dns_rdataclass_hs},
    {"HESIOD", dns_rdataclass_hs}, {"NONE", dns_rdataclass_none},
    {"ANY", dns_rdataclass_any},
};

// Returns null for a class without a name; the callers then write CLASS and the number.
const char *mnemonic(dns_rdataclass_t rdclass) {
  for (const classname &c : names)
    if (c.rdclass == rdclass) return c.name;
  return nullptr;
}

}  // namespace

// Tries the names without regard to case, then leaves the text to numbered_fromtext with the
// prefix CLASS, the form dns_rdataclass_totext writes for nameless classes.
umo_result_t dns_rdataclass_fromtext(dns_rdataclass_t *classp, const umo_textregion_t *source) {
  REQUIRE(classp != nullptr && source != nullptr);
  for (const classname &c : names) {
    // The region is not terminated, so its length is compared first; otherwise CHA would match
    // CHAOS.
    if (strlen(c.name) == source->length &&
        strncasecmp(c.name, source->base, source->length) == 0) {
      *classp = c.rdclass;
      return UMO_R_SUCCESS;
    }
  }
  return dns_rdatadesc::numbered_fromtext("CLASS", source->base, source->length, classp);
}

umo_result_t dns_rdataclass_fromstring(dns_rdataclass_t *classp, const char *text) {
  REQUIRE(text != nullptr);
  umo_textregion_t r = {(char *)text, (unsigned int)strlen(text)};
  return dns_rdataclass_fromtext(classp, &r);
}

umo_result_t dns_rdataclass_totext(dns_rdataclass_t rdclass, umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(target));
  const char *m = mnemonic(rdclass);
  // The longest text is CLASS65535, 10 characters and the terminator.
  char buf[16];
  if (m == nullptr) {
    snprintf(buf, sizeof(buf), "CLASS%u", rdclass);
    m = buf;
  }
  return umo_buffer_putstrc(target, m);
}

// Writes to a plain character array and reports no result, unlike dns_rdataclass_totext, which
// appends to a buffer and can fail.
void dns_rdataclass_format(dns_rdataclass_t rdclass, char *buf, unsigned int size) {
  REQUIRE(buf != nullptr && size > 0);
  const char *m = mnemonic(rdclass);
  if (m != nullptr)
    umo_string_copy(buf, size, m);
  else
    umo_string_printf(buf, size, "CLASS%u", rdclass);
}

// NONE and ANY qualify queries and updates; no stored data belongs to them.
bool dns_rdataclass_ismeta(dns_rdataclass_t rdclass) {
  return rdclass == dns_rdataclass_none || rdclass == dns_rdataclass_any;
}
