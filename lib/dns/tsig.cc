// TSIG keys, key rings, and the signing and checking of messages (RFC 8945).
//
// Keys hold their secret until the key layer takes it over; the HMAC runs through
// the base library (OpenSSL underneath). Rings are a std::map in canonical name
// order behind a shared mutex: look-ups from every worker share the lock, TKEY's
// adds and deletes take it alone. Generated keys leave a ring lazily when a look-up
// or an add meets them expired.
#include <dns/tsig.h>

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <openssl/crypto.h>

#include <umo/assertions.h>
#include <umo/digest.h>
#include <umo/hmac.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stdtime.h>
#include <umo/util.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dst/dst.h>

// --- Algorithm names ---------------------------------------------------------------

static unsigned char md5_offsets[] = {0, 9, 17, 21, 25};
static unsigned char sha1_offsets[] = {0, 10};
static unsigned char sha2_offsets[] = {0, 12};
static unsigned char gss_offsets[] = {0, 9};
static unsigned char gssms_offsets[] = {0, 4, 14, 18};

static const dns_name_t md5_name =
    DNS_NAME_INITABSOLUTE("\x08hmac-md5\x07sig-alg\x03reg\x03int", md5_offsets);
static const dns_name_t sha1_name = DNS_NAME_INITABSOLUTE("\x09hmac-sha1", sha1_offsets);
static const dns_name_t sha224_name = DNS_NAME_INITABSOLUTE("\x0bhmac-sha224", sha2_offsets);
static const dns_name_t sha256_name = DNS_NAME_INITABSOLUTE("\x0bhmac-sha256", sha2_offsets);
static const dns_name_t sha384_name = DNS_NAME_INITABSOLUTE("\x0bhmac-sha384", sha2_offsets);
static const dns_name_t sha512_name = DNS_NAME_INITABSOLUTE("\x0bhmac-sha512", sha2_offsets);
static const dns_name_t gss_name = DNS_NAME_INITABSOLUTE("\x08gss-tsig", gss_offsets);
static const dns_name_t gssms_name =
    DNS_NAME_INITABSOLUTE("\x03gss\x09microsoft\x03" "com", gssms_offsets);

const dns_name_t *dns_tsig_hmacmd5_name = &md5_name;
const dns_name_t *dns_tsig_hmacsha1_name = &sha1_name;
const dns_name_t *dns_tsig_hmacsha224_name = &sha224_name;
const dns_name_t *dns_tsig_hmacsha256_name = &sha256_name;
const dns_name_t *dns_tsig_hmacsha384_name = &sha384_name;
const dns_name_t *dns_tsig_hmacsha512_name = &sha512_name;
const dns_name_t *dns_tsig_gssapi_name = &gss_name;
const dns_name_t *dns_tsig_gssapims_name = &gssms_name;

namespace {
struct alginfo {
  const dns_name_t *name;
  umo_digestalg_t hmac;
};
const alginfo algorithms[] = {
    {&md5_name, umo_digest_md5},       {&sha1_name, umo_digest_sha1},
    {&sha224_name, umo_digest_sha224}, {&sha256_name, umo_digest_sha256},
    {&sha384_name, umo_digest_sha384}, {&sha512_name, umo_digest_sha512},
};

// The constant for a known algorithm name, so keys need not copy it.
const dns_name_t *known_algorithm(const dns_name_t *alg) {
  for (const auto &a : algorithms)
    if (dns_name_equal(alg, a.name)) return a.name;
  if (dns_name_equal(alg, &gss_name)) return &gss_name;
  if (dns_name_equal(alg, &gssms_name)) return &gssms_name;
  return nullptr;
}
}  // namespace

unsigned int dns_tsig_algfromname(const dns_name_t *algorithm) {
  REQUIRE(DNS_NAME_VALID(algorithm));
  for (const auto &a : algorithms)
    if (dns_name_equal(algorithm, a.name)) return a.hmac;
  return 0;
}

// --- Keys ----------------------------------------------------------------------------

struct dns_tsig_keyring {
  unsigned int magic;
  umo_mem_t *mctx;
  std::atomic<unsigned int> refs;
  std::shared_mutex lock;
  struct less {
    bool operator()(const dns_name_t *a, const dns_name_t *b) const {
      return dns_name_compare(a, b) < 0;
    }
  };
  // Map keys point at the entry's own copy of the name it was added under.
  struct entry {
    dns_name_t name;
    dns_tsigkey_t *key;
  };
  std::map<const dns_name_t *, entry *, less> keys;
  unsigned int generated = 0;
  unsigned int maxgenerated = DNS_TSIG_MAXGENERATED;
};

#define KEYRING_MAGIC UMO_MAGIC('T', 'K', 'R', 'g')
#define KEYRING_VALID(r) UMO_MAGIC_VALID(r, KEYRING_MAGIC)

static void key_free(dns_tsigkey_t *key) {
  umo_mem_t *mctx = key->mctx;
  key->magic = 0;
  if (key->key != nullptr) dst_key_free(&key->key);
  if (key->secret != nullptr) {
    // The secret must not linger in freed memory.
    OPENSSL_cleanse(key->secret, key->secretlen);
    umo_mem_put(mctx, key->secret, key->secretlen);
  }
  if (dns_name_dynamic(&key->name)) dns_name_free(&key->name, mctx);
  if (key->algorithm != nullptr && known_algorithm(key->algorithm) != key->algorithm) {
    auto *alg = const_cast<dns_name_t *>(key->algorithm);
    dns_name_free(alg, mctx);
    umo_mem_put(mctx, alg, sizeof(dns_name_t));
  }
  if (key->creator != nullptr) {
    dns_name_free(key->creator, mctx);
    umo_mem_put(mctx, key->creator, sizeof(dns_name_t));
  }
  key->~dns_tsigkey();
  umo_mem_putanddetach(&mctx, key, sizeof(dns_tsigkey_t));
}

