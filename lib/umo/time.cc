// Wall-clock times and intervals: arithmetic that refuses to wrap, and the text
// forms used in logs, statistics and HTTP headers.
#include <umo/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <umo/assertions.h>
#include <umo/result.h>

// Converts between clock readings, arithmetic on them and their printed forms, with every value
// held as unsigned seconds plus nanoseconds. The setters insist on fewer than UMO_NS_PER_S
// nanoseconds, and comparing, adding and subtracting depend on that normal form. Arithmetic is
// done in 64 bits and narrowed only after a range check, so a result that does not fit comes back
// as an error with the output untouched. The formatters build their text in a local array and pass
// it to put_text, which alone handles short buffers. The HTTP parser moves one cursor through
// small helpers, then computes the seconds itself.
static const umo_interval_t zero_interval = {0, 0};
static const umo_time_t epoch_time = {0, 0};
const umo_interval_t *const umo_interval_zero = &zero_interval;
const umo_time_t *const umo_time_epoch = &epoch_time;

void umo_interval_set(umo_interval_t *i, unsigned int seconds, unsigned int nanoseconds) {
  REQUIRE(i != nullptr);
  REQUIRE(nanoseconds < UMO_NS_PER_S);
  i->seconds = seconds;
  i->nanoseconds = nanoseconds;
}

umo_boolean_t umo_interval_iszero(const umo_interval_t *i) {
  REQUIRE(i != nullptr);
  return i->seconds == 0 && i->nanoseconds == 0;
}

void umo_time_set(umo_time_t *t, unsigned int seconds, unsigned int nanoseconds) {
  REQUIRE(t != nullptr);
  REQUIRE(nanoseconds < UMO_NS_PER_S);
  t->seconds = seconds;
  t->nanoseconds = nanoseconds;
}

void umo_time_settoepoch(umo_time_t *t) {
  REQUIRE(t != nullptr);
  t->seconds = 0;
  t->nanoseconds = 0;
}

umo_boolean_t umo_time_isepoch(const umo_time_t *t) {
  REQUIRE(t != nullptr);
  return t->seconds == 0 && t->nanoseconds == 0;
}

umo_result_t umo_time_now(umo_time_t *t) {
  REQUIRE(t != nullptr);
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return UMO_R_UNEXPECTED;
  // Seconds are stored in 32 unsigned bits, so a clock set before 1970 or past that range is
  // refused here instead of being cut down by the casts below.
  if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= (long)UMO_NS_PER_S ||
      (uint64_t)ts.tv_sec > std::numeric_limits<uint32_t>::max())
    return UMO_R_RANGE;
  t->seconds = (uint32_t)ts.tv_sec;
  t->nanoseconds = (uint32_t)ts.tv_nsec;
  return UMO_R_SUCCESS;
}

umo_result_t umo_time_nowplusinterval(umo_time_t *t, const umo_interval_t *i) {
  REQUIRE(t != nullptr && i != nullptr);
  // The clock is read into a local, so t is written only when both the reading and the addition
  // succeed.
  umo_time_t now;
  umo_result_t r = umo_time_now(&now);
  if (r != UMO_R_SUCCESS) return r;
  return umo_time_add(&now, i, t);
}

// Seconds decide first and nanoseconds only break ties. This order is correct only for normalised
// values: 1 s + 1500000000 ns would sort before 2 s + 0 ns although it is later or equal in
// neither field alone.
int umo_time_compare(const umo_time_t *t1, const umo_time_t *t2) {
  REQUIRE(t1 != nullptr && t2 != nullptr);
  if (t1->seconds != t2->seconds) return t1->seconds < t2->seconds ? -1 : 1;
  if (t1->nanoseconds != t2->nanoseconds) return t1->nanoseconds < t2->nanoseconds ? -1 : 1;
  return 0;
}

umo_result_t umo_time_add(const umo_time_t *t, const umo_interval_t *i, umo_time_t *result) {
  REQUIRE(t != nullptr && i != nullptr && result != nullptr);
  REQUIRE(t->nanoseconds < UMO_NS_PER_S && i->nanoseconds < UMO_NS_PER_S);
  // Widened before adding so that a carry out of 32 bits stays visible to the range check. The
  // nanosecond sum stays below two seconds, fits 32 bits and needs at most one carry: 5 s
  // 700000000 ns plus 2 s 600000000 ns gives 7 s 1300000000 ns, then 8 s 300000000 ns.
  uint64_t s = (uint64_t)t->seconds + i->seconds;
  uint32_t ns = t->nanoseconds + i->nanoseconds;
  if (ns >= UMO_NS_PER_S) {
    ns -= UMO_NS_PER_S;
    s++;
  }
  if (s > std::numeric_limits<uint32_t>::max()) return UMO_R_RANGE;
  // Written last, after all reads of the inputs, so result may point to the same object as t.
  result->seconds = (uint32_t)s;
  result->nanoseconds = ns;
  return UMO_R_SUCCESS;
}

