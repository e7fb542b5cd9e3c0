// Zone checking for the checkers: loading a zone file with the check settings
// the front ends chose, the checks of out-of-zone name servers, mail exchangers
// and service targets against the system's address lookup, dumping a loaded
// zone, and logging set-up.
//
// The target checks report every (name, kind of problem) once per process,
// however many records and zones refer to the same name: a list of a thousand
// delegations to one broken server gives one line, not a thousand.
#include <check/check-tool.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <strings.h>

#include <umo/buffer.h>
#include <umo/error.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/stdio.h>
#include <umo/symtab.h>

#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/zone.h>

#include <umocfg/log.h>

uint32_t zone_options = CHECK_ZONEOPT_NOJOURNALREPLAY | CHECK_ZONEOPT_CHECKNS |
                        CHECK_ZONEOPT_CHECKNAMES | CHECK_ZONEOPT_CHECKWILDCARD |
                        CHECK_ZONEOPT_CHECKMX | CHECK_ZONEOPT_CHECKINTEGRITY |
                        CHECK_ZONEOPT_CHECKSIBLING | CHECK_ZONEOPT_WARNMXCNAME |
                        CHECK_ZONEOPT_WARNSRVCNAME;
umo_boolean_t nomerge = UMO_TRUE;
umo_boolean_t docheckmx = UMO_TRUE;
umo_boolean_t docheckns = UMO_TRUE;
umo_boolean_t dochecksrv = UMO_TRUE;
int debug = 0;
const char *dbtype[] = {"rbt"};

static_assert((CHECK_ZONEOPT_NOJOURNALREPLAY | CHECK_ZONEOPT_CHECKNS | CHECK_ZONEOPT_CHECKNAMES |
               CHECK_ZONEOPT_CHECKWILDCARD | CHECK_ZONEOPT_CHECKMX |
               CHECK_ZONEOPT_CHECKINTEGRITY | CHECK_ZONEOPT_CHECKSIBLING |
               CHECK_ZONEOPT_WARNMXCNAME | CHECK_ZONEOPT_WARNSRVCNAME) == 0x2b6890u);

