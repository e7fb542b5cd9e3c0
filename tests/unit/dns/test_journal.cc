// Journals: transactions written and read back in RFC 1995 order, the coverage
// answers (23 / 41) that send outgoing IXFR to AXFR, printing, compaction, and
// recovery: a file cut anywhere inside its last transaction, garbage after the
// end, and corrupt headers and records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <umo/buffer.h>
#include <umo/lex.h>
#include <umo/mem.h>
#include <umo/util.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>

namespace {

std::string rrtext(const dns_name_t *name, uint32_t ttl, const dns_rdata_t *rdata) {
  char buf[4096];
  umo_buffer_t b;
  umo_buffer_init(&b, buf, sizeof(buf));
  EXPECT_EQ(dns_name_totext(name, false, &b), UMO_R_SUCCESS);
  std::string s(buf, umo_buffer_usedlength(&b));
  char tb[DNS_RDATATYPE_FORMATSIZE];
  dns_rdatatype_format(rdata->type, tb, sizeof(tb));
  s += " " + std::to_string(ttl) + " " + tb + " ";
  umo_buffer_init(&b, buf, sizeof(buf));
  EXPECT_EQ(dns_rdata_totext(rdata, nullptr, &b), UMO_R_SUCCESS);
  s.append(buf, umo_buffer_usedlength(&b));
  return s;
}

class Journal : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  std::string dir;
  std::string path;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    // Memory-backed when there is one: the tests sync after every transaction.
    const char *tmp = getenv("TMPDIR");
    if (tmp == nullptr) tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(tmp) + "/jnltest-XXXXXX";
    std::vector<char> t(templ.begin(), templ.end());
    t.push_back('\0');
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t.data();
    path = dir + "/zone.jnl";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    umo_mem_destroy(&mctx);
  }

  // A tuple from "owner TYPE rdata-text".
  dns_difftuple_t *tuple(dns_diffop_t op, const char *owner, uint32_t ttl, const char *type,
                         const char *data) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_init(&fn);
    EXPECT_EQ(dns_name_fromstring(name, owner, 0, nullptr), UMO_R_SUCCESS);
    dns_rdatatype_t rtype;
    EXPECT_EQ(dns_rdatatype_fromstring(&rtype, type), UMO_R_SUCCESS);
    umo_lex_t *lex = nullptr;
    EXPECT_EQ(umo_lex_create(mctx, 1024, &lex), UMO_R_SUCCESS);
    std::string text = data;
    umo_buffer_t src;
    umo_buffer_init(&src, text.data(), unsigned(text.size()));
    umo_buffer_add(&src, unsigned(text.size()));
    EXPECT_EQ(umo_lex_openbuffer(lex, &src), UMO_R_SUCCESS);
    unsigned char wire[4096];
    umo_buffer_t target;
    umo_buffer_init(&target, wire, sizeof(wire));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    EXPECT_EQ(dns_rdata_fromtext(&rdata, dns_rdataclass_in, rtype, lex, dns_rootname, 0, mctx,
                                 &target, nullptr),
              UMO_R_SUCCESS)
        << data;
    umo_lex_destroy(&lex);
    dns_difftuple_t *t = nullptr;
    EXPECT_EQ(dns_difftuple_create(mctx, op, name, ttl, &rdata, &t), UMO_R_SUCCESS);
    return t;
  }
  std::string soa(uint32_t serial) {
    return "ns.example. hostmaster.example. " + std::to_string(serial) + " 3600 900 604800 300";
  }
  void add(dns_diff_t *diff, dns_diffop_t op, const char *owner, const char *type,
           const std::string &data, uint32_t ttl = 300) {
    dns_difftuple_t *t = tuple(op, owner, ttl, type, data.c_str());
    dns_diff_append(diff, &t);
  }

  // The change from serial s to s+1: deletes "a<s>" and adds "a<s+1>", listed
  // with additions and the new SOA first so the writer has to reorder.
  void change(dns_diff_t *diff, uint32_t s, const char *extra = nullptr) {
    add(diff, DNS_DIFFOP_ADD, "example.", "SOA", soa(s + 1));
    add(diff, DNS_DIFFOP_ADD, ("a" + std::to_string(s + 1) + ".example.").c_str(), "A",
        "192.0.2." + std::to_string((s + 1) % 250));
    add(diff, DNS_DIFFOP_DEL, ("a" + std::to_string(s) + ".example.").c_str(), "A",
        "192.0.2." + std::to_string(s % 250));
    add(diff, DNS_DIFFOP_DEL, "example.", "SOA", soa(s));
    if (extra != nullptr) add(diff, DNS_DIFFOP_ADD, "extra.example.", "TXT", extra);
  }
  umo_result_t write(uint32_t s, const char *extra = nullptr, unsigned mode = DNS_JOURNAL_CREATE,
                     const std::string &file = "") {
    dns_journal_t *j = nullptr;
    umo_result_t result = dns_journal_open(mctx, (file.empty() ? path : file).c_str(), mode, &j);
    if (result != UMO_R_SUCCESS) return result;
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    change(&diff, s, extra);
    result = dns_journal_write_transaction(j, &diff);
    dns_diff_clear(&diff);
    dns_journal_destroy(&j);
    return result;
  }
  // The records from b to e as text lines, "-" for deletions, "+" for additions
  // (an SOA flips the sign, as RFC 1995 order says).
  umo_result_t iterate(uint32_t b, uint32_t e, std::vector<std::string> *out,
                       const std::string &file = "") {
    out->clear();
    dns_journal_t *j = nullptr;
    umo_result_t result =
        dns_journal_open(mctx, (file.empty() ? path : file).c_str(), DNS_JOURNAL_READ, &j);
    if (result != UMO_R_SUCCESS) return result;
    result = dns_journal_iter_init(j, b, e);
    if (result == UMO_R_SUCCESS) {
      for (result = dns_journal_first_rr(j); result == UMO_R_SUCCESS;
           result = dns_journal_next_rr(j)) {
        dns_name_t *name;
        uint32_t ttl;
        dns_rdata_t *rdata;
        dns_journal_current_rr(j, &name, &ttl, &rdata);
        out->push_back(rrtext(name, ttl, rdata));
      }
      if (result == UMO_R_NOMORE) result = UMO_R_SUCCESS;
    }
    dns_journal_destroy(&j);
    return result;
  }
  std::vector<std::string> expected(uint32_t from, uint32_t to) {
    std::vector<std::string> v;
    for (uint32_t s = from; s < to; s++) {
      v.push_back("example. 300 SOA " + soa(s));
      v.push_back("a" + std::to_string(s) + ".example. 300 A 192.0.2." + std::to_string(s % 250));
      v.push_back("example. 300 SOA " + soa(s + 1));
      v.push_back("a" + std::to_string(s + 1) + ".example. 300 A 192.0.2." +
                  std::to_string((s + 1) % 250));
    }
    return v;
  }
  off_t filesize(const std::string &file = "") {
    struct stat sb;
    EXPECT_EQ(stat((file.empty() ? path : file).c_str(), &sb), 0);
    return sb.st_size;
  }
  std::string readall(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void writeall(const std::string &file, const std::string &data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
  }
};

