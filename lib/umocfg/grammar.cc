// The basic grammar types: numbers, sizes, words and strings, addresses and
// prefixes, socket addresses, keyword-introduced and optional values, the
// address-match list; and the printer that writes any tree back as canonical
// text.
//
// Printing goes by the type of the grammar position (a clause's type, a tuple
// field's type, a list's element type), not only by the object, because the
// grammar knows what the object does not: that a void object stands for "none"
// there, or that "port" must be written before a number.
#include <umocfg/cfg.h>
#include <umocfg/grammar.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <net/if.h>
#include <strings.h>

#include <umo/assertions.h>
#include <umo/net.h>
#include <umo/netaddr.h>
#include <umo/sockaddr.h>
#include <umo/string.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

// Reads configuration values from tokens into typed objects and writes them back as text. Each
// type is a constant table entry that joins a parse function, a print function and a parameter, so
// one function can serve several types. Parsers fetch or peek a token, check it and create the
// object; where a value can take several forms, the object carries the type of the form found.
// Printers go through a few primitives that hold a space back until more text follows. CHECK
// leaves the enclosing function with the first failing result, so it fits only functions that
// return umo_result_t.
#define CHECK(op)                               \
  do {                                          \
    umo_result_t check_r = (op);                \
    if (check_r != UMO_R_SUCCESS) return check_r; \
  } while (0)

const cfg_token_t *tok(cfg_parser_t *pctx) { return cfg_parser_token(pctx); }

// An unquoted word only. Numbers, booleans and addresses test for this, so "10" in quotes is not a
// number; is_text accepts both forms.
bool is_word(cfg_parser_t *pctx) { return tok(pctx)->type == cfg_token_string; }
bool is_text(cfg_parser_t *pctx) {
  return tok(pctx)->type == cfg_token_string || tok(pctx)->type == cfg_token_qstring;
}

bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Decimal digits into 64 bits; false on overflow.
bool digits64(const char *s, size_t n, uint64_t *vp) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) {
    // The unsigned conversion turns characters below '0' into huge values, so one comparison
    // rejects everything that is not a digit.
    unsigned d = unsigned(s[i] - '0');
    if (d > 9) return false;
    // Tests before multiplying, so v itself cannot wrap. With v = 1844674407370955161 a final
    // digit 5 passes and gives the 64-bit maximum, while a 6 makes the limit 1844674407370955160
    // and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *vp = v;
  // No digits at all is a failure too, although *vp is then set to 0.
  return n > 0;
}

// Reports what was expected near the current token, then puts that token back. The message comes
// first, while the token is still the current one. A token must have been fetched, not merely
// peeked, before this is called.
umo_result_t syntax_near(cfg_parser_t *pctx, const char *what) {
  cfg_parser_error(pctx, CFG_LOG_NEAR, "expected %s", what);
  cfg_ungettoken(pctx);
  return DNS_R_SYNTAX;
}

// A word of a NULL-terminated set, any case; NULL when none matches.
const char *match_word(const char *const *words, const char *text) {
  for (; *words != nullptr; words++)
    if (strcasecmp(*words, text) == 0) return *words;
  return nullptr;
}

// Builds the choice shown in error messages, such as default|unlimited.
std::string joined(const char *const *words) {
  std::string s;
  for (; *words != nullptr; words++) {
    if (!s.empty()) s += '|';
    s += *words;
  }
  return s;
}

// --- Printing of the basic representations ---------------------------------------------

void print_void(cfg_printer_t *, const cfg_type_t *, const cfg_obj_t *) {}

// The spelling in the input is not kept: true and 1 also print as yes.
void print_boolean(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, obj->value.boolean ? "yes" : "no");
}

void print_uint32(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_uint(pctx, obj->value.uint32);
}

// Written in octal with a leading 0, so 493 prints as 0755. Zero is treated apart because the
// format would give "00". The longest value has 11 octal digits, which fits with the prefix and
// the NUL.
void print_cuint32(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0%o", obj->value.uint32);
  cfg_print_cstr(pctx, obj->value.uint32 == 0 ? "0" : buf);
}

void print_uint64(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_uint(pctx, obj->value.uint64);
}

void print_qstring(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_quoted(pctx, obj->value.string.base, obj->value.string.length);
}

void print_ustring(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_chars(pctx, obj->value.string.base, (int)obj->value.string.length);
}

// With the flag set, the mask has a fixed width, so the output does not show the length of the
// secret either.
void print_sstring(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  if ((pctx->flags & CFG_PRINTER_XKEY) != 0) cfg_print_cstr(pctx, "\"????????\"");
  else cfg_print_quoted(pctx, obj->value.string.base, obj->value.string.length);
}

// For types whose parser returns objects of other types, such as a size that may be a word or a
// number. Such a type must not become the type of an object itself, or this function would call
// itself without end.
void print_byobj(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_obj(pctx, obj);
}

void print_percentage(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%u%%", obj->value.uint32);
  cfg_print_cstr(pctx, buf);
}

// The value is held in hundredths: 150 prints as 1.50 and 5 as 0.05.
void print_fixedpoint(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%u.%02u", obj->value.uint32 / 100, obj->value.uint32 % 100);
  cfg_print_cstr(pctx, buf);
}

}  // namespace

// --- Printer primitives ------------------------------------------------------------------

void cfg_print_chars(cfg_printer_t *pctx, const char *text, int len) {
  // Empty text leaves a pending space pending, so a value that prints nothing does not cause a
  // stray blank.
  if (len <= 0) return;
  if (pctx->pendingspace) {
    pctx->f(pctx->closure, " ", 1);
    pctx->pendingspace = false;
  }
  pctx->f(pctx->closure, text, len);
}

void cfg_print_cstr(cfg_printer_t *pctx, const char *s) { cfg_print_chars(pctx, s, (int)strlen(s)); }

// Only notes that a space is due. Asking twice still gives one space, and punctuation or a newline
// cancels it.
void cfg_print_space(cfg_printer_t *pctx) { pctx->pendingspace = true; }

// Drops the pending space so that ";" sits right against the text before it.
void cfg_print_punct(cfg_printer_t *pctx, const char *s) {
  pctx->pendingspace = false;
  cfg_print_cstr(pctx, s);
}

// In one-line mode the break becomes a single blank and the indentation is left out. Otherwise one
// tab is written per indent level, so the level has to be changed before this call.
void cfg_print_newline(cfg_printer_t *pctx) {
  pctx->pendingspace = false;
  if ((pctx->flags & CFG_PRINTER_ONELINE) != 0) {
    pctx->f(pctx->closure, " ", 1);
    return;
  }
  pctx->f(pctx->closure, "\n", 1);
  for (int i = 0; i < pctx->indent; i++) pctx->f(pctx->closure, "\t", 1);
}

void cfg_print_quoted(cfg_printer_t *pctx, const char *text, unsigned int len) {
  // The opening quote goes through cfg_print_chars so that a pending space comes out before it;
  // the rest can then be written directly.
  cfg_print_chars(pctx, "\"", 1);
  pctx->f(pctx->closure, text, (int)len);
  pctx->f(pctx->closure, "\"", 1);
}

void cfg_print_uint(cfg_printer_t *pctx, uint64_t value) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%llu", (unsigned long long)value);
  cfg_print_cstr(pctx, buf);
}

