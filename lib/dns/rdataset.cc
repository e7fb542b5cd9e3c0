// Generic rdataset operations, written once over the storage's methods: iteration,
// text, wire rendering in rrset order with clean back-out on a full buffer, TTL
// trimming against signatures, and the names for the additional section.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <umo/assertions.h>
#include <umo/random.h>
#include <umo/serial.h>
#include <umo/util.h>

#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace {

// The question pseudo-storage: no rdata at all.
void question_disassociate(dns_rdataset_t *) {}
// Serves as both first and next, so walking a question ends at once.
umo_result_t question_cursor(dns_rdataset_t *) { return UMO_R_NOMORE; }
// Cannot be reached by a caller that respects the result of first, which does not succeed for a
// question.
void question_current(dns_rdataset_t *, dns_rdata_t *) { INSIST(false); }
// This also overwrites the target's link; dns_rdataset_clone saves it before the call and puts it
// back.
void question_clone(dns_rdataset_t *source, dns_rdataset_t *target) { *target = *source; }
unsigned int question_count(dns_rdataset_t *) { return 0; }

dns_rdatasetmethods_t question_methods = {
    question_disassociate, question_cursor, question_cursor, question_current,
    question_clone,        question_count,  nullptr,         nullptr,
    nullptr,               nullptr,         nullptr,         nullptr,
    nullptr,               nullptr,         nullptr,         nullptr,
};

// Leaves magic and link alone, so a set stays valid and stays on its list while it is emptied for
// reuse.
void clearfields(dns_rdataset_t *rds) {
  rds->methods = nullptr;
  rds->rdclass = 0;
  rds->type = 0;
  rds->ttl = 0;
  rds->trust = 0;
  rds->covers = 0;
  rds->attributes = 0;
  rds->count = DNS_RDATASET_COUNT_UNDEFINED;
  rds->resign = 0;
  rds->private1 = nullptr;
  rds->private2 = nullptr;
  rds->private3 = nullptr;
  rds->privateuint4 = 0;
  rds->private5 = nullptr;
  rds->private6 = nullptr;
  rds->private7 = nullptr;
}

// The methods pointer is the only mark of association, which is why clearing it is enough to make
// a set free.
bool associated(const dns_rdataset_t *rds) { return rds->methods != nullptr; }

// Returns from the enclosing function on failure and leaves partial output in the buffer. The
// public text and wire functions remember where they began and cut the buffer back.
#define CHECK(x)                        \
  do {                                  \
    umo_result_t _r = (x);              \
    if (_r != UMO_R_SUCCESS) return _r; \
  } while (0)

// Tabs (of 8) to reach `column`; at least one separator.
umo_result_t tabto(umo_buffer_t *target, unsigned int linestart, unsigned int column) {
  // Finds the present column by replaying the line so far. A tab moves to the next multiple of 8:
  // from column 11 it goes to (11 / 8 + 1) * 8 = 16.
  unsigned int col = 0;
  for (unsigned int i = linestart; i < umo_buffer_usedlength(target); i++)
    col = umo_buffer_base(target)[i] == '\t' ? (col / 8 + 1) * 8 : col + 1;
  bool any = false;
  // After a 12-character owner, reaching column 24 takes two tabs, through 16.
  while (col < column) {
    CHECK(umo_buffer_putuint8c(target, '\t'));
    col = (col / 8 + 1) * 8;
    any = true;
  }
  // Text that already reaches the column, such as a 30-character owner before column 24, gets one
  // space so that the fields do not run together.
  if (!any) CHECK(umo_buffer_putuint8c(target, ' '));
  return UMO_R_SUCCESS;
}

umo_result_t putnumber(umo_buffer_t *target, unsigned long v) {
  // A 64-bit value has at most 20 digits, which fits with the terminator.
  char buf[24];
  snprintf(buf, sizeof(buf), "%lu", v);
  return umo_buffer_putstrc(target, buf);
}

