// fuzz-lib: tarndns
// Loads arbitrary text as a zone with origin "example." through callbacks that
// count records. Any input must end in a result, never a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <strings.h>

#include <umo/buffer.h>
#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>

namespace {

umo_result_t count(void *arg, const dns_name_t *, dns_rdataset_t *rds) {
  *static_cast<unsigned long *>(arg) += dns_rdataset_count(rds);
  return UMO_R_SUCCESS;
}

void quiet(dns_rdatacallbacks_t *, const char *, ...) {}

// $GENERATE may legitimately expand to millions of records; keep each input's work
// small by skipping inputs that pair the directive with a number of five digits
// or more.
bool too_much_work(const uint8_t *data, size_t size) {
  bool generate = false, bignumber = false;
  size_t digits = 0;
  for (size_t i = 0; i < size; i++) {
    if (data[i] >= '0' && data[i] <= '9') {
      if (++digits >= 5) bignumber = true;
    } else {
      digits = 0;
    }
    if (data[i] == '$' && size - i >= 9 && strncasecmp((const char *)data + i, "$GENERATE", 9) == 0)
      generate = true;
  }
  return generate && bignumber;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (too_much_work(data, size)) return 0;
  static umo_mem_t *mctx = nullptr;
  if (mctx == nullptr && umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) return 0;
  dns_fixedname_t of;
  dns_name_t *origin = dns_fixedname_initname(&of);
  if (dns_name_fromstring(origin, "example.", 0, nullptr) != UMO_R_SUCCESS) return 0;
  unsigned long records = 0;
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = count;
  cb.add_private = &records;
  cb.error = quiet;
  cb.warn = quiet;
  umo_buffer_t b;
  umo_buffer_init(&b, const_cast<uint8_t *>(data), unsigned(size));
  umo_buffer_add(&b, unsigned(size));
  // Includes are refused: the input must not reach the file system.
  (void)dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in,
                              DNS_MASTER_ZONE | DNS_MASTER_MANYERRORS | DNS_MASTER_NOINCLUDE |
                                  DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKWILDCARD,
                              &cb, mctx);
  return 0;
}
