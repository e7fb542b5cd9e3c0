// The option parser: grouped letters, attached and detached arguments, the '?'
// cases with their messages, the ends of the options and a second pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <umo/commandline.h>

namespace {

class CommandlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    umo_commandline_reset = UMO_TRUE;
    umo_commandline_errprint = UMO_TRUE;
    umo_commandline_progname = nullptr;
  }
  // Runs the parser over `args` (argv[0] is "/usr/sbin/prog"); returns the
  // options as "c" or "c=arg", space separated, and the index where it stopped.
  std::string run(std::vector<std::string> args, const char *options, int *stopped = nullptr) {
    store = {"/usr/sbin/prog"};
    for (auto &a : args) store.push_back(a);
    argv.clear();
    for (auto &a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    umo_commandline_reset = UMO_TRUE;
    std::string out;
    int c;
    while ((c = umo_commandline_parse(int(store.size()), argv.data(), options)) != -1) {
      if (!out.empty()) out += " ";
      out += char(c);
      if (c == '?') out += std::string("(") + char(umo_commandline_option) + ")";
      if (umo_commandline_argument != nullptr) out += std::string("=") + umo_commandline_argument;
    }
    if (stopped != nullptr) *stopped = umo_commandline_index;
    return out;
  }
  std::vector<std::string> store;
  std::vector<char *> argv;
};

TEST_F(CommandlineTest, LettersArgumentsAndEnds) {
  struct {
    std::vector<std::string> args;
    const char *result;
    int stopped;
  } cases[] = {
      {{"-g", "-c", "file"}, "g c=file", 4},
      {{"-gc", "file", "rest"}, "g c=file", 3},
      {{"-cfile"}, "c=file", 2},
      {{"-gfd3"}, "g f d=3", 2},
      {{"-d", "-g"}, "d=-g", 3},            // a detached argument may start with '-'
      {{"-R", "x"}, "R=x", 3},              // "R::" is a required argument
      {{"-g", "--", "-f"}, "g", 3},         // "--" is skipped and ends the options
      {{"-g", "word", "-f"}, "g", 2},       // the first non-option ends them
      {{"-", "-g"}, "", 1},                 // a lone "-" is an argument
      {{"-x"}, "?(x)", 2},
      {{"-gx", "-f"}, "g ?(x) f", 3},
      {{"-?"}, "?(?)", 2},
      {{"-c"}, "?(c)", 2},
      {{"-g:"}, "g ?(:)", 2},
      {{}, "", 1},
  };
  umo_commandline_errprint = UMO_FALSE;
  for (auto &c : cases) {
    int stopped = 0;
    EXPECT_EQ(run(c.args, "c:d:fgR::", &stopped), c.result) << c.args.size();
    EXPECT_EQ(stopped, c.stopped) << c.result;
  }
}

TEST_F(CommandlineTest, MessagesOnStandardErrorUnlessSilenced) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({"-x", "-c"}, "c:"), "?(x) ?(c)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: illegal option -- x\nprog: option requires an argument -- c\n");

  umo_commandline_errprint = UMO_FALSE;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({"-x", "-c"}, "c:"), "?(x) ?(c)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A leading ':' in the option string: ':' for a missing argument, silently.
  umo_commandline_errprint = UMO_TRUE;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({"-c"}, ":c:"), ":");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  char name[] = "tool";
  umo_commandline_progname = name;
  testing::internal::CaptureStderr();
  run({"-z"}, "c:");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tool: illegal option -- z\n");
}

TEST_F(CommandlineTest, ResetStartsASecondPass) {
  store = {"prog", "-m", "record", "-gc", "f", "-m", "usage"};
  argv.clear();
  for (auto &a : store) argv.push_back(a.data());
  int argc = int(store.size());
  // First pass: stop in the middle of a group, as a pre-scan may do.
  umo_commandline_reset = UMO_TRUE;
  std::string first;
  int c;
  while ((c = umo_commandline_parse(argc, argv.data(), "c:gm:")) != -1) {
    first += char(c);
    if (c == 'g') break;
  }
  EXPECT_EQ(first, "mg");
  umo_commandline_reset = UMO_TRUE;
  std::string second;
  while ((c = umo_commandline_parse(argc, argv.data(), "c:gm:")) != -1) {
    second += char(c);
    second += std::string("=") + (umo_commandline_argument ? umo_commandline_argument : "");
    second += " ";
  }
  EXPECT_EQ(second, "m=record g= c=f m=usage ");
  EXPECT_EQ(umo_commandline_reset, UMO_FALSE);
  EXPECT_EQ(umo_commandline_index, argc);
}

}  // namespace
