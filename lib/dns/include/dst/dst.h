#pragma once
// Keys and signatures: the key layer of the DNS library.
//
// A dst_key_t is one key of one algorithm: a DNSSEC zone key, a SIG(0) key, a
// Diffie-Hellman key for TKEY or an HMAC secret for TSIG. It carries its owner
// name, flags, protocol, class and tag, its key material (public, and private
// when known), the timing metadata of the key tools and its default TTL. Keys are
// reference counted and, once made, read-only for the crypto calls, so one key
// may sign or verify on many threads at once; the metadata setters are for the
// single-threaded tools.
//
// All crypto runs in a library context of its own inside the system crypto
// library (not the process default), so a host's crypto policy file cannot
// silently change which algorithms verify. Refusals of the crypto back end
// (a key size it will not make, a digest it will not use) are returned as
// failures. Random numbers for signatures (DSA and ECDSA nonces) come from the
// crypto library's own generator, seeded by the kernel: never from user input.
//
// Key files: "K<name>+<alg>+<tag>.key" holds the DNSKEY (or KEY) record,
// "K<name>+<alg>+<tag>.private" the private key in the "Private-key-format"
// text form (v1.2, or v1.3 with timing metadata). Both are written through a
// temporary file beside the target and renamed into place; private files (and
// the public file of an HMAC key, which holds the secret) get mode 0600.
#include <cstdint>

#include <umo/buffer.h>
#include <umo/region.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>
#include <dst/result.h>

typedef uint16_t dns_keytag_t;
typedef struct dst_context dst_context_t;
typedef struct dst_gssapi_ctx *dst_gssctx_t;  // GSS security context handle

// --- Algorithms ------------------------------------------------------------------
#define DST_ALG_UNKNOWN 0
#define DST_ALG_RSAMD5 1
#define DST_ALG_RSA DST_ALG_RSAMD5
#define DST_ALG_DH 2
#define DST_ALG_DSA 3
#define DST_ALG_ECC 4
#define DST_ALG_RSASHA1 5
#define DST_ALG_NSEC3DSA 6
#define DST_ALG_NSEC3RSASHA1 7
#define DST_ALG_RSASHA256 8
#define DST_ALG_RSASHA512 10
#define DST_ALG_ECCGOST 12  // never supported: DST_R_UNSUPPORTEDALG
#define DST_ALG_ECDSA256 13
#define DST_ALG_ECDSA384 14
#define DST_ALG_ED25519 15
#define DST_ALG_ED448 16
#define DST_ALG_HMACMD5 157
#define DST_ALG_GSSAPI 160
#define DST_ALG_HMACSHA1 161
#define DST_ALG_HMACSHA224 162
#define DST_ALG_HMACSHA256 163
#define DST_ALG_HMACSHA384 164
#define DST_ALG_HMACSHA512 165
#define DST_ALG_INDIRECT 252
#define DST_ALG_PRIVATE 254
#define DST_MAX_ALGS 256

// --- Key types (the "type" argument of the file calls) ---------------------------
#define DST_TYPE_KEY 0x1000000      // KEY-record form (SIG(0), TKEY, TSIG), not DNSKEY
#define DST_TYPE_PRIVATE 0x2000000  // the ".private" file / the private part
#define DST_TYPE_PUBLIC 0x4000000   // the ".key" file / the public part

// --- Timing metadata slots ---------------------------------------------------------
#define DST_TIME_CREATED 0
#define DST_TIME_PUBLISH 1
#define DST_TIME_ACTIVATE 2
#define DST_TIME_REVOKE 3
#define DST_TIME_INACTIVE 4
#define DST_TIME_DELETE 5
#define DST_MAX_TIMES 5  // highest slot number

// --- Private-key file format versions -------------------------------------------
#define DST_MAJOR_VERSION 1
#define DST_MINOR_VERSION 3

