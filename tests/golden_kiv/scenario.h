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
// ScenarioRun::Mode::kRecord): the tool's value and what the file holds,
// both as values of the file's kind.
struct GoldenValue {
  std::string case_name;
  GoldenFile file;
  int32_t tool_code = 0;           // GoldenKind::kExitCode: the main run's exit code
  std::string tool_stdout = {};    // GoldenKind::kStdout: the main run's standard output
  bool readable = false;           // the file could be read
  std::string problem = {};        // why it could not be read
  ExitCodeText golden_code = {};   // kExitCode: what the file's text holds
  std::string golden_stdout = {};  // kStdout: the file's bytes, kept only when they differ
  // kStdout compared with masks: what the file would hold with the tool's
  // output, the masks that still match kept (see rewrite_golden).
  bool masked = false;
  std::string masked_stdout = {};
  bool current = false;       // the file holds the tool's value
  std::string run_view = {};  // the run that gave the value, as a report shows it; "" when current
};

// One scenario being run against the project at `project_root`: its home,
// the commands started in it and what they left. Each step throws Failure
// when it does not hold, and Stopped when a stop is under way. The home goes when this goes, so the report of a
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
};

// The whole scenario in order: start, exit code, checks, finish. Throws
// Failure at the first check that does not hold, Stopped at a stop.
void run_scenario(ScenarioRun& run);

}  // namespace golden
