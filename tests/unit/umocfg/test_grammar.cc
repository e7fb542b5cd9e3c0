// The grammars: the built-in default configuration and the configuration made
// from resolv.conf parse; every clause of every map parses with a sample value
// at each level it may stand and prints back to text that reads the same; the
// options the server reads exist at the levels it reads them; whole
// configurations of every statement and every grammar survive a print and
// re-read; value shapes print canonically and read into the typed values the
// callers expect; bad values give their exact messages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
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

// The server's built-in defaults, statement for statement (the key data is
// sample data: only its shape matters here).
const char *const defaults_text = R"(
options {
	coresize default;
	datasize default;
	files unlimited;
	stacksize default;
	session-keyname local-ddns;
	session-keyalg hmac-sha256;
	deallocate-on-exit true;
#	directory <none>
	dump-file "tarnd_dump.db";
	fake-iquery no;
	has-old-clients false;
	heartbeat-interval 60;
	host-statistics no;
	interface-interval 60;
	listen-on {any;};
	listen-on-v6 {none;};
	match-mapped-addresses no;
	max-rsa-exponent-size 0; /* no limit */
	memstatistics-file "tarnd.memstats";
	multiple-cnames no;
	tarnkeys-file "/usr/local/etc/tarn.keys";
	port 53;
	recursing-file "tarnd.recursing";
	secroots-file "tarnd.secroots";
	random-device "/dev/random";
	recursive-clients 1000;
	resolver-query-timeout 10;
	rrset-order { order random; };
	serial-queries 20;
	serial-query-rate 20;
	server-id none;
	statistics-file "tarnd.stats";
	statistics-interval 60;
	tcp-clients 100;
	tcp-listen-queue 10;
	transfers-per-ns 2;
	transfers-in 10;
	transfers-out 10;
	treat-cr-as-space true;
	use-id-pool true;
	use-ixfr true;
	edns-udp-size 4096;
	max-udp-size 4096;
	request-nsid false;
	reserved-sockets 512;
	dnssec-lookaside "." trust-anchor dlv.tarn.example;

	/* view */
	allow-notify {none;};
	allow-update-forwarding {none;};
	allow-query-cache { localnets; localhost; };
	allow-query-cache-on { any; };
	allow-recursion { localnets; localhost; };
	allow-recursion-on { any; };
	auth-nxdomain false;
	minimal-responses false;
	recursion true;
	provide-ixfr true;
	request-ixfr true;
	fetch-glue no;
	rfc2308-type1 no;
	additional-from-auth true;
	additional-from-cache true;
	query-source address *;
	query-source-v6 address *;
	notify-source *;
	notify-source-v6 *;
	cleaning-interval 0;  /* now meaningless */
	min-roots 2;
	lame-ttl 600;
	max-ncache-ttl 10800; /* 3 hours */
	max-cache-ttl 604800; /* 1 week */
	transfer-format many-answers;
	max-cache-size 0;
	check-names master fail;
	check-names slave warn;
	check-names response ignore;
	check-dup-records warn;
	check-mx warn;
	check-spf warn;
	acache-enable no;
	acache-cleaning-interval 60;
	max-acache-size 16M;
	dnssec-enable yes;
	dnssec-validation yes;
	dnssec-accept-expired no;
	clients-per-query 10;
	max-clients-per-query 100;
	zero-no-soa-ttl-cache no;
	nsec3-test-zone no;
	allow-new-zones no;
	filter-aaaa-on-v4 no;
	filter-aaaa { any; };

	/* zone */
	allow-query {any;};
	allow-query-on {any;};
	allow-transfer {any;};
	notify yes;
	notify-delay 5;
	notify-to-soa no;
	dialup no;
	maintain-ixfr-base no;
	transfer-source *;
	transfer-source-v6 *;
	alt-transfer-source *;
	alt-transfer-source-v6 *;
	max-transfer-time-in 120;
	max-transfer-time-out 120;
	max-transfer-idle-in 60;
	max-transfer-idle-out 60;
	max-retry-time 1209600; /* 2 weeks */
	min-retry-time 500;
	max-refresh-time 2419200; /* 4 weeks */
	min-refresh-time 300;
	multi-master no;
	dnssec-secure-to-insecure no;
	sig-validity-interval 30; /* days */
	sig-signing-nodes 100;
	sig-signing-signatures 10;
	sig-signing-type 65534;
	inline-signing no;
	zone-statistics terse;
	max-journal-size unlimited;
	ixfr-from-differences false;
	check-wildcard yes;
	check-sibling yes;
	check-integrity yes;
	check-mx-cname warn;
	check-srv-cname warn;
	zero-no-soa-ttl yes;
	update-check-ksk yes;
	serial-update-method increment;
	dnssec-update-mode maintain;
	dnssec-dnskey-kskonly no;
	dnssec-loadkeys-interval 60;
	try-tcp-refresh yes; /* BIND 8 compat */
};

view "_tarn" chaos {
	recursion no;
	notify no;
	allow-new-zones no;

	# Prevent use of this zone in DNS amplified reflection DoS attacks
	rate-limit {
		responses-per-second 3;
		slip 0;
		min-table-size 10;
	};

	zone "version.tarn" chaos {
		type master;
		database "_builtin version";
	};

	zone "hostname.tarn" chaos {
		type master;
		database "_builtin hostname";
	};

	zone "authors.tarn" chaos {
		type master;
		database "_builtin authors";
	};

	zone "id.server" chaos {
		type master;
		database "_builtin id";
	};
};

managed-keys {
	dlv.tarn.example initial-key 257 3 5 "BEAAAAPHMu/5onzrEE7z1egmhg/WPO0+juoZrW3euWE
		n4MxDCE1+lLy2brhQv5rN32RKtMzX6Mj70jdzeND4XknW58dnJNPCxn8+jAGl2FZLK8t+
		1uq4W+nnA3qO2+DL+k6BD4mewMLbIYFwe0PG73Te9fZ2kJb56dhgMde5ymX4BI/oQ+
		cAK50/xvJv00Frf8kw6ucMTwFlgPe+jnGxPPEmHAte/URkY62ZfkLoBAADLHQ9IrS2tr
		yXXMwRiw3nrGjvZB3gHFpW7ydBXeTC2e1M7UMPSPWSdyEcl71nvu5XMjzsw3ZnKUyN3
		k7NnSsjrhHmiW2g+JaAP4ouSVFMQNCOVKUhkB0V+nf7APsUXB5VbcWKsFDUfNY3+K
		Cxi5HUK5xOQVHJ/ymA==";
	. initial-key 257 3 8 "AwEAAaz/tAm8yTn4Mfeh5eyI96WSVexTBAvkMgJzkKTO
		iW1vkIbzxeF3+/4RgWOq7HrxRixHlFlExOLAJr5emLvN7SWXgnLh4+B5xQlNVz8Og8k
		vArMtNROxVQuCaSnIDdD5LKyWbRd2n9WGe2R8PzgCmr3EgVLrjyBxWezF0jLHwVN8ef
		S3rCj/EWgvIWgb9tarpVUDK/b58Da+sqqls3eNbuv7pr+eoZG+SrDK6nWeL3c6H5Apx
		z7LjVc1uTIdsIXxuOLYA4/ilBmSVIzuDWfdRUfhHdY6+cn8HFRm+2hM8AnXGXws9555
		KrUB5qihylGa8subX2Nn6UwNR1AkUTV74bU=";
};
)";

class GrammarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_create(mctx, &lctx, nullptr), UMO_R_SUCCESS);
    umo_logconfig_t *c = nullptr;
    ASSERT_EQ(umo_logconfig_create(lctx, &c), UMO_R_SUCCESS);
    ASSERT_EQ(umo_logconfig_use(lctx, c), UMO_R_SUCCESS);
    logfile = tmpfile();
    ASSERT_NE(logfile, nullptr);
    umo_logdestination_t d = {};
    d.file.stream = logfile;
    d.file.versions = UMO_LOG_ROLLNEVER;
    ASSERT_EQ(umo_log_createchannel(c, "capture", UMO_LOG_TOFILEDESC, UMO_LOG_INFO, &d, 0),
              UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_usechannel(c, "capture", nullptr, nullptr), UMO_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx, lctx, &parser), UMO_R_SUCCESS);
  }
  void TearDown() override {
    if (obj != nullptr) cfg_obj_destroy(parser, &obj);
    cfg_parser_destroy(&parser);
    umo_log_destroy(&lctx);
    fclose(logfile);
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }
  umo_result_t parse(const std::string &text, const cfg_type_t *type = &cfg_type_tarndconf) {
    if (obj != nullptr) cfg_obj_destroy(parser, &obj);
    fflush(logfile);
    if (ftruncate(fileno(logfile), 0) != 0) ADD_FAILURE();
    rewind(logfile);
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    umo_buffer_add(&b, (unsigned int)text.size());
    return cfg_parse_buffer(parser, &b, type, &obj);
  }
  std::string log() {
    fflush(logfile);
    rewind(logfile);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), logfile)) > 0) s.append(buf, n);
    return s;
  }
  static void append(void *closure, const char *text, int len) {
    static_cast<std::string *>(closure)->append(text, size_t(len));
  }
  static std::string print(const cfg_obj_t *o, unsigned int flags = 0) {
    std::string s;
    cfg_printx(o, flags, append, &s);
    return s;
  }
  // Parses, prints, parses the print and prints again: both prints agree.
  // Returns the canonical text ("" on failure).
  std::string roundtrip(const std::string &text, const cfg_type_t *type = &cfg_type_tarndconf) {
    umo_result_t r = parse(text, type);
    EXPECT_EQ(r, UMO_R_SUCCESS) << text << "\n" << log();
    if (r != UMO_R_SUCCESS) return "";
    EXPECT_EQ(cfg_parser_errorcount(parser), 0u);
    std::string once = print(obj);
    r = parse(once, type);
    EXPECT_EQ(r, UMO_R_SUCCESS) << once << "\n" << log();
    if (r != UMO_R_SUCCESS) return "";
    EXPECT_EQ(print(obj), once);
    return once;
  }
  const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *v = nullptr;
    EXPECT_EQ(cfg_map_get(map, name, &v), UMO_R_SUCCESS) << name;
    return v;
  }
  const cfg_obj_t *first(const cfg_obj_t *list) {
    const cfg_listelt_t *e = cfg_list_first(list);
    EXPECT_NE(e, nullptr);
    return e != nullptr ? cfg_listelt_value(e) : nullptr;
  }

  umo_mem_t *mctx = nullptr;
  umo_log_t *lctx = nullptr;
  FILE *logfile = nullptr;
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *obj = nullptr;
};

std::string sockaddr(const cfg_obj_t *o) {
  char buf[UMO_SOCKADDR_FORMATSIZE];
  umo_sockaddr_format(cfg_obj_assockaddr(o), buf, sizeof(buf));
  return buf;
}

const cfg_clausedef_t *find_clause(const cfg_type_t *map, const char *name) {
  unsigned int n = cfg_map_nclauses(map);
  for (unsigned int i = 0; i < n; i++)
    if (strcmp(cfg_map_clause(map, i)->name, name) == 0) return cfg_map_clause(map, i);
  return nullptr;
}

TEST_F(GrammarTest, BuiltinDefaults) {
  ASSERT_EQ(parse(defaults_text), UMO_R_SUCCESS) << log();
  EXPECT_EQ(log(), "");  // not even a warning
  const cfg_obj_t *options = get(obj, "options");
  EXPECT_EQ(cfg_obj_asuint32(get(options, "port")), 53u);
  EXPECT_STREQ(cfg_obj_asstring(get(options, "coresize")), "default");
  EXPECT_STREQ(cfg_obj_asstring(get(options, "files")), "unlimited");
  EXPECT_EQ(cfg_obj_asuint64(get(options, "max-acache-size")), 16u * 1024 * 1024);
  EXPECT_EQ(cfg_obj_asuint64(get(options, "max-cache-size")), 0u);
  EXPECT_STREQ(cfg_obj_asstring(get(options, "max-journal-size")), "unlimited");
  EXPECT_TRUE(cfg_obj_isvoid(get(options, "server-id")));
  EXPECT_STREQ(cfg_obj_asstring(get(options, "session-keyname")), "local-ddns");
  EXPECT_TRUE(cfg_obj_asboolean(get(options, "dnssec-validation")));
  EXPECT_FALSE(cfg_obj_asboolean(get(options, "filter-aaaa-on-v4")));
  EXPECT_FALSE(cfg_obj_asboolean(get(options, "ixfr-from-differences")));
  EXPECT_STREQ(cfg_obj_asstring(get(options, "zone-statistics")), "terse");
  EXPECT_TRUE(cfg_obj_asboolean(get(options, "notify")));
  EXPECT_EQ(sockaddr(get(options, "query-source")), "0.0.0.0#0");
  EXPECT_EQ(sockaddr(get(options, "query-source-v6")), "::#0");
  EXPECT_EQ(sockaddr(get(options, "notify-source")), "0.0.0.0#0");
  EXPECT_EQ(cfg_list_length(get(options, "check-names"), false), 3u);
  const cfg_obj_t *sig = get(options, "sig-validity-interval");
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(sig, "validity")), 30u);
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(sig, "re-sign")));
  const cfg_obj_t *dlv = first(get(options, "dnssec-lookaside"));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(dlv, "domain")), ".");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(dlv, "trust-anchor")), "dlv.tarn.example");
  const cfg_obj_t *order = first(get(options, "rrset-order"));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(order, "ordering")), "random");
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(order, "name")));
  const cfg_obj_t *listen = first(get(options, "listen-on"));
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(listen, "port")));
  EXPECT_STREQ(cfg_obj_asstring(first(cfg_tuple_get(listen, "acl"))), "any");

  const cfg_obj_t *view = first(get(obj, "view"));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(view, "name")), "_tarn");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(view, "class")), "chaos");
  const cfg_obj_t *vopts = cfg_tuple_get(view, "options");
  EXPECT_EQ(cfg_obj_asuint32(get(get(vopts, "rate-limit"), "responses-per-second")), 3u);
  const cfg_obj_t *zones = get(vopts, "zone");
  EXPECT_EQ(cfg_list_length(zones, false), 4u);
  const cfg_obj_t *version = first(zones);
  EXPECT_STREQ(cfg_obj_asstring(get(cfg_tuple_get(version, "options"), "database")),
               "_builtin version");
  const cfg_obj_t *keys = first(get(obj, "managed-keys"));
  EXPECT_EQ(cfg_list_length(keys, false), 2u);
  const cfg_obj_t *root = cfg_listelt_value(cfg_list_next(cfg_list_first(keys)));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(root, "name")), ".");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(root, "init")), "initial-key");
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(root, "flags")), 257u);
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(root, "protocol")), 3u);
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(root, "algorithm")), 8u);

  std::string canonical = roundtrip(defaults_text);
  EXPECT_NE(canonical.find("\tquery-source address *;\n"), std::string::npos);
  EXPECT_NE(canonical.find("\tmax-acache-size 16777216;\n"), std::string::npos);
  EXPECT_NE(canonical.find("\tlisten-on { any; };\n"), std::string::npos);
  EXPECT_NE(canonical.find("view \"_tarn\" chaos {\n"), std::string::npos);
}

// What the server writes from resolv.conf when it runs as the lightweight
// resolver without a configuration file of its own.
TEST_F(GrammarTest, ResolvConfText) {
  const char *text =
      "options {\n"
      "\tforwarders {\n\t\t192.0.2.53;\n\t\t2001:db8::53;\n\t\tfe80::1%1;\n\t};\n"
      "\tsortlist {\n\t\t{\n\t\t\tany;\n\t\t\t{\n\t\t\t\t10.0.0.0/8;\n\t\t\t\t192.168.1.0/24;\n"
      "\t\t\t};\n\t\t};\n\t};\n"
      "};\n\n"
      "plume {\n"
      "\tsearch {\n\t\t\"example.com\";\n\t\t\"example.net\";\n\t};\n"
      "\tndots 2;\n"
      "\tlisten-on {\n\t\t127.0.0.1;\n\t\t::1;\n\t};\n"
      "};\n";
  ASSERT_EQ(parse(text), UMO_R_SUCCESS) << log();
  const cfg_obj_t *fwd = get(get(obj, "options"), "forwarders");
  const cfg_listelt_t *e = cfg_list_first(cfg_tuple_get(fwd, "addresses"));
  EXPECT_EQ(sockaddr(cfg_listelt_value(e)), "192.0.2.53#0");
  e = cfg_list_next(cfg_list_next(e));
  EXPECT_EQ(sockaddr(cfg_listelt_value(e)), "fe80::1%1#0");
  const cfg_obj_t *sortlist = get(get(obj, "options"), "sortlist");
  EXPECT_EQ(cfg_list_length(sortlist, true), 3u);  // any, and the two prefixes
  const cfg_obj_t *plume = first(get(obj, "plume"));
  EXPECT_EQ(cfg_obj_asuint32(get(plume, "ndots")), 2u);
  EXPECT_EQ(cfg_list_length(get(plume, "search"), false), 2u);
  EXPECT_EQ(sockaddr(first(cfg_tuple_get(get(plume, "listen-on"), "addresses"))), "127.0.0.1#0");
  EXPECT_EQ(roundtrip(text),
            "options {\n\tsortlist { { any; { 10.0.0.0/8; 192.168.1.0/24; }; }; };\n"
            "\tforwarders { 192.0.2.53; 2001:db8::53; fe80::1%1; };\n};\n"
            "plume {\n\tlisten-on { 127.0.0.1; ::1; };\n"
            "\tsearch { \"example.com\"; \"example.net\"; };\n\tndots 2;\n};\n");
}

