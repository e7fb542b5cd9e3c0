// tarn-clock: reads and changes the timing metadata of an existing key file
// pair (publication, activation, revocation, inactivation and deletion dates),
// its default TTL and its private-key format version; it can also schedule a
// key as the successor of another, and print any of the six dates.
//
// Both files are rewritten only when something changed, and the key library
// writes each through a temporary file that is renamed into place, so a failed
// run leaves the pair exactly as it was.
//
// -f upgrades an old-format key; a key that had no publication and no
// activation date at all is then published and activated now, as an old key
// in use always was. A key that already carries dates keeps them: forcing the
// format must not put a stand-by key into service.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include <umo/buffer.h>
#include <umo/commandline.h>
#include <umo/entropy.h>
#include <umo/file.h>
#include <umo/hash.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stdtime.h>

#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>

#include "dnssec/dnssectool.h"

const char *program = "tarn-clock";
int verbose = 0;

namespace {

[[noreturn]] void usage(void) {
  fprintf(stderr, "Usage:\n");
  fprintf(stderr, "    %s [options] keyfile\n\n", program);
  fprintf(stderr, "Version: %s\n", TARN_VERSION);
  fprintf(stderr, "General options:\n");
  fprintf(stderr, "    -E engine:          specify OpenSSL engine\n");
  fprintf(stderr, "    -f:                 force update of old-style keys\n");
  fprintf(stderr, "    -K directory:       set key file location\n");
  fprintf(stderr, "    -L ttl:             set default key TTL\n");
  fprintf(stderr, "    -v level:           set level of verbosity\n");
  fprintf(stderr, "    -h:                 help\n");
  fprintf(stderr, "Timing options:\n");
  fprintf(stderr, "    -P date/[+-]offset/none: set/unset key publication date\n");
  fprintf(stderr, "    -A date/[+-]offset/none: set/unset key activation date\n");
  fprintf(stderr, "    -R date/[+-]offset/none: set/unset key revocation date\n");
  fprintf(stderr, "    -I date/[+-]offset/none: set/unset key inactivation date\n");
  fprintf(stderr, "    -D date/[+-]offset/none: set/unset key deletion date\n");
  fprintf(stderr, "Printing options:\n");
  fprintf(stderr, "    -p C/P/A/R/I/D/all: print a particular time value or values\n");
  fprintf(stderr, "    -u:                 print times in unix epoch format\n");
  fprintf(stderr, "Output:\n");
  fprintf(stderr, "     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private\n");
  // The shell sees this as status 255 on POSIX systems. -h comes here as well, so asking for help
  // also ends with a non-zero status.
  exit(-1);
}

// One date option in three states: not given (both flags false, the key's own date stays), set to
// `when`, or removed. main also fills these in itself when it derives a date, so that apply()
// treats derived and typed dates alike.
struct datesetting {
  umo_stdtime_t when = 0;
  bool set = false;    // set to `when`
  bool unset = false;  // removed
  bool given() const { return set || unset; }
};

// Handles -P, -A, -R, -I and -D. Giving the same letter twice is fatal, even with equal values or
// with "none" first, so no date silently overrides an earlier one.
void timeopt(char letter, const char *arg, umo_stdtime_t now, datesetting *d) {
  if (d->given()) fatal("-%c specified more than once", letter);
  if (strcasecmp(arg, "none") == 0) {
    d->unset = true;
  } else {
    d->when = strtotime(arg, now, now);
    d->set = true;
  }
}

// Prints one line for one date slot. A slot without a date prints UNSET and is not an error. The
// ctime() branch has no "\n" in its format because the string from ctime() already ends in one.
void printtime(dst_key_t *key, int type, const char *tag, bool epoch, FILE *stream) {
  umo_stdtime_t when;
  fprintf(stream, "%s: ", tag);
  if (dst_key_gettime(key, type, &when) != UMO_R_SUCCESS) {
    fprintf(stream, "UNSET\n");
  } else if (epoch) {
    fprintf(stream, "%u\n", unsigned(when));
  } else {
    time_t t = time_t(when);
    fprintf(stream, "%s", ctime(&t));
  }
}

// *when may be read only if this returns true; callers leave the variable uninitialized and test
// the result first.
bool hastime(dst_key_t *key, int type, umo_stdtime_t *when) {
  return dst_key_gettime(key, type, when) == UMO_R_SUCCESS;
}

// A date computed from another and the pre-publication interval; refused when
// it falls outside the key library's time range instead of wrapping.
umo_stdtime_t shifted(umo_stdtime_t base, int64_t delta) {
  // The sum is done in 64 bits because the stored time is unsigned and 32 bits wide. With base
  // 1000 and delta -2592000 the sum is -2591000, which is refused here; in 32 bits it would wrap
  // to a date far in the future.
  int64_t t = int64_t(base) + delta;
  if (t < 0 || t > int64_t(UINT32_MAX)) fatal("date is out of range");
  return umo_stdtime_t(t);
}

}  // namespace

