// The validator's engine on a small signed tree, without the network: a root
// key in the key table, the root DNSKEY set, the DS of example., example.'s
// DNSKEY set and the data below it, all served by a lookup over a table.
// Covers the secure chain, tampered data, a DS that names no key, expired and
// future signatures (accept-expired), algorithms disabled below a name, an
// unsigned delegation with and without its proof, no anchor, must-be-secure,
// wildcard answers (secure only with the no-closer-name proof), and denials
// (NXDOMAIN, NODATA, opt-out).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/stdtime.h>
#include <umo/task.h>

#include <dns/cache.h>
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <dst/dst.h>

#include "testutil.h"

namespace {

using bytes = std::vector<unsigned char>;

// One record set built by hand, with the memory it needs. The list links rdata objects that point
// into byte buffers, and the rdataset returned by get() is a view over that list, so a Set must
// outlive its list and that view. The tests keep their sets in the fixture for this reason.
struct Set {
  dns_rdatalist_t list;
  std::vector<std::unique_ptr<dns_rdata_t>> rdatas;
  std::vector<std::unique_ptr<bytes>> store;
  dns_rdataset_t set;

  // covers matters only for an RRSIG set, where it names the type the signatures are over. The TTL
  // is fixed at 300, the same value the tests write in their record lines, since load() copies
  // only the rdata and not the TTL.
  Set(dns_rdatatype_t type, dns_rdatatype_t covers = 0) {
    dns_rdatalist_init(&list);
    list.type = type;
    list.covers = covers;
    list.rdclass = dns_rdataclass_in;
    list.ttl = 300;
    dns_rdataset_init(&set);
  }
  // The check is needed because get() may never have been called, or a test may already have
  // disassociated the set itself, as the wildcard proof case in AsyncOverTheCache does.
  ~Set() {
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
  }
  // Copies the caller's bytes, so a stack buffer may be passed. Both the copy and the rdata sit
  // behind unique_ptr because the list links the rdata by address and the rdata points into the
  // copy: growth of the vectors must not move either one.
  void add(const unsigned char *p, size_t n) {
    store.emplace_back(new bytes(p, p + n));
    rdatas.emplace_back(new dns_rdata_t);
    dns_rdata_t *rd = rdatas.back().get();
    dns_rdata_init(rd);
    umo_region_t r = {store.back()->data(), unsigned(store.back()->size())};
    dns_rdata_fromregion(rd, list.rdclass, list.type, &r);
    UMO_LIST_APPEND(list.rdata, rd, link);
  }
  // Binds the rdataset to the list on the first call and returns that same object afterwards. A
  // trust level written by the validator is therefore still there when a test calls get() again to
  // check it.
  dns_rdataset_t *get() {
    if (!dns_rdataset_isassociated(&set)) dns_rdatalist_tordataset(&list, &set);
    return &set;
  }
};

// What lookup() answers for one (owner, type) key. Positive answers fill rds and sig. A denial
// uses DNS_R_NXRRSET with both null and, when there is evidence, one or more proofs. The pointers
// do not own their sets.
struct Entry {
  umo_result_t result = UMO_R_SUCCESS;
  Set *rds = nullptr;
  Set *sig = nullptr;
  // Negative proofs: owner, set, signatures.
  std::vector<std::tuple<const dns_name_t *, Set *, Set *>> proofs;
};

// Fixture that plays the validator's environment. SetUp() builds the tree in table, env points its
// callbacks at the static functions below with this as their argument, and a test changes table,
// env, disabled_at or mbs before it calls chain(). Everything the helpers create is stored in the
// fixture, so the raw pointers they return stay good until TearDown().
class Validator : public ::testing::Test {
 public:  // the table cases below reach into the fixture
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), UMO_R_SUCCESS);
    ASSERT_EQ(dns_keytable_create(mctx, &kt), UMO_R_SUCCESS);
    // Taken once, so that the signature windows made by addsig() and the cache times in
    // AsyncOverTheCache are counted from the same moment.
    umo_stdtime_get(&now);
    env.mctx = mctx;
    env.keytable = kt;
    env.lookup = lookup;
    env.arg = this;
    env.algsupported = algsupported;
    env.mustbesecure = mustbesecure;

    rootkey = genkey(".");
    // childkey and otherkey have the same owner and algorithm. A test that swaps one for the other
    // changes only the key material, so a failure cannot come from a name mismatch.
    childkey = genkey("example.");
    otherkey = genkey("example.");
    // Anchor: a copy of the root key's public part.
    dst_key_t *anchor = pubcopy(rootkey);
    // The anchor is passed by address and is not recorded in keys, so TearDown() does not free it
    // along with the generated ones.
    ASSERT_EQ(dns_keytable_add(kt, false, &anchor), UMO_R_SUCCESS);

    // Root: DNSKEY set self-signed.
    Set *rootkeys = keyset(rootkey);
    table[{".", dns_rdatatype_dnskey}] = {UMO_R_SUCCESS, rootkeys, sign(".", rootkeys, rootkey)};
    // example.: DS at the root, DNSKEY set signed by the child.
    Set *ds = dsset("example.", childkey);
    table[{"example.", dns_rdatatype_ds}] = {UMO_R_SUCCESS, ds, sign("example.", ds, rootkey)};
    Set *ckeys = keyset(childkey);
    table[{"example.", dns_rdatatype_dnskey}] = {UMO_R_SUCCESS, ckeys,
                                                 sign("example.", ckeys, childkey)};
  }
  // Sets and keys go before the key table, the crypto library and finally the memory context they
  // were made with. table is not cleared here and still holds pointers to the freed sets, so a
  // test that calls this itself has to clear table before it uses the fixture again.
  void TearDown() override {
    sets.clear();
    loads.clear();
    for (dst_key_t *k : keys) dst_key_free(&k);
    keys.clear();
    dns_keytable_detach(&kt);
    dst_lib_destroy();
    umo_mem_destroy(&mctx);
  }

  // Each call makes a new fixed name and keeps it in names, so the result may be stored in env,
  // disabled_at or a proof tuple. The names are not dropped by TearDown(); they live as long as
  // the fixture.
  const dns_name_t *name(const std::string &text) {
    names.emplace_back(new dns_fixedname_t);
    dns_name_t *n = dns_fixedname_init(names.back().get());
    EXPECT_EQ(dns_name_fromstring(n, text.c_str(), 0, nullptr), UMO_R_SUCCESS) << text;
    return n;
  }

  // Flags 257 mark a zone key with the secure entry point bit, and 3 is the one protocol value
  // DNSKEY records allow. The key is remembered in keys and belongs to the fixture, so callers
  // must not free it.
  dst_key_t *genkey(const char *owner) {
    dst_key_t *k = nullptr;
    EXPECT_EQ(dst_key_generate(name(owner), DST_ALG_ED25519, 0, 0, 257, 3, dns_rdataclass_in,
                               mctx, &k),
              UMO_R_SUCCESS);
    keys.push_back(k);
    return k;
  }
  // Gives the DNSKEY rdata of the key, which holds the public part only. keyset(), dsset() and
  // pubcopy() all start from these bytes, so a DS made here matches the DNSKEY set of the same
  // key.
  bytes keywire(dst_key_t *k) {
    unsigned char buf[DST_KEY_MAXSIZE];
    umo_buffer_t b;
    umo_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dst_key_todns(k, &b), UMO_R_SUCCESS);
    return bytes(buf, buf + b.used);
  }
  // Goes through the wire form and back, which drops the private part. The caller owns the result.
  dst_key_t *pubcopy(dst_key_t *k) {
    bytes w = keywire(k);
    umo_buffer_t b;
    umo_buffer_init(&b, w.data(), unsigned(w.size()));
    // The buffer is set up over bytes that are already filled in, so they must be marked as used
    // before the key can be read from them.
    umo_buffer_add(&b, unsigned(w.size()));
    dst_key_t *out = nullptr;
    EXPECT_EQ(dst_key_fromdns(dst_key_name(k), dns_rdataclass_in, &b, mctx, &out), UMO_R_SUCCESS);
    return out;
  }
  // The Set stays owned by sets, and the returned pointer is good until TearDown().
  Set *newset(dns_rdatatype_t type, dns_rdatatype_t covers = 0) {
    sets.emplace_back(new Set(type, covers));
    return sets.back().get();
  }
  Set *keyset(dst_key_t *k) {
    Set *s = newset(dns_rdatatype_dnskey);
    bytes w = keywire(k);
    s->add(w.data(), w.size());
    return s;
  }
  // Hashes the owner name together with the key's DNSKEY rdata, so owner has to be the zone's
  // name, not the place where the record is stored. With into the record is added to an existing
  // set and takes that set's type: this is how two DS records get into one set, and how LookAside
  // fills a DLV set. The digest numbers used here are 1 for SHA-1, 2 for SHA-256 and 4 for
  // SHA-384.
  Set *dsset(const char *owner, dst_key_t *k, unsigned int digest = 2, Set *into = nullptr) {
    Set *s = into != nullptr ? into : newset(dns_rdatatype_ds);
    bytes w = keywire(k);
    dns_rdata_t krd = DNS_RDATA_INIT;
    umo_region_t r = {w.data(), unsigned(w.size())};
    dns_rdata_fromregion(&krd, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
    unsigned char buf[DNS_DS_BUFFERSIZE];
    dns_rdata_t ds = DNS_RDATA_INIT;
    EXPECT_EQ(dns_ds_buildrdata(name(owner), &krd, digest, buf, &ds), UMO_R_SUCCESS);
    s->add(ds.data, ds.length);
    return s;
  }
  // The RRSIG set over s by key, valid [inception, expiration] (default: now ± 1 h).
  Set *sign(const char *owner, Set *s, dst_key_t *key, long from = -3600, long to = 3600) {
    // The covered type comes from the signed set, which keeps the signatures over the DS and the
    // DNSKEY set at example. apart.
    Set *sig = newset(dns_rdatatype_rrsig, s->list.type);
    addsig(sig, owner, s, key, from, to);
    return sig;
  }
  // Signs s as it is at this moment, so all of its records must be added first. The assertion
  // returns early on failure and then leaves sig without the new record.
  void addsig(Set *sig, const char *owner, Set *s, dst_key_t *key, long from = -3600,
              long to = 3600) {
    bytes buf(DNS_DNSSEC_SIGBUFFERSIZE);
    umo_buffer_t b;
    umo_buffer_init(&b, buf.data(), unsigned(buf.size()));
    dns_rdata_t rd = DNS_RDATA_INIT;
    // The offsets are added as signed numbers because from may be negative: -3600 with 3600 gives
    // a two-hour window centred on now, while 3600 with 7200 gives one that opens only in an hour.
    umo_stdtime_t inc = umo_stdtime_t(long(now) + from), exp = umo_stdtime_t(long(now) + to);
    ASSERT_EQ(dns_dnssec_sign(name(owner), s->get(), key, &inc, &exp, mctx, &b, &rd),
              UMO_R_SUCCESS);
    // rd points into buf, which ends with this function; add() makes the copy that lasts.
    sig->add(rd.data, rd.length);
  }
  // One set of the given type from master-file lines (owner of the first line).
  Set *load(const std::string &text, dns_rdatatype_t type, const dns_name_t **ownerp) {
    loads.emplace_back(new testutil::RecordReplay);
    texts.emplace_back(new std::string(text));
    umo_buffer_t b;
    // The parser reads from the copy kept in texts, not from the argument, which may be a
    // temporary such as the joined line in proof().
    umo_buffer_init(&b, texts.back()->data(), unsigned(texts.back()->size()));
    umo_buffer_add(&b, unsigned(texts.back()->size()));
    dns_rdatacallbacks_t cb;
    dns_rdatacallbacks_init(&cb);
    // The callback collects the parsed sets in the RecordReplay object, from which the loop below
    // copies the wanted type into a Set of the fixture's own.
    cb.add = testutil::RecordReplay::add;
    cb.add_private = loads.back().get();
    EXPECT_EQ(dns_master_loadbuffer(&b, dns_rootname, dns_rootname, dns_rdataclass_in,
                                    DNS_MASTER_HINT, &cb, mctx),
              UMO_R_SUCCESS)
        << text;
    for (auto *rs : loads.back()->sets) {
      // The first set of the wanted type wins and any others in the text are left out. A text
      // without one records a failure and gives back an empty set, so the caller still gets a
      // usable pointer.
      if (rs->list.type != type) continue;
      Set *s = newset(type);
      for (auto &d : rs->data) s->add(d.data(), d.size());
      // The owner is printed and parsed again so that the caller gets a name held in names rather
      // than a pointer into the replay object.
      if (ownerp != nullptr) *ownerp = name(fmt(dns_fixedname_name(&rs->owner)));
      return s;
    }
    ADD_FAILURE() << "no set in " << text;
    return newset(type);
  }
  static std::string fmt(const dns_name_t *n) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(n, buf, sizeof(buf));
    return buf;
  }

  // A signed proof record of example.
  std::tuple<const dns_name_t *, Set *, Set *> proof(const std::string &line,
                                                     dns_rdatatype_t type, dst_key_t *key) {
    const dns_name_t *owner = nullptr;
    Set *s = load(line + "\n", type, &owner);
    // The signature uses the record's own owner and the default window. Passing otherkey gives a
    // well-formed record whose signature no key in the zone's DNSKEY set can verify.
    Set *sig = sign(fmt(owner).c_str(), s, key);
    return {owner, s, sig};
  }

  // The engine's only source of keys and DS sets in the synchronous tests. The question is logged
  // before the search, so asked also shows those that found nothing.
  static umo_result_t lookup(void *arg, const dns_name_t *n, dns_rdatatype_t type,
                             dns_validator_found_t *found) {
    auto *t = static_cast<Validator *>(arg);
    t->asked.push_back(fmt(n) + "/" + std::to_string(type));
    auto it = t->table.find({fmt(n), type});
    // Not found means that nothing is known, which is different from an entry with DNS_R_NXRRSET,
    // a denial that may carry proof. BogusChains and UnsignedDelegation rely on the difference.
    if (it == t->table.end()) return UMO_R_NOTFOUND;
    Entry &e = it->second;
    // The caller gets clones, so it can disassociate its own without touching the fixture's sets.
    // The signatures are left alone when the entry has none.
    if (e.rds != nullptr) dns_rdataset_clone(e.rds->get(), &found->rdataset);
    if (e.sig != nullptr) dns_rdataset_clone(e.sig->get(), &found->sigrdataset);
    // Owner, set and signatures of one proof go to the same index of three parallel arrays, and
    // nproofs is raised as each slot is taken.
    for (auto &[owner, s, sig] : e.proofs) {
      unsigned int i = found->nproofs++;
      dns_name_copy(owner, dns_fixedname_name(&found->proofname[i]));
      dns_rdataset_clone(s->get(), &found->proof[i]);
      if (sig != nullptr) dns_rdataset_clone(sig->get(), &found->proofsig[i]);
    }
    return e.result;
  }
  // The algorithm number is ignored: with disabled_at set, every algorithm is unusable at that
  // name and below it, and elsewhere all are usable.
  static bool algsupported(void *arg, const dns_name_t *n, unsigned int alg) {
    auto *t = static_cast<Validator *>(arg);
    return t->disabled_at == nullptr || !dns_name_issubdomain(n, t->disabled_at);
  }
  // With mbs null nothing has to be secure. Otherwise the demand holds for mbs itself and for all
  // names under it.
  static bool mustbesecure(void *arg, const dns_name_t *n) {
    auto *t = static_cast<Validator *>(arg);
    return t->mbs != nullptr && dns_name_issubdomain(n, t->mbs);
  }

  // Runs the engine on one answer. A null sig stands for an unsigned answer, and wild, when given,
  // receives the wildcard name if the answer was made from one.
  umo_result_t chain(const char *owner, Set *s, Set *sig, bool *secure, dns_name_t *wild = nullptr) {
    return dns_validator_verifychain(&env, name(owner), s->get(), sig ? sig->get() : nullptr, wild,
                                     secure);
  }

  // The answer "www.example. A 192.0.2.1" and its signature.
  Set *answer(Set **sigp, dst_key_t *key = nullptr, long from = -3600, long to = 3600) {
    Set *a = load("www.example. 300 IN A 192.0.2.1\n", dns_rdatatype_a, nullptr);
    *sigp = sign("www.example.", a, key ? key : childkey, from, to);
    return a;
  }

  umo_mem_t *mctx = nullptr;
  dns_keytable_t *kt = nullptr;
  // Base for all signature times and for the cache calls.
  umo_stdtime_t now = 0;
  dns_validator_env_t env = {};
  dst_key_t *rootkey = nullptr, *childkey = nullptr, *otherkey = nullptr;
  // Keyed by owner text and type. The text must look as fmt() prints it, in absolute form with the
  // final dot: "example.", not "example".
  std::map<std::pair<std::string, dns_rdatatype_t>, Entry> table;
  // Each lookup as "name/type number", in the order asked, for example "example./43" for the DS of
  // example.
  std::vector<std::string> asked;
  // Name at and below which algsupported() refuses every algorithm; null refuses none.
  const dns_name_t *disabled_at = nullptr;
  const dns_name_t *mbs = nullptr;
  // All keys from genkey(), freed in TearDown(). Copies made by pubcopy() are not in here.
  std::vector<dst_key_t *> keys;
  std::vector<std::unique_ptr<dns_fixedname_t>> names;
  std::vector<std::unique_ptr<Set>> sets;
  std::vector<std::unique_ptr<testutil::RecordReplay>> loads;
  std::vector<std::unique_ptr<std::string>> texts;
};

