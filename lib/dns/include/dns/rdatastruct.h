#pragma once
// Structs of the record types the programs take apart or build
// (dns_rdata_tostruct / dns_rdata_fromstruct / dns_rdata_freestruct).
//
// Each starts with the common header {rdclass, rdtype, link}. Byte fields point
// into the rdata when the struct was filled without a memory context, or into
// memory of `mctx` when one was given (then freestruct releases it). Names are
// views in the same way.
#include <netinet/in.h>

#include <umo/list.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/types.h>

typedef struct dns_rdatacommon {
  dns_rdataclass_t rdclass;
  dns_rdatatype_t rdtype;
  UMO_LINK(struct dns_rdatacommon) link;
} dns_rdatacommon_t;

// Sets the common header of a struct that is to be given to dns_rdata_fromstruct.
#define DNS_RDATACOMMON_INIT(_data, _rdtype, _rdclass) \
  do {                                                 \
    (_data)->common.rdtype = (_rdtype);                \
    (_data)->common.rdclass = (_rdclass);              \
    UMO_LINK_INIT(&(_data)->common, link);             \
  } while (0)

// A (class IN and HS).
typedef struct dns_rdata_in_a {
  dns_rdatacommon_t common;
  struct in_addr in_addr;
} dns_rdata_in_a_t;
typedef dns_rdata_in_a_t dns_rdata_hs_a_t;

// AAAA.
typedef struct dns_rdata_in_aaaa {
  dns_rdatacommon_t common;
  struct in6_addr in6_addr;
} dns_rdata_in_aaaa_t;

// CH A: a domain name and a 16-bit address.
typedef struct dns_rdata_ch_a {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t ch_addr_dom;
  uint16_t ch_addr;
} dns_rdata_ch_a_t;

// One name: NS, CNAME, DNAME, PTR (also MB, MD, MF, MG, MR through dns_rdata_ns_t).
typedef struct dns_rdata_ns {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t name;
} dns_rdata_ns_t;
typedef struct dns_rdata_cname {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t cname;
} dns_rdata_cname_t;
typedef struct dns_rdata_dname {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t dname;
} dns_rdata_dname_t;
typedef struct dns_rdata_ptr {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t ptr;
} dns_rdata_ptr_t;

typedef struct dns_rdata_soa {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t origin;
  dns_name_t contact;
  uint32_t serial;
  uint32_t refresh;
  uint32_t retry;
  uint32_t expire;
  uint32_t minimum;
} dns_rdata_soa_t;

typedef struct dns_rdata_mx {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  uint16_t pref;
  dns_name_t mx;
} dns_rdata_mx_t;

typedef struct dns_rdata_in_srv {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  uint16_t priority;
  uint16_t weight;
  uint16_t port;
  dns_name_t target;
} dns_rdata_in_srv_t;
typedef dns_rdata_in_srv_t dns_rdata_srv_t;

// TXT and SPF: the strings are walked with dns_rdata_txt_first/next/current.
typedef struct dns_rdata_txt_string {
  uint8_t length;
  unsigned char *data;
} dns_rdata_txt_string_t;
typedef struct dns_rdata_txt {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  unsigned char *txt;  // the rdata: length-prefixed strings
  uint16_t txt_len;
  uint16_t offset;     // iteration position
} dns_rdata_txt_t;
typedef dns_rdata_txt_t dns_rdata_spf_t;
umo_result_t dns_rdata_txt_first(dns_rdata_txt_t *txt);   // 29 when empty
umo_result_t dns_rdata_txt_next(dns_rdata_txt_t *txt);    // 29 at the end
umo_result_t dns_rdata_txt_current(dns_rdata_txt_t *txt, dns_rdata_txt_string_t *string);

// DNSKEY, and KEY through the same struct.
typedef struct dns_rdata_key {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  uint16_t flags;
  uint8_t protocol;
  dns_secalg_t algorithm;
  uint16_t datalen;
  unsigned char *data;
} dns_rdata_key_t;
typedef dns_rdata_key_t dns_rdata_dnskey_t;