// Writes one line with the TTL at column 24, class at 32, type at 40 and data at 48, each moved
// right if the text before it is too long. Null rdata means a question, which has neither TTL nor
// data.
umo_result_t totext_line(dns_rdataset_t *rds, const dns_name_t *owner, bool omit_final_dot,
                         const dns_rdata_t *rdata, umo_buffer_t *target) {
  unsigned int linestart = umo_buffer_usedlength(target);
  CHECK(dns_name_totext(owner, omit_final_dot, target));
  if (rdata != nullptr) {
    CHECK(tabto(target, linestart, 24));
    CHECK(putnumber(target, rds->ttl));
  }
  CHECK(tabto(target, linestart, 32));
  CHECK(dns_rdataclass_totext(rds->rdclass, target));
  CHECK(tabto(target, linestart, 40));
  CHECK(dns_rdatatype_totext(rds->type, target));
  // An update record without data, such as one that deletes a whole set, ends after its type.
  if (rdata != nullptr && !((rdata->flags & DNS_RDATA_UPDATE) != 0 && rdata->length == 0)) {
    CHECK(tabto(target, linestart, 48));
    CHECK(dns_rdata_totext(rdata, nullptr, target));
  }
  return umo_buffer_putuint8c(target, '\n');
}

// Small inline store of the rdata of one set, spilling to the heap for big sets.
struct rdatavec {
  // The first 16 records stay here, so ordinary sets need no heap allocation.
  dns_rdata_t inl[16];
  std::vector<dns_rdata_t> heap;
  unsigned int n = 0;
  // The records are contiguous in either store, as sorting and swapping need. The pointer must be
  // taken after the last push, because a push can move everything to new memory.
  dns_rdata_t *data() { return heap.empty() ? inl : heap.data(); }
  void push(const dns_rdata_t &r) {
    if (heap.empty() && n < 16) {
      inl[n++] = r;
      return;
    }
    // The 17th record moves the 16 inline ones to the heap before it is added, so order is kept.
    // From then on heap is not empty and all later records go there.
    if (heap.empty()) heap.assign(inl, inl + n);
    heap.push_back(r);
    n++;
  }
};

// Length of the uncompressed name at the start of d (n bytes), 0 when none is;
// its label offsets go to offsets (DNS_NAME_MAXLABELS of them) and its label
// count to *labels.
unsigned int leading_name(const unsigned char *d, unsigned int n, unsigned char *offsets,
                          unsigned int *labels) {
  unsigned int pos = 0, count = 0;
  // Bounded by the data and by the longest legal name. A label that claims more bytes than there
  // are carries pos past n and ends the loop, which then returns 0.
  while (pos < n && pos < DNS_NAME_MAXWIRE) {
    unsigned int c = d[pos];
    // Also turns away compression pointers, whose first byte has its two top bits set and so
    // exceeds the label limit. Only plain names are accepted.
    if (c > DNS_NAME_LABELLEN) return 0;
    offsets[count++] = (unsigned char)pos;
    // Steps over the length byte and the label. For the bytes 3 w w w 0, pos goes 0, 4, 5: the
    // offsets are 0 and 4, there are two labels counting the root, and the result is 5.
    pos += c + 1;
    if (c == 0) {
      *labels = count;
      return pos <= n && pos <= DNS_NAME_MAXWIRE ? pos : 0;
    }
  }
  return 0;
}

// Renders the name leading_name found: the name dns_name_fromregion would make
// of those bytes, built from what the scan already knows.
umo_result_t name_towire(const unsigned char *d, unsigned int len, unsigned char *offsets,
                         unsigned int labels, dns_compress_t *cctx, umo_buffer_t *target) {
  // The name is a view on the rdata and the caller's offsets, so nothing is copied or freed. It is
  // marked absolute because leading_name accepts only names that end in the root label.
  dns_name_t nm;
  dns_name_init(&nm, offsets);
  nm.ndata = const_cast<unsigned char *>(d);
  nm.length = len;
  nm.labels = labels;
  nm.attributes = DNS_NAMEATTR_ABSOLUTE;
  return dns_name_towire(&nm, cctx, target);
}

