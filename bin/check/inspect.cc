// tarn-inspect / tarn-render: one program under two names. As tarn-inspect it
// checks a zone file: the file is loaded with the zone checks and what the
// loader and the target checks find is reported. As tarn-render it converts a
// zone file: it loads it with stricter default checks and always writes the
// loaded zone out, as text or raw data. The name it was started under picks
// the mode.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <umo/commandline.h>
#include <umo/dir.h>
#include <umo/entropy.h>
#include <umo/error.h>
#include <umo/hash.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/string.h>

#include <dns/log.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/zone.h>

#include <check/check-tool.h>

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

namespace {

enum { progmode_check = 0, progmode_compile = 1 };

int progmode = progmode_check;
std::string prog_name;
// Filled by load_zone in main and released there. It has to be null when load_zone is called, so
// nothing sets it earlier.
dns_zone_t *zone = nullptr;

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: %s [-djqvD] [-c class] [-f inputformat] [-F outputformat] [-t directory] "
          "[-w directory] [-k (ignore|warn|fail)] [-n (ignore|warn|fail)] "
          "[-m (ignore|warn|fail)] [-r (ignore|warn|fail)] "
          "[-i (full|full-sibling|local|local-sibling|none)] [-M (ignore|warn|fail)] "
          "[-S (ignore|warn|fail)] [-W (ignore|warn)] %s zonename filename\n",
          prog_name.c_str(), progmode == progmode_compile ? "-o filename" : "[-o filename]");
  exit(1);
}

// Changes just the given bits of zone_options and leaves the rest. Options are applied in
// command-line order, so a later one overrides an earlier one on the same bits.
void setbits(uint32_t bits, bool on) {
  if (on)
    zone_options |= bits;
  else
    zone_options &= ~bits;
}

// warn/fail/ignore for a (check, fatal) pair: warn = (on, off), fail = (on,
// on), ignore = (off, off).
void checkmode(char option, const char *arg, uint32_t check, uint32_t fatal) {
  // Both bits are written in each accepted mode, so nothing is left over from the defaults or an
  // earlier option. tarn-render starts with both name bits on (0x1800); -k warn leaves 0x0800 and
  // -k ignore leaves neither.
  if (strcmp(arg, "warn") == 0) {
    setbits(check, true);
    setbits(fatal, false);
  } else if (strcmp(arg, "fail") == 0) {
    setbits(check, true);
    setbits(fatal, true);
  } else if (strcmp(arg, "ignore") == 0) {
    setbits(check, false);
    setbits(fatal, false);
  } else {
    fprintf(stderr, "invalid argument to -%c: %s\n", option, arg);
    exit(1);
  }
}

// warn/fail/ignore for a CNAME-target pair (warn bit, ignore bit): warn =
// (on, off), fail = (off, off), ignore = (on, on).
void cnamemode(char option, const char *arg, uint32_t warn, uint32_t ignore) {
  // Here the second bit silences the report instead of making it fatal, so the pair can't go
  // through checkmode: "fail" sets both bits there and clears both here. -M warn gives 0x080000,
  // -M ignore gives 0x180000.
  if (strcmp(arg, "warn") == 0) {
    setbits(warn, true);
    setbits(ignore, false);
  } else if (strcmp(arg, "fail") == 0) {
    setbits(warn, false);
    setbits(ignore, false);
  } else if (strcmp(arg, "ignore") == 0) {
    setbits(warn, true);
    setbits(ignore, true);
  } else {
    fprintf(stderr, "invalid argument to -%c: %s\n", option, arg);
    exit(1);
  }
}

// The base name of the first command-line word, without a "lt-" prefix left
// by a libtool-style wrapper.
std::string base_name(const char *argv0) {
  // The backslash is tried only when there is no slash. "/usr/bin/lt-tarn-render" becomes
  // "lt-tarn-render" and then "tarn-render"; a word with no separator is used from its start.
  const char *p = strrchr(argv0, '/');
  if (p == nullptr) p = strrchr(argv0, '\\');
  p = p != nullptr ? p + 1 : argv0;
  if (strncmp(p, "lt-", 3) == 0) p += 3;
  return p;
}

bool isstdout(const char *name) {
  return name == nullptr || strcmp(name, "-") == 0 || strcmp(name, "/dev/fd/1") == 0 ||
         strcmp(name, "/dev/stdout") == 0;
}

}  // namespace