// The standard CRC-32, to forge headers that pass their checksum.
uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n-- > 0) {
    c ^= *p++;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

TEST_F(Journal, IteratesBetweenSerialsInRfc1995Order) {
  for (uint32_t s = 1; s <= 3; s++) ASSERT_EQ(write(s), UMO_R_SUCCESS);
  std::vector<std::string> got;
  ASSERT_EQ(iterate(1, 4, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, expected(1, 4));
  ASSERT_EQ(iterate(2, 3, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, expected(2, 3));
  ASSERT_EQ(iterate(3, 4, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, expected(3, 4));

  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), UMO_R_SUCCESS);
  EXPECT_FALSE(dns_journal_empty(j));
  EXPECT_EQ(dns_journal_first_serial(j), 1u);
  EXPECT_EQ(dns_journal_last_serial(j), 4u);
  dns_journal_destroy(&j);
}

TEST_F(Journal, CoverageAnswers) {
  for (uint32_t s = 1; s <= 3; s++) ASSERT_EQ(write(s), UMO_R_SUCCESS);
  struct {
    uint32_t begin, end;
    umo_result_t result;
    size_t records;
  } cases[] = {
      {1, 4, UMO_R_SUCCESS, 12},
      {2, 4, UMO_R_SUCCESS, 8},
      {1, 2, UMO_R_SUCCESS, 4},
      {2, 2, UMO_R_SUCCESS, 0},  // a boundary: an empty range
      {4, 4, UMO_R_SUCCESS, 0},  // the end serial itself
      {0, 4, UMO_R_NOTFOUND, 0},  // before the journal's start
      {7, 9, UMO_R_NOTFOUND, 0},  // never held
      {4, 5, UMO_R_RANGE, 0},     // past the end
      {1, 9, UMO_R_RANGE, 0},
      {3, 2, UMO_R_RANGE, 0},  // the end lies before the begin
  };
  for (const auto &c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(iterate(c.begin, c.end, &got), c.result) << c.begin << "->" << c.end;
    EXPECT_EQ(got.size(), c.records) << c.begin << "->" << c.end;
  }

  // An empty journal covers nothing.
  std::string empty = dir + "/empty.jnl";
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, empty.c_str(), DNS_JOURNAL_CREATE, &j), UMO_R_SUCCESS);
  EXPECT_TRUE(dns_journal_empty(j));
  EXPECT_EQ(dns_journal_iter_init(j, 1, 1), UMO_R_NOTFOUND);
  dns_journal_destroy(&j);
}

