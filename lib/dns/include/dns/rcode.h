#pragma once
// Texts of the small code spaces: RCODEs, TSIG/TKEY error codes, opcodes, DNSSEC
// algorithms, DS digest types, CERT types and KEY flags.
//
// Every fromtext accepts the mnemonic without regard to case or a decimal number
// in the field's range (25 for an unknown word or trailing text, 41 above the
// range); every totext appends to the buffer and returns 19 when it does not fit.
#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/types.h>

typedef uint8_t dns_secproto_t;
typedef uint16_t dns_cert_t;

// DNSSEC algorithm numbers.
enum : dns_secalg_t {
  DNS_KEYALG_RSAMD5 = 1,
  DNS_KEYALG_DH = 2,
  DNS_KEYALG_DSA = 3,
  DNS_KEYALG_ECC = 4,
  DNS_KEYALG_RSASHA1 = 5,
  DNS_KEYALG_NSEC3DSA = 6,
  DNS_KEYALG_NSEC3RSASHA1 = 7,
  DNS_KEYALG_RSASHA256 = 8,
  DNS_KEYALG_RSASHA512 = 10,
  DNS_KEYALG_ECCGOST = 12,
  DNS_KEYALG_ECDSA256 = 13,
  DNS_KEYALG_ECDSA384 = 14,
  DNS_KEYALG_ED25519 = 15,
  DNS_KEYALG_ED448 = 16,
  DNS_KEYALG_INDIRECT = 252,
  DNS_KEYALG_PRIVATEDNS = 253,
  DNS_KEYALG_PRIVATEOID = 254,
};

// DS digest types.
enum : dns_dsdigest_t {
  DNS_DSDIGEST_SHA1 = 1,
  DNS_DSDIGEST_SHA256 = 2,
  DNS_DSDIGEST_GOST = 3,
  DNS_DSDIGEST_SHA384 = 4,
};

// KEY/DNSKEY flags.
#define DNS_KEYFLAG_KSK 0x0001u
#define DNS_KEYFLAG_REVOKE 0x0080u
#define DNS_KEYFLAG_ZONEKEY 0x0100u  // DNSKEY "zone key"
#define DNS_KEYFLAG_NOAUTH 0x8000u   // KEY type field
#define DNS_KEYFLAG_NOCONF 0x4000u
#define DNS_KEYFLAG_TYPEMASK 0xc000u
#define DNS_KEYTYPE_NOKEY 0xc000u    // KEY without key material
#define DNS_KEYFLAG_EXTENDED 0x1000u
#define DNS_KEYOWNER_ZONE 0x0100u
#define DNS_KEYOWNER_ENTITY 0x0200u
#define DNS_KEYFLAG_OWNERMASK 0x0300u
#define DNS_KEYFLAG_SIGNATORYMASK 0x000fu

// KEY protocol values.
#define DNS_KEYPROTO_TLS 1
#define DNS_KEYPROTO_EMAIL 2
#define DNS_KEYPROTO_DNSSEC 3
#define DNS_KEYPROTO_IPSEC 4
#define DNS_KEYPROTO_ANY 255

// Longest texts (with the NUL).
#define DNS_SECALG_FORMATSIZE 20
#define DNS_DSDIGEST_FORMATSIZE 20

// RCODEs: NOERROR ... NOTZONE, RESERVED11 ... RESERVED15, BADVERS (16). Codes
// without a text give 23 and append nothing.
umo_result_t dns_rcode_fromtext(dns_rcode_t *rcodep, const umo_textregion_t *source);
umo_result_t dns_rcode_totext(dns_rcode_t rcode, umo_buffer_t *target);

// TSIG and TKEY error fields: the RCODE texts below 16, then BADSIG (16), BADKEY,
// BADTIME, BADMODE, BADNAME, BADALG, BADTRUNC (22); other codes as decimal numbers.
umo_result_t dns_tsigrcode_fromtext(dns_rcode_t *rcodep, const umo_textregion_t *source);
umo_result_t dns_tsigrcode_totext(dns_rcode_t rcode, umo_buffer_t *target);

// Opcodes: QUERY, IQUERY, STATUS, RESERVED3, NOTIFY, UPDATE, RESERVED6 ... RESERVED15.
umo_result_t dns_opcode_totext(dns_opcode_t opcode, umo_buffer_t *target);

// DNSSEC algorithms: mnemonics such as "RSASHA256", "ECDSAP256SHA256"; totext writes
// the number for an algorithm without a mnemonic.
umo_result_t dns_secalg_fromtext(dns_secalg_t *secalgp, const umo_textregion_t *source);
umo_result_t dns_secalg_totext(dns_secalg_t secalg, umo_buffer_t *target);
void dns_secalg_format(dns_secalg_t alg, char *buf, unsigned int size);

// KEY protocols: NONE (0), TLS, EMAIL, DNSSEC, IPSEC, ALL (255).
umo_result_t dns_secproto_fromtext(dns_secproto_t *secprotop, const umo_textregion_t *source);
umo_result_t dns_secproto_totext(dns_secproto_t secproto, umo_buffer_t *target);

// DS digest types: "SHA-1", "SHA-256", "GOST", "SHA-384" (also "SHA1", "SHA256", ...).
umo_result_t dns_dsdigest_fromtext(dns_dsdigest_t *dsdigestp, const umo_textregion_t *source);
umo_result_t dns_dsdigest_totext(dns_dsdigest_t dsdigest, umo_buffer_t *target);
void dns_dsdigest_format(dns_dsdigest_t type, char *buf, unsigned int size);
// Digest length of a known type, 0 for an unknown one.
unsigned int dns_dsdigest_length(dns_dsdigest_t type);

// CERT types: PKIX (1), SPKI, PGP, IPKIX, ISPKI, IPGP, ACPKIX, IACPKIX (8),
// URI (253), OID (254); totext writes the number for a type without a mnemonic.
umo_result_t dns_cert_fromtext(dns_cert_t *certp, const umo_textregion_t *source);
umo_result_t dns_cert_totext(dns_cert_t cert, umo_buffer_t *target);

// KEY flags: a number, or mnemonics joined with '|' (NOCONF, NOAUTH, NOKEY, EXTEND,
// USER, ZONE, HOST, NTYP3, SIGn, ...). Numbers above 65535 give 41.
umo_result_t dns_keyflags_fromtext(dns_keyflags_t *flagsp, const umo_textregion_t *source);
