// The validator. The chain of trust is proven by one synchronous engine that
// asks a lookup function for every DS and DNSKEY set it needs; the engine keeps
// no state between runs except what it marks secure. The asynchronous validator
// the resolver uses wraps it: its lookup answers from the validator's own fetch
// results and the view's cache, and when a set is missing it starts a fetch
// (without validation: the engine proves what comes back itself), waits for it,
// and runs the engine again from the start. Runs are cheap after the first,
// since every set already proven carries trust secure.
//
// Rules the engine holds to:
//  - a set is secure only when an RRSIG of a supported algorithm, inside its
//    validity window (or expired with accept-expired), verifies it with a key of
//    a DNSKEY set that is itself secure: matched by an anchor, or by a secure DS;
//  - a zone is insecure only when proven so: no anchor above it, a delegation
//    whose DS absence is proven (opt-out included), or a DS set listing no
//    algorithm and digest we can use;
//  - a wildcard expansion is not secure without the proof that the name does
//    not exist, and an opt-out proof never gives secure;
//  - bogus is never turned into insecure, and must-be-secure names fail when
//    they come out insecure.
#include <dns/validator.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/event.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/serial.h>
#include <umo/stdtime.h>
#include <umo/task.h>

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/keytable.h>
#include <dns/keyvalues.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dst/dst.h>

namespace {

constexpr unsigned int kRevoke = 0x0080u;  // DNSKEY REVOKE flag
constexpr int kMaxDepth = 128;             // chain steps in one run (loops end here)

enum class st { secure, insecure, bogus, wait };

struct outcome {
  st s;
  umo_result_t r;
};

outcome secure() { return {st::secure, UMO_R_SUCCESS}; }
outcome insecure() { return {st::insecure, UMO_R_SUCCESS}; }
outcome bogus(umo_result_t r) { return {st::bogus, r}; }
outcome waiting() { return {st::wait, DNS_R_WAIT}; }

void found_init(dns_validator_found_t *f) {
  dns_rdataset_init(&f->rdataset);
  dns_rdataset_init(&f->sigrdataset);
  f->nproofs = 0;
  for (unsigned int i = 0; i < DNS_VALIDATOR_MAXPROOFS; i++) {
    dns_fixedname_init(&f->proofname[i]);
    dns_rdataset_init(&f->proof[i]);
    dns_rdataset_init(&f->proofsig[i]);
  }
}

// Proof sets first: they may view a negative-cache entry held in rdataset.
void found_clear(dns_validator_found_t *f) {
  for (unsigned int i = 0; i < DNS_VALIDATOR_MAXPROOFS; i++) {
    if (dns_rdataset_isassociated(&f->proof[i])) dns_rdataset_disassociate(&f->proof[i]);
    if (dns_rdataset_isassociated(&f->proofsig[i])) dns_rdataset_disassociate(&f->proofsig[i]);
  }
  f->nproofs = 0;
  if (dns_rdataset_isassociated(&f->rdataset)) dns_rdataset_disassociate(&f->rdataset);
  if (dns_rdataset_isassociated(&f->sigrdataset)) dns_rdataset_disassociate(&f->sigrdataset);
}

// Clones what src holds into dst (initialised, empty).
void found_copy(dns_validator_found_t *src, dns_validator_found_t *dst) {
  if (dns_rdataset_isassociated(&src->rdataset)) dns_rdataset_clone(&src->rdataset, &dst->rdataset);
  if (dns_rdataset_isassociated(&src->sigrdataset))
    dns_rdataset_clone(&src->sigrdataset, &dst->sigrdataset);
  for (unsigned int i = 0; i < src->nproofs; i++) {
    dns_name_copy(dns_fixedname_name(&src->proofname[i]), dns_fixedname_name(&dst->proofname[i]));
    if (dns_rdataset_isassociated(&src->proof[i])) dns_rdataset_clone(&src->proof[i], &dst->proof[i]);
    if (dns_rdataset_isassociated(&src->proofsig[i]))
      dns_rdataset_clone(&src->proofsig[i], &dst->proofsig[i]);
  }
  dst->nproofs = src->nproofs;
}

// The NSEC/NSEC3 sets (with their RRSIG sets) of a negative-cache entry into
// f; the entry itself is kept in f->rdataset, since the sets view it.
void found_fromncache(dns_rdataset_t *ncache, dns_validator_found_t *f) {
  if (&f->rdataset != ncache) dns_rdataset_clone(ncache, &f->rdataset);
  dns_rdataset_t *neg = &f->rdataset;
  // First the owners and types (binding sets moves the entry's position).
  struct item {
    dns_fixedname_t name;
    dns_rdatatype_t type;
  };
  std::vector<std::unique_ptr<item>> items;
  for (umo_result_t r = dns_rdataset_first(neg); r == UMO_R_SUCCESS; r = dns_rdataset_next(neg)) {
    dns_fixedname_t fo;
    dns_name_t *owner = dns_fixedname_init(&fo);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_ncache_current(neg, owner, &set);
    if (set.type == dns_rdatatype_nsec || set.type == dns_rdatatype_nsec3) {
      items.emplace_back(new item);
      dns_name_copy(owner, dns_fixedname_init(&items.back()->name));
      items.back()->type = set.type;
    }
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
  }
  for (auto &it : items) {
    if (f->nproofs == DNS_VALIDATOR_MAXPROOFS) break;
    unsigned int i = f->nproofs;
    const dns_name_t *owner = dns_fixedname_name(&it->name);
    if (dns_ncache_getrdataset(neg, owner, it->type, &f->proof[i]) != UMO_R_SUCCESS) continue;
    dns_name_copy(owner, dns_fixedname_name(&f->proofname[i]));
    dns_ncache_getsigrdataset(neg, owner, it->type, &f->proofsig[i]);
    f->nproofs++;
  }
}

struct found_deleter {
  void operator()(dns_validator_found_t *f) const {
    found_clear(f);
    delete f;
  }
};
using found_ptr = std::unique_ptr<dns_validator_found_t, found_deleter>;

found_ptr found_new() {
  found_ptr f(new dns_validator_found_t);
  found_init(f.get());
  return f;
}

std::string namekey(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  std::string s(buf);
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The signer of the first RRSIG of a set (the zone of the signed data).
bool first_signer(dns_rdataset_t *sigs, dns_name_t *signer) {
  if (sigs == nullptr || !dns_rdataset_isassociated(sigs)) return false;
  for (umo_result_t r = dns_rdataset_first(sigs); r == UMO_R_SUCCESS; r = dns_rdataset_next(sigs)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(sigs, &rd);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rd, &sig, nullptr) != UMO_R_SUCCESS) continue;
    dns_name_copy(&sig.signer, signer);
    return true;
  }
  return false;
}

struct engine {
  dns_validator_env_t *env;
  umo_stdtime_t now;
  int depth = 0;
  struct zone {
    std::string key;
    outcome o;
    found_ptr keys;  // the proven DNSKEY set (secure) when o is secure
  };
  std::vector<zone> zones;

  explicit engine(dns_validator_env_t *e) : env(e) {
    now = e->now;
    if (now == 0) umo_stdtime_get(&now);
  }

  bool algok(const dns_name_t *name, unsigned int alg) {
    if (!dst_algorithm_supported(alg)) return false;
    return env->algsupported == nullptr || env->algsupported(env->arg, name, alg);
  }

  umo_result_t lookup(const dns_name_t *name, dns_rdatatype_t type, dns_validator_found_t *f) {
    if (env->lookup == nullptr) return UMO_R_NOTFOUND;
    return env->lookup(env->arg, name, type, f);
  }

