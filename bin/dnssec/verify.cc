// The zone verifier: apex checks, key roles per algorithm, a walk over the
// ordinary names checking every RRset's signatures and the NSEC chain or the
// NSEC3 record each name (and each empty non-terminal) needs, a walk over the
// NSEC3 names collecting the chains actually present, and the comparison of
// expected and present NSEC3 chains.
//
// Every fault is printed as it is found; the first failing node result and the
// set of algorithms that failed somewhere decide the outcome at the end.
// Insecure delegations need an NSEC3 record unless their chain uses opt-out:
// without one a validator could not prove the referral insecure.
#include "dnssec/verify.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <umo/assertions.h>
#include <umo/base32.h>
#include <umo/buffer.h>
#include <umo/heap.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dst/dst.h>

#include "dnssec/dnssectool.h"

namespace {

// One slot per possible 8-bit algorithm number, so an algorithm field read from a record can index
// it without a range check. Depending on the table, a slot holds a count of keys or a 0/1 flag.
typedef unsigned char algtable[256];

// One NSEC3 record as a chain element: its parameters, then salt, owner hash and
// next hash in one block.
struct nsec3_chain_fixed {
  // The fields up to the iteration count identify the chain together with the salt. They are
  // compared one by one, so padding between them plays no part in ordering or equality.
  uint8_t hash;
  uint8_t salt_length;
  // Length of both hashes in the trailing block, the owner hash as well as the next hash. The
  // records kept are those where the two lengths agree.
  uint8_t next_length;
  uint16_t iterations;
};

// Bytes allocated for one element: a 4-byte salt and 20-byte hashes give the header plus 4 + 2 *
// 20 = 44. The result must match the length record_nsec3 allocates, because free_element hands it
// back to the memory context as the block's size.
size_t element_size(const nsec3_chain_fixed *e) {
  return sizeof(*e) + e->salt_length + 2u * e->next_length;
}
// The variable part starts right behind the header and holds salt, owner hash and next hash
// without gaps. The accessors below and the single memcmp in the comparison functions depend on
// that order.
const unsigned char *element_data(const nsec3_chain_fixed *e) {
  return reinterpret_cast<const unsigned char *>(e + 1);
}
const unsigned char *element_owner(const nsec3_chain_fixed *e) {
  return element_data(e) + e->salt_length;
}
const unsigned char *element_next(const nsec3_chain_fixed *e) {
  return element_data(e) + e->salt_length + e->next_length;
}

// What checking the signatures of one RRset found: the lines to print and the
// algorithms that failed.
struct setcheck {
  // The key by which verifyset picks this entry out of a node's list.
  dns_rdatatype_t type;
  // Complete lines, each ending in a newline, ready to be written out unchanged. Keeping them here
  // lets worker threads do the checking while the walk decides when, and whether, to print.
  std::string text;
  // The algorithms in use for which no good signature was found. verifyset marks them in the table
  // that decides the outcome.
  std::vector<uint8_t> bad;
};

// Verification state of one call.
struct verifier {
  // The database, version, origin and memory context are borrowed from the caller of verifyzone
  // and are not released with this struct.
  dns_db_t *db;
  dns_dbversion_t *ver;
  const dns_name_t *origin;
  umo_mem_t *mctx;
  // Elements for the records the names in the zone call for, added by match_nsec3, against those
  // actually met among the NSEC3 names, added by record_found. Both heaps own their elements until
  // verify_nsec3_chains drains them.
  umo_heap_t *expected_chains = nullptr;
  umo_heap_t *found_chains = nullptr;
  dns_rdataset_t keyset;          // the apex DNSKEY set
  // Owned here and freed at the end of verifyzone. Several threads read the list during precheck,
  // so it must be complete before that starts and must not change while it runs.
  std::vector<dst_key_t *> keys;  // its keys, built once
  // Signature checks made ahead, by node name (see precheck).
  std::unordered_map<std::string, std::vector<setcheck>> checks;
};

// Saturates at 255. A plain increment would take the 256th key of an algorithm back to 0, and zero
// means "no such key" in the tests further down.
void count(unsigned char *slot) {
  if (*slot != 255) (*slot)++;
}

std::string fmtname(const dns_name_t *name) {
  char buf[1024];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}
std::string fmttype(dns_rdatatype_t type) {
  char buf[64];
  type_format(type, buf, sizeof(buf));
  return buf;
}
std::string fmtalg(unsigned int alg) {
  char buf[64];
  dns_secalg_format(dns_secalg_t(alg), buf, sizeof(buf));
  return buf;
}

// Covers both ways a lookup can come back empty: the name is not there, or the name exists without
// the type asked for. Other failures are real errors and must not be taken for absence.
bool notfound(umo_result_t r) { return r == UMO_R_NOTFOUND || r == DNS_R_NXRRSET; }

// Byte compares and copies that accept a null pointer for an empty run (rdata
// structs leave empty salts and maps null).
bool same_bytes(const void *a, const void *b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }
void copy_bytes(void *to, const void *from, size_t n) {
  if (n != 0) memcpy(to, from, n);
}

// --- NSEC3 chains -------------------------------------------------------------------

umo_boolean_t chain_compare(void *a, void *b) {
  // Strict "less than" for the heaps: hash, iterations and the lengths first, then the data block.
  // Elements of one chain therefore come out together and, within it, in order of owner hash,
  // which is what lets verify_nsec3_chains check the links in a single pass.
  auto *e1 = static_cast<nsec3_chain_fixed *>(a), *e2 = static_cast<nsec3_chain_fixed *>(b);
  if (e1->hash != e2->hash) return e1->hash < e2->hash;
  if (e1->iterations != e2->iterations) return e1->iterations < e2->iterations;
  if (e1->salt_length != e2->salt_length) return e1->salt_length < e2->salt_length;
  if (e1->next_length != e2->next_length) return e1->next_length < e2->next_length;
  // Both lengths are known to be equal at this point, so one memcmp stays within both blocks and
  // orders by salt, then owner hash, then next hash. Comparing before the length tests could read
  // past the shorter element.
  size_t len = e1->salt_length + 2u * e1->next_length;
  return memcmp(element_data(e1), element_data(e2), len) < 0;
}

// Equality covers the next hash too, so a record with the right owner but a different successor
// counts as a different record.
bool chain_equal(const nsec3_chain_fixed *e1, const nsec3_chain_fixed *e2) {
  if (e1->hash != e2->hash || e1->iterations != e2->iterations ||
      e1->salt_length != e2->salt_length || e1->next_length != e2->next_length)
    return false;
  return memcmp(element_data(e1), element_data(e2), e1->salt_length + 2u * e1->next_length) == 0;
}

// Compares the parameters and the salt only, leaving the hashes out. The salt comes first in the
// data block, hence the shorter memcmp. Two elements that pass as the same chain also have equal
// hash lengths, which checknext relies on.
bool newchain(const nsec3_chain_fixed *first, const nsec3_chain_fixed *e) {
  return first->hash != e->hash || first->iterations != e->iterations ||
         first->salt_length != e->salt_length || first->next_length != e->next_length ||
         memcmp(element_data(first), element_data(e), first->salt_length) != 0;
}

void free_element(umo_mem_t *mctx, nsec3_chain_fixed *e) {
  umo_mem_put(mctx, e, element_size(e));
}

// The string is built from the used length of the buffer, so no terminating NUL is needed. The
// buffer is ample: lengths are stored in 8 bits, and 255 bytes become 408 base32 characters.
std::string hashtext(const unsigned char *hash, unsigned int len) {
  char buf[512];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  umo_region_t r = {const_cast<unsigned char *>(hash), len};
  check_result(umo_base32hex_totext(&r, 0, "", &b), "umo_base32hex_totext");
  return std::string(buf, umo_buffer_usedlength(&b));
}

// Tests one link: the next hash of one element must be the owner hash of the element that follows
// it in order. Both must belong to the same chain, since the length of the first is used for the
// bytes of both.
bool checknext(const nsec3_chain_fixed *e, const nsec3_chain_fixed *next) {
  if (memcmp(element_next(e), element_owner(next), e->next_length) == 0) return true;
  std::string owner = hashtext(element_owner(e), e->next_length);
  std::string expected = hashtext(element_next(e), e->next_length);
  std::string found = hashtext(element_owner(next), next->next_length);
  fprintf(stderr, "Break in NSEC3 chain at: %.*s\n", int(owner.size()), owner.c_str());
  fprintf(stderr, "Expected: %.*s\n", int(expected.size()), expected.c_str());
  fprintf(stderr, "Found: %.*s\n", int(found.size()), found.c_str());
  return false;
}

// Packs one record into a single block and puts it on the given heap, which then owns it. The raw
// owner hash must hold at least next_length bytes, as that many are copied from it; both callers
// compare the lengths first.
umo_result_t record_nsec3(const unsigned char *rawhash, const dns_rdata_nsec3_t *nsec3,
                          umo_mem_t *mctx, umo_heap_t *heap) {
  size_t len = sizeof(nsec3_chain_fixed) + nsec3->salt_length + 2u * nsec3->next_length;
  auto *e = static_cast<nsec3_chain_fixed *>(umo_mem_get(mctx, len));
  if (e == nullptr) return UMO_R_NOMEMORY;
  memset(e, 0, len);
  e->hash = nsec3->hash;
  e->salt_length = nsec3->salt_length;
  e->next_length = nsec3->next_length;
  e->iterations = nsec3->iterations;
  unsigned char *p = reinterpret_cast<unsigned char *>(e + 1);
  copy_bytes(p, nsec3->salt, nsec3->salt_length);
  copy_bytes(p + nsec3->salt_length, rawhash, nsec3->next_length);
  copy_bytes(p + nsec3->salt_length + nsec3->next_length, nsec3->next, nsec3->next_length);
  umo_result_t r = umo_heap_insert(heap, e);
  if (r != UMO_R_SUCCESS) {
    fprintf(stderr, "umo_heap_insert failed: %s\n", umo_result_totext(r));
    // The heap did not take the element, so it is still ours to free.
    free_element(mctx, e);
  }
  return r;
}

// The smallest element sits at index 1 of the heap. It is removed and passes to the caller, who
// must free it; an empty heap gives null, which ends the loops built on this.
nsec3_chain_fixed *take_smallest(umo_heap_t *heap) {
  auto *e = static_cast<nsec3_chain_fixed *>(umo_heap_element(heap, 1));
  if (e != nullptr) umo_heap_delete(heap, 1);
  return e;
}

// Drains both heaps in sorted order, like a merge of two sorted lists, and does two jobs at once:
// it compares expected with found elements, and it checks that the expected ones link into closed
// chains. All elements are freed on the way, so both heaps are empty afterwards whatever the
// result.
umo_result_t verify_nsec3_chains(verifier *v) {
  umo_result_t result = UMO_R_SUCCESS;
  nsec3_chain_fixed *f = nullptr, *first = nullptr, *prev = nullptr;
  auto notequal = [&]() {
    // Printed only while the result is still good, so the message appears at most once, and not
    // after a broken link has been reported.
    if (result == UMO_R_SUCCESS) fprintf(stderr, "Expected and found NSEC3 chains not equal\n");
    result = UMO_R_FAILURE;
  };
  // Closes the ring: the last element must point back to the first. In a chain of one record prev
  // and first are the same element, so its next hash must equal its own owner hash, and it must be
  // freed only once.
  auto close_chain = [&]() {
    if (prev != nullptr) {
      if (!checknext(prev, first)) result = UMO_R_FAILURE;
      if (prev != first) free_element(v->mctx, prev);
    }
    if (first != nullptr) free_element(v->mctx, first);
    first = prev = nullptr;
  };
  while (nsec3_chain_fixed *e = take_smallest(v->expected_chains)) {
    // An element left over from the previous round is larger than the expected one handled then,
    // and is still waiting for its match. A new one is taken only when none is pending.
    if (f == nullptr) f = take_smallest(v->found_chains);
    if (f != nullptr) {
      if (chain_equal(e, f)) {
        free_element(v->mctx, f);
        f = nullptr;
      } else {
        notequal();
        // Drops found elements that sort before e. With e = 5 and found 2, 3, 5, the 2 and the 3
        // are freed and the 5 is matched by the test inside. With e = 2 and found 5 the loop does
        // not run, and the 5 stays pending for a later e.
        while (f != nullptr && !chain_compare(e, f)) {
          free_element(v->mctx, f);
          f = take_smallest(v->found_chains);
          if (f != nullptr && chain_equal(e, f)) {
            free_element(v->mctx, f);
            f = nullptr;
            break;
          }
        }
      }
    } else {
      notequal();
    }
    // A change of parameters or salt starts a new chain, so the old one has to be closed before
    // first is overwritten. On the first round there is nothing to close and close_chain does
    // nothing.
    if (first == nullptr || newchain(first, e)) {
      close_chain();
      first = prev = e;
    } else {
      if (!checknext(prev, e)) result = UMO_R_FAILURE;
      // The first element is kept until close_chain, which needs it for the link back from the
      // last; the ones in between can go as soon as their successor has been checked.
      if (prev != first) free_element(v->mctx, prev);
      prev = e;
    }
  }
  close_chain();
  // A found element still pending has no expected partner, and neither does anything left on the
  // heap below. Either case makes the chains unequal, and the elements still have to be freed.
  if (f != nullptr) {
    notequal();
    free_element(v->mctx, f);
  }
  while (nsec3_chain_fixed *e = take_smallest(v->found_chains)) {
    notequal();
    free_element(v->mctx, e);
  }
  return result;
}

// Whether the record belongs to one of the chains announced at the apex. It moves the cursor of
// the parameter set, so it must not be called from inside a loop over that same set.
bool innsec3params(const dns_rdata_nsec3_t *nsec3, dns_rdataset_t *nsec3paramset) {
  for (umo_result_t r = dns_rdataset_first(nsec3paramset); r == UMO_R_SUCCESS;
       r = dns_rdataset_next(nsec3paramset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(nsec3paramset, &rd);
    dns_rdata_nsec3param_t p;
    if (dns_rdata_tostruct(&rd, &p, nullptr) != UMO_R_SUCCESS) continue;
    // Only chains the walk checks are collected (a hash this library cannot
    // compute is skipped there too).
    if (p.flags == 0 && dns_nsec3_supportedhash(p.hash) && p.hash == nsec3->hash &&
        p.iterations == nsec3->iterations &&
        p.salt_length == nsec3->salt_length &&
        same_bytes(p.salt, nsec3->salt, nsec3->salt_length))
      return true;
  }
  return false;
}

// Puts the NSEC3 records at one name on the found heap. The owner hash is read back from the first
// label of the name, for example 32 base32hex characters for a 20-byte hash. Names whose label
// does not decode, and records of chains not announced at the apex, are passed over.
void record_found(verifier *v, const dns_name_t *name, dns_dbnode_t *node,
                  dns_rdataset_t *nsec3paramset) {
  if (nsec3paramset == nullptr || !dns_rdataset_isassociated(nsec3paramset)) return;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(v->db, node, v->ver, dns_rdatatype_nsec3, 0, 0, &rds, nullptr) !=
      UMO_R_SUCCESS)
    return;
  umo_region_t label;
  dns_name_getlabel(name, 0, &label);
  // The label region begins with its length octet, which is not part of the encoded hash.
  if (label.length > 0) {
    label.base++;
    label.length--;
  }
  unsigned char owner[NSEC3_MAX_HASH_LENGTH];
  umo_buffer_t b;
  umo_buffer_init(&b, owner, sizeof(owner));
  if (umo_base32hex_decoderegion(&label, &b) == UMO_R_SUCCESS) {
    for (umo_result_t r = dns_rdataset_first(&rds); r == UMO_R_SUCCESS;
         r = dns_rdataset_next(&rds)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rd);
      dns_rdata_nsec3_t nsec3;
      if (dns_rdata_tostruct(&rd, &nsec3, nullptr) != UMO_R_SUCCESS) continue;
      // The decoded owner hash must be as long as the next hash, because record_nsec3 copies
      // next_length bytes from it and the element has one length for both.
      if (nsec3.next_length != umo_buffer_usedlength(&b) || !innsec3params(&nsec3, nsec3paramset))
        continue;
      check_result(record_nsec3(owner, &nsec3, v->mctx, v->found_chains), "record_nsec3()");
    }
  }
  dns_rdataset_disassociate(&rds);
}

