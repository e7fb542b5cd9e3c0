// The server's option readers over the built-in defaults, the TSIG key rings made
// from key statements, and the zone options as the zone object receives them.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/sockaddr.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <umocfg/aclconf.h>
#include <umocfg/cfg.h>
#include <umocfg/namedconf.h>

#include <tarnd/config.h>
#include <tarnd/globals.h>
#include <tarnd/server.h>
#include <tarnd/tsigconf.h>
#include <tarnd/zoneconf.h>

// The entry point's early-message routines, which the modules call; the tests
// have no main of the server.
void ns_main_earlywarning(const char *, ...) {}
// Aborting keeps a fatal error from returning into the code that reported it, and shows up as a
// crashed test.
void ns_main_earlyfatal(const char *, ...) { abort(); }
void ns_main_setmemstats(const char *) {}

namespace {

// Gives each test a memory context, a parser and the parsed built-in defaults in the server's
// globals. The trees belong to the parser that made them, so TearDown destroys the trees, then the
// parser, then the context.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ns_g_mctx = mctx;
    ASSERT_EQ(cfg_parser_create(mctx, nullptr, &parser), UMO_R_SUCCESS);
    ASSERT_EQ(ns_config_parsedefaults(parser, &ns_g_config), UMO_R_SUCCESS);
    // ns_g_defaults points at the "options" map inside ns_g_config. It is not a tree of its own,
    // so TearDown sets it to null and destroys only ns_g_config.
    ASSERT_EQ(cfg_map_get(ns_g_config, "options", &ns_g_defaults), UMO_R_SUCCESS);
  }
  void TearDown() override {
    // Each c is a copy of the vector's pointer, so the destroy call clears the copy; configs is
    // not read afterwards.
    for (cfg_obj_t *c : configs) cfg_obj_destroy(parser, &c);
    ns_g_defaults = nullptr;
    cfg_obj_destroy(parser, &ns_g_config);
    cfg_parser_destroy(&parser);
    ns_g_mctx = nullptr;
    umo_mem_destroy(&mctx);
  }
  // A tarnd.conf text parsed; kept until the test ends.
  const cfg_obj_t *parse(const std::string &text) {
    umo_buffer_t b;
    umo_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
    // umo_buffer_init only describes the storage. The bytes have to be counted as used before the
    // parser sees any text.
    umo_buffer_add(&b, static_cast<unsigned int>(text.size()));
    cfg_obj_t *conf = nullptr;
    // A failed parse is recorded and the function goes on, since a fatal assertion cannot be used
    // where a value is returned. The caller then gets null.
    EXPECT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_tarndconf, &conf), UMO_R_SUCCESS) << text;
    if (conf != nullptr) configs.push_back(conf);
    return conf;
  }
  umo_mem_t *mctx = nullptr;
  cfg_parser_t *parser = nullptr;
  // Trees handed out by parse(), so a test may keep pointers into them until it ends.
  std::vector<cfg_obj_t *> configs;
};

// What a lookup over [file options, built-in defaults] gives, printed one-line.
std::string printed(const cfg_obj_t *obj) {
  std::string out;
  // The callback captures nothing, so it can be passed as a plain function pointer, and the output
  // string reaches it through closure. Text arrives in pieces with a length, so each piece is
  // appended.
  cfg_printx(
      obj, CFG_PRINTER_ONELINE,
      [](void *closure, const char *text, int len) {
        static_cast<std::string *>(closure)->append(text, static_cast<size_t>(len));
      },
      &out);
  return out;
}

