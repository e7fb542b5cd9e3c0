// Private records of a zone: the chain state they describe, their text, and the
// requests that queue the removal of NSEC3 chains.
#include <dns/private.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/nsec3.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/zone.h>

namespace {

// Reads the NSEC3PARAM, private and NSEC records at a zone's apex and works from byte copies of
// them. From these it decides which kind of denial chain to build, and queues removal requests for
// the NSEC3 chains; a separate path turns one private record into text. A private record has one
// of two layouts: a 5-byte signing state, or a zero byte followed by NSEC3PARAM data whose flags
// say what is happening to the chain. Both apex users go through the same reader and layout tests.
struct apexsets {
  std::vector<std::vector<unsigned char>> nsec3params;  // NSEC3PARAM rdata
  std::vector<std::vector<unsigned char>> privates;     // private records
  bool has_nsec = false;
};

// Copies the bytes out, so the result stays usable after the rdataset is disassociated.
void collect(dns_rdataset_t *rds, std::vector<std::vector<unsigned char>> *out) {
  for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    out->emplace_back(rd.data, rd.data + rd.length);
  }
}

// A missing type is not an error and leaves its part of sets empty. Any other failure ends the
// read, and sets may then be partly filled. The node is detached on each path after it was
// obtained.
umo_result_t read_apex(dns_db_t *db, dns_dbversion_t *version, dns_rdatatype_t privatetype,
                       apexsets *sets) {
  dns_dbnode_t *node = nullptr;
  umo_result_t r = dns_db_getoriginnode(db, &node);
  if (r != UMO_R_SUCCESS) return r;
  struct {
    dns_rdatatype_t type;
    std::vector<std::vector<unsigned char>> *out;
  } wanted[] = {{dns_rdatatype_nsec3param, &sets->nsec3params},
                {privatetype, &sets->privates},
                {dns_rdatatype_nsec, nullptr}};
  for (auto &w : wanted) {
    // Type 0 means the zone has no private type, so there is nothing to look up.
    if (w.type == 0) continue;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    r = dns_db_findrdataset(db, node, version, w.type, 0, 0, &rds, nullptr);
    if (r == UMO_R_SUCCESS) {
      if (w.out != nullptr)
        collect(&rds, w.out);
      else
        sets->has_nsec = true;
      dns_rdataset_disassociate(&rds);
    } else if (r != UMO_R_NOTFOUND && r != DNS_R_NXRRSET) {
      dns_db_detachnode(db, &node);
      return r;
    }
  }
  dns_db_detachnode(db, &node);
  return UMO_R_SUCCESS;
}

// The chain form's NSEC3PARAM bytes, or an empty vector.
std::vector<unsigned char> chain_form(const std::vector<unsigned char> &priv) {
  // After the zero byte come hash, flags, two iteration bytes and the salt length, then the salt.
  // With a 4-byte salt the record is 10 bytes, and 10 - 1 equals 5 + 4. The exact match lets
  // callers index the salt without further checks.
  if (priv.size() < 6 || priv[0] != 0 || priv.size() - 1 != 5u + priv[5]) return {};
  return std::vector<unsigned char>(priv.begin() + 1, priv.end());
}

// Same chain parameters: hash, iterations and salt (flags not compared).
bool same_chain(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
  // Both inputs must hold at least 5 bytes, which callers check first. The compare from index 4
  // takes in the salt length as well as the salt.
  return a.size() == b.size() && a[0] == b[0] && a[2] == b[2] && a[3] == b[3] &&
         std::equal(a.begin() + 4, a.end(), b.begin() + 4);
}

// Algorithm, two key tag bytes, a removal flag and a done flag. The nonzero first byte keeps it
// apart from the chain form.
bool is_signing_form(const std::vector<unsigned char> &priv) {
  return priv.size() == 5 && priv[0] != 0;
}

umo_result_t append_text(umo_buffer_t *buffer, const std::string &text) {
  // One byte more than the text, for the terminating zero, which is written but not counted as
  // used.
  if (umo_buffer_availablelength(buffer) < text.size() + 1) return UMO_R_NOSPACE;
  umo_buffer_putmem(buffer, reinterpret_cast<const unsigned char *>(text.data()),
                    unsigned(text.size()));
  *umo_buffer_used(buffer) = 0;
  return UMO_R_SUCCESS;
}

