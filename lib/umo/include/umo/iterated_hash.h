#pragma once
// The iterated, salted hash of NSEC3 (RFC 5155 section 5):
//   IH(0) = H(in || salt), IH(k) = H(IH(k-1) || salt), result IH(iterations).
#include <umo/types.h>

#define UMO_ITERATEDHASH_SHA1 1u  // the DNSSEC NSEC3 hash algorithm number
#define UMO_ITERATEDHASH_MAXLENGTH 20u

// Writes the hash to out (UMO_ITERATEDHASH_MAXLENGTH bytes suffice) and returns
// its length; 0 for an unsupported algorithm (only SHA-1 is defined).
int umo_iterated_hash(unsigned char *out, unsigned int hashalg, unsigned int iterations,
                      const unsigned char *salt, unsigned int saltlength, const unsigned char *in,
                      unsigned int inlength);
