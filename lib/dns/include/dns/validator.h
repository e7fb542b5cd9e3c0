#pragma once
// The validator: proves one answer of the resolver against the view's trust
// anchors. It walks the chain of trust from the deepest anchor of the key table
// down through DS and DNSKEY sets to the signer of the answer, checks the RRSIGs
// (validity window, algorithms the resolver has not disabled for the name, the
// view's maximum RSA exponent), and for negative answers and wildcard
// expansions the NSEC or NSEC3 proofs (dns/proof.h).
//
// Outcomes, in the completion event:
//   result 0, secure true   the data is proven; rdataset and sigrdataset (and
//                           the proof sets of a negative answer in the message)
//                           now carry trust secure (8).
//   result 0, secure false  the data is provably insecure: no trust anchor above
//                           it, a delegation without DS, an opt-out span. Trust
//                           is left as it was. Never for a must-be-secure name:
//                           that is DNS_R_MUSTBESECURE.
//   any other result        bogus (DNS_R_NOVALIDSIG, DNS_R_NOVALIDNSEC,
//                           DNS_R_NOVALIDKEY, DNS_R_NOVALIDDS, DNS_R_BROKENCHAIN,
//                           DNS_R_MUSTBESECURE, 20 canceled, ...). Never secure.
//
// The keys and DS sets the validator needs come first from the view's cache (a
// secure entry is taken as proven), otherwise from fetches of the view's
// resolver made without validation (CD): the validator proves what it fetched
// itself and writes what it proved back to the cache as secure, so the chain is
// walked once per key set, not once per answer.
//
// dns_validator_verifychain is the same engine without the network: every set
// comes from the caller's lookup function. Tests and tools drive it directly.
#include <umo/event.h>
#include <umo/types.h>

#include <dns/events.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/proof.h>
#include <dns/rdataset.h>
#include <dns/types.h>

typedef struct dns_validator dns_validator_t;
typedef struct dns_keytable dns_keytable_t;

// Completion event (exactly one per validator, also after a cancel: then result
// 20). The sender is the validator, the argument the caller's.
// DNS_EVENT_VALIDATORDONE (0x4000a) is defined in dns/events.h.

// Slots of `proofs`: owner names (in the message: valid as long as it is) of
// the NSEC/NSEC3 sets that made the proof, for the resolver to attach to a
// wildcard answer in the cache (dns_rdataset_addnoqname / addclosest) and to
// cache with a negative answer. NULL when not used (also when the proof came
// from a negative-cache entry or from proofs the rdataset already carried).
// A secure negative answer also has its SOA set verified and marked secure.
#define DNS_VALIDATOR_NOQNAMEPROOF 0  // the query name does not exist
#define DNS_VALIDATOR_NODATAPROOF 1   // the type does not exist at the name
#define DNS_VALIDATOR_NOWILDCARDPROOF 2
#define DNS_VALIDATOR_CLOSESTENCLOSER 3
#define DNS_VALIDATOR_NPROOFS 4

typedef struct dns_validatorevent {
  umo_event_t ev;
  dns_validator_t *validator;
  umo_result_t result;
  dns_name_t *name;              // the name validated (the caller's)
  dns_rdatatype_t type;          // its type (for a negative answer: the type asked)
  dns_rdataset_t *rdataset;      // the caller's, NULL for a negative answer
  dns_rdataset_t *sigrdataset;   // the caller's, may be NULL
  dns_message_t *message;        // the caller's, for negative answers
  dns_name_t *proofs[DNS_VALIDATOR_NPROOFS];
  bool optout;                   // the proof went through an opt-out span
  bool secure;                   // see the outcomes above
} dns_validatorevent_t;

// Options.
#define DNS_VALIDATOR_DLV 0x0001u        // accepted; look-aside is not used
#define DNS_VALIDATOR_NOCDFLAG 0x0004u   // accepted (fetches are always made with CD)
#define DNS_VALIDATOR_NONTA 0x0008u      // accepted

// Starts validating. Forms:
//  - positive answer: rdataset (and sigrdataset; without signatures the answer
//    can only be insecure or bogus) for name/type. Pass the response as
//    `message` here too: an answer expanded from a wildcard is proven with the
//    NSEC/NSEC3 sets of its authority section (or, without a message, with the
//    no-qname / closest-encloser proofs the rdataset carries from the cache);
//    without either it fails with DNS_R_NOVALIDNSEC;
//  - negative answer: rdataset NULL, message the parsed response: its rcode
//    (NXDOMAIN or not) and the NSEC/NSEC3 sets with their RRSIGs in the authority
//    section make the proof; type is the type asked (DS for a delegation check);
//  - rdataset a negative-cache entry (DNS_RDATASETATTR_NEGATIVE): its proof sets
//    are used as the message's would be.
// name, rdataset, sigrdataset and message must stay valid until the event has
// been delivered. The work starts on `task` after the call returns: the event
// never comes from inside create. Result 0, or 1 when out of memory.
umo_result_t dns_validator_create(dns_view_t *view, dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                  dns_message_t *message, unsigned int options,
                                  umo_task_t *task, umo_taskaction_t action, void *arg,
                                  dns_validator_t **validatorp);
