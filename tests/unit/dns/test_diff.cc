// Diffs: tuples own their data, a minimal diff drops changes that undo each
// other, sort and load group records as callers expect, print gives one line per
// change, and apply refuses changes that would do nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rriterator.h>

namespace {

// A test queues changes in one diff and compares text made from it. Tuples handed to the diff
// belong to it, so clearing the diff in TearDown is enough to free them, and a tuple that was lost
// on the way shows up as memory still in use.
class Diff : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  dns_diff_t diff;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    dns_diff_init(mctx, &diff);
  }
  // The order matters: the diff gives its tuples back to the context first, then the count is
  // read, then the context goes.
  void TearDown() override {
    dns_diff_clear(&diff);
    EXPECT_EQ(umo_mem_inuse(mctx), 0u);  // every tuple was freed
    umo_mem_destroy(&mctx);
  }

  // Builds a tuple the way a zone file line would give it: the data text is read by a lexer,
  // turned into wire form in a stack buffer and passed to dns_difftuple_create. The caller owns
  // the result until it hands it to a diff or frees it.
  dns_difftuple_t *tuple(dns_diffop_t op, const char *owner, uint32_t ttl, const char *type,
                         const char *data) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_init(&fn);
    EXPECT_EQ(dns_name_fromstring(name, owner, 0, nullptr), UMO_R_SUCCESS);
    dns_rdatatype_t rtype;
    EXPECT_EQ(dns_rdatatype_fromstring(&rtype, type), UMO_R_SUCCESS);
    umo_lex_t *lex = nullptr;
    EXPECT_EQ(umo_lex_create(mctx, 1024, &lex), UMO_R_SUCCESS);
    // The buffer wants writable memory, so the literal is copied into a string. That string has to
    // live until the lexer is destroyed below, because the source buffer points into it.
    std::string text = data;
    umo_buffer_t src;
    umo_buffer_init(&src, text.data(), unsigned(text.size()));
    // Marks the whole text as filled in; without this the buffer would count as empty and the
    // lexer would find nothing to read.
    umo_buffer_add(&src, unsigned(text.size()));
    EXPECT_EQ(umo_lex_openbuffer(lex, &src), UMO_R_SUCCESS);
    unsigned char wire[1024];
    umo_buffer_t target;
    umo_buffer_init(&target, wire, sizeof(wire));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    EXPECT_EQ(dns_rdata_fromtext(&rdata, dns_rdataclass_in, rtype, lex, dns_rootname, 0, mctx,
                                 &target, nullptr),
              UMO_R_SUCCESS);
    umo_lex_destroy(&lex);
    dns_difftuple_t *t = nullptr;
    EXPECT_EQ(dns_difftuple_create(mctx, op, name, ttl, &rdata, &t), UMO_R_SUCCESS);
    std::memset(wire, 0xee, sizeof(wire));  // the tuple must not point here
    return t;
  }
  // Passes the tuple by address because the diff takes it over and sets the pointer to null, which
  // is checked at the end. With minimal set, the new tuple may cancel an earlier one instead of
  // being kept; the pointer is null after that too.
  void append(dns_diffop_t op, const char *owner, uint32_t ttl, const char *type,
              const char *data, bool minimal = true) {
    dns_difftuple_t *t = tuple(op, owner, ttl, type, data);
    if (minimal)
      dns_diff_appendminimal(&diff, &t);
    else
      dns_diff_append(&diff, &t);
    EXPECT_EQ(t, nullptr);
  }
  // Captures the output of dns_diff_print through a memory stream, so that tests can compare it
  // with one string.
  std::string printed() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    EXPECT_EQ(dns_diff_print(&diff, f), UMO_R_SUCCESS);
    // The stream has to be closed before buf and len are read, since they are brought up to date
    // at a flush or close. The buffer itself comes from malloc and is released with free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
};

}  // namespace

TEST_F(Diff, TuplesOwnTheirDataAndPrint) {
  // The original is freed before its copy is printed, so a copy that shared the name or data would
  // read freed memory. The capital letter in the owner also shows that the case is kept.
  dns_difftuple_t *t = tuple(DNS_DIFFOP_ADD, "www.Example.", 3600, "MX", "10 mail.example.");
  dns_difftuple_t *c = nullptr;
  ASSERT_EQ(dns_difftuple_copy(t, &c), UMO_R_SUCCESS);
  dns_difftuple_free(&t);
  EXPECT_EQ(t, nullptr);
  dns_diff_append(&diff, &c);
  // After C++ unescaping the text is "a \"quoted\" text" with its outer quotes. Printing has to
  // put the inner backslashes back for the two to agree.
  append(DNS_DIFFOP_DEL, "example.", 0, "TXT", "\"a \\\"quoted\\\" text\"");
  append(DNS_DIFFOP_EXISTS, "example.", 300, "A", "192.0.2.1");
  EXPECT_EQ(printed(),
            "add www.Example. 3600 IN MX 10 mail.example.\n"
            "del example. 0 IN TXT \"a \\\"quoted\\\" text\"\n"
            "exists example. 300 IN A 192.0.2.1\n");
}

