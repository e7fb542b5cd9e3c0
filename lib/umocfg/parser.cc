// The parser. Grammar types drive a recursive descent over the tokens of the
// lexer; this module holds what every type shares: the parser object, the
// token stream with include files, error reporting with recovery, the
// structural types (maps, tuples, lists), the trees that own the objects, and
// the accessors.
//
// Every object of one parse lives in the memory of one tree, which is freed as
// a whole when its last reference goes, so a failed parse frees everything it
// made by dropping its tree and no object needs a destructor.
//
// Errors are reported as they are found; the map being parsed then skips to the
// end of the broken statement (the ';' at its own brace depth, or the '}' that
// closes it) and goes on, so one run reports every independent error. Errors at
// the end of the input are reported once.
#include <umocfg/cfg.h>
#include <umocfg/grammar.h>
#include <umocfg/log.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <strings.h>

#include <umo/assertions.h>
#include <umo/lex.h>
#include <umo/mem.h>
#include <umo/string.h>

#include <dns/result.h>

// Stamped into a parser by cfg_parser_create and cleared before its memory goes back, so
// parser_valid() can stop a call made with a null or destroyed parser.
#define PARSER_MAGIC UMO_MAGIC('P', 'r', 's', 'r')

namespace {

// The lexer is created with this limit. A longer token is reported as "token too long", and
// parsing continues after it.
constexpr size_t MAXTOKEN = 64 * 1024;
// Limits recursion: cfg_parse_obj refuses a call when 40 are already active, so deeply nested
// input ends in a syntax error and not in an exhausted stack.
constexpr unsigned int MAXDEPTH = 40;     // nesting of values
constexpr unsigned int MAXINCLUDES = 16;  // nesting of include files
constexpr size_t CHUNKSIZE = 16 * 1024;

// One block of a tree's memory. Allocation only moves `used` forward; single objects are never
// given back, and the blocks go together in tree_free().
struct chunk {
  chunk *next;
  size_t size;
  // Stays a multiple of the strictest alignment, because tree_alloc rounds each request up. That
  // keeps the next address handed out aligned as well.
  size_t used;
  // The block is allocated larger than the struct, so this array really runs for `size` bytes. The
  // alignas makes its first byte fit for any ordinary type.
  alignas(std::max_align_t) unsigned char data[1];
};

}  // namespace

// Owner of the objects of one parse. Objects point back to it without holding a count of their
// own; `refs` counts the holders outside, whichever object of the tree they hold.
struct cfg_tree {
  std::atomic<unsigned int> refs;
  // The tree's own reference to the memory context, which lets objects outlive the parser that
  // made them.
  umo_mem_t *mctx;
  chunk *chunks;
};

// The parser object, reusable for one parse after another. The fields up to callbackarg last for
// its whole life; reset() clears the rest before each parse. Only `refs` is atomic and nothing
// else is locked, so two threads must not parse with one object at the same time.
struct cfg_parser {
  unsigned int magic;
  std::atomic<unsigned int> refs;
  umo_mem_t *mctx;
  umo_log_t *lctx;
  umo_lex_t *lexer;
  cfg_parsecallback_t callback;
  void *callbackarg;

  // State of the parse in progress.
  cfg_tree *tree;
  // Counts errors that were not logged too, and one is enough to make finish() reject the whole
  // parse.
  unsigned int errors;
  unsigned int warnings;
  std::string lasterror;
  // Backing store of token.text. The next token read overwrites it, so text needed for longer must
  // be copied first, as cfg_create_string and parse_include do.
  std::string tokentext;
  cfg_token_t token;
  // False before the first token and after a lexer fault. Messages then take their position from
  // the lexer and the open sources.
  bool havetoken;
  // Set when `token` has been put back: the next cfg_gettoken delivers it again without asking the
  // lexer. There is room for one token only.
  bool ungotten;
  int braces;           // '{' read minus '}' read
  unsigned int depth;   // nesting of cfg_parse_obj
  bool eofreported;     // an error near the end of the input was logged
  // Kept in step with the lexer's own stack of sources: pushed after a successful open, popped
  // with a close. A size above 1 therefore means an include file is being read.
  std::vector<std::string> files;  // open sources, innermost last
  // Keyed by the raw name, with the escaped copy as value. The copies live in the tree, so the map
  // must be emptied when the parser lets go of that tree.
  std::map<std::string, const char *> filenames;  // interned in the tree
};

namespace {

bool parser_valid(const cfg_parser_t *p) { return UMO_MAGIC_VALID(p, PARSER_MAGIC); }

// --- Trees -----------------------------------------------------------------------------

cfg_tree *tree_create(umo_mem_t *mctx) {
  void *mem = umo_mem_get(mctx, sizeof(cfg_tree));
  if (mem == nullptr) return nullptr;
  cfg_tree *t = new (mem) cfg_tree();
  t->refs = 1;
  t->mctx = nullptr;
  umo_mem_attach(mctx, &t->mctx);
  t->chunks = nullptr;
  return t;
}

void tree_free(cfg_tree *t) {
  for (chunk *c = t->chunks; c != nullptr;) {
    // The link lies inside the block being freed, so it is read first.
    chunk *next = c->next;
    void *p = c;
    umo_mem_free(t->mctx, p);
    c = next;
  }
  // The context is needed to free the tree itself, so its pointer is saved before the tree is
  // destroyed. The last call returns the memory and drops the tree's reference to the context.
  umo_mem_t *mctx = t->mctx;
  t->~cfg_tree();
  void *p = t;
  umo_mem_putanddetach(&mctx, p, sizeof(cfg_tree));
}

void tree_detach(cfg_tree *t) {
  // Release and acquire together make the thread that drops the last reference see what other
  // holders wrote before it frees the memory.
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) tree_free(t);
}

// Takes zeroed memory from the current chunk, or from a new one if the request does not fit.
// Callers rely on the zeros: fresh tuple fields, map slots and list heads are null without being
// set. Returns null when memory runs out.
void *tree_alloc(cfg_tree *t, size_t size) {
  // Rounds up to the strictest alignment. Where that is 16, a request for 20 bytes takes 32.
  size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // A request for nothing still takes one unit, so its address is not handed out a second time.
  if (size == 0) size = alignof(std::max_align_t);
  chunk *c = t->chunks;
  // With 10000 of 16384 bytes used, 6384 are left. A request for 9000 does not fit, so a new chunk
  // becomes the current one and the rest of the old one stays unused until the tree is freed.
  if (c == nullptr || c->size - c->used < size) {
    size_t want = size > CHUNKSIZE ? size : CHUNKSIZE;
    void *mem = umo_mem_allocate(t->mctx, offsetof(chunk, data) + want);
    if (mem == nullptr) return nullptr;
    chunk *n = static_cast<chunk *>(mem);
    n->size = want;
    n->used = 0;
    // A chunk made for one large request goes behind the current one, which
    // may still have room for small ones.
    if (c != nullptr && want > CHUNKSIZE) {
      n->next = c->next;
      c->next = n;
    } else {
      n->next = c;
      t->chunks = n;
    }
    n->used = size;
    void *p = n->data;
    memset(p, 0, size);
    return p;
  }
  void *p = c->data + c->used;
  c->used += size;
  memset(p, 0, size);
  return p;
}

// --- Messages -----------------------------------------------------------------------------

umo_log_t *logcontext(umo_log_t *lctx) {
  // Falls back to the process-wide log context if the caller gave none. The result can still be
  // null, and callers then log nothing. The library's categories are registered on whichever
  // context is chosen.
  if (lctx == nullptr) lctx = umo_log_getcontext();
  if (lctx != nullptr) cfg_log_init(lctx);
  return lctx;
}

