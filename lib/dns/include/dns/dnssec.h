#pragma once
// Signing and verifying one RRset (RFC 4034 section 3.1.8.1): the signed data
// is the RRSIG rdata without its signature, followed by every record of the set
// in canonical form and order (owner lower-cased, the original TTL, rdata in
// canonical form, duplicates dropped). A signature whose label count is below
// the owner's was made for the wildcard that produced the owner.
//
// The key lists, the key-file scan and the zone maintenance helpers of the
// same module build on these calls.
#include <umo/buffer.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <dst/dst.h>

// Room an RRSIG made by dns_dnssec_sign needs in its buffer: the fixed fields,
// the signer name and the largest signature.
#define DNS_DNSSEC_SIGBUFFERSIZE (18 + DNS_NAME_MAXWIRE + DST_SIG_MAXSIZE)

// Makes the key of DNSKEY (or KEY) rdata with the given owner.
umo_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata,
                                     umo_mem_t *mctx, dst_key_t **keyp);

// Signs the set owned by name with key (which must hold its private part),
// valid from *inception to *expiration. The RRSIG rdata is written into buffer
// and sigrdata (initialised, empty) views it. Results: DNS_R_INVALIDTIME when
// the expiration is not after the inception, DST_R_NOTPRIVATEKEY, 19 when the
// buffer is short, or the key layer's failure.
umo_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                             const umo_stdtime_t *inception, const umo_stdtime_t *expiration,
                             umo_mem_t *mctx, umo_buffer_t *buffer, dns_rdata_t *sigrdata);

// Verifies one RRSIG of the set with key. Unless ignoretime, the signature must be
// valid now (DNS_R_SIGEXPIRED after its expiration, DNS_R_SIGFUTURE before its
// inception). Results: 0; DNS_R_FROMWILDCARD when it verified for the wildcard
// the owner was expanded from (wildname, when not NULL, receives that
// wildcard; a proof that the owner does not exist is still needed); DNS_R_SIGEXPIRED;
// DNS_R_SIGFUTURE; DNS_R_SIGINVALID for a signature that does not fit the set or
// the key (type, algorithm, tag, signer, labels, times); DST_R_VERIFYFAILURE for
// a bad signature; DST_R_VERIFYFAILURE also for an RSA key whose exponent is
// longer than maxbits bits (0: no limit).
umo_result_t dns_dnssec_verify3(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                bool ignoretime, unsigned int maxbits, umo_mem_t *mctx,
                                dns_rdata_t *sigrdata, dns_name_t *wildname);
// verify3 without an exponent limit.
umo_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                bool ignoretime, umo_mem_t *mctx, dns_rdata_t *sigrdata,
                                dns_name_t *wildname);
// verify3 without an exponent limit, where a wildcard signature counts as a
// plain success (DNS_R_FROMWILDCARD is never returned).
umo_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                               bool ignoretime, umo_mem_t *mctx, dns_rdata_t *sigrdata);

// --- Key lists ------------------------------------------------------------------------
// The keys of one zone as the signer and the zone maintenance see them. Each entry
// holds one key and what is known about its use: hint_* from the key's timing
// metadata, force_* from the user (keys named on a command line, or every zone key
// that has a private file when the tool does not sign by metadata). Lists are
// plain UMO_LISTs through `link`; entries are made and destroyed one by one.
#include <dns/diff.h>
#include <umo/list.h>

typedef enum {
  dns_keysource_unknown = 0,
  dns_keysource_zoneapex = 1,    // listed in the zone's DNSKEY set
  dns_keysource_repository = 2,  // found in the key directory
  dns_keysource_user = 3,        // named by the user
} dns_keysource_t;

typedef struct dns_dnsseckey dns_dnsseckey_t;
struct dns_dnsseckey {
  dst_key_t *key;
  bool hint_publish;   // the metadata says the key is in the DNSKEY set now
  bool force_publish;  // published whatever the metadata says
  bool hint_sign;      // the metadata says the key signs now
  bool force_sign;     // signs whatever the metadata says
  bool hint_remove;    // the metadata says the key is to leave the zone
  bool ksk;            // the key has the KSK (SEP) flag
  bool legacy;         // the key has no publication or activation time
  dns_keysource_t source;
  unsigned int index;  // free for the caller (the signer numbers its keys)
  UMO_LINK(dns_dnsseckey_t) link;
};
typedef UMO_LIST(dns_dnsseckey_t) dns_dnsseckeylist_t;

