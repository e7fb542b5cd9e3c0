// tarn-test-keytool: drives the key layer and the RRset signer from the command
// line, so that system tests can check keys, signatures, DS records and key
// files against independent implementations.
//
//   sign ALG BITS ZONE OWNER TYPE TTL RDATA...     new key of ZONE signs the set
//   signfile KEYFILE OWNER TYPE TTL RDATA...       a key pair read from files signs
//       both print "ZONE TTL IN DNSKEY ..." and "OWNER TTL IN RRSIG ..." lines
//   verify ZONE OWNER TYPE TTL DNSKEY RRSIG RDATA... prints "ok", "wildcard" or
//       the failure (exit 1); the validity window is checked
//   keyfile DIR ALG BITS ZONE FLAGS                writes a key pair, prints its base
//   ds OWNER DNSKEY DIGEST...                      prints the DS rdata texts
//
// ALG is a number or a mnemonic; rdata and key texts are single arguments.
// Signatures are valid from an hour ago for a day.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>
#include <umo/stdtime.h>

#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

// The one memory context of the run. main creates it before it picks a command and destroys it
// last, so every helper below may use it without being handed it.
umo_mem_t *mctx;

// Ends the run with status 2, which keeps a broken step apart from the 1 that verify and ds return
// for a negative result and the 64 for bad usage.
[[noreturn]] void fail(const char *what, umo_result_t r) {
  fprintf(stderr, "%s: %s\n", what, dns_result_totext(r));
  exit(2);
}

void check(umo_result_t r, const char *what) {
  if (r != UMO_R_SUCCESS) fail(what, r);
}

// n points into f, inside the object itself, so a Name has to be used where it was built; a copy
// would still point at the first object's storage.
struct Name {
  dns_fixedname_t f;
  dns_name_t *n;
  explicit Name(const char *text) {
    n = dns_fixedname_init(&f);
    check(dns_name_fromstring(n, text, 0, nullptr), text);
  }
};

unsigned int parse_alg(const char *text) {
  char *end;
  unsigned long v = strtoul(text, &end, 10);
  // A text that is a number to its very end is taken as it stands: "8" gives 8. "RSASHA256" stops
  // the conversion at its first letter, so it goes on to the mnemonic look-up.
  if (*end == '\0') return unsigned(v);
  dns_secalg_t alg;
  umo_textregion_t tr = {const_cast<char *>(text), unsigned(strlen(text))};
  check(dns_secalg_fromtext(&alg, &tr), text);
  return alg;
}

dns_rdatatype_t parse_type(const char *text) {
  dns_rdatatype_t t;
  umo_textregion_t tr = {const_cast<char *>(text), unsigned(strlen(text))};
  check(dns_rdatatype_fromtext(&t, &tr), text);
  return t;
}

// Rdata of one type from its text; the wire form is kept in `store`.
dns_rdata_t *parse_rdata(dns_rdatatype_t type, const std::string &text,
                         std::vector<std::vector<unsigned char>> *store) {
  umo_lex_t *lex = nullptr;
  check(umo_lex_create(mctx, 65535, &lex), "lexer");
  umo_buffer_t source;
  umo_buffer_init(&source, (void *)text.data(), unsigned(text.size()));
  // umo_buffer_init leaves the buffer empty; the bytes must be marked as used, or the lexer would
  // find no input.
  umo_buffer_add(&source, unsigned(text.size()));
  check(umo_lex_openbuffer(lex, &source), "lexer");
  // Each record gets a buffer of its own, large enough for the 65535 bytes rdata can have. The
  // rdata points into it, so the store must outlive the returned rdata.
  store->emplace_back(65536);
  umo_buffer_t target;
  umo_buffer_init(&target, store->back().data(), unsigned(store->back().size()));
  // The caller owns this object: Set and cmd_ds put it into a unique_ptr, cmd_verify deletes it by
  // hand.
  auto *rdata = new dns_rdata_t;
  dns_rdata_init(rdata);
  check(dns_rdata_fromtext(rdata, dns_rdataclass_in, type, lex, dns_rootname, 0, mctx, &target,
                           nullptr),
        text.c_str());
  umo_lex_destroy(&lex);
  return rdata;
}

std::string rdata_text(const dns_rdata_t *rdata) {
  std::vector<char> buf(65536);
  umo_buffer_t b;
  umo_buffer_init(&b, buf.data(), unsigned(buf.size()));
  check(dns_rdata_totext(rdata, nullptr, &b), "totext");
  return std::string(buf.data(), b.used);
}

