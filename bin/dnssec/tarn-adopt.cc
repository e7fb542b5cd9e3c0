// tarn-adopt: turns DNSKEY records whose private keys are held elsewhere into
// key file pairs the signing tools can use. Each pair holds the public key and
// a private file with no key material, marked "external", with optional
// publication and deletion dates and a default TTL. The keys come from one
// public key file or from the apex DNSKEY set of a zone file.
//
// An existing private file is replaced only when it provably belongs to an
// external key. One this build cannot read (a newer format, a damaged file, a
// device key whose engine is not configured) may hold the only copy of a real
// private key, so it is refused like a readable one.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <umo/buffer.h>
#include <umo/commandline.h>
#include <umo/entropy.h>
#include <umo/file.h>
#include <umo/hash.h>
#include <umo/mem.h>
#include <umo/region.h>
#include <umo/result.h>
#include <umo/stdtime.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>

#include "dnssec/dnssectool.h"

// Turns each DNSKEY record it is given into a pair of key files and prints the two file names on
// standard output. Options are first parsed into the file-level variables below, which stay fixed
// while keys are written, so one run gives every key the same dates and TTL. The owner name and
// class are then settled by one of two routes, initname with loadset for a zone file or loadkey
// for a single key file, and emit relies on both being set. Nearly every failure ends the program
// through fatal, so the helpers have little to report back to main.
const char *program = "tarn-adopt";
int verbose = 0;

namespace {

dns_fixedname_t fixed;
// Points into fixed once initname or loadkey has run; until then it is null, so neither loadset
// nor emit may be called earlier.
dns_name_t *name = nullptr;
umo_mem_t *mctx = nullptr;
dns_rdataclass_t rdclass;
// These flags, not the values, tell emit what to apply: a time or TTL of 0 is a legitimate setting
// and could not double as "not given".
bool setpub = false, setdel = false, setttl = false;
umo_stdtime_t pub = 0, del = 0;
dns_ttl_t ttl = 0;

// Exits with -1, which a POSIX shell sees as status 255, for -h as well as for bad options.
// Because it never returns, the '?' case in main cannot run on into 'h'.
[[noreturn]] void usage(void) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "    %s options [-K dir] keyfile\n\n", program);
  fprintf(stderr, "    %s options -f file [keyname]\n\n", program);
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "Options:\n");
  fprintf(stderr, "    -f file: read key from zone file\n");
  fprintf(stderr, "    -K <directory>: directory in which to store the key files\n");
  fprintf(stderr, "    -L ttl:             set default key TTL\n");
  fprintf(stderr, "    -v <verbose level>\n");
  fprintf(stderr, "    -h: print usage and exit\n");
  fprintf(stderr, "Timing options:\n");
  fprintf(stderr, "    -P date/[+-]offset/none: set/unset key publication date\n");
  fprintf(stderr, "    -D date/[+-]offset/none: set/unset key deletion date\n");
  exit(-1);
}

void initname(const char *setname) { name = name_fromtext_fatal(&fixed, setname); }

umo_result_t loadset(const char *filename, dns_rdataset_t *rdataset) {
  return load_dnskeyset(mctx, name, rdclass, filename, DNS_MASTER_NOTTL, rdataset);
}

// Fills the record and also overwrites the global name and class with those of the key, so the IN
// default set in main does not matter on this route. The record's data stays in keybuf, which must
// outlive it.
void loadkey(const char *filename, unsigned char *keybuf, unsigned int keybuflen,
             dns_rdata_t *rdata) {
  load_dnskey_file(mctx, filename, nullptr, keybuf, keybuflen, rdata, &fixed, &name, &rdclass);
}

