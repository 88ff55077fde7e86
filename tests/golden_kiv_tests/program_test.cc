// The built golden program as a user meets it: a filter that selects
// nothing fails, and a set-up that would fail every scenario the same way
// is said once, by name, before the scenarios run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_project.h"
#include "proc/runner.h"

namespace golden {
namespace {

proc::RunOutput golden_kiv(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  proc::RunOutput output;
  EXPECT_FALSE(proc::run_command({GOLDEN_KIV, std::move(args), std::move(env)}, output));
  return output;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A typo in a filter is no green run; listing still works.
TEST(ProgramTest, FilterThatSelectsNothingFails) {
  const proc::RunOutput typo = golden_kiv({"--gtest_filter=*stup*"});
  EXPECT_EQ(typo.status, 1) << typo.stdout_;
  std::string names;
  for (const Scenario& s : catalogue()) names += (names.empty() ? "" : ", ") + std::string(s.test_name);
  EXPECT_NE(typo.stdout_.find("golden_kiv: no scenario matches the filter; the " + std::to_string(catalogue().size()) +
                              " scenarios, each as golden_kiv.<name>, are: " + names + "\n"),
            std::string::npos)
      << typo.stdout_;
  const proc::RunOutput listed = golden_kiv({"--gtest_list_tests"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(count(listed.stdout_, "\n  golden_"), catalogue().size()) << listed.stdout_;
  EXPECT_EQ(listed.stdout_.find("golden_kiv: "), std::string::npos) << listed.stdout_;
}

// Each broken set-up is named once before the scenarios, whatever the
// scenarios then say one by one.
TEST(ProgramTest, BrokenSetUpIsSaidOnceByName) {
  FakeProject project;
  const std::filesystem::path not_executable = project.dir() / "kiv-plain";
  write(not_executable, "#!/bin/bash\n");
  const std::string dir = project.dir().string();
  // A temporary directory that exists, but whose path leaves no room for
  // the paths the tool makes in a home.
  std::filesystem::path long_dir = project.dir();
  while (long_dir.native().size() < 3900) long_dir /= std::string(200, 'd');
  std::filesystem::create_directories(long_dir);
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> lines;
  } cases[] = {
      {{{"TMPDIR", long_dir.string()}},
       {"golden_kiv: every scenario will fail at its start: no home can be made in " + long_dir.string() +
        " (from TMPDIR): File name too long (the paths the tool makes in a home would pass the system's limit; set "
        "TMPDIR to a shorter path)\n"}},
      {{{"TMPDIR", dir + "/missing"}},
       {"golden_kiv: every scenario will fail at its start: no home can be made in " + dir +
        "/missing (from TMPDIR): No such file or directory\n"}},
      {{{"TMPDIR", not_executable.string()}},
       {"golden_kiv: every scenario will fail at its start: no home can be made in " + not_executable.string() +
        " (from TMPDIR): Not a directory\n"}},
      {{{"KIV_BINARY", ""}},
       {"golden_kiv: the direct runs start the empty path (KIV_BINARY is set to the empty text); the two delivery "
        "pipelines always run the default binary, ",
        "golden_kiv: the scenarios that start the tool directly will fail at their start: KIV_BINARY is set to the "
        "empty text\n"}},
      {{{"KIV_BINARY", dir}},
       {"golden_kiv: the direct runs start " + dir + ", from KIV_BINARY; ",
        "golden_kiv: the scenarios that start the tool directly will fail at their start: " + dir +
            ": Is a directory (from KIV_BINARY)\n"}},
      {{{"KIV_BINARY", not_executable.string()}},
       {"will fail at their start: " + not_executable.string() + ": Permission denied (from KIV_BINARY)\n"}},
      {{{"PATH", dir + "/empty"}},
       {"golden_kiv: the two delivery scenarios will fail at their start: bash: No such file or directory (PATH is " +
        dir + "/empty)\n"}},
  };
  for (const auto& c : cases) {
    const proc::RunOutput out = golden_kiv({"--gtest_filter=*stop_all"}, c.env);
    EXPECT_FALSE(out.status.signal()) << out.status;
    for (const std::string& line : c.lines) {
      EXPECT_EQ(count(out.stdout_, line), 1u) << c.env[0].first << ": no\n" << line << "\nonce in\n" << out.stdout_;
    }
    // The notes come before the first scenario.
    EXPECT_LT(out.stdout_.find("golden_kiv: "), out.stdout_.find("[ RUN      ]")) << out.stdout_;
  }
}

// The notes say what the starts will do, found as the starts find things:
// a bare name on PATH (not in the working directory), PATH unset (the
// system's default path), a script whose interpreter is missing, and
// KIV_BINARY that is no text (the default binary is used).
TEST(ProgramTest, NotesSayWhatWillHappen) {
  FakeProject project;
  const std::string dir = project.dir().string();
  write(project.dir() / "good", "#!/bin/sh\nexit 0\n", true);
  write(project.dir() / "orphan", "#!/nonexistent/interpreter\n", true);
  write(project.dir() / "crlf", "#!/bin/sh\r\nexit 0\r\n", true);
  const std::string shell = "cd '" + dir + "' && exec ";
  const struct {
    const char* what;
    std::string command;
    std::vector<std::string> lines;
  } cases[] = {
      {"a bare name found on PATH",
       shell + "env KIV_BINARY=true '" GOLDEN_KIV "' --gtest_filter=*stop_all",
       {"golden_kiv: the direct runs start true, from KIV_BINARY (found on PATH as /usr/bin/true); "}},
      {"a bare name only in the working directory",
       shell + "env KIV_BINARY=good '" GOLDEN_KIV "' --gtest_filter=*stop_all",
       {"golden_kiv: the scenarios that start the tool directly will fail at their start: good: No such file or "
        "directory (a name without '/' is searched for on PATH; write ./good for the one in the working directory) "
        "(from KIV_BINARY)\n"}},
      {"a missing interpreter",
       shell + "env KIV_BINARY=./orphan '" GOLDEN_KIV "' --gtest_filter=*stop_all",
       {"will fail at their start: ./orphan: No such file or directory (its #! line names '/nonexistent/interpreter', "
        "which does not exist) (from KIV_BINARY)\n"}},
      {"a script saved with Windows line ends",
       shell + "env KIV_BINARY=./crlf '" GOLDEN_KIV "' --gtest_filter=*stop_all",
       {"will fail at their start: ./crlf: No such file or directory (its #! line names '/bin/sh\\r', which does not "
        "exist; the line ends in a carriage return, as in a script saved with Windows line ends) (from KIV_BINARY)\n",
        "    ./crlf: No such file or directory (its #! line names '/bin/sh\\r', which does not exist; the line ends in "
        "a carriage return, as in a script saved with Windows line ends)\n"}},
      {"KIV_BINARY that is no text",
       shell + "env KIV_BINARY=$'/opt/\\xff/kiv' '" GOLDEN_KIV "' --gtest_filter=*stop_all",
       {"golden_kiv: KIV_BINARY is not valid text; the default binary " KIV_PROJECT_ROOT "/target/debug/kiv is used\n",
        "[  PASSED  ] 1 test."}},
      {"PATH unset: the system's default path, where bash is",
       shell + "/usr/bin/env -u PATH '" GOLDEN_KIV "' --gtest_filter=*deliver*",
       {"[  PASSED  ] 2 tests."}},
  };
  for (const auto& c : cases) {
    proc::RunOutput out;
    ASSERT_FALSE(proc::run_command({"bash", {"-c", c.command}, {}}, out));
    for (const std::string& line : c.lines) {
      EXPECT_EQ(count(out.stdout_, line), 1u) << c.what << ": no\n" << line << "\nonce in\n" << out.stdout_;
    }
    EXPECT_EQ(count(out.stdout_, "bash"), 0u) << c.what << ": " << out.stdout_;
  }
}

// A relative TMPDIR is taken from the working directory: the homes, and
// every path the tool is given, are absolute, and the scenarios pass.
TEST(ProgramTest, RelativeTmpdirIsMadeAbsolute) {
  FakeProject project;
  std::filesystem::create_directory(project.dir() / "reltmp");
  proc::RunOutput out;
  ASSERT_FALSE(proc::run_command(
      {"bash", {"-c", "cd '" + project.dir().string() + "' && TMPDIR=reltmp exec '" GOLDEN_KIV "'"}, {}}, out));
  EXPECT_EQ(out.status, 0) << out.stdout_;
  EXPECT_TRUE(std::filesystem::is_empty(project.dir() / "reltmp"));
}

// --help is GoogleTest's help and a few lines of the program's own, and
// runs nothing.
TEST(ProgramTest, HelpExplainsAndRunsNothing) {
  const proc::RunOutput help = golden_kiv({"--help"});
  EXPECT_EQ(help.status, 0) << help.stdout_;
  for (const std::string line :
       {"--gtest_filter=", "KIV_BINARY=/path/to/kiv", "tests/golden/kiv/", "golden_kiv_bless"}) {
    EXPECT_NE(help.stdout_.find(line), std::string::npos) << line << " not in\n" << help.stdout_;
  }
  EXPECT_EQ(help.stdout_.find("[ RUN"), std::string::npos) << help.stdout_;
}

// Whatever bytes a failing tool writes, the reports a CI system reads stay
// valid: GoogleTest's XML and JSON, parsed by Python's own readers (expat
// and json). The tool writes a noncharacter, control bytes, invalid UTF-8
// and a CDATA end on both streams.
TEST(ProgramTest, ReportsStayValidXmlAndJsonWhateverTheToolWrites) {
  proc::RunOutput python;
  if (proc::run_command({"python3", {"-c", "import xml.dom.minidom, json"}, {}}, python) || !(python.status == 0)) {
    GTEST_SKIP() << "needs python3 to read the reports";
  }
  FakeProject project;
  const std::filesystem::path tool = project.dir() / "noisy";
  write(tool,
        "#!/bin/bash\nprintf 'a\\xef\\xbf\\xbf b\\xef\\xb7\\x90 c\\x01\\x1b[31m d\\xff e]]> f\\xf4\\x8f\\xbf\\xbf\\n' "
        "| tee /dev/stderr\n"
        "exit 3\n",
        true);
  for (const char* format : {"xml", "json"}) {
    const std::filesystem::path report = project.dir() / (std::string("report.") + format);
    const proc::RunOutput run = golden_kiv(
        {"--gtest_filter=*stop_nonexistent:*stop_all", "--gtest_output=" + std::string(format) + ":" + report.string()},
        {{"KIV_BINARY", tool.string()}});
    EXPECT_EQ(run.status, 1) << run.stdout_;
    const std::string reader = std::string(format) == "xml"
                                   ? "import xml.dom.minidom, sys; xml.dom.minidom.parse(sys.argv[1])"
                                   : "import json, sys; json.load(open(sys.argv[1], encoding='utf-8'))";
    proc::RunOutput parsed;
    ASSERT_FALSE(proc::run_command({"python3", {"-c", reader, report.string()}, {}}, parsed));
    EXPECT_EQ(parsed.status, 0) << format << ": " << parsed.stderr_;
  }
}

// A program that runs out of descriptors says so, and does not send its
// user to build a tool that is there.
TEST(ProgramTest, RunningOutOfDescriptorsIsNamed) {
  proc::RunOutput out;
  ASSERT_FALSE(
      proc::run_command({"bash", {"-c", "ulimit -n 12 && exec \"$0\" --gtest_filter=*stop_all", GOLDEN_KIV}, {}}, out));
  EXPECT_EQ(out.status, 1) << out.stdout_;
  EXPECT_NE(out.stdout_.find(": Too many open files; golden_kiv ran out of file descriptors for the pipes to the tool "
                             "(the limit: ulimit -n)\n"),
            std::string::npos)
      << out.stdout_;
  EXPECT_EQ(out.stdout_.find("build it with"), std::string::npos) << out.stdout_;
}

}  // namespace
}  // namespace golden
