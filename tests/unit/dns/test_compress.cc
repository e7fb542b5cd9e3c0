// Compression: rendered sizes for names sharing suffixes, the round trip through
// decompression, case handling, rollback, NOCOMPRESS and the 0x4000 limit.
#include <gtest/gtest.h>

#include <strings.h>

#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

struct Name {
  dns_fixedname_t f;
  dns_name_t *name;
  explicit Name(const std::string &text) {
    name = dns_fixedname_init(&f);
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)text.data(), (unsigned int)text.size());
    umo_buffer_add(&b, (unsigned int)text.size());
    EXPECT_EQ(dns_name_fromtext(name, &b, nullptr, 0, nullptr), UMO_R_SUCCESS) << text;
  }
};

std::string totext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// A render buffer with a 12-byte header in front, as in a message.
struct Render {
  std::vector<unsigned char> data;
  umo_buffer_t b;
  dns_compress_t cctx;
  explicit Render(unsigned int size = 512, umo_mem_t *mctx = nullptr) : data(size) {
    umo_buffer_init(&b, data.data(), size);
    umo_buffer_add(&b, 12);
    memset(data.data(), 0, 12);
    dns_compress_init(&cctx, -1, mctx);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
  }
  ~Render() { dns_compress_invalidate(&cctx); }
  // Writes a name and returns the bytes it took.
  unsigned int put(const dns_name_t *name) {
    unsigned int before = b.used;
    EXPECT_EQ(dns_name_towire(name, &cctx, &b), UMO_R_SUCCESS);
    return b.used - before;
  }
  unsigned int put(const std::string &text) {
    Name n(text);
    return put(n.name);
  }
  // Reads every name back from offset 12 on.
  std::vector<std::string> readall() {
    std::vector<std::string> out;
    umo_buffer_t src;
    umo_buffer_init(&src, data.data(), b.used);
    umo_buffer_add(&src, b.used);
    umo_buffer_forward(&src, 12);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
    while (umo_buffer_remaininglength(&src) > 0) {
      dns_fixedname_t f;
      dns_name_t *n = dns_fixedname_init(&f);
      umo_result_t r = dns_name_fromwire(n, &src, &dctx, 0, nullptr);
      EXPECT_EQ(r, UMO_R_SUCCESS);
      if (r != UMO_R_SUCCESS) break;
      out.push_back(totext(n));
    }
    return out;
  }
};

}  // namespace

TEST(Compress, SharedSuffixesRoundTrip) {
  Render r;
  struct {
    const char *name;
    unsigned int bytes;
  } cases[] = {
      {"example.com.", 13},     // all new
      {"www.example.com.", 6},  // "www" + pointer
      {"mail.example.com.", 7},
      {"www.example.com.", 2},  // whole name already there
      {"example.org.", 13},     // "org" was never written, the root alone is no match
      {"a.b.example.org.", 6},
      {"b.example.org.", 2},  // a suffix that starts inside an earlier name
      {".", 1},
      {"com.", 2},
  };
  std::vector<std::string> expect;
  for (const auto &c : cases) {
    EXPECT_EQ(r.put(c.name), c.bytes) << c.name;
    expect.push_back(c.name);
  }
  EXPECT_EQ(r.b.used, 12u + 13 + 6 + 7 + 2 + 13 + 6 + 2 + 1 + 2);
  EXPECT_EQ(r.readall(), expect);
}

TEST(Compress, CaseSensitivity) {
  {
    Render r;
    r.put("example.com.");
    EXPECT_EQ(r.put("WWW.Example.COM."), 6u);
    // Insensitive: the pointer gives back the case written first.
    EXPECT_EQ(r.readall(), (std::vector<std::string>{"example.com.", "WWW.example.com."}));
  }
  {
    Render r;
    dns_compress_setsensitive(&r.cctx, true);
    EXPECT_TRUE(dns_compress_getsensitive(&r.cctx));
    r.put("example.com.");
    EXPECT_EQ(r.put("WWW.Example.COM."), 17u);  // "Example" differs, "COM" too
    EXPECT_EQ(r.put("x.Example.COM."), 4u);
    EXPECT_EQ(r.readall(),
              (std::vector<std::string>{"example.com.", "WWW.Example.COM.", "x.Example.COM."}));
  }
}

