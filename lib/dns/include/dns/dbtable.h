#pragma once
// Database tables: databases by origin with longest-match lookup and an optional
// default database for names no origin covers.
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>

typedef struct dns_dbtable dns_dbtable_t;

// find options.
#define DNS_DBTABLEFIND_NOEXACT 0x01u  // a database above the name, not at it

umo_result_t dns_dbtable_create(umo_mem_t *mctx, dns_rdataclass_t rdclass,
                                dns_dbtable_t **dbtablep);
void dns_dbtable_attach(dns_dbtable_t *source, dns_dbtable_t **targetp);
void dns_dbtable_detach(dns_dbtable_t **dbtablep);

// 18 when a database with the same origin is in the table; the table attaches it.
umo_result_t dns_dbtable_add(dns_dbtable_t *dbtable, dns_db_t *db);
void dns_dbtable_remove(dns_dbtable_t *dbtable, dns_db_t *db);
void dns_dbtable_adddefault(dns_dbtable_t *dbtable, dns_db_t *db);
void dns_dbtable_getdefault(dns_dbtable_t *dbtable, dns_db_t **dbp);
void dns_dbtable_removedefault(dns_dbtable_t *dbtable);

// 0 exact, 0x10017 an enclosing database (or the default one), 23 none; the
// database is returned attached.
umo_result_t dns_dbtable_find(dns_dbtable_t *dbtable, const dns_name_t *name,
                              unsigned int options, dns_db_t **dbp);