void cfg_print_netaddr(cfg_printer_t *pctx, const umo_netaddr_t *na) {
  char buf[UMO_NETADDR_FORMATSIZE];
  umo_netaddr_format(na, buf, sizeof(buf));
  cfg_print_cstr(pctx, buf);
}

// Prints by the object's own type, for callers that have no grammar position to go by.
void cfg_print_obj(cfg_printer_t *pctx, const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->print != nullptr);
  obj->type->print(pctx, obj->type, obj);
}

void cfg_print_value(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj) {
  REQUIRE(type != nullptr && obj != nullptr);
  // A value left out prints as nothing, unless the type has a word for it.
  if (obj->type->rep == cfg_rep_void && (type->flags & CFG_TYPEFLAG_VOIDWORD) == 0) return;
  // The position's printer comes before the object's own. This is how an optional port gets its
  // keyword back: the object is a plain integer and knows nothing of "port".
  if (type->print != nullptr) type->print(pctx, type, obj);
  else cfg_print_obj(pctx, obj);
}

void cfg_printx(const cfg_obj_t *obj, unsigned int flags, cfg_outputfunc_t f, void *closure) {
  REQUIRE(obj != nullptr && f != nullptr);
  cfg_printer_t pctx;
  pctx.f = f;
  pctx.closure = closure;
  pctx.flags = flags;
  pctx.indent = 0;
  pctx.pendingspace = false;
  cfg_print_obj(&pctx, obj);
}

void cfg_print(const cfg_obj_t *obj, cfg_outputfunc_t f, void *closure) {
  cfg_printx(obj, 0, f, closure);
}

// --- Structural printers ---------------------------------------------------------------------

namespace {

// The space after the name is only pending, so a clause whose value prints nothing comes out as
// "name;" with no blank before the semicolon.
void print_clause(cfg_printer_t *pctx, const cfg_clausedef_t *clause, const cfg_obj_t *value) {
  cfg_print_cstr(pctx, clause->name);
  cfg_print_space(pctx);
  cfg_print_value(pctx, clause->type, value);
  cfg_print_punct(pctx, ";");
}

// Calls fn(clause, value) for every value of the map in grammar order.
template <class F> void each_clause(const cfg_obj_t *obj, F fn) {
  const cfg_mapdef_t *def = static_cast<const cfg_mapdef_t *>(obj->type->of);
  // The index runs on across all clause sets, in step with the values array: sets of 3 and 2
  // clauses use slots 0 to 2 and 3 to 4. It has to advance for absent clauses too, which the loop
  // header does even after continue.
  unsigned int index = 0;
  for (const cfg_clausedef_t *const *set = def->clausesets; *set != nullptr; set++) {
    for (const cfg_clausedef_t *c = *set; c->name != nullptr; c++, index++) {
      const cfg_obj_t *v = obj->value.map.values[index];
      if (v == nullptr) continue;
      // A clause that may be repeated keeps its values in a list object; fn gets them one at a
      // time, so each prints as a statement of its own.
      if ((c->flags & CFG_CLAUSEFLAG_MULTI) != 0) {
        for (const cfg_listelt_t *e = v->value.list.head; e != nullptr; e = e->next) fn(c, e->obj);
      } else {
        fn(c, v);
      }
    }
  }
}

}  // namespace

// The body without braces. The newline follows each clause here, whereas cfg_print_map puts it
// before each one, after the opening brace.
void cfg_print_mapbody(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  each_clause(obj, [pctx](const cfg_clausedef_t *c, const cfg_obj_t *v) {
    print_clause(pctx, c, v);
    cfg_print_newline(pctx);
  });
}

void cfg_print_map(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  const cfg_mapdef_t *def = static_cast<const cfg_mapdef_t *>(obj->type->of);
  // Both checks are needed: the map type may take no name, or this map may have been given none.
  if (def->nametype != nullptr && obj->value.map.name != nullptr) {
    cfg_print_value(pctx, def->nametype, obj->value.map.name);
    cfg_print_space(pctx);
  }
  if (cfg_map_count(obj) == 0) {
    cfg_print_cstr(pctx, "{ }");
    return;
  }
  cfg_print_cstr(pctx, "{");
  // Raised before the first newline and lowered before the last, so the clauses are indented one
  // level deeper than the closing brace.
  pctx->indent++;
  each_clause(obj, [pctx](const cfg_clausedef_t *c, const cfg_obj_t *v) {
    cfg_print_newline(pctx);
    print_clause(pctx, c, v);
  });
  pctx->indent--;
  cfg_print_newline(pctx);
  cfg_print_punct(pctx, "}");
}

void cfg_print_tuple(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  const cfg_tuplefielddef_t *fields = static_cast<const cfg_tuplefielddef_t *>(obj->type->of);
  for (unsigned int i = 0; fields[i].name != nullptr; i++) {
    // A field that prints nothing leaves the space pending, so values a and c around an omitted
    // field come out as "a c" with one blank.
    if (i > 0) cfg_print_space(pctx);
    cfg_print_value(pctx, fields[i].type, obj->value.tuple[i]);
  }
}

void cfg_print_bracketed_list(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj) {
  // The element type of the grammar position; without one (a list printed on
  // its own) each element prints as its own type.
  const cfg_type_t *elttype = static_cast<const cfg_type_t *>(type->of);
  if (obj->value.list.head == nullptr) {
    cfg_print_cstr(pctx, "{ }");
    return;
  }
  // A block puts each element on its own line. One-line mode overrides the type's wish and gives
  // the inline form, { a; b; }.
  bool block = (type->flags & CFG_TYPEFLAG_BLOCK) != 0 && (pctx->flags & CFG_PRINTER_ONELINE) == 0;
  cfg_print_cstr(pctx, "{");
  if (block) pctx->indent++;
  for (const cfg_listelt_t *e = obj->value.list.head; e != nullptr; e = e->next) {
    if (block) cfg_print_newline(pctx);
    else cfg_print_space(pctx);
    if (elttype != nullptr) cfg_print_value(pctx, elttype, e->obj);
    else cfg_print_obj(pctx, e->obj);
    cfg_print_punct(pctx, ";");
  }
  if (block) {
    pctx->indent--;
    cfg_print_newline(pctx);
    cfg_print_punct(pctx, "}");
  } else {
    // Gives the blank before the closing brace; cfg_print_punct would have dropped it.
    cfg_print_space(pctx);
    cfg_print_cstr(pctx, "}");
  }
}

void cfg_print_keyvalue(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj) {
  // An absent optional value must not leave its keyword behind.
  if (obj->type->rep == cfg_rep_void) return;
  const cfg_keyworddef_t *kw = static_cast<const cfg_keyworddef_t *>(type->of);
  cfg_print_cstr(pctx, kw->keyword);
  cfg_print_space(pctx);
  cfg_print_value(pctx, kw->type, obj);
}

// --- Simple values ------------------------------------------------------------------------------

