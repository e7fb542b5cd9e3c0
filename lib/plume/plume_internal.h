#pragma once
// What the codecs share: a bounded reader over a buffer's remaining bytes and
// the common steps of rendering a packet. Not installed: the library's own.
#include <cstdint>
#include <cstring>

#include <umo/buffer.h>
#include <umo/util.h>

#include <plume/protocol.h>

namespace plume {

// Reads fields from the remaining bytes of a buffer. Running out or a malformed
// field is remembered, and later reads give zeros, so a codec can read a whole
// record and look at the outcome once.
struct reader {
  unsigned char *p;
  unsigned char *end;
  bool ranout = false;
  bool malformed = false;

  explicit reader(plume_buffer_t *b)
      : p(umo_buffer_current(b)), end(umo_buffer_used(b)) {}

  bool ok() const { return !ranout && !malformed; }
  size_t left() const { return size_t(end - p); }
  bool need(size_t n) {
    if (!ok()) return false;
    if (left() < n) {
      ranout = true;
      return false;
    }
    return true;
  }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = umo::get16(p);
    p += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = umo::get32(p);
    p += 4;
    return v;
  }
  unsigned char *bytes(size_t n) {
    if (!need(n)) return nullptr;
    unsigned char *r = p;
    p += n;
    return r;
  }
  // length u16, bytes, NUL: the text may hold no NUL of its own.
  void name(char **text, uint16_t *len) {
    uint16_t n = u16();
    unsigned char *t = bytes(size_t(n) + 1);
    *text = nullptr;
    *len = 0;
    if (t == nullptr) return;
    if (t[n] != '\0' || std::memchr(t, '\0', n) != nullptr) {
      malformed = true;
      return;
    }
    *text = reinterpret_cast<char *>(t);
    *len = n;
  }
  void addr(plume_addr_t *a) {
    std::memset(a, 0, sizeof(*a));
    UMO_LINK_INIT(a, link);
    a->family = u32();
    a->length = u16();
    if (!ok()) return;
    if (a->length > sizeof(a->address)) {
      malformed = true;
      return;
    }
    unsigned char *b = bytes(a->length);
    if (b != nullptr) std::memcpy(a->address, b, a->length);
  }
  // The outcome: 0 when the record took exactly the remaining bytes, which the
  // buffer then consumes.
  plume_result_t finish(plume_buffer_t *b) {
    if (ranout) return PLUME_R_UNEXPECTEDEND;
    if (malformed || p != end) return PLUME_R_BADPACKET;
    umo_buffer_forward(b, umo_buffer_remaininglength(b));
    return PLUME_R_SUCCESS;
  }
};

// Wire sizes of the fields.
inline size_t namesize(uint16_t len) { return 2u + len + 1u; }
inline size_t addrsize(const plume_addr_t *a) { return 6u + a->length; }

inline void putname(plume_buffer_t *b, const char *text, uint16_t len) {
  umo_buffer_putuint16(b, len);
  if (len > 0) umo_buffer_putmem(b, reinterpret_cast<const unsigned char *>(text), len);
  umo_buffer_putuint8(b, 0);
}
inline void putaddr(plume_buffer_t *b, const plume_addr_t *a) {
  umo_buffer_putuint32(b, a->family);
  umo_buffer_putuint16(b, a->length);
  umo_buffer_putmem(b, a->address, a->length);
}

// 0 when the header says this is a request (or a reply, with `response`) of
// the opcode; 2 otherwise.
plume_result_t check_header(const plume_plumpacket_t *pkt, uint32_t opcode, bool response);

// Sets the header's length, opcode and direction for a body of bodylen bytes,
// allocates the packet, sets b over it and writes the header. 4 when a reply
// would exceed recvlength, 5 when authlength is set, 1 without memory.
plume_result_t begin_render(plume_context_t *ctx, plume_plumpacket_t *pkt, uint32_t opcode,
                            bool response, size_t bodylen, plume_buffer_t *b);
// Checks that the whole packet was written.
void end_render(plume_buffer_t *b);

// Allocates a record of the given type from the context, zeroed; NULL without memory.
template <class T> T *newrecord(plume_context_t *ctx) {
  T *r = static_cast<T *>(plume_context_allocmem(ctx, sizeof(T)));
  if (r != nullptr) std::memset(static_cast<void *>(r), 0, sizeof(T));
  return r;
}
template <class T> void freerecord(plume_context_t *ctx, T **rp) {
  REQUIRE(rp != nullptr && *rp != nullptr);
  plume_context_freemem(ctx, *rp, sizeof(T));
  *rp = nullptr;
}

}  // namespace plume
