// The dumper: text in a style, or the raw format, from rdatasets fed in dump
// order. Text is built per rdataset in a growable buffer (formatting calls are
// bounded and say "no space", so the buffer doubles and the rdataset is formatted
// again) and written to the stream in one piece; raw output collects one node
// record at a time and writes it when the owner changes.
#include <dns/masterdump.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/error.h>
#include <umo/file.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/util.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/ttl.h>

// Trailing nullptr is the mctx member. Predefined styles keep it null, and dns_master_styledestroy
// insists on a non-null one, so only styles made by dns_master_stylecreate can be destroyed. The
// arguments are flags, then the ttl, class, type and rdata columns, line length, tab width and
// split width.
#define STYLE(f, t, c, y, r, l, w, s) \
  {DNS_MASTER_STYLE_MAGIC, (f), (t), (c), (y), (r), (l), (w), (s), nullptr}

// TTL, class and type share column 24 because the first two are usually left out. When one is
// written, indent separates the next with a single space: "IN" at 24 ends at 26, the type starts
// at 27, and a three-letter type is then tabbed to the rdata at 32.
const dns_master_style_t dns_master_style_default =
    STYLE(DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS | DNS_STYLEFLAG_REL_OWNER |
              DNS_STYLEFLAG_REL_DATA | DNS_STYLEFLAG_OMIT_TTL | DNS_STYLEFLAG_TTL |
              DNS_STYLEFLAG_COMMENT | DNS_STYLEFLAG_RRCOMMENT | DNS_STYLEFLAG_MULTILINE,
          24, 24, 24, 32, 80, 8, 0xffffffffu);
const dns_master_style_t dns_master_style_full =
    STYLE(DNS_STYLEFLAG_COMMENT, 46, 46, 46, 64, 120, 8, 0xffffffffu);
// Has neither OMIT_TTL nor TTL, so no $TTL line is produced and every record carries its own TTL.
// Owner and class are still left out when they repeat.
const dns_master_style_t dns_master_style_explicitttl =
    STYLE(DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS | DNS_STYLEFLAG_REL_OWNER |
              DNS_STYLEFLAG_REL_DATA | DNS_STYLEFLAG_COMMENT | DNS_STYLEFLAG_RRCOMMENT |
              DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_EXPLICITTTL,
          24, 32, 32, 40, 80, 8, 0xffffffffu);
// Without the REL flags the names stay absolute and no $ORIGIN appears. TRUST adds a comment line
// before each rdataset that is written, and NCACHE is what makes negative entries show up at all.
const dns_master_style_t dns_master_style_cache =
    STYLE(DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS | DNS_STYLEFLAG_MULTILINE |
              DNS_STYLEFLAG_RRCOMMENT | DNS_STYLEFLAG_TRUST | DNS_STYLEFLAG_NCACHE,
          24, 32, 32, 40, 80, 8, 0xffffffffu);
const dns_master_style_t dns_master_style_simple = STYLE(0, 24, 32, 32, 40, 80, 8, 0xffffffffu);
const dns_master_style_t dns_master_style_debug =
    STYLE(DNS_STYLEFLAG_RRCOMMENT, 24, 32, 40, 48, 80, 8, 0xffffffffu);
const dns_master_style_t dns_master_style_comment =
    STYLE(DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS | DNS_STYLEFLAG_MULTILINE |
              DNS_STYLEFLAG_RRCOMMENT | DNS_STYLEFLAG_COMMENT | DNS_STYLEFLAG_KEYCOMMENT,
          24, 32, 32, 40, 80, 8, 0xffffffffu);
const dns_master_style_t dns_master_style_keyzone =
    STYLE(DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS | DNS_STYLEFLAG_REL_OWNER |
              DNS_STYLEFLAG_REL_DATA | DNS_STYLEFLAG_OMIT_TTL | DNS_STYLEFLAG_TTL |
              DNS_STYLEFLAG_COMMENT | DNS_STYLEFLAG_RRCOMMENT | DNS_STYLEFLAG_MULTILINE |
              DNS_STYLEFLAG_KEYCOMMENT,
          24, 24, 24, 32, 80, 8, 0xffffffffu);

#define WRITER_MAGIC UMO_MAGIC('M', 'd', 'W', 'r')

namespace {


// Where a text record stands relative to what was written before it.
struct TextState {
  const dns_name_t *origin = nullptr;  // relative names are relative to it (NULL: absolute)
  bool owner_written = false;          // the owner is already on an earlier line
  bool ttl_known = false;              // ttl is what an omitted TTL would mean
  dns_ttl_t ttl = 0;
  bool class_known = false;
  dns_rdataclass_t rdclass = 0;
};

// Text appended to a bounded buffer while tracking the output column.
struct Out {
  umo_buffer_t *b;
  unsigned line_start;  // offset of the current line in b
  unsigned tab_width = 8;
  umo_result_t result = UMO_R_SUCCESS;