  // Signature window against our clock. 0, DNS_R_SIGFUTURE or DNS_R_SIGEXPIRED.
  umo_result_t window(const dns_rdata_rrsig_t &sig) {
    if (umo_serial_lt(sig.timeexpire, sig.timesigned)) return DNS_R_SIGINVALID;
    if (umo_serial_lt(static_cast<uint32_t>(now), sig.timesigned)) return DNS_R_SIGFUTURE;
    if (umo_serial_lt(sig.timeexpire, static_cast<uint32_t>(now)) && !env->acceptexpired)
      return DNS_R_SIGEXPIRED;
    return UMO_R_SUCCESS;
  }

  // Tries one RRSIG against one key. 0, DNS_R_FROMWILDCARD or a failure.
  umo_result_t try_key(const dns_name_t *name, dns_rdataset_t *rds, dst_key_t *key,
                       dns_rdata_t *sigrdata, dns_name_t *wild) {
    return dns_dnssec_verify3(name, rds, key, true, env->maxbits, env->mctx, sigrdata, wild);
  }

  // Verifies rds with a key of the secure DNSKEY set `keys` of `signer`.
  umo_result_t verify_with_keyset(const dns_name_t *name, dns_rdataset_t *rds,
                                  dns_rdataset_t *sigrds, const dns_name_t *signer,
                                  dns_rdataset_t *keys, dns_name_t *wild, bool *fromwild) {
    umo_result_t last = DNS_R_NOVALIDSIG;
    for (umo_result_t r = dns_rdataset_first(sigrds); r == UMO_R_SUCCESS;
         r = dns_rdataset_next(sigrds)) {
      dns_rdata_t sigrd = DNS_RDATA_INIT;
      dns_rdataset_current(sigrds, &sigrd);
      dns_rdata_rrsig_t sig;
      if (dns_rdata_tostruct(&sigrd, &sig, nullptr) != UMO_R_SUCCESS) continue;
      if (sig.covered != rds->type || !dns_name_equal(&sig.signer, signer)) continue;
      if (!algok(signer, sig.algorithm)) continue;
      umo_result_t w = window(sig);
      if (w != UMO_R_SUCCESS) {
        last = w;
        continue;
      }
      // The key set's own iteration must not disturb the outer loop: clone it.
      dns_rdataset_t kc;
      dns_rdataset_init(&kc);
      dns_rdataset_clone(keys, &kc);
      bool done = false;
      umo_result_t vr = DNS_R_NOVALIDSIG;
      for (umo_result_t k = dns_rdataset_first(&kc); k == UMO_R_SUCCESS && !done;
           k = dns_rdataset_next(&kc)) {
        dns_rdata_t keyrd = DNS_RDATA_INIT;
        dns_rdataset_current(&kc, &keyrd);
        dns_rdata_dnskey_t dk;
        if (dns_rdata_tostruct(&keyrd, &dk, nullptr) != UMO_R_SUCCESS) continue;
        if (dk.algorithm != sig.algorithm || dk.protocol != 3) continue;
        if ((dk.flags & DNS_KEYFLAG_OWNERMASK) != DNS_KEYOWNER_ZONE) continue;
        if ((dk.flags & kRevoke) != 0) continue;
        umo_region_t kr;
        dns_rdata_toregion(&keyrd, &kr);
        if (dst_region_computeid(&kr, dk.algorithm) != sig.keyid) continue;
        dst_key_t *key = nullptr;
        if (dns_dnssec_keyfromrdata(signer, &keyrd, env->mctx, &key) != UMO_R_SUCCESS) continue;
        vr = try_key(name, rds, key, &sigrd, wild);
        dst_key_free(&key);
        if (vr == UMO_R_SUCCESS || vr == DNS_R_FROMWILDCARD) done = true;
      }
      dns_rdataset_disassociate(&kc);
      if (done) {
        if (vr == DNS_R_FROMWILDCARD && fromwild != nullptr) *fromwild = true;
        return UMO_R_SUCCESS;
      }
      last = vr;
    }
    return last;
  }

  // A positive set: who signed it, is the signer's key set secure, does a
  // signature verify.
  outcome verify_rrset(const dns_name_t *name, dns_rdataset_t *rds, dns_rdataset_t *sigrds,
                       dns_name_t *wild, bool *fromwild) {
    if (rds->trust >= dns_trust_secure && (sigrds == nullptr || !dns_rdataset_isassociated(sigrds) ||
                                           sigrds->trust >= dns_trust_secure))
      return secure();
    if (++depth > kMaxDepth) return bogus(DNS_R_BROKENCHAIN);
    dns_fixedname_t fs;
    dns_name_t *signer = dns_fixedname_init(&fs);
    bool have = false;
    if (sigrds != nullptr && dns_rdataset_isassociated(sigrds)) {
      for (umo_result_t r = dns_rdataset_first(sigrds); r == UMO_R_SUCCESS && !have;
           r = dns_rdataset_next(sigrds)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(sigrds, &rd);
        dns_rdata_rrsig_t sig;
        if (dns_rdata_tostruct(&rd, &sig, nullptr) != UMO_R_SUCCESS) continue;
        if (sig.covered != rds->type) continue;
        if (!dns_name_issubdomain(name, &sig.signer)) continue;
        // DS lives in the parent: a signature by the child is not the parent's.
        if (rds->type == dns_rdatatype_ds && dns_name_equal(name, &sig.signer)) continue;
        if (!algok(&sig.signer, sig.algorithm)) continue;
        dns_name_copy(&sig.signer, signer);
        have = true;
      }
    }
    if (!have) {
      // No usable signature: fine only where the zone is proven unsigned. A DS
      // set belongs to the parent's zone.
      dns_fixedname_t fz;
      dns_name_t *zname = dns_fixedname_init(&fz);
      dns_name_copy(name, zname);
      unsigned int labels = dns_name_countlabels(name);
      if (rds->type == dns_rdatatype_ds && labels > 1) {
        dns_name_t tmp;
        unsigned char off[DNS_NAME_MAXLABELS];
        dns_name_init(&tmp, off);
        dns_name_getlabelsequence(name, 1, labels - 1, &tmp);
        dns_name_copy(&tmp, zname);
      }
      outcome o = prove_unsigned(zname);
      if (o.s == st::bogus) o.r = DNS_R_NOVALIDSIG;
      return o;
    }
    dns_rdataset_t *keys = nullptr;
    outcome k = (rds->type == dns_rdatatype_dnskey && dns_name_equal(name, signer))
                    ? zone_keys(signer, rds, sigrds, &keys)
                    : zone_keys(signer, nullptr, nullptr, &keys);
    if (k.s != st::secure) return k;
    if (rds->type == dns_rdatatype_dnskey && dns_name_equal(name, signer)) return secure();
    umo_result_t r = verify_with_keyset(name, rds, sigrds, signer, keys, wild, fromwild);
    if (r != UMO_R_SUCCESS) return bogus(r == DNS_R_SIGEXPIRED || r == DNS_R_SIGFUTURE ? r
                                                                                    : DNS_R_NOVALIDSIG);
    dns_rdataset_settrust(rds, dns_trust_secure);
    if (sigrds != nullptr && dns_rdataset_isassociated(sigrds))
      dns_rdataset_settrust(sigrds, dns_trust_secure);
    return secure();
  }

  zone *known_zone(const dns_name_t *name) {
    std::string k = namekey(name);
    for (auto &z : zones)
      if (z.key == k) return &z;
    return nullptr;
  }

