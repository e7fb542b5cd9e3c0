// The built-in default configuration, which supplies every option the
// administrator leaves out, and the small readers every configuring module uses.
//
// The default text is parsed once, at the first configuration load; its options
// map ends every lookup list, so a lookup of an option it holds always succeeds.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>
#include <umo/string.h>
#include <umo/util.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rootns.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <plume/conf.h>
#include <plume/context.h>
#include <plume/net.h>
#include <umocfg/namedconf.h>

#include <tarnd/config.h>
#include <tarnd/globals.h>
#include <tarnd/log.h>

// The root zone's trust anchors are those the root zone publishes (key tags 20326
// and 38696). No look-aside anchor is shipped: look-aside validation has been
// retired, and the look-aside name below is under a reserved domain so that it
// can never lead queries to a third party.
static const char defaultconf[] =
    "options {\n"
    "	coresize default;\n"
    "	datasize default;\n"
    "	files unlimited;\n"
    "	stacksize default;\n"
    "	session-keyname local-ddns;\n"
    "	session-keyalg hmac-sha256;\n"
    "	deallocate-on-exit true;\n"
    "	dump-file \"tarnd_dump.db\";\n"
    "	fake-iquery no;\n"
    "	has-old-clients false;\n"
    "	heartbeat-interval 60;\n"
    "	host-statistics no;\n"
    "	interface-interval 60;\n"
    "	listen-on { any; };\n"
    "	listen-on-v6 { none; };\n"
    "	match-mapped-addresses no;\n"
    "	max-rsa-exponent-size 0;\n"
    "	memstatistics-file \"tarnd.memstats\";\n"
    "	multiple-cnames no;\n"
    "	tarnkeys-file \"/usr/local/etc/tarn.keys\";\n"
    "	port 53;\n"
    "	recursing-file \"tarnd.recursing\";\n"
    "	secroots-file \"tarnd.secroots\";\n"
    "	random-device \"/dev/random\";\n"
    "	recursive-clients 1000;\n"
    "	resolver-query-timeout 10;\n"
    "	rrset-order { order random; };\n"
    "	serial-queries 20;\n"
    "	serial-query-rate 20;\n"
    "	server-id none;\n"
    "	statistics-file \"tarnd.stats\";\n"
    "	statistics-interval 60;\n"
    "	tcp-clients 100;\n"
    "	tcp-listen-queue 10;\n"
    "	transfers-per-ns 2;\n"
    "	transfers-in 10;\n"
    "	transfers-out 10;\n"
    "	treat-cr-as-space true;\n"
    "	use-id-pool true;\n"
    "	use-ixfr true;\n"
    "	edns-udp-size 4096;\n"
    "	max-udp-size 4096;\n"
    "	request-nsid false;\n"
    "	reserved-sockets 512;\n"
    "	dnssec-lookaside \".\" trust-anchor dlv.tarn.invalid;\n"
    "\n"
    "	/* view */\n"
    "	allow-notify { none; };\n"
    "	allow-update-forwarding { none; };\n"
    "	allow-query-cache { localnets; localhost; };\n"
    "	allow-query-cache-on { any; };\n"
    "	allow-recursion { localnets; localhost; };\n"
    "	allow-recursion-on { any; };\n"
    "	auth-nxdomain false;\n"
    "	minimal-responses false;\n"
    "	recursion true;\n"
    "	provide-ixfr true;\n"
    "	request-ixfr true;\n"
    "	fetch-glue no;\n"
    "	rfc2308-type1 no;\n"
    "	additional-from-auth true;\n"
    "	additional-from-cache true;\n"
    "	query-source address *;\n"
    "	query-source-v6 address *;\n"
    "	notify-source *;\n"
    "	notify-source-v6 *;\n"
    "	cleaning-interval 0;\n"
    "	min-roots 2;\n"
    "	lame-ttl 600;\n"
    "	max-ncache-ttl 10800;\n"
    "	max-cache-ttl 604800;\n"
    "	transfer-format many-answers;\n"
    "	max-cache-size 0;\n"
    "	check-names master fail;\n"
    "	check-names slave warn;\n"
    "	check-names response ignore;\n"
    "	check-dup-records warn;\n"
    "	check-mx warn;\n"
    "	check-spf warn;\n"
    "	acache-enable no;\n"
    "	acache-cleaning-interval 60;\n"
    "	max-acache-size 16M;\n"
    "	dnssec-enable yes;\n"
    "	dnssec-validation yes;\n"
    "	dnssec-accept-expired no;\n"
    "	clients-per-query 10;\n"
    "	max-clients-per-query 100;\n"
    "	zero-no-soa-ttl-cache no;\n"
    "	nsec3-test-zone no;\n"
    "	allow-new-zones no;\n"
    "	filter-aaaa-on-v4 no;\n"
    "	filter-aaaa { any; };\n"
    "\n"
    "	/* zone */\n"
    "	allow-query { any; };\n"
    "	allow-query-on { any; };\n"
    "	allow-transfer { any; };\n"
    "	notify yes;\n"
    "	notify-delay 5;\n"
    "	notify-to-soa no;\n"
    "	dialup no;\n"
    "	maintain-ixfr-base no;\n"
    "	transfer-source *;\n"
    "	transfer-source-v6 *;\n"
    "	alt-transfer-source *;\n"
    "	alt-transfer-source-v6 *;\n"
    "	max-transfer-time-in 120;\n"
    "	max-transfer-time-out 120;\n"
    "	max-transfer-idle-in 60;\n"
    "	max-transfer-idle-out 60;\n"
    "	max-retry-time 1209600;\n"
    "	min-retry-time 500;\n"
    "	max-refresh-time 2419200;\n"
    "	min-refresh-time 300;\n"
    "	multi-master no;\n"
    "	dnssec-secure-to-insecure no;\n"
    "	sig-validity-interval 30;\n"
    "	sig-signing-nodes 100;\n"
    "	sig-signing-signatures 10;\n"
    "	sig-signing-type 65534;\n"
    "	inline-signing no;\n"
    "	zone-statistics terse;\n"
    "	max-journal-size unlimited;\n"
    "	ixfr-from-differences false;\n"
    "	check-wildcard yes;\n"
    "	check-sibling yes;\n"
    "	check-integrity yes;\n"
    "	check-mx-cname warn;\n"
    "	check-srv-cname warn;\n"
    "	zero-no-soa-ttl yes;\n"
    "	update-check-ksk yes;\n"
    "	serial-update-method increment;\n"
    "	dnssec-update-mode maintain;\n"
    "	dnssec-dnskey-kskonly no;\n"
    "	dnssec-loadkeys-interval 60;\n"
    "	try-tcp-refresh yes;\n"
    "};\n"
    "\n"
    // The CHAOS view answers the server's identity; its rate limit keeps it from
    // being used for amplified reflection.
    "view \"_tarn\" chaos {\n"
    "	recursion no;\n"
    "	notify no;\n"
    "	allow-new-zones no;\n"
    "	rate-limit {\n"
    "		responses-per-second 3;\n"
    "		slip 0;\n"
    "		min-table-size 10;\n"
    "	};\n"
    "	zone \"version.tarn\" chaos {\n"
    "		type master;\n"
    "		database \"_builtin version\";\n"
    "	};\n"
    "	zone \"hostname.tarn\" chaos {\n"
    "		type master;\n"
    "		database \"_builtin hostname\";\n"
    "	};\n"
    "	zone \"authors.tarn\" chaos {\n"
    "		type master;\n"
    "		database \"_builtin authors\";\n"
    "	};\n"
    "	zone \"id.server\" chaos {\n"
    "		type master;\n"
    "		database \"_builtin id\";\n"
    "	};\n"
    "};\n"
    "\n"
    "";

