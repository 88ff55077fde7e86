// golden_kiv_bless against fake projects: it reports every stale golden
// file, writes only with --write and only what differs, and never blesses a
// tool that fails a fixed check.
#include "bless.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "fake_project.h"
#include "golden.h"
#include "proc/runner.h"

namespace golden {
namespace {

struct Blessed {
  int status;
  std::string out;  // what it finds
  std::string err;  // its own errors and notes
};

Blessed bless_project(FakeProject& project, const std::vector<std::string_view>& args = {},
                      const std::string& answers = "") {
  std::istringstream in(answers);
  StreamAnswers lines(in);
  std::ostringstream out, err;
  int status = bless(project.root(), fixed_rows(), args, lines, out, err, project.supervisor());
  return {status, out.str(), err.str()};
}

// Every file in the golden directory with its bytes.
std::map<std::string, std::string> golden_files(const FakeProject& project) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir(project.root()))) {
    files[entry.path().filename().string()] = read(entry.path());
  }
  return files;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Whether bash runs `line` to a clean exit, as a person pasting it would.
bool runs_cleanly(const std::string& line) {
  proc::RunOutput output;
  return !proc::run_command({"bash", {"-c", line}, {}}, output) && output.status == 0;
}

// The command an "unused:" line advises.
std::string printed_command(const std::string& out) {
  const size_t from = out.find(" with ") + 6;
  return out.substr(from, out.find(" (it is left as it is)") - from);
}

// A tree that matches the tool: exit 0, nothing written, with --write too.
TEST(BlessTest, CurrentTreeWritesNothing) {
  FakeProject project;
  const auto before = golden_files(project);
  for (const auto& args : {std::vector<std::string_view>{}, {"--write"}}) {
    Blessed blessed = bless_project(project, args);
    EXPECT_EQ(blessed.status, 0) << blessed.out;
    EXPECT_EQ(blessed.out, "the golden files of all 9 cases are current\n");
    EXPECT_EQ(golden_files(project), before);
  }
  EXPECT_FALSE(project.homes_left());
}

// An exit code is compared by its value, as golden_kiv reads it: another
// spelling of the same code is current and stays as it is.
TEST(BlessTest, ExitCodesAreComparedByValue) {
  FakeProject project;
  project.golden("stop_all.exitcode", " +0 \r\n");
  const auto before = golden_files(project);
  Blessed blessed = bless_project(project, {"--write", "stop_all"});
  EXPECT_EQ(blessed.status, 0) << blessed.out;
  EXPECT_EQ(golden_files(project), before);
}

// --write puts a new file in place by renaming it there: a reader of the
// old file (here a second link to it) never sees half of either.
TEST(BlessTest, WriteReplacesByRename) {
  FakeProject project;
  project.golden("setup.exitcode", "5\n");
  const std::filesystem::path golden = golden_dir(project.root()) / "setup.exitcode";
  std::filesystem::create_hard_link(golden, project.dir() / "old-setup.exitcode");
  EXPECT_EQ(bless_project(project, {"--write", "setup"}).status, 0);
  EXPECT_EQ(read(golden), "0\n");
  EXPECT_EQ(read(project.dir() / "old-setup.exitcode"), "5\n");
}

