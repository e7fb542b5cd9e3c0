// The lexer: comments, multi-line parentheses and their line numbers, quoted
// strings, kept escapes, initial whitespace, token limits, numbers, push-back,
// stacked sources and the rdata helper.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>
#include <umo/result.h>

namespace {

// Runs short inputs through the umo lexer and compares what comes back with expected text. The
// fixture owns a memory context, one lexer at a time and the storage behind the buffers it opens.
// A test calls make, then any settings, then open; after that next turns one gettoken call into a
// short string, and all joins such strings until eof or a failure. A failure shows as "!" and its
// result code, so one expected string covers both tokens and errors. To start again with a new
// lexer, a test destroys the old one before it calls make.
class LexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS); }
  // The lexer goes first, because it may still have a buffer open, and the memory context it was
  // created from goes last. The null check relies on umo_lex_destroy clearing the pointer, since
  // several tests destroy their last lexer themselves.
  void TearDown() override {
    if (lex != nullptr) umo_lex_destroy(&lex);
    for (auto *b : buffers) delete b;
    for (auto *t : texts) delete t;
    umo_mem_destroy(&mctx);
  }
  // Overwrites lex, so the previous lexer must be gone by then. A failed ASSERT here returns from
  // make only, not from the calling test.
  void make(size_t maxtoken = 1024) { ASSERT_EQ(umo_lex_create(mctx, maxtoken, &lex), UMO_R_SUCCESS); }
  // Opens `text` as a buffer source (kept alive for the test).
  void open(const std::string &text) {
    // The buffer refers to the string's own bytes, so the copy must stay at one address. Short
    // strings keep their bytes inside the object, which is why texts holds pointers: growing a
    // vector of strings would move them.
    auto *t = new std::string(text);
    texts.push_back(t);
    auto *b = new umo_buffer_t;
    umo_buffer_init(b, t->data(), (unsigned int)t->size());
    // The length comes from size(), not from a terminator, so NUL bytes inside the input count as
    // content. The binary test needs this.
    umo_buffer_add(b, (unsigned int)t->size());
    buffers.push_back(b);
    ASSERT_EQ(umo_lex_openbuffer(lex, b), UMO_R_SUCCESS);
  }
  // Describes the next token as "type:text" (or the result as "!N").
  std::string next(unsigned int options) {
    // tok is looked at only after success; on failure the result code alone makes the string.
    umo_token_t tok;
    umo_result_t r = umo_lex_gettoken(lex, options, &tok);
    if (r != UMO_R_SUCCESS) return "!" + std::to_string(r);
    return describe(tok);
  }
  // The token type decides which member of value may be read: a text region, a number or a single
  // character. The end tokens are described by name alone, and a type not listed gives "?", which
  // matches no expected string.
  static std::string describe(const umo_token_t &tok) {
    switch (tok.type) {
      case umo_tokentype_string: return "s:" + text(tok);
      case umo_tokentype_qstring: return "q:" + text(tok);
      case umo_tokentype_initialws: return "ws:" + text(tok);
      case umo_tokentype_btext: return "b:" + text(tok);
      case umo_tokentype_vpair: return "v:" + text(tok);
      case umo_tokentype_qvpair: return "qv:" + text(tok);
      case umo_tokentype_number: return "n:" + std::to_string(tok.value.as_ulong);
      case umo_tokentype_special: return std::string("sp:") + tok.value.as_char;
      case umo_tokentype_eol: return "eol";
      case umo_tokentype_eof: return "eof";
      case umo_tokentype_nomore: return "nomore";
      default: return "?";
    }
  }
  static std::string text(const umo_token_t &tok) {
    return std::string(tok.value.as_textregion.base, tok.value.as_textregion.length);
  }
  // All tokens up to eof or the first failure, space separated.
  std::string all(unsigned int options) {
    // Token text carries a type prefix, so a word "eof" reads "s:eof" and text starting with "!"
    // reads "s:!...". Neither can be taken for one of the two stop conditions. The limit of 1000
    // rounds ends the loop if the lexer stops making progress.
    std::string out;
    for (int i = 0; i < 1000; i++) {
      // UMO_LEXOPT_EOF is added here so that the end of input arrives as a token; without it the
      // end is a failure and each expected string would finish with a code.
      std::string t = next(options | UMO_LEXOPT_EOF);
      out += (out.empty() ? "" : " ") + t;
      if (t == "eof" || t[0] == '!') break;
    }
    return out;
  }

  umo_mem_t *mctx = nullptr;
  umo_lex_t *lex = nullptr;
  std::vector<umo_buffer_t *> buffers;
  std::vector<std::string *> texts;
};

