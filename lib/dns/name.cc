// Domain names: text and wire conversion, compare in canonical order, label
// surgery. Names are views; every function that produces one writes the wire form
// into a caller's buffer first and only then points the name at it, so a failed
// call leaves the target buffer's used length unchanged.
#include <dns/name.h>

#include <atomic>
#include <cstring>
#include <random>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/result.h>

namespace {

// Only the 26 ASCII capitals change ('A', 65, becomes 'a', 97), whatever the locale. Bytes up to
// 64 map to themselves, so a whole wire name can be folded without disturbing its length bytes,
// which are at most 63.
constexpr unsigned char fold_table_entry(unsigned c) {
  return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : (unsigned char)c;
}
struct fold_table_t {
  unsigned char v[256];
  constexpr fold_table_t() : v() {
    for (unsigned i = 0; i < 256; i++) v[i] = fold_table_entry(i);
  }
};
// Built at compile time, so static initialisers elsewhere can fold bytes before this file's own
// dynamic initialisation has run.
constexpr fold_table_t fold_table;
inline unsigned char fold(unsigned char c) { return fold_table.v[c]; }

// Characters written "\X" in presentation form. '@' and '$' only mean something
// at the start of a master-file token, so totext2 escapes them on request.
inline bool special(unsigned char c) {
  return c == '"' || c == '(' || c == ')' || c == '.' || c == ';' || c == '\\';
}

// Shared by all threads. The release store that installs a filter pairs with the acquire load in
// dns_name_totext2, so a thread that sees the new pointer also sees whatever was set up before it
// was installed.
std::atomic<dns_name_totextfilter_t> totext_filter{nullptr};

const unsigned char root_ndata[] = {0};
unsigned char root_offsets[] = {0};
const unsigned char wild_ndata[] = {1, '*'};
unsigned char wild_offsets[] = {0};

// The initialisers are positional and must follow the field order of dns_name_t. The const is cast
// away only to fit the field type. The READONLY attribute makes bindable() refuse the name, which
// keeps the producing calls from writing through the pointer.
const dns_name_t root_name = {DNS_NAME_MAGIC,
                              (unsigned char *)root_ndata,
                              1,
                              1,
                              DNS_NAMEATTR_READONLY | DNS_NAMEATTR_ABSOLUTE,
                              root_offsets,
                              nullptr,
                              {(dns_name_t *)-1, (dns_name_t *)-1},
                              {nullptr, nullptr},
                              {(dns_name_t *)-1, (dns_name_t *)-1},
                              0};
// Two bytes and one label without a root label, so this name is relative and lacks the ABSOLUTE
// attribute that the root name carries.
const dns_name_t wild_name = {DNS_NAME_MAGIC,
                              (unsigned char *)wild_ndata,
                              2,
                              1,
                              DNS_NAMEATTR_READONLY,
                              wild_offsets,
                              nullptr,
                              {(dns_name_t *)-1, (dns_name_t *)-1},
                              {nullptr, nullptr},
                              {(dns_name_t *)-1, (dns_name_t *)-1},
                              0};

// A name may be pointed at new data only when it owns nothing and is writable.
inline bool bindable(const dns_name_t *name) {
  // Rebinding a DYNAMIC name would overwrite the only pointer to its allocation, and dns_name_free
  // takes both address and size from the name.
  return DNS_NAME_VALID(name) &&
         (name->attributes & (DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC)) == 0;
}

// Walks trusted uncompressed wire data and fills the label table; returns the
// label count. `length` bounds the walk; *absolute tells whether a root label
// ended it.
unsigned int scan_labels(const unsigned char *ndata, unsigned int length, unsigned char *offsets,
                         bool *absolute) {
  unsigned int pos = 0, labels = 0;
  *absolute = false;
  while (pos < length) {
    unsigned int c = ndata[pos];
    // Compression pointers and other label types have a first byte above 63 and stop the program
    // here. Data from outside has to be checked and expanded by the caller before it reaches this
    // walk.
    INSIST(c <= DNS_NAME_LABELLEN);
    INSIST(labels < DNS_NAME_MAXLABELS);
    // One byte per offset is enough because a wire name has at most 255 bytes, which puts the last
    // possible label at offset 254.
    if (offsets != nullptr) offsets[labels] = (unsigned char)pos;
    labels++;
    if (c == 0) {
      *absolute = true;
      // The root label is counted before the walk stops: "a." is the bytes 1 'a' 0 and gives two
      // labels at offsets 0 and 2. Without a root label the walk ends at `length` and the name is
      // relative.
      break;
    }
    pos += c + 1;
  }
  return labels;
}

// Offsets of a name: its own table or one computed into `local`.
inline const unsigned char *name_offsets(const dns_name_t *name, unsigned char *local) {
  // `local` needs room for DNS_NAME_MAXLABELS entries and must outlive the use of the result,
  // since the returned pointer may refer to it.
  if (name->offsets != nullptr) return name->offsets;
  bool abs;
  scan_labels(name->ndata, name->length, local, &abs);
  return local;
}

// Points `name` at `length` bytes of wire data (already validated).
void set_name(dns_name_t *name, unsigned char *ndata, unsigned int length) {
  bool absolute;
  name->ndata = ndata;
  name->length = length;
  // Label count, offset table and the ABSOLUTE bit are all derived from the same bytes, so they
  // cannot drift apart. The remaining attributes are kept; callers that allocate add DYNAMIC
  // afterwards.
  name->labels = scan_labels(ndata, length, name->offsets, &absolute);
  if (absolute) name->attributes |= DNS_NAMEATTR_ABSOLUTE;
  else name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
}

// The buffer a producing call writes into: the one given, or the name's own
// buffer, cleared.
umo_buffer_t *pick_target(dns_name_t *name, umo_buffer_t *target) {
  if (target != nullptr) return target;
  REQUIRE(name->buffer != nullptr);
  // Clearing resets the used length, so the next write lands on the name's old bytes. Callers
  // therefore finish parsing, or copy their inputs to a local array, before they call this.
  umo_buffer_clear(name->buffer);
  return name->buffer;
}

// Copies `length` bytes of wire data to the end of target and binds name to it.
// When target is the name's own buffer and src already lies in it, memmove keeps
// the overlap right.
umo_result_t store_name(dns_name_t *name, const unsigned char *src, unsigned int length,
                        umo_buffer_t *target) {
  // Space is checked before anything is written, so on failure neither the buffer nor the name has
  // been touched by this function.
  if (umo_buffer_availablelength(target) < length) return UMO_R_NOSPACE;
  unsigned char *dst = umo_buffer_used(target);
  if (length > 0) memmove(dst, src, length);
  umo_buffer_add(target, length);
  set_name(name, dst, length);
  return UMO_R_SUCCESS;
}

uint64_t hash_seed() {
  // Initialised once, on first use, and thread-safe as a function-local static. Hash values differ
  // between runs and must not be stored or sent to another process.
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  return seed;
}

unsigned int hash_bytes(const unsigned char *p, unsigned int n, bool case_sensitive) {
  // FNV-1a over the (folded) bytes with a per-process seed, finished with a
  // 64-bit mix so low bits are usable as a bucket index.
  uint64_t h = 0xcbf29ce484222325ull ^ hash_seed();
  // Folding makes names that differ only in case hash alike, as dns_name_equal needs. With
  // case_sensitive the raw bytes count, so such a hash fits only tables compared with
  // dns_name_caseequal.
  for (unsigned int i = 0; i < n; i++) {
    h ^= case_sensitive ? p[i] : fold(p[i]);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return (unsigned int)h;
}

// Presentation form into out (at least 1025 bytes). Returns the text length.
// filename: also escape '/' (and never produce one).
unsigned int render_text(const dns_name_t *name, bool omit_final_dot, bool escape_at_dollar,
                         bool filename, char *out) {
  // No bounds checks are needed on `out`: each data byte yields at most four characters and each
  // length byte at most one dot, so 255 wire bytes stay within 4 * 255 = 1020.
  unsigned int n = 0;
  const unsigned char *p = name->ndata;
  const unsigned char *end = name->ndata + name->length;
  bool absolute = (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;

  // An empty name has no text of its own. "@" is what dns_name_fromtext reads as "the origin", and
  // with an empty relative origin it comes back as an empty name.
  if (name->labels == 0) {
    out[n++] = '@';
    return n;
  }
  // The root is handled apart because the loop below stops at its zero byte with nothing written,
  // and omit_final_dot would then produce an empty string.
  if (name->labels == 1 && absolute) {
    out[n++] = '.';
    return n;
  }
  bool first = true;
  while (p < end) {
    unsigned int count = *p++;
    if (count == 0) break;  // root: the final dot is added below
    if (!first) out[n++] = '.';
    first = false;
    for (unsigned int i = 0; i < count; i++) {
      unsigned char c = *p++;
      // Space, control bytes and everything from 0x7f up become three decimal digits: a space (32)
      // is written \032. With `filename` a slash (47) takes the same path and comes out as \047.
      if (c > 0x20 && c < 0x7f && !(filename && c == '/')) {
        if (special(c) || (escape_at_dollar && (c == '@' || c == '$'))) out[n++] = '\\';
        out[n++] = (char)c;
      } else {
        out[n++] = '\\';
        out[n++] = (char)('0' + c / 100);
        out[n++] = (char)('0' + (c / 10) % 10);
        out[n++] = (char)('0' + c % 10);
      }
    }
  }
  if (absolute && !omit_final_dot) out[n++] = '.';
  return n;
}

umo_result_t put_text(const char *text, unsigned int n, umo_buffer_t *target) {
  // All or nothing: when the text does not fit, the target is left as it was rather than holding a
  // truncated name.
  if (umo_buffer_availablelength(target) < n) return UMO_R_NOSPACE;
  memcpy(umo_buffer_used(target), text, n);
  umo_buffer_add(target, n);
  // Terminate when there is room, without counting the NUL as used.
  if (umo_buffer_availablelength(target) > 0) *umo_buffer_used(target) = 0;
  return UMO_R_SUCCESS;
}

inline bool hostchar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host-name label: letters, digits and inner hyphens.
bool hostlabel(const unsigned char *label, unsigned int count) {
  // A hyphen at either end fails, and so does a label that is just "-", since its index 0 is both
  // first and last. An underscore is rejected too.
  for (unsigned int i = 0; i < count; i++) {
    unsigned char c = label[i];
    if (hostchar(c)) continue;
    if (c == '-' && i != 0 && i != count - 1) continue;
    return false;
  }
  return true;
}

}  // namespace

const dns_name_t *dns_rootname = &root_name;
const dns_name_t *dns_wildcardname = &wild_name;

// --- Life cycle -------------------------------------------------------------------

void dns_name_init(dns_name_t *name, unsigned char *offsets) {
  // Sets every field without reading the old contents, so it works on raw memory but would leak a
  // name that still owns data. A non-null `offsets` is borrowed, must hold DNS_NAME_MAXLABELS
  // entries and must outlive the name.
  REQUIRE(name != nullptr);
  name->magic = DNS_NAME_MAGIC;
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes = 0;
  name->offsets = offsets;
  name->buffer = nullptr;
  UMO_LINK_INIT(name, link);
  UMO_LIST_INIT(name->list);
  UMO_LINK_INIT(name, hashlink);
  name->hashval = 0;
}

void dns_name_reset(dns_name_t *name) {
  // Empties the name but keeps its offset table and dedicated buffer, so it can be filled again
  // without a new dns_name_init. The buffer is cleared as well, which invalidates other views into
  // it.
  REQUIRE(bindable(name));
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
  if (name->buffer != nullptr) umo_buffer_clear(name->buffer);
}

void dns_name_invalidate(dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  // Zeroing the magic makes later calls on this name fail their validity check. Nothing is
  // released here; dns_name_free returns the memory first and then calls this.
  name->magic = 0;
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes = 0;
  name->offsets = nullptr;
  name->buffer = nullptr;
  UMO_LINK_INIT(name, link);
}

bool dns_name_isvalid(const dns_name_t *name) {
  // Recomputes what set_name would derive and compares it with the stored fields. It returns false
  // where scan_labels would abort, so it can be used on a name in doubt.
  if (!DNS_NAME_VALID(name)) return false;
  if (name->length > DNS_NAME_MAXWIRE || name->labels > DNS_NAME_MAXLABELS) return false;
  if (name->length > 0 && name->ndata == nullptr) return false;
  unsigned int pos = 0, labels = 0;
  bool absolute = false;
  while (pos < name->length) {
    unsigned int c = name->ndata[pos];
    if (c > DNS_NAME_LABELLEN) return false;
    // A stored offset table must agree with the walk label by label, because compare and label
    // functions use it without looking at the data again.
    if (name->offsets != nullptr && name->offsets[labels] != pos) return false;
    labels++;
    if (c == 0) {
      absolute = true;
      pos++;
      break;
    }
    pos += c + 1;
  }
  // A last label that claims more bytes than remain leaves pos beyond length, and data after the
  // root label leaves it short of length. Both fail here.
  if (pos != name->length || labels != name->labels) return false;
  return absolute == ((name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
}

void dns_name_setbuffer(dns_name_t *name, umo_buffer_t *buffer) {
  REQUIRE(DNS_NAME_VALID(name));
  // A buffer can be attached only when there is none, and null detaches it. Replacing one takes
  // two calls, so an attached buffer is not dropped by accident.
  REQUIRE((buffer != nullptr && name->buffer == nullptr) || buffer == nullptr);
  name->buffer = buffer;
}

bool dns_name_hasbuffer(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return name->buffer != nullptr;
}

bool dns_name_dynamic(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return (name->attributes & DNS_NAMEATTR_DYNAMIC) != 0;
}

// --- Properties -------------------------------------------------------------------

bool dns_name_isabsolute(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
}

bool dns_name_iswildcard(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  // Looks at the leftmost label only, which must be exactly one asterisk. "*a.example." starts
  // with the bytes 2 '*' and does not count.
  return name->length >= 2 && name->ndata[0] == 1 && name->ndata[1] == '*';
}

bool dns_name_internalwildcard(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  if (name->labels < 2) return false;
  const unsigned char *p = name->ndata;
  const unsigned char *end = p + name->length;
  // The first label is left out, so "*.example." gives false and "a.*.example." gives true. A
  // label other than the root holds at least one byte, so p[1] can be read once *p is nonzero.
  p += *p + 1;  // skip the first label
  while (p < end && *p != 0) {
    if (p[0] == 1 && p[1] == '*') return true;
    p += *p + 1;
  }
  return false;
}

bool dns_name_matcheswildcard(const dns_name_t *name, const dns_name_t *wname) {
  REQUIRE(DNS_NAME_VALID(name) && DNS_NAME_VALID(wname));
  REQUIRE(dns_name_iswildcard(wname));
  // Strips the asterisk and asks whether `name` lies strictly below the rest. For "*.example.",
  // both "a.example." and "a.b.example." match, while "example." compares as equal and does not.
  // The suffix is a view and needs no buffer.
  dns_name_t suffix;
  dns_name_init(&suffix, nullptr);
  dns_name_getlabelsequence(wname, 1, wname->labels - 1, &suffix);
  int order;
  unsigned int nlabels;
  return dns_name_fullcompare(name, &suffix, &order, &nlabels) == dns_namereln_subdomain;
}

bool dns_name_ishostname(const dns_name_t *name, bool wildcard) {
  REQUIRE(DNS_NAME_VALID(name));
  const unsigned char *p = name->ndata;
  const unsigned char *end = p + name->length;
  // Skips the length byte and the asterisk, so the loop resumes at the second label. Without
  // `wildcard` the asterisk is tested as ordinary text and fails. The root and the empty name have
  // no label to reject and give true.
  if (wildcard && dns_name_iswildcard(name)) p += 2;
  while (p < end && *p != 0) {
    unsigned int count = *p++;
    if (!hostlabel(p, count)) return false;
    p += count;
  }
  return true;
}

bool dns_name_ismailbox(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  const unsigned char *p = name->ndata;
  const unsigned char *end = p + name->length;
  if (p < end && *p != 0) {
    // The local part is any printable text.
    unsigned int count = *p++;
    // Dots inside this label are accepted, since they are plain data bytes in wire form; space
    // (0x20) is not. The labels after it must follow host-name rules.
    for (unsigned int i = 0; i < count; i++)
      if (p[i] < 0x21 || p[i] > 0x7e) return false;
    p += count;
  }
  while (p < end && *p != 0) {
    unsigned int count = *p++;
    if (!hostlabel(p, count)) return false;
    p += count;
  }
  return true;
}

unsigned int dns_name_hash(const dns_name_t *name, bool case_sensitive) {
  return dns_name_fullhash(name, case_sensitive);
}

unsigned int dns_name_fullhash(const dns_name_t *name, bool case_sensitive) {
  REQUIRE(DNS_NAME_VALID(name));
  // The ABSOLUTE attribute is not hashed separately; the root label's zero byte already makes "a"
  // and "a." different input.
  return hash_bytes(name->ndata, name->length, case_sensitive);
}

// --- Compare and order ------------------------------------------------------------

dns_namereln_t dns_name_fullcompare(const dns_name_t *name1, const dns_name_t *name2,
                                    int *orderp, unsigned int *nlabelsp) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  REQUIRE(orderp != nullptr && nlabelsp != nullptr);
  bool abs1 = (name1->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  bool abs2 = (name2->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  *nlabelsp = 0;
  if (abs1 != abs2) {
    // Absolute and relative names are unrelated; relative ones sort first.
    *orderp = abs1 ? 1 : -1;
    return dns_namereln_none;
  }
  // Shortcut for two views of the same bytes. The ABSOLUTE bits are known to match at this point,
  // so equal data and length are enough to skip the label walk.
  if (name1 == name2 || (name1->ndata == name2->ndata && name1->length == name2->length)) {
    *orderp = 0;
    *nlabelsp = name1->labels;
    return dns_namereln_equal;
  }
  unsigned char local1[DNS_NAME_MAXLABELS], local2[DNS_NAME_MAXLABELS];
  const unsigned char *off1 = name_offsets(name1, local1);
  const unsigned char *off2 = name_offsets(name2, local2);
  unsigned int l1 = name1->labels, l2 = name2->labels;
  // The sign of ldiff settles both order and relation when all common labels match. It is signed
  // because either name may have more labels.
  int ldiff = (int)l1 - (int)l2;
  unsigned int l = ldiff < 0 ? l1 : l2;
  unsigned int nlabels = 0;

  // Works from the rightmost label to the left, as canonical order requires. "a.example." against
  // "b.example." matches the root and "example", then differs by -1 at the first label: common
  // ancestor, nlabels 2.
  while (l-- > 0) {
    const unsigned char *label1 = name1->ndata + off1[--l1];
    const unsigned char *label2 = name2->ndata + off2[--l2];
    unsigned int count1 = *label1++, count2 = *label2++;
    unsigned int count = count1 < count2 ? count1 : count2;
    int cdiff = (int)count1 - (int)count2;
    for (unsigned int i = 0; i < count; i++) {
      int d = (int)fold(label1[i]) - (int)fold(label2[i]);
      if (d != 0) {
        *orderp = d;
        *nlabelsp = nlabels;
        return nlabels > 0 ? dns_namereln_commonancestor : dns_namereln_none;
      }
    }
    // When one label is a prefix of the other the shorter sorts first, so "ab" comes before "abc".
    // Bytes are compared before lengths, hence "b" sorts after "aa".
    if (cdiff != 0) {
      *orderp = cdiff;
      *nlabelsp = nlabels;
      return nlabels > 0 ? dns_namereln_commonancestor : dns_namereln_none;
    }
    nlabels++;
  }
  *orderp = ldiff;
  *nlabelsp = nlabels;
  if (ldiff < 0) return dns_namereln_contains;
  if (ldiff > 0) return dns_namereln_subdomain;
  return dns_namereln_equal;
}

int dns_name_compare(const dns_name_t *name1, const dns_name_t *name2) {
  int order;
  unsigned int nlabels;
  dns_name_fullcompare(name1, name2, &order, &nlabels);
  return order;
}

bool dns_name_equal(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  // The cheap field comparisons come first and settle most unequal pairs. They also guarantee that
  // the byte loop stays within both names.
  if (name1->length != name2->length || name1->labels != name2->labels) return false;
  if ((name1->attributes ^ name2->attributes) & DNS_NAMEATTR_ABSOLUTE) return false;
  // Label length bytes are below 'A', so folding every byte is exact.
  for (unsigned int i = 0; i < name1->length; i++)
    if (fold(name1->ndata[i]) != fold(name2->ndata[i])) return false;
  return true;
}

bool dns_name_caseequal(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  if (name1->length != name2->length || name1->labels != name2->labels) return false;
  if ((name1->attributes ^ name2->attributes) & DNS_NAMEATTR_ABSOLUTE) return false;
  return name1->length == 0 || memcmp(name1->ndata, name2->ndata, name1->length) == 0;
}

int dns_name_rdatacompare(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  // Compares wire bytes from the left, length bytes included, so the result can differ from
  // dns_name_compare. "b." (1 'b' 0) sorts before "aa." (2 'a' 'a' 0) here, because 1 is less than
  // 2, and after it in canonical order.
  unsigned int n = name1->length < name2->length ? name1->length : name2->length;
  for (unsigned int i = 0; i < n; i++) {
    int d = (int)fold(name1->ndata[i]) - (int)fold(name2->ndata[i]);
    if (d != 0) return d < 0 ? -1 : 1;
  }
  if (name1->length == name2->length) return 0;
  return name1->length < name2->length ? -1 : 1;
}

bool dns_name_issubdomain(const dns_name_t *name1, const dns_name_t *name2) {
  int order;
  unsigned int nlabels;
  // A name counts as a subdomain of itself. Callers that need a strict relation must test the
  // result of dns_name_fullcompare, as dns_name_matcheswildcard does.
  dns_namereln_t r = dns_name_fullcompare(name1, name2, &order, &nlabels);
  return r == dns_namereln_subdomain || r == dns_namereln_equal;
}

// --- Labels -----------------------------------------------------------------------

unsigned int dns_name_countlabels(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return name->labels;
}

void dns_name_getlabel(const dns_name_t *name, unsigned int n, umo_region_t *label) {
  REQUIRE(DNS_NAME_VALID(name) && label != nullptr);
  REQUIRE(n < name->labels);
  unsigned char local[DNS_NAME_MAXLABELS];
  const unsigned char *off = name_offsets(name, local);
  label->base = name->ndata + off[n];
  label->length = (unsigned int)label->base[0] + 1;
}

void dns_name_getlabelsequence(const dns_name_t *source, unsigned int first, unsigned int n,
                               dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && bindable(target));
  REQUIRE(first <= source->labels && n <= source->labels - first);
  unsigned char local[DNS_NAME_MAXLABELS];
  const unsigned char *off = name_offsets(source, local);
  unsigned int start = first < source->labels ? off[first] : source->length;
  unsigned int end = first + n < source->labels ? off[first + n] : source->length;
  target->ndata = source->ndata + start;
  target->length = end - start;
  target->labels = n;
  bool absolute = (source->attributes & DNS_NAMEATTR_ABSOLUTE) && n > 0 &&
                  first + n == source->labels;
  if (absolute) target->attributes |= DNS_NAMEATTR_ABSOLUTE;
  else target->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
  // Offsets are rebased to the new start: 4 and 12 become 0 and 8 in the example above. When a
  // name is cut in place from label 0 its entries are already right. In other in-place cases the
  // ascending loop reads each entry before overwriting it.
  if (target->offsets != nullptr && (target != source || first != 0)) {
    for (unsigned int i = 0; i < n; i++) target->offsets[i] = (unsigned char)(off[first + i] - start);
  }
}

void dns_name_split(const dns_name_t *name, unsigned int suffixlabels, dns_name_t *prefix,
                    dns_name_t *suffix) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(suffixlabels <= name->labels);
  REQUIRE(prefix != name && suffix != name);
  unsigned int plabels = name->labels - suffixlabels;
  // A part with a dedicated buffer (a fixedname) gets its own copy, so it
  // survives the source; others view the source.
  if (prefix != nullptr) {
    dns_name_t view;
    dns_name_init(&view, nullptr);
    dns_name_getlabelsequence(name, 0, plabels, &view);
    if (prefix->buffer != nullptr) RUNTIME_CHECK(dns_name_copy(&view, prefix) == UMO_R_SUCCESS);
    else dns_name_getlabelsequence(name, 0, plabels, prefix);
  }
  if (suffix != nullptr) {
    dns_name_t view;
    dns_name_init(&view, nullptr);
    dns_name_getlabelsequence(name, plabels, suffixlabels, &view);
    if (suffix->buffer != nullptr) RUNTIME_CHECK(dns_name_copy(&view, suffix) == UMO_R_SUCCESS);
    else dns_name_getlabelsequence(name, plabels, suffixlabels, suffix);
  }
}

umo_result_t dns_name_concatenate(const dns_name_t *prefix, const dns_name_t *suffix,
                                  dns_name_t *name, umo_buffer_t *target) {
  REQUIRE(prefix == nullptr || DNS_NAME_VALID(prefix));
  REQUIRE(suffix == nullptr || DNS_NAME_VALID(suffix));
  REQUIRE(bindable(name));
  bool pabs = prefix != nullptr && (prefix->attributes & DNS_NAMEATTR_ABSOLUTE);
  unsigned int slen = suffix != nullptr ? suffix->length : 0;
  // Nothing may follow a root label, so an absolute prefix is allowed only with an empty or
  // missing suffix.
  REQUIRE(!pabs || slen == 0);
  unsigned int plen = prefix != nullptr ? prefix->length : 0;
  // The sum is checked before the copies because tmp holds exactly DNS_NAME_MAXWIRE bytes.
  if (plen + slen > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
  // Either part may live in the target buffer (concatenate(n, origin, n, NULL)).
  unsigned char tmp[DNS_NAME_MAXWIRE];
  if (plen > 0) memcpy(tmp, prefix->ndata, plen);
  if (slen > 0) memcpy(tmp + plen, suffix->ndata, slen);
  // Must come after both copies: picking the name's own buffer clears it, and the write that
  // follows may overlay the prefix or suffix.
  target = pick_target(name, target);
  return store_name(name, tmp, plen + slen, target);
}

// --- Regions and copies -----------------------------------------------------------

void dns_name_fromregion(dns_name_t *name, const umo_region_t *region) {
  REQUIRE(bindable(name) && region != nullptr);
  // Accept the longest well-formed prefix of the region: labels until the root
  // label, the end of the region or 255 bytes.
  unsigned int pos = 0, max = region->length < DNS_NAME_MAXWIRE ? region->length : DNS_NAME_MAXWIRE;
  // A label that does not fit whole is dropped whole: a length byte of 10 with five bytes left
  // ends the name before that label. A first byte above 63 also ends it, so the result may be
  // empty.
  while (pos < max) {
    unsigned int c = region->base[pos];
    if (c > DNS_NAME_LABELLEN || pos + c + 1 > max) break;
    pos += c + 1;
    if (c == 0) break;
  }
  if (name->buffer != nullptr) {
    umo_buffer_clear(name->buffer);
    RUNTIME_CHECK(store_name(name, region->base, pos, name->buffer) == UMO_R_SUCCESS);
  } else {
    // Without a dedicated buffer the name borrows the region's memory, which must then stay in
    // place as long as the name is used.
    set_name(name, region->base, pos);
  }
}

void dns_name_toregion(const dns_name_t *name, umo_region_t *region) {
  REQUIRE(DNS_NAME_VALID(name) && region != nullptr);
  region->base = name->ndata;
  region->length = name->length;
}

void dns_name_clone(const dns_name_t *source, dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && bindable(target));
  // Only the pointer is copied, so the clone is valid as long as the source's data. The ownership
  // and read-only bits are dropped below, which leaves the clone free to be rebound and keeps
  // dns_name_free from accepting it.
  target->ndata = source->ndata;
  target->length = source->length;
  target->labels = source->labels;
  target->attributes = source->attributes &
                       ~(DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS);
  // The table is copied rather than shared, because each name rewrites its own table when it is
  // rebound.
  if (target->offsets != nullptr && source->labels > 0) {
    unsigned char local[DNS_NAME_MAXLABELS];
    const unsigned char *off = name_offsets(source, local);
    memcpy(target->offsets, off, source->labels);
  }
}

umo_result_t dns_name_copy(const dns_name_t *source, dns_name_t *dest, umo_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && bindable(dest));
  if (source == dest) return UMO_R_SUCCESS;
  unsigned char tmp[DNS_NAME_MAXWIRE];
  unsigned int len = source->length;
  // The bytes pass through a local array because the source may be a view into dest's own buffer,
  // which pick_target clears.
  if (len > 0) memcpy(tmp, source->ndata, len);
  target = pick_target(dest, target);
  return store_name(dest, tmp, len, target);
}

umo_result_t dns_name_dup(const dns_name_t *source, umo_mem_t *mctx, dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && mctx != nullptr && bindable(target));
  unsigned int len = source->length;
  // An empty name still gets one byte, so a null result can only mean that memory ran out.
  // dns_name_free applies the same minimum of one and hands back the matching size.
  unsigned char *data = (unsigned char *)umo_mem_get(mctx, len > 0 ? len : 1);
  if (data == nullptr) return UMO_R_NOMEMORY;
  if (len > 0) memcpy(data, source->ndata, len);
  set_name(target, data, len);
  target->attributes |= DNS_NAMEATTR_DYNAMIC;
  return UMO_R_SUCCESS;
}

umo_result_t dns_name_dupwithoffsets(const dns_name_t *source, umo_mem_t *mctx,
                                     dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && mctx != nullptr && bindable(target));
  REQUIRE(target->offsets == nullptr);
  unsigned int len = source->length;
  // One allocation holds the wire bytes followed by one offset byte per label, so "a." takes 3 + 2
  // = 5 bytes and a single free releases both.
  unsigned int size = len + source->labels;
  unsigned char *data = (unsigned char *)umo_mem_get(mctx, size > 0 ? size : 1);
  if (data == nullptr) return UMO_R_NOMEMORY;
  if (len > 0) memcpy(data, source->ndata, len);
  // Set before set_name so that its scan fills the table. The target must arrive without a table,
  // since this assignment would replace it.
  target->offsets = data + len;
  set_name(target, data, len);
  target->attributes |= DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS;
  return UMO_R_SUCCESS;
}

