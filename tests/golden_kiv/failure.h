// How a scenario fails: by throwing a Failure, which unwinds everything the
// scenario holds and is turned into the test's report in one place (the
// test body in main.cc, or golden_kiv_bless). A comparison with a golden
// file that did not hold travels as data (Mismatch), which only the report
// renders.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "golden.h"
#include "stdout_mask.h"

namespace golden {

// A comparison with a golden file that did not hold, or a golden file that
// could not be read: what the report needs to show both sides and the
// command that takes the tool's value.
struct Mismatch {
  enum class Kind {
    kExitCode,      // `actual` and `expected` are exit codes as values ("3", "-1 (killed by ...)")
    kStdout,        // the main run's standard output against `expected`, the file's bytes
    kStdoutMasked,  // the same, through the file's masks: `where` says where they broke off
    kUnreadable,    // the file could not be read or parsed
  };
  Kind kind = Kind::kUnreadable;
  GoldenFile file;
  std::string case_name;
  std::string actual;    // kExitCode only: the main run's standard output stays in its run
  std::string expected;  // kExitCode: the golden code; kStdout, kStdoutMasked: the file's bytes
  StdoutMatch where;     // kStdoutMasked
};

class Failure : public std::exception {
 public:
  // `message` is the scenario's own failure text; `details` is what a person
  // needs besides it to act on this check (what the tool left in its home,
  // the row that fixes a check).
  explicit Failure(std::string message, std::string details = {})
      : message_(std::move(message)), details_(std::move(details)) {}
  Failure(std::string message, Mismatch mismatch) : message_(std::move(message)), mismatch_(std::move(mismatch)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  // The whole message: it may hold NUL bytes from the tool's output, where
  // what() would stop.
  const std::string& message() const { return message_; }
  const std::string& details() const { return details_; }
  const std::optional<Mismatch>& mismatch() const { return mismatch_; }

 private:
  std::string message_;
  std::string details_;
  std::optional<Mismatch> mismatch_;
};

}  // namespace golden
