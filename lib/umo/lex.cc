// The lexer. Each source keeps the characters read during the current gettoken
// call in `record`; `pos` is the read position inside it. A one-character
// look-ahead is undone by stepping `pos` back, and ungettoken rewinds `pos` to
// the start of the record, so the pushed-back token is lexed again from its
// input (with whatever options the next call brings). Line numbers follow every
// step forward and back, which keeps them exact across look-ahead and
// push-back.
#include <umo/lex.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/mem.h>

#define LEX_MAGIC UMO_MAGIC('L', 'e', 'x', '!')

namespace {

enum class kind { file, stream, buffer };

// One input on the lexer's stack. Invariant: pos never exceeds record.size(), and fresh input is
// fetched only when the two are equal.
struct source {
  kind type;
  FILE *fp = nullptr;  // file and stream
  umo_buffer_t *buf = nullptr;
  unsigned int bufpos = 0;
  bool ioerror = false;
  std::string name;
  unsigned long line = 1;
  std::string record;   // characters read during the current gettoken call
  size_t pos = 0;       // next character of `record` to replay
  // Offset in record where the latest token begins, past skipped blanks and comments;
  // umo_lex_getlasttokentext reads from here.
  size_t token_start = 0;
  bool last_was_eol = true;  // at the start of a line
  // Count of open parentheses under UMO_LEXOPT_DNSMULTILINE; while it is above zero, newlines do
  // not end the line.
  unsigned int paren = 0;
  // State at the start of the last gettoken, restored by ungettoken.
  unsigned long saved_line = 1;
  bool saved_last_was_eol = true;
  unsigned int saved_paren = 0;
};

// Cannot clash with input, because bytes are returned as values from 0 to 255.
constexpr int END = -1;

}  // namespace

// Only the last element of sources is read; opening pushes a source and closing returns to the one
// before. The token buffer is shared by all sources and reused by each gettoken call.
struct umo_lex {
  unsigned int magic;
  umo_mem_t *mctx;
  size_t maxtoken;
  std::vector<char> data;  // token text, maxtoken + 1 bytes
  size_t ntext;
  unsigned int comments;
  umo_lexspecials_t specials;
  std::vector<source *> sources;
};

