// tarn-audit: loads a zone file into an in-memory zone database and runs the
// zone verifier over it, so that a signed zone can be proved complete before it
// is published. It is a gate in scripts: every failure, a usage error included,
// ends with a non-zero status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <umo/app.h>
#include <umo/buffer.h>
#include <umo/commandline.h>
#include <umo/entropy.h>
#include <umo/hash.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stdtime.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>

#include "dnssec/dnssectool.h"
#include "dnssec/verify.h"

const char *program = "tarn-audit";
int verbose = 0;

namespace {

// main creates mctx before the entropy source, hash table, key library, log and database that are
// given it, and destroys it after they have all been released. A new resource taken from mctx has
// to be released before that last step too.
umo_mem_t *mctx = nullptr;
umo_entropy_t *ectx = nullptr;
dns_masterformat_t inputformat = dns_masterformat_text;
dns_db_t *gdb = nullptr;
dns_dbversion_t *gversion = nullptr;
dns_rdataclass_t gclass;
dns_name_t *gorigin = nullptr;
umo_stdtime_t now;
bool ignore_kskflag = false;
bool keyset_kskonly = false;

// Both parsing passes in main use this one string, so they split the arguments the same way. A
// shorter string for the -m pass would lose its place at the first option it did not know takes a
// value.
const char kOptions[] = "m:o:I:c:E:v:xzh";

// The usage text; `status` 0 when it was asked for (-h), 1 after a usage error.
[[noreturn]] void usage(int status) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "\t%s [options] zonefile [keys]\n", program);
  fprintf(stderr, "\n");
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "Options: (default value in parenthesis) \n");
  fprintf(stderr, "\t-v debuglevel (0)\n");
  fprintf(stderr, "\t-o origin:\n");
  fprintf(stderr, "\t\tzone origin (name of zonefile)\n");
  fprintf(stderr, "\t-I format:\n");
  fprintf(stderr, "\t\tfile format of input zonefile (text)\n");
  fprintf(stderr, "\t-c class (IN)\n");
  fprintf(stderr, "\t-E engine:\n");
  fprintf(stderr, "\t\tname of an OpenSSL engine to use\n");
  fprintf(stderr, "\t-x:\tDNSKEY record signed with KSKs only, not ZSKs\n");
  fprintf(stderr, "\t-z:\tAll records signed with KSKs\n");
  exit(status);
}

// On return *db holds a database reference that the caller must detach; main does so through gdb.
// A failure here ends the run through fatal() or check_result(), so a return means the zone was
// loaded.
void loadzone(const char *file, const char *origin, dns_rdataclass_t rdclass, dns_db_t **db) {
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_init(&fname);
  umo_buffer_t b;
  size_t len = strlen(origin);
  umo_buffer_init(&b, const_cast<char *>(origin), unsigned(len));
  // umo_buffer_init() only describes the storage; this call marks the bytes of the origin as
  // present, and without it the name parser would find an empty buffer. Passing dns_rootname makes
  // a relative origin absolute, so "example.com" becomes "example.com.".
  umo_buffer_add(&b, unsigned(len));
  umo_result_t r = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (r != UMO_R_SUCCESS)
    fatal("failed converting name '%s' to dns format: %s", origin, umo_result_totext(r));
  r = dns_db_create(mctx, "rbt", name, dns_dbtype_zone, rdclass, 0, nullptr, db);
  check_result(r, "dns_db_create()");
  r = dns_db_load2(*db, file, inputformat);
  // DNS_R_SEENINCLUDE reports a load that succeeded and met an $INCLUDE directive, so it must not
  // be treated as a failure.
  if (r != UMO_R_SUCCESS && r != DNS_R_SEENINCLUDE)
    fatal("failed loading zone from '%s': %s", file, umo_result_totext(r));
}

}  // namespace

