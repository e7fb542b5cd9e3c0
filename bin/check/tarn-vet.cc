// tarn-vet: checks a server configuration file without starting the server.
// The file is parsed under the server's grammar and run through the
// configuration checker; with -z every master, redirect and hint zone it names
// is loaded with the check settings the configuration gives that zone; with -p
// the configuration is printed back in canonical form.
//
// The libraries' messages go to standard output, the tool's own error lines to
// standard error; the exit status says whether everything passed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <umo/commandline.h>
#include <umo/dir.h>
#include <umo/entropy.h>
#include <umo/error.h>
#include <umo/hash.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#if CHECK_HAVE_ROOTNS
#include <dns/rootns.h>
#endif

#include <umocfg/cfg.h>
#include <umocfg/namedconf.h>

#include <tarn9/check.h>

#include <check/check-tool.h>

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

namespace {

const char program[] = "tarn-vet";
const char default_conffile[] = TARN_SYSCONFDIR "/tarnd.conf";

// Shared because directory_callback runs inside the parser and needs the log; main sets it up
// before it creates the parser.
umo_log_t *logc = nullptr;

[[noreturn]] void usage() {
  fprintf(stderr, "usage: %s [-h] [-j] [-p] [-v] [-z] [-t directory] [tarnd.conf]\n", program);
  exit(1);
}

// The "directory" clause takes effect while the file is parsed, so that
// include statements and zone files later in the file resolve as the server
// would resolve them.
umo_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *arg) {
  (void)clausename;
  (void)arg;
  // The change applies to the whole process and outlasts the parse, so load_zones_fromconfig later
  // opens relative zone files from this directory. A failure is logged against the clause and
  // handed back to the parser.
  const char *directory = cfg_obj_asstring(obj);
  umo_result_t result = umo_dir_chdir(directory);
  if (result != UMO_R_SUCCESS) {
    cfg_obj_log(obj, logc, UMO_LOG_ERROR, "change directory to '%s' failed: %s", directory,
                umo_result_totext(result));
    return result;
  }
  return UMO_R_SUCCESS;
}

// The first of the maps (NULL-terminated) that holds the option.
bool get_maps(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj) {
  // The order of the maps is the precedence, and the search stops at the first hit. With "check-mx
  // ignore" in the view and "check-mx fail" in the global options, a zone without its own setting
  // gets "ignore".
  for (int i = 0; maps[i] != nullptr; i++)
    if (cfg_map_get(maps[i], name, obj) == UMO_R_SUCCESS) return true;
  return false;
}

// "check-names": a single mode in a zone's options; in view and global
// options a list of (type, mode), of which the entry for master zones counts.
bool get_checknames(const cfg_obj_t **maps, const cfg_obj_t **obj) {
  // A list with no entry for master zones does not end the search. If the view sets a mode for
  // "slave" alone, the loop goes on to the global options; when no map answers, *obj is left as it
  // was.
  for (int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *value = nullptr;
    if (cfg_map_get(maps[i], "check-names", &value) != UMO_R_SUCCESS) continue;
    if (!cfg_obj_islist(value)) {
      *obj = value;
      return true;
    }
    for (const cfg_listelt_t *e = cfg_list_first(value); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *entry = cfg_listelt_value(e);
      const cfg_obj_t *type = cfg_tuple_get(entry, "type");
      if (type != nullptr && cfg_obj_isstring(type) &&
          strcasecmp(cfg_obj_asstring(type), "master") == 0) {
        *obj = cfg_tuple_get(entry, "mode");
        return true;
      }
    }
  }
  return false;
}

// Sets a (check, fatal) pair of zone option bits from a warn/fail/ignore mode.
// cname pairs read the second bit as "do not report", so "fail" is (off, off).
void set_mode(const cfg_obj_t **maps, const char *option, uint32_t on, uint32_t second,
              bool cnamepair, const char *absent) {
  // absent is the mode used when no map has the option. For a check pair "fail" turns both bits
  // on, for a CNAME pair both off; "warn" is (on, off) for either. check-mx-cname "fail" thus
  // clears 0x080000 and 0x100000.
  const cfg_obj_t *obj = nullptr;
  const char *mode = absent;
  if (get_maps(maps, option, &obj)) mode = cfg_obj_asstring(obj);
  bool bit1, bit2;
  if (strcasecmp(mode, "warn") == 0) {
    bit1 = true;
    bit2 = false;
  } else if (strcasecmp(mode, "fail") == 0) {
    bit1 = !cnamepair;
    bit2 = !cnamepair;
  } else {  // ignore
    // Any word other than warn and fail ends up here. That relies on the configuration checker,
    // which main runs first and which must pass before zones are loaded.
    bit1 = cnamepair;
    bit2 = cnamepair;
  }
  zone_options = bit1 ? (zone_options | on) : (zone_options & ~on);
  if (second != 0) zone_options = bit2 ? (zone_options | second) : (zone_options & ~second);
}

