// Command-channel messages and their signed wire form.
//
// Decoding runs in two passes: a scan that checks the whole structure without
// allocating, and a build of the tree after the MAC has verified. Bytes from an
// unauthenticated peer therefore cost no memory, and the result of a failed
// decode does not depend on how far a build got.
#include <umocc/cc.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/digest.h>
#include <umo/error.h>
#include <umo/hmac.h>
#include <umo/util.h>

namespace {

// Turns message trees into signed bytes and back, and builds and reads the messages themselves.
// Encoding writes a placeholder MAC, walks the tree through a bounded writer, then computes the
// MAC over the finished tail and drops it into place. Decoding has a strict order: the scan proves
// the lengths, the MAC search and the tree builder then read without bounds checks of their own.
// Message construction and field access work on the alist alone and share no state with the wire
// code.
constexpr unsigned char TYPE_BINARY = 1;
constexpr unsigned char TYPE_TABLE = 2;
constexpr unsigned char TYPE_LIST = 3;
// Base64 turns 3 bytes into 4 characters and pads the last group, so 32 bytes make 11 groups, 44
// characters.
constexpr size_t MACTEXTLEN = 44;  // base64 of a 32-byte HMAC-SHA256

// --- Signing ---

// The base64 text of HMAC-SHA256(secret, data) into text[MACTEXTLEN].
void compute_mac(const umocc_region_t *secret, const unsigned char *data, size_t len,
                 unsigned char *text) {
  unsigned char mac[UMO_SHA256_DIGESTLENGTH];
  umo_hmac_t ctx;
  RUNTIME_CHECK(umo_hmac_init(&ctx, umo_digest_sha256, secret->rstart,
                              UMOCC_REGION_SIZE(*secret)) == UMO_R_SUCCESS);
  umo_hmac_update(&ctx, data, len);
  RUNTIME_CHECK(umo_hmac_final(&ctx, mac) == UMO_SHA256_DIGESTLENGTH);
  umo_region_t mr = {mac, sizeof(mac)};
  umo_buffer_t b;
  umo_buffer_init(&b, text, MACTEXTLEN);
  RUNTIME_CHECK(umo_base64_totext(&mr, -1, nullptr, &b) == UMO_R_SUCCESS);
  // The text has no terminating NUL; its users copy or compare exactly this many bytes.
  INSIST(umo_buffer_usedlength(&b) == MACTEXTLEN);
}

// --- Encoding ---

struct writer {
  unsigned char *base;
  size_t pos = 0;
  size_t size;
  bool full = false;