// Writes one key pair: rebuilds the key from the record's wire form, works out both file names,
// refuses to overwrite a private file not shown to be external, then applies the options and
// saves. The file names depend on the key itself, so the key has to be built before the check can
// be made.
void emit(const char *dir, dns_rdata_t *rdata) {
  dst_key_t *key = nullptr, *tmp = nullptr;
  umo_region_t r;
  dns_rdata_toregion(rdata, &r);
  umo_buffer_t buf;
  umo_buffer_init(&buf, r.base, r.length);
  // Counts the whole record as data already in the buffer; after the init alone the buffer would
  // hold no input to parse.
  umo_buffer_add(&buf, r.length);
  umo_result_t result = dst_key_fromdns(name, rdclass, &buf, mctx, &key);
  if (result != UMO_R_SUCCESS) fatal("dst_key_fromdns: %s", umo_result_totext(result));

  char pub_fname[1024], priv_fname[1024];
  umo_buffer_t fb;
  umo_buffer_init(&fb, pub_fname, sizeof(pub_fname));
  result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, dir, &fb);
  if (result != UMO_R_SUCCESS)
    fatal("Failed to build public key filename: %s", umo_result_totext(result));
  umo_buffer_init(&fb, priv_fname, sizeof(priv_fname));
  result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, dir, &fb);
  if (result != UMO_R_SUCCESS)
    fatal("Failed to build private key filename: %s", umo_result_totext(result));

  // Only a private file that reads back as an external key may be replaced.
  if (umo_file_exists(priv_fname) != UMO_R_FILENOTFOUND) {
    // Any answer other than "not found" leads here, so a failed existence test counts as an
    // existing file. The lookup uses the new key's own name, tag and algorithm.
    result = dst_key_fromfile(dst_key_name(key), dst_key_id(key), dst_key_alg(key),
                              DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir, mctx, &tmp);
    // All three conditions are needed: a file that cannot be read proves nothing, and a key marked
    // external that still carries private material must not be lost. The result is kept in a
    // variable so that tmp can be freed before the decision.
    bool external = result == UMO_R_SUCCESS && dst_key_isexternal(tmp) && !dst_key_isprivate(tmp);
    if (tmp != nullptr) dst_key_free(&tmp);
    if (!external) fatal("Private key already exists in %s", priv_fname);
  }

  // Must come before the write, since this mark is what lets a later run recognise the pair as
  // external and replace it, for example to change its dates.
  dst_key_setexternal(key, true);
  if (setpub) dst_key_settime(key, DST_TIME_PUBLISH, pub);
  if (setdel) dst_key_settime(key, DST_TIME_DELETE, del);
  if (setttl) dst_key_setttl(key, ttl);

  result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir);
  if (result != UMO_R_SUCCESS) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("Failed to write key %s: %s", keystr, umo_result_totext(result));
  }
  printf("%s\n", pub_fname);
  printf("%s\n", priv_fname);
  dst_key_free(&key);
}