// The plain good case that the other tests depart from: the anchor vouches for the root keys, they
// sign the DS, the DS names childkey, and childkey signs the answer. Type 48 in the log is DNSKEY
// and 43 is DS.
TEST_F(Validator, SecureChainMarksTrust) {
  Set *sig = nullptr;
  Set *a = answer(&sig);
  bool secure = false;
  ASSERT_EQ(chain("www.example.", a, sig, &secure), UMO_R_SUCCESS);
  EXPECT_TRUE(secure);
  EXPECT_EQ(a->get()->trust, dns_trust_secure);
  EXPECT_EQ(sig->get()->trust, dns_trust_secure);
  // The chain was walked through the DS and both key sets.
  auto has = [&](const std::string &q) {
    return std::find(asked.begin(), asked.end(), q) != asked.end();
  };
  EXPECT_TRUE(has("example./48"));
  EXPECT_TRUE(has("example./43"));
  EXPECT_TRUE(has("./48"));
}

TEST_F(Validator, DigestTypes) {
  // SHA-1 alone, and SHA-384 beside a SHA-1 record of another key: secure.
  for (auto pick : {std::make_pair(1u, 0u), std::make_pair(4u, 1u)}) {
    SCOPED_TRACE(pick.first);
    Set *ds = dsset("example.", childkey, pick.first);
    if (pick.second != 0) dsset("example.", otherkey, pick.second, ds);
    table[{"example.", dns_rdatatype_ds}] = {UMO_R_SUCCESS, ds, sign("example.", ds, rootkey)};
    Set *sig = nullptr;
    Set *a = answer(&sig);
    bool secure = false;
    EXPECT_EQ(chain("www.example.", a, sig, &secure), UMO_R_SUCCESS);
    EXPECT_TRUE(secure);
  }
}

