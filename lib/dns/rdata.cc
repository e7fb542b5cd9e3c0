// The rdata engine: text, wire, compare, canonical form and the name-related
// queries for every type, driven by the descriptors of rdata_types.cc.
//
// Stored rdata is always uncompressed wire form. Field lists are interpreted here;
// types with code of their own plug in through the same wire reader, so that
// validation, decompression and the location of names inside stored data share
// one reader per format.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <umo/assertions.h>
#include <umo/base32.h>
#include <umo/base64.h>
#include <umo/hex.h>
#include <umo/util.h>

#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/time.h>
#include <dns/ttl.h>

#include "rdata_internal.h"

using namespace dns_rdatadesc;

namespace dns_rdatadesc {

// --- Names in stored form -------------------------------------------------------

unsigned int namelength(const unsigned char *p, unsigned int max) {
  // Steps from length byte to length byte and returns the size of the name including its root
  // byte. For 3 "www" 0 the count goes 0, 4, 5, and 5 is returned. A name takes at least one byte,
  // so 0 is free to mean failure, which includes running out of data before the root label.
  unsigned int n = 0;
  while (n < max) {
    unsigned int c = p[n];
    if (c > DNS_NAME_LABELLEN) return 0;  // pointer or extended label type
    n += c + 1;
    // The limit covers the length bytes and the root byte as well as the label text.
    if (n > DNS_NAME_MAXWIRE) return 0;
    if (c == 0) return n <= max ? n : 0;
  }
  return 0;
}

// Changes ASCII letters only and does not depend on the locale. Whole wire names may be passed
// through it, length bytes included, because a length is at most 63 and 'A' is 65.
static inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c;
}

// --- Wire reader ----------------------------------------------------------------

umo_result_t wirein::raw(unsigned int n) {
  // The basic step of the reader: it checks that n bytes are left and passes them to the sinks.
  // With a target they are appended there; without one they go to whichever of segs, canon and
  // emit is set, and with none set the walk is a pure validity check. The position moves only on
  // success.
  if (n > remaining()) return UMO_R_UNEXPECTEDEND;
  if (target != nullptr) {
    // umo_buffer_putmem gives back no result here, so the room is tested first to turn a full
    // target into an ordinary error.
    if (umo_buffer_availablelength(target) < n) return UMO_R_NOSPACE;
    if (n > 0) umo_buffer_putmem(target, base + pos, n);
  } else if (n > 0) {
    uint16_t off = uint16_t(pos - start);
    if (segs != nullptr) {
      // Neighbouring raw fields are joined into one segment. Three 2-byte fields at the start end
      // up as offset 0, length 6, and a name after them gets a segment of its own at offset 6. A
      // name segment is never extended, so names stay separately addressable.
      if (!segs->empty() && !segs->back().name &&
          segs->back().offset + segs->back().length == off)
        segs->back().length = uint16_t(segs->back().length + n);
      else
        segs->push_back(segment{off, uint16_t(n), false});
    }
    if (canon != nullptr) memcpy(canon + off, base + pos, n);
    if (emit != nullptr) {
      umo_result_t r = emit(emitarg, base + pos, n, false);
      if (r != UMO_R_SUCCESS) return r;
    }
  }
  pos += n;
  return UMO_R_SUCCESS;
}

// Reads one name in either of two ways: straight from the bytes at hand when there is no source
// buffer, or through dns_name_fromwire when the data comes from a message and may be compressed.
umo_result_t wirein::name(bool decompress) {
  if (remaining() == 0) return UMO_R_UNEXPECTEDEND;
  // Without a source the bytes are stored rdata or the decoded generic form, where a compression
  // pointer is not allowed; namelength returns 0 for one, and that becomes a format error.
  if (source == nullptr) {
    unsigned int n = namelength(base + pos, remaining());
    if (n == 0) return DNS_R_FORMATERR;
    if (target != nullptr) {
      // Validated "\#" bytes being copied.
      if (umo_buffer_availablelength(target) < n) return UMO_R_NOSPACE;
      unsigned char *out = umo_buffer_used(target);
      memcpy(out, base + pos, n);
      // Folding runs over the complete wire name, which leaves the length bytes unchanged.
      if ((options & DNS_RDATA_DOWNCASE) != 0)
        for (unsigned int i = 0; i < n; i++) out[i] = fold(out[i]);
      umo_buffer_add(target, n);
    } else {
      uint16_t off = uint16_t(pos - start);
      // A name is recorded even when it directly follows another, so getname can count names by
      // counting these segments.
      if (segs != nullptr) segs->push_back(segment{off, uint16_t(n), true});
      if (canon != nullptr)
        for (unsigned int i = 0; i < n; i++) canon[off + i] = fold(base[pos + i]);
      if (emit != nullptr) {
        umo_result_t r = emit(emitarg, base + pos, n, true);
        if (r != UMO_R_SUCCESS) return r;
      }
    }
    pos += n;
    return UMO_R_SUCCESS;
  }
  // From a message: the name may point back into it.
  source->current = pos;
  unsigned int saved_active = source->active;
  // The buffer's active end is narrowed to the end of this rdata for the call, so that the name is
  // read against this record's limit and not the rest of the message. It is restored below before
  // any result is examined.
  source->active = end;
  unsigned int methods = 0;
  if (dctx != nullptr) {
    // The decompression context is shared with the caller, so its permitted methods are saved, set
    // for this one name according to the type, and put back whatever the outcome.
    methods = dns_decompress_getmethods(dctx);
    dns_decompress_setmethods(dctx, decompress ? DNS_COMPRESS_GLOBAL14 : DNS_COMPRESS_NONE);
  }
  dns_name_t nm;
  dns_name_init(&nm, nullptr);
  umo_result_t result = dns_name_fromwire(&nm, source, dctx,
                                          (options & DNS_RDATA_DOWNCASE) ? DNS_NAME_DOWNCASE : 0,
                                          target);
  if (dctx != nullptr) dns_decompress_setmethods(dctx, methods);
  unsigned int newpos = source->current;
  // The position is put back even on success. The walk keeps its own pos, and dns_rdata_fromwire
  // advances the source once, when the whole rdata has been accepted.
  source->current = pos;
  source->active = saved_active;
  // A pointer in a type that may not use compression is reported as malformed data.
  if (result == DNS_R_DISALLOWED) return DNS_R_FORMATERR;
  if (result != UMO_R_SUCCESS) return result;
  if (newpos > end) return UMO_R_UNEXPECTEDEND;
  pos = newpos;
  return UMO_R_SUCCESS;
}

// --- Type bitmaps ---------------------------------------------------------------

umo_result_t bitmap_check(const unsigned char *p, unsigned int n) {
  // Starting at -1 lets window 0 pass the strictly ascending test below.
  int last = -1;
  unsigned int i = 0;
  while (i < n) {
    if (n - i < 2) return DNS_R_BADBITMAP;
    unsigned int window = p[i], len = p[i + 1];
    i += 2;
    // Windows must ascend without repeats, and a block holds 1 to 32 bytes, 32 bytes being the 256
    // types of one window. An empty window has to be left out rather than written with length 0,
    // so a given set of types has one encoding.
    if (int(window) <= last || len == 0 || len > 32 || len > n - i) return DNS_R_BADBITMAP;
    if (p[i + len - 1] == 0) return DNS_R_BADBITMAP;  // trailing zero octets must go
    last = int(window);
    i += len;
  }
  return UMO_R_SUCCESS;
}

umo_result_t bitmap_totext(textout &t, const unsigned char *p, unsigned int n) {
  bool first = true;
  for (unsigned int i = 0; i + 1 < n;) {
    unsigned int window = p[i], len = p[i + 1];
    i += 2;
    // Bit j counts from the most significant bit of the first byte. In window 1, byte 0 with value
    // 0x40 has j = 1 set and names type 1 * 256 + 1 = 257. The bounds of each block are not tested
    // again here; bitmap_check must have accepted the data.
    for (unsigned int j = 0; j < len * 8; j++) {
      if ((p[i + j / 8] & (0x80 >> (j % 8))) == 0) continue;
      if (!first) {
        umo_result_t r = t.chr(' ');
        if (r != UMO_R_SUCCESS) return r;
      }
      first = false;
      umo_result_t r = dns_rdatatype_totext(dns_rdatatype_t(window * 256 + j), t.target);
      if (r != UMO_R_SUCCESS) return r;
    }
    i += len;
  }
  return UMO_R_SUCCESS;
}

// Reads type words to the end of the line into a 65536-bit map.
static umo_result_t readtypes(textin &t, std::vector<unsigned char> &bits, unsigned int maxtype) {
  // 8192 bytes are 65536 bits, one for each possible type, so duplicates merge and the order of
  // the words does not matter. Type 15 lands in byte 1 with mask 0x01, the same bit order as on
  // the wire. Reading stops at the end of the line, which optword leaves in the lexer.
  bits.assign(8192, 0);
  for (;;) {
    const char *text;
    unsigned int len;
    umo_result_t r = t.optword(&text, &len);
    if (r != UMO_R_SUCCESS) return r;
    if (text == nullptr) return UMO_R_SUCCESS;
    dns_rdatatype_t type;
    umo_textregion_t tr = {(char *)text, len};
    r = dns_rdatatype_fromtext(&type, &tr);
    if (r != UMO_R_SUCCESS) return r;
    if (type > maxtype) return UMO_R_RANGE;
    bits[type / 8] |= (unsigned char)(0x80 >> (type % 8));
  }
}