  // The display column of the end of the current line, tabs expanded.
  unsigned column() const {
    // Recounts from line_start on every call, one column per byte. With tab width 8, "www"
    // followed by a tab gives 3 and then 8. A zero tab width counts a tab as one column and avoids
    // dividing by zero.
    const unsigned char *p = umo_buffer_base(b);
    unsigned col = 0;
    for (unsigned i = line_start; i < b->used; i++) {
      if (p[i] == '\t' && tab_width > 0)
        col = (col / tab_width + 1) * tab_width;
      else
        col++;
    }
    return col;
  }
  void put(const char *s, size_t n) {
    // After the first failure further puts do nothing, so callers can chain several and look at
    // result once. A string is appended whole or not at all.
    if (result != UMO_R_SUCCESS) return;
    if (umo_buffer_availablelength(b) < n) {
      result = UMO_R_NOSPACE;
      return;
    }
    umo_buffer_putmem(b, (const unsigned char *)s, unsigned(n));
  }
  void puts(const char *s) { put(s, strlen(s)); }
  void newline() {
    put("\n", 1);
    line_start = b->used;
  }
  void status(umo_result_t r) {
    // The first failure is kept. A later error must not replace UMO_R_NOSPACE, since that is the
    // one result text_format answers with a larger buffer.
    if (result == UMO_R_SUCCESS && r != UMO_R_SUCCESS) result = r;
  }
};

// Tabs (then spaces) up to `to`; one space when the column is already there.
void indent(Out *o, unsigned to, unsigned tab_width) {
  // Worked example with tab width 8: from column 12 to 46, tabs lead to 16, 24, 32 and 40. The
  // next stop, 48, would overshoot, so six spaces finish the distance.
  unsigned col = o->column();
  if (col >= to) {
    // A field that has run past its column still needs a separator, or it would fuse with the next
    // one. At column 0 there is nothing to separate, so nothing is written.
    if (col > 0) o->put(" ", 1);
    return;
  }
  if (tab_width > 0) {
    while ((col / tab_width + 1) * tab_width <= to) {
      o->put("\t", 1);
      col = (col / tab_width + 1) * tab_width;
    }
  }
  while (col < to) {
    o->put(" ", 1);
    col++;
  }
}

void put_name(Out *o, const dns_name_t *name, const dns_name_t *origin) {
  if (origin != nullptr && dns_name_issubdomain(name, origin)) {
    if (dns_name_equal(name, origin)) {
      o->put("@", 1);
      return;
    }
    unsigned n = dns_name_countlabels(name) - dns_name_countlabels(origin);
    dns_name_t prefix;
    dns_name_init(&prefix, nullptr);
    dns_name_getlabelsequence(name, 0, n, &prefix);
    o->status(dns_name_totext(&prefix, false, o->b));
    return;
  }
  o->status(dns_name_totext(name, false, o->b));
}

void put_ttl_comment(Out *o, dns_ttl_t ttl) {
  char buf[128];
  umo_buffer_t tb;
  // One byte is held back so that the terminator below fits even when the text fills the buffer.
  // If the TTL can't be rendered, the comment is simply dropped and the record or directive stays
  // valid.
  umo_buffer_init(&tb, buf, sizeof(buf) - 1);
  if (dns_ttl_totext(ttl, true, &tb) != UMO_R_SUCCESS) return;
  buf[tb.used] = '\0';
  o->puts("\t; ");
  o->puts(buf);
}

void put_u32(Out *o, uint32_t v) {
  char buf[16];
  int n = snprintf(buf, sizeof(buf), "%" PRIu32, v);
  o->put(buf, size_t(n));
}

void put_class(Out *o, dns_rdataclass_t c) {
  o->status(dns_rdataclass_totext(c, o->b));
}

void put_type(Out *o, dns_rdatatype_t t) { o->status(dns_rdatatype_totext(t, o->b)); }

const char *trusttext(dns_trust_t trust) {
  static const char *const names[] = {
      "none",   "pending-additional", "pending-answer", "additional", "glue",
      "answer", "authauthority",      "authanswer",     "secure",     "ultimate"};
  // The table is indexed directly by the trust value, so its order must follow the numeric order
  // of dns_trust_t. Values past the end give "unknown" instead of reading outside the array.
  return trust < UMO_ARRAY_SIZE(names) ? names[trust] : "unknown";
}

unsigned rdataflags(const dns_master_style_t *style) {
  // Only the flags that concern rdata formatting are passed on; the layout flags are handled in
  // rdataset_text. RRCOMMENT also switches on KEYCOMMENT, so a style need not set both.
  unsigned f = style->flags & (DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_SPLIT |
                               DNS_STYLEFLAG_KEYCOMMENT | DNS_STYLEFLAG_NSEC3HASH |
                               DNS_STYLEFLAG_RRCOMMENT);
  if ((style->flags & DNS_STYLEFLAG_RRCOMMENT) != 0) f |= DNS_STYLEFLAG_KEYCOMMENT;
  return f;
}

// The text of one rdataset: optional trust comment, then one record per rdata
// ("owner ttl class type rdata", each field at its column). `st` says what an
// omitted owner, TTL or class would stand for and is updated as fields are written.
umo_result_t rdataset_text(const dns_name_t *owner, dns_rdataset_t *rds,
                           const dns_master_style_t *style, TextState *st,
                           umo_buffer_t *target) {
  unsigned flags = style->flags;
  Out o{target, target->used, style->tab_width};
  // A null origin makes put_name and the rdata formatter write absolute names. Owner and rdata are
  // decided separately, because a style may make just one of them relative.
  const dns_name_t *dataorigin = (flags & DNS_STYLEFLAG_REL_DATA) != 0 ? st->origin : nullptr;
  const dns_name_t *ownerorigin = (flags & DNS_STYLEFLAG_REL_OWNER) != 0 ? st->origin : nullptr;
  bool negative = (rds->attributes & DNS_RDATASETATTR_NEGATIVE) != 0;

  // Success with no text: a style without NCACHE passes over negative entries silently, and st is
  // left as it was.
  if (negative && (flags & DNS_STYLEFLAG_NCACHE) == 0) return UMO_R_SUCCESS;
  if ((flags & DNS_STYLEFLAG_TRUST) != 0) {
    o.puts("; ");
    o.puts(trusttext(rds->trust));
    o.newline();
  }
  if (negative) {
    // The leading semicolon turns the whole line into a comment for a zone file reader. The type
    // is written with a "\-" prefix, using the covered type when there is one, and the last column
    // tells a missing name ($NXDOMAIN) from a missing type ($NXRRSET).
    o.put(";", 1);
    put_name(&o, owner, ownerorigin);
    indent(&o, style->ttl_column, style->tab_width);
    put_u32(&o, rds->ttl);
    if ((flags & DNS_STYLEFLAG_NO_CLASS) == 0) {
      indent(&o, style->class_column, style->tab_width);
      put_class(&o, rds->rdclass);
    }
    indent(&o, style->type_column, style->tab_width);
    o.puts("\\-");
    put_type(&o, rds->covers != 0 ? rds->covers : rds->type);
    indent(&o, style->rdata_column, style->tab_width);
    o.puts((rds->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0 ? ";-$NXDOMAIN" : ";-$NXRRSET");
    o.newline();
    st->owner_written = true;
    return o.result;
  }

  // Line break for multi-line rdata: newline, then indentation to the rdata column.
  char linebreak[256];
  {
    // The same tabs-then-spaces rule as indent, but built once as a string that the rdata
    // formatter can insert wherever it wraps. For rdata column 32 and tab width 8 this is a
    // newline and four tabs. The bounds on k keep a byte for the terminator, so a very large
    // column is cut short rather than overrunning the array.
    size_t k = 0;
    linebreak[k++] = '\n';
    unsigned col = 0;
    unsigned tw = style->tab_width;
    while (tw > 0 && (col / tw + 1) * tw <= style->rdata_column && k < sizeof(linebreak) - 2) {
      linebreak[k++] = '\t';
      col = (col / tw + 1) * tw;
    }
    while (col < style->rdata_column && k < sizeof(linebreak) - 1) {
      linebreak[k++] = ' ';
      col++;
    }
    linebreak[k] = '\0';
  }
  // Room left for rdata on a line: 80 minus 32 gives 48 for the default style. When eight columns
  // or fewer would remain, 0 is passed instead of a uselessly narrow width.
  unsigned width = style->line_length > style->rdata_column + 8
                       ? style->line_length - style->rdata_column
                       : 0;

  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    // With OMIT_OWNER the owner appears on the first record only, and later lines begin with the
    // whitespace that indent produces. The flag lives in st, so it also carries over to the next
    // rdataset of the same owner.
    if ((flags & DNS_STYLEFLAG_OMIT_OWNER) == 0 || !st->owner_written) {
      put_name(&o, owner, ownerorigin);
      st->owner_written = true;
    }
    if ((flags & DNS_STYLEFLAG_NO_TTL) == 0) {
      // A TTL may be left out only if a reader would infer the same value, either from the $TTL
      // line text_add wrote or from the record before. A fresh TextState knows no TTL, so the
      // first record then always shows one unless NO_TTL is set.
      bool omit = (flags & DNS_STYLEFLAG_OMIT_TTL) != 0 &&
                  (flags & DNS_STYLEFLAG_EXPLICITTTL) == 0 && st->ttl_known &&
                  st->ttl == rds->ttl;
      if (!omit) {
        indent(&o, style->ttl_column, style->tab_width);
        put_u32(&o, rds->ttl);
        // In a style with $TTL lines, st.ttl has to keep the directive's value. Recording a
        // record's own TTL here would make later records omit theirs against the wrong default.
        if ((flags & DNS_STYLEFLAG_TTL) == 0) {
          // Without $TTL lines an omitted TTL means the previous record's.
          st->ttl_known = true;
          st->ttl = rds->ttl;
        }
      }
    }
    // Even with OMIT_CLASS the class is written once at the start and again whenever it differs
    // from the last one written, because an omitted class repeats the previous one.
    if ((flags & DNS_STYLEFLAG_NO_CLASS) == 0 &&
        ((flags & DNS_STYLEFLAG_OMIT_CLASS) == 0 || !st->class_known ||
         st->rdclass != rds->rdclass)) {
      indent(&o, style->class_column, style->tab_width);
      put_class(&o, rds->rdclass);
      st->class_known = true;
      st->rdclass = rds->rdclass;
    }
    indent(&o, style->type_column, style->tab_width);
    put_type(&o, rds->type);
    indent(&o, style->rdata_column, style->tab_width);
    // Rdata is formatted straight into target and bypasses the check in put. It is skipped once an
    // earlier field has failed, since the attempt will be discarded anyway.
    if (o.result == UMO_R_SUCCESS)
      o.status(dns_rdata_tofmttext(&rdata, dataorigin, rdataflags(style), width,
                                   style->split_width, linebreak, target));
    o.newline();
    if (o.result != UMO_R_SUCCESS) return o.result;
  }
  return o.result;
}

// Formats with `fn` into a growing scratch buffer until it fits, then appends the
// text to `target` (19 when the target cannot take it).
template <class F>
umo_result_t bounded(umo_buffer_t *target, F fn) {
  // The text goes directly into target. On failure used is wound back to this mark, so the caller
  // finds its earlier contents and no half-written record; current is moved only if it had passed
  // the mark.
  unsigned save = target->used;
  umo_result_t result = fn(target);
  if (result != UMO_R_SUCCESS) {
    target->used = save;
    if (target->current > save) target->current = save;
  }
  return result;
}

// --- Raw writing ------------------------------------------------------------------

struct RawNode {
  // One owner's record under construction: a 4-byte length, a 1-byte name length, the name, a
  // 2-byte rdataset count, then the rdatasets. nsets_at is the offset of that count, kept as an
  // offset because the vector may move while it grows. The length and count are written as zero
  // first and filled in by raw_flushnode.
  std::vector<unsigned char> buf;
  bool open = false;
  unsigned nsets = 0;
  size_t nsets_at = 0;
};

void put16(std::vector<unsigned char> *v, uint16_t x) {
  v->push_back(uint8_t(x >> 8));
  v->push_back(uint8_t(x));
}
void put32(std::vector<unsigned char> *v, uint32_t x) {
  put16(v, uint16_t(x >> 16));
  put16(v, uint16_t(x));
}

}  // namespace

