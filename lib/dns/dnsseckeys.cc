// The keys of a zone: list entries, their timing hints, the key-directory scan,
// the list built from a zone's DNSKEY set, the smart-signing merge, and the
// checks "does this key sign this set".
//
// Timing metadata decides what a key does at a given time (publication,
// activation, revocation, inactivation, deletion); keys that carry none are
// treated as they were before metadata existed: published and signing.
#include <dns/dnssec.h>

#include <cstring>
#include <string>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/dir.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stdtime.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

namespace {

// Wrap-tolerant like any serial comparison, and equal times count as reached: an event set for
// 1000 takes effect at 1000, not at 1001.
bool serial_le(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

// The time of a metadata slot when it is set and has come (at or before now).
bool passed(const dst_key_t *key, int slot, umo_stdtime_t now) {
  umo_stdtime_t when;
  // An unset slot reads as "not yet": a key without an inactivation time never goes inactive, and
  // one without a deletion time is never removed on that ground.
  if (dst_key_gettime(key, slot, &when) != UMO_R_SUCCESS) return false;
  return serial_le(when, now);
}

bool isset(const dst_key_t *key, int slot) {
  umo_stdtime_t when;
  return dst_key_gettime(key, slot, &when) == UMO_R_SUCCESS;
}

// Only the publication and activation slots decide this. A key that has just an inactivation or
// deletion time is still legacy, which is why the callers test those slots for legacy keys too.
bool legacy_key(const dst_key_t *key) {
  return !isset(key, DST_TIME_PUBLISH) && !isset(key, DST_TIME_ACTIVATE);
}

// Compares by tag, and the tag is computed over the flags as well, so a key and its revoked form
// do not match here. find_pair covers that case.
bool same_key(const dst_key_t *a, const dst_key_t *b) {
  return dst_key_alg(a) == dst_key_alg(b) && dst_key_id(a) == dst_key_id(b) &&
         dns_name_equal(dst_key_name(a), dst_key_name(b));
}

dns_dnsseckey_t *find_listed(dns_dnsseckeylist_t *list, const dst_key_t *key) {
  for (dns_dnsseckey_t *dk = UMO_LIST_HEAD(*list); dk != nullptr; dk = UMO_LIST_NEXT(dk, link))
    if (same_key(dk->key, key)) return dk;
  return nullptr;
}

// A listed key that is the same key pair as `key`, whatever their REVOKE flags.
dns_dnsseckey_t *find_pair(dns_dnsseckeylist_t *list, const dst_key_t *key) {
  for (dns_dnsseckey_t *dk = UMO_LIST_HEAD(*list); dk != nullptr; dk = UMO_LIST_NEXT(dk, link)) {
    if (same_key(dk->key, key)) return dk;
    // The tags differ when only one of the two is revoked, so the public keys themselves are
    // compared.
    if (dst_key_alg(dk->key) == dst_key_alg(key) &&
        dns_name_equal(dst_key_name(dk->key), dst_key_name(key)) &&
        dst_key_pubcompare(dk->key, key, true))
      return dk;
  }
  return nullptr;
}

bool revoked(const dst_key_t *key) { return (dst_key_flags(key) & DNS_KEYFLAG_REVOKE) != 0; }

// The DNSKEY rdata of a key, into storage the caller keeps.
umo_result_t key_rdata(const dst_key_t *key, unsigned char *buf, dns_rdata_t *rdata) {
  umo_buffer_t b;
  // buf has to hold at least DST_KEY_MAXSIZE octets; its real size is not passed in and cannot be
  // checked here.
  umo_buffer_init(&b, buf, DST_KEY_MAXSIZE);
  umo_result_t r = dst_key_todns(key, &b);
  if (r != UMO_R_SUCCESS) return r;
  umo_region_t reg;
  umo_buffer_usedregion(&b, &reg);
  dns_rdata_fromregion(rdata, dst_key_class(key), dns_rdatatype_dnskey, &reg);
  return UMO_R_SUCCESS;
}

// Appends one DNSKEY change to the diff. Nothing is appended unless both the rdata and the tuple
// could be made, so a failure leaves the diff as it was.
umo_result_t add_tuple(dns_diff_t *diff, dns_diffop_t op, const dns_name_t *origin,
                       dns_ttl_t ttl, const dst_key_t *key, umo_mem_t *mctx) {
  unsigned char buf[DST_KEY_MAXSIZE];
  dns_rdata_t rdata = DNS_RDATA_INIT;
  umo_result_t r = key_rdata(key, buf, &rdata);
  if (r != UMO_R_SUCCESS) return r;
  dns_difftuple_t *t = nullptr;
  r = dns_difftuple_create(mctx, op, origin, ttl, &rdata, &t);
  if (r != UMO_R_SUCCESS) return r;
  dns_diff_append(diff, &t);
  return UMO_R_SUCCESS;
}

// "name/ALG/tag" for the report lines.
std::string key_text(const dst_key_t *key) {
  // Returned as a string so that the text lives through the report call in which c_str() is used.
  char buf[DST_KEY_FORMATSIZE];
  dst_key_format(key, buf, sizeof(buf));
  return buf;
}

// Parses "+AAA+TTTTT.private" (exactly) after the key-file prefix.
bool parse_tail(const char *p, unsigned int *alg, unsigned int *id) {
  auto digits = [](const char *s, int n, unsigned int *out) {
    unsigned int v = 0;
    // Stops at the first character that is not a digit, the terminating NUL included, so a short
    // name is never read past its end.
    for (int i = 0; i < n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + unsigned(s[i] - '0');
    }
    *out = v;
    return true;
  };
  if (p[0] != '+' || !digits(p + 1, 3, alg) || p[4] != '+' || !digits(p + 5, 5, id))
    return false;
  // The exact comparison rejects trailing text such as ".private.bak". Five digits can exceed a
  // 16-bit tag, hence the range test: "+008+12345.private" gives 8 and 12345, while
  // "+008+99999.private" is refused.
  return strcmp(p + 10, ".private") == 0 && *alg <= 255 && *id <= 0xffff;
}

}  // namespace

// Takes over the key: *dstkey is null afterwards and dns_dnsseckey_destroy frees it. The only
// return value is success, so the callers here ignore it. Anything they need to know about the key
// through their own pointer has to be read before the call.
umo_result_t dns_dnsseckey_create(umo_mem_t *mctx, dst_key_t **dstkey, dns_dnsseckey_t **dkeyp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(dstkey != nullptr && *dstkey != nullptr);
  REQUIRE(dkeyp != nullptr && *dkeyp == nullptr);
  auto *dk = static_cast<dns_dnsseckey_t *>(umo_mem_get(mctx, sizeof(dns_dnsseckey_t)));
  // Clears the hints and force flags; they stay false until dns_dnsseckey_gethints or the caller
  // sets them.
  memset(dk, 0, sizeof(*dk));
  dk->key = *dstkey;
  *dstkey = nullptr;
  dk->ksk = (dst_key_flags(dk->key) & DNS_KEYFLAG_KSK) != 0;
  dk->legacy = legacy_key(dk->key);
  dk->source = dns_keysource_unknown;
  UMO_LINK_INIT(dk, link);
  *dkeyp = dk;
  return UMO_R_SUCCESS;
}

void dns_dnsseckey_destroy(umo_mem_t *mctx, dns_dnsseckey_t **dkeyp) {
  REQUIRE(dkeyp != nullptr && *dkeyp != nullptr);
  dns_dnsseckey_t *dk = *dkeyp;
  *dkeyp = nullptr;
  // The entry has to be unlinked first, otherwise its neighbours would keep pointers to freed
  // memory.
  REQUIRE(!UMO_LINK_LINKED(dk, link));
  // The key may be null: dns_dnssec_updatekeys moves it to another entry before destroying this
  // one.
  if (dk->key != nullptr) dst_key_free(&dk->key);
  umo_mem_put(mctx, dk, sizeof(*dk));
}

// With metadata the key is active from its activation time up to, but not including, its
// inactivation time: for 1000 and 2000 it is active at 1000 and at 1999, not at 2000. A legacy key
// has no starting time and is active until inactivation, if that is set.
bool dns_dnssec_keyactive(const dst_key_t *key, umo_stdtime_t now) {
  REQUIRE(key != nullptr);
  if (legacy_key(key)) return !passed(key, DST_TIME_INACTIVE, now);
  if (!passed(key, DST_TIME_ACTIVATE, now)) return false;
  return !passed(key, DST_TIME_INACTIVE, now);
}

// Recomputes the three hints from scratch, so it can be called again for a later time; force flags
// are not touched. With publish 100, activate 200, inactive 300 and delete 400, a key is published
// at 150, published and signing at 250, published only at 350, and to be removed at 400.
void dns_dnsseckey_gethints(dns_dnsseckey_t *dk, umo_stdtime_t now) {
  REQUIRE(dk != nullptr && dk->key != nullptr);
  const dst_key_t *key = dk->key;
  dk->legacy = legacy_key(key);
  dk->hint_publish = dk->hint_sign = dk->hint_remove = false;
  if (dk->legacy) {
    dk->hint_publish = true;
    dk->hint_sign = true;
  } else {
    if (passed(key, DST_TIME_PUBLISH, now)) dk->hint_publish = true;
    // Activation implies publication, even if the publication time is unset or still ahead:
    // signatures by a key missing from the set could not be verified.
    if (passed(key, DST_TIME_ACTIVATE, now)) dk->hint_publish = dk->hint_sign = true;
    // A revoked key must stay in the set and sign it, so that resolvers tracking
    // the key see the revocation.
    if (passed(key, DST_TIME_REVOKE, now)) dk->hint_publish = dk->hint_sign = true;
  }
  // These two tests have to come last, because they override what was granted above. Deletion is
  // strongest and clears both other hints.
  if (passed(key, DST_TIME_INACTIVE, now)) dk->hint_sign = false;
  if (passed(key, DST_TIME_DELETE, now)) {
    dk->hint_remove = true;
    dk->hint_publish = dk->hint_sign = false;
  }
}

// Scans the directory for private key files of this zone and appends an entry with hints for each
// one that loads. If there are none it returns UMO_R_NOTFOUND and keylist is unchanged. Entries
// already in keylist are not compared with the new ones; matching them is the task of
// dns_dnssec_updatekeys.
umo_result_t dns_dnssec_findmatchingkeys(const dns_name_t *origin, const char *directory,
                                         umo_mem_t *mctx, dns_dnsseckeylist_t *keylist) {
  REQUIRE(DNS_NAME_VALID(origin));
  REQUIRE(keylist != nullptr);
  const char *dir = (directory == nullptr || *directory == '\0') ? "." : directory;

  char namebuf[DNS_NAME_FORMATSIZE + 2];
  umo_buffer_t b;
  umo_buffer_init(&b, namebuf, sizeof(namebuf) - 1);
  umo_result_t r = dns_name_tofilenametext(origin, false, &b);
  if (r != UMO_R_SUCCESS) return r;
  // Built from the used length, since nothing here terminates the text in namebuf.
  std::string prefix = "K" + std::string(namebuf, umo_buffer_usedlength(&b));

  umo_dir_t d;
  umo_dir_init(&d);
  r = umo_dir_open(&d, dir);
  if (r != UMO_R_SUCCESS) return r;
  // Read once, so that all keys of the scan are judged at the same moment.
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  dns_dnsseckeylist_t found;
  UMO_LIST_INIT(found);
  while (umo_dir_read(&d) == UMO_R_SUCCESS) {
    const char *fn = d.entry.name;
    if (strncmp(fn, prefix.c_str(), prefix.size()) != 0) continue;
    unsigned int alg, id;
    // A longer zone name that begins with the same text passes the prefix test, but parse_tail
    // needs a "+" right after the prefix and rejects it.
    if (!parse_tail(fn + prefix.size(), &alg, &id)) continue;
    dst_key_t *key = nullptr;
    r = dst_key_fromfile(origin, dns_keytag_t(id), alg, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir,
                         mctx, &key);
    // One unreadable key does not end the scan; it is logged and the remaining files are still
    // tried.
    if (r != UMO_R_SUCCESS) {
      umo_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_DNSSEC, UMO_LOG_WARNING,
                    "key file %s/%s skipped: %s", dir, fn, umo_result_totext(r));
      continue;
    }
    // The tag in the file name is the key's as written; a key revoked since
    // by its metadata gets the flag (and so its revoked tag) now.
    if (passed(key, DST_TIME_REVOKE, now) && !revoked(key))
      (void)dst_key_setflags(key, dst_key_flags(key) | DNS_KEYFLAG_REVOKE);
    dns_dnsseckey_t *dk = nullptr;
    (void)dns_dnsseckey_create(mctx, &key, &dk);
    dns_dnsseckey_gethints(dk, now);
    dk->source = dns_keysource_repository;
    UMO_LIST_APPEND(found, dk, link);
  }
  umo_dir_close(&d);
  if (UMO_LIST_EMPTY(found)) return UMO_R_NOTFOUND;
  UMO_LIST_APPENDLIST(*keylist, found, link);
  return UMO_R_SUCCESS;
}

