// Get addresses by name: the request names a host and the families wanted; the
// reply gives its real name, up to 16 aliases and up to 64 addresses.
#include <plume/protocol.h>

#include <umo/assertions.h>

#include "plume_internal.h"

// The body size goes to begin_render before anything is put, so the size sum and the puts must
// change together: here 8 for the two 32-bit fields, plus the name.
plume_result_t plume_gabnrequest_render(plume_context_t *ctx, plume_gabnrequest_t *req,
                                        plume_plumpacket_t *pkt, plume_buffer_t *b) {
  REQUIRE(req != nullptr && (req->namelen == 0 || req->name != nullptr));
  plume_result_t r = plume::begin_render(ctx, pkt, PLUME_OPCODE_GETADDRSBYNAME, false,
                                         8 + plume::namesize(req->namelen), b);
  if (r != PLUME_R_SUCCESS) return r;
  umo_buffer_putuint32(b, req->flags);
  umo_buffer_putuint32(b, req->addrtypes);
  plume::putname(b, req->name, req->namelen);
  plume::end_render(b);
  return PLUME_R_SUCCESS;
}

// The request is built in a local and copied to a context record only once the whole packet has
// been read, so on failure *structp stays NULL and the caller has nothing to free.
plume_result_t plume_gabnrequest_parse(plume_context_t *ctx, plume_buffer_t *b,
                                       plume_plumpacket_t *pkt, plume_gabnrequest_t **structp) {
  REQUIRE(structp != nullptr && *structp == nullptr);
  plume_result_t r = plume::check_header(pkt, PLUME_OPCODE_GETADDRSBYNAME, false);
  if (r != PLUME_R_SUCCESS) return r;
  plume::reader rd(b);
  plume_gabnrequest_t req;
  req.flags = rd.u32();
  req.addrtypes = rd.u32();
  // The name is not allocated from the context here, so the record does not own its bytes.
  rd.name(&req.name, &req.namelen);
  if ((r = rd.finish(b)) != PLUME_R_SUCCESS) return r;
  auto *out = plume::newrecord<plume_gabnrequest_t>(ctx);
  if (out == nullptr) return PLUME_R_NOMEMORY;
  *out = req;
  *structp = out;
  return PLUME_R_SUCCESS;
}

void plume_gabnrequest_free(plume_context_t *ctx, plume_gabnrequest_t **structp) {
  plume::freerecord(ctx, structp);
}

// Works in two passes: the first checks counts, pointers and address lengths while adding up the
// body, the second writes. A record that fails a check puts nothing in the buffer.
plume_result_t plume_gabnresponse_render(plume_context_t *ctx, plume_gabnresponse_t *resp,
                                         plume_plumpacket_t *pkt, plume_buffer_t *b) {
  REQUIRE(resp != nullptr);
  if (resp->naliases > PLUME_MAX_ALIASES || resp->naddrs > PLUME_MAX_ADDRS) return PLUME_R_FAILURE;
  if (resp->realnamelen > 0 && resp->realname == nullptr) return PLUME_R_FAILURE;
  size_t body = 8 + plume::namesize(resp->realnamelen);
  for (unsigned i = 0; i < resp->naliases; i++) {
    if (resp->aliaslen[i] > 0 && resp->aliases[i] == nullptr) return PLUME_R_FAILURE;
    body += plume::namesize(resp->aliaslen[i]);
  }
  // The first naddrs records of the list; a shorter list is a caller's error.
  const plume_addr_t *a = UMO_LIST_HEAD(resp->addrs);
  // The step to the next link runs after the NULL test in the body, so a list that is too short
  // ends in PLUME_R_FAILURE. Addresses past naddrs are ignored.
  for (unsigned i = 0; i < resp->naddrs; i++, a = UMO_LIST_NEXT(a, link)) {
    if (a == nullptr || a->length > sizeof(a->address)) return PLUME_R_FAILURE;
    body += plume::addrsize(a);
  }
  plume_result_t r = plume::begin_render(ctx, pkt, PLUME_OPCODE_GETADDRSBYNAME, true, body, b);
  if (r != PLUME_R_SUCCESS) return r;
  umo_buffer_putuint32(b, resp->flags);
  umo_buffer_putuint16(b, resp->naliases);
  umo_buffer_putuint16(b, resp->naddrs);
  plume::putname(b, resp->realname, resp->realnamelen);
  for (unsigned i = 0; i < resp->naliases; i++) plume::putname(b, resp->aliases[i], resp->aliaslen[i]);
  a = UMO_LIST_HEAD(resp->addrs);
  // No NULL test is needed: the first pass walked the same naddrs records.
  for (unsigned i = 0; i < resp->naddrs; i++, a = UMO_LIST_NEXT(a, link)) plume::putaddr(b, a);
  plume::end_render(b);
  return PLUME_R_SUCCESS;
}

