#pragma once
// Record types: mnemonics and the properties the rest of the library branches on.
// The numbers themselves are in dns/types.h; the per-type descriptors that drive
// the rdata code are private to the rdata module.
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/types.h>

// Longest text of dns_rdatatype_totext ("TYPE65535" or a mnemonic) plus the NUL.
#define DNS_RDATATYPE_FORMATSIZE 20

// Type attributes (dns_rdatatype_attributes).
#define DNS_RDATATYPEATTR_SINGLETON 0x00000001u     // at most one record per owner
#define DNS_RDATATYPEATTR_EXCLUSIVE 0x00000002u     // excludes other data (CNAME)
#define DNS_RDATATYPEATTR_META 0x00000004u          // not data: OPT, TSIG, TKEY, queries
#define DNS_RDATATYPEATTR_DNSSEC 0x00000008u        // RRSIG, SIG, NSEC, NSEC3, NXT
#define DNS_RDATATYPEATTR_ZONECUTAUTH 0x00000010u   // the parent is authoritative at a cut
#define DNS_RDATATYPEATTR_RESERVED 0x00000020u
#define DNS_RDATATYPEATTR_UNKNOWN 0x00000040u       // no descriptor: generic \# form only
#define DNS_RDATATYPEATTR_QUESTIONONLY 0x00000080u  // only in questions (AXFR, ANY, ...)
#define DNS_RDATATYPEATTR_NOTQUESTION 0x00000100u   // never in questions (OPT, TSIG)
#define DNS_RDATATYPEATTR_ATPARENT 0x00000200u      // lives at the parent side of a cut (DS)
#define DNS_RDATATYPEATTR_ATCNAME 0x00000400u       // may sit beside a CNAME (NSEC, RRSIG, ...)

// Mnemonic ("A", "NSAP-PTR", ...) or "TYPEnnn", without regard to case. 25 when
// the text is neither (41 when TYPEnnn is above 65535).
umo_result_t dns_rdatatype_fromtext(dns_rdatatype_t *typep, const umo_textregion_t *source);
// Same over a NUL-terminated string.
umo_result_t dns_rdatatype_fromstring(dns_rdatatype_t *typep, const char *text);
// Appends the mnemonic, or "TYPEnnn" for a type without one. 19 when it does not fit.
umo_result_t dns_rdatatype_totext(dns_rdatatype_t type, umo_buffer_t *target);
// Display form into buf (always terminated, truncated when short).
void dns_rdatatype_format(dns_rdatatype_t type, char *buf, unsigned int size);
// The mnemonic, or NULL for a type without one.
const char *dns_rdatatype_mnemonic(dns_rdatatype_t type);

unsigned int dns_rdatatype_attributes(dns_rdatatype_t type);
bool dns_rdatatype_ismeta(dns_rdatatype_t type);
bool dns_rdatatype_isdnssec(dns_rdatatype_t type);
bool dns_rdatatype_iszonecutauth(dns_rdatatype_t type);
bool dns_rdatatype_isknown(dns_rdatatype_t type);  // has a mnemonic and a format
bool dns_rdatatype_issingleton(dns_rdatatype_t type);
bool dns_rdatatype_isexclusive(dns_rdatatype_t type);
bool dns_rdatatype_questiononly(dns_rdatatype_t type);
bool dns_rdatatype_notquestion(dns_rdatatype_t type);
bool dns_rdatatype_atparent(dns_rdatatype_t type);
bool dns_rdatatype_atcname(dns_rdatatype_t type);
