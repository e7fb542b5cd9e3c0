// The entry point of the name server: the command line, the order in which the
// process is set up and torn down, the handlers through which assertion failures
// and library errors end or are reported, and the base library's managers.
//
// Everything after start-up runs in task events; main only sets up, runs the
// application loop (a SIGHUP comes back as a reload request) and tears down.
#include <openssl/opensslv.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libxml/xmlversion.h>

#include <umo/app.h>
#include <umo/assertions.h>
#include <umo/commandline.h>
#include <umo/entropy.h>
#include <umo/error.h>
#include <umo/file.h>
#include <umo/hash.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/net.h>
#include <umo/os.h>
#include <umo/resource.h>
#include <umo/result.h>
#include <umo/socket.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>

#include <dns/name.h>
#include <dns/result.h>
#include <dst/result.h>
#include <umocc/result.h>

#include <tarnd/builtin.h>
#include <tarnd/globals.h>
#include <tarnd/log.h>
#include <tarnd/main.h>
#include <tarnd/ns_smf_globals.h>
#include <tarnd/os.h>
#include <tarnd/server.h>

#include <smf/libscf.h>

// In the getopt manner, a letter followed by a colon takes an argument, which parse_command_line
// reads from umo_commandline_argument. A letter added here needs its own case in that switch,
// because the default branch ends the process.
#define NS_MAIN_ARGS "46c:C:d:E:fFgi:lm:n:N:p:P:sS:t:T:U:u:vVx:"

// Prefixes the messages early_vlog sends to stderr. main overwrites the initial value with the
// name taken from argv[0], and a result of "plumed" selects the resolver-only mode.
static char program_name[256] = "tarnd";
static char saved_command_line[512];
// Static storage because setup leaves ns_g_conffile pointing into it for the rest of the run.
static char absolute_conffile[1024];
static bool want_stats = false;
// Set by -S and handed to the socket manager when create_managers builds it. It stays 0 when the
// option is absent.
static unsigned int maxsocks = 0;
static int maxudp = 0;
// Owned heap string, or null when no statistics file is wanted. It is replaced and released only
// through ns_main_setmemstats, and main reads it after the server has been destroyed.
static char *memstats = nullptr;

struct flag_def {
  const char *name;
  unsigned int value;
};

// The entry with the null name ends the table: set_flags has no length to go by and would run past
// the array without it.
static const flag_def mem_debug_flags[] = {
    {"trace", UMO_MEM_DEBUGTRACE}, {"record", UMO_MEM_DEBUGRECORD}, {"usage", UMO_MEM_DEBUGUSAGE},
    {"size", UMO_MEM_DEBUGSIZE},   {"mctx", UMO_MEM_DEBUGCTX},      {nullptr, 0},
};

// --- Early messages ------------------------------------------------------------------

static void early_vlog(int level, const char *format, va_list args) {
  if (ns_g_lctx != nullptr) {
    umo_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, level, format, args);
  } else {
    fprintf(stderr, "%s: ", program_name);
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
  }
}

void ns_main_earlywarning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  early_vlog(UMO_LOG_WARNING, format, args);
  va_end(args);
}

// Does not return, and callers such as parse_int and setup rely on that by carrying on without an
// error path. It leaves through exit(1) without running cleanup, so managers and the memory
// context are not torn down on this route.
void ns_main_earlyfatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  early_vlog(UMO_LOG_CRITICAL, format, args);
  va_end(args);
  if (ns_g_lctx != nullptr) {
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_CRITICAL,
                  "exiting (due to early fatal error)");
  }
  exit(1);
}

void ns_main_setmemstats(const char *filename) {
  // Held in the system allocator: it must outlive the main memory context.
  free(memstats);
  // Cleared separately because a null filename skips the strdup. Without this the pointer would
  // still name the freed string, and the next call would free it again.
  memstats = nullptr;
  if (filename != nullptr) memstats = strdup(filename);
}

// --- Handlers installed into the base library ------------------------------------------