std::string name_text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  check(dns_name_totext(name, false, &b), "name");
  return std::string(buf, b.used);
}

// An RRset built from texts, in layers that point at each other: set reads list, list links the
// objects in rdatas, and those point into store. The destructor lets go of set before the members
// are destroyed, and the unique_ptr members rule out copying.
struct Set {
  dns_rdatalist_t list;
  dns_rdataset_t set;
  std::vector<std::vector<unsigned char>> store;
  std::vector<std::unique_ptr<dns_rdata_t>> rdatas;
  Set(dns_rdatatype_t type, dns_ttl_t ttl, char **texts, int n) {
    dns_rdatalist_init(&list);
    list.type = type;
    list.rdclass = dns_rdataclass_in;
    list.ttl = ttl;
    store.reserve(size_t(n));
    for (int i = 0; i < n; i++) {
      dns_rdata_t *rd = parse_rdata(type, texts[i], &store);
      // The vector owns the record and the list only links it. Being on the heap, the record keeps
      // its address when the vector grows.
      rdatas.emplace_back(rd);
      UMO_LIST_APPEND(list.rdata, rd, link);
    }
    dns_rdataset_init(&set);
    dns_rdatalist_tordataset(&list, &set);
  }
  ~Set() { dns_rdataset_disassociate(&set); }
};

void print_key(const dst_key_t *key, dns_ttl_t ttl) {
  unsigned char buf[DST_KEY_MAXSIZE];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  check(dst_key_todns(key, &b), "todns");
  dns_rdata_t rd = DNS_RDATA_INIT;
  // The rdata refers to buf instead of holding a copy, so it has to be turned into text before
  // this function returns.
  umo_region_t r = {buf, b.used};
  dns_rdata_fromregion(&rd, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
  printf("%s %u IN DNSKEY %s\n", name_text(dst_key_name(key)).c_str(), ttl,
         rdata_text(&rd).c_str());
}

// Expects argv to start at TYPE, then TTL, then the record texts. The key names the signer, so no
// zone is passed.
void sign_and_print(dst_key_t *key, const char *owner, char **argv, int argc) {
  dns_rdatatype_t type = parse_type(argv[0]);
  dns_ttl_t ttl = dns_ttl_t(strtoul(argv[1], nullptr, 10));
  Set s(type, ttl, argv + 2, argc - 2);
  Name o(owner);
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  // With now at 1000000 the window runs from 996400 to 1086400. The hour in the past lets a
  // checker whose clock is somewhat behind accept the signature.
  umo_stdtime_t inception = now - 3600, expiration = now + 86400;
  std::vector<unsigned char> buf(DNS_DNSSEC_SIGBUFFERSIZE);
  umo_buffer_t b;
  umo_buffer_init(&b, buf.data(), unsigned(buf.size()));
  dns_rdata_t sig = DNS_RDATA_INIT;
  check(dns_dnssec_sign(o.n, &s.set, key, &inception, &expiration, mctx, &b, &sig), "sign");
  // Printed only after signing has worked, so a failed signature leaves nothing on standard
  // output.
  print_key(key, ttl);
  printf("%s %u IN RRSIG %s\n", name_text(o.n).c_str(), ttl, rdata_text(&sig).c_str());
}

int cmd_sign(int argc, char **argv) {
  // ALG BITS ZONE OWNER TYPE TTL and at least one RDATA make seven arguments, counted after the
  // command word.
  if (argc < 7) return 64;
  Name zone(argv[2]);
  dst_key_t *key = nullptr;
  // Flags 257 are the zone key bit (256) plus the secure entry point bit (1); protocol 3 is the
  // only value DNSSEC allows.
  check(dst_key_generate(zone.n, parse_alg(argv[0]), unsigned(atoi(argv[1])), 0, 257, 3,
                         dns_rdataclass_in, mctx, &key),
        "generate");
  sign_and_print(key, argv[3], argv + 4, argc - 4);
  dst_key_free(&key);
  return 0;
}

int cmd_signfile(int argc, char **argv) {
  if (argc < 4) return 64;
  dst_key_t *key = nullptr;
  // Both halves are needed: the private one signs, the public one is printed as the DNSKEY line.
  check(dst_key_fromtarndfile(argv[0], nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &key),
        argv[0]);
  sign_and_print(key, argv[1], argv + 2, argc - 2);
  dst_key_free(&key);
  return 0;
}

int cmd_verify(int argc, char **argv) {
  if (argc < 7) return 64;
  Name zone(argv[0]), owner(argv[1]);
  dns_rdatatype_t type = parse_type(argv[2]);
  dns_ttl_t ttl = dns_ttl_t(strtoul(argv[3], nullptr, 10));
  std::vector<std::vector<unsigned char>> store;
  store.reserve(2);
  dns_rdata_t *krd = parse_rdata(dns_rdatatype_dnskey, argv[4], &store);
  dns_rdata_t *srd = parse_rdata(dns_rdatatype_rrsig, argv[5], &store);
  Set s(type, ttl, argv + 6, argc - 6);
  dst_key_t *key = nullptr;
  check(dns_dnssec_keyfromrdata(zone.n, krd, mctx, &key), "key");
  umo_result_t r = dns_dnssec_verify3(owner.n, &s.set, key, false, 0, mctx, srd, nullptr);
  dst_key_free(&key);
  delete krd;
  delete srd;
  if (r == UMO_R_SUCCESS) {
    printf("ok\n");
    return 0;
  }
  // The signature is good, but the owner was matched through a wildcard: a.example. covered by a
  // signature made for *.example. This still counts as success, under a word of its own so that a
  // test can tell the two apart.
  if (r == DNS_R_FROMWILDCARD) {
    printf("wildcard\n");
    return 0;
  }
  printf("%s\n", dns_result_totext(r));
  return 1;
}

int cmd_keyfile(int argc, char **argv) {
  if (argc < 5) return 64;
  Name zone(argv[3]);
  dst_key_t *key = nullptr;
  // Base 0 lets FLAGS be written as 257 or as 0x101, which are the same value.
  check(dst_key_generate(zone.n, parse_alg(argv[1]), unsigned(atoi(argv[2])), 0,
                         unsigned(strtoul(argv[4], nullptr, 0)), 3, dns_rdataclass_in, mctx,
                         &key),
        "generate");
  check(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, argv[0]), "tofile");
  char buf[1024];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  // No directory goes in here, so the printed base lacks DIR although the files were written
  // there.
  check(dst_key_buildfilename(key, 0, nullptr, &b), "filename");
  printf("%s\n", buf);
  dst_key_free(&key);
  return 0;
}

