#pragma once
// Transaction signatures (RFC 8945): shared-secret keys, the rings that hold them,
// and the signing and checking of messages.
//
// A key is reference counted and immutable once made, except for its deleted mark.
// A ring maps key names (in canonical order) to keys under a read-write lock, so
// views on every worker thread read it at once while TKEY adds and deletes keys.
// Keys made by TKEY ("generated") expire and leave their ring lazily, when a
// look-up or an add finds them past their time; every other key never expires.
//
// A key keeps its key layer key in `key` (when the key layer is started) and a copy
// of the secret, over which the MAC runs, so that tools that never start the key
// layer still sign and verify. dns_tsigkey_setdigestbits sets the truncation.
#include <atomic>

#include <umo/buffer.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>

// Algorithm names.
extern const dns_name_t *dns_tsig_hmacmd5_name;     // "hmac-md5.sig-alg.reg.int."
extern const dns_name_t *dns_tsig_hmacsha1_name;    // "hmac-sha1."
extern const dns_name_t *dns_tsig_hmacsha224_name;  // "hmac-sha224."
extern const dns_name_t *dns_tsig_hmacsha256_name;  // "hmac-sha256."
extern const dns_name_t *dns_tsig_hmacsha384_name;  // "hmac-sha384."
extern const dns_name_t *dns_tsig_hmacsha512_name;  // "hmac-sha512."
extern const dns_name_t *dns_tsig_gssapi_name;      // "gss-tsig."
extern const dns_name_t *dns_tsig_gssapims_name;    // "gss.microsoft.com."

#define DNS_TSIG_FUDGE 300           // seconds of clock difference accepted
#define DNS_TSIG_MAXGENERATED 1000   // default cap of generated keys in one ring
#define DNS_TSIG_MAXUNSIGNED 99      // unsigned messages allowed between two signed
                                     // ones of a TCP stream

#define DNS_TSIGKEY_MAGIC UMO_MAGIC('T', 'S', 'I', 'G')
#define DNS_TSIGKEY_VALID(k) UMO_MAGIC_VALID(k, DNS_TSIGKEY_MAGIC)

struct dns_tsigkey {
  unsigned int magic;
  umo_mem_t *mctx;
  dst_key_t *key;                // the key layer's key (counted), or NULL
  dns_name_t name;               // owned copy
  const dns_name_t *algorithm;   // one of the constants above, or an owned copy
  dns_name_t *creator;           // owned, or NULL
  bool generated;                // made by TKEY: expires
  umo_stdtime_t inception;
  umo_stdtime_t expire;
  dns_tsig_keyring_t *ring;      // the ring holding the key (not counted), or NULL
  std::atomic<unsigned int> refs;
  std::atomic<bool> deleted;
  // The secret and MAC details the signing code works from (read by the view's
  // key dump and the session key too).
  unsigned char *secret;
  unsigned int secretlen;
  unsigned int hmac;        // umo_digestalg_t of the algorithm; 0 when it has no HMAC
  unsigned int digestbits;  // MAC truncation in bits; 0 for the full MAC
};

// Makes a key. `algorithm` must be one of the HMAC names above (0x10045 otherwise);
// the secret is copied (length 0 allowed). When the key layer is started the key
// also gets its key layer key in `key`. A non-NULL ring receives the key (18 when
// the ring already holds that name; then no key is made). keyp may be NULL when a
// ring is given: the ring then holds the only reference.
umo_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm,
                                const unsigned char *secret, int length, bool generated,
                                const dns_name_t *creator, umo_stdtime_t inception,
                                umo_stdtime_t expire, umo_mem_t *mctx,
                                dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp);
// As create, from a key-layer key, which the TSIG key attaches: an HMAC key of the
// named algorithm (0x10045 for another algorithm, or for a truncation from
// dst_key_setbits below max(80, hash/2) bits). A NULL dstkey makes a key without
// secret (GSS placeholders and BADKEY echoes); a GSS algorithm with a key gives 27
// until the GSS layer exists.
umo_result_t dns_tsigkey_createfromkey(const dns_name_t *name, const dns_name_t *algorithm,
                                       dst_key_t *dstkey, bool generated,
                                       const dns_name_t *creator, umo_stdtime_t inception,
                                       umo_stdtime_t expire, umo_mem_t *mctx,
                                       dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp);
