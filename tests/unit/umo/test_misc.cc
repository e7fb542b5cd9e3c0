// Number parsing, quotas, counter sets, heaps, serial arithmetic, time texts,
// safe file creation, resource limits, random ranges, hashing and rwlocks.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <umo/entropy.h>
#include <umo/file.h>
#include <umo/hash.h>
#include <umo/heap.h>
#include <umo/mem.h>
#include <umo/quota.h>
#include <umo/random.h>
#include <umo/resource.h>
#include <umo/result.h>
#include <umo/rwlock.h>
#include <umo/serial.h>
#include <umo/stats.h>
#include <umo/string.h>
#include <umo/time.h>

// Runs umo_parse_uint32 over accepted, oversized and malformed texts, then checks that the 16-bit
// and 8-bit variants apply their own limits. Well-formed digits that are too large expect
// UMO_R_RANGE; an empty text, a sign, a space or trailing characters expect UMO_R_FAILURE.
TEST(Parse, UnsignedTable) {
  struct {
    const char *text;
    // Base 0 takes the radix from the prefix: "0x1F" is 1 * 16 + 15 = 31, "017" is octal 1 * 8 + 7
    // = 15, and "08" fails because 8 is no octal digit.
    int base;
    umo_result_t result;
    uint32_t value;
  } cases[] = {
      {"0", 10, UMO_R_SUCCESS, 0},
      {"4294967295", 10, UMO_R_SUCCESS, UINT32_MAX},
      {"4294967296", 10, UMO_R_RANGE, 0},
      {"99999999999999999999999", 10, UMO_R_RANGE, 0},
      {"0x1F", 0, UMO_R_SUCCESS, 31},
      {"017", 0, UMO_R_SUCCESS, 15},
      {"017", 10, UMO_R_SUCCESS, 17},
      {"ff", 16, UMO_R_SUCCESS, 255},
      {"12abc", 10, UMO_R_FAILURE, 0},
      {"12 ", 10, UMO_R_FAILURE, 0},
      {"08", 0, UMO_R_FAILURE, 0},
      {"", 10, UMO_R_FAILURE, 0},
      {" 1", 10, UMO_R_FAILURE, 0},
      {"-1", 10, UMO_R_FAILURE, 0},
      {"+1", 10, UMO_R_FAILURE, 0},
      {"abc", 10, UMO_R_FAILURE, 0},
  };
  for (const auto &c : cases) {
    // The sentinel shows whether a failed parse wrote to its output: rows that expect an error
    // must still find 12345 here.
    uint32_t v = 12345;
    EXPECT_EQ(umo_parse_uint32(&v, c.text, c.base), c.result) << '"' << c.text << '"';
    EXPECT_EQ(v, c.result == UMO_R_SUCCESS ? c.value : 12345u) << c.text;
  }
  uint16_t v16;
  EXPECT_EQ(umo_parse_uint16(&v16, "65535", 10), UMO_R_SUCCESS);
  EXPECT_EQ(v16, 65535);
  // 65536 fits in 32 bits, so the narrower variant has to refuse it itself; plain truncation would
  // give 0.
  EXPECT_EQ(umo_parse_uint16(&v16, "65536", 10), UMO_R_RANGE);
  uint8_t v8;
  EXPECT_EQ(umo_parse_uint8(&v8, "255", 10), UMO_R_SUCCESS);
  EXPECT_EQ(v8, 255);
  EXPECT_EQ(umo_parse_uint8(&v8, "256", 10), UMO_R_RANGE);
  // 0x100 is 256, so the limit applies to the decoded value and not to the number of digits.
  EXPECT_EQ(umo_parse_uint8(&v8, "0x100", 0), UMO_R_RANGE);
}

// Fills an 8-byte buffer to exactly seven characters plus terminator, and then one past that, by
// formatting, copying and appending. Overflow must report UMO_R_NOSPACE and still leave a
// terminated string.
TEST(String, BoundedAndTerminated) {
  char buf[8];
  EXPECT_EQ(umo_string_printf(buf, sizeof(buf), "%s-%d", "ab", 1234), UMO_R_SUCCESS);
  EXPECT_STREQ(buf, "ab-1234");
  EXPECT_EQ(umo_string_printf(buf, sizeof(buf), "%s-%d", "ab", 12345), UMO_R_NOSPACE);
  EXPECT_STREQ(buf, "ab-1234");
  EXPECT_EQ(umo_string_copy(buf, sizeof(buf), "1234567"), UMO_R_SUCCESS);
  EXPECT_EQ(umo_string_copy(buf, sizeof(buf), "12345678"), UMO_R_NOSPACE);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(umo_string_copy(buf, sizeof(buf), "abc"), UMO_R_SUCCESS);
  EXPECT_EQ(umo_string_append(buf, sizeof(buf), "defg"), UMO_R_SUCCESS);
  // "abcdefg" already takes seven of the eight bytes, so one more character has no room and the
  // text must stay as it was.
  EXPECT_EQ(umo_string_append(buf, sizeof(buf), "h"), UMO_R_NOSPACE);
  EXPECT_STREQ(buf, "abcdefg");

  char text[] = "a,b,,c";
  // umo_string_separate works through p and returns null once the text is used up, which ends the
  // loop. Two adjacent commas yield an empty token instead of being merged.
  char *p = text;
  std::vector<std::string> parts;
  while (char *tok = umo_string_separate(&p, ",")) parts.push_back(tok);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "", "c"}));
}