#ifdef TARN_TEST_DATA
// The configuration that the demo serves.
TEST_F(GrammarTest, ExampleConfiguration) {
  std::string path = std::string(TARN_TEST_DATA) + "/../../examples/tarnd.conf";
  ASSERT_EQ(cfg_parse_file(parser, path.c_str(), &cfg_type_tarndconf, &obj), UMO_R_SUCCESS)
      << log();
  const cfg_obj_t *listen = first(get(get(obj, "options"), "listen-on"));
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(listen, "port")), 5300u);
  EXPECT_NE(roundtrip(print(obj)), "");
}
#endif

// Sample values by the label of the clause's type.
const std::map<std::string, std::string> samples = {
    {"integer", "5"},
    {"boolean", "yes"},
    {"size", "16M"},
    {"quoted string", "\"text\""},
    {"string", "word"},
    {"secret", "\"c2VjcmV0\""},
    {"quoted string or none", "none"},
    {"domain name", "\"10.in-addr.arpa\""},
    {"IP address", "2001:db8::"},
    {"IPv4 socket address", "192.0.2.1 port 53 dscp 10"},
    {"IPv6 socket address", "2001:db8::1 port 53 dscp 10"},
    {"address match list", "{ 10/8; !192.0.2.1; key \"k\"; { any; localnets; }; \"name\"; }"},
    {"string list", "{ \"a\"; b; }"},
    {"address list", "{ 192.0.2.1; 2001:db8::1 port 5353; }"},
    {"port and address list", "port 5353 { 192.0.2.1; 2001:db8::1 port 53; }"},
    {"masters or also-notify list", "port 53 { 192.0.2.1 key \"k\"; mastersname; ::1 port 5; }"},
    {"server list", "{ 127.0.0.1 port 953; \"localhost\" port 953; ::1; }"},
    {"port list", "{ 53; range 1024 65535; }"},
    {"listen-on", "port 53 { any; }"},
    {"query source", "address * port 5300 dscp 4"},
    {"server-id", "hostname"},
    {"key name", "{ \"k\"; }"},
    {"check-names", "master warn"},
    {"check mode", "warn"},
    {"transfer format", "one-answer"},
    {"forward type", "only"},
    {"master file format", "raw"},
    {"zone type", "slave"},
    {"auto-dnssec mode", "maintain"},
    {"update mode", "no-resign"},
    {"serial update method", "unixtime"},
    {"dialup", "notify-passive"},
    {"notify", "master-only"},
    {"ixfr-from-differences", "slave"},
    {"zone statistics", "full"},
    {"dnssec-validation", "auto"},
    {"filter-aaaa-on-v4", "break-dnssec"},
    {"exclude", "exclude { \"com\"; net; }"},
    {"signature validity", "10 3"},
    {"tkey-dhkey", "\"key.example\" 12345"},
    {"dnssec-lookaside", "\".\" trust-anchor dlv.example"},
    {"disable-algorithms", "\"example\" { RSAMD5; 7; }"},
    {"dnssec-must-be-secure", "\"example\" yes"},
    {"deny-answer-addresses", "{ 10/8; } except-from { \"example\"; }"},
    {"deny-answer-aliases", "{ \"example\"; } except-from { \"sub.example\"; }"},
    {"dual-stack-servers", "port 53 { 192.0.2.1; \"ns.example\" port 5353; }"},
    {"rrset-order", "{ class IN type A name \"example\" order cyclic; order fixed; }"},
    {"update-policy", "{ grant \"k\" zonesub ANY; deny \"*\" wildcard \"*.example\" A AAAA; }"},
    {"response-policy",
     "{ zone \"rpz\" policy cname \"x.example\" max-policy-ttl 30; zone \"two\"; } "
     "recursive-only no min-ns-dots 1"},
    {"rate-limit", "{ responses-per-second 5; exempt-clients { any; }; }"},
    {"dns64", "64:ff9b::/96 { clients { any; }; suffix ::1; }"},
    {"trusted-keys", "{ \"example\" 257 3 8 \"AwEAAQ==\"; }"},
    {"managed-keys", "{ \"example\" initial-key 257 3 8 \"AwEAAQ==\"; }"},
    {"log file", "\"tarnd.log\" size 10M versions 3"},
    {"syslog facility", "daemon"},
    {"void", ""},
    {"severity", "debug 3"},
    {"channel", "\"chan\" { null; }"},
    {"category", "default { default_syslog; }"},
    {"inet control channel", "127.0.0.1 port 953 allow { localhost; } keys { \"k\"; }"},
    {"unix control channel", "\"/run/ctl\" perm 0600 owner 0 group 0"},
    {"statistics channel", "* port 8080 allow { any; }"},
    {"IP address", "::1"},
    {"plume view", "\"v\" in"},
    {"pubkey", "257 3 8 \"AwEAAQ==\""},
    {"zone", "\"z\" { type master; file \"z.db\"; }"},
    {"view statement", "\"v\" in { recursion no; }"},
    {"key", "\"k\" { algorithm hmac-md5; secret \"c2VjcmV0\"; }"},
    {"server", "192.0.2.0/24 { bogus yes; }"},
    {"dlz", "\"d\" { database \"dlopen x.so\"; }"},
    {"tarnctl options", "{ default-port 953; }"},
    {"tarnctl server", "\"s\" { port 953; }"},
};

struct Level {
  const char *name;
  const cfg_type_t *top;    // grammar of the text
  const cfg_type_t *map;    // the map whose clauses are tried
  const char *before;       // text around the clause
  const char *after;
  std::vector<const char *> path;  // clause names down to the map (a tuple stands for its options)
};

const cfg_type_t *clause_type(const cfg_type_t *map, const char *name) {
  const cfg_clausedef_t *c = find_clause(map, name);
  return c != nullptr ? c->type : nullptr;
}