TEST_F(Journal, MissingFiles) {
  dns_journal_t *j = nullptr;
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), UMO_R_NOTFOUND);
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), false, &j), UMO_R_NOTFOUND);
  EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_WRITE, &j), UMO_R_NOTFOUND);
  EXPECT_EQ(j, nullptr);
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // nothing was created
  EXPECT_EQ(dns_journal_print(mctx, path.c_str(), stdout), DNS_R_NOJOURNAL);
  EXPECT_EQ(dns_journal_compact(mctx, path.c_str(), 1, 0), UMO_R_SUCCESS);
  // A directory that does not exist is not "not found" for a writer.
  std::string nodir = dir + "/no/such/dir/x.jnl";
  EXPECT_NE(dns_journal_open(mctx, nodir.c_str(), DNS_JOURNAL_CREATE, &j), UMO_R_SUCCESS);

  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), true, &j), UMO_R_SUCCESS);
  dns_journal_destroy(&j);
  EXPECT_EQ(filesize(), 2048);
  // No temporary file is left beside it.
  std::string cmd = "test $(ls -A '" + dir + "' | wc -l) -eq 1";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Journal, PrintsEveryTransaction) {
  for (uint32_t s = 1; s <= 2; s++) ASSERT_EQ(write(s, s == 2 ? "\"two words\"" : nullptr), UMO_R_SUCCESS);
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(dns_journal_print(mctx, path.c_str(), f), UMO_R_SUCCESS);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out,
            "transaction 1: serial 1 to 2\n"
            "del example. 300 IN SOA ns.example. hostmaster.example. 1 3600 900 604800 300\n"
            "del a1.example. 300 IN A 192.0.2.1\n"
            "add example. 300 IN SOA ns.example. hostmaster.example. 2 3600 900 604800 300\n"
            "add a2.example. 300 IN A 192.0.2.2\n"
            "transaction 2: serial 2 to 3\n"
            "del example. 300 IN SOA ns.example. hostmaster.example. 2 3600 900 604800 300\n"
            "del a2.example. 300 IN A 192.0.2.2\n"
            "add example. 300 IN SOA ns.example. hostmaster.example. 3 3600 900 604800 300\n"
            "add a3.example. 300 IN A 192.0.2.3\n"
            "add extra.example. 300 IN TXT \"two words\"\n");
}

