#pragma once
// Quick access to the fields of SOA rdata without converting it to a struct, and
// building SOA rdata from its parts (the built-in zones, tests, zone creation).
#include <umo/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

// Room for any SOA rdata (two names of 255 bytes and five 32-bit fields).
#define DNS_SOA_BUFFERSIZE ((2 * DNS_NAME_MAXWIRE) + (4 * 5))

// Builds the rdata into buffer (DNS_SOA_BUFFERSIZE bytes) and points rdata at it.
// The names must be absolute.
umo_result_t dns_soa_buildrdata(const dns_name_t *origin, const dns_name_t *contact,
                                dns_rdataclass_t rdclass, uint32_t serial, uint32_t refresh,
                                uint32_t retry, uint32_t expire, uint32_t minimum,
                                unsigned char *buffer, dns_rdata_t *rdata);

// The fixed fields; the rdata must be a well-formed SOA (REQUIREd).
uint32_t dns_soa_getserial(const dns_rdata_t *rdata);
uint32_t dns_soa_getrefresh(const dns_rdata_t *rdata);
uint32_t dns_soa_getretry(const dns_rdata_t *rdata);
uint32_t dns_soa_getexpire(const dns_rdata_t *rdata);
uint32_t dns_soa_getminimum(const dns_rdata_t *rdata);
// Changes the field in place (the rdata's data must be writable).
void dns_soa_setserial(uint32_t val, dns_rdata_t *rdata);
void dns_soa_setrefresh(uint32_t val, dns_rdata_t *rdata);
void dns_soa_setretry(uint32_t val, dns_rdata_t *rdata);
void dns_soa_setexpire(uint32_t val, dns_rdata_t *rdata);
void dns_soa_setminimum(uint32_t val, dns_rdata_t *rdata);