struct dns_masterwriter {
  unsigned int magic;
  umo_mem_t *mctx;
  const dns_master_style_t *style;
  dns_masterformat_t format;
  FILE *stream;
  dns_masterrawheader_t header;
  bool started;
  bool finished;
  umo_result_t error;

  // Text.
  dns_fixedname_t originf;
  dns_name_t *origin;  // current $ORIGIN
  bool origin_written;
  dns_fixedname_t ownerf;
  dns_name_t *owner;  // owner of the previous rdataset
  bool owner_set;
  TextState st;
  bool ttl_directive;  // a $TTL line is in force (st.ttl)
  umo_buffer_t *text;

  // Raw.
  RawNode node;
};

namespace {

umo_result_t write_all(dns_masterwriter_t *w, const void *p, size_t n) {
  if (n == 0) return UMO_R_SUCCESS;
  if (fwrite(p, 1, n, w->stream) != n) {
    // A short write need not leave a useful errno, so a mapping to success is replaced by
    // UMO_R_IOERROR. The error is stored in the writer, which makes every later add and the finish
    // fail with it.
    w->error = umo_result_fromerrno(errno);
    if (w->error == UMO_R_SUCCESS) w->error = UMO_R_IOERROR;
  }
  return w->error;
}

umo_result_t raw_flushnode(dns_masterwriter_t *w) {
  RawNode *n = &w->node;
  if (!n->open) return UMO_R_SUCCESS;
  n->open = false;
  // A node whose rdatasets all turned out empty is dropped, so no record without contents reaches
  // the stream.
  if (n->nsets == 0) return UMO_R_SUCCESS;
  // The length field doesn't count itself. For an 11-byte name holding one rdataset with a single
  // 4-byte rdata, the buffer has 4+1+11+2 bytes of head and 12+2+4 of data, 36 in all, so 32 is
  // stored. Since the length of a real node is never zero, four zero bytes can serve as the end
  // mark.
  umo::put32(n->buf.data(), uint32_t(n->buf.size() - 4));
  umo::put16(n->buf.data() + n->nsets_at, uint16_t(n->nsets));
  return write_all(w, n->buf.data(), n->buf.size());
}

umo_result_t raw_header(dns_masterwriter_t *w) {
  unsigned char h[24];
  // Compatibility output stops after format, version 0 and dump time, 12 bytes. Otherwise flags,
  // source serial and last transfer time follow, for 24 bytes.
  bool compat = (w->header.flags & DNS_MASTERRAW_COMPAT) != 0;
  umo::put32(h, dns_masterformat_raw);
  umo::put32(h + 4, compat ? 0 : DNS_RAWFORMAT_VERSION);
  umo::put32(h + 8, w->header.dumptime);
  if (compat) return write_all(w, h, 12);
  umo::put32(h + 12, w->header.flags);
  umo::put32(h + 16, w->header.sourceserial);
  umo::put32(h + 20, w->header.lastxfrin);
  return write_all(w, h, 24);
}

umo_result_t raw_add(dns_masterwriter_t *w, const dns_name_t *owner, dns_rdataset_t *rds) {
  // Negative entries and questions have no records to store.
  if ((rds->attributes & (DNS_RDATASETATTR_NEGATIVE | DNS_RDATASETATTR_QUESTION)) != 0)
    return UMO_R_SUCCESS;
  RawNode *n = &w->node;
  // The comparison is case-sensitive, so the same name in different letter case starts a new node
  // and its spelling is preserved. Rdatasets of one owner must arrive next to each other to share
  // a node. The open test comes first because w->owner means nothing before the first node.
  if (!n->open || !dns_name_caseequal(owner, w->owner)) {
    umo_result_t result = raw_flushnode(w);
    if (result != UMO_R_SUCCESS) return result;
    RUNTIME_CHECK(dns_name_copy(owner, w->owner) == UMO_R_SUCCESS);
    w->owner_set = true;
    n->buf.clear();
    put32(&n->buf, 0);
    umo_region_t r;
    dns_name_toregion(owner, &r);
    n->buf.push_back(uint8_t(r.length));
    n->buf.insert(n->buf.end(), r.base, r.base + r.length);
    n->nsets_at = n->buf.size();
    put16(&n->buf, 0);
    n->nsets = 0;
    n->open = true;
  }
  // The count field has 16 bits. Running into this limit, or the one on rdatas below, may leave a
  // partial rdataset in the buffer; it never gets written, because dns_masterwriter_add records
  // the error and dns_masterwriter_finish then returns before flushing.
  if (n->nsets == 0xffff) return UMO_R_RANGE;
  size_t start = n->buf.size();
  put16(&n->buf, rds->rdclass);
  put16(&n->buf, rds->type);
  put16(&n->buf, rds->covers);
  put32(&n->buf, rds->ttl);
  size_t count_at = n->buf.size();
  put16(&n->buf, 0);
  unsigned count = 0;
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    if (count == 0xffff) return UMO_R_RANGE;
    put16(&n->buf, uint16_t(rdata.length));
    n->buf.insert(n->buf.end(), rdata.data, rdata.data + rdata.length);
    count++;
  }
  if (count == 0) {
    // An rdataset without rdata is cut off again, header included, and isn't counted.
    n->buf.resize(start);
    return UMO_R_SUCCESS;
  }
  umo::put16(n->buf.data() + count_at, uint16_t(count));
  n->nsets++;
  return UMO_R_SUCCESS;
}