umo_result_t umo_time_subtract(const umo_time_t *t, const umo_interval_t *i, umo_time_t *result) {
  REQUIRE(t != nullptr && i != nullptr && result != nullptr);
  REQUIRE(t->nanoseconds < UMO_NS_PER_S && i->nanoseconds < UMO_NS_PER_S);
  // Signed so that a borrow or a result before the epoch shows as a negative number: 5 s 200000000
  // ns minus 1 s 500000000 ns gives 4 s and -300000000 ns, and the borrow turns that into 3 s
  // 700000000 ns.
  int64_t s = (int64_t)t->seconds - i->seconds;
  int64_t ns = (int64_t)t->nanoseconds - i->nanoseconds;
  if (ns < 0) {
    ns += UMO_NS_PER_S;
    s--;
  }
  if (s < 0) return UMO_R_RANGE;
  result->seconds = (uint32_t)s;
  result->nanoseconds = (uint32_t)ns;
  return UMO_R_SUCCESS;
}

uint64_t umo_time_microdiff(const umo_time_t *t1, const umo_time_t *t2) {
  REQUIRE(t1 != nullptr && t2 != nullptr);
  uint64_t a = (uint64_t)t1->seconds * UMO_NS_PER_S + t1->nanoseconds;
  uint64_t b = (uint64_t)t2->seconds * UMO_NS_PER_S + t2->nanoseconds;
  // The difference is unsigned, so a t1 that is not later than t2 yields 0 instead of a huge
  // number. Otherwise the division drops any part of a microsecond.
  if (a <= b) return 0;
  return (a - b) / UMO_NS_PER_US;
}

uint32_t umo_time_seconds(const umo_time_t *t) {
  REQUIRE(t != nullptr);
  return t->seconds;
}

uint32_t umo_time_nanoseconds(const umo_time_t *t) {
  REQUIRE(t != nullptr);
  ENSURE(t->nanoseconds < UMO_NS_PER_S);
  return t->nanoseconds;
}

umo_result_t umo_time_secondsastimet(const umo_time_t *t, time_t *secondsp) {
  REQUIRE(t != nullptr && secondsp != nullptr);
  // time_t is signed and may be 32 bits wide on some targets.
  if ((uint64_t)t->seconds > (uint64_t)std::numeric_limits<time_t>::max()) return UMO_R_RANGE;
  *secondsp = (time_t)t->seconds;
  return UMO_R_SUCCESS;
}

// Copies text into buf, truncating (and terminating) when short.
static umo_result_t put_text(char *buf, unsigned int len, const char *text, size_t n) {
  if (len == 0) return UMO_R_NOSPACE;
  // n does not count the terminator, so text of exactly len characters is already too long. The 20
  // characters of an ISO 8601 stamp need a len of at least 21.
  if (n >= len) {
    memcpy(buf, text, len - 1);
    buf[len - 1] = '\0';
    return UMO_R_NOSPACE;
  }
  // The extra byte is the terminator, so text must have a NUL at text[n].
  memcpy(buf, text, n + 1);
  return UMO_R_SUCCESS;
}

static const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

umo_result_t umo_time_formattimestamp(const umo_time_t *t, char *buf, unsigned int len) {
  REQUIRE(t != nullptr && buf != nullptr);
  time_t now = (time_t)t->seconds;
  struct tm tm;
  char text[96];
  int n;
  if (localtime_r(&now, &tm) == nullptr) {
    // Has the same 24-character layout as a real stamp, so the width of the field does not change
    // when the conversion fails.
    n = snprintf(text, sizeof(text), "99-Bad-9999 99:99:99.999");
  } else {
    n = snprintf(text, sizeof(text), "%02d-%s-%04d %02d:%02d:%02d.%03u", tm.tm_mday,
                 month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 t->nanoseconds / UMO_NS_PER_MS);
  }
  return put_text(buf, len, text, (size_t)n);
}