// Outside text made safe for a message: control bytes, '\', '"' and bytes
// >= 0x7F as \DDD; texts longer than `max` cut.
constexpr size_t MAXPATHTEXT = 1024;
// `max` limits the bytes read, not the length of the result: an escaped byte grows to four
// characters, so 80 bytes can become 320 plus the dots. The number is decimal; a tab comes out as
// \009.
std::string escape(const char *text, size_t len, size_t max = 80) {
  std::string out;
  size_t n = len > max ? max : len;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '"') {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\%03u", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  if (n < len) out += "...";
  return out;
}

// Common end of cfg_parser_error and cfg_parser_warning: counts the message, puts the position in
// front, adds the current token if a flag asks for it, stores errors for cfg_parser_lasterror and
// logs.
void vmessage(cfg_parser_t *pctx, bool error, unsigned int flags, const char *fmt, va_list ap) {
  // Counted before the early return below, so an error that is suppressed at the end of the input
  // still fails the parse.
  if (error) pctx->errors++;
  else pctx->warnings++;
  bool ateof = pctx->havetoken && pctx->token.type == cfg_token_eof;
  // Only errors that point at the token are suppressed. One without those flags, such as an
  // unknown option, has its own cause and is still logged.
  if (error && ateof && (flags & (CFG_LOG_NEAR | CFG_LOG_BEFORE)) != 0) {
    // Everything still open at the end of the input fails here; say it once.
    if (pctx->eofreported) return;
    pctx->eofreported = true;
  }
  std::string msg;
  // The token's file name was escaped when it was interned and goes in as it is; the name from the
  // open sources is raw and is escaped here.
  if (pctx->havetoken) {
    msg = pctx->token.file;
    msg += ':';
    msg += std::to_string(pctx->token.line);
    msg += ": ";
  } else if (!pctx->files.empty()) {
    msg = escape(pctx->files.back().data(), pctx->files.back().size(), MAXPATHTEXT);
    msg += ':';
    msg += std::to_string(umo_lex_getsourceline(pctx->lexer));
    msg += ": ";
  }
  // Longer bodies are cut at 1023 characters. Position and token text are added outside this
  // buffer, so a long body cannot push them out.
  char body[1024];
  vsnprintf(body, sizeof(body), fmt, ap);
  msg += body;
  if ((flags & (CFG_LOG_NEAR | CFG_LOG_BEFORE)) != 0 && pctx->havetoken) {
    msg += (flags & CFG_LOG_BEFORE) != 0 ? " before " : " near ";
    if (ateof) {
      msg += "end of file";
    } else {
      msg += '\'';
      msg += escape(pctx->token.text, pctx->token.length);
      msg += '\'';
    }
  }
  if (error) pctx->lasterror = msg;
  umo_log_t *lctx = logcontext(pctx->lctx);
  if (lctx != nullptr)
    umo_log_write(lctx, CFG_LOGCATEGORY_CONFIG, CFG_LOGMODULE_PARSER,
                  error ? UMO_LOG_ERROR : UMO_LOG_WARNING, "%s", msg.c_str());
}

// Gives a file name the lifetime of the tree, so objects can keep the bare pointer even after the
// parser is gone. Each distinct name is copied once per parse. Needs a tree in place, so it must
// not be called before tree_create has succeeded.
const char *intern_file(cfg_parser_t *pctx, const std::string &name) {
  auto it = pctx->filenames.find(name);
  if (it != pctx->filenames.end()) return it->second;
  std::string safe = escape(name.data(), name.size(), MAXPATHTEXT);
  char *copy = static_cast<char *>(tree_alloc(pctx->tree, safe.size() + 1));
  // Without memory the position is lost but the parse can go on. The fallback is not stored, so a
  // later call tries again.
  if (copy == nullptr) return "none";
  memcpy(copy, safe.data(), safe.size() + 1);
  pctx->filenames[name] = copy;
  return copy;
}

// Adjusts the brace depth for the current token: +1 when it is read, -1 when it is put back, so
// reading and putting back cancel out. Only special tokens count; a brace inside a quoted string
// does not.
void set_braces(cfg_parser_t *pctx, int delta) {
  if (pctx->token.type != cfg_token_special) return;
  if (pctx->token.text[0] == '{') pctx->braces += delta;
  else if (pctx->token.text[0] == '}') pctx->braces -= delta;
}

// Skips the rest of a broken statement that began at brace depth `level`: up
// to and including the ';' at that depth, or up to (not including) the '}'
// that closes the enclosing map, or the end of the input.
void skip_statement(cfg_parser_t *pctx, int level) {
  for (;;) {
    if (cfg_gettoken(pctx) != UMO_R_SUCCESS) {
      // No token is put back here: after such a fault no source is open, and each further read
      // gives the end of the input again.
      if (pctx->havetoken && pctx->token.type == cfg_token_eof) return;
      continue;  // the lexer goes on after the fault; it was reported
    }
    if (pctx->token.type == cfg_token_eof) {
      cfg_ungettoken(pctx);
      return;
    }
    if (pctx->token.type != cfg_token_special) continue;
    if (pctx->token.text[0] == ';' && pctx->braces <= level) return;
    // cfg_gettoken has already counted this brace, so a '}' that closes the enclosing map shows as
    // a depth below the level. Putting it back restores the depth and leaves the brace for the
    // map's own parser.
    if (pctx->token.text[0] == '}' && pctx->braces < level) {
      cfg_ungettoken(pctx);
      return;
    }
  }
}

// Prepares for a new parse and closes sources still open. The callback is kept. The tree pointer
// is only cleared, not released: finish() has already given up or passed on that reference.
void reset(cfg_parser_t *pctx) {
  while (umo_lex_close(pctx->lexer) == UMO_R_SUCCESS) {
  }
  pctx->errors = 0;
  pctx->warnings = 0;
  pctx->lasterror.clear();
  pctx->tokentext.clear();
  pctx->havetoken = false;
  pctx->ungotten = false;
  pctx->braces = 0;
  pctx->depth = 0;
  pctx->eofreported = false;
  pctx->files.clear();
  pctx->filenames.clear();
  pctx->tree = nullptr;
}

// Runs the top type over the opened input, then settles who owns the tree. On success the tree's
// single reference passes to the caller with `*ret`; otherwise the tree is dropped and `*ret`
// stays as it was.
umo_result_t finish(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  cfg_obj_t *obj = nullptr;
  umo_result_t result = cfg_parse_obj(pctx, type, &obj);
  if (result == UMO_R_SUCCESS) {
    // Whatever a grammar leaves unread is an error.
    while ((result = cfg_gettoken(pctx)) == UMO_R_SUCCESS && pctx->token.type != cfg_token_eof) {
      // Each round reports one leftover statement and skips it, so several stray statements give
      // several messages.
      cfg_parser_error(pctx, CFG_LOG_NEAR, "syntax error");
      skip_statement(pctx, 0);
    }
  }
  while (umo_lex_close(pctx->lexer) == UMO_R_SUCCESS) {
  }
  cfg_tree *tree = pctx->tree;
  pctx->tree = nullptr;
  // The interned names point into the tree, which may be freed just below or later by the caller.
  pctx->filenames.clear();
  if (result == UMO_R_NOMEMORY) {
    tree_detach(tree);
    return UMO_R_NOMEMORY;
  }
  // The top object may well exist here: maps recover from errors and return success. The error
  // count is what rejects such a parse. Warnings do not.
  if (result != UMO_R_SUCCESS || pctx->errors != 0) {
    tree_detach(tree);
    return DNS_R_SYNTAX;
  }
  *ret = obj;
  return UMO_R_SUCCESS;
}

