// Messages: parse and render round trips with compression, truncation at the size
// limit, malformed input, best effort, the reply turn-around, UPDATE sections,
// EDNS, the render options and the text form. Wire fixtures were made with an
// independent implementation (dnspython).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

using bytes = std::vector<unsigned char>;

// Reads two digits at a time. The test i + 1 < size avoids wrapping below zero for an empty string
// and ignores an odd last digit; stoul throws if a pair does not start with a hex digit.
bytes unhex(const std::string &hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// www.example.com A: 3 answers, 2 NS in authority, 3 glue records.
const char *kResponse =
    "beef8500000100030002000303777777076578616d706c6503636f6d0000010001c00c000100010000012c"
    "0004c0000202c00c000100010000012c0004c0000201c00c000100010000012c0004c0000203c010000200"
    "0100000e100006036e7332c010c0100002000100000e100006036e7331c010c06f0001000100000e100004"
    "c0000235c05d0001000100000e100004c0000236c06f001c000100000e10001020010db800000000000000"
    "0000000053";

// UPDATE of example.com: prerequisites "a in use", "b has no A"; updates: delete
// a/A, add a A 192.0.2.9, delete c A 192.0.2.7, add a A 192.0.2.10.
const char *kUpdate =
    "010228000001000200040000076578616d706c6503636f6d00000600010161c00c00ff00ff000000000000"
    "0162c00c000100fe000000000000c01d000100ff000000000000c01d000100010000012c0004c00002090163"
    "c00c000100fe000000000004c0000207c01d000100010000012c0004c000020a";

// example.com A with EDNS: udp 4096, DO, an empty NSID option; RD, AD and CD set.
const char *kEdnsQuery =
    "111101300001000000000001076578616d706c6503636f6d0000010001000029100000008000000400030000";

// The helpers build messages from a single counted memory context. Names, rdatasets, rdata and
// buffers taken through a message belong to that message, so a test has to destroy each message it
// creates and needs to free little else.
class Message : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  void SetUp() override { ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS); }
  void TearDown() override {
    // This runs before the context is destroyed and turns any leak in any test, including those on
    // error paths, into a failure.
    EXPECT_EQ(umo_mem_inuse(mctx), 0u) << "memory left behind";
    umo_mem_destroy(&mctx);
  }

  dns_message_t *create(unsigned int intent) {
    dns_message_t *msg = nullptr;
    EXPECT_EQ(dns_message_create(mctx, intent, &msg), UMO_R_SUCCESS);
    return msg;
  }

  umo_result_t parse(dns_message_t *msg, const bytes &wire, unsigned int options = 0) {
    umo_buffer_t b;
    umo_buffer_init(&b, (void *)wire.data(), (unsigned int)wire.size());
    // A new buffer counts as empty; adding the size marks the bytes as filled, so that the parser
    // sees them as input.
    umo_buffer_add(&b, (unsigned int)wire.size());
    return dns_message_parse(msg, &b, options);
  }

  // Renders every section; `last` is the result of the first section that did
  // not fit (or of renderend).
  bytes render(dns_message_t *msg, unsigned int size, unsigned int options = 0,
               umo_result_t *last = nullptr) {
    // The vector has the full size limit while rendering and is cut down to the bytes really used
    // at the end.
    bytes out(size);
    umo_buffer_t b;
    umo_buffer_init(&b, out.data(), size);
    dns_compress_t cctx;
    dns_compress_init(&cctx, -1, mctx);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    dns_compress_setsensitive(&cctx, true);
    umo_result_t result = dns_message_renderbegin(msg, &cctx, &b);
    EXPECT_EQ(result, UMO_R_SUCCESS);
    // Two results are kept apart. result ends the loop on a real error, while first remembers the
    // earliest thing that went wrong, including lack of space, which is an expected outcome and is
    // reported through last.
    umo_result_t first = UMO_R_SUCCESS;
    for (int s = 0; s < DNS_SECTION_MAX && result == UMO_R_SUCCESS; s++) {
      // Section 3, the additional section, is rendered without the PARTIAL flag; the other three
      // are rendered with it.
      umo_result_t r = dns_message_rendersection(msg, s, options | (s == 3 ? 0 : DNS_MESSAGERENDER_PARTIAL));
      if (r != UMO_R_SUCCESS && first == UMO_R_SUCCESS) first = r;
      if (r != UMO_R_SUCCESS && r != UMO_R_NOSPACE) result = r;
      // When an earlier section runs out of room, the later ones are not tried. A test that wants
      // them rendered anyway has to drive the calls itself, as the truncation test does.
      if (r == UMO_R_NOSPACE && s != 3) break;
    }
    // The end step runs even after a section was cut, since a shortened message must still be
    // completed. Its own result is reported only if every section before it succeeded.
    umo_result_t end = dns_message_renderend(msg);
    if (first == UMO_R_SUCCESS) first = end;
    if (last != nullptr) *last = first;
    dns_compress_invalidate(&cctx);
    // The length is read after renderend, because that step can still add records, such as the
    // SIG(0) signature.
    out.resize(umo_buffer_usedlength(&b));
    return out;
  }

  // The name belongs to the message. It is normally attached with dns_message_addname, but a name
  // that never is still goes back when the message is reset or destroyed.
  dns_name_t *newname(dns_message_t *msg, const char *text) {
    dns_name_t *name = nullptr;
    EXPECT_EQ(dns_message_gettempname(msg, &name), UMO_R_SUCCESS);
    // No dedicated buffer: the name is allocated from the message's context and
    // freed when the message gives it back.
    EXPECT_EQ(dns_name_fromstring(name, text, 0, msg->mctx), UMO_R_SUCCESS);
    return name;
  }

  // An rdataset of `type` with the given rdata (wire form), on `name`.
  dns_rdataset_t *addset(dns_message_t *msg, dns_name_t *name, dns_rdatatype_t type,
                         const std::vector<bytes> &rdatas, dns_ttl_t ttl = 300,
                         dns_rdatatype_t covers = 0) {
    // Starting at 1 keeps the allocation from being zero bytes long when there is no rdata or only
    // empty rdata.
    size_t total = 1;
    for (auto &r : rdatas) total += r.size();
    umo_buffer_t *buf = nullptr;
    EXPECT_EQ(umo_buffer_allocate(mctx, &buf, (unsigned int)total), UMO_R_SUCCESS);
    // Ownership passes to the message on the next line, so keep holds the address that is still
    // needed for filling the buffer below.
    umo_buffer_t *keep = buf;
    dns_message_takebuffer(msg, &buf);
    dns_rdatalist_t *list = nullptr;
    EXPECT_EQ(dns_message_gettemprdatalist(msg, &list), UMO_R_SUCCESS);
    list->type = type;
    list->covers = covers;
    list->rdclass = dns_rdataclass_in;
    list->ttl = ttl;
    for (auto &r : rdatas) {
      // Taken before the copy, this is where the rdata will begin. The buffer was sized for all
      // rdata beforehand, so p stays valid, and since the region points into memory the message
      // owns, the caller's vectors may go away.
      unsigned char *p = umo_buffer_used(keep);
      umo_buffer_putmem(keep, r.data(), (unsigned int)r.size());
      dns_rdata_t *rdata = nullptr;
      EXPECT_EQ(dns_message_gettemprdata(msg, &rdata), UMO_R_SUCCESS);
      umo_region_t region = {p, (unsigned int)r.size()};
      dns_rdata_fromregion(rdata, dns_rdataclass_in, type, &region);
      UMO_LIST_APPEND(list->rdata, rdata, link);
    }
    dns_rdataset_t *rds = nullptr;
    EXPECT_EQ(dns_message_gettemprdataset(msg, &rds), UMO_R_SUCCESS);
    // The rdataset reads its records from the list, which is why the list also comes from the
    // message and not from the stack.
    EXPECT_EQ(dns_rdatalist_tordataset(list, rds), UMO_R_SUCCESS);
    // The set is returned only so that callers can adjust its trust or attributes. It must not be
    // freed by them.
    UMO_LIST_APPEND(name->list, rds, link);
    return rds;
  }

  // A question entry is a name with one rdataset that has a class and type but no records. The
  // ASSERT inside returns only from this helper, not from the test that called it.
  void addquestion(dns_message_t *msg, const char *qname, dns_rdatatype_t type) {
    dns_name_t *name = newname(msg, qname);
    dns_rdataset_t *rds = nullptr;
    ASSERT_EQ(dns_message_gettemprdataset(msg, &rds), UMO_R_SUCCESS);
    dns_rdataset_makequestion(rds, dns_rdataclass_in, type);
    UMO_LIST_APPEND(name->list, rds, link);
    dns_message_addname(msg, name, DNS_SECTION_QUESTION);
  }

  // Copies a parsed message into a render message (names and rdatasets shared).
  void copy(dns_message_t *from, dns_message_t *to) {
    // Only the header fields and the four sections are carried over; an OPT record, which parsing
    // keeps outside the sections, is not. Names and sets are appended in the order found, so the
    // render order follows the parse order. The tests destroy the copy before its source because
    // the two share data.
    to->id = from->id;
    to->flags = from->flags;
    to->opcode = from->opcode;
    to->rcode = from->rcode;
    for (int s = 0; s < DNS_SECTION_MAX; s++) {
      for (dns_name_t *n = UMO_LIST_HEAD(from->sections[s]); n != nullptr; n = UMO_LIST_NEXT(n, link)) {
        dns_name_t *name = nullptr;
        ASSERT_EQ(dns_message_gettempname(to, &name), UMO_R_SUCCESS);
        dns_name_clone(n, name);
        for (dns_rdataset_t *r = UMO_LIST_HEAD(n->list); r != nullptr; r = UMO_LIST_NEXT(r, link)) {
          dns_rdataset_t *rds = nullptr;
          ASSERT_EQ(dns_message_gettemprdataset(to, &rds), UMO_R_SUCCESS);
          dns_rdataset_clone(r, rds);
          UMO_LIST_APPEND(name->list, rds, link);
        }
        dns_message_addname(to, name, s);
      }
    }
  }
};

