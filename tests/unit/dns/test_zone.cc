// Zones and the zone manager: loading a master file (the up-to-date answer for an
// unchanged file, a failed reload that keeps the data, failures logged with file
// and line), journal replay and its refusal, ixfr-from-differences, the load
// checks, dumps through a temporary file (flush, dump, the dump timer), display
// names, options, and several managed zones loading in slices on their tasks.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <umo/buffer.h>
#include <umo/file.h>
#include <umo/lex.h>
#include <umo/log.h>
#include <umo/mem.h>
#include <umo/task.h>
#include <umo/time.h>
#include <umo/timer.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>

#include "testutil.h"

namespace {

using testutil::Name;

std::string zonetext(uint32_t serial, const std::string &extra = "") {
  return "$TTL 300\n"
         "@ IN SOA ns.example. hostmaster.example. " +
         std::to_string(serial) +
         " 3600 900 604800 300\n"
         "  IN NS ns\n"
         "ns IN A 192.0.2.1\n"
         "www IN A 192.0.2.80\n" +
         extra;
}

// Zones here log into a file that the tests read back, since many results, such as warnings, show
// up nowhere else. The zones vector owns one reference to each zone made by the helpers.
class Zone : public ::testing::Test {
 protected:
  umo_mem_t *mctx = nullptr;
  umo_log_t *lctx = nullptr;
  FILE *logfile = nullptr;
  std::string dir;
  std::vector<dns_zone_t *> zones;

  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_create(mctx, &lctx, nullptr), UMO_R_SUCCESS);
    dns_log_init(lctx);
    umo_logconfig_t *c = nullptr;
    ASSERT_EQ(umo_logconfig_create(lctx, &c), UMO_R_SUCCESS);
    ASSERT_EQ(umo_logconfig_use(lctx, c), UMO_R_SUCCESS);
    // tmpfile has no name in dir, so listdir() does not see the log and tests can compare the
    // directory's content exactly.
    logfile = tmpfile();
    ASSERT_NE(logfile, nullptr);
    umo_logdestination_t d = {};
    d.file.stream = logfile;
    d.file.versions = UMO_LOG_ROLLNEVER;
    // Information is the lowest level kept: the "loaded serial" message is captured along with
    // warnings and errors.
    ASSERT_EQ(umo_log_createchannel(c, "capture", UMO_LOG_TOFILEDESC, UMO_LOG_INFO, &d, 0),
              UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_usechannel(c, "capture", nullptr, nullptr), UMO_R_SUCCESS);
    // From here on the library logs to lctx; the channel is already in place, so no message is
    // missed.
    dns_log_setcontext(lctx);
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/zonetest-XXXXXX";
    std::vector<char> t(templ.begin(), templ.end());
    t.push_back('\0');
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t.data();
  }
  // Zones go first, as they may still log while they are released. The library then lets go of the
  // log context before it is destroyed, and the stream is closed after the context that writes to
  // it.
  void TearDown() override {
    for (dns_zone_t *&z : zones) dns_zone_detach(&z);
    dns__rcu_barrier();
    dns_log_setcontext(nullptr);
    umo_log_destroy(&lctx);
    fclose(logfile);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(umo_mem_inuse(mctx), 0u) << "memory left behind";
    umo_mem_destroy(&mctx);
  }

  // Returns what was logged since the last clearlog(), and can be called repeatedly. Reading to
  // the end of the file matters: C allows a stream to turn from reading to writing there, and the
  // next message is then appended after the old ones.
  std::string logtext() {
    fflush(logfile);
    rewind(logfile);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), logfile)) > 0) s.append(buf, n);
    return s;
  }
  // Truncating alone would leave the stream at its old offset, and the next message would follow a
  // gap of zero bytes. The rewind puts it at the start.
  void clearlog() {
    fflush(logfile);
    ASSERT_EQ(ftruncate(fileno(logfile), 0), 0);
    rewind(logfile);
  }

  std::string path(const std::string &name) { return dir + "/" + name; }
  void writefile(const std::string &file, const std::string &text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
  }
  std::string readfile(const std::string &file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Moves the file's time by `delta` seconds from now (reloads look at it).
  void settime(const std::string &file, int delta) {
    // Tests use this to order versions of a file without sleeping: a file set to -100 seconds and
    // then rewritten and set to -50 is newer by a clear margin, whatever the resolution of file
    // times.
    umo_time_t now;
    ASSERT_EQ(umo_time_now(&now), UMO_R_SUCCESS);
    umo_time_t t;
    umo_time_set(&t, unsigned(int(now.seconds) + delta), 0);
    ASSERT_EQ(umo_file_settime(file.c_str(), &t), UMO_R_SUCCESS);
  }
  // Names starting with a dot are left out, which covers the entries for the directory itself and
  // its parent. The result is sorted because readdir promises no order. A directory that cannot be
  // opened gives an empty list.
  std::vector<std::string> listdir() {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // An unmanaged master zone for origin with the given file.
  dns_zone_t *master(const char *origin, const std::string &file, umo_mem_t *m = nullptr) {
    // Without a zone manager the load runs to its end inside dns_zone_load, so tests can check the
    // result right after the call.
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_zone_create(&z, m != nullptr ? m : mctx), UMO_R_SUCCESS);
    Name n(origin);
    EXPECT_EQ(dns_zone_setorigin(z, n.name), UMO_R_SUCCESS);
    dns_zone_settype(z, dns_zone_master);
    dns_zone_setclass(z, dns_rdataclass_in);
    if (!file.empty()) {
      EXPECT_EQ(dns_zone_setfile(z, file.c_str()), UMO_R_SUCCESS);
    }
    zones.push_back(z);
    return z;
  }

  uint32_t serial(dns_zone_t *z) {
    // A zone without data records a test failure here and gives 0.
    uint32_t s = 0;
    EXPECT_EQ(dns_zone_getserial2(z, &s), UMO_R_SUCCESS);
    return s;
  }
  // Whether the zone's data has owner/type.
  bool has(dns_zone_t *z, const char *owner, dns_rdatatype_t type) {
    dns_db_t *db = nullptr;
    // Also false when the zone has no data at all, so a test for absence should make sure the zone
    // is loaded.
    if (dns_zone_getdb(z, &db) != UMO_R_SUCCESS) return false;
    bool found = testutil::db_has(db, nullptr, owner, type);
    dns_db_detach(&db);
    return found;
  }

  // Builds one entry of a difference from text. Names inside data are completed with the root
  // name, so they have to be written in full, as in "ns.example.".
  dns_difftuple_t *tuple(dns_diffop_t op, const char *owner, const char *type,
                         const std::string &data) {
    Name n(owner);
    dns_rdatatype_t rtype;
    EXPECT_EQ(dns_rdatatype_fromstring(&rtype, type), UMO_R_SUCCESS);
    umo_lex_t *lex = nullptr;
    EXPECT_EQ(umo_lex_create(mctx, 1024, &lex), UMO_R_SUCCESS);
    // The buffer wants writable memory, which the const argument cannot give.
    std::string text = data;
    umo_buffer_t src;
    umo_buffer_init(&src, text.data(), unsigned(text.size()));
    umo_buffer_add(&src, unsigned(text.size()));
    EXPECT_EQ(umo_lex_openbuffer(lex, &src), UMO_R_SUCCESS);
    // rdata points into this local array, so it is good just until the tuple has been made from
    // it.
    unsigned char wire[1024];
    umo_buffer_t target;
    umo_buffer_init(&target, wire, sizeof(wire));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    EXPECT_EQ(dns_rdata_fromtext(&rdata, dns_rdataclass_in, rtype, lex, dns_rootname, 0, mctx,
                                 &target, nullptr),
              UMO_R_SUCCESS)
        << data;
    umo_lex_destroy(&lex);
    dns_difftuple_t *t = nullptr;
    // The TTL of 300 agrees with the $TTL line of zonetext(), so an entry that deletes a record
    // describes it as it was loaded.
    EXPECT_EQ(dns_difftuple_create(mctx, op, n.name, 300, &rdata, &t), UMO_R_SUCCESS);
    return t;
  }
  // Must agree field by field with the SOA line in zonetext(), because change() uses it to delete
  // the record the file put there.
  std::string soa(uint32_t s) {
    return "ns.example. hostmaster.example. " + std::to_string(s) + " 3600 900 604800 300";
  }
  // The change from serial s to s + 1 adding owner A addr.
  void change(dns_diff_t *diff, uint32_t s, const char *owner, const char *addr) {
    // The order is that of an incremental transfer: the old SOA leaves, the new SOA follows, then
    // the additions. For s = 1 that means SOA 1 out, SOA 2 in, and the address added. The owner of
    // the SOA is fixed, so this fits the zone example. alone.
    for (dns_difftuple_t *t : {tuple(DNS_DIFFOP_DEL, "example.", "SOA", soa(s)),
                               tuple(DNS_DIFFOP_ADD, "example.", "SOA", soa(s + 1)),
                               tuple(DNS_DIFFOP_ADD, owner, "A", addr)})
      dns_diff_append(diff, &t);
  }
  // Writes one transaction from s to s + 1 into a journal file, creating the file if needed. No
  // zone takes part, so a test can set up a journal that does or does not fit its master file.
  void journal_change(const std::string &journal, uint32_t s, const char *owner,
                      const char *addr) {
    dns_journal_t *j = nullptr;
    ASSERT_EQ(dns_journal_open(mctx, journal.c_str(), DNS_JOURNAL_CREATE, &j), UMO_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    change(&diff, s, owner, addr);
    EXPECT_EQ(dns_journal_write_transaction(j, &diff), UMO_R_SUCCESS);
    dns_diff_clear(&diff);
    dns_journal_destroy(&j);
  }
  // Applies the change to the zone's data as an update would.
  void update(dns_zone_t *z, uint32_t s, const char *owner, const char *addr) {
    // s has to be the serial now in the data, since the change deletes that very SOA. The zone
    // itself does not learn of the update: callers follow it with dns_zone_markdirty.
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(z, &db), UMO_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &ver), UMO_R_SUCCESS);
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    change(&diff, s, owner, addr);
    EXPECT_EQ(dns_diff_apply(&diff, db, ver), UMO_R_SUCCESS);
    dns_diff_clear(&diff);
    // The last argument commits the version; until then, readers of the zone still get the old
    // data.
    dns_db_closeversion(db, &ver, true);
    dns_db_detach(&db);
  }
};

