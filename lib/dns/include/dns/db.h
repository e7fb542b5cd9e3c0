#pragma once
// Databases: one interface (a table of methods) over several implementations
// registered by name — the zone database "rbt" (zones and stubs; caches plug in
// through dns_db_setcacheimplementation), built-in zones, module-backed zones.
//
// Versions: a database has a current version and at most one open (writable)
// version. A version is a snapshot: whoever holds it keeps seeing the data as it
// was committed, while a writer builds and commits newer ones. Passing a NULL
// version means "the current one" for reads.
//
// Nodes: a node is the identity of one owner name in the database, the same in
// every version; its data differs per version. Handles are reference counted and
// may be attached on one thread and detached on another.
//
// Rdatasets bound by a database (finds, findrdataset, iterators) keep their data
// alive by themselves: they stay valid after the node, the version and even the
// database have been released, until they are disassociated.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include <umo/assertions.h>
#include <umo/types.h>

#include <dns/clientinfo.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/types.h>

typedef struct dns_dbmethods dns_dbmethods_t;
typedef struct dns_dbimplementation dns_dbimplementation_t;
typedef struct dns_rdatasetiter dns_rdatasetiter_t;
typedef struct dns_dbiterator dns_dbiterator_t;

typedef enum {
  dns_dbtype_zone = 0,
  dns_dbtype_cache = 1,
  dns_dbtype_stub = 3,
} dns_dbtype_t;

#define DNS_DB_MAGIC UMO_MAGIC('D', 'N', 'S', 'D')
#define DNS_DB_VALID(db) UMO_MAGIC_VALID(db, DNS_DB_MAGIC)

// dns_db_t attributes.
#define DNS_DBATTR_CACHE 0x01u
#define DNS_DBATTR_STUB 0x02u

// find / findext options.
#define DNS_DBFIND_GLUEOK 0x0001u         // look below zone cuts (glue)
#define DNS_DBFIND_VALIDATEGLUE 0x0002u   // caches: check glue against the cut
#define DNS_DBFIND_NOWILD 0x0004u         // no wildcard matching (find covering NSEC)
#define DNS_DBFIND_PENDINGOK 0x0008u      // caches: pending data may be returned
#define DNS_DBFIND_NOEXACT 0x0010u        // findzonecut: not at the name itself
#define DNS_DBFIND_FORCENSEC 0x0020u      // NSEC proofs even in an unsigned version
#define DNS_DBFIND_COVERINGNSEC 0x0040u   // caches: a covering NSEC may answer
#define DNS_DBFIND_FORCENSEC3 0x0080u     // look the (hashed) name up in the NSEC3 tree
#define DNS_DBFIND_ADDITIONALOK 0x0100u   // caches: additional-trust data may answer

// addrdataset options.
#define DNS_DBADD_MERGE 0x01u     // merge with the existing set (else replace it)
#define DNS_DBADD_FORCE 0x02u     // caches: replace whatever the trust
#define DNS_DBADD_EXACT 0x04u     // merge: every record must be new (else 0x10043)
#define DNS_DBADD_EXACTTTL 0x08u  // merge: the TTL must equal the existing one

// subtractrdataset options.
#define DNS_DBSUB_EXACT 0x01u  // every record must be present (else 0x10043)

// createiterator options.
#define DNS_DB_RELATIVENAMES 0x01u  // names relative to dns_dbiterator_origin
#define DNS_DB_NSEC3ONLY 0x02u      // only the NSEC3 owner names
#define DNS_DB_NONSEC3 0x04u        // none of the NSEC3 owner names

// Creates a database of an implementation.
typedef umo_result_t (*dns_dbcreatefunc_t)(umo_mem_t *mctx, const dns_name_t *origin,
                                           dns_dbtype_t type, dns_rdataclass_t rdclass,
                                           unsigned int argc, char *argv[], void *driverarg,
                                           dns_db_t **dbp);

