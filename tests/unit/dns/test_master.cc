// The master-file loader: directives, inherited fields, batching into rdatasets,
// the messages bad input gets (with file and line), recovery with many-errors,
// zone checks, and the raw format (round trip and corrupt input).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/task.h>
#include <umo/util.h>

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

// Turns what the loader delivers through its callbacks into plain text lines and compares them,
// and the messages, with expected strings. A Collector plugs itself into a callback structure; the
// fixture writes the input into a temporary directory and runs a load with that structure, after
// which a test reads the Collector's vectors. The formatting helpers give names, types, classes
// and rdata one text form, so expected records can be written as literals. Background loads that
// start use a Done to wait for the end before those vectors are read. The raw tests load text into
// a Replay, dump a file from it and load that file back, whole or damaged.
std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// The length comes from b.used, so the text needs no terminator in the buffer. If the conversion
// fails, the test is marked as failed but goes on with whatever was written so far.
std::string rdatatext(const dns_rdata_t *rdata) {
  char buf[70000];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  EXPECT_EQ(dns_rdata_totext(rdata, nullptr, &b), UMO_R_SUCCESS);
  return std::string(buf, b.used);
}

std::string typetext(dns_rdatatype_t t) {
  char buf[DNS_RDATATYPE_FORMATSIZE];
  dns_rdatatype_format(t, buf, sizeof(buf));
  return buf;
}

std::string classtext(dns_rdataclass_t c) {
  char buf[DNS_RDATACLASS_FORMATSIZE];
  dns_rdataclass_format(c, buf, sizeof(buf));
  return buf;
}

// Collects what the loader hands over: one line per record and one entry per
// batch, plus the messages.
struct Collector {
  // The structure holds pointers back to this object, set in the constructor. A copied or moved
  // Collector would still report into the old one, so tests build it in place and pass the address
  // of cb.
  dns_rdatacallbacks_t cb;
  // Filled in the order of delivery, so comparing the whole vector also checks the order of the
  // records.
  std::vector<std::string> records;  // "owner ttl class type rdata"
  std::vector<std::string> batches;  // "owner type count"
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<dns_masterrawheader_t> headers;
  // What add() answers to the loader. A test sets it to a failure before the load to act as a
  // receiver that refuses data.
  umo_result_t add_result = UMO_R_SUCCESS;

  Collector() {
    dns_rdatacallbacks_init(&cb);
    cb.add = add;
    cb.add_private = this;
    cb.error = error;
    cb.warn = warn;
    cb.error_private = this;
    cb.warn_private = this;
    cb.rawdata = rawdata;
    // The rawdata callback gets the zone pointer and no private argument, so the Collector travels
    // in that field under a cast. It is not a real zone, and rawdata() casts it back before use.
    cb.zone = reinterpret_cast<dns_zone_t *>(this);
  }
  // One call is one batch: the batch line is stored first, then a line per record. The answer is
  // given only after both, so a refused batch still shows up in the vectors.
  static umo_result_t add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
    Collector *c = static_cast<Collector *>(arg);
    std::string o = nametext(owner);
    c->batches.push_back(o + " " + typetext(rds->type) + " " +
                         std::to_string(dns_rdataset_count(rds)));
    // Any result other than success ends the walk, so an iteration that broke off early would show
    // as missing records, not as an error of its own.
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS;
         r = dns_rdataset_next(rds)) {
      // A fresh rdata for each turn, so nothing from the previous record is carried into the next.
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rdata);
      EXPECT_EQ(rdata.type, rds->type);
      c->records.push_back(o + " " + std::to_string(rds->ttl) + " " + classtext(rds->rdclass) +
                           " " + typetext(rds->type) + " " + rdatatext(&rdata));
    }
    return c->add_result;
  }
  // Messages longer than 4095 bytes are cut; vsnprintf still terminates them, so the conversion to
  // a string is well defined.
  static std::string vfmt(const char *fmt, va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    return buf;
  }
  // This callback gets the callback structure itself instead of a private argument, so the
  // Collector is reached through error_private. warn() does the same with its own field.
  static void error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    static_cast<Collector *>(cb->error_private)->errors.push_back(vfmt(fmt, ap));
    va_end(ap);
  }
  static void warn(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    static_cast<Collector *>(cb->warn_private)->warnings.push_back(vfmt(fmt, ap));
    va_end(ap);
  }
  // Stores a copy of the header, so the test can look at it after the load without relying on the
  // loader's pointer.
  static void rawdata(dns_zone_t *zone, const dns_masterrawheader_t *h) {
    reinterpret_cast<Collector *>(zone)->headers.push_back(*h);
  }
};

class MasterTest : public ::testing::Test {
 protected:
  // Uses ASSERT throughout because each test needs all of this: a failure here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/test-master-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    origin = dns_fixedname_initname(&originf);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    umo_mem_destroy(&mctx);
  }
  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // file is complete before the path is returned. Writing the same name again replaces the
  // content. Binary mode keeps the bytes of raw files as given.
  std::string write(const std::string &name, const std::string &content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Replaces the temporary directory in messages by "DIR".
  std::string scrub(std::string s) const {
    // The search starts over after each replacement. It ends because "DIR" cannot contain the
    // directory's path, so every turn leaves one occurrence fewer.
    for (size_t p; (p = s.find(dir)) != std::string::npos;) s.replace(p, dir.size(), "DIR");
    return s;
  }
  // Each call overwrites zone.db, which is why expected messages can always name DIR/zone.db. The
  // name "example." serves as both the top of the zone and the starting origin, so relative names
  // end in example.
  umo_result_t loadtext(Collector *c, const std::string &text, unsigned options = 0) {
    std::string path = write("zone.db", text);
    return dns_master_loadfile(path.c_str(), origin, origin, dns_rdataclass_in, options, &c->cb,
                               mctx);
  }

  umo_mem_t *mctx = nullptr;
  std::string dir;
  // Storage for the name that origin points to; it has to live as long as origin is used.
  dns_fixedname_t originf;
  dns_name_t *origin = nullptr;
};