TEST_F(Zone, LoadsTheMasterFileAndKnowsWhenItIsUpToDate) {
  std::string file = path("example.db");
  writefile(file, zonetext(1));
  settime(file, -100);
  dns_zone_t *z = master("example.", file);

  dns_db_t *db = nullptr;
  // Before the first load there is no database to hand out, and asking for the serial gives an
  // error of its own, DNS_R_NOTLOADED.
  EXPECT_EQ(dns_zone_getdb(z, &db), UMO_R_NOTFOUND);
  uint32_t s;
  EXPECT_EQ(dns_zone_getserial2(z, &s), DNS_R_NOTLOADED);

  ASSERT_EQ(dns_zone_load(z), UMO_R_SUCCESS);
  EXPECT_EQ(serial(z), 1u);
  EXPECT_TRUE(has(z, "www.example.", dns_rdatatype_a));
  EXPECT_NE(logtext().find("zone example/IN: loaded serial 1"), std::string::npos) << logtext();
  EXPECT_EQ(dns_zone_load(z), DNS_R_UPTODATE);
  // loadnew loads zones that have no data yet. This one has, so there is nothing to do, and that
  // counts as success and not as up to date.
  EXPECT_EQ(dns_zone_loadnew(z), UMO_R_SUCCESS);

  // A newer file is read; then it is up to date again.
  writefile(file, zonetext(2));
  settime(file, -50);
  EXPECT_EQ(dns_zone_load(z), UMO_R_SUCCESS);
  EXPECT_EQ(serial(z), 2u);
  EXPECT_EQ(dns_zone_load(z), DNS_R_UPTODATE);

  // Another file is read whatever its time.
  std::string other = path("other.db");
  writefile(other, zonetext(7));
  // Older than the file loaded before, which was set to -50. It must be read all the same because
  // the zone was given a new file name.
  settime(other, -1000);
  ASSERT_EQ(dns_zone_setfile(z, other.c_str()), UMO_R_SUCCESS);
  EXPECT_EQ(dns_zone_load(z), UMO_R_SUCCESS);
  EXPECT_EQ(serial(z), 7u);

  // A broken reload is reported with file and line and keeps the data.
  clearlog();
  // The extra line is the sixth of the file, which gives the ":6:" looked for below.
  writefile(other, zonetext(8, "bad IN A not-an-address\n"));
  settime(other, -10);
  EXPECT_NE(dns_zone_load(z), UMO_R_SUCCESS);
  // The failed load worked on data of its own, so serial 7 is still being served.
  EXPECT_EQ(serial(z), 7u);
  std::string log = logtext();
  EXPECT_NE(log.find("zone example/IN: " + other + ":6:"), std::string::npos) << log;
  EXPECT_NE(log.find("zone example/IN: loading from master file " + other + " failed"),
            std::string::npos)
      << log;

  // Unloaded: nothing to serve, and the next load reads the file again.
  dns_zone_unload(z);
  EXPECT_EQ(dns_zone_getdb(z, &db), UMO_R_NOTFOUND);
  writefile(other, zonetext(9));
  settime(other, -5);
  EXPECT_EQ(dns_zone_load(z), UMO_R_SUCCESS);
  EXPECT_EQ(serial(z), 9u);
}