struct dns_dbmethods {
  void (*attach)(dns_db_t *source, dns_db_t **targetp);
  void (*detach)(dns_db_t **dbp);
  umo_result_t (*beginload)(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
  umo_result_t (*endload)(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
  void (*currentversion)(dns_db_t *db, dns_dbversion_t **versionp);
  umo_result_t (*newversion)(dns_db_t *db, dns_dbversion_t **versionp);
  void (*attachversion)(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
  void (*closeversion)(dns_db_t *db, dns_dbversion_t **versionp, bool commit);
  umo_result_t (*findnode)(dns_db_t *db, const dns_name_t *name, bool create,
                           dns_dbnode_t **nodep);
  umo_result_t (*find)(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                       dns_rdatatype_t type, unsigned int options, umo_stdtime_t now,
                       dns_dbnode_t **nodep, dns_name_t *foundname,
                       dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
  umo_result_t (*findzonecut)(dns_db_t *db, const dns_name_t *name, unsigned int options,
                              umo_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
  void (*attachnode)(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
  void (*detachnode)(dns_db_t *db, dns_dbnode_t **targetp);
  umo_result_t (*expirenode)(dns_db_t *db, dns_dbnode_t *node, umo_stdtime_t now);
  void (*printnode)(dns_db_t *db, dns_dbnode_t *node, FILE *out);
  umo_result_t (*createiterator)(dns_db_t *db, unsigned int options,
                                 dns_dbiterator_t **iteratorp);
  umo_result_t (*findrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               dns_rdatatype_t type, dns_rdatatype_t covers, umo_stdtime_t now,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
  umo_result_t (*allrdatasets)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               umo_stdtime_t now, dns_rdatasetiter_t **iteratorp);
  umo_result_t (*addrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              umo_stdtime_t now, dns_rdataset_t *rdataset, unsigned int options,
                              dns_rdataset_t *addedrdataset);
  umo_result_t (*subtractrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdataset_t *rdataset, unsigned int options,
                                   dns_rdataset_t *newrdataset);
  umo_result_t (*deleterdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers);
  bool (*issecure)(dns_db_t *db);
  unsigned int (*nodecount)(dns_db_t *db);
  bool (*ispersistent)(dns_db_t *db);
  void (*overmem)(dns_db_t *db, bool overmem);
  void (*settask)(dns_db_t *db, umo_task_t *task);
  umo_result_t (*getoriginnode)(dns_db_t *db, dns_dbnode_t **nodep);
  void (*transfernode)(dns_db_t *db, dns_dbnode_t **sourcep, dns_dbnode_t **targetp);
  umo_result_t (*getnsec3parameters)(dns_db_t *db, dns_dbversion_t *version, uint8_t *hash,
                                     uint8_t *flags, uint16_t *iterations, unsigned char *salt,
                                     size_t *salt_length);
  umo_result_t (*findnsec3node)(dns_db_t *db, const dns_name_t *name, bool create,
                                dns_dbnode_t **nodep);
  umo_result_t (*setsigningtime)(dns_db_t *db, dns_rdataset_t *rdataset, umo_stdtime_t resign);
  umo_result_t (*getsigningtime)(dns_db_t *db, dns_rdataset_t *rdataset, dns_name_t *name);
  void (*resigned)(dns_db_t *db, dns_rdataset_t *rdataset, dns_dbversion_t *version);
  bool (*isdnssec)(dns_db_t *db);
  umo_result_t (*getsoaserial)(dns_db_t *db, dns_dbversion_t *version, uint32_t *serialp);
  // Optional (NULL: dns_db_currentversion2 closes the parked version and takes the
  // current one, as dns_db_currentversion does).
  void (*currentversion2)(dns_db_t *db, dns_dbversion_t **versionp, dns_dbversion_t **parkedp);
  // Optional hint (see dns_db_prefetch).
  uint32_t (*prefetch)(dns_db_t *db, const umo_region_t *names, unsigned int n, uint32_t which);
};

// The common head of every database object; implementations put it first.
struct dns_db {
  unsigned int magic;
  unsigned int impmagic;
  dns_dbmethods_t *methods;
  uint16_t attributes;
  dns_rdataclass_t rdclass;
  dns_name_t origin;  // owned by the implementation
  umo_mem_t *mctx;
};

// --- Implementations ----------------------------------------------------------------
// 18 when the name is taken. "rbt" is built in.
umo_result_t dns_db_register(const char *name, dns_dbcreatefunc_t create, void *driverarg,
                             umo_mem_t *mctx, dns_dbimplementation_t **dbimp);
void dns_db_unregister(dns_dbimplementation_t **dbimp);
// The implementation that "rbt" hands caches to (dns_dbtype_cache); the cache module
// installs it before creating its first cache database. Without one, creating an
// "rbt" cache gives 27.
void dns_db_setcacheimplementation(dns_dbcreatefunc_t create, void *driverarg);

// --- Life cycle ---------------------------------------------------------------------
// 23 for an unknown implementation name.
umo_result_t dns_db_create(umo_mem_t *mctx, const char *db_type, const dns_name_t *origin,
                           dns_dbtype_t type, dns_rdataclass_t rdclass, unsigned int argc,
                           char *argv[], dns_db_t **dbp);
void dns_db_attach(dns_db_t *source, dns_db_t **targetp);
void dns_db_detach(dns_db_t **dbp);

bool dns_db_iscache(dns_db_t *db);
bool dns_db_iszone(dns_db_t *db);
bool dns_db_isstub(dns_db_t *db);
// Signed zone: the apex DNSKEY RRset has signatures in the current version.
bool dns_db_issecure(dns_db_t *db);
// The apex carries a DNSKEY RRset (signed or not yet) in the current version.
bool dns_db_isdnssec(dns_db_t *db);
dns_name_t *dns_db_origin(dns_db_t *db);
dns_rdataclass_t dns_db_class(dns_db_t *db);
unsigned int dns_db_nodecount(dns_db_t *db);
bool dns_db_ispersistent(dns_db_t *db);
void dns_db_overmem(dns_db_t *db, bool overmem);
void dns_db_settask(dns_db_t *db, umo_task_t *task);

// --- Loading and dumping ------------------------------------------------------------
// beginload fills callbacks->add and add_private; every rdataset handed to add is
// merged into the load version, which endload commits.
umo_result_t dns_db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
umo_result_t dns_db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
// Master file into the database (text). Results as the loader's (0x10042 when an
// $INCLUDE was seen), or the first failure of endload.
umo_result_t dns_db_load(dns_db_t *db, const char *filename);
umo_result_t dns_db_load2(dns_db_t *db, const char *filename, dns_masterformat_t format);
umo_result_t dns_db_load3(dns_db_t *db, const char *filename, dns_masterformat_t format,
                          unsigned int options);
// A version (NULL: current) as a master file (text, default style).
umo_result_t dns_db_dump(dns_db_t *db, dns_dbversion_t *version, const char *filename);
umo_result_t dns_db_dump2(dns_db_t *db, dns_dbversion_t *version, const char *filename,
                          dns_masterformat_t format);

// --- Versions -----------------------------------------------------------------------
void dns_db_currentversion(dns_db_t *db, dns_dbversion_t **versionp);
// As dns_db_currentversion, for a caller that kept a version reference from an
// earlier call: *parkedp (may be NULL) is a reference to a version of this same
// database, taken by dns_db_currentversion or this call. When it is still the
// current version, the reference moves to *versionp (no attach, no close);
// otherwise it is closed and the current version taken as dns_db_currentversion
// does. *parkedp is NULL afterwards in every case. Never the parked version when a
// newer one was committed before the call: the current one is compared, not trusted.
void dns_db_currentversion2(dns_db_t *db, dns_dbversion_t **versionp,
                            dns_dbversion_t **parkedp);
// A hint that the names of `which` (bits of names[0..n), n <= 32, absolute wire
// names without compression) will soon be looked up in the current version: the
// database may start bringing what those finds read into the processor's cache.
// Returns the names at or below its origin (0 when it takes no hints). Changes
// nothing; callable inside a read-side section.
uint32_t dns_db_prefetch(dns_db_t *db, const umo_region_t *names, unsigned int n, uint32_t which);
// The writable version; while one is open a second caller waits until it is closed.
umo_result_t dns_db_newversion(dns_db_t *db, dns_dbversion_t **versionp);
void dns_db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
// Releases the caller's reference; for the open version, commit publishes it as the
// current version (atomically for readers), otherwise its changes are discarded.
void dns_db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit);

// --- Nodes --------------------------------------------------------------------------
// 23 when the name has no node and create is false.
umo_result_t dns_db_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                             dns_dbnode_t **nodep);
umo_result_t dns_db_findnodeext(dns_db_t *db, const dns_name_t *name, bool create,
                                dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                                dns_dbnode_t **nodep);
// Nodes of NSEC3 owner names live in a tree of their own.
umo_result_t dns_db_findnsec3node(dns_db_t *db, const dns_name_t *name, bool create,
                                  dns_dbnode_t **nodep);
void dns_db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
void dns_db_detachnode(dns_db_t *db, dns_dbnode_t **nodep);
// Moves the reference from *sourcep to *targetp (which must be NULL).
void dns_db_transfernode(dns_db_t *db, dns_dbnode_t **sourcep, dns_dbnode_t **targetp);
umo_result_t dns_db_expirenode(dns_db_t *db, dns_dbnode_t *node, umo_stdtime_t now);
void dns_db_printnode(dns_db_t *db, dns_dbnode_t *node, FILE *out);
umo_result_t dns_db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep);

// --- Finds --------------------------------------------------------------------------
// Outcomes (zone database):
//  0        the type at the name (type ANY: the node, no rdataset bound); when the
//           answer comes from a wildcard, foundname is the query name with
//           DNS_NAMEATTR_WILDCARD set and the node is the wildcard's
//  0x1001d  DNS_R_DELEGATION: the name is at or below a zone cut; foundname is the cut,
//           rdataset its NS set (DS, an "at parent" type, at the cut itself is
//           answered from this side)
//  0x1001e  DNS_R_GLUE: with GLUEOK, data below a cut (or at it)
//  0x1001f  DNS_R_DNAME: a DNAME above the name; foundname its owner, rdataset it
//  0x10020  DNS_R_CNAME: the name has a CNAME instead of the type
//  0x10022  DNS_R_ZONECUT: type ANY at a cut with GLUEOK
//  0x1005c  DNS_R_EMPTYNAME: the name exists but owns nothing (empty non-terminal)
//  0x1005d  DNS_R_EMPTYWILD: the matching wildcard is an empty non-terminal
//  0x30003  DNS_R_NXDOMAIN, 0x30008 DNS_R_NXRRSET: in a version signed with NSEC,
//           rdataset/sigrdataset hold the proof (the NSEC covering the name, with
//           foundname its owner, or the name's own NSEC); with NSEC3 nothing is
//           bound, and the caller looks the hashed name up with FORCENSEC3, which
//           answers 0 with the matching NSEC3 or NXDOMAIN with the covering one
//  23       the name is not at or below the database's origin
// Every rdataset passed must be disassociated; sigrdataset may be NULL.
umo_result_t dns_db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                         dns_rdatatype_t type, unsigned int options, umo_stdtime_t now,
                         dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset);
umo_result_t dns_db_findext(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                            dns_rdatatype_t type, unsigned int options, umo_stdtime_t now,
                            dns_dbnode_t **nodep, dns_name_t *foundname,
                            dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                            dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// The deepest zone cut (NS set) at or above name (NOEXACT: strictly above); 23 none.
umo_result_t dns_db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                                umo_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                                dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// The set (type, covers) at the node and, unless type is RRSIG, its signatures; 23.
umo_result_t dns_db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers,
                                 umo_stdtime_t now, dns_rdataset_t *rdataset,
                                 dns_rdataset_t *sigrdataset);
// Every set at the node in stored order (SOA first, each signature set right after
// the set it covers, otherwise by type).
umo_result_t dns_db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 umo_stdtime_t now, dns_rdatasetiter_t **iteratorp);

// --- Changes (the open version) -----------------------------------------------------
// 0x10019 when nothing changed (merge adding only records already present with the
// same TTL, or a replace by an identical set). Exact duplicates inside rdataset are
// stored once. A zone refuses a CNAME beside other data (0x10047). addedrdataset
// (may be NULL) is bound to the resulting set.
umo_result_t dns_db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                umo_stdtime_t now, dns_rdataset_t *rdataset,
                                unsigned int options, dns_rdataset_t *addedrdataset);
