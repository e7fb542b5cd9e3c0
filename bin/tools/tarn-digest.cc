// tarn-digest: the NSEC3 hash (RFC 5155 section 5) of one domain name for a
// salt, hash algorithm and iteration count, printed in base32hex as it appears
// in NSEC3 owner names.
//
// The numbers must be numbers: a typo in the iteration count would otherwise
// print the hash of a different chain without any warning.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <umo/base32.h>
#include <umo/buffer.h>
#include <umo/hex.h>
#include <umo/iterated_hash.h>
#include <umo/region.h>
#include <umo/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

const char *program = "tarn-digest";

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char *format, ...) {
  va_list args;
  fprintf(stderr, "%s: ", program);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  exit(1);
}

void check_result(umo_result_t result, const char *message) {
  if (result != UMO_R_SUCCESS) fatal("%s: %s", message, dns_result_totext(result));
}

[[noreturn]] void usage(void) {
  printf("Usage: %s salt algorithm iterations domain\n", program);
  exit(1);
}

// A decimal number that makes up the whole text, as an unsigned value: a
// negative number is its two's complement, so it is "too large" like the rest.
bool parse_unsigned(const char *text, unsigned long long *value) {
  const char *s = text;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  if (!isdigit((unsigned char)*s)) return false;
  unsigned long long v = 0;
  for (; isdigit((unsigned char)*s); s++) {
    v = v * 10 + unsigned(*s - '0');
    if (v > 0xffffffffull) v = 0xffffffffull + 1;  // too large for anything here
  }
  if (*s != '\0') return false;
  *value = negative && v != 0 ? ~0ull : v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) usage();
  dns_result_register();

  unsigned char salt[255];
  unsigned int salt_length = 0;
  if (strcmp(argv[1], "-") != 0) {
    umo_buffer_t buf;
    umo_buffer_init(&buf, salt, sizeof(salt));
    check_result(umo_hex_decodestring(argv[1], &buf), "umo_hex_decodestring(salt)");
    salt_length = buf.used;
  }

  unsigned long long hash_alg, iterations;
  if (!parse_unsigned(argv[2], &hash_alg)) fatal("hash algorithm must be numeric");
  if (hash_alg > 255) fatal("hash algorithm too large");
  if (!parse_unsigned(argv[3], &iterations)) fatal("iterations must be numeric");
  if (iterations > 0xffff) fatal("iterations to large");

  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_init(&fixed);
  {
    umo_buffer_t buf;
    size_t len = strlen(argv[4]);
    umo_buffer_init(&buf, argv[4], unsigned(len));
    umo_buffer_add(&buf, unsigned(len));
    check_result(dns_name_fromtext(name, &buf, dns_rootname, 0, nullptr),
                 "dns_name_fromtext() failed");
  }
  check_result(dns_name_downcase(name, name, nullptr), "dns_name_downcase() failed");

  umo_region_t wire;
  dns_name_toregion(name, &wire);
  unsigned char hash[UMO_ITERATEDHASH_MAXLENGTH];
  int length = umo_iterated_hash(hash, unsigned(hash_alg), unsigned(iterations), salt,
                                 salt_length, wire.base, wire.length);
  if (length == 0) fatal("umo_iterated_hash failed");

  char text[1024];
  umo_buffer_t buf;
  umo_buffer_init(&buf, text, sizeof(text));
  umo_region_t region = {hash, unsigned(length)};
  check_result(umo_base32hex_totext(&region, 0, "", &buf), "umo_base32hex_totext() failed");

  printf("%.*s (salt=%s, hash=%u, iterations=%u)\n", int(buf.used), text, argv[1],
         unsigned(hash_alg), unsigned(iterations));
  return 0;
}
