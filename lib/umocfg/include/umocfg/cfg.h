#pragma once
// The configuration library's public face: a parser that turns configuration
// text (tarnd.conf, tarnctl.conf, key files, new-zone files, command text) into
// a tree of typed objects, the accessors that read the tree, and the printer
// that writes it back in canonical form.
//
// A tree is reference counted as a whole: cfg_obj_attach on any object of a
// tree keeps the whole tree alive, cfg_obj_destroy drops one reference, and the
// tree is freed when its last reference goes. Trees are read-only once parsed
// and may be read from any thread.
//
// Names of statements and options compare without regard to case. String
// values keep their text exactly as written between the quotes (or as the bare
// word), backslash escapes included; DNS names are decoded by their readers.
#include <cstdarg>
#include <cstdint>

#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/netaddr.h>
#include <umo/result.h>
#include <umo/sockaddr.h>
#include <umo/types.h>

typedef struct cfg_parser cfg_parser_t;
typedef struct cfg_obj cfg_obj_t;
typedef struct cfg_listelt cfg_listelt_t;
typedef struct cfg_type cfg_type_t;
typedef struct cfg_aclconfctx cfg_aclconfctx_t;  // defined by umocfg/aclconf.h

// Called while a clause marked for it (the server grammar's "directory") is
// parsed; a failure fails the parse (the callback logs its own message).
typedef umo_result_t (*cfg_parsecallback_t)(const char *clausename, const cfg_obj_t *obj,
                                            void *arg);

// --- Parser ---------------------------------------------------------------------
// Messages (errors and warnings, each "file:line: text") go to lctx, category
// "config", module "parser"; lctx may be NULL (the process-wide context is
// used, if any). The library's log table is registered in lctx when it is not
// yet (cfg_log_init).
umo_result_t cfg_parser_create(umo_mem_t *mctx, umo_log_t *lctx, cfg_parser_t **ret);
void cfg_parser_attach(cfg_parser_t *src, cfg_parser_t **dest);
// Drops one reference; the parser is freed with the last. Clears *pctxp.
// Trees it made live on independently.
void cfg_parser_destroy(cfg_parser_t **pctxp);
void cfg_parser_setcallback(cfg_parser_t *pctx, cfg_parsecallback_t callback, void *arg);

// Parses a whole file (or a whole buffer's remaining bytes) with a grammar.
//   0          success, *ret holds the tree (one reference)
//   38         the file does not exist ("open: <file>: file not found" is logged)
//   0x10010    syntax failure (DNS_R_SYNTAX) after every error was logged
//   1          out of memory (only with a memory context under a quota)
// Other open failures give their errno result. Buffers name their lines
// "none:<line>". `include "file";` opens files relative to the working
// directory, nested at most 16 deep; an include of a file already being read is
// refused. A parser may be used for several parses, one at a time.
umo_result_t cfg_parse_file(cfg_parser_t *pctx, const char *file, const cfg_type_t *type,
                            cfg_obj_t **ret);
umo_result_t cfg_parse_buffer(cfg_parser_t *pctx, umo_buffer_t *buffer, const cfg_type_t *type,
                              cfg_obj_t **ret);
// The last error of the latest parse as logged ("file:line: message"), or ""
// when it had none. Valid until the next parse with this parser.
const char *cfg_parser_lasterror(const cfg_parser_t *pctx);
// Number of errors and warnings of the latest parse.
unsigned int cfg_parser_errorcount(const cfg_parser_t *pctx);
unsigned int cfg_parser_warningcount(const cfg_parser_t *pctx);

// --- Objects --------------------------------------------------------------------
// A new reference to obj's tree; *dest must be NULL.
void cfg_obj_attach(cfg_obj_t *src, cfg_obj_t **dest);
// Drops the reference *objp holds (pctx may be NULL) and clears *objp.
void cfg_obj_destroy(cfg_parser_t *pctx, cfg_obj_t **objp);

