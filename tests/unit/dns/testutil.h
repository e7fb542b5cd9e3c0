#pragma once
// Helpers shared by the DNS library's unit tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/list.h>
#include <umo/region.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace testutil {

// Rdatasets kept from a load (add is a load callback), replayed in load order
// as a record source for the writer (source).
struct RecordReplay {
  struct Set {
    dns_fixedname_t owner;
    dns_rdatalist_t list;
    std::vector<dns_rdata_t> rdata;
    std::vector<std::vector<unsigned char>> data;
    dns_rdataset_t rds;
  };
  std::vector<Set *> sets;
  size_t next = 0;

  RecordReplay() = default;
  RecordReplay(const RecordReplay &) = delete;
  ~RecordReplay() {
    for (Set *s : sets) {
      if (dns_rdataset_isassociated(&s->rds)) dns_rdataset_disassociate(&s->rds);
      delete s;
    }
  }
  static umo_result_t add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
    RecordReplay *z = static_cast<RecordReplay *>(arg);
    Set *s = new Set;
    dns_name_copy(owner, dns_fixedname_initname(&s->owner));
    dns_rdatalist_init(&s->list);
    s->list.type = rds->type;
    s->list.covers = rds->covers;
    s->list.rdclass = rds->rdclass;
    s->list.ttl = rds->ttl;
    unsigned n = dns_rdataset_count(rds);
    s->rdata.resize(n);
    s->data.resize(n);
    unsigned i = 0;
    for (umo_result_t r = dns_rdataset_first(rds); r == UMO_R_SUCCESS; r = dns_rdataset_next(rds)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rd);
      s->data[i].assign(rd.data, rd.data + rd.length);
      dns_rdata_init(&s->rdata[i]);
      umo_region_t reg = {s->data[i].data(), unsigned(s->data[i].size())};
      dns_rdata_fromregion(&s->rdata[i], rd.rdclass, rd.type, &reg);
      UMO_LIST_APPEND(s->list.rdata, &s->rdata[i], link);
      i++;
    }
    dns_rdataset_init(&s->rds);
    dns_rdatalist_tordataset(&s->list, &s->rds);
    z->sets.push_back(s);
    return UMO_R_SUCCESS;
  }
  static umo_result_t source(void *arg, const dns_name_t **ownerp, dns_rdataset_t **rdsp) {
    RecordReplay *z = static_cast<RecordReplay *>(arg);
    if (z->next == z->sets.size()) return UMO_R_NOMORE;
    Set *s = z->sets[z->next++];
    *ownerp = dns_fixedname_name(&s->owner);
    *rdsp = &s->rds;
    return UMO_R_SUCCESS;
  }
  // Every record as "owner ttl class type rdata", sorted, for comparisons that
  // must not depend on batching.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (Set *s : sets) {
      char owner[DNS_NAME_FORMATSIZE], type[DNS_RDATATYPE_FORMATSIZE];
      dns_name_format(dns_fixedname_name(&s->owner), owner, sizeof(owner));
      dns_rdatatype_format(s->list.type, type, sizeof(type));
      for (const dns_rdata_t &rd : s->rdata) {
        char buf[70000];
        umo_buffer_t b;
        umo_buffer_init(&b, buf, sizeof(buf));
        EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &b), UMO_R_SUCCESS);
        out.push_back(std::string(owner) + " " + std::to_string(s->list.ttl) + " " + type +
                      " " + std::string(buf, b.used));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace testutil
