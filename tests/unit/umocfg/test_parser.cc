// The parser engine: error messages with file and line, recovery that reports
// every independent error, warnings for retired options, include files,
// missing files, the clause callback, case-insensitive names, the accessors on
// a parsed sample, tree lifetime, reuse of a parser, secrets left out of the
// printed text, and arbitrary input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/result.h>
#include <umo/sockaddr.h>

#include <dns/result.h>

#include <umocfg/cfg.h>
#include <umocfg/grammar.h>
#include <umocfg/log.h>
#include <umocfg/namedconf.h>

namespace {

// Every test gets its own memory context, log context, parser and scratch directory. A test leaves
// whatever it still holds in obj and parser for TearDown to free, and sets up nothing global
// except where it switches the default log context itself.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_create(mctx, &lctx, nullptr), UMO_R_SUCCESS);
    cfg_log_init(lctx);
    umo_logconfig_t *c = nullptr;
    ASSERT_EQ(umo_logconfig_create(lctx, &c), UMO_R_SUCCESS);
    ASSERT_EQ(umo_logconfig_use(lctx, c), UMO_R_SUCCESS);
    logfile = tmpfile();
    ASSERT_NE(logfile, nullptr);
    // The channel writes to an open stream. Its flags ask for category, module and level but no
    // time stamp, so the tests can compare whole log lines as exact strings such as "config:
    // parser: error: none:1: ...".
    umo_logdestination_t d = {};
    d.file.stream = logfile;
    d.file.versions = UMO_LOG_ROLLNEVER;
    ASSERT_EQ(umo_log_createchannel(c, "capture", UMO_LOG_TOFILEDESC, UMO_LOG_INFO, &d,
                                    UMO_LOG_PRINTCATEGORY | UMO_LOG_PRINTMODULE | UMO_LOG_PRINTLEVEL),
              UMO_R_SUCCESS);
    // No category or module is named, so this one channel catches both the parser's own messages
    // ("config: parser:") and those of cfg_obj_log ("config: config:").
    ASSERT_EQ(umo_log_usechannel(c, "capture", nullptr, nullptr), UMO_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx, lctx, &parser), UMO_R_SUCCESS);
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a string literal.
    char tmpl[] = "/tmp/cfgtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The order matters. The tree goes first because its destroy call is handed the parser, the log
  // context goes before the stream its channel writes to, and the memory context goes last, once
  // its use count can be checked. A test that has already destroyed obj or parser leaves the
  // pointer null, and the guards skip it.
  void TearDown() override {
    if (obj != nullptr) cfg_obj_destroy(parser, &obj);
    if (parser != nullptr) cfg_parser_destroy(&parser);
    umo_log_destroy(&lctx);
    fclose(logfile);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);  // every tree, parser and lexer was freed
    umo_mem_destroy(&mctx);
  }

  // Each call drops the previous tree and empties the log, so pointers taken from the old obj must
  // not be used afterwards, and log() then shows this parse alone. The buffer is given the text by
  // pointer and length, so a NUL byte inside it does not end the input. Input read this way has no
  // file, and messages name it "none". Tests that call cfg_parse_file directly get neither the
  // cleanup nor the cleared log.
  umo_result_t parse(const std::string &text, const cfg_type_t *type = &cfg_type_tarndconf) {
    if (obj != nullptr) cfg_obj_destroy(parser, &obj);
    clearlog();
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    umo_buffer_add(&b, (unsigned int)text.size());
    return cfg_parse_buffer(parser, &b, type, &obj);
  }
  // Reading does not empty the capture: messages add up until clearlog(). The loop runs until end
  // of file, which leaves the stream at its end and, by the C rules for update streams, lets the
  // next log write follow without another seek.
  std::string log() {
    fflush(logfile);
    rewind(logfile);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), logfile)) > 0) s.append(buf, n);
    return s;
  }
  // The flush comes first so that bytes still held by stdio are not written after the truncation.
  // The rewind is needed because ftruncate does not move the position; the next message would
  // otherwise land at the old offset behind a run of NUL bytes.
  void clearlog() {
    fflush(logfile);
    if (ftruncate(fileno(logfile), 0) != 0) FAIL();
    rewind(logfile);
  }
  // The printer hands over its text with an explicit length, so the piece is added by count and no
  // terminating NUL is relied on.
  static void append(void *closure, const char *text, int len) {
    static_cast<std::string *>(closure)->append(text, size_t(len));
  }
  static std::string print(const cfg_obj_t *o, unsigned int flags = 0) {
    std::string s;
    cfg_printx(o, flags, append, &s);
    return s;
  }
  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before the path is returned. An existing file is truncated, which IncludeFiles uses to
  // replace middle.conf.
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // The name is added to the failure text because gtest would report this same line for every
  // caller. A clause that may be repeated, such as zone or key, yields a list even when it occurs
  // once, so callers go on with cfg_list_first and cfg_listelt_value.
  const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *v = nullptr;
    EXPECT_EQ(cfg_map_get(map, name, &v), UMO_R_SUCCESS) << name;
    return v;
  }

  umo_mem_t *mctx = nullptr;
  umo_log_t *lctx = nullptr;
  FILE *logfile = nullptr;
  cfg_parser_t *parser = nullptr;
  // The tree of the latest parse, or null after a failed one. What get() and the list and tuple
  // accessors return belongs to this tree and is gone with it, unless a reference was attached.
  cfg_obj_t *obj = nullptr;
  std::string dir;
};

