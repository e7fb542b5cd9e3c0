// Rdata of every type: text and wire forms and their round trips, the inputs each
// form must refuse, compression on both sides, canonical order and digest, the
// structs, the styled text, and the small text modules (types, classes, codes,
// TTLs, signature times, SOA fields).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/time.h>
#include <dns/ttl.h>

#include "testutil.h"

namespace {

// Turns presentation text or raw bytes into rdata through a few helpers, then checks tables of
// cases against it. Text goes through a lexer into the storage of an rd and comes back as
// lower-case hex or as text again, so a failing row shows readable strings. Both readers also
// check that a refused input leaves nothing behind in the target buffer. Most tests loop over a
// local table and name the row in the failure message, so a new case is usually one more row. The
// helpers draw on one shared memory context, and an rd must stay alive while its rdata is in use.
umo_mem_t *mctx() { return testutil::shared_mctx(); }

// Looks up a class by text, so tables can say "CLASS42" and get 42. It checks with EXPECT because
// the ASSERT macros return without a value and can't be used in a function that returns one. The
// zero start value keeps the result defined when the lookup fails and leaves it alone.
dns_rdataclass_t cls(const char *text) {
  dns_rdataclass_t c = 0;
  EXPECT_EQ(dns_rdataclass_fromstring(&c, text), UMO_R_SUCCESS) << text;
  return c;
}

// The type counterpart of cls, with the same reason for EXPECT and for the zero start. A type
// without a mnemonic is written in its numbered form, as in "TYPE1000" for 1000.
dns_rdatatype_t typ(const char *text) {
  dns_rdatatype_t t = 0;
  EXPECT_EQ(dns_rdatatype_fromstring(&t, text), UMO_R_SUCCESS) << text;
  return t;
}

// Writes two lower-case digits a byte, high half first: 0xc0 becomes "c0". Expected wire strings
// in the tables are compared with this output as plain strings, so they have to be lower case too.
// A length of 0 gives an empty string without reading p.
std::string hex(const unsigned char *p, unsigned int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Reads digits in pairs, so "c000" gives the two bytes 192 and 0, and an empty string gives no
// bytes. The bound i + 1 keeps substr on whole pairs; a single digit left at the end is not turned
// into a byte, so wire strings need an even number of digits.
std::vector<unsigned char> unhex(const std::string &h) {
  std::vector<unsigned char> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back((unsigned char)std::stoul(h.substr(i, 2), nullptr, 16));
  return v;
}

// The name returned lives inside *f, so it is usable only as long as f is, and a second call with
// the same f replaces the first name. Where two names are needed at once, as for the server and
// contact of an SOA, the caller passes two separate fixednames.
const dns_name_t *name(const char *text, dns_fixedname_t *f) {
  dns_name_t *n = dns_fixedname_init(f);
  EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS) << text;
  return n;
}

// Parsed rdata with its own storage.
struct rd {
  // One byte more than 65535, the largest length a 16-bit rdata length can express, so a target
  // made from it doesn't run out of room for valid data. It is a vector to keep 64 KiB per object
  // off the stack. Since rdata points into this storage, a copied rd would still have its rdata
  // pointing at the vector of the original.
  std::vector<unsigned char> store = std::vector<unsigned char>(65536);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  // Starts as a failure because an ASSERT inside parse returns from parse alone, not from the test
  // that called it. If the lexer could not be created, the caller would still see a failed result
  // here rather than a success with no data.
  umo_result_t result = UMO_R_FAILURE;
  // Only meaningful after a successful read, when data and length describe bytes in store.
  std::string wire() const { return hex(rdata.data, rdata.length); }
};

// Returns nothing so that ASSERT can be used inside; the outcome is left in out.result for the
// caller to check. Parsing again into the same rd writes from the start of store and so replaces
// the earlier record. With the default origin a relative name is completed at the root, while a
// null origin lets a test see relative names refused.
void parse(rd &out, const char *c, const char *t, const std::string &text,
           const dns_name_t *origin = dns_rootname, unsigned int options = 0,
           dns_rdatacallbacks_t *callbacks = nullptr) {
  umo_lex_t *lex = nullptr;
  ASSERT_EQ(umo_lex_create(mctx(), 65535, &lex), UMO_R_SUCCESS);
  // Makes ";" start a comment that runs to the end of the line, as in zone files. The SOA case
  // with "; contact" in the middle of its parentheses depends on it.
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  umo_buffer_t src;
  // Initialising a buffer sets only its capacity. The add that follows marks the bytes as present;
  // without it the lexer would find an empty input. The cast drops const because the buffer takes
  // a mutable pointer.
  umo_buffer_init(&src, (void *)text.data(), unsigned(text.size()));
  umo_buffer_add(&src, unsigned(text.size()));
  umo_lex_openbuffer(lex, &src);
  umo_buffer_t target;
  umo_buffer_init(&target, out.store.data(), unsigned(out.store.size()));
  out.result = dns_rdata_fromtext(&out.rdata, cls(c), typ(t), lex, origin, options, mctx(),
                                  &target, callbacks);
  // A refused record must roll the target back to empty, even when the error comes late, such as a
  // missing last number in an SOA after two names have been written. This is an EXPECT, so the
  // lexer below is still destroyed when it fails.
  if (out.result != UMO_R_SUCCESS) {
    EXPECT_EQ(umo_buffer_usedlength(&target), 0u);
  }
  umo_lex_destroy(&lex);
}

// On failure the text is "ERR " and the reason, so a comparison with the expected text fails and
// prints why. Callers that have no expected text, such as the damaged-data test, look for that
// prefix instead. With no origin given, names come out in full with their final dot.
std::string totext(const dns_rdata_t *r, const dns_name_t *origin = nullptr) {
  std::vector<char> buf(70000);
  umo_buffer_t b;
  umo_buffer_init(&b, buf.data(), unsigned(buf.size()));
  umo_result_t result = dns_rdata_totext(r, origin, &b);
  if (result != UMO_R_SUCCESS) return std::string("ERR ") + dns_result_totext(result);
  return std::string(buf.data(), umo_buffer_usedlength(&b));
}

// fromwire over bytes with no compression.
umo_result_t fromwire(rd &out, dns_rdataclass_t c, dns_rdatatype_t t, const std::vector<unsigned char> &w,
                      unsigned int options = 0) {
  // The buffer wants mutable bytes while w is const, hence a private copy.
  std::vector<unsigned char> copy = w;
  umo_buffer_t src;
  umo_buffer_init(&src, copy.data(), unsigned(copy.size()));
  umo_buffer_add(&src, unsigned(copy.size()));
  // The reader takes its rdata from the active part of the source, which has to be marked apart
  // from the used part. Here both cover the whole input, so the record length equals the vector's
  // size.
  umo_buffer_setactive(&src, unsigned(copy.size()));
  umo_buffer_t target;
  umo_buffer_init(&target, out.store.data(), unsigned(out.store.size()));
  // No decompression context is passed, so a compression pointer in a name is refused: the NS case
  // "c000" expects a format error.
  out.result = dns_rdata_fromwire(&out.rdata, c, t, &src, nullptr, options, &target);
  // The source position tells whether the input was treated as a unit: success must have consumed
  // every byte, and failure must put the position back to the start and leave the target empty.
  // Callers therefore get these checks without repeating them.
  if (out.result == UMO_R_SUCCESS) {
    EXPECT_EQ(src.current, copy.size());
  } else {
    EXPECT_EQ(src.current, 0u);
    EXPECT_EQ(umo_buffer_usedlength(&target), 0u);
  }
  return out.result;
}

}  // namespace

