// The configuration checker: a table of faulty configurations, each with the
// message it must log (with its file and line) and a failure result; sound
// configurations, including the one generated from a resolver file, pass with
// no error logged; and the key check on its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <umocfg/cfg.h>
#include <umocfg/log.h>
#include <umocfg/namedconf.h>

#include <tarn9/check.h>

namespace {

// Gives each test its own memory context, log context and parser, and captures what is logged in a
// temporary file. check() parses a text, empties that file and runs the whole checker, so log()
// afterwards returns what the checker wrote. The tests compare that text and the result with what
// they expect. A test may call check() as often as it likes: the parser and the log file are
// shared between calls, while the parsed tree and the log contents belong to the latest one.
class Check : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  umo_log_t *lctx = nullptr;
  // Shared by the log channel, which writes to it, and by log() and clearlog(), which read and
  // truncate it. It must stay open as long as the log context exists.
  FILE *logfile = nullptr;
  cfg_parser_t *parser = nullptr;
  // The tree of the latest parse, or null before the first one. It has to be released through the
  // parser that built it, so it goes before the next parse and before the parser itself.
  cfg_obj_t *config = nullptr;

  // The order follows the dependencies: the log context needs the memory context, the channel
  // needs a log configuration and an open stream, and the parser needs both contexts. A failed
  // ASSERT here makes gtest skip the test body, though TearDown() still runs.
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_create(mctx, &lctx, nullptr), UMO_R_SUCCESS);
    cfg_log_init(lctx);
    // Has no release of its own in TearDown(): it belongs to the log context and goes with it.
    umo_logconfig_t *lcfg = nullptr;
    ASSERT_EQ(umo_logconfig_create(lctx, &lcfg), UMO_R_SUCCESS);
    ASSERT_EQ(umo_logconfig_use(lctx, lcfg), UMO_R_SUCCESS);
    // The stream is open for both writing and reading, so the log can be read back through it, and
    // the file vanishes when it is closed, leaving nothing to unlink.
    logfile = tmpfile();
    ASSERT_NE(logfile, nullptr);
    umo_logdestination_t d = {};
    d.file.stream = logfile;
    d.file.versions = UMO_LOG_ROLLNEVER;
    // The channel takes the open stream rather than a file name. Level INFO lets both warnings and
    // errors through, and the tests look for both. The print flag puts the level in front of each
    // message; without it the searches for "error: " and "warning: " would find nothing.
    ASSERT_EQ(umo_log_createchannel(lcfg, "capture", UMO_LOG_TOFILEDESC, UMO_LOG_INFO, &d,
                                    UMO_LOG_PRINTLEVEL),
              UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_usechannel(lcfg, "capture", nullptr, nullptr), UMO_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx, lctx, &parser), UMO_R_SUCCESS);
  }
  // Undoes SetUp() in reverse. The tree needs its parser, the parser was given the log context,
  // and the log context holds a channel that writes to logfile, so each goes before the thing it
  // depends on.
  void TearDown() override {
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    cfg_parser_destroy(&parser);
    umo_log_destroy(&lctx);
    fclose(logfile);
    // Turns every test into a leak test as well: a checker that logs the right message but keeps
    // memory on its failure path is caught here. It works only after the tree, parser and log
    // context are gone, since their memory would be counted too, and before the memory context is
    // destroyed.
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }

  // Parses the text and runs the check; the log holds only the check's lines.
  umo_result_t check(const std::string &text) {
    // The table tests call this many times with one parser, so the tree of the previous text is
    // released before the parse below stores a new one in config. The first call finds null and
    // skips this.
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    umo_buffer_t b;
    // The buffer refers to the bytes of text instead of holding its own, so text must outlive the
    // parse. The cast drops const only to fit the parameter type.
    umo_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    // Initialising sets the storage and its size; this marks the bytes as filled in, and without
    // it the parser would see an empty buffer. An empty text gives size 0 in both calls and must
    // still parse.
    umo_buffer_add(&b, (unsigned int)text.size());
    // Input from a buffer has no file name, which is why the places in the expected messages read
    // "none:<line>".
    umo_result_t r = cfg_parse_buffer(parser, &b, &cfg_type_tarndconf, &config);
    // EXPECT, because gtest's ASSERT macros can only be used in functions returning void. A syntax
    // error must fail the test here by itself: its result could equal the UMO_R_FAILURE a caller
    // is hoping for, and a mistyped table row would then look like a fault the checker had found.
    EXPECT_EQ(r, UMO_R_SUCCESS) << "does not parse:\n" << text << "\n" << log();
    if (r != UMO_R_SUCCESS) return r;
    // Cleared between parse and check, so that nothing the parser logged can satisfy a search for
    // a checker message or count as an error of the checker.
    clearlog();
    return tarn9_check_tarndconf(config, lctx, mctx);
  }
  // Returns everything logged since the last clearlog(). It does not empty the file, so calling it
  // twice gives the same text.
  std::string log() {
    // C requires a flush or a repositioning between writing and reading on one stream. The loop
    // below reads until end of file, after which C allows writing again, so later messages are
    // added behind the ones already there.
    fflush(logfile);
    rewind(logfile);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), logfile)) > 0) s.append(buf, n);
    return s;
  }
  // Returns void because ASSERT_EQ needs it.
  void clearlog() {
    // Pushes out buffered text before the file is cut; otherwise old messages could be written
    // after the truncation and turn up in the next log().
    fflush(logfile);
    ASSERT_EQ(ftruncate(fileno(logfile), 0), 0);
    // ftruncate() does not move the file position. Without the rewind the next message would land
    // at the old offset, with a gap of zero bytes before it.
    rewind(logfile);
  }
};

