// The one procedure that runs a catalogue row (catalogue.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalogue.h"
#include "failure.h"
#include "fixture.h"
#include "proc/runner.h"
#include "run.h"
#include "supervisor.h"

namespace golden {

// A golden file a scenario compared, as recorded instead of checked (see
// ScenarioRun::Mode::kRecord): what the file holds and what the tool gave.
struct GoldenValue {
  std::string case_name;
  std::filesystem::path path;
  std::string actual;                 // what the file must hold for the tool's value
  std::optional<std::string> golden;  // what it holds; nothing when it cannot be read
  std::string problem;                // why it cannot be read
  bool current;                       // it holds the tool's value
  std::string run_view;               // the run that gave the value, as a report shows it
};

// One scenario being run against the project at `project_root`: its home,
// the commands started in it and what they left. Each step throws Failure
// when it does not hold. The home goes when this goes, so the report of a
// failure can still be made from it.
class ScenarioRun {
 public:
  enum class Mode {
    kCheck,   // every check must hold, as in golden_kiv
    kRecord,  // checks held in golden files are recorded, not made (golden_kiv_bless)
  };

  ScenarioRun(const Scenario& scenario, std::filesystem::path project_root, Supervisor& supervisor,
              Mode mode = Mode::kCheck)
      : scenario_(scenario), supervisor_(supervisor), mode_(mode) {
    record_.project_root = std::move(project_root);
    record_.has_step_before = scenario_.before.has_value();
  }

  // Makes the home, runs the step before the main run, then the main run.
  void start();
  // The main run's exit code against the golden "<case>.exitcode"; a child
  // killed by a signal never passes (and has no code to record).
  void check_exit_code();
  // One of the scenario's further checks.
  void check(const Check& c);
  // Runs the step after the checks, if any; its outcome is ignored.
  void finish();

  const Scenario& scenario() const { return scenario_; }
  const std::filesystem::path& project_root() const { return record_.project_root; }
  // Every run so far that a report shows, in order, and the home.
  const RunRecord& record() const { return record_; }
  // What the main run left; valid once start() has run it.
  const proc::RunOutput& output() const { return *record_.runs[main_].output; }
  // In kRecord mode, the golden files compared so far, in order.
  const std::vector<GoldenValue>& recorded() const { return recorded_; }

 private:
  // Runs `tool` to its end, naming it while it runs long and carrying out
  // a stop. When `checked`, a failure to start it, or to capture it, fails
  // the scenario with `start_failure`.
  void run(std::string label, ToolCommand tool, std::string_view start_failure, bool show_stdout, bool checked);
  ToolCommand direct_command(const std::vector<std::string_view>& args) const;
  // Reads the golden file "<case><suffix>" and records it with the tool's
  // value `actual`; `same` tells whether the file holds that value.
  void record(std::string_view suffix, std::string actual,
              bool (*same)(std::string_view golden, std::string_view actual));
  // A check needs all of a stream the runner did not keep in full.
  [[noreturn]] void fail_for_overflow(std::string_view what, std::string_view stream,
                                      const proc::Overflow& overflow) const;

  const Scenario& scenario_;
  Supervisor& supervisor_;
  Mode mode_;
  std::optional<IsolatedHome> home_;
  RunRecord record_;
  size_t main_ = 0;  // the main run's place in runs_
  std::vector<GoldenValue> recorded_;
};

// The whole scenario in order: start, exit code, checks, finish. Throws
// Failure at the first check that does not hold.
void run_scenario(ScenarioRun& run);

}  // namespace golden
