#pragma once
// Private to the rdata modules: the per-type descriptors and the small readers and
// writers the generic engine (rdata.cc) and the types with code of their own
// (rdata_custom.cc) share.
//
// A descriptor is either a field list, interpreted by the engine for every
// operation, or a set of special functions for the few formats that are not field
// lists. Both kinds parse wire data through one reader (wirein) that serves three
// purposes: copying from a message with decompression (fromwire), validating
// bytes given as "\#" text, and locating the names inside stored rdata (segments)
// for towire, compare and digest.
#include <cstdint>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

namespace dns_rdatadesc {

// Field kinds of a field list. "Rest" kinds take the bytes to the end of the
// rdata and must come last.
enum class fk : uint8_t {
  name,       // domain name
  u8,
  u16,
  u32,
  u48,        // 48-bit number (TSIG time signed)
  period,     // u32; text accepts TTL units (SOA timers)
  time,       // u32 seconds; text YYYYMMDDHHMMSS (or a plain number)
  covered,    // u16 type, text a type mnemonic
  alg,        // u8 DNSSEC algorithm; text a number or mnemonic, written as a number
  algtext,    // as alg, written as the mnemonic (CERT)
  certtype,   // u16 CERT type, mnemonic or number
  tsigerror,  // u16 TSIG error, mnemonic or number
  octal16,    // u16 written in octal (CH A)
  ipv4,
  ipv6,
  cstring,     // one <character-string>
  cstrings,    // one or more character strings to the end (TXT)
  optcstring,  // an optional last character string (ISDN subaddress)
  base64,      // rest, at least one byte, base64 text in one or more words
  optbase64,   // rest, may be empty
  hex,         // rest, at least one byte, hex text in one or more words
  salt,        // u8 length + bytes; text "-" or hex
  hash,        // u8 length (>= 1) + bytes; text base32hex
  bitmap,      // rest: NSEC type bitmap windows
  nxtbitmap,   // rest: NXT's bitmap of types below 128
  qrest,       // rest as one quoted string (may be empty: CAA value)
  qrest1,      // rest as one quoted string, at least one byte (URI target)
  tag,         // u8 length (>= 1) + letters and digits, unquoted (CAA tag)
  b64len16,    // u16 length + bytes; text "length [base64]" (TSIG MAC, other)
  optb64len16, // u16 length + bytes; text one optional base64 word (TKEY key, other)
  raw,         // rest, any bytes; no text form of its own (NULL)
};

// Field flags.
constexpr uint8_t FF_BREAK = 0x01;  // multi-line text starts a new line before it

struct fielddesc {
  fk kind;
  uint8_t flags;
  const char *label;  // comment label in multi-line text (SOA timers)
};

// Type flags.
constexpr unsigned TF_COMPRESS = 0x0001;     // names compressed by towire
constexpr unsigned TF_DECOMPRESS = 0x0002;   // names may be pointers in fromwire
constexpr unsigned TF_DOWNCASE = 0x0004;     // canonical form lower-cases names
constexpr unsigned TF_GENERICTEXT = 0x0008;  // text only in the \# form (NULL, OPT)
constexpr unsigned TF_NOFORMAT = 0x0010;     // mnemonic only: meta types
constexpr unsigned TF_HASNAMES = 0x0020;     // the rdata may hold names
constexpr unsigned TF_EMPTYOK = 0x0040;      // text may be empty (APL)
constexpr unsigned TF_PARENS = 0x0080;       // multi-line "(" ")" around the breaks
constexpr unsigned TF_ZEROOK = 0x0100;       // empty rdata is valid (shown as "\# 0")

struct wirein;
struct textin;
struct textout;

// Code of a type that is not a field list.
struct specialops {
  // Reads (and copies, or records) one rdata through the reader.
  umo_result_t (*wire)(wirein &w);
  umo_result_t (*fromtext)(textin &t);
  umo_result_t (*totext)(textout &t, const unsigned char *data, unsigned int length);
};

struct typedesc {
  dns_rdatatype_t type;
  dns_rdataclass_t rdclass;  // 0: every class
  const char *mnemonic;      // NULL for a format entry that only adds a class
  unsigned int attributes;   // DNS_RDATATYPEATTR_*
  unsigned int flags;        // TF_*
  const fielddesc *fields;
  unsigned int nfields;
  const specialops *special;
};

// The descriptor of (class, type), or NULL when it has no format of its own.
const typedesc *find(dns_rdataclass_t rdclass, dns_rdatatype_t type);
// Any entry of the type (for mnemonics and attributes), or NULL.
const typedesc *findtype(dns_rdatatype_t type);
// Entry by mnemonic (case-insensitive), or NULL.
const typedesc *findmnemonic(const char *text, unsigned int length);

// "PREFIXnnn" (prefix without regard to case, 1-5 digits): 0 with the value, 25 when
// the text is not of that form, 41 above 65535.
umo_result_t numbered_fromtext(const char *prefix, const char *text, unsigned int length,
                               uint16_t *out);

// --- Segments of stored rdata: raw bytes and names ---------------------------------
struct segment {
  uint16_t offset;
  uint16_t length;
  bool name;
};

// --- Wire reader ----------------------------------------------------------------
// In copy mode it reads from a message buffer (current .. end) and appends to the
// target, decompressing names as dctx allows. In scan mode it reads stored bytes
// (no pointers) and records segments instead of copying.
struct wirein {
  const unsigned char *base;  // message (or rdata) bytes
  unsigned int pos;           // read position
  unsigned int end;           // end of this rdata
  umo_buffer_t *source;       // copy mode: the message buffer (else NULL)
  dns_decompress_t *dctx;
  unsigned int options;
  umo_buffer_t *target;       // copy mode: where the rdata goes
  std::vector<segment> *segs; // scan mode: where the segments go (may be NULL)
  unsigned int start;         // scan mode: offset of the rdata in base
  unsigned char *canon;       // scan mode: canonical copy (names lower-cased), or NULL
  // Scan mode: called with each raw run and each name, or NULL.
  umo_result_t (*emit)(void *arg, const unsigned char *p, unsigned int n, bool name);
  void *emitarg;