  // Once a write does not fit, later ones are refused too, even smaller ones that would fit. With
  // size 10 and pos 8, a put32 sets full and a following put8 writes nothing, so no output appears
  // after a gap. Callers can therefore write on and test full once at the end. As pos stays at or
  // below size, the subtraction cannot wrap.
  bool room(size_t n) {
    if (full || size - pos < n) {
      full = true;
      return false;
    }
    return true;
  }
  void put8(unsigned char v) {
    if (room(1)) base[pos++] = v;
  }
  void put32(uint32_t v) {
    if (room(4)) {
      umo::put32(base + pos, v);
      pos += 4;
    }
  }
  void putmem(const void *p, size_t n) {
    if (n > 0 && room(n)) {
      std::memcpy(base + pos, p, n);
      pos += n;
    }
  }
  // Reserves a 4-byte length; patch() fills it with the bytes written since.
  size_t reserve() {
    size_t at = pos;
    put32(0);
    return at;
  }
  void patch(size_t at) {
    // The length leaves out its own 4 bytes: reserved at 20 with pos now 34, it is 10. After an
    // overflow the reserved place may not exist, hence the test.
    if (!full) umo::put32(base + at, uint32_t(pos - at - 4));
  }
};

umo_result_t encode_table(writer &w, const umocc_sexpr_t *alist, unsigned depth, bool top);

umo_result_t encode_value(writer &w, const umocc_sexpr_t *v, unsigned depth) {
  // Tables are tested first because an alist is itself a dotted pair and would otherwise go out as
  // a list with T as its first value, which has no encoding.
  if (umocc_alist_alistp(v)) {
    w.put8(TYPE_TABLE);
    size_t at = w.reserve();
    umo_result_t r = encode_table(w, v, depth + 1, false);
    if (r != UMO_R_SUCCESS) return r;
    w.patch(at);
    return UMO_R_SUCCESS;
  }
  // NULL is the empty list and is written as a list of length 0, which the decoder turns back into
  // NULL.
  if (v == nullptr || v->type == UMOCC_SEXPRTYPE_DOTTEDPAIR) {
    if (depth + 1 > UMOCC_MAXDEPTH) return UMOCC_R_BADFORMAT;
    w.put8(TYPE_LIST);
    size_t at = w.reserve();
    for (const umocc_sexpr_t *cell = v; cell != nullptr; cell = cell->value.as_dottedpair.cdr) {
      // An improper list (a dotted pair) has no wire form.
      if (cell->type != UMOCC_SEXPRTYPE_DOTTEDPAIR) return UMOCC_R_BADFORMAT;
      umo_result_t r = encode_value(w, cell->value.as_dottedpair.car, depth + 1);
      if (r != UMO_R_SUCCESS) return r;
    }
    w.patch(at);
    return UMO_R_SUCCESS;
  }
  const unsigned char *p;
  size_t n;
  if (v->type == UMOCC_SEXPRTYPE_STRING) {
    p = reinterpret_cast<const unsigned char *>(v->value.as_string);
    n = std::strlen(v->value.as_string);
  } else if (v->type == UMOCC_SEXPRTYPE_BINARY) {
    p = v->value.as_region.rstart;
    n = UMOCC_REGION_SIZE(v->value.as_region);
  } else {
    return UMOCC_R_BADFORMAT;  // T has no wire form
  }
  if (n > UINT32_MAX) return UMOCC_R_BADFORMAT;
  // Strings and binary atoms share one wire type, so a string comes back from decoding as a binary
  // atom.
  w.put8(TYPE_BINARY);
  w.put32(uint32_t(n));
  w.putmem(p, n);
  return UMO_R_SUCCESS;
}

umo_result_t encode_table(writer &w, const umocc_sexpr_t *alist, unsigned depth, bool top) {
  // The top table is depth 1 and a container inside it depth 2, the same count scan() uses, so the
  // encoder does not produce nesting that the decoder would refuse.
  if (depth > UMOCC_MAXDEPTH) return UMOCC_R_BADFORMAT;
  for (const umocc_sexpr_t *cell = alist->value.as_dottedpair.cdr; cell != nullptr;
       cell = cell->value.as_dottedpair.cdr) {
    const umocc_sexpr_t *pair = cell->value.as_dottedpair.car;
    if (pair == nullptr || pair->type != UMOCC_SEXPRTYPE_DOTTEDPAIR) return UMOCC_R_BADFORMAT;
    const char *key = umocc_sexpr_tostring(pair->value.as_dottedpair.car);
    if (key == nullptr) return UMOCC_R_BADFORMAT;
    size_t klen = std::strlen(key);
    if (klen == 0 || klen > UMOCC_ALIST_MAXKEY) return UMOCC_R_BADFORMAT;
    // Skipped at the top level only; a key of this name in a nested table is encoded like another.
    if (top && std::strcmp(key, "_auth") == 0) continue;  // replaced by the new MAC
    w.put8(uint8_t(klen));
    w.putmem(key, klen);
    umo_result_t r = encode_value(w, pair->value.as_dottedpair.cdr, depth);
    if (r != UMO_R_SUCCESS) return r;
  }
  return UMO_R_SUCCESS;
}

// --- Decoding ---

struct reader {
  const unsigned char *msgend;  // end of the whole message
};

// Checks the values in [p, end) as a table (entries) or a list (values).
umo_result_t scan(const reader &rd, const unsigned char *p, const unsigned char *end, bool table,
                  unsigned depth) {
  if (depth > UMOCC_MAXDEPTH) return UMOCC_R_BADFORMAT;
  // Running past a container that ends where the message ends means the message
  // was cut short; past an inner container, that the lengths disagree.
  const umo_result_t overrun = end == rd.msgend ? umo_result_t(UMO_R_UNEXPECTEDEND) : umo_result_t(UMOCC_R_BADFORMAT);
  while (p < end) {
    if (table) {
      size_t klen = *p++;
      if (klen == 0) return UMOCC_R_BADFORMAT;
      // Comparing against the bytes left, instead of advancing p first, keeps p inside the
      // container for whatever length the sender claims.
      if (size_t(end - p) < klen) return overrun;
      // Keys become C strings later, and an embedded NUL would make two different wire keys look
      // the same.
      if (std::memchr(p, '\0', klen) != nullptr) return UMOCC_R_BADFORMAT;
      p += klen;
    }
    // A value has at least its type byte and 4 length bytes, even when it is empty.
    if (end - p < 5) return overrun;
    unsigned char type = p[0];
    uint32_t len = umo::get32(p + 1);
    p += 5;
    if (type != TYPE_BINARY && type != TYPE_TABLE && type != TYPE_LIST) return UMOCC_R_BADFORMAT;
    // This must come before the recursion: it makes the child's end lie within the parent's. A
    // value claiming 100 bytes with 40 left in the top table reports a cut message; inside an
    // inner table that ends earlier, the same claim is a format error.
    if (size_t(end - p) < len) return overrun;
    if (type != TYPE_BINARY) {
      umo_result_t r = scan(rd, p, p + len, type == TYPE_TABLE, depth + 1);
      if (r != UMO_R_SUCCESS) return r;
    }
    p += len;
  }
  return UMO_R_SUCCESS;
}

// Builds values from bytes that scan() accepted.
umocc_sexpr_t *build(const unsigned char *p, const unsigned char *end, bool table);

// Takes p by reference and leaves it just past the value, where the caller's loop finds the next
// entry.
umocc_sexpr_t *build_value(const unsigned char *&p) {
  unsigned char type = p[0];
  uint32_t len = umo::get32(p + 1);
  p += 5;
  umocc_sexpr_t *v;
  if (type == TYPE_BINARY) {
    umocc_region_t r = {const_cast<unsigned char *>(p), const_cast<unsigned char *>(p) + len};
    v = umocc_sexpr_frombinary(&r);
  } else {
    v = build(p, p + len, type == TYPE_TABLE);
  }
  p += len;
  return v;
}

umocc_sexpr_t *build(const unsigned char *p, const unsigned char *end, bool table) {
  umocc_sexpr_t *head = nullptr, *tail = nullptr;
  while (p < end) {
    umocc_sexpr_t *item;
    if (table) {
      size_t klen = *p++;
      // The length came from one byte, so 255 is its maximum and the array has room for the NUL.
      char key[UMOCC_ALIST_MAXKEY + 1];
      std::memcpy(key, p, klen);
      key[klen] = '\0';
      p += klen;
      item = umocc_sexpr_cons(umocc_sexpr_fromstring(key), build_value(p));
    } else {
      item = build_value(p);
    }
    // Appending at a kept tail keeps long lists linear.
    umocc_sexpr_t *cell = umocc_sexpr_cons(item, nullptr);
    if (tail == nullptr)
      head = cell;
    else
      tail->value.as_dottedpair.cdr = cell;
    tail = cell;
  }
  // An empty table still gets its T header, while an empty list is plain NULL; this keeps the two
  // types distinct in the tree.
  return table ? umocc_sexpr_cons(umocc_sexpr_tconst(), head) : head;
}

// The hsha text inside the first entry when that entry is _auth; NULL otherwise.
// The structure has been scanned already. *authend is set past the _auth entry.
const unsigned char *find_mac(const unsigned char *p, const unsigned char *end,
                              const unsigned char **authend) {
  // The scan guarantees that a length byte of 5 is followed by 5 key bytes and a value header, so
  // these reads stay inside the message.
  if (p == end || p[0] != 5 || std::memcmp(p + 1, "_auth", 5) != 0) return nullptr;
  p += 6;
  if (p[0] != TYPE_TABLE) return nullptr;
  uint32_t len = umo::get32(p + 1);
  p += 5;
  const unsigned char *tend = p + len;
  *authend = tend;
  const unsigned char *mac = nullptr;
  while (p < tend) {
    size_t klen = *p++;
    bool hsha = klen == 4 && std::memcmp(p, "hsha", 4) == 0;
    p += klen;
    unsigned char type = p[0];
    uint32_t vlen = umo::get32(p + 1);
    p += 5;
    // The first hsha decides. One of the wrong type or size ends the search with NULL, and later
    // duplicates are ignored.
    if (hsha && mac == nullptr) {
      if (type != TYPE_BINARY || vlen != MACTEXTLEN) return nullptr;
      mac = p;
    }
    p += vlen;
  }
  return mac;
}

// Gives NULL for a missing message, a missing section and a value that is no table alike, so
// callers need one test.
umocc_sexpr_t *section(umocc_sexpr_t *msg, const char *name) {
  umocc_sexpr_t *s = umocc_alist_lookup(msg, name);
  return umocc_alist_alistp(s) ? s : nullptr;
}

}  // namespace

