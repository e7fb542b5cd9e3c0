#pragma once
// Values of the KEY, DNSKEY and signature records: flag bits, owner types,
// protocols, algorithms and the key and signature sizes of each algorithm.
// The algorithm numbers and the common flags live in dns/rcode.h beside their
// texts; this header adds the rest and is the one key code includes.
#include <dns/rcode.h>

// Flags field: type (bits 0xc000).
#define DNS_KEYTYPE_AUTHCONF 0x0000u  // the key authenticates and encrypts
#ifndef DNS_KEYTYPE_NOAUTH
#define DNS_KEYTYPE_NOAUTH 0x8000u
#endif
#ifndef DNS_KEYTYPE_NOCONF
#define DNS_KEYTYPE_NOCONF 0x4000u
#endif
#ifndef DNS_KEYTYPE_NOKEY
#define DNS_KEYTYPE_NOKEY 0xc000u  // both: the record holds no key
#endif
#ifndef DNS_KEYFLAG_TYPEMASK
#define DNS_KEYFLAG_TYPEMASK 0xc000u
#endif

// Other flag bits.
#define DNS_KEYFLAG_RESERVED2 0x2000u
#ifndef DNS_KEYFLAG_EXTENDED
#define DNS_KEYFLAG_EXTENDED 0x1000u  // a second flags field follows (KEY)
#endif
#define DNS_KEYFLAG_RESERVED4 0x0800u
#define DNS_KEYFLAG_RESERVED5 0x0400u
#ifndef DNS_KEYFLAG_OWNERMASK
#define DNS_KEYFLAG_OWNERMASK 0x0300u
#endif
#define DNS_KEYOWNER_USER 0x0000u
#ifndef DNS_KEYOWNER_ENTITY
#define DNS_KEYOWNER_ENTITY 0x0200u  // KEY: host or entity
#endif
#ifndef DNS_KEYOWNER_ZONE
#define DNS_KEYOWNER_ZONE 0x0100u
#endif
#define DNS_KEYOWNER_RESERVED 0x0300u
#define DNS_KEYFLAG_RESERVED8 0x0040u
#define DNS_KEYFLAG_RESERVED9 0x0020u
#define DNS_KEYFLAG_RESERVED10 0x0010u
#ifndef DNS_KEYFLAG_SIGNATORYMASK
#define DNS_KEYFLAG_SIGNATORYMASK 0x000fu  // KEY: signatory (strength)
#endif
#define DNS_KEYFLAG_RESERVEDMASK                                                      \
  (DNS_KEYFLAG_RESERVED2 | DNS_KEYFLAG_RESERVED4 | DNS_KEYFLAG_RESERVED5 |           \
   DNS_KEYFLAG_RESERVED8 | DNS_KEYFLAG_RESERVED9 | DNS_KEYFLAG_RESERVED10)
#define DNS_KEYFLAG_RESERVEDMASK2 0xffffu  // the extended flags field

// Protocol field.
#define DNS_KEYPROTO_RESERVED 0

// Algorithm aliases.
#define DNS_KEYALG_DSS DNS_KEYALG_DSA
#define DNS_KEYALG_RSA DNS_KEYALG_RSAMD5
#define DNS_KEYALG_MAX 255

// Sizes of keys and signatures, in bits or bytes as named.
#define DNS_KEY_RSAMINBITS 512
#define DNS_KEY_RSAMAXBITS 4096
#define DNS_KEY_DSAMINBITS 512
#define DNS_KEY_DSAMAXBITS 1024
#define DNS_KEY_DHMINBITS 128
#define DNS_KEY_DHMAXBITS 4096
#define DNS_SIG_DSASIGSIZE 41       // T, R, S
#define DNS_SIG_ECDSA256SIZE 64     // r, s
#define DNS_SIG_ECDSA384SIZE 96
#define DNS_KEY_ECDSA256SIZE 64     // x, y
#define DNS_KEY_ECDSA384SIZE 96
#define DNS_SIG_ED25519SIZE 64
#define DNS_SIG_ED448SIZE 114
#define DNS_KEY_ED25519SIZE 32
#define DNS_KEY_ED448SIZE 57
