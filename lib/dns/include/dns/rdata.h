#pragma once
// Rdata: the data part of a resource record, held in uncompressed wire form in
// memory the caller owns (a message arena, a slab, a buffer). A dns_rdata_t is a
// view of it with its class and type.
//
// Every known type is described by one field list (names, integers, times,
// addresses, character strings, base64/hex/base32hex runs, type bitmaps); generic
// code turns that list into text, wire, compare, canonical form, structs and the
// additional-section names. The few types that are not field lists (LOC, APL, WKS,
// IPSECKEY, HIP, A6, OPT, NSAP) have code of their own behind the same calls. A
// type without a descriptor is handled in the RFC 3597 "\# length hex" form,
// which fromtext also accepts for every known type.
//
// Text is the usual master-file presentation: character strings quoted with
// "\"", "\\" and "\DDD" escapes, hex in upper case, base32hex in lower case,
// RRSIG/SIG/KEYDATA times as YYYYMMDDHHMMSS, type bitmaps as mnemonics, DNSSEC
// algorithms as numbers (CERT: mnemonics), TSIG errors as mnemonics.
//
// Names inside rdata:
//  - towire compresses them only for the RFC 1035 types (NS, MD, MF, CNAME, SOA,
//    MB, MG, MR, PTR, MINFO, MX); fromwire follows pointers for those and for the
//    types RFC 3597 says receivers should decompress (RP, AFSDB, RT, SIG, PX, NXT,
//    NAPTR, SRV, and DNAME), whenever the decompression context allows them;
//  - the canonical form (dns_rdata_digest, dns_rdata_compare) lower-cases them for
//    the types of RFC 4034 section 6.2 as amended by RFC 6840 (NS, MD, MF, CNAME,
//    SOA, MB, MG, MR, PTR, MINFO, MX, RP, AFSDB, RT, SIG, PX, NXT, NAPTR, KX, SRV,
//    DNAME, A6, RRSIG); NSEC's next name keeps its case.
#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/list.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/types.h>

struct dns_rdata {
  unsigned char *data;
  unsigned int length;
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  unsigned int flags;
  UMO_LINK(dns_rdata_t) link;
};

#define DNS_RDATA_INIT {nullptr, 0, 0, 0, 0, {(dns_rdata_t *)-1, (dns_rdata_t *)-1}}

// Flags.
#define DNS_RDATA_UPDATE 0x0001u   // UPDATE record without data (a deletion)
#define DNS_RDATA_OFFLINE 0x0002u  // RRSIG made by a key that is not online

// fromtext / fromwire options.
#define DNS_RDATA_DOWNCASE 0x0001u         // lower-case the names inside the rdata
#define DNS_RDATA_CHECKNAMES 0x0002u       // host-name rules for target names: warn
#define DNS_RDATA_CHECKNAMESFAIL 0x0004u   // ... and fail with DNS_R_BADNAMEDATA
#define DNS_RDATA_CHECKREVERSE 0x0008u     // reserved
#define DNS_RDATA_CHECKMX 0x0010u          // MX exchange written as an address: warn
#define DNS_RDATA_CHECKMXFAIL 0x0020u      // ... and fail with DNS_R_MXISADDRESS

// The master-style flags that change rdata text (dns_rdata_tofmttext); the dumper's
// other style flags are in dns/masterdump.h.
#ifndef DNS_STYLEFLAG_MULTILINE
#define DNS_STYLEFLAG_MULTILINE 0x00010000u     // rdata over several lines in parentheses
#endif
#ifndef DNS_STYLEFLAG_SPLIT
#define DNS_STYLEFLAG_SPLIT 0x00020000u         // split long base64/hex at split_width
#endif
#ifndef DNS_STYLEFLAG_KEYCOMMENT
#define DNS_STYLEFLAG_KEYCOMMENT 0x00040000u    // key and signature comments (tag, algorithm)
#endif
#ifndef DNS_STYLEFLAG_NSEC3HASH
#define DNS_STYLEFLAG_NSEC3HASH 0x00200000u     // NSEC3 hash comments
#endif