// The limits in the messages depend on the use of the value: a port to listen on may go up to
// 65534, one in also-notify up to 65535. Sizes are reported after their unit is applied, so 3G
// appears as 3 * 1024 * 1024 * 1024 = 3221225472.
TEST_F(Check, RefusesFaultsWithTheirPlace) {
  // Line breaks inside a text are deliberate: they move the fault to a line of its own, so the
  // message proves that the right statement is blamed. In the dns64 suffix row two breaks come
  // before the suffix, hence "none:3"; a checker that reported the place of the enclosing options
  // would say "none:1".
  struct Case {
    std::string text;
    const char *message;  // expected in the log, "none:<line>: " included
  } cases[] = {
      // DNS64
      {"options { dns64 64:ff9b::/80 { }; };",
       "none:1: dns64 prefix '64:ff9b::/80': bad prefix length 80 [32/40/48/56/64/96]"},
      {"options { dns64 10.0.0.0/8 { }; };",
       "none:1: dns64 prefix '10.0.0.0/8' is not an IPv6 prefix"},
      {"options {\n dns64 64:ff9b::/96 {\n suffix 1::1; }; };",
       "none:3: dns64 suffix '1::1': the leading 12 octets must be zero"},
      // Response policy
      {"options { response-policy { zone \"rpz.example\" policy no-op; }; };\n"
       "zone \"rpz.example\" { type master; file \"rpz.db\"; };",
       "none:1: response-policy zone 'rpz.example': unknown policy 'no-op'"},
      {"options { response-policy { zone \"rpz.example\"; }; };",
       "none:1: response-policy zone 'rpz.example' is not a master or slave zone in view "
       "'_default'"},
      {"options { response-policy { zone \"rpz.example\";\n zone \"RPZ.example.\"; }; };\n"
       "zone \"rpz.example\" { type master; file \"rpz.db\"; };",
       "none:2: response-policy: duplicate zone 'RPZ.example.'"},
      // Empty zones
      {"options { empty-server \"a..b\"; };",
       "none:1: empty-server 'a..b' is not a valid name: "},
      // Duplicate zones and views
      {"zone \"example\" { type master; file \"a\"; };\nzone \"EXAMPLE.\" { type master; file "
       "\"b\"; };",
       "none:2: zone 'EXAMPLE.': already exists previous definition: none:1"},
      {"view \"v\" { };\nview \"v\" in { };",
       "none:2: view 'v': already exists previous definition: none:1"},
      {"view \"v\" chaos { zone \"x\" in { type master; file \"x\"; }; };",
       "none:1: zone 'x': wrong class for view 'v'"},
      {"zone \"x\" { type master; file \"x\"; };\nview \"v\" { };",
       "none:1: when using 'view' statements, all zones must be in views"},
      {"view \"v\" bogusclass { };", "none:1: unknown class 'bogusclass'"},
      // Keys in access lists and control channels
      {"options { allow-query {\n key \"nokey\"; }; };",
       "none:2: unknown key 'nokey' in 'allow-query'"},
      {"key \"k\" { algorithm hmac-sha256; secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; };\n"
       "view \"v\" { match-clients { key \"k\"; key \"other\"; }; };",
       "none:2: unknown key 'other' in 'match-clients'"},
      {"controls { inet 127.0.0.1 allow { any; } keys { \"rndc-key\"; }; };",
       "none:1: command channel 127.0.0.1#953 names key 'rndc-key' but no 'key' statement "
       "defines any key (the default control key would be used instead)"},
      {"key \"k\" { algorithm hmac-sha256; secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; };\n"
       "controls { inet 127.0.0.1 port 9953 allow { 127.0.0.1; } keys { \"k\"; \"other\"; }; };",
       "none:2: unknown key 'other' for command channel 127.0.0.1#9953"},
      // Masters and also-notify lists
      {"zone \"example\" { type slave; masters { nosuch; }; };",
       "none:1: masters \"nosuch\" not found"},
      {"masters a { 10.0.0.1; b; };\nmasters b { a; };",
       "none:2: loop in masters lists: 'a' refers back to itself"},
      {"masters a { 10.0.0.1; };\nmasters A { 10.0.0.2; };",
       "none:2: masters 'A' already exists previous definition: none:1"},
      {"zone \"example\" { type slave; masters { 10.0.0.1 key nokey; }; };",
       "none:1: unknown key 'nokey' in 'masters' list"},
      {"zone \"example\" { type slave; };", "none:1: zone 'example': missing 'masters' entry"},
      {"masters none1 { };\nzone \"example\" { type slave; masters { none1; }; };",
       "none:2: zone 'example': empty 'masters' entry"},
      {"zone \"example\" { type master; file \"x\"; also-notify port 70000 { 10.0.0.1; }; };",
       "none:1: port '70000' out of range (1..65535)"},
      {"options { also-notify port 0 { 10.0.0.1; }; };",
       "none:1: port '0' out of range (1..65535)"},
      // Update policy
      {"zone \"example\" { type master; file \"x\";\n update-policy { grant \"bad..name\" name "
       "example. A; }; };",
       "none:2: 'bad..name' is not a valid name"},
      {"zone \"example\" { type master; file \"x\";\n update-policy { grant k.example. name "
       "example. A BOGUS; }; };",
       "none:2: 'BOGUS' is not a valid type"},
      {"options { session-keyfile none; };\nzone \"example\" { type master; file \"x\";\n "
       "update-policy local; };",
       "none:3: zone 'example': 'update-policy local' needs the session key, which "
       "'session-keyfile none' turns off"},
      {"options { session-keyalg hmac-foo; };\nzone \"example\" { type master; file \"x\"; "
       "update-policy local; };",
       "none:1: session-keyalg: unknown algorithm 'hmac-foo'"},
      // Key algorithms and secrets
      {"key \"k\" {\n algorithm hmac-foo; secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; };",
       "none:2: key 'k': unknown algorithm 'hmac-foo'"},
      {"key \"k\" { algorithm hmac-sha1;\n secret \"not*base64\"; };", "none:2: key 'k': bad secret: "},
      {"key \"k\" { secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; };",
       "none:1: key 'k' must have both 'secret' and 'algorithm' defined"},
      {"key \"k\" { algorithm hmac-md5; secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; };\n"
       "view \"v\" { key \"K.\" { algorithm hmac-md5; secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; }; };",
       "none:2: key 'K.': already exists previous definition: none:1"},
      {"server 10.0.0.1 { keys { nokey; }; };",
       "none:1: unknown key 'nokey' in server '10.0.0.1/32'"},
      // Zone types and their options
      {"zone \"example\" { type master; };", "none:1: zone 'example': 'file' not specified"},
      {"zone \"example\" { file \"x\"; };", "none:1: zone 'example' 'type' not specified"},
      {"zone \"example\" { type master; file \"x\";\n masters { 10.0.0.1; }; };",
       "none:2: option 'masters' is not allowed in 'master' zone 'example'"},
      {"zone \"example\" { type stub; masters { 10.0.0.1; };\n inline-signing yes; };",
       "none:2: option 'inline-signing' is not allowed in 'stub' zone 'example'"},
      {"zone \"example\" { type static-stub; };",
       "none:1: No NS record is configured for a static-stub zone 'example'"},
      {"zone \"example\" { type static-stub;\n server-names { \"ns.example\"; }; };",
       "none:2: server-name 'ns.example' must not be a subdomain of zone name 'example'"},
      {"zone \".\" { type hint; };", "none:1: zone '.': 'file' not specified"},
      {"zone \"a\" { type redirect; file \"r\"; };\nzone \"b\" { type redirect; file \"r\"; };",
       "none:2: redirect zone already exists previous definition: none:1"},
      {"zone \"example\" { type master; file \"x\";\n auto-dnssec maintain; };",
       "none:2: zone 'example': 'auto-dnssec maintain;' requires dynamic DNS or inline-signing "
       "to be configured for the zone"},
      {"zone \"example\" { type master; file \"x\"; max-journal-size 3G; };",
       "none:1: 'max-journal-size 3221225472' is too large"},
      {"options { managed-keys-directory \"/nonexistent/keys\"; };",
       "none:1: managed-keys-directory '/nonexistent/keys' is not a directory"},
      {"zone \"example\" { type slave; masters { 10.0.0.1; }; inline-signing yes;\n key-directory "
       "\"/nonexistent/keys\"; };",
       "none:2: zone 'example': key-directory '/nonexistent/keys' is not a directory"},
      {"options { max-cache-size 5G; };", "none:1: 'max-cache-size 5368709120' is too large"},
      {"zone \"example\" { type master; file \"x\"; sig-validity-interval 4000; };",
       "none:1: sig-validity-interval: 4000 days is out of range (1..3660)"},
      {"zone \"example\" { type master; file \"x\"; sig-validity-interval 30 30; };",
       "none:1: sig-validity-interval: re-signing interval 30 days must be at least 1 and less "
       "than the validity of 30 days"},
      // Ports and numbers
      {"options { port 65535; };", "none:1: port '65535' out of range (1..65534)"},
      {"options { listen-on port 65535 { any; }; };", "none:1: port '65535' out of range (1..65534)"},
      {"options { heartbeat-interval 50000; };",
       "none:1: 'heartbeat-interval 50000' is out of range (0..40320 minutes)"},
      {"options { rate-limit { responses-per-second 1001; }; };",
       "none:1: responses-per-second 1001 > 1000"},
      {"options { rate-limit {\n window 0; }; };", "none:2: window 0 < 1 or > 3600"},
      {"options { rate-limit { min-table-size 100; max-table-size 50; }; };",
       "none:1: max-table-size 50 < min-table-size 100"},
      // Access lists
      {"acl a { b; };\nacl b { 10/8;\n a; };", "none:3: acl loop detected: a"},
      {"options { allow-transfer { 10/8;\n nosuch; }; };", "none:2: undefined ACL 'nosuch'"},
      {"acl any { 10/8; };", "none:1: attempt to redefine builtin acl 'any'"},
      {"acl a { 10/8; };\nacl \"A\" { 11/8; };",
       "none:2: acl 'A' already exists previous definition: none:1"},
      // Trust anchors
      {"trusted-keys { \"example.\" 257 4 8 \"AwEAAQ==\"; };",
       "none:1: trusted key 'example.': protocol 4 is not the DNSSEC protocol (3)"},
      {"trusted-keys { \"example.\" 257 3 8 \"@@@\"; };",
       "none:1: trusted key 'example.': bad key data: "},
      {"trusted-keys { \"example.\" 65536 3 8 \"AwEAAQ==\"; };",
       "none:1: trusted key 'example.': flags 65536 out of range (0..65535)"},
      {"trusted-keys { \"example.\" 257 3 99 \"AwEAAQ==\"; };",
       "none:1: trusted key 'example.': unknown algorithm 99"},
      {"managed-keys { \"example.\" static-key 257 3 8 \"AwEAAQ==\"; };",
       "none:1: managed key 'example.': invalid initialization method 'static-key'"},
      // Logging
      {"logging { channel c { file \"f\"; syslog; }; };",
       "none:1: channel 'c': exactly one of file, syslog, null, and stderr must be present"},
      {"logging { channel c { null; };\n category general { c; nowhere; }; };",
       "none:2: logging category 'general': undefined channel 'nowhere'"},
      {"logging { channel c { syslog nosuchfacility; }; };",
       "none:1: channel 'c': unknown syslog facility 'nosuchfacility'"},
      // Various option values
      {"options { dnssec-lookaside \"example\"; };",
       "none:1: dnssec-lookaside 'example' needs a 'trust-anchor' (or is 'auto' or 'no')"},
      {"options { rrset-order { type BOGUS order cyclic; }; };",
       "none:1: rrset-order: unknown type 'BOGUS'"},
      {"options { disable-algorithms \"example.\" { NOSUCHALG; }; };",
       "none:1: invalid algorithm 'NOSUCHALG'"},
      {"view \"a\" { attach-cache \"shared\"; };\nview \"b\" { attach-cache \"shared\"; "
       "max-cache-ttl 60; };",
       "none:2: views 'a' and 'b' can't share the cache due to configuration parameter mismatch"},
      {"plume { view \"nosuch\"; };", "none:1: plume: view 'nosuch' is not defined"},
  };
  // The loop uses EXPECT throughout, so one failing row does not hide the rows after it.
  for (const auto &c : cases) {
    EXPECT_EQ(check(c.text), UMO_R_FAILURE) << c.text;
    std::string l = log();
    // Putting "error: " in front pins the level as well: the same words logged as a warning do not
    // match. This is a substring search, so further messages are allowed, and an expected text
    // ending in ": ", such as "bad secret: ", leaves the reason that follows open.
    EXPECT_NE(l.find(std::string("error: ") + c.message), std::string::npos)
        << "configuration:\n" << c.text << "\nexpected: " << c.message << "\nlog:\n" << l;
  }
}