umo_result_t umocc_cc_towire(umocc_sexpr_t *alist, umocc_region_t *target, umocc_region_t *secret) {
  REQUIRE(target != nullptr && target->rend >= target->rstart);
  REQUIRE(secret != nullptr && secret->rend >= secret->rstart);
  if (!umocc_alist_alistp(alist)) return UMOCC_R_BADFORMAT;
  writer w;
  w.base = target->rstart;
  w.size = UMOCC_REGION_SIZE(*target);
  w.put32(UMOCC_CC_VERSION);
  // _auth first, with room for the MAC that covers what follows it.
  w.put8(5);
  w.putmem("_auth", 5);
  w.put8(TYPE_TABLE);
  // Size of the table's content: key length byte, the 4 key bytes, value header and MAC text, 54
  // in all. With 6 bytes of _auth key and a 5-byte header in front, the entry comes to 65.
  w.put32(1 + 4 + 5 + MACTEXTLEN);
  w.put8(4);
  w.putmem("hsha", 4);
  w.put8(TYPE_BINARY);
  w.put32(MACTEXTLEN);
  size_t macpos = w.pos;
  w.putmem("--------------------------------------------", MACTEXTLEN);
  // Version and _auth entry take 4 + 65 bytes, so the signed part starts at offset 69 and the MAC
  // text at 25.
  size_t signedpos = w.pos;
  INSIST(w.full || signedpos == 4 + UMOCC_CC_AUTHLENGTH);
  umo_result_t r = encode_table(w, alist, 1, true);
  if (r != UMO_R_SUCCESS) return r;
  // Tested after the tree's own errors, so a message that cannot be encoded is reported as such
  // even when the target is also too small. It must precede the MAC, whose place may not exist in
  // a short target.
  if (w.full) return UMO_R_NOSPACE;
  compute_mac(secret, w.base + signedpos, w.pos - signedpos, w.base + macpos);
  target->rstart += w.pos;
  return UMO_R_SUCCESS;
}