// Used only when the key data built into the library holds no key.
static const char fallback_rootkeys[] =
    "managed-keys {\n"
    "	\".\" initial-key 257 3 8 \"AwEAAaz/tAm8yTn4Mfeh5eyI96WSVexTBAvkMgJzkKTOiW1vkIbzxeF3\n"
    "		+/4RgWOq7HrxRixHlFlExOLAJr5emLvN7SWXgnLh4+B5xQlNVz8Og8kvArMtNROxVQuCaSnIDdD5\n"
    "		LKyWbRd2n9WGe2R8PzgCmr3EgVLrjyBxWezF0jLHwVN8efS3rCj/EWgvIWgb9tarpVUDK/b58Da+\n"
    "		sqqls3eNbuv7pr+eoZG+SrDK6nWeL3c6H5Apxz7LjVc1uTIdsIXxuOLYA4/ilBmSVIzuDWfdRUfh\n"
    "		HdY6+cn8HFRm+2hM8AnXGXws9555KrUB5qihylGa8subX2Nn6UwNR1AkUTV74bU=\";\n"
    "	\".\" initial-key 257 3 8 \"AwEAAa96jeuknZlaeSrvyAJj6ZHv28hhOKkx3rLGXVaC6rXTsDc449/c\n"
    "		idltpkyGwCJNnOAlFNKF2jBosZBU5eeHspaQWOmOElZsjICMQMC3aeHbGiShvZsx4wMYSjH8e7Vr\n"
    "		hbu6irwCzVBApESjbUdpWWmEnhathWu1jo+siFUiRAAxm9qyJNg/wOZqqzL/dL/q8PkcRU5oUKEp\n"
    "		Uge71M3ej2/7CPqpdVwuMoTvoB+ZOT4YeGyxMvHmbrxlFzGOHOijtzN+u1TQNatX2XBuzZNQ1K+s\n"
    "		2CXkPIZo7s6JgZyvaBevYtxPvYLw4z9mR7K2vaF18UYH9Z9GNUUeayffKC73PYc=\";\n"
    "};\n";

// The defaults with the root anchors the DNS library was built with, which are
// taken from the system's root data when the program is built.
const char *ns_config_defaulttext(void) {
  // The function-local static is built on the first call and lives for the rest of the program, so
  // the pointer returned below stays valid and later calls do no work. C++ runs this
  // initialisation once even if threads arrive together.
  static const std::string text = [] {
    std::string keys = dns_rootns_builtin_keys();
    // The test looks for an actual key entry and not for an empty string, so built-in text that
    // has a wrapper or comments but no "initial-key" also gives way to the fallback. The two sets
    // are never merged: the fallback replaces the built-in text whole.
    if (keys.find("initial-key") == std::string::npos) keys = fallback_rootkeys;
    return std::string(defaultconf) + keys;
  }();
  return text.c_str();
}

// Feeds the default text through the same grammar, cfg_type_tarndconf, that the resolver-file
// reader at the end uses, so an option added to the text must be one this grammar accepts. A
// syntax error there shows up as this function's result when the program runs, not when it is
// built.
umo_result_t ns_config_parsedefaults(cfg_parser_t *parser, cfg_obj_t **conf) {
  const char *text = ns_config_defaulttext();
  unsigned int len = static_cast<unsigned int>(strlen(text));
  umo_buffer_t b;
  // The cast only satisfies the buffer's non-const interface. Initialising gives the buffer its
  // storage but leaves it empty; the add that follows marks all len bytes as filled, and without
  // it the parser would find nothing to read.
  umo_buffer_init(&b, const_cast<char *>(text), len);
  umo_buffer_add(&b, len);
  return cfg_parse_buffer(parser, &b, &cfg_type_tarndconf, conf);
}