// Every error is logged as "file:line: message" under category config, module
// parser; the parse fails with the syntax result; the last error is kept.
TEST_F(ParserTest, ErrorMessages) {
  // The log member holds the complete expected capture, so a case also fails when the parser adds
  // a follow-up message.
  struct Case {
    const char *text;
    const char *log;
  };
  const Case cases[] = {
      {"options { foo 1; };", "config: parser: error: none:1: unknown option 'foo'\n"},
      {"options {\n\tdirectory \"/tmp\"\n\trecursion no;\n};",
       "config: parser: error: none:3: missing ';' before 'recursion'\n"},
      {"options { notify-source 192.0.2.x; };",
       "config: parser: error: none:1: expected IPv4 address near '192.0.2.x'\n"},
      {"options { port 53;\n port 54; };",
       "config: parser: error: none:2: 'port' redefined (first defined at none:1)\n"},
      {"zone \"a\" { type bogus; };",
       "config: parser: error: none:1: expected master|slave|stub|static-stub|hint|forward|"
       "delegation-only|redirect near 'bogus'\n"},
      {"options { port 53;", "config: parser: error: none:1: missing '}' before end of file\n"},
      {"options { directory \"x; };", "config: parser: error: none:1: unbalanced quotes\n"},
      {"acl a { 10.1.2.3/8; };",
       "config: parser: error: none:1: '10.1.2.3/8': address/prefix length mismatch\n"},
      {"acl a { 10/33; };", "config: parser: error: none:1: invalid prefix length near '33'\n"},
      {"acl a { 10; };",
       "config: parser: error: none:1: expected '/' and a prefix length after '10' before ';'\n"},
      {"options { port 99999999999; };",
       "config: parser: error: none:1: integer out of range near '99999999999'\n"},
      {"options { recursion maybe; };",
       "config: parser: error: none:1: expected boolean near 'maybe'\n"},
      {"options { max-cache-size 10x; };",
       "config: parser: error: none:1: expected size near '10x'\n"},
      {"options { notify-source 192.0.2.1 port 70000; };",
       "config: parser: error: none:1: port out of range near '70000'\n"},
      {"options { directory foo; };",
       "config: parser: error: none:1: expected quoted string near 'foo'\n"},
      {"};", "config: parser: error: none:1: unexpected '}' near '}'\n"},
      {"\"options\" { };",
       "config: parser: error: none:1: expected option name near 'options'\n"},
      {"options { listen-on { 10.0.0.1 }; };",
       "config: parser: error: none:1: missing ';' before '}'\n"},
      {"key k { secret \"x\" }", "config: parser: error: none:1: missing ';' before '}'\n"
                                 "config: parser: error: none:1: missing ';' before end of file\n"},
      {"options { /* never closed", "config: parser: error: none:1: unexpected end of input\n"},
      {"logging { channel c { severity loud; }; };",
       "config: parser: error: none:1: expected critical|error|warning|notice|info|dynamic|debug "
       "near 'loud'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), DNS_R_SYNTAX);
    EXPECT_EQ(obj, nullptr);
    // The search below runs from the end, since the key case logs two errors and only the second
    // is kept as the last one. Looking for "error: " with its colon and space also passes over the
    // word in the list "critical|error|warning", and 7 is the length of that text.
    std::string got = log();
    EXPECT_EQ(got, c.log);
    // The last error, without the log line's prefix and newline.
    std::string last = got.substr(got.rfind("error: ") + 7);
    last.pop_back();
    EXPECT_STREQ(cfg_parser_lasterror(parser), last.c_str());
  }
}

// After an error the parser skips to the end of the broken statement and goes
// on, so independent errors are all reported, each with its own line.
TEST_F(ParserTest, EveryErrorIsReported) {
  const char *text =
      "options {\n"
      "\tbogus-one yes;\n"                    // 2
      "\tlisten-on { 1.2.3.4; 5.6.7.8 }; \n"  // 3
      "\trecursion yes;\n"
      "\tport seventy;\n"                      // 5
      "};\n"
      "zone \"a\" {\n"
      "\ttype master;\n"
      "\tfile \"a\"\n"                        // 9 (missing ';' seen on 10)
      "\tbogus-two { { { } } };\n"             // 10
      "};\n"
      "bogus-three;\n"                         // 12
      "view \"v\" { zone \"b\" { type slave; masters { 1.2.3.4 port x; }; }; };\n";  // 13
  EXPECT_EQ(parse(text), DNS_R_SYNTAX);
  EXPECT_EQ(log(),
            "config: parser: error: none:2: unknown option 'bogus-one'\n"
            "config: parser: error: none:3: missing ';' before '}'\n"
            "config: parser: error: none:5: expected integer near 'seventy'\n"
            "config: parser: error: none:10: missing ';' before 'bogus-two'\n"
            "config: parser: error: none:10: unknown option 'bogus-two'\n"
            "config: parser: error: none:12: unknown option 'bogus-three'\n"
            "config: parser: error: none:13: expected port near 'x'\n");
  EXPECT_EQ(cfg_parser_errorcount(parser), 7u);
}

// Retired options are warned about; obsolete and not-implemented ones are
// dropped, deprecated ones kept. The parse itself succeeds.
TEST_F(ParserTest, RetiredOptionsWarn) {
  // The first text uses the real grammar, where the two dropped options inside the block are
  // followed by one that is kept, so it also shows that a dropped option's value is read to its
  // end.
  ASSERT_EQ(parse("options {\n allow-v6-synthesis { any; };\n topology { any; };\n port 53;\n};\n"
                  "zone \"z\" { type master; file \"z\"; ixfr-base \"x\"; };\n"),
            UMO_R_SUCCESS);
  EXPECT_EQ(log(),
            "config: parser: warning: none:2: option 'allow-v6-synthesis' is obsolete\n"
            "config: parser: warning: none:3: option 'topology' is not implemented\n"
            "config: parser: warning: none:6: option 'ixfr-base' is obsolete\n");
  EXPECT_EQ(cfg_parser_warningcount(parser), 3u);
  EXPECT_EQ(cfg_parser_errorcount(parser), 0u);
  const cfg_obj_t *options = get(obj, "options");
  const cfg_obj_t *v = nullptr;
  EXPECT_EQ(cfg_map_get(options, "allow-v6-synthesis", &v), UMO_R_NOTFOUND);
  EXPECT_EQ(cfg_map_get(options, "topology", &v), UMO_R_NOTFOUND);
  EXPECT_EQ(print(options), "{\n\tport 53;\n}");

  // The other flags, on a grammar of the test's own.
  static const cfg_clausedef_t clauses[] = {
      {"old", &cfg_type_uint32, CFG_CLAUSEFLAG_DEPRECATED},
      {"missing", &cfg_type_uint32, CFG_CLAUSEFLAG_NOTCONFIGURED},
      {"later", &cfg_type_uint32, CFG_CLAUSEFLAG_NYI},
      {nullptr, nullptr, 0},
  };
  // A map's clauses come as a list of sets. Each set ends with an entry whose name is null, and
  // the list of sets ends with a null pointer. These tables are static because obj, built from
  // them, is freed only in TearDown, after the test body has returned.
  static const cfg_clausedef_t *const sets[] = {clauses, nullptr};
  static const cfg_mapdef_t def = {sets, nullptr};
  // This type parses a bare map body, so the text below consists of clauses without enclosing
  // braces.
  static const cfg_type_t type = {"test", cfg_parse_mapbody, cfg_print_mapbody, cfg_rep_map, &def, 0};
  ASSERT_EQ(parse("old 1; missing 2; later 3;", &type), UMO_R_SUCCESS);
  EXPECT_EQ(log(),
            "config: parser: warning: none:1: option 'old' is deprecated\n"
            "config: parser: warning: none:1: option 'missing' was not enabled at compile time\n"
            "config: parser: warning: none:1: option 'later' is not implemented yet\n");
  EXPECT_EQ(cfg_obj_asuint32(get(obj, "old")), 1u);
  EXPECT_EQ(cfg_map_get(obj, "missing", &v), UMO_R_NOTFOUND);
  EXPECT_EQ(cfg_map_get(obj, "later", &v), UMO_R_NOTFOUND);
}

// An included file is read as if its clauses stood in place of the include, so the enclosing block
// decides which are allowed, while each object keeps the file and line it was really read from.
TEST_F(ParserTest, IncludeFiles) {
  std::string inner = write("inner.conf", "zone \"inner\" {\n\ttype master;\n\tfile \"i\";\n};\n");
  std::string middle = write("middle.conf", "// middle\nport 5300;\ninclude \"" + inner + "\";\n");
  std::string main = write("main.conf", "options {\n\tinclude \"" + middle +
                                            "\";\n\trecursion no;\n};\n"
                                            "include \"" + inner + "\";\n");
  // The include inside options brings in an option and (wrongly placed) a zone.
  ASSERT_EQ(cfg_parse_file(parser, main.c_str(), &cfg_type_tarndconf, &obj), DNS_R_SYNTAX);
  // There is one error although main.conf brings in inner.conf twice, by way of middle.conf inside
  // options and directly at the top. The zone is wrong only in the first place. Reading a file
  // again is no loop once its earlier reading has ended.
  EXPECT_EQ(log(), "config: parser: error: " + inner + ":1: unknown option 'zone'\n");

  // main.conf stays as it is. Only the nested include with the misplaced zone goes away, so the
  // same top file now parses.
  write("middle.conf", "# middle\nport 5300;\n");
  clearlog();
  ASSERT_EQ(cfg_parse_file(parser, main.c_str(), &cfg_type_tarndconf, &obj), UMO_R_SUCCESS);
  EXPECT_EQ(log(), "");
  const cfg_obj_t *options = get(obj, "options");
  const cfg_obj_t *port = get(options, "port");
  EXPECT_EQ(cfg_obj_asuint32(port), 5300u);
  EXPECT_STREQ(cfg_obj_file(port), middle.c_str());
  EXPECT_EQ(cfg_obj_line(port), 2u);
  const cfg_obj_t *recursion = get(options, "recursion");
  EXPECT_STREQ(cfg_obj_file(recursion), main.c_str());
  EXPECT_EQ(cfg_obj_line(recursion), 3u);
  const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(get(obj, "zone")));
  EXPECT_STREQ(cfg_obj_file(zone), inner.c_str());
  EXPECT_EQ(cfg_obj_line(zone), 1u);
  // Printing gives the expanded text.
  EXPECT_EQ(print(obj),
            "options {\n\tport 5300;\n\trecursion no;\n};\n"
            "zone \"inner\" {\n\ttype master;\n\tfile \"i\";\n};\n");
  // The next parses call cfg_parse_file directly, without the helper that would drop the old tree
  // first.
  cfg_obj_destroy(parser, &obj);

  // A missing include, an include of itself, and includes nested too deep.
  std::string bad = write("bad.conf", "options { port 1; };\ninclude \"" + dir + "/none.conf\";\n");
  clearlog();
  EXPECT_EQ(cfg_parse_file(parser, bad.c_str(), &cfg_type_tarndconf, &obj), DNS_R_SYNTAX);
  // An include that cannot be opened is an error at the include statement and gives the syntax
  // result. A missing top file, as in MissingFile, gives the file-not-found result and a message
  // without a place.
  EXPECT_EQ(log(), "config: parser: error: " + bad + ":2: open: " + dir +
                       "/none.conf: file not found\n");
  std::string loop = dir + "/loop.conf";
  write("loop.conf", "include \"" + loop + "\";\n");
  clearlog();
  EXPECT_EQ(cfg_parse_file(parser, loop.c_str(), &cfg_type_tarndconf, &obj), DNS_R_SYNTAX);
  EXPECT_EQ(log(), "config: parser: error: " + loop + ":1: include loop: '" + loop +
                       "' is already being read\n");
  // Builds a chain in which deep0.conf includes deep1.conf and so on up to deep20.conf, which is
  // valid. Nothing but the depth can therefore make the parse fail.
  for (int i = 0; i < 20; i++)
    write("deep" + std::to_string(i) + ".conf",
          "include \"" + dir + "/deep" + std::to_string(i + 1) + ".conf\";\n");
  write("deep20.conf", "options { };\n");
  clearlog();
  EXPECT_EQ(cfg_parse_file(parser, (dir + "/deep0.conf").c_str(), &cfg_type_tarndconf, &obj),
            DNS_R_SYNTAX);
  // The refusal comes when deep16.conf asks for deep17.conf: the files 0 to 16, the top file and
  // 16 nested ones, are open at that point. Changing the parser's depth limit means changing both
  // names here.
  EXPECT_NE(log().find("deep16.conf:1: include files nested too deeply at '" + dir +
                       "/deep17.conf'"),
            std::string::npos)
      << log();
  EXPECT_EQ(obj, nullptr);
}

