/*
 * Tests how golden files are read, from plain text up to a real checkout. A table first drives
 * parse_exit_code on strings alone; GoldenFilesTest then writes files below a scratch root and
 * reads them back through golden_exit_code and golden_stdout, comparing the message of a thrown
 * Failure where one is due. The last test clones the project with line-end conversion on and
 * compares the files with their committed blobs.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "failure.h"
#include "fixture.h"
#include "os.h"
#include "proc/runner.h"
#include "scratch.h"
#ifdef _WIN32
#include "proc/win32_text.h"
#endif

namespace golden {
namespace {

// The exit-code file format: a signed 32-bit decimal with white space
// around it, and nothing else.
TEST(GoldenTest, ParsesExitCodes) {
  // The rows sit on both sides of each limit: 2147483647 parses and 2147483648 does not, "+1"
  // parses and "+" does not. "007" gives 7, so a leading zero is plain decimal.
  const struct {
    std::string text;
    std::optional<int32_t> code;
  } cases[] = {
      {"0\n", 0},
      {"  2  \r\n", 2},
      {"-1", -1},
      {"+1", 1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"007", 7},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"1.0", std::nullopt},
      {"0x1", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"1 2", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
  };
  for (const auto& c : cases) {
    const ExitCodeText parsed = parse_exit_code(c.text);
    EXPECT_EQ(parsed.code, c.code) << "'" << c.text << "'";
    // Exactly one of code and error is set: "0x1" must give no code and a non-empty error, "0\n" a
    // code and no error.
    EXPECT_EQ(parsed.error.empty(), c.code.has_value()) << "'" << c.text << "': " << parsed.error;
  }
}

// GoogleTest makes a new fixture object for each test, so each has its own scratch root and sees
// no files of another.
class GoldenFilesTest : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(golden_dir(home_.path())); }
  void put(const std::string& name, const std::string& bytes) {
    // Binary mode keeps "\n" from becoming "\r\n" on Windows. The temporary stream closes at the
    // end of the statement, so the bytes are there for the next read.
    std::ofstream(golden_dir(home_.path()) / name, std::ios::binary) << bytes;
  }
  std::string failure_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Failure& failure) {
      return failure.message();
    }
    // This text equals no expected message, so a call that wrongly succeeds shows up as a
    // mismatch.
    return "(no failure)";
  }
  ScratchDir home_;
};

TEST_F(GoldenFilesTest, ReadsFilesAsTheyAre) {
  put("a.exitcode", " -3\r\n");
  put("a.stdout", "line\r\nno final break");
  EXPECT_EQ(golden_exit_code(home_.path(), "a"), -3);
  EXPECT_EQ(golden_stdout(home_.path(), "a"), "line\r\nno final break");
}

// A golden file that is missing, unreadable or malformed fails the scenario
// with a message that names the file.
TEST_F(GoldenFilesTest, FailuresNameTheFile) {
  const auto file = [&](const char* name) { return path_text(golden_dir(home_.path()) / name); };
#ifdef _WIN32
  // The system's own words, which differ between Windows and Wine.
  const std::string missing = proc::win32_error(ERROR_FILE_NOT_FOUND).message();
  const std::string is_dir = proc::win32_error(ERROR_ACCESS_DENIED).message();
#else
  const std::string missing = "No such file or directory";
  const std::string is_dir = "Is a directory";
#endif
  put("bad.exitcode", "1.0\n");
  put("latin1.exitcode", "1\xE9");
  // A directory under the file's name makes the read fail even for root, which removed permission
  // bits would not.
  std::filesystem::create_directory(golden_dir(home_.path()) / "dir.exitcode");
  EXPECT_EQ(failure_of([&] { golden_exit_code(home_.path(), "missing"); }),
            "Failed to read " + file("missing.exitcode") + ": " + missing);
  EXPECT_EQ(failure_of([&] { golden_stdout(home_.path(), "missing"); }),
            "Failed to read " + file("missing.stdout") + ": " + missing);
  EXPECT_EQ(failure_of([&] { golden_exit_code(home_.path(), "dir"); }),
            "Failed to read " + file("dir.exitcode") + ": " + is_dir);
  EXPECT_EQ(failure_of([&] { golden_exit_code(home_.path(), "latin1"); }),
            "Failed to read " + file("latin1.exitcode") + ": the file is not valid UTF-8 text");
  EXPECT_EQ(failure_of([&] { golden_exit_code(home_.path(), "bad"); }),
            "Failed to parse " + file("bad.exitcode") + ": invalid digit in exit code '1.0'");
}

#ifndef _WIN32
// A checkout that turns line endings into CRLF (core.autocrlf=true) keeps
// the golden files' bytes: they are compared byte for byte.
TEST(GoldenFilesCheckoutTest, CrlfCheckoutKeepsTheirBytes) {
  const std::filesystem::path root = KIV_PROJECT_ROOT;
  if (!std::filesystem::exists(root / ".git")) GTEST_SKIP() << "the project is not a git checkout";
  ScratchDir dir;
  const std::filesystem::path clone = dir.path() / "clone";
  proc::RunOutput output;
  ASSERT_FALSE(proc::run_command(
      {"git", {"clone", "-q", "-c", "core.autocrlf=true", root.string(), clone.string()}, {}}, output));
  // A git that cannot be started fails the test above; one that runs but cannot clone only skips
  // it.
  if (output.status != 0) GTEST_SKIP() << "git clone failed: " << output.stderr_;
  size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(clone / "tests/golden/kiv")) {
    std::string cloned, committed;
    ASSERT_FALSE(read_file(entry.path(), cloned));
    proc::RunOutput show;
    const std::string name = "HEAD:tests/golden/kiv/" + entry.path().filename().string();
    // cat-file prints the blob as stored, without line-end conversion, so a file that the checkout
    // turned from "0\n" into "0\r\n" would differ here.
    ASSERT_FALSE(proc::run_command({"git", {"-C", clone.string(), "cat-file", "blob", name}, {}}, show));
    EXPECT_EQ(cloned, show.stdout_) << entry.path().filename();
    ++compared;
  }
  // Without this, an empty directory would pass with nothing compared.
  EXPECT_GT(compared, 0u);
}
#endif

}  // namespace
}  // namespace golden