TEST_F(ConfigTest, LookupFallsThroughToBuiltInDefaults) {
  const cfg_obj_t *conf = parse(
      "options { recursion no; transfers-out 3; allow-transfer { 10.0.0.1; }; "
      "notify explicit; };");
  const cfg_obj_t *options = nullptr;
  ASSERT_EQ(cfg_map_get(conf, "options", &options), UMO_R_SUCCESS);
  // Searched from front to back until the null entry. The file's options come first, so
  // "transfers-out" gives 3 from the file, and "transfers-in", which the file leaves out, gives 10
  // from the defaults.
  const cfg_obj_t *maps[] = {options, ns_g_defaults, nullptr};
  struct {
    const char *option;
    // Text that must occur in the printed value; the printed form may hold more than this.
    const char *value;
  } table[] = {
      {"recursion", "no"},                  // from the file
      {"transfers-out", "3"},               // from the file
      {"allow-transfer", "{ 10.0.0.1; }"},  // from the file
      {"notify", "explicit"},               // from the file
      {"transfers-in", "10"},
      {"tcp-clients", "100"},
      {"recursive-clients", "1000"},
      {"edns-udp-size", "4096"},
      {"interface-interval", "60"},
      {"max-cache-ttl", "604800"},
      {"max-ncache-ttl", "10800"},
      {"allow-query", "{ any; }"},
      {"allow-recursion", "{ localnets; localhost; }"},
      {"allow-update-forwarding", "{ none; }"},
      {"listen-on-v6", "{ none; }"},
      {"session-keyalg", "hmac-sha256"},
      {"session-keyname", "local-ddns"},
      {"zone-statistics", "terse"},
      {"max-journal-size", "unlimited"},
      {"serial-update-method", "increment"},
      {"sig-signing-type", "65534"},
      {"port", "53"},
  };
  for (const auto &row : table) {
    const cfg_obj_t *obj = nullptr;
    ASSERT_EQ(ns_config_get(maps, row.option, &obj), UMO_R_SUCCESS) << row.option;
    EXPECT_NE(printed(obj).find(row.value), std::string::npos)
        << row.option << " printed as " << printed(obj);
  }
  const cfg_obj_t *obj = nullptr;
  // Options the defaults leave out, so that their absence is the default.
  for (const char *absent : {"pid-file", "session-keyfile", "directory", "blackhole", "forwarders"})
    EXPECT_EQ(ns_config_get(maps, absent, &obj), UMO_R_NOTFOUND) << absent;
}

// The defaults carry a view of their own, "_tarn" in class CHAOS, with four zones. A view is a
// tuple, so its name, class and options are fetched by member name.
TEST_F(ConfigTest, BuiltInViewAndTrustAnchors) {
  const cfg_obj_t *views = nullptr;
  ASSERT_EQ(cfg_map_get(ns_g_config, "view", &views), UMO_R_SUCCESS);
  ASSERT_EQ(ns_config_listcount(views), 1);
  const cfg_obj_t *view = cfg_listelt_value(cfg_list_first(views));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(view, "name")), "_tarn");
  dns_rdataclass_t rdclass;
  // IN is passed as the fallback class, so getting CHAOS shows that the view's own class was read.
  ASSERT_EQ(ns_config_getclass(cfg_tuple_get(view, "class"), dns_rdataclass_in, &rdclass),
            UMO_R_SUCCESS);
  EXPECT_EQ(rdclass, dns_rdataclass_chaos);
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(cfg_tuple_get(view, "options"), "zone", &zones), UMO_R_SUCCESS);
  EXPECT_EQ(ns_config_listcount(zones), 4);
  const cfg_obj_t *keys = nullptr;
  ASSERT_EQ(cfg_map_get(ns_g_config, "managed-keys", &keys), UMO_R_SUCCESS);
  EXPECT_EQ(cfg_list_length(keys, UMO_TRUE), 2u);
}

