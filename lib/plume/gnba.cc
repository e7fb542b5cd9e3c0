// Get name by address: the request carries one address; the reply its name and
// up to 16 aliases.
#include <plume/protocol.h>

#include <umo/assertions.h>

#include "plume_internal.h"

plume_result_t plume_gnbarequest_render(plume_context_t *ctx, plume_gnbarequest_t *req,
                                        plume_plumpacket_t *pkt, plume_buffer_t *b) {
  REQUIRE(req != nullptr);
  // Tested before begin_render, so an address longer than its array is refused with nothing
  // written.
  if (req->addr.length > sizeof(req->addr.address)) return PLUME_R_FAILURE;
  plume_result_t r = plume::begin_render(ctx, pkt, PLUME_OPCODE_GETNAMEBYADDR, false,
                                         4 + plume::addrsize(&req->addr), b);
  if (r != PLUME_R_SUCCESS) return r;
  umo_buffer_putuint32(b, req->flags);
  plume::putaddr(b, &req->addr);
  plume::end_render(b);
  return PLUME_R_SUCCESS;
}

// The address is stored inside the record rather than in a separate block, so one allocation holds
// the whole request and plume_gnbarequest_free has just the record to return.
plume_result_t plume_gnbarequest_parse(plume_context_t *ctx, plume_buffer_t *b,
                                       plume_plumpacket_t *pkt, plume_gnbarequest_t **structp) {
  REQUIRE(structp != nullptr && *structp == nullptr);
  plume_result_t r = plume::check_header(pkt, PLUME_OPCODE_GETNAMEBYADDR, false);
  if (r != PLUME_R_SUCCESS) return r;
  plume::reader rd(b);
  plume_gnbarequest_t req;
  req.flags = rd.u32();
  rd.addr(&req.addr);
  if ((r = rd.finish(b)) != PLUME_R_SUCCESS) return r;
  auto *out = plume::newrecord<plume_gnbarequest_t>(ctx);
  if (out == nullptr) return PLUME_R_NOMEMORY;
  *out = req;
  // The copy also takes over the link of the local req. Resetting it leaves the new record's
  // address on no list.
  UMO_LINK_INIT(&out->addr, link);
  *structp = out;
  return PLUME_R_SUCCESS;
}

void plume_gnbarequest_free(plume_context_t *ctx, plume_gnbarequest_t **structp) {
  plume::freerecord(ctx, structp);
}

// Names are checked and sized first, then written in the same order, the real name before the
// aliases. A NULL name pointer is accepted only with length 0.
plume_result_t plume_gnbaresponse_render(plume_context_t *ctx, plume_gnbaresponse_t *resp,
                                         plume_plumpacket_t *pkt, plume_buffer_t *b) {
  REQUIRE(resp != nullptr);
  if (resp->naliases > PLUME_MAX_ALIASES) return PLUME_R_FAILURE;
  if (resp->realnamelen > 0 && resp->realname == nullptr) return PLUME_R_FAILURE;
  // 6 is the 4-byte flags plus the 2-byte alias count. A field added to the puts below must be
  // added here too.
  size_t body = 6 + plume::namesize(resp->realnamelen);
  for (unsigned i = 0; i < resp->naliases; i++) {
    if (resp->aliaslen[i] > 0 && resp->aliases[i] == nullptr) return PLUME_R_FAILURE;
    body += plume::namesize(resp->aliaslen[i]);
  }
  plume_result_t r = plume::begin_render(ctx, pkt, PLUME_OPCODE_GETNAMEBYADDR, true, body, b);
  if (r != PLUME_R_SUCCESS) return r;
  umo_buffer_putuint32(b, resp->flags);
  umo_buffer_putuint16(b, resp->naliases);
  plume::putname(b, resp->realname, resp->realnamelen);
  for (unsigned i = 0; i < resp->naliases; i++) plume::putname(b, resp->aliases[i], resp->aliaslen[i]);
  plume::end_render(b);
  return PLUME_R_SUCCESS;
}

plume_result_t plume_gnbaresponse_parse(plume_context_t *ctx, plume_buffer_t *b,
                                        plume_plumpacket_t *pkt, plume_gnbaresponse_t **structp) {
  REQUIRE(structp != nullptr && *structp == nullptr);
  plume_result_t r = plume::check_header(pkt, PLUME_OPCODE_GETNAMEBYADDR, true);
  if (r != PLUME_R_SUCCESS) return r;
  plume::reader rd(b);
  plume_gnbaresponse_t resp;
  std::memset(&resp, 0, sizeof(resp));
  resp.flags = rd.u32();
  resp.naliases = rd.u16();
  rd.name(&resp.realname, &resp.realnamelen);
  if (!rd.ok()) return rd.finish(b);
  // Checked before the count is used for a size, so the block below holds at most
  // PLUME_MAX_ALIASES entries.
  if (resp.naliases > PLUME_MAX_ALIASES) return PLUME_R_BADPACKET;
  // With 3 aliases and 8-byte pointers, alen is 24 and baselen 24 + 6 = 30; the lengths start at
  // byte 24.
  size_t alen = resp.naliases * sizeof(char *);
  resp.baselen = alen + resp.naliases * sizeof(uint16_t);
  if (resp.baselen > 0) {
    resp.base = plume_context_allocmem(ctx, resp.baselen);
    if (resp.base == nullptr) return PLUME_R_NOMEMORY;
    auto *p = static_cast<unsigned char *>(resp.base);
    resp.aliases = reinterpret_cast<char **>(p);
    resp.aliaslen = reinterpret_cast<uint16_t *>(p + alen);
    // The loop does not stop at a failed read; the finish call below reports it for all of them.
    for (unsigned i = 0; i < resp.naliases; i++) rd.name(&resp.aliases[i], &resp.aliaslen[i]);
  }
  auto *out = (r = rd.finish(b)) == PLUME_R_SUCCESS ? plume::newrecord<plume_gnbaresponse_t>(ctx)
                                                    : nullptr;
  if (out == nullptr) {
    // On either failure the block goes back here, since no record exists to carry it. A reply
    // without aliases has a NULL base, which plume_context_freemem ignores.
    plume_context_freemem(ctx, resp.base, resp.baselen);
    return r != PLUME_R_SUCCESS ? r : PLUME_R_NOMEMORY;
  }
  *out = resp;
  *structp = out;
  return PLUME_R_SUCCESS;
}

void plume_gnbaresponse_free(plume_context_t *ctx, plume_gnbaresponse_t **structp) {
  REQUIRE(structp != nullptr && *structp != nullptr);
  // baselen must still be the size the allocator was asked for, as the caller's free function
  // receives it.
  plume_context_freemem(ctx, (*structp)->base, (*structp)->baselen);
  plume::freerecord(ctx, structp);
}