// --- Text writing -----------------------------------------------------------------

// Formats into the writer's scratch buffer, doubling it until the text fits.
template <class F>
umo_result_t text_format(dns_masterwriter_t *w, F fn) {
  for (;;) {
    // Every attempt starts from an empty buffer, and nothing reaches the stream until one
    // succeeds, so a retry can't duplicate output. This is also why the callbacks can use 0 as the
    // start of their line.
    umo_buffer_clear(w->text);
    // A failed attempt may already have marked the owner, TTL or class as written. Without
    // restoring the saved state, the retry would leave those fields out of text that never got
    // written.
    TextState save = w->st;
    umo_result_t result = fn(w->text);
    if (result == UMO_R_SUCCESS) break;
    w->st = save;
    if (result != UMO_R_NOSPACE) return result;
    // The buffer starts at 16 KiB and can double twelve times, to 64 MiB; text that doesn't fit
    // then fails with UMO_R_NOSPACE. The enlarged buffer is kept for later rdatasets.
    if (w->text->length >= (64u << 20)) return UMO_R_NOSPACE;
    RUNTIME_CHECK(umo_buffer_reallocate(&w->text, w->text->length * 2) == UMO_R_SUCCESS);
  }
  umo_region_t r;
  umo_buffer_usedregion(w->text, &r);
  return write_all(w, r.base, r.length);
}