umo_result_t bitmap_fromtext(textin &t) {
  std::vector<unsigned char> bits;
  umo_result_t r = readtypes(t, bits, 65535);
  if (r != UMO_R_SUCCESS) return r;
  // Each window is a 32-byte slice of the map. Trailing zero bytes are cut and windows without a
  // bit are skipped, which is exactly what bitmap_check demands. Types 1 and 15 together give
  // window 0, length 2, bytes 0x40 0x01.
  for (unsigned int window = 0; window < 256; window++) {
    const unsigned char *w = bits.data() + window * 32;
    int len = 32;
    while (len > 0 && w[len - 1] == 0) len--;
    if (len == 0) continue;
    if ((r = t.put8(uint8_t(window))) != UMO_R_SUCCESS) return r;
    if ((r = t.put8(uint8_t(len))) != UMO_R_SUCCESS) return r;
    if ((r = t.putmem(w, unsigned(len))) != UMO_R_SUCCESS) return r;
  }
  return UMO_R_SUCCESS;
}

// --- Field lists on the wire ------------------------------------------------------

static umo_result_t cstring_wire(wirein &w) {
  // The length byte must exist before it can be looked at; whether the string itself fits is left
  // to raw, which gets the length byte and the text as one run of up to 256 bytes.
  if (w.remaining() < 1) return UMO_R_UNEXPECTEDEND;
  return w.raw(1u + w.peek()[0]);
}

// Walks the descriptor's fields in order and stops at the first error. The kinds that take the
// rest of the data consume all that remains, so they only make sense as the last field of a list,
// unless what follows may be empty.
static umo_result_t fields_wire(const typedesc *d, wirein &w) {
  umo_result_t r = UMO_R_SUCCESS;
  for (unsigned int i = 0; i < d->nfields && r == UMO_R_SUCCESS; i++) {
    switch (d->fields[i].kind) {
      case fk::name:
        r = w.name((d->flags & TF_DECOMPRESS) != 0);
        break;
      case fk::u8:
      case fk::alg:
      case fk::algtext:
        r = w.raw(1);
        break;
      case fk::u16:
      case fk::covered:
      case fk::certtype:
      case fk::tsigerror:
      case fk::octal16:
        r = w.raw(2);
        break;
      case fk::u32:
      case fk::period:
      case fk::time:
      case fk::ipv4:
        r = w.raw(4);
        break;
      case fk::u48:
        r = w.raw(6);
        break;
      case fk::ipv6:
        r = w.raw(16);
        break;
      case fk::cstring:
        r = cstring_wire(w);
        break;
      case fk::cstrings:
        // At least one string is required, though that string may itself be empty: a single 0 byte
        // is valid, no bytes at all are not.
        if (w.remaining() == 0) r = UMO_R_UNEXPECTEDEND;
        while (r == UMO_R_SUCCESS && w.remaining() > 0) r = cstring_wire(w);
        break;
      case fk::optcstring:
        if (w.remaining() > 0) r = cstring_wire(w);
        break;
      case fk::base64:
      case fk::hex:
      case fk::qrest1:
        // These kinds need at least one byte, in contrast to the optional group that follows,
        // where an empty rest is accepted.
        r = w.remaining() == 0 ? UMO_R_UNEXPECTEDEND : w.rest();
        break;
      case fk::optbase64:
      case fk::qrest:
      case fk::raw:
        r = w.rest();
        break;
      case fk::salt:
        r = cstring_wire(w);
        break;
      case fk::hash:
        if (w.remaining() < 1) r = UMO_R_UNEXPECTEDEND;
        else if (w.peek()[0] == 0) r = DNS_R_FORMATERR;
        else r = cstring_wire(w);
        break;
      case fk::bitmap:
        r = bitmap_check(w.peek(), w.remaining());
        if (r == UMO_R_SUCCESS) r = w.rest();
        break;
      case fk::nxtbitmap:
        // Types below 128 only; a set bit 0 would announce another format.
        if (w.remaining() > 16 || (w.remaining() > 0 && (w.peek()[0] & 0x80) != 0))
          r = DNS_R_FORMATERR;
        else
          r = w.rest();
        break;
      case fk::tag: {
        if (w.remaining() < 1) {
          r = UMO_R_UNEXPECTEDEND;
          break;
        }
        // The characters are inspected before raw consumes them, so the full length has to be
        // checked here first. An empty tag is an error, and so is any character that is not a
        // letter or digit.
        unsigned int n = w.peek()[0];
        if (n == 0) {
          r = DNS_R_FORMATERR;
          break;
        }
        if (n + 1 > w.remaining()) {
          r = UMO_R_UNEXPECTEDEND;
          break;
        }
        for (unsigned int j = 1; j <= n; j++)
          if (!isalnum(w.peek()[j])) r = DNS_R_FORMATERR;
        if (r == UMO_R_SUCCESS) r = w.raw(n + 1);
        break;
      }
      case fk::b64len16:
      case fk::optb64len16:
        if (w.remaining() < 2) r = UMO_R_UNEXPECTEDEND;
        else r = w.raw(2u + umo::get16(w.peek()));
        break;
    }
  }
  // Bytes left after the last field make the rdata invalid, so a successful walk means that every
  // byte was accounted for.
  if (r == UMO_R_SUCCESS && w.remaining() > 0) r = DNS_R_EXTRADATA;
  return r;
}

umo_result_t wire_walk(const typedesc *d, wirein &w) {
  // Types with TF_ZEROOK accept empty rdata without looking at their fields, which would otherwise
  // fail for want of data. Special types get the same check for leftover bytes as field lists do.
  if ((d->flags & TF_ZEROOK) != 0 && w.remaining() == 0) return UMO_R_SUCCESS;
  if (d->special != nullptr) {
    umo_result_t r = d->special->wire(w);
    if (r == UMO_R_SUCCESS && w.remaining() > 0) r = DNS_R_EXTRADATA;
    return r;
  }
  return fields_wire(d, w);
}

// A reader over plain bytes with no source and no sink. As it stands it only validates; callers
// turn it into a copier, a canonicalizer or an emitter by setting target, canon or emit.
static wirein scanner(const unsigned char *data, unsigned int length) {
  wirein w{};
  w.base = data;
  w.pos = 0;
  w.end = length;
  w.start = 0;
  return w;
}

// Splits stored rdata into runs of raw bytes and names. Without a descriptor the data is one raw
// run, or no run when empty. On false, out may hold the segments found before the error and must
// not be used.
bool segments(const typedesc *d, const unsigned char *data, unsigned int length,
              std::vector<segment> &out) {
  out.clear();
  if (d == nullptr) {
    if (length > 0) out.push_back(segment{0, uint16_t(length), false});
    return true;
  }
  wirein w = scanner(data, length);
  w.segs = &out;
  return wire_walk(d, w) == UMO_R_SUCCESS;
}

// --- Text reader ----------------------------------------------------------------

umo_result_t textin::token(umo_token_t *tok, umo_tokentype_t expect, bool eol) {
  return umo_lex_getmastertoken(lexer, tok, expect, eol ? UMO_TRUE : UMO_FALSE);
}

umo_result_t textin::word(const char **textp, unsigned int *lenp) {
  umo_token_t tok;
  umo_result_t r = token(&tok, umo_tokentype_string, false);
  if (r != UMO_R_SUCCESS) return r;
  *textp = tok.value.as_textregion.base;
  *lenp = tok.value.as_textregion.length;
  return UMO_R_SUCCESS;
}

// Like word, but the end of the line is an acceptable answer, given as a null text. The end token
// goes back to the lexer so that later fields and the final check in dns_rdata_fromtext meet it
// again.
umo_result_t textin::optword(const char **textp, unsigned int *lenp) {
  umo_token_t tok;
  umo_result_t r = token(&tok, umo_tokentype_string, true);
  if (r != UMO_R_SUCCESS) return r;
  if (tok.type == umo_tokentype_eol || tok.type == umo_tokentype_eof) {
    umo_lex_ungettoken(lexer, &tok);
    *textp = nullptr;
    *lenp = 0;
    return UMO_R_SUCCESS;
  }
  *textp = tok.value.as_textregion.base;
  *lenp = tok.value.as_textregion.length;
  return UMO_R_SUCCESS;
}

umo_result_t textin::number(uint32_t *valuep, uint32_t max) {
  umo_token_t tok;
  umo_result_t r = token(&tok, umo_tokentype_number, false);
  if (r != UMO_R_SUCCESS) return r;
  if (tok.value.as_ulong > max) return UMO_R_RANGE;
  *valuep = uint32_t(tok.value.as_ulong);
  return UMO_R_SUCCESS;
}

// Parses the next word as a name and writes its wire form straight into the target. A relative
// word is completed with origin; if the result is still relative, for lack of an origin, the bytes
// already written are dropped by the reset in dns_rdata_fromtext.
umo_result_t textin::name() {
  const char *text;
  unsigned int len;
  umo_result_t r = word(&text, &len);
  if (r != UMO_R_SUCCESS) return r;
  umo_buffer_t b;
  umo_buffer_init(&b, (void *)text, len);
  umo_buffer_add(&b, len);
  dns_name_t nm;
  dns_name_init(&nm, nullptr);
  r = dns_name_fromtext(&nm, &b, origin,
                        (options & DNS_RDATA_DOWNCASE) ? DNS_NAME_DOWNCASE : 0, target);
  if (r != UMO_R_SUCCESS) return r;
  // Stored rdata never holds relative names.
  if (!dns_name_isabsolute(&nm)) return DNS_R_SYNTAX;
  return UMO_R_SUCCESS;
}

