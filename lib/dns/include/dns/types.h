/*
 * Gives the library's headers one shared vocabulary, so a prototype can name a message, database
 * or key without including the header that defines it. The scalar names are plain aliases of
 * fixed-width integers, and the enums below supply constants that convert to them implicitly. Most
 * of those constants are DNS protocol numbers, so changing one changes what is read from and
 * written to the wire.
 */
#pragma once
// Types shared by every module of the DNS library. Modules add their own structs in
// their headers; this file holds the forward declarations and the small scalar types.
#include <cstdint>
#include <umo/types.h>

// Class and type are both aliases of uint16_t, so the compiler accepts them swapped in a call, and
// functions cannot be overloaded on the difference.
typedef uint16_t dns_rdataclass_t;
typedef uint16_t dns_rdatatype_t;
typedef uint8_t dns_secalg_t;
typedef uint8_t dns_dsdigest_t;
typedef uint16_t dns_rcode_t;      // 12-bit extended RCODE
typedef uint16_t dns_opcode_t;
typedef uint16_t dns_messageid_t;
typedef uint16_t dns_keyflags_t;
typedef uint32_t dns_ttl_t;
typedef uint16_t dns_trust_t;
typedef uint32_t dns_rdatasetattributes_t;

// These structs stay incomplete here: pointers to them work anywhere, but holding one by value or
// reaching a member needs the header that defines it.
typedef struct dns_name dns_name_t;
typedef struct dns_fixedname dns_fixedname_t;
typedef struct dns_compress dns_compress_t;
typedef struct dns_decompress dns_decompress_t;
typedef struct dns_rdata dns_rdata_t;
typedef struct dns_rdatalist dns_rdatalist_t;
typedef struct dns_rdataset dns_rdataset_t;
typedef struct dns_rdatasetmethods dns_rdatasetmethods_t;
typedef struct dns_rdatasetiter dns_rdatasetiter_t;
typedef struct dns_rdatacallbacks dns_rdatacallbacks_t;
typedef struct dns_message dns_message_t;
typedef struct dns_tsigkey dns_tsigkey_t;
typedef struct dns_tsig_keyring dns_tsig_keyring_t;
typedef struct dns_master_style dns_master_style_t;
typedef struct dns_loadctx dns_loadctx_t;
typedef struct dns_dumpctx dns_dumpctx_t;
typedef struct dns_db dns_db_t;
// Nodes and versions are void, so any object pointer converts to either silently and a node passed
// as a version still compiles. Going back to a concrete type takes a cast.
typedef void dns_dbnode_t;
typedef void dns_dbversion_t;
typedef struct dns_dbiterator dns_dbiterator_t;
typedef struct dns_view dns_view_t;
typedef struct dns_zone dns_zone_t;
typedef struct dst_key dst_key_t;

// Well-known classes.
enum : dns_rdataclass_t {
  dns_rdataclass_reserved0 = 0,
  dns_rdataclass_in = 1,
  dns_rdataclass_chaos = 3,
  // Same value as the name above, so a switch cannot have a case for both.
  dns_rdataclass_ch = 3,
  dns_rdataclass_hs = 4,
  // In UPDATE messages (RFC 2136) this class and the next mark deletions and prerequisites rather
  // than the class of stored data.
  dns_rdataclass_none = 254,
  dns_rdataclass_any = 255,
};

// Well-known types.
enum : dns_rdatatype_t {
  dns_rdatatype_none = 0,
  dns_rdatatype_a = 1,
  dns_rdatatype_ns = 2,
  dns_rdatatype_md = 3,
  dns_rdatatype_mf = 4,
  dns_rdatatype_cname = 5,
  dns_rdatatype_soa = 6,
  dns_rdatatype_mb = 7,
  dns_rdatatype_mg = 8,
  dns_rdatatype_mr = 9,
  dns_rdatatype_null = 10,
  dns_rdatatype_wks = 11,
  dns_rdatatype_ptr = 12,
  dns_rdatatype_hinfo = 13,
  dns_rdatatype_minfo = 14,
  dns_rdatatype_mx = 15,
  dns_rdatatype_txt = 16,
  dns_rdatatype_rp = 17,
  dns_rdatatype_afsdb = 18,
  dns_rdatatype_x25 = 19,
  dns_rdatatype_isdn = 20,
  dns_rdatatype_rt = 21,
  dns_rdatatype_nsap = 22,
  dns_rdatatype_nsap_ptr = 23,
  dns_rdatatype_sig = 24,
  dns_rdatatype_key = 25,
  dns_rdatatype_px = 26,
  dns_rdatatype_gpos = 27,
  dns_rdatatype_aaaa = 28,
  dns_rdatatype_loc = 29,
  dns_rdatatype_nxt = 30,
  dns_rdatatype_srv = 33,
  dns_rdatatype_naptr = 35,
  dns_rdatatype_kx = 36,
  dns_rdatatype_cert = 37,
  dns_rdatatype_a6 = 38,
  dns_rdatatype_dname = 39,
  dns_rdatatype_opt = 41,
  dns_rdatatype_apl = 42,
  dns_rdatatype_ds = 43,
  dns_rdatatype_sshfp = 44,
  dns_rdatatype_ipseckey = 45,
  dns_rdatatype_rrsig = 46,
  dns_rdatatype_nsec = 47,
  dns_rdatatype_dnskey = 48,
  dns_rdatatype_dhcid = 49,
  dns_rdatatype_nsec3 = 50,
  dns_rdatatype_nsec3param = 51,
  dns_rdatatype_tlsa = 52,
  dns_rdatatype_hip = 55,
  dns_rdatatype_spf = 99,
  // From here to 255 come meta and query types, which are not zone data; ordinary types resume at
  // 256. OPT (41) is a meta type outside this block, so a range test alone misses it.
  dns_rdatatype_tkey = 249,
  dns_rdatatype_tsig = 250,
  dns_rdatatype_ixfr = 251,
  dns_rdatatype_axfr = 252,
  dns_rdatatype_mailb = 253,
  dns_rdatatype_maila = 254,
  dns_rdatatype_any = 255,
  dns_rdatatype_uri = 256,
  dns_rdatatype_caa = 257,
  dns_rdatatype_dlv = 32769,
  dns_rdatatype_keydata = 65533,  // private type of managed-keys zones
};

