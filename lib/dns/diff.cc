// Diffs: lists of record changes and the ways they reach a database (apply, load),
// a log or a stream (print). Tuples carry their own copies of owner and rdata in
// one allocation, so they can be moved between diffs and outlive their source.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <umo/assertions.h>
#include <umo/buffer.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/serial.h>
#include <umo/util.h>

#include <dns/diff.h>
#include <dns/log.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <dns/db.h>

// --- Tuples -------------------------------------------------------------------------

umo_result_t dns_difftuple_create(umo_mem_t *mctx, dns_diffop_t op, const dns_name_t *name,
                                  dns_ttl_t ttl, const dns_rdata_t *rdata,
                                  dns_difftuple_t **tp) {
  REQUIRE(tp != nullptr && *tp == nullptr);
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE(rdata != nullptr);
  unsigned int labels = name->labels;
  size_t size = sizeof(dns_difftuple_t) + labels + name->length + rdata->length;
  auto *t = static_cast<dns_difftuple_t *>(umo_mem_get(mctx, size));
  std::memset(t, 0, sizeof(*t));
  t->mctx = nullptr;
  umo_mem_attach(mctx, &t->mctx);
  t->op = op;
  t->ttl = ttl;
  unsigned char *offsets = reinterpret_cast<unsigned char *>(t + 1);
  unsigned char *ndata = offsets + labels;
  unsigned char *rddata = ndata + name->length;

  // The owner: a copy of the wire form, viewed with offsets of its own.
  std::memcpy(ndata, name->ndata, name->length);
  // The name uses the offsets area inside this allocation, so it depends on no storage of the
  // source name. A name with no labels has no such area and gets none.
  dns_name_init(&t->name, labels > 0 ? offsets : nullptr);
  if (name->length > 0) {
    umo_region_t r = {ndata, name->length};
    dns_name_fromregion(&t->name, &r);
  }

  // The rdata: same class, type and flags, data copied.
  if (rdata->length > 0) std::memcpy(rddata, rdata->data, rdata->length);
  dns_rdata_init(&t->rdata);
  // Empty rdata is given a null base, because rddata would then point just past the end of the
  // allocation.
  umo_region_t rr = {rdata->length > 0 ? rddata : nullptr, rdata->length};
  dns_rdata_fromregion(&t->rdata, rdata->rdclass, rdata->type, &rr);
  // The flags are not part of what dns_rdata_fromregion is given, so they are set after it.
  t->rdata.flags = rdata->flags;

  // The tuple starts outside every list; dns_diff_append links it and dns_difftuple_free insists
  // that it is unlinked again.
  UMO_LINK_INIT(t, link);
  t->magic = DNS_DIFFTUPLE_MAGIC;
  *tp = t;
  return UMO_R_SUCCESS;
}

// Takes back the caller's pointer and the whole allocation, owner and rdata included. A tuple
// still in a diff must be unlinked first, or the list would keep a dangling element.
void dns_difftuple_free(dns_difftuple_t **tp) {
  REQUIRE(tp != nullptr && DNS_DIFFTUPLE_VALID(*tp));
  dns_difftuple_t *t = *tp;
  *tp = nullptr;
  REQUIRE(!UMO_LINK_LINKED(t, link));
  // The size must be worked out while the name and rdata still carry their lengths, so before the
  // name is invalidated.
  size_t size = sizeof(dns_difftuple_t) + t->name.labels + t->name.length + t->rdata.length;
  t->magic = 0;
  dns_name_invalidate(&t->name);
  // The context pointer is moved to a local because the tuple that held it is freed by the next
  // call.
  umo_mem_t *mctx = t->mctx;
  umo_mem_putanddetach(&mctx, t, size);
}

// The copy shares nothing with the original but the memory context: it has its own owner and rdata
// bytes and belongs to no diff. As in dns_difftuple_create, *copyp must be null on entry.
umo_result_t dns_difftuple_copy(const dns_difftuple_t *orig, dns_difftuple_t **copyp) {
  REQUIRE(DNS_DIFFTUPLE_VALID(orig));
  return dns_difftuple_create(orig->mctx, orig->op, &orig->name, orig->ttl, &orig->rdata,
                              copyp);
}

