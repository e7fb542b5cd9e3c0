#pragma once
// Helpers for the library's own tables keyed by names.
#include <string>

#include <dns/name.h>

// The wire form of an absolute name in lower case: equal for names that compare
// equal, so it serves as a hash-table key.
inline std::string dns__name_key(const dns_name_t *name) {
  umo_region_t r;
  dns_name_toregion(name, &r);
  std::string k(reinterpret_cast<const char *>(r.base), r.length);
  for (char &c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}