// Each case breaks one link of the good chain and leaves the others whole. The answer is always
// properly signed by childkey, so the error comes from the chain and not from the answer.
TEST_F(Validator, BogusChains) {
  struct Case {
    const char *what;
    std::function<void(Validator *)> setup;
    umo_result_t want;
  } cases[] = {
      {"DS names another key",
       [](Validator *t) {
         Set *ds = t->dsset("example.", t->otherkey);
         t->table[{"example.", dns_rdatatype_ds}] = {UMO_R_SUCCESS, ds,
                                                      t->sign("example.", ds, t->rootkey)};
       },
       DNS_R_NOVALIDKEY},
      {"DS signed by the child, not the parent",
       [](Validator *t) {
         Set *ds = t->dsset("example.", t->childkey);
         t->table[{"example.", dns_rdatatype_ds}] = {UMO_R_SUCCESS, ds,
                                                      t->sign("example.", ds, t->childkey)};
       },
       DNS_R_NOVALIDKEY},
      {"root key set not signed by the anchor",
       [](Validator *t) {
         dst_key_t *k = t->genkey(".");
         Set *rk = t->keyset(k);
         t->table[{".", dns_rdatatype_dnskey}] = {UMO_R_SUCCESS, rk, t->sign(".", rk, k)};
       },
       DNS_R_NOVALIDKEY},
      {"child key set missing",
       [](Validator *t) { t->table.erase({"example.", dns_rdatatype_dnskey}); },
       DNS_R_NOVALIDKEY},
      {"DS unknown (no answer at all)",
       [](Validator *t) { t->table.erase({"example.", dns_rdatatype_ds}); }, DNS_R_NOVALIDKEY},
      {"SHA-1 record ignored beside a SHA-256 one",
       [](Validator *t) {
         Set *ds = t->dsset("example.", t->childkey, 1);
         t->dsset("example.", t->otherkey, 2, ds);
         t->table[{"example.", dns_rdatatype_ds}] = {UMO_R_SUCCESS, ds,
                                                      t->sign("example.", ds, t->rootkey)};
       },
       DNS_R_NOVALIDKEY},
      {"DS absence claimed without proof",
       [](Validator *t) {
         t->table[{"example.", dns_rdatatype_ds}] = {DNS_R_NXRRSET, nullptr, nullptr, {}};
       },
       DNS_R_NOVALIDKEY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the fixture so that one case's changes do not reach the next. The test framework
    // has already run SetUp() and will run TearDown() at the end, so this order keeps the calls
    // paired. table is cleared because its entries point at sets that were just freed.
    TearDown();
    table.clear();
    asked.clear();
    SetUp();
    c.setup(this);
    Set *sig = nullptr;
    Set *a = answer(&sig);
    // Starts as true so that the check below shows the engine has written false, not merely left
    // the flag alone.
    bool secure = true;
    EXPECT_EQ(chain("www.example.", a, sig, &secure), c.want);
    EXPECT_FALSE(secure);
    EXPECT_NE(a->get()->trust, dns_trust_secure);
  }
}

TEST_F(Validator, TamperedDataAndTimes) {
  Set *sig = nullptr;
  Set *a = answer(&sig);
  Set *forged = load("www.example. 300 IN A 192.0.2.66\n", dns_rdatatype_a, nullptr);
  bool secure = true;
  EXPECT_EQ(chain("www.example.", forged, sig, &secure), DNS_R_NOVALIDSIG);
  EXPECT_FALSE(secure);

  // Signed by a key that is not in the zone's key set.
  Set *sig2 = nullptr;
  Set *a2 = answer(&sig2, otherkey);
  EXPECT_EQ(chain("www.example.", a2, sig2, &secure), DNS_R_NOVALIDSIG);

  Set *esig = nullptr;
  // The window ran from two hours ago to one hour ago. The signature itself is correct, which is
  // why the same set passes once acceptexpired is on.
  Set *ea = answer(&esig, nullptr, -7200, -3600);
  EXPECT_EQ(chain("www.example.", ea, esig, &secure), DNS_R_SIGEXPIRED);
  env.acceptexpired = true;
  EXPECT_EQ(chain("www.example.", ea, esig, &secure), UMO_R_SUCCESS);
  EXPECT_TRUE(secure);
  env.acceptexpired = false;

  Set *fsig = nullptr;
  // The window opens in an hour, so the signature is correct but not valid yet. It has an error
  // code of its own, apart from the expired case.
  Set *fa = answer(&fsig, nullptr, 3600, 7200);
  EXPECT_EQ(chain("www.example.", fa, fsig, &secure), DNS_R_SIGFUTURE);
  (void)a;
}

// Insecure means success with secure false: the data may be used but is not proven. This test sets
// that apart from bogus, which is an error result, and shows which settings move an answer from
// one to the other.
TEST_F(Validator, InsecureOutcomes) {
  // Algorithm disabled at example.: the only DS algorithm is unusable there.
  disabled_at = name("example.");
  Set *sig = nullptr;
  Set *a = answer(&sig);
  bool secure = true;
  EXPECT_EQ(chain("www.example.", a, sig, &secure), UMO_R_SUCCESS);
  EXPECT_FALSE(secure);
  EXPECT_NE(a->get()->trust, dns_trust_secure);
  // ... and must-be-secure turns that into a failure.
  mbs = name("example.");
  EXPECT_EQ(chain("www.example.", a, sig, &secure), DNS_R_MUSTBESECURE);
  EXPECT_FALSE(secure);
  disabled_at = nullptr;
  mbs = nullptr;

  // No anchor above the name.
  Set *o = load("www.other.test. 300 IN A 192.0.2.9\n", dns_rdatatype_a, nullptr);
  dns_keytable_t *empty = nullptr;
  ASSERT_EQ(dns_keytable_create(mctx, &empty), UMO_R_SUCCESS);
  env.keytable = empty;
  // With an empty key table nothing says that the name ought to be signed, so even an unsigned
  // answer succeeds as insecure. Compare the next case, where the table has an entry for the root
  // but no key in it and a signed answer fails.
  EXPECT_EQ(chain("www.other.test.", o, nullptr, &secure), UMO_R_SUCCESS);
  EXPECT_FALSE(secure);
  env.keytable = kt;
  dns_keytable_detach(&empty);

  // An anchor whose keys are all gone: nothing below validates.
  dns_keytable_t *nokey = nullptr;
  ASSERT_EQ(dns_keytable_create(mctx, &nokey), UMO_R_SUCCESS);
  ASSERT_EQ(dns_keytable_marksecure(nokey, dns_rootname), UMO_R_SUCCESS);
  env.keytable = nokey;
  Set *s2 = nullptr;
  Set *a2 = answer(&s2);
  EXPECT_EQ(chain("www.example.", a2, s2, &secure), DNS_R_NOVALIDKEY);
  env.keytable = kt;
  dns_keytable_detach(&nokey);
}

// An unsigned answer below a signed zone is accepted only if the parent proves that there is no DS
// at the cut. The first call has no table entry for uns.example. at all, so lookup() reports not
// found, and that is no proof.
TEST_F(Validator, UnsignedDelegation) {
  Set *host = load("host.uns.example. 300 IN A 192.0.2.7\n", dns_rdatatype_a, nullptr);
  bool secure = true;
  // Without the proof that uns.example. has no DS, an unsigned answer is bogus.
  EXPECT_EQ(chain("host.uns.example.", host, nullptr, &secure), DNS_R_NOVALIDSIG);

  // The NSEC sits at uns.example. itself and lists NS but not DS, which shows a delegation without
  // a DS. Signed by childkey, it makes the answer below insecure instead of bogus.
  auto p = proof("uns.example. 300 IN NSEC v.example. NS RRSIG NSEC", dns_rdatatype_nsec,
                 childkey);
  table[{"uns.example.", dns_rdatatype_ds}] = {DNS_R_NXRRSET, nullptr, nullptr, {p}};
  EXPECT_EQ(chain("host.uns.example.", host, nullptr, &secure), UMO_R_SUCCESS);
  EXPECT_FALSE(secure);

  // A proof record that claims the DS exists (bit set) proves nothing.
  auto bad = proof("uns.example. 300 IN NSEC v.example. NS DS RRSIG NSEC", dns_rdatatype_nsec,
                   childkey);
  table[{"uns.example.", dns_rdatatype_ds}] = {DNS_R_NXRRSET, nullptr, nullptr, {bad}};
  EXPECT_EQ(chain("host.uns.example.", host, nullptr, &secure), DNS_R_NOVALIDSIG);

  // A proof record signed by a key the zone does not have proves nothing.
  auto forged = proof("uns.example. 300 IN NSEC v.example. NS RRSIG NSEC", dns_rdatatype_nsec,
                      otherkey);
  table[{"uns.example.", dns_rdatatype_ds}] = {DNS_R_NXRRSET, nullptr, nullptr, {forged}};
  EXPECT_EQ(chain("host.uns.example.", host, nullptr, &secure), DNS_R_NOVALIDSIG);
}

TEST_F(Validator, WildcardAnswer) {
  Set *a = load("foo.example. 300 IN A 192.0.2.5\n", dns_rdatatype_a, nullptr);
  // Signed as the wildcard: sign the set under the wildcard owner.
  Set *w = load("*.example. 300 IN A 192.0.2.5\n", dns_rdatatype_a, nullptr);
  // The RRSIG label count leaves out the asterisk, so it is 1 here while foo.example. has two
  // labels. That gap tells the engine the answer was expanded from *.example., and the signature
  // still fits because the address and TTL are the same.
  Set *sig = sign("*.example.", w, childkey);
  bool secure = true;
  dns_fixedname_t fw;
  dns_name_t *wild = dns_fixedname_init(&fw);
  // The signature is good, but it does not show that foo.example. has no records of its own, so
  // the result is neither an error of the chain nor secure. The wildcard name is handed back for
  // the second step below, which takes it as input.
  ASSERT_EQ(chain("foo.example.", a, sig, &secure, wild), DNS_R_FROMWILDCARD);
  EXPECT_FALSE(secure);
  EXPECT_NE(a->get()->trust, dns_trust_secure);
  EXPECT_EQ(fmt(wild), "*.example.");

  auto p = proof("example. 300 IN NSEC www.example. NS SOA RRSIG NSEC DNSKEY",
                 dns_rdatatype_nsec, childkey);
  // Three parallel arrays: index i of each holds owner, set and signatures of the same proof
  // record.
  const dns_name_t *pn[] = {std::get<0>(p)};
  dns_rdataset_t *ps[] = {std::get<1>(p)->get()};
  dns_rdataset_t *pg[] = {std::get<2>(p)->get()};
  dns_proofresult_t res;
  ASSERT_EQ(dns_validator_verifynegative(&env, dns_proof_wildcard, name("foo.example."),
                                         dns_rdatatype_a, wild, pn, ps, pg, 1, &res, &secure),
            UMO_R_SUCCESS);
  EXPECT_TRUE(secure);
  EXPECT_EQ(res.noqname, 0);
  EXPECT_EQ(std::get<1>(p)->get()->trust, dns_trust_secure);

  // The same record does not deny www.example. (it is its next name).
  EXPECT_EQ(dns_validator_verifynegative(&env, dns_proof_wildcard, name("www.example."),
                                         dns_rdatatype_a, wild, pn, ps, pg, 1, &res, &secure),
            DNS_R_NOVALIDNSEC);
  EXPECT_FALSE(secure);
  // Unsigned proof records prove nothing.
  dns_rdataset_t *nosig[] = {nullptr};
  EXPECT_EQ(dns_validator_verifynegative(&env, dns_proof_wildcard, name("foo.example."),
                                         dns_rdatatype_a, wild, pn, ps, nosig, 1, &res, &secure),
            DNS_R_NOVALIDNSEC);
}

TEST_F(Validator, Denials) {
  auto apex = proof("example. 300 IN NSEC www.example. NS SOA RRSIG NSEC DNSKEY",
                    dns_rdatatype_nsec, childkey);
  auto www = proof("www.example. 300 IN NSEC example. A RRSIG NSEC", dns_rdatatype_nsec,
                   childkey);
  // Splits the proof tuples into the parallel arrays the engine expects. No wildcard name is
  // passed, and the result structure is left out since only the code and the secure flag are
  // checked.
  auto run = [&](dns_proofkind_t kind, const char *qname, dns_rdatatype_t qtype,
                 std::vector<std::tuple<const dns_name_t *, Set *, Set *>> ps, bool *secure) {
    std::vector<const dns_name_t *> n;
    std::vector<dns_rdataset_t *> s, g;
    for (auto &[o, set, sig] : ps) {
      n.push_back(o);
      s.push_back(set->get());
      g.push_back(sig->get());
    }
    return dns_validator_verifynegative(&env, kind, name(qname), qtype, nullptr, n.data(), s.data(),
                                        g.data(), unsigned(n.size()), nullptr, secure);
  };
  bool secure = false;
  // Two records: example. -> www.example. and the wrap record after www.
  EXPECT_EQ(run(dns_proof_nxdomain, "nx.example.", dns_rdatatype_a, {www, apex}, &secure),
            UMO_R_SUCCESS);  // the apex record covers both the name and *.example.
  EXPECT_TRUE(secure);
  EXPECT_EQ(run(dns_proof_nxdomain, "nx.example.", dns_rdatatype_a, {www}, &secure),
            DNS_R_NOVALIDNSEC);  // nx < www: not covered by the wrap record
  EXPECT_EQ(run(dns_proof_nxdomain, "zz.example.", dns_rdatatype_a, {www, apex}, &secure),
            UMO_R_SUCCESS);
  EXPECT_TRUE(secure);
  EXPECT_EQ(run(dns_proof_nxdomain, "zz.example.", dns_rdatatype_a, {www}, &secure),
            DNS_R_NOVALIDNSEC);
  EXPECT_FALSE(secure);
  // The record at the name itself lists A, RRSIG and NSEC. MX is missing from the list, so it is
  // denied; A is in it, so the next check must fail.
  EXPECT_EQ(run(dns_proof_nodata, "www.example.", dns_rdatatype_mx, {www}, &secure),
            UMO_R_SUCCESS);
  EXPECT_TRUE(secure);
  EXPECT_EQ(run(dns_proof_nodata, "www.example.", dns_rdatatype_a, {www}, &secure),
            DNS_R_NOVALIDNSEC);

  // NSEC3 with opt-out: a proof, but never a secure one.
  const unsigned char salt[] = {0xab};
  // Returns only the hash label, the part before the first dot. Algorithm 1, zero iterations and
  // the one-byte salt must agree with the "1 1 0 AB" that rec() writes, or the owners would not
  // match the hashes the engine computes. The second 1 in that text is the opt-out flag.
  auto hash = [&](const char *n) {
    dns_fixedname_t fh;
    EXPECT_EQ(dns_nsec3_hashname(&fh, nullptr, nullptr, name(n), name("example."), 1, 0, salt, 1),
              UMO_R_SUCCESS);
    std::string s = fmt(dns_fixedname_name(&fh));
    return s.substr(0, s.find('.'));
  };
  // Two records: the apex and www; each covers the span up to the other.
  std::string ha = hash("example."), hw = hash("www.example.");
  auto rec = [&](const std::string &h, const std::string &next, const char *types) {
    return proof(h + ".example. 300 IN NSEC3 1 1 0 AB " + next + " " + types,
                 dns_rdatatype_nsec3, childkey);
  };
  auto r1 = rec(ha, hw, "NS SOA RRSIG DNSKEY NSEC3PARAM");
  auto r2 = rec(hw, ha, "A RRSIG");
  // No record has the hash of uns.example., so it falls inside one of the two spans, whichever way
  // the hashes sort. An opt-out span may hide an unsigned delegation, so the proof succeeds
  // without being secure.
  EXPECT_EQ(run(dns_proof_nodata, "uns.example.", dns_rdatatype_ds, {r1, r2}, &secure),
            UMO_R_SUCCESS);
  EXPECT_FALSE(secure);
  EXPECT_EQ(run(dns_proof_nodata, "www.example.", dns_rdatatype_mx, {r1, r2}, &secure),
            UMO_R_SUCCESS);
  EXPECT_TRUE(secure);
}

// The asynchronous validator over a view whose cache holds the chain: one
// event, secure, trust written back; without the sets (and no resolver to
// fetch them) the answer is bogus, never secure.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  umo_result_t result = 0;
  bool secure = false;
  int events = 0;
  // Runs on a task thread. The validator pointer, result and flag are read out before the event is
  // freed, and the validator is destroyed here, so tests must not destroy it again. The notify
  // happens with the mutex held because the Done is often on the waiter's stack: wait() cannot
  // return and let it go before notify_all() is finished.
  static void action(umo_task_t *, umo_event_t *ev) {
    auto *vev = reinterpret_cast<dns_validatorevent_t *>(ev);
    auto *d = static_cast<Done *>(ev->ev_arg);
    EXPECT_EQ(ev->ev_type, DNS_EVENT_VALIDATORDONE);
    dns_validator_t *val = vev->validator;
    std::lock_guard<std::mutex> g(d->m);
    d->result = vev->result;
    d->secure = vev->secure;
    d->events++;
    d->got = true;
    umo_event_free(&ev);
    dns_validator_destroy(&val);
    d->cv.notify_all();
  }
  // Returns false after 20 seconds, so a lost event fails the test instead of hanging it. got is
  // part of the condition, so an event that arrives before the wait starts is not missed.
  bool wait() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return got; });
  }
};

