// Base64 for the command channel, over the base library's codec.
#include <umocc/base64.h>

#include <climits>

#include <umo/assertions.h>
#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/result.h>

namespace {
// Converts between base64 text and bytes in caller-owned regions, by laying a buffer over the free
// part of the target and moving the region's start past what the codec wrote.
unsigned int clamp(size_t n) { return n > UINT_MAX ? UINT_MAX : (unsigned int)n; }
}  // namespace

umo_result_t umocc_base64_decode(const char *text, umocc_region_t *target) {
  REQUIRE(text != nullptr && target != nullptr && target->rend >= target->rstart);
  umo_buffer_t b;
  umo_buffer_init(&b, target->rstart, clamp(UMOCC_REGION_SIZE(*target)));
  umo_result_t r = umo_base64_decodestring(text, &b);
  if (r != UMO_R_SUCCESS) return r;
  // Moves on success alone: 32 bytes decoded into a 100-byte region leave 68 for the next write.
  target->rstart += umo_buffer_usedlength(&b);
  return UMO_R_SUCCESS;
}

umo_result_t umocc_base64_encode(const umocc_region_t *source, umocc_region_t *target) {
  REQUIRE(source != nullptr && target != nullptr && target->rend >= target->rstart);
  umo_region_t sr = {source->rstart, clamp(UMOCC_REGION_SIZE(*source))};
  umo_buffer_t b;
  // The buffer takes an unsigned int length, so a larger target is offered in part.
  umo_buffer_init(&b, target->rstart, clamp(UMOCC_REGION_SIZE(*target)));
  umo_result_t r = umo_base64_totext(&sr, -1, nullptr, &b);
  if (r != UMO_R_SUCCESS) return r;
  target->rstart += umo_buffer_usedlength(&b);
  return UMO_R_SUCCESS;
}