std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

unsigned int setcount(dns_rdataset_t *rds) { return dns_rdataset_count(rds); }

bytes a(unsigned int last) { return bytes{192, 0, 2, (unsigned char)last}; }

// The fixture is parsed twice. Grouping merges records of one name and type, which changes their
// order, so that pass can only compare size and counts. With the order preserved, the rendered
// bytes must equal the input exactly.
TEST_F(Message, ParseGroupsRecordsAndRendersTheSameBytes) {
  bytes wire = unhex(kResponse);
  dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(msg, wire), UMO_R_SUCCESS);
  EXPECT_EQ(msg->id, 0xbeef);
  // The flag bytes are 0x8500, that is QR 0x8000, AA 0x0400 and RD 0x0100.
  EXPECT_EQ(msg->flags, DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA | DNS_MESSAGEFLAG_RD);
  EXPECT_EQ(msg->rdclass, dns_rdataclass_in);
  // The counts are numbers of records, not of names or sets: three A records count as 3 although
  // they form one set under one name.
  EXPECT_EQ(msg->counts[1], 3u);
  EXPECT_EQ(msg->counts[3], 3u);

  // Answer: one name, one RRset of three records.
  ASSERT_EQ(dns_message_firstname(msg, DNS_SECTION_ANSWER), UMO_R_SUCCESS);
  dns_name_t *name = nullptr;
  dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
  EXPECT_EQ(nametext(name), "www.example.com.");
  EXPECT_EQ(setcount(UMO_LIST_HEAD(name->list)), 3u);
  // The end of the section straight after the first name proves that the three records were merged
  // under it.
  EXPECT_EQ(dns_message_nextname(msg, DNS_SECTION_ANSWER), UMO_R_NOMORE);

  // Additional: ns1 holds A and AAAA although they were not adjacent.
  dns_fixedname_t f;
  dns_name_t *ns1 = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(ns1, "ns1.example.com.", 0, nullptr), UMO_R_SUCCESS);
  dns_name_t *found = nullptr;
  dns_rdataset_t *rds = nullptr;
  // The wire order is ns1 A, ns2 A, ns1 AAAA, so this lookup succeeds only if the third record
  // joined the name created for the first.
  EXPECT_EQ(dns_message_findname(msg, DNS_SECTION_ADDITIONAL, ns1, dns_rdatatype_aaaa, 0, &found, &rds), UMO_R_SUCCESS);
  EXPECT_EQ(setcount(rds), 1u);
  int names = 0;
  for (dns_name_t *n = UMO_LIST_HEAD(msg->sections[3]); n != nullptr; n = UMO_LIST_NEXT(n, link)) names++;
  EXPECT_EQ(names, 2);

  // Rendered again (same compression rules, grouped order) it takes the same
  // number of bytes; kept in record order it is byte for byte the original.
  dns_message_t *out = create(DNS_MESSAGE_INTENTRENDER);
  copy(msg, out);
  // Grouping moves the ns1 AAAA record next to the ns1 A record. The order differs from the input,
  // yet each repeated owner still takes a two-byte pointer, so the total length stays the same.
  bytes rendered = render(out, 512, DNS_MESSAGERENDER_ORDERED);
  EXPECT_EQ(rendered.size(), wire.size());
  dns_message_t *again = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(again, rendered), UMO_R_SUCCESS);
  for (int s = 0; s < DNS_SECTION_MAX; s++) EXPECT_EQ(again->counts[s], msg->counts[s]) << s;
  dns_message_destroy(&again);
  dns_message_destroy(&out);
  dns_message_destroy(&msg);

  msg = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(msg, wire, DNS_MESSAGEPARSE_PRESERVEORDER), UMO_R_SUCCESS);
  out = create(DNS_MESSAGE_INTENTRENDER);
  copy(msg, out);
  // Equal bytes mean that compression chose the same pointer targets as the independent
  // implementation that made the fixture.
  EXPECT_EQ(render(out, 512, DNS_MESSAGERENDER_ORDERED), wire);
  dns_message_destroy(&out);
  dns_message_destroy(&msg);
}