// Every clause of every map, at every level: the sample parses (retired
// clauses warn and are dropped), the value is found again, and the print
// reads back the same.
TEST_F(GrammarTest, EveryClauseAtEveryLevel) {
  const cfg_type_t *logging = &cfg_type_logging;
  const cfg_type_t *channel = clause_type(logging, "channel");
  const cfg_type_t *ratelimit = clause_type(&cfg_type_viewopts, "rate-limit");
  const cfg_type_t *dns64 = clause_type(&cfg_type_viewopts, "dns64");
  const cfg_type_t *stats = clause_type(&cfg_type_tarndconf, "statistics-channels");
  const cfg_type_t *dlz = clause_type(&cfg_type_tarndconf, "dlz");
  const cfg_type_t *dlzopts =
      static_cast<const cfg_tuplefielddef_t *>(dlz->of)[1].type;  // name, options
  const cfg_type_t *ctlopts = clause_type(&cfg_type_tarnctlconf, "options");
  const cfg_type_t *ctlserver = clause_type(&cfg_type_tarnctlconf, "server");
  ASSERT_TRUE(channel && ratelimit && dns64 && stats && dlzopts && ctlopts && ctlserver);
  const Level levels[] = {
      {"top", &cfg_type_tarndconf, &cfg_type_tarndconf, "", "", {}},
      {"options", &cfg_type_tarndconf, &cfg_type_options, "options { ", " };", {"options"}},
      {"view", &cfg_type_tarndconf, &cfg_type_viewopts, "view \"v\" { ", " };", {"view"}},
      {"zone", &cfg_type_tarndconf, &cfg_type_zoneopts, "zone \"z\" { ", " };", {"zone"}},
      {"server", &cfg_type_tarndconf, &cfg_type_server, "server 192.0.2.1 { ", " };", {"server"}},
      {"key", &cfg_type_tarndconf, &cfg_type_key, "key \"k\" { ", " };", {"key"}},
      {"logging", &cfg_type_tarndconf, logging, "logging { ", " };", {"logging"}},
      {"channel", &cfg_type_tarndconf, channel, "logging { channel c { ", " }; };",
       {"logging", "channel"}},
      {"controls", &cfg_type_tarndconf, &cfg_type_controls, "controls { ", " };", {"controls"}},
      {"statistics-channels", &cfg_type_tarndconf, stats, "statistics-channels { ", " };",
       {"statistics-channels"}},
      {"plume", &cfg_type_tarndconf, &cfg_type_plume, "plume { ", " };", {"plume"}},
      {"rate-limit", &cfg_type_tarndconf, ratelimit, "options { rate-limit { ", " }; };",
       {"options", "rate-limit"}},
      {"dns64", &cfg_type_tarndconf, dns64, "options { dns64 64:ff9b::/96 { ", " }; };",
       {"options", "dns64"}},
      {"dlz", &cfg_type_tarndconf, dlzopts, "dlz \"d\" { ", " };", {"dlz"}},
      {"tarnkeys", &cfg_type_tarnkeys, &cfg_type_tarnkeys, "", "", {}},
      {"newzones", &cfg_type_newzones, &cfg_type_newzones, "", "", {}},
      {"sessionkey", &cfg_type_sessionkey, &cfg_type_sessionkey, "", "", {}},
      {"tarnctlconf", &cfg_type_tarnctlconf, &cfg_type_tarnctlconf, "", "", {}},
      {"tarnctl options", &cfg_type_tarnctlconf, ctlopts, "options { ", " };", {"options"}},
      {"tarnctl server", &cfg_type_tarnctlconf, ctlserver, "server s { ", " };", {"server"}},
      {"tarnctlkey", &cfg_type_tarnctlkey, &cfg_type_tarnctlkey, "", "", {}},
  };
  unsigned int tried = 0;
  for (const Level &level : levels) {
    unsigned int n = cfg_map_nclauses(level.map);
    ASSERT_GT(n, 0u) << level.name;
    for (unsigned int i = 0; i < n; i++) {
      const cfg_clausedef_t *c = cfg_map_clause(level.map, i);
      auto sample = samples.find(c->type->name);
      if (strcmp(c->name, "view") == 0 && level.map == &cfg_type_tarndconf)
        sample = samples.find("view statement");
      else if (strcmp(c->name, "addzone") == 0)
        continue;  // its own grammar, below
      else if (strcmp(c->type->name, "options") == 0 || strcmp(c->type->name, "logging") == 0 ||
               strcmp(c->type->name, "controls") == 0 || strcmp(c->type->name, "plume") == 0 ||
               strcmp(c->type->name, "statistics-channels") == 0 ||
               strcmp(c->type->name, "masters") == 0 || strcmp(c->type->name, "acl") == 0)
        continue;  // whole statements: the configurations below cover them
      ASSERT_NE(sample, samples.end()) << level.name << ": no sample for " << c->name << " ("
                                       << c->type->name << ")";
      std::string text = std::string(level.before) + c->name + (sample->second.empty() ? "" : " ") +
                         sample->second + ";" + level.after;
      SCOPED_TRACE(text);
      tried++;
      ASSERT_EQ(parse(text, level.top), UMO_R_SUCCESS) << log();
      bool retired = (c->flags & (CFG_CLAUSEFLAG_OBSOLETE | CFG_CLAUSEFLAG_NOTIMP |
                                  CFG_CLAUSEFLAG_NYI | CFG_CLAUSEFLAG_NOTCONFIGURED)) != 0;
      EXPECT_EQ(cfg_parser_warningcount(parser), retired ? 1u : 0u) << log();
      // Walk down to the map that holds the clause.
      const cfg_obj_t *map = obj;
      for (const char *step : level.path) {
        const cfg_obj_t *v = get(map, step);
        if (v == nullptr) break;
        if (cfg_obj_islist(v)) v = first(v);
        if (cfg_obj_istuple(v)) v = cfg_tuple_get(v, "options");
        map = v;
      }
      ASSERT_NE(map, nullptr);
      const cfg_obj_t *v = nullptr;
      EXPECT_EQ(cfg_map_get(map, c->name, &v), retired ? UMO_R_NOTFOUND : UMO_R_SUCCESS);
      if (!retired) {
        std::string once = roundtrip(text, level.top);
        EXPECT_NE(once.find(c->name), std::string::npos) << once;
      }
    }
  }
  EXPECT_GT(tried, 400u);
}