  outcome remember(const dns_name_t *name, outcome o, found_ptr keys, dns_rdataset_t **keysp) {
    if (o.s == st::wait) return o;
    zones.push_back({namekey(name), o, std::move(keys)});
    if (o.s == st::secure && keysp != nullptr) *keysp = &zones.back().keys->rdataset;
    return o;
  }

  // The secure DNSKEY set of a zone. `given` (with its signatures) is used in
  // place of a lookup when the caller holds the set being validated.
  outcome zone_keys(const dns_name_t *zname, dns_rdataset_t *given, dns_rdataset_t *givensigs,
                    dns_rdataset_t **keysp) {
    if (zone *z = known_zone(zname)) {
      if (z->o.s == st::secure) *keysp = &z->keys->rdataset;
      return z->o;
    }
    if (env->keytable == nullptr) return remember(zname, insecure(), nullptr, keysp);
    dns_fixedname_t fa;
    dns_name_t *anchor = dns_fixedname_init(&fa);
    bool anchored = dns_keytable_finddeepestmatch(env->keytable, zname, anchor) == UMO_R_SUCCESS;
    if (!anchored && !lookaside_applies(zname)) return remember(zname, insecure(), nullptr, keysp);

    found_ptr f = found_new();
    if (given != nullptr) {
      dns_rdataset_clone(given, &f->rdataset);
      if (givensigs != nullptr && dns_rdataset_isassociated(givensigs))
        dns_rdataset_clone(givensigs, &f->sigrdataset);
    } else {
      umo_result_t r = lookup(zname, dns_rdatatype_dnskey, f.get());
      if (r == DNS_R_WAIT) return waiting();
      if (r != UMO_R_SUCCESS || !dns_rdataset_isassociated(&f->rdataset)) {
        // No key set and no anchor above: an unsigned zone.
        if (!anchored) return remember(zname, insecure(), nullptr, keysp);
        if (dns_name_equal(anchor, zname)) return remember(zname, bogus(DNS_R_NOVALIDKEY), nullptr, keysp);
        outcome d = ds_status(zname, nullptr, nullptr);
        if (d.s == st::wait) return d;
        if (d.s == st::insecure) return remember(zname, d, nullptr, keysp);
        return remember(zname, bogus(DNS_R_NOVALIDKEY), nullptr, keysp);
      }
    }
    dns_rdataset_t *keyset = &f->rdataset;
    dns_rdataset_t *keysigs = dns_rdataset_isassociated(&f->sigrdataset) ? &f->sigrdataset : nullptr;
    if (keyset->trust >= dns_trust_secure) return remember(zname, secure(), std::move(f), keysp);

    outcome o = bogus(DNS_R_NOVALIDKEY);
    if (!anchored) {
      o = insecure();
    } else if (dns_name_equal(anchor, zname)) {
      o = keys_by_anchor(zname, keyset, keysigs);
    } else {
      dns_rdataset_t *ds = nullptr;
      found_ptr dsf = found_new();
      outcome d = ds_status(zname, &ds, &dsf);
      if (d.s == st::wait) return d;
      if (d.s != st::secure) {
        o = d.s == st::insecure ? d : bogus(DNS_R_NOVALIDKEY);
      } else {
        o = keys_by_ds(zname, keyset, keysigs, ds);
      }
    }
    if (o.s == st::insecure && lookaside_applies(zname)) {
      outcome l = keys_by_lookaside(zname, keyset, keysigs);
      if (l.s == st::wait) return l;
      o = l;
    }
    if (o.s == st::secure) {
      dns_rdataset_settrust(keyset, dns_trust_secure);
      if (keysigs != nullptr) dns_rdataset_settrust(keysigs, dns_trust_secure);
      if (given != nullptr) {
        dns_rdataset_settrust(given, dns_trust_secure);
        if (givensigs != nullptr && dns_rdataset_isassociated(givensigs))
          dns_rdataset_settrust(givensigs, dns_trust_secure);
      }
    }
    return remember(zname, o, o.s == st::secure ? std::move(f) : nullptr, keysp);
  }

