// Names: text and wire forms, canonical order, label operations, the hostile
// wire inputs a parser meets, reverse names, and the result texts they report.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/netaddr.h>

#include <dns/byaddr.h>
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

// Fills f with the parsed name and returns the parser's result unchecked, so tests can expect
// failures. f is initialised again on each call, so one dns_fixedname_t can serve many cases, but
// names taken from it earlier are overwritten. The last argument is null, so the result goes into
// f's own buffer.
umo_result_t parse(const std::string &text, dns_fixedname_t *f, const dns_name_t *origin = nullptr,
                   unsigned int options = 0) {
  dns_name_t *name = dns_fixedname_init(f);
  umo_buffer_t b;
  umo_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
  // Initialising sets just the capacity; this call marks the bytes as used, and without it the
  // parser would see empty input.
  umo_buffer_add(&b, (unsigned int)text.size());
  return dns_name_fromtext(name, &b, origin, options, nullptr);
}

// For names a test needs as a starting point. It uses EXPECT because ASSERT macros need a function
// returning void, so a failure is reported but the test carries on. The returned pointer leads
// into f, which must outlive it.
dns_name_t *must(const std::string &text, dns_fixedname_t *f) {
  EXPECT_EQ(parse(text, f), UMO_R_SUCCESS) << text;
  return dns_fixedname_name(f);
}

// dns_name_totext writes no terminating zero, so the string is built from the used length. omit
// drops the final dot of an absolute name.
std::string text(const dns_name_t *name, bool omit = false) {
  char buf[DNS_NAME_FORMATSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  EXPECT_EQ(dns_name_totext(name, omit, &b), UMO_R_SUCCESS);
  return std::string(buf, umo_buffer_usedlength(&b));
}

// Takes the length from the name, because the root label and escaped bytes such as \000 would end
// a plain C string early.
std::string wire(const dns_name_t *name) { return std::string((const char *)name->ndata, name->length); }

}  // namespace

TEST(NameText, RoundTripsWithEscapes) {
  // Three digits after a backslash are a decimal byte value: \065 is 'A', and both "\032" and an
  // escaped space become byte 32, printed as \032. A needless escape is dropped on output, as in
  // "\~".
  struct {
    const char *in, *out;
  } cases[] = {
      {"www.example.com.", "www.example.com."},
      {"www.example.com", "www.example.com"},
      {".", "."},
      {"EXAMPLE.Com.", "EXAMPLE.Com."},
      {"a\\.b.example.", "a\\.b.example."},
      {"\\065bc.", "Abc."},
      {"a\\032b.", "a\\032b."},
      {"a\\ b.", "a\\032b."},
      {"\\@foo.", "\\@foo."},
      {"x@y.", "x\\@y."},
      {"\\$x.", "\\$x."},
      {"\\\\.", "\\\\."},
      {"\\;\\(\\)\\\".", "\\;\\(\\)\\\"."},
      {"\\000.x.", "\\000.x."},
      {"\\255\\127.", "\\255\\127."},
      {"\\~.", "~."},
  };
  for (const auto &c : cases) {
    // Two fixednames are needed because n and m must both be alive for the comparison below.
    dns_fixedname_t f, g;
    dns_name_t *n = must(c.in, &f);
    EXPECT_EQ(text(n), c.out) << c.in;
    EXPECT_TRUE(dns_name_isvalid(n)) << c.in;
    // The output parses back to the same wire form.
    dns_name_t *m = must(c.out, &g);
    EXPECT_TRUE(dns_name_caseequal(n, m)) << c.in;
  }
  dns_fixedname_t f;
  // The escaped dot is data inside a label, not a separator: 1+3 bytes for "a.b", 1+7 for
  // "example" and 1 for the root make 13. The explicit length keeps the final zero byte in the
  // expected string.
  EXPECT_EQ(wire(must("a\\.b.example.", &f)), std::string("\003a.b\007example\000", 13));
}

