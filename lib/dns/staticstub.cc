// Static-stub databases. The records are assembled in rdata lists that live on
// this call's stack, written into one new version of a fresh stub database and
// committed only when every set went in, so a zone is never given a database
// with half a delegation in it.
#include <dns/staticstub.h>

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <umo/assertions.h>
#include <umo/region.h>
#include <umo/result.h>
#include <umo/sockaddr.h>

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>

namespace {

// One record with its own copy of the data bytes; the vector never reallocates
// after the lists are linked (its size is reserved up front).
struct record {
  // Linked into an rdata list by address, so a record must not move once it has been added.
  dns_rdata_t rdata = DNS_RDATA_INIT;
  std::vector<unsigned char> bytes;
};

void add_record(std::vector<record> &records, dns_rdatalist_t *list, const unsigned char *data,
                size_t len) {
  // Growing the vector would move the records and break the list links, so running out of reserved
  // room is a fatal error and not a reason to reallocate.
  INSIST(records.size() < records.capacity());
  record &r = records.emplace_back();
  r.bytes.assign(data, data + len);
  // The region covers the record's own copy, so the caller's data need not outlive this call.
  umo_region_t region = {r.bytes.data(), static_cast<unsigned int>(r.bytes.size())};
  dns_rdata_init(&r.rdata);
  dns_rdata_fromregion(&r.rdata, list->rdclass, list->type, &region);
  UMO_LIST_APPEND(list->rdata, &r.rdata, link);
}

// An NS record's data is just the target name in wire form, so the name's bytes can be used
// unchanged.
void add_name(std::vector<record> &records, dns_rdatalist_t *ns, const dns_name_t *name) {
  umo_region_t region;
  dns_name_toregion(name, &region);
  add_record(records, ns, region.base, region.length);
}

// Type and class must be set before add_record(), which takes both from the list.
void init_list(dns_rdatalist_t *list, dns_rdatatype_t type, dns_rdataclass_t rdclass) {
  dns_rdatalist_init(list);
  list->type = type;
  list->rdclass = rdclass;
  list->ttl = DNS_STATICSTUB_TTL;
}

umo_result_t add_set(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                     dns_rdatalist_t *list) {
  // With only IPv4 servers, for instance, the AAAA list is empty; it is skipped and no empty set
  // is written.
  if (UMO_LIST_EMPTY(list->rdata)) return UMO_R_SUCCESS;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  umo_result_t result = dns_rdatalist_tordataset(list, &rdataset);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_db_addrdataset(db, node, version, 0, &rdataset, 0, nullptr);
  // Done whether or not the add worked, since the rdataset refers to a list on the caller's stack.
  dns_rdataset_disassociate(&rdataset);
  return result;
}

}  // namespace

// On success the caller owns the new database in *dbp; on each failure *dbp stays null. Arguments
// are checked and all records built before the database exists, so the early returns have nothing
// to clean up.
umo_result_t dns_staticstub_createdb(umo_mem_t *mctx, const char *db_type,
                                     const dns_name_t *origin, dns_rdataclass_t rdclass,
                                     const umo_sockaddr_t *addrs, unsigned int naddrs,
                                     const dns_name_t *const *names, unsigned int nnames,
                                     dns_db_t **dbp) {
  REQUIRE(mctx != nullptr && db_type != nullptr && origin != nullptr);
  REQUIRE(naddrs == 0 || addrs != nullptr);
  REQUIRE(nnames == 0 || names != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);

  if (naddrs == 0 && nnames == 0) return UMO_R_FAILURE;
  // A server name at or below the origin is refused: finding its address would need the very
  // delegation being built. Such servers have to be given by address.
  for (unsigned int i = 0; i < nnames; i++)
    if (dns_name_issubdomain(names[i], origin)) return UMO_R_FAILURE;

  dns_rdatalist_t ns, a, aaaa;
  init_list(&ns, dns_rdatatype_ns, rdclass);
  init_list(&a, dns_rdatatype_a, rdclass);
  init_list(&aaaa, dns_rdatatype_aaaa, rdclass);
  std::vector<record> records;
  // One record for each address and name, plus one for the NS record naming the origin. Two
  // addresses and one name reserve 4 and use all 4: two addresses, the origin NS and the named NS.
  records.reserve(static_cast<size_t>(naddrs) + nnames + 1);

  for (unsigned int i = 0; i < naddrs; i++) {
    const umo_sockaddr_t *sa = &addrs[i];
    if (sa->type.sa.sa_family == AF_INET) {
      // The address is already in network byte order, as rdata needs it. Only the address bytes
      // are kept; a port or an IPv6 scope in the socket address is not stored.
      add_record(records, &a,
                 reinterpret_cast<const unsigned char *>(&sa->type.sin.sin_addr), 4);
    } else if (sa->type.sa.sa_family == AF_INET6) {
      add_record(records, &aaaa,
                 reinterpret_cast<const unsigned char *>(&sa->type.sin6.sin6_addr), 16);
    } else {
      return UMO_R_FAMILYNOSUPPORT;
    }
  }
  // The addresses belong to a server named like the zone itself.
  if (naddrs > 0) add_name(records, &ns, origin);
  for (unsigned int i = 0; i < nnames; i++) add_name(records, &ns, names[i]);

  dns_db_t *db = nullptr;
  umo_result_t result = dns_db_create(mctx, db_type, origin, dns_dbtype_stub, rdclass, 0,
                                      nullptr, &db);
  if (result != UMO_R_SUCCESS) return result;

  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *apex = nullptr;
  result = dns_db_newversion(db, &version);
  // Each step runs only if those before it succeeded, so the first error reaches the cleanup below
  // unchanged.
  if (result == UMO_R_SUCCESS) result = dns_db_findnode(db, origin, false, &apex);
  if (result == UMO_R_SUCCESS) result = add_set(db, apex, version, &ns);
  if (result == UMO_R_SUCCESS) result = add_set(db, apex, version, &a);
  if (result == UMO_R_SUCCESS) result = add_set(db, apex, version, &aaaa);
  // The node and version may be null after an early failure, hence the tests. Both are given back
  // before the database can be detached.
  if (apex != nullptr) dns_db_detachnode(db, &apex);
  if (version != nullptr) dns_db_closeversion(db, &version, result == UMO_R_SUCCESS);
  if (result != UMO_R_SUCCESS) {
    dns_db_detach(&db);
    return result;
  }
  *dbp = db;
  return UMO_R_SUCCESS;
}
