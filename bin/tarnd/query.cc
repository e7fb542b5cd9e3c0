// Query processing for answers from the view's own zones: find the zone that
// serves the name, look the name up in the zone's current version (read without
// locks) and build the answer, following CNAMEs, giving referrals and negative
// answers with the zone's SOA, and adding the addresses the answer's records name.
#include <cstring>

#include <umo/assertions.h>
#include <umo/log.h>
#include <umo/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <tarnd/client.h>
#include <tarnd/globals.h>
#include <tarnd/log.h>
#include <tarnd/query.h>

void ns_query_init(ns_client_t *client) {
  ns_query_t *q = &client->query;
  q->attributes = 0;
  q->restarts = 0;
  q->qname = nullptr;
  q->origqname = nullptr;
  q->qtype = 0;
  q->authoritative = false;
  q->timerset = false;
}

void ns_query_free(ns_client_t *client) { ns_query_init(client); }

void ns_query_cancel(ns_client_t *client) { (void)client; }

// The name of section equal to name, added (as a copy) when absent.
static dns_name_t *section_name(ns_client_t *client, dns_section_t section,
                                const dns_name_t *name) {
  dns_name_t *found = nullptr;
  if (dns_message_findname(client->message, section, name, dns_rdatatype_any, 0, &found,
                           nullptr) == UMO_R_SUCCESS)
    return found;
  found = ns_client_newname(client, name);
  if (found == nullptr) return nullptr;
  dns_message_addname(client->message, found, section);
  return found;
}

static dns_rdataset_t *newrdataset(ns_client_t *client) {
  dns_rdataset_t *rds = nullptr;
  if (dns_message_gettemprdataset(client->message, &rds) != UMO_R_SUCCESS) return nullptr;
  return rds;
}

static void putrdataset(ns_client_t *client, dns_rdataset_t **rdsp) {
  if (*rdsp == nullptr) return;
  if (dns_rdataset_isassociated(*rdsp)) dns_rdataset_disassociate(*rdsp);
  dns_message_puttemprdataset(client->message, rdsp);
}

static bool name_hastype(const dns_name_t *name, dns_rdatatype_t type, dns_rdatatype_t covers) {
  for (dns_rdataset_t *r = UMO_LIST_HEAD(name->list); r != nullptr; r = UMO_LIST_NEXT(r, link))
    if (r->type == type && r->covers == covers) return true;
  return false;
}

// Hangs the bound set (and its signatures) on name in section; the message owns
// them from then on. A set already there is dropped.
static void addrrset(ns_client_t *client, dns_section_t section, const dns_name_t *name,
                     dns_rdataset_t **rdsp, dns_rdataset_t **sigp) {
  dns_name_t *mname = section_name(client, section, name);
  if (mname != nullptr && *rdsp != nullptr && dns_rdataset_isassociated(*rdsp) &&
      !name_hastype(mname, (*rdsp)->type, (*rdsp)->covers)) {
    UMO_LIST_APPEND(mname->list, *rdsp, link);
    *rdsp = nullptr;
    if (sigp != nullptr && *sigp != nullptr && dns_rdataset_isassociated(*sigp) &&
        (client->attributes & NS_CLIENTATTR_WANTDNSSEC)) {
      UMO_LIST_APPEND(mname->list, *sigp, link);
      *sigp = nullptr;
    }
  }
  putrdataset(client, rdsp);
  if (sigp != nullptr) putrdataset(client, sigp);
}

struct addctx {
  ns_client_t *client;
  dns_db_t *db;
  dns_dbversion_t *version;
  unsigned int options;
};

static bool in_sections(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t type) {
  for (int s = DNS_SECTION_ANSWER; s <= DNS_SECTION_ADDITIONAL; s++) {
    dns_name_t *found = nullptr;
    if (dns_message_findname(client->message, s, name, dns_rdatatype_any, 0, &found, nullptr) ==
            UMO_R_SUCCESS &&
        name_hastype(found, type, 0))
      return true;
  }
  return false;
}

