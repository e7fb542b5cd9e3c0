// The grammars: tarnd.conf with its statements and options at every level
// (global options, views, zones, servers, keys, logging, control and
// statistics channels, lightweight resolver), the trusted-keys file, new-zone
// files and the addzone command, the session key file, tarnctl.conf and
// tarnctl.key.
//
// Option levels: the options statement holds the server-wide clauses, the view
// clauses and the zone clauses; a view holds the view-only, view and zone
// clauses and the statements a view may have of its own (zone, key, server,
// trusted-keys, managed-keys, dlz); a zone holds the zone-only and zone
// clauses. The grammar accepts an inherited option at every level that may
// hold it; whether it means something for a given zone type is for the
// configuration checker to say.
#include <umocfg/namedconf.h>

#include <cstring>

#include <strings.h>

#include <umo/assertions.h>
#include <umo/netaddr.h>
#include <umo/sockaddr.h>
#include <umo/string.h>

#include <dns/result.h>

namespace {

// Returns from the enclosing function as soon as op fails and passes its code on unchanged; op is
// evaluated once, because its result is kept in check_r. No cleanup runs on that return, so a
// function that must release something itself cannot use the macro as it stands. The do-while
// shape makes it a single statement, which lets parse_grant put it in an if and an else without
// braces.
#define CHECK(op)                                 \
  do {                                            \
    umo_result_t check_r = (op);                  \
    if (check_r != UMO_R_SUCCESS) return check_r; \
  } while (0)

// The token that the last peek or get left in the parser. Callers look at it again after each
// cfg_peektoken or cfg_gettoken rather than keeping an older answer.
const cfg_token_t *tok(cfg_parser_t *pctx) { return cfg_parser_token(pctx); }

// Reports what was expected near the current token, puts that token back and returns the syntax
// error for the caller to pass on. The token must have been taken with cfg_gettoken first, not
// just peeked at, because it is ungotten here. That is why parse_sockaddrnameport and
// parse_rrsetorder take one more token just before they call this.
umo_result_t syntax_near(cfg_parser_t *pctx, const char *what) {
  cfg_parser_error(pctx, CFG_LOG_NEAR, "expected %s", what);
  cfg_ungettoken(pctx);
  return DNS_R_SYNTAX;
}

// Printer for grammar types whose parser returns an object of some other type, such as a string or
// a number. The type argument is ignored, so the object itself decides how it is written. An
// object whose own type used this printer would lead back here without end.
void print_byobj(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_obj(pctx, obj);
}

// Writes the characters with no quotes around them, so that a word such as "unlimited" reads back
// as a keyword and not as a quoted string. The length comes from the object, not from a
// terminator.
void print_word(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  cfg_print_chars(pctx, obj->value.string.base, (int)obj->value.string.length);
}

// Type carried by the keyword objects that make_word creates. It has no parser because no grammar
// table refers to it: the parsers that accept a word among other forms recognise the word
// themselves and then build the object.
const cfg_type_t cfg_type_keyword = {"keyword", nullptr, print_word, cfg_rep_string, nullptr,
                                     CFG_TYPEFLAG_KEYWORD};

// Turns a fixed word into a string object of type cfg_type_keyword. Code that reads the result can
// then tell the word from the other form the option allows, for example "unlimited" from a number
// in parse_versions. The word must be null-terminated, as its length is measured here.
umo_result_t make_word(cfg_parser_t *pctx, const char *w, cfg_obj_t **ret) {
  return cfg_create_string(pctx, &cfg_type_keyword, w, (unsigned int)strlen(w), ret);
}

// --- Tuples whose keyword fields may come in any order ----------------------------------------
//
// The fields without FIELD_ANYORDER come first, in order; the others are
// optional keyword values ("port 53", "versions 3") that may follow in any
// order, each at most once. Printing writes them in field order.
#define FIELD_ANYORDER 0x1

// Reads the ordered fields first, then matches keywords against the fields still empty, and last
// fills the gaps with void. A null slot means "not seen yet" until the final loop, which is how a
// repeat is noticed. For a log file given as "x" size 5 versions 3, slot 0 takes "x", slot 2 takes
// the size and then slot 1 takes 3; printing puts versions before size.
umo_result_t parse_kwtuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  cfg_obj_t *obj = nullptr;
  CHECK(cfg_create_tuple(pctx, type, &obj));
  const cfg_tuplefielddef_t *fields = static_cast<const cfg_tuplefielddef_t *>(type->of);
  // i counts the leading ordered fields already parsed and n is the number of fields before the
  // null terminator, so a field table without its terminator would be read past its end.
  unsigned int i = 0, n = 0;
  while (fields[n].name != nullptr) n++;
  for (; i < n && (fields[i].flags & FIELD_ANYORDER) == 0; i++)
    CHECK(cfg_parse_obj(pctx, fields[i].type, &obj->value.tuple[i]));
  // From here on each field is treated as a keyword field, whatever its flags say. A field without
  // FIELD_ANYORDER placed after one that has it would have its type misread, so the ordered fields
  // must stand first in the table.
  unsigned int first = i;
  // Each pass consumes one keyword with its value and fills one empty slot, so the loop ends after
  // at most n - first matches. Matching starts again from the first keyword field each time, which
  // is what frees the input from the table's order.
  for (;;) {
    CHECK(cfg_peektoken(pctx));
    bool found = false;
    for (unsigned int j = first; j < n && !found; j++) {
      // The field's type must be one made by KV_TYPE or OPTKV_TYPE, since its "of" pointer is read
      // as a keyword definition without any check.
      const cfg_keyworddef_t *kw = static_cast<const cfg_keyworddef_t *>(fields[j].type->of);
      // The null test rejects a second use of the same keyword. In "versions 3 versions 5" the
      // second "versions" finds its slot taken, nothing else matches, and the word is left unread
      // for the caller, which then meets it where it expects the end of the statement.
      if (obj->value.tuple[j] == nullptr && cfg_lookingat_word(pctx, kw->keyword)) {
        CHECK(cfg_gettoken(pctx));
        // The keyword has just been taken, so the value is parsed with the inner type. Going
        // through the field's own type would look for the keyword a second time.
        CHECK(cfg_parse_obj(pctx, kw->type, &obj->value.tuple[j]));
        found = true;
      }
    }
    if (!found) break;
  }
  // Absent fields become void objects, not null pointers, so readers can test the type of a slot
  // without checking for null first. parse_rrsetorder does exactly that with its last slot.
  for (unsigned int j = first; j < n; j++)
    if (obj->value.tuple[j] == nullptr) CHECK(cfg_create_obj(pctx, &cfg_type_void, &obj->value.tuple[j]));
  *ret = obj;
  return UMO_R_SUCCESS;
}

// --- Small building blocks -----------------------------------------------------------------------

#define ENUM_TYPE(var, label, ...)                                                             \
  const char *const var##_words[] = {__VA_ARGS__, nullptr};                                    \
  const cfg_type_t var = {label, cfg_parse_enum, print_word, cfg_rep_string, var##_words,      \
                          CFG_TYPEFLAG_KEYWORD}