// A boolean option; `absent` when no map holds it.
void set_bool(const cfg_obj_t **maps, const char *option, uint32_t bit, bool absent) {
  const cfg_obj_t *obj = nullptr;
  bool on = absent;
  if (get_maps(maps, option, &obj)) on = cfg_obj_asboolean(obj);
  zone_options = on ? (zone_options | bit) : (zone_options & ~bit);
}

// Loads the hint file just to see whether it can be read: the database is dropped again and only
// the result is kept. It is detached after a failed load as well as after a good one.
umo_result_t load_hints(umo_mem_t *mctx, dns_rdataclass_t rdclass, const char *file) {
  dns_db_t *db = nullptr;
#if CHECK_HAVE_ROOTNS
  umo_result_t result = dns_rootns_create(mctx, rdclass, file, &db);
#else
  // Root hints are a plain list of root name servers and their addresses.
  umo_result_t result =
      dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, &db);
  if (result == UMO_R_SUCCESS) {
    result = dns_db_load3(db, file, dns_masterformat_text, DNS_MASTER_HINT);
    if (result == DNS_R_SEENINCLUDE) result = UMO_R_SUCCESS;
  }
#endif
  if (db != nullptr) dns_db_detach(&db);
  return result;
}

// Sets zone_options for one zone and loads it. A zone of a type other than hint, master or
// redirect, or a master or redirect zone with a database, returns success without loading, so it
// can't fail the run.
umo_result_t configure_zone(const char *vclass, const char *view, const cfg_obj_t *zconfig,
                            const cfg_obj_t *vconfig, const cfg_obj_t *config,
                            umo_mem_t *mctx) {
  // Room for three maps, the zone, view and global options, plus the null that ends the list. They
  // are added in that order because get_maps and get_checknames take the first hit.
  const cfg_obj_t *maps[4];
  int n = 0;
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  maps[n++] = zoptions;
  if (vconfig != nullptr) maps[n++] = cfg_tuple_get(vconfig, "options");
  const cfg_obj_t *options = nullptr;
  if (config != nullptr && cfg_map_get(config, "options", &options) == UMO_R_SUCCESS)
    maps[n++] = options;
  maps[n] = nullptr;

  // zone_options is process-wide, so it is started afresh for each zone; otherwise a bit from the
  // zone before could carry over. NS checking is on without its fatal bit, and no option below
  // changes that.
  zone_options = CHECK_ZONEOPT_NOJOURNALREPLAY | CHECK_ZONEOPT_CHECKNS;

  const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
  const cfg_obj_t *classobj = cfg_tuple_get(zconfig, "class");
  const char *zclass =
      (classobj != nullptr && cfg_obj_isstring(classobj)) ? cfg_obj_asstring(classobj) : vclass;

  const cfg_obj_t *typeobj = nullptr;
  if (cfg_map_get(zoptions, "type", &typeobj) != UMO_R_SUCCESS) return UMO_R_FAILURE;
  const char *type = cfg_obj_asstring(typeobj);
  const cfg_obj_t *fileobj = nullptr;
  bool havefile = cfg_map_get(zoptions, "file", &fileobj) == UMO_R_SUCCESS;

  if (strcasecmp(type, "hint") == 0) {
    if (!havefile) return UMO_R_FAILURE;
    umo_textregion_t r;
    r.base = const_cast<char *>(zclass);
    r.length = (unsigned int)strlen(zclass);
    dns_rdataclass_t rdclass;
    umo_result_t result = dns_rdataclass_fromtext(&rdclass, &r);
    if (result != UMO_R_SUCCESS) return result;
    return load_hints(mctx, rdclass, cfg_obj_asstring(fileobj));
  }
  if (strcasecmp(type, "master") != 0 && strcasecmp(type, "redirect") != 0)
    return UMO_R_SUCCESS;

  // A zone served from a database has no file to load; it needs none.
  const cfg_obj_t *dbobj = nullptr;
  if (cfg_map_get(zoptions, "database", &dbobj) == UMO_R_SUCCESS) return UMO_R_SUCCESS;
  if (!havefile) return UMO_R_FAILURE;

  // Each call writes only its own bits, so the order of these calls does not matter. A zone for
  // which no map sets anything ends with 0xA02B7890: the starting 0x90, the defaults given here
  // and, further down, both check-names bits.
  set_mode(maps, "check-dup-records", CHECK_ZONEOPT_CHECKDUPRR, CHECK_ZONEOPT_CHECKDUPRRFAIL,
           false, "warn");
  set_mode(maps, "check-mx", CHECK_ZONEOPT_CHECKMX, CHECK_ZONEOPT_CHECKMXFAIL, false, "warn");
  set_mode(maps, "check-mx-cname", CHECK_ZONEOPT_WARNMXCNAME, CHECK_ZONEOPT_IGNOREMXCNAME, true,
           "warn");
  set_mode(maps, "check-srv-cname", CHECK_ZONEOPT_WARNSRVCNAME, CHECK_ZONEOPT_IGNORESRVCNAME,
           true, "warn");
  set_mode(maps, "check-spf", CHECK_ZONEOPT_CHECKSPF, 0, false, "warn");
  set_bool(maps, "check-integrity", CHECK_ZONEOPT_CHECKINTEGRITY, true);
  // The server checks sibling glue and wildcards unless told not to; a zone
  // that passes here must not fail or warn when the server loads it.
  set_bool(maps, "check-sibling", CHECK_ZONEOPT_CHECKSIBLING, true);
  set_bool(maps, "check-wildcard", CHECK_ZONEOPT_CHECKWILDCARD, true);

  const cfg_obj_t *cn = nullptr;
  // The default here is "fail", not the "warn" of the other modes. It also stands when the
  // matching entry holds no string.
  const char *cnmode = "fail";
  if (get_checknames(maps, &cn) && cn != nullptr && cfg_obj_isstring(cn))
    cnmode = cfg_obj_asstring(cn);
  if (strcasecmp(cnmode, "warn") == 0) {
    zone_options |= CHECK_ZONEOPT_CHECKNAMES;
    zone_options &= ~CHECK_ZONEOPT_CHECKNAMESFAIL;
  } else if (strcasecmp(cnmode, "fail") == 0) {
    zone_options |= CHECK_ZONEOPT_CHECKNAMES | CHECK_ZONEOPT_CHECKNAMESFAIL;
  } else {
    zone_options &= ~(CHECK_ZONEOPT_CHECKNAMES | CHECK_ZONEOPT_CHECKNAMESFAIL);
  }

  dns_masterformat_t format = dns_masterformat_text;
  const cfg_obj_t *fmtobj = nullptr;
  if (get_maps(maps, "masterfile-format", &fmtobj) &&
      strcasecmp(cfg_obj_asstring(fmtobj), "raw") == 0)
    format = dns_masterformat_raw;

  // No zone pointer is passed, since only the result matters here. The error line names view, zone
  // and class, for example "_default/example.com/IN: " and then the reason.
  umo_result_t result =
      load_zone(mctx, zname, cfg_obj_asstring(fileobj), format, zclass, nullptr);
  if (result != UMO_R_SUCCESS)
    fprintf(stderr, "%s/%s/%s: %s\n", view, zname, zclass, dns_result_totext(result));
  return result;
}