// A name may end in "-" and a number of bits that shortens the MAC: "hmac-sha256-128" gives 128,
// and plain "hmac-sha256" the full 256. 257 is more than the digest has and is out of range, while
// a dash with no number is a failure. The long MD5 name takes no such ending, and a partial or
// extended name such as "hmac-sha" or "hmac-sha1x" does not match.
TEST_F(ConfigTest, KeyAlgorithmNames) {
  struct {
    const char *name;
    umo_result_t result;
    // Compared on success only, so the zeros in failing rows are placeholders.
    uint16_t bits;
    unsigned int type;
  } table[] = {
      {"hmac-sha256", UMO_R_SUCCESS, 256, DST_ALG_HMACSHA256},
      {"HMAC-SHA256", UMO_R_SUCCESS, 256, DST_ALG_HMACSHA256},
      {"hmac-sha256-128", UMO_R_SUCCESS, 128, DST_ALG_HMACSHA256},
      {"hmac-sha256-257", UMO_R_RANGE, 0, 0},
      {"hmac-sha256-", UMO_R_FAILURE, 0, 0},
      {"hmac-md5.sig-alg.reg.int", UMO_R_SUCCESS, 128, DST_ALG_HMACMD5},
      {"hmac-md5.sig-alg.reg.int.", UMO_R_SUCCESS, 128, DST_ALG_HMACMD5},
      {"hmac-md5.sig-alg.reg.int-80", UMO_R_NOTFOUND, 0, 0},
      {"hmac-md5-80", UMO_R_SUCCESS, 80, DST_ALG_HMACMD5},
      {"hmac-sha1", UMO_R_SUCCESS, 160, DST_ALG_HMACSHA1},
      {"hmac-sha512", UMO_R_SUCCESS, 512, DST_ALG_HMACSHA512},
      {"hmac-sha", UMO_R_NOTFOUND, 0, 0},
      {"hmac-sha1x", UMO_R_NOTFOUND, 0, 0},
  };
  for (const auto &row : table) {
    const dns_name_t *alg = nullptr;
    unsigned int type = 0;
    uint16_t bits = 0;
    EXPECT_EQ(ns_config_getkeyalgorithm2(row.name, &alg, &type, &bits), row.result) << row.name;
    if (row.result != UMO_R_SUCCESS) continue;
    EXPECT_EQ(bits, row.bits) << row.name;
    EXPECT_EQ(type, row.type) << row.name;
    // The expected name follows from the type returned. The last branch covers SHA-512, the one
    // remaining type in the table.
    EXPECT_TRUE(dns_name_equal(alg, type == DST_ALG_HMACMD5      ? dns_tsig_hmacmd5_name
                                    : type == DST_ALG_HMACSHA1   ? dns_tsig_hmacsha1_name
                                    : type == DST_ALG_HMACSHA256 ? dns_tsig_hmacsha256_name
                                                                 : dns_tsig_hmacsha512_name))
        << row.name;
  }
}

// The option has two shapes. In "options" it pairs a type word with a value and may cover only
// some types; in a zone it is a single value.
TEST_F(ConfigTest, CheckNamesByTypeAndZoneValue) {
  const cfg_obj_t *conf = parse(
      "options { check-names response warn; };"
      "zone \"z\" { type master; file \"z.db\"; check-names ignore; };");
  const cfg_obj_t *options = nullptr;
  ASSERT_EQ(cfg_map_get(conf, "options", &options), UMO_R_SUCCESS);
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(conf, "zone", &zones), UMO_R_SUCCESS);
  const cfg_obj_t *zoptions = cfg_tuple_get(cfg_listelt_value(cfg_list_first(zones)), "options");

  const cfg_obj_t *maps[] = {options, ns_g_defaults, nullptr};
  const cfg_obj_t *obj = nullptr;
  ASSERT_EQ(ns_checknames_get(maps, "response", &obj), UMO_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "warn");
  // The file sets a value for "response" only, so the search goes on to the defaults and finds
  // "fail" there.
  ASSERT_EQ(ns_checknames_get(maps, "master", &obj), UMO_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "fail");
  // The type word is matched without regard to case.
  ASSERT_EQ(ns_checknames_get(maps, "SLAVE", &obj), UMO_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "warn");
  // A zone's own single value answers whatever the type word.
  const cfg_obj_t *zmaps[] = {zoptions, options, ns_g_defaults, nullptr};
  ASSERT_EQ(ns_checknames_get(zmaps, "master", &obj), UMO_R_SUCCESS);
  EXPECT_STREQ(cfg_obj_asstring(obj), "ignore");
  // Without the defaults at the end of the list, a type that the file does not mention is not
  // found.
  const cfg_obj_t *none[] = {options, nullptr};
  EXPECT_EQ(ns_checknames_get(none, "master", &obj), UMO_R_NOTFOUND);
}

// A text without a port gives 53. Port 65535, the largest a 16-bit port can hold, is accepted,
// while 0 is refused as out of range.
TEST_F(ConfigTest, GlobalPort) {
  struct {
    const char *text;
    umo_result_t result;
    in_port_t port;
  } table[] = {
      {"", UMO_R_SUCCESS, 53},
      {"options { port 5300; };", UMO_R_SUCCESS, 5300},
      {"options { port 65535; };", UMO_R_SUCCESS, 65535},
      {"options { port 0; };", UMO_R_RANGE, 0},
  };
  for (const auto &row : table) {
    const cfg_obj_t *conf = parse(row.text);
    // Stops here if the text did not parse, since the port reader would be given null.
    ASSERT_NE(conf, nullptr);
    in_port_t port = 0;
    EXPECT_EQ(ns_config_getport(conf, &port), row.result) << row.text;
    if (row.result == UMO_R_SUCCESS) {
      EXPECT_EQ(port, row.port) << row.text;
    }
  }
}