TEST_F(Message, FindNameResults) {
  bytes wire = unhex(kResponse);
  dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(msg, wire), UMO_R_SUCCESS);
  // The rows separate two kinds of absence: the name exists without that type (NXRRSET), or the
  // name is not in the section at all (NXDOMAIN). The mixed-case row checks that names compare
  // without regard to case.
  struct {
    const char *name;
    dns_rdatatype_t type;
    umo_result_t want;
  } cases[] = {
      {"www.example.com.", dns_rdatatype_a, UMO_R_SUCCESS},
      {"WWW.Example.COM.", dns_rdatatype_a, UMO_R_SUCCESS},
      {"www.example.com.", dns_rdatatype_aaaa, DNS_R_NXRRSET},
      {"ftp.example.com.", dns_rdatatype_a, DNS_R_NXDOMAIN},
  };
  for (auto &c : cases) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    ASSERT_EQ(dns_name_fromstring(n, c.name, 0, nullptr), UMO_R_SUCCESS);
    dns_name_t *found = nullptr;
    dns_rdataset_t *rds = nullptr;
    EXPECT_EQ(dns_message_findname(msg, DNS_SECTION_ANSWER, n, c.type, 0, &found, &rds), c.want) << c.name;
    // The set pointer is filled in only on success and stays null for both kinds of absence.
    EXPECT_EQ(rds != nullptr, c.want == UMO_R_SUCCESS) << c.name;
  }
  dns_message_destroy(&msg);
}

// Answer RRsets of five records each that cannot all fit in 512 bytes.
TEST_F(Message, TruncationKeepsWholeRRsetsAndRollsBackCompression) {
  // The header takes 12 bytes and the question 17, so the answers start at 29. Each set takes 19
  // bytes for its first record and 16 for each of the other four, 83 in all. Five sets end at 29 +
  // 415 = 444, and a sixth would end at 527, past 512. Sets h0 to h4 therefore stay, and h5 is the
  // first to be cut.
  dns_message_t *msg = create(DNS_MESSAGE_INTENTRENDER);
  msg->id = 7;
  msg->flags = DNS_MESSAGEFLAG_QR;
  addquestion(msg, "example.com.", dns_rdatatype_a);
  for (int i = 0; i < 8; i++) {
    std::string owner = "h" + std::to_string(i) + ".example.com.";
    dns_name_t *name = newname(msg, owner.c_str());
    addset(msg, name, dns_rdatatype_a, {a(1), a(2), a(3), a(4), a(5)});
    dns_message_addname(msg, name, DNS_SECTION_ANSWER);
  }
  // Owned by a name that was cut: a compression table that still knew the cut
  // name would point into bytes that are gone.
  dns_name_t *auth = newname(msg, "x.h5.example.com.");
  addset(msg, auth, dns_rdatatype_a, {a(9)});
  dns_message_addname(msg, auth, DNS_SECTION_AUTHORITY);

  // The steps are written out here because render() stops at the first section that lacks room,
  // and this test needs the authority section rendered after the answer was cut.
  bytes out(512);
  umo_buffer_t b;
  umo_buffer_init(&b, out.data(), 512);
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, mctx);
  dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
  ASSERT_EQ(dns_message_renderbegin(msg, &cctx, &b), UMO_R_SUCCESS);
  ASSERT_EQ(dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0), UMO_R_SUCCESS);
  EXPECT_EQ(dns_message_rendersection(msg, DNS_SECTION_ANSWER, DNS_MESSAGERENDER_PARTIAL), UMO_R_NOSPACE);
  EXPECT_NE(msg->flags & DNS_MESSAGEFLAG_TC, 0u);
  // 25 is five whole sets of five. Cutting by single records would have fitted some of the sixth
  // set as well and given a higher count.
  EXPECT_EQ(msg->counts[DNS_SECTION_ANSWER], 25u);
  // The owner x.h5 needs 7 bytes and the rest of the record 14, so it ends at 444 + 21 = 465 and
  // fits into the room that the removed set gave back.
  EXPECT_EQ(dns_message_rendersection(msg, DNS_SECTION_AUTHORITY, DNS_MESSAGERENDER_PARTIAL), UMO_R_SUCCESS);
  ASSERT_EQ(dns_message_renderend(msg), UMO_R_SUCCESS);
  dns_compress_invalidate(&cctx);
  out.resize(umo_buffer_usedlength(&b));
  EXPECT_LE(out.size(), 512u);

  dns_message_t *back = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(back, out), UMO_R_SUCCESS);
  EXPECT_NE(back->flags & DNS_MESSAGEFLAG_TC, 0u);
  EXPECT_EQ(back->counts[DNS_SECTION_ANSWER], 25u);
  EXPECT_EQ(back->counts[DNS_SECTION_AUTHORITY], 1u);
  for (dns_name_t *n = UMO_LIST_HEAD(back->sections[1]); n != nullptr; n = UMO_LIST_NEXT(n, link))
    EXPECT_EQ(setcount(UMO_LIST_HEAD(n->list)), 5u) << nametext(n);
  // Reading the full name back shows that h5 was written out again here and not replaced by a
  // pointer to the removed copy.
  EXPECT_EQ(nametext(UMO_LIST_HEAD(back->sections[2])), "x.h5.example.com.");
  dns_message_destroy(&back);
  dns_message_destroy(&msg);
}