// The clauses of a map type by lower-case name, made once per type: a large
// configuration looks options up millions of times. Each thread keeps the
// indexes it has used, so a look-up takes no lock.
struct name_hash {
  using is_transparent = void;
  // Hashes a string_view directly. Together with is_transparent this allows a look-up by a buffer
  // on the stack without building a std::string.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Slot numbers run through all clause sets of a map type in order: with sets of 3 and 2 clauses,
// the second set starts at slot 3. The same number indexes `clauses` here and value.map.values in
// each map object of the type.
struct clause_index {
  unsigned int nclauses = 0;
  std::vector<const cfg_clausedef_t *> clauses;  // by slot
  // Holds lower-case names only, so a name must be lowered before it is looked up.
  std::unordered_map<std::string, unsigned int, name_hash, std::equal_to<>> slots;
};

const clause_index *index_of(const cfg_type_t *maptype) {
  // The entries point to indexes that are never changed or removed once built, so a thread can
  // read them without the lock after its first visit.
  thread_local std::unordered_map<const cfg_type_t *, const clause_index *> local;
  auto hit = local.find(maptype);
  if (hit != local.end()) return hit->second;
  static std::mutex lock;
  // Owns the indexes through pointers, so growth of this table does not move them. The key is the
  // address of the type; a map type must therefore keep its address and its clauses for the life
  // of the process.
  static std::unordered_map<const cfg_type_t *, std::unique_ptr<clause_index>> all;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<clause_index> &slot = all[maptype];
  if (slot == nullptr) {
    slot = std::make_unique<clause_index>();
    const cfg_mapdef_t *def = static_cast<const cfg_mapdef_t *>(maptype->of);
    for (const cfg_clausedef_t *const *set = def->clausesets; *set != nullptr; set++) {
      for (const cfg_clausedef_t *c = *set; c->name != nullptr; c++) {
        std::string key = c->name;
        for (char &ch : key) ch = char(tolower((unsigned char)ch));
        // A repeated name gets no entry of its own but still uses up a slot number, which keeps
        // the numbers equal to the positions in `clauses`.
        slot->slots.emplace(key, slot->nclauses);  // the first of a name wins
        slot->clauses.push_back(c);
        slot->nclauses++;
      }
    }
  }
  local[maptype] = slot.get();
  return slot.get();
}

const cfg_clausedef_t *find_clause(const cfg_type_t *maptype, const char *name,
                                   unsigned int *indexp) {
  // Room for 63 characters and the NUL. The name is lowered here on the stack, so a look-up
  // allocates nothing once the index exists.
  char key[64];
  size_t n = strlen(name);
  if (n >= sizeof(key)) return nullptr;  // longer than any clause name
  for (size_t i = 0; i <= n; i++) {
    char c = name[i];
    key[i] = c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
  }
  const clause_index *idx = index_of(maptype);
  auto it = idx->slots.find(std::string_view(key, n));
  // `*indexp` is written only when a clause is found.
  if (it == idx->slots.end()) return nullptr;
  *indexp = it->second;
  return idx->clauses[it->second];
}

umo_result_t open_include(cfg_parser_t *pctx, const std::string &file) {
  // The main source is in the list too, so this allows it plus 16 include files open at once. It
  // also ends loops that the comparison of names below does not see, such as one file under two
  // spellings.
  if (pctx->files.size() > MAXINCLUDES) {
    cfg_parser_error(pctx, 0, "include files nested too deeply at '%s'",
                     escape(file.data(), file.size(), MAXPATHTEXT).c_str());
    return DNS_R_SYNTAX;
  }
  // Compares names exactly as written. Reading the same file again after it has been closed is
  // allowed.
  for (const std::string &open : pctx->files) {
    if (open == file) {
      cfg_parser_error(pctx, 0, "include loop: '%s' is already being read",
                       escape(file.data(), file.size(), MAXPATHTEXT).c_str());
      return DNS_R_SYNTAX;
    }
  }
  umo_result_t result = umo_lex_openfile(pctx->lexer, file.c_str());
  if (result != UMO_R_SUCCESS) {
    cfg_parser_error(pctx, 0, "open: %s: %s", escape(file.data(), file.size(), MAXPATHTEXT).c_str(),
                     umo_result_totext(result));
    return DNS_R_SYNTAX;
  }
  // Pushed only after the open succeeded. An entry without a lexer source would make cfg_gettoken
  // close the wrong one at the next end of file.
  pctx->files.push_back(file);
  return UMO_R_SUCCESS;
}

// `include "file";`, the word already read.
void parse_include(cfg_parser_t *pctx, int level) {
  if (cfg_gettoken(pctx) != UMO_R_SUCCESS) {
    skip_statement(pctx, level);
    return;
  }
  if (pctx->token.type != cfg_token_qstring && pctx->token.type != cfg_token_string) {
    cfg_parser_error(pctx, CFG_LOG_NEAR, "expected quoted string");
    cfg_ungettoken(pctx);
    skip_statement(pctx, level);
    return;
  }
  // Copied now, because reading the ';' replaces the token text.
  std::string file(pctx->token.text, pctx->token.length);
  if (cfg_gettoken(pctx) != UMO_R_SUCCESS) {
    skip_statement(pctx, level);
    return;
  }
  // The ';' has to be read before the file is opened: opening switches the lexer to the new file,
  // and a ';' still unread would turn up only after its end.
  if (!cfg_lookingat_special(pctx, ';')) {
    cfg_parser_error(pctx, CFG_LOG_BEFORE, "missing ';'");
    cfg_ungettoken(pctx);
    skip_statement(pctx, level);
    return;
  }
  (void)open_include(pctx, file);
}

// The values of a clause given several times, each printed as its own type
// would (the map printer writes them as separate clauses).
void print_implicitlist(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  // Writes the ';' after each value, and a line break between values but not after the last.
  for (const cfg_listelt_t *e = obj->value.list.head; e != nullptr; e = e->next) {
    cfg_print_obj(pctx, e->obj);
    cfg_print_punct(pctx, ";");
    if (e->next != nullptr) cfg_print_newline(pctx);
  }
}

// Type of the list that collects a repeated clause. It is built by parse_mapbody only and never
// parsed as a value; its elements keep their own types.
const cfg_type_t cfg_type_implicitlist = {"list", nullptr, print_implicitlist, cfg_rep_list,
                                          nullptr, 0};

// The clauses of a map up to its '}' (braced) or the end of the input.
umo_result_t parse_mapbody(cfg_parser_t *pctx, const cfg_type_t *type, bool braced,
                           cfg_obj_t **ret) {
  // Reads one statement per round and stores each value in the slot of its clause. Errors inside a
  // statement are reported and skipped here, so success can come back with errors counted. Only
  // lack of memory makes this fail.
  cfg_obj_t *obj = nullptr;
  umo_result_t result = cfg_create_map(pctx, type, &obj);
  if (result != UMO_R_SUCCESS) return result;
  for (;;) {
    // Taken before the statement's first token, so that braces opened by the statement count as
    // deeper and skip_statement knows where the statement ends.
    int level = pctx->braces;
    result = cfg_gettoken(pctx);
    if (result == UMO_R_NOMEMORY) return result;
    if (result != UMO_R_SUCCESS) {
      // After a fault that ended the input there is nothing left to skip. Other faults, such as a
      // token that is too long, cost only this statement.
      if (pctx->havetoken && pctx->token.type == cfg_token_eof) break;
      skip_statement(pctx, level);
      continue;
    }
    // Also ends a braced map without an error here; cfg_parse_map then misses the '}' and reports
    // it.
    if (pctx->token.type == cfg_token_eof) {
      cfg_ungettoken(pctx);
      break;
    }
    if (pctx->token.type == cfg_token_special) {
      char c = pctx->token.text[0];
      if (c == ';') continue;  // an empty statement
      if (c == '}') {
        if (braced) {
          // Left for cfg_parse_map, which checks for it and consumes it.
          cfg_ungettoken(pctx);
          break;
        }
        cfg_parser_error(pctx, CFG_LOG_NEAR, "unexpected '}'");
        // Reading the stray brace took the depth below zero. Left there, the levels of later
        // statements would be off.
        pctx->braces = 0;
        continue;
      }
      cfg_parser_error(pctx, CFG_LOG_NEAR, "expected option name");
      cfg_ungettoken(pctx);
      skip_statement(pctx, level);
      continue;
    }
    // A quoted string is not accepted as an option name, even if its text matches one.
    if (pctx->token.type != cfg_token_string) {
      cfg_parser_error(pctx, CFG_LOG_NEAR, "expected option name");
      skip_statement(pctx, level);
      continue;
    }
    // Tested before the clauses, so `include` works in each map, and a clause of that name would
    // never be reached.
    if (strcasecmp(pctx->token.text, "include") == 0) {
      parse_include(pctx, level);
      continue;
    }
    unsigned int index = 0;
    const cfg_clausedef_t *clause = find_clause(type, pctx->token.text, &index);
    if (clause == nullptr) {
      cfg_parser_error(pctx, 0, "unknown option '%s'",
                       escape(pctx->token.text, pctx->token.length).c_str());
      skip_statement(pctx, level);
      continue;
    }
    // A clause that is not kept is still parsed below: its value must be consumed to find the next
    // statement, and errors in it count.
    bool keep = true;
    if ((clause->flags & CFG_CLAUSEFLAG_OBSOLETE) != 0) {
      cfg_parser_warning(pctx, 0, "option '%s' is obsolete", clause->name);
      keep = false;
    } else if ((clause->flags & CFG_CLAUSEFLAG_NOTIMP) != 0) {
      cfg_parser_warning(pctx, 0, "option '%s' is not implemented", clause->name);
      keep = false;
    } else if ((clause->flags & CFG_CLAUSEFLAG_NYI) != 0) {
      cfg_parser_warning(pctx, 0, "option '%s' is not implemented yet", clause->name);
      keep = false;
    } else if ((clause->flags & CFG_CLAUSEFLAG_NOTCONFIGURED) != 0) {
      cfg_parser_warning(pctx, 0, "option '%s' was not enabled at compile time", clause->name);
      keep = false;
    } else if ((clause->flags & CFG_CLAUSEFLAG_DEPRECATED) != 0) {
      // The one case here that warns and still keeps the value.
      cfg_parser_warning(pctx, 0, "option '%s' is deprecated", clause->name);
    }

    cfg_obj_t *value = nullptr;
    result = cfg_parse_obj(pctx, clause->type, &value);
    if (result == UMO_R_NOMEMORY) return result;
    if (result != UMO_R_SUCCESS) {
      // The broken value may have stopped inside its own braces. The skip compares with the depth
      // at the start of the statement, so it gets out of them first.
      skip_statement(pctx, level);
      continue;
    }
    result = cfg_gettoken(pctx);
    if (result == UMO_R_NOMEMORY) return result;
    if (result != UMO_R_SUCCESS) {
      skip_statement(pctx, level);
    } else if (!cfg_lookingat_special(pctx, ';')) {
      // A word most likely starts the next statement, and a '}' ends the map:
      // take the statement as ended here. Anything else belongs to the broken
      // statement: skip the rest of it.
      cfg_parser_error(pctx, CFG_LOG_BEFORE, "missing ';'");
      if (pctx->token.type == cfg_token_special && !cfg_lookingat_special(pctx, '}')) {
        skip_statement(pctx, level);
      } else {
        cfg_ungettoken(pctx);
      }
    }
    // The object stays in the tree's memory until the tree is freed, but no map refers to it and
    // the callback does not hear of it.
    if (!keep) continue;

    cfg_obj_t **slot = &obj->value.map.values[index];
    // A repeatable clause has a list in its slot even when given once, so readers always meet a
    // list. The list takes its position from the first value.
    if ((clause->flags & CFG_CLAUSEFLAG_MULTI) != 0) {
      if (*slot == nullptr) {
        result = cfg_create_list(pctx, &cfg_type_implicitlist, slot);
        if (result != UMO_R_SUCCESS) return result;
        (*slot)->file = value->file;
        (*slot)->line = value->line;
      }
      result = cfg_list_append(pctx, *slot, value);
      if (result != UMO_R_SUCCESS) return result;
    } else if (*slot != nullptr) {
      // The first value stays; the second one is reported, not stored and not passed to the
      // callback.
      cfg_parser_error(pctx, 0, "'%s' redefined (first defined at %s:%u)", clause->name,
                       (*slot)->file, (*slot)->line);
      continue;
    } else {
      *slot = value;
    }
    // Runs during the parse, right after the value is stored, and so also in parses that fail
    // later. A callback that wants to keep the value must attach to it, or the tree may be freed
    // under it.
    if ((clause->flags & CFG_CLAUSEFLAG_CALLBACK) != 0 && pctx->callback != nullptr) {
      umo_result_t cbresult = pctx->callback(clause->name, value, pctx->callbackarg);
      if (cbresult != UMO_R_SUCCESS) {
        // A refusal fails the parse and becomes the last error, but nothing is logged here and the
        // remaining statements are still read.
        pctx->errors++;
        pctx->lasterror = std::string(value->file) + ":" + std::to_string(value->line) + ": " +
                          clause->name + ": " + umo_result_totext(cbresult);
      }
    }
  }
  *ret = obj;
  return UMO_R_SUCCESS;
}

}  // namespace

