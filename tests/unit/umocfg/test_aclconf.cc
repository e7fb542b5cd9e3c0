// Access lists built from parsed configuration: element kinds, negation,
// nested and named lists, the meaning kept when lists are folded at level 0,
// the structure kept for sort lists at level 3, the named-acl cache, and the
// errors (undefined names, loops, bad key names) with their file and line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/result.h>

#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/name.h>

#include <umocfg/aclconf.h>
#include <umocfg/cfg.h>
#include <umocfg/log.h>
#include <umocfg/namedconf.h>

namespace {

// Text is tried as IPv4 first and as IPv6 only if that fails, so one helper serves both families.
// Text that is neither is reported as a test failure that shows the text.
umo_netaddr_t addr(const char *text) {
  umo_netaddr_t na;
  struct in_addr in;
  struct in6_addr in6;
  if (inet_pton(AF_INET, text, &in) == 1) {
    umo_netaddr_fromin(&na, &in);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6), 1) << text;
    umo_netaddr_fromin6(&na, &in6);
  }
  return na;
}

// A test calls parse() to load a configuration, build() to turn one of its options into an access
// list, then match() to ask that list about an address or log() to read what the build reported.
// Each test gets its own memory context, log, parser and list context, so no state passes between
// tests.
class AclConf : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  umo_log_t *lctx = nullptr;
  FILE *logfile = nullptr;
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
  cfg_aclconfctx_t *actx = nullptr;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_create(mctx, &lctx, nullptr), UMO_R_SUCCESS);
    cfg_log_init(lctx);
    umo_logconfig_t *c = nullptr;
    ASSERT_EQ(umo_logconfig_create(lctx, &c), UMO_R_SUCCESS);
    ASSERT_EQ(umo_logconfig_use(lctx, c), UMO_R_SUCCESS);
    // A file from tmpfile() is removed when it is closed, so the fclose() in TearDown() is all the
    // cleanup it needs.
    logfile = tmpfile();
    ASSERT_NE(logfile, nullptr);
    umo_logdestination_t d = {};
    d.file.stream = logfile;
    d.file.versions = UMO_LOG_ROLLNEVER;
    ASSERT_EQ(umo_log_createchannel(c, "capture", UMO_LOG_TOFILEDESC, UMO_LOG_INFO, &d, 0),
              UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_usechannel(c, "capture", nullptr, nullptr), UMO_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx, lctx, &parser), UMO_R_SUCCESS);
    ASSERT_EQ(cfg_aclconfctx_create(mctx, &actx), UMO_R_SUCCESS);
  }
  // Teardown order matters: the configuration is destroyed through its parser, so it goes before
  // the parser, and the stream is closed only after the log that writes to it. The memory count
  // comes last before the context goes, so a test that forgets to detach a list fails here.
  void TearDown() override {
    cfg_aclconfctx_detach(&actx);
    EXPECT_EQ(actx, nullptr);
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    cfg_parser_destroy(&parser);
    umo_log_destroy(&lctx);
    fclose(logfile);
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);
    umo_mem_destroy(&mctx);
  }

  void parse(const std::string &text) {
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    // A fresh context per configuration: its cache belongs to one load.
    cfg_aclconfctx_detach(&actx);
    ASSERT_EQ(cfg_aclconfctx_create(mctx, &actx), UMO_R_SUCCESS);
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    // The text is already in place, so its whole length is counted as buffer content instead of
    // being copied in.
    umo_buffer_add(&b, (unsigned int)text.size());
    ASSERT_EQ(cfg_parse_buffer(parser, &b, &cfg_type_tarndconf, &config), UMO_R_SUCCESS) << text;
  }
  // Looks only in the options statement. The result is part of the tree held by config, so it must
  // not be used after the next parse(), which destroys that tree.
  const cfg_obj_t *option(const char *name) {
    const cfg_obj_t *options = nullptr, *v = nullptr;
    EXPECT_EQ(cfg_map_get(config, "options", &options), UMO_R_SUCCESS);
    EXPECT_EQ(cfg_map_get(options, name, &v), UMO_R_SUCCESS) << name;
    return v;
  }
  // The log is emptied first, so a later log() shows only what this build wrote. On success the
  // caller holds the list and must detach it.
  umo_result_t build(const char *name, unsigned int level, dns_acl_t **acl) {
    clearlog();
    return cfg_acl_fromconfig(option(name), config, lctx, actx, mctx, level, acl);
  }
  std::string log() {
    // Flushing brings buffered messages into the file before it is read from the start. Reading
    // stops at the end of the file and removes nothing, so log() can be called twice in one
    // expectation and later messages are still appended.
    fflush(logfile);
    rewind(logfile);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), logfile)) > 0) s.append(buf, n);
    return s;
  }
  void clearlog() {
    // Truncation acts on the descriptor below the stdio buffer, so pending text must be flushed
    // first or it would reappear afterwards. Without the rewind, the next message would land at
    // the old offset, after a gap of zero bytes.
    fflush(logfile);
    ASSERT_EQ(ftruncate(fileno(logfile), 0), 0);
    rewind(logfile);
  }
  static int match(const dns_acl_t *acl, const char *a, const char *signer = nullptr,
                   const dns_aclenv_t *env = nullptr) {
    umo_netaddr_t na = addr(a);
    // The parsed signer name lives inside this storage, so it is declared outside the block that
    // fills it and lasts until the match is done.
    dns_fixedname_t fn;
    dns_name_t *sname = nullptr;
    if (signer != nullptr) {
      sname = dns_fixedname_init(&fn);
      EXPECT_EQ(dns_name_fromstring(sname, signer, 0, nullptr), UMO_R_SUCCESS);
    }
    // No test that compares the exact number expects 99, so a call that leaves the result unset
    // shows up there.
    int m = 99;
    EXPECT_EQ(dns_acl_match(&na, sname, acl, env, &m, nullptr), UMO_R_SUCCESS);
    return m;
  }
};