// The grammar accepts "bogus" as a class word, so the text parses, and the error appears only when
// the class is converted.
TEST_F(ConfigTest, ClassesAndTypes) {
  const cfg_obj_t *conf =
      parse("zone \"a\" bogus { type master; file \"a\"; }; zone \"b\" { type master; file \"b\"; };");
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(conf, "zone", &zones), UMO_R_SUCCESS);
  const cfg_listelt_t *e = cfg_list_first(zones);
  dns_rdataclass_t rdclass = 0;
  EXPECT_NE(ns_config_getclass(cfg_tuple_get(cfg_listelt_value(e), "class"), dns_rdataclass_in,
                               &rdclass),
            UMO_R_SUCCESS);
  e = cfg_list_next(e);
  // The fallback passed here is CHAOS, where the first zone was given IN, so the result can only
  // come from the argument.
  ASSERT_EQ(ns_config_getclass(cfg_tuple_get(cfg_listelt_value(e), "class"), dns_rdataclass_chaos,
                               &rdclass),
            UMO_R_SUCCESS);
  EXPECT_EQ(rdclass, dns_rdataclass_chaos);  // left out: the default
}

// Lists may name each other or themselves, and a list already visited is not expanded again.
// "self" therefore gives its one address, and "ma" and "mb", which refer to each other, give one
// address each.
TEST_F(ConfigTest, MastersListsExpandOnceEach) {
  std::string seventeen;
  for (int i = 1; i <= 17; i++) seventeen += "10.0.0." + std::to_string(i) + "; ";
  const cfg_obj_t *conf = parse(
      "key \"k1\" { algorithm hmac-sha256; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\"; };"
      "masters self { 10.1.0.1 port 5300; self; };"
      "masters ma port 54 { 10.2.0.1; mb; };"
      "masters mb { 10.3.0.1 key k1; ma; };"
      "masters many { " + seventeen + "};"
      "options { port 5353; };"
      "zone \"s1\" { type slave; masters { self; 10.9.9.9; }; };"
      "zone \"s2\" { type slave; masters port 55 { ma; }; };"
      "zone \"s3\" { type slave; masters { many; }; };"
      "zone \"s4\" { type slave; masters { nosuch; }; };");
  const cfg_obj_t *zones = nullptr;
  ASSERT_EQ(cfg_map_get(conf, "zone", &zones), UMO_R_SUCCESS);
  // One row per zone, in file order. The third zone's list is left empty because its 17 addresses
  // are checked by count alone.
  struct {
    umo_result_t result;
    std::vector<std::string> addrs;
    std::vector<bool> keyed;
  } expect[] = {
      {UMO_R_SUCCESS, {"10.1.0.1#5300", "10.9.9.9#5353"}, {false, false}},
      {UMO_R_SUCCESS, {"10.2.0.1#54", "10.3.0.1#5353"}, {false, true}},
      {UMO_R_SUCCESS, {}, {}},
      {UMO_R_NOTFOUND, {}, {}},
  };
  int n = 0;
  for (const cfg_listelt_t *e = cfg_list_first(zones); e != nullptr; e = cfg_list_next(e), n++) {
    const cfg_obj_t *zoptions = cfg_tuple_get(cfg_listelt_value(e), "options");
    const cfg_obj_t *masters = nullptr;
    ASSERT_EQ(cfg_map_get(zoptions, "masters", &masters), UMO_R_SUCCESS);
    umo_sockaddr_t *addrs = nullptr;
    dns_name_t **keys = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ns_config_getipandkeylist(conf, masters, mctx, &addrs, &keys, &count),
              expect[n].result)
        << n;
    // "nosuch" names no list, so the fourth zone fails, and its outputs are not looked at.
    if (expect[n].result != UMO_R_SUCCESS) continue;
    if (n == 2) {
      EXPECT_EQ(count, 17u);
      for (uint32_t i = 0; i < count; i++) EXPECT_EQ(keys[i], nullptr);
    } else {
      ASSERT_EQ(count, expect[n].addrs.size()) << n;
      for (uint32_t i = 0; i < count; i++) {
        char text[UMO_SOCKADDR_FORMATSIZE];
        umo_sockaddr_format(&addrs[i], text, sizeof(text));
        EXPECT_EQ(text, expect[n].addrs[i]) << n;
        // The key array runs parallel to the addresses, with null for a master that has no key.
        EXPECT_EQ(keys[i] != nullptr, expect[n].keyed[i]) << n;
      }
    }
    // Returns both arrays to the context they came from, with the count that the look-up reported.
    // It has to happen before TearDown destroys that context.
    ns_config_putipandkeylist(mctx, &addrs, &keys, count);
    EXPECT_EQ(addrs, nullptr);
  }
}