namespace {

// The server's category names, so that messages read as they would in tarnd.
umo_logcategory_t categories[] = {
    {"", 0},        {"client", 0},          {"network", 0},      {"update", 0},
    {"queries", 0}, {"unmatched", 0},       {"update-security", 0},
    {"query-errors", 0}, {nullptr, 0},
};

// --- Once-only report table ----------------------------------------------------------

enum report_kind : unsigned int {
  kind_nscname = 1,
  kind_noaddr,       // shared by the NS, MX and SRV checks
  kind_lookupfail,   // shared by the NS, MX and SRV checks
  kind_extra_a,
  kind_extra_aaaa,
  kind_missing,
  kind_mxcname,
  kind_srvcname,
};

umo_mem_t *sym_mctx = nullptr;
umo_symtab_t *symtab = nullptr;

void freekey(char *key, unsigned int type, umo_symvalue_t value, void *userarg) {
  (void)type;
  (void)value;
  umo_mem_t *mctx = static_cast<umo_mem_t *>(userarg);
  umo_mem_free(mctx, key);
}

void add(const char *name, unsigned int kind) {
  if (sym_mctx == nullptr && umo_mem_create(0, 0, &sym_mctx) != UMO_R_SUCCESS) return;
  if (symtab == nullptr &&
      umo_symtab_create(sym_mctx, 100, freekey, sym_mctx, UMO_FALSE, &symtab) != UMO_R_SUCCESS)
    return;
  char *key = umo_mem_strdup(sym_mctx, name);
  umo_symvalue_t value;
  value.as_pointer = nullptr;
  if (umo_symtab_define(symtab, key, kind, value, umo_symexists_reject) != UMO_R_SUCCESS)
    umo_mem_free(sym_mctx, key);
}

bool logged(const char *name, unsigned int kind) {
  if (symtab == nullptr) return false;
  return umo_symtab_lookup(symtab, name, kind, nullptr) == UMO_R_SUCCESS;
}

// Reports go through the zone's own log routine, which names the zone.
void report(dns_zone_t *zone, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void report(dns_zone_t *zone, int level, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  dns_zone_log(zone, level, "%s", msg);
}

// --- Target checks ---------------------------------------------------------------------

// The system lookup of one target. namebuf receives the name as used in
// messages (without a trailing dot), ownerbuf the owner.
struct target_lookup {
  char namebuf[DNS_NAME_FORMATSIZE];
  char ownerbuf[DNS_NAME_FORMATSIZE];
  struct addrinfo *ai = nullptr;
  int error = 0;
  const char *cname = nullptr;  // canonical name of the first entry that has one

  ~target_lookup() {
    if (ai != nullptr) freeaddrinfo(ai);
  }

  // The name as text without its final dot (the root stays ".").
  static void format(const dns_name_t *name, char *buf, size_t size) {
    dns_name_format(name, buf, (unsigned int)size);
    size_t len = strlen(buf);
    if (len > 1 && buf[len - 1] == '.' && buf[len - 2] != '\\')
      buf[len - 1] = '\0';
  }

  void run(const dns_name_t *name, const dns_name_t *owner) {
    // Every name but the root is looked up absolute, so the system's search
    // list can never turn it into some other name.
    format(name, namebuf, sizeof(namebuf));
    if (dns_name_countlabels(name) > 1 && strlen(namebuf) + 1 < sizeof(namebuf))
      strcat(namebuf, ".");
    format(owner, ownerbuf, sizeof(ownerbuf) - 1);

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = PF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    error = getaddrinfo(namebuf, nullptr, &hints, &ai);

    format(name, namebuf, sizeof(namebuf));
    if (error == 0) {
      struct addrinfo *cur = ai;
      while (cur->ai_canonname == nullptr && cur->ai_next != nullptr) cur = cur->ai_next;
      cname = cur->ai_canonname;
    }
  }

  // glibc answers EAI_NONAME where others answer EAI_NODATA: both mean that
  // the name has no address.
  bool noaddress() const {
#ifdef EAI_NODATA
    if (error == EAI_NODATA) return true;
#endif
    return error == EAI_NONAME;
  }

  // The canonical name differs from the name (a trailing dot from the hosts
  // file or the resolver does not count).
  bool iscname() const {
    if (cname == nullptr) return false;
    size_t len = strlen(cname);
    if (len > 1 && cname[len - 1] == '.') len--;
    return strlen(namebuf) != len || strncasecmp(cname, namebuf, len) != 0;
  }

  std::string canonical() const {
    std::string c = cname != nullptr ? cname : "";
    if (c.size() > 1 && c.back() == '.') c.pop_back();
    return c;
  }
};

// Whether the rdataset (possibly not associated) holds the address.
bool glue_has(dns_rdataset_t *rds, const void *addr, unsigned int len) {
  if (rds == nullptr || !dns_rdataset_isassociated(rds)) return false;
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS;
       r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    if (rdata.length == len && memcmp(rdata.data, addr, len) == 0) return true;
  }
  return false;
}

// Whether the lookup returned the address of the glue record.
bool lookup_has(const struct addrinfo *ai, int family, const dns_rdata_t *rdata) {
  for (const struct addrinfo *cur = ai; cur != nullptr; cur = cur->ai_next) {
    if (cur->ai_family != family) continue;
    const void *addr;
    unsigned int len;
    if (family == AF_INET) {
      addr = &reinterpret_cast<const struct sockaddr_in *>(cur->ai_addr)->sin_addr;
      len = 4;
    } else {
      addr = &reinterpret_cast<const struct sockaddr_in6 *>(cur->ai_addr)->sin6_addr;
      len = 16;
    }
    if (rdata->length == len && memcmp(rdata->data, addr, len) == 0) return true;
  }
  return false;
}

// Glue records the system lookup does not know: reported once per kind and name.
void check_extra(dns_zone_t *zone, const target_lookup &lk, dns_rdataset_t *rds, int family,
                 unsigned int kind, const char *typetext) {
  if (!dns_rdataset_isassociated(rds)) return;
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS;
       r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    if (lookup_has(lk.ai, family, &rdata)) continue;
    if (logged(lk.namebuf, kind)) continue;
    char addr[46] = "";
    if (rdata.length == (family == AF_INET ? 4u : 16u))
      inet_ntop(family, rdata.data, addr, sizeof(addr));
    report(zone, UMO_LOG_ERROR, "%s/NS '%s' extra GLUE %s record (%s)", lk.ownerbuf,
           lk.namebuf, typetext, addr);
    add(lk.namebuf, kind);
  }
}

