// fuzz-lib: plume
// Plume datagrams from arbitrary bytes: the header, then every request and reply
// parser on the body (the opcode and direction taken from the input, so each
// parser sees bodies of its own kind). What parses must render again and parse
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <plume/context.h>
#include <plume/protocol.h>

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// One server-mode context is built on the first call and kept for the life of the process.
// Parsing, rendering and freeing all go through it, so a record is released by the context that
// made it.
plume_context_t *context() {
  static plume_context_t *ctx = [] {
    plume_context_t *c = nullptr;
    check(plume_context_create(nullptr, nullptr, nullptr, PLUME_CONTEXT_SERVERMODE, &c) == 0);
    return c;
  }();
  return ctx;
}

// Positions a buffer over d after a parsed header; false when the header is bad.
bool open(std::vector<unsigned char> &d, plume_buffer_t *b, plume_plumpacket_t *pkt) {
  // The buffer borrows the storage of d rather than copying it, so d must outlive b and must not
  // be resized while b is in use.
  plume_buffer_init(b, d.data(), unsigned(d.size()));
  plume_buffer_add(b, unsigned(d.size()));
  return plume_plumpacket_parseheader(b, pkt) == PLUME_R_SUCCESS;
}

// Renders with render(rec, pkt, &b), parses the result with parse and hands both
// records to same(); frees everything.
template <class T, class R, class P, class F, class S>
void again(T *rec, plume_plumpacket_t pkt, R render, P parse, F freefn, S same) {
  // pkt arrives by value, so the change below and whatever render does to it stay out of the
  // caller's header. rec remains the caller's to free; only the second record is released here.
  plume_context_t *ctx = context();
  // The largest 32-bit value, so a receive length taken from the input cannot limit what is
  // rendered.
  pkt.recvlength = 0xffffffffu;
  plume_buffer_t b;
  check(render(ctx, rec, &pkt, &b) == PLUME_R_SUCCESS);
  // The rendered bytes are copied out before their memory goes back to the context, because b is
  // then pointed at d for the second parse.
  std::vector<unsigned char> d(umo_buffer_base(&b), umo_buffer_base(&b) + umo_buffer_usedlength(&b));
  // The release takes b.length, the full size of the buffer, and not the used length that was
  // copied above.
  plume_context_freemem(ctx, b.base, b.length);
  plume_plumpacket_t p2;
  check(open(d, &b, &p2));
  T *rec2 = nullptr;
  // The parser gets p2, read back from the rendered bytes, and not the pkt that was handed to
  // render. A header rendered wrongly therefore shows up here as well.
  check(parse(ctx, &b, &p2, &rec2) == PLUME_R_SUCCESS);
  same(rec, rec2);
  freefn(ctx, &rec2);
}

// The lengths are compared first, so memcmp never reads beyond the shorter name.
bool eqname(const char *a, uint16_t al, const char *b, uint16_t bl) {
  return al == bl && std::memcmp(a, b, al) == 0;
}

