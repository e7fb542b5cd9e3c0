// fuzz-lib: umo
// Arbitrary bytes through the lexer with every option and comment style: it
// must neither crash nor loop, and tokens stay within the limit. The first byte
// picks a small token limit so the overflow paths are reached often.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static umo_mem_t *mctx = [] {
    umo_mem_t *m = nullptr;
    umo_mem_create(0, 0, &m);
    return m;
  }();
  if (size == 0) return 0;
  size_t maxtoken = 1 + data[0] % 64;
  data++;
  size--;

  umo_lex_t *lex = nullptr;
  if (umo_lex_create(mctx, maxtoken, &lex) != UMO_R_SUCCESS) abort();
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_C | UMO_LEXCOMMENT_CPLUSPLUS | UMO_LEXCOMMENT_SHELL |
                               UMO_LEXCOMMENT_DNSMASTERFILE);
  umo_lexspecials_t specials = {};
  for (const char *p = "{};/!"; *p != '\0'; p++) specials[(unsigned char)*p] = 1;
  umo_lex_setspecials(lex, specials);

  umo_buffer_t buf;
  umo_buffer_init(&buf, (void *)data, (unsigned int)size);
  umo_buffer_add(&buf, (unsigned int)size);
  if (umo_lex_openbuffer(lex, &buf) != UMO_R_SUCCESS) abort();

  const unsigned int options = UMO_LEXOPT_EOL | UMO_LEXOPT_EOF | UMO_LEXOPT_INITIALWS |
                               UMO_LEXOPT_NUMBER | UMO_LEXOPT_QSTRING | UMO_LEXOPT_DNSMULTILINE |
                               UMO_LEXOPT_ESCAPE | UMO_LEXOPT_QSTRINGMULTILINE | UMO_LEXOPT_BTEXT |
                               UMO_LEXOPT_VPAIR | UMO_LEXOPT_QVPAIR;
  unsigned long lastline = umo_lex_getsourceline(lex);
  for (size_t calls = 0;; calls++) {
    if (calls > 2 * size + 16) abort();  // each call must consume input or end
    umo_token_t tok;
    umo_result_t r = umo_lex_gettoken(lex, options, &tok);
    if (r != UMO_R_SUCCESS) break;
    if (tok.type == umo_tokentype_eof) break;
    if ((tok.type == umo_tokentype_string || tok.type == umo_tokentype_qstring ||
         tok.type == umo_tokentype_btext || tok.type == umo_tokentype_vpair ||
         tok.type == umo_tokentype_qvpair || tok.type == umo_tokentype_initialws) &&
        tok.value.as_textregion.length > maxtoken)
      abort();
    if (calls % 7 == 3) {  // push back now and then: the replay must agree
      umo_lex_ungettoken(lex, &tok);
      umo_token_t again;
      if (umo_lex_gettoken(lex, options, &again) != UMO_R_SUCCESS || again.type != tok.type)
        abort();
    }
    unsigned long line = umo_lex_getsourceline(lex);
    if (line < lastline) abort();
    lastline = line;
  }
  umo_lex_destroy(&lex);
  return 0;
}
