// The dumper: the text each predefined style gives for a small zone, dump-then-load
// round trips in every style and in raw, the bounded text calls, and the
// temporary-file-and-rename path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "testutil.h"

namespace {

using Zone = testutil::RecordReplay;

// The order and the odd cases here matter to the tests. The SOA comes first and the NS set second,
// which BoundedTextCalls relies on when it takes z.sets[1]. Lines with a blank owner belong to the
// owner above, ns.other.net. lies outside the origin and must stay absolute, and mail alone has a
// TTL of 600, so a style that uses $TTL lines has to change it and change it back.
const char *kZone =
    "$ORIGIN example.\n"
    "$TTL 3600\n"
    "@ SOA ns1 hostmaster 2024010101 7200 3600 1209600 300\n"
    "  NS ns1\n"
    "  NS ns.other.net.\n"
    "  MX 10 mail\n"
    "ns1 A 192.0.2.1\n"
    "    AAAA 2001:db8::1\n"
    "mail 600 A 192.0.2.25\n"
    "www CNAME ns1\n"
    "txt TXT \"hello world\"\n"
    "a.b.c A 192.0.2.9\n";

// Each test gets its own memory context and scratch directory, and works by loading text into a
// Zone, dumping that Zone and comparing either the text or the records of a second load.
class MasterDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/test-masterdump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // origin points into originf, so both are fixture members and the name stays valid for the
    // whole test.
    origin = dns_fixedname_initname(&originf);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    umo_mem_destroy(&mctx);
  }
  // The loader hands what it reads to Zone::add, with z as its private argument. The class passed
  // here is what lets a file without any class field load as class IN.
  umo_result_t load(Zone *z, const std::string &path, dns_masterformat_t format) {
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init_stdio(&cb);
    cb.add = Zone::add;
    cb.add_private = z;
    return dns_master_loadfile(path.c_str(), origin, origin, dns_rdataclass_in, DNS_MASTER_ZONE,
                               &cb, mctx, format);
  }
  umo_result_t loadtext(Zone *z, const std::string &text) {
    std::string path = dir + "/in.db";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it. Each call overwrites the same in.db, so only the latest text is
    // on disk.
    std::ofstream(path) << text;
    return load(z, path, dns_masterformat_text);
  }
  // Returns the dump as a string. EXPECT is used because a fatal ASSERT needs a function returning
  // void.
  std::string dump(Zone *z, const dns_master_style_t *style) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // The reading position lives in the Zone itself, so it goes back to zero before every dump;
    // otherwise a Zone that has been dumped once could not be dumped again from its first set.
    z->next = 0;
    EXPECT_EQ(dns_master_dumpsourcetostream(mctx, Zone::source, z, origin, style,
                                            dns_masterformat_text, nullptr, f),
              UMO_R_SUCCESS);
    // open_memstream only guarantees buf and len after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller and is released with free.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
  }

  umo_mem_t *mctx = nullptr;
  std::string dir;
  dns_fixedname_t originf;
  dns_name_t *origin = nullptr;
};

