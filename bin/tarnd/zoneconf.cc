// Zone statements: the zone object of a view (kept across a reload when the
// statement still describes it), the pair of zones inline signing needs, the one
// redirect zone of a view, and every option of the statement applied to the zone
// object in the order the zone needs them.
//
// Options are looked up in the zone statement, the view statement, the global
// options and the built-in defaults, the first map holding the option winning.
// An option that is set only when present is reset to its default when absent,
// so that removing a setting at a reload really removes it.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <umo/digest.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/sockaddr.h>
#include <umo/stats.h>
#include <umo/string.h>
#include <umo/util.h>

#include <dns/acl.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/forward.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rootns.h>
#include <dns/staticstub.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>
#include <umocfg/aclconf.h>

#include <tarnd/config.h>
#include <tarnd/globals.h>
#include <tarnd/log.h>
#include <tarnd/server.h>
#include <tarnd/zoneconf.h>

// Turns zone statements into the state of a view. ns_configure_zone dispatches on the type: hint,
// forward and delegation-only statements just change the view and return, while the others obtain
// a zone object, taken over from the view of the same name and class in the server's list where
// possible. ns_zone_configure then writes the options into that object, and the view receives the
// zone only after this has succeeded. ns_add_keydata_zone builds the managed-keys zone along
// similar lines. Shared state is the view, with its forwarding table and access lists, and the
// server's zone manager, view list and statistics.
#define LOGS(level, ...) \
  umo_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, (level), __VA_ARGS__)

// Forwarding for origin: the servers of a "forwarders" object with the policy of
// a "forward" object (absent: first) into the view's forwarding table.
umo_result_t ns_configure_forward(const cfg_obj_t *config, dns_view_t *view,
                                  const dns_name_t *origin, const cfg_obj_t *forwarders,
                                  const cfg_obj_t *forwardtype) {
  in_port_t port;
  // The default port comes from the global override if that mode and a port are set, otherwise
  // from the configuration. A port on the forwarders object replaces it, and a port on a single
  // address beats both: with "port 5353", an address without a port gets 5353 and one with port 54
  // keeps 54.
  if (ns_g_plumedonly && ns_g_port != 0) {
    port = ns_g_port;
  } else {
    umo_result_t result = ns_config_getport(config, &port);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "%s: %s", "port", umo_result_totext(result));
      return result;
    }
  }
  const cfg_obj_t *portobj = forwarders != nullptr ? cfg_tuple_get(forwarders, "port") : nullptr;
  if (portobj != nullptr && cfg_obj_isuint32(portobj)) {
    uint32_t myport = cfg_obj_asuint32(portobj);
    // The range must be checked before the cast to in_port_t, which keeps 16 bits: 65589 would
    // otherwise turn silently into 53. Zero is refused as well, because an address port of 0 means
    // "not set" further down.
    if (myport > 65535 || myport == 0) {
      cfg_obj_log(portobj, ns_g_lctx, UMO_LOG_ERROR, "port '%u' out of range", myport);
      return UMO_R_RANGE;
    }
    port = static_cast<in_port_t>(myport);
  }

  umo_sockaddrlist_t addresses;
  UMO_LIST_INIT(addresses);
  // The addresses are first collected here and linked into the list in a second pass. The list
  // links point at the elements themselves, so the vector must not grow once linking has begun,
  // since a reallocation would leave the links dangling.
  std::vector<umo_sockaddr_t> storage;
  const cfg_obj_t *faddresses =
      forwarders != nullptr ? cfg_tuple_get(forwarders, "addresses") : nullptr;
  for (const cfg_listelt_t *e = cfg_list_first(faddresses); e != nullptr; e = cfg_list_next(e))
    storage.push_back(*cfg_obj_assockaddr(cfg_listelt_value(e)));
  for (umo_sockaddr_t &sa : storage) {
    if (umo_sockaddr_getport(&sa) == 0) umo_sockaddr_setport(&sa, port);
    UMO_LINK_INIT(&sa, link);
    UMO_LIST_APPEND(addresses, &sa, link);
  }

  dns_fwdpolicy_t fwdpolicy;
  // An empty list is not an error. It still reaches the forwarding table, as an entry for origin
  // with policy none and no servers. The warning appears only when a "forward" policy was given
  // that now has nothing to act on.
  if (storage.empty()) {
    if (forwardtype != nullptr)
      cfg_obj_log(forwarders, ns_g_lctx, UMO_LOG_WARNING,
                  "no forwarders seen; disabling forwarding");
    fwdpolicy = dns_fwdpolicy_none;
  } else if (forwardtype == nullptr ||
             strcasecmp(cfg_obj_asstring(forwardtype), "first") == 0) {
    fwdpolicy = dns_fwdpolicy_first;
  } else {
    fwdpolicy = dns_fwdpolicy_only;
  }

  // A view without a forwarding table cannot hold the entry, so the caller gets an error instead
  // of a setting that is silently dropped.
  if (view->fwdtable == nullptr) return UMO_R_NOTIMPLEMENTED;
  umo_result_t result = dns_fwdtable_add(view->fwdtable, origin, &addresses, fwdpolicy);
  char namebuf[DNS_NAME_FORMATSIZE];
  dns_name_format(origin, namebuf, sizeof(namebuf));
  if (result != UMO_R_SUCCESS) {
    cfg_obj_log(forwarders, ns_g_lctx, UMO_LOG_WARNING,
                "could not set up forwarding for domain '%s': %s", namebuf,
                umo_result_totext(result));
    return result;
  }
  // Indexed by the numeric value of dns_fwdpolicy_t, so the order of these strings has to follow
  // the order of that enum.
  static const char *const policies[] = {"none", "first", "only"};
  LOGS(UMO_LOG_DEBUG(1), "view %s: forwarding for '%s' to %zu servers, policy %s", view->name,
       namebuf, storage.size(), policies[fwdpolicy]);
  return UMO_R_SUCCESS;
}

// The view's root hints from a hint zone's file.
static umo_result_t configure_hints(dns_view_t *view, const char *filename) {
  dns_db_t *db = nullptr;
  umo_result_t result = dns_rootns_create(view->mctx, view->rdclass, filename, &db);
  if (result != UMO_R_SUCCESS) return result;
  // The database is handed to the view first, and then the reference obtained from the create call
  // is dropped. On a failed create the view's hints stay as they were.
  dns_view_sethints(view, db);
  dns_db_detach(&db);
  return UMO_R_SUCCESS;
}

// Seam for what the update-policy module configures; until it exists the
// setting is only noted.
static umo_result_t seam_configure_zone_ssutable(const cfg_obj_t *zconfig, dns_zone_t *zone) {
  // The zone is not touched and the result is success in every case, so the caller can already
  // treat this step like the other option steps.
  UMO_UNUSED(zone);
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  const cfg_obj_t *policy = nullptr;
  if (cfg_map_get(zoptions, "update-policy", &policy) == UMO_R_SUCCESS)
    LOGS(UMO_LOG_DEBUG(1), "update-policy: not built yet");
  return UMO_R_SUCCESS;
}

// --- Static-stub zones ---------------------------------------------------------------