// --- Sizes -------------------------------------------------------------------------
#define DST_KEY_MAXSIZE 1280      // largest DNSKEY/KEY rdata this layer makes
#define DST_KEY_MAXTEXTSIZE 2048  // largest key as base64 text
#define DST_SIG_MAXSIZE 512       // largest signature (RSA 4096 bits)
// "name/ALG/tag" of dst_key_format, with its NUL.
#define DST_KEY_FORMATSIZE (DNS_NAME_FORMATSIZE + 20 + 7)

// --- Library life cycle --------------------------------------------------------------
// Starts the key layer: its own crypto library context with the default provider
// and, when the system has it, the legacy one. Counted: every successful init
// needs one destroy. `ectx` (may be NULL) and `eflags` are accepted for the
// callers' sake; randomness always comes from the kernel and the crypto library.
umo_result_t dst_lib_init(umo_mem_t *mctx, umo_entropy_t *ectx, unsigned int eflags);
// As dst_lib_init with a crypto engine: NULL, or "pkcs11" for keys kept in a
// PKCS#11 device (dst_key_fromlabel). Any other name fails with DST_R_NOENGINE.
umo_result_t dst_lib_init2(umo_mem_t *mctx, umo_entropy_t *ectx, const char *engine,
                           unsigned int eflags);
void dst_lib_destroy(void);
// Whether the algorithm is usable in this build and on this crypto library.
bool dst_algorithm_supported(unsigned int alg);

// --- Signing and verifying -----------------------------------------------------------
// A context collects the data to sign or verify with one key. Create fails only
// for keys that cannot sign: DST_R_NULLKEY for a null key, 27 for Diffie-Hellman
// keys.
umo_result_t dst_context_create(dst_key_t *key, umo_mem_t *mctx, dst_context_t **dctxp);
void dst_context_destroy(dst_context_t **dctxp);
umo_result_t dst_context_adddata(dst_context_t *dctx, const umo_region_t *data);
// Appends the signature to sig: DST_R_NOTPRIVATEKEY without a private part,
// 19 when sig has no room (sig unchanged), DST_R_SIGNFAILURE when the crypto
// library refuses. An HMAC key with dst_key_setbits gives the truncated MAC.
umo_result_t dst_context_sign(dst_context_t *dctx, umo_buffer_t *sig);
// 0 when sig is a valid signature of the data, else DST_R_VERIFYFAILURE.
// HMAC: sig may be a truncated MAC, no shorter than half the MAC, 10 bytes and
// the key's own truncation; it is compared in constant time.
umo_result_t dst_context_verify(dst_context_t *dctx, const umo_region_t *sig);
// As verify, refusing RSA keys whose public exponent has more than maxbits bits
// (0: no limit).
umo_result_t dst_context_verify2(dst_context_t *dctx, unsigned int maxbits,
                                 const umo_region_t *sig);

// The Diffie-Hellman shared secret of pub's public and priv's private value,
// appended to secret (19 when it does not fit). DST_R_KEYCANNOTCOMPUTESECRET for
// keys of other algorithms or differing groups, DST_R_NOTPRIVATEKEY when priv
// has no private value.
umo_result_t dst_key_computesecret(const dst_key_t *pub, const dst_key_t *priv,
                                   umo_buffer_t *secret);

// --- Making keys -------------------------------------------------------------------
typedef void (*dst_progress_t)(int phase);  // phases 0-3 of prime generation

// New key pair or secret. param: RSA 0 → public exponent 65537, other →
// 4294967297; DH the generator (0 → 2; with 2 and 768, 1024 or 1536 bits the
// well-known groups); HMAC ⌈bits/8⌉ random bytes. Flags with both NOAUTH and
// NOCONF (a null key) give a key without material. ECDSA and EdDSA ignore bits.
umo_result_t dst_key_generate(const dns_name_t *name, unsigned int alg, unsigned int bits,
                              unsigned int param, unsigned int flags, unsigned int protocol,
                              dns_rdataclass_t rdclass, umo_mem_t *mctx, dst_key_t **keyp);
umo_result_t dst_key_generate2(const dns_name_t *name, unsigned int alg, unsigned int bits,
                               unsigned int param, unsigned int flags, unsigned int protocol,
                               dns_rdataclass_t rdclass, umo_mem_t *mctx, dst_key_t **keyp,
                               dst_progress_t callback);