// The rdata of the types answers carry most often written without the generic
// field walk: addresses (no names: the bytes as they are), and the SOA of every
// negative answer, NS, CNAME and PTR with the same compressible names, the same
// bytes. Anything unusual goes the generic way; *done says whether this did the
// work.
umo_result_t rdata_towire_quick(const dns_rdata_t *rdata, dns_compress_t *cctx,
                                umo_buffer_t *target, bool *done) {
  *done = false;
  // Update records, empty rdata and other classes are left to the generic code. Success with *done
  // still false means nothing was written, so the caller must then call dns_rdata_towire.
  if (rdata->rdclass != dns_rdataclass_in || rdata->flags != 0 || rdata->length == 0)
    return UMO_R_SUCCESS;
  const unsigned char *d = rdata->data;
  unsigned int n = rdata->length;
  unsigned char off1[DNS_NAME_MAXLABELS], off2[DNS_NAME_MAXLABELS];
  unsigned int labels1 = 0, labels2 = 0;
  switch (rdata->type) {
    case dns_rdatatype_a:
    case dns_rdatatype_aaaa:
      *done = true;
      // Space is checked before the copy because memcpy and the change of used below bypass the
      // buffer's own checks.
      if (umo_buffer_availablelength(target) < n) return UMO_R_NOSPACE;
      // (The usual lengths spelled out: copies of a known size need no call.)
      if (n == 4)
        memcpy(umo_buffer_used(target), d, 4);
      else if (n == 16)
        memcpy(umo_buffer_used(target), d, 16);
      else
        memcpy(umo_buffer_used(target), d, n);
      target->used += n;
      return UMO_R_SUCCESS;
    case dns_rdatatype_soa: {
      // The second name is looked for only if the first is good, since otherwise its start is
      // unknown.
      unsigned int a = leading_name(d, n, off1, &labels1);
      unsigned int b = a == 0 ? 0 : leading_name(d + a, n - a, off2, &labels2);
      // Exactly 20 bytes must remain: serial, refresh, retry, expire and minimum at 4 bytes each.
      // Both names are verified before anything is written, so a malformed SOA reaches the generic
      // code with the buffer untouched.
      if (b == 0 || n - a - b != 20) return UMO_R_SUCCESS;
      *done = true;
      // The names go out in rdata order, which lets the second be compressed against the first
      // when they share a suffix.
      CHECK(name_towire(d, a, off1, labels1, cctx, target));
      CHECK(name_towire(d + a, b, off2, labels2, cctx, target));
      // Checked only now, because compression decides how much room the names take.
      if (umo_buffer_availablelength(target) < 20) return UMO_R_NOSPACE;
      memcpy(umo_buffer_used(target), d + a + b, 20);
      target->used += 20;
      return UMO_R_SUCCESS;
    }
    case dns_rdatatype_ns:
    case dns_rdatatype_cname:
    case dns_rdatatype_ptr: {
      // The name must fill the rdata exactly. Trailing bytes or a bad name, for which the result
      // is 0, go to the generic code.
      if (leading_name(d, n, off1, &labels1) != n) return UMO_R_SUCCESS;
      *done = true;
      return name_towire(d, n, off1, labels1, cctx, target);
    }
    default:
      return UMO_R_SUCCESS;
  }
}

