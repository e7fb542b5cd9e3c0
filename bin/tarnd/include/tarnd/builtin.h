#pragma once
// Built-in zones: the database drivers "_builtin" and "_dns64", whose records are
// computed from the server's settings when they are asked for instead of being
// read from a zone file.
//
// A zone names a driver in its database statement, followed by a kind word and,
// for the kinds "empty" and "dns64", a server and a contact text:
//   "_builtin version" | "_builtin hostname" | "_builtin authors" | "_builtin id"
//   "_builtin empty <server> <contact>"      "_dns64 dns64 <server> <contact>"
// Every zone has an SOA (serial 0) and an NS record at its apex; the identity kinds
// add TXT records there. Below the apex nothing exists, except that "_dns64" maps
// complete reverse names of a DNS64 prefix to CNAMEs into in-addr.arpa.
#include <umo/types.h>

#include <dns/name.h>

// Registers "_builtin" and then "_dns64" with the database registry.
umo_result_t ns_builtin_init(void);
// Unregisters both (nothing when they are not registered).
void ns_builtin_deinit(void);

// The reverse mapping of the DNS64 zone `zone` for `owner` (at or below it):
//   UMO_R_NOTFOUND  the name does not exist;
//   0 with *hastarget false  the name exists but has no data (a partial address);
//   0 with *hastarget true   target holds the in-addr.arpa name of the IPv4 address.
// target must have a dedicated buffer (a fixed name).
umo_result_t ns_builtin_dns64target(const dns_name_t *zone, const dns_name_t *owner,
                                    dns_name_t *target, bool *hastarget);
