#include "scenario.h"

#include <string>

#include "golden.h"
#include "platform.h"
#include "report.h"
#include "text.h"

namespace golden {

const char* catalogue_file() { return __FILE__; }

const std::vector<Scenario>& catalogue() {
  using C = Check;
  static const std::vector<Scenario> scenarios = {
      {.test_name = "golden_cleanup_session_empty",
       .case_name = "cleanup_session_empty",
       .line = __LINE__,
       .args = {"cleanup-session"},
       .start_failure = "failed to run kiv.sh cleanup-session"},
      {.test_name = "golden_deliver",
       .case_name = "deliver",
       .line = __LINE__,
       .pipeline = "echo 'hello world' | {tool} deliver recvr senderid",
       .start_failure = "deliver failed",
       .before = Step{{"setup", "recvr"}, "setup recvr failed"},
       .checks = {{C::kStderrContains, "SENT:recvr", "deliver stderr should contain 'SENT:recvr'"}},
       .after = Step{{"stop", "recvr"}, ""}},
      {.test_name = "golden_deliver_no_target",
       .case_name = "deliver_no_target",
       .line = __LINE__,
       .pipeline = "echo 'msg' | {tool} deliver nosuchid fromid",
       .start_failure = "deliver_no_target failed",
       .checks = {{C::kStderrContains, "NO_PERCH:nosuchid",
                   "deliver_no_target stderr should contain 'NO_PERCH:nosuchid'"}}},
      {.test_name = "golden_list_empty",
       .case_name = "list_empty",
       .line = __LINE__,
       .args = {"list"},
       .start_failure = "failed to run kiv.sh list",
       .checks = {{C::kStdoutEqualsGolden, ""},
                  {C::kStderrContains, "No online listeners. Pass --all to include offline.",
                   "list_empty stderr should contain the LIST-05 hint"}}},
      {.test_name = "golden_session_resume_empty",
       .case_name = "session_resume_empty",
       .line = __LINE__,
       .args = {"session-resume"},
       .start_failure = "failed to run kiv.sh session-resume"},
      {.test_name = "golden_setup",
       .case_name = "setup",
       .line = __LINE__,
       .args = {"setup", "testid"},
       .start_failure = "failed to run kiv.sh setup testid",
       .checks = {{C::kStderrContains, "READY:testid", "setup stderr should contain 'READY:testid'"},
                  {C::kFileExists, ".yeb/kivery/testid/ready"}}},
      {.test_name = "golden_stop_all",
       .case_name = "stop_all",
       .line = __LINE__,
       .args = {"stop", "--all"},
       .start_failure = "failed to run kiv.sh stop --all"},
      {.test_name = "golden_stop_nonexistent",
       .case_name = "stop_nonexistent",
       .line = __LINE__,
       .args = {"stop", "nosuchid"},
       .start_failure = "failed to run kiv.sh stop nosuchid",
       .checks = {{C::kStderrContains, "STOPPED:nosuchid",
                   "stop_nonexistent stderr should contain 'STOPPED:nosuchid'"}}},
      {.test_name = "golden_unknown_cmd",
       .case_name = "unknown_cmd",
       .line = __LINE__,
       .args = {"foobar"},
       .start_failure = "failed to run kiv.sh foobar",
       .checks = {{C::kStderrContains, "foobar", "unknown_cmd stderr should mention 'foobar'"},
                  {C::kStderrContains, "Usage:", "unknown_cmd stderr should contain 'Usage:'"}}},
  };
  return scenarios;
}

Command ScenarioRun::direct_command(const std::vector<std::string_view>& args) const {
  Command command = tool_command(*home_, root_);
  for (std::string_view a : args) command.arg(std::string(a));
  return command;
}

void ScenarioRun::run(std::string label, Command command, std::string_view start_failure, bool show_stdout) {
  started_.push_back({std::move(label), std::move(command), std::nullopt, show_stdout});
  Started& started = started_.back();
  // Kept once, where the report finds it: an output may be hundreds of MiB.
  RunOutput& output = started.output.emplace();
  if (std::error_code ec = run_command(started.command, output)) {
    started.output.reset();
    throw Failure(std::string(start_failure) + ": " + ec.message());
  }
}

void ScenarioRun::start() {
  home_.emplace(isolated_home(root_));
  if (scenario_.before) {
    run("the step before", direct_command(scenario_.before->args), scenario_.before->start_failure, false);
  }
  Command main =
      scenario_.pipeline.empty() ? direct_command(scenario_.args) : pipeline_command(*home_, root_, scenario_.pipeline);
  run("the main run", std::move(main), scenario_.start_failure, true);
  main_ = started_.size() - 1;
}

void ScenarioRun::check_exit_code() const {
  const int32_t expected = golden_exit_code(root_, scenario_.case_name);
  if (output().signal || output().status != expected) {
    throw Failure("exit code mismatch for " + std::string(scenario_.case_name),
                  values_mismatch(describe_status(output()), std::to_string(expected)));
  }
}

void ScenarioRun::check(const Check& c) const {
  switch (c.kind) {
    case Check::kStdoutEqualsGolden: {
      std::string expected = golden_stdout(root_, scenario_.case_name);
      if (output().stdout_ != expected) {
        throw Failure("assertion `left == right` failed: stdout differs from golden_stdout(\"" +
                          std::string(scenario_.case_name) + "\")",
                      bytes_mismatch(output().stdout_, expected));
      }
      return;
    }
    case Check::kStderrContains: {
      LossyText err(output().stderr_);
      if (err.text().find(c.text) == std::string_view::npos) {
        throw Failure(std::string(c.message) + ", got: " + std::string(err.text()));
      }
      return;
    }
    case Check::kFileExists: {
      // Any kind of entry counts, a dangling link too: nothing is followed.
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(home_->path() / c.text, ec))) {
        const std::filesystem::path relative(c.text);
        throw Failure("assertion failed: std::filesystem::exists(std::filesystem::symlink_status(home.path() / \"" +
                          std::string(c.text) + "\"))",
                      tree_listing(home_->path(), *relative.begin()));
      }
      return;
    }
  }
}