// The addresses of a name an answer's record points at, from the same zone.
static umo_result_t query_addadditional(void *arg, const dns_name_t *name,
                                        dns_rdatatype_t qtype) {
  auto *ctx = static_cast<addctx *>(arg);
  ns_client_t *client = ctx->client;
  if (!dns_name_issubdomain(name, dns_db_origin(ctx->db))) return UMO_R_SUCCESS;
  static const dns_rdatatype_t addrtypes[2] = {dns_rdatatype_a, dns_rdatatype_aaaa};
  for (dns_rdatatype_t type : addrtypes) {
    if (qtype != dns_rdatatype_a && qtype != type) continue;
    if (in_sections(client, name, type)) continue;
    dns_rdataset_t *rds = newrdataset(client);
    dns_rdataset_t *sig = newrdataset(client);
    dns_fixedname_t ff;
    dns_name_t *fname = dns_fixedname_init(&ff);
    dns_dbnode_t *node = nullptr;
    umo_result_t result = dns_db_findext(ctx->db, name, ctx->version, type, ctx->options,
                                         client->now, &node, fname, nullptr, nullptr, rds, sig);
    if (node != nullptr) dns_db_detachnode(ctx->db, &node);
    if ((result == UMO_R_SUCCESS || result == DNS_R_GLUE) && dns_rdataset_isassociated(rds))
      addrrset(client, DNS_SECTION_ADDITIONAL, name, &rds, &sig);
    putrdataset(client, &rds);
    putrdataset(client, &sig);
  }
  return UMO_R_SUCCESS;
}

static void additional_for_section(ns_client_t *client, dns_section_t section, addctx *ctx) {
  for (dns_name_t *n = UMO_LIST_HEAD(client->message->sections[section]); n != nullptr;
       n = UMO_LIST_NEXT(n, link))
    for (dns_rdataset_t *r = UMO_LIST_HEAD(n->list); r != nullptr; r = UMO_LIST_NEXT(r, link))
      if (r->type != dns_rdatatype_rrsig && r->type != dns_rdatatype_cname)
        (void)dns_rdataset_additionaldata(r, query_addadditional, ctx);
}

// The zone's SOA in the authority section, its TTL capped by the SOA minimum.
static void query_addsoa(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_getoriginnode(db, &node) != UMO_R_SUCCESS) return;
  dns_rdataset_t *rds = newrdataset(client);
  dns_rdataset_t *sig = newrdataset(client);
  umo_result_t result =
      dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, client->now, rds, sig);
  dns_db_detachnode(db, &node);
  if (result == UMO_R_SUCCESS && dns_rdataset_first(rds) == UMO_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    if (rdata.length >= 4) {
      const unsigned char *p = rdata.data + rdata.length - 4;
      uint32_t minimum = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                         static_cast<uint32_t>(p[2]) << 8 | p[3];
      if (rds->ttl > minimum) rds->ttl = minimum;
      if (dns_rdataset_isassociated(sig) && sig->ttl > minimum) sig->ttl = minimum;
    }
    addrrset(client, DNS_SECTION_AUTHORITY, dns_db_origin(db), &rds, &sig);
  }
  putrdataset(client, &rds);
  putrdataset(client, &sig);
}

// The zone's apex NS set in the authority section of a positive answer.
static void query_addns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version) {
  if (client->view->minimalresponses) return;
  dns_dbnode_t *node = nullptr;
  if (dns_db_getoriginnode(db, &node) != UMO_R_SUCCESS) return;
  dns_rdataset_t *rds = newrdataset(client);
  dns_rdataset_t *sig = newrdataset(client);
  umo_result_t result =
      dns_db_findrdataset(db, node, version, dns_rdatatype_ns, 0, client->now, rds, sig);
  dns_db_detachnode(db, &node);
  if (result == UMO_R_SUCCESS && !in_sections(client, dns_db_origin(db), dns_rdatatype_ns))
    addrrset(client, DNS_SECTION_AUTHORITY, dns_db_origin(db), &rds, &sig);
  putrdataset(client, &rds);
  putrdataset(client, &sig);
}

static bool query_aclok(ns_client_t *client, dns_zone_t *zone) {
  dns_acl_t *acl = dns_zone_getqueryacl(zone);
  if (acl == nullptr) acl = client->view->queryacl;
  if (ns_client_checkaclsilent(client, nullptr, acl, true) != UMO_R_SUCCESS) return false;
  // The zone's own allow-query-on is checked for every zone a request reaches.
  dns_acl_t *onacl = dns_zone_getqueryonacl(zone);
  if (onacl == nullptr) onacl = client->view->queryonacl;
  return ns_client_checkaclsilent(client, &client->destaddr, onacl, true) == UMO_R_SUCCESS;
}