int main(int argc, char **argv) {
  prog_name = base_name(argc > 0 ? argv[0] : "");
  if (strcasecmp(prog_name.c_str(), "tarn-inspect") == 0 ||
      strcasecmp(prog_name.c_str(), "tarn-inspect.exe") == 0) {
    progmode = progmode_check;
  } else if (strcasecmp(prog_name.c_str(), "tarn-render") == 0 ||
             strcasecmp(prog_name.c_str(), "tarn-render.exe") == 0) {
    progmode = progmode_compile;
  } else {
    fprintf(stderr, "%s: started under an unknown name; run as tarn-inspect or tarn-render\n",
            prog_name.c_str());
    exit(1);
  }

  // Added to the initial 0x2b6890 before the options are read, so that an option can still switch
  // a default off. Both modes gain the duplicate-record and SPF checks. tarn-render also gets the
  // fatal bits of the NS and name checks (0x0100 and 0x1000); its other bits are already in the
  // initial value. The results are 0xA02B6890 and 0xA02B7990.
  if (progmode == progmode_check)
    zone_options |= 0xA0000000u;
  else
    zone_options |= 0xA0003980u;

  const char *classname = "IN";
  const char *inputformatstr = nullptr;
  const char *outputformatstr = nullptr;
  dns_masterformat_t inputformat = dns_masterformat_text;
  dns_masterformat_t outputformat = dns_masterformat_text;
  uint32_t rawversion = 1;
  const dns_master_style_t *outputstyle = &dns_master_style_full;
  const char *output_filename = nullptr;
  const char *workdir = nullptr;
  bool dumpzone = false;
  bool quiet = false;
  bool snset = false;
  uint32_t serialnum = 0;
  bool logdump = false;
  FILE *errout = stdout;
  int c;

  // The parser's own messages are switched off; the '?' case below prints them under this
  // program's name.
  umo_commandline_errprint = UMO_FALSE;
  while ((c = umo_commandline_parse(argc, argv, "c:df:hi:jk:L:m:n:qr:s:t:o:vw:DF:M:S:T:W:")) !=
         -1) {
    const char *arg = umo_commandline_argument;
    switch (c) {
      case 'c':
        classname = arg;
        break;
      case 'd':
        debug++;
        break;
      case 'i':
        // Two separate things are set: the integrity and sibling bits for the loader, and the
        // docheck flags that install the address lookups for targets outside the zone. The "local"
        // forms clear the flags. The "-sibling" forms clear the sibling bit, they do not add it.
        // "none" clears everything.
        if (strcmp(arg, "full") == 0) {
          setbits(CHECK_ZONEOPT_CHECKINTEGRITY | CHECK_ZONEOPT_CHECKSIBLING, true);
          docheckmx = docheckns = dochecksrv = UMO_TRUE;
        } else if (strcmp(arg, "full-sibling") == 0) {
          setbits(CHECK_ZONEOPT_CHECKINTEGRITY, true);
          setbits(CHECK_ZONEOPT_CHECKSIBLING, false);
          docheckmx = docheckns = dochecksrv = UMO_TRUE;
        } else if (strcmp(arg, "local") == 0) {
          setbits(CHECK_ZONEOPT_CHECKINTEGRITY | CHECK_ZONEOPT_CHECKSIBLING, true);
          docheckmx = docheckns = dochecksrv = UMO_FALSE;
        } else if (strcmp(arg, "local-sibling") == 0) {
          setbits(CHECK_ZONEOPT_CHECKINTEGRITY, true);
          setbits(CHECK_ZONEOPT_CHECKSIBLING, false);
          docheckmx = docheckns = dochecksrv = UMO_FALSE;
        } else if (strcmp(arg, "none") == 0) {
          setbits(CHECK_ZONEOPT_CHECKINTEGRITY | CHECK_ZONEOPT_CHECKSIBLING, false);
          docheckmx = docheckns = dochecksrv = UMO_FALSE;
        } else {
          fprintf(stderr, "invalid argument to -i: %s\n", arg);
          exit(1);
        }
        break;
      case 'f':
        inputformatstr = arg;
        break;
      case 'F':
        outputformatstr = arg;
        break;
      case 'j':
        nomerge = UMO_FALSE;
        break;
      case 'k':
        checkmode('k', arg, CHECK_ZONEOPT_CHECKNAMES, CHECK_ZONEOPT_CHECKNAMESFAIL);
        break;
      case 'L': {
        // Decimal, octal with a leading 0 or hexadecimal with 0x; the low 32
        // bits are used.
        char *end = nullptr;
        // end stays null when the word does not start with a digit, and the test below then fails.
        // The digit test matters because strtoull by itself would accept leading blanks and a
        // sign, so "-1" would pass.
        unsigned long long v = 0;
        if (isdigit((unsigned char)arg[0])) v = strtoull(arg, &end, 0);
        if (end == nullptr || *end != '\0') {
          fprintf(stderr, "source serial number must be numeric");
          exit(1);
        }
        snset = true;
        serialnum = (uint32_t)v;
        break;
      }
      case 'n':
        checkmode('n', arg, CHECK_ZONEOPT_CHECKNS, CHECK_ZONEOPT_FATALNS);
        break;
      case 'm':
        checkmode('m', arg, CHECK_ZONEOPT_CHECKMX, CHECK_ZONEOPT_CHECKMXFAIL);
        break;
      case 'M':
        cnamemode('M', arg, CHECK_ZONEOPT_WARNMXCNAME, CHECK_ZONEOPT_IGNOREMXCNAME);
        break;
      case 'o':
        output_filename = arg;
        break;
      case 'q':
        quiet = true;
        break;
      case 'r':
        checkmode('r', arg, CHECK_ZONEOPT_CHECKDUPRR, CHECK_ZONEOPT_CHECKDUPRRFAIL);
        break;
      case 's':
        if (strcmp(arg, "full") == 0) {
          outputstyle = &dns_master_style_full;
        } else if (strcmp(arg, "relative") == 0) {
          outputstyle = &dns_master_style_default;
        } else {
          fprintf(stderr, "unknown or unsupported style: %s\n", arg);
          exit(1);
        }
        break;
      case 'S':
        cnamemode('S', arg, CHECK_ZONEOPT_WARNSRVCNAME, CHECK_ZONEOPT_IGNORESRVCNAME);
        break;
      case 't': {
        // Takes effect at once, while -w is only stored, so the -w directory is looked up inside
        // the new root whichever option came first.
        umo_result_t result = umo_dir_chroot(arg);
        if (result != UMO_R_SUCCESS) {
          fprintf(stderr, "umo_dir_chroot: %s: %s\n", arg, umo_result_totext(result));
          exit(1);
        }
        break;
      }
      case 'T':
        if (strcmp(arg, "warn") == 0) {
          setbits(CHECK_ZONEOPT_CHECKSPF, true);
        } else if (strcmp(arg, "ignore") == 0) {
          setbits(CHECK_ZONEOPT_CHECKSPF, false);
        } else {
          fprintf(stderr, "invalid argument to -T: %s\n", arg);
          exit(1);
        }
        break;
      case 'v':
        printf(TARN_VERSION "\n");
        exit(0);
      case 'w':
        workdir = arg;
        break;
      case 'D':
        dumpzone = true;
        break;
      case 'W':
        if (strcmp(arg, "warn") == 0)
          setbits(CHECK_ZONEOPT_CHECKWILDCARD, true);
        else if (strcmp(arg, "ignore") == 0)
          setbits(CHECK_ZONEOPT_CHECKWILDCARD, false);
        break;
      case '?':
        if (umo_commandline_option != '?')
          fprintf(stderr, "%s: invalid argument -%c\n", prog_name.c_str(),
                  umo_commandline_option);
        usage();
      case 'h':
      default:
        usage();
    }
  }

  // Done before the zone is loaded, so relative names of the input and output files start from
  // this directory.
  if (workdir != nullptr) {
    umo_result_t result = umo_dir_chdir(workdir);
    if (result != UMO_R_SUCCESS) {
      fprintf(stderr, "umo_dir_chdir: %s: %s\n", workdir, umo_result_totext(result));
      exit(1);
    }
  }

  if (inputformatstr != nullptr) {
    if (strcasecmp(inputformatstr, "text") == 0) {
      inputformat = dns_masterformat_text;
    } else if (strcasecmp(inputformatstr, "raw") == 0) {
      inputformat = dns_masterformat_raw;
    } else if (strncasecmp(inputformatstr, "raw=", 4) == 0) {
      // The text after "raw=" is not looked at, so "raw=7" is accepted here with the warning; the
      // same word given to -F is refused.
      inputformat = dns_masterformat_raw;
      fprintf(stderr, "WARNING: input format raw, version ignored\n");
    } else {
      fprintf(stderr, "unknown file format: %s\n", inputformatstr);
      exit(1);
    }
  }

  if (outputformatstr != nullptr) {
    if (strcasecmp(outputformatstr, "text") == 0) {
      outputformat = dns_masterformat_text;
    } else if (strcasecmp(outputformatstr, "raw") == 0) {
      outputformat = dns_masterformat_raw;
    } else if (strncasecmp(outputformatstr, "raw=", 4) == 0) {
      outputformat = dns_masterformat_raw;
      uint32_t v;
      // Only 0 and 1 are accepted, and plain "raw" keeps the initial 1. The order of the two tests
      // makes sure v is read only after a successful parse.
      if (umo_parse_uint32(&v, outputformatstr + 4, 10) != UMO_R_SUCCESS || v > 1) {
        fprintf(stderr, "unknown raw format version\n");
        exit(1);
      }
      rawversion = v;
    } else {
      fprintf(stderr, "unknown file format: %s\n", outputformatstr);
      exit(1);
    }
  }

  // Converting always writes the zone, and the target has to be named even for standard output, as
  // "-o -".
  if (progmode == progmode_compile) {
    dumpzone = true;
    logdump = !quiet;
    if (output_filename == nullptr) {
      fprintf(stderr, "output file required, but not specified\n");
      usage();
    }
  }
  // For tarn-inspect, -o implies -D; -D alone leaves the name null, which means standard output.
  if (output_filename != nullptr) dumpzone = true;

  if (umo_commandline_index + 2 != argc) usage();

  if (dumpzone && isstdout(output_filename)) {
    // Nothing but the zone may reach standard output.
    errout = stderr;
    logdump = false;
  }

  umo_mem_t *mctx = nullptr;
  RUNTIME_CHECK(umo_mem_create(0, 0, &mctx) == UMO_R_SUCCESS);
  umo_log_t *lctx = nullptr;
  // With -q no logging context is made and lctx stays null, which the clean-up tests for. This has
  // to come after errout is settled, because the channel is tied to that stream.
  if (!quiet) RUNTIME_CHECK(setup_logging(mctx, errout, &lctx) == UMO_R_SUCCESS);
  umo_entropy_t *ectx = nullptr;
  RUNTIME_CHECK(umo_entropy_create(mctx, &ectx) == UMO_R_SUCCESS);
  RUNTIME_CHECK(umo_hash_create(mctx, ectx, DNS_NAME_MAXWIRE) == UMO_R_SUCCESS);
  dns_result_register();

  const char *origin = argv[umo_commandline_index];
  const char *filename = argv[umo_commandline_index + 1];
  umo_result_t result = load_zone(mctx, origin, filename, inputformat, classname, &zone);

  // The serial travels with the zone: dump_zone is given the zone but no serial, so it has to be
  // attached before the dump.
  if (snset && result == UMO_R_SUCCESS) {
    dns_masterrawheader_t header;
    dns_master_initrawheader(&header);
    header.flags = DNS_MASTERRAW_SOURCESERIALSET;
    header.sourceserial = serialnum;
    dns_zone_setrawdata(zone, &header);
  }

  if (result == UMO_R_SUCCESS && dumpzone) {
    // logdump is left on only in tarn-render with a file other than standard output, so
    // output_filename can't be null here. The flush shows the unfinished line while the zone is
    // being written.
    if (logdump) {
      fprintf(errout, "dump zone to %s...", output_filename);
      fflush(errout);
    }
    // Replaces the load result, so a failed write also suppresses "OK" and makes the exit status
    // 1.
    result = dump_zone(origin, zone, output_filename, outputformat, outputstyle, rawversion);
    if (logdump) fprintf(errout, "done\n");
  }

  if (!quiet && result == UMO_R_SUCCESS) fprintf(errout, "OK\n");

  // The clean-up runs after a failed load too. The zone goes first, the contexts are cleared
  // before the log they refer to is destroyed, and the memory context goes last because the
  // objects above were made from it.
  if (zone != nullptr) dns_zone_detach(&zone);
  dns_name_destroy();
  if (lctx != nullptr) {
    dns_log_setcontext(nullptr);
    umo_log_setcontext(nullptr);
    umo_log_destroy(&lctx);
  }
  umo_hash_destroy();
  umo_entropy_detach(&ectx);
  umo_mem_destroy(&mctx);

  return result == UMO_R_SUCCESS ? 0 : 1;
}
