// fuzz-lib: tarndns
// Arbitrary bytes as a DNS message, under each set of parse options. Parsing must
// fail cleanly (a FORMERR-class result) or succeed; what succeeds must print,
// render again, and the rendering must parse with the counts it was written with.
// Leaks show up as memory left in the context after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/compress.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

void check(bool ok) {
  if (!ok) abort();
}

umo_result_t parse(dns_message_t *msg, const unsigned char *data, size_t size,
                   unsigned int options) {
  umo_buffer_t b;
  umo_buffer_init(&b, (void *)data, (unsigned int)size);
  umo_buffer_add(&b, (unsigned int)size);
  return dns_message_parse(msg, &b, options);
}

// The parsed sections, shared into a message for rendering.
void copy(dns_message_t *from, dns_message_t *to) {
  to->id = from->id;
  to->flags = from->flags;
  to->opcode = from->opcode;
  to->rcode = from->rcode & 0xf;
  for (int s = 0; s < DNS_SECTION_MAX; s++) {
    for (dns_name_t *n = UMO_LIST_HEAD(from->sections[s]); n != nullptr;
         n = UMO_LIST_NEXT(n, link)) {
      dns_name_t *name = nullptr;
      check(dns_message_gettempname(to, &name) == UMO_R_SUCCESS);
      dns_name_clone(n, name);
      for (dns_rdataset_t *r = UMO_LIST_HEAD(n->list); r != nullptr;
           r = UMO_LIST_NEXT(r, link)) {
        dns_rdataset_t *rds = nullptr;
        check(dns_message_gettemprdataset(to, &rds) == UMO_R_SUCCESS);
        dns_rdataset_clone(r, rds);
        UMO_LIST_APPEND(name->list, rds, link);
      }
      dns_message_addname(to, name, s);
    }
  }
}

void roundtrip(umo_mem_t *mctx, dns_message_t *msg, unsigned int options) {
  static std::vector<char> text(256 * 1024);
  umo_buffer_t t;
  umo_buffer_init(&t, text.data(), (unsigned int)text.size());
  umo_result_t result = dns_message_totext(msg, &dns_master_style_debug, 0, &t);
  check(result == UMO_R_SUCCESS || result == UMO_R_NOSPACE);

  dns_message_t *out = nullptr;
  check(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &out) == UMO_R_SUCCESS);
  copy(msg, out);
  static std::vector<unsigned char> wire(65535);
  umo_buffer_t b;
  umo_buffer_init(&b, wire.data(), (unsigned int)wire.size());
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, mctx);
  dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
  check(dns_message_renderbegin(out, &cctx, &b) == UMO_R_SUCCESS);
  bool complete = true;
  for (int s = 0; s < DNS_SECTION_MAX && complete; s++) {
    result = dns_message_rendersection(out, s, DNS_MESSAGERENDER_ORDERED);
    check(result == UMO_R_SUCCESS || result == UMO_R_NOSPACE);
    complete = result == UMO_R_SUCCESS;
  }
  check(dns_message_renderend(out) == UMO_R_SUCCESS);
  dns_compress_invalidate(&cctx);

  dns_message_t *again = nullptr;
  check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &again) == UMO_R_SUCCESS);
  // A cut rendering carries TC only when the answer or authority was cut.
  result = parse(again, wire.data(), umo_buffer_usedlength(&b),
                 options & DNS_MESSAGEPARSE_PRESERVEORDER);
  check(result == UMO_R_SUCCESS);
  for (int s = 0; s < DNS_SECTION_MAX; s++) check(again->counts[s] == out->counts[s]);
  dns_message_destroy(&again);
  dns_message_destroy(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static umo_mem_t *mctx = [] {
    umo_mem_t *m = nullptr;
    umo_mem_create(0, 0, &m);
    return m;
  }();
  static const unsigned int optionsets[] = {
      0,
      DNS_MESSAGEPARSE_PRESERVEORDER,
      DNS_MESSAGEPARSE_BESTEFFORT,
      DNS_MESSAGEPARSE_BESTEFFORT | DNS_MESSAGEPARSE_PRESERVEORDER,
      DNS_MESSAGEPARSE_IGNORETRUNCATION | DNS_MESSAGEPARSE_CLONEBUFFER,
  };
  // A private copy, so reads past the input are caught exactly.
  std::vector<unsigned char> input(data, data + size);
  for (unsigned int options : optionsets) {
    dns_message_t *msg = nullptr;
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) == UMO_R_SUCCESS);
    umo_result_t result = parse(msg, input.data(), input.size(), options);
    if (result == UMO_R_SUCCESS || result == DNS_R_RECOVERABLE) {
      if (result == DNS_R_RECOVERABLE)
        check((options & (DNS_MESSAGEPARSE_BESTEFFORT | DNS_MESSAGEPARSE_IGNORETRUNCATION)) != 0);
      roundtrip(mctx, msg, options);
      // Signatures are checked without keys: whatever comes back, no crash.
      (void)dns_message_checksig(msg, nullptr);
    } else {
      check(dns_result_torcode(result) == dns_rcode_formerr);
    }
    dns_message_destroy(&msg);
  }
  check(umo_mem_inuse(mctx) == 0);
  return 0;
}