int main(int argc, char **argv) {
  const char *engine = nullptr, *predecessor = nullptr;
  char *directory = nullptr;
  dns_ttl_t ttl = 0;
  bool setttl = false;
  // -1 means that -i was not given. It has to stay distinct from 0, since with -S a missing
  // interval gets a default while an explicit 0 turns off the check against the current time.
  int64_t prepub = -1;
  datesetting pub, act, rev, inact, del;
  bool printcreate = false, printpub = false, printact = false, printrev = false,
       printinact = false, printdel = false;
  bool epoch = false, force = false, changed = false;
  umo_mem_t *mctx = nullptr;
  umo_entropy_t *ectx = nullptr;
  umo_log_t *log = nullptr;
  dst_key_t *key = nullptr, *prevkey = nullptr;
  char keystr[DST_KEY_FORMATSIZE];
  char newname[1024];
  umo_buffer_t buf;
  umo_result_t result;
  int ch;

  if (argc == 1) usage();

  if (umo_mem_create(0, 0, &mctx) != UMO_R_SUCCESS) fatal("Out of memory");
  setup_logging(0, mctx, &log);
  dns_result_register();
  dst_result_register();
  umo_commandline_errprint = UMO_FALSE;
  umo_stdtime_t now;
  umo_stdtime_get(&now);

  while ((ch = umo_commandline_parse(argc, argv, "A:D:E:fhI:i:K:L:P:p:R:S:uv:")) != -1) {
    const char *arg = umo_commandline_argument;
    switch (ch) {
      case 'E': engine = arg; break;
      case 'f': force = true; break;
      case 'p':
        // "all" is tested before the letter loop, which knows upper-case letters only and would
        // answer the 'a' with the usage text. Letters can be combined, so "PA" or "P A" asks for
        // both dates.
        if (strcasecmp(arg, "all") == 0) {
          printcreate = printpub = printact = printrev = printinact = printdel = true;
          break;
        }
        for (const char *p = arg; *p != '\0'; p++) {
          switch (*p) {
            case 'C': printcreate = true; break;
            case 'P': printpub = true; break;
            case 'A': printact = true; break;
            case 'R': printrev = true; break;
            case 'I': printinact = true; break;
            case 'D': printdel = true; break;
            case ' ': break;
            default: usage();
          }
        }
        break;
      case 'u': epoch = true; break;
      case 'K':
        // A repeated -K replaces the earlier directory, so the old copy is freed first. The string
        // is a copy from mctx because the end of main frees directory through mctx, wherever it
        // came from.
        if (directory != nullptr) umo_mem_free(mctx, directory);
        directory = umo_mem_strdup(mctx, arg);
        if (directory == nullptr) fatal("Failed to allocate memory for directory");
        break;
      case 'L':
        ttl = strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
        setttl = true;
        break;
      case 'v': {
        char *end;
        // strtol() reports overflow through errno alone, so errno must be cleared first. The
        // explicit range test is needed where long is wider than int, as the value is then
        // narrowed to int.
        errno = 0;
        long v = strtol(arg, &end, 0);
        if (*arg == '\0' || *end != '\0' || errno != 0 || v > INT_MAX || v < INT_MIN)
          fatal("-v must be followed by a number");
        verbose = int(v);
        break;
      }
      case 'P': timeopt('P', arg, now, &pub); break;
      case 'A': timeopt('A', arg, now, &act); break;
      case 'R': timeopt('R', arg, now, &rev); break;
      case 'I': timeopt('I', arg, now, &inact); break;
      case 'D': timeopt('D', arg, now, &del); break;
      case 'S': predecessor = arg; break;
      case 'i': prepub = strtottl(arg); break;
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

  if (argc < umo_commandline_index + 1 || argv[umo_commandline_index][0] == '\0')
    fatal("The key file name was not specified");
  if (argc > umo_commandline_index + 1) fatal("Extraneous arguments");

  setup_entropy(mctx, nullptr, &ectx);
  if (umo_hash_create(mctx, ectx, 255) != UMO_R_SUCCESS)
    fatal("Could not initialize hash");
  result = dst_lib_init2(mctx, ectx, engine, UMO_ENTROPY_BLOCKING | UMO_ENTROPY_GOODONLY);
  if (result != UMO_R_SUCCESS) fatal("Could not initialize dst: %s", umo_result_totext(result));
  umo_entropy_stopcallbacksources(ectx);

  if (predecessor != nullptr) {
    // Successor mode: both dates of the new key are derived from the predecessor, which is why -P
    // and -A are refused, "none" included. Without -i the interval is 2592000 seconds, or 30 days.
    if (prepub == -1) prepub = 2592000;
    if (pub.given()) fatal("-S and -P cannot be used together");
    if (act.given()) fatal("-S and -A cannot be used together");

    result = dst_key_fromtarndfile(predecessor, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                                   mctx, &prevkey);
    if (result != UMO_R_SUCCESS)
      fatal("Invalid keyfile %s: %s", predecessor, umo_result_totext(result));
    if (!dst_key_isprivate(prevkey) && !dst_key_isexternal(prevkey))
      fatal("%s is not a private key", predecessor);

    int major, minor;
    (void)dst_key_getprivateformat(prevkey, &major, &minor);
    // The dates read below have to exist in the predecessor's file. Version 1.3 is the lowest
    // accepted; tarn-hsmfetch, for one, writes version 1.2 when it is told to leave out all dates.
    if (major != 1 || minor < 3)
      fatal("Predecessor has incompatible format version %d.%d\n\t", major, minor);

    umo_stdtime_t prevact, previnact, prevdel;
    if (!hastime(prevkey, DST_TIME_ACTIVATE, &prevact))
      fatal("Predecessor has no activation date. You must set one before\n\t"
            "generating a successor.");
    if (!hastime(prevkey, DST_TIME_INACTIVE, &previnact))
      fatal("Predecessor has no inactivation date. You must set one before\n\t"
            "generating a successor.");

    // The successor becomes active at the moment the predecessor becomes inactive, so there is
    // neither a gap nor an overlap between the two.
    act.when = previnact;
    // The successor must not need a publication date that is already past. With now 1700000000,
    // predecessor inactive at 1702000000 and the default interval, publication would fall at
    // 1699408000 and the run stops; with -i 864000 it falls at 1701136000 and passes. An interval
    // of 0 skips the test.
    if (prepub != 0 && int64_t(previnact) - prepub < int64_t(now))
      fatal("Predecessor will become inactive before the\n\t"
            "prepublication period ends.  Either change its inactivation date,\n\t"
            "or use the -i option to set a shorter prepublication interval.");
    pub.when = shifted(previnact, -prepub);

    // A missing or early deletion date on the predecessor draws a warning but does not stop the
    // run. The predecessor is only read, so any correction to it takes a separate run on that key.
    if (!hastime(prevkey, DST_TIME_DELETE, &prevdel))
      fprintf(stderr, "%s: warning: Predecessor has no removal date;\n\t"
                      "it will remain in the zone indefinitely after rollover.\n",
              program);
    else if (prevdel < previnact)
      fprintf(stderr, "%s: warning: Predecessor is scheduled to be deleted\n\t"
                      "before it is scheduled to be inactive.\n",
              program);

    // Marks the derived dates as if they had been typed, which is what makes apply() store them
    // further down.
    pub.set = act.set = true;
    changed = true;
  } else {
    // Without -S a missing interval counts as 0, and the whole block below is skipped: -P and -A
    // then stand as given, with no minimum distance between them and no comparison with the
    // current time.
    if (prepub < 0) prepub = 0;
    if (prepub > 0) {
      // With both dates given, the interval is a minimum distance. For publication at 1000,
      // activation at 1500 and an interval of 600, 1500 - 600 = 900 lies before 1000, so the run
      // stops.
      if (pub.set && act.set && int64_t(act.when) - prepub < int64_t(pub.when))
        fatal("Activation and publication dates are closer together than the\n\t"
              "prepublication interval.");
      // With one date given, the other is derived from it: activation is publication plus the
      // interval, publication is activation minus it. given() is tested rather than set, so that a
      // date removed with "none" is not filled in again.
      if (pub.set && !act.given()) {
        act.when = shifted(pub.when, prepub);
        act.set = true;
      } else if (act.set && !pub.given()) {
        // Tested before the subtraction in shifted(), so that an activation date too close to now
        // is reported as such and not as a date out of range.
        if (int64_t(act.when) - prepub < int64_t(now))
          fatal("Time until activation is shorter than the\n\tprepublication interval.");
        pub.when = shifted(act.when, -prepub);
        pub.set = true;
      }
      // Also covers a derived activation date. With -P now and -i 600, activation is now + 600 and
      // the difference is exactly now, which passes; a publication date in the past fails.
      if (act.set && int64_t(act.when) - prepub < int64_t(now))
        fatal("Time until activation is shorter than the\n\tprepublication interval.");
    }
  }

  const char *filename = argv[umo_commandline_index];
  char *splitdir = nullptr;
  // Without -K the directory comes from the key file argument, and filename is cut down to its
  // base so that the path is not applied twice. With -K the argument is used as typed. Either way
  // directory ends up as memory from mctx, and the rewritten files go there.
  if (directory == nullptr) {
    const char *base;
    result = umo_file_splitpath(mctx, filename, &splitdir, &base);
    if (result != UMO_R_SUCCESS)
      fatal("cannot process filename %s: %s", filename, umo_result_totext(result));
    directory = splitdir;
    filename = base;
  }

  result = dst_key_fromtarndfile(filename, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx,
                                 &key);
  if (result != UMO_R_SUCCESS) fatal("Invalid keyfile %s: %s", filename, umo_result_totext(result));
  // A key that the library reports as external is accepted even if it does not count as private.
  if (!dst_key_isprivate(key) && !dst_key_isexternal(key))
    fatal("%s is not a private key", filename);
  dst_key_format(key, keystr, sizeof(keystr));

  // A successor must be the same kind of key as its predecessor. The whole flags word is compared,
  // so a KSK cannot follow a ZSK, and a revoked key does not match one that is not revoked.
  if (prevkey != nullptr) {
    if (!dns_name_equal(dst_key_name(key), dst_key_name(prevkey))) fatal("Key name mismatch");
    if (dst_key_alg(key) != dst_key_alg(prevkey)) fatal("Key algorithm mismatch");
    if (dst_key_size(key) != dst_key_size(prevkey)) fatal("Key size mismatch");
    if (dst_key_flags(key) != dst_key_flags(prevkey)) fatal("Key flags mismatch");
  }

  {
    umo_stdtime_t kinact, kdel;
    bool haveinact = hastime(key, DST_TIME_INACTIVE, &kinact);
    bool havedel = hastime(key, DST_TIME_DELETE, &kdel);
    bool warn = false;
    // Compares the dates as they will stand after this run: a new date where one was given,
    // otherwise the one in the key. With deletion set to 500 and a stored inactivation of 800 and
    // no -I, 800 > 500 gives the warning. If either date is being removed, there is no order to
    // check.
    if (del.set && inact.set)
      warn = del.when < inact.when;
    else if (del.set && !inact.given())
      warn = haveinact && kinact > del.when;
    else if (inact.set && !del.given())
      warn = havedel && kdel < inact.when;
    else if (!del.given() && !inact.given())
      warn = haveinact && havedel && kdel < kinact;
    if (warn)
      fprintf(stderr, "%s: warning: Key is scheduled to be deleted before it is\n\t"
                      "scheduled to be inactive.\n",
              program);
  }

  // Whether the key carried any schedule before this run.
  umo_stdtime_t t;
  bool hadschedule = hastime(key, DST_TIME_PUBLISH, &t) || hastime(key, DST_TIME_ACTIVATE, &t);

  if (force) {
    int major, minor;
    (void)dst_key_getprivateformat(key, &major, &minor);
    // The old version is read before this call because set_keyversion() changes it. The comparison
    // after it decides whether the format alone is a reason to rewrite the files.
    set_keyversion(key);
    if (major != 1 || minor != 3) changed = true;
  } else {
    check_keyversion(key, keystr);
  }
  if (verbose > 2) fprintf(stderr, "%s: %s\n", program, keystr);

  bool optchanged = false;
  // Changes the key in memory only; the files stay as they are until dst_key_tofile(). A date that
  // was not given leaves its slot and optchanged untouched, while "none" counts as a change even
  // if the slot was already empty.
  auto apply = [&](const datesetting &d, int slot) {
    if (d.set) {
      dst_key_settime(key, slot, d.when);
      optchanged = true;
    } else if (d.unset) {
      dst_key_unsettime(key, slot);
      optchanged = true;
    }
  };
  apply(pub, DST_TIME_PUBLISH);
  apply(act, DST_TIME_ACTIVATE);
  uint32_t flags = dst_key_flags(key);
  // -R stores a date and does not touch the REVOKE flag, hence the warnings for a key that is
  // revoked already. They do not stop the run: apply() below still sets or removes the date.
  if (rev.set) {
    if ((flags & DNS_KEYFLAG_REVOKE) != 0)
      fprintf(stderr, "%s: warning: Key %s is already revoked; changing the revocation date "
                      "will not affect this.\n",
              program, keystr);
    if ((flags & DNS_KEYFLAG_KSK) == 0)
      fprintf(stderr, "%s: warning: Key %s is not flagged as a KSK, but -R was used.  "
                      "Revoking a ZSK is legal, but undefined.\n",
              program, keystr);
  } else if (rev.unset && (flags & DNS_KEYFLAG_REVOKE) != 0) {
    fprintf(stderr, "%s: warning: Key %s is already revoked; removing the revocation date "
                    "will not affect this.\n",
            program, keystr);
  }
  apply(rev, DST_TIME_REVOKE);
  apply(inact, DST_TIME_INACTIVE);
  apply(del, DST_TIME_DELETE);
  if (setttl) {
    dst_key_setttl(key, ttl);
    optchanged = true;
  }
  if (optchanged) changed = true;

  // hadschedule is true if either date existed, so a stand-by key with nothing but an activation
  // date next month keeps it and gets no publication date here.
  if (force && !optchanged && !hadschedule) {
    dst_key_settime(key, DST_TIME_PUBLISH, now);
    dst_key_settime(key, DST_TIME_ACTIVATE, now);
    changed = true;
  }

  // Printing comes after the changes, so the new values are shown, and a date just removed prints
  // as UNSET. It comes before the write, so the times appear even if writing the files then fails.
  if (printcreate) printtime(key, DST_TIME_CREATED, "Created", epoch, stdout);
  if (printpub) printtime(key, DST_TIME_PUBLISH, "Publish", epoch, stdout);
  if (printact) printtime(key, DST_TIME_ACTIVATE, "Activate", epoch, stdout);
  if (printrev) printtime(key, DST_TIME_REVOKE, "Revoke", epoch, stdout);
  if (printinact) printtime(key, DST_TIME_INACTIVE, "Inactive", epoch, stdout);
  if (printdel) printtime(key, DST_TIME_DELETE, "Delete", epoch, stdout);

  // A run that only prints leaves the files alone and lists no file names. With a change, the
  // public file name is printed first and the private one second.
  if (changed) {
    result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory);
    if (result != UMO_R_SUCCESS)
      fatal("Failed to write key %s: %s", keystr, umo_result_totext(result));
    umo_buffer_init(&buf, newname, sizeof(newname));
    result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, directory, &buf);
    if (result != UMO_R_SUCCESS)
      fatal("Failed to build public key filename: %s", umo_result_totext(result));
    printf("%s\n", newname);
    // Starts again at the beginning of newname; otherwise the private name would be added behind
    // the public one.
    umo_buffer_init(&buf, newname, sizeof(newname));
    result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, directory, &buf);
    if (result != UMO_R_SUCCESS)
      fatal("Failed to build private key filename: %s", umo_result_totext(result));
    printf("%s\n", newname);
  }

  // Both keys must be freed while the key library is still initialized, and directory before mctx
  // is destroyed.
  if (prevkey != nullptr) dst_key_free(&prevkey);
  dst_key_free(&key);
  dst_lib_destroy();
  umo_hash_destroy();
  cleanup_entropy(&ectx);
  cleanup_logging(&log);
  if (verbose > 10) umo_mem_stats(mctx, stdout);
  umo_mem_free(mctx, directory);
  umo_mem_destroy(&mctx);
  // Output is buffered, so a full disk or a closed pipe may show up only at this flush. Testing
  // the stream afterwards turns lost output into status 1, although the key files may already have
  // been rewritten by then.
  fflush(stdout);
  return ferror(stdout) ? 1 : 0;
}