void ScenarioRun::finish() {
  if (!scenario_.after) return;
  RunOutput ignored;
  Command command = direct_command(scenario_.after->args);
  (void)run_command(command, ignored);
}

std::string ScenarioRun::program_origin(const Command& command) const {
  const std::filesystem::path default_binary = default_tool_binary(root_);
  std::string origin;
  bool uses_default = true;
  if (command.program == "bash") {
    origin = "bash, searched for on PATH (" + env_text("PATH").value_or("unset") +
             "); the tool at the end of the pipeline is the default binary, target/debug/kiv under the project root";
  } else if (tool_binary_from_env()) {
    origin = command.program + ", from KIV_BINARY";
    uses_default = false;
  } else {
    origin = command.program + ", the default binary (target/debug/kiv under the project root; KIV_BINARY is unset)";
  }
  std::error_code ec;
  if (uses_default && !std::filesystem::exists(default_binary, ec)) {
    origin += "\n    " + path_text(default_binary) +
              " does not exist: build it with `cmake --workflow --preset golden`, or point KIV_BINARY at a build";
  }
  return origin;
}

std::string ScenarioRun::report(const Failure& failure) const {
  std::string out = failure.message() + "\n" + failure.details();
  for (const Started& started : started_) {
    out += started.label + ": " + shell_line(Command{started.command.program, started.command.args, {}}) + "\n";
    out += "  program: " + program_origin(started.command) + "\n";
    if (!started.output) {
      out += "  it could not be started\n";
      continue;
    }
    const RunOutput& output = *started.output;
    out += "  ended: " + std::string(output.signal ? "" : "exit code ") + describe_status(output) + "\n";
    if (started.show_stdout) out += stream_excerpt("stdout", output.stdout_);
    out += stream_excerpt("stderr", output.stderr_);
  }
  if (home_) {
    std::vector<Command> commands;
    for (const Started& started : started_) commands.push_back(started.command);
    out += reproduce_by_hand(home_->path(), home_files(root_), commands);
  }
  return out;
}

void run_scenario(ScenarioRun& run) {
  run.start();
  run.check_exit_code();
  for (const Check& c : run.scenario().checks) run.check(c);
  run.finish();
}

}  // namespace golden
