// SOA field access without a struct: the five 32-bit fields are the last 20 bytes.
#include <cstring>

#include <umo/assertions.h>
#include <umo/util.h>

#include <dns/name.h>
#include <dns/soa.h>

namespace {

unsigned char *fieldp(const dns_rdata_t *rdata, unsigned int index) {
  // 22 is the shortest possible SOA: two root names of one byte each and the 20 bytes of fields.
  REQUIRE(rdata != nullptr && rdata->type == dns_rdatatype_soa && rdata->length >= 22);
  // Counting from the end avoids parsing the two names, whose lengths vary. With length 22, index
  // 0 gives offset 2 and index 4 gives offset 18.
  return rdata->data + rdata->length - 20 + index * 4;
}

}  // namespace

umo_result_t dns_soa_buildrdata(const dns_name_t *origin, const dns_name_t *contact,
                                dns_rdataclass_t rdclass, uint32_t serial, uint32_t refresh,
                                uint32_t retry, uint32_t expire, uint32_t minimum,
                                unsigned char *buffer, dns_rdata_t *rdata) {
  // The buffer's size is not passed in, so the caller must provide room for both names plus 20
  // bytes, at most 255 + 255 + 20 = 530.
  REQUIRE(origin != nullptr && contact != nullptr && buffer != nullptr && rdata != nullptr);
  REQUIRE(dns_name_isabsolute(origin) && dns_name_isabsolute(contact));
  umo_region_t o, c;
  dns_name_toregion(origin, &o);
  dns_name_toregion(contact, &c);
  unsigned char *p = buffer;
  memcpy(p, o.base, o.length);
  p += o.length;
  memcpy(p, c.base, c.length);
  p += c.length;
  // This is wire order, and the indexes used by the accessors below depend on it.
  const uint32_t fields[5] = {serial, refresh, retry, expire, minimum};
  for (uint32_t v : fields) {
    umo::put32(p, v);
    p += 4;
  }
  // The length is what was really written; fieldp() relies on the fields ending exactly there.
  umo_region_t r = {buffer, unsigned(p - buffer)};
  dns_rdata_fromregion(rdata, rdclass, dns_rdatatype_soa, &r);
  return UMO_R_SUCCESS;
}

uint32_t dns_soa_getserial(const dns_rdata_t *rdata) { return umo::get32(fieldp(rdata, 0)); }
uint32_t dns_soa_getrefresh(const dns_rdata_t *rdata) { return umo::get32(fieldp(rdata, 1)); }
uint32_t dns_soa_getretry(const dns_rdata_t *rdata) { return umo::get32(fieldp(rdata, 2)); }
uint32_t dns_soa_getexpire(const dns_rdata_t *rdata) { return umo::get32(fieldp(rdata, 3)); }
uint32_t dns_soa_getminimum(const dns_rdata_t *rdata) { return umo::get32(fieldp(rdata, 4)); }
// The setters overwrite four bytes in place, so whatever shares this rdata's memory sees the new
// value. The length never changes.
void dns_soa_setserial(uint32_t val, dns_rdata_t *rdata) { umo::put32(fieldp(rdata, 0), val); }
void dns_soa_setrefresh(uint32_t val, dns_rdata_t *rdata) { umo::put32(fieldp(rdata, 1), val); }
void dns_soa_setretry(uint32_t val, dns_rdata_t *rdata) { umo::put32(fieldp(rdata, 2), val); }
void dns_soa_setexpire(uint32_t val, dns_rdata_t *rdata) { umo::put32(fieldp(rdata, 3), val); }
void dns_soa_setminimum(uint32_t val, dns_rdata_t *rdata) { umo::put32(fieldp(rdata, 4), val); }