// Whether the apex's NSEC3 record for these parameters has the opt-out flag.
bool isoptout(verifier *v, const dns_rdata_nsec3param_t *param) {
  // Hashes the zone's origin with the given parameters to find the apex's own record and reads the
  // flag from there. If that record is missing the answer is false, so verifynsec3 then insists on
  // a record for every name it is asked about.
  dns_fixedname_t fixed;
  check_result(dns_nsec3_hashname(&fixed, nullptr, nullptr, v->origin, v->origin, param->hash,
                                  param->iterations, param->salt, param->salt_length),
               "dns_nsec3_hashname()");
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnsec3node(v->db, dns_fixedname_name(&fixed), false, &node) != UMO_R_SUCCESS)
    return false;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  umo_result_t r =
      dns_db_findrdataset(v->db, node, v->ver, dns_rdatatype_nsec3, 0, 0, &rds, nullptr);
  dns_db_detachnode(v->db, &node);
  if (r != UMO_R_SUCCESS) return false;
  check_result(dns_rdataset_first(&rds), "dns_rdataset_first()");
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(&rds, &rd);
  dns_rdata_nsec3_t nsec3;
  bool optout = dns_rdata_tostruct(&rd, &nsec3, nullptr) == UMO_R_SUCCESS &&
                (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
  dns_rdataset_disassociate(&rds);
  return optout;
}

