/*
 * Provides a guard that runs a callable at scope exit, and big-endian integer access. The get and
 * put helpers work byte by byte, so neither alignment nor host byte order matters.
 */
#pragma once
// Small helpers used across the libraries.
#include <cstdint>
#include <memory>
#include <utility>

namespace umo {
// Runs a function when the scope ends, unless dismissed.
template <class F> class scope_guard {
 public:
  explicit scope_guard(F f) : f_(std::move(f)) {}
  ~scope_guard() { if (active_) f_(); }
  void dismiss() { active_ = false; }
  scope_guard(const scope_guard &) = delete;
  scope_guard &operator=(const scope_guard &) = delete;
 private:
  F f_;
  bool active_ = true;
};
// The guard can be neither copied nor moved, so this return relies on C++17 copy elision, and f
// runs at most once.
template <class F> scope_guard<F> make_guard(F f) { return scope_guard<F>(std::move(f)); }

// Bytes 0x12 0x34 give 0x1234.
inline uint16_t get16(const unsigned char *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(unsigned char *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put32(unsigned char *p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
}  // namespace umo