TEST_F(Journal, RefusesBadTransactionsAndStaysIntact) {
  ASSERT_EQ(write(1), UMO_R_SUCCESS);
  off_t size = filesize();
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_WRITE, &j), UMO_R_SUCCESS);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);

  // No SOA change at all.
  add(&diff, DNS_DIFFOP_ADD, "b.example.", "A", "192.0.2.9");
  EXPECT_EQ(dns_journal_write_transaction(j, &diff), UMO_R_UNEXPECTED);
  dns_diff_clear(&diff);
  // Two new SOAs.
  change(&diff, 2);
  add(&diff, DNS_DIFFOP_ADD, "example.", "SOA", soa(4));
  EXPECT_EQ(dns_journal_write_transaction(j, &diff), UMO_R_UNEXPECTED);
  dns_diff_clear(&diff);
  // Does not follow the journal's end (2).
  change(&diff, 5);
  EXPECT_EQ(dns_journal_write_transaction(j, &diff), DNS_R_BADSERIAL);
  dns_diff_clear(&diff);
  // The serial goes backwards.
  add(&diff, DNS_DIFFOP_DEL, "example.", "SOA", soa(2));
  add(&diff, DNS_DIFFOP_ADD, "example.", "SOA", soa(1));
  EXPECT_EQ(dns_journal_write_transaction(j, &diff), DNS_R_BADSERIAL);
  dns_diff_clear(&diff);
  // An empty diff writes nothing.
  EXPECT_EQ(dns_journal_write_transaction(j, &diff), UMO_R_SUCCESS);
  dns_journal_destroy(&j);

  EXPECT_EQ(filesize(), size);
  std::vector<std::string> got;
  ASSERT_EQ(iterate(1, 2, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, expected(1, 2));

  // A read-only journal and the stepwise form: begin, two pieces, commit.
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_WRITE, &j), UMO_R_SUCCESS);
  ASSERT_EQ(dns_journal_begin_transaction(j), UMO_R_SUCCESS);
  add(&diff, DNS_DIFFOP_DEL, "example.", "SOA", soa(2));
  add(&diff, DNS_DIFFOP_DEL, "a2.example.", "A", "192.0.2.2");
  ASSERT_EQ(dns_journal_writediff(j, &diff), UMO_R_SUCCESS);
  dns_diff_clear(&diff);
  add(&diff, DNS_DIFFOP_ADD, "example.", "SOA", soa(3));
  add(&diff, DNS_DIFFOP_ADD, "a3.example.", "A", "192.0.2.3");
  ASSERT_EQ(dns_journal_writediff(j, &diff), UMO_R_SUCCESS);
  dns_diff_clear(&diff);
  ASSERT_EQ(dns_journal_commit(j), UMO_R_SUCCESS);
  dns_journal_destroy(&j);
  ASSERT_EQ(iterate(1, 3, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, expected(1, 3));
}

// A crash while the last transaction was being written, or a file that lost its
// tail: every cut inside the last transaction leaves the earlier ones readable,
// and the next write replaces the torn tail.
TEST_F(Journal, SurvivesACutAtEveryByteOfItsLastTransaction) {
  ASSERT_EQ(write(1), UMO_R_SUCCESS);
  ASSERT_EQ(write(2), UMO_R_SUCCESS);
  off_t before = filesize();
  ASSERT_EQ(write(3, "\"the last one\""), UMO_R_SUCCESS);
  off_t after = filesize();
  ASSERT_GT(after, before);
  std::string full = readall(path);
  std::string cut = dir + "/cut.jnl";

  for (off_t len = before; len < after; len++) {
    SCOPED_TRACE(len);
    writeall(cut, full.substr(0, size_t(len)));
    std::vector<std::string> got;
    ASSERT_EQ(iterate(1, 3, &got, cut), UMO_R_SUCCESS);
    EXPECT_EQ(got, expected(1, 3));
    EXPECT_EQ(iterate(1, 4, &got, cut), UMO_R_RANGE);
    // The next write continues from serial 3 and cuts off the torn bytes.
    ASSERT_EQ(write(3, nullptr, DNS_JOURNAL_WRITE, cut), UMO_R_SUCCESS);
    ASSERT_EQ(iterate(1, 4, &got, cut), UMO_R_SUCCESS);
    EXPECT_EQ(got, expected(1, 4));
    // Three transactions of equal size (the torn one had an extra record).
    EXPECT_EQ(filesize(cut), before + (before - 2048) / 2);
  }
}