TEST(NameText, Errors) {
  std::string l63(63, 'a'), l64(64, 'a'), l61(61, 'b'), l62(62, 'b');
  // Three labels of 63 take 3 * 64 = 192 bytes, the label of 61 takes 62 and the root 1, which
  // gives exactly 255. Using l62 in its place gives 256, the smallest overflow.
  std::string max255 = l63 + "." + l63 + "." + l63 + "." + l61 + ".";
  struct {
    std::string in;
    umo_result_t result;
  } cases[] = {
      {"", UMO_R_UNEXPECTEDEND},
      {"a..b", DNS_R_EMPTYLABEL},
      {".a", DNS_R_EMPTYLABEL},
      {"..", DNS_R_EMPTYLABEL},
      {l64 + ".", DNS_R_LABELTOOLONG},
      {l63 + ".", UMO_R_SUCCESS},
      {max255, UMO_R_SUCCESS},
      {l63 + "." + l63 + "." + l63 + "." + l62 + ".", DNS_R_NAMETOOLONG},
      {l63 + "." + l63 + "." + l63 + "." + l63 + "." + l63, DNS_R_NAMETOOLONG},
      {"\\256.", DNS_R_BADESCAPE},
      {"a\\0", DNS_R_BADESCAPE},
      {"a\\12x.", DNS_R_BADESCAPE},
      {"a\\", DNS_R_BADESCAPE},
  };
  for (const auto &c : cases) {
    dns_fixedname_t f;
    EXPECT_EQ(parse(c.in, &f), c.result) << c.in;
    // A failed parse must leave nothing behind in the target, so the buffer inside the fixedname
    // still has to be empty.
    if (c.result != UMO_R_SUCCESS) {
      EXPECT_EQ(f.buffer.used, 0u) << c.in;
    }
  }
  dns_fixedname_t f;
  ASSERT_EQ(parse(max255, &f), UMO_R_SUCCESS);
  EXPECT_EQ(dns_fixedname_name(&f)->length, 255u);
}

TEST(NameText, OriginAndOptions) {
  dns_fixedname_t o, f;
  // The origin keeps its own fixedname, o, since f is overwritten by each parse in the loop.
  dns_name_t *origin = must("Example.COM.", &o);
  struct {
    const char *in;
    unsigned int options;
    umo_result_t result;
    const char *out;
  } cases[] = {
      {"www", 0, UMO_R_SUCCESS, "www.Example.COM."},
      {"@", 0, UMO_R_SUCCESS, "Example.COM."},
      {"www.", 0, UMO_R_SUCCESS, "www."},
      {"a\\@", 0, UMO_R_SUCCESS, "a\\@.Example.COM."},
      {"WWW", DNS_NAME_DOWNCASE, UMO_R_SUCCESS, "www.example.com."},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse(c.in, &f, origin, c.options), c.result) << c.in;
    EXPECT_EQ(text(dns_fixedname_name(&f)), c.out) << c.in;
  }
  // The origin's length counts against the 255-byte limit.
  std::string l63(63, 'x');
  EXPECT_EQ(parse(l63 + "." + l63 + "." + l63 + "." + l63, &f, origin), DNS_R_NAMETOOLONG);
  // With no origin there is nothing for "@" to stand for, so it is a syntax error and not an empty
  // name.
  EXPECT_EQ(parse("@", &f, nullptr), DNS_R_SYNTAX);
}

TEST(NameText, TotextForms) {
  dns_fixedname_t f, r;
  dns_name_t *n = must("a@b.example.", &f);
  dns_name_t *root = must(".", &r);
  char buf[64];
  umo_buffer_t b;

  EXPECT_EQ(text(n, true), "a\\@b.example");
  // The root is nothing but its final dot, so omitting that dot would leave an empty string; it is
  // kept.
  EXPECT_EQ(text(root, true), ".");
  umo_buffer_init(&b, buf, sizeof(buf));
  // Called with just this option, dns_name_totext2 leaves "@" unescaped, unlike the
  // dns_name_totext result checked above.
  ASSERT_EQ(dns_name_totext2(n, DNS_NAME_OMITFINALDOT, &b), UMO_R_SUCCESS);
  EXPECT_EQ(std::string(buf, b.used), "a@b.example");

  // Relative empty name prints as "@".
  dns_name_t empty;
  dns_name_init(&empty, nullptr);
  // A sequence of zero labels gives a name with no labels and no root, which is relative and so
  // differs from ".".
  dns_name_getlabelsequence(n, 0, 0, &empty);
  EXPECT_EQ(text(&empty), "@");

  // No space: 19, nothing added.
  umo_buffer_init(&b, buf, 5);
  umo_buffer_putstr(&b, "xy");
  EXPECT_EQ(dns_name_totext(n, false, &b), UMO_R_NOSPACE);
  EXPECT_EQ(b.used, 2u);
  // Exactly fitting text succeeds without a terminator.
  umo_buffer_init(&b, buf, 13);
  EXPECT_EQ(dns_name_totext(n, false, &b), UMO_R_SUCCESS);
  EXPECT_EQ(b.used, 13u);
}