// Every fault is reported, not only the first.
TEST_F(Check, ReportsEveryFault) {
  EXPECT_EQ(check("zone \"a\" { type master; };\n"
                  "zone \"b\" { type slave; };\n"
                  "options { port 0; };\n"),
            UMO_R_FAILURE);
  std::string l = log();
  EXPECT_NE(l.find("none:1: zone 'a': 'file' not specified"), std::string::npos) << l;
  EXPECT_NE(l.find("none:2: zone 'b': missing 'masters' entry"), std::string::npos) << l;
  EXPECT_NE(l.find("none:3: port '0' out of range"), std::string::npos) << l;

  // A statement every view inherits is reported once, not once per view.
  EXPECT_EQ(check("server 10.0.0.1 { keys { nokey; }; };\n"
                  "view \"a\" { };\nview \"b\" { };\nview \"c\" { };\n"),
            UMO_R_FAILURE);
  // Read again because check() emptied the log; the earlier copy still holds the messages of the
  // first configuration.
  l = log();
  const std::string m = "none:1: unknown key 'nokey' in server '10.0.0.1/32'";
  size_t first = l.find(m);
  // Has to be an ASSERT: with no match, first + 1 would wrap round to 0, and the search below
  // would also find nothing and pass.
  ASSERT_NE(first, std::string::npos) << l;
  // Starts one character past the first match, so it can only find a second copy. Reporting once
  // for each of the three views would produce one.
  EXPECT_EQ(l.find(m, first + 1), std::string::npos) << l;
}