TEST_F(Journal, IgnoresGarbageAfterTheEndAndCutsItOnWrite) {
  ASSERT_EQ(write(1), UMO_R_SUCCESS);
  off_t size = filesize();
  // An abandoned transaction: bytes past the end offset.
  std::string data = readall(path) + std::string(333, '\x5a');
  writeall(path, data);
  std::vector<std::string> got;
  ASSERT_EQ(iterate(1, 2, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, expected(1, 2));
  ASSERT_EQ(write(2), UMO_R_SUCCESS);
  ASSERT_EQ(iterate(1, 3, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, expected(1, 3));
  EXPECT_LT(filesize(), off_t(data.size()));
  EXPECT_EQ(filesize(), size + (size - 2048));  // two transactions of equal size
}

TEST_F(Journal, CorruptHeadersAreErrors) {
  ASSERT_EQ(write(1), UMO_R_SUCCESS);
  ASSERT_EQ(write(2), UMO_R_SUCCESS);
  std::string good = readall(path);
  ASSERT_GE(good.size(), 2048u);
  std::vector<std::string> got;

  // One slot torn (the one in force): the other still says where things were.
  {
    // The newer slot is the one with the higher generation (bytes 24..31).
    uint64_t ga = 0, gb = 0;
    for (int i = 0; i < 8; i++) {
      ga = ga << 8 | (unsigned char)good[24 + i];
      gb = gb << 8 | (unsigned char)good[1024 + 24 + i];
    }
    std::string bad = good;
    size_t at = (ga > gb ? 0 : 1024) + 100;  // inside the index
    bad[at] = char(bad[at] ^ 0x40);
    writeall(path, bad);
    ASSERT_EQ(iterate(1, 2, &got), UMO_R_SUCCESS);
    EXPECT_EQ(got, expected(1, 2));
    EXPECT_EQ(iterate(1, 3, &got), UMO_R_RANGE);
  }

  // Both slots damaged, or forged so that their checksums hold but the table
  // does not (index out of order, end past the file, begin inside the header).
  auto forge = [&](auto mutate) {
    std::string bad = good;
    for (size_t slot : {size_t(0), size_t(1024)}) {
      unsigned char *s = reinterpret_cast<unsigned char *>(bad.data()) + slot;
      mutate(s);
      umo::put32(s + 1020, crc32(s, 1020));
    }
    return bad;
  };
  std::vector<std::pair<const char *, std::string>> cases;
  {
    std::string bad = good;
    bad[100] = char(bad[100] ^ 1);
    bad[1124] = char(bad[1124] ^ 1);
    cases.push_back({"both checksums", bad});
  }
  cases.push_back({"index out of order", forge([](unsigned char *s) {
                     // two entries, the second before the first
                     umo::put32(s + 72, 2);
                     umo::put32(s + 92, 0);
                     umo::put32(s + 96, 100);
                   })});
  cases.push_back({"end past the file", forge([](unsigned char *s) {
                     uint64_t end = umo::get32(s + 56) + 100000u;
                     umo::put32(s + 56, uint32_t(end));
                   })});
  cases.push_back({"begin inside the header", forge([](unsigned char *s) {
                     umo::put32(s + 44, 100);
                   })});
  cases.push_back({"index larger than the slot", forge([](unsigned char *s) {
                     umo::put32(s + 68, 500);
                   })});
  cases.push_back({"wrong end serial", forge([](unsigned char *s) {
                     umo::put32(s + 48, 77);
                   })});
  cases.push_back({"unknown version", forge([](unsigned char *s) { umo::put32(s + 16, 9); })});
  cases.push_back({"not a journal", std::string(4096, 'x')});
  cases.push_back({"zeros", std::string(2048, '\0')});
  cases.push_back({"short", good.substr(0, 1500)});
  for (const auto &[what, data] : cases) {
    SCOPED_TRACE(what);
    writeall(path, data);
    dns_journal_t *j = nullptr;
    EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), UMO_R_INVALIDFILE);
    EXPECT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_WRITE, &j), UMO_R_INVALIDFILE);
    EXPECT_EQ(dns_journal_print(mctx, path.c_str(), stdout), UMO_R_INVALIDFILE);
    EXPECT_EQ(j, nullptr);
  }
}

TEST_F(Journal, CorruptRecordsAreErrors) {
  ASSERT_EQ(write(1), UMO_R_SUCCESS);
  ASSERT_EQ(write(2), UMO_R_SUCCESS);
  std::string good = readall(path);
  // Any byte of the first transaction's records (its header is checked when the
  // journal is opened or walked): the checksum or the record checks catch it.
  size_t first = 2048;
  size_t body = umo::get32(reinterpret_cast<const unsigned char *>(good.data()) + first);
  for (size_t at = first + 20; at < first + 20 + body; at += 7) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[at] = char(bad[at] ^ 0x21);
    writeall(path, bad);
    std::vector<std::string> got;
    EXPECT_EQ(iterate(1, 3, &got), UMO_R_INVALIDFILE);
    EXPECT_LE(got.size(), 4u);  // nothing of the second transaction
    // The second transaction alone is still sound.
    EXPECT_EQ(iterate(2, 3, &got), UMO_R_SUCCESS);
    FILE *f = fopen("/dev/null", "w");
    EXPECT_EQ(dns_journal_print(mctx, path.c_str(), f), UMO_R_INVALIDFILE);
    fclose(f);
  }
  // A transaction header that claims more than the file holds.
  std::string bad = good;
  umo::put32(reinterpret_cast<unsigned char *>(bad.data()) + first, 0x7fffffff);
  writeall(path, bad);
  std::vector<std::string> got;
  EXPECT_EQ(iterate(1, 3, &got), UMO_R_INVALIDFILE);
}

