#pragma once
// Private records: the zone's own record type (dns_zone_getprivatetype) at the
// apex, TTL 0, through which updates queue signing work for the zone's
// maintenance and the server's "signing" command lists it.
//
// Two forms:
//  - signing: 5 bytes {algorithm (not 0), key tag (2, big-endian), removing 0/1,
//    complete 0/1}: signatures of that key are being added or removed;
//  - chain: a 0 byte, then NSEC3PARAM rdata whose flags carry the requests of
//    dns/nsec3.h (DNS_NSEC3FLAG_CREATE, _REMOVE, _INITIAL, _BUILDNSEC) beside
//    opt-out.
#include <umo/buffer.h>
#include <umo/types.h>

#include <dns/diff.h>
#include <dns/rdata.h>
#include <dns/types.h>

// What the version's apex says about the denial chains: *build_nsec3 when an
// NSEC3 chain is in use (an NSEC3PARAM with flags 0 that no removal request
// names) or being created; *build_nsec, when no NSEC3 chain is, when the zone has
// an NSEC chain (NSEC at the apex), a chain removal asks for NSEC in its place,
// or keys are being added to a zone without any chain. With privatetype 0 only
// the NSEC3PARAM and NSEC sets count. Either output may be NULL.
umo_result_t dns_private_chains(dns_db_t *db, dns_dbversion_t *version,
                                dns_rdatatype_t privatetype, bool *build_nsec,
                                bool *build_nsec3);

// One line for a private record, appended to buffer and NUL-terminated:
//   "Signing with key TAG/ALG", "Done signing with key TAG/ALG",
//   "Removing signatures for key TAG/ALG", "Done removing signatures for key TAG/ALG";
//   "Creating NSEC3 chain P", "Pending NSEC3 chain P", "Removing NSEC3 chain P"
//   (followed by " / creating NSEC chain" when NSEC replaces it) and
//   "Done creating NSEC3 chain P", where P is "hash flags iterations salt" with the
//   opt-out flag only and the salt in hex ("-" when empty).
// 19 when the text and its NUL do not fit (buffer as before); DNS_R_FORMATERR for
// a record in neither form.
umo_result_t dns_private_totext(const dns_rdata_t *privaterdata, umo_buffer_t *buffer);

// Queues the removal of every NSEC3 chain of the zone: for each NSEC3PARAM at the
// apex of `version` a chain-form private record (zone's private type) with
// DNS_NSEC3FLAG_REMOVE, plus DNS_NSEC3FLAG_BUILDNSEC unless `nonsec`, and every
// pending creation request turned into such a removal. Each change is applied to
// the version and appended to `diff` (as the update code does with its own
// changes), so the journal records it; requests already present are left alone.
umo_result_t dns_nsec3param_deletechains(dns_db_t *db, dns_dbversion_t *version,
                                         dns_zone_t *zone, bool nonsec, dns_diff_t *diff);
