// Root hints and the built-in root trust anchors. A hints file is read with the
// master-file loader as data that is not a zone; what is kept is only what a
// resolver may use from it (the root NS set and its targets' addresses), so a
// hints file can never plant other data in a view.
#include <dns/rootns.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/mem.h>
#include <umo/region.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

// Generated at build time (rootdata/rootdata-gen.cmake).
extern const char dns_rootns_hints_data[];
// The arrays are read as NUL-terminated text: they go into a std::string, a concatenation and a
// string stream without any separate length.
extern const char dns_rootns_keys_data[];

namespace {

// The records of one owner and type, merged across the loader's calls.
struct hintset {
  dns_fixedname_t owner;
  dns_rdatatype_t type = 0;
  dns_rdataclass_t rdclass = 0;
  dns_ttl_t ttl = 0;
  // Raw rdata bytes, one vector for each distinct record. store() builds its rdata over these
  // vectors, so the set must stay alive and unchanged during that call.
  std::vector<std::vector<unsigned char>> data;
};

struct collector {
  // Held by pointer so that a set keeps its address while the vector grows. Results of find() stay
  // usable, and the fixed name inside a set, which refers to its own storage, is never moved.
  std::vector<std::unique_ptr<hintset>> sets;

  // The result is borrowed from the collector. Null means that no record of this type was loaded
  // for this name.
  hintset *find(const dns_name_t *owner, dns_rdatatype_t type) {
    for (auto &s : sets)
      if (s->type == type && dns_name_equal(dns_fixedname_name(&s->owner), owner)) return s.get();
    return nullptr;
  }

  // Loader callback; arg is the collector passed through cb.add_private. Repeated calls for one
  // owner and type extend the existing set. Other record types are dropped but reported as
  // success, so their presence does not stop the load.
  static umo_result_t add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
    auto *c = static_cast<collector *>(arg);
    if (rds->type != dns_rdatatype_ns && rds->type != dns_rdatatype_a &&
        rds->type != dns_rdatatype_aaaa)
      return UMO_R_SUCCESS;
    hintset *s = c->find(owner, rds->type);
    if (s == nullptr) {
      c->sets.emplace_back(new hintset);
      s = c->sets.back().get();
      dns_name_copy(owner, dns_fixedname_init(&s->owner));
      s->type = rds->type;
      s->rdclass = rds->rdclass;
      s->ttl = rds->ttl;
    } else if (rds->ttl < s->ttl) {
      // One set has one TTL, so the lowest wins: 3600 followed by 600 leaves 600 for the whole
      // set.
      s->ttl = rds->ttl;
    }
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rd);
      std::vector<unsigned char> d(rd.data, rd.data + rd.length);
      bool dup = false;
      // Duplicates are judged byte by byte, so two NS targets that differ only in letter case are
      // both kept.
      for (auto &e : s->data) dup = dup || e == d;
      if (!dup) s->data.push_back(std::move(d));
    }
    return UMO_R_SUCCESS;
  }
};

umo_result_t store(dns_db_t *db, dns_dbversion_t *ver, hintset *s) {
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.type = s->type;
  list.rdclass = s->rdclass;
  list.ttl = s->ttl;
  // Sized once before linking: the list stores pointers to these elements, and growing the vector
  // would leave them dangling.
  std::vector<dns_rdata_t> rdatas(s->data.size());
  for (size_t i = 0; i < s->data.size(); i++) {
    dns_rdata_init(&rdatas[i]);
    umo_region_t r = {s->data[i].data(), static_cast<unsigned int>(s->data[i].size())};
    dns_rdata_fromregion(&rdatas[i], s->rdclass, s->type, &r);
    UMO_LIST_APPEND(list.rdata, &rdatas[i], link);
  }
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  dns_rdatalist_tordataset(&list, &rds);
  dns_dbnode_t *node = nullptr;
  umo_result_t result = dns_db_findnode(db, dns_fixedname_name(&s->owner), true, &node);
  if (result == UMO_R_SUCCESS) {
    result = dns_db_addrdataset(db, node, ver, 0, &rds, 0, nullptr);
    // Adding what the version already holds is no failure. It can happen when two NS targets
    // differ only in case: both find the same address set, which is then stored twice.
    if (result == DNS_R_UNCHANGED) result = UMO_R_SUCCESS;
    dns_db_detachnode(db, &node);
  }
  // The rdataset refers to the list and rdatas on this stack frame, so it is released before they
  // go out of scope.
  dns_rdataset_disassociate(&rds);
  return result;
}

}  // namespace