TEST_F(Zone, LoadFailuresAndChecks) {
  struct Case {
    const char *what;
    std::string text;  // empty: no file
    unsigned int options;
    bool loads;
    const char *logged;  // a message the load must log (NULL: none looked for)
  };
  // Each row sets options on a fresh zone. A row may load and still log, as the MX warning does,
  // so loads and logged are checked apart. Glue below a delegation counts as an address:
  // ns.sub.example. satisfies the check although sub.example. is delegated.
  std::vector<Case> cases = {
      {"missing file", "", 0, false, "failed: file not found"},
      {"no NS records", "@ 300 IN SOA ns.example. h.example. 1 3600 900 604800 300\n", 0, false,
       "zone example/IN: has no NS records"},
      {"no NS needed in an internal zone",
       "@ 300 IN SOA ns.example. h.example. 1 3600 900 604800 300\n", DNS_ZONEOPT_NOCHECKNS,
       true, nullptr},
      {"NS without address, integrity unchecked", zonetext(1, "  IN NS ns2\n"), 0, true,
       nullptr},
      {"NS without address", zonetext(1, "  IN NS ns2\n"), DNS_ZONEOPT_CHECKINTEGRITY, false,
       "NS 'ns2.example.' has no address records (A or AAAA)"},
      {"NS with glue below a cut", zonetext(1, "sub IN NS ns.sub\nns.sub IN A 192.0.2.9\n"),
       DNS_ZONEOPT_CHECKINTEGRITY, true, nullptr},
      {"MX without address only warns", zonetext(1, "@ IN MX 10 mail\n"),
       DNS_ZONEOPT_CHECKINTEGRITY, true, "MX 'mail.example.' has no address records"},
      {"MX without address, fatal", zonetext(1, "@ IN MX 10 mail\n"),
       DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMXFAIL, false,
       "MX 'mail.example.' has no address records"},
      {"MX to a CNAME", zonetext(1, "@ IN MX 10 alias\nalias IN CNAME www\n"),
       DNS_ZONEOPT_CHECKINTEGRITY, false, "MX 'alias.example.' is a CNAME (illegal)"},
      {"MX to a CNAME, ignored", zonetext(1, "@ IN MX 10 alias\nalias IN CNAME www\n"),
       DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_IGNOREMXCNAME, true,
       nullptr},
      {"SRV without address", zonetext(1, "_x._tcp IN SRV 0 0 80 gone\n"),
       DNS_ZONEOPT_CHECKINTEGRITY, false, "SRV 'gone.example.' has no address records"},
  };
  for (const Case &c : cases) {
    std::string file = path("check.db");
    // Clears away the file of the row before, so that an empty text really means a missing file.
    std::remove(file.c_str());
    if (!c.text.empty()) writefile(file, c.text);
    clearlog();
    dns_zone_t *z = master("example.", file);
    dns_zone_setoption(z, c.options, true);
    umo_result_t r = dns_zone_load(z);
    EXPECT_EQ(r == UMO_R_SUCCESS, c.loads) << c.what << ": " << dns_result_totext(r);
    EXPECT_EQ(dns_zone_isloaded(z), c.loads) << c.what;
    std::string log = logtext();
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
    }
    if (!c.loads) {
      // Whatever went wrong, a failed first load ends with this closing message, in addition to
      // the one naming the cause.
      EXPECT_NE(log.find("not loaded due to errors."), std::string::npos) << c.what << "\n" << log;
    }
  }
}

// What the zone hands to the out-of-zone target callbacks, and what their answer
// does to the load.
struct NsCall {
  std::string name, owner;
  bool nullsets;
  unsigned int a, aaaa;  // records in the glue sets (0: not associated or empty)
};
// The callbacks are plain functions whose arguments carry no context for the test, so what they
// record and what they answer pass through these globals.
std::vector<NsCall> nscalls;
bool targetanswer = true;

unsigned int setcount(dns_rdataset_t *rds) {
  // A set may be missing or present but empty of data; both count as 0, and dns_rdataset_count is
  // called just on an associated set.
  return rds != nullptr && dns_rdataset_isassociated(rds) ? dns_rdataset_count(rds) : 0;
}
std::string text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}
bool record_ns(dns_zone_t *, const dns_name_t *name, const dns_name_t *owner, dns_rdataset_t *a,
               dns_rdataset_t *aaaa) {
  EXPECT_EQ(a == nullptr, aaaa == nullptr) << "both glue sets or neither";
  nscalls.push_back({text(name), text(owner), a == nullptr, setcount(a), setcount(aaaa)});
  // Accepts every server, so the load goes on and all calls are collected.
  return true;
}
bool answer_target(dns_zone_t *, const dns_name_t *, const dns_name_t *) { return targetanswer; }