// Finds the record for these parameters among those at the hashed name, compares its type bit map
// with the one built from the node, and puts it on the expected heap. Nothing is added when the
// record is missing or its map is wrong, so such a fault can also show up later as unequal chains.
umo_result_t match_nsec3(verifier *v, const dns_name_t *name,
                         const dns_rdata_nsec3param_t *param, dns_rdataset_t *rds,
                         const unsigned char *types, unsigned int maxtype,
                         const unsigned char *rawhash, size_t rhsize) {
  dns_rdata_nsec3_t nsec3;
  bool found = false;
  umo_result_t r;
  for (r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    if (dns_rdata_tostruct(&rd, &nsec3, nullptr) != UMO_R_SUCCESS) continue;
    // The hash length is part of the match, which guarantees that rawhash holds the next_length
    // bytes record_nsec3 will copy.
    if (nsec3.hash == param->hash && nsec3.next_length == rhsize &&
        nsec3.iterations == param->iterations && nsec3.salt_length == param->salt_length &&
        same_bytes(nsec3.salt, param->salt, param->salt_length)) {
      found = true;
      break;
    }
  }
  if (!found) {
    fprintf(stderr, "Missing NSEC3 record for %s\n", fmtname(name).c_str());
    return UMO_R_FAILURE;
  }
  // Room for the largest compressed map: 256 windows, each with two octets of header and up to 32
  // octets of bits.
  unsigned char map[256 * 34];
  // An empty non-terminal comes with no types. Its expected map has length 0, and a record that
  // lists any type there is a mismatch.
  unsigned int len = types != nullptr ? dns_nsec_compressbitmap(map, types, maxtype) : 0;
  if (nsec3.len != len || !same_bytes(nsec3.typebits, map, len)) {
    fprintf(stderr, "Bad NSEC3 record for %s, bit map mismatch\n", fmtname(name).c_str());
    return UMO_R_FAILURE;
  }
  check_result(record_nsec3(rawhash, &nsec3, v->mctx, v->expected_chains), "record_nsec3()");
  // Another record of the same parameter set at the same name.
  for (r = dns_rdataset_next(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    dns_rdata_nsec3_t other;
    if (dns_rdata_tostruct(&rd, &other, nullptr) != UMO_R_SUCCESS) continue;
    if (other.hash == param->hash && other.iterations == param->iterations &&
        other.salt_length == param->salt_length &&
        same_bytes(other.salt, param->salt, param->salt_length)) {
      fprintf(stderr, "Multiple NSEC3 records with the same parameter set for %s",
              fmtname(name).c_str());
      return DNS_R_DUPLICATE;
    }
  }
  return UMO_R_SUCCESS;
}

// Checks one name against one NSEC3PARAM record. Parameters with flags set or with an unsupported
// hash are skipped as success, and innsec3params applies the same filter; the two must stay in
// step, or one heap would collect a chain the other leaves out.
umo_result_t verifynsec3(verifier *v, const dns_name_t *name, const dns_rdata_t *paramrdata,
                         bool delegation, bool empty, const unsigned char *types,
                         unsigned int maxtype) {
  dns_rdata_nsec3param_t param;
  check_result(dns_rdata_tostruct(paramrdata, &param, nullptr), "dns_rdata_tostruct()");
  if (param.flags != 0 || !dns_nsec3_supportedhash(param.hash)) return UMO_R_SUCCESS;
  bool optout = isoptout(v, &param);
  dns_fixedname_t fixed;
  unsigned char rawhash[NSEC3_MAX_HASH_LENGTH];
  size_t rhsize = 0;
  check_result(dns_nsec3_hashname(&fixed, rawhash, &rhsize, name, v->origin, param.hash,
                                  param.iterations, param.salt, param.salt_length),
               "dns_nsec3_hashname()");
  dns_name_t *hashname = dns_fixedname_name(&fixed);
  dns_dbnode_t *node = nullptr;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  umo_result_t r = dns_db_findnsec3node(v->db, hashname, false, &node);
  if (r == UMO_R_SUCCESS)
    r = dns_db_findrdataset(v->db, node, v->ver, dns_rdatatype_nsec3, 0, 0, &rds, nullptr);
  if (r != UMO_R_SUCCESS) {
    // Only an insecure delegation (or an empty non-terminal leading to one)
    // inside an opt-out span may go without its NSEC3 record.
    bool may_miss = delegation && optout &&
                    (empty || types == nullptr || !dns_nsec_isset(types, dns_rdatatype_ds));
    // Only plain absence can be excused; a lookup that failed for another reason is reported even
    // inside an opt-out chain. An excused name adds nothing to the expected heap, so the chain is
    // checked as if the name were not there.
    if (!(may_miss && notfound(r))) {
      fprintf(stderr, "Missing NSEC3 record for %s (%s)\n", fmtname(name).c_str(),
              fmtname(hashname).c_str());
    } else {
      r = UMO_R_SUCCESS;
    }
  } else {
    r = match_nsec3(v, name, &param, &rds, types, maxtype, rawhash, rhsize);
  }
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  if (node != nullptr) dns_db_detachnode(v->db, &node);
  return r;
}

// Each parameter set at the apex stands for a chain of its own, and the name must satisfy all of
// them. The first failure ends the loop. Nothing called from inside may step the same rdataset,
// since the cursor is kept in it.
umo_result_t verifynsec3s(verifier *v, const dns_name_t *name, dns_rdataset_t *nsec3paramset,
                          bool delegation, bool empty, const unsigned char *types,
                          unsigned int maxtype) {
  for (umo_result_t r = dns_rdataset_first(nsec3paramset); r == UMO_R_SUCCESS;
       r = dns_rdataset_next(nsec3paramset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(nsec3paramset, &rd);
    umo_result_t res = verifynsec3(v, name, &rd, delegation, empty, types, maxtype);
    if (res != UMO_R_SUCCESS) return res;
  }
  return UMO_R_SUCCESS;
}

// Checks the names that exist only because something lies below them. It compares a name with the
// one before it in zone order and handles the levels between their common ancestor and the name
// itself; with names visited in order, each such level turns up once.
umo_result_t verifyemptynodes(verifier *v, const dns_name_t *name, const dns_name_t *prevname,
                              bool isdelegation, dns_rdataset_t *nsec3paramset) {
  int order;
  unsigned int common;
  dns_namereln_t reln = dns_name_fullcompare(prevname, name, &order, &common);
  if (order >= 0 || (reln != dns_namereln_contains && reln != dns_namereln_commonancestor))
    return UMO_R_SUCCESS;
  unsigned int labels = dns_name_countlabels(name);
  umo_result_t result = UMO_R_SUCCESS;
  // Label counts include the root. From example. to x.a.b.example. the common part is 2 labels and
  // the name has 5, so i runs over 3 and 4 and yields b.example. and a.b.example. The name itself,
  // with all 5 labels, is left to verifynode.
  for (unsigned int i = common + 1; i < labels; i++) {
    dns_name_t suffix;
    dns_name_init(&suffix, nullptr);
    dns_name_getlabelsequence(name, labels - i, i, &suffix);
    if (nsec3paramset != nullptr && dns_rdataset_isassociated(nsec3paramset)) {
      umo_result_t r = verifynsec3s(v, &suffix, nsec3paramset, isdelegation, true, nullptr, 0);
      if (result == UMO_R_SUCCESS && r != UMO_R_SUCCESS) result = r;
    }
  }
  return result;
}

// --- Signatures and NSEC --------------------------------------------------------------

bool goodsig(verifier *v, const dns_rdata_t *sigrdata, const dns_rdata_rrsig_t *sig,
             const dns_name_t *name, dns_rdataset_t *rds) {
  if (!dns_name_equal(&sig->signer, v->origin)) return false;
  for (dst_key_t *key : v->keys) {
    // Algorithm and key id only narrow the choice, since two keys can share an id. A failed
    // verification therefore moves on to the next candidate instead of ending the search.
    if (dst_key_alg(key) != sig->algorithm || dst_key_id(key) != sig->keyid) continue;
    if (dns_dnssec_verify(name, rds, key, false, v->mctx, const_cast<dns_rdata_t *>(sigrdata)) ==
        UMO_R_SUCCESS)
      return true;
  }
  return false;
}

void appendf(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formatted text longer than the buffer is cut off by vsnprintf, not written past its end.
void appendf(std::string *out, const char *format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  *out += buf;
}

// Checks one RRset: every algorithm in act needs at least one good signature. It prints nothing
// and changes nothing in v, leaving the findings in its result, because precheck calls it from
// several threads at once.
setcheck check_set(verifier *v, dns_rdataset_t *rds, const dns_name_t *name, dns_dbnode_t *node,
                   const unsigned char *act) {
  setcheck c;
  c.type = rds->type;
  dns_rdataset_t sigs;
  dns_rdataset_init(&sigs);
  umo_result_t r =
      dns_db_findrdataset(v->db, node, v->ver, dns_rdatatype_rrsig, rds->type, 0, &sigs, nullptr);
  if (r != UMO_R_SUCCESS) {
    appendf(&c.text, "No signatures for %s/%s\n", fmtname(name).c_str(),
            fmttype(rds->type).c_str());
    // Without signatures the set fails for every algorithm in use, not just for one.
    for (int i = 0; i < 256; i++)
      if (act[i] != 0) c.bad.push_back(uint8_t(i));
    return c;
  }
  algtable set_algorithms;
  memset(set_algorithms, 0, sizeof(set_algorithms));
  for (r = dns_rdataset_first(&sigs); r == UMO_R_SUCCESS; r = dns_rdataset_next(&sigs)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&sigs, &rd);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rd, &sig, nullptr) != UMO_R_SUCCESS) continue;
    // The original TTL is part of what was signed and must agree with the TTL of the set. A
    // signature that disagrees is reported and does not count for its algorithm.
    if (sig.originalttl != rds->ttl) {
      appendf(&c.text, "TTL mismatch for %s %s keytag %u\n", fmtname(name).c_str(),
              fmttype(rds->type).c_str(), unsigned(sig.keyid));
      continue;
    }
    // One good signature settles an algorithm, and algorithms not in use do not matter. Both cases
    // skip the costly verification.
    if (set_algorithms[sig.algorithm] != 0 || act[sig.algorithm] == 0) continue;
    if (goodsig(v, &rd, &sig, name, rds)) set_algorithms[sig.algorithm] = 1;
  }
  dns_rdataset_disassociate(&sigs);
  for (int i = 0; i < 256; i++) {
    if (act[i] != 0 && set_algorithms[i] == 0) {
      appendf(&c.text, "No correct %s signature for %s %s\n", fmtalg(unsigned(i)).c_str(),
              fmtname(name).c_str(), fmttype(rds->type).c_str());
      c.bad.push_back(uint8_t(i));
    }
  }
  return c;
}

