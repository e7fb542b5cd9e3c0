// Built-in zones. Two database drivers answer from records they compute: the
// server's identity (version, host name, server id, the authors list), the apex of
// the automatic empty zones, and the DNS64 reverse zones, whose names below the
// apex map to CNAMEs into in-addr.arpa.
//
// The records are made whenever a node is asked for, from the server settings of
// that moment: a reload that changes the version text is seen by the next query,
// although the zone and its database are carried over. Nodes and record sets are
// small reference-counted snapshots, so an rdataset handed out keeps its data alive
// after the node and the database are gone. The databases are read-only: no
// versions to write, no iterators (dumps and transfers get 27).
#include <tarnd/builtin.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/error.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/util.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <tarnd/globals.h>
#include <tarnd/os.h>
#include <tarnd/server.h>

namespace {

// --- Driver records ------------------------------------------------------------------

struct LookupCtx;
// Adds a kind's own records to lookup->node once builtin_authority has put in the SOA and NS.
// Success without adding anything is a normal outcome; any other result makes make_apex drop the
// whole node, authority records included.
typedef umo_result_t (*apexfunc_t)(LookupCtx *lookup);

// One per zone: how its apex is filled and the SOA server and contact texts.
struct builtin_t {
  apexfunc_t do_lookup;
  char *server;
  char *contact;
  umo_mem_t *mctx;  // of an allocated record and its texts; NULL for the static ones
};

// Declared ahead of their bodies because the static records below take their addresses.
umo_result_t do_version_lookup(LookupCtx *lookup);
umo_result_t do_hostname_lookup(LookupCtx *lookup);
umo_result_t do_authors_lookup(LookupCtx *lookup);
umo_result_t do_id_lookup(LookupCtx *lookup);
umo_result_t do_empty_lookup(LookupCtx *lookup);
umo_result_t do_dns64_lookup(LookupCtx *lookup);

// The static records are shared by all databases of their kind and have no memory context. Their
// addresses also serve as identities: is_static and builtin_authority compare against them.
builtin_t version_builtin = {do_version_lookup, nullptr, nullptr, nullptr};
builtin_t hostname_builtin = {do_hostname_lookup, nullptr, nullptr, nullptr};
builtin_t authors_builtin = {do_authors_lookup, nullptr, nullptr, nullptr};
builtin_t id_builtin = {do_id_lookup, nullptr, nullptr, nullptr};
builtin_t empty_builtin = {do_empty_lookup, nullptr, nullptr, nullptr};
builtin_t dns64_builtin = {do_dns64_lookup, nullptr, nullptr, nullptr};

// Decides by address whether builtin_destroy may free a record. A new static record has to be
// listed here too, otherwise the last detach of its database would try to return static storage
// through a null context.
bool is_static(const builtin_t *b) {
  return b == &version_builtin || b == &hostname_builtin || b == &authors_builtin ||
         b == &id_builtin || b == &empty_builtin || b == &dns64_builtin;
}

// The list names the parts of the suite rather than people: the suite is the work of
// everyone who sent a change, and a list of names would always be out of date.
const char *const authors[] = {
    "Tarn is written by the people who send changes to it.",
    "tarnd: the authoritative, recursive and validating name server",
    "plumed: the same server as a lightweight resolver",
    "trawl, host and querist: the lookup tools",
    "zedit: dynamic update",
    "tarn-seal: the zone signer",
    "tarn-audit: the signed-zone verifier",
    "tarn-mint: the key generator",
    "tarn-clock: key timing",
    "tarn-hsmfetch: keys from a security module",
    "tarn-adopt and tarn-retire: key roll helpers",
    "tarn-parentrec and tarn-digest: records for the parent zone",
    "tarnctl: the control channel client",
    "tarnctl-setup and zedit-setup: key set-up",
    "tarn-vet: the configuration checker",
    "tarn-inspect and tarn-render: the zone checker and converter",
    "libumo: the base library",
    "libtarndns: the DNS library",
    "and everyone who reported a fault.",
};
// Adding or removing a line of the list stops the build until this count is changed with it.
static_assert(sizeof(authors) / sizeof(authors[0]) == 19);

// --- Snapshots: record sets and nodes -------------------------------------------------

constexpr dns_ttl_t kSoaTtl = 86400;
constexpr dns_ttl_t kNsTtl = 86400;
// Zero keeps resolvers from caching the texts, which may differ at the next lookup.
constexpr dns_ttl_t kTxtTtl = 0;
constexpr dns_ttl_t kCnameTtl = 600;

// All records of one type at a node. It is filled through node_add while its node is being built
// and not changed once the node has been handed out, so readers need no lock, just a reference.
struct RRSet {
  // The initial reference belongs to the node that lists the set; each rdataset bound to it adds
  // one.
  std::atomic<unsigned int> refs{1};
  dns_rdataclass_t rdclass = 0;
  dns_rdatatype_t type = 0;
  dns_ttl_t ttl = 0;
  // One element per record, holding its rdata in uncompressed wire form.
  std::vector<std::vector<unsigned char>> rdata;
};

// Relaxed order is enough because the caller already holds a reference, so the count cannot reach
// zero meanwhile.
void set_ref(RRSet *s) { s->refs.fetch_add(1, std::memory_order_relaxed); }
// The acquire-release decrement makes other threads' last uses of the set happen before the delete
// done by whoever drops the final reference.
void set_unref(RRSet *s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

constexpr unsigned kNodeMagic = UMO_MAGIC('B', 'i', 'N', 'd');

// One snapshot of a name. The first reference goes to whoever asked for the node. At an apex the
// sets stand in the order SOA, NS, then TXT if there is one; a DNS64 name has a single CNAME set
// or none.
struct Node {
  unsigned int magic = kNodeMagic;
  std::atomic<unsigned int> refs{1};
  std::vector<RRSet *> sets;
  ~Node() {
    // Drops just the node's own references: a set still bound to an rdataset lives on until that
    // is disassociated.
    for (RRSet *s : sets) set_unref(s);
  }
};

// Turns the opaque handle back into a Node. The null test has to come first, as the magic number
// is read through the pointer.
Node *node_of(dns_dbnode_t *n) {
  auto *node = reinterpret_cast<Node *>(n);
  REQUIRE(node != nullptr && node->magic == kNodeMagic);
  return node;
}
void node_unref(Node *n) {
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    n->magic = 0;
    delete n;
  }
}

// A linear search will do, since the nodes built here hold at most three sets. The first match is
// the only one, because node_add looks here before it makes a set.
RRSet *node_find(Node *n, dns_rdatatype_t type) {
  for (RRSet *s : n->sets)
    if (s->type == type) return s;
  return nullptr;
}

// Appends one record to the set of its type at the node (the set is made when new).
void node_add(Node *n, dns_rdataclass_t rdclass, dns_rdatatype_t type, dns_ttl_t ttl,
              const unsigned char *data, size_t len) {
  RRSet *s = node_find(n, type);
  if (s == nullptr) {
    // Class and TTL come from the first record of a type; those passed with later records of the
    // same type are ignored.
    s = new RRSet;
    s->rdclass = rdclass;
    s->type = type;
    s->ttl = ttl;
    n->sets.push_back(s);
  }
  // The bytes are copied, so callers can pass stack buffers and local vectors.
  s->rdata.emplace_back(data, data + len);
}

// --- Rdatasets over a record set ------------------------------------------------------
// private1 the set (counted), privateuint4 the position (1-based; 0 before first).

RRSet *rds_set(dns_rdataset_t *rds) { return static_cast<RRSet *>(rds->private1); }

// The pointer is cleared before the reference goes, and a null one is accepted, so a second call
// does nothing.
void rds_disassociate(dns_rdataset_t *rds) {
  RRSet *s = rds_set(rds);
  rds->private1 = nullptr;
  if (s != nullptr) set_unref(s);
}

// Puts the position on record 1, or leaves it at 0 and reports NOMORE for an empty set.
umo_result_t rds_first(dns_rdataset_t *rds) {
  RRSet *s = rds_set(rds);
  if (s->rdata.empty()) {
    rds->privateuint4 = 0;
    return UMO_R_NOMORE;
  }
  rds->privateuint4 = 1;
  return UMO_R_SUCCESS;
}

umo_result_t rds_next(dns_rdataset_t *rds) {
  RRSet *s = rds_set(rds);
  // Both a cursor that was never started and one on the last record end here. With 19 records,
  // position 18 moves to 19, and the next call resets to 0 and returns NOMORE; so does any further
  // call until rds_first.
  if (rds->privateuint4 == 0 || rds->privateuint4 >= s->rdata.size()) {
    rds->privateuint4 = 0;
    return UMO_R_NOMORE;
  }
  rds->privateuint4++;
  return UMO_R_SUCCESS;
}

void rds_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  RRSet *s = rds_set(rds);
  // Calling this before rds_first, or after NOMORE, stops the program: position 0 would index the
  // element before the first.
  REQUIRE(rds->privateuint4 >= 1 && rds->privateuint4 <= s->rdata.size());
  std::vector<unsigned char> &d = s->rdata[rds->privateuint4 - 1];
  umo_region_t r;
  // The region points into the set's own bytes, so it is good only while a reference to the set is
  // held.
  r.base = d.data();
  r.length = unsigned(d.size());
  dns_rdata_fromregion(rdata, s->rdclass, s->type, &r);
}

