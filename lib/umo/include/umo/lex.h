#pragma once
// The lexer: splits configuration files, master files and command input into
// tokens. Sources (files, buffers, streams) stack, so an include directive opens
// a new source on top and closing it resumes the one below. Token text lives in
// the lexer and stays valid until the next gettoken on the same lexer.
//
// Escapes are never decoded here: a backslash keeps the next character in the
// token (the backslash included), so "\ ", "\;" and "\(" neither end nor split
// a token; quoted strings lose their quotes but keep their inner escapes. The
// DNS layers decode \DDD themselves.
#include <cstdio>
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/result.h>
#include <umo/types.h>

typedef enum {
  umo_tokentype_unknown = 0,
  umo_tokentype_string = 1,
  umo_tokentype_number = 2,
  umo_tokentype_qstring = 3,
  umo_tokentype_eol = 4,
  umo_tokentype_eof = 5,
  umo_tokentype_initialws = 6,   // whitespace that starts a line (UMO_LEXOPT_INITIALWS)
  umo_tokentype_special = 7,     // one character of the specials table, in as_char
  umo_tokentype_nomore = 8,      // no source is open (UMO_LEXOPT_NOMORE)
  umo_tokentype_btext = 9,       // text between matching braces (UMO_LEXOPT_BTEXT)
  umo_tokentype_vpair = 10,      // key=value (UMO_LEXOPT_VPAIR)
  umo_tokentype_qvpair = 11,     // key="value", quotes removed (UMO_LEXOPT_QVPAIR)
  umo_tokentype_initialparen = 12,  // reserved: parentheses are consumed by
  umo_tokentype_finalparen = 13,    // UMO_LEXOPT_DNSMULTILINE, never returned
} umo_tokentype_t;

typedef union {
  char as_char;
  unsigned long as_ulong;
  umo_region_t as_region;
  umo_textregion_t as_textregion;  // NUL-terminated (the NUL is not counted)
  void *as_pointer;
} umo_tokenvalue_t;

typedef struct umo_token {
  umo_tokentype_t type;
  umo_tokenvalue_t value;
} umo_token_t;

// Characters that are tokens by themselves (umo_tokentype_special), indexed by
// unsigned char value; non-zero marks a special. E.g. "{};\"" for configuration.
typedef char umo_lexspecials_t[256];

// Comment styles (umo_lex_setcomments); a comment acts as whitespace.
#define UMO_LEXCOMMENT_C 0x01              // /* ... */ (may span lines)
#define UMO_LEXCOMMENT_CPLUSPLUS 0x02      // // to end of line
#define UMO_LEXCOMMENT_SHELL 0x04          // # to end of line
#define UMO_LEXCOMMENT_DNSMASTERFILE 0x08  // ; to end of line

// gettoken options.
#define UMO_LEXOPT_EOL 0x0001           // return end of line as umo_tokentype_eol
#define UMO_LEXOPT_EOF 0x0002           // return end of input as umo_tokentype_eof
#define UMO_LEXOPT_INITIALWS 0x0004     // return whitespace starting a line as a token
#define UMO_LEXOPT_NUMBER 0x0008        // digit-only tokens become numbers (32 bits)
#define UMO_LEXOPT_QSTRING 0x0010       // "..." is one quoted-string token
#define UMO_LEXOPT_DNSMULTILINE 0x0020  // ( ) join lines; unbalanced -> 28
#define UMO_LEXOPT_NOMORE 0x0040        // no source open -> umo_tokentype_nomore
#define UMO_LEXOPT_ESCAPE 0x0100        // accepted; escapes are always recognised
#define UMO_LEXOPT_QSTRINGMULTILINE 0x0200  // quoted strings may span lines
#define UMO_LEXOPT_OCTAL 0x0400         // numbers are octal (with UMO_LEXOPT_NUMBER)
#define UMO_LEXOPT_BTEXT 0x0800         // {...} is one brace-text token (nesting)
#define UMO_LEXOPT_VPAIR 0x1000         // key=value is one vpair token
#define UMO_LEXOPT_QVPAIR 0x2000        // key="value" is one qvpair token

// `maxtoken` bounds the text of one token (bytes, > 0); longer tokens give 19.
umo_result_t umo_lex_create(umo_mem_t *mctx, size_t maxtoken, umo_lex_t **lexp);
// Closes every open source, then frees the lexer; clears *lexp.
void umo_lex_destroy(umo_lex_t **lexp);

