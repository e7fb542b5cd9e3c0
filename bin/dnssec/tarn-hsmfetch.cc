// tarn-hsmfetch: writes the key file pair "K<name>+<alg>+<id>.key"/".private"
// for a key pair that lives in a crypto device, found by its label through the
// key library's engine. No key material is made or copied: the private file
// names the device object, and the program adds flags, timing metadata and the
// TTL.
//
// A device key cannot be generated again, so a tag collision with a key already
// in the output directory is never resolved by retrying: it stops the run, and
// only a collision after revocation may be waved through with -y.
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

const char *program = "tarn-hsmfetch";
int verbose = 0;

namespace {

const char algs[] =
    "RSA | RSAMD5 | DH | DSA | RSASHA1 | NSEC3DSA | NSEC3RSASHA1 | RSASHA256 | RSASHA512 | "
    "ECCGOST | ECDSAP256SHA256 | ECDSAP384SHA384";

[[noreturn]] void usage(void) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "    %s -l label [options] name\n\n", program);
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "Required options:\n");
  fprintf(stderr, "    -l label: label of the key pair\n");
  fprintf(stderr, "    name: owner of the key\n");
  fprintf(stderr, "Other options:\n");
  fprintf(stderr, "    -a algorithm: %s\n", algs);
  fprintf(stderr, "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n");
  fprintf(stderr, "    -3: use NSEC3-capable algorithm\n");
  fprintf(stderr, "    -c class (default: IN)\n");
  fprintf(stderr, "    -E enginename\n");
  fprintf(stderr, "    -f keyflag: KSK | REVOKE\n");
  fprintf(stderr, "    -K directory: directory in which to place key files\n");
  fprintf(stderr, "    -k: generate a TYPE=KEY key\n");
  fprintf(stderr, "    -L ttl: default key TTL\n");
  fprintf(stderr, "    -n nametype: ZONE | HOST | ENTITY | USER | OTHER\n");
  fprintf(stderr, "        (DNSKEY generation defaults to ZONE\n");
  fprintf(stderr, "    -p protocol: default: 3 [dnssec]\n");
  fprintf(stderr, "    -t type: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n");
  fprintf(stderr, "    -y: permit keys that might collide\n");
  fprintf(stderr, "    -v verbose level\n");
  fprintf(stderr, "Date options:\n");
  fprintf(stderr, "    -P date/[+-]offset: set key publication date\n");
  fprintf(stderr, "    -A date/[+-]offset: set key activation date\n");
  fprintf(stderr, "    -R date/[+-]offset: set key revocation date\n");
  fprintf(stderr, "    -I date/[+-]offset: set key inactivation date\n");
  fprintf(stderr, "    -D date/[+-]offset: set key deletion date\n");
  fprintf(stderr, "    -G: generate key only; do not set -P or -A\n");
  fprintf(stderr, "    -C: generate a backward-compatible key, omitting all dates\n");
  fprintf(stderr, "Output:\n");
  fprintf(stderr, "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n");
  exit(-1);
}

// Guards -3: these are the algorithms it may be combined with. RSASHA1, DSA, RSAMD5 and DH are
// absent, so naming one of them together with -3 stops the run. A new algorithm has to be added
// here before -3 accepts it.
bool nsec3_capable(unsigned int alg) {
  return alg == DST_ALG_NSEC3DSA || alg == DST_ALG_NSEC3RSASHA1 || alg == DST_ALG_RSASHA256 ||
         alg == DST_ALG_RSASHA512 || alg == DST_ALG_ECCGOST || alg == DST_ALG_ECDSA256 ||
         alg == DST_ALG_ECDSA384 || alg == DST_ALG_ED25519 || alg == DST_ALG_ED448;
}

}  // namespace