// Writes one complete record: owner, fixed fields, rdata, then the length. On failure the partial
// record and the changed compression methods remain; dns_rdataset_towiresorted undoes both.
umo_result_t putrecord(const dns_rdataset_t *rds, const dns_name_t *owner, const dns_rdata_t *rdata,
                       dns_compress_t *cctx, umo_buffer_t *target) {
  // Set for each record and not once per set, so that the owner name does not depend on what
  // writing the previous rdata left in the context.
  if (cctx != nullptr) dns_compress_setmethods(cctx, DNS_COMPRESS_GLOBAL14);
  CHECK(dns_name_towire(owner, cctx, target));
  // Type, class, TTL and a length filled in below: one check for all ten bytes.
  if (umo_buffer_availablelength(target) < 10) return UMO_R_NOSPACE;
  // The length field follows type (2), class (2) and TTL (4), hence 8. An offset is kept because
  // the final length is known only after the rdata is written.
  unsigned int lenpos = umo_buffer_usedlength(target) + 8;
  unsigned char *f = umo_buffer_used(target);
  umo::put16(f, rds->type);
  umo::put16(f + 2, rds->rdclass);
  umo::put32(f + 4, rds->ttl);
  umo::put16(f + 8, 0);
  target->used += 10;
  bool done = false;
  // The quick path is tried only with a compression context; without one the generic code writes
  // everything.
  if (cctx != nullptr) CHECK(rdata_towire_quick(rdata, cctx, target, &done));
  if (!done) CHECK(dns_rdata_towire(rdata, cctx, target));
  // Counts what follows the 2-byte length field. If the field is at 38 and an A record's address
  // ends at 44, the length is 44 - 38 - 2 = 4. With compressed names it is smaller than
  // rdata->length.
  unsigned int len = umo_buffer_usedlength(target) - lenpos - 2;
  unsigned char *p = umo_buffer_base(target) + lenpos;
  p[0] = (unsigned char)(len >> 8);
  p[1] = (unsigned char)len;
  return UMO_R_SUCCESS;
}

}  // namespace

// Must come before any other call on a set, since the others check the magic set here. It does not
// release an earlier association, so it is meant for fresh or already released sets.
void dns_rdataset_init(dns_rdataset_t *rdataset) {
  REQUIRE(rdataset != nullptr);
  rdataset->magic = DNS_RDATASET_MAGIC;
  UMO_LINK_INIT(rdataset, link);
  clearfields(rdataset);
}

// The set must be disassociated first, or whatever its storage holds for it would be lost.
// Afterwards every function here that checks the magic refuses it until it is initialised again.
void dns_rdataset_invalidate(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  REQUIRE(!associated(rdataset));
  rdataset->magic = 0;
}

void dns_rdataset_disassociate(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  REQUIRE(associated(rdataset));
  // The storage goes first because it needs the private fields that clearfields wipes.
  rdataset->methods->disassociate(rdataset);
  clearfields(rdataset);
}

// Unlike dns_rdataset_disassociate, accepts a set that is not associated and clears only the
// methods. Type, TTL, attributes and count keep their old values, so a caller that reuses the set
// must not expect them to be zero.
void dns_rdataset_release(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  if (!associated(rdataset)) return;
  rdataset->methods->disassociate(rdataset);
  rdataset->methods = nullptr;
}

bool dns_rdataset_isassociated(const dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  return associated(rdataset);
}

// Turns the set into a type and class without records. The attribute is what makes the text and
// wire functions write the short question form. TTL is not touched.
void dns_rdataset_makequestion(dns_rdataset_t *rdataset, dns_rdataclass_t rdclass,
                               dns_rdatatype_t type) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  REQUIRE(!associated(rdataset));
  rdataset->methods = &question_methods;
  rdataset->rdclass = rdclass;
  rdataset->type = type;
  rdataset->attributes |= DNS_RDATASETATTR_QUESTION;
}

// The clone has an association of its own and has to be disassociated separately from the source.
void dns_rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  REQUIRE(DNS_RDATASET_VALID(source) && associated(source));
  REQUIRE(DNS_RDATASET_VALID(target) && !associated(target));
  // A storage may copy the whole structure, as question_clone does, and the target may already be
  // on a list, so its link is put back afterwards.
  auto link = target->link;
  source->methods->clone(source, target);
  target->link = link;
}

