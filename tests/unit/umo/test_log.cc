// Logging: routing of categories and modules, line prefixes, levels, escaping,
// repeat suppression, file rolling by count and size, and switching the
// configuration while other threads write.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <umo/log.h>
#include <umo/mem.h>
#include <umo/result.h>

namespace {

// Checks the umo logger by what it leaves in real files under a temporary directory made for each
// test. A test puts a configuration in force, creates channels in it, routes categories to them
// with umo_log_usechannel, writes messages and compares the files with exact text. A channel must
// exist before it is routed to, and the debug level belongs to the context, so it outlives a
// change of configuration. Files are read back while the logger still has them open, so the checks
// depend on messages being flushed as they are written. A file that cannot be opened reads as
// "<missing>", which keeps it apart from an empty one.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Any failure of stat counts as absent, not only a missing file.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(umo_mem_create(0, 0, &mctx), UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_create(mctx, &lctx, &lcfg), UMO_R_SUCCESS);
    // mkdtemp fills in the name in place, so this must be a writable array; dir takes its copy
    // only afterwards.
    char tmpl[] = "/tmp/logtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The context goes before the streams, because its channels still hold those FILE pointers, and
  // the memory context goes last. The null check is for the test that destroys the context itself.
  void TearDown() override {
    if (lctx != nullptr) umo_log_destroy(&lctx);
    for (FILE *f : streams) fclose(f);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    umo_mem_destroy(&mctx);
  }
  // A fresh configuration in force (no built-in route once default is mapped).
  umo_logconfig_t *fresh() {
    // The configuration is put in force while still empty, and callers add channels to it live.
    // Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The configuration it replaces is not destroyed here.
    umo_logconfig_t *c = nullptr;
    EXPECT_EQ(umo_logconfig_create(lctx, &c), UMO_R_SUCCESS);
    EXPECT_EQ(umo_logconfig_use(lctx, c), UMO_R_SUCCESS);
    lcfg = c;
    return c;
  }
  // A stream channel on a file of the test directory; returns its path.
  std::string stream_channel(umo_logconfig_t *c, const char *name, int level, unsigned int flags) {
    std::string path = dir + "/" + name + ".out";
    // Mode "w" empties the file, so reusing a channel name within a test starts from nothing, as
    // the prefix test does for each of its cases. The stream belongs to the fixture, which closes
    // it in TearDown.
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    streams.push_back(f);
    umo_logdestination_t d = {};
    d.file.stream = f;
    d.file.versions = UMO_LOG_ROLLNEVER;
    EXPECT_EQ(umo_log_createchannel(c, name, UMO_LOG_TOFILEDESC, level, &d, flags), UMO_R_SUCCESS);
    return path;
  }
  // The channel takes messages from info level up and adds no prefix, so a line is the message and
  // its newline. Tests pass a max of 0 when they want no size limit. One caller passes a temporary
  // string as path, so the pointer in d holds only for the duration of the call.
  void file_channel(umo_logconfig_t *c, const char *name, const std::string &path, int versions,
                    int64_t max) {
    umo_logdestination_t d = {};
    d.file.name = path.c_str();
    d.file.versions = versions;
    d.file.maximum_size = max;
    ASSERT_EQ(umo_log_createchannel(c, name, UMO_LOG_TOFILE, UMO_LOG_INFO, &d, 0), UMO_R_SUCCESS);
  }
  void info(const char *text) {
    // The text goes through "%s", so a percent sign in it is not read as a format.
    umo_log_write(lctx, UMO_LOGCATEGORY_GENERAL, UMO_LOGMODULE_SOCKET, UMO_LOG_INFO, "%s", text);
  }

  umo_mem_t *mctx = nullptr;
  umo_log_t *lctx = nullptr;
  umo_logconfig_t *lcfg = nullptr;
  std::string dir;
  std::vector<FILE *> streams;
};

