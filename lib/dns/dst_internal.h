#pragma once
// Inside the key layer: the key and context structs, the table of operations
// each algorithm family provides (key pairs over the crypto library, HMAC
// secrets), and the private-key file fields they read and write.
#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <umo/hmac.h>
#include <umo/refcount.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dst/dst.h>

// Bytes that are wiped when they are released (private key material).
struct dst_secret_bytes {
  std::vector<unsigned char> v;
  dst_secret_bytes() = default;
  dst_secret_bytes(const dst_secret_bytes &) = default;
  dst_secret_bytes &operator=(const dst_secret_bytes &o) {
    if (this != &o) {
      wipe();
      v = o.v;
    }
    return *this;
  }
  ~dst_secret_bytes() { wipe(); }
  void wipe() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
  }
};

// One "Tag: value" line of a private-key file. Binary values are kept decoded.
struct dst_privfield {
  std::string tag;
  dst_secret_bytes value;  // decoded base64, or the raw text of text fields
};
typedef std::vector<dst_privfield> dst_privfields_t;

struct dst_ops;

// A crypto library context of one thread (dst_openssl.cc): private keys live in
// the one of the thread that read or made them, so that threads signing with
// keys of their own share none of the context's locks. Counted: the keys in it
// and the thread each hold a reference.
struct dst_threadlib;

// Prepared signing and verifying contexts of one key pair, kept for reuse:
// making one (method look-up, key reference, padding and digest set-up) costs
// about as much as an ECDSA signature's own arithmetic. A context is taken out
// by one thread, used and given back, so threads that share a key each get one
// of their own; each remembers the EVP_PKEY it was made for and holds a
// reference to it, and a context of any other is dropped rather than reused.
struct dst_ctxpool {
  std::mutex lock;
  std::vector<EVP_PKEY_CTX *> sign, verify;
};

#define DST_KEY_MAGIC UMO_MAGIC('D', 'S', 'T', 'K')
#define DST_KEY_VALID(k) UMO_MAGIC_VALID(k, DST_KEY_MAGIC)

struct dst_key {
  unsigned int magic;
  umo_refcount_t refs;
  umo_mem_t *mctx;
  dns_name_t *name;  // owned copy (dns_name_dupwithoffsets)
  unsigned int alg;
  uint32_t flags;  // extended flags in the upper 16 bits
  unsigned int proto;
  dns_rdataclass_t rdclass;
  unsigned int size;  // bits
  dns_keytag_t id;
  dns_keytag_t rid;
  uint16_t bits;   // HMAC truncation
  dns_ttl_t ttl;
  bool keyform;    // read from or meant for a KEY record
  bool external;
  int fmt_major, fmt_minor;
  umo_stdtime_t times[DST_MAX_TIMES + 1];
  bool timeset[DST_MAX_TIMES + 1];
  const dst_ops *ops;  // NULL for a null key
  // Material: a key pair in the crypto library, or an HMAC secret.
  EVP_PKEY *pkey;
  dst_threadlib *lib;  // the context pkey lives in; NULL: dst__libctx
  bool priv;  // pkey holds the private part
  dst_ctxpool *ctxpool;  // contexts over pkey (emptied whenever pkey goes)
  dst_secret_bytes secret;
  // The key-data part of the DNS form exactly as read or first made, so the
  // record (and so its tag) never changes by being parsed and rebuilt.
  dst_secret_bytes dnsdata;
  // Keys kept in a crypto device.
  std::string engine;
  std::string label;
};

#define DST_CTX_MAGIC UMO_MAGIC('D', 'S', 'T', 'C')
#define DST_CTX_VALID(c) UMO_MAGIC_VALID(c, DST_CTX_MAGIC)

struct dst_context {
  unsigned int magic;
  umo_mem_t *mctx;
  dst_key_t *key;         // attached
  EVP_MD_CTX *md;         // digest of the data (RSA, DSA, ECDSA)
  std::vector<unsigned char> data;  // the whole data (EdDSA signs it in one pass)
  umo_hmac_t hmac;        // HMAC
  bool hmac_live;
};