TEST_F(MasterDumpTest, StylesGiveTheirText) {
  Zone z;
  ASSERT_EQ(loadtext(&z, kZone), UMO_R_SUCCESS);
  struct Case {
    const char *name;
    const dns_master_style_t *style;
    const char *text;
  };
  // The default style writes a $TTL line only when the TTL changes, so mail sits between two of
  // them. The full style repeats owner, TTL and class on every line. Its tabs aim at a fixed data
  // column: in "example." with TTL 3600, A ends at column 55 and needs two tabs to reach 64, while
  // NS ends at 56 and needs one. The explicit TTL style has no $TTL lines and shifts the SOA block
  // by one more tab.
  const Case cases[] = {
      {"default", &dns_master_style_default, 
       "$ORIGIN example.\n"
       "$TTL 3600\t; 1 hour\n"
       "@\t\t\tIN SOA\tns1 hostmaster (\n"
       "\t\t\t\t2024010101 ; serial\n"
       "\t\t\t\t7200       ; refresh (2 hours)\n"
       "\t\t\t\t3600       ; retry (1 hour)\n"
       "\t\t\t\t1209600    ; expire (2 weeks)\n"
       "\t\t\t\t300        ; minimum (5 minutes)\n"
       "\t\t\t\t)\n"
       "\t\t\tNS\tns1\n"
       "\t\t\tNS\tns.other.net.\n"
       "\t\t\tMX\t10 mail\n"
       "ns1\t\t\tA\t192.0.2.1\n"
       "\t\t\tAAAA\t2001:db8::1\n"
       "$TTL 600\t; 10 minutes\n"
       "mail\t\t\tA\t192.0.2.25\n"
       "$TTL 3600\t; 1 hour\n"
       "www\t\t\tCNAME\tns1\n"
       "txt\t\t\tTXT\t\"hello world\"\n"
       "a.b.c\t\t\tA\t192.0.2.9\n"},
      {"full", &dns_master_style_full, 
       "example.\t\t\t\t      3600 IN SOA\tns1.example. hostmaster.example. 2024010101 7200 3600 1209600 300\n"
       "example.\t\t\t\t      3600 IN NS\tns1.example.\n"
       "example.\t\t\t\t      3600 IN NS\tns.other.net.\n"
       "example.\t\t\t\t      3600 IN MX\t10 mail.example.\n"
       "ns1.example.\t\t\t\t      3600 IN A\t\t192.0.2.1\n"
       "ns1.example.\t\t\t\t      3600 IN AAAA\t2001:db8::1\n"
       "mail.example.\t\t\t\t      600 IN A\t\t192.0.2.25\n"
       "www.example.\t\t\t\t      3600 IN CNAME\tns1.example.\n"
       "txt.example.\t\t\t\t      3600 IN TXT\t\"hello world\"\n"
       "a.b.c.example.\t\t\t\t      3600 IN A\t\t192.0.2.9\n"},
      {"explicit TTL", &dns_master_style_explicitttl, 
       "$ORIGIN example.\n"
       "@\t\t\t3600\tIN SOA\tns1 hostmaster (\n"
       "\t\t\t\t\t2024010101 ; serial\n"
       "\t\t\t\t\t7200       ; refresh (2 hours)\n"
       "\t\t\t\t\t3600       ; retry (1 hour)\n"
       "\t\t\t\t\t1209600    ; expire (2 weeks)\n"
       "\t\t\t\t\t300        ; minimum (5 minutes)\n"
       "\t\t\t\t\t)\n"
       "\t\t\t3600\tNS\tns1\n"
       "\t\t\t3600\tNS\tns.other.net.\n"
       "\t\t\t3600\tMX\t10 mail\n"
       "ns1\t\t\t3600\tA\t192.0.2.1\n"
       "\t\t\t3600\tAAAA\t2001:db8::1\n"
       "mail\t\t\t600\tA\t192.0.2.25\n"
       "www\t\t\t3600\tCNAME\tns1\n"
       "txt\t\t\t3600\tTXT\t\"hello world\"\n"
       "a.b.c\t\t\t3600\tA\t192.0.2.9\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(&z, c.style), c.text);
  }
}

// The exact text is not checked here, only that reading it back gives equal records, so this holds
// for styles whose layout no test spells out.
TEST_F(MasterDumpTest, DumpThenLoadGivesTheSameRecords) {
  Zone z;
  ASSERT_EQ(loadtext(&z, kZone), UMO_R_SUCCESS);
  const dns_master_style_t *styles[] = {
      &dns_master_style_default, &dns_master_style_full,   &dns_master_style_explicitttl,
      &dns_master_style_simple,  &dns_master_style_debug,  &dns_master_style_comment,
      &dns_master_style_keyzone, &dns_master_style_cache};
  for (const dns_master_style_t *style : styles) {
    std::string text = dump(&z, style);
    // A failure prints the whole dump, since the text that would not load is what one needs to
    // see.
    SCOPED_TRACE(text);
    // A fresh Zone for each style keeps the records of one load from piling up on those of the
    // last.
    Zone back;
    ASSERT_EQ(loadtext(&back, text), UMO_R_SUCCESS);
    EXPECT_EQ(back.records(), z.records());
  }
  // A style made here: no class, no owner repeats, tabs of 4.
  dns_master_style_t *mine = nullptr;
  ASSERT_EQ(dns_master_stylecreate(&mine,
                                   DNS_STYLEFLAG_NO_CLASS | DNS_STYLEFLAG_OMIT_OWNER |
                                       DNS_STYLEFLAG_REL_OWNER | DNS_STYLEFLAG_REL_DATA,
                                   16, 20, 24, 32, 72, 4, 0, mctx),
            UMO_R_SUCCESS);
  EXPECT_EQ(dns_master_styleflags(mine) & DNS_STYLEFLAG_NO_CLASS, DNS_STYLEFLAG_NO_CLASS);
  {
    std::string text = dump(&z, mine);
    SCOPED_TRACE(text);
    // The class could follow either a space or a tab, so both forms are searched for. Nothing in
    // kZone's own data contains them.
    EXPECT_EQ(text.find(" IN "), std::string::npos);
    EXPECT_EQ(text.find("\tIN"), std::string::npos);
    Zone back;
    ASSERT_EQ(loadtext(&back, text), UMO_R_SUCCESS);
    EXPECT_EQ(back.records(), z.records());
  }
  // The destroy call takes the address of the pointer and clears it, which the next line checks.
  dns_master_styledestroy(&mine, mctx);
  EXPECT_EQ(mine, nullptr);

  // Raw, through a file written beside its target and renamed.
  std::string raw = dir + "/zone.raw";
  // Raw output has no text layout, so no style is passed. The earlier dumps have moved the
  // position in z, hence the reset.
  z.next = 0;
  ASSERT_EQ(dns_master_dumpsource(mctx, Zone::source, &z, origin, nullptr, dns_masterformat_raw,
                                  nullptr, raw.c_str()),
            UMO_R_SUCCESS);
  Zone back;
  ASSERT_EQ(load(&back, raw, dns_masterformat_raw), UMO_R_SUCCESS);
  EXPECT_EQ(back.records(), z.records());
}

// The same round trips on a zone file from the test data. The count and the two spot checks come
// first: a loader that dropped records would otherwise drop them on both sides of each comparison
// and still pass.
TEST_F(MasterDumpTest, FixtureZoneSurvivesEveryFormat) {
  Zone z;
  ASSERT_EQ(load(&z, TARN_TEST_DATA "/master/example.db", dns_masterformat_text), UMO_R_SUCCESS);
  std::vector<std::string> recs = z.records();
  EXPECT_EQ(recs.size(), 24u);
  EXPECT_NE(std::find(recs.begin(), recs.end(), "host6.example. 3600 A 198.51.100.6"),
            recs.end());
  EXPECT_NE(std::find(recs.begin(), recs.end(),
                      "example. 3600 SOA ns1.example. hostmaster.example. 2024010101 7200 3600 "
                      "1209600 300"),
            recs.end());
  for (const dns_master_style_t *style :
       {&dns_master_style_default, &dns_master_style_full, &dns_master_style_explicitttl}) {
    std::string text = dump(&z, style);
    SCOPED_TRACE(text);
    Zone back;
    ASSERT_EQ(loadtext(&back, text), UMO_R_SUCCESS);
    EXPECT_EQ(back.records(), recs);
  }
  std::string raw = dir + "/example.raw";
  z.next = 0;
  ASSERT_EQ(dns_master_dumpsource(mctx, Zone::source, &z, origin, nullptr, dns_masterformat_raw,
                                  nullptr, raw.c_str()),
            UMO_R_SUCCESS);
  Zone back;
  ASSERT_EQ(load(&back, raw, dns_masterformat_raw), UMO_R_SUCCESS);
  EXPECT_EQ(back.records(), recs);
}

// Dumps with a null origin, so the dumper has to choose its own $ORIGIN lines. The text is then
// loaded under example., and gives the same records only if those lines override the origin the
// loader was given.
TEST_F(MasterDumpTest, NamesOutsideTheOriginGetTheirOwnOrigin) {
  Zone z;
  ASSERT_EQ(loadtext(&z, "$TTL 60\n@ SOA ns1 hostmaster 1 2 3 4 5\n@ NS ns1\nns1 A 10.0.0.1\n"),
            UMO_R_SUCCESS);
  // A cache-like dump starting at the root: owners are made relative to an
  // $ORIGIN that follows them.
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  z.next = 0;
  ASSERT_EQ(dns_master_dumpsourcetostream(mctx, Zone::source, &z, nullptr,
                                          &dns_master_style_default, dns_masterformat_text,
                                          nullptr, f),
            UMO_R_SUCCESS);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  // rfind with position 0 can match only at the start of the string, so this tests for a prefix.
  EXPECT_EQ(text.rfind("$ORIGIN .\n", 0), 0u) << text;
  Zone back;
  ASSERT_EQ(loadtext(&back, text), UMO_R_SUCCESS) << text;
  EXPECT_EQ(back.records(), z.records());
}

TEST_F(MasterDumpTest, BoundedTextCalls) {
  Zone z;
  ASSERT_EQ(loadtext(&z, kZone), UMO_R_SUCCESS);
  // Index 1 is the NS set because kZone lists it straight after the SOA; the next line stops the
  // test if that order ever changes.
  Zone::Set *ns = z.sets[1];
  ASSERT_EQ(ns->list.type, dns_rdatatype_ns);
  const dns_name_t *owner = dns_fixedname_name(&ns->owner);

  // Too small: 19 and the target untouched; then it fits.
  char small[20];
  umo_buffer_t b;
  umo_buffer_init(&b, small, sizeof(small));
  // One byte already in the buffer shows that a failed call goes back to where it began and not to
  // zero. The two lines need 34 + 35 = 69 characters, far more than the 19 left.
  umo_buffer_putstr(&b, "x");
  EXPECT_EQ(dns_master_rdatasettotext(owner, &ns->rds, &dns_master_style_simple, &b),
            UMO_R_NOSPACE);
  EXPECT_EQ(b.used, 1u);
  char big[1024];
  umo_buffer_init(&b, big, sizeof(big));
  ASSERT_EQ(dns_master_rdatasettotext(owner, &ns->rds, &dns_master_style_simple, &b),
            UMO_R_SUCCESS);
  EXPECT_EQ(std::string(big, b.used),
            "example.\t\t3600\tIN NS\tns1.example.\n"
            "example.\t\t3600\tIN NS\tns.other.net.\n");
  // big is not initialised, so the zero just past the counted text shows that the call ends it
  // with a terminator that b.used leaves out.
  EXPECT_EQ(big[b.used], '\0');

  dns_rdataset_t q;
  dns_rdataset_init(&q);
  // A question set has a class and a type but no records and no TTL, so the text leaves the TTL
  // column empty.
  dns_rdataset_makequestion(&q, dns_rdataclass_in, dns_rdatatype_aaaa);
  umo_buffer_init(&b, big, sizeof(big));
  ASSERT_EQ(dns_master_questiontotext(owner, &q, &dns_master_style_simple, &b), UMO_R_SUCCESS);
  EXPECT_EQ(std::string(big, b.used), "example.\t\t\tIN AAAA\n");
  // The question text is 19 characters, which with a terminator would just fill all 20 bytes of
  // small, so the limit given is 10.
  umo_buffer_init(&b, small, 10);
  EXPECT_EQ(dns_master_questiontotext(owner, &q, &dns_master_style_simple, &b), UMO_R_NOSPACE);
  EXPECT_EQ(b.used, 0u);
  dns_rdataset_disassociate(&q);
}

TEST_F(MasterDumpTest, FailedDumpLeavesTheTargetAlone) {
  std::string target = dir + "/zone.db";
  std::ofstream(target) << "old contents\n";
  // A source that fails on its first call, before giving any set. It ignores its argument, which
  // is why null can be passed for it.
  struct Bad {
    static umo_result_t source(void *, const dns_name_t **, dns_rdataset_t **) {
      return UMO_R_FAILURE;
    }
  };
  EXPECT_EQ(dns_master_dumpsource(mctx, Bad::source, nullptr, origin, &dns_master_style_default,
                                  dns_masterformat_text, nullptr, target.c_str()),
            UMO_R_FAILURE);
  std::ifstream in(target);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "old contents\n");
  // No temporary file is left behind.
  std::string cmd = "test $(ls -A '" + dir + "' | wc -l) -eq 1";
  // The count must be exactly one, the target itself. This works only because the test never calls
  // loadtext, which would add in.db to the same directory.
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