static void assertion_failed(const char *file, int line, umo_assertiontype_t type,
                             const char *cond) {
  if (ns_g_lctx != nullptr) {
    // A failure while logging must end through the library's own handling.
    umo_assertion_setcallback(nullptr);
    void *tracebuf[128];
    int nframes = 0;
    umo_result_t result = umo_backtrace_gettrace(tracebuf, 128, &nframes);
    // When the trace cannot be taken, a count of zero both drops the ", back trace" suffix and
    // skips the frame loop, so unset entries of tracebuf are not read.
    if (result != UMO_R_SUCCESS) nframes = 0;
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_CRITICAL,
                  "%s:%d: %s(%s) failed%s", file, line, umo_assertion_typetotext(type), cond,
                  nframes > 0 ? ", back trace" : "");
    for (int i = 0; i < nframes; i++) {
      const char *fname = nullptr;
      unsigned long offset = 0;
      if (umo_backtrace_getsymbol(tracebuf[i], &fname, &offset) == UMO_R_SUCCESS &&
          fname != nullptr) {
        umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_CRITICAL,
                      "#%d %p in %s()+0x%lx", i, tracebuf[i], fname, offset);
      } else {
        umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_CRITICAL,
                      "#%d %p in ??", i, tracebuf[i]);
      }
    }
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_CRITICAL,
                  "exiting (due to assertion failure)");
  } else {
    fprintf(stderr, "%s:%d: %s(%s) failed\n", file, line, umo_assertion_typetotext(type), cond);
    fflush(stderr);
  }
  abort();
}

static void library_fatal_error(const char *file, int line, const char *format, va_list args) {
  if (ns_g_lctx != nullptr) {
    // Unhooks this handler before logging, so that a fatal error raised by the logging calls below
    // does not come back here and recurse.
    umo_error_setfatal(nullptr);
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_CRITICAL,
                  "%s:%d: fatal error:", file, line);
    umo_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_CRITICAL,
                   format, args);
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_CRITICAL,
                  "exiting (due to fatal error in library)");
  } else {
    fprintf(stderr, "%s:%d: fatal error: ", file, line);
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
  }
  abort();
}

// Unlike the fatal handler, this one returns. The code that reported the error goes on and has to
// deal with the failure itself, as create_managers does by returning UMO_R_UNEXPECTED after each
// report.
static void library_unexpected_error(const char *file, int line, const char *format,
                                     va_list args) {
  if (ns_g_lctx != nullptr) {
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_ERROR,
                  "%s:%d: unexpected error:", file, line);
    umo_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_ERROR, format,
                   args);
  } else {
    fprintf(stderr, "%s:%d: unexpected error: ", file, line);
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
  }
}

// --- Command line ------------------------------------------------------------------

static void plumed_usage(void) {
  fprintf(stderr,
          "usage: plumed [-4|-6] [-c conffile | -C resolvconffile] [-d debuglevel]\n"
          "              [-f|-g] [-n number_of_cpus] [-p port] [-P listen-port] [-s]\n"
          "              [-t chrootdir] [-u username] [-i pidfile]\n"
          "              [-m {usage|trace|record|size|mctx}]\n");
}

// The text depends on ns_g_plumedonly, which is set by the program name or by -l. An -l that
// follows the offending option on the command line has therefore not taken effect yet.
static void usage(void) {
  if (ns_g_plumedonly) {
    plumed_usage();
    return;
  }
  fprintf(stderr,
          "usage: tarnd [-4|-6] [-c conffile] [-d debuglevel] [-E engine] [-f|-g]\n"
          "             [-n number_of_cpus] [-p port] [-s] [-t chrootdir] [-u username]\n"
          "             [-m {usage|trace|record|size|mctx}]\n");
}

static void save_command_line(int argc, char *argv[]) {
  char *dst = saved_command_line;
  // Marks the last byte, which is kept for the NUL. With 512 bytes this is index 511, so on
  // truncation the dots land in 508 to 510 and the terminator stays in place.
  char *const eob = saved_command_line + sizeof(saved_command_line) - 1;
  bool truncated = false;
  // Refuses a character once the buffer is full and records that in truncated. The breaks below
  // leave only the inner loop; it is the flag in the outer loop's condition that stops further
  // arguments from being copied.
  auto put = [&](char c) {
    if (dst == eob) {
      truncated = true;
      return false;
    }
    *dst++ = c;
    return true;
  };
  for (int i = 1; i < argc && !truncated; i++) {
    if (!put(' ')) break;
    for (const char *src = argv[i]; *src != '\0'; src++) {
      // isalnum is undefined for negative values other than EOF, which a plain char above 127 can
      // be, so the byte is widened as unsigned.
      unsigned char c = static_cast<unsigned char>(*src);
      bool plain = isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
      if (!plain && !put('\\')) break;
      if (!put(static_cast<char>(c))) break;
    }
  }
  *dst = '\0';
  // A full buffer ends in "..." and its NUL.
  if (truncated) memcpy(eob - 3, "...", 3);
}