TEST_F(ParserTest, MissingFile) {
  std::string path = dir + "/absent.conf";
  EXPECT_EQ(cfg_parse_file(parser, path.c_str(), &cfg_type_tarndconf, &obj), UMO_R_FILENOTFOUND);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(log(), "config: parser: error: open: " + path + ": file not found\n");
}

// Shared between a test and record_clause through the callback's untyped argument: seen collects
// the calls, and result is what the callback will answer.
struct CallbackLog {
  std::vector<std::string> seen;
  umo_result_t result = UMO_R_SUCCESS;
};

// Reads the value as a string, so it suits only clauses with string values. On a failing result it
// logs through a null log context, which reaches the capture only while the test has set its own
// context as the default.
umo_result_t record_clause(const char *clausename, const cfg_obj_t *obj, void *arg) {
  auto *cb = static_cast<CallbackLog *>(arg);
  cb->seen.push_back(std::string(clausename) + "=" + cfg_obj_asstring(obj));
  if (cb->result != UMO_R_SUCCESS) cfg_obj_log(obj, nullptr, UMO_LOG_ERROR, "refused");
  return cb->result;
}

// The callback runs for the directory clause while parsing, before the
// clauses after it; its failure fails the parse.
TEST_F(ParserTest, DirectoryCallback) {
  CallbackLog cb;
  // The parser is given a pointer to a local variable, so the callback is removed again at the end
  // of the test, before cb goes out of scope.
  cfg_parser_setcallback(parser, record_clause, &cb);
  const char *text = "options {\n port 53;\n directory \"/var/x\";\n};\n";
  ASSERT_EQ(parse(text), UMO_R_SUCCESS);
  // The port clause comes first in the text and leaves no entry, so the callback is not run for
  // every clause.
  EXPECT_EQ(cb.seen, std::vector<std::string>{"directory=/var/x"});
  cfg_obj_destroy(parser, &obj);

  cb.seen.clear();
  cb.result = UMO_R_FILENOTFOUND;
  // record_clause logs without a context of its own. The default is set for this one parse and
  // reset right after it, so that it does not outlive lctx, which TearDown destroys.
  umo_log_setcontext(lctx);
  EXPECT_EQ(parse(text), DNS_R_SYNTAX);
  umo_log_setcontext(nullptr);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(cb.seen.size(), 1u);
  // The log holds only the callback's own message. The parser's error for the failed clause can be
  // read from cfg_parser_lasterror but is not logged as well.
  EXPECT_EQ(log(), "config: config: error: none:3: refused\n");
  EXPECT_STREQ(cfg_parser_lasterror(parser), "none:3: directory: file not found");
  cfg_parser_setcallback(parser, nullptr, nullptr);
}