// The largest rdata (the 16-bit RDLENGTH).
#define DNS_RDATA_MAXLENGTH 65535u

// Receives the canonical form of an rdata, possibly in several parts.
typedef umo_result_t (*dns_digestfunc_t)(void *arg, umo_region_t *data);

// --- Life cycle -------------------------------------------------------------------
void dns_rdata_init(dns_rdata_t *rdata);
// Back to the state of dns_rdata_init (the rdata must not be on a list).
void dns_rdata_reset(dns_rdata_t *rdata);
// The target views the same data (not linked).
void dns_rdata_clone(const dns_rdata_t *src, dns_rdata_t *target);
// Views the region as rdata of the class and type; the region is not checked, so
// only trusted data (data this library produced) may come in this way. Use
// dns_rdata_fromwire with a NULL decompression context to validate other bytes.
void dns_rdata_fromregion(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          const umo_region_t *r);
void dns_rdata_toregion(const dns_rdata_t *rdata, umo_region_t *r);

// --- Order ------------------------------------------------------------------------
// Order of the canonical forms (RFC 4034 section 6.3: left-justified octet
// strings, names lower-cased where the canonical form says so). Class and type
// must be equal (REQUIREd). Returns <0, 0, >0.
int dns_rdata_compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);
// As compare, but every name inside the rdata (for every type, NSEC's next name
// and RRSIG's signer included) is compared without regard to case: what UPDATE
// and the signer mean by "the same record".
int dns_rdata_casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);

// --- Wire -------------------------------------------------------------------------
// Reads one rdata: the bytes of source's active region (current .. active; set it
// with umo_buffer_setactive to RDLENGTH first; an active end at or before current
// is an empty rdata). Names may point back into the message as dctx allows (NULL:
// no pointers). The uncompressed form is appended to target and rdata (may be NULL)
// views it; on success source's current moves to the active end. Malformed rdata
// gives a result that dns_result_torcode maps to FORMERR (24 short, DNS_R_EXTRADATA
// bytes left over, DNS_R_FORMATERR bad structure, DNS_R_BADBITMAP, a name error)
// and leaves source and target as they were; 19 when target is short.
umo_result_t dns_rdata_fromwire(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, umo_buffer_t *source,
                                dns_decompress_t *dctx, unsigned int options,
                                umo_buffer_t *target);
// Appends the wire form (names compressed where the type allows and cctx has
// compression on). 19 when it does not fit; then target and cctx are as before.
umo_result_t dns_rdata_towire(const dns_rdata_t *rdata, dns_compress_t *cctx,
                              umo_buffer_t *target);

// --- Text -------------------------------------------------------------------------
// Reads the rdata text from the lexer up to the end of the line (the end-of-line
// or end-of-file token is pushed back for the caller). Relative names are
// completed with origin (NULL: they must be absolute). "\# length hex" is accepted
// for every type. The wire form is appended to target and rdata (may be NULL)
// views it. Results: 0; DNS_R_SYNTAX and the field errors (DNS_R_BADDOTTEDQUAD,
// DNS_R_BADAAAA, DNS_R_TEXTTOOLONG, DNS_R_BADTTL, DNS_R_UNKNOWN, name errors,
// 31/49/60 bad base64/hex/base32, 41 out of range, 24 missing field,
// DNS_R_EXTRATOKEN trailing text, DNS_R_METATYPE for a meta type's own form);
// 19 when target is short. On failure target is as before. `mctx` is used for
// scratch memory; `callbacks` (may be NULL) receive check-names warnings.
umo_result_t dns_rdata_fromtext(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, umo_lex_t *lexer,
                                const dns_name_t *origin, unsigned int options,
                                umo_mem_t *mctx, umo_buffer_t *target,
                                dns_rdatacallbacks_t *callbacks);