// What a list allows or denies (the sign of the match) stays what the
// configuration says, whether nested lists were folded or kept.
TEST_F(AclConf, ListsMatchAsWritten) {
  struct Probe {
    const char *address;
    const char *signer;
    int sign;  // 1 allowed, -1 denied, 0 no match
  };
  struct Case {
    const char *aml;
    std::vector<Probe> probes;
  } cases[] = {
      {"{ 10/8; !10.1.1.1; }", {{"10.1.1.1", nullptr, 1}, {"11.0.0.1", nullptr, 0}}},
      {"{ !10.1.1.1; 10/8; }", {{"10.1.1.1", nullptr, -1}, {"10.9.9.9", nullptr, 1}}},
      {"{ trusted; !any; }",
       {{"192.0.2.7", nullptr, 1}, {"198.51.100.1", "K1.example", 1}, {"198.51.100.1", nullptr, -1}}},
      {"{ !trusted; any; }", {{"192.0.2.7", nullptr, -1}, {"198.51.100.1", "k1.example", -1},
                              {"198.51.100.1", nullptr, 1}}},
      // A list with denials keeps its own meaning inside: its denial is no match.
      {"{ !mixed; any; }", {{"10.1.1.1", nullptr, 1}, {"10.2.2.2", nullptr, -1}}},
      {"{ mixed; !any; }", {{"10.1.1.1", nullptr, -1}, {"10.2.2.2", nullptr, 1}}},
      {"{ { !10.1.1.1; 10/8; }; none; }", {{"10.1.1.1", nullptr, -1}, {"10.3.0.1", nullptr, 1}}},
      {"{ !{ 10/8; 2001:db8::/32; }; any; }",
       {{"2001:db8::1", nullptr, -1}, {"10.0.0.1", nullptr, -1}, {"2001:db9::1", nullptr, 1}}},
      {"{ none; }", {{"10.0.0.1", nullptr, -1}}},
      {"{ !none; }", {{"10.0.0.1", nullptr, 1}}},
      {"{ !!10/8; }", {{"10.0.0.1", nullptr, 1}}},
      {"{ ANY; }", {{"2001:db8::1", nullptr, 1}}},
      {"{ Trusted; }", {{"192.0.2.1", nullptr, 1}}},
      {"{ key \"k1.example\"; !key k2.example; any; }",
       {{"10.0.0.1", "k1.example", 1}, {"10.0.0.1", "k2.example", -1}, {"10.0.0.1", nullptr, 1}}},
      {"{ }", {{"10.0.0.1", nullptr, 0}}},
  };
  for (const auto &c : cases) {
    for (unsigned int level : {0u, 3u}) {
      std::string text = "acl trusted { 192.0.2/24; key k1.example; };\n"
                         "acl mixed { !10.1.1.1; 10/8; };\n"
                         "options { allow-query ";
      text += c.aml;
      text += "; };\n";
      parse(text);
      dns_acl_t *acl = nullptr;
      ASSERT_EQ(build("allow-query", level, &acl), UMO_R_SUCCESS) << c.aml << log();
      for (const Probe &p : c.probes) {
        int m = match(acl, p.address, p.signer);
        // Only the sign is compared, since the number reflects the position of the matching
        // element and folding can change that. A match of -2 becomes 0 - 1 = -1.
        EXPECT_EQ((m > 0) - (m < 0), p.sign)
            << c.aml << " level " << level << " address " << p.address << " match " << m;
      }
      dns_acl_detach(&acl);
    }
  }
}