int main(int argc, char **argv) {
  const char *algname = nullptr, *nametype = nullptr, *type = nullptr;
  const char *classname = nullptr, *engine = nullptr;
  char *directory = nullptr;
  char *label = nullptr;
  // -1 means that -p was not given. 0 cannot serve for that, as it is a valid argument in the
  // range 0..255.
  int protocol = -1;
  // The -f bits are kept apart from flags until the record type and owner type are known, because
  // they are merged for a DNSKEY zone key alone.
  uint32_t kskflag = 0, revflag = 0, flags = 0;
  int options = DST_TYPE_PRIVATE | DST_TYPE_PUBLIC;
  dns_ttl_t ttl = 0;
  bool setttl = false;
  // Each date has a value, a set flag and an unset flag. For publication and activation the unset
  // flag matters, since it holds back the default date; the other three have no default, so "none"
  // leaves them as they are.
  umo_stdtime_t publish = 0, activate = 0, revoke = 0, inactive = 0, deltime = 0;
  bool setpub = false, setact = false, setrev = false, setinact = false, setdel = false;
  bool unsetpub = false, unsetact = false, unsetrev = false, unsetinact = false,
       unsetdel = false;
  bool genonly = false, oldstyle = false, use_nsec3 = false;
  bool avoid_collisions = true, exact = false;
  unsigned int alg = 0;
  umo_mem_t *mctx = nullptr;
  umo_entropy_t *ectx = nullptr;
  umo_log_t *log = nullptr;
  dst_key_t *key = nullptr;
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_init(&fname);
  char algstr[DNS_SECALG_FORMATSIZE];
  char keystr[DST_KEY_FORMATSIZE];
  char filename[1024];
  umo_buffer_t buf;
  umo_result_t ret;
  int ch;

  if (argc == 1) usage();

  RUNTIME_CHECK(umo_mem_create(0, 0, &mctx) == UMO_R_SUCCESS);
  dns_result_register();
  dst_result_register();
  umo_commandline_errprint = UMO_FALSE;
  umo_stdtime_t now;
  umo_stdtime_get(&now);

  while ((ch = umo_commandline_parse(argc, argv, "3a:Cc:E:f:K:kl:L:n:p:t:v:yFhGP:A:R:I:D:")) !=
         -1) {
    const char *arg = umo_commandline_argument;
    switch (ch) {
      case '3': use_nsec3 = true; break;
      case 'a': algname = arg; break;
      case 'C': oldstyle = true; break;
      case 'c': classname = arg; break;
      case 'E': engine = arg; break;
      case 'f': {
        // Only the first letter counts, in either case, so "KSK", "ksk" and "k" are equal. One -f
        // names one flag; giving the option twice, once with K and once with R, sets both.
        int c = toupper((unsigned char)arg[0]);
        if (c == 'K')
          kskflag = DNS_KEYFLAG_KSK;
        else if (c == 'R')
          revflag = DNS_KEYFLAG_REVOKE;
        else
          fatal("unknown flag '%s'", arg);
        break;
      }
      case 'K':
        // directory points into argv and is not freed at the end. It is tested at once, so a wrong
        // path is reported before the device is contacted.
        directory = const_cast<char *>(arg);
        ret = try_dir(directory);
        if (ret != UMO_R_SUCCESS)
          fatal("cannot open directory %s: %s", directory, umo_result_totext(ret));
        break;
      case 'k': options |= DST_TYPE_KEY; break;
      case 'L':
        ttl = strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
        setttl = true;
        break;
      case 'l':
        // A repeated -l replaces the earlier label. The copy from mctx is needed because the label
        // may be swapped for a longer string below and is freed through mctx in both cases.
        if (label != nullptr) umo_mem_free(mctx, label);
        label = umo_mem_strdup(mctx, arg);
        break;
      case 'n': nametype = arg; break;
      case 'p': {
        char *end;
        errno = 0;
        long v = strtol(arg, &end, 10);
        if (*arg == '\0' || *end != '\0' || errno != 0 || v < 0 || v > 255)
          fatal("-p must be followed by a number [0..255]");
        protocol = int(v);
        break;
      }
      case 't': type = arg; break;
      case 'v': {
        char *end;
        errno = 0;
        long v = strtol(arg, &end, 0);
        if (*arg == '\0' || *end != '\0' || errno != 0 || v > INT_MAX || v < INT_MIN)
          fatal("-v must be followed by a number");
        verbose = int(v);
        break;
      }
      case 'y': avoid_collisions = false; break;
      case 'G': genonly = true; break;
      case 'P': datetime_opt('P', arg, now, &publish, &setpub, &unsetpub); break;
      case 'A': datetime_opt('A', arg, now, &activate, &setact, &unsetact); break;
      case 'R': datetime_opt('R', arg, now, &revoke, &setrev, &unsetrev); break;
      case 'I': datetime_opt('I', arg, now, &inactive, &setinact, &unsetinact); break;
      case 'D': datetime_opt('D', arg, now, &deltime, &setdel, &unsetdel); break;
      case 'F':
      case '?':
        // -F is in the option string but is refused like an unknown letter. The test on
        // umo_commandline_option keeps a typed "-?" from being reported as invalid before the
        // usage text.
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

  setup_entropy(mctx, nullptr, &ectx);
  ret = dst_lib_init2(mctx, ectx, engine, UMO_ENTROPY_BLOCKING | UMO_ENTROPY_GOODONLY);
  if (ret != UMO_R_SUCCESS) fatal("could not initialize dst: %s", umo_result_totext(ret));
  setup_logging(verbose, mctx, &log);

  if (label == nullptr) fatal("the key label was not specified");
  if (argc < umo_commandline_index + 1) fatal("the key name was not specified");
  if (argc > umo_commandline_index + 1) fatal("extraneous arguments");

  // A label without a colon gets the engine name as prefix, while one that has a colon is taken as
  // complete. The 2 extra bytes are the colon and the closing NUL: "hsm" and "ksk" need 3 + 3 + 2
  // = 8 bytes for "hsm:ksk".
  if (strchr(label, ':') == nullptr && engine != nullptr && *engine != '\0') {
    size_t len = strlen(engine) + strlen(label) + 2;
    char *l = static_cast<char *>(umo_mem_allocate(mctx, len));
    if (l == nullptr) fatal("cannot allocate memory");
    snprintf(l, len, "%s:%s", engine, label);
    umo_mem_free(mctx, label);
    label = l;
  }

  if (algname == nullptr) {
    algname = use_nsec3 ? "NSEC3RSASHA1" : "RSASHA1";
    if (verbose > 0) fprintf(stderr, "no algorithm specified; defaulting to %s\n", algname);
  } else if (strcasecmp(algname, "RSA") == 0) {
    // Plain "RSA" is refused so that the RSAMD5 algorithm has to be asked for by its full name.
    fprintf(stderr, "The use of RSA (RSAMD5) is not recommended.\n"
                    "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n");
    exit(1);
  }
  {
    umo_textregion_t r;
    r.base = const_cast<char *>(algname);
    r.length = unsigned(strlen(algname));
    dns_secalg_t secalg;
    if (dns_secalg_fromtext(&secalg, &r) != UMO_R_SUCCESS) fatal("unknown algorithm %s", algname);
    alg = secalg;
  }
  // A DH key is written as a KEY record even without -k. This must come before keyrecord is
  // computed, as the type, flag and protocol rules below depend on it.
  if (alg == DST_ALG_DH) options |= DST_TYPE_KEY;
  if (use_nsec3 && !nsec3_capable(alg))
    fatal("%s is incompatible with NSEC3; do not use the -3 option", algname);

  bool keyrecord = (options & DST_TYPE_KEY) != 0;
  // -t has an effect on KEY records only. NOAUTHCONF sets both bits, and AUTHCONF, the default,
  // sets none, which is why its branch only rejects unknown words.
  if (type != nullptr && keyrecord) {
    if (strcasecmp(type, "NOAUTH") == 0)
      flags |= DNS_KEYTYPE_NOAUTH;
    else if (strcasecmp(type, "NOCONF") == 0)
      flags |= DNS_KEYTYPE_NOCONF;
    else if (strcasecmp(type, "NOAUTHCONF") == 0)
      flags |= DNS_KEYTYPE_NOAUTH | DNS_KEYTYPE_NOCONF;
    else if (strcasecmp(type, "AUTHCONF") != 0)
      fatal("invalid type %s", type);
  }

  flags |= nametype_flags(nametype, keyrecord);

  dns_rdataclass_t rdclass = strtoclass(classname);
  if (directory == nullptr) directory = const_cast<char *>(".");

  // Compares the whole owner field and not a single bit. A KEY record, or a key with another owner
  // type, does not receive the -f flags.
  bool zonekey = (flags & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE;
  if (!keyrecord && zonekey) flags |= kskflag | revflag;

  if (protocol == -1) protocol = DNS_KEYPROTO_DNSSEC;
  // The protocol can be chosen freely for KEY records alone; a DNSKEY must carry the DNSSEC value,
  // so a different -p stops the run here.
  if (!keyrecord && protocol != DNS_KEYPROTO_DNSSEC)
    fatal("invalid DNSKEY protocol: %d", protocol);

  if (zonekey && alg == DST_ALG_DH)
    fatal("a key with algorithm '%s' cannot be a zone key", algname);

  const char *keyname = argv[umo_commandline_index];
  {
    umo_buffer_t src;
    umo_buffer_init(&src, const_cast<char *>(keyname), unsigned(strlen(keyname)));
    // Marks the text as present in the buffer, as umo_buffer_init() alone leaves it empty.
    // dns_rootname completes a name typed without the final dot.
    umo_buffer_add(&src, unsigned(strlen(keyname)));
    ret = dns_name_fromtext(name, &src, dns_rootname, 0, nullptr);
    if (ret != UMO_R_SUCCESS) fatal("invalid key name %s: %s", keyname, umo_result_totext(ret));
  }

  // Flags, protocol and class must be final at this point because they are passed in with the
  // label. Dates and TTL are added to the key object afterwards.
  ret = dst_key_fromlabel(name, alg, flags, unsigned(protocol), rdclass, engine, label, nullptr,
                          mctx, &key);
  // Placed before the result is examined, so it runs whether or not the key was found.
  umo_entropy_stopcallbacksources(ectx);
  if (ret != UMO_R_SUCCESS) {
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    dns_secalg_format(dns_secalg_t(alg), algstr, sizeof(algstr));
    fatal("failed to get key %s/%s: %s\n", namestr, algstr, umo_result_totext(ret));
  }

  if (!oldstyle) {
    dst_key_settime(key, DST_TIME_CREATED, now);
    // -G promises a key without publication and activation dates, so an explicit date contradicts
    // it. "none" does not, as it asks for the same thing.
    if (genonly && (setpub || setact)) fatal("cannot use -G together with -P or -A options");
    // Publication falls back in steps: the -P date, then the -A date, then now. With just -A for a
    // date next month, the key is published on that date too and not today. "-P none" leaves the
    // date out, and -G drops the last step.
    if (setpub)
      dst_key_settime(key, DST_TIME_PUBLISH, publish);
    else if (!unsetpub && setact)
      dst_key_settime(key, DST_TIME_PUBLISH, activate);
    else if (!unsetpub && !genonly)
      dst_key_settime(key, DST_TIME_PUBLISH, now);
    // Decided separately from publication: "-P none" alone still activates the key now, and -P
    // with a future date but no -A gives an activation date earlier than publication.
    if (setact)
      dst_key_settime(key, DST_TIME_ACTIVATE, activate);
    else if (!unsetact && !genonly)
      dst_key_settime(key, DST_TIME_ACTIVATE, now);
    if (setrev) {
      // Tests the -f option and not the flags stored in the key. It is a warning; the revocation
      // date is set regardless.
      if (kskflag == 0)
        fprintf(stderr, "%s: warning: Key is not flagged as a KSK, but -R was used. "
                        "Revoking a ZSK is legal, but undefined.\n",
                program);
      dst_key_settime(key, DST_TIME_REVOKE, revoke);
    }
    if (setinact) dst_key_settime(key, DST_TIME_INACTIVE, inactive);
    if (setdel) dst_key_settime(key, DST_TIME_DELETE, deltime);
  } else {
    // The unset flags are tested as well, so even "-P none" conflicts with -C. The old format is
    // written without dates, and a date option would be lost without notice.
    if (setpub || setact || setrev || setinact || setdel || unsetpub || unsetact || unsetrev ||
        unsetinact || unsetdel || genonly)
      fatal("cannot use -C together with -P, -A, -R, -I, -D, or -G options");
    // No time is set in this branch, not even the creation date, and the private format is lowered
    // to version 1.2 to match.
    dst_key_setprivateformat(key, 1, 2);
  }
  // Outside the branch above, so -L works for old-style keys too, and "-L none" stores a TTL of 0.
  if (setttl) dst_key_setttl(key, ttl);

  // Must stay ahead of dst_key_tofile(), because it is what stops a run whose file names are
  // already taken.
  if (key_collision(key, name, directory, mctx, &exact)) {
    umo_buffer_init(&buf, filename, sizeof(filename));
    ret = dst_key_buildfilename(key, 0, directory, &buf);
    if (ret != UMO_R_SUCCESS)
      fatal("dst_key_buildfilename returned: %s\n", umo_result_totext(ret));
    // exact separates the two cases: a key with this very name exists, which -y cannot override,
    // or the tags would clash after a revocation, which stops the run unless -y has cleared
    // avoid_collisions.
    if (exact) fatal("%s already exists\n", filename);
    if (avoid_collisions) fatal("%s could collide with another key upon revokation\n", filename);
    fprintf(stderr,
            "%s: WARNING: Key %s could collide with another key upon revokation.  If you plan "
            "to revoke keys, destroy this key and generate a different one.\n",
            program, filename);
  }

  // options still carries DST_TYPE_KEY if it was set by -k or by the DH algorithm, so the record
  // type chosen there takes effect in this write.
  ret = dst_key_tofile(key, options, directory);
  if (ret != UMO_R_SUCCESS) {
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("failed to write key %s: %s\n", keystr, umo_result_totext(ret));
  }
  umo_buffer_init(&buf, filename, sizeof(filename));
  // No directory is passed here, unlike in the collision messages, and type 0 asks for no file
  // suffix. A script that needs the path must add its -K directory and the ending itself.
  ret = dst_key_buildfilename(key, 0, nullptr, &buf);
  if (ret != UMO_R_SUCCESS) fatal("dst_key_buildfilename returned: %s\n", umo_result_totext(ret));
  printf("%s\n", filename);

  dst_key_free(&key);
  cleanup_logging(&log);
  cleanup_entropy(&ectx);
  dst_lib_destroy();
  // Runs before label is freed and mctx destroyed, so the label still counts as memory in use in
  // these figures.
  if (verbose > 10) umo_mem_stats(mctx, stdout);
  umo_mem_free(mctx, label);
  umo_mem_destroy(&mctx);
  // The printed name is the result a calling script reads, so a failed write to stdout gives
  // status 1 even though the key files exist by now.
  fflush(stdout);
  return ferror(stdout) ? 1 : 0;
}
