// Rdataset iterators: the calls dispatch to the database's methods.
#include <dns/rdatasetiter.h>

#include <umo/assertions.h>

#include <dns/rdataset.h>

// Thin front for a database-supplied method table: each call checks the iterator, then forwards
// through it, and destroy also clears the caller's pointer.
void dns_rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp) {
  REQUIRE(iteratorp != nullptr && DNS_RDATASETITER_VALID(*iteratorp));
  (*iteratorp)->methods->destroy(iteratorp);
  *iteratorp = nullptr;
}

umo_result_t dns_rdatasetiter_first(dns_rdatasetiter_t *iterator) {
  REQUIRE(DNS_RDATASETITER_VALID(iterator));
  return iterator->methods->first(iterator);
}

umo_result_t dns_rdatasetiter_next(dns_rdatasetiter_t *iterator) {
  REQUIRE(DNS_RDATASETITER_VALID(iterator));
  return iterator->methods->next(iterator);
}

void dns_rdatasetiter_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASETITER_VALID(iterator));
  // The result set must be initialised but hold nothing yet, so whatever it was bound to has to be
  // disassociated before each call.
  REQUIRE(DNS_RDATASET_VALID(rdataset) && !dns_rdataset_isassociated(rdataset));
  iterator->methods->current(iterator, rdataset);
}