// -P and -D: a date, or "none" (any case) for no date, as the usage says.
void timeopt(char letter, const char *arg, umo_stdtime_t now, umo_stdtime_t *when, bool *set,
             bool *given) {
  // Tracked apart from *set because "none" leaves *set false; "-P none -P now" is therefore
  // refused as a repeat too.
  if (*given) fatal("-%c specified more than once", letter);
  *given = true;
  if (strcasecmp(arg, "none") == 0) return;
  *when = strtotime(arg, now, now);
  *set = true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *filename = nullptr;
  char *dir = nullptr;
  bool givenpub = false, givendel = false;
  umo_entropy_t *ectx = nullptr;
  umo_log_t *log = nullptr;
  dns_rdataset_t rdataset;
  dns_rdata_t rdata;
  umo_result_t result;
  int ch;

  umo_stdtime_t now;
  umo_stdtime_get(&now);
  dns_rdata_init(&rdata);
  if (argc == 1) usage();

  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) fatal("out of memory");
  dns_result_register();
  dst_result_register();
  umo_commandline_errprint = UMO_FALSE;

  // With now as both current time and base, "-P +1d" and "-P now+1d" both give now + 86400.
  while ((ch = umo_commandline_parse(argc, argv, "D:f:hK:L:P:v:")) != -1) {
    const char *arg = umo_commandline_argument;
    switch (ch) {
      case 'D': timeopt('D', arg, now, &del, &setdel, &givendel); break;
      case 'P': timeopt('P', arg, now, &pub, &setpub, &givenpub); break;
      case 'f': filename = arg; break;
      case 'K':
        dir = const_cast<char *>(arg);
        if (*dir == '\0') fatal("directory must be non-empty string");
        break;
      case 'L':
        // "none" stores an explicit TTL of 0, and setttl still becomes true, whereas "none" for -P
        // or -D sets nothing. The match is case-sensitive here; "1h" gives 3600.
        ttl = strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
        setttl = true;
        break;
      case 'v': {
        char *end;
        errno = 0;
        // Base 0 accepts C notation, so "0x10" is 16 and "010" is 8. The range test matters where
        // long is wider than int, as the value is narrowed below.
        long v = strtol(arg, &end, 0);
        if (*arg == '\0' || *end != '\0' || errno != 0 || v > INT_MAX || v < INT_MIN)
          fatal("-v must be followed by a number");
        verbose = int(v);
        break;
      }
      case '?':
        if (umo_commandline_option != '?')
          fprintf(stderr, "%s: invalid argument -%c\n", program, umo_commandline_option);
        usage();
      case 'h': usage();
      default:
        fprintf(stderr, "%s: unhandled option -%c\n", program, ch);
        exit(1);
    }
  }

  rdclass = strtoclass(nullptr);

  // The operand is required without -f and optional with it; more than one is refused in both
  // cases.
  if (argc < umo_commandline_index + 1 && filename == nullptr)
    fatal("the key file name was not specified");
  if (argc > umo_commandline_index + 1) fatal("extraneous arguments");

  // The order matters: the hash and the key library both take the entropy context, so it is
  // created first and released after them at the end.
  setup_entropy(mctx, nullptr, &ectx);
  if (umo_hash_create(mctx, ectx, 255) != UMO_R_SUCCESS) fatal("could not initialize hash");
  result = dst_lib_init(mctx, ectx, UMO_ENTROPY_BLOCKING | UMO_ENTROPY_GOODONLY);
  if (result != UMO_R_SUCCESS) fatal("could not initialize dst: %s", umo_result_totext(result));
  umo_entropy_stopcallbacksources(ectx);
  setup_logging(verbose, mctx, &log);

  dns_rdataset_init(&rdataset);
  unsigned char keybuf[DST_KEY_MAXSIZE];

  if (filename != nullptr) {
    // Without a key name the file name itself is read as the zone name, so "-f example.com" loads
    // the keys of example.com from the file of that name.
    if (argc < umo_commandline_index + 1)
      initname(filename);
    else
      initname(argv[umo_commandline_index]);
    result = loadset(filename, &rdataset);
    if (result != UMO_R_SUCCESS)
      fatal("could not load DNSKEY set: %s\n", umo_result_totext(result));
    // Keys are written one at a time and emit stops the program on failure. If the second of three
    // is refused, the first pair stays on disk and the third is not written.
    for (result = dns_rdataset_first(&rdataset); result == UMO_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
      dns_rdata_init(&rdata);
      dns_rdataset_current(&rdataset, &rdata);
      emit(dir, &rdata);
    }
  } else {
    loadkey(argv[umo_commandline_index], keybuf, sizeof(keybuf), &rdata);
    emit(dir, &rdata);
  }

  // On the key file route the set was initialised but never loaded, hence the test.
  if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
  cleanup_logging(&log);
  dst_lib_destroy();
  umo_hash_destroy();
  cleanup_entropy(&ectx);
  if (verbose > 10) umo_mem_stats(mctx, stdout);
  umo_mem_destroy(&mctx);

  // Output is buffered, so a full disk may show up only at the flush. The key files are already
  // written by then; status 1 tells a calling script that the printed names may be incomplete.
  fflush(stdout);
  if (ferror(stdout)) {
    fprintf(stderr, "write error\n");
    return 1;
  }
  return 0;
}
