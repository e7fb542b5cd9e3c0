// Keys kept in a PKCS#11 crypto device, reached through the crypto library's
// "pkcs11" engine (the only interface this system's crypto library has to
// such devices; its engine calls are marked deprecated there, hence the
// suppression below, which covers this file only).
//
// A key is named by a label: "pkcs11:NAME" finds the device object labelled
// NAME; "pkcs11:" followed by URI attributes ("object=...;id=...") is used as
// the URI it spells. The device module is $TARN_PKCS11_MODULE, by default
// SoftHSM's; the PIN comes from the caller or $TARN_PKCS11_PIN. The private
// key never leaves the device: the key object holds the engine's handle, and
// its private-key file holds the label instead of key material.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <umo/result.h>

#include "dst_internal.h"

namespace {

const char kDefaultModule[] = "/usr/lib/softhsm/libsofthsm2.so";

std::mutex engine_lock;
ENGINE *engine = nullptr;  // functional reference while set

umo_result_t engine_start_locked() {
  if (engine != nullptr) return UMO_R_SUCCESS;
  ENGINE_load_builtin_engines();
  ENGINE *e = ENGINE_by_id("pkcs11");
  if (e == nullptr) {
    ERR_clear_error();
    return DST_R_NOENGINE;
  }
  const char *module = getenv("TARN_PKCS11_MODULE");
  if (module == nullptr || *module == '\0') module = kDefaultModule;
  if (ENGINE_ctrl_cmd_string(e, "MODULE_PATH", module, 0) != 1 || ENGINE_init(e) != 1) {
    ERR_clear_error();
    ENGINE_free(e);
    return DST_R_NOENGINE;
  }
  ENGINE_free(e);  // the functional reference of ENGINE_init keeps it
  engine = e;
  return UMO_R_SUCCESS;
}

// "object=" plus the label with every byte outside the unreserved set
// percent-encoded (RFC 7512).
std::string uri_for(const std::string &label) {
  if (label.find('=') != std::string::npos) return "pkcs11:" + label;
  std::string out = "pkcs11:object=";
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : label) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool key_fits(const dst_key_t *key, EVP_PKEY *pkey) {
  switch (key->alg) {
    case DST_ALG_RSAMD5:
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_RSASHA256:
    case DST_ALG_RSASHA512:
      return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA;
    case DST_ALG_ECDSA256:
      return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC && EVP_PKEY_get_bits(pkey) == 256;
    case DST_ALG_ECDSA384:
      return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC && EVP_PKEY_get_bits(pkey) == 384;
    default:
      return false;
  }
}

}  // namespace

umo_result_t dst__pkcs11_init(const char *name) {
  if (name == nullptr || strcmp(name, "pkcs11") != 0) return DST_R_NOENGINE;
  std::lock_guard<std::mutex> guard(engine_lock);
  return engine_start_locked();
}

void dst__pkcs11_destroy(void) {
  std::lock_guard<std::mutex> guard(engine_lock);
  if (engine != nullptr) ENGINE_finish(engine);
  engine = nullptr;
}

umo_result_t dst__pkcs11_load(dst_key_t *key, const char *engname, const char *label,
                              const char *pin) {
  std::string text(label);
  // "pkcs11:NAME" names the engine itself; a bare label needs the engine given.
  const std::string prefix = "pkcs11:";
  if (text.compare(0, prefix.size(), prefix) == 0) {
    text.erase(0, prefix.size());
  } else if (engname == nullptr || strcmp(engname, "pkcs11") != 0) {
    return DST_R_NOENGINE;
  }
  if (text.empty()) return UMO_R_NOTFOUND;
  if (pin == nullptr) pin = getenv("TARN_PKCS11_PIN");

  std::lock_guard<std::mutex> guard(engine_lock);
  umo_result_t r = engine_start_locked();
  if (r != UMO_R_SUCCESS) return r;
  if (pin != nullptr && ENGINE_ctrl_cmd_string(engine, "PIN", pin, 0) != 1) {
    ERR_clear_error();
    return DST_R_NOENGINE;
  }
  std::string uri = uri_for(text);
  if (uri.find("type=") == std::string::npos) uri += ";type=private";
  EVP_PKEY *pkey = ENGINE_load_private_key(engine, uri.c_str(), nullptr, nullptr);
  ERR_clear_error();
  if (pkey == nullptr) return UMO_R_NOTFOUND;
  if (!key_fits(key, pkey)) {
    EVP_PKEY_free(pkey);
    return DST_R_BADKEYTYPE;
  }
  if (key->pkey != nullptr) EVP_PKEY_free(key->pkey);
  key->pkey = pkey;
  key->priv = true;
  key->size = unsigned(EVP_PKEY_get_bits(pkey));
  key->engine = "pkcs11";
  key->label = prefix + text;
  return UMO_R_SUCCESS;
}
