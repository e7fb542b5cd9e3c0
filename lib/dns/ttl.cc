// TTL texts: seconds with units for reading ("1w2d3h", "90m"), and the unit form
// for comments.
#include <cctype>
#include <cstdio>

#include <umo/assertions.h>

#include <dns/result.h>
#include <dns/ttl.h>

namespace {

struct unit {
  uint32_t seconds;
  char letter;
  const char *word;
};
// Largest unit first: dns_ttl_totext2 divides down the table in this order, so each remainder is
// smaller than the unit just used. parse works with the entries in any order.
const unit units[] = {
    {604800, 'w', "week"}, {86400, 'd', "day"}, {3600, 'h', "hour"},
    {60, 'm', "minute"},   {1, 's', "second"},
};

// Sums number-and-unit pairs. Units may repeat or come in any order, so "30m1h" gives 5400. On
// failure *out is left untouched; bad is returned for syntax errors, UMO_R_RANGE for values above
// 32 bits.
umo_result_t parse(const umo_textregion_t *source, uint32_t *out, umo_result_t bad) {
  REQUIRE(source != nullptr && out != nullptr);
  if (source->length == 0) return bad;
  uint64_t total = 0, n = 0;
  bool digits = false, anyunit = false;
  for (unsigned int i = 0; i < source->length; i++) {
    // Unsigned, because isdigit and tolower are undefined for negative char values.
    unsigned char c = (unsigned char)source->base[i];
    if (isdigit(c)) {
      n = n * 10 + (c - '0');
      // Checked at each digit, so n cannot wrap and n * mult below fits easily in 64 bits.
      if (n > 0xffffffffull) return UMO_R_RANGE;
      digits = true;
      continue;
    }
    if (!digits) return bad;
    uint32_t mult = 0;
    for (const unit &u : units)
      if (tolower(c) == u.letter) mult = u.seconds;
    if (mult == 0) return bad;
    total += n * mult;
    if (total > 0xffffffffull) return UMO_R_RANGE;
    n = 0;
    digits = false;
    anyunit = true;
  }
  if (digits) {
    if (anyunit) return bad;  // "1h30": a bare number after units
    total = n;
  }
  *out = uint32_t(total);
  return UMO_R_SUCCESS;
}

}  // namespace

umo_result_t dns_ttl_totext2(uint32_t src, bool verbose, bool upcase, umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(target));
  unsigned int start = umo_buffer_usedlength(target);
  char buf[160];
  size_t len = 0;
  uint32_t rest = src;
  for (const unit &u : units) {
    uint32_t n = rest / u.seconds;
    rest %= u.seconds;
    // Zero units are left out, so 5400 gives "1h30m"; only a src of 0 prints its seconds, as "0s".
    if (n == 0 && !(src == 0 && u.seconds == 1)) continue;
    if (verbose)
      len += size_t(snprintf(buf + len, sizeof(buf) - len, "%s%u %s%s", len > 0 ? " " : "", n,
                             u.word, n == 1 ? "" : "s"));
    else
      len += size_t(snprintf(buf + len, sizeof(buf) - len, "%u%c", n,
                             upcase ? char(toupper(u.letter)) : u.letter));
  }
  umo_result_t r = umo_buffer_putmemc(target, (const unsigned char *)buf, unsigned(len));
  if (r != UMO_R_SUCCESS) {
    // Drops anything appended, so a failed call leaves the used length as it was.
    target->used = start;
    return r;
  }
  // The terminator is written only if room remains and is not counted in the used length.
  if (umo_buffer_availablelength(target) > 0) *umo_buffer_used(target) = '\0';
  return UMO_R_SUCCESS;
}

umo_result_t dns_ttl_totext(uint32_t src, bool verbose, umo_buffer_t *target) {
  return dns_ttl_totext2(src, verbose, false, target);
}

umo_result_t dns_ttl_fromtext(const umo_textregion_t *source, uint32_t *ttl) {
  return parse(source, ttl, DNS_R_BADTTL);
}

// Takes the same unit letters as a TTL: "2m" counts as 120.
umo_result_t dns_counter_fromtext(const umo_textregion_t *source, uint32_t *count) {
  return parse(source, count, UMO_R_FAILURE);
}