// Turns master file escapes into bytes: a backslash and three digits give the byte with that
// decimal value, and a backslash before another character gives that character. \065 becomes 0 *
// 100 + 6 * 10 + 5 = 65, the letter A, while \300 is refused as it exceeds 255.
umo_result_t decode_escapes(const char *text, unsigned int length,
                            std::vector<unsigned char> &out) {
  out.clear();
  for (unsigned int i = 0; i < length; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= length) return DNS_R_SYNTAX;
    c = (unsigned char)text[i];
    if (isdigit(c)) {
      // i stands on the first digit and two more must follow, so "\06" at the end of the text is a
      // syntax error and not a shorter number.
      if (i + 2 >= length) return DNS_R_SYNTAX;
      if (!isdigit((unsigned char)text[i + 1]) || !isdigit((unsigned char)text[i + 2]))
        return DNS_R_SYNTAX;
      unsigned int v = (c - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
      if (v > 255) return DNS_R_SYNTAX;
      out.push_back((unsigned char)v);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return UMO_R_SUCCESS;
}

umo_result_t textin::cstring(const char *text, unsigned int length) {
  std::vector<unsigned char> s;
  umo_result_t r = decode_escapes(text, length, s);
  if (r != UMO_R_SUCCESS) return r;
  // The limit applies to the decoded size, which has to fit the one length byte; the escaped text
  // may be up to four times as long.
  if (s.size() > 255) return DNS_R_TEXTTOOLONG;
  if ((r = put8(uint8_t(s.size()))) != UMO_R_SUCCESS) return r;
  return putmem(s.data(), unsigned(s.size()));
}

// Joins the remaining words of the line without separators, so that long hex or base64 data may be
// split by blanks. The count lets a caller tell an absent value from a present one.
umo_result_t textin::restwords(std::vector<char> &out, unsigned int *countp) {
  out.clear();
  unsigned int count = 0;
  for (;;) {
    const char *text;
    unsigned int len;
    umo_result_t r = optword(&text, &len);
    if (r != UMO_R_SUCCESS) return r;
    if (text == nullptr) break;
    out.insert(out.end(), text, text + len);
    count++;
  }
  // The decoders take a C string, so the terminator is part of the vector, and its size is one
  // more than the text. Even with no words the vector is not empty.
  out.push_back('\0');
  *countp = count;
  return UMO_R_SUCCESS;
}

umo_result_t textin::put8(uint8_t v) { return umo_buffer_putuint8c(target, v); }
umo_result_t textin::put16(uint16_t v) { return umo_buffer_putuint16c(target, v); }
umo_result_t textin::put32(uint32_t v) { return umo_buffer_putuint32c(target, v); }
umo_result_t textin::putmem(const unsigned char *p, unsigned int n) {
  // An empty vector may have a null data pointer, so nothing is passed on for a zero length.
  if (n == 0) return UMO_R_SUCCESS;
  return umo_buffer_putmemc(target, p, n);
}

// --- Text writer ----------------------------------------------------------------

umo_result_t textout::mem(const char *s, unsigned int n) {
  if (n == 0) return UMO_R_SUCCESS;
  return umo_buffer_putmemc(target, (const unsigned char *)s, n);
}
umo_result_t textout::str(const char *s) { return mem(s, unsigned(strlen(s))); }
umo_result_t textout::chr(char c) { return umo_buffer_putuint8c(target, uint8_t(c)); }
umo_result_t textout::number(unsigned long long v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%llu", v);
  return str(buf);
}

umo_result_t textout::name(const unsigned char *wire, unsigned int length) {
  dns_name_t nm;
  dns_name_init(&nm, nullptr);
  umo_region_t r = {(unsigned char *)wire, length};
  dns_name_fromregion(&nm, &r);
  // Relative to the root would only drop the final dot: such names stay absolute.
  if (origin != nullptr && dns_name_countlabels(origin) > 1 && dns_name_issubdomain(&nm, origin)) {
    unsigned int labels = dns_name_countlabels(&nm), olabels = dns_name_countlabels(origin);
    if (labels == olabels) return chr('@');
    dns_name_t prefix;
    dns_name_init(&prefix, nullptr);
    dns_name_getlabelsequence(&nm, 0, labels - olabels, &prefix);
    return dns_name_totext(&prefix, false, target);
  }
  return dns_name_totext(&nm, false, target);
}

// Writes a string that decode_escapes can read back: quotes and backslashes get a backslash, and
// bytes outside printable ASCII become three decimal digits, so 7 is written as \007. The fixed
// width matters, since a following digit would otherwise be read as part of the number.
umo_result_t textout::quoted(const unsigned char *p, unsigned int n) {
  umo_result_t r = chr('"');
  for (unsigned int i = 0; i < n && r == UMO_R_SUCCESS; i++) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      char e[2] = {'\\', char(c)};
      r = mem(e, 2);
    } else if (c < 0x20 || c >= 0x7f) {
      char e[5];
      snprintf(e, sizeof(e), "\\%03u", c);
      r = mem(e, 4);
    } else {
      r = chr(char(c));
    }
  }
  if (r == UMO_R_SUCCESS) r = chr('"');
  return r;
}

umo_result_t textout::base64(const unsigned char *p, unsigned int n) {
  umo_region_t r = {(unsigned char *)p, n};
  // Width 0 means one unbroken run, which the encoder is told by -1. Otherwise the pieces are
  // separated by the line break in multiline output and by a blank on a single line.
  if (width == 0) return umo_base64_totext(&r, -1, nullptr, target);
  return umo_base64_totext(&r, int(width), multiline ? linebreak : " ", target);
}

umo_result_t textout::hex(const unsigned char *p, unsigned int n) {
  umo_region_t r = {(unsigned char *)p, n};
  if (width == 0) return umo_hex_totext(&r, -1, nullptr, target);
  return umo_hex_totext(&r, int(width), multiline ? linebreak : " ", target);
}

}  // namespace dns_rdatadesc