// Clause names match in any case, both in the text and in cfg_map_get. Keywords come back in the
// grammar's spelling, so "Master" is read as "master", but the zone class keeps the spelling of
// the input: "IN" here and "in" in Accessors.
TEST_F(ParserTest, NamesIgnoreCase) {
  ASSERT_EQ(parse("OPTIONS { Directory \"x\"; RECURSION No; Check-Names Master WARN; };\n"
                  "Zone \"a\" IN { TYPE Master; FILE \"f\"; Notify EXPLICIT; };\n"
                  "KEY k { Algorithm hmac-md5; SECRET \"c2VjcmV0\"; };\n"),
            UMO_R_SUCCESS);
  const cfg_obj_t *options = get(obj, "options");
  EXPECT_STREQ(cfg_obj_asstring(get(options, "DIRECTORY")), "x");
  EXPECT_FALSE(cfg_obj_asboolean(get(options, "recursion")));
  const cfg_obj_t *cn = cfg_listelt_value(cfg_list_first(get(options, "check-names")));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(cn, "type")), "master");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(cn, "mode")), "warn");
  const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(get(obj, "Zone")));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(zone, "class")), "IN");
  const cfg_obj_t *zopts = cfg_tuple_get(zone, "options");
  const cfg_obj_t *type = get(zopts, "type");
  EXPECT_TRUE(cfg_obj_iskeyword(type));
  EXPECT_STREQ(cfg_obj_askeyword(type), "master");
  EXPECT_STREQ(cfg_obj_asstring(get(zopts, "notify")), "explicit");
  EXPECT_STREQ(cfg_obj_asstring(get(cfg_listelt_value(cfg_list_first(get(obj, "key"))),
                                    "algorithm")),
               "hmac-md5");
}