unsigned int dns_rdataset_count(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  return rdataset->methods->count(rdataset);
}

// Starts or restarts a walk. The cursor belongs to the set, so two walks over one set disturb each
// other; clone the set for a nested walk. Text output, rendering and the additional-data walk move
// the cursor too.
umo_result_t dns_rdataset_first(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  return rdataset->methods->first(rdataset);
}

umo_result_t dns_rdataset_next(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  return rdataset->methods->next(rdataset);
}

// Needs a preceding first or next that succeeded. The callers here pass an rdata fresh from
// DNS_RDATA_INIT for each record.
void dns_rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  REQUIRE(rdata != nullptr);
  rdataset->methods->current(rdataset, rdata);
}

// Writes one line for each record, or one line in all for a question. An associated set without
// records writes nothing and succeeds.
umo_result_t dns_rdataset_totext(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 bool omit_final_dot, bool question, umo_buffer_t *target) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  REQUIRE(owner_name != nullptr && UMO_BUFFER_VALID(target));
  unsigned int start = umo_buffer_usedlength(target);
  umo_result_t result = UMO_R_SUCCESS;
  if (question || (rdataset->attributes & DNS_RDATASETATTR_QUESTION) != 0) {
    result = totext_line(rdataset, owner_name, omit_final_dot, nullptr, target);
  } else {
    // Stops at the end of the set or at the first line that fails; the iteration result and the
    // text result are kept apart so that the normal end is not taken for an error.
    for (umo_result_t r = dns_rdataset_first(rdataset); r == UMO_R_SUCCESS && result == UMO_R_SUCCESS;
         r = dns_rdataset_next(rdataset)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rdataset, &rdata);
      result = totext_line(rdataset, owner_name, omit_final_dot, &rdata, target);
    }
  }
  if (result != UMO_R_SUCCESS) {
    // Drops the lines already written, so the caller can retry with a larger buffer.
    target->used = start;
    return result;
  }
  // The terminator is a convenience past the used part: it is not counted, and a full buffer has
  // none.
  if (umo_buffer_availablelength(target) > 0) *umo_buffer_used(target) = '\0';
  return UMO_R_SUCCESS;
}

