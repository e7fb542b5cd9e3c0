// Reads one hex-encoded DNS message per line, parses it, renders it again from
// the parsed sections and prints the rendering in hex ("ERR <text>" when the
// parse or the render fails). The system tests hand it messages made by an
// independent implementation and parse what comes back with that implementation.
#include <dns/compress.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {
// Takes two hex digits per byte: "c00c" gives c0 and 0c. A digit left over at the end is dropped,
// so "c00" gives just c0.
std::vector<unsigned char> unhex(const std::string &s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((unsigned char)std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// Carries the header fields and every section over to a message meant for rendering. Names and
// rdatasets are clones that share the data of from, so from must stay alive until to has been
// rendered and destroyed.
umo_result_t copy(dns_message_t *from, dns_message_t *to) {
  to->id = from->id;
  to->flags = from->flags;
  to->opcode = from->opcode;
  to->rcode = from->rcode;
  for (int s = 0; s < DNS_SECTION_MAX; s++) {
    for (dns_name_t *n = UMO_LIST_HEAD(from->sections[s]); n != nullptr; n = UMO_LIST_NEXT(n, link)) {
      dns_name_t *name = nullptr;
      umo_result_t r = dns_message_gettempname(to, &name);
      if (r != UMO_R_SUCCESS) return r;
      dns_name_clone(n, name);
      for (dns_rdataset_t *rs = UMO_LIST_HEAD(n->list); rs != nullptr; rs = UMO_LIST_NEXT(rs, link)) {
        dns_rdataset_t *rds = nullptr;
        r = dns_message_gettemprdataset(to, &rds);
        if (r != UMO_R_SUCCESS) return r;
        dns_rdataset_clone(rs, rds);
        UMO_LIST_APPEND(name->list, rds, link);
      }
      dns_message_addname(to, name, s);
    }
  }
  // The parser keeps the OPT record apart from the sections, so the loop above does not meet it;
  // without this step the EDNS data would be missing from the rendering.
  dns_rdataset_t *opt = dns_message_getopt(from);
  if (opt != nullptr) {
    dns_rdataset_t *rds = nullptr;
    umo_result_t r = dns_message_gettemprdataset(to, &rds);
    if (r != UMO_R_SUCCESS) return r;
    dns_rdataset_clone(opt, rds);
    return dns_message_setopt(to, rds);
  }
  return UMO_R_SUCCESS;
}

std::string roundtrip(umo_mem_t *mctx, std::vector<unsigned char> &wire) {
  dns_message_t *in = nullptr, *out = nullptr;
  dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &in);
  dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &out);
  umo_buffer_t src;
  umo_buffer_init(&src, wire.data(), (unsigned int)wire.size());
  umo_buffer_add(&src, (unsigned int)wire.size());
  std::string text;
  // Keeping the order here, and rendering with the ORDERED option below, lets the output be
  // compared record by record with the input.
  umo_result_t r = dns_message_parse(in, &src, DNS_MESSAGEPARSE_PRESERVEORDER);
  if (r == UMO_R_SUCCESS) r = copy(in, out);
  // 65535 bytes is the largest DNS message, as its length over TCP is a 16-bit field.
  std::vector<unsigned char> rendered(65535);
  umo_buffer_t b;
  umo_buffer_init(&b, rendered.data(), (unsigned int)rendered.size());
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, mctx);
  dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
  // From the parse on, each step runs only while r is a success, so the first failure is the one
  // reported.
  if (r == UMO_R_SUCCESS) r = dns_message_renderbegin(out, &cctx, &b);
  for (int s = 0; s < DNS_SECTION_MAX && r == UMO_R_SUCCESS; s++)
    r = dns_message_rendersection(out, s, DNS_MESSAGERENDER_ORDERED);
  if (r == UMO_R_SUCCESS) r = dns_message_renderend(out);
  // Done whether or not rendering worked, because the context was set up in either case.
  dns_compress_invalidate(&cctx);
  if (r != UMO_R_SUCCESS) {
    text = std::string("ERR ") + umo_result_totext(r);
  } else {
    static const char hexd[] = "0123456789abcdef";
    for (unsigned int i = 0; i < umo_buffer_usedlength(&b); i++) {
      text += hexd[rendered[i] >> 4];
      text += hexd[rendered[i] & 15];
    }
  }
  // out goes first, since its clones still refer to data of in.
  dns_message_destroy(&out);
  dns_message_destroy(&in);
  return text;
}
}  // namespace

int main() {
  dns_result_register();
  umo_mem_t *mctx = nullptr;
  umo_mem_create(0, 0, &mctx);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::vector<unsigned char> wire = unhex(line);
    // Flushed after each message, so that a test driving this through a pipe can wait for one
    // answer before it sends the next line.
    std::cout << roundtrip(mctx, wire) << "\n" << std::flush;
  }
  umo_mem_destroy(&mctx);
  return 0;
}