// A file no case reads (a row removed, a name mistyped) fails the run until
// it is removed, with or without --write, and is never deleted. The advice
// runs as printed: git rm for a file git tracks, rm for one it does not.
TEST(BlessTest, UnusedFilesFailAndAreKept) {
  FakeProject project;
  project.golden("old_case.exitcode", "3\n");
  const auto before = golden_files(project);
  const std::string file = golden_dir(project.root()).string() + "/old_case.exitcode";
  const std::string untracked = "unused: " + file +
                                " is read by no scenario; git does not track it; delete it with rm -- '" + file +
                                "' (it is left as it is)\n";
  for (const auto& args : {std::vector<std::string_view>{}, {"--write"}}) {
    Blessed blessed = bless_project(project, args);
    EXPECT_EQ(blessed.status, 1) << blessed.out;
    EXPECT_EQ(blessed.out, untracked + "the golden files of all 9 cases are current, but unused files remain\n");
    EXPECT_EQ(golden_files(project), before);
  }
  // --unused runs no case: it is the check CI makes.
  const std::string runs = project.log();
  Blessed checked = bless_project(project, {"--unused"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out, untracked);
  EXPECT_EQ(project.log(), runs);

  if (!runs_cleanly("git --version")) GTEST_SKIP() << "no git to track the file";
  const std::string root = project.root().string();
  ASSERT_TRUE(runs_cleanly("git -C '" + root + "' init -q && git -C '" + root + "' add tests/golden/kiv"));
  Blessed tracked = bless_project(project, {"--unused"});
  EXPECT_EQ(tracked.status, 1);
  EXPECT_EQ(tracked.out, "unused: " + file + " is read by no scenario; remove it with git -C '" + root +
                             "' rm -f -- 'tests/golden/kiv/old_case.exitcode' (it is left as it is)\n");
  EXPECT_EQ(golden_files(project), before);
  // The advice runs as printed, from elsewhere, on a file git has only staged.
  EXPECT_TRUE(runs_cleanly("cd / && " + printed_command(tracked.out))) << tracked.out;
  EXPECT_EQ(bless_project(project, {"--unused"}).status, 0);
}

// --unused starts no tool (a missing one does not matter); once the stray
// file is gone as its advice says, it passes.
TEST(BlessTest, UnusedCheckRunsNothing) {
  FakeProject project;
  std::filesystem::remove(default_tool_binary(project.root()));
  project.golden("stray.stdout", "x");
  Blessed stray = bless_project(project, {"--unused"});
  EXPECT_EQ(stray.status, 1);
  EXPECT_TRUE(runs_cleanly("cd / && " + printed_command(stray.out))) << stray.out;
  Blessed checked = bless_project(project, {"--unused"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "every file in " + golden_dir(project.root()).string() + " is read by a scenario\n");
  EXPECT_EQ(checked.err, "");
}

// An exit code is never recorded without the run that gave it: its
// streams are shown beside the values, as golden_kiv's report shows them.
TEST(BlessTest, ShowsTheRunBehindEveryValue) {
  FakeProject project;
  project.tool(R"("stop --all"|cleanup-session) echo "kiv: unexpected failure: std::bad_alloc" >&2; exit 1 ;;)");
  Blessed shown = bless_project(project, {"--write"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  const std::string dir = golden_dir(project.root()).string();
  for (const std::string name : {"stop_all", "cleanup_session_empty"}) {
    EXPECT_TRUE(contains(shown.out, name + ": " + dir + "/" + name +
                                        ".exitcode differs\n  left (actual): 1\n right (golden): 0\n"
                                        "  what the tool did: the main run: '"))
        << shown.out;
    EXPECT_TRUE(contains(shown.out, "wrote " + dir + "/" + name + ".exitcode\n")) << shown.out;
  }
  EXPECT_EQ(count_of(shown.out,
                     "  ended: exit code 1\n  stdout (0 bytes): (empty)\n  stderr (40 bytes):\n"
                     "    | kiv: unexpected failure: std::bad_alloc\\n\n"),
            2u)
      << shown.out;
}

// With a default binary that cannot start, bless says so once, as
// golden_kiv does, and runs nothing.
TEST(BlessTest, MissingToolIsOneLine) {
  FakeProject project;
  std::filesystem::remove(default_tool_binary(project.root()));
  Blessed blessed = bless_project(project);
  EXPECT_EQ(blessed.status, 1);
  EXPECT_EQ(blessed.out, "");
  EXPECT_EQ(blessed.err, "golden_kiv_bless: the scenarios that start the tool directly will fail at their start: " +
                             default_tool_binary(project.root()).string() +
                             ": No such file or directory; build it with `cmake --workflow --preset golden`, or point "
                             "KIV_BINARY at a build\ngolden_kiv_bless: nothing was run, and nothing written: the "
                             "cases cannot start (see above)\n");
  EXPECT_EQ(project.log(), "");
}

// A stale exit code and a stale standard output are both shown; without
// --write nothing changes, with it exactly those two files are rewritten,
// and afterwards the tree is current.
TEST(BlessTest, StaleFilesAreShownThenWrittenWithWrite) {
  FakeProject project;
  project.golden("setup.exitcode", " 5\r\n");
  project.golden("list_empty.stdout", "old header\n");
  const auto before = golden_files(project);

  Blessed shown = bless_project(project);
  EXPECT_EQ(shown.status, 1);
  const std::string dir = golden_dir(project.root()).string();
  EXPECT_TRUE(contains(shown.out, "setup: " + dir +
                                      "/setup.exitcode differs\n  left (actual): 0\n right (golden): 5\n"
                                      "  what the tool did: the main run: '"))
      << shown.out;
  EXPECT_TRUE(contains(shown.out, "list_empty: " + dir + "/list_empty.stdout differs\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "  right, golden (11 bytes):\n    | old header\\n\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "2 golden files differ or are missing; to write the tool's values: '" GOLDEN_KIV_BLESS
                                  "' --write; to go through them case by case: '" GOLDEN_KIV_BLESS "' --review\n"))
      << shown.out;
  EXPECT_EQ(golden_files(project), before);

  Blessed written = bless_project(project, {"--write"});
  EXPECT_EQ(written.status, 0) << written.out;
  EXPECT_TRUE(contains(written.out, "wrote " + dir + "/setup.exitcode\n")) << written.out;
  EXPECT_TRUE(contains(written.out, "wrote " + dir + "/list_empty.stdout\n")) << written.out;
  auto expected = before;
  expected["setup.exitcode"] = "0\n";
  expected["list_empty.stdout"] = "";
  EXPECT_EQ(golden_files(project), expected);  // nothing else touched, nothing left beside
  EXPECT_EQ(bless_project(project).status, 0);
  EXPECT_FALSE(project.homes_left());

  // The advice after writing runs as printed from any directory.
  if (!runs_cleanly("git --version")) GTEST_SKIP() << "no git to review with";
  const std::string root = project.root().string();
  ASSERT_TRUE(runs_cleanly("git -C '" + root + "' init -q"));
  const std::string advice = "review the change before committing: ";
  const size_t at = written.out.find(advice);
  ASSERT_NE(at, std::string::npos) << written.out;
  const std::string command = written.out.substr(at + advice.size(), written.out.find('\n', at) - at - advice.size());
  EXPECT_EQ(command,
            "git -C '" + root + "' status -- tests/golden/kiv && git -C '" + root + "' diff -- tests/golden/kiv");
  EXPECT_TRUE(runs_cleanly("cd / && " + command)) << command;
}

// A golden file that a scenario reads but that is missing is shown with the
// tool's value, and --write creates it: a new catalogue row gets its files
// from the tool.
TEST(BlessTest, MissingFilesAreCreated) {
  FakeProject project;
  project.remove_golden("stop_all.exitcode");
  project.remove_golden("list_empty.stdout");
  const std::string dir = golden_dir(project.root()).string();
  Blessed shown = bless_project(project);
  EXPECT_EQ(shown.status, 1);
  EXPECT_TRUE(contains(shown.out, "stop_all: " + dir +
                                      "/stop_all.exitcode is missing (No such file or directory)\n"
                                      "  what the file would hold (2 bytes):\n    | 0\\n\n"))
      << shown.out;
  EXPECT_TRUE(contains(shown.out, "list_empty: " + dir +
                                      "/list_empty.stdout is missing (No such file or directory)\n"
                                      "  what the file would hold (0 bytes): (empty)\n"))
      << shown.out;

  Blessed written = bless_project(project, {"--write"});
  EXPECT_EQ(written.status, 0) << written.out;
  EXPECT_TRUE(contains(written.out, "created " + dir + "/stop_all.exitcode\n")) << written.out;
  EXPECT_TRUE(contains(written.out, "created " + dir + "/list_empty.stdout\n")) << written.out;
  EXPECT_EQ(read(golden_dir(project.root()) / "stop_all.exitcode"), "0\n");
  EXPECT_TRUE(std::filesystem::exists(golden_dir(project.root()) / "list_empty.stdout"));
}

// Named cases alone are compared and written; an unknown name is a usage
// error that lists the cases.
TEST(BlessTest, OnlyTheNamedCases) {
  FakeProject project;
  project.golden("setup.exitcode", "5\n");
  project.golden("stop_all.exitcode", "6\n");
  const std::string dir = golden_dir(project.root()).string();
  Blessed written = bless_project(project, {"--write", "stop_all"});
  EXPECT_EQ(written.status, 0) << written.out;
  EXPECT_TRUE(written.out.starts_with("stop_all: " + dir +
                                      "/stop_all.exitcode differs\n  left (actual): 0\n right (golden): 6\n"))
      << written.out;
  EXPECT_TRUE(contains(written.out, "\nwrote " + dir + "/stop_all.exitcode\n")) << written.out;
  EXPECT_FALSE(contains(written.out, "setup")) << written.out;
  EXPECT_EQ(read(golden_dir(project.root()) / "stop_all.exitcode"), "0\n");
  EXPECT_EQ(read(golden_dir(project.root()) / "setup.exitcode"), "5\n");
  EXPECT_EQ(project.log(), "kiv stop --all\n");

  Blessed unknown = bless_project(project, {"stop_al"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            "golden_kiv_bless: no case 'stop_al'; the 9 cases are: cleanup_session_empty, deliver, deliver_no_target, "
            "list_empty, session_resume_empty, setup, stop_all, stop_nonexistent, unknown_cmd\n");
}

// A standard output that differs is also shown as the lines a reviewer
// reads: "-" golden, "+" the tool's, invisible bytes made visible.
TEST(BlessTest, StdoutDifferenceAsADiff) {
  FakeProject project;
  project.tool(
      R"(list) printf 'header\nsame\nnew \r\n'; echo "No online listeners. Pass --all to include offline." >&2 ;;)");
  project.golden("list_empty.stdout", "header\nsame\nold\n");
  Blessed shown = bless_project(project, {"list_empty"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_TRUE(contains(shown.out, "  first difference at byte 12 (line 3, column 1)\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out,
                       "  as a diff (- golden, + the tool's):\n"
                       "    @@ -1,3 +1,3 @@\n"
                       "     header\\n\n"
                       "     same\\n\n"
                       "    -old\\n\n"
                       "    +new\\x20\\r\\n\n"))
      << shown.out;
}

// A tool that fails a fixed check, or dies by a signal, is reported as the
// golden program reports it, and nothing at all is written, even the files
// other scenarios would change.
TEST(BlessTest, BrokenToolIsNeverBlessed) {
  const struct {
    const char* what;
    std::string_view arms;
    std::string shows;
  } cases[] = {
      {"token missing", R"("setup "*) mkdir -p "$YEB_HOME/kivery/$2" && touch "$YEB_HOME/kivery/$2/ready" ;;)",
       "setup stderr should contain 'READY:testid', got: \n"},
      {"killed by a signal", R"(foobar) kill -SEGV $$ ;;)",
       "the main run of unknown_cmd ended without an exit code to record: -1 (killed by signal 11, SIGSEGV)\n"},
      {"a pipeline's last command killed by a signal, after its reply",
       R"("deliver "*) echo "SENT:$2" >&2; kill -SEGV $$ ;;)",
       "the main run of deliver ended without an exit code to record: 139 (bash's status: the pipeline's last "
       "command was killed by signal 11, SIGSEGV)\n"},
  };
  for (const auto& c : cases) {
    for (const std::string_view mode : {"--write", "--review"}) {
      FakeProject project;
      project.tool(c.arms);
      project.golden("stop_all.exitcode", "7\n");
      const auto before = golden_files(project);
      Blessed blessed = bless_project(project, {mode}, "a\na\na\n");
      EXPECT_EQ(blessed.status, 1) << c.what << " " << mode;
      EXPECT_TRUE(contains(blessed.out, c.shows)) << c.what << "\n" << blessed.out;
      EXPECT_TRUE(contains(blessed.out, "nothing was written")) << c.what << "\n" << blessed.out;
      EXPECT_TRUE(contains(blessed.out,
                           "to change a fixed check on purpose, change its row in tests/golden_kiv/catalogue.cc and "
                           "the same row in tests/golden_kiv_tests/fixed_rows.cc"))
          << c.what << "\n"
          << blessed.out;
      EXPECT_FALSE(contains(blessed.out, "accept the tool's values")) << c.what << "\n" << blessed.out;
      EXPECT_EQ(golden_files(project), before) << c.what << " " << mode;
    }
  }
}

// --review asks about each case that differs, in catalogue order, and
// writes an accepted case at once; a skipped case, and every case after a
// quit, the end of input or too many unknown answers, is left as it is.
TEST(BlessTest, ReviewGoesCaseByCase) {
  const struct {
    const char* answers;
    std::vector<std::string> written;  // of list_empty, setup, stop_all
    std::string summary;
    int status;
    size_t asked;  // how many times a question was put
  } cases[] = {
      {"a\na\naccept\n",
       {"list_empty", "setup", "stop_all"},
       "accepted: list_empty, setup, stop_all\nleft as they are: none\n",
       0,
       3},
      {"s\n a \nq\n", {"setup"}, "accepted: setup\nleft as they are: list_empty, stop_all\n", 1, 3},
      {"a\n", {"list_empty"}, "end of input: quit\naccepted: list_empty\nleft as they are: setup, stop_all\n", 1, 2},
      {"yes\n\nx\na\n",
       {},
       "no answer after 3 tries: quit\naccepted: none\nleft as they are: list_empty, setup, stop_all\n",
       1,
       3},
  };
  for (const auto& c : cases) {
    FakeProject project;
    project.golden("list_empty.stdout", "old header\n");
    project.golden("setup.exitcode", "5\n");
    project.golden("stop_all.exitcode", "6\n");
    auto expected = golden_files(project);
    Blessed reviewed = bless_project(project, {"--review"}, c.answers);
    EXPECT_EQ(reviewed.status, c.status) << c.answers << reviewed.out;
    EXPECT_TRUE(contains(reviewed.out, c.summary)) << c.answers << "\n" << reviewed.out;
    EXPECT_EQ(count_of(reviewed.out, "? [a]ccept, [s]kip, [q]uit: "), c.asked) << c.answers << "\n" << reviewed.out;
    // Each case is shown before its question, with the run behind it.
    const size_t shown = reviewed.out.find("list_empty: " + golden_dir(project.root()).string() + "/list_empty.stdout");
    EXPECT_LT(shown, reviewed.out.find("accept the tool's values for list_empty (case 1 of 3)?")) << reviewed.out;
    for (const std::string& name : c.written) {
      const std::string file = name == "list_empty" ? "list_empty.stdout" : name + ".exitcode";
      expected[file] = name == "list_empty" ? "" : "0\n";
      EXPECT_TRUE(contains(reviewed.out, "wrote " + golden_dir(project.root()).string() + "/" + file + "\n"))
          << reviewed.out;
    }
    EXPECT_EQ(golden_files(project), expected) << c.answers;
  }
}

// Options: --help explains; a bad argument gets one line and a pointer to
// the help, never the whole help.
TEST(BlessTest, Options) {
  FakeProject project;
  Blessed help = bless_project(project, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "Usage: golden_kiv_bless [--write | --review] [CASE...]")) << help.out;
  const struct {
    std::vector<std::string_view> args;
    std::string out;
  } cases[] = {
      {{"--wirte"}, "golden_kiv_bless: unknown option '--wirte'\nsee golden_kiv_bless --help\n"},
      {{"--write", "--write"}, "golden_kiv_bless: --write is given twice\nsee golden_kiv_bless --help\n"},
      {{"--write", "--review"},
       "golden_kiv_bless: --write, --review and --unused exclude each other\nsee golden_kiv_bless --help\n"},
      {{"--unused", "setup"},
       "golden_kiv_bless: --unused looks at the whole golden directory and takes no case\n"
       "see golden_kiv_bless --help\n"},
  };
  for (const auto& c : cases) {
    Blessed bad = bless_project(project, c.args);
    EXPECT_EQ(bad.status, 2) << c.args[0];
    EXPECT_EQ(bad.err, c.out);
    EXPECT_EQ(bad.out, "");
  }
  EXPECT_EQ(project.log(), "");
}

// With KIV_BINARY set, bless says which cases ran the default binary
// through their pipelines.
TEST(BlessTest, SaysWhichCasesRanTheDefaultBinary) {
  FakeProject project;
  const std::filesystem::path other = project.dir() / "other" / "kiv";
  write(other, fake_tool(""), true);
  proc::ScopedEnv env("KIV_BINARY", other.string());
  Blessed blessed = bless_project(project, {"deliver", "setup"});
  EXPECT_EQ(blessed.status, 0) << blessed.out;
  EXPECT_TRUE(contains(blessed.out,
                       "note: KIV_BINARY is set, but these cases run the default binary through their "
                       "pipelines, and their golden files record that binary (" +
                           default_tool_binary(project.root()).string() + "), not KIV_BINARY: deliver\n"))
      << blessed.out;
}

}  // namespace
}  // namespace golden