TEST_F(Journal, CompactsOnTransactionBoundaries) {
  for (uint32_t s = 1; s <= 4; s++) ASSERT_EQ(write(s), UMO_R_SUCCESS);
  off_t full = filesize();
  off_t txn = (full - 2048) / 4;  // all four are the same size
  std::vector<std::string> got;

  struct {
    uint32_t serial;
    int64_t size;
    uint32_t first;  // serial the journal starts at after compaction
  } cases[] = {
      {5, -1, 1},                    // no limit
      {5, full, 1},                  // fits already
      {5, full - 1, 2},              // one transaction must go
      {5, full - txn, 2},
      {5, full - txn - 1, 3},
      {3, 0, 3},                     // the zone file is at 3: 3->4 and 4->5 stay
      {1, 0, 1},                     // the file needs everything
      {99, 2048 + txn, 4},           // serial not in the journal: any may go
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    unlink(path.c_str());
    for (uint32_t s = 1; s <= 4; s++) ASSERT_EQ(write(s), UMO_R_SUCCESS);
    ASSERT_EQ(dns_journal_compact(mctx, path.c_str(), c.serial, c.size), UMO_R_SUCCESS);
    EXPECT_EQ(filesize(), 2048 + txn * off_t(5 - c.first));
    ASSERT_EQ(iterate(c.first, 5, &got), UMO_R_SUCCESS);
    EXPECT_EQ(got, expected(c.first, 5));
    if (c.first > 1) {
      EXPECT_EQ(iterate(c.first - 1, 5, &got), UMO_R_NOTFOUND);
    }
    // Still a journal one can append to.
    ASSERT_EQ(write(5), UMO_R_SUCCESS);
    ASSERT_EQ(iterate(c.first, 6, &got), UMO_R_SUCCESS);
    EXPECT_EQ(got, expected(c.first, 6));
  }

  // Everything in the zone file and no room: an empty journal that takes the
  // next transaction.
  unlink(path.c_str());
  for (uint32_t s = 1; s <= 2; s++) ASSERT_EQ(write(s), UMO_R_SUCCESS);
  ASSERT_EQ(dns_journal_compact(mctx, path.c_str(), 3, 0), UMO_R_SUCCESS);
  EXPECT_EQ(filesize(), 2048);
  EXPECT_EQ(iterate(1, 3, &got), UMO_R_NOTFOUND);
  ASSERT_EQ(write(3), UMO_R_SUCCESS);
  ASSERT_EQ(iterate(3, 4, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, expected(3, 4));
}

// More transactions than the header's index holds: every serial is still found,
// from a journal reopened in between.
TEST_F(Journal, FindsEverySerialBeyondTheIndex) {
  const uint32_t n = 150;
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_CREATE, &j), UMO_R_SUCCESS);
  for (uint32_t s = 1; s <= n; s++) {
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    change(&diff, s);
    ASSERT_EQ(dns_journal_write_transaction(j, &diff), UMO_R_SUCCESS);
    dns_diff_clear(&diff);
  }
  dns_journal_destroy(&j);
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &j), UMO_R_SUCCESS);
  for (uint32_t s = 1; s <= n; s++) {
    ASSERT_EQ(dns_journal_iter_init(j, s, s + 1), UMO_R_SUCCESS) << s;
    ASSERT_EQ(dns_journal_first_rr(j), UMO_R_SUCCESS);
    dns_name_t *name;
    uint32_t ttl;
    dns_rdata_t *rdata;
    dns_journal_current_rr(j, &name, &ttl, &rdata);
    ASSERT_EQ(rdata->type, dns_rdatatype_soa);
    EXPECT_EQ(dns_soa_getserial(rdata), s);
  }
  EXPECT_EQ(dns_journal_iter_init(j, n + 2, n + 3), UMO_R_NOTFOUND);
  EXPECT_EQ(dns_journal_iter_init(j, 0, 1), UMO_R_NOTFOUND);
  ASSERT_EQ(dns_journal_iter_init(j, 1, n + 1), UMO_R_SUCCESS);
  size_t count = 0;
  umo_result_t result;
  for (result = dns_journal_first_rr(j); result == UMO_R_SUCCESS; result = dns_journal_next_rr(j))
    count++;
  EXPECT_EQ(result, UMO_R_NOMORE);
  EXPECT_EQ(count, size_t(4 * n));
  dns_journal_destroy(&j);
}

