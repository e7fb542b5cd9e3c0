// fuzz-lib: umocc
// Command-channel frames from arbitrary bytes, with a fixed secret. The raw
// input exercises the structure scan and the MAC check; the same bytes behind
// a valid _auth entry reach the tree builder. Whatever decodes must encode
// again and decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/hmac.h>
#include <umo/result.h>

#include <umocc/cc.h>
#include <umocc/result.h>
#include <umocc/sexpr.h>
#include <umocc/symtab.h>

namespace {

unsigned char secret_bytes[] = "fuzzing secret";
umocc_region_t secret = {secret_bytes, secret_bytes + sizeof(secret_bytes) - 1};

void check(bool ok) {
  if (!ok) abort();
}

// version 1, then an _auth entry signing `body`, then body.
std::vector<unsigned char> signed_frame(const uint8_t *body, size_t n) {
  std::vector<unsigned char> f = {0, 0, 0, 1, 5, '_', 'a', 'u', 't', 'h', 2, 0, 0, 0, 54,
                                  4, 'h', 's', 'h', 'a', 1, 0, 0, 0, 44};
  unsigned char mac[32];
  umo_hmac_t ctx;
  check(umo_hmac_init(&ctx, umo_digest_sha256, secret.rstart, UMOCC_REGION_SIZE(secret)) == 0);
  umo_hmac_update(&ctx, body, n);
  umo_hmac_final(&ctx, mac);
  unsigned char text[44];
  umo_region_t mr = {mac, sizeof(mac)};
  umo_buffer_t b;
  umo_buffer_init(&b, text, sizeof(text));
  check(umo_base64_totext(&mr, -1, nullptr, &b) == UMO_R_SUCCESS);
  f.insert(f.end(), text, text + sizeof(text));
  f.insert(f.end(), body, body + n);
  return f;
}

void decode(std::vector<unsigned char> in) {
  umocc_region_t source = {in.data(), in.data() + in.size()};
  umocc_sexpr_t *msg = nullptr;
  umo_result_t r = umocc_cc_fromwire(&source, &msg, &secret);
  check(r == UMO_R_SUCCESS || r == UMO_R_UNEXPECTEDEND || r == UMOCC_R_BADFORMAT ||
        r == UMOCC_R_BADAUTH);
  if (r != UMO_R_SUCCESS) {
    check(msg == nullptr);
    return;
  }
  // Read the fields the server reads.
  umocc_sexpr_t *ctrl = umocc_alist_lookup(msg, "_ctrl");
  uint32_t v;
  char *s;
  (void)umocc_cc_lookupuint32(ctrl, "_tim", &v);
  (void)umocc_cc_lookupuint32(ctrl, "_exp", &v);
  (void)umocc_cc_lookupstring(umocc_alist_lookup(msg, "_data"), "type", &s);
  (void)umocc_cc_isreply(msg);
  umocc_sexpr_t *reply = nullptr;
  if (umocc_cc_createresponse(msg, 1, 2, &reply) == UMO_R_SUCCESS) umocc_sexpr_free(&reply);
  umocc_symtab_t *t = nullptr;
  check(umocc_cc_createsymtab(&t) == UMO_R_SUCCESS);
  if (umocc_cc_checkdup(t, msg, 0) == UMO_R_SUCCESS) check(umocc_cc_checkdup(t, msg, 0) == UMO_R_EXISTS);
  umocc_symtab_destroy(&t);

  // Encode again: the result decodes, and encodes to the same bytes.
  std::vector<unsigned char> out(in.size() + 128);
  umocc_region_t target = {out.data(), out.data() + out.size()};
  r = umocc_cc_towire(msg, &target, &secret);
  check(r == UMO_R_SUCCESS);
  out.resize(size_t(target.rstart - out.data()));
  umocc_region_t again = {out.data(), out.data() + out.size()};
  umocc_sexpr_t *msg2 = nullptr;
  check(umocc_cc_fromwire(&again, &msg2, &secret) == UMO_R_SUCCESS);
  std::vector<unsigned char> out2(out.size());
  umocc_region_t target2 = {out2.data(), out2.data() + out2.size()};
  check(umocc_cc_towire(msg2, &target2, &secret) == UMO_R_SUCCESS);
  check(target2.rstart == out2.data() + out2.size() && out2 == out);
  umocc_sexpr_free(&msg);
  umocc_sexpr_free(&msg2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  decode(std::vector<unsigned char>(data, data + size));
  decode(signed_frame(data, size));
  return 0;
}