// A server inside the zone but below a delegation is passed on with the glue found there. One
// outside the zone gets null sets, since its addresses cannot be known here. One with its own
// address in the zone proper, like ns.example., causes no call.
TEST_F(Zone, NameServersGetTheirGlueAndServersOfOtherZonesNone) {
  std::string file = path("glue.db");
  writefile(file, zonetext(1,
                           "@ IN NS ns.other.net.\n"
                           "sub IN NS ns.sub\n"
                           "ns.sub IN A 192.0.2.9\n"
                           "ns.sub IN A 192.0.2.10\n"
                           "dual IN NS ns.dual\n"
                           "ns.dual IN AAAA 2001:db8::1\n"
                           "side IN NS ns.sub\n"));
  dns_zone_t *z = master("example.", file);
  dns_zone_setoption(z, DNS_ZONEOPT_CHECKINTEGRITY, true);
  dns_zone_setcheckns(z, record_ns);
  nscalls.clear();
  ASSERT_EQ(dns_zone_load(z), UMO_R_SUCCESS) << logtext();
  // The order of the calls is not part of the test. Sorting by owner and then name gives the order
  // of the table below: dual, example, side, sub.
  std::sort(nscalls.begin(), nscalls.end(),
            [](const NsCall &x, const NsCall &y) { return x.owner + x.name < y.owner + y.name; });
  struct Want {
    const char *name, *owner;
    bool nullsets;
    unsigned int a, aaaa;
  };
  // ns.sub.example. has two addresses, so it gives a count of 2 both for sub and for side, which
  // shares the server. ns.dual.example. has one IPv6 address and none of the other type, hence 0
  // and 1.
  const Want want[] = {
      {"ns.dual.example.", "dual.example.", false, 0, 1},
      {"ns.other.net.", "example.", true, 0, 0},  // the apex's own server ns.example is local
      {"ns.sub.example.", "side.example.", false, 2, 0},
      {"ns.sub.example.", "sub.example.", false, 2, 0},
  };
  // This has to stop the test on a mismatch, because the loop below indexes want by the number of
  // calls recorded.
  ASSERT_EQ(nscalls.size(), std::size(want)) << logtext();
  for (size_t i = 0; i < nscalls.size(); i++) {
    EXPECT_EQ(nscalls[i].name, want[i].name) << i;
    EXPECT_EQ(nscalls[i].owner, want[i].owner) << i;
    EXPECT_EQ(nscalls[i].nullsets, want[i].nullsets) << want[i].name;
    EXPECT_EQ(nscalls[i].a, want[i].a) << want[i].name;
    EXPECT_EQ(nscalls[i].aaaa, want[i].aaaa) << want[i].name;
  }
}

