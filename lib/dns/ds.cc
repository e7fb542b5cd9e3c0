// DS records: tag, algorithm, digest type and the digest of the owner name in
// canonical (lower-case wire) form followed by the DNSKEY rdata.
#include <dns/ds.h>

#include <cstring>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/digest.h>
#include <umo/result.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/rdatastruct.h>
#include <dst/dst.h>

// The caller's buffer has to hold DNS_DS_BUFFERSIZE octets, since that size is assumed here and
// not passed in. On failure neither buffer nor rdata has been written.
umo_result_t dns_ds_buildrdata(const dns_name_t *owner, const dns_rdata_t *key,
                               unsigned int digest_type, unsigned char *buffer,
                               dns_rdata_t *rdata) {
  REQUIRE(DNS_NAME_VALID(owner));
  REQUIRE(key != nullptr && key->type == dns_rdatatype_dnskey);
  REQUIRE(buffer != nullptr && rdata != nullptr);

  umo_digestalg_t alg;
  switch (digest_type) {
    case DNS_DSDIGEST_SHA1: alg = umo_digest_sha1; break;
    case DNS_DSDIGEST_SHA256: alg = umo_digest_sha256; break;
    case DNS_DSDIGEST_SHA384: alg = umo_digest_sha384; break;
    default: return DST_R_UNSUPPORTEDALG;  // GOST and unknown types
  }
  // Flags, protocol and algorithm take the first 4 octets; kr.base[3] below relies on them being
  // there.
  if (key->length < 4) return DST_R_INVALIDPUBLICKEY;

  dns_fixedname_t fname;
  dns_name_t *lower = dns_fixedname_init(&fname);
  umo_result_t r = dns_name_downcase(owner, lower, nullptr);
  if (r != UMO_R_SUCCESS) return r;
  umo_region_t nr, kr;
  dns_name_toregion(lower, &nr);
  dns_rdata_toregion(key, &kr);

  umo_digestctx_t ctx;
  if (umo_digest_init(&ctx, alg) != UMO_R_SUCCESS) return DST_R_NOCRYPTO;
  // The order is fixed by the DS definition: name first, then key rdata. Swapping them gives a
  // digest that no validator would match.
  umo_digest_update(&ctx, nr.base, nr.length);
  umo_digest_update(&ctx, kr.base, kr.length);
  unsigned char digest[UMO_DIGEST_MAXLENGTH];
  umo_digest_final(&ctx, digest);
  unsigned int dlen = umo_digest_length(alg);

  umo_buffer_t b;
  umo_buffer_init(&b, buffer, DNS_DS_BUFFERSIZE);
  // The tag is computed over the whole key rdata, so it changes with the flags. With the 4 octets
  // in front of the digest, SHA-1 gives 24 octets in total, SHA-256 gives 36 and SHA-384 gives 52.
  umo_buffer_putuint16(&b, dst_region_computeid(&kr, kr.base[3]));
  umo_buffer_putuint8(&b, kr.base[3]);
  umo_buffer_putuint8(&b, uint8_t(digest_type));
  umo_buffer_putmem(&b, digest, dlen);
  umo_region_t out;
  umo_buffer_usedregion(&b, &out);
  dns_rdata_fromregion(rdata, key->rdclass, dns_rdatatype_ds, &out);
  return UMO_R_SUCCESS;
}