// The options the server and the tools read, at each level they read them.
TEST_F(GrammarTest, OptionsTheProgramsRead) {
  const char *const top[] = {"options", "view", "zone", "key", "acl", "masters", "server",
                             "controls", "statistics-channels", "logging", "trusted-keys",
                             "managed-keys", "plume", "dlz", nullptr};
  const char *const options_only[] = {
      "tarnkeys-file", "stacksize", "datasize", "coresize", "files", "reserved-sockets",
      "transfers-out", "tcp-clients", "recursive-clients", "blackhole", "match-mapped-addresses",
      "use-v4-udp-ports", "avoid-v4-udp-ports", "use-v6-udp-ports", "avoid-v6-udp-ports",
      "transfers-in", "transfers-per-ns", "serial-query-rate", "port", "tcp-listen-queue",
      "listen-on", "listen-on-v6", "interface-interval", "heartbeat-interval", "pid-file",
      "session-keyfile", "session-keyname", "session-keyalg", "random-device", "querylog",
      "memstatistics", "memstatistics-file", "statistics-file", "dump-file", "secroots-file",
      "recursing-file", "version", "hostname", "server-id", "flush-zones-on-shutdown",
      "directory", "tkey-dhkey", "tkey-domain", "tkey-gssapi-credential", "tkey-gssapi-keytab",
      "deallocate-on-exit", "fake-iquery", "has-old-clients", "host-statistics",
      "multiple-cnames", "serial-queries", "statistics-interval", "treat-cr-as-space",
      "use-id-pool", "use-ixfr", nullptr};
  const char *const view_and_options[] = {
      "acache-enable", "acache-cleaning-interval", "max-acache-size", "check-names",
      "dnssec-accept-expired", "dnssec-validation", "max-cache-ttl", "max-ncache-ttl",
      "max-udp-size", "max-rsa-exponent-size", "recursion", "auth-nxdomain",
      "minimal-responses", "transfer-format", "additional-from-auth", "additional-from-cache",
      "provide-ixfr", "request-nsid", "filter-aaaa-on-v4", "filter-aaaa", "dnssec-enable",
      "preferred-glue", "root-delegation-only", "response-policy", "cleaning-interval",
      "max-cache-size", "zero-no-soa-ttl-cache", "dns64", "dns64-server", "dns64-contact",
      "attach-cache", "cache-file", "query-source", "query-source-v6", "lame-ttl",
      "resolver-query-timeout", "edns-udp-size", "disable-algorithms", "clients-per-query",
      "max-clients-per-query", "dual-stack-servers", "rrset-order", "allow-query-cache",
      "allow-query-cache-on", "allow-recursion", "allow-recursion-on", "deny-answer-addresses",
      "deny-answer-aliases", "sortlist", "dnssec-lookaside", "managed-keys-directory",
      "dnssec-must-be-secure", "empty-zones-enable", "disable-empty-zone", "empty-server",
      "empty-contact", "rate-limit", "allow-new-zones", "min-roots", "fetch-glue",
      "rfc2308-type1",
      // zone options inherited from views and options
      "allow-notify", "allow-query", "allow-query-on", "allow-transfer", "allow-update",
      "allow-update-forwarding", "forward", "forwarders", "zone-statistics", nullptr};
  const char *const view_only[] = {"match-clients", "match-destinations", "match-recursive-only",
                                   "zone", "dlz", "server", "key", "trusted-keys",
                                   "managed-keys", nullptr};
  const char *const zone[] = {
      "type", "file", "database", "journal", "masterfile-format", "allow-notify", "allow-query",
      "allow-query-on", "allow-transfer", "allow-update", "allow-update-forwarding", "dialup",
      "zone-statistics", "notify", "also-notify", "notify-source", "notify-source-v6",
      "notify-to-soa", "max-transfer-time-out", "max-transfer-idle-out", "max-journal-size",
      "ixfr-from-differences", "request-ixfr", "check-names", "notify-delay", "check-sibling",
      "check-spf", "zero-no-soa-ttl", "nsec3-test-zone", "update-policy",
      "sig-validity-interval", "key-directory", "sig-signing-signatures", "sig-signing-nodes",
      "sig-signing-type", "update-check-ksk", "dnssec-dnskey-kskonly",
      "dnssec-loadkeys-interval", "auto-dnssec", "check-wildcard", "check-dup-records",
      "check-mx", "check-integrity", "check-mx-cname", "check-srv-cname",
      "dnssec-secure-to-insecure", "dnssec-update-mode", "serial-update-method", "masters",
      "multi-master", "max-transfer-time-in", "max-transfer-idle-in", "max-refresh-time",
      "min-refresh-time", "max-retry-time", "min-retry-time", "transfer-source",
      "transfer-source-v6", "alt-transfer-source", "alt-transfer-source-v6",
      "use-alt-transfer-source", "try-tcp-refresh", "server-addresses", "server-names",
      "delegation-only", "forward", "forwarders", "inline-signing", "maintain-ixfr-base",
      nullptr};
  const char *const server[] = {"bogus", "provide-ixfr", "request-ixfr", "request-nsid", "edns",
                                "edns-udp-size", "max-udp-size", "transfers", "transfer-format",
                                "keys", "transfer-source", "transfer-source-v6", "notify-source",
                                "notify-source-v6", "query-source", "query-source-v6", nullptr};
  const char *const key[] = {"algorithm", "secret", nullptr};
  const char *const logging[] = {"channel", "category", nullptr};
  const char *const channel[] = {"file", "syslog", "null", "stderr", "severity", "print-time",
                                 "print-severity", "print-category", nullptr};
  const char *const ratelimit[] = {
      "min-table-size", "max-table-size", "responses-per-second", "referrals-per-second",
      "nodata-per-second", "nxdomains-per-second", "errors-per-second", "all-per-second", "slip",
      "window", "qps-scale", "ipv4-prefix-length", "ipv6-prefix-length", "exempt-clients",
      "log-only", nullptr};
  const char *const dns64[] = {"clients", "mapped", "exclude", "suffix", "recursive-only",
                               "break-dnssec", nullptr};
  const char *const plume[] = {"view", "search", "ndots", "listen-on", nullptr};
  const char *const controls[] = {"inet", "unix", nullptr};
  const char *const ctltop[] = {"options", "server", "key", nullptr};
  const char *const ctloptions[] = {"default-server", "default-key", "default-port",
                                    "default-source-address", "default-source-address-v6",
                                    nullptr};
  const char *const ctlserver[] = {"key", "port", "addresses", "source-address",
                                   "source-address-v6", nullptr};
  const char *const ctlkey[] = {"key", "controls", nullptr};
  const char *const keysfile[] = {"trusted-keys", "managed-keys", nullptr};
  const char *const newzones[] = {"zone", nullptr};
  const char *const addzone[] = {"addzone", nullptr};
  const char *const sessionkey[] = {"key", nullptr};

  struct Check {
    const char *what;
    const cfg_type_t *map;
    const char *const *names;
  };
  const Check checks[] = {
      {"tarnd.conf", &cfg_type_tarndconf, top},
      {"options", &cfg_type_options, options_only},
      {"options", &cfg_type_options, view_and_options},
      {"view", &cfg_type_viewopts, view_and_options},
      {"view", &cfg_type_viewopts, view_only},
      {"zone", &cfg_type_zoneopts, zone},
      {"server", &cfg_type_server, server},
      {"key", &cfg_type_key, key},
      {"logging", &cfg_type_logging, logging},
      {"channel", clause_type(&cfg_type_logging, "channel"), channel},
      {"rate-limit", clause_type(&cfg_type_viewopts, "rate-limit"), ratelimit},
      {"dns64", clause_type(&cfg_type_viewopts, "dns64"), dns64},
      {"plume", &cfg_type_plume, plume},
      {"controls", &cfg_type_controls, controls},
      {"tarnctl.conf", &cfg_type_tarnctlconf, ctltop},
      {"tarnctl options", clause_type(&cfg_type_tarnctlconf, "options"), ctloptions},
      {"tarnctl server", clause_type(&cfg_type_tarnctlconf, "server"), ctlserver},
      {"tarnctl.key", &cfg_type_tarnctlkey, ctlkey},
      {"tarn.keys", &cfg_type_tarnkeys, keysfile},
      {"new zones", &cfg_type_newzones, newzones},
      {"addzone", &cfg_type_addzoneconf, addzone},
      {"session key", &cfg_type_sessionkey, sessionkey},
  };
  for (const Check &c : checks) {
    ASSERT_NE(c.map, nullptr) << c.what;
    for (const char *const *n = c.names; *n != nullptr; n++) {
      const cfg_clausedef_t *def = find_clause(c.map, *n);
      EXPECT_NE(def, nullptr) << c.what << ": " << *n;
      if (def != nullptr) {
        EXPECT_EQ(def->flags & (CFG_CLAUSEFLAG_OBSOLETE | CFG_CLAUSEFLAG_NOTIMP), 0u)
            << c.what << ": " << *n;
      }
    }
  }
  // Zone-only options stay out of the options and view statements.
  for (const char *n : {"type", "file", "masters", "database", "update-policy",
                        "server-addresses", "auto-dnssec", "journal"}) {
    EXPECT_EQ(find_clause(&cfg_type_options, n), nullptr) << n;
    EXPECT_EQ(find_clause(&cfg_type_viewopts, n), nullptr) << n;
  }
  EXPECT_EQ(find_clause(&cfg_type_options, "match-clients"), nullptr);
  EXPECT_EQ(find_clause(&cfg_type_zoneopts, "recursion"), nullptr);
}

// A map's clause names are unique without regard to case.
TEST_F(GrammarTest, ClauseNamesUnique) {
  std::vector<const cfg_type_t *> maps = {
      &cfg_type_tarndconf, &cfg_type_options, &cfg_type_viewopts, &cfg_type_zoneopts,
      &cfg_type_server, &cfg_type_key, &cfg_type_logging, &cfg_type_controls, &cfg_type_plume,
      &cfg_type_tarnkeys, &cfg_type_newzones, &cfg_type_addzoneconf, &cfg_type_sessionkey,
      &cfg_type_tarnctlconf, &cfg_type_tarnctlkey};
  for (const cfg_type_t *m : maps) {
    std::set<std::string> seen;
    for (unsigned int i = 0; i < cfg_map_nclauses(m); i++) {
      std::string name = cfg_map_clause(m, i)->name;
      for (char &ch : name) ch = char(tolower((unsigned char)ch));
      EXPECT_TRUE(seen.insert(name).second) << m->name << ": " << name;
    }
    EXPECT_EQ(cfg_map_clause(m, cfg_map_nclauses(m)), nullptr);
  }
}