// Loading and filtering finish before a database is created, so a file that does not parse leaves
// nothing to undo. On success the caller gets the database through dbp; on failure *dbp stays
// null.
umo_result_t dns_rootns_create(umo_mem_t *mctx, dns_rdataclass_t rdclass, const char *filename,
                               dns_db_t **dbp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  // The built-in hints serve class IN only; another class needs its own file.
  if (filename == nullptr && rdclass != dns_rdataclass_in) return UMO_R_NOTFOUND;

  collector col;
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = collector::add;
  cb.add_private = &col;
  umo_result_t result;
  if (filename != nullptr) {
    result = dns_master_loadfile(filename, dns_rootname, dns_rootname, rdclass, DNS_MASTER_HINT,
                                 &cb, mctx);
  } else {
    std::string text(dns_rootns_hints_data);
    umo_buffer_t b;
    umo_buffer_init(&b, text.data(), static_cast<unsigned int>(text.size()));
    // Marks the whole text as used, since the loader reads only the used part of the buffer.
    umo_buffer_add(&b, static_cast<unsigned int>(text.size()));
    result = dns_master_loadbuffer(&b, dns_rootname, dns_rootname, rdclass, DNS_MASTER_HINT, &cb,
                                   mctx);
  }
  // A file with an include directive ends with this code although it loaded completely.
  if (result == DNS_R_SEENINCLUDE) result = UMO_R_SUCCESS;
  if (result != UMO_R_SUCCESS) return result;

  // Keep the root NS set and the addresses of the names it lists.
  hintset *ns = col.find(dns_rootname, dns_rdatatype_ns);
  if (ns == nullptr || ns->data.empty()) return DNS_R_BADZONE;
  // For example, a root NS record naming ns.example with A and AAAA records gives three sets: NS,
  // A and AAAA. An A record for a name that is not a target stays in the collector and is
  // discarded with it.
  std::vector<hintset *> keep = {ns};
  for (auto &d : ns->data) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    umo_region_t r = {d.data(), static_cast<unsigned int>(d.size())};
    dns_rdata_fromregion(&rd, ns->rdclass, dns_rdatatype_ns, &r);
    dns_rdata_ns_t nsr;
    if (dns_rdata_tostruct(&rd, &nsr, nullptr) != UMO_R_SUCCESS) continue;
    for (dns_rdatatype_t t : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
      hintset *a = col.find(&nsr.name, t);
      // A target without addresses is acceptable; it just adds no set here.
      if (a != nullptr) keep.push_back(a);
    }
  }

  dns_db_t *db = nullptr;
  result = dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, &db);
  if (result != UMO_R_SUCCESS) return result;
  dns_dbversion_t *ver = nullptr;
  result = dns_db_newversion(db, &ver);
  if (result != UMO_R_SUCCESS) {
    dns_db_detach(&db);
    return result;
  }
  for (hintset *s : keep) {
    result = store(db, ver, s);
    if (result != UMO_R_SUCCESS) break;
  }
  // Commits only if every set was stored, otherwise rolls back. The version is closed before the
  // database can be detached.
  dns_db_closeversion(db, &ver, result == UMO_R_SUCCESS);
  if (result != UMO_R_SUCCESS) {
    dns_db_detach(&db);
    return result;
  }
  *dbp = db;
  return UMO_R_SUCCESS;
}

const char *dns_rootns_builtin_hints(void) { return dns_rootns_hints_data; }

// The key file's records carry no TTL: give them the root's DNSKEY TTL.
const char *dns_rootns_builtin_keydata(void) {
  // Built on the first call and kept for the life of the process, so callers may hold the pointer
  // and must not free it.
  static const std::string text = std::string("$TTL 172800\n") + dns_rootns_keys_data;
  return text.c_str();
}

namespace {

// The DNSKEY lines of the built-in key file as (flags, protocol, algorithm,
// base64) configuration fragments: `"." 257 3 8 "..."`.
std::vector<std::string> key_fragments(bool managed) {
  std::vector<std::string> out;
  std::istringstream in(dns_rootns_keys_data);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    std::string word;
    while (f >> word) w.push_back(word);
    // owner [ttl] [class] DNSKEY flags protocol algorithm base64...
    size_t i = 1;
    while (i < w.size() && w[i] != "DNSKEY") i++;
    // For ". IN DNSKEY 257 3 8 KEY" i is 2 and there are 7 words, just enough. Without DNSKEY i
    // reaches the word count or beyond, so the line is skipped; a blank line is too, which keeps
    // w[0] valid below.
    if (w.size() < i + 5) continue;  // no DNSKEY, or its fields are missing
    std::string key;
    // Base64 may be split by spaces; the pieces are joined into one quoted string.
    for (size_t k = i + 4; k < w.size(); k++) key += w[k];
    std::string owner = w[0];
    out.push_back("\"" + owner + "\" " + (managed ? "initial-key " : "") + w[i + 1] + " " +
                  w[i + 2] + " " + w[i + 3] + " \"" + key + "\";");
  }
  return out;
}

// Wraps the fragments in a named block, one per tabbed line. With managed set, each has
// initial-key between owner and flags.
std::string statement(const char *name, bool managed) {
  std::string s = std::string(name) + " {\n";
  for (const std::string &k : key_fragments(managed)) s += "\t" + k + "\n";
  s += "};\n";
  return s;
}

}  // namespace

const char *dns_rootns_builtin_keys(void) {
  static const std::string text = statement("managed-keys", true);
  return text.c_str();
}

const char *dns_rootns_builtin_trustedkeys(void) {
  static const std::string text = statement("trusted-keys", false);
  return text.c_str();
}