umo_result_t umo_time_formatISO8601(const umo_time_t *t, char *buf, unsigned int len) {
  REQUIRE(t != nullptr && buf != nullptr);
  time_t now = (time_t)t->seconds;
  struct tm tm;
  char text[64];
  // A failed conversion produces an empty string, so buf is still terminated when len is not 0.
  if (gmtime_r(&now, &tm) == nullptr) return put_text(buf, len, "", 0);
  int n = snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return put_text(buf, len, text, (size_t)n);
}

umo_result_t umo_time_formathttptimestamp(const umo_time_t *t, char *buf, unsigned int len) {
  REQUIRE(t != nullptr && buf != nullptr);
  time_t now = (time_t)t->seconds;
  struct tm tm;
  char text[64];
  // Built by hand: strftime's day and month names follow the locale, HTTP's do not.
  if (gmtime_r(&now, &tm) == nullptr) return put_text(buf, len, "", 0);
  int n = snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday],
                   tm.tm_mday, month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
  return put_text(buf, len, text, (size_t)n);
}

// Reads exactly count digits and moves p only on success. A NUL is not a digit, so a string that
// ends early stops the loop before anything past its end is read.
static bool parse_digits(const char *&p, int count, int *value) {
  int v = 0;
  for (int k = 0; k < count; k++) {
    if (p[k] < '0' || p[k] > '9') return false;
    v = v * 10 + (p[k] - '0');
  }
  p += count;
  *value = v;
  return true;
}

static bool parse_literal(const char *&p, const char *lit) {
  size_t n = strlen(lit);
  if (strncmp(p, lit, n) != 0) return false;
  p += n;
  return true;
}

// Compares three bytes, case included, so every entry in names must be three letters long. The
// index returned for a month is zero-based, as mdays expects.
static int find_name(const char *&p, const char *const *names, int count) {
  for (int k = 0; k < count; k++) {
    if (strncmp(p, names[k], 3) == 0) {
      p += 3;
      return k;
    }
  }
  return -1;
}

// The century rule matters within the 32-bit range: 2000 is a leap year, 2100 is not.
static bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

umo_result_t umo_time_parsehttptimestamp(const char *text, umo_time_t *t) {
  REQUIRE(text != nullptr && t != nullptr);
  static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const char *p = text;
  int mday, mon, year, hour, min, sec;
  // The day name is checked for form only: a wrong weekday does not make the date unusable.
  if (find_name(p, day_names, 7) < 0) return UMO_R_FAILURE;
  // The chained tests depend on left-to-right short-circuiting, because each helper starts where
  // the previous one left p.
  if (!parse_literal(p, ", ") || !parse_digits(p, 2, &mday) || !parse_literal(p, " "))
    return UMO_R_FAILURE;
  if ((mon = find_name(p, month_names, 12)) < 0) return UMO_R_FAILURE;
  if (!parse_literal(p, " ") || !parse_digits(p, 4, &year) || !parse_literal(p, " ") ||
      !parse_digits(p, 2, &hour) || !parse_literal(p, ":") || !parse_digits(p, 2, &min) ||
      !parse_literal(p, ":") || !parse_digits(p, 2, &sec) || !parse_literal(p, " GMT") || *p != '\0')
    return UMO_R_FAILURE;
  int dim = mdays[mon] + (mon == 1 && is_leap(year) ? 1 : 0);
  // A second of 60 admits a leap second. It simply adds up, so 23:59:60 gives the same value as
  // 00:00:00 on the next day.
  if (year < 1970 || mday < 1 || mday > dim || hour > 23 || min > 59 || sec > 60)
    return UMO_R_FAILURE;

  // Days since the epoch, computed directly: timegm() would quietly normalise
  // impossible dates instead of rejecting them.
  int64_t days = 0;
  for (int y = 1970; y < year; y++) days += is_leap(y) ? 366 : 365;
  for (int m = 0; m < mon; m++) days += mdays[m] + (m == 1 && is_leap(year) ? 1 : 0);
  // The day of the month counts from 1 and days from 0. For 01 Mar 1972 the years add 730, January
  // 31 and the leap February 29, giving 790 days or 68256000 seconds.
  days += mday - 1;
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec;
  // Four-digit years reach far past what 32 bits of seconds can hold, so later dates are refused
  // before the cast.
  if (secs > (int64_t)std::numeric_limits<uint32_t>::max()) return UMO_R_FAILURE;
  t->seconds = (uint32_t)secs;
  t->nanoseconds = 0;
  return UMO_R_SUCCESS;
}
