// Record ordering rules, matched in the order they were added.
#include <dns/order.h>

#include <atomic>
#include <list>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/fixedname.h>

namespace {
// Keeps a reference-counted list of rules that map a name, type and class to an ordering mode.
// Rules are appended one at a time, and a lookup walks them from the front and returns the mode of
// the first that fits, so a narrow rule must be added before a broader one that also covers it.
// Only the reference count is atomic; the list itself has no lock.
struct Rule {
  dns_fixedname_t name;
  bool wild;  // "*..." : everything below (and at) the suffix
  dns_rdatatype_t type;
  dns_rdataclass_t rdclass;
  unsigned int mode;
};
}  // namespace

struct dns_order {
  unsigned int magic = UMO_MAGIC('O', 'r', 'd', 'r');
  umo_mem_t *mctx = nullptr;
  std::atomic<unsigned int> refs{1};
  std::list<Rule> rules;  // the rules hold names in place: never copied
};

umo_result_t dns_order_create(umo_mem_t *mctx, dns_order_t **orderp) {
  REQUIRE(mctx != nullptr && orderp != nullptr && *orderp == nullptr);
  auto *o = new dns_order;
  umo_mem_attach(mctx, &o->mctx);
  *orderp = o;
  return UMO_R_SUCCESS;
}

umo_result_t dns_order_add(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                           dns_rdataclass_t rdclass, unsigned int mode) {
  REQUIRE(order != nullptr && name != nullptr);
  // Checked before the append, so a bad mode leaves the list as it was.
  if (mode != DNS_ORDER_FIXED && mode != DNS_ORDER_RANDOM && mode != DNS_ORDER_CYCLIC)
    return UMO_R_FAILURE;
  Rule &r = order->rules.emplace_back();
  dns_name_t *n = dns_fixedname_init(&r.name);
  r.wild = dns_name_iswildcard(name);
  if (r.wild) {
    dns_name_t suffix;
    dns_name_init(&suffix, nullptr);
    unsigned int labels = dns_name_countlabels(name);
    // Label 0 is the "*": "*.example.com." counts 4 labels with the root, and the 3 from label 1
    // on, "example.com.", are stored.
    dns_name_getlabelsequence(name, 1, labels - 1, &suffix);
    dns_name_copy(&suffix, n);
  } else {
    dns_name_copy(name, n);
  }
  r.type = rdtype;
  r.rdclass = rdclass;
  r.mode = mode;
  return UMO_R_SUCCESS;
}

unsigned int dns_order_find(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                            dns_rdataclass_t rdclass) {
  REQUIRE(order != nullptr && name != nullptr);
  for (Rule &r : order->rules) {
    if (r.type != dns_rdatatype_any && r.type != rdtype) continue;
    if (r.rdclass != dns_rdataclass_any && r.rdclass != rdclass) continue;
    const dns_name_t *rn = dns_fixedname_name(&r.name);
    if (r.wild ? dns_name_issubdomain(name, rn) : dns_name_equal(name, rn)) return r.mode;
  }
  // Also the answer for an empty list.
  return DNS_ORDER_CYCLIC;
}

void dns_order_attach(dns_order_t *source, dns_order_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1);
  *targetp = source;
}

void dns_order_detach(dns_order_t **orderp) {
  REQUIRE(orderp != nullptr && *orderp != nullptr);
  dns_order_t *o = *orderp;
  *orderp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  if (o->refs.fetch_sub(1) != 1) return;
  o->magic = 0;
  umo_mem_t *m = o->mctx;
  delete o;
  umo_mem_detach(&m);
}