// --- Diffs --------------------------------------------------------------------------

void dns_diff_init(umo_mem_t *mctx, dns_diff_t *diff) {
  REQUIRE(diff != nullptr);
  // The context is only remembered, no reference is taken, so it has to stay alive for as long as
  // the diff uses it.
  diff->mctx = mctx;
  UMO_LIST_INIT(diff->tuples);
  diff->magic = DNS_DIFF_MAGIC;
}

// Frees every tuple but leaves the diff itself valid and empty, so it can be filled again.
void dns_diff_clear(dns_diff_t *diff) {
  REQUIRE(DNS_DIFF_VALID(diff));
  dns_difftuple_t *t;
  while ((t = UMO_LIST_HEAD(diff->tuples)) != nullptr) {
    UMO_LIST_UNLINK(diff->tuples, t, link);
    dns_difftuple_free(&t);
  }
}

// Ownership passes to the diff and the caller's pointer becomes null. Nothing is compared or
// merged here: duplicates and opposite changes are all kept, in order of arrival.
void dns_diff_append(dns_diff_t *diff, dns_difftuple_t **tuplep) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(tuplep != nullptr && DNS_DIFFTUPLE_VALID(*tuplep));
  UMO_LIST_APPEND(diff->tuples, *tuplep, link);
  *tuplep = nullptr;
}

namespace {

// The resign variants count as plain adds and deletes here and below; EXISTS is neither an add nor
// a delete.
bool isadd(dns_diffop_t op) { return op == DNS_DIFFOP_ADD || op == DNS_DIFFOP_ADDRESIGN; }
bool isdel(dns_diffop_t op) { return op == DNS_DIFFOP_DEL || op == DNS_DIFFOP_DELRESIGN; }

// The TTL is left out on purpose of this test; a caller that cares compares it itself. Class, type
// and length are checked first, so the rdata comparison only sees records of one kind, and it is
// skipped when both are empty.
bool samerecord(const dns_difftuple_t *a, const dns_difftuple_t *b) {
  return a->rdata.rdclass == b->rdata.rdclass && a->rdata.type == b->rdata.type &&
         a->rdata.length == b->rdata.length && dns_name_equal(&a->name, &b->name) &&
         (a->rdata.length == 0 || dns_rdata_compare(&a->rdata, &b->rdata) == 0);
}

}  // namespace

// Appends a change unless it undoes one already in the diff, in which case both disappear. Adding
// a record with TTL 300 and then deleting it with TTL 300 leaves nothing, while a delete with TTL
// 600 leaves both tuples. The caller's pointer is null afterwards either way. Each call may walk
// the whole list.
void dns_diff_appendminimal(dns_diff_t *diff, dns_difftuple_t **tuplep) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(tuplep != nullptr && DNS_DIFFTUPLE_VALID(*tuplep));
  dns_difftuple_t *t = *tuplep;
  if (t->op != DNS_DIFFOP_EXISTS) {
    for (dns_difftuple_t *o = UMO_LIST_HEAD(diff->tuples); o != nullptr; o = UMO_LIST_NEXT(o, link)) {
      bool opposite = (isadd(t->op) && isdel(o->op)) ||
                      (isdel(t->op) && isadd(o->op));
      // Only the first match is removed, one old tuple for one new one. A repeated change in the
      // same direction is no match and is appended.
      if (opposite && o->ttl == t->ttl && samerecord(o, t)) {
        UMO_LIST_UNLINK(diff->tuples, o, link);
        dns_difftuple_free(&o);
        dns_difftuple_free(tuplep);
        return;
      }
    }
  }
  dns_diff_append(diff, tuplep);
}