namespace {

bool valid(const umo_lex_t *lex) { return UMO_MAGIC_VALID(lex, LEX_MAGIC); }

// Fetches one byte from the underlying input, bypassing the record. Buffer reads advance bufpos
// and leave the buffer's own current position alone. The stdio read takes no lock, so no other
// thread may use the stream meanwhile.
int fresh(source *s) {
  switch (s->type) {
    case kind::buffer:
      if (s->bufpos < s->buf->used) return ((unsigned char *)s->buf->base)[s->bufpos++];
      return END;
    case kind::file:
    case kind::stream: {
      int c = getc_unlocked(s->fp);
      if (c == EOF) {
        // END alone does not tell an error from end of input; this flag lets the callers choose
        // the result code.
        if (ferror(s->fp)) s->ioerror = true;
        return END;
      }
      return c;
    }
  }
  return END;
}

// Replays recorded characters first, then reads new ones and records them, so that everything
// consumed in this call can be rewound.
int getch(source *s) {
  int c;
  if (s->pos < s->record.size()) {
    c = (unsigned char)s->record[s->pos++];
  } else {
    c = fresh(s);
    // END is not recorded and pos stays put, which is why ungetch must ignore it.
    if (c == END) return END;
    s->record.push_back(char(c));
    s->pos++;
  }
  if (c == '\n') s->line++;
  return c;
}

// c must be the character getch returned last: it is not checked against the record, and it
// decides whether the line count steps back.
void ungetch(source *s, int c) {
  if (c == END) return;
  INSIST(s->pos > 0);
  s->pos--;
  if (c == '\n') s->line--;
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Appends one character to the token text; false when it would pass maxtoken.
bool put(umo_lex_t *lex, int c) {
  if (lex->ntext >= lex->maxtoken) return false;
  lex->data[lex->ntext++] = char(c);
  return true;
}

// The terminator fits even at full length because data holds maxtoken + 1 bytes. The region points
// into the lexer's buffer, so the text lasts only until the next gettoken call.
void settext(umo_lex_t *lex, umo_token_t *tokenp, umo_tokentype_t type) {
  lex->data[lex->ntext] = '\0';
  tokenp->type = type;
  tokenp->value.as_textregion.base = lex->data.data();
  tokenp->value.as_textregion.length = (unsigned int)lex->ntext;
}

// Skips a comment whose opening has been read. Line comments leave the newline
// to be read again so that it still ends the line.
umo_result_t skip_linecomment(source *s) {
  for (;;) {
    int c = getch(s);
    // A comment on a last line without a newline is complete; the main loop then meets END itself
    // and reports end of input or a read error.
    if (c == END) return UMO_R_SUCCESS;
    if (c == '\n') {
      ungetch(s, c);
      return UMO_R_SUCCESS;
    }
  }
}

umo_result_t skip_ccomment(source *s) {
  bool star = false;
  for (;;) {
    int c = getch(s);
    if (c == END) return s->ioerror ? UMO_R_IOERROR : UMO_R_UNEXPECTEDEND;
    if (star && c == '/') return UMO_R_SUCCESS;
    star = (c == '*');
  }
}

// Does `c` (already read) open a comment? Looks one character ahead for '/'.
bool comment_start(umo_lex_t *lex, source *s, int c) {
  if (c == ';' && (lex->comments & UMO_LEXCOMMENT_DNSMASTERFILE) != 0) return true;
  if (c == '#' && (lex->comments & UMO_LEXCOMMENT_SHELL) != 0) return true;
  if (c == '/' && (lex->comments & (UMO_LEXCOMMENT_C | UMO_LEXCOMMENT_CPLUSPLUS)) != 0) {
    // The look-ahead is undone at once whatever it finds; skip_comment reads the second character
    // again.
    int n = getch(s);
    ungetch(s, n);
    if (n == '*' && (lex->comments & UMO_LEXCOMMENT_C) != 0) return true;
    if (n == '/' && (lex->comments & UMO_LEXCOMMENT_CPLUSPLUS) != 0) return true;
  }
  return false;
}

umo_result_t skip_comment(source *s, int c) {
  if (c == '/') {
    int n = getch(s);
    // For "//" the second slash has just been consumed and the rest is skipped as a line comment.
    if (n == '*') return skip_ccomment(s);
  }
  return skip_linecomment(s);
}

// Reads the rest of a quoted string (the opening quote is consumed) into the
// token text, keeping escapes.
umo_result_t read_quoted(umo_lex_t *lex, source *s, unsigned int options) {
  for (;;) {
    int c = getch(s);
    if (c == END) return s->ioerror ? UMO_R_IOERROR : UMO_R_UNBALANCEDQUOTES;
    if (c == '"') return UMO_R_SUCCESS;
    if (c == '\n' && (options & UMO_LEXOPT_QSTRINGMULTILINE) == 0) {
      ungetch(s, c);  // the line still ends here
      return UMO_R_UNBALANCEDQUOTES;
    }
    // The backslash and its follower are stored together, so \" does not close the string, and an
    // escaped newline is accepted even without the multiline option.
    if (c == '\\') {
      int n = getch(s);
      if (n == END) return s->ioerror ? UMO_R_IOERROR : UMO_R_UNBALANCEDQUOTES;
      if (!put(lex, c) || !put(lex, n)) return UMO_R_NOSPACE;
      continue;
    }
    if (!put(lex, c)) return UMO_R_NOSPACE;
  }
}

// Collects text up to the brace matching an opening one already read. Inner braces are kept and
// the outer pair is dropped: after the first brace of "{a{b}c}" the depth goes 1, 2, 1, 0 and the
// text is "a{b}c". Escaped braces do not count.
umo_result_t read_btext(umo_lex_t *lex, source *s) {
  unsigned int depth = 1;
  for (;;) {
    int c = getch(s);
    if (c == END) return s->ioerror ? UMO_R_IOERROR : UMO_R_UNBALANCED;
    if (c == '\\') {
      int n = getch(s);
      if (n == END) return s->ioerror ? UMO_R_IOERROR : UMO_R_UNBALANCED;
      if (!put(lex, c) || !put(lex, n)) return UMO_R_NOSPACE;
      continue;
    }
    if (c == '{') depth++;
    if (c == '}' && --depth == 0) return UMO_R_SUCCESS;
    if (!put(lex, c)) return UMO_R_NOSPACE;
  }
}

// Does unescaped `c` (already read) end a string token? Ending characters other
// than END are pushed back by the caller.
bool ends_string(umo_lex_t *lex, source *s, int c, unsigned int options) {
  if (c == END || c == '\n' || is_blank(c)) return true;
  if ((options & UMO_LEXOPT_DNSMULTILINE) != 0 && (c == '(' || c == ')')) return true;
  if (comment_start(lex, s, c)) return true;
  return lex->specials[(unsigned char)c] != 0;
}

// Builds an unquoted token from c, which the caller has already read and found not to end a
// string. The result may turn into a vpair, a qvpair or a number, depending on the options and the
// text.
umo_result_t read_string(umo_lex_t *lex, source *s, int c, unsigned int options,
                         umo_token_t *tokenp) {
  umo_tokentype_t type = umo_tokentype_string;
  for (;; c = getch(s)) {
    // Tested before the ending characters, so an escaped blank, special or comment character
    // becomes part of the token.
    if (c == '\\') {
      int n = getch(s);
      if (n == END) return s->ioerror ? UMO_R_IOERROR : UMO_R_UNEXPECTEDEND;
      if (!put(lex, c) || !put(lex, n)) return UMO_R_NOSPACE;
      continue;
    }
    if (ends_string(lex, s, c, options)) {
      // The ending character is left for the next call, where it may be a token itself, such as a
      // newline or a special.
      ungetch(s, c);
      if (c == END && s->ioerror) return UMO_R_IOERROR;
      break;
    }
    // The equals sign stays in the text but the quotes do not: with UMO_LEXOPT_QVPAIR, key="a b"
    // yields key=a b. Once the type is vpair, later equals signs are ordinary characters.
    if (c == '=' && type == umo_tokentype_string &&
        (options & (UMO_LEXOPT_VPAIR | UMO_LEXOPT_QVPAIR)) != 0) {
      if (!put(lex, c)) return UMO_R_NOSPACE;
      int n = getch(s);
      if (n == '"' && (options & UMO_LEXOPT_QVPAIR) != 0) {
        umo_result_t result = read_quoted(lex, s, options);
        if (result != UMO_R_SUCCESS) return result;
        settext(lex, tokenp, umo_tokentype_qvpair);
        return UMO_R_SUCCESS;
      }
      // The character after the equals sign goes back so that the loop applies its escape and
      // ending tests to it.
      ungetch(s, n);
      if ((options & UMO_LEXOPT_VPAIR) != 0) type = umo_tokentype_vpair;
      continue;
    }
    if (!put(lex, c)) return UMO_R_NOSPACE;
  }

  // Only text made wholly of digits valid in the base converts; anything else stays a string, so
  // "089" is a string in octal mode and 89 in decimal.
  if (type == umo_tokentype_string && (options & UMO_LEXOPT_NUMBER) != 0 && lex->ntext > 0) {
    unsigned int base = (options & UMO_LEXOPT_OCTAL) != 0 ? 8 : 10;
    bool digits = true;
    for (size_t i = 0; i < lex->ntext && digits; i++)
      digits = is_digit(lex->data[i]) && unsigned(lex->data[i] - '0') < base;
    if (digits) {
      uint64_t v = 0;
      for (size_t i = 0; i < lex->ntext; i++) {
        v = v * base + unsigned(lex->data[i] - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap. 4294967295 passes and 4294967296 returns UMO_R_RANGE.
        if (v > UINT32_MAX) return UMO_R_RANGE;
      }
      lex->data[lex->ntext] = '\0';
      tokenp->type = umo_tokentype_number;
      tokenp->value.as_ulong = (unsigned long)v;
      return UMO_R_SUCCESS;
    }
  }
  settext(lex, tokenp, type);
  return UMO_R_SUCCESS;
}

// Loops over input that yields no token (blanks, comments, parentheses, unreported newlines) until
// it has a token or an error. The order of tests sets precedence: a character that opens a
// comment, group or quoted string under the current options is not seen as a special.
umo_result_t lex_token(umo_lex_t *lex, source *s, unsigned int options, umo_token_t *tokenp) {
  for (;;) {
    s->token_start = s->pos;
    int c = getch(s);
    if (c == END) {
      if (s->ioerror) return UMO_R_IOERROR;
      if (s->paren != 0) {
        s->paren = 0;  // report once, then plain end of input
        return UMO_R_UNBALANCED;
      }
      if ((options & UMO_LEXOPT_EOF) != 0) {
        tokenp->type = umo_tokentype_eof;
        return UMO_R_SUCCESS;
      }
      return UMO_R_EOF;
    }
    if (c == '\n') {
      // last_was_eol is left false here, so indentation on a continuation line is not taken for
      // initial whitespace.
      if (s->paren != 0 && (options & UMO_LEXOPT_DNSMULTILINE) != 0) continue;
      s->last_was_eol = true;
      if ((options & UMO_LEXOPT_EOL) != 0) {
        tokenp->type = umo_tokentype_eol;
        tokenp->value.as_char = '\n';
        return UMO_R_SUCCESS;
      }
      continue;
    }
    // Dropped before the line-start flag is cleared, so a carriage return does not hide whitespace
    // that follows it at the start of a line.
    if (c == '\r') continue;
    // Remembered before clearing, since only the first character of a line can begin an initialws
    // token.
    bool line_start = s->last_was_eol;
    s->last_was_eol = false;
    if (c == ' ' || c == '\t') {
      if (!line_start || (options & UMO_LEXOPT_INITIALWS) == 0 || s->paren != 0) continue;
      // Only the presence of the whitespace matters: keep what fits.
      do {
        if (lex->ntext < lex->maxtoken) lex->data[lex->ntext++] = char(c);
        c = getch(s);
      } while (c == ' ' || c == '\t');
      ungetch(s, c);
      settext(lex, tokenp, umo_tokentype_initialws);
      return UMO_R_SUCCESS;
    }
    if (comment_start(lex, s, c)) {
      umo_result_t result = skip_comment(s, c);
      if (result != UMO_R_SUCCESS) return result;
      continue;
    }
    if ((options & UMO_LEXOPT_DNSMULTILINE) != 0 && (c == '(' || c == ')')) {
      if (c == '(') {
        // Refuses to let the counter wrap to zero, which would make open groups look closed.
        if (s->paren == UINT_MAX) return UMO_R_UNBALANCED;
        s->paren++;
      } else {
        if (s->paren == 0) return UMO_R_UNBALANCED;
        s->paren--;
      }
      continue;
    }
    if (c == '"' && (options & UMO_LEXOPT_QSTRING) != 0) {
      umo_result_t result = read_quoted(lex, s, options);
      if (result != UMO_R_SUCCESS) return result;
      settext(lex, tokenp, umo_tokentype_qstring);
      return UMO_R_SUCCESS;
    }
    if (c == '{' && (options & UMO_LEXOPT_BTEXT) != 0) {
      umo_result_t result = read_btext(lex, s);
      if (result != UMO_R_SUCCESS) return result;
      settext(lex, tokenp, umo_tokentype_btext);
      return UMO_R_SUCCESS;
    }
    if (lex->specials[(unsigned char)c] != 0) {
      tokenp->type = umo_tokentype_special;
      tokenp->value.as_char = char(c);
      return UMO_R_SUCCESS;
    }
    return read_string(lex, s, c, options, tokenp);
  }
}

umo_result_t push(umo_lex_t *lex, source *s) {
  lex->sources.push_back(s);
  return UMO_R_SUCCESS;
}

}  // namespace

// Nothing is open yet, so a source must be opened before tokens can be read. The upper bound on
// maxtoken keeps maxtoken + 1 from wrapping to zero.
umo_result_t umo_lex_create(umo_mem_t *mctx, size_t maxtoken, umo_lex_t **lexp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(maxtoken > 0 && maxtoken < SIZE_MAX);
  REQUIRE(lexp != nullptr && *lexp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(umo_lex_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  // The struct has C++ members, so it is constructed in the raw block here and destroyed by an
  // explicit destructor call in umo_lex_destroy.
  umo_lex_t *lex = new (mem) umo_lex_t();
  lex->magic = LEX_MAGIC;
  lex->mctx = nullptr;
  umo_mem_attach(mctx, &lex->mctx);
  lex->maxtoken = maxtoken;
  lex->data.resize(maxtoken + 1);
  lex->ntext = 0;
  lex->comments = 0;
  memset(lex->specials, 0, sizeof(lex->specials));
  *lexp = lex;
  return UMO_R_SUCCESS;
}

void umo_lex_destroy(umo_lex_t **lexp) {
  REQUIRE(lexp != nullptr && valid(*lexp));
  umo_lex_t *lex = *lexp;
  *lexp = nullptr;
  while (!lex->sources.empty()) (void)umo_lex_close(lex);
  lex->magic = 0;
  // Copied out because the lexer's own storage is released together with this reference.
  umo_mem_t *mctx = lex->mctx;
  lex->~umo_lex();
  umo_mem_putanddetach(&mctx, lex, sizeof(umo_lex_t));
}

void umo_lex_setcomments(umo_lex_t *lex, unsigned int comments) {
  REQUIRE(valid(lex));
  lex->comments = comments;
}

unsigned int umo_lex_getcomments(umo_lex_t *lex) {
  REQUIRE(valid(lex));
  return lex->comments;
}

void umo_lex_setspecials(umo_lex_t *lex, umo_lexspecials_t specials) {
  REQUIRE(valid(lex));
  memcpy(lex->specials, specials, sizeof(lex->specials));
}

void umo_lex_getspecials(umo_lex_t *lex, umo_lexspecials_t specials) {
  REQUIRE(valid(lex));
  memcpy(specials, lex->specials, sizeof(lex->specials));
}

umo_result_t umo_lex_openfile(umo_lex_t *lex, const char *filename) {
  REQUIRE(valid(lex));
  REQUIRE(filename != nullptr);
  FILE *fp = fopen(filename, "r");
  if (fp == nullptr) return umo_result_fromerrno(errno);
  source *s = new source;
  s->type = kind::file;
  s->fp = fp;
  s->name = filename;
  return push(lex, s);
}

// The caller keeps ownership: umo_lex_close closes only files the lexer opened by name.
umo_result_t umo_lex_openstream(umo_lex_t *lex, FILE *stream) {
  REQUIRE(valid(lex));
  REQUIRE(stream != nullptr);
  source *s = new source;
  s->type = kind::stream;
  s->fp = stream;
  char name[64];
  snprintf(name, sizeof(name), "stream-%p", (void *)stream);
  s->name = name;
  return push(lex, s);
}

// Starts at the buffer's current position and reads up to used, checked at every read. The buffer
// is not copied, so it must outlive the source.
umo_result_t umo_lex_openbuffer(umo_lex_t *lex, umo_buffer_t *buffer) {
  REQUIRE(valid(lex));
  REQUIRE(UMO_BUFFER_VALID(buffer));
  source *s = new source;
  s->type = kind::buffer;
  s->buf = buffer;
  s->bufpos = buffer->current;
  char name[64];
  snprintf(name, sizeof(name), "buffer-%p", (void *)buffer);
  s->name = name;
  return push(lex, s);
}

// Drops the newest source along with any pushed-back text, and reading resumes in the source
// beneath it.
umo_result_t umo_lex_close(umo_lex_t *lex) {
  REQUIRE(valid(lex));
  if (lex->sources.empty()) return UMO_R_NOMORE;
  source *s = lex->sources.back();
  lex->sources.pop_back();
  if (s->type == kind::file) fclose(s->fp);
  delete s;
  return UMO_R_SUCCESS;
}

// The end of a source does not pop it: the caller must call umo_lex_close to return to the
// enclosing one.
umo_result_t umo_lex_gettoken(umo_lex_t *lex, unsigned int options, umo_token_t *tokenp) {
  REQUIRE(valid(lex));
  REQUIRE(tokenp != nullptr);
  if (lex->sources.empty()) {
    if ((options & UMO_LEXOPT_NOMORE) != 0) {
      tokenp->type = umo_tokentype_nomore;
      return UMO_R_SUCCESS;
    }
    return UMO_R_NOMORE;
  }
  source *s = lex->sources.back();
  // What earlier calls consumed is gone; text pushed back stays to be replayed.
  s->record.erase(0, s->pos);
  s->pos = 0;
  s->token_start = 0;
  // This snapshot is what umo_lex_ungettoken restores, so it must be taken before any character is
  // read.
  s->saved_line = s->line;
  s->saved_last_was_eol = s->last_was_eol;
  s->saved_paren = s->paren;
  lex->ntext = 0;
  lex->data[0] = '\0';
  return lex_token(lex, s, options, tokenp);
}

// Undoes the last gettoken only; repeating it changes nothing more. For "foo bar" the first call
// records "foo " with pos 3, since the blank was read ahead. Rewinding to 0 yields foo again,
// while another gettoken would instead erase "foo" and replay the blank.
void umo_lex_ungettoken(umo_lex_t *lex, umo_token_t *tokenp) {
  REQUIRE(valid(lex));
  REQUIRE(tokenp != nullptr);
  REQUIRE(!lex->sources.empty());
  source *s = lex->sources.back();
  s->pos = 0;
  s->token_start = 0;
  s->line = s->saved_line;
  s->last_was_eol = s->saved_last_was_eol;
  s->paren = s->saved_paren;
}

// Gives the raw input of the last token, with any quotes or braces that the token text leaves out.
// It points into the record, so it lasts only until the next gettoken or close. After ungettoken
// the length is zero.
umo_result_t umo_lex_getlasttokentext(umo_lex_t *lex, umo_token_t *tokenp, umo_region_t *r) {
  REQUIRE(valid(lex));
  REQUIRE(tokenp != nullptr && r != nullptr);
  if (lex->sources.empty()) return UMO_R_NOMORE;
  source *s = lex->sources.back();
  size_t start = s->token_start <= s->pos ? s->token_start : s->pos;
  r->base = (unsigned char *)s->record.data() + start;
  r->length = (unsigned int)(s->pos - start);
  return UMO_R_SUCCESS;
}

// Reads one token and insists on the expected type. With eol set, the end of line or input is also
// accepted, so the caller must look at the type.
umo_result_t umo_lex_getmastertoken(umo_lex_t *lex, umo_token_t *tokenp,
                                    umo_tokentype_t expect, umo_boolean_t eol) {
  REQUIRE(expect == umo_tokentype_string || expect == umo_tokentype_qstring ||
          expect == umo_tokentype_number);
  unsigned int options =
      UMO_LEXOPT_EOL | UMO_LEXOPT_EOF | UMO_LEXOPT_DNSMULTILINE | UMO_LEXOPT_ESCAPE;
  if (expect == umo_tokentype_qstring)
    options |= UMO_LEXOPT_QSTRING;
  else if (expect == umo_tokentype_number)
    options |= UMO_LEXOPT_NUMBER;
  umo_result_t result = umo_lex_gettoken(lex, options, tokenp);
  if (result != UMO_R_SUCCESS) return result;
  bool end = tokenp->type == umo_tokentype_eol || tokenp->type == umo_tokentype_eof;
  if (eol && end) return UMO_R_SUCCESS;
  // A value that may be quoted can also be written bare.
  if (tokenp->type == umo_tokentype_string && expect == umo_tokentype_qstring)
    return UMO_R_SUCCESS;
  if (tokenp->type != expect) {
    // Pushed back so that the caller can recover from the same point; for an early line end, the
    // newline is still there to be read. Errors from gettoken itself are returned without a
    // push-back.
    umo_lex_ungettoken(lex, tokenp);
    if (end) return UMO_R_UNEXPECTEDEND;
    if (expect == umo_tokentype_number) return UMO_R_BADNUMBER;
    return UMO_R_UNEXPECTEDTOKEN;
  }
  return UMO_R_SUCCESS;
}

// Works like umo_lex_getmastertoken for a number, but in base 8: 755 gives 493, while 789 is
// pushed back with UMO_R_BADNUMBER.
umo_result_t umo_lex_getoctaltoken(umo_lex_t *lex, umo_token_t *tokenp, umo_boolean_t eol) {
  unsigned int options = UMO_LEXOPT_EOL | UMO_LEXOPT_EOF | UMO_LEXOPT_DNSMULTILINE |
                         UMO_LEXOPT_ESCAPE | UMO_LEXOPT_NUMBER | UMO_LEXOPT_OCTAL;
  umo_result_t result = umo_lex_gettoken(lex, options, tokenp);
  if (result != UMO_R_SUCCESS) return result;
  bool end = tokenp->type == umo_tokentype_eol || tokenp->type == umo_tokentype_eof;
  if (eol && end) return UMO_R_SUCCESS;
  if (tokenp->type != umo_tokentype_number) {
    umo_lex_ungettoken(lex, tokenp);
    return end ? UMO_R_UNEXPECTEDEND : UMO_R_BADNUMBER;
  }
  return UMO_R_SUCCESS;
}

// The pointer refers to the source's own string, so it is good only until the source is renamed or
// closed.
char *umo_lex_getsourcename(umo_lex_t *lex) {
  REQUIRE(valid(lex));
  if (lex->sources.empty()) return nullptr;
  return lex->sources.back()->name.data();
}

// Counts newlines consumed so far, so right after an eol token it already names the following
// line. Returns 0 when no source is open.
unsigned long umo_lex_getsourceline(umo_lex_t *lex) {
  REQUIRE(valid(lex));
  if (lex->sources.empty()) return 0;
  return lex->sources.back()->line;
}

umo_boolean_t umo_lex_isfile(umo_lex_t *lex) {
  REQUIRE(valid(lex));
  return !lex->sources.empty() && lex->sources.back()->type == kind::file;
}

umo_result_t umo_lex_setsourcename(umo_lex_t *lex, const char *name) {
  REQUIRE(valid(lex));
  REQUIRE(name != nullptr);
  if (lex->sources.empty()) return UMO_R_NOMORE;
  lex->sources.back()->name = name;
  return UMO_R_SUCCESS;
}

umo_result_t umo_lex_setsourceline(umo_lex_t *lex, unsigned long line) {
  REQUIRE(valid(lex));
  if (lex->sources.empty()) return UMO_R_NOMORE;
  lex->sources.back()->line = line;
  return UMO_R_SUCCESS;
}