// Renders the whole set or nothing. On failure the buffer, the compression table and the
// compression methods go back to where they were; on success *countp grows by the number of
// records written. It is added to and not set, so the caller must initialise it.
umo_result_t dns_rdataset_towiresorted(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                       dns_compress_t *cctx, umo_buffer_t *target,
                                       dns_rdatasetorderfunc_t order, const void *order_arg,
                                       unsigned int options, unsigned int *countp) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  REQUIRE(owner_name != nullptr && UMO_BUFFER_VALID(target) && countp != nullptr);
  // Negative sets have their own layout, so their storage renders them, and the ordering and
  // back-out below do not apply.
  if ((rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) {
    if (rdataset->methods->towire == nullptr) return UMO_R_NOTIMPLEMENTED;
    return rdataset->methods->towire(rdataset, owner_name, cctx, target, options, countp);
  }
  unsigned int start = umo_buffer_usedlength(target);
  unsigned int methods = cctx != nullptr ? dns_compress_getmethods(cctx) : 0;
  auto backout = [&](umo_result_t r) {
    if (cctx != nullptr) {
      // Names recorded at or after start must be forgotten, or later names could point into bytes
      // that are no longer there. The clamp prevents wrapping: an offset of 65546 cast to 16 bits
      // would be 10 and throw away nearly every good entry.
      dns_compress_rollback(cctx, uint16_t(start > 0xffff ? 0xffff : start));
      dns_compress_setmethods(cctx, methods);
    }
    target->used = start;
    return r;
  };

  if ((rdataset->attributes & DNS_RDATASETATTR_QUESTION) != 0) {
    if (cctx != nullptr) dns_compress_setmethods(cctx, DNS_COMPRESS_GLOBAL14);
    umo_result_t r = dns_name_towire(owner_name, cctx, target);
    // A question has only type and class after the name, 4 bytes, and no TTL or length.
    if (r == UMO_R_SUCCESS && umo_buffer_availablelength(target) < 4) r = UMO_R_NOSPACE;
    if (r != UMO_R_SUCCESS) return backout(r);
    unsigned char *f = umo_buffer_used(target);
    umo::put16(f, rdataset->type);
    umo::put16(f + 2, rdataset->rdclass);
    target->used += 4;
    if (cctx != nullptr) dns_compress_setmethods(cctx, methods);
    *countp += 1;
    return UMO_R_SUCCESS;
  }
  // Leaving out a DNSSEC set counts as success, with *countp unchanged.
  if ((options & DNS_RDATASETTOWIRE_OMITDNSSEC) != 0 && dns_rdatatype_isdnssec(rdataset->type))
    return UMO_R_SUCCESS;

  // The set was checked above: its methods are called directly.
  const dns_rdatasetmethods_t *m = rdataset->methods;
  // An empty set is no error and adds nothing. The compression methods have not been changed yet,
  // so there is nothing to restore.
  if (m->first(rdataset) != UMO_R_SUCCESS) return UMO_R_SUCCESS;
  dns_rdata_t one = DNS_RDATA_INIT;
  // Taken before next is called, because that call moves the cursor on.
  m->current(rdataset, &one);
  if (m->next(rdataset) != UMO_R_SUCCESS) {
    // One record (most answers): no order, rotation or shuffle can move it, and
    // none of them looks at it, so it goes out as it is.
    umo_result_t r = putrecord(rdataset, owner_name, &one, cctx, target);
    if (r != UMO_R_SUCCESS) return backout(r);
    if (cctx != nullptr) dns_compress_setmethods(cctx, methods);
    *countp += 1;
    return UMO_R_SUCCESS;
  }

  rdatavec v;
  v.push(one);
  // The call to next above has already reached the second record, so the loop reads before it
  // advances. With three records, the first is pushed above and the loop adds the other two.
  for (umo_result_t r = UMO_R_SUCCESS; r == UMO_R_SUCCESS; r = m->next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    m->current(rdataset, &rdata);
    v.push(rdata);
  }
  dns_rdata_t *list = v.data();
  unsigned int n = v.n;
  if (n == 0) return UMO_R_SUCCESS;

  // One ordering applies, tried in this order: the caller's function, stored order, random, then
  // rotation by count. Without any of them the stored order is kept.
  unsigned int first = 0;
  if (order != nullptr) {
    // The sort is stable, so records with equal keys stay in stored order.
    std::stable_sort(list, list + n, [&](const dns_rdata_t &a, const dns_rdata_t &b) {
      return order(&a, order_arg) < order(&b, order_arg);
    });
  } else if ((rdataset->attributes &
              (DNS_RDATASETATTR_FIXEDORDER | DNS_RDATASETATTR_LOADORDER)) != 0) {
    // stored order
  } else if ((rdataset->attributes & DNS_RDATASETATTR_RANDOMIZE) != 0) {
    // A Fisher-Yates shuffle: each position from the last down takes a random record from those
    // not yet placed, itself included. For four records the draws are among 4, 3 and 2, so each of
    // the 24 orders can come up.
    for (unsigned int i = n - 1; i > 0; i--) std::swap(list[i], list[umo_random_uniform(i + 1)]);
  } else if (rdataset->count != DNS_RDATASET_COUNT_UNDEFINED) {
    // With count 5 and three records, first is 2 and the output order is 2, 0, 1. The count is
    // only read here, so whoever sets it must change it for the rotation to move on.
    first = rdataset->count % n;
  }

  for (unsigned int i = 0; i < n; i++) {
    umo_result_t r = putrecord(rdataset, owner_name, &list[(first + i) % n], cctx, target);
    // A record that does not fit takes the earlier ones with it, so a partial set is not left in
    // the message.
    if (r != UMO_R_SUCCESS) return backout(r);
  }
  if (cctx != nullptr) dns_compress_setmethods(cctx, methods);
  *countp += n;
  return UMO_R_SUCCESS;
}