// Everything is added in the opposite of the wanted order: AAAA before A, and the required glue
// last. The order seen on the wire therefore comes from the renderer and not from the order of the
// lists.
TEST_F(Message, AdditionalSectionCutDoesNotSetTCAndRequiredGlueGoesFirst) {
  dns_message_t *msg = create(DNS_MESSAGE_INTENTRENDER);
  msg->flags = DNS_MESSAGEFLAG_QR;
  addquestion(msg, "example.com.", dns_rdatatype_ns);
  dns_name_t *ns1 = newname(msg, "ns1.example.com.");
  addset(msg, ns1, dns_rdatatype_aaaa, {bytes(16, 1)});
  addset(msg, ns1, dns_rdatatype_a, {a(53)});
  dns_message_addname(msg, ns1, DNS_SECTION_ADDITIONAL);
  dns_name_t *ns2 = newname(msg, "ns2.example.com.");
  dns_rdataset_t *glue = addset(msg, ns2, dns_rdatatype_a, {a(54)});
  glue->attributes |= DNS_RDATASETATTR_REQUIREDGLUE;
  dns_message_addname(msg, ns2, DNS_SECTION_ADDITIONAL);

  // Header 12 + question 17 + ns2 A 31 + ns1 A 21 = 81; the AAAA (28) does not fit.
  umo_result_t last;
  bytes out = render(msg, 90, DNS_MESSAGERENDER_PREFER_A, &last);
  EXPECT_EQ(last, UMO_R_NOSPACE);
  // Additional records are optional extras, so leaving some out must not tell the client to ask
  // again over TCP, which is what TC would do.
  EXPECT_EQ(msg->flags & DNS_MESSAGEFLAG_TC, 0u);
  dns_message_t *back = create(DNS_MESSAGE_INTENTPARSE);
  // Without the preserve-order option the parser may regroup records, and the checks on order
  // below would mean little.
  ASSERT_EQ(parse(back, out, DNS_MESSAGEPARSE_PRESERVEORDER), UMO_R_SUCCESS);
  ASSERT_EQ(back->counts[3], 2u);
  dns_name_t *first = UMO_LIST_HEAD(back->sections[3]);
  EXPECT_EQ(nametext(first), "ns2.example.com.");
  dns_name_t *second = UMO_LIST_NEXT(first, link);
  EXPECT_EQ(nametext(second), "ns1.example.com.");
  EXPECT_EQ(UMO_LIST_HEAD(second->list)->type, dns_rdatatype_a);
  dns_message_destroy(&back);
  dns_message_destroy(&msg);
}

TEST_F(Message, RenderOptionsFilterAndAD) {
  // Every row starts from the same message: A and AAAA in the answer, NS and its RRSIG in the
  // authority section, so 2 and 2 records. The first row is the baseline, and each later row
  // changes a single input: the trust, an attribute or a render option.
  struct {
    const char *what;
    unsigned int options;
    dns_trust_t trust;
    unsigned int attributes;  // of the A set
    unsigned int answers;    // records in the answer section
    unsigned int authority;  // records in the authority section
    bool ad;
  } cases[] = {
      {"secure data keeps AD", 0, dns_trust_secure, 0, 2, 2, true},
      {"insecure data clears AD", 0, dns_trust_answer, 0, 2, 2, false},
      {"an opt-out span clears AD", 0, dns_trust_secure, DNS_RDATASETATTR_OPTOUT, 2, 2, false},
      {"AAAA filter drops AAAA and clears AD", DNS_MESSAGERENDER_FILTER_AAAA, dns_trust_secure, 0, 1, 2, false},
      {"omit DNSSEC drops RRSIG", DNS_MESSAGERENDER_OMITDNSSEC, dns_trust_secure, 0, 2, 1, true},
  };
  for (auto &c : cases) {
    // Rendering changes the flags and counts of the message itself, so each row needs a new one.
    dns_message_t *msg = create(DNS_MESSAGE_INTENTRENDER);
    // AD is set in advance because the test is about whether rendering clears it or leaves it
    // standing.
    msg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AD;
    addquestion(msg, "www.example.com.", dns_rdatatype_any);
    dns_name_t *www = newname(msg, "www.example.com.");
    dns_rdataset_t *aset = addset(msg, www, dns_rdatatype_a, {a(1)});
    aset->trust = c.trust;
    aset->attributes |= c.attributes;
    addset(msg, www, dns_rdatatype_aaaa, {bytes(16, 2)})->trust = c.trust;
    dns_message_addname(msg, www, DNS_SECTION_ANSWER);
    dns_name_t *zone = newname(msg, "example.com.");
    addset(msg, zone, dns_rdatatype_ns, {unhex("036e7331076578616d706c6503636f6d00")})->trust = c.trust;
    // Enough bytes for a well-formed RRSIG: 18 of fixed fields, one zero byte for a root signer
    // and 11 of signature. The first two bytes are the type covered, high byte first, and must
    // agree with the covers value passed to addset.
    bytes sig(30, 0);
    sig[0] = 0;
    sig[1] = dns_rdatatype_ns;
    addset(msg, zone, dns_rdatatype_rrsig, {sig}, 300, dns_rdatatype_ns)->trust = c.trust;
    dns_message_addname(msg, zone, DNS_SECTION_AUTHORITY);
    umo_result_t last;
    render(msg, 512, c.options, &last);
    // Everything fits into 512 bytes, so any difference in the counts comes from the options and
    // not from lack of room.
    EXPECT_EQ(last, UMO_R_SUCCESS) << c.what;
    EXPECT_EQ(msg->counts[1], c.answers) << c.what;
    EXPECT_EQ(msg->counts[2], c.authority) << c.what;
    EXPECT_EQ((msg->flags & DNS_MESSAGEFLAG_AD) != 0, c.ad) << c.what;
    dns_message_destroy(&msg);
  }
}