// Parses d as one kind of body, sends the record through again() and frees it. A header or body
// that does not parse is an ordinary outcome for arbitrary input and just returns; once a record
// exists, any failure in the round trip aborts.
void body(std::vector<unsigned char> &d, uint32_t opcode, bool response) {
  plume_context_t *ctx = context();
  plume_buffer_t b;
  plume_plumpacket_t pkt;
  if (!open(d, &b, &pkt)) return;
  pkt.opcode = opcode;  // let every parser see the body
  // The direction flag is forced to agree with the parser chosen below, whatever the input's
  // header said. The same pkt is later passed to render.
  if (response)
    pkt.pktflags |= PLUME_PLUMPACKETFLAG_RESPONSE;
  else
    pkt.pktflags &= uint16_t(~PLUME_PLUMPACKETFLAG_RESPONSE);
  plume_result_t r;
  switch (opcode) {
    case PLUME_OPCODE_NOOP: {
      plume_nooprequest_t *rec = nullptr;
      // Both directions of this opcode fill the same record type, which is why one pointer and one
      // comparison serve the two parsers.
      r = response ? plume_noopresponse_parse(ctx, &b, &pkt, &rec) : plume_nooprequest_parse(ctx, &b, &pkt, &rec);
      if (r != PLUME_R_SUCCESS) return;
      auto same = [](plume_nooprequest_t *a, plume_nooprequest_t *c) {
        // memcmp runs only when the lengths match, so a->datalength is a valid bound for both
        // records.
        check(a->datalength == c->datalength && std::memcmp(a->data, c->data, a->datalength) == 0);
      };
      if (response)
        again(rec, pkt, plume_noopresponse_render, plume_noopresponse_parse, plume_noopresponse_free, same);
      else
        again(rec, pkt, plume_nooprequest_render, plume_nooprequest_parse, plume_nooprequest_free, same);
      plume_nooprequest_free(ctx, &rec);
      return;
    }
    case PLUME_OPCODE_GETADDRSBYNAME:
      if (!response) {
        plume_gabnrequest_t *rec = nullptr;
        if (plume_gabnrequest_parse(ctx, &b, &pkt, &rec) != PLUME_R_SUCCESS) return;
        again(rec, pkt, plume_gabnrequest_render, plume_gabnrequest_parse, plume_gabnrequest_free,
              [](plume_gabnrequest_t *a, plume_gabnrequest_t *c) {
                check(a->addrtypes == c->addrtypes && eqname(a->name, a->namelen, c->name, c->namelen));
              });
        plume_gabnrequest_free(ctx, &rec);
      } else {
        plume_gabnresponse_t *rec = nullptr;
        if (plume_gabnresponse_parse(ctx, &b, &pkt, &rec) != PLUME_R_SUCCESS) return;
        again(rec, pkt, plume_gabnresponse_render, plume_gabnresponse_parse, plume_gabnresponse_free,
              [](plume_gabnresponse_t *a, plume_gabnresponse_t *c) {
                // The counts must agree before the alias loop, which is bounded by a->naliases but
                // indexes the arrays of both records.
                check(a->naliases == c->naliases && a->naddrs == c->naddrs);
                check(eqname(a->realname, a->realnamelen, c->realname, c->realnamelen));
                for (unsigned i = 0; i < a->naliases; i++)
                  check(eqname(a->aliases[i], a->aliaslen[i], c->aliases[i], c->aliaslen[i]));
                const plume_addr_t *x = UMO_LIST_HEAD(a->addrs), *y = UMO_LIST_HEAD(c->addrs);
                // The two address lists are walked in step, so order matters as well as content. y
                // is tested before it is used, which catches a second list that is shorter.
                for (; x != nullptr; x = UMO_LIST_NEXT(x, link), y = UMO_LIST_NEXT(y, link)) {
                  check(y != nullptr && x->family == y->family && x->length == y->length);
                  check(std::memcmp(x->address, y->address, x->length) == 0);
                }
                // Catches a second list that is longer: two addresses against three would leave y
                // on the third.
                check(y == nullptr);
              });
        plume_gabnresponse_free(ctx, &rec);
      }
      return;
    case PLUME_OPCODE_GETNAMEBYADDR:
      if (!response) {
        plume_gnbarequest_t *rec = nullptr;
        if (plume_gnbarequest_parse(ctx, &b, &pkt, &rec) != PLUME_R_SUCCESS) return;
        again(rec, pkt, plume_gnbarequest_render, plume_gnbarequest_parse, plume_gnbarequest_free,
              [](plume_gnbarequest_t *a, plume_gnbarequest_t *c) {
                // Family and length are settled first, as the length then bounds the memcmp over
                // both addresses.
                check(a->addr.family == c->addr.family && a->addr.length == c->addr.length);
                check(std::memcmp(a->addr.address, c->addr.address, a->addr.length) == 0);
              });
        plume_gnbarequest_free(ctx, &rec);
      } else {
        plume_gnbaresponse_t *rec = nullptr;
        if (plume_gnbaresponse_parse(ctx, &b, &pkt, &rec) != PLUME_R_SUCCESS) return;
        again(rec, pkt, plume_gnbaresponse_render, plume_gnbaresponse_parse, plume_gnbaresponse_free,
              [](plume_gnbaresponse_t *a, plume_gnbaresponse_t *c) {
                // As with the name lookup above, equal alias counts keep the loop within both
                // arrays; this reply has no address list to compare.
                check(a->naliases == c->naliases);
                check(eqname(a->realname, a->realnamelen, c->realname, c->realnamelen));
                for (unsigned i = 0; i < a->naliases; i++)
                  check(eqname(a->aliases[i], a->aliaslen[i], c->aliases[i], c->aliaslen[i]));
              });
        plume_gnbaresponse_free(ctx, &rec);
      }
      return;
    case PLUME_OPCODE_GETRDATABYNAME:
      if (!response) {
        plume_grbnrequest_t *rec = nullptr;
        if (plume_grbnrequest_parse(ctx, &b, &pkt, &rec) != PLUME_R_SUCCESS) return;
        again(rec, pkt, plume_grbnrequest_render, plume_grbnrequest_parse, plume_grbnrequest_free,
              [](plume_grbnrequest_t *a, plume_grbnrequest_t *c) {
                check(a->rdclass == c->rdclass && a->rdtype == c->rdtype);
                check(eqname(a->name, a->namelen, c->name, c->namelen));
              });
        plume_grbnrequest_free(ctx, &rec);
      } else {
        plume_grbnresponse_t *rec = nullptr;
        if (plume_grbnresponse_parse(ctx, &b, &pkt, &rec) != PLUME_R_SUCCESS) return;
        again(rec, pkt, plume_grbnresponse_render, plume_grbnresponse_parse, plume_grbnresponse_free,
              [](plume_grbnresponse_t *a, plume_grbnresponse_t *c) {
                // nrdatas and nsigs each bound a loop over both records, so they have to match
                // before either loop starts. Each entry's length is then checked ahead of its
                // bytes.
                check(a->ttl == c->ttl && a->nrdatas == c->nrdatas && a->nsigs == c->nsigs);
                for (unsigned i = 0; i < a->nrdatas; i++)
                  check(a->rdatalen[i] == c->rdatalen[i] &&
                        std::memcmp(a->rdatas[i], c->rdatas[i], a->rdatalen[i]) == 0);
                for (unsigned i = 0; i < a->nsigs; i++)
                  check(a->siglen[i] == c->siglen[i] &&
                        std::memcmp(a->sigs[i], c->sigs[i], a->siglen[i]) == 0);
              });
        plume_grbnresponse_free(ctx, &rec);
      }
      return;
    default: return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy the harness can write to, since the header fields are patched below and data is const.
  std::vector<unsigned char> d(data, data + size);
  // As it came (the header as it stands), then with the header made consistent
  // so the bodies are reached.
  plume_buffer_t b;
  plume_plumpacket_t pkt;
  (void)open(d, &b, &pkt);
  // The patches reach as far as d[27], so they are made only when the input is at least a full
  // header long.
  if (d.size() >= PLUME_PLUMPACKET_LENGTH) {
    uint32_t n = uint32_t(d.size());
    // The total length goes in with the high byte first: an input of 300 bytes, 0x12c, gives 0, 0,
    // 1, 44.
    d[0] = uint8_t(n >> 24), d[1] = uint8_t(n >> 16), d[2] = uint8_t(n >> 8), d[3] = uint8_t(n);
    d[4] = 0, d[5] = 1;    // version
    d[26] = 0, d[27] = 0;  // no authentication
  }
  static const uint32_t opcodes[] = {PLUME_OPCODE_NOOP, PLUME_OPCODE_GETADDRSBYNAME,
                                     PLUME_OPCODE_GETNAMEBYADDR, PLUME_OPCODE_GETRDATABYNAME};
  // Each input gets eight passes, every opcode as request and as reply. body() opens its own
  // buffer at the start of d, so no pass depends on how far an earlier one read.
  for (uint32_t op : opcodes) {
    body(d, op, false);
    body(d, op, true);
  }
  return 0;
}