namespace {

// Takes no token, so it fits positions where nothing is written.
umo_result_t parse_void(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  return cfg_create_obj(pctx, &cfg_type_void, ret);
}

// Words are compared in any case and must be unquoted. The object gets the caller's type, so other
// types can share this parser.
umo_result_t parse_boolean(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  bool value;
  const char *t = tok(pctx)->text;
  if (!is_word(pctx)) return syntax_near(pctx, "boolean");
  if (strcasecmp(t, "yes") == 0 || strcasecmp(t, "true") == 0 || strcmp(t, "1") == 0) value = true;
  else if (strcasecmp(t, "no") == 0 || strcasecmp(t, "false") == 0 || strcmp(t, "0") == 0)
    value = false;
  else return syntax_near(pctx, "boolean");
  CHECK(cfg_create_obj(pctx, type, ret));
  (*ret)->value.boolean = value ? UMO_TRUE : UMO_FALSE;
  return UMO_R_SUCCESS;
}

umo_result_t parse_uint32_base(cfg_parser_t *pctx, const cfg_type_t *type, int base,
                               cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  uint32_t v = 0;
  // A token that is not a plain word is turned into an ordinary failure without being converted,
  // and so ends as "expected integer".
  umo_result_t r = is_word(pctx) ? umo_parse_uint32(&v, tok(pctx)->text, base) : UMO_R_FAILURE;
  // The right kind of token with too large a value gets its own message. Unlike in syntax_near,
  // the token stays consumed.
  if (r == UMO_R_RANGE) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "integer out of range");
    return DNS_R_SYNTAX;
  }
  if (r != UMO_R_SUCCESS) return syntax_near(pctx, "integer");
  CHECK(cfg_create_obj(pctx, type, ret));
  (*ret)->value.uint32 = v;
  return UMO_R_SUCCESS;
}

umo_result_t parse_uint32(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  return parse_uint32_base(pctx, type, 10, ret);
}

// Base 0 leaves the choice of base to umo_parse_uint32; print_cuint32 writes the value back in
// octal.
umo_result_t parse_cuint32(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  return parse_uint32_base(pctx, type, 0, ret);
}

umo_result_t parse_uint64(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  uint64_t v = 0;
  // With non-digits ruled out here, a failure of digits64 below can only mean overflow.
  if (!is_word(pctx) || !all_digits(tok(pctx)->text)) return syntax_near(pctx, "integer");
  if (!digits64(tok(pctx)->text, tok(pctx)->length, &v)) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "integer out of range");
    return DNS_R_SYNTAX;
  }
  CHECK(cfg_create_obj(pctx, type, ret));
  (*ret)->value.uint64 = v;
  return UMO_R_SUCCESS;
}

// Reads digits with at most one unit letter in either case. 16M has two digits and the unit
// 1048576, giving 16777216. The letter is not kept, so the value prints as the full number of
// bytes.
umo_result_t parse_sizeval(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  if (!is_word(pctx)) return syntax_near(pctx, "size");
  const char *t = tok(pctx)->text;
  size_t n = tok(pctx)->length, digits = 0;
  while (digits < n && t[digits] >= '0' && t[digits] <= '9') digits++;
  uint64_t v = 0, unit = 1;
  if (digits == 0 || n - digits > 1) return syntax_near(pctx, "size");
  if (n - digits == 1) {
    switch (t[digits]) {
      case 'k': case 'K': unit = 1024ULL; break;
      case 'm': case 'M': unit = 1024ULL * 1024; break;
      case 'g': case 'G': unit = 1024ULL * 1024 * 1024; break;
      default: return syntax_near(pctx, "size");
    }
  }
  // The division tests the product without forming it. For G the limit is 17179869183, so
  // 17179869184G, which would be exactly 2 to the power 64, is refused.
  if (!digits64(t, digits, &v) || v > UINT64_MAX / unit) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "size out of range");
    return DNS_R_SYNTAX;
  }
  CHECK(cfg_create_obj(pctx, &cfg_type_sizeval, ret));
  (*ret)->value.uint64 = v * unit;
  (void)type;
  return UMO_R_SUCCESS;
}

umo_result_t parse_percentage(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  const char *t = tok(pctx)->text;
  size_t n = tok(pctx)->length;
  uint64_t v = 0;
  // The length is tested before t[n - 1] is read, and two characters are the least that can hold a
  // digit and the sign. There is no upper limit of 100: 150% gives 150.
  if (!is_word(pctx) || n < 2 || t[n - 1] != '%' || !digits64(t, n - 1, &v))
    return syntax_near(pctx, "percentage");
  if (v > UINT32_MAX) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "percentage out of range");
    return DNS_R_SYNTAX;
  }
  CHECK(cfg_create_obj(pctx, type, ret));
  (*ret)->value.uint32 = (uint32_t)v;
  return UMO_R_SUCCESS;
}

// Reads a number with up to two decimals as hundredths: "2" gives 200, "1.5" gives 150 and "1.05"
// gives 105. Both "1." and ".5" are refused, since a point needs digits on both sides.
umo_result_t parse_fixedpoint(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  const char *t = tok(pctx)->text;
  size_t n = tok(pctx)->length, whole = 0;
  while (whole < n && t[whole] >= '0' && t[whole] <= '9') whole++;
  size_t frac = 0;
  // Five whole digits keep the result far inside 32 bits: the largest, 99999.99, becomes 9999999.
  // The conversions below therefore cannot overflow, and their results are ignored.
  bool ok = is_word(pctx) && whole > 0 && whole <= 5;
  if (ok && whole < n) {
    ok = t[whole] == '.';
    for (size_t i = whole + 1; ok && i < n; i++, frac++) ok = t[i] >= '0' && t[i] <= '9';
    ok = ok && frac >= 1 && frac <= 2;
  }
  if (!ok) return syntax_near(pctx, "fixed-point number");
  uint64_t w = 0, f = 0;
  (void)digits64(t, whole, &w);
  if (frac > 0) (void)digits64(t + whole + 1, frac, &f);
  // A single decimal counts tenths, so the 5 in "1.5" has to become 50 hundredths.
  if (frac == 1) f *= 10;
  CHECK(cfg_create_obj(pctx, type, ret));
  (*ret)->value.uint32 = (uint32_t)(w * 100 + f);
  return UMO_R_SUCCESS;
}

// Reads a plain number as seconds, or a run of number and unit pairs. 1h30m adds 1 * 3600 and 30 *
// 60 and gives 5400. The result is kept and printed in seconds, whatever form was read.
umo_result_t parse_duration(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  const char *t = tok(pctx)->text;
  size_t n = tok(pctx)->length, i = 0;
  uint64_t total = 0;
  bool ok = is_word(pctx) && n > 0;
  if (ok && all_digits(t)) {
    ok = digits64(t, n, &total);
  } else {
    // Units in decreasing order, each at most once: 1w2d3h4m5s.
    const char *units = "wdhms";
    const uint64_t secs[] = {604800, 86400, 3600, 60, 1};
    size_t next = 0;
    while (ok && i < n) {
      size_t start = i;
      while (i < n && t[i] >= '0' && t[i] <= '9') i++;
      uint64_t v = 0;
      // A pair needs at least one digit and a character after it, so "h" and the trailing 5 in
      // "1h5" both fail.
      ok = i > start && i < n && digits64(t + start, i - start, &v);
      if (!ok) break;
      // Setting this bit turns an upper-case letter into lower case, so 1H reads like 1h.
      char u = char(t[i] | 0x20);
      // The search starts behind the last unit used, which enforces the order. After "30m" only
      // "s" is left, so 30m1h fails at the h.
      const char *p = strchr(units + next, u);
      ok = u != '\0' && p != nullptr;
      if (!ok) break;
      size_t idx = size_t(p - units);
      // Checks the product and the sum in one step, before either is computed. The tighter 32-bit
      // limit is applied to the total after the loop.
      if (v > (UINT64_MAX - total) / secs[idx]) ok = false;
      else total += v * secs[idx];
      next = idx + 1;
      i++;
    }
  }
  if (!ok) return syntax_near(pctx, "duration");
  if (total > UINT32_MAX) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "duration out of range");
    return DNS_R_SYNTAX;
  }
  CHECK(cfg_create_obj(pctx, type, ret));
  (*ret)->value.uint32 = (uint32_t)total;
  return UMO_R_SUCCESS;
}