// RRSIG, and SIG through the same struct.
typedef struct dns_rdata_rrsig {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_rdatatype_t covered;
  dns_secalg_t algorithm;
  uint8_t labels;
  uint32_t originalttl;
  uint32_t timeexpire;
  uint32_t timesigned;
  uint16_t keyid;
  dns_name_t signer;
  uint16_t siglen;
  unsigned char *signature;
} dns_rdata_rrsig_t;
typedef dns_rdata_rrsig_t dns_rdata_sig_t;

typedef struct dns_rdata_nsec {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t next;
  unsigned char *typebits;
  uint16_t len;
} dns_rdata_nsec_t;

// NSEC3 flags.
#define DNS_NSEC3FLAG_OPTOUT 0x01u
// NSEC3 hash algorithms.
#define DNS_NSEC3_HASH_SHA1 1u

typedef struct dns_rdata_nsec3 {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  uint8_t hash;
  uint8_t flags;
  uint16_t iterations;
  uint8_t salt_length;
  uint8_t next_length;
  uint16_t len;  // typebits length
  unsigned char *salt;
  unsigned char *next;
  unsigned char *typebits;
} dns_rdata_nsec3_t;

typedef struct dns_rdata_nsec3param {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  uint8_t hash;
  uint8_t flags;
  uint16_t iterations;
  uint8_t salt_length;
  unsigned char *salt;
} dns_rdata_nsec3param_t;

// DS, and DLV through the same struct.
typedef struct dns_rdata_ds {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  uint16_t key_tag;
  dns_secalg_t algorithm;
  dns_dsdigest_t digest_type;
  uint16_t length;
  unsigned char *digest;
} dns_rdata_ds_t;
typedef dns_rdata_ds_t dns_rdata_dlv_t;

typedef struct dns_rdata_any_tsig {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t algorithm;
  uint64_t timesigned;  // 48 bits
  uint16_t fudge;
  uint16_t siglen;
  unsigned char *signature;
  uint16_t originalid;
  uint16_t error;
  uint16_t otherlen;
  unsigned char *other;
} dns_rdata_any_tsig_t;
typedef dns_rdata_any_tsig_t dns_rdata_tsig_t;

// TKEY modes.
#define DNS_TKEYMODE_SERVERASSIGNED 1
#define DNS_TKEYMODE_DIFFIEHELLMAN 2
#define DNS_TKEYMODE_GSSAPI 3
#define DNS_TKEYMODE_RESOLVERASSIGNED 4
#define DNS_TKEYMODE_DELETE 5

typedef struct dns_rdata_tkey {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  dns_name_t algorithm;
  uint32_t inception;
  uint32_t expire;
  uint16_t mode;
  uint16_t error;
  uint16_t keylen;
  unsigned char *key;
  uint16_t otherlen;
  unsigned char *other;
} dns_rdata_tkey_t;

// OPT: the options are walked with dns_rdata_opt_first/next/current.
typedef struct dns_rdata_opt_opcode {
  uint16_t opcode;
  uint16_t length;
  unsigned char *data;
} dns_rdata_opt_opcode_t;
typedef struct dns_rdata_opt {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  unsigned char *options;
  uint16_t length;
  uint16_t offset;  // iteration position
} dns_rdata_opt_t;
umo_result_t dns_rdata_opt_first(dns_rdata_opt_t *opt);  // 29 when empty
umo_result_t dns_rdata_opt_next(dns_rdata_opt_t *opt);   // 29 at the end
umo_result_t dns_rdata_opt_current(dns_rdata_opt_t *opt, dns_rdata_opt_opcode_t *opcode);

// KEYDATA (the private type of managed-keys zones): timers, then a DNSKEY.
typedef struct dns_rdata_keydata {
  dns_rdatacommon_t common;
  umo_mem_t *mctx;
  uint32_t refresh;   // when to refresh the key
  uint32_t addhd;     // hold-down time for adding
  uint32_t removehd;  // hold-down time for removing
  uint16_t flags;
  uint8_t protocol;
  dns_secalg_t algorithm;
  uint16_t datalen;
  unsigned char *data;
} dns_rdata_keydata_t;
