// Key lists: activity and hints from timing metadata, the key-directory scan
// (other zones' files, unreadable files, names that need escaping), the list
// built from a DNSKEY set (never listing a key twice), the smart-signing merge
// and its DNSKEY changes, and "does this key sign this set".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/stdtime.h>

#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dst/dst.h>

namespace {

std::vector<std::string> reports;
// Passed to dns_dnssec_updatekeys as its printf-style message callback. A plain function pointer
// carries no state, so the messages go to the file-level vector, which SetUp empties. Text beyond
// 511 characters is cut.
void report(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  reports.push_back(buf);
}

// One rdataset over rdata the test keeps.
struct Set {
  dns_rdatalist_t list;
  dns_rdataset_t rds;
  // Held by pointer because the list links the rdata through their own fields, so they must not
  // move when the vector grows.
  std::vector<std::unique_ptr<dns_rdata_t>> rdatas;
  std::vector<std::unique_ptr<std::vector<unsigned char>>> store;
  Set(dns_rdatatype_t type, dns_rdatatype_t covers, dns_ttl_t ttl) {
    dns_rdatalist_init(&list);
    list.type = type;
    // For a set of RRSIG records this is the type they cover; the DNSKEY sets below pass 0.
    list.covers = covers;
    list.rdclass = dns_rdataclass_in;
    list.ttl = ttl;
    dns_rdataset_init(&rds);
  }
  // Runs before the members are destroyed, so the rdataset is released while the list it reads
  // still exists.
  ~Set() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
  // Copies the bytes first, since callers pass stack buffers that are gone once they return. The
  // rdata belongs to the set.
  dns_rdata_t *add(const unsigned char *data, unsigned int len) {
    store.emplace_back(new std::vector<unsigned char>(data, data + len));
    rdatas.emplace_back(new dns_rdata_t);
    dns_rdata_t *rd = rdatas.back().get();
    dns_rdata_init(rd);
    umo_region_t r = {store.back()->data(), len};
    dns_rdata_fromregion(rd, dns_rdataclass_in, list.type, &r);
    UMO_LIST_APPEND(list.rdata, rd, link);
    return rd;
  }
  // Binds the list on the first call and returns the same rdataset after that. The tests add all
  // records of a set before they first ask for it.
  dns_rdataset_t *get() {
    if (!dns_rdataset_isassociated(&rds)) {
      EXPECT_EQ(dns_rdatalist_tordataset(&list, &rds), 0u);
    }
    return &rds;
  }
};

// Each test works in a temporary key directory of its own. Keys are generated in memory,
// optionally written there with write() or put in a DNSKEY set with add_dnskey(), and the lists
// the library builds from them are checked with count() and find().
class DnssecKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
    umo_stdtime_get(&now);
    char tmpl[] = "/tmp/tarn-keys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    origin = name("example.");
    reports.clear();
  }
  void TearDown() override {
    // The entries hold keys and memory from the context, so they are released before the library
    // and the context are destroyed.
    clear(&list);
    for (dst_key_t *&k : keys)
      if (k != nullptr) dst_key_free(&k);
    if (DIR *d = opendir(dir.c_str())) {
      // rmdir removes only an empty directory, so the files go first. The test on the dot skips
      // "." and "..".
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
    dst_lib_destroy();
    umo_mem_destroy(&mctx);
  }

  // Every result has its own heap object and stays valid until the test ends, which origin relies
  // on.
  const dns_name_t *name(const char *text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_init(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text, 0, nullptr), UMO_R_SUCCESS) << text;
    return n;
  }

  // A new key pair of the zone (KSK when ksk), kept until the end of the test.
  dst_key_t *key(bool ksk = false, const char *owner = "example.") {
    // The SEP bit is the whole difference between the kinds: flags 257 for a KSK, 256 for a ZSK.
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_generate(name(owner), DST_ALG_ECDSA256, 256, 0, ksk ? 257 : 256, 3,
                               dns_rdataclass_in, mctx, &k),
              UMO_R_SUCCESS);
    keys.push_back(k);
    return k;
  }
  // Saves the timing metadata along with both halves of the key, so times must be set before this
  // call for a directory scan to see them.
  void write(dst_key_t *k) {
    ASSERT_EQ(dst_key_tofile(k, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), UMO_R_SUCCESS);
  }
  // The record is built in a local buffer, which is fine because Set::add copies it.
  void add_dnskey(Set *s, dst_key_t *k) {
    unsigned char wire[DST_KEY_MAXSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, wire, sizeof(wire));
    ASSERT_EQ(dst_key_todns(k, &b), UMO_R_SUCCESS);
    s->add(wire, umo_buffer_usedlength(&b));
  }
  // Unlinks each entry before destroying it and then reads the head again, so no freed link is
  // followed. The list ends up empty and can be filled again.
  void clear(dns_dnsseckeylist_t *l) {
    while (dns_dnsseckey_t *dk = UMO_LIST_HEAD(*l)) {
      UMO_LIST_UNLINK(*l, dk, link);
      dns_dnsseckey_destroy(mctx, &dk);
    }
  }
  static unsigned int count(dns_dnsseckeylist_t *l) {
    unsigned int n = 0;
    for (dns_dnsseckey_t *dk = UMO_LIST_HEAD(*l); dk != nullptr; dk = UMO_LIST_NEXT(dk, link))
      n++;
    return n;
  }
  // Compares the key material with the revoke flag left out (the true argument), so a key is still
  // found after its entry was revoked and its tag changed. The entry stays owned by the list; null
  // means not listed.
  static dns_dnsseckey_t *find(dns_dnsseckeylist_t *l, const dst_key_t *k) {
    for (dns_dnsseckey_t *dk = UMO_LIST_HEAD(*l); dk != nullptr; dk = UMO_LIST_NEXT(dk, link))
      if (dst_key_alg(dk->key) == dst_key_alg(k) &&
          dst_key_pubcompare(dk->key, k, true))
        return dk;
    return nullptr;
  }

  umo_mem_t *mctx = nullptr;
  umo_stdtime_t now = 0;
  std::string dir;
  const dns_name_t *origin = nullptr;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  // The test's own references, freed in TearDown. Code that gives a key away must attach a second
  // reference first.
  std::vector<dst_key_t *> keys;
  // Cleared in TearDown. Lists local to a test are not, so the test must clear them itself.
  dns_dnsseckeylist_t list = {nullptr, nullptr};
};