// Guards against a checker that is too strict. Success alone is not enough: a configuration that
// passes while an error is logged also fails the test. Warnings are allowed.
TEST_F(Check, AcceptsSoundConfigurations) {
  // Many details in the large configuration are the valid side of a refused row above. Zone
  // "example" appears twice, but in different views; masters list "more" names "primaries" without
  // a loop; "auto-dnssec maintain" stands in a zone with allow-update; and the chaos zone sits in
  // a view of the same class.
  const std::string cases[] = {
      "",
      "options { directory \".\"; };",
      // What the server generates from a resolver file.
      "options { forwarders { 192.0.2.1; 2001:db8::1; }; sortlist { { 192.0.2.0/24; { "
      "192.0.2.0/24; 10/8; }; }; }; };\n"
      "plume { search { \"example.com\"; \"example.net\"; }; ndots 2; listen-on { 127.0.0.1; }; "
      "};",
      // Most statements at once, with views.
      "key \"tsig.example\" { algorithm hmac-sha256-128; secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; "
      "};\n"
      "key \"ctl\" { algorithm HMAC-MD5; secret \"c2VjcmV0c2VjcmV0c2VjcmV0\"; };\n"
      "acl trusted { 192.0.2.0/24; !192.0.2.1; key \"tsig.example\"; };\n"
      "acl nested { trusted; { 10/8; }; };\n"
      "masters primaries port 5353 { 192.0.2.10; 192.0.2.11 key \"tsig.example\"; };\n"
      "masters more { primaries; 2001:db8::53; };\n"
      "controls { inet 127.0.0.1 allow { localhost; } keys { \"ctl\"; }; };\n"
      "statistics-channels { inet 127.0.0.1 port 8053 allow { trusted; }; };\n"
      "logging { channel f { file \"tarnd.log\" versions 3 size 10m; severity info; };\n"
      "  channel s { syslog daemon; }; category default { f; s; default_syslog; }; };\n"
      "options { port 53; listen-on port 5300 { nested; }; allow-query { any; };\n"
      "  rate-limit { responses-per-second 5; window 10; ipv4-prefix-length 24; };\n"
      "  dns64 64:ff9b::/96 { clients { any; }; suffix ::; };\n"
      "  heartbeat-interval 60; disable-empty-zone \"10.in-addr.arpa\";\n"
      "  session-keyalg hmac-sha512; };\n"
      "view \"inside\" {\n match-clients { trusted; };\n"
      "  response-policy { zone \"rpz.example\" policy nxdomain; };\n"
      "  zone \"rpz.example\" { type master; file \"rpz.db\"; };\n"
      "  zone \"example\" { type master; file \"example.db\"; allow-update { key "
      "\"tsig.example\"; };\n"
      "    auto-dnssec maintain; also-notify { primaries; 192.0.2.99; }; };\n"
      "  zone \"dyn.example\" { type master; file \"dyn.db\"; update-policy local; };\n"
      "  zone \"pol.example\" { type master; file \"pol.db\";\n"
      "    update-policy { grant tsig.example. zonesub ANY; grant * self * A AAAA; }; };\n"
      "  zone \"sec.example\" { type slave; masters { more; }; inline-signing yes; };\n"
      "  zone \"stub.example\" { type stub; masters port 53 { 192.0.2.12; }; };\n"
      "  zone \"ss.example\" { type static-stub; server-addresses { 192.0.2.13; }; };\n"
      "  zone \"fwd.example\" { type forward; forward only; forwarders { 192.0.2.14; }; };\n"
      "  zone \".\" { type hint; file \"root.hints\"; };\n"
      "};\n"
      "view \"outside\" { match-clients { any; }; recursion no;\n"
      "  zone \"example\" { type master; file \"example-out.db\"; }; };\n"
      "view \"chaos\" chaos { zone \"version.example\" chaos { type master; database "
      "\"_builtin version\"; }; };\n",
  };
  for (const std::string &text : cases) {
    EXPECT_EQ(check(text), UMO_R_SUCCESS) << text << "\n" << log();
    // Reads the same log a second time, which works because log() leaves the contents in place.
    EXPECT_EQ(log().find("error:"), std::string::npos) << log();
  }
}

