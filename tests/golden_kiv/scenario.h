// The nine golden scenarios as data, and the one procedure that runs a row.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "fixture.h"
#include "runner.h"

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

// The nine scenarios, in alphabetical order of their test names.
const std::vector<Scenario>& catalogue();

// The file that holds the catalogue, for test registration.
const char* catalogue_file();

// One scenario being run against the project at `project_root`: its home,
// the commands started in it and what they left. Each step throws Failure
// when it does not hold. The home goes when this goes, so the report of a
// failure can still be made from it.
class ScenarioRun {
 public:
  ScenarioRun(const Scenario& scenario, std::filesystem::path project_root)
      : scenario_(scenario), root_(std::move(project_root)) {}

  // Makes the home, runs the step before the main run, then the main run.
  void start();
  // The main run's exit code against the golden "<case>.exitcode"; a child
  // killed by a signal never passes.
  void check_exit_code() const;
  // One of the scenario's further checks.
  void check(const Check& c) const;
  // Runs the step after the checks, if any; its outcome is ignored.
  void finish();

  const Scenario& scenario() const { return scenario_; }
  const std::filesystem::path& project_root() const { return root_; }
  // What the main run left; valid once start() has run it.
  const RunOutput& output() const { return *started_[main_].output; }

  // `failure` for a person: its message, its details, then what the tool
  // did (how each run ended and its output) and how to redo it by hand.
  std::string report(const Failure& failure) const;

 private:
  struct Started {
    std::string label;
    Command command;
    std::optional<RunOutput> output;  // nothing when it could not start
    bool show_stdout;
  };
  void run(std::string label, Command command, std::string_view start_failure, bool show_stdout);
  Command direct_command(const std::vector<std::string_view>& args) const;
  std::string program_origin(const Command& command) const;

  const Scenario& scenario_;
  std::filesystem::path root_;
  std::optional<IsolatedHome> home_;
  std::vector<Started> started_;
  size_t main_ = 0;  // the main run's place in started_
};

// The whole scenario in order: start, exit code, checks, finish. Throws
// Failure at the first check that does not hold.
void run_scenario(ScenarioRun& run);

}  // namespace golden