TEST_F(ParserTest, Accessors) {
  const char *text =
      "options {\n"
      "\tlisten-on port 5300 { 127.0.0.1; !10/8; key \"k\"; { any; localnets; }; };\n"
      "\tmax-cache-size 2k;\n"
      "\tcoresize default;\n"
      "\tforwarders port 5353 { 192.0.2.1; 2001:db8::1 port 53; };\n"
      "};\n"
      "key \"k\" {\n\talgorithm hmac-sha256;\n\tsecret \"c2VjcmV0\";\n};\n"
      "server 192.0.2.0/24 { bogus yes; };\n"
      "zone \"example\" {\n\ttype slave;\n\tmasters { 192.0.2.1 key k; mine; };\n};\n"
      "zone \"other\" in { type hint; file \"root\"; };\n";
  ASSERT_EQ(parse(text), UMO_R_SUCCESS);
  // Counts the distinct clauses that are present, not the statements: the text has five, but its
  // two zones share one list.
  EXPECT_EQ(cfg_map_count(obj), 4u);  // options, key, server, zone
  const cfg_obj_t *v = nullptr;
  EXPECT_EQ(cfg_map_get(obj, "logging", &v), UMO_R_NOTFOUND);
  EXPECT_EQ(cfg_map_get(obj, "no-such-statement", &v), UMO_R_NOTFOUND);
  const cfg_obj_t *options = get(obj, "options");
  EXPECT_TRUE(cfg_obj_ismap(options));
  // Only a map that is written with a name, like key or server, has one to return.
  EXPECT_EQ(cfg_map_getname(options), nullptr);

  const cfg_obj_t *listenon = get(options, "listen-on");
  ASSERT_TRUE(cfg_obj_islist(listenon));
  ASSERT_EQ(cfg_list_length(listenon, false), 1u);
  const cfg_obj_t *lo = cfg_listelt_value(cfg_list_first(listenon));
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(lo, "port")), 5300u);
  EXPECT_EQ(cfg_tuple_get(lo, "no-such-field"), nullptr);
  const cfg_obj_t *acl = cfg_tuple_get(lo, "acl");
  EXPECT_EQ(cfg_list_length(acl, false), 4u);
  // With the nested flag, an inner list counts by its elements and not as one: the address, the
  // negated prefix and the key make three, and the inner "any" and "localnets" make five.
  EXPECT_EQ(cfg_list_length(acl, true), 5u);
  const cfg_listelt_t *e = cfg_list_first(acl);
  umo_netaddr_t na;
  unsigned int len = 0;
  ASSERT_TRUE(cfg_obj_isnetprefix(cfg_listelt_value(e)));
  cfg_obj_asnetprefix(cfg_listelt_value(e), &na, &len);
  char buf[UMO_NETADDR_FORMATSIZE];
  umo_netaddr_format(&na, buf, sizeof(buf));
  EXPECT_STREQ(buf, "127.0.0.1");
  // A plain IPv4 address in a match list is held as a prefix of full length, 32. The short form
  // 10/8 further down is filled up with zeros to 10.0.0.0.
  EXPECT_EQ(len, 32u);
  e = cfg_list_next(e);
  ASSERT_TRUE(cfg_obj_istuple(cfg_listelt_value(e)));
  EXPECT_TRUE(cfg_obj_istype(cfg_listelt_value(e), &cfg_type_negated));
  const cfg_obj_t *neg = cfg_tuple_get(cfg_listelt_value(e), "negated");
  cfg_obj_asnetprefix(neg, &na, &len);
  umo_netaddr_format(&na, buf, sizeof(buf));
  EXPECT_STREQ(buf, "10.0.0.0");
  EXPECT_EQ(len, 8u);
  e = cfg_list_next(e);
  EXPECT_TRUE(cfg_obj_istype(cfg_listelt_value(e), &cfg_type_keyref));
  EXPECT_STREQ(cfg_obj_asstring(cfg_listelt_value(e)), "k");
  e = cfg_list_next(e);
  EXPECT_TRUE(cfg_obj_islist(cfg_listelt_value(e)));
  EXPECT_STREQ(cfg_obj_asstring(cfg_listelt_value(cfg_list_first(cfg_listelt_value(e)))), "any");
  EXPECT_EQ(cfg_list_next(e), nullptr);

  EXPECT_TRUE(cfg_obj_isuint64(get(options, "max-cache-size")));
  // The suffix k multiplies by 1024, so 2k is 2048.
  EXPECT_EQ(cfg_obj_asuint64(get(options, "max-cache-size")), 2048u);
  EXPECT_TRUE(cfg_obj_iskeyword(get(options, "coresize")));
  EXPECT_STREQ(cfg_obj_asstring(get(options, "coresize")), "default");

  const cfg_obj_t *fwd = get(options, "forwarders");
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(fwd, "port")), 5353u);
  const cfg_listelt_t *f = cfg_list_first(cfg_tuple_get(fwd, "addresses"));
  const umo_sockaddr_t *sa = cfg_obj_assockaddr(cfg_listelt_value(f));
  EXPECT_EQ(umo_sockaddr_getport(sa), 0u);  // none given: the list's port applies
  sa = cfg_obj_assockaddr(cfg_listelt_value(cfg_list_next(f)));
  char sbuf[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(sa, sbuf, sizeof(sbuf));
  EXPECT_STREQ(sbuf, "2001:db8::1#53");
  EXPECT_EQ(cfg_obj_getdscp(cfg_listelt_value(f)), -1);

  const cfg_obj_t *key = cfg_listelt_value(cfg_list_first(get(obj, "key")));
  EXPECT_STREQ(cfg_obj_asstring(cfg_map_getname(key)), "k");
  EXPECT_EQ(cfg_obj_line(key), 7u);
  EXPECT_STREQ(cfg_obj_asstring(get(key, "secret")), "c2VjcmV0");
  const cfg_obj_t *server = cfg_listelt_value(cfg_list_first(get(obj, "server")));
  cfg_obj_asnetprefix(cfg_map_getname(server), &na, &len);
  EXPECT_EQ(len, 24u);
  EXPECT_TRUE(cfg_obj_asboolean(get(server, "bogus")));

  const cfg_obj_t *zones = get(obj, "zone");
  ASSERT_EQ(cfg_list_length(zones, false), 2u);
  const cfg_obj_t *z1 = cfg_listelt_value(cfg_list_first(zones));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(z1, "name")), "example");
  // An optional tuple field that the text leaves out is still there, as a void object. That
  // differs from a field name the tuple does not have, which gives a null pointer, as seen above.
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(z1, "class")));
  EXPECT_EQ(cfg_obj_line(z1), 12u);
  const cfg_obj_t *masters = get(cfg_tuple_get(z1, "options"), "masters");
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(masters, "port")));
  const cfg_listelt_t *m = cfg_list_first(cfg_tuple_get(masters, "addresses"));
  // A masters element is either an address or the name of another list, so code has to test the
  // kind before it reads the value.
  EXPECT_TRUE(cfg_obj_issockaddr(cfg_tuple_get(cfg_listelt_value(m), "element")));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(cfg_listelt_value(m), "key")), "k");
  m = cfg_list_next(m);
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(cfg_listelt_value(m), "element")), "mine");
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(cfg_listelt_value(m), "key")));
  const cfg_obj_t *z2 = cfg_listelt_value(cfg_list_next(cfg_list_first(zones)));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(z2, "class")), "in");
  // A null list counts as empty, so a caller can loop over an optional list without a check of its
  // own.
  EXPECT_EQ(cfg_list_first(nullptr), nullptr);
  EXPECT_EQ(cfg_list_length(nullptr, false), 0u);
}