// Without an order function the attributes and count of the set decide the order.
umo_result_t dns_rdataset_towire(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 dns_compress_t *cctx, umo_buffer_t *target,
                                 unsigned int options, unsigned int *countp) {
  return dns_rdataset_towiresorted(rdataset, owner_name, cctx, target, nullptr, nullptr, options,
                                   countp);
}

namespace {
// State of one additional-data walk: the caller's callback with its argument, and the names
// already passed on.
struct adctx {
  dns_additionaldatafunc_t add;
  void *arg;
  std::vector<dns_name_t> names;
};

// Stands between dns_rdata_additionaldata and the caller's callback so that, say, two MX records
// with the same host cause one lookup. Only the name is compared: a repeat with a different type
// is dropped as well.
umo_result_t addonce(void *arg, const dns_name_t *name, dns_rdatatype_t type) {
  adctx *c = static_cast<adctx *>(arg);
  for (const dns_name_t &n : c->names)
    if (dns_name_equal(&n, name)) return UMO_R_SUCCESS;
  // The copy is a view of the name's bytes, so the list is valid only as long as the storage is.
  dns_name_t copy;
  dns_name_init(&copy, nullptr);
  dns_name_clone(name, &copy);
  c->names.push_back(copy);
  return c->add(c->arg, name, type);
}
}  // namespace

// Passes each distinct name in the set to the callback once, across all records. The first result
// other than success ends the walk and is returned. A negative set yields no names.
umo_result_t dns_rdataset_additionaldata(dns_rdataset_t *rdataset,
                                         dns_additionaldatafunc_t add, void *arg) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset) && add != nullptr);
  if ((rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) return UMO_R_SUCCESS;
  adctx c{add, arg, {}};
  for (umo_result_t r = dns_rdataset_first(rdataset); r == UMO_R_SUCCESS;
       r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    // The names view the storage, which stays put while the set is associated.
    umo_result_t result = dns_rdata_additionaldata(&rdata, addonce, &c);
    if (result != UMO_R_SUCCESS) return result;
  }
  return UMO_R_SUCCESS;
}

// What may be attached is up to the storage: an rdatalist wants a name holding an NSEC or NSEC3
// set with its signatures, and a question has no such method.
umo_result_t dns_rdataset_addnoqname(dns_rdataset_t *rdataset, dns_name_t *name) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  if (rdataset->methods->addnoqname == nullptr) return UMO_R_NOTIMPLEMENTED;
  return rdataset->methods->addnoqname(rdataset, name);
}

// On success name, neg and negsig are filled in by the storage. With an rdatalist, the two sets
// must come in unassociated.
umo_result_t dns_rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  REQUIRE(name != nullptr && neg != nullptr && negsig != nullptr);
  if (rdataset->methods->getnoqname == nullptr) {
    // A storage that sets the attribute must be able to give the proof.
    INSIST((rdataset->attributes & DNS_RDATASETATTR_NOQNAME) == 0);
    return UMO_R_NOTIMPLEMENTED;
  }
  return rdataset->methods->getnoqname(rdataset, name, neg, negsig);
}

umo_result_t dns_rdataset_addclosest(dns_rdataset_t *rdataset, dns_name_t *name) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  if (rdataset->methods->addclosest == nullptr) return UMO_R_NOTIMPLEMENTED;
  return rdataset->methods->addclosest(rdataset, name);
}