umo_result_t parse_qstring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  if (tok(pctx)->type != cfg_token_qstring) return syntax_near(pctx, "quoted string");
  return cfg_create_string(pctx, type, tok(pctx)->text, tok(pctx)->length, ret);
}

umo_result_t parse_astring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  if (!is_text(pctx)) return syntax_near(pctx, "string");
  return cfg_create_string(pctx, type, tok(pctx)->text, tok(pctx)->length, ret);
}

umo_result_t parse_ustring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  if (!is_word(pctx)) return syntax_near(pctx, "unquoted string");
  return cfg_create_string(pctx, type, tok(pctx)->text, tok(pctx)->length, ret);
}

// The word none becomes a void object. Any other token is put back, because parse_qstring fetches
// its token itself.
umo_result_t parse_qstringornone(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  if (cfg_lookingat_word(pctx, "none")) return cfg_create_obj(pctx, &cfg_type_void, ret);
  cfg_ungettoken(pctx);
  return parse_qstring(pctx, &cfg_type_qstring, ret);
}

// Needs CFG_TYPEFLAG_VOIDWORD on the type: without it cfg_print_value returns before this is
// called for a void object.
void print_qstringornone(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  if (obj->type->rep == cfg_rep_void) cfg_print_cstr(pctx, "none");
  else print_qstring(pctx, nullptr, obj);
}

// The name is converted only to see that it is well formed. What is stored is the text as it was
// written, so printing gives back the user's spelling.
umo_result_t parse_dnsname(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  if (!is_text(pctx)) return syntax_near(pctx, "domain name");
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_init(&fixed);
  umo_buffer_t b;
  umo_buffer_init(&b, (void *)tok(pctx)->text, tok(pctx)->length);
  // Marks the bytes as used; umo_buffer_init alone describes a buffer with no content yet.
  umo_buffer_add(&b, tok(pctx)->length);
  umo_result_t r = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (r != UMO_R_SUCCESS) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "not a valid domain name (%s)", umo_result_totext(r));
    return DNS_R_SYNTAX;
  }
  return cfg_create_string(pctx, type, tok(pctx)->text, tok(pctx)->length, ret);
}

}  // namespace

umo_result_t cfg_parse_enum(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const char *const *words = static_cast<const char *const *>(type->of);
  CHECK(cfg_gettoken(pctx));
  const char *w = is_text(pctx) ? match_word(words, tok(pctx)->text) : nullptr;
  if (w == nullptr) return syntax_near(pctx, joined(words).c_str());
  // Stores the spelling of the table, not that of the input, so later code may compare without
  // regard to case differences in the configuration.
  return cfg_create_string(pctx, type, w, (unsigned int)strlen(w), ret);
}

namespace {

// The words that stand beside booleans, sizes and the like.
const cfg_type_t cfg_type_word = {"keyword", parse_ustring, print_ustring, cfg_rep_string,
                                  nullptr, CFG_TYPEFLAG_KEYWORD};

// The object gets the keyword type instead of the caller's, so it prints without quotes and can be
// told from a boolean or a number in the same position.
umo_result_t make_word(cfg_parser_t *pctx, const char *w, cfg_obj_t **ret) {
  return cfg_create_string(pctx, &cfg_type_word, w, (unsigned int)strlen(w), ret);
}

}  // namespace

umo_result_t cfg_parse_boolean_or_enum(cfg_parser_t *pctx, const cfg_type_t *type,
                                       cfg_obj_t **ret) {
  const char *const *words = static_cast<const char *const *>(type->of);
  CHECK(cfg_gettoken(pctx));
  // The type's own words are tried before the boolean spellings, so a word listed in both would be
  // taken as a keyword.
  const char *w = is_word(pctx) ? match_word(words, tok(pctx)->text) : nullptr;
  if (w != nullptr) return make_word(pctx, w, ret);
  const char *t = tok(pctx)->text;
  // The same spellings as in parse_boolean. One that is added there alone would be refused here
  // before parse_boolean sees it.
  if (is_word(pctx) && (strcasecmp(t, "yes") == 0 || strcasecmp(t, "true") == 0 ||
                        strcasecmp(t, "no") == 0 || strcasecmp(t, "false") == 0 ||
                        strcmp(t, "1") == 0 || strcmp(t, "0") == 0)) {
    // Put back because parse_boolean fetches the token again.
    cfg_ungettoken(pctx);
    return parse_boolean(pctx, &cfg_type_boolean, ret);
  }
  return syntax_near(pctx, ("boolean or " + joined(words)).c_str());
}

umo_result_t cfg_parse_enum_or_size(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const char *const *words = static_cast<const char *const *>(type->of);
  CHECK(cfg_gettoken(pctx));
  const char *w = is_word(pctx) ? match_word(words, tok(pctx)->text) : nullptr;
  if (w != nullptr) return make_word(pctx, w, ret);
  // The first digit is enough to choose the size branch; parse_sizeval checks the rest, so "12x"
  // fails there with its own message.
  if (is_word(pctx) && tok(pctx)->text[0] >= '0' && tok(pctx)->text[0] <= '9') {
    cfg_ungettoken(pctx);
    return parse_sizeval(pctx, &cfg_type_sizeval, ret);
  }
  return syntax_near(pctx, ("size or " + joined(words)).c_str());
}

// The object returned is that of the value alone. The keyword is not stored, and
// cfg_print_keyvalue writes it again from the type.
umo_result_t cfg_parse_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const cfg_keyworddef_t *kw = static_cast<const cfg_keyworddef_t *>(type->of);
  CHECK(cfg_gettoken(pctx));
  if (!cfg_lookingat_word(pctx, kw->keyword)) {
    std::string what = std::string("'") + kw->keyword + "'";
    return syntax_near(pctx, what.c_str());
  }
  return cfg_parse_obj(pctx, kw->type, ret);
}

umo_result_t cfg_parse_optional_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type,
                                         cfg_obj_t **ret) {
  const cfg_keyworddef_t *kw = static_cast<const cfg_keyworddef_t *>(type->of);
  // Peeks first, so that when the keyword is missing the token stays for whatever comes next in
  // the grammar.
  CHECK(cfg_peektoken(pctx));
  if (!cfg_lookingat_word(pctx, kw->keyword)) return cfg_create_obj(pctx, &cfg_type_void, ret);
  CHECK(cfg_gettoken(pctx));
  return cfg_parse_obj(pctx, kw->type, ret);
}

