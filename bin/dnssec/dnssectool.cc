// The routines the DNSSEC tools share: how they fail, log, gather entropy,
// read times and TTLs from their command lines, judge key-file versions and
// avoid key tags that clash with keys already on disk, and how the record
// tools read a key file or a zone's DNSKEY set.
//
// The time and TTL parsers are strict on purpose: a date or interval that
// lands in key timing metadata must mean exactly what was typed, so text
// after the unit ("1h30mi") and results outside the 32-bit time range
// ("now-60y", dates after 2106) are refused rather than truncated or wrapped.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/dir.h>
#include <umo/entropy.h>
#include <umo/error.h>
#include <umo/list.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/region.h>
#include <umo/result.h>
#include <umo/stdtime.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/time.h>
#include <dst/dst.h>

#include "dnssec/dnssectool.h"

namespace {

fatalcallback_t fatalcallback = nullptr;

// Remembers the memory context along with the source, because cleanup_entropy is not given one and
// has to return the element to the context it came from.
struct entropysource_t {
  umo_entropysource_t *source;
  umo_mem_t *mctx;
  UMO_LINK(entropysource_t) link;
};

UMO_LIST(entropysource_t) sources;

// The largest 32-bit time, 4294967295. Sums and products are worked out in 64 bits and then
// compared with this, so a result that does not fit is noticed rather than wrapped.
constexpr uint64_t kMaxTime = 0xffffffffu;

// --- Numbers and units -----------------------------------------------------------

// Reads an unsigned number at *sp: hexadecimal after "0x", octal after a
// leading "0", else decimal. Returns false when no digit was read. Values too
// large for any time are capped and flagged.
bool read_number(const char **sp, uint64_t *value, bool *overflow) {
  const char *s = *sp;
  unsigned int radix = 10;
  // Hexadecimal needs a digit after the "0x". Plain "0x" is read as octal 0 and leaves "x", which
  // time_units then refuses; "08" likewise reads 0 and leaves "8". "010h" is eight hours, 28800.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit((unsigned char)s[2])) {
    radix = 16;
    s += 2;
  } else if (s[0] == '0') {
    radix = 8;
  }
  uint64_t v = 0;
  bool digits = false;
  *overflow = false;
  for (;; s++) {
    int c = (unsigned char)*s;
    unsigned int d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      break;
    if (d >= radix) break;
    digits = true;
    v = v * radix + d;
    // v is at most 4294967296 before each step, so multiplying by 16 and adding 15 can't wrap in
    // 64 bits. Capping at one above the limit keeps the number too large whatever digits follow,
    // while the loop still reads to the end of it.
    if (v > kMaxTime) {
      *overflow = true;
      v = kMaxTime + 1;
    }
  }
  *sp = s;
  *value = v;
  return digits;
}

// The multiplier of the unit that makes up the whole of `rest`; `str` is the
// whole argument, named in the messages.
uint64_t time_units(const char *rest, const char *str) {
  char c0 = char(tolower((unsigned char)rest[0]));
  char c1 = c0 == '\0' ? '\0' : char(tolower((unsigned char)rest[1]));
  if (c0 == '\0') return 1;
  // Only "m" needs a second letter: "mi" is 60 and "mo" is 2592000, thirty days. A longer word
  // such as "min" is refused, and so is anything after a one-letter unit: "1h30mi" fails at the
  // "3".
  if (c0 == 'm') {
    if (c1 == '\0') fatal("'%s' ambiguous: use 'mi' for minutes or 'mo' for months", str);
    if ((c1 == 'i' || c1 == 'o') && rest[2] == '\0') return c1 == 'i' ? 60 : 2592000;
    fatal("time value %s is invalid", str);
  }
  if (c1 != '\0') fatal("time value %s is invalid", str);
  // A year is 365 days, leap years included, so "20240101+1y" is 31 December 2024 and not the
  // first of January.
  switch (c0) {
    case 's': return 1;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'w': return 604800;
    case 'y': return 31536000;
    default: fatal("time value %s is invalid", str);
  }
}

}  // namespace

