// The short ways through rendering and parsing, held against the long ones: name
// compression (its entries looked at one by one until there are many) against
// a plain search of everything written before, one-record sets against every
// ordering option and a full buffer, the in-place read of a query's question
// against dns_name_fromwire at the edges where it hands over, and the names and
// rdatasets a message keeps across resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "testutil.h"

namespace {

using bytes = std::vector<unsigned char>;

umo_mem_t *mctx() { return testutil::shared_mctx(); }

bytes wire(const std::string &text) {
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_init(&f);
  EXPECT_EQ(dns_name_fromstring(n, text.c_str(), 0, nullptr), UMO_R_SUCCESS) << text;
  return bytes(n->ndata, n->ndata + n->length);
}

// A message buffer of the given size with `used` bytes taken (a header's twelve by
// default) and a compression context for it allowing 14-bit pointers.
struct target {
  bytes data;
  umo_buffer_t b;
  dns_compress_t cctx;
  explicit target(size_t size, unsigned int used = 12, bool sensitive = false) : data(size) {
    umo_buffer_init(&b, data.data(), (unsigned int)data.size());
    umo_buffer_add(&b, used);
    EXPECT_EQ(dns_compress_init(&cctx, -1, mctx()), UMO_R_SUCCESS);
    dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
    dns_compress_setsensitive(&cctx, sensitive);
  }
  ~target() { dns_compress_invalidate(&cctx); }
  target(const target &) = delete;
  target &operator=(const target &) = delete;
};

// A name of `labels` one-letter labels under "example." (labels + 1 in all).
std::string deep(unsigned int labels) {
  std::string s;
  for (unsigned int i = 0; i < labels - 2; i++) s += std::string(1, char('a' + i % 26)) + ".";
  return s + "example.";
}

// Compression the slow way: every label written literally below 0x4000 is a
// target; a name takes the longest suffix (not the root alone) found among them,
// the most recent one when several hold it.
struct Reference {
  bool sensitive;
  bytes out = bytes(12, 0);
  struct target {
    unsigned int offset;
    bytes suffix;
  };
  std::vector<target> targets;

  static bytes fold(bytes b) {
    for (auto &c : b)
      if (c >= 'A' && c <= 'Z') c += 32;
    return b;
  }
  bytes key(const bytes &b) const { return sensitive ? b : fold(b); }