// Takes a quota with a maximum of 4 and a soft limit of 2 through attach, detach and reserve.
// UMO_R_SOFTQUOTA is still a grant and has to be given back; UMO_R_QUOTA takes nothing and leaves
// the pointer null.
TEST(Quota, SoftAndHardLimitsAtExactCounts) {
  umo_quota_t q;
  umo_quota_init(&q, 4);
  umo_quota_soft(&q, 2);
  umo_quota_t *held[5] = {};
  // Attaches 1 and 2 start with fewer than two units in use and succeed plainly, 3 and 4 are
  // granted past the soft limit, and 5 finds four in use and is refused.
  umo_result_t expect[5] = {UMO_R_SUCCESS, UMO_R_SUCCESS, UMO_R_SOFTQUOTA, UMO_R_SOFTQUOTA,
                            UMO_R_QUOTA};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(umo_quota_attach(&q, &held[i]), expect[i]) << "attach " << i + 1;
    EXPECT_EQ(held[i], expect[i] == UMO_R_QUOTA ? nullptr : &q);
  }
  EXPECT_EQ((unsigned int)q.used, 4u);
  // Giving one unit back takes used from 4 to 3, still past the soft limit, so the next attach is
  // granted with UMO_R_SOFTQUOTA and used returns to 4.
  umo_quota_detach(&held[0]);
  EXPECT_EQ(held[0], nullptr);
  EXPECT_EQ(umo_quota_attach(&q, &held[0]), UMO_R_SOFTQUOTA);
  // held[4] was refused and is null, so the first four entries are the ones to give back.
  for (int i = 0; i < 4; i++) umo_quota_detach(&held[i]);
  EXPECT_EQ((unsigned int)q.used, 0u);
  EXPECT_EQ(umo_quota_attach(&q, &held[0]), UMO_R_SUCCESS);
  umo_quota_detach(&held[0]);
  // No maximum: never refused.
  umo_quota_max(&q, 0);
  // A soft limit of 0 turns the soft result off as well, so five reservations, one more than the
  // earlier maximum, report plain success. Reserve hands out no pointer, so the releases must
  // match it in number.
  umo_quota_soft(&q, 0);
  for (int i = 0; i < 5; i++) EXPECT_EQ(umo_quota_reserve(&q), UMO_R_SUCCESS);
  for (int i = 0; i < 5; i++) umo_quota_release(&q);
  umo_quota_destroy(&q);
}

namespace {
// Dump callback that appends in arrival order, so comparing the vector checks the order as well as
// the values. arg must point to a vector of exactly this pair type.
void collect(umo_statscounter_t i, uint64_t v, void *arg) {
  static_cast<std::vector<std::pair<int, uint64_t>> *>(arg)->push_back({i, v});
}
}  // namespace

// Brings five counters to 7, 1, 0, 2 and 0 and compares the plain dump with the verbose one, then
// checks that the set outlives its first reference and gives its memory back with the last.
TEST(Stats, DumpOrderAndSkipZero) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_stats_t *s = nullptr;
  ASSERT_EQ(umo_stats_create(m, &s, 5), UMO_R_SUCCESS);
  umo_stats_increment(s, 3);
  umo_stats_increment(s, 3);
  umo_stats_increment(s, 1);
  umo_stats_increment(s, 4);
  // Counter 4 returns to 0 after use, so the plain dump must skip it just like counter 2, which
  // was not touched.
  umo_stats_decrement(s, 4);
  umo_stats_set(s, 0, 7);
  std::vector<std::pair<int, uint64_t>> got;
  umo_stats_dump(s, collect, &got, 0);
  EXPECT_EQ(got, (std::vector<std::pair<int, uint64_t>>{{0, 7}, {1, 1}, {3, 2}}));
  got.clear();
  umo_stats_dump(s, collect, &got, UMO_STATSDUMP_VERBOSE);
  EXPECT_EQ(got, (std::vector<std::pair<int, uint64_t>>{{0, 7}, {1, 1}, {2, 0}, {3, 2}, {4, 0}}));

  umo_stats_t *s2 = nullptr;
  umo_stats_attach(s, &s2);
  umo_stats_detach(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(umo_stats_get(s2, 3), 2u);  // still alive through the second reference
  umo_stats_detach(&s2);
  // The context must be empty once the last reference is gone; a leaked set would show up here.
  EXPECT_EQ(umo_mem_inuse(m), 0u);
  umo_mem_destroy(&m);
}

