// The DNS library's log categories and modules. Callers use the tables by
// position (the DNS_LOGCATEGORY_* / DNS_LOGMODULE_* macros); the ids are filled
// in when a context registers them.
#include <dns/log.h>

#include <mutex>

#include <umo/assertions.h>

umo_logcategory_t dns_categories[] = {
    {"notify", 0},          {"database", 0},      {"security", 0},
    {"zone", 0},            {"dnssec", 0},        {"xfer-in", 0},
    {"resolver", 0},        {"xfer-out", 0},      {"lame-servers", 0},
    {"dispatch", 0},        {"edns-disabled", 0}, {"rpz", 0},
    {"rate-limit", 0},      {"delegation-only", 0}, {"spill", 0},
    {"cname", 0},           {nullptr, 0},
};
static_assert(sizeof(dns_categories) / sizeof(dns_categories[0]) == DNS_LOGCATEGORY_NCATEGORIES + 1);

umo_logmodule_t dns_modules[] = {
    {"dns/name", 0},       {"dns/rdata", 0},     {"dns/message", 0},   {"dns/compress", 0},
    {"dns/master", 0},     {"dns/masterdump", 0}, {"dns/zonedb", 0},   {"dns/cachedb", 0},
    {"dns/journal", 0},    {"dns/diff", 0},      {"dns/zone", 0},      {"dns/zonemgr", 0},
    {"dns/plume", 0},      {"dns/xfrin", 0},     {"dns/xfrout", 0},    {"dns/notify", 0},
    {"dns/resolver", 0},   {"dns/adb", 0},       {"dns/validator", 0}, {"dns/dispatch", 0},
    {"dns/request", 0},    {"dns/tsig", 0},      {"dns/tkey", 0},      {"dns/acl", 0},
    {"dns/view", 0},       {"dns/sdb", 0},       {"dns/dlz", 0},       {"dns/rpz", 0},
    {"dns/rrl", 0},        {"dns/dnssec", 0},    {"dns/keytable", 0},  {"dns/hints", 0},
    {"dns/db", 0},         {"dns/cache", 0},     {"dns/config", 0},    {"dns/crypto", 0},
    {"dns/packets", 0},    {"dns/nta", 0},       {"dns/order", 0},     {"dns/dns64", 0},
    {"dns/ncache", 0},     {"dns/ssu", 0},       {"dns/sig0", 0},      {"dns/nsec3", 0},
    {"dns/dst", 0},        {nullptr, 0},
};
static_assert(sizeof(dns_modules) / sizeof(dns_modules[0]) == DNS_LOGMODULE_NMODULES + 1);

umo_log_t *dns_lctx = nullptr;

namespace {
std::mutex init_lock;
}

void dns_log_init(umo_log_t *lctx) {
  REQUIRE(lctx != nullptr);
  std::lock_guard<std::mutex> g(init_lock);
  // The tables are registered once per context: a second registration would
  // renumber the ids under the first.
  if (umo_log_categorybyname(lctx, dns_categories[0].name) == &dns_categories[0]) return;
  umo_log_registercategories(lctx, dns_categories);
  umo_log_registermodules(lctx, dns_modules);
}

void dns_log_setcontext(umo_log_t *lctx) { dns_lctx = lctx; }