// --- Failing and printing ----------------------------------------------------------

void fatal(const char *format, ...) {
  va_list args;
  fprintf(stderr, "%s: fatal: ", program);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(stderr);
  // Runs after the message has been flushed and before exit. The callback must not call fatal
  // itself: the pointer stays set, so it would be entered again.
  if (fatalcallback != nullptr) (*fatalcallback)();
  exit(1);
}

void setfatalcallback(fatalcallback_t callback) { fatalcallback = callback; }

void check_result(umo_result_t result, const char *message) {
  if (result != UMO_R_SUCCESS) fatal("%s: %s", message, umo_result_totext(result));
}

void vbprintf(int level, const char *format, ...) {
  // The text is printed as given, without the newline that fatal adds, so callers have to supply
  // it. A message of level 2 appears when verbose is 2 or more.
  if (verbose < level) return;
  va_list args;
  fprintf(stderr, "%s: ", program);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

void type_format(dns_rdatatype_t type, char *cp, unsigned int size) {
  REQUIRE(cp != nullptr && size > 0);
  umo_buffer_t b;
  // One byte is held back for the terminator, which is written by hand below at the end of the
  // used part. A failed conversion ends the program through check_result.
  umo_buffer_init(&b, cp, size - 1);
  check_result(dns_rdatatype_totext(type, &b), "dns_rdatatype_totext()");
  cp[b.used] = '\0';
}

void sig_format(const dns_rdata_rrsig_t *sig, char *cp, unsigned int size) {
  char namestr[1024];
  char algstr[1024];
  dns_name_format(&sig->signer, namestr, sizeof(namestr));
  dns_secalg_format(sig->algorithm, algstr, sizeof(algstr));
  snprintf(cp, size, "%s/%s/%d", namestr, algstr, sig->keyid);
}

// --- Logging ---------------------------------------------------------------------

void setup_logging(int level, umo_mem_t *mctx, umo_log_t **logp) {
  REQUIRE(logp != nullptr && *logp == nullptr);
  if (level < 0) level = 0;
  int chlevel;
  switch (level) {
    case 0: chlevel = UMO_LOG_WARNING; break;
    case 1: chlevel = UMO_LOG_INFO; break;
    // Levels from 2 up map to a debug level one lower: 2 gives debug 1, 3 gives debug 2. Negative
    // levels were raised to 0 above, which logs warnings and worse.
    default: chlevel = UMO_LOG_DEBUG(level - 1); break;
  }
  umo_log_t *log = nullptr;
  umo_logconfig_t *logconfig = nullptr;
  RUNTIME_CHECK(umo_log_create(mctx, &log, &logconfig) == UMO_R_SUCCESS);
  umo_log_setcontext(log);
  dns_log_init(log);
  dns_log_setcontext(log);
  RUNTIME_CHECK(umo_log_settag(logconfig, program) == UMO_R_SUCCESS);

  umo_logdestination_t destination;
  memset(&destination, 0, sizeof(destination));
  destination.file.stream = stderr;
  destination.file.name = nullptr;
  destination.file.versions = UMO_LOG_ROLLNEVER;
  destination.file.maximum_size = 0;
  check_result(umo_log_createchannel(logconfig, "stderr", UMO_LOG_TOFILEDESC, chlevel,
                                     &destination, UMO_LOG_PRINTTAG | UMO_LOG_PRINTLEVEL),
               "umo_log_createchannel()");
  RUNTIME_CHECK(umo_log_usechannel(logconfig, "stderr", nullptr, nullptr) == UMO_R_SUCCESS);
  *logp = log;
}

void cleanup_logging(umo_log_t **logp) {
  REQUIRE(logp != nullptr);
  if (*logp == nullptr) return;
  umo_log_destroy(logp);
  umo_log_setcontext(nullptr);
  dns_log_setcontext(nullptr);
}

// --- Entropy ---------------------------------------------------------------------

void setup_entropy(umo_mem_t *mctx, const char *randomfile, umo_entropy_t **ectx) {
  REQUIRE(ectx != nullptr);
  // This may be called again with the same context: the list is initialised only when the context
  // is created, so sources added by earlier calls stay on it and cleanup_entropy finds them all.
  if (*ectx == nullptr) {
    if (umo_entropy_create(mctx, ectx) != UMO_R_SUCCESS) fatal("could not create entropy object");
    UMO_LIST_INIT(sources);
  }
  int usekeyboard = UMO_ENTROPY_KEYBOARDMAYBE;
  if (randomfile != nullptr && strcmp(randomfile, "keyboard") == 0) {
    usekeyboard = UMO_ENTROPY_KEYBOARDYES;
    randomfile = nullptr;
  }
  umo_entropysource_t *source = nullptr;
  umo_result_t result = umo_entropy_usebestsource(*ectx, &source, randomfile, usekeyboard);
  if (result != UMO_R_SUCCESS)
    fatal("could not initialize entropy source: %s", umo_result_totext(result));
  if (source != nullptr) {
    auto *elt = static_cast<entropysource_t *>(umo_mem_get(mctx, sizeof(entropysource_t)));
    if (elt == nullptr) fatal("out of memory");
    elt->source = source;
    elt->mctx = mctx;
    UMO_LINK_INIT(elt, link);
    UMO_LIST_APPEND(sources, elt, link);
  }
}

void cleanup_entropy(umo_entropy_t **ectx) {
  REQUIRE(ectx != nullptr);
  entropysource_t *source;
  // Sources are destroyed before the entropy context they were added to is detached. Each element
  // is unlinked first, so that the loop moves on and the list does not point at released memory.
  while ((source = UMO_LIST_HEAD(sources)) != nullptr) {
    UMO_LIST_UNLINK(sources, source, link);
    umo_entropy_destroysource(&source->source);
    umo_mem_t *mctx = source->mctx;
    umo_mem_put(mctx, source, sizeof(*source));
  }
  if (*ectx != nullptr) umo_entropy_detach(ectx);
}

// --- Times, TTLs and classes --------------------------------------------------------

dns_ttl_t strtottl(const char *str) {
  REQUIRE(str != nullptr);
  const char *s = str;
  bool negative = false;
  // A sign is accepted, but a negative value only if it is zero: "-0" gives 0 and "-5" is out of
  // range.
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  uint64_t value;
  bool overflow;
  if (!read_number(&s, &value, &overflow)) fatal("TTL must be numeric");
  uint64_t mult = time_units(s, str);
  // Even the capped number times the largest unit, 4294967296 * 31536000, fits in 64 bits, so the
  // product can be tested directly. "136y" is 4288896000 and passes; "137y" is 4320432000 and does
  // not.
  if (overflow || (negative && value != 0) || value * mult > kMaxTime)
    fatal("TTL %s is out of range", str);
  return dns_ttl_t(value * mult);
}

// Takes a date, "now", or just an offset, which counts from base. A date or "now" replaces base
// and may be followed by one offset. A bare number such as "3600" has no sign and is refused.
umo_stdtime_t strtotime(const char *str, int64_t now, int64_t base) {
  REQUIRE(str != nullptr);
  if (strcmp(str, "0") == 0 || strcmp(str, "-") == 0) return 0;

  size_t n = 0;
  while (isdigit((unsigned char)str[n])) n++;
  const char *s = str;
  // Exactly 8 or 14 digits, followed by the end or a sign, make a date. Eight digits get midnight
  // added, so "20240101" becomes "20240101000000". Reading then goes on after the digits, as in
  // "20240101+1d".
  if ((n == 8 || n == 14) && (str[n] == '\0' || str[n] == '-' || str[n] == '+')) {
    char timestr[15];
    memcpy(timestr, str, n);
    if (n == 8) memcpy(timestr + 8, "000000", 6);
    timestr[14] = '\0';
    int64_t val;
    umo_result_t result = dns_time64_fromtext(timestr, &val);
    if (result != UMO_R_SUCCESS)
      fatal("time value %s is invalid: %s", str, umo_result_totext(result));
    base = val;
    s = str + n;
  } else if (strncmp(str, "now", 3) == 0) {
    base = now;
    s = str + 3;
  }

  if (*s == '+' || *s == '-') {
    bool minus = *s++ == '-';
    uint64_t value;
    bool overflow;
    if (!read_number(&s, &value, &overflow)) fatal("time value %s is invalid", str);
    uint64_t offset = value * time_units(s, str);
    if (overflow || offset > kMaxTime) fatal("time value %s is out of range", str);
    base = minus ? base - int64_t(offset) : base + int64_t(offset);
  } else if (*s != '\0') {
    fatal("time value %s is invalid", str);
  }
  // Tested last because the offset can push a valid start out of range either way. With now at
  // 1700000000, "now-60y" subtracts 1892160000, goes below zero and is refused.
  if (base < 0 || uint64_t(base) > kMaxTime) fatal("time value %s is out of range", str);
  return umo_stdtime_t(base);
}

dns_rdataclass_t strtoclass(const char *str) {
  if (str == nullptr) return dns_rdataclass_in;
  umo_textregion_t r;
  r.base = const_cast<char *>(str);
  r.length = unsigned(strlen(str));
  dns_rdataclass_t rdclass;
  if (dns_rdataclass_fromtext(&rdclass, &r) != UMO_R_SUCCESS) fatal("unknown class %s", str);
  return rdclass;
}

umo_result_t try_dir(const char *dirname) {
  umo_dir_t d;
  umo_dir_init(&d);
  umo_result_t result = umo_dir_open(&d, dirname);
  if (result == UMO_R_SUCCESS) umo_dir_close(&d);
  return result;
}

// --- Key-file versions and collisions ---------------------------------------------

void check_keyversion(dst_key_t *key, const char *keystr) {
  int major = 0, minor = 0;
  (void)dst_key_getprivateformat(key, &major, &minor);
  // 1.3 is the one version that passes. 1.2 and 0.x ask for an upgrade, 1.4 and 2.0 for a
  // downgrade; set_keyversion is the routine that makes the change.
  if (major < 1 || (major == 1 && minor < 3))
    fatal("Key %s has incompatible format version %d.%d, use -f to force upgrade to new version.",
          keystr, major, minor);
  // A later major version is newer too: it needs a downgrade, not an upgrade.
  if (major > 1 || minor > 3)
    fatal("Key %s has incompatible format version %d.%d, use -f to force downgrade to current "
          "version.",
          keystr, major, minor);
}

void set_keyversion(dst_key_t *key) {
  int major = 0, minor = 0;
  (void)dst_key_getprivateformat(key, &major, &minor);
  if (major == 1 && minor == 3) return;
  dst_key_setprivateformat(key, 1, 3);
  // Formats before 1.3 kept no timing data: the key's life starts now.
  if (major < 1 || (major == 1 && minor <= 2)) {
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    dst_key_settime(key, DST_TIME_CREATED, now);
  }
}

bool key_collision(dst_key_t *key, const dns_name_t *name, const char *dir, umo_mem_t *mctx,
                   bool *exact) {
  if (exact != nullptr) *exact = false;
  dns_keytag_t id = dst_key_id(key);
  dns_keytag_t rid = dst_key_rid(key);
  unsigned int alg = dst_key_alg(key);

  // A directory that holds no pairs of the owner (or cannot be read) holds no
  // key to collide with.
  dns_dnsseckeylist_t matchkeys;
  UMO_LIST_INIT(matchkeys);
  if (dns_dnssec_findmatchingkeys(name, dir, mctx, &matchkeys) != UMO_R_SUCCESS &&
      UMO_LIST_EMPTY(matchkeys))
    return false;

  bool conflict = false;
  dns_dnsseckey_t *k;
  while (!conflict && (k = UMO_LIST_HEAD(matchkeys)) != nullptr) {
    // DNSSEC signatures name their key by algorithm and tag together, so equal tags under
    // different algorithms are no conflict.
    if (dst_key_alg(k->key) == alg) {
      dns_keytag_t oldid = dst_key_id(k->key);
      dns_keytag_t roldid = dst_key_rid(k->key);
      // The new key's id is compared with both tags of the old key, and its rid with the old id.
      // With id 100 and rid 228 against an old id 228 and rid 356, rid equals the old id: that is
      // a conflict, but *exact stays false, since it is kept for equal ids.
      if (id == oldid) {
        conflict = true;
        if (exact != nullptr) *exact = true;
        if (verbose > 1) fprintf(stderr, "Key ID %d exists\n", id);
      } else if (id == roldid || rid == oldid) {
        conflict = true;
        if (verbose > 1) fprintf(stderr, "Key ID %d could collide with %d\n", id, oldid);
      }
    }
    UMO_LIST_UNLINK(matchkeys, k, link);
    dns_dnsseckey_destroy(mctx, &k);
  }
  while ((k = UMO_LIST_HEAD(matchkeys)) != nullptr) {
    UMO_LIST_UNLINK(matchkeys, k, link);
    dns_dnsseckey_destroy(mctx, &k);
  }
  return conflict;
}

bool is_delegation(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin,
                   const dns_name_t *name, dns_dbnode_t *node, uint32_t *ttlp) {
  // The NS set at the origin belongs to the zone itself and marks no delegation.
  if (dns_name_equal(name, origin)) return false;
  dns_rdataset_t nsset;
  dns_rdataset_init(&nsset);
  umo_result_t result =
      dns_db_findrdataset(db, node, ver, dns_rdatatype_ns, 0, 0, &nsset, nullptr);
  if (dns_rdataset_isassociated(&nsset)) {
    if (ttlp != nullptr) *ttlp = nsset.ttl;
    dns_rdataset_disassociate(&nsset);
  }
  return result == UMO_R_SUCCESS;
}

// --- Key input of the record tools ----------------------------------------------

dns_name_t *name_fromtext_fatal(dns_fixedname_t *fixed, const char *text) {
  // The result lives inside *fixed, which has to outlast it. The root is the origin, so
  // "example.com" and "example.com." give the same absolute name.
  dns_name_t *name = dns_fixedname_init(fixed);
  umo_buffer_t buf;
  umo_buffer_init(&buf, const_cast<char *>(text), unsigned(strlen(text)));
  umo_buffer_add(&buf, unsigned(strlen(text)));
  if (dns_name_fromtext(name, &buf, dns_rootname, 0, nullptr) != UMO_R_SUCCESS)
    fatal("could not initialize name %s", text);
  return name;
}

namespace {

// Does for an open stream what dns_db_load3 does for a file: the callbacks prepared by
// dns_db_beginload carry the parsed records into db, and dns_db_endload closes the load. name
// serves as both top and origin.
void db_load_from_stream(umo_mem_t *mctx, const dns_name_t *name, dns_rdataclass_t rdclass,
                         dns_db_t *db, FILE *fp, unsigned int options) {
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  umo_result_t result = dns_db_beginload(db, &callbacks);
  if (result != UMO_R_SUCCESS) fatal("dns_db_beginload failed: %s", umo_result_totext(result));
  result = dns_master_loadstream(fp, name, name, rdclass, options, &callbacks, mctx);
  if (result != UMO_R_SUCCESS && result != DNS_R_SEENINCLUDE)
    fatal("can't load from input: %s", umo_result_totext(result));
  result = dns_db_endload(db, &callbacks);
  if (result != UMO_R_SUCCESS) fatal("dns_db_endload failed: %s", umo_result_totext(result));
}

}  // namespace

// Loads the input into a temporary database and looks up the DNSKEY set at name in it. Each
// failure goes through fatal, so a call that returns has succeeded and the result is
// UMO_R_SUCCESS.
umo_result_t load_dnskeyset(umo_mem_t *mctx, const dns_name_t *name, dns_rdataclass_t rdclass,
                            const char *filename, unsigned int options,
                            dns_rdataset_t *rdataset) {
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  char setname[DNS_NAME_FORMATSIZE];
  dns_name_format(name, setname, sizeof(setname));

  umo_result_t result =
      dns_db_create(mctx, "rbt", name, dns_dbtype_zone, rdclass, 0, nullptr, &db);
  if (result != UMO_R_SUCCESS) fatal("can't create database");

  if (strcmp(filename, "-") == 0) {
    db_load_from_stream(mctx, name, rdclass, db, stdin, options);
    filename = "input";
  } else {
    result = dns_db_load3(db, filename, dns_masterformat_text, options);
    if (result != UMO_R_SUCCESS && result != DNS_R_SEENINCLUDE)
      fatal("can't load %s: %s", filename, umo_result_totext(result));
  }

  result = dns_db_findnode(db, name, false, &node);
  if (result != UMO_R_SUCCESS) fatal("can't find %s node in %s", setname, filename);

  result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, 0, rdataset, nullptr);
  if (result == UMO_R_NOTFOUND)
    fatal("no DNSKEY RR for %s in %s", setname, filename);
  else if (result != UMO_R_SUCCESS)
    fatal("dns_db_findrdataset");

  dns_db_detachnode(db, &node);
  dns_db_detach(&db);
  return result;
}