// Hands a finished key to its ring (which may keep the only reference) and caller.
static umo_result_t key_finish(dns_tsigkey_t *key, const dns_name_t *name,
                               dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp) {
  REQUIRE(keyp == nullptr || *keyp == nullptr);
  REQUIRE(keyp != nullptr || ring != nullptr);
  if (ring != nullptr) {
    umo_result_t result = dns_tsigkeyring_add(ring, name, key);
    if (result != UMO_R_SUCCESS) {
      key_free(key);
      return result;
    }
  }
  if (keyp != nullptr) {
    *keyp = key;
  } else {
    // The ring holds the only reference.
    dns_tsigkey_detach(&key);
  }
  return UMO_R_SUCCESS;
}

static umo_result_t key_make(const dns_name_t *name, const dns_name_t *algorithm,
                             const unsigned char *secret, unsigned int length, bool generated,
                             const dns_name_t *creator, umo_stdtime_t inception,
                             umo_stdtime_t expire, umo_mem_t *mctx, dns_tsig_keyring_t *ring,
                             dns_tsigkey_t **keyp) {
  REQUIRE(DNS_NAME_VALID(name) && DNS_NAME_VALID(algorithm));
  REQUIRE(mctx != nullptr);
  REQUIRE(keyp == nullptr || *keyp == nullptr);
  REQUIRE(keyp != nullptr || ring != nullptr);
  REQUIRE(ring == nullptr || KEYRING_VALID(ring));

  void *mem = umo_mem_get(mctx, sizeof(dns_tsigkey_t));
  auto *key = new (mem) dns_tsigkey_t;
  key->magic = DNS_TSIGKEY_MAGIC;
  key->mctx = nullptr;
  umo_mem_attach(mctx, &key->mctx);
  key->key = nullptr;
  dns_name_init(&key->name, nullptr);
  key->algorithm = nullptr;
  key->creator = nullptr;
  key->generated = generated;
  key->inception = inception;
  key->expire = expire;
  key->ring = nullptr;
  key->refs.store(1);
  key->deleted.store(false);
  key->secret = nullptr;
  key->secretlen = 0;
  key->hmac = dns_tsig_algfromname(algorithm);
  key->digestbits = 0;

  umo_result_t result = dns_name_dupwithoffsets(name, mctx, &key->name);
  if (result != UMO_R_SUCCESS) {
    key_free(key);
    return result;
  }
  // Owner names of TSIG records are compared without regard to case but sent as
  // the key was named; the name never takes part in compression.
  key->name.attributes |= DNS_NAMEATTR_NOCOMPRESS;

  const dns_name_t *known = known_algorithm(algorithm);
  if (known != nullptr) {
    key->algorithm = known;
  } else {
    auto *alg = static_cast<dns_name_t *>(umo_mem_get(mctx, sizeof(dns_name_t)));
    dns_name_init(alg, nullptr);
    result = dns_name_dup(algorithm, mctx, alg);
    if (result != UMO_R_SUCCESS) {
      umo_mem_put(mctx, alg, sizeof(dns_name_t));
      key_free(key);
      return result;
    }
    key->algorithm = alg;
  }
  if (creator != nullptr) {
    key->creator = static_cast<dns_name_t *>(umo_mem_get(mctx, sizeof(dns_name_t)));
    dns_name_init(key->creator, nullptr);
    result = dns_name_dup(creator, mctx, key->creator);
    if (result != UMO_R_SUCCESS) {
      umo_mem_put(mctx, key->creator, sizeof(dns_name_t));
      key_free(key);
      return result;
    }
  }
  if (length > 0) {
    key->secret = static_cast<unsigned char *>(umo_mem_get(mctx, length));
    std::memcpy(key->secret, secret, length);
    key->secretlen = length;
  }

  return key_finish(key, name, ring, keyp);
}

// The key layer's algorithm for an HMAC algorithm name; 0 for none.
static unsigned int dst_alg_of(const dns_name_t *algorithm) {
  switch (dns_tsig_algfromname(algorithm)) {
    case umo_digest_md5: return DST_ALG_HMACMD5;
    case umo_digest_sha1: return DST_ALG_HMACSHA1;
    case umo_digest_sha224: return DST_ALG_HMACSHA224;
    case umo_digest_sha256: return DST_ALG_HMACSHA256;
    case umo_digest_sha384: return DST_ALG_HMACSHA384;
    case umo_digest_sha512: return DST_ALG_HMACSHA512;
    default: return 0;
  }
}

umo_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm,
                                const unsigned char *secret, int length, bool generated,
                                const dns_name_t *creator, umo_stdtime_t inception,
                                umo_stdtime_t expire, umo_mem_t *mctx,
                                dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp) {
  REQUIRE(length >= 0);
  REQUIRE(secret != nullptr || length == 0);
  REQUIRE(DNS_NAME_VALID(algorithm));
  if (dns_tsig_algfromname(algorithm) == 0) return DNS_R_BADALG;
  // The key layer's key is made before the ring sees the TSIG key, so a key in a
  // ring never changes. Programs that never start the key layer (small tools)
  // still get a working key: the MAC runs over the secret kept here.
  dst_key_t *dstkey = nullptr;
  unsigned int dalg = dst_alg_of(algorithm);
  if (dalg != 0 && dst_algorithm_supported(dalg)) {
    umo_buffer_t b;
    umo_buffer_init(&b, const_cast<unsigned char *>(secret), unsigned(length));
    umo_buffer_add(&b, unsigned(length));
    umo_result_t r = dst_key_frombuffer(name, dalg, DNS_KEYOWNER_ENTITY, 3 /* DNSSEC */,
                                        dns_rdataclass_in, &b, mctx, &dstkey);
    if (r != UMO_R_SUCCESS) dstkey = nullptr;  // the secret alone still serves
  }
  dns_tsigkey_t *key = nullptr;
  umo_result_t result = key_make(name, algorithm, secret, unsigned(length), generated, creator,
                                 inception, expire, mctx, nullptr, &key);
  if (result != UMO_R_SUCCESS) {
    if (dstkey != nullptr) dst_key_free(&dstkey);
    return result;
  }
  key->key = dstkey;
  return key_finish(key, name, ring, keyp);
}