// Key of a node in the table of checks made ahead: its name in lower-cased wire form.
std::string namekey(const dns_name_t *name) {
  umo_region_t r;
  dns_name_toregion(name, &r);
  std::string k(reinterpret_cast<const char *>(r.base), r.length);
  // Lower-casing the whole region leaves the length octets alone: a label has at most 63 octets,
  // and 'A' is 65. Names that differ only in case get the same key.
  for (char &ch : k)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
  return k;
}

// Checking signatures is nearly all the cost of a verification, and every RRset
// is checked on its own: do it for all nodes at once on all processors, and let
// the walk (which must go in order) take the results. The walk prints them where
// it would have checked, so the report reads the same.
void precheck(verifier *v, const unsigned char *act) {
  struct item {
    dns_fixedname_t name;
    dns_dbnode_t *node;
  };
  std::deque<item> items;  // a fixed name holds pointers into itself: never moved
  dns_dbiterator_t *it = nullptr;
  // No options are given, so the walk covers ordinary names and NSEC3 names alike; the two later
  // walks each take one of those parts.
  check_result(dns_db_createiterator(v->db, 0, &it), "dns_db_createiterator()");
  umo_result_t r;
  for (r = dns_dbiterator_first(it); r == UMO_R_SUCCESS; r = dns_dbiterator_next(it)) {
    items.emplace_back();
    item &x = items.back();
    dns_name_t *n = dns_fixedname_init(&x.name);
    x.node = nullptr;
    umo_result_t c = dns_dbiterator_current(it, &x.node, n);
    if (c == DNS_R_NEWORIGIN) c = UMO_R_SUCCESS;
    check_result(c, "dns_dbiterator_current()");
  }
  if (r != UMO_R_NOMORE) fatal("iterating through the database failed: %s", umo_result_totext(r));
  dns_dbiterator_destroy(&it);

  // One slot per node, created before the threads start. Each thread writes only to the slots of
  // the batches it drew, so the results need no lock.
  std::vector<std::vector<setcheck>> results(items.size());
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (;;) {
      // Hands out nodes in batches of 64. With 150 nodes the batches begin at 0, 64 and 128, the
      // last one ending at 150; the next draw gives 192 and the thread stops.
      size_t first = next.fetch_add(64);
      if (first >= items.size()) return;
      size_t last = std::min(items.size(), first + 64);
      for (size_t i = first; i < last; i++) {
        const dns_name_t *name = dns_fixedname_name(&items[i].name);
        dns_rdatasetiter_t *rit = nullptr;
        check_result(dns_db_allrdatasets(v->db, items[i].node, v->ver, 0, &rit),
                     "dns_db_allrdatasets()");
        for (umo_result_t q = dns_rdatasetiter_first(rit); q == UMO_R_SUCCESS;
             q = dns_rdatasetiter_next(rit)) {
          dns_rdataset_t rds;
          dns_rdataset_init(&rds);
          dns_rdatasetiter_current(rit, &rds);
          // DNSKEY sets are left out because verifynode does not ask for them: the apex set is
          // judged by the key roles. Delegations are not considered at this stage, so sets that
          // need no signature are checked as well, and their findings simply stay unused.
          if (rds.type != dns_rdatatype_rrsig && rds.type != dns_rdatatype_dnskey)
            results[i].push_back(check_set(v, &rds, name, items[i].node, act));
          dns_rdataset_disassociate(&rds);
        }
        dns_rdatasetiter_destroy(&rit);
      }
    }
  };
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
  // Small zones stay on the calling thread.
  unsigned int nthreads = std::max(1u, std::thread::hardware_concurrency());
  if (items.size() < 256) nthreads = 1;
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread does its share through the direct call that follows.
  for (unsigned int t = 1; t < nthreads; t++) threads.emplace_back(work);
  work();
  for (auto &t : threads) t.join();

  // Runs after the join, when no thread uses the nodes or results any more. The nodes had to stay
  // attached until now for the workers' lookups.
  for (size_t i = 0; i < items.size(); i++) {
    v->checks.emplace(namekey(dns_fixedname_name(&items[i].name)), std::move(results[i]));
    dns_db_detachnode(v->db, &items[i].node);
  }
}

