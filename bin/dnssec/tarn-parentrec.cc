// tarn-parentrec: prints the DS records (or, with a lookaside zone, the DLV
// records) that a parent zone needs for a child's DNSSEC keys, as master-file
// lines. The keys come from one key file, from a "keyset-" file or from the
// apex DNSKEY set of a zone file; from a zone file only key-signing keys are
// used unless -A is given.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <umo/buffer.h>
#include <umo/commandline.h>
#include <umo/entropy.h>
#include <umo/hash.h>
#include <umo/mem.h>
#include <umo/region.h>
#include <umo/result.h>
#include <umo/string.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>

#include "dnssec/dnssectool.h"

// Turns DNSKEY records into DS or DLV lines on standard output. Option values land in locals of
// main and in the file-wide name, rdclass and ttl, which the loaders and printers then share. Keys
// arrive either as a set, through loadset or loadkeyset, or as one record, through loadkey. Each
// record then goes through emitboth to emit, which builds a digest and prints one line. The owner
// name has to be set before a key is printed: initname sets it for the set loaders, while loadkey
// sets it as part of reading the key file.
const char *program = "tarn-parentrec";
int verbose = 0;

namespace {

// Storage behind name. Both ways of setting the owner, initname and loadkey, are handed its
// address, and the rest of the code reads the owner through the pointer name.
dns_fixedname_t fixed;
dns_name_t *name = nullptr;
umo_mem_t *mctx = nullptr;
// Starts as the class from -c, but loadkey passes its address on, so after reading a key file it
// need not be the -c value any more.
dns_rdataclass_t rdclass;
// 0 stands for no TTL: emit then leaves the field out, so -T 0 prints the same lines as no -T at
// all.
uint32_t ttl = 0;

[[noreturn]] void usage(void) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "    %s options [-K dir] keyfile\n\n", program);
  fprintf(stderr, "    %s options [-K dir] [-c class] -s dnsname\n\n", program);
  fprintf(stderr, "    %s options -f zonefile (as zone name)\n\n", program);
  fprintf(stderr, "    %s options -f zonefile zonename\n\n", program);
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "Options:\n");
  fprintf(stderr, "    -v <verbose level>\n");
  fprintf(stderr, "    -K <directory>: directory in which to find key file or keyset file\n");
  fprintf(stderr, "    -a algorithm: digest algorithm (SHA-1, SHA-256, GOST or SHA-384)\n");
  fprintf(stderr, "    -1: use SHA-1\n");
  fprintf(stderr, "    -2: use SHA-256\n");
  fprintf(stderr, "    -l: add lookaside zone and print DLV records\n");
  fprintf(stderr, "    -s: read keyset from keyset-<dnsname> file\n");
  fprintf(stderr, "    -c class: rdata class for DS set (default: IN)\n");
  fprintf(stderr, "    -T TTL\n");
  fprintf(stderr, "    -f file: read keyset from zone file\n");
  fprintf(stderr, "    -A: when used with -f, include all keys in DS set, not just KSKs\n");
  fprintf(stderr, "Output: DS or DLV RRs\n");
  exit(-1);
}

void initname(const char *setname) { name = name_fromtext_fatal(&fixed, setname); }

// Loads the DNSKEY set of the owner. A "keyset-" file is a side file, not a
// zone: options then turns the zone checks (an apex SOA) off.
umo_result_t loadset(const char *filename, unsigned int options, dns_rdataset_t *rdataset) {
  return load_dnskeyset(mctx, name, rdclass, filename, options, rdataset);
}