// Whatever flags are combined, the parts come in a fixed order: time, tag, category, module,
// level, then the message.
TEST_F(LogTest, PrintFlagsPrefixLines) {
  struct {
    unsigned int flags;
    int level;
    const char *line;
  } cases[] = {
      {0, UMO_LOG_INFO, "msg\n"},
      {UMO_LOG_PRINTTAG | UMO_LOG_PRINTLEVEL, UMO_LOG_ERROR, "prog: error: msg\n"},
      {UMO_LOG_PRINTLEVEL, UMO_LOG_CRITICAL, "critical: msg\n"},
      {UMO_LOG_PRINTLEVEL, UMO_LOG_WARNING, "warning: msg\n"},
      {UMO_LOG_PRINTLEVEL, UMO_LOG_NOTICE, "notice: msg\n"},
      {UMO_LOG_PRINTLEVEL, UMO_LOG_DEBUG(3), "debug 3: msg\n"},
      {UMO_LOG_PRINTCATEGORY | UMO_LOG_PRINTMODULE | UMO_LOG_PRINTLEVEL, UMO_LOG_INFO,
       "general: socket: info: msg\n"},
  };
  // The channels below use the dynamic level, so without this the debug 3 case would be dropped.
  // One call is enough for all cases, while the tag is set again for each configuration.
  umo_log_setdebuglevel(lctx, 5);
  for (auto &c : cases) {
    umo_logconfig_t *cfg = fresh();
    ASSERT_EQ(umo_log_settag(cfg, "prog"), UMO_R_SUCCESS);
    EXPECT_STREQ(umo_log_gettag(cfg), "prog");
    std::string path = stream_channel(cfg, "out", UMO_LOG_DYNAMIC, c.flags);
    // Null for both category and module routes everything to the channel.
    ASSERT_EQ(umo_log_usechannel(cfg, "out", nullptr, nullptr), UMO_R_SUCCESS);
    umo_log_write(lctx, UMO_LOGCATEGORY_GENERAL, UMO_LOGMODULE_SOCKET, c.level, "%s", "msg");
    EXPECT_EQ(slurp(path), c.line) << c.flags;
  }
  // The time prefix, then the rest.
  umo_logconfig_t *cfg = fresh();
  std::string path = stream_channel(cfg, "t", UMO_LOG_INFO, UMO_LOG_PRINTTIME | UMO_LOG_PRINTLEVEL);
  ASSERT_EQ(umo_log_usechannel(cfg, "t", nullptr, nullptr), UMO_R_SUCCESS);
  info("hello");
  // regex_match must cover the whole file, newline included, so a second line would fail too. The
  // seconds allow 60 for a leap second.
  std::regex re(
      "[0-3][0-9]-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{4} "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} info: hello\n");
  EXPECT_TRUE(std::regex_match(slurp(path), re)) << slurp(path);
}

// Five messages go to three channels. "fixed" takes only the error. "dyn" follows the debug level:
// d1 is dropped at level 0, d2 passes at level 2 and d3 does not. "dbg" takes nothing until the
// level is above 0, and from then on takes ordinary messages as well.
TEST_F(LogTest, LevelsDebugLevelAndWouldlog) {
  umo_logconfig_t *cfg = fresh();
  std::string fixed = stream_channel(cfg, "fixed", UMO_LOG_WARNING, 0);
  std::string dyn = stream_channel(cfg, "dyn", UMO_LOG_DYNAMIC, 0);
  std::string dbg = stream_channel(cfg, "dbg", UMO_LOG_DYNAMIC, UMO_LOG_DEBUGONLY);
  for (const char *n : {"fixed", "dyn", "dbg"})
    ASSERT_EQ(umo_log_usechannel(cfg, n, nullptr, nullptr), UMO_R_SUCCESS);

  EXPECT_EQ(umo_log_getdebuglevel(lctx), 0u);
  EXPECT_TRUE(umo_log_wouldlog(lctx, UMO_LOG_ERROR));
  EXPECT_TRUE(umo_log_wouldlog(lctx, UMO_LOG_INFO));  // dynamic at level 0 takes info
  EXPECT_FALSE(umo_log_wouldlog(lctx, UMO_LOG_DEBUG(1)));
  umo_log_write(lctx, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_NOTICE, "n0");
  umo_log_write(lctx, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_DEBUG(1), "d1");

  umo_log_setdebuglevel(lctx, 2);
  EXPECT_EQ(umo_log_getdebuglevel(lctx), 2u);
  EXPECT_TRUE(umo_log_wouldlog(lctx, UMO_LOG_DEBUG(2)));
  EXPECT_FALSE(umo_log_wouldlog(lctx, UMO_LOG_DEBUG(3)));
  umo_log_write(lctx, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_DEBUG(2), "d2");
  umo_log_write(lctx, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_DEBUG(3), "d3");
  umo_log_write(lctx, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_ERROR, "e");

  EXPECT_EQ(slurp(fixed), "e\n");
  EXPECT_EQ(slurp(dyn), "n0\nd2\ne\n");
  EXPECT_EQ(slurp(dbg), "d2\ne\n");  // silent while the debug level was 0

  // Only a null channel reachable: nothing would be logged.
  cfg = fresh();
  // "null" is predefined, so it can be routed to without being created. Even a critical message
  // then has nowhere to go.
  ASSERT_EQ(umo_log_usechannel(cfg, "null", nullptr, nullptr), UMO_R_SUCCESS);
  EXPECT_FALSE(umo_log_wouldlog(lctx, UMO_LOG_CRITICAL));
  EXPECT_FALSE(umo_log_wouldlog(nullptr, UMO_LOG_CRITICAL));  // no process-wide context
}