// From DNSKEY/KEY rdata in source's remaining region (consumed on success).
// DST_R_UNSUPPORTEDALG for an algorithm this layer does not know (ECCGOST
// included), DST_R_NOCRYPTO for one the crypto library cannot do,
// DST_R_INVALIDPUBLICKEY for malformed key data.
umo_result_t dst_key_fromdns(const dns_name_t *name, dns_rdataclass_t rdclass,
                             umo_buffer_t *source, umo_mem_t *mctx, dst_key_t **keyp);
// Appends the DNSKEY/KEY rdata (19 when it does not fit).
umo_result_t dst_key_todns(const dst_key_t *key, umo_buffer_t *target);
// From the key-data part of the rdata alone (for HMAC: the raw secret).
umo_result_t dst_key_frombuffer(const dns_name_t *name, unsigned int alg, unsigned int flags,
                                unsigned int protocol, dns_rdataclass_t rdclass,
                                umo_buffer_t *source, umo_mem_t *mctx, dst_key_t **keyp);
// Appends the key-data part (for HMAC: the raw secret); 19 when it does not fit.
umo_result_t dst_key_tobuffer(const dst_key_t *key, umo_buffer_t *target);

// A key pair held in a PKCS#11 device, found by label ("pkcs11:label", or a
// "pkcs11:" URI with attributes, or a bare label when engine is given). The
// device module is $TARN_PKCS11_MODULE, by default SoftHSM's; the PIN is `pin`,
// else $TARN_PKCS11_PIN. DST_R_NOENGINE when the engine cannot be loaded,
// 23 when the device has no such key.
umo_result_t dst_key_fromlabel(const dns_name_t *name, unsigned int alg, unsigned int flags,
                               unsigned int protocol, dns_rdataclass_t rdclass,
                               const char *engine, const char *label, const char *pin,
                               umo_mem_t *mctx, dst_key_t **keyp);

// A key standing for a GSS security context (not built yet: 27).
umo_result_t dst_key_fromgssapi(const dns_name_t *name, dst_gssctx_t gssctx, umo_mem_t *mctx,
                                dst_key_t **keyp);

// --- Key files -------------------------------------------------------------------------
// Reads "K<name>+<alg>+<id>" in directory (NULL: the working directory). type:
// DST_TYPE_PUBLIC reads the ".key" file, DST_TYPE_PRIVATE also the ".private"
// file (with its timing metadata); the pair must belong together. A key whose
// name, algorithm or tag differ from the file name's is DST_R_INVALIDPUBLICKEY.
// 38 when a file is missing; DST_R_BADKEYFILE / DST_R_INVALIDPRIVATEKEY for
// unreadable contents; DST_R_BADKEYVERSION for a private format above 1.x.
umo_result_t dst_key_fromfile(const dns_name_t *name, dns_keytag_t id, unsigned int alg,
                              int type, const char *directory, umo_mem_t *mctx,
                              dst_key_t **keyp);
// As fromfile from a file name: "K...", "K....key", "K....private" or "K....".
// The directory is put in front of a relative file name.
umo_result_t dst_key_fromtarndfile(const char *filename, const char *directory, int type,
                                   umo_mem_t *mctx, dst_key_t **keyp);
// Writes the files type asks for (DST_TYPE_PUBLIC, DST_TYPE_PRIVATE; DST_TYPE_KEY
// writes a KEY record instead of DNSKEY) into directory (NULL: working directory).
// DST_R_NOTPRIVATEKEY when the private file is asked for a key that has no private
// part and is not external; DST_R_WRITEERROR (or the file error) when writing fails,
// leaving any existing file as it was.
umo_result_t dst_key_tofile(const dst_key_t *key, int type, const char *directory);
// "K<name>+<alg>+<tag>" with ".key" (DST_TYPE_PUBLIC), ".private" (DST_TYPE_PRIVATE)
// or no suffix (0), after "directory/" when directory is given and not empty. The
// name is the absolute name escaped for file names (never a '/'). Appended to out
// and NUL-terminated; 19 when it does not fit.
umo_result_t dst_key_buildfilename(const dst_key_t *key, int type, const char *directory,
                                   umo_buffer_t *out);