umo_result_t text_add(dns_masterwriter_t *w, const dns_name_t *owner, dns_rdataset_t *rds) {
  const dns_master_style_t *style = w->style;
  unsigned flags = style->flags;
  umo_result_t result;

  // Case-sensitive, as in raw_add: a change of letter case alone counts as a new owner and gets
  // written out.
  bool newowner = !w->owner_set || !dns_name_caseequal(owner, w->owner);
  if (newowner) {
    RUNTIME_CHECK(dns_name_copy(owner, w->owner) == UMO_R_SUCCESS);
    w->owner_set = true;
    w->st.owner_written = false;
  }

  // $ORIGIN: relative styles keep owners under the current origin.
  if ((flags & (DNS_STYLEFLAG_REL_OWNER | DNS_STYLEFLAG_REL_DATA)) != 0) {
    bool change = !dns_name_issubdomain(owner, w->origin);
    if (change) {
      unsigned labels = dns_name_countlabels(owner);
      dns_name_t parent;
      dns_name_init(&parent, nullptr);
      if (labels > 1)
        dns_name_getlabelsequence(owner, 1, labels - 1, &parent);
      else
        dns_name_clone(owner, &parent);
      RUNTIME_CHECK(dns_name_copy(&parent, w->origin) == UMO_R_SUCCESS);
    }
    // The first rdataset also needs the directive, even when its owner lies under the initial
    // origin, because a reader has to know what the relative names refer to.
    if (change || !w->origin_written) {
      w->origin_written = true;
      w->st.owner_written = false;  // the owner must be written again, relative to it
      result = text_format(w, [&](umo_buffer_t *b) {
        Out o{b, 0};
        o.puts("$ORIGIN ");
        o.status(dns_name_totext(w->origin, false, b));
        o.newline();
        return o.result;
      });
      if (result != UMO_R_SUCCESS) return result;
    }
    w->st.origin = w->origin;
  }

  // $TTL when the TTL changes.
  bool negative = (rds->attributes & DNS_RDATASETATTR_NEGATIVE) != 0;
  // Runs before the records so that they can omit a TTL equal to the directive's. Negative entries
  // are excluded: they are written as comments with their own TTL and mustn't change the default
  // for real records.
  if ((flags & DNS_STYLEFLAG_TTL) != 0 && (flags & DNS_STYLEFLAG_OMIT_TTL) != 0 &&
      (flags & (DNS_STYLEFLAG_EXPLICITTTL | DNS_STYLEFLAG_NO_TTL)) == 0 && !negative &&
      (!w->st.ttl_known || w->st.ttl != rds->ttl)) {
    result = text_format(w, [&](umo_buffer_t *b) {
      Out o{b, 0};
      o.puts("$TTL ");
      put_u32(&o, rds->ttl);
      if ((flags & (DNS_STYLEFLAG_COMMENT | DNS_STYLEFLAG_TTL_UNITS)) != 0)
        put_ttl_comment(&o, rds->ttl);
      o.newline();
      return o.result;
    });
    if (result != UMO_R_SUCCESS) return result;
    // Set only after the line has been written, since from here on rdataset_text relies on the
    // directive being in the output.
    w->st.ttl_known = true;
    w->st.ttl = rds->ttl;
  }

  return text_format(w, [&](umo_buffer_t *b) {
    return rdataset_text(owner, rds, style, &w->st, b);
  });
}

}  // namespace