static void query_find(ns_client_t *client) {
  dns_message_t *msg = client->message;
  ns_query_t *q = &client->query;
  dns_name_t *qname = q->qname;
  dns_fixedname_t targetfixed;
  dns_rcode_t rcode = dns_rcode_noerror;
  bool referral = false;
  dns_db_t *lastdb = nullptr;
  dns_dbversion_t *lastversion = nullptr;
  unsigned int addoptions = 0;
  bool dnssec = (client->attributes & NS_CLIENTATTR_WANTDNSSEC) != 0;

  for (;;) {
    dns_zone_t *zone = nullptr;
    umo_result_t result = UMO_R_NOTFOUND;
    if (client->view->zonetable != nullptr) {
      unsigned int ztoptions = 0;
      if (q->qtype == dns_rdatatype_ds && dns_name_countlabels(qname) > 1)
        ztoptions = DNS_ZTFIND_NOEXACT;  // DS lives on the parent side of a cut
      result = dns_zt_find(client->view->zonetable, qname, ztoptions, nullptr, &zone);
      if (result != UMO_R_SUCCESS && result != DNS_R_PARTIALMATCH && ztoptions != 0) {
        if (zone != nullptr) dns_zone_detach(&zone);
        result = dns_zt_find(client->view->zonetable, qname, 0, nullptr, &zone);
      }
    }
    if (result != UMO_R_SUCCESS && result != DNS_R_PARTIALMATCH) {
      if (zone != nullptr) dns_zone_detach(&zone);
      if (q->restarts == 0) rcode = dns_rcode_refused;
      break;
    }
    if (!query_aclok(client, zone)) {
      dns_zone_detach(&zone);
      if (q->restarts == 0) rcode = dns_rcode_refused;
      break;
    }
    dns_db_t *db = nullptr;
    result = dns_zone_getdb(zone, &db);
    dns_zone_detach(&zone);
    if (result != UMO_R_SUCCESS) {
      if (q->restarts == 0) rcode = dns_rcode_servfail;
      break;
    }
    if (q->restarts == 0) msg->flags |= DNS_MESSAGEFLAG_AA;
    if (lastversion != nullptr) dns_db_closeversion(lastdb, &lastversion, false);
    if (lastdb != nullptr) dns_db_detach(&lastdb);
    lastdb = db;
    dns_db_currentversion(db, &lastversion);

    dns_fixedname_t ff;
    dns_name_t *fname = dns_fixedname_init(&ff);
    dns_rdataset_t *rds = newrdataset(client);
    dns_rdataset_t *sig = newrdataset(client);
    dns_dbnode_t *node = nullptr;
    result = dns_db_findext(db, qname, lastversion, q->qtype, 0, client->now, &node, fname,
                            nullptr, nullptr, rds, dnssec ? sig : nullptr);
    bool restart = false;
    switch (result) {
      case UMO_R_SUCCESS:
        if (q->qtype == dns_rdatatype_any) {
          dns_rdatasetiter_t *it = nullptr;
          if (dns_db_allrdatasets(db, node, lastversion, client->now, &it) == UMO_R_SUCCESS) {
            for (umo_result_t r = dns_rdatasetiter_first(it); r == UMO_R_SUCCESS;
                 r = dns_rdatasetiter_next(it)) {
              dns_rdataset_t *one = newrdataset(client);
              dns_rdatasetiter_current(it, one);
              if (one->type == dns_rdatatype_rrsig && !dnssec) {
                putrdataset(client, &one);
                continue;
              }
              addrrset(client, DNS_SECTION_ANSWER, fname, &one, nullptr);
            }
            dns_rdatasetiter_destroy(&it);
          }
        } else {
          addrrset(client, DNS_SECTION_ANSWER, fname, &rds, &sig);
        }
        query_addns(client, db, lastversion);
        break;
      case DNS_R_DELEGATION:
        if (q->restarts == 0) msg->flags &= ~DNS_MESSAGEFLAG_AA;
        addrrset(client, DNS_SECTION_AUTHORITY, fname, &rds, &sig);
        referral = true;
        addoptions = DNS_DBFIND_GLUEOK;
        break;
      case DNS_R_CNAME: {
        dns_name_t *target = dns_fixedname_init(&targetfixed);
        bool have = false;
        if (dns_rdataset_first(rds) == UMO_R_SUCCESS) {
          dns_rdata_t rdata = DNS_RDATA_INIT;
          dns_rdataset_current(rds, &rdata);
          dns_name_t tmp;
          dns_name_init(&tmp, nullptr);
          umo_region_t r;
          r.base = rdata.data;
          r.length = rdata.length;
          dns_name_fromregion(&tmp, &r);
          have = dns_name_copy(&tmp, target, nullptr) == UMO_R_SUCCESS;
        }
        addrrset(client, DNS_SECTION_ANSWER, fname, &rds, &sig);
        if (have && ++q->restarts < NS_QUERY_MAXRESTARTS) {
          qname = ns_client_newname(client, target);
          restart = qname != nullptr;
        }
        break;
      }
      case DNS_R_DNAME:
        // The DNAME itself; the synthesized CNAME comes with DNAME support.
        addrrset(client, DNS_SECTION_ANSWER, fname, &rds, &sig);
        break;
      case DNS_R_NXDOMAIN:
        rcode = dns_rcode_nxdomain;
        query_addsoa(client, db, lastversion);
        break;
      case DNS_R_NXRRSET:
      case DNS_R_EMPTYNAME:
      case DNS_R_EMPTYWILD:
        query_addsoa(client, db, lastversion);
        break;
      default:
        if (q->restarts == 0) rcode = dns_rcode_servfail;
        break;
    }
    if (node != nullptr) dns_db_detachnode(db, &node);
    putrdataset(client, &rds);
    putrdataset(client, &sig);
    if (!restart) break;
  }

  if (lastdb != nullptr) {
    addctx ctx{client, lastdb, lastversion, addoptions};
    if (!client->view->minimalresponses || referral) {
      additional_for_section(client, DNS_SECTION_ANSWER, &ctx);
      additional_for_section(client, DNS_SECTION_AUTHORITY, &ctx);
    }
    dns_db_closeversion(lastdb, &lastversion, false);
    dns_db_detach(&lastdb);
  }
  msg->rcode = rcode;
  ns_client_send(client);
}