umo_result_t umocc_cc_fromwire(umocc_region_t *source, umocc_sexpr_t **alistp,
                               umocc_region_t *secret) {
  REQUIRE(source != nullptr && source->rend >= source->rstart);
  REQUIRE(alistp != nullptr && *alistp == nullptr);
  REQUIRE(secret != nullptr && secret->rend >= secret->rstart);
  const unsigned char *p = source->rstart;
  const unsigned char *end = source->rend;
  if (end - p < 4) return UMO_R_UNEXPECTEDEND;
  if (umo::get32(p) != UMOCC_CC_VERSION) return UMOCC_R_BADFORMAT;
  p += 4;
  reader rd{end};
  // Has to run before find_mac() and build(), which trust the lengths they read.
  umo_result_t r = scan(rd, p, end, true, 1);
  if (r != UMO_R_SUCCESS) return r;

  const unsigned char *authend = nullptr;
  const unsigned char *mac = find_mac(p, end, &authend);
  if (mac == nullptr) return UMOCC_R_BADAUTH;
  unsigned char expect[MACTEXTLEN];
  // Covers the bytes after the _auth entry up to the end of the source, as received; the version
  // and _auth itself are outside the MAC.
  compute_mac(secret, authend, size_t(end - authend), expect);
  if (!umo_safe_memequal(expect, mac, MACTEXTLEN)) return UMOCC_R_BADAUTH;

  *alistp = build(p, end, true);
  // Earlier returns leave the source as it was, so the same region can be tried again with another
  // secret.
  source->rstart = source->rend;
  return UMO_R_SUCCESS;
}

