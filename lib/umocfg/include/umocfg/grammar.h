#pragma once
// Grammar types as data. A grammar is a tree of cfg_type_t records: each names
// how one value is parsed and printed, what it is represented as, and (through
// `of`) the data its functions work from: the clauses of a map, the fields of a
// tuple, the element type of a list, the words of an enumeration, the keyword
// that introduces a value. The grammars of the programs (umocfg/namedconf.h)
// are built from the types declared here; new types can be written with the
// token, object and printer primitives at the end.
#include <cstdarg>
#include <cstdint>

#include <umocfg/cfg.h>

// What an object holds. Several types share one representation (every kind of
// string is cfg_rep_string).
typedef enum {
  cfg_rep_void = 0,
  cfg_rep_boolean,
  cfg_rep_uint32,
  cfg_rep_uint64,
  cfg_rep_string,
  cfg_rep_sockaddr,
  cfg_rep_netaddr,
  cfg_rep_netprefix,
  cfg_rep_fixedpoint,
  cfg_rep_percentage,
  cfg_rep_duration,
  cfg_rep_tuple,
  cfg_rep_map,
  cfg_rep_list,
} cfg_rep_t;

typedef struct cfg_printer cfg_printer_t;
typedef umo_result_t (*cfg_parsefunc_t)(cfg_parser_t *pctx, const cfg_type_t *type,
                                        cfg_obj_t **ret);
typedef void (*cfg_printfunc_t)(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj);

// Type flags.
#define CFG_TYPEFLAG_KEYWORD 0x1  // its strings come from a fixed word set
#define CFG_TYPEFLAG_SECRET 0x2   // printed as "????????" under CFG_PRINTER_XKEY
#define CFG_TYPEFLAG_BLOCK 0x4    // a list printed one element per line
#define CFG_TYPEFLAG_VOIDWORD 0x8 // its void object is printed as a word ("none")

struct cfg_type {
  const char *name;  // what the value is, for messages ("integer", "zone type")
  cfg_parsefunc_t parse;
  cfg_printfunc_t print;  // called with the type of the grammar position
  // What its objects hold. A type whose values take several forms (a boolean
  // or a word, a keyword and a number) makes objects of other types; every
  // object carries the type that made it.
  cfg_rep_t rep;
  const void *of;
  unsigned int flags;
};

// Clauses of a map. A clause set ends with an entry whose name is NULL; a map
// type's cfg_mapdef_t lists its clause sets (ending with NULL) in print order.
#define CFG_CLAUSEFLAG_MULTI 0x01          // may be given more than once (a list)
#define CFG_CLAUSEFLAG_OBSOLETE 0x02       // warned about and skipped
#define CFG_CLAUSEFLAG_NOTIMP 0x04         // not implemented: warned about and skipped
#define CFG_CLAUSEFLAG_NYI 0x08            // not implemented yet: warned about and skipped
#define CFG_CLAUSEFLAG_NOTCONFIGURED 0x10  // feature left out of this build: skipped
#define CFG_CLAUSEFLAG_DEPRECATED 0x20     // warned about, kept
#define CFG_CLAUSEFLAG_CALLBACK 0x40       // the parser callback runs on it

typedef struct cfg_clausedef {
  const char *name;
  const cfg_type_t *type;
  unsigned int flags;
} cfg_clausedef_t;

typedef struct cfg_mapdef {
  const cfg_clausedef_t *const *clausesets;
  const cfg_type_t *nametype;  // the name before '{' of a named map, or NULL
} cfg_mapdef_t;

// Fields of a tuple, ending with an entry whose name is NULL.
typedef struct cfg_tuplefielddef {
  const char *name;
  const cfg_type_t *type;
  unsigned int flags;
} cfg_tuplefielddef_t;

// A value introduced by a keyword ("port 53"): `of` of the keyword types.
typedef struct cfg_keyworddef {
  const char *keyword;
  const cfg_type_t *type;
} cfg_keyworddef_t;

// Address flags: `of` of the address types points at an unsigned int of these.
#define CFG_ADDR_V4OK 0x01
#define CFG_ADDR_V6OK 0x02
#define CFG_ADDR_WILDOK 0x04     // "*" for the any-address
#define CFG_ADDR_PORTOK 0x08     // "port N" may follow (sockaddr)
#define CFG_ADDR_DSCPOK 0x10     // "dscp N" may follow (sockaddr)
#define CFG_ADDR_WILDPORT 0x20   // "port *" for port 0
#define CFG_ADDR_SCOPEOK 0x40    // an IPv6 "%scope"
#define CFG_ADDR_V4PREFIXOK 0x80 // short IPv4 forms ("10" as 10.0.0.0) before "/len"

// --- The objects ------------------------------------------------------------------
struct cfg_tree;