// Stops the work; the event still comes, with 20 unless it was already on its
// way. Any thread.
void dns_validator_cancel(dns_validator_t *validator);
// After the event was delivered. Clears *validatorp.
void dns_validator_destroy(dns_validator_t **validatorp);

// --- The engine without the network ---------------------------------------------------
// What a lookup found. Positive: rdataset (and sigrdataset when signed) bound.
// Negative: up to DNS_VALIDATOR_MAXPROOFS proof sets (NSEC or NSEC3, each with
// its owner and RRSIG set) bound, nproofs counting them. The engine initialises
// the struct before the call and releases every binding afterwards.
#define DNS_VALIDATOR_MAXPROOFS 8
typedef struct dns_validator_found {
  dns_rdataset_t rdataset;
  dns_rdataset_t sigrdataset;
  unsigned int nproofs;
  dns_fixedname_t proofname[DNS_VALIDATOR_MAXPROOFS];
  dns_rdataset_t proof[DNS_VALIDATOR_MAXPROOFS];
  dns_rdataset_t proofsig[DNS_VALIDATOR_MAXPROOFS];
} dns_validator_found_t;

// Looks up name/type (DS and DNSKEY sets, and the DS sets of the names between
// an anchor and an unsigned answer). Returns 0 (positive), DNS_R_NXRRSET or
// DNS_R_NXDOMAIN (negative, with or without proof sets), 23 when nothing is
// known, or DNS_R_WAIT when the answer will come later (the asynchronous
// validator then runs the engine again).
typedef umo_result_t (*dns_validator_lookup_t)(void *arg, const dns_name_t *name,
                                               dns_rdatatype_t type,
                                               dns_validator_found_t *found);

typedef struct dns_validator_env {
  umo_mem_t *mctx;
  dns_keytable_t *keytable;      // trust anchors (NULL: nothing is secure)
  umo_stdtime_t now;             // 0: the clock
  bool acceptexpired;            // expired signatures still verify
  unsigned int maxbits;          // largest RSA exponent in bits (0: no limit)
  // Whether alg may be used at name (NULL: every algorithm dst supports).
  bool (*algsupported)(void *arg, const dns_name_t *name, unsigned int alg);
  // Whether name must be secure (NULL: none).
  bool (*mustbesecure)(void *arg, const dns_name_t *name);
  dns_validator_lookup_t lookup;
  void *arg;
  // The look-aside zone (NULL: none). A signed zone that no chain from an
  // anchor proves gets its DS records from the DLV set at <zone>.<dlv>, which
  // must itself be secure.
  const dns_name_t *dlv;
} dns_validator_env_t;

// Validates the positive set name/type (sigrdataset its signatures, may be
// NULL) through the chain env->lookup supplies. On 0 *securep tells secure from
// insecure; other results are bogus as in the event (DNS_R_WAIT only from a
// lookup that waits). On a secure result both sets get trust secure. A set
// expanded from a wildcard answers DNS_R_FROMWILDCARD with the chain proven
// and wildname (may be NULL) set: it is secure only with the proof that the
// name does not exist (dns_validator_verifynegative with dns_proof_wildcard).
umo_result_t dns_validator_verifychain(dns_validator_env_t *env, const dns_name_t *name,
                                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                       dns_name_t *wildname, bool *securep);

// Validates a denial: the proof sets (owners, NSEC/NSEC3 sets and their RRSIG
// sets; nproofs of them) must verify through the chain and prove `kind` for
// name/type (wildname for dns_proof_wildcard). On 0 *securep is false for an
// opt-out proof or an insecure zone; result (may be NULL) gets the proof's
// details. A zone proven unsigned above the name gives 0, insecure.
umo_result_t dns_validator_verifynegative(dns_validator_env_t *env, dns_proofkind_t kind,
                                          const dns_name_t *name, dns_rdatatype_t type,
                                          const dns_name_t *wildname,
                                          const dns_name_t *const *proofnames,
                                          dns_rdataset_t *const *proofs,
                                          dns_rdataset_t *const *proofsigs,
                                          unsigned int nproofs, dns_proofresult_t *result,
                                          bool *securep);