// Makes an entry for each zone key in the DNSKEY set. The key pair from the directory is preferred
// because it can sign and has the timing metadata; without one, the public key is listed if
// publickey is set and passed over otherwise. Entries gather in a local list that joins keylist
// only at the end, so after an error keylist is as it was.
umo_result_t dns_dnssec_keylistfromrdataset(const dns_name_t *origin, const char *directory,
                                            umo_mem_t *mctx, dns_rdataset_t *keyset,
                                            dns_rdataset_t *keysigs, dns_rdataset_t *soasigs,
                                            bool savekeys, bool publickey,
                                            dns_dnsseckeylist_t *keylist) {
  REQUIRE(DNS_NAME_VALID(origin));
  REQUIRE(DNS_RDATASET_VALID(keyset) && dns_rdataset_isassociated(keyset));
  REQUIRE(keylist != nullptr);
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  dns_dnsseckeylist_t added;
  UMO_LIST_INIT(added);
  umo_result_t result = UMO_R_SUCCESS;

  for (umo_result_t r = dns_rdataset_first(keyset); r == UMO_R_SUCCESS;
       r = dns_rdataset_next(keyset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyset, &rdata);
    dst_key_t *pub = nullptr;
    // A record that cannot be turned into a key is passed over and does not fail the whole set.
    if (dns_dnssec_keyfromrdata(origin, &rdata, mctx, &pub) != UMO_R_SUCCESS) continue;
    // Both lists are searched, since the keys of this run are not in keylist yet.
    if (!dst_key_iszonekey(pub) || find_listed(keylist, pub) != nullptr ||
        find_listed(&added, pub) != nullptr) {
      dst_key_free(&pub);
      continue;
    }
    dst_key_t *priv = nullptr;
    umo_result_t fr = dst_key_fromfile(origin, dst_key_id(pub), dst_key_alg(pub),
                                       DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx, &priv);
    // An external key is handled as if there were no private file, so only its public part can be
    // listed.
    if (fr == UMO_R_SUCCESS && dst_key_isexternal(priv)) {
      dst_key_free(&priv);
      fr = UMO_R_FILENOTFOUND;
    }
    // A missing file is normal for a key held elsewhere. Any other failure ends the run, since
    // going on could silently leave out a key that should sign.
    if (fr != UMO_R_SUCCESS && fr != UMO_R_FILENOTFOUND) {
      dst_key_free(&pub);
      result = fr;
      break;
    }
    dst_key_t *use = nullptr;
    if (priv != nullptr) {
      dst_key_free(&pub);
      use = priv;
    } else if (publickey) {
      use = pub;
    } else {
      dst_key_free(&pub);
      continue;
    }
    // Records the TTL the key has in the zone; dns_dnssec_updatekeys later uses it in the tuple
    // that deletes the record.
    dst_key_setttl(use, keyset->ttl);
    // Has to be read before dns_dnsseckey_create, which takes the key and leaves use null.
    bool isprivate = dst_key_isprivate(use);
    dns_dnsseckey_t *dk = nullptr;
    (void)dns_dnsseckey_create(mctx, &use, &dk);
    dk->source = dns_keysource_zoneapex;
    if (!isprivate) {
      // Known and published, but this run cannot sign with it.
      dk->hint_publish = true;
      dk->force_publish = savekeys;
    } else if (savekeys) {
      // savekeys overrides the timing metadata: the key stays published and signing whatever its
      // times say.
      dk->hint_publish = true;
      dk->force_publish = true;
      dk->force_sign = true;
    } else {
      dns_dnsseckey_gethints(dk, now);
      // The key is already in the zone, so a publication time still ahead does not withdraw it;
      // only a deletion time that has come does.
      if (!dk->hint_remove) dk->hint_publish = true;
    }
    UMO_LIST_APPEND(added, dk, link);
  }
  if (result != UMO_R_SUCCESS) {
    while (dns_dnsseckey_t *dk = UMO_LIST_HEAD(added)) {
      // Unlinking comes first because dns_dnsseckey_destroy requires it, and it also moves the
      // list head on so that the loop ends.
      UMO_LIST_UNLINK(added, dk, link);
      dns_dnsseckey_destroy(mctx, &dk);
    }
    return result;
  }
  UMO_LIST_APPENDLIST(*keylist, added, link);
  return UMO_R_SUCCESS;
}