void dns_name_free(dns_name_t *name, umo_mem_t *mctx) {
  REQUIRE(DNS_NAME_VALID(name) && mctx != nullptr);
  REQUIRE(name->attributes & DNS_NAMEATTR_DYNAMIC);
  // The size is not stored anywhere; it is rebuilt from length and labels. Neither may change
  // between duplication and free, or the wrong size goes back to the memory context.
  unsigned int size = name->length;
  if (name->attributes & DNS_NAMEATTR_DYNOFFSETS) size += name->labels;
  void *p = name->ndata;
  umo__mem_put(mctx, p, size > 0 ? size : 1, __FILE__, __LINE__);
  dns_name_invalidate(name);
}

umo_result_t dns_name_downcase(const dns_name_t *source, dns_name_t *name, umo_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(name));
  if (source == name) {
    // In place only bytes change, not lengths or ownership, so a DYNAMIC name is accepted here
    // although bindable() would refuse it. Every other view of the same data sees the new case.
    REQUIRE((name->attributes & DNS_NAMEATTR_READONLY) == 0);
    for (unsigned int i = 0; i < name->length; i++) name->ndata[i] = fold(name->ndata[i]);
    return UMO_R_SUCCESS;
  }
  REQUIRE(bindable(name));
  unsigned char tmp[DNS_NAME_MAXWIRE];
  for (unsigned int i = 0; i < source->length; i++) tmp[i] = fold(source->ndata[i]);
  target = pick_target(name, target);
  return store_name(name, tmp, source->length, target);
}