enum { P = DST_TIME_PUBLISH, A = DST_TIME_ACTIVATE, R = DST_TIME_REVOKE, I = DST_TIME_INACTIVE,
       D = DST_TIME_DELETE };

TEST_F(DnssecKeys, ActivityAndHintsFromTimingMetadata) {
  const int past = -3600, future = 3600;
  // Expected results for one key per row. Without any times a key is published and signs. A past
  // publish time alone publishes without signing, a past inactive time stops the signing but not
  // the publishing, and a past delete time withdraws both and asks for removal.
  struct {
    std::vector<std::pair<int, int>> times;  // slot, offset from now
    bool active, publish, sign, remove;
  } cases[] = {
      {{}, true, true, true, false},
      {{{P, past}}, false, true, false, false},
      {{{P, future}}, false, false, false, false},
      {{{P, past}, {A, past}}, true, true, true, false},
      {{{A, past}}, true, true, true, false},
      {{{P, past}, {A, future}}, false, true, false, false},
      {{{A, past}, {I, past}}, false, true, false, false},
      {{{A, past}, {I, future}}, true, true, true, false},
      {{{A, past}, {R, past}}, true, true, true, false},
      {{{A, past}, {I, past}, {D, past}}, false, false, false, true},
      {{{A, past}, {D, future}}, true, true, true, false},
  };
  for (const auto &c : cases) {
    dst_key_t *k = key();
    // The offsets are signed while the clock type is not, so the sum is formed in 64 bits: now -
    // 3600 stays a plain subtraction.
    for (auto [slot, off] : c.times) dst_key_settime(k, slot, umo_stdtime_t(int64_t(now) + off));
    EXPECT_EQ(dns_dnssec_keyactive(k, now), c.active) << c.times.size();
    dst_key_t *copy = nullptr;
    // dns_dnsseckey_create takes over the reference it is given and nulls the pointer, as checked
    // below. Attaching first leaves k valid for the fixture to free.
    dst_key_attach(k, &copy);
    dns_dnsseckey_t *dk = nullptr;
    ASSERT_EQ(dns_dnsseckey_create(mctx, &copy, &dk), UMO_R_SUCCESS);
    EXPECT_EQ(copy, nullptr);
    // A fresh entry claims nothing until hints are asked for.
    EXPECT_FALSE(dk->hint_publish || dk->hint_sign || dk->hint_remove || dk->force_publish ||
                 dk->force_sign);
    // Legacy means that no publish or activate time is set. Every row with times starts with one
    // of the two, so only the empty row expects true.
    EXPECT_EQ(dk->legacy, c.times.empty() || (c.times[0].first != P && c.times[0].first != A));
    dns_dnsseckey_gethints(dk, now);
    EXPECT_EQ(dk->hint_publish, c.publish) << c.times.size();
    EXPECT_EQ(dk->hint_sign, c.sign) << c.times.size();
    EXPECT_EQ(dk->hint_remove, c.remove) << c.times.size();
    dns_dnsseckey_destroy(mctx, &dk);
  }
  dst_key_t *ksk = key(true);
  dns_dnsseckey_t *dk = nullptr;
  dst_key_t *copy = nullptr;
  dst_key_attach(ksk, &copy);
  ASSERT_EQ(dns_dnsseckey_create(mctx, &copy, &dk), UMO_R_SUCCESS);
  // Taken from the key's flags at creation; the hints were not computed for this entry.
  EXPECT_TRUE(dk->ksk);
  dns_dnsseckey_destroy(mctx, &dk);
}