// Takes the result made by precheck, or runs the check now if there is none, then prints its lines
// and adds its failed algorithms to bad. Marks are only ever added, so one bad set anywhere is
// enough to fail an algorithm.
void verifyset(verifier *v, dns_rdataset_t *rds, const dns_name_t *name, dns_dbnode_t *node,
               const unsigned char *act, unsigned char *bad) {
  setcheck c;
  bool found = false;
  auto it = v->checks.find(namekey(name));
  if (it != v->checks.end()) {
    for (auto &x : it->second) {
      if (x.type == rds->type) {
        // The result is moved out of the table. That fits a walk which asks for each RRset once.
        c = std::move(x);
        found = true;
        break;
      }
    }
  }
  if (!found) c = check_set(v, rds, name, node, act);
  fputs(c.text.c_str(), stderr);
  for (uint8_t a : c.bad) bad[a] = 1;
}

// For sets at a delegation that the parent zone does not sign, such as NS. A signature found there
// gives a warning only and has no effect on the outcome.
void check_no_rrsig(verifier *v, dns_rdataset_t *rds, const dns_name_t *name,
                    dns_dbnode_t *node) {
  dns_rdataset_t sigs;
  dns_rdataset_init(&sigs);
  if (dns_db_findrdataset(v->db, node, v->ver, dns_rdatatype_rrsig, rds->type, 0, &sigs,
                          nullptr) == UMO_R_SUCCESS) {
    fprintf(stderr, "Warning: Found unexpected signatures for %s/%s\n", fmtname(name).c_str(),
            fmttype(rds->type).c_str());
    dns_rdataset_disassociate(&sigs);
  }
}