// --- Text -------------------------------------------------------------------------

umo_result_t dns_name_fromtext(dns_name_t *name, umo_buffer_t *source, const dns_name_t *origin,
                               unsigned int options, umo_buffer_t *target) {
  REQUIRE(bindable(name) && source != nullptr);
  REQUIRE(origin == nullptr || DNS_NAME_VALID(origin));
  REQUIRE(target != nullptr || name->buffer != nullptr);

  const unsigned char *text = umo_buffer_current(source);
  unsigned int tlen = umo_buffer_remaininglength(source);
  // All remaining text in the source is taken as a single name, so the caller has to delimit the
  // token first. Empty text is an error, not an empty name.
  if (tlen == 0) return UMO_R_UNEXPECTEDEND;
  bool downcase = (options & DNS_NAME_DOWNCASE) != 0;

  unsigned char wire[DNS_NAME_MAXWIRE + 1];
  unsigned int nused = 0;
  bool absolute = false;

  // Only a lone, unescaped "@" stands for the origin. In longer text, such as "\@" or "a@b", it is
  // an ordinary label byte.
  if (tlen == 1 && text[0] == '@') {
    if (origin == nullptr) return DNS_R_SYNTAX;
    memcpy(wire, origin->ndata, origin->length);
    nused = origin->length;
    absolute = (origin->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  } else if (tlen == 1 && text[0] == '.') {
    wire[0] = 0;
    nused = 1;
    absolute = true;
  } else {
    // A label is collected here first because its length byte precedes it in wire form and is not
    // known until the dot or the end of the text.
    unsigned char label[DNS_NAME_LABELLEN + 1];
    unsigned int llen = 0;
    unsigned int i = 0;
    bool pending = false;  // a label has been started since the last dot
    while (i < tlen) {
      unsigned char c = text[i++];
      if (c == '.') {
        // Rejects a leading dot and two dots in a row. A lone "." was handled above as the root.
        if (llen == 0) return DNS_R_EMPTYLABEL;
        if (nused + 1 + llen > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
        wire[nused++] = (unsigned char)llen;
        memcpy(wire + nused, label, llen);
        nused += llen;
        llen = 0;
        pending = false;
        // A dot as the last character ends the name with the root label, so the origin is not
        // appended. An escaped dot does not get here, since the branch below consumes it as data.
        if (i == tlen) {
          if (nused + 1 > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
          wire[nused++] = 0;
          absolute = true;
        }
        continue;
      }
      if (c == '\\') {
        if (i == tlen) return DNS_R_BADESCAPE;
        c = text[i++];
        // Exactly three digits are needed: \065 gives 'A', while \6 or \300 is an error. Any other
        // character after the backslash is taken literally, so "\." puts a dot inside the label.
        if (c >= '0' && c <= '9') {
          if (i + 2 > tlen) return DNS_R_BADESCAPE;
          unsigned char d2 = text[i], d3 = text[i + 1];
          if (d2 < '0' || d2 > '9' || d3 < '0' || d3 > '9') return DNS_R_BADESCAPE;
          unsigned int v = (c - '0') * 100 + (d2 - '0') * 10 + (d3 - '0');
          if (v > 255) return DNS_R_BADESCAPE;
          i += 2;
          c = (unsigned char)v;
        }
      }
      // Checked before the store, so a 63-byte label passes and byte 64 fails. An escape counts as
      // the one byte it stands for, not as its two or four characters.
      if (llen == DNS_NAME_LABELLEN) return DNS_R_LABELTOOLONG;
      label[llen++] = c;
      pending = true;
    }
    if (pending) {
      if (nused + 1 + llen > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
      wire[nused++] = (unsigned char)llen;
      memcpy(wire + nused, label, llen);
      nused += llen;
    }
    if (!absolute && origin != nullptr) {
      if (nused + origin->length > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
      memcpy(wire + nused, origin->ndata, origin->length);
      nused += origin->length;
      absolute = (origin->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
    }
  }
  if (downcase)
    for (unsigned int j = 0; j < nused; j++) wire[j] = fold(wire[j]);

  // Nothing of the name or its buffer has changed up to here, so a syntax error leaves the old
  // value intact, and the origin may itself live in that buffer.
  target = pick_target(name, target);
  umo_result_t result = store_name(name, wire, nused, target);
  if (result != UMO_R_SUCCESS) return result;
  // The source advances only on success, so after any error the caller can still read the
  // offending text from the same position.
  umo_buffer_forward(source, tlen);
  return UMO_R_SUCCESS;
}

umo_result_t dns_name_totext2(const dns_name_t *name, unsigned int options, umo_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && UMO_BUFFER_VALID(target));
  char text[DNS_NAME_FORMATSIZE];
  // Taken before the text is appended, so the filter can find where this name begins in a buffer
  // that already holds other output.
  unsigned int used_org = umo_buffer_usedlength(target);
  unsigned int n = render_text(name, (options & DNS_NAME_OMITFINALDOT) != 0,
                               (options & DNS_NAME_MASTERFILE) != 0, false, text);
  umo_result_t result = put_text(text, n, target);
  if (result != UMO_R_SUCCESS) return result;
  // Loaded once into a local, so the pointer that is tested is the one that is called even if
  // another thread changes the filter in between.
  dns_name_totextfilter_t filter = totext_filter.load(std::memory_order_acquire);
  if (filter != nullptr)
    return filter(target, used_org, (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
  return UMO_R_SUCCESS;
}

umo_result_t dns_name_totext(const dns_name_t *name, bool omit_final_dot, umo_buffer_t *target) {
  // MASTERFILE is always on here, so '@' and '$' come out escaped. Callers that want them bare use
  // dns_name_totext2.
  return dns_name_totext2(name, (omit_final_dot ? DNS_NAME_OMITFINALDOT : 0) | DNS_NAME_MASTERFILE,
                          target);
}

umo_result_t dns_name_tofilenametext(const dns_name_t *name, bool omit_final_dot,
                                     umo_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && UMO_BUFFER_VALID(target));
  char text[DNS_NAME_FORMATSIZE];
  // Goes straight to render_text and bypasses the process-wide filter, so an installed filter has
  // no effect on file names.
  unsigned int n = render_text(name, omit_final_dot, true, true, text);
  return put_text(text, n, target);
}

void dns_name_format(const dns_name_t *name, char *buf, unsigned int size) {
  REQUIRE(buf != nullptr && size > 0);
  // An invalid name gives a placeholder instead of an assertion failure, which suits log messages.
  // The filter is not applied on this path.
  if (!DNS_NAME_VALID(name)) {
    snprintf(buf, size, "<unknown>");
    return;
  }
  char text[DNS_NAME_FORMATSIZE];
  unsigned int n = render_text(name, false, true, false, text);
  // Cut at the last escape boundary that fits, never inside "\X" or "\DDD".
  unsigned int keep = 0;
  for (unsigned int i = 0; i < n;) {
    unsigned int step = 1;
    // A backslash before a digit begins a four-character escape, any other a two-character one.
    // With size 4, the text "ab\." keeps just "ab": the escape would need four characters and only
    // three fit beside the terminator.
    if (text[i] == '\\') step = (i + 1 < n && text[i + 1] >= '0' && text[i + 1] <= '9') ? 4 : 2;
    if (i + step > size - 1) break;
    i += step;
    keep = i;
  }
  memcpy(buf, text, keep);
  buf[keep] = 0;
}

umo_result_t dns_name_tostring(const dns_name_t *name, char **target, umo_mem_t *mctx) {
  REQUIRE(DNS_NAME_VALID(name) && target != nullptr && *target == nullptr && mctx != nullptr);
  char text[DNS_NAME_FORMATSIZE];
  umo_buffer_t b;
  // The text is built on the stack first so that the allocation can be sized exactly, terminator
  // included. *target is set only on success, and the string then belongs to the caller.
  umo_buffer_init(&b, text, sizeof(text) - 1);
  umo_result_t result = dns_name_totext(name, false, &b);
  if (result != UMO_R_SUCCESS) return result;
  unsigned int n = umo_buffer_usedlength(&b);
  char *s = (char *)umo_mem_allocate(mctx, n + 1);
  if (s == nullptr) return UMO_R_NOMEMORY;
  memcpy(s, text, n);
  s[n] = 0;
  *target = s;
  return UMO_R_SUCCESS;
}

umo_result_t dns_name_fromstring2(dns_name_t *target, const char *src, const dns_name_t *origin,
                                  unsigned int options, umo_mem_t *mctx) {
  REQUIRE(src != nullptr && bindable(target));
  size_t len = strlen(src);
  if (len > 0xffffu) return DNS_R_NAMETOOLONG;
  umo_buffer_t b;
  umo_buffer_init(&b, (void *)src, (unsigned int)len);
  umo_buffer_add(&b, (unsigned int)len);
  // Parsing goes into a temporary name, so the target keeps its old value when the text is bad.
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_init(&fixed);
  umo_result_t result = dns_name_fromtext(name, &b, origin, options, nullptr);
  if (result != UMO_R_SUCCESS) return result;
  // A target with its own buffer receives a copy and needs no memory context. Otherwise the target
  // becomes DYNAMIC, mctx is required, and the caller must release it with dns_name_free.
  if (target->buffer != nullptr) return dns_name_copy(name, target);
  REQUIRE(mctx != nullptr);
  return dns_name_dup(name, mctx, target);
}

umo_result_t dns_name_fromstring(dns_name_t *target, const char *src, unsigned int options,
                                 umo_mem_t *mctx) {
  // With the root as origin the result is always absolute: "example" and "example." give the same
  // name.
  return dns_name_fromstring2(target, src, dns_rootname, options, mctx);
}

umo_result_t dns_name_print(const dns_name_t *name, FILE *stream) {
  REQUIRE(DNS_NAME_VALID(name) && stream != nullptr);
  char text[DNS_NAME_FORMATSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, text, sizeof(text));
  umo_result_t result = dns_name_totext(name, false, &b);
  if (result != UMO_R_SUCCESS) return result;
  // Writes exactly the used length, without a terminator or newline. A short write is reported,
  // though part of the name may already be in the stream.
  if (fwrite(text, 1, umo_buffer_usedlength(&b), stream) != umo_buffer_usedlength(&b))
    return UMO_R_IOERROR;
  return UMO_R_SUCCESS;
}

void dns_name_settotextfilter(dns_name_totextfilter_t proc) {
  // Replaces any earlier filter; null turns filtering off. Calls that have already loaded the old
  // pointer may still run it, so its code must remain usable.
  totext_filter.store(proc, std::memory_order_release);
}

// --- Wire -------------------------------------------------------------------------

umo_result_t dns_name_fromwire(dns_name_t *name, umo_buffer_t *source, dns_decompress_t *dctx,
                               unsigned int options, umo_buffer_t *target) {
  REQUIRE(bindable(name) && UMO_BUFFER_VALID(source));
  REQUIRE(target != nullptr || name->buffer != nullptr);
  REQUIRE(dctx == nullptr || dctx->magic == DNS_DECOMPRESS_MAGIC);
  bool downcase = (options & DNS_NAME_DOWNCASE) != 0;
  bool pointers_ok = dctx != nullptr && dns_decompress_allowpointers(dctx);

  // Compression offsets count from the buffer's base, so the base must be the start of the message
  // and not of the record being read.
  const unsigned char *base = umo_buffer_base(source);
  unsigned int start = source->current;
  // The name itself must end before the active end when the caller set one
  // (rdata bounds), else before the used end; data reached through a pointer
  // lies anywhere before.
  unsigned int bound = source->active > source->current ? source->active : source->used;
  unsigned int pos = start;
  unsigned int limit = start;  // every pointer must point strictly below this
  unsigned int consumed = 0;
  bool seen_pointer = false;
  unsigned int hops = 0;

  unsigned char wire[DNS_NAME_MAXWIRE];
  unsigned int nused = 0;

  for (;;) {
    if (pos >= bound) return UMO_R_UNEXPECTEDEND;
    unsigned int c = base[pos++];
    if (c <= DNS_NAME_LABELLEN) {
      // Checked before each label is stored, with its length byte, so a chain of pointers cannot
      // build more than 255 bytes in `wire`.
      if (nused + c + 1 > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
      if (c > bound - pos) return UMO_R_UNEXPECTEDEND;
      wire[nused++] = (unsigned char)c;
      if (downcase)
        for (unsigned int i = 0; i < c; i++) wire[nused + i] = fold(base[pos + i]);
      else
        memcpy(wire + nused, base + pos, c);
      nused += c;
      pos += c;
      if (c == 0) break;
    } else if ((c & 0xc0) == 0xc0) {
      if (!pointers_ok) return DNS_R_DISALLOWED;
      if (pos >= bound) return UMO_R_UNEXPECTEDEND;
      // The low six bits of the first byte and all of the second form a 14-bit offset: 0xc1 0x23
      // gives 0x0123, or 291.
      unsigned int ptr = (c & 0x3f) << 8 | base[pos++];
      // Each target must lie below the start of the name and below every earlier target. The
      // offsets strictly fall, so a pointer to itself or a loop is refused; the hop limit
      // additionally caps the work.
      if (ptr >= limit) return DNS_R_BADPOINTER;
      if (++hops > DNS_NAME_MAXLABELS) return DNS_R_TOOMANYHOPS;
      if (!seen_pointer) {
        // The name's footprint in the source ends with its first pointer. "www" plus a pointer
        // consumes 4 + 2 = 6 bytes, however long the expanded name is.
        consumed = pos - start;
        seen_pointer = true;
      }
      limit = ptr;
      pos = ptr;
      // Earlier parts of the message lie outside the active region of this record, so after a jump
      // the reads are bounded by the used data instead.
      bound = source->used;
    } else {
      return DNS_R_BADLABELTYPE;  // 0x40 and 0x80 label types
    }
  }
  if (!seen_pointer) consumed = pos - start;

  target = pick_target(name, target);
  umo_result_t result = store_name(name, wire, nused, target);
  if (result != UMO_R_SUCCESS) return result;
  // Reached only on success; after a failure the source still stands at the start of the name. The
  // stored name is fully expanded and holds no pointers.
  umo_buffer_forward(source, consumed);
  return UMO_R_SUCCESS;
}

namespace {
// memcpy for the few bytes of a name or a prefix: up to sixteen as two words
// (overlapping when fewer), without a call.
inline void copy_short(unsigned char *to, const unsigned char *from, unsigned int n) {
  // For 11 bytes the two words cover 0 to 7 and 3 to 10. Below 8 a word would read and write past
  // the ends, and above 16 the middle would be missed. Both words are loaded before either is
  // stored.
  if (n < 8 || n > 16) {
    memcpy(to, from, n);
    return;
  }
  uint64_t a, b;
  memcpy(&a, from, 8);
  memcpy(&b, from + n - 8, 8);
  memcpy(to, &a, 8);
  memcpy(to + n - 8, &b, 8);
}
}  // namespace

umo_result_t dns_name_towire(const dns_name_t *name, dns_compress_t *cctx, umo_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && UMO_BUFFER_VALID(target));
  REQUIRE(cctx == nullptr || cctx->magic == DNS_COMPRESS_MAGIC);
  // Compression needs a context that permits it and an absolute name that does not opt out. A name
  // that fails this is written whole and is not entered in the table either.
  bool compress = cctx != nullptr && (cctx->allowed & DNS_COMPRESS_GLOBAL14) &&
                  (name->attributes & DNS_NAMEATTR_NOCOMPRESS) == 0 &&
                  (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
  unsigned int here = umo_buffer_usedlength(target);
  if (compress) {
    // The question's name again (most answers' owner): a pointer, nothing to enter.
    int first = dns_compress_findfirst(cctx, name, target);
    if (first >= 0) {
      if (umo_buffer_availablelength(target) < 2) return UMO_R_NOSPACE;
      unsigned char *p = umo_buffer_used(target);
      // The top two bits mark a pointer and the other 14 hold the offset: 12 is written as 0xc0
      // 0x0c.
      p[0] = (unsigned char)(0xc0u | (unsigned int)first >> 8);
      p[1] = (unsigned char)first;
      target->used += 2;
      return UMO_R_SUCCESS;
    }
  }

  dns_name_t prefix;  // set up only for a look-up (used only when it finds)
  uint16_t offset = 0;
  bool found = false;
  // An empty table holds nothing to find: the first name goes out whole.
  if (compress && cctx->count > 0) {
    dns_name_init(&prefix, nullptr);
    found = dns_compress_findglobal(cctx, name, target, &prefix, &offset);
  }
  unsigned int need = found ? prefix.length + 2 : name->length;
  if (umo_buffer_availablelength(target) < need) return UMO_R_NOSPACE;

  unsigned char *p = umo_buffer_used(target);
  if (found) {
    if (prefix.length > 0) copy_short(p, prefix.ndata, prefix.length);
    p[prefix.length] = (unsigned char)(0xc0u | offset >> 8);
    p[prefix.length + 1] = (unsigned char)offset;
  } else if (name->length > 0) {
    copy_short(p, name->ndata, name->length);
  }
  // `here` was read before this step and is still the offset where the name begins. It is entered
  // in the table only below 0x4000, since a 14-bit pointer reaches no further than 16383.
  target->used += need;
  // Written in full, the name is its own literal prefix.
  if (compress && here < 0x4000) dns_compress_add(cctx, name, found ? &prefix : name, (uint16_t)here);
  return UMO_R_SUCCESS;
}

void dns_name_destroy(void) {
  // The static names live in read-only data; only the process-wide filter is
  // state worth dropping.
  totext_filter.store(nullptr, std::memory_order_release);
}
