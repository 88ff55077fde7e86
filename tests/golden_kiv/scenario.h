// The one procedure that runs a catalogue row (catalogue.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalogue.h"
#include "failure.h"
#include "fixture.h"
#include "golden.h"
#include "proc/runner.h"
#include "run.h"
#include "supervisor.h"

namespace golden {

// A golden file a scenario compared, as recorded instead of checked (see
// ScenarioRun::Mode::kRecord): the tool's value and how the file differs.
struct GoldenValue {
  std::string case_name;
  GoldenFile file;
  bool readable = false;     // the file could be read
  std::string problem = {};  // why it could not be read
  bool current = false;      // the file holds the tool's value
  // What the file would hold with the tool's value: its exit code and a
  // line break, its standard output, or, through masks, the file's masks
  // that still match with the tool's text elsewhere (see rewrite_golden).
  // Standard output as such comes in only with take_recorded().
  std::string tool_text = {};
  // How the file differs from the tool's value, as a failure's report
  // renders it (kExitCode: both codes; kStdout: the file's bytes, to be
  // held against tool_text). Only where the file could be read.
  Mismatch mismatch = {};
  std::string run_view = {};  // the run that gave the value, as a report shows it; "" when current
};

// One scenario being run against the project at `project_root`: its home,
// the commands started in it and what they left. Each step throws Failure
// when it does not hold, and Stopped when a stop is under way. The home
// goes when this goes, so the report of a failure can still be made from
// it.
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
  // The same, taken out once the scenario is over, with the main run's
  // standard output moved into its value: a stream is kept once, and a
  // report made after this no longer shows it.
  std::vector<GoldenValue> take_recorded();

 private:
  // Runs `tool` to its end, naming it while it runs long. Throws Stopped
  // when a stop is under way. When `checked`, a failure to start it, or to
  // capture it, fails the scenario with `start_failure`.
  void run(std::string label, ToolCommand tool, std::string_view start_failure, bool show_stdout, bool checked);
  ToolCommand direct_command(const std::vector<std::string_view>& args) const;
  // Reads the scenario's golden file of `kind` and records it beside the
  // main run's value.
  void record(GoldenKind kind, bool masked = false);
  // The home's path as the tool's environment gives it ([HOME] in a mask).
  std::string home_text() const;
  // The failure of a check that needs all of a stream the runner did not
  // keep in full.
  Failure overflow_failure(std::string_view what, std::string_view stream, const proc::Overflow& overflow,
                           std::string details = {}) const;
  // For the details of a failed fixed check: the catalogue row that holds it.
  std::string fixed_row_text() const;

  const Scenario& scenario_;
  Supervisor& supervisor_;
  Mode mode_;
  std::optional<IsolatedHome> home_;
  RunRecord record_;
  size_t main_ = 0;  // the main run's place in runs_
  std::vector<GoldenValue> recorded_;
  // For each recorded value: whether it takes the main run's standard
  // output as its tool_text when the scenario is over.
  std::vector<bool> takes_stdout_;
};

// The whole scenario in order: start, exit code, checks, finish. Throws
// Failure at the first check that does not hold, Stopped at a stop.
void run_scenario(ScenarioRun& run);

}  // namespace golden
