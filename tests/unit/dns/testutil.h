#pragma once
// Helpers shared by the DNS library's unit tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/list.h>
#include <umo/region.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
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

// A list of IN records of one type made from their texts (relative names are
// under the root), seen as an rdataset; owns all its memory.
struct TextSet {
  dns_rdatalist_t list;
  std::vector<dns_rdata_t> rdatas;
  std::vector<unsigned char> store = std::vector<unsigned char>(8192);
  dns_rdataset_t rds;

  TextSet(umo_mem_t *mctx, dns_rdatatype_t type, dns_ttl_t ttl,
          const std::vector<std::string> &texts, dns_rdatatype_t covers = 0) {
    dns_rdatalist_init(&list);
    list.type = type;
    list.rdclass = dns_rdataclass_in;
    list.ttl = ttl;
    list.covers = covers;
    rdatas.resize(texts.size());
    umo_buffer_t target;
    umo_buffer_init(&target, store.data(), unsigned(store.size()));
    for (size_t i = 0; i < texts.size(); i++) {
      umo_lex_t *lex = nullptr;
      umo_lex_create(mctx, 4096, &lex);
      umo_buffer_t src;
      umo_buffer_init(&src, const_cast<char *>(texts[i].data()), unsigned(texts[i].size()));
      umo_buffer_add(&src, unsigned(texts[i].size()));
      umo_lex_openbuffer(lex, &src);
      dns_rdata_init(&rdatas[i]);
      EXPECT_EQ(dns_rdata_fromtext(&rdatas[i], dns_rdataclass_in, type, lex, dns_rootname, 0,
                                   mctx, &target, nullptr),
                UMO_R_SUCCESS)
          << texts[i];
      umo_lex_destroy(&lex);
      UMO_LIST_APPEND(list.rdata, &rdatas[i], link);
    }
    dns_rdataset_init(&rds);
    EXPECT_EQ(dns_rdatalist_tordataset(&list, &rds), UMO_R_SUCCESS);
  }
  TextSet(const TextSet &) = delete;
  TextSet &operator=(const TextSet &) = delete;
  ~TextSet() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
};

}  // namespace testutil