umo_result_t configure_view(const char *vclass, const char *view, const cfg_obj_t *config,
                            const cfg_obj_t *vconfig, umo_mem_t *mctx) {
  // Without a view the zone statements stand at the top level of the configuration, so config
  // takes the place of the view's options.
  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : config;
  const cfg_obj_t *zonelist = nullptr;
  (void)cfg_map_get(voptions, "zone", &zonelist);
  umo_result_t result = UMO_R_SUCCESS;
  for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e)) {
    umo_result_t tresult =
        configure_zone(vclass, view, cfg_listelt_value(e), vconfig, config, mctx);
    // A failure does not end the loop, so the later zones are still tried; the last failure is the
    // one returned.
    if (tresult != UMO_R_SUCCESS) result = tresult;
  }
  return result;
}

umo_result_t load_zones_fromconfig(const cfg_obj_t *config, umo_mem_t *mctx) {
  const cfg_obj_t *views = nullptr;
  (void)cfg_map_get(config, "view", &views);
  umo_result_t result = UMO_R_SUCCESS;
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *vconfig = cfg_listelt_value(e);
    const char *vname = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
    const cfg_obj_t *classobj = cfg_tuple_get(vconfig, "class");
    const char *vclass =
        (classobj != nullptr && cfg_obj_isstring(classobj)) ? cfg_obj_asstring(classobj) : "IN";
    umo_result_t tresult = configure_view(vclass, vname, config, vconfig, mctx);
    if (tresult != UMO_R_SUCCESS) result = tresult;
  }
  // Zones at the top level are visited only when there is no view at all; they then count as the
  // view "_default" of class IN.
  if (views == nullptr) {
    umo_result_t tresult = configure_view("IN", "_default", config, nullptr, mctx);
    if (tresult != UMO_R_SUCCESS) result = tresult;
  }
  return result;
}