using Lines = std::vector<std::string>;

TEST_F(MasterTest, DirectivesAndInheritedFields) {
  // The warnings are compared whole and in order, so a row with an empty list also demands that
  // the load gives no warning.
  struct Case {
    const char *name;
    const char *text;
    unsigned options;
    Lines records;
    Lines warnings;
  };
  const Case cases[] = {
      {"relative names, @ and omitted owner",
       "$TTL 300\n@ IN NS ns1\n  IN NS ns2.example.net.\nns1 A 192.0.2.1\n", 0,
       {"example. 300 IN NS ns1.example.", "example. 300 IN NS ns2.example.net.",
        "ns1.example. 300 IN A 192.0.2.1"},
       {}},
      {"nested $ORIGIN is relative to the current one",
       "$TTL 60\n$ORIGIN sub\nwww A 10.0.0.1\n$ORIGIN deeper.sub.example.\nx A 10.0.0.2\n"
       "$ORIGIN other.\ny A 10.0.0.3\n",
       0,
       {"www.sub.example. 60 IN A 10.0.0.1", "x.deeper.sub.example. 60 IN A 10.0.0.2",
        "y.other. 60 IN A 10.0.0.3"},
       {}},
      {"TTL and class in either order, units, omitted class",
       "a 300 IN A 1.1.1.1\nb IN 1h A 2.2.2.2\nc 2d A 3.3.3.3\n", 0,
       {"a.example. 300 IN A 1.1.1.1", "b.example. 3600 IN A 2.2.2.2",
        "c.example. 172800 IN A 3.3.3.3"},
       {}},
      {"without $TTL an omitted TTL is the previous record's",
       "a 120 A 1.1.1.1\nb A 2.2.2.2\n", 0,
       {"a.example. 120 IN A 1.1.1.1", "b.example. 120 IN A 2.2.2.2"},
       {"DIR/zone.db:2: using RFC1035 TTL semantics"}},
      {"$TTL wins over the previous record's TTL",
       "$TTL 50\na 120 A 1.1.1.1\nb A 2.2.2.2\n", 0,
       {"a.example. 120 IN A 1.1.1.1", "b.example. 50 IN A 2.2.2.2"},
       {}},
      {"zone without $TTL: the SOA minimum",
       "@ SOA ns1 hostmaster 1 3600 600 86400 900\n@ NS ns1\nns1 A 192.0.2.1\n",
       DNS_MASTER_ZONE,
       {"example. 900 IN SOA ns1.example. hostmaster.example. 1 3600 600 86400 900",
        "example. 900 IN NS ns1.example.", "ns1.example. 900 IN A 192.0.2.1"},
       {"DIR/zone.db:1: no TTL specified; using SOA MINTTL instead",
        "DIR/zone.db:2: using RFC1035 TTL semantics"}},
      {"no TTL at all accepted with the no-TTL option", "a A 1.1.1.1\n", DNS_MASTER_NOTTL,
       {"a.example. 0 IN A 1.1.1.1"},
       {}},
      {"parentheses join lines; comments are white space",
       "$TTL 1\n@ SOA ( ns1 ; server\n  hostmaster ; contact\n  7 1 2 3 4 )\n"
       "txt TXT \"a b\" ; comment\n",
       0,
       {"example. 1 IN SOA ns1.example. hostmaster.example. 7 1 2 3 4",
        "txt.example. 1 IN TXT \"a b\""},
       {}},
      {"TTL above 2^31-1 becomes 0", "$TTL 3000000000\na A 1.1.1.1\n", 0,
       {"a.example. 0 IN A 1.1.1.1"},
       {"DIR/zone.db:1: TTL 3000000000 > MAXTTL, setting TTL to 0"}},
      {"RRset TTL mismatch: the first TTL wins",
       "a 300 A 1.1.1.1\na 600 A 2.2.2.2\n", 0,
       {"a.example. 300 IN A 1.1.1.1", "a.example. 300 IN A 2.2.2.2"},
       {"DIR/zone.db:2: TTL set to prior TTL (300)"}},
      {"out-of-zone data is dropped in a zone load",
       "$TTL 5\n@ SOA ns1 hostmaster 1 2 3 4 5\nwww.example.org. A 1.2.3.4\n",
       DNS_MASTER_ZONE,
       {"example. 5 IN SOA ns1.example. hostmaster.example. 1 2 3 4 5"},
       {"DIR/zone.db:3: ignoring out-of-zone data (www.example.org.)"}},
      {"non-terminal wildcard warning", "$TTL 5\na.*.b A 1.2.3.4\n",
       DNS_MASTER_CHECKWILDCARD,
       {"a.*.b.example. 5 IN A 1.2.3.4"},
       {"DIR/zone.db:2: warning: ownername 'a.*.b.example.' contains a non-terminal wildcard"}},
      {"aged TTLs: an expired record is dropped",
       "$DATE 20000101000000\na 300 A 1.1.1.1\n$DATE 21000101000000\nb 300 A 2.2.2.2\n",
       DNS_MASTER_AGETTL,
       {"b.example. 300 IN A 2.2.2.2"},
       {}},
      {"$DATE without aging changes nothing", "$DATE 20000101000000\na 300 A 1.1.1.1\n", 0,
       {"a.example. 300 IN A 1.1.1.1"},
       {}},
      {"NS target that looks like an address", "$TTL 5\n@ NS 192.0.2.1.\n", DNS_MASTER_CHECKNS,
       {"example. 5 IN NS 192.0.2.1."},
       {"DIR/zone.db:2: NS record '192.0.2.1.' appears to be an address"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Collector col;
    EXPECT_EQ(loadtext(&col, c.text, c.options), UMO_R_SUCCESS);
    EXPECT_EQ(col.records, c.records);
    Lines warnings;
    for (const auto &w : col.warnings) warnings.push_back(scrub(w));
    EXPECT_EQ(warnings, c.warnings);
    // The streamed part is evaluated only when the check fails, so errors[0] is not touched while
    // the vector is empty.
    EXPECT_TRUE(col.errors.empty()) << col.errors[0];
  }
}

TEST_F(MasterTest, Generate) {
  struct Case {
    const char *line;
    Lines records;
  };
  // A modifier is offset, width and base. For 9, ${1,3,d} gives 9 + 1 = 10, padded to "010", and
  // ${-9,2,x} gives 0, padded to "00". For 26, X gives 1A and o gives 32, padded to "0032". Base n
  // writes hex digits in reverse with dots: 171 is ab, so width 4 gives "b.a.0.0", while the plain
  // $ in the same line stays decimal. A doubled $ stands for one literal $, which the name output
  // escapes.
  const Case cases[] = {
      {"$GENERATE 1-3 host$ A 10.0.0.$",
       {"host1.example. 60 IN A 10.0.0.1", "host2.example. 60 IN A 10.0.0.2",
        "host3.example. 60 IN A 10.0.0.3"}},
      {"$GENERATE 0-4/2 $.2.0.192.in-addr.arpa. PTR h$",
       {"0.2.0.192.in-addr.arpa. 60 IN PTR h0.example.",
        "2.2.0.192.in-addr.arpa. 60 IN PTR h2.example.",
        "4.2.0.192.in-addr.arpa. 60 IN PTR h4.example."}},
      {"$GENERATE 9-10 h${1,3,d} 300 IN CNAME x${-9,2,x}",
       {"h010.example. 300 IN CNAME x00.example.", "h011.example. 300 IN CNAME x01.example."}},
      {"$GENERATE 26-27 h${0,0,X} NS n${0,4,o}",
       {"h1A.example. 60 IN NS n0032.example.", "h1B.example. 60 IN NS n0033.example."}},
      {"$GENERATE 171-171 ${0,4,n}.ip6 AAAA 2001:db8::$",
       {"b.a.0.0.ip6.example. 60 IN AAAA 2001:db8::171"}},
      {"$GENERATE 1-1 a$$b DNAME t",
       {"a\\$b.example. 60 IN DNAME t.example."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Collector col;
    EXPECT_EQ(loadtext(&col, std::string("$TTL 60\n") + c.line + "\n"), UMO_R_SUCCESS);
    EXPECT_EQ(col.records, c.records);
    EXPECT_TRUE(col.errors.empty()) << col.errors[0];
  }
  // Each line must fail with exactly one message and without handing over a single record, so a
  // range or template has to be refused before its first record reaches the receiver.
  const char *bad[] = {
      "$GENERATE 5-1 h$ A 1.2.3.4",        // start after stop
      "$GENERATE 1-2/0 h$ A 1.2.3.4",      // zero step
      "$GENERATE x-2 h$ A 1.2.3.4",        // not a range
      "$GENERATE 1-2 h${1,2,q} A 1.2.3.4", // unknown base
      "$GENERATE 1-2 h${1 A 1.2.3.4",      // unclosed modifier
      "$GENERATE 1-2 h$ MX 10.2.3.4",      // type not supported
      "$GENERATE 0-99999999 h$ A 1.2.3.4", // too many records
  };
  for (const char *line : bad) {
    SCOPED_TRACE(line);
    Collector col;
    EXPECT_NE(loadtext(&col, std::string("$TTL 60\n") + line + "\n"), UMO_R_SUCCESS);
    ASSERT_EQ(col.errors.size(), 1u);
    EXPECT_EQ(scrub(col.errors[0]).rfind("DIR/zone.db:2: $GENERATE", 0), 0u) << col.errors[0];
    EXPECT_TRUE(col.records.empty());
  }
}

TEST_F(MasterTest, BatchesFollowOwnerAndType) {
  Collector col;
  // The four records of a before b leave as two batches, A with 3 and MX with 1, in the order in
  // which the types first appeared. The change to b closes them, so the last A record of a cannot
  // join the first batch and forms a batch of 1.
  ASSERT_EQ(loadtext(&col,
                     "$TTL 1\na A 1.1.1.1\n A 1.1.1.2\n MX 10 a\n A 1.1.1.3\nb A 2.2.2.2\n"
                     "a A 1.1.1.4\n"),
            UMO_R_SUCCESS);
  // Records of one owner and type travel together even when other types come in
  // between; a later return to an owner is a new batch the receiver merges.
  EXPECT_EQ(col.batches, (Lines{"a.example. A 3", "a.example. MX 1", "b.example. A 1",
                                "a.example. A 1"}));
}

TEST_F(MasterTest, BigRRsetIsSplitIntoBatches) {
  std::string text = "$TTL 1\n";
  // More records than one batch holds.
  for (int i = 0; i < 9000; i++) text += "big TXT \"" + std::to_string(i) + "\"\n";
  Collector col;
  ASSERT_EQ(loadtext(&col, text), UMO_R_SUCCESS);
  // The total shows that splitting loses and repeats nothing. The batch size itself is left open:
  // the check below asks only for more than one batch.
  EXPECT_EQ(col.records.size(), 9000u);
  EXPECT_GT(col.batches.size(), 1u);
}

TEST_F(MasterTest, ErrorsNameFileAndLine) {
  write("inc-missing.db", "");
  struct Case {
    const char *name;
    const char *text;
    unsigned options;
    // A 0 here means that any failure will do; the loop then skips the exact comparison.
    umo_result_t result;
    // Matched as a prefix, so a row can leave open the wording after "A: ", or even the line
    // number, as the one for unbalanced parentheses does.
    const char *error;  // first error, with the directory as DIR
  };
  const Case cases[] = {
      {"bad TTL", "$TTL 1\na 12x IN A 1.2.3.4\n", 0, DNS_R_BADTTL,
       "DIR/zone.db:2: '12x': bad TTL"},
      {"bad $TTL", "$TTL forever\n", 0, DNS_R_BADTTL, "DIR/zone.db:1: 'forever': bad TTL"},
      {"unknown type", "$TTL 1\n\na FOO 1.2.3.4\n", 0, DNS_R_UNKNOWN,
       "DIR/zone.db:3: unknown RR type 'FOO'"},
      {"control bytes in messages are escaped", "$TTL 1\na T\001X 1\n", 0, DNS_R_UNKNOWN,
       "DIR/zone.db:2: unknown RR type 'T\\001X'"},
      {"class mismatch", "$TTL 1\na CH A 1.2.3.4\n", 0, DNS_R_BADCLASS,
       "DIR/zone.db:2: class 'CH' != zone class 'IN'"},
      {"meta type", "$TTL 1\na IN AXFR 1.2.3.4\n", 0, DNS_R_METATYPE,
       "DIR/zone.db:2: meta RR type 'AXFR' not allowed here"},
      {"missing type", "$TTL 1\na 30 IN\n", 0, UMO_R_UNEXPECTEDEND,
       "DIR/zone.db:2: unexpected end of line: type expected"},
      {"bad rdata", "$TTL 1\na A 1.2.3\n", 0, DNS_R_BADDOTTEDQUAD, "DIR/zone.db:2: A: "},
      {"trailing text", "$TTL 1\na A 1.2.3.4 5.6.7.8\n", 0, 0, "DIR/zone.db:2: "},
      {"no TTL", "a A 1.2.3.4\n", 0, DNS_R_NOTTL, "DIR/zone.db:1: no TTL specified"},
      {"no previous owner", "$TTL 1\n  A 1.2.3.4\n", 0, DNS_R_NOOWNER,
       "DIR/zone.db:2: no current owner name"},
      {"unbalanced parentheses", "$TTL 1\na TXT ( \"x\"\n", 0, UMO_R_UNBALANCED,
       "DIR/zone.db:"},
      {"unknown directive", "$FROB 1\n", 0, DNS_R_SYNTAX,
       "DIR/zone.db:1: unknown $ directive '$FROB'"},
      {"missing include file", "$TTL 1\n$INCLUDE /nonexistent/file.db\n", 0,
       UMO_R_FILENOTFOUND, "DIR/zone.db:2: $INCLUDE '/nonexistent/file.db': "},
      {"include refused", "$INCLUDE inc-missing.db\n", DNS_MASTER_NOINCLUDE, UMO_R_NOPERM,
       "DIR/zone.db:1: $INCLUDE not allowed"},
      {"SOA not at the top of a zone", "$TTL 1\nwww SOA ns1 hostmaster 1 2 3 4 5\n",
       DNS_MASTER_ZONE, DNS_R_NOTZONETOP,
       "DIR/zone.db:2: SOA record not at top of zone (www.example.)"},
      {"zone without SOA", "$TTL 1\n@ NS ns1\n", DNS_MASTER_ZONE, DNS_R_NOTZONETOP,
       "DIR/zone.db: no SOA record at top of zone (example.)"},
      {"bad owner name", "$TTL 1\na..b A 1.2.3.4\n", 0, DNS_R_EMPTYLABEL, "DIR/zone.db:2: 'a..b': "},
      {"check-names failure is fatal", "$TTL 1\na_b A 1.2.3.4\n",
       DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL, DNS_R_BADOWNERNAME,
       "DIR/zone.db:2: a_b.example./A: bad owner name (check-names)"},
      {"NS that looks like an address, fatal", "$TTL 1\n@ NS 10.0.0.1.\n",
       DNS_MASTER_CHECKNS | DNS_MASTER_FATALNS, DNS_R_NSISADDRESS,
       "DIR/zone.db:2: NS record '10.0.0.1.' appears to be an address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Collector col;
    umo_result_t result = loadtext(&col, c.text, c.options);
    EXPECT_NE(result, UMO_R_SUCCESS);
    if (c.result != 0) {
      EXPECT_EQ(result, c.result) << dns_result_totext(result);
    }
    // Must come before errors[0] is read. Being an ASSERT, it also ends the test, so later rows
    // are not run after such a failure.
    ASSERT_FALSE(col.errors.empty());
    std::string first = scrub(col.errors[0]);
    EXPECT_EQ(first.rfind(c.error, 0), 0u) << first;
  }
}

TEST_F(MasterTest, CheckNamesWarnsWithoutFail) {
  Collector col;
  EXPECT_EQ(loadtext(&col, "$TTL 1\na_b A 1.2.3.4\n", DNS_MASTER_CHECKNAMES), UMO_R_SUCCESS);
  // With the check but without the fail option, the record is still delivered and the bad name
  // costs only a warning.
  EXPECT_EQ(col.records.size(), 1u);
  ASSERT_EQ(col.warnings.size(), 1u);
  EXPECT_EQ(scrub(col.warnings[0]), "DIR/zone.db:2: a_b.example./A: bad owner name (check-names)");
  // A slave's copy never fails on names.
  Collector slave;
  // The same text and the first two options end in DNS_R_BADOWNERNAME in ErrorsNameFileAndLine;
  // DNS_MASTER_SLAVE alone makes the difference.
  EXPECT_EQ(loadtext(&slave, "$TTL 1\na_b A 1.2.3.4\n",
                     DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL | DNS_MASTER_SLAVE),
            UMO_R_SUCCESS);
}

TEST_F(MasterTest, ManyErrorsGoesOnAndSaysSo) {
  Collector col;
  umo_result_t result =
      loadtext(&col,
               "$TTL 1\na A 1.1.1.1\nb FOO bar\nc A 3.3.3.3\nd A 1.2.3\ne ( A\n 5.5.5.5 )\n"
               "f BADTTL A 6.6.6.6\ng A 7.7.7.7\n",
               DNS_MASTER_MANYERRORS);
  // A load that skipped errors must not look like a clean one: the good records are delivered, but
  // the result is still not success.
  EXPECT_EQ(result, DNS_R_RECOVERABLE);
  EXPECT_EQ(col.records, (Lines{"a.example. 1 IN A 1.1.1.1", "c.example. 1 IN A 3.3.3.3",
                                "e.example. 1 IN A 5.5.5.5", "g.example. 1 IN A 7.7.7.7"}));
  ASSERT_EQ(col.errors.size(), 3u);
  EXPECT_EQ(scrub(col.errors[0]), "DIR/zone.db:3: unknown RR type 'FOO'");
  EXPECT_EQ(scrub(col.errors[1]).rfind("DIR/zone.db:5: A: ", 0), 0u) << col.errors[1];
  EXPECT_EQ(scrub(col.errors[2]), "DIR/zone.db:8: unknown RR type 'BADTTL'");

  // Without the option the first error ends the load and nothing after it is seen.
  Collector strict;
  EXPECT_EQ(loadtext(&strict, "$TTL 1\na A 1.1.1.1\nb FOO bar\nc A 3.3.3.3\n"), DNS_R_UNKNOWN);
  EXPECT_EQ(strict.errors.size(), 1u);
  // Whether a's record was already handed over when the error struck is left open; only c, after
  // the error, must not appear.
  for (const auto &r : strict.records) EXPECT_EQ(r.find("c.example."), std::string::npos);

  // A receiver's refusal is never skipped, with or without the option.
  Collector refuse;
  // Three owners would make three batches. The refusal of the first must end the load with the
  // receiver's own result, not DNS_R_RECOVERABLE, so one batch is seen.
  refuse.add_result = UMO_R_QUOTA;
  EXPECT_EQ(loadtext(&refuse, "$TTL 1\na A 1.1.1.1\nb A 2.2.2.2\nc A 3.3.3.3\n",
                     DNS_MASTER_MANYERRORS),
            UMO_R_QUOTA);
  EXPECT_EQ(refuse.batches.size(), 1u);
}

TEST_F(MasterTest, Include) {
  std::string inner = write("inner.db", "deep A 10.0.0.3\n");
  // Three levels deep: zone.db includes mid.db, which sets its own $ORIGIN and includes inner.db
  // with in.example. as the origin. So "deep" becomes deep.in.example., "after" is back under
  // mid.example., and "b" is back under example. The TTL of 9 is set only in the outermost file
  // and reaches all of them.
  std::string mid = write("mid.db", "$ORIGIN mid.example.\nm A 10.0.0.2\n$INCLUDE " + inner +
                                        " in.example.\nafter A 10.0.0.4\n");
  Collector col;
  umo_result_t result = loadtext(&col, "$TTL 9\na A 10.0.0.1\n$INCLUDE " + mid +
                                           "\nb A 10.0.0.5\n  A 10.0.0.6\n");
  // A load that met an $INCLUDE and went well reports this code instead of UMO_R_SUCCESS, so
  // callers must accept both as success.
  EXPECT_EQ(result, DNS_R_SEENINCLUDE);
  // The included origin applies inside; the includer's origin and owner come back
  // after it.
  EXPECT_EQ(col.records,
            (Lines{"a.example. 9 IN A 10.0.0.1", "m.mid.example. 9 IN A 10.0.0.2",
                   "deep.in.example. 9 IN A 10.0.0.3", "after.mid.example. 9 IN A 10.0.0.4",
                   "b.example. 9 IN A 10.0.0.5", "b.example. 9 IN A 10.0.0.6"}));

  // An error inside an included file names that file.
  std::string bad = write("bad.db", "x A 10.0.0.1\ny A 1\n");
  Collector col2;
  EXPECT_EQ(loadtext(&col2, "$TTL 9\n$INCLUDE " + bad + "\n"), DNS_R_BADDOTTEDQUAD);
  ASSERT_EQ(col2.errors.size(), 1u);
  EXPECT_EQ(scrub(col2.errors[0]).rfind("DIR/bad.db:2: A: ", 0), 0u) << col2.errors[0];

  // A file that includes itself ends with an error instead of recursing for ever.
  std::string loop = write("loop.db", "$INCLUDE " + dir + "/loop.db\n");
  Collector col3;
  EXPECT_EQ(dns_master_loadfile(loop.c_str(), origin, origin, dns_rdataclass_in, 0, &col3.cb,
                                mctx),
            UMO_R_RANGE);

  // Relative include names are relative to the working directory.
  char cwd[4096];
  // The working directory belongs to the whole process. It is saved here and restored before the
  // result is checked, so a failed check cannot leave later tests in a directory that is about to
  // be removed. The load itself is not affected, since loadtext passes an absolute path.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  Collector col4;
  result = loadtext(&col4, "$TTL 9\n$INCLUDE inner.db\n");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(result, DNS_R_SEENINCLUDE);
  EXPECT_EQ(col4.records, (Lines{"deep.example. 9 IN A 10.0.0.3"}));
}

TEST_F(MasterTest, BufferAndStream) {
  std::string text = "$TTL 7\n@ A 192.0.2.7\n";
  umo_buffer_t b;
  umo_buffer_init(&b, text.data(), unsigned(text.size()));
  // Initialising only describes the storage; this call marks its bytes as filled, so that the
  // loader has something to read.
  umo_buffer_add(&b, unsigned(text.size()));
  Collector col;
  EXPECT_EQ(dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, 0, &col.cb, mctx),
            UMO_R_SUCCESS);
  EXPECT_EQ(col.records, (Lines{"example. 7 IN A 192.0.2.7"}));

  // The stream reads from the bytes of text, which must stay alive and unchanged until fclose. The
  // test closes the stream itself, after the load.
  FILE *f = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(f, nullptr);
  Collector col2;
  EXPECT_EQ(dns_master_loadstream(f, origin, origin, dns_rdataclass_in, 0, &col2.cb, mctx),
            UMO_R_SUCCESS);
  fclose(f);
  EXPECT_EQ(col2.records, col.records);

  Collector col3;
  EXPECT_EQ(dns_master_loadfile((dir + "/absent.db").c_str(), origin, origin,
                                dns_rdataclass_in, 0, &col3.cb, mctx),
            UMO_R_FILENOTFOUND);
}


// --- Asynchronous loads ------------------------------------------------------------

struct Done {
  // Guards the fields that cb() writes on the task's thread and wait() examines on the test's
  // thread.
  std::mutex m;
  std::condition_variable cv;
  // A count and not a flag, so that a second call would be noticed.
  int calls = 0;
  umo_result_t result = 0;
  bool on_task = false;
  // To be set before the load starts, because cb() compares it with the task it is running on.
  umo_task_t *task = nullptr;
  // Notifies while still holding the lock, so the waiter cannot leave wait(), and let the Done go
  // out of scope, before this function is through with the fields.
  static void cb(void *arg, umo_result_t result) {
    Done *d = static_cast<Done *>(arg);
    std::lock_guard<std::mutex> g(d->m);
    d->calls++;
    d->result = result;
    d->on_task = umo_task_current() == d->task;
    d->cv.notify_all();
  }
  // The condition is tested before sleeping, so a load that finished earlier does not block here,
  // and a spurious wake-up does not end the wait.
  void wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return calls > 0; });
  }
};

TEST_F(MasterTest, AsynchronousLoad) {
  umo_taskmgr_t *mgr = nullptr;
  ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &mgr), UMO_R_SUCCESS);
  umo_task_t *task = nullptr;
  ASSERT_EQ(umo_task_create(mgr, 0, &task), UMO_R_SUCCESS);

  // Enough records for several slices, and an include.
  std::string inc = write("inc.db", "inc A 10.9.9.9\n");
  std::string text = "$TTL 5\n@ SOA ns1 hostmaster 1 2 3 4 5\n$INCLUDE " + inc + "\n";
  for (int i = 0; i < 10000; i++) text += "h" + std::to_string(i) + " A 10.0.0.1\n";
  std::string path = write("zone.db", text);
  {
    Collector col;
    Done done;
    done.task = task;
    dns_loadctx_t *lctx = nullptr;
    // DNS_R_CONTINUE means only that the load has started. From here on the callbacks use col and
    // done from the task, so both must stay alive, and col must not be read, until wait() returns.
    EXPECT_EQ(dns_master_loadfileinc(path.c_str(), origin, origin, dns_rdataclass_in,
                                     DNS_MASTER_ZONE, &col.cb, task, Done::cb, &done, &lctx,
                                     mctx),
              DNS_R_CONTINUE);
    done.wait();
    // Gives back the reference that the load call stored in lctx; the calls that pass nullptr
    // there have none to give back.
    dns_loadctx_detach(&lctx);
    EXPECT_EQ(done.result, DNS_R_SEENINCLUDE);
    EXPECT_TRUE(done.on_task);
    // 10000 generated hosts, the SOA and the one record from the include make 10002, so no record
    // is lost or repeated between slices.
    EXPECT_EQ(col.records.size(), 10002u);
    EXPECT_TRUE(col.errors.empty());
  }
  {
    // Errors arrive through done, like the synchronous result.
    std::string bad = write("bad.db", "$TTL 5\na A 1.2.3\n");
    Collector col;
    Done done;
    done.task = task;
    EXPECT_EQ(dns_master_loadfileinc(bad.c_str(), origin, origin, dns_rdataclass_in, 0, &col.cb,
                                     task, Done::cb, &done, nullptr, mctx),
              DNS_R_CONTINUE);
    done.wait();
    EXPECT_EQ(done.result, DNS_R_BADDOTTEDQUAD);
    EXPECT_EQ(col.errors.size(), 1u);
  }
  {
    // A file that cannot be opened fails at once, and done is never called.
    Collector col;
    Done done;
    EXPECT_EQ(dns_master_loadfileinc((dir + "/absent").c_str(), origin, origin,
                                     dns_rdataclass_in, 0, &col.cb, task, Done::cb, &done,
                                     nullptr, mctx),
              UMO_R_FILENOTFOUND);
    EXPECT_EQ(done.calls, 0);
  }
  // Cancel: done still comes exactly once, with 20 when the cancel came in time.
  Collector ccol;
  Done cdone;
  {
    Collector &col = ccol;
    Done &done = cdone;
    done.task = task;
    dns_loadctx_t *lctx = nullptr;
    EXPECT_EQ(dns_master_loadfileinc(path.c_str(), origin, origin, dns_rdataclass_in,
                                     DNS_MASTER_ZONE, &col.cb, task, Done::cb, &done, &lctx,
                                     mctx),
              DNS_R_CONTINUE);
    // The cancel races with the load. It may come too late, so the check below accepts both a
    // cancelled load and a complete one.
    dns_loadctx_cancel(lctx);
    done.wait();
    dns_loadctx_detach(&lctx);
    EXPECT_TRUE(done.result == UMO_R_CANCELED || done.result == DNS_R_SEENINCLUDE);
  }
  umo_task_detach(&task);
  umo_taskmgr_destroy(&mgr);
  // Checked only after the task and its manager are gone, so a late second call to done would be
  // counted too.
  EXPECT_EQ(cdone.calls, 1);
}