void rds_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  // The link records the target's own place in a list. The structure copy overwrites it with the
  // source's, so it is saved here and put back afterwards.
  auto link = target->link;
  *target = *source;
  target->link = link;
  // The clone starts before the first record wherever the source stands, and needs its own
  // rds_first.
  target->privateuint4 = 0;
  // The copied private1 is a second pointer to the set and has to be counted, as both rdatasets
  // will be disassociated.
  set_ref(rds_set(source));
}

unsigned int rds_count(dns_rdataset_t *rds) { return unsigned(rds_set(rds)->rdata.size()); }

// Initialised by position, so the order must follow the declaration of dns_rdatasetmethods_t. The
// null entries are operations these rdatasets do not provide.
dns_rdatasetmethods_t rds_methods = {
    rds_disassociate, rds_first, rds_next, rds_current, rds_clone, rds_count,
    nullptr,          nullptr,   nullptr,  nullptr,     nullptr,   nullptr,
    nullptr,          nullptr,   nullptr,  nullptr,
};

// Binds rds to the set and takes a reference for it. A null rds is accepted because callers of the
// find functions may not want the data.
void associate_rdataset(RRSet *s, dns_rdataset_t *rds) {
  if (rds == nullptr) return;
  // Binding over an rdataset in use would overwrite its private1 and lose the reference it holds.
  REQUIRE(DNS_RDATASET_VALID(rds) && !dns_rdataset_isassociated(rds));
  set_ref(s);
  rds->methods = &rds_methods;
  rds->rdclass = s->rdclass;
  rds->type = s->type;
  rds->covers = 0;
  rds->ttl = s->ttl;
  rds->trust = dns_trust_authanswer;
  rds->attributes = 0;
  rds->count = DNS_RDATASET_COUNT_UNDEFINED;
  rds->private1 = s;
  rds->private2 = nullptr;
  rds->privateuint4 = 0;
}