// --- Parser object ---------------------------------------------------------------------------

umo_result_t cfg_parser_create(umo_mem_t *mctx, umo_log_t *lctx, cfg_parser_t **ret) {
  REQUIRE(mctx != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(cfg_parser_t));
  if (mem == nullptr) return UMO_R_NOMEMORY;
  cfg_parser_t *pctx = new (mem) cfg_parser_t();
  pctx->magic = PARSER_MAGIC;
  pctx->refs = 1;
  pctx->mctx = nullptr;
  umo_mem_attach(mctx, &pctx->mctx);
  pctx->lctx = lctx;
  if (lctx != nullptr) cfg_log_init(lctx);
  // Makes DNS result codes printable by umo_result_totext.
  dns_result_register();  // messages name DNS results (bad names)
  pctx->lexer = nullptr;
  umo_result_t result = umo_lex_create(mctx, MAXTOKEN, &pctx->lexer);
  if (result != UMO_R_SUCCESS) {
    pctx->magic = 0;
    pctx->~cfg_parser();
    umo_mem_putanddetach(&pctx->mctx, mem, sizeof(cfg_parser_t));
    return result;
  }
  umo_lexspecials_t specials;
  memset(specials, 0, sizeof(specials));
  // These characters end a word and stand as tokens of their own, so `a{b;}` gives five tokens
  // without any spaces.
  for (const char *s = "{};/\"!"; *s != '\0'; s++) specials[(unsigned char)*s] = 1;
  umo_lex_setspecials(pctx->lexer, specials);
  umo_lex_setcomments(pctx->lexer,
                      UMO_LEXCOMMENT_C | UMO_LEXCOMMENT_CPLUSPLUS | UMO_LEXCOMMENT_SHELL);
  pctx->callback = nullptr;
  pctx->callbackarg = nullptr;
  reset(pctx);
  *ret = pctx;
  return UMO_R_SUCCESS;
}

void cfg_parser_attach(cfg_parser_t *src, cfg_parser_t **dest) {
  REQUIRE(parser_valid(src));
  REQUIRE(dest != nullptr && *dest == nullptr);
  // Relaxed order is enough, since the caller already holds a reference and the object cannot go
  // away meanwhile.
  src->refs.fetch_add(1, std::memory_order_relaxed);
  *dest = src;
}