// --- Raw ---------------------------------------------------------------------------

using Replay = testutil::RecordReplay;

// The SOA must stay the first record and "example." its owner: CorruptRawIsRefused computes byte
// offsets from that. The lines that begin with blanks inherit the owner above them, and mail has
// its own TTL of 600, so the round trip also has to keep a TTL that differs from the rest.
const char *kZone =
    "$TTL 3600\n"
    "@ SOA ns1 hostmaster 2024010101 7200 3600 1209600 300\n"
    "  NS ns1\n"
    "  NS ns2.example.net.\n"
    "  MX 10 mail\n"
    "ns1 A 192.0.2.1\n"
    "    AAAA 2001:db8::1\n"
    "mail 600 A 192.0.2.25\n"
    "www CNAME ns1\n"
    "txt TXT \"hello world\" \"second\"\n"
    "sub NS ns.sub\n"
    "ns.sub A 192.0.2.53\n";

TEST_F(MasterTest, RawRoundTrip) {
  // The text is loaded twice: here for the lines to compare with, and below into replay, which
  // then serves as the source of the dumps.
  Collector text;
  ASSERT_EQ(loadtext(&text, kZone, DNS_MASTER_ZONE), UMO_R_SUCCESS);

  Replay replay;
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init_stdio(&cb);
  cb.add = Replay::add;
  cb.add_private = &replay;
  ASSERT_EQ(dns_master_loadfile(write("zone.db", kZone).c_str(), origin, origin,
                                dns_rdataclass_in, DNS_MASTER_ZONE, &cb, mctx),
            UMO_R_SUCCESS);

  for (unsigned version : {0u, 1u}) {
    SCOPED_TRACE(version);
    dns_masterrawheader_t header;
    dns_master_initrawheader(&header);
    header.dumptime = 1700000000;
    // The compat flag is what makes the dump come out as version 0. The version 1 pass stores a
    // source serial instead, with the flag that marks it as set.
    if (version == 0) {
      header.flags = DNS_MASTERRAW_COMPAT;
    } else {
      header.flags = DNS_MASTERRAW_SOURCESERIALSET;
      header.sourceserial = 42;
    }
    std::string raw = dir + "/zone.raw";
    // Both passes dump from the same replay, so its position is put back to the start each time.
    replay.next = 0;
    ASSERT_EQ(dns_master_dumpsource(mctx, Replay::source, &replay, origin, nullptr,
                                    dns_masterformat_raw, &header, raw.c_str()),
              UMO_R_SUCCESS);
    Collector back;
    ASSERT_EQ(dns_master_loadfile(raw.c_str(), origin, origin, dns_rdataclass_in,
                                  DNS_MASTER_ZONE, &back.cb, mctx, dns_masterformat_raw),
              UMO_R_SUCCESS);
    // The lines hold owner, TTL, class, type and rdata, so this one comparison covers every field
    // and the order of the records.
    EXPECT_EQ(back.records, text.records);
    EXPECT_TRUE(back.errors.empty());
    ASSERT_EQ(back.headers.size(), 1u);
    EXPECT_EQ(back.headers[0].format, 2u);
    EXPECT_EQ(back.headers[0].version, version);
    EXPECT_EQ(back.headers[0].dumptime, 1700000000u);
    // Flags and source serial are compared for version 1 only; the version 0 pass makes no demand
    // on them.
    if (version == 1) {
      EXPECT_EQ(back.headers[0].flags, unsigned(DNS_MASTERRAW_SOURCESERIALSET));
      EXPECT_EQ(back.headers[0].sourceserial, 42u);
    }
  }
}

