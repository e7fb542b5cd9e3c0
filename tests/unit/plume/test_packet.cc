// The plume packet header and the four codecs: each request and reply survives
// a render and a parse; short, oversized and inconsistent packets are refused;
// replies respect the receiver's length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <plume/context.h>
#include <plume/net.h>
#include <plume/protocol.h>

namespace {

using bytes = std::vector<unsigned char>;

// Keeps a ledger of live blocks, from address to size. alloc enters a block and release demands
// the same address and size, so whatever remains in live was not given back. The object itself is
// the arg of both callbacks, so it must outlive the context that uses it.
struct Counting {
  std::map<void *, size_t> live;
  bool mismatch = false;
  static void *alloc(void *arg, size_t n) {
    void *p = std::malloc(n);
    static_cast<Counting *>(arg)->live[p] = n;
    return p;
  }
  // An unknown address or a wrong size is only flagged here, for TearDown to report. The entry is
  // erased even when the size is wrong, so such a free shows up as a mismatch and not also as a
  // leaked block.
  static void release(void *arg, void *p, size_t n) {
    auto *c = static_cast<Counting *>(arg);
    auto it = c->live.find(p);
    if (it == c->live.end() || it->second != n) c->mismatch = true;
    if (it != c->live.end()) c->live.erase(it);
    std::free(p);
  }
};

// Gives each test a fresh context whose memory is tracked by mem. A test must hand back what it
// obtains, rendered buffers through take and parsed records through their free functions, or the
// checks in TearDown fail.
class PlumePacket : public ::testing::Test {
 protected:
  Counting mem;
  plume_context_t *ctx = nullptr;
  void SetUp() override {
    ASSERT_EQ(plume_context_create(&mem, Counting::alloc, Counting::release,
                                   PLUME_CONTEXT_SERVERMODE, &ctx),
              PLUME_R_SUCCESS);
  }
  // The context goes first, since its own blocks come from mem too and would otherwise count as
  // not returned.
  void TearDown() override {
    plume_context_destroy(&ctx);
    EXPECT_TRUE(mem.live.empty()) << mem.live.size() << " blocks not returned";
    EXPECT_FALSE(mem.mismatch) << "a free did not match its allocation";
  }

  // The memset leaves flags, opcode, result and the authentication fields zero. Tests that call a
  // request render need not fill in the opcode or the total length, while those that render a bare
  // header set the length themselves.
  static plume_plumpacket_t header(uint32_t serial, uint32_t recvlength = 16384) {
    plume_plumpacket_t pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    pkt.version = PLUME_PLUMPACKETVERSION;
    pkt.serial = serial;
    pkt.recvlength = recvlength;
    return pkt;
  }

  // The rendered packet as bytes; its memory goes back to the context.
  bytes take(plume_buffer_t *b) {
    // Takes a buffer that a render call has allocated, not one set over a local array, because the
    // memory goes to the context's release. The used length must equal the allocated length, so no
    // slack is left behind the packet. The bytes are copied out before the block is freed, and b
    // must be set up again before its next use.
    EXPECT_EQ(umo_buffer_usedlength(b), umo_buffer_length(b)) << "rendered at its exact size";
    bytes out(umo_buffer_base(b), umo_buffer_base(b) + umo_buffer_usedlength(b));
    plume_context_freemem(ctx, b->base, b->length);
    return out;
  }

