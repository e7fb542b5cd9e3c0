// Command-channel messages: signed round trips, what a wrong key, a cut or a
// malformed frame give, bounded encoding, field lookups and the replay table.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/result.h>

#include <umocc/alist.h>
#include <umocc/base64.h>
#include <umocc/cc.h>
#include <umocc/result.h>
#include <umocc/sexpr.h>
#include <umocc/symtab.h>

namespace {

using bytes = std::vector<unsigned char>;

umocc_region_t region_of(bytes &b) { return {b.data(), b.data() + b.size()}; }

struct Secret {
  bytes b;
  umocc_region_t r;
  explicit Secret(const char *s) : b(s, s + std::strlen(s)) { r = region_of(b); }
};

// Encodes msg with secret; the frame's bytes, or empty with *res set on failure.
bytes wire(umocc_sexpr_t *msg, Secret &secret, umo_result_t *res = nullptr, size_t room = 65536) {
  bytes out(room);
  umocc_region_t target = region_of(out);
  umo_result_t r = umocc_cc_towire(msg, &target, &secret.r);
  if (res != nullptr) *res = r;
  if (r != UMO_R_SUCCESS) return {};
  out.resize(size_t(target.rstart - out.data()));
  return out;
}

umo_result_t decode(bytes b, Secret &secret, umocc_sexpr_t **msg) {
  umocc_region_t source = region_of(b);
  return umocc_cc_fromwire(&source, msg, &secret.r);
}

umocc_sexpr_t *request(uint32_t serial, uint32_t now, uint32_t exp, const char *type) {
  umocc_sexpr_t *msg = nullptr;
  EXPECT_EQ(umocc_cc_createmessage(1, nullptr, nullptr, serial, now, exp, &msg), UMO_R_SUCCESS);
  EXPECT_NE(umocc_cc_definestring(umocc_alist_lookup(msg, "_data"), "type", type), nullptr);
  return msg;
}

std::string str(umocc_sexpr_t *section, const char *key) {
  char *s = nullptr;
  umo_result_t r = umocc_cc_lookupstring(section, key, &s);
  if (r == UMO_R_SUCCESS) return s;
  std::string failed = "<";
  failed.append(std::to_string(r)).append(">");
  return failed;
}

TEST(CcMessage, SignedRoundTripKeepsEveryField) {
  ASSERT_EQ(umocc_result_register(), UMO_R_SUCCESS);
  ASSERT_EQ(umocc_result_register(), UMO_R_SUCCESS);  // again: still fine
  EXPECT_STREQ(umo_result_totext(UMOCC_R_BADAUTH), "bad authenticator");

  Secret secret("0123456789abcdef");
  umocc_sexpr_t *msg = request(4000000000u, 1700000000u, 1700000060u, "reload example.com");
  umocc_sexpr_t *data = umocc_alist_lookup(msg, "_data");
  // Binary with NUL bytes, a nested table and a list.
  unsigned char raw[] = {0, 1, 2, 0xff, 0};
  umocc_region_t rr = {raw, raw + sizeof(raw)};
  ASSERT_NE(umocc_alist_definebinary(data, "blob", &rr), nullptr);
  umocc_sexpr_t *inner = umocc_alist_definesexpr(data, "inner", umocc_alist_create());
  ASSERT_NE(umocc_cc_defineuint32(inner, "n", 7), nullptr);
  umocc_sexpr_t *list = nullptr;
  umocc_sexpr_addtolist(&list, umocc_sexpr_fromstring("a"));
  umocc_sexpr_addtolist(&list, umocc_sexpr_fromstring("bc"));
  ASSERT_NE(umocc_alist_definesexpr(data, "list", list), nullptr);

  bytes w = wire(msg, secret);
  ASSERT_FALSE(w.empty());
  umocc_sexpr_t *got = nullptr;
  ASSERT_EQ(decode(w, secret, &got), UMO_R_SUCCESS);
  ASSERT_NE(got, nullptr);

  umocc_sexpr_t *ctrl = umocc_alist_lookup(got, "_ctrl");
  uint32_t v = 0;
  ASSERT_EQ(umocc_cc_lookupuint32(ctrl, "_ser", &v), UMO_R_SUCCESS);
  EXPECT_EQ(v, 4000000000u);
  ASSERT_EQ(umocc_cc_lookupuint32(ctrl, "_tim", &v), UMO_R_SUCCESS);
  EXPECT_EQ(v, 1700000000u);
  ASSERT_EQ(umocc_cc_lookupuint32(ctrl, "_exp", &v), UMO_R_SUCCESS);
  EXPECT_EQ(v, 1700000060u);
  EXPECT_FALSE(umocc_cc_isreply(got));
  umocc_sexpr_t *gdata = umocc_alist_lookup(got, "_data");
  EXPECT_EQ(str(gdata, "type"), "reload example.com");
  umocc_region_t *blob = umocc_sexpr_tobinaryregion(umocc_alist_lookup(gdata, "blob"));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(bytes(blob->rstart, blob->rend), bytes(raw, raw + sizeof(raw)));
  ASSERT_EQ(umocc_cc_lookupuint32(umocc_alist_lookup(gdata, "inner"), "n", &v), UMO_R_SUCCESS);
  EXPECT_EQ(v, 7u);
  umocc_sexpr_t *glist = umocc_alist_lookup(gdata, "list");
  ASSERT_TRUE(umocc_sexpr_listp(glist) && glist != nullptr);
  EXPECT_STREQ(umocc_sexpr_tostring(umocc_sexpr_car(glist)), "a");
  EXPECT_STREQ(umocc_sexpr_tostring(umocc_sexpr_car(umocc_sexpr_cdr(glist))), "bc");
  EXPECT_EQ(umocc_sexpr_cdr(umocc_sexpr_cdr(glist)), nullptr);

  // The decoded tree encodes to the same bytes: the encoding is deterministic
  // and the received _auth is replaced, not doubled.
  EXPECT_EQ(wire(got, secret), w);

  // A reply to it.
  umocc_sexpr_t *reply = nullptr;
  ASSERT_EQ(umocc_cc_createresponse(got, 1700000001u, 1700000061u, &reply), UMO_R_SUCCESS);
  ASSERT_NE(umocc_cc_definestring(umocc_alist_lookup(reply, "_data"), "text", "ok"), nullptr);
  umocc_sexpr_t *greply = nullptr;
  ASSERT_EQ(decode(wire(reply, secret), secret, &greply), UMO_R_SUCCESS);
  EXPECT_TRUE(umocc_cc_isreply(greply));
  umocc_sexpr_t *rctrl = umocc_alist_lookup(greply, "_ctrl");
  EXPECT_EQ(str(rctrl, "_ser"), "4000000000");
  EXPECT_EQ(str(rctrl, "_tim"), "1700000001");
  EXPECT_EQ(str(umocc_alist_lookup(greply, "_data"), "type"), "reload example.com");
  EXPECT_EQ(str(umocc_alist_lookup(greply, "_data"), "text"), "ok");

  umocc_sexpr_free(&msg);
  umocc_sexpr_free(&got);
  umocc_sexpr_free(&reply);
  umocc_sexpr_free(&greply);
  EXPECT_EQ(msg, nullptr);
}

// The MAC is HMAC-SHA256 over every byte after the _auth entry, as base64 in
// _auth.hsha: checked here with the crypto library directly.
TEST(CcMessage, MacIsHmacSha256OverTheBytesAfterAuth) {
  Secret secret("key");
  umocc_sexpr_t *msg = request(1, 100, 0, "status");
  bytes w = wire(msg, secret);
  ASSERT_GT(w.size(), 4u + UMOCC_CC_AUTHLENGTH);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int maclen = 0;
  size_t off = 4 + UMOCC_CC_AUTHLENGTH;
  ASSERT_NE(HMAC(EVP_sha256(), secret.b.data(), (int)secret.b.size(), w.data() + off,
                 w.size() - off, mac, &maclen), nullptr);
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, mac, (int)maclen);
  std::string wiretext(reinterpret_cast<char *>(w.data()) + off - 44, 44);
  EXPECT_EQ(wiretext, std::string(reinterpret_cast<char *>(text)));
  umocc_sexpr_free(&msg);
}