// A new entry owning *dstkey (cleared). Every hint and force flag starts false and
// the source unknown; `ksk` and `legacy` come from the key.
umo_result_t dns_dnsseckey_create(umo_mem_t *mctx, dst_key_t **dstkey, dns_dnsseckey_t **dkeyp);
// Frees the entry and its key; the entry must not be on a list.
void dns_dnsseckey_destroy(umo_mem_t *mctx, dns_dnsseckey_t **dkeyp);

// Whether the key signs at `now` by its metadata: activated at or before now and
// not yet inactive; a key with neither a publication nor an activation time is
// active (keys made before timing metadata existed). Revocation does not end
// activity: a revoked key still signs the DNSKEY set.
bool dns_dnssec_keyactive(const dst_key_t *key, umo_stdtime_t now);

// Sets the hint flags of an entry from its key's metadata at `now`: published from
// the publication time (or once active or revoked), signing from activation until
// inactivation, removed (neither published nor signing) from the deletion time.
// A key without publication and activation times is published and signing.
void dns_dnsseckey_gethints(dns_dnsseckey_t *dkey, umo_stdtime_t now);

// Appends to `keylist` an entry for every key pair of `origin` in `directory`
// ("K<origin>+AAA+TTTTT.private" with its ".key"), with hints from the metadata at
// the current time and source repository; a key whose revocation time has passed
// gets the REVOKE flag. Files that do not load are skipped. 23 when no pair was
// found (the list is then as before); 38 when the directory cannot be read.
umo_result_t dns_dnssec_findmatchingkeys(const dns_name_t *origin, const char *directory,
                                         umo_mem_t *mctx, dns_dnsseckeylist_t *keylist);

// Appends an entry for every zone key of the DNSKEY set `keyset` (owner `origin`)
// that is not on `keylist` yet (same name, algorithm and tag): a key already
// listed is skipped, so calling this twice never lists a key twice. Each key is
// read with its private part from `directory`; a key without a private file is
// listed only with `publickey` (public part alone, published, never signing) and
// skipped otherwise. With `savekeys` every listed key is kept as the set has it:
// forced published, and forced signing when its private part was read; without
// it the metadata decides (hints), a key already in the set staying published
// until its deletion time. Entries get source zoneapex and the set's TTL.
// `keysigs` and `soasigs` (the signatures of the DNSKEY and SOA sets, may be NULL)
// are accepted for the callers; the decision rests on the key files. A key file
// that exists but cannot be read is returned as that failure.
umo_result_t dns_dnssec_keylistfromrdataset(const dns_name_t *origin, const char *directory,
                                            umo_mem_t *mctx, dns_rdataset_t *keyset,
                                            dns_rdataset_t *keysigs, dns_rdataset_t *soasigs,
                                            bool savekeys, bool publickey,
                                            dns_dnsseckeylist_t *keylist);

// Message printer of updatekeys (printf style; the text has no final newline).
typedef void (*dns_dnssec_report_t)(const char *format, ...);

// Merges the keys of the key directory (`newkeys`, emptied) into `keys` by their
// metadata and puts the changes the apex DNSKEY set needs into `diff` (owner
// `origin`, new records with TTL `ttl`):
//  - a key not on `keys` joins it when its metadata publishes it (its DNSKEY is
//    added) and is dropped otherwise;
//  - a key from the zone's DNSKEY set takes the hints of its key file and its
//    private part; at its deletion time its DNSKEY is deleted and the entry moves
//    to `removed` (destroyed when `removed` is NULL); when its key file is
//    revoked and the set's record is not, the record is replaced by the revoked one;
//  - keys the user named are left as they are.
// `allzsk` is accepted for the callers, which choose the keys' roles themselves.
// `report` (may be NULL) is told of every change.
umo_result_t dns_dnssec_updatekeys(dns_dnsseckeylist_t *keys, dns_dnsseckeylist_t *newkeys,
                                   dns_dnsseckeylist_t *removed, const dns_name_t *origin,
                                   dns_ttl_t ttl, dns_diff_t *diff, bool allzsk,
                                   umo_mem_t *mctx, dns_dnssec_report_t report);

// --- Does this key sign this set ------------------------------------------------------
// Whether some signature of `sigrdataset` made by the DNSKEY `rdata` (owner `name`;
// same algorithm and tag, signer `name`) verifies `rdataset`, the validity window
// checked against the current time unless `ignoretime`.
bool dns_dnssec_signs(const dns_rdata_t *rdata, const dns_name_t *name,
                      dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset, bool ignoretime,
                      umo_mem_t *mctx);
// As signs for the key's own DNSKEY set: the key must also be a record of
// `rdataset` (a revoked key matches its own record, which carries the flag).
bool dns_dnssec_selfsigns(const dns_rdata_t *rdata, const dns_name_t *name,
                          dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          bool ignoretime, umo_mem_t *mctx);
