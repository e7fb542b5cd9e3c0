// Database iterators: the calls dispatch to the database's methods.
#include <dns/dbiterator.h>

#include <umo/assertions.h>

#include <dns/name.h>

// Checks the arguments of each iterator call, then hands the work to the method table of the
// iterator and returns its result unchanged. Position and node handling belong to the
// implementation behind that table. Destroying also clears the caller's pointer, so a stale
// iterator cannot be reused through it.
void dns_dbiterator_destroy(dns_dbiterator_t **iteratorp) {
  REQUIRE(iteratorp != nullptr && DNS_DBITERATOR_VALID(*iteratorp));
  (*iteratorp)->methods->destroy(iteratorp);
  *iteratorp = nullptr;
}

umo_result_t dns_dbiterator_first(dns_dbiterator_t *iterator) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  return iterator->methods->first(iterator);
}

umo_result_t dns_dbiterator_last(dns_dbiterator_t *iterator) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  return iterator->methods->last(iterator);
}

// Only absolute names are accepted, whether or not the iterator yields relative ones.
umo_result_t dns_dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *name) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  return iterator->methods->seek(iterator, name);
}

umo_result_t dns_dbiterator_prev(dns_dbiterator_t *iterator) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  return iterator->methods->prev(iterator);
}

umo_result_t dns_dbiterator_next(dns_dbiterator_t *iterator) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  return iterator->methods->next(iterator);
}

umo_result_t dns_dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                                    dns_name_t *name) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  // A node pointer that still holds a reference would be overwritten and leaked, so callers detach
  // it first. Null means the node is not wanted.
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  // The name is written into the caller's storage, so it needs a buffer of its own.
  REQUIRE(name == nullptr || dns_name_hasbuffer(name));
  return iterator->methods->current(iterator, nodep, name);
}

umo_result_t dns_dbiterator_pause(dns_dbiterator_t *iterator) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  return iterator->methods->pause(iterator);
}

umo_result_t dns_dbiterator_origin(dns_dbiterator_t *iterator, dns_name_t *name) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  // An origin has meaning only when names are returned relative to it.
  REQUIRE(iterator->relative_names);
  REQUIRE(dns_name_hasbuffer(name));
  return iterator->methods->origin(iterator, name);
}

// Stores the flag directly in the iterator without calling a method.
void dns_dbiterator_setcleanmode(dns_dbiterator_t *iterator, bool mode) {
  REQUIRE(DNS_DBITERATOR_VALID(iterator));
  iterator->cleaning = mode;
}
