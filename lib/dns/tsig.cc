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

#include <dns/result.h>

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
    unsigned char offsets[DNS_NAME_MAXLABELS];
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
  dns_name_init(&key->name, key->offsets);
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

  if (ring != nullptr) {
    result = dns_tsigkeyring_add(ring, name, key);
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

umo_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm,
                                const unsigned char *secret, int length, bool generated,
                                const dns_name_t *creator, umo_stdtime_t inception,
                                umo_stdtime_t expire, umo_mem_t *mctx,
                                dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp) {
  REQUIRE(length >= 0);
  REQUIRE(secret != nullptr || length == 0);
  REQUIRE(DNS_NAME_VALID(algorithm));
  if (dns_tsig_algfromname(algorithm) == 0) return DNS_R_BADALG;
  return key_make(name, algorithm, secret, unsigned(length), generated, creator, inception,
                  expire, mctx, ring, keyp);
}

umo_result_t dns_tsigkey_createfromkey(const dns_name_t *name, const dns_name_t *algorithm,
                                       dst_key_t *dstkey, bool generated,
                                       const dns_name_t *creator, umo_stdtime_t inception,
                                       umo_stdtime_t expire, umo_mem_t *mctx,
                                       dns_tsig_keyring_t *ring, dns_tsigkey_t **keyp) {
  // Seam for the key layer: once it exists, the secret and its truncation come
  // from dstkey (and a truncation below the floor is refused with 0x10045).
  if (dstkey != nullptr) return UMO_R_NOTIMPLEMENTED;
  return key_make(name, algorithm, nullptr, 0, generated, creator, inception, expire, mctx,
                  ring, keyp);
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
  dns_name_init(&e->name, e->offsets);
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