// Removes the records of rdataset from the set: 0x30008 when nothing is left (the set
// is deleted), 0x10019 when none of them was there.
umo_result_t dns_db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                     dns_rdataset_t *rdataset, unsigned int options,
                                     dns_rdataset_t *newrdataset);
// 0x10019 when there is no such set.
umo_result_t dns_db_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdatatype_t type, dns_rdatatype_t covers);

// --- Zone facts ---------------------------------------------------------------------
// The first apex NSEC3PARAM with flags 0 (salt: a 255-byte buffer); 23 when none.
umo_result_t dns_db_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version, uint8_t *hash,
                                       uint8_t *flags, uint16_t *iterations, unsigned char *salt,
                                       size_t *salt_length);
// The apex SOA's serial; 23 when the version has no SOA.
umo_result_t dns_db_getsoaserial(dns_db_t *db, dns_dbversion_t *version, uint32_t *serialp);
umo_result_t dns_db_setsigningtime(dns_db_t *db, dns_rdataset_t *rdataset,
                                   umo_stdtime_t resign);
umo_result_t dns_db_getsigningtime(dns_db_t *db, dns_rdataset_t *rdataset, dns_name_t *name);
void dns_db_resigned(dns_db_t *db, dns_rdataset_t *rdataset, dns_dbversion_t *version);