TEST_F(Diff, AppendMinimalCancelsChangesThatUndoEachOther) {
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.2");
  append(DNS_DIFFOP_DEL, "b.example.", 300, "A", "192.0.2.3");
  // Undo the first add (owner in another case: names compare without case).
  append(DNS_DIFFOP_DEL, "A.EXAMPLE.", 300, "A", "192.0.2.1");
  // Undo the delete.
  append(DNS_DIFFOP_ADD, "b.example.", 300, "A", "192.0.2.3");
  // Not the same record: other TTL (a TTL change), other type, other data.
  append(DNS_DIFFOP_DEL, "a.example.", 600, "A", "192.0.2.2");
  // Text data differs by case here, x against X, so both changes stay, although owner names that
  // differ by case were treated as equal above.
  append(DNS_DIFFOP_DEL, "c.example.", 300, "TXT", "\"x\"");
  append(DNS_DIFFOP_ADD, "c.example.", 300, "TXT", "\"X\"");
  // EXISTS never cancels anything.
  append(DNS_DIFFOP_EXISTS, "c.example.", 300, "TXT", "\"x\"");
  EXPECT_EQ(printed(),
            "add a.example. 300 IN A 192.0.2.2\n"
            "del a.example. 600 IN A 192.0.2.2\n"
            "del c.example. 300 IN TXT \"x\"\n"
            "add c.example. 300 IN TXT \"X\"\n"
            "exists c.example. 300 IN TXT \"x\"\n");

  // A plain append keeps both.
  dns_diff_clear(&diff);
  // The last argument selects dns_diff_append, so this pair, which would cancel in a minimal diff,
  // is printed in full.
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1", false);
  append(DNS_DIFFOP_DEL, "a.example.", 300, "A", "192.0.2.1", false);
  EXPECT_EQ(printed(),
            "add a.example. 300 IN A 192.0.2.1\n"
            "del a.example. 300 IN A 192.0.2.1\n");
}

TEST_F(Diff, SortIsStable) {
  append(DNS_DIFFOP_ADD, "b.example.", 1, "A", "192.0.2.1");
  append(DNS_DIFFOP_ADD, "a.example.", 1, "A", "192.0.2.2");
  append(DNS_DIFFOP_ADD, "b.example.", 1, "A", "192.0.2.3");
  append(DNS_DIFFOP_ADD, "a.example.", 1, "A", "192.0.2.4");
  // As with qsort, the comparison receives pointers to array elements. The elements are themselves
  // tuple pointers, hence the extra dereference.
  auto byname = [](const void *a, const void *b) {
    auto *x = *static_cast<dns_difftuple_t *const *>(a);
    auto *y = *static_cast<dns_difftuple_t *const *>(b);
    return dns_name_compare(&x->name, &y->name);
  };
  ASSERT_EQ(dns_diff_sort(&diff, byname), UMO_R_SUCCESS);
  EXPECT_EQ(printed(),
            "add a.example. 1 IN A 192.0.2.2\n"
            "add a.example. 1 IN A 192.0.2.4\n"
            "add b.example. 1 IN A 192.0.2.1\n"
            "add b.example. 1 IN A 192.0.2.3\n");
}

