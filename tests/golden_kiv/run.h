// What a scenario did, as a report shows it: each run with its command,
// where its program came from and what it left, and where it all happened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fixture.h"
#include "proc/runner.h"

namespace golden {

// One run of a command in a scenario's home, and what it left.
struct Run {
  std::string label;  // "the step before", "the main run"
  ToolCommand tool;
  bool show_stdout = false;
  long pid = 0;                           // once started
  std::string start_error;                // why it could not start; "" when it started
  std::error_code start_code;             // the same, as the system said it
  std::optional<proc::RunOutput> output;  // once it has ended
  std::error_code capture_error;          // it started, then capturing or waiting failed
  // For a command whose status is a shell's (ToolCommand::shell_status):
  // the signal that killed the pipeline's last command, read once from the
  // status 128 + n when it ended. A code, not a signal, to the runner.
  std::optional<proc::Signal> last_command_killed;

  // Whether it ended without an exit code of its own: killed by a signal,
  // or, through a pipeline, its last command was.
  bool killed() const { return output && (output->status.signal() || last_command_killed); }
};

// Every run of a scenario that a report shows, in order, and the home they
// ran in.
struct RunRecord {
  std::filesystem::path project_root;
  std::filesystem::path home;  // empty until the home exists, and once it is gone
  std::vector<Run> runs;
  bool has_step_before = false;  // the first run is the step before the main run

  // The step before the main run, when it failed (it started and did not
  // exit with 0); nothing otherwise.
  const Run* failed_step_before() const;
};

}  // namespace golden
