#pragma once
// Iterators over the nodes of a database in DNSSEC canonical order (the ordinary
// names, then the NSEC3 owner names, unless the options restrict them). They see
// every node the database holds, including names that own nothing in a given
// version (empty non-terminals, names whose data was deleted): callers check the
// node's rdatasets. Between calls an iterator holds no lock: writers on other nodes
// are never blocked by it, and pause is kept for callers written against locking
// databases.
#include <umo/types.h>

#include <dns/types.h>

#define DNS_DBITERATOR_MAGIC UMO_MAGIC('D', 'N', 'S', 'I')
#define DNS_DBITERATOR_VALID(i) UMO_MAGIC_VALID(i, DNS_DBITERATOR_MAGIC)

typedef struct dns_dbiteratormethods {
  void (*destroy)(dns_dbiterator_t **iteratorp);
  umo_result_t (*first)(dns_dbiterator_t *iterator);
  umo_result_t (*last)(dns_dbiterator_t *iterator);
  umo_result_t (*seek)(dns_dbiterator_t *iterator, const dns_name_t *name);
  umo_result_t (*prev)(dns_dbiterator_t *iterator);
  umo_result_t (*next)(dns_dbiterator_t *iterator);
  umo_result_t (*current)(dns_dbiterator_t *iterator, dns_dbnode_t **nodep, dns_name_t *name);
  umo_result_t (*pause)(dns_dbiterator_t *iterator);
  umo_result_t (*origin)(dns_dbiterator_t *iterator, dns_name_t *name);
} dns_dbiteratormethods_t;

struct dns_dbiterator {
  unsigned int magic;
  dns_dbiteratormethods_t *methods;
  dns_db_t *db;
  bool relative_names;
  bool cleaning;
};

void dns_dbiterator_destroy(dns_dbiterator_t **iteratorp);
// 0 positioned on the first / last node, or 29 when there is none.
umo_result_t dns_dbiterator_first(dns_dbiterator_t *iterator);
umo_result_t dns_dbiterator_last(dns_dbiterator_t *iterator);
// 0 positioned on the node of name (ordinary names first, then NSEC3 owners). Otherwise
// 0x10017 (DNS_R_PARTIALMATCH) positioned on the greatest ordinary node before name
// (next then gives the first node after it), or 23 when none precedes it (the
// iterator is then unpositioned: use first).
umo_result_t dns_dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *name);
// 0, or 29 past the end (the position is then lost: use first/last/seek).
umo_result_t dns_dbiterator_prev(dns_dbiterator_t *iterator);
umo_result_t dns_dbiterator_next(dns_dbiterator_t *iterator);
// The node at the position (attached when nodep is not NULL) and its name (copied
// when name is not NULL; relative to the origin with DNS_DB_RELATIVENAMES). With
// relative names the first call after a move to another origin returns 0x10018
// (DNS_R_NEWORIGIN), which counts as success.
umo_result_t dns_dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                                    dns_name_t *name);
umo_result_t dns_dbiterator_pause(dns_dbiterator_t *iterator);
// The origin relative names are relative to (the database's origin).
umo_result_t dns_dbiterator_origin(dns_dbiterator_t *iterator, dns_name_t *name);
void dns_dbiterator_setcleanmode(dns_dbiterator_t *iterator, bool mode);