// Precedence is simply array order: the first map that holds the option wins, so callers list the
// most specific map first and the defaults last. The array must end with a null pointer, since no
// length is passed. With no match the result is UMO_R_NOTFOUND, which a list ending in the
// defaults gives only for an option they lack.
umo_result_t ns_config_get(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj) {
  REQUIRE(maps != nullptr && name != nullptr && obj != nullptr);
  for (int i = 0; maps[i] != nullptr; i++) {
    if (cfg_map_get(maps[i], name, obj) == UMO_R_SUCCESS) return UMO_R_SUCCESS;
  }
  return UMO_R_NOTFOUND;
}

// Works like ns_config_get, but one level may hold "check-names" without an entry for the wanted
// type, and then the search must go on to the next level. If the options say only "check-names
// master warn", a lookup of "slave" passes over that entry and takes "warn" from the default
// "check-names slave warn".
umo_result_t ns_checknames_get(const cfg_obj_t **maps, const char *which, const cfg_obj_t **obj) {
  REQUIRE(maps != nullptr && which != nullptr && obj != nullptr);
  for (int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *checknames = nullptr;
    if (cfg_map_get(maps[i], "check-names", &checknames) != UMO_R_SUCCESS) continue;
    if (checknames != nullptr && !cfg_obj_islist(checknames)) {
      // A zone's own setting is a single mode.
      *obj = checknames;
      return UMO_R_SUCCESS;
    }
    // In the list form each entry is a tuple of type and mode. The first entry whose type matches,
    // ignoring case, supplies the mode, so a later duplicate at the same level has no effect.
    for (const cfg_listelt_t *elt = cfg_list_first(checknames); elt != nullptr;
         elt = cfg_list_next(elt)) {
      const cfg_obj_t *value = cfg_listelt_value(elt);
      const cfg_obj_t *type = cfg_tuple_get(value, "type");
      if (strcasecmp(cfg_obj_asstring(type), which) == 0) {
        *obj = cfg_tuple_get(value, "mode");
        return UMO_R_SUCCESS;
      }
    }
  }
  return UMO_R_NOTFOUND;
}

// Counts by walking the whole list, so the cost grows with its length. ns_config_getiplist sizes
// its array from this and then walks the same list again, so both walks must visit the same
// elements.
int ns_config_listcount(const cfg_obj_t *list) {
  int i = 0;
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) i++;
  return i;
}

// An absent class, or a value that is not a string, is not an error: the caller's default is
// stored and success returned. Only a string that the DNS library cannot turn into a class fails,
// and it is logged against the configuration object so that the message can point at it.
umo_result_t ns_config_getclass(const cfg_obj_t *classobj, dns_rdataclass_t defclass,
                                dns_rdataclass_t *classp) {
  if (classobj == nullptr || !cfg_obj_isstring(classobj)) {
    *classp = defclass;
    return UMO_R_SUCCESS;
  }
  const char *str = cfg_obj_asstring(classobj);
  umo_result_t result = dns_rdataclass_fromstring(classp, str);
  if (result != UMO_R_SUCCESS) cfg_obj_log(classobj, ns_g_lctx, UMO_LOG_ERROR, "unknown class '%s'", str);
  return result;
}

// Follows the same rule as ns_config_getclass, for record types: a missing or non-string value
// gives deftype, and an unknown word is logged and its error passed back.
umo_result_t ns_config_gettype(const cfg_obj_t *typeobj, dns_rdatatype_t deftype,
                               dns_rdatatype_t *typep) {
  if (typeobj == nullptr || !cfg_obj_isstring(typeobj)) {
    *typep = deftype;
    return UMO_R_SUCCESS;
  }
  const char *str = cfg_obj_asstring(typeobj);
  umo_result_t result = dns_rdatatype_fromstring(typep, str);
  if (result != UMO_R_SUCCESS) cfg_obj_log(typeobj, ns_g_lctx, UMO_LOG_ERROR, "unknown type '%s'", str);
  return result;
}

// Only the five words below are mapped. Any other word, "forward" for instance, reaches the
// assertion, so a caller must deal with other zone types before calling. A new zone type that
// should pass through here needs its own line.
dns_zonetype_t ns_config_getzonetype(const cfg_obj_t *zonetypeobj) {
  const char *str = cfg_obj_asstring(zonetypeobj);
  if (strcasecmp(str, "master") == 0) return dns_zone_master;
  if (strcasecmp(str, "slave") == 0) return dns_zone_slave;
  if (strcasecmp(str, "stub") == 0) return dns_zone_stub;
  if (strcasecmp(str, "static-stub") == 0) return dns_zone_staticstub;
  if (strcasecmp(str, "redirect") == 0) return dns_zone_redirect;
  INSIST(0);
  return dns_zone_none;
}

