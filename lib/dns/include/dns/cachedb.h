#pragma once
// The cache database: the "rbt" implementation for dns_dbtype_cache, which the
// resolver fills and queries read. Nodes live in shards by name hash, each shard
// with its own lock, hash table and least-recently-used list. Every rdataset is an
// entry with an absolute expiry, a trust and attributes; negative entries (type 0,
// DNS_RDATASETATTR_NEGATIVE, see dns/ncache.h) hold the proof of a denial.
//
// Rules:
//  - an expired entry is never returned (an entry lives while expiry > now);
//  - a set of higher trust replaces a lower one, never the reverse (equal trust
//    replaces; DNS_DBADD_FORCE replaces whatever the trust); addrdataset then
//    answers 0x10019 and binds addedrdataset to what stays;
//  - a negative entry for a name (NXDOMAIN) displaces every entry at the name,
//    one for a type displaces that type and its signatures, and positive data
//    displaces the negative entries it contradicts, each by the same trust rule;
//  - finds do not return pending data (trust 1, 2) without DNS_DBFIND_PENDINGOK,
//    additional data (3) without DNS_DBFIND_ADDITIONALOK, glue (4) without
//    DNS_DBFIND_GLUEOK; findrdataset returns any trust;
//  - find outcomes: 0; 0x10020 CNAME; 0x10033 / 0x10034 negative cache (the
//    negative rdataset bound); 0x1001f DNAME above the name; 0x1001d delegation
//    (the deepest NS at or above the name, found name = the cut); 23 nothing;
//  - findzonecut walks up the labels to the deepest NS (23 when none);
//  - with a size limit, the least recently used names are evicted when the
//    entries and nodes pass it (down to 7/8 of it).
// Versions mean nothing to a cache: there is one, always current, and
// newversion answers 27.
#include <umo/types.h>

#include <dns/types.h>

// Installs the cache database as the "rbt" implementation of caches (idempotent;
// dns_cache_create3 calls it).
void dns_cachedb_register(void);

// Whether db is a cache database of this module.
bool dns_cachedb_iscachedb(dns_db_t *db);
// One cleaning pass: drops every entry expired at `now` (0: the current time) and
// the names left with nothing; returns the number of entries dropped.
unsigned int dns_cachedb_clean(dns_db_t *db, umo_stdtime_t now);
// Drops every entry.
void dns_cachedb_flush(dns_db_t *db);
// Drops the entries of name, and with tree those of every name below it.
void dns_cachedb_flushnode(dns_db_t *db, const dns_name_t *name, bool tree);
// The size limit in bytes (0: none) and the bytes in use by entries and names.
void dns_cachedb_setmaxsize(dns_db_t *db, size_t size);
size_t dns_cachedb_getmaxsize(dns_db_t *db);
size_t dns_cachedb_inuse(dns_db_t *db);