void cfg_parser_destroy(cfg_parser_t **pctxp) {
  REQUIRE(pctxp != nullptr && parser_valid(*pctxp));
  cfg_parser_t *pctx = *pctxp;
  *pctxp = nullptr;
  // Objects from earlier parses stay valid when the parser goes: their trees hold their own
  // references to memory.
  if (pctx->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  umo_lex_destroy(&pctx->lexer);
  pctx->magic = 0;
  umo_mem_t *mctx = pctx->mctx;
  pctx->~cfg_parser();
  void *mem = pctx;
  umo_mem_putanddetach(&mctx, mem, sizeof(cfg_parser_t));
}

void cfg_parser_setcallback(cfg_parser_t *pctx, cfg_parsecallback_t callback, void *arg) {
  REQUIRE(parser_valid(pctx));
  // Stays in force for later parses, as reset() leaves it alone. A null callback turns the calls
  // off.
  pctx->callback = callback;
  pctx->callbackarg = arg;
}

const char *cfg_parser_lasterror(const cfg_parser_t *pctx) {
  REQUIRE(parser_valid(pctx));
  // Empty if the current or last parse had no error. The pointer refers to the parser's own
  // string, so it holds only until the next error, parse or destruction.
  return pctx->lasterror.c_str();
}

unsigned int cfg_parser_errorcount(const cfg_parser_t *pctx) {
  REQUIRE(parser_valid(pctx));
  // Remains readable after a parse until the next one begins. It can exceed the number of logged
  // messages.
  return pctx->errors;
}

unsigned int cfg_parser_warningcount(const cfg_parser_t *pctx) {
  REQUIRE(parser_valid(pctx));
  return pctx->warnings;
}

umo_result_t cfg_parse_file(cfg_parser_t *pctx, const char *file, const cfg_type_t *type,
                            cfg_obj_t **ret) {
  REQUIRE(parser_valid(pctx));
  REQUIRE(file != nullptr && type != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  // Resetting first keeps errors of an earlier parse out of this one's count and last error.
  reset(pctx);
  umo_result_t result = umo_lex_openfile(pctx->lexer, file);
  if (result != UMO_R_SUCCESS) {
    cfg_parser_error(pctx, 0, "open: %s: %s", escape(file, strlen(file), MAXPATHTEXT).c_str(),
                     umo_result_totext(result));
    // The caller gets the real reason, such as a missing file. An include file that cannot be
    // opened is a syntax error in the file that names it.
    return result;
  }
  pctx->files.emplace_back(file);
  pctx->tree = tree_create(pctx->mctx);
  if (pctx->tree == nullptr) {
    // Closes the source that was just opened.
    reset(pctx);
    return UMO_R_NOMEMORY;
  }
  return finish(pctx, type, ret);
}

umo_result_t cfg_parse_buffer(cfg_parser_t *pctx, umo_buffer_t *buffer, const cfg_type_t *type,
                              cfg_obj_t **ret) {
  REQUIRE(parser_valid(pctx));
  REQUIRE(buffer != nullptr && type != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  reset(pctx);
  umo_result_t result = umo_lex_openbuffer(pctx->lexer, buffer);
  // Nothing is logged and the error count stays 0 here; the result code alone tells the caller.
  if (result != UMO_R_SUCCESS) return result;
  (void)umo_lex_setsourcename(pctx->lexer, "none");
  // Gives the buffer an entry like a file's. Without one, cfg_gettoken would take the input as
  // ended.
  pctx->files.emplace_back("none");
  pctx->tree = tree_create(pctx->mctx);
  if (pctx->tree == nullptr) {
    reset(pctx);
    return UMO_R_NOMEMORY;
  }
  return finish(pctx, type, ret);
}

// --- Tokens --------------------------------------------------------------------------------

umo_result_t cfg_gettoken(cfg_parser_t *pctx) {
  REQUIRE(parser_valid(pctx));
  if (pctx->ungotten) {
    pctx->ungotten = false;
    // cfg_ungettoken took the brace out of the count; delivering it again puts it back.
    set_braces(pctx, 1);
    return UMO_R_SUCCESS;
  }
  for (;;) {
    if (pctx->files.empty()) {
      // The input was cut short by a fault: the end of the input, for good.
      pctx->token.type = cfg_token_eof;
      pctx->tokentext.clear();
      pctx->token.text = pctx->tokentext.c_str();
      pctx->token.length = 0;
      pctx->havetoken = true;
      return UMO_R_SUCCESS;
    }
    umo_token_t tok;
    umo_result_t result = umo_lex_gettoken(
        pctx->lexer, UMO_LEXOPT_EOF | UMO_LEXOPT_QSTRING | UMO_LEXOPT_QSTRINGMULTILINE, &tok);
    if (result != UMO_R_SUCCESS) {
      const char *what = result == UMO_R_NOSPACE            ? "token too long"
                         : result == UMO_R_UNBALANCEDQUOTES ? "unbalanced quotes"
                         : result == UMO_R_UNEXPECTEDEND    ? "unexpected end of input"
                                                            : umo_result_totext(result);
      // Dropping the old token makes the message give the place of the fault, not the position of
      // the last good token.
      pctx->havetoken = false;
      cfg_parser_error(pctx, 0, "%s", what);
      if (result == UMO_R_NOMEMORY) return result;
      // A token that is too long is the one fault the lexer can continue after. The others turn
      // the rest of the input into an end of file.
      if (result != UMO_R_NOSPACE) {
        // The fault ends the input (or its file can no longer be read): from
        // here on the parse sees the end of the input, reported already.
        while (pctx->files.size() > 1) {
          (void)umo_lex_close(pctx->lexer);
          pctx->files.pop_back();
        }
        pctx->token.type = cfg_token_eof;
        pctx->tokentext.clear();
        pctx->token.text = pctx->tokentext.c_str();
        pctx->token.length = 0;
        // Name and line must be read before the last source is closed below. The include files are
        // closed by now, so the end is placed in the outermost source.
        const char *name = umo_lex_getsourcename(pctx->lexer);
        pctx->token.file = intern_file(pctx, name != nullptr ? std::string(name) : "none");
        pctx->token.line = (unsigned int)umo_lex_getsourceline(pctx->lexer);
        pctx->havetoken = true;
        // Maps and lists still open will all fail at this end of file. Marking it as reported
        // keeps their messages out of the log.
        pctx->eofreported = true;
        (void)umo_lex_close(pctx->lexer);
        pctx->files.clear();
      }
      return DNS_R_SYNTAX;
    }
    if (tok.type == umo_tokentype_eof && pctx->files.size() > 1) {
      // The end of an included file: go on with the file that included it.
      (void)umo_lex_close(pctx->lexer);
      pctx->files.pop_back();
      // The end of an include file is never delivered, so callers see one continuous stream of
      // tokens.
      continue;
    }
    const char *name = umo_lex_getsourcename(pctx->lexer);
    pctx->token.file = intern_file(pctx, name != nullptr ? std::string(name) : std::string("none"));
    pctx->token.line = (unsigned int)umo_lex_getsourceline(pctx->lexer);
    pctx->havetoken = true;
    switch (tok.type) {
      case umo_tokentype_eof:
        pctx->token.type = cfg_token_eof;
        pctx->tokentext.clear();
        break;
      case umo_tokentype_special:
        pctx->token.type = cfg_token_special;
        pctx->tokentext.assign(1, tok.value.as_char);
        break;
      case umo_tokentype_string:
      case umo_tokentype_qstring:
        pctx->token.type =
            tok.type == umo_tokentype_string ? cfg_token_string : cfg_token_qstring;
        pctx->tokentext.assign(tok.value.as_textregion.base, tok.value.as_textregion.length);
        break;
      default:
        pctx->token.type = cfg_token_string;
        pctx->tokentext.clear();
        break;
    }
    // Taken only after the text is complete, since assigning to the string may move its buffer.
    pctx->token.text = pctx->tokentext.c_str();
    pctx->token.length = (unsigned int)pctx->tokentext.size();
    // Words are compared as C strings, which would stop at the NUL and could accept `any` followed
    // by hidden bytes. The length is cut to match and the token refused.
    if (pctx->tokentext.find('\0') != std::string::npos) {
      pctx->token.length = (unsigned int)strlen(pctx->token.text);
      cfg_parser_error(pctx, CFG_LOG_NEAR, "NUL byte in text");
      return DNS_R_SYNTAX;
    }
    set_braces(pctx, 1);
    return UMO_R_SUCCESS;
  }
}

void cfg_ungettoken(cfg_parser_t *pctx) {
  REQUIRE(parser_valid(pctx));
  // One token can be put back, and it must be read again before the next one is.
  REQUIRE(pctx->havetoken && !pctx->ungotten);
  pctx->ungotten = true;
  set_braces(pctx, -1);
}

umo_result_t cfg_peektoken(cfg_parser_t *pctx) {
  umo_result_t result = cfg_gettoken(pctx);
  // The token stays readable after being put back, so callers can test it with the cfg_lookingat
  // functions or in messages.
  if (result == UMO_R_SUCCESS) cfg_ungettoken(pctx);
  return result;
}

const cfg_token_t *cfg_parser_token(const cfg_parser_t *pctx) {
  REQUIRE(parser_valid(pctx) && pctx->havetoken);
  // Points at the parser's single token, which the next read overwrites.
  return &pctx->token;
}

umo_boolean_t cfg_lookingat_special(const cfg_parser_t *pctx, char c) {
  // Tests the current token without reading, and so works after cfg_gettoken and cfg_peektoken
  // alike.
  return pctx->havetoken && pctx->token.type == cfg_token_special && pctx->token.text[0] == c;
}

umo_boolean_t cfg_lookingat_word(const cfg_parser_t *pctx, const char *word) {
  // Ignores case, and matches plain words only: a quoted "none" is not the word none.
  return pctx->havetoken && pctx->token.type == cfg_token_string &&
         strcasecmp(pctx->token.text, word) == 0;
}

umo_result_t cfg_parse_special(cfg_parser_t *pctx, char c) {
  umo_result_t result = cfg_gettoken(pctx);
  if (result != UMO_R_SUCCESS) return result;
  if (cfg_lookingat_special(pctx, c)) return UMO_R_SUCCESS;
  if (c == ';') cfg_parser_error(pctx, CFG_LOG_BEFORE, "missing ';'");
  else cfg_parser_error(pctx, CFG_LOG_NEAR, "expected '%c'", c);
  // The unexpected token is put back so that recovery can see it; it may be the very ';' or '}' at
  // which the statement ends.
  cfg_ungettoken(pctx);
  return DNS_R_SYNTAX;
}

umo_result_t cfg_parse_semicolon(cfg_parser_t *pctx) { return cfg_parse_special(pctx, ';'); }

void cfg_parser_error(cfg_parser_t *pctx, unsigned int flags, const char *fmt, ...) {
  REQUIRE(parser_valid(pctx));
  va_list ap;
  va_start(ap, fmt);
  vmessage(pctx, true, flags, fmt, ap);
  va_end(ap);
}

void cfg_parser_warning(cfg_parser_t *pctx, unsigned int flags, const char *fmt, ...) {
  REQUIRE(parser_valid(pctx));
  va_list ap;
  va_start(ap, fmt);
  vmessage(pctx, false, flags, fmt, ap);
  va_end(ap);
}

// The way down from one type to the next, and the only place that counts nesting. Parsers for
// nested values should come through here, or the depth limit does not cover them.
umo_result_t cfg_parse_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  REQUIRE(parser_valid(pctx) && type != nullptr && type->parse != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  if (pctx->depth >= MAXDEPTH) {
    (void)cfg_peektoken(pctx);
    // The token was peeked first so that the message names the value that goes too deep, not the
    // token before it.
    cfg_parser_error(pctx, CFG_LOG_NEAR, "nesting too deep");
    return DNS_R_SYNTAX;
  }
  pctx->depth++;
  umo_result_t result = type->parse(pctx, type, ret);
  pctx->depth--;
  // Success must come with an object. On failure `*ret` may still be set, for example to a map
  // without its '}', so callers must go by the result; the tree frees such leftovers.
  INSIST(result != UMO_R_SUCCESS || *ret != nullptr);
  return result;
}

// --- Objects -------------------------------------------------------------------------------

void *cfg_parser_alloc(cfg_parser_t *pctx, size_t size) {
  REQUIRE(parser_valid(pctx) && pctx->tree != nullptr);
  return tree_alloc(pctx->tree, size);
}

umo_result_t cfg_create_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  REQUIRE(parser_valid(pctx) && pctx->tree != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  cfg_obj_t *obj = static_cast<cfg_obj_t *>(tree_alloc(pctx->tree, sizeof(cfg_obj_t)));
  if (obj == nullptr) return UMO_R_NOMEMORY;
  // The memory is zeroed, so the value part starts as null or 0.
  obj->type = type;
  obj->tree = pctx->tree;
  // The position is that of the current token. A parser that wants the place where its value
  // starts must read or peek the first token before it creates the object.
  if (pctx->havetoken) {
    obj->file = pctx->token.file;
    obj->line = pctx->token.line;
  } else {
    // No token has been read yet, as for the top-level map, so the position is where the lexer
    // stands.
    obj->file = intern_file(pctx, pctx->files.empty() ? std::string("none") : pctx->files.back());
    obj->line = (unsigned int)umo_lex_getsourceline(pctx->lexer);
  }
  *ret = obj;
  return UMO_R_SUCCESS;
}

umo_result_t cfg_create_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  REQUIRE(type->rep == cfg_rep_tuple);
  const cfg_tuplefielddef_t *fields = static_cast<const cfg_tuplefielddef_t *>(type->of);
  unsigned int n = 0;
  while (fields[n].name != nullptr) n++;
  umo_result_t result = cfg_create_obj(pctx, type, ret);
  if (result != UMO_R_SUCCESS) return result;
  (*ret)->value.tuple =
      static_cast<cfg_obj_t **>(tree_alloc(pctx->tree, (n + 1) * sizeof(cfg_obj_t *)));
  if ((*ret)->value.tuple == nullptr) return UMO_R_NOMEMORY;
  return UMO_R_SUCCESS;
}

umo_result_t cfg_create_list(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  REQUIRE(type->rep == cfg_rep_list);
  // The zeroed head and tail already form an empty list.
  return cfg_create_obj(pctx, type, ret);
}

unsigned int cfg_map_nclauses(const cfg_type_t *maptype) {
  REQUIRE(maptype != nullptr && maptype->rep == cfg_rep_map);
  // Counts the clauses of all sets, repeated names included, which is the number of slots a map
  // object of this type needs.
  return index_of(maptype)->nclauses;
}

const cfg_clausedef_t *cfg_map_clause(const cfg_type_t *maptype, unsigned int index) {
  REQUIRE(maptype != nullptr && maptype->rep == cfg_rep_map);
  const clause_index *idx = index_of(maptype);
  // An index past the end gives null, so callers can also walk the clauses until null.
  return index < idx->nclauses ? idx->clauses[index] : nullptr;
}

umo_result_t cfg_create_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  REQUIRE(type->rep == cfg_rep_map);
  unsigned int n = cfg_map_nclauses(type);
  umo_result_t result = cfg_create_obj(pctx, type, ret);
  if (result != UMO_R_SUCCESS) return result;
  (*ret)->value.map.values =
      static_cast<cfg_obj_t **>(tree_alloc(pctx->tree, (n + 1) * sizeof(cfg_obj_t *)));
  if ((*ret)->value.map.values == nullptr) return UMO_R_NOMEMORY;
  return UMO_R_SUCCESS;
}

umo_result_t cfg_create_string(cfg_parser_t *pctx, const cfg_type_t *type, const char *text,
                               unsigned int length, cfg_obj_t **ret) {
  REQUIRE(type->rep == cfg_rep_string);
  umo_result_t result = cfg_create_obj(pctx, type, ret);
  if (result != UMO_R_SUCCESS) return result;
  // Copied because `text` may be the token buffer, which the next read overwrites. The NUL is
  // added here and not counted in the length.
  char *copy = static_cast<char *>(tree_alloc(pctx->tree, length + 1));
  if (copy == nullptr) return UMO_R_NOMEMORY;
  memcpy(copy, text, length);
  copy[length] = '\0';
  (*ret)->value.string.base = copy;
  (*ret)->value.string.length = length;
  return UMO_R_SUCCESS;
}

umo_result_t cfg_list_append(cfg_parser_t *pctx, cfg_obj_t *list, cfg_obj_t *elt) {
  REQUIRE(list != nullptr && list->type->rep == cfg_rep_list && elt != nullptr);
  cfg_listelt_t *e = static_cast<cfg_listelt_t *>(tree_alloc(pctx->tree, sizeof(cfg_listelt_t)));
  if (e == nullptr) return UMO_R_NOMEMORY;
  e->obj = elt;
  e->next = nullptr;
  // The tail pointer keeps appending at constant cost and preserves the order of the input. An
  // empty list has no tail, so its first element becomes the head.
  if (list->value.list.tail != nullptr) list->value.list.tail->next = e;
  else list->value.list.head = e;
  list->value.list.tail = e;
  return UMO_R_SUCCESS;
}

// --- Structural types ------------------------------------------------------------------------

umo_result_t cfg_parse_mapbody(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  // For a map without braces, such as a whole file: it ends at the end of the input, and a '}' in
  // it is an error.
  return parse_mapbody(pctx, type, false, ret);
}

umo_result_t cfg_parse_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  umo_result_t result = cfg_parse_special(pctx, '{');
  if (result != UMO_R_SUCCESS) return result;
  result = parse_mapbody(pctx, type, true, ret);
  if (result != UMO_R_SUCCESS) return result;
  result = cfg_gettoken(pctx);
  if (result != UMO_R_SUCCESS) return result;
  // parse_mapbody stops before the '}' or at the end of the input, so this fails only when the
  // input ran out.
  if (!cfg_lookingat_special(pctx, '}')) {
    cfg_parser_error(pctx, CFG_LOG_BEFORE, "missing '}'");
    cfg_ungettoken(pctx);
    return DNS_R_SYNTAX;
  }
  return UMO_R_SUCCESS;
}