// Merges newkeys into keys and writes the DNSKEY changes to diff. Each new entry is either moved
// into keys or destroyed, so newkeys is empty on return, after an error too. The first error is
// kept and returned; entries handled before it keep their effect on keys and diff, so after a
// failure neither should be taken as unchanged.
umo_result_t dns_dnssec_updatekeys(dns_dnsseckeylist_t *keys, dns_dnsseckeylist_t *newkeys,
                                   dns_dnsseckeylist_t *removed, const dns_name_t *origin,
                                   dns_ttl_t ttl, dns_diff_t *diff, bool allzsk,
                                   umo_mem_t *mctx, dns_dnssec_report_t report) {
  REQUIRE(keys != nullptr && newkeys != nullptr);
  REQUIRE(DNS_NAME_VALID(origin));
  REQUIRE(DNS_DIFF_VALID(diff));
  umo_result_t result = UMO_R_SUCCESS;

  while (dns_dnsseckey_t *nk = UMO_LIST_HEAD(*newkeys)) {
    UMO_LIST_UNLINK(*newkeys, nk, link);
    if (result != UMO_R_SUCCESS) {
      dns_dnsseckey_destroy(mctx, &nk);
      continue;
    }
    dns_dnsseckey_t *old = find_pair(keys, nk->key);
    if (old == nullptr) {
      // A key that is not listed yet is added only if its time for publication has come and its
      // time for deletion has not; otherwise nothing about it is kept.
      if (nk->hint_publish && !nk->hint_remove) {
        result = add_tuple(diff, DNS_DIFFOP_ADD, origin, ttl, nk->key, mctx);
        if (result != UMO_R_SUCCESS) {
          dns_dnsseckey_destroy(mctx, &nk);
          continue;
        }
        if (report != nullptr)
          report("Fetching %s (%s) from key repository.", key_text(nk->key).c_str(),
                 nk->ksk ? "KSK" : "ZSK");
        dst_key_setttl(nk->key, ttl);
        UMO_LIST_APPEND(*keys, nk, link);
      } else {
        dns_dnsseckey_destroy(mctx, &nk);
      }
      continue;
    }
    // An entry supplied by the user takes precedence over the one from the repository.
    if (old->source == dns_keysource_user) {
      dns_dnsseckey_destroy(mctx, &nk);
      continue;
    }
    if (old->source == dns_keysource_zoneapex && nk->hint_remove) {
      // Uses the TTL stored with the listed key, not the ttl argument, so that the tuple matches
      // the record as the zone has it.
      result = add_tuple(diff, DNS_DIFFOP_DEL, origin, dst_key_getttl(old->key), old->key, mctx);
      if (result == UMO_R_SUCCESS && report != nullptr)
        report("Removing key %s from DNSKEY RRset.", key_text(old->key).c_str());
      UMO_LIST_UNLINK(*keys, old, link);
      // Ownership passes to removed if the caller gave such a list; without one the entry ends
      // here.
      if (removed != nullptr)
        UMO_LIST_APPEND(*removed, old, link);
      else
        dns_dnsseckey_destroy(mctx, &old);
      dns_dnsseckey_destroy(mctx, &nk);
      continue;
    }
    // The REVOKE flag is part of the rdata, so the change takes two tuples: flags 257 go out and
    // 385 (257 + 128) come in. The new record keeps the old TTL.
    if (old->source == dns_keysource_zoneapex && revoked(nk->key) && !revoked(old->key)) {
      dns_ttl_t oldttl = dst_key_getttl(old->key);
      result = add_tuple(diff, DNS_DIFFOP_DEL, origin, oldttl, old->key, mctx);
      if (result == UMO_R_SUCCESS)
        result = add_tuple(diff, DNS_DIFFOP_ADD, origin, oldttl, nk->key, mctx);
      if (result == UMO_R_SUCCESS && report != nullptr)
        report("Revoking key %s.", key_text(old->key).c_str());
      dst_key_setttl(nk->key, oldttl);
    } else {
      // A revocation the set already shows stays: the record is not taken back.
      if (revoked(old->key) && !revoked(nk->key))
        (void)dst_key_setflags(nk->key, dst_key_flags(nk->key) | DNS_KEYFLAG_REVOKE);
      dst_key_setttl(nk->key, dst_key_getttl(old->key));
    }
    // The key file's version (with its private part and metadata) replaces the
    // listed one; the entry keeps its place and its force flags.
    dst_key_free(&old->key);
    // Clearing nk->key hands the key over; otherwise destroying nk would free the key that old now
    // holds.
    old->key = nk->key;
    nk->key = nullptr;
    // A key from the zone is in the set already, and the case where it should leave was handled
    // above, so it stays published whatever its file says.
    old->hint_publish = nk->hint_publish || old->source == dns_keysource_zoneapex;
    old->hint_sign = nk->hint_sign;
    old->hint_remove = nk->hint_remove;
    old->legacy = nk->legacy;
    old->ksk = nk->ksk;
    dns_dnsseckey_destroy(mctx, &nk);
  }
  return result;
}

