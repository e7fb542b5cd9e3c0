#pragma once
// Static-stub databases: the delegation of a static-stub zone, built from the
// name-server names and addresses an operator configured rather than from a
// transfer. The database is a stub database whose apex holds the NS RRset and,
// when addresses were given, the A and AAAA RRsets of a name server whose name
// is the zone's own origin (so the resolver finds the addresses as glue).
#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/types.h>

// TTL of every record of a static-stub database.
#define DNS_STATICSTUB_TTL 86400u

// Builds the database of a static-stub zone for origin in class rdclass with the
// implementation db_type ("rbt"). The apex gets, in this order: one NS record
// naming the origin itself when naddrs > 0, then one NS record per name of names
// (configuration order; the database then keeps each set in canonical order);
// an A record per IPv4 and an AAAA record per IPv6 address of addrs (their ports
// and scopes are not looked at here; the caller refuses them). Every record has
// TTL DNS_STATICSTUB_TTL.
//
// Results: 0 with *dbp set to a committed database (attached); 25 when there
// would be no NS record at all, or when a name is the origin or below it;
// 48 for an address that is neither IPv4 nor IPv6; or the database's failure.
// On any failure *dbp is untouched: a half-filled database is never handed out.
umo_result_t dns_staticstub_createdb(umo_mem_t *mctx, const char *db_type,
                                     const dns_name_t *origin, dns_rdataclass_t rdclass,
                                     const umo_sockaddr_t *addrs, unsigned int naddrs,
                                     const dns_name_t *const *names, unsigned int nnames,
                                     dns_db_t **dbp);