TEST_F(Zone, AFailedMxOrSrvCallbackFailsTheLoadWithoutAMessageOfItsOwn) {
  struct Case {
    const char *what;
    const char *records;
    bool srv;
    bool answer;
  };
  // The targets lie under example.net., outside the zone, so the zone cannot look for their
  // addresses itself and must ask the callback.
  const Case cases[] = {
      {"MX accepted", "@ IN MX 10 mail.example.net.\n", false, true},
      {"MX refused", "@ IN MX 10 mail.example.net.\n", false, false},
      {"SRV accepted", "_x._tcp IN SRV 0 0 80 srv.example.net.\n", true, true},
      {"SRV refused", "_x._tcp IN SRV 0 0 80 srv.example.net.\n", true, false},
  };
  for (const Case &c : cases) {
    std::string file = path("target.db");
    writefile(file, zonetext(1, c.records));
    clearlog();
    dns_zone_t *z = master("example.", file);
    // MX problems are warnings here: the callback alone decides.
    dns_zone_setoption(z, DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMX, true);
    if (c.srv)
      dns_zone_setchecksrv(z, answer_target);
    else
      dns_zone_setcheckmx(z, answer_target);
    targetanswer = c.answer;
    EXPECT_EQ(dns_zone_load(z) == UMO_R_SUCCESS, c.answer) << c.what << "\n" << logtext();
    std::string log = logtext();
    // A refusing callback is expected to explain itself: the load adds no address message of its
    // own, just the closing line that it failed.
    EXPECT_EQ(log.find("has no address records"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("not loaded due to errors.") != std::string::npos, !c.answer) << c.what;
  }
  // The flag is global, so it goes back to its default for whatever test runs next.
  targetanswer = true;
}

TEST_F(Zone, DuplicateRecordAndSpfChecks) {
  // NSAP-PTR keeps the case of its name, so the two records stay apart in the set.
  const std::string dup = "x IN NSAP-PTR host.example.\nx IN NSAP-PTR HOST.example.\n";
  // The same two names under different owners, x and y. Comparison is within one set of records,
  // so this must pass even with the fatal option.
  const std::string samecase = "x IN NSAP-PTR host.example.\ny IN NSAP-PTR HOST.example.\n";
  const std::string spf = "m IN SPF \"v=spf1 -all\"\n";
  const std::string spftxt = spf + "m IN TXT \"v=spf1 -all\"\n";
  // "v=spf10" starts with the same characters as "v=spf1" but is a different version word, so this
  // TXT record does not count as the partner of the SPF record.
  const std::string spfothertxt = spf + "m IN TXT \"v=spf10\"\n";
  const char *dupmsg = "x.example/NSAP-PTR has records that differ only in the case of names";
  const char *spfmsg = "m.example/SPF: SPF record without a TXT record";
  struct Case {
    const char *what;
    std::string records;
    unsigned int options;
    bool loads;
    const char *logged;  // NULL: neither message
  };
  const Case cases[] = {
      {"duplicates unchecked", dup, 0, true, nullptr},
      {"duplicates warn", dup, DNS_ZONEOPT_CHECKDUPRR, true, dupmsg},
      {"duplicates fatal", dup, DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL, false,
       dupmsg},
      {"different owners are no duplicates", samecase,
       DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL, true, nullptr},
      {"SPF unchecked", spf, 0, true, nullptr},
      {"SPF without TXT", spf, DNS_ZONEOPT_CHECKSPF, true, spfmsg},
      {"SPF with its TXT", spftxt, DNS_ZONEOPT_CHECKSPF, true, nullptr},
      {"SPF with another TXT", spfothertxt, DNS_ZONEOPT_CHECKSPF, true, spfmsg},
  };
  for (const Case &c : cases) {
    std::string file = path("dup.db");
    writefile(file, zonetext(1, c.records));
    clearlog();
    dns_zone_t *z = master("example.", file);
    if (c.options != 0) dns_zone_setoption(z, c.options, true);
    EXPECT_EQ(dns_zone_load(z) == UMO_R_SUCCESS, c.loads) << c.what << "\n" << logtext();
    std::string log = logtext();
    for (const char *msg : {dupmsg, spfmsg}) {
      // Both messages are looked for in every row: the expected one must be there and the other
      // must not, so a check that fires without its option is noticed.
      bool want = c.logged != nullptr && strcmp(c.logged, msg) == 0;
      EXPECT_EQ(log.find(msg) != std::string::npos, want) << c.what << "\n" << log;
    }
  }
}

TEST_F(Zone, ReplaysItsJournalAtTheFirstLoad) {
  std::string file = path("example.db");
  writefile(file, zonetext(1));
  // The name is the default journal of the zone, the file name with .jnl added, so the zone finds
  // it without being told. Its one step goes from serial 1 to 2 and fits the file, which gives
  // serial 2 after the load.
  journal_change(file + ".jnl", 1, "new.example.", "192.0.2.2");

  dns_zone_t *z = master("example.", file);
  ASSERT_EQ(dns_zone_load(z), UMO_R_SUCCESS);
  EXPECT_EQ(serial(z), 2u);
  EXPECT_TRUE(has(z, "new.example.", dns_rdatatype_a));
  // The file is behind the data now.
  EXPECT_TRUE(dns_zone_isdirty(z));

  // The check tools load the file alone.
  dns_zone_t *plain = master("example.", file);
  // With replay off the zone has the file's serial 1, although the journal lies beside it.
  dns_zone_setoption(plain, DNS_ZONEOPT_NOJOURNALREPLAY, true);
  ASSERT_EQ(dns_zone_load(plain), UMO_R_SUCCESS);
  EXPECT_EQ(serial(plain), 1u);
  EXPECT_FALSE(has(plain, "new.example.", dns_rdatatype_a));

  // A file newer than its journal: the journal is removed, the file loads.
  writefile(file, zonetext(5));
  // A new zone object is used for each state of the files, because the journal is replayed at the
  // first load of a zone.
  dns_zone_t *newer = master("example.", file);
  ASSERT_EQ(dns_zone_load(newer), UMO_R_SUCCESS);
  EXPECT_EQ(serial(newer), 5u);
  EXPECT_NE(umo_file_exists((file + ".jnl").c_str()), UMO_R_SUCCESS);

  // A journal that starts after the file's serial belongs to another history.
  writefile(file, zonetext(1));
  // The old journal was removed above, so this starts a new one whose single step goes from 3 to
  // 4. The file has serial 1, and nothing leads from 1 to 3, so the load is refused instead of
  // serving data with a gap.
  journal_change(file + ".jnl", 3, "late.example.", "192.0.2.3");
  dns_zone_t *gap = master("example.", file);
  EXPECT_EQ(dns_zone_load(gap), UMO_R_RANGE);
  EXPECT_FALSE(dns_zone_isloaded(gap));
  EXPECT_NE(logtext().find("journal out of sync with zone"), std::string::npos);
}

TEST_F(Zone, IxfrFromDifferencesJournalsAReload) {
  std::string file = path("example.db");
  writefile(file, zonetext(1));
  settime(file, -100);
  dns_zone_t *z = master("example.", file);
  // With this option a reload compares the new data with the old and writes the difference to the
  // journal. The first load has nothing to compare with.
  dns_zone_setoption(z, DNS_ZONEOPT_IXFRFROMDIFFS, true);
  ASSERT_EQ(dns_zone_load(z), UMO_R_SUCCESS);

  writefile(file, zonetext(2, "added IN A 192.0.2.7\n"));
  settime(file, -50);
  ASSERT_EQ(dns_zone_load(z), UMO_R_SUCCESS);
  dns_journal_t *j = nullptr;
  ASSERT_EQ(dns_journal_open(mctx, dns_zone_getjournal(z), DNS_JOURNAL_READ, &j), UMO_R_SUCCESS);
  // The journal holds the one step from 1 to 2: the serial in service before the reload and the
  // one after it.
  EXPECT_EQ(dns_journal_first_serial(j), 1u);
  EXPECT_EQ(dns_journal_last_serial(j), 2u);
  dns_journal_destroy(&j);

  // Changed data under the same serial cannot be journaled: the reload fails
  // and the data in service stays.
  writefile(file, zonetext(2, "other IN A 192.0.2.8\n"));
  settime(file, -10);
  EXPECT_EQ(dns_zone_load(z), UMO_R_RANGE);
  // Both checks together show that the old data is still served: what serial 2 added first is
  // there, the later edit is not.
  EXPECT_TRUE(has(z, "added.example.", dns_rdatatype_a));
  EXPECT_FALSE(has(z, "other.example.", dns_rdatatype_a));
}

TEST_F(Zone, DynamicZonesKeepTheirDataUntilThawed) {
  std::string file = path("example.db");
  writefile(file, zonetext(1));
  settime(file, -100);
  dns_zone_t *z = master("example.", file);
  dns_acl_t *any = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &any), UMO_R_SUCCESS);
  dns_zone_setupdateacl(z, any);
  // The zone holds its own reference to the list.
  dns_acl_detach(&any);
  EXPECT_TRUE(dns_zone_isdynamic(z, false));
  ASSERT_EQ(dns_zone_load(z), UMO_R_SUCCESS);

  // Updated in memory; a reload must not throw the update away.
  update(z, 1, "upd.example.", "192.0.2.5");
  dns_zone_markdirty(z);
  // The file is newer but has the old content. For a zone that takes updates this is no reason to
  // load it, since that would lose upd.example.
  writefile(file, zonetext(1));
  settime(file, -10);
  EXPECT_EQ(dns_zone_load(z), DNS_R_UPTODATE);
  EXPECT_TRUE(has(z, "upd.example.", dns_rdatatype_a));

  // Frozen: written out, then an edited file is loaded on thaw.
  ASSERT_EQ(dns_zone_flush(z), UMO_R_SUCCESS);
  dns_zone_setupdatedisabled(z, true);
  // The second argument tells whether a frozen zone still counts as dynamic: with false it does
  // not, with true it does.
  EXPECT_FALSE(dns_zone_isdynamic(z, false));
  EXPECT_TRUE(dns_zone_isdynamic(z, true));
  writefile(file, zonetext(3));
  // The flush has just written the file, so a time in the future makes sure the edit is seen as
  // newer than what the zone remembers.
  settime(file, 5);
  EXPECT_EQ(dns_zone_loadandthaw(z), UMO_R_SUCCESS);
  EXPECT_EQ(serial(z), 3u);
  EXPECT_FALSE(dns_zone_getupdatedisabled(z));
}