umo_result_t dns_diff_sort(dns_diff_t *diff, dns_diff_compare_func *compare) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(compare != nullptr);
  std::vector<dns_difftuple_t *> v;
  for (dns_difftuple_t *t = UMO_LIST_HEAD(diff->tuples); t != nullptr; t = UMO_LIST_NEXT(t, link))
    v.push_back(t);
  // The comparison function receives pointers to tuple pointers, as with qsort. Because the sort
  // is stable, tuples that compare equal keep their order, so a delete listed before an add stays
  // before it.
  std::stable_sort(v.begin(), v.end(), [compare](dns_difftuple_t *a, dns_difftuple_t *b) {
    return compare(&a, &b) < 0;
  });
  // Only the list head is reset here. The tuples still carry links to their old neighbours, so
  // each link is cleared before the tuple is appended in its new place.
  UMO_LIST_INIT(diff->tuples);
  for (dns_difftuple_t *t : v) {
    UMO_LINK_INIT(t, link);
    UMO_LIST_APPEND(diff->tuples, t, link);
  }
  return UMO_R_SUCCESS;
}

// --- Text ---------------------------------------------------------------------------

const char *dns_diffop_totext(dns_diffop_t op) {
  // The resign variants share the text of the plain operations, so printed output does not tell
  // them apart.
  switch (op) {
    case DNS_DIFFOP_ADD:
    case DNS_DIFFOP_ADDRESIGN:
      return "add";
    case DNS_DIFFOP_DEL:
    case DNS_DIFFOP_DELRESIGN:
      return "del";
    case DNS_DIFFOP_EXISTS:
      return "exists";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

namespace {

umo_result_t rrtotext(const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata,
                                std::string *out) {
  // Each try starts over with an empty buffer of twice the size. Text that needs 3000 bytes fails
  // at 1024 and 2048 and succeeds at 4096. Only lack of space leads to another try; other errors
  // are returned at once.
  for (unsigned int size = 1024;; size *= 2) {
    std::vector<unsigned char> mem(size);
    umo_buffer_t b;
    umo_buffer_init(&b, mem.data(), size);
    char num[16];
    // The largest 32-bit TTL has 10 digits; with two spaces and the terminator that makes 13 of
    // the 16 bytes.
    std::snprintf(num, sizeof(num), " %u ", ttl);
    umo_result_t result = dns_name_totext(name, false, &b);
    if (result == UMO_R_SUCCESS) result = umo_buffer_putstrc(&b, num);
    if (result == UMO_R_SUCCESS) result = dns_rdataclass_totext(rdata->rdclass, &b);
    if (result == UMO_R_SUCCESS) result = umo_buffer_putstrc(&b, " ");
    if (result == UMO_R_SUCCESS) result = dns_rdatatype_totext(rdata->type, &b);
    // A record without rdata ends after its type, with no trailing space.
    if (result == UMO_R_SUCCESS && rdata->length > 0) {
      result = umo_buffer_putstrc(&b, " ");
      if (result == UMO_R_SUCCESS) result = dns_rdata_totext(rdata, nullptr, &b);
    }
    if (result == UMO_R_SUCCESS) {
      // The buffer is not terminated, so the used length decides where the text ends.
      out->assign(reinterpret_cast<char *>(mem.data()), umo_buffer_usedlength(&b));
      return UMO_R_SUCCESS;
    }
    // The largest rdata as text fits well within 1 MiB (hex of 64 KiB).
    if (result != UMO_R_NOSPACE || size >= (1u << 20)) return result;
  }
}

}  // namespace

// Writes one line per tuple to the file, or to the debug log when file is null. The first failure
// ends the walk, and lines written before it stay written.
umo_result_t dns_diff_print(const dns_diff_t *diff, FILE *file) {
  REQUIRE(DNS_DIFF_VALID(diff));
  for (dns_difftuple_t *t = UMO_LIST_HEAD(diff->tuples); t != nullptr; t = UMO_LIST_NEXT(t, link)) {
    std::string text;
    umo_result_t result = rrtotext(&t->name, t->ttl, &t->rdata, &text);
    if (result != UMO_R_SUCCESS) return result;
    const char *op = dns_diffop_totext(t->op);
    if (file != nullptr) {
      if (std::fprintf(file, "%s %s\n", op, text.c_str()) < 0) return UMO_R_IOERROR;
    } else if (dns_lctx != nullptr) {
      umo_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DIFF, UMO_LOG_DEBUG(7),
                    "%s %s", op, text.c_str());
    }
  }
  return UMO_R_SUCCESS;
}

// --- Runs: consecutive tuples that form one rdataset ---------------------------------

namespace {

// Signatures over different types form different rdatasets, so the covered type is part of a run's
// identity. Other types, and signatures with no rdata to read it from, give 0.
dns_rdatatype_t coverof(const dns_difftuple_t *t) {
  if ((t->rdata.type == dns_rdatatype_rrsig || t->rdata.type == dns_rdatatype_sig) &&
      t->rdata.length > 0)
    return dns_rdata_covers(&t->rdata);
  return 0;
}

// Says whether b can join a run that starts with a. Adds of one name and type with TTLs 300, 300
// and 600 make two runs, and A, AAAA, A makes three, since only neighbours are joined; a sorted
// diff therefore gives fewer, larger runs. ADD and ADDRESIGN do not mix, because apply_run reads
// the operation from the first tuple alone.
bool samerun(const dns_difftuple_t *a, const dns_difftuple_t *b) {
  bool aadd = isadd(a->op), badd = isadd(b->op);
  if (a->op == DNS_DIFFOP_EXISTS || b->op == DNS_DIFFOP_EXISTS) return false;
  return aadd == badd && a->op == b->op && a->rdata.rdclass == b->rdata.rdclass &&
         a->rdata.type == b->rdata.type && a->ttl == b->ttl && coverof(a) == coverof(b) &&
         dns_name_equal(&a->name, &b->name);
}

// One run as an rdatalist with clones of the tuples' rdata (the tuples stay as they
// are: a diff may be applied and then written to a journal).
struct run {
  const dns_difftuple_t *first = nullptr;
  const dns_difftuple_t *end = nullptr;  // the tuple after the run
  std::vector<dns_rdata_t> rdata;
  dns_rdatalist_t list;
  dns_rdataset_t rds;

  // Collects the run starting at t.
  explicit run(const dns_difftuple_t *t) : first(t) {
    size_t n = 0;
    const dns_difftuple_t *u = t;
    // The first tuple is taken without a test, so a run has at least one record and the walk using
    // r.end always moves forward.
    do {
      n++;
      u = UMO_LIST_NEXT(u, link);
    } while (u != nullptr && samerun(t, u));
    end = u;
    // Sized in full before any element is linked: the list holds pointers into this vector, and
    // growing it later would leave them dangling.
    rdata.resize(n);
    dns_rdatalist_init(&list);
    list.rdclass = t->rdata.rdclass;
    list.type = t->rdata.type;
    list.covers = coverof(t);
    list.ttl = t->ttl;
    size_t i = 0;
    for (u = t; u != end; u = UMO_LIST_NEXT(u, link), i++) {
      dns_rdata_init(&rdata[i]);
      dns_rdata_clone(&u->rdata, &rdata[i]);
      UMO_LIST_APPEND(list.rdata, &rdata[i], link);
    }
    dns_rdataset_init(&rds);
    umo_result_t result = dns_rdatalist_tordataset(&list, &rds);
    INSIST(result == UMO_R_SUCCESS);
  }
  // The rdataset is let go before the list and the rdata it was made from are destroyed.
  ~run() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
  // A copy would have a list and rdataset still pointing into the original, so copying is ruled
  // out.
  run(const run &) = delete;
  run &operator=(const run &) = delete;
};

}  // namespace

// Hands the adds to a callback, one rdataset per run, and ignores deletes and EXISTS tuples. Any
// result other than success stops the load and is returned as it is; runs passed on earlier are
// not taken back.
umo_result_t dns_diff_load(const dns_diff_t *diff, dns_addrdatasetfunc_t addfunc,
                           void *add_private) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(addfunc != nullptr);
  const dns_difftuple_t *t = UMO_LIST_HEAD(diff->tuples);
  while (t != nullptr) {
    if (!isadd(t->op)) {
      t = UMO_LIST_NEXT(t, link);
      continue;
    }
    run r(t);
    umo_result_t result = addfunc(add_private, &t->name, &r.rds);
    if (result != UMO_R_SUCCESS) return result;
    t = r.end;
  }
  return UMO_R_SUCCESS;
}

