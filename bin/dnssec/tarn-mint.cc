// tarn-mint: makes one key pair and writes it as "K<name>+<alg>+<id>.key" and
// ".private": DNSSEC zone keys, KEY-record keys for SIG(0), Diffie-Hellman keys
// for TKEY and HMAC secrets for TSIG, with the key's timing metadata. With -S it
// makes the successor of an existing key for a rollover.
//
// A new key whose tag equals, or after a revocation could equal, the tag of a
// key of the same owner and algorithm already in the output directory is
// thrown away and generated again, so a later revocation can never make two
// keys indistinguishable. Nothing is written until the final key is known.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <umo/buffer.h>
#include <umo/commandline.h>
#include <umo/entropy.h>
#include <umo/error.h>
#include <umo/mem.h>
#include <umo/region.h>
#include <umo/result.h>
#include <umo/stdtime.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>

#include "dnssec/dnssectool.h"

// The main function reads the command line twice, first for memory debugging and then for
// everything else, and settles name, algorithm, size, flags and dates along one of two branches:
// from the options, or from the predecessor key given with -S. Both branches feed the same checks
// on size, flags and conflicting options, which end the program through fatal before a key is
// made. A loop then generates a key, stamps its dates and tests it for a tag collision, and the
// key that passes is written to disk and its file name printed. The HMAC table and the small
// algorithm predicates above main supply the limits and class tests that both branches share.
const char *program = "tarn-mint";
int verbose = 0;

