// tarn-noise: files of pseudo-random bytes for tests. The generator starts from
// a fixed seed, so every run (on every platform) writes the same bytes: the
// files are test data and must never stand in for a source of randomness.
//
// The generator is our own (xorshift32) rather than the C library's rand(),
// whose range differs between systems; two bytes are taken from each value,
// the lowest first.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <umo/commandline.h>
#include <umo/result.h>
#include <umo/string.h>

namespace {

const char program[] = "tarn-noise";

// The largest size in KiB whose byte count still fits an unsigned 32-bit value.
const uint32_t max_kib = 4194303;

uint32_t state = 0x2545f491u;  // fixed seed: runs repeat

uint32_t next_value() {
  uint32_t x = state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state = x;
  return x;
}

[[noreturn]] void usage() {
  fprintf(stderr, "usage: %s [-n 2..9] k file\n", program);
  fprintf(stderr, "\tthe same bytes on every run: test data, not random\n");
  exit(1);
}

// Writes `bytes` bytes of the sequence to name, two per generator value.
void write_file(const char *name, uint32_t bytes) {
  FILE *fp = fopen(name, "wb");
  if (fp == nullptr) {
    fprintf(stderr, "failed to open %s\n", name);
    exit(1);
  }
  unsigned char block[4096];
  size_t fill = 0;
  uint32_t left = bytes;
  bool ok = true;
  while (left > 0 && ok) {
    uint32_t v = next_value();
    block[fill++] = (unsigned char)(v & 0xff);
    left--;
    if (left > 0) {
      block[fill++] = (unsigned char)((v >> 8) & 0xff);
      left--;
    }
    if (fill >= sizeof(block) - 1 || left == 0) {
      ok = fwrite(block, 1, fill, fp) == fill;
      fill = 0;
    }
  }
  // A full disk often shows only when the buffers are flushed at close.
  if (fclose(fp) != 0) ok = false;
  if (!ok) {
    fprintf(stderr, "error writing to %s\n", name);
    exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  unsigned int count = 0;
  int ch;

  umo_commandline_errprint = UMO_FALSE;
  while ((ch = umo_commandline_parse(argc, argv, "hn:")) != -1) {
    switch (ch) {
      case 'n': {
        uint32_t n;
        if (umo_parse_uint32(&n, umo_commandline_argument, 10) != UMO_R_SUCCESS || n < 2 ||
            n > 9)
          usage();
        count = n;
        break;
      }
      case 'h':
        usage();
      case '?':
        if (umo_commandline_option != '?')
          fprintf(stderr, "%s: invalid argument -%c\n", program, umo_commandline_option);
        usage();
      default:
        usage();
    }
  }
  argc -= umo_commandline_index;
  argv += umo_commandline_index;
  if (argc != 2) usage();

  uint32_t kib;
  if (umo_parse_uint32(&kib, argv[0], 10) != UMO_R_SUCCESS || kib > max_kib) usage();
  uint32_t bytes = kib * 1024u;

  if (count == 0) {
    write_file(argv[1], bytes);
    return 0;
  }

  size_t namelen = strlen(argv[1]) + 2;
  char *name = (char *)malloc(namelen);
  if (name == nullptr) {
    perror("malloc");
    exit(1);
  }
  for (unsigned int i = 1; i <= count; i++) {
    snprintf(name, namelen, "%s%u", argv[1], i);
    write_file(name, bytes);
  }
  free(name);
  return 0;
}