  // Parses the header of a datagram; the buffer is then at the body.
  plume_result_t open(bytes &d, plume_buffer_t *b, plume_plumpacket_t *pkt) {
    // The buffer works directly on the storage of d, so d must stay alive and keep its size while
    // b is in use. Adding the full size marks the bytes as present; without that the parser would
    // find nothing to read.
    plume_buffer_init(b, d.data(), unsigned(d.size()));
    plume_buffer_add(b, unsigned(d.size()));
    return plume_plumpacket_parseheader(b, pkt);
  }
};

// The fields get differing values, so that two swapped fields or a reversed byte order would
// change the expected bytes.
TEST_F(PlumePacket, HeaderFieldsInOrderBigEndian) {
  plume_plumpacket_t pkt = header(0x01020304);
  pkt.pktflags = PLUME_PLUMPACKETFLAG_RESPONSE;
  pkt.opcode = 0x00010003;
  pkt.result = 12;
  pkt.recvlength = 0x4000;
  pkt.authtype = 0x0506;
  // The header is rendered alone here, so its length is set by hand. It must match the 28 bytes of
  // the datagram or the parse below would refuse it.
  pkt.length = PLUME_PLUMPACKET_LENGTH;
  unsigned char raw[PLUME_PLUMPACKET_LENGTH];
  plume_buffer_t b;
  plume_buffer_init(&b, raw, sizeof(raw));
  ASSERT_EQ(plume_plumpacket_renderheader(&b, &pkt), PLUME_R_SUCCESS);
  // The offsets are length 0, version 4, flags 6, serial 8, opcode 12, result 16, recvlength 20,
  // authtype 24 and authlength 26. The tests that tamper with packets rely on this layout when
  // they patch single bytes.
  const bytes want = {0, 0, 0, 28, 0, 1, 0, 1, 1, 2, 3, 4, 0, 1, 0, 3,
                      0, 0, 0, 12, 0, 0, 0x40, 0, 5, 6, 0, 0};
  EXPECT_EQ(bytes(raw, raw + sizeof(raw)), want);
  bytes d(raw, raw + sizeof(raw));
  plume_plumpacket_t back;
  ASSERT_EQ(open(d, &b, &back), PLUME_R_SUCCESS);
  EXPECT_EQ(back.serial, 0x01020304u);
  EXPECT_EQ(back.opcode, 0x00010003u);
  EXPECT_EQ(back.result, 12u);
  EXPECT_EQ(back.authtype, 0x0506);
  // The header parse has consumed exactly its 28 bytes, which is what lets a body parser carry on
  // from the same buffer.
  EXPECT_EQ(umo_buffer_remaininglength(&b), 0u);
  // No room for a header.
  plume_buffer_init(&b, raw, PLUME_PLUMPACKET_LENGTH - 1);
  EXPECT_EQ(plume_plumpacket_renderheader(&b, &pkt), PLUME_R_TOOLARGE);
}

TEST_F(PlumePacket, BadHeadersAreBadPacket) {
  plume_nooprequest_t req = {3, (unsigned char *)"abc"};
  plume_plumpacket_t pkt = header(7);
  plume_buffer_t b;
  ASSERT_EQ(plume_nooprequest_render(ctx, &req, &pkt, &b), PLUME_R_SUCCESS);
  bytes good = take(&b);
  // The body is a two-byte data length and then the data without a NUL, so the whole packet is 28
  // + 2 + 3 = 33 bytes.
  ASSERT_EQ(good.size(), PLUME_PLUMPACKET_LENGTH + 2 + 3);

  // Each case departs from the good packet in one way. The header keeps saying 33 while the
  // datagram has 32 or 34 bytes; byte 5 is the low byte of the version and byte 27 the low byte of
  // authlength.
  struct {
    const char *what;
    bytes d;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", bytes(good.begin(), good.begin() + 27)},
      {"datagram shorter than its length", bytes(good.begin(), good.end() - 1)},
      {"datagram longer than its length", [&] { bytes d = good; d.push_back(0); return d; }()},
      {"version 2", [&] { bytes d = good; d[5] = 2; return d; }()},
      {"authentication claimed", [&] { bytes d = good; d[27] = 4; return d; }()},
  };
  for (auto &c : cases) {
    plume_plumpacket_t got;
    EXPECT_EQ(open(c.d, &b, &got), PLUME_R_BADPACKET) << c.what;
    EXPECT_EQ(umo_buffer_consumedlength(&b), 0u) << c.what << ": buffer left where it was";
  }
  plume_plumpacket_t got;
  // The untouched packet still parses, so the refusals above come from the changes made and not
  // from the packet they started with.
  EXPECT_EQ(open(good, &b, &got), PLUME_R_SUCCESS);
}

TEST_F(PlumePacket, NoopRoundTripEchoesTheData) {
  bytes data(100);
  // Multiplying by 7 modulo 256 gives no value twice within 100 bytes (index 37 gives 259, stored
  // as 3), so shifted or reordered data cannot compare equal.
  for (size_t i = 0; i < data.size(); i++) data[i] = (unsigned char)(i * 7);
  // Length 0 covers a body that holds nothing but its length field.
  for (size_t len : {size_t(0), data.size()}) {
    plume_nooprequest_t req = {uint16_t(len), data.data()};
    plume_plumpacket_t pkt = header(42);
    pkt.pktflags = PLUME_PLUMPACKETFLAG_RESPONSE;  // render sets the direction itself
    plume_buffer_t b;
    ASSERT_EQ(plume_nooprequest_render(ctx, &req, &pkt, &b), PLUME_R_SUCCESS);
    bytes d = take(&b);
    plume_plumpacket_t rpkt;
    ASSERT_EQ(open(d, &b, &rpkt), PLUME_R_SUCCESS);
    EXPECT_EQ(rpkt.opcode, PLUME_OPCODE_NOOP);
    EXPECT_EQ(rpkt.pktflags & PLUME_PLUMPACKETFLAG_RESPONSE, 0);
    plume_nooprequest_t *got = nullptr;
    ASSERT_EQ(plume_nooprequest_parse(ctx, &b, &rpkt, &got), PLUME_R_SUCCESS);
    ASSERT_EQ(got->datalength, len);
    EXPECT_EQ(bytes(got->data, got->data + len), bytes(data.begin(), data.begin() + long(len)));

    // The server's reply: the request header back, with the reply's fields.
    plume_noopresponse_t resp = {got->datalength, got->data};
    // The reply is rendered from the parsed request header, which is how serial 42 gets back to
    // the client. resp borrows got->data, so got may be freed only after this call.
    ASSERT_EQ(plume_noopresponse_render(ctx, &resp, &rpkt, &b), PLUME_R_SUCCESS);
    plume_nooprequest_free(ctx, &got);
    EXPECT_EQ(got, nullptr);
    bytes r = take(&b);
    plume_plumpacket_t back;
    ASSERT_EQ(open(r, &b, &back), PLUME_R_SUCCESS);
    EXPECT_EQ(back.serial, 42u);
    EXPECT_NE(back.pktflags & PLUME_PLUMPACKETFLAG_RESPONSE, 0);
    plume_noopresponse_t *rgot = nullptr;
    ASSERT_EQ(plume_noopresponse_parse(ctx, &b, &back, &rgot), PLUME_R_SUCCESS);
    EXPECT_EQ(bytes(rgot->data, rgot->data + rgot->datalength),
              bytes(data.begin(), data.begin() + long(len)));
    plume_noopresponse_free(ctx, &rgot);
  }
}

TEST_F(PlumePacket, GabnRoundTrip) {
  // The name length, 12, leaves out the terminating NUL, although the packet carries one after the
  // name.
  plume_gabnrequest_t req = {0, PLUME_ADDRTYPE_V4 | PLUME_ADDRTYPE_V6, 12, (char *)"www.example."};
  plume_plumpacket_t pkt = header(1);
  plume_buffer_t b;
  ASSERT_EQ(plume_gabnrequest_render(ctx, &req, &pkt, &b), PLUME_R_SUCCESS);
  bytes d = take(&b);
  plume_plumpacket_t rpkt;
  ASSERT_EQ(open(d, &b, &rpkt), PLUME_R_SUCCESS);
  plume_gabnrequest_t *got = nullptr;
  ASSERT_EQ(plume_gabnrequest_parse(ctx, &b, &rpkt, &got), PLUME_R_SUCCESS);
  EXPECT_EQ(got->addrtypes, 3u);
  EXPECT_EQ(got->namelen, 12);
  EXPECT_STREQ(got->name, "www.example.");
  plume_gabnrequest_free(ctx, &got);

  // The largest reply: 16 aliases, 64 addresses of both families.
  std::vector<std::string> names;
  char *aliases[PLUME_MAX_ALIASES];
  uint16_t aliaslen[PLUME_MAX_ALIASES];
  // All the names are stored before the next loop takes pointers to them. Growing the vector can
  // move the strings, and with them the characters of short ones, which would leave earlier
  // pointers dangling.
  for (unsigned i = 0; i < PLUME_MAX_ALIASES; i++) names.push_back("alias" + std::to_string(i) + ".example");
  for (unsigned i = 0; i < PLUME_MAX_ALIASES; i++) {
    aliases[i] = names[i].data();
    aliaslen[i] = uint16_t(names[i].size());
  }
  plume_addr_t addrs[PLUME_MAX_ADDRS];
  plume_gabnresponse_t resp;
  std::memset(&resp, 0, sizeof(resp));
  // This has to come after the memset, which would overwrite an initialised list head.
  UMO_LIST_INIT(resp.addrs);
  for (unsigned i = 0; i < PLUME_MAX_ADDRS; i++) {
    std::string t = i % 2 ? "2001:db8::" + std::to_string(i) : "192.0.2." + std::to_string(i);
    ASSERT_EQ(plume_addr_fromtext(t.c_str(), &addrs[i]), PLUME_R_SUCCESS);
    UMO_LIST_APPEND(resp.addrs, &addrs[i], link);
  }
  resp.naliases = PLUME_MAX_ALIASES;
  resp.naddrs = PLUME_MAX_ADDRS;
  resp.realname = (char *)"real.example";
  resp.realnamelen = 12;
  resp.aliases = aliases;
  resp.aliaslen = aliaslen;
  rpkt.result = 0;
  ASSERT_EQ(plume_gabnresponse_render(ctx, &resp, &rpkt, &b), PLUME_R_SUCCESS);
  bytes r = take(&b);
  plume_plumpacket_t back;
  ASSERT_EQ(open(r, &b, &back), PLUME_R_SUCCESS);
  plume_gabnresponse_t *rg = nullptr;
  ASSERT_EQ(plume_gabnresponse_parse(ctx, &b, &back, &rg), PLUME_R_SUCCESS);
  EXPECT_STREQ(rg->realname, "real.example");
  // This must hold before the loop, which indexes the parsed arrays up to this count.
  ASSERT_EQ(rg->naliases, PLUME_MAX_ALIASES);
  for (unsigned i = 0; i < PLUME_MAX_ALIASES; i++) {
    EXPECT_EQ(std::string(rg->aliases[i]), names[i]);
    EXPECT_EQ(rg->aliaslen[i], names[i].size());
  }
  ASSERT_EQ(rg->naddrs, PLUME_MAX_ADDRS);
  unsigned i = 0;
  // The walk also checks order, as entry i must equal addrs[i]. The bound inside stops a list that
  // is too long before it reads past addrs, and the count after the loop catches one that is too
  // short.
  for (plume_addr_t *a = UMO_LIST_HEAD(rg->addrs); a != nullptr; a = UMO_LIST_NEXT(a, link), i++) {
    ASSERT_LT(i, PLUME_MAX_ADDRS);
    EXPECT_EQ(a->family, addrs[i].family);
    EXPECT_EQ(a->length, addrs[i].length);
    EXPECT_EQ(std::memcmp(a->address, addrs[i].address, a->length), 0);
  }
  EXPECT_EQ(i, PLUME_MAX_ADDRS);
  plume_gabnresponse_free(ctx, &rg);

  // One alias or address too many is no reply of this format.
  resp.naliases = PLUME_MAX_ALIASES + 1;
  EXPECT_EQ(plume_gabnresponse_render(ctx, &resp, &rpkt, &b), PLUME_R_FAILURE);
  // Set back to a valid count, so that the number of addresses is the sole reason for the second
  // refusal. Neither refused call yields a buffer to take.
  resp.naliases = 0;
  resp.naddrs = PLUME_MAX_ADDRS + 1;
  EXPECT_EQ(plume_gabnresponse_render(ctx, &resp, &rpkt, &b), PLUME_R_FAILURE);
}

TEST_F(PlumePacket, GnbaRoundTrip) {
  plume_gnbarequest_t req;
  std::memset(&req, 0, sizeof(req));
  ASSERT_EQ(plume_addr_fromtext("2001:db8::53", &req.addr), PLUME_R_SUCCESS);
  plume_plumpacket_t pkt = header(2);
  plume_buffer_t b;
  ASSERT_EQ(plume_gnbarequest_render(ctx, &req, &pkt, &b), PLUME_R_SUCCESS);
  bytes d = take(&b);
  plume_plumpacket_t rpkt;
  ASSERT_EQ(open(d, &b, &rpkt), PLUME_R_SUCCESS);
  plume_gnbarequest_t *got = nullptr;
  ASSERT_EQ(plume_gnbarequest_parse(ctx, &b, &rpkt, &got), PLUME_R_SUCCESS);
  EXPECT_EQ(got->addr.family, PLUME_ADDRTYPE_V6);
  EXPECT_EQ(got->addr.length, 16);
  EXPECT_EQ(std::memcmp(got->addr.address, req.addr.address, 16), 0);
  plume_gnbarequest_free(ctx, &got);

  // The second alias is empty. It must come back as an entry of its own with length 0, not be
  // dropped or taken for the end of the list.
  char *aliases[] = {(char *)"b.example", (char *)""};
  uint16_t aliaslen[] = {9, 0};
  plume_gnbaresponse_t resp;
  std::memset(&resp, 0, sizeof(resp));
  resp.naliases = 2;
  resp.realname = (char *)"a.example";
  resp.realnamelen = 9;
  resp.aliases = aliases;
  resp.aliaslen = aliaslen;
  ASSERT_EQ(plume_gnbaresponse_render(ctx, &resp, &rpkt, &b), PLUME_R_SUCCESS);
  bytes r = take(&b);
  plume_plumpacket_t back;
  ASSERT_EQ(open(r, &b, &back), PLUME_R_SUCCESS);
  plume_gnbaresponse_t *rg = nullptr;
  ASSERT_EQ(plume_gnbaresponse_parse(ctx, &b, &back, &rg), PLUME_R_SUCCESS);
  EXPECT_STREQ(rg->realname, "a.example");
  ASSERT_EQ(rg->naliases, 2);
  EXPECT_STREQ(rg->aliases[0], "b.example");
  EXPECT_STREQ(rg->aliases[1], "");
  EXPECT_EQ(rg->aliaslen[1], 0);
  plume_gnbaresponse_free(ctx, &rg);
}

TEST_F(PlumePacket, GrbnRoundTrip) {
  plume_grbnrequest_t req = {0, 1, 16, 11, (char *)"txt.example"};
  plume_plumpacket_t pkt = header(3);
  plume_buffer_t b;
  ASSERT_EQ(plume_grbnrequest_render(ctx, &req, &pkt, &b), PLUME_R_SUCCESS);
  bytes d = take(&b);
  plume_plumpacket_t rpkt;
  ASSERT_EQ(open(d, &b, &rpkt), PLUME_R_SUCCESS);
  plume_grbnrequest_t *got = nullptr;
  ASSERT_EQ(plume_grbnrequest_parse(ctx, &b, &rpkt, &got), PLUME_R_SUCCESS);
  EXPECT_EQ(got->rdclass, 1);
  EXPECT_EQ(got->rdtype, 16);
  EXPECT_STREQ(got->name, "txt.example");
  plume_grbnrequest_free(ctx, &got);

  // The three items have different lengths, 4, 1 and 3, so mixed-up length arrays would show. r2
  // is a lone zero byte, which survives only if record data is carried by length and not as a C
  // string.
  unsigned char r1[] = {3, 'a', 'b', 'c'}, r2[] = {0}, s1[] = {9, 9, 9};
  unsigned char *rdatas[] = {r1, r2};
  uint16_t rdatalen[] = {sizeof(r1), sizeof(r2)};
  unsigned char *sigs[] = {s1};
  uint16_t siglen[] = {sizeof(s1)};
  plume_grbnresponse_t resp;
  std::memset(&resp, 0, sizeof(resp));
  resp.flags = PLUME_RDATA_VALIDATED;
  resp.rdclass = 1;
  resp.rdtype = 16;
  // The largest value with the top bit clear, which is also the largest TTL DNS allows; it must
  // pass through all four bytes unchanged.
  resp.ttl = 0x7fffffff;
  resp.nrdatas = 2;
  resp.nsigs = 1;
  resp.realname = (char *)"txt.example";
  resp.realnamelen = 11;
  resp.rdatas = rdatas;
  resp.rdatalen = rdatalen;
  resp.sigs = sigs;
  resp.siglen = siglen;
  ASSERT_EQ(plume_grbnresponse_render(ctx, &resp, &rpkt, &b), PLUME_R_SUCCESS);
  bytes r = take(&b);
  plume_plumpacket_t back;
  ASSERT_EQ(open(r, &b, &back), PLUME_R_SUCCESS);
  plume_grbnresponse_t *rg = nullptr;
  ASSERT_EQ(plume_grbnresponse_parse(ctx, &b, &back, &rg), PLUME_R_SUCCESS);
  EXPECT_EQ(rg->flags, PLUME_RDATA_VALIDATED);
  EXPECT_EQ(rg->ttl, 0x7fffffffu);
  EXPECT_STREQ(rg->realname, "txt.example");
  ASSERT_EQ(rg->nrdatas, 2);
  ASSERT_EQ(rg->nsigs, 1);
  // The comparison uses the parsed length, so a wrong length fails as surely as wrong bytes do.
  EXPECT_EQ(bytes(rg->rdatas[0], rg->rdatas[0] + rg->rdatalen[0]), bytes(r1, r1 + sizeof(r1)));
  EXPECT_EQ(bytes(rg->rdatas[1], rg->rdatas[1] + rg->rdatalen[1]), bytes(r2, r2 + sizeof(r2)));
  EXPECT_EQ(bytes(rg->sigs[0], rg->sigs[0] + rg->siglen[0]), bytes(s1, s1 + sizeof(s1)));
  plume_grbnresponse_free(ctx, &rg);
}

TEST_F(PlumePacket, BadBodiesAreRefused) {
  // A gabn request to tamper with: flags, addrtypes, name "ab".
  plume_gabnrequest_t req = {0, 1, 2, (char *)"ab"};
  plume_plumpacket_t pkt = header(5);
  plume_buffer_t b;
  ASSERT_EQ(plume_gabnrequest_render(ctx, &req, &pkt, &b), PLUME_R_SUCCESS);
  bytes good = take(&b);
  const size_t body = PLUME_PLUMPACKET_LENGTH;
  // Writes the actual size into the first four bytes, high byte first, so 42 bytes become 0, 0, 0,
  // 42. Without this the header parse would refuse a resized packet and the body parser would not
  // be reached.
  auto relength = [](bytes d) {
    uint32_t n = uint32_t(d.size());
    d[0] = uint8_t(n >> 24), d[1] = uint8_t(n >> 16), d[2] = uint8_t(n >> 8), d[3] = uint8_t(n);
    return d;
  };
  // The good packet has 41 bytes: the header, eight bytes of flags and addrtypes, the name length
  // at body + 8, then 'a', 'b' and NUL. Writing 0xff at body + 8 turns length 2 into 0xff02, far
  // past the end. Bytes 7 and 15 are the low bytes of the header's flags and opcode.
  struct {
    const char *what;
    bytes d;
    plume_result_t want;
  } cases[] = {
      {"body cut inside the name", relength(bytes(good.begin(), good.end() - 2)), PLUME_R_UNEXPECTEDEND},
      {"body cut inside the fields", relength(bytes(good.begin(), good.begin() + body + 5)),
       PLUME_R_UNEXPECTEDEND},
      {"a byte left over", [&] { bytes d = good; d.push_back(0); return relength(d); }(),
       PLUME_R_BADPACKET},
      {"name without its NUL", [&] { bytes d = good; d.back() = 'x'; return d; }(), PLUME_R_BADPACKET},
      {"NUL inside the name", [&] { bytes d = good; d[d.size() - 3] = 0; return d; }(), PLUME_R_BADPACKET},
      {"sent as a reply", [&] { bytes d = good; d[7] |= 1; return d; }(), PLUME_R_BADPACKET},
      {"another opcode", [&] { bytes d = good; d[15] = 3; return d; }(), PLUME_R_BADPACKET},
      {"name length past the end", [&] { bytes d = good; d[body + 8] = 0xff; return d; }(),
       PLUME_R_UNEXPECTEDEND},
  };
  for (auto &c : cases) {
    plume_plumpacket_t got;
    // The header must be accepted in every case, including the wrong direction and opcode, so that
    // the refusal is the body parser's.
    ASSERT_EQ(open(c.d, &b, &got), PLUME_R_SUCCESS) << c.what;
    plume_gabnrequest_t *rec = nullptr;
    EXPECT_EQ(plume_gabnrequest_parse(ctx, &b, &got, &rec), c.want) << c.what;
    EXPECT_EQ(rec, nullptr) << c.what;
  }

  // An address longer than 16 bytes.
  plume_gnbarequest_t greq;
  std::memset(&greq, 0, sizeof(greq));
  ASSERT_EQ(plume_addr_fromtext("192.0.2.1", &greq.addr), PLUME_R_SUCCESS);
  ASSERT_EQ(plume_gnbarequest_render(ctx, &greq, &pkt, &b), PLUME_R_SUCCESS);
  bytes g = take(&b);
  // The length field is the two bytes at body + 8, and this is the low one. With 13 bytes added to
  // the 4 of the IPv4 address, all 17 claimed bytes are present, so the packet is refused for the
  // size of the address and not for being cut short.
  g[body + 9] = 17;  // the address length
  g.insert(g.end(), 13, 0);
  g = relength(g);
  plume_plumpacket_t got;
  ASSERT_EQ(open(g, &b, &got), PLUME_R_SUCCESS);
  plume_gnbarequest_t *grec = nullptr;
  EXPECT_EQ(plume_gnbarequest_parse(ctx, &b, &got, &grec), PLUME_R_BADPACKET);

  // A reply claiming 65535 rdatas in a few bytes allocates nothing and fails.
  plume_grbnresponse_t resp;
  std::memset(&resp, 0, sizeof(resp));
  pkt = header(6);
  // There is no parsed request to take the header from, so the opcode is set by hand.
  pkt.opcode = PLUME_OPCODE_GETRDATABYNAME;
  ASSERT_EQ(plume_grbnresponse_render(ctx, &resp, &pkt, &b), PLUME_R_SUCCESS);
  bytes gr = take(&b);
  // The count follows flags, class, type and TTL, 4 + 2 + 2 + 4 = 12 bytes into the body. The
  // packet keeps its size, so its length field stays right.
  gr[body + 12] = 0xff;  // nrdatas
  gr[body + 13] = 0xff;
  ASSERT_EQ(open(gr, &b, &got), PLUME_R_SUCCESS);
  plume_grbnresponse_t *rg = nullptr;
  // Taken after the rendered block has gone back, so an equal count after the parse means that the
  // failed call left nothing allocated.
  size_t before = mem.live.size();
  EXPECT_EQ(plume_grbnresponse_parse(ctx, &b, &got, &rg), PLUME_R_UNEXPECTEDEND);
  EXPECT_EQ(mem.live.size(), before);
  // A header-only error reply has no body to parse.
  pkt = header(7);
  pkt.opcode = PLUME_OPCODE_GETADDRSBYNAME;
  pkt.pktflags = PLUME_PLUMPACKETFLAG_RESPONSE;
  pkt.result = 5;
  pkt.length = PLUME_PLUMPACKET_LENGTH;
  unsigned char raw[PLUME_PLUMPACKET_LENGTH];
  plume_buffer_init(&b, raw, sizeof(raw));
  ASSERT_EQ(plume_plumpacket_renderheader(&b, &pkt), PLUME_R_SUCCESS);
  bytes eo(raw, raw + sizeof(raw));
  ASSERT_EQ(open(eo, &b, &got), PLUME_R_SUCCESS);
  EXPECT_EQ(got.result, 5u);
  plume_gabnresponse_t *ga = nullptr;
  // The result code can be read from the header alone, while the body parser reports only that the
  // data ended. A client therefore has to look at the result before it parses a body.
  EXPECT_EQ(plume_gabnresponse_parse(ctx, &b, &got, &ga), PLUME_R_UNEXPECTEDEND);
}

TEST_F(PlumePacket, ReplyLongerThanTheReceiverTakesIsTooLarge) {
  bytes data(200, 'd');
  plume_noopresponse_t resp = {uint16_t(data.size()), data.data()};
  // Header, data length field and data come to 28 + 2 + 200 = 230 bytes. A receiver that takes 229
  // is refused and one that takes exactly 230 is served, so the limit is inclusive.
  const uint32_t exact = PLUME_PLUMPACKET_LENGTH + 2 + 200;
  plume_buffer_t b;
  plume_plumpacket_t pkt = header(9, exact - 1);
  EXPECT_EQ(plume_noopresponse_render(ctx, &resp, &pkt, &b), PLUME_R_TOOLARGE);
  pkt = header(9, exact);
  ASSERT_EQ(plume_noopresponse_render(ctx, &resp, &pkt, &b), PLUME_R_SUCCESS);
  // The render writes the total size back into the caller's header.
  EXPECT_EQ(pkt.length, exact);
  take(&b);
  // Requests do not depend on it; authentication cannot be rendered.
  pkt = header(9, 0);
  ASSERT_EQ(plume_nooprequest_render(ctx, &resp, &pkt, &b), PLUME_R_SUCCESS);
  take(&b);
  // The same call succeeded just above with authlength 0, so this field alone causes the failure.
  // No buffer comes out of it, hence no take.
  pkt.authlength = 4;
  EXPECT_EQ(plume_nooprequest_render(ctx, &resp, &pkt, &b), PLUME_R_FAILURE);
}

}  // namespace
