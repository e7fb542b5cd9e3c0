// Dumping database versions: a record source that walks a version in canonical
// order (every node, then its rdatasets in stored order) feeding the master-file
// record writer of masterdump. Empty nodes are skipped.
#include <atomic>

#include <umo/assertions.h>
#include <umo/error.h>
#include <umo/mem.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

namespace {

// State of one dump, handed to source_next as its opaque argument. In a whole-database dump dbit
// supplies the nodes and rdsit the rdatasets of the current one; in a single-node dump dbit stays
// null and node is fixed. db is borrowed, so the caller's reference must outlast the dump.
struct Source {
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  // Set only when source_init opened the version itself, so that source_cleanup leaves a caller's
  // version open.
  bool ownver = false;
  dns_dbiterator_t *dbit = nullptr;
  bool dbstarted = false;
  // In a whole-database walk this holds the iterator's current node and must be null again before
  // the next dns_dbiterator_current, which asserts it.
  dns_dbnode_t *node = nullptr;  // single-node dumps: the node given
  bool single = false;
  bool singledone = false;
  dns_rdatasetiter_t *rdsit = nullptr;
  bool rdsstarted = false;
  dns_rdataset_t rds;
  dns_fixedname_t ownerf;
  // Points at the name inside ownerf, so a Source must not be copied or moved once source_init has
  // run.
  dns_name_t *owner = nullptr;
};

// A null ver selects the version current at this moment, and the whole dump then reads from that
// one version.
void source_init(Source *s, dns_db_t *db, dns_dbversion_t *ver) {
  s->db = db;
  if (ver == nullptr) {
    dns_db_currentversion(db, &s->ver);
    s->ownver = true;
  } else {
    s->ver = ver;
  }
  dns_rdataset_init(&s->rds);
  s->owner = dns_fixedname_init(&s->ownerf);
}

// Releases what depends on something else first: the rdataset, its iterator, the node, the
// database iterator, then the version. Each is tested because a dump can stop at any point, even
// before dbit exists.
void source_cleanup(Source *s) {
  if (dns_rdataset_isassociated(&s->rds)) dns_rdataset_disassociate(&s->rds);
  if (s->rdsit != nullptr) dns_rdatasetiter_destroy(&s->rdsit);
  if (s->node != nullptr) dns_db_detachnode(s->db, &s->node);
  if (s->dbit != nullptr) dns_dbiterator_destroy(&s->dbit);
  // The false means no commit; this version was only read.
  if (s->ownver) dns_db_closeversion(s->db, &s->ver, false);
}

// Returns one rdataset per call and keeps its place in Source between calls. If node A has two
// rdatasets, B none and C one, three calls succeed with A, A and C, and the fourth returns
// UMO_R_NOMORE. The returned owner and rdataset point into Source and hold only until the next
// call.
umo_result_t source_next(void *arg, const dns_name_t **ownerp, dns_rdataset_t **rdsp) {
  auto *s = static_cast<Source *>(arg);
  // The rdataset from the previous call is still bound; it must be released before rds can be
  // filled again.
  if (dns_rdataset_isassociated(&s->rds)) dns_rdataset_disassociate(&s->rds);
  for (;;) {
    if (s->rdsit != nullptr) {
      umo_result_t r = s->rdsstarted ? dns_rdatasetiter_next(s->rdsit)
                                     : dns_rdatasetiter_first(s->rdsit);
      s->rdsstarted = true;
      if (r == UMO_R_SUCCESS) {
        dns_rdatasetiter_current(s->rdsit, &s->rds);
        if (!dns_rdataset_isassociated(&s->rds)) continue;
        *ownerp = s->owner;
        *rdsp = &s->rds;
        return UMO_R_SUCCESS;
      }
      dns_rdatasetiter_destroy(&s->rdsit);
      // A single node is kept for source_cleanup to detach. In a walk the reference goes now,
      // leaving node null for the next one.
      if (!s->single) dns_db_detachnode(s->db, &s->node);
      // The end of a node's rdatasets just moves the loop on to the next node; other results are
      // errors and end the dump.
      if (r != UMO_R_NOMORE) return r;
    }
    if (s->single) {
      // The second arrival here means the one node has been used up.
      if (s->singledone) return UMO_R_NOMORE;
      s->singledone = true;
    } else {
      umo_result_t r = s->dbstarted ? dns_dbiterator_next(s->dbit) : dns_dbiterator_first(s->dbit);
      s->dbstarted = true;
      if (r != UMO_R_SUCCESS) return r;
      r = dns_dbiterator_current(s->dbit, &s->node, s->owner);
      // DNS_R_NEWORIGIN still delivers a node and a name, so it counts as success here.
      if (r != UMO_R_SUCCESS && r != DNS_R_NEWORIGIN) return r;
    }
    // If this fails, node stays attached and source_cleanup releases it.
    umo_result_t r = dns_db_allrdatasets(s->db, s->node, s->ver, 0, &s->rdsit);
    if (r != UMO_R_SUCCESS) return r;
    s->rdsstarted = false;
  }
}

// Shared by the whole-database entry points. A non-null filename selects the file writer and f is
// then ignored; otherwise the output goes to f.
umo_result_t dump_db(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                     const dns_master_style_t *style, dns_masterformat_t format,
                     const dns_masterrawheader_t *header, FILE *f, const char *filename) {
  REQUIRE(DNS_DB_VALID(db));
  Source s;
  source_init(&s, db, version);
  umo_result_t result = dns_db_createiterator(db, 0, &s.dbit);
  if (result == UMO_R_SUCCESS) {
    if (filename != nullptr)
      result = dns_master_dumpsource(mctx, source_next, &s, dns_db_origin(db), style, format,
                                     header, filename);
    else
      result = dns_master_dumpsourcetostream(mctx, source_next, &s, dns_db_origin(db), style,
                                             format, header, f);
  }
  // Reached on failure too, since source_init may already have opened a version.
  source_cleanup(&s);
  return result;
}

}  // namespace