void ns_query_start(ns_client_t *client) {
  dns_message_t *msg = client->message;
  ns_query_t *q = &client->query;
  // Exactly one question.
  if (dns_message_firstname(msg, DNS_SECTION_QUESTION) != UMO_R_SUCCESS) {
    ns_client_error(client, DNS_R_FORMERR);
    return;
  }
  dns_name_t *qname = nullptr;
  dns_message_currentname(msg, DNS_SECTION_QUESTION, &qname);
  dns_rdataset_t *qrds = UMO_LIST_HEAD(qname->list);
  if (qrds == nullptr || UMO_LIST_NEXT(qrds, link) != nullptr ||
      dns_message_nextname(msg, DNS_SECTION_QUESTION) != UMO_R_NOMORE) {
    ns_client_error(client, DNS_R_FORMERR);
    return;
  }
  q->qtype = qrds->type;
  // Meta types other than ANY, and transfers, are not answered here yet.
  if (q->qtype == 251 || q->qtype == 252) {
    ns_client_error(client, DNS_R_NOTIMP);
    return;
  }
  if ((q->qtype >= 128 && q->qtype < 255) || q->qtype == dns_rdatatype_rrsig) {
    if (q->qtype != dns_rdatatype_rrsig) {
      ns_client_error(client, DNS_R_FORMERR);
      return;
    }
  }
  umo_result_t result = dns_message_reply(msg, true);
  if (result != UMO_R_SUCCESS) {
    ns_client_next(client, result);
    return;
  }
  // The question name stays in the message; the query works on a copy of it.
  q->origqname = ns_client_newname(client, qname);
  q->qname = q->origqname;
  if (q->qname == nullptr) {
    ns_client_error(client, DNS_R_SERVFAIL);
    return;
  }
  query_find(client);
}