// Checks that the node has exactly one NSEC record, that it names the next name of the walk, and
// that its type map equals one built afresh from the node. The map is compared only when the next
// name is right, so a record wrong in both is reported for the name alone.
umo_result_t verifynsec(verifier *v, const dns_name_t *name, dns_dbnode_t *node,
                        const dns_name_t *nextname) {
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  if (dns_db_findrdataset(v->db, node, v->ver, dns_rdatatype_nsec, 0, 0, &rds, nullptr) !=
      UMO_R_SUCCESS) {
    fprintf(stderr, "Missing NSEC record for %s\n", fmtname(name).c_str());
    return UMO_R_FAILURE;
  }
  umo_result_t result = UMO_R_SUCCESS;
  check_result(dns_rdataset_first(&rds), "dns_rdataset_first()");
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(&rds, &rd);
  dns_rdata_nsec_t nsec;
  check_result(dns_rdata_tostruct(&rd, &nsec, nullptr), "dns_rdata_tostruct()");
  if (!dns_name_equal(&nsec.next, nextname)) {
    fprintf(stderr, "Bad NSEC record for %s, next name mismatch (expected:%s, found:%s)\n",
            fmtname(name).c_str(), fmtname(nextname).c_str(), fmtname(&nsec.next).c_str());
    result = UMO_R_FAILURE;
  } else {
    unsigned char buf[DNS_NSEC_BUFFERSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t want = DNS_RDATA_INIT;
    check_result(dns_nsec_buildrdata(v->db, v->ver, node, nextname, &b, &want),
                 "dns_nsec_buildrdata()");
    // The next names are equal (without regard to case): compare the maps.
    dns_rdata_nsec_t wanted;
    check_result(dns_rdata_tostruct(&want, &wanted, nullptr), "dns_rdata_tostruct()");
    if (wanted.len != nsec.len || !same_bytes(wanted.typebits, nsec.typebits, nsec.len)) {
      fprintf(stderr, "Bad NSEC record for %s, bit map mismatch\n", fmtname(name).c_str());
      result = UMO_R_FAILURE;
    }
  }
  // The cursor is still on the first record, so success means there is a second one.
  if (dns_rdataset_next(&rds) == UMO_R_SUCCESS) {
    fprintf(stderr, "Multipe NSEC records for %s\n", fmtname(name).c_str());
    result = UMO_R_FAILURE;
  }
  dns_rdataset_disassociate(&rds);
  return result;
}

// Checks all RRsets of one node and collects the types present for the NSEC3 bit map. Signature
// failures go into bad, while the return value speaks only for NSEC and NSEC3. With both set
// pointers null the result is therefore always success, as in the pass over the NSEC3 names.
umo_result_t verifynode(verifier *v, const dns_name_t *name, dns_dbnode_t *node,
                        bool delegation, const unsigned char *act, unsigned char *bad,
                        dns_rdataset_t *nsecset, dns_rdataset_t *nsec3paramset,
                        const dns_name_t *nextname) {
  // Raw form with one bit per type, all clear at the start; match_nsec3 compresses it before
  // comparing.
  std::vector<unsigned char> types(DNS_NSEC_RAWBITMAPSIZE, 0);
  unsigned int maxtype = 0;
  dns_rdatasetiter_t *it = nullptr;
  umo_result_t r = dns_db_allrdatasets(v->db, node, v->ver, 0, &it);
  check_result(r, "dns_db_allrdatasets()");
  for (r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    if (rds.type == dns_rdatatype_rrsig || rds.type == dns_rdatatype_dnskey) {
      dns_nsec_setbit(types.data(), rds.type, 1);
    } else if (!delegation || rds.type == dns_rdatatype_ds || rds.type == dns_rdatatype_nsec) {
      verifyset(v, &rds, name, node, act, bad);
      dns_nsec_setbit(types.data(), rds.type, 1);
      if (rds.type > maxtype) maxtype = rds.type;
    } else {
      if (rds.type == dns_rdatatype_ns) dns_nsec_setbit(types.data(), rds.type, 1);
      check_no_rrsig(v, &rds, name, node);
    }
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
  // Any end other than "no more" means sets may have been missed, so the result could not be
  // relied on.
  if (r != UMO_R_NOMORE) fatal("rdataset iteration failed: %s", umo_result_totext(r));

  umo_result_t result = UMO_R_SUCCESS;
  if (nsecset != nullptr && dns_rdataset_isassociated(nsecset))
    result = verifynsec(v, name, node, nextname);
  if (nsec3paramset != nullptr && dns_rdataset_isassociated(nsec3paramset)) {
    umo_result_t t =
        verifynsec3s(v, name, nsec3paramset, delegation, false, types.data(), maxtype);
    if (result == UMO_R_SUCCESS && t != UMO_R_SUCCESS) result = t;
  }
  return result;
}

// Whether the node has no RRset at all in this version. Such nodes are not part of the NSEC chain,
// and the walk must step over them when it looks for the next name.
bool is_empty(verifier *v, dns_dbnode_t *node) {
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(v->db, node, v->ver, 0, &it), "dns_db_allrdatasets()");
  bool empty = dns_rdatasetiter_first(it) == UMO_R_NOMORE;
  dns_rdatasetiter_destroy(&it);
  return empty;
}

// For names outside the zone's authority: out-of-zone data and whatever lies below a zone cut. An
// NSEC set there is fatal, and so is any lookup error other than absence.
void check_no_nsec(verifier *v, const dns_name_t *name, dns_dbnode_t *node) {
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  umo_result_t r =
      dns_db_findrdataset(v->db, node, v->ver, dns_rdatatype_nsec, 0, 0, &rds, nullptr);
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  if (!notfound(r)) fatal("unexpected NSEC RRset at %s\n", fmtname(name).c_str());
}

// Gives an empty string if the text form cannot be produced in the buffer. It serves only to show
// a key in an error message.
std::string rdata_text(const dns_rdata_t *rd) {
  char buf[1024];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  if (dns_rdata_totext(rd, nullptr, &b) != UMO_R_SUCCESS) return "";
  return std::string(buf, umo_buffer_usedlength(&b));
}

}  // namespace