namespace {
// For every type: presentation text, its wire form (computed by dnspython or by
// hand), and the text written back when it differs from the input.
struct roundtrip {
  const char *cls, *type, *text, *wire, *out;
};
// Two tests walk this table. The damage test draws from one random sequence across all rows, so
// inserting a row changes the damage done to the rows after it. Bitmaps count bits from the high
// end: in the NSEC row, window 0 has 7 octets, where 62 sets types 1, 2 and 6, 03 in octet 5 sets
// 46 and 47, and 80 in octet 6 sets 48. Window 1 has 6 octets, where 08 in the last sets bit 44,
// which is type 256 + 44 = 300.
const roundtrip kRoundTrips[] = {
      {"IN", "A", "192.0.2.1",
       "c0000201",
       nullptr},
      {"HS", "A", "10.0.0.1",
       "0a000001",
       nullptr},
      {"CH", "A", "Chaos.Example. 177",
       "054368616f73074578616d706c6500007f",
       nullptr},
      {"IN", "NS", "ns.example.",
       "026e73076578616d706c6500",
       nullptr},
      {"IN", "MD", "md.example.",
       "026d64076578616d706c6500",
       nullptr},
      {"IN", "MF", "mf.example.",
       "026d66076578616d706c6500",
       nullptr},
      {"IN", "CNAME", "www.example.",
       "03777777076578616d706c6500",
       nullptr},
      {"IN", "SOA", "ns.example. root.example. 2024010101 1h 15m 1w 1d",
       "026e73076578616d706c650004726f6f74076578616d706c650078a3f17500000e100000038400093a8000015180",
       "ns.example. root.example. 2024010101 3600 900 604800 86400"},
      {"IN", "MB", "mb.example.",
       "026d62076578616d706c6500",
       nullptr},
      {"IN", "MG", "mg.example.",
       "026d67076578616d706c6500",
       nullptr},
      {"IN", "MR", "mr.example.",
       "026d72076578616d706c6500",
       nullptr},
      {"IN", "NULL", "\\# 2 ABCD",
       "abcd",
       nullptr},
      {"IN", "WKS", "192.0.2.1 tcp 25 80",
       "c0000201060000004000000000000080",
       "192.0.2.1 6 25 80"},
      {"IN", "PTR", "ptr.example.",
       "03707472076578616d706c6500",
       nullptr},
      {"IN", "HINFO", "INTEL LINUX",
       "05494e54454c054c494e5558",
       "\"INTEL\" \"LINUX\""},
      {"IN", "MINFO", "rm.example. em.example.",
       "02726d076578616d706c650002656d076578616d706c6500",
       nullptr},
      {"IN", "MX", "10 mx.example.",
       "000a026d78076578616d706c6500",
       nullptr},
      {"IN", "TXT", "\"a\\\"b\\\\c\" plain \"\\001\\127\"",
       "056122625c6305706c61696e02017f",
       "\"a\\\"b\\\\c\" \"plain\" \"\\001\\127\""},
      {"IN", "RP", "mbox.example. txt.example.",
       "046d626f78076578616d706c650003747874076578616d706c6500",
       nullptr},
      {"IN", "AFSDB", "1 afs.example.",
       "000103616673076578616d706c6500",
       nullptr},
      {"IN", "X25", "\"311061700956\"",
       "0c333131303631373030393536",
       nullptr},
      {"IN", "ISDN", "\"150862028003217\" \"004\"",
       "0f31353038363230323830303332313703303034",
       nullptr},
      {"IN", "RT", "10 rt.example.",
       "000a027274076578616d706c6500",
       nullptr},
      {"IN", "NSAP", "0x47.0005.80.005a00.0000.0001.e133.ffffff000161.00",
       "47000580005a0000000001e133ffffff00016100",
       "0x47000580005a0000000001e133ffffff00016100"},
      {"IN", "NSAP-PTR", "nsap.example.",
       "046e736170076578616d706c6500",
       nullptr},
      {"IN", "SIG", "A 5 2 3600 20300101000000 20240101000000 1 signer.example. AQIDBAUGBwg=",
       "0001050200000e1070dbd880659200800001067369676e6572076578616d706c65000102030405060708",
       nullptr},
      {"IN", "KEY", "256 3 5 AQIDBAUGBwg=",
       "010003050102030405060708",
       nullptr},
      {"IN", "PX", "10 map.example. x400.example.",
       "000a036d6170076578616d706c65000478343030076578616d706c6500",
       nullptr},
      {"IN", "GPOS", "\"-22.6882\" \"116.8652\" \"250.0\"",
       "082d32322e36383832083131362e38363532053235302e30",
       nullptr},
      {"IN", "AAAA", "2001:db8::1",
       "20010db8000000000000000000000001",
       nullptr},
      {"IN", "LOC", "60 9 0.510 N 24 39 0.000 E 10.00m 20.00m 2000.00m 20.00m",
       "002325238ce8255e854a10a000989a68",
       nullptr},
      {"IN", "NXT", "a.example. A NXT",
       "0161076578616d706c650040000002",
       nullptr},
      {"IN", "SRV", "1 2 3 srv.example.",
       "00010002000303737276076578616d706c6500",
       nullptr},
      {"IN", "NAPTR", "1 2 \"S\" \"E2U+sip\" \"\" _sip._udp.example.",
       "000100020153074532552b73697000045f736970045f756470076578616d706c6500",
       nullptr},
      {"IN", "KX", "1 kx.example.",
       "0001026b78076578616d706c6500",
       nullptr},
      {"IN", "CERT", "PKIX 1 RSASHA256 AQIDBAUGBwg=",
       "00010001080102030405060708",
       nullptr},
      {"IN", "A6", "64 ::1 pfx.example.",
       "40000000000000000103706678076578616d706c6500",
       nullptr},
      {"IN", "DNAME", "dname.example.",
       "05646e616d65076578616d706c6500",
       nullptr},
      {"IN", "OPT", "\\# 8 000A000401020304",
       "000a000401020304",
       nullptr},
      {"IN", "APL", "1:10.0.0.0/8 !2:2001:db8::/32",
       "000108010a0002208420010db8",
       nullptr},
      {"IN", "DS", "1 8 2 ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB",
       "00010802abababababababababababababababababababababababababababababababab",
       nullptr},
      {"IN", "SSHFP", "1 1 1212121212121212121212121212121212121212",
       "01011212121212121212121212121212121212121212",
       nullptr},
      {"IN", "IPSECKEY", "10 3 2 gw.example. AQIDBAUGBwg=",
       "0a0302026777076578616d706c65000102030405060708",
       nullptr},
      {"IN", "RRSIG", "NS 13 2 300 20300101000000 20240101000000 4242 example. AQIDBAUGBwg=",
       "00020d020000012c70dbd880659200801092076578616d706c65000102030405060708",
       nullptr},
      {"IN", "NSEC", "b.example. A NS SOA RRSIG NSEC DNSKEY TYPE300",
       "0162076578616d706c65000007620000000003800106000000000008",
       nullptr},
      {"IN", "DNSKEY", "257 3 13 AQIDBAUGBwg=",
       "0101030d0102030405060708",
       nullptr},
      {"IN", "DHCID", "AQIDBAUGBwg=",
       "0102030405060708",
       nullptr},
      {"IN", "NSEC3", "1 1 10 BEEF 2t7b4g4vsa5smi47k61mv5bv1a22bojr NS DS RRSIG",
       "0101000a02beef14174eb2409fe28bcb4887a1836f957f0a8425e27b0006200000000012",
       nullptr},
      {"IN", "NSEC3PARAM", "1 0 10 BEEF",
       "0100000a02beef",
       nullptr},
      {"IN", "TLSA", "3 1 1 CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD",
       "030101cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd",
       nullptr},
      {"IN", "HIP", "2 200100107B1A74DF365639CC39F1D578 AQIDBAUGBwg= rvs.example.",
       "10020008200100107b1a74df365639cc39f1d578010203040506070803727673076578616d706c6500",
       nullptr},
      {"IN", "SPF", "\"v=spf1 -all\"",
       "0b763d73706631202d616c6c",
       nullptr},
      {"IN", "URI", "10 1 \"https://example.com/\"",
       "000a000168747470733a2f2f6578616d706c652e636f6d2f",
       nullptr},
      {"IN", "CAA", "0 issue \"ca.example\"",
       "0005697373756563612e6578616d706c65",
       nullptr},
      {"IN", "DLV", "1 8 1 EFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEF",
       "00010801efefefefefefefefefefefefefefefefefefefef",
       nullptr},
      {"ANY", "TKEY", "gss-tsig. 1 2 3 0 AQIDBAUGBwg=",
       "086773732d7473696700000000010000000200030000000801020304050607080000",
       nullptr},
      {"ANY", "TSIG", "hmac-sha1. 1700000000 300 4 AQIDBA== 7 BADSIG 0",
       "09686d61632d736861310000006553f100012c000401020304000700100000",
       nullptr},
      {"IN", "KEYDATA", "20240101000000 20240101000000 20240101000000 257 3 8 AQIDBAUGBwg=",
       "659200806592008065920080010103080102030405060708",
       nullptr},
      {"IN", "TYPE1000", "\\# 3 ABCDEF",
       "abcdef",
       nullptr},
      {"CLASS42", "A", "\\# 1 FF",
       "ff",
       nullptr},
};
}  // namespace

// Takes each row along three routes that must meet at the same bytes: from its text, from its wire
// form, and from the generic form that spells the bytes in hex. The ASSERTs end the test at the
// first row that can't be read at all, since the later checks would have no data to look at.
TEST(RdataForms, EveryTypeRoundTrips) {
  for (auto &c : kRoundTrips) {
    rd r;
    parse(r, c.cls, c.type, c.text);
    ASSERT_EQ(r.result, UMO_R_SUCCESS) << c.type << " " << c.text << ": " << dns_result_totext(r.result);
    EXPECT_EQ(r.wire(), c.wire) << c.type << " " << c.text;
    // A null out means the input is already in the form the writer produces. Rows with an out show
    // a normalisation, such as "1h 15m 1w 1d" coming back as 3600 900 604800 86400.
    std::string expected = c.out != nullptr ? c.out : c.text;
    EXPECT_EQ(totext(&r.rdata), expected) << c.type;
    // The wire form read back gives the same data and the same text.
    rd w;
    ASSERT_EQ(fromwire(w, cls(c.cls), typ(c.type), unhex(c.wire)), UMO_R_SUCCESS) << c.type;
    EXPECT_EQ(w.wire(), c.wire) << c.type;
    EXPECT_EQ(totext(&w.rdata), expected) << c.type;
    // And the generic form of the same bytes is accepted for every type.
    rd g;
    // Builds, for the first A row, "\# 4 c0000201". The length is taken from the first parse, so
    // this step relies on the checks above having passed. Only the bytes are compared, as the text
    // of these bytes was already checked.
    parse(g, c.cls, c.type, "\\# " + std::to_string(r.rdata.length) + " " + c.wire);
    ASSERT_EQ(g.result, UMO_R_SUCCESS) << c.type;
    EXPECT_EQ(g.wire(), c.wire) << c.type;
  }
}

TEST(RdataForms, TextEdgeCases) {
  // Here out is always given, as most rows change on the way. 1W2D is 604800 + 172800 = 777600. In
  // "\1284" the escape takes exactly three digits, so it is byte 128 followed by the character 4.
  // A LOC size keeps one significant digit, so 3.5m is stored as 3 x 10^2 cm and comes back as
  // 3.00m, with the two omitted precisions filled in as 10000m and 10m.
  struct {
    const char *type, *text, *out;
  } cases[] = {
      // Parentheses, comments and case.
      {"SOA", "ns.example. ( root.example. ; contact\n 1 2 3 4 5 )", "ns.example. root.example. 1 2 3 4 5"},
      {"SOA", "ns.example. root.example. 1 1W2D 3H30M 1h 0", "ns.example. root.example. 1 777600 12600 3600 0"},
      {"TXT", "\"\"", "\"\""},
      {"TXT", "\"\\065\\066C\" \\\"x", "\"ABC\" \"\\\"x\""},
      {"TXT", "\"\\1284\"", "\"\\1284\""},
      {"RRSIG", "a 8 2 3600 1700000000 20240101000000 1 example. AQID",
       "A 8 2 3600 20231114221320 20240101000000 1 example. AQID"},
      {"DNSKEY", "257 3 ECDSAP256SHA256 AQID AQID", "257 3 13 AQIDAQID"},
      {"DS", "1 RSASHA256 2 ABCD EF01", "1 8 2 ABCDEF01"},
      {"NSEC", "x.example.", "x.example."},
      {"NSEC3", "1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR", "1 0 0 - 2t7b4g4vsa5smi47k61mv5bv1a22bojr"},
      {"CERT", "3 0 0 AQID", "PGP 0 0 AQID"},
      {"APL", "", ""},
      {"LOC", "52 N 4 E 0", "52 0 0.000 N 4 0 0.000 E 0.00m"},
      {"LOC", "52 22 N 4 53 E 2.5m 3.5m", "52 22 0.000 N 4 53 0.000 E 2.50m 3.00m 10000.00m 10.00m"},
      {"WKS", "10.0.0.1 17", "10.0.0.1 17"},
      {"CAA", "0 issue \"\"", "0 issue \"\""},
      {"TSIG", "hmac-md5.sig-alg.reg.int. 0 300 0 0 17 0", "hmac-md5.sig-alg.reg.int. 0 300 0 0 BADKEY 0"},
      {"TKEY", "gss-tsig. 1 2 3 0", "gss-tsig. 1 2 3 0"},
      {"KEY", "49152 3 3", "49152 3 3"},
      {"A6", "0 ::1", "0 ::1"},
      {"MX", "10 @", "10 example."},
      {"MX", "10 mx", "10 mx.example."},
  };
  dns_fixedname_t fo;
  // The origin is used for reading only. "mx" becomes mx.example. and "@" becomes the origin
  // itself, and because totext gets no origin the completed names are visible in full.
  const dns_name_t *origin = name("example.", &fo);
  for (auto &c : cases) {
    rd r;
    parse(r, "IN", c.type, c.text, origin);
    ASSERT_EQ(r.result, UMO_R_SUCCESS) << c.type << " " << c.text << ": " << dns_result_totext(r.result);
    EXPECT_EQ(totext(&r.rdata), c.out) << c.type << " " << c.text;
  }
}

// Reads two records from one lexer, as a zone file loader would. The reader must stop before the
// newline, because the caller needs that token to know where the record ended.
TEST(RdataForms, TextLeavesTheEndOfLineForTheCaller) {
  std::string text = "192.0.2.1\n192.0.2.2 ; second\n";
  umo_lex_t *lex = nullptr;
  ASSERT_EQ(umo_lex_create(mctx(), 1024, &lex), UMO_R_SUCCESS);
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  umo_buffer_t src;
  umo_buffer_init(&src, text.data(), unsigned(text.size()));
  umo_buffer_add(&src, unsigned(text.size()));
  umo_lex_openbuffer(lex, &src);
  // One target serves both records: the second is appended after the first, using 8 of the 64
  // bytes, so the data of the first stays intact.
  unsigned char store[64];
  umo_buffer_t target;
  umo_buffer_init(&target, store, sizeof(store));
  for (const char *want : {"c0000201", "c0000202"}) {
    dns_rdata_t r = DNS_RDATA_INIT;
    // The two numbers are class IN and type A.
    ASSERT_EQ(dns_rdata_fromtext(&r, 1, 1, lex, dns_rootname, 0, mctx(), &target, nullptr), UMO_R_SUCCESS);
    EXPECT_EQ(hex(r.data, r.length), want);
    umo_token_t tok;
    // Without the EOL option the lexer would skip the newline as white space and hand back the
    // next line's address. The second round also shows that a trailing comment is skipped while
    // the newline after it is still reported.
    ASSERT_EQ(umo_lex_gettoken(lex, UMO_LEXOPT_EOL | UMO_LEXOPT_EOF, &tok), UMO_R_SUCCESS);
    EXPECT_EQ(tok.type, umo_tokentype_eol);
  }
  umo_lex_destroy(&lex);
}