// Header counts: qd, an, ns, ar.
bytes header(unsigned int qd, unsigned int an, unsigned int ns, unsigned int ar, unsigned int flags = 0x8000) {
  // The id is fixed at 0x1234 and only the low byte of each count is written, so counts up to 255
  // work. Nothing ties the counts to the data that follows, which lets the tests make them
  // disagree.
  return bytes{0x12, 0x34, (unsigned char)(flags >> 8), (unsigned char)flags, 0, (unsigned char)qd, 0, (unsigned char)an,
               0, (unsigned char)ns, 0, (unsigned char)ar};
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const bytes kQname = unhex("076578616d706c6503636f6d00");  // example.com.
// Built from kQname, which has to be defined above it: constants like these in one source file are
// initialised in the order they appear.
const bytes kQuestion = cat({kQname, unhex("00010001")});
// The owner c00c is a pointer to offset 12, the first byte after the header. The record therefore
// makes sense only in a message whose question starts with the name it should have.
const bytes kARecord = unhex("c00c000100010000012c0004c0000201");
const bytes kOpt = unhex("0000291000000000000000");
const bytes kTsig = unhex("0474657374000000fa00ff00000000001d0b686d61632d7368613235360000006553f100012c0000123400000000");

TEST_F(Message, MalformedInputIsFormerr) {
  // Each row aims at one rule. In the pointer rows the question name stands at offset 12: c020
  // refers to offset 32, ahead of itself, and c00c refers to 12, its own place, which would loop
  // for ever if it were followed. The label byte 0x41 has the top bits 01, which are neither a
  // plain label nor a pointer.
  struct {
    const char *what;
    bytes wire;
  } cases[] = {
      {"short header", bytes{0x12, 0x34, 0x01}},
      {"count larger than the data", cat({header(2, 0, 0, 0), kQuestion})},
      {"question cut short", cat({header(1, 0, 0, 0), kQname, unhex("0001")})},
      {"pointer forward", cat({header(1, 0, 0, 0), unhex("c02000010001")})},
      {"pointer to itself", cat({header(1, 0, 0, 0), unhex("c00c00010001")})},
      {"reserved label type", cat({header(1, 0, 0, 0), unhex("41610000010001")})},
      {"record past the end", cat({header(1, 1, 0, 0), kQuestion, unhex("c00c000100010000012c0008c0000201")})},
      {"A with 3 bytes", cat({header(1, 1, 0, 0), kQuestion, unhex("c00c000100010000012c0003c00002")})},
      {"OPT twice", cat({header(1, 0, 0, 2), kQuestion, kOpt, kOpt})},
      {"OPT in the answer", cat({header(1, 1, 0, 0), kQuestion, kOpt})},
      {"OPT owner not the root", cat({header(1, 0, 0, 1), kQuestion, unhex("c00c00291000000000000000")})},
      {"TSIG not last", cat({header(1, 0, 0, 2), kQuestion, kTsig, kOpt})},
      {"TSIG in the answer", cat({header(1, 1, 0, 0), kQuestion, kTsig})},
      {"question for OPT", cat({header(1, 0, 0, 0), kQname, unhex("00290001")})},
      {"class differs from the question", cat({header(1, 1, 0, 0), kQuestion, unhex("c00c000100030000012c0004c0000201")})},
      {"answer of type ANY", cat({header(1, 1, 0, 0), kQuestion, unhex("c00c00ff00010000012c0000")})},
  };
  for (auto &c : cases) {
    // Both ways of storing records have to refuse the input, with grouping and without.
    for (unsigned int options : {0u, (unsigned)DNS_MESSAGEPARSE_PRESERVEORDER}) {
      dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
      umo_result_t result = parse(msg, c.wire, options);
      EXPECT_NE(result, UMO_R_SUCCESS) << c.what;
      // The parser may return different result codes for different faults. What matters to a
      // client is the rcode they map to, so only that is compared, and the actual result is
      // printed on failure.
      EXPECT_EQ(dns_result_torcode(result), dns_rcode_formerr) << c.what << ": " << dns_result_totext(result);
      // Destroying a half-parsed message must give back everything it took; the check in TearDown
      // covers this for every row.
      dns_message_destroy(&msg);
    }
  }
}

TEST_F(Message, BestEffortKeepsWhatParsed) {
  // A bad A record between two good ones, then the message ends one record early.
  bytes wire = cat({header(1, 3, 1, 0), kQuestion, kARecord, unhex("c00c000100010000012c0003c00002"),
                    unhex("c00c000100010000012c0004c0000202")});
  dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
  // The strict parse comes first, to show that the same bytes are refused without the option.
  EXPECT_EQ(dns_result_torcode(parse(msg, wire)), dns_rcode_formerr);
  dns_message_destroy(&msg);

  msg = create(DNS_MESSAGE_INTENTPARSE);
  EXPECT_EQ(parse(msg, wire, DNS_MESSAGEPARSE_BESTEFFORT), DNS_R_RECOVERABLE);
  EXPECT_TRUE(msg->header_ok);
  EXPECT_TRUE(msg->question_ok);
  dns_name_t *name = UMO_LIST_HEAD(msg->sections[DNS_SECTION_ANSWER]);
  ASSERT_NE(name, nullptr);
  // The record with three bytes of data is skipped by its stated length, so the good record after
  // it is still read and joins the first: two of three are kept.
  EXPECT_EQ(setcount(UMO_LIST_HEAD(name->list)), 2u);
  dns_message_destroy(&msg);

  // A truncated reply: kept as far as it goes only when asked to ignore TC.
  bytes tc = cat({header(1, 2, 0, 0, 0x8200), kQuestion, kARecord});
  msg = create(DNS_MESSAGE_INTENTPARSE);
  EXPECT_EQ(dns_result_torcode(parse(msg, tc)), dns_rcode_formerr);
  dns_message_destroy(&msg);
  msg = create(DNS_MESSAGE_INTENTPARSE);
  // The result is still not plain success, so a caller that accepts what was read can tell that
  // the message was incomplete.
  EXPECT_EQ(parse(msg, tc, DNS_MESSAGEPARSE_IGNORETRUNCATION), DNS_R_RECOVERABLE);
  name = UMO_LIST_HEAD(msg->sections[DNS_SECTION_ANSWER]);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(setcount(UMO_LIST_HEAD(name->list)), 1u);
  dns_message_destroy(&msg);
}

// The buffer is built here and not through parse(), because the test has to look at the read
// position afterwards. The two bytes after the last record stay available to the caller and do not
// count as an error.
TEST_F(Message, ExtraBytesAreLeftUnconsumed) {
  bytes wire = cat({header(1, 1, 0, 0), kQuestion, kARecord, bytes{0xde, 0xad}});
  dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
  umo_buffer_t b;
  umo_buffer_init(&b, wire.data(), (unsigned int)wire.size());
  umo_buffer_add(&b, (unsigned int)wire.size());
  EXPECT_EQ(dns_message_parse(msg, &b, 0), UMO_R_SUCCESS);
  EXPECT_EQ(umo_buffer_remaininglength(&b), 2u);
  dns_message_destroy(&msg);
}

TEST_F(Message, ReplyInPlace) {
  bytes wire = unhex(kEdnsQuery);
  dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(msg, wire), UMO_R_SUCCESS);
  ASSERT_NE(msg->opt, nullptr);
  // In an OPT record the class field carries the sender's UDP size and the TTL field carries the
  // extended flags, so neither has its usual meaning.
  EXPECT_EQ(msg->opt->rdclass, 4096);
  EXPECT_NE(msg->opt->ttl & DNS_MESSAGEEXTFLAG_DO, 0u);

  ASSERT_EQ(dns_message_reply(msg, true), UMO_R_SUCCESS);
  // The query had RD, AD and CD set. The reply keeps RD and CD, gains QR and loses AD, since a
  // reply has to earn that flag by its own data.
  EXPECT_EQ(msg->flags, DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_RD | DNS_MESSAGEFLAG_CD);
  // The client's OPT does not belong in the answer. A server that wants EDNS in the reply has to
  // build and set its own.
  EXPECT_EQ(msg->opt, nullptr);
  EXPECT_EQ(msg->from_to_wire, (unsigned)DNS_MESSAGE_INTENTRENDER);
  // A reply to a reply is refused and changes nothing.
  EXPECT_EQ(dns_message_reply(msg, true), DNS_R_FORMERR);
  msg->rcode = dns_rcode_refused;
  // The same message object that was parsed is now rendered, with the question taken over from the
  // query.
  bytes out = render(msg, 512);
  dns_message_t *back = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(back, out), UMO_R_SUCCESS);
  EXPECT_EQ(back->id, 0x1111);
  EXPECT_EQ(back->rcode, dns_rcode_refused);
  EXPECT_EQ(back->counts[0], 1u);
  EXPECT_EQ(back->counts[3], 0u);
  dns_message_destroy(&back);
  dns_message_destroy(&msg);

  // A request whose question did not parse: the reply without a question works.
  bytes bad = cat({header(1, 0, 0, 0, 0x0100), kQname});
  msg = create(DNS_MESSAGE_INTENTPARSE);
  EXPECT_EQ(parse(msg, bad, DNS_MESSAGEPARSE_BESTEFFORT), DNS_R_RECOVERABLE);
  // Asking to keep the question fails because none was parsed. The refusal must leave the message
  // usable, since the next call on it has to succeed.
  EXPECT_EQ(dns_message_reply(msg, true), DNS_R_FORMERR);
  ASSERT_EQ(dns_message_reply(msg, false), UMO_R_SUCCESS);
  msg->rcode = dns_rcode_formerr;
  out = render(msg, 512);
  // Just the 12-byte header: the id, 0x81 for QR and RD, 0x01 for the rcode FORMERR, and four
  // counts of zero.
  EXPECT_EQ(out, (bytes{0x12, 0x34, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  dns_message_destroy(&msg);
}

// Updates are applied in sequence, so records must not be merged even when owner, type and class
// are equal. The name a.example.com. appears three times in the update section here, twice with an
// A record of class IN, and each has to come back as its own entry.
TEST_F(Message, UpdateSectionsKeepEveryRecordApart) {
  bytes wire = unhex(kUpdate);
  dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(msg, wire), UMO_R_SUCCESS);
  EXPECT_EQ(msg->opcode, dns_opcode_update);
  EXPECT_EQ(msg->rdclass, dns_rdataclass_in);
  struct want {
    const char *owner;
    dns_rdataclass_t rdclass;
    dns_rdatatype_t type;
    bool nodata;
  };
  std::vector<want> prereq = {{"a.example.com.", dns_rdataclass_any, dns_rdatatype_any, true},
                              {"b.example.com.", dns_rdataclass_none, dns_rdatatype_a, true}};
  std::vector<want> update = {{"a.example.com.", dns_rdataclass_any, dns_rdatatype_a, true},
                              {"a.example.com.", dns_rdataclass_in, dns_rdatatype_a, false},
                              {"c.example.com.", dns_rdataclass_none, dns_rdatatype_a, false},
                              {"a.example.com.", dns_rdataclass_in, dns_rdatatype_a, false}};
  // Walks the names of one section against the expected list. An ASSERT in here leaves only the
  // lambda. ASSERT_LT protects the index when there are too many names, and the comparison of i
  // after the loop catches too few.
  auto check = [&](dns_section_t section, const std::vector<want> &wants) {
    size_t i = 0;
    for (dns_name_t *n = UMO_LIST_HEAD(msg->sections[section]); n != nullptr; n = UMO_LIST_NEXT(n, link), i++) {
      ASSERT_LT(i, wants.size());
      EXPECT_EQ(nametext(n), wants[i].owner) << section << "/" << i;
      dns_rdataset_t *rds = UMO_LIST_HEAD(n->list);
      ASSERT_NE(rds, nullptr);
      // One set for each name, with one record in it, is how the order of the message is kept.
      EXPECT_EQ(UMO_LIST_NEXT(rds, link), nullptr);
      EXPECT_EQ(setcount(rds), 1u);
      EXPECT_EQ(rds->rdclass, wants[i].rdclass) << section << "/" << i;
      EXPECT_EQ(rds->type, wants[i].type) << section << "/" << i;
      ASSERT_EQ(dns_rdataset_first(rds), UMO_R_SUCCESS);
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rdata);
      // A prerequisite or deletion without data still yields one rdata, which is marked with this
      // flag so that callers do not take it for a real record.
      EXPECT_EQ((rdata.flags & DNS_RDATA_UPDATE) != 0, wants[i].nodata) << section << "/" << i;
      // A deletion of one record carries data in the zone's class.
      if (!wants[i].nodata) { EXPECT_EQ(rdata.rdclass, dns_rdataclass_in); }
    }
    EXPECT_EQ(i, wants.size());
  };
  check(DNS_SECTION_PREREQUISITE, prereq);
  check(DNS_SECTION_UPDATE, update);
  dns_message_destroy(&msg);

  // Data in a deletion of a whole RRset is malformed.
  bytes malformed = cat({unhex("010228000001000000010000"), unhex("076578616d706c6503636f6d0000060001"),
                         unhex("0161c00c000100ff0000000000040a000001")});
  msg = create(DNS_MESSAGE_INTENTPARSE);
  EXPECT_EQ(dns_result_torcode(parse(msg, malformed)), dns_rcode_formerr);
  dns_message_destroy(&msg);
}