// Builds the path as dirname, a slash, "keyset-" and the owner name in a fixed buffer and loads
// that file. A null dirname gives a path relative to the current directory. Each append is
// preceded by a check of the room left, and a path that does not fit returns UMO_R_NOSPACE.
// initname must have run before.
umo_result_t loadkeyset(const char *dirname, dns_rdataset_t *rdataset) {
  char filename[1025];
  umo_buffer_t buf;
  umo_buffer_init(&buf, filename, sizeof(filename));
  if (dirname != nullptr) {
    size_t len = strlen(dirname);
    if (umo_buffer_availablelength(&buf) < len) return UMO_R_NOSPACE;
    umo_buffer_putmem(&buf, reinterpret_cast<const unsigned char *>(dirname), unsigned(len));
    // "keys" and "keys/" both lead to "keys/keyset-...". An empty dirname gets no slash, since
    // that would turn a relative path into one at the root directory.
    if (len > 0 && dirname[len - 1] != '/') {
      if (umo_buffer_availablelength(&buf) < 1) return UMO_R_NOSPACE;
      umo_buffer_putuint8(&buf, '/');
    }
  }
  if (umo_buffer_availablelength(&buf) < 7) return UMO_R_NOSPACE;
  umo_buffer_putmem(&buf, reinterpret_cast<const unsigned char *>("keyset-"), 7);
  umo_result_t result = dns_name_tofilenametext(name, false, &buf);
  check_result(result, "dns_name_tofilenametext()");
  // The buffer holds counted bytes, so one byte must still be free for the zero that makes
  // filename a C string.
  if (umo_buffer_availablelength(&buf) == 0) return UMO_R_NOSPACE;
  umo_buffer_putuint8(&buf, 0);
  return loadset(filename, DNS_MASTER_HINT, rdataset);
}

// Unlike the set loaders this also learns the owner and the class from the key file: it passes the
// addresses of name and rdclass, so no initname call is needed before it.
void loadkey(const char *filename, const char *dirname, unsigned char *keybuf,
             unsigned int keybuflen, dns_rdata_t *rdata) {
  load_dnskey_file(mctx, filename, dirname, keybuf, keybuflen, rdata, &fixed, &name, &rdclass);
}

// Prints the key in readable form to standard error. A key that cannot be parsed is passed over
// silently, because this is extra output and emit does its own checking.
void logkey(dns_rdata_t *rdata) {
  dst_key_t *key = nullptr;
  umo_buffer_t buf;
  umo_region_t r;
  dns_rdata_toregion(rdata, &r);
  umo_buffer_init(&buf, r.base, r.length);
  // The buffer is laid over bytes that are already there. Without this step it would count as
  // empty and the parser would find nothing to read.
  umo_buffer_add(&buf, r.length);
  if (dst_key_fromdns(name, rdclass, &buf, mctx, &key) != UMO_R_SUCCESS) return;
  char keystr[DST_KEY_FORMATSIZE];
  dst_key_format(key, keystr, sizeof(keystr));
  fprintf(stderr, "%s: %s\n", program, keystr);
  dst_key_free(&key);
}

// Prints the record for one key and one digest type, or nothing for a key without the KSK flag
// when showall is off. Owner, data and class are rendered into separate stack buffers first, and
// each failure is fatal before the first printf, so a partial line is not printed.
void emit(unsigned int dtype, bool showall, const char *lookaside, dns_rdata_t *rdata) {
  dns_rdata_dnskey_t dnskey;
  if (dns_rdata_tostruct(rdata, &dnskey, nullptr) != UMO_R_SUCCESS) fatal("can't convert DNSKEY");
  if ((dnskey.flags & DNS_KEYFLAG_KSK) == 0 && !showall) return;

  unsigned char dsbuf[DNS_DS_BUFFERSIZE];
  dns_rdata_t ds;
  dns_rdata_init(&ds);
  if (dns_ds_buildrdata(name, rdata, dtype, dsbuf, &ds) != UMO_R_SUCCESS)
    fatal("can't build record");

  char namestr[DNS_NAME_FORMATSIZE];
  umo_buffer_t namebuf;
  umo_buffer_init(&namebuf, namestr, 255);
  if (dns_name_totext(name, false, &namebuf) != UMO_R_SUCCESS) fatal("can't print name");
  // The origin is appended directly to the owner, whose final dot acts as the separator: owner
  // "child.example." with origin "dlv.test" gives "child.example.dlv.test.".
  if (lookaside != nullptr) {
    size_t len = strlen(lookaside);
    bool dot = len > 0 && lookaside[len - 1] == '.';
    // The missing final dot needs a byte too: "dlv.test" has 8 characters but needs 9 free bytes,
    // the same as "dlv.test." with its dot.
    if (umo_buffer_availablelength(&namebuf) < len + (dot ? 0 : 1))
      fatal("DLV origin '%s' is too long", lookaside);
    umo_buffer_putmem(&namebuf, reinterpret_cast<const unsigned char *>(lookaside),
                      unsigned(len));
    if (!dot) umo_buffer_putuint8(&namebuf, '.');
  }

  char text[2048];
  umo_buffer_t textbuf;
  umo_buffer_init(&textbuf, text, sizeof(text));
  if (dns_rdata_tofmttext(&ds, nullptr, 0, 0, 0, "", &textbuf) != UMO_R_SUCCESS)
    fatal("can't print rdata");

  char classtext[10];
  umo_buffer_t classbuf;
  umo_buffer_init(&classbuf, classtext, sizeof(classtext));
  if (dns_rdataclass_totext(rdclass, &classbuf) != UMO_R_SUCCESS) fatal("can't print class");

  // The buffers are not zero-terminated, so every text from a buffer is printed with its used
  // length as the precision.
  printf("%.*s ", int(namebuf.used), namestr);
  if (ttl != 0) printf("%u ", ttl);
  printf("%.*s %s %.*s\n", int(classbuf.used), classtext, lookaside == nullptr ? "DS" : "DLV",
         int(textbuf.used), text);
}

