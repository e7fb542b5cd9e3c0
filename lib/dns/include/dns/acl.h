#pragma once
// Access lists (address-match lists). An ACL is an ordered list of elements:
// an address prefix, a key name (the TSIG or SIG(0) signer of a request), a
// nested ACL, the local host's addresses, the local networks, or any address;
// each element may be negated. Matching walks the list in order and the first
// element that matches decides: allowed when it is plain, denied when it is
// negated. The result is the signed 1-based position of that element, so
// callers that care about order (sort lists) can rank addresses by it.
//
// Prefix elements are also entered in the ACL's IP table, which finds the
// earliest prefix containing an address in one walk; the other elements are
// checked in order only up to that position.
//
// Nested lists (and the local host and local networks lists of the
// environment) match an element only when they allow the address: a nested
// list that denies an address does not match, so "! { ! a; }" never turns into
// an allowance through double negation.
//
// A built ACL is read-only and may be matched from any thread; building one
// (adding elements, merging) is for its creator alone.
#include <umo/netaddr.h>
#include <umo/refcount.h>
#include <umo/types.h>

#include <dns/iptable.h>
#include <dns/name.h>
#include <dns/types.h>

typedef enum {
  dns_aclelementtype_ipprefix = 0,
  dns_aclelementtype_keyname = 1,
  dns_aclelementtype_nestedacl = 2,
  dns_aclelementtype_localhost = 3,
  dns_aclelementtype_localnets = 4,
  dns_aclelementtype_any = 5,
} dns_aclelementtype_t;

typedef struct dns_aclipprefix {
  umo_netaddr_t address;  // host bits cleared
  unsigned int prefixlen;
} dns_aclipprefix_t;

typedef struct dns_aclelement {
  dns_aclelementtype_t type;
  umo_boolean_t negative;
  dns_aclipprefix_t ip_prefix;  // ipprefix
  dns_name_t keyname;           // keyname (owned copy)
  dns_acl_t *nestedacl;         // nestedacl (one reference)
} dns_aclelement_t;

#define DNS_ACL_MAGIC UMO_MAGIC('D', 'a', 'c', 'l')
#define DNS_ACL_VALID(a) UMO_MAGIC_VALID(a, DNS_ACL_MAGIC)

struct dns_acl {
  unsigned int magic;
  umo_mem_t *mctx;
  umo_refcount_t refcount;
  dns_iptable_t *iptable;      // the prefix elements, by position
  dns_aclelement_t *elements;  // in list order
  unsigned int alloc;          // room in elements
  unsigned int length;         // elements in use
  umo_boolean_t has_negatives;  // some element is negated
  char *name;                  // the configured name of a named acl, or NULL
};

// What "localhost" and "localnets" mean where an ACL is matched: the server's
// interface scan fills them; match_mapped lets an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) match the IPv4 elements as a.b.c.d.
typedef struct dns_aclenv {
  dns_acl_t *localhost;  // NULL matches nothing
  dns_acl_t *localnets;  // NULL matches nothing
  umo_boolean_t match_mapped;
} dns_aclenv_t;

// A new empty ACL (it matches nothing) with room for n elements (0 is fine).
umo_result_t dns_acl_create(umo_mem_t *mctx, int n, dns_acl_t **target);
// "any": allows every address. "none": denies every address.
umo_result_t dns_acl_any(umo_mem_t *mctx, dns_acl_t **target);
umo_result_t dns_acl_none(umo_mem_t *mctx, dns_acl_t **target);
void dns_acl_attach(dns_acl_t *source, dns_acl_t **target);
// Drops one reference (the ACL and its nested lists are released with the
// last) and clears *aclp.
void dns_acl_detach(dns_acl_t **aclp);

// Appending elements. Prefix bits past prefixlen are ignored; 41 / 48 as in
// dns_iptable_addprefix. The key name is copied; the nested ACL is attached
// (it must not be acl itself). addspecial takes the any, localhost and
// localnets types.
umo_result_t dns_acl_addprefix(dns_acl_t *acl, const umo_netaddr_t *addr, unsigned int prefixlen,
                               umo_boolean_t negative);
umo_result_t dns_acl_addkeyname(dns_acl_t *acl, const dns_name_t *keyname,
                                umo_boolean_t negative);
umo_result_t dns_acl_addnested(dns_acl_t *acl, dns_acl_t *nested, umo_boolean_t negative);
umo_result_t dns_acl_addspecial(dns_acl_t *acl, dns_aclelementtype_t type,
                                umo_boolean_t negative);

// Appends source's elements to dest in order. With pos false every appended
// element is negated: for a source without negated elements the result then
// denies what source allows, as "! { source }" would.
umo_result_t dns_acl_merge(dns_acl_t *dest, const dns_acl_t *source, umo_boolean_t pos);

// The first element is a plain "any": every address is allowed.
umo_boolean_t dns_acl_isany(const dns_acl_t *acl);
// Nothing can be allowed: the list is empty or starts with a negated "any".
umo_boolean_t dns_acl_isnone(const dns_acl_t *acl);
// Some peer is allowed by its address alone, without a key: a reachable plain
// element that is any, localnets, a prefix other than the loopback host
// addresses (127.0.0.1/32, ::1/128), or a nested list that is itself insecure.
umo_boolean_t dns_acl_isinsecure(const dns_acl_t *acl);

// Matches a request from reqaddr, signed by reqsigner (NULL when unsigned).
// Always 0; *match is +p (allowed) or -p (denied) with p the 1-based position
// of the deciding element, or 0 when nothing matched; *matchelt (when not
// NULL) gets the deciding element or NULL. env may be NULL (then localhost and
// localnets match nothing and mapped addresses are not unmapped).
umo_result_t dns_acl_match(const umo_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                           const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                           const dns_aclelement_t **matchelt);
// Whether the element matches, ignoring its own negation; on a match
// *matchelt (when not NULL) is set to the element.
umo_boolean_t dns_aclelement_match(const umo_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                                   const dns_aclelement_t *e, const dns_aclenv_t *env,
                                   const dns_aclelement_t **matchelt);

// An environment with empty localhost and localnets lists, match_mapped off.
umo_result_t dns_aclenv_init(umo_mem_t *mctx, dns_aclenv_t *env);
// t takes references to s's lists (releasing its own) and s's flag.
void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s);
void dns_aclenv_destroy(dns_aclenv_t *env);