TEST_F(AclConf, LocalListsComeFromTheEnvironment) {
  parse("options { allow-query { !localhost; localnets; }; };");
  dns_acl_t *acl = nullptr;
  ASSERT_EQ(build("allow-query", 0, &acl), UMO_R_SUCCESS);
  dns_aclenv_t env;
  ASSERT_EQ(dns_aclenv_init(mctx, &env), UMO_R_SUCCESS);
  umo_netaddr_t a = addr("192.0.2.5");
  ASSERT_EQ(dns_iptable_addprefix(env.localhost->iptable, &a, 32, UMO_TRUE), UMO_R_SUCCESS);
  ASSERT_EQ(dns_iptable_addprefix(env.localnets->iptable, &a, 24, UMO_TRUE), UMO_R_SUCCESS);
  EXPECT_EQ(match(acl, "192.0.2.5", nullptr, &env), -1);
  EXPECT_EQ(match(acl, "192.0.2.6", nullptr, &env), 2);
  EXPECT_EQ(match(acl, "198.51.100.1", nullptr, &env), 0);
  dns_aclenv_destroy(&env);
  dns_acl_detach(&acl);
}

// Level 3 keeps the statements and their ordering lists as elements so the
// sort list can read them one by one; level 0 folds plain lists.
TEST_F(AclConf, SortListStructure) {
  parse("acl near { 192.168.1/24; };\n"
        "options { sortlist {\n"
        "  { near; { 192.168.1/24; { 192.168.2/24; 192.168.3/24; }; }; };\n"
        "  { localhost; { localnets; 10/8; }; };\n"
        "  10/8;\n"
        "}; };\n");
  dns_acl_t *acl = nullptr;
  ASSERT_EQ(build("sortlist", 3, &acl), UMO_R_SUCCESS) << log();
  ASSERT_EQ(acl->length, 3u);
  const dns_aclelement_t *s1 = &acl->elements[0];
  ASSERT_EQ(s1->type, dns_aclelementtype_nestedacl);
  ASSERT_EQ(s1->nestedacl->length, 2u);
  EXPECT_EQ(s1->nestedacl->elements[0].type, dns_aclelementtype_nestedacl);  // the named list
  EXPECT_STREQ(s1->nestedacl->elements[0].nestedacl->name, "near");
  const dns_aclelement_t *order = &s1->nestedacl->elements[1];
  ASSERT_EQ(order->type, dns_aclelementtype_nestedacl);
  ASSERT_EQ(order->nestedacl->length, 2u);
  EXPECT_EQ(order->nestedacl->elements[1].type, dns_aclelementtype_nestedacl);
  EXPECT_EQ(match(order->nestedacl, "192.168.1.9"), 1);
  EXPECT_EQ(match(order->nestedacl, "192.168.3.9"), 2);
  EXPECT_EQ(match(order->nestedacl, "172.16.0.1"), 0);
  const dns_aclelement_t *s2 = &acl->elements[1];
  ASSERT_EQ(s2->type, dns_aclelementtype_nestedacl);
  EXPECT_EQ(s2->nestedacl->elements[0].type, dns_aclelementtype_localhost);
  EXPECT_EQ(acl->elements[2].type, dns_aclelementtype_ipprefix);
  EXPECT_EQ(acl->elements[2].ip_prefix.prefixlen, 8u);
  dns_acl_detach(&acl);

  ASSERT_EQ(build("sortlist", 0, &acl), UMO_R_SUCCESS);
  // Nothing stays nested here because none of these lists contains a denial; a list with one is
  // kept whole, as the next test relies on.
  for (unsigned int i = 0; i < acl->length; i++)
    EXPECT_NE(acl->elements[i].type, dns_aclelementtype_nestedacl) << i;
  dns_acl_detach(&acl);
}