  unsigned int remaining() const { return end - pos; }
  const unsigned char *peek() const { return base + pos; }
  // Takes n raw bytes (24 when fewer remain).
  umo_result_t raw(unsigned int n);
  // Takes one name; `decompress`: the type allows pointers.
  umo_result_t name(bool decompress);
  // Takes the rest.
  umo_result_t rest() { return raw(remaining()); }
};

// Reads one rdata of a field list or special type through w.
umo_result_t wire_walk(const typedesc *d, wirein &w);
// Segments of stored rdata (names located); false when the data are malformed.
bool segments(const typedesc *d, const unsigned char *data, unsigned int length,
              std::vector<segment> &out);

// --- Text reader ----------------------------------------------------------------
struct textin {
  umo_lex_t *lexer;
  const dns_name_t *origin;
  unsigned int options;
  umo_mem_t *mctx;
  umo_buffer_t *target;
  dns_rdatacallbacks_t *callbacks;
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;

  // A token of the type (string also accepts a quoted string when qstring).
  umo_result_t token(umo_token_t *tok, umo_tokentype_t expect, bool eol);
  // The next word as a NUL-terminated string (valid until the next read).
  umo_result_t word(const char **textp, unsigned int *lenp);
  // The next word, or none at the end of the line (*textp NULL then).
  umo_result_t optword(const char **textp, unsigned int *lenp);
  umo_result_t number(uint32_t *valuep, uint32_t max);
  umo_result_t name();
  // Appends one decoded character string (with its length byte).
  umo_result_t cstring(const char *text, unsigned int length);
  // The remaining words up to the end of the line, concatenated.
  umo_result_t restwords(std::vector<char> &out, unsigned int *countp);
  umo_result_t put8(uint8_t v);
  umo_result_t put16(uint16_t v);
  umo_result_t put32(uint32_t v);
  umo_result_t putmem(const unsigned char *p, unsigned int n);
};

// Decodes \DDD and \X escapes of a character-string text into out.
umo_result_t decode_escapes(const char *text, unsigned int length, std::vector<unsigned char> &out);

// --- Text writer ----------------------------------------------------------------
struct textout {
  const dns_name_t *origin;
  unsigned int flags;
  unsigned int width;        // split width for base64 and hex (0: unbroken)
  const char *linebreak;     // between lines of multi-line text
  umo_buffer_t *target;
  bool multiline;

  umo_result_t str(const char *s);
  umo_result_t mem(const char *s, unsigned int n);
  umo_result_t chr(char c);
  umo_result_t number(unsigned long long v);
  umo_result_t name(const unsigned char *wire, unsigned int length);
  // Quoted character string with escapes.
  umo_result_t quoted(const unsigned char *p, unsigned int n);
  // Base64 or hex of the bytes, split at width with breaks.
  umo_result_t base64(const unsigned char *p, unsigned int n);
  umo_result_t hex(const unsigned char *p, unsigned int n);
};

// Length of the uncompressed wire name at p (at most max bytes), 0 when it is not a
// valid uncompressed absolute name.
unsigned int namelength(const unsigned char *p, unsigned int max);

// The special types (rdata_custom.cc).
extern const specialops ops_wks, ops_nsap, ops_loc, ops_a6, ops_apl, ops_ipseckey, ops_hip,
    ops_opt;

// Type bitmaps (NSEC, NSEC3): wire validation and text (rdata.cc).
umo_result_t bitmap_check(const unsigned char *p, unsigned int n);
umo_result_t bitmap_totext(textout &t, const unsigned char *p, unsigned int n);
umo_result_t bitmap_fromtext(textin &t);

}  // namespace dns_rdatadesc