// Where the object was written (the file name as given to the parser or the
// include, escaped as in messages). For a statement, the line of its first
// word after the statement name.
const char *cfg_obj_file(const cfg_obj_t *obj);
unsigned int cfg_obj_line(const cfg_obj_t *obj);
const cfg_type_t *cfg_obj_gettype(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_istype(const cfg_obj_t *obj, const cfg_type_t *type);

// Maps: statements and options by name (any case). 0, or 23 when the map does
// not hold the name. A clause that may be given several times yields a list of
// its values in the order written.
umo_result_t cfg_map_get(const cfg_obj_t *mapobj, const char *name, const cfg_obj_t **obj);
// The name of a named statement (`key "k" {...}`, `server 10.0.0.1 {...}`,
// `dns64 64:ff9b::/96 {...}`, `channel c {...}`); NULL for an unnamed map.
const cfg_obj_t *cfg_map_getname(const cfg_obj_t *mapobj);
// Number of clauses the map holds (a repeated clause counts once).
unsigned int cfg_map_count(const cfg_obj_t *mapobj);

// Tuples: fields by name (exact); NULL for a name the tuple does not have. An
// optional field that was left out is a void object, never NULL.
const cfg_obj_t *cfg_tuple_get(const cfg_obj_t *tupleobj, const char *name);

// Lists. cfg_list_first of NULL is NULL, so an absent list reads as empty.
const cfg_listelt_t *cfg_list_first(const cfg_obj_t *obj);
const cfg_listelt_t *cfg_list_next(const cfg_listelt_t *elt);
const cfg_obj_t *cfg_listelt_value(const cfg_listelt_t *elt);
// Elements of the list; with recurse, elements that are lists count their own
// elements instead.
unsigned int cfg_list_length(const cfg_obj_t *obj, umo_boolean_t recurse);

// Typed values. The as* calls REQUIRE the matching is*.
umo_boolean_t cfg_obj_isvoid(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_ismap(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_istuple(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_islist(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_isboolean(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_asboolean(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_isuint32(const cfg_obj_t *obj);
uint32_t cfg_obj_asuint32(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_isuint64(const cfg_obj_t *obj);  // sizes
uint64_t cfg_obj_asuint64(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_isstring(const cfg_obj_t *obj);  // keywords are strings too
const char *cfg_obj_asstring(const cfg_obj_t *obj);
// A word out of a fixed set (zone types, "unlimited", "auto", ...), stored in
// its canonical lower-case spelling; also a string.
umo_boolean_t cfg_obj_iskeyword(const cfg_obj_t *obj);
const char *cfg_obj_askeyword(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_issockaddr(const cfg_obj_t *obj);
const umo_sockaddr_t *cfg_obj_assockaddr(const cfg_obj_t *obj);
// The DSCP value given with a source address, -1 when none was given.
int cfg_obj_getdscp(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_isnetaddr(const cfg_obj_t *obj);
const umo_netaddr_t *cfg_obj_asnetaddr(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_isnetprefix(const cfg_obj_t *obj);
void cfg_obj_asnetprefix(const cfg_obj_t *obj, umo_netaddr_t *netaddr, unsigned int *prefixlen);
// Fixed point with two decimals: "1.5" is 150.
umo_boolean_t cfg_obj_isfixedpoint(const cfg_obj_t *obj);
uint32_t cfg_obj_asfixedpoint(const cfg_obj_t *obj);
umo_boolean_t cfg_obj_ispercentage(const cfg_obj_t *obj);
uint32_t cfg_obj_aspercentage(const cfg_obj_t *obj);
// Durations in seconds ("90", "1h30m", "1w").
umo_boolean_t cfg_obj_isduration(const cfg_obj_t *obj);
uint32_t cfg_obj_asduration(const cfg_obj_t *obj);

// Logs "file:line: " and the message against obj (category "config", module
// "config"). obj may be NULL (no prefix); lctx NULL means the process-wide context.
void cfg_obj_log(const cfg_obj_t *obj, umo_log_t *lctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void cfg_obj_vlog(const cfg_obj_t *obj, umo_log_t *lctx, int level, const char *fmt,
                  va_list ap) __attribute__((format(printf, 4, 0)));

// --- Printing -------------------------------------------------------------------
// Canonical text: one clause per line, tab indentation, lists of plain values on
// one line, clauses in grammar order, defaults never added. Parsing the text
// again with the same grammar gives the same tree (and the same text).
typedef void (*cfg_outputfunc_t)(void *closure, const char *text, int textlen);
#define CFG_PRINTER_XKEY 0x1     // key secrets are printed as "????????"
#define CFG_PRINTER_ONELINE 0x2  // everything on one line (for log messages)
void cfg_print(const cfg_obj_t *obj, cfg_outputfunc_t f, void *closure);
void cfg_printx(const cfg_obj_t *obj, unsigned int flags, cfg_outputfunc_t f, void *closure);

// --- Run-time zone context --------------------------------------------------------
// What a view that takes zones at run time keeps of the configuration it was
// built from. Each member is a counted reference; the view frees the context
// through its cfg_destroy hook (the server's code releases the members).
typedef struct cfg_context {
  umo_mem_t *mctx;
  cfg_parser_t *parser;
  cfg_obj_t *config;
  cfg_parser_t *nzparser;
  cfg_obj_t *nzconfig;  // the parsed new-zone file, NULL when none
  cfg_aclconfctx_t *actx;
} cfg_context_t;