// A reference to any object keeps its whole tree; the memory goes with the
// last reference (the fixture checks that nothing is left).
TEST_F(ParserTest, TreeLivesUntilLastReference) {
  ASSERT_EQ(parse("zone \"a\" { type master; file \"a.db\"; };"), UMO_R_SUCCESS);
  const cfg_obj_t *zone = cfg_listelt_value(cfg_list_first(get(obj, "zone")));
  cfg_obj_t *kept = nullptr;
  // The reference is taken on an object inside the tree, not on its root, and must still hold
  // after the root's own reference is dropped.
  cfg_obj_attach(const_cast<cfg_obj_t *>(zone), &kept);
  cfg_obj_destroy(parser, &obj);
  cfg_parser_destroy(&parser);  // trees outlive their parser
  EXPECT_EQ(obj, nullptr);
  EXPECT_STREQ(cfg_obj_asstring(get(cfg_tuple_get(kept, "options"), "file")), "a.db");
  // The word zone is absent because the clause name belongs to the enclosing map; the object
  // itself starts with its name field.
  EXPECT_EQ(print(kept), "\"a\" {\n\ttype master;\n\tfile \"a.db\";\n}");
  // The parser is already gone, so none can be passed, and destroying an object has to work
  // without one.
  cfg_obj_destroy(nullptr, &kept);
  EXPECT_EQ(kept, nullptr);
}