TEST(RdataForms, BadTextIsRefused) {
  // 600 hex digits make 300 bytes, more than the 255 that the one-octet salt length can hold.
  std::string salt300(600, 'A');
  // Expected results are exact codes, so a row also pins down which check fires. For generic data
  // "\# 3 c00002" agrees with its own length but is too short for an A record, giving an
  // unexpected end, while "\# 4 c00002" has fewer digits than it announces and is a syntax error.
  // Other rows sit just past a limit: a label of 64 characters against 63, a string of 256 against
  // 255, and a TSIG time of 2^48 in a 48-bit field.
  struct {
    const char *cls, *type;
    // A string object rather than a pointer because some rows assemble their text, for example to
    // repeat a character 256 times.
    std::string text;
    umo_result_t result;
  } cases[] = {
      {"IN", "A", "192.0.2", DNS_R_BADDOTTEDQUAD},
      {"IN", "A", "", UMO_R_UNEXPECTEDEND},
      {"IN", "A", "192.0.2.1 extra", DNS_R_EXTRATOKEN},
      {"IN", "AAAA", "2001:db8::1::2", DNS_R_BADAAAA},
      {"IN", "AAAA", "192.0.2.1", DNS_R_BADAAAA},
      {"IN", "MX", "65536 mx.example.", UMO_R_RANGE},
      {"IN", "MX", "ten mx.example.", UMO_R_BADNUMBER},
      {"IN", "MX", "10", UMO_R_UNEXPECTEDEND},
      {"IN", "NS", "a..example.", DNS_R_EMPTYLABEL},
      {"IN", "NS", std::string(64, 'a') + ".example.", DNS_R_LABELTOOLONG},
      {"IN", "TXT", "\"" + std::string(256, 'x') + "\"", DNS_R_TEXTTOOLONG},
      {"IN", "TXT", "\"\\300\"", DNS_R_SYNTAX},
      {"IN", "TXT", "\"unterminated", UMO_R_UNBALANCEDQUOTES},
      {"IN", "SOA", "ns.example. root.example. 1 2 3 4", UMO_R_UNEXPECTEDEND},
      {"IN", "SOA", "ns.example. root.example. 1 2x 3 4 5", UMO_R_FAILURE},
      {"IN", "SOA", "ns.example. root.example. 1 5000000000 3 4 5", UMO_R_RANGE},
      {"IN", "RRSIG", "A 8 2 3600 20241301000000 20240101000000 1 example. AQID", UMO_R_FAILURE},
      {"IN", "RRSIG", "A 8 2 3600 2024010100000 20240101000000 1 example. AQID", DNS_R_SYNTAX},
      {"IN", "RRSIG", "NOTATYPE 8 2 3600 20240101000000 20240101000000 1 example. AQID", UMO_R_FAILURE},
      {"IN", "RRSIG", "A NOTANALG 2 3600 20240101000000 20240101000000 1 example. AQID", UMO_R_FAILURE},
      {"IN", "RRSIG", "A 8 2 3600 20240101000000 20240101000000 1 example.", UMO_R_UNEXPECTEDEND},
      {"IN", "DNSKEY", "257 3 8 AQI", UMO_R_BADBASE64},
      {"IN", "DS", "1 8 2 ABC", UMO_R_BADHEX},
      {"IN", "NSEC3", "1 0 0 - 2t7b4g4v!", UMO_R_BADBASE32},
      {"IN", "NSEC3PARAM", "1 0 0 " + salt300, UMO_R_RANGE},
      {"IN", "NSEC", "next.example. A NOTATYPE", UMO_R_FAILURE},
      {"IN", "NSEC", "next.example. TYPE65536", UMO_R_RANGE},
      {"IN", "NXT", "next.example. A TYPE128", UMO_R_RANGE},
      {"IN", "CAA", "0 is-sue \"x\"", DNS_R_SYNTAX},
      {"IN", "URI", "1 1 \"\"", DNS_R_SYNTAX},
      {"IN", "LOC", "91 0 0 N 0 0 0 E 0m", UMO_R_RANGE},
      {"IN", "LOC", "10 0 0 X 0 0 0 E 0m", DNS_R_SYNTAX},
      {"IN", "LOC", "10 0 0 N 0 0 0 E 0m 100000000000m", UMO_R_RANGE},
      {"IN", "APL", "3:192.0.2.0/24", DNS_R_SYNTAX},
      {"IN", "APL", "1:192.0.2.0/33", UMO_R_RANGE},
      {"IN", "WKS", "192.0.2.1 nosuchproto 25", DNS_R_UNKNOWNPROTO},
      {"IN", "IPSECKEY", "10 4 2 . AQID", UMO_R_RANGE},
      {"IN", "IPSECKEY", "10 0 2 gw.example. AQID", DNS_R_SYNTAX},
      {"IN", "A6", "129 ::1", UMO_R_RANGE},
      {"IN", "TSIG", "hmac-md5.sig-alg.reg.int. 0 300 5 AQID 1 0 0", DNS_R_SYNTAX},
      {"IN", "TSIG", "hmac-md5.sig-alg.reg.int. 281474976710656 300 0 1 0 0", UMO_R_RANGE},
      {"CH", "A", "ch.example. 8", UMO_R_BADNUMBER},
      {"IN", "A", "\\# 3 c00002", UMO_R_UNEXPECTEDEND},
      {"IN", "A", "\\# 4 c00002", DNS_R_SYNTAX},
      {"IN", "A", "\\# 4 c0000201ff", DNS_R_SYNTAX},
      {"IN", "NS", "\\# 2 0161", DNS_R_FORMATERR},
      {"IN", "TYPE999", "anything", DNS_R_SYNTAX},
      {"IN", "NULL", "plain", DNS_R_SYNTAX},
      {"IN", "OPT", "1 2", DNS_R_METATYPE},
      {"IN", "ANY", "\\# 0", DNS_R_METATYPE},
      {"IN", "AXFR", "", DNS_R_METATYPE},
  };
  // Uses EXPECT throughout, so one wrong code doesn't hide the rows after it. The check for an
  // empty target happens inside parse for every row.
  for (auto &c : cases) {
    rd r;
    parse(r, c.cls, c.type, c.text);
    EXPECT_EQ(r.result, c.result) << c.type << " " << c.text << ": got " << dns_result_totext(r.result);
  }
  // Relative names need an origin.
  rd r;
  // The explicit null replaces the default root origin, under which the same text would be
  // completed to "relative." and accepted.
  parse(r, "IN", "NS", "relative", nullptr);
  EXPECT_EQ(r.result, DNS_R_SYNTAX);
}

struct warncounter {
  // Counts calls and ignores the message. The counter is reached through warn_private, which must
  // therefore point to an int that is alive for as long as the callbacks are in use. The variable
  // arguments are there to match the callback's signature.
  static void warn(dns_rdatacallbacks_t *cb, const char *, ...) { (*(int *)cb->warn_private)++; }
};

TEST(RdataForms, CheckNamesAndMxOptions) {
  rd r;
  // Each check has two flags: one turns it on and the FAIL flag makes a finding refuse the record.
  // The underscore makes the first name a bad host name; the second name looks like a dotted
  // address, which an MX target must not be.
  parse(r, "IN", "MX", "10 bad_name.example.", dns_rootname, DNS_RDATA_CHECKNAMES | DNS_RDATA_CHECKNAMESFAIL);
  EXPECT_EQ(r.result, DNS_R_BADNAMEDATA);
  parse(r, "IN", "MX", "10 192.0.2.1.", dns_rootname, DNS_RDATA_CHECKMX | DNS_RDATA_CHECKMXFAIL);
  EXPECT_EQ(r.result, DNS_R_MXISADDRESS);
  // Without FAIL the record is kept and the warning reported.
  int warnings = 0;
  dns_rdatacallbacks_t cb{};
  cb.magic = DNS_CALLBACK_MAGIC;
  cb.warn = warncounter::warn;
  // Errors are sent to the same counter, so an unexpected error report would also upset the totals
  // below.
  cb.error = warncounter::warn;
  cb.warn_private = &warnings;
  // The two records with a finding add one warning each, giving 2. The last record has both checks
  // on but nothing to report, so the count must still be 2 after it.
  parse(r, "IN", "MX", "10 192.0.2.1.", dns_rootname, DNS_RDATA_CHECKMX, &cb);
  EXPECT_EQ(r.result, UMO_R_SUCCESS);
  parse(r, "IN", "NS", "bad_name.example.", dns_rootname, DNS_RDATA_CHECKNAMES, &cb);
  EXPECT_EQ(r.result, UMO_R_SUCCESS);
  EXPECT_EQ(warnings, 2);
  parse(r, "IN", "MX", "10 mx.example.", dns_rootname, DNS_RDATA_CHECKNAMES | DNS_RDATA_CHECKMX, &cb);
  EXPECT_EQ(r.result, UMO_R_SUCCESS);
  EXPECT_EQ(warnings, 2);
}