// Leaves out UMO_LEXOPT_EOF and UMO_LEXOPT_INITIALWS, so next(MASTER) fails at the end of input,
// and leading blanks are skipped unless a test adds the option.
constexpr unsigned int MASTER = UMO_LEXOPT_EOL | UMO_LEXOPT_DNSMULTILINE | UMO_LEXOPT_ESCAPE;

TEST_F(LexTest, CommentStylesEachOnlyWhenAsked) {
  struct {
    unsigned int comments;
    const char *input;
    const char *tokens;
  } cases[] = {
      {UMO_LEXCOMMENT_DNSMASTERFILE, "a ; b c\nd", "s:a eol s:d eof"},
      {UMO_LEXCOMMENT_DNSMASTERFILE, "a;b\n", "s:a eol eof"},
      {0, "a ; b", "s:a s:; s:b eof"},
      {UMO_LEXCOMMENT_SHELL, "x # y\nz", "s:x eol s:z eof"},
      {UMO_LEXCOMMENT_CPLUSPLUS, "x // y\nz", "s:x eol s:z eof"},
      {UMO_LEXCOMMENT_CPLUSPLUS, "a/b", "s:a/b eof"},
      {UMO_LEXCOMMENT_C, "x /* y\n z */ w", "s:x s:w eof"},
      {UMO_LEXCOMMENT_C, "x/**/w /*/ still */ v", "s:x s:w s:v eof"},
      {UMO_LEXCOMMENT_C, "x // y", "s:x s:// s:y eof"},
      {UMO_LEXCOMMENT_C, "x /* open", "s:x !24"},
      {UMO_LEXCOMMENT_DNSMASTERFILE, "a\\;b ;c", "s:a\\;b eof"},
  };
  for (auto &c : cases) {
    make();
    umo_lex_setcomments(lex, c.comments);
    EXPECT_EQ(umo_lex_getcomments(lex), c.comments);
    open(c.input);
    EXPECT_EQ(all(UMO_LEXOPT_EOL), c.tokens) << c.input;
    umo_lex_destroy(&lex);
  }
}

// The line number moves on when a newline is consumed, including those swallowed inside
// parentheses. By the first eol three newlines have gone by, so the line is 1 + 3 = 4, already
// that of "next".
TEST_F(LexTest, ParenthesesJoinLinesAndKeepLineNumbers) {
  make();
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  open("soa ( 1 ; one\n  2\n  3 )\nnext\n");
  EXPECT_EQ(next(MASTER), "s:soa");
  EXPECT_EQ(next(MASTER), "s:1");
  EXPECT_EQ(umo_lex_getsourceline(lex), 1u);
  EXPECT_EQ(next(MASTER), "s:2");
  EXPECT_EQ(umo_lex_getsourceline(lex), 2u);
  EXPECT_EQ(next(MASTER), "s:3");
  EXPECT_EQ(next(MASTER), "eol");
  EXPECT_EQ(umo_lex_getsourceline(lex), 4u);
  EXPECT_EQ(next(MASTER), "s:next");
  EXPECT_EQ(umo_lex_getsourceline(lex), 4u);
  EXPECT_EQ(next(MASTER), "eol");
  EXPECT_EQ(next(MASTER), "!14");
  EXPECT_EQ(umo_lex_getsourceline(lex), 5u);
  // Without the option a parenthesis is ordinary text.
  umo_lex_destroy(&lex);
  make();
  open("a(b) (\n");
  EXPECT_EQ(all(UMO_LEXOPT_EOL), "s:a(b) s:( eol eof");
}