// Accepts decimal values from 0 to INT_MAX and ends the process on others. "4x" stops at the 'x'
// and is reported as not numeric. "5000000000" fits a 64-bit long but changes when cast to int, so
// it is out of range.
static int parse_int(const char *arg, const char *desc) {
  char *endp = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long tmp = strtol(arg, &endp, 10);
  if (*endp != '\0') ns_main_earlyfatal("%s '%s' must be numeric", desc, arg);
  if (tmp < 0 || tmp != static_cast<int>(tmp) || errno == ERANGE)
    ns_main_earlyfatal("%s '%s' out of range", desc, arg);
  return static_cast<int>(tmp);
}

static in_port_t parse_port(const char *arg) {
  int port = parse_int(arg, "port");
  // The range is checked on the int, before narrowing. A 16-bit port type would turn 65537 into 1
  // and hide the mistake.
  if (port < 1 || port > 65535) ns_main_earlyfatal("port '%s' out of range", arg);
  return static_cast<in_port_t>(port);
}

// Walks a comma-separated list and ORs each name's bits into *ret, so bits already there survive
// and repeated -m options add up. For "trace,size" the first pass compares the 5 bytes "trace",
// then arg moves past the comma to "size". Names must match in full: "trac" is refused, and so is
// the empty item left by a trailing comma.
static void set_flags(const char *arg, const flag_def *defs, unsigned int *ret) {
  for (;;) {
    const char *end = strchr(arg, ',');
    size_t arglen = end != nullptr ? static_cast<size_t>(end - arg) : strlen(arg);
    // Despite its name, this records that the current item was found in the table.
    bool clear = false;
    const flag_def *def;
    for (def = defs; def->name != nullptr; def++) {
      if (arglen == strlen(def->name) && memcmp(arg, def->name, arglen) == 0) {
        *ret |= def->value;
        clear = true;
        break;
      }
    }
    if (!clear) ns_main_earlyfatal("unrecognized flag '%.*s'", static_cast<int>(arglen), arg);
    if (end == nullptr) break;
    arg = end + 1;
  }
}

// Leaves the line open, so -v can end it with a newline and -V can append the build details to it.
static void print_version_line(void) {
  printf("%s %s", ns_g_product, ns_g_version);
  if (*ns_g_description != '\0') printf(" %s", ns_g_description);
}

