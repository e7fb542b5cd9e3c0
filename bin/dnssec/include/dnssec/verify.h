#pragma once
// The zone verifier of the signer and tarn-audit: proves that a zone held in a
// database version is completely and correctly signed, or stops the program.
//
// Checked: a signed DNSKEY set with a self-signed key for every algorithm in use,
// a valid signature of every such algorithm on every authoritative RRset, no
// signatures where the zone has no data (delegations, glue), and an NSEC chain
// or NSEC3 chains that cover every name exactly. Every report goes to standard
// error; a zone that fails ends the program through fatal (status 1).
#include <dns/types.h>

// ignore_kskflag: any self-signed zone key establishes an algorithm (-z).
// keyset_kskonly: the DNSKEY set is signed by key-signing keys only (-x), so
// the pairing of KSKs and ZSKs per algorithm is not required. Returns only when
// the zone verifies, after printing the summary.
void verifyzone(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, umo_mem_t *mctx,
                bool ignore_kskflag, bool keyset_kskonly);