struct dns_dumpctx {
  std::atomic<unsigned> refs{1};
};

umo_result_t dns_master_dump(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                             const dns_master_style_t *style, const char *filename) {
  return dns_master_dump2(mctx, db, version, style, filename, dns_masterformat_text);
}

// Passes no raw header; only dns_master_dumptostream3 lets the caller supply one.
umo_result_t dns_master_dump2(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                              const dns_master_style_t *style, const char *filename,
                              dns_masterformat_t format) {
  REQUIRE(filename != nullptr);
  return dump_db(mctx, db, version, style, format, nullptr, nullptr, filename);
}

umo_result_t dns_master_dumptostream(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                     const dns_master_style_t *style, FILE *f) {
  return dns_master_dumptostream3(mctx, db, version, style, dns_masterformat_text, nullptr, f);
}

umo_result_t dns_master_dumptostream3(umo_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                      const dns_master_style_t *style,
                                      dns_masterformat_t format,
                                      const dns_masterrawheader_t *header, FILE *f) {
  REQUIRE(f != nullptr);
  return dump_db(mctx, db, version, style, format, header, f, nullptr);
}

// Written at once on the caller's thread: 0 means finished (done is not called).
umo_result_t dns_master_dumptostreaminc(umo_mem_t *mctx, dns_db_t *db,
                                        dns_dbversion_t *version,
                                        const dns_master_style_t *style, FILE *f,
                                        umo_task_t *task, dns_dumpdonefunc_t done,
                                        void *done_arg, dns_dumpctx_t **dctxp) {
  UMO_UNUSED(task);
  UMO_UNUSED(done);
  UMO_UNUSED(done_arg);
  if (dctxp != nullptr) *dctxp = nullptr;
  return dns_master_dumptostream3(mctx, db, version, style, dns_masterformat_text, nullptr, f);
}

// Runs the same source in single mode: no database iterator is created, and source_next opens the
// rdatasets of the given node once.
umo_result_t dns_master_dumpnodetostream(umo_mem_t *mctx, dns_db_t *db,
                                         dns_dbversion_t *version, dns_dbnode_t *node,
                                         const dns_name_t *name,
                                         const dns_master_style_t *style, FILE *f) {
  REQUIRE(DNS_DB_VALID(db) && node != nullptr && f != nullptr);
  REQUIRE(name != nullptr && dns_name_isabsolute(name));
  // Self-contained text: absolute owners and rdata names.
  dns_master_style_t abs = *style;
  // Changes the local copy only; the caller's style may be shared and stays as it was.
  abs.flags &= ~(DNS_STYLEFLAG_REL_OWNER | DNS_STYLEFLAG_REL_DATA | DNS_STYLEFLAG_TTL |
                 DNS_STYLEFLAG_OMIT_TTL);
  Source s;
  source_init(&s, db, version);
  s.single = true;
  // source_next takes the owner from the iterator only in a walk, so here it must be set
  // beforehand.
  RUNTIME_CHECK(dns_name_copy(name, s.owner, nullptr) == UMO_R_SUCCESS);
  // Takes a reference of its own, which source_cleanup drops; the caller keeps theirs.
  dns_db_attachnode(db, node, &s.node);
  umo_result_t result =
      dns_master_dumpsourcetostream(mctx, source_next, &s, nullptr, &abs,
                                    dns_masterformat_text, nullptr, f);
  source_cleanup(&s);
  return result;
}

void dns_dumpctx_attach(dns_dumpctx_t *source, dns_dumpctx_t **target) {
  REQUIRE(source != nullptr && target != nullptr && *target == nullptr);
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

// Accepts a pointer holding null, which is what dns_master_dumptostreaminc hands out.
void dns_dumpctx_detach(dns_dumpctx_t **dctxp) {
  REQUIRE(dctxp != nullptr);
  dns_dumpctx_t *d = *dctxp;
  *dctxp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 marks the last reference.
  if (d != nullptr && d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete d;
}

void dns_dumpctx_cancel(dns_dumpctx_t *dctx) { UMO_UNUSED(dctx); }
