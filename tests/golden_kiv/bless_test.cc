// golden_kiv_bless against fake projects: it reports every stale golden
// file, writes only with --write and only what differs, and never blesses a
// tool that fails a fixed check.
#include "bless.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "fake_project.h"
#include "golden.h"

namespace golden {
namespace {

struct Blessed {
  int status;
  std::string out;
};

Blessed bless_project(const FakeProject& project, const std::vector<std::string_view>& args = {}) {
  std::ostringstream out;
  int status = bless(project.root(), args, out);
  return {status, out.str()};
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

// A tree that matches the tool: exit 0, nothing written, with --write too.
TEST(BlessTest, CurrentTreeWritesNothing) {
  FakeProject project;
  project.golden("README", "notes kept with the golden files\n");
  const auto before = golden_files(project);
  for (const auto& args : {std::vector<std::string_view>{}, {"--write"}}) {
    Blessed blessed = bless_project(project, args);
    EXPECT_EQ(blessed.status, 0) << blessed.out;
    EXPECT_EQ(blessed.out, "all golden files are current\n");
    EXPECT_EQ(golden_files(project), before);
  }
  EXPECT_FALSE(project.homes_left());
}

// A stale exit code and a stale standard output are both shown; without
// --write nothing changes, with it exactly those two files are rewritten,
// and afterwards the tree is current.
TEST(BlessTest, StaleFilesAreShownThenWrittenWithWrite) {
  FakeProject project;
  project.golden("setup.exitcode", " 5\r\n");
  project.golden("list_empty.stdout", "old header\n");
  project.golden("README", "notes kept with the golden files\n");
  const auto before = golden_files(project);

  Blessed shown = bless_project(project);
  EXPECT_EQ(shown.status, 1);
  const std::string dir = golden_dir(project.root()).string();
  EXPECT_TRUE(
      contains(shown.out, "setup: " + dir + "/setup.exitcode differs\n  left (actual): 0\n right (golden): 5\n"))
      << shown.out;
  EXPECT_TRUE(contains(shown.out, "list_empty: " + dir + "/list_empty.stdout differs\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "  right, golden (11 bytes):\n    | old header\\n\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "2 golden files differ; rerun with --write")) << shown.out;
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
}

// A missing golden file is stale too, and --write creates it.
TEST(BlessTest, MissingGoldenFileIsWritten) {
  FakeProject project;
  project.remove_golden("stop_all.exitcode");
  Blessed shown = bless_project(project);
  EXPECT_EQ(shown.status, 1);
  EXPECT_TRUE(contains(shown.out, "right (golden): (Failed to read ")) << shown.out;
  EXPECT_EQ(bless_project(project, {"--write"}).status, 0);
  EXPECT_EQ(read(golden_dir(project.root()) / "stop_all.exitcode"), "0\n");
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
       "the main run of unknown_cmd ended without an exit code to record\n"},
  };
  for (const auto& c : cases) {
    FakeProject project;
    project.tool(c.arms);
    project.golden("stop_all.exitcode", "7\n");
    const auto before = golden_files(project);
    Blessed blessed = bless_project(project, {"--write"});
    EXPECT_EQ(blessed.status, 1) << c.what;
    EXPECT_TRUE(contains(blessed.out, c.shows)) << c.what << "\n" << blessed.out;
    EXPECT_TRUE(contains(blessed.out, "stop_all: ")) << c.what << "\n" << blessed.out;
    EXPECT_TRUE(contains(blessed.out, "nothing was written")) << c.what << "\n" << blessed.out;
    EXPECT_EQ(golden_files(project), before) << c.what;
  }
}

// Options: --help explains, anything else is a usage error.
TEST(BlessTest, Options) {
  FakeProject project;
  Blessed help = bless_project(project, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "Usage: golden_kiv_bless [--write]")) << help.out;
  for (const auto& args : {std::vector<std::string_view>{"--wirte"}, {"--write", "--write"}, {"extra"}}) {
    Blessed bad = bless_project(project, args);
    EXPECT_EQ(bad.status, 2) << args[0];
    EXPECT_TRUE(contains(bad.out, "unexpected argument")) << bad.out;
  }
}

}  // namespace
}  // namespace golden