TEST_F(DnssecKeys, KeyDirectoryScan) {
  dst_key_t *a = key(true), *b = key(false);
  // Both times are in the past and no activation time is set. They reach the scan through the
  // file; the key object b itself keeps its unrevoked flags.
  dst_key_settime(b, DST_TIME_PUBLISH, now - 10);
  dst_key_settime(b, DST_TIME_REVOKE, now - 5);
  write(a);
  write(b);
  // A valid pair in the same directory, but for a zone below this one, so a scan for example. must
  // leave it out.
  write(key(false, "other.example."));
  // A pair whose private file is damaged is skipped, not fatal.
  dst_key_t *broken = key();
  write(broken);
  char base[1024];
  umo_buffer_t fb;
  umo_buffer_init(&fb, base, sizeof(base));
  ASSERT_EQ(dst_key_buildfilename(broken, DST_TYPE_PRIVATE, dir.c_str(), &fb), UMO_R_SUCCESS);
  // Opening for writing empties the private file, while the intact public file stays beside it.
  FILE *f = fopen(base, "w");
  ASSERT_NE(f, nullptr);
  fputs("Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\nPrivateKey: !!\n", f);
  fclose(f);
  // Names that only look like key files.
  for (const char *junk : {"Kexample.+013+1234.private", "Kexample.+013+12345.private~",
                           "Kexample.+13+12345.private"})
    fclose(fopen((dir + "/" + junk).c_str(), "w"));

  // The junk names each break one rule of the pattern: a tag of four digits instead of five, a
  // trailing "~", and an algorithm of two digits instead of three.
  ASSERT_EQ(dns_dnssec_findmatchingkeys(origin, dir.c_str(), mctx, &list), UMO_R_SUCCESS);
  // Just a and b remain; the other zone's pair, the damaged pair and the junk are passed over
  // without failing the scan.
  EXPECT_EQ(count(&list), 2u);
  dns_dnsseckey_t *ka = find(&list, a), *kb = find(&list, b);
  ASSERT_NE(ka, nullptr);
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(ka->source, dns_keysource_repository);
  // No times were set on a, so it counts as legacy and its hints default to signing.
  EXPECT_TRUE(ka->ksk && ka->legacy && ka->hint_sign && dst_key_isprivate(ka->key));
  // Revoked by its metadata: the flag (and with it the tag) changes.
  EXPECT_NE(dst_key_flags(kb->key) & DNS_KEYFLAG_REVOKE, 0u);
  // The tag is a checksum over the whole DNSKEY rdata, flags included, so setting the revoke bit
  // (128) changes it. dst_key_rid gives the tag the unrevoked b would have once revoked.
  EXPECT_EQ(dst_key_id(kb->key), dst_key_rid(b));
  // A past publish time alone would not make a key sign; the past revoke time does, since a
  // revoked key has to sign the DNSKEY set that announces its revocation.
  EXPECT_TRUE(kb->hint_publish && kb->hint_sign);

  dns_dnsseckeylist_t none = {nullptr, nullptr};
  // An existing directory without a matching key and a missing directory give different results,
  // so callers can tell them apart.
  EXPECT_EQ(dns_dnssec_findmatchingkeys(name("nothing.example."), dir.c_str(), mctx, &none),
            UMO_R_NOTFOUND);
  EXPECT_EQ(dns_dnssec_findmatchingkeys(origin, (dir + "/missing").c_str(), mctx, &none),
            UMO_R_FILENOTFOUND);

  // A zone name with "/" in a label: its files stay inside the directory and
  // are found there.
  const char *odd = "a\\/\\.\\.\\/b.example.";
  // Escaped dots do not separate labels, so the first label is the single string "a/../b". Used
  // unescaped in a file name, it would be read as a path.
  write(key(false, odd));
  dns_dnsseckeylist_t oddlist = {nullptr, nullptr};
  ASSERT_EQ(dns_dnssec_findmatchingkeys(name(odd), dir.c_str(), mctx, &oddlist), UMO_R_SUCCESS);
  EXPECT_EQ(count(&oddlist), 1u);
  clear(&oddlist);
}