// --- The database ---------------------------------------------------------------------

constexpr unsigned kBuiltinDbMagic = UMO_MAGIC('B', 'i', 'D', 'B');

// common has to stay the first member: db_of and db_create convert between dns_db_t and BuiltinDB
// pointers by address. Apart from the count, db_create fills everything in and lookups only read
// it, so they need no lock.
struct BuiltinDB {
  dns_db_t common;
  std::atomic<unsigned int> refs{1};
  builtin_t *builtin = nullptr;
  bool dns64 = false;  // names below the apex are DNS64 reverse names
};

// Checks that the handle is a live database of this implementation before the cast; a database of
// another driver has a different impmagic.
BuiltinDB *db_of(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db) && db->impmagic == kBuiltinDbMagic);
  return reinterpret_cast<BuiltinDB *>(db);
}

// The one version of a read-only database.
unsigned char version_token;
// Only the address of the token counts. It is compared with the versions callers pass in, and its
// content is not read.
dns_dbversion_t *the_version() { return reinterpret_cast<dns_dbversion_t *>(&version_token); }

// What an apex function works with. The node stays the property of make_apex, so a failing
// function must not release it.
struct LookupCtx {
  BuiltinDB *db;
  Node *node;
};

// One TXT record of a single character-string: texts over 255 bytes are cut.
umo_result_t put_txt(LookupCtx *lookup, const char *text) {
  size_t len = strlen(text);
  if (len > 255) len = 255;
  unsigned char buf[256];
  // The length octet comes first, then the text without its NUL. A text of 300 bytes gives 255
  // here and a record of 256 bytes, which just fills buf.
  buf[0] = (unsigned char)len;
  memcpy(buf + 1, text, len);
  node_add(lookup->node, lookup->db->common.rdclass, dns_rdatatype_txt, kTxtTtl, buf, len + 1);
  return UMO_R_SUCCESS;
}

umo_result_t put_hostname(LookupCtx *lookup) {
  char buf[256];
  umo_result_t result = ns_os_gethostname(buf, sizeof(buf));
  // A failure here fails the whole apex, so even its SOA cannot be had while the host name is
  // unavailable.
  if (result != UMO_R_SUCCESS) return result;
  // Makes sure strlen in put_txt stops inside buf even if the name filled it completely.
  buf[sizeof(buf) - 1] = '\0';
  return put_txt(lookup, buf);
}

umo_result_t do_version_lookup(LookupCtx *lookup) {
  ns_server_t *server = ns_g_server;
  if (server != nullptr && server->version_set) {
    // Set but null means the text is suppressed: the apex then has its SOA and NS, and a TXT query
    // finds no such type.
    if (server->version == nullptr) return UMO_R_SUCCESS;
    return put_txt(lookup, server->version);
  }
  return put_txt(lookup, ns_g_version);
}

umo_result_t do_hostname_lookup(LookupCtx *lookup) {
  ns_server_t *server = ns_g_server;
  if (server != nullptr && server->hostname_set) {
    if (server->hostname == nullptr) return UMO_R_SUCCESS;
    return put_txt(lookup, server->hostname);
  }
  return put_hostname(lookup);
}