void output(void *closure, const char *text, int textlen) {
  (void)closure;
  if (textlen <= 0) return;
  // cfg_printx writes through this function and gets no result from it, so a short write has to
  // end the program here.
  if (fwrite(text, 1, (size_t)textlen, stdout) != (size_t)textlen) {
    perror("fwrite");
    exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool print = false;
  bool load_zones = false;
  unsigned int flags = 0;
  int ch;

  umo_commandline_errprint = UMO_FALSE;
  while ((ch = umo_commandline_parse(argc, argv, "dhjt:pvxz")) != -1) {
    switch (ch) {
      case 'd':
        debug++;
        break;
      case 'j':
        nomerge = UMO_FALSE;
        break;
      case 't': {
        // Takes effect while options are still being read. The configuration file, given or
        // default, is opened after this and so is looked up inside the new root.
        umo_result_t result = umo_dir_chroot(umo_commandline_argument);
        if (result != UMO_R_SUCCESS) {
          fprintf(stderr, "umo_dir_chroot: %s\n", umo_result_totext(result));
          exit(1);
        }
        break;
      }
      case 'p':
        print = true;
        break;
      case 'v':
        printf(TARN_VERSION "\n");
        exit(0);
      case 'x':
        flags |= CFG_PRINTER_XKEY;
        break;
      case 'z':
        load_zones = true;
        // Turns off the lookups of targets outside the zone, so the result depends on the files
        // and not on what the resolver answers.
        docheckmx = UMO_FALSE;
        docheckns = UMO_FALSE;
        dochecksrv = UMO_FALSE;
        break;
      case '?':
        if (umo_commandline_option != '?')
          fprintf(stderr, "%s: invalid argument -%c\n", program, umo_commandline_option);
        usage();
      case 'h':
      default:
        usage();
    }
  }

  if ((flags & CFG_PRINTER_XKEY) != 0 && !print) {
    fprintf(stderr, "%s: -x cannot be used without -p\n", program);
    exit(1);
  }
  if (umo_commandline_index + 1 < argc) usage();

  const char *conffile = nullptr;
  // argv[argc] is null, so conffile stays null when no file is named. An empty word also selects
  // the default file.
  if (argv[umo_commandline_index] != nullptr) conffile = argv[umo_commandline_index];
  if (conffile == nullptr || conffile[0] == '\0') conffile = default_conffile;

  umo_mem_t *mctx = nullptr;
  RUNTIME_CHECK(umo_mem_create(0, 0, &mctx) == UMO_R_SUCCESS);
  RUNTIME_CHECK(setup_logging(mctx, stdout, &logc) == UMO_R_SUCCESS);
  umo_entropy_t *ectx = nullptr;
  RUNTIME_CHECK(umo_entropy_create(mctx, &ectx) == UMO_R_SUCCESS);
  RUNTIME_CHECK(umo_hash_create(mctx, ectx, DNS_NAME_MAXWIRE) == UMO_R_SUCCESS);
  dns_result_register();

  cfg_parser_t *parser = nullptr;
  RUNTIME_CHECK(cfg_parser_create(mctx, logc, &parser) == UMO_R_SUCCESS);
  cfg_parser_setcallback(parser, directory_callback, nullptr);

  cfg_obj_t *config = nullptr;
  if (cfg_parse_file(parser, conffile, &cfg_type_tarndconf, &config) != UMO_R_SUCCESS) exit(1);

  int exit_status = 0;
  // Each stage runs only when the ones before it passed: the checker, then the zones with -z, then
  // printing with -p. A configuration that fails is therefore not printed.
  if (tarn9_check_tarndconf(config, logc, mctx) != UMO_R_SUCCESS) exit_status = 1;

  if (exit_status == 0 && load_zones) {
    if (load_zones_fromconfig(config, mctx) != UMO_R_SUCCESS) exit_status = 1;
  }

  if (print && exit_status == 0) cfg_printx(config, flags, output, nullptr);
  // Output is buffered, so a full disk may show up only at this flush; without the test the
  // program could report success for text that was lost.
  if (fflush(stdout) != 0) {
    perror("fwrite");
    exit_status = 1;
  }

  // config is given back through the parser, so it has to go first. The contexts are cleared
  // before the log is destroyed, and the memory context goes last.
  cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
  dns_name_destroy();
  dns_log_setcontext(nullptr);
  umo_log_setcontext(nullptr);
  umo_log_destroy(&logc);
  umo_hash_destroy();
  umo_entropy_detach(&ectx);
  umo_mem_destroy(&mctx);
  return exit_status;
}
