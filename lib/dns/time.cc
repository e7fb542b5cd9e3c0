// Signature times: "YYYYMMDDHHMMSS" in UTC and the 32-bit wire values that wrap.
#include <cctype>
#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/stdtime.h>

#include <dns/time.h>

namespace {

// Converts signature times between 14-digit UTC text, 64-bit seconds since 1970 and 32-bit wire
// values. Text is validated and turned into a day count plus seconds; printing reverses that
// through the calendar helpers. The 32-bit printers first widen the value against a current time,
// then use the 64-bit printer.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days from 1970-01-01 to the first day of a month (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned int m, unsigned int d) {
  // January and February count as months 10 and 11 of the previous year, so a leap day falls at
  // the year's end. 1970-01-01 becomes year 1969 with doy 306 and doe 135080; 4 * 146097 + 135080
  // - 719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned int *m, unsigned int *d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // The divisions discount leap days so that a cycle's last day stays in its year: doe 146096
  // gives 145999 / 365 = 399, not 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  *m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Does no checking; the caller must have verified that all n characters are digits.
unsigned int field(const char *s, unsigned int n) {
  unsigned int v = 0;
  for (unsigned int i = 0; i < n; i++) v = v * 10 + unsigned(s[i] - '0');
  return v;
}

}  // namespace

umo_result_t dns_time64_fromtext(const char *source, int64_t *target) {
  REQUIRE(source != nullptr && target != nullptr);
  if (strlen(source) != 14) return UMO_R_FAILURE;
  for (unsigned int i = 0; i < 14; i++)
    if (!isdigit((unsigned char)source[i])) return UMO_R_FAILURE;
  int64_t year = field(source, 4);
  unsigned int month = field(source + 4, 2), day = field(source + 6, 2);
  unsigned int hour = field(source + 8, 2), minute = field(source + 10, 2);
  unsigned int second = field(source + 12, 2);
  // Second 60 is accepted for leap seconds and runs into the next minute: 235960 equals 000000 of
  // the following day. The month must be checked before it indexes mdays.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 60)
    return UMO_R_FAILURE;
  unsigned int dim = unsigned(mdays[month - 1]) + (month == 2 && leap(year) ? 1 : 0);
  if (day > dim) return UMO_R_FAILURE;
  *target = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return UMO_R_SUCCESS;
}

umo_result_t dns_time64_totext(int64_t value, umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(target));
  if (value < 0) return UMO_R_RANGE;
  int64_t days = value / 86400, secs = value % 86400;
  int64_t year;
  unsigned int month, day;
  civil_from_days(days, &year, &month, &day);
  // A five-digit year would break the fixed 14-character width.
  if (year > 9999) return UMO_R_RANGE;
  char buf[32];
  snprintf(buf, sizeof(buf), "%04u%02u%02u%02u%02u%02u", unsigned(year), month, day,
           unsigned(secs / 3600), unsigned(secs / 60 % 60), unsigned(secs % 60));
  umo_result_t r = umo_buffer_putmemc(target, (const unsigned char *)buf, 14);
  // The terminator is a convenience when room remains; it is not counted in the used length.
  if (r == UMO_R_SUCCESS && umo_buffer_availablelength(target) > 0)
    *umo_buffer_used(target) = '\0';
  return r;
}

// Keeps the low 32 bits, so 21060207062816, which is 2^32 seconds, yields 0. On failure the target
// is untouched.
umo_result_t dns_time32_fromtext(const char *source, uint32_t *target) {
  int64_t t;
  umo_result_t r = dns_time64_fromtext(source, &t);
  if (r != UMO_R_SUCCESS) return r;
  *target = uint32_t(t & 0xffffffff);
  return UMO_R_SUCCESS;
}

int64_t dns_time64_from32(uint32_t value, int64_t now) {
  // The value is taken within 2^31 seconds of now; a result before 1970 is
  // moved one 2^32 cycle on (signature times never precede the epoch).
  int32_t delta = int32_t(value - uint32_t(now));
  int64_t t = now + delta;
  // With now 100 and value 4294967295, delta is -101 and t is -1, which becomes 4294967295.
  if (t < 0) t += int64_t(1) << 32;
  return t;
}

umo_result_t dns_time32_totextat(uint32_t value, int64_t now, umo_buffer_t *target) {
  return dns_time64_totext(dns_time64_from32(value, now), target);
}

// The output depends on the clock, which selects the 2^32 cycle; dns_time32_totextat gives
// repeatable results.
umo_result_t dns_time32_totext(uint32_t value, umo_buffer_t *target) {
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  return dns_time32_totextat(value, int64_t(now), target);
}