  // Why a zone's key set failed against its trust anchors: the classic case is
  // an anchor that no longer matches the keys the zone signs with.
  static void log_anchor_failure(const dns_name_t *zname, std::string &seen, umo_result_t why) {
    if (dns_lctx == nullptr || !umo_log_wouldlog(dns_lctx, UMO_LOG_DEBUG(3))) return;
    char namebuf[1024];
    dns_name_format(zname, namebuf, sizeof(namebuf));
    if (seen.empty()) seen = "none";
    umo_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_VALIDATOR, UMO_LOG_DEBUG(3),
                  "DNSKEY set of '%s' not proven by its trust anchors (signing keys: %s): %s",
                  namebuf, seen.c_str(), umo_result_totext(why));
  }

  // The key set is signed by one of the anchors at the zone.
  outcome keys_by_anchor(const dns_name_t *zname, dns_rdataset_t *keyset, dns_rdataset_t *keysigs) {
    std::string seen;  // algorithm/key id of each signature, for the log
    if (keysigs == nullptr) {
      log_anchor_failure(zname, seen, DNS_R_NOVALIDKEY);
      return bogus(DNS_R_NOVALIDKEY);
    }
    umo_result_t last = DNS_R_NOVALIDKEY;
    for (umo_result_t r = dns_rdataset_first(keysigs); r == UMO_R_SUCCESS;
         r = dns_rdataset_next(keysigs)) {
      dns_rdata_t sigrd = DNS_RDATA_INIT;
      dns_rdataset_current(keysigs, &sigrd);
      dns_rdata_rrsig_t sig;
      if (dns_rdata_tostruct(&sigrd, &sig, nullptr) != UMO_R_SUCCESS) continue;
      if (sig.covered != dns_rdatatype_dnskey || !dns_name_equal(&sig.signer, zname)) continue;
      char tag[32];
      snprintf(tag, sizeof(tag), "%s%u/%u", seen.empty() ? "" : " ", unsigned(sig.algorithm),
               unsigned(sig.keyid));
      seen += tag;
      if (!algok(zname, sig.algorithm)) continue;
      umo_result_t w = window(sig);
      if (w != UMO_R_SUCCESS) {
        last = w;
        continue;
      }
      dns_keynode_t *node = nullptr;
      if (dns_keytable_findkeynode(env->keytable, zname, sig.algorithm, sig.keyid, &node) !=
          UMO_R_SUCCESS)
        continue;
      while (node != nullptr) {
        dst_key_t *key = dns_keynode_key(node);
        umo_result_t vr = key != nullptr ? try_key(zname, keyset, key, &sigrd, nullptr)
                                         : DNS_R_NOVALIDKEY;
        if (vr == UMO_R_SUCCESS) {
          dns_keytable_detachkeynode(env->keytable, &node);
          return secure();
        }
        last = vr;
        dns_keynode_t *next = nullptr;
        dns_keytable_findnextkeynode(env->keytable, node, &next);
        dns_keytable_detachkeynode(env->keytable, &node);
        node = next;
      }
    }
    umo_result_t why =
        last == DNS_R_SIGEXPIRED || last == DNS_R_SIGFUTURE ? last : DNS_R_NOVALIDKEY;
    log_anchor_failure(zname, seen, why);
    return bogus(why);
  }

  static bool digest_supported(unsigned int type) { return type == 1 || type == 2 || type == 4; }

  // Look-aside applies to zones outside the look-aside zone itself (its own
  // keys come from an anchor, never from itself) and below the root.
  bool lookaside_applies(const dns_name_t *zname) const {
    return env->dlv != nullptr && dns_name_countlabels(zname) > 1 &&
           !dns_name_issubdomain(zname, env->dlv);
  }

  // A zone no chain proves: a secure DLV set at <zone>.<dlv> stands in for its
  // DS set. No DLV set (or none that is secure) leaves the zone insecure, as it
  // was; a DLV set that names none of the zone's keys makes it bogus.
  outcome keys_by_lookaside(const dns_name_t *zname, dns_rdataset_t *keyset,
                            dns_rdataset_t *keysigs) {
    found_ptr f;
    outcome o = lookaside_entry(zname, &f);
    if (o.s != st::secure) return o;
    return keys_by_ds(zname, keyset, keysigs, &f->rdataset);
  }

  // The look-aside entry of zname: secure (*holder holds the DLV set), insecure
  // when there is none that is secure, or a wait.
  outcome lookaside_entry(const dns_name_t *zname, found_ptr *holder) {
    if (++depth > kMaxDepth) return bogus(DNS_R_BROKENCHAIN);
    dns_name_t prefix;
    unsigned char off[DNS_NAME_MAXLABELS];
    dns_name_init(&prefix, off);
    dns_name_getlabelsequence(zname, 0, dns_name_countlabels(zname) - 1, &prefix);
    dns_fixedname_t fl;
    dns_name_t *lname = dns_fixedname_init(&fl);
    if (dns_name_concatenate(&prefix, env->dlv, lname, nullptr) != UMO_R_SUCCESS)
      return insecure();  // too long for a look-aside entry
    found_ptr f = found_new();
    umo_result_t r = lookup(lname, dns_rdatatype_dlv, f.get());
    if (r == DNS_R_WAIT) return waiting();
    if (r != UMO_R_SUCCESS || !dns_rdataset_isassociated(&f->rdataset)) return insecure();
    outcome o = verify_rrset(lname, &f->rdataset,
                             dns_rdataset_isassociated(&f->sigrdataset) ? &f->sigrdataset : nullptr,
                             nullptr, nullptr);
    if (o.s == st::wait) return o;
    if (o.s != st::secure) return insecure();
    *holder = std::move(f);
    return secure();
  }

  // The key set is signed by a key that a DS record of the secure DS set names.
  outcome keys_by_ds(const dns_name_t *zname, dns_rdataset_t *keyset, dns_rdataset_t *keysigs,
                     dns_rdataset_t *ds) {
    bool usable = false;
    umo_result_t last = DNS_R_NOVALIDKEY;
    // With a usable SHA-256 or SHA-384 record present, SHA-1 records are
    // ignored: an attacker who can forge SHA-1 gains nothing by adding one.
    bool strong = false;
    for (umo_result_t r = dns_rdataset_first(ds); r == UMO_R_SUCCESS; r = dns_rdataset_next(ds)) {
      dns_rdata_t dsrd = DNS_RDATA_INIT;
      dns_rdataset_current(ds, &dsrd);
      dns_rdata_ds_t d;
      if (dns_rdata_tostruct(&dsrd, &d, nullptr) != UMO_R_SUCCESS) continue;
      if (algok(zname, d.algorithm) && (d.digest_type == 2 || d.digest_type == 4)) strong = true;
    }
    for (umo_result_t r = dns_rdataset_first(ds); r == UMO_R_SUCCESS; r = dns_rdataset_next(ds)) {
      dns_rdata_t dsrd = DNS_RDATA_INIT;
      dns_rdataset_current(ds, &dsrd);
      dns_rdata_ds_t d;
      if (dns_rdata_tostruct(&dsrd, &d, nullptr) != UMO_R_SUCCESS) continue;
      if (!algok(zname, d.algorithm) || !digest_supported(d.digest_type)) continue;
      if (strong && d.digest_type == 1) continue;
      usable = true;
      if (keysigs == nullptr) continue;
      dns_rdataset_t kc;
      dns_rdataset_init(&kc);
      dns_rdataset_clone(keyset, &kc);
      for (umo_result_t k = dns_rdataset_first(&kc); k == UMO_R_SUCCESS; k = dns_rdataset_next(&kc)) {
        dns_rdata_t keyrd = DNS_RDATA_INIT;
        dns_rdataset_current(&kc, &keyrd);
        dns_rdata_dnskey_t dk;
        if (dns_rdata_tostruct(&keyrd, &dk, nullptr) != UMO_R_SUCCESS) continue;
        if (dk.algorithm != d.algorithm || dk.protocol != 3 || (dk.flags & kRevoke) != 0) continue;
        umo_region_t kr;
        dns_rdata_toregion(&keyrd, &kr);
        if (dst_region_computeid(&kr, dk.algorithm) != d.key_tag) continue;
        unsigned char buf[DNS_DS_BUFFERSIZE];
        dns_rdata_t mine = DNS_RDATA_INIT;
        if (dns_ds_buildrdata(zname, &keyrd, d.digest_type, buf, &mine) != UMO_R_SUCCESS) continue;
        dns_rdata_t asds = dsrd;  // a DLV record has the DS record's form
        asds.type = dns_rdatatype_ds;
        if (dns_rdata_compare(&mine, &asds) != 0) continue;
        // The DS names this key: it must sign the key set.
        dst_key_t *key = nullptr;
        if (dns_dnssec_keyfromrdata(zname, &keyrd, env->mctx, &key) != UMO_R_SUCCESS) continue;
        for (umo_result_t s = dns_rdataset_first(keysigs); s == UMO_R_SUCCESS;
             s = dns_rdataset_next(keysigs)) {
          dns_rdata_t sigrd = DNS_RDATA_INIT;
          dns_rdataset_current(keysigs, &sigrd);
          dns_rdata_rrsig_t sig;
          if (dns_rdata_tostruct(&sigrd, &sig, nullptr) != UMO_R_SUCCESS) continue;
          if (sig.keyid != d.key_tag || sig.algorithm != d.algorithm) continue;
          if (!dns_name_equal(&sig.signer, zname) || sig.covered != dns_rdatatype_dnskey) continue;
          umo_result_t w = window(sig);
          if (w != UMO_R_SUCCESS) {
            last = w;
            continue;
          }
          umo_result_t vr = try_key(zname, keyset, key, &sigrd, nullptr);
          if (vr == UMO_R_SUCCESS) {
            dst_key_free(&key);
            dns_rdataset_disassociate(&kc);
            return secure();
          }
          last = vr;
        }
        dst_key_free(&key);
      }
      dns_rdataset_disassociate(&kc);
    }
    // A DS set of nothing we can use makes the zone insecure, not bogus.
    if (!usable) return insecure();
    return bogus(last == DNS_R_SIGEXPIRED || last == DNS_R_SIGFUTURE ? last : DNS_R_NOVALIDKEY);
  }

  // The DS set of name: secure (*dsp bound, kept alive by *holder), insecure
  // (absence proven, or the parent is insecure), or bogus. *notcut (may be NULL)
  // is set when the proof shows the name exists but is no zone cut.
  outcome ds_status(const dns_name_t *name, dns_rdataset_t **dsp, found_ptr *holder,
                    bool *notcut = nullptr) {
    if (++depth > kMaxDepth) return bogus(DNS_R_BROKENCHAIN);
    found_ptr f = found_new();
    umo_result_t r = lookup(name, dns_rdatatype_ds, f.get());
    if (r == DNS_R_WAIT) return waiting();
    if (r == UMO_R_SUCCESS && dns_rdataset_isassociated(&f->rdataset)) {
      outcome o = verify_rrset(name, &f->rdataset,
                               dns_rdataset_isassociated(&f->sigrdataset) ? &f->sigrdataset : nullptr,
                               nullptr, nullptr);
      if (o.s == st::bogus) o.r = DNS_R_NOVALIDDS;
      if (o.s == st::secure && dsp != nullptr) {
        *dsp = &f->rdataset;
        *holder = std::move(f);
      }
      return o;
    }
    if (r != DNS_R_NXRRSET && r != DNS_R_NCACHENXRRSET && r != DNS_R_NXDOMAIN &&
        r != DNS_R_NCACHENXDOMAIN)
      return bogus(DNS_R_BROKENCHAIN);
    if (f->nproofs == 0) {
      // No denial records: only an insecure parent explains that.
      dns_fixedname_t fp;
      dns_name_t *parent = dns_fixedname_init(&fp);
      unsigned int labels = dns_name_countlabels(name);
      if (labels <= 1) return bogus(DNS_R_NOVALIDDS);
      dns_name_t tmp;
      unsigned char off[DNS_NAME_MAXLABELS];
      dns_name_init(&tmp, off);
      dns_name_getlabelsequence(name, 1, labels - 1, &tmp);
      dns_name_copy(&tmp, parent);
      outcome p = zone_unsigned_above(parent);
      if (p.s == st::bogus) p.r = DNS_R_NOVALIDDS;
      return p;
    }
    const dns_name_t *names[DNS_VALIDATOR_MAXPROOFS];
    dns_rdataset_t *sets[DNS_VALIDATOR_MAXPROOFS];
    dns_rdataset_t *sigs[DNS_VALIDATOR_MAXPROOFS];
    for (unsigned int i = 0; i < f->nproofs; i++) {
      names[i] = dns_fixedname_name(&f->proofname[i]);
      sets[i] = &f->proof[i];
      sigs[i] = dns_rdataset_isassociated(&f->proofsig[i]) ? &f->proofsig[i] : nullptr;
    }
    dns_proofresult_t pr;
    dns_proofresult_init(&pr);
    bool sec = false;
    dns_proofkind_t kind = (r == DNS_R_NXDOMAIN || r == DNS_R_NCACHENXDOMAIN) ? dns_proof_nxdomain
                                                                             : dns_proof_nodata;
    outcome o = negative(kind, name, dns_rdatatype_ds, nullptr, names, sets, sigs, f->nproofs,
                         &pr, &sec);
    if (o.s == st::bogus) return bogus(DNS_R_NOVALIDDS);
    if (o.s != st::secure) return o;
    // Proven absent. At a cut that makes the child insecure; a name that is no
    // cut (or does not exist) leaves the walk going.
    if (notcut != nullptr) {
      bool cut = pr.optout;
      if (pr.nodata >= 0) {
        dns_rdataset_t *s = sets[pr.nodata];
        for (umo_result_t x = dns_rdataset_first(s); x == UMO_R_SUCCESS; x = dns_rdataset_next(s)) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(s, &rd);
          if ((rd.type == dns_rdatatype_nsec && dns_nsec_typepresent(&rd, dns_rdatatype_ns)) ||
              (rd.type == dns_rdatatype_nsec3 && dns_nsec3_typepresent(&rd, dns_rdatatype_ns)))
            cut = true;
        }
      }
      *notcut = !cut;
    }
    return insecure();
  }

  // Whether the zone holding name is provably unsigned: walks from the deepest
  // anchor down, asking for the DS set at each name.
  outcome zone_unsigned_above(const dns_name_t *name) { return prove_unsigned(name); }

  outcome prove_unsigned(const dns_name_t *name) {
    if (env->keytable == nullptr) return insecure();
    dns_fixedname_t fa;
    dns_name_t *anchor = dns_fixedname_init(&fa);
    if (dns_keytable_finddeepestmatch(env->keytable, name, anchor) == UMO_R_SUCCESS) {
      outcome o = unsigned_below(name, dns_name_countlabels(anchor));
      if (o.s != st::insecure) return o;
    }
    // Insecure by the anchors: a zone above name that has a look-aside entry
    // is signed all the same, and must prove name's data unsigned.
    unsigned int nlabels = dns_name_countlabels(name);
    for (unsigned int n = nlabels; n >= 2; n--) {
      dns_name_t tmp;
      unsigned char off[DNS_NAME_MAXLABELS];
      dns_name_init(&tmp, off);
      dns_name_getlabelsequence(name, nlabels - n, n, &tmp);
      if (!lookaside_applies(&tmp)) break;
      found_ptr entry;
      outcome l = lookaside_entry(&tmp, &entry);
      if (l.s == st::wait) return l;
      if (l.s == st::secure) return unsigned_below(name, n);
    }
    return insecure();
  }

  // Walks from the signed zone of `zlabels` labels above name down to name,
  // asking for the DS set at each name: insecure when a delegation without DS
  // is proven on the way, bogus when name is reached still signed.
  outcome unsigned_below(const dns_name_t *name, unsigned int zlabels) {
    unsigned int alabels = zlabels;
    unsigned int nlabels = dns_name_countlabels(name);
    for (unsigned int n = alabels + 1; n <= nlabels; n++) {
      dns_fixedname_t fc;
      dns_name_t *c = dns_fixedname_init(&fc);
      dns_name_t tmp;
      unsigned char off[DNS_NAME_MAXLABELS];
      dns_name_init(&tmp, off);
      dns_name_getlabelsequence(name, nlabels - n, n, &tmp);
      dns_name_copy(&tmp, c);
      bool notcut = false;
      found_ptr holder;
      dns_rdataset_t *ds = nullptr;
      outcome o = ds_status(c, &ds, &holder, &notcut);
      if (o.s == st::wait || o.s == st::bogus) return o;
      if (o.s == st::insecure && !notcut) return insecure();
      // Secure DS: a signed child zone; a name that is no cut: keep walking.
      if (o.s == st::secure) {
        // A DS set of no usable algorithm makes the child insecure.
        dns_rdataset_t *keys = nullptr;
        outcome k = zone_keys(c, nullptr, nullptr, &keys);
        if (k.s == st::insecure || k.s == st::wait) return k;
        if (k.s == st::bogus) return k;
      }
    }
    return bogus(DNS_R_NOVALIDSIG);
  }

  // Verifies the proof sets and what they prove.
  outcome negative(dns_proofkind_t kind, const dns_name_t *name, dns_rdatatype_t type,
                   const dns_name_t *wildname, const dns_name_t *const *names,
                   dns_rdataset_t *const *sets, dns_rdataset_t *const *sigs, unsigned int n,
                   dns_proofresult_t *pr, bool *securep) {
    *securep = false;
    if (n == 0) {
      outcome o = prove_unsigned(name);
      if (o.s == st::bogus) o.r = DNS_R_NOVALIDNSEC;
      return o;
    }
    std::vector<dns_proofset_t> ps;
    std::vector<std::unique_ptr<dns_fixedname_t>> zones_;
    bool anyinsecure = false;
    for (unsigned int i = 0; i < n; i++) {
      if (sets[i] == nullptr || !dns_rdataset_isassociated(sets[i])) continue;
      if (sets[i]->type != dns_rdatatype_nsec && sets[i]->type != dns_rdatatype_nsec3) continue;
      if (sigs[i] == nullptr || !dns_rdataset_isassociated(sigs[i])) continue;  // proves nothing
      bool fw = false;
      outcome o = verify_rrset(names[i], sets[i], sigs[i], nullptr, &fw);
      if (o.s == st::wait) return o;
      if (o.s == st::bogus) return bogus(DNS_R_NOVALIDNSEC);
      if (o.s == st::insecure) {
        anyinsecure = true;
        continue;
      }
      if (fw) return bogus(DNS_R_NOVALIDNSEC);  // denial records are never expanded
      zones_.emplace_back(new dns_fixedname_t);
      dns_name_t *z = dns_fixedname_init(zones_.back().get());
      if (!first_signer(sigs[i], z)) return bogus(DNS_R_NOVALIDNSEC);
      ps.push_back({names[i], sets[i], z});
    }
    if (ps.empty()) {
      if (anyinsecure) return insecure();
      outcome o = prove_unsigned(name);
      if (o.s == st::bogus) o.r = DNS_R_NOVALIDNSEC;
      return o;
    }
    // Indices in the result refer to the caller's sets: map them back.
    std::vector<int> back;
    for (const auto &p : ps)
      for (unsigned int i = 0; i < n; i++)
        if (sets[i] == p.rdataset) {
          back.push_back(static_cast<int>(i));
          break;
        }
    dns_proofresult_t local;
    dns_proofresult_t *res = pr != nullptr ? pr : &local;
    if (dns_proof_check(kind, name, type, wildname, ps.data(), static_cast<unsigned int>(ps.size()),
                        res) != UMO_R_SUCCESS) {
      if (anyinsecure) return insecure();
      return bogus(DNS_R_NOVALIDNSEC);
    }
    for (int *idx : {&res->noqname, &res->nodata, &res->nowildcard, &res->closestencloser})
      if (*idx >= 0) *idx = back[static_cast<size_t>(*idx)];
    *securep = !res->optout;
    return secure();
  }
};