namespace {

// Returns from the enclosing function on the first failure. It frees nothing and does not take
// back output already written; the exported functions reset the target themselves.
#define CHECK(x)                                  \
  do {                                            \
    umo_result_t _r = (x);                        \
    if (_r != UMO_R_SUCCESS) return _r;           \
  } while (0)

// --- Field lists from text --------------------------------------------------------

bool alldigits(const char *s, unsigned int n) {
  if (n == 0) return false;
  for (unsigned int i = 0; i < n; i++)
    if (!isdigit((unsigned char)s[i])) return false;
  return true;
}

// Decodes into a scratch vector rather than the target, because the size has to be known before a
// length byte can be written or a stated length compared. Running out of the maxlen bytes means
// the value is too long for its field, so it is reported as a range error and not as lack of
// space.
umo_result_t decode_into(textin &t, const char *text, umo_result_t (*dec)(const char *, umo_buffer_t *),
                         unsigned int maxlen, std::vector<unsigned char> &out) {
  out.assign(maxlen, 0);
  umo_buffer_t b;
  umo_buffer_init(&b, out.data(), maxlen);
  umo_result_t r = dec(text, &b);
  if (r == UMO_R_NOSPACE) return UMO_R_RANGE;
  if (r != UMO_R_SUCCESS) return r;
  out.resize(umo_buffer_usedlength(&b));
  return UMO_R_SUCCESS;
}

// Parses one field and appends its wire form; dns_rdata_fromtext calls it in field order. Numeric
// kinds are range checked before they are narrowed to their wire width.
umo_result_t field_fromtext(textin &t, const typedesc *d, const fielddesc &f) {
  const char *text;
  unsigned int len;
  uint32_t v;
  switch (f.kind) {
    case fk::name:
      return t.name();
    case fk::u8:
      CHECK(t.number(&v, 0xff));
      return t.put8(uint8_t(v));
    case fk::u16:
      CHECK(t.number(&v, 0xffff));
      return t.put16(uint16_t(v));
    case fk::u32:
      CHECK(t.number(&v, 0xffffffffu));
      return t.put32(v);
    case fk::u48: {
      CHECK(t.word(&text, &len));
      // 2^48 - 1 is 281474976710655, which has 15 digits. The limit keeps strtoull far from
      // overflow, and the comparison below settles the exact bound.
      if (!alldigits(text, len) || len > 15) return DNS_R_SYNTAX;
      unsigned long long x = strtoull(text, nullptr, 10);
      if (x > 0xffffffffffffull) return UMO_R_RANGE;
      // Six bytes are written as the high 16 bits and then the low 32, and field_totext joins them
      // the same way.
      CHECK(t.put16(uint16_t(x >> 32)));
      return t.put32(uint32_t(x));
    }
    case fk::period: {
      CHECK(t.word(&text, &len));
      umo_textregion_t tr = {(char *)text, len};
      CHECK(dns_counter_fromtext(&tr, &v));
      return t.put32(v);
    }
    case fk::time: {
      CHECK(t.word(&text, &len));
      // The number of digits decides the meaning: exactly 14 are a calendar time, up to 10 are
      // plain seconds. 11 to 13 digits fit neither form and are a syntax error.
      if (len == 14 && alldigits(text, len)) {
        CHECK(dns_time32_fromtext(text, &v));
      } else if (alldigits(text, len) && len <= 10) {
        unsigned long long x = strtoull(text, nullptr, 10);
        if (x > 0xffffffffull) return UMO_R_RANGE;
        v = uint32_t(x);
      } else {
        return DNS_R_SYNTAX;
      }
      return t.put32(v);
    }
    case fk::covered: {
      CHECK(t.word(&text, &len));
      dns_rdatatype_t type;
      umo_textregion_t tr = {(char *)text, len};
      CHECK(dns_rdatatype_fromtext(&type, &tr));
      return t.put16(type);
    }
    case fk::alg:
    case fk::algtext: {
      CHECK(t.word(&text, &len));
      dns_secalg_t alg;
      umo_textregion_t tr = {(char *)text, len};
      CHECK(dns_secalg_fromtext(&alg, &tr));
      return t.put8(alg);
    }
    case fk::certtype: {
      CHECK(t.word(&text, &len));
      dns_cert_t c;
      umo_textregion_t tr = {(char *)text, len};
      CHECK(dns_cert_fromtext(&c, &tr));
      return t.put16(c);
    }
    case fk::tsigerror: {
      CHECK(t.word(&text, &len));
      dns_rcode_t c;
      umo_textregion_t tr = {(char *)text, len};
      CHECK(dns_tsigrcode_fromtext(&c, &tr));
      return t.put16(c);
    }
    case fk::octal16: {
      umo_token_t tok;
      CHECK(umo_lex_getoctaltoken(t.lexer, &tok, UMO_FALSE));
      if (tok.value.as_ulong > 0xffff) return UMO_R_RANGE;
      return t.put16(uint16_t(tok.value.as_ulong));
    }
    case fk::ipv4: {
      CHECK(t.word(&text, &len));
      unsigned char a[4];
      if (inet_pton(AF_INET, text, a) != 1) return DNS_R_BADDOTTEDQUAD;
      return t.putmem(a, 4);
    }
    case fk::ipv6: {
      CHECK(t.word(&text, &len));
      unsigned char a[16];
      if (inet_pton(AF_INET6, text, a) != 1) return DNS_R_BADAAAA;
      return t.putmem(a, 16);
    }
    case fk::cstring: {
      umo_token_t tok;
      CHECK(t.token(&tok, umo_tokentype_qstring, false));
      return t.cstring(tok.value.as_textregion.base, tok.value.as_textregion.length);
    }
    case fk::cstrings: {
      umo_token_t tok;
      CHECK(t.token(&tok, umo_tokentype_qstring, false));
      for (;;) {
        CHECK(t.cstring(tok.value.as_textregion.base, tok.value.as_textregion.length));
        // The first string is mandatory, the later ones are read until the end of the line, and
        // the end token is given back for the check that nothing follows.
        CHECK(t.token(&tok, umo_tokentype_qstring, true));
        if (tok.type == umo_tokentype_eol || tok.type == umo_tokentype_eof) {
          umo_lex_ungettoken(t.lexer, &tok);
          return UMO_R_SUCCESS;
        }
      }
    }
    case fk::optcstring: {
      umo_token_t tok;
      CHECK(t.token(&tok, umo_tokentype_qstring, true));
      if (tok.type == umo_tokentype_eol || tok.type == umo_tokentype_eof) {
        umo_lex_ungettoken(t.lexer, &tok);
        return UMO_R_SUCCESS;
      }
      return t.cstring(tok.value.as_textregion.base, tok.value.as_textregion.length);
    }
    case fk::base64:
    case fk::optbase64:
    case fk::hex: {
      std::vector<char> words;
      unsigned int count;
      // Required data must supply its first word, read in the mode that does not accept an end of
      // line. Optional data may have no word at all and then writes nothing.
      if (f.kind != fk::optbase64) {
        // At least one word: a missing one is reported at its place.
        CHECK(t.word(&text, &len));
        words.assign(text, text + len);
        std::vector<char> more;
        CHECK(t.restwords(more, &count));
        words.insert(words.end(), more.begin(), more.end());
      } else {
        CHECK(t.restwords(words, &count));
        if (count == 0) return UMO_R_SUCCESS;
      }
      if (words.back() != '\0') words.push_back('\0');
      // The size is noted so that words which decode to no bytes can be detected; a required field
      // would otherwise be stored empty, which fields_wire refuses.
      unsigned int before = umo_buffer_usedlength(t.target);
      umo_result_t r = f.kind == fk::hex ? umo_hex_decodestring(words.data(), t.target)
                                         : umo_base64_decodestring(words.data(), t.target);
      if (r != UMO_R_SUCCESS) return r;
      if (f.kind != fk::optbase64 && umo_buffer_usedlength(t.target) == before)
        return UMO_R_UNEXPECTEDEND;
      return UMO_R_SUCCESS;
    }
    case fk::salt: {
      CHECK(t.word(&text, &len));
      // A lone dash is the text of an empty salt and is stored as a single zero length byte.
      // field_totext writes the dash back for it.
      if (len == 1 && text[0] == '-') return t.put8(0);
      std::vector<unsigned char> s;
      CHECK(decode_into(t, text, umo_hex_decodestring, 255, s));
      CHECK(t.put8(uint8_t(s.size())));
      return t.putmem(s.data(), unsigned(s.size()));
    }
    case fk::hash: {
      CHECK(t.word(&text, &len));
      std::vector<unsigned char> s;
      CHECK(decode_into(t, text, umo_base32hex_decodestring, 255, s));
      // An empty hash is not valid on the wire either, so it is refused before its length byte is
      // written.
      if (s.empty()) return DNS_R_SYNTAX;
      CHECK(t.put8(uint8_t(s.size())));
      return t.putmem(s.data(), unsigned(s.size()));
    }
    case fk::bitmap:
      return bitmap_fromtext(t);
    case fk::nxtbitmap: {
      std::vector<unsigned char> bits;
      // The older bitmap has no windows: up to 16 bytes cover types 0 to 127, and a larger type is
      // a range error. Trailing zero bytes are dropped, so type 15 alone gives the two bytes 0x00
      // 0x01.
      CHECK(readtypes(t, bits, 127));
      int n = 16;
      while (n > 0 && bits[n - 1] == 0) n--;
      return t.putmem(bits.data(), unsigned(n));
    }
    case fk::qrest:
    case fk::qrest1: {
      umo_token_t tok;
      CHECK(t.token(&tok, umo_tokentype_qstring, false));
      std::vector<unsigned char> s;
      CHECK(decode_escapes(tok.value.as_textregion.base, tok.value.as_textregion.length, s));
      // qrest1 differs from qrest only in demanding at least one byte. Neither has a length byte,
      // as the data runs to the end of the rdata.
      if (f.kind == fk::qrest1 && s.empty()) return DNS_R_SYNTAX;
      return t.putmem(s.data(), unsigned(s.size()));
    }
    case fk::tag: {
      CHECK(t.word(&text, &len));
      if (len == 0 || len > 255) return DNS_R_SYNTAX;
      for (unsigned int i = 0; i < len; i++)
        if (!isalnum((unsigned char)text[i])) return DNS_R_SYNTAX;
      CHECK(t.put8(uint8_t(len)));
      return t.putmem((const unsigned char *)text, len);
    }
    case fk::b64len16: {
      CHECK(t.number(&v, 0xffff));
      CHECK(t.put16(uint16_t(v)));
      // A zero length stands alone; no base64 word is expected after it.
      if (v == 0) return UMO_R_SUCCESS;
      CHECK(t.word(&text, &len));
      unsigned int before = umo_buffer_usedlength(t.target);
      CHECK(umo_base64_decodestring(text, t.target));
      // The stated length must agree with what was decoded: "3 AAAA" passes because four base64
      // characters give three bytes, and "4 AAAA" is a syntax error.
      if (umo_buffer_usedlength(t.target) - before != v) return DNS_R_SYNTAX;
      return UMO_R_SUCCESS;
    }
    case fk::optb64len16: {
      CHECK(t.optword(&text, &len));
      // The decoded size is not known yet, so two zero bytes hold its place and are overwritten
      // afterwards. If the line ends here, those zeros are already the right encoding of an absent
      // value.
      unsigned int lenpos = umo_buffer_usedlength(t.target);
      CHECK(t.put16(0));
      if (text == nullptr) return UMO_R_SUCCESS;
      CHECK(umo_base64_decodestring(text, t.target));
      // The 2 removes the length field itself from the count. The offset is used instead of a
      // saved pointer, and the position is resolved against the buffer's base only when the length
      // is written.
      unsigned int n = umo_buffer_usedlength(t.target) - lenpos - 2;
      umo::put16(umo_buffer_base(t.target) + lenpos, uint16_t(n));
      return UMO_R_SUCCESS;
    }
    case fk::raw:
      return DNS_R_SYNTAX;
  }
  (void)d;
  return DNS_R_SYNTAX;
}

// --- Field lists to text ----------------------------------------------------------

// Whether a field prints nothing (absent optional parts).
bool field_absent(const fielddesc &f, const unsigned char *p, unsigned int left) {
  // An absent optional value shows either as no bytes left or, for the kind with a length field,
  // as a length of 0. In the second case two bytes are still present and must be stepped over by
  // the caller.
  switch (f.kind) {
    case fk::optcstring:
    case fk::optbase64:
    case fk::bitmap:
    case fk::nxtbitmap:
      return left == 0;
    case fk::optb64len16:
      return left >= 2 && umo::get16(p) == 0;
    default:
      return false;
  }
}

// Prints one field and reports through usedp how many bytes it took, so that fields_totext can
// find the next one. It reads p without testing left for the fixed sizes, so the rdata must
// already have passed wire_walk.
umo_result_t field_totext(textout &t, const fielddesc &f, const unsigned char *p,
                          unsigned int left, unsigned int *usedp, bool comment) {
  unsigned int n = 0;
  umo_result_t r = UMO_R_SUCCESS;
  switch (f.kind) {
    case fk::name:
      n = namelength(p, left);
      r = t.name(p, n);
      break;
    case fk::u8:
    case fk::alg:
      n = 1;
      r = t.number(p[0]);
      break;
    case fk::algtext:
      n = 1;
      r = dns_secalg_totext(p[0], t.target);
      break;
    case fk::u16:
      n = 2;
      r = t.number(umo::get16(p));
      break;
    case fk::covered:
      n = 2;
      r = dns_rdatatype_totext(umo::get16(p), t.target);
      break;
    case fk::certtype:
      n = 2;
      r = dns_cert_totext(umo::get16(p), t.target);
      break;
    case fk::tsigerror:
      n = 2;
      r = dns_tsigrcode_totext(umo::get16(p), t.target);
      break;
    case fk::octal16: {
      n = 2;
      char buf[16];
      snprintf(buf, sizeof(buf), "%o", umo::get16(p));
      r = t.str(buf);
      break;
    }
    case fk::u32:
    case fk::period: {
      n = 4;
      uint32_t v = umo::get32(p);
      // With comments on, a labelled number is padded to ten columns and followed by a semicolon
      // and its label; a period gets its readable form in parentheses too. The semicolon turns the
      // rest of the line into a comment, which is why fields_totext takes care over where the
      // closing parenthesis goes.
      if (!comment || f.label == nullptr) {
        r = t.number(v);
        break;
      }
      char buf[32];
      int len = snprintf(buf, sizeof(buf), "%-10u ; %s", v, f.label);
      r = t.mem(buf, unsigned(len));
      if (r == UMO_R_SUCCESS && f.kind == fk::period) {
        r = t.str(" (");
        if (r == UMO_R_SUCCESS) r = dns_ttl_totext(v, true, t.target);
        if (r == UMO_R_SUCCESS) r = t.chr(')');
      }
      break;
    }
    case fk::time:
      n = 4;
      r = dns_time32_totext(umo::get32(p), t.target);
      break;
    case fk::u48: {
      n = 6;
      unsigned long long v = (unsigned long long)umo::get16(p) << 32 | umo::get32(p + 2);
      r = t.number(v);
      break;
    }
    case fk::ipv4:
    case fk::ipv6: {
      n = f.kind == fk::ipv4 ? 4 : 16;
      char buf[64];
      inet_ntop(n == 4 ? AF_INET : AF_INET6, p, buf, sizeof(buf));
      r = t.str(buf);
      break;
    }
    case fk::cstring:
    case fk::optcstring:
      n = 1u + p[0];
      r = t.quoted(p + 1, p[0]);
      break;
    case fk::cstrings:
      while (n < left && r == UMO_R_SUCCESS) {
        if (n > 0) r = t.chr(' ');
        // p[n] is the length of the current string and its text starts one byte later. A blank
        // goes before every string but the first.
        if (r == UMO_R_SUCCESS) r = t.quoted(p + n + 1, p[n]);
        n += 1u + p[n];
      }
      break;
    case fk::base64:
    case fk::optbase64:
      n = left;
      r = t.base64(p, n);
      break;
    case fk::hex:
      n = left;
      r = t.hex(p, n);
      break;
    case fk::salt:
      n = 1u + p[0];
      // An empty salt would print nothing and the fields after it would shift when read back, so
      // it is shown as a dash.
      r = p[0] == 0 ? t.chr('-') : t.hex(p + 1, p[0]);
      break;
    case fk::hash: {
      n = 1u + p[0];
      umo_region_t reg = {(unsigned char *)p + 1, p[0]};
      r = umo_base32hex_totext(&reg, -1, nullptr, t.target);
      break;
    }
    case fk::bitmap:
      n = left;
      r = bitmap_totext(t, p, n);
      break;
    case fk::nxtbitmap: {
      n = left;
      bool first = true;
      // Here the bit number is the type itself, as there are no windows: 0x40 in the first byte is
      // i = 1.
      for (unsigned int i = 0; i < n * 8 && r == UMO_R_SUCCESS; i++) {
        if ((p[i / 8] & (0x80 >> (i % 8))) == 0) continue;
        if (!first) r = t.chr(' ');
        first = false;
        if (r == UMO_R_SUCCESS) r = dns_rdatatype_totext(dns_rdatatype_t(i), t.target);
      }
      break;
    }
    case fk::qrest:
    case fk::qrest1:
      n = left;
      r = t.quoted(p, n);
      break;
    case fk::tag:
      n = 1u + p[0];
      r = t.mem((const char *)p + 1, p[0]);
      break;
    case fk::b64len16: {
      unsigned int len = umo::get16(p);
      n = 2 + len;
      r = t.number(len);
      if (r == UMO_R_SUCCESS && len > 0) {
        r = t.chr(' ');
        if (r == UMO_R_SUCCESS) r = t.base64(p + 2, len);
      }
      break;
    }
    case fk::optb64len16: {
      unsigned int len = umo::get16(p);
      n = 2 + len;
      r = t.base64(p + 2, len);
      break;
    }
    case fk::raw:
      n = left;
      break;
  }
  *usedp = n;
  return r;
}

// Wire length of a field of stored (valid) rdata.
unsigned int fieldlen(const fielddesc &f, const unsigned char *p, unsigned int left) {
  // Must agree with the sizes that fields_wire accepts and field_totext reports. Here the lengths
  // are needed ahead of printing, to look for absent fields.
  switch (f.kind) {
    case fk::name:
      return namelength(p, left);
    case fk::u8:
    case fk::alg:
    case fk::algtext:
      return 1;
    case fk::u16:
    case fk::covered:
    case fk::certtype:
    case fk::tsigerror:
    case fk::octal16:
      return 2;
    case fk::u32:
    case fk::period:
    case fk::time:
    case fk::ipv4:
      return 4;
    case fk::u48:
      return 6;
    case fk::ipv6:
      return 16;
    case fk::optcstring:
      // With no bytes left there is no length byte to read; otherwise the field is an ordinary
      // length-prefixed string.
      if (left == 0) return 0;
      [[fallthrough]];
    case fk::cstring:
    case fk::salt:
    case fk::hash:
    case fk::tag:
      return 1u + p[0];
    case fk::b64len16:
    case fk::optb64len16:
      return 2u + umo::get16(p);
    default:
      return left;  // the rest kinds
  }
}

// Writes the type-independent form, the byte count followed by hex digits, which generic_fromtext
// reads. Empty data is just \# 0. In multiline output the digits are put in parentheses, since a
// line break would otherwise end the record.
umo_result_t generic_totext(textout &t, const unsigned char *data, unsigned int length) {
  CHECK(t.str("\\# "));
  CHECK(t.number(length));
  if (length == 0) return UMO_R_SUCCESS;
  bool parens = t.multiline;
  CHECK(t.str(parens ? " (" : " "));
  if (parens) CHECK(t.str(t.linebreak));
  CHECK(t.hex(data, length));
  if (parens) CHECK(t.str(" )"));
  return UMO_R_SUCCESS;
}

// RFC 4034 appendix B (with the RSA/MD5 special case).
unsigned int keytag(const unsigned char *p, unsigned int n) {
  // For this algorithm the tag is taken from the tail of the key: of the last three bytes, the
  // first two form the number.
  if (n >= 4 && p[3] == DNS_KEYALG_RSAMD5)
    return n >= 3 ? (unsigned(p[n - 3]) << 8 | p[n - 2]) : 0;
  uint32_t ac = 0;
  // Sums the data as big-endian 16-bit words; an odd last byte counts as the high half of a word.
  // The carries are then folded in once. For the bytes 01 01 03 08 the sum is 0x0101 + 0x0308 =
  // 0x0409, so the tag is 1033.
  for (unsigned int i = 0; i < n; i++) ac += (i & 1) ? p[i] : uint32_t(p[i]) << 8;
  ac += (ac >> 16) & 0xffff;
  return ac & 0xffff;
}

bool iskeytype(dns_rdatatype_t type) {
  return type == dns_rdatatype_dnskey || type == dns_rdatatype_key || type == 60;
}

// Prints a field list in two passes: the first only measures the fields and decides whether the
// normal form can express the data, the second writes them with separators, line breaks and
// comments. Deciding first matters because the generic form must not follow half-written fields.
umo_result_t fields_totext(textout &t, const typedesc *d, const unsigned char *data,
                           unsigned int length, dns_rdatatype_t type) {
  bool comments = t.multiline && (t.flags & 0x4u) != 0;  // per-record comments
  bool inparens = false, lastcomment = false, first = true;
  unsigned int pos = 0;
  // An optional field left out before one that is present (a TKEY with other
  // data but no key) cannot be written in the type's own form.
  bool absent = false;
  for (unsigned int i = 0, p = 0; i < d->nfields && p <= length; i++) {
    bool a = field_absent(d->fields[i], data + p, length - p);
    // A present field after an absent one would be read back as the absent one, since text has no
    // marker for the gap.
    if (!a && absent) return generic_totext(t, data, length);
    absent = absent || a;
    p += fieldlen(d->fields[i], data + p, length - p);
  }
  for (unsigned int i = 0; i < d->nfields; i++) {
    const fielddesc &f = d->fields[i];
    if (field_absent(f, data + pos, length - pos)) {
      // The zero length field prints nothing but still occupies two bytes, which the next field's
      // position has to allow for. The other absent kinds have no bytes left.
      if (f.kind == fk::optb64len16) pos += 2;
      continue;
    }
    // The parenthesis is opened at the first field marked for a break, so fields before it stay on
    // the first line. Later marked fields only start a new line.
    if (t.multiline && (d->flags & TF_PARENS) && (f.flags & FF_BREAK)) {
      if (!inparens) {
        CHECK(t.str(first ? "(" : " ("));
        inparens = true;
      }
      CHECK(t.str(t.linebreak));
    } else if (!first) {
      CHECK(t.chr(' '));
    }
    first = false;
    unsigned int used;
    CHECK(field_totext(t, f, data + pos, length - pos, &used, comments));
    lastcomment = comments && f.label != nullptr;
    pos += used;
  }
  if (inparens) {
    // After a field with a comment the closing parenthesis needs a line of its own, or it would be
    // part of the comment and the record would never close.
    if (lastcomment) {
      CHECK(t.str(t.linebreak));
      CHECK(t.chr(')'));
    } else {
      CHECK(t.str(" )"));
    }
  }
  // The summary follows the closing parenthesis as a trailing comment, so it does not alter how
  // the record reads back. Four bytes are needed because the algorithm number is taken from
  // data[3].
  if (t.multiline && (t.flags & DNS_STYLEFLAG_KEYCOMMENT) && iskeytype(type) && length >= 4) {
    uint16_t flags = umo::get16(data);
    char alg[DNS_SECALG_FORMATSIZE];
    dns_secalg_format(data[3], alg, sizeof(alg));
    char buf[128];
    snprintf(buf, sizeof(buf), " ; %s%s; alg = %s ; key id = %u",
             (flags & DNS_KEYFLAG_KSK) ? "KSK" : "ZSK",
             (flags & DNS_KEYFLAG_REVOKE) ? "; revoked" : "", alg, keytag(data, length));
    CHECK(t.str(buf));
  }
  return UMO_R_SUCCESS;
}

// --- Generic (RFC 3597) form ------------------------------------------------------

umo_result_t generic_fromtext(textin &t, const typedesc *d) {
  // Reads the form after \#: a byte count and then hex digits in any number of words. The count
  // must match exactly, so "2 0A" is a syntax error, and with a count of 0 no digits need follow.
  uint32_t len;
  CHECK(t.number(&len, 0xffff));
  std::vector<char> words;
  unsigned int count;
  CHECK(t.restwords(words, &count));
  std::vector<unsigned char> bytes;
  if (count > 0) CHECK(decode_into(t, words.data(), umo_hex_decodestring, 65535, bytes));
  if (bytes.size() != len) return DNS_R_SYNTAX;
  if (d == nullptr) return t.putmem(bytes.data(), len);
  // Known types: the bytes must be valid rdata of the type.
  wirein w = scanner(bytes.data(), len);
  // Walking with a target validates and copies in one step. There is no source buffer, so
  // compression pointers are refused, and the options still apply, which lets DNS_RDATA_DOWNCASE
  // lowercase the names inside.
  w.target = t.target;
  w.options = t.options;
  return wire_walk(d, w);
}

// --- Canonical copies -------------------------------------------------------------

// The canonical form of stored rdata into out (same length); false when the data
// cannot be walked.
bool canonical(const typedesc *d, const unsigned char *data, unsigned int length,
               unsigned char *out) {
  // Every byte of valid data passes through raw or name, and both write at the offset they read
  // from, so out is filled completely and needs exactly length bytes. After a failure it is only
  // partly written.
  wirein w = scanner(data, length);
  w.canon = out;
  return wire_walk(d, w) == UMO_R_SUCCESS;
}

// Tells whether a canonical copy could differ from the data at all. Comparison and digest skip the
// copy otherwise. With allnames set, types whose names normally keep their case in canonical form
// are included.
bool lowersnames(const typedesc *d, bool allnames) {
  if (d == nullptr || (d->flags & TF_HASNAMES) == 0) return false;
  return allnames || (d->flags & TF_DOWNCASE) != 0;
}

int rawcompare(const dns_rdata_t *a, const dns_rdata_t *b) {
  umo_region_t r1 = {a->data, a->length}, r2 = {b->data, b->length};
  return umo_region_compare(&r1, &r2);
}

// Orders two records of the same class and type. dns_rdata_compare lowercases names only in the
// types flagged for it, dns_rdata_casecompare in all types that hold names.
int compare_impl(const dns_rdata_t *a, const dns_rdata_t *b, bool allnames) {
  REQUIRE(a != nullptr && b != nullptr);
  REQUIRE(a->length == 0 || a->data != nullptr);
  REQUIRE(b->length == 0 || b->data != nullptr);
  REQUIRE(a->rdclass == b->rdclass && a->type == b->type);
  const typedesc *d = find(a->rdclass, a->type);
  if (!lowersnames(d, allnames)) return rawcompare(a, b);
  // Records up to 512 bytes are compared in stack buffers, without an allocation; larger ones use
  // a vector. Each side chooses for itself.
  unsigned char small1[512], small2[512];
  std::vector<unsigned char> big1, big2;
  unsigned char *c1 = small1, *c2 = small2;
  if (a->length > sizeof(small1)) {
    big1.resize(a->length);
    c1 = big1.data();
  }
  if (b->length > sizeof(small2)) {
    big2.resize(b->length);
    c2 = big2.data();
  }
  // If either side cannot be walked, both are compared as raw bytes, so that a lowercased copy is
  // never set against unprocessed data.
  if (!canonical(d, a->data, a->length, c1) || !canonical(d, b->data, b->length, c2))
    return rawcompare(a, b);
  umo_region_t r1 = {c1, a->length}, r2 = {c2, b->length};
  return umo_region_compare(&r1, &r2);
}

// The n-th name (0-based) inside stored rdata.
bool getname(const dns_rdata_t *rdata, unsigned int n, dns_name_t *name) {
  // False covers several cases alike: a type without a descriptor or names, data that does not
  // walk, and fewer than n + 1 names. Callers treat them all as having no name to look at.
  const typedesc *d = find(rdata->rdclass, rdata->type);
  if (d == nullptr || (d->flags & TF_HASNAMES) == 0) return false;
  std::vector<segment> segs;
  if (!segments(d, rdata->data, rdata->length, segs)) return false;
  for (const segment &s : segs) {
    if (!s.name) continue;
    // Passes over n names before taking one. When n is 0 the test fails and the name is used; the
    // wrapped counter is not read again because the function returns.
    if (n-- > 0) continue;
    umo_region_t r = {rdata->data + s.offset, s.length};
    dns_name_init(name, nullptr);
    dns_name_fromregion(name, &r);
    return true;
  }
  return false;
}

// Points rdata at the bytes appended to the target since start. Nothing is copied, so the record
// is valid only as long as the buffer's memory stays in place and unchanged.
void setrdata(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
              umo_buffer_t *target, unsigned int start) {
  // A null rdata is allowed: the caller then gets the bytes in the target and the result, without
  // a descriptor for them.
  if (rdata == nullptr) return;
  rdata->data = umo_buffer_base(target) + start;
  rdata->length = umo_buffer_usedlength(target) - start;
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
}

bool isvalidrdata(const dns_rdata_t *rdata) {
  return rdata != nullptr && (rdata->length == 0 || rdata->data != nullptr);
}

void nulterminate(umo_buffer_t *target) {
  // The terminator is a convenience beyond the used length and is not counted in it. When the
  // buffer is exactly full it is left out without an error, so a reader has to go by the used
  // length.
  if (umo_buffer_availablelength(target) > 0) *umo_buffer_used(target) = '\0';
}

bool isreverse(const dns_name_t *owner) {
  // The owner counts as a reverse name when it lies at or below one of these zones. A zone whose
  // text could not be converted is simply passed over.
  static const char *const zones[] = {"in-addr.arpa.", "ip6.arpa.", "ip6.int."};
  for (const char *z : zones) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    if (dns_name_fromstring(n, z, 0, nullptr) == UMO_R_SUCCESS && dns_name_issubdomain(owner, n))
      return true;
  }
  return false;
}