struct cfg_obj {
  const cfg_type_t *type;  // the type that made it
  struct cfg_tree *tree;   // owner of its memory
  const char *file;
  unsigned int line;
  union {
    umo_boolean_t boolean;
    uint32_t uint32;  // also fixed point (x100), percentage, duration
    uint64_t uint64;
    struct {
      char *base;  // NUL-terminated
      unsigned int length;
    } string;
    struct {
      umo_sockaddr_t *sa;
      int dscp;
    } sockaddr;
    umo_netaddr_t *netaddr;
    struct {
      umo_netaddr_t *address;
      unsigned int prefixlen;
    } netprefix;
    cfg_obj_t **tuple;  // one per field
    struct {
      cfg_obj_t **values;  // one slot per clause of every clause set, in order
      cfg_obj_t *name;     // named maps
    } map;
    struct {
      cfg_listelt_t *head, *tail;
    } list;
  } value;
};

struct cfg_listelt {
  cfg_obj_t *obj;
  cfg_listelt_t *next;
};

// --- Basic types --------------------------------------------------------------------
extern const cfg_type_t cfg_type_void;
extern const cfg_type_t cfg_type_boolean;   // yes/no/true/false/1/0
extern const cfg_type_t cfg_type_uint32;    // decimal
extern const cfg_type_t cfg_type_cuint32;   // C style: 0600 octal, 0x1f hex (printed in octal)
extern const cfg_type_t cfg_type_uint64;
extern const cfg_type_t cfg_type_sizeval;   // 64-bit with k/K/m/M/g/G (powers of 1024)
extern const cfg_type_t cfg_type_size;      // "default" | "unlimited" | sizeval
extern const cfg_type_t cfg_type_sizenodefault;  // "unlimited" | sizeval
extern const cfg_type_t cfg_type_percentage;     // "N%"
extern const cfg_type_t cfg_type_fixedpoint;     // "N", "N.D" or "N.DD" (N < 100000)
extern const cfg_type_t cfg_type_duration;       // seconds: "N" or units w/d/h/m/s
extern const cfg_type_t cfg_type_qstring;   // "quoted"
extern const cfg_type_t cfg_type_astring;   // quoted or a bare word
extern const cfg_type_t cfg_type_ustring;   // a bare word
extern const cfg_type_t cfg_type_sstring;   // a secret (astring, hidden by XKEY)
extern const cfg_type_t cfg_type_qstringornone;  // "quoted" | none (void)
extern const cfg_type_t cfg_type_dnsname;   // astring that must parse as a domain name
extern const cfg_type_t cfg_type_netaddr;   // IPv4 or IPv6 (with %scope)
extern const cfg_type_t cfg_type_netaddr4;
extern const cfg_type_t cfg_type_netaddr6;
extern const cfg_type_t cfg_type_netaddr4wild;
extern const cfg_type_t cfg_type_netaddr6wild;
extern const cfg_type_t cfg_type_netprefix;  // address[/len]; "10/8" is 10.0.0.0/8
extern const cfg_type_t cfg_type_sockaddr;   // address [port N] (either family)
extern const cfg_type_t cfg_type_sockaddr4wild;  // (IPv4 | *) [port N|*] [dscp N]
extern const cfg_type_t cfg_type_sockaddr6wild;
extern const cfg_type_t cfg_type_portrange;  // N | range LO HI (tuple loport, hiport)
extern const cfg_type_t cfg_type_optional_class;  // a bare word, or void before '{'
extern const cfg_type_t cfg_type_optional_uint32; // a number, or void
extern const cfg_type_t cfg_type_optional_port;   // "port N", or void
extern const cfg_type_t cfg_type_bracketed_astring_list;  // { "a"; "b"; }
extern const cfg_type_t cfg_type_bracketed_sockaddrlist;  // { addr [port N]; ... }
// Address-match lists. Elements: a netprefix; a string (a named acl or one of
// any, none, localhost, localnets); a keyref (`key name`, a string object of
// type cfg_type_keyref); a nested list; or a negation, a tuple whose field
// "negated" holds one of the former.
extern const cfg_type_t cfg_type_bracketed_aml;
extern const cfg_type_t cfg_type_keyref;
extern const cfg_type_t cfg_type_negated;