// Rings are built from top-level key statements alone, as no view is passed. A truncation that the
// algorithm cannot give is DNS_R_BADALG: 161 bits is more than the 160 of SHA-1, and 8 bits is
// refused as too short. A text without keys still gives a ring, with a count of 0.
TEST_F(ConfigTest, KeyRingsFromKeyStatements) {
  struct {
    const char *keys;
    umo_result_t result;
    unsigned int count;
    unsigned int bits;  // of key "k1", 0 for the full MAC
  } table[] = {
      {"key \"K1\" { algorithm hmac-sha1-80; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\"; };",
       UMO_R_SUCCESS, 1, 80},
      {"key k1 { algorithm hmac-sha256; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\"; };"
       "key k2 { algorithm hmac-sha512; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\"; };",
       UMO_R_SUCCESS, 2, 256},
      {"key k1 { algorithm hmac-sha1-161; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\"; };", DNS_R_BADALG,
       0, 0},
      {"key k1 { algorithm hmac-sha256-8; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\"; };", DNS_R_BADALG,
       0, 0},
      {"key k1 { algorithm hmac-sha256; secret \"not base64!\"; };", UMO_R_BADBASE64, 0, 0},
      {"", UMO_R_SUCCESS, 0, 0},
  };
  for (const auto &row : table) {
    const cfg_obj_t *conf = parse(row.keys);
    ASSERT_NE(conf, nullptr);
    dns_tsig_keyring_t *ring = nullptr;
    EXPECT_EQ(ns_tsigkeyring_fromconfig(conf, nullptr, mctx, &ring), row.result) << row.keys;
    if (row.result != UMO_R_SUCCESS) {
      // A failed build leaves no ring behind, even if the bad key was the only problem, so there
      // is nothing to detach.
      EXPECT_EQ(ring, nullptr);
      continue;
    }
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(dns_tsigkeyring_count(ring), row.count) << row.keys;
    if (row.count > 0) {
      dns_fixedname_t fn;
      dns_name_t *name = dns_fixedname_init(&fn);
      ASSERT_EQ(dns_name_fromstring(name, "k1", 0, nullptr), UMO_R_SUCCESS);
      dns_tsigkey_t *key = nullptr;
      // The first row writes the name as "K1" and is still found as "k1". The null algorithm
      // leaves the search to the name alone.
      ASSERT_EQ(dns_tsigkeyring_find(ring, name, nullptr, &key), UMO_R_SUCCESS) << row.keys;
      // Stored under the lower-case name, with the truncation the name asked for.
      EXPECT_TRUE(dns_name_caseequal(&key->name, name));
      unsigned int bits = dns_tsigkey_getdigestbits(key);
      // A MAC that is not shortened may be reported as 256 or as 0. The 80 of the first row has to
      // match exactly.
      EXPECT_TRUE(bits == row.bits || (row.bits == 256 && bits == 0)) << bits;
      // The time given is the largest signed 32-bit value, so a key from the configuration is
      // expected not to run out.
      EXPECT_FALSE(dns_tsigkey_isexpired(key, 0x7fffffff));
      // The find handed out a reference, which is given back before the ring's own.
      dns_tsigkey_detach(&key);
    }
    dns_tsigkeyring_detach(&ring);
  }
}