// Calls tarn9_check_key() directly on a single key clause instead of going through check(), so
// result and messages come from the key check alone, with no other part of the configuration
// involved.
TEST_F(Check, KeyClauses) {
  // The digest length rows separate the rules. 100 is not a multiple of 8 and is also below 128,
  // yet the first fault is the one expected, so that test comes first. 120, 72 and 168 are
  // multiples of 8 and reach the range tests: the minimum is 128 for the 256 bits of hmac-sha256
  // and 80 for the 160 bits of hmac-sha1, where exactly 80 passes.
  struct Case {
    // Case does not matter, but the name must match in full: "hmac-sha" and "hmac-sha1x" are both
    // unknown. A digest length may follow the short name hmac-md5 but not its long form.
    const char *algorithm;
    // Base64 turns 4 characters into 3 bytes. The usual secret has 24 characters, so 18 bytes, and
    // passes silently; the one in the last row has 8, so 6 bytes, which is under the recommended
    // 16 and draws a warning.
    const char *secret;
    // Kept apart from the message because a logged line does not imply failure: the last row
    // succeeds with a warning.
    umo_result_t result;
    const char *message;  // the whole logged line; NULL: nothing logged
  } cases[] = {
      {"hmac-sha256", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_SUCCESS, nullptr},
      {"HMAC-SHA1", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_SUCCESS, nullptr},
      {"hmac-md5.sig-alg.reg.int", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_SUCCESS, nullptr},
      {"hmac-sha256-128", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_SUCCESS, nullptr},
      {"hmac-sha1-80", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_SUCCESS, nullptr},
      {"hmac-md5-80", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_SUCCESS, nullptr},
      {"hmac-foo", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE, "error: none:1: key 'k': unknown algorithm 'hmac-foo'"},
      {"hmac-sha", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE, "error: none:1: key 'k': unknown algorithm 'hmac-sha'"},
      {"hmac-sha1x", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE, "error: none:1: key 'k': unknown algorithm 'hmac-sha1x'"},
      {"hmac-md5.sig-alg.reg.int-80", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE,
       "error: none:1: key 'k': unknown algorithm 'hmac-md5.sig-alg.reg.int-80'"},
      {"hmac-sha256-", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE,
       "error: none:1: key 'k': bad digest length in algorithm 'hmac-sha256-'"},
      {"hmac-sha256-100", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE,
       "error: none:1: key 'k': digest bits (100) not a multiple of 8"},
      {"hmac-sha256-120", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE,
       "error: none:1: key 'k': digest bits (120) below the minimum of 128 for hmac-sha256"},
      {"hmac-sha1-72", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE,
       "error: none:1: key 'k': digest bits (72) below the minimum of 80 for hmac-sha1"},
      {"hmac-sha1-168", "c2VjcmV0c2VjcmV0c2VjcmV0", UMO_R_FAILURE,
       "error: none:1: key 'k': digest bits (168) above the 160 bits of hmac-sha1"},
      {"hmac-sha256", "not*base64", UMO_R_FAILURE, "error: none:1: key 'k': bad secret: "},
      {"hmac-sha256", "", UMO_R_FAILURE, "error: none:1: key 'k': empty secret"},
      {"hmac-sha256", "c2VjcmV0", UMO_R_SUCCESS,
       "warning: none:1: key 'k': the secret is only 6 bytes long; 16 or more are recommended"},
  };
  for (const auto &c : cases) {
    // Everything is on one line, so each place is "none:1". The string must live until the parse
    // below is done, because the buffer refers to its bytes.
    std::string text = std::string("key \"k\" { algorithm \"") + c.algorithm + "\"; secret \"" +
                       c.secret + "\"; };";
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    umo_buffer_add(&b, (unsigned int)text.size());
    // Uses the type for a lone key clause, not the full configuration type that check() uses.
    // ASSERT, because the lookup that follows needs a parsed tree; TearDown() still releases
    // whatever config holds.
    ASSERT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_sessionkey, &config), UMO_R_SUCCESS) << text;
    // Points into the tree held by config and is not released separately. It is valid only until
    // config is destroyed at the start of the next round.
    const cfg_obj_t *key = nullptr;
    ASSERT_EQ(cfg_map_get(config, "key", &key), UMO_R_SUCCESS);
    // Needed after the parse so that the rows expecting silence can demand a completely empty log.
    clearlog();
    EXPECT_EQ(tarn9_check_key(key, lctx), c.result) << text;
    std::string l = log();
    // A null message is the strict case: not even a warning may be logged. Otherwise the expected
    // text, level included, has to occur somewhere in the log.
    if (c.message == nullptr) EXPECT_EQ(l, "") << text;
    else EXPECT_NE(l.find(c.message), std::string::npos) << text << "\n" << l;
  }
}

}  // namespace