umo_result_t dns_tsigkey_createfromkey(const dns_name_t *name, const dns_name_t *algorithm,
                                       dst_key_t *dstkey, bool generated,
                                       const dns_name_t *creator, umo_stdtime_t inception,
                                       umo_stdtime_t expire, umo_mem_t *mctx,
                                       dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp) {
  REQUIRE(DNS_NAME_VALID(algorithm));
  if (dstkey == nullptr) {
    // A key without secret: GSS placeholders and BADKEY echoes.
    return key_make(name, algorithm, nullptr, 0, generated, creator, inception, expire, mctx,
                    ring, keyp);
  }
  unsigned int dalg = dst_alg_of(algorithm);
  // The key must be an HMAC key of the algorithm named; a GSS context key waits
  // for the GSS layer.
  if (dalg == 0) {
    if (known_algorithm(algorithm) == &gss_name || known_algorithm(algorithm) == &gssms_name)
      return UMO_R_NOTIMPLEMENTED;
    return DNS_R_BADALG;
  }
  if (dst_key_alg(dstkey) != dalg) return DNS_R_BADALG;

  // The MAC is computed here over the secret; take it (and the truncation) from
  // the key layer's key, which the TSIG key keeps as its `key`.
  unsigned char raw[1024];
  umo_buffer_t b;
  umo_buffer_init(&b, raw, sizeof(raw));
  umo_result_t result = dst_key_tobuffer(dstkey, &b);
  if (result != UMO_R_SUCCESS) return result;
  dns_tsigkey_t *key = nullptr;
  result = key_make(name, algorithm, raw, umo_buffer_usedlength(&b), generated, creator,
                    inception, expire, mctx, nullptr, &key);
  OPENSSL_cleanse(raw, sizeof(raw));
  if (result != UMO_R_SUCCESS) return result;
  unsigned int bits = dst_key_getbits(dstkey);
  if (bits != 0) {
    // A truncation below the floor is refused rather than silently widened.
    result = dns_tsigkey_setdigestbits(key, bits);
    if (result != UMO_R_SUCCESS) {
      dns_tsigkey_detach(&key);
      return result;
    }
  }
  dst_key_attach(dstkey, &key->key);
  return key_finish(key, name, ring, keyp);
}

void dns_tsigkey_attach(dns_tsigkey_t *source, dns_tsigkey_t **targetp) {
  REQUIRE(DNS_TSIGKEY_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_tsigkey_detach(dns_tsigkey_t **keyp) {
  REQUIRE(keyp != nullptr && DNS_TSIGKEY_VALID(*keyp));
  dns_tsigkey_t *key = *keyp;
  *keyp = nullptr;
  if (key->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) key_free(key);
}

static void ring_remove_locked(dns_tsig_keyring_t *ring,
                               std::map<const dns_name_t *, dns_tsig_keyring::entry *,
                                        dns_tsig_keyring::less>::iterator it) {
  dns_tsig_keyring::entry *e = it->second;
  ring->keys.erase(it);
  dns_tsigkey_t *key = e->key;
  if (key->generated && ring->generated > 0) ring->generated--;
  key->ring = nullptr;
  dns_name_free(&e->name, ring->mctx);
  umo_mem_put(ring->mctx, e, sizeof(*e));
  dns_tsigkey_detach(&key);
}

void dns_tsigkey_setdeleted(dns_tsigkey_t *key) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  key->deleted.store(true);
  dns_tsig_keyring_t *ring = key->ring;
  if (ring == nullptr) return;
  std::unique_lock lock(ring->lock);
  for (auto it = ring->keys.begin(); it != ring->keys.end(); ++it) {
    if (it->second->key == key) {
      ring_remove_locked(ring, it);
      break;
    }
  }
}

// Shortest MAC accepted or produced: the larger of 80 bits and half the hash.
static unsigned int min_macbits(unsigned int hmac) {
  unsigned int hashbits = umo_digest_length(umo_digestalg_t(hmac)) * 8;
  return hashbits / 2 > 80 ? hashbits / 2 : 80;
}

umo_result_t dns_tsigkey_setdigestbits(dns_tsigkey_t *key, unsigned int bits) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  if (bits == 0) {
    key->digestbits = 0;
    return UMO_R_SUCCESS;
  }
  if (key->hmac == 0) return DNS_R_BADALG;
  unsigned int hashbits = umo_digest_length(umo_digestalg_t(key->hmac)) * 8;
  if (bits < min_macbits(key->hmac) || bits > hashbits) return DNS_R_BADALG;
  key->digestbits = bits == hashbits ? 0 : bits;
  return UMO_R_SUCCESS;
}

unsigned int dns_tsigkey_getdigestbits(const dns_tsigkey_t *key) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  if (key->digestbits != 0 || key->hmac == 0) return key->digestbits;
  return umo_digest_length(umo_digestalg_t(key->hmac)) * 8;
}

