// The resolv.conf reader over what Linux systems write, what the system
// resolver tolerates, and its limits; every string it keeps goes back to the
// caller's allocator.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <plume/conf.h>
#include <plume/context.h>
#include <plume/net.h>

namespace {

// An allocator that checks every free against its allocation.
struct Counting {
  std::map<void *, size_t> live;
  bool mismatch = false;
  static void *alloc(void *arg, size_t n) {
    void *p = std::malloc(n);
    static_cast<Counting *>(arg)->live[p] = n;
    return p;
  }
  static void release(void *arg, void *p, size_t n) {
    auto *c = static_cast<Counting *>(arg);
    auto it = c->live.find(p);
    if (it == c->live.end() || it->second != n) c->mismatch = true;
    if (it != c->live.end()) c->live.erase(it);
    std::free(p);
  }
};

struct TempFile {
  std::string path;
  explicit TempFile(const std::string &text) {
    char tmpl[] = "/tmp/plume-conf-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    path = tmpl;
  }
  ~TempFile() { unlink(path.c_str()); }
};

std::string addrtext(const plume_addr_t &a) {
  char buf[64];
  return plume_addr_totext(&a, buf, sizeof(buf)) == PLUME_R_SUCCESS ? buf : "?";
}

// One line that says everything the reader kept.
std::string summary(const plume_conf_t *c) {
  std::string s = "ns=";
  for (unsigned i = 0; i < c->nsnext; i++) s += (i ? "," : "") + addrtext(c->nameservers[i]);
  s += " search=";
  for (unsigned i = 0; i < c->searchnxt; i++) s += std::string(i ? "," : "") + c->search[i];
  s += " domain=" + std::string(c->domainname != nullptr ? c->domainname : "");
  s += " ndots=" + std::to_string(c->ndots);
  if (c->sortlistnxt > 0) {
    s += " sortlist=";
    for (unsigned i = 0; i < c->sortlistnxt; i++)
      s += (i ? "," : "") + addrtext(c->sortlist[i].addr) + "/" + addrtext(c->sortlist[i].mask);
  }
  if (c->plumnext > 0) {
    s += " plum=";
    for (unsigned i = 0; i < c->plumnext; i++) s += (i ? "," : "") + addrtext(c->plumservers[i]);
  }
  return s;
}

std::string parse(const std::string &text, unsigned flags = PLUME_CONTEXT_SERVERMODE,
                  plume_result_t *res = nullptr) {
  Counting mem;
  plume_context_t *ctx = nullptr;
  EXPECT_EQ(plume_context_create(&mem, Counting::alloc, Counting::release, flags, &ctx), PLUME_R_SUCCESS);
  TempFile f(text);
  plume_result_t r = plume_conf_parse(ctx, f.path.c_str());
  if (res != nullptr) *res = r;
  EXPECT_EQ(r, PLUME_R_SUCCESS) << text;
  plume_conf_t *conf = nullptr;
  EXPECT_EQ(plume_conf_get(ctx, &conf), PLUME_R_SUCCESS);
  std::string s = summary(conf);
  plume_context_destroy(&ctx);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_TRUE(mem.live.empty()) << "blocks left: " << mem.live.size();
  EXPECT_FALSE(mem.mismatch) << "a free did not match its allocation";
  return s;
}

TEST(PlumeConf, WhatLinuxWritesAndWhatTheResolverTolerates) {
  struct {
    const char *what;
    std::string text;
    const char *want;
  } cases[] = {
      {"empty file", "", "ns= search= domain= ndots=1"},
      {"local stub with its options and search .",
       "# This file is managed by the local resolver.\n# Do not edit.\n\n"
       "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n",
       "ns=127.0.0.53 search= domain= ndots=1"},
      {"more than three name servers: the first three",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 2001:db8::3\nnameserver 192.0.2.4\n",
       "ns=192.0.2.1,192.0.2.2,2001:db8::3 search= domain= ndots=1"},
      {"comments with # and ;, whole lines and trailing",
       "# comment\n; comment\n#nameserver 198.51.100.9\nnameserver 192.0.2.1 # office\n"
       "search example.com ; the rest\n",
       "ns=192.0.2.1 search=example.com domain= ndots=1"},
      {"tabs, leading blanks, CRLF, no final newline",
       "  nameserver\t192.0.2.7\r\n\tsearch\ta.example\tb.example\r\nnameserver 192.0.2.8",
       "ns=192.0.2.7,192.0.2.8 search=a.example,b.example domain= ndots=1"},
      {"IPv6 with a scope; text that is no address is skipped",
       "nameserver fe80::1%eth0\nnameserver banana\nnameserver\nnameserver 192.0.2.300\n",
       "ns=fe80::1 search= domain= ndots=1"},
      {"options: ndots among others, capped at 255, bad values skipped",
       "options timeout:2 ndots:3 attempts:5 rotate\n", "ns= search= domain= ndots=3"},
      {"ndots capped", "options ndots:300\n", "ns= search= domain= ndots=255"},
      {"ndots not a number", "options ndots:x ndots: ndots:-1\n", "ns= search= domain= ndots=1"},
      {"search: '.' and names that are no DNS names are dropped",
       "search . a..b .lead ok.example " + std::string(64, 'l') + ".example " +
           std::string(63, 'm') + ".example esc\\.aped.example\n",
       nullptr},
      {"domain then search: search wins", "domain d.example\nsearch s.example t.example\n",
       "ns= search=s.example,t.example domain= ndots=1"},
      {"search then domain: domain wins and is the search list",
       "search s.example\ndomain d.example.\n",
       "ns= search=d.example. domain=d.example. ndots=1"},
      {"at most eight search names",
       "search a1 a2 a3 a4 a5 a6 a7 a8 a9 a10\n",
       "ns= search=a1,a2,a3,a4,a5,a6,a7,a8 domain= ndots=1"},
      {"sortlist with masks, prefix lengths and class masks",
       "sortlist 130.155.160.0/255.255.240.0 130.155.0.0 10.1.0.0/16 192.0.2.0 "
       "2001:db8::/32 bad 10.0.0.0/33\n",
       "ns= search= domain= ndots=1 sortlist=130.155.160.0/255.255.240.0,"
       "130.155.0.0/255.255.0.0,10.1.0.0/255.255.0.0,192.0.2.0/255.255.255.0,"
       "2001:db8::/ffff:ffff::"},
      {"servers of the lightweight resolver, unknown keywords",
       "plumserver 127.0.0.1\nfrobnicate yes\nlookup file bind\n",
       "ns= search= domain= ndots=1 plum=127.0.0.1"},
  };
  for (auto &c : cases) {
    std::string got = parse(c.text);
    if (c.want != nullptr) {
      EXPECT_EQ(got, c.want) << c.what;
    } else {
      EXPECT_EQ(got, "ns= search=ok.example," + std::string(63, 'm') +
                         ".example,esc\\.aped.example domain= ndots=1")
          << c.what;
    }
  }
  // A name of 255 octets is a name, 256 is not.
  std::string l63(63, 'x');
  std::string n255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');  // 4 labels: 255 octets
  std::string n256 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y');
  EXPECT_EQ(parse("search " + n255 + " " + n256 + "\n"),
            "ns= search=" + n255 + " domain= ndots=1");
}

TEST(PlumeConf, FamiliesInUseChooseTheServersKept) {
  const char *text =
      "nameserver 2001:db8::1\nnameserver 192.0.2.1\nnameserver 2001:db8::2\n"
      "nameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n";
  EXPECT_EQ(parse(text, PLUME_CONTEXT_USEIPV4), "ns=192.0.2.1,192.0.2.2,192.0.2.3 search= domain= ndots=1");
  EXPECT_EQ(parse(text, PLUME_CONTEXT_USEIPV6), "ns=2001:db8::1,2001:db8::2 search= domain= ndots=1");
  EXPECT_EQ(parse(text, PLUME_CONTEXT_USEIPV4 | PLUME_CONTEXT_USEIPV6),
            "ns=2001:db8::1,192.0.2.1,2001:db8::2 search= domain= ndots=1");
}

TEST(PlumeConf, MissingUnreadableAndReparsedFiles) {
  Counting mem;
  plume_context_t *ctx = nullptr;
  ASSERT_EQ(plume_context_create(&mem, Counting::alloc, Counting::release, 0, &ctx), PLUME_R_SUCCESS);
  plume_conf_t *conf = nullptr;
  ASSERT_EQ(plume_conf_get(ctx, &conf), PLUME_R_SUCCESS);
  {
    TempFile f("nameserver 192.0.2.1\nsearch a.example b.example\noptions ndots:2\n");
    ASSERT_EQ(plume_conf_parse(ctx, f.path.c_str()), PLUME_R_SUCCESS);
    EXPECT_EQ(summary(conf), "ns=192.0.2.1 search=a.example,b.example domain= ndots=2");
  }
  {
    // A second parse replaces the first.
    TempFile f("domain c.example\n");
    ASSERT_EQ(plume_conf_parse(ctx, f.path.c_str()), PLUME_R_SUCCESS);
    EXPECT_EQ(summary(conf), "ns= search=c.example domain=c.example ndots=1");
    // The printed form reads back to the same configuration.
    char *out = nullptr;
    size_t outlen = 0;
    FILE *fp = open_memstream(&out, &outlen);
    ASSERT_EQ(plume_conf_print(ctx, fp), PLUME_R_SUCCESS);
    fclose(fp);
    EXPECT_STREQ(out, "domain c.example\n");
    free(out);
  }
  // Missing: not found, and an empty configuration.
  EXPECT_EQ(plume_conf_parse(ctx, "/nonexistent/resolv.conf"), PLUME_R_NOTFOUND);
  EXPECT_EQ(summary(conf), "ns= search= domain= ndots=1");
  // A directory cannot be read as a file.
  EXPECT_EQ(plume_conf_parse(ctx, "/tmp"), PLUME_R_FAILURE);
  // An over-long line is cut, not taken as several lines: what follows the
  // first PLUME_CONFMAXLINELEN bytes of this comment would read as a server.
  {
    std::string longline = "#" + std::string(PLUME_CONFMAXLINELEN - 1, 'a') + "nameserver 192.0.2.8\n";
    TempFile f(longline + "nameserver 192.0.2.9\n");
    ASSERT_EQ(plume_conf_parse(ctx, f.path.c_str()), PLUME_R_SUCCESS);
    EXPECT_EQ(summary(conf), "ns=192.0.2.9 search= domain= ndots=1");
  }
  plume_context_destroy(&ctx);
  EXPECT_TRUE(mem.live.empty());
  EXPECT_FALSE(mem.mismatch);
}

TEST(PlumeNet, AddressText) {
  plume_addr_t a;
  ASSERT_EQ(plume_addr_fromtext("2001:db8::1%3", &a), PLUME_R_SUCCESS);
  EXPECT_EQ(a.family, PLUME_ADDRTYPE_V6);
  EXPECT_EQ(a.length, 16);
  EXPECT_EQ(plume_addr_fromtext("2001:db8::1%", &a), PLUME_R_FAILURE);
  EXPECT_EQ(plume_addr_fromtext("192.0.2", &a), PLUME_R_FAILURE);
  ASSERT_EQ(plume_addr_fromtext("192.0.2.1", &a), PLUME_R_SUCCESS);
  char small[8];
  EXPECT_EQ(plume_addr_totext(&a, small, sizeof(small)), PLUME_R_TOOLARGE);
  EXPECT_STREQ(small, "");
  unsigned char v4[4];
  EXPECT_EQ(plume_net_pton(AF_INET, "10.0.0.1", v4), 1);
  EXPECT_EQ(plume_net_pton(AF_INET, "10.0.0", v4), 0);
  EXPECT_EQ(plume_net_pton(AF_UNIX, "10.0.0.1", v4), -1);
  char text[46];
  EXPECT_STREQ(plume_net_ntop(AF_INET, v4, text, sizeof(text)), "10.0.0.1");
  EXPECT_EQ(plume_net_ntop(AF_INET, v4, text, 4), nullptr);
}

}  // namespace