// A reader keeps the view it opened with while a writer appends.
TEST_F(Journal, ReaderKeepsItsViewWhileAWriterAppends) {
  ASSERT_EQ(write(1), UMO_R_SUCCESS);
  dns_journal_t *r = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, path.c_str(), DNS_JOURNAL_READ, &r), UMO_R_SUCCESS);
  ASSERT_EQ(write(2), UMO_R_SUCCESS);
  ASSERT_EQ(dns_journal_compact(mctx, path.c_str(), 3, 0), UMO_R_SUCCESS);
  EXPECT_EQ(dns_journal_iter_init(r, 1, 3), UMO_R_RANGE);
  ASSERT_EQ(dns_journal_iter_init(r, 1, 2), UMO_R_SUCCESS);
  size_t count = 0;
  for (umo_result_t res = dns_journal_first_rr(r); res == UMO_R_SUCCESS; res = dns_journal_next_rr(r))
    count++;
  EXPECT_EQ(count, 4u);
  dns_journal_destroy(&r);
}

// --- Journals and databases -------------------------------------------------------------

namespace {

class JournalDb : public Journal {
 protected:
  dns_db_t *db = nullptr;
  void SetUp() override {
    Journal::SetUp();
    dns_fixedname_t f;
    dns_name_t *origin = dns_fixedname_init(&f);
    ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
    ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                            &db),
              UMO_R_SUCCESS);
    // The zone at serial 1: its SOA and a1.
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    add(&diff, DNS_DIFFOP_ADD, "example.", "SOA", soa(1));
    add(&diff, DNS_DIFFOP_ADD, "a1.example.", "A", "192.0.2.1");
    ASSERT_EQ(applyto(db, &diff), UMO_R_SUCCESS);
  }
  void TearDown() override {
    dns_db_detach(&db);
    Journal::TearDown();
  }
  umo_result_t applyto(dns_db_t *d, dns_diff_t *diff) {
    dns_dbversion_t *ver = nullptr;
    EXPECT_EQ(dns_db_newversion(d, &ver), UMO_R_SUCCESS);
    umo_result_t result = dns_diff_apply(diff, d, ver);
    dns_db_closeversion(d, &ver, result == UMO_R_SUCCESS);
    dns_diff_clear(diff);
    return result;
  }
  uint32_t serial(dns_db_t *d) {
    uint32_t s = 0;
    EXPECT_EQ(dns_db_getsoaserial(d, nullptr, &s), UMO_R_SUCCESS);
    return s;
  }
  bool has(dns_db_t *d, const char *owner) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_init(&f);
    EXPECT_EQ(dns_name_fromstring(n, owner, 0, nullptr), UMO_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(d, n, false, &node) != UMO_R_SUCCESS) return false;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    bool found = dns_db_findrdataset(d, node, nullptr, dns_rdatatype_a, 0, 0, &rds, nullptr) ==
                 UMO_R_SUCCESS;
    if (found) dns_rdataset_disassociate(&rds);
    dns_db_detachnode(d, &node);
    return found;
  }
};

}  // namespace

TEST_F(JournalDb, RollsTheDatabaseForward) {
  for (uint32_t s = 1; s <= 3; s++) ASSERT_EQ(write(s), UMO_R_SUCCESS);
  ASSERT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), UMO_R_SUCCESS);
  EXPECT_EQ(serial(db), 4u);
  EXPECT_FALSE(has(db, "a1.example."));
  EXPECT_FALSE(has(db, "a3.example."));
  EXPECT_TRUE(has(db, "a4.example."));
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), DNS_R_UPTODATE);
  std::string none = dir + "/none.jnl";
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, none.c_str()), UMO_R_NOTFOUND);
}

