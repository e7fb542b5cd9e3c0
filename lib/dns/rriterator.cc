// Every record of a database version, one by one (outgoing transfers): a node
// iterator, an rdataset iterator on the node, and the rdataset's own cursor.
// Nodes that own nothing in the version are passed over.
#include <dns/rriterator.h>

#include <umo/assertions.h>

#include <dns/result.h>

namespace {

// Loads the node at the database iterator's position and its first rdataset;
// moves on over empty nodes.
umo_result_t load_node(dns_rriterator_t *it, umo_result_t r) {
  // r is the result of the caller's move of the database iterator, so first and next share this
  // loop. If that move failed, the loop is not entered and the old node and rdataset iterator stay
  // held until a later load or destroy.
  for (; r == UMO_R_SUCCESS; r = dns_dbiterator_next(it->dbit)) {
    if (it->rdatasetit != nullptr) dns_rdatasetiter_destroy(&it->rdatasetit);
    if (it->node != nullptr) dns_db_detachnode(it->db, &it->node);
    r = dns_dbiterator_current(it->dbit, &it->node, dns_fixedname_name(&it->fixedname));
    // DNS_R_NEWORIGIN still comes with a usable node and name, so it does not end the walk.
    if (r != UMO_R_SUCCESS && r != DNS_R_NEWORIGIN) return r;
    r = dns_db_allrdatasets(it->db, it->node, it->ver, it->now, &it->rdatasetit);
    if (r != UMO_R_SUCCESS) return r;
    for (r = dns_rdatasetiter_first(it->rdatasetit); r == UMO_R_SUCCESS;
         r = dns_rdatasetiter_next(it->rdatasetit)) {
      dns_rdatasetiter_current(it->rdatasetit, &it->rdataset);
      if (!dns_rdataset_isassociated(&it->rdataset)) continue;
      r = dns_rdataset_first(&it->rdataset);
      // Returns with the rdataset associated and its cursor on the first record; the caller
      // fetches the rdata.
      if (r == UMO_R_SUCCESS) return r;
      dns_rdataset_disassociate(&it->rdataset);
    }
    // NOMORE means that this node had nothing to offer, and the loop goes on to the next. Another
    // result is a real error and ends the search.
    if (r != UMO_R_NOMORE) return r;
  }
  return r;
}

// Needed before the rdataset is filled again, because it must not be associated at that point. The
// rdata is reset with it, as it describes a record of that set.
void clear_position(dns_rriterator_t *it) {
  if (dns_rdataset_isassociated(&it->rdataset)) dns_rdataset_disassociate(&it->rdataset);
  dns_rdata_reset(&it->rdata);
}

}  // namespace

umo_result_t dns_rriterator_init(dns_rriterator_t *it, dns_db_t *db, dns_dbversion_t *ver,
                                 umo_stdtime_t now) {
  REQUIRE(it != nullptr && DNS_DB_VALID(db));
  it->magic = DNS_RRITERATOR_MAGIC;
  // The pointer is stored without attaching, so the caller keeps the database alive until the
  // iterator is destroyed.
  it->db = db;
  it->dbit = nullptr;
  it->ver = nullptr;
  // Either branch leaves the iterator with its own hold on a version, so records come from one
  // version throughout the walk, and destroy has one to close.
  if (ver == nullptr)
    dns_db_currentversion(db, &it->ver);
  else
    dns_db_attachversion(db, ver, &it->ver);
  it->now = now;
  it->node = nullptr;
  dns_fixedname_init(&it->fixedname);
  it->rdatasetit = nullptr;
  dns_rdataset_init(&it->rdataset);
  dns_rdata_init(&it->rdata);
  it->result = dns_db_createiterator(db, 0, &it->dbit);
  if (it->result != UMO_R_SUCCESS) {
    dns_db_closeversion(db, &it->ver, false);
    // After a failed init nothing is held and the iterator is invalid; it must not be passed to
    // destroy.
    it->magic = 0;
  }
  return it->result;
}