TEST(RdataWire, MalformedDataIsRefused) {
  // The NSEC rows start with 00, the root as next name, so the bitmap begins at the second byte:
  // "00 010140 000140" has window 1 before window 0. In the A6 row "41ff...", the prefix length is
  // 65, so 8 whole octets are left out and the first octet sent holds one prefix bit. That bit
  // must be zero, and ff sets it. The LOC latitude a0000000 exceeds 2^31 + 324000000, which is 90
  // degrees in thousandths of an arc second.
  struct {
    const char *cls, *type, *wire;
    umo_result_t result;
  } cases[] = {
      {"IN", "A", "c00002", UMO_R_UNEXPECTEDEND},
      {"IN", "A", "c000020101", DNS_R_EXTRADATA},
      {"IN", "A", "", UMO_R_UNEXPECTEDEND},
      {"IN", "AAAA", "20010db8000000000000000000000000ff", DNS_R_EXTRADATA},
      {"IN", "AAAA", "20010db800000000000000000000", UMO_R_UNEXPECTEDEND},
      {"IN", "NS", "03666f6f", UMO_R_UNEXPECTEDEND},
      {"IN", "NS", "4161626300", DNS_R_BADLABELTYPE},
      {"IN", "NS", "c000", DNS_R_FORMATERR},
      {"IN", "NS", "0161000000", DNS_R_EXTRADATA},
      {"IN", "MX", "000a", UMO_R_UNEXPECTEDEND},
      {"IN", "SOA", "0000000000000100000002", UMO_R_UNEXPECTEDEND},
      {"IN", "TXT", "", UMO_R_UNEXPECTEDEND},
      {"IN", "TXT", "05616263", UMO_R_UNEXPECTEDEND},
      {"IN", "HINFO", "0161", UMO_R_UNEXPECTEDEND},
      {"IN", "NSEC", "00000240", DNS_R_BADBITMAP},      // window longer than the data
      {"IN", "NSEC", "00000000", DNS_R_BADBITMAP},      // window length 0
      {"IN", "NSEC", "000021400000000000000000000000000000000000000000000000000000000000000001",
       DNS_R_BADBITMAP},                                 // window length 33
      {"IN", "NSEC", "00010140000140", DNS_R_BADBITMAP},  // windows out of order
      {"IN", "NSEC", "0000024000", DNS_R_BADBITMAP},      // trailing zero octet
      {"IN", "NSEC3", "0100000a0000", DNS_R_FORMATERR},   // empty next hash
      {"IN", "NSEC3", "0100000a0201", UMO_R_UNEXPECTEDEND},
      {"IN", "NSEC3PARAM", "0100000a05aabb", UMO_R_UNEXPECTEDEND},
      {"IN", "DS", "00010802", UMO_R_UNEXPECTEDEND},
      {"IN", "DNSKEY", "0101030d", UMO_R_UNEXPECTEDEND},
      {"IN", "RRSIG", "00010802000000000000000000000000000100", UMO_R_UNEXPECTEDEND},
      {"IN", "CAA", "000061", DNS_R_FORMATERR},           // empty tag
      {"IN", "CAA", "0002612d", DNS_R_FORMATERR},         // tag not alphanumeric
      {"IN", "URI", "00010001", UMO_R_UNEXPECTEDEND},
      {"IN", "LOC", "00a01613800000008000000000989680", DNS_R_FORMATERR},  // mantissa 10
      {"IN", "LOC", "00121613a00000008000000000989680", DNS_R_FORMATERR},  // latitude > 90
      {"IN", "LOC", "00121613", UMO_R_UNEXPECTEDEND},
      {"IN", "APL", "0003080100", DNS_R_FORMATERR},
      {"IN", "APL", "00010805c0000201ff", DNS_R_FORMATERR},
      {"IN", "APL", "00010802c0", UMO_R_UNEXPECTEDEND},
      {"IN", "IPSECKEY", "0a0402", DNS_R_FORMATERR},
      {"IN", "IPSECKEY", "0a0102c000", UMO_R_UNEXPECTEDEND},
      {"IN", "HIP", "000200010102", DNS_R_FORMATERR},
      {"IN", "HIP", "01020002aabb", UMO_R_UNEXPECTEDEND},
      {"IN", "A6", "81", DNS_R_FORMATERR},
      {"IN", "A6", "41ff00000000000000", DNS_R_FORMATERR},  // prefix bit set in the suffix
      {"IN", "A6", "4000000000000000", UMO_R_UNEXPECTEDEND},
      {"IN", "OPT", "000a0004010203", DNS_R_FORMATERR},
      {"IN", "OPT", "000a00", DNS_R_FORMATERR},
      {"IN", "WKS", "c0000201", UMO_R_UNEXPECTEDEND},
      {"IN", "NXT", "00ffff", DNS_R_FORMATERR},
      {"IN", "TSIG", "0000000000000000", UMO_R_UNEXPECTEDEND},
      {"IN", "SRV", "000100020003", UMO_R_UNEXPECTEDEND},
  };
  for (auto &c : cases) {
    rd r;
    // The helper checks as well that both buffers are rolled back for these rows.
    EXPECT_EQ(fromwire(r, cls(c.cls), typ(c.type), unhex(c.wire)), c.result)
        << c.type << " " << c.wire << ": got " << dns_result_totext(r.result);
    // Whatever the detailed reason, bad rdata in a message has to map to the FORMERR response
    // code. The check uses the expected result, so a new row needs an error that has this mapping.
    EXPECT_EQ(dns_result_torcode(c.result), dns_rcode_formerr) << c.type;
  }
}

// Damaged copies of every type's wire form: each is refused cleanly or accepted,
// and whatever is accepted has a text form that reads back to the same text.
TEST(RdataWire, DamagedDataNeverMisbehaves) {
  // A fixed seed makes each run produce the same damage, so a failure can be repeated. The
  // unsigned 32-bit arithmetic wraps by definition, which the generator relies on.
  uint32_t seed = 12345;
  auto rnd = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps; the lowest one simply alternates.
    // Shifting them out keeps the choice modulo 4 below from following a fixed cycle.
    return seed >> 8;
  };
  unsigned int accepted = 0, refused = 0;
  for (auto &c : kRoundTrips) {
    std::vector<unsigned char> good = unhex(c.wire);
    for (int round = 0; round < 150; round++) {
      std::vector<unsigned char> w = good;
      // The four kinds of damage are one flipped bit, a cut to a shorter length (possibly none at
      // all), one extra byte, and one overwritten byte. The overwriting byte may equal the old
      // one, so an undamaged copy can occur and counts as accepted. The empty checks are needed
      // because a modulo by size 0 is undefined.
      switch (rnd() % 4) {
        case 0:
          if (!w.empty()) w[rnd() % w.size()] ^= (unsigned char)(1u << (rnd() % 8));
          break;
        case 1:
          if (!w.empty()) w.resize(rnd() % w.size());
          break;
        case 2:
          w.push_back((unsigned char)rnd());
          break;
        default:
          if (!w.empty()) w[rnd() % w.size()] = (unsigned char)rnd();
          break;
      }
      rd r;
      // A refusal is a valid outcome here; fromwire has already checked that it left no trace.
      if (fromwire(r, cls(c.cls), typ(c.type), w) != UMO_R_SUCCESS) {
        refused++;
        continue;
      }
      accepted++;
      std::string text = totext(&r.rdata);
      // Searching backwards from position 0 can match only at the very start, so this fails
      // exactly when the text begins with "ERR".
      ASSERT_NE(text.rfind("ERR", 0), 0u) << c.type << " " << hex(w.data(), unsigned(w.size()));
      rd again;
      parse(again, c.cls, c.type, text);
      ASSERT_EQ(again.result, UMO_R_SUCCESS)
          << c.type << " " << hex(w.data(), unsigned(w.size())) << " -> " << text << ": "
          << dns_result_totext(again.result);
      // Compares text with text. The bytes made from the text are not compared with the damaged
      // ones.
      EXPECT_EQ(totext(&again.rdata), text) << c.type << " " << hex(w.data(), unsigned(w.size()));
      EXPECT_EQ(dns_rdata_compare(&r.rdata, &r.rdata), 0);
      unsigned char out[70000];
      umo_buffer_t b;
      umo_buffer_init(&b, out, sizeof(out));
      // Without a compression context the writer must reproduce the stored bytes one for one,
      // including data that was damaged but accepted.
      ASSERT_EQ(dns_rdata_towire(&r.rdata, nullptr, &b), UMO_R_SUCCESS);
      EXPECT_EQ(hex(out, umo_buffer_usedlength(&b)), r.wire());
    }
  }
  // Guards the test itself: if the damage were always refused or always accepted, one half of the
  // loop above would never have been exercised.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(RdataWire, DecompressionFollowsTheRules) {
  // A message: a 12-byte header, "example." at offset 12, then the rdata at 21.
  auto message = [](const std::string &rdata) {
    // The header is 12 zero bytes and the name takes 9 (a length, seven letters, the root), so the
    // rdata starts at 12 + 9 = 21. Pointers count from the start of the message: c00c leads to
    // offset 12, the name, and c015 to offset 21, the pointer's own position.
    std::vector<unsigned char> m(12, 0);
    auto n = unhex("076578616d706c6500" + rdata);
    m.insert(m.end(), n.begin(), n.end());
    return m;
  };
  // The same RRSIG bytes appear twice to separate the modes: STRICT leaves the decision to the
  // type, which allows pointers in MX, SOA and SRV but not in a signer name, while ANY accepts
  // them there too. A null text means that only the result is checked.
  struct {
    const char *type, *rdata;
    dns_decompresstype_t mode;
    umo_result_t result;
    const char *text;
  } cases[] = {
      {"MX", "000a044d61696cc00c", DNS_DECOMPRESS_STRICT, UMO_R_SUCCESS, "10 mail.example."},
      {"SOA", "c00c0561646d696ec00c0000000100000002000000030000000400000005", DNS_DECOMPRESS_STRICT,
       UMO_R_SUCCESS, "example. admin.example. 1 2 3 4 5"},
      {"SRV", "000100020003c00c", DNS_DECOMPRESS_STRICT, UMO_R_SUCCESS, "1 2 3 example."},
      {"RRSIG", "000108020000000000000000000000000000c00c01", DNS_DECOMPRESS_STRICT, DNS_R_FORMATERR, nullptr},
      {"RRSIG", "000108020000000000000000000000000000c00c01", DNS_DECOMPRESS_ANY, UMO_R_SUCCESS, nullptr},
      {"NS", "c00c", DNS_DECOMPRESS_NONE, DNS_R_FORMATERR, nullptr},
      {"NS", "c015", DNS_DECOMPRESS_ANY, DNS_R_BADPOINTER, nullptr},  // points at itself
  };
  for (auto &c : cases) {
    auto m = message(c.rdata);
    umo_buffer_t src;
    umo_buffer_init(&src, m.data(), unsigned(m.size()));
    umo_buffer_add(&src, unsigned(m.size()));
    // Moves the read position past the header and the name without cutting them off, since
    // pointers must still reach back to them. The active part is then just the rdata that follows.
    umo_buffer_forward(&src, 21);
    umo_buffer_setactive(&src, unsigned(m.size()) - 21);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, c.mode);
    rd r;
    umo_buffer_t target;
    umo_buffer_init(&target, r.store.data(), unsigned(r.store.size()));
    // The downcase option is why the first row, whose bytes spell "Mail", is expected as
    // mail.example.
    umo_result_t result = dns_rdata_fromwire(&r.rdata, 1, typ(c.type), &src, &dctx, DNS_RDATA_DOWNCASE, &target);
    EXPECT_EQ(result, c.result) << c.type << " " << c.rdata << ": " << dns_result_totext(result);
    if (result == UMO_R_SUCCESS) {
      EXPECT_EQ(src.current, m.size());
      if (c.text != nullptr) {
        EXPECT_EQ(totext(&r.rdata), c.text);
      }
    } else {
      // After a refusal the position returns to where the rdata began, not to the start of the
      // message.
      EXPECT_EQ(src.current, 21u);
      EXPECT_EQ(umo_buffer_usedlength(&target), 0u);
    }
    dns_decompress_invalidate(&dctx);
  }
}