// Appends one tuple with TTL 0 to applied; the database is not touched until the diff is applied.
umo_result_t change(umo_mem_t *mctx, dns_diff_t *applied, dns_diffop_t op, const dns_name_t *owner,
                    dns_rdatatype_t type, dns_rdataclass_t rdclass,
                    const std::vector<unsigned char> &data) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  umo_region_t reg = {const_cast<unsigned char *>(data.data()), unsigned(data.size())};
  dns_rdata_fromregion(&rd, rdclass, type, &reg);
  dns_difftuple_t *t = nullptr;
  umo_result_t r = dns_difftuple_create(mctx, op, owner, 0, &rd, &t);
  if (r != UMO_R_SUCCESS) return r;
  dns_diff_append(applied, &t);
  return UMO_R_SUCCESS;
}

}  // namespace

// Either output pointer may be null. NSEC3 wins: build_nsec is set only when no NSEC3 chain is to
// be kept or built. Take an NSEC3PARAM of 1 0 0 10 0 and a private record that removes the same
// chain with BUILDNSEC: the chain is not counted, so build_nsec3 is false and build_nsec is true.
umo_result_t dns_private_chains(dns_db_t *db, dns_dbversion_t *version,
                                dns_rdatatype_t privatetype, bool *build_nsec,
                                bool *build_nsec3) {
  REQUIRE(db != nullptr);
  apexsets sets;
  umo_result_t r = read_apex(db, version, privatetype, &sets);
  if (r != UMO_R_SUCCESS) return r;

  bool nsec3 = false, nonsec_wanted = false, signing = false;
  std::vector<std::vector<unsigned char>> removals;
  for (const auto &p : sets.privates) {
    if (is_signing_form(p)) {
      // Neither removing nor done: signing with this key is still under way.
      if (p[3] == 0 && p[4] == 0) signing = true;
      continue;
    }
    std::vector<unsigned char> param = chain_form(p);
    if (param.empty() || !dns_nsec3_supportedhash(param[0])) continue;
    if ((param[1] & DNS_NSEC3FLAG_REMOVE) != 0) {
      if ((param[1] & DNS_NSEC3FLAG_BUILDNSEC) != 0) nonsec_wanted = true;
      // Kept for the loop below, where a chain on its way out must not count as an NSEC3 chain.
      removals.push_back(param);
    } else if ((param[1] & DNS_NSEC3FLAG_CREATE) != 0) {
      nsec3 = true;
    }
  }
  for (const auto &param : sets.nsec3params) {
    if (param.size() < 5 || param[1] != 0 || !dns_nsec3_supportedhash(param[0])) continue;
    bool removing = false;
    for (const auto &rm : removals) removing = removing || same_chain(rm, param);
    if (!removing) nsec3 = true;
  }
  if (build_nsec3 != nullptr) *build_nsec3 = nsec3;
  if (build_nsec != nullptr)
    *build_nsec = !nsec3 && (sets.has_nsec || nonsec_wanted ||
                             (signing && sets.nsec3params.empty()));
  return UMO_R_SUCCESS;
}

umo_result_t dns_private_totext(const dns_rdata_t *privaterdata, umo_buffer_t *buffer) {
  REQUIRE(privaterdata != nullptr && buffer != nullptr);
  std::vector<unsigned char> p(privaterdata->data, privaterdata->data + privaterdata->length);
  // Enough for the longest salt: 255 bytes make 510 hex digits, plus three short numbers.
  char line[600];
  if (is_signing_form(p)) {
    char alg[32];
    dns_secalg_format(p[0], alg, sizeof(alg));
    unsigned int tag = (unsigned(p[1]) << 8) | p[2];
    const char *what = p[3] != 0 ? (p[4] != 0 ? "Done removing signatures for key"
                                              : "Removing signatures for key")
                                 : (p[4] != 0 ? "Done signing with key" : "Signing with key");
    snprintf(line, sizeof(line), "%s %u/%s", what, tag, alg);
    return append_text(buffer, line);
  }
  std::vector<unsigned char> param = chain_form(p);
  if (param.empty()) return DNS_R_FORMATERR;
  unsigned int flags = param[1];
  std::string salt;
  // An empty salt is shown as "-", as in NSEC3PARAM text.
  if (param[4] == 0) salt = "-";
  for (unsigned int i = 0; i < param[4]; i++) {
    char hex[3];
    snprintf(hex, sizeof(hex), "%02X", param[5 + i]);
    salt += hex;
  }
  snprintf(line, sizeof(line), "%u %u %u %s", param[0], flags & DNS_NSEC3FLAG_OPTOUT,
           (unsigned(param[2]) << 8) | param[3], salt.c_str());
  std::string text;
  // The order matters, since a record can carry several flags: removal hides the others, and
  // INITIAL is reported ahead of CREATE.
  if ((flags & DNS_NSEC3FLAG_REMOVE) != 0) {
    text = std::string("Removing NSEC3 chain ") + line;
    if ((flags & DNS_NSEC3FLAG_BUILDNSEC) != 0) text += " / creating NSEC chain";
  } else if ((flags & DNS_NSEC3FLAG_INITIAL) != 0) {
    text = std::string("Pending NSEC3 chain ") + line;
  } else if ((flags & DNS_NSEC3FLAG_CREATE) != 0) {
    text = std::string("Creating NSEC3 chain ") + line;
  } else {
    text = std::string("Done creating NSEC3 chain ") + line;
  }
  return append_text(buffer, text);
}