TEST_F(Zone, DumpsGoThroughATemporaryFile) {
  std::string file = path("example.db");
  writefile(file, zonetext(1));
  dns_zone_t *z = master("example.", file);
  ASSERT_EQ(dns_zone_load(z), UMO_R_SUCCESS);

  // Nothing changed: a flush writes nothing.
  std::remove(file.c_str());
  EXPECT_EQ(dns_zone_flush(z), UMO_R_SUCCESS);
  EXPECT_NE(umo_file_exists(file.c_str()), UMO_R_SUCCESS);

  update(z, 1, "dumped.example.", "192.0.2.6");
  dns_zone_markdirty(z);
  EXPECT_TRUE(dns_zone_isdirty(z));
  ASSERT_EQ(dns_zone_flush(z), UMO_R_SUCCESS);
  EXPECT_FALSE(dns_zone_isdirty(z));
  // The data goes to another name first and is renamed when complete. An exact comparison of the
  // directory shows that this other file is gone.
  EXPECT_EQ(listdir(), std::vector<std::string>{"example.db"}) << "temporary file left";

  // A second zone reads the file back, which shows that the dump is complete and can be loaded.
  dns_zone_t *copy = master("example.", file);
  ASSERT_EQ(dns_zone_load(copy), UMO_R_SUCCESS);
  EXPECT_EQ(serial(copy), 2u);
  EXPECT_TRUE(has(copy, "dumped.example.", dns_rdatatype_a));

  // A dump that cannot be written leaves the old file and reports the failure.
  std::string before = readfile(file);
  // The directory does not exist, so the temporary file cannot even be created.
  ASSERT_EQ(dns_zone_setfile(z, (dir + "/no-such-dir/example.db").c_str()), UMO_R_SUCCESS);
  EXPECT_NE(dns_zone_dump(z), UMO_R_SUCCESS);
  EXPECT_EQ(readfile(file), before);

  // The stream form, raw with the source serial.
  ASSERT_EQ(dns_zone_setfile(z, file.c_str()), UMO_R_SUCCESS);
  dns_masterrawheader_t h;
  dns_master_initrawheader(&h);
  // The flag says that the field is filled in; the serial is chosen unlike the zone's own so the
  // two cannot be mixed up.
  h.flags |= DNS_MASTERRAW_SOURCESERIALSET;
  h.sourceserial = 41;
  dns_zone_setrawdata(z, &h);
  std::string raw = path("example.raw");
  FILE *fp = fopen(raw.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(dns_zone_dumptostream3(z, fp, dns_masterformat_raw, nullptr, 1), UMO_R_SUCCESS);
  fclose(fp);
  dns_zone_t *fromraw = master("example.", "");
  // The format is given with the file name, as raw data cannot be read as text.
  ASSERT_EQ(dns_zone_setfile2(fromraw, raw.c_str(), dns_masterformat_raw), UMO_R_SUCCESS);
  ASSERT_EQ(dns_zone_load(fromraw), UMO_R_SUCCESS);
  // This is the serial of the SOA record, 2. The source serial 41 is kept beside it in the header
  // and does not replace it.
  EXPECT_EQ(serial(fromraw), 2u);
  // The header read back is written again.
  std::string raw2 = path("again.raw");
  fp = fopen(raw2.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(dns_zone_dumptostream3(fromraw, fp, dns_masterformat_raw, nullptr, 1),
            UMO_R_SUCCESS);
  fclose(fp);
  std::string bytes = readfile(raw2);
  // Makes sure byte 19 exists before it is read below.
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ((unsigned char)bytes[19], 41u);  // source serial, big-endian, last byte
}

TEST_F(Zone, DisplayNames) {
  dns_view_t *def = nullptr, *internal = nullptr, *odd = nullptr;
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "_default", &def), UMO_R_SUCCESS);
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "internal", &internal), UMO_R_SUCCESS);
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "a b\"c", &odd), UMO_R_SUCCESS);
  struct Case {
    const char *origin;
    dns_rdataclass_t rdclass;
    dns_view_t *view;
    const char *want;
  } cases[] = {
      {".", dns_rdataclass_in, nullptr, "./IN"},
      {"example.", dns_rdataclass_ch, nullptr, "example/CH"},
      {"example.", dns_rdataclass_in, def, "example/IN"},
      {"Example.COM.", dns_rdataclass_in, internal, "Example.COM/IN/internal"},
      {"example.", dns_rdataclass_in, odd, "example/IN/a\\032b\\034c"},
  };
  for (const Case &c : cases) {
    dns_zone_t *z = master(c.origin, "");
    // Replaces the class IN that master() has set.
    dns_zone_setclass(z, c.rdclass);
    dns_zone_setview(z, c.view);
    char buf[DNS_ZONE_NAMESIZE];
    EXPECT_EQ(dns_zone_name(z, buf, sizeof(buf)), UMO_R_SUCCESS);
    EXPECT_STREQ(buf, c.want);
  }
  dns_zone_t *z = master("example.", "");
  // "example/IN" needs 11 bytes with its NUL. Eight hold "example" and the NUL, so the call
  // reports the lack of space but still leaves a terminated string.
  char small[8];
  EXPECT_EQ(dns_zone_name(z, small, sizeof(small)), UMO_R_NOSPACE);
  EXPECT_STREQ(small, "example");
  // Zones keep only weak references: the views go once the zones do.
  dns_view_detach(&def);
  dns_view_detach(&internal);
  dns_view_detach(&odd);
}

