// TSIG key rings from `key` statements: every key of the top level, then those of
// the view. Keys are static (never expire) and carry the MAC truncation their
// algorithm name asks for.
#include <cstring>

#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stdtime.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/tsig.h>

#include <tarnd/config.h>
#include <tarnd/globals.h>
#include <tarnd/tsigconf.h>

// Turns configured keys into entries of one TSIG ring. ns_tsigkeyring_fromconfig creates the ring,
// lists the option maps to search and passes each map's key list to this helper, which parses the
// name, resolves the algorithm, decodes the secret and creates the key in the ring. The first key
// that fails ends the load: the helper logs it and returns the error, and the caller drops the
// whole ring, including keys already added.
static umo_result_t add_initial_keys(const cfg_obj_t *keylist, dns_tsig_keyring_t *ring,
                                     umo_mem_t *mctx) {
  for (const cfg_listelt_t *element = cfg_list_first(keylist); element != nullptr;
       element = cfg_list_next(element)) {
    const cfg_obj_t *key = cfg_listelt_value(element);
    const char *keyid = cfg_obj_asstring(cfg_map_getname(key));
    const cfg_obj_t *algobj = nullptr, *secretobj = nullptr;
    (void)cfg_map_get(key, "algorithm", &algobj);
    (void)cfg_map_get(key, "secret", &secretobj);
    const char *algstr = cfg_obj_asstring(algobj);
    const char *secretstr = cfg_obj_asstring(secretobj);

    unsigned char *secret = nullptr;
    unsigned int secretalloc = 0;
    dns_tsigkey_t *tsigkey = nullptr;
    dns_fixedname_t fkey;
    dns_name_t *keyname = dns_fixedname_init(&fkey);
    const dns_name_t *alg = nullptr;
    uint16_t bits = 0;
    umo_result_t result;

    umo_buffer_t keynamesrc;
    umo_buffer_init(&keynamesrc, const_cast<char *>(keyid), static_cast<unsigned int>(strlen(keyid)));
    umo_buffer_add(&keynamesrc, static_cast<unsigned int>(strlen(keyid)));
    // Downcasing makes "Key1" and "key1" the same key name.
    result = dns_name_fromtext(keyname, &keynamesrc, dns_rootname, DNS_NAME_DOWNCASE, nullptr);
    if (result != UMO_R_SUCCESS) goto failure;

    // One lookup yields both the algorithm's name and the digest bits applied once the key exists.
    // Its failure is logged at the algorithm's own position, and the failure label then adds the
    // general message for the key.
    if (ns_config_getkeyalgorithm(algstr, &alg, &bits) != UMO_R_SUCCESS) {
      cfg_obj_log(algobj, ns_g_lctx, UMO_LOG_ERROR, "key '%s': has a unsupported algorithm '%s'",
                  keyid, algstr);
      result = DNS_R_BADALG;
      goto failure;
    }

    {
      // Four base64 characters carry three bytes, so this is an upper bound: 24 characters reserve
      // 18 bytes, though with "==" at the end they decode to 16. The key is therefore given the
      // buffer's used length, not this size.
      secretalloc = static_cast<unsigned int>(strlen(secretstr)) * 3 / 4;
      // At least one byte is requested, so a zero length still gets a real allocation; whoever
      // frees it must pass the same adjusted size.
      secret = static_cast<unsigned char *>(umo_mem_get(mctx, secretalloc > 0 ? secretalloc : 1));
      if (secret == nullptr) {
        result = UMO_R_NOMEMORY;
        goto failure;
      }
      umo_buffer_t secretbuf;
      umo_buffer_init(&secretbuf, secret, secretalloc);
      result = umo_base64_decodestring(secretstr, &secretbuf);
      if (result != UMO_R_SUCCESS) goto failure;
      umo_stdtime_t now;
      umo_stdtime_get(&now);
      result = dns_tsigkey_create(keyname, alg, secret,
                                  static_cast<int>(umo_buffer_usedlength(&secretbuf)), false,
                                  nullptr, now, now, mctx, ring, &tsigkey);
      umo_mem_put(mctx, secret, secretalloc > 0 ? secretalloc : 1);
      if (result != UMO_R_SUCCESS) goto failure;
      // A truncation below what the MAC can safely be cut to is refused here, so
      // that no key whose MACs could be forged gets into a ring.
      result = dns_tsigkey_setdigestbits(tsigkey, bits);
      if (result != UMO_R_SUCCESS) {
        (void)dns_tsigkeyring_delete(ring, keyname);
        dns_tsigkey_detach(&tsigkey);
        goto failure;
      }
      // Drops only the local reference; the ring goes on holding the key.
      dns_tsigkey_detach(&tsigkey);
    }
    // The failure label sits inside the loop body, so a key that succeeded has to skip it here.
    continue;

  failure:
    cfg_obj_log(key, ns_g_lctx, UMO_LOG_ERROR, "configuring key '%s': %s", keyid,
                umo_result_totext(result));
    if (secret != nullptr) umo_mem_put(mctx, secret, secretalloc > 0 ? secretalloc : 1);
    return result;
  }
  return UMO_R_SUCCESS;
}

umo_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                       umo_mem_t *mctx, dns_tsig_keyring_t **ringp) {
  REQUIRE(ringp != nullptr && *ringp == nullptr);
  // Room for two maps and the null that ends the scan. With no config, the view's options take
  // slot 0 and the null slot 1.
  const cfg_obj_t *maps[3];
  int i = 0;
  if (config != nullptr) maps[i++] = config;
  if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
  maps[i] = nullptr;

  dns_tsig_keyring_t *ring = nullptr;
  umo_result_t result = dns_tsigkeyring_create(mctx, &ring);
  if (result != UMO_R_SUCCESS) return result;
  for (i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *keylist = nullptr;
    // A map without keys is no error; if neither has any, the caller gets an empty ring.
    if (cfg_map_get(maps[i], "key", &keylist) != UMO_R_SUCCESS) continue;
    result = add_initial_keys(keylist, ring, mctx);
    if (result != UMO_R_SUCCESS) {
      dns_tsigkeyring_detach(&ring);
      return result;
    }
  }
  *ringp = ring;
  return UMO_R_SUCCESS;
}