// --- Styles ---------------------------------------------------------------------------

umo_result_t dns_master_stylecreate(dns_master_style_t **stylep, unsigned int flags,
                                    unsigned int ttl_column, unsigned int class_column,
                                    unsigned int type_column, unsigned int rdata_column,
                                    unsigned int line_length, unsigned int tab_width,
                                    unsigned int split_width, umo_mem_t *mctx) {
  REQUIRE(stylep != nullptr && *stylep == nullptr);
  REQUIRE(mctx != nullptr);
  dns_master_style_t *style = (dns_master_style_t *)umo_mem_get(mctx, sizeof(*style));
  *style = STYLE(flags, ttl_column, class_column, type_column, rdata_column, line_length,
                 tab_width, split_width);
  style->mctx = nullptr;
  // The style holds its own reference to the memory context, which keeps the context alive until
  // dns_master_styledestroy returns the memory to it.
  umo_mem_attach(mctx, &style->mctx);
  *stylep = style;
  return UMO_R_SUCCESS;
}

void dns_master_styledestroy(dns_master_style_t **stylep, umo_mem_t *mctx) {
  REQUIRE(stylep != nullptr && UMO_MAGIC_VALID(*stylep, DNS_MASTER_STYLE_MAGIC));
  dns_master_style_t *style = *stylep;
  *stylep = nullptr;
  REQUIRE(style->mctx != nullptr);  // the predefined styles are not destroyed
  style->magic = 0;
  // The context pointer is copied out first because style itself is released by the next call. The
  // memory goes back to the context the style was created from; the mctx argument is not used.
  umo_mem_t *owner = style->mctx;
  umo_mem_putanddetach(&owner, style, sizeof(*style));
  UMO_UNUSED(mctx);
}

unsigned int dns_master_styleflags(const dns_master_style_t *style) {
  REQUIRE(UMO_MAGIC_VALID(style, DNS_MASTER_STYLE_MAGIC));
  return style->flags;
}

// --- Stateless text -------------------------------------------------------------------