// The delegation of a static-stub zone from its "server-addresses" and
// "server-names": the statement is checked here (with messages against the
// list), the database is built by the library and given to the zone only when
// it is complete.
static umo_result_t configure_staticstub(const cfg_obj_t *zoptions, dns_zone_t *zone,
                                         const char *zname, const char *dbtype) {
  // Everything is validated before the database is created. Each early return therefore leaves the
  // zone's database alone, and there is nothing to release on those paths.
  const dns_name_t *origin = dns_zone_getorigin(zone);
  std::vector<umo_sockaddr_t> addrs;
  std::vector<dns_fixedname_t> fixed;
  const cfg_obj_t *list = nullptr;

  if (cfg_map_get(zoptions, "server-addresses", &list) == UMO_R_SUCCESS) {
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
      const umo_sockaddr_t *sa = cfg_obj_assockaddr(cfg_listelt_value(e));
      // A nonzero port means that the statement wrote one, which this list does not accept. The
      // message is logged against the whole list, not the single element.
      if (umo_sockaddr_getport(sa) != 0) {
        cfg_obj_log(list, ns_g_lctx, UMO_LOG_ERROR,
                    "port is not configurable for static stub server-addresses");
        return UMO_R_FAILURE;
      }
      if (sa->type.sa.sa_family == AF_INET6 && sa->type.sin6.sin6_scope_id != 0) {
        cfg_obj_log(list, ns_g_lctx, UMO_LOG_ERROR,
                    "scoped address is not allowed for static stub server-addresses");
        return UMO_R_FAILURE;
      }
      addrs.push_back(*sa);
    }
  }
  list = nullptr;
  if (cfg_map_get(zoptions, "server-names", &list) == UMO_R_SUCCESS) {
    // One slot per name is created before any name is parsed. Growing the vector during parsing
    // would move the fixed names already initialised, and pointers into them would no longer be
    // valid.
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e))
      fixed.emplace_back();
    size_t n = 0;
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
      const char *text = cfg_obj_asstring(cfg_listelt_value(e));
      dns_name_t *name = dns_fixedname_initname(&fixed[n++]);
      umo_result_t result = dns_name_fromstring(name, text, 0, nullptr);
      if (result != UMO_R_SUCCESS) {
        cfg_obj_log(list, ns_g_lctx, UMO_LOG_ERROR, "server-name '%s' is not a valid name", text);
        return result;
      }
      // A server name below the zone itself could only be resolved through the zone being
      // delegated, which is circular. For the zone example.com, ns.example.com is refused and so
      // is example.com, as a name counts as a subdomain of itself, while ns.example.net is
      // accepted.
      if (dns_name_issubdomain(name, origin)) {
        cfg_obj_log(list, ns_g_lctx, UMO_LOG_ERROR,
                    "server-name '%s' must not be a subdomain of zone name '%s'", text, zname);
        return UMO_R_FAILURE;
      }
    }
  }
  // Either list alone is enough, but with neither the delegation would lead nowhere. Lists that
  // are present but empty end up here too.
  if (addrs.empty() && fixed.empty()) {
    LOGS(UMO_LOG_ERROR, "No NS record is configured for a static-stub zone '%s'", zname);
    return UMO_R_FAILURE;
  }

  // The library takes an array of name pointers, so this view of the slots is built only now that
  // the slots no longer move. It has to be gone through after the parsing loop for that reason.
  std::vector<const dns_name_t *> names;
  for (auto &f : fixed) names.push_back(dns_fixedname_name(&f));
  dns_db_t *db = nullptr;
  umo_result_t result = dns_staticstub_createdb(
      dns_zone_getmctx(zone), dbtype, origin, dns_zone_getclass(zone), addrs.data(),
      static_cast<unsigned int>(addrs.size()), names.data(),
      static_cast<unsigned int>(names.size()), &db);
  if (result != UMO_R_SUCCESS) return result;
  // The zone gets the finished database, after which the local reference is released.
  dns_zone_setdb(zone, db);
  dns_db_detach(&db);
  return UMO_R_SUCCESS;
}

// Whether a NOTIFY target is this server itself: the query service's to answer.
static bool seam_client_isself(dns_view_t *, dns_tsigkey_t *, const umo_sockaddr_t *,
                               const umo_sockaddr_t *, dns_rdataclass_t, void *) {
  // With this answer no NOTIFY target is treated as the server itself. The function is registered
  // on master and slave zones by ns_zone_configure.
  return false;
}

// --- Zone options --------------------------------------------------------------------

typedef enum {
  allow_notify,
  allow_query,
  allow_query_on,
  allow_transfer,
  allow_update,
  allow_update_forwarding
} acl_type_t;

// The setter and the clearer passed to configure_zone_acl have to belong to the same kind of list
// as its acl_type_t, because nothing there compares them.
typedef void (*setzacl_t)(dns_zone_t *, dns_acl_t *);
typedef void (*clearzacl_t)(dns_zone_t *);

// Resolves one access list for a zone. The zone's own statement wins and is never shared.
// Otherwise the list cached in the view is used, and failing that the first of view options,
// global options and defaults that holds the option. If none does, the zone's list is cleared. A
// list that cannot be built returns its error before the zone is changed.
static umo_result_t configure_zone_acl(const cfg_obj_t *zconfig, const cfg_obj_t *vconfig,
                                       const cfg_obj_t *config, acl_type_t acltype,
                                       cfg_aclconfctx_t *actx, dns_zone_t *zone,
                                       setzacl_t setzacl, clearzacl_t clearzacl) {
  // The zone must already have been given its view, or the sharing below is skipped and the list
  // is built again for this zone.
  dns_view_t *view = dns_zone_getview(zone);
  const char *aclname;
  dns_acl_t **aclp = nullptr;
  switch (acltype) {
    case allow_notify: aclname = "allow-notify"; if (view) aclp = &view->notifyacl; break;
    case allow_query: aclname = "allow-query"; if (view) aclp = &view->queryacl; break;
    case allow_query_on: aclname = "allow-query-on"; if (view) aclp = &view->queryonacl; break;
    case allow_transfer: aclname = "allow-transfer"; if (view) aclp = &view->transferacl; break;
    case allow_update: aclname = "allow-update"; if (view) aclp = &view->updateacl; break;
    case allow_update_forwarding:
      aclname = "allow-update-forwarding";
      if (view) aclp = &view->upfwdacl;
      break;
    default: INSIST(0); return UMO_R_FAILURE;
  }

  const cfg_obj_t *aclobj = nullptr;
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  bool own = cfg_map_get(zoptions, aclname, &aclobj) == UMO_R_SUCCESS;
  // For example, take two zones of a view without "allow-query". The first finds the view's slot
  // empty, builds the list from the maps and leaves it in view->queryacl; the second takes that
  // very list and never reaches the lookup.
  if (!own) {
    // Every zone of a view without a list of its own shares one list per kind.
    if (aclp != nullptr && *aclp != nullptr) {
      setzacl(zone, *aclp);
      return UMO_R_SUCCESS;
    }
    // Room for view options, global options, defaults and the terminating null. The zone statement
    // is left out because it was already searched above.
    const cfg_obj_t *maps[4];
    int i = 0;
    if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
    const cfg_obj_t *options = nullptr;
    if (config != nullptr && cfg_map_get(config, "options", &options) == UMO_R_SUCCESS)
      maps[i++] = options;
    maps[i++] = ns_g_defaults;
    maps[i] = nullptr;
    if (ns_config_get(maps, aclname, &aclobj) != UMO_R_SUCCESS) {
      // Clearing matters for a zone kept across a reload, which may still carry a list from its
      // former statement.
      clearzacl(zone);
      return UMO_R_SUCCESS;
    }
  }
  dns_acl_t *acl = nullptr;
  umo_result_t result =
      cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, dns_zone_getmctx(zone), 0, &acl);
  if (result != UMO_R_SUCCESS) return result;
  setzacl(zone, acl);
  // Only an inherited list goes into the view. Storing a zone's own list would hand it to every
  // later zone that has none. The slot is known to be empty here, since a filled one has returned
  // above.
  if (aclp != nullptr && !own) dns_acl_attach(acl, aclp);
  dns_acl_detach(&acl);
  return UMO_R_SUCCESS;
}

// The type must be present, as a missing one trips the assertion instead of returning an error.
// ns_configure_zone checks for it with a proper message before any path that leads here.
static dns_zonetype_t zonetype_fromconfig(const cfg_obj_t *map) {
  const cfg_obj_t *obj = nullptr;
  umo_result_t result = cfg_map_get(map, "type", &obj);
  INSIST(result == UMO_R_SUCCESS && obj != nullptr);
  return ns_config_getzonetype(obj);
}