TEST_F(LogTest, RoutingByCategoryModuleAndDefault) {
  // The lookups below return pointers into these arrays, so they must outlive the context; static
  // storage sees to that. The null name ends each list.
  static umo_logcategory_t extra_cats[] = {{"client", 0}, {"network", 0}, {nullptr, 0}};
  static umo_logmodule_t extra_mods[] = {{"main", 0}, {"server", 0}, {nullptr, 0}};
  umo_log_registercategories(lctx, extra_cats);
  umo_log_registermodules(lctx, extra_mods);
  // Registering writes the ids into the arrays, continuing after those already taken. The expected
  // numbers therefore shift if more categories or modules come before these.
  EXPECT_EQ(extra_cats[0].id, 4u);
  EXPECT_EQ(extra_cats[1].id, 5u);
  EXPECT_EQ(extra_mods[1].id, 7u);
  EXPECT_EQ(umo_log_categorybyname(lctx, "network"), &extra_cats[1]);
  EXPECT_EQ(umo_log_categorybyname(lctx, "io"), UMO_LOGCATEGORY_IO);
  EXPECT_EQ(umo_log_categorybyname(lctx, "default"), UMO_LOGCATEGORY_DEFAULT);
  EXPECT_EQ(umo_log_categorybyname(lctx, "bogus"), nullptr);
  EXPECT_EQ(umo_log_modulebyname(lctx, "server"), &extra_mods[1]);
  EXPECT_EQ(umo_log_modulebyname(lctx, "http"), UMO_LOGMODULE_HTTP);
  EXPECT_EQ(umo_log_modulebyname(lctx, "bogus"), nullptr);

  umo_logconfig_t *cfg = fresh();
  std::string def = stream_channel(cfg, "def", UMO_LOG_INFO, UMO_LOG_PRINTCATEGORY);
  std::string net = stream_channel(cfg, "net", UMO_LOG_INFO, UMO_LOG_PRINTMODULE);
  EXPECT_EQ(umo_log_usechannel(cfg, "missing", nullptr, nullptr), UMO_R_NOTFOUND);
  ASSERT_EQ(umo_log_usechannel(cfg, "def", UMO_LOGCATEGORY_DEFAULT, nullptr), UMO_R_SUCCESS);
  // This route needs both the network category and the server module to match.
  ASSERT_EQ(umo_log_usechannel(cfg, "net", &extra_cats[1], &extra_mods[1]), UMO_R_SUCCESS);
  ASSERT_EQ(umo_log_usechannel(cfg, "null", &extra_cats[0], nullptr), UMO_R_SUCCESS);

  umo_log_write(lctx, &extra_cats[1], &extra_mods[1], UMO_LOG_INFO, "a");  // network/server
  // A category with a route of its own still falls back to the default when the module does not
  // match, so b lands in def. Message c matches the null route and stops there, and a appears in
  // net only.
  umo_log_write(lctx, &extra_cats[1], &extra_mods[0], UMO_LOG_INFO, "b");  // module differs
  umo_log_write(lctx, &extra_cats[0], &extra_mods[0], UMO_LOG_INFO, "c");  // client -> null
  umo_log_write(lctx, UMO_LOGCATEGORY_TIMER, nullptr, UMO_LOG_INFO, "d");  // unmapped
  EXPECT_EQ(slurp(net), "server: a\n");
  EXPECT_EQ(slurp(def), "network: b\ntimer: d\n");

  // Redefining a predefined channel by name redirects the built-in route.
  cfg = fresh();
  std::string path = dir + "/run.log";
  file_channel(cfg, "default_debug", path, UMO_LOG_ROLLNEVER, 0);
  // No channel is routed here, so the message takes the built-in route. Both predefined names are
  // redefined, so whichever of them that route uses, the output stays in the test directory.
  file_channel(cfg, "default_syslog", dir + "/syslog.log", UMO_LOG_ROLLNEVER, 0);
  info("to the file");
  EXPECT_EQ(slurp(path), "to the file\n");
}