TEST(NameText, FormatNeverCutsAnEscape) {
  dns_fixedname_t f;
  dns_name_t *n = must("a\\\\b\\200c.\\..", &f);
  std::string full = text(n);
  ASSERT_EQ(full, "a\\\\b\\200c.\\..");
  // The full text has 13 characters, so sizes 1 to 15 run from room for just the terminator to one
  // byte more than needed.
  for (unsigned int size = 1; size <= full.size() + 2; size++) {
    char buf[64];
    // The fill leaves no zero byte in the buffer by chance, so the string read back ends where
    // dns_name_format put its terminator.
    memset(buf, 'Z', sizeof(buf));
    dns_name_format(n, buf, size);
    std::string got(buf);
    ASSERT_LT(got.size(), size);
    EXPECT_EQ(full.compare(0, got.size(), got), 0) << size;
    // A cut falls on a token boundary of the full text.
    size_t i = 0;
    // Walks the full text token by token: 4 characters for a decimal escape, 2 for another escape,
    // 1 for a plain character. If the output stopped inside a token, i would step past its end: a
    // cut after "a\" has size 2, but i goes from 1 to 3.
    while (i < got.size()) {
      if (full[i] == '\\') i += isdigit((unsigned char)full[i + 1]) ? 4 : 2;
      else i++;
    }
    EXPECT_EQ(i, got.size()) << size << " " << got;
    // The terminator needs one byte too, so the whole text first fits at size 14.
    if (size > full.size()) {
      EXPECT_EQ(got, full);
    }
  }
  char small[4];
  // A null name is accepted and gives a placeholder text, cut here to three characters and the
  // terminator.
  dns_name_format(nullptr, small, sizeof(small));
  EXPECT_EQ(std::string(small), "<un");
}

