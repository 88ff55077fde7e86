#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "proc/runner.h"
#include "test_support.h"

namespace proc {
namespace {

#ifndef _WIN32
namespace fs = std::filesystem;

// A directory of its own for one test, with files made to order, left and
// removed with the working directory put back.
class FindProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = unique_temp_file("find_program");
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "a_directory");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "here");
    file("a/tool", "#!/bin/sh\nexit 0\n", true);
    file("a/not_executable", "#!/bin/sh\n", false);
    file("b/not_executable", "#!/bin/sh\nexit 0\n", true);
    file("a/bad_interpreter", "#!/nonexistent-dir/bash -e\necho\n", true);
    file("here/local_tool", "#!/bin/sh\nexit 0\n", true);
    file("a/no_hash_bang", "echo hi\n", true);
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "here");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  void file(const std::string& name, const std::string& text, bool executable) {
    std::ofstream(root_ / name) << text;
    fs::permissions(root_ / name, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string dir(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_, old_cwd_;
};

// One search for every start: PATH in order, the system's default path
// when PATH is unset, an empty entry for the working directory, and the
// error a start would get for what it finds.
TEST_F(FindProgramTest, SearchesAsAStartDoes) {
  const struct {
    std::optional<std::string> path_variable;
    std::string program;
    std::string found;  // empty when not found
    std::errc error = {};
  } cases[] = {
      {"/nonexistent-dir:" + dir("a"), "tool", dir("a") + "/tool"},
      {dir("b") + ":" + dir("a"), "tool", dir("a") + "/tool"},
      {std::nullopt, "sh", "/bin/sh"},
      {"/nonexistent-dir:", "local_tool", "./local_tool"},
      {":/nonexistent-dir", "local_tool", "./local_tool"},
      {dir("a"), "local_tool", "", std::errc::no_such_file_or_directory},
      {dir("a"), "no_such_tool", "", std::errc::no_such_file_or_directory},
      {dir("a"), "", "", std::errc::no_such_file_or_directory},
      {dir("a"), "a_directory", "", std::errc::is_a_directory},
      {dir("a"), "not_executable", "", std::errc::permission_denied},
      // A program further on is found past one that is none, as execvp does.
      {dir("a") + ":" + dir("b"), "not_executable", dir("b") + "/not_executable"},
      // A name with a '/' is taken as it is, PATH or not.
      {"/nonexistent-dir", dir("a") + "/tool", dir("a") + "/tool"},
      {"/nonexistent-dir", "./local_tool", "./local_tool"},
      {dir("a"), dir("a") + "/a_directory", "", std::errc::is_a_directory},
      {dir("a"), dir("a") + "/not_executable", "", std::errc::permission_denied},
      {dir("a"), dir("a") + "/missing", "", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path_variable);
    std::string found;
    const std::error_code ec = find_program(c.program, found);
    const std::string shown = "'" + c.program + "' on PATH " + c.path_variable.value_or("(unset)");
    if (c.found.empty()) {
      EXPECT_EQ(ec, c.error) << shown << ": " << ec.message();
    } else {
      EXPECT_FALSE(ec) << shown << ": " << ec.message();
      EXPECT_EQ(found, c.found) << shown;
    }
  }
}

// Child::start() starts what find_program() finds, and a failed start says
// what is known of why, as start_problem() says it before any start: the
// #! line's missing interpreter, a file with no #! line, or the program in
// the working directory that a bare name does not reach.
TEST_F(FindProgramTest, StartErrorsSayWhy) {
  ScopedEnv path("PATH", dir("a"));
  const struct {
    std::string program;
    std::errc error;
    std::string text;
  } cases[] = {
      {"bad_interpreter", std::errc::no_such_file_or_directory,
       "No such file or directory (its #! line names '/nonexistent-dir/bash', which does not exist)"},
      {dir("a") + "/bad_interpreter", std::errc::no_such_file_or_directory,
       "No such file or directory (its #! line names '/nonexistent-dir/bash', which does not exist)"},
      {"local_tool", std::errc::no_such_file_or_directory,
       "No such file or directory (a name without '/' is searched for on PATH; write ./local_tool for the one in "
       "the working directory)"},
      {"no_such_tool", std::errc::no_such_file_or_directory, "No such file or directory"},
      {"not_executable", std::errc::permission_denied, "Permission denied"},
      {"a_directory", std::errc::is_a_directory, "Is a directory"},
      {"no_hash_bang", std::errc::executable_format_error,
       "Exec format error (it has no #! line, and is no program the system can start; bash runs such a file as a "
       "script of its own, the system does not: give it a first line such as #!/bin/bash)"},
  };
  for (const auto& c : cases) {
    Command command;
    command.program = c.program;
    Child child;
    const std::error_code ec = child.start(command);
    EXPECT_EQ(ec, c.error) << c.program << ": " << ec.message();
    EXPECT_EQ(start_error_text(c.program, ec), c.text) << c.program;
    // Said before any start too, in the same words.
    EXPECT_EQ(start_problem(c.program), c.text) << c.program;
  }
  Command found;
  found.program = "tool";
  RunOutput output;
  EXPECT_FALSE(run_command(found, output));
  EXPECT_EQ(output.status, 0);
}
#endif

}  // namespace
}  // namespace proc