// Without -1, -2 or -a a key yields two lines, SHA-1 first and then SHA-256, and dtype is ignored.
// With one of these options it yields one line of type dtype.
void emitboth(bool both, unsigned int dtype, bool showall, const char *lookaside,
              dns_rdata_t *rdata) {
  if (both) {
    emit(DNS_DSDIGEST_SHA1, showall, lookaside, rdata);
    emit(DNS_DSDIGEST_SHA256, showall, lookaside, rdata);
  } else {
    emit(dtype, showall, lookaside, rdata);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *algname = nullptr, *classname = nullptr, *filename = nullptr;
  char *dir = nullptr;
  const char *lookaside = nullptr;
  unsigned int dtype = DNS_DSDIGEST_SHA1;
  bool both = true, showall = false, usekeyset = false;
  umo_entropy_t *ectx = nullptr;
  umo_log_t *log = nullptr;
  dns_rdataset_t rdataset;
  dns_rdata_t rdata;
  umo_result_t result;
  int ch;

  dns_rdata_init(&rdata);
  if (argc == 1) usage();

  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) fatal("out of memory");
  dns_result_register();
  dst_result_register();
  // Turns off the parser's own messages, because the '?' case below prints one in this program's
  // format.
  umo_commandline_errprint = UMO_FALSE;

  while ((ch = umo_commandline_parse(argc, argv, "12Aa:c:d:Ff:K:l:sT:v:h")) != -1) {
    const char *arg = umo_commandline_argument;
    switch (ch) {
      // Of -1 and -2 the later one wins. -a beats both wherever it stands, since its name is
      // resolved after the loop.
      case '1':
        dtype = DNS_DSDIGEST_SHA1;
        both = false;
        break;
      case '2':
        dtype = DNS_DSDIGEST_SHA256;
        both = false;
        break;
      case 'A': showall = true; break;
      case 'a': algname = arg; break;
      case 'c': classname = arg; break;
      case 'd':
        fprintf(stderr, "%s: the -d option is deprecated; use -K\n", program);
        [[fallthrough]];
      case 'K':
        dir = const_cast<char *>(arg);
        if (*dir == '\0') fatal("directory must be non-empty string");
        break;
      case 'f': filename = arg; break;
      case 'l':
        lookaside = arg;
        if (*lookaside == '\0') fatal("lookaside must be a non-empty string");
        break;
      case 's': usekeyset = true; break;
      case 'T': {
        // A plain decimal TTL: a typo must not become a silent 0.
        if (umo_parse_uint32(&ttl, arg, 10) != UMO_R_SUCCESS) fatal("TTL must be numeric");
        break;
      }
      case 'v': {
        char *end;
        errno = 0;
        long v = strtol(arg, &end, 0);
        // The test for an empty argument is needed because strtol accepts no digits there and
        // leaves end at the terminating zero, which looks like a complete number. Base 0 also
        // takes prefixes: 0x10 is 16.
        if (*arg == '\0' || *end != '\0' || errno != 0 || v > INT_MAX || v < INT_MIN)
          fatal("-v must be followed by a number");
        verbose = int(v);
        break;
      }
      case 'F':
      case '?':
        if (ch == 'F' || umo_commandline_option != '?')
          fprintf(stderr, "%s: invalid argument -%c\n", program,
                  ch == 'F' ? 'F' : umo_commandline_option);
        usage();
      case 'h': usage();
      default:
        fprintf(stderr, "%s: unhandled option -%c\n", program, ch);
        exit(1);
    }
  }

  if (algname != nullptr) {
    if (strcasecmp(algname, "SHA1") == 0 || strcasecmp(algname, "SHA-1") == 0)
      dtype = DNS_DSDIGEST_SHA1;
    else if (strcasecmp(algname, "SHA256") == 0 || strcasecmp(algname, "SHA-256") == 0)
      dtype = DNS_DSDIGEST_SHA256;
    else if (strcasecmp(algname, "GOST") == 0)
      dtype = DNS_DSDIGEST_GOST;
    else if (strcasecmp(algname, "SHA384") == 0 || strcasecmp(algname, "SHA-384") == 0)
      dtype = DNS_DSDIGEST_SHA384;
    else
      fatal("unknown algorithm %s", algname);
    both = false;
  }

  rdclass = strtoclass(classname);
  if (usekeyset && filename != nullptr) fatal("cannot use both -s and -f");
  // The KSK filter in emit is meant for zone files. A key file that holds a single ZSK would
  // otherwise print nothing.
  if (filename == nullptr) showall = true;

  if (argc < umo_commandline_index + 1 && filename == nullptr)
    fatal("the key file name was not specified");
  if (argc > umo_commandline_index + 1) fatal("extraneous arguments");

  setup_entropy(mctx, nullptr, &ectx);
  if (umo_hash_create(mctx, ectx, 255) != UMO_R_SUCCESS) fatal("could not initialize hash");
  result = dst_lib_init(mctx, ectx, UMO_ENTROPY_BLOCKING | UMO_ENTROPY_GOODONLY);
  if (result != UMO_R_SUCCESS) fatal("could not initialize dst: %s", umo_result_totext(result));
  umo_entropy_stopcallbacksources(ectx);
  setup_logging(verbose, mctx, &log);

  dns_rdataset_init(&rdataset);
  unsigned char keybuf[DST_KEY_MAXSIZE];

  if (usekeyset || filename != nullptr) {
    // With -f and no further argument the zone file's name doubles as the zone name.
    if (argc < umo_commandline_index + 1 && filename != nullptr)
      initname(filename);
    else
      initname(argv[umo_commandline_index]);
    if (usekeyset)
      result = loadkeyset(dir, &rdataset);
    else
      result = loadset(filename, 0, &rdataset);
    if (result != UMO_R_SUCCESS)
      fatal("could not load DNSKEY set: %s\n", umo_result_totext(result));

    for (result = dns_rdataset_first(&rdataset); result == UMO_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
      // rdata is reused in every turn, so it is reset before the next record is bound to it.
      dns_rdata_init(&rdata);
      dns_rdataset_current(&rdataset, &rdata);
      if (verbose > 2) logkey(&rdata);
      emitboth(both, dtype, showall, lookaside, &rdata);
    }
  } else {
    loadkey(argv[umo_commandline_index], dir, keybuf, sizeof(keybuf), &rdata);
    emitboth(both, dtype, showall, lookaside, &rdata);
  }

  // The key file branch leaves rdataset unassociated, hence the test.
  if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
  cleanup_logging(&log);
  dst_lib_destroy();
  umo_hash_destroy();
  cleanup_entropy(&ectx);
  if (verbose > 10) umo_mem_stats(mctx, stdout);
  umo_mem_destroy(&mctx);

  // Flushing first makes a write error, such as a full disk, show up in ferror. Otherwise it would
  // come up only at exit, after success had been returned.
  fflush(stdout);
  if (ferror(stdout)) {
    fprintf(stderr, "write error\n");
    return 1;
  }
  return 0;
}
