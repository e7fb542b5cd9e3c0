// The packet header, and the steps every codec shares.
#include <plume/protocol.h>

#include <umo/assertions.h>
#include <umo/error.h>

#include "plume_internal.h"

// Reads and writes the 28-byte header and supplies the steps that codecs put around their bodies.
// On the way in, parseheader moves the buffer past the header and check_header compares opcode and
// direction before a body is read. On the way out, begin_render allocates the packet and writes
// the header, the codec adds its body, and end_render asserts that no room is left. The body
// length handed to begin_render must therefore equal what the codec writes.
plume_result_t plume_plumpacket_parseheader(plume_buffer_t *b, plume_plumpacket_t *pkt) {
  REQUIRE(UMO_BUFFER_VALID(b) && pkt != nullptr);
  unsigned int space = umo_buffer_remaininglength(b);
  if (space < PLUME_PLUMPACKET_LENGTH) return PLUME_R_BADPACKET;
  const unsigned char *p = umo_buffer_current(b);
  // Decoding into a local copy leaves *pkt and the buffer position as they were when the header is
  // refused.
  plume_plumpacket_t h;
  h.length = umo::get32(p);
  h.version = umo::get16(p + 4);
  h.pktflags = umo::get16(p + 6);
  h.serial = umo::get32(p + 8);
  h.opcode = umo::get32(p + 12);
  h.result = umo::get32(p + 16);
  h.recvlength = umo::get32(p + 20);
  h.authtype = umo::get16(p + 24);
  h.authlength = umo::get16(p + 26);
  // The whole datagram is one packet: neither shorter nor longer than it says.
  if (h.length != space) return PLUME_R_BADPACKET;
  if (h.version != PLUME_PLUMPACKETVERSION) return PLUME_R_BADPACKET;
  if (h.authlength != 0) return PLUME_R_BADPACKET;
  *pkt = h;
  umo_buffer_forward(b, PLUME_PLUMPACKET_LENGTH);
  return PLUME_R_SUCCESS;
}

plume_result_t plume_plumpacket_renderheader(plume_buffer_t *b, plume_plumpacket_t *pkt) {
  REQUIRE(UMO_BUFFER_VALID(b) && pkt != nullptr);
  if (umo_buffer_availablelength(b) < PLUME_PLUMPACKET_LENGTH) return PLUME_R_TOOLARGE;
  umo_buffer_putuint32(b, pkt->length);
  umo_buffer_putuint16(b, pkt->version);
  umo_buffer_putuint16(b, pkt->pktflags);
  umo_buffer_putuint32(b, pkt->serial);
  umo_buffer_putuint32(b, pkt->opcode);
  umo_buffer_putuint32(b, pkt->result);
  umo_buffer_putuint32(b, pkt->recvlength);
  umo_buffer_putuint16(b, pkt->authtype);
  umo_buffer_putuint16(b, pkt->authlength);
  return PLUME_R_SUCCESS;
}

namespace plume {

plume_result_t check_header(const plume_plumpacket_t *pkt, uint32_t opcode, bool response) {
  REQUIRE(pkt != nullptr);
  if (pkt->opcode != opcode) return PLUME_R_BADPACKET;
  bool isresponse = (pkt->pktflags & PLUME_PLUMPACKETFLAG_RESPONSE) != 0;
  return isresponse == response ? PLUME_R_SUCCESS : PLUME_R_BADPACKET;
}

plume_result_t begin_render(plume_context_t *ctx, plume_plumpacket_t *pkt, uint32_t opcode,
                            bool response, size_t bodylen, plume_buffer_t *b) {
  REQUIRE(ctx != nullptr && pkt != nullptr && b != nullptr);
  if (pkt->authlength != 0) return PLUME_R_FAILURE;
  // Added in 64 bits so that the sum cannot wrap before it is compared with what the 32-bit length
  // field can hold.
  uint64_t total = uint64_t(PLUME_PLUMPACKET_LENGTH) + bodylen;
  if (total > UINT32_MAX) return PLUME_R_TOOLARGE;
  // Tested before the allocation, so a refused reply leaves nothing to free.
  if (response && total > pkt->recvlength) return PLUME_R_TOOLARGE;
  auto *mem = plume_context_allocmem(ctx, size_t(total));
  if (mem == nullptr) return PLUME_R_NOMEMORY;
  pkt->length = uint32_t(total);
  pkt->opcode = opcode;
  if (response)
    pkt->pktflags |= PLUME_PLUMPACKETFLAG_RESPONSE;
  else
    pkt->pktflags &= uint16_t(~PLUME_PLUMPACKETFLAG_RESPONSE);
  plume_buffer_init(b, mem, uint32_t(total));
  // Cannot run short: the buffer was just set up with at least 28 bytes.
  RUNTIME_CHECK(plume_plumpacket_renderheader(b, pkt) == PLUME_R_SUCCESS);
  return PLUME_R_SUCCESS;
}

void end_render(plume_buffer_t *b) { INSIST(umo_buffer_availablelength(b) == 0); }

}  // namespace plume