bool checkmxsrv(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner,
                const char *what, uint32_t warnbit, uint32_t ignorebit, unsigned int kind) {
  target_lookup lk;
  lk.run(name, owner);
  if (lk.error == 0) {
    bool answer = true;
    if (lk.iscname()) {
      uint32_t options = dns_zone_getoptions(zone);
      int level = (options & warnbit) != 0 ? UMO_LOG_WARNING : UMO_LOG_ERROR;
      if ((options & ignorebit) == 0) {
        if (!logged(lk.namebuf, kind)) {
          report(zone, level, "%s/%s '%s' (out of zone) is a CNAME '%s' (illegal)", lk.ownerbuf,
                 what, lk.namebuf, lk.canonical().c_str());
          add(lk.namebuf, kind);
        }
        if (level == UMO_LOG_ERROR) answer = false;
      }
    }
    return answer;
  }
  if (lk.noaddress()) {
    if (!logged(lk.namebuf, kind_noaddr)) {
      report(zone, UMO_LOG_ERROR, "%s/%s '%s' (out of zone) has no addresses records (A or AAAA)",
             lk.ownerbuf, what, lk.namebuf);
      add(lk.namebuf, kind_noaddr);
    }
    return true;
  }
  if (!logged(lk.namebuf, kind_lookupfail)) {
    report(zone, UMO_LOG_WARNING, "getaddrinfo(%s) failed: %s", lk.namebuf,
           gai_strerror(lk.error));
    add(lk.namebuf, kind_lookupfail);
  }
  return true;
}

}  // namespace

bool checkns(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner,
             dns_rdataset_t *a, dns_rdataset_t *aaaa) {
  if (a == nullptr || aaaa == nullptr) return true;
  // Glue belongs to names inside the zone; a server of another zone needs none.
  const dns_name_t *origin = dns_zone_getorigin(zone);
  if (origin != nullptr && !dns_name_issubdomain(name, origin)) return true;

  target_lookup lk;
  lk.run(name, owner);
  if (lk.error != 0) {
    if (lk.noaddress()) {
      if (!logged(lk.namebuf, kind_noaddr)) {
        report(zone, UMO_LOG_ERROR,
               "%s/NS '%s' (out of zone) has no addresses records (A or AAAA)", lk.ownerbuf,
               lk.namebuf);
        add(lk.namebuf, kind_noaddr);
      }
    } else if (!logged(lk.namebuf, kind_lookupfail)) {
      report(zone, UMO_LOG_WARNING, "getaddrinfo(%s) failed: %s", lk.namebuf,
             gai_strerror(lk.error));
      add(lk.namebuf, kind_lookupfail);
    }
    return true;
  }

  if (lk.iscname() && !logged(lk.namebuf, kind_nscname)) {
    report(zone, UMO_LOG_ERROR, "%s/NS '%s' (out of zone) is a CNAME '%s' (illegal)",
           lk.ownerbuf, lk.namebuf, lk.canonical().c_str());
    add(lk.namebuf, kind_nscname);
  }

  check_extra(zone, lk, a, AF_INET, kind_extra_a, "A");
  check_extra(zone, lk, aaaa, AF_INET6, kind_extra_aaaa, "AAAA");

  if (!logged(lk.namebuf, kind_missing)) {
    bool missing = false;
    for (const struct addrinfo *cur = lk.ai; cur != nullptr; cur = cur->ai_next) {
      const void *addr;
      unsigned int len;
      dns_rdataset_t *glue;
      const char *typetext;
      if (cur->ai_family == AF_INET) {
        addr = &reinterpret_cast<const struct sockaddr_in *>(cur->ai_addr)->sin_addr;
        len = 4;
        glue = a;
        typetext = "A";
      } else if (cur->ai_family == AF_INET6) {
        addr = &reinterpret_cast<const struct sockaddr_in6 *>(cur->ai_addr)->sin6_addr;
        len = 16;
        glue = aaaa;
        typetext = "AAAA";
      } else {
        continue;
      }
      if (glue_has(glue, addr, len)) continue;
      char text[46] = "";
      inet_ntop(cur->ai_family, addr, text, sizeof(text));
      report(zone, UMO_LOG_ERROR, "%s/NS '%s' missing GLUE %s record (%s)", lk.ownerbuf,
             lk.namebuf, typetext, text);
      missing = true;
    }
    if (missing) add(lk.namebuf, kind_missing);
  }
  return true;
}

bool checkmx(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner) {
  return checkmxsrv(zone, name, owner, "MX", CHECK_ZONEOPT_WARNMXCNAME,
                    CHECK_ZONEOPT_IGNOREMXCNAME, kind_mxcname);
}

bool checksrv(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner) {
  return checkmxsrv(zone, name, owner, "SRV", CHECK_ZONEOPT_WARNSRVCNAME,
                    CHECK_ZONEOPT_IGNORESRVCNAME, kind_srvcname);
}

// --- Logging ---------------------------------------------------------------------------