plume_result_t plume_gabnresponse_parse(plume_context_t *ctx, plume_buffer_t *b,
                                        plume_plumpacket_t *pkt, plume_gabnresponse_t **structp) {
  REQUIRE(structp != nullptr && *structp == nullptr);
  plume_result_t r = plume::check_header(pkt, PLUME_OPCODE_GETADDRSBYNAME, true);
  if (r != PLUME_R_SUCCESS) return r;
  plume::reader rd(b);
  plume_gabnresponse_t resp;
  std::memset(&resp, 0, sizeof(resp));
  resp.flags = rd.u32();
  resp.naliases = rd.u16();
  resp.naddrs = rd.u16();
  rd.name(&resp.realname, &resp.realnamelen);
  // The reads above are not checked one by one; this test must come before the counts size an
  // allocation.
  if (!rd.ok()) return rd.finish(b);
  if (resp.naliases > PLUME_MAX_ALIASES || resp.naddrs > PLUME_MAX_ADDRS) return PLUME_R_BADPACKET;
  // Arrays first (pointers), then the address records, then the lengths.
  size_t alen = resp.naliases * sizeof(char *);
  // With 2 aliases, 3 addresses and 8-byte pointers, alen is 16 and llen is 4, so aliaslen starts
  // at 16 + 3 * sizeof(plume_addr_t). The 2-byte lengths come last because they need the least
  // alignment.
  size_t rlen = resp.naddrs * sizeof(plume_addr_t);
  size_t llen = resp.naliases * sizeof(uint16_t);
  resp.baselen = alen + rlen + llen;
  // With both counts 0 there is no block: base and the array pointers stay NULL from the memset.
  if (resp.baselen > 0) {
    resp.base = plume_context_allocmem(ctx, resp.baselen);
    if (resp.base == nullptr) return PLUME_R_NOMEMORY;
    auto *p = static_cast<unsigned char *>(resp.base);
    resp.aliases = reinterpret_cast<char **>(p);
    auto *recs = reinterpret_cast<plume_addr_t *>(p + alen);
    resp.aliaslen = reinterpret_cast<uint16_t *>(p + alen + rlen);
    for (unsigned i = 0; i < resp.naliases; i++) rd.name(&resp.aliases[i], &resp.aliaslen[i]);
    UMO_LIST_INIT(resp.addrs);
    for (unsigned i = 0; i < resp.naddrs; i++) {
      rd.addr(&recs[i]);
      // The list links records that lie inside base, so an address must not be freed by itself.
      UMO_LIST_APPEND(resp.addrs, &recs[i], link);
    }
  }
  // The record is allocated only if finish succeeds. A NULL out thus has two causes, a bad packet
  // or no memory, told apart by r.
  auto *out = (r = rd.finish(b)) == PLUME_R_SUCCESS ? plume::newrecord<plume_gabnresponse_t>(ctx)
                                                    : nullptr;
  if (out == nullptr) {
    plume_context_freemem(ctx, resp.base, resp.baselen);
    return r != PLUME_R_SUCCESS ? r : PLUME_R_NOMEMORY;
  }
  *out = resp;
  *structp = out;
  return PLUME_R_SUCCESS;
}

void plume_gabnresponse_free(plume_context_t *ctx, plume_gabnresponse_t **structp) {
  REQUIRE(structp != nullptr && *structp != nullptr);
  // base goes first, since its pointer and size are stored in the record.
  plume_context_freemem(ctx, (*structp)->base, (*structp)->baselen);
  plume::freerecord(ctx, structp);
}