TEST_F(Message, EdnsBuildRenderParse) {
  dns_message_t *msg = create(DNS_MESSAGE_INTENTRENDER);
  msg->id = 42;
  msg->flags = DNS_MESSAGEFLAG_QR;
  // 16 is 0x10: the low four bits, 0, go into the header and the upper part, 1, into the OPT. A
  // reader that ignored the OPT would see NOERROR.
  msg->rcode = dns_rcode_badvers;  // 16: needs the OPT's extended bits
  addquestion(msg, "example.com.", dns_rdatatype_a);
  static const unsigned char nsid[] = {'n', 's', '1'};
  dns_ednsopt_t opts[] = {{DNS_OPT_NSID, 3, nsid}};
  dns_rdataset_t *opt = nullptr;
  ASSERT_EQ(dns_message_buildopt(msg, &opt, 0, 1232, DNS_MESSAGEEXTFLAG_DO, opts, 1), UMO_R_SUCCESS);
  // The message takes over the OPT set here, so the test does not release it.
  ASSERT_EQ(dns_message_setopt(msg, opt), UMO_R_SUCCESS);
  bytes out = render(msg, 512);
  // Header rcode holds the low four bits only.
  EXPECT_EQ(out[3] & 0x0f, 0);

  dns_message_t *back = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(back, out), UMO_R_SUCCESS);
  EXPECT_EQ(back->rcode, dns_rcode_badvers);
  ASSERT_NE(back->opt, nullptr);
  EXPECT_EQ(back->opt->rdclass, 1232);
  // The top byte 01 is the upper part of the rcode, the next byte 00 the EDNS version, and 0x8000
  // the DO flag.
  EXPECT_EQ(back->opt->ttl, 0x01008000u);
  // The count still includes the OPT because it was in the additional section on the wire, but the
  // parser keeps it in back->opt, so the list itself is empty.
  EXPECT_EQ(back->counts[DNS_SECTION_ADDITIONAL], 1u);
  EXPECT_EQ(UMO_LIST_HEAD(back->sections[DNS_SECTION_ADDITIONAL]), nullptr);

  std::vector<char> text(1024);
  umo_buffer_t t;
  umo_buffer_init(&t, text.data(), (unsigned int)text.size());
  ASSERT_EQ(dns_message_pseudosectiontotext(back, DNS_PSEUDOSECTION_OPT, &dns_master_style_debug, 0, &t), UMO_R_SUCCESS);
  EXPECT_EQ(std::string(text.data(), umo_buffer_usedlength(&t)),
            ";; OPT PSEUDOSECTION:\n; EDNS: version: 0, flags: do; udp: 1232\n; NSID: 6e 73 31 (\"ns1\")\n");
  dns_message_destroy(&back);
  dns_message_destroy(&msg);

  // An extended rcode cannot go out without OPT.
  msg = create(DNS_MESSAGE_INTENTRENDER);
  msg->rcode = dns_rcode_badvers;
  umo_result_t last;
  // render() expects renderbegin to succeed even here, so the error has to show up later and come
  // back through last.
  render(msg, 512, 0, &last);
  EXPECT_EQ(dns_result_torcode(last), dns_rcode_formerr);
  dns_message_destroy(&msg);
}