umo_result_t do_authors_lookup(LookupCtx *lookup) {
  ns_server_t *server = ns_g_server;
  // Any configured version, whether a text or none, also withholds the authors list.
  if (server != nullptr && server->version_set) return UMO_R_SUCCESS;
  for (const char *text : authors) {
    // Each call appends to the same TXT set, so the list is served as one set of 19 records.
    umo_result_t result = put_txt(lookup, text);
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

umo_result_t do_id_lookup(LookupCtx *lookup) {
  ns_server_t *server = ns_g_server;
  // The host name takes precedence over a configured server_id. With neither, the zone has no TXT
  // record.
  if (server != nullptr && server->server_usehostname) return put_hostname(lookup);
  if (server == nullptr || server->server_id == nullptr) return UMO_R_SUCCESS;
  return put_txt(lookup, server->server_id);
}

// These two kinds have nothing beyond the SOA and NS at the apex. DNS64 names below it are made by
// make_below.
umo_result_t do_empty_lookup(LookupCtx *) { return UMO_R_SUCCESS; }
umo_result_t do_dns64_lookup(LookupCtx *) { return UMO_R_SUCCESS; }

void put_u32(std::vector<unsigned char> *out, uint32_t v) {
  // Most significant byte first, as the wire wants it: 86400 is 0x00015180 and becomes 00 01 51
  // 80.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back((unsigned char)(v >> shift));
}

// Appends the full wire form of the name, without compression, as the sets hold complete rdata.
void put_name(std::vector<unsigned char> *out, const dns_name_t *name) {
  umo_region_t r;
  dns_name_toregion(name, &r);
  out->insert(out->end(), r.base, r.base + r.length);
}

// The SOA and the NS record of the apex. Server and contact are relative to the
// zone: "@" is the apex itself, "hostmaster" the mailbox below it.
umo_result_t builtin_authority(LookupCtx *lookup) {
  builtin_t *b = lookup->db->builtin;
  const char *server = b->server != nullptr ? b->server : "@";
  const char *contact = b->contact != nullptr ? b->contact : "hostmaster";
  // This is the shared static record, used when builtin_create could not copy the texts. An
  // allocated "empty" record has another address and keeps its own server and contact.
  if (b == &empty_builtin) server = contact = ".";
  const dns_name_t *origin = &lookup->db->common.origin;
  dns_fixedname_t sfixed, cfixed;
  dns_name_t *sname = dns_fixedname_init(&sfixed);
  dns_name_t *cname = dns_fixedname_init(&cfixed);
  // The origin completes texts without a final dot, while absolute ones such as "." stay as they
  // are. If either fails to parse, nothing has been added to the node yet.
  if (dns_name_fromstring2(sname, server, origin, 0, nullptr) != UMO_R_SUCCESS ||
      dns_name_fromstring2(cname, contact, origin, 0, nullptr) != UMO_R_SUCCESS)
    return UMO_R_FAILURE;
  dns_rdataclass_t rdclass = lookup->db->common.rdclass;
  std::vector<unsigned char> soa;
  put_name(&soa, sname);
  put_name(&soa, cname);
  // db_getsoaserial reports this same number as a constant; the two have to be changed together.
  put_u32(&soa, 0);       // serial
  put_u32(&soa, 28800);   // refresh
  put_u32(&soa, 7200);    // retry
  put_u32(&soa, 604800);  // expire
  put_u32(&soa, 86400);   // minimum
  node_add(lookup->node, rdclass, dns_rdatatype_soa, kSoaTtl, soa.data(), soa.size());
  std::vector<unsigned char> ns;
  // The NS record names the same server as the SOA.
  put_name(&ns, sname);
  node_add(lookup->node, rdclass, dns_rdatatype_ns, kNsTtl, ns.data(), ns.size());
  return UMO_R_SUCCESS;
}

// A fresh snapshot of the apex: authority records first, then the kind's own.
umo_result_t make_apex(BuiltinDB *bdb, Node **nodep) {
  // The new node starts with one reference, which passes to the caller on success and is dropped
  // here on failure, together with the sets added so far.
  LookupCtx lookup{bdb, new Node};
  umo_result_t result = builtin_authority(&lookup);
  if (result == UMO_R_SUCCESS) result = bdb->builtin->do_lookup(&lookup);
  if (result != UMO_R_SUCCESS) {
    node_unref(lookup.node);
    return result;
  }
  *nodep = lookup.node;
  return UMO_R_SUCCESS;
}

// The node of a name below the apex: 23 when it does not exist.
umo_result_t make_below(BuiltinDB *bdb, const dns_name_t *name, Node **nodep) {
  // The other zones consist of their apex alone.
  if (!bdb->dns64) return UMO_R_NOTFOUND;
  dns_fixedname_t tfixed;
  dns_name_t *target = dns_fixedname_init(&tfixed);
  bool hastarget = false;
  umo_result_t result = ns_builtin_dns64target(&bdb->common.origin, name, target, &hastarget);
  if (result != UMO_R_SUCCESS) return result;
  Node *node = new Node;
  // Without a target the node stays empty but still exists. That is how a partial reverse name is
  // told apart from a wrong one: db_find answers NXRRSET for it and not NXDOMAIN.
  if (hastarget) {
    umo_region_t r;
    dns_name_toregion(target, &r);
    node_add(node, bdb->common.rdclass, dns_rdatatype_cname, kCnameTtl, r.base, r.length);
  }
  *nodep = node;
  return UMO_R_SUCCESS;
}

// The node of name: 23 when it does not exist or lies outside the zone.
umo_result_t make_node(BuiltinDB *bdb, const dns_name_t *name, Node **nodep) {
  int order;
  unsigned int nlabels;
  dns_namereln_t reln = dns_name_fullcompare(name, &bdb->common.origin, &order, &nlabels);
  // The apex is computed anew on each call, so two nodes for the same name are separate objects
  // and may differ if the settings changed between them.
  if (reln == dns_namereln_equal) return make_apex(bdb, nodep);
  if (reln == dns_namereln_subdomain) return make_below(bdb, name, nodep);
  return UMO_R_NOTFOUND;
}

void db_attach(dns_db_t *source, dns_db_t **targetp) {
  BuiltinDB *bdb = db_of(source);
  bdb->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void builtin_destroy(builtin_t *b) {
  // Static records are shared and outlive any database. Null is accepted as well.
  if (b == nullptr || is_static(b)) return;
  // Taken out first because the last call below releases the block that holds b->mctx.
  umo_mem_t *mctx = b->mctx;
  if (b->server != nullptr) umo_mem_free(mctx, b->server);
  if (b->contact != nullptr) umo_mem_free(mctx, b->contact);
  // Comes last: it gives up the record's reference to the context that the two texts were
  // allocated from.
  umo_mem_putanddetach(&mctx, b, sizeof(*b));
}

void db_detach(dns_db_t **dbp) {
  BuiltinDB *bdb = db_of(*dbp);
  *dbp = nullptr;
  // Only the holder of the last reference goes on. Nodes and rdatasets have no pointer to the
  // database, so they stay usable after this.
  if (bdb->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Saved now because the member vanishes with the block released at the end.
  umo_mem_t *mctx = bdb->common.mctx;
  builtin_destroy(bdb->builtin);
  // Skips an origin that owns no memory, as when db_create failed to duplicate the name and cleans
  // up through here.
  if (dns_name_dynamic(&bdb->common.origin)) dns_name_free(&bdb->common.origin, mctx);
  bdb->common.magic = 0;
  bdb->common.impmagic = 0;
  // The object was built with placement new, so its destructor has to be called by hand before the
  // memory goes back.
  bdb->~BuiltinDB();
  umo_mem_putanddetach(&mctx, bdb, sizeof(BuiltinDB));
}

void db_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
  (void)db_of(db);
  *versionp = the_version();
}

void db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  (void)db_of(db);
  REQUIRE(source == the_version());
  *targetp = source;
}

void db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  (void)db_of(db);
  REQUIRE(*versionp == the_version());
  UMO_UNUSED(commit);
  *versionp = nullptr;
}

umo_result_t db_findnode(dns_db_t *db, const dns_name_t *name, bool create,
                         dns_dbnode_t **nodep) {
  // A missing name gives NOTFOUND even when the caller asked for it to be created.
  UMO_UNUSED(create);  // nothing can be added here
  Node *node = nullptr;
  umo_result_t result = make_node(db_of(db), name, &node);
  if (result != UMO_R_SUCCESS) return result;
  *nodep = reinterpret_cast<dns_dbnode_t *>(node);
  return UMO_R_SUCCESS;
}

umo_result_t db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                     dns_rdatatype_t type, unsigned int options, umo_stdtime_t now,
                     dns_dbnode_t **nodep, dns_name_t *foundname,
                     dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                     dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  UMO_UNUSED(options);
  UMO_UNUSED(now);
  UMO_UNUSED(methods);
  UMO_UNUSED(clientinfo);
  UMO_UNUSED(sigrdataset);  // nothing here is signed
  REQUIRE(version == nullptr || version == the_version());
  BuiltinDB *bdb = db_of(db);
  int order;
  unsigned int nlabels;
  dns_namereln_t reln = dns_name_fullcompare(name, &bdb->common.origin, &order, &nlabels);
  // Tested before make_node, which also returns NOTFOUND for names outside the zone. Without this,
  // the mapping to NXDOMAIN below would deny names the zone has no say over.
  if (reln != dns_namereln_equal && reln != dns_namereln_subdomain) return UMO_R_NOTFOUND;
  Node *node = nullptr;
  umo_result_t result = make_node(bdb, name, &node);
  if (result == UMO_R_NOTFOUND) return DNS_R_NXDOMAIN;
  if (result != UMO_R_SUCCESS) return result;
  if (foundname != nullptr) {
    result = dns_name_copy(name, foundname, nullptr);
    if (result != UMO_R_SUCCESS) {
      // The caller gets no node on failure, so the snapshot is dropped here.
      node_unref(node);
      return result;
    }
  }
  if (type == dns_rdatatype_any) {
    // No single set fits ANY, so rdataset stays unbound and the caller walks the node's sets, for
    // instance through db_allrdatasets.
    result = UMO_R_SUCCESS;
  } else if (RRSet *s = node_find(node, type); s != nullptr) {
    // The exact type is tried before CNAME, so a query for the CNAME itself succeeds as ordinary
    // data.
    associate_rdataset(s, rdataset);
    result = UMO_R_SUCCESS;
  } else if (RRSet *c = node_find(node, dns_rdatatype_cname); c != nullptr) {
    // At a complete DNS64 name a PTR query ends up here: the CNAME is bound and the result tells
    // the caller to follow it.
    associate_rdataset(c, rdataset);
    result = DNS_R_CNAME;
  } else {
    // The name exists but lacks the type, for example TXT at the apex of an empty zone.
    result = DNS_R_NXRRSET;
  }
  // The snapshot's one reference goes to the caller or is dropped. In the second case a bound
  // rdataset stays valid, since it holds its own reference to the set.
  if (nodep != nullptr)
    *nodep = reinterpret_cast<dns_dbnode_t *>(node);
  else
    node_unref(node);
  return result;
}