// A view's ring holds the top-level keys plus its own. The first view gets "top" and "inner",
// which makes 2; the second gets "top" alone, so a key in one view does not reach another.
TEST_F(ConfigTest, ViewKeysFollowTopLevelKeys) {
  const cfg_obj_t *conf = parse(
      "key top { algorithm hmac-sha256; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\"; };"
      "view v1 { key inner { algorithm hmac-sha256; secret \"MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=\"; }; };"
      "view v2 { };");
  const cfg_obj_t *views = nullptr;
  ASSERT_EQ(cfg_map_get(conf, "view", &views), UMO_R_SUCCESS);
  unsigned int expect[] = {2, 1};
  int n = 0;
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e), n++) {
    // A new ring for each view, so the counts do not add up across views.
    dns_tsig_keyring_t *ring = nullptr;
    ASSERT_EQ(ns_tsigkeyring_fromconfig(conf, cfg_listelt_value(e), mctx, &ring), UMO_R_SUCCESS);
    EXPECT_EQ(dns_tsigkeyring_count(ring), expect[n]);
    dns_tsigkeyring_detach(&ring);
  }
}

// --- Zone options --------------------------------------------------------------------

class ZoneOptionsTest : public ConfigTest {
 protected:
  // The base part runs first because the server struct and the ACL context both use its memory
  // context.
  void SetUp() override {
    ConfigTest::SetUp();
    // The struct is a plain member of the fixture, so the magic number, the context and the empty
    // dispatch list are filled in by hand before the global points to it.
    server.magic = NS_SERVER_MAGIC;
    server.mctx = mctx;
    UMO_LIST_INIT(server.dispatches);
    ns_g_server = &server;
    ASSERT_EQ(cfg_aclconfctx_create(mctx, &actx), UMO_R_SUCCESS);
  }
  void TearDown() override {
    // Zones go before the ACL context, and both before the base class destroys the memory context.
    for (dns_zone_t *z : zones) dns_zone_detach(&z);
    cfg_aclconfctx_detach(&actx);
    ns_g_server = nullptr;
    ConfigTest::TearDown();
  }
  // Configures a new zone object from the first zone statement of text.
  umo_result_t configure(const std::string &text, dns_zone_t **zonep) {
    const cfg_obj_t *conf = parse(text);
    if (conf == nullptr) return UMO_R_FAILURE;
    const cfg_obj_t *zlist = nullptr;
    EXPECT_EQ(cfg_map_get(conf, "zone", &zlist), UMO_R_SUCCESS);
    const cfg_obj_t *zconfig = cfg_listelt_value(cfg_list_first(zlist));
    // A null pointer asks for a new zone, while a zone from an earlier call is configured again,
    // as on a reload. Creation, origin and the entry in zones happen once per zone, so TearDown
    // detaches it once.
    if (*zonep == nullptr) {
      EXPECT_EQ(dns_zone_create(zonep, mctx), UMO_R_SUCCESS);
      dns_fixedname_t fn;
      dns_name_t *origin = dns_fixedname_init(&fn);
      EXPECT_EQ(dns_name_fromstring(origin, cfg_obj_asstring(cfg_tuple_get(zconfig, "name")), 0,
                                    nullptr),
                UMO_R_SUCCESS);
      EXPECT_EQ(dns_zone_setorigin(*zonep, origin), UMO_R_SUCCESS);
      zones.push_back(*zonep);
    }
    // No view is passed. The result is returned unchecked so that tests can expect failures.
    return ns_zone_configure(conf, nullptr, zconfig, actx, *zonep, nullptr);
  }
  ns_server_t server;
  cfg_aclconfctx_t *actx = nullptr;
  std::vector<dns_zone_t *> zones;
};

TEST_F(ZoneOptionsTest, MasterNeedsAFileOrADatabase) {
  struct {
    const char *zone;
    umo_result_t result;
  } table[] = {
      {"zone \"a.test\" { type master; file \"a.db\"; };", UMO_R_SUCCESS},
      {"zone \"a.test\" { type master; database \"_builtin version\"; };", UMO_R_SUCCESS},
      {"zone \"a.test\" { type master; };", UMO_R_FAILURE},
      // Naming the default database still leaves the zone without data.
      {"zone \"a.test\" { type master; database \"rbt\"; };", UMO_R_FAILURE},
      {"zone \"a.test\" { type slave; masters { 10.0.0.1; }; };", UMO_R_SUCCESS},
  };
  for (const auto &row : table) {
    dns_zone_t *zone = nullptr;
    // Each row gets a new zone, which is recorded before it is configured, so TearDown also
    // releases the zones of refused rows.
    EXPECT_EQ(configure(row.zone, &zone), row.result) << row.zone;
  }
}

