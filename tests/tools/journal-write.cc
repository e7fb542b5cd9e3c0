// tarn-test-journal: writes a zone journal with the DNS library, so that tests of
// the programs that read journals work on files the library itself produced.
//
//   tarn-test-journal JOURNAL ORIGIN ZONE1 ZONE2 [ZONE3 ...]
//
// Each zone file is loaded into a zone database; the differences from each file
// to the next are appended to JOURNAL as one transaction (the SOA serial must
// move forward from file to file). Failures print "ERR <step>: <result text>"
// on standard error and exit with 1.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <umo/mem.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

[[noreturn]] void fail(const char *step, umo_result_t result) {
  fprintf(stderr, "ERR %s: %s\n", step, dns_result_totext(result));
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s journal origin zone1 zone2 [zone3 ...]\n", argv[0]);
    return 1;
  }
  umo_mem_t *mctx = nullptr;
  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) return 1;
  dns_result_register();

  dns_fixedname_t fo;
  dns_name_t *origin = dns_fixedname_init(&fo);
  umo_result_t result = dns_name_fromstring(origin, argv[2], 0, nullptr);
  if (result != UMO_R_SUCCESS) fail("origin", result);

  std::vector<dns_db_t *> dbs;
  for (int i = 3; i < argc; i++) {
    dns_db_t *db = nullptr;
    result = dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                           &db);
    if (result != UMO_R_SUCCESS) fail("create", result);
    result = dns_db_load(db, argv[i]);
    if (result != UMO_R_SUCCESS && result != DNS_R_SEENINCLUDE) fail(argv[i], result);
    dbs.push_back(db);
  }
  for (size_t i = 0; i + 1 < dbs.size(); i++) {
    result = dns_db_diff(mctx, dbs[i], nullptr, dbs[i + 1], nullptr, argv[1]);
    if (result != UMO_R_SUCCESS) fail("diff", result);
  }
  for (dns_db_t *db : dbs) dns_db_detach(&db);
  umo_mem_destroy(&mctx);
  return 0;
}