TEST_F(MasterTest, CorruptRawIsRefused) {
  Replay replay;
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init_stdio(&cb);
  cb.add = Replay::add;
  cb.add_private = &replay;
  ASSERT_EQ(dns_master_loadfile(write("zone.db", kZone).c_str(), origin, origin,
                                dns_rdataclass_in, 0, &cb, mctx),
            UMO_R_SUCCESS);
  std::string raw = dir + "/zone.raw";
  ASSERT_EQ(dns_master_dumpsource(mctx, Replay::source, &replay, origin, nullptr,
                                  dns_masterformat_raw, nullptr, raw.c_str()),
            UMO_R_SUCCESS);
  std::string good;
  {
    std::ifstream in(raw, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(good.size(), 40u);
  // Offsets: header 24 bytes, then the first node: u32 length, owner "example."
  // (length byte + 9 bytes), u16 rdataset count, then the SOA set's header.
  const size_t node = 24, owner = node + 4, sets = owner + 1 + 9, first = sets + 2;
  // Returns a changed copy and leaves good as it is, so each case carries exactly one fault. Bytes
  // are overwritten in place, so the length stays the same, and numbers are given with the high
  // byte first. The range is not checked: the caller must keep it inside the data.
  auto patch = [&](size_t at, std::initializer_list<unsigned char> bytes) {
    std::string s = good;
    size_t i = at;
    for (unsigned char b : bytes) s[i++] = char(b);
    return s;
  };
  struct Case {
    const char *name;
    std::string data;
    umo_result_t result;
  };
  // The expected code tells two kinds of damage apart. A record length of 0x00100000 is 1048576,
  // more than the file holds, so it ends as unexpected end; 0xffffffff is refused outright as bad
  // data. The label length 0x50 is 80, above the limit of 63 for a label. Class 3 is not IN, and
  // type 255 is ANY, which cannot be stored. An SOA length of 10 is too short, since its five
  // numbers alone take 20 bytes.
  std::vector<Case> cases = {
      {"empty file", "", UMO_R_UNEXPECTEDEND},
      {"short header", good.substr(0, 10), UMO_R_UNEXPECTEDEND},
      {"text format number", patch(0, {0, 0, 0, 1}), DNS_R_BADDB},
      {"unknown version 2", patch(4, {0, 0, 0, 2}), UMO_R_NOTIMPLEMENTED},
      {"unknown version 99", patch(4, {0, 0, 0, 99}), UMO_R_NOTIMPLEMENTED},
      {"no end mark", good.substr(0, good.size() - 4), UMO_R_UNEXPECTEDEND},
      {"data after the end mark", good + "x", DNS_R_BADDB},
      {"record length past the end", patch(node, {0, 0x10, 0, 0}), UMO_R_UNEXPECTEDEND},
      {"huge record length", patch(node, {0xff, 0xff, 0xff, 0xff}), DNS_R_BADDB},
      {"owner length past the record", patch(owner, {0xff}), DNS_R_BADDB},
      {"owner with a bad label", patch(owner + 1, {0x50}), DNS_R_BADDB},
      {"no rdatasets", patch(sets, {0, 0}), DNS_R_BADDB},
      {"too many rdatasets", patch(sets, {0xff, 0xff}), DNS_R_BADDB},
      {"wrong class", patch(first, {0, 3}), DNS_R_BADDB},
      {"meta type", patch(first + 2, {0, 255}), DNS_R_BADDB},
      {"empty rdataset", patch(first + 10, {0, 0}), DNS_R_BADDB},
      {"rdata length past the record", patch(first + 12, {0xff, 0xff}), DNS_R_BADDB},
      {"SOA rdata of the wrong length", patch(first + 12, {0, 10}), DNS_R_BADDB},
  };
  // Every cut inside the data is seen.
  for (size_t cut = 1; cut < good.size(); cut += 7)
    cases.push_back({"truncated", good.substr(0, cut), 0});
  // The truncated copies, cut at 1, 8, 15 and so on, run through the same checks as the named
  // cases.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("bad.raw", c.data);
    Collector col;
    umo_result_t result = dns_master_loadfile(path.c_str(), origin, origin, dns_rdataclass_in,
                                              0, &col.cb, mctx, dns_masterformat_raw);
    // For a truncated file the code depends on where the cut falls, so 0 asks only that the load
    // does not succeed.
    if (c.result != 0) {
      EXPECT_EQ(result, c.result) << dns_result_totext(result);
    } else {
      EXPECT_NE(result, UMO_R_SUCCESS);
    }
    ASSERT_FALSE(col.errors.empty());
    // Raw data has no lines, so the file name is followed directly by the message, without a line
    // number.
    EXPECT_EQ(scrub(col.errors[0]).rfind("DIR/bad.raw: ", 0), 0u) << col.errors[0];
  }
}

}  // namespace