// Splits s in place into words separated by blanks and tabs (no quoting).
static std::vector<const char *> strtoargv(char *s) {
  // The words are pointers into s, which is cut up by writing a terminator after each, so the
  // buffer must be writable and must outlive the result. The text "rbt  a b" gives three words,
  // and a text of blanks alone gives an empty vector.
  std::vector<const char *> argv;
  while (*s != '\0') {
    while (*s == ' ' || *s == '\t') s++;
    if (*s == '\0') break;
    argv.push_back(s);
    while (*s != '\0' && *s != ' ' && *s != '\t') s++;
    if (*s != '\0') *s++ = '\0';
  }
  return argv;
}

// Looks up "check-names" for the role of the zone. Just slave and master are accepted and other
// types trip the assertion, so the caller has to filter the type first. A value must exist in some
// map, which in practice means the defaults.
static void checknames(dns_zonetype_t ztype, const cfg_obj_t **maps, const cfg_obj_t **objp) {
  const char *zone = nullptr;
  switch (ztype) {
    case dns_zone_slave: zone = "slave"; break;
    case dns_zone_master: zone = "master"; break;
    default: INSIST(0);
  }
  umo_result_t result = ns_checknames_get(maps, zone, objp);
  INSIST(result == UMO_R_SUCCESS && objp != nullptr && *objp != nullptr);
}

// Three-valued checks: (check, fail).
static void check_fail(const char *mode, bool *check, bool *fail) {
  // Modes other than "warn" and "fail" switch both flags off. Both outputs are written on every
  // path, so callers can reuse the same two variables for several options.
  if (strcasecmp(mode, "warn") == 0) {
    *check = true;
    *fail = false;
  } else if (strcasecmp(mode, "fail") == 0) {
    *check = true;
    *fail = true;
  } else {
    *check = false;
    *fail = false;
  }
}

// The CNAME checks: (warn, ignore).
static void warn_ignore(const char *mode, bool *warn, bool *ignore) {
  // Here "fail" is the case with both flags off, and any mode besides "warn" and "fail" sets both.
  // The pair thus reads differently from that of check_fail, and the two helpers cannot be
  // exchanged.
  if (strcasecmp(mode, "warn") == 0) {
    *warn = true;
    *ignore = false;
  } else if (strcasecmp(mode, "fail") == 0) {
    *warn = false;
    *ignore = false;
  } else {
    *warn = true;
    *ignore = true;
  }
}

// For options that the built-in defaults must supply. If an option is read through here but has no
// default, the server stops on the assertion as soon as no other map sets it, so a new caller
// needs a new default as well.
static const cfg_obj_t *get_always(const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = nullptr;
  umo_result_t result = ns_config_get(maps, name, &obj);
  INSIST(result == UMO_R_SUCCESS && obj != nullptr);
  return obj;
}

// The option must also be of boolean type; those that accept words too are read with get_always
// and tested with cfg_obj_isboolean first.
static bool get_bool(const cfg_obj_t **maps, const char *name) {
  return cfg_obj_asboolean(get_always(maps, name));
}

// Applies one limit to the zone and, if there is one, to its raw partner. Both are set to -1
// before the option is read, so a value that is refused leaves them at -1 and not at the limit of
// an earlier configuration.
static umo_result_t set_journalsize(const cfg_obj_t **maps, dns_zone_t *zone, dns_zone_t *raw) {
  if (raw != nullptr) dns_zone_setjournalsize(raw, -1);
  dns_zone_setjournalsize(zone, -1);
  const cfg_obj_t *obj = get_always(maps, "max-journal-size");
  int32_t journal_size;
  // Any value given as a word selects the largest limit, INT32_MAX.
  if (cfg_obj_isstring(obj)) {
    journal_size = INT32_MAX;
  } else {
    uint64_t value = cfg_obj_asuint64(obj);
    // The comparison is made on the 64-bit value, before narrowing. 2147483647 is accepted, while
    // 2147483648 is refused because it would not fit the signed 32-bit setting.
    if (value > INT32_MAX) {
      cfg_obj_log(obj, ns_g_lctx, UMO_LOG_ERROR, "'max-journal-size %lld' is too large",
                  static_cast<long long>(value));
      return UMO_R_RANGE;
    }
    journal_size = static_cast<int32_t>(value);
  }
  if (raw != nullptr) dns_zone_setjournalsize(raw, journal_size);
  dns_zone_setjournalsize(zone, journal_size);
  return UMO_R_SUCCESS;
}