// The question's name comes back in most answers: each repeat, in whatever
// case, is one pointer; a name that differs anywhere (the last byte of a long
// label too) is not taken for it.
TEST(Compress, RepeatsOfTheFirstName) {
  struct {
    const char *name;
    unsigned int insensitive, sensitive;
  } cases[] = {
      {"Host-Number-1234.Example.", 26, 26},
      {"Host-Number-1234.Example.", 2, 2},
      {"host-number-1234.example.", 2, 26},
      {"HOST-NUMBER-1234.EXAMPLE.", 2, 26},
      {"Host-Number-1235.Example.", 19, 19},  // the suffix only
      {"Host-Number-1234.Example2.", 27, 27},
      {"x.Host-Number-1234.Example.", 4, 4},
  };
  for (bool sensitive : {false, true}) {
    SCOPED_TRACE(sensitive);
    Render r;
    dns_compress_setsensitive(&r.cctx, sensitive);
    std::vector<std::string> expect;
    for (const auto &c : cases) {
      EXPECT_EQ(r.put(c.name), sensitive ? c.sensitive : c.insensitive) << c.name;
      expect.push_back(c.name);
    }
    std::vector<std::string> back = r.readall();
    ASSERT_EQ(back.size(), expect.size());
    for (size_t i = 0; i < back.size(); i++)
      EXPECT_EQ(strcasecmp(back[i].c_str(), expect[i].c_str()), 0) << back[i];
  }
}

TEST(Compress, RollbackForgetsLaterOffsets) {
  Render r;
  r.put("example.com.");
  uint16_t mark = (uint16_t)r.b.used;
  r.put("foo.net.");
  dns_compress_rollback(&r.cctx, mark);
  // The bytes are still there, but the entries at and above mark are gone.
  EXPECT_EQ(r.put("www.foo.net."), 13u);
  EXPECT_EQ(r.put("www.example.com."), 6u);
  // Entries made after the rollback work.
  EXPECT_EQ(r.put("foo.net."), 2u);
  EXPECT_EQ(r.readall(), (std::vector<std::string>{"example.com.", "foo.net.", "www.foo.net.",
                                                   "www.example.com.", "foo.net."}));

  // Rolling back everything leaves an empty table.
  dns_compress_rollback(&r.cctx, 0);
  EXPECT_EQ(r.put("example.com."), 13u);
}

TEST(Compress, NoCompressAndMethodsNone) {
  Render r;
  Name key("key.example.");
  key.name->attributes |= DNS_NAMEATTR_NOCOMPRESS;
  EXPECT_EQ(r.put(key.name), 13u);
  EXPECT_EQ(r.put(key.name), 13u);  // neither compressed ...
  EXPECT_EQ(r.put("key.example."), 13u);  // ... nor a pointer target
  EXPECT_EQ(r.put("key.example."), 2u);

  dns_compress_setmethods(&r.cctx, DNS_COMPRESS_NONE);
  EXPECT_EQ(r.put("key.example."), 13u);
  EXPECT_EQ(r.put("zzz.example."), 13u);
  dns_compress_setmethods(&r.cctx, DNS_COMPRESS_ALL);
  EXPECT_EQ(r.put("zzz.example."), 6u);  // "zzz.example." written uncompressed was not entered
  EXPECT_EQ(r.readall().size(), 7u);
}

TEST(Compress, SpillsBeyondTheInlineTable) {
  umo_mem_t *mctx = nullptr;
  ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
  {
    Render r(8192, mctx);
    std::vector<std::string> expect;
    r.put("zone.example.");
    expect.push_back("zone.example.");
    for (int i = 0; i < 300; i++) {
      std::string n = "h" + std::to_string(i) + ".zone.example.";
      unsigned int label = (unsigned int)std::to_string(i).size() + 2;
      EXPECT_EQ(r.put(n), label + 2) << n;
      expect.push_back(n);
    }
    // Every name entered early is still found after the table grew.
    for (int i = 0; i < 300; i += 37) {
      std::string n = "h" + std::to_string(i) + ".zone.example.";
      EXPECT_EQ(r.put(n), 2u) << n;
      expect.push_back(n);
    }
    EXPECT_GT(r.cctx.count, (unsigned int)DNS_COMPRESS_INITIALNODES);
    EXPECT_EQ(r.readall(), expect);
  }
  EXPECT_EQ(umo_mem_inuse(mctx), 0u);
  umo_mem_destroy(&mctx);
}

TEST(Compress, PointersOnlyBelow0x4000) {
  Render r(0x5000);
  r.put("early.example.");
  // Pad to just below the limit with uncompressed names the test never repeats.
  Name pad("p.pad.");
  dns_compress_setmethods(&r.cctx, DNS_COMPRESS_NONE);
  while (r.b.used + 7 < 0x4000) r.put(pad.name);
  dns_compress_setmethods(&r.cctx, DNS_COMPRESS_GLOBAL14);
  while (r.b.used < 0x4000) umo_buffer_putuint8(&r.b, 0);
  r.put("late.test.");
  EXPECT_EQ(r.put("late.test."), 11u);          // written above 0x4000: never a target
  EXPECT_EQ(r.put("x.early.example."), 4u);     // earlier names still are
}

TEST(Compress, TargetTooSmall) {
  Render r(20);
  r.put("a.");  // 3 bytes at 12
  Name n("abcdef.");
  unsigned int before = r.b.used;
  EXPECT_EQ(dns_name_towire(n.name, &r.cctx, &r.b), UMO_R_NOSPACE);
  EXPECT_EQ(r.b.used, before);
  EXPECT_EQ(r.put("b.a."), 4u);
}