struct dst_ops {
  // Key data of the DNS form (after flags, protocol, algorithm): made from the
  // material (todns) or read into it (fromdns, which also sets the size).
  umo_result_t (*todns)(const dst_key_t *key, umo_buffer_t *data);
  umo_result_t (*fromdns)(dst_key_t *key, umo_region_t *data);
  umo_result_t (*generate)(dst_key_t *key, unsigned int bits, unsigned int param,
                           dst_progress_t callback);
  // Equal material (public; private too when both hold one).
  bool (*compare)(const dst_key_t *k1, const dst_key_t *k2);
  bool (*paramcompare)(const dst_key_t *k1, const dst_key_t *k2);
  umo_result_t (*createctx)(dst_context_t *dctx);
  void (*destroyctx)(dst_context_t *dctx);
  umo_result_t (*adddata)(dst_context_t *dctx, const umo_region_t *data);
  umo_result_t (*sign)(dst_context_t *dctx, umo_buffer_t *sig);
  umo_result_t (*verify)(dst_context_t *dctx, unsigned int maxbits, const umo_region_t *sig);
  umo_result_t (*computesecret)(const dst_key_t *pub, const dst_key_t *priv,
                                umo_buffer_t *secret);
  unsigned int (*sigsize)(const dst_key_t *key);
  // The algorithm's fields of a private-key file, and back. parse gets the key
  // read from the public file; it must keep that public key (a mismatch is
  // DST_R_INVALIDPRIVATEKEY).
  umo_result_t (*tofile)(const dst_key_t *key, dst_privfields_t *fields);
  umo_result_t (*parse)(dst_key_t *key, const dst_privfields_t *fields);
  void (*destroy)(dst_key_t *key);
};

// The crypto library context of the key layer (valid between init and destroy).
extern OSSL_LIB_CTX *dst__libctx;

// Operations of each algorithm; NULL when the crypto library lacks it.
const dst_ops *dst__openssl_ops(unsigned int alg);
const dst_ops *dst__hmac_ops(unsigned int alg);
// Checks which algorithms the crypto library can do (called at init).
void dst__openssl_probe(void);
void dst__openssl_cleanup(void);
bool dst__openssl_supported(unsigned int alg);

// Frees the pooled contexts of the key (before its pkey changes or goes).
void dst__ctxpool_flush(dst_key_t *key);
// Drops the key's reference to the context its pkey lived in (after the pkey
// is gone).
void dst__key_droplib(dst_key_t *key);

// Private-key files.
// The file text (not yet in any file); out's memory is wiped by the caller.
umo_result_t dst__privfile_write(const dst_key_t *key, const dst_privfields_t *fields,
                                 std::string *out);
// Parses the file text into fields and metadata; the algorithm number in the
// file is returned in *algp.
umo_result_t dst__privfile_parse(const char *text, size_t len, dst_key_t *key,
                                 unsigned int *algp, dst_privfields_t *fields);
// A field's value, or NULL.
const dst_secret_bytes *dst__privfield_find(const dst_privfields_t *fields, const char *tag);
void dst__privfield_add(dst_privfields_t *fields, const char *tag, const unsigned char *data,
                        size_t len);
// Checks that every field is one of `known` (NULL-terminated), each at most once,
// and that every one of `required` is there.
umo_result_t dst__privfield_check(const dst_privfields_t *fields, const char *const *known,
                                  const char *const *required);
// The mnemonic of the "Algorithm:" line.
const char *dst__alg_mnemonic(unsigned int alg);

// Keys from a crypto device (dst_pkcs11.cc).
umo_result_t dst__pkcs11_init(const char *engine);
void dst__pkcs11_destroy(void);
umo_result_t dst__pkcs11_load(dst_key_t *key, const char *engine, const char *label,
                              const char *pin);

// Recomputes the tags after the key data or the flags changed.
void dst__key_computeid(dst_key_t *key);