TEST(CcMessage, WrongKeyOrChangedByteIsBadAuthenticator) {
  Secret secret("first key"), other("second key");
  umocc_sexpr_t *msg = request(5, 100, 160, "stop");
  bytes w = wire(msg, secret);
  umocc_sexpr_t *got = nullptr;
  EXPECT_EQ(decode(w, other, &got), UMOCC_R_BADAUTH);
  EXPECT_EQ(got, nullptr);
  // One bit flipped in a value of the signed part.
  bytes t = w;
  t[t.size() - 1] ^= 0x01;
  EXPECT_EQ(decode(t, secret, &got), UMOCC_R_BADAUTH);
  // One character of the MAC itself changed.
  t = w;
  t[4 + UMOCC_CC_AUTHLENGTH - 1] ^= 0x01;
  EXPECT_EQ(decode(t, secret, &got), UMOCC_R_BADAUTH);
  // A well-formed message with no _auth at all: version, then _data {}.
  bytes unsigned_msg = {0, 0, 0, 1, 5, '_', 'd', 'a', 't', 'a', 2, 0, 0, 0, 0};
  EXPECT_EQ(decode(unsigned_msg, secret, &got), UMOCC_R_BADAUTH);
  EXPECT_EQ(got, nullptr);
  // The right key still works on the original.
  ASSERT_EQ(decode(w, secret, &got), UMO_R_SUCCESS);
  umocc_sexpr_free(&got);
  umocc_sexpr_free(&msg);
}