// Applies a statement to a zone whose origin and view are already set. For an inline-signing pair,
// zone is the signed side and raw the unsigned one; otherwise raw is null. The first failing step
// returns at once, and the options applied before it stay in place. Steps depend on earlier ones:
// the type decides which later blocks run, and the database decides whether a file is required.
umo_result_t ns_zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                               const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac, dns_zone_t *zone,
                               dns_zone_t *raw) {
  umo_result_t result;
  // At most four maps and the terminating null: zone, view, global options, defaults. Options read
  // from zoptions directly are not inherited from the outer maps.
  const cfg_obj_t *maps[5];
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  const cfg_obj_t *options = nullptr;
  const cfg_obj_t *obj = nullptr;
  char zname[DNS_NAME_FORMATSIZE];
  // Stands for the side that receives data from outside. The journal, masters, incoming transfers,
  // updates and data checks go to mayberaw, while queries, outgoing transfers, NOTIFY and signing
  // are set on zone. For an ordinary zone both names mean the same object.
  dns_zone_t *mayberaw = raw != nullptr ? raw : zone;
  int i = 0;

  if (config != nullptr) (void)cfg_map_get(config, "options", &options);
  maps[i++] = zoptions;
  if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
  if (options != nullptr) maps[i++] = options;
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;

  // 1. Class.
  dns_rdataclass_t vclass = dns_rdataclass_in, zclass;
  // The class of the view falls back to IN, and the class of the zone falls back to that of the
  // view, so a statement without any class ends up as IN.
  if (vconfig != nullptr) {
    result = ns_config_getclass(cfg_tuple_get(vconfig, "class"), dns_rdataclass_in, &vclass);
    if (result != UMO_R_SUCCESS) return result;
  }
  result = ns_config_getclass(cfg_tuple_get(zconfig, "class"), vclass, &zclass);
  if (result != UMO_R_SUCCESS) return result;
  dns_zone_setclass(zone, zclass);
  if (raw != nullptr) dns_zone_setclass(raw, zclass);

  // 2. Type.
  dns_zonetype_t ztype = zonetype_fromconfig(zoptions);
  // In a pair, the raw side carries the configured type and the signed side is always a master. A
  // slave with inline signing thus transfers into raw and serves its signed copy as a master. The
  // blocks below still test ztype, the configured type.
  if (raw != nullptr) {
    dns_zone_settype(raw, ztype);
    dns_zone_settype(zone, dns_zone_master);
  } else {
    dns_zone_settype(zone, ztype);
  }

  // 3. Database.
  obj = nullptr;
  bool hasdatabase = cfg_map_get(zoptions, "database", &obj) == UMO_R_SUCCESS;
  // Kept as a string of its own because the words parsed below point into a buffer that ends with
  // the block, while the static-stub step needs the type much later.
  std::string dbtype = "rbt";
  {
    std::string dbtext = hasdatabase ? cfg_obj_asstring(obj) : "rbt";
    std::vector<char> buf(dbtext.begin(), dbtext.end());
    buf.push_back('\0');
    std::vector<const char *> dbargv = strtoargv(buf.data());
    // A "database" text of blanks yields no words. It is treated like an absent option, so
    // dbargv[0] exists in every case.
    if (dbargv.empty()) dbargv.push_back("rbt");
    dbtype = dbargv[0];
    result = dns_zone_setdbtype(zone, static_cast<unsigned int>(dbargv.size()), dbargv.data());
    if (result != UMO_R_SUCCESS) return result;
    // A "database" that names the default zone database still needs a file to
    // fill it from.
    if (hasdatabase && strcmp(dbargv[0], "rbt") == 0) hasdatabase = false;
  }

  // 4. File.
  obj = nullptr;
  const char *filename = nullptr;
  if (cfg_map_get(zoptions, "file", &obj) == UMO_R_SUCCESS) filename = cfg_obj_asstring(obj);
  // Only masters without another database must name a file. A slave without one is accepted, and
  // the null filename is passed on in step 6.
  if (ztype == dns_zone_master && !hasdatabase && filename == nullptr) {
    dns_name_format(dns_zone_getorigin(zone), zname, sizeof(zname));
    LOGS(UMO_LOG_ERROR, "zone '%s': 'file' not specified", zname);
    return UMO_R_FAILURE;
  }

  // 5. Master file format.
  dns_masterformat_t masterformat =
      ztype == dns_zone_slave ? dns_masterformat_raw : dns_masterformat_text;
  obj = nullptr;
  if (ns_config_get(maps, "masterfile-format", &obj) == UMO_R_SUCCESS) {
    const char *masterformatstr = cfg_obj_asstring(obj);
    if (strcasecmp(masterformatstr, "text") == 0)
      masterformat = dns_masterformat_text;
    else if (strcasecmp(masterformatstr, "raw") == 0)
      masterformat = dns_masterformat_raw;
  }

  // 6. Files.
  if (raw != nullptr && filename != nullptr) {
    // The configured file belongs to the unsigned side in the configured format. The signed side
    // uses the same name with a suffix and is always raw: "example.db" gives "example.db.signed".
    // ns_zone_reusable relies on this and compares the name against the raw zone.
    result = dns_zone_setfile2(raw, filename, masterformat);
    if (result != UMO_R_SUCCESS) return result;
    std::string signedname = std::string(filename) + ".signed";
    result = dns_zone_setfile2(zone, signedname.c_str(), dns_masterformat_raw);
  } else {
    result = dns_zone_setfile2(zone, filename, masterformat);
  }
  if (result != UMO_R_SUCCESS) return result;

  // 7. Journal (absent: the default name).
  obj = nullptr;
  const char *journal = nullptr;
  if (cfg_map_get(zoptions, "journal", &obj) == UMO_R_SUCCESS) journal = cfg_obj_asstring(obj);
  // The call is also made with null, so a journal name dropped from the statement does not survive
  // in a zone that is kept.
  result = dns_zone_setjournal(mayberaw, journal);
  if (result != UMO_R_SUCCESS) return result;

  // 8. Access lists.
  if (ztype == dns_zone_slave) {
    // NOTIFY messages concern the side that refreshes from the masters, hence mayberaw. Queries
    // are answered from the signed side, so the next two lists go to zone.
    result = configure_zone_acl(zconfig, vconfig, config, allow_notify, ac, mayberaw,
                                dns_zone_setnotifyacl, dns_zone_clearnotifyacl);
    if (result != UMO_R_SUCCESS) return result;
  }
  result = configure_zone_acl(zconfig, vconfig, config, allow_query, ac, zone,
                              dns_zone_setqueryacl, dns_zone_clearqueryacl);
  if (result != UMO_R_SUCCESS) return result;
  result = configure_zone_acl(zconfig, vconfig, config, allow_query_on, ac, zone,
                              dns_zone_setqueryonacl, dns_zone_clearqueryonacl);
  if (result != UMO_R_SUCCESS) return result;

  // 9. Dial-up.
  {
    obj = get_always(maps, "dialup");
    dns_dialuptype_t dialup = dns_dialuptype_no;
    // The option is either a boolean or a word. A word not listed here leaves dial-up off, the
    // same as a false boolean.
    if (cfg_obj_isboolean(obj)) {
      dialup = cfg_obj_asboolean(obj) ? dns_dialuptype_yes : dns_dialuptype_no;
    } else {
      const char *s = cfg_obj_asstring(obj);
      if (strcasecmp(s, "notify") == 0)
        dialup = dns_dialuptype_notify;
      else if (strcasecmp(s, "notify-passive") == 0)
        dialup = dns_dialuptype_notifypassive;
      else if (strcasecmp(s, "refresh") == 0)
        dialup = dns_dialuptype_refresh;
      else if (strcasecmp(s, "passive") == 0)
        dialup = dns_dialuptype_passive;
    }
    if (raw != nullptr) dns_zone_setdialup(raw, dialup);
    dns_zone_setdialup(zone, dialup);
  }

  // 10. Zone statistics.
  {
    obj = get_always(maps, "zone-statistics");
    dns_zonestat_level_t level = dns_zonestat_none;
    // False does not mean none: it selects terse, while true selects full. The level none is
    // reached only by a word other than "full" and "terse".
    if (cfg_obj_isboolean(obj)) {
      level = cfg_obj_asboolean(obj) ? dns_zonestat_full : dns_zonestat_terse;
    } else {
      const char *s = cfg_obj_asstring(obj);
      if (strcasecmp(s, "full") == 0)
        level = dns_zonestat_full;
      else if (strcasecmp(s, "terse") == 0)
        level = dns_zonestat_terse;
    }
    dns_zone_setstatlevel(zone, level);
    umo_stats_t *zoneqrystats = nullptr;
    // Counters exist only at the full level. At lower levels null is handed to the zone, so
    // lowering the level in a reload also takes away the counters it had.
    if (level == dns_zonestat_full) {
      result = umo_stats_create(dns_zone_getmctx(zone), &zoneqrystats, ns_statscounter_max);
      if (result != UMO_R_SUCCESS) return result;
    }
    dns_zone_setrequeststats(zone, zoneqrystats);
    if (zoneqrystats != nullptr) umo_stats_detach(&zoneqrystats);
  }

  // 11. Master and slave zones.
  if (ztype != dns_zone_stub && ztype != dns_zone_staticstub && ztype != dns_zone_redirect) {
    obj = get_always(maps, "notify");
    dns_notifytype_t notifytype;
    if (cfg_obj_isboolean(obj)) {
      notifytype = cfg_obj_asboolean(obj) ? dns_notifytype_yes : dns_notifytype_no;
    } else {
      const char *s = cfg_obj_asstring(obj);
      notifytype = strcasecmp(s, "explicit") == 0 ? dns_notifytype_explicit
                                                   : dns_notifytype_masteronly;
    }
    // Only the signed side of a pair announces changes. If raw sent NOTIFY as well, secondaries
    // would hear about versions that have not been signed yet.
    if (raw != nullptr) dns_zone_setnotifytype(raw, dns_notifytype_no);
    dns_zone_setnotifytype(zone, notifytype);

    obj = nullptr;
    if (ns_config_get(maps, "also-notify", &obj) == UMO_R_SUCCESS) {
      // The arrays are allocated by the call below from the zone's memory context and have to go
      // back to the same one. They are released before the result of the setter is examined, so a
      // failing setter does not leak them.
      umo_sockaddr_t *addrs = nullptr;
      dns_name_t **keynames = nullptr;
      uint32_t count = 0;
      result = ns_config_getipandkeylist(config, obj, dns_zone_getmctx(zone), &addrs, &keynames,
                                         &count);
      if (result != UMO_R_SUCCESS) return result;
      result = dns_zone_setalsonotifywithkeys(zone, addrs, keynames, count);
      if (count != 0) ns_config_putipandkeylist(dns_zone_getmctx(zone), &addrs, &keynames, count);
    } else {
      result = dns_zone_setalsonotify(zone, nullptr, 0);
    }
    if (result != UMO_R_SUCCESS) return result;

    obj = get_always(maps, "notify-source");
    result = dns_zone_setnotifysrc4(zone, cfg_obj_assockaddr(obj));
    if (result != UMO_R_SUCCESS) return result;
    // The source address is registered with the server only after the zone has accepted it. The
    // same order is followed for the IPv6 address and for the transfer sources in step 17.
    ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
    obj = get_always(maps, "notify-source-v6");
    result = dns_zone_setnotifysrc6(zone, cfg_obj_assockaddr(obj));
    if (result != UMO_R_SUCCESS) return result;
    ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));

    dns_zone_setoption(zone, DNS_ZONEOPT_NOTIFYTOSOA, get_bool(maps, "notify-to-soa"));
    dns_zone_setisself(zone, seam_client_isself, nullptr);

    result = configure_zone_acl(zconfig, vconfig, config, allow_transfer, ac, zone,
                                dns_zone_setxfracl, dns_zone_clearxfracl);
    if (result != UMO_R_SUCCESS) return result;

    // The options count minutes and the zone takes seconds, so 120 becomes 7200.
    dns_zone_setmaxxfrout(zone, cfg_obj_asuint32(get_always(maps, "max-transfer-time-out")) * 60);
    dns_zone_setidleout(zone, cfg_obj_asuint32(get_always(maps, "max-transfer-idle-out")) * 60);

    result = set_journalsize(maps, zone, raw);
    if (result != UMO_R_SUCCESS) return result;

    obj = get_always(maps, "ixfr-from-differences");
    // As a word, "master" switches the option on for masters only, and any other word for slaves
    // only. With "master", a slave zone therefore gets false.
    bool ixfrdiff;
    if (cfg_obj_isboolean(obj)) {
      ixfrdiff = cfg_obj_asboolean(obj);
    } else if (strcasecmp(cfg_obj_asstring(obj), "master") == 0) {
      ixfrdiff = ztype == dns_zone_master;
    } else {
      ixfrdiff = ztype == dns_zone_slave;
    }
    // A pair has differences switched on for both sides whatever the option says; the value
    // computed above counts only for a single zone.
    if (raw != nullptr) {
      dns_zone_setoption(raw, DNS_ZONEOPT_IXFRFROMDIFFS, true);
      dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, true);
    } else {
      dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, ixfrdiff);
    }

    dns_zone_setrequestixfr(zone, get_bool(maps, "request-ixfr"));

    obj = nullptr;
    checknames(ztype, maps, &obj);
    bool check, fail;
    check_fail(cfg_obj_asstring(obj), &check, &fail);
    // Names are checked once, where the data comes in. The signed side has both flags cleared
    // explicitly, which also removes what an earlier configuration may have set.
    if (raw != nullptr) {
      dns_zone_setoption(raw, DNS_ZONEOPT_CHECKNAMES, check);
      dns_zone_setoption(raw, DNS_ZONEOPT_CHECKNAMESFAIL, fail);
      dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMES, false);
      dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMESFAIL, false);
    } else {
      dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMES, check);
      dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMESFAIL, fail);
    }

    dns_zone_setnotifydelay(zone, cfg_obj_asuint32(get_always(maps, "notify-delay")));
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKSIBLING, get_bool(maps, "check-sibling"));
    obj = get_always(maps, "check-spf");
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKSPF, strcasecmp(cfg_obj_asstring(obj), "warn") == 0);
    dns_zone_setzeronosoattl(zone, get_bool(maps, "zero-no-soa-ttl"));
    dns_zone_setoption(zone, DNS_ZONEOPT_NSEC3TESTZONE, get_bool(maps, "nsec3-test-zone"));
  } else if (ztype == dns_zone_redirect) {
    // 12.
    dns_zone_setnotifytype(zone, dns_notifytype_no);
    // The redirect type never has a raw partner, since ns_configure_zone passes null for it.
    result = set_journalsize(maps, zone, nullptr);
    if (result != UMO_R_SUCCESS) return result;
  }

  // 13. Master zones: who may update, and how.
  if (ztype == dns_zone_master) {
    result = configure_zone_acl(zconfig, vconfig, config, allow_update, ac, mayberaw,
                                dns_zone_setupdateacl, dns_zone_clearupdateacl);
    if (result != UMO_R_SUCCESS) return result;
    // Read back from the zone because the list may have come from the view or from the defaults.
    // The warning thus covers inherited lists too, not just those written in the zone statement.
    dns_acl_t *updateacl = dns_zone_getupdateacl(mayberaw);
    if (updateacl != nullptr && dns_acl_isinsecure(updateacl)) {
      dns_name_format(dns_zone_getorigin(zone), zname, sizeof(zname));
      umo_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, UMO_LOG_WARNING,
                    "zone '%s' allows updates by IP address, which is insecure", zname);
    }
    result = seam_configure_zone_ssutable(zconfig, mayberaw);
    if (result != UMO_R_SUCCESS) return result;
  }

  // 14. Signing settings, for master zones and inline-signing pairs.
  if (ztype == dns_zone_master || raw != nullptr) {
    obj = get_always(maps, "sig-validity-interval");
    const cfg_obj_t *validity = cfg_tuple_get(obj, "validity");
    const cfg_obj_t *resign = cfg_tuple_get(obj, "re-sign");
    // The validity is given in days, and "re-sign" changes its unit with it. A validity of 30
    // gives 2592000 seconds; without "re-sign" a quarter of that is used, 648000, and "re-sign" 5
    // means 5 days, 432000. A validity of exactly 7 is not above the limit, so there 5 means 5
    // hours, 18000.
    uint32_t seconds = cfg_obj_asuint32(validity) * 86400;
    dns_zone_setsigvalidityinterval(zone, seconds);
    uint32_t resigning;
    if (resign == nullptr || cfg_obj_isvoid(resign)) {
      resigning = seconds / 4;
    } else if (seconds > 7 * 86400) {
      resigning = cfg_obj_asuint32(resign) * 86400;
    } else {
      resigning = cfg_obj_asuint32(resign) * 3600;
    }
    dns_zone_setsigresigninginterval(zone, resigning);

    obj = nullptr;
    // Stays null when no map names a directory, and the setter is called regardless, so that an
    // earlier directory is replaced.
    const char *keydir = nullptr;
    if (ns_config_get(maps, "key-directory", &obj) == UMO_R_SUCCESS) keydir = cfg_obj_asstring(obj);
    result = dns_zone_setkeydirectory(zone, keydir);
    if (result != UMO_R_SUCCESS) return result;

    dns_zone_setsignatures(zone, cfg_obj_asuint32(get_always(maps, "sig-signing-signatures")));
    dns_zone_setnodes(zone, cfg_obj_asuint32(get_always(maps, "sig-signing-nodes")));
    dns_zone_setprivatetype(
        zone, static_cast<dns_rdatatype_t>(cfg_obj_asuint32(get_always(maps, "sig-signing-type"))));
    dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, get_bool(maps, "update-check-ksk"));
    dns_zone_setoption(zone, DNS_ZONEOPT_DNSKEYKSKONLY, get_bool(maps, "dnssec-dnskey-kskonly"));
    result = dns_zone_setrefreshkeyinterval(
        zone, cfg_obj_asuint32(get_always(maps, "dnssec-loadkeys-interval")));
    if (result != UMO_R_SUCCESS) return result;

    // Removing "auto-dnssec" takes the permission away again.
    bool allow = false, maint = false;
    obj = nullptr;
    // Looked up in the zone statement alone, so view or global options do not switch it on.
    // "maintain" implies "allow". The maintain bit is what makes ns_configure_zone start a rekey
    // at the end.
    if (cfg_map_get(zoptions, "auto-dnssec", &obj) == UMO_R_SUCCESS) {
      const char *arg = cfg_obj_asstring(obj);
      if (strcasecmp(arg, "allow") == 0) {
        allow = true;
      } else if (strcasecmp(arg, "maintain") == 0) {
        allow = maint = true;
      }
    }
    dns_zone_setkeyopt(zone, DNS_ZONEKEY_ALLOW, allow);
    dns_zone_setkeyopt(zone, DNS_ZONEKEY_MAINTAIN, maint);
  }

  // 15. Slave zones: who may have updates forwarded.
  if (ztype == dns_zone_slave) {
    // A slave does not apply updates itself but may pass them on to its master, so the list
    // belongs to the side that knows the masters.
    result = configure_zone_acl(zconfig, vconfig, config, allow_update_forwarding, ac, mayberaw,
                                dns_zone_setforwardacl, dns_zone_clearforwardacl);
    if (result != UMO_R_SUCCESS) return result;
  }

  // 16. Master zones: the checks of their data.
  if (ztype == dns_zone_master) {
    obj = nullptr;
    // The one check in this block that may be missing from all maps; absence counts as false. The
    // others go through get_always and need a default.
    bool wildcard = ns_config_get(maps, "check-wildcard", &obj) == UMO_R_SUCCESS &&
                    cfg_obj_asboolean(obj);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_CHECKWILDCARD, wildcard);

    bool check, fail;
    check_fail(cfg_obj_asstring(get_always(maps, "check-dup-records")), &check, &fail);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_CHECKDUPRR, check);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_CHECKDUPRRFAIL, fail);
    check_fail(cfg_obj_asstring(get_always(maps, "check-mx")), &check, &fail);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_CHECKMX, check);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_CHECKMXFAIL, fail);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_CHECKINTEGRITY, get_bool(maps, "check-integrity"));

    bool warn, ignore;
    warn_ignore(cfg_obj_asstring(get_always(maps, "check-mx-cname")), &warn, &ignore);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_WARNMXCNAME, warn);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_IGNOREMXCNAME, ignore);
    warn_ignore(cfg_obj_asstring(get_always(maps, "check-srv-cname")), &warn, &ignore);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_WARNSRVCNAME, warn);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_IGNORESRVCNAME, ignore);

    dns_zone_setoption(mayberaw, DNS_ZONEOPT_SECURETOINSECURE,
                       get_bool(maps, "dnssec-secure-to-insecure"));

    // Read from the zone statement alone. Unlike the checks above it is set on zone, the side that
    // holds the signatures.
    bool noresign = false;
    obj = nullptr;
    if (cfg_map_get(zoptions, "dnssec-update-mode", &obj) == UMO_R_SUCCESS)
      noresign = strcasecmp(cfg_obj_asstring(obj), "no-resign") == 0;
    dns_zone_setkeyopt(zone, DNS_ZONEKEY_NORESIGN, noresign);

    obj = get_always(maps, "serial-update-method");
    dns_zone_setserialupdatemethod(zone, strcasecmp(cfg_obj_asstring(obj), "unixtime") == 0
                                             ? DNS_UPDATEMETHOD_UNIXTIME
                                             : DNS_UPDATEMETHOD_INCREMENT);
  }

  // 17. By type.
  if (ztype == dns_zone_slave || ztype == dns_zone_stub || ztype == dns_zone_redirect) {
    // Remains 0 when no "masters" list is given. In that case the masters of a kept zone are
    // cleared, and the multi-master test below is false.
    uint32_t count = 0;
    obj = nullptr;
    if (cfg_map_get(zoptions, "masters", &obj) == UMO_R_SUCCESS) {
      umo_sockaddr_t *addrs = nullptr;
      dns_name_t **keynames = nullptr;
      result = ns_config_getipandkeylist(config, obj, dns_zone_getmctx(mayberaw), &addrs,
                                         &keynames, &count);
      if (result != UMO_R_SUCCESS) return result;
      result = dns_zone_setmasterswithkeys(mayberaw, addrs, keynames, count);
      if (count != 0)
        ns_config_putipandkeylist(dns_zone_getmctx(mayberaw), &addrs, &keynames, count);
    } else {
      result = dns_zone_setmasters(mayberaw, nullptr, 0);
    }
    if (result != UMO_R_SUCCESS) return result;

    // With fewer than two masters the option has no meaning and is not even looked up.
    bool multi = count > 1 && get_bool(maps, "multi-master");
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_MULTIMASTER, multi);

    dns_zone_setmaxxfrin(mayberaw, cfg_obj_asuint32(get_always(maps, "max-transfer-time-in")) * 60);
    dns_zone_setidlein(mayberaw, cfg_obj_asuint32(get_always(maps, "max-transfer-idle-in")) * 60);
    // The refresh and retry bounds are passed on unscaled, unlike the two transfer limits above,
    // which are multiplied by 60.
    dns_zone_setmaxrefreshtime(mayberaw, cfg_obj_asuint32(get_always(maps, "max-refresh-time")));
    dns_zone_setminrefreshtime(mayberaw, cfg_obj_asuint32(get_always(maps, "min-refresh-time")));
    dns_zone_setmaxretrytime(mayberaw, cfg_obj_asuint32(get_always(maps, "max-retry-time")));
    dns_zone_setminretrytime(mayberaw, cfg_obj_asuint32(get_always(maps, "min-retry-time")));

    obj = get_always(maps, "transfer-source");
    result = dns_zone_setxfrsource4(mayberaw, cfg_obj_assockaddr(obj));
    if (result != UMO_R_SUCCESS) return result;
    ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
    obj = get_always(maps, "transfer-source-v6");
    result = dns_zone_setxfrsource6(mayberaw, cfg_obj_assockaddr(obj));
    if (result != UMO_R_SUCCESS) return result;
    ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
    result = dns_zone_setaltxfrsource4(mayberaw,
                                       cfg_obj_assockaddr(get_always(maps, "alt-transfer-source")));
    if (result != UMO_R_SUCCESS) return result;
    result = dns_zone_setaltxfrsource6(
        mayberaw, cfg_obj_assockaddr(get_always(maps, "alt-transfer-source-v6")));
    if (result != UMO_R_SUCCESS) return result;

    obj = nullptr;
    bool usealt;
    if (ns_config_get(maps, "use-alt-transfer-source", &obj) == UMO_R_SUCCESS) {
      usealt = cfg_obj_asboolean(obj);
    } else {
      dns_view_t *view = dns_zone_getview(zone);
      // Without a setting, the alternate source is used only by the view named "_default". Views
      // that the configuration names itself have to ask for it.
      usealt = view != nullptr && strcmp(view->name, "_default") == 0;
    }
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_USEALTXFRSRC, usealt);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_TRYTCPREFRESH, get_bool(maps, "try-tcp-refresh"));
  } else if (ztype == dns_zone_staticstub) {
    dns_name_format(dns_zone_getorigin(zone), zname, sizeof(zname));
    // Runs last because it needs the class set in step 1 and the database type from step 3. It
    // works on zone, as static-stub statements never get a raw partner.
    result = configure_staticstub(zoptions, zone, zname, dbtype.c_str());
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

// --- Zone objects of a view ------------------------------------------------------------

bool ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig) {
  // Compares what cannot be changed on an existing object: inline signing, type and file. Other
  // differences do not prevent reuse, because ns_zone_configure writes those options again.
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  dns_zonetype_t ztype = zonetype_fromconfig(zoptions);
  // The database of a static-stub zone is built from the statement itself, so a fresh object is
  // made each time instead of comparing address and name lists.
  if (ztype == dns_zone_staticstub) {
    dns_zone_log(zone, UMO_LOG_DEBUG(1), "not reusable: staticstub");
    return false;
  }
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  const char *zfilename;
  dns_zonetype_t oldtype;
  bool has_raw = raw != nullptr;
  // For a pair, the configured type and file are found on the raw side. The signed side is always
  // a master with a ".signed" file, so comparing it would reject a slave or an unchanged
  // "example.db" at every reload.
  if (has_raw) {
    zfilename = dns_zone_getfile(raw);
    oldtype = dns_zone_gettype(raw);
    dns_zone_detach(&raw);
  } else {
    zfilename = dns_zone_getfile(zone);
    oldtype = dns_zone_gettype(zone);
  }
  const cfg_obj_t *obj = nullptr;
  bool inline_signing = cfg_map_get(zoptions, "inline-signing", &obj) == UMO_R_SUCCESS &&
                        cfg_obj_asboolean(obj);
  if (!inline_signing && has_raw) {
    dns_zone_log(zone, UMO_LOG_DEBUG(1), "not reusable: old zone was inline-signing");
    return false;
  }
  if (inline_signing && !has_raw) {
    dns_zone_log(zone, UMO_LOG_DEBUG(1), "not reusable: old zone was not inline-signing");
    return false;
  }
  if (oldtype != ztype) {
    dns_zone_log(zone, UMO_LOG_DEBUG(1), "not reusable: type mismatch");
    return false;
  }
  obj = nullptr;
  const char *cfilename = nullptr;
  if (cfg_map_get(zoptions, "file", &obj) == UMO_R_SUCCESS) cfilename = cfg_obj_asstring(obj);
  // Both names absent counts as a match, one absent as a mismatch. The comparison is textual, so
  // two spellings of the same path make a new zone.
  if (!((cfilename == nullptr && zfilename == nullptr) ||
        (cfilename != nullptr && zfilename != nullptr && strcmp(cfilename, zfilename) == 0))) {
    dns_zone_log(zone, UMO_LOG_DEBUG(1), "not reusable: filename mismatch");
    return false;
  }
  return true;
}