int cmd_ds(int argc, char **argv) {
  if (argc < 3) return 64;
  Name owner(argv[0]);
  std::vector<std::vector<unsigned char>> store;
  std::unique_ptr<dns_rdata_t> krd(parse_rdata(dns_rdatatype_dnskey, argv[1], &store));
  int rc = 0;
  for (int i = 2; i < argc; i++) {
    unsigned char buf[DNS_DS_BUFFERSIZE];
    dns_rdata_t ds = DNS_RDATA_INIT;
    umo_result_t r = dns_ds_buildrdata(owner.n, krd.get(), unsigned(atoi(argv[i])), buf, &ds);
    if (r != UMO_R_SUCCESS) {
      printf("%s\n", dns_result_totext(r));
      // A digest type that fails is remembered but does not stop the loop, so each DIGEST argument
      // yields its own line, in order.
      rc = 1;
    } else {
      printf("%s\n", rdata_text(&ds).c_str());
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s sign|signfile|verify|keyfile|ds ...\n", argv[0]);
    return 64;
  }
  dns_result_register();
  check(umo_mem_create(0, 0, &mctx), "mctx");
  check(dst_lib_init(mctx, nullptr, 0), "dst_lib_init");
  std::string cmd = argv[1];
  // 64 stands for both an unknown command, where none of the tests below match, and a command that
  // got too few arguments.
  int rc = 64;
  if (cmd == "sign") rc = cmd_sign(argc - 2, argv + 2);
  if (cmd == "signfile") rc = cmd_signfile(argc - 2, argv + 2);
  if (cmd == "verify") rc = cmd_verify(argc - 2, argv + 2);
  if (cmd == "keyfile") rc = cmd_keyfile(argc - 2, argv + 2);
  if (cmd == "ds") rc = cmd_ds(argc - 2, argv + 2);
  if (rc == 64) fprintf(stderr, "bad arguments\n");
  // The crypto library was set up on mctx, so it has to be shut down before the context goes.
  dst_lib_destroy();
  umo_mem_destroy(&mctx);
  return rc;
}
