// The golden scenarios as data: what each starts and what it checks.
// One procedure (scenario.h) runs every row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace golden {

// A check made after the exit code, in catalogue order.
struct Check {
  enum Kind {
    kStdoutEqualsGolden,   // standard output equals "<case>.stdout" byte for byte
    kStdoutMatchesGolden,  // standard output matches "<case>.stdout", which may hold masks (stdout_mask.h)
    kStderrContains,       // decoded standard error contains `text`
    kFileExists,           // `text`, relative to the home, exists
  };
  Kind kind;
  std::string_view text;
  // For kStderrContains: the message before ", got: <stderr>".
  std::string_view message = {};
};

// A direct run of the tool before or after the main run.
struct Step {
  std::vector<std::string_view> args;
  // The message a failure to start the step before the main run fails the
  // test with; the step after it is never looked at, whatever happens.
  std::string_view start_failure;
};

struct Scenario {
  std::string_view test_name;
  std::string_view case_name;
  int line;  // where the row stands in the catalogue source
  // The main run: the tool with `args`, or, when `pipeline` is set, bash
  // running that text with `{tool}` standing for the default binary.
  std::vector<std::string_view> args = {};
  std::string_view pipeline = {};
  // The message a failure to start the main run fails the test with. The
  // texts say "kiv.sh" because they are the scenarios' fixed messages.
  std::string_view start_failure = {};
  std::optional<Step> before = {};
  std::vector<Check> checks = {};
  std::optional<Step> after = {};
};

// The scenarios, in alphabetical order of their test names.
const std::vector<Scenario>& catalogue();

// The file that holds the catalogue, for test registration.
const char* catalogue_file();

}  // namespace golden