static void parse_command_line(int argc, char *argv[]) {
  bool disable6 = false;
  bool disable4 = false;

  save_command_line(argc, argv);

  // Turns off the parser's own messages, since the '?' case below prints the usage text and its
  // own error.
  umo_commandline_errprint = UMO_FALSE;
  int ch;
  while ((ch = umo_commandline_parse(argc, argv, NS_MAIN_ARGS)) != -1) {
    switch (ch) {
      case '4':
        // Each of the two options checks the flag set by the other, so the conflict is caught in
        // either order while repeating the same option is accepted. The probe comes before the
        // other family is disabled, so the process is not left with no usable protocol.
        if (disable4) ns_main_earlyfatal("cannot specify -4 and -6");
        if (umo_net_probeipv4() != UMO_R_SUCCESS) ns_main_earlyfatal("IPv4 not supported by OS");
        umo_net_disableipv6();
        disable6 = true;
        break;
      case '6':
        if (disable6) ns_main_earlyfatal("cannot specify -4 and -6");
        if (umo_net_probeipv6() != UMO_R_SUCCESS) ns_main_earlyfatal("IPv6 not supported by OS");
        umo_net_disableipv4();
        disable4 = true;
        break;
      case 'c':
        if (plumed_g_useresolvconf) ns_main_earlyfatal("cannot specify -c and -C");
        ns_g_conffile = umo_commandline_argument;
        // Both names receive the same pointer. setup compares the pointers to see that one file
        // serves both and then makes the path absolute only once.
        plumed_g_conffile = umo_commandline_argument;
        ns_g_conffileset = true;
        break;
      case 'C':
        if (ns_g_conffileset) ns_main_earlyfatal("cannot specify -c and -C");
        plumed_g_resolvconffile = umo_commandline_argument;
        plumed_g_useresolvconf = true;
        break;
      case 'd':
        ns_g_debuglevel = static_cast<unsigned int>(parse_int(umo_commandline_argument, "debug level"));
        break;
      case 'E':
        ns_g_engine = umo_commandline_argument;
        break;
      case 'f':
        ns_g_foreground = true;
        break;
      case 'g':
        ns_g_foreground = true;
        ns_g_logstderr = true;
        break;
      case 'i':
        plumed_g_defaultpidfile = umo_commandline_argument;
        break;
      case 'l':
        ns_g_plumedonly = true;
        break;
      case 'm':
        set_flags(umo_commandline_argument, mem_debug_flags, &umo_mem_debugging);
        break;
      case 'N':
      case 'n':
        ns_g_cpus = static_cast<unsigned int>(parse_int(umo_commandline_argument, "number of cpus"));
        // An explicit 0 becomes one thread here, because create_managers takes a zero count to
        // mean that none was chosen and substitutes the number of detected processors.
        if (ns_g_cpus == 0) ns_g_cpus = 1;
        break;
      case 'p':
        ns_g_port = parse_port(umo_commandline_argument);
        break;
      case 'P':
        plumed_g_listenport = parse_port(umo_commandline_argument);
        break;
      case 's':
        want_stats = true;
        break;
      case 'S':
        maxsocks = static_cast<unsigned int>(
            parse_int(umo_commandline_argument, "max number of sockets"));
        break;
      case 't':
        ns_g_chrootdir = umo_commandline_argument;
        break;
      case 'T':
        if (strcmp(umo_commandline_argument, "clienttest") == 0)
          ns_g_clienttest = true;
        else if (strcmp(umo_commandline_argument, "nosoa") == 0)
          ns_g_nosoa = true;
        else if (strcmp(umo_commandline_argument, "noaa") == 0)
          ns_g_noaa = true;
        else if (strcmp(umo_commandline_argument, "maxudp512") == 0)
          maxudp = 512;
        else if (strcmp(umo_commandline_argument, "maxudp1460") == 0)
          maxudp = 1460;
        else if (strcmp(umo_commandline_argument, "nosyslog") == 0)
          ns_g_nosyslog = true;
        else if (strcmp(umo_commandline_argument, "nonearest") == 0)
          ns_g_nonearest = true;
        else
          fprintf(stderr, "unknown -T flag '%s\n", umo_commandline_argument);
        break;
      case 'U':
        ns_g_udpdisp = static_cast<unsigned int>(
            parse_int(umo_commandline_argument, "number of UDP listeners per interface"));
        break;
      case 'u':
        ns_g_username = umo_commandline_argument;
        break;
      case 'v':
        print_version_line();
        printf("\n");
        exit(0);
      case 'V':
        print_version_line();
        printf(" <id:%s> built by %s with %s\n", ns_g_srcid, ns_g_builder, ns_g_configargs);
#if defined(__clang__)
        // Clang also defines __GNUC__, so it has to be tested first. The three parts are packed a
        // byte apart and printed in hex: 1.2.3 would show as 0x10203.
        printf("compiled by CLANG version %#x\n",
               __clang_major__ << 16 | __clang_minor__ << 8 | __clang_patchlevel__);
#elif defined(__GNUC__)
        printf("compiled by GCC version %#x\n",
               __GNUC__ << 16 | __GNUC_MINOR__ << 8 | __GNUC_PATCHLEVEL__);
#endif
        printf("using OpenSSL version: %s\n", OPENSSL_VERSION_TEXT);
        printf("using libxml2 version: %s\n", LIBXML_DOTTED_VERSION);
        exit(0);
      case 'F':
        // Reserved: treated like a letter the parser does not know.
      case '?':
        usage();
        // Asking for -? explicitly is a request for help and ends with status 0. Any other letter
        // arriving here goes on to the fatal message and status 1.
        if (umo_commandline_option == '?') exit(0);
        ns_main_earlyfatal("unknown option '-%c'", umo_commandline_option);
      default:
        ns_main_earlyfatal("parsing options returned %d", ch);
    }
  }

  argc -= umo_commandline_index;
  if (argc > 0) {
    usage();
    ns_main_earlyfatal("extra command line arguments");
  }
}

// --- Entry points of the modules beside the server core ------------------------------
// The built-in zone drivers, the external-module loader and the lightweight
// resolver are modules of their own; until they are built these seams stand for
// their entry points and only say so at debug level.

static void builtin_init(void) { (void)ns_builtin_init(); }

static void builtin_deinit(void) { ns_builtin_deinit(); }

