// Address-match lists of the configuration as access lists. The walk follows
// the grammar's element kinds (prefix, key reference, nested list, negation,
// name); named acls are looked up among the configuration's `acl` statements,
// built once per context and nesting depth, and guarded against loops by the
// set of names whose build is under way.
#include <umocfg/aclconf.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <strings.h>

#include <umo/assertions.h>
#include <umo/mem.h>
#include <umo/refcount.h>
#include <umo/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>

#include <umocfg/grammar.h>

// Turns a parsed address-match list into a reference-counted access list. The entry point checks
// its arguments and calls build, which creates the list and passes each element to addelement;
// nested lists and named acls lead back into build one nesting level lower. The context is shared
// by these calls: it holds finished named lists for reuse and the stack of names being built.
// Results are handed out as references the caller must detach, and on failure the target is left
// untouched.
#define CFG_ACLCONFCTX_MAGIC UMO_MAGIC('A', 'c', 'l', 'C')
#define CFG_ACLCONFCTX_VALID(c) UMO_MAGIC_VALID(c, CFG_ACLCONFCTX_MAGIC)

namespace {

// The level is part of the key because the same statement can give different lists: at level 0
// inner lists may be merged, above it they stay nested.
struct namedacl {
  std::string name;
  unsigned int nest_level;
  dns_acl_t *acl;
};

}  // namespace

struct cfg_aclconfctx {
  unsigned int magic;
  umo_mem_t *mctx;
  umo_refcount_t refcount;
  // Holds one reference to each list, released when the last user detaches the context.
  std::vector<namedacl> cache;
  std::vector<std::string> building;  // names whose build is under way
};

umo_result_t cfg_aclconfctx_create(umo_mem_t *mctx, cfg_aclconfctx_t **ret) {
  REQUIRE(mctx != nullptr && ret != nullptr && *ret == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(cfg_aclconfctx_t));
  // The vectors are constructed here, but the plain members stay indeterminate and have to be set
  // one by one. The magic is set last, once the rest is in place.
  auto *actx = new (mem) cfg_aclconfctx;
  actx->mctx = nullptr;
  umo_mem_attach(mctx, &actx->mctx);
  umo_refcount_init(&actx->refcount, 1);
  actx->magic = CFG_ACLCONFCTX_MAGIC;
  *ret = actx;
  return UMO_R_SUCCESS;
}

void cfg_aclconfctx_attach(cfg_aclconfctx_t *src, cfg_aclconfctx_t **dest) {
  REQUIRE(CFG_ACLCONFCTX_VALID(src) && dest != nullptr && *dest == nullptr);
  umo_refcount_increment(&src->refcount, nullptr);
  *dest = src;
}

void cfg_aclconfctx_detach(cfg_aclconfctx_t **actxp) {
  REQUIRE(actxp != nullptr && CFG_ACLCONFCTX_VALID(*actxp));
  cfg_aclconfctx_t *actx = *actxp;
  *actxp = nullptr;
  unsigned int refs;
  umo_refcount_decrement(&actx->refcount, &refs);
  if (refs != 0) return;
  for (namedacl &n : actx->cache) dns_acl_detach(&n.acl);
  actx->magic = 0;
  // The memory context is copied out before the destructor runs, because the object's own memory
  // goes back to it afterwards.
  umo_mem_t *mctx = actx->mctx;
  actx->~cfg_aclconfctx();
  umo_mem_putanddetach(&mctx, actx, sizeof(cfg_aclconfctx_t));
}