// --- Apply --------------------------------------------------------------------------

namespace {

void difflog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void difflog(int level, const char *fmt, ...) {
  if (dns_lctx == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  umo_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DIFF, level, fmt, ap);
  va_end(ap);
}

void logtuple(int level, const char *prefix, const dns_difftuple_t *t, const char *suffix) {
  // Checked first so that no text is built for a message nobody would see.
  if (dns_lctx == nullptr || !umo_log_wouldlog(dns_lctx, level)) return;
  std::string text;
  if (rrtotext(&t->name, t->ttl, &t->rdata, &text) != UMO_R_SUCCESS) text = "(unprintable)";
  difflog(level, "%s%s %s%s", prefix, dns_diffop_totext(t->op), text.c_str(), suffix);
}

// Names the tuples of a failed run: adds whose record is present, deletes whose
// record is not.
void lognotexact(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *ver, const run &r) {
  dns_rdataset_t present;
  dns_rdataset_init(&present);
  // With no node there is nothing to look up, and each delete of the run is then reported as
  // absent.
  bool have = node != nullptr && dns_db_findrdataset(db, node, ver, r.list.type, r.list.covers, 0,
                                                     &present, nullptr) == UMO_R_SUCCESS;
  for (const dns_difftuple_t *t = r.first; t != r.end; t = UMO_LIST_NEXT(t, link)) {
    bool found = false;
    if (have) {
      // The set is walked from its start for each tuple and left at the first match.
      for (umo_result_t res = dns_rdataset_first(&present); res == UMO_R_SUCCESS && !found;
           res = dns_rdataset_next(&present)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&present, &rd);
        found = rd.length == t->rdata.length && dns_rdata_compare(&rd, &t->rdata) == 0;
      }
    }
    if (isadd(t->op) && found)
      logtuple(UMO_LOG_WARNING, "update with no effect: ", t, ": the record is present");
    else if (isdel(t->op) && !found)
      logtuple(UMO_LOG_WARNING, "update with no effect: ", t, ": the record is not present");
  }
  if (dns_rdataset_isassociated(&present)) dns_rdataset_disassociate(&present);
}

