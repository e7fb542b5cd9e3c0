#pragma once
// Caches: the object a view's resolver fills, wrapped around a cache database
// (dns/cachedb.h). The cache owns the database's settings that outlive a flush
// (size limit, cleaning interval, the file it is saved to and loaded from) and
// runs the periodic cleaning of expired entries on a task of its own.
//
// A cache is shared by the views that name it (attach-cache); its name is how the
// server finds it in its list.
#include <umo/event.h>
#include <umo/types.h>

#include <dns/types.h>

typedef struct dns_cache dns_cache_t;

#define DNS_CACHE_MAGIC UMO_MAGIC('$', '$', '$', '$')
#define DNS_CACHE_VALID(c) UMO_MAGIC_VALID(c, DNS_CACHE_MAGIC)

// The event that hands the cleaner's last state to its task at destruction.
#define DNS_EVENT_CACHESHUTDOWN (UMO_EVENTCLASS_DNS + 0x30)

// Creates a cache of the class with its database of type db_type ("rbt" for the
// built-in cache database). cmctx serves the cache and its entries; hmctx is for
// the implementation's indexes (the built-in one keeps them in cmctx too).
// taskmgr and timermgr may be NULL: then there is no periodic cleaning
// (dns_cache_clean still works). The cache name is copied.
umo_result_t dns_cache_create3(umo_mem_t *cmctx, umo_mem_t *hmctx, umo_taskmgr_t *taskmgr,
                               umo_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                               const char *cachename, const char *db_type,
                               unsigned int db_argc, char **db_argv, dns_cache_t **cachep);
// As create3 with one memory context and the name "_default".
umo_result_t dns_cache_create(umo_mem_t *cmctx, umo_taskmgr_t *taskmgr,
                              umo_timermgr_t *timermgr, dns_rdataclass_t rdclass,
                              const char *db_type, unsigned int db_argc, char **db_argv,
                              dns_cache_t **cachep);

void dns_cache_attach(dns_cache_t *cache, dns_cache_t **targetp);
// Clears *cachep; the last reference stops the cleaning and frees the cache.
void dns_cache_detach(dns_cache_t **cachep);

// The cache database (attached): the same database for the life of the cache.
void dns_cache_attachdb(dns_cache_t *cache, dns_db_t **dbp);
const char *dns_cache_getname(dns_cache_t *cache);

// The file dump writes and load reads (copied; NULL: none).
umo_result_t dns_cache_setfilename(dns_cache_t *cache, const char *filename);
// Loads the file into the cache (0 when no file is set); the loader's results.
umo_result_t dns_cache_load(dns_cache_t *cache);
// Writes the cache to its file in the cache style, through a temporary file
// (0 when no file is set).
umo_result_t dns_cache_dump(dns_cache_t *cache);

// Drops every entry.
umo_result_t dns_cache_flush(dns_cache_t *cache);
// Drops the entries of name, and with tree of every name below it too.
umo_result_t dns_cache_flushnode(dns_cache_t *cache, const dns_name_t *name, bool tree);
// Drops the entries expired at `now` (0: the current time) and the names left
// with nothing; what the cleaning timer runs. Returns how many entries went.
unsigned int dns_cache_clean(dns_cache_t *cache, umo_stdtime_t now);

// The size limit in bytes; 0 means no limit. Lowering it evicts at once.
void dns_cache_setcachesize(dns_cache_t *cache, size_t size);
size_t dns_cache_getcachesize(dns_cache_t *cache);
// Seconds between cleanings; 0 stops them.
void dns_cache_setcleaninginterval(dns_cache_t *cache, unsigned int interval);
unsigned int dns_cache_getcleaninginterval(dns_cache_t *cache);
