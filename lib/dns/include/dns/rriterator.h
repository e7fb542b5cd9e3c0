#pragma once
// Every record of a database version, one at a time: the ordinary names in
// canonical order (the apex first, its SOA first of all), then the NSEC3 owner
// names. Outgoing zone transfers and dumps walk a version this way.
#include <umo/types.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/types.h>

#define DNS_RRITERATOR_MAGIC UMO_MAGIC('R', 'R', 'I', 't')
#define DNS_RRITERATOR_VALID(i) UMO_MAGIC_VALID(i, DNS_RRITERATOR_MAGIC)

typedef struct dns_rriterator {
  unsigned int magic;
  umo_result_t result;
  dns_db_t *db;
  dns_dbiterator_t *dbit;
  dns_dbversion_t *ver;
  umo_stdtime_t now;
  dns_dbnode_t *node;
  dns_fixedname_t fixedname;
  dns_rdatasetiter_t *rdatasetit;
  dns_rdataset_t rdataset;
  dns_rdata_t rdata;
} dns_rriterator_t;

// The iterator keeps its own reference to the version (NULL: the current one).
umo_result_t dns_rriterator_init(dns_rriterator_t *it, dns_db_t *db, dns_dbversion_t *ver,
                                 umo_stdtime_t now);
// 0 on the first / next record, 29 at the end, or a failure of the database.
umo_result_t dns_rriterator_first(dns_rriterator_t *it);
umo_result_t dns_rriterator_nextrrset(dns_rriterator_t *it);
umo_result_t dns_rriterator_next(dns_rriterator_t *it);
// The record at the position: owner, TTL, its rdataset and the rdata (valid until
// the iterator moves). Every out-pointer may be NULL.
void dns_rriterator_current(dns_rriterator_t *it, dns_name_t **name, uint32_t *ttl,
                            dns_rdataset_t **rdataset, dns_rdata_t **rdata);
void dns_rriterator_pause(dns_rriterator_t *it);
void dns_rriterator_destroy(dns_rriterator_t *it);