namespace {

umo_result_t parse_optional_class(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  // Any unquoted word here is taken as the class, so the grammar must not allow another bare word
  // to follow an omitted class.
  if (is_word(pctx)) return parse_ustring(pctx, &cfg_type_ustring, ret);
  return cfg_create_obj(pctx, &cfg_type_void, ret);
}

umo_result_t parse_optional_uint32(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  // The digit test keeps a word such as "10s" for the next position and yields a void object
  // instead of an error.
  if (is_word(pctx) && all_digits(tok(pctx)->text)) return parse_uint32(pctx, &cfg_type_uint32, ret);
  return cfg_create_obj(pctx, &cfg_type_void, ret);
}

// The NULL at the end stops both match_word and joined; the order is the one shown in the error
// message.
const char *const size_words[] = {"default", "unlimited", nullptr};
const char *const sizenodefault_words[] = {"unlimited", nullptr};

}  // namespace

// The entries are positional: name, parser, printer, representation, parameter, flags. What the
// parameter points to depends on the functions beside it: a word list, a keyword definition, an
// element type, tuple fields or address flags. A wrong pairing would not be caught by the compiler
// if the parameter is an untyped pointer.
const cfg_type_t cfg_type_void = {"void", parse_void, print_void, cfg_rep_void, nullptr, 0};
const cfg_type_t cfg_type_boolean = {"boolean", parse_boolean, print_boolean, cfg_rep_boolean,
                                     nullptr, 0};
const cfg_type_t cfg_type_uint32 = {"integer", parse_uint32, print_uint32, cfg_rep_uint32,
                                    nullptr, 0};
const cfg_type_t cfg_type_cuint32 = {"integer", parse_cuint32, print_cuint32, cfg_rep_uint32,
                                     nullptr, 0};
const cfg_type_t cfg_type_uint64 = {"integer", parse_uint64, print_uint64, cfg_rep_uint64,
                                    nullptr, 0};
const cfg_type_t cfg_type_sizeval = {"size", parse_sizeval, print_uint64, cfg_rep_uint64,
                                     nullptr, 0};
// The representation names the numeric form, but the object may also be a keyword such as
// unlimited. Look at the object's own type before reading a number from it.
const cfg_type_t cfg_type_size = {"size", cfg_parse_enum_or_size, print_byobj, cfg_rep_uint64,
                                  size_words, 0};
const cfg_type_t cfg_type_sizenodefault = {"size", cfg_parse_enum_or_size, print_byobj,
                                           cfg_rep_uint64, sizenodefault_words, 0};
const cfg_type_t cfg_type_percentage = {"percentage", parse_percentage, print_percentage,
                                        cfg_rep_percentage, nullptr, 0};
const cfg_type_t cfg_type_fixedpoint = {"fixed-point number", parse_fixedpoint, print_fixedpoint,
                                        cfg_rep_fixedpoint, nullptr, 0};
const cfg_type_t cfg_type_duration = {"duration", parse_duration, print_uint32,
                                      cfg_rep_duration, nullptr, 0};
const cfg_type_t cfg_type_qstring = {"quoted string", parse_qstring, print_qstring,
                                     cfg_rep_string, nullptr, 0};
// Accepts a bare word but prints it in quotes, so the written form can differ from the input.
const cfg_type_t cfg_type_astring = {"string", parse_astring, print_qstring, cfg_rep_string,
                                     nullptr, 0};
const cfg_type_t cfg_type_ustring = {"unquoted string", parse_ustring, print_ustring,
                                     cfg_rep_string, nullptr, 0};
// Parsed like an ordinary string; the printer and the flag are what set it apart.
const cfg_type_t cfg_type_sstring = {"secret", parse_astring, print_sstring, cfg_rep_string,
                                     nullptr, CFG_TYPEFLAG_SECRET};
// The flag marks void as a value with a word of its own, so "none" is printed where other types
// print nothing.
const cfg_type_t cfg_type_qstringornone = {"quoted string or none", parse_qstringornone,
                                           print_qstringornone, cfg_rep_string, nullptr,
                                           CFG_TYPEFLAG_VOIDWORD};
const cfg_type_t cfg_type_dnsname = {"domain name", parse_dnsname, print_qstring,
                                     cfg_rep_string, nullptr, 0};
const cfg_type_t cfg_type_optional_class = {"class", parse_optional_class, print_byobj,
                                            cfg_rep_string, nullptr, 0};
const cfg_type_t cfg_type_optional_uint32 = {"integer", parse_optional_uint32, print_byobj,
                                             cfg_rep_uint32, nullptr, 0};
static const cfg_keyworddef_t port_kw = {"port", &cfg_type_uint32};
const cfg_type_t cfg_type_optional_port = {"port", cfg_parse_optional_keyvalue,
                                           cfg_print_keyvalue, cfg_rep_uint32, &port_kw, 0};
const cfg_type_t cfg_type_bracketed_astring_list = {
    "string list", cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_rep_list,
    &cfg_type_astring, 0};

// --- Addresses --------------------------------------------------------------------------------

namespace {

// The current token's text as an address, without messages.
bool text_to_netaddr(const char *text, unsigned int flags, umo_netaddr_t *na, bool *shortp) {
  *shortp = false;
  // "*" gives the any address. When both families are allowed it is the IPv4 one.
  if ((flags & CFG_ADDR_WILDOK) != 0 && strcmp(text, "*") == 0) {
    if ((flags & CFG_ADDR_V4OK) != 0) umo_netaddr_any(na);
    else umo_netaddr_any6(na);
    return true;
  }
  // A colon decides for IPv6; text without one is tried as IPv4 only.
  if (strchr(text, ':') != nullptr) {
    if ((flags & CFG_ADDR_V6OK) == 0) return false;
    char buf[64];
    const char *pct = strchr(text, '%');
    size_t alen = pct != nullptr ? size_t(pct - text) : strlen(text);
    // Leaves room for the NUL. The address is copied without its %zone part, because that part is
    // handled separately below.
    if (alen >= sizeof(buf)) return false;
    memcpy(buf, text, alen);
    buf[alen] = '\0';
    struct in6_addr in6;
    if (umo_net_pton(AF_INET6, buf, &in6) != 1) return false;
    umo_netaddr_fromin6(na, &in6);
    if (pct != nullptr) {
      if ((flags & CFG_ADDR_SCOPEOK) == 0 || pct[1] == '\0') return false;
      uint32_t zone = 0;
      // A zone of digits is used as the index itself. Any other is taken as an interface name and
      // looked up on this machine, so fe80::1%eth0 is an address only where eth0 exists.
      if (all_digits(pct + 1)) {
        if (umo_parse_uint32(&zone, pct + 1, 10) != UMO_R_SUCCESS) return false;
      } else {
        zone = if_nametoindex(pct + 1);
        if (zone == 0) return false;
      }
      umo_netaddr_setzone(na, zone);
    }
    return true;
  }
  if ((flags & CFG_ADDR_V4OK) == 0) return false;
  struct in_addr in4;
  if (umo_net_pton(AF_INET, text, &in4) == 1) {
    umo_netaddr_fromin(na, &in4);
    return true;
  }
  // Reached only when the text is not a full dotted address, so the loop below deals with the
  // short forms alone.
  if ((flags & CFG_ADDR_V4PREFIXOK) == 0) return false;
  // 1 to 3 decimal octets: "10", "172.16", "192.0.2".
  unsigned char bytes[4] = {0, 0, 0, 0};
  unsigned int n = 0;
  const char *p = text;
  for (;;) {
    // A fourth octet is refused, and so is a missing one: "10." ends in front of the NUL and fails
    // here. For "172.16" the loop stops with 172 and 16 stored and the other two bytes still 0.
    if (n == 3 || *p < '0' || *p > '9') return false;
    unsigned int v = 0, digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + unsigned(*p++ - '0');
      // Checked after every digit, so v stays small however long the text is.
      if (++digits > 3 || v > 255) return false;
    }
    bytes[n++] = (unsigned char)v;
    if (*p == '\0') break;
    if (*p++ != '.') return false;
  }
  memcpy(&in4, bytes, 4);
  umo_netaddr_fromin(na, &in4);
  *shortp = true;
  return true;
}