  void put(const bytes &w) {
    std::vector<unsigned int> off;
    for (unsigned int pos = 0;; pos += w[pos] + 1u) {
      off.push_back(pos);
      if (w[pos] == 0) break;
    }
    unsigned int here = (unsigned int)out.size();
    unsigned int literal = (unsigned int)off.size() - 1;  // labels before the root
    int pointer = -1;
    for (unsigned int i = 0; i + 1 < off.size() && pointer < 0; i++) {
      bytes suffix = key(bytes(w.begin() + off[i], w.end()));
      for (size_t t = targets.size(); t-- > 0;) {
        if (targets[t].suffix == suffix) {
          pointer = (int)targets[t].offset;
          literal = i;
          break;
        }
      }
    }
    unsigned int end = pointer < 0 ? (unsigned int)w.size() : off[literal];
    out.insert(out.end(), w.begin(), w.begin() + end);
    if (pointer >= 0) {
      out.push_back((unsigned char)(0xc0 | pointer >> 8));
      out.push_back((unsigned char)pointer);
    }
    for (unsigned int i = 0; i < literal && here + off[i] < 0x4000; i++)
      targets.push_back({here + off[i], key(bytes(w.begin() + off[i], w.end()))});
  }
  void rollback(unsigned int offset) {
    out.resize(offset);
    std::vector<target> kept;
    for (auto &t : targets)
      if (t.offset < offset) kept.push_back(t);
    targets = kept;
  }
};

// One step of a rendering: a name to write, or (name empty) a rollback to the
// offset after step `back` (0: to the header).
struct step {
  std::string name;
  int back = 0;
};

TEST(RenderPaths, CompressionFindsWhatAPlainSearchFinds) {
  struct {
    const char *what;
    bool sensitive;
    std::vector<step> steps;
  } cases[] = {
      {"a one-record answer",
       false,
       {{"h1.example."}, {"h1.example."}}},
      {"a negative answer: apex and the names of its SOA",
       false,
       {{"h1.example."}, {"example."}, {"ns1.example."}, {"hostmaster.example."}}},
      {"suffixes, longer names and case",
       false,
       {{"a.b.c."}, {"B.C."}, {"x.a.b.c."}, {"c."}, {"A.B.C."}, {"y.x.A.b.c."}}},
      {"the first name taken back before anything needed its hashes",
       false,
       {{"a.b."}, {"", 0}, {"c.b."}, {"a.b."}, {"x.c.b."}}},
      {"a later name taken back while the first one waits",
       false,
       {{"a.b."}, {"x.y."}, {"", 1}, {"z.b."}, {"a.b."}, {"x.y."}}},
      {"a pointer to the first name, then a look-up by hash",
       false,
       {{"www.example."}, {"www.example."}, {"", 1}, {"mail.example."}, {"www.example."}}},
      {"the root and single labels first",
       false,
       {{"."}, {"a."}, {"a."}, {"b.a."}}},
      {"case counts",
       true,
       {{"Ab.c."}, {"ab.c."}, {"AB.C."}, {"ab.c."}, {"x.Ab.c."}}},
      {"a first name with more labels than the context holds at first",
       false,
       {{deep(120)}, {deep(120)}, {deep(60)}, {"z." + deep(100)}, {"", 1}, {deep(110)}}},
      {"more entries than are looked at one by one: the table takes over",
       false,
       {{"a.example."}, {"b.example."}, {"c.example."}, {"d.example."}, {"e.example."},
        {"f.example."}, {"g.example."}, {"h.example."}, {"x.c.example."}, {"C.EXAMPLE."},
        {"example."}, {"h.example."}, {"y.x.c.example."}, {"a.example."}}},
      {"taken back to fewer entries before and after the table took over",
       false,
       {{"a.example."}, {"b.example."}, {"c.example."}, {"d.example."}, {"e.example."},
        {"f.example."}, {"g.example."}, {"", 5}, {"f.example."}, {"h.example."}, {"i.example."},
        {"j.example."}, {"k.example."}, {"", 3}, {"e.example."}, {"d.example."}, {"f.example."}}},
      {"case counts when the table takes over",
       true,
       {{"A.b.c."}, {"a.B.c."}, {"x.a.b.c."}, {"y.A.b.c."}, {"z.a.b.C."}, {"w.x.a.b.c."},
        {"v.w.x.a.b.c."}, {"a.b.c."}, {"A.b.c."}, {"q.a.B.c."}, {"y.A.b.c."}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Reference ref{c.sensitive};
    target t(4096, 12, c.sensitive);
    bytes &data = t.data;
    umo_buffer_t &b = t.b;
    dns_compress_t &cctx = t.cctx;
    std::vector<unsigned int> after;  // offset after each step
    for (auto &s : c.steps) {
      if (s.name.empty()) {
        unsigned int to = s.back == 0 ? 12 : after[s.back - 1];
        dns_compress_rollback(&cctx, (uint16_t)to);
        b.used = to;
        ref.rollback(to);
      } else {
        dns_fixedname_t f;
        dns_name_t *n = dns_fixedname_init(&f);
        ASSERT_EQ(dns_name_fromstring(n, s.name.c_str(), 0, nullptr), UMO_R_SUCCESS);
        ASSERT_EQ(dns_name_towire(n, &cctx, &b), UMO_R_SUCCESS) << s.name;
        ref.put(wire(s.name));
      }
      after.push_back(b.used);
      ASSERT_EQ(bytes(data.begin(), data.begin() + b.used), ref.out) << "after " << s.name;
    }
  }
}

// The question's name once more, where only two bytes or fewer are left: the
// pointer or nothing at all.
TEST(RenderPaths, PointerToTheFirstNameAtTheEndOfTheBuffer) {
  for (unsigned int room = 0; room <= 2; room++) {
    SCOPED_TRACE(room);
    target t(64);
    bytes &data = t.data;
    umo_buffer_t &b = t.b;
    dns_compress_t &cctx = t.cctx;
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    ASSERT_EQ(dns_name_fromstring(n, "h1.example.", 0, nullptr), UMO_R_SUCCESS);
    ASSERT_EQ(dns_name_towire(n, &cctx, &b), UMO_R_SUCCESS);
    unsigned int at = b.used;
    b.length = at + room;
    EXPECT_EQ(dns_name_towire(n, &cctx, &b), room < 2 ? UMO_R_NOSPACE : UMO_R_SUCCESS);
    EXPECT_EQ(bytes(data.begin() + at, data.begin() + b.used),
              room < 2 ? bytes{} : (bytes{0xc0, 0x0c}));
  }
}

// Names written past 0x4000 are never targets, the first one included.
TEST(RenderPaths, FirstNameBeyondThePointerRange) {
  target t(0x4100, 0x3ffe);
  bytes &data = t.data;
  umo_buffer_t &b = t.b;
  dns_compress_t &cctx = t.cctx;
  dns_fixedname_t f, g;
  dns_name_t *n = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(n, "ab.example.", 0, nullptr), UMO_R_SUCCESS);
  dns_name_t *m = dns_fixedname_init(&g);
  ASSERT_EQ(dns_name_fromstring(m, "cd.example.", 0, nullptr), UMO_R_SUCCESS);
  ASSERT_EQ(dns_name_towire(n, &cctx, &b), UMO_R_SUCCESS);  // "ab" at 0x3ffe only
  unsigned int at = b.used;
  ASSERT_EQ(dns_name_towire(m, &cctx, &b), UMO_R_SUCCESS);
  EXPECT_EQ(b.used - at, m->length);  // "example." lies past 0x4000: no pointer
  at = b.used;
  ASSERT_EQ(dns_name_towire(n, &cctx, &b), UMO_R_SUCCESS);
  EXPECT_EQ(bytes(data.begin() + at, data.begin() + b.used), (bytes{0xff, 0xfe}));
}

// A set of records of one type from texts (TTL 300); owns all its memory.
struct set : testutil::TextSet {
  set(dns_rdatatype_t type, std::vector<std::string> texts)
      : TextSet(mctx(), type, 300, texts) {}
};

int calls = 0;
int byfirstbyte(const dns_rdata_t *rdata, const void *) {
  calls++;
  return rdata->data[0];
}

// Renders the question name, then the set; what the whole buffer holds.
struct rendered {
  umo_result_t result;
  unsigned int count;
  bytes out;
  bytes after;  // the owner written once more once the set is in (or backed out)
};

rendered render(set &s, const char *qname, const char *owner, unsigned int room,
                dns_rdatasetorderfunc_t order) {
  dns_fixedname_t f, g;
  dns_name_t *q = dns_fixedname_init(&f);
  EXPECT_EQ(dns_name_fromstring(q, qname, 0, nullptr), UMO_R_SUCCESS);
  dns_name_t *o = dns_fixedname_init(&g);
  EXPECT_EQ(dns_name_fromstring(o, owner, 0, nullptr), UMO_R_SUCCESS);
  target t(512);
  bytes &data = t.data;
  umo_buffer_t &b = t.b;
  dns_compress_t &cctx = t.cctx;
  EXPECT_EQ(dns_name_towire(q, &cctx, &b), UMO_R_SUCCESS);
  unsigned int start = b.used;
  b.length = start + room;
  rendered r;
  r.count = 0;
  r.result = dns_rdataset_towiresorted(&s.rds, o, &cctx, &b, order, nullptr, 0, &r.count);
  r.out.assign(data.begin(), data.begin() + b.used);
  b.length = (unsigned int)data.size();
  unsigned int at = b.used;
  EXPECT_EQ(dns_name_towire(o, &cctx, &b), UMO_R_SUCCESS);
  r.after.assign(data.begin() + at, data.begin() + b.used);
  EXPECT_EQ(dns_compress_getmethods(&cctx), DNS_COMPRESS_GLOBAL14);
  return r;
}

TEST(RenderPaths, OneRecordSetsUnderEveryOrderAndAFullBuffer) {
  struct {
    dns_rdatatype_t type;
    std::string text;
    const char *qname, *owner;
  } cases[] = {
      {dns_rdatatype_a, "192.0.2.1", "h1.example.", "h1.example."},
      {dns_rdatatype_aaaa, "2001:db8::1", "H1.Example.", "h1.example."},
      {dns_rdatatype_soa, "ns1.example. hostmaster.example. 1 3600 900 604800 300", "h1.example.",
       "example."},
      {dns_rdatatype_ns, "ns.elsewhere.", "sub.example.", "sub.example."},
      {dns_rdatatype_mx, "10 mail.example.", "example.", "example."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The record alone, as the general path writes it: owner, then the fields.
    set plain(c.type, {c.text});
    rendered want = render(plain, c.qname, c.owner, 500, nullptr);
    ASSERT_EQ(want.result, UMO_R_SUCCESS);
    ASSERT_EQ(want.count, 1u);
    // The owner's pointer and type, class, TTL and length, then the rdata.
    Reference ref{false};
    ref.put(wire(c.qname));
    ref.put(wire(c.owner));
    EXPECT_EQ(bytes(want.out.begin() + 12, want.out.begin() + ref.out.size()),
              bytes(ref.out.begin() + 12, ref.out.end()));
    unsigned int fixed = (unsigned int)ref.out.size();
    EXPECT_EQ(want.out[fixed] * 256 + want.out[fixed + 1], c.type);
    EXPECT_EQ(want.out[fixed + 8] * 256 + want.out[fixed + 9], want.out.size() - fixed - 10);

    struct {
      unsigned int attributes;
      unsigned int count;
      dns_rdatasetorderfunc_t order;
    } orders[] = {
        {0, 7, nullptr},
        {DNS_RDATASETATTR_RANDOMIZE, DNS_RDATASET_COUNT_UNDEFINED, nullptr},
        {DNS_RDATASETATTR_FIXEDORDER, DNS_RDATASET_COUNT_UNDEFINED, nullptr},
        {0, DNS_RDATASET_COUNT_UNDEFINED, byfirstbyte},
    };
    for (auto &o : orders) {
      set s(c.type, {c.text});
      s.rds.attributes |= o.attributes;
      s.rds.count = o.count;
      calls = 0;
      rendered got = render(s, c.qname, c.owner, 500, o.order);
      EXPECT_EQ(got.result, UMO_R_SUCCESS);
      EXPECT_EQ(got.count, 1u);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(calls, 0);  // one record is never compared
    }

    // Every size short of the record backs out completely: nothing written, and
    // nothing of it left for a later name to point at.
    unsigned int need = (unsigned int)want.out.size() - 12 -
                        (unsigned int)wire(c.qname).size();
    rendered alone = render(plain, c.qname, c.owner, 0, nullptr);
    for (unsigned int room = 0; room < need; room++) {
      set s(c.type, {c.text});
      rendered got = render(s, c.qname, c.owner, room, nullptr);
      EXPECT_EQ(got.result, UMO_R_NOSPACE) << room;
      EXPECT_EQ(got.count, 0u);
      EXPECT_EQ(got.out.size(), 12 + wire(c.qname).size()) << room;
      EXPECT_EQ(got.after, alone.after) << room;
    }
    set s(c.type, {c.text});
    EXPECT_EQ(render(s, c.qname, c.owner, need, nullptr).out, want.out);
  }
}

// --- The question of a query ----------------------------------------------------------

bytes query(const bytes &question, unsigned int qdcount = 1) {
  bytes m = {0x12, 0x34, 0x01, 0x00, 0x00, (unsigned char)qdcount, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), question.begin(), question.end());
  return m;
}

bytes cat(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const bytes kTypeClass = {0x00, 0x01, 0x00, 0x01};

TEST(RenderPaths, QuestionReadInPlaceMatchesTheWireReader) {
  bytes longest;  // 255 bytes: 127 one-byte labels and the root
  for (int i = 0; i < 127; i++) longest.insert(longest.end(), {1, 'a'});
  longest.push_back(0);
  bytes toolong = longest;  // 257 bytes: one label too many
  toolong.insert(toolong.begin(), {1, 'b'});
  bytes upper = wire("WwW.Example.");

  struct {
    const char *what;
    bytes msg;
    unsigned int options;
    umo_result_t result;
    unsigned int consumed;  // of the source, on success or recovery
  } cases[] = {
      {"plain", query(cat(wire("www.example."), kTypeClass)), 0, UMO_R_SUCCESS, 12 + 13 + 4},
      {"case kept", query(cat(upper, kTypeClass)), 0, UMO_R_SUCCESS, 12 + 13 + 4},
      {"the root", query(cat(wire("."), kTypeClass)), 0, UMO_R_SUCCESS, 12 + 1 + 4},
      {"255 bytes", query(cat(longest, kTypeClass)), 0, UMO_R_SUCCESS, 12 + 255 + 4},
      {"over 255 bytes", query(cat(toolong, kTypeClass)), 0, DNS_R_FORMERR, 0},
      {"a pointer", query(cat(bytes{3, 'w', 'w', 'w', 0xc0, 0x0c}, kTypeClass)), 0, DNS_R_FORMERR, 0},
      {"label type 0x40", query(cat(bytes{0x41, 0}, kTypeClass)), 0, DNS_R_FORMERR, 0},
      {"no root label", query(bytes{3, 'w', 'w', 'w'}), 0, DNS_R_FORMERR, 0},
      {"label past the end", query(bytes{5, 'w', 'w'}), 0, DNS_R_FORMERR, 0},
      {"nothing after the header", query(bytes{}), 0, DNS_R_FORMERR, 0},
      {"half the type", query(cat(wire("a.example."), bytes{0, 1})), 0, DNS_R_FORMERR, 0},
      {"half the type, best effort", query(cat(wire("a.example."), bytes{0, 1})),
       DNS_MESSAGEPARSE_BESTEFFORT, DNS_R_RECOVERABLE, 12 + 11},
      {"asks for OPT", query(cat(wire("a.example."), bytes{0, 41, 0, 1})), 0, DNS_R_FORMERR, 0},
      {"asks for OPT, best effort", query(cat(wire("a.example."), bytes{0, 41, 0, 1})),
       DNS_MESSAGEPARSE_BESTEFFORT, DNS_R_RECOVERABLE, 12 + 11 + 4},
      {"two questions", query(cat(cat(wire("a.example."), kTypeClass), cat(wire("b.example."), kTypeClass)), 2),
       0, UMO_R_SUCCESS, 12 + 2 * (11 + 4)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    dns_message_t *msg = nullptr;
    ASSERT_EQ(dns_message_create(mctx(), DNS_MESSAGE_INTENTPARSE, &msg), UMO_R_SUCCESS);
    umo_buffer_t src;
    umo_buffer_init(&src, c.msg.data(), (unsigned int)c.msg.size());
    umo_buffer_add(&src, (unsigned int)c.msg.size());
    umo_result_t result = dns_message_parse(msg, &src, c.options);
    EXPECT_EQ(dns_result_torcode(result), dns_result_torcode(c.result)) << result;
    if (c.result != DNS_R_FORMERR) {
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(src.current, c.consumed);
    }
    // Every question parsed holds what the wire reader makes of the same bytes.
    umo_buffer_t w;
    umo_buffer_init(&w, c.msg.data(), (unsigned int)c.msg.size());
    umo_buffer_add(&w, (unsigned int)c.msg.size());
    umo_buffer_forward(&w, 12);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
    unsigned int seen = 0;
    for (dns_name_t *n = UMO_LIST_HEAD(msg->sections[DNS_SECTION_QUESTION]); n != nullptr;
         n = UMO_LIST_NEXT(n, link)) {
      dns_fixedname_t f;
      dns_name_t *expect = dns_fixedname_init(&f);
      ASSERT_EQ(dns_name_fromwire(expect, &w, &dctx, 0, nullptr), UMO_R_SUCCESS);
      umo_buffer_forward(&w, 4);
      EXPECT_TRUE(dns_name_equal(n, expect));
      EXPECT_EQ(bytes(n->ndata, n->ndata + n->length), bytes(expect->ndata, expect->ndata + expect->length));
      EXPECT_EQ(n->labels, expect->labels);
      EXPECT_EQ(n->attributes, expect->attributes);
      ASSERT_NE(n->offsets, nullptr);
      EXPECT_EQ(bytes(n->offsets, n->offsets + n->labels),
                bytes(expect->offsets, expect->offsets + expect->labels));
      ASSERT_FALSE(UMO_LIST_EMPTY(n->list));
      dns_rdataset_t *rds = UMO_LIST_HEAD(n->list);
      EXPECT_NE(rds->attributes & DNS_RDATASETATTR_QUESTION, 0u);
      EXPECT_EQ(rds->rdclass, dns_rdataclass_in);
      seen++;
    }
    if (c.result == UMO_R_SUCCESS) {
      EXPECT_EQ(seen, (unsigned int)c.msg[5]);
    }
    if (seen > 0) {
      EXPECT_EQ(msg->rdclass, dns_rdataclass_in);
    }
    dns_message_destroy(&msg);
  }
}

// Rdatasets "bound" to nothing but a count of their disassociations.
unsigned int released = 0;
void count_release(dns_rdataset_t *) { released++; }
dns_rdatasetmethods_t counting_methods = {count_release};

// A message used for query after query: the names and rdatasets it hands out,
// before and after the ones it holds itself run out, are distinct, in use until
// given back, given out again when given back, and all released at reset (an
// rdataset still bound included).
TEST(RenderPaths, MessageNamesAndRdatasetsAcrossResets) {
  dns_message_t *msg = nullptr;
  ASSERT_EQ(dns_message_create(mctx(), DNS_MESSAGE_INTENTPARSE, &msg), UMO_R_SUCCESS);
  dns_fixedname_t f;
  dns_name_t *src = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(src, "a.example.", 0, nullptr), UMO_R_SUCCESS);
  for (unsigned int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    unsigned int many = 2 + 3 * round;  // fewer than the message holds, then more
    std::vector<dns_name_t *> names;
    std::vector<dns_rdataset_t *> sets;
    for (unsigned int i = 0; i < many; i++) {
      dns_name_t *n = nullptr;
      ASSERT_EQ(dns_message_gettempname(msg, &n), UMO_R_SUCCESS);
      ASSERT_TRUE(DNS_NAME_VALID(n));
      // Every other one with data of its own, which the reset frees.
      if (i % 2 == 0)
        ASSERT_EQ(dns_name_dup(src, mctx(), n), UMO_R_SUCCESS);
      else
        dns_name_clone(src, n);
      for (dns_name_t *o : names) EXPECT_NE(o, n);
      names.push_back(n);
      dns_rdataset_t *r = nullptr;
      ASSERT_EQ(dns_message_gettemprdataset(msg, &r), UMO_R_SUCCESS);
      EXPECT_FALSE(dns_rdataset_isassociated(r));
      r->methods = &counting_methods;
      for (dns_rdataset_t *o : sets) EXPECT_NE(o, r);
      sets.push_back(r);
    }
    released = 0;
    // One of each back and out again: the same one.
    dns_name_t *n = names.back();
    dns_message_puttempname(msg, &n);
    ASSERT_EQ(dns_message_gettempname(msg, &n), UMO_R_SUCCESS);
    EXPECT_EQ(n, names.back());
    dns_rdataset_t *r = sets.back();
    dns_rdataset_disassociate(r);
    dns_message_puttemprdataset(msg, &r);
    ASSERT_EQ(dns_message_gettemprdataset(msg, &r), UMO_R_SUCCESS);
    EXPECT_EQ(r, sets.back());
    EXPECT_FALSE(dns_rdataset_isassociated(r));
    EXPECT_EQ(released, 1u);
    // The others are still bound when the message is reset: each let go once.
    dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
    EXPECT_EQ(released, many);
  }
  dns_message_destroy(&msg);
}

}  // namespace
