// fuzz-lib: tarndns
// Names from arbitrary text and arbitrary wire data. Whatever parses must print,
// re-parse to the same name, and survive a compressed render and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <umo/buffer.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

// The test ends through abort(), so it still fires in builds where assert() is compiled out, and
// the fuzzer records the input as a crash.
void check(bool ok) {
  if (!ok) abort();
}

void text_roundtrip(const dns_name_t *name) {
  check(dns_name_isvalid(name));
  char text[DNS_NAME_FORMATSIZE];
  umo_buffer_t tb;
  umo_buffer_init(&tb, text, sizeof(text));
  check(dns_name_totext(name, false, &tb) == UMO_R_SUCCESS);

  dns_fixedname_t f;
  dns_name_t *again = dns_fixedname_init(&f);
  umo_buffer_t src;
  // Only the tb.used bytes that were printed are offered, with no terminator needed. The null
  // origin means the text alone must bring back the whole name, letter case included.
  umo_buffer_init(&src, text, tb.used);
  umo_buffer_add(&src, tb.used);
  check(dns_name_fromtext(again, &src, nullptr, 0, nullptr) == UMO_R_SUCCESS);
  check(dns_name_caseequal(name, again));

  char file[DNS_NAME_FORMATSIZE];
  umo_buffer_t fb;
  umo_buffer_init(&fb, file, sizeof(file));
  check(dns_name_tofilenametext(name, false, &fb) == UMO_R_SUCCESS);
  check(memchr(file, '/', fb.used) == nullptr);

  // Far smaller than many names, so the cut-off path runs too: at most 16 characters and a
  // terminating NUL may be stored.
  char small[17];
  dns_name_format(name, small, sizeof(small));
  check(strlen(small) < sizeof(small));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;

  // As text, relative to an origin.
  {
    dns_fixedname_t fo, f;
    dns_name_t *origin = dns_fixedname_init(&fo);
    check(dns_name_fromstring(origin, "example.", 0, nullptr) == UMO_R_SUCCESS);
    dns_name_t *name = dns_fixedname_init(&f);
    umo_buffer_t src;
    umo_buffer_init(&src, (void *)data, (unsigned int)size);
    umo_buffer_add(&src, (unsigned int)size);
    if (dns_name_fromtext(name, &src, origin, 0, nullptr) == UMO_R_SUCCESS) {
      check(dns_name_isabsolute(name));
      text_roundtrip(name);
    }
  }

  // As a message: read a name at each of the first offsets, render everything
  // that parsed with compression, and read the rendering back.
  static unsigned char out[65536];
  // Holds every render below: at most 32 names of up to 255 bytes each, 8160 in all.
  umo_buffer_t ob;
  umo_buffer_init(&ob, out, sizeof(out));
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, nullptr);
  dns_compress_setmethods(&cctx, DNS_COMPRESS_GLOBAL14);
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);

  dns_fixedname_t parsed[32];
  unsigned int nparsed = 0;
  // A failed offset leaves nparsed alone, so its slot is reused. With the bytes 1, 'a', 0, offset
  // 0 gives "a." and offset 2 gives the root.
  for (size_t start = 0; start < size && nparsed < 32; start++) {
    umo_buffer_t src;
    umo_buffer_init(&src, (void *)data, (unsigned int)size);
    umo_buffer_add(&src, (unsigned int)size);
    // The buffer still covers the whole input and only the read position moves, so compression
    // pointers can refer to bytes before start.
    umo_buffer_forward(&src, (unsigned int)start);
    dns_name_t *name = dns_fixedname_init(&parsed[nparsed]);
    umo_result_t r = dns_name_fromwire(name, &src, &dctx, 0, nullptr);
    if (r != UMO_R_SUCCESS) {
      // A failed read must leave the read position where it was.
      check(src.current == start);
      continue;
    }
    check(src.current > start && name->length <= DNS_NAME_MAXWIRE);
    check(dns_name_isabsolute(name));
    text_roundtrip(name);
    check(dns_name_towire(name, &cctx, &ob) == UMO_R_SUCCESS);
    nparsed++;
  }

  umo_buffer_t back;
  umo_buffer_init(&back, out, ob.used);
  umo_buffer_add(&back, ob.used);
  // The names lie back to back in ob, so reading them in render order needs no stored offsets.
  for (unsigned int i = 0; i < nparsed; i++) {
    dns_fixedname_t f;
    dns_name_t *name = dns_fixedname_init(&f);
    check(dns_name_fromwire(name, &back, &dctx, 0, nullptr) == UMO_R_SUCCESS);
    // Letter case is not compared here, as a compression pointer may lead to an earlier spelling
    // of the same suffix.
    check(dns_name_equal(name, dns_fixedname_name(&parsed[i])));
  }
  check(back.current == ob.used);
  dns_compress_invalidate(&cctx);
  return 0;
}