const char *addr_what(unsigned int flags) {
  if ((flags & (CFG_ADDR_V4OK | CFG_ADDR_V6OK)) == CFG_ADDR_V4OK) return "IPv4 address";
  if ((flags & (CFG_ADDR_V4OK | CFG_ADDR_V6OK)) == CFG_ADDR_V6OK) return "IPv6 address";
  return "IP address";
}

}  // namespace

// Tries the full conversion and drops the result, so the test agrees with what the parsers accept
// for the same flags. No error is reported, and quoted text is not an address.
umo_boolean_t cfg_lookingat_netaddr(const cfg_parser_t *pctx, unsigned int flags) {
  const cfg_token_t *t = cfg_parser_token(pctx);
  if (t->type != cfg_token_string) return UMO_FALSE;
  umo_netaddr_t na;
  bool isshort;
  return text_to_netaddr(t->text, flags, &na, &isshort) ? UMO_TRUE : UMO_FALSE;
}

umo_result_t cfg_parse_rawaddr(cfg_parser_t *pctx, unsigned int flags, umo_netaddr_t *na) {
  bool isshort;
  // The short-prefix flag is masked out because this function has no way to tell its caller that a
  // form like "10" was used. The token is the one already fetched, and on failure the caller puts
  // it back.
  if (!is_word(pctx) || !text_to_netaddr(tok(pctx)->text, flags & ~CFG_ADDR_V4PREFIXOK, na,
                                         &isshort)) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "expected %s", addr_what(flags));
    return DNS_R_SYNTAX;
  }
  return UMO_R_SUCCESS;
}

// Works on the current token, like cfg_parse_rawaddr. The wildcard and a written 0 both give port
// 0.
umo_result_t cfg_parse_rawport(cfg_parser_t *pctx, unsigned int flags, in_port_t *port) {
  if ((flags & CFG_ADDR_WILDPORT) != 0 && is_word(pctx) && strcmp(tok(pctx)->text, "*") == 0) {
    *port = 0;
    return UMO_R_SUCCESS;
  }
  uint32_t v = 0;
  if (!is_word(pctx) || umo_parse_uint32(&v, tok(pctx)->text, 10) != UMO_R_SUCCESS) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "expected port");
    return DNS_R_SYNTAX;
  }
  if (v > 65535) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "port out of range");
    return DNS_R_SYNTAX;
  }
  *port = (in_port_t)v;
  return UMO_R_SUCCESS;
}