void dns_tsigkey_attach(dns_tsigkey_t *source, dns_tsigkey_t **targetp);
void dns_tsigkey_detach(dns_tsigkey_t **keyp);
// Marks the key deleted and takes it out of its ring; holders keep a usable key.
void dns_tsigkey_setdeleted(dns_tsigkey_t *key);
// Truncates the MAC to `bits` (0: the full MAC). 0x10045 below max(80, hash/2) bits
// or above the hash length.
umo_result_t dns_tsigkey_setdigestbits(dns_tsigkey_t *key, unsigned int bits);
unsigned int dns_tsigkey_getdigestbits(const dns_tsigkey_t *key);
// The name a signed request is attributed to: the creator of a generated key that
// has one, else the key's name.
const dns_name_t *dns_tsigkey_identity(const dns_tsigkey_t *key);
// A generated key outside [inception, expire] at `now`; never for other keys.
bool dns_tsigkey_isexpired(const dns_tsigkey_t *key, umo_stdtime_t now);

// HMAC digest (umo_digestalg_t) of an algorithm name; 0 when it is none of ours.
unsigned int dns_tsig_algfromname(const dns_name_t *algorithm);

// --- Key rings ---------------------------------------------------------------------
umo_result_t dns_tsigkeyring_create(umo_mem_t *mctx, dns_tsig_keyring_t **ringp);
// Adds key under name (normally the key's own name). 18 for a name already there,
// 33 for a generated key beyond the ring's cap once expired keys are gone.
umo_result_t dns_tsigkeyring_add(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                 dns_tsigkey_t *key);
// Attaches the key of that name (and algorithm, unless NULL) to *keyp; 23 when there
// is none or it expired (an expired key is removed).
umo_result_t dns_tsigkeyring_find(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                  const dns_name_t *algorithm, dns_tsigkey_t **keyp);
// Removes the key of that name; 23 when there is none.
umo_result_t dns_tsigkeyring_delete(dns_tsig_keyring_t *ring, const dns_name_t *name);
// Calls fn for every key in canonical name order under the read lock (fn must not
// change the ring); a result other than success stops the walk and is returned.
typedef umo_result_t (*dns_tsigkeyring_walkfunc_t)(void *arg, const dns_name_t *name,
                                                   dns_tsigkey_t *key);
umo_result_t dns_tsigkeyring_foreach(dns_tsig_keyring_t *ring, dns_tsigkeyring_walkfunc_t fn,
                                     void *arg);
unsigned int dns_tsigkeyring_count(dns_tsig_keyring_t *ring);
void dns_tsigkeyring_setmaxgenerated(dns_tsig_keyring_t *ring, unsigned int max);
void dns_tsigkeyring_attach(dns_tsig_keyring_t *source, dns_tsig_keyring_t **targetp);
void dns_tsigkeyring_detach(dns_tsig_keyring_t **ringp);

// --- Messages ----------------------------------------------------------------------
// Running MAC of a TCP stream across unsigned messages; carried from one message
// object to the next in dns_message_t.tsigctx.
typedef struct dns_tsigctx dns_tsigctx_t;
void dns_tsigctx_destroy(dns_tsigctx_t **ctxp);

// Signs a message being rendered with msg->tsigkey: the rendered bytes so far, the
// query's MAC for a response, the previous MAC for a TCP continuation. Leaves the
// TSIG record in msg->tsig (owner msg->tsigname). Called by dns_message_renderend.
umo_result_t dns_tsig_sign(dns_message_t *msg);
// Checks the TSIG of a parsed message; source holds the message's wire form. For a
// request the key is looked up in ring1, then ring2, and attached to msg->tsigkey;
// a response must be signed by msg->tsigkey. Results: 0; 0x10026 with
// msg->tsigstatus BADSIG, BADKEY or BADTRUNC; 0x1004c (BADTIME); 0x10027 for a
// response carrying a TSIG error; 0x1002d when a TSIG was expected and is absent or
// a TCP stream ran too long unsigned; 0x1002e for an unexpected TSIG; a FORMERR
// class result for a malformed record.
umo_result_t dns_tsig_verify(umo_buffer_t *source, dns_message_t *msg,
                             dns_tsig_keyring_t *ring1, dns_tsig_keyring_t *ring2);
// Bytes the TSIG record of key takes in a message (for render reservations).
unsigned int dns_tsig_space(const dns_tsigkey_t *key);