// Finds the global port: the "options" block of config first, then the built-in defaults, which
// say 53. A null config is allowed and goes straight to the defaults. On a range error *portp is
// left untouched.
umo_result_t ns_config_getport(const cfg_obj_t *config, in_port_t *portp) {
  // Three slots are the most that can be needed: the options, the defaults and the null that ends
  // the list. Adding another level of lookup means enlarging this array.
  const cfg_obj_t *maps[3];
  const cfg_obj_t *options = nullptr;
  int i = 0;
  if (config != nullptr && cfg_map_get(config, "options", &options) == UMO_R_SUCCESS)
    maps[i++] = options;
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;
  const cfg_obj_t *portobj = nullptr;
  umo_result_t result = ns_config_get(maps, "port", &portobj);
  // This holds because the default text has a "port" statement. ns_g_defaults must therefore be
  // set before this is called; with it null and no port in the options, the lookup would fail and
  // the assertion would stop the program.
  INSIST(result == UMO_R_SUCCESS);
  uint32_t port = cfg_obj_asuint32(portobj);
  // Port 0 would mean "any port" to the socket layer, not a port to serve on.
  if (port == 0 || port > 65535) {
    cfg_obj_log(portobj, ns_g_lctx, UMO_LOG_ERROR, "port '%u' out of range", port);
    return UMO_R_RANGE;
  }
  *portp = static_cast<in_port_t>(port);
  return UMO_R_SUCCESS;
}

// Turns a configured address list into an array allocated from mctx. The array belongs to the
// caller, who gives it back through ns_config_putiplist with the same mctx and count. *addrsp must
// be null on entry so that an array still held there is not lost, and both outputs are written
// only on success.
umo_result_t ns_config_getiplist(const cfg_obj_t *config, const cfg_obj_t *list,
                                 in_port_t defport, umo_mem_t *mctx, umo_sockaddr_t **addrsp,
                                 uint32_t *countp) {
  REQUIRE(addrsp != nullptr && *addrsp == nullptr && countp != nullptr);
  in_port_t port;
  // The port for addresses that carry none is picked in this order: the one on the list itself,
  // then a non-zero defport, then the global port. A defport of 0 thus means "no default given"
  // and is not used as a port.
  const cfg_obj_t *portobj = cfg_tuple_get(list, "port");
  if (portobj != nullptr && cfg_obj_isuint32(portobj)) {
    uint32_t val = cfg_obj_asuint32(portobj);
    if (val > 65535) {
      cfg_obj_log(portobj, ns_g_lctx, UMO_LOG_ERROR, "port '%u' out of range", val);
      return UMO_R_RANGE;
    }
    port = static_cast<in_port_t>(val);
  } else if (defport != 0) {
    port = defport;
  } else {
    umo_result_t result = ns_config_getport(config, &port);
    if (result != UMO_R_SUCCESS) return result;
  }

  const cfg_obj_t *addrlist = cfg_tuple_get(list, "addresses");
  int count = ns_config_listcount(addrlist);
  // An empty list allocates nothing and succeeds with a null array and a count of 0, a pair that
  // ns_config_putiplist accepts.
  umo_sockaddr_t *addrs = nullptr;
  if (count > 0) {
    addrs = static_cast<umo_sockaddr_t *>(
        umo_mem_get(mctx, static_cast<size_t>(count) * sizeof(umo_sockaddr_t)));
    if (addrs == nullptr) return UMO_R_NOMEMORY;
  }
  int i = 0;
  for (const cfg_listelt_t *e = cfg_list_first(addrlist); e != nullptr; e = cfg_list_next(e)) {
    addrs[i] = *cfg_obj_assockaddr(cfg_listelt_value(e));
    // The assignment above copies the whole structure, including the list link of the object in
    // the configuration tree. Resetting the link makes the copy a free-standing element that
    // belongs to no list.
    UMO_LINK_INIT(&addrs[i], link);
    if (umo_sockaddr_getport(&addrs[i]) == 0) umo_sockaddr_setport(&addrs[i], port);
    i++;
  }
  *addrsp = addrs;
  *countp = static_cast<uint32_t>(count);
  return UMO_R_SUCCESS;
}

// The allocator is told the size of the block, so count must be exactly the one
// ns_config_getiplist returned. A null array is accepted, and the pointer is cleared so that a
// second call does nothing.
void ns_config_putiplist(umo_mem_t *mctx, umo_sockaddr_t **addrsp, uint32_t count) {
  REQUIRE(addrsp != nullptr);
  if (*addrsp != nullptr) umo_mem_put(mctx, *addrsp, count * sizeof(umo_sockaddr_t));
  *addrsp = nullptr;
}

// Finds a named "masters" list at the top level of the configuration, ignoring case; the first of
// two lists with the same name wins. *ret points into the configuration tree, so it is borrowed
// and must not be used once that tree is gone.
static umo_result_t get_masters_def(const cfg_obj_t *cctx, const char *name,
                                    const cfg_obj_t **ret) {
  const cfg_obj_t *masters = nullptr;
  if (cfg_map_get(cctx, "masters", &masters) != UMO_R_SUCCESS) return UMO_R_NOTFOUND;
  for (const cfg_listelt_t *elt = cfg_list_first(masters); elt != nullptr;
       elt = cfg_list_next(elt)) {
    const cfg_obj_t *list = cfg_listelt_value(elt);
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(list, "name")), name) == 0) {
      *ret = list;
      return UMO_R_SUCCESS;
    }
  }
  return UMO_R_NOTFOUND;
}

// The port a masters-style list gives its addresses: its own, else the global one.
static umo_result_t list_port(const cfg_obj_t *config, const cfg_obj_t *list, in_port_t *portp) {
  const cfg_obj_t *portobj = cfg_tuple_get(list, "port");
  if (portobj != nullptr && cfg_obj_isuint32(portobj)) {
    uint32_t val = cfg_obj_asuint32(portobj);
    if (val > 65535) {
      cfg_obj_log(portobj, ns_g_lctx, UMO_LOG_ERROR, "port '%u' out of range", val);
      return UMO_R_RANGE;
    }
    *portp = static_cast<in_port_t>(val);
    return UMO_R_SUCCESS;
  }
  return ns_config_getport(config, portp);
}