TEST_F(Diff, LoadHandsAdditionsOverAsRdatasets) {
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.2");
  append(DNS_DIFFOP_DEL, "a.example.", 300, "A", "192.0.2.3");  // skipped
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.4");
  append(DNS_DIFFOP_ADD, "a.example.", 600, "A", "192.0.2.5");  // other TTL: own set
  // Both signatures have the type RRSIG, yet they cover A and TXT. They must arrive as two sets,
  // since the covered type is part of what makes a set.
  append(DNS_DIFFOP_ADD, "a.example.", 300, "RRSIG",
         "A 8 2 300 20300101000000 20200101000000 1 example. AAAA");
  append(DNS_DIFFOP_ADD, "a.example.", 300, "RRSIG",
         "TXT 8 2 300 20300101000000 20200101000000 1 example. AAAA");
  struct seen {
    std::vector<std::string> sets;
  } s;
  // The lambda captures nothing so that it can be passed as a plain function pointer; the list to
  // fill comes in through arg. It turns the owner and set into text during the call and keeps no
  // pointer to either.
  auto cb = [](void *arg, const dns_name_t *owner, dns_rdataset_t *rds) -> umo_result_t {
    char name[DNS_NAME_FORMATSIZE], type[DNS_RDATATYPE_FORMATSIZE], covers[DNS_RDATATYPE_FORMATSIZE];
    dns_name_format(owner, name, sizeof(name));
    dns_rdatatype_format(rds->type, type, sizeof(type));
    dns_rdatatype_format(rds->covers, covers, sizeof(covers));
    static_cast<seen *>(arg)->sets.push_back(std::string(name) + " " + type + "/" + covers + " " +
                                             std::to_string(rds->ttl) + " x" +
                                             std::to_string(dns_rdataset_count(rds)));
    return UMO_R_SUCCESS;
  };
  ASSERT_EQ(dns_diff_load(&diff, cb, &s), UMO_R_SUCCESS);
  // Sets that are not signatures have a covered type of 0, which is formatted as TYPE0.
  EXPECT_EQ(s.sets, (std::vector<std::string>{
                        "a.example. A/TYPE0 300 x2",
                        "a.example. A/TYPE0 300 x1",
                        "a.example. A/TYPE0 600 x1",
                        "a.example. RRSIG/A 300 x1",
                        "a.example. RRSIG/TXT 300 x1",
                    }));
  // A failing receiver stops the load with its result.
  auto fail = [](void *, const dns_name_t *, dns_rdataset_t *) -> umo_result_t {
    return UMO_R_QUOTA;
  };
  // This loads the same diff a second time. The receiver's result can come back only if it is
  // called, so the first load must have left the additions in place.
  EXPECT_EQ(dns_diff_load(&diff, fail, nullptr), UMO_R_QUOTA);
}

// --- Applying diffs to a zone database ------------------------------------------------

namespace {

// Adds an empty zone database for example. to the diff fixture. A test appends changes, calls
// apply and then compares content, which reads the zone back as text.
class DiffApply : public Diff {
 protected:
  dns_db_t *db = nullptr;
  // The base goes first because the database is created from its memory context.
  void SetUp() override {
    Diff::SetUp();
    dns_fixedname_t f;
    dns_name_t *origin = dns_fixedname_init(&f);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                            &db),
              UMO_R_SUCCESS);
  }
  // The database must be released before the base counts the memory still in use and destroys the
  // context.
  void TearDown() override {
    dns_db_detach(&db);
    Diff::TearDown();
  }
  // Applies the diff in a new version; commits when it applied.
  umo_result_t apply(bool silently = false) {
    dns_dbversion_t *ver = nullptr;
    EXPECT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
    // The two calls take the same arguments, so one helper can check that both give the same
    // result and leave the same zone.
    umo_result_t result = silently ? dns_diff_applysilently(&diff, db, ver)
                                   : dns_diff_apply(&diff, db, ver);
    // The last argument decides between commit and discard. On failure, changes that were made
    // before the failing one go away with the version. The version is closed in both cases, so the
    // next call can open a new one.
    dns_db_closeversion(db, &ver, result == UMO_R_SUCCESS);
    // Cleared after a failure as well, so that the next round starts with an empty diff and not
    // with the changes that were just refused.
    dns_diff_clear(&diff);
    return result;
  }
  // Every record of the current version, one line each.
  std::string content() {
    dns_rriterator_t it;
    EXPECT_EQ(dns_rriterator_init(&it, db, nullptr, 0), UMO_R_SUCCESS);
    std::string s;
    for (umo_result_t r = dns_rriterator_first(&it); r == UMO_R_SUCCESS; r = dns_rriterator_next(&it)) {
      dns_name_t *name;
      uint32_t ttl;
      dns_rdata_t *rdata;
      // The name and data belong to the iterator's present position, so they are turned into text
      // before the loop moves on.
      dns_rriterator_current(&it, &name, &ttl, nullptr, &rdata);
      char nb[DNS_NAME_FORMATSIZE], tb[DNS_RDATATYPE_FORMATSIZE], db_[1024];
      dns_name_format(name, nb, sizeof(nb));
      dns_rdatatype_format(rdata->type, tb, sizeof(tb));
      umo_buffer_t b;
      umo_buffer_init(&b, db_, sizeof(db_));
      EXPECT_EQ(dns_rdata_totext(rdata, nullptr, &b), UMO_R_SUCCESS);
      // The length comes from the buffer, since the text in it is not relied on to end in a null
      // byte.
      s += std::string(nb) + " " + std::to_string(ttl) + " " + tb + " " +
           std::string(db_, umo_buffer_usedlength(&b)) + "\n";
    }
    dns_rriterator_destroy(&it);
    return s;
  }
};

}  // namespace

