#pragma once
// Rdata lists: the simplest rdataset storage, a list of dns_rdata_t the caller
// owns (messages, the loader, tests). dns_rdatalist_tordataset binds an rdataset
// to the list without copying; the list and its rdata must outlive the binding.
#include <umo/list.h>
#include <umo/types.h>

#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>

struct dns_rdatalist {
  dns_rdatatype_t type;
  dns_rdatatype_t covers;
  dns_rdataclass_t rdclass;
  dns_ttl_t ttl;
  UMO_LIST(dns_rdata_t) rdata;
  UMO_LINK(dns_rdatalist_t) link;
};

void dns_rdatalist_init(dns_rdatalist_t *rdatalist);
// Binds rdataset (initialised, not associated) to the list: class, type, covers
// and TTL come from the list; trust none. Fails only on a programming error.
umo_result_t dns_rdatalist_tordataset(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset);
// The list behind an rdataset bound by tordataset (REQUIREs one).
umo_result_t dns_rdatalist_fromrdataset(dns_rdataset_t *rdataset, dns_rdatalist_t **rdatalist);