// A new zone of the server's zone manager for origin in view.
static umo_result_t new_managed_zone(dns_view_t *view, const dns_name_t *origin,
                                     dns_zone_t **zonep) {
  // The new zone is built in a local variable and stored through zonep only on success. On failure
  // the caller's pointer is untouched and there is nothing for it to release; on success the
  // caller owns one reference.
  dns_zone_t *zone = nullptr;
  umo_result_t result = dns_zonemgr_createzone(ns_g_server->zonemgr, &zone);
  if (result != UMO_R_SUCCESS) return result;
  result = dns_zone_setorigin(zone, origin);
  if (result == UMO_R_SUCCESS) {
    // Origin and view are in place before the zone goes under management, so the manager never
    // holds a zone without them.
    dns_zone_setview(zone, view);
    if (view->acache != nullptr) dns_zone_setacache(zone, view->acache);
    result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
  }
  if (result != UMO_R_SUCCESS) {
    dns_zone_detach(&zone);
    return result;
  }
  dns_zone_setstats(zone, ns_g_server->zonestats);
  *zonep = zone;
  return UMO_R_SUCCESS;
}

umo_result_t ns_configure_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                               const cfg_obj_t *vconfig, umo_mem_t *mctx, dns_view_t *view,
                               cfg_aclconfctx_t *actx, bool added) {
  // Handles one zone statement for a view under construction. The zone joins the view's table as
  // the last step that can fail, so a failed statement does not leave a half-configured zone
  // there. Forwarding and delegation-only entries are added to the view earlier and are not taken
  // back.
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
  dns_fixedname_t fixorigin;
  dns_name_t *origin = dns_fixedname_init(&fixorigin);
  dns_zone_t *zone = nullptr, *raw = nullptr, *dupzone = nullptr;
  dns_view_t *pview = nullptr;
  const cfg_obj_t *typeobj = nullptr, *obj = nullptr;
  dns_rdataclass_t zclass;
  const char *ztypestr;
  umo_result_t result;

  // 1. The zone's name; a name that does not parse is reported against it.
  result = dns_name_fromstring(origin, zname, 0, nullptr);
  if (result != UMO_R_SUCCESS) {
    cfg_obj_log(zconfig, ns_g_lctx, UMO_LOG_ERROR, "zone '%s': %s", zname,
                umo_result_totext(result));
    return result;
  }

  // 2. Class.
  result = ns_config_getclass(cfg_tuple_get(zconfig, "class"), view->rdclass, &zclass);
  if (result != UMO_R_SUCCESS) return result;
  // A zone inherits the class of its view when it names none, so this can fail only for a
  // statement with an explicit class.
  if (zclass != view->rdclass) {
    const char *vname =
        vconfig != nullptr ? cfg_obj_asstring(cfg_tuple_get(vconfig, "name")) : "<default view>";
    LOGS(UMO_LOG_ERROR, "zone '%s': wrong class for view '%s'", zname, vname);
    return UMO_R_FAILURE;
  }

  // 3-4. Type.
  if (cfg_map_get(zoptions, "type", &typeobj) != UMO_R_SUCCESS) {
    cfg_obj_log(zconfig, ns_g_lctx, UMO_LOG_ERROR, "zone '%s' 'type' not specified", zname);
    return UMO_R_FAILURE;
  }
  ztypestr = cfg_obj_asstring(typeobj);

  if (strcasecmp(ztypestr, "hint") == 0) {
    obj = nullptr;
    if (cfg_map_get(zoptions, "file", &obj) != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "zone '%s': 'file' not specified", zname);
      return UMO_R_FAILURE;
    }
    // Root hints apply to the root only. A hint zone for another name is skipped with success, so
    // it does not stop the rest of the configuration, but it must still name a file to get this
    // far.
    if (!dns_name_equal(origin, dns_rootname)) {
      LOGS(UMO_LOG_WARNING, "ignoring non-root hint zone '%s'", zname);
      return UMO_R_SUCCESS;
    }
    const char *hintsfile = cfg_obj_asstring(obj);
    result = configure_hints(view, hintsfile);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR, "could not configure root hints from '%s': %s", hintsfile,
           umo_result_totext(result));
      return result;
    }
    obj = nullptr;
    if (cfg_map_get(zoptions, "delegation-only", &obj) == UMO_R_SUCCESS && cfg_obj_asboolean(obj))
      return dns_view_adddelegationonly(view, origin);
    return UMO_R_SUCCESS;
  }
  if (strcasecmp(ztypestr, "forward") == 0) {
    const cfg_obj_t *forwardtype = nullptr, *forwarders = nullptr;
    (void)cfg_map_get(zoptions, "forward", &forwardtype);
    (void)cfg_map_get(zoptions, "forwarders", &forwarders);
    // Either object may be absent and is then passed as null. No zone object is created for this
    // type; the entry in the forwarding table is the whole effect.
    return ns_configure_forward(config, view, origin, forwarders, forwardtype);
  }
  if (strcasecmp(ztypestr, "delegation-only") == 0) return dns_view_adddelegationonly(view, origin);

  if (strcasecmp(ztypestr, "redirect") == 0) {
    // 5. The one redirect zone of the view, outside its zone table.
    if (view->redirect != nullptr) {
      cfg_obj_log(zconfig, ns_g_lctx, UMO_LOG_ERROR, "redirect zone already exists");
      return UMO_R_EXISTS;
    }
    // Looks for the view of the same name and class that the server already has. Not finding one
    // is normal, for instance when the view is new, and leaves pview null.
    result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
    if (result != UMO_R_SUCCESS && result != UMO_R_NOTFOUND) return result;
    if (pview != nullptr && pview->redirect != nullptr) {
      dns_zone_attach(pview->redirect, &zone);
      dns_zone_setview(zone, view);
    } else {
      result = new_managed_zone(view, origin, &zone);
    }
    if (pview != nullptr) dns_view_detach(&pview);
    if (result != UMO_R_SUCCESS) return result;
    result = ns_zone_configure(config, vconfig, zconfig, actx, zone, nullptr);
    // The view takes a reference of its own, and only when every option was accepted. The local
    // reference is dropped on both outcomes, as the guard further down does not cover this branch.
    if (result == UMO_R_SUCCESS) dns_zone_attach(zone, &view->redirect);
    dns_zone_detach(&zone);
    return result;
  }

  // 6. Master, slave, stub and static-stub zones.
  if (dns_view_findzone(view, origin, &dupzone) == UMO_R_SUCCESS) {
    dns_zone_detach(&dupzone);
    cfg_obj_log(zconfig, ns_g_lctx, UMO_LOG_ERROR, "zone '%s' already exists", zname);
    return UMO_R_EXISTS;
  }

  // Whether the view's response-policy list names this zone: that list is filled
  // by the response-policy module, which is not built yet, so no zone is one.
  bool is_rpz = false;

  result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  if (result != UMO_R_SUCCESS && result != UMO_R_NOTFOUND) return result;
  if (pview != nullptr) {
    result = dns_view_findzone(pview, origin, &zone);
    dns_view_detach(&pview);
    if (result != UMO_R_SUCCESS && result != UMO_R_NOTFOUND) return result;
  }
  if (zone != nullptr && (!ns_zone_reusable(zone, zconfig) || dns_zone_get_rpz(zone) != is_rpz))
    dns_zone_detach(&zone);

  if (zone != nullptr) {
    // A kept zone still belongs to the old view, so it is moved before configuring.
    // configure_zone_acl reads the view from the zone and would otherwise share the lists of the
    // old one.
    dns_zone_setview(zone, view);
    if (view->acache != nullptr) dns_zone_setacache(zone, view->acache);
  } else {
    result = new_managed_zone(view, origin, &zone);
    if (result != UMO_R_SUCCESS) return result;
  }

  // Captures by reference, so it also releases a raw zone that is obtained later. It runs on
  // success too; by then dns_view_addzone has been given the zone, and just the local references
  // end here.
  auto release = umo::make_guard([&]() {
    if (zone != nullptr) dns_zone_detach(&zone);
    if (raw != nullptr) dns_zone_detach(&raw);
  });

  if (is_rpz) {
    result = dns_zone_rpz_enable(zone);
    if (result != UMO_R_SUCCESS) {
      LOGS(UMO_LOG_ERROR,
           "zone '%s': incompatible masterfile-format or database for a response policy zone",
           zname);
      return result;
    }
  }

  const cfg_obj_t *forwarders = nullptr;
  // An ordinary zone may carry forwarders for its own name as well. They are entered only if the
  // list is present, since a call without one would add an entry with policy none.
  if (cfg_map_get(zoptions, "forwarders", &forwarders) == UMO_R_SUCCESS) {
    const cfg_obj_t *forwardtype = nullptr;
    (void)cfg_map_get(zoptions, "forward", &forwardtype);
    result = ns_configure_forward(config, view, origin, forwarders, forwardtype);
    if (result != UMO_R_SUCCESS) return result;
  }

  obj = nullptr;
  if (cfg_map_get(zoptions, "delegation-only", &obj) == UMO_R_SUCCESS && cfg_obj_asboolean(obj)) {
    result = dns_view_adddelegationonly(view, origin);
    if (result != UMO_R_SUCCESS) return result;
  }

  dns_zone_setadded(zone, added);

  obj = nullptr;
  // Inline signing is considered for masters and slaves only. For other types raw stays null and
  // ns_zone_configure treats the zone as single.
  if ((strcasecmp(ztypestr, "master") == 0 || strcasecmp(ztypestr, "slave") == 0) &&
      cfg_map_get(zoptions, "inline-signing", &obj) == UMO_R_SUCCESS && cfg_obj_asboolean(obj)) {
    // A kept zone already brings its partner, because ns_zone_reusable refuses a zone whose
    // pairing differs from the statement. Only a new zone needs one made, with the same origin,
    // view and statistics, before the two are linked.
    dns_zone_getraw(zone, &raw);
    if (raw == nullptr) {
      result = dns_zone_create(&raw, mctx);
      if (result != UMO_R_SUCCESS) return result;
      result = dns_zone_setorigin(raw, origin);
      if (result != UMO_R_SUCCESS) return result;
      dns_zone_setview(raw, view);
      if (view->acache != nullptr) dns_zone_setacache(raw, view->acache);
      dns_zone_setstats(raw, ns_g_server->zonestats);
      result = dns_zone_link(zone, raw);
      if (result != UMO_R_SUCCESS) return result;
    }
  }

  result = ns_zone_configure(config, vconfig, zconfig, actx, zone, raw);
  if (result != UMO_R_SUCCESS) return result;

  result = dns_view_addzone(view, zone);
  if (result != UMO_R_SUCCESS) return result;

  // Key maintenance starts once the zone is configured and part of the view. The result is ignored
  // on purpose of the cast: a rekey that fails does not fail the statement.
  if ((dns_zone_getkeyopts(zone) & DNS_ZONEKEY_MAINTAIN) != 0) (void)dns_zone_rekey(zone, false);
  return UMO_R_SUCCESS;
}