umo_result_t dns_master_rdatasettotext(const dns_name_t *owner, dns_rdataset_t *rds,
                                       const dns_master_style_t *style, umo_buffer_t *target) {
  REQUIRE(owner != nullptr && DNS_RDATASET_VALID(rds));
  REQUIRE(UMO_MAGIC_VALID(style, DNS_MASTER_STYLE_MAGIC));
  REQUIRE(UMO_BUFFER_VALID(target));
  return bounded(target, [&](umo_buffer_t *b) {
    TextState st;  // no $ORIGIN, no $TTL: absolute names, every TTL
    umo_result_t result = rdataset_text(owner, rds, style, &st, b);
    // The terminator is a convenience written past the used part and not counted in it, so further
    // text can be appended over it. With a completely full buffer it is left out and the call
    // still succeeds, so callers should rely on the used length.
    if (result == UMO_R_SUCCESS && umo_buffer_availablelength(b) > 0)
      *umo_buffer_used(b) = '\0';
    return result;
  });
}

umo_result_t dns_master_questiontotext(const dns_name_t *owner, dns_rdataset_t *rds,
                                       const dns_master_style_t *style, umo_buffer_t *target) {
  REQUIRE(owner != nullptr && DNS_RDATASET_VALID(rds));
  REQUIRE(UMO_MAGIC_VALID(style, DNS_MASTER_STYLE_MAGIC));
  REQUIRE(UMO_BUFFER_VALID(target));
  return bounded(target, [&](umo_buffer_t *b) {
    // A question has no TTL and no rdata, so only owner, class and type are written. The line
    // starts at b->used, not 0, because target may already hold text and columns are measured from
    // this line.
    Out o{b, b->used, style->tab_width};
    o.status(dns_name_totext(owner, false, b));
    if ((style->flags & DNS_STYLEFLAG_NO_CLASS) == 0) {
      indent(&o, style->class_column, style->tab_width);
      put_class(&o, rds->rdclass);
    }
    indent(&o, style->type_column, style->tab_width);
    put_type(&o, rds->type);
    o.newline();
    if (o.result == UMO_R_SUCCESS && umo_buffer_availablelength(b) > 0)
      *umo_buffer_used(b) = '\0';
    return o.result;
  });
}

// --- Record writer --------------------------------------------------------------------

umo_result_t dns_masterwriter_create(umo_mem_t *mctx, const dns_master_style_t *style,
                                     dns_masterformat_t format,
                                     const dns_masterrawheader_t *header,
                                     const dns_name_t *origin, FILE *stream,
                                     dns_masterwriter_t **writerp) {
  REQUIRE(mctx != nullptr && stream != nullptr);
  REQUIRE(writerp != nullptr && *writerp == nullptr);
  REQUIRE(format == dns_masterformat_text || format == dns_masterformat_raw);
  REQUIRE(format == dns_masterformat_raw || UMO_MAGIC_VALID(style, DNS_MASTER_STYLE_MAGIC));
  void *mem = umo_mem_get(mctx, sizeof(dns_masterwriter_t));
  // Placement new is needed because the writer contains a vector and members with initialisers.
  // The empty parentheses also zero the remaining members, so the flags start false and text stays
  // null for raw output.
  dns_masterwriter_t *w = new (mem) dns_masterwriter_t();
  w->magic = WRITER_MAGIC;
  umo_mem_attach(mctx, &w->mctx);
  // Raw output may come without a style, so the default stands in. Style and stream are borrowed:
  // both must outlive the writer, which neither frees the one nor closes the other.
  w->style = style != nullptr ? style : &dns_master_style_default;
  w->format = format;
  w->stream = stream;
  if (header != nullptr)
    w->header = *header;
  else
    dns_master_initrawheader(&w->header);
  // A zero dump time means "now". The caller's header isn't touched, as this works on the writer's
  // copy.
  if (w->header.dumptime == 0) w->header.dumptime = uint32_t(time(nullptr));
  w->origin = dns_fixedname_initname(&w->originf);
  RUNTIME_CHECK(dns_name_copy(origin != nullptr ? origin : dns_rootname, w->origin) == 0);
  w->owner = dns_fixedname_initname(&w->ownerf);
  w->error = UMO_R_SUCCESS;
  if (format == dns_masterformat_text)
    RUNTIME_CHECK(umo_buffer_allocate(mctx, &w->text, 16 * 1024) == UMO_R_SUCCESS);
  *writerp = w;
  return UMO_R_SUCCESS;
}

umo_result_t dns_masterwriter_add(dns_masterwriter_t *w, const dns_name_t *owner,
                                  dns_rdataset_t *rds) {
  REQUIRE(UMO_MAGIC_VALID(w, WRITER_MAGIC));
  REQUIRE(!w->finished);
  REQUIRE(owner != nullptr && dns_name_isabsolute(owner) && DNS_RDATASET_VALID(rds));
  // Errors are sticky. After a failure the output may end in the middle of something, so nothing
  // more is appended and the first error is returned again.
  if (w->error != UMO_R_SUCCESS) return w->error;
  umo_result_t result = UMO_R_SUCCESS;
  if (!w->started) {
    w->started = true;
    if (w->format == dns_masterformat_raw) result = raw_header(w);
  }
  if (result == UMO_R_SUCCESS)
    result = w->format == dns_masterformat_raw ? raw_add(w, owner, rds) : text_add(w, owner, rds);
  if (result != UMO_R_SUCCESS && w->error == UMO_R_SUCCESS) w->error = result;
  return result;
}