// With the multi-line option a parenthesis also ends a word, so "(b)c" gives b and c. A ")" at
// depth 0 fails at once, while an open "(" fails only at the end of input. In "((a))" the depth
// goes to 2 and back to 0, so b follows normally.
TEST_F(LexTest, UnbalancedParentheses) {
  struct {
    const char *input;
    const char *tokens;
  } cases[] = {
      {"a )\nb", "s:a !28"},
      {"a ( b\nc", "s:a s:b s:c !28"},
      {"a (b)c) d", "s:a s:b s:c !28"},
      {"((a)) b", "s:a s:b eof"},
  };
  for (auto &c : cases) {
    make();
    open(c.input);
    EXPECT_EQ(all(MASTER), c.tokens) << c.input;
    umo_lex_destroy(&lex);
  }
  // The error at the end of input is reported once, naming the last line; then
  // the input simply ends.
  make();
  open("x (\ny\n");
  EXPECT_EQ(next(MASTER), "s:x");
  EXPECT_EQ(next(MASTER), "s:y");
  EXPECT_EQ(next(MASTER), "!28");
  EXPECT_EQ(umo_lex_getsourceline(lex), 3u);
  EXPECT_EQ(next(MASTER | UMO_LEXOPT_EOF), "eof");
}

// Backslashes stay in the token, but they decide where it ends: in the second row the quote after
// "a" is escaped, while the last one follows a complete pair of backslashes and closes the string.
// The row with ";" and "(" runs with comments and parentheses on; had that "(" been counted, the
// row would end in a failure instead of eof.
TEST_F(LexTest, QuotedStrings) {
  struct {
    unsigned int options;
    const char *input;
    const char *tokens;
  } cases[] = {
      {UMO_LEXOPT_QSTRING, "\"a b\" c", "q:a b s:c eof"},
      {UMO_LEXOPT_QSTRING, "\"a\\\"b\\\\\" c", "q:a\\\"b\\\\ s:c eof"},
      {UMO_LEXOPT_QSTRING, "\"\"", "q: eof"},
      {UMO_LEXOPT_QSTRING, "\"open", "!52"},
      {UMO_LEXOPT_QSTRING, "\"a\nb\"", "!52"},
      {UMO_LEXOPT_QSTRING | UMO_LEXOPT_QSTRINGMULTILINE, "\"a\nb\" c", "q:a\nb s:c eof"},
      {UMO_LEXOPT_QSTRING, "\"a;b(c\" d", "q:a;b(c s:d eof"},
      {UMO_LEXOPT_QSTRING, "\"ends\\", "!52"},
      {0, "\"a b\"", "s:\"a s:b\" eof"},
  };
  for (auto &c : cases) {
    make();
    umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
    open(c.input);
    EXPECT_EQ(all(c.options | UMO_LEXOPT_DNSMULTILINE), c.tokens) << c.input;
    umo_lex_destroy(&lex);
  }
  // An unterminated string stops at the line end; the end of line still comes
  // and the line number is right for the next line.
  make();
  open("\"abc\nnext\n");
  EXPECT_EQ(next(UMO_LEXOPT_QSTRING | UMO_LEXOPT_EOL), "!52");
  EXPECT_EQ(umo_lex_getsourceline(lex), 1u);
  EXPECT_EQ(next(UMO_LEXOPT_QSTRING | UMO_LEXOPT_EOL), "eol");
  EXPECT_EQ(next(UMO_LEXOPT_QSTRING | UMO_LEXOPT_EOL), "s:next");
  EXPECT_EQ(umo_lex_getsourceline(lex), 2u);
}

TEST_F(LexTest, EscapesStayInTheToken) {
  make();
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  // Zeroed first, so only the two braces set below are special. The index is cast to unsigned char
  // because plain char may be negative.
  umo_lexspecials_t specials = {};
  specials[(unsigned char)'{'] = 1;
  specials[(unsigned char)'}'] = 1;
  umo_lex_setspecials(lex, specials);
  umo_lexspecials_t back;
  umo_lex_getspecials(lex, back);
  EXPECT_EQ(memcmp(specials, back, sizeof(back)), 0);
  // Each backslash takes the next byte with it, so an escaped space, semicolon, parenthesis or
  // brace does not split the token, while the bare braces in x{y} do. In the pair of backslashes
  // the second is the escaped one, so the space after it ends the token as usual.
  open("a\\ b\\;c\\(d\\)e\\{f \\065\\. x{y} \\\\ z\\");
  // A backslash as the last byte of input has nothing to escape.
  EXPECT_EQ(all(MASTER), "s:a\\ b\\;c\\(d\\)e\\{f s:\\065\\. s:x sp:{ s:y sp:} s:\\\\ !24");
}