// Attaching adds a reference to the same parser and makes no copy, so the error from a parse
// through one pointer is counted through the other. The counters and the last error describe only
// the latest parse and are cleared when a new one starts.
TEST_F(ParserTest, ParserReuse) {
  cfg_parser_t *second = nullptr;
  cfg_parser_attach(parser, &second);
  EXPECT_EQ(parse("bogus;"), DNS_R_SYNTAX);
  EXPECT_EQ(cfg_parser_errorcount(second), 1u);
  ASSERT_EQ(parse("options { port 1; };"), UMO_R_SUCCESS);
  EXPECT_EQ(cfg_parser_errorcount(parser), 0u);
  EXPECT_STREQ(cfg_parser_lasterror(parser), "");
  cfg_parser_destroy(&second);  // one reference left
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(parse("options { port 2; };"), UMO_R_SUCCESS);
}

// With CFG_PRINTER_XKEY every key secret is left out; the text still parses.
TEST_F(ParserTest, SecretsLeftOut) {
  const char *text =
      "key \"a\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };\n"
      "view \"v\" { key \"b\" { algorithm hmac-sha1; secret \"b3RoZXI=\"; }; };\n";
  ASSERT_EQ(parse(text), UMO_R_SUCCESS);
  std::string full = print(obj);
  std::string hidden = print(obj, CFG_PRINTER_XKEY);
  EXPECT_NE(full.find("secret \"c2VjcmV0\";"), std::string::npos);
  EXPECT_NE(full.find("secret \"b3RoZXI=\";"), std::string::npos);
  EXPECT_EQ(hidden.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(hidden.find("b3RoZXI="), std::string::npos);
  EXPECT_EQ(hidden,
            "key \"a\" {\n\talgorithm \"hmac-md5\";\n\tsecret \"????????\";\n};\n"
            "view \"v\" {\n\tkey \"b\" {\n\t\talgorithm \"hmac-sha1\";\n\t\tsecret \"????????\";\n"
            "\t};\n};\n");
  // The placeholder is an ordinary quoted string, so the grammar accepts the printed text although
  // the real secret is gone.
  EXPECT_EQ(parse(hidden), UMO_R_SUCCESS);

  ASSERT_EQ(parse("key \"local-ddns\" {\n\talgorithm hmac-sha256;\n\tsecret \"c2Vzc2lvbg==\";\n};\n",
                  &cfg_type_sessionkey),
            UMO_R_SUCCESS);
  // This secret is 12 characters long and still prints as eight question marks, so the mask does
  // not show the length.
  EXPECT_EQ(print(obj, CFG_PRINTER_XKEY),
            "key \"local-ddns\" {\n\talgorithm \"hmac-sha256\";\n\tsecret \"????????\";\n};\n");
  EXPECT_EQ(print(obj, CFG_PRINTER_XKEY | CFG_PRINTER_ONELINE),
            "key \"local-ddns\" { algorithm \"hmac-sha256\"; secret \"????????\"; }; ");
}

// Garbage never crashes and never parses into something that cannot be
// printed and read again.
TEST_F(ParserTest, ArbitraryInput) {
  std::string deep(2000, '{');
  std::string longtoken(70000, 'x');
  // The two long strings are meant to go beyond the parser's limits on nesting and token length.
  // The entry with an embedded NUL is built with an explicit length, since construction from a
  // plain C string would stop at that byte.
  const std::string inputs[] = {
      "",
      ";;;",
      "{",
      "}}}}",
      "\"",
      "/*",
      "options { listen-on { ! ! ! ; }; };",
      "acl a " + deep,
      "acl a { " + deep,
      "options " + deep,
      "options { directory " + longtoken + "; };",
      std::string("options { directory \"a\0b\"; };", 30),
      "include",
      "include \"",
      "zone",
      "zone \"a\" in view { };",
      "options { listen-on port { }; };",
      "view \"v\" { view \"w\" { }; };",
      "\xff\xfe options { }",
      "options { port 1 } options { port 2; };",
      "key k { secret \\",
  };
  for (const std::string &in : inputs) {
    // The trace is cut to 60 characters so that a failure does not print the 70000-character
    // token.
    SCOPED_TRACE(in.substr(0, 60));
    umo_result_t r = parse(in);
    // The first printing is compared with the second and not with the input, because printing
    // normalises spacing and quotes. The string once is a separate copy and survives when parse()
    // frees the tree it came from.
    if (r == UMO_R_SUCCESS) {
      std::string once = print(obj);
      ASSERT_EQ(parse(once), UMO_R_SUCCESS) << once;
      EXPECT_EQ(print(obj), once);
    } else {
      EXPECT_EQ(r, DNS_R_SYNTAX);
      // A parse that fails must also say why; a silent failure fails the test.
      EXPECT_NE(log(), "");
    }
  }
  // The loop accepts any syntax error, so these two inputs are run again to check that it is the
  // limit itself that is reported.
  EXPECT_EQ(parse("acl a " + deep), DNS_R_SYNTAX);
  EXPECT_NE(log().find("nesting too deep"), std::string::npos);
  EXPECT_EQ(parse("options { directory " + longtoken + "; };"), DNS_R_SYNTAX);
  EXPECT_NE(log().find("none:1: token too long"), std::string::npos);
}

// Texts from outside that reach a message are escaped.
TEST_F(ParserTest, MessagesEscapeText) {
  // Backslash, quote and control byte each become a backslash and three decimal digits: 92 gives
  // \092, 34 gives \034 and 1 gives \001. The backslash has to be escaped too, or an escaped byte
  // could not be told from the same characters in the input.
  EXPECT_EQ(parse("options { b\\\"x\x01y 1; };"), DNS_R_SYNTAX);
  EXPECT_EQ(log(), "config: parser: error: none:1: unknown option 'b\\092\\034x\\001y'\n");
}

TEST_F(ParserTest, ObjectLog) {
  ASSERT_EQ(parse("options {\n\tport 53;\n};"), UMO_R_SUCCESS);
  clearlog();
  cfg_obj_log(get(get(obj, "options"), "port"), lctx, UMO_LOG_WARNING, "port %s", "checked");
  cfg_obj_log(nullptr, lctx, UMO_LOG_ERROR, "no place");
  EXPECT_EQ(log(),
            "config: config: warning: none:2: port checked\n"
            "config: config: error: no place\n");
}

}  // namespace