void db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  (void)db_of(db);
  node_of(source)->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void db_detachnode(dns_db_t *db, dns_dbnode_t **targetp) {
  (void)db_of(db);
  Node *node = node_of(*targetp);
  *targetp = nullptr;
  node_unref(node);
}

umo_result_t db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                             dns_rdatatype_t type, dns_rdatatype_t covers, umo_stdtime_t now,
                             dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  (void)db_of(db);
  UMO_UNUSED(now);
  UMO_UNUSED(sigrdataset);
  REQUIRE(version == nullptr || version == the_version());
  // No signatures exist here, and covers only has a meaning for signature sets.
  if (type == dns_rdatatype_rrsig || covers != 0) return UMO_R_NOTFOUND;
  RRSet *s = node_find(node_of(node), type);
  if (s == nullptr) return UMO_R_NOTFOUND;
  associate_rdataset(s, rdataset);
  return UMO_R_SUCCESS;
}

// --- Iterating the sets of a node -----------------------------------------------------

struct SetIter {
  dns_rdatasetiter_t common;
  size_t pos;
};

void it_destroy(dns_rdatasetiter_t **iteratorp) {
  auto *it = reinterpret_cast<SetIter *>(*iteratorp);
  *iteratorp = nullptr;
  // Copied out because the iterator is deleted before the database is released. The node goes
  // first, as db_detachnode still needs a valid database.
  dns_db_t *db = it->common.db;
  db_detachnode(db, &it->common.node);
  it->common.magic = 0;
  delete it;
  db_detach(&db);
}