umo_result_t finish(engine &e, outcome o, const dns_name_t *name, bool *securep) {
  *securep = false;
  switch (o.s) {
    case st::secure:
      *securep = true;
      return UMO_R_SUCCESS;
    case st::insecure:
      if (e.env->mustbesecure != nullptr && e.env->mustbesecure(e.env->arg, name))
        return DNS_R_MUSTBESECURE;
      return UMO_R_SUCCESS;
    case st::wait:
      return DNS_R_WAIT;
    case st::bogus:
      return o.r == UMO_R_SUCCESS ? DNS_R_NOVALIDSIG : o.r;
  }
  return DNS_R_NOVALIDSIG;
}

}  // namespace

umo_result_t dns_validator_verifychain(dns_validator_env_t *env, const dns_name_t *name,
                                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                       dns_name_t *wildname, bool *securep) {
  REQUIRE(env != nullptr && env->mctx != nullptr);
  REQUIRE(name != nullptr && rdataset != nullptr && securep != nullptr);
  engine e(env);
  bool fromwild = false;
  dns_fixedname_t fw;
  dns_name_t *wild = wildname != nullptr ? wildname : dns_fixedname_init(&fw);
  outcome o = e.verify_rrset(name, rdataset, sigrdataset, wild, &fromwild);
  umo_result_t r = finish(e, o, name, securep);
  if (r == UMO_R_SUCCESS && *securep && fromwild) {
    // Proven through the wildcard only: not secure until the name is denied.
    dns_rdataset_settrust(rdataset, dns_trust_answer);
    if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
      dns_rdataset_settrust(sigrdataset, dns_trust_answer);
    *securep = false;
    return DNS_R_FROMWILDCARD;
  }
  return r;
}