// --- Generic parsers and printers for grammar authors ----------------------------------
umo_result_t cfg_parse_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_parse_named_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_parse_mapbody(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_parse_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_parse_bracketed_list(cfg_parser_t *pctx, const cfg_type_t *type,
                                      cfg_obj_t **ret);
umo_result_t cfg_parse_enum(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_parse_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_parse_optional_keyvalue(cfg_parser_t *pctx, const cfg_type_t *type,
                                         cfg_obj_t **ret);
// Boolean, or one of the words of `of` (a NULL-terminated const char *[]).
umo_result_t cfg_parse_boolean_or_enum(cfg_parser_t *pctx, const cfg_type_t *type,
                                       cfg_obj_t **ret);
// One of the words of `of`, or a sizeval.
umo_result_t cfg_parse_enum_or_size(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
void cfg_print_map(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj);
void cfg_print_mapbody(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj);
void cfg_print_tuple(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj);
void cfg_print_bracketed_list(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj);
void cfg_print_keyvalue(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj);
// Prints the object as its own type does.
void cfg_print_obj(cfg_printer_t *pctx, const cfg_obj_t *obj);
void cfg_print_value(cfg_printer_t *pctx, const cfg_type_t *type, const cfg_obj_t *obj);

// --- Token primitives ----------------------------------------------------------------------
typedef enum {
  cfg_token_string = 1,   // a bare word
  cfg_token_qstring = 2,  // a quoted string (quotes removed)
  cfg_token_special = 3,  // one of { } ; / " !
  cfg_token_eof = 4,
} cfg_tokentype_t;

typedef struct cfg_token {
  cfg_tokentype_t type;
  const char *text;  // NUL-terminated; for a special, the character
  unsigned int length;
  const char *file;
  unsigned int line;
} cfg_token_t;

// Reads the next token into the parser (include files end transparently).
umo_result_t cfg_gettoken(cfg_parser_t *pctx);
// Pushes the token just read back (one level).
void cfg_ungettoken(cfg_parser_t *pctx);
// Reads and pushes back.
umo_result_t cfg_peektoken(cfg_parser_t *pctx);
const cfg_token_t *cfg_parser_token(const cfg_parser_t *pctx);
// The current token is the special character c / a word equal to `word` (any case).
umo_boolean_t cfg_lookingat_special(const cfg_parser_t *pctx, char c);
umo_boolean_t cfg_lookingat_word(const cfg_parser_t *pctx, const char *word);
umo_boolean_t cfg_lookingat_netaddr(const cfg_parser_t *pctx, unsigned int flags);
// Reads the special character c, or logs "missing 'c' before ..." (';') /
// "expected 'c' near ..." and fails.
umo_result_t cfg_parse_special(cfg_parser_t *pctx, char c);
umo_result_t cfg_parse_semicolon(cfg_parser_t *pctx);
// Parses a value of the type (the nesting depth is bounded).
umo_result_t cfg_parse_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
// Raw address parsing on the current token (already read).
umo_result_t cfg_parse_rawaddr(cfg_parser_t *pctx, unsigned int flags, umo_netaddr_t *na);
umo_result_t cfg_parse_rawport(cfg_parser_t *pctx, unsigned int flags, in_port_t *port);

// Message flags: where the current token goes in the text.
#define CFG_LOG_NEAR 0x1    // "... near 'token'"
#define CFG_LOG_BEFORE 0x2  // "... before 'token'"
void cfg_parser_error(cfg_parser_t *pctx, unsigned int flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void cfg_parser_warning(cfg_parser_t *pctx, unsigned int flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// --- Object primitives ---------------------------------------------------------------------
// New objects of the current parse; file and line are those of the current token.
umo_result_t cfg_create_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_create_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_create_list(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_create_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);
umo_result_t cfg_create_string(cfg_parser_t *pctx, const cfg_type_t *type, const char *text,
                               unsigned int length, cfg_obj_t **ret);
umo_result_t cfg_list_append(cfg_parser_t *pctx, cfg_obj_t *list, cfg_obj_t *elt);
// Memory of the current parse (freed with its tree).
void *cfg_parser_alloc(cfg_parser_t *pctx, size_t size);
// Number of clauses of all clause sets of a map type.
unsigned int cfg_map_nclauses(const cfg_type_t *maptype);
// The clause definition at a slot index (NULL past the end).
const cfg_clausedef_t *cfg_map_clause(const cfg_type_t *maptype, unsigned int index);

// --- Printer primitives ----------------------------------------------------------------------
struct cfg_printer {
  cfg_outputfunc_t f;
  void *closure;
  unsigned int flags;  // CFG_PRINTER_*
  int indent;
  bool pendingspace;  // a blank goes before the next word
};
// Text of a word (a pending blank is written first).
void cfg_print_chars(cfg_printer_t *pctx, const char *text, int len);
void cfg_print_cstr(cfg_printer_t *pctx, const char *s);
// A blank before the next word (dropped if nothing more is printed in the clause).
void cfg_print_space(cfg_printer_t *pctx);
// Punctuation that follows a word directly (';'): the pending blank is dropped.
void cfg_print_punct(cfg_printer_t *pctx, const char *s);
// A line break and the indentation of the current level (a blank when ONELINE).
void cfg_print_newline(cfg_printer_t *pctx);
void cfg_print_quoted(cfg_printer_t *pctx, const char *text, unsigned int len);
void cfg_print_uint(cfg_printer_t *pctx, uint64_t value);
void cfg_print_netaddr(cfg_printer_t *pctx, const umo_netaddr_t *na);