TEST_F(DiffApply, AppliesRunsOfChanges) {
  append(DNS_DIFFOP_ADD, "example.", 300, "SOA", "ns.example. h.example. 1 3600 900 604800 300");
  append(DNS_DIFFOP_ADD, "example.", 300, "NS", "ns.example.");
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.2");
  append(DNS_DIFFOP_EXISTS, "a.example.", 300, "A", "192.0.2.1");  // changes nothing
  ASSERT_EQ(apply(), UMO_R_SUCCESS);
  // Content is compared as one string, so the order counts too: the zone's own name first, SOA
  // before NS, and addresses ascending within their set. Five tuples give four lines, as the
  // EXISTS tuple adds nothing.
  const std::string base =
      "example. 300 SOA ns.example. h.example. 1 3600 900 604800 300\n"
      "example. 300 NS ns.example.\n"
      "a.example. 300 A 192.0.2.1\n"
      "a.example. 300 A 192.0.2.2\n";
  EXPECT_EQ(content(), base);

  // Delete one record, the last of another set, add a set elsewhere.
  append(DNS_DIFFOP_DEL, "a.example.", 300, "A", "192.0.2.1");
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.3");
  append(DNS_DIFFOP_ADD, "b.example.", 60, "TXT", "\"new\"");
  // The NS set loses its one record and gets another in the same diff. Both changes become visible
  // with a single commit, so readers of the current version do not see the zone without NS.
  append(DNS_DIFFOP_DEL, "example.", 300, "NS", "ns.example.");
  append(DNS_DIFFOP_ADD, "example.", 300, "NS", "ns2.example.");
  ASSERT_EQ(apply(), UMO_R_SUCCESS);
  EXPECT_EQ(content(),
            "example. 300 SOA ns.example. h.example. 1 3600 900 604800 300\n"
            "example. 300 NS ns2.example.\n"
            "a.example. 300 A 192.0.2.2\n"
            "a.example. 300 A 192.0.2.3\n"
            "b.example. 60 TXT \"new\"\n");
}

TEST_F(DiffApply, ChangesThatWouldDoNothingAreErrors) {
  append(DNS_DIFFOP_ADD, "example.", 300, "SOA", "ns.example. h.example. 1 3600 900 604800 300");
  append(DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1");
  ASSERT_EQ(apply(), UMO_R_SUCCESS);
  // Taken after the commit, this is the text that the zone must still have after each refused
  // diff.
  const std::string before = content();
  // In the second case a different TTL does not make a new record: the same owner, type and data
  // are already there, so the addition is refused.
  struct {
    const char *what;
    dns_diffop_t op;
    const char *owner;
    uint32_t ttl;
    const char *type, *data;
  } cases[] = {
      {"add a present record", DNS_DIFFOP_ADD, "a.example.", 300, "A", "192.0.2.1"},
      {"add it with another TTL", DNS_DIFFOP_ADD, "a.example.", 600, "A", "192.0.2.1"},
      {"delete an absent record", DNS_DIFFOP_DEL, "a.example.", 300, "A", "192.0.2.9"},
      {"delete a type the name lacks", DNS_DIFFOP_DEL, "a.example.", 300, "TXT", "\"x\""},
      {"delete at a name that is not there", DNS_DIFFOP_DEL, "zz.example.", 300, "A",
       "192.0.2.1"},
  };
  for (const auto &c : cases) {
    for (bool silently : {false, true}) {
      SCOPED_TRACE(c.what);
      // A good change first: the failure must discard it with the version.
      append(DNS_DIFFOP_ADD, "c.example.", 300, "A", "192.0.2.5");
      // Five cases run in two modes, ten rounds in all, and each adds the same c.example. record
      // first. If one round left it behind, the comparison with the saved content would fail.
      append(c.op, c.owner, c.ttl, c.type, c.data);
      EXPECT_EQ(apply(silently), DNS_R_NOTEXACT);
      EXPECT_EQ(content(), before);
    }
  }
}