// Counter 1 gets 24 * 10000 = 240000 increments. Counter 2 gets 12 increments from the even
// threads and 12 decrements from the odd ones, so it must end at 0 in whatever order they run.
TEST(Stats, CountsFromManyThreadsAddUp) {
  // Threads count into their own stripes; a reader sees the sum, also of a
  // decrement made on another thread than its increment, and set starts over.
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_stats_t *s = nullptr;
  ASSERT_EQ(umo_stats_create(m, &s, 3), UMO_R_SUCCESS);
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; t++)
    threads.emplace_back([s, t] {
      for (int i = 0; i < 10000; i++) umo_stats_increment(s, 1);
      if (t % 2 == 0) umo_stats_increment(s, 2);
      else umo_stats_decrement(s, 2);
    });
  // The totals are final only after the joins; reading earlier could miss counts still being made.
  for (auto &th : threads) th.join();
  EXPECT_EQ(umo_stats_get(s, 1), 240000u);
  EXPECT_EQ(umo_stats_get(s, 2), 0u);
  EXPECT_EQ(umo_stats_get(s, 0), 0u);
  umo_stats_set(s, 1, 5);
  // Counting from a fresh thread after the set must give 5 + 1 = 6, with nothing left over from
  // the 240000 counted by other threads.
  std::thread([s] { umo_stats_increment(s, 1); }).join();
  EXPECT_EQ(umo_stats_get(s, 1), 6u);
  umo_stats_detach(&s);
  EXPECT_EQ(umo_mem_inuse(m), 0u);
  umo_mem_destroy(&m);
}

namespace {
// Heap element that carries its own slot, so the test can delete or re-key it without searching
// the heap.
struct item {
  int key;
  // Slot counted from 1, written by item_index; 0 means the item is no longer in the heap.
  unsigned int pos;
};
// Puts the smaller key first, so slot 1 holds the lowest key.
umo_boolean_t item_less(void *a, void *b) {
  return static_cast<item *>(a)->key < static_cast<item *>(b)->key;
}
// The heap calls this with an element's slot, which keeps pos valid while other insertions and
// deletions move the element.
void item_index(void *e, unsigned int i) { static_cast<item *>(e)->pos = i; }
}  // namespace

// Inserts 100 items, deletes 34 through their recorded slots, re-keys two and then drains the heap
// from the top, where keys must come out in ascending order.
TEST(Heap, OrderUnderInsertDeleteAndRekey) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_heap_t *h = nullptr;
  ASSERT_EQ(umo_heap_create(m, item_less, item_index, 4, &h), UMO_R_SUCCESS);  // forces growth
  // The heap keeps pointers to these items, so the vector gets its full size up front. Growing it
  // later would move the items and leave the heap with dangling pointers.
  std::vector<item> items(100);
  for (int i = 0; i < 100; i++) {
    // 37 and 101 have no common factor, so the keys for i from 0 to 99 all differ: 0, 37, 74, 10,
    // 47 and so on.
    items[i].key = (i * 37) % 101;  // a permutation of distinct keys
    ASSERT_EQ(umo_heap_insert(h, &items[i]), UMO_R_SUCCESS);
  }
  for (auto &it : items) ASSERT_EQ(umo_heap_element(h, it.pos), &it);
  // Delete every third element through its recorded position.
  for (int i = 0; i < 100; i += 3) {
    // A deletion can move other items, so pos has to be read afresh on each pass. The loop takes
    // indexes 0, 3, up to 99, which makes 34 items.
    umo_heap_delete(h, items[i].pos);
    EXPECT_EQ(items[i].pos, 0u);
  }
  // Re-key two survivors in both directions.
  items[1].key = -5;
  // "Increased" refers to priority, not to the number: item 1 drops from 37 to -5 and must move
  // towards the top, while item 2 rises from 74 to 1000 and needs the opposite call. The heap
  // learns of a new key only through these calls.
  umo_heap_increased(h, items[1].pos);
  items[2].key = 1000;
  umo_heap_decreased(h, items[2].pos);

  // Starts below the lowest key, -5, so the first comparison holds.
  int last = -1000;
  unsigned int n = 0;
  // An empty heap returns null for slot 1, which ends the drain.
  while (void *e = umo_heap_element(h, 1)) {
    item *it = static_cast<item *>(e);
    EXPECT_GE(it->key, last);
    last = it->key;
    umo_heap_delete(h, 1);
    n++;
  }
  EXPECT_EQ(n, 100u - 34u);
  EXPECT_EQ(last, 1000);
  EXPECT_EQ(umo_heap_count(h), 0u);
  umo_heap_destroy(&h);
  EXPECT_EQ(umo_mem_inuse(m), 0u);
  umo_mem_destroy(&m);
}