// Text of the first character string at the given field position of stored rdata.
bool naptrflags(const dns_rdata_t *rdata, bool *srv, bool *a) {
  *srv = *a = false;
  // Four bytes of fixed fields come first, then the string's length byte at offset 4 and its text
  // from offset 5. Both the length byte and the text are bounds checked, as the data has not been
  // walked here. Letters match in either case.
  if (rdata->length < 5) return false;
  unsigned int n = rdata->data[4];
  if (5 + n > rdata->length) return false;
  for (unsigned int i = 0; i < n; i++) {
    unsigned char c = fold(rdata->data[5 + i]);
    if (c == 's') *srv = true;
    if (c == 'a') *a = true;
  }
  return true;
}

}  // namespace

// --- Public API -------------------------------------------------------------------

void dns_rdata_init(dns_rdata_t *rdata) {
  REQUIRE(rdata != nullptr);
  // unused placeholder
  rdata->data = nullptr;
  rdata->length = 0;
  rdata->rdclass = 0;
  rdata->type = 0;
  rdata->flags = 0;
  UMO_LINK_INIT(rdata, link);
}

void dns_rdata_reset(dns_rdata_t *rdata) {
  REQUIRE(rdata != nullptr);
  // Unlike dns_rdata_init, this expects an initialized record and leaves its link alone, so the
  // record must be off any list.
  REQUIRE(!UMO_LINK_LINKED(rdata, link));
  rdata->data = nullptr;
  rdata->length = 0;
  rdata->rdclass = 0;
  rdata->type = 0;
  rdata->flags = 0;
}