TEST_F(JournalDb, RefusesAJournalOfAnotherHistory) {
  // The journal starts at serial 5: the database (at 1) is not in it.
  std::string other = dir + "/other.jnl";
  ASSERT_EQ(write(5, nullptr, DNS_JOURNAL_CREATE, other), UMO_R_SUCCESS);
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, other.c_str()), UMO_R_RANGE);
  EXPECT_EQ(serial(db), 1u);

  // A journal whose second transaction is corrupt changes nothing at all.
  for (uint32_t s = 1; s <= 2; s++) ASSERT_EQ(write(s), UMO_R_SUCCESS);
  std::string data = readall(path);
  data[data.size() - 3] = char(data[data.size() - 3] ^ 0x10);
  writeall(path, data);
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), UMO_R_INVALIDFILE);
  EXPECT_EQ(serial(db), 1u);
  EXPECT_TRUE(has(db, "a1.example."));

  // A journal that does not match the data (the database lost a1, which the
  // first transaction deletes): the apply fails and nothing is kept.
  unlink(path.c_str());
  ASSERT_EQ(write(1), UMO_R_SUCCESS);
  ASSERT_EQ(write(2), UMO_R_SUCCESS);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  add(&diff, DNS_DIFFOP_DEL, "a1.example.", "A", "192.0.2.1");
  ASSERT_EQ(applyto(db, &diff), UMO_R_SUCCESS);
  EXPECT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), DNS_R_NOTEXACT);
  EXPECT_EQ(serial(db), 1u);
  EXPECT_FALSE(has(db, "a2.example."));
}

TEST_F(JournalDb, SoaTupleAndDatabaseDifferences) {
  dns_difftuple_t *t = nullptr;
  ASSERT_EQ(dns_db_createsoatuple(db, nullptr, mctx, DNS_DIFFOP_EXISTS, &t), UMO_R_SUCCESS);
  EXPECT_EQ(t->op, DNS_DIFFOP_EXISTS);
  EXPECT_EQ(dns_soa_getserial(&t->rdata), 1u);
  EXPECT_EQ(t->ttl, 300u);
  dns_difftuple_free(&t);

  // A second database: the reloaded zone at serial 2, with a1 gone, a2 added and
  // the SOA's TTL changed.
  dns_fixedname_t f;
  dns_name_t *origin = dns_fixedname_init(&f);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), UMO_R_SUCCESS);
  dns_db_t *db2 = nullptr;
  ASSERT_EQ(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                          &db2),
            UMO_R_SUCCESS);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  add(&diff, DNS_DIFFOP_ADD, "example.", "SOA", soa(2), 600);
  add(&diff, DNS_DIFFOP_ADD, "a2.example.", "A", "192.0.2.2");
  add(&diff, DNS_DIFFOP_ADD, "zz.example.", "TXT", "\"same\"");
  ASSERT_EQ(applyto(db2, &diff), UMO_R_SUCCESS);
  add(&diff, DNS_DIFFOP_ADD, "zz.example.", "TXT", "\"same\"");
  ASSERT_EQ(applyto(db, &diff), UMO_R_SUCCESS);

  ASSERT_EQ(dns_db_diff(mctx, db, nullptr, db2, nullptr, path.c_str()), UMO_R_SUCCESS);
  std::vector<std::string> got;
  ASSERT_EQ(iterate(1, 2, &got), UMO_R_SUCCESS);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "example. 300 SOA " + soa(1),
                     "a1.example. 300 A 192.0.2.1",
                     "example. 600 SOA " + soa(2),
                     "a2.example. 300 A 192.0.2.2",
                 }));
  // No difference: nothing written.
  off_t size = filesize();
  ASSERT_EQ(dns_db_diff(mctx, db2, nullptr, db2, nullptr, path.c_str()), UMO_R_SUCCESS);
  EXPECT_EQ(filesize(), size);
  // And the journal takes the first database to the second.
  ASSERT_EQ(dns_journal_rollforward(mctx, db, 0, path.c_str()), UMO_R_SUCCESS);
  EXPECT_EQ(serial(db), 2u);
  EXPECT_TRUE(has(db, "a2.example."));
  EXPECT_FALSE(has(db, "a1.example."));
  dns_db_detach(&db2);
}