TEST(RdataWire, CompressionOnlyForTheOldTypes) {
  dns_compress_t cctx;
  ASSERT_EQ(dns_compress_init(&cctx, -1, mctx()), UMO_R_SUCCESS);
  unsigned char msg[512];
  umo_buffer_t b;
  umo_buffer_init(&b, msg, sizeof(msg));
  dns_fixedname_t f;
  dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
  // Puts "example." at offset 0 and records it, so a later name ending in example. can be written
  // with the pointer c000.
  ASSERT_EQ(dns_name_towire(name("example.", &f), &cctx, &b), UMO_R_SUCCESS);
  // Suffixes are matched without regard to case, but the label that is written keeps its own:
  // Mail.Example. becomes 04 "Mail" and then c000. SRV, RRSIG and NSEC names are written in full
  // even though a pointer was available. The adjacent string pieces are joined into one, and a
  // piece may end in the middle of a byte.
  struct {
    const char *type, *text, *wire;
  } cases[] = {
      {"NS", "ns.example.", "026e73c000"},
      {"MX", "10 Mail.Example.", "000a044d61696cc000"},
      {"SRV", "1 2 3 srv.example.", "00010002000303737276076578616d706c6500"},
      {"RRSIG", "A 8 2 1 20240101000000 20240101000000 1 example. AQID",
       "00010802000000016592008065920080000107" "6578616d706c6500010203"},
      {"NSEC", "example. A", "076578616d706c650000014" "0"},
  };
  for (auto &c : cases) {
    rd r;
    parse(r, "IN", c.type, c.text);
    ASSERT_EQ(r.result, UMO_R_SUCCESS);
    // Records pile up in one message, so only the bytes added by this one are compared.
    unsigned int before = umo_buffer_usedlength(&b);
    ASSERT_EQ(dns_rdata_towire(&r.rdata, &cctx, &b), UMO_R_SUCCESS);
    EXPECT_EQ(hex(msg + before, umo_buffer_usedlength(&b) - before), c.wire) << c.type;
    // Writing a type that must not be compressed needs the methods switched off for a moment. If
    // they stayed off, the names of the next record would lose compression as well.
    EXPECT_EQ(dns_compress_getmethods(&cctx), DNS_COMPRESS_GLOBAL14) << "methods restored";
  }

  // A record that does not fit leaves neither bytes nor compression entries.
  dns_compress_t c2;
  ASSERT_EQ(dns_compress_init(&c2, -1, mctx()), UMO_R_SUCCESS);
  dns_compress_setmethods(&c2, DNS_COMPRESS_GLOBAL14);
  unsigned char tiny[48];
  umo_buffer_t small;
  // Leaves 12 bytes after the 9 of "example.". The first SOA name takes 4 + 2 = 6 with a pointer,
  // but the second needs 5 + 2 = 7, so space runs out after one name has already been written.
  // That makes the rollback of a half-written record visible.
  umo_buffer_init(&small, tiny, 9 + 12);
  ASSERT_EQ(dns_name_towire(name("example.", &f), &c2, &small), UMO_R_SUCCESS);
  rd soa;
  parse(soa, "IN", "SOA", "ns1.example. host.example. 1 2 3 4 5");
  EXPECT_EQ(dns_rdata_towire(&soa.rdata, &c2, &small), UMO_R_NOSPACE);
  EXPECT_EQ(umo_buffer_usedlength(&small), 9u);
  // Opens the full 48 bytes over the same memory and counts the first 9 as used, so the context's
  // offsets still fit the message.
  umo_buffer_init(&small, tiny, sizeof(tiny));
  umo_buffer_add(&small, 9);
  ASSERT_EQ(dns_name_towire(name("ns1.example.", &f), &c2, &small), UMO_R_SUCCESS);
  // If the failed record had left an entry for ns1.example. at offset 9, the name would now be
  // written as a pointer to itself. The full label followed by c000 shows that only the entry for
  // "example." survived.
  EXPECT_EQ(hex(tiny + 9, umo_buffer_usedlength(&small) - 9), "036e7331c000");
  dns_compress_invalidate(&c2);
  dns_compress_invalidate(&cctx);
}

TEST(RdataOrder, CompareAndCaseCompare) {
  struct {
    const char *type, *a, *b;
    // The canonical order lowers case only in types whose names DNSSEC lower-cases, so NSEC names
    // differ by case: A is 0x41 and sorts before a at 0x61. The second comparison ignores case in
    // names of either kind, but text strings stay exact in both. When one value is a prefix of the
    // other, the shorter sorts first.
    int compare, casecompare;  // signs
  } cases[] = {
      {"NS", "A.Example.", "a.example.", 0, 0},
      {"RRSIG", "A 8 2 1 20240101000000 20240101000000 1 EXAMPLE. AQID",
       "A 8 2 1 20240101000000 20240101000000 1 example. AQID", 0, 0},
      {"NSEC", "A.example. A", "a.example. A", -1, 0},
      {"TXT", "\"A\"", "\"a\"", -1, -1},
      {"A", "192.0.2.1", "192.0.2.2", -1, -1},
      {"TXT", "\"ab\"", "\"ab\" \"\"", -1, -1},
      {"MX", "20 a.example.", "10 b.example.", 1, 1},
      {"TYPE999", "\\# 2 0102", "\\# 1 01", 1, 1},
  };
  // The comparisons promise a sign, not a particular number, so results are reduced to -1, 0 or 1
  // before they are checked.
  auto sign = [](int x) { return x < 0 ? -1 : x > 0 ? 1 : 0; };
  for (auto &c : cases) {
    rd a, b;
    parse(a, "IN", c.type, c.a);
    parse(b, "IN", c.type, c.b);
    ASSERT_EQ(a.result, UMO_R_SUCCESS);
    ASSERT_EQ(b.result, UMO_R_SUCCESS);
    EXPECT_EQ(sign(dns_rdata_compare(&a.rdata, &b.rdata)), c.compare) << c.type << " " << c.a;
    // Swapping the arguments must reverse the sign, which sorting relies on.
    EXPECT_EQ(sign(dns_rdata_compare(&b.rdata, &a.rdata)), -c.compare) << c.type << " " << c.a;
    EXPECT_EQ(sign(dns_rdata_casecompare(&a.rdata, &b.rdata)), c.casecompare) << c.type << " " << c.a;
  }
}

TEST(RdataOrder, DigestLowerCasesOnlyForTheCanonicalTypes) {
  // Names in NSEC and the strings of HINFO keep their case. NAPTR shows both treatments in one
  // record: the replacement _SIP.EX. is lowered to 5f736970 and 6578, while the flag S and the
  // service X stay 53 and 58.
  struct {
    const char *type, *text, *digest;
  } cases[] = {
      {"NS", "NS.Example.", "026e73076578616d706c6500"},
      {"MX", "1 MX.EXAMPLE.", "0001026d78076578616d706c6500"},
      {"SOA", "A. B. 1 2 3 4 5", "0161000162000000000100000002000000030000000400000005"},
      {"RRSIG", "A 8 2 1 20240101000000 20240101000000 1 EX. AQID",
       "000108020000000165920080659200800001026578000102" "03"},
      {"NSEC", "UP.Example. A", "025550074578616d706c650000014" "0"},
      {"HINFO", "\"CPU\" \"OS\"", "03435055024f53"},
      {"NAPTR", "1 1 \"S\" \"X\" \"\" _SIP.EX.", "00010001015301580004" "5f736970" "0265780" "0"},
  };
  for (auto &c : cases) {
    rd r;
    parse(r, "IN", c.type, c.text);
    ASSERT_EQ(r.result, UMO_R_SUCCESS) << c.type;
    std::string got;
    // The digest hands over the data through this callback, possibly in several pieces. Appending
    // them makes the check independent of where the pieces are split. The lambda captures nothing,
    // so that it converts to a plain function pointer, and gets its string through arg.
    auto action = [](void *arg, umo_region_t *reg) -> umo_result_t {
      *(std::string *)arg += hex(reg->base, reg->length);
      return UMO_R_SUCCESS;
    };
    ASSERT_EQ(dns_rdata_digest(&r.rdata, action, &got), UMO_R_SUCCESS);
    EXPECT_EQ(got, c.digest) << c.type;
  }
}

TEST(RdataNames, AdditionalDataCheckNamesAndOwners) {
  // A null name means that the callback must not be called. That holds for a root target, which
  // stands for no service, and for CNAME and PTR. For NAPTR the flag decides: S leads to an SRV
  // lookup, A in either case to an address lookup, and U ends in a URI with nothing to look up.
  struct {
    const char *type, *text, *name;
    dns_rdatatype_t qtype;
  } cases[] = {
      {"NS", "ns.example.", "ns.example.", dns_rdatatype_a},
      {"MX", "10 mx.example.", "mx.example.", dns_rdatatype_a},
      {"MX", "0 .", nullptr, 0},
      {"SRV", "1 1 80 www.example.", "www.example.", dns_rdatatype_a},
      {"SRV", "0 0 0 .", nullptr, 0},
      {"NAPTR", "1 1 \"S\" \"SIP+D2U\" \"\" _sip._udp.example.", "_sip._udp.example.", dns_rdatatype_srv},
      {"NAPTR", "1 1 \"a\" \"x\" \"\" host.example.", "host.example.", dns_rdatatype_a},
      {"NAPTR", "1 1 \"U\" \"x\" \"!.*!sip:a@b!\" .", nullptr, 0},
      {"KX", "1 kx.example.", "kx.example.", dns_rdatatype_a},
      {"AFSDB", "1 afs.example.", "afs.example.", dns_rdatatype_a},
      {"RT", "1 rt.example.", "rt.example.", dns_rdatatype_a},
      {"CNAME", "c.example.", nullptr, 0},
      {"PTR", "p.example.", nullptr, 0},
  };
  // Collects the calls in order, so that a second, unwanted call is noticed as well as a wrong
  // one.
  struct seen {
    std::vector<std::pair<std::string, dns_rdatatype_t>> v;
  };
  for (auto &c : cases) {
    rd r;
    parse(r, "IN", c.type, c.text);
    ASSERT_EQ(r.result, UMO_R_SUCCESS);
    seen s;
    // Turns the name into text during the call, so nothing here depends on the name staying valid
    // afterwards.
    auto add = [](void *arg, const dns_name_t *n, dns_rdatatype_t t) -> umo_result_t {
      char buf[DNS_NAME_FORMATSIZE];
      dns_name_format(n, buf, sizeof(buf));
      ((seen *)arg)->v.emplace_back(buf, t);
      return UMO_R_SUCCESS;
    };
    ASSERT_EQ(dns_rdata_additionaldata(&r.rdata, add, &s), UMO_R_SUCCESS);
    if (c.name == nullptr) {
      EXPECT_TRUE(s.v.empty()) << c.type << " " << c.text;
    } else {
      ASSERT_EQ(s.v.size(), 1u) << c.type;
      EXPECT_EQ(s.v[0].first, c.name);
      EXPECT_EQ(s.v[0].second, c.qtype);
    }
  }

  // The bad column is the name that must be reported when ok is false. The owner matters for PTR:
  // the same target is refused below in-addr.arpa. and accepted elsewhere. In the SOA the contact
  // is a mailbox, so the escaped dot in its first label is allowed, but the server name has to be
  // a host name.
  struct {
    const char *type, *text, *owner;
    bool ok;
    const char *bad;
  } checks[] = {
      {"NS", "ns1.example.", "example.", true, nullptr},
      {"NS", "ns_1.example.", "example.", false, "ns_1.example."},
      {"MX", "10 mx.example.", "example.", true, nullptr},
      {"MX", "10 *.example.", "example.", false, "*.example."},
      {"SOA", "ns.example. bad\\.dot.example. 1 2 3 4 5", "example.", true, nullptr},
      {"SOA", "n_s.example. root.example. 1 2 3 4 5", "example.", false, "n_s.example."},
      {"SRV", "0 0 0 .", "_sip._tcp.example.", true, nullptr},
      {"PTR", "under_score.example.", "1.2.0.192.in-addr.arpa.", false, "under_score.example."},
      {"PTR", "under_score.example.", "www.example.", true, nullptr},
      {"TXT", "\"_\"", "example.", true, nullptr},
  };
  for (auto &c : checks) {
    rd r;
    parse(r, "IN", c.type, c.text);
    ASSERT_EQ(r.result, UMO_R_SUCCESS) << c.text;
    dns_fixedname_t fo, fb;
    // Needs storage of its own, separate from the owner's, because the offending name is written
    // into it. It is read only when the check has failed.
    dns_name_t *bad = dns_fixedname_init(&fb);
    EXPECT_EQ(dns_rdata_checknames(&r.rdata, name(c.owner, &fo), bad), c.ok) << c.type << " " << c.text;
    if (!c.ok) {
      char buf[DNS_NAME_FORMATSIZE];
      dns_name_format(bad, buf, sizeof(buf));
      EXPECT_STREQ(buf, c.bad);
    }
  }

  dns_fixedname_t f;
  // The arguments after the name are the class, the type and whether a wildcard is acceptable.
  // Address owners must be host names in class IN, so w_w fails there, yet it passes for an A
  // record in class 3, while an MX in that class is still checked. SRV owners are expected to use
  // underscores.
  EXPECT_TRUE(dns_rdata_checkowner(name("www.example.", &f), 1, dns_rdatatype_a, false));
  EXPECT_FALSE(dns_rdata_checkowner(name("w_w.example.", &f), 1, dns_rdatatype_a, false));
  EXPECT_FALSE(dns_rdata_checkowner(name("*.example.", &f), 1, dns_rdatatype_aaaa, false));
  EXPECT_TRUE(dns_rdata_checkowner(name("*.example.", &f), 1, dns_rdatatype_aaaa, true));
  EXPECT_FALSE(dns_rdata_checkowner(name("w_w.example.", &f), 3, dns_rdatatype_mx, false));
  EXPECT_TRUE(dns_rdata_checkowner(name("w_w.example.", &f), 3, dns_rdatatype_a, false));
  EXPECT_TRUE(dns_rdata_checkowner(name("_sip._tcp.example.", &f), 1, dns_rdatatype_srv, false));

  rd sig;
  parse(sig, "IN", "RRSIG", "NSEC3 8 2 1 20240101000000 20240101000000 1 example. AQID");
  // The covered type is the first field of the signature's data.
  EXPECT_EQ(dns_rdata_covers(&sig.rdata), dns_rdatatype_nsec3);
}

