// Get rdata by name: the request names a class, a type and a name; the reply
// carries the records' data and their signatures as opaque byte strings.
#include <plume/protocol.h>

#include <umo/assertions.h>

#include "plume_internal.h"

// The fixed part is 8 bytes: flags 4, class 2 and type 2. The parse reads them back in the order
// they are put here.
plume_result_t plume_grbnrequest_render(plume_context_t *ctx, plume_grbnrequest_t *req,
                                        plume_plumpacket_t *pkt, plume_buffer_t *b) {
  REQUIRE(req != nullptr && (req->namelen == 0 || req->name != nullptr));
  plume_result_t r = plume::begin_render(ctx, pkt, PLUME_OPCODE_GETRDATABYNAME, false,
                                         8 + plume::namesize(req->namelen), b);
  if (r != PLUME_R_SUCCESS) return r;
  umo_buffer_putuint32(b, req->flags);
  umo_buffer_putuint16(b, req->rdclass);
  umo_buffer_putuint16(b, req->rdtype);
  plume::putname(b, req->name, req->namelen);
  plume::end_render(b);
  return PLUME_R_SUCCESS;
}

plume_result_t plume_grbnrequest_parse(plume_context_t *ctx, plume_buffer_t *b,
                                       plume_plumpacket_t *pkt, plume_grbnrequest_t **structp) {
  REQUIRE(structp != nullptr && *structp == nullptr);
  plume_result_t r = plume::check_header(pkt, PLUME_OPCODE_GETRDATABYNAME, false);
  if (r != PLUME_R_SUCCESS) return r;
  plume::reader rd(b);
  plume_grbnrequest_t req;
  req.flags = rd.u32();
  req.rdclass = rd.u16();
  req.rdtype = rd.u16();
  rd.name(&req.name, &req.namelen);
  // Until this check passes, the values in req may come from a packet that was too short, so none
  // of them is used earlier.
  if ((r = rd.finish(b)) != PLUME_R_SUCCESS) return r;
  auto *out = plume::newrecord<plume_grbnrequest_t>(ctx);
  if (out == nullptr) return PLUME_R_NOMEMORY;
  *out = req;
  *structp = out;
  return PLUME_R_SUCCESS;
}

void plume_grbnrequest_free(plume_context_t *ctx, plume_grbnrequest_t **structp) {
  plume::freerecord(ctx, structp);
}

// Data and signatures are written alike, each item as a 2-byte length and its bytes, with all the
// data first. The parse relies on this order to read both in one loop.
plume_result_t plume_grbnresponse_render(plume_context_t *ctx, plume_grbnresponse_t *resp,
                                         plume_plumpacket_t *pkt, plume_buffer_t *b) {
  REQUIRE(resp != nullptr);
  if (resp->realnamelen > 0 && resp->realname == nullptr) return PLUME_R_FAILURE;
  // 16 is flags 4, class 2, type 2, ttl 4 and the two counts at 2 each.
  size_t body = 16 + plume::namesize(resp->realnamelen);
  for (unsigned i = 0; i < resp->nrdatas; i++) {
    if (resp->rdatalen[i] > 0 && resp->rdatas[i] == nullptr) return PLUME_R_FAILURE;
    // An item of 4 bytes, such as an IPv4 address, adds 2 + 4 = 6; an empty one adds 2.
    body += 2u + resp->rdatalen[i];
  }
  for (unsigned i = 0; i < resp->nsigs; i++) {
    if (resp->siglen[i] > 0 && resp->sigs[i] == nullptr) return PLUME_R_FAILURE;
    body += 2u + resp->siglen[i];
  }
  plume_result_t r = plume::begin_render(ctx, pkt, PLUME_OPCODE_GETRDATABYNAME, true, body, b);
  if (r != PLUME_R_SUCCESS) return r;
  umo_buffer_putuint32(b, resp->flags);
  umo_buffer_putuint16(b, resp->rdclass);
  umo_buffer_putuint16(b, resp->rdtype);
  umo_buffer_putuint32(b, resp->ttl);
  umo_buffer_putuint16(b, resp->nrdatas);
  umo_buffer_putuint16(b, resp->nsigs);
  plume::putname(b, resp->realname, resp->realnamelen);
  for (unsigned i = 0; i < resp->nrdatas; i++) {
    umo_buffer_putuint16(b, resp->rdatalen[i]);
    // An empty item may have a NULL pointer, so no bytes are put and its length 0 stands alone.
    if (resp->rdatalen[i] > 0) umo_buffer_putmem(b, resp->rdatas[i], resp->rdatalen[i]);
  }
  for (unsigned i = 0; i < resp->nsigs; i++) {
    umo_buffer_putuint16(b, resp->siglen[i]);
    if (resp->siglen[i] > 0) umo_buffer_putmem(b, resp->sigs[i], resp->siglen[i]);
  }
  plume::end_render(b);
  return PLUME_R_SUCCESS;
}