TEST(CcMessage, CutMessageIsUnexpectedEnd) {
  Secret secret("k");
  umocc_sexpr_t *msg = request(9, 100, 160, "flush");
  bytes w = wire(msg, secret);
  // Every prefix is refused; a cut inside an entry is an unexpected end, and a
  // cut that happens to fall between entries leaves a message whose MAC fails.
  for (size_t n = 0; n < w.size(); n++) {
    umocc_sexpr_t *got = nullptr;
    umo_result_t r = decode(bytes(w.begin(), w.begin() + long(n)), secret, &got);
    EXPECT_TRUE(r == UMO_R_UNEXPECTEDEND || r == UMOCC_R_BADAUTH) << "prefix " << n << ": " << r;
    EXPECT_EQ(got, nullptr);
  }
  for (size_t n : {size_t(0), size_t(3), size_t(10), size_t(40), w.size() - 1}) {
    umocc_sexpr_t *got = nullptr;
    EXPECT_EQ(decode(bytes(w.begin(), w.begin() + long(n)), secret, &got), UMO_R_UNEXPECTEDEND)
        << "prefix " << n;
  }
  umocc_sexpr_free(&msg);
}

TEST(CcMessage, MalformedFramesAreBadFormat) {
  Secret secret("k");
  struct Case {
    const char *what;
    bytes b;
  };
  const Case cases[] = {
      {"version 2", {0, 0, 0, 2, 1, 'a', 1, 0, 0, 0, 0}},
      {"empty key", {0, 0, 0, 1, 0, 1, 0, 0, 0, 0}},
      {"unknown type", {0, 0, 0, 1, 1, 'a', 7, 0, 0, 0, 0}},
      {"NUL in key", {0, 0, 0, 1, 2, 'a', 0, 1, 0, 0, 0, 0}},
      // _ctrl is a 6-byte table whose one entry claims 9 bytes; more follows.
      {"entry overruns its table",
       {0, 0, 0, 1, 5, '_', 'c', 't', 'r', 'l', 2, 0, 0, 0, 6, 1, 'x', 1, 0, 0, 0, 9,
        1, 'y', 1, 0, 0, 0, 0}},
      // A list element that claims more than the list holds.
      {"list element overruns its list",
       {0, 0, 0, 1, 1, 'l', 3, 0, 0, 0, 5, 1, 0, 0, 0, 1, 1, 'z', 1, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    umocc_sexpr_t *got = nullptr;
    EXPECT_EQ(decode(c.b, secret, &got), UMOCC_R_BADFORMAT) << c.what;
    EXPECT_EQ(got, nullptr) << c.what;
  }
  // Tables nested deeper than the limit.
  bytes deep = {0, 0, 0, 1};
  std::vector<size_t> lens;
  for (unsigned i = 0; i < UMOCC_MAXDEPTH + 1; i++) {
    deep.insert(deep.end(), {1, 't', 2, 0, 0, 0, 0});
    lens.push_back(deep.size() - 4);
  }
  for (size_t i = 0; i < lens.size(); i++) {
    uint32_t l = uint32_t(deep.size() - (lens[i] + 4));
    deep[lens[i]] = uint8_t(l >> 24);
    deep[lens[i] + 1] = uint8_t(l >> 16);
    deep[lens[i] + 2] = uint8_t(l >> 8);
    deep[lens[i] + 3] = uint8_t(l);
  }
  umocc_sexpr_t *got = nullptr;
  EXPECT_EQ(decode(deep, secret, &got), UMOCC_R_BADFORMAT);
  // One level less is well-formed (and then only unsigned).
  umocc_sexpr_t *nest = umocc_alist_create(), *at = nest;
  for (unsigned i = 1; i < UMOCC_MAXDEPTH; i++) at = umocc_alist_definesexpr(at, "t", umocc_alist_create());
  bytes ok = wire(nest, secret);
  ASSERT_FALSE(ok.empty());
  ASSERT_EQ(decode(ok, secret, &got), UMO_R_SUCCESS);
  umocc_sexpr_free(&got);
  // And the encoder refuses what the decoder would.
  umocc_alist_definesexpr(at, "t", umocc_alist_create());
  umo_result_t r = UMO_R_SUCCESS;
  EXPECT_TRUE(wire(nest, secret, &r).empty());
  EXPECT_EQ(r, UMOCC_R_BADFORMAT);
  umocc_sexpr_free(&nest);
}

TEST(CcMessage, EncodingIsBoundedByTheTarget) {
  Secret secret("k");
  umocc_sexpr_t *msg = request(1, 2, 3, "status");
  bytes w = wire(msg, secret);
  ASSERT_FALSE(w.empty());
  for (size_t room = 0; room <= w.size(); room++) {
    bytes out(room + 8, 0xaa);  // guard bytes after the region
    umocc_region_t target = {out.data(), out.data() + room};
    umo_result_t r = umocc_cc_towire(msg, &target, &secret.r);
    if (room < w.size()) {
      ASSERT_EQ(r, UMO_R_NOSPACE) << room;
      EXPECT_EQ(target.rstart, out.data()) << "region unchanged";
    } else {
      ASSERT_EQ(r, UMO_R_SUCCESS);
      EXPECT_EQ(target.rstart, out.data() + w.size());
      EXPECT_EQ(bytes(out.begin(), out.begin() + long(room)), w);
    }
    for (size_t i = room; i < out.size(); i++) ASSERT_EQ(out[i], 0xaa) << "wrote past the region";
  }
  umocc_sexpr_free(&msg);
}

TEST(CcMessage, LookupsAndDefines) {
  umocc_sexpr_t *t = umocc_alist_create();
  char *s = nullptr;
  uint32_t v = 0;
  EXPECT_EQ(umocc_cc_lookupstring(t, "missing", &s), UMO_R_NOTFOUND);
  EXPECT_EQ(umocc_cc_lookupstring(nullptr, "missing", &s), UMO_R_NOTFOUND);
  EXPECT_EQ(umocc_cc_lookupuint32(t, "missing", &v), UMO_R_NOTFOUND);
  EXPECT_EQ(umocc_cc_definestring(nullptr, "k", "v"), nullptr);
  EXPECT_EQ(umocc_cc_definestring(t, "", "v"), nullptr);
  EXPECT_EQ(umocc_cc_definestring(t, std::string(256, 'k').c_str(), "v"), nullptr);
  EXPECT_NE(umocc_cc_definestring(t, std::string(255, 'k').c_str(), "v"), nullptr);

  struct {
    const char *text;
    umo_result_t r;
    uint32_t v;
  } nums[] = {{"0", 0, 0}, {"4294967295", 0, 4294967295u}, {"4294967296", UMOCC_R_BADFORMAT, 0},
              {"", UMOCC_R_BADFORMAT, 0}, {"-1", UMOCC_R_BADFORMAT, 0}, {"12x", UMOCC_R_BADFORMAT, 0},
              {" 1", UMOCC_R_BADFORMAT, 0}};
  for (auto &n : nums) {
    ASSERT_NE(umocc_cc_definestring(t, "n", n.text), nullptr);
    v = 12345;
    EXPECT_EQ(umocc_cc_lookupuint32(t, "n", &v), n.r) << n.text;
    if (n.r == UMO_R_SUCCESS) {
      EXPECT_EQ(v, n.v) << n.text;
    }
  }
  // Redefining replaces: one entry, the new value.
  ASSERT_NE(umocc_cc_defineuint32(t, "n", 42), nullptr);
  ASSERT_EQ(umocc_cc_lookupuint32(t, "n", &v), UMO_R_SUCCESS);
  EXPECT_EQ(v, 42u);
  unsigned count = 0;
  for (umocc_sexpr_t *c = umocc_alist_first(t); c != nullptr; c = umocc_sexpr_cdr(c)) count++;
  EXPECT_EQ(count, 2u);
  // Text with a NUL inside is refused as text, not silently cut.
  unsigned char nul[] = {'o', 'k', 0, 'x'};
  umocc_region_t nr = {nul, nul + sizeof(nul)};
  ASSERT_NE(umocc_alist_definebinary(t, "b", &nr), nullptr);
  EXPECT_EQ(umocc_cc_lookupstring(t, "b", &s), UMOCC_R_BADFORMAT);
  // A table where text is expected.
  umocc_alist_definesexpr(t, "tab", umocc_alist_create());
  EXPECT_EQ(umocc_cc_lookupstring(t, "tab", &s), UMOCC_R_BADFORMAT);
  umocc_alist_delete(t, "tab");
  EXPECT_EQ(umocc_alist_lookup(t, "tab"), nullptr);
  umocc_sexpr_free(&t);

  // Replies need a request with _ctrl._ser and _data.
  umocc_sexpr_t *bad = umocc_alist_create(), *reply = nullptr;
  EXPECT_EQ(umocc_cc_createresponse(bad, 1, 2, &reply), UMOCC_R_BADFORMAT);
  EXPECT_EQ(reply, nullptr);
  umocc_sexpr_free(&bad);
  EXPECT_EQ(umocc_cc_createmessage(2, nullptr, nullptr, 1, 1, 1, &reply), UMO_R_NOTIMPLEMENTED);
}

TEST(CcBase64, DecodeIntoRegion) {
  unsigned char buf[4];
  umocc_region_t r = {buf, buf + sizeof(buf)};
  ASSERT_EQ(umocc_base64_decode("AQID", &r), UMO_R_SUCCESS);
  EXPECT_EQ(r.rstart, buf + 3);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[2], 3);
  umocc_region_t small = {buf, buf + 2};
  EXPECT_EQ(umocc_base64_decode("AQID", &small), UMO_R_NOSPACE);
  EXPECT_EQ(small.rstart, buf);
  umocc_region_t r2 = {buf, buf + sizeof(buf)};
  EXPECT_EQ(umocc_base64_decode("A*ID", &r2), UMO_R_BADBASE64);
}

TEST(CcReplay, DuplicateUntilExpiryThenForgotten) {
  Secret secret("k");
  umocc_symtab_t *t = nullptr;
  ASSERT_EQ(umocc_cc_createsymtab(&t), UMO_R_SUCCESS);

  // What the server sees: messages as decoded from the wire.
  auto received = [&](uint32_t serial, uint32_t tim, uint32_t exp) {
    umocc_sexpr_t *m = request(serial, tim, exp, "status"), *got = nullptr;
    EXPECT_EQ(decode(wire(m, secret), secret, &got), UMO_R_SUCCESS);
    umocc_sexpr_free(&m);
    return got;
  };
  umocc_sexpr_t *a = received(1, 1000, 1060);
  umocc_sexpr_t *a2 = received(1, 1000, 1060);  // the same bytes again
  umocc_sexpr_t *b = received(2, 1000, 0);      // no _exp: kept until _tim + 300

  EXPECT_EQ(umocc_cc_checkdup(t, a, 1000), UMO_R_SUCCESS);
  EXPECT_EQ(umocc_cc_checkdup(t, a2, 1001), UMO_R_EXISTS);
  EXPECT_EQ(umocc_cc_checkdup(t, b, 1001), UMO_R_SUCCESS);
  EXPECT_EQ(umocc_cc_checkdup(t, b, 1002), UMO_R_EXISTS);
  EXPECT_EQ(umocc_symtab_count(t), 2u);

  umocc_cc_cleansymtab(t, 1060);  // a's last second: kept
  EXPECT_EQ(umocc_cc_checkdup(t, a2, 1060), UMO_R_EXISTS);
  umocc_cc_cleansymtab(t, 1061);
  EXPECT_EQ(umocc_symtab_count(t), 1u);
  umocc_cc_cleansymtab(t, 1300);
  EXPECT_EQ(umocc_symtab_count(t), 1u);
  EXPECT_EQ(umocc_cc_checkdup(t, b, 1300), UMO_R_EXISTS);
  umocc_cc_cleansymtab(t, 1301);
  EXPECT_EQ(umocc_symtab_count(t), 0u);
  // Once forgotten it is taken as new (the server's time checks refuse it then).
  EXPECT_EQ(umocc_cc_checkdup(t, a, 1301), UMO_R_SUCCESS);

  // A message without a MAC cannot be recorded.
  umocc_sexpr_t *plain = request(3, 1000, 0, "x");
  EXPECT_EQ(umocc_cc_checkdup(t, plain, 1000), UMOCC_R_BADFORMAT);

  umocc_sexpr_free(&a);
  umocc_sexpr_free(&a2);
  umocc_sexpr_free(&b);
  umocc_sexpr_free(&plain);
  umocc_symtab_destroy(&t);
  EXPECT_EQ(t, nullptr);
}

}  // namespace