umo_result_t dns_validator_verifynegative(dns_validator_env_t *env, dns_proofkind_t kind,
                                          const dns_name_t *name, dns_rdatatype_t type,
                                          const dns_name_t *wildname,
                                          const dns_name_t *const *proofnames,
                                          dns_rdataset_t *const *proofs,
                                          dns_rdataset_t *const *proofsigs,
                                          unsigned int nproofs, dns_proofresult_t *result,
                                          bool *securep) {
  REQUIRE(env != nullptr && env->mctx != nullptr);
  REQUIRE(name != nullptr && securep != nullptr);
  REQUIRE(nproofs == 0 || (proofnames != nullptr && proofs != nullptr && proofsigs != nullptr));
  engine e(env);
  bool sec = false;
  outcome o = e.negative(kind, name, type, wildname, proofnames, proofs, proofsigs, nproofs,
                         result, &sec);
  if (o.s == st::secure && !sec) o = insecure();  // opt-out
  return finish(e, o, name, securep);
}

// --- The asynchronous validator -----------------------------------------------------

#define VALIDATOR_MAGIC UMO_MAGIC('V', 'a', 'l', '!')

namespace {

constexpr unsigned int kMaxFetches = 64;  // DS/DNSKEY fetches of one validation

struct fetched {
  std::string key;
  dns_rdatatype_t type;
  umo_result_t result;
  found_ptr f;
};

}  // namespace

struct dns_validator {
  unsigned int magic;
  umo_mem_t *mctx;
  dns_view_t *view;
  dns_name_t *name;
  dns_rdatatype_t type;
  dns_rdataset_t *rdataset;
  dns_rdataset_t *sigrdataset;
  dns_message_t *message;
  unsigned int options;
  umo_task_t *task;
  umo_taskaction_t action;
  void *arg;

  std::mutex lock;  // canceled, fetch
  bool canceled;
  bool done;
  dns_fetch_t *fetch;
  dns_rdataset_t frdataset;
  dns_rdataset_t fsigrdataset;

  // What the last run of the engine asked for and did not have.
  bool pending;
  dns_fixedname_t pendname;
  dns_rdatatype_t pendtype;
  unsigned int nfetches;
  std::vector<fetched> results;
};

namespace {

void advance(dns_validator_t *val);

bool env_algsupported(void *arg, const dns_name_t *name, unsigned int alg) {
  auto *val = static_cast<dns_validator_t *>(arg);
  if (val->view->resolver == nullptr) return true;
  return dns_resolver_algorithm_supported(val->view->resolver, name, alg);
}

bool env_mustbesecure(void *arg, const dns_name_t *name) {
  auto *val = static_cast<dns_validator_t *>(arg);
  if (val->view->resolver == nullptr) return false;
  return dns_resolver_getmustbesecure(val->view->resolver, name);
}

// Our own fetch results first, then the cache; otherwise ask for a fetch.
umo_result_t env_lookup(void *arg, const dns_name_t *name, dns_rdatatype_t type,
                        dns_validator_found_t *found) {
  auto *val = static_cast<dns_validator_t *>(arg);
  std::string key = namekey(name);
  for (auto &e : val->results) {
    if (e.type != type || e.key != key) continue;
    if (e.f) found_copy(e.f.get(), found);
    return e.result;
  }
  if (val->view->cachedb != nullptr) {
    dns_fixedname_t ff;
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    umo_result_t r = dns_db_find(val->view->cachedb, name, nullptr, type, DNS_DBFIND_PENDINGOK, now,
                                 nullptr, dns_fixedname_init(&ff), &found->rdataset,
                                 &found->sigrdataset);
    if (r == UMO_R_SUCCESS && dns_rdataset_isassociated(&found->rdataset)) return r;
    if ((r == DNS_R_NCACHENXRRSET || r == DNS_R_NCACHENXDOMAIN) &&
        dns_rdataset_isassociated(&found->rdataset)) {
      if (dns_rdataset_isassociated(&found->sigrdataset))
        dns_rdataset_disassociate(&found->sigrdataset);
      found_fromncache(&found->rdataset, found);
      return r;
    }
    found_clear(found);
  }
  val->pending = true;
  dns_name_copy(name, dns_fixedname_init(&val->pendname));
  val->pendtype = type;
  return DNS_R_WAIT;
}

void complete(dns_validator_t *val, umo_result_t result, bool secure, bool optout,
              dns_name_t *const proofs[DNS_VALIDATOR_NPROOFS]) {
  val->done = true;
  umo_event_t *ev = umo_event_allocate(val->mctx, val, DNS_EVENT_VALIDATORDONE, val->action,
                                       val->arg, sizeof(dns_validatorevent_t));
  INSIST(ev != nullptr);
  auto *vev = reinterpret_cast<dns_validatorevent_t *>(ev);
  vev->validator = val;
  vev->result = result;
  vev->name = val->name;
  vev->type = val->type;
  vev->rdataset = val->rdataset;
  vev->sigrdataset = val->sigrdataset;
  vev->message = val->message;
  for (unsigned int i = 0; i < DNS_VALIDATOR_NPROOFS; i++)
    vev->proofs[i] = proofs != nullptr ? proofs[i] : nullptr;
  vev->optout = optout;
  vev->secure = result == UMO_R_SUCCESS && secure;
  umo_task_send(val->task, &ev);
}

// The NSEC/NSEC3 sets of the authority section with their RRSIG sets.
unsigned int message_proofs(dns_message_t *msg, dns_name_t **names, dns_rdataset_t **sets,
                            dns_rdataset_t **sigs) {
  unsigned int n = 0;
  if (msg == nullptr) return 0;
  for (umo_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY);
       r == UMO_R_SUCCESS && n < DNS_VALIDATOR_MAXPROOFS;
       r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &name);
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr && n < DNS_VALIDATOR_MAXPROOFS;
         rds = UMO_LIST_NEXT(rds, link)) {
      if (rds->type != dns_rdatatype_nsec && rds->type != dns_rdatatype_nsec3) continue;
      dns_rdataset_t *sig = nullptr;
      for (dns_rdataset_t *s = UMO_LIST_HEAD(name->list); s != nullptr; s = UMO_LIST_NEXT(s, link))
        if (s->type == dns_rdatatype_rrsig && s->covers == rds->type) sig = s;
      names[n] = name;
      sets[n] = rds;
      sigs[n] = sig;
      n++;
    }
  }
  return n;
}