// Returns only if the zone passes; every failure that counts goes through fatal. With
// ignore_kskflag, zone-signing keys count as well when choosing the algorithms to check.
// keyset_kskonly drops the demand that each algorithm have both kinds of key, and changes the
// wording for ZSKs in the summary.
void verifyzone(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, umo_mem_t *mctx,
                bool ignore_kskflag, bool keyset_kskonly) {
  verifier v;
  v.db = db;
  v.ver = ver;
  v.origin = origin;
  v.mctx = mctx;
  check_result(umo_heap_create(mctx, chain_compare, nullptr, 1024, &v.expected_chains),
               "umo_heap_create()");
  check_result(umo_heap_create(mctx, chain_compare, nullptr, 1024, &v.found_chains),
               "umo_heap_create()");

  // 1. The apex.
  dns_dbnode_t *apex = nullptr;
  umo_result_t r = dns_db_findnode(db, origin, false, &apex);
  if (r != UMO_R_SUCCESS) fatal("failed to find the zone's origin: %s", umo_result_totext(r));
  dns_rdataset_t keysigs, soaset, soasigs, nsecset, nsecsigs, nsec3paramset, nsec3paramsigs;
  // All sets are initialised before the first lookup, because the later tests and the clean-up ask
  // each of them whether it is associated, including those that were not found.
  for (dns_rdataset_t *s : {&v.keyset, &keysigs, &soaset, &soasigs, &nsecset, &nsecsigs,
                            &nsec3paramset, &nsec3paramsigs})
    dns_rdataset_init(s);
  r = dns_db_findrdataset(db, apex, ver, dns_rdatatype_dnskey, 0, 0, &v.keyset, &keysigs);
  if (r != UMO_R_SUCCESS) fatal("Zone contains no DNSSEC keys\n");
  r = dns_db_findrdataset(db, apex, ver, dns_rdatatype_soa, 0, 0, &soaset, &soasigs);
  if (r != UMO_R_SUCCESS) fatal("Zone contains no SOA record\n");
  r = dns_db_findrdataset(db, apex, ver, dns_rdatatype_nsec, 0, 0, &nsecset, &nsecsigs);
  if (r != UMO_R_SUCCESS && !notfound(r)) fatal("NSEC lookup failed\n");
  r = dns_db_findrdataset(db, apex, ver, dns_rdatatype_nsec3param, 0, 0, &nsec3paramset,
                          &nsec3paramsigs);
  if (r != UMO_R_SUCCESS && !notfound(r)) fatal("NSEC3PARAM lookup failed\n");
  if (!dns_rdataset_isassociated(&keysigs)) fatal("DNSKEY is not signed (keys offline or inactive?)\n");
  if (!dns_rdataset_isassociated(&soasigs)) fatal("SOA is not signed (keys offline or inactive?)\n");
  // Unlike DNSKEY and SOA, these two sets are optional, so a missing signature matters only if the
  // set itself exists. At least one of them must be there; if both are, both kinds of chain are
  // checked.
  if (dns_rdataset_isassociated(&nsecset) && !dns_rdataset_isassociated(&nsecsigs))
    fatal("NSEC is not signed (keys offline or inactive?)\n");
  if (dns_rdataset_isassociated(&nsec3paramset) && !dns_rdataset_isassociated(&nsec3paramsigs))
    fatal("NSEC3PARAM is not signed (keys offline or inactive?)\n");
  if (!dns_rdataset_isassociated(&nsecset) && !dns_rdataset_isassociated(&nsec3paramset))
    fatal("No valid NSEC/NSEC3 chain for testing\n");
  dns_db_detachnode(db, &apex);

  // 2. Key roles.
  algtable revoked_ksk, revoked_zsk, standby_ksk, standby_zsk, ksk_algorithms, zsk_algorithms,
      bad_algorithms, act_algorithms;
  // The first six tables count keys through count(), while the last two hold 0/1 marks. All start
  // at zero, which the tests below read as "none".
  for (unsigned char *t : {revoked_ksk, revoked_zsk, standby_ksk, standby_zsk, ksk_algorithms,
                           zsk_algorithms, bad_algorithms, act_algorithms})
    memset(t, 0, sizeof(algtable));
  bool goodksk = false, goodzsk = false;
  // The checks below walk the key set themselves: walk a clone of it here.
  dns_rdataset_t keywalk;
  dns_rdataset_init(&keywalk);
  dns_rdataset_clone(&v.keyset, &keywalk);
  for (r = dns_rdataset_first(&keywalk); r == UMO_R_SUCCESS; r = dns_rdataset_next(&keywalk)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&keywalk, &rd);
    dns_rdata_dnskey_t dnskey;
    check_result(dns_rdata_tostruct(&rd, &dnskey, nullptr), "dns_rdata_tostruct()");
    dst_key_t *key = nullptr;
    // A key that cannot be built is not available to goodsig, but it still goes through the role
    // tests below.
    if (dns_dnssec_keyfromrdata(origin, &rd, mctx, &key) == UMO_R_SUCCESS) v.keys.push_back(key);
    // Keys without the zone flag do not sign zone data and get no role.
    if ((dnskey.flags & DNS_KEYOWNER_ZONE) == 0) continue;
    unsigned int alg = dnskey.algorithm;
    if ((dnskey.flags & DNS_KEYFLAG_REVOKE) != 0) {
      // A revoked KSK must still sign the key set, since validators accept a revocation only when
      // the revoked key itself vouches for it. Revoked ZSKs are just counted.
      if ((dnskey.flags & DNS_KEYFLAG_KSK) != 0 &&
          !dns_dnssec_selfsigns(&rd, origin, &v.keyset, &keysigs, false, mctx)) {
        std::string text = rdata_text(&rd);
        fatal("revoked KSK is not self signed:\n%s DNSKEY %.*s", fmtname(origin).c_str(),
              int(text.size()), text.c_str());
      }
      count((dnskey.flags & DNS_KEYFLAG_KSK) != 0 ? &revoked_ksk[alg] : &revoked_zsk[alg]);
    } else if ((dnskey.flags & DNS_KEYFLAG_KSK) != 0) {
      // A KSK is active only if it signs the DNSKEY set; otherwise it is a stand-by key and does
      // not bring its algorithm into use.
      if (dns_dnssec_selfsigns(&rd, origin, &v.keyset, &keysigs, false, mctx)) {
        count(&ksk_algorithms[alg]);
        goodksk = true;
      } else {
        count(&standby_ksk[alg]);
      }
    } else if (dns_dnssec_selfsigns(&rd, origin, &v.keyset, &keysigs, false, mctx)) {
      count(&zsk_algorithms[alg]);
      goodzsk = true;
    } else if (dns_dnssec_signs(&rd, origin, &soaset, &soasigs, false, mctx)) {
      count(&zsk_algorithms[alg]);
    } else {
      count(&standby_zsk[alg]);
    }
  }
  dns_rdataset_disassociate(&keywalk);
  // Normally a self-signed KSK is required. With the flag ignored, any self-signed key of either
  // kind will do.
  if (!ignore_kskflag) {
    if (!goodksk)
      fatal("No self-signed KSK DNSKEY found.  Supply an active\nkey with the KSK flag set, or "
            "use '-P'.");
  } else if (!goodksk && !goodzsk) {
    fatal("No self-signed DNSKEY found.");
  }

  // 3. Algorithms in use.
  fprintf(stderr, "Verifying the zone using the following algorithms:");
  for (int i = 0; i < 256; i++) {
    // Normally the active KSKs decide alone: an algorithm with only a ZSK is not put in use,
    // though the pairing test below may still mark it bad. With the flag ignored, an active key of
    // either kind is enough.
    bool inuse = ksk_algorithms[i] != 0 ||
                 (ignore_kskflag && (ksk_algorithms[i] != 0 || zsk_algorithms[i] != 0));
    if (inuse) {
      act_algorithms[i] = 1;
      fprintf(stderr, " %s", fmtalg(unsigned(i)).c_str());
    }
  }
  fprintf(stderr, ".\n");
  if (!ignore_kskflag && !keyset_kskonly) {
    for (int i = 0; i < 256; i++) {
      // Both present or both absent is fine. An algorithm with one active KSK and no active ZSK is
      // reported as "Missing ZSK", the opposite case as "Missing self-signed KSK". The mark in
      // bad_algorithms fails the zone at the end, after the walk has reported the rest.
      if ((ksk_algorithms[i] != 0) == (zsk_algorithms[i] != 0)) continue;
      fprintf(stderr, "Missing %s for algorithm %s\n",
              ksk_algorithms[i] != 0 ? "ZSK" : "self-signed KSK", fmtalg(unsigned(i)).c_str());
      bad_algorithms[i] = 1;
    }
  }

  // Must come after the key list and act_algorithms are final, since the stored results depend on
  // both, and before the walks that use them.
  precheck(&v, act_algorithms);

  // 4. The ordinary names.
  umo_result_t vresult = UMO_R_UNSET;
  dns_dbiterator_t *it = nullptr;
  check_result(dns_db_createiterator(db, DNS_DB_NONSEC3, &it), "dns_db_createiterator()");
  dns_fixedname_t fname, fnext, fprev, fcut;
  dns_name_t *name = dns_fixedname_init(&fname), *nextname = dns_fixedname_init(&fnext),
             *prevname = nullptr, *zonecut = nullptr;
  dns_fixedname_init(&fprev);
  dns_fixedname_init(&fcut);
  // Keeps the first failure and ignores later ones, so the final message names the earliest. The
  // first call also turns "unset" into success.
  auto fold = [&](umo_result_t res) {
    if (vresult == UMO_R_UNSET) vresult = UMO_R_SUCCESS;
    if (vresult == UMO_R_SUCCESS && res != UMO_R_SUCCESS) vresult = res;
  };
  r = dns_dbiterator_first(it);
  bool done = r != UMO_R_SUCCESS;
  if (r != UMO_R_SUCCESS && r != UMO_R_NOMORE)
    fatal("iterating through the database failed: %s", umo_result_totext(r));
  while (!done) {
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, name);
    if (r == DNS_R_NEWORIGIN) r = UMO_R_SUCCESS;
    check_result(r, "dns_dbiterator_current()");
    // Names outside the zone take no part in the chains. They are only checked for a stray NSEC
    // set, then the iterator moves on.
    if (!dns_name_issubdomain(name, origin)) {
      check_no_nsec(&v, name, node);
      dns_db_detachnode(db, &node);
      r = dns_dbiterator_next(it);
      if (r == UMO_R_NOMORE) break;
      check_result(r, "dns_dbiterator_next()");
      continue;
    }
    bool isdelegation = is_delegation(db, ver, origin, name, node, nullptr);
    // The cut is remembered beyond this round. In zone order everything below it follows directly,
    // so one remembered name is enough to recognise that data until the next cut replaces it.
    if (isdelegation) {
      zonecut = dns_fixedname_name(&fcut);
      check_result(dns_name_copy(name, zonecut, nullptr), "dns_name_copy()");
    }
    // Looks for the next name that belongs in the NSEC chain, passing over out-of-zone names,
    // names below the cut and empty nodes. It leaves the iterator on that name, so the next outer
    // round reads it as its current one without another step.
    for (;;) {
      r = dns_dbiterator_next(it);
      if (r == UMO_R_NOMORE) {
        done = true;
        // The last name links back to the origin, which closes the NSEC chain.
        check_result(dns_name_copy(origin, nextname, nullptr), "dns_name_copy()");
        break;
      }
      if (r != UMO_R_SUCCESS)
        fatal("iterating through the database failed: %s", umo_result_totext(r));
      dns_dbnode_t *nextnode = nullptr;
      r = dns_dbiterator_current(it, &nextnode, nextname);
      if (r == DNS_R_NEWORIGIN) r = UMO_R_SUCCESS;
      check_result(r, "dns_dbiterator_current()");
      // The name just recorded as a cut has already been passed, so this catches only what lies
      // beneath it. For a cut at sub.example., ns.sub.example. is skipped and t.example. is not.
      if (!dns_name_issubdomain(nextname, origin) ||
          (zonecut != nullptr && dns_name_issubdomain(nextname, zonecut))) {
        check_no_nsec(&v, nextname, nextnode);
        dns_db_detachnode(db, &nextnode);
        continue;
      }
      bool empty = is_empty(&v, nextnode);
      dns_db_detachnode(db, &nextnode);
      if (!empty) break;
    }
    // Has to wait until the next name is known, because verifynsec compares it with the one in the
    // record. The node stayed attached across the search for that reason.
    fold(verifynode(&v, name, node, isdelegation, act_algorithms, bad_algorithms, &nsecset,
                    &nsec3paramset, nextname));
    // The first name has no predecessor and so no levels in between. The comparison needs the name
    // visited before this one, hence prevname is updated only afterwards.
    if (prevname != nullptr)
      fold(verifyemptynodes(&v, name, prevname, isdelegation, &nsec3paramset));
    prevname = dns_fixedname_name(&fprev);
    check_result(dns_name_copy(name, prevname, nullptr), "dns_name_copy()");
    dns_db_detachnode(db, &node);
  }
  dns_dbiterator_destroy(&it);

  // 5. The NSEC3 names.
  check_result(dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &it), "dns_db_createiterator()");
  for (r = dns_dbiterator_first(it); r == UMO_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    umo_result_t c = dns_dbiterator_current(it, &node, name);
    if (c == DNS_R_NEWORIGIN) c = UMO_R_SUCCESS;
    check_result(c, "dns_dbiterator_current()");
    // Checks signatures only: without the two sets no NSEC or NSEC3 test is made for these names.
    // The links between the records are judged from the heaps instead.
    check_result(verifynode(&v, name, node, false, act_algorithms, bad_algorithms, nullptr,
                            nullptr, nullptr),
                 "verifynode");
    // Collects the records present. The expected heap was filled by the walk over the ordinary
    // names, and both must be complete before the chains are compared.
    record_found(&v, name, node, &nsec3paramset);
    dns_db_detachnode(db, &node);
  }
  if (r != UMO_R_NOMORE) check_result(r, "dns_dbiterator_next()");
  dns_dbiterator_destroy(&it);

  // 6. Chains and results.
  fold(verify_nsec3_chains(&v));
  // The comparison has taken out and freed all elements, so only the empty heaps remain to be
  // destroyed.
  umo_heap_destroy(&v.expected_chains);
  umo_heap_destroy(&v.found_chains);
  for (dst_key_t *&k : v.keys) dst_key_free(&k);
  for (dns_rdataset_t *s : {&v.keyset, &keysigs, &soaset, &soasigs, &nsecset, &nsecsigs,
                            &nsec3paramset, &nsec3paramsigs})
    if (dns_rdataset_isassociated(s)) dns_rdataset_disassociate(s);

  bool anybad = false;
  for (int i = 0; i < 256; i++) anybad = anybad || bad_algorithms[i] != 0;
  // Failed algorithms are reported ahead of vresult, since signature faults appear only in this
  // table and not in the result of any node.
  if (anybad) {
    fprintf(stderr, "The zone is not fully signed for the following algorithms:");
    for (int i = 0; i < 256; i++)
      if (bad_algorithms[i] != 0) fprintf(stderr, " %s", fmtalg(unsigned(i)).c_str());
    fprintf(stderr, ".\n");
    fatal("DNSSEC completeness test failed.");
  }
  if (vresult != UMO_R_SUCCESS)
    fatal("DNSSEC completeness test failed (%s).", dns_result_totext(vresult));

  if (goodksk || ignore_kskflag) {
    fprintf(stderr, "Zone fully signed:\n");
    for (int i = 0; i < 256; i++) {
      // Lists every algorithm that has a key in any role, including those with only stand-by or
      // revoked keys, which were not checked.
      if (ksk_algorithms[i] == 0 && standby_ksk[i] == 0 && revoked_ksk[i] == 0 &&
          zsk_algorithms[i] == 0 && standby_zsk[i] == 0 && revoked_zsk[i] == 0)
        continue;
      std::string alg = fmtalg(unsigned(i));
      fprintf(stderr, "Algorithm: %s: KSKs: %u active, %u stand-by, %u revoked\n", alg.c_str(),
              ksk_algorithms[i], standby_ksk[i], revoked_ksk[i]);
      // The empty string padded to a width puts "ZSKs:" under "KSKs:": "Algorithm: " takes 11
      // columns and the colon and space after the name 2 more. A 9-character name gives an indent
      // of 22.
      fprintf(stderr, "%*sZSKs: %u active, %u %s, %u revoked\n", int(alg.size() + 13), "",
              zsk_algorithms[i], standby_zsk[i], keyset_kskonly ? "present" : "stand-by",
              revoked_zsk[i]);
    }
  }
}