TEST_F(DnssecKeys, ListFromTheDnskeySetNeverListsAKeyTwice) {
  dst_key_t *withfile = key(true), *publiconly = key(false);
  write(withfile);
  Set dnskeys(dns_rdatatype_dnskey, 0, 600);
  add_dnskey(&dnskeys, withfile);
  add_dnskey(&dnskeys, publiconly);
  add_dnskey(&dnskeys, withfile);  // a record given twice is one key

  // Both settings must find the same keys; they differ in whether the entries are forced to be
  // published and signed or left to their hints.
  for (bool savekeys : {true, false}) {
    clear(&list);
    ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir.c_str(), mctx, dnskeys.get(), nullptr,
                                             nullptr, savekeys, false, &list),
              UMO_R_SUCCESS);
    // One entry from three records: the repeat is dropped, and publiconly is left out because it
    // has no file and public keys were not asked for.
    ASSERT_EQ(count(&list), 1u);
    dns_dnsseckey_t *dk = UMO_LIST_HEAD(list);
    EXPECT_TRUE(dst_key_isprivate(dk->key));
    // The source is the zone even though the private half was loaded from a file.
    EXPECT_EQ(dk->source, dns_keysource_zoneapex);
    // The TTL is that of the DNSKEY set.
    EXPECT_EQ(dst_key_getttl(dk->key), 600u);
    EXPECT_EQ(dk->force_sign, savekeys);
    EXPECT_EQ(dk->force_publish, savekeys);
    EXPECT_TRUE(dk->hint_publish);
    EXPECT_EQ(dk->hint_sign, !savekeys);  // no metadata: signing by its hints
    // The second pass adds only the key that has no private file.
    ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir.c_str(), mctx, dnskeys.get(), nullptr,
                                             nullptr, savekeys, true, &list),
              UMO_R_SUCCESS);
    // withfile is already listed and is not added a second time, although the set names it twice.
    ASSERT_EQ(count(&list), 2u);
    dns_dnsseckey_t *pub = find(&list, publiconly);
    ASSERT_NE(pub, nullptr);
    EXPECT_FALSE(dst_key_isprivate(pub->key));
    EXPECT_FALSE(pub->force_sign || pub->hint_sign);
    EXPECT_TRUE(pub->hint_publish);
    // Repeating the call on a filled list must change nothing.
    ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir.c_str(), mctx, dnskeys.get(), nullptr,
                                             nullptr, savekeys, true, &list),
              UMO_R_SUCCESS);
    EXPECT_EQ(count(&list), 2u);
  }

  // A key file that exists but cannot be read is an error, and nothing is added.
  char path[1024];
  umo_buffer_t fb;
  umo_buffer_init(&fb, path, sizeof(path));
  ASSERT_EQ(dst_key_buildfilename(withfile, DST_TYPE_PRIVATE, dir.c_str(), &fb), UMO_R_SUCCESS);
  FILE *f = fopen(path, "w");
  fputs("garbage\n", f);
  fclose(f);
  clear(&list);
  // Public keys are allowed in this call, yet the damaged private file must not turn withfile into
  // a public-only entry. The directory scan is more lenient and skips such a pair.
  EXPECT_NE(dns_dnssec_keylistfromrdataset(origin, dir.c_str(), mctx, dnskeys.get(), nullptr,
                                           nullptr, true, true, &list),
            UMO_R_SUCCESS);
  EXPECT_EQ(count(&list), 0u);
}