// The expected order follows the 32-bit wrapped distance a - b: 1 to 0x7fffffff means a is ahead,
// more than 0x80000000 means it is behind. For 0 and 0xffffffff the distance is 1, so 0 is the
// greater.
TEST(Serial, ArithmeticWrapsAround) {
  struct {
    uint32_t a, b;
    bool gt, lt;
  } cases[] = {
      {1, 0, true, false},
      {0, 1, false, true},
      {0, 0xffffffffu, true, false},  // 0 follows 2^32 - 1
      {0xffffffffu, 0, false, true},
      {0x7fffffffu, 0, true, false},  // largest step forward
      {0x80000000u, 0, false, false}, // exactly half way: not comparable
      {0, 0x80000000u, false, false},
      {5, 5, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(!!umo_serial_gt(c.a, c.b), c.gt) << c.a << " " << c.b;
    EXPECT_EQ(!!umo_serial_lt(c.a, c.b), c.lt) << c.a << " " << c.b;
    // Half way apart, gt and lt are both false and the values differ, so ge and le must be false
    // too. Writing ge as "not lt" would break those rows.
    EXPECT_EQ(!!umo_serial_ge(c.a, c.b), c.gt || c.a == c.b);
    EXPECT_EQ(!!umo_serial_le(c.a, c.b), c.lt || c.a == c.b);
    EXPECT_EQ(!!umo_serial_eq(c.a, c.b), c.a == c.b);
  }
}

// Checks the carry and borrow between nanoseconds and seconds, then results past either end of the
// representable range, which must be refused with UMO_R_RANGE.
TEST(Time, ArithmeticRefusesToWrap) {
  umo_time_t t, r;
  umo_interval_t i;
  umo_time_set(&t, 10, 900000000);
  umo_interval_set(&i, 1, 200000000);
  // 10.9 s + 1.2 s: the nanoseconds add up to 1100000000, so one second is carried and 12 s and
  // 100000000 ns remain.
  ASSERT_EQ(umo_time_add(&t, &i, &r), UMO_R_SUCCESS);
  EXPECT_EQ(r.seconds, 12u);
  EXPECT_EQ(r.nanoseconds, 100000000u);
  EXPECT_EQ(umo_time_microdiff(&r, &t), 1200000u);
  // The difference is unsigned, so an earlier time minus a later one gives 0 instead of a huge
  // wrapped number.
  EXPECT_EQ(umo_time_microdiff(&t, &r), 0u);
  EXPECT_EQ(umo_time_compare(&t, &r), -1);
  // r is input and output at once, so the subtraction must work in place: 12.1 s - 1.2 s borrows a
  // second and gives 10.9 s again.
  ASSERT_EQ(umo_time_subtract(&r, &i, &r), UMO_R_SUCCESS);
  EXPECT_EQ(umo_time_compare(&t, &r), 0);

  // The last representable instant: one more nanosecond would carry the seconds past UINT32_MAX.
  umo_time_set(&t, UINT32_MAX, 999999999);
  umo_interval_set(&i, 0, 1);
  r = {1, 1};
  EXPECT_EQ(umo_time_add(&t, &i, &r), UMO_R_RANGE);
  EXPECT_EQ(r.seconds, 1u);  // untouched
  umo_time_set(&t, 1, 0);
  // One nanosecond more than t holds, so the result would lie before the epoch. The exact 1 s
  // interval below lands on the epoch itself and is allowed.
  umo_interval_set(&i, 1, 1);
  EXPECT_EQ(umo_time_subtract(&t, &i, &r), UMO_R_RANGE);
  umo_interval_set(&i, 1, 0);
  EXPECT_EQ(umo_time_subtract(&t, &i, &r), UMO_R_SUCCESS);
  EXPECT_TRUE(umo_time_isepoch(&r));
}

// Formats one fixed instant as ISO 8601, HTTP and local time text, then parses HTTP dates and
// checks that malformed ones are refused.
TEST(Time, TextForms) {
  umo_time_t t;
  umo_time_set(&t, 1234567890, 123456789);  // Friday 13 February 2009, 23:31:30 UTC
  char buf[64];
  // The text has 20 characters, so 21 bytes is the smallest buffer that fits it with its
  // terminator. With 20 bytes the final Z is dropped and the rest stays terminated.
  ASSERT_EQ(umo_time_formatISO8601(&t, buf, 21), UMO_R_SUCCESS);
  EXPECT_STREQ(buf, "2009-02-13T23:31:30Z");
  EXPECT_EQ(umo_time_formatISO8601(&t, buf, 20), UMO_R_NOSPACE);
  EXPECT_STREQ(buf, "2009-02-13T23:31:30");
  ASSERT_EQ(umo_time_formathttptimestamp(&t, buf, sizeof(buf)), UMO_R_SUCCESS);
  EXPECT_STREQ(buf, "Fri, 13 Feb 2009 23:31:30 GMT");

  const char *oldtz = getenv("TZ");
  // Copied before setenv runs, because the storage behind the getenv pointer may change then.
  std::string saved = oldtz != nullptr ? oldtz : "";
  // This format uses local time, so the zone is pinned to UTC to make the text predictable. The
  // 123456789 ns appear as 123 milliseconds.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(umo_time_formattimestamp(&t, buf, sizeof(buf)), UMO_R_SUCCESS);
  EXPECT_STREQ(buf, "13-Feb-2009 23:31:30.123");
  // The environment is shared by the whole process. An unset TZ is removed again instead of being
  // set to an empty text, because the C library treats the two differently.
  if (oldtz != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  umo_time_t back;
  ASSERT_EQ(umo_time_parsehttptimestamp("Fri, 13 Feb 2009 23:31:30 GMT", &back), UMO_R_SUCCESS);
  EXPECT_EQ(back.seconds, 1234567890u);
  ASSERT_EQ(umo_time_parsehttptimestamp("Thu, 29 Feb 2024 00:00:00 GMT", &back), UMO_R_SUCCESS);
  // A valid leap day: 19782 days after the epoch, times 86400 s.
  EXPECT_EQ(back.seconds, 1709164800u);
  // Impossible days such as 30 February must be refused, not rolled over into March as
  // mktime-style normalising would do.
  const char *bad[] = {
      "",
      "Fri, 13 Feb 2009 23:31:30 UTC",
      "Fri, 30 Feb 2009 23:31:30 GMT",
      "Fri, 29 Feb 2009 23:31:30 GMT",  // not a leap year
      "Fri, 13 Feb 2009 24:00:00 GMT",
      "Fri, 13 Foo 2009 23:31:30 GMT",
      "Fri, 13 Feb 2009 23:31:30 GMT trailing",
      "Friday, 13-Feb-09 23:31:30 GMT",
  };
  for (const char *text : bad) EXPECT_EQ(umo_time_parsehttptimestamp(text, &back), UMO_R_FAILURE) << text;
}

namespace {
// A scratch directory removed at the end of the test.
struct scratch {
  // mkdtemp overwrites the X characters in place, so this must be a writable array; afterwards it
  // holds the real directory name.
  char dir[64];
  scratch() {
    strcpy(dir, "/tmp/umo-file-XXXXXX");
    EXPECT_NE(mkdtemp(dir), nullptr);
  }
  // Removes whatever files the test left inside too. The negation is there because a bare void
  // cast does not silence the unused-result warning in GCC.
  ~scratch() { (void)!system((std::string("rm -rf ") + dir).c_str()); }
  std::string path(const char *name) const { return std::string(dir) + "/" + name; }
};
// A file that cannot be opened gives "<missing>", which keeps it distinct from an empty file in
// comparisons.
std::string contents(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return "<missing>";
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}
}  // namespace

TEST(File, SafeCreateRefusesExistingAndSymlinks) {
  scratch s;
  std::string target = s.path("key.private");
  FILE *f = nullptr;
  ASSERT_EQ(umo_file_safecreate(target.c_str(), &f), UMO_R_SUCCESS);
  fputs("secret", f);
  fclose(f);
  struct stat sb;
  ASSERT_EQ(stat(target.c_str(), &sb), 0);
  // 0077 covers the group and other bits: the new file must grant access to its owner alone.
  EXPECT_EQ(sb.st_mode & 0077, 0u);

  // fclose left f pointing at a closed stream; clearing it lets the checks below show that a
  // refused create sets no stream.
  f = nullptr;
  EXPECT_EQ(umo_file_safecreate(target.c_str(), &f), UMO_R_EXISTS);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(contents(target), "secret");

  // A link to an existing file and a dangling link are both refused, and
  // nothing is written through them.
  std::string link1 = s.path("link1"), link2 = s.path("link2"), victim = s.path("victim");
  ASSERT_EQ(symlink(target.c_str(), link1.c_str()), 0);
  // victim does not exist. Creating through this link would make it appear, which the last check
  // of the test rules out.
  ASSERT_EQ(symlink(victim.c_str(), link2.c_str()), 0);
  EXPECT_EQ(umo_file_safecreate(link1.c_str(), &f), UMO_R_EXISTS);
  EXPECT_EQ(umo_file_safecreate(link2.c_str(), &f), UMO_R_EXISTS);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(contents(target), "secret");
  EXPECT_EQ(umo_file_exists(victim.c_str()), UMO_R_FILENOTFOUND);
}

// Writes new contents to a unique file and renames it over the old one, then checks that the
// private variant of the open gives stricter permissions.
TEST(File, TemporaryBesideTargetRenamedIntoPlace) {
  scratch s;
  std::string target = s.path("zone.db");
  FILE *f = fopen(target.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("old", f);
  fclose(f);

  char templ[128];
  ASSERT_EQ(umo_file_mktemplate(target.c_str(), templ, sizeof(templ)), UMO_R_SUCCESS);
  // The template stays in the target's directory, so the rename stays on one filesystem, where it
  // replaces the target in one step.
  EXPECT_EQ(std::string(templ), s.path("tmp-XXXXXXXXXX"));
  EXPECT_EQ(umo_file_mktemplate(target.c_str(), templ, 10), UMO_R_NOSPACE);
  // The short-buffer call above had templ as its output, so the template is built again before
  // use.
  ASSERT_EQ(umo_file_mktemplate(target.c_str(), templ, sizeof(templ)), UMO_R_SUCCESS);

  // The umask belongs to the whole process, so it is put back right after the open. Clearing the
  // bits of 027 from 0666 leaves 0640.
  mode_t old = umask(027);
  f = nullptr;
  ASSERT_EQ(umo_file_openunique(templ, &f), UMO_R_SUCCESS);
  umask(old);
  // The open must write the chosen name back into templ, since stat and rename below use it.
  EXPECT_EQ(std::string(templ).find("XXXXXXXXXX"), std::string::npos);
  struct stat sb;
  ASSERT_EQ(stat(templ, &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);  // 0666 under the umask
  fputs("new", f);
  // Closing first flushes the buffered text, so the rename puts complete contents in place; a
  // failed write would show in the result.
  ASSERT_EQ(fclose(f), 0);

  ASSERT_EQ(umo_file_rename(templ, target.c_str()), UMO_R_SUCCESS);
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(umo_file_exists(templ), UMO_R_FILENOTFOUND);

  char priv[128];
  ASSERT_EQ(umo_file_mktemplate(target.c_str(), priv, sizeof(priv)), UMO_R_SUCCESS);
  f = nullptr;
  ASSERT_EQ(umo_file_openuniqueprivate(priv, &f), UMO_R_SUCCESS);
  fclose(f);
  ASSERT_EQ(stat(priv, &sb), 0);
  EXPECT_EQ(sb.st_mode & 0077, 0u);
}

TEST(File, QueriesAndNames) {
  scratch s;
  std::string plain = s.path("plain");
  FILE *f = fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(umo_file_isplainfile(plain.c_str()), UMO_R_SUCCESS);
  EXPECT_EQ(umo_file_isplainfile(s.dir), UMO_R_INVALIDFILE);
  EXPECT_EQ(umo_file_isdirectory(s.dir), UMO_R_SUCCESS);
  EXPECT_EQ(umo_file_isdirectory(plain.c_str()), UMO_R_INVALIDFILE);
  EXPECT_EQ(umo_file_isplainfile(s.path("none").c_str()), UMO_R_FILENOTFOUND);
  EXPECT_EQ(umo_file_remove(plain.c_str()), UMO_R_SUCCESS);
  EXPECT_EQ(umo_file_remove(plain.c_str()), UMO_R_FILENOTFOUND);

  char buf[16];
  EXPECT_EQ(umo_file_progname("/usr/sbin/tarnd", buf, sizeof(buf)), UMO_R_SUCCESS);
  EXPECT_STREQ(buf, "tarnd");
  EXPECT_EQ(umo_file_progname("a-very-long-program-name", buf, sizeof(buf)), UMO_R_NOSPACE);
  // An absolute path names the same file after a change of directory, while a relative one does
  // not.
  EXPECT_TRUE(umo_file_ischdiridempotent("/etc/x"));
  EXPECT_FALSE(umo_file_ischdiridempotent("etc/x"));

  char abs[1024];
  ASSERT_EQ(umo_file_absolutepath("zone.db", abs, sizeof(abs)), UMO_R_SUCCESS);
  EXPECT_EQ(abs[0], '/');
  EXPECT_EQ(std::string(abs).substr(strlen(abs) - 8), "/zone.db");

  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  struct {
    const char *path, *dir, *base;
  } cases[] = {{"zone.db", ".", "zone.db"}, {"/zone.db", "/", "zone.db"}, {"a/b/c", "a/b", "c"}};
  for (const auto &c : cases) {
    char *dir = nullptr;
    const char *base = nullptr;
    ASSERT_EQ(umo_file_splitpath(m, c.path, &dir, &base), UMO_R_SUCCESS);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(base, c.base);
    // dir is allocated from m and belongs to the caller; base is not freed.
    umo_mem_free(m, dir);
  }
  char *dir = nullptr;
  const char *base = nullptr;
  // A trailing slash leaves no base name, so the split is refused.
  EXPECT_EQ(umo_file_splitpath(m, "a/b/", &dir, &base), UMO_R_INVALIDFILE);
  umo_mem_destroy(&m);
}

// Lowers the soft limit on open files, then asks for "unlimited" and expects a finite soft limit
// equal to the hard one.
TEST(Resource, UnlimitedOpenFilesMapsToHardLimit) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  umo_resourcevalue_t hard = 0, cur = 0;
  ASSERT_EQ(umo_resource_getlimit(umo_resource_openfiles, &hard), UMO_R_SUCCESS);
  EXPECT_EQ(hard, saved.rlim_max == RLIM_INFINITY ? UMO_RESOURCE_UNLIMITED : saved.rlim_max);

  // Lower the soft limit first so the call below has something to do.
  ASSERT_EQ(umo_resource_setlimit(umo_resource_openfiles, 256), UMO_R_SUCCESS);
  // getcurlimit reads the soft limit and getlimit the hard one, so the two calls together show
  // which of them a setlimit changed.
  ASSERT_EQ(umo_resource_getcurlimit(umo_resource_openfiles, &cur), UMO_R_SUCCESS);
  EXPECT_EQ(cur, 256u);
  umo_resourcevalue_t hard_after = 0;
  ASSERT_EQ(umo_resource_getlimit(umo_resource_openfiles, &hard_after), UMO_R_SUCCESS);
  EXPECT_EQ(hard_after, hard);  // setting a value never lowers the hard limit

  ASSERT_EQ(umo_resource_setlimit(umo_resource_openfiles, UMO_RESOURCE_UNLIMITED), UMO_R_SUCCESS);
  ASSERT_EQ(umo_resource_getcurlimit(umo_resource_openfiles, &cur), UMO_R_SUCCESS);
  ASSERT_EQ(umo_resource_getlimit(umo_resource_openfiles, &hard_after), UMO_R_SUCCESS);
  EXPECT_NE(cur, UMO_RESOURCE_UNLIMITED);
  EXPECT_EQ(cur, hard_after);
  // Without privilege the hard limit cannot be raised, so the soft limit must stop at the original
  // hard value.
  if (geteuid() != 0) {
    EXPECT_EQ(cur, hard);
  } else {
    // A privileged process goes to the system maximum when the kernel lets it.
    unsigned long long nr_open = 0;
    FILE *f = fopen("/proc/sys/fs/nr_open", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%llu", &nr_open), 1);
    fclose(f);
    EXPECT_TRUE(cur == nr_open || cur == hard) << cur;
  }
  // Limits apply to the whole process, so later tests need the original pair back.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(Random, RangesHold) {
  EXPECT_EQ(umo_random_uniform(0), 0u);
  EXPECT_EQ(umo_random_uniform(1), 0u);
  bool seen[10] = {};
  // With 2000 draws a given value is missed with a chance of 0.9^2000, below 10^-91, so a gap in
  // seen points to the generator and not to bad luck.
  for (int i = 0; i < 2000; i++) {
    uint32_t v = umo_random_uniform(10);
    ASSERT_LT(v, 10u);
    seen[v] = true;
  }
  for (bool b : seen) EXPECT_TRUE(b);
  for (int i = 0; i < 200; i++) {
    // The jitter is taken off the maximum, so results lie between 100 - 10 = 90 and 100.
    uint32_t j = umo_random_jitter(100, 10);
    EXPECT_GE(j, 90u);
    EXPECT_LE(j, 100u);
  }
  EXPECT_EQ(umo_random_jitter(100, 0), 100u);
  EXPECT_LE(umo_random_jitter(5, 50), 5u);  // jitter above max is clamped
  unsigned char a[32] = {}, b[32] = {};
  umo_random_buf(a, sizeof(a));
  umo_random_buf(b, sizeof(b));
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

TEST(Hash, CaseFoldingIsOptional) {
  ASSERT_EQ(umo_hash_create(nullptr, nullptr, 255), UMO_R_SUCCESS);
  umo_hash_init();
  // Names in DNS wire form, with a length byte before each label. sizeof counts the closing zero
  // byte as well, so n is 13 - 1 = 12.
  const unsigned char upper[] = "\7EXAMPLE\3COM", lower[] = "\7example\3com";
  unsigned int n = sizeof(upper) - 1;
  EXPECT_EQ(umo_hash_calc(upper, n, UMO_FALSE), umo_hash_calc(lower, n, UMO_FALSE));
  EXPECT_NE(umo_hash_calc(upper, n, UMO_TRUE), umo_hash_calc(lower, n, UMO_TRUE));
  // Lower-case input hashes the same in both modes, so the case-insensitive mode must fold to
  // lower case.
  EXPECT_EQ(umo_hash_calc(lower, n, UMO_TRUE), umo_hash_calc(lower, n, UMO_FALSE));
  // Lengths across the 8-byte block boundary all differ from their neighbours.
  EXPECT_NE(umo_hash_calc(lower, 7, UMO_TRUE), umo_hash_calc(lower, 8, UMO_TRUE));
  EXPECT_NE(umo_hash_calc(lower, 8, UMO_TRUE), umo_hash_calc(lower, 9, UMO_TRUE));
  umo_hash_destroy();
}

// Takes one lock through shared, upgraded and downgraded states from a single thread, then adds a
// writer thread to check that a queued writer holds back new readers.
TEST(Rwlock, WriterPreferenceUpgradeAndDowngrade) {
  umo_rwlock_t l;
  ASSERT_EQ(umo_rwlock_init(&l, 0, 0), UMO_R_SUCCESS);
  ASSERT_EQ(umo_rwlock_lock(&l, umo_rwlocktype_read), UMO_R_SUCCESS);
  // The try variants return at once; a blocking write request here would wait for this thread's
  // own read lock.
  EXPECT_EQ(umo_rwlock_trylock(&l, umo_rwlocktype_write), UMO_R_LOCKBUSY);
  ASSERT_EQ(umo_rwlock_trylock(&l, umo_rwlocktype_read), UMO_R_SUCCESS);
  EXPECT_EQ(umo_rwlock_tryupgrade(&l), UMO_R_LOCKBUSY);  // two readers
  umo_rwlock_unlock(&l, umo_rwlocktype_read);
  ASSERT_EQ(umo_rwlock_tryupgrade(&l), UMO_R_SUCCESS);
  EXPECT_EQ(umo_rwlock_trylock(&l, umo_rwlocktype_read), UMO_R_LOCKBUSY);
  // The downgrade turns the write hold into a read hold without releasing it. That hold is kept
  // until the writer has queued below.
  umo_rwlock_downgrade(&l);
  ASSERT_EQ(umo_rwlock_trylock(&l, umo_rwlocktype_read), UMO_R_SUCCESS);
  umo_rwlock_unlock(&l, umo_rwlocktype_read);

  // With a writer queued behind our read lock, new readers must wait.
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    umo_rwlock_lock(&l, umo_rwlocktype_write);
    wrote = true;
    umo_rwlock_unlock(&l, umo_rwlocktype_write);
  });
  // Polls the waiting count under the lock's own mutex. Without this the read attempt below could
  // run before the writer has queued, and succeed.
  for (;;) {
    pthread_mutex_lock(&l.lock);
    bool queued = l.writers_waiting == 1;
    pthread_mutex_unlock(&l.lock);
    if (queued) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(umo_rwlock_trylock(&l, umo_rwlocktype_read), UMO_R_LOCKBUSY);
  EXPECT_FALSE(wrote);
  // Drops the last read hold, which lets the writer in. It must come before the join, or both
  // threads would wait for each other.
  umo_rwlock_unlock(&l, umo_rwlocktype_read);
  writer.join();
  EXPECT_TRUE(wrote);
  umo_rwlock_destroy(&l);
}

TEST(Entropy, FileSourcesAddInputOnly) {
  umo_mem_t *m = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &m), UMO_R_SUCCESS);
  umo_entropy_t *ent = nullptr;
  ASSERT_EQ(umo_entropy_create(m, &ent), UMO_R_SUCCESS);
  umo_entropysource_t *src = nullptr;
  EXPECT_EQ(umo_entropy_usebestsource(ent, &src, "/nonexistent/random", UMO_ENTROPY_KEYBOARDNO),
            UMO_R_FILENOTFOUND);
  EXPECT_EQ(src, nullptr);
  // A file of zeros is accepted and cannot make the output predictable.
  ASSERT_EQ(umo_entropy_usebestsource(ent, &src, "/dev/zero", UMO_ENTROPY_KEYBOARDNO),
            UMO_R_SUCCESS);
  ASSERT_NE(src, nullptr);
  unsigned char a[16] = {}, b[16] = {};
  unsigned int got = 0;
  ASSERT_EQ(umo_entropy_getdata(ent, a, sizeof(a), &got, UMO_ENTROPY_GOODONLY | UMO_ENTROPY_BLOCKING),
            UMO_R_SUCCESS);
  EXPECT_EQ(got, sizeof(a));
  ASSERT_EQ(umo_entropy_getdata(ent, b, sizeof(b), nullptr, 0), UMO_R_SUCCESS);
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  // This source comes without a handle, so it stays attached until the entropy object itself goes
  // away.
  EXPECT_EQ(umo_entropy_createfilesource(ent, "/dev/zero"), UMO_R_SUCCESS);
  umo_entropy_destroysource(&src);
  EXPECT_EQ(src, nullptr);
  umo_entropy_t *ent2 = nullptr;
  umo_entropy_attach(ent, &ent2);
  umo_entropy_detach(&ent);
  umo_entropy_detach(&ent2);  // the last reference frees the file source left attached
  EXPECT_EQ(umo_mem_inuse(m), 0u);
  umo_mem_destroy(&m);
}