// Whole files of every statement and of every grammar: parse, print, re-read.
TEST_F(GrammarTest, ValidConfigurations) {
  struct Case {
    const cfg_type_t *type;
    const char *text;
  };
  const Case cases[] = {
      {&cfg_type_tarndconf,
       "acl \"internal\" { 10/8; 172.16/12; 192.168/16; !192.168.99.0/24; };\n"
       "acl others { !internal; key \"xfer\"; };\n"
       "masters \"primaries\" port 5300 { 192.0.2.1; 2001:db8::1 port 53 key \"xfer\"; };\n"
       "masters more { primaries; 192.0.2.9; };\n"
       "key \"xfer\" { algorithm hmac-sha256; secret \"c2VjcmV0c2VjcmV0\"; };\n"
       "server 192.0.2.1 { keys xfer; transfers 5; edns no; };\n"
       "server 2001:db8::/32 { bogus yes; transfer-format one-answer; };\n"
       "controls {\n inet 127.0.0.1 port 953 allow { localhost; } keys { \"xfer\"; };\n"
       " inet ::1 allow { any; };\n inet * allow { none; };\n"
       " unix \"/run/tarnd.ctl\" perm 0660 owner 101 group 102 keys { xfer; };\n};\n"
       "controls { };\n"
       "statistics-channels { inet 127.0.0.1 port 8053 allow { 127.0.0.1; }; inet ::1; };\n"
       "logging {\n channel main { file \"log/main.log\" versions unlimited size 20m;"
       " severity dynamic; print-time yes; print-category yes; print-severity no; };\n"
       " channel sys { syslog local3; severity debug; };\n channel errs { stderr; severity error; };\n"
       " channel quiet { null; };\n category default { main; sys; };\n category queries { quiet; };\n};\n"
       "trusted-keys { \"example.\" 257 3 8 \"AwEAAQ==\"; };\n"
       "managed-keys { \".\" initial-key 257 3 8 \"AwEAAQ==\"; };\n"
       "plume { listen-on port 9210 { 127.0.0.1; }; view \"int\" in; search { example; }; ndots 1; };\n"
       "plume { };\n"
       "dlz \"mydb\" { database \"dlopen /usr/lib/x.so a b\"; search no; };\n"
       "zone \".\" { type hint; file \"root.hints\"; };\n"
       "zone \"example\" in { type master; file \"example.db\";"
       " update-policy { grant \"xfer\" zonesub ANY; grant local-ddns subdomain \"example\" A TXT; };"
       " allow-transfer { key xfer; }; also-notify { 192.0.2.7; more; }; notify explicit; };\n"
       "zone \"local\" { type master; file \"l\"; update-policy local; auto-dnssec maintain;"
       " inline-signing yes; key-directory \"keys\"; sig-validity-interval 20 5; };\n"
       "zone \"sec\" { type slave; masters port 53 { primaries; }; file \"sec.db\";"
       " masterfile-format text; transfer-source 192.0.2.5 port 1053; };\n"
       "zone \"stub\" { type static-stub; server-addresses { 192.0.2.1; ::1; };"
       " server-names { \"ns.example\"; }; };\n"
       "zone \"fwd\" { type forward; forward only; forwarders { 192.0.2.2; }; };\n"
       "zone \"deleg\" { type delegation-only; };\n"
       "zone \"redir\" { type redirect; file \"redirect.db\"; };\n"},
      {&cfg_type_tarndconf,
       "options { directory \"/var/tarn\"; };\n"
       "view \"internal\" in {\n match-clients { internal; }; match-destinations { any; };"
       " match-recursive-only yes; recursion yes;\n"
       " response-policy { zone \"rpz\"; zone \"rpz2\" policy given; zone \"rpz3\" policy nxdomain"
       " recursive-only no; } break-dnssec yes max-policy-ttl 60;\n"
       " rate-limit { responses-per-second 10; window 5; log-only yes; qps-scale 250; };\n"
       " dns64 64:ff9b::/96 { clients { any; }; mapped { !10/8; any; }; exclude { ::ffff:0:0/96; };"
       " suffix ::; recursive-only yes; break-dnssec no; };\n"
       " dns64-server \"dns64.example.\"; dns64-contact \"hostmaster.example.\";\n"
       " key \"v\" { algorithm hmac-md5; secret \"c2VjcmV0\"; };\n"
       " server 10.0.0.1 { keys { v; }; };\n"
       " trusted-keys { \"v.example\" 257 3 5 \"AwEAAQ==\"; };\n"
       " managed-keys { \"v.example\" initial-key 257 3 5 \"AwEAAQ==\"; };\n"
       " dlz \"vdb\" { database \"dlopen v.so\"; };\n"
       " zone \"rpz\" { type master; file \"rpz.db\"; };\n"
       " zone \"10.in-addr.arpa\" { type master; file \"10.db\"; };\n"
       " root-delegation-only exclude { \"de\"; \"lv\"; };\n"
       " disable-empty-zone \"127.in-addr.arpa\"; disable-empty-zone \"0.in-addr.arpa\";\n"
       " check-names master ignore; check-names response warn;\n"
       "};\n"
       "view external { match-clients { any; }; recursion no; root-delegation-only;"
       " zone \"example\" { type slave; masters { 192.0.2.1; }; }; };\n"},
      {&cfg_type_tarnkeys,
       "trusted-keys {\n\t\"example.\" 257 3 8 \"AwEAAagAIKlVZrpC6Ia7gEzahOR+9W29\n"
       "\t\teuxhJhVVLOyQbSEW0O8gcCjFFVQUTf6v58fLjwBd0YI0EzrAcQqBGCzh/RStIoO8g0NfnfL2M\";\n};\n"
       "managed-keys { . initial-key 257 3 8 \"AwEAAQ==\"; };\n"},
      {&cfg_type_newzones,
       "# New zone file for view: _default\n"
       "# This file contains configuration for zones added by\n"
       "# the 'tarnctl addzone' command. DO NOT EDIT BY HAND.\n"
       "zone \"added.example\" { type master; file \"added.db\"; };\n"
       "zone \"chaos.example\" CH { type master; file \"ch.db\"; };\n"},
      {&cfg_type_addzoneconf, "addzone \"new.example\" { type master; file \"new.db\"; };"},
      {&cfg_type_addzoneconf,
       "addzone new.example in internal { type slave; masters { 192.0.2.1; }; };"},
      {&cfg_type_sessionkey,
       "key \"local-ddns\" {\n\talgorithm hmac-sha256;\n\tsecret \"c2Vzc2lvbmtleQ==\";\n};\n"},
      {&cfg_type_tarnctlconf,
       "options {\n default-server localhost;\n default-key \"tarnctl-key\";\n"
       " default-port 953;\n default-source-address 127.0.0.1;\n"
       " default-source-address-v6 ::1 port 1953;\n};\n"
       "server localhost {\n key \"tarnctl-key\";\n port 953;\n"
       " addresses { 127.0.0.1; ::1 port 953; \"ns.example\" port 5953; other; };\n"
       " source-address 127.0.0.1;\n source-address-v6 ::1;\n};\n"
       "key \"tarnctl-key\" {\n algorithm hmac-md5;\n secret \"dGFybmN0bA==\";\n};\n"},
      // What the setup tools print for the administrator to paste.
      {&cfg_type_tarnctlconf,
       "# Start of tarnctl.conf\nkey \"tarnctl-key\" {\n\talgorithm hmac-md5;\n"
       "\tsecret \"MTIzNDU2Nzg5MDEyMzQ1Ng==\";\n};\n\noptions {\n\tdefault-key \"tarnctl-key\";\n"
       "\tdefault-server 127.0.0.1;\n\tdefault-port 953;\n};\n# End of tarnctl.conf\n"},
      {&cfg_type_tarndconf,
       "key \"tarnctl-key\" {\n\talgorithm hmac-md5;\n\tsecret \"MTIzNDU2Nzg5MDEyMzQ1Ng==\";\n};\n"
       "controls {\n\tinet 127.0.0.1 port 953\n\t\tallow { 127.0.0.1; } keys { \"tarnctl-key\"; };\n};\n"
       "key \"ddns-key.example\" {\n\talgorithm hmac-sha256;\n\tsecret \"c2VjcmV0\";\n};\n"
       "zone \"example\" { type master; file \"e\";\nupdate-policy {\n\t  grant ddns-key.example "
       "name host.example ANY;\n\tgrant ddns-key.example zonesub ANY;\n};\n};\n"},
      {&cfg_type_tarnctlkey,
       "key \"tarnctl-key\" { algorithm hmac-md5; secret \"dGFybmN0bA==\"; };\n"
       "controls { inet 127.0.0.1 port 953 allow { 127.0.0.1; } keys { \"tarnctl-key\"; }; };\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string once = roundtrip(c.text, c.type);
    EXPECT_NE(once, "");
  }
}

// Values print in their canonical form.
TEST_F(GrammarTest, CanonicalValues) {
  struct Case {
    const char *in;   // inside options { }
    const char *out;  // the clause as printed
  };
  const Case cases[] = {
      {"recursion true;", "recursion yes;"},
      {"recursion 0;", "recursion no;"},
      {"max-cache-size 2G;", "max-cache-size 2147483648;"},
      {"max-cache-size 3k;", "max-cache-size 3072;"},
      {"max-journal-size UNLIMITED;", "max-journal-size unlimited;"},
      {"datasize Default;", "datasize default;"},
      {"listen-on { 10/8; 172.16/12; 192.0.2/24; 0/0; ::/0; 2001:db8::0/32; };",
       "listen-on { 10.0.0.0/8; 172.16.0.0/12; 192.0.2.0/24; 0.0.0.0/0; ::/0; 2001:db8::/32; };"},
      {"blackhole { ! 192.0.2.1; !{ any; }; ! key k; \"10\"; none; };",
       "blackhole { !192.0.2.1; !{ any; }; !key \"k\"; \"10\"; none; };"},
      {"query-source port 53 address 192.0.2.1;", "query-source address 192.0.2.1 port 53;"},
      {"query-source 192.0.2.1;", "query-source address 192.0.2.1;"},
      {"query-source address * port *;", "query-source address *;"},
      {"query-source-v6 port 5353;", "query-source-v6 address * port 5353;"},
      {"notify-source 0.0.0.0 port 0;", "notify-source *;"},
      {"transfer-source-v6 fe80::1%1 port 53 dscp 46;",
       "transfer-source-v6 fe80::1%1 port 53 dscp 46;"},
      {"alt-transfer-source * port * dscp 0;", "alt-transfer-source * dscp 0;"},
      {"sig-validity-interval 7;", "sig-validity-interval 7;"},
      {"use-v4-udp-ports { range 1024 2048; 53; range 5 5; };",
       "use-v4-udp-ports { range 1024 2048; 53; range 5 5; };"},
      {"check-names Response IGNORE;", "check-names response ignore;"},
      {"server-id hostname;", "server-id hostname;"},
      {"server-id \"ns1\";", "server-id \"ns1\";"},
      {"version none;", "version none;"},
      {"rrset-order { order fixed name \"a\"; type MX class IN order cyclic; };",
       "rrset-order { name \"a\" order fixed; class IN type MX order cyclic; };"},
      {"response-policy { zone r max-policy-ttl 5 policy cname x.example; } min-ns-dots 3;",
       "response-policy {\n\t\tzone \"r\" policy cname \"x.example\" max-policy-ttl 5;\n\t} "
       "min-ns-dots 3;"},
      {"root-delegation-only;", "root-delegation-only;"},
      {"dnssec-lookaside auto;", "dnssec-lookaside \"auto\";"},
      {"dnssec-validation AUTO;", "dnssec-validation auto;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string once = roundtrip(std::string("options { ") + c.in + " };");
    std::string expect = std::string("options {\n\t") + c.out + "\n};\n";
    EXPECT_EQ(once, expect);
  }
}

// The shapes callers read out of the special values.
TEST_F(GrammarTest, TypedValues) {
  const char *text =
      "options {\n"
      " server-id hostname;\n"
      " use-v4-udp-ports { 53; range 1024 2048; };\n"
      " rrset-order { type A order fixed; };\n"
      " deny-answer-addresses { 10/8; };\n"
      " dual-stack-servers port 5300 { 192.0.2.1 port 53; \"ns.example\"; \"ns2\" port 54; };\n"
      " dnssec-must-be-secure \"example\" no;\n"
      " disable-algorithms \".\" { RSAMD5; };\n"
      " tkey-dhkey \"server.\" 2;\n"
      "};\n"
      "view v { response-policy { zone \"r\" policy cname \"walled.example\"; zone \"p\""
      " recursive-only no; } max-policy-ttl 60; };\n"
      "zone \"z\" { type master; file \"z\"; update-policy { grant k. zonesub TXT;"
      " deny \"*\" name \"host.z\"; }; ixfr-from-differences master; dialup refresh;"
      " sig-validity-interval 10 3; notify no; };\n"
      "logging { channel c { file \"f\" versions 4 size 1k; severity debug; };"
      " channel d { syslog; severity info; }; };\n";
  ASSERT_EQ(parse(text), UMO_R_SUCCESS) << log();
  const cfg_obj_t *options = get(obj, "options");
  EXPECT_TRUE(cfg_obj_isboolean(get(options, "server-id")));
  EXPECT_TRUE(cfg_obj_asboolean(get(options, "server-id")));
  const cfg_listelt_t *p = cfg_list_first(get(options, "use-v4-udp-ports"));
  EXPECT_EQ(cfg_obj_asuint32(cfg_listelt_value(p)), 53u);
  const cfg_obj_t *range = cfg_listelt_value(cfg_list_next(p));
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(range, "loport")), 1024u);
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(range, "hiport")), 2048u);
  const cfg_obj_t *order = first(get(options, "rrset-order"));
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(order, "class")));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(order, "type")), "A");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(order, "ordering")), "fixed");
  const cfg_obj_t *deny = get(options, "deny-answer-addresses");
  EXPECT_TRUE(cfg_obj_islist(cfg_tuple_get(deny, "acl")));
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(deny, "except-from")));
  const cfg_obj_t *ds = get(options, "dual-stack-servers");
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(ds, "port")), 5300u);
  const cfg_listelt_t *d = cfg_list_first(cfg_tuple_get(ds, "addresses"));
  EXPECT_EQ(sockaddr(cfg_listelt_value(d)), "192.0.2.1#53");
  d = cfg_list_next(d);
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(cfg_listelt_value(d), "name")), "ns.example");
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(cfg_listelt_value(d), "port")));
  d = cfg_list_next(d);
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(cfg_listelt_value(d), "port")), 54u);
  const cfg_obj_t *mbs = first(get(options, "dnssec-must-be-secure"));
  EXPECT_FALSE(cfg_obj_asboolean(cfg_tuple_get(mbs, "value")));
  const cfg_obj_t *alg = first(get(options, "disable-algorithms"));
  EXPECT_STREQ(cfg_obj_asstring(first(cfg_tuple_get(alg, "algorithms"))), "RSAMD5");
  const cfg_obj_t *dh = get(options, "tkey-dhkey");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(dh, "name")), "server.");
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(dh, "keyid")), 2u);

  const cfg_obj_t *view = cfg_tuple_get(first(get(obj, "view")), "options");
  const cfg_obj_t *rpz = get(view, "response-policy");
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(rpz, "max-policy-ttl")), 60u);
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(rpz, "recursive-only")));
  const cfg_listelt_t *r = cfg_list_first(cfg_tuple_get(rpz, "zone list"));
  const cfg_obj_t *r1 = cfg_listelt_value(r);
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(r1, "zone name")), "r");
  const cfg_obj_t *policy = cfg_tuple_get(r1, "policy");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(policy, "policy name")), "cname");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(policy, "cname")), "walled.example");
  const cfg_obj_t *r2 = cfg_listelt_value(cfg_list_next(r));
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(r2, "policy")));
  EXPECT_FALSE(cfg_obj_asboolean(cfg_tuple_get(r2, "recursive-only")));

  const cfg_obj_t *zone = cfg_tuple_get(first(get(obj, "zone")), "options");
  const cfg_listelt_t *g = cfg_list_first(get(zone, "update-policy"));
  const cfg_obj_t *g1 = cfg_listelt_value(g);
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(g1, "mode")), "grant");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(g1, "identity")), "k.");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(g1, "matchtype")), "zonesub");
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(g1, "name")));
  EXPECT_EQ(cfg_list_length(cfg_tuple_get(g1, "types"), false), 1u);
  const cfg_obj_t *g2 = cfg_listelt_value(cfg_list_next(g));
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(g2, "name")), "host.z");
  EXPECT_EQ(cfg_list_length(cfg_tuple_get(g2, "types"), false), 0u);
  EXPECT_STREQ(cfg_obj_asstring(get(zone, "ixfr-from-differences")), "master");
  EXPECT_STREQ(cfg_obj_asstring(get(zone, "dialup")), "refresh");
  EXPECT_FALSE(cfg_obj_asboolean(get(zone, "notify")));
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(get(zone, "sig-validity-interval"), "re-sign")), 3u);

  const cfg_obj_t *chans = get(get(obj, "logging"), "channel");
  const cfg_obj_t *c = first(chans);
  const cfg_obj_t *file = get(c, "file");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(file, "file")), "f");
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(file, "versions")), 4u);
  EXPECT_EQ(cfg_obj_asuint64(cfg_tuple_get(file, "size")), 1024u);
  EXPECT_EQ(cfg_obj_asuint32(get(c, "severity")), 1u);  // "debug" alone is level 1
  const cfg_obj_t *dch = cfg_listelt_value(cfg_list_next(cfg_list_first(chans)));
  EXPECT_TRUE(cfg_obj_isvoid(get(dch, "syslog")));
  EXPECT_STREQ(cfg_obj_asstring(get(dch, "severity")), "info");

  // update-policy local is the text "local"; addzone's tuple.
  ASSERT_EQ(parse("zone \"z\" { type master; update-policy local; };"), UMO_R_SUCCESS);
  zone = cfg_tuple_get(first(get(obj, "zone")), "options");
  EXPECT_STREQ(cfg_obj_asstring(get(zone, "update-policy")), "local");
  ASSERT_EQ(parse("addzone \"a.example\" IN extern { type master; file \"a\"; };",
                  &cfg_type_addzoneconf),
            UMO_R_SUCCESS);
  const cfg_obj_t *az = get(obj, "addzone");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(az, "name")), "a.example");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(az, "class")), "IN");
  EXPECT_STREQ(cfg_obj_asstring(cfg_tuple_get(az, "view")), "extern");
  EXPECT_STREQ(cfg_obj_asstring(get(cfg_tuple_get(az, "options"), "file")), "a");

  // Control channels: the inet address with its port, the unix mode in octal.
  ASSERT_EQ(parse("controls { inet * port 9953 allow { any; }; unix \"/s\" perm 0640 owner 1"
                  " group 2; };"),
            UMO_R_SUCCESS);
  const cfg_obj_t *ctl = first(get(obj, "controls"));
  const cfg_obj_t *inet = first(get(ctl, "inet"));
  EXPECT_EQ(sockaddr(cfg_tuple_get(inet, "address")), "0.0.0.0#9953");
  EXPECT_TRUE(cfg_obj_isvoid(cfg_tuple_get(inet, "keys")));
  const cfg_obj_t *ux = first(get(ctl, "unix"));
  EXPECT_EQ(cfg_obj_asuint32(cfg_tuple_get(ux, "perm")), 0640u);
  EXPECT_EQ(print(obj),
            "controls {\n\tinet * port 9953 allow { any; };\n"
            "\tunix \"/s\" perm 0640 owner 1 group 2;\n};\n");
}

