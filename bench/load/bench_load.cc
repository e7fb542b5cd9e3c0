// bench-load: loads a text (or raw) zone file through the master-file loader with
// callbacks that only count what they receive, and prints the record count, the
// elapsed wall-clock seconds and the peak resident memory.
//
//   bench-load zonefile origin [text|raw]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include <umo/mem.h>

#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

// Times one pass of the master-file loader without building a database. main parses the origin,
// puts its own add callback into the loader's callback set and passes the address of a Counts as
// its argument; count tallies there the rdatasets it is handed during the load. The clock brackets
// the load call alone, and the totals are read once it has returned.
struct Counts {
  unsigned long records = 0;
  unsigned long rdatasets = 0;
  unsigned long long bytes = 0;
};

umo_result_t count(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  Counts *c = static_cast<Counts *>(arg);
  c->rdatasets++;
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    c->records++;
    // The owner's length is added per record, not once per rdataset: two 4-byte records under a
    // 13-byte owner add 2 * (4 + 13) = 34.
    c->bytes += rdata.length + owner->length;
  }
  return UMO_R_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench-load zonefile origin [text|raw]\n");
    return 1;
  }
  dns_masterformat_t format = dns_masterformat_text;
  if (argc > 3 && strcmp(argv[3], "raw") == 0) format = dns_masterformat_raw;
  umo_mem_t *mctx = nullptr;
  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) return 1;
  dns_fixedname_t of;
  dns_name_t *origin = dns_fixedname_initname(&of);
  if (dns_name_fromstring(origin, argv[2], 0, nullptr) != UMO_R_SUCCESS) {
    fprintf(stderr, "bad origin '%s'\n", argv[2]);
    return 1;
  }
  Counts counts;
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init_stdio(&cb);
  // Set after the initialiser, which could otherwise overwrite these two fields.
  cb.add = count;
  cb.add_private = &counts;
  auto start = std::chrono::steady_clock::now();
  umo_result_t result = dns_master_loadfile(argv[1], origin, origin, dns_rdataclass_in,
                                            DNS_MASTER_ZONE, &cb, mctx, format);
  auto end = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(end - start).count();
  struct rusage ru;
  // ru_maxrss is the high-water mark of the whole process, so start-up memory is part of it.
  getrusage(RUSAGE_SELF, &ru);
  printf("result %s\n", dns_result_totext(result));
  printf("records %lu rdatasets %lu bytes %llu\n", counts.records, counts.rdatasets,
         counts.bytes);
  printf("elapsed %.3f s\n", secs);
  printf("peak rss %ld KiB\n", ru.ru_maxrss);
  umo_mem_destroy(&mctx);
  // DNS_R_SEENINCLUDE marks a load that succeeded but met an $INCLUDE, so it exits with 0 too.
  return result == UMO_R_SUCCESS || result == DNS_R_SEENINCLUDE ? 0 : 1;
}