// --- The managed-keys zone of a view -----------------------------------------------

umo_result_t ns_add_keydata_zone(dns_view_t *view, const char *directory, umo_mem_t *mctx) {
  // Gives the view its managed-keys zone. If the server's view of the same name and class has one,
  // that object is shared and moved to this view, so the directory is not looked at. Otherwise a
  // new zone of type key is created for the root name.
  REQUIRE(view != nullptr);
  dns_view_t *pview = nullptr;
  umo_result_t result =
      dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  if (result != UMO_R_SUCCESS && result != UMO_R_NOTFOUND) return result;
  if (pview != nullptr) {
    bool reused = pview->managed_keys != nullptr;
    if (reused) {
      // Any zone the view already holds must be released first, because attaching writes over the
      // pointer and the old reference would be lost.
      if (view->managed_keys != nullptr) dns_zone_detach(&view->managed_keys);
      dns_zone_attach(pview->managed_keys, &view->managed_keys);
      dns_zone_setview(view->managed_keys, view);
      (void)dns_zone_synckeyzone(view->managed_keys);
    }
    dns_view_detach(&pview);
    if (reused) return UMO_R_SUCCESS;
  }

  // The file is named by the view (a digest for every view but the default, so
  // no view name can steer the path).
  char digest[UMO_SHA256_DIGESTSTRINGLENGTH];
  const char *base = "managed-keys.tarn";
  // Declared outside the condition because base may point into it and is still read when the path
  // is put together.
  std::string name;
  if (strcmp(view->name, "_default") != 0) {
    umo_sha256_data(reinterpret_cast<const unsigned char *>(view->name), strlen(view->name),
                    digest);
    name = std::string(digest) + ".mkeys";
    base = name.c_str();
  }
  char path[1024];
  int n = directory != nullptr ? snprintf(path, sizeof(path), "%s/%s", directory, base)
                               : snprintf(path, sizeof(path), "%s", base);
  if (n < 0) return UMO_R_FAILURE;
  // snprintf returns the length it needed, without the terminator, so 1023 characters still fit
  // and 1024 do not. Refusing here prevents a shortened path from naming a different file.
  if (static_cast<size_t>(n) >= sizeof(path)) return UMO_R_NOSPACE;

  dns_zone_t *zone = nullptr;
  result = dns_zonemgr_createzone(ns_g_server->zonemgr, &zone);
  if (result != UMO_R_SUCCESS) return result;
  // From here on each return drops the local reference. On success the view has attached its own,
  // so the zone lives on.
  auto release = umo::make_guard([&]() { dns_zone_detach(&zone); });
  result = dns_zone_setorigin(zone, dns_rootname);
  if (result == UMO_R_SUCCESS) result = dns_zone_setfile(zone, path);
  if (result != UMO_R_SUCCESS) return result;
  dns_zone_setview(zone, view);
  dns_zone_settype(zone, dns_zone_key);
  dns_zone_setclass(zone, view->rdclass);
  result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
  if (result != UMO_R_SUCCESS) return result;
  if (view->acache != nullptr) dns_zone_setacache(zone, view->acache);

  dns_acl_t *none = nullptr;
  result = dns_acl_none(mctx, &none);
  if (result != UMO_R_SUCCESS) return result;
  // The zone holds internal key state and is not meant to be queried, so one list that matches
  // nobody serves for both query checks. The local reference goes once both setters have run.
  dns_zone_setqueryacl(zone, none);
  dns_zone_setqueryonacl(zone, none);
  dns_acl_detach(&none);
  // The zone does not pass through ns_zone_configure, so the settings it needs are written out
  // here: no dial-up, no NOTIFY, no per-request counters.
  dns_zone_setdialup(zone, dns_dialuptype_no);
  dns_zone_setnotifytype(zone, dns_notifytype_no);
  dns_zone_setoption(zone, DNS_ZONEOPT_NOCHECKNS, true);
  dns_zone_setjournalsize(zone, 0);
  dns_zone_setstats(zone, ns_g_server->zonestats);
  dns_zone_setstatlevel(zone, dns_zonestat_none);
  dns_zone_setrequeststats(zone, nullptr);

  // The old zone is given up only after every fallible step has passed, so an error above leaves
  // the view with the one it had.
  if (view->managed_keys != nullptr) dns_zone_detach(&view->managed_keys);
  dns_zone_attach(zone, &view->managed_keys);
  LOGS(UMO_LOG_INFO, "set up managed keys zone for view %s, file '%s'", view->name, path);
  return UMO_R_SUCCESS;
}