umo_result_t dns_masterwriter_finish(dns_masterwriter_t *w) {
  REQUIRE(UMO_MAGIC_VALID(w, WRITER_MAGIC));
  REQUIRE(!w->finished);
  w->finished = true;
  if (w->error != UMO_R_SUCCESS) return w->error;
  umo_result_t result = UMO_R_SUCCESS;
  if (w->format == dns_masterformat_raw) {
    // A dump without any rdataset still gets its header. With the end mark that makes 28 bytes, or
    // 16 in compatibility form.
    if (!w->started) {
      w->started = true;
      result = raw_header(w);
    }
    // The last node is still in memory, since raw_add writes a node only when the next owner
    // arrives. It has to go out before the end mark.
    if (result == UMO_R_SUCCESS) result = raw_flushnode(w);
    static const unsigned char endmark[4] = {0, 0, 0, 0};
    if (result == UMO_R_SUCCESS) result = write_all(w, endmark, sizeof(endmark));
  }
  // Buffered data may fail only when it is flushed, so success can't be reported before this. The
  // stream stays open for the caller.
  if (result == UMO_R_SUCCESS && fflush(w->stream) != 0) {
    result = umo_result_fromerrno(errno);
    if (result == UMO_R_SUCCESS) result = UMO_R_IOERROR;
  }
  if (result == UMO_R_SUCCESS && ferror(w->stream)) result = UMO_R_IOERROR;
  w->error = result;
  return result;
}

void dns_masterwriter_destroy(dns_masterwriter_t **writerp) {
  REQUIRE(writerp != nullptr && UMO_MAGIC_VALID(*writerp, WRITER_MAGIC));
  dns_masterwriter_t *w = *writerp;
  *writerp = nullptr;
  // The buffer exists only for text output. Destroying a writer that was never finished discards
  // its pending raw node without writing it.
  if (w->text != nullptr) umo_buffer_free(&w->text);
  w->magic = 0;
  umo_mem_t *mctx = w->mctx;
  // The destructor is called by hand to match the placement new and release the vector. The
  // context pointer was copied before this, as it is still needed to return the memory.
  w->~dns_masterwriter();
  umo_mem_putanddetach(&mctx, w, sizeof(dns_masterwriter_t));
}

umo_result_t dns_master_dumpsourcetostream(umo_mem_t *mctx, dns_master_recordsource_t source,
                                           void *arg, const dns_name_t *origin,
                                           const dns_master_style_t *style,
                                           dns_masterformat_t format,
                                           const dns_masterrawheader_t *header, FILE *stream) {
  REQUIRE(source != nullptr);
  dns_masterwriter_t *w = nullptr;
  umo_result_t result = dns_masterwriter_create(mctx, style, format, header, origin, stream, &w);
  if (result != UMO_R_SUCCESS) return result;
  for (;;) {
    const dns_name_t *owner = nullptr;
    dns_rdataset_t *rds = nullptr;
    result = source(arg, &owner, &rds);
    // UMO_R_NOMORE is the source's normal end. Any other failure, from the source or the writer,
    // skips the finish, so an aborted raw dump has no end mark.
    if (result == UMO_R_NOMORE) {
      result = UMO_R_SUCCESS;
      break;
    }
    if (result != UMO_R_SUCCESS) break;
    result = dns_masterwriter_add(w, owner, rds);
    if (result != UMO_R_SUCCESS) break;
  }
  if (result == UMO_R_SUCCESS) result = dns_masterwriter_finish(w);
  dns_masterwriter_destroy(&w);
  return result;
}

umo_result_t dns_master_dumpsource(umo_mem_t *mctx, dns_master_recordsource_t source, void *arg,
                                   const dns_name_t *origin, const dns_master_style_t *style,
                                   dns_masterformat_t format,
                                   const dns_masterrawheader_t *header, const char *filename) {
  REQUIRE(filename != nullptr);
  char tmpl[4096];
  // Output goes to a temporary file that takes the final name only once it is complete, so a
  // failed dump leaves an existing file of that name alone. The rename and the removal below both
  // use tmpl as the name of the opened file.
  umo_result_t result = umo_file_mktemplate(filename, tmpl, sizeof(tmpl));
  if (result != UMO_R_SUCCESS) return result;
  FILE *f = nullptr;
  result = format == dns_masterformat_text ? umo_file_openunique(tmpl, &f)
                                           : umo_file_bopenunique(tmpl, &f);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_master_dumpsourcetostream(mctx, source, arg, origin, style, format, header, f);
  // Closing can report a write error of its own and so must come before the rename. An earlier
  // error takes precedence over it.
  if (fclose(f) != 0 && result == UMO_R_SUCCESS) {
    result = umo_result_fromerrno(errno);
    if (result == UMO_R_SUCCESS) result = UMO_R_IOERROR;
  }
  if (result == UMO_R_SUCCESS) result = umo_file_rename(tmpl, filename);
  if (result != UMO_R_SUCCESS) (void)umo_file_remove(tmpl);
  return result;
}