// The basic types on a grammar of the test's own: values, accessors, canonical
// print, and the messages for bad values.
TEST_F(GrammarTest, BasicTypes) {
  static const cfg_clausedef_t clauses[] = {
      {"pct", &cfg_type_percentage, 0}, {"fp", &cfg_type_fixedpoint, 0},
      {"dur", &cfg_type_duration, 0},   {"u64", &cfg_type_uint64, 0},
      {"c32", &cfg_type_cuint32, 0},    {"name", &cfg_type_dnsname, 0},
      {"a4", &cfg_type_netaddr4, 0},    {"a6", &cfg_type_netaddr6, 0},
      {"any", &cfg_type_netaddr, 0},    {"w6", &cfg_type_netaddr6wild, 0},
      {"us", &cfg_type_ustring, 0},     {"pfx", &cfg_type_netprefix, 0},
      {nullptr, nullptr, 0},
  };
  static const cfg_clausedef_t *const sets[] = {clauses, nullptr};
  static const cfg_mapdef_t def = {sets, nullptr};
  static const cfg_type_t type = {"basic", cfg_parse_mapbody, cfg_print_mapbody, cfg_rep_map, &def,
                                  0};
  std::string once = roundtrip(
      "pct 85%; fp 1.5; dur 1w2d3h4m5s; u64 18446744073709551615; c32 0x1f; name \"a.b\\.c\";"
      " a4 192.0.2.1; a6 fe80::1%2; any ::1; w6 *; us word; pfx 2001:db8::/48;",
      &type);
  EXPECT_EQ(once,
            "pct 85%;\nfp 1.50;\ndur 788645;\nu64 18446744073709551615;\nc32 037;\n"
            "name \"a.b\\.c\";\na4 192.0.2.1;\na6 fe80::1%2;\nany ::1;\nw6 *;\nus word;\n"
            "pfx 2001:db8::/48;\n");
  EXPECT_TRUE(cfg_obj_ispercentage(get(obj, "pct")));
  EXPECT_EQ(cfg_obj_aspercentage(get(obj, "pct")), 85u);
  EXPECT_TRUE(cfg_obj_isfixedpoint(get(obj, "fp")));
  EXPECT_EQ(cfg_obj_asfixedpoint(get(obj, "fp")), 150u);
  EXPECT_TRUE(cfg_obj_isduration(get(obj, "dur")));
  EXPECT_EQ(cfg_obj_asduration(get(obj, "dur")), 604800u + 2 * 86400 + 3 * 3600 + 4 * 60 + 5);
  EXPECT_EQ(cfg_obj_asuint64(get(obj, "u64")), UINT64_MAX);
  EXPECT_EQ(cfg_obj_asuint32(get(obj, "c32")), 31u);
  EXPECT_TRUE(cfg_obj_isnetaddr(get(obj, "a6")));
  EXPECT_EQ(umo_netaddr_getzone(cfg_obj_asnetaddr(get(obj, "a6"))), 2u);
  EXPECT_FALSE(cfg_obj_iskeyword(get(obj, "us")));
  ASSERT_EQ(parse("fp 12; dur 90; c32 0;", &type), UMO_R_SUCCESS);
  EXPECT_EQ(print(obj), "fp 12.00;\ndur 90;\nc32 0;\n");

  struct Case {
    const char *text;
    const char *log;
  };
  const Case bad[] = {
      {"pct 85;", "none:1: expected percentage near '85'\n"},
      {"fp 1.234;", "none:1: expected fixed-point number near '1.234'\n"},
      {"fp 123456;", "none:1: expected fixed-point number near '123456'\n"},
      {"dur 1h1w;", "none:1: expected duration near '1h1w'\n"},
      {"dur 5000000000;", "none:1: duration out of range near '5000000000'\n"},
      {"u64 18446744073709551616;", "none:1: integer out of range near '18446744073709551616'\n"},
      {"a4 ::1;", "none:1: expected IPv4 address near '::1'\n"},
      {"a6 192.0.2.1;", "none:1: expected IPv6 address near '192.0.2.1'\n"},
      {"us \"q\";", "none:1: expected unquoted string near 'q'\n"},
      {"pfx 10.0/8/8;", "none:1: missing ';' before '/'\n"},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text, &type), DNS_R_SYNTAX);
    EXPECT_EQ(log(), c.log);
  }
}