// Reads the settings back from the zone objects, first for a master with no options beyond its
// file, then for a slave where some options are given but must have no effect.
TEST_F(ZoneOptionsTest, ValuesReachTheZone) {
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(configure("zone \"m.test\" { type master; file \"m.db\"; };", &zone), UMO_R_SUCCESS);
  // The built-in defaults, as the zone object holds them.
  unsigned int opts = dns_zone_getoptions(zone);
  EXPECT_EQ(dns_zone_gettype(zone), dns_zone_master);
  EXPECT_EQ(dns_zone_getfileformat(zone), dns_masterformat_text);
  // The default "unlimited" is stored as the largest 32-bit signed size.
  EXPECT_EQ(dns_zone_getjournalsize(zone), INT32_MAX);
  EXPECT_EQ(dns_zone_getsigvalidityinterval(zone), 2592000u);
  // A quarter of the validity above: 2592000 seconds is 30 days, and 648000 is 7.5 days.
  EXPECT_EQ(dns_zone_getsigresigninginterval(zone), 648000u);
  EXPECT_EQ(dns_zone_getnotifytype(zone), dns_notifytype_yes);
  EXPECT_EQ(dns_zone_getnotifydelay(zone), 5u);
  // Held in seconds, so this is two hours, and the idle limit below is one hour.
  EXPECT_EQ(dns_zone_getmaxxfrout(zone), 7200u);
  EXPECT_EQ(dns_zone_getidleout(zone), 3600u);
  EXPECT_EQ(dns_zone_getstatlevel(zone), dns_zonestat_terse);
  EXPECT_EQ(dns_zone_getprivatetype(zone), 65534);
  EXPECT_NE(opts & DNS_ZONEOPT_CHECKINTEGRITY, 0u);
  EXPECT_NE(opts & DNS_ZONEOPT_CHECKNAMES, 0u);       // master fail
  EXPECT_NE(opts & DNS_ZONEOPT_CHECKNAMESFAIL, 0u);
  EXPECT_NE(opts & DNS_ZONEOPT_WARNMXCNAME, 0u);      // warn
  EXPECT_EQ(opts & DNS_ZONEOPT_IGNOREMXCNAME, 0u);
  EXPECT_NE(opts & DNS_ZONEOPT_CHECKSPF, 0u);
  EXPECT_EQ(opts & DNS_ZONEOPT_IXFRFROMDIFFS, 0u);
  EXPECT_NE(dns_zone_getxfracl(zone), nullptr);
  EXPECT_NE(dns_zone_getqueryacl(zone), nullptr);

  dns_zone_t *slave = nullptr;
  ASSERT_EQ(configure("zone \"s.test\" { type slave; file \"s.bk\"; masters { 10.0.0.1; }; "
                      "multi-master yes; ixfr-from-differences master; };",
                      &slave),
            UMO_R_SUCCESS);
  opts = dns_zone_getoptions(slave);
  // No format is given for either zone: the slave's file defaults to raw, where the master's is
  // text.
  EXPECT_EQ(dns_zone_getfileformat(slave), dns_masterformat_raw);
  EXPECT_EQ(dns_zone_getmastercount(slave), 1u);
  EXPECT_EQ(opts & DNS_ZONEOPT_MULTIMASTER, 0u);   // one master: no effect
  EXPECT_EQ(opts & DNS_ZONEOPT_IXFRFROMDIFFS, 0u); // "master" on a slave
  EXPECT_NE(opts & DNS_ZONEOPT_CHECKNAMES, 0u);    // slave warn
  EXPECT_EQ(opts & DNS_ZONEOPT_CHECKNAMESFAIL, 0u);
  EXPECT_EQ(dns_zone_getmaxxfrin(slave), 7200u);
  EXPECT_NE(dns_zone_getnotifyacl(slave), nullptr);
}