// Reports success so that setup, which treats any other result as fatal, continues without the
// modules.
static umo_result_t dlz_dlopen_init(umo_mem_t *mctx) {
  UMO_UNUSED(mctx);
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_DEBUG(1),
                "external zone-database modules are not built yet");
  return UMO_R_SUCCESS;
}

static void dlz_dlopen_clear(void) {}

static void plumed_shutdown(void) {
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_DEBUG(1),
                "lightweight resolver listeners are not built yet: none to shut down");
}

// --- Managers --------------------------------------------------------------------------

static umo_result_t create_managers(void) {
  if (ns_g_cpus == 0) ns_g_cpus = ns_g_cpus_detected;
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, UMO_LOG_INFO,
                "found %u CPU%s, using %u worker thread%s", ns_g_cpus_detected,
                ns_g_cpus_detected == 1 ? "" : "s", ns_g_cpus, ns_g_cpus == 1 ? "" : "s");
  if (ns_g_udpdisp == 0) ns_g_udpdisp = ns_g_cpus_detected;
  // Must follow the settling of ns_g_cpus, which is the upper bound here. With 8 processors
  // detected, -n 4 and no -U, the listener count starts at 8 and is cut to 4.
  if (ns_g_udpdisp > ns_g_cpus) ns_g_udpdisp = ns_g_cpus;
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, UMO_LOG_INFO,
                "using %u UDP listener%s per interface", ns_g_udpdisp,
                ns_g_udpdisp == 1 ? "" : "s");

  umo_result_t result = umo_taskmgr_create(ns_g_mctx, ns_g_cpus, 0, &ns_g_taskmgr);
  if (result != UMO_R_SUCCESS) {
    UNEXPECTED_ERROR("umo_taskmgr_create() failed: %s", umo_result_totext(result));
    return UMO_R_UNEXPECTED;
  }
  result = umo_timermgr_create(ns_g_mctx, &ns_g_timermgr);
  if (result != UMO_R_SUCCESS) {
    UNEXPECTED_ERROR("umo_timermgr_create() failed: %s", umo_result_totext(result));
    return UMO_R_UNEXPECTED;
  }
  result = umo_socketmgr_create2(ns_g_mctx, &ns_g_socketmgr, maxsocks);
  if (result != UMO_R_SUCCESS) {
    UNEXPECTED_ERROR("umo_socketmgr_create() failed: %s", umo_result_totext(result));
    return UMO_R_UNEXPECTED;
  }
  umo_socketmgr_maxudp(ns_g_socketmgr, maxudp);
  unsigned int socks = 0;
  if (umo_socketmgr_getmaxsockets(ns_g_socketmgr, &socks) == UMO_R_SUCCESS) {
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, UMO_LOG_INFO,
                  "using up to %u sockets", socks);
  }
  result = umo_entropy_create(ns_g_mctx, &ns_g_entropy);
  if (result != UMO_R_SUCCESS) {
    UNEXPECTED_ERROR("umo_entropy_create() failed: %s", umo_result_totext(result));
    return UMO_R_UNEXPECTED;
  }
  // The hash takes the entropy object as an argument, so the entropy has to be created before it.
  result = umo_hash_create(ns_g_mctx, ns_g_entropy, DNS_NAME_MAXWIRE);
  if (result != UMO_R_SUCCESS) {
    UNEXPECTED_ERROR("umo_hash_create() failed: %s", umo_result_totext(result));
    return UMO_R_UNEXPECTED;
  }
  return UMO_R_SUCCESS;
}

// The null checks allow for managers that do not exist. The fallback entropy in particular is
// created only when a chroot directory was given.
static void destroy_managers(void) {
  plumed_shutdown();
  if (ns_g_entropy != nullptr) umo_entropy_detach(&ns_g_entropy);
  if (ns_g_fallbackentropy != nullptr) umo_entropy_detach(&ns_g_fallbackentropy);
  // Destroying the task manager shuts every task down, which runs the server
  // task's shutdown action.
  if (ns_g_taskmgr != nullptr) umo_taskmgr_destroy(&ns_g_taskmgr);
  if (ns_g_timermgr != nullptr) umo_timermgr_destroy(&ns_g_timermgr);
  if (ns_g_socketmgr != nullptr) umo_socketmgr_destroy(&ns_g_socketmgr);
  umo_hash_destroy();
}

// --- Service manager -------------------------------------------------------------------