umo_result_t it_first(dns_rdatasetiter_t *iterator) {
  auto *it = reinterpret_cast<SetIter *>(iterator);
  it->pos = 0;
  // An empty node, such as a partial DNS64 name, has nothing to visit.
  return node_of(it->common.node)->sets.empty() ? UMO_R_NOMORE : UMO_R_SUCCESS;
}

umo_result_t it_next(dns_rdatasetiter_t *iterator) {
  auto *it = reinterpret_cast<SetIter *>(iterator);
  Node *node = node_of(it->common.node);
  // At the end the position stays equal to the size, so repeated calls keep returning NOMORE.
  if (it->pos >= node->sets.size()) return UMO_R_NOMORE;
  it->pos++;
  return it->pos < node->sets.size() ? UMO_R_SUCCESS : UMO_R_NOMORE;
}

void it_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset) {
  auto *it = reinterpret_cast<SetIter *>(iterator);
  Node *node = node_of(it->common.node);
  // Holds only after it_first or it_next returned success.
  REQUIRE(it->pos < node->sets.size());
  associate_rdataset(node->sets[it->pos], rdataset);
}

dns_rdatasetitermethods_t it_methods = {it_destroy, it_first, it_next, it_current};

umo_result_t db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                             umo_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
  REQUIRE(version == nullptr || version == the_version());
  auto *it = new SetIter;
  it->common.magic = DNS_RDATASETITER_MAGIC;
  it->common.methods = &it_methods;
  // Cleared before attaching, because new SetIter leaves the members of this plain structure
  // unset.
  it->common.db = nullptr;
  db_attach(db, &it->common.db);
  it->common.node = nullptr;
  db_attachnode(db, node, &it->common.node);
  it->common.version = the_version();
  it->common.now = now;
  it->pos = 0;
  *iteratorp = &it->common;
  return UMO_R_SUCCESS;
}

bool db_issecure(dns_db_t *) { return false; }
// A fixed figure: names computed below a DNS64 apex are not counted.
unsigned int db_nodecount(dns_db_t *) { return 1; }
// The data needs no file: the zone installs the database as it is.
bool db_ispersistent(dns_db_t *) { return true; }

umo_result_t db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  Node *node = nullptr;
  // Gives a new snapshot with one reference, the same as db_findnode for the origin; the caller
  // has to detach it.
  umo_result_t result = make_apex(db_of(db), &node);
  if (result != UMO_R_SUCCESS) return result;
  *nodep = reinterpret_cast<dns_dbnode_t *>(node);
  return UMO_R_SUCCESS;
}

umo_result_t db_getsoaserial(dns_db_t *db, dns_dbversion_t *, uint32_t *serialp) {
  (void)db_of(db);
  *serialp = 0;
  return UMO_R_SUCCESS;
}

// The null entries are the operations that load, change, sign or iterate a database, none of which
// this driver has.
dns_dbmethods_t db_methods = {
    .attach = db_attach,
    .detach = db_detach,
    .beginload = nullptr,
    .endload = nullptr,
    .currentversion = db_currentversion,
    .newversion = nullptr,
    .attachversion = db_attachversion,
    .closeversion = db_closeversion,
    .findnode = db_findnode,
    .find = db_find,
    .findzonecut = nullptr,
    .attachnode = db_attachnode,
    .detachnode = db_detachnode,
    .expirenode = nullptr,
    .printnode = nullptr,
    .createiterator = nullptr,
    .findrdataset = db_findrdataset,
    .allrdatasets = db_allrdatasets,
    .addrdataset = nullptr,
    .subtractrdataset = nullptr,
    .deleterdataset = nullptr,
    .issecure = db_issecure,
    .nodecount = db_nodecount,
    .ispersistent = db_ispersistent,
    .overmem = nullptr,
    .settask = nullptr,
    .getoriginnode = db_getoriginnode,
    .transfernode = nullptr,
    .getnsec3parameters = nullptr,
    .findnsec3node = nullptr,
    .setsigningtime = nullptr,
    .getsigningtime = nullptr,
    .resigned = nullptr,
    .isdnssec = nullptr,
    .getsoaserial = db_getsoaserial,
};