TEST_F(LogTest, NullAndSyslogChannels) {
  umo_logconfig_t *cfg = fresh();
  std::string def = stream_channel(cfg, "def", UMO_LOG_DYNAMIC, 0);
  ASSERT_EQ(umo_log_usechannel(cfg, "def", nullptr, nullptr), UMO_R_SUCCESS);
  // A route for a category replaces the default for it and does not add to it, so def stays empty
  // although it is mapped to everything.
  ASSERT_EQ(umo_log_usechannel(cfg, "null", UMO_LOGCATEGORY_GENERAL, nullptr), UMO_R_SUCCESS);
  info("dropped");
  EXPECT_EQ(slurp(def), "");

  int facility = -1;
  // Facility names are matched without regard to case. local8 fails because the local facilities
  // end at 7.
  EXPECT_EQ(umo_syslog_facilityfromstring("LOCAL3", &facility), UMO_R_SUCCESS);
  EXPECT_EQ(facility, LOG_LOCAL3);
  EXPECT_EQ(umo_syslog_facilityfromstring("daemon", &facility), UMO_R_SUCCESS);
  EXPECT_EQ(facility, LOG_DAEMON);
  EXPECT_EQ(umo_syslog_facilityfromstring("local8", &facility), UMO_R_NOTFOUND);

  umo_logdestination_t d = {};
  d.facility = LOG_LOCAL7;
  ASSERT_EQ(umo_log_createchannel(cfg, "sys", UMO_LOG_TOSYSLOG, UMO_LOG_DEBUG(1), &d,
                                  UMO_LOG_PRINTALL),
            UMO_R_SUCCESS);
  ASSERT_EQ(umo_log_usechannel(cfg, "sys", UMO_LOGCATEGORY_IO, nullptr), UMO_R_SUCCESS);
  umo_log_opensyslog("unit-umo", LOG_PID, LOG_LOCAL7);
  // The test does not read the system log back; it checks only that the write completes and that
  // nothing reaches def.
  umo_log_write(lctx, UMO_LOGCATEGORY_IO, UMO_LOGMODULE_FILE, UMO_LOG_INFO, "syslog %d", 1);
  closelog();
  EXPECT_EQ(slurp(def), "");  // io has its own channel
}

TEST_F(LogTest, ControlBytesAreEscaped) {
  umo_logconfig_t *cfg = fresh();
  std::string out = stream_channel(cfg, "out", UMO_LOG_INFO, 0);
  ASSERT_EQ(umo_log_usechannel(cfg, "out", nullptr, nullptr), UMO_R_SUCCESS);
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and b
  // is one. Escaped bytes come out as a backslash and three decimal digits: newline is 10, so
  // \010, and 0x7f is \127. Tab and backslash pass unchanged.
  info("a\x01" "b\tc\nd\x7f\xff\\e");
  EXPECT_EQ(slurp(out), "a\\001b\tc\\010d\\127\\255\\e\n");
}