// --- Iteration ----------------------------------------------------------------------
umo_result_t dns_db_createiterator(dns_db_t *db, unsigned int options,
                                   dns_dbiterator_t **iteratorp);

// --- Support for implementations ----------------------------------------------------
// Lock-free readers: a thread brackets every read of shared structures with
// enter/exit (nesting allowed; cheap, no shared writes). Memory unlinked from those
// structures is handed to retire, and fn(arg1, arg2) runs only once every reader
// that could still see it has left. barrier waits for all readers present now and
// runs everything retired before it (never call it between enter and exit).
typedef void (*dns_rcu_func_t)(void *arg1, void *arg2);
void dns__rcu_retire(dns_rcu_func_t fn, void *arg1, void *arg2);
void dns__rcu_barrier(void);
// Runs what the calling thread retired that no reader can see any more; writers
// call it at points where they hold no lock of their own (callbacks may take any).
void dns__rcu_poll(void);

// The calling thread's part of the read-side sections, kept by db.cc: entry and
// exit are inline so that a section costs a few instructions where it is opened.
typedef struct dns__rcu_thread {
  std::atomic<uint64_t> *active;       // the slot's announced epoch; null until the thread
                                       // takes a slot (dns__rcu_takeslot)
  const std::atomic<uint64_t> *epoch;  // the global epoch, set with active
  unsigned int depth;                  // sections open on the thread
  unsigned int index;                  // the slot's number, set with active
} dns__rcu_thread_t;
extern thread_local constinit dns__rcu_thread_t dns__rcu_self;
void dns__rcu_takeslot(void);

// Seq_cst load: a reader that sees an epoch bumped after a retirement read the
// older one also sees the unlinking that preceded it (so announcing the newer
// epoch is safe). Release store: a scan that sees this announcement also sees
// that every read of the thread's previous sections is over. The fence orders the
// announcement before the section's reads (see min_active in db.cc).
inline void dns__rcu_enter(void) {
  dns__rcu_thread_t &t = dns__rcu_self;
  if (t.depth++ != 0) return;
  if (t.active == nullptr) dns__rcu_takeslot();
  uint64_t e = t.epoch->load(std::memory_order_seq_cst);
  t.active->store(e, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

inline void dns__rcu_exit(void) {
  dns__rcu_thread_t &t = dns__rcu_self;
  REQUIRE(t.depth > 0);
  if (--t.depth != 0) return;
  t.active->store(0, std::memory_order_release);
}

// A small stable number for the calling thread (for striped counters).
inline unsigned int dns__rcu_threadslot(void) {
  if (dns__rcu_self.active == nullptr) dns__rcu_takeslot();
  return dns__rcu_self.index;
}
// Waits until every reader present now has left (no callbacks run).
void dns__rcu_synchronize(void);
