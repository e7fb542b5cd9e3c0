#pragma once
// Zone tables: the zones of a view by origin, for finding the zone that serves a
// name (longest match). Lookups take no lock (they run on every query); mounts and
// unmounts build the next table and publish it.
//
// The table is generic over the zone object: it holds zones through the methods
// below (reference counting, origin, and the loads the table can start on all its
// zones). dns_zt_create uses the process-wide methods installed with
// dns_zt_setzonemethods (the zone module installs its own); dns_zt_create2 takes
// them explicitly.
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>

typedef struct dns_zt dns_zt_t;

typedef struct dns_zt_zonemethods {
  void (*attach)(dns_zone_t *source, dns_zone_t **targetp);
  void (*detach)(dns_zone_t **zonep);
  const dns_name_t *(*getorigin)(dns_zone_t *zone);
  // Optional (NULL: the zone is skipped with success).
  umo_result_t (*load)(dns_zone_t *zone);
  umo_result_t (*loadnew)(dns_zone_t *zone);
  umo_result_t (*freeze)(dns_zone_t *zone, bool freeze);
  // Optional: a hint that the names of `which` (bits of names[0..n)) will soon be
  // looked up; returns those at or below the zone's origin. Called inside a
  // read-side section; must not block or take references.
  uint32_t (*prefetch)(dns_zone_t *zone, const umo_region_t *names, unsigned int n,
                       uint32_t which);
} dns_zt_zonemethods_t;

// find options.
#define DNS_ZTFIND_NOEXACT 0x01u  // a zone above the name, not at it

typedef umo_result_t (*dns_zt_zoneaction_t)(dns_zone_t *zone, void *arg);

void dns_zt_setzonemethods(const dns_zt_zonemethods_t *methods);

umo_result_t dns_zt_create(umo_mem_t *mctx, dns_rdataclass_t rdclass, dns_zt_t **ztp);
umo_result_t dns_zt_create2(umo_mem_t *mctx, dns_rdataclass_t rdclass,
                            const dns_zt_zonemethods_t *methods, dns_zt_t **ztp);
void dns_zt_attach(dns_zt_t *zt, dns_zt_t **ztp);
void dns_zt_detach(dns_zt_t **ztp);
// Releases every zone now (the table stays usable and empty).
void dns_zt_flushanddetach(dns_zt_t **ztp);

// 18 (exists) when a zone with the same origin is mounted.
umo_result_t dns_zt_mount(dns_zt_t *zt, dns_zone_t *zone);
// 23 when the zone is not the one mounted at its origin.
umo_result_t dns_zt_unmount(dns_zt_t *zt, dns_zone_t *zone);

// The zone of name: 0 exact, 0x10017 (DNS_R_PARTIALMATCH) an enclosing zone, 23 none.
// The zone is returned attached (the caller detaches); foundname (may be NULL)
// receives its origin.
umo_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                         dns_name_t *foundname, dns_zone_t **zonep);
// As dns_zt_find, for a caller that kept a zone reference from an earlier find:
// *parkedp (may be NULL) is that reference, taken through the same zone methods.
// When the zone found is *parkedp, the reference moves to *zonep (no attach, no
// detach); otherwise, and when no zone is found, *parkedp is detached. *parkedp
// is NULL afterwards in every case. The comparison is sound because the parked
// reference keeps its zone alive: no other zone can have its address.
umo_result_t dns_zt_find2(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                          dns_name_t *foundname, dns_zone_t **zonep, dns_zone_t **parkedp);

// A hint that names[0..n) (n <= 32; each an absolute name in wire form without
// compression, checked by the caller) will soon be looked up: the zone of a name
// is found as find does and its prefetch method given the names. Changes nothing.
void dns_zt_prefetch(dns_zt_t *zt, const umo_region_t *names, unsigned int n);

// Calls action on every zone (in canonical order of origins). stop true: ends at
// the first failure and returns it; false: visits all and returns the first failure.
umo_result_t dns_zt_apply(dns_zt_t *zt, bool stop, dns_zt_zoneaction_t action, void *arg);
// The methods' load / loadnew / freeze on every zone, as apply does.
umo_result_t dns_zt_load(dns_zt_t *zt, bool stop);
umo_result_t dns_zt_loadnew(dns_zt_t *zt, bool stop);
umo_result_t dns_zt_freezezones(dns_zt_t *zt, bool freeze);
unsigned int dns_zt_count(dns_zt_t *zt);
