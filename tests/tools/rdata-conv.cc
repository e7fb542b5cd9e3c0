// tarn-test-rdata: converts record data between presentation and wire form with
// the DNS library, one record per line, so that tests can compare the library
// with an independent implementation.
//
//   tarn-test-rdata        reads "class type rdata-text", prints the wire form
//                          as lower-case hex ("" for empty rdata)
//   tarn-test-rdata -w     reads "class type hex-wire", prints the text form
//
// A record that fails prints "ERR <result text>". Names in text are completed
// with the root.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/hex.h>
#include <umo/lex.h>
#include <umo/mem.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace {

bool split(const std::string &line, std::string &cls, std::string &type, std::string &rest) {
  size_t a = line.find_first_not_of(" \t");
  if (a == std::string::npos) return false;
  size_t b = line.find_first_of(" \t", a);
  if (b == std::string::npos) return false;
  size_t c = line.find_first_not_of(" \t", b);
  if (c == std::string::npos) return false;
  size_t d = line.find_first_of(" \t", c);
  cls = line.substr(a, b - a);
  type = line.substr(c, d == std::string::npos ? std::string::npos : d - c);
  // Only one separator is skipped; further blanks stay at the front of rest.
  rest = d == std::string::npos ? "" : line.substr(d + 1);
  return true;
}

std::string tohex(const unsigned char *p, unsigned int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; i++) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string fromtext(umo_mem_t *mctx, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                     const std::string &text) {
  umo_lex_t *lex = nullptr;
  if (umo_lex_create(mctx, 65535, &lex) != UMO_R_SUCCESS) return "ERR lexer";
  // Makes the lexer treat comments as a zone file does, so a semicolon outside quotes starts one.
  umo_lex_setcomments(lex, UMO_LEXCOMMENT_DNSMASTERFILE);
  umo_buffer_t source;
  umo_buffer_init(&source, (void *)text.data(), unsigned(text.size()));
  umo_buffer_add(&source, unsigned(text.size()));
  umo_lex_openbuffer(lex, &source);
  // rdata will point into this buffer, so the hex is made from it before the function returns.
  std::vector<unsigned char> out(65536);
  umo_buffer_t target;
  umo_buffer_init(&target, out.data(), unsigned(out.size()));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  umo_result_t r = dns_rdata_fromtext(&rdata, rdclass, type, lex, dns_rootname, 0, mctx,
                                      &target, nullptr);
  // Destroyed before the result is looked at, so that the failure path frees it too.
  umo_lex_destroy(&lex);
  if (r != UMO_R_SUCCESS) return std::string("ERR ") + dns_result_totext(r);
  return tohex(rdata.data, rdata.length);
}

std::string fromwire(dns_rdataclass_t rdclass, dns_rdatatype_t type, const std::string &hex) {
  // Two digits make a byte; the extra one keeps the buffer non-empty even for an empty hex text.
  // Eight digits give five bytes, of which four get used.
  std::vector<unsigned char> wire(hex.size() / 2 + 1);
  umo_buffer_t wb;
  umo_buffer_init(&wb, wire.data(), unsigned(wire.size()));
  // Empty hex is a record without data, not an error, so decoding is skipped and the type's own
  // parser decides whether that is allowed.
  if (!hex.empty() && umo_hex_decodestring(hex.c_str(), &wb) != UMO_R_SUCCESS) return "ERR hex";
  // The wire parser takes the active region as the extent of the rdata, so it has to cover exactly
  // the decoded bytes.
  umo_buffer_setactive(&wb, umo_buffer_usedlength(&wb));
  std::vector<unsigned char> out(65536);
  umo_buffer_t target;
  umo_buffer_init(&target, out.data(), unsigned(out.size()));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  umo_result_t r = dns_rdata_fromwire(&rdata, rdclass, type, &wb, nullptr, 0, &target);
  if (r != UMO_R_SUCCESS) return std::string("ERR ") + dns_result_totext(r);
  // Text can be much longer than wire: a byte escaped as a backslash and three digits takes four
  // characters, so 65535 bytes may become 262140, well within this megabyte.
  std::vector<char> text(1 << 20);
  umo_buffer_t tb;
  umo_buffer_init(&tb, text.data(), unsigned(text.size()));
  r = dns_rdata_totext(&rdata, nullptr, &tb);
  if (r != UMO_R_SUCCESS) return std::string("ERR ") + dns_result_totext(r);
  return std::string(text.data(), umo_buffer_usedlength(&tb));
}

}  // namespace

int main(int argc, char **argv) {
  bool wire = argc > 1 && strcmp(argv[1], "-w") == 0;
  // The only argument accepted is a single -w; anything else gets the usage text.
  if (argc > 2 || (argc == 2 && !wire)) {
    fprintf(stderr, "usage: %s [-w]\n", argv[0]);
    return 1;
  }
  umo_mem_t *mctx = nullptr;
  umo_mem_create(0, 0, &mctx);
  char buf[1 << 16];
  while (fgets(buf, sizeof(buf), stdin) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string cls, type, rest, out;
    dns_rdataclass_t rdclass;
    dns_rdatatype_t rdtype;
    // The first test that fails sets the answer and the later ones are skipped, so rdclass and
    // rdtype are used only once both are set. A blank line is answered too, with "ERR line", which
    // keeps output in step with input.
    if (!split(line, cls, type, rest))
      out = "ERR line";
    else if (dns_rdataclass_fromstring(&rdclass, cls.c_str()) != UMO_R_SUCCESS)
      out = "ERR class";
    else if (dns_rdatatype_fromstring(&rdtype, type.c_str()) != UMO_R_SUCCESS)
      out = "ERR type";
    else
      out = wire ? fromwire(rdclass, rdtype, rest) : fromtext(mctx, rdclass, rdtype, rest);
    printf("%s\n", out.c_str());
    // Lets a caller on a pipe read each answer before it sends the next record.
    fflush(stdout);
  }
  umo_mem_destroy(&mctx);
  return 0;
}
