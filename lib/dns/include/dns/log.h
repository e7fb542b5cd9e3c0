#pragma once
// Log categories and modules of the DNS library. The tables are used by position
// (the macros below); names are what configuration's "category" statements and
// the print-module flag show, unique across every registered table.
#include <umo/log.h>
#include <umo/types.h>

extern umo_logcategory_t dns_categories[];
extern umo_logmodule_t dns_modules[];
// The logging context the library writes to; NULL until dns_log_setcontext.
extern umo_log_t *dns_lctx;

// The base library's "general" category, for messages with no category of their own.
#define DNS_LOGCATEGORY_GENERAL UMO_LOGCATEGORY_GENERAL
#define DNS_LOGCATEGORY_NOTIFY (&dns_categories[0])
#define DNS_LOGCATEGORY_DATABASE (&dns_categories[1])
#define DNS_LOGCATEGORY_SECURITY (&dns_categories[2])
#define DNS_LOGCATEGORY_ZONE (&dns_categories[3])  // loads, refresh, signing
#define DNS_LOGCATEGORY_DNSSEC (&dns_categories[4])
#define DNS_LOGCATEGORY_XFER_IN (&dns_categories[5])
#define DNS_LOGCATEGORY_RESOLVER (&dns_categories[6])
#define DNS_LOGCATEGORY_XFER_OUT (&dns_categories[7])
#define DNS_LOGCATEGORY_LAME_SERVERS (&dns_categories[8])
#define DNS_LOGCATEGORY_DISPATCH (&dns_categories[9])
#define DNS_LOGCATEGORY_EDNS_DISABLED (&dns_categories[10])
#define DNS_LOGCATEGORY_RPZ (&dns_categories[11])
#define DNS_LOGCATEGORY_RRL (&dns_categories[12])
#define DNS_LOGCATEGORY_DELEGATION_ONLY (&dns_categories[13])
#define DNS_LOGCATEGORY_SPILL (&dns_categories[14])
#define DNS_LOGCATEGORY_CNAME (&dns_categories[15])
#define DNS_LOGCATEGORY_NCATEGORIES 16

#define DNS_LOGMODULE_NAME (&dns_modules[0])
#define DNS_LOGMODULE_RDATA (&dns_modules[1])
#define DNS_LOGMODULE_MESSAGE (&dns_modules[2])
#define DNS_LOGMODULE_COMPRESS (&dns_modules[3])
#define DNS_LOGMODULE_MASTER (&dns_modules[4])
#define DNS_LOGMODULE_MASTERDUMP (&dns_modules[5])
#define DNS_LOGMODULE_ZONEDB (&dns_modules[6])
#define DNS_LOGMODULE_CACHEDB (&dns_modules[7])
#define DNS_LOGMODULE_JOURNAL (&dns_modules[8])
#define DNS_LOGMODULE_DIFF (&dns_modules[9])
#define DNS_LOGMODULE_ZONE (&dns_modules[10])
#define DNS_LOGMODULE_ZONEMGR (&dns_modules[11])
#define DNS_LOGMODULE_PLUME (&dns_modules[12])  // lightweight-resolver client side
#define DNS_LOGMODULE_XFRIN (&dns_modules[13])
#define DNS_LOGMODULE_XFROUT (&dns_modules[14])
#define DNS_LOGMODULE_NOTIFY (&dns_modules[15])
#define DNS_LOGMODULE_RESOLVER (&dns_modules[16])
#define DNS_LOGMODULE_ADB (&dns_modules[17])
#define DNS_LOGMODULE_VALIDATOR (&dns_modules[18])
#define DNS_LOGMODULE_DISPATCH (&dns_modules[19])
#define DNS_LOGMODULE_REQUEST (&dns_modules[20])
#define DNS_LOGMODULE_TSIG (&dns_modules[21])
#define DNS_LOGMODULE_TKEY (&dns_modules[22])
#define DNS_LOGMODULE_ACL (&dns_modules[23])
#define DNS_LOGMODULE_VIEW (&dns_modules[24])
#define DNS_LOGMODULE_SDB (&dns_modules[25])
#define DNS_LOGMODULE_DLZ (&dns_modules[26])
#define DNS_LOGMODULE_RPZ (&dns_modules[27])
#define DNS_LOGMODULE_RRL (&dns_modules[28])
#define DNS_LOGMODULE_DNSSEC (&dns_modules[29])
#define DNS_LOGMODULE_KEYTABLE (&dns_modules[30])
#define DNS_LOGMODULE_HINTS (&dns_modules[31])
#define DNS_LOGMODULE_DB (&dns_modules[32])
#define DNS_LOGMODULE_CACHE (&dns_modules[33])
#define DNS_LOGMODULE_CONFIG (&dns_modules[34])
#define DNS_LOGMODULE_CRYPTO (&dns_modules[35])
#define DNS_LOGMODULE_PACKETS (&dns_modules[36])
#define DNS_LOGMODULE_NTA (&dns_modules[37])
#define DNS_LOGMODULE_ORDER (&dns_modules[38])
#define DNS_LOGMODULE_DNS64 (&dns_modules[39])
#define DNS_LOGMODULE_NCACHE (&dns_modules[40])
#define DNS_LOGMODULE_SSU (&dns_modules[41])
#define DNS_LOGMODULE_SIG0 (&dns_modules[42])
#define DNS_LOGMODULE_NSEC3 (&dns_modules[43])
#define DNS_LOGMODULE_DST (&dns_modules[44])
#define DNS_LOGMODULE_NMODULES 45

// Registers both tables with lctx; calling it again for the same context does
// nothing.
void dns_log_init(umo_log_t *lctx);
// Sets the context the library logs to (NULL stops its logging).
void dns_log_setcontext(umo_log_t *lctx);