umo_result_t dns_rriterator_first(dns_rriterator_t *it) {
  REQUIRE(DNS_RRITERATOR_VALID(it));
  clear_position(it);
  it->result = load_node(it, dns_dbiterator_first(it->dbit));
  if (it->result == UMO_R_SUCCESS) dns_rdataset_current(&it->rdataset, &it->rdata);
  return it->result;
}

// Moves to the next rdataset (of this node or a later one).
umo_result_t dns_rriterator_nextrrset(dns_rriterator_t *it) {
  REQUIRE(DNS_RRITERATOR_VALID(it));
  // The end and errors are sticky: further calls return the same result until first() restarts the
  // walk.
  if (it->result != UMO_R_SUCCESS) return it->result;
  clear_position(it);
  umo_result_t r;
  for (r = dns_rdatasetiter_next(it->rdatasetit); r == UMO_R_SUCCESS;
       r = dns_rdatasetiter_next(it->rdatasetit)) {
    dns_rdatasetiter_current(it->rdatasetit, &it->rdataset);
    if (!dns_rdataset_isassociated(&it->rdataset)) continue;
    r = dns_rdataset_first(&it->rdataset);
    if (r == UMO_R_SUCCESS) break;
    dns_rdataset_disassociate(&it->rdataset);
  }
  // This node is used up, so the walk goes on at the next node that has records.
  if (r == UMO_R_NOMORE) r = load_node(it, dns_dbiterator_next(it->dbit));
  it->result = r;
  if (r == UMO_R_SUCCESS) dns_rdataset_current(&it->rdataset, &it->rdata);
  return r;
}

umo_result_t dns_rriterator_next(dns_rriterator_t *it) {
  REQUIRE(DNS_RRITERATOR_VALID(it));
  if (it->result != UMO_R_SUCCESS) return it->result;
  // The rdata must be reset before dns_rdataset_current() can fill it again.
  dns_rdata_reset(&it->rdata);
  umo_result_t r = dns_rdataset_next(&it->rdataset);
  if (r == UMO_R_SUCCESS) {
    dns_rdataset_current(&it->rdataset, &it->rdata);
    return r;
  }
  if (r != UMO_R_NOMORE) return it->result = r;
  return dns_rriterator_nextrrset(it);
}

// The pointers lead into the iterator itself and hold only until it is moved or destroyed. Null
// skips an output.
void dns_rriterator_current(dns_rriterator_t *it, dns_name_t **name, uint32_t *ttl,
                            dns_rdataset_t **rdataset, dns_rdata_t **rdata) {
  REQUIRE(DNS_RRITERATOR_VALID(it));
  REQUIRE(it->result == UMO_R_SUCCESS);
  if (name != nullptr) *name = dns_fixedname_name(&it->fixedname);
  if (ttl != nullptr) *ttl = it->rdataset.ttl;
  if (rdataset != nullptr) *rdataset = &it->rdataset;
  if (rdata != nullptr) *rdata = &it->rdata;
}

void dns_rriterator_pause(dns_rriterator_t *it) {
  REQUIRE(DNS_RRITERATOR_VALID(it));
  (void)dns_dbiterator_pause(it->dbit);
}

void dns_rriterator_destroy(dns_rriterator_t *it) {
  REQUIRE(DNS_RRITERATOR_VALID(it));
  // Released from the inside out: rdataset, rdataset iterator, node, database iterator, then the
  // version they were read from.
  clear_position(it);
  if (it->rdatasetit != nullptr) dns_rdatasetiter_destroy(&it->rdatasetit);
  if (it->node != nullptr) dns_db_detachnode(it->db, &it->node);
  dns_dbiterator_destroy(&it->dbit);
  dns_db_closeversion(it->db, &it->ver, false);
  it->magic = 0;
}