// Each row adds one option to a master zone that is otherwise left at its defaults, and tests only
// the bits that the option controls. For "check-mx-cname", "fail" clears both bits and "ignore"
// sets both; "warn", the default, sets just the first.
TEST_F(ZoneOptionsTest, TablesOfSingleOptions) {
  struct {
    const char *option;
    unsigned int set, clear;  // zone option bits
    // Expected times in seconds, with 0 for rows that do not test them. The second number of
    // "sig-validity-interval" changes its unit: with 7 days of validity, 2 means hours (7200), and
    // with 10 days, 3 means days (259200).
    uint32_t validity, resign;
  } table[] = {
      {"check-mx-cname fail;", 0, DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_IGNOREMXCNAME, 0, 0},
      {"check-mx-cname ignore;", DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_IGNOREMXCNAME, 0, 0, 0},
      {"check-dup-records fail;", DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL, 0, 0, 0},
      {"check-mx ignore;", 0, DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_CHECKMXFAIL, 0, 0},
      {"ixfr-from-differences master;", DNS_ZONEOPT_IXFRFROMDIFFS, 0, 0, 0},
      {"check-spf ignore;", 0, DNS_ZONEOPT_CHECKSPF, 0, 0},
      {"sig-validity-interval 7 2;", 0, 0, 604800, 7200},
      {"sig-validity-interval 10 3;", 0, 0, 864000, 259200},
  };
  for (const auto &row : table) {
    // A new zone for each row, so no option carries over from the row before.
    dns_zone_t *zone = nullptr;
    std::string text = std::string("zone \"t.test\" { type master; file \"t.db\"; ") + row.option +
                       " };";
    ASSERT_EQ(configure(text, &zone), UMO_R_SUCCESS) << row.option;
    unsigned int opts = dns_zone_getoptions(zone);
    // Compared with the whole mask, so every bit named must be on; a nonzero test would pass with
    // one of two.
    EXPECT_EQ(opts & row.set, row.set) << row.option;
    EXPECT_EQ(opts & row.clear, 0u) << row.option;
    if (row.validity != 0) {
      EXPECT_EQ(dns_zone_getsigvalidityinterval(zone), row.validity) << row.option;
      EXPECT_EQ(dns_zone_getsigresigninginterval(zone), row.resign) << row.option;
    }
  }
}

TEST_F(ZoneOptionsTest, JournalSizeLimits) {
  dns_zone_t *zone = nullptr;
  // 2147483648 is one more than the largest signed 32-bit value, 2147483647, so the size is
  // refused and the zone still reports -1.
  ASSERT_EQ(configure("zone \"j.test\" { type master; file \"j.db\"; max-journal-size 2147483648; };",
                      &zone),
            UMO_R_RANGE);
  EXPECT_EQ(dns_zone_getjournalsize(zone), -1);
  // Set back to null so that configure() makes another zone and does not reuse the one just
  // refused.
  zone = nullptr;
  ASSERT_EQ(configure("zone \"j.test\" { type master; file \"j.db\"; max-journal-size 1000; };",
                      &zone),
            UMO_R_SUCCESS);
  EXPECT_EQ(dns_zone_getjournalsize(zone), 1000);
}

// A reload that drops a setting made only when present must take it away again.
TEST_F(ZoneOptionsTest, RemovedSettingsAreReset) {
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(configure("zone \"r.test\" { type master; file \"r.db\"; auto-dnssec maintain; "
                      "key-directory \"keys\"; journal \"r.jnl\"; dnssec-update-mode no-resign; };",
                      &zone),
            UMO_R_SUCCESS);
  // "auto-dnssec maintain" accounts for the allow and maintain bits and "no-resign" for the third.
  // Comparing with the full mask requires all three.
  EXPECT_EQ(dns_zone_getkeyopts(zone) & (DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN | DNS_ZONEKEY_NORESIGN),
            DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN | DNS_ZONEKEY_NORESIGN);
  EXPECT_STREQ(dns_zone_getjournal(zone), "r.jnl");
  // The pointer is not null now, so the same zone object is configured again from the shorter
  // text.
  ASSERT_EQ(configure("zone \"r.test\" { type master; file \"r.db\"; };", &zone), UMO_R_SUCCESS);
  EXPECT_EQ(dns_zone_getkeyopts(zone) & (DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN | DNS_ZONEKEY_NORESIGN),
            0u);
  EXPECT_EQ(dns_zone_getkeydirectory(zone), nullptr);
  // The journal does not become null like the key directory; it returns to a name built from the
  // zone file, "r.db" plus ".jnl".
  EXPECT_STREQ(dns_zone_getjournal(zone), "r.db.jnl");
}

}  // namespace