// Copies the descriptor, not the data: both records point at the same bytes afterwards. The target
// gets a fresh link, so it does not join the list of src and must not be on one itself.
void dns_rdata_clone(const dns_rdata_t *src, dns_rdata_t *target) {
  REQUIRE(src != nullptr && target != nullptr);
  target->data = src->data;
  target->length = src->length;
  target->rdclass = src->rdclass;
  target->type = src->type;
  target->flags = src->flags;
  UMO_LINK_INIT(target, link);
}

// Wraps existing bytes without copying or validating them. This is how data that does not walk can
// get into a record, and why the printing, comparing and sending functions each have a raw
// fallback. The link is not touched.
void dns_rdata_fromregion(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          const umo_region_t *r) {
  REQUIRE(rdata != nullptr && r != nullptr);
  REQUIRE(r->length <= DNS_RDATA_MAXLENGTH);
  rdata->data = r->base;
  rdata->length = r->length;
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
}

void dns_rdata_toregion(const dns_rdata_t *rdata, umo_region_t *r) {
  REQUIRE(isvalidrdata(rdata) && r != nullptr);
  r->base = rdata->data;
  r->length = rdata->length;
}

int dns_rdata_compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
  return compare_impl(rdata1, rdata2, false);
}

int dns_rdata_casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
  return compare_impl(rdata1, rdata2, true);
}