namespace {

// Valid only for types whose parameter points to address flags; the prefix type has a null
// parameter and must not come here.
unsigned int addrflags(const cfg_type_t *type) { return *static_cast<const unsigned int *>(type->of); }

umo_result_t parse_netaddr(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  umo_netaddr_t na;
  if (cfg_parse_rawaddr(pctx, addrflags(type), &na) != UMO_R_SUCCESS) {
    cfg_ungettoken(pctx);
    return DNS_R_SYNTAX;
  }
  CHECK(cfg_create_obj(pctx, type, ret));
  // The local address ends with this call, so the object points to a copy in the parser's memory.
  umo_netaddr_t *copy = static_cast<umo_netaddr_t *>(cfg_parser_alloc(pctx, sizeof(umo_netaddr_t)));
  if (copy == nullptr) return UMO_R_NOMEMORY;
  *copy = na;
  (*ret)->value.netaddr = copy;
  return UMO_R_SUCCESS;
}

bool isany(const umo_netaddr_t *na) {
  umo_netaddr_t any;
  if (na->family == AF_INET) umo_netaddr_any(&any);
  else umo_netaddr_any6(&any);
  return umo_netaddr_equal(na, &any);
}

void print_netaddr(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  // The object does not record whether "*" or the written-out any address was read; with a
  // wildcard type both print as "*".
  if ((addrflags(obj->type) & CFG_ADDR_WILDOK) != 0 && isany(obj->value.netaddr))
    cfg_print_cstr(pctx, "*");
  else cfg_print_netaddr(pctx, obj->value.netaddr);
}

umo_result_t parse_netprefix(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  umo_netaddr_t na;
  bool isshort = false;
  if (!is_word(pctx) ||
      !text_to_netaddr(tok(pctx)->text, CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_V4PREFIXOK, &na,
                       &isshort))
    return syntax_near(pctx, "IP address or prefix");
  // Copied now, because the peek below replaces the current token and the message about a missing
  // length still has to name this one.
  std::string text = tok(pctx)->text;
  // Without a length the prefix covers one single address: /32 for IPv4, /128 for IPv6.
  unsigned int maxlen = na.family == AF_INET ? 32 : 128, len = maxlen;
  CHECK(cfg_peektoken(pctx));
  if (cfg_lookingat_special(pctx, '/')) {
    // The first call takes the slash, the second the number after it.
    CHECK(cfg_gettoken(pctx));
    CHECK(cfg_gettoken(pctx));
    uint32_t v = 0;
    if (!is_word(pctx) || umo_parse_uint32(&v, tok(pctx)->text, 10) != UMO_R_SUCCESS)
      return syntax_near(pctx, "prefix length");
    if (v > maxlen) {
      cfg_parser_error(pctx, CFG_LOG_NEAR, "invalid prefix length");
      return DNS_R_SYNTAX;
    }
    len = v;
  } else if (isshort) {
    cfg_parser_error(pctx, CFG_LOG_BEFORE, "expected '/' and a prefix length after '%s'",
                     text.c_str());
    return DNS_R_SYNTAX;
  }
  if (umo_netaddr_prefixok(&na, len) != UMO_R_SUCCESS) {
    char buf[UMO_NETADDR_FORMATSIZE];
    umo_netaddr_format(&na, buf, sizeof(buf));
    cfg_parser_error(pctx, 0, "'%s/%u': address/prefix length mismatch", buf, len);
    return DNS_R_SYNTAX;
  }
  CHECK(cfg_create_obj(pctx, type, ret));
  umo_netaddr_t *copy = static_cast<umo_netaddr_t *>(cfg_parser_alloc(pctx, sizeof(umo_netaddr_t)));
  if (copy == nullptr) return UMO_R_NOMEMORY;
  *copy = na;
  (*ret)->value.netprefix.address = copy;
  (*ret)->value.netprefix.prefixlen = len;
  return UMO_R_SUCCESS;
}

void print_netprefix(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  const umo_netaddr_t *na = obj->value.netprefix.address;
  unsigned int maxlen = na->family == AF_INET ? 32 : 128;
  char buf[UMO_NETADDR_FORMATSIZE + 8];
  umo_netaddr_format(na, buf, UMO_NETADDR_FORMATSIZE);
  if (obj->value.netprefix.prefixlen != maxlen)
    snprintf(buf + strlen(buf), 8, "/%u", obj->value.netprefix.prefixlen);
  cfg_print_cstr(pctx, buf);
}

umo_result_t make_sockaddr(cfg_parser_t *pctx, const cfg_type_t *type, const umo_netaddr_t *na,
                           in_port_t port, int dscp, cfg_obj_t **ret) {
  CHECK(cfg_create_obj(pctx, type, ret));
  umo_sockaddr_t *sa = static_cast<umo_sockaddr_t *>(cfg_parser_alloc(pctx, sizeof(umo_sockaddr_t)));
  if (sa == nullptr) return UMO_R_NOMEMORY;
  umo_sockaddr_fromnetaddr(sa, na, port);
  (*ret)->value.sockaddr.sa = sa;
  (*ret)->value.sockaddr.dscp = dscp;
  return UMO_R_SUCCESS;
}

// "port N" and "dscp N" after an address, each at most once, as the flags allow.
umo_result_t parse_portdscp(cfg_parser_t *pctx, unsigned int flags, in_port_t *port, int *dscp) {
  // The two flags allow the options in either order but once each. A second "port" is not taken:
  // the loop ends with success and the word is left for whatever parses next.
  bool haveport = false, havedscp = false;
  for (;;) {
    CHECK(cfg_peektoken(pctx));
    if ((flags & CFG_ADDR_PORTOK) != 0 && !haveport && cfg_lookingat_word(pctx, "port")) {
      // One call for the keyword, one for its value.
      CHECK(cfg_gettoken(pctx));
      CHECK(cfg_gettoken(pctx));
      if (cfg_parse_rawport(pctx, flags, port) != UMO_R_SUCCESS) {
        cfg_ungettoken(pctx);
        return DNS_R_SYNTAX;
      }
      haveport = true;
    } else if ((flags & CFG_ADDR_DSCPOK) != 0 && !havedscp && cfg_lookingat_word(pctx, "dscp")) {
      CHECK(cfg_gettoken(pctx));
      CHECK(cfg_gettoken(pctx));
      uint32_t v = 0;
      if (!is_word(pctx) || umo_parse_uint32(&v, tok(pctx)->text, 10) != UMO_R_SUCCESS)
        return syntax_near(pctx, "DSCP value");
      // DSCP is a six-bit field, so 63 is its largest value.
      if (v > 63) {
        cfg_parser_error(pctx, CFG_LOG_NEAR, "dscp out of range");
        return DNS_R_SYNTAX;
      }
      *dscp = (int)v;
      havedscp = true;
    } else {
      return UMO_R_SUCCESS;
    }
  }
}

umo_result_t parse_sockaddr(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  unsigned int flags = addrflags(type);
  CHECK(cfg_gettoken(pctx));
  umo_netaddr_t na;
  if (cfg_parse_rawaddr(pctx, flags, &na) != UMO_R_SUCCESS) {
    cfg_ungettoken(pctx);
    return DNS_R_SYNTAX;
  }
  cfg_obj_t *obj = nullptr;
  // Starts with port 0 and dscp -1, the values for "not given"; they are replaced after the
  // options are read. *ret is set only once everything has succeeded.
  CHECK(make_sockaddr(pctx, type, &na, 0, -1, &obj));
  in_port_t port = 0;
  int dscp = -1;
  CHECK(parse_portdscp(pctx, flags, &port, &dscp));
  umo_sockaddr_setport(obj->value.sockaddr.sa, port);
  obj->value.sockaddr.dscp = dscp;
  *ret = obj;
  return UMO_R_SUCCESS;
}

void print_sockaddr_addr(cfg_printer_t *pctx, const cfg_obj_t *obj) {
  umo_netaddr_t na;
  umo_netaddr_fromsockaddr(&na, obj->value.sockaddr.sa);
  if ((addrflags(obj->type) & CFG_ADDR_WILDOK) != 0 && isany(&na)) cfg_print_cstr(pctx, "*");
  else cfg_print_netaddr(pctx, &na);
}

void print_portdscp(cfg_printer_t *pctx, const cfg_obj_t *obj) {
  in_port_t port = umo_sockaddr_getport(obj->value.sockaddr.sa);
  // Port 0 stands for both no port and the wildcard, so "port *" is left out of the output and
  // reads back as the same value.
  if (port != 0) {
    cfg_print_space(pctx);
    cfg_print_cstr(pctx, "port");
    cfg_print_space(pctx);
    cfg_print_uint(pctx, port);
  }
  // Here 0 is a real value and is printed; only -1 means absent.
  if (obj->value.sockaddr.dscp >= 0) {
    cfg_print_space(pctx);
    cfg_print_cstr(pctx, "dscp");
    cfg_print_space(pctx);
    cfg_print_uint(pctx, (unsigned)obj->value.sockaddr.dscp);
  }
}

void print_sockaddr(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  print_sockaddr_addr(pctx, obj);
  print_portdscp(pctx, obj);
}

// The flags are named constants because the type tables keep their addresses. They control the
// parser and, through the wildcard bit, the printer too.
const unsigned int netaddr_flags = CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_SCOPEOK;
const unsigned int netaddr4_flags = CFG_ADDR_V4OK;
const unsigned int netaddr6_flags = CFG_ADDR_V6OK | CFG_ADDR_SCOPEOK;
const unsigned int netaddr4wild_flags = CFG_ADDR_V4OK | CFG_ADDR_WILDOK;
const unsigned int netaddr6wild_flags = CFG_ADDR_V6OK | CFG_ADDR_WILDOK | CFG_ADDR_SCOPEOK;
const unsigned int sockaddr_flags = CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_SCOPEOK | CFG_ADDR_PORTOK;
const unsigned int sockaddr4wild_flags =
    CFG_ADDR_V4OK | CFG_ADDR_WILDOK | CFG_ADDR_PORTOK | CFG_ADDR_WILDPORT | CFG_ADDR_DSCPOK;
const unsigned int sockaddr6wild_flags = CFG_ADDR_V6OK | CFG_ADDR_WILDOK | CFG_ADDR_SCOPEOK |
                                         CFG_ADDR_PORTOK | CFG_ADDR_WILDPORT | CFG_ADDR_DSCPOK;

}  // namespace

const cfg_type_t cfg_type_netaddr = {"IP address", parse_netaddr, print_netaddr, cfg_rep_netaddr,
                                     &netaddr_flags, 0};
const cfg_type_t cfg_type_netaddr4 = {"IPv4 address", parse_netaddr, print_netaddr,
                                      cfg_rep_netaddr, &netaddr4_flags, 0};
const cfg_type_t cfg_type_netaddr6 = {"IPv6 address", parse_netaddr, print_netaddr,
                                      cfg_rep_netaddr, &netaddr6_flags, 0};
const cfg_type_t cfg_type_netaddr4wild = {"IPv4 address", parse_netaddr, print_netaddr,
                                          cfg_rep_netaddr, &netaddr4wild_flags, 0};
const cfg_type_t cfg_type_netaddr6wild = {"IPv6 address", parse_netaddr, print_netaddr,
                                          cfg_rep_netaddr, &netaddr6wild_flags, 0};
const cfg_type_t cfg_type_netprefix = {"IP prefix", parse_netprefix, print_netprefix,
                                       cfg_rep_netprefix, nullptr, 0};
const cfg_type_t cfg_type_sockaddr = {"socket address", parse_sockaddr, print_sockaddr,
                                      cfg_rep_sockaddr, &sockaddr_flags, 0};
