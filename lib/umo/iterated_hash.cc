// NSEC3 iterated hash. One digest context is reused for every round: with
// hundreds of iterations per name the set-up cost would otherwise dominate.
#include <umo/iterated_hash.h>

#include <openssl/evp.h>

#include <umo/assertions.h>
#include <umo/error.h>

// The static is initialised once, even with concurrent first callers, and kept for the life of the
// process. A failed fetch is remembered as null too.
static const EVP_MD *sha1_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

// Round 0 hashes in followed by salt, and each later round hashes the previous digest followed by
// salt, so iterations = 2 computes three digests. Returns the digest length, or 0 for an algorithm
// other than SHA-1.
int umo_iterated_hash(unsigned char *out, unsigned int hashalg, unsigned int iterations,
                      const unsigned char *salt, unsigned int saltlength, const unsigned char *in,
                      unsigned int inlength) {
  REQUIRE(out != nullptr);
  REQUIRE(salt != nullptr || saltlength == 0);
  REQUIRE(in != nullptr || inlength == 0);
  if (hashalg != UMO_ITERATEDHASH_SHA1) return 0;
  const EVP_MD *md = sha1_md();
  RUNTIME_CHECK(md != nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  RUNTIME_CHECK(ctx != nullptr);
  unsigned int len = 0;
  const unsigned char *data = in;
  unsigned int datalen = inlength;
  for (unsigned int round = 0; round <= iterations; round++) {
    RUNTIME_CHECK(EVP_DigestInit_ex2(ctx, md, nullptr) == 1);
    if (datalen > 0) RUNTIME_CHECK(EVP_DigestUpdate(ctx, data, datalen) == 1);
    if (saltlength > 0) RUNTIME_CHECK(EVP_DigestUpdate(ctx, salt, saltlength) == 1);
    RUNTIME_CHECK(EVP_DigestFinal_ex(ctx, out, &len) == 1);
    // The digest becomes the next input in place; the update has absorbed it before the final step
    // overwrites out.
    data = out;
    datalen = len;
  }
  EVP_MD_CTX_free(ctx);
  INSIST(len == UMO_ITERATEDHASH_MAXLENGTH);
  return (int)len;
}