// Converts the rdata between the source's current and active positions into stored form. The
// caller has to set the active end to this record's length first. On failure both buffers return
// to their earlier positions and rdata is not written.
umo_result_t dns_rdata_fromwire(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, umo_buffer_t *source,
                                dns_decompress_t *dctx, unsigned int options,
                                umo_buffer_t *target) {
  REQUIRE(UMO_BUFFER_VALID(source) && UMO_BUFFER_VALID(target));
  REQUIRE(dctx == nullptr || dctx->magic == DNS_DECOMPRESS_MAGIC);
  unsigned int start = umo_buffer_usedlength(target);
  // An active end before the current position is treated as empty data, which keeps the
  // subtraction below from wrapping.
  unsigned int end = source->active > source->current ? source->active : source->current;
  if (end - source->current > DNS_RDATA_MAXLENGTH) return DNS_R_FORMATERR;

  wirein w{};
  w.base = umo_buffer_base(source);
  w.pos = source->current;
  w.end = end;
  w.source = source;
  w.dctx = dctx;
  w.options = options;
  w.target = target;
  const typedesc *d = find(rdclass, type);
  unsigned int origin = source->current;
  // A type without a descriptor is copied as opaque bytes, so unknown types pass through
  // unchanged.
  umo_result_t result = d == nullptr ? w.rest() : wire_walk(d, w);
  if (result != UMO_R_SUCCESS) {
    // The target may already hold some fields, so its used length goes back as well.
    source->current = origin;
    target->used = start;
    return result;
  }
  source->current = end;
  setrdata(rdata, rdclass, type, target, start);
  return UMO_R_SUCCESS;
}

namespace {
// Carries the compression state and the output buffer through the reader's single callback
// argument.
struct towire_ctx {
  dns_compress_t *cctx;
  umo_buffer_t *target;
};

// Raw runs are copied and names go through dns_name_towire, which may shorten them with a pointer.
// This is the one place where sent rdata can differ in length from stored rdata.
umo_result_t towire_emit(void *arg, const unsigned char *p, unsigned int n, bool name) {
  towire_ctx *c = static_cast<towire_ctx *>(arg);
  if (!name) return umo_buffer_putmemc(c->target, p, n);
  dns_name_t nm;
  dns_name_init(&nm, nullptr);
  umo_region_t r = {(unsigned char *)p, n};
  dns_name_fromregion(&nm, &r);
  return dns_name_towire(&nm, c->cctx, c->target);
}
}  // namespace

// Appends the rdata in message form, compressing names where the type permits it. If space runs
// out, both the target and the compression context are returned to their state at the start.
umo_result_t dns_rdata_towire(const dns_rdata_t *rdata, dns_compress_t *cctx,
                              umo_buffer_t *target) {
  REQUIRE(isvalidrdata(rdata) && UMO_BUFFER_VALID(target));
  REQUIRE((rdata->flags & DNS_RDATA_UPDATE) == 0 || rdata->length == 0);
  const typedesc *d = find(rdata->rdclass, rdata->type);
  unsigned int start = umo_buffer_usedlength(target);
  // Without names there is nothing to compress, so the stored bytes are already the wire form and
  // no walk is needed.
  if (d == nullptr || (d->flags & TF_HASNAMES) == 0) {
    if (umo_buffer_availablelength(target) < rdata->length) return UMO_R_NOSPACE;
    if (rdata->length > 0) umo_buffer_putmem(target, rdata->data, rdata->length);
    return UMO_R_SUCCESS;
  }
  // The caller's compression methods are saved and restored around the walk, since the type
  // decides them for this record only.
  unsigned int methods = cctx != nullptr ? dns_compress_getmethods(cctx) : 0;
  if (cctx != nullptr)
    dns_compress_setmethods(cctx, (d->flags & TF_COMPRESS) ? DNS_COMPRESS_GLOBAL14
                                                            : DNS_COMPRESS_NONE);
  towire_ctx c{cctx, target};
  wirein w = scanner(rdata->data, rdata->length);
  w.emit = towire_emit;
  w.emitarg = &c;
  umo_result_t result = wire_walk(d, w);
  if (cctx != nullptr) dns_compress_setmethods(cctx, methods);
  // The walk may have sent some names before it failed. Their compression entries are rolled back
  // first, because later names could otherwise point at bytes that the plain copy replaces.
  if (result != UMO_R_SUCCESS && result != UMO_R_NOSPACE) {
    // Stored data that does not walk (trusted bytes from fromregion): as it is.
    if (cctx != nullptr) dns_compress_rollback(cctx, uint16_t(start > 0xffff ? 0xffff : start));
    target->used = start;
    if (umo_buffer_availablelength(target) < rdata->length) return UMO_R_NOSPACE;
    if (rdata->length > 0) umo_buffer_putmem(target, rdata->data, rdata->length);
    return UMO_R_SUCCESS;
  }
  if (result != UMO_R_SUCCESS) {
    if (cctx != nullptr) dns_compress_rollback(cctx, uint16_t(start > 0xffff ? 0xffff : start));
    target->used = start;
  }
  return result;
}

// Parses one record's data from the lexer, appends it to the target and then checks it. The order
// is fixed: choose between generic and own form, parse, make sure the line ends, run the optional
// checks on the stored result, and only then fill in rdata, which stays untouched on failure.
umo_result_t dns_rdata_fromtext(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, umo_lex_t *lexer,
                                const dns_name_t *origin, unsigned int options,
                                umo_mem_t *mctx, umo_buffer_t *target,
                                dns_rdatacallbacks_t *callbacks) {
  REQUIRE(lexer != nullptr && UMO_BUFFER_VALID(target));
  REQUIRE(origin == nullptr || dns_name_isabsolute(origin));
  textin t{lexer, origin, options, mctx, target, callbacks, rdclass, type};
  unsigned int start = umo_buffer_usedlength(target);
  const typedesc *d = find(rdclass, type);
  const typedesc *any = findtype(type);
  unsigned int attrs = any != nullptr ? any->attributes : 0;

  // Every failure after this point goes through here so that partly written data leaves the
  // target. The lexer is not rewound.
  auto fail = [&](umo_result_t r) {
    target->used = start;
    return r;
  };
  if ((attrs & DNS_RDATATYPEATTR_QUESTIONONLY) != 0) return fail(DNS_R_METATYPE);

  umo_token_t tok;
  umo_result_t result = t.token(&tok, umo_tokentype_qstring, true);
  if (result != UMO_R_SUCCESS) return fail(result);
  // The token type is tested too, so a quoted "\#" is ordinary string data and not the start of
  // the generic form.
  bool generic = tok.type == umo_tokentype_string && tok.value.as_textregion.length == 2 &&
                 strcmp(tok.value.as_textregion.base, "\\#") == 0;
  if (!generic) umo_lex_ungettoken(lexer, &tok);

  if (generic) {
    // The generic form is tried before the missing descriptor is considered, which is what makes
    // data of an unknown type readable at all.
    result = generic_fromtext(t, d);
  } else if (d == nullptr) {
    result = (attrs & DNS_RDATATYPEATTR_META) != 0 ? DNS_R_METATYPE : DNS_R_SYNTAX;
  } else if ((d->flags & TF_GENERICTEXT) != 0) {
    result = (d->attributes & DNS_RDATATYPEATTR_META) != 0 ? DNS_R_METATYPE : DNS_R_SYNTAX;
  } else if ((tok.type == umo_tokentype_eol || tok.type == umo_tokentype_eof) &&
             (d->flags & TF_EMPTYOK) == 0) {
    // Report the missing field at its line.
    result = UMO_R_UNEXPECTEDEND;
  } else if (d->special != nullptr) {
    result = d->special->fromtext(t);
  } else {
    for (unsigned int i = 0; i < d->nfields && result == UMO_R_SUCCESS; i++)
      result = field_fromtext(t, d, d->fields[i]);
  }
  if (result != UMO_R_SUCCESS) return fail(result);
  // Single fields only know their own limits, so the total is checked once they have been put
  // together.
  if (umo_buffer_usedlength(target) - start > DNS_RDATA_MAXLENGTH) return fail(UMO_R_RANGE);

  // Nothing may follow the data on its line.
  result = t.token(&tok, umo_tokentype_qstring, true);
  if (result != UMO_R_SUCCESS) return fail(result);
  if (tok.type != umo_tokentype_eol && tok.type != umo_tokentype_eof) {
    umo_lex_ungettoken(lexer, &tok);
    return fail(DNS_R_EXTRATOKEN);
  }
  // The end token is returned, so the caller sees the end of the line it still has to process.
  umo_lex_ungettoken(lexer, &tok);

  // The checks work on a temporary record, so the caller's rdata is not filled in before they have
  // passed.
  dns_rdata_t tmp = DNS_RDATA_INIT;
  setrdata(&tmp, rdclass, type, target, start);
  if ((options & (DNS_RDATA_CHECKMX | DNS_RDATA_CHECKMXFAIL)) != 0 &&
      type == dns_rdatatype_mx) {
    dns_name_t nm;
    if (getname(&tmp, 0, &nm)) {
      char text[DNS_NAME_FORMATSIZE];
      dns_name_format(&nm, text, sizeof(text));
      size_t n = strlen(text);
      if (n > 0 && text[n - 1] == '.') text[n - 1] = '\0';
      unsigned char a[4];
      if (inet_pton(AF_INET, text, a) == 1) {
        // The stricter option wins when both are set; otherwise the finding is only a warning and
        // the record is kept.
        if ((options & DNS_RDATA_CHECKMXFAIL) != 0) return fail(DNS_R_MXISADDRESS);
        if (callbacks != nullptr && callbacks->warn != nullptr)
          callbacks->warn(callbacks, "%s:%lu: warning: '%s': %s", umo_lex_getsourcename(lexer),
                          umo_lex_getsourceline(lexer), text,
                          dns_result_totext(DNS_R_MXISADDRESS));
      }
    }
  }
  if ((options & (DNS_RDATA_CHECKNAMES | DNS_RDATA_CHECKNAMESFAIL)) != 0) {
    dns_fixedname_t fbad;
    dns_name_t *bad = dns_fixedname_init(&fbad);
    // No owner is known here, so the PTR rule of dns_rdata_checknames, which needs one, does not
    // apply to this call.
    if (!dns_rdata_checknames(&tmp, nullptr, bad)) {
      if ((options & DNS_RDATA_CHECKNAMESFAIL) != 0) return fail(DNS_R_BADNAMEDATA);
      if (callbacks != nullptr && callbacks->warn != nullptr) {
        char text[DNS_NAME_FORMATSIZE];
        dns_name_format(bad, text, sizeof(text));
        callbacks->warn(callbacks, "%s:%lu: warning: %s: %s", umo_lex_getsourcename(lexer),
                        umo_lex_getsourceline(lexer), text, dns_result_totext(DNS_R_BADNAMEDATA));
      }
    }
  }
  setrdata(rdata, rdclass, type, target, start);
  return UMO_R_SUCCESS;
}