umo_result_t cfg_parse_named_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const cfg_mapdef_t *def = static_cast<const cfg_mapdef_t *>(type->of);
  // The name is read first and attached last, because the map object does not exist until its body
  // has been parsed.
  REQUIRE(def->nametype != nullptr);
  cfg_obj_t *name = nullptr;
  umo_result_t result = cfg_parse_obj(pctx, def->nametype, &name);
  if (result != UMO_R_SUCCESS) return result;
  result = cfg_parse_map(pctx, type, ret);
  if (result != UMO_R_SUCCESS) return result;
  (*ret)->value.map.name = name;
  (*ret)->file = name->file;
  (*ret)->line = name->line;
  return UMO_R_SUCCESS;
}

umo_result_t cfg_parse_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  // Peeking makes the tuple's position that of its first field, not that of the word before it.
  umo_result_t result = cfg_peektoken(pctx);
  if (result != UMO_R_SUCCESS) return result;
  cfg_obj_t *obj = nullptr;
  result = cfg_create_tuple(pctx, type, &obj);
  if (result != UMO_R_SUCCESS) return result;
  const cfg_tuplefielddef_t *fields = static_cast<const cfg_tuplefielddef_t *>(type->of);
  for (unsigned int i = 0; fields[i].name != nullptr; i++) {
    // Fields are read in the order of their definition with nothing between them; one failing
    // field fails the tuple.
    result = cfg_parse_obj(pctx, fields[i].type, &obj->value.tuple[i]);
    if (result != UMO_R_SUCCESS) return result;
  }
  *ret = obj;
  return UMO_R_SUCCESS;
}