const dns_name_t *dns_tsigkey_identity(const dns_tsigkey_t *key) {
  REQUIRE(key == nullptr || DNS_TSIGKEY_VALID(key));
  if (key == nullptr) return nullptr;
  if (key->generated && key->creator != nullptr) return key->creator;
  return &key->name;
}

bool dns_tsigkey_isexpired(const dns_tsigkey_t *key, umo_stdtime_t now) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  if (!key->generated) return false;
  return now < key->inception || now > key->expire;
}

// --- Rings -----------------------------------------------------------------------------

umo_result_t dns_tsigkeyring_create(umo_mem_t *mctx, dns_tsig_keyring_t **ringp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(ringp != nullptr && *ringp == nullptr);
  void *mem = umo_mem_get(mctx, sizeof(dns_tsig_keyring_t));
  auto *ring = new (mem) dns_tsig_keyring_t;
  ring->magic = KEYRING_MAGIC;
  ring->mctx = nullptr;
  umo_mem_attach(mctx, &ring->mctx);
  ring->refs.store(1);
  *ringp = ring;
  return UMO_R_SUCCESS;
}

static void ring_purge_expired_locked(dns_tsig_keyring_t *ring, umo_stdtime_t now) {
  if (ring->generated == 0) return;
  for (auto it = ring->keys.begin(); it != ring->keys.end();) {
    auto next = std::next(it);
    if (dns_tsigkey_isexpired(it->second->key, now)) ring_remove_locked(ring, it);
    it = next;
  }
}

umo_result_t dns_tsigkeyring_add(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                 dns_tsigkey_t *key) {
  REQUIRE(KEYRING_VALID(ring));
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(DNS_TSIGKEY_VALID(key));
  REQUIRE(key->ring == nullptr);

  std::unique_lock lock(ring->lock);
  auto it = ring->keys.find(name);
  if (it != ring->keys.end()) {
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    if (!dns_tsigkey_isexpired(it->second->key, now)) return UMO_R_EXISTS;
    ring_remove_locked(ring, it);
  }
  if (key->generated && ring->generated >= ring->maxgenerated) {
    umo_stdtime_t now;
    umo_stdtime_get(&now);
    ring_purge_expired_locked(ring, now);
    if (ring->generated >= ring->maxgenerated) return UMO_R_QUOTA;
  }
  auto *e = static_cast<dns_tsig_keyring::entry *>(
      umo_mem_get(ring->mctx, sizeof(dns_tsig_keyring::entry)));
  dns_name_init(&e->name, nullptr);
  umo_result_t result = dns_name_dupwithoffsets(name, ring->mctx, &e->name);
  if (result != UMO_R_SUCCESS) {
    umo_mem_put(ring->mctx, e, sizeof(*e));
    return result;
  }
  e->key = nullptr;
  dns_tsigkey_attach(key, &e->key);
  key->ring = ring;
  if (key->generated) ring->generated++;
  ring->keys.emplace(&e->name, e);
  return UMO_R_SUCCESS;
}

umo_result_t dns_tsigkeyring_find(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                  const dns_name_t *algorithm, dns_tsigkey_t **keyp) {
  REQUIRE(KEYRING_VALID(ring));
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(keyp != nullptr && *keyp == nullptr);

  umo_stdtime_t now;
  umo_stdtime_get(&now);
  bool expired = false;
  {
    std::shared_lock lock(ring->lock);
    auto it = ring->keys.find(name);
    if (it == ring->keys.end()) return UMO_R_NOTFOUND;
    dns_tsigkey_t *key = it->second->key;
    if (algorithm != nullptr && !dns_name_equal(key->algorithm, algorithm))
      return UMO_R_NOTFOUND;
    if (!dns_tsigkey_isexpired(key, now)) {
      dns_tsigkey_attach(key, keyp);
      return UMO_R_SUCCESS;
    }
    expired = true;
  }
  if (expired) {
    // Take it out now that we know; another thread may have done so already.
    std::unique_lock lock(ring->lock);
    auto it = ring->keys.find(name);
    if (it != ring->keys.end() && dns_tsigkey_isexpired(it->second->key, now))
      ring_remove_locked(ring, it);
  }
  return UMO_R_NOTFOUND;
}

umo_result_t dns_tsigkeyring_delete(dns_tsig_keyring_t *ring, const dns_name_t *name) {
  REQUIRE(KEYRING_VALID(ring));
  REQUIRE(DNS_NAME_VALID(name));
  std::unique_lock lock(ring->lock);
  auto it = ring->keys.find(name);
  if (it == ring->keys.end()) return UMO_R_NOTFOUND;
  it->second->key->deleted.store(true);
  ring_remove_locked(ring, it);
  return UMO_R_SUCCESS;
}

