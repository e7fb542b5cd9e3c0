#pragma once
// Record classes: mnemonics and "CLASSnnn".
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/types.h>

#define DNS_RDATACLASS_FORMATSIZE 20

// "IN", "CH", "CHAOS", "HS", "HESIOD", "NONE", "ANY" or "CLASSnnn", without regard
// to case. 25 when the text is none of them (41 when CLASSnnn is above 65535).
umo_result_t dns_rdataclass_fromtext(dns_rdataclass_t *classp, const umo_textregion_t *source);
umo_result_t dns_rdataclass_fromstring(dns_rdataclass_t *classp, const char *text);
// Appends "IN", "CH", "HS", "NONE", "ANY" or "CLASSnnn". 19 when it does not fit.
umo_result_t dns_rdataclass_totext(dns_rdataclass_t rdclass, umo_buffer_t *target);
// Display form into buf (always terminated, truncated when short).
void dns_rdataclass_format(dns_rdataclass_t rdclass, char *buf, unsigned int size);
// NONE and ANY (the meta classes of UPDATE and queries).
bool dns_rdataclass_ismeta(dns_rdataclass_t rdclass);