namespace {

// A deterministic random source cannot make the loop spin forever: the
// library always draws from the kernel, but the retries are capped anyway.
constexpr int kMaxCollisionRetries = 100;

// One row holds the limits for one HMAC algorithm, in bits. For HMAC-SHA256, -b may be 1 to 256,
// and -d may be 0 or a multiple of 8 from 128 to 256.
struct hmac_alg {
  const char *name;
  unsigned int alg;
  int maxbits;     // key size 1 .. maxbits
  int mindigest;   // digest bits 0 or mindigest .. maxbits
  // Kept apart from maxbits because the two can differ: HMAC-MD5 takes keys of up to 512 bits but
  // digests of at most 128.
  int maxdigest;
};

// Serves name lookup for -a, name formatting for messages and the range checks. A row added here
// is picked up by all three without further code.
const hmac_alg hmacs[] = {
    {"HMAC-MD5", DST_ALG_HMACMD5, 512, 80, 128},
    {"HMAC-SHA1", DST_ALG_HMACSHA1, 160, 80, 160},
    {"HMAC-SHA224", DST_ALG_HMACSHA224, 224, 112, 224},
    {"HMAC-SHA256", DST_ALG_HMACSHA256, 256, 128, 256},
    {"HMAC-SHA384", DST_ALG_HMACSHA384, 384, 192, 384},
    {"HMAC-SHA512", DST_ALG_HMACSHA512, 512, 256, 512},
};

// Returns a pointer into the static table, so there is nothing to free. Callers also use a null
// result as the test for "not an HMAC algorithm".
const hmac_alg *find_hmac(unsigned int alg) {
  for (const hmac_alg &h : hmacs)
    if (h.alg == alg) return &h;
  return nullptr;
}

// Never returns, which the option switch relies on: the case that calls it has no break. The
// status of -1 is seen by a Unix shell as 255, for -h as well.
[[noreturn]] void usage(void) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "    %s [options] name\n\n", program);
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "    name: owner of the key\n");
  fprintf(stderr, "Options:\n");
  fprintf(stderr, "    -K <directory>: write keys into directory\n");
  fprintf(stderr, "    -a <algorithm>:\n");
  fprintf(stderr, "        RSA | RSAMD5 | DSA | RSASHA1 | NSEC3RSASHA1 | NSEC3DSA |\n");
  fprintf(stderr, "        RSASHA256 | RSASHA512 | ECCGOST |\n");
  fprintf(stderr, "        ECDSAP256SHA256 | ECDSAP384SHA384 |\n");
  fprintf(stderr, "        DH | HMAC-MD5 | HMAC-SHA1 | HMAC-SHA224 | HMAC-SHA256 | \n");
  fprintf(stderr, "        HMAC-SHA384 | HMAC-SHA512\n");
  fprintf(stderr, "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n");
  fprintf(stderr, "    -3: use NSEC3-capable algorithm\n");
  fprintf(stderr, "    -b <key size in bits>:\n");
  fprintf(stderr, "        RSAMD5:\t[512..%d]\n", DNS_KEY_RSAMAXBITS);
  fprintf(stderr, "        RSASHA1:\t[512..%d]\n", DNS_KEY_RSAMAXBITS);
  fprintf(stderr, "        NSEC3RSASHA1:\t[512..%d]\n", DNS_KEY_RSAMAXBITS);
  fprintf(stderr, "        RSASHA256:\t[512..%d]\n", DNS_KEY_RSAMAXBITS);
  fprintf(stderr, "        RSASHA512:\t[1024..%d]\n", DNS_KEY_RSAMAXBITS);
  fprintf(stderr, "        DH:\t\t[128..4096]\n");
  fprintf(stderr, "        DSA:\t\t[512..1024] and divisible by 64\n");
  fprintf(stderr, "        NSEC3DSA:\t[512..1024] and divisible by 64\n");
  fprintf(stderr, "        ECCGOST:\tignored\n");
  fprintf(stderr, "        ECDSAP256SHA256:\tignored\n");
  fprintf(stderr, "        ECDSAP384SHA384:\tignored\n");
  fprintf(stderr, "        HMAC-MD5:\t[1..512]\n");
  fprintf(stderr, "        HMAC-SHA1:\t[1..160]\n");
  fprintf(stderr, "        HMAC-SHA224:\t[1..224]\n");
  fprintf(stderr, "        HMAC-SHA256:\t[1..256]\n");
  fprintf(stderr, "        HMAC-SHA384:\t[1..384]\n");
  fprintf(stderr, "        HMAC-SHA512:\t[1..512]\n");
  fprintf(stderr, "        (if using the default algorithm, key size\n"
                  "        defaults to 2048 for KSK, or 1024 for all others)\n");
  fprintf(stderr, "    -n <nametype>: ZONE | HOST | ENTITY | USER | OTHER\n");
  fprintf(stderr, "        (DNSKEY generation defaults to ZONE)\n");
  fprintf(stderr, "    -c <class>: (default: IN)\n");
  fprintf(stderr, "    -d <digest bits> (0 => max, default)\n");
  fprintf(stderr, "    -E <engine name>\n");
  fprintf(stderr, "    -f <keyflag>: KSK | REVOKE\n");
  fprintf(stderr, "    -g <generator>: use specified generator (DH only)\n");
  fprintf(stderr, "    -L <ttl>: default key TTL\n");
  fprintf(stderr, "    -p <protocol>: (default: 3 [dnssec])\n");
  fprintf(stderr, "    -r <randomdev>: a file containing random data\n");
  fprintf(stderr, "    -s <strength>: strength value this key signs DNS records with (default: 0)\n");
  fprintf(stderr, "    -T <rrtype>: DNSKEY | KEY (default: DNSKEY; use KEY for SIG(0))\n");
  fprintf(stderr, "    -t <type>: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n");
  fprintf(stderr, "    -h: print usage and exit\n");
  fprintf(stderr, "    -m <memory debugging mode>:\n");
  fprintf(stderr, "       usage | trace | record | size | mctx\n");
  fprintf(stderr, "    -v <level>: set verbosity level (0 - 10)\n");
  fprintf(stderr, "Timing options:\n");
  fprintf(stderr, "    -P date/[+-]offset/none: set key publication date (default: now)\n");
  fprintf(stderr, "    -A date/[+-]offset/none: set key activation date (default: now)\n");
  fprintf(stderr, "    -R date/[+-]offset/none: set key revocation date\n");
  fprintf(stderr, "    -I date/[+-]offset/none: set key inactivation date\n");
  fprintf(stderr, "    -D date/[+-]offset/none: set key deletion date\n");
  fprintf(stderr, "    -G: generate key only; do not set -P or -A\n");
  fprintf(stderr, "    -C: generate a backward-compatible key, omitting all dates\n");
  fprintf(stderr, "    -S <key>: generate a successor to an existing key\n");
  fprintf(stderr, "    -i <interval>: prepublication interval for successor key (default: 30 days)\n");
  fprintf(stderr, "Output:\n");
  fprintf(stderr, "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n");
  exit(-1);
}

// Callback handed to dst_key_generate2, which calls it with a stage number while it searches for a
// key. Stages 0, 1 and 3 have their own mark, and other values print an asterisk.
void progress(int p) {
  char c = '*';
  switch (p) {
    case 0: c = '.'; break;
    case 1: c = '+'; break;
    case 3: c = ' '; break;
    default: break;
  }
  putc(c, stderr);
  // Shows the mark at once even if stderr has been given a buffer.
  fflush(stderr);
}

// A decimal number that makes up the whole text; false otherwise.
bool whole_decimal(const char *text, long *value) {
  char *end;
  // strtol reports overflow through errno and does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  long v = strtol(text, &end, 10);
  // Rejects empty text, trailing characters such as "12x", and values that would not survive the
  // callers' cast to int. A sign is accepted, so "-5" passes here and callers must check their own
  // lower bound. On failure *value is left untouched.
  if (*text == '\0' || *end != '\0' || errno != 0 || v > INT_MAX || v < INT_MIN) return false;
  *value = v;
  return true;
}

// The algorithm's name for messages.
void alg_format(unsigned int alg, char *buf, unsigned int size) {
  // HMAC names come from the local table and the rest from the DNS library. Either way the output
  // is bounded by size.
  const hmac_alg *h = find_hmac(alg);
  if (h != nullptr)
    snprintf(buf, size, "%s", h->name);
  else
    dns_secalg_format(dns_secalg_t(alg), buf, size);
}