// Flattens a masters-style list, following the names of other lists in place, into two parallel
// arrays: entry i of *keysp is the TSIG key name for address i, or null if that address has none.
// The order of the configuration is kept. The caller owns both arrays and the names, and releases
// them with ns_config_putipandkeylist. All three outputs stay untouched on failure.
umo_result_t ns_config_getipandkeylist(const cfg_obj_t *config, const cfg_obj_t *list,
                                       umo_mem_t *mctx, umo_sockaddr_t **addrsp,
                                       dns_name_t ***keysp, uint32_t *countp) {
  REQUIRE(addrsp != nullptr && *addrsp == nullptr);
  REQUIRE(keysp != nullptr && *keysp == nullptr);
  REQUIRE(countp != nullptr);

  // The walk keeps a stack of where to go on after a named list, and remembers
  // which names it expanded, so that a list naming itself (or a cycle) ends.
  std::vector<umo_sockaddr_t> addrs;
  // Kept in step with addrs: each address pushes one entry here, null when it has no key, because
  // the final copy uses one index for both.
  std::vector<dns_name_t *> keys;
  // These strings are borrowed from the configuration objects, which outlast this call.
  std::vector<const char *> seen;
  // Where to resume in the outer list, and the port that list was using. The port has to be saved
  // because a named list may bring its own, and addresses after the reference must go back to the
  // outer one.
  struct frame {
    const cfg_listelt_t *next;
    in_port_t port;
  };
  std::vector<frame> stack;

  // Until the final copy, the key names are owned by this function through the vector, whose
  // destructor would free only the pointers. Each error return after the first key may have been
  // stored therefore calls this first.
  auto free_keys = [&]() {
    for (dns_name_t *k : keys) {
      if (k == nullptr) continue;
      if (dns_name_dynamic(k)) dns_name_free(k, mctx);
      umo_mem_put(mctx, k, sizeof(*k));
    }
    keys.clear();
  };

  // Holds the port of whichever list is being walked, so it changes when a named list is entered
  // and again when it ends.
  in_port_t port = 0;
  umo_result_t result = list_port(config, list, &port);
  if (result != UMO_R_SUCCESS) return result;
  const cfg_listelt_t *element = cfg_list_first(cfg_tuple_get(list, "addresses"));

  for (;;) {
    // End of the current list: either go back to the list that named it, or finish if there is
    // none. The resumed element may itself be null, when the reference was the last entry; the
    // next turn of the loop then pops another frame.
    if (element == nullptr) {
      if (stack.empty()) break;
      element = stack.back().next;
      port = stack.back().port;
      stack.pop_back();
      continue;
    }
    const cfg_obj_t *value = cfg_listelt_value(element);
    const cfg_obj_t *addr = cfg_tuple_get(value, "element");
    const cfg_obj_t *key = cfg_tuple_get(value, "key");
    // Advance before handling the entry, because a named list replaces element, and what is pushed
    // on the stack must be the entry after the reference, not the reference itself.
    element = cfg_list_next(element);

    if (!cfg_obj_issockaddr(addr)) {
      const char *listname = cfg_obj_asstring(addr);
      bool expanded = false;
      for (const char *s : seen)
        if (strcasecmp(s, listname) == 0) expanded = true;
      // A name is expanded once per call, so a second mention adds no addresses even when there is
      // no cycle, as when two lists both refer to a third.
      if (expanded) continue;
      const cfg_obj_t *mlist = nullptr;
      result = get_masters_def(config, listname, &mlist);
      if (result != UMO_R_SUCCESS) {
        cfg_obj_log(addr, ns_g_lctx, UMO_LOG_ERROR, "masters \"%s\" not found", listname);
        free_keys();
        return result;
      }
      // Recorded before its entries are walked, so that a reference back to this name from inside
      // the list, direct or through others, is already recognised.
      seen.push_back(listname);
      stack.push_back({element, port});
      result = list_port(config, mlist, &port);
      if (result != UMO_R_SUCCESS) {
        free_keys();
        return result;
      }
      element = cfg_list_first(cfg_tuple_get(mlist, "addresses"));
      continue;
    }

    // Works on a copy, so filling in the port does not alter the configuration object, which
    // another list with a different port may reach as well.
    umo_sockaddr_t sa = *cfg_obj_assockaddr(addr);
    UMO_LINK_INIT(&sa, link);
    if (umo_sockaddr_getport(&sa) == 0) umo_sockaddr_setport(&sa, port);
    dns_name_t *keyname = nullptr;
    if (key != nullptr && cfg_obj_isstring(key)) {
      // The name structure and the label data that dns_name_fromstring gives it are separate
      // allocations from mctx, which is why the cleanup code first frees the name and then returns
      // the structure.
      keyname = static_cast<dns_name_t *>(umo_mem_get(mctx, sizeof(dns_name_t)));
      if (keyname == nullptr) {
        free_keys();
        return UMO_R_NOMEMORY;
      }
      dns_name_init(keyname, nullptr);
      result = dns_name_fromstring(keyname, cfg_obj_asstring(key), 0, mctx);
      if (result != UMO_R_SUCCESS) {
        // The name is not yet in keys, so free_keys would miss it; it has to be returned here by
        // hand.
        umo_mem_put(mctx, keyname, sizeof(*keyname));
        free_keys();
        return result;
      }
    }
    addrs.push_back(sa);
    keys.push_back(keyname);
  }

  // The walk is over and the total known, so the results move from the vectors into arrays of
  // exact size from mctx. With no addresses, both pointers stay null and only the count of 0 is
  // stored.
  uint32_t count = static_cast<uint32_t>(addrs.size());
  if (count > 0) {
    umo_sockaddr_t *a =
        static_cast<umo_sockaddr_t *>(umo_mem_get(mctx, count * sizeof(umo_sockaddr_t)));
    dns_name_t **k = static_cast<dns_name_t **>(umo_mem_get(mctx, count * sizeof(dns_name_t *)));
    // Both allocations are tried before either is checked, so one may have succeeded alone and
    // must be given back with the size it was requested with.
    if (a == nullptr || k == nullptr) {
      if (a != nullptr) umo_mem_put(mctx, a, count * sizeof(umo_sockaddr_t));
      if (k != nullptr) umo_mem_put(mctx, k, count * sizeof(dns_name_t *));
      free_keys();
      return UMO_R_NOMEMORY;
    }
    for (uint32_t i = 0; i < count; i++) {
      a[i] = addrs[i];
      // Ownership of each key name passes to the new array here; free_keys must not be called
      // after this point.
      k[i] = keys[i];
    }
    *addrsp = a;
    *keysp = k;
  }
  *countp = count;
  return UMO_R_SUCCESS;
}