// Bad values, with the exact message each gives.
TEST_F(GrammarTest, InvalidValues) {
  struct Case {
    const char *text;
    const char *log;
  };
  const Case cases[] = {
      {"options { check-spf fail; };", "none:1: expected warn|ignore near 'fail'\n"},
      {"options { notify maybe; };",
       "none:1: expected boolean or explicit|master-only near 'maybe'\n"},
      {"options { query-source; };", "none:1: expected 'address' or 'port' near ';'\n"},
      {"options { query-source address 2001:db8::1; };",
       "none:1: expected IPv4 address near '2001:db8::1'\n"},
      {"options { rrset-order { name \"x\"; }; };", "none:1: expected 'order' near ';'\n"},
      {"options { listen-on port 53; };", "none:1: expected '{' near ';'\n"},
      {"options { transfer-source 192.0.2.1 dscp 64; };", "none:1: dscp out of range near '64'\n"},
      {"options { disable-empty-zone \"a..b\"; };",
       "none:1: not a valid domain name (empty label) near 'a..b'\n"},
      {"options { avoid-v4-udp-ports { range 10 5; }; };",
       "none:1: invalid port range: 5 is below 10 near '5'\n"},
      {"options { use-v6-udp-ports { 65536; }; };", "none:1: port out of range near '65536'\n"},
      {"options { max-cache-size 99999999999999999999; };",
       "none:1: size out of range near '99999999999999999999'\n"},
      {"options { max-cache-size 20000000000000000G; };",
       "none:1: size out of range near '20000000000000000G'\n"},
      {"options { server-id 1.2.3.4; };", "none:1: expected quoted string near '1.2.3.4'\n"},
      {"options { forwarders { ns.example; }; };", "none:1: expected IP address near 'ns.example'\n"},
      {"options { forwarders { fe80::1%nosuchif0; }; };",
       "none:1: expected IP address near 'fe80::1%nosuchif0'\n"},
      {"options { blackhole { 192.0.2.1 port 53; }; };", "none:1: missing ';' before 'port'\n"},
      {"zone \"z\" { type master; update-policy { allow k zonesub ANY; }; };",
       "none:1: expected grant|deny near 'allow'\n"},
      {"zone \"z\" { type master; update-policy { grant k near x; }; };",
       "none:1: expected name|subdomain|wildcard|self|selfsub|selfwild|krb5-self|ms-self|"
       "krb5-subdomain|ms-subdomain|tcp-self|6to4-self|zonesub|external near 'near'\n"},
      {"view v { response-policy { zone r policy bounce; }; };",
       "none:1: expected given|disabled|passthru|no-op|nxdomain|nodata|cname near 'bounce'\n"},
      {"controls { inet 127.0.0.1 keys { k; }; };", "none:1: expected 'allow' near 'keys'\n"},
      {"controls { unix \"/s\" perm 0800 owner 0 group 0; };", "none:1: expected integer near '0800'\n"},
      {"logging { channel c { file \"f\" versions many; }; };",
       "none:1: expected integer near 'many'\n"},
      {"server 192.0.2.1/33 { };", "none:1: invalid prefix length near '33'\n"},
      {"server foo { };", "none:1: expected IP address or prefix near 'foo'\n"},
      {"managed-keys { \".\" initial-key 257 3 8 unquoted; };",
       "none:1: expected quoted string near 'unquoted'\n"},
      {"key k { algorithm hmac-md5; secret \"a\"; secret \"b\"; };",
       "none:1: 'secret' redefined (first defined at none:1)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), DNS_R_SYNTAX);
    EXPECT_EQ(log(), c.log);
  }
}

}  // namespace