TEST_F(DnssecKeys, SmartSigningMerge) {
  dst_key_t *kept = key(true), *retired = key(false), *fresh = key(false), *later = key(false),
            *revoking = key(true);
  // Against the present, kept is active, retired is past its deletion time, fresh is published but
  // not active, later is not due for publication and revoking has been revoked.
  dst_key_settime(kept, A, now - 100);
  dst_key_settime(retired, A, now - 100);
  dst_key_settime(retired, I, now - 50);
  dst_key_settime(retired, D, now - 10);
  dst_key_settime(fresh, P, now - 10);
  dst_key_settime(later, P, now + 1000);
  dst_key_settime(revoking, A, now - 100);
  dst_key_settime(revoking, R, now - 10);
  for (dst_key_t *k : {kept, retired, fresh, later, revoking}) write(k);

  // The zone holds kept, retired and revoking (not yet revoked in the set).
  Set dnskeys(dns_rdatatype_dnskey, 0, 900);
  for (dst_key_t *k : {kept, retired, revoking}) add_dnskey(&dnskeys, k);
  ASSERT_EQ(dns_dnssec_keylistfromrdataset(origin, dir.c_str(), mctx, dnskeys.get(), nullptr,
                                           nullptr, false, true, &list),
            UMO_R_SUCCESS);
  ASSERT_EQ(count(&list), 3u);
  dns_dnsseckeylist_t found = {nullptr, nullptr}, removed = {nullptr, nullptr};
  ASSERT_EQ(dns_dnssec_findmatchingkeys(origin, dir.c_str(), mctx, &found), UMO_R_SUCCESS);
  // The scan applies no timing filter, so later is found too; leaving it out is the job of the
  // merge.
  ASSERT_EQ(count(&found), 5u);

  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  // Merges found into list and records the DNSKEY changes in diff. The 300 is the TTL for keys new
  // to the zone.
  ASSERT_EQ(dns_dnssec_updatekeys(&list, &found, &removed, origin, 300, &diff, false, mctx,
                                  report),
            UMO_R_SUCCESS);
  // Every entry found has been dealt with, so nothing is left here to clear.
  EXPECT_TRUE(UMO_LIST_EMPTY(found));
  EXPECT_EQ(count(&list), 3u);  // kept, revoking, fresh
  ASSERT_EQ(count(&removed), 1u);
  EXPECT_NE(find(&removed, retired), nullptr);
  EXPECT_NE(find(&list, fresh), nullptr);
  // Its publication time is 1000 seconds away, so it is dropped from found without entering the
  // list.
  EXPECT_EQ(find(&list, later), nullptr);
  dns_dnsseckey_t *rk = find(&list, revoking);
  ASSERT_NE(rk, nullptr);
  EXPECT_NE(dst_key_flags(rk->key) & DNS_KEYFLAG_REVOKE, 0u);

  // The DNSKEY changes: the retired key leaves, the revoked record replaces
  // the old one, the fresh key arrives with the given TTL.
  std::vector<std::string> changes;
  for (dns_difftuple_t *t = UMO_LIST_HEAD(diff.tuples); t != nullptr;
       t = UMO_LIST_NEXT(t, link)) {
    dst_key_t *k = nullptr;
    ASSERT_EQ(dns_dnssec_keyfromrdata(origin, &t->rdata, mctx, &k), UMO_R_SUCCESS);
    // The order matters. The test's copy of revoking is unrevoked, so a strict comparison (false)
    // matches the old record, and only then does the one that ignores the flag (true) identify the
    // revoked record.
    std::string who = dst_key_pubcompare(k, retired, false)    ? "retired"
                      : dst_key_pubcompare(k, revoking, false) ? "revoking"
                      : dst_key_pubcompare(k, revoking, true)  ? "revoked"
                      : dst_key_pubcompare(k, fresh, false)    ? "fresh"
                                                               : "?";
    changes.push_back(std::string(t->op == DNS_DIFFOP_ADD ? "add " : "del ") + who + " " +
                      std::to_string(t->ttl));
    dst_key_free(&k);
  }
  // The order of the tuples is not part of what is checked.
  std::sort(changes.begin(), changes.end());
  // The revoked record keeps the 900 of the set it was in, while fresh gets the 300 passed in.
  // kept produces no change, as its record is already in the zone.
  EXPECT_EQ(changes, (std::vector<std::string>{"add fresh 300", "add revoked 900",
                                               "del retired 900", "del revoking 900"}));
  EXPECT_EQ(reports.size(), 3u);
  // The tuples were allocated from mctx and must be released before TearDown destroys it.
  dns_diff_clear(&diff);
  clear(&removed);
}