// Releases what ns_config_getipandkeylist returned. The names go first, since they are reached
// through the array. Both block sizes are computed from count, so it must be the returned value,
// and mctx the same one. Null arrays and null key entries are accepted, and clearing both pointers
// makes a repeated call harmless.
void ns_config_putipandkeylist(umo_mem_t *mctx, umo_sockaddr_t **addrsp, dns_name_t ***keysp,
                               uint32_t count) {
  REQUIRE(addrsp != nullptr && keysp != nullptr);
  if (*keysp != nullptr) {
    for (uint32_t i = 0; i < count; i++) {
      dns_name_t *k = (*keysp)[i];
      if (k == nullptr) continue;
      if (dns_name_dynamic(k)) dns_name_free(k, mctx);
      umo_mem_put(mctx, k, sizeof(*k));
    }
    umo_mem_put(mctx, *keysp, count * sizeof(dns_name_t *));
  }
  if (*addrsp != nullptr) umo_mem_put(mctx, *addrsp, count * sizeof(umo_sockaddr_t));
  *addrsp = nullptr;
  *keysp = nullptr;
}

// --- TSIG algorithm names -------------------------------------------------------------

typedef enum { hmacnone, hmacmd5, hmacsha1, hmacsha224, hmacsha256, hmacsha384, hmacsha512 } hmac_t;

// One accepted spelling of a TSIG algorithm. size is the full digest length in bits and also the
// upper limit for a truncated length written after the name; 0 marks a spelling that takes no such
// suffix.
struct keyalgorithms {
  const char *str;
  hmac_t hmac;
  unsigned int type;
  uint16_t size;
};

// The entry with a null str ends the search loop, so it must stay last. Several spellings may
// share one hmac value, as the three for MD5 do, and then yield the same algorithm name and type.
static const keyalgorithms algorithms[] = {
    {"hmac-md5", hmacmd5, DST_ALG_HMACMD5, 128},
    {"hmac-md5.sig-alg.reg.int", hmacmd5, DST_ALG_HMACMD5, 0},
    {"hmac-md5.sig-alg.reg.int.", hmacmd5, DST_ALG_HMACMD5, 0},
    {"hmac-sha1", hmacsha1, DST_ALG_HMACSHA1, 160},
    {"hmac-sha224", hmacsha224, DST_ALG_HMACSHA224, 224},
    {"hmac-sha256", hmacsha256, DST_ALG_HMACSHA256, 256},
    {"hmac-sha384", hmacsha384, DST_ALG_HMACSHA384, 384},
    {"hmac-sha512", hmacsha512, DST_ALG_HMACSHA512, 512},
    {nullptr, hmacnone, 0, 0},
};

// Shorthand for callers that do not need the key type; the null passed for typep tells the full
// version to skip that output.
umo_result_t ns_config_getkeyalgorithm(const char *str, const dns_name_t **name,
                                       uint16_t *digestbits) {
  return ns_config_getkeyalgorithm2(str, name, nullptr, digestbits);
}