TEST_F(Message, TextSectionsAndNoSpace) {
  bytes wire = unhex(kEdnsQuery);
  dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(msg, wire), UMO_R_SUCCESS);
  std::vector<char> text(2048);
  umo_buffer_t t;
  umo_buffer_init(&t, text.data(), (unsigned int)text.size());
  ASSERT_EQ(dns_message_totext(msg, &dns_master_style_debug, 0, &t), UMO_R_SUCCESS);
  std::string s(text.data(), umo_buffer_usedlength(&t));
  // The empty NSID option gives a bare "; NSID:" line, without the hex and quoted text that an
  // option with data gets.
  EXPECT_EQ(s.rfind(";; OPT PSEUDOSECTION:\n; EDNS: version: 0, flags: do; udp: 4096\n; NSID:\n;; QUESTION SECTION:\n;example.com.", 0), 0u) << s;
  EXPECT_NE(s.find("\tIN\t"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 4), "\tA\n\n") << s;

  // Without comments: no section titles and no blank lines.
  umo_buffer_init(&t, text.data(), (unsigned int)text.size());
  ASSERT_EQ(dns_message_sectiontotext(msg, DNS_SECTION_QUESTION, &dns_master_style_debug,
                                      DNS_MESSAGETEXTFLAG_NOCOMMENTS, &t), UMO_R_SUCCESS);
  s.assign(text.data(), umo_buffer_usedlength(&t));
  // Only the double semicolon marks a comment line. The single one in front of the question itself
  // remains, because a question is not a record.
  EXPECT_EQ(s.find(";;"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 3), "\tA\n") << s;

  std::vector<char> small(40);
  umo_buffer_init(&t, small.data(), (unsigned int)small.size());
  // The first title line alone would fit into 40 bytes, so a used length of zero shows that text
  // already written is taken back.
  EXPECT_EQ(dns_message_totext(msg, &dns_master_style_debug, 0, &t), UMO_R_NOSPACE);
  EXPECT_EQ(umo_buffer_usedlength(&t), 0u);

  char hdr[256];
  umo_buffer_init(&t, hdr, sizeof(hdr));
  ASSERT_EQ(dns_message_headertotext(msg, &dns_master_style_debug, 0, &t), UMO_R_SUCCESS);
  // The id 0x1111 is printed in decimal, 4369. ADDITIONAL is 1 because the header text uses the
  // wire counts, which include the OPT.
  EXPECT_EQ(std::string(hdr, umo_buffer_usedlength(&t)),
            ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 4369\n"
            ";; flags: rd ad cd; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1\n");
  dns_message_destroy(&msg);
}

TEST_F(Message, ParsingAgainTakesNoHeapAfterTheFirstMessage) {
  bytes wire = unhex(kEdnsQuery);
  dns_message_t *msg = create(DNS_MESSAGE_INTENTPARSE);
  ASSERT_EQ(parse(msg, wire), UMO_R_SUCCESS);
  dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
  // Measured after one parse and a reset, so it includes whatever the message keeps for reuse.
  size_t warm = umo_mem_inuse(mctx);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(parse(msg, wire), UMO_R_SUCCESS);
    // Checked while the message still holds the parsed data. The figure does not rise above the
    // warm level, so all of it came from memory kept by the reset.
    EXPECT_EQ(umo_mem_inuse(mctx), warm);
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
  }
  dns_message_destroy(&msg);
}

TEST_F(Message, TemporariesComeBackAndDupedNamesAreFreed) {
  dns_message_t *msg = create(DNS_MESSAGE_INTENTRENDER);
  dns_name_t *n1 = newname(msg, "one.example.");
  // Includes the text of the name, which newname allocates from the same context.
  size_t before = umo_mem_inuse(mctx);
  dns_message_puttempname(msg, &n1);
  EXPECT_EQ(n1, nullptr);
  EXPECT_LT(umo_mem_inuse(mctx), before);  // the dup'd data went back
  dns_name_t *n2 = nullptr;
  ASSERT_EQ(dns_message_gettempname(msg, &n2), UMO_R_SUCCESS);
  // A name taken after another was given back must be ready for use and carry nothing over from
  // its earlier life.
  EXPECT_TRUE(dns_name_isvalid(n2));
  // Names and temporaries never given back are released by reset.
  newname(msg, "leaked.example.");
  dns_rdataset_t *rds = nullptr;
  ASSERT_EQ(dns_message_gettemprdataset(msg, &rds), UMO_R_SUCCESS);
  dns_rdataset_makequestion(rds, dns_rdataclass_in, dns_rdatatype_a);
  // n2, the leaked name and the question set are all still out at this point, none of them
  // attached to a section. The zero-use check in TearDown fails if the reset or the destroy
  // forgets one.
  dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
  dns_message_destroy(&msg);
}