umo_result_t umocc_cc_createmessage(uint32_t version, const char *from, const char *to,
                                    uint32_t serial, umocc_time_t now, umocc_time_t expires,
                                    umocc_sexpr_t **alistp) {
  REQUIRE(alistp != nullptr && *alistp == nullptr);
  if (version != UMOCC_CC_VERSION) return UMO_R_NOTIMPLEMENTED;
  umocc_sexpr_t *msg = umocc_alist_create();
  // The define call returns the table now stored in the message, so fields added to ctrl below
  // land in the message.
  umocc_sexpr_t *ctrl = umocc_alist_definesexpr(msg, "_ctrl", umocc_alist_create());
  umocc_alist_definesexpr(msg, "_data", umocc_alist_create());
  umocc_alist_defineuint32(ctrl, "_ser", serial);
  umocc_alist_defineuint32(ctrl, "_tim", now);
  if (expires != 0) umocc_alist_defineuint32(ctrl, "_exp", expires);
  if (from != nullptr) umocc_alist_definestring(ctrl, "_frm", from);
  if (to != nullptr) umocc_alist_definestring(ctrl, "_to", to);
  *alistp = msg;
  return UMO_R_SUCCESS;
}

umo_result_t umocc_cc_createresponse(umocc_sexpr_t *request, umocc_time_t now,
                                     umocc_time_t expires, umocc_sexpr_t **alistp) {
  REQUIRE(alistp != nullptr && *alistp == nullptr);
  umocc_sexpr_t *rctrl = section(request, "_ctrl");
  umocc_sexpr_t *rdata = section(request, "_data");
  if (rctrl == nullptr || rdata == nullptr) return UMOCC_R_BADFORMAT;
  // These point into the request's own atoms, so the request must stay intact until the reply has
  // been filled. Reading them before anything is created also means the early returns have nothing
  // to release.
  char *serial = nullptr, *type = nullptr, *from = nullptr, *to = nullptr;
  if (umocc_cc_lookupstring(rctrl, "_ser", &serial) != UMO_R_SUCCESS) return UMOCC_R_BADFORMAT;
  umo_result_t r = umocc_cc_lookupstring(rdata, "type", &type);
  // A missing type or address is fine and the field is left out of the reply; one that is present
  // but not text stops the reply.
  if (r != UMO_R_SUCCESS && r != UMO_R_NOTFOUND) return r;
  if ((r = umocc_cc_lookupstring(rctrl, "_frm", &from)) != UMO_R_SUCCESS && r != UMO_R_NOTFOUND)
    return r;
  if ((r = umocc_cc_lookupstring(rctrl, "_to", &to)) != UMO_R_SUCCESS && r != UMO_R_NOTFOUND)
    return r;

  umocc_sexpr_t *msg = umocc_alist_create();
  umocc_sexpr_t *ctrl = umocc_alist_definesexpr(msg, "_ctrl", umocc_alist_create());
  umocc_sexpr_t *data = umocc_alist_definesexpr(msg, "_data", umocc_alist_create());
  umocc_alist_definestring(ctrl, "_rpl", "1");
  umocc_alist_definestring(ctrl, "_ser", serial);
  umocc_alist_defineuint32(ctrl, "_tim", now);
  if (expires != 0) umocc_alist_defineuint32(ctrl, "_exp", expires);
  if (to != nullptr) umocc_alist_definestring(ctrl, "_frm", to);
  if (from != nullptr) umocc_alist_definestring(ctrl, "_to", from);
  if (type != nullptr) umocc_alist_definestring(data, "type", type);
  *alistp = msg;
  return UMO_R_SUCCESS;
}

