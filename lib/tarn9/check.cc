// The configuration checker. It walks the parsed tree once, statement by
// statement, with the scope each statement is read in (global, a view and its
// option maps, a zone), and refuses every value the server would reject at
// load time or could not handle: undefined or looping names, duplicates,
// out-of-range numbers, names that do not parse, options in the wrong kind of
// zone, keys that cannot be used. Faults are collected, not fatal: the check
// goes on so that one run shows everything wrong with a file.
//
// Field and clause names follow the server grammar; every accessor result is
// tested before use, so a shape the checker does not expect is skipped rather
// than trusted.
#include <tarn9/check.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <umo/assertions.h>
#include <umo/base64.h>
#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/netaddr.h>
#include <umo/result.h>
#include <umo/sockaddr.h>
#include <umo/string.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>

#include <dns/acl.h>

#include <umocfg/aclconf.h>
#include <umocfg/cfg.h>
#include <umocfg/grammar.h>

namespace {

// --- Reporting -------------------------------------------------------------------------------

struct checker {
  // The root of the tree, kept here so that masters, acl and server statements can be looked up
  // from any depth. It stays null when a single key is checked.
  const cfg_obj_t *config = nullptr;
  umo_log_t *lctx = nullptr;
  umo_mem_t *mctx = nullptr;
  // The outer scope that getin falls back to when a view's map, or a zone's, lacks an option.
  const cfg_obj_t *options = nullptr;  // the global options map, or NULL
  // Set by errors, not by warnings, and directly when an acl cannot be built. It alone decides the
  // result of the check.
  bool failed = false;
  std::set<std::string> said;  // place and text of every message logged
  // Must be filled before the first call of checkaml, which reports a name that is neither here
  // nor built in as undefined.
  std::set<std::string> acls;  // names of the acl statements, lower-cased
  // Callers compare this before and after a step to learn whether it found something wrong.
  // Repeats have to count, or a fault already logged for another view would look like a clean
  // step.
  unsigned int faults = 0;     // faults found, repeats included
};

// The last attribute number is 0 because the arguments arrive as a va_list, so the compiler can
// check the format string but not the arguments.
void vreport(checker &c, const cfg_obj_t *obj, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
// Records the failure first and only then decides whether to log. A repeated fault therefore still
// fails the check and still raises the count; just its message is held back.
void vreport(checker &c, const cfg_obj_t *obj, int level, const char *fmt, va_list ap) {
  char text[2048];
  // Longer messages are cut at 2047 characters, and the cut text is also what repeats are compared
  // by.
  vsnprintf(text, sizeof(text), fmt, ap);
  if (level == UMO_LOG_ERROR) {
    c.failed = true;
    c.faults++;
  }
  // The same element reached through several views or zones is told once.
  std::string key;
  if (obj != nullptr && cfg_obj_file(obj) != nullptr) key = cfg_obj_file(obj);
  key += ':' + std::to_string(obj != nullptr ? cfg_obj_line(obj) : 0) + ':' + text;
  if (!c.said.insert(key).second) return;
  // The finished text goes through "%s" because it may quote names from the configuration, and a
  // percent sign in those must not be read as a format.
  cfg_obj_log(obj, c.lctx, level, "%s", text);
}

// Parameters count from 1: the format is the third and its arguments start at the fourth, which
// lets the compiler check each call.
void fault(checker &c, const cfg_obj_t *obj, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void fault(checker &c, const cfg_obj_t *obj, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(c, obj, UMO_LOG_ERROR, fmt, ap);
  va_end(ap);
}

void warn(checker &c, const cfg_obj_t *obj, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void warn(checker &c, const cfg_obj_t *obj, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vreport(c, obj, UMO_LOG_WARNING, fmt, ap);
  va_end(ap);
}

// --- Tree access -----------------------------------------------------------------------------

const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
  // Null stands for a missing map, an object that is not a map and an option that is not set, so
  // lookups can be chained and tested once at the end.
  const cfg_obj_t *obj = nullptr;
  if (map == nullptr || !cfg_obj_ismap(map)) return nullptr;
  if (cfg_map_get(map, name, &obj) != UMO_R_SUCCESS) return nullptr;
  return obj;
}

// The first map of the list that holds the option.
const cfg_obj_t *getin(std::initializer_list<const cfg_obj_t *> maps, const char *name) {
  // The order of the list is the order of precedence, innermost scope first. Null maps are passed
  // over, so the default view, which has no option map, falls through to the global options.
  for (const cfg_obj_t *m : maps) {
    const cfg_obj_t *obj = get(m, name);
    if (obj != nullptr) return obj;
  }
  return nullptr;
}

// A tuple field that was given (NULL when absent, void or unknown).
const cfg_obj_t *field(const cfg_obj_t *tuple, const char *name) {
  if (tuple == nullptr || !cfg_obj_istuple(tuple)) return nullptr;
  // A void value counts as not given here. Code that must tell an explicit "none" from an absent
  // option has to use get or getin, as checkupdatepolicy does for session-keyfile.
  const cfg_obj_t *obj = cfg_tuple_get(tuple, name);
  if (obj == nullptr || cfg_obj_isvoid(obj)) return nullptr;
  return obj;
}

// Accepts null, so it can wrap field() or get() directly. A number or a list gives null as well,
// which callers read as nothing to check.
const char *str(const cfg_obj_t *obj) {
  return obj != nullptr && cfg_obj_isstring(obj) ? cfg_obj_asstring(obj) : nullptr;
}

template <class F> void eachelt(const cfg_obj_t *list, F f) {
  // A return inside the callback ends the current element only and cannot stop the walk. Searches
  // built on this therefore test whether they have already found something.
  if (list == nullptr || !cfg_obj_islist(list)) return;
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e))
    f(cfg_listelt_value(e));
}

// Gives "file:line" for messages that point back at an earlier definition.
std::string where(const cfg_obj_t *obj) {
  const char *file = cfg_obj_file(obj);
  return std::string(file != nullptr ? file : "none") + ":" + std::to_string(cfg_obj_line(obj));
}

// --- Names -----------------------------------------------------------------------------------

umo_result_t parsename(const char *text, dns_fixedname_t *fn, dns_name_t **namep) {
  // The name is built in the caller's fn, so fn must live as long as *namep is used. *namep is
  // written on success only, and callers that just want the verdict pass null.
  dns_name_t *name = dns_fixedname_init(fn);
  umo_result_t result = dns_name_fromstring(name, text, 0, nullptr);
  if (result == UMO_R_SUCCESS && namep != nullptr) *namep = name;
  return result;
}

// A name in a form that compares as names do (case, final dot); "" when the
// text is not a name.
std::string canon(const char *text) {
  dns_fixedname_t fn;
  dns_name_t *name = nullptr;
  // Null is taken here so that a statement without a name can be passed straight in.
  // "Example.COM." and "example.com" give the same text, which makes the result fit as a map key.
  if (text == nullptr || parsename(text, &fn, &name) != UMO_R_SUCCESS) return "";
  if (dns_name_downcase(name, name, nullptr) != UMO_R_SUCCESS) return "";
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// Checks that the text parses as a domain name; logs "<what> '<text>' is not a
// valid name: <reason>" when not.
bool checkname(checker &c, const cfg_obj_t *obj, const char *what, const char *text) {
  dns_fixedname_t fn;
  umo_result_t result = parsename(text, &fn, nullptr);
  if (result == UMO_R_SUCCESS) return true;
  fault(c, obj, "%s '%s' is not a valid name: %s", what, text, umo_result_totext(result));
  return false;
}

// --- Numbers ---------------------------------------------------------------------------------


// --- Numbers ---------------------------------------------------------------------------------

// A port given in a list or statement: 1 to max (a port of 0 would be used as
// it stands).
void checkport(checker &c, const cfg_obj_t *obj, uint32_t max) {
  // A missing port or one that is not a number passes, so callers hand over field() results
  // untested.
  if (obj == nullptr || !cfg_obj_isuint32(obj)) return;
  uint32_t port = cfg_obj_asuint32(obj);
  if (port == 0 || port > max) fault(c, obj, "port '%u' out of range (1..%u)", port, max);
}

// Options counted in minutes that the server turns into seconds: at most 28 days.
const char *const minute_options[] = {
    "cleaning-interval",     "heartbeat-interval",    "interface-interval",
    "max-transfer-idle-in",  "max-transfer-idle-out", "max-transfer-time-in",
    "max-transfer-time-out", "statistics-interval",   "acache-cleaning-interval",
    nullptr,
};
// 28 * 24 * 60 = 40320 minutes, or 2419200 seconds, which fits 32 bits easily.
const uint32_t max_minutes = 28 * 24 * 60;

// --- Keys ------------------------------------------------------------------------------------

struct hmacalg {
  // Compared without regard to case, and as a prefix, since digest bits may follow it.
  const char *name;
  unsigned int bits;  // digest length
  bool truncatable;   // "-bits" may follow
};
// The order of the rows does not matter even though one name can begin another:
// "hmac-md5.sig-alg.reg.int" also matches the "hmac-md5" row, but the next character is then '.',
// so the search goes on to the longer row.
const hmacalg hmacalgs[] = {
    {"hmac-md5", 128, true},
    {"hmac-md5.sig-alg.reg.int", 128, false},
    {"hmac-md5.sig-alg.reg.int.", 128, false},
    {"hmac-sha1", 160, true},
    {"hmac-sha224", 224, true},
    {"hmac-sha256", 256, true},
    {"hmac-sha384", 384, true},
    {"hmac-sha512", 512, true},
};

// Whether an algorithm text is one the server can use; logs the fault when
// not. what names the user of the algorithm ("key 'k'", "session-keyalg").
bool checkalgorithm(checker &c, const cfg_obj_t *obj, const char *what, const char *alg) {
  for (const hmacalg &a : hmacalgs) {
    size_t len = strlen(a.name);
    if (strncasecmp(alg, a.name, len) != 0) continue;
    if (alg[len] == '\0') return true;
    // Only a '-' after a name that may be truncated leads on to the digest bits. Anything else may
    // still match a later row, so the loop continues.
    if (alg[len] != '-' || !a.truncatable) continue;
    uint16_t bits = 0;
    if (umo_parse_uint16(&bits, alg + len + 1, 10) != UMO_R_SUCCESS) {
      fault(c, obj, "%s: bad digest length in algorithm '%s'", what, alg);
      return false;
    }
    // Half the digest, but never under 80 bits: hmac-md5 gives 80 rather than 64, hmac-sha1 80,
    // hmac-sha256 128. So "hmac-sha256-120" is refused as too short, and "hmac-sha256-128" passes.
    unsigned int minbits = a.bits / 2 > 80 ? a.bits / 2 : 80;
    // The three tests on the bits each return, so one algorithm text gets one message even when it
    // breaks several rules.
    if (bits % 8 != 0) {
      fault(c, obj, "%s: digest bits (%u) not a multiple of 8", what, bits);
      return false;
    }
    if (bits < minbits) {
      fault(c, obj, "%s: digest bits (%u) below the minimum of %u for %s", what, bits, minbits,
            a.name);
      return false;
    }
    if (bits > a.bits) {
      fault(c, obj, "%s: digest bits (%u) above the %u bits of %s", what, bits, a.bits, a.name);
      return false;
    }
    return true;
  }
  fault(c, obj, "%s: unknown algorithm '%s'", what, alg);
  return false;
}

// Checks one key statement by itself: name, algorithm and secret. Duplicates need the other keys
// and are left to addkeys. A bad name or algorithm does not stop the later tests, but a missing
// algorithm or secret does, as there is nothing left to decode.
void checkkey(checker &c, const cfg_obj_t *key) {
  const char *keyname = str(cfg_map_getname(key));
  // Keeps the name printable in the messages below.
  if (keyname == nullptr) keyname = "";
  std::string what = std::string("key '") + keyname + "'";
  dns_fixedname_t fn;
  umo_result_t result = parsename(keyname, &fn, nullptr);
  if (result != UMO_R_SUCCESS)
    fault(c, key, "%s: bad key name: %s", what.c_str(), umo_result_totext(result));
  const cfg_obj_t *algobj = get(key, "algorithm");
  const cfg_obj_t *secretobj = get(key, "secret");
  const char *alg = str(algobj), *secret = str(secretobj);
  if (alg == nullptr || secret == nullptr) {
    fault(c, key, "key '%s' must have both 'secret' and 'algorithm' defined", keyname);
    return;
  }
  checkalgorithm(c, algobj, what.c_str(), alg);
  // Base64 turns 4 characters into 3 bytes, so 24 characters need at most 18 bytes and get 22. The
  // 4 extra bytes cover the rounding and keep the buffer from having no storage.
  std::vector<unsigned char> data(strlen(secret) * 3 / 4 + 4);
  umo_buffer_t b;
  umo_buffer_init(&b, data.data(), unsigned(data.size()));
  result = umo_base64_decodestring(secret, &b);
  if (result != UMO_R_SUCCESS) {
    fault(c, secretobj, "%s: bad secret: %s", what.c_str(), umo_result_totext(result));
  } else if (b.used == 0) {
    // b.used is the decoded length, not the length of the text: 24 characters ending in "=="
    // decode to 16 bytes and draw no warning, while anything from 1 to 15 bytes is warned about
    // without failing the check.
    fault(c, secretobj, "%s: empty secret", what.c_str());
  } else if (b.used < 16) {
    warn(c, secretobj, "%s: the secret is only %u bytes long; 16 or more are recommended",
         what.c_str(), b.used);
  }
}

// Key names visible in one scope, in compare form, with where they were defined.
typedef std::map<std::string, const cfg_obj_t *> keyset;

// Adds the key statements of a map to the set, checking each and refusing a
// second definition of a name already in it.
void addkeys(checker &c, const cfg_obj_t *map, keyset *keys) {
  // A view's set starts as a copy of the global one, so a view key that takes the name of a global
  // key is refused here as a second definition.
  eachelt(get(map, "key"), [&](const cfg_obj_t *key) {
    checkkey(c, key);
    const char *name = str(cfg_map_getname(key));
    std::string k = canon(name);
    // A name without a compare form was already reported by checkkey, and storing it would make
    // two bad names look like duplicates.
    if (k.empty()) return;
    auto it = keys->find(k);
    // The first definition stays in the set, so a third one is also reported against the first.
    if (it != keys->end()) {
      fault(c, key, "key '%s': already exists previous definition: %s", name,
            where(it->second).c_str());
      return;
    }
    (*keys)[k] = key;
  });
}

// A key name used somewhere: it must parse and be defined in the scope.
void usekey(checker &c, const cfg_obj_t *obj, const char *name, const keyset *keys,
            const char *where_used) {
  std::string k = canon(name);
  if (k.empty()) {
    fault(c, obj, "invalid key name '%s' in %s", name, where_used);
    return;
  }
  // With keys null the name only has to parse; whether it is defined is then not tested.
  if (keys != nullptr && keys->find(k) == keys->end())
    fault(c, obj, "unknown key '%s' in %s", name, where_used);
}

// --- Address-match lists ---------------------------------------------------------------------

bool isbuiltinacl(const char *name) {
  // These four need no acl statement, and checkaclstatements refuses a statement that tries to
  // define one.
  return strcasecmp(name, "any") == 0 || strcasecmp(name, "none") == 0 ||
         strcasecmp(name, "localhost") == 0 || strcasecmp(name, "localnets") == 0;
}

// Names of the acl statements, lower-cased.
std::set<std::string> aclnames(const cfg_obj_t *config) {
  std::set<std::string> names;
  // Names are gathered ahead of the checks, so a list may use an acl whose statement comes later
  // in the file.
  eachelt(get(config, "acl"), [&](const cfg_obj_t *acl) {
    const char *name = str(field(acl, "name"));
    if (name == nullptr) return;
    std::string n = name;
    // tolower is defined only for values of unsigned char and EOF, so a char that may be negative
    // has to be cast first.
    for (char &ch : n) ch = char(tolower((unsigned char)ch));
    names.insert(n);
  });
  return names;
}

// Walks a list as the ACL builder would: every name must be built-in or an acl
// statement, every key defined in the scope. The acl statements themselves
// are built once (loops are found there).
void checkaml(checker &c, const cfg_obj_t *aml, const keyset *keys, const char *option) {
  if (aml == nullptr) return;
  auto one = [&](const cfg_obj_t *ce) {
    // A negated element is a tuple that wraps the real one in its "negated" field. The loop peels
    // each wrapper off, because negation changes nothing about whether the names inside exist.
    while (ce != nullptr && cfg_obj_istuple(ce) && cfg_tuple_get(ce, "negated") != nullptr)
      ce = cfg_tuple_get(ce, "negated");
    // A prefix carries no name to look up.
    if (ce == nullptr || cfg_obj_isnetprefix(ce)) return;
    if (cfg_obj_islist(ce)) {
      // Recursion follows lists nested in the text, not names, so its depth is bounded by the
      // parsed tree and a looping acl cannot trap it.
      checkaml(c, ce, keys, option);
      return;
    }
    const char *name = str(ce);
    if (name == nullptr) return;
    // A key reference also reads as a string, so its type must be tested before the text is taken
    // for the name of an acl.
    if (cfg_obj_istype(ce, &cfg_type_keyref)) {
      std::string what = std::string("'") + option + "'";
      usekey(c, ce, name, keys, what.c_str());
      return;
    }
    if (isbuiltinacl(name)) return;
    std::string n = name;
    for (char &ch : n) ch = char(tolower((unsigned char)ch));
    if (c.acls.find(n) == c.acls.end()) fault(c, ce, "undefined ACL '%s'", name);
  };
  // The value may be a list or a single element, and both go through the same steps.
  if (cfg_obj_islist(aml)) eachelt(aml, one);
  else one(aml);
}

// Options whose whole value is an address-match list; checkoptmap looks each one up in global,
// view and zone maps alike. An option that holds its list in a tuple field, such as listen-on,
// needs its own code there instead. The closing null ends the loop.
const char *const acl_options[] = {
    "allow-notify",      "allow-query",          "allow-query-on",      "allow-transfer",
    "allow-update",      "allow-update-forwarding", "blackhole",        "allow-query-cache",
    "allow-query-cache-on", "allow-recursion",   "allow-recursion-on",  "filter-aaaa",
    "sortlist",          "match-clients",        "match-destinations",  nullptr,
};

// --- Masters and also-notify lists ------------------------------------------------------------

const cfg_obj_t *findmasters(const cfg_obj_t *config, const char *name) {
  // Returns the first statement of that name, compared without case. A second one is reported by
  // checkmastersstatements.
  const cfg_obj_t *found = nullptr;
  eachelt(get(config, "masters"), [&](const cfg_obj_t *m) {
    const char *n = str(field(m, "name"));
    if (found == nullptr && n != nullptr && strcasecmp(n, name) == 0) found = m;
  });
  return found;
}

// Walks a list of addresses and masters names (with keys) the way the server
// expands it; counts the addresses it yields.
void checkiplist(checker &c, const cfg_obj_t *list, const keyset *keys, const char *option,
                 std::vector<std::string> *path, unsigned int *count) {
  // The same walk serves option values and masters statements, because both carry "port" and
  // "addresses" fields.
  checkport(c, field(list, "port"), 65535);
  eachelt(field(list, "addresses"), [&](const cfg_obj_t *elt) {
    const cfg_obj_t *e = field(elt, "element");
    const cfg_obj_t *key = field(elt, "key");
    if (e == nullptr) return;
    std::string what = std::string("'") + option + "' list";
    // A key may follow a masters name as well as an address, so it is checked before the two are
    // told apart.
    if (key != nullptr && str(key) != nullptr) usekey(c, key, str(key), keys, what.c_str());
    if (cfg_obj_issockaddr(e)) {
      (*count)++;
      return;
    }
    const char *name = str(e);
    if (name == nullptr) return;
    // path holds the names open on this branch, not all the names met. With masters a { b; } and b
    // { a; }, the path is a, b when a turns up again, and that is the loop. Naming one list twice
    // side by side is no loop, and its addresses count twice.
    for (const std::string &p : *path) {
      if (strcasecmp(p.c_str(), name) == 0) {
        fault(c, e, "loop in masters lists: '%s' refers back to itself", name);
        return;
      }
    }
    const cfg_obj_t *def = findmasters(c.config, name);
    if (def == nullptr) {
      fault(c, e, "masters \"%s\" not found", name);
      return;
    }
    // The name is on the path only while its own list is walked. Without the matching pop, a later
    // sibling that uses the same list would be taken for a loop.
    path->push_back(name);
    checkiplist(c, def, keys, option, path, count);
    path->pop_back();
  });
}

unsigned int checkmasters(checker &c, const cfg_obj_t *list, const keyset *keys,
                          const char *option) {
  // An option's own list has no name, so the walk starts with an empty path. The count returned
  // lets checkzone see that a list expands to no address at all.
  std::vector<std::string> path;
  unsigned int count = 0;
  checkiplist(c, list, keys, option, &path, &count);
  return count;
}

// --- Trust anchors ---------------------------------------------------------------------------

bool knownsecalg(uint32_t alg) {
  // Membership counts, not a range: 4, 9 and 11 lie between accepted numbers and are still
  // refused.
  static const uint32_t known[] = {1, 2, 3, 5, 6, 7, 8, 10, 12, 13, 14, 15, 16, 252, 253, 254};
  for (uint32_t k : known)
    if (k == alg) return true;
  return false;
}

void checktrustanchors(checker &c, const cfg_obj_t *map, const char *clause, bool managed) {
  // Two walks are nested because the clause can be given more than once and each statement is
  // itself a list of keys.
  eachelt(get(map, clause), [&](const cfg_obj_t *stmt) {
    eachelt(stmt, [&](const cfg_obj_t *k) {
      const char *name = str(field(k, "name"));
      if (name == nullptr) return;
      const char *kind = managed ? "managed" : "trusted";
      std::string what = std::string(kind) + " key '" + name + "'";
      // A bad name is reported and the other fields are still checked, so one run shows what is
      // wrong with the whole anchor.
      checkname(c, k, kind, name);
      if (managed) {
        const char *init = str(field(k, "init"));
        if (init != nullptr && strcasecmp(init, "initial-key") != 0)
          fault(c, k, "managed key '%s': invalid initialization method '%s'", name, init);
      }
      const cfg_obj_t *flags = field(k, "flags"), *proto = field(k, "protocol"),
                      *alg = field(k, "algorithm");
      // Flags take 16 bits in a DNSKEY record, so a larger number could not be stored.
      if (flags != nullptr && cfg_obj_isuint32(flags) && cfg_obj_asuint32(flags) > 0xffff)
        fault(c, flags, "%s: flags %u out of range (0..65535)", what.c_str(), cfg_obj_asuint32(flags));
      if (proto != nullptr && cfg_obj_isuint32(proto) && cfg_obj_asuint32(proto) != 3)
        fault(c, proto, "%s: protocol %u is not the DNSSEC protocol (3)", what.c_str(),
              cfg_obj_asuint32(proto));
      if (alg != nullptr && cfg_obj_isuint32(alg) && !knownsecalg(cfg_obj_asuint32(alg)))
        fault(c, alg, "%s: unknown algorithm %u", what.c_str(), cfg_obj_asuint32(alg));
      const cfg_obj_t *keyobj = field(k, "key");
      const char *text = str(keyobj);
      if (text != nullptr) {
        // Room for the decoded bytes is worked out as in checkkey. Here data that decodes to
        // nothing is a fault, but no shortest length is asked for.
        std::vector<unsigned char> data(strlen(text) * 3 / 4 + 4);
        umo_buffer_t b;
        umo_buffer_init(&b, data.data(), unsigned(data.size()));
        umo_result_t result = umo_base64_decodestring(text, &b);
        if (result != UMO_R_SUCCESS)
          fault(c, keyobj, "%s: bad key data: %s", what.c_str(), umo_result_totext(result));
        else if (b.used == 0)
          fault(c, keyobj, "%s: empty key data", what.c_str());
      }
    });
  });
}

// --- Option maps -----------------------------------------------------------------------------

enum level { level_global, level_view, level_zone };

void checkratelimit(checker &c, const cfg_obj_t *rl, const keyset *keys) {
  if (rl == nullptr || !cfg_obj_ismap(rl)) return;
  // Sets *v only when the option is present and a number; otherwise v keeps the value of an
  // earlier lookup. Each use below therefore tests the returned object before it reads v.
  auto value = [&](const char *name, uint32_t *v) -> const cfg_obj_t * {
    const cfg_obj_t *obj = get(rl, name);
    if (obj == nullptr || !cfg_obj_isuint32(obj)) return nullptr;
    *v = cfg_obj_asuint32(obj);
    return obj;
  };
  uint32_t v = 0;
  struct {
    const char *name;
    uint32_t limit;
  } rates[] = {{"responses-per-second", 1000}, {"referrals-per-second", 1000},
               {"nodata-per-second", 1000},    {"nxdomains-per-second", 1000},
               {"errors-per-second", 1000},    {"all-per-second", 1000},
               {"slip", 10}};
  for (const auto &r : rates) {
    const cfg_obj_t *obj = value(r.name, &v);
    // Zero passes for these options, since just the upper limit is tested.
    if (obj != nullptr && v > r.limit) fault(c, obj, "%s %u > %u", r.name, v, r.limit);
  }
  // 500 is assumed when min-table-size is not set, so "max-table-size 400" alone is already a
  // fault.
  uint32_t minsize = 500;
  // A minimum of 0 is raised to 1, which in turn makes a max-table-size of 0 a fault.
  if (value("min-table-size", &v) != nullptr) minsize = v < 1 ? 1 : v;
  const cfg_obj_t *obj = value("max-table-size", &v);
  if (obj != nullptr && v < minsize) fault(c, obj, "max-table-size %u < min-table-size %u", v, minsize);
  obj = value("window", &v);
  if (obj != nullptr && (v < 1 || v > 3600)) fault(c, obj, "window %u < 1 or > %u", v, 3600u);
  obj = value("qps-scale", &v);
  if (obj != nullptr && v < 1) fault(c, obj, "invalid 'qps-scale %u'", v);
  obj = value("ipv4-prefix-length", &v);
  if (obj != nullptr && (v < 8 || v > 32)) fault(c, obj, "invalid 'ipv4-prefix-length %u'", v);
  obj = value("ipv6-prefix-length", &v);
  if (obj != nullptr && (v < 16 || v > 64))
    fault(c, obj, "ipv6-prefix-length %u < 16 or > %u", v, 64u);
  checkaml(c, get(rl, "exempt-clients"), keys, "exempt-clients");
}

void checkdns64(checker &c, const cfg_obj_t *list, const keyset *keys) {
  eachelt(list, [&](const cfg_obj_t *map) {
    // The prefix is the name of the dns64 block, not an option inside it.
    const cfg_obj_t *prefix = cfg_map_getname(map);
    if (prefix == nullptr || !cfg_obj_isnetprefix(prefix)) return;
    umo_netaddr_t na;
    unsigned int len = 0;
    cfg_obj_asnetprefix(prefix, &na, &len);
    char buf[UMO_NETADDR_FORMATSIZE];
    umo_netaddr_format(&na, buf, sizeof(buf));
    // With a prefix of the wrong family the length and suffix tests have no meaning, so the rest
    // of this block is skipped. A bad length alone does not stop the checks.
    if (na.family != AF_INET6) {
      fault(c, prefix, "dns64 prefix '%s/%u' is not an IPv6 prefix", buf, len);
      return;
    }
    if (len != 32 && len != 40 && len != 48 && len != 56 && len != 64 && len != 96)
      fault(c, prefix, "dns64 prefix '%s/%u': bad prefix length %u [32/40/48/56/64/96]", buf, len,
            len);
    const cfg_obj_t *suffix = get(map, "suffix");
    if (suffix != nullptr && cfg_obj_isnetaddr(suffix)) {
      const umo_netaddr_t *sa = cfg_obj_asnetaddr(suffix);
      char sbuf[UMO_NETADDR_FORMATSIZE];
      umo_netaddr_format(sa, sbuf, sizeof(sbuf));
      if (sa->family != AF_INET6) {
        fault(c, suffix, "dns64 suffix '%s' is not an IPv6 address", sbuf);
      } else {
        // The prefix fills the first len / 8 octets, so the suffix must leave them zero: for a /96
        // these are octets 0 to 11, and "::1" passes. The limit of 16 keeps the index inside the
        // address, whatever length was given above.
        for (unsigned int i = 0; i < len / 8 && i < 16; i++) {
          if (sa->type.in6.s6_addr[i] != 0) {
            fault(c, suffix, "dns64 suffix '%s': the leading %u octets must be zero", sbuf,
                  len / 8);
            break;
          }
        }
      }
    }
    checkaml(c, get(map, "clients"), keys, "dns64 clients");
    checkaml(c, get(map, "mapped"), keys, "dns64 mapped");
    checkaml(c, get(map, "exclude"), keys, "dns64 exclude");
  });
}

void checkresponsepolicy_words(checker &c, const cfg_obj_t *rpz) {
  if (rpz == nullptr) return;
  // Looks at the policy words only. Whether the zones named exist depends on the view, so
  // checkview tests that once it has read the view's zones.
  eachelt(field(rpz, "zone list"), [&](const cfg_obj_t *elt) {
    const char *zname = str(field(elt, "zone name"));
    const cfg_obj_t *pol = field(elt, "policy");
    if (pol == nullptr) return;
    const char *word = str(field(pol, "policy name"));
    if (word == nullptr) return;
    static const char *const known[] = {"given", "disabled", "passthru", "nxdomain", "nodata",
                                        "cname", nullptr};
    bool ok = false;
    for (const char *const *k = known; *k != nullptr; k++)
      if (strcasecmp(*k, word) == 0) ok = true;
    if (!ok) {
      fault(c, pol, "response-policy zone '%s': unknown policy '%s'", zname != nullptr ? zname : "",
            word);
      // An unknown word ends this entry, so its other fields are not judged by rules that may not
      // apply.
      return;
    }
    if (strcasecmp(word, "cname") == 0) {
      const cfg_obj_t *target = field(pol, "cname");
      if (str(target) != nullptr) checkname(c, target, "response-policy cname", str(target));
    }
  });
}

void checksigvalidity(checker &c, const cfg_obj_t *obj) {
  const cfg_obj_t *validity = field(obj, "validity");
  if (validity == nullptr || !cfg_obj_isuint32(validity)) return;
  uint32_t days = cfg_obj_asuint32(validity);
  // The bounds also keep days * 24 below far from overflowing.
  if (days < 1 || days > 3660) {
    fault(c, validity, "sig-validity-interval: %u days is out of range (1..3660)", days);
    return;
  }
  const cfg_obj_t *resign = field(obj, "re-sign");
  if (resign == nullptr || !cfg_obj_isuint32(resign)) return;
  uint32_t r = cfg_obj_asuint32(resign);
  // The re-signing interval is in days above a week of validity, else in hours.
  bool indays = days > 7;
  // Brings the limit into the unit of the re-signing interval. With 30 days of validity it is 30,
  // so 29 days pass and 30 do not. With 7 days it is 7 * 24 = 168 hours, so 167 passes.
  uint32_t limit = indays ? days : days * 24;
  if (r < 1 || r >= limit)
    fault(c, resign,
          "sig-validity-interval: re-signing interval %u %s must be at least 1 and less than "
          "the validity of %u days",
          r, indays ? "days" : "hours", days);
}

void checknamelist(checker &c, const cfg_obj_t *list, const char *what) {
  eachelt(list, [&](const cfg_obj_t *n) {
    if (str(n) != nullptr) checkname(c, n, what, str(n));
  });
}

void checkportranges(checker &c, const cfg_obj_t *list) {
  eachelt(list, [&](const cfg_obj_t *p) {
    // An entry is a single port or a pair of bounds. Zero is accepted in both forms here, unlike
    // in checkport.
    if (cfg_obj_isuint32(p)) {
      if (cfg_obj_asuint32(p) > 65535) fault(c, p, "port '%u' out of range", cfg_obj_asuint32(p));
      return;
    }
    const cfg_obj_t *lo = field(p, "loport"), *hi = field(p, "hiport");
    if (lo == nullptr || hi == nullptr || !cfg_obj_isuint32(lo) || !cfg_obj_isuint32(hi)) return;
    uint32_t l = cfg_obj_asuint32(lo), h = cfg_obj_asuint32(hi);
    // Equal bounds are a range of one port. Only one message is given for a pair, with the size of
    // the numbers tested before their order.
    if (l > 65535 || h > 65535) fault(c, p, "port range %u..%u out of range", l, h);
    else if (l > h) fault(c, p, "port range %u..%u is empty", l, h);
  });
}

bool isdirectory(const char *path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts. A path that cannot be examined
  // gives false, and a relative path is looked up from the working directory of the process that
  // runs the check.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs the same tests on the global options, a view's options and a zone's options, since the
// three share most clauses. A clause that the map lacks is found as null and passes. keys is the
// set the map's lists may refer to: all the keys for the global options, the view's set for views
// and zones.
void checkoptmap(checker &c, const cfg_obj_t *map, level lvl, const keyset *keys) {
  if (map == nullptr) return;
  const cfg_obj_t *obj;

  // Ports to listen on and the session key name are read at the global level alone.
  if (lvl == level_global) {
    obj = get(map, "port");
    // 65535 itself is refused, which matches the limit of 65534 passed for the listen-on ports
    // below.
    if (obj != nullptr && cfg_obj_isuint32(obj) &&
        (cfg_obj_asuint32(obj) == 0 || cfg_obj_asuint32(obj) >= 65535))
      fault(c, obj, "port '%u' out of range (1..65534)", cfg_obj_asuint32(obj));
    for (const char *lo : {"listen-on", "listen-on-v6"}) {
      eachelt(get(map, lo), [&](const cfg_obj_t *entry) {
        checkport(c, field(entry, "port"), 65534);
        checkaml(c, field(entry, "acl"), keys, lo);
      });
    }
    for (const char *pr : {"use-v4-udp-ports", "avoid-v4-udp-ports", "use-v6-udp-ports",
                           "avoid-v6-udp-ports"})
      checkportranges(c, get(map, pr));
    obj = get(map, "session-keyname");
    if (str(obj) != nullptr) checkname(c, obj, "session-keyname", str(obj));
  }

  for (const char *const *o = minute_options; *o != nullptr; o++) {
    obj = get(map, *o);
    // Zero is within range for these options.
    if (obj != nullptr && cfg_obj_isuint32(obj) && cfg_obj_asuint32(obj) > max_minutes)
      fault(c, obj, "'%s %u' is out of range (0..%u minutes)", *o, cfg_obj_asuint32(obj),
            max_minutes);
  }

  // Each option's own name is passed along so that an unknown key is reported with the option that
  // uses it.
  for (const char *const *o = acl_options; *o != nullptr; o++) checkaml(c, get(map, *o), keys, *o);
  obj = get(map, "deny-answer-addresses");
  if (obj != nullptr) {
    checkaml(c, field(obj, "acl"), keys, "deny-answer-addresses");
    checknamelist(c, field(obj, "except-from"), "deny-answer-addresses except-from");
  }
  obj = get(map, "deny-answer-aliases");
  if (obj != nullptr) {
    checknamelist(c, field(obj, "name"), "deny-answer-aliases");
    checknamelist(c, field(obj, "except-from"), "deny-answer-aliases except-from");
  }

  obj = get(map, "also-notify");
  // The number of addresses is ignored here: an empty also-notify list is no fault, whereas
  // checkzone treats an empty masters list as one.
  if (obj != nullptr) checkmasters(c, obj, keys, "also-notify");
  obj = get(map, "forwarders");
  if (obj != nullptr) checkport(c, field(obj, "port"), 65535);
  obj = get(map, "dual-stack-servers");
  if (obj != nullptr) {
    checkport(c, field(obj, "port"), 65535);
    eachelt(field(obj, "addresses"), [&](const cfg_obj_t *a) {
      // Plain addresses are not tuples and need no check. Entries that give a server by name are
      // tuples with a name and perhaps a port.
      if (!cfg_obj_istuple(a)) return;
      const char *n = str(field(a, "name"));
      if (n != nullptr) checkname(c, a, "dual-stack-servers", n);
      checkport(c, field(a, "port"), 65535);
    });
  }

  checkratelimit(c, get(map, "rate-limit"), keys);
  checkdns64(c, get(map, "dns64"), keys);
  checkresponsepolicy_words(c, get(map, "response-policy"));

  checknamelist(c, get(map, "disable-empty-zone"), "disable-empty-zone");
  for (const char *n : {"empty-server", "empty-contact", "dns64-server", "dns64-contact"}) {
    obj = get(map, n);
    if (str(obj) != nullptr) checkname(c, obj, n, str(obj));
  }

  obj = get(map, "filter-aaaa-on-v4");
  // The value is a boolean or the one word break-dnssec. The boolean test comes first because such
  // a value has no string to compare.
  if (obj != nullptr && !cfg_obj_isboolean(obj) &&
      (str(obj) == nullptr || strcasecmp(str(obj), "break-dnssec") != 0))
    fault(c, obj, "filter-aaaa-on-v4: '%s' is not yes, no or break-dnssec",
          str(obj) != nullptr ? str(obj) : "?");

  // A wrong word draws only a warning, so it does not make the check fail.
  obj = get(map, "preferred-glue");
  if (str(obj) != nullptr && strcasecmp(str(obj), "a") != 0 && strcasecmp(str(obj), "aaaa") != 0 &&
      strcasecmp(str(obj), "none") != 0)
    warn(c, obj, "preferred-glue '%s' is neither A nor AAAA and is ignored", str(obj));

  obj = get(map, "sig-validity-interval");
  if (obj != nullptr) checksigvalidity(c, obj);
  obj = get(map, "max-journal-size");
  // The limit is 2147483647, the largest signed 32-bit number. A value given as a word is not a
  // 64-bit number and passes.
  if (obj != nullptr && cfg_obj_isuint64(obj) && cfg_obj_asuint64(obj) > 0x7fffffffULL)
    fault(c, obj, "'max-journal-size %llu' is too large", (unsigned long long)cfg_obj_asuint64(obj));
  obj = get(map, "managed-keys-directory");
  if (str(obj) != nullptr && !isdirectory(str(obj)))
    fault(c, obj, "managed-keys-directory '%s' is not a directory", str(obj));
  // Cache sizes are kept in 32 bits.
  for (const char *n : {"max-cache-size", "max-acache-size"}) {
    // 4294967295 is the last size accepted. As with the journal size, a value given as a word is
    // left alone.
    obj = get(map, n);
    if (obj != nullptr && cfg_obj_isuint64(obj) && cfg_obj_asuint64(obj) > 0xffffffffULL)
      fault(c, obj, "'%s %llu' is too large", n, (unsigned long long)cfg_obj_asuint64(obj));
  }
  obj = get(map, "sig-signing-type");
  if (obj != nullptr && cfg_obj_isuint32(obj) &&
      (cfg_obj_asuint32(obj) < 0xff00 || cfg_obj_asuint32(obj) > 0xffff))
    fault(c, obj, "sig-signing-type: %u out of range [%u..%u]", cfg_obj_asuint32(obj), 0xff00u,
          0xffffu);

  eachelt(get(map, "dnssec-lookaside"), [&](const cfg_obj_t *dl) {
    const char *domain = str(field(dl, "domain"));
    const cfg_obj_t *ta = field(dl, "trust-anchor");
    if (domain == nullptr) return;
    // Without a trust anchor the domain field can only be one of the two words, so it is not
    // checked as a name.
    if (ta == nullptr) {
      if (strcasecmp(domain, "no") != 0 && strcasecmp(domain, "auto") != 0)
        fault(c, dl, "dnssec-lookaside '%s' needs a 'trust-anchor' (or is 'auto' or 'no')", domain);
      return;
    }
    checkname(c, dl, "dnssec-lookaside domain", domain);
    if (str(ta) != nullptr) checkname(c, ta, "dnssec-lookaside trust-anchor", str(ta));
  });
  eachelt(get(map, "dnssec-must-be-secure"), [&](const cfg_obj_t *mbs) {
    const char *n = str(field(mbs, "name"));
    if (n != nullptr) checkname(c, mbs, "dnssec-must-be-secure", n);
  });
  eachelt(get(map, "disable-algorithms"), [&](const cfg_obj_t *da) {
    const char *n = str(field(da, "name"));
    if (n != nullptr) checkname(c, da, "disable-algorithms", n);
    eachelt(field(da, "algorithms"), [&](const cfg_obj_t *a) {
      const char *t = str(a);
      if (t == nullptr) return;
      dns_secalg_t alg;
      umo_textregion_t r;
      r.base = const_cast<char *>(t);
      r.length = unsigned(strlen(t));
      uint8_t num;
      // An algorithm may be given by mnemonic or by number. The number is parsed into 8 bits, and
      // the fault is raised only when both readings fail.
      if (dns_secalg_fromtext(&alg, &r) != UMO_R_SUCCESS &&
          umo_parse_uint8(&num, t, 10) != UMO_R_SUCCESS)
        fault(c, a, "invalid algorithm '%s'", t);
    });
  });
  obj = get(map, "root-delegation-only");
  // The option's value is itself the list of excluded names. When it was given without a list, the
  // walk finds nothing to do.
  if (obj != nullptr) checknamelist(c, obj, "root-delegation-only exclude");
  eachelt(get(map, "rrset-order"), [&](const cfg_obj_t *ro) {
    const char *cls = str(field(ro, "class")), *type = str(field(ro, "type")),
               *name = str(field(ro, "name"));
    // These receive the parsed values, but only the success of the parse matters.
    dns_rdataclass_t rc;
    dns_rdatatype_t rt;
    if (cls != nullptr && dns_rdataclass_fromstring(&rc, cls) != UMO_R_SUCCESS)
      fault(c, ro, "rrset-order: unknown class '%s'", cls);
    if (type != nullptr && dns_rdatatype_fromstring(&rt, type) != UMO_R_SUCCESS)
      fault(c, ro, "rrset-order: unknown type '%s'", type);
    // A lone "*" is accepted as it stands. For "*.example.com" only "example.com" is checked as a
    // name.
    if (name != nullptr && strcmp(name, "*") != 0) {
      // "*.suffix" names a suffix; the rest must be a name.
      const char *n = strncmp(name, "*.", 2) == 0 ? name + 2 : name;
      checkname(c, ro, "rrset-order name", n);
    }
  });
  (void)lvl;
}

// --- Zones -----------------------------------------------------------------------------------

enum : unsigned int {
  // Each type is one bit, so a row of zoneoptions can allow several types in one mask, while a
  // zone has exactly one bit set. Zero is left free to mean an unknown type.
  Z_MASTER = 0x1,
  Z_SLAVE = 0x2,
  Z_STUB = 0x4,
  Z_STATICSTUB = 0x8,
  Z_HINT = 0x10,
  Z_FORWARD = 0x20,
  Z_DELEGATION = 0x40,
  Z_REDIRECT = 0x80,
};

// Links the word in a zone's type option, compared without case, to its bit.
struct zonetypename {
  const char *name;
  unsigned int type;
} const zonetypes[] = {
    {"master", Z_MASTER},     {"slave", Z_SLAVE},  {"stub", Z_STUB},
    {"static-stub", Z_STATICSTUB}, {"hint", Z_HINT}, {"forward", Z_FORWARD},
    {"delegation-only", Z_DELEGATION}, {"redirect", Z_REDIRECT},
};

// Where each zone option means something; elsewhere it is refused.
struct zoneoption {
  const char *name;
  // The mask of zone types that accept the option. An option with no row is not refused by the
  // table in any zone, so a new option needs a row if it is to be restricted.
  unsigned int types;
} const zoneoptions[] = {
    {"allow-notify", Z_SLAVE},
    {"allow-query", Z_MASTER | Z_SLAVE | Z_STUB | Z_STATICSTUB | Z_REDIRECT},
    {"allow-query-on", Z_MASTER | Z_SLAVE | Z_STUB | Z_STATICSTUB | Z_REDIRECT},
    {"allow-transfer", Z_MASTER | Z_SLAVE},
    {"allow-update", Z_MASTER},
    {"allow-update-forwarding", Z_SLAVE},
    {"also-notify", Z_MASTER | Z_SLAVE},
    {"alt-transfer-source", Z_SLAVE | Z_STUB},
    {"alt-transfer-source-v6", Z_SLAVE | Z_STUB},
    {"auto-dnssec", Z_MASTER | Z_SLAVE},
    {"check-dup-records", Z_MASTER},
    {"check-integrity", Z_MASTER},
    {"check-mx", Z_MASTER},
    {"check-mx-cname", Z_MASTER},
    {"check-names", Z_MASTER | Z_SLAVE},
    {"check-sibling", Z_MASTER},
    {"check-spf", Z_MASTER},
    {"check-srv-cname", Z_MASTER},
    {"check-wildcard", Z_MASTER},
    {"database", Z_MASTER | Z_SLAVE | Z_STUB | Z_REDIRECT},
    {"delegation-only", Z_HINT | Z_STUB | Z_SLAVE | Z_FORWARD},
    {"dialup", Z_MASTER | Z_SLAVE | Z_STUB},
    {"dnssec-dnskey-kskonly", Z_MASTER | Z_SLAVE},
    {"dnssec-loadkeys-interval", Z_MASTER | Z_SLAVE},
    {"dnssec-secure-to-insecure", Z_MASTER},
    {"dnssec-update-mode", Z_MASTER | Z_SLAVE},
    {"file", Z_MASTER | Z_SLAVE | Z_STUB | Z_HINT | Z_REDIRECT},
    {"forward", Z_MASTER | Z_SLAVE | Z_STUB | Z_STATICSTUB | Z_FORWARD},
    {"forwarders", Z_MASTER | Z_SLAVE | Z_STUB | Z_STATICSTUB | Z_FORWARD},
    {"inline-signing", Z_MASTER | Z_SLAVE},
    {"ixfr-from-differences", Z_MASTER | Z_SLAVE},
    {"journal", Z_MASTER | Z_SLAVE},
    {"key-directory", Z_MASTER | Z_SLAVE},
    {"maintain-ixfr-base", Z_MASTER | Z_SLAVE},
    {"masterfile-format", Z_MASTER | Z_SLAVE | Z_STUB | Z_REDIRECT},
    {"masters", Z_SLAVE | Z_STUB | Z_REDIRECT},
    {"max-journal-size", Z_MASTER | Z_SLAVE | Z_REDIRECT},
    {"max-refresh-time", Z_SLAVE | Z_STUB},
    {"max-retry-time", Z_SLAVE | Z_STUB},
    {"max-transfer-idle-in", Z_SLAVE | Z_STUB},
    {"max-transfer-idle-out", Z_MASTER | Z_SLAVE},
    {"max-transfer-time-in", Z_SLAVE | Z_STUB},
    {"max-transfer-time-out", Z_MASTER | Z_SLAVE},
    {"min-refresh-time", Z_SLAVE | Z_STUB},
    {"min-retry-time", Z_SLAVE | Z_STUB},
    {"multi-master", Z_SLAVE | Z_STUB},
    {"notify", Z_MASTER | Z_SLAVE},
    {"notify-delay", Z_MASTER | Z_SLAVE},
    {"notify-source", Z_MASTER | Z_SLAVE},
    {"notify-source-v6", Z_MASTER | Z_SLAVE},
    {"notify-to-soa", Z_MASTER | Z_SLAVE},
    {"nsec3-test-zone", Z_MASTER | Z_SLAVE},
    {"request-ixfr", Z_SLAVE},
    {"serial-update-method", Z_MASTER},
    {"server-addresses", Z_STATICSTUB},
    {"server-names", Z_STATICSTUB},
    {"sig-signing-nodes", Z_MASTER | Z_SLAVE},
    {"sig-signing-signatures", Z_MASTER | Z_SLAVE},
    {"sig-signing-type", Z_MASTER | Z_SLAVE},
    {"sig-validity-interval", Z_MASTER | Z_SLAVE},
    {"transfer-source", Z_SLAVE | Z_STUB | Z_REDIRECT},
    {"transfer-source-v6", Z_SLAVE | Z_STUB | Z_REDIRECT},
    {"try-tcp-refresh", Z_SLAVE},
    {"update-check-ksk", Z_MASTER | Z_SLAVE},
    {"update-policy", Z_MASTER},
    {"use-alt-transfer-source", Z_SLAVE | Z_STUB},
    {"zero-no-soa-ttl", Z_MASTER | Z_SLAVE},
    {"zone-statistics", Z_MASTER | Z_SLAVE | Z_STUB | Z_STATICSTUB | Z_REDIRECT},
};

// One view as the server builds it.
struct viewscope {
  // "_default" when the configuration has no view statements, which is also the name a plume
  // statement would have to use then.
  std::string name;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  // Null also tells checkview that there are no keys, trust anchors or dlz statements of the
  // view's own to check.
  const cfg_obj_t *voptions = nullptr;  // the view's option map; NULL for the default view
  // The same map as voptions for a view statement, but the whole configuration for the default
  // view, whose zones stand at the top level.
  const cfg_obj_t *vmap = nullptr;      // where its zones, keys and servers are
  keyset keys;                          // global keys and the view's own
  // Zones of the view by compare form of their names: the statement and type.
  std::map<std::string, std::pair<const cfg_obj_t *, unsigned int>> zones;
  // Kept apart from zones, so a forward zone may have the name of a master zone in the same view
  // without being a duplicate.
  std::map<std::string, const cfg_obj_t *> hints, forwards, delegations;
  // A view has room for one redirect zone, whatever its name, so a single pointer is enough.
  const cfg_obj_t *redirect = nullptr;
  bool uses_local_policy = false;
};


void checkupdatepolicy(checker &c, viewscope &v, const char *zname, const cfg_obj_t *policy) {
  // The option is either the word "local" or a list of rules. For any other word the walk below
  // does nothing, because the value is not a list.
  if (str(policy) != nullptr && strcmp(str(policy), "local") == 0) {
    v.uses_local_policy = true;
    // getin returns a void value as an object, so "none" can be told from an option that is
    // absent. An absent session-keyfile gives null and is no fault.
    const cfg_obj_t *keyfile = getin({v.voptions, c.options}, "session-keyfile");
    if (keyfile != nullptr && cfg_obj_isvoid(keyfile))
      fault(c, policy,
            "zone '%s': 'update-policy local' needs the session key, which "
            "'session-keyfile none' turns off",
            zname);
    // Checked from here, so the algorithm is tested when a zone relies on the session key. Several
    // such zones reach the same element, and the message is still logged once.
    const cfg_obj_t *alg = getin({c.options}, "session-keyalg");
    if (str(alg) != nullptr) checkalgorithm(c, alg, "session-keyalg", str(alg));
    return;
  }
  eachelt(policy, [&](const cfg_obj_t *rule) {
    const cfg_obj_t *idobj = field(rule, "identity");
    const char *identity = str(idobj);
    const char *matchtype = str(field(rule, "matchtype"));
    if (identity == nullptr || matchtype == nullptr) return;
    dns_fixedname_t fn;
    if (parsename(identity, &fn, nullptr) != UMO_R_SUCCESS)
      fault(c, idobj, "'%s' is not a valid name", identity);
    // Only a warning, and the comparison with "local:" minds case.
    if (strcasecmp(matchtype, "external") == 0 && strncmp(identity, "local:", 6) != 0)
      warn(c, idobj, "update-policy external: identity '%s' is not of the form local:<path>",
           identity);
    // A zonesub rule applies to the zone as a whole, so its name field is not looked at.
    if (strcasecmp(matchtype, "zonesub") != 0) {
      const char *name = str(field(rule, "name"));
      if (name != nullptr) {
        dns_fixedname_t nfn;
        dns_name_t *n = nullptr;
        if (parsename(name, &nfn, &n) != UMO_R_SUCCESS)
          fault(c, idobj, "'%s' is not a valid name", name);
        else if (strcasecmp(matchtype, "wildcard") == 0 && !dns_name_iswildcard(n))
          warn(c, idobj, "update-policy: '%s' is not a wildcard name", name);
      }
    }
    // Types are reported at the rule's identity, so two rules on one line that share a bad type
    // give a single message.
    eachelt(field(rule, "types"), [&](const cfg_obj_t *t) {
      const char *text = str(t);
      dns_rdatatype_t type;
      if (text != nullptr && dns_rdatatype_fromstring(&type, text) != UMO_R_SUCCESS)
        fault(c, idobj, "'%s' is not a valid type", text);
    });
  });
}

// Checks one zone statement and enters it in the view. A missing or unknown type ends the work
// early, since the option table, the duplicate tables and the required options all depend on it.
// Most other faults are reported and the check moves on.
void checkzone(checker &c, viewscope &v, const cfg_obj_t *zstmt) {
  const char *zname = str(field(zstmt, "name"));
  const cfg_obj_t *zopts = field(zstmt, "options");
  if (zname == nullptr || zopts == nullptr) return;
  dns_fixedname_t zfn;
  dns_name_t *origin = nullptr;
  umo_result_t result = parsename(zname, &zfn, &origin);
  if (result != UMO_R_SUCCESS) {
    fault(c, zstmt, "zone '%s': invalid name: %s", zname, umo_result_totext(result));
    // A null origin switches off the later tests that need a parsed name. It also makes the
    // duplicate key the raw text, because canon gives "" for a bad name and two different bad
    // names would then collide.
    origin = nullptr;
  }
  const char *cls = str(field(zstmt, "class"));
  // A zone without a class takes that of its view. When one is given it must agree, as the view's
  // tables hold a single class.
  if (cls != nullptr) {
    dns_rdataclass_t rc;
    if (dns_rdataclass_fromstring(&rc, cls) != UMO_R_SUCCESS)
      fault(c, zstmt, "unknown class '%s'", cls);
    else if (rc != v.rdclass)
      fault(c, zstmt, "zone '%s': wrong class for view '%s'", zname,
            v.voptions != nullptr ? v.name.c_str() : "<default view>");
  }
  const cfg_obj_t *typeobj = get(zopts, "type");
  const char *typetext = str(typeobj);
  if (typetext == nullptr) {
    fault(c, zstmt, "zone '%s' 'type' not specified", zname);
    return;
  }
  unsigned int ztype = 0;
  for (const zonetypename &t : zonetypes)
    if (strcasecmp(t.name, typetext) == 0) ztype = t.type;
  if (ztype == 0) {
    fault(c, typeobj, "zone '%s': unknown type '%s'", zname, typetext);
    return;
  }

  // Walks the table rather than the zone's options, so each misplaced option is reported at its
  // own place in the file.
  for (const zoneoption &o : zoneoptions) {
    const cfg_obj_t *obj = get(zopts, o.name);
    if (obj != nullptr && (o.types & ztype) == 0)
      fault(c, obj, "option '%s' is not allowed in '%s' zone '%s'", o.name, typetext, zname);
  }

  // Duplicates: the zone table holds master, slave, stub and static-stub zones;
  // hint, forward and delegation-only zones each have their own place.
  std::string key = origin != nullptr ? canon(zname) : std::string(zname);
  // The first statement keeps its entry, so later duplicates all point back to it. The tables hold
  // statements only; the zone table below also keeps the type.
  auto dup = [&](std::map<std::string, const cfg_obj_t *> &table) {
    auto it = table.find(key);
    if (it != table.end())
      fault(c, zstmt, "zone '%s': already exists previous definition: %s", zname,
            where(it->second).c_str());
    else table[key] = zstmt;
  };
  if ((ztype & (Z_MASTER | Z_SLAVE | Z_STUB | Z_STATICSTUB)) != 0) {
    // The type is stored with the statement because checkview later accepts only master and slave
    // zones as response-policy zones.
    auto it = v.zones.find(key);
    if (it != v.zones.end())
      fault(c, zstmt, "zone '%s': already exists previous definition: %s", zname,
            where(it->second.first).c_str());
    else v.zones[key] = {zstmt, ztype};
  } else if (ztype == Z_HINT) {
    dup(v.hints);
  } else if (ztype == Z_FORWARD) {
    dup(v.forwards);
  } else if (ztype == Z_DELEGATION) {
    dup(v.delegations);
  } else if (ztype == Z_REDIRECT) {
    if (v.redirect != nullptr)
      fault(c, zstmt, "redirect zone already exists previous definition: %s",
            where(v.redirect).c_str());
    else v.redirect = zstmt;
  }

  const cfg_obj_t *file = get(zopts, "file");
  const cfg_obj_t *database = get(zopts, "database");
  const cfg_obj_t *masters = get(zopts, "masters");
  switch (ztype) {
    // A database can supply the data in place of a file.
    case Z_MASTER:
      if (file == nullptr && database == nullptr)
        fault(c, zstmt, "zone '%s': 'file' not specified", zname);
      break;
    case Z_HINT:
      if (file == nullptr) fault(c, zstmt, "zone '%s': 'file' not specified", zname);
      // The root name has exactly one label, so any other count means the hint zone is for
      // something else.
      if (origin != nullptr && dns_name_countlabels(origin) != 1)
        warn(c, zstmt, "hint zone '%s' is not the root zone and is ignored", zname);
      break;
    case Z_SLAVE:
    case Z_STUB:
      if (masters == nullptr) fault(c, zstmt, "zone '%s': missing 'masters' entry", zname);
      break;
    case Z_REDIRECT:
      if (file == nullptr && masters == nullptr)
        fault(c, zstmt, "zone '%s': a redirect zone needs 'file' or 'masters'", zname);
      break;
    case Z_STATICSTUB: {
      // Counts entries, including names that do not parse, so a list with one bad name does not
      // also get the message that no server is configured.
      unsigned int ns = 0;
      eachelt(get(zopts, "server-addresses"), [&](const cfg_obj_t *) { ns++; });
      const cfg_obj_t *names = get(zopts, "server-names");
      eachelt(names, [&](const cfg_obj_t *n) {
        ns++;
        const char *t = str(n);
        dns_fixedname_t sfn;
        dns_name_t *sn = nullptr;
        if (t == nullptr) return;
        if (parsename(t, &sfn, &sn) != UMO_R_SUCCESS)
          fault(c, names, "server-name '%s' is not a valid name", t);
        else if (origin != nullptr && dns_name_issubdomain(sn, origin))
          fault(c, names, "server-name '%s' must not be a subdomain of zone name '%s'", t, zname);
      });
      if (ns == 0)
        fault(c, zstmt, "No NS record is configured for a static-stub zone '%s'", zname);
      break;
    }
    default:
      break;
  }
  // In the other types the masters option was already refused by the table, so its contents are
  // not examined.
  if (masters != nullptr && (ztype & (Z_SLAVE | Z_STUB | Z_REDIRECT)) != 0) {
    // The count must be taken before checkmasters runs. In the condition below the call comes
    // first, so c.faults is read again only after the walk has added to it.
    unsigned int before = c.faults;
    // An empty expansion is worth a message of its own only when nothing in
    // the list was faulty already.
    if (checkmasters(c, masters, &v.keys, "masters") == 0 && c.faults == before)
      fault(c, masters, "zone '%s': empty 'masters' entry", zname);
  }

  const cfg_obj_t *policy = get(zopts, "update-policy");
  // In a zone of another type the option was refused above and its rules are not read.
  if (policy != nullptr && ztype == Z_MASTER) {
    checkupdatepolicy(c, v, zname, policy);
    const cfg_obj_t *au = get(zopts, "allow-update");
    if (au != nullptr)
      warn(c, au, "zone '%s': 'allow-update' is ignored when 'update-policy' is present", zname);
  }

  const cfg_obj_t *inl = get(zopts, "inline-signing");
  // Signing counts as on only for a boolean that is true; an absent option means off.
  bool isinline = inl != nullptr && cfg_obj_isboolean(inl) && cfg_obj_asboolean(inl);
  const cfg_obj_t *autod = get(zopts, "auto-dnssec");
  if ((ztype & (Z_MASTER | Z_SLAVE)) != 0 && autod != nullptr && str(autod) != nullptr &&
      strcasecmp(str(autod), "off") != 0) {
    // update-policy is looked for in the zone alone, whereas allow-update may come from the zone,
    // the view or the global options. A slave zone is never dynamic in this sense, so auto-dnssec
    // there needs inline-signing.
    bool dynamic = ztype == Z_MASTER &&
                   (policy != nullptr || getin({zopts, v.voptions, c.options}, "allow-update") != nullptr);
    if (!dynamic && !isinline)
      fault(c, autod,
            "zone '%s': 'auto-dnssec %s;' requires dynamic DNS or inline-signing to be "
            "configured for the zone",
            zname, str(autod));
  }
  if ((autod != nullptr && str(autod) != nullptr && strcasecmp(str(autod), "off") != 0) ||
      isinline) {
    // The directory matters only when the server handles signing keys for the zone, so a missing
    // one is not reported for other zones. The innermost setting is the one tested.
    const cfg_obj_t *kd = getin({zopts, v.voptions, c.options}, "key-directory");
    if (str(kd) != nullptr && !isdirectory(str(kd)))
      fault(c, kd, "zone '%s': key-directory '%s' is not a directory", zname, str(kd));
  }

  // The zone's lists are checked with the keys of its view, which include the global ones.
  checkoptmap(c, zopts, level_zone, &v.keys);
}

// --- Servers ---------------------------------------------------------------------------------

void checkservers(checker &c, const cfg_obj_t *list, const keyset *keys) {
  // Local to one call, so two views may each describe the same server.
  std::map<std::string, const cfg_obj_t *> seen;
  eachelt(list, [&](const cfg_obj_t *srv) {
    const cfg_obj_t *nameobj = cfg_map_getname(srv);
    if (nameobj == nullptr || !cfg_obj_isnetprefix(nameobj)) return;
    umo_netaddr_t na;
    unsigned int len = 0;
    cfg_obj_asnetprefix(nameobj, &na, &len);
    char buf[UMO_NETADDR_FORMATSIZE + 8];
    umo_netaddr_format(&na, buf, UMO_NETADDR_FORMATSIZE);
    std::string text = std::string(buf) + "/" + std::to_string(len);
    auto it = seen.find(text);
    if (it != seen.end())
      fault(c, srv, "server '%s': already exists previous definition: %s", text.c_str(),
            where(it->second).c_str());
    else seen[text] = srv;
    const cfg_obj_t *k = get(srv, "keys");
    if (str(k) != nullptr) {
      std::string what = "server '" + text + "'";
      usekey(c, k, str(k), keys, what.c_str());
    }
  });
}

// --- Views -----------------------------------------------------------------------------------

// Values of one view that decide whether another view may share its cache.
struct cacheparams {
  // Built by cachesettings with a line for each setting, so two views agree when the texts are
  // equal.
  std::string text;  // the settings, in one comparable text
  // The first view that used the cache, kept for its name in the mismatch message.
  const cfg_obj_t *view;
};

// Writes each setting as the view would see it: its own value, else the global one, else a
// default. Because defaults are written out, a view with "max-cache-ttl 604800" matches one that
// does not set it.
std::string cachesettings(checker &c, const cfg_obj_t *voptions) {
  std::string s;
  auto num = [&](const char *name, uint64_t def) {
    const cfg_obj_t *o = getin({voptions, c.options}, name);
    uint64_t v = def;
    if (o != nullptr && cfg_obj_isuint32(o)) v = cfg_obj_asuint32(o);
    else if (o != nullptr && cfg_obj_isuint64(o)) v = cfg_obj_asuint64(o);
    else if (o != nullptr && str(o) != nullptr) v = 4294967295ULL;  // "unlimited"
    return v;
  };
  auto boolean = [&](const char *name, bool def) {
    const cfg_obj_t *o = getin({voptions, c.options}, name);
    if (o != nullptr && cfg_obj_isboolean(o)) return bool(cfg_obj_asboolean(o));
    // Booleans were dealt with above, so what remains is a word. "auto" and "yes" therefore give
    // the same setting.
    if (o != nullptr) return true;  // a word ("auto") means on
    return def;
  };
  std::string mode = "ignore";
  // The view is searched before the global options. Only an entry of type "response" settles the
  // matter, so a view that sets check-names for other types still takes the global mode.
  for (const cfg_obj_t *m : {voptions, c.options}) {
    bool found = false;
    eachelt(get(m, "check-names"), [&](const cfg_obj_t *cn) {
      const char *t = str(field(cn, "type"));
      if (!found && t != nullptr && strcasecmp(t, "response") == 0 && str(field(cn, "mode"))) {
        mode = str(field(cn, "mode"));
        found = true;
      }
    });
    if (found) break;
  }
  uint64_t ncache = num("max-ncache-ttl", 10800);
  // Values above 604800 are treated as 604800, so 700000 and 1000000 do not count as a mismatch.
  if (ncache > 604800) ncache = 604800;
  s += "check-names response " + mode + "\n";
  s += std::string("dnssec-accept-expired ") + (boolean("dnssec-accept-expired", false) ? "1" : "0") + "\n";
  s += std::string("dnssec-validation ") + (boolean("dnssec-validation", true) ? "1" : "0") + "\n";
  s += "max-cache-ttl " + std::to_string(num("max-cache-ttl", 604800)) + "\n";
  s += "max-ncache-ttl " + std::to_string(ncache) + "\n";
  s += std::string("zero-no-soa-ttl-cache ") + (boolean("zero-no-soa-ttl-cache", false) ? "1" : "0") + "\n";
  s += "cleaning-interval " + std::to_string(num("cleaning-interval", 0)) + "\n";
  s += "max-cache-size " + std::to_string(num("max-cache-size", 0)) + "\n";
  return s;
}

void checkdlz(checker &c, const cfg_obj_t *map) {
  // Serves both the maps of views and the top level of the configuration, where dlz statements can
  // stand as well.
  eachelt(get(map, "dlz"), [&](const cfg_obj_t *dlz) {
    const cfg_obj_t *opts = field(dlz, "options");
    const char *name = str(field(dlz, "name"));
    if (opts != nullptr && get(opts, "database") == nullptr)
      fault(c, dlz, "dlz '%s': missing 'database'", name != nullptr ? name : "");
  });
}

// The order matters. Keys are added first because servers, zones and options refer to them, and
// zones are read before the response-policy check, which searches the table that checkzone fills.
void checkview(checker &c, viewscope &v) {
  // Keys of the view itself (the global ones are checked once, at the top).
  if (v.voptions != nullptr) {
    // v.keys already holds the global keys, so this adds to the view's private copy and reports a
    // clash with either kind.
    addkeys(c, v.voptions, &v.keys);
    checktrustanchors(c, v.voptions, "trusted-keys", false);
    checktrustanchors(c, v.voptions, "managed-keys", true);
    checkdlz(c, v.voptions);
  }
  // Peers: the view's own server statements, else the global ones.
  const cfg_obj_t *servers = get(v.voptions, "server");
  // The two sets are not merged: a single server statement in the view hides the global ones.
  // Global statements are checked again with each view that lacks its own, because the keys in
  // sight can differ.
  if (servers == nullptr) servers = get(c.config, "server");
  checkservers(c, servers, &v.keys);

  eachelt(get(v.vmap, "zone"), [&](const cfg_obj_t *z) { checkzone(c, v, z); });
  // The default view is left out because its options are the global ones, which were checked
  // before the views.
  if (v.voptions != nullptr) checkoptmap(c, v.voptions, level_view, &v.keys);

  // Response-policy zones must be zones of this view (class IN only: other
  // classes ignore the option).
  const cfg_obj_t *rpz = getin({v.voptions, c.options}, "response-policy");
  if (rpz != nullptr && v.rdclass == dns_rdataclass_in) {
    std::set<std::string> seen;
    eachelt(field(rpz, "zone list"), [&](const cfg_obj_t *elt) {
      const cfg_obj_t *zn = field(elt, "zone name");
      const char *name = str(zn);
      if (name == nullptr) return;
      dns_fixedname_t fn;
      dns_name_t *n = nullptr;
      umo_result_t result = parsename(name, &fn, &n);
      if (result != UMO_R_SUCCESS) {
        fault(c, zn, "invalid response-policy zone name '%s': %s", name, umo_result_totext(result));
        return;
      }
      // A count of 1 means the root name.
      if (dns_name_countlabels(n) == 1) {
        fault(c, zn, "invalid response-policy zone name '%s': the root cannot be a policy zone",
              name);
        return;
      }
      std::string k = canon(name);
      // The compare form is used, so "rpz.example" and "RPZ.example." are the same zone. A
      // duplicate is not looked up again.
      if (!seen.insert(k).second) {
        fault(c, zn, "response-policy: duplicate zone '%s'", name);
        return;
      }
      auto it = v.zones.find(k);
      // The table also holds stub and static-stub zones, so finding the name is not enough.
      if (it == v.zones.end() || (it->second.second & (Z_MASTER | Z_SLAVE)) == 0)
        fault(c, zn, "response-policy zone '%s' is not a master or slave zone in view '%s'", name,
              v.name.c_str());
    });
  }
}

// --- Logging, control and statistics channels ------------------------------------------------

void checklogging(checker &c) {
  const cfg_obj_t *logging = get(c.config, "logging");
  if (logging == nullptr) return;
  // Filled completely before the categories are read, so a category may use a channel that is
  // defined further down. Channel names are compared exactly, with case.
  std::map<std::string, const cfg_obj_t *> channels;
  eachelt(get(logging, "channel"), [&](const cfg_obj_t *ch) {
    const char *name = str(cfg_map_getname(ch));
    if (name == nullptr) return;
    auto it = channels.find(name);
    if (it != channels.end())
      fault(c, ch, "channel '%s': already exists previous definition: %s", name,
            where(it->second).c_str());
    else channels[name] = ch;
    // Counts the kinds of destination given, so neither none nor two of them passes.
    unsigned int n = 0;
    for (const char *d : {"file", "syslog", "null", "stderr"})
      if (get(ch, d) != nullptr) n++;
    if (n != 1)
      fault(c, ch, "channel '%s': exactly one of file, syslog, null, and stderr must be present",
            name);
    const cfg_obj_t *sl = get(ch, "syslog");
    int facility;
    if (str(sl) != nullptr && umo_syslog_facilityfromstring(str(sl), &facility) != UMO_R_SUCCESS)
      fault(c, sl, "channel '%s': unknown syslog facility '%s'", name, str(sl));
    const cfg_obj_t *file = get(ch, "file");
    const char *path = str(field(file, "file"));
    // A path that is present but empty is a fault. A channel with no file leaves path null and is
    // skipped.
    if (path != nullptr && path[0] == '\0') fault(c, file, "channel '%s': empty file name", name);
  });
  eachelt(get(logging, "category"), [&](const cfg_obj_t *cat) {
    const char *catname = str(field(cat, "name"));
    eachelt(field(cat, "destinations"), [&](const cfg_obj_t *d) {
      const char *dest = str(d);
      if (dest == nullptr) return;
      static const char *const predefined[] = {"default_syslog", "default_debug",
                                               "default_stderr", "null", nullptr};
      for (const char *const *p = predefined; *p != nullptr; p++)
        if (strcmp(*p, dest) == 0) return;
      if (channels.find(dest) == channels.end())
        fault(c, d, "logging category '%s': undefined channel '%s'",
              catname != nullptr ? catname : "", dest);
    });
  });
}

// Command and statistics channels belong to no view, so their lists may use top-level keys only,
// not the keys of a view.
void checkcontrols(checker &c, const keyset &globalkeys) {
  bool anykey = get(c.config, "key") != nullptr;
  // Shared by the inet and unix forms; channel is the address or path that the message shows.
  auto keys = [&](const cfg_obj_t *entry, const char *channel) {
    eachelt(field(entry, "keys"), [&](const cfg_obj_t *k) {
      const char *name = str(k);
      if (name == nullptr) return;
      // Reported separately so that the message can say why: with no key statement at all, the
      // name in the list would not be what is used.
      if (!anykey) {
        fault(c, k,
              "command channel %s names key '%s' but no 'key' statement defines any key (the "
              "default control key would be used instead)",
              channel, name);
        return;
      }
      std::string k2 = canon(name);
      // An unparsable name has no compare form and is reported like an unknown one.
      if (k2.empty() || globalkeys.find(k2) == globalkeys.end())
        fault(c, k, "unknown key '%s' for command channel %s", name, channel);
    });
  };
  eachelt(get(c.config, "controls"), [&](const cfg_obj_t *ctl) {
    eachelt(get(ctl, "inet"), [&](const cfg_obj_t *inet) {
      const cfg_obj_t *addr = field(inet, "address");
      char buf[UMO_SOCKADDR_FORMATSIZE] = "?";
      if (addr != nullptr && cfg_obj_issockaddr(addr)) {
        // Port 0 listens on the default control port.
        umo_sockaddr_t sa = *cfg_obj_assockaddr(addr);
        if (umo_sockaddr_getport(&sa) == 0) umo_sockaddr_setport(&sa, 953);
        umo_sockaddr_format(&sa, buf, sizeof(buf));
      }
      checkaml(c, field(inet, "allow"), &globalkeys, "controls allow");
      keys(inet, buf);
    });
    eachelt(get(ctl, "unix"), [&](const cfg_obj_t *ux) {
      const char *path = str(field(ux, "path"));
      // Just an empty path is refused; whether the socket could be created is not tested.
      if (path != nullptr && path[0] == '\0') fault(c, ux, "command channel: empty unix path");
      keys(ux, path != nullptr ? path : "?");
    });
  });
  eachelt(get(c.config, "statistics-channels"), [&](const cfg_obj_t *sc) {
    eachelt(get(sc, "inet"), [&](const cfg_obj_t *inet) {
      checkaml(c, field(inet, "allow"), &globalkeys, "statistics-channels allow");
    });
  });
}

// --- Top-level named statements --------------------------------------------------------------

const cfg_obj_t *findacl(checker &c, const char *name) {
  const cfg_obj_t *found = nullptr;
  eachelt(get(c.config, "acl"), [&](const cfg_obj_t *acl) {
    const char *n = str(field(acl, "name"));
    // Gives the list inside the statement, not the statement, as that is what walkacl goes
    // through. The first definition counts.
    if (found == nullptr && n != nullptr && strcasecmp(n, name) == 0) found = field(acl, "value");
  });
  return found;
}

// Depth-first walk over the acl statements and the names they use: a name met
// again while its own list is still being walked closes a loop. Lists walked
// to the end are not walked again.
struct aclwalk {
  // Both sets hold lower-cased names. active has those on the way from the starting acl to the
  // current list, done those whose list was walked to its end.
  std::set<std::string> active, done;
};

// Handles elements like checkaml but also follows names into their definitions. For acl a { b; }
// and b { a; }, a is active while b is walked, so the a inside b is reported. Afterwards both are
// done, and the statement of b does not report the loop again.
void walkacl(checker &c, const cfg_obj_t *list, const keyset &keys, aclwalk *w) {
  auto one = [&](const cfg_obj_t *ce) {
    while (ce != nullptr && cfg_obj_istuple(ce) && cfg_tuple_get(ce, "negated") != nullptr)
      ce = cfg_tuple_get(ce, "negated");
    if (ce == nullptr || cfg_obj_isnetprefix(ce)) return;
    if (cfg_obj_islist(ce)) {
      walkacl(c, ce, keys, w);
      return;
    }
    const char *name = str(ce);
    if (name == nullptr) return;
    if (cfg_obj_istype(ce, &cfg_type_keyref)) {
      usekey(c, ce, name, &keys, "acl statement");
      return;
    }
    if (isbuiltinacl(name)) return;
    std::string n = name;
    for (char &ch : n) ch = char(tolower((unsigned char)ch));
    if (w->active.count(n) != 0) {
      fault(c, ce, "acl loop detected: %s", name);
      return;
    }
    // Each named list is walked once, however many lists use it. This bounds the work and keeps
    // its faults from being counted for every user.
    if (w->done.count(n) != 0) return;
    const cfg_obj_t *def = findacl(c, name);
    if (def == nullptr) {
      fault(c, ce, "undefined ACL '%s'", name);
      return;
    }
    // The name has to be active during the walk and not after it, or a second use beside the first
    // would look like a loop.
    w->active.insert(n);
    walkacl(c, def, keys, w);
    w->active.erase(n);
    w->done.insert(n);
  };
  if (cfg_obj_islist(list)) eachelt(list, one);
  else one(list);
}

void checkaclstatements(checker &c, umo_mem_t *mctx, const keyset &allkeys) {
  std::map<std::string, const cfg_obj_t *> seen;
  aclwalk w;
  cfg_aclconfctx_t *actx = nullptr;
  if (cfg_aclconfctx_create(mctx, &actx) != UMO_R_SUCCESS) return;
  eachelt(get(c.config, "acl"), [&](const cfg_obj_t *acl) {
    const cfg_obj_t *nameobj = field(acl, "name");
    const char *name = str(nameobj);
    if (name == nullptr) return;
    // Returns before the name is recorded, so the statement is neither walked nor built.
    if (isbuiltinacl(name)) {
      fault(c, nameobj, "attempt to redefine builtin acl '%s'", name);
      return;
    }
    std::string k = name;
    for (char &ch : k) ch = char(tolower((unsigned char)ch));
    auto it = seen.find(k);
    if (it != seen.end()) {
      fault(c, acl, "acl '%s' already exists previous definition: %s", name,
            where(it->second).c_str());
      return;
    }
    // Only the first definition gets this far, which is also the one that findacl returns.
    seen[k] = acl;
    const cfg_obj_t *value = field(acl, "value");
    if (value == nullptr) return;
    // Taken before the walk so that faults found in this list, repeats included, keep it from
    // being built.
    unsigned int before = c.faults;
    // A list already followed from an earlier acl is done and need not be walked again.
    if (w.done.count(k) == 0) {
      w.active.insert(k);
      walkacl(c, value, allkeys, &w);
      w.active.erase(k);
      w.done.insert(k);
    }
    // A list the walk found sound must also build, as the server builds it.
    if (c.faults == before) {
      dns_acl_t *dacl = nullptr;
      // The built list is only a trial and is given back at once. A failure marks the check as
      // failed directly, without a message from here.
      if (cfg_acl_fromconfig(value, c.config, c.lctx, actx, mctx, 0, &dacl) != UMO_R_SUCCESS)
        c.failed = true;
      else dns_acl_detach(&dacl);
    }
  });
  cfg_aclconfctx_detach(&actx);
}

void checkmastersstatements(checker &c, const keyset &allkeys) {
  std::map<std::string, const cfg_obj_t *> seen;
  eachelt(get(c.config, "masters"), [&](const cfg_obj_t *m) {
    const char *name = str(field(m, "name"));
    if (name == nullptr) return;
    std::string k = name;
    for (char &ch : k) ch = char(tolower((unsigned char)ch));
    auto it = seen.find(k);
    if (it != seen.end()) {
      fault(c, m, "masters '%s' already exists previous definition: %s", name,
            where(it->second).c_str());
      return;
    }
    seen[k] = m;
    // The path starts with the statement's own name, so masters m { m; } is caught at its first
    // element.
    std::vector<std::string> path{name};
    unsigned int count = 0;
    // Checked with the keys of all views, as any view may use the list. The count is not looked
    // at, so an empty statement passes here.
    checkiplist(c, m, &allkeys, "masters", &path, &count);
  });
}

// Every key defined anywhere (for lists that any view may use).
void collectkeys(const cfg_obj_t *map, keyset *keys) {
  // Gathers names without checking or reporting: addkeys does that in the scope where each key
  // belongs. The first definition of a name is kept.
  eachelt(get(map, "key"), [&](const cfg_obj_t *key) {
    std::string k = canon(str(cfg_map_getname(key)));
    if (!k.empty() && keys->find(k) == keys->end()) (*keys)[k] = key;
  });
}

}  // namespace

// Checks a key statement that stands alone. Only the log is set up, because checkkey looks nothing
// up elsewhere in a configuration.
umo_result_t tarn9_check_key(const cfg_obj_t *keyobj, umo_log_t *logctx) {
  REQUIRE(keyobj != nullptr);
  checker c;
  c.lctx = logctx;
  checkkey(c, keyobj);
  return c.failed ? UMO_R_FAILURE : UMO_R_SUCCESS;
}

// Runs the whole check in dependency order: names of acls and keys first, then the global options
// and the named statements, then each view with its zones. Statements that refer to views come
// after them. The result is a failure if any error was found; warnings do not affect it.
umo_result_t tarn9_check_tarndconf(const cfg_obj_t *config, umo_log_t *logctx, umo_mem_t *mctx) {
  REQUIRE(config != nullptr && mctx != nullptr);
  checker c;
  c.config = config;
  c.lctx = logctx;
  c.mctx = mctx;
  c.options = get(config, "options");
  c.acls = aclnames(config);

  keyset globalkeys, allkeys;
  // Checks the top-level keys and fills the set that each view will copy.
  addkeys(c, config, &globalkeys);
  collectkeys(config, &allkeys);
  eachelt(get(config, "view"), [&](const cfg_obj_t *v) { collectkeys(field(v, "options"), &allkeys); });

  // Global options are inherited by views, so a key defined in any view is accepted here. The sets
  // of the single views are used when their own options are checked.
  checkoptmap(c, c.options, level_global, &allkeys);
  checktrustanchors(c, config, "trusted-keys", false);
  checktrustanchors(c, config, "managed-keys", true);
  checkaclstatements(c, mctx, allkeys);
  checkmastersstatements(c, allkeys);
  checklogging(c);
  checkcontrols(c, globalkeys);

  const cfg_obj_t *views = get(config, "view");
  std::vector<viewscope> scopes;
  if (views != nullptr) {
    // Top-level zones are refused as a whole when there are views, and their contents are not
    // examined.
    eachelt(get(config, "zone"), [&](const cfg_obj_t *z) {
      fault(c, z, "when using 'view' statements, all zones must be in views");
    });
    std::map<std::string, const cfg_obj_t *> seen;
    // From the name of a cache to the first view that used it, with that view's settings.
    std::map<std::string, cacheparams> caches;
    eachelt(views, [&](const cfg_obj_t *vstmt) {
      const char *name = str(field(vstmt, "name"));
      if (name == nullptr) return;
      viewscope v;
      v.name = name;
      v.voptions = field(vstmt, "options");
      v.vmap = v.voptions;
      // A copy, so the keys of one view stay out of sight of the next.
      v.keys = globalkeys;
      const char *cls = str(field(vstmt, "class"));
      if (cls != nullptr && dns_rdataclass_fromstring(&v.rdclass, cls) != UMO_R_SUCCESS) {
        fault(c, vstmt, "unknown class '%s'", cls);
        // Goes on with class IN so that the rest of the view can still be checked.
        v.rdclass = dns_rdataclass_in;
      }
      // Views are told apart by name and class together, so one name may be used again in another
      // class.
      std::string k = std::string(name) + "/" + std::to_string(v.rdclass);
      auto it = seen.find(k);
      if (it != seen.end())
        fault(c, vstmt, "view '%s': already exists previous definition: %s", name,
              where(it->second).c_str());
      else seen[k] = vstmt;
      checkview(c, v);
      // Views that share a cache must agree on what the cache holds.
      const cfg_obj_t *ac = get(v.voptions, "attach-cache");
      // The view's setting comes before the global one. With neither, the cache goes by the name
      // of the view, so a view with "attach-cache b" shares with a view called b.
      if (ac == nullptr) ac = get(c.options, "attach-cache");
      std::string cachename = str(ac) != nullptr ? str(ac) : name;
      std::string settings = cachesettings(c, v.voptions);
      auto ci = caches.find(cachename);
      // The first view with a cache sets what the later ones are measured against, and they are
      // not compared with each other.
      if (ci == caches.end()) {
        caches[cachename] = {settings, vstmt};
      } else if (ci->second.text != settings) {
        fault(c, vstmt,
              "views '%s' and '%s' can't share the cache due to configuration parameter "
              "mismatch",
              str(field(ci->second.view, "name")), name);
      }
      // Kept for the plume statements below. v is not used after the move.
      scopes.push_back(std::move(v));
    });
  } else {
    // Without view statements one view holds it all: its zones are the top-level ones and it has
    // no options beyond the global ones.
    viewscope v;
    v.name = "_default";
    v.vmap = config;
    v.keys = globalkeys;
    checkview(c, v);
    scopes.push_back(std::move(v));
  }

  // Lightweight resolver statements name a view by name and class.
  eachelt(get(config, "plume"), [&](const cfg_obj_t *pl) {
    const cfg_obj_t *lo = get(pl, "listen-on");
    if (lo != nullptr) checkport(c, field(lo, "port"), 65535);
    const cfg_obj_t *view = get(pl, "view");
    const char *vname = str(field(view, "name"));
    // A statement that names no view has nothing to look up.
    if (vname == nullptr) return;
    dns_rdataclass_t rc = dns_rdataclass_in;
    const char *cls = str(field(view, "class"));
    if (cls != nullptr && dns_rdataclass_fromstring(&rc, cls) != UMO_R_SUCCESS) {
      fault(c, view, "unknown class '%s'", cls);
      return;
    }
    bool found = false;
    // Names must match exactly here, and the class too: a view "a" of another class does not
    // satisfy the statement.
    for (const viewscope &s : scopes)
      if (s.name == vname && s.rdclass == rc) found = true;
    if (!found) fault(c, view, "plume: view '%s' is not defined", vname);
  });
  checkdlz(c, config);

  return c.failed ? UMO_R_FAILURE : UMO_R_SUCCESS;
}