umo_result_t dns_tsigkeyring_foreach(dns_tsig_keyring_t *ring, dns_tsigkeyring_walkfunc_t fn,
                                     void *arg) {
  REQUIRE(KEYRING_VALID(ring));
  REQUIRE(fn != nullptr);
  std::shared_lock lock(ring->lock);
  for (auto &kv : ring->keys) {
    umo_result_t result = fn(arg, &kv.second->name, kv.second->key);
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

unsigned int dns_tsigkeyring_count(dns_tsig_keyring_t *ring) {
  REQUIRE(KEYRING_VALID(ring));
  std::shared_lock lock(ring->lock);
  return unsigned(ring->keys.size());
}

void dns_tsigkeyring_setmaxgenerated(dns_tsig_keyring_t *ring, unsigned int max) {
  REQUIRE(KEYRING_VALID(ring));
  std::unique_lock lock(ring->lock);
  ring->maxgenerated = max;
}

void dns_tsigkeyring_attach(dns_tsig_keyring_t *source, dns_tsig_keyring_t **targetp) {
  REQUIRE(KEYRING_VALID(source));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_tsigkeyring_detach(dns_tsig_keyring_t **ringp) {
  REQUIRE(ringp != nullptr && KEYRING_VALID(*ringp));
  dns_tsig_keyring_t *ring = *ringp;
  *ringp = nullptr;
  if (ring->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  while (!ring->keys.empty()) ring_remove_locked(ring, ring->keys.begin());
  ring->magic = 0;
  umo_mem_t *mctx = ring->mctx;
  ring->~dns_tsig_keyring();
  umo_mem_putanddetach(&mctx, ring, sizeof(dns_tsig_keyring_t));
}

// --- Signing and checking ----------------------------------------------------------------
//
// What the MAC covers (RFC 8945 section 4.3):
//   request:        message + variables
//   response:       request MAC (length, MAC) + message + variables
//   TCP follow-up:  previous MAC (length, MAC) + unsigned messages since + message
//                   + time signed and fudge
// "message" is the wire form without the TSIG record, with the original id and an
// ARCOUNT that does not count the TSIG; "variables" are the owner and algorithm
// in canonical form, class ANY, TTL 0, time, fudge, error and other data.

struct dns_tsigctx {
  umo_mem_t *mctx;
  umo_hmac_t hmac;
  unsigned int count;  // unsigned messages taken in since the last signed one
};

void dns_tsigctx_destroy(dns_tsigctx_t **ctxp) {
  REQUIRE(ctxp != nullptr && *ctxp != nullptr);
  dns_tsigctx_t *ctx = *ctxp;
  *ctxp = nullptr;
  if (ctx->hmac.mac != nullptr) umo_hmac_invalidate(&ctx->hmac);
  umo_mem_t *mctx = ctx->mctx;
  umo_mem_putanddetach(&mctx, ctx, sizeof(*ctx));
}

namespace {

// The fields of a TSIG rdata, pointing into it.
struct tsigrec {
  dns_fixedname_t algfixed;
  dns_name_t *algorithm;
  uint64_t timesigned;
  uint16_t fudge;
  uint16_t siglen;
  const unsigned char *mac;
  uint16_t origid;
  uint16_t error;
  uint16_t otherlen;
  const unsigned char *other;
};

umo_result_t tsig_parse(const dns_rdata_t *rdata, tsigrec *t) {
  umo_buffer_t b;
  umo_buffer_init(&b, rdata->data, rdata->length);
  umo_buffer_add(&b, rdata->length);
  umo_buffer_setactive(&b, rdata->length);
  t->algorithm = dns_fixedname_init(&t->algfixed);
  // The algorithm name is never compressed.
  if (dns_name_fromwire(t->algorithm, &b, nullptr, 0, nullptr) != UMO_R_SUCCESS)
    return DNS_R_FORMERR;
  if (umo_buffer_remaininglength(&b) < 10) return DNS_R_FORMERR;
  t->timesigned = umo_buffer_getuint48(&b);
  t->fudge = umo_buffer_getuint16(&b);
  t->siglen = umo_buffer_getuint16(&b);
  if (umo_buffer_remaininglength(&b) < unsigned(t->siglen) + 6) return DNS_R_FORMERR;
  t->mac = umo_buffer_current(&b);
  umo_buffer_forward(&b, t->siglen);
  t->origid = umo_buffer_getuint16(&b);
  t->error = umo_buffer_getuint16(&b);
  t->otherlen = umo_buffer_getuint16(&b);
  if (umo_buffer_remaininglength(&b) != t->otherlen) return DNS_R_FORMERR;
  t->other = umo_buffer_current(&b);
  return UMO_R_SUCCESS;
}

umo_result_t tsig_first(dns_rdataset_t *rds, dns_rdata_t *rdata, tsigrec *t) {
  if (dns_rdataset_first(rds) != UMO_R_SUCCESS) return DNS_R_FORMERR;
  dns_rdataset_current(rds, rdata);
  return tsig_parse(rdata, t);
}

void h16(umo_hmac_t *h, unsigned int v) {
  unsigned char b[2];
  umo::put16(b, uint16_t(v));
  umo_hmac_update(h, b, 2);
}

void h32(umo_hmac_t *h, uint32_t v) {
  unsigned char b[4];
  umo::put32(b, v);
  umo_hmac_update(h, b, 4);
}

void h48(umo_hmac_t *h, uint64_t v) {
  unsigned char b[6];
  for (int i = 5; i >= 0; i--) {
    b[i] = uint8_t(v);
    v >>= 8;
  }
  umo_hmac_update(h, b, 6);
}

// Canonical form: uncompressed and lower case. Length bytes never fall in 'A'..'Z'.
void hname(umo_hmac_t *h, const dns_name_t *name) {
  umo_region_t r;
  dns_name_toregion(name, &r);
  unsigned char buf[DNS_NAME_MAXWIRE];
  INSIST(r.length <= sizeof(buf));
  for (unsigned int i = 0; i < r.length; i++) {
    unsigned char c = r.base[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c;
  }
  umo_hmac_update(h, buf, r.length);
}

void hvariables(umo_hmac_t *h, const dns_name_t *owner, const dns_name_t *algorithm,
                uint64_t timesigned, unsigned int fudge, unsigned int error,
                unsigned int otherlen, const unsigned char *other) {
  hname(h, owner);
  h16(h, dns_rdataclass_any);
  h32(h, 0);
  hname(h, algorithm);
  h48(h, timesigned);
  h16(h, fudge);
  h16(h, error);
  h16(h, otherlen);
  umo_hmac_update(h, other, otherlen);
}

// The signed part of a received message: its header with the original id and
// one record fewer in the additional count, and the bytes up to the TSIG record.
void hreceived(umo_hmac_t *h, const umo_buffer_t *source, int sigstart, unsigned int origid) {
  const unsigned char *base = umo_buffer_base(source);
  unsigned char header[DNS_MESSAGE_HEADERLEN];
  std::memcpy(header, base, sizeof(header));
  umo::put16(header, uint16_t(origid));
  umo::put16(header + 10, uint16_t(umo::get16(header + 10) - 1));
  umo_hmac_update(h, header, sizeof(header));
  umo_hmac_update(h, base + DNS_MESSAGE_HEADERLEN, unsigned(sigstart) - DNS_MESSAGE_HEADERLEN);
}

umo_stdtime_t now_of(const dns_message_t *msg) {
  if (msg->fixedtime) return msg->now;
  umo_stdtime_t now;
  umo_stdtime_get(&now);
  return now;
}

unsigned int key_maclen(const dns_tsigkey_t *key) {
  unsigned int full = umo_digest_length(umo_digestalg_t(key->hmac));
  if (key->digestbits == 0) return full;
  return (key->digestbits + 7) / 8;
}

umo_result_t hmac_start(const dns_tsigkey_t *key, umo_hmac_t *h) {
  return umo_hmac_init(h, umo_digestalg_t(key->hmac), key->secret, key->secretlen);
}

}  // namespace

unsigned int dns_tsig_space(const dns_tsigkey_t *key) {
  REQUIRE(DNS_TSIGKEY_VALID(key));
  unsigned int mac = key->hmac != 0 ? umo_digest_length(umo_digestalg_t(key->hmac))
                                    : UMO_DIGEST_MAXLENGTH;
  // owner, type/class/TTL/RDLENGTH, algorithm, time+fudge+MAC size, MAC,
  // original id+error+other length, other data (BADTIME carries 6 bytes).
  return key->name.length + 10 + key->algorithm->length + 10 + mac + 6 + 6;
}

umo_result_t dns_tsig_sign(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(DNS_TSIGKEY_VALID(msg->tsigkey));
  REQUIRE(msg->buffer != nullptr);
  REQUIRE(msg->tsig == nullptr && msg->tsigname == nullptr);

  dns_tsigkey_t *key = msg->tsigkey;
  const bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
  const umo_stdtime_t now = now_of(msg);
  uint64_t timesigned = now;
  const unsigned int fudge = DNS_TSIG_FUDGE;
  const unsigned int error = response ? unsigned(msg->querytsigstatus) : 0u;
  unsigned char other[6];
  unsigned int otherlen = 0;

  tsigrec query;
  dns_rdata_t queryrdata = DNS_RDATA_INIT;
  bool havequery = false;
  if (response && msg->querytsig != nullptr) {
    umo_result_t result = tsig_first(msg->querytsig, &queryrdata, &query);
    if (result != UMO_R_SUCCESS) return result;
    havequery = true;
  }
  if (error == dns_tsigerror_badtime) {
    // The client's own time comes back so its time check passes; ours goes in
    // the other data so it can see the skew.
    if (havequery) timesigned = query.timesigned;
    uint64_t v = now;
    for (int i = 5; i >= 0; i--) {
      other[i] = uint8_t(v);
      v >>= 8;
    }
    otherlen = 6;
  }

  // A key we could not find, or a request whose MAC failed, is answered without
  // a MAC: we have nothing the client could check it with.
  unsigned char mac[UMO_DIGEST_MAXLENGTH];
  unsigned int maclen = 0;
  if (error != dns_tsigerror_badkey && error != dns_tsigerror_badsig) {
    if (key->hmac == 0) return UMO_R_NOTIMPLEMENTED;  // GSS-TSIG: with the key layer
    umo_hmac_t h;
    umo_result_t result = hmac_start(key, &h);
    if (result != UMO_R_SUCCESS) return result;
    if (havequery) {
      h16(&h, query.siglen);
      umo_hmac_update(&h, query.mac, query.siglen);
    }
    umo_hmac_update(&h, umo_buffer_base(msg->buffer), umo_buffer_usedlength(msg->buffer));
    if (msg->tcp_continuation) {
      h48(&h, timesigned);
      h16(&h, fudge);
    } else {
      hvariables(&h, &key->name, key->algorithm, timesigned, fudge, error, otherlen, other);
    }
    umo_hmac_final(&h, mac);
    maclen = key_maclen(key);
  }

  // One buffer holds the owner name and the rdata; the message frees it.
  const unsigned int rdlen = key->algorithm->length + 10 + maclen + 6 + otherlen;
  umo_buffer_t *buf = nullptr;
  umo_result_t result = umo_buffer_allocate(msg->mctx, &buf, key->name.length + rdlen);
  if (result != UMO_R_SUCCESS) return result;
  umo_buffer_t *b = buf;
  dns_message_takebuffer(msg, &buf);

  umo_region_t r;
  dns_name_toregion(&key->name, &r);
  unsigned char *ownerdata = umo_buffer_used(b);
  umo_buffer_putmem(b, r.base, r.length);
  unsigned char *rdatadata = umo_buffer_used(b);
  dns_name_toregion(key->algorithm, &r);
  umo_buffer_putmem(b, r.base, r.length);
  umo_buffer_putuint48(b, timesigned);
  umo_buffer_putuint16(b, uint16_t(fudge));
  umo_buffer_putuint16(b, uint16_t(maclen));
  umo_buffer_putmem(b, mac, maclen);
  umo_buffer_putuint16(b, msg->id);
  umo_buffer_putuint16(b, uint16_t(error));
  umo_buffer_putuint16(b, uint16_t(otherlen));
  umo_buffer_putmem(b, other, otherlen);
  OPENSSL_cleanse(mac, sizeof(mac));

  dns_name_t *owner = nullptr;
  dns_rdata_t *rdata = nullptr;
  dns_rdatalist_t *list = nullptr;
  dns_rdataset_t *rds = nullptr;
  result = dns_message_gettempname(msg, &owner);
  if (result == UMO_R_SUCCESS) result = dns_message_gettemprdata(msg, &rdata);
  if (result == UMO_R_SUCCESS) result = dns_message_gettemprdatalist(msg, &list);
  if (result == UMO_R_SUCCESS) result = dns_message_gettemprdataset(msg, &rds);
  if (result != UMO_R_SUCCESS) {
    if (owner != nullptr) dns_message_puttempname(msg, &owner);
    if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
    if (list != nullptr) dns_message_puttemprdatalist(msg, &list);
    return result;
  }
  umo_region_t ownerregion = {ownerdata, key->name.length};
  dns_name_fromregion(owner, &ownerregion);
  owner->attributes |= DNS_NAMEATTR_NOCOMPRESS;
  umo_region_t rdataregion = {rdatadata, rdlen};
  dns_rdata_fromregion(rdata, dns_rdataclass_any, dns_rdatatype_tsig, &rdataregion);
  list->rdclass = dns_rdataclass_any;
  list->type = dns_rdatatype_tsig;
  list->ttl = 0;
  UMO_LIST_APPEND(list->rdata, rdata, link);
  result = dns_rdatalist_tordataset(list, rds);
  INSIST(result == UMO_R_SUCCESS);
  msg->tsig = rds;
  msg->tsigname = owner;
  return UMO_R_SUCCESS;
}

namespace {

// Key name and algorithm of the record must be the key's.
bool same_key(const dns_tsigkey_t *key, const dns_name_t *owner, const tsigrec &t) {
  return dns_name_equal(&key->name, owner) && dns_name_equal(key->algorithm, t.algorithm);
}

// MAC length rules shared by both checks; 0 when the MAC may be checked.
umo_result_t check_maclen(dns_message_t *msg, const dns_tsigkey_t *key, const tsigrec &t) {
  unsigned int hashlen = umo_digest_length(umo_digestalg_t(key->hmac));
  if (t.siglen > hashlen) return DNS_R_FORMERR;  // longer than the hash: malformed
  if (t.siglen == 0) {
    msg->tsigstatus = dns_tsigerror_badsig;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  return UMO_R_SUCCESS;
}

// After a good MAC: the time window, then the truncation policy.
umo_result_t check_time_trunc(dns_message_t *msg, const dns_tsigkey_t *key, const tsigrec &t) {
  const uint64_t now = now_of(msg);
  if (now + t.fudge < t.timesigned || t.timesigned + t.fudge < now) {
    msg->tsigstatus = dns_tsigerror_badtime;
    return DNS_R_CLOCKSKEW;
  }
  // A MAC shorter than the floor, or than this key's own truncation (the full
  // hash when it has none), is not accepted.
  unsigned int floor = (min_macbits(key->hmac) + 7) / 8;
  if (t.siglen < floor || t.siglen < key_maclen(key)) {
    msg->tsigstatus = dns_tsigerror_badtrunc;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  return UMO_R_SUCCESS;
}

umo_result_t verify_tcp(umo_buffer_t *source, dns_message_t *msg) {
  dns_tsigkey_t *key = msg->tsigkey;
  if (key == nullptr) return msg->tsig != nullptr ? umo_result_t(DNS_R_UNEXPECTEDTSIG) : UMO_R_SUCCESS;
  if (key->hmac == 0) return UMO_R_NOTIMPLEMENTED;  // GSS-TSIG: with the key layer
  msg->verify_attempted = true;

  // Start the running MAC on the previous message's MAC.
  if (msg->tsigctx == nullptr) {
    if (msg->querytsig == nullptr) return DNS_R_EXPECTEDTSIG;
    tsigrec prev;
    dns_rdata_t prevrdata = DNS_RDATA_INIT;
    umo_result_t result = tsig_first(msg->querytsig, &prevrdata, &prev);
    if (result != UMO_R_SUCCESS) return result;
    auto *ctx = static_cast<dns_tsigctx_t *>(umo_mem_get(msg->mctx, sizeof(dns_tsigctx_t)));
    ctx->mctx = nullptr;
    umo_mem_attach(msg->mctx, &ctx->mctx);
    ctx->count = 0;
    result = hmac_start(key, &ctx->hmac);
    if (result != UMO_R_SUCCESS) {
      ctx->hmac.mac = nullptr;
      dns_tsigctx_destroy(&ctx);
      return result;
    }
    h16(&ctx->hmac, prev.siglen);
    umo_hmac_update(&ctx->hmac, prev.mac, prev.siglen);
    msg->tsigctx = ctx;
  }

  if (msg->tsig == nullptr) {
    // Unsigned messages in between enter the MAC as they are, up to a limit.
    if (++msg->tsigctx->count > DNS_TSIG_MAXUNSIGNED) {
      dns_tsigctx_destroy(&msg->tsigctx);
      return DNS_R_EXPECTEDTSIG;
    }
    umo_hmac_update(&msg->tsigctx->hmac, umo_buffer_base(source),
                    umo_buffer_usedlength(source));
    return UMO_R_SUCCESS;
  }

  tsigrec t;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  umo_result_t result = tsig_first(msg->tsig, &rdata, &t);
  if (result != UMO_R_SUCCESS) return result;
  if (!same_key(key, msg->tsigname, t)) {
    msg->tsigstatus = dns_tsigerror_badkey;
    dns_tsigctx_destroy(&msg->tsigctx);
    return DNS_R_TSIGVERIFYFAILURE;
  }
  result = check_maclen(msg, key, t);
  if (result != UMO_R_SUCCESS) {
    dns_tsigctx_destroy(&msg->tsigctx);
    return result;
  }
  umo_hmac_t *h = &msg->tsigctx->hmac;
  hreceived(h, source, msg->sigstart, t.origid);
  h48(h, t.timesigned);
  h16(h, t.fudge);
  bool good = umo_hmac_verify(h, t.mac, t.siglen);
  dns_tsigctx_destroy(&msg->tsigctx);
  if (!good) {
    msg->tsigstatus = dns_tsigerror_badsig;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  result = check_time_trunc(msg, key, t);
  if (result != UMO_R_SUCCESS) return result;
  if (t.error != dns_rcode_noerror) return DNS_R_TSIGERRORSET;
  msg->tsigstatus = dns_rcode_noerror;
  msg->verified_sig = true;
  return UMO_R_SUCCESS;
}

}  // namespace

umo_result_t dns_tsig_verify(umo_buffer_t *source, dns_message_t *msg,
                             dns_tsig_keyring_t *ring1, dns_tsig_keyring_t *ring2) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(UMO_BUFFER_VALID(source));
  REQUIRE(msg->tsigkey == nullptr || DNS_TSIGKEY_VALID(msg->tsigkey));

  if (msg->tcp_continuation) return verify_tcp(source, msg);

  const bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
  if (msg->tsig == nullptr)
    return msg->tsigkey != nullptr ? umo_result_t(DNS_R_EXPECTEDTSIG) : UMO_R_SUCCESS;
  if (response && msg->tsigkey == nullptr) return DNS_R_UNEXPECTEDTSIG;
  msg->verify_attempted = true;
  msg->verified_sig = false;
  REQUIRE(msg->sigstart >= DNS_MESSAGE_HEADERLEN &&
          unsigned(msg->sigstart) <= umo_buffer_usedlength(source));

  tsigrec t;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  umo_result_t result = tsig_first(msg->tsig, &rdata, &t);
  if (result != UMO_R_SUCCESS) return result;

  dns_tsigkey_t *key = msg->tsigkey;
  if (response) {
    if (!same_key(key, msg->tsigname, t)) {
      msg->tsigstatus = dns_tsigerror_badkey;
      return DNS_R_TSIGVERIFYFAILURE;
    }
  } else {
    if (key != nullptr && !same_key(key, msg->tsigname, t)) dns_tsigkey_detach(&msg->tsigkey);
    if (msg->tsigkey == nullptr) {
      result = UMO_R_NOTFOUND;
      if (ring1 != nullptr)
        result = dns_tsigkeyring_find(ring1, msg->tsigname, t.algorithm, &msg->tsigkey);
      if (result == UMO_R_NOTFOUND && ring2 != nullptr)
        result = dns_tsigkeyring_find(ring2, msg->tsigname, t.algorithm, &msg->tsigkey);
      if (result != UMO_R_SUCCESS) {
        // The reply must name the key and algorithm it did not know; a key
        // without secret carries them (it is never used to sign).
        msg->tsigstatus = dns_tsigerror_badkey;
        result = dns_tsigkey_createfromkey(msg->tsigname, t.algorithm, nullptr, false, nullptr,
                                           0, 0, msg->mctx, nullptr, &msg->tsigkey);
        if (result != UMO_R_SUCCESS) return result;
        return DNS_R_TSIGVERIFYFAILURE;
      }
    }
    key = msg->tsigkey;
  }
  if (key->hmac == 0) return UMO_R_NOTIMPLEMENTED;  // GSS-TSIG: with the key layer

  if (t.siglen == 0 && response &&
      (t.error == dns_tsigerror_badsig || t.error == dns_tsigerror_badkey)) {
    // The server could not check our request, so it could not sign.
    return DNS_R_TSIGERRORSET;
  }
  result = check_maclen(msg, key, t);
  if (result != UMO_R_SUCCESS) return result;

  umo_hmac_t h;
  result = hmac_start(key, &h);
  if (result != UMO_R_SUCCESS) return result;
  if (response && msg->querytsig != nullptr) {
    tsigrec query;
    dns_rdata_t queryrdata = DNS_RDATA_INIT;
    result = tsig_first(msg->querytsig, &queryrdata, &query);
    if (result != UMO_R_SUCCESS) {
      umo_hmac_invalidate(&h);
      return result;
    }
    h16(&h, query.siglen);
    umo_hmac_update(&h, query.mac, query.siglen);
  }
  hreceived(&h, source, msg->sigstart, t.origid);
  hvariables(&h, msg->tsigname, t.algorithm, t.timesigned, t.fudge, t.error, t.otherlen,
             t.other);
  if (!umo_hmac_verify(&h, t.mac, t.siglen)) {
    msg->tsigstatus = dns_tsigerror_badsig;
    return DNS_R_TSIGVERIFYFAILURE;
  }
  result = check_time_trunc(msg, key, t);
  if (result != UMO_R_SUCCESS) return result;
  msg->tsigstatus = dns_rcode_noerror;
  if (response && t.error != dns_rcode_noerror) return DNS_R_TSIGERRORSET;
  msg->verified_sig = true;
  return UMO_R_SUCCESS;
}
