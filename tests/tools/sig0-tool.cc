// tarn-test-sig0: signs and checks SIG(0) messages from the command line, so that
// system tests can check them against an independent implementation.
//
//   keygen DIR ALG NAME        writes a KEY pair (K*.key, K*.private) for NAME,
//                              prints the file base name
//   sign KEYFILE QNAME         prints the hex of an A query for QNAME signed with
//                              the key pair (id 0x2b2b, RD)
//   verify KEYFILE HEX         checks the SIG(0) of the message in HEX against the
//                              public key; prints "ok SIGNER" or the failure (exit 1)
//
// ALG is a number or a mnemonic (ECDSAP256SHA256, RSASHA256, ...).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

umo_mem_t *mctx;

[[noreturn]] void fail(const char *what, umo_result_t r) {
  fprintf(stderr, "%s: %s\n", what, dns_result_totext(r));
  exit(2);
}

void check(umo_result_t r, const char *what) {
  if (r != UMO_R_SUCCESS) fail(what, r);
}

unsigned int algorithm(const char *text) {
  char *end;
  unsigned long n = strtoul(text, &end, 10);
  if (*end == '\0') return unsigned(n);
  dns_secalg_t alg;
  umo_textregion_t tr = {const_cast<char *>(text), unsigned(strlen(text))};
  check(dns_secalg_fromtext(&alg, &tr), text);
  return alg;
}

int keygen(const char *dir, const char *algtext, const char *nametext) {
  dns_fixedname_t f;
  dns_name_t *name = dns_fixedname_init(&f);
  check(dns_name_fromstring(name, nametext, 0, nullptr), nametext);
  unsigned int alg = algorithm(algtext);
  dst_key_t *key = nullptr;
  // A host key (KEY flags 0x0200), protocol DNSSEC; ECDSA ignores the size.
  check(dst_key_generate(name, alg, 2048, 0, 0x200, 3, dns_rdataclass_in, mctx, &key),
        "generate");
  check(dst_key_tofile(key, DST_TYPE_KEY | DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir), "tofile");
  char buf[1024];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  check(dst_key_buildfilename(key, 0, nullptr, &b), "filename");
  printf("%s\n", buf);
  dst_key_free(&key);
  return 0;
}

int sign(const char *keyfile, const char *qname) {
  dst_key_t *key = nullptr;
  check(dst_key_fromtarndfile(keyfile, nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &key),
        keyfile);
  dns_message_t *msg = nullptr;
  check(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), "message");
  msg->id = 0x2b2b;
  msg->flags = DNS_MESSAGEFLAG_RD;
  dns_name_t *name = nullptr;
  check(dns_message_gettempname(msg, &name), "name");
  check(dns_name_fromstring(name, qname, 0, mctx), qname);
  dns_rdataset_t *rds = nullptr;
  check(dns_message_gettemprdataset(msg, &rds), "rdataset");
  dns_rdataset_makequestion(rds, dns_rdataclass_in, dns_rdatatype_a);
  UMO_LIST_APPEND(name->list, rds, link);
  dns_message_addname(msg, name, DNS_SECTION_QUESTION);
  check(dns_message_setsig0key(msg, key), "setsig0key");

  std::vector<unsigned char> wire(4096);
  umo_buffer_t b;
  umo_buffer_init(&b, wire.data(), unsigned(wire.size()));
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, mctx);
  check(dns_message_renderbegin(msg, &cctx, &b), "renderbegin");
  for (int s = 0; s < DNS_SECTION_MAX; s++) check(dns_message_rendersection(msg, s, 0), "render");
  check(dns_message_renderend(msg), "renderend");
  dns_compress_invalidate(&cctx);
  for (unsigned int i = 0; i < umo_buffer_usedlength(&b); i++) printf("%02x", wire[i]);
  printf("\n");
  dns_message_destroy(&msg);
  dst_key_free(&key);
  return 0;
}

int verify(const char *keyfile, const char *hex) {
  dst_key_t *key = nullptr;
  check(dst_key_fromtarndfile(keyfile, nullptr, DST_TYPE_PUBLIC, mctx, &key), keyfile);
  std::vector<unsigned char> wire;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    wire.push_back((unsigned char)strtoul(pair, nullptr, 16));
  }
  dns_message_t *msg = nullptr;
  check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), "message");
  umo_buffer_t b;
  umo_buffer_init(&b, wire.data(), unsigned(wire.size()));
  umo_buffer_add(&b, unsigned(wire.size()));
  check(dns_message_parse(msg, &b, 0), "parse");
  umo_result_t r = dns_message_checksig_sig0(msg, key);
  int rc = 0;
  if (r == UMO_R_SUCCESS) {
    dns_fixedname_t f;
    dns_name_t *signer = dns_fixedname_init(&f);
    check(dns_message_signer(msg, signer), "signer");
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(signer, text, sizeof(text));
    printf("ok %s\n", text);
  } else {
    printf("%s\n", dns_result_totext(r));
    rc = 1;
  }
  dns_message_destroy(&msg);
  dst_key_free(&key);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tarn-test-sig0 keygen|sign|verify ...\n");
    return 2;
  }
  dns_result_register();
  check(umo_mem_create(0, 0, &mctx), "memory");
  check(dst_lib_init(mctx, nullptr, 0), "dst_lib_init");
  std::string cmd = argv[1];
  int rc = 2;
  if (cmd == "keygen" && argc == 5) {
    rc = keygen(argv[2], argv[3], argv[4]);
  } else if (cmd == "sign" && argc == 4) {
    rc = sign(argv[2], argv[3]);
  } else if (cmd == "verify" && argc == 4) {
    rc = verify(argv[2], argv[3]);
  } else {
    fprintf(stderr, "bad arguments\n");
  }
  dst_lib_destroy();
  umo_mem_destroy(&mctx);
  return rc;
}
