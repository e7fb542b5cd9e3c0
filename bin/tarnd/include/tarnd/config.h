#pragma once
// The built-in default configuration and the option readers every configuring
// module uses: the layered option lookup over a list of maps (zone, view, global
// options, built-in defaults: the first map that holds the option wins), and the
// readers of classes, types, zone types, ports, address lists, masters lists and
// TSIG algorithm names.
#include <cstdint>

#include <umo/sockaddr.h>
#include <umo/types.h>

#include <dns/name.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <umocfg/cfg.h>

// Parses the built-in default configuration.
umo_result_t ns_config_parsedefaults(cfg_parser_t *parser, cfg_obj_t **conf);
// The default configuration text itself.
const char *ns_config_defaulttext(void);

// maps: a NULL-terminated list. 0, or 23 when no map holds the option.
umo_result_t ns_config_get(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj);
// The check-names mode for "master", "slave" or "response".
umo_result_t ns_checknames_get(const cfg_obj_t **maps, const char *which, const cfg_obj_t **obj);
int ns_config_listcount(const cfg_obj_t *list);

umo_result_t ns_config_getclass(const cfg_obj_t *classobj, dns_rdataclass_t defclass,
                                dns_rdataclass_t *classp);
umo_result_t ns_config_gettype(const cfg_obj_t *typeobj, dns_rdatatype_t deftype,
                               dns_rdatatype_t *typep);
dns_zonetype_t ns_config_getzonetype(const cfg_obj_t *zonetypeobj);

// The global "port": from the file's options, else the built-in default.
umo_result_t ns_config_getport(const cfg_obj_t *config, in_port_t *portp);

umo_result_t ns_config_getiplist(const cfg_obj_t *config, const cfg_obj_t *list,
                                 in_port_t defport, umo_mem_t *mctx, umo_sockaddr_t **addrsp,
                                 uint32_t *countp);
void ns_config_putiplist(umo_mem_t *mctx, umo_sockaddr_t **addrsp, uint32_t count);

// A masters-style list (addresses with optional keys, and names of `masters`
// statements, expanded once each) as parallel arrays of addresses and key names.
umo_result_t ns_config_getipandkeylist(const cfg_obj_t *config, const cfg_obj_t *list,
                                       umo_mem_t *mctx, umo_sockaddr_t **addrsp,
                                       dns_name_t ***keysp, uint32_t *countp);
void ns_config_putipandkeylist(umo_mem_t *mctx, umo_sockaddr_t **addrsp, dns_name_t ***keysp,
                               uint32_t count);

// A TSIG algorithm name ("hmac-sha256", optionally "-bits" for a truncated MAC)
// to the library's algorithm name, its digest bits and the key-layer algorithm.
// Each place to store may be NULL. 23 for no such algorithm, 41 for bits above
// the digest length.
umo_result_t ns_config_getkeyalgorithm(const char *str, const dns_name_t **name,
                                       uint16_t *digestbits);
umo_result_t ns_config_getkeyalgorithm2(const char *str, const dns_name_t **name,
                                        unsigned int *typep, uint16_t *digestbits);

// Whether a search domain of the resolver file may be copied into configuration
// text: it must parse as a DNS name; out (size bytes) gets its presentation
// form, which holds no unescaped '"' or '\\' and no blank or control byte.
bool ns_config_safesearchname(const char *domain, char *out, size_t size);

// A server configuration built from a resolver file (in resolv.conf form):
// "options" with its name servers as forwarders and its sort list, and a
// "plume" statement with the search list, ndots and listen-on addresses, parsed
// with parser. Search domains that are not DNS names are dropped with a
// warning. 1 when no library context can be made, 0x10010 when the file cannot
// be read, 19 when the text exceeds 4096 bytes, 48 for an address of another
// family, 25 for a sort-list mask that is not a prefix, or the parser's result.
umo_result_t ns_config_parseresolvconf(umo_mem_t *mctx, cfg_parser_t *parser,
                                       const char *filename, cfg_obj_t **configp);
