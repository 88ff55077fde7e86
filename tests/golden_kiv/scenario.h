// The nine golden scenarios as data, and the one procedure that runs a row.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "failure.h"

namespace golden {

// A check made after the exit code, in catalogue order.
struct Check {
  enum Kind {
    kStdoutEqualsGolden,  // standard output equals "<case>.stdout" byte for byte
    kStderrContains,      // decoded standard error contains `text`
    kFileExists,          // `text`, relative to the home, exists
  };
  Kind kind;
  std::string_view text;
  // For kStderrContains: the message before ", got: <stderr>".
  std::string_view message = {};
};

// A direct run of the tool before or after the main run.
struct Step {
  std::vector<std::string_view> args;
  // When the step cannot be started: the test fails with this message; when
  // empty, the step's outcome is ignored altogether.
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
  std::string_view start_failure = {};
  std::optional<Step> before = {};
  std::vector<Check> checks = {};
  std::optional<Step> after = {};
};

// The nine scenarios, in alphabetical order of their test names.
const std::vector<Scenario>& catalogue();

// The file that holds the catalogue, for test registration.
const char* catalogue_file();

// Runs one scenario against the project at `project_root`. Returns nothing
// when it passed, otherwise the first failure. The home is gone either way.
std::optional<Failure> run_scenario(const Scenario& scenario, const std::filesystem::path& project_root);

}  // namespace golden