umo_result_t cfg_parse_bracketed_list(cfg_parser_t *pctx, const cfg_type_t *type,
                                      cfg_obj_t **ret) {
  const cfg_type_t *elttype = static_cast<const cfg_type_t *>(type->of);
  umo_result_t result = cfg_parse_special(pctx, '{');
  if (result != UMO_R_SUCCESS) return result;
  cfg_obj_t *list = nullptr;
  result = cfg_create_list(pctx, type, &list);
  if (result != UMO_R_SUCCESS) return result;
  // Each element must end with ';', and `{ }` gives an empty list. Unlike a map, a list does not
  // recover: in `x { 1; bad }; y 2;` the first error ends it, and the map around it skips to the
  // ';' after '}' and goes on with y.
  for (;;) {
    result = cfg_peektoken(pctx);
    if (result != UMO_R_SUCCESS) return result;
    // Checked before an element is parsed, since an element parser would report the '}' as a bad
    // value.
    if (cfg_lookingat_special(pctx, '}')) break;
    if (pctx->token.type == cfg_token_eof) {
      cfg_parser_error(pctx, CFG_LOG_BEFORE, "missing '}'");
      return DNS_R_SYNTAX;
    }
    cfg_obj_t *elt = nullptr;
    result = cfg_parse_obj(pctx, elttype, &elt);
    if (result != UMO_R_SUCCESS) return result;
    result = cfg_list_append(pctx, list, elt);
    if (result != UMO_R_SUCCESS) return result;
    result = cfg_parse_semicolon(pctx);
    if (result != UMO_R_SUCCESS) return result;
  }
  (void)cfg_gettoken(pctx);  // the '}'
  *ret = list;
  return UMO_R_SUCCESS;
}

// --- Objects: life and accessors --------------------------------------------------------------

void cfg_obj_attach(cfg_obj_t *src, cfg_obj_t **dest) {
  REQUIRE(src != nullptr && src->tree != nullptr);
  REQUIRE(dest != nullptr && *dest == nullptr);
  // The count belongs to the tree, so holding one inner value keeps the whole configuration in
  // memory.
  src->tree->refs.fetch_add(1, std::memory_order_relaxed);
  *dest = src;
}

void cfg_obj_destroy(cfg_parser_t *pctx, cfg_obj_t **objp) {
  REQUIRE(pctx == nullptr || parser_valid(pctx));
  REQUIRE(objp != nullptr && *objp != nullptr);
  // Read before the caller's pointer is cleared. This drops one reference to the tree; the object
  // and its neighbours live on while another holder remains.
  cfg_tree *tree = (*objp)->tree;
  *objp = nullptr;
  tree_detach(tree);
}

const char *cfg_obj_file(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr);
  return obj->file;
}

unsigned int cfg_obj_line(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr);
  return obj->line;
}

const cfg_type_t *cfg_obj_gettype(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr);
  return obj->type;
}

umo_boolean_t cfg_obj_istype(const cfg_obj_t *obj, const cfg_type_t *type) {
  REQUIRE(obj != nullptr && type != nullptr);
  // Compares the exact type. The cfg_obj_is functions below compare the representation, which
  // several types can share.
  return obj->type == type;
}