// SIG(0): a message signed at renderend with ECDSA and RSA keys verifies against
// the key; a changed byte, a time outside the five-minute window or another key
// fail with their status; a view cannot check it yet.
TEST_F(Message, Sig0SignAndVerify) {
  // The library takes memory from the test's context, so it has to be shut down before TearDown
  // checks that nothing is in use.
  ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
  constexpr umo_stdtime_t T = 1700000000;
  dns_fixedname_t fn;
  dns_name_t *signer = dns_fixedname_init(&fn);
  ASSERT_EQ(dns_name_fromstring(signer, "Client.Example.", 0, nullptr), UMO_R_SUCCESS);
  for (unsigned int alg : {DST_ALG_ECDSA256, DST_ALG_RSASHA256}) {
    SCOPED_TRACE(alg);
    dst_key_t *key = nullptr, *other = nullptr;
    ASSERT_EQ(dst_key_generate(signer, alg, 1024, 0, 0x200, 3, dns_rdataclass_in, mctx, &key),
              UMO_R_SUCCESS);
    // Same name, algorithm and parameters as the first key, so the "another key" case differs in
    // the key material alone.
    ASSERT_EQ(dst_key_generate(signer, alg, 1024, 0, 0x200, 3, dns_rdataclass_in, mctx, &other),
              UMO_R_SUCCESS);

    dns_message_t *q = create(DNS_MESSAGE_INTENTRENDER);
    q->id = 0x4242;
    q->flags = DNS_MESSAGEFLAG_RD;
    // A fixed time replaces the clock, so the edges of the validity window can be tested to the
    // second.
    q->fixedtime = true;
    q->now = T;
    addquestion(q, "www.example.", dns_rdatatype_a);
    // Only stores the key. The signature is made inside render(), when renderend has the finished
    // message to sign.
    ASSERT_EQ(dns_message_setsig0key(q, key), UMO_R_SUCCESS);
    umo_result_t last;
    bytes wire = render(q, 512, 0, &last);
    ASSERT_EQ(last, UMO_R_SUCCESS) << dns_result_totext(last);
    dns_message_destroy(&q);
    ASSERT_GT(wire.size(), 12u);
    EXPECT_EQ(wire[11], 1);  // ARCOUNT counts the SIG record

    // The window is inclusive: T + 300 passes, T + 301 has expired, and T - 301 lies in the
    // future. Byte 14 is a letter in the question name, since the name begins at 12 with a length
    // byte; byte 0 is in the id; and the third byte from the end lies in the signature.
    struct {
      const char *what;
      umo_stdtime_t now;
      int tamper;  // byte to change, -1 none
      bool otherkey;
      umo_result_t want;
      dns_rcode_t status;
    } cases[] = {
        {"good", T, -1, false, UMO_R_SUCCESS, 0},
        {"edge of the window", T + 300, -1, false, UMO_R_SUCCESS, 0},
        {"expired", T + 301, -1, false, DNS_R_SIGEXPIRED, dns_tsigerror_badtime},
        {"not yet valid", T - 301, -1, false, DNS_R_SIGFUTURE, dns_tsigerror_badtime},
        {"question changed", T, 14, false, DNS_R_SIGINVALID, dns_tsigerror_badsig},
        {"id changed", T, 0, false, DNS_R_SIGINVALID, dns_tsigerror_badsig},
        {"signature changed", T, int(wire.size()) - 3, false, DNS_R_SIGINVALID,
         dns_tsigerror_badsig},
        {"another key", T, -1, true, DNS_R_SIGINVALID, dns_tsigerror_badkey},
    };
    for (auto &c : cases) {
      bytes w = wire;
      // Flipping the lowest bit leaves lengths and structure alone, so the message still parses
      // and the change can be noticed only by the signature check.
      if (c.tamper >= 0) w[c.tamper] ^= 0x01;
      dns_message_t *m = create(DNS_MESSAGE_INTENTPARSE);
      m->fixedtime = true;
      m->now = c.now;
      ASSERT_EQ(parse(m, w), UMO_R_SUCCESS) << c.what;
      // The SIG(0) record leaves the additional section.
      EXPECT_NE(dns_message_getsig0(m, nullptr), nullptr) << c.what;
      // As with the OPT, the count from the wire stays at 1 while the record itself is held apart
      // from the section.
      EXPECT_EQ(m->counts[DNS_SECTION_ADDITIONAL], 1u) << c.what;
      EXPECT_TRUE(UMO_LIST_EMPTY(m->sections[DNS_SECTION_ADDITIONAL])) << c.what;
      dns_fixedname_t fs;
      dns_name_t *who = dns_fixedname_init(&fs);
      // A signature that is present but unchecked must not name a signer, even for a message that
      // will turn out to be good.
      EXPECT_EQ(dns_message_signer(m, who), DNS_R_NOTVERIFIEDYET) << c.what;
      EXPECT_EQ(dns_message_checksig_sig0(m, c.otherkey ? other : key), c.want) << c.what;
      // A changed byte and a wrong key give the same result code, SIGINVALID. The status is what
      // tells them apart, as badsig and badkey.
      EXPECT_EQ(m->sig0status, c.status) << c.what;
      if (c.want == UMO_R_SUCCESS) {
        EXPECT_EQ(dns_message_signer(m, who), UMO_R_SUCCESS) << c.what;
        EXPECT_TRUE(dns_name_equal(who, signer)) << c.what;
      } else {
        // After a failed check the call must go on refusing, but which error it gives is left
        // open.
        EXPECT_NE(dns_message_signer(m, who), UMO_R_SUCCESS) << c.what;
      }
      dns_message_destroy(&m);
    }

    // No KEY look-up through a view yet.
    dns_message_t *m = create(DNS_MESSAGE_INTENTPARSE);
    ASSERT_EQ(parse(m, wire), UMO_R_SUCCESS);
    EXPECT_EQ(dns_message_checksig(m, nullptr), UMO_R_NOTIMPLEMENTED);
    dns_message_destroy(&m);
    dst_key_free(&other);
    dst_key_free(&key);
  }

  // Only a key with its private part can sign.
  dst_key_t *key = nullptr;
  ASSERT_EQ(dst_key_generate(signer, DST_ALG_ECDSA256, 0, 0, 0x200, 3, dns_rdataclass_in, mctx,
                             &key),
            UMO_R_SUCCESS);
  unsigned char kb[DST_KEY_MAXSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, kb, sizeof(kb));
  // The DNS form holds the public part only, so the key read back from it below can verify but not
  // sign.
  ASSERT_EQ(dst_key_todns(key, &b), UMO_R_SUCCESS);
  dst_key_t *pub = nullptr;
  ASSERT_EQ(dst_key_fromdns(signer, dns_rdataclass_in, &b, mctx, &pub), UMO_R_SUCCESS);
  dns_message_t *q = create(DNS_MESSAGE_INTENTRENDER);
  // Refused when the key is set, not later during rendering, so the caller learns of it before any
  // output is made.
  EXPECT_EQ(dns_message_setsig0key(q, pub), DST_R_NOTPRIVATEKEY);
  dns_message_destroy(&q);
  dst_key_free(&pub);
  dst_key_free(&key);
  dst_lib_destroy();
}

}  // namespace