// Accepts a name from the table, ignoring case, optionally followed by "-" and a digest length in
// bits. "hmac-sha256" gives 256, "hmac-sha256-128" gives 128, and "hmac-sha1-200" fails with
// UMO_R_RANGE because 200 exceeds 160. Each output may be null if unwanted, and none is written on
// failure.
umo_result_t ns_config_getkeyalgorithm2(const char *str, const dns_name_t **name,
                                        unsigned int *typep, uint16_t *digestbits) {
  const keyalgorithms *algp;
  size_t len = 0;
  for (algp = algorithms; algp->str != nullptr; algp++) {
    len = strlen(algp->str);
    // Matching the prefix is not enough: what follows must be the end of the string or, where size
    // allows it, a "-". So "hmac-md5.sig-alg.reg.int" does not stop at the "hmac-md5" entry, whose
    // next character is ".", but goes on to its own. Reading str[len] stays in bounds because a
    // match proves that str has at least len characters.
    if (strncasecmp(algp->str, str, len) == 0 &&
        (str[len] == '\0' || (algp->size != 0 && str[len] == '-')))
      break;
  }
  if (algp->str == nullptr) return UMO_R_NOTFOUND;

  uint16_t bits;
  // A "-" can be here only for an entry with a non-zero size, as the loop above let no other
  // through, so the limit below is a real digest length.
  if (str[len] == '-') {
    umo_result_t result = umo_parse_uint16(&bits, str + len + 1, 10);
    if (result != UMO_R_SUCCESS) return result;
    if (bits > algp->size) return UMO_R_RANGE;
  } else if (algp->size != 0) {
    bits = algp->size;
  } else {
    // Entries with size 0 are the long MD5 spellings, and MD5 digests are 128 bits. A new entry
    // with size 0 for another algorithm would get this length too.
    bits = 128;
  }

  if (name != nullptr) {
    switch (algp->hmac) {
      case hmacmd5: *name = dns_tsig_hmacmd5_name; break;
      case hmacsha1: *name = dns_tsig_hmacsha1_name; break;
      case hmacsha224: *name = dns_tsig_hmacsha224_name; break;
      case hmacsha256: *name = dns_tsig_hmacsha256_name; break;
      case hmacsha384: *name = dns_tsig_hmacsha384_name; break;
      case hmacsha512: *name = dns_tsig_hmacsha512_name; break;
      // Only the terminating entry carries hmacnone, and it was turned away above; a new hmac_t
      // value in the table needs a case here.
      default: INSIST(0);
    }
  }
  if (typep != nullptr) *typep = algp->type;
  if (digestbits != nullptr) *digestbits = bits;
  return UMO_R_SUCCESS;
}

// --- Configuration from the system resolver file -----------------------------------
//
// The resolver file is often written by DHCP clients and network managers from
// data that came over the network, so nothing of it reaches the configuration
// text unchecked: addresses are written from their binary form, and every
// search domain must parse as a DNS name and is written in the name library's
// presentation form, in which the characters that could end a quoted string
// ('"', '\\') are escaped. A domain that fails either test is dropped with a
// warning, so a hostile search line can never add statements.

namespace {

// Fixed-size text builder for the generated configuration. len counts the characters without the
// terminating null, and each successful add leaves buf terminated.
struct conftext {
  char buf[4096];
  size_t len = 0;
  // Appends the fragment whole; 19 when it does not fit with a byte to spare.
  umo_result_t add(const char *text) {
    size_t n = strlen(text);
    // The extra 1 is the terminating null. At len 4090 a fragment of 5 characters fits (4096),
    // while one of 6 is refused. The check comes before any copying, so a refused fragment leaves
    // the text as it was.
    if (len + n + 1 > sizeof(buf)) return UMO_R_NOSPACE;
    memcpy(buf + len, text, n);
    len += n;
    buf[len] = '\0';
    return UMO_R_SUCCESS;
  }
};

// An address of the resolver file as text; a family the file cannot hold or a
// buffer too small both fail.
umo_result_t plumeaddr_totext(const plume_addr_t *addr, char *text, size_t size) {
  return plume_addr_totext(addr, text, size) == PLUME_R_SUCCESS ? UMO_R_SUCCESS
                                                                : UMO_R_FAMILYNOSUPPORT;
}

// Prefix length of a contiguous mask, or -1.
int mask_prefixlen(const plume_addr_t *mask) {
  int bits = 0;
  bool ended = false;
  for (unsigned int i = 0; i < mask->length && i < sizeof(mask->address); i++) {
    for (int b = 7; b >= 0; b--) {
      bool set = (mask->address[i] >> b) & 1;
      if (set && ended) return -1;
      if (set)
        bits++;
      else
        ended = true;
    }
  }
  return bits;
}

// This pair lets the resolver library allocate from the server's memory context, which arrives as
// the opaque arg given to plume_context_create. The length must come back on release because
// umo_mem_put needs the block size.
void *plumed_alloc(void *arg, size_t length) {
  return umo_mem_get(static_cast<umo_mem_t *>(arg), length);
}
void plumed_free(void *arg, void *mem, size_t length) {
  umo_mem_put(static_cast<umo_mem_t *>(arg), mem, length);
}

}  // namespace

// Checks a search domain by parsing it as a DNS name and writing it back, so that out holds the
// library's rendering and not the input bytes. It returns false for null, for text that is no name
// and for a rendering that does not fit in size. After false, out may hold partial text and must
// not be used.
bool ns_config_safesearchname(const char *domain, char *out, size_t size) {
  if (domain == nullptr || size == 0) return false;
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  // No memory context is needed, because the fixed name brings its own storage on the stack.
  if (dns_name_fromstring(name, domain, 0, nullptr) != UMO_R_SUCCESS) return false;
  umo_buffer_t b;
  // One byte is held back for the terminating null written below; the size check at the top keeps
  // this subtraction from wrapping round.
  umo_buffer_init(&b, out, static_cast<unsigned int>(size - 1));
  if (dns_name_totext(name, false, &b) != UMO_R_SUCCESS) return false;
  size_t n = umo_buffer_usedlength(&b);
  out[n] = '\0';
  // Presentation form escapes '"' and '\\' and writes other bytes outside the
  // printable range as \DDD; this is checked rather than assumed.
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    // A backslash is stepped over together with the byte it escapes, so in a\"b the quote is not
    // mistaken for one that ends the string. A backslash at the very end is refused, since it
    // would escape the closing quote the caller adds.
    if (c == '\\') {
      if (i + 1 >= n) return false;
      i++;
    } else if (c == '"') {
      return false;
    }
  }
  return true;
}