umo_result_t cfg_map_get(const cfg_obj_t *mapobj, const char *name, const cfg_obj_t **obj) {
  REQUIRE(mapobj != nullptr && mapobj->type->rep == cfg_rep_map);
  REQUIRE(name != nullptr);
  REQUIRE(obj != nullptr && *obj == nullptr);
  unsigned int index = 0;
  // An unknown name and a known clause that was not given both come back as not found. The value
  // returned carries no reference of its own and lasts as long as the tree.
  if (find_clause(mapobj->type, name, &index) == nullptr) return UMO_R_NOTFOUND;
  const cfg_obj_t *value = mapobj->value.map.values[index];
  if (value == nullptr) return UMO_R_NOTFOUND;
  *obj = value;
  return UMO_R_SUCCESS;
}

const cfg_obj_t *cfg_map_getname(const cfg_obj_t *mapobj) {
  REQUIRE(mapobj != nullptr && mapobj->type->rep == cfg_rep_map);
  // Null for a map that was parsed without a name.
  return mapobj->value.map.name;
}

unsigned int cfg_map_count(const cfg_obj_t *mapobj) {
  REQUIRE(mapobj != nullptr && mapobj->type->rep == cfg_rep_map);
  unsigned int n = cfg_map_nclauses(mapobj->type), count = 0;
  // Counts filled slots, so a repeatable clause given five times counts once.
  for (unsigned int i = 0; i < n; i++)
    if (mapobj->value.map.values[i] != nullptr) count++;
  return count;
}

const cfg_obj_t *cfg_tuple_get(const cfg_obj_t *tupleobj, const char *name) {
  REQUIRE(tupleobj != nullptr && tupleobj->type->rep == cfg_rep_tuple);
  REQUIRE(name != nullptr);
  const cfg_tuplefielddef_t *fields = static_cast<const cfg_tuplefielddef_t *>(tupleobj->type->of);
  for (unsigned int i = 0; fields[i].name != nullptr; i++)
    if (strcmp(fields[i].name, name) == 0) return tupleobj->value.tuple[i];
  return nullptr;
}

const cfg_listelt_t *cfg_list_first(const cfg_obj_t *obj) {
  // A null object counts as an empty list, so callers can loop over an option that was not given.
  if (obj == nullptr) return nullptr;
  REQUIRE(obj->type->rep == cfg_rep_list);
  return obj->value.list.head;
}

const cfg_listelt_t *cfg_list_next(const cfg_listelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->next;
}

const cfg_obj_t *cfg_listelt_value(const cfg_listelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->obj;
}

unsigned int cfg_list_length(const cfg_obj_t *obj, umo_boolean_t recurse) {
  unsigned int n = 0;
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = e->next) {
    // With `recurse`, nested lists are replaced by what they contain: `{ 1; { 2; 3; 4; }; { }; }`
    // has length 3 without it and 4 with it, as the empty list adds nothing.
    if (recurse && e->obj->type->rep == cfg_rep_list) n += cfg_list_length(e->obj, recurse);
    else n++;
  }
  return n;
}

// Makes one test function per representation. A type flagged as keyword passes the string test as
// well, since it is stored as a string.
#define REP_IS(name, rep_)                                      \
  umo_boolean_t cfg_obj_is##name(const cfg_obj_t *obj) {        \
    REQUIRE(obj != nullptr);                                    \
    return obj->type->rep == (rep_);                            \
  }
REP_IS(void, cfg_rep_void)
REP_IS(map, cfg_rep_map)
REP_IS(tuple, cfg_rep_tuple)
REP_IS(list, cfg_rep_list)
REP_IS(boolean, cfg_rep_boolean)
REP_IS(uint32, cfg_rep_uint32)
REP_IS(uint64, cfg_rep_uint64)
REP_IS(string, cfg_rep_string)
REP_IS(sockaddr, cfg_rep_sockaddr)
REP_IS(netaddr, cfg_rep_netaddr)
REP_IS(netprefix, cfg_rep_netprefix)
REP_IS(fixedpoint, cfg_rep_fixedpoint)
REP_IS(percentage, cfg_rep_percentage)
REP_IS(duration, cfg_rep_duration)
#undef REP_IS

umo_boolean_t cfg_obj_asboolean(const cfg_obj_t *obj) {
  // The accessors from here on stop the program if the representation is wrong, because reading
  // another member of the value would give garbage. Callers test the type first unless the grammar
  // settles it.
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_boolean);
  return obj->value.boolean;
}

uint32_t cfg_obj_asuint32(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_uint32);
  return obj->value.uint32;
}

uint64_t cfg_obj_asuint64(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_uint64);
  return obj->value.uint64;
}

const char *cfg_obj_asstring(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_string);
  // Points into the tree and must not be freed or used after the last reference is gone.
  return obj->value.string.base;
}

umo_boolean_t cfg_obj_iskeyword(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr);
  // The flag belongs to the type, not to the value, so the text itself plays no part.
  return obj->type->rep == cfg_rep_string && (obj->type->flags & CFG_TYPEFLAG_KEYWORD) != 0;
}

const char *cfg_obj_askeyword(const cfg_obj_t *obj) {
  REQUIRE(cfg_obj_iskeyword(obj));
  return obj->value.string.base;
}

const umo_sockaddr_t *cfg_obj_assockaddr(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_sockaddr);
  return obj->value.sockaddr.sa;
}

int cfg_obj_getdscp(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_sockaddr);
  return obj->value.sockaddr.dscp;
}

const umo_netaddr_t *cfg_obj_asnetaddr(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_netaddr);
  return obj->value.netaddr;
}

void cfg_obj_asnetprefix(const cfg_obj_t *obj, umo_netaddr_t *netaddr, unsigned int *prefixlen) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_netprefix);
  REQUIRE(netaddr != nullptr && prefixlen != nullptr);
  *netaddr = *obj->value.netprefix.address;
  *prefixlen = obj->value.netprefix.prefixlen;
}

uint32_t cfg_obj_asfixedpoint(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_fixedpoint);
  // Fixed-point numbers, percentages and durations share the 32-bit member with plain integers.
  // Only the representation tells them apart, so cfg_obj_asuint32 refuses them.
  return obj->value.uint32;
}

uint32_t cfg_obj_aspercentage(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_percentage);
  return obj->value.uint32;
}

uint32_t cfg_obj_asduration(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && obj->type->rep == cfg_rep_duration);
  return obj->value.uint32;
}

// --- Messages about objects -------------------------------------------------------------------

void cfg_obj_vlog(const cfg_obj_t *obj, umo_log_t *lctx, int level, const char *fmt,
                  va_list ap) {
  lctx = logcontext(lctx);
  // Asked before formatting, so a message that no channel wants costs little.
  if (lctx == nullptr || !umo_log_wouldlog(lctx, level)) return;
  // Text beyond 2047 characters is cut. The file and line are added by the second format and are
  // not affected.
  char msg[2048];
  vsnprintf(msg, sizeof(msg), fmt, ap);
  // Without an object there is no position, and the message is logged alone.
  if (obj != nullptr)
    umo_log_write(lctx, CFG_LOGCATEGORY_CONFIG, CFG_LOGMODULE_CONFIG, level, "%s:%u: %s",
                  obj->file, obj->line, msg);
  else
    umo_log_write(lctx, CFG_LOGCATEGORY_CONFIG, CFG_LOGMODULE_CONFIG, level, "%s", msg);
}

void cfg_obj_log(const cfg_obj_t *obj, umo_log_t *lctx, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cfg_obj_vlog(obj, lctx, level, fmt, ap);
  va_end(ap);
}