TEST_F(LexTest, InitialWhitespace) {
  make();
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  open("owner a\n\t  b c\n  ; note\n(x\n y)\n");
  unsigned int opts = MASTER | UMO_LEXOPT_INITIALWS;
  // The blanks are returned as they stand, followed by the separator that all adds: a tab and two
  // spaces, then two spaces before the comment. The space before y gives no token, because the
  // line break in front of it lies inside parentheses.
  EXPECT_EQ(all(opts), "s:owner s:a eol ws:\t   s:b s:c eol ws:   eol s:x s:y eol eof");
  // Without the option, the same input has no whitespace tokens.
  umo_lex_destroy(&lex);
  make();
  open("a\n  b\n");
  EXPECT_EQ(all(MASTER), "s:a eol s:b eol eof");
}

// The limit is inclusive: with 4, "abcd" fits and "abcde" fails. For quoted strings only the
// content counts, so the quotes around wxyz take no room.
TEST_F(LexTest, TokenLongerThanMaxtokenIsNoSpace) {
  make(4);
  open("abcd abcde \"wxyz\" \"vwxyz\"");
  EXPECT_EQ(next(UMO_LEXOPT_QSTRING), "s:abcd");
  EXPECT_EQ(next(UMO_LEXOPT_QSTRING), "!19");
  umo_lex_destroy(&lex);
  make(4);
  open("\"wxyz\" \"vwxyz\" ab\\c");
  EXPECT_EQ(next(UMO_LEXOPT_QSTRING), "q:wxyz");
  EXPECT_EQ(next(UMO_LEXOPT_QSTRING), "!19");
  umo_lex_destroy(&lex);
  make(3);
  open("ab\\c");  // the escape takes two bytes of the limit
  EXPECT_EQ(next(0), "!19");
}

// A word with any character that is not a digit of the base falls back to a string, but a number
// too large is an error, not a string. 4294967295 is the largest 32-bit value and one more fails.
// In octal 755 gives 7*64 + 5*8 + 5 = 493, while 8 and 019 stay strings.
TEST_F(LexTest, NumbersAndStrings) {
  struct {
    unsigned int options;
    const char *input;
    const char *tokens;
  } cases[] = {
      {UMO_LEXOPT_NUMBER, "0 42 4294967295 1h 12a x1", "n:0 n:42 n:4294967295 s:1h s:12a s:x1 eof"},
      {UMO_LEXOPT_NUMBER, "4294967296", "!41"},
      {UMO_LEXOPT_NUMBER, "99999999999999999999999", "!41"},
      {0, "42", "s:42 eof"},
      {UMO_LEXOPT_NUMBER | UMO_LEXOPT_OCTAL, "755 8 019", "n:493 s:8 s:019 eof"},
  };
  for (auto &c : cases) {
    make();
    open(c.input);
    EXPECT_EQ(all(c.options), c.tokens) << c.input;
    umo_lex_destroy(&lex);
  }
}

TEST_F(LexTest, UngetReplaysWithOtherOptionsAndRestoresLine) {
  make();
  open("123\n\"q r\" x\n");
  umo_token_t tok;
  ASSERT_EQ(umo_lex_gettoken(lex, UMO_LEXOPT_EOL, &tok), UMO_R_SUCCESS);
  EXPECT_EQ(describe(tok), "s:123");
  // Pushing back makes the lexer scan the same input again, so the options of the next call decide
  // the type: the string 123 comes back as a number.
  umo_lex_ungettoken(lex, &tok);
  EXPECT_EQ(next(UMO_LEXOPT_EOL | UMO_LEXOPT_NUMBER), "n:123");
  ASSERT_EQ(umo_lex_gettoken(lex, UMO_LEXOPT_EOL, &tok), UMO_R_SUCCESS);
  EXPECT_EQ(describe(tok), "eol");
  EXPECT_EQ(umo_lex_getsourceline(lex), 2u);
  umo_lex_ungettoken(lex, &tok);
  EXPECT_EQ(umo_lex_getsourceline(lex), 1u);
  EXPECT_EQ(next(UMO_LEXOPT_EOL), "eol");
  ASSERT_EQ(umo_lex_gettoken(lex, UMO_LEXOPT_EOL, &tok), UMO_R_SUCCESS);
  EXPECT_EQ(describe(tok), "s:\"q");
  umo_region_t r;
  ASSERT_EQ(umo_lex_getlasttokentext(lex, &tok, &r), UMO_R_SUCCESS);
  EXPECT_EQ(std::string((char *)r.base, r.length), "\"q");
  // The second reading may end elsewhere than the first. Without the quote option the token
  // stopped at the space after q; now it runs on to the closing quote.
  umo_lex_ungettoken(lex, &tok);
  EXPECT_EQ(next(UMO_LEXOPT_EOL | UMO_LEXOPT_QSTRING), "q:q r");
  EXPECT_EQ(next(UMO_LEXOPT_EOL), "s:x");
  // Paren depth is restored too: a pushed-back "(" is counted once.
  umo_lex_destroy(&lex);
  make();
  // The first call consumes "(" on its way to a. If the push-back left the depth at 1, reading "("
  // again would make it 2, the ")" would bring it to 1, and the input would end in a failure.
  open("( a\n b )\n");
  ASSERT_EQ(umo_lex_gettoken(lex, MASTER, &tok), UMO_R_SUCCESS);
  umo_lex_ungettoken(lex, &tok);
  EXPECT_EQ(all(MASTER), "s:a s:b eol eof");
}