umo_result_t ns_smf_get_instance(char **ins_name, int debug, umo_mem_t *mctx) {
  REQUIRE(ins_name != nullptr && *ins_name == nullptr);
  scf_handle_t *h = scf_handle_create(SCF_VERSION);
  if (h == nullptr) {
    if (debug) UNEXPECTED_ERROR("scf_handle_create() failed: %s", scf_strerror(scf_error()));
    return UMO_R_FAILURE;
  }
  if (scf_handle_bind(h) == -1) {
    if (debug) UNEXPECTED_ERROR("scf_handle_bind() failed: %s", scf_strerror(scf_error()));
    scf_handle_destroy(h);
    return UMO_R_FAILURE;
  }
  // With a null buffer and size 0 the call only returns the length, which leaves out the
  // terminating NUL. That is why one byte is added for both the allocation and the second call.
  ssize_t namelen = scf_myname(h, nullptr, 0);
  if (namelen == -1) {
    if (debug) UNEXPECTED_ERROR("scf_myname() failed: %s", scf_strerror(scf_error()));
    scf_handle_destroy(h);
    return UMO_R_FAILURE;
  }
  char *instance = static_cast<char *>(umo_mem_allocate(mctx, static_cast<size_t>(namelen) + 1));
  if (instance == nullptr) {
    UNEXPECTED_ERROR("ns_smf_get_instance memory allocation failed: %s",
                     umo_result_totext(UMO_R_NOMEMORY));
    scf_handle_destroy(h);
    return UMO_R_FAILURE;
  }
  if (scf_myname(h, instance, static_cast<size_t>(namelen) + 1) == -1) {
    if (debug) UNEXPECTED_ERROR("scf_myname() failed: %s", scf_strerror(scf_error()));
    scf_handle_destroy(h);
    umo_mem_free(mctx, instance);
    return UMO_R_FAILURE;
  }
  scf_handle_destroy(h);
  *ins_name = instance;
  return UMO_R_SUCCESS;
}

static void disable_smf_instance(void) {
  char *instance = nullptr;
  if (ns_smf_get_instance(&instance, 1, ns_g_mctx) != UMO_R_SUCCESS) return;
  // Flags of 0 leave out SMF_TEMPORARY, so the instance stays disabled across a reboot as well.
  // Without this step the service manager could take the exit for a failure and start the process
  // again.
  if (smf_disable_instance(instance, 0) != 0) {
    UNEXPECTED_ERROR("smf_disable_instance() failed for %s : %s", instance,
                     scf_strerror(scf_error()));
  }
  umo_mem_free(ns_g_mctx, instance);
}

// --- Start-up and tear-down ----------------------------------------------------------

static void log_banner(void) {
  auto notice = [](const char *text) {
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_NOTICE, "%s",
                  text);
  };
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_NOTICE,
                "starting %s %s%s", ns_g_product, ns_g_version, saved_command_line);
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_NOTICE,
                "built with %s", ns_g_configargs);
  notice("----------------------------------------------------");
  notice("TARN is free software maintained by its developers.");
  notice("Report faults and ask for help through the project's");
  notice("issue tracker; there is no separate support service.");
  notice("Read the documentation shipped with the sources.");
  notice("----------------------------------------------------");
}

// A limit that cannot be read is reported as 0. If both readings of the open-files limit fail,
// setup sees two equal values and logs no adjustment.
static umo_resourcevalue_t current_limit(umo_resource_t resource) {
  umo_resourcevalue_t value = 0;
  if (umo_resource_getcurlimit(resource, &value) != UMO_R_SUCCESS) value = 0;
  return value;
}

