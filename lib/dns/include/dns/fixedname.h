#pragma once
// A name with its storage in place: any name fits, nothing is allocated. Use
// dns_fixedname_init, then dns_fixedname_name as the target of calls that take a
// NULL target buffer (they clear and use the dedicated buffer).
#include <umo/buffer.h>

#include <dns/name.h>

struct dns_fixedname {
  dns_name_t name;
  unsigned char offsets[DNS_NAME_MAXLABELS];
  umo_buffer_t buffer;
  unsigned char data[DNS_NAME_MAXWIRE];
};

inline dns_name_t *dns_fixedname_init(dns_fixedname_t *fixed) {
  dns_name_init(&fixed->name, fixed->offsets);
  umo_buffer_init(&fixed->buffer, fixed->data, DNS_NAME_MAXWIRE);
  dns_name_setbuffer(&fixed->name, &fixed->buffer);
  return &fixed->name;
}
inline dns_name_t *dns_fixedname_initname(dns_fixedname_t *fixed) { return dns_fixedname_init(fixed); }
inline void dns_fixedname_invalidate(dns_fixedname_t *fixed) { dns_name_invalidate(&fixed->name); }
inline dns_name_t *dns_fixedname_name(dns_fixedname_t *fixed) { return &fixed->name; }