TEST(RdataText, RelativeNamesStyleAndSpace) {
  dns_fixedname_t fo;
  const dns_name_t *origin = name("example.", &fo);
  rd mx, ns, other;
  parse(mx, "IN", "MX", "10 mx.example.");
  parse(ns, "IN", "NS", "example.");
  parse(other, "IN", "NS", "ns.example.net.");
  // A name below the origin loses the origin, the origin itself becomes "@", and an unrelated name
  // stays absolute. With the root as origin the final dot is kept, since "mx.example" would read
  // as relative.
  EXPECT_EQ(totext(&mx.rdata, origin), "10 mx");
  EXPECT_EQ(totext(&ns.rdata, origin), "@");
  EXPECT_EQ(totext(&other.rdata, origin), "ns.example.net.");
  EXPECT_EQ(totext(&mx.rdata, dns_rootname), "10 mx.example.");

  auto fmt = [](const dns_rdata_t *r, unsigned int flags, unsigned int width, unsigned int split,
                const char *lb) {
    char buf[1024];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    // Always formats without an origin, so the style options are the only thing that varies
    // between the calls.
    EXPECT_EQ(dns_rdata_tofmttext(r, nullptr, flags, width, split, lb, &b), UMO_R_SUCCESS);
    return std::string(buf, umo_buffer_usedlength(&b));
  };
  rd key;
  parse(key, "IN", "DNSKEY", "257 3 13 AQIDBAUGBwgJCgsMDQ4PEA==");
  // The key tag is RFC 4034's, as dnspython computes it.
  EXPECT_EQ(fmt(&key.rdata, DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_KEYCOMMENT, 0, 16, "\n\t"),
            "257 3 13 (\n\tAQIDBAUGBwgJCgsM\n\tDQ4PEA== ) ; KSK; alg = ECDSAP256SHA256 ; key id = 17494");
  // Without the multi-line flag the line break string is not used and the pieces are joined by
  // spaces. A split of 0, in the next check, leaves the data in one piece.
  EXPECT_EQ(fmt(&key.rdata, 0, 0, 8, "\n\t"), "257 3 13 AQIDBAUG BwgJCgsM DQ4PEA==");
  EXPECT_EQ(fmt(&key.rdata, 0, 0, 0, ""), "257 3 13 AQIDBAUGBwgJCgsMDQ4PEA==");
  rd soa;
  parse(soa, "IN", "SOA", "ns.example. root.example. 2024010101 3600 900 604800 86400");
  // With the extra bit 0x4 the numbers get comments and the closing parenthesis goes on its own
  // line; in the check after this one, without it, the parenthesis follows the last number.
  // Numbers are padded to 11 columns, enough for the 10 digits of the largest 32-bit value and a
  // space.
  EXPECT_EQ(fmt(&soa.rdata, DNS_STYLEFLAG_MULTILINE | 0x4u, 0, 0, "\n\t"),
            "ns.example. root.example. (\n\t2024010101 ; serial\n\t3600       ; refresh (1 hour)\n"
            "\t900        ; retry (15 minutes)\n\t604800     ; expire (1 week)\n"
            "\t86400      ; minimum (1 day)\n\t)");
  EXPECT_EQ(fmt(&soa.rdata, DNS_STYLEFLAG_MULTILINE, 0, 0, "\n\t"),
            "ns.example. root.example. (\n\t2024010101\n\t3600\n\t900\n\t604800\n\t86400 )");
  rd ds;
  parse(ds, "IN", "DS", "1 8 2 ABCDEF0123");
  EXPECT_EQ(fmt(&ds.rdata, 0, 0, 4, ""), "1 8 2 ABCD EF01 23");

  // Short buffers: 19 and nothing written.
  for (unsigned int size : {0u, 5u, 20u}) {
    // The full text has 9 + 24 = 33 characters. The sizes stop the writer before the first
    // character, among the leading numbers, and inside the base64 data, and each time the partial
    // output must be taken back.
    char buf[32] = {'x'};
    umo_buffer_t b;
    umo_buffer_init(&b, buf, size);
    EXPECT_EQ(dns_rdata_totext(&key.rdata, nullptr, &b), UMO_R_NOSPACE);
    EXPECT_EQ(umo_buffer_usedlength(&b), 0u);
  }
  // Data that is not valid for its type is shown generically, not misread.
  unsigned char junk[] = {3, 'a', 'b'};
  dns_rdata_t bad = DNS_RDATA_INIT;
  umo_region_t reg = {junk, sizeof(junk)};
  dns_rdata_fromregion(&bad, 1, dns_rdatatype_ns, &reg);
  EXPECT_EQ(totext(&bad), "\\# 3 036162");
  // The empty KEYDATA placeholder is valid and shown generically.
  rd placeholder;
  // The empty braces are an input of zero bytes.
  ASSERT_EQ(fromwire(placeholder, 1, dns_rdatatype_keydata, {}), UMO_R_SUCCESS);
  EXPECT_EQ(totext(&placeholder.rdata), "\\# 0");
  rd keydata;
  parse(keydata, "IN", "KEYDATA", "\\# 0");
  EXPECT_EQ(keydata.result, UMO_R_SUCCESS);
  // An UPDATE deletion has no data to show.
  dns_rdata_t empty = DNS_RDATA_INIT;
  // Filled in by hand because there are no bytes to read: the length stays 0, which an ordinary A
  // record could not have. The update flag marks the empty data as intended.
  empty.rdclass = dns_rdataclass_any;
  empty.type = dns_rdatatype_a;
  empty.flags = DNS_RDATA_UPDATE;
  EXPECT_EQ(totext(&empty), "");
}