// Brings the process from parsed options to a created server. The order matters: what needs the
// real root or full privileges comes first, then the chroot, logging, the move to the background,
// and only then the managers and the server. Any failure that cannot be tolerated ends in
// ns_main_earlyfatal.
static void setup(void) {
  // Looked up before the chroot, so the password database of the real root is used.
  ns_os_inituserinfo(ns_g_username);
  ns_os_tzset();
  ns_os_opendevnull();

  char *instance = nullptr;
  // Only a probe: debug is 0 because not running under the service manager is a normal case, and
  // the name is freed at once since just the yes or no is kept.
  ns_smf_got_instance = ns_smf_get_instance(&instance, 0, ns_g_mctx) == UMO_R_SUCCESS ? 1 : 0;
  if (instance != nullptr) umo_mem_free(ns_g_mctx, instance);

  if (ns_g_chrootdir != nullptr) {
    // Opened while the real root is still in place, since the new root may have no /dev/random.
    // Failing to open the device brings only a warning, and the object without a source is then
    // dropped.
    umo_result_t result = umo_entropy_create(ns_g_mctx, &ns_g_fallbackentropy);
    if (result != UMO_R_SUCCESS)
      ns_main_earlyfatal("umo_entropy_create() failed: %s", umo_result_totext(result));
    result = umo_entropy_createfilesource(ns_g_fallbackentropy, "/dev/random");
    if (result != UMO_R_SUCCESS) {
      ns_main_earlywarning("could not open pre-chroot entropy source %s: %s", "/dev/random",
                           umo_result_totext(result));
      umo_entropy_detach(&ns_g_fallbackentropy);
    }
  }

  ns_g_cpus_detected = umo_os_ncpus();

  // The chroot call itself needs privileges, so they can be reduced only after it.
  ns_os_chroot(ns_g_chrootdir);
  ns_os_minprivs();

  umo_result_t result = ns_log_init(ns_g_username != nullptr);
  if (result != UMO_R_SUCCESS) ns_main_earlyfatal("ns_log_init() failed: %s", umo_result_totext(result));

  // Comes after log initialisation, so a failure there can still reach the terminal, and before
  // create_managers, because a fork carries only the calling thread into the child and worker
  // threads started earlier would be lost.
  if (!ns_g_foreground) ns_os_daemonize();

  result = umo_app_start();
  if (result != UMO_R_SUCCESS)
    ns_main_earlyfatal("umo_app_start() failed: %s", umo_result_totext(result));

  log_banner();
  // The base library keeps no symbol table of its own (back traces resolve names
  // through the dynamic linker), so there is no table to dump.

  ns_g_initstacksize = current_limit(umo_resource_stacksize);
  ns_g_initdatasize = current_limit(umo_resource_datasize);
  ns_g_initcoresize = current_limit(umo_resource_coresize);
  ns_g_initopenfiles = current_limit(umo_resource_openfiles);
  // The starting limits are stored above before this call can change the open-files one, which is
  // what allows the comparison and the message below.
  ns_os_adjustnofile();
  umo_resourcevalue_t nofile = current_limit(umo_resource_openfiles);
  if (nofile != ns_g_initopenfiles) {
    umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_NOTICE,
                  "adjusted limit on open files from %llu to %llu",
                  static_cast<unsigned long long>(ns_g_initopenfiles),
                  static_cast<unsigned long long>(nofile));
  }

  // Both names are made absolute: a "directory" option changes the working
  // directory, and a reload must still find the file it was started with.
  if (!umo_file_isabsolute(ns_g_conffile)) {
    result = umo_file_absolutepath(ns_g_conffile, absolute_conffile, sizeof(absolute_conffile));
    if (result != UMO_R_SUCCESS)
      ns_main_earlyfatal("could not construct absolute path of configuration file: %s",
                         umo_result_totext(result));
    // Compares pointers, not text, and must do so before ns_g_conffile is redirected. If both
    // names were the same string, both now use the one absolute buffer, and the next block finds
    // an absolute path and skips its work.
    bool same = plumed_g_conffile == ns_g_conffile;
    ns_g_conffile = absolute_conffile;
    if (same) plumed_g_conffile = absolute_conffile;
  }
  static char absolute_plumedconf[1024];
  if (!umo_file_isabsolute(plumed_g_conffile)) {
    result = umo_file_absolutepath(plumed_g_conffile, absolute_plumedconf,
                                   sizeof(absolute_plumedconf));
    if (result != UMO_R_SUCCESS)
      ns_main_earlyfatal("could not construct absolute path of configuration file: %s",
                         umo_result_totext(result));
    plumed_g_conffile = absolute_plumedconf;
  }
  // The resolver file too, for the same reason.
  static char absolute_resolvconf[1024];
  if (!umo_file_isabsolute(plumed_g_resolvconffile)) {
    result = umo_file_absolutepath(plumed_g_resolvconffile, absolute_resolvconf,
                                   sizeof(absolute_resolvconf));
    if (result != UMO_R_SUCCESS)
      ns_main_earlyfatal("could not construct absolute path of resolver file: %s",
                         umo_result_totext(result));
    plumed_g_resolvconffile = absolute_resolvconf;
  }

  result = umo_time_now(&ns_g_boottime);
  if (result != UMO_R_SUCCESS) ns_main_earlyfatal("umo_time_now() failed: %s", umo_result_totext(result));

  result = create_managers();
  if (result != UMO_R_SUCCESS)
    ns_main_earlyfatal("create_managers() failed: %s", umo_result_totext(result));

  builtin_init();
  result = dlz_dlopen_init(ns_g_mctx);
  if (result != UMO_R_SUCCESS)
    ns_main_earlyfatal("dlz_dlopen_init() failed: %s", umo_result_totext(result));

  // Last, because the server's task belongs to the task manager made in create_managers.
  ns_server_create(ns_g_mctx, &ns_g_server);
}