const cfg_type_t cfg_type_sockaddr4wild = {"IPv4 socket address", parse_sockaddr,
                                           print_sockaddr, cfg_rep_sockaddr, &sockaddr4wild_flags,
                                           0};
const cfg_type_t cfg_type_sockaddr6wild = {"IPv6 socket address", parse_sockaddr,
                                           print_sockaddr, cfg_rep_sockaddr, &sockaddr6wild_flags,
                                           0};
const cfg_type_t cfg_type_bracketed_sockaddrlist = {
    "address list", cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_rep_list,
    &cfg_type_sockaddr, 0};

// --- Port ranges ----------------------------------------------------------------------------------

namespace {

// The order fixes the slots: parse_portrange stores the low port in tuple[0] and the high one in
// tuple[1]. The null name ends the walk in cfg_print_tuple.
const cfg_tuplefielddef_t portrange_fields[] = {
    {"loport", &cfg_type_uint32, 0},
    {"hiport", &cfg_type_uint32, 0},
    {nullptr, nullptr, 0},
};

// The word "range" is not a field of the tuple, so it has to be written before the two numbers.
void print_portrange_tuple(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, "range");
  cfg_print_space(pctx);
  cfg_print_tuple(pctx, type, obj);
}

const cfg_type_t cfg_type_portrange_tuple = {"port range", cfg_parse_tuple, print_portrange_tuple,
                                             cfg_rep_tuple, portrange_fields, 0};

umo_result_t get_port16(cfg_parser_t *pctx, uint32_t *vp) {
  CHECK(cfg_gettoken(pctx));
  if (!is_word(pctx) || umo_parse_uint32(vp, tok(pctx)->text, 10) != UMO_R_SUCCESS)
    return syntax_near(pctx, "port");
  if (*vp > 65535) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "port out of range");
    return DNS_R_SYNTAX;
  }
  return UMO_R_SUCCESS;
}

umo_result_t parse_portrange(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  uint32_t lo = 0, hi = 0;
  // A single port becomes a plain integer and needs no tuple; a range starts with its keyword.
  // Code that reads the value must check which of the two it has.
  if (!cfg_lookingat_word(pctx, "range")) {
    CHECK(get_port16(pctx, &lo));
    CHECK(cfg_create_obj(pctx, &cfg_type_uint32, ret));
    (*ret)->value.uint32 = lo;
    return UMO_R_SUCCESS;
  }
  CHECK(cfg_gettoken(pctx));
  cfg_obj_t *obj = nullptr;
  CHECK(cfg_create_tuple(pctx, &cfg_type_portrange_tuple, &obj));
  CHECK(get_port16(pctx, &lo));
  CHECK(cfg_create_obj(pctx, &cfg_type_uint32, &obj->value.tuple[0]));
  obj->value.tuple[0]->value.uint32 = lo;
  CHECK(get_port16(pctx, &hi));
  // Equal ends are allowed, so "range 53 53" is a range of one port.
  if (hi < lo) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "invalid port range: %u is below %u", hi, lo);
    return DNS_R_SYNTAX;
  }
  CHECK(cfg_create_obj(pctx, &cfg_type_uint32, &obj->value.tuple[1]));
  obj->value.tuple[1]->value.uint32 = hi;
  *ret = obj;
  return UMO_R_SUCCESS;
}

}  // namespace

const cfg_type_t cfg_type_portrange = {"port or range", parse_portrange, print_byobj,
                                       cfg_rep_uint32, nullptr, 0};

// --- Address-match lists -------------------------------------------------------------------------

namespace {

// Declared ahead because the types refer to each other: an element can be a negation or a list,
// and both of these contain elements.
umo_result_t parse_amlelt(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);

const cfg_type_t cfg_type_amlelt = {"address match element", parse_amlelt, print_byobj,
                                    cfg_rep_string, nullptr, 0};

// The access-list builder fetches the inner element by the field name "negated", so the two have
// to change together.
const cfg_tuplefielddef_t negated_fields[] = {
    {"negated", &cfg_type_amlelt, 0},
    {nullptr, nullptr, 0},
};

void print_negated(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, "!");
  // Prints by the element's own type, right after the "!" with no space. A double negation prints
  // as "!!" in the same way.
  cfg_print_obj(pctx, obj->value.tuple[0]);
}

umo_result_t parse_keyref(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  // The keyword is checked and dropped; the object holds just the key's name, and print_keyref
  // writes the word again.
  if (!cfg_lookingat_word(pctx, "key")) return syntax_near(pctx, "'key'");
  return parse_astring(pctx, type, ret);
}

void print_keyref(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_cstr(pctx, "key");
  cfg_print_space(pctx);
  print_qstring(pctx, nullptr, obj);
}

// Names in a list: the built-in ones bare, others quoted so that a name like
// "10" or "key" cannot turn into something else when read again.
void print_amlname(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  // These are the names the access-list builder treats specially; keep the two sets in step.
  static const char *const builtin[] = {"any", "none", "localhost", "localnets", nullptr};
  if (match_word(builtin, obj->value.string.base) != nullptr)
    cfg_print_chars(pctx, obj->value.string.base, (int)obj->value.string.length);
  else print_qstring(pctx, nullptr, obj);
}

const cfg_type_t cfg_type_amlname = {"acl name", parse_astring, print_amlname, cfg_rep_string,
                                     nullptr, 0};

umo_result_t parse_amlelt(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  // Only peeks, because each branch calls a parser that fetches the token itself.
  CHECK(cfg_peektoken(pctx));
  if (cfg_lookingat_special(pctx, '!')) {
    CHECK(cfg_gettoken(pctx));
    cfg_obj_t *obj = nullptr;
    CHECK(cfg_create_tuple(pctx, &cfg_type_negated, &obj));
    // Parses one more element after the "!", so negations can be stacked: "!!x" gives a tuple
    // inside a tuple.
    CHECK(cfg_parse_obj(pctx, &cfg_type_amlelt, &obj->value.tuple[0]));
    *ret = obj;
    return UMO_R_SUCCESS;
  }
  if (cfg_lookingat_special(pctx, '{')) return cfg_parse_obj(pctx, &cfg_type_bracketed_aml, ret);
  if (cfg_lookingat_word(pctx, "key")) return parse_keyref(pctx, &cfg_type_keyref, ret);
  // Tried before names, since an unquoted 10 is also a word: it is read as a short address and
  // then needs its "/" and length. The flags are those parse_netprefix uses, so what is recognised
  // here can be converted there.
  if (cfg_lookingat_netaddr(pctx, CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_V4PREFIXOK))
    return parse_netprefix(pctx, &cfg_type_netprefix, ret);
  if (is_text(pctx)) return parse_astring(pctx, &cfg_type_amlname, ret);
  // Up to here the token was only peeked. It is fetched now because syntax_near puts one back.
  CHECK(cfg_gettoken(pctx));
  return syntax_near(pctx, "address match element");
}

}  // namespace

const cfg_type_t cfg_type_keyref = {"key reference", parse_keyref, print_keyref, cfg_rep_string,
                                    nullptr, 0};
const cfg_type_t cfg_type_negated = {"negated element", cfg_parse_tuple, print_negated,
                                     cfg_rep_tuple, negated_fields, 0};
const cfg_type_t cfg_type_bracketed_aml = {"address match list", cfg_parse_bracketed_list,
                                           cfg_print_bracketed_list, cfg_rep_list,
                                           &cfg_type_amlelt, 0};
