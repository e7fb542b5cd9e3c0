// The master-file loader. One engine reads text (RFC 1035 master files with the
// $ORIGIN, $TTL, $INCLUDE, $GENERATE and $DATE directives) and the raw binary
// form, and hands the records to callbacks->add in batches: one rdatalist per
// (owner, type, covers), sent when the owner changes or a batch fills up.
//
// The hot path allocates nothing per record: rdata is parsed straight into one
// batch buffer, the rdata and rdatalist structs come from fixed arrays, and all of
// it is reset after each flush. Receivers copy what they keep (databases do).
//
// A load is a step function over a context, so the same code runs synchronously
// (step until done) and on a task (a slice of records per event).
#include <dns/master.h>

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/error.h>
#include <umo/event.h>
#include <umo/lex.h>
#include <umo/mem.h>
#include <umo/refcount.h>
#include <umo/result.h>
#include <umo/task.h>
#include <umo/util.h>

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/time.h>
#include <dns/ttl.h>

namespace {

// Loads a zone from text or raw data and passes it to the receiver's callbacks. A public function
// creates a context with lctx_create, opens the input and drives lctx_step, which handles one line
// or node at a time through text_line or raw_node. Records take the same path from there: prepare
// makes room, the rdata is parsed into the batch buffer, check_record judges it and commit keeps
// it, until flush hands the batch on. The order matters, since prepare may empty the batch and
// commit relies on the space it left. Bad text records can be skipped by recover; raw errors end
// the load.
constexpr size_t kBatchBytes = 1u << 20;  // rdata storage of one batch
constexpr unsigned kBatchRdatas = 8192;   // rdata structs of one batch
constexpr unsigned kBatchLists = 64;      // distinct (type, covers) of one batch
constexpr unsigned kMaxIncludeDepth = 32;
constexpr size_t kMaxToken = 64 * 1024 + 1024;
constexpr uint32_t kMaxTTL = 0x7fffffffu;        // RFC 2181 section 8
constexpr uint64_t kMaxGenerate = 1u << 24;      // records of one $GENERATE
constexpr unsigned kSliceRecords = 4096;         // records per asynchronous slice
constexpr uint32_t kMaxRawRecord = 64u << 20;    // one raw node record

// INITIALWS is not among these: text_line adds it for the first token of a line, where leading
// white space means the previous owner. Elsewhere white space is just a separator.
constexpr unsigned kLexOpts = UMO_LEXOPT_EOL | UMO_LEXOPT_EOF | UMO_LEXOPT_DNSMULTILINE |
                              UMO_LEXOPT_QSTRING | UMO_LEXOPT_ESCAPE;

#define LOADCTX_MAGIC UMO_MAGIC('L', 'c', 't', 'x')

// What the parent source had when an $INCLUDE started.
struct IncludeFrame {
  // An $INCLUDE may change origin and owner for its own lines. The TTL defaults are not kept here,
  // so a $TTL in an included file goes on applying in the parent.
  dns_fixedname_t origin;
  // Holds a name just when owner_set is true; otherwise it is not initialised.
  dns_fixedname_t owner;
  bool owner_set;
};

// Records collected for one owner, waiting to be handed to callbacks->add.
struct Batch {
  dns_fixedname_t ownerf;
  dns_name_t *owner = nullptr;
  bool active = false;
  unsigned char *buf = nullptr;
  // Bytes of buf taken by committed rdata. The rdata structs point into buf, so these bytes must
  // stay untouched until the flush.
  size_t used = 0;
  dns_rdata_t *rdatas = nullptr;
  unsigned nrdata = 0;
  dns_rdatalist_t lists[kBatchLists];
  unsigned nlists = 0;
};

}  // namespace

// Everything a load keeps between steps, so that it can stop after a slice and go on in a later
// event. Synchronous loads own it alone; an asynchronous one shares it by references.
struct dns_loadctx {
  unsigned int magic;
  umo_refcount_t references;
  umo_mem_t *mctx;
  dns_masterformat_t format;
  unsigned int options;
  dns_rdataclass_t zclass;
  // Kept as a pointer, so the callbacks must live as long as the load.
  dns_rdatacallbacks_t *callbacks;
  dns_fixedname_t topf;
  dns_name_t *top;

  // Text.
  umo_lex_t *lex;
  umo_lex_t *genlex;  // $GENERATE right-hand sides
  dns_fixedname_t originf;
  dns_name_t *origin;
  dns_fixedname_t ownerf;  // owner of the previous record (leading white space)
  dns_name_t *owner;
  bool owner_set;
  dns_ttl_t default_ttl;  // $TTL
  bool default_ttl_set;
  dns_ttl_t last_ttl;  // TTL of the previous record
  bool last_ttl_set;
  // Limits the RFC1035 TTL warning to one per load.
  bool warned_rfc1035;
  uint32_t dumptime;  // $DATE
  bool dumptime_set;
  IncludeFrame *frames;
  unsigned depth;

  // Raw.
  FILE *stream;
  bool close_stream;
  char *rawname;
  unsigned char *rawbuf;
  size_t rawbuf_size;
  bool header_done;

  // Zone checks.
  bool seen_soa;
  bool soa_minttl_set;
  dns_ttl_t soa_minttl;

  // Outcome.
  bool at_eol;      // the current record's end of line has been read
  bool add_failed;  // callbacks->add refused a batch: never skipped
  bool seen_include;
  bool saw_error;  // a recoverable error was skipped (MANYERRORS)
  bool done;

  Batch *batch;

  // Asynchronous loads.
  umo_task_t *task;
  dns_loaddonefunc_t done_cb;
  void *done_arg;
  // Set by dns_loadctx_cancel, possibly from another thread, and read at the start of a slice.
  std::atomic<bool> canceled;
};