TEST_F(LexTest, StackedSourcesAndNames) {
  make();
  EXPECT_EQ(next(0), "!29");
  EXPECT_EQ(next(UMO_LEXOPT_NOMORE), "nomore");
  EXPECT_EQ(umo_lex_getsourcename(lex), nullptr);
  EXPECT_EQ(umo_lex_close(lex), UMO_R_NOMORE);

  // mkstemp writes the final name into this array, so it cannot be a string literal.
  char path[] = "/tmp/lextestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *fp = fdopen(fd, "w");
  fputs("outer1\nouter2 after\n", fp);
  // Closing flushes the text to disk before the lexer opens the file by name; it also closes fd.
  fclose(fp);

  ASSERT_EQ(umo_lex_openfile(lex, path), UMO_R_SUCCESS);
  EXPECT_TRUE(umo_lex_isfile(lex));
  EXPECT_STREQ(umo_lex_getsourcename(lex), path);
  EXPECT_EQ(next(UMO_LEXOPT_EOL), "s:outer1");
  EXPECT_EQ(next(UMO_LEXOPT_EOL), "eol");
  EXPECT_EQ(next(UMO_LEXOPT_EOL), "s:outer2");

  open("inner1\ninner2\n");
  EXPECT_FALSE(umo_lex_isfile(lex));
  EXPECT_EQ(strncmp(umo_lex_getsourcename(lex), "buffer-", 7), 0);
  EXPECT_EQ(umo_lex_setsourcename(lex, "inc.db"), UMO_R_SUCCESS);
  EXPECT_STREQ(umo_lex_getsourcename(lex), "inc.db");
  EXPECT_EQ(umo_lex_getsourceline(lex), 1u);
  EXPECT_EQ(all(UMO_LEXOPT_EOL), "s:inner1 eol s:inner2 eol eof");
  // The inner source counts its own lines: it starts at 1 and passes two newlines. Reaching its
  // end does not return to the file; that takes the close below.
  EXPECT_EQ(umo_lex_getsourceline(lex), 3u);
  EXPECT_EQ(umo_lex_close(lex), UMO_R_SUCCESS);

  // Back in the file where it was left.
  EXPECT_STREQ(umo_lex_getsourcename(lex), path);
  EXPECT_EQ(umo_lex_getsourceline(lex), 2u);
  EXPECT_EQ(all(UMO_LEXOPT_EOL), "s:after eol eof");
  EXPECT_EQ(umo_lex_setsourceline(lex, 100), UMO_R_SUCCESS);
  EXPECT_EQ(umo_lex_getsourceline(lex), 100u);
  EXPECT_EQ(umo_lex_close(lex), UMO_R_SUCCESS);
  unlink(path);
  EXPECT_EQ(umo_lex_openfile(lex, path), UMO_R_FILENOTFOUND);

  // A stream is read but not closed by the lexer.
  FILE *mem = fmemopen((void *)"s1 s2", 5, "r");
  ASSERT_NE(mem, nullptr);
  ASSERT_EQ(umo_lex_openstream(lex, mem), UMO_R_SUCCESS);
  EXPECT_EQ(all(0), "s:s1 s:s2 eof");
  EXPECT_EQ(umo_lex_close(lex), UMO_R_SUCCESS);
  // A result of 0 shows the stream was still open after the lexer closed its source.
  EXPECT_EQ(fclose(mem), 0);
}