// An option that takes a boolean or one of the listed words. The result may be either kind of
// object although the type declares a boolean, so code that reads the value must check what it
// holds before using it; printing goes by the object for the same reason.
#define BOOLENUM_TYPE(var, label, ...)                                                             \
  const char *const var##_words[] = {__VA_ARGS__, nullptr};                                        \
  const cfg_type_t var = {label, cfg_parse_boolean_or_enum, print_byobj, cfg_rep_boolean,          \
                          var##_words, 0}

// A value that must be introduced by its keyword, as in "perm" followed by a number. Besides the
// type, the macro defines a keyword definition named after it, which the type's "of" pointer
// refers to.
#define KV_TYPE(var, kwtext, inner)                                                               \
  const cfg_keyworddef_t var##_kw = {kwtext, inner};                                              \
  const cfg_type_t var = {kwtext, cfg_parse_keyvalue, cfg_print_keyvalue, cfg_rep_void, &var##_kw, \
                          0}

// Like KV_TYPE, but the keyword and its value may be missing together, in which case the result is
// void. These types serve in two ways: as plain tuple fields, where cfg_parse_optional_keyvalue
// does the work, and as any-order fields, where parse_kwtuple takes just the keyword definition
// from them.
#define OPTKV_TYPE(var, kwtext, inner)                                                          \
  const cfg_keyworddef_t var##_kw = {kwtext, inner};                                            \
  const cfg_type_t var = {kwtext, cfg_parse_optional_keyvalue, cfg_print_keyvalue, cfg_rep_void, \
                          &var##_kw, 0}

// A list in braces whose elements are parsed by elt. The flags go straight to the type; the lists
// of rules, zones and keys pass CFG_TYPEFLAG_BLOCK, and the shorter ones pass 0.
#define LIST_TYPE(var, label, elt, flags_) \
  const cfg_type_t var = {label, cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_rep_list, elt, flags_}

// A tuple whose fields are read strictly in the order given. The macro adds the null entry that
// ends the field table, so the callers do not write one, unlike the tables spelled out by hand
// further down.
#define TUPLE_TYPE(var, label, ...)                                                           \
  const cfg_tuplefielddef_t var##_fields[] = {__VA_ARGS__, {nullptr, nullptr, 0}};            \
  const cfg_type_t var = {label, cfg_parse_tuple, cfg_print_tuple, cfg_rep_tuple, var##_fields, 0}

// The same as TUPLE_TYPE except that parse_kwtuple does the reading, so fields may carry
// FIELD_ANYORDER. Putting that flag on a field of a plain TUPLE_TYPE would not free its order,
// because the flag is looked at in parse_kwtuple.
#define KWTUPLE_TYPE(var, label, ...)                                                         \
  const cfg_tuplefielddef_t var##_fields[] = {__VA_ARGS__, {nullptr, nullptr, 0}};            \
  const cfg_type_t var = {label, parse_kwtuple, cfg_print_tuple, cfg_rep_tuple, var##_fields, 0}

// The same three words serve several zone checks and the mode in check-names, so a word added here
// is accepted by all of them.
ENUM_TYPE(cfg_type_checkmode, "check mode", "warn", "fail", "ignore");
// Shares its label with cfg_type_checkmode but leaves out "fail", so check-spf cannot be given
// that mode.
ENUM_TYPE(cfg_type_warnignore, "check mode", "warn", "ignore");
ENUM_TYPE(cfg_type_checktype, "check type", "master", "slave", "response");
ENUM_TYPE(cfg_type_transferformat, "transfer format", "many-answers", "one-answer");
ENUM_TYPE(cfg_type_forwardtype, "forward type", "first", "only");
ENUM_TYPE(cfg_type_masterformat, "master file format", "text", "raw");
ENUM_TYPE(cfg_type_zonetype, "zone type", "master", "slave", "stub", "static-stub", "hint",
          "forward", "delegation-only", "redirect");
ENUM_TYPE(cfg_type_autodnssec, "auto-dnssec mode", "allow", "maintain", "off");
ENUM_TYPE(cfg_type_updatemode, "update mode", "maintain", "no-resign");
ENUM_TYPE(cfg_type_serialupdate, "serial update method", "increment", "unixtime");
// With this kind of type "dialup yes" gives a boolean and "dialup passive" gives a word, so both
// forms have to be handled wherever the option is read.
BOOLENUM_TYPE(cfg_type_dialup, "dialup", "notify", "notify-passive", "refresh", "passive");
BOOLENUM_TYPE(cfg_type_notify, "notify", "explicit", "master-only");
BOOLENUM_TYPE(cfg_type_ixfrdiff, "ixfr-from-differences", "master", "slave");
BOOLENUM_TYPE(cfg_type_zonestat, "zone statistics", "full", "terse", "none");
BOOLENUM_TYPE(cfg_type_dnssecvalidation, "dnssec-validation", "auto");
BOOLENUM_TYPE(cfg_type_filteraaaa, "filter-aaaa-on-v4", "break-dnssec");

// Used by both kinds of control channel, inet and unix, where the list of keys may be left out.
OPTKV_TYPE(cfg_type_optional_keys, "keys", &cfg_type_bracketed_astring_list);
// The required form of "allow", for control channels: an inet control channel without an access
// list is a syntax error. Statistics channels use the optional form that follows.
KV_TYPE(cfg_type_allow, "allow", &cfg_type_bracketed_aml);
OPTKV_TYPE(cfg_type_optional_allow, "allow", &cfg_type_bracketed_aml);
OPTKV_TYPE(cfg_type_optional_exceptfrom, "except-from", &cfg_type_bracketed_astring_list);
// Also serves under a second name for root-delegation-only, so a change to its shape changes that
// option too.
OPTKV_TYPE(cfg_type_optional_exclude, "exclude", &cfg_type_bracketed_astring_list);
OPTKV_TYPE(cfg_type_optional_keyref, "key", &cfg_type_astring);
// The words "auto" and "no" of dnssec-lookaside need no rule of their own: they are read as the
// domain, and this part is then void.
OPTKV_TYPE(cfg_type_optional_trustanchor, "trust-anchor", &cfg_type_astring);

// --- Address lists with ports and keys ---------------------------------------------------------------

const unsigned int anyaddr_flags = CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_SCOPEOK;

// A socket address, or the name of a masters list.
umo_result_t parse_masterselement(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  if (cfg_lookingat_netaddr(pctx, anyaddr_flags)) return cfg_parse_obj(pctx, &cfg_type_sockaddr, ret);
  return cfg_parse_obj(pctx, &cfg_type_astring, ret);
}
// The declared representation is a string, but an address element yields a socket address object.
// Readers must look at the object's own type to tell the two apart.
const cfg_type_t cfg_type_masterselement = {"address or masters name", parse_masterselement,
                                            print_byobj, cfg_rep_string, nullptr, 0};
// The element and its optional key. A port can be part of an address element; after the name of a
// masters list, "key" is the one word that can follow.
TUPLE_TYPE(cfg_type_namesockaddrkey, "masters element",
           {"element", &cfg_type_masterselement, 0}, {"key", &cfg_type_optional_keyref, 0});
LIST_TYPE(cfg_type_namesockaddrkeylist, "masters list", &cfg_type_namesockaddrkey, 0);
// masters/also-notify in a zone: [port N] { element [key k]; ... }
TUPLE_TYPE(cfg_type_portiplistkeys, "masters or also-notify list", {"port", &cfg_type_optional_port, 0},
           {"addresses", &cfg_type_namesockaddrkeylist, 0});
// The masters statement: name [port N] { ... }
TUPLE_TYPE(cfg_type_masters, "masters", {"name", &cfg_type_astring, 0},
           {"port", &cfg_type_optional_port, 0}, {"addresses", &cfg_type_namesockaddrkeylist, 0});
// forwarders and listen addresses: [port N] { addr [port N]; ... }
TUPLE_TYPE(cfg_type_portiplist, "port and address list", {"port", &cfg_type_optional_port, 0},
           {"addresses", &cfg_type_bracketed_sockaddrlist, 0});

// A socket address, or a host name with an optional port (tuple name, port).
TUPLE_TYPE(cfg_type_nameport, "name and port", {"name", &cfg_type_astring, 0},
           {"port", &cfg_type_optional_port, 0});
// Chooses between the two forms by looking at the next token. An address yields a socket address
// object and a string yields a name and port tuple, so "host1 port 953" becomes the tuple with
// "host1" and 953. Code that walks such a list must check which of the two it has.
umo_result_t parse_sockaddrnameport(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  if (cfg_lookingat_netaddr(pctx, anyaddr_flags)) return cfg_parse_obj(pctx, &cfg_type_sockaddr, ret);
  // Anything that is neither an address nor a string, such as a stray brace, is reported here with
  // a message naming both accepted forms. The token is taken first because syntax_near puts it
  // back.
  if (tok(pctx)->type != cfg_token_string && tok(pctx)->type != cfg_token_qstring) {
    CHECK(cfg_gettoken(pctx));
    return syntax_near(pctx, "address or host name");
  }
  return cfg_parse_obj(pctx, &cfg_type_nameport, ret);
}
// Declares a socket address although the host name form is a tuple; print_byobj keeps printing
// right for both.
const cfg_type_t cfg_type_sockaddrnameport = {"address or host name", parse_sockaddrnameport,
                                              print_byobj, cfg_rep_sockaddr, nullptr, 0};
LIST_TYPE(cfg_type_sockaddrnameportlist, "server list", &cfg_type_sockaddrnameport, 0);

// listen-on [port N] { address match list }
TUPLE_TYPE(cfg_type_listenon, "listen-on", {"port", &cfg_type_optional_port, 0},
           {"acl", &cfg_type_bracketed_aml, 0});

// Shared by the four options that list UDP ports to use or to avoid, for IPv4 and IPv6.
LIST_TYPE(cfg_type_portrangelist, "port list", &cfg_type_portrange, 0);

// --- Source addresses --------------------------------------------------------------------------------

const unsigned int querysource4_flags = CFG_ADDR_V4OK | CFG_ADDR_WILDOK;
// Besides the address family, the IPv6 set allows a scope, which the IPv4 set leaves out.
// parse_querysource reaches these flags through the type's "of" pointer, so they must outlive the
// types, as constants at namespace scope do.
const unsigned int querysource6_flags = CFG_ADDR_V6OK | CFG_ADDR_WILDOK | CFG_ADDR_SCOPEOK;

// [address] (addr | *) [port (N | *)] [dscp N], the parts in any order.
umo_result_t parse_querysource(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  // One parser serves both families. The flags behind the type say whether IPv4 is meant, and that
  // choice also sets the address used when none is given: the wildcard of the right family.
  unsigned int flags = *static_cast<const unsigned int *>(type->of);
  umo_netaddr_t na;
  if ((flags & CFG_ADDR_V4OK) != 0) umo_netaddr_any(&na);
  else umo_netaddr_any6(&na);
  in_port_t port = 0;
  // Minus one stands for "no DSCP given". Zero cannot do so because it is a valid value, and
  // print_querysource writes 0 when it was set.
  int dscp = -1;
  bool haveaddr = false, haveport = false, havedscp = false;
  CHECK(cfg_peektoken(pctx));
  cfg_obj_t *obj = nullptr;
  CHECK(cfg_create_obj(pctx, type, &obj));
  // Each pass takes one part, and the three flags let each part appear once. A second "port", for
  // example, matches no branch, ends the loop and stays unread for the caller.
  for (;;) {
    CHECK(cfg_peektoken(pctx));
    // The explicit form, with the word "address" in front, is accepted at any position as long as
    // no address has been read.
    if (!haveaddr && cfg_lookingat_word(pctx, "address")) {
      // The first get consumes the keyword that was peeked at, the second brings in the value that
      // cfg_parse_rawaddr works on. The port and DSCP branches do the same.
      CHECK(cfg_gettoken(pctx));
      CHECK(cfg_gettoken(pctx));
      if (cfg_parse_rawaddr(pctx, flags, &na) != UMO_R_SUCCESS) {
        cfg_ungettoken(pctx);
        return DNS_R_SYNTAX;
      }
      haveaddr = true;
    } else if (!haveaddr && !haveport && !havedscp && cfg_lookingat_netaddr(pctx, flags)) {
      CHECK(cfg_gettoken(pctx));
      CHECK(cfg_parse_rawaddr(pctx, flags, &na));
      haveaddr = true;
    } else if (!haveport && cfg_lookingat_word(pctx, "port")) {
      CHECK(cfg_gettoken(pctx));
      CHECK(cfg_gettoken(pctx));
      // The wildcard flag lets "*" stand for the port. Like an omitted port, a port of 0 is not
      // printed again.
      if (cfg_parse_rawport(pctx, CFG_ADDR_WILDPORT, &port) != UMO_R_SUCCESS) {
        cfg_ungettoken(pctx);
        return DNS_R_SYNTAX;
      }
      haveport = true;
    } else if (!havedscp && cfg_lookingat_word(pctx, "dscp")) {
      CHECK(cfg_gettoken(pctx));
      CHECK(cfg_gettoken(pctx));
      uint32_t v = 0;
      if (tok(pctx)->type != cfg_token_string || umo_parse_uint32(&v, tok(pctx)->text, 10) != 0)
        return syntax_near(pctx, "DSCP value");
      // DSCP is a six-bit field of the IP header, so 63 is the largest value that fits.
      if (v > 63) {
        cfg_parser_error(pctx, CFG_LOG_NEAR, "dscp out of range");
        return DNS_R_SYNTAX;
      }
      dscp = (int)v;
      havedscp = true;
    } else {
      break;
    }
  }
  // A DSCP value alone is not enough. For "dscp 10;" the loop stops at the semicolon with neither
  // flag set, and the error names the two parts of which at least one is needed; an empty
  // statement ends here as well.
  if (!haveaddr && !haveport) {
    CHECK(cfg_gettoken(pctx));
    return syntax_near(pctx, "'address' or 'port'");
  }
  // The address lives in memory obtained from the parser, because the object keeps just a pointer
  // to it and outlives this call. A local variable would be gone by the time the value is read.
  umo_sockaddr_t *sa = static_cast<umo_sockaddr_t *>(cfg_parser_alloc(pctx, sizeof(umo_sockaddr_t)));
  if (sa == nullptr) return UMO_R_NOMEMORY;
  umo_sockaddr_fromnetaddr(sa, &na, port);
  obj->value.sockaddr.sa = sa;
  obj->value.sockaddr.dscp = dscp;
  *ret = obj;
  return UMO_R_SUCCESS;
}

// Writes one fixed form, whichever way the value was entered: "address", then the address, then
// port and DSCP if set. An input of "port 53" alone comes out as "address * port 53", which
// parse_querysource reads back to the same value.
void print_querysource(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  umo_netaddr_t na;
  umo_netaddr_fromsockaddr(&na, obj->value.sockaddr.sa);
  cfg_print_cstr(pctx, "address");
  cfg_print_space(pctx);
  umo_netaddr_t any;
  // The wildcard has to be of the address's own family, as the comparison is made against a value
  // of that family. An unspecified address typed out in full is therefore printed as "*" too.
  if (na.family == AF_INET) umo_netaddr_any(&any);
  else umo_netaddr_any6(&any);
  if (umo_netaddr_equal(&na, &any)) cfg_print_cstr(pctx, "*");
  else cfg_print_netaddr(pctx, &na);
  in_port_t port = umo_sockaddr_getport(obj->value.sockaddr.sa);
  // Port 0 is the value left by parse_querysource when no port was given, so it is not written.
  if (port != 0) {
    cfg_print_space(pctx);
    cfg_print_cstr(pctx, "port");
    cfg_print_space(pctx);
    cfg_print_uint(pctx, port);
  }
  if (obj->value.sockaddr.dscp >= 0) {
    cfg_print_space(pctx);
    cfg_print_cstr(pctx, "dscp");
    cfg_print_space(pctx);
    cfg_print_uint(pctx, (unsigned)obj->value.sockaddr.dscp);
  }
}

// The IPv4 and IPv6 types share parser and printer and differ in the flags they point to. Those
// flags must be a plain unsigned int, since parse_querysource casts the pointer without a check.
const cfg_type_t cfg_type_querysource4 = {"query source", parse_querysource, print_querysource,
                                          cfg_rep_sockaddr, &querysource4_flags, 0};
const cfg_type_t cfg_type_querysource6 = {"query source", parse_querysource, print_querysource,
                                          cfg_rep_sockaddr, &querysource6_flags, 0};

// --- Options with shapes of their own --------------------------------------------------------------

// server-id: none (void) | hostname (boolean true) | "text".
void print_hostnamekw(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *) {
  cfg_print_cstr(pctx, "hostname");
}
// Marks the "hostname" choice of server-id. There is no parser: parse_serverid builds the object
// itself, and having a type of its own makes the value print as the word and not as yes or no.
const cfg_type_t cfg_type_hostnamekw = {"hostname", nullptr, print_hostnamekw, cfg_rep_boolean,
                                        nullptr, 0};
// Returns one of three kinds of object, each with the type of the form found: void for "none", a
// true boolean for "hostname", otherwise a quoted string. The reader tells them apart by their
// representation, as print_serverid does.
umo_result_t parse_serverid(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  if (cfg_lookingat_word(pctx, "none")) return cfg_create_obj(pctx, &cfg_type_void, ret);
  if (cfg_lookingat_word(pctx, "hostname")) {
    CHECK(cfg_create_obj(pctx, &cfg_type_hostnamekw, ret));
    (*ret)->value.boolean = UMO_TRUE;
    return UMO_R_SUCCESS;
  }
  // The token was taken to test for the two words. It is put back here so that cfg_type_qstring
  // can read it from the start.
  cfg_ungettoken(pctx);
  return cfg_parse_obj(pctx, &cfg_type_qstring, ret);
}
// Goes by the representation of the object because the type it was reached through does not tell
// which form was read. The boolean is not examined, as parse_serverid never stores false.
void print_serverid(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  if (obj->type->rep == cfg_rep_void) cfg_print_cstr(pctx, "none");
  else if (obj->type->rep == cfg_rep_boolean) cfg_print_cstr(pctx, "hostname");
  else cfg_print_obj(pctx, obj);
}
const cfg_type_t cfg_type_serverid = {"server-id", parse_serverid, print_serverid, cfg_rep_string,
                                      nullptr, CFG_TYPEFLAG_VOIDWORD};

// The key of a server: "keys k;" or "keys { k; };" (one key), a string.
umo_result_t parse_serverkey(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  // Without a brace the next word is the key name itself. With one, exactly one name, its
  // semicolon and the closing brace must follow, so "{ k1; k2; }" fails at k2. Both forms give the
  // same plain string, and the braces are not remembered for printing.
  if (!cfg_lookingat_special(pctx, '{')) return cfg_parse_obj(pctx, &cfg_type_astring, ret);
  CHECK(cfg_gettoken(pctx));
  CHECK(cfg_parse_obj(pctx, &cfg_type_astring, ret));
  CHECK(cfg_parse_semicolon(pctx));
  return cfg_parse_special(pctx, '}');
}
const cfg_type_t cfg_type_serverkey = {"key name", parse_serverkey, print_byobj, cfg_rep_string,
                                       nullptr, 0};

// Check-names in views and options: type and mode (given once per type).
TUPLE_TYPE(cfg_type_checknames, "check-names", {"type", &cfg_type_checktype, 0},
           {"mode", &cfg_type_checkmode, 0});

// sig-validity-interval validity [re-sign]
TUPLE_TYPE(cfg_type_sigvalidity, "signature validity", {"validity", &cfg_type_uint32, 0},
           {"re-sign", &cfg_type_optional_uint32, 0});

TUPLE_TYPE(cfg_type_tkeydhkey, "tkey-dhkey", {"name", &cfg_type_qstring, 0},
           {"keyid", &cfg_type_uint32, 0});

// dnssec-lookaside domain [trust-anchor name] | auto | no
TUPLE_TYPE(cfg_type_lookaside, "dnssec-lookaside", {"domain", &cfg_type_astring, 0},
           {"trust-anchor", &cfg_type_optional_trustanchor, 0});

// May be given many times in a view, once per name; the braces hold the algorithm names, which are
// taken as plain strings without checking them here.
TUPLE_TYPE(cfg_type_disablealgorithm, "disable-algorithms", {"name", &cfg_type_astring, 0},
           {"algorithms", &cfg_type_bracketed_astring_list, 0});

TUPLE_TYPE(cfg_type_mustbesecure, "dnssec-must-be-secure", {"name", &cfg_type_astring, 0},
           {"value", &cfg_type_boolean, 0});

// The access list comes first and the exceptions follow as an optional list of names, void when
// left out.
TUPLE_TYPE(cfg_type_denyaddresses, "deny-answer-addresses", {"acl", &cfg_type_bracketed_aml, 0},
           {"except-from", &cfg_type_optional_exceptfrom, 0});
TUPLE_TYPE(cfg_type_denyaliases, "deny-answer-aliases",
           {"name", &cfg_type_bracketed_astring_list, 0},
           {"except-from", &cfg_type_optional_exceptfrom, 0});

// root-delegation-only [exclude { names }]: the list, or void.
const cfg_type_t &cfg_type_rootdelonly = cfg_type_optional_exclude;

// The port before the braces is kept apart from the servers' own ports in the tuple; combining the
// two is left to the code that reads it.
TUPLE_TYPE(cfg_type_dualstack, "dual-stack-servers", {"port", &cfg_type_optional_port, 0},
           {"addresses", &cfg_type_sockaddrnameportlist, 0});

// rrset-order { [class c] [type t] [name "n"] order ordering; ... }
OPTKV_TYPE(cfg_type_rrsetclass, "class", &cfg_type_ustring);
OPTKV_TYPE(cfg_type_rrsettype, "type", &cfg_type_ustring);
OPTKV_TYPE(cfg_type_rrsetname, "name", &cfg_type_astring);
ENUM_TYPE(cfg_type_ordering, "ordering", "fixed", "random", "cyclic");
// Optional by its type, yet required in practice: parse_rrsetorder rejects an element without it.
// The check is made there because parse_kwtuple fills a missing keyword field with void and
// reports nothing.
OPTKV_TYPE(cfg_type_rrsetordering, "order", &cfg_type_ordering);
// All four fields may come in any order. "ordering" must stay at index 3, since parse_rrsetorder
// looks it up by number; its keyword in the input is "order", not the field's name.
const cfg_tuplefielddef_t rrsetorder_fields[] = {
    {"class", &cfg_type_rrsetclass, FIELD_ANYORDER},
    {"type", &cfg_type_rrsettype, FIELD_ANYORDER},
    {"name", &cfg_type_rrsetname, FIELD_ANYORDER},
    {"ordering", &cfg_type_rrsetordering, FIELD_ANYORDER},
    {nullptr, nullptr, 0},
};
// Lets parse_kwtuple do the reading, then insists on the ordering. For class IN order cyclic,
// slots 0 and 3 are filled and slots 1 and 2 become void, which passes; for class IN alone, slot 3
// is void and the element is refused.
umo_result_t parse_rrsetorder(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(parse_kwtuple(pctx, type, ret));
  if ((*ret)->value.tuple[3]->type->rep == cfg_rep_void) {
    CHECK(cfg_gettoken(pctx));
    return syntax_near(pctx, "'order'");
  }
  return UMO_R_SUCCESS;
}
const cfg_type_t cfg_type_rrsetorderelt = {"rrset-order element", parse_rrsetorder,
                                           cfg_print_tuple, cfg_rep_tuple, rrsetorder_fields, 0};
LIST_TYPE(cfg_type_rrsetorder, "rrset-order", &cfg_type_rrsetorderelt, 0);

// update-policy local | { (grant|deny) identity matchtype [name] [types ...]; ... }
ENUM_TYPE(cfg_type_ssumode, "grant or deny", "grant", "deny");
// The order of the words carries no meaning here. "zonesub" does, because parse_grant compares
// against it to decide whether a name follows.
ENUM_TYPE(cfg_type_matchtype, "match type", "name", "subdomain", "wildcard", "self", "selfsub",
          "selfwild", "krb5-self", "ms-self", "krb5-subdomain", "ms-subdomain", "tcp-self",
          "6to4-self", "zonesub", "external");

// Puts a space before each item and no braces around the list, so types A and MX come out as " A
// MX" and an empty list prints nothing.
void print_spacelist(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
    cfg_print_space(pctx);
    cfg_print_obj(pctx, cfg_listelt_value(e));
  }
}
// Has no parser because the list has no opening or closing mark. parse_grant collects the items
// and appends them itself.
const cfg_type_t cfg_type_rrtypelist = {"type list", nullptr, print_spacelist, cfg_rep_list,
                                        &cfg_type_astring, 0};

// parse_grant fills these five by index, so the order of the table and the numbers used there must
// change together.
const cfg_tuplefielddef_t grant_fields[] = {
    {"mode", &cfg_type_ssumode, 0},      {"identity", &cfg_type_astring, 0},
    {"matchtype", &cfg_type_matchtype, 0}, {"name", &cfg_type_astring, 0},
    {"types", &cfg_type_rrtypelist, 0},  {nullptr, nullptr, 0},
};
// Reads one rule by hand because the fourth field depends on the third. In "grant k subdomain
// example.org A TXT" the name is example.org and the types are A and TXT. In "grant k zonesub TXT"
// the name slot is void and TXT is the first type; without the special case it would be taken for
// the name.
umo_result_t parse_grant(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  cfg_obj_t *obj = nullptr;
  CHECK(cfg_create_tuple(pctx, type, &obj));
  cfg_obj_t **v = obj->value.tuple;
  CHECK(cfg_parse_obj(pctx, &cfg_type_ssumode, &v[0]));
  CHECK(cfg_parse_obj(pctx, &cfg_type_astring, &v[1]));
  CHECK(cfg_parse_obj(pctx, &cfg_type_matchtype, &v[2]));
  // zonesub covers the zone itself: it takes no name.
  if (strcmp(cfg_obj_asstring(v[2]), "zonesub") == 0) CHECK(cfg_create_obj(pctx, &cfg_type_void, &v[3]));
  else CHECK(cfg_parse_obj(pctx, &cfg_type_astring, &v[3]));
  CHECK(cfg_peektoken(pctx));
  // The list is made before it is known whether any type follows, so a rule that names none holds
  // an empty list and not void or null.
  CHECK(cfg_create_list(pctx, &cfg_type_rrtypelist, &v[4]));
  for (;;) {
    CHECK(cfg_peektoken(pctx));
    // The types run on until a token that is not a string, normally the semicolon. It was just
    // peeked at, so it is still there for the enclosing list to read.
    if (tok(pctx)->type != cfg_token_string && tok(pctx)->type != cfg_token_qstring) break;
    cfg_obj_t *t = nullptr;
    CHECK(cfg_parse_obj(pctx, &cfg_type_astring, &t));
    CHECK(cfg_list_append(pctx, v[4], t));
  }
  *ret = obj;
  return UMO_R_SUCCESS;
}
const cfg_type_t cfg_type_grant = {"update-policy rule", parse_grant, cfg_print_tuple,
                                   cfg_rep_tuple, grant_fields, 0};
LIST_TYPE(cfg_type_updatepolicylist, "update-policy", &cfg_type_grant, CFG_TYPEFLAG_BLOCK);
// The single word "local" becomes a keyword string and anything else must be the list of rules.
// The declared representation is a list, so the reader has to test for the string form before
// walking the rules.
umo_result_t parse_updatepolicy(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  if (cfg_lookingat_word(pctx, "local")) {
    CHECK(cfg_gettoken(pctx));
    return make_word(pctx, "local", ret);
  }
  return cfg_parse_obj(pctx, &cfg_type_updatepolicylist, ret);
}
const cfg_type_t cfg_type_updatepolicy = {"update-policy", parse_updatepolicy, print_byobj,
                                          cfg_rep_list, nullptr, 0};

// response-policy { zone "z" [policy p [cname]] [recursive-only b] [max-policy-ttl n]; ... }
//   [recursive-only b] [break-dnssec b] [max-policy-ttl n] [min-ns-dots n]
ENUM_TYPE(cfg_type_rpzpolicyname, "policy", "given", "disabled", "passthru", "no-op", "nxdomain",
          "nodata", "cname");
// The "cname" slot is filled for the policy of that name and is void for the others.
const cfg_tuplefielddef_t rpzpolicy_fields[] = {
    {"policy name", &cfg_type_rpzpolicyname, 0},
    {"cname", &cfg_type_astring, 0},
    {nullptr, nullptr, 0},
};
umo_result_t parse_rpzpolicy(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  cfg_obj_t *obj = nullptr;
  CHECK(cfg_create_tuple(pctx, type, &obj));
  CHECK(cfg_parse_obj(pctx, &cfg_type_rpzpolicyname, &obj->value.tuple[0]));
  if (strcmp(cfg_obj_asstring(obj->value.tuple[0]), "cname") == 0)
    CHECK(cfg_parse_obj(pctx, &cfg_type_astring, &obj->value.tuple[1]));
  else CHECK(cfg_create_obj(pctx, &cfg_type_void, &obj->value.tuple[1]));
  *ret = obj;
  return UMO_R_SUCCESS;
}
const cfg_type_t cfg_type_rpzpolicy = {"policy", parse_rpzpolicy, cfg_print_tuple, cfg_rep_tuple,
                                       rpzpolicy_fields, 0};
// The word "zone" is required in front of each name. It is the ordered first field of the entry,
// so it cannot be moved behind the other settings.
KV_TYPE(cfg_type_rpzzonename, "zone", &cfg_type_astring);
OPTKV_TYPE(cfg_type_optional_rpzpolicy, "policy", &cfg_type_rpzpolicy);
// This type and the one for max-policy-ttl are shared by the zone entries and by the
// response-policy statement as a whole. The position decides which one is meant: inside the braces
// they belong to a zone, after them to the statement.
OPTKV_TYPE(cfg_type_optional_recursiveonly, "recursive-only", &cfg_type_boolean);
OPTKV_TYPE(cfg_type_optional_breakdnssec, "break-dnssec", &cfg_type_boolean);
OPTKV_TYPE(cfg_type_optional_maxpolicyttl, "max-policy-ttl", &cfg_type_uint32);
OPTKV_TYPE(cfg_type_optional_minnsdots, "min-ns-dots", &cfg_type_uint32);
// The zone name comes first and the rest in any order. For zone "z" max-policy-ttl 60 policy
// given, slot 3 is filled first, then slot 1, and slot 2 ends up void.
KWTUPLE_TYPE(cfg_type_rpzzone, "response-policy zone", {"zone name", &cfg_type_rpzzonename, 0},
             {"policy", &cfg_type_optional_rpzpolicy, FIELD_ANYORDER},
             {"recursive-only", &cfg_type_optional_recursiveonly, FIELD_ANYORDER},
             {"max-policy-ttl", &cfg_type_optional_maxpolicyttl, FIELD_ANYORDER});
LIST_TYPE(cfg_type_rpzzonelist, "zone list", &cfg_type_rpzzone, CFG_TYPEFLAG_BLOCK);
// The braces with the zones must come before the four settings, which may then follow in any
// order, each at most once.
KWTUPLE_TYPE(cfg_type_rpz, "response-policy", {"zone list", &cfg_type_rpzzonelist, 0},
             {"recursive-only", &cfg_type_optional_recursiveonly, FIELD_ANYORDER},
             {"break-dnssec", &cfg_type_optional_breakdnssec, FIELD_ANYORDER},
             {"max-policy-ttl", &cfg_type_optional_maxpolicyttl, FIELD_ANYORDER},
             {"min-ns-dots", &cfg_type_optional_minnsdots, FIELD_ANYORDER});

// rate-limit { ... }
const cfg_clausedef_t ratelimit_clauses[] = {
    {"responses-per-second", &cfg_type_uint32, 0},
    {"referrals-per-second", &cfg_type_uint32, 0},
    {"nodata-per-second", &cfg_type_uint32, 0},
    {"nxdomains-per-second", &cfg_type_uint32, 0},
    {"errors-per-second", &cfg_type_uint32, 0},
    {"all-per-second", &cfg_type_uint32, 0},
    {"slip", &cfg_type_uint32, 0},
    {"window", &cfg_type_uint32, 0},
    {"log-only", &cfg_type_boolean, 0},
    {"qps-scale", &cfg_type_uint32, 0},
    {"ipv4-prefix-length", &cfg_type_uint32, 0},
    {"ipv6-prefix-length", &cfg_type_uint32, 0},
    {"exempt-clients", &cfg_type_bracketed_aml, 0},
    {"min-table-size", &cfg_type_uint32, 0},
    {"max-table-size", &cfg_type_uint32, 0},
    {nullptr, nullptr, 0},
};
// Maps are described in layers here: a clause table ended by a null entry, an array of such tables
// ended by a null pointer, a map definition pointing to the array, and the type. The extra array
// is what allows options, views and zones to share tables instead of repeating them.
const cfg_clausedef_t *const ratelimit_sets[] = {ratelimit_clauses, nullptr};
// The second member is the type of the name in front of the braces. It is null here because
// rate-limit has no name; such maps are read with cfg_parse_map, while those that have one use
// cfg_parse_named_map. The two choices must agree.
const cfg_mapdef_t ratelimit_def = {ratelimit_sets, nullptr};
const cfg_type_t cfg_type_ratelimit = {"rate-limit", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                       &ratelimit_def, 0};

// dns64 prefix { ... }
const cfg_clausedef_t dns64_clauses[] = {
    {"clients", &cfg_type_bracketed_aml, 0},
    {"mapped", &cfg_type_bracketed_aml, 0},
    {"exclude", &cfg_type_bracketed_aml, 0},
    {"suffix", &cfg_type_netaddr, 0},
    {"recursive-only", &cfg_type_boolean, 0},
    {"break-dnssec", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const dns64_sets[] = {dns64_clauses, nullptr};
// The name of a dns64 block is its address prefix, parsed as a network prefix and not as text.
const cfg_mapdef_t dns64_def = {dns64_sets, &cfg_type_netprefix};
const cfg_type_t cfg_type_dns64 = {"dns64", cfg_parse_named_map, cfg_print_map, cfg_rep_map,
                                   &dns64_def, 0};

// --- Keys and trust anchors ----------------------------------------------------------------------

const cfg_clausedef_t key_clauses[] = {
    {"algorithm", &cfg_type_astring, 0},
    {"secret", &cfg_type_sstring, 0},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const key_sets[] = {key_clauses, nullptr};
// The name is the key's name, which the other statements refer to as a plain string. Whether the
// key exists is not checked by the grammar.
const cfg_mapdef_t key_def = {key_sets, &cfg_type_astring};

// Five values in fixed order with no keywords between them, so a missing number is noticed when
// the next token does not fit. The key data is a quoted string, kept as text here.
TUPLE_TYPE(cfg_type_trustedkey, "trusted key", {"name", &cfg_type_astring, 0},
           {"flags", &cfg_type_uint32, 0}, {"protocol", &cfg_type_uint32, 0},
           {"algorithm", &cfg_type_uint32, 0}, {"key", &cfg_type_qstring, 0});
LIST_TYPE(cfg_type_trustedkeys, "trusted-keys", &cfg_type_trustedkey, CFG_TYPEFLAG_BLOCK);
// The same as a trusted key with one more word after the name. That word is a plain string type
// and not an enumeration, so the grammar puts no limit on which word it is.
TUPLE_TYPE(cfg_type_managedkey, "managed key", {"name", &cfg_type_astring, 0},
           {"init", &cfg_type_ustring, 0}, {"flags", &cfg_type_uint32, 0},
           {"protocol", &cfg_type_uint32, 0}, {"algorithm", &cfg_type_uint32, 0},
           {"key", &cfg_type_qstring, 0});
LIST_TYPE(cfg_type_managedkeys, "managed-keys", &cfg_type_managedkey, CFG_TYPEFLAG_BLOCK);

// --- Logging -----------------------------------------------------------------------------------------

// versions N | unlimited
umo_result_t parse_versions(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_peektoken(pctx));
  // "unlimited" gives a keyword string and a number gives an unsigned integer. The type declares
  // the integer, so the reader has to test for the word first.
  if (cfg_lookingat_word(pctx, "unlimited")) {
    CHECK(cfg_gettoken(pctx));
    return make_word(pctx, "unlimited", ret);
  }
  return cfg_parse_obj(pctx, &cfg_type_uint32, ret);
}
const cfg_type_t cfg_type_versions = {"versions", parse_versions, print_byobj, cfg_rep_uint32,
                                      nullptr, 0};
OPTKV_TYPE(cfg_type_optional_versions, "versions", &cfg_type_versions);
OPTKV_TYPE(cfg_type_optional_size, "size", &cfg_type_sizenodefault);
// The file name comes first, and the version count and size may follow in either order. When left
// out they are void, which leaves the reader to supply defaults.
KWTUPLE_TYPE(cfg_type_logfile, "log file", {"file", &cfg_type_qstring, 0},
             {"versions", &cfg_type_optional_versions, FIELD_ANYORDER},
             {"size", &cfg_type_optional_size, FIELD_ANYORDER});

// severity critical|error|warning|notice|info|dynamic (a keyword) | debug [N] (a number).
void print_debuglevel(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  // The level is always written, even if it was left out in the input: "debug" alone is stored as
  // level 1 and printed as "debug 1".
  cfg_print_cstr(pctx, "debug");
  cfg_print_space(pctx);
  cfg_print_uint(pctx, obj->value.uint32);
}
const cfg_type_t cfg_type_debuglevel = {"debug level", nullptr, print_debuglevel, cfg_rep_uint32,
                                        nullptr, 0};
// "debug" is missing on purpose from this table, because it leads to a number with a type of its
// own and is handled separately in parse_severity.
const char *const severity_words[] = {"critical", "error", "warning", "notice", "info", "dynamic",
                                      nullptr};
// Gives a keyword string for the words in the table and an unsigned integer for "debug", so the
// reader tells a debug level by its representation. The comparison ignores case but stores the
// table's spelling: "INFO" is kept as "info". A quoted word is not a cfg_token_string and ends in
// the error at the bottom.
umo_result_t parse_severity(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  if (tok(pctx)->type == cfg_token_string) {
    for (const char *const *w = severity_words; *w != nullptr; w++)
      if (strcasecmp(*w, tok(pctx)->text) == 0) return make_word(pctx, *w, ret);
    if (cfg_lookingat_word(pctx, "debug")) {
      CHECK(cfg_create_obj(pctx, &cfg_type_debuglevel, ret));
      (*ret)->value.uint32 = 1;
      // The level is optional, so the next token is peeked at first. In "debug;" the semicolon
      // stays for the caller and the level remains 1; in "debug 3;" the 3 is taken and replaces
      // it. A token that begins with a digit is taken as the level and must then parse as a
      // number.
      CHECK(cfg_peektoken(pctx));
      if (tok(pctx)->type == cfg_token_string && tok(pctx)->text[0] >= '0' &&
          tok(pctx)->text[0] <= '9') {
        CHECK(cfg_gettoken(pctx));
        uint32_t v = 0;
        if (umo_parse_uint32(&v, tok(pctx)->text, 10) != UMO_R_SUCCESS)
          return syntax_near(pctx, "debug level");
        (*ret)->value.uint32 = v;
      }
      return UMO_R_SUCCESS;
    }
  }
  return syntax_near(pctx, "critical|error|warning|notice|info|dynamic|debug");
}
const cfg_type_t cfg_type_logseverity = {"severity", parse_severity, print_byobj, cfg_rep_string,
                                         nullptr, 0};

// syslog [facility]
umo_result_t parse_optional_facility(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  // An unquoted or quoted string is taken as the facility. Anything else, such as the semicolon in
  // "syslog;", stays unread, and void records that no facility was named.
  CHECK(cfg_peektoken(pctx));
  if (tok(pctx)->type == cfg_token_string || tok(pctx)->type == cfg_token_qstring)
    return cfg_parse_obj(pctx, &cfg_type_astring, ret);
  return cfg_create_obj(pctx, &cfg_type_void, ret);
}
const cfg_type_t cfg_type_optional_facility = {"syslog facility", parse_optional_facility,
                                               print_byobj, cfg_rep_string, nullptr, 0};

// "null" and "stderr" have the void type, so the word alone is the whole clause. The grammar does
// not stop a channel from naming two destinations; each of the four is simply a clause that may
// appear once.
const cfg_clausedef_t channel_clauses[] = {
    {"file", &cfg_type_logfile, 0},
    {"syslog", &cfg_type_optional_facility, 0},
    {"null", &cfg_type_void, 0},
    {"stderr", &cfg_type_void, 0},
    {"severity", &cfg_type_logseverity, 0},
    {"print-time", &cfg_type_boolean, 0},
    {"print-severity", &cfg_type_boolean, 0},
    {"print-category", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const channel_sets[] = {channel_clauses, nullptr};
// Each channel has a name, which the destinations of a category refer to as plain strings.
const cfg_mapdef_t channel_def = {channel_sets, &cfg_type_astring};
const cfg_type_t cfg_type_channel = {"channel", cfg_parse_named_map, cfg_print_map, cfg_rep_map,
                                     &channel_def, 0};
TUPLE_TYPE(cfg_type_category, "category", {"name", &cfg_type_astring, 0},
           {"destinations", &cfg_type_bracketed_astring_list, 0});

// Both clauses may be repeated, since a logging statement normally holds several channels and
// categories.
const cfg_clausedef_t logging_clauses[] = {
    {"channel", &cfg_type_channel, CFG_CLAUSEFLAG_MULTI},
    {"category", &cfg_type_category, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const logging_sets[] = {logging_clauses, nullptr};
const cfg_mapdef_t logging_def = {logging_sets, nullptr};

// --- Control and statistics channels ---------------------------------------------------------------

const unsigned int controls_sockaddr_flags = CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_WILDOK |
                                             CFG_ADDR_SCOPEOK | CFG_ADDR_PORTOK | CFG_ADDR_WILDPORT;
// Reads an address or "*", then an optional port. Unlike parse_querysource it needs the address
// first and takes the port in one place. Without "port", or with the wildcard, the stored port is
// 0, and choosing a real one is left to the code that opens the channel.
umo_result_t parse_controls_sockaddr(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  CHECK(cfg_gettoken(pctx));
  umo_netaddr_t na;
  if (cfg_parse_rawaddr(pctx, controls_sockaddr_flags, &na) != UMO_R_SUCCESS) {
    cfg_ungettoken(pctx);
    return DNS_R_SYNTAX;
  }
  cfg_obj_t *obj = nullptr;
  CHECK(cfg_create_obj(pctx, type, &obj));
  in_port_t port = 0;
  CHECK(cfg_peektoken(pctx));
  if (cfg_lookingat_word(pctx, "port")) {
    CHECK(cfg_gettoken(pctx));
    CHECK(cfg_gettoken(pctx));
    if (cfg_parse_rawport(pctx, CFG_ADDR_WILDPORT, &port) != UMO_R_SUCCESS) {
      cfg_ungettoken(pctx);
      return DNS_R_SYNTAX;
    }
  }
  umo_sockaddr_t *sa = static_cast<umo_sockaddr_t *>(cfg_parser_alloc(pctx, sizeof(umo_sockaddr_t)));
  if (sa == nullptr) return UMO_R_NOMEMORY;
  umo_sockaddr_fromnetaddr(sa, &na, port);
  obj->value.sockaddr.sa = sa;
  // Channel addresses have no DSCP syntax, but the field must still be set: -1 marks it as absent,
  // the convention parse_querysource also uses.
  obj->value.sockaddr.dscp = -1;
  *ret = obj;
  return UMO_R_SUCCESS;
}
void print_controls_sockaddr(cfg_printer_t *pctx, const cfg_type_t *, const cfg_obj_t *obj) {
  umo_netaddr_t na;
  umo_netaddr_fromsockaddr(&na, obj->value.sockaddr.sa);
  umo_netaddr_t any;
  if (na.family == AF_INET) umo_netaddr_any(&any);
  else umo_netaddr_any6(&any);
  // "*" is written for the IPv4 wildcard alone. The IPv6 wildcard is printed as an address, so
  // that the two remain distinct in the output.
  if (na.family == AF_INET && umo_netaddr_equal(&na, &any)) cfg_print_cstr(pctx, "*");
  else cfg_print_netaddr(pctx, &na);
  in_port_t port = umo_sockaddr_getport(obj->value.sockaddr.sa);
  if (port != 0) {
    cfg_print_space(pctx);
    cfg_print_cstr(pctx, "port");
    cfg_print_space(pctx);
    cfg_print_uint(pctx, port);
  }
}
const cfg_type_t cfg_type_controls_sockaddr = {"channel address", parse_controls_sockaddr,
                                               print_controls_sockaddr, cfg_rep_sockaddr,
                                               &controls_sockaddr_flags, 0};

// Address, access list and keys in fixed order; the keys may be missing but the access list may
// not.
TUPLE_TYPE(cfg_type_inetcontrol, "inet control channel",
           {"address", &cfg_type_controls_sockaddr, 0}, {"allow", &cfg_type_allow, 0},
           {"keys", &cfg_type_optional_keys, 0});
KV_TYPE(cfg_type_perm, "perm", &cfg_type_cuint32);
KV_TYPE(cfg_type_owner, "owner", &cfg_type_uint32);
KV_TYPE(cfg_type_group, "group", &cfg_type_uint32);
// Everything but the keys is required and must come in this order: path, perm, owner, group.
TUPLE_TYPE(cfg_type_unixcontrol, "unix control channel", {"path", &cfg_type_qstring, 0},
           {"perm", &cfg_type_perm, 0}, {"owner", &cfg_type_owner, 0},
           {"group", &cfg_type_group, 0}, {"keys", &cfg_type_optional_keys, 0});
const cfg_clausedef_t controls_clauses[] = {
    {"inet", &cfg_type_inetcontrol, CFG_CLAUSEFLAG_MULTI},
    {"unix", &cfg_type_unixcontrol, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const controls_sets[] = {controls_clauses, nullptr};
// A controls statement may hold any number of inet and unix channels, as both clauses allow
// repeats.
const cfg_mapdef_t controls_def = {controls_sets, nullptr};

// Shares the address type with control channels, but the access list may be left out, giving void
// in that slot.
TUPLE_TYPE(cfg_type_statschannel, "statistics channel",
           {"address", &cfg_type_controls_sockaddr, 0}, {"allow", &cfg_type_optional_allow, 0});
const cfg_clausedef_t statschannels_clauses[] = {
    {"inet", &cfg_type_statschannel, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const statschannels_sets[] = {statschannels_clauses, nullptr};
const cfg_mapdef_t statschannels_def = {statschannels_sets, nullptr};
const cfg_type_t cfg_type_statschannels = {"statistics-channels", cfg_parse_map, cfg_print_map,
                                           cfg_rep_map, &statschannels_def, 0};

// --- Lightweight resolver ------------------------------------------------------------------------------

TUPLE_TYPE(cfg_type_plumeview, "plume view", {"name", &cfg_type_astring, 0},
           {"class", &cfg_type_optional_class, 0});
// Each clause may appear once per plume statement. Several listeners with different settings need
// several statements, which the top level allows.
const cfg_clausedef_t plume_clauses[] = {
    {"listen-on", &cfg_type_portiplist, 0},
    {"view", &cfg_type_plumeview, 0},
    {"search", &cfg_type_bracketed_astring_list, 0},
    {"ndots", &cfg_type_uint32, 0},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const plume_sets[] = {plume_clauses, nullptr};
const cfg_mapdef_t plume_def = {plume_sets, nullptr};

// --- Servers -------------------------------------------------------------------------------------------

const cfg_clausedef_t server_clauses[] = {
    {"bogus", &cfg_type_boolean, 0},
    {"provide-ixfr", &cfg_type_boolean, 0},
    {"request-ixfr", &cfg_type_boolean, 0},
    {"request-nsid", &cfg_type_boolean, 0},
    {"edns", &cfg_type_boolean, 0},
    {"edns-udp-size", &cfg_type_uint32, 0},
    {"max-udp-size", &cfg_type_uint32, 0},
    {"transfers", &cfg_type_uint32, 0},
    {"transfer-format", &cfg_type_transferformat, 0},
    {"keys", &cfg_type_serverkey, 0},
    {"transfer-source", &cfg_type_sockaddr4wild, 0},
    {"transfer-source-v6", &cfg_type_sockaddr6wild, 0},
    {"notify-source", &cfg_type_sockaddr4wild, 0},
    {"notify-source-v6", &cfg_type_sockaddr6wild, 0},
    {"query-source", &cfg_type_querysource4, 0},
    {"query-source-v6", &cfg_type_querysource6, 0},
    {"support-ixfr", &cfg_type_boolean, CFG_CLAUSEFLAG_OBSOLETE},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const server_sets[] = {server_clauses, nullptr};
// A server is named by a network prefix, so one statement can cover a whole range of servers as
// well as a single address.
const cfg_mapdef_t server_def = {server_sets, &cfg_type_netprefix};

// --- Zones -----------------------------------------------------------------------------------------------

// Options of a zone statement that the global and view options may set for
// every zone they hold.
const cfg_clausedef_t zone_clauses[] = {
    {"allow-notify", &cfg_type_bracketed_aml, 0},
    {"allow-query", &cfg_type_bracketed_aml, 0},
    {"allow-query-on", &cfg_type_bracketed_aml, 0},
    {"allow-transfer", &cfg_type_bracketed_aml, 0},
    {"allow-update", &cfg_type_bracketed_aml, 0},
    {"allow-update-forwarding", &cfg_type_bracketed_aml, 0},
    {"also-notify", &cfg_type_portiplistkeys, 0},
    {"alt-transfer-source", &cfg_type_sockaddr4wild, 0},
    {"alt-transfer-source-v6", &cfg_type_sockaddr6wild, 0},
    {"check-dup-records", &cfg_type_checkmode, 0},
    {"check-integrity", &cfg_type_boolean, 0},
    {"check-mx", &cfg_type_checkmode, 0},
    {"check-mx-cname", &cfg_type_checkmode, 0},
    {"check-sibling", &cfg_type_boolean, 0},
    {"check-spf", &cfg_type_warnignore, 0},
    {"check-srv-cname", &cfg_type_checkmode, 0},
    {"check-wildcard", &cfg_type_boolean, 0},
    {"dialup", &cfg_type_dialup, 0},
    {"dnssec-dnskey-kskonly", &cfg_type_boolean, 0},
    {"dnssec-loadkeys-interval", &cfg_type_uint32, 0},
    {"dnssec-secure-to-insecure", &cfg_type_boolean, 0},
    {"dnssec-update-mode", &cfg_type_updatemode, 0},
    {"forward", &cfg_type_forwardtype, 0},
    {"forwarders", &cfg_type_portiplist, 0},
    {"inline-signing", &cfg_type_boolean, 0},
    {"ixfr-from-differences", &cfg_type_ixfrdiff, 0},
    {"key-directory", &cfg_type_qstring, 0},
    {"maintain-ixfr-base", &cfg_type_boolean, 0},
    {"masterfile-format", &cfg_type_masterformat, 0},
    {"max-journal-size", &cfg_type_sizenodefault, 0},
    {"max-refresh-time", &cfg_type_uint32, 0},
    {"max-retry-time", &cfg_type_uint32, 0},
    {"max-transfer-idle-in", &cfg_type_uint32, 0},
    {"max-transfer-idle-out", &cfg_type_uint32, 0},
    {"max-transfer-time-in", &cfg_type_uint32, 0},
    {"max-transfer-time-out", &cfg_type_uint32, 0},
    {"min-refresh-time", &cfg_type_uint32, 0},
    {"min-retry-time", &cfg_type_uint32, 0},
    {"multi-master", &cfg_type_boolean, 0},
    {"notify", &cfg_type_notify, 0},
    {"notify-delay", &cfg_type_uint32, 0},
    {"notify-source", &cfg_type_sockaddr4wild, 0},
    {"notify-source-v6", &cfg_type_sockaddr6wild, 0},
    {"notify-to-soa", &cfg_type_boolean, 0},
    {"nsec3-test-zone", &cfg_type_boolean, 0},
    {"request-ixfr", &cfg_type_boolean, 0},
    {"serial-update-method", &cfg_type_serialupdate, 0},
    {"sig-signing-nodes", &cfg_type_uint32, 0},
    {"sig-signing-signatures", &cfg_type_uint32, 0},
    {"sig-signing-type", &cfg_type_uint32, 0},
    {"sig-validity-interval", &cfg_type_sigvalidity, 0},
    {"transfer-source", &cfg_type_sockaddr4wild, 0},
    {"transfer-source-v6", &cfg_type_sockaddr6wild, 0},
    {"try-tcp-refresh", &cfg_type_boolean, 0},
    {"update-check-ksk", &cfg_type_boolean, 0},
    {"use-alt-transfer-source", &cfg_type_boolean, 0},
    {"zero-no-soa-ttl", &cfg_type_boolean, 0},
    {"zone-statistics", &cfg_type_zonestat, 0},
    {"ixfr-tmp-file", &cfg_type_qstring, CFG_CLAUSEFLAG_OBSOLETE},
    {nullptr, nullptr, 0},
};

// The shape of an obsolete zone clause. It is still described in full so that the clause can be
// parsed to its end and the rest of an older configuration read on.
TUPLE_TYPE(cfg_type_pubkey, "pubkey", {"flags", &cfg_type_uint32, 0},
           {"protocol", &cfg_type_uint32, 0}, {"algorithm", &cfg_type_uint32, 0},
           {"key", &cfg_type_qstring, 0});

// Options of a zone statement only.
const cfg_clausedef_t zone_only_clauses[] = {
    {"type", &cfg_type_zonetype, 0},
    {"file", &cfg_type_qstring, 0},
    {"journal", &cfg_type_qstring, 0},
    {"masters", &cfg_type_portiplistkeys, 0},
    {"database", &cfg_type_astring, 0},
    {"delegation-only", &cfg_type_boolean, 0},
    {"check-names", &cfg_type_checkmode, 0},
    {"server-addresses", &cfg_type_bracketed_sockaddrlist, 0},
    {"server-names", &cfg_type_bracketed_astring_list, 0},
    {"update-policy", &cfg_type_updatepolicy, 0},
    {"auto-dnssec", &cfg_type_autodnssec, 0},
    {"ixfr-base", &cfg_type_qstring, CFG_CLAUSEFLAG_OBSOLETE},
    {"pubkey", &cfg_type_pubkey, CFG_CLAUSEFLAG_MULTI | CFG_CLAUSEFLAG_OBSOLETE},
    {nullptr, nullptr, 0},
};

// The zone's own clauses together with those it shares with options and views. "check-names" is in
// the first table because a zone gives just a mode, while views and options give a type and a mode
// and may repeat the clause; the shared table could not hold both shapes.
const cfg_clausedef_t *const zoneopts_sets[] = {zone_only_clauses, zone_clauses, nullptr};
const cfg_mapdef_t zoneopts_def = {zoneopts_sets, nullptr};

// --- Views and options ------------------------------------------------------------------------------

// Options of the options statement that are server-wide.
const cfg_clausedef_t options_clauses[] = {
    {"avoid-v4-udp-ports", &cfg_type_portrangelist, 0},
    {"avoid-v6-udp-ports", &cfg_type_portrangelist, 0},
    {"tarnkeys-file", &cfg_type_qstring, 0},
    {"blackhole", &cfg_type_bracketed_aml, 0},
    {"coresize", &cfg_type_size, 0},
    {"datasize", &cfg_type_size, 0},
    {"deallocate-on-exit", &cfg_type_boolean, 0},
    {"directory", &cfg_type_qstring, CFG_CLAUSEFLAG_CALLBACK},
    {"dump-file", &cfg_type_qstring, 0},
    {"fake-iquery", &cfg_type_boolean, 0},
    {"files", &cfg_type_size, 0},
    {"flush-zones-on-shutdown", &cfg_type_boolean, 0},
    {"has-old-clients", &cfg_type_boolean, 0},
    {"heartbeat-interval", &cfg_type_uint32, 0},
    {"host-statistics", &cfg_type_boolean, 0},
    {"host-statistics-max", &cfg_type_uint32, CFG_CLAUSEFLAG_NOTIMP},
    {"hostname", &cfg_type_qstringornone, 0},
    {"interface-interval", &cfg_type_uint32, 0},
    {"listen-on", &cfg_type_listenon, CFG_CLAUSEFLAG_MULTI},
    {"listen-on-v6", &cfg_type_listenon, CFG_CLAUSEFLAG_MULTI},
    {"match-mapped-addresses", &cfg_type_boolean, 0},
    {"max-ixfr-log-size", &cfg_type_size, CFG_CLAUSEFLAG_OBSOLETE},
    {"memstatistics", &cfg_type_boolean, 0},
    {"memstatistics-file", &cfg_type_qstring, 0},
    {"multiple-cnames", &cfg_type_boolean, 0},
    {"pid-file", &cfg_type_qstringornone, 0},
    {"port", &cfg_type_uint32, 0},
    {"querylog", &cfg_type_boolean, 0},
    {"random-device", &cfg_type_qstring, 0},
    {"recursing-file", &cfg_type_qstring, 0},
    {"recursive-clients", &cfg_type_uint32, 0},
    {"reserved-sockets", &cfg_type_uint32, 0},
    {"secroots-file", &cfg_type_qstring, 0},
    {"serial-queries", &cfg_type_uint32, 0},
    {"serial-query-rate", &cfg_type_uint32, 0},
    {"server-id", &cfg_type_serverid, 0},
    {"session-keyalg", &cfg_type_astring, 0},
    {"session-keyfile", &cfg_type_qstringornone, 0},
    {"session-keyname", &cfg_type_astring, 0},
    {"stacksize", &cfg_type_size, 0},
    {"statistics-file", &cfg_type_qstring, 0},
    {"statistics-interval", &cfg_type_uint32, 0},
    {"tcp-clients", &cfg_type_uint32, 0},
    {"tcp-listen-queue", &cfg_type_uint32, 0},
    {"tkey-dhkey", &cfg_type_tkeydhkey, 0},
    {"tkey-domain", &cfg_type_qstring, 0},
    {"tkey-gssapi-credential", &cfg_type_qstring, 0},
    {"tkey-gssapi-keytab", &cfg_type_qstring, 0},
    {"transfers-in", &cfg_type_uint32, 0},
    {"transfers-out", &cfg_type_uint32, 0},
    {"transfers-per-ns", &cfg_type_uint32, 0},
    {"treat-cr-as-space", &cfg_type_boolean, 0},
    {"use-id-pool", &cfg_type_boolean, 0},
    {"use-ixfr", &cfg_type_boolean, 0},
    {"use-v4-udp-ports", &cfg_type_portrangelist, 0},
    {"use-v6-udp-ports", &cfg_type_portrangelist, 0},
    {"version", &cfg_type_qstringornone, 0},
    {nullptr, nullptr, 0},
};

// Options of a view that the options statement may set for every view.
const cfg_clausedef_t view_clauses[] = {
    {"acache-cleaning-interval", &cfg_type_uint32, 0},
    {"acache-enable", &cfg_type_boolean, 0},
    {"additional-from-auth", &cfg_type_boolean, 0},
    {"additional-from-cache", &cfg_type_boolean, 0},
    {"allow-new-zones", &cfg_type_boolean, 0},
    {"allow-query-cache", &cfg_type_bracketed_aml, 0},
    {"allow-query-cache-on", &cfg_type_bracketed_aml, 0},
    {"allow-recursion", &cfg_type_bracketed_aml, 0},
    {"allow-recursion-on", &cfg_type_bracketed_aml, 0},
    {"allow-v6-synthesis", &cfg_type_bracketed_aml, CFG_CLAUSEFLAG_OBSOLETE},
    {"attach-cache", &cfg_type_astring, 0},
    {"auth-nxdomain", &cfg_type_boolean, 0},
    {"cache-file", &cfg_type_qstring, 0},
    {"check-names", &cfg_type_checknames, CFG_CLAUSEFLAG_MULTI},
    {"cleaning-interval", &cfg_type_uint32, 0},
    {"clients-per-query", &cfg_type_uint32, 0},
    {"deny-answer-addresses", &cfg_type_denyaddresses, 0},
    {"deny-answer-aliases", &cfg_type_denyaliases, 0},
    {"disable-algorithms", &cfg_type_disablealgorithm, CFG_CLAUSEFLAG_MULTI},
    {"disable-empty-zone", &cfg_type_dnsname, CFG_CLAUSEFLAG_MULTI},
    {"dns64", &cfg_type_dns64, CFG_CLAUSEFLAG_MULTI},
    {"dns64-contact", &cfg_type_astring, 0},
    {"dns64-server", &cfg_type_astring, 0},
    {"dnssec-accept-expired", &cfg_type_boolean, 0},
    {"dnssec-enable", &cfg_type_boolean, 0},
    {"dnssec-lookaside", &cfg_type_lookaside, CFG_CLAUSEFLAG_MULTI},
    {"dnssec-must-be-secure", &cfg_type_mustbesecure, CFG_CLAUSEFLAG_MULTI},
    {"dnssec-validation", &cfg_type_dnssecvalidation, 0},
    {"dual-stack-servers", &cfg_type_dualstack, 0},
    {"edns-udp-size", &cfg_type_uint32, 0},
    {"empty-contact", &cfg_type_astring, 0},
    {"empty-server", &cfg_type_astring, 0},
    {"empty-zones-enable", &cfg_type_boolean, 0},
    {"fetch-glue", &cfg_type_boolean, 0},
    {"filter-aaaa", &cfg_type_bracketed_aml, 0},
    {"filter-aaaa-on-v4", &cfg_type_filteraaaa, 0},
    {"lame-ttl", &cfg_type_uint32, 0},
    {"managed-keys-directory", &cfg_type_qstring, 0},
    {"max-acache-size", &cfg_type_sizenodefault, 0},
    {"max-cache-size", &cfg_type_sizenodefault, 0},
    {"max-cache-ttl", &cfg_type_uint32, 0},
    {"max-clients-per-query", &cfg_type_uint32, 0},
    {"max-ncache-ttl", &cfg_type_uint32, 0},
    {"max-rsa-exponent-size", &cfg_type_uint32, 0},
    {"max-udp-size", &cfg_type_uint32, 0},
    {"min-roots", &cfg_type_uint32, 0},
    {"minimal-responses", &cfg_type_boolean, 0},
    {"preferred-glue", &cfg_type_astring, 0},
    {"provide-ixfr", &cfg_type_boolean, 0},
    {"query-source", &cfg_type_querysource4, 0},
    {"query-source-v6", &cfg_type_querysource6, 0},
    {"queryport-pool-ports", &cfg_type_uint32, CFG_CLAUSEFLAG_OBSOLETE},
    {"queryport-pool-updateinterval", &cfg_type_uint32, CFG_CLAUSEFLAG_OBSOLETE},
    {"rate-limit", &cfg_type_ratelimit, 0},
    {"recursion", &cfg_type_boolean, 0},
    {"request-nsid", &cfg_type_boolean, 0},
    {"resolver-query-timeout", &cfg_type_uint32, 0},
    {"response-policy", &cfg_type_rpz, 0},
    {"rfc2308-type1", &cfg_type_boolean, 0},
    {"root-delegation-only", &cfg_type_rootdelonly, 0},
    {"rrset-order", &cfg_type_rrsetorder, 0},
    {"sortlist", &cfg_type_bracketed_aml, 0},
    {"topology", &cfg_type_bracketed_aml, CFG_CLAUSEFLAG_NOTIMP},
    {"transfer-format", &cfg_type_transferformat, 0},
    {"use-queryport-pool", &cfg_type_boolean, CFG_CLAUSEFLAG_OBSOLETE},
    {"zero-no-soa-ttl-cache", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};

// Options of a view statement only.
const cfg_clausedef_t view_only_clauses[] = {
    {"match-clients", &cfg_type_bracketed_aml, 0},
    {"match-destinations", &cfg_type_bracketed_aml, 0},
    {"match-recursive-only", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};

// Adding a clause to view_clauses or zone_clauses makes it valid in the options statement as well
// as in views, and for zone_clauses in zones too. No clause name stands in more than one of these
// three tables, and a new name should keep to that.
const cfg_clausedef_t *const options_sets[] = {options_clauses, view_clauses, zone_clauses,
                                               nullptr};
const cfg_mapdef_t options_def = {options_sets, nullptr};

}  // namespace

// These types stand outside the unnamed namespace so that other source files can refer to them. A
// const object at namespace scope is otherwise local to its file, so each needs an extern
// declaration that is seen before its definition. The unnamed namespace is closed and reopened
// around them for this reason.
const cfg_type_t cfg_type_zoneopts = {"zone options", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                      &zoneopts_def, 0};
const cfg_type_t cfg_type_options = {"options", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                     &options_def, 0};
// Used in five places: at the top level, in views, in the session key file, in tarnctl.conf and in
// tarnctl.key. A clause added to key_clauses is accepted in all of them.
const cfg_type_t cfg_type_key = {"key", cfg_parse_named_map, cfg_print_map, cfg_rep_map,
                                 &key_def, 0};
const cfg_type_t cfg_type_server = {"server", cfg_parse_named_map, cfg_print_map, cfg_rep_map,
                                    &server_def, 0};
const cfg_type_t cfg_type_logging = {"logging", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                     &logging_def, 0};
// Shared by tarnd.conf and tarnctl.key, so the second file can carry controls in the same form as
// the first.
const cfg_type_t cfg_type_controls = {"controls", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                      &controls_def, 0};
const cfg_type_t cfg_type_plume = {"plume", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                   &plume_def, 0};

namespace {

// Name, optional class and a map of options. It has to follow cfg_type_zoneopts, and the type
// built from it has to come before the tables that list "zone".
const cfg_tuplefielddef_t zone_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"class", &cfg_type_optional_class, 0},
    {"options", &cfg_type_zoneopts, 0},
    {nullptr, nullptr, 0},
};

TUPLE_TYPE(cfg_type_acl, "acl", {"name", &cfg_type_astring, 0},
           {"value", &cfg_type_bracketed_aml, 0});

// dlz "name" { database "driver args"; search yes; }
const cfg_clausedef_t dlz_clauses[] = {
    {"database", &cfg_type_astring, 0},
    {"search", &cfg_type_boolean, 0},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const dlz_sets[] = {dlz_clauses, nullptr};
const cfg_mapdef_t dlz_def = {dlz_sets, nullptr};
const cfg_type_t cfg_type_dlzopts = {"dlz options", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                     &dlz_def, 0};
// A tuple and not a named map, like zone and view: the name is the first field and the clauses are
// in the "options" field.
TUPLE_TYPE(cfg_type_dlz, "dlz", {"name", &cfg_type_astring, 0},
           {"options", &cfg_type_dlzopts, 0});

}  // namespace

const cfg_type_t cfg_type_zone = {"zone", cfg_parse_tuple, cfg_print_tuple, cfg_rep_tuple,
                                  zone_fields, 0};

namespace {

// Statements of tarnd.conf that a view may hold too.
const cfg_clausedef_t namedconf_or_view_clauses[] = {
    {"key", &cfg_type_key, CFG_CLAUSEFLAG_MULTI},
    {"server", &cfg_type_server, CFG_CLAUSEFLAG_MULTI},
    {"trusted-keys", &cfg_type_trustedkeys, CFG_CLAUSEFLAG_MULTI},
    {"managed-keys", &cfg_type_managedkeys, CFG_CLAUSEFLAG_MULTI},
    {"dlz", &cfg_type_dlz, CFG_CLAUSEFLAG_MULTI},
    {"zone", &cfg_type_zone, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};

// A view accepts its own clauses, those shared with options and zones, and the statements it may
// hold. The "view" statement is not among these, so views cannot be nested.
const cfg_clausedef_t *const viewopts_sets[] = {view_only_clauses, view_clauses, zone_clauses,
                                                namedconf_or_view_clauses, nullptr};
const cfg_mapdef_t viewopts_def = {viewopts_sets, nullptr};

}  // namespace

const cfg_type_t cfg_type_viewopts = {"view options", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                      &viewopts_def, 0};

namespace {

// The same shape as a zone, so code that reads name, class and options can treat the two alike. A
// missing class is a field of its own and does not shift the options.
const cfg_tuplefielddef_t view_fields[] = {
    {"name", &cfg_type_astring, 0},
    {"class", &cfg_type_optional_class, 0},
    {"options", &cfg_type_viewopts, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

const cfg_type_t cfg_type_view = {"view", cfg_parse_tuple, cfg_print_tuple, cfg_rep_tuple,
                                  view_fields, 0};

namespace {

// Statements of tarnd.conf only.
const cfg_clausedef_t namedconf_clauses[] = {
    {"options", &cfg_type_options, 0},
    {"logging", &cfg_type_logging, 0},
    {"controls", &cfg_type_controls, CFG_CLAUSEFLAG_MULTI},
    {"statistics-channels", &cfg_type_statschannels, CFG_CLAUSEFLAG_MULTI},
    {"acl", &cfg_type_acl, CFG_CLAUSEFLAG_MULTI},
    {"masters", &cfg_type_masters, CFG_CLAUSEFLAG_MULTI},
    {"plume", &cfg_type_plume, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
// Kept apart from namedconf_or_view_clauses, which a view also accepts; "view" added to that table
// would let views contain views. The tables in between also need cfg_type_view to be defined
// first.
const cfg_clausedef_t namedconf_view_clauses[] = {
    {"view", &cfg_type_view, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
// The whole top level of tarnd.conf. Since zones and keys may also stand in views, code that looks
// for all of them must search both this level and each view.
const cfg_clausedef_t *const namedconf_sets[] = {namedconf_clauses, namedconf_or_view_clauses,
                                                 namedconf_view_clauses, nullptr};
const cfg_mapdef_t namedconf_def = {namedconf_sets, nullptr};

// The trusted-keys file.
const cfg_clausedef_t tarnkeys_clauses[] = {
    {"trusted-keys", &cfg_type_trustedkeys, CFG_CLAUSEFLAG_MULTI},
    {"managed-keys", &cfg_type_managedkeys, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const tarnkeys_sets[] = {tarnkeys_clauses, nullptr};
const cfg_mapdef_t tarnkeys_def = {tarnkeys_sets, nullptr};

// A new-zone file.
const cfg_clausedef_t newzones_clauses[] = {
    {"zone", &cfg_type_zone, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const newzones_sets[] = {newzones_clauses, nullptr};
const cfg_mapdef_t newzones_def = {newzones_sets, nullptr};

// addzone name [class [view]] { zone options };
TUPLE_TYPE(cfg_type_addzone, "addzone", {"name", &cfg_type_astring, 0},
           {"class", &cfg_type_optional_class, 0}, {"view", &cfg_type_optional_class, 0},
           {"options", &cfg_type_zoneopts, 0});
// Not marked as repeatable, so one command carries one zone. Class and view are told apart by
// position: in "addzone example.org in inside" the class is "in" and the view is "inside", whereas
// a single word after the name lands in the class field. A view therefore needs the class in front
// of it.
const cfg_clausedef_t addzoneconf_clauses[] = {
    {"addzone", &cfg_type_addzone, 0},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const addzoneconf_sets[] = {addzoneconf_clauses, nullptr};
const cfg_mapdef_t addzoneconf_def = {addzoneconf_sets, nullptr};

// The session key file: one key statement.
const cfg_clausedef_t sessionkey_clauses[] = {
    {"key", &cfg_type_key, 0},
    {nullptr, nullptr, 0},
};
// With "key" not repeatable, the file is limited to one key, but the map does not by itself demand
// that there is one; an absent key is for the reader to detect.
const cfg_clausedef_t *const sessionkey_sets[] = {sessionkey_clauses, nullptr};
const cfg_mapdef_t sessionkey_def = {sessionkey_sets, nullptr};

// tarnctl.conf
const cfg_clausedef_t tarnctl_options_clauses[] = {
    {"default-server", &cfg_type_astring, 0},
    {"default-key", &cfg_type_astring, 0},
    {"default-port", &cfg_type_uint32, 0},
    {"default-source-address", &cfg_type_sockaddr4wild, 0},
    {"default-source-address-v6", &cfg_type_sockaddr6wild, 0},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const tarnctl_options_sets[] = {tarnctl_options_clauses, nullptr};
const cfg_mapdef_t tarnctl_options_def = {tarnctl_options_sets, nullptr};
const cfg_type_t cfg_type_tarnctl_options = {"tarnctl options", cfg_parse_map, cfg_print_map, cfg_rep_map,
                                             &tarnctl_options_def, 0};
// "key" here is the name of a key given as a string, not a key block; the block stands at the top
// level of the file. The addresses may be host names as well, with optional ports.
const cfg_clausedef_t tarnctl_server_clauses[] = {
    {"key", &cfg_type_astring, 0},
    {"port", &cfg_type_uint32, 0},
    {"addresses", &cfg_type_sockaddrnameportlist, 0},
    {"source-address", &cfg_type_sockaddr4wild, 0},
    {"source-address-v6", &cfg_type_sockaddr6wild, 0},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const tarnctl_server_sets[] = {tarnctl_server_clauses, nullptr};
// A tarnctl server is named by a string, where a server in tarnd.conf is named by a network
// prefix. The two "server" statements have separate types for that reason.
const cfg_mapdef_t tarnctl_server_def = {tarnctl_server_sets, &cfg_type_astring};
const cfg_type_t cfg_type_tarnctl_server = {"tarnctl server", cfg_parse_named_map, cfg_print_map,
                                            cfg_rep_map, &tarnctl_server_def, 0};
// One options statement, and any number of servers and keys. Servers and the default-key option
// refer to these keys by name, and the grammar does not check that the names match.
const cfg_clausedef_t tarnctlconf_clauses[] = {
    {"options", &cfg_type_tarnctl_options, 0},
    {"server", &cfg_type_tarnctl_server, CFG_CLAUSEFLAG_MULTI},
    {"key", &cfg_type_key, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
const cfg_clausedef_t *const tarnctlconf_sets[] = {tarnctlconf_clauses, nullptr};
const cfg_mapdef_t tarnctlconf_def = {tarnctlconf_sets, nullptr};

// tarnctl.key: the key, and the controls that go with it.
const cfg_clausedef_t tarnctlkey_clauses[] = {
    {"key", &cfg_type_key, 0},
    {"controls", &cfg_type_controls, CFG_CLAUSEFLAG_MULTI},
    {nullptr, nullptr, 0},
};
// The same cfg_type_key and cfg_type_controls as in the other files, so a key or controls block
// can be moved between them without changing its form.
const cfg_clausedef_t *const tarnctlkey_sets[] = {tarnctlkey_clauses, nullptr};
const cfg_mapdef_t tarnctlkey_def = {tarnctlkey_sets, nullptr};

}  // namespace

// The types for whole files use the mapbody parser and printer, because a file holds its
// statements directly, with no braces around them. With cfg_parse_map the file would have to open
// with a brace.
const cfg_type_t cfg_type_tarndconf = {"tarnd.conf", cfg_parse_mapbody, cfg_print_mapbody,
                                       cfg_rep_map, &namedconf_def, 0};
const cfg_type_t cfg_type_tarnkeys = {"trusted keys", cfg_parse_mapbody, cfg_print_mapbody,
                                      cfg_rep_map, &tarnkeys_def, 0};
const cfg_type_t cfg_type_newzones = {"new zones", cfg_parse_mapbody, cfg_print_mapbody,
                                      cfg_rep_map, &newzones_def, 0};
// Parses a command line as if it were a small file, which is why it uses the mapbody form although
// its content is a single statement.
const cfg_type_t cfg_type_addzoneconf = {"addzone", cfg_parse_mapbody, cfg_print_mapbody,
                                         cfg_rep_map, &addzoneconf_def, 0};
const cfg_type_t cfg_type_sessionkey = {"session key", cfg_parse_mapbody, cfg_print_mapbody,
                                        cfg_rep_map, &sessionkey_def, 0};
const cfg_type_t cfg_type_tarnctlconf = {"tarnctl.conf", cfg_parse_mapbody, cfg_print_mapbody,
                                         cfg_rep_map, &tarnctlconf_def, 0};
// Each of these top-level types points to its own map definition, so a statement valid in one file
// is rejected in another unless its clause table lists it too.
const cfg_type_t cfg_type_tarnctlkey = {"tarnctl.key", cfg_parse_mapbody, cfg_print_mapbody,
                                        cfg_rep_map, &tarnctlkey_def, 0};