TEST_F(Validator, AsyncOverTheCache) {
  umo_taskmgr_t *taskmgr = nullptr;
  umo_task_t *task = nullptr;
  ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &taskmgr), UMO_R_SUCCESS);
  ASSERT_EQ(umo_task_create(taskmgr, 0, &task), UMO_R_SUCCESS);
  dns_cache_t *cache = nullptr;
  ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, dns_rdataclass_in, "test", "rbt", 0,
                              nullptr, &cache),
            UMO_R_SUCCESS);
  dns_view_t *view = nullptr;
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "test", &view), UMO_R_SUCCESS);
  dns_view_setcache2(view, cache, false);
  // The view shares the fixture's key table, so the asynchronous validator starts from the same
  // root anchor as chain() does.
  dns_keytable_attach(kt, &view->secroots_priv);

  auto put = [&](const char *owner, Set *s) {
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(view->cachedb, name(owner), true, &node), UMO_R_SUCCESS);
    dns_rdataset_t *r = s->get();
    // Stored as an ordinary answer, not as secure. Only then does the later check of the DNSKEY
    // set's trust show that the validator raised it.
    r->trust = dns_trust_answer;
    EXPECT_EQ(dns_db_addrdataset(view->cachedb, node, nullptr, now, r, 0, nullptr), UMO_R_SUCCESS);
    dns_db_detachnode(view->cachedb, &node);
  };

  // Nothing cached: no resolver to ask, so the answer cannot be proven.
  {
    Set *sig = nullptr;
    Set *a = answer(&sig);
    Done d;
    dns_validator_t *val = nullptr;
    ASSERT_EQ(dns_validator_create(view, const_cast<dns_name_t *>(name("www.example.")),
                                   dns_rdatatype_a, a->get(), sig->get(), nullptr, 0, task,
                                   Done::action, &d, &val),
              UMO_R_SUCCESS);
    ASSERT_TRUE(d.wait());
    EXPECT_NE(d.result, UMO_R_SUCCESS);
    EXPECT_FALSE(d.secure);
    EXPECT_EQ(d.events, 1);
  }

  // At this point table holds just what SetUp() made, the root DNSKEY set and the DS and DNSKEY
  // sets of example., each with signatures. The cache now answers what lookup() answered in the
  // synchronous tests.
  for (auto &[key, e] : table) {
    put(key.first.c_str(), e.rds);
    put(key.first.c_str(), e.sig);
  }
  {
    Set *sig = nullptr;
    Set *a = answer(&sig);
    Done d;
    dns_validator_t *val = nullptr;
    ASSERT_EQ(dns_validator_create(view, const_cast<dns_name_t *>(name("www.example.")),
                                   dns_rdatatype_a, a->get(), sig->get(), nullptr, 0, task,
                                   Done::action, &d, &val),
              UMO_R_SUCCESS);
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.result, UMO_R_SUCCESS);
    EXPECT_TRUE(d.secure);
    EXPECT_EQ(a->get()->trust, dns_trust_secure);
    // The key set proven on the way is secure in the cache now.
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_fixedname_t ff;
    ASSERT_EQ(dns_db_find(view->cachedb, name("example."), nullptr, dns_rdatatype_dnskey, 0, now,
                          nullptr, dns_fixedname_init(&ff), &rds, nullptr),
              UMO_R_SUCCESS);
    EXPECT_EQ(rds.trust, dns_trust_secure);
    dns_rdataset_disassociate(&rds);
  }
  {
    // A forged answer over the same chain: bogus.
    Set *sig = nullptr;
    answer(&sig);
    Set *forged = load("www.example. 300 IN A 192.0.2.99\n", dns_rdatatype_a, nullptr);
    Done d;
    dns_validator_t *val = nullptr;
    ASSERT_EQ(dns_validator_create(view, const_cast<dns_name_t *>(name("www.example.")),
                                   dns_rdatatype_a, forged->get(), sig->get(), nullptr, 0, task,
                                   Done::action, &d, &val),
              UMO_R_SUCCESS);
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.result, DNS_R_NOVALIDSIG);
    EXPECT_FALSE(d.secure);
  }

  {
    // Denials and a wildcard answer, the proofs in a response's authority section.
    auto apex = proof("example. 300 IN NSEC www.example. NS SOA RRSIG NSEC DNSKEY",
                      dns_rdatatype_nsec, childkey);
    auto www = proof("www.example. 300 IN NSEC example. A RRSIG NSEC", dns_rdatatype_nsec,
                     childkey);
    // A proof as it hangs in the message: a name with its set and signatures linked to it. The
    // message and the lists keep plain pointers into this object and name points into f, so it
    // must not move, hence the unique_ptr in hung.
    struct Hung {
      dns_fixedname_t f;
      dns_name_t *name;
      dns_rdataset_t set, sig;
    };
    std::vector<std::unique_ptr<Hung>> hung;
    dns_message_t *msg = nullptr;
    ASSERT_EQ(dns_message_create(mctx, 2, &msg), UMO_R_SUCCESS);
    // Adds one more proof to the authority section and leaves the earlier ones there, so the
    // blocks below build on each other. The order in hung matters later, where hung[0] is taken to
    // be the www record.
    auto hang = [&](std::tuple<const dns_name_t *, Set *, Set *> &p) {
      hung.emplace_back(new Hung);
      Hung *h = hung.back().get();
      h->name = dns_fixedname_init(&h->f);
      dns_name_copy(std::get<0>(p), h->name);
      dns_rdataset_init(&h->set);
      dns_rdataset_init(&h->sig);
      dns_rdataset_clone(std::get<1>(p)->get(), &h->set);
      dns_rdataset_clone(std::get<2>(p)->get(), &h->sig);
      UMO_LIST_APPEND(h->name->list, &h->set, link);
      UMO_LIST_APPEND(h->name->list, &h->sig, link);
      dns_message_addname(msg, h->name, DNS_SECTION_AUTHORITY);
    };
    auto validate = [&](const char *qname, dns_rdatatype_t type, dns_rdataset_t *rds,
                        dns_rdataset_t *sigs, Done *d) {
      dns_validator_t *val = nullptr;
      ASSERT_EQ(dns_validator_create(view, const_cast<dns_name_t *>(name(qname)), type, rds, sigs,
                                     msg, 0, task, Done::action, d, &val),
                UMO_R_SUCCESS);
      ASSERT_TRUE(d->wait());
    };
    // With no answer set passed, the validator has to prove a denial. The response code tells
    // which: a name that does not exist here, and a missing type once it is set to noerror further
    // down.
    msg->rcode = dns_rcode_nxdomain;
    {
      Done d;  // no proof records at all
      validate("zz.example.", dns_rdatatype_a, nullptr, nullptr, &d);
      EXPECT_EQ(d.result, DNS_R_NOVALIDNSEC);
      EXPECT_FALSE(d.secure);
    }
    hang(www);
    {
      Done d;  // the wildcard is not denied
      validate("zz.example.", dns_rdatatype_a, nullptr, nullptr, &d);
      EXPECT_EQ(d.result, DNS_R_NOVALIDNSEC);
      EXPECT_FALSE(d.secure);
    }
    hang(apex);
    {
      Done d;
      validate("zz.example.", dns_rdatatype_a, nullptr, nullptr, &d);
      EXPECT_EQ(d.result, UMO_R_SUCCESS);
      EXPECT_TRUE(d.secure);
      EXPECT_EQ(hung[0]->set.trust, dns_trust_secure);
    }
    {
      // The SOA is verified with the denial: a forged one fails it, a good one
      // comes out secure.
      auto forged = proof("example. 300 IN SOA ns.example. host.example. 1 2 3 4 5",
                          dns_rdatatype_soa, otherkey);
      hang(forged);
      Done d;
      validate("zz.example.", dns_rdatatype_a, nullptr, nullptr, &d);
      EXPECT_EQ(d.result, DNS_R_NOVALIDSIG);
      EXPECT_FALSE(d.secure);
      Hung *h = hung.back().get();
      // The forged SOA has to leave the message before the good one is hung. The name is removed,
      // both sets are unlinked and released, and only then is the object freed, since the message
      // and lists point into it until that is done.
      dns_message_removename(msg, h->name, DNS_SECTION_AUTHORITY);
      UMO_LIST_UNLINK(h->name->list, &h->set, link);
      UMO_LIST_UNLINK(h->name->list, &h->sig, link);
      dns_rdataset_disassociate(&h->set);
      dns_rdataset_disassociate(&h->sig);
      hung.pop_back();

      auto soa = proof("example. 300 IN SOA ns.example. host.example. 1 2 3 4 5",
                       dns_rdatatype_soa, childkey);
      hang(soa);
      Done d2;
      validate("zz.example.", dns_rdatatype_a, nullptr, nullptr, &d2);
      EXPECT_EQ(d2.result, UMO_R_SUCCESS);
      EXPECT_TRUE(d2.secure);
      EXPECT_EQ(hung.back()->set.trust, dns_trust_secure);
    }
    {
      // NODATA at www.example. for MX: the same records prove it.
      msg->rcode = dns_rcode_noerror;
      Done d;
      validate("www.example.", dns_rdatatype_mx, nullptr, nullptr, &d);
      EXPECT_EQ(d.result, UMO_R_SUCCESS);
      EXPECT_TRUE(d.secure);
      Done d2;  // ... but not for A, which the record lists
      validate("www.example.", dns_rdatatype_a, nullptr, nullptr, &d2);
      EXPECT_EQ(d2.result, DNS_R_NOVALIDNSEC);
      EXPECT_FALSE(d2.secure);
    }
    {
      // A wildcard answer, secure with the apex record denying foo.example.
      Set *a = load("foo.example. 300 IN A 192.0.2.5\n", dns_rdatatype_a, nullptr);
      Set *w = load("*.example. 300 IN A 192.0.2.5\n", dns_rdatatype_a, nullptr);
      // This signature serves both foo and zz: both sets hold the same address and TTL and expand
      // from the same wildcard. In the second case the missing denial is thus the only thing that
      // can fail.
      Set *sig = sign("*.example.", w, childkey);
      Done d;
      validate("foo.example.", dns_rdatatype_a, a->get(), sig->get(), &d);
      EXPECT_EQ(d.result, UMO_R_SUCCESS);
      EXPECT_TRUE(d.secure);
      EXPECT_EQ(a->get()->trust, dns_trust_secure);
      // zz.example. sorts after www.example.: the apex record does not deny it,
      // the wrap record does; without that record, not secure.
      dns_message_removename(msg, hung[0]->name, DNS_SECTION_AUTHORITY);
      Set *z = load("zz.example. 300 IN A 192.0.2.5\n", dns_rdatatype_a, nullptr);
      Done d2;
      validate("zz.example.", dns_rdatatype_a, z->get(), sig->get(), &d2);
      EXPECT_EQ(d2.result, DNS_R_NOVALIDNSEC);
      EXPECT_FALSE(d2.secure);
      EXPECT_NE(z->get()->trust, dns_trust_secure);
      // Put back because the next block needs the whole denial for zz, and the final loop removes
      // every name in hung from the message.
      dns_message_addname(msg, hung[0]->name, DNS_SECTION_AUTHORITY);
    }
    {
      // The same denial kept as a negative-cache entry validates from the
      // entry alone (its sets as the cache stored them, not yet proven).
      for (auto &h : hung) {
        // The attribute picks the sets that go into the negative entry. The trust is set back
        // because earlier validations marked these very sets secure, and an entry built from them
        // as they were would not show that anything was validated.
        h->set.attributes |= DNS_RDATASETATTR_NCACHE;
        h->sig.attributes |= DNS_RDATASETATTR_NCACHE;
        h->set.trust = h->sig.trust = dns_trust_pending_answer;
      }
      dns_dbnode_t *node = nullptr;
      ASSERT_EQ(dns_db_findnode(view->cachedb, name("zz.example."), true, &node), UMO_R_SUCCESS);
      dns_rdataset_t neg;
      dns_rdataset_init(&neg);
      // Type any makes the entry deny the whole name, as an NXDOMAIN does. The unsigned delegation
      // below passes the DS type instead, to deny only that one.
      ASSERT_EQ(dns_ncache_add(msg, view->cachedb, node, dns_rdatatype_any, now, 3600, &neg),
                UMO_R_SUCCESS);
      dns_db_detachnode(view->cachedb, &node);
      ASSERT_NE(neg.attributes & DNS_RDATASETATTR_NEGATIVE, 0u);
      Done d;
      validate("zz.example.", dns_rdatatype_a, &neg, nullptr, &d);
      EXPECT_EQ(d.result, UMO_R_SUCCESS);
      EXPECT_TRUE(d.secure);
      dns_rdataset_disassociate(&neg);
    }
    // Takes the proofs apart while message and objects both still exist, in the same order as for
    // the forged SOA. The message is destroyed afterwards.
    for (auto &h : hung) {
      dns_message_removename(msg, h->name, DNS_SECTION_AUTHORITY);
      UMO_LIST_UNLINK(h->name->list, &h->set, link);
      UMO_LIST_UNLINK(h->name->list, &h->sig, link);
      dns_rdataset_disassociate(&h->set);
      dns_rdataset_disassociate(&h->sig);
    }
    dns_message_destroy(&msg);
  }

  {
    // A wildcard answer without a response, carrying its proof (as the cache
    // keeps it): secure; without the proof: not.
    auto apex = proof("example. 300 IN NSEC www.example. NS SOA RRSIG NSEC DNSKEY",
                      dns_rdatatype_nsec, childkey);
    dns_fixedname_t f;
    dns_name_t *pname = dns_fixedname_init(&f);
    dns_name_copy(std::get<0>(apex), pname);
    dns_rdataset_t set, sigset;
    dns_rdataset_init(&set);
    dns_rdataset_init(&sigset);
    dns_rdataset_clone(std::get<1>(apex)->get(), &set);
    dns_rdataset_clone(std::get<2>(apex)->get(), &sigset);
    UMO_LIST_APPEND(pname->list, &set, link);
    UMO_LIST_APPEND(pname->list, &sigset, link);

    Set *w = load("*.example. 300 IN A 192.0.2.5\n", dns_rdatatype_a, nullptr);
    Set *sig = sign("*.example.", w, childkey);
    Set *bare = load("foo.example. 300 IN A 192.0.2.5\n", dns_rdatatype_a, nullptr);
    // Chain and signature are good here, but there is neither a response nor an attached proof to
    // show that foo.example. itself does not exist, so the validator reports the missing proof.
    Done d0;
    dns_validator_t *val = nullptr;
    ASSERT_EQ(dns_validator_create(view, const_cast<dns_name_t *>(name("foo.example.")),
                                   dns_rdatatype_a, bare->get(), sig->get(), nullptr, 0, task,
                                   Done::action, &d0, &val),
              UMO_R_SUCCESS);
    ASSERT_TRUE(d0.wait());
    EXPECT_EQ(d0.result, DNS_R_NOVALIDNSEC);
    EXPECT_FALSE(d0.secure);

    Set *a = load("foo.example. 300 IN A 192.0.2.5\n", dns_rdatatype_a, nullptr);
    // The name carries the NSEC set and its signatures on its list, and the answer takes them
    // along as its proof. They must be linked to pname before this call and stay there while the
    // answer is in use.
    ASSERT_EQ(dns_rdataset_addnoqname(a->get(), pname), UMO_R_SUCCESS);
    Done d;
    val = nullptr;
    ASSERT_EQ(dns_validator_create(view, const_cast<dns_name_t *>(name("foo.example.")),
                                   dns_rdatatype_a, a->get(), sig->get(), nullptr, 0, task,
                                   Done::action, &d, &val),
              UMO_R_SUCCESS);
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.result, UMO_R_SUCCESS);
    EXPECT_TRUE(d.secure);
    EXPECT_EQ(a->get()->trust, dns_trust_secure);
    // The answer is released first, because the proof attached to it consists of a name and sets
    // local to this block. The destructor of Set sees that the rdataset is no longer associated
    // and leaves it alone.
    dns_rdataset_disassociate(a->get());
    UMO_LIST_UNLINK(pname->list, &set, link);
    UMO_LIST_UNLINK(pname->list, &sigset, link);
    dns_rdataset_disassociate(&set);
    dns_rdataset_disassociate(&sigset);
  }
  {
    // An unsigned delegation whose DS denial is in the cache as a negative
    // entry: the answer below it is insecure (proven), not bogus.
    auto p = proof("uns.example. 300 IN NSEC v.example. NS RRSIG NSEC", dns_rdatatype_nsec,
                   childkey);
    dns_message_t *msg = nullptr;
    ASSERT_EQ(dns_message_create(mctx, 2, &msg), UMO_R_SUCCESS);
    dns_fixedname_t f;
    dns_name_t *owner = dns_fixedname_init(&f);
    dns_name_copy(std::get<0>(p), owner);
    dns_rdataset_t set, sigset;
    dns_rdataset_init(&set);
    dns_rdataset_init(&sigset);
    dns_rdataset_clone(std::get<1>(p)->get(), &set);
    dns_rdataset_clone(std::get<2>(p)->get(), &sigset);
    set.attributes |= DNS_RDATASETATTR_NCACHE;
    sigset.attributes |= DNS_RDATASETATTR_NCACHE;
    set.trust = sigset.trust = dns_trust_pending_answer;
    UMO_LIST_APPEND(owner->list, &set, link);
    UMO_LIST_APPEND(owner->list, &sigset, link);
    dns_message_addname(msg, owner, DNS_SECTION_AUTHORITY);
    // With an SOA, so that the entry lives (its TTL comes from the SOA).
    auto soa = proof("example. 300 IN SOA ns.example. host.example. 1 2 3 4 5",
                     dns_rdatatype_soa, childkey);
    dns_fixedname_t fs;
    dns_name_t *soaowner = dns_fixedname_init(&fs);
    dns_name_copy(std::get<0>(soa), soaowner);
    dns_rdataset_t soaset;
    dns_rdataset_init(&soaset);
    dns_rdataset_clone(std::get<1>(soa)->get(), &soaset);
    soaset.attributes |= DNS_RDATASETATTR_NCACHE;
    UMO_LIST_APPEND(soaowner->list, &soaset, link);
    dns_message_addname(msg, soaowner, DNS_SECTION_AUTHORITY);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(view->cachedb, name("uns.example."), true, &node), UMO_R_SUCCESS);
    // Stores the denial at uns.example. for the DS type only. This is the question the validator
    // meets when it looks for the cut above host.uns.example., and the cached proof takes the
    // place of the NXRRSET entry used in UnsignedDelegation.
    ASSERT_EQ(dns_ncache_add(msg, view->cachedb, node, dns_rdatatype_ds, now, 3600, nullptr),
              UMO_R_SUCCESS);
    dns_db_detachnode(view->cachedb, &node);
    // The names and sets are on the stack and the cache now has the denial, so message and lists
    // let go of them before the block ends.
    dns_message_removename(msg, owner, DNS_SECTION_AUTHORITY);
    dns_message_removename(msg, soaowner, DNS_SECTION_AUTHORITY);
    UMO_LIST_UNLINK(soaowner->list, &soaset, link);
    dns_rdataset_disassociate(&soaset);
    UMO_LIST_UNLINK(owner->list, &set, link);
    UMO_LIST_UNLINK(owner->list, &sigset, link);
    dns_rdataset_disassociate(&set);
    dns_rdataset_disassociate(&sigset);
    dns_message_destroy(&msg);

    Set *host = load("host.uns.example. 300 IN A 192.0.2.7\n", dns_rdatatype_a, nullptr);
    Done d;
    dns_validator_t *val = nullptr;
    ASSERT_EQ(dns_validator_create(view, const_cast<dns_name_t *>(name("host.uns.example.")),
                                   dns_rdatatype_a, host->get(), nullptr, nullptr, 0, task,
                                   Done::action, &d, &val),
              UMO_R_SUCCESS);
    ASSERT_TRUE(d.wait());
    EXPECT_EQ(d.result, UMO_R_SUCCESS);
    EXPECT_FALSE(d.secure);
    EXPECT_NE(host->get()->trust, dns_trust_secure);
  }
  {
    // Canceled before its first step (create and cancel inside one event of
    // the validator's task): exactly one event, with 20.
    Set *sig = nullptr;
    Set *a = answer(&sig);
    // Carries what the event handler needs to the task thread. It may live on this stack because
    // the test thread waits on its Done before leaving the block.
    struct Job {
      Validator *t;
      dns_view_t *view;
      umo_task_t *task;
      Set *a, *sig;
      Done d;
    } job{this, view, task, a, sig, {}};
    umo_event_t *ev = umo_event_allocate(
        mctx, nullptr, UMO_EVENTCLASS(0x7E00),
        [](umo_task_t *, umo_event_t *e) {
          auto *j = static_cast<Job *>(e->ev_arg);
          // The job pointer was taken out of the event first, so the event can go now. The job is
          // not part of it and stays good.
          umo_event_free(&e);
          dns_validator_t *val = nullptr;
          // Runs on a task thread and adds to the fixture's names, which works because the test
          // thread only waits meanwhile. The validator's own work is queued on this same task,
          // whose events run one at a time, so its first step cannot begin before this handler
          // returns.
          EXPECT_EQ(dns_validator_create(j->view, const_cast<dns_name_t *>(j->t->name("www.example.")),
                                         dns_rdatatype_a, j->a->get(), j->sig->get(), nullptr, 0,
                                         j->task, Done::action, &j->d, &val),
                    UMO_R_SUCCESS);
          // Cancelling does not destroy the validator. The one event still arrives with the
          // canceled result, and Done::action destroys it as usual.
          dns_validator_cancel(val);
        },
        &job, sizeof(umo_event_t));
    ASSERT_EQ(umo_task_send(task, &ev), UMO_R_SUCCESS);
    ASSERT_TRUE(job.d.wait());
    EXPECT_EQ(job.d.result, UMO_R_CANCELED);
    EXPECT_FALSE(job.d.secure);
    EXPECT_EQ(job.d.events, 1);
    EXPECT_NE(a->get()->trust, dns_trust_secure);
  }

  // These references and the tasks must all be gone before TearDown() destroys the memory context
  // they were created from.
  dns_view_detach(&view);
  dns_cache_detach(&cache);
  dns__rcu_barrier();
  umo_task_detach(&task);
  umo_taskmgr_destroy(&taskmgr);
}

}  // namespace