TEST_F(LogTest, RepeatsSuppressedByWrite1AndProcessContext) {
  umo_logconfig_t *cfg = fresh();
  std::string out = stream_channel(cfg, "out", UMO_LOG_INFO, 0);
  ASSERT_EQ(umo_log_usechannel(cfg, "out", nullptr, nullptr), UMO_R_SUCCESS);
  EXPECT_EQ(umo_log_getduplicateinterval(lctx), 300u);
  // Three equal messages inside the duplicate interval leave one line. "other" differs and gets
  // through, and so does the same text when written by plain umo_log_write.
  for (int i = 0; i < 3; i++)
    umo_log_write1(lctx, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_INFO, "same %d", 7);
  umo_log_write1(lctx, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_INFO, "other");
  info("same 7");  // plain write is never suppressed
  EXPECT_EQ(slurp(out), "same 7\nother\nsame 7\n");

  // A null context means the process-wide one. None is set yet, so this message is dropped, and
  // its absence is checked further down.
  umo_log_write(nullptr, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_INFO, "no context");
  umo_log_setcontext(lctx);
  EXPECT_EQ(umo_log_getcontext(), lctx);
  umo_log_write(nullptr, UMO_LOGCATEGORY_GENERAL, nullptr, UMO_LOG_INFO, "via context");
  EXPECT_EQ(slurp(out), "same 7\nother\nsame 7\nvia context\n");
  // Destroying the context must also withdraw it as the process-wide one, or later writes with a
  // null context would use freed memory. lctx is cleared too, so TearDown skips it.
  umo_log_destroy(&lctx);
  EXPECT_EQ(umo_log_getcontext(), nullptr);
}

TEST_F(LogTest, FileVersionsRollOnOpen) {
  umo_logconfig_t *cfg = fresh();
  std::string path = dir + "/named.log";
  // The version count covers the old files only, not the current one. With 2, the fourth message
  // leaves three in .0 and two in .1, and one has been pushed out.
  file_channel(cfg, "f", path, 2, 0);
  ASSERT_EQ(umo_log_usechannel(cfg, "f", nullptr, nullptr), UMO_R_SUCCESS);
  for (const char *m : {"one", "two", "three", "four"}) {
    info(m);
    umo_log_closefilelogs(lctx);  // next message reopens, which rolls
  }
  EXPECT_EQ(slurp(path), "four\n");
  EXPECT_EQ(slurp(path + ".0"), "three\n");
  EXPECT_EQ(slurp(path + ".1"), "two\n");
  EXPECT_FALSE(exists(path + ".2"));

  // Never rolled: messages accumulate across reopenings.
  cfg = fresh();
  std::string keep = dir + "/keep.log";
  // Channel names belong to a configuration, so "f" can be defined again here with other settings.
  file_channel(cfg, "f", keep, UMO_LOG_ROLLNEVER, 0);
  ASSERT_EQ(umo_log_usechannel(cfg, "f", nullptr, nullptr), UMO_R_SUCCESS);
  info("a");
  umo_log_closefilelogs(lctx);
  info("b");
  EXPECT_EQ(slurp(keep), "a\nb\n");
  EXPECT_FALSE(exists(keep + ".0"));

  // Keep every version.
  cfg = fresh();
  std::string all = dir + "/all.log";
  file_channel(cfg, "f", all, UMO_LOG_ROLLINFINITE, 0);
  ASSERT_EQ(umo_log_usechannel(cfg, "f", nullptr, nullptr), UMO_R_SUCCESS);
  for (const char *m : {"1", "2", "3", "4", "5"}) {
    info(m);
    umo_log_closefilelogs(lctx);
  }
  EXPECT_EQ(slurp(all), "5\n");
  EXPECT_EQ(slurp(all + ".0"), "4\n");
  // Five messages mean four rolls, so the first has moved from the current file to .3 and nothing
  // has been dropped.
  EXPECT_EQ(slurp(all + ".3"), "1\n");
}

