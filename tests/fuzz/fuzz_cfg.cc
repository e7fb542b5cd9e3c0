// fuzz-lib: umocfg
// Configuration text from arbitrary bytes, under the server grammar. Whatever
// parses must print, the print must parse again and print the same, and every
// tree must give back all of its memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <umocfg/cfg.h>
#include <umocfg/namedconf.h>

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void append(void *closure, const char *text, int len) {
  static_cast<std::string *>(closure)->append(text, size_t(len));
}

std::string print(const cfg_obj_t *obj, unsigned int flags) {
  std::string s;
  cfg_printx(obj, flags, append, &s);
  return s;
}

umo_result_t parse(cfg_parser_t *parser, const void *data, size_t size, cfg_obj_t **obj) {
  umo_buffer_t b;
  umo_buffer_init(&b, const_cast<void *>(data), (unsigned int)size);
  umo_buffer_add(&b, (unsigned int)size);
  return cfg_parse_buffer(parser, &b, &cfg_type_tarndconf, obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static umo_mem_t *mctx = nullptr;
  static cfg_parser_t *parser = nullptr;
  if (mctx == nullptr) {
    check(umo_mem_create(0, 0, &mctx) == UMO_R_SUCCESS);
    // No logging context: messages are counted, not written.
    check(cfg_parser_create(mctx, nullptr, &parser) == UMO_R_SUCCESS);
  }
  if (size > 16384) return 0;
  size_t before = umo_mem_inuse(mctx);

  cfg_obj_t *obj = nullptr;
  if (parse(parser, data, size, &obj) == UMO_R_SUCCESS) {
    std::string once = print(obj, 0);
    std::string oneline = print(obj, CFG_PRINTER_ONELINE);
    (void)print(obj, CFG_PRINTER_XKEY);
    cfg_obj_destroy(parser, &obj);

    cfg_obj_t *again = nullptr;
    check(parse(parser, once.data(), once.size(), &again) == UMO_R_SUCCESS);
    check(print(again, 0) == once);
    cfg_obj_destroy(parser, &again);
    check(parse(parser, oneline.data(), oneline.size(), &again) == UMO_R_SUCCESS);
    check(print(again, 0) == once);
    cfg_obj_destroy(parser, &again);
  } else {
    check(obj == nullptr);
  }
  check(umo_mem_inuse(mctx) == before);
  return 0;
}