umo_result_t setup_logging(umo_mem_t *mctx, FILE *stream, umo_log_t **logp) {
  umo_log_t *log = nullptr;
  umo_logconfig_t *logconfig = nullptr;
  RUNTIME_CHECK(umo_log_create(mctx, &log, &logconfig) == UMO_R_SUCCESS);
  umo_log_registercategories(log, categories);
  umo_log_setcontext(log);
  dns_log_init(log);
  dns_log_setcontext(log);
  cfg_log_init(log);

  umo_logdestination_t destination{};
  destination.file.stream = stream;
  destination.file.name = nullptr;
  destination.file.versions = UMO_LOG_ROLLNEVER;
  destination.file.maximum_size = 0;
  RUNTIME_CHECK(umo_log_createchannel(logconfig, "stderr", UMO_LOG_TOFILEDESC, UMO_LOG_DYNAMIC,
                                      &destination, 0) == UMO_R_SUCCESS);
  RUNTIME_CHECK(umo_log_usechannel(logconfig, "stderr", nullptr, nullptr) == UMO_R_SUCCESS);
  *logp = log;
  return UMO_R_SUCCESS;
}

// --- Loading and dumping ---------------------------------------------------------------

umo_result_t load_zone(umo_mem_t *mctx, const char *zonename, const char *filename,
                       dns_masterformat_t fileformat, const char *classname,
                       dns_zone_t **zonep) {
  REQUIRE(zonep == nullptr || *zonep == nullptr);
  if (debug) fprintf(stderr, "loading \"%s\" from \"%s\" class \"%s\"\n", zonename, filename,
                     classname);

  dns_fixedname_t fixorigin;
  dns_name_t *origin = dns_fixedname_init(&fixorigin);
  umo_buffer_t buffer;
  umo_buffer_init(&buffer, const_cast<char *>(zonename), (unsigned int)strlen(zonename));
  umo_buffer_add(&buffer, (unsigned int)strlen(zonename));
  umo_textregion_t region;
  region.base = const_cast<char *>(classname);
  region.length = (unsigned int)strlen(classname);
  dns_rdataclass_t rdclass;

  dns_zone_t *zone = nullptr;
  umo_result_t result = dns_zone_create(&zone, mctx);
  if (result != UMO_R_SUCCESS) return result;
  dns_zone_settype(zone, dns_zone_master);
  result = dns_name_fromtext(origin, &buffer, dns_rootname, 0, nullptr);
  if (result == UMO_R_SUCCESS) result = dns_zone_setorigin(zone, origin);
  if (result == UMO_R_SUCCESS) result = dns_zone_setdbtype(zone, 1, dbtype);
  if (result == UMO_R_SUCCESS) result = dns_zone_setfile2(zone, filename, fileformat);
  if (result == UMO_R_SUCCESS) result = dns_rdataclass_fromtext(&rdclass, &region);
  if (result == UMO_R_SUCCESS) {
    dns_zone_setclass(zone, rdclass);
    dns_zone_setoption(zone, zone_options, true);
    // The zone object's "no journal replay" bit is what loading without
    // merging the journal means; -j clears it.
    dns_zone_setoption(zone, CHECK_ZONEOPT_NOJOURNALREPLAY, nomerge);
    if (docheckmx) dns_zone_setcheckmx(zone, checkmx);
    if (docheckns) dns_zone_setcheckns(zone, checkns);
    if (dochecksrv) dns_zone_setchecksrv(zone, checksrv);
    result = dns_zone_load(zone);
  }
  if (result == UMO_R_SUCCESS && zonep != nullptr) {
    *zonep = zone;
    zone = nullptr;
  }
  if (zone != nullptr) dns_zone_detach(&zone);
  return result;
}

umo_result_t dump_zone(const char *zonename, dns_zone_t *zone, const char *filename,
                       dns_masterformat_t fileformat, const dns_master_style_t *style,
                       uint32_t rawversion) {
  const char *mode = fileformat == dns_masterformat_text ? "w+" : "wb+";
  bool tostdout = filename == nullptr || strcmp(filename, "-") == 0;

  if (debug) {
    if (tostdout)
      fprintf(stderr, "dumping \"%s\"\n", zonename);
    else
      fprintf(stderr, "dumping \"%s\" to \"%s\"\n", zonename, filename);
  }

  FILE *output = stdout;
  if (!tostdout) {
    umo_result_t result = umo_stdio_open(filename, mode, &output);
    if (result != UMO_R_SUCCESS) {
      fprintf(stderr, "could not open output file \"%s\" for writing\n", filename);
      return UMO_R_FAILURE;
    }
  }

  umo_result_t result = dns_zone_dumptostream3(zone, output, fileformat, style, rawversion);
  if (output != stdout) {
    // A write error can show only when the buffers are flushed at close.
    umo_result_t cresult = umo_stdio_close(output);
    if (result == UMO_R_SUCCESS) result = cresult;
  } else if (result == UMO_R_SUCCESS && fflush(stdout) != 0) {
    result = UMO_R_IOERROR;
  }
  return result;
}