TEST_F(Zone, OptionsAndKeyOptionsSetAndClear) {
  dns_zone_t *z = master("example.", "");
  EXPECT_EQ(dns_zone_getoptions(z), 0u);
  const unsigned int bits[] = {DNS_ZONEOPT_NOJOURNALREPLAY, DNS_ZONEOPT_IXFRFROMDIFFS,
                               DNS_ZONEOPT_CHECKINTEGRITY, DNS_ZONEOPT_NOCHECKNS,
                               DNS_ZONEOPT_CHECKSPF};
  unsigned int want = 0;
  // After each step the whole set is compared, so an option that disturbed another bit would be
  // noticed at once.
  for (unsigned int b : bits) {
    dns_zone_setoption(z, b, true);
    want |= b;
    EXPECT_EQ(dns_zone_getoptions(z), want);
  }
  // Setting twice changes nothing; clearing removes only that bit.
  dns_zone_setoption(z, DNS_ZONEOPT_CHECKSPF, true);
  EXPECT_EQ(dns_zone_getoptions(z), want);
  dns_zone_setoption(z, DNS_ZONEOPT_IXFRFROMDIFFS, false);
  EXPECT_EQ(dns_zone_getoptions(z), want & ~DNS_ZONEOPT_IXFRFROMDIFFS);
  // One of the options still set is the highest of 32 bits, so options must be kept in an unsigned
  // type at least that wide all the way through.
  EXPECT_EQ(dns_zone_getoptions(z) & 0x80000000u, 0x80000000u);

  dns_zone_setkeyopt(z, DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN, true);
  // Two bits were set by one call; clearing one must leave the other.
  dns_zone_setkeyopt(z, DNS_ZONEKEY_ALLOW, false);
  EXPECT_EQ(dns_zone_getkeyopts(z), DNS_ZONEKEY_MAINTAIN);

  // The default journal follows the file until one is set.
  ASSERT_EQ(dns_zone_setfile(z, "a.db"), UMO_R_SUCCESS);
  EXPECT_STREQ(dns_zone_getjournal(z), "a.db.jnl");
  ASSERT_EQ(dns_zone_setjournal(z, "j"), UMO_R_SUCCESS);
  // A journal name that was set explicitly stays when the file changes, whereas the default would
  // have become b.db.jnl.
  ASSERT_EQ(dns_zone_setfile(z, "b.db"), UMO_R_SUCCESS);
  EXPECT_STREQ(dns_zone_getjournal(z), "j");

  // The database type list comes back as one block.
  const char *argv[] = {"_builtin", "empty", "@", "."};
  ASSERT_EQ(dns_zone_setdbtype(z, 4, argv), UMO_R_SUCCESS);
  char **got = nullptr;
  ASSERT_EQ(dns_zone_getdbtype(z, &got, mctx), UMO_R_SUCCESS);
  ASSERT_NE(got, nullptr);
  for (int i = 0; i < 4; i++) EXPECT_STREQ(got[i], argv[i]);
  // The list ends with a null pointer after the four entries, so a reader needs no count.
  EXPECT_EQ(got[4], nullptr);
  // One call frees the pointers and the strings together; the memory count in TearDown would show
  // anything left.
  umo_mem_free(mctx, got);
  // A policy zone needs the standard database.
  EXPECT_EQ(dns_zone_rpz_enable(z), UMO_R_NOTIMPLEMENTED);
  EXPECT_FALSE(dns_zone_get_rpz(z));
}

// --- Managed zones ---------------------------------------------------------------------

struct Waiter {
  // Guards calls, which the task threads raise and the test's thread reads.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool wait(int n) {
    // The count is tested before sleeping, so a call that came in earlier is not missed. False
    // means that 20 seconds passed without n calls.
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return calls >= n; });
  }
  void hit() {
    std::lock_guard<std::mutex> g(m);
    calls++;
    // Sent with the lock held, so a waiter cannot wake, return and destroy the object while it is
    // still being signalled.
    cv.notify_all();
  }
};

// Zones made by managed() load and write through tasks in the background, so their tests wait for
// a callback or poll the zone's state.
class Managed : public Zone {
 protected:
  umo_taskmgr_t *taskmgr = nullptr;
  umo_timermgr_t *timermgr = nullptr;
  dns_zonemgr_t *zmgr = nullptr;
  umo_task_t *task = nullptr;

  void SetUp() override {
    Zone::SetUp();
    ASSERT_EQ(umo_taskmgr_create(mctx, 2, 0, &taskmgr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_timermgr_create(mctx, &timermgr), UMO_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, timermgr, nullptr, &zmgr), UMO_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_setsize(zmgr, 10), UMO_R_SUCCESS);
    ASSERT_EQ(umo_task_create(taskmgr, 0, &task), UMO_R_SUCCESS);
  }
  // Taken down from the outside in: zones, then the zone manager, then the task and timer managers
  // it uses, and the memory check of Zone::TearDown last.
  void TearDown() override {
    for (dns_zone_t *&z : zones) dns_zone_detach(&z);
    // Zone::TearDown walks this vector too and must find it empty.
    zones.clear();
    umo_task_detach(&task);
    dns__rcu_barrier();  // zone tables hand their last references back here
    dns_zonemgr_shutdown(zmgr);
    dns_zonemgr_detach(&zmgr);
    umo_taskmgr_destroy(&taskmgr);
    umo_timermgr_destroy(&timermgr);
    Zone::TearDown();
  }