// keybuf and fixed belong to the caller: the key's wire form is written to keybuf and *namep
// points into *fixed, so both have to be kept as long as the results are used.
void load_dnskey_file(umo_mem_t *mctx, const char *filename, const char *dirname,
                      unsigned char *keybuf, unsigned int keybuflen, dns_rdata_t *rdata,
                      dns_fixedname_t *fixed, dns_name_t **namep,
                      dns_rdataclass_t *rdclassp) {
  dst_key_t *key = nullptr;
  umo_result_t result = dst_key_fromtarndfile(filename, dirname, DST_TYPE_PUBLIC, mctx, &key);
  if (result != UMO_R_SUCCESS)
    fatal("invalid keyfile name %s: %s", filename, umo_result_totext(result));
  if (verbose > 2) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fprintf(stderr, "%s: %s\n", program, keystr);
  }
  umo_buffer_t keyb;
  umo_buffer_init(&keyb, keybuf, keybuflen);
  result = dst_key_todns(key, &keyb);
  if (result != UMO_R_SUCCESS) fatal("can't decode key");
  umo_region_t r;
  umo_buffer_usedregion(&keyb, &r);
  dns_rdata_fromregion(rdata, dst_key_class(key), dns_rdatatype_dnskey, &r);
  *rdclassp = dst_key_class(key);
  *namep = dns_fixedname_init(fixed);
  // The name is read from the key, so it is copied out before the key is freed.
  if (dns_name_copy(dst_key_name(key), *namep) != UMO_R_SUCCESS) fatal("can't copy name");
  dst_key_free(&key);
}

