// golden_kiv_bless: brings the golden files up to date with what the tool
// does now, after a deliberate change to it.
#pragma once

#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "supervisor.h"

namespace golden {

// Runs the scenarios of `scenarios` named in `args` (all when none is named) through
// the golden program's own procedure, recording the checks that golden files
// hold instead of making them, and compares those files with what the tool
// gives. `args` are the program's arguments: "--write" (also write the
// files that differ or are missing), "--review" (ask about each case that
// differs, reading the answers from `in`), "--unused" (run nothing, only
// look for files no scenario reads), "--help", and case names. Writes
// nothing at all when the tool fails a check that no golden file holds.
// Returns the program's exit status: 0 when everything is current (or was
// written), 1 when something differs, is unused, or a scenario fails, 2 for
// a usage error. What it finds goes to `out`, its own errors to `err`. Runs
// in flight and homes are known to `supervisor`.
// Throws Stopped when a stop comes, while a case runs or while --review waits
// for an answer; the caller ends the program (Supervisor::end_by_stop).
class Answers;
int bless(const std::filesystem::path& project_root, const std::vector<Scenario>& scenarios,
          const std::vector<std::string_view>& args, Answers& answers, std::ostream& out, std::ostream& err,
          Supervisor& supervisor);

// Where --review's answers come from, one line at a time.
class Answers {
 public:
  enum class Got { kLine, kEnd, kStopped };
  virtual ~Answers() = default;
  // The next line, without its line break.
  virtual Got next_line(std::string& line) = 0;
};

// Answers read from a stream that hears nothing (a test's, a string's).
class StreamAnswers final : public Answers {
 public:
  explicit StreamAnswers(std::istream& in) : in_(in) {}
  Got next_line(std::string& line) override { return std::getline(in_, line) ? Got::kLine : Got::kEnd; }

 private:
  std::istream& in_;
};

// The program's standard input, read only once something comes, so that
// a stop or Ctrl-Z is heard while it waits for a person, and a line typed
// after a stop is never taken for an answer: kStopped once a stop is under
// way. A line is bounded by kMaxAnswerBytes; the rest of a longer one is
// dropped.
class StandardInputAnswers final : public Answers {
 public:
  static constexpr size_t kMaxAnswerBytes = 4096;
  explicit StandardInputAnswers(Supervisor& supervisor) : supervisor_(supervisor) {}
  Got next_line(std::string& line) override;

 private:
  Supervisor& supervisor_;
  std::string pending_;  // read, not yet answered with
  bool ended_ = false;
};

}  // namespace golden