TEST(RdataStruct, ToAndFromStruct) {
  rd soa;
  parse(soa, "IN", "SOA", "ns.example. root.example. 1 2 3 4 5");
  dns_rdata_soa_t s;
  // Without a memory context the struct borrows from the rdata, so soa has to outlive s.
  ASSERT_EQ(dns_rdata_tostruct(&soa.rdata, &s, nullptr), UMO_R_SUCCESS);
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(&s.contact, buf, sizeof(buf));
  EXPECT_STREQ(buf, "root.example.");
  EXPECT_EQ(s.serial, 1u);
  EXPECT_EQ(s.minimum, 5u);
  // Changing one field and rebuilding shows that the new record is made from the struct and not
  // copied from the old data.
  s.serial = 77;
  unsigned char out[512];
  umo_buffer_t b;
  umo_buffer_init(&b, out, sizeof(out));
  dns_rdata_t built = DNS_RDATA_INIT;
  ASSERT_EQ(dns_rdata_fromstruct(&built, 1, dns_rdatatype_soa, &s, &b), UMO_R_SUCCESS);
  EXPECT_EQ(totext(&built), "ns.example. root.example. 77 2 3 4 5");
  dns_rdata_freestruct(&s);

  // With a memory context the struct owns copies that outlive the rdata.
  dns_rdata_rrsig_t sig;
  {
    // The inner block ends the life of the rdata before the struct is read.
    rd r;
    parse(r, "IN", "RRSIG", "A 8 2 3600 20300101000000 20240101000000 4242 Signer.Example. AQIDBA==");
    ASSERT_EQ(dns_rdata_tostruct(&r.rdata, &sig, mctx()), UMO_R_SUCCESS);
    // Wiping the bytes makes a pointer left into the old storage show up as wrong values in the
    // checks below instead of reading data that happens to be intact.
    std::fill(r.store.begin(), r.store.end(), 0);
  }
  EXPECT_EQ(sig.covered, dns_rdatatype_a);
  EXPECT_EQ(sig.algorithm, 8);
  EXPECT_EQ(sig.labels, 2);
  EXPECT_EQ(sig.originalttl, 3600u);
  EXPECT_EQ(sig.timeexpire, 1893456000u);
  EXPECT_EQ(sig.keyid, 4242);
  dns_name_format(&sig.signer, buf, sizeof(buf));
  EXPECT_STREQ(buf, "Signer.Example.");
  ASSERT_EQ(sig.siglen, 4);
  EXPECT_EQ(hex(sig.signature, 4), "01020304");
  dns_rdata_freestruct(&sig);

  rd txt;
  parse(txt, "IN", "TXT", "\"one\" \"\" \"three\"");
  dns_rdata_txt_t t;
  ASSERT_EQ(dns_rdata_tostruct(&txt.rdata, &t, nullptr), UMO_R_SUCCESS);
  std::vector<std::string> strings;
  // The current string may be read only after first or next has succeeded; the loop ends at the
  // first other result. An empty string is an item like the others and must not end the walk.
  // Strings carry a length and no terminator, so both are passed on.
  for (umo_result_t r = dns_rdata_txt_first(&t); r == UMO_R_SUCCESS; r = dns_rdata_txt_next(&t)) {
    dns_rdata_txt_string_t str;
    dns_rdata_txt_current(&t, &str);
    strings.emplace_back((const char *)str.data, str.length);
  }
  EXPECT_EQ(strings, (std::vector<std::string>{"one", "", "three"}));

  rd opt;
  // The space inside the hex shows that digits may be spread over several words. The 12 bytes are
  // option 3 with length 0, then option 8 with length 4 and the data 00011800. An option without
  // data must still be reported.
  parse(opt, "IN", "OPT", "\\# 12 0003000000080004000118 00");
  ASSERT_EQ(opt.result, UMO_R_SUCCESS);
  dns_rdata_opt_t o;
  ASSERT_EQ(dns_rdata_tostruct(&opt.rdata, &o, nullptr), UMO_R_SUCCESS);
  std::vector<std::pair<int, int>> options;
  for (umo_result_t r = dns_rdata_opt_first(&o); r == UMO_R_SUCCESS; r = dns_rdata_opt_next(&o)) {
    dns_rdata_opt_opcode_t op;
    dns_rdata_opt_current(&o, &op);
    options.emplace_back(op.opcode, op.length);
  }
  EXPECT_EQ(options, (std::vector<std::pair<int, int>>{{3, 0}, {8, 4}}));

  // Each struct type reads what the text made and writes it back unchanged.
  struct {
    const char *type, *text;
  } kinds[] = {
      {"A", "192.0.2.1"}, {"AAAA", "::1"}, {"NS", "a."}, {"CNAME", "a."}, {"DNAME", "a."},
      {"PTR", "a."}, {"MX", "1 a."}, {"SRV", "1 2 3 a."}, {"DNSKEY", "256 3 8 AQID"},
      {"KEY", "49152 3 3"}, {"DS", "1 8 1 0102030405060708090a0b0c0d0e0f1011121314"},
      {"NSEC", "a. A"}, {"NSEC3", "1 1 5 AB 2t7b4g4vsa5smi47k61mv5bv1a22bojr A"},
      {"NSEC3PARAM", "1 0 5 -"}, {"TSIG", "hmac-sha256. 1 300 2 AQI= 1 0 0"},
      {"TKEY", "gss-tsig. 1 2 3 0 AQID"}, {"KEYDATA", "1 2 3 257 3 8 AQID"},
  };
  for (auto &k : kinds) {
    rd r;
    parse(r, "IN", k.type, k.text);
    ASSERT_EQ(r.result, UMO_R_SUCCESS) << k.type;
    // One piece of storage with room and alignment for every struct used here, as the conversion
    // functions take an untyped pointer and pick the struct by type.
    union {
      dns_rdata_in_a_t a;
      dns_rdata_in_aaaa_t aaaa;
      dns_rdata_ns_t ns;
      dns_rdata_mx_t mx;
      dns_rdata_in_srv_t srv;
      dns_rdata_key_t key;
      dns_rdata_ds_t ds;
      dns_rdata_nsec_t nsec;
      dns_rdata_nsec3_t nsec3;
      dns_rdata_nsec3param_t nsec3param;
      dns_rdata_any_tsig_t tsig;
      dns_rdata_tkey_t tkey;
      dns_rdata_keydata_t keydata;
    } u;
    // Runs each type once with borrowed and once with owned data. The cast gives both list
    // elements the same type, which the braces require.
    for (umo_mem_t *m : {(umo_mem_t *)nullptr, mctx()}) {
      ASSERT_EQ(dns_rdata_tostruct(&r.rdata, &u, m), UMO_R_SUCCESS) << k.type;
      unsigned char again[1024];
      umo_buffer_t ab;
      umo_buffer_init(&ab, again, sizeof(again));
      dns_rdata_t back = DNS_RDATA_INIT;
      // The record is rebuilt before the struct is freed, because its pointers are needed for
      // that. Freeing at the end of each round matters too: the next round overwrites the struct
      // and would lose the copies.
      ASSERT_EQ(dns_rdata_fromstruct(&back, 1, typ(k.type), &u, &ab), UMO_R_SUCCESS) << k.type;
      EXPECT_EQ(hex(back.data, back.length), r.wire()) << k.type;
      dns_rdata_freestruct(&u);
    }
  }

  // Structs that would make invalid rdata, and data that is not of the struct's size.
  dns_rdata_key_t k{};
  // Sets the type and class header that the conversion expects in each struct. The key data stays
  // empty from the zero initialisation, and that is what makes this struct invalid.
  DNS_RDATACOMMON_INIT(&k, dns_rdatatype_dnskey, dns_rdataclass_in);
  k.flags = 257;
  k.protocol = 3;
  k.algorithm = 8;
  // Reuses the memory of the SOA built earlier, whose rdata must not be read from here on.
  umo_buffer_init(&b, out, sizeof(out));
  EXPECT_EQ(dns_rdata_fromstruct(nullptr, 1, dns_rdatatype_dnskey, &k, &b), DNS_R_FORMATERR);
  EXPECT_EQ(umo_buffer_usedlength(&b), 0u);
  unsigned char three[3] = {1, 2, 3};
  dns_rdata_t shortA = DNS_RDATA_INIT;
  umo_region_t reg = {three, 3};
  dns_rdata_fromregion(&shortA, 1, dns_rdatatype_a, &reg);
  dns_rdata_in_a_t a;
  // An A record needs exactly 4 bytes and gets 3. Read as a name, the same bytes are one label of
  // length 1 and then a label of length 3 with nothing behind it.
  EXPECT_EQ(dns_rdata_tostruct(&shortA, &a, nullptr), DNS_R_FORMATERR);
  dns_rdata_fromregion(&shortA, 1, dns_rdatatype_ns, &reg);
  dns_rdata_ns_t nsx;
  EXPECT_EQ(dns_rdata_tostruct(&shortA, &nsx, mctx()), DNS_R_FORMATERR);
  dns_rdata_fromregion(&shortA, 1, dns_rdatatype_hinfo, &reg);
  // The three bytes are malformed as HINFO too, so this result shows that a type without a struct
  // is turned away before its data is looked at.
  EXPECT_EQ(dns_rdata_tostruct(&shortA, &nsx, nullptr), UMO_R_NOTIMPLEMENTED);
}

TEST(RdataTexts, TypesClassesAndCodes) {
  // Mnemonics match in any case. A number that is well formed but too large for 16 bits is a range
  // error, whereas missing digits or trailing characters make the whole word an unknown type.
  struct {
    const char *text;
    umo_result_t result;
    dns_rdatatype_t type;
  } types[] = {
      {"a", UMO_R_SUCCESS, 1},           {"NSAP-PTR", UMO_R_SUCCESS, 23},
      {"nsec3param", UMO_R_SUCCESS, 51}, {"TYPE65535", UMO_R_SUCCESS, 65535},
      {"type0", UMO_R_SUCCESS, 0},       {"TYPE65536", UMO_R_RANGE, 0},
      {"TYPE", UMO_R_FAILURE, 0},        {"TYPE1x", UMO_R_FAILURE, 0},
      {"FOO", UMO_R_FAILURE, 0},         {"KEYDATA", UMO_R_SUCCESS, 65533},
  };
  for (auto &t : types) {
    dns_rdatatype_t v = 0;
    EXPECT_EQ(dns_rdatatype_fromstring(&v, t.text), t.result) << t.text;
    if (t.result == UMO_R_SUCCESS) {
      EXPECT_EQ(v, t.type) << t.text;
    }
  }
  char buf[64];
  dns_rdatatype_format(300, buf, sizeof(buf));
  EXPECT_STREQ(buf, "TYPE300");
  // Four bytes leave room for three characters and the terminator, so the text is cut rather than
  // overrun.
  dns_rdatatype_format(dns_rdatatype_nsap_ptr, buf, 4);
  EXPECT_STREQ(buf, "NSA");
  EXPECT_TRUE(dns_rdatatype_ismeta(dns_rdatatype_opt));
  EXPECT_TRUE(dns_rdatatype_ismeta(dns_rdatatype_any));
  // Type 200 has no name, but 128 to 255 is the range set aside for query and meta types, so
  // membership is decided by number.
  EXPECT_TRUE(dns_rdatatype_ismeta(200));
  EXPECT_FALSE(dns_rdatatype_ismeta(dns_rdatatype_a));
  EXPECT_TRUE(dns_rdatatype_isdnssec(dns_rdatatype_nsec3));
  EXPECT_FALSE(dns_rdatatype_isdnssec(dns_rdatatype_dnskey));
  EXPECT_TRUE(dns_rdatatype_atparent(dns_rdatatype_ds));
  EXPECT_FALSE(dns_rdatatype_atparent(dns_rdatatype_ns));
  EXPECT_TRUE(dns_rdatatype_issingleton(dns_rdatatype_cname));
  EXPECT_TRUE(dns_rdatatype_issingleton(dns_rdatatype_soa));
  EXPECT_FALSE(dns_rdatatype_issingleton(dns_rdatatype_a));
  EXPECT_TRUE(dns_rdatatype_questiononly(dns_rdatatype_axfr));
  EXPECT_TRUE(dns_rdatatype_notquestion(dns_rdatatype_tsig));
  EXPECT_TRUE(dns_rdatatype_iszonecutauth(dns_rdatatype_nsec));
  EXPECT_TRUE(dns_rdatatype_isknown(dns_rdatatype_caa));
  EXPECT_FALSE(dns_rdatatype_isknown(1000));

  struct {
    const char *text;
    umo_result_t result;
    dns_rdataclass_t rdclass;
  } classes[] = {
      {"in", UMO_R_SUCCESS, 1},       {"CHAOS", UMO_R_SUCCESS, 3},    {"ch", UMO_R_SUCCESS, 3},
      {"HS", UMO_R_SUCCESS, 4},       {"NONE", UMO_R_SUCCESS, 254},   {"any", UMO_R_SUCCESS, 255},
      {"CLASS12", UMO_R_SUCCESS, 12}, {"CLASS99999", UMO_R_RANGE, 0}, {"XX", UMO_R_FAILURE, 0},
  };
  for (auto &c : classes) {
    dns_rdataclass_t v = 0;
    EXPECT_EQ(dns_rdataclass_fromstring(&v, c.text), c.result) << c.text;
    if (c.result == UMO_R_SUCCESS) {
      EXPECT_EQ(v, c.rdclass) << c.text;
    }
  }
  // Both CH and CHAOS are read, but only the short form is written. Class 0 has no mnemonic and
  // falls back to its number.
  dns_rdataclass_format(3, buf, sizeof(buf));
  EXPECT_STREQ(buf, "CH");
  dns_rdataclass_format(0, buf, sizeof(buf));
  EXPECT_STREQ(buf, "CLASS0");

  // Runs any of the 16-bit code writers and returns what it wrote. The result goes out through
  // res, so a caller that cares must look at it before the next call replaces it.
  auto text = [](umo_result_t (*fn)(uint16_t, umo_buffer_t *), unsigned int v, umo_result_t *res) {
    char tb[64];
    umo_buffer_t b;
    umo_buffer_init(&b, tb, sizeof(tb));
    *res = fn(uint16_t(v), &b);
    return std::string(tb, umo_buffer_usedlength(&b));
  };
  umo_result_t res;
  EXPECT_EQ(text(dns_rcode_totext, 3, &res), "NXDOMAIN");
  EXPECT_EQ(text(dns_rcode_totext, 16, &res), "BADVERS");
  // Writers differ for codes without a name: this one reports that nothing was found and writes
  // nothing, while the TSIG and certificate writers fall back to the number. Code 16 also depends
  // on the table: BADVERS as a response code, BADSIG in a TSIG.
  EXPECT_EQ(text(dns_rcode_totext, 23, &res), "");
  EXPECT_EQ(res, UMO_R_NOTFOUND);
  EXPECT_EQ(text(dns_tsigrcode_totext, 16, &res), "BADSIG");
  EXPECT_EQ(text(dns_tsigrcode_totext, 22, &res), "BADTRUNC");
  EXPECT_EQ(text(dns_tsigrcode_totext, 9, &res), "NOTAUTH");
  EXPECT_EQ(text(dns_tsigrcode_totext, 300, &res), "300");
  EXPECT_EQ(text(dns_opcode_totext, 3, &res), "RESERVED3");
  EXPECT_EQ(text(dns_opcode_totext, 5, &res), "UPDATE");
  EXPECT_EQ(text(dns_cert_totext, 3, &res), "PGP");
  EXPECT_EQ(text(dns_cert_totext, 100, &res), "100");
  auto secalg = [](dns_secalg_t a) {
    char sb[32];
    umo_buffer_t b;
    umo_buffer_init(&b, sb, sizeof(sb));
    EXPECT_EQ(dns_secalg_totext(a, &b), UMO_R_SUCCESS);
    return std::string(sb, umo_buffer_usedlength(&b));
  };
  EXPECT_EQ(secalg(13), "ECDSAP256SHA256");
  EXPECT_EQ(secalg(99), "99");
  // The algorithm field has 8 bits, so 255 is the largest number accepted. "RSA" shows that the
  // beginning of a known name is not enough.
  struct {
    const char *text;
    umo_result_t result;
    unsigned int value;
  } algs[] = {{"rsasha256", UMO_R_SUCCESS, 8},          {"ED25519", UMO_R_SUCCESS, 15},
              {"RSASHA1-NSEC3-SHA1", UMO_R_SUCCESS, 7}, {"255", UMO_R_SUCCESS, 255},
              {"256", UMO_R_RANGE, 0},                  {"RSA", UMO_R_FAILURE, 0}};
  for (auto &a : algs) {
    dns_secalg_t v = 0;
    // A text region is a pointer and a length without a terminator, so the length has to be
    // passed; the cast only drops const.
    umo_textregion_t tr = {(char *)a.text, unsigned(strlen(a.text))};
    EXPECT_EQ(dns_secalg_fromtext(&v, &tr), a.result) << a.text;
    if (a.result == UMO_R_SUCCESS) {
      EXPECT_EQ(v, a.value);
    }
  }
  dns_rcode_t rc;
  umo_textregion_t tr = {(char *)"BADTIME", 7};
  ASSERT_EQ(dns_tsigrcode_fromtext(&rc, &tr), UMO_R_SUCCESS);
  EXPECT_EQ(rc, 18);
  tr = {(char *)"yxrrset", 7};
  ASSERT_EQ(dns_rcode_fromtext(&rc, &tr), UMO_R_SUCCESS);
  EXPECT_EQ(rc, 7);
  dns_dsdigest_t dd;
  tr = {(char *)"SHA-256", 7};
  ASSERT_EQ(dns_dsdigest_fromtext(&dd, &tr), UMO_R_SUCCESS);
  EXPECT_EQ(dd, 2);
  EXPECT_EQ(dns_dsdigest_length(DNS_DSDIGEST_SHA384), 48u);
  dns_keyflags_t kf;
  tr = {(char *)"ZONE|KSK", 8};
  // Names joined by a bar are combined bit by bit: ZONE is 0x100 and KSK is 0x1.
  ASSERT_EQ(dns_keyflags_fromtext(&kf, &tr), UMO_R_SUCCESS);
  EXPECT_EQ(kf, 0x101);
}