TEST_F(Validator, LookAside) {
  // Only the look-aside zone dlv. has an anchor: example. is proven by the DLV
  // set at example.dlv., which dlv.'s key signs.
  dns_keytable_t *dlvonly = nullptr;
  ASSERT_EQ(dns_keytable_create(mctx, &dlvonly), UMO_R_SUCCESS);
  dst_key_t *dlvkey = genkey("dlv.");
  dst_key_t *anchor = pubcopy(dlvkey);
  // The root has no anchor in this table, so the ordinary chain to example. proves nothing and
  // only the look-aside path can make the answer secure.
  ASSERT_EQ(dns_keytable_add(dlvonly, false, &anchor), UMO_R_SUCCESS);
  env.keytable = dlvonly;
  Set *dk = keyset(dlvkey);
  table[{"dlv.", dns_rdatatype_dnskey}] = {UMO_R_SUCCESS, dk, sign("dlv.", dk, dlvkey)};
  // names is the key the DLV record points to and signer is the key that signs the set. The digest
  // is made for "example." although the record is stored at example.dlv., since it stands in for
  // the DS of that zone.
  auto entry = [&](dst_key_t *names, dst_key_t *signer) {
    Set *d = newset(dns_rdatatype_dlv);
    dsset("example.", names, 2, d);
    table[{"example.dlv.", dns_rdatatype_dlv}] = {UMO_R_SUCCESS, d,
                                                  sign("example.dlv.", d, signer)};
  };
  auto has = [&](const std::string &q) {
    return std::find(asked.begin(), asked.end(), q) != asked.end();
  };
  // Each setup replaces or erases the one DLV entry, so the cases do not depend on one another. An
  // entry that is missing or cannot be verified leaves the zone insecure, while a verified one
  // makes it count as signed: a wrong key or an unsigned answer is then bogus.
  struct Case {
    const char *what;
    bool lookaside;
    std::function<void()> setup;
    bool signedanswer;
    umo_result_t want;
    bool secure;
  } cases[] = {
      {"entry for the zone's key", true, [&] { entry(childkey, dlvkey); }, true, UMO_R_SUCCESS,
       true},
      {"look-aside not configured", false, [&] { entry(childkey, dlvkey); }, true, UMO_R_SUCCESS,
       false},
      {"no entry", true, [&] { table.erase({"example.dlv.", dns_rdatatype_dlv}); }, true,
       UMO_R_SUCCESS, false},
      {"entry not signed by the look-aside zone", true, [&] { entry(childkey, otherkey); }, true,
       UMO_R_SUCCESS, false},
      {"entry names another key", true, [&] { entry(otherkey, dlvkey); }, true, DNS_R_NOVALIDKEY,
       false},
      {"unsigned answer in a zone with an entry", true, [&] { entry(childkey, dlvkey); }, false,
       DNS_R_NOVALIDSIG, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    asked.clear();
    env.dlv = c.lookaside ? name("dlv.") : nullptr;
    Set *sig = nullptr;
    Set *a = answer(&sig);
    // Starts as the opposite of the expected value, so that the comparison passes only if the
    // engine wrote the flag.
    bool secure = !c.secure;
    EXPECT_EQ(chain("www.example.", a, c.signedanswer ? sig : nullptr, &secure), c.want);
    EXPECT_EQ(secure, c.secure);
    // 32769 is the DLV type. The entry is asked for exactly when look-aside is configured, even in
    // the case where none exists.
    EXPECT_EQ(has("example.dlv./32769"), c.lookaside);
  }
  // A look-aside entry is never looked up for the look-aside zone itself.
  asked.clear();
  env.dlv = name("dlv.");
  Set *t = load("x.dlv. 300 IN TXT \"t\"\n", dns_rdatatype_txt, nullptr);
  bool secure = false;
  // x.dlv. lies inside the look-aside zone, whose own anchor proves it directly. The log must
  // therefore hold no question for dlv.dlv., the name a look-aside search for dlv. would use.
  EXPECT_EQ(chain("x.dlv.", t, sign("x.dlv.", t, dlvkey), &secure), UMO_R_SUCCESS);
  EXPECT_TRUE(secure);
  EXPECT_FALSE(has("dlv.dlv./32769"));
  // The environment goes back to the fixture's table before the local one is released, so env does
  // not keep a pointer to it.
  env.keytable = kt;
  env.dlv = nullptr;
  dns_keytable_detach(&dlvonly);
}