TEST(NameText, FilenameTextHasNoSlash) {
  // The wire strings use C octal escapes while the output is decimal, so \177 comes out as \127.
  // The slash is byte 47 and is written \047. Lengths are given explicitly because the data holds
  // zero bytes.
  struct {
    std::string wire;
    const char *out;
  } cases[] = {
      {std::string("\003a/b\001\000\003c d\000", 11), "a\\047b.\\000.c\\032d."},
      {std::string("\003a.b\002//\000", 8), "a\\.b.\\047\\047."},
      {std::string("\001\177\000", 3), "\\127."},
  };
  for (const auto &c : cases) {
    dns_name_t n;
    dns_name_init(&n, nullptr);
    umo_region_t r = {(unsigned char *)c.wire.data(), (unsigned int)c.wire.size()};
    dns_name_fromregion(&n, &r);
    // Checks that the name took in the whole region, up to and including the root label.
    ASSERT_EQ(n.length, c.wire.size());
    char buf[128];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    ASSERT_EQ(dns_name_tofilenametext(&n, false, &b), UMO_R_SUCCESS);
    std::string got(buf, b.used);
    EXPECT_EQ(got, c.out);
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
}

TEST(NameCompare, FullcompareRelations) {
  // The relation describes a as seen from b: "example." contains "a.example.". nlabels counts the
  // shared labels from the right, with the root as one, so "a.example." and "b.example." share 2.
  // An absolute and a relative name have no relation and share 0.
  struct {
    const char *a, *b;
    dns_namereln_t reln;
    int order;  // sign
    unsigned int nlabels;
  } cases[] = {
      {"example.", "example.", dns_namereln_equal, 0, 2},
      {"A.Example.", "a.eXample.", dns_namereln_equal, 0, 3},
      {"example.", "a.example.", dns_namereln_contains, -1, 2},
      {"a.example.", "example.", dns_namereln_subdomain, 1, 2},
      {".", "com.", dns_namereln_contains, -1, 1},
      {"a.example.", "b.example.", dns_namereln_commonancestor, -1, 2},
      {"x.a.example.", "y.b.example.", dns_namereln_commonancestor, -1, 2},
      {"com.", "net.", dns_namereln_commonancestor, -1, 1},
      {"ab.example.", "a.example.", dns_namereln_commonancestor, 1, 2},
      {"foo", "bar", dns_namereln_none, 1, 0},
      {"a.foo", "foo", dns_namereln_subdomain, 1, 1},
      {"a.example.", "a.example", dns_namereln_none, 1, 0},
  };
  for (const auto &c : cases) {
    dns_fixedname_t fa, fb;
    dns_name_t *a = must(c.a, &fa), *b = must(c.b, &fb);
    // 99 is expected by no case, so an output that was never written shows up as a failure.
    int order = 99;
    unsigned int nl = 99;
    EXPECT_EQ(dns_name_fullcompare(a, b, &order, &nl), c.reln) << c.a << " " << c.b;
    // Just the sign of the order is compared; its size is not something callers can rely on.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " " << c.b;
    EXPECT_EQ(nl, c.nlabels) << c.a << " " << c.b;
    int rev = 99;
    // Swapping the arguments must flip the sign, which keeps the comparison usable for sorting.
    dns_name_fullcompare(b, a, &rev, &nl);
    EXPECT_EQ((rev > 0) - (rev < 0), -c.order) << c.a << " " << c.b;
    // Equal names count as subdomains of each other.
    bool sub = c.reln == dns_namereln_subdomain || c.reln == dns_namereln_equal;
    EXPECT_EQ(dns_name_issubdomain(a, b), sub) << c.a << " " << c.b;
  }
}

TEST(NameCompare, CanonicalOrder) {
  // Labels are compared from the right, ignoring case, and a label that is a prefix of another
  // comes first, so "Z" precedes "zABC". Bytes compare as unsigned: 1, then '*' (42), then 200. A
  // signed comparison would move \200 to the front of its group.
  const char *sorted[] = {"example.",         "a.example.",     "yljkjljk.a.example.",
                          "Z.a.example.",     "zABC.a.EXAMPLE.", "z.example.",
                          "\\001.z.example.", "*.z.example.",   "\\200.z.example."};
  const unsigned int n = sizeof(sorted) / sizeof(sorted[0]);
  // Sized in full before use: names holds pointers into these elements, and growing the vector
  // later would move them.
  std::vector<dns_fixedname_t> fixed(n);
  std::vector<dns_name_t *> names;
  for (unsigned int i = 0; i < n; i++) names.push_back(must(sorted[i], &fixed[i]));
  // Compares each pair in both directions and each name with itself, so a comparison that is not
  // symmetric is caught here before std::sort depends on it.
  for (unsigned int i = 0; i < n; i++)
    for (unsigned int j = 0; j < n; j++) {
      int o = dns_name_compare(names[i], names[j]);
      EXPECT_EQ((o > 0) - (o < 0), (i > j) - (i < j)) << sorted[i] << " vs " << sorted[j];
    }
  std::vector<dns_name_t *> shuffled = names;
  // A fixed seed makes the shuffled order repeatable between runs.
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::sort(shuffled.begin(), shuffled.end(),
            [](const dns_name_t *a, const dns_name_t *b) { return dns_name_compare(a, b) < 0; });
  // This compares pointers, not names. It works because no two entries are equal, which leaves one
  // possible sorted order.
  EXPECT_EQ(shuffled, names);
}

TEST(NameCompare, EqualityAndHash) {
  dns_fixedname_t fa, fb, fc;
  dns_name_t *a = must("WWW.Example.", &fa), *b = must("www.example.", &fb),
             *c = must("www.example", &fc);
  EXPECT_TRUE(dns_name_equal(a, b));
  EXPECT_FALSE(dns_name_caseequal(a, b));
  // Equality ignores case but not the root label: b is absolute and c is relative.
  EXPECT_FALSE(dns_name_equal(b, c));
  // The flag asks for a case-sensitive hash. With false, names that dns_name_equal treats as equal
  // must hash alike, or a hash table lookup would miss them.
  EXPECT_EQ(dns_name_hash(a, false), dns_name_hash(b, false));
  EXPECT_NE(dns_name_fullhash(a, true), dns_name_fullhash(b, true));
  EXPECT_EQ(dns_name_rdatacompare(a, b), 0);
  dns_fixedname_t fd;
  // rdata order is left to right: "b.a." sorts after "a.b." although canonical
  // order puts it first.
  dns_name_t *d = must("b.a.", &fd);
  dns_fixedname_t fe;
  dns_name_t *e = must("a.b.", &fe);
  EXPECT_GT(dns_name_rdatacompare(d, e), 0);
  EXPECT_LT(dns_name_compare(d, e), 0);
}

TEST(NameLabels, ConcatenateSplitSequence) {
  dns_fixedname_t fp, fs, fr;
  dns_name_t *p = must("www", &fp), *s = must("example.com.", &fs);
  dns_name_t *r = dns_fixedname_init(&fr);
  ASSERT_EQ(dns_name_concatenate(p, s, r, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(text(r), "www.example.com.");
  EXPECT_EQ(dns_name_countlabels(r), 4u);
  EXPECT_TRUE(dns_name_isabsolute(r));

  // In place, into the prefix's own buffer.
  ASSERT_EQ(dns_name_concatenate(p, s, p, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(text(p), "www.example.com.");

  // Over 255 bytes fails and leaves the target alone.
  std::string l63(63, 'q');
  dns_fixedname_t fl, fl2;
  dns_name_t *longp = must(l63 + "." + l63 + "." + l63, &fl);
  dns_name_t *longs = must(l63 + ".", &fl2);
  // 3 * 64 = 192 bytes plus 65 for longs is 257, over the limit. With s it is 192 + 13 = 205, so
  // the next call succeeds.
  EXPECT_EQ(dns_name_concatenate(longp, longs, r, nullptr), DNS_R_NAMETOOLONG);
  EXPECT_EQ(dns_name_concatenate(longp, s, r, nullptr), UMO_R_SUCCESS);

  umo_region_t label;
  // Labels are numbered from the left starting at 0, and the region includes the length byte.
  // Label 2 is the root, a single byte.
  dns_name_getlabel(s, 1, &label);
  EXPECT_EQ(std::string((char *)label.base, label.length), "\003com");
  dns_name_getlabel(s, 2, &label);
  EXPECT_EQ(label.length, 1u);

  dns_fixedname_t fn, fpre, fsuf;
  dns_name_t *n = must("a.b.c.example.", &fn);
  dns_name_t *pre = dns_fixedname_init(&fpre), *suf = dns_fixedname_init(&fsuf);
  // The count applies to the suffix and includes the root: 2 labels give "example.", and the other
  // three form a relative prefix.
  dns_name_split(n, 2, pre, suf);
  EXPECT_EQ(text(pre), "a.b.c");
  EXPECT_EQ(text(suf), "example.");
  EXPECT_FALSE(dns_name_isabsolute(pre));
  // Fixednames got copies: the source may go away.
  n->ndata[1] = 'z';
  EXPECT_EQ(text(pre), "a.b.c");

  // Room for the largest label count, since the view records where each of its labels starts.
  unsigned char offsets[DNS_NAME_MAXLABELS];
  dns_name_t view;
  dns_name_init(&view, offsets);
  dns_name_getlabelsequence(n, 1, 2, &view);
  EXPECT_EQ(text(&view), "b.c");
  EXPECT_TRUE(dns_name_isvalid(&view));
  // The same view is reused. It goes from the relative "b.c" to a name ending in the root, so the
  // absolute state has to be set afresh.
  dns_name_getlabelsequence(n, 3, 2, &view);
  EXPECT_EQ(text(&view), "example.");
  EXPECT_TRUE(dns_name_isvalid(&view));
}

TEST(NameLabels, StaticInitialiser) {
  // The offsets mark where each label starts: "\003foo" at 0, "\003com" at 4 and the root at 8.
  // The root is the terminating zero of the string literal, which is why the text does not spell
  // it out.
  static unsigned char off[] = {0, 4, 8};
  static const dns_name_t foo = DNS_NAME_INITABSOLUTE("\003foo\003com", off);
  EXPECT_TRUE(dns_name_isvalid(&foo));
  EXPECT_EQ(text(&foo), "foo.com.");
  EXPECT_EQ(text(dns_rootname), ".");
  EXPECT_TRUE(dns_name_isvalid(dns_rootname));
  EXPECT_TRUE(dns_name_isvalid(dns_wildcardname));
  // The wildcard name is relative, one label without a root, so it prints with no final dot.
  EXPECT_EQ(text(dns_wildcardname), "*");
}

TEST(NameLabels, CopyDupDowncase) {
  umo_mem_t *mctx = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
  dns_fixedname_t fa, fb;
  dns_name_t *a = must("Mixed.Case.", &fa);
  dns_name_t *b = dns_fixedname_init(&fb);
  ASSERT_EQ(dns_name_copy(a, b), UMO_R_SUCCESS);
  EXPECT_TRUE(dns_name_caseequal(a, b));
  // Different data pointers show that the bytes were copied into b's own buffer and not shared
  // with a.
  EXPECT_NE(a->ndata, b->ndata);

  dns_name_t d;
  dns_name_init(&d, nullptr);
  // The copy's storage comes from mctx, so d has to be released with dns_name_free and the same
  // context.
  ASSERT_EQ(dns_name_dupwithoffsets(a, mctx, &d), UMO_R_SUCCESS);
  EXPECT_TRUE(dns_name_dynamic(&d));
  EXPECT_TRUE(dns_name_isvalid(&d));
  // Source and target are the same name and no buffer is given. This works in place because
  // lowering case does not change the length.
  ASSERT_EQ(dns_name_downcase(&d, &d, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(text(&d), "mixed.case.");
  dns_name_free(&d, mctx);

  dns_name_t s;
  dns_name_init(&s, nullptr);
  // The text has no final dot and no origin is passed, yet the result is absolute: the root is
  // added.
  ASSERT_EQ(dns_name_fromstring(&s, "Host.Example", 0, mctx), UMO_R_SUCCESS);
  EXPECT_EQ(text(&s), "Host.Example.");
  char *str = nullptr;
  // The string is allocated from mctx and belongs to the caller. It and both names are given back
  // before the context is destroyed.
  ASSERT_EQ(dns_name_tostring(&s, &str, mctx), UMO_R_SUCCESS);
  EXPECT_STREQ(str, "Host.Example.");
  umo_mem_free(mctx, str);
  dns_name_free(&s, mctx);
  umo_mem_destroy(&mctx);
}

TEST(NameWildcard, Predicates) {
  // wild means that the leftmost label is exactly "*"; internal means that a "*" label stands
  // further right. "*.*.example." is both, and "**" is neither because the label is longer than
  // one byte.
  struct {
    const char *name;
    bool wild, internal;
  } cases[] = {
      {"*.example.", true, false}, {"a.*.example.", false, true}, {"*.*.example.", true, true},
      {"\\*.example.", true, false},  // escaped or not, "*" is the same byte
      {"**.example.", false, false},   {"example.", false, false},
  };
  for (const auto &c : cases) {
    dns_fixedname_t f;
    dns_name_t *n = must(c.name, &f);
    EXPECT_EQ(dns_name_iswildcard(n), c.wild) << c.name;
    EXPECT_EQ(dns_name_internalwildcard(n), c.internal) << c.name;
  }
  dns_fixedname_t fw;
  dns_name_t *w = must("*.example.", &fw);
  // The name must lie below the wildcard's parent, at whatever depth: "a.b.example." matches,
  // "example." itself does not. A relative name does not match an absolute wildcard.
  struct {
    const char *name;
    bool matches;
  } m[] = {{"a.example.", true}, {"a.b.example.", true}, {"example.", false},
           {"other.", false},    {"a.example", false}};
  for (const auto &c : m) {
    dns_fixedname_t f;
    EXPECT_EQ(dns_name_matcheswildcard(must(c.name, &f), w), c.matches) << c.name;
  }
}

TEST(NameWildcard, HostnameAndMailbox) {
  // Host labels may not start with a hyphen or contain an underscore, and hostwild also lets the
  // first label be "*". A mailbox is looser in its first label, so "a_b.example." passes, but the
  // rest must be a hostname, so "x.a_b.example." fails.
  struct {
    const char *name;
    bool host, hostwild, mailbox;
  } cases[] = {
      {"www.example.", true, true, true},      {"a-b.example.", true, true, true},
      {"-a.example.", false, false, true},    {"*.example.", false, true, true},
      {"a_b.example.", false, false, true},    {"first.last.example.", true, true, true},
      {"x.a_b.example.", false, false, false}, {".", true, true, true},
  };
  for (const auto &c : cases) {
    dns_fixedname_t f;
    dns_name_t *n = must(c.name, &f);
    EXPECT_EQ(dns_name_ishostname(n, false), c.host) << c.name;
    EXPECT_EQ(dns_name_ishostname(n, true), c.hostwild) << c.name;
    EXPECT_EQ(dns_name_ismailbox(n), c.mailbox) << c.name;
  }
}

TEST(NameWire, HostileInputs) {
  // Twelve bytes, the size of a DNS message header, put the first name at offset 12, which is 0x0c
  // in the pointers below.
  const std::string hdr(12, '\0');
  std::string longname;  // 200 bytes: 3 labels of 63, then "\012" + 10 bytes... root
  for (int i = 0; i < 3; i++) longname += std::string(1, 63) + std::string(63, 'l');
  longname += std::string(1, 10) + std::string(10, 'm') + std::string(1, 0);  // 192 + 11 + 1
  // The top two bits of a length byte choose its type: 00 is a label, 11 a pointer, and 01 (0x41)
  // and 10 (0x81) are refused. Pointers must lead back to before the piece being read, so loops
  // end: in "loop of two", reading starts at 14 and may jump to 12, but the pointer there leads
  // forward to 14 and is rejected.
  struct {
    const char *what;
    std::string msg;
    unsigned int start;
    umo_result_t result;
  } cases[] = {
      {"pointer to itself", hdr + "\xc0\x0c", 12, DNS_R_BADPOINTER},
      {"forward pointer", hdr + std::string("\xc0\x0e\001a\000", 5), 12, DNS_R_BADPOINTER},
      {"loop of two", hdr + "\xc0\x0e\xc0\x0c", 14, DNS_R_BADPOINTER},
      {"pointer past end", hdr + "\xc0\xff", 12, DNS_R_BADPOINTER},
      {"pointer cut short", hdr + "\xc0", 12, UMO_R_UNEXPECTEDEND},
      {"label crossing end", hdr + "\005ab", 12, UMO_R_UNEXPECTEDEND},
      {"no root label", hdr + "\001a", 12, UMO_R_UNEXPECTEDEND},
      {"label type 0x40", hdr + std::string("\x41x\000", 3), 12, DNS_R_BADLABELTYPE},
      {"label type 0x80", hdr + std::string("\x81x\000", 3), 12, DNS_R_BADLABELTYPE},
      {"pointer into own labels", hdr + std::string("\001a\xc0\x0c", 4), 12, DNS_R_BADPOINTER},
      {"too long through a pointer",
       hdr + longname + std::string(1, 63) + std::string(63, 'n') + "\xc0\x0c", 12 + 204,
       DNS_R_NAMETOOLONG},
      {"empty input", hdr, 12, UMO_R_UNEXPECTEDEND},
  };
  // 3 * 64 + 11 + 1 = 204, and the start offset of the "too long" case depends on it. There a
  // 64-byte label followed by a pointer to these 204 bytes expands to 268, over 255, though
  // neither part is too long alone.
  ASSERT_EQ(longname.size(), 204u);
  for (const auto &c : cases) {
    umo_buffer_t src;
    umo_buffer_init(&src, (void *)c.msg.data(), (unsigned int)c.msg.size());
    umo_buffer_add(&src, (unsigned int)c.msg.size());
    // Moves the read position without moving the buffer's base, because compression pointers count
    // from the start of the message.
    umo_buffer_forward(&src, c.start);
    dns_decompress_t dctx;
    // This setting permits pointers, so the errors expected here come from the checks on the data
    // and not from policy.
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromwire(n, &src, &dctx, 0, nullptr), c.result) << c.what;
    // On failure neither side may change: the read position stays at the start of the name and the
    // target stays empty.
    EXPECT_EQ(src.current, c.start) << c.what;
    EXPECT_EQ(f.buffer.used, 0u) << c.what;
  }
}

TEST(NameWire, CompressedNamesAndPolicy) {
  // Three names in a row: "a.example." at 12 to 22; "WwW" with a pointer to 12 at 23 to 28; and at
  // 29 and 30 a bare pointer to 0x17, which is 23.
  std::string msg = std::string(12, '\0') + std::string("\001a\007example\000", 11) +
                    "\003WwW\xc0\x0c" + "\xc0\x17";
  umo_buffer_t src;
  umo_buffer_init(&src, (void *)msg.data(), (unsigned int)msg.size());
  umo_buffer_add(&src, (unsigned int)msg.size());
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_init(&f);

  umo_buffer_forward(&src, 12);
  ASSERT_EQ(dns_name_fromwire(n, &src, &dctx, 0, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(text(n), "a.example.");
  EXPECT_EQ(src.current, 23u);

  // Strict context without methods refuses pointers.
  EXPECT_EQ(dns_name_fromwire(n, &src, &dctx, 0, nullptr), DNS_R_DISALLOWED);
  dns_decompress_setmethods(&dctx, DNS_COMPRESS_GLOBAL14);
  ASSERT_EQ(dns_name_fromwire(n, &src, &dctx, DNS_NAME_DOWNCASE, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(text(n), "www.a.example.");
  // Reading goes on after the pointer itself, 23 + 4 + 2 = 29, not after the labels it leads to.
  // Downcasing changed the result but not the message, as the next read shows with "WwW".
  EXPECT_EQ(src.current, 29u);
  // A pointer to a pointer.
  ASSERT_EQ(dns_name_fromwire(n, &src, &dctx, 0, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(text(n), "WwW.a.example.");
  EXPECT_EQ(src.current, 31u);
  EXPECT_TRUE(dns_name_isvalid(n));

  // No context: pointers are refused.
  umo_buffer_first(&src);
  umo_buffer_forward(&src, 23);
  EXPECT_EQ(dns_name_fromwire(n, &src, nullptr, 0, nullptr), DNS_R_DISALLOWED);

  // A set active end bounds the name (rdata length).
  umo_buffer_first(&src);
  umo_buffer_forward(&src, 12);
  // The limit falls at 12 + 5 = 17. The name needs 11 bytes, so it fails although the rest is
  // present in the buffer.
  umo_buffer_setactive(&src, 5);
  EXPECT_EQ(dns_name_fromwire(n, &src, &dctx, 0, nullptr), UMO_R_UNEXPECTEDEND);

  // Target too small.
  umo_buffer_first(&src);
  umo_buffer_forward(&src, 12);
  // Lifts the limit set above; otherwise the input would still end too early and the small target
  // would not be what is tested.
  src.active = 0;
  unsigned char small[5];
  umo_buffer_t t;
  umo_buffer_init(&t, small, sizeof(small));
  // This name has no buffer of its own, so the target is passed in. Its 5 bytes cannot hold the 11
  // of "a.example.".
  dns_name_t plain;
  dns_name_init(&plain, nullptr);
  EXPECT_EQ(dns_name_fromwire(&plain, &src, &dctx, 0, &t), UMO_R_NOSPACE);
  EXPECT_EQ(src.current, 12u);
}

TEST(NameReverse, PtrNames) {
  // The family says which member of the address union is in use, so it has to be set along with
  // the address.
  umo_netaddr_t a4{}, a6{};
  a4.family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &a4.type.in), 1);
  a6.family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &a6.type.in6), 1);
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_init(&f);
  ASSERT_EQ(dns_byaddr_createptrname2(&a4, 0, n), UMO_R_SUCCESS);
  EXPECT_EQ(text(n), "1.2.0.192.in-addr.arpa.");
  // IPv6 uses one label per hex digit, lowest first, 32 in all: the last byte 0x01 gives "1.0" at
  // the front and the first byte 0x20 gives "0.2" before the suffix.
  ASSERT_EQ(dns_byaddr_createptrname2(&a6, 0, n), UMO_R_SUCCESS);
  EXPECT_EQ(text(n),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  ASSERT_EQ(dns_byaddr_createptrname2(&a6, DNS_BYADDROPT_IPV6INT, n), UMO_R_SUCCESS);
  EXPECT_EQ(text(n), "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.int.");
  umo_netaddr_t un{};
  un.family = AF_UNIX;
  // A family with no reverse tree is reported as an error, not turned into a name.
  EXPECT_EQ(dns_byaddr_createptrname2(&un, 0, n), UMO_R_FAMILYNOSUPPORT);
}

TEST(NameResult, TextsAndRcodes) {
  EXPECT_STREQ(dns_result_totext(DNS_R_NAMETOOLONG), "name too long");
  EXPECT_STREQ(dns_result_totext(DNS_R_BADPOINTER), "bad compression pointer");
  EXPECT_STREQ(dns_result_totext(DNS_R_NXDOMAIN), "NXDOMAIN");
  EXPECT_STREQ(dns_result_totext(UMO_R_NOSPACE), "ran out of space");
  // This sum has no text of its own. The fallback prints the code in decimal, so the expected
  // string is built from the same sum.
  EXPECT_EQ(std::string(dns_result_totext(0x10000u + DNS_R_NRESULTS)),
            "unknown result " + std::to_string(0x10000u + DNS_R_NRESULTS));
  // Malformed input maps to 1 (FORMERR), including input that ends early. Refusals map to 5
  // (REFUSED), and results without a closer match, such as DNS_R_PARTIALMATCH, give 2 (SERVFAIL).
  struct {
    umo_result_t r;
    dns_rcode_t rcode;
  } cases[] = {
      {UMO_R_SUCCESS, 0},      {DNS_R_SYNTAX, 1},    {DNS_R_BADPOINTER, 1},
      {UMO_R_UNEXPECTEDEND, 1}, {DNS_R_NXDOMAIN, 3}, {DNS_R_NOTZONE, 10},
      {DNS_R_BADVERS, 16},     {DNS_R_DISALLOWED, 5}, {UMO_R_NOPERM, 5},
      {UMO_R_FAILURE, 2},      {DNS_R_PARTIALMATCH, 2}, {DNS_R_TSIGVERIFYFAILURE, 9},
  };
  for (const auto &c : cases) EXPECT_EQ(dns_result_torcode(c.r), c.rcode) << c.r;
}

TEST(NameResult, LogTablesRegisterOnce) {
  umo_mem_t *mctx = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
  umo_log_t *lctx = nullptr;
  ASSERT_EQ(umo_log_create(mctx, &lctx, nullptr), UMO_R_SUCCESS);
  dns_log_init(lctx);
  // Read after the first registration, to be compared with the value after the second.
  unsigned int id = DNS_LOGCATEGORY_XFER_OUT->id;
  dns_log_init(lctx);  // a second call must not renumber
  EXPECT_EQ(DNS_LOGCATEGORY_XFER_OUT->id, id);
  EXPECT_EQ(umo_log_categorybyname(lctx, "xfer-out"), DNS_LOGCATEGORY_XFER_OUT);
  // Lookups return the table entry itself, so pointers can be compared. The indexes depend on the
  // order of the tables and must be updated if entries are moved or inserted before them.
  EXPECT_EQ(umo_log_categorybyname(lctx, "security"), &dns_categories[2]);
  EXPECT_EQ(umo_log_modulebyname(lctx, "dns/dlz"), &dns_modules[26]);
  EXPECT_EQ(umo_log_modulebyname(lctx, "dns/plume"), &dns_modules[12]);
  dns_log_setcontext(lctx);
  EXPECT_EQ(dns_lctx, lctx);
  // dns_lctx is a global, so it is cleared before the log context is destroyed and is not left
  // pointing at freed memory. The log context was created from mctx and so goes first.
  dns_log_setcontext(nullptr);
  umo_log_destroy(&lctx);
  umo_mem_destroy(&mctx);
}