// Opcodes.
enum : dns_opcode_t {
  dns_opcode_query = 0,
  dns_opcode_iquery = 1,
  dns_opcode_status = 2,
  // Value 3 is skipped, so a table indexed by opcode needs a slot for the gap.
  dns_opcode_notify = 4,
  dns_opcode_update = 5,
};

// RCODEs (extended ones above 15 come from OPT or TSIG).
enum : dns_rcode_t {
  dns_rcode_noerror = 0,
  dns_rcode_formerr = 1,
  dns_rcode_servfail = 2,
  dns_rcode_nxdomain = 3,
  dns_rcode_notimp = 4,
  dns_rcode_refused = 5,
  dns_rcode_yxdomain = 6,
  dns_rcode_yxrrset = 7,
  dns_rcode_nxrrset = 8,
  dns_rcode_notauth = 9,
  dns_rcode_notzone = 10,
  // The header carries only the low four bits: 16 is sent as 0 there and 1 in the OPT record's
  // upper bits, so the header alone reads as NOERROR.
  dns_rcode_badvers = 16,
};

// TSIG error codes.
enum : dns_rcode_t {
  // Shares 16 with BADVERS, so the number means something only together with the field it came
  // from.
  dns_tsigerror_badsig = 16,
  dns_tsigerror_badkey = 17,
  dns_tsigerror_badtime = 18,
  dns_tsigerror_badmode = 19,
  dns_tsigerror_badname = 20,
  dns_tsigerror_badalg = 21,
  dns_tsigerror_badtrunc = 22,
};

// Trust levels of rdatasets.
enum : dns_trust_t {
  // Values rise with the confidence placed in the data, so their order matters as much as their
  // distinctness.
  dns_trust_none = 0,
  dns_trust_pending_additional = 1,
  dns_trust_pending_answer = 2,
  dns_trust_additional = 3,
  dns_trust_glue = 4,
  dns_trust_answer = 5,
  dns_trust_authauthority = 6,
  dns_trust_authanswer = 7,
  dns_trust_secure = 8,
  dns_trust_ultimate = 9,
};

// Name relations of dns_name_fullcompare.
typedef enum {
  dns_namereln_none = 0,
  dns_namereln_contains = 1,
  dns_namereln_subdomain = 2,
  dns_namereln_equal = 3,
  // Neither name lies under the other, yet they share a suffix, as a.example. and b.example. do.
  dns_namereln_commonancestor = 4,
} dns_namereln_t;

// Message sections.
typedef int dns_section_t;
// Negative, hence the signed section type; it must not reach an array index.
#define DNS_SECTION_ANY (-1)
#define DNS_SECTION_QUESTION 0
#define DNS_SECTION_ANSWER 1
#define DNS_SECTION_AUTHORITY 2
#define DNS_SECTION_ADDITIONAL 3
// A count, not a section: valid indexes are 0 to 3.
#define DNS_SECTION_MAX 4
// UPDATE messages reuse the first three sections under these names, so both sets index the same
// slots.
#define DNS_SECTION_ZONE 0
#define DNS_SECTION_PREREQUISITE 1
#define DNS_SECTION_UPDATE 2

// Called with each name an rdata refers to for the additional section.
typedef umo_result_t (*dns_additionaldatafunc_t)(void *arg, const dns_name_t *name,
                                                 dns_rdatatype_t qtype);