// The SOA sets of the authority section, each through the chain. 0 with
// *securep cleared when one is only insecure; a bogus one fails.
umo_result_t verify_soas(dns_validator_t *val, dns_validator_env_t *env, bool *securep) {
  dns_message_t *msg = val->message;
  for (umo_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY); r == UMO_R_SUCCESS;
       r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &name);
    for (dns_rdataset_t *rds = UMO_LIST_HEAD(name->list); rds != nullptr;
         rds = UMO_LIST_NEXT(rds, link)) {
      if (rds->type != dns_rdatatype_soa) continue;
      dns_rdataset_t *sig = nullptr;
      for (dns_rdataset_t *s = UMO_LIST_HEAD(name->list); s != nullptr; s = UMO_LIST_NEXT(s, link))
        if (s->type == dns_rdatatype_rrsig && s->covers == dns_rdatatype_soa) sig = s;
      bool sec = false;
      umo_result_t vr = dns_validator_verifychain(env, name, rds, sig, nullptr, &sec);
      if (vr != UMO_R_SUCCESS) return vr;
      if (!sec) *securep = false;
    }
  }
  return UMO_R_SUCCESS;
}

// One run of the engine over everything known so far. True when finished
// (the event was sent); false when a fetch is needed.
bool run_once(dns_validator_t *val) {
  dns_validator_env_t env = {};
  env.mctx = val->mctx;
  env.keytable = val->view->secroots_priv;
  env.acceptexpired = val->view->acceptexpired;
  env.maxbits = val->view->maxbits;
  env.algsupported = env_algsupported;
  env.mustbesecure = env_mustbesecure;
  env.lookup = env_lookup;
  env.arg = val;
  env.dlv = val->view->dlv;
  val->pending = false;

  dns_name_t *proofs[DNS_VALIDATOR_NPROOFS] = {};
  dns_name_t *names[DNS_VALIDATOR_MAXPROOFS];
  dns_rdataset_t *sets[DNS_VALIDATOR_MAXPROOFS];
  dns_rdataset_t *sigs[DNS_VALIDATOR_MAXPROOFS];
  bool secure = false;
  umo_result_t r;
  dns_proofresult_t pr;
  dns_proofresult_init(&pr);
  bool haveproof = false;

  bool negative = val->rdataset == nullptr ||
                  (val->rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0;
  found_ptr nc;
  unsigned int n = 0;
  if (negative && val->rdataset != nullptr) {
    // A negative-cache entry: its own proof sets.
    nc = found_new();
    found_fromncache(val->rdataset, nc.get());
    n = nc->nproofs;
    for (unsigned int i = 0; i < n; i++) {
      names[i] = dns_fixedname_name(&nc->proofname[i]);
      sets[i] = &nc->proof[i];
      sigs[i] = dns_rdataset_isassociated(&nc->proofsig[i]) ? &nc->proofsig[i] : nullptr;
    }
  } else {
    n = message_proofs(val->message, names, sets, sigs);
  }

  if (negative) {
    bool nx = val->rdataset != nullptr
                  ? (val->rdataset->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0
                  : (val->message != nullptr && val->message->rcode == dns_rcode_nxdomain);
    r = dns_validator_verifynegative(&env, nx ? dns_proof_nxdomain : dns_proof_nodata, val->name,
                                     val->type, nullptr, names, sets, sigs, n, &pr, &secure);
    haveproof = r == UMO_R_SUCCESS;
  } else {
    dns_fixedname_t fw;
    dns_name_t *wild = dns_fixedname_init(&fw);
    r = dns_validator_verifychain(&env, val->name, val->rdataset, val->sigrdataset, wild, &secure);
    if (r == DNS_R_FROMWILDCARD) {
      // Secure only with the proof that the name itself does not exist: from
      // the response, or the proofs a cached answer carries.
      dns_fixedname_t an[2];
      dns_rdataset_t aset[2], asig[2];
      unsigned int attached = 0;
      for (int i = 0; i < 2; i++) {
        dns_fixedname_init(&an[i]);
        dns_rdataset_init(&aset[i]);
        dns_rdataset_init(&asig[i]);
      }
      if (n == 0) {
        unsigned int attrs = val->rdataset->attributes;
        if ((attrs & DNS_RDATASETATTR_NOQNAME) != 0 &&
            dns_rdataset_getnoqname(val->rdataset, dns_fixedname_name(&an[attached]),
                                    &aset[attached], &asig[attached]) == UMO_R_SUCCESS)
          attached++;
        if ((attrs & DNS_RDATASETATTR_CLOSEST) != 0 &&
            dns_rdataset_getclosest(val->rdataset, dns_fixedname_name(&an[attached]),
                                    &aset[attached], &asig[attached]) == UMO_R_SUCCESS)
          attached++;
        for (unsigned int i = 0; i < attached; i++) {
          names[i] = dns_fixedname_name(&an[i]);
          sets[i] = &aset[i];
          sigs[i] = dns_rdataset_isassociated(&asig[i]) ? &asig[i] : nullptr;
        }
        n = attached;
      }
      r = dns_validator_verifynegative(&env, dns_proof_wildcard, val->name, val->type, wild, names,
                                       sets, sigs, n, &pr, &secure);
      for (int i = 0; i < 2; i++) {
        if (dns_rdataset_isassociated(&aset[i])) dns_rdataset_disassociate(&aset[i]);
        if (dns_rdataset_isassociated(&asig[i])) dns_rdataset_disassociate(&asig[i]);
      }
      if (attached > 0) {
        n = 0;  // the names were local: none go into the event
        haveproof = false;
      }
      if (attached == 0) haveproof = r == UMO_R_SUCCESS;
      if (r == UMO_R_SUCCESS && secure) {
        dns_rdataset_settrust(val->rdataset, dns_trust_secure);
        if (val->sigrdataset != nullptr && dns_rdataset_isassociated(val->sigrdataset))
          dns_rdataset_settrust(val->sigrdataset, dns_trust_secure);
      }
    }
  }
  if (r == DNS_R_WAIT) return false;
  bool optout = haveproof && pr.optout;
  if (haveproof && nc == nullptr) {
    auto at = [&](int i) { return i >= 0 ? names[i] : nullptr; };
    proofs[DNS_VALIDATOR_NOQNAMEPROOF] = at(pr.noqname);
    proofs[DNS_VALIDATOR_NODATAPROOF] = at(pr.nodata);
    proofs[DNS_VALIDATOR_NOWILDCARDPROOF] = at(pr.nowildcard);
    proofs[DNS_VALIDATOR_CLOSESTENCLOSER] = at(pr.closestencloser);
  }
  if (r == UMO_R_SUCCESS && secure && negative && nc == nullptr && val->message != nullptr) {
    // The SOA of a secure denial must verify too: it is cached with the proof.
    r = verify_soas(val, &env, &secure);
    if (r == DNS_R_WAIT) return false;
  }
  if (r == UMO_R_SUCCESS && secure && negative) {
    if (val->rdataset != nullptr) dns_rdataset_settrust(val->rdataset, dns_trust_secure);
  }
  nc.reset();
  complete(val, r, secure, optout, proofs);
  return true;
}

void fetch_done(umo_task_t *task, umo_event_t *event) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *val = static_cast<dns_validator_t *>(event->ev_arg);
  dns_fetch_t *fetch = nullptr;
  bool canceled;
  {
    std::lock_guard<std::mutex> g(val->lock);
    fetch = val->fetch;
    val->fetch = nullptr;
    canceled = val->canceled;
  }
  fetched e;
  e.key = namekey(dns_fixedname_name(&val->pendname));
  e.type = val->pendtype;
  e.result = fev->result;
  if (fev->result == UMO_R_SUCCESS && dns_rdataset_isassociated(&val->frdataset)) {
    e.f = found_new();
    dns_rdataset_clone(&val->frdataset, &e.f->rdataset);
    if (dns_rdataset_isassociated(&val->fsigrdataset))
      dns_rdataset_clone(&val->fsigrdataset, &e.f->sigrdataset);
  } else if ((fev->result == DNS_R_NCACHENXRRSET || fev->result == DNS_R_NCACHENXDOMAIN) &&
             dns_rdataset_isassociated(&val->frdataset)) {
    e.f = found_new();
    found_fromncache(&val->frdataset, e.f.get());
  } else if (fev->result != DNS_R_NCACHENXRRSET && fev->result != DNS_R_NCACHENXDOMAIN) {
    e.result = UMO_R_NOTFOUND;  // nothing usable came back
  }
  if (dns_rdataset_isassociated(&val->frdataset)) dns_rdataset_disassociate(&val->frdataset);
  if (dns_rdataset_isassociated(&val->fsigrdataset)) dns_rdataset_disassociate(&val->fsigrdataset);
  if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
  if (fev->db != nullptr) dns_db_detach(&fev->db);
  umo_event_free(&event);
  if (fetch != nullptr) dns_resolver_destroyfetch(&fetch);

  if (canceled || e.result == UMO_R_CANCELED) {
    complete(val, UMO_R_CANCELED, false, false, nullptr);
    return;
  }
  val->results.push_back(std::move(e));
  advance(val);
}

// Runs the engine; starts the fetch it asked for, or finishes.
void advance(dns_validator_t *val) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(val->lock);
      if (val->canceled) break;
    }
    if (run_once(val)) return;
    if (val->nfetches++ >= kMaxFetches || val->view->resolver == nullptr) {
      // Remember the set as unobtainable and let the engine decide.
      fetched e;
      e.key = namekey(dns_fixedname_name(&val->pendname));
      e.type = val->pendtype;
      e.result = UMO_R_NOTFOUND;
      val->results.push_back(std::move(e));
      continue;
    }
    std::lock_guard<std::mutex> g(val->lock);
    if (val->canceled) break;
    umo_result_t r = dns_resolver_createfetch(
        val->view->resolver, dns_fixedname_name(&val->pendname), val->pendtype, nullptr, nullptr,
        nullptr, DNS_FETCHOPT_NOVALIDATE, val->task, fetch_done, val, &val->frdataset,
        &val->fsigrdataset, &val->fetch);
    if (r == UMO_R_SUCCESS) return;  // fetch_done carries on
    fetched e;
    e.key = namekey(dns_fixedname_name(&val->pendname));
    e.type = val->pendtype;
    e.result = UMO_R_NOTFOUND;
    val->results.push_back(std::move(e));
  }
  complete(val, UMO_R_CANCELED, false, false, nullptr);
}