TEST_F(DnssecKeys, DoesThisKeySignThisSet) {
  dst_key_t *ksk = key(true), *zsk = key(false), *outsider = key(false);
  Set dnskeys(dns_rdatatype_dnskey, 0, 300);
  add_dnskey(&dnskeys, ksk);
  add_dnskey(&dnskeys, zsk);
  Set sigs(dns_rdatatype_rrsig, dns_rdatatype_dnskey, 300);

  // The signature is made in a local buffer and copied by sigs.add before that buffer goes away.
  // Signing does not ask whether the key is in the set, which is how outsider gets a signature.
  auto sign = [&](dst_key_t *k, umo_stdtime_t from, umo_stdtime_t to) {
    unsigned char buf[DNS_DNSSEC_SIGBUFFERSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t sig = DNS_RDATA_INIT;
    ASSERT_EQ(dns_dnssec_sign(origin, dnskeys.get(), k, &from, &to, mctx, &b, &sig),
              UMO_R_SUCCESS);
    sigs.add(sig.data, sig.length);
  };
  sign(ksk, now - 3600, now + 3600);
  sign(outsider, now - 3600, now + 3600);
  sign(zsk, now - 7200, now - 3600);  // expired

  // The rdata refers to the bytes in store, so the caller keeps store alive and unchanged for as
  // long as it uses rd. The vector gets its full size first, so its data does not move afterwards.
  auto rdata_of = [&](dst_key_t *k, std::vector<unsigned char> *store, dns_rdata_t *rd) {
    store->resize(DST_KEY_MAXSIZE);
    umo_buffer_t b;
    umo_buffer_init(&b, store->data(), unsigned(store->size()));
    ASSERT_EQ(dst_key_todns(k, &b), UMO_R_SUCCESS);
    umo_region_t r = {store->data(), umo_buffer_usedlength(&b)};
    dns_rdata_fromregion(rd, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
  };
  struct {
    dst_key_t *key;
    bool ignoretime, signs, selfsigns;
  } cases[] = {
      {ksk, false, true, true},
      {zsk, false, false, false},  // its only signature has expired
      {zsk, true, true, true},
      {outsider, false, true, false},  // signs, but is not in the set
  };
  for (const auto &c : cases) {
    std::vector<unsigned char> store;
    dns_rdata_t rd = DNS_RDATA_INIT;
    rdata_of(c.key, &store, &rd);
    // True when some signature in sigs verifies over the set with this key; whether the key is in
    // the set plays no part.
    EXPECT_EQ(dns_dnssec_signs(&rd, origin, dnskeys.get(), sigs.get(), c.ignoretime, mctx),
              c.signs);
    // Asks in addition that the key itself is one of the records, which is where outsider fails.
    EXPECT_EQ(dns_dnssec_selfsigns(&rd, origin, dnskeys.get(), sigs.get(), c.ignoretime, mctx),
              c.selfsigns);
  }
  // A signature over the set does not count for another owner's set.
  std::vector<unsigned char> store;
  dns_rdata_t rd = DNS_RDATA_INIT;
  rdata_of(ksk, &store, &rd);
  // The owner name is part of the signed data, so the ksk signature made for example. does not
  // verify here although the records are the same.
  EXPECT_FALSE(dns_dnssec_signs(&rd, name("other.example."), dnskeys.get(), sigs.get(), false,
                                mctx));
}

}  // namespace