// Works as dns_rdataset_getnoqname does, for the closest-encloser proof; the two proofs are
// independent and a set may have both.
umo_result_t dns_rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  REQUIRE(name != nullptr && neg != nullptr && negsig != nullptr);
  if (rdataset->methods->getclosest == nullptr) {
    // An attribute without a method to back it would promise callers a proof they cannot get.
    INSIST((rdataset->attributes & DNS_RDATASETATTR_CLOSEST) == 0);
    return UMO_R_NOTIMPLEMENTED;
  }
  return rdataset->methods->getclosest(rdataset, name, neg, negsig);
}

// The three additional-cache functions only check the set and forward to the storage, which alone
// gives the arguments meaning. UMO_R_NOTIMPLEMENTED tells the caller to do without the cache.
umo_result_t dns_rdataset_getadditional(dns_rdataset_t *rdataset,
                                        dns_rdatasetadditional_t type, dns_rdatatype_t qtype,
                                        dns_acache_t *acache, dns_zone_t **zonep,
                                        dns_db_t **dbp, dns_dbversion_t **versionp,
                                        dns_dbnode_t **nodep, dns_name_t *fname,
                                        dns_message_t *msg, umo_stdtime_t now) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  if (rdataset->methods->getadditional == nullptr) return UMO_R_NOTIMPLEMENTED;
  return rdataset->methods->getadditional(rdataset, type, qtype, acache, zonep, dbp, versionp,
                                          nodep, fname, msg, now);
}

umo_result_t dns_rdataset_setadditional(dns_rdataset_t *rdataset,
                                        dns_rdatasetadditional_t type, dns_rdatatype_t qtype,
                                        dns_acache_t *acache, dns_zone_t *zone, dns_db_t *db,
                                        dns_dbversion_t *version, dns_dbnode_t *node,
                                        dns_name_t *fname) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  if (rdataset->methods->setadditional == nullptr) return UMO_R_NOTIMPLEMENTED;
  return rdataset->methods->setadditional(rdataset, type, qtype, acache, zone, db, version, node,
                                          fname);
}

umo_result_t dns_rdataset_putadditional(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                        dns_rdatasetadditional_t type, dns_rdatatype_t qtype) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  if (rdataset->methods->putadditional == nullptr) return UMO_R_NOTIMPLEMENTED;
  return rdataset->methods->putadditional(acache, rdataset, type, qtype);
}

// The storage is told first if it keeps a trust level. The set's own field changes in either case,
// but clones made earlier keep their old value.
void dns_rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  if (rdataset->methods->settrust != nullptr) rdataset->methods->settrust(rdataset, trust);
  rdataset->trust = trust;
}

// Without an expire method this does nothing and gives no sign of it.
void dns_rdataset_expire(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && associated(rdataset));
  if (rdataset->methods->expire != nullptr) rdataset->methods->expire(rdataset);
}

// Gives a set and its signature set one common TTL, so that neither outlives the other or the
// signature's validity. It only ever lowers the two TTLs.
void dns_rdataset_trimttl(dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          dns_rdata_rrsig_t *rrsig, umo_stdtime_t now, bool acceptexpired) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && DNS_RDATASET_VALID(sigrdataset));
  REQUIRE(rrsig != nullptr);
  dns_ttl_t ttl;
  // Times are 32-bit serial numbers, so the comparison and the unsigned subtraction both hold
  // across the wrap: with now at 4294967000 and expiry at 100, 396 seconds remain. An expiry equal
  // to now counts as expired.
  if (umo_serial_gt(rrsig->timeexpire, now))
    ttl = rrsig->timeexpire - now;
  else
    ttl = acceptexpired ? 120 : 0;
  // The smallest limit wins: with 500 seconds of validity left, TTLs of 3600 and 300 and an
  // original TTL of 3600, both sets get 300. The 120 seconds for an accepted expired signature are
  // likewise only an upper bound.
  ttl = std::min({ttl, rdataset->ttl, sigrdataset->ttl, rrsig->originalttl});
  rdataset->ttl = ttl;
  sigrdataset->ttl = ttl;
}
