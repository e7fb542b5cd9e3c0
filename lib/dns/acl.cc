// Access lists: ordered elements matched first to last, with the prefix
// elements indexed by the ACL's IP table. A match looks the address up in the
// table once (the earliest prefix containing it), then checks the other
// elements that come before that prefix, in order; the first hit decides.
// Matching allocates nothing and changes nothing, so built lists are shared
// freely between threads.
#include <dns/acl.h>

#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/result.h>

namespace {

// Puts a slot from newelement into a known state before the caller fills in its kind. The slot is
// raw memory, so nothing in it may be read before this runs. The null nestedacl matters later:
// dns_acl_detach releases whatever nestedacl is not null, without looking at the element's type.
void initelement(dns_aclelement_t *e, dns_aclelementtype_t type, bool negative) {
  memset(e, 0, sizeof(*e));
  e->type = type;
  e->negative = negative ? UMO_TRUE : UMO_FALSE;
  dns_name_init(&e->keyname, nullptr);
  e->nestedacl = nullptr;
}

// Room for one more element; returns it, not yet counted.
dns_aclelement_t *newelement(dns_acl_t *acl) {
  if (acl->length == acl->alloc) {
    // Capacity starts at four and then doubles: 0 becomes 4, 4 becomes 8. Growing moves the
    // elements to a new block, so an element pointer obtained earlier, for instance through
    // matchelt, does not survive it.
    unsigned int n = acl->alloc < 4 ? 4 : acl->alloc * 2;
    auto *elts = static_cast<dns_aclelement_t *>(umo_mem_allocate(acl->mctx, n * sizeof(dns_aclelement_t)));
    if (acl->length > 0) memcpy(elts, acl->elements, acl->length * sizeof(*elts));
    // Key names point at their own dynamic storage, so moving the element
    // records is enough; the names' links are never used here.
    if (acl->elements != nullptr) umo_mem_free(acl->mctx, acl->elements);
    acl->elements = elts;
    acl->alloc = n;
  }
  return &acl->elements[acl->length];
}

// The add functions count the element last. Until length goes up, neither matching nor
// dns_acl_detach looks at the slot, so a failed add leaves no half-built element behind and the
// next add uses the slot again. has_negatives is sticky: once set, nothing here clears it.
void appended(dns_acl_t *acl, const dns_aclelement_t *e) {
  if (e->negative) acl->has_negatives = UMO_TRUE;
  acl->length++;
}

// The IPv4 address inside a mapped IPv6 address, when the environment asks
// for that; false otherwise.
bool unmapped(const umo_netaddr_t *addr, const dns_aclenv_t *env, umo_netaddr_t *v4) {
  if (env == nullptr || !env->match_mapped || addr->family != AF_INET6 ||
      !umo_netaddr_isv4mapped(addr))
    return false;
  umo_netaddr_fromv4mapped(v4, addr);
  return true;
}

// Compares whole bytes first, then the leading bits of the next one. For a /20 that is two full
// bytes and 4 bits under the mask 0xff << 4, cut to 0xf0. A /0 matches every address of its own
// family and none of the other.
bool prefixmatch(const umo_netaddr_t *addr, const dns_aclipprefix_t *p) {
  if (addr->family != p->address.family) return false;
  const uint8_t *a, *b;
  if (addr->family == AF_INET) {
    a = reinterpret_cast<const uint8_t *>(&addr->type.in);
    b = reinterpret_cast<const uint8_t *>(&p->address.type.in);
  } else if (addr->family == AF_INET6) {
    a = reinterpret_cast<const uint8_t *>(&addr->type.in6);
    b = reinterpret_cast<const uint8_t *>(&p->address.type.in6);
  } else {
    return false;
  }
  unsigned int bits = p->prefixlen, i = 0;
  for (; bits >= 8; bits -= 8, i++)
    if (a[i] != b[i]) return false;
  // Must come before the masked compare: after a full /32 or /128 the index already stands one
  // past the last address byte.
  if (bits == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

// An inner list matches only when it allows the address.
bool innermatch(const umo_netaddr_t *addr, const dns_name_t *signer, const dns_acl_t *inner,
                const dns_aclenv_t *env) {
  // A refusal inside the inner list (negative match) and no match at all (0) both come back as
  // false. The outer list then goes on to its next element instead of refusing the address at this
  // one.
  if (inner == nullptr) return false;
  int match = 0;
  (void)dns_acl_match(addr, signer, inner, env, &match, nullptr);
  return match > 0;
}

bool isloopbackhost(const dns_aclipprefix_t *p) {
  if (p->address.family == AF_INET)
    return p->prefixlen == 32 && ntohl(p->address.type.in.s_addr) == INADDR_LOOPBACK;
  if (p->address.family == AF_INET6)
    return p->prefixlen == 128 && IN6_IS_ADDR_LOOPBACK(&p->address.type.in6);
  return false;
}

// Scans in match order for an element that could let in someone other than this host or a key
// holder. The first such element settles the answer; reaching the end means none was found.
bool insecure(const dns_acl_t *acl, unsigned int depth) {
  for (unsigned int i = 0; i < acl->length; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
    if (e->type == dns_aclelementtype_any) {
      // Nothing after an "any" is ever reached.
      return !e->negative;
    }
    if (e->negative) continue;
    switch (e->type) {
      case dns_aclelementtype_ipprefix:
        if (!isloopbackhost(&e->ip_prefix)) return true;
        break;
      case dns_aclelementtype_keyname:
      case dns_aclelementtype_localhost:
        break;
      case dns_aclelementtype_localnets:
        return true;
      case dns_aclelementtype_nestedacl:
        // Deep nesting can only come from a cycle built by hand: call it
        // insecure rather than recurse without end.
        if (depth > 64 || insecure(e->nestedacl, depth + 1)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

// Builds an empty list holding one reference, which the caller owns. n only reserves room; with 0
// the array is first allocated by newelement.
umo_result_t dns_acl_create(umo_mem_t *mctx, int n, dns_acl_t **target) {
  REQUIRE(mctx != nullptr && target != nullptr && *target == nullptr);
  REQUIRE(n >= 0);
  auto *acl = static_cast<dns_acl_t *>(umo_mem_get(mctx, sizeof(dns_acl_t)));
  acl->mctx = nullptr;
  acl->iptable = nullptr;
  acl->elements = nullptr;
  acl->alloc = 0;
  acl->length = 0;
  acl->has_negatives = UMO_FALSE;
  acl->name = nullptr;
  umo_mem_attach(mctx, &acl->mctx);
  umo_refcount_init(&acl->refcount, 1);
  umo_result_t result = dns_iptable_create(mctx, &acl->iptable);
  if (result != UMO_R_SUCCESS) {
    // The context pointer sits inside the block about to be freed, so a copy is passed for the
    // free and the detach.
    umo_mem_t *m = acl->mctx;
    umo_mem_putanddetach(&m, acl, sizeof(*acl));
    return result;
  }
  acl->iptable->owner = acl;
  if (n > 0) {
    acl->elements =
        static_cast<dns_aclelement_t *>(umo_mem_allocate(mctx, unsigned(n) * sizeof(dns_aclelement_t)));
    acl->alloc = unsigned(n);
  }
  // Set once all the rest is in place, so DNS_ACL_VALID does not accept a list that is still being
  // built.
  acl->magic = DNS_ACL_MAGIC;
  *target = acl;
  return UMO_R_SUCCESS;
}

namespace {

// Makes a list with a single element, "any" or its negation, so the first element decides for
// every address. dns_acl_isany and dns_acl_isnone recognise the two forms by that first element.
umo_result_t makeany(umo_mem_t *mctx, bool negative, dns_acl_t **target) {
  dns_acl_t *acl = nullptr;
  umo_result_t result = dns_acl_create(mctx, 1, &acl);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_acl_addspecial(acl, dns_aclelementtype_any, negative ? UMO_TRUE : UMO_FALSE);
  if (result != UMO_R_SUCCESS) {
    dns_acl_detach(&acl);
    return result;
  }
  *target = acl;
  return UMO_R_SUCCESS;
}

}  // namespace

umo_result_t dns_acl_any(umo_mem_t *mctx, dns_acl_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  return makeany(mctx, false, target);
}

umo_result_t dns_acl_none(umo_mem_t *mctx, dns_acl_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  return makeany(mctx, true, target);
}

// The target must be null on entry; otherwise a reference already held there would be overwritten
// and leak.
void dns_acl_attach(dns_acl_t *source, dns_acl_t **target) {
  REQUIRE(DNS_ACL_VALID(source) && target != nullptr && *target == nullptr);
  umo_refcount_increment(&source->refcount, nullptr);
  *target = source;
}

void dns_acl_detach(dns_acl_t **aclp) {
  REQUIRE(aclp != nullptr && DNS_ACL_VALID(*aclp));
  dns_acl_t *acl = *aclp;
  *aclp = nullptr;
  unsigned int refs;
  // The caller that brings the count to zero tears the list down; the others return with only
  // their own pointer cleared.
  umo_refcount_decrement(&acl->refcount, &refs);
  if (refs != 0) return;
  for (unsigned int i = 0; i < acl->length; i++) {
    dns_aclelement_t *e = &acl->elements[i];
    if (e->type == dns_aclelementtype_keyname && dns_name_dynamic(&e->keyname))
      dns_name_free(&e->keyname, acl->mctx);
    // Drops the reference taken by dns_acl_addnested. This recurses: an inner list whose last
    // holder was this element is torn down here as well.
    if (e->nestedacl != nullptr) dns_acl_detach(&e->nestedacl);
  }
  if (acl->elements != nullptr) umo_mem_free(acl->mctx, acl->elements);
  // Clears the back pointer set in dns_acl_create while the table is still held, so it cannot be
  // left pointing at the freed list.
  acl->iptable->owner = nullptr;
  dns_iptable_detach(&acl->iptable);
  if (acl->name != nullptr) umo_mem_free(acl->mctx, acl->name);
  acl->magic = 0;
  umo_mem_t *mctx = acl->mctx;
  umo_mem_putanddetach(&mctx, acl, sizeof(*acl));
}

// Stores the prefix twice: as an element, which gives it its place in the order and its sign, and
// in the IP table, which dns_acl_match searches. The family and length are checked before
// newelement, so bad input leaves the list untouched.
umo_result_t dns_acl_addprefix(dns_acl_t *acl, const umo_netaddr_t *addr, unsigned int prefixlen,
                               umo_boolean_t negative) {
  REQUIRE(DNS_ACL_VALID(acl) && addr != nullptr);
  unsigned int maxbits;
  if (addr->family == AF_INET) maxbits = 32;
  else if (addr->family == AF_INET6) maxbits = 128;
  else return UMO_R_FAMILYNOSUPPORT;
  if (prefixlen > maxbits) return UMO_R_RANGE;
  dns_aclelement_t *e = newelement(acl);
  initelement(e, dns_aclelementtype_ipprefix, negative != 0);
  // The stored prefix has its host bits cleared, like the table's key, and no
  // zone: prefixes from configuration never carry one.
  umo_netaddr_t na = *addr;
  na.zone = 0;
  uint8_t *bytes = na.family == AF_INET ? reinterpret_cast<uint8_t *>(&na.type.in)
                                        : reinterpret_cast<uint8_t *>(&na.type.in6);
  for (unsigned int i = 0; i < maxbits / 8; i++) {
    if (prefixlen >= (i + 1) * 8) continue;
    if (prefixlen <= i * 8) bytes[i] = 0;
    else bytes[i] &= uint8_t(0xff << (8 - (prefixlen - i * 8)));
  }
  e->ip_prefix.address = na;
  e->ip_prefix.prefixlen = prefixlen;
  // Positions count from 1, so that 0 can mean "no prefix" in dns_acl_match. The element is not
  // counted yet, hence length + 1: the first element of a list gets position 1 and sits at index
  // 0.
  umo_result_t result =
      dns_iptable_addprefix2(acl->iptable, &na, prefixlen, !negative, acl->length + 1);
  if (result != UMO_R_SUCCESS) return result;
  appended(acl, e);
  return UMO_R_SUCCESS;
}

umo_result_t dns_acl_addkeyname(dns_acl_t *acl, const dns_name_t *keyname,
                                umo_boolean_t negative) {
  REQUIRE(DNS_ACL_VALID(acl) && keyname != nullptr);
  dns_aclelement_t *e = newelement(acl);
  initelement(e, dns_aclelementtype_keyname, negative != 0);
  // The element gets its own copy of the name, which dns_acl_detach frees; the caller's name is
  // not kept.
  umo_result_t result = dns_name_dup(keyname, acl->mctx, &e->keyname);
  if (result != UMO_R_SUCCESS) return result;
  appended(acl, e);
  return UMO_R_SUCCESS;
}

umo_result_t dns_acl_addnested(dns_acl_t *acl, dns_acl_t *nested, umo_boolean_t negative) {
  REQUIRE(DNS_ACL_VALID(acl) && DNS_ACL_VALID(nested) && acl != nested);
  dns_aclelement_t *e = newelement(acl);
  initelement(e, dns_aclelementtype_nestedacl, negative != 0);
  // The inner list is shared by reference, not copied, so elements added to it later also take
  // effect here.
  dns_acl_attach(nested, &e->nestedacl);
  appended(acl, e);
  return UMO_R_SUCCESS;
}

umo_result_t dns_acl_addspecial(dns_acl_t *acl, dns_aclelementtype_t type,
                                umo_boolean_t negative) {
  REQUIRE(DNS_ACL_VALID(acl));
  REQUIRE(type == dns_aclelementtype_any || type == dns_aclelementtype_localhost ||
          type == dns_aclelementtype_localnets);
  dns_aclelement_t *e = newelement(acl);
  initelement(e, type, negative != 0);
  appended(acl, e);
  return UMO_R_SUCCESS;
}

// Appends the source's elements after those already in dest, so dest's own elements are tried
// first. There is no rollback: when an add fails, the elements merged before it stay in dest.
umo_result_t dns_acl_merge(dns_acl_t *dest, const dns_acl_t *source, umo_boolean_t pos) {
  REQUIRE(DNS_ACL_VALID(dest) && DNS_ACL_VALID(source) && dest != source);
  for (unsigned int i = 0; i < source->length; i++) {
    const dns_aclelement_t *e = &source->elements[i];
    umo_boolean_t neg = pos ? e->negative : UMO_TRUE;
    umo_result_t result = UMO_R_SUCCESS;
    switch (e->type) {
      case dns_aclelementtype_ipprefix:
        // Going through the add function also enters the prefix in dest's table under its new
        // position. The source's second element, merged into a list of three, gets position 5.
        result = dns_acl_addprefix(dest, &e->ip_prefix.address, e->ip_prefix.prefixlen, neg);
        break;
      case dns_aclelementtype_keyname:
        result = dns_acl_addkeyname(dest, &e->keyname, neg);
        break;
      case dns_aclelementtype_nestedacl:
        result = dns_acl_addnested(dest, e->nestedacl, neg);
        break;
      default:
        result = dns_acl_addspecial(dest, e->type, neg);
        break;
    }
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

umo_boolean_t dns_acl_isany(const dns_acl_t *acl) {
  REQUIRE(DNS_ACL_VALID(acl));
  return acl->length > 0 && acl->elements[0].type == dns_aclelementtype_any &&
                 !acl->elements[0].negative
             ? UMO_TRUE
             : UMO_FALSE;
}

umo_boolean_t dns_acl_isnone(const dns_acl_t *acl) {
  REQUIRE(DNS_ACL_VALID(acl));
  // An empty list matches nothing and so allows nobody.
  if (acl->length == 0) return UMO_TRUE;
  return acl->elements[0].type == dns_aclelementtype_any && acl->elements[0].negative
             ? UMO_TRUE
             : UMO_FALSE;
}

umo_boolean_t dns_acl_isinsecure(const dns_acl_t *acl) {
  REQUIRE(DNS_ACL_VALID(acl));
  return insecure(acl, 0) ? UMO_TRUE : UMO_FALSE;
}

// Tests one element on its own and ignores its sign: a negative element that covers the request
// still returns true, and the caller applies the negation. matchelt is written only on a match.
umo_boolean_t dns_aclelement_match(const umo_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                                   const dns_aclelement_t *e, const dns_aclenv_t *env,
                                   const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr && e != nullptr);
  bool matched = false;
  switch (e->type) {
    case dns_aclelementtype_ipprefix: {
      umo_netaddr_t v4;
      // The address is tried as it came first, so a mapped address can match an IPv6 prefix
      // directly; its IPv4 form is tried only against IPv4 prefixes.
      matched = prefixmatch(reqaddr, &e->ip_prefix) ||
                (e->ip_prefix.address.family == AF_INET && unmapped(reqaddr, env, &v4) &&
                 prefixmatch(&v4, &e->ip_prefix));
      break;
    }
    case dns_aclelementtype_keyname:
      // An unsigned request has a null signer and matches no key element.
      matched = reqsigner != nullptr && dns_name_equal(reqsigner, &e->keyname);
      break;
    case dns_aclelementtype_nestedacl:
      matched = innermatch(reqaddr, reqsigner, e->nestedacl, env);
      break;
    case dns_aclelementtype_localhost:
      // Without an environment, or with an empty list in it, this element matches nothing.
      matched = env != nullptr && innermatch(reqaddr, reqsigner, env->localhost, env);
      break;
    case dns_aclelementtype_localnets:
      matched = env != nullptr && innermatch(reqaddr, reqsigner, env->localnets, env);
      break;
    case dns_aclelementtype_any:
      matched = true;
      break;
  }
  if (matched && matchelt != nullptr) *matchelt = e;
  return matched ? UMO_TRUE : UMO_FALSE;
}

umo_result_t dns_acl_match(const umo_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                           const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                           const dns_aclelement_t **matchelt) {
  REQUIRE(reqaddr != nullptr && DNS_ACL_VALID(acl) && match != nullptr);

  // The earliest prefix element containing the address (or its IPv4 form).
  unsigned int ippos = 0;
  if (acl->iptable->count > 0) {
    umo_boolean_t positive;
    unsigned int position;
    if (dns_iptable_search(acl->iptable, reqaddr, &positive, &position)) ippos = position;
    // The mapped form gets its own lookup, and the smaller position wins, since list order decides
    // and not which form of the address was found.
    umo_netaddr_t v4;
    if (unmapped(reqaddr, env, &v4) &&
        dns_iptable_search(acl->iptable, &v4, &positive, &position) &&
        (ippos == 0 || position < ippos))
      ippos = position;
  }

  // Elements of other kinds that come before it, in order.
  unsigned int end = ippos != 0 ? ippos - 1 : acl->length;
  for (unsigned int i = 0; i < end; i++) {
    const dns_aclelement_t *e = &acl->elements[i];
    // The table search has already shown that no prefix in this range contains the address.
    if (e->type == dns_aclelementtype_ipprefix) continue;
    if (dns_aclelement_match(reqaddr, reqsigner, e, env, nullptr)) {
      *match = e->negative ? -int(i + 1) : int(i + 1);
      if (matchelt != nullptr) *matchelt = e;
      return UMO_R_SUCCESS;
    }
  }
  if (ippos != 0) {
    INSIST(ippos <= acl->length);
    const dns_aclelement_t *e = &acl->elements[ippos - 1];
    *match = e->negative ? -int(ippos) : int(ippos);
    if (matchelt != nullptr) *matchelt = e;
    return UMO_R_SUCCESS;
  }
  *match = 0;
  if (matchelt != nullptr) *matchelt = nullptr;
  return UMO_R_SUCCESS;
}

// Both lists start empty, so localhost and localnets elements match nothing until the lists are
// filled. On failure both pointers are null and nothing is held.
umo_result_t dns_aclenv_init(umo_mem_t *mctx, dns_aclenv_t *env) {
  REQUIRE(mctx != nullptr && env != nullptr);
  env->localhost = nullptr;
  env->localnets = nullptr;
  env->match_mapped = UMO_FALSE;
  umo_result_t result = dns_acl_create(mctx, 0, &env->localhost);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_acl_create(mctx, 0, &env->localnets);
  if (result != UMO_R_SUCCESS) {
    dns_acl_detach(&env->localhost);
    return result;
  }
  return UMO_R_SUCCESS;
}

// Shares the lists rather than copying their elements. The target's pointers must be null or hold
// references, because non-null ones are released.
void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s) {
  REQUIRE(t != nullptr && s != nullptr);
  if (t == s) return;
  dns_acl_t *lh = nullptr, *ln = nullptr;
  // Take the new references first: s's lists may be the ones t holds.
  if (s->localhost != nullptr) dns_acl_attach(s->localhost, &lh);
  if (s->localnets != nullptr) dns_acl_attach(s->localnets, &ln);
  if (t->localhost != nullptr) dns_acl_detach(&t->localhost);
  if (t->localnets != nullptr) dns_acl_detach(&t->localnets);
  t->localhost = lh;
  t->localnets = ln;
  t->match_mapped = s->match_mapped;
}

// Drops the references and leaves both pointers null, so a second call does nothing. The structure
// itself belongs to the caller.
void dns_aclenv_destroy(dns_aclenv_t *env) {
  REQUIRE(env != nullptr);
  if (env->localhost != nullptr) dns_acl_detach(&env->localhost);
  if (env->localnets != nullptr) dns_acl_detach(&env->localnets);
}