// Used to decide whether to show progress marks. The size limits are in the switch in main, so a
// new RSA algorithm has to be added in both places.
bool is_rsa(unsigned int alg) {
  return alg == DST_ALG_RSAMD5 || alg == DST_ALG_RSASHA1 || alg == DST_ALG_NSEC3RSASHA1 ||
         alg == DST_ALG_RSASHA256 || alg == DST_ALG_RSASHA512;
}

// These algorithms have a fixed key size, so main accepts them without -b and passes size 0.
bool is_curve(unsigned int alg) {
  return alg == DST_ALG_ECCGOST || alg == DST_ALG_ECDSA256 || alg == DST_ALG_ECDSA384 ||
         alg == DST_ALG_ED25519 || alg == DST_ALG_ED448;
}

// Consulted when -3 is combined with an explicit -a. Without -a, main picks NSEC3RSASHA1 itself
// and skips this test.
bool nsec3_capable(unsigned int alg) {
  return alg == DST_ALG_NSEC3DSA || alg == DST_ALG_NSEC3RSASHA1 || alg == DST_ALG_RSASHA256 ||
         alg == DST_ALG_RSASHA512 || is_curve(alg);
}

}  // namespace

int main(int argc, char **argv) {
  const char *algname = nullptr, *nametype = nullptr, *type = nullptr;
  const char *classname = nullptr, *engine = nullptr, *predecessor = nullptr;
  char *directory = nullptr;
  // The value -1 means "not given" for size and protocol. Zero cannot serve, because -b 0 and -p 0
  // are accepted input.
  int size = -1, dbits = 0, generator = 0, protocol = -1, signatory = 0;
  uint32_t kskflag = 0, revflag = 0, flags = 0;
  int options = DST_TYPE_PRIVATE | DST_TYPE_PUBLIC;
  dns_ttl_t ttl = 0;
  bool setttl = false;
  umo_stdtime_t publish = 0, activate = 0, revoke = 0, inactive = 0, deltime = 0;
  // Each date has a set flag and an unset flag. With both false the user said nothing and a
  // default may apply, while unset means the date was explicitly declined and must stay absent.
  bool setpub = false, setact = false, setrev = false, setinact = false, setdel = false;
  bool unsetpub = false, unsetact = false, unsetrev = false, unsetinact = false,
       unsetdel = false;
  // Stays -1 until a branch picks its default: 0 for a fresh key, 30 days for a successor.
  int64_t prepub = -1;
  bool genonly = false, oldstyle = false, quiet = false, use_nsec3 = false;
  bool null_key = false, show_progress = false, use_default = false;
  unsigned int alg = 0;
  umo_mem_t *mctx = nullptr;
  umo_entropy_t *ectx = nullptr;
  umo_log_t *log = nullptr;
  dst_key_t *key = nullptr, *prevkey = nullptr;
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_init(&fname);
  char namestr[DNS_NAME_FORMATSIZE];
  char algstr[DNS_SECALG_FORMATSIZE];
  char keystr[DST_KEY_FORMATSIZE];
  char filename[1024];
  umo_buffer_t buf;
  umo_result_t ret;
  int ch;
  // The letter F is listed without a meaning of its own; the switch below reports it as an invalid
  // argument.
  static const char optstring[] = "3A:a:b:Cc:D:d:E:eFf:Gg:hI:i:K:kL:m:n:P:p:qR:r:S:s:T:t:v:";

  if (argc == 1) usage();

  dns_result_register();
  dst_result_register();
  // Silences the parser's own messages. The second pass prints its own, and a bad option would
  // otherwise be reported in both passes.
  umo_commandline_errprint = UMO_FALSE;

  // Memory debugging has to be in place before the first memory context.
  while ((ch = umo_commandline_parse(argc, argv, optstring)) != -1) {
    // Other options, including invalid ones, are ignored in this pass and dealt with in the
    // second.
    if (ch != 'm') continue;
    // The comparisons are independent and the bits accumulate, so repeating -m with different
    // modes enables them together. An unknown mode changes nothing.
    const char *mode = umo_commandline_argument;
    if (strcasecmp(mode, "record") == 0) umo_mem_debugging |= UMO_MEM_DEBUGRECORD;
    if (strcasecmp(mode, "trace") == 0) umo_mem_debugging |= UMO_MEM_DEBUGTRACE;
    if (strcasecmp(mode, "usage") == 0) umo_mem_debugging |= UMO_MEM_DEBUGUSAGE;
    if (strcasecmp(mode, "size") == 0) umo_mem_debugging |= UMO_MEM_DEBUGSIZE;
    if (strcasecmp(mode, "mctx") == 0) umo_mem_debugging |= UMO_MEM_DEBUGCTX;
  }
  // Makes the next parse start again from the first argument. Without it the second loop would
  // find nothing left to read.
  umo_commandline_reset = UMO_TRUE;

  RUNTIME_CHECK(umo_mem_create(0, 0, &mctx) == UMO_R_SUCCESS);
  umo_stdtime_t now;
  // Read once, so that default dates, offsets and the creation time of the key all refer to the
  // same moment.
  umo_stdtime_get(&now);

  while ((ch = umo_commandline_parse(argc, argv, optstring)) != -1) {
    const char *arg = umo_commandline_argument;
    long v;
    switch (ch) {
      case '3': use_nsec3 = true; break;
      case 'a': algname = arg; break;
      case 'b':
        if (!whole_decimal(arg, &v) || v < 0) fatal("-b requires a non-negative number");
        size = int(v);
        break;
      case 'C': oldstyle = true; break;
      case 'c': classname = arg; break;
      case 'd':
        if (!whole_decimal(arg, &v) || v < 0) fatal("-d requires a non-negative number");
        dbits = int(v);
        break;
      case 'E': engine = arg; break;
      case 'e':
        fprintf(stderr, "phased-out option -e (was 'use (RSA) large exponent)\n");
        break;
      case 'f': {
        // The first letter alone decides, in either case, so "KSK" and "k" are equal. The cast is
        // needed because toupper is undefined for negative char values. Empty text gives 0 and
        // ends in the error.
        int c = toupper((unsigned char)arg[0]);
        if (c == 'K')
          kskflag = DNS_KEYFLAG_KSK;
        else if (c == 'R')
          revflag = DNS_KEYFLAG_REVOKE;
        else
          fatal("unknown flag '%s'", arg);
        break;
      }
      case 'G': genonly = true; break;
      case 'g':
        if (!whole_decimal(arg, &v) || v <= 0) fatal("-g requires a positive number");
        generator = int(v);
        break;
      case 'K':
        directory = const_cast<char *>(arg);
        // Tested while parsing, so an unusable directory stops the run before time is spent on a
        // key.
        ret = try_dir(directory);
        if (ret != UMO_R_SUCCESS)
          fatal("cannot open directory %s: %s", directory, umo_result_totext(ret));
        break;
      case 'k':
        fatal("The -k option has been deprecated.\n"
              "To generate a key-signing key, use -f KSK.\n"
              "To generate a key with TYPE=KEY, use -T KEY.\n");
      case 'L':
        ttl = strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
        // Records that a TTL was given, because 0 is a legitimate value and could not be told
        // apart from the initial one.
        setttl = true;
        break;
      // Already handled by the first pass; listed so that it does not reach the default case.
      case 'm': break;
      case 'n': nametype = arg; break;
      case 'p':
        if (!whole_decimal(arg, &v) || v < 0 || v > 255)
          fatal("-p must be followed by a number [0..255]");
        protocol = int(v);
        break;
      case 'q': quiet = true; break;
      case 'r': setup_entropy(mctx, arg, &ectx); break;
      case 's':
        // The limit of 15 keeps the value within four bits, since it is later ORed into the low
        // end of the key flags.
        if (!whole_decimal(arg, &v) || v < 0 || v > 15)
          fatal("-s must be followed by a number [0..15]");
        signatory = int(v);
        break;
      case 'T':
        if (strcasecmp(arg, "KEY") == 0)
          options |= DST_TYPE_KEY;
        else if (strcasecmp(arg, "DNSKEY") != 0)
          fatal("unknown type '%s'", arg);
        break;
      case 't': type = arg; break;
      case 'v': {
        char *end;
        errno = 0;
        // Base 0 lets the level be written in hexadecimal or octal too, unlike the other numeric
        // options, which go through whole_decimal.
        long lv = strtol(arg, &end, 0);
        if (*arg == '\0' || *end != '\0' || errno != 0 || lv > INT_MAX || lv < INT_MIN)
          fatal("-v must be followed by a number");
        verbose = int(lv);
        break;
      }
      case 'P': datetime_opt('P', arg, now, &publish, &setpub, &unsetpub); break;
      case 'A': datetime_opt('A', arg, now, &activate, &setact, &unsetact); break;
      case 'R': datetime_opt('R', arg, now, &revoke, &setrev, &unsetrev); break;
      case 'I': datetime_opt('I', arg, now, &inactive, &setinact, &unsetinact); break;
      case 'D': datetime_opt('D', arg, now, &deltime, &setdel, &unsetdel); break;
      case 'S': predecessor = arg; break;
      case 'i': prepub = strtottl(arg); break;
      case 'F':
      case '?':
        // A literal -? reaches this case as well, and then the usage text appears without the
        // "invalid argument" line.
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

  // With standard input not a terminal the run is taken as non-interactive, and progress marks are
  // suppressed as if -q had been given.
  if (!isatty(0)) quiet = true;
  // Uses the default source when no -r was given. This has to come before dst_lib_init2, which
  // takes the entropy context.
  if (ectx == nullptr) setup_entropy(mctx, nullptr, &ectx);
  ret = dst_lib_init2(mctx, ectx, engine, UMO_ENTROPY_BLOCKING | UMO_ENTROPY_GOODONLY);
  if (ret != UMO_R_SUCCESS) fatal("could not initialize dst: %s", umo_result_totext(ret));
  setup_logging(verbose, mctx, &log);

  if (predecessor == nullptr) {
    // An interval of 0 switches off the date derivation further down, so a fresh key without -i
    // gets plain defaults.
    if (prepub == -1) prepub = 0;
    if (argc < umo_commandline_index + 1) fatal("the key name was not specified");
    if (argc > umo_commandline_index + 1) fatal("extraneous arguments");

    const char *keyname = argv[umo_commandline_index];
    umo_buffer_t src;
    umo_buffer_init(&src, const_cast<char *>(keyname), unsigned(strlen(keyname)));
    umo_buffer_add(&src, unsigned(strlen(keyname)));
    // The root name is the origin, so a name without a final dot is completed to an absolute one:
    // "example.com" becomes "example.com.".
    ret = dns_name_fromtext(name, &src, dns_rootname, 0, nullptr);
    if (ret != UMO_R_SUCCESS)
      fatal("invalid key name %s: %s", keyname, umo_result_totext(ret));

    if (algname == nullptr) {
      // Remembered because the default algorithm also brings a default size, whereas an explicit
      // -a needs -b unless the size is fixed.
      use_default = true;
      algname = use_nsec3 ? "NSEC3RSASHA1" : "RSASHA1";
      if (verbose > 0) fprintf(stderr, "no algorithm specified; defaulting to %s\n", algname);
    }
    if (strcasecmp(algname, "RSA") == 0) {
      fprintf(stderr, "The use of RSA (RSAMD5) is not recommended.\n"
                      "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n");
      exit(1);
    }
    bool found = false;
    for (const hmac_alg &h : hmacs) {
      if (strcasecmp(algname, h.name) == 0) {
        alg = h.alg;
        // HMAC secrets are stored as KEY records whatever -T says. This bit also makes the -t and
        // -s options count below.
        options |= DST_TYPE_KEY;
        found = true;
      }
    }
    if (!found) {
      umo_textregion_t r;
      r.base = const_cast<char *>(algname);
      r.length = unsigned(strlen(algname));
      dns_secalg_t secalg;
      if (dns_secalg_fromtext(&secalg, &r) != UMO_R_SUCCESS)
        fatal("unknown algorithm %s", algname);
      alg = secalg;
      // Diffie-Hellman keys are likewise forced to KEY records, as they cannot be zone keys.
      if (alg == DST_ALG_DH) options |= DST_TYPE_KEY;
    }
    if (use_nsec3 && !use_default && !nsec3_capable(alg))
      fatal("%s is incompatible with NSEC3; do not use the -3 option", algname);

    // The -t value applies to KEY records; for a DNSKEY it is not looked at.
    if (type != nullptr && (options & DST_TYPE_KEY) != 0) {
      if (strcasecmp(type, "NOAUTH") == 0) {
        flags |= DNS_KEYTYPE_NOAUTH;
      } else if (strcasecmp(type, "NOCONF") == 0) {
        flags |= DNS_KEYTYPE_NOCONF;
      } else if (strcasecmp(type, "NOAUTHCONF") == 0) {
        // Both bits together form the "no key" type that is tested after the size checks. The size
        // then defaults to 0, since a null key with a non-zero size is refused there.
        flags |= DNS_KEYTYPE_NOAUTH | DNS_KEYTYPE_NOCONF;
        if (size < 0) size = 0;
      } else if (strcasecmp(type, "AUTHCONF") != 0) {
        fatal("invalid type %s", type);
      }
    }

    if (size < 0) {
      if (use_default) {
        size = kskflag != 0 ? 2048 : 1024;
        if (verbose > 0) fprintf(stderr, "key size not specified; defaulting to %d\n", size);
      } else if (is_curve(alg)) {
        size = 0;
      } else {
        fatal("key size not specified (-b option)");
      }
    }

    // Dates derived from the pre-publication interval count as given. -G sets
    // no dates at all, so there is nothing to derive them from.
    if (!oldstyle && !genonly && prepub > 0) {
      // An explicit "none" counts as given, so a date the user declined is not filled in below.
      bool givenpub = setpub || unsetpub, givenact = setact || unsetact;
      if (setpub && setact && int64_t(activate) - prepub < int64_t(publish))
        fatal("Activation and publication dates are closer together than the\n"
              "\tprepublication interval.");
      // With neither date given the key is published now and becomes active one interval later.
      // For -i of 86400 seconds, activation is now + 86400.
      if (!givenpub && !givenact) {
        publish = now;
        // Checked in 64 bits before the narrowing cast; otherwise a large interval would wrap
        // round to a date in the past.
        if (int64_t(now) + prepub > int64_t(UINT32_MAX)) fatal("activation date is out of range");
        activate = umo_stdtime_t(int64_t(now) + prepub);
        setpub = setact = true;
      } else if (setpub && !givenact) {
        if (int64_t(publish) + prepub > int64_t(UINT32_MAX))
          fatal("activation date is out of range");
        activate = umo_stdtime_t(int64_t(publish) + prepub);
        setact = true;
      } else if (setact && !givenpub) {
        // Working back from activation must not give a publication date in the past. With now at
        // 1000 and an interval of 300, activation at 1200 would need publication at 900 and is
        // refused, while 1300 gives exactly 1000 and passes.
        if (int64_t(activate) - prepub < int64_t(now))
          fatal("Time until activation is shorter than the\n\tprepublication interval.");
        publish = umo_stdtime_t(int64_t(activate) - prepub);
        setpub = true;
      }
      // Catches the cases not covered above, such as both dates given with a publication date that
      // has already passed, or -P none with -A.
      if (setact && int64_t(activate) - prepub < int64_t(now))
        fatal("Time until activation is shorter than the\n\tprepublication interval.");
    }
  } else {
    // 2592000 seconds is 30 days of 86400 seconds.
    if (prepub == -1) prepub = 2592000;
    // The options refused here either describe what the successor takes from its predecessor or
    // would disturb the dates computed from it. The size test works because size is still -1
    // unless -b was given.
    if (algname != nullptr) fatal("-S and -a cannot be used together");
    if (size >= 0) fatal("-S and -b cannot be used together");
    if (nametype != nullptr) fatal("-S and -n cannot be used together");
    if (type != nullptr) fatal("-S and -t cannot be used together");
    if (setpub || unsetpub) fatal("-S and -P cannot be used together");
    if (setact || unsetact) fatal("-S and -A cannot be used together");
    if (use_nsec3) fatal("-S and -3 cannot be used together");
    if (oldstyle) fatal("-S and -C cannot be used together");
    if (genonly) fatal("-S and -G cannot be used together");
    if (argc > umo_commandline_index) fatal("extraneous arguments");

    ret = dst_key_fromtarndfile(predecessor, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx,
                                &prevkey);
    if (ret != UMO_R_SUCCESS)
      fatal("Invalid keyfile %s: %s", predecessor, umo_result_totext(ret));
    // A file set with just the public half is not enough to start a rollover from.
    if (!dst_key_isprivate(prevkey)) fatal("%s is not a private key", predecessor);

    dns_name_copy(dst_key_name(prevkey), name);
    alg = dst_key_alg(prevkey);
    size = int(dst_key_size(prevkey));
    // Keeps the low 16 bits, which are the flags field of the record. A KSK predecessor therefore
    // yields a KSK successor without -f.
    flags = dst_key_flags(prevkey) & 0xffffu;
    if (find_hmac(alg) != nullptr || alg == DST_ALG_DH) options |= DST_TYPE_KEY;
    dst_key_format(prevkey, keystr, sizeof(keystr));

    int major, minor;
    (void)dst_key_getprivateformat(prevkey, &major, &minor);
    // The rollover dates are read from the old key's metadata, so its private file must be format
    // 1.3 or a later 1.x. Format 1.2, which -C selects, is written without dates.
    if (major != 1 || minor < 3)
      fatal("Key %s has incompatible format version %d.%d\n\t"
            "It is not possible to generate a successor key.",
            keystr, major, minor);
    umo_stdtime_t when;
    // Only the presence of the date matters here; the value in when is not used.
    if (dst_key_gettime(prevkey, DST_TIME_ACTIVATE, &when) != UMO_R_SUCCESS)
      fatal("Key %s has no activation date.\n\t"
            "You must use tarn-clock -A to set one before generating a successor.",
            keystr);
    // Stores the old key's inactivation time directly as the new key's activation time, so the
    // successor takes over at the moment the old key stops signing.
    if (dst_key_gettime(prevkey, DST_TIME_INACTIVE, &activate) != UMO_R_SUCCESS)
      fatal("Key %s has no inactivation date.\n\t"
            "You must use tarn-clock -I to set one before generating a successor.",
            keystr);
    // Signed 64-bit arithmetic lets the difference fall below zero instead of wrapping to a huge
    // date that would pass the test.
    if (int64_t(activate) - prepub < int64_t(now))
      fatal("Key %s becomes inactive\n\t"
            "sooner than the prepublication period for the new key ends.\n\t"
            "Either change the inactivation date with tarn-clock -I,\n\t"
            "or use the -i option to set a shorter prepublication interval.",
            keystr);
    // If the old key goes inactive at 10000000 and the interval is 2592000, the successor is
    // published at 7408000 and activated at 10000000.
    publish = umo_stdtime_t(int64_t(activate) - prepub);
    // A missing deletion date does not affect the successor's own dates, so this warns and carries
    // on.
    if (dst_key_gettime(prevkey, DST_TIME_DELETE, &when) != UMO_R_SUCCESS)
      fprintf(stderr,
              "%s: WARNING: Key %s has no removal date;\n\t"
              " it will remain in the zone indefinitely after rollover.\n\t"
              " You can use tarn-clock -D to change this.\n",
              program, keystr);
    // Makes the stamping code in the loop treat the computed dates as if -P and -A had been given.
    setpub = setact = true;
  }

  dns_name_format(name, namestr, sizeof(namestr));
  alg_format(alg, algstr, sizeof(algstr));

  // Key size and digest bits.
  const hmac_alg *hmac = find_hmac(alg);
  // Runs for both branches, so a size inherited from a predecessor is checked like one from -b.
  // Size 0 passes for RSA, DH and DSA because a null key has no key material.
  switch (alg) {
    case DST_ALG_RSAMD5:
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_RSASHA256:
      if (size != 0 && (size < 512 || size > DNS_KEY_RSAMAXBITS))
        fatal("RSA key size %d out of range", size);
      break;
    case DST_ALG_RSASHA512:
      if (size != 0 && (size < 1024 || size > DNS_KEY_RSAMAXBITS))
        fatal("RSA key size %d out of range", size);
      break;
    case DST_ALG_DH:
      if (size != 0 && (size < 128 || size > 4096)) fatal("DH key size %d out of range", size);
      break;
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA:
      // Sizes must be multiples of 64 within the range: 960 passes, 1000 leaves a remainder of 40
      // and is refused.
      if (size != 0 && (size < 512 || size > 1024 || size % 64 != 0))
        fatal("invalid DSS key size: %d", size);
      break;
    // Curve algorithms arrive here with no HMAC row and are not checked, since their size is
    // fixed.
    default:
      if (hmac != nullptr) {
        if (size < 1 || size > hmac->maxbits) fatal("%s key size %d out of range", hmac->name, size);
        if (dbits != 0 && (dbits < hmac->mindigest || dbits > hmac->maxdigest))
          fatal("%s digest bits %d out of range", hmac->name, dbits);
        // The range test alone is not enough: 84 lies within 80 to 160 for HMAC-SHA1 but is not a
        // whole number of bytes.
        if (dbits % 8 != 0) fatal("%s digest bits %d not divisible by 8", hmac->name, dbits);
      }
      break;
  }

  // Zero means that -g was not given, because the option itself accepts positive numbers only.
  if (generator != 0 && alg != DST_ALG_DH) fatal("specified DH generator for a non-DH key");

  bool keyrecord = (options & DST_TYPE_KEY) != 0;
  // Added to what -t or the predecessor already put into flags, so inherited bits are kept. The
  // default name type depends on whether this is a KEY record.
  flags |= nametype_flags(nametype, keyrecord);

  dns_rdataclass_t rdclass = strtoclass(classname);
  if (directory == nullptr) directory = const_cast<char *>(".");

  bool zonekey = (flags & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE;
  // The two record types use the remaining flags differently: KEY records take the -s strength in
  // their low bits, zone DNSKEYs take the KSK and REVOKE bits from -f.
  if (keyrecord)
    flags |= uint32_t(signatory);
  else if (zonekey)
    flags |= kskflag | revflag;

  if (protocol == -1) protocol = DNS_KEYPROTO_DNSSEC;
  if (!keyrecord && protocol != DNS_KEYPROTO_DNSSEC)
    fatal("invalid DNSKEY protocol: %d", protocol);

  // Tested after the flags are complete, because the signing strength merged in just above must be
  // zero for a null key.
  if ((flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY) {
    if (size > 0) fatal("specified null key with non-zero size");
    if ((flags & DNS_KEYFLAG_SIGNATORYMASK) != 0)
      fatal("specified null key with signing authority");
    null_key = true;
  }

  // These algorithms make shared secrets or secret agreement rather than public-key signatures, so
  // they cannot sign a zone. With -S there is no algname, so the formatted name is used in the
  // message.
  if (zonekey && (alg == DST_ALG_DH || hmac != nullptr))
    fatal("a key with algorithm '%s' cannot be a zone key", algname != nullptr ? algname : algstr);

  // Carries the generator for Diffie-Hellman and stays 0 for the other algorithms.
  unsigned int param = 0;
  if (is_rsa(alg) || alg == DST_ALG_DSA || alg == DST_ALG_NSEC3DSA || is_curve(alg))
    show_progress = true;
  else if (alg == DST_ALG_DH)
    param = unsigned(generator);

  // Conflicts that do not depend on the key: found before any key is made.
  if (!oldstyle && genonly && (setpub || setact))
    fatal("cannot use -G together with -P or -A options");
  if (oldstyle && (setpub || setact || setrev || setinact || setdel || unsetpub || unsetact ||
                   unsetrev || unsetinact || unsetdel || genonly))
    fatal("cannot use -C together with -P, -A, -R, -I, -D, or -G options");
  // This and the next check describe odd but permitted schedules, so they warn and the key is
  // still made.
  if (!oldstyle && setrev && kskflag == 0)
    fprintf(stderr, "%s: warning: Key is not flagged as a KSK, but -R was used. "
                    "Revoking a ZSK is legal, but undefined.\n",
            program);
  if (!oldstyle && setdel && setinact && deltime < inactive)
    fprintf(stderr, "%s: warning: Key is scheduled to be deleted before it is "
                    "scheduled to be made inactive.\n",
            program);

  bool conflict = false;
  // Leaves by a break: with a usable key and conflict false, or for a null key with conflict true
  // and the key freed.
  for (int attempt = 0;; attempt++) {
    // Tested before generating, so attempts 0 to 99 make at most 100 keys before the program gives
    // up.
    if (attempt == kMaxCollisionRetries)
      fatal("cannot generate a key without a possible key ID collision after %d attempts",
            kMaxCollisionRetries);
    conflict = false;
    if (!quiet && show_progress) {
      fprintf(stderr, "Generating key pair.");
      ret = dst_key_generate2(name, alg, unsigned(size), param, flags, unsigned(protocol),
                              rdclass, mctx, &key, &progress);
      // Ends the row of progress marks before a possible error message is printed.
      putc('\n', stderr);
      fflush(stderr);
    } else {
      ret = dst_key_generate2(name, alg, unsigned(size), param, flags, unsigned(protocol),
                              rdclass, mctx, &key, nullptr);
    }
    umo_entropy_stopcallbacksources(ectx);
    if (ret != UMO_R_SUCCESS)
      fatal("failed to generate key %s/%s: %s\n", namestr, algstr, umo_result_totext(ret));

    dst_key_setbits(key, uint16_t(dbits));

    // The metadata belongs to the key object, so it has to be set again on every pass after a
    // rejected key was freed.
    if (!oldstyle) {
      dst_key_settime(key, DST_TIME_CREATED, now);
      // The publication date is chosen in this order: the explicit or derived date, then the
      // activation date, then now. So -A alone also delays publication until activation. With -P
      // none or with -G and no date, none is stored.
      if (setpub)
        dst_key_settime(key, DST_TIME_PUBLISH, publish);
      else if (!unsetpub && setact)
        dst_key_settime(key, DST_TIME_PUBLISH, activate);
      else if (!unsetpub && !genonly)
        dst_key_settime(key, DST_TIME_PUBLISH, now);
      if (setact)
        dst_key_settime(key, DST_TIME_ACTIVATE, activate);
      else if (!unsetact && !genonly)
        dst_key_settime(key, DST_TIME_ACTIVATE, now);
      if (setrev) dst_key_settime(key, DST_TIME_REVOKE, revoke);
      if (setinact) dst_key_settime(key, DST_TIME_INACTIVE, inactive);
      if (setdel) dst_key_settime(key, DST_TIME_DELETE, deltime);
    } else {
      // Selects private file format 1.2 for -C, and no dates are set on this path.
      dst_key_setprivateformat(key, 1, 2);
    }
    if (setttl) dst_key_setttl(key, ttl);

    // Needs the finished key, since the tag is computed from the key's contents. It looks in the
    // same directory the key will be written to.
    if (!key_collision(key, name, directory, mctx, nullptr)) break;
    conflict = true;
    // A null key has no random material that another attempt could change, so it is not retried.
    // The flag set above carries the failure to the check after the loop.
    if (null_key) {
      dst_key_free(&key);
      break;
    }
    if (verbose > 0) {
      umo_buffer_init(&buf, filename, sizeof(filename));
      if (dst_key_buildfilename(key, 0, directory, &buf) == UMO_R_SUCCESS)
        fprintf(stderr,
                "%s: %s already exists, or might collide with another key upon revokation.  "
                "Generating a new key\n",
                program, filename);
    }
    // Must be released before the next pass, which generates into the same pointer.
    dst_key_free(&key);
  }

  if (conflict) fatal("cannot generate a null key due to possible key ID collision");

  // First write to the key directory. The options choose the public and private files and whether
  // the record is a KEY.
  ret = dst_key_tofile(key, options, directory);
  if (ret != UMO_R_SUCCESS) {
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("failed to write key %s: %s\n", keystr, umo_result_totext(ret));
  }
  umo_buffer_init(&buf, filename, sizeof(filename));
  // Passes no directory, unlike the message in the loop, so the printed name is the bare file name
  // even when -K was used.
  ret = dst_key_buildfilename(key, 0, nullptr, &buf);
  if (ret != UMO_R_SUCCESS) fatal("dst_key_buildfilename returned: %s\n", umo_result_totext(ret));
  // The name goes to stdout while progress marks and warnings go to stderr, so a script can
  // capture it.
  printf("%s\n", filename);

  // Teardown runs in reverse of setup: keys before the crypto library, and the memory context last
  // because the other objects were created from it.
  dst_key_free(&key);
  if (prevkey != nullptr) dst_key_free(&prevkey);
  cleanup_logging(&log);
  cleanup_entropy(&ectx);
  dst_lib_destroy();
  if (verbose > 10) umo_mem_stats(mctx, stdout);
  umo_mem_destroy(&mctx);
  // Output may still be buffered, so it is flushed before ferror is asked. If the name could not
  // be written the status is 1, although the key files are already on disk.
  fflush(stdout);
  return ferror(stdout) ? 1 : 0;
}
