#pragma once
// The plume wire format: a 28-byte packet header and the bodies of the four
// requests and their replies. Big-endian throughout.
//
//   header  length u32 (whole packet), version u16 (1), pktflags u16 (0x1 reply),
//           serial u32, opcode u32, result u32, recvlength u32 (largest reply the
//           sender takes), authtype u16, authlength u16 (0: no authentication
//           is defined; a packet that claims some is refused)
//   name    length u16, the bytes, a NUL (not counted)
//   addr    family u32, length u16 (at most 16), the bytes
//
//   noop    request and reply: datalength u16, data
//   gabn    request: flags u32, addrtypes u32, name
//           reply:   flags u32, naliases u16, naddrs u16, realname,
//                    naliases names, naddrs addrs
//   gnba    request: flags u32, addr
//           reply:   flags u32, naliases u16, realname, naliases names
//   grbn    request: flags u32, rdclass u16, rdtype u16, name
//           reply:   flags u32, rdclass u16, rdtype u16, ttl u32, nrdatas u16,
//                    nsigs u16, realname, nrdatas times (length u16, bytes),
//                    nsigs times (length u16, bytes)
//
// Parsing: the buffer's remaining bytes are the datagram; parseheader leaves it
// positioned after the header, and a body parser takes exactly the rest. 2 for a
// header that is short or whose length disagrees with the datagram, a wrong
// version or direction, a malformed field or bytes left over; 6 when the body
// ends early. Parsed texts and data point into the buffer: keep it while the
// record is used. A parsed record is freed with its _free call.
//
// Rendering: the packet is allocated from the context at its exact length; the
// buffer is set up over it (its base and length are what plume_context_freemem
// takes back). Render fills pkt->length and pkt->opcode and sets or clears the
// reply flag; the caller sets the rest. A reply longer than pkt->recvlength
// fails with 4, a record that does not fit the format (too many aliases or
// addresses, an address over 16 bytes, authlength set) with 5, and 1 when the
// memory cannot be had.
#include <cstdint>

#include <umo/buffer.h>

#include <plume/context.h>
#include <plume/net.h>
#include <plume/result.h>

// The protocol's buffers are the base library's.
typedef umo_buffer_t plume_buffer_t;
inline void plume_buffer_init(plume_buffer_t *b, void *base, unsigned int length) {
  umo_buffer_init(b, base, length);
}
inline void plume_buffer_add(plume_buffer_t *b, unsigned int n) { umo_buffer_add(b, n); }

#define PLUME_PLUMPACKET_LENGTH 28u
#define PLUME_PLUMPACKETVERSION 1u
#define PLUME_PLUMPACKETFLAG_RESPONSE 0x0001u

#define PLUME_OPCODE_NOOP 0x00000000u
#define PLUME_OPCODE_GETADDRSBYNAME 0x00010001u
#define PLUME_OPCODE_GETNAMEBYADDR 0x00010002u
#define PLUME_OPCODE_GETRDATABYNAME 0x00010003u

#define PLUME_MAX_ALIASES 16u
#define PLUME_MAX_ADDRS 64u
#define PLUME_RDATA_VALIDATED 0x00000001u  // grbn reply flag

typedef struct plume_plumpacket {
  uint32_t length;
  uint16_t version;
  uint16_t pktflags;
  uint32_t serial;
  uint32_t opcode;
  uint32_t result;
  uint32_t recvlength;
  uint16_t authtype;
  uint16_t authlength;
} plume_plumpacket_t;

plume_result_t plume_plumpacket_parseheader(plume_buffer_t *b, plume_plumpacket_t *pkt);
// Writes the header as it stands; 4 when the buffer has no 28 bytes available.
plume_result_t plume_plumpacket_renderheader(plume_buffer_t *b, plume_plumpacket_t *pkt);

// --- no-op: the data is echoed ---

typedef struct plume_nooprequest {
  uint16_t datalength;
  unsigned char *data;
} plume_nooprequest_t;
typedef plume_nooprequest_t plume_noopresponse_t;

plume_result_t plume_nooprequest_render(plume_context_t *ctx, plume_nooprequest_t *req,
                                        plume_plumpacket_t *pkt, plume_buffer_t *b);
plume_result_t plume_nooprequest_parse(plume_context_t *ctx, plume_buffer_t *b,
                                       plume_plumpacket_t *pkt, plume_nooprequest_t **structp);
void plume_nooprequest_free(plume_context_t *ctx, plume_nooprequest_t **structp);
plume_result_t plume_noopresponse_render(plume_context_t *ctx, plume_noopresponse_t *resp,
                                         plume_plumpacket_t *pkt, plume_buffer_t *b);
plume_result_t plume_noopresponse_parse(plume_context_t *ctx, plume_buffer_t *b,
                                        plume_plumpacket_t *pkt, plume_noopresponse_t **structp);
void plume_noopresponse_free(plume_context_t *ctx, plume_noopresponse_t **structp);