// --- Creation -------------------------------------------------------------------------

// The driver record of a kind: DNS_R_SYNTAX for a wrong argument count, 27 for an
// unknown kind. "empty" and "dns64" get records of their own with copies of the
// server and contact texts.
umo_result_t builtin_create(unsigned int argc, char *argv[], builtin_t **bp) {
  if (argc < 1) return DNS_R_SYNTAX;
  const char *kind = argv[0];
  bool needs3 = strcmp(kind, "empty") == 0 || strcmp(kind, "dns64") == 0;
  // The count is checked before the kind is known. "empty" needs kind, server and contact; an
  // unknown kind with one argument passes here and is refused below, but with three it is a syntax
  // error.
  if (needs3 ? argc != 3 : argc != 1) return DNS_R_SYNTAX;
  if (strcmp(kind, "version") == 0) {
    *bp = &version_builtin;
  } else if (strcmp(kind, "hostname") == 0) {
    *bp = &hostname_builtin;
  } else if (strcmp(kind, "authors") == 0) {
    *bp = &authors_builtin;
  } else if (strcmp(kind, "id") == 0) {
    *bp = &id_builtin;
  } else if (needs3) {
    builtin_t *proto = strcmp(kind, "empty") == 0 ? &empty_builtin : &dns64_builtin;
    umo_mem_t *mctx = ns_g_mctx;
    // With no context to copy the texts into, the shared static record of the kind serves, and
    // builtin_authority uses its default names.
    if (mctx == nullptr) {
      *bp = proto;
      return UMO_R_SUCCESS;
    }
    auto *b = static_cast<builtin_t *>(umo_mem_get(mctx, sizeof(builtin_t)));
    char *server = umo_mem_strdup(mctx, argv[1]);
    char *contact = umo_mem_strdup(mctx, argv[2]);
    // If any of the three allocations failed, those that succeeded are given back and the static
    // record takes over, so the zone still loads.
    if (b == nullptr || server == nullptr || contact == nullptr) {
      if (b != nullptr) umo_mem_put(mctx, b, sizeof(builtin_t));
      if (server != nullptr) umo_mem_free(mctx, server);
      if (contact != nullptr) umo_mem_free(mctx, contact);
      *bp = proto;
      return UMO_R_SUCCESS;
    }
    b->do_lookup = proto->do_lookup;
    b->server = server;
    b->contact = contact;
    // The block is raw memory. The record takes its own reference so that builtin_destroy can free
    // it whenever the last database goes.
    b->mctx = nullptr;
    umo_mem_attach(mctx, &b->mctx);
    *bp = b;
  } else {
    return UMO_R_NOTIMPLEMENTED;
  }
  return UMO_R_SUCCESS;
}

// Just the addresses of these two flags matter; their values are never read.
bool builtin_driverflag;  // driverarg of "_builtin"
bool dns64_driverflag;    // driverarg of "_dns64"

umo_result_t db_create(umo_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                       dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                       void *driverarg, dns_db_t **dbp) {
  if (type != dns_dbtype_zone) return UMO_R_NOTIMPLEMENTED;
  builtin_t *b = nullptr;
  umo_result_t result = builtin_create(argc, argv, &b);
  if (result != UMO_R_SUCCESS) return result;
  void *mem = umo_mem_get(mctx, sizeof(BuiltinDB));
  if (mem == nullptr) {
    // b may be an allocated record that no database owns yet.
    builtin_destroy(b);
    return UMO_R_NOMEMORY;
  }
  auto *bdb = new (mem) BuiltinDB;
  bdb->builtin = b;
  // The driver name under which the zone was set up decides this, not the kind in argv[0], which
  // only selects the record.
  bdb->dns64 = driverarg == &dns64_driverflag;
  // Everything db_detach relies on is set before the next step that can fail.
  bdb->common.magic = DNS_DB_MAGIC;
  bdb->common.impmagic = kBuiltinDbMagic;
  bdb->common.methods = &db_methods;
  bdb->common.attributes = 0;
  bdb->common.rdclass = rdclass;
  bdb->common.mctx = nullptr;
  umo_mem_attach(mctx, &bdb->common.mctx);
  dns_name_init(&bdb->common.origin, nullptr);
  result = dns_name_dupwithoffsets(origin, mctx, &bdb->common.origin);
  if (result != UMO_R_SUCCESS) {
    dns_db_t *db = &bdb->common;
    // Releases the record, the context reference and the block in one go, as for a finished
    // database.
    db_detach(&db);
    return result;
  }
  *dbp = &bdb->common;
  return UMO_R_SUCCESS;
}

dns_dbimplementation_t *builtin_impl = nullptr;
dns_dbimplementation_t *dns64_impl = nullptr;

// --- DNS64 reverse names --------------------------------------------------------------