// The start event: the work begins on the caller's task after create returned.
void validator_run(umo_task_t *task, umo_event_t *event) {
  auto *val = static_cast<dns_validator_t *>(event->ev_arg);
  umo_event_free(&event);
  advance(val);
}

}  // namespace

umo_result_t dns_validator_create(dns_view_t *view, dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                  dns_message_t *message, unsigned int options,
                                  umo_task_t *task, umo_taskaction_t action, void *arg,
                                  dns_validator_t **validatorp) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(name != nullptr && task != nullptr && action != nullptr);
  REQUIRE(validatorp != nullptr && *validatorp == nullptr);
  REQUIRE(rdataset != nullptr || message != nullptr);
  auto *val = new dns_validator_t;
  val->magic = VALIDATOR_MAGIC;
  val->mctx = view->mctx;
  val->view = nullptr;
  dns_view_attach(view, &val->view);
  val->name = name;
  val->type = type;
  val->rdataset = rdataset;
  val->sigrdataset = sigrdataset;
  val->message = message;
  val->options = options;
  val->task = nullptr;
  umo_task_attach(task, &val->task);
  val->action = action;
  val->arg = arg;
  val->canceled = false;
  val->done = false;
  val->fetch = nullptr;
  dns_rdataset_init(&val->frdataset);
  dns_rdataset_init(&val->fsigrdataset);
  val->pending = false;
  dns_fixedname_init(&val->pendname);
  val->pendtype = 0;
  val->nfetches = 0;
  umo_event_t *ev = umo_event_allocate(val->mctx, val, DNS_EVENT_VALIDATORSTART, validator_run,
                                       val, sizeof(umo_event_t));
  INSIST(ev != nullptr);
  *validatorp = val;
  umo_task_send(val->task, &ev);
  return UMO_R_SUCCESS;
}

void dns_validator_cancel(dns_validator_t *val) {
  REQUIRE(UMO_MAGIC_VALID(val, VALIDATOR_MAGIC));
  std::lock_guard<std::mutex> g(val->lock);
  val->canceled = true;
  if (val->fetch != nullptr) dns_resolver_cancelfetch(val->fetch);
}

void dns_validator_destroy(dns_validator_t **validatorp) {
  REQUIRE(validatorp != nullptr);
  dns_validator_t *val = *validatorp;
  REQUIRE(UMO_MAGIC_VALID(val, VALIDATOR_MAGIC));
  REQUIRE(val->done && val->fetch == nullptr);
  *validatorp = nullptr;
  val->results.clear();
  umo_task_detach(&val->task);
  dns_view_detach(&val->view);
  val->magic = 0;
  delete val;
}