// --- Reference counting --------------------------------------------------------------
void dst_key_attach(dst_key_t *source, dst_key_t **target);
// Drops a reference and clears *keyp; the last one frees the key (and wipes its
// private material).
void dst_key_free(dst_key_t **keyp);

// --- Comparing --------------------------------------------------------------------
// Same algorithm, tag, protocol and key material (HMAC: the same secret, compared
// in constant time; key pairs: the same public key and, when both hold one, the
// same private key).
bool dst_key_compare(const dst_key_t *key1, const dst_key_t *key2);
// Same DNSKEY/KEY rdata; with match_revoked the REVOKE flag is ignored.
bool dst_key_pubcompare(const dst_key_t *key1, const dst_key_t *key2, bool match_revoked);
// Same Diffie-Hellman group (other algorithms: same algorithm).
bool dst_key_paramcompare(const dst_key_t *key1, const dst_key_t *key2);

// --- Accessors ---------------------------------------------------------------------
const dns_name_t *dst_key_name(const dst_key_t *key);
unsigned int dst_key_alg(const dst_key_t *key);
// Key tag (RFC 4034 appendix B; for RSAMD5 the low bytes of the modulus).
dns_keytag_t dst_key_id(const dst_key_t *key);
// The tag the key has with its REVOKE flag flipped.
dns_keytag_t dst_key_rid(const dst_key_t *key);
unsigned int dst_key_size(const dst_key_t *key);  // bits
uint32_t dst_key_flags(const dst_key_t *key);     // with the extended flags above 16 bits
// Changes the flags and recomputes the tags.
umo_result_t dst_key_setflags(dst_key_t *key, uint32_t flags);
unsigned int dst_key_proto(const dst_key_t *key);
dns_rdataclass_t dst_key_class(const dst_key_t *key);
bool dst_key_isprivate(const dst_key_t *key);
// ZONE flag (0x100) set (0x200 and NOAUTH clear) and protocol DNSSEC (3).
bool dst_key_iszonekey(const dst_key_t *key);
// NOAUTH and NOCONF both set: a KEY record that holds no key.
bool dst_key_isnullkey(const dst_key_t *key);
bool dst_key_isexternal(const dst_key_t *key);
void dst_key_setexternal(dst_key_t *key, bool value);
umo_result_t dst_key_getprivateformat(const dst_key_t *key, int *majorp, int *minorp);
void dst_key_setprivateformat(dst_key_t *key, int major, int minor);
// Timing metadata; gettime gives 23 for a slot that is not set.
umo_result_t dst_key_gettime(const dst_key_t *key, int type, umo_stdtime_t *timep);
void dst_key_settime(dst_key_t *key, int type, umo_stdtime_t when);
void dst_key_unsettime(dst_key_t *key, int type);
void dst_key_setttl(dst_key_t *key, dns_ttl_t ttl);
dns_ttl_t dst_key_getttl(const dst_key_t *key);
// HMAC truncation in bits (0: the full MAC).
void dst_key_setbits(dst_key_t *key, uint16_t bits);
uint16_t dst_key_getbits(const dst_key_t *key);
// "name/ALG/tag" into cp (always terminated, truncated to size).
void dst_key_format(const dst_key_t *key, char *cp, unsigned int size);
// Length of a signature made with the key, in bytes.
umo_result_t dst_key_sigsize(const dst_key_t *key, unsigned int *n);
// Length of the Diffie-Hellman shared secret, in bytes.
umo_result_t dst_key_secretsize(const dst_key_t *key, unsigned int *n);

// --- Tags of raw rdata -----------------------------------------------------------------
// The tag of DNSKEY/KEY rdata, and the tag with its REVOKE flag flipped.
dns_keytag_t dst_region_computeid(const umo_region_t *source, unsigned int alg);
dns_keytag_t dst_region_computerid(const umo_region_t *source, unsigned int alg);