// Translates a resolver file into configuration text and hands that to the ordinary parser, so the
// result has the same form as a parsed configuration file. Name servers become forwarders, the
// sort list a sortlist, and search domains, ndots and listening addresses go into a plume block.
// Text beyond the 4096-byte buffer fails with UMO_R_NOSPACE and is not cut short.
umo_result_t ns_config_parseresolvconf(umo_mem_t *mctx, cfg_parser_t *parser,
                                       const char *filename, cfg_obj_t **configp) {
  REQUIRE(mctx != nullptr && parser != nullptr && filename != nullptr);
  REQUIRE(configp != nullptr && *configp == nullptr);

  plume_context_t *ctx = nullptr;
  if (plume_context_create(mctx, plumed_alloc, plumed_free, 1, &ctx) != 0) return UMO_R_NOMEMORY;
  // From here on each return, including those hidden in ADD, destroys the context, so conf must
  // not be used outside this function.
  auto done = umo::make_guard([&]() { plume_context_destroy(&ctx); });
  if (plume_conf_parse(ctx, filename) != 0) return DNS_R_SYNTAX;
  plume_conf_t *conf = nullptr;
  (void)plume_conf_get(ctx, &conf);
  INSIST(conf != nullptr);

  auto text = std::make_unique<conftext>();
  char addr[INET6_ADDRSTRLEN + 1];
  // Large enough for an escaped search name with its quotes, tabs and newline, the longest line
  // built here.
  char line[2 * DNS_NAME_FORMATSIZE + 64];
  umo_result_t result;
// Returns from the enclosing function when the text is full, so it may be used only where the
// guard and the unique_ptr can do all the cleaning up.
#define ADD(s)                                    \
  do {                                            \
    result = text->add(s);                        \
    if (result != UMO_R_SUCCESS) return result;   \
  } while (0)

  ADD("options {\n");
  if (conf->nsnext > 0) {
    ADD("\tforwarders {\n");
    for (unsigned int i = 0; i < conf->nsnext; i++) {
      // An address that cannot be written ends the whole load with an error, unlike an unusable
      // search domain further down, which is dropped while the rest is kept.
      result = plumeaddr_totext(&conf->nameservers[i], addr, sizeof(addr));
      if (result != UMO_R_SUCCESS) return result;
      snprintf(line, sizeof(line), "\t\t%s;\n", addr);
      ADD(line);
    }
    ADD("\t};\n");
  }
  if (conf->sortlistnxt > 0) {
    // The nesting is the sortlist grammar: one rule whose first element, any, matches every
    // client, followed by the list of networks to prefer. The closing braces after the loop must
    // mirror this line.
    ADD("\tsortlist {\n\t\t{\n\t\t\tany;\n\t\t\t{\n");
    for (unsigned int i = 0; i < conf->sortlistnxt; i++) {
      const plume_sortlistent_t *e = &conf->sortlist[i];
      char mask[INET6_ADDRSTRLEN + 1];
      result = plumeaddr_totext(&e->mask, mask, sizeof(mask));
      if (result != UMO_R_SUCCESS) return result;
      int bits = mask_prefixlen(&e->mask);
      if (bits < 0) {
        umo_log_write(ns_g_lctx, UMO_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, UMO_LOG_ERROR,
                      "processing sortlist: '%s' is not a valid netmask", mask);
        return UMO_R_FAILURE;
      }
      result = plumeaddr_totext(&e->addr, addr, sizeof(addr));
      if (result != UMO_R_SUCCESS) return result;
      snprintf(line, sizeof(line), "\t\t\t\t%s/%d;\n", addr, bits);
      ADD(line);
    }
    ADD("\t\t\t};\n\t\t};\n\t};\n");
  }
  ADD("};\n\nplume {\n");
  bool searchopen = false;
  for (unsigned int i = 0; i < conf->searchnxt; i++) {
    char safe[DNS_NAME_FORMATSIZE + 1];
    if (!ns_config_safesearchname(conf->search[i], safe, sizeof(safe))) {
      umo_log_write(ns_g_lctx, UMO_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, UMO_LOG_WARNING,
                    "%s: search domain is not a valid name; ignored", filename);
      continue;
    }
    // The block is opened at the first domain that passes, not on searchnxt, because all of them
    // may be dropped and the block would then be empty. searchopen also decides whether the
    // closing brace is written.
    if (!searchopen) ADD("\tsearch {\n");
    searchopen = true;
    snprintf(line, sizeof(line), "\t\t\"%s\";\n", safe);
    ADD(line);
  }
  if (searchopen) ADD("\t};\n");
  // A value of 1 is left out of the text; any other value, 0 included, is written.
  if (conf->ndots != 1) {
    snprintf(line, sizeof(line), "\tndots %u;\n", static_cast<unsigned int>(conf->ndots));
    ADD(line);
  }
  if (conf->plumnext > 0) {
    ADD("\tlisten-on {\n");
    for (unsigned int i = 0; i < conf->plumnext; i++) {
      result = plumeaddr_totext(&conf->plumservers[i], addr, sizeof(addr));
      if (result != UMO_R_SUCCESS) return result;
      snprintf(line, sizeof(line), "\t\t%s;\n", addr);
      ADD(line);
    }
    ADD("\t};\n");
  }
  ADD("};\n");
#undef ADD

  umo_log_write(ns_g_lctx, UMO_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, UMO_LOG_DEBUG(1),
                "configuration from %s:\n%s", filename, text->buf);
  umo_buffer_t b;
  // Only the len characters of the text are passed on, without the terminating null, and the add
  // marks them as filled so that the parser sees them.
  umo_buffer_init(&b, text->buf, static_cast<unsigned int>(text->len));
  umo_buffer_add(&b, static_cast<unsigned int>(text->len));
  return cfg_parse_buffer(parser, &b, &cfg_type_tarndconf, configp);
}