// Chooses the output form and writes the text, restoring the target if that fails. Data is walked
// before its own form is used, because the field printers trust the lengths they find inside it.
umo_result_t dns_rdata_tofmttext(const dns_rdata_t *rdata, const dns_name_t *origin,
                                 unsigned int flags, unsigned int width,
                                 unsigned int split_width, const char *linebreak,
                                 umo_buffer_t *target) {
  REQUIRE(isvalidrdata(rdata) && UMO_BUFFER_VALID(target));
  REQUIRE(origin == nullptr || dns_name_isabsolute(origin));
  textout t{};
  t.origin = origin;
  t.flags = flags;
  t.multiline = (flags & DNS_STYLEFLAG_MULTILINE) != 0;
  t.linebreak = (t.multiline && linebreak != nullptr) ? linebreak : " ";
  // split_width 0xffffffff means "as wide as the line"; 0 means "never split".
  t.width = split_width == 0xffffffffu ? width : split_width;
  // When width itself is the special value, splitting is turned off as well.
  if (t.width == 0xffffffffu) t.width = 0;
  t.target = target;
  unsigned int start = umo_buffer_usedlength(target);

  umo_result_t result;
  const typedesc *d = find(rdata->rdclass, rdata->type);
  if ((rdata->flags & DNS_RDATA_UPDATE) != 0 && rdata->length == 0) {
    result = UMO_R_SUCCESS;  // an UPDATE deletion has no data to show
  } else if (d == nullptr || (d->flags & TF_GENERICTEXT) != 0 ||
             ((d->flags & TF_ZEROOK) != 0 && rdata->length == 0)) {
    result = generic_totext(t, rdata->data, rdata->length);
  } else {
    // Data that does not walk (only possible through dns_rdata_fromregion) is
    // shown in the generic form rather than misread.
    wirein w = scanner(rdata->data, rdata->length);
    if (wire_walk(d, w) != UMO_R_SUCCESS)
      result = generic_totext(t, rdata->data, rdata->length);
    else if (d->special != nullptr)
      result = d->special->totext(t, rdata->data, rdata->length);
    else
      result = fields_totext(t, d, rdata->data, rdata->length, rdata->type);
  }
  if (result != UMO_R_SUCCESS) {
    target->used = start;
    return result;
  }
  nulterminate(target);
  return UMO_R_SUCCESS;
}

umo_result_t dns_rdata_totext(const dns_rdata_t *rdata, const dns_name_t *origin,
                              umo_buffer_t *target) {
  // Plain single-line text: no style flags, and a split width of 0 keeps hex and base64 data in
  // one piece.
  return dns_rdata_tofmttext(rdata, origin, 0, 0, 0, " ", target);
}

// Passes the canonical form to action in a single call. Names are lowercased only for the types
// flagged for it, using a temporary copy that is gone after the call, so action must not keep the
// pointer. Data that cannot be walked is digested as stored.
umo_result_t dns_rdata_digest(const dns_rdata_t *rdata, dns_digestfunc_t action, void *arg) {
  REQUIRE(isvalidrdata(rdata) && action != nullptr);
  const typedesc *d = find(rdata->rdclass, rdata->type);
  if (lowersnames(d, false)) {
    std::vector<unsigned char> c(rdata->length);
    if (canonical(d, rdata->data, rdata->length, c.data())) {
      umo_region_t r = {c.data(), rdata->length};
      return action(arg, &r);
    }
  }
  umo_region_t r = {rdata->data, rdata->length};
  return action(arg, &r);
}

// Calls add at most once, with the first name in the rdata and the type worth looking up for it.
// Types without such a name, and records whose name cannot be found, succeed without a call.
umo_result_t dns_rdata_additionaldata(const dns_rdata_t *rdata, dns_additionaldatafunc_t add,
                                      void *arg) {
  REQUIRE(isvalidrdata(rdata) && add != nullptr);
  dns_rdatatype_t qtype = dns_rdatatype_a;
  switch (rdata->type) {
    case dns_rdatatype_ns:
    case dns_rdatatype_md:
    case dns_rdatatype_mf:
    case dns_rdatatype_mb:
    case dns_rdatatype_mx:
    case dns_rdatatype_afsdb:
    case dns_rdatatype_rt:
      break;
    case dns_rdatatype_kx:
    case dns_rdatatype_srv:
      if (rdata->rdclass != dns_rdataclass_in) return UMO_R_SUCCESS;
      break;
    case dns_rdatatype_naptr: {
      if (rdata->rdclass != dns_rdataclass_in) return UMO_R_SUCCESS;
      bool srv, a;
      if (!naptrflags(rdata, &srv, &a) || (!srv && !a)) return UMO_R_SUCCESS;
      // When both letters occur in the flags, the SRV lookup takes precedence; with neither, the
      // function has already returned.
      qtype = srv ? dns_rdatatype_srv : dns_rdatatype_a;
      break;
    }
    default:
      return UMO_R_SUCCESS;
  }
  dns_name_t nm;
  if (!getname(rdata, 0, &nm)) return UMO_R_SUCCESS;
  if (dns_name_countlabels(&nm) <= 1) return UMO_R_SUCCESS;  // "." points nowhere
  return add(arg, &nm, qtype);
}

// Judges the owner name, not the data. Address and MX owners must be host names, with a leading
// wildcard subject to the caller's choice. For classes in which the type has no such rule, and for
// other types, any owner passes.
bool dns_rdata_checkowner(const dns_name_t *name, dns_rdataclass_t rdclass,
                          dns_rdatatype_t type, bool wildcard) {
  REQUIRE(name != nullptr);
  switch (type) {
    case dns_rdatatype_a:
      if (rdclass != dns_rdataclass_in && rdclass != dns_rdataclass_hs) return true;
      return dns_name_ishostname(name, wildcard);
    case dns_rdatatype_aaaa:
    case dns_rdatatype_a6:
      if (rdclass != dns_rdataclass_in) return true;
      return dns_name_ishostname(name, wildcard);
    case dns_rdatatype_mx:
      return dns_name_ishostname(name, wildcard);
    default:
      return true;
  }
}

bool dns_rdata_checknames(const dns_rdata_t *rdata, const dns_name_t *owner, dns_name_t *bad) {
  REQUIRE(isvalidrdata(rdata));
  // rule0 and rule1 apply to the first and second name in the rdata, in stored order. An SOA has a
  // host first and a mailbox second, so it needs both.
  enum { none, host, mailbox } rule0 = none, rule1 = none;
  switch (rdata->type) {
    case dns_rdatatype_ns:
    case dns_rdatatype_mx:
    case dns_rdatatype_afsdb:
    case dns_rdatatype_rt:
      rule0 = host;
      break;
    case dns_rdatatype_kx:
    case dns_rdatatype_srv:
      if (rdata->rdclass == dns_rdataclass_in) rule0 = host;
      break;
    case dns_rdatatype_soa:
      rule0 = host;
      rule1 = mailbox;
      break;
    case dns_rdatatype_rp:
    case dns_rdatatype_minfo:
      rule0 = rule1 = mailbox;
      break;
    case dns_rdatatype_ptr:
      // PTR data is held to the host name rule only below the reverse zones; elsewhere, or without
      // an owner, its target may be any name.
      if (owner != nullptr && isreverse(owner)) rule0 = host;
      break;
    default:
      break;
  }
  for (unsigned int i = 0; i < 2; i++) {
    auto rule = i == 0 ? rule0 : rule1;
    if (rule == none) continue;
    dns_name_t nm;
    // A name that cannot be extracted is not counted as bad, so malformed data passes this check.
    if (!getname(rdata, i, &nm)) continue;
    if (dns_name_countlabels(&nm) <= 1) continue;  // the root is always acceptable
    bool ok = rule == host ? dns_name_ishostname(&nm, false) : dns_name_ismailbox(&nm);
    if (!ok) {
      // Only the first offending name is reported, and a caller that needs just the verdict may
      // pass null.
      if (bad != nullptr) dns_name_copy(&nm, bad, nullptr);
      return false;
    }
  }
  return true;
}

dns_rdatatype_t dns_rdata_covers(const dns_rdata_t *rdata) {
  REQUIRE(isvalidrdata(rdata));
  REQUIRE(rdata->type == dns_rdatatype_rrsig || rdata->type == dns_rdatatype_sig);
  // The covered type is the first 16-bit field of a signature. Data too short to hold it gives 0
  // instead of a read past the end.
  if (rdata->length < 2) return 0;
  return umo::get16(rdata->data);
}

bool dns_rdata_isknownformat(dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  // Known means that a descriptor exists for this class and type together, the same lookup that
  // decides between field parsing and opaque bytes elsewhere.
  return find(rdclass, type) != nullptr;
}