namespace {

// The value of the `acl` statement called name, or NULL.
const cfg_obj_t *findacl(const cfg_obj_t *cctx, const char *name) {
  if (cctx == nullptr) return nullptr;
  const cfg_obj_t *acls = nullptr;
  if (cfg_map_get(cctx, "acl", &acls) != UMO_R_SUCCESS) return nullptr;
  // Names compare without regard to case, and the first matching statement wins.
  for (const cfg_listelt_t *elt = cfg_list_first(acls); elt != nullptr;
       elt = cfg_list_next(elt)) {
    const cfg_obj_t *acl = cfg_listelt_value(elt);
    const cfg_obj_t *aclname = cfg_tuple_get(acl, "name");
    if (aclname != nullptr && strcasecmp(cfg_obj_asstring(aclname), name) == 0)
      return cfg_tuple_get(acl, "value");
  }
  return nullptr;
}

umo_result_t build(const cfg_obj_t *caml, const cfg_obj_t *cctx, umo_log_t *lctx,
                   cfg_aclconfctx_t *ctx, umo_mem_t *mctx, unsigned int nest_level,
                   dns_acl_t **target);

// Finds or builds the list for a named acl. Both ways leave the caller with a reference of its
// own, beside the one the cache keeps.
umo_result_t namedacl_get(const cfg_obj_t *ref, const char *name, const cfg_obj_t *cctx,
                          umo_log_t *lctx, cfg_aclconfctx_t *ctx, umo_mem_t *mctx,
                          unsigned int nest_level, dns_acl_t **target) {
  for (const namedacl &n : ctx->cache) {
    if (n.nest_level == nest_level && strcasecmp(n.name.c_str(), name) == 0) {
      dns_acl_attach(n.acl, target);
      return UMO_R_SUCCESS;
    }
  }
  // With a { b; } and b { a; }, building a pushes a, then b; the reference back to a is found here
  // and ends the recursion. The level is not compared, since a loop is a loop at any depth.
  for (const std::string &b : ctx->building) {
    if (strcasecmp(b.c_str(), name) == 0) {
      cfg_obj_log(ref, lctx, UMO_LOG_ERROR, "acl loop detected: %s", name);
      return UMO_R_FAILURE;
    }
  }
  const cfg_obj_t *value = findacl(cctx, name);
  if (value == nullptr) {
    cfg_obj_log(ref, lctx, UMO_LOG_ERROR, "undefined ACL '%s'", name);
    return UMO_R_NOTFOUND;
  }
  ctx->building.emplace_back(name);
  dns_acl_t *acl = nullptr;
  umo_result_t result = build(value, cctx, lctx, ctx, mctx, nest_level, &acl);
  // Popped on failure as well, or a later reference to the same name would be reported as a loop.
  // A failed build is not cached.
  ctx->building.pop_back();
  if (result != UMO_R_SUCCESS) return result;
  acl->name = umo_mem_strdup(acl->mctx, name);
  ctx->cache.push_back(namedacl{name, nest_level, nullptr});
  dns_acl_attach(acl, &ctx->cache.back().acl);
  *target = acl;
  return UMO_R_SUCCESS;
}

// Adds an inner list as one element, or folds it in where that means the same.
umo_result_t addinner(dns_acl_t *dacl, dns_acl_t *inner, bool neg, unsigned int nest_level) {
  // Merging puts the inner entries directly among the outer ones, so it is done only at level 0
  // and only when the inner list has no negated entries of its own.
  if (nest_level > 0 || inner->has_negatives) return dns_acl_addnested(dacl, inner, neg);
  return dns_acl_merge(dacl, inner, neg ? UMO_FALSE : UMO_TRUE);
}

umo_result_t addelement(dns_acl_t *dacl, const cfg_obj_t *ce, const cfg_obj_t *cctx,
                        umo_log_t *lctx, cfg_aclconfctx_t *ctx, umo_mem_t *mctx,
                        unsigned int nest_level) {
  bool neg = false;
  // Every negation wraps the element in another tuple; an even number cancels out, so !!x is
  // treated as x.
  while (cfg_obj_istype(ce, &cfg_type_negated)) {
    neg = !neg;
    ce = cfg_tuple_get(ce, "negated");
  }
  // The level stops at 0: a call with 2 builds its inner lists at 1, theirs at 0, and anything
  // deeper at 0 too.
  unsigned int inner_level = nest_level > 0 ? nest_level - 1 : 0;

  if (cfg_obj_isnetprefix(ce)) {
    umo_netaddr_t addr;
    unsigned int bits;
    cfg_obj_asnetprefix(ce, &addr, &bits);
    umo_result_t result = dns_acl_addprefix(dacl, &addr, bits, neg);
    if (result != UMO_R_SUCCESS)
      cfg_obj_log(ce, lctx, UMO_LOG_ERROR, "address prefix: %s", umo_result_totext(result));
    return result;
  }
  // Tested before plain strings, because a key reference is also stored as a string and would
  // otherwise be looked up as an acl name.
  if (cfg_obj_istype(ce, &cfg_type_keyref)) {
    const char *keyname = cfg_obj_asstring(ce);
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_init(&fn);
    umo_result_t result = dns_name_fromstring(name, keyname, 0, nullptr);
    if (result != UMO_R_SUCCESS) {
      cfg_obj_log(ce, lctx, UMO_LOG_ERROR, "invalid key name '%s': %s", keyname,
                  umo_result_totext(result));
      return result;
    }
    return dns_acl_addkeyname(dacl, name, neg);
  }
  if (cfg_obj_islist(ce)) {
    dns_acl_t *inner = nullptr;
    umo_result_t result = build(ce, cctx, lctx, ctx, mctx, inner_level, &inner);
    if (result != UMO_R_SUCCESS) return result;
    result = addinner(dacl, inner, neg, nest_level);
    dns_acl_detach(&inner);
    return result;
  }
  if (cfg_obj_isstring(ce)) {
    const char *name = cfg_obj_asstring(ce);
    // The four built-in names are tested before any lookup, so an acl statement with one of these
    // names is not consulted here. "none" is stored as a negated "any", which makes "!none" a
    // plain "any".
    if (strcasecmp(name, "any") == 0) return dns_acl_addspecial(dacl, dns_aclelementtype_any, neg);
    if (strcasecmp(name, "none") == 0)
      return dns_acl_addspecial(dacl, dns_aclelementtype_any, !neg);
    if (strcasecmp(name, "localhost") == 0)
      return dns_acl_addspecial(dacl, dns_aclelementtype_localhost, neg);
    if (strcasecmp(name, "localnets") == 0)
      return dns_acl_addspecial(dacl, dns_aclelementtype_localnets, neg);
    dns_acl_t *inner = nullptr;
    umo_result_t result = namedacl_get(ce, name, cctx, lctx, ctx, mctx, inner_level, &inner);
    if (result != UMO_R_SUCCESS) return result;
    result = addinner(dacl, inner, neg, nest_level);
    dns_acl_detach(&inner);
    return result;
  }
  cfg_obj_log(ce, lctx, UMO_LOG_ERROR, "address match list contains unsupported element type");
  return UMO_R_FAILURE;
}

umo_result_t build(const cfg_obj_t *caml, const cfg_obj_t *cctx, umo_log_t *lctx,
                   cfg_aclconfctx_t *ctx, umo_mem_t *mctx, unsigned int nest_level,
                   dns_acl_t **target) {
  // A value that is not a list is handled as a list of one element.
  unsigned int n = cfg_obj_islist(caml) ? cfg_list_length(caml, UMO_FALSE) : 1;
  dns_acl_t *dacl = nullptr;
  umo_result_t result = dns_acl_create(mctx, int(n), &dacl);
  if (result != UMO_R_SUCCESS) return result;
  if (cfg_obj_islist(caml)) {
    for (const cfg_listelt_t *elt = cfg_list_first(caml); elt != nullptr && result == UMO_R_SUCCESS;
         elt = cfg_list_next(elt))
      result = addelement(dacl, cfg_listelt_value(elt), cctx, lctx, ctx, mctx, nest_level);
  } else {
    result = addelement(dacl, caml, cctx, lctx, ctx, mctx, nest_level);
  }
  if (result != UMO_R_SUCCESS) {
    // The half-built list is dropped here, so callers have nothing to release after a failure.
    dns_acl_detach(&dacl);
    return result;
  }
  *target = dacl;
  return UMO_R_SUCCESS;
}

}  // namespace

// cctx may be NULL; a list that refers to a named acl then fails as undefined, while addresses,
// keys and built-in names still work.
umo_result_t cfg_acl_fromconfig(const cfg_obj_t *caml, const cfg_obj_t *cctx, umo_log_t *lctx,
                                cfg_aclconfctx_t *ctx, umo_mem_t *mctx, unsigned int nest_level,
                                dns_acl_t **target) {
  REQUIRE(caml != nullptr && CFG_ACLCONFCTX_VALID(ctx) && mctx != nullptr);
  REQUIRE(target != nullptr && *target == nullptr);
  return build(caml, cctx, lctx, ctx, mctx, nest_level, target);
}