// The managers go first: destroying the task manager runs the server task's shutdown action, which
// must happen before ns_server_destroy takes the server away. Logging is shut down last so that
// the steps before it, and the "exiting" line, can still be logged. The memory context is left for
// main to destroy.
static void cleanup(void) {
  destroy_managers();
  ns_server_destroy(&ns_g_server);
  builtin_deinit();
  dlz_dlopen_clear();
  dns_name_destroy();
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, UMO_LOG_NOTICE, "exiting");
  ns_log_shutdown();
}

int main(int argc, char *argv[]) {
  umo_result_t result = umo_file_progname(*argv, program_name, sizeof(program_name));
  if (result != UMO_R_SUCCESS) ns_main_earlyfatal("program name too long");
  if (strcmp(program_name, "plumed") == 0) ns_g_plumedonly = true;

  // Installed before options are parsed. No log context exists at that point, so failures during
  // parsing take the stderr branch of these handlers.
  umo_assertion_setcallback(assertion_failed);
  umo_error_setfatal(library_fatal_error);
  umo_error_setunexpected(library_unexpected_error);

  ns_os_init(program_name);

  dns_result_register();
  dst_result_register();
  umocc_result_register();

  parse_command_line(argc, argv);

  if (ns_g_chrootdir != nullptr) {
    size_t len = strlen(ns_g_chrootdir);
    // Warns when the file name already includes the new root. With -t /srv/ns and -c
    // /srv/ns/a.conf, the name would be looked up below /srv/ns a second time. Checking the next
    // character keeps /srv/nsx.conf from matching, and the index is valid because a shorter name
    // would have failed strncmp.
    if (strncmp(ns_g_chrootdir, ns_g_conffile, len) == 0 &&
        (ns_g_conffile[len] == '/' || ns_g_conffile[len] == '\\')) {
      ns_main_earlywarning("config filename (-c %s) contains chroot path (-t %s)", ns_g_conffile,
                           ns_g_chrootdir);
    }
  }

  // Created after the command line is parsed, so the debugging flags from -m are already set when
  // the first context comes into being.
  result = umo__mem_create(0, 0, &ns_g_mctx);
  if (result != UMO_R_SUCCESS)
    ns_main_earlyfatal("umo_mem_create() failed: %s", umo_result_totext(result));
  umo_mem_setname(ns_g_mctx, "main", nullptr);

  setup();

  // A failed loop is a failed run: the exit status says so.
  int status = 0;
  // A reload result passes the request to the server and enters the loop again. Success or any
  // other result leaves it, and an error still goes through the whole tear-down below, changing
  // only the exit status.
  do {
    result = umo__app_run();
    if (result == UMO_R_RELOAD) {
      ns_server_reloadwanted(ns_g_server);
    } else if (result != UMO_R_SUCCESS) {
      UNEXPECTED_ERROR("umo_app_run(): %s", umo_result_totext(result));
      status = 1;
    }
  } while (result == UMO_R_RELOAD);

  // Needs both the memory context and the log, so it has to run before cleanup.
  if (ns_smf_want_disable == 1) disable_smf_instance();

  cleanup();

  // Taken after cleanup, so the figures show what is still held once the server is gone, and
  // before the context itself is destroyed. If the statistics file cannot be opened, it is skipped
  // without affecting the exit status.
  if (want_stats) umo_mem_stats(ns_g_mctx, stdout);
  if (ns_g_memstatistics && memstats != nullptr) {
    FILE *fp = fopen(memstats, "w");
    if (fp != nullptr) {
      umo_mem_stats(ns_g_mctx, fp);
      fclose(fp);
    }
  }
  umo_mem_destroy(&ns_g_mctx);
  umo_mem_checkdestroyed(stderr);

  // Frees the file name now that it has been used. This works after the memory context is gone
  // because the string came from strdup.
  ns_main_setmemstats(nullptr);
  umo_app_finish();
  ns_os_closedevnull();
  ns_os_shutdown();
  return status;
}