TEST_F(AclConf, NamedListsAreBuiltOncePerContext) {
  // The denial inside the list keeps it from being folded at level 0, so both options hold it as a
  // nested element whose pointers can be compared.
  parse("acl \"bad\" { !10.1.1.1; 10/8; };\n"
        "options { allow-query { bad; }; allow-transfer { !bad; }; };\n");
  dns_acl_t *q = nullptr, *t = nullptr;
  ASSERT_EQ(build("allow-query", 0, &q), UMO_R_SUCCESS);
  ASSERT_EQ(build("allow-transfer", 0, &t), UMO_R_SUCCESS);
  ASSERT_EQ(q->length, 1u);
  ASSERT_EQ(q->elements[0].type, dns_aclelementtype_nestedacl);
  EXPECT_EQ(q->elements[0].nestedacl, t->elements[0].nestedacl);
  // The negation sits on the referring element, not in the shared list, so !bad leaves the meaning
  // of bad in allow-query untouched.
  EXPECT_TRUE(t->elements[0].negative);
  EXPECT_STREQ(q->elements[0].nestedacl->name, "bad");
  dns_acl_detach(&q);
  dns_acl_detach(&t);
}

TEST_F(AclConf, ErrorsNameFileAndLine) {
  struct Case {
    const char *text;
    umo_result_t result;
    const char *message;
  } cases[] = {
      {"acl a { b; };\nacl b {\n 10/8; a; };\noptions { allow-query { a; }; };\n", UMO_R_FAILURE,
       "none:3: acl loop detected: a"},
      {"acl self { 10/8;\n self; };\noptions { allow-query { 1.2.3.4; self; }; };\n",
       UMO_R_FAILURE, "none:2: acl loop detected: self"},
      {"options {\n allow-query { 10/8;\n nosuch; }; };\n", UMO_R_NOTFOUND,
       "none:3: undefined ACL 'nosuch'"},
      {"acl a { { nosuch; }; };\noptions { allow-query { !a; }; };\n", UMO_R_NOTFOUND,
       "none:1: undefined ACL 'nosuch'"},
      {"options { allow-query { key \"a..b\"; }; };\n", 0,
       "none:1: invalid key name 'a..b': "},
  };
  for (const auto &c : cases) {
    parse(c.text);
    dns_acl_t *acl = nullptr;
    umo_result_t r = build("allow-query", 0, &acl);
    EXPECT_NE(r, UMO_R_SUCCESS) << c.text;
    // A result of 0 in the table means that any failure will do; only the message is then checked.
    if (c.result != 0) {
      EXPECT_EQ(r, c.result) << c.text;
    }
    EXPECT_EQ(acl, nullptr);
    EXPECT_NE(log().find(c.message), std::string::npos) << c.text << "log: " << log();
  }
  // No configuration: names are undefined, built-in words still work.
  parse("options { allow-query { localhost; friends; }; };");
  dns_acl_t *acl = nullptr;
  // This case calls the builder directly to pass a null configuration, so it must clear the log
  // itself, which build() otherwise does.
  clearlog();
  EXPECT_EQ(cfg_acl_fromconfig(option("allow-query"), nullptr, lctx, actx, mctx, 0, &acl),
            UMO_R_NOTFOUND);
  EXPECT_NE(log().find("undefined ACL 'friends'"), std::string::npos);
}

}  // namespace