int hexvalue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Maps a reverse name under a DNS64 prefix to the in-addr.arpa name of the embedded IPv4 address.
// NOTFOUND means the name cannot exist; success with hastarget false means it is a partial name
// above complete ones.
umo_result_t ns_builtin_dns64target(const dns_name_t *zone, const dns_name_t *owner,
                                    dns_name_t *target, bool *hastarget) {
  REQUIRE(dns_name_issubdomain(owner, zone));
  *hastarget = false;
  unsigned int zlen = zone->length;
  unsigned int nlen = owner->length - zone->length;  // the owner relative to the zone
  unsigned int nlabels = dns_name_countlabels(owner) - dns_name_countlabels(zone);
  // "ip6.arpa." takes 10 octets on the wire, and 32 one-digit labels of 2 octets each bring a
  // complete name to 74. An odd remainder cannot consist of such labels.
  if (nlen + zlen > 74 || zlen < 10 || (nlen % 2) != 0) return UMO_R_NOTFOUND;

  // Each label one hex digit; the first label is the least significant nibble.
  unsigned char v[16] = {0};
  // v holds the address backwards, v[0] being the lowest byte present. With an odd number of
  // digits the lowest byte has only its high half, so filling starts there.
  unsigned int i = (nlen % 4) == 2 ? 1 : 0;
  for (unsigned int l = 0; l < nlabels; l++) {
    umo_region_t label;
    dns_name_getlabel(owner, l, &label);
    // A length octet of 1 followed by one character; longer labels are refused even if they are
    // hex digits.
    if (label.length != 2 || label.base[0] != 1) return UMO_R_NOTFOUND;
    int d = hexvalue(label.base[1]);
    if (d < 0) return UMO_R_NOTFOUND;
    // The earlier digit moves to the low half and the new one takes the high half. Labels "1" then
    // "c" give 0x10 first and then 0xc1.
    v[i / 2] = (unsigned char)((d << 4) | (v[i / 2] >> 4));
    i++;
  }

  // Where the IPv4 address lies and which byte (bits 64-71) must be zero.
  int zerobyte = -1;
  unsigned int first;
  // Index in v of the highest byte below the zone. For 48 octets, that is 24 digits, it is 11; for
  // 2 octets, a single digit, it is 0.
  int upper = nlen == 0 ? -1 : int((nlen - 1) / 4);
  // The zone's wire length gives the prefix length: 10 octets plus 2 for each 4 bits, so /32 is 10
  // + 16 = 26. Other lengths are not DNS64 prefixes.
  switch (zlen) {
    case 26:  // /32
      // Four address bytes fill the 16 octets up to bit 64, so the zero byte is only present in
      // longer names. For a complete name upper is 11 and the byte is v[7], which is bits 64-71.
      if (nlen > 16) zerobyte = upper - 4;
      first = 8;
      break;
    case 30:  // /40
      if (nlen > 12) zerobyte = upper - 3;
      first = 6;
      break;
    case 34:  // /48
      if (nlen > 8) zerobyte = upper - 2;
      first = 5;
      break;
    case 38:  // /56
      if (nlen > 4) zerobyte = upper - 1;
      first = 4;
      break;
    case 42:  // /64
      // The zero byte follows the prefix directly, so it is checked as soon as there is any label;
      // at the apex upper is -1 and the check is skipped.
      zerobyte = upper;
      first = 3;
      break;
    case 58:  // /96
      // The address is the last four bytes, and bits 64-71 belong to the zone name itself, so
      // there is nothing to check.
      first = 0;
      break;
    default:
      return UMO_R_NOTFOUND;
  }
  // A half-filled byte is tested too: its missing low half is still 0 in v, so only the digit that
  // is present counts.
  if (zerobyte >= 0 && zerobyte < 16 && v[zerobyte] != 0) return UMO_R_NOTFOUND;
  if (nlen + zlen != 74) return UMO_R_SUCCESS;  // a partial address: no data

  std::string text;
  unsigned int idx = first;
  // v is already lowest byte first, which is the order in-addr.arpa uses. For /96, v[0] = 1 and
  // v[1] = 2 start the text with "1.2."; for /48 the indexes used are 5, 6, 8 and 9.
  for (int n = 0; n < 4; n++, idx++) {
    if (idx == 7) idx++;  // the u octet lies between the halves of the address
    text += std::to_string(unsigned(v[idx]));
    text += '.';
  }
  text += "in-addr.arpa.";
  umo_result_t result = dns_name_fromstring(target, text.c_str(), 0, nullptr);
  if (result != UMO_R_SUCCESS) return result;
  *hastarget = true;
  return UMO_R_SUCCESS;
}

umo_result_t ns_builtin_init(void) {
  // Both drivers share db_create and differ in the flag address passed as driverarg. A failed
  // registration ends the program, so callers see only success.
  umo_result_t result =
      dns_db_register("_builtin", db_create, &builtin_driverflag, ns_g_mctx, &builtin_impl);
  RUNTIME_CHECK(result == UMO_R_SUCCESS);
  result = dns_db_register("_dns64", db_create, &dns64_driverflag, ns_g_mctx, &dns64_impl);
  RUNTIME_CHECK(result == UMO_R_SUCCESS);
  return UMO_R_SUCCESS;
}

void ns_builtin_deinit(void) {
  // The null tests let this run when a driver was not registered.
  if (builtin_impl != nullptr) dns_db_unregister(&builtin_impl);
  if (dns64_impl != nullptr) dns_db_unregister(&dns64_impl);
}