namespace {

// --- Reporting ---------------------------------------------------------------------

const char *sourcename(dns_loadctx_t *lctx) {
  // Asks the lexer first, so that inside an $INCLUDE messages name the included file. rawname
  // serves raw input and text files that are not open yet.
  if (lctx->lex != nullptr) {
    const char *n = umo_lex_getsourcename(lctx->lex);
    if (n != nullptr) return n;
  }
  return lctx->rawname != nullptr ? lctx->rawname : "input";
}

// Raw input has no lines; 0 makes report leave the number out.
unsigned long sourceline(dns_loadctx_t *lctx) {
  return lctx->lex != nullptr ? umo_lex_getsourceline(lctx->lex) : 0;
}

// Declared apart from its body to carry the format attribute, which lets the compiler check the
// arguments after fmt.
void report(dns_loadctx_t *lctx, bool error, unsigned long line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Control bytes and bytes >= 0x7F from the input become \DDD, so that a message
// can go to a terminal or a log as it is (names come escaped already).
std::string printable(const char *text) {
  std::string out;
  for (const unsigned char *p = (const unsigned char *)text; *p != 0; p++) {
    if (*p < 0x20 || *p >= 0x7f) {
      // Three decimal digits: a tab becomes \009 and byte 0xC3 becomes \195.
      char esc[8];
      snprintf(esc, sizeof(esc), "\\%03u", *p);
      out += esc;
    } else {
      out += char(*p);
    }
  }
  return out;
}

// Longer messages are cut at the buffer's size. Source and text are escaped after formatting,
// since both can hold bytes from the input or a file name.
void report(dns_loadctx_t *lctx, bool error, unsigned long line, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  dns_rdatacallback_t fn = error ? lctx->callbacks->error : lctx->callbacks->warn;
  if (fn == nullptr) return;
  std::string source = printable(sourcename(lctx));
  std::string text = printable(msg);
  if (line != 0)
    fn(lctx->callbacks, "%s:%lu: %s", source.c_str(), line, text.c_str());
  else
    fn(lctx->callbacks, "%s: %s", source.c_str(), text.c_str());
}

void nameformat(const dns_name_t *name, char *buf, unsigned size) {
  dns_name_format(name, buf, size);
}

// --- Batches -----------------------------------------------------------------------

umo_result_t flush(dns_loadctx_t *lctx) {
  Batch *b = lctx->batch;
  umo_result_t result = UMO_R_SUCCESS;
  if (b->active && lctx->callbacks->add != nullptr) {
    // Stops at the first list the receiver refuses; lists not yet sent are dropped with the batch.
    // add_failed then keeps recover from going on with a load whose data is incomplete at the
    // receiver.
    for (unsigned i = 0; i < b->nlists && result == UMO_R_SUCCESS; i++) {
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      dns_rdatalist_tordataset(&b->lists[i], &rds);
      result = lctx->callbacks->add(lctx->callbacks->add_private, b->owner, &rds);
      dns_rdataset_disassociate(&rds);
    }
    if (result != UMO_R_SUCCESS) lctx->add_failed = true;
  }
  // Resets the counts but keeps the memory. This runs after a failure too, so a later flush does
  // not send the same records twice.
  b->active = false;
  b->used = 0;
  b->nrdata = 0;
  b->nlists = 0;
  return result;
}

// Makes room for one more record of `owner` (up to 64 KiB of rdata, one rdata
// struct, one list), flushing first when the owner changes or the batch is full.
umo_result_t prepare(dns_loadctx_t *lctx, const dns_name_t *owner) {
  Batch *b = lctx->batch;
  // The list test asks for a free list even if the record's type already has one, because the type
  // is not passed in. A set with more records than fit is handed over in several add calls.
  if (b->active && dns_name_equal(owner, b->owner) &&
      kBatchBytes - b->used >= DNS_RDATA_MAXLENGTH && b->nrdata < kBatchRdatas &&
      b->nlists < kBatchLists)
    return UMO_R_SUCCESS;
  umo_result_t result = flush(lctx);
  if (result != UMO_R_SUCCESS) return result;
  // Copied, because the caller's name changes with the next line while the batch still waits.
  b->owner = dns_fixedname_initname(&b->ownerf);
  RUNTIME_CHECK(dns_name_copy(owner, b->owner) == UMO_R_SUCCESS);
  b->active = true;
  return UMO_R_SUCCESS;
}

// The target for the rdata of the record prepare() made room for.
void batchtarget(dns_loadctx_t *lctx, umo_buffer_t *target) {
  Batch *b = lctx->batch;
  // Starts at the first unused byte. Nothing is reserved: without a commit the next record
  // overwrites this space, which is how failed and dropped records vanish.
  umo_buffer_init(target, b->buf + b->used, unsigned(kBatchBytes - b->used));
}

// Keeps the rdata just parsed into the batch target (of `len` bytes).
void commit(dns_loadctx_t *lctx, dns_rdata_t *parsed, dns_rdatatype_t covers, dns_ttl_t ttl,
            unsigned long line) {
  Batch *b = lctx->batch;
  dns_rdatalist_t *list = nullptr;
  // A linear search over at most 64 lists. RRSIG sets are kept apart by covered type, so
  // signatures over A and over MX land in two lists.
  for (unsigned i = 0; i < b->nlists; i++) {
    if (b->lists[i].type == parsed->type && b->lists[i].covers == covers) {
      list = &b->lists[i];
      break;
    }
  }
  if (list == nullptr) {
    list = &b->lists[b->nlists++];
    dns_rdatalist_init(list);
    list->rdclass = parsed->rdclass;
    list->type = parsed->type;
    list->covers = covers;
    list->ttl = ttl;
  } else if (list->ttl != ttl) {
    // One set has one TTL, and the first record's wins: after 3600, a record with 300 is kept with
    // 3600.
    report(lctx, false, line, "TTL set to prior TTL (%" PRIu32 ")", list->ttl);
  }
  dns_rdata_t *rd = &b->rdatas[b->nrdata++];
  dns_rdata_init(rd);
  dns_rdata_clone(parsed, rd);
  rd->flags = parsed->flags;
  UMO_LIST_APPEND(list->rdata, rd, link);
  // Counts the bytes the parser wrote at the start of the target, so the next record goes behind
  // them.
  b->used += parsed->length;
}

// --- Shared record checks ------------------------------------------------------------

bool iszone(const dns_loadctx_t *lctx) {
  // Hints lack an SOA and hold names outside one zone, so the zone checks do not apply.
  return (lctx->options & DNS_MASTER_ZONE) != 0 && (lctx->options & DNS_MASTER_HINT) == 0;
}

bool looks_like_address(const dns_name_t *name) {
  char text[DNS_NAME_FORMATSIZE];
  dns_name_format(name, text, sizeof(text));
  size_t len = strlen(text);
  // inet_pton does not take a final dot, so 192.0.2.1. is tested as 192.0.2.1.
  if (len > 1 && text[len - 1] == '.') text[len - 1] = '\0';
  unsigned char addr[16];
  return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
}

// Checks that apply to one parsed record, whatever its source. Returns success,
// DNS_R_UNCHANGED for a record to drop silently, or an error already reported.
umo_result_t check_record(dns_loadctx_t *lctx, const dns_name_t *owner, dns_rdata_t *rdata,
                          unsigned long line) {
  unsigned opts = lctx->options;
  char ownertext[DNS_NAME_FORMATSIZE];
  if (iszone(lctx)) {
    if (!dns_name_issubdomain(owner, lctx->top)) {
      nameformat(owner, ownertext, sizeof(ownertext));
      report(lctx, false, line, "ignoring out-of-zone data (%s)", ownertext);
      return DNS_R_UNCHANGED;
    }
    if (rdata->type == dns_rdatatype_soa) {
      if (!dns_name_equal(owner, lctx->top)) {
        nameformat(owner, ownertext, sizeof(ownertext));
        report(lctx, true, line, "SOA record not at top of zone (%s)", ownertext);
        return DNS_R_NOTZONETOP;
      }
      // lctx_finish relies on this to tell that the zone has an SOA.
      lctx->seen_soa = true;
    }
  }
  if ((opts & DNS_MASTER_CHECKWILDCARD) != 0 && dns_name_internalwildcard(owner)) {
    nameformat(owner, ownertext, sizeof(ownertext));
    report(lctx, false, line, "warning: ownername '%s' contains a non-terminal wildcard",
           ownertext);
  }
  if ((opts & DNS_MASTER_CHECKNAMES) != 0 &&
      !dns_rdata_checkowner(owner, rdata->rdclass, rdata->type, true)) {
    nameformat(owner, ownertext, sizeof(ownertext));
    char typetext[DNS_RDATATYPE_FORMATSIZE];
    dns_rdatatype_format(rdata->type, typetext, sizeof(typetext));
    // With the SLAVE option a bad name does not fail the load; the message is a warning and the
    // record is kept. rdataoptions applies the same rule to names inside rdata.
    bool fatal = (opts & DNS_MASTER_CHECKNAMESFAIL) != 0 && (opts & DNS_MASTER_SLAVE) == 0;
    report(lctx, fatal, line, "%s/%s: bad owner name (check-names)", ownertext, typetext);
    if (fatal) return DNS_R_BADOWNERNAME;
  }
  if ((opts & DNS_MASTER_CHECKNS) != 0 && rdata->type == dns_rdatatype_ns &&
      rdata->length > 0) {
    // The rdata of an NS record is one uncompressed name, so it can be viewed in place.
    dns_name_t target;
    dns_name_init(&target, nullptr);
    umo_region_t r = {rdata->data, rdata->length};
    dns_name_fromregion(&target, &r);
    if (looks_like_address(&target)) {
      char tt[DNS_NAME_FORMATSIZE];
      nameformat(&target, tt, sizeof(tt));
      bool fatal = (opts & DNS_MASTER_FATALNS) != 0;
      report(lctx, fatal, line, "NS record '%s' appears to be an address", tt);
      if (fatal) return DNS_R_NSISADDRESS;
    }
  }
  return UMO_R_SUCCESS;
}

// The rdata parser's options for this load.
unsigned rdataoptions(const dns_loadctx_t *lctx) {
  unsigned o = 0;
  unsigned opts = lctx->options;
  if ((opts & DNS_MASTER_CHECKNAMES) != 0) {
    o |= DNS_RDATA_CHECKNAMES;
    if ((opts & DNS_MASTER_CHECKNAMESFAIL) != 0 && (opts & DNS_MASTER_SLAVE) == 0)
      o |= DNS_RDATA_CHECKNAMESFAIL;
  }
  if ((opts & DNS_MASTER_CHECKMX) != 0) {
    o |= DNS_RDATA_CHECKMX;
    if ((opts & DNS_MASTER_CHECKMXFAIL) != 0) o |= DNS_RDATA_CHECKMXFAIL;
  }
  return o;
}

// --- Text: tokens ---------------------------------------------------------------------

// An error in the middle of a record: report it, then either give up (the result)
// or, with MANYERRORS and an error the loader can step over, skip the rest of the
// record and go on (success).
bool skippable(umo_result_t result) {
  // After these the lexer has no reliable end of record to skip to, or the process lacks what it
  // needs to go on.
  return result != UMO_R_UNBALANCED && result != UMO_R_UNBALANCEDQUOTES &&
         result != UMO_R_IOERROR && result != UMO_R_NOMEMORY;
}

umo_result_t recover(dns_loadctx_t *lctx, umo_result_t result) {
  // add_failed is tested as well: the error came from the receiver, and skipping one line would
  // hide that part of a batch is lost.
  if ((lctx->options & DNS_MASTER_MANYERRORS) == 0 || !skippable(result) || lctx->add_failed)
    return result;
  lctx->saw_error = true;
  // When the line end is already read, skipping would swallow the next good record. This happens
  // for errors found after endofline, such as a missing TTL or a bad owner name.
  if (!lctx->at_eol) {
    // Skip to the end of the record.
    for (;;) {
      umo_token_t tok;
      umo_result_t r = umo_lex_gettoken(lctx->lex, kLexOpts, &tok);
      if (r == UMO_R_UNBALANCED || r == UMO_R_UNBALANCEDQUOTES || r == UMO_R_IOERROR)
        return r;
      if (r != UMO_R_SUCCESS) continue;
      if (tok.type == umo_tokentype_eol) break;
      if (tok.type == umo_tokentype_eof) {
        // Pushed back so that text_line meets the end of file itself and closes the include or the
        // load.
        umo_lex_ungettoken(lctx->lex, &tok);
        break;
      }
    }
    lctx->at_eol = true;
  }
  return UMO_R_SUCCESS;
}

// Reads the next token of the current record; an end of line here is an error.
umo_result_t nexttoken(dns_loadctx_t *lctx, umo_token_t *tok, const char *what) {
  umo_result_t result = umo_lex_gettoken(lctx->lex, kLexOpts, tok);
  if (result != UMO_R_SUCCESS) {
    report(lctx, true, sourceline(lctx), "%s", dns_result_totext(result));
    return result;
  }
  if (tok->type == umo_tokentype_eol || tok->type == umo_tokentype_eof) {
    // Pushed back so that recover finds this line end and does not run on into the next record.
    umo_lex_ungettoken(lctx->lex, tok);
    report(lctx, true, sourceline(lctx), "unexpected end of line: %s expected", what);
    return UMO_R_UNEXPECTEDEND;
  }
  return UMO_R_SUCCESS;
}

// The rest of the line must be empty.
umo_result_t endofline(dns_loadctx_t *lctx) {
  umo_token_t tok;
  umo_result_t result = umo_lex_gettoken(lctx->lex, kLexOpts, &tok);
  if (result != UMO_R_SUCCESS) {
    report(lctx, true, sourceline(lctx), "%s", dns_result_totext(result));
    return result;
  }
  // The end of file is pushed back for text_line, while an end of line is used up. at_eol is set
  // for both, since nothing of this record is left.
  if (tok.type == umo_tokentype_eol || tok.type == umo_tokentype_eof) {
    if (tok.type == umo_tokentype_eof) umo_lex_ungettoken(lctx->lex, &tok);
    lctx->at_eol = true;
    return UMO_R_SUCCESS;
  }
  report(lctx, true, sourceline(lctx), "extra input text");
  return DNS_R_EXTRATOKEN;
}

bool tokentext(const umo_token_t *tok, umo_textregion_t *r) {
  if (tok->type != umo_tokentype_string && tok->type != umo_tokentype_qstring) return false;
  *r = tok->value.as_textregion;
  return true;
}

// Relative names are completed with origin. The cast is needed for the buffer, which is just read
// from.
umo_result_t nametext(dns_loadctx_t *lctx, const char *text, size_t len,
                      const dns_name_t *origin, dns_name_t *name) {
  umo_buffer_t src;
  umo_buffer_init(&src, const_cast<char *>(text), unsigned(len));
  umo_buffer_add(&src, unsigned(len));
  return dns_name_fromtext(name, &src, origin, 0, nullptr);
}

umo_result_t parse_ttl(dns_loadctx_t *lctx, const umo_textregion_t *r, dns_ttl_t *ttl,
                       unsigned long line) {
  umo_result_t result = dns_ttl_fromtext(r, ttl);
  if (result == UMO_R_RANGE) {
    report(lctx, true, line, "'%s': TTL out of range", r->base);
    return DNS_R_BADTTL;
  }
  if (result != UMO_R_SUCCESS) {
    report(lctx, true, line, "'%s': bad TTL", r->base);
    return DNS_R_BADTTL;
  }
  // 2147483647 is kept, while 2147483648 becomes 0 with a warning and does not fail the record.
  if (*ttl > kMaxTTL) {
    report(lctx, false, line, "TTL %" PRIu32 " > MAXTTL, setting TTL to 0", *ttl);
    *ttl = 0;
  }
  return UMO_R_SUCCESS;
}

// --- Text: record fields ----------------------------------------------------------------

struct Fields {
  // Set when a TTL was written on the line; implicit_ttl fills ttl without setting it.
  bool have_ttl = false;
  dns_ttl_t ttl = 0;
  dns_rdataclass_t rdclass = 0;
  dns_rdatatype_t type = 0;
};

// [ttl] [class] type, the first two in either order.
umo_result_t parse_fields(dns_loadctx_t *lctx, Fields *f) {
  bool have_class = false;
  // Each turn takes one token, so 3600 IN A and IN 3600 A give the same result. The type ends the
  // loop.
  for (;;) {
    umo_token_t tok;
    umo_result_t result = nexttoken(lctx, &tok, "type");
    if (result != UMO_R_SUCCESS) return result;
    umo_textregion_t r;
    unsigned long line = sourceline(lctx);
    if (!tokentext(&tok, &r) || tok.type == umo_tokentype_qstring) {
      report(lctx, true, line, "unexpected token: type expected");
      return UMO_R_UNEXPECTEDTOKEN;
    }
    // A leading digit means a TTL, as type and class names start with a letter. A second number
    // falls through and is reported as an unknown type.
    if (!f->have_ttl && isdigit((unsigned char)r.base[0])) {
      result = parse_ttl(lctx, &r, &f->ttl, line);
      if (result != UMO_R_SUCCESS) return result;
      f->have_ttl = true;
      continue;
    }
    // Tried before the type. A class other than the zone's is an error, so on success rdclass
    // equals zclass.
    if (!have_class && dns_rdataclass_fromtext(&f->rdclass, &r) == UMO_R_SUCCESS) {
      have_class = true;
      if (f->rdclass != lctx->zclass) {
        char zc[DNS_RDATACLASS_FORMATSIZE];
        dns_rdataclass_format(lctx->zclass, zc, sizeof(zc));
        report(lctx, true, line, "class '%s' != zone class '%s'", r.base, zc);
        return DNS_R_BADCLASS;
      }
      continue;
    }
    if (dns_rdatatype_fromtext(&f->type, &r) != UMO_R_SUCCESS) {
      report(lctx, true, line, "unknown RR type '%s'", r.base);
      return DNS_R_UNKNOWN;
    }
    if (dns_rdatatype_ismeta(f->type)) {
      report(lctx, true, line, "meta RR type '%s' not allowed here", r.base);
      return DNS_R_METATYPE;
    }
    if (!have_class) f->rdclass = lctx->zclass;
    return UMO_R_SUCCESS;
  }
}

// The TTL of a record that gave none, or an error.
umo_result_t implicit_ttl(dns_loadctx_t *lctx, Fields *f, const dns_rdata_t *rdata,
                          unsigned long line) {
  if (f->have_ttl) return UMO_R_SUCCESS;
  // The sources in order: $TTL, the previous record's TTL, and for a zone's SOA its own minimum
  // field. With none of these, NOTTL allows 0; otherwise the record fails.
  if (lctx->default_ttl_set) {
    f->ttl = lctx->default_ttl;
  } else if (lctx->last_ttl_set) {
    f->ttl = lctx->last_ttl;
    if (!lctx->warned_rfc1035 && (lctx->options & DNS_MASTER_HINT) == 0) {
      lctx->warned_rfc1035 = true;
      report(lctx, false, line, "using RFC1035 TTL semantics");
    }
  } else if ((lctx->options & DNS_MASTER_ZONE) != 0 && rdata->type == dns_rdatatype_soa &&
             rdata->length >= 20) {
    // MINIMUM is the last 32-bit field of SOA rdata, so it is read from the final 4 bytes without
    // parsing the two names at the front. The length test covers the five fixed fields, 5 x 4 = 20
    // bytes.
    f->ttl = umo::get32(rdata->data + rdata->length - 4);
    if (f->ttl > kMaxTTL) f->ttl = 0;
    report(lctx, false, line, "no TTL specified; using SOA MINTTL instead");
  } else if ((lctx->options & DNS_MASTER_NOTTL) != 0) {
    f->ttl = 0;
  } else {
    report(lctx, true, line, "no TTL specified");
    return DNS_R_NOTTL;
  }
  return UMO_R_SUCCESS;
}

// Age a TTL by the time since $DATE; false when the record has expired.
bool agettl(dns_loadctx_t *lctx, dns_ttl_t *ttl) {
  if ((lctx->options & DNS_MASTER_AGETTL) == 0 || !lctx->dumptime_set) return true;
  uint32_t now = uint32_t(time(nullptr));
  // A clock at or behind the dump time leaves the TTL alone; subtracting would wrap the unsigned
  // age.
  if (now <= lctx->dumptime) return true;
  uint32_t age = now - lctx->dumptime;
  // With an age of 100, a TTL of 300 becomes 200, while 100 counts as expired.
  if (*ttl <= age) return false;
  *ttl -= age;
  return true;
}

// Parses the rdata that follows on the line into the batch and keeps it.
umo_result_t record_rdata(dns_loadctx_t *lctx, const dns_name_t *owner, Fields *f,
                          unsigned long line) {
  // Must come before the parse, which writes into the batch. It may flush the previous owner's
  // records first, so their refusal shows up here.
  umo_result_t result = prepare(lctx, owner);
  if (result != UMO_R_SUCCESS) return result;
  umo_buffer_t target;
  batchtarget(lctx, &target);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  result = dns_rdata_fromtext(&rdata, f->rdclass, f->type, lctx->lex, lctx->origin,
                              rdataoptions(lctx), lctx->mctx, &target, lctx->callbacks);
  if (result != UMO_R_SUCCESS) {
    char typetext[DNS_RDATATYPE_FORMATSIZE];
    dns_rdatatype_format(f->type, typetext, sizeof(typetext));
    report(lctx, true, sourceline(lctx), "%s: %s", typetext, dns_result_totext(result));
    return result;
  }
  // Checked before the record is kept, so a line with extra text adds nothing.
  result = endofline(lctx);
  if (result != UMO_R_SUCCESS) return result;

  // Done after the parse because an SOA's TTL may come from its own rdata.
  result = implicit_ttl(lctx, f, &rdata, line);
  if (result != UMO_R_SUCCESS) return DNS_R_NOTTL;
  // Stored before the checks and before aging: an out-of-zone or expired record still passes its
  // written TTL on to the next line.
  lctx->last_ttl = f->ttl;
  lctx->last_ttl_set = true;

  result = check_record(lctx, owner, &rdata, line);
  if (result == DNS_R_UNCHANGED) return UMO_R_SUCCESS;
  if (result != UMO_R_SUCCESS) return result;
  dns_ttl_t ttl = f->ttl;
  if (!agettl(lctx, &ttl)) return UMO_R_SUCCESS;
  dns_rdatatype_t covers = 0;
  if (rdata.type == dns_rdatatype_rrsig || rdata.type == dns_rdatatype_sig)
    covers = dns_rdata_covers(&rdata);
  commit(lctx, &rdata, covers, ttl, line);
  return UMO_R_SUCCESS;
}

// --- Text: directives -------------------------------------------------------------------

umo_result_t dir_origin(dns_loadctx_t *lctx) {
  umo_token_t tok;
  umo_result_t result = nexttoken(lctx, &tok, "origin");
  if (result != UMO_R_SUCCESS) return result;
  umo_textregion_t r;
  if (!tokentext(&tok, &r)) return UMO_R_UNEXPECTEDTOKEN;
  dns_fixedname_t nf;
  // Parsed into a separate name, since a relative $ORIGIN is completed with the current one.
  // $ORIGIN sub under example. gives sub.example., and an error on the line leaves the old origin
  // in place.
  dns_name_t *n = dns_fixedname_initname(&nf);
  result = nametext(lctx, r.base, r.length, lctx->origin, n);
  if (result != UMO_R_SUCCESS) {
    report(lctx, true, sourceline(lctx), "$ORIGIN '%s': %s", r.base,
           dns_result_totext(result));
    return result;
  }
  result = endofline(lctx);
  if (result != UMO_R_SUCCESS) return result;
  RUNTIME_CHECK(dns_name_copy(n, lctx->origin) == UMO_R_SUCCESS);
  return UMO_R_SUCCESS;
}

umo_result_t dir_ttl(dns_loadctx_t *lctx) {
  umo_token_t tok;
  umo_result_t result = nexttoken(lctx, &tok, "TTL");
  if (result != UMO_R_SUCCESS) return result;
  umo_textregion_t r;
  if (!tokentext(&tok, &r)) return UMO_R_UNEXPECTEDTOKEN;
  dns_ttl_t ttl;
  result = parse_ttl(lctx, &r, &ttl, sourceline(lctx));
  if (result != UMO_R_SUCCESS) return result;
  result = endofline(lctx);
  if (result != UMO_R_SUCCESS) return result;
  // Assigned after the line end is checked, so a bad $TTL line changes nothing.
  lctx->default_ttl = ttl;
  lctx->default_ttl_set = true;
  return UMO_R_SUCCESS;
}

umo_result_t dir_date(dns_loadctx_t *lctx) {
  umo_token_t tok;
  umo_result_t result = nexttoken(lctx, &tok, "date");
  if (result != UMO_R_SUCCESS) return result;
  umo_textregion_t r;
  if (!tokentext(&tok, &r)) return UMO_R_UNEXPECTEDTOKEN;
  int64_t when;
  result = dns_time64_fromtext(r.base, &when);
  // dumptime is 32 bits wide, so dates outside 0 to UINT32_MAX are refused rather than cut.
  if (result != UMO_R_SUCCESS || when < 0 || when > int64_t(UINT32_MAX)) {
    report(lctx, true, sourceline(lctx), "$DATE '%s': bad date", r.base);
    return DNS_R_SYNTAX;
  }
  result = endofline(lctx);
  if (result != UMO_R_SUCCESS) return result;
  lctx->dumptime = uint32_t(when);
  lctx->dumptime_set = true;
  return UMO_R_SUCCESS;
}

umo_result_t dir_include(dns_loadctx_t *lctx) {
  unsigned long line = sourceline(lctx);
  if ((lctx->options & DNS_MASTER_NOINCLUDE) != 0) {
    report(lctx, true, line, "$INCLUDE not allowed");
    return UMO_R_NOPERM;
  }
  umo_token_t tok;
  umo_result_t result = nexttoken(lctx, &tok, "file name");
  if (result != UMO_R_SUCCESS) return result;
  umo_textregion_t r;
  if (!tokentext(&tok, &r)) return UMO_R_UNEXPECTEDTOKEN;
  // Copied because more tokens are read before the name is used.
  std::string file(r.base, r.length);
  // Optional origin.
  dns_fixedname_t nf;
  dns_name_t *neworigin = nullptr;
  result = umo_lex_gettoken(lctx->lex, kLexOpts, &tok);
  if (result != UMO_R_SUCCESS) return result;
  if (tok.type == umo_tokentype_string || tok.type == umo_tokentype_qstring) {
    neworigin = dns_fixedname_initname(&nf);
    result = nametext(lctx, tok.value.as_textregion.base, tok.value.as_textregion.length,
                      lctx->origin, neworigin);
    if (result != UMO_R_SUCCESS) {
      report(lctx, true, line, "$INCLUDE origin '%s': %s", tok.value.as_textregion.base,
             dns_result_totext(result));
      return result;
    }
    result = endofline(lctx);
    if (result != UMO_R_SUCCESS) return result;
  } else if (tok.type == umo_tokentype_eof) {
    umo_lex_ungettoken(lctx->lex, &tok);
    lctx->at_eol = true;
  } else if (tok.type == umo_tokentype_eol) {
    lctx->at_eol = true;
  } else {
    report(lctx, true, line, "$INCLUDE: unexpected token");
    return UMO_R_UNEXPECTEDTOKEN;
  }
  // A file that includes itself ends here after 32 levels. frames has just as many elements.
  if (lctx->depth >= kMaxIncludeDepth) {
    report(lctx, true, line, "$INCLUDE '%s': nested too deeply", file.c_str());
    return UMO_R_RANGE;
  }
  // The rest of the directive has been read by now. From here on the lexer delivers tokens of the
  // new file, until include_done closes it.
  result = umo_lex_openfile(lctx->lex, file.c_str());
  if (result != UMO_R_SUCCESS) {
    report(lctx, true, line, "$INCLUDE '%s': %s", file.c_str(), dns_result_totext(result));
    return result;
  }
  // Pushed after the file is open, so depth stays equal to the number of open includes when the
  // open fails. owner is left as it is: the file may start with a record of the parent's owner.
  IncludeFrame *fr = &lctx->frames[lctx->depth++];
  RUNTIME_CHECK(dns_name_copy(lctx->origin, dns_fixedname_initname(&fr->origin)) ==
                UMO_R_SUCCESS);
  fr->owner_set = lctx->owner_set;
  if (lctx->owner_set)
    RUNTIME_CHECK(dns_name_copy(lctx->owner, dns_fixedname_initname(&fr->owner)) ==
                  UMO_R_SUCCESS);
  if (neworigin != nullptr) RUNTIME_CHECK(dns_name_copy(neworigin, lctx->origin) == 0);
  // Kept for lctx_finish, which can then return DNS_R_SEENINCLUDE instead of plain success.
  lctx->seen_include = true;
  return UMO_R_SUCCESS;
}

// Ends an included file: back to the parent's origin and owner.
void include_done(dns_loadctx_t *lctx) {
  INSIST(lctx->depth > 0);
  // Closing the source makes the lexer go on in the parent just after the $INCLUDE line.
  umo_lex_close(lctx->lex);
  IncludeFrame *fr = &lctx->frames[--lctx->depth];
  RUNTIME_CHECK(dns_name_copy(dns_fixedname_name(&fr->origin), lctx->origin) == 0);
  lctx->owner_set = fr->owner_set;
  if (fr->owner_set)
    RUNTIME_CHECK(dns_name_copy(dns_fixedname_name(&fr->owner), lctx->owner) == 0);
}

// $GENERATE text expansion: '$' is the iterator, "${offset[,width[,base]]}" a
// formatted variant (bases d, o, x, X, n, N; n/N give reversed nibbles joined by
// '.'), "$$" and "\$" a literal '$'.
bool genexpand(const char *in, int64_t value, std::string *out) {
  out->clear();
  for (const char *p = in; *p != '\0'; p++) {
    // A backslash and the character after it are copied together, so \$ is not expanded and the
    // later name or rdata parser still sees the escape.
    if (*p == '\\') {
      out->push_back(*p);
      if (p[1] != '\0') out->push_back(*++p);
      continue;
    }
    if (*p != '$') {
      out->push_back(*p);
      continue;
    }
    if (p[1] == '$') {
      // Written as an escape because the text is parsed once more as a name or rdata.
      out->append("\\$");
      p++;
      continue;
    }
    int64_t offset = 0;
    unsigned width = 0;
    char base = 'd';
    // Worked through with ${10,3} and value 5: offset is 10, width 3, base stays d, so v is 15 and
    // 015 is written. Without braces the plain number is written.
    if (p[1] == '{') {
      const char *q = p + 2;
      char *end;
      errno = 0;
      long long off = strtoll(q, &end, 10);
      if (end == q || errno != 0 || off < -(1LL << 32) || off > (1LL << 32)) return false;
      offset = off;
      q = end;
      if (*q == ',') {
        q++;
        unsigned long w = strtoul(q, &end, 10);
        if (end == q || w > 255) return false;
        width = unsigned(w);
        q = end;
        if (*q == ',') {
          q++;
          // strchr also matches the terminating zero of its string, so the end of the text needs
          // its own test.
          if (*q == '\0' || strchr("doxXnN", *q) == nullptr) return false;
          base = *q++;
        }
      }
      if (*q != '}') return false;
      // Leaves p on the closing brace; the loop's increment steps over it.
      p = q;
    }
    int64_t v = value + offset;
    // An offset may be negative but the sum may not: ${-5} fails for iterator 3.
    if (v < 0) return false;
    char buf[640];  // width <= 255; nibbles take two characters each
    switch (base) {
      case 'd': snprintf(buf, sizeof(buf), "%0*" PRId64, int(width), v); break;
      case 'o': snprintf(buf, sizeof(buf), "%0*" PRIo64, int(width), uint64_t(v)); break;
      case 'x': snprintf(buf, sizeof(buf), "%0*" PRIx64, int(width), uint64_t(v)); break;
      case 'X': snprintf(buf, sizeof(buf), "%0*" PRIX64, int(width), uint64_t(v)); break;
      default: {
        const char *digits = base == 'n' ? "0123456789abcdef" : "0123456789ABCDEF";
        uint64_t u = uint64_t(v);
        unsigned n = 0;
        size_t k = 0;
        // Width counts digits here, not characters. For v = 26 (hex 1a) width 0 gives a.1, and
        // width 4 gives a.1.0.0. The do loop writes one digit even for 0.
        do {
          if (n > 0) buf[k++] = '.';
          buf[k++] = digits[u & 0xf];
          u >>= 4;
          n++;
        } while ((width == 0 && u != 0) || n < width);
        buf[k] = '\0';
        break;
      }
    }
    out->append(buf);
  }
  return true;
}

umo_result_t dir_generate(dns_loadctx_t *lctx) {
  unsigned long line = sourceline(lctx);
  umo_token_t tok;
  umo_textregion_t r;
  // Range.
  umo_result_t result = nexttoken(lctx, &tok, "range");
  if (result != UMO_R_SUCCESS) return result;
  if (!tokentext(&tok, &r)) return UMO_R_UNEXPECTEDTOKEN;
  unsigned long long start, stop, step = 1;
  int consumed = 0;
  // sscanf accepts a leading minus for %llu and stops at trailing text, so both are tested
  // separately. 1-10 and 1-10/3 pass; 1-10x and 1-10/3x do not.
  if (sscanf(r.base, "%llu-%llu%n", &start, &stop, &consumed) != 2 ||
      (r.base[consumed] != '\0' &&
       (r.base[consumed] != '/' || sscanf(r.base + consumed, "/%llu", &step) != 1 ||
        strspn(r.base + consumed + 1, "0123456789") != strlen(r.base + consumed + 1))) ||
      r.base[0] == '-' || start > stop || step == 0 || step > UINT32_MAX ||
      stop > UINT32_MAX) {
    report(lctx, true, line, "$GENERATE: invalid range '%s'", r.base);
    return DNS_R_SYNTAX;
  }
  // Both ends count: 1-10/3 gives 9 / 3 + 1 = 4 records, for 1, 4, 7 and 10.
  uint64_t count = (stop - start) / step + 1;
  if (count > kMaxGenerate) {
    report(lctx, true, line, "$GENERATE: range '%s' too large", r.base);
    return UMO_R_RANGE;
  }
  // Left-hand side.
  result = nexttoken(lctx, &tok, "owner");
  if (result != UMO_R_SUCCESS) return result;
  if (!tokentext(&tok, &r)) return UMO_R_UNEXPECTEDTOKEN;
  std::string lhs(r.base, r.length);
  // [ttl] [class] type
  Fields f;
  result = parse_fields(lctx, &f);
  if (result != UMO_R_SUCCESS) return result;
  // The right-hand side is a single token, so the types accepted are ones whose rdata is one
  // field.
  switch (f.type) {
    case dns_rdatatype_ptr:
    case dns_rdatatype_cname:
    case dns_rdatatype_dname:
    case dns_rdatatype_a:
    case dns_rdatatype_aaaa:
    case dns_rdatatype_ns:
      break;
    default: {
      char typetext[DNS_RDATATYPE_FORMATSIZE];
      dns_rdatatype_format(f.type, typetext, sizeof(typetext));
      report(lctx, true, line, "$GENERATE: type %s not supported", typetext);
      return DNS_R_BADTYPE;
    }
  }
  // Right-hand side.
  result = nexttoken(lctx, &tok, "rdata");
  if (result != UMO_R_SUCCESS) return result;
  if (!tokentext(&tok, &r)) return UMO_R_UNEXPECTEDTOKEN;
  std::string rhs(r.base, r.length);
  // The whole line is read before records are made. An error below therefore finds at_eol set, and
  // recover can continue with the next line, keeping the records generated so far.
  result = endofline(lctx);
  if (result != UMO_R_SUCCESS) return result;

  // A lexer of its own, so that expanded text can be parsed while the file's lexer keeps its
  // place. It is kept for later directives.
  if (lctx->genlex == nullptr) {
    RUNTIME_CHECK(umo_lex_create(lctx->mctx, kMaxToken, &lctx->genlex) == UMO_R_SUCCESS);
    umo_lex_setcomments(lctx->genlex, UMO_LEXCOMMENT_DNSMASTERFILE);
  }
  std::string ownertext, rdatatext;
  dns_fixedname_t of;
  dns_name_t *owner = dns_fixedname_initname(&of);
  for (uint64_t k = 0; k < count; k++) {
    uint64_t i = start + k * step;
    // The iterator fits in int64_t, since stop is at most UINT32_MAX.
    if (!genexpand(lhs.c_str(), int64_t(i), &ownertext) ||
        !genexpand(rhs.c_str(), int64_t(i), &rdatatext)) {
      report(lctx, true, line, "$GENERATE: bad modifier");
      return DNS_R_SYNTAX;
    }
    result = nametext(lctx, ownertext.data(), ownertext.size(), lctx->origin, owner);
    if (result != UMO_R_SUCCESS) {
      report(lctx, true, line, "$GENERATE: owner '%s': %s", ownertext.c_str(),
             dns_result_totext(result));
      return result;
    }
    result = prepare(lctx, owner);
    if (result != UMO_R_SUCCESS) return result;
    umo_buffer_t src;
    umo_buffer_init(&src, rdatatext.data(), unsigned(rdatatext.size()));
    umo_buffer_add(&src, unsigned(rdatatext.size()));
    RUNTIME_CHECK(umo_lex_openbuffer(lctx->genlex, &src) == UMO_R_SUCCESS);
    // Messages from the rdata parser name the directive's file and line.
    (void)umo_lex_setsourcename(lctx->genlex, sourcename(lctx));
    (void)umo_lex_setsourceline(lctx->genlex, line);
    umo_buffer_t target;
    batchtarget(lctx, &target);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    result = dns_rdata_fromtext(&rdata, f.rdclass, f.type, lctx->genlex, lctx->origin,
                                rdataoptions(lctx), lctx->mctx, &target, lctx->callbacks);
    // Closed in each turn, before the result is tested, since the next record opens a new buffer.
    umo_lex_close(lctx->genlex);
    if (result != UMO_R_SUCCESS) {
      report(lctx, true, line, "$GENERATE: rdata '%s': %s", rdatatext.c_str(),
             dns_result_totext(result));
      return result;
    }
    // implicit_ttl works on a copy, which leaves the fields parsed from the line as they were for
    // the next record.
    Fields rf = f;
    result = implicit_ttl(lctx, &rf, &rdata, line);
    if (result != UMO_R_SUCCESS) return result;
    lctx->last_ttl = rf.ttl;
    lctx->last_ttl_set = true;
    result = check_record(lctx, owner, &rdata, line);
    if (result == DNS_R_UNCHANGED) continue;
    if (result != UMO_R_SUCCESS) return result;
    // No type accepted above is a signature, hence covers 0.
    commit(lctx, &rdata, 0, rf.ttl, line);
  }
  return UMO_R_SUCCESS;
}

umo_result_t directive(dns_loadctx_t *lctx, const umo_textregion_t *r) {
  const char *d = r->base;
  if (strcasecmp(d, "$ORIGIN") == 0) return dir_origin(lctx);
  if (strcasecmp(d, "$TTL") == 0) return dir_ttl(lctx);
  if (strcasecmp(d, "$INCLUDE") == 0) return dir_include(lctx);
  if (strcasecmp(d, "$GENERATE") == 0) return dir_generate(lctx);
  if (strcasecmp(d, "$DATE") == 0) return dir_date(lctx);
  report(lctx, true, sourceline(lctx), "unknown $ directive '%s'", d);
  return DNS_R_SYNTAX;
}

// --- Text: the line loop ----------------------------------------------------------------

// One line of the input (a record, a directive, or nothing). Sets lctx->done at
// the end of the input.
umo_result_t text_line(dns_loadctx_t *lctx) {
  // Reset for recover, which must know whether this line's end was read.
  lctx->at_eol = false;
  umo_token_t tok;
  umo_result_t result =
      umo_lex_gettoken(lctx->lex, kLexOpts | UMO_LEXOPT_INITIALWS, &tok);
  if (result != UMO_R_SUCCESS) {
    report(lctx, true, sourceline(lctx), "%s", dns_result_totext(result));
    return recover(lctx, result);
  }
  switch (tok.type) {
    case umo_tokentype_eof:
      // The end of an included file returns to the parent; the end of the outermost input finishes
      // the load.
      if (lctx->depth > 0) {
        include_done(lctx);
      } else {
        lctx->done = true;
      }
      return UMO_R_SUCCESS;
    case umo_tokentype_eol:
      return UMO_R_SUCCESS;
    case umo_tokentype_initialws: {
      // A blank line, or a record of the previous owner.
      result = umo_lex_gettoken(lctx->lex, kLexOpts, &tok);
      if (result != UMO_R_SUCCESS) {
        report(lctx, true, sourceline(lctx), "%s", dns_result_totext(result));
        return recover(lctx, result);
      }
      if (tok.type == umo_tokentype_eol) return UMO_R_SUCCESS;
      // Pushed back because the token is the record's first field, which parse_fields reads.
      umo_lex_ungettoken(lctx->lex, &tok);
      if (tok.type == umo_tokentype_eof) return UMO_R_SUCCESS;
      if (!lctx->owner_set) {
        report(lctx, true, sourceline(lctx), "no current owner name");
        return recover(lctx, DNS_R_NOOWNER);
      }
      break;
    }
    case umo_tokentype_string: {
      umo_textregion_t r = tok.value.as_textregion;
      if (r.base[0] == '$') {
        result = directive(lctx, &r);
        if (result != UMO_R_SUCCESS) return recover(lctx, result);
        return UMO_R_SUCCESS;
      }
      // Parsed straight into the current owner, so a failure may leave it half changed. Clearing
      // owner_set makes following lines that start with white space fail instead of joining the
      // wrong name.
      result = nametext(lctx, r.base, r.length, lctx->origin, lctx->owner);
      if (result != UMO_R_SUCCESS) {
        lctx->owner_set = false;
        report(lctx, true, sourceline(lctx), "'%s': %s", r.base, dns_result_totext(result));
        return recover(lctx, result);
      }
      lctx->owner_set = true;
      break;
    }
    default:
      report(lctx, true, sourceline(lctx), "unexpected token at the start of a record");
      return recover(lctx, UMO_R_UNEXPECTEDTOKEN);
  }

  // The line where the record starts. Rdata in parentheses may move the lexer further down before
  // a message is written.
  unsigned long line = sourceline(lctx);
  Fields f;
  result = parse_fields(lctx, &f);
  if (result == UMO_R_SUCCESS) result = record_rdata(lctx, lctx->owner, &f, line);
  if (result != UMO_R_SUCCESS) return recover(lctx, result);
  return UMO_R_SUCCESS;
}

// --- Raw ---------------------------------------------------------------------------------

umo_result_t raw_read(dns_loadctx_t *lctx, void *p, size_t n, bool *eofp) {
  // A short read has three causes: an I/O error, a clean end before the first byte if the caller
  // allows it through eofp, and data cut in the middle.
  size_t got = fread(p, 1, n, lctx->stream);
  if (got == n) return UMO_R_SUCCESS;
  if (ferror(lctx->stream)) {
    report(lctx, true, 0, "read error: %s", strerror(errno));
    return UMO_R_IOERROR;
  }
  if (got == 0 && eofp != nullptr) {
    *eofp = true;
    return UMO_R_SUCCESS;
  }
  report(lctx, true, 0, "raw data truncated");
  return UMO_R_UNEXPECTEDEND;
}

umo_result_t raw_header(dns_loadctx_t *lctx) {
  unsigned char h[24];
  // Version 0 has a 12-byte header and later ones 24 bytes, so the second half is read once the
  // version is known. Reading 24 at once would take the start of the first node from a version 0
  // file.
  umo_result_t result = raw_read(lctx, h, 12, nullptr);
  if (result != UMO_R_SUCCESS) return result;
  dns_masterrawheader_t header;
  dns_master_initrawheader(&header);
  header.format = umo::get32(h);
  header.version = umo::get32(h + 4);
  header.dumptime = umo::get32(h + 8);
  if (header.format != dns_masterformat_raw) {
    report(lctx, true, 0, "not a raw master file (format %" PRIu32 ")", header.format);
    return DNS_R_BADDB;
  }
  if (header.version > DNS_RAWFORMAT_VERSION) {
    report(lctx, true, 0, "raw format version %" PRIu32 " is not supported", header.version);
    return UMO_R_NOTIMPLEMENTED;
  }
  if (header.version >= 1) {
    result = raw_read(lctx, h + 12, 12, nullptr);
    if (result != UMO_R_SUCCESS) return result;
    header.flags = umo::get32(h + 12);
    header.sourceserial = umo::get32(h + 16);
    header.lastxfrin = umo::get32(h + 20);
  } else {
    header.flags = DNS_MASTERRAW_COMPAT;
  }
  // Plays the part of $DATE, so agettl works for raw input as well.
  lctx->dumptime = header.dumptime;
  lctx->dumptime_set = true;
  if (lctx->callbacks->rawdata != nullptr) lctx->callbacks->rawdata(lctx->callbacks->zone, &header);
  return UMO_R_SUCCESS;
}

umo_result_t raw_corrupt(dns_loadctx_t *lctx, const char *what) {
  report(lctx, true, 0, "corrupt raw data: %s", what);
  return DNS_R_BADDB;
}

// One node record.
umo_result_t raw_node(dns_loadctx_t *lctx) {
  unsigned char lenbuf[4];
  bool eof = false;
  umo_result_t result = raw_read(lctx, lenbuf, 4, &eof);
  if (result != UMO_R_SUCCESS) return result;
  // The format ends with a zero length. A file that stops at a record boundary without it is
  // treated as cut off, not as complete.
  if (eof) {
    report(lctx, true, 0, "raw data truncated (no end mark)");
    return UMO_R_UNEXPECTEDEND;
  }
  uint32_t len = umo::get32(lenbuf);
  if (len == 0) {
    // The end mark; nothing may follow it.
    if (fgetc(lctx->stream) != EOF) return raw_corrupt(lctx, "data after the end mark");
    if (ferror(lctx->stream)) {
      report(lctx, true, 0, "read error: %s", strerror(errno));
      return UMO_R_IOERROR;
    }
    lctx->done = true;
    return UMO_R_SUCCESS;
  }
  // Even the start of a record takes one byte of name length and two bytes of set count.
  if (len < 3 || len > kMaxRawRecord) return raw_corrupt(lctx, "bad record length");
  // Grow in steps as the data arrives, so a corrupt length costs no big allocation.
  size_t have = 0;
  while (have < len) {
    size_t want = len - have;
    if (want > (1u << 20)) want = 1u << 20;
    // The buffer starts at 64 KiB and doubles: a first step of 1 MiB takes it to 1 MiB in one
    // allocation. Just the have bytes already read are copied, and the larger buffer stays for
    // later nodes.
    if (have + want > lctx->rawbuf_size) {
      size_t nsize = lctx->rawbuf_size * 2;
      while (nsize < have + want) nsize *= 2;
      unsigned char *nb = (unsigned char *)umo_mem_get(lctx->mctx, nsize);
      memcpy(nb, lctx->rawbuf, have);
      umo_mem_put(lctx->mctx, lctx->rawbuf, lctx->rawbuf_size);
      lctx->rawbuf = nb;
      lctx->rawbuf_size = nsize;
    }
    result = raw_read(lctx, lctx->rawbuf + have, want, nullptr);
    if (result != UMO_R_SUCCESS) return result;
    have += want;
  }
  const unsigned char *p = lctx->rawbuf;
  const unsigned char *end = p + len;
  unsigned namelen = *p++;
  // The extra 2 keeps the set count behind the name inside the record.
  if (namelen == 0 || namelen > DNS_NAME_MAXWIRE || size_t(end - p) < namelen + 2u)
    return raw_corrupt(lctx, "bad owner name");
  // Validate the owner through the wire parser (no pointers allowed).
  dns_fixedname_t of;
  dns_name_t *owner = dns_fixedname_initname(&of);
  {
    umo_buffer_t src;
    umo_buffer_init(&src, const_cast<unsigned char *>(p), namelen);
    umo_buffer_add(&src, namelen);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
    result = dns_name_fromwire(owner, &src, &dctx, 0, nullptr);
    dns_decompress_invalidate(&dctx);
    // The name must fill its namelen bytes exactly. Bytes left over would mean that the length and
    // the name disagree.
    if (result != UMO_R_SUCCESS || umo_buffer_remaininglength(&src) != 0 ||
        !dns_name_isabsolute(owner))
      return raw_corrupt(lctx, "bad owner name");
  }
  p += namelen;
  unsigned nsets = umo::get16(p);
  p += 2;
  if (nsets == 0) return raw_corrupt(lctx, "node without rdatasets");
  for (unsigned s = 0; s < nsets; s++) {
    // The header is class, type, covers, TTL and count: 2 + 2 + 2 + 4 + 2 = 12 bytes.
    if (end - p < 12) return raw_corrupt(lctx, "rdataset header truncated");
    dns_rdataclass_t rdclass = umo::get16(p);
    dns_rdatatype_t type = umo::get16(p + 2);
    dns_rdatatype_t covers = umo::get16(p + 4);
    dns_ttl_t ttl = umo::get32(p + 6);
    unsigned count = umo::get16(p + 10);
    p += 12;
    if (rdclass != lctx->zclass) return raw_corrupt(lctx, "class mismatch");
    if (count == 0) return raw_corrupt(lctx, "empty rdataset");
    if (type == 0 || dns_rdatatype_ismeta(type)) return raw_corrupt(lctx, "bad type");
    // An expired set is kept with TTL 0 here, whereas text input drops the record.
    if (!agettl(lctx, &ttl)) ttl = 0;
    for (unsigned i = 0; i < count; i++) {
      if (end - p < 2) return raw_corrupt(lctx, "rdata truncated");
      unsigned rlen = umo::get16(p);
      p += 2;
      // p does not pass end, as each advance follows a length test, so the difference can be used
      // as an unsigned size.
      if (size_t(end - p) < rlen) return raw_corrupt(lctx, "rdata truncated");
      // Called for each rdata, since a large set can fill the batch halfway.
      result = prepare(lctx, owner);
      if (result != UMO_R_SUCCESS) return result;
      umo_buffer_t src;
      umo_buffer_init(&src, const_cast<unsigned char *>(p), rlen);
      umo_buffer_add(&src, rlen);
      umo_buffer_setactive(&src, rlen);
      umo_buffer_t target;
      batchtarget(lctx, &target);
      dns_decompress_t dctx;
      dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
      dns_rdata_t rdata = DNS_RDATA_INIT;
      // Parsed as wire data rather than copied, so malformed rdata is found before a receiver sees
      // it.
      result = dns_rdata_fromwire(&rdata, rdclass, type, &src, &dctx, 0, &target);
      dns_decompress_invalidate(&dctx);
      if (result != UMO_R_SUCCESS) {
        char typetext[DNS_RDATATYPE_FORMATSIZE];
        dns_rdatatype_format(type, typetext, sizeof(typetext));
        report(lctx, true, 0, "corrupt raw data: bad %s rdata: %s", typetext,
               dns_result_totext(result));
        return DNS_R_BADDB;
      }
      // The covered type is stored twice, in the set header and in the signature itself; they must
      // agree, as commit groups by the header's.
      if ((type == dns_rdatatype_rrsig || type == dns_rdatatype_sig) &&
          dns_rdata_covers(&rdata) != covers)
        return raw_corrupt(lctx, "covered type mismatch");
      p += rlen;
      result = check_record(lctx, owner, &rdata, 0);
      // p is already past this rdata, so dropping the record needs no more than continue.
      if (result == DNS_R_UNCHANGED) continue;
      if (result != UMO_R_SUCCESS) return result;
      commit(lctx, &rdata, covers, ttl, 0);
    }
  }
  // Bytes left after the last set mean that a count or length was wrong.
  if (p != end) return raw_corrupt(lctx, "trailing bytes in a node record");
  return UMO_R_SUCCESS;
}

// --- Context ------------------------------------------------------------------------------

dns_loadctx_t *lctx_create(umo_mem_t *mctx, dns_masterformat_t format, const dns_name_t *top,
                           const dns_name_t *origin, dns_rdataclass_t zclass,
                           unsigned int options, dns_rdatacallbacks_t *callbacks) {
  REQUIRE(DNS_CALLBACK_VALID(callbacks));
  REQUIRE(top != nullptr && dns_name_isabsolute(top));
  REQUIRE(origin == nullptr || dns_name_isabsolute(origin));
  void *mem = umo_mem_get(mctx, sizeof(dns_loadctx_t));
  // The parentheses zero the members that have no initializer. lctx_free depends on it: null
  // pointers tell it what was not set up.
  dns_loadctx_t *lctx = new (mem) dns_loadctx_t();
  lctx->magic = LOADCTX_MAGIC;
  umo_refcount_init(&lctx->references, 1);
  lctx->mctx = nullptr;
  umo_mem_attach(mctx, &lctx->mctx);
  lctx->format = format;
  lctx->options = options;
  lctx->zclass = zclass;
  lctx->callbacks = callbacks;
  lctx->top = dns_fixedname_initname(&lctx->topf);
  RUNTIME_CHECK(dns_name_copy(top, lctx->top) == UMO_R_SUCCESS);
  lctx->origin = dns_fixedname_initname(&lctx->originf);
  // Without an origin, relative names are completed with the zone's name.
  RUNTIME_CHECK(dns_name_copy(origin != nullptr ? origin : top, lctx->origin) == 0);
  lctx->owner = dns_fixedname_initname(&lctx->ownerf);
  lctx->canceled = false;

  void *bm = umo_mem_get(mctx, sizeof(Batch));
  lctx->batch = new (bm) Batch();
  lctx->batch->buf = (unsigned char *)umo_mem_get(mctx, kBatchBytes);
  // Raw memory: commit initialises a struct when it takes it.
  lctx->batch->rdatas = (dns_rdata_t *)umo_mem_get(mctx, sizeof(dns_rdata_t) * kBatchRdatas);
  if (format == dns_masterformat_raw) {
    lctx->rawbuf_size = 64 * 1024;
    lctx->rawbuf = (unsigned char *)umo_mem_get(mctx, lctx->rawbuf_size);
  } else {
    lctx->frames =
        (IncludeFrame *)umo_mem_get(mctx, sizeof(IncludeFrame) * kMaxIncludeDepth);
    RUNTIME_CHECK(umo_lex_create(mctx, kMaxToken, &lctx->lex) == UMO_R_SUCCESS);
    umo_lex_setcomments(lctx->lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  }
  return lctx;
}

// Does not flush: records still in the batch are lost after an error, while on success lctx_finish
// has already sent them.
void lctx_free(dns_loadctx_t *lctx) {
  // Copied out because lctx itself is returned to this context in the last call.
  umo_mem_t *mctx = lctx->mctx;
  if (lctx->lex != nullptr) umo_lex_destroy(&lctx->lex);
  if (lctx->genlex != nullptr) umo_lex_destroy(&lctx->genlex);
  if (lctx->frames != nullptr)
    umo_mem_put(mctx, lctx->frames, sizeof(IncludeFrame) * kMaxIncludeDepth);
  if (lctx->stream != nullptr && lctx->close_stream) fclose(lctx->stream);
  if (lctx->rawbuf != nullptr) umo_mem_put(mctx, lctx->rawbuf, lctx->rawbuf_size);
  if (lctx->rawname != nullptr) umo_mem_free(mctx, lctx->rawname);
  umo_mem_put(mctx, lctx->batch->buf, kBatchBytes);
  umo_mem_put(mctx, lctx->batch->rdatas, sizeof(dns_rdata_t) * kBatchRdatas);
  lctx->batch->~Batch();
  umo_mem_put(mctx, lctx->batch, sizeof(Batch));
  if (lctx->task != nullptr) umo_task_detach(&lctx->task);
  lctx->magic = 0;
  lctx->~dns_loadctx();
  umo_mem_putanddetach(&mctx, lctx, sizeof(dns_loadctx_t));
}

// Opens the input. Text: a file, a stream or a buffer on the lexer; raw: a stream.
umo_result_t lctx_openfile(dns_loadctx_t *lctx, const char *file) {
  if (lctx->format == dns_masterformat_raw) {
    // report uses this name, as raw input has no lexer to ask.
    lctx->rawname = umo_mem_strdup(lctx->mctx, file);
    lctx->stream = fopen(file, "rb");
    if (lctx->stream == nullptr) {
      // errno is read at once, before report can change it.
      umo_result_t result = errno == ENOENT ? UMO_R_FILENOTFOUND : umo_result_fromerrno(errno);
      report(lctx, true, 0, "%s", dns_result_totext(result));
      return result;
    }
    lctx->close_stream = true;
    return UMO_R_SUCCESS;
  }
  lctx->rawname = umo_mem_strdup(lctx->mctx, file);  // names the file until it is open
  umo_result_t result = umo_lex_openfile(lctx->lex, file);
  if (result != UMO_R_SUCCESS) report(lctx, true, 0, "%s", dns_result_totext(result));
  return result;
}

// Final checks once all input was read.
umo_result_t lctx_finish(dns_loadctx_t *lctx) {
  // The last owner's records are still in the batch, as nothing after them caused a flush.
  umo_result_t result = flush(lctx);
  if (result != UMO_R_SUCCESS) return result;
  if (iszone(lctx) && !lctx->seen_soa) {
    char top[DNS_NAME_FORMATSIZE];
    nameformat(lctx->top, top, sizeof(top));
    report(lctx, true, 0, "no SOA record at top of zone (%s)", top);
    return DNS_R_NOTZONETOP;
  }
  // The order decides what the caller learns: skipped errors hide the fact that an include was
  // seen. Either way the batches have been delivered.
  if (lctx->saw_error) return DNS_R_RECOVERABLE;
  if (lctx->seen_include) return DNS_R_SEENINCLUDE;
  return UMO_R_SUCCESS;
}

// Runs up to `limit` records (0: all). Returns DNS_R_CONTINUE while input is left,
// else the load's final result.
umo_result_t lctx_step(dns_loadctx_t *lctx, unsigned limit) {
  if (lctx->format == dns_masterformat_raw && !lctx->header_done) {
    // Set before the read, so the header is tried once.
    lctx->header_done = true;
    umo_result_t result = raw_header(lctx);
    if (result != UMO_R_SUCCESS) return result;
  }
  unsigned n = 0;
  while (!lctx->done) {
    // Counts lines or nodes, whatever they yield, so one long $GENERATE runs within a single step.
    if (limit != 0 && n++ >= limit) return DNS_R_CONTINUE;
    umo_result_t result = lctx->format == dns_masterformat_raw ? raw_node(lctx) : text_line(lctx);
    // Returns without a flush. The receiver may already have earlier batches, but not the one
    // being filled.
    if (result != UMO_R_SUCCESS) return result;
  }
  return lctx_finish(lctx);
}

umo_result_t loadsync(dns_loadctx_t *lctx) {
  // The limit 0 means DNS_R_CONTINUE cannot come back, so the context can be freed at once.
  umo_result_t result = lctx_step(lctx, 0);
  lctx_free(lctx);
  return result;
}

}  // namespace

// --- Public: synchronous ------------------------------------------------------------------

void dns_master_initrawheader(dns_masterrawheader_t *header) {
  REQUIRE(header != nullptr);
  memset(header, 0, sizeof(*header));
  header->format = dns_masterformat_raw;
  header->version = DNS_RAWFORMAT_VERSION;
}

umo_result_t dns_master_loadfile2(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, dns_rdatacallbacks_t *callbacks,
                                  umo_mem_t *mctx, dns_masterformat_t format) {
  REQUIRE(master_file != nullptr);
  REQUIRE(format == dns_masterformat_text || format == dns_masterformat_raw);
  dns_loadctx_t *lctx = lctx_create(mctx, format, top, origin, zclass, options, callbacks);
  umo_result_t result = lctx_openfile(lctx, master_file);
  // A load that cannot start frees its context here; loadsync does it for the others.
  if (result != UMO_R_SUCCESS) {
    lctx_free(lctx);
    return result;
  }
  return loadsync(lctx);
}

umo_result_t dns_master_loadfile(const char *master_file, const dns_name_t *top,
                                 const dns_name_t *origin, dns_rdataclass_t zclass,
                                 unsigned int options, dns_rdatacallbacks_t *callbacks,
                                 umo_mem_t *mctx, dns_masterformat_t format) {
  return dns_master_loadfile2(master_file, top, origin, zclass, options, callbacks, mctx,
                              format);
}

umo_result_t dns_master_loadfile(const char *master_file, const dns_name_t *top,
                                 const dns_name_t *origin, dns_rdataclass_t zclass,
                                 unsigned int options, dns_rdatacallbacks_t *callbacks,
                                 umo_mem_t *mctx) {
  return dns_master_loadfile2(master_file, top, origin, zclass, options, callbacks, mctx,
                              dns_masterformat_text);
}

umo_result_t dns_master_loadstream2(FILE *stream, const dns_name_t *top,
                                    const dns_name_t *origin, dns_rdataclass_t zclass,
                                    unsigned int options, dns_rdatacallbacks_t *callbacks,
                                    umo_mem_t *mctx, dns_masterformat_t format) {
  REQUIRE(stream != nullptr);
  REQUIRE(format == dns_masterformat_text || format == dns_masterformat_raw);
  dns_loadctx_t *lctx = lctx_create(mctx, format, top, origin, zclass, options, callbacks);
  if (format == dns_masterformat_raw) {
    // close_stream stays false, so the stream is left to the caller.
    lctx->stream = stream;
    lctx->rawname = umo_mem_strdup(mctx, "stream");
  } else {
    RUNTIME_CHECK(umo_lex_openstream(lctx->lex, stream) == UMO_R_SUCCESS);
  }
  return loadsync(lctx);
}

umo_result_t dns_master_loadstream(FILE *stream, const dns_name_t *top,
                                   const dns_name_t *origin, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   umo_mem_t *mctx) {
  return dns_master_loadstream2(stream, top, origin, zclass, options, callbacks, mctx,
                                dns_masterformat_text);
}

umo_result_t dns_master_loadbuffer(umo_buffer_t *buffer, const dns_name_t *top,
                                   const dns_name_t *origin, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   umo_mem_t *mctx) {
  REQUIRE(UMO_BUFFER_VALID(buffer));
  dns_loadctx_t *lctx =
      lctx_create(mctx, dns_masterformat_text, top, origin, zclass, options, callbacks);
  RUNTIME_CHECK(umo_lex_openbuffer(lctx->lex, buffer) == UMO_R_SUCCESS);
  return loadsync(lctx);
}

// --- Public: asynchronous -----------------------------------------------------------------

namespace {

// Runs one slice and either queues the next as a new event or ends the load. Going back to the
// queue lets other events of the task run in between. The load's own reference passes from event
// to event and is dropped after the final callback.
void load_slice(umo_task_t *task, umo_event_t *event) {
  dns_loadctx_t *lctx = (dns_loadctx_t *)event->ev_arg;
  umo_event_free(&event);
  // A cancel takes effect between slices, so up to 4096 lines or nodes may still be processed
  // after it.
  umo_result_t result =
      lctx->canceled.load() ? UMO_R_CANCELED : lctx_step(lctx, kSliceRecords);
  if (result == DNS_R_CONTINUE) {
    umo_event_t *ev = umo_event_allocate(lctx->mctx, lctx, DNS_EVENT_MASTERQUANTUM, load_slice,
                                         lctx, sizeof(umo_event_t));
    if (umo_task_send(task, &ev) == UMO_R_SUCCESS) return;
    // The send failed, so no later slice will come: the load ends here with UMO_R_SHUTTINGDOWN and
    // done_cb is still called.
    umo_event_free(&ev);
    result = UMO_R_SHUTTINGDOWN;
  }
  // Close files before the receiver hears of the end.
  if (lctx->lex != nullptr) umo_lex_destroy(&lctx->lex);
  if (lctx->stream != nullptr && lctx->close_stream) {
    fclose(lctx->stream);
    // Keeps lctx_free from closing it a second time; that may run much later if the caller holds a
    // reference.
    lctx->stream = nullptr;
  }
  lctx->done_cb(lctx->done_arg, result);
  dns_loadctx_detach(&lctx);
}

umo_result_t startinc(dns_loadctx_t *lctx, umo_task_t *task, dns_loaddonefunc_t done,
                      void *done_arg, dns_loadctx_t **lctxp) {
  lctx->done_cb = done;
  lctx->done_arg = done_arg;
  umo_task_attach(task, &lctx->task);
  umo_event_t *ev = umo_event_allocate(lctx->mctx, lctx, DNS_EVENT_MASTERQUANTUM, load_slice,
                                       lctx, sizeof(umo_event_t));
  umo_result_t result = umo_task_send(task, &ev);
  // No slice ran and no one else has the context, so it is freed directly. done is not called; the
  // error comes back as the return value.
  if (result != UMO_R_SUCCESS) {
    umo_event_free(&ev);
    lctx_free(lctx);
    return result;
  }
  if (lctxp != nullptr) dns_loadctx_attach(lctx, lctxp);
  // Means that the load is under way, not finished: the result comes through done.
  return DNS_R_CONTINUE;
}

}  // namespace

umo_result_t dns_master_loadfileinc(const char *master_file, const dns_name_t *top,
                                    const dns_name_t *origin, dns_rdataclass_t zclass,
                                    unsigned int options, dns_rdatacallbacks_t *callbacks,
                                    umo_task_t *task, dns_loaddonefunc_t done, void *done_arg,
                                    dns_loadctx_t **lctxp, umo_mem_t *mctx,
                                    dns_masterformat_t format) {
  REQUIRE(master_file != nullptr && task != nullptr && done != nullptr);
  REQUIRE(lctxp == nullptr || *lctxp == nullptr);
  REQUIRE(format == dns_masterformat_text || format == dns_masterformat_raw);
  dns_loadctx_t *lctx = lctx_create(mctx, format, top, origin, zclass, options, callbacks);
  umo_result_t result = lctx_openfile(lctx, master_file);
  // An input that cannot be opened is reported to the caller at once, without calling done.
  if (result != UMO_R_SUCCESS) {
    lctx_free(lctx);
    return result;
  }
  return startinc(lctx, task, done, done_arg, lctxp);
}

umo_result_t dns_master_loadstreaminc(FILE *stream, const dns_name_t *top,
                                      const dns_name_t *origin, dns_rdataclass_t zclass,
                                      unsigned int options, dns_rdatacallbacks_t *callbacks,
                                      umo_task_t *task, dns_loaddonefunc_t done,
                                      void *done_arg, dns_loadctx_t **lctxp, umo_mem_t *mctx) {
  REQUIRE(stream != nullptr && task != nullptr && done != nullptr);
  REQUIRE(lctxp == nullptr || *lctxp == nullptr);
  dns_loadctx_t *lctx =
      lctx_create(mctx, dns_masterformat_text, top, origin, zclass, options, callbacks);
  RUNTIME_CHECK(umo_lex_openstream(lctx->lex, stream) == UMO_R_SUCCESS);
  return startinc(lctx, task, done, done_arg, lctxp);
}

// Sets a flag and returns. The load still ends through done, with UMO_R_CANCELED if another slice
// was due.
void dns_loadctx_cancel(dns_loadctx_t *lctx) {
  REQUIRE(UMO_MAGIC_VALID(lctx, LOADCTX_MAGIC));
  lctx->canceled = true;
}

void dns_loadctx_attach(dns_loadctx_t *source, dns_loadctx_t **target) {
  REQUIRE(UMO_MAGIC_VALID(source, LOADCTX_MAGIC));
  REQUIRE(target != nullptr && *target == nullptr);
  umo_refcount_increment(&source->references, nullptr);
  *target = source;
}

// The running load holds one reference, so a caller may detach early without stopping it.
void dns_loadctx_detach(dns_loadctx_t **lctxp) {
  REQUIRE(lctxp != nullptr && UMO_MAGIC_VALID(*lctxp, LOADCTX_MAGIC));
  dns_loadctx_t *lctx = *lctxp;
  *lctxp = nullptr;
  unsigned int after;
  umo_refcount_decrement(&lctx->references, &after);
  if (after == 0) lctx_free(lctx);
}
