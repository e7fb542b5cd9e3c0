// The no-op request: its data comes back unchanged, so a client can check that
// a server is there and speaks the protocol.
#include <plume/protocol.h>

#include <umo/assertions.h>

#include "plume_internal.h"

namespace {

// Renders both directions, since request and reply share one layout. The flag only picks the
// direction in the header and whether the size is held to recvlength. begin_render allocates the
// exact packet, so the two puts must fill it: 5 bytes of data make 28 + 2 + 5 = 35, and end_render
// asserts that nothing is left.
plume_result_t render(plume_context_t *ctx, plume_nooprequest_t *rec, plume_plumpacket_t *pkt,
                      plume_buffer_t *b, bool response) {
  REQUIRE(rec != nullptr && (rec->datalength == 0 || rec->data != nullptr));
  plume_result_t r = plume::begin_render(ctx, pkt, PLUME_OPCODE_NOOP, response,
                                         2u + rec->datalength, b);
  if (r != PLUME_R_SUCCESS) return r;
  umo_buffer_putuint16(b, rec->datalength);
  if (rec->datalength > 0) umo_buffer_putmem(b, rec->data, rec->datalength);
  plume::end_render(b);
  return PLUME_R_SUCCESS;
}

plume_result_t parse(plume_context_t *ctx, plume_buffer_t *b, plume_plumpacket_t *pkt,
                     plume_nooprequest_t **structp, bool response) {
  REQUIRE(structp != nullptr && *structp == nullptr);
  plume_result_t r = plume::check_header(pkt, PLUME_OPCODE_NOOP, response);
  if (r != PLUME_R_SUCCESS) return r;
  plume::reader rd(b);
  plume_nooprequest_t rec;
  // Fields go into a local record and finish is asked once, so a bad body allocates nothing. A
  // datalength of 3 followed by 4 bytes gives 2, followed by 2 bytes gives 6.
  rec.datalength = rd.u16();
  rec.data = rd.bytes(rec.datalength);
  if ((r = rd.finish(b)) != PLUME_R_SUCCESS) return r;
  auto *out = plume::newrecord<plume_nooprequest_t>(ctx);
  // *structp is still null here, but finish has already moved the buffer past the body.
  if (out == nullptr) return PLUME_R_NOMEMORY;
  *out = rec;
  *structp = out;
  return PLUME_R_SUCCESS;
}

}  // namespace

plume_result_t plume_nooprequest_render(plume_context_t *ctx, plume_nooprequest_t *req,
                                        plume_plumpacket_t *pkt, plume_buffer_t *b) {
  return render(ctx, req, pkt, b, false);
}
plume_result_t plume_nooprequest_parse(plume_context_t *ctx, plume_buffer_t *b,
                                       plume_plumpacket_t *pkt, plume_nooprequest_t **structp) {
  return parse(ctx, b, pkt, structp, false);
}
// Gives back the record alone, as its data lies in the parsed buffer, and sets the caller's
// pointer to null.
void plume_nooprequest_free(plume_context_t *ctx, plume_nooprequest_t **structp) {
  plume::freerecord(ctx, structp);
}
plume_result_t plume_noopresponse_render(plume_context_t *ctx, plume_noopresponse_t *resp,
                                         plume_plumpacket_t *pkt, plume_buffer_t *b) {
  return render(ctx, resp, pkt, b, true);
}
plume_result_t plume_noopresponse_parse(plume_context_t *ctx, plume_buffer_t *b,
                                        plume_plumpacket_t *pkt, plume_noopresponse_t **structp) {
  return parse(ctx, b, pkt, structp, true);
}
void plume_noopresponse_free(plume_context_t *ctx, plume_noopresponse_t **structp) {
  plume::freerecord(ctx, structp);
}
