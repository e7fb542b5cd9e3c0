#pragma once
// Keyed hashing for tables of names and other outside-controlled keys.
//
// The key is random per process, so a peer cannot choose names that all fall
// in one bucket. The case-insensitive form folds ASCII letters, so names that
// differ only in case hash equal (DNS names compare that way).
#include <cstddef>

#include <umo/types.h>

// Sets up the process key (from the kernel random source; the entropy context
// is accepted for compatibility and may be NULL). `limit` is the longest key
// callers will hash (255 for names); longer keys are still hashed in full.
// Calling it again is harmless.
umo_result_t umo_hash_create(umo_mem_t *mctx, umo_entropy_t *entropy, size_t limit);
// Draws the key now if create has not (the key is made on first use anyway).
void umo_hash_init(void);
// Releases the module; the key stays valid for hashes still being computed.
void umo_hash_destroy(void);

unsigned int umo_hash_calc(const unsigned char *key, unsigned int keylen,
                           umo_boolean_t case_sensitive);
// Full 64-bit value, for callers that keep more bits (e.g. split buckets).
uint64_t umo_hash_calc64(const unsigned char *key, size_t keylen, umo_boolean_t case_sensitive);
