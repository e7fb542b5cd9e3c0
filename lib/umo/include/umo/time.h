#pragma once
// Absolute times and intervals at nanosecond resolution, and their text forms.
//
// A umo_time_t is wall-clock time (seconds since the Unix epoch, unsigned
// 32-bit, plus nanoseconds below one second). Arithmetic never wraps: an
// addition past the representable range or a subtraction below the epoch
// returns 41 (out of range) and leaves the result untouched.
#include <ctime>

#include <umo/types.h>

#define UMO_NS_PER_S 1000000000u
#define UMO_NS_PER_MS 1000000u
#define UMO_NS_PER_US 1000u
#define UMO_US_PER_S 1000000u

struct umo_time {
  uint32_t seconds;
  uint32_t nanoseconds;  // always below UMO_NS_PER_S
};

typedef struct umo_interval {
  uint32_t seconds;
  uint32_t nanoseconds;  // always below UMO_NS_PER_S
} umo_interval_t;

extern const umo_interval_t *const umo_interval_zero;
extern const umo_time_t *const umo_time_epoch;

// Intervals.
void umo_interval_set(umo_interval_t *i, unsigned int seconds, unsigned int nanoseconds);
umo_boolean_t umo_interval_iszero(const umo_interval_t *i);

// Times.
void umo_time_set(umo_time_t *t, unsigned int seconds, unsigned int nanoseconds);
void umo_time_settoepoch(umo_time_t *t);
umo_boolean_t umo_time_isepoch(const umo_time_t *t);

// Current wall-clock time. 41 when the clock is outside the 32-bit range,
// 34 (unexpected) when the clock cannot be read.
umo_result_t umo_time_now(umo_time_t *t);
// Now plus an interval; 41 on overflow.
umo_result_t umo_time_nowplusinterval(umo_time_t *t, const umo_interval_t *i);

// -1, 0 or 1 as t1 is before, equal to or after t2.
int umo_time_compare(const umo_time_t *t1, const umo_time_t *t2);
// *result = t + i; 41 (result unchanged) on overflow. result may alias t.
umo_result_t umo_time_add(const umo_time_t *t, const umo_interval_t *i, umo_time_t *result);
// *result = t - i; 41 (result unchanged) when it would fall before the epoch.
umo_result_t umo_time_subtract(const umo_time_t *t, const umo_interval_t *i, umo_time_t *result);
// t1 - t2 in microseconds; 0 when t1 is not after t2.
uint64_t umo_time_microdiff(const umo_time_t *t1, const umo_time_t *t2);

uint32_t umo_time_seconds(const umo_time_t *t);
uint32_t umo_time_nanoseconds(const umo_time_t *t);
// 41 when the seconds do not fit a time_t.
umo_result_t umo_time_secondsastimet(const umo_time_t *t, time_t *secondsp);

// Text forms. Each is bounded by len, always NUL-terminates (truncating when
// short) and returns 19 when the whole text did not fit.
//   formattimestamp      "DD-Mon-YYYY HH:MM:SS.mmm" local time (64 bytes suffice)
//   formatISO8601        "YYYY-MM-DDTHH:MM:SSZ" UTC (21 bytes)
//   formathttptimestamp  "Wdy, DD Mon YYYY HH:MM:SS GMT" (30 bytes)
umo_result_t umo_time_formattimestamp(const umo_time_t *t, char *buf, unsigned int len);
umo_result_t umo_time_formatISO8601(const umo_time_t *t, char *buf, unsigned int len);
umo_result_t umo_time_formathttptimestamp(const umo_time_t *t, char *buf, unsigned int len);
// Parses the HTTP form above (GMT); 25 on any other text.
umo_result_t umo_time_parsehttptimestamp(const char *text, umo_time_t *t);
