// tarn-diffshow: prints the transactions of a zone journal as text, in the DNS
// library's format. The library reports a damaged journal through the log
// channel set up here on standard error.
#include <cstdio>

#include <umo/error.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    printf("usage: %s journal\n", argv[0]);
    return 1;
  }

  umo_mem_t *mctx = nullptr;
  RUNTIME_CHECK(umo_mem_create(0, 0, &mctx) == UMO_R_SUCCESS);
  dns_result_register();

  umo_log_t *lctx = nullptr;
  umo_logconfig_t *lcfg = nullptr;
  RUNTIME_CHECK(umo_log_create(mctx, &lctx, &lcfg) == UMO_R_SUCCESS);
  dns_log_init(lctx);
  dns_log_setcontext(lctx);
  umo_logdestination_t dest{};
  dest.file.stream = stderr;
  dest.file.name = nullptr;
  dest.file.versions = UMO_LOG_ROLLNEVER;
  dest.file.maximum_size = 0;
  RUNTIME_CHECK(umo_log_createchannel(lcfg, "stderr", UMO_LOG_TOFILEDESC, UMO_LOG_DYNAMIC,
                                      &dest, 0) == UMO_R_SUCCESS);
  RUNTIME_CHECK(umo_log_usechannel(lcfg, "stderr", nullptr, nullptr) == UMO_R_SUCCESS);

  umo_result_t result = dns_journal_print(mctx, argv[1], stdout);
  if (result == DNS_R_NOJOURNAL) fprintf(stderr, "%s\n", dns_result_totext(result));
  // Output that never reached its destination is a failure too.
  if (fflush(stdout) != 0 && result == UMO_R_SUCCESS) result = UMO_R_IOERROR;

  dns_log_setcontext(nullptr);
  umo_log_destroy(&lctx);
  umo_mem_destroy(&mctx);
  return result == UMO_R_SUCCESS ? 0 : 1;
}