// The name serves as owner of the key, owner of the set and expected signer at once, so this suits
// sets at the zone apex. The result is true as soon as one signature by this key verifies;
// failures of any kind just count as "no".
bool dns_dnssec_signs(const dns_rdata_t *rdata, const dns_name_t *name,
                      dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset, bool ignoretime,
                      umo_mem_t *mctx) {
  REQUIRE(rdata != nullptr && DNS_NAME_VALID(name));
  REQUIRE(DNS_RDATASET_VALID(rdataset) && DNS_RDATASET_VALID(sigrdataset));
  if (!dns_rdataset_isassociated(rdataset) || !dns_rdataset_isassociated(sigrdataset))
    return false;
  dst_key_t *key = nullptr;
  if (dns_dnssec_keyfromrdata(name, rdata, mctx, &key) != UMO_R_SUCCESS) return false;
  bool ok = false;
  // Walk clones, so that a caller walking either set is not disturbed.
  dns_rdataset_t sigs;
  dns_rdataset_init(&sigs);
  dns_rdataset_clone(sigrdataset, &sigs);
  for (umo_result_t r = dns_rdataset_first(&sigs); r == UMO_R_SUCCESS && !ok;
       r = dns_rdataset_next(&sigs)) {
    dns_rdata_t sigrdata = DNS_RDATA_INIT;
    dns_rdataset_current(&sigs, &sigrdata);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&sigrdata, &sig, nullptr) != UMO_R_SUCCESS) continue;
    // Skips signatures of other keys or types before the costly verification.
    if (sig.covered != rdataset->type || sig.algorithm != dst_key_alg(key) ||
        sig.keyid != dst_key_id(key) || !dns_name_equal(&sig.signer, name))
      continue;
    dns_rdataset_t set;
    // A fresh clone for each attempt, because verification moves the set's cursor. It is released
    // before the next round.
    dns_rdataset_init(&set);
    dns_rdataset_clone(rdataset, &set);
    ok = dns_dnssec_verify(name, &set, key, ignoretime, mctx, &sigrdata) == UMO_R_SUCCESS;
    dns_rdataset_disassociate(&set);
  }
  dns_rdataset_disassociate(&sigs);
  dst_key_free(&key);
  return ok;
}

// Asks whether a DNSKEY set is signed by a key it contains: first that the key is a member, then
// the signature through dns_dnssec_signs.
bool dns_dnssec_selfsigns(const dns_rdata_t *rdata, const dns_name_t *name,
                          dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          bool ignoretime, umo_mem_t *mctx) {
  REQUIRE(rdata != nullptr && DNS_NAME_VALID(name));
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  if (!dns_rdataset_isassociated(rdataset)) return false;
  bool member = false;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  dns_rdataset_clone(rdataset, &set);
  for (umo_result_t r = dns_rdataset_first(&set); r == UMO_R_SUCCESS && !member;
       r = dns_rdataset_next(&set)) {
    dns_rdata_t k = DNS_RDATA_INIT;
    dns_rdataset_current(&set, &k);
    // Members are compared by their raw octets, so flags count: the revoked form of a key is not
    // the same member. Testing the length first keeps memcmp within both records.
    member = k.length == rdata->length && memcmp(k.data, rdata->data, k.length) == 0;
  }
  dns_rdataset_disassociate(&set);
  if (!member) return false;
  return dns_dnssec_signs(rdata, name, rdataset, sigrdataset, ignoretime, mctx);
}