// --- get addresses by name ---

typedef struct plume_gabnrequest {
  uint32_t flags;
  uint32_t addrtypes;  // PLUME_ADDRTYPE_V4 | PLUME_ADDRTYPE_V6
  uint16_t namelen;    // 0: no name (name is then "")
  char *name;
} plume_gabnrequest_t;

typedef struct plume_gabnresponse {
  uint32_t flags;
  uint16_t naliases;  // at most 16
  uint16_t naddrs;    // at most 64: the first naddrs records of addrs
  char *realname;
  char **aliases;
  uint16_t realnamelen;
  uint16_t *aliaslen;
  plume_addrlist_t addrs;
  void *base;  // parsed replies: the arrays and records, freed with the reply
  size_t baselen;
} plume_gabnresponse_t;

plume_result_t plume_gabnrequest_render(plume_context_t *ctx, plume_gabnrequest_t *req,
                                        plume_plumpacket_t *pkt, plume_buffer_t *b);
plume_result_t plume_gabnrequest_parse(plume_context_t *ctx, plume_buffer_t *b,
                                       plume_plumpacket_t *pkt, plume_gabnrequest_t **structp);
void plume_gabnrequest_free(plume_context_t *ctx, plume_gabnrequest_t **structp);
plume_result_t plume_gabnresponse_render(plume_context_t *ctx, plume_gabnresponse_t *resp,
                                         plume_plumpacket_t *pkt, plume_buffer_t *b);
plume_result_t plume_gabnresponse_parse(plume_context_t *ctx, plume_buffer_t *b,
                                        plume_plumpacket_t *pkt, plume_gabnresponse_t **structp);
void plume_gabnresponse_free(plume_context_t *ctx, plume_gabnresponse_t **structp);

// --- get name by address ---

typedef struct plume_gnbarequest {
  uint32_t flags;
  plume_addr_t addr;
} plume_gnbarequest_t;

typedef struct plume_gnbaresponse {
  uint32_t flags;
  uint16_t naliases;  // at most 16
  char *realname;
  char **aliases;
  uint16_t realnamelen;
  uint16_t *aliaslen;
  void *base;
  size_t baselen;
} plume_gnbaresponse_t;

plume_result_t plume_gnbarequest_render(plume_context_t *ctx, plume_gnbarequest_t *req,
                                        plume_plumpacket_t *pkt, plume_buffer_t *b);
plume_result_t plume_gnbarequest_parse(plume_context_t *ctx, plume_buffer_t *b,
                                       plume_plumpacket_t *pkt, plume_gnbarequest_t **structp);
void plume_gnbarequest_free(plume_context_t *ctx, plume_gnbarequest_t **structp);
plume_result_t plume_gnbaresponse_render(plume_context_t *ctx, plume_gnbaresponse_t *resp,
                                         plume_plumpacket_t *pkt, plume_buffer_t *b);
plume_result_t plume_gnbaresponse_parse(plume_context_t *ctx, plume_buffer_t *b,
                                        plume_plumpacket_t *pkt, plume_gnbaresponse_t **structp);
void plume_gnbaresponse_free(plume_context_t *ctx, plume_gnbaresponse_t **structp);

// --- get rdata by name ---

typedef struct plume_grbnrequest {
  uint32_t flags;
  uint16_t rdclass;
  uint16_t rdtype;
  uint16_t namelen;  // 0: no name
  char *name;
} plume_grbnrequest_t;

typedef struct plume_grbnresponse {
  uint32_t flags;  // PLUME_RDATA_VALIDATED
  uint16_t rdclass;
  uint16_t rdtype;
  uint32_t ttl;
  uint16_t nrdatas;
  uint16_t nsigs;
  char *realname;
  uint16_t realnamelen;
  unsigned char **rdatas;
  uint16_t *rdatalen;
  unsigned char **sigs;
  uint16_t *siglen;
  void *base;
  size_t baselen;
} plume_grbnresponse_t;

plume_result_t plume_grbnrequest_render(plume_context_t *ctx, plume_grbnrequest_t *req,
                                        plume_plumpacket_t *pkt, plume_buffer_t *b);
plume_result_t plume_grbnrequest_parse(plume_context_t *ctx, plume_buffer_t *b,
                                       plume_plumpacket_t *pkt, plume_grbnrequest_t **structp);
void plume_grbnrequest_free(plume_context_t *ctx, plume_grbnrequest_t **structp);
plume_result_t plume_grbnresponse_render(plume_context_t *ctx, plume_grbnresponse_t *resp,
                                         plume_plumpacket_t *pkt, plume_buffer_t *b);
plume_result_t plume_grbnresponse_parse(plume_context_t *ctx, plume_buffer_t *b,
                                        plume_plumpacket_t *pkt, plume_grbnresponse_t **structp);
void plume_grbnresponse_free(plume_context_t *ctx, plume_grbnresponse_t **structp);