// Queues the removal of each chain at the apex, both those listed in NSEC3PARAM and those still
// described by private records. The NSEC3PARAM records themselves stay. With nonsec false the
// requests also ask for an NSEC chain. The changes are applied to version and then handed to diff;
// on failure diff gets nothing.
umo_result_t dns_nsec3param_deletechains(dns_db_t *db, dns_dbversion_t *version,
                                         dns_zone_t *zone, bool nonsec, dns_diff_t *diff) {
  REQUIRE(db != nullptr && version != nullptr && zone != nullptr);
  REQUIRE(DNS_DIFF_VALID(diff));
  dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  if (privatetype == 0) return UMO_R_SUCCESS;
  apexsets sets;
  umo_result_t r = read_apex(db, version, privatetype, &sets);
  if (r != UMO_R_SUCCESS) return r;

  uint8_t removeflags = uint8_t(DNS_NSEC3FLAG_REMOVE | (nonsec ? 0 : DNS_NSEC3FLAG_BUILDNSEC));
  // Takes a copy, keeps only the opt-out flag, sets the removal flags and puts the zero byte in
  // front: 1 0 0 10 0 becomes 0 1 flags 0 10 0.
  auto removal_of = [&](std::vector<unsigned char> param) {
    param[1] = uint8_t((param[1] & DNS_NSEC3FLAG_OPTOUT) | removeflags);
    param.insert(param.begin(), 0);
    return param;
  };
  auto present = [&](const std::vector<unsigned char> &priv) {
    for (const auto &p : sets.privates)
      if (p == priv) return true;
    return false;
  };
  // A chain already queued for removal, with or without BUILDNSEC, needs no
  // second request.
  auto removal_queued = [&](const std::vector<unsigned char> &param) {
    for (const auto &p : sets.privates) {
      std::vector<unsigned char> q = chain_form(p);
      if (!q.empty() && (q[1] & DNS_NSEC3FLAG_REMOVE) != 0 && same_chain(q, param)) return true;
    }
    return false;
  };

  dns_diff_t applied;
  dns_diff_init(diff->mctx, &applied);
  const dns_name_t *origin = dns_db_origin(db);
  dns_rdataclass_t rdclass = dns_db_class(db);
  std::vector<std::vector<unsigned char>> adds;
  for (const auto &param : sets.nsec3params) {
    if (param.size() < 5 || removal_queued(param)) continue;
    std::vector<unsigned char> rm = removal_of(param);
    bool dup = present(rm);
    // Two NSEC3PARAM records that differ only in dropped flags give the same request, which must
    // be added once.
    for (const auto &a : adds) dup = dup || a == rm;
    if (!dup) adds.push_back(rm);
  }
  for (const auto &p : sets.privates) {
    std::vector<unsigned char> q = chain_form(p);
    if (q.empty() || (q[1] & DNS_NSEC3FLAG_REMOVE) != 0) continue;
    // The old creation or completion record goes even if a removal is already queued, so the two
    // do not stand side by side.
    if (r == UMO_R_SUCCESS)
      r = change(diff->mctx, &applied, DNS_DIFFOP_DEL, origin, privatetype, rdclass, p);
    if (removal_queued(q)) continue;
    std::vector<unsigned char> rm = removal_of(q);
    bool dup = present(rm);
    for (const auto &a : adds) dup = dup || a == rm;
    if (!dup) adds.push_back(rm);
  }
  for (const auto &a : adds)
    if (r == UMO_R_SUCCESS)
      r = change(diff->mctx, &applied, DNS_DIFFOP_ADD, origin, privatetype, rdclass, a);
  if (r == UMO_R_SUCCESS) r = dns_diff_apply(&applied, db, version);
  if (r == UMO_R_SUCCESS) {
    // Moves the tuples over instead of copying them, so the clear below frees only what was not
    // handed on.
    while (dns_difftuple_t *t = UMO_LIST_HEAD(applied.tuples)) {
      UMO_LIST_UNLINK(applied.tuples, t, link);
      dns_diff_append(diff, &t);
    }
  }
  dns_diff_clear(&applied);
  return r;
}
