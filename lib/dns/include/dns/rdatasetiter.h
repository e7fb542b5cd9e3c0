#pragma once
// Iterators over the rdatasets of one database node in one version, in the
// database's stored order. Made by dns_db_allrdatasets; the implementation behind
// the methods belongs to the database.
#include <umo/types.h>

#include <dns/types.h>

#define DNS_RDATASETITER_MAGIC UMO_MAGIC('D', 'N', 'S', 'i')
#define DNS_RDATASETITER_VALID(i) UMO_MAGIC_VALID(i, DNS_RDATASETITER_MAGIC)

typedef struct dns_rdatasetitermethods {
  void (*destroy)(dns_rdatasetiter_t **iteratorp);
  umo_result_t (*first)(dns_rdatasetiter_t *iterator);
  umo_result_t (*next)(dns_rdatasetiter_t *iterator);
  void (*current)(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset);
} dns_rdatasetitermethods_t;

struct dns_rdatasetiter {
  unsigned int magic;
  dns_rdatasetitermethods_t *methods;
  dns_db_t *db;
  dns_dbnode_t *node;
  dns_dbversion_t *version;
  umo_stdtime_t now;
};

void dns_rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp);
// 0 positioned on the first / next rdataset, or 29.
umo_result_t dns_rdatasetiter_first(dns_rdatasetiter_t *iterator);
umo_result_t dns_rdatasetiter_next(dns_rdatasetiter_t *iterator);
// Binds rdataset (initialised, not associated) to the set at the position.
void dns_rdatasetiter_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset);