TEST(RdataTexts, TtlTexts) {
  // Units that come out as zero are left out, except that 0 itself needs "0s". For the largest
  // value, 7101 weeks are 4294684800 seconds, and the remaining 282495 split into 3 days, 6 hours,
  // 28 minutes and 15 seconds.
  struct {
    uint32_t v;
    const char *terse, *verbose;
  } out[] = {
      {0, "0s", "0 seconds"},
      {1, "1s", "1 second"},
      {3661, "1h1m1s", "1 hour 1 minute 1 second"},
      {1209600, "2w", "2 weeks"},
      {4294967295u, "7101w3d6h28m15s", "7101 weeks 3 days 6 hours 28 minutes 15 seconds"},
  };
  for (auto &c : out) {
    char buf[128];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    ASSERT_EQ(dns_ttl_totext(c.v, false, &b), UMO_R_SUCCESS);
    EXPECT_EQ(std::string(buf, umo_buffer_usedlength(&b)), c.terse);
    umo_buffer_init(&b, buf, sizeof(buf));
    ASSERT_EQ(dns_ttl_totext(c.v, true, &b), UMO_R_SUCCESS);
    EXPECT_EQ(std::string(buf, umo_buffer_usedlength(&b)), c.verbose);
    // Texts of two characters fit this buffer exactly, so only longer ones are expected to fail.
    umo_buffer_init(&b, buf, 2);
    if (strlen(c.terse) > 2) {
      EXPECT_EQ(dns_ttl_totext(c.v, false, &b), UMO_R_NOSPACE);
    }
  }
  char up[16];
  umo_buffer_t ub;
  umo_buffer_init(&ub, up, sizeof(up));
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit below a week. The last flag selects capital
  // letters.
  ASSERT_EQ(dns_ttl_totext2(90061, false, true, &ub), UMO_R_SUCCESS);
  EXPECT_EQ(std::string(up, umo_buffer_usedlength(&ub)), "1D1H1M1S");

  // A plain number counts as seconds only when it stands alone, so "1h30" is refused while "1h30m"
  // is 5400. The limit applies to the total: 7101 weeks still fit in 32 bits, but 7102 weeks are
  // 4295289600 and do not.
  struct {
    const char *text;
    umo_result_t result;
    uint32_t v;
  } in[] = {
      {"3600", UMO_R_SUCCESS, 3600},  {"1w2d3h4m5s", UMO_R_SUCCESS, 788645},
      {"1H", UMO_R_SUCCESS, 3600},    {"90m", UMO_R_SUCCESS, 5400},
      {"1h30m", UMO_R_SUCCESS, 5400}, {"4294967295", UMO_R_SUCCESS, 4294967295u},
      {"4294967296", UMO_R_RANGE, 0}, {"7102w", UMO_R_RANGE, 0},
      {"", DNS_R_BADTTL, 0},          {"1h30", DNS_R_BADTTL, 0},
      {"5x", DNS_R_BADTTL, 0},        {"h", DNS_R_BADTTL, 0},
      {"-1", DNS_R_BADTTL, 0},
  };
  for (auto &c : in) {
    uint32_t v = 0;
    umo_textregion_t tr = {(char *)c.text, unsigned(strlen(c.text))};
    EXPECT_EQ(dns_ttl_fromtext(&tr, &v), c.result) << c.text;
    if (c.result == UMO_R_SUCCESS) {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
}

TEST(RdataTexts, SignatureTimes) {
  // The dates sit on edges: the epoch, a leap day, the last second that fits in 32 bits and the
  // last second of year 9999. Accepted dates are also written back and must give the same 14
  // digits.
  struct {
    const char *text;
    umo_result_t result;
    int64_t v;
  } in[] = {
      {"19700101000000", UMO_R_SUCCESS, 0},
      {"20240229120000", UMO_R_SUCCESS, 1709208000},
      {"21060207062815", UMO_R_SUCCESS, 4294967295ll},
      {"99991231235959", UMO_R_SUCCESS, 253402300799ll},
      {"20230229120000", UMO_R_FAILURE, 0},  // not a leap year
      {"20241301000000", UMO_R_FAILURE, 0},
      {"20240100000000", UMO_R_FAILURE, 0},
      {"20240101240000", UMO_R_FAILURE, 0},
      {"19691231235959", UMO_R_FAILURE, 0},
      {"2024010100000", UMO_R_FAILURE, 0},
      {"2024010100000a", UMO_R_FAILURE, 0},
  };
  for (auto &c : in) {
    int64_t v = -1;
    EXPECT_EQ(dns_time64_fromtext(c.text, &v), c.result) << c.text;
    if (c.result != UMO_R_SUCCESS) continue;
    EXPECT_EQ(v, c.v) << c.text;
    char buf[16];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    ASSERT_EQ(dns_time64_totext(v, &b), UMO_R_SUCCESS);
    EXPECT_EQ(std::string(buf, 14), c.text);
  }
  char buf[32];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  // These are the values one second outside the range on either side: before 1970, and after the
  // last four-digit year.
  EXPECT_EQ(dns_time64_totext(-1, &b), UMO_R_RANGE);
  EXPECT_EQ(dns_time64_totext(253402300800ll, &b), UMO_R_RANGE);
  // One byte less than the 14 digits need.
  umo_buffer_init(&b, buf, 13);
  EXPECT_EQ(dns_time64_totext(0, &b), UMO_R_NOSPACE);

  // 32-bit values are placed within 2^31 seconds of now.
  int64_t now = 4294967200ll;  // 2106, just before the 32-bit wrap
  // The value 16 could mean 1970 or one 32-bit cycle later, 4294967296 + 16 = 4294967312. The
  // second is only 112 seconds from now, so it is chosen. 4294967000 is 200 seconds in the past
  // and needs no shift, and 0 seen from 1700000000 is still less than 2^31 away.
  EXPECT_EQ(dns_time64_from32(16, now), 4294967312ll);
  EXPECT_EQ(dns_time64_from32(4294967000u, now), 4294967000ll);
  EXPECT_EQ(dns_time64_from32(1709208000u, 1709208000), 1709208000ll);
  EXPECT_EQ(dns_time64_from32(0, 1700000000), 0);
  umo_buffer_init(&b, buf, sizeof(buf));
  ASSERT_EQ(dns_time32_totextat(16, now, &b), UMO_R_SUCCESS);
  EXPECT_EQ(std::string(buf, 14), "21060207062832");
  uint32_t t32;
  // One second past the largest 32-bit time, so the stored value wraps round to 0. Readers recover
  // the full time by placing it near the current one.
  ASSERT_EQ(dns_time32_fromtext("21060207062816", &t32), UMO_R_SUCCESS);
  EXPECT_EQ(t32, 0u);
}

TEST(RdataSoa, FieldsInPlace) {
  dns_fixedname_t f1, f2;
  // The record is built in this array and the rdata refers to it, so the array has to stay in
  // scope while soa is used.
  unsigned char buf[DNS_SOA_BUFFERSIZE];
  dns_rdata_t soa = DNS_RDATA_INIT;
  // After class 1 come serial, refresh, retry, expire and minimum. All five differ, so a getter
  // that read a neighbouring field would be noticed.
  ASSERT_EQ(dns_soa_buildrdata(name("ns.example.", &f1), name("root.example.", &f2), 1, 10, 20, 30,
                               40, 50, buf, &soa),
            UMO_R_SUCCESS);
  EXPECT_EQ(totext(&soa), "ns.example. root.example. 10 20 30 40 50");
  EXPECT_EQ(dns_soa_getserial(&soa), 10u);
  EXPECT_EQ(dns_soa_getrefresh(&soa), 20u);
  EXPECT_EQ(dns_soa_getretry(&soa), 30u);
  EXPECT_EQ(dns_soa_getexpire(&soa), 40u);
  EXPECT_EQ(dns_soa_getminimum(&soa), 50u);
  // Overwrites fields inside the existing record, using the largest and smallest values. The
  // unchanged 20 30 40 between them show that each setter stays within its own 4 bytes.
  dns_soa_setserial(4294967295u, &soa);
  dns_soa_setminimum(0, &soa);
  EXPECT_EQ(totext(&soa), "ns.example. root.example. 4294967295 20 30 40 0");
}