TEST_F(LexTest, SpecialsBraceTextAndPairs) {
  make();
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_C | UMO_LEXCOMMENT_CPLUSPLUS | UMO_LEXCOMMENT_SHELL);
  umo_lexspecials_t specials = {};
  for (const char *p = "{};/"; *p; p++) specials[(unsigned char)*p] = 1;
  umo_lex_setspecials(lex, specials);
  open("options{a 10.0.0.0/8;}; // c\n# d\n/* e */ \"q;\"");
  EXPECT_EQ(all(UMO_LEXOPT_QSTRING),
            "s:options sp:{ s:a s:10.0.0.0 sp:/ s:8 sp:; sp:} sp:; q:q; eof");
  umo_lex_destroy(&lex);
  make();
  // Inner braces are counted and kept, while the outermost pair is dropped. A quoted value may
  // hold a space and loses its quotes. "{open" has no closing brace and fails at the end of input.
  open("{a {b} c} k=v k=\"v w\" {open");
  EXPECT_EQ(all(UMO_LEXOPT_BTEXT | UMO_LEXOPT_VPAIR | UMO_LEXOPT_QVPAIR),
            "b:a {b} c v:k=v qv:k=v w !28");
}

TEST_F(LexTest, MasterTokenHelper) {
  make();
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  open("300 text \"quoted\" plain\nabc\n");
  umo_token_t tok;
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_number, UMO_FALSE), UMO_R_SUCCESS);
  EXPECT_EQ(describe(tok), "n:300");
  // A token of the wrong kind is pushed back along with the error, which is why the next call
  // still finds "text".
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_number, UMO_FALSE), UMO_R_BADNUMBER);
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_string, UMO_FALSE), UMO_R_SUCCESS);
  EXPECT_EQ(describe(tok), "s:text");
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_qstring, UMO_FALSE), UMO_R_SUCCESS);
  EXPECT_EQ(describe(tok), "q:quoted");
  // Asking for a quoted string also accepts a plain word.
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_qstring, UMO_FALSE), UMO_R_SUCCESS);
  EXPECT_EQ(describe(tok), "s:plain");
  // End of line where a value is due: pushed back, line still the faulty one.
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_string, UMO_FALSE),
            UMO_R_UNEXPECTEDEND);
  EXPECT_EQ(umo_lex_getsourceline(lex), 1u);
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_string, UMO_TRUE), UMO_R_SUCCESS);
  EXPECT_EQ(tok.type, umo_tokentype_eol);
  EXPECT_EQ(umo_lex_getoctaltoken(lex, &tok, UMO_FALSE), UMO_R_BADNUMBER);
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_string, UMO_FALSE), UMO_R_SUCCESS);
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_string, UMO_TRUE), UMO_R_SUCCESS);
  EXPECT_EQ(tok.type, umo_tokentype_eol);
  // The end of input behaves like the end of line: it is refused where a value is due, then
  // delivered once the last argument allows it.
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_string, UMO_FALSE),
            UMO_R_UNEXPECTEDEND);
  EXPECT_EQ(umo_lex_getmastertoken(lex, &tok, umo_tokentype_string, UMO_TRUE), UMO_R_SUCCESS);
  EXPECT_EQ(tok.type, umo_tokentype_eof);
}

TEST_F(LexTest, BinaryInputIsBoundedAndNeverStuck) {
  // Every byte value, NULs included, through every option: each call consumes
  // input or ends, so the loop always reaches the end.
  std::string input;
  for (int round = 0; round < 3; round++)
    for (int c = 0; c < 256; c++) input.push_back(char((c * 37 + round) & 0xff));
  make(16);
  umo_lex_setcomments(lex, 0xf);
  open(input);
  unsigned int all_opts = 0x3fff;
  int calls = 0;
  for (;;) {
    umo_token_t tok;
    umo_result_t r = umo_lex_gettoken(lex, all_opts, &tok);
    ASSERT_LT(++calls, 5000);
    // A failure does not leave the loop; only an eof token ends it normally. The mask must
    // therefore include UMO_LEXOPT_EOF, and the 5000-call limit catches a lexer that fails
    // repeatedly without moving on.
    if (r == UMO_R_SUCCESS && tok.type == umo_tokentype_eof) break;
    // The types left out here carry no text region, so its length may be read only for the others.
    if (r == UMO_R_SUCCESS && tok.type != umo_tokentype_eol && tok.type != umo_tokentype_special &&
        tok.type != umo_tokentype_number) {
      EXPECT_LE(tok.value.as_textregion.length, 16u);
    }
  }
}

}  // namespace