  // The zone gets its origin, type and file before it joins the manager. Zones enter the vector in
  // the order they join, which the walk over the manager's list relies on.
  dns_zone_t *managed(const char *origin, const std::string &file) {
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_zonemgr_createzone(zmgr, &z), UMO_R_SUCCESS);
    Name n(origin);
    EXPECT_EQ(dns_zone_setorigin(z, n.name), UMO_R_SUCCESS);
    dns_zone_settype(z, dns_zone_master);
    EXPECT_EQ(dns_zone_setfile(z, file.c_str()), UMO_R_SUCCESS);
    EXPECT_EQ(dns_zonemgr_managezone(zmgr, z), UMO_R_SUCCESS);
    zones.push_back(z);
    return z;
  }
};

std::string zonefor(const std::string &origin, uint32_t serial, int records) {
  std::string s = "$ORIGIN " + origin + "\n$TTL 300\n@ IN SOA ns hostmaster " +
                  std::to_string(serial) + " 3600 900 604800 300\n  IN NS ns\nns IN A 192.0.2.1\n";
  // The remainder keeps the last part of the address between 0 and 249: h8999 gets 8999 % 250 =
  // 249.
  for (int i = 0; i < records; i++)
    s += "h" + std::to_string(i) + " IN A 192.0.2." + std::to_string(i % 250) + "\n";
  return s;
}

TEST_F(Managed, SeveralZonesLoadInSlicesOnTheirTasks) {
  dns_view_t *view = nullptr;
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "_default", &view), UMO_R_SUCCESS);
  const int n = 5;
  for (int i = 0; i < n; i++) {
    std::string origin = "z" + std::to_string(i) + ".example.";
    std::string file = path("z" + std::to_string(i) + ".db");
    // Big enough for several slices of the loader.
    writefile(file, zonefor(origin, uint32_t(100 + i), 9000));
    // Each zone has a serial of its own, 100 to 104, so a zone that read another's file would be
    // noticed.
    dns_zone_t *z = managed(origin.c_str(), file);
    dns_zone_setview(z, view);
    ASSERT_EQ(dns_view_addzone(view, z), UMO_R_SUCCESS);
  }
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_ANY), unsigned(n));

  struct Arg {
    Waiter w;
    umo_task_t *task;
    // Written without a lock, which works because the callback sets it before hit() takes the
    // mutex, and the test reads it after wait() has taken the same one.
    bool ontask = true;
  } arg;
  arg.task = task;
  auto cb = [](void *a) {
    auto *p = static_cast<Arg *>(a);
    if (umo_task_current() != p->task) p->ontask = false;
    p->w.hit();
  };
  // The task is named here, so the call can be made from the test's own thread, which runs no
  // task.
  ASSERT_EQ(dns_view_asyncload2(view, task, cb, &arg), UMO_R_SUCCESS);
  ASSERT_TRUE(arg.w.wait(1));
  EXPECT_TRUE(arg.ontask);
  // The single callback stands for the whole view: by now all five zones must have finished
  // loading.
  for (int i = 0; i < n; i++) {
    EXPECT_FALSE(dns_zone_isloading(zones[i]));
    EXPECT_EQ(serial(zones[i]), uint32_t(100 + i));
    // h8999 is the last record of the file, so finding it shows that every slice was loaded.
    EXPECT_TRUE(has(zones[i], ("h8999.z" + std::to_string(i) + ".example.").c_str(),
                    dns_rdatatype_a));
  }

  // The manager's order is the order zones joined.
  std::vector<dns_zone_t *> walked;
  dns_zone_t *z = nullptr;
  // The walk detaches nothing, as the pointers it gets are plain ones without a reference. When no
  // zone is left, next stays null and the result ends the loop.
  for (umo_result_t r = dns_zone_first(zmgr, &z); r == UMO_R_SUCCESS;) {
    walked.push_back(z);
    dns_zone_t *next = nullptr;
    r = dns_zone_next(z, &next);
    z = next;
  }
  EXPECT_EQ(walked, zones);

  // A direct load of a managed zone goes on in the background.
  writefile(path("z0.db"), zonefor("z0.example.", 200, 9000));
  // Ahead of the clock, so the file counts as newer than the one just loaded.
  settime(path("z0.db"), 10);
  EXPECT_EQ(dns_zone_load(zones[0]), DNS_R_CONTINUE);
  // Polls for up to 2000 times 10 ms, 20 seconds, since this load has no callback to wait for.
  for (int i = 0; i < 2000 && dns_zone_isloading(zones[0]); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(serial(zones[0]), 200u);

  // Released zones leave the manager.
  dns_zonemgr_releasezone(zmgr, zones[4]);
  EXPECT_EQ(dns_zonemgr_getcount(zmgr, DNS_ZONESTATE_ANY), unsigned(n - 1));
  EXPECT_EQ(dns_zone_getmgr(zones[4]), nullptr);
  // The fixture does not track views, so the test must release this one itself.
  dns_view_detach(&view);
}

TEST_F(Managed, DirtyZonesAreWrittenAfterTheirDelay) {
  std::string file = path("example.db");
  writefile(file, zonetext(1));
  dns_zone_t *z = managed("example.", file);
  // With no delay the write is due as soon as the zone is marked dirty, which keeps the test
  // short.
  dns_zone_setdumpdelay(z, 0);
  Waiter w;
  auto done = [](void *a, dns_zone_t *, umo_result_t r) {
    EXPECT_EQ(r, UMO_R_SUCCESS);
    static_cast<Waiter *>(a)->hit();
  };
  ASSERT_EQ(dns_zone_asyncload(z, done, &w), UMO_R_SUCCESS);
  // The zone must have its data before update() can change it.
  ASSERT_TRUE(w.wait(1));

  update(z, 1, "later.example.", "192.0.2.9");
  dns_zone_markdirty(z);
  // Nobody calls flush here: the zone's own timer has to do the writing, and the test gives it up
  // to 20 seconds.
  for (int i = 0; i < 2000 && dns_zone_isdirty(z); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(dns_zone_isdirty(z));
  EXPECT_NE(readfile(file).find("later"), std::string::npos);
  // Once the zone is clean again the temporary file must already be gone.
  EXPECT_EQ(listdir(), std::vector<std::string>{"example.db"});
}

}  // namespace