// Appends the presentation form on one line (base64 and hex unbroken). Names at or
// below origin are written relative to it ("@" for origin itself); origin NULL
// writes them absolute. 19 when it does not fit (target as before).
umo_result_t dns_rdata_totext(const dns_rdata_t *rdata, const dns_name_t *origin,
                              umo_buffer_t *target);
// As totext with a style. Base64 and hex fields are cut into chunks of
// split_width characters (0xffffffff: `width`; 0: unbroken), separated
// by a blank, or with DNS_STYLEFLAG_MULTILINE by `linebreak` (the caller's newline
// and indentation). With MULTILINE the long parts (keys, signatures, digests, the
// SOA timers, NSEC3 hashes and bitmaps) go on lines of their own inside "( ... )";
// the SOA timers get "; serial", "; refresh (1 hour)" comments when flag 0x4
// (DNS_STYLEFLAG_RRCOMMENT) is also set, and key records a
// "; KSK; alg = ...; key id = N" comment with DNS_STYLEFLAG_KEYCOMMENT. A form the
// type's own text cannot express is written as "\# length hex". 19 when it does
// not fit (target as before).
umo_result_t dns_rdata_tofmttext(const dns_rdata_t *rdata, const dns_name_t *origin,
                                 unsigned int flags, unsigned int width,
                                 unsigned int split_width, const char *linebreak,
                                 umo_buffer_t *target);

// --- Structs (dns/rdatastruct.h) ----------------------------------------------------
// Builds rdata of the class and type from a struct (its common header's class and
// type must match). 19 when target is short; 27 for a type without a struct.
umo_result_t dns_rdata_fromstruct(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                  dns_rdatatype_t type, void *source, umo_buffer_t *target);
// Fills the type's struct. With mctx NULL the struct points into the rdata (valid
// while the rdata is); with mctx it owns copies (free with dns_rdata_freestruct).
// 27 for a type without a struct; DNS_R_FORMATERR for malformed data.
umo_result_t dns_rdata_tostruct(const dns_rdata_t *rdata, void *target, umo_mem_t *mctx);
void dns_rdata_freestruct(void *source);

// --- Other ----------------------------------------------------------------------------
// Calls add(arg, name, type) for each name the rdata asks to be looked up for the
// additional section: NS, MD, MF, MB, MX, KX, AFSDB, RT and SRV targets with A
// (the caller adds AAAA); NAPTR replacements with SRV for flag "S" and A for flag
// "A". The first failure of add is returned.
umo_result_t dns_rdata_additionaldata(const dns_rdata_t *rdata, dns_additionaldatafunc_t add,
                                      void *arg);
// Hands the canonical form to action (names uncompressed, lower-cased for the
// types listed above).
umo_result_t dns_rdata_digest(const dns_rdata_t *rdata, dns_digestfunc_t action, void *arg);
// The owner name obeys the host-name rules where the type requires them (A, AAAA,
// A6 in class IN and HS A: host names, '*' first label allowed with wildcard; MX:
// the same; others: any name).
bool dns_rdata_checkowner(const dns_name_t *name, dns_rdataclass_t rdclass,
                          dns_rdatatype_t type, bool wildcard);
// The names inside the rdata obey the check-names rules (NS, MX, SRV, AFSDB, RT, KX
// targets and SOA's server: host names; SOA's contact, RP's and MINFO's mailboxes:
// mailbox names; PTR targets of reverse owners: host names; owner may be NULL,
// then PTR is not checked). On failure the offending name is copied into bad when
// it is not NULL.
bool dns_rdata_checknames(const dns_rdata_t *rdata, const dns_name_t *owner, dns_name_t *bad);
// The type an RRSIG or SIG rdata covers (REQUIREs one of those types).
dns_rdatatype_t dns_rdata_covers(const dns_rdata_t *rdata);
// Whether (class, type) has its own format (else the generic \# form is used).
bool dns_rdata_isknownformat(dns_rdataclass_t rdclass, dns_rdatatype_t type);