// --- Options of the key makers ---------------------------------------------------

void datetime_opt(char letter, const char *arg, umo_stdtime_t now, umo_stdtime_t *when,
                  bool *set, bool *unset) {
  // A second use is refused even when it repeats the first, so both flags have to start false. At
  // most one gets set: "none" sets *unset and leaves *when alone, a time sets *set.
  if (*set || *unset) fatal("-%c specified more than once", letter);
  if (strcasecmp(arg, "none") == 0) {
    *unset = true;
  } else {
    *when = strtotime(arg, now, now);
    *set = true;
  }
}

// A KEY record has no default owner type, while DNSKEY falls back to zone. "user" for KEY and
// "other" for DNSKEY add no flag and give 0; each of these two words is refused for the other
// record type.
uint32_t nametype_flags(const char *nametype, bool keyrecord) {
  if (nametype == nullptr) {
    if (keyrecord) fatal("no nametype specified");
    return DNS_KEYOWNER_ZONE;
  }
  if (strcasecmp(nametype, "zone") == 0) return DNS_KEYOWNER_ZONE;
  if (keyrecord) {
    if (strcasecmp(nametype, "host") == 0 || strcasecmp(nametype, "entity") == 0)
      return DNS_KEYOWNER_ENTITY;
    if (strcasecmp(nametype, "user") != 0) fatal("invalid KEY nametype %s", nametype);
    return 0;
  }
  if (strcasecmp(nametype, "other") != 0) fatal("invalid DNSKEY nametype %s", nametype);
  return 0;
}
