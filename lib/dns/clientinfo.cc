// Client information for database finds: just fills the version stamps so a
// module built against another version of the structs can tell.
#include <dns/clientinfo.h>

void dns_clientinfomethods_init(dns_clientinfomethods_t *methods,
                                dns_clientinfo_sourceip_t sourceip) {
  methods->version = DNS_CLIENTINFOMETHODS_VERSION;
  methods->age = DNS_CLIENTINFOMETHODS_AGE;
  methods->sourceip = sourceip;
}

void dns_clientinfo_init(dns_clientinfo_t *ci, void *data) {
  ci->version = DNS_CLIENTINFO_VERSION;
  ci->data = data;
}