void umo_lex_setcomments(umo_lex_t *lex, unsigned int comments);
unsigned int umo_lex_getcomments(umo_lex_t *lex);
void umo_lex_setspecials(umo_lex_t *lex, umo_lexspecials_t specials);
void umo_lex_getspecials(umo_lex_t *lex, umo_lexspecials_t specials);

// Push a new source on top. openfile: 38 (file not found) or the errno result.
// openbuffer reads the buffer's remaining region (current .. used) without
// changing the buffer; the buffer must outlive the source. openstream reads the
// caller's FILE*, which close does not close.
umo_result_t umo_lex_openfile(umo_lex_t *lex, const char *filename);
umo_result_t umo_lex_openbuffer(umo_lex_t *lex, umo_buffer_t *buffer);
umo_result_t umo_lex_openstream(umo_lex_t *lex, FILE *stream);
// Pops the top source (29 when none is open).
umo_result_t umo_lex_close(umo_lex_t *lex);

// Next token of the top source.
//   UMO_R_SUCCESS (*tokenp filled)
//   UMO_R_EOF (14): end of the source and UMO_LEXOPT_EOF not given
//   UMO_R_NOMORE (29): no source open and UMO_LEXOPT_NOMORE not given
//   UMO_R_NOSPACE (19): token longer than maxtoken
//   UMO_R_UNEXPECTEDEND (24): input ended inside an escape or a C comment
//   UMO_R_UNBALANCED (28): unbalanced parentheses or braces (')' without '(' or '(' open at the end)
//   UMO_R_UNBALANCEDQUOTES (52): quoted string not closed (end of input, or end of line without
//       UMO_LEXOPT_QSTRINGMULTILINE)
//   UMO_R_RANGE (41): digit-only token above 2^32-1 with UMO_LEXOPT_NUMBER
//   UMO_R_IOERROR (26): read error on a file or stream
// After an error the lexer stays usable: the next call continues after the fault.
// Every call consumes input, except at the end (eof, nomore, UMO_R_EOF,
// UMO_R_NOMORE, UMO_R_IOERROR (which stays), and the one UMO_R_UNBALANCED for a
// parenthesis left open), so a loop that skips tokens after an error always
// reaches the end.
umo_result_t umo_lex_gettoken(umo_lex_t *lex, unsigned int options, umo_token_t *tokenp);

// Pushes back the token the last gettoken returned: the next gettoken reads the
// same input again (possibly with other options), with line number and paren
// state restored. Only one token can be pushed back.
void umo_lex_ungettoken(umo_lex_t *lex, umo_token_t *tokenp);

// The raw input text of the last token read (leading whitespace and comments
// excluded). 29 when no source is open.
umo_result_t umo_lex_getlasttokentext(umo_lex_t *lex, umo_token_t *tokenp, umo_region_t *r);

// The rdata helper. Reads with EOL | EOF | DNSMULTILINE | ESCAPE (plus NUMBER for
// a number, QSTRING for a qstring) and returns:
//   UMO_R_SUCCESS: the token has the expected type (a plain string is accepted where a
//       qstring is expected; its type stays string), or, with `eol` true, the
//       token is eol/eof (the caller checks tokenp->type)
//   UMO_R_UNEXPECTEDEND (24): eol or eof where a value was expected (the token is pushed back, so
//       getsourceline names the line of the fault)
//   UMO_R_BADNUMBER (56): a number was expected and something else came (pushed back)
//   UMO_R_UNEXPECTEDTOKEN (32): any other mismatch (pushed back)
//   or any gettoken failure (41 for a number above 2^32-1).
umo_result_t umo_lex_getmastertoken(umo_lex_t *lex, umo_token_t *tokenp,
                                    umo_tokentype_t expect, umo_boolean_t eol);
// As getmastertoken expecting a number, read in octal.
umo_result_t umo_lex_getoctaltoken(umo_lex_t *lex, umo_token_t *tokenp, umo_boolean_t eol);

// The top source: its name ("file name", "buffer-0x..." or "stream-0x...";
// NULL when none is open) and its current line (1-based; 0 when none is open).
char *umo_lex_getsourcename(umo_lex_t *lex);
unsigned long umo_lex_getsourceline(umo_lex_t *lex);
umo_boolean_t umo_lex_isfile(umo_lex_t *lex);
// 29 when no source is open.
umo_result_t umo_lex_setsourcename(umo_lex_t *lex, const char *name);
umo_result_t umo_lex_setsourceline(umo_lex_t *lex, unsigned long line);