plume_result_t plume_grbnresponse_parse(plume_context_t *ctx, plume_buffer_t *b,
                                        plume_plumpacket_t *pkt, plume_grbnresponse_t **structp) {
  REQUIRE(structp != nullptr && *structp == nullptr);
  plume_result_t r = plume::check_header(pkt, PLUME_OPCODE_GETRDATABYNAME, true);
  if (r != PLUME_R_SUCCESS) return r;
  plume::reader rd(b);
  plume_grbnresponse_t resp;
  std::memset(&resp, 0, sizeof(resp));
  resp.flags = rd.u32();
  resp.rdclass = rd.u16();
  resp.rdtype = rd.u16();
  resp.ttl = rd.u32();
  resp.nrdatas = rd.u16();
  resp.nsigs = rd.u16();
  rd.name(&resp.realname, &resp.realnamelen);
  if (!rd.ok()) return rd.finish(b);
  // Widened before adding: two 16-bit counts can reach 131070 together.
  size_t n = size_t(resp.nrdatas) + resp.nsigs;
  // Each item takes at least its length on the wire: a short packet cannot make
  // the arrays larger than a few times its own size.
  if (n * 2 > rd.left()) return PLUME_R_UNEXPECTEDEND;
  // With 2 data items, 1 signature and 8-byte pointers, plen is 24 and baselen 24 + 6 = 30. The
  // pointers come first because they need the stricter alignment.
  size_t plen = n * sizeof(unsigned char *);
  resp.baselen = plen + n * sizeof(uint16_t);
  if (n > 0) {
    resp.base = plume_context_allocmem(ctx, resp.baselen);
    if (resp.base == nullptr) return PLUME_R_NOMEMORY;
    auto *p = static_cast<unsigned char *>(resp.base);
    auto *ptrs = reinterpret_cast<unsigned char **>(p);
    auto *lens = reinterpret_cast<uint16_t *>(p + plen);
    resp.rdatas = ptrs;
    resp.rdatalen = lens;
    // The signatures start where the data ends: with nrdatas 2 and nsigs 1, sigs[0] is ptrs[2] and
    // siglen[0] is lens[2]. Neither array is a separate allocation.
    resp.sigs = ptrs + resp.nrdatas;
    resp.siglen = lens + resp.nrdatas;
    for (size_t i = 0; i < n; i++) {
      lens[i] = rd.u16();
      // The length has to be read first, as it says how many bytes to take. The pointer is kept as
      // returned, and plume_grbnresponse_free does not free items one by one.
      ptrs[i] = rd.bytes(lens[i]);
    }
  }
  auto *out = (r = rd.finish(b)) == PLUME_R_SUCCESS ? plume::newrecord<plume_grbnresponse_t>(ctx)
                                                    : nullptr;
  if (out == nullptr) {
    // Reached both when the packet does not read to a proper end and when the record cannot be
    // allocated; r, set by finish, picks the result.
    plume_context_freemem(ctx, resp.base, resp.baselen);
    return r != PLUME_R_SUCCESS ? r : PLUME_R_NOMEMORY;
  }
  *out = resp;
  *structp = out;
  return PLUME_R_SUCCESS;
}

void plume_grbnresponse_free(plume_context_t *ctx, plume_grbnresponse_t **structp) {
  REQUIRE(structp != nullptr && *structp != nullptr);
  // One call releases the pointers and lengths of data and signatures together, while the record
  // that holds base and baselen still exists.
  plume_context_freemem(ctx, (*structp)->base, (*structp)->baselen);
  plume::freerecord(ctx, structp);
}
