// tarn-keymend: an HMAC secret longer than its algorithm's limit is reduced, as
// RFC 2104 does inside HMAC, to the digest of the secret; a shorter one is
// printed back unchanged. The output is base64 on one line.
//
// A secret given on the command line is visible to every user of the machine
// (the process table) and lands in shell history; "-" reads it from standard
// input instead, and the argument is overwritten once it has been copied.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/digest.h>
#include <umo/region.h>
#include <umo/result.h>

namespace {

struct alg_entry {
  const char *name;
  const char *hmacname;
  umo_digestalg_t digest;
  unsigned int limit;  // the longest secret kept as it is
};

// The MD5 limit is HMAC's block size, not the digest length: HMAC-MD5 keys up
// to 64 bytes are used as they are.
const alg_entry algorithms[] = {
    {"md5", "hmac-md5", umo_digest_md5, 64},
    {"sha1", "hmac-sha1", umo_digest_sha1, UMO_SHA1_DIGESTLENGTH},
    {"sha224", "hmac-sha224", umo_digest_sha224, UMO_SHA224_DIGESTLENGTH},
    {"sha256", "hmac-sha256", umo_digest_sha256, UMO_SHA256_DIGESTLENGTH},
    {"sha384", "hmac-sha384", umo_digest_sha384, UMO_SHA384_DIGESTLENGTH},
    {"sha512", "hmac-sha512", umo_digest_sha512, UMO_SHA512_DIGESTLENGTH},
};

void usage(const char *argv0) {
  fprintf(stderr, "Usage:\t%s algorithm secret\n", argv0);
  fprintf(stderr, "\talgorithm: (MD5 | SHA1 | SHA224 | SHA256 | SHA384 | SHA512)\n");
  fprintf(stderr, "\tsecret: base64, or - to read it from standard input"
                  " (a secret in the arguments is visible to other users)\n");
}

// Reads the secret text from standard input (up to end of input; base64
// decoding ignores the line breaks). Bounded so a stray pipe cannot eat memory.
bool read_secret(std::string &text) {
  char chunk[1024];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), stdin)) > 0) {
    text.append(chunk, n);
    if (text.size() > 64 * 1024) return false;
  }
  return !ferror(stdin);
}

void wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    usage(argv[0]);
    return 1;
  }

  std::string text;
  if (strcmp(argv[2], "-") == 0) {
    if (!read_secret(text)) {
      wipe(text);
      fprintf(stderr, "error: %s\n", umo_result_totext(UMO_R_IOERROR));
      return 1;
    }
  } else {
    text = argv[2];
    // Keep the secret out of /proc/PID/cmdline from here on.
    explicit_bzero(argv[2], strlen(argv[2]));
  }

  unsigned char secret[1024];
  umo_buffer_t buf;
  umo_buffer_init(&buf, secret, sizeof(secret));
  umo_result_t result = umo_base64_decodestring(text.c_str(), &buf);
  wipe(text);
  if (result != UMO_R_SUCCESS) {
    fprintf(stderr, "error: %s\n", umo_result_totext(result));
    return 1;
  }
  unsigned int len = umo_buffer_usedlength(&buf);

  const alg_entry *alg = nullptr;
  for (const auto &a : algorithms) {
    if (strcasecmp(argv[1], a.name) == 0 || strcasecmp(argv[1], a.hmacname) == 0) {
      alg = &a;
      break;
    }
  }
  if (alg == nullptr) {
    explicit_bzero(secret, sizeof(secret));
    fprintf(stderr, "unknown hmac/digest algorithm: %s\n", argv[1]);
    return 1;
  }

  if (len > alg->limit) {
    unsigned char digest[UMO_DIGEST_MAXLENGTH];
    result = umo_digest(alg->digest, secret, len, digest);
    if (result != UMO_R_SUCCESS) {
      explicit_bzero(secret, sizeof(secret));
      fprintf(stderr, "error: %s\n", umo_result_totext(result));
      return 1;
    }
    len = umo_digest_length(alg->digest);
    memcpy(secret, digest, len);
    explicit_bzero(digest, sizeof(digest));
  }

  char out[1365];
  umo_buffer_t outbuf;
  umo_buffer_init(&outbuf, out, sizeof(out));
  umo_region_t r = {secret, len};
  result = umo_base64_totext(&r, -1, nullptr, &outbuf);
  explicit_bzero(secret, sizeof(secret));
  if (result != UMO_R_SUCCESS) {
    fprintf(stderr, "error: %s\n", umo_result_totext(result));
    return 1;
  }
  printf("%.*s\n", (int)umo_buffer_usedlength(&outbuf), out);
  explicit_bzero(out, sizeof(out));
  return 0;
}