// The earliest expiry among the signatures of an RRSIG set (0: none readable).
umo_stdtime_t earliest_expiry(dns_rdataset_t *rds) {
  umo_stdtime_t when = 0;
  for (umo_result_t res = dns_rdataset_first(rds); res == UMO_R_SUCCESS;
       res = dns_rdataset_next(rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rd, &sig, nullptr) != UMO_R_SUCCESS) continue;
    // Serial arithmetic keeps the order right across the 32-bit wrap: of 4294967290 and 10 the
    // first is earlier, as 10 lies 16 seconds after it. A zero in when means that no signature has
    // been read yet.
    if (when == 0 || umo_serial_lt(sig.timeexpire, when)) when = sig.timeexpire;
  }
  return when;
}

// Applies one run to the given version: finds the node, adds or subtracts the rdataset, then
// updates the signing time. A change that would have no effect comes back as DNS_R_NOTEXACT. The
// warn flag governs logging only, never the result.
umo_result_t apply_run(dns_db_t *db, dns_dbversion_t *ver, run &r, bool warn) {
  const dns_difftuple_t *t = r.first;
  bool add = isadd(t->op);
  if (warn)
    for (const dns_difftuple_t *u = r.first; u != r.end; u = UMO_LIST_NEXT(u, link))
      logtuple(UMO_LOG_DEBUG(3), "", u, "");

  // NSEC3 records and the signatures over them are looked up through a call of their own, apart
  // from the ordinary names.
  bool nsec3 = r.list.type == dns_rdatatype_nsec3 ||
               (r.list.type == dns_rdatatype_rrsig && r.list.covers == dns_rdatatype_nsec3);
  dns_dbnode_t *node = nullptr;
  // The node is created only for an add; a delete must not leave an empty name behind.
  umo_result_t result = nsec3 ? dns_db_findnsec3node(db, &t->name, add, &node)
                              : dns_db_findnode(db, &t->name, add, &node);
  if (result == UMO_R_NOTFOUND && !add) {
    // Nothing at the name: every delete of the run is of an absent record.
    if (warn) lognotexact(db, nullptr, ver, r);
    return DNS_R_NOTEXACT;
  }
  if (result != UMO_R_SUCCESS) return result;
  auto guard = umo::make_guard([&] { dns_db_detachnode(db, &node); });

  // Must come before the add, since the database receives the signing time with the rdataset. If
  // no signature can be read, the attribute stays unset.
  if (t->op == DNS_DIFFOP_ADDRESIGN && r.list.type == dns_rdatatype_rrsig) {
    r.rds.resign = earliest_expiry(&r.rds);
    if (r.rds.resign != 0) r.rds.attributes |= DNS_RDATASETATTR_RESIGN;
  }
  dns_rdataset_t after;
  dns_rdataset_init(&after);
  if (add) {
    result = dns_db_addrdataset(db, node, ver, 0, &r.rds, DNS_DBADD_MERGE | DNS_DBADD_EXACT,
                                nullptr);
  } else {
    // The remaining set is asked for only with DELRESIGN, so for other operations after stays
    // unassociated and the signing time is left alone.
    result = dns_db_subtractrdataset(db, node, ver, &r.rds, DNS_DBSUB_EXACT,
                                     t->op == DNS_DIFFOP_DELRESIGN ? &after : nullptr);
    if (result == DNS_R_NXRRSET) result = UMO_R_SUCCESS;  // the set is gone: fine
  }
  // Both results mean that the run did not match the data exactly, and callers see just one of
  // them.
  if (result == DNS_R_UNCHANGED) result = DNS_R_NOTEXACT;
  if (result == DNS_R_NOTEXACT && warn) lognotexact(db, node, ver, r);
  if (result == UMO_R_SUCCESS && dns_rdataset_isassociated(&after) &&
      after.type == dns_rdatatype_rrsig) {
    // The signatures left decide when the set is due for re-signing next.
    umo_stdtime_t when = earliest_expiry(&after);
    // The records are already changed at this point, so a failure to store the time does not fail
    // the run.
    if (when != 0) (void)dns_db_setsigningtime(db, &after, when);
  }
  if (dns_rdataset_isassociated(&after)) dns_rdataset_disassociate(&after);
  // DNS_R_NOTEXACT is left out because lognotexact has already named the tuples concerned.
  if (result != UMO_R_SUCCESS && result != DNS_R_NOTEXACT && warn) {
    char namebuf[DNS_NAME_FORMATSIZE], typebuf[DNS_RDATATYPE_FORMATSIZE];
    dns_name_format(&t->name, namebuf, sizeof(namebuf));
    dns_rdatatype_format(r.list.type, typebuf, sizeof(typebuf));
    difflog(UMO_LOG_WARNING, "dns_diff_apply: %s/%s: %s %s", namebuf, typebuf,
            add ? "add" : "delete", dns_result_totext(result));
  }
  return result;
}

// Runs are applied in list order and the first failure ends the work. Runs applied before it
// remain in the version, so a caller that wants all or nothing has to discard the version on
// error.
umo_result_t apply(const dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver, bool warn) {
  REQUIRE(DNS_DIFF_VALID(diff));
  REQUIRE(DNS_DB_VALID(db));
  const dns_difftuple_t *t = UMO_LIST_HEAD(diff->tuples);
  while (t != nullptr) {
    if (t->op == DNS_DIFFOP_EXISTS) {
      t = UMO_LIST_NEXT(t, link);
      continue;
    }
    run r(t);
    umo_result_t result = apply_run(db, ver, r, warn);
    if (result != UMO_R_SUCCESS) return result;
    t = r.end;
  }
  return UMO_R_SUCCESS;
}

}  // namespace

umo_result_t dns_diff_apply(const dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver) {
  return apply(diff, db, ver, true);
}

// Gives the same changes and results as dns_diff_apply, without its log messages.
umo_result_t dns_diff_applysilently(const dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver) {
  return apply(diff, db, ver, false);
}