int main(int argc, char *argv[]) {
  const char *origin = nullptr, *file = nullptr, *classname = nullptr, *engine = nullptr,
             *inputformatstr = nullptr;
  int ch;

  // Memory debugging must be set before the first memory context exists.
  umo_commandline_errprint = false;
  // This first pass acts on -m and skips everything else, bad options included, which the second
  // pass then reports. Repeated -m options add up, since each known word ORs in its own bit; an
  // unknown word changes nothing.
  while ((ch = umo_commandline_parse(argc, argv, kOptions)) != -1) {
    if (ch != 'm') continue;
    const char *w = umo_commandline_argument;
    if (strcasecmp(w, "record") == 0) umo_mem_debugging |= UMO_MEM_DEBUGRECORD;
    if (strcasecmp(w, "trace") == 0) umo_mem_debugging |= UMO_MEM_DEBUGTRACE;
    if (strcasecmp(w, "usage") == 0) umo_mem_debugging |= UMO_MEM_DEBUGUSAGE;
    if (strcasecmp(w, "size") == 0) umo_mem_debugging |= UMO_MEM_DEBUGSIZE;
    if (strcasecmp(w, "mctx") == 0) umo_mem_debugging |= UMO_MEM_DEBUGCTX;
  }
  // Rewinds the parser; without it the second loop would carry on from the end of the arguments
  // and see no options.
  umo_commandline_reset = true;

  check_result(umo_app_start(), "umo_app_start");
  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) fatal("out of memory");
  dns_result_register();
  dst_result_register();
  umo_commandline_errprint = false;

  while ((ch = umo_commandline_parse(argc, argv, kOptions)) != -1) {
    switch (ch) {
      case 'm':
        break;
      case 'o':
        origin = umo_commandline_argument;
        break;
      case 'I':
        inputformatstr = umo_commandline_argument;
        break;
      case 'c':
        classname = umo_commandline_argument;
        break;
      case 'E':
        engine = umo_commandline_argument;
        break;
      case 'v': {
        char *end;
        // Base 0 accepts decimal, octal and hexadecimal, so "0x10" gives 16. Trailing text such as
        // "3x" leaves end on the 'x' and is refused.
        verbose = int(strtol(umo_commandline_argument, &end, 0));
        if (*end != '\0') fatal("verbose level must be numeric");
        break;
      }
      case 'x':
        keyset_kskonly = true;
        break;
      case 'z':
        ignore_kskflag = true;
        break;
      case 'h':
        usage(0);
      case '?':
        if (umo_commandline_option != '?')
          fprintf(stderr, "%s: invalid argument -%c\n", program, umo_commandline_option);
        usage(1);
      default:
        fprintf(stderr, "%s: unhandled option -%c\n", program, umo_commandline_option);
        exit(1);
    }
  }

  setup_entropy(mctx, nullptr, &ectx);
  if (umo_hash_create(mctx, ectx, 255) != UMO_R_SUCCESS) fatal("could not create hash context");
  umo_result_t r = dst_lib_init2(mctx, ectx, engine, UMO_ENTROPY_BLOCKING);
  if (r != UMO_R_SUCCESS) fatal("could not initialize dst: %s", umo_result_totext(r));
  umo_stdtime_get(&now);
  dns_rdataclass_t rdclass = strtoclass(classname);
  umo_log_t *log = nullptr;
  setup_logging(verbose, mctx, &log);

  argc -= umo_commandline_index;
  argv += umo_commandline_index;
  if (argc < 1) usage(1);
  file = argv[0];
  // The file argument is taken whole as the origin, path included. For "zones/example.com" the
  // origin would be that same text and not "example.com", so such a call needs -o.
  if (origin == nullptr) origin = file;
  if (inputformatstr != nullptr) {
    if (strcasecmp(inputformatstr, "text") == 0)
      inputformat = dns_masterformat_text;
    else if (strcasecmp(inputformatstr, "raw") == 0)
      inputformat = dns_masterformat_raw;
    else
      fatal("unknown file format: %s\n", inputformatstr);
  }

  fprintf(stderr, "Loading zone '%s' from file '%s'\n", origin, file);
  loadzone(file, origin, rdclass, &gdb);
  // gorigin belongs to gdb and is not released separately; it must not be used once gdb has been
  // detached.
  gorigin = dns_db_origin(gdb);
  gclass = dns_db_class(gdb);
  (void)gclass;
  check_result(dns_db_newversion(gdb, &gversion), "dns_db_newversion()");
  // No result comes back for main to test. Once this call returns, the run goes on to cleanup and
  // ends with status 0.
  verifyzone(gdb, gversion, gorigin, mctx, ignore_kskflag, keyset_kskonly);

  // The version is closed with commit set to false, so nothing done under it is kept. It has to be
  // closed while gdb is still attached.
  dns_db_closeversion(gdb, &gversion, false);
  dns_db_detach(&gdb);
  cleanup_logging(&log);
  dst_lib_destroy();
  umo_hash_destroy();
  cleanup_entropy(&ectx);
  dns_name_destroy();
  if (verbose > 10) umo_mem_stats(mctx, stdout);
  umo_mem_destroy(&mctx);
  umo_app_finish();
  return 0;
}