TEST_F(LogTest, FileSizeLimitTriggersRoll) {
  umo_logconfig_t *cfg = fresh();
  std::string path = dir + "/sized.log";
  file_channel(cfg, "f", path, 3, 20);
  ASSERT_EQ(umo_log_usechannel(cfg, "f", nullptr, nullptr), UMO_R_SUCCESS);
  const char *msgs[] = {"message-01", "message-02", "message-03", "message-04", "message-05"};
  // The limit of 20 is checked before a write, not after. One line makes 11 bytes, so a second is
  // accepted and the file reaches 22; the third message finds it over the limit and rolls. Five
  // messages fill two old files, fewer than the three allowed.
  for (const char *m : msgs) info(m);  // 11 bytes a line: a file takes two
  EXPECT_EQ(slurp(path), "message-05\n");
  EXPECT_EQ(slurp(path + ".0"), "message-03\nmessage-04\n");
  EXPECT_EQ(slurp(path + ".1"), "message-01\nmessage-02\n");
  EXPECT_FALSE(exists(path + ".2"));

  // A size limit without rolling stops the file at the limit.
  cfg = fresh();
  std::string capped = dir + "/capped.log";
  file_channel(cfg, "f", capped, UMO_LOG_ROLLNEVER, 20);
  ASSERT_EQ(umo_log_usechannel(cfg, "f", nullptr, nullptr), UMO_R_SUCCESS);
  // The same check without rolling: after 22 bytes the last three messages are dropped, and none
  // of them is cut short.
  for (const char *m : msgs) info(m);
  EXPECT_EQ(slurp(capped), "message-01\nmessage-02\n");
}

TEST_F(LogTest, ConfigurationSwitchWhileThreadsWrite) {
  std::string path = dir + "/busy.log";
  // Builds the configuration completely before putting it in force, so the writers never meet one
  // without its channel. All of them name the same file and never roll it, so lines written under
  // earlier configurations stay there for the final check.
  auto install = [&] {
    umo_logconfig_t *cfg = nullptr;
    ASSERT_EQ(umo_logconfig_create(lctx, &cfg), UMO_R_SUCCESS);
    umo_logdestination_t d = {};
    d.file.name = path.c_str();
    d.file.versions = UMO_LOG_ROLLNEVER;
    ASSERT_EQ(umo_log_createchannel(cfg, "busy", UMO_LOG_TOFILE, UMO_LOG_INFO, &d,
                                    UMO_LOG_PRINTLEVEL),
              UMO_R_SUCCESS);
    ASSERT_EQ(umo_log_usechannel(cfg, "busy", nullptr, nullptr), UMO_R_SUCCESS);
    ASSERT_EQ(umo_logconfig_use(lctx, cfg), UMO_R_SUCCESS);
    EXPECT_EQ(umo_logconfig_get(lctx), cfg);
  };
  // The first configuration must be in force before the threads start, or their early messages
  // would take the built-in route.
  install();
  std::atomic<bool> stop{false};
  std::atomic<unsigned> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run. The other names
    // are shared by reference and outlive the threads, which are joined before the test ends.
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); i++) {
        umo_log_write(lctx, UMO_LOGCATEGORY_GENERAL, UMO_LOGMODULE_TASK, UMO_LOG_INFO,
                      "thread %d message %d", t, i);
        written++;
      }
    });
  }
  for (int round = 0; round < 60; round++) {
    install();
    // Closes the file in rounds 0, 10 and so on up to 50, so that reopening also happens while
    // messages are being written.
    if (round % 10 == 0) umo_log_closefilelogs(lctx);
    std::this_thread::yield();
  }
  // On a loaded machine the writers may only get going now: let them write under
  // the last configuration before they stop.
  written = 0;
  while (written.load() < 200) std::this_thread::yield();
  // A configuration that is never used can be dropped.
  umo_logconfig_t *unused = nullptr;
  // Created and dropped while the writers are still running, which must not disturb the
  // configuration in force. The test destroys this one itself because it was never handed over
  // with umo_logconfig_use.
  ASSERT_EQ(umo_logconfig_create(lctx, &unused), UMO_R_SUCCESS);
  umo_logconfig_destroy(&unused);
  EXPECT_EQ(unused, nullptr);
  stop = true;
  // The threads must be finished before the file is read, so that the last line is complete, and
  // before TearDown destroys the context they write to.
  for (auto &w : writers) w.join();

  // Every line arrived whole.
  std::ifstream in(path);
  std::string line;
  // The pattern has to match the whole line, so two messages run together or a piece of one will
  // fail.
  std::regex re("info: thread [0-3] message [0-9]+");
  size_t lines = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, re)) << line;
    lines++;
  }
  // If the file were missing or empty the loop would check nothing; this makes that case fail.
  EXPECT_GT(lines, 0u);
}

}  // namespace