umo_boolean_t umocc_cc_isreply(umocc_sexpr_t *message) {
  char *rpl = nullptr;
  // A message without a _ctrl table passes NULL here, which the lookup reports as not found, so
  // the answer is false.
  return umocc_cc_lookupstring(section(message, "_ctrl"), "_rpl", &rpl) == UMO_R_SUCCESS &&
         std::strcmp(rpl, "1") == 0;
}

umocc_sexpr_t *umocc_cc_definestring(umocc_sexpr_t *alist, const char *key, const char *str) {
  return umocc_alist_definestring(alist, key, str);
}

umocc_sexpr_t *umocc_cc_defineuint32(umocc_sexpr_t *alist, const char *key, uint32_t value) {
  return umocc_alist_defineuint32(alist, key, value);
}

umo_result_t umocc_cc_lookupstring(umocc_sexpr_t *alist, const char *key, char **strp) {
  umocc_sexpr_t *pair = umocc_alist_assq(alist, key);
  if (pair == nullptr) return UMO_R_NOTFOUND;
  umocc_sexpr_t *v = pair->value.as_dottedpair.cdr;
  char *s;
  // Messages built locally hold strings and decoded ones binary atoms; accepting both lets callers
  // read either kind. The returned pointer refers to the atom's storage and is good only as long
  // as that value stays in the tree.
  if (umocc_sexpr_stringp(v)) {
    s = v->value.as_string;
  } else if (umocc_sexpr_binaryp(v)) {
    // A NUL inside would silently cut the text a caller acts on.
    const umocc_region_t &r = v->value.as_region;
    if (std::memchr(r.rstart, '\0', UMOCC_REGION_SIZE(r)) != nullptr) return UMOCC_R_BADFORMAT;
    s = reinterpret_cast<char *>(r.rstart);
  } else {
    return UMOCC_R_BADFORMAT;
  }
  if (strp != nullptr) *strp = s;
  return UMO_R_SUCCESS;
}

umo_result_t umocc_cc_lookupuint32(umocc_sexpr_t *alist, const char *key, uint32_t *uintp) {
  char *s = nullptr;
  umo_result_t r = umocc_cc_lookupstring(alist, key, &s);
  if (r != UMO_R_SUCCESS) return r;
  // Without this test the loop would not run and empty text would read as 0.
  if (*s == '\0') return UMOCC_R_BADFORMAT;
  uint64_t v = 0;
  for (const char *p = s; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return UMOCC_R_BADFORMAT;
    v = v * 10 + uint64_t(*p - '0');
    // Checking after each digit keeps v small enough that the next step cannot overflow 64 bits.
    // For "4294967296", nine digits give 429496729 and the tenth makes 4294967296, one above the
    // limit, so it is refused. Signs and spaces fail the digit test, while leading zeros pass:
    // "007" is 7.
    if (v > UINT32_MAX) return UMOCC_R_BADFORMAT;
  }
  if (uintp != nullptr) *uintp = uint32_t(v);
  return UMO_R_SUCCESS;
}
