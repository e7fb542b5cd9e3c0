#pragma once
// Cryptographically strong random numbers from the kernel (getrandom).
// Used for query ids, source ports, nonces, cookies and secrets alike; safe
// from any thread and across fork. A failing kernel source is fatal.
#include <cstddef>

#include <umo/types.h>

void umo_random_get(uint32_t *val);
void umo_random_buf(void *buf, size_t len);
// Uniform in [0, upper_bound); 0 when upper_bound is below 2. No modulo bias.
uint32_t umo_random_uniform(uint32_t upper_bound);
// Uniform in [max - jitter, max]; a jitter above max is taken as max.
uint32_t umo_random_jitter(uint32_t max, uint32_t jitter);
