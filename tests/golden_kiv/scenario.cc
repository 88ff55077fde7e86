#include "scenario.h"

#include <algorithm>
#include <string>

#include "golden.h"
#include "platform.h"
#include "proc/stop.h"
#include "report.h"
#include "stop.h"
#include "text.h"

namespace golden {
namespace {

// What keeps the default binary from starting, with how to mend it; "" when
// nothing does.
std::string default_binary_problem(const std::filesystem::path& binary) {
  const std::string problem = executable_problem(binary);
  if (problem.empty()) return "";
  return "\n    " + path_text(binary) + " " + problem +
         ": build it with `cmake --workflow --preset golden`, or point KIV_BINARY at a build";
}

}  // namespace

proc::Command ScenarioRun::direct_command(const std::vector<std::string_view>& args) const {
  proc::Command command = tool_command(*home_, root_);
  for (std::string_view a : args) command.arg(std::string(a));
  return command;
}

void ScenarioRun::run(std::string label, proc::Command command, std::string_view start_failure, bool show_stdout,
                      bool checked) {
  started_.push_back({std::move(label), std::move(command), std::nullopt, show_stdout, 0, {}});
  Started& started = started_.back();
  if (proc::stop_pending()) stop_now();
  proc::Child child;
  if (std::error_code ec = child.start(started.command)) {
    if (checked) throw Failure(std::string(start_failure) + ": " + ec.message());
    return;
  }
  started.pid = child.pid();
  home_->record_child(child.pid());
  {
    const RunInFlight in_flight{std::string(scenario_.test_name), started.label,
                                shell_line({started.command.program, started.command.args, {}}), &child};
    const InFlight listed(in_flight);
    for (;;) {
      const auto elapsed = proc::Clock::now() - child.started_at();
      const auto notice_at = child.started_at() + next_notice(elapsed);
      const proc::Child::State state = child.wait_until(notice_at);
      if (state == proc::Child::State::kEnded) break;
      if (state == proc::Child::State::kStopped) stop_now();
      notice_long_run(in_flight, proc::Clock::now() - child.started_at());
    }
  }
  // Kept once, where the report finds it: an output may be hundreds of MiB.
  started.output.emplace(std::move(child.output()));
  started.capture_error = child.error();
  if (started.capture_error && checked) {
    throw Failure(std::string(start_failure) + ": it started as pid " + std::to_string(started.pid) +
                  ", then capturing its output or waiting for it failed: " + started.capture_error.message());
  }
}

void ScenarioRun::start() {
  home_.emplace(isolated_home(root_));
  if (scenario_.before) {
    run("the step before", direct_command(scenario_.before->args), scenario_.before->start_failure, false, true);
  }
  proc::Command main =
      scenario_.pipeline.empty() ? direct_command(scenario_.args) : pipeline_command(*home_, root_, scenario_.pipeline);
  run("the main run", std::move(main), scenario_.start_failure, true, true);
  main_ = started_.size() - 1;
}

void ScenarioRun::record(std::string_view suffix, std::string actual,
                         bool (*same)(std::string_view golden, std::string_view actual)) {
  const std::string case_name(scenario_.case_name);
  const std::filesystem::path path = golden_dir(root_) / (case_name + std::string(suffix));
  std::string bytes;
  const std::error_code ec = read_file(path, bytes);
  const bool current = !ec && same(bytes, actual);
  recorded_.push_back({case_name, path, std::move(actual), ec ? std::nullopt : std::optional(std::move(bytes)),
                       ec ? ec.message() : "", current});
}

void ScenarioRun::check_exit_code() {
  if (mode_ == Mode::kRecord) {
    if (output().signal) {
      throw Failure("the main run of " + std::string(scenario_.case_name) +
                    " ended without an exit code to record: " + proc::describe_status(output()));
    }
    record(kExitCodeSuffix, std::to_string(output().status) + "\n",
           [](std::string_view golden, std::string_view actual) {
             std::string error;
             return parse_exit_code(golden, &error) == parse_exit_code(actual, &error);
           });
    return;
  }
  const int32_t expected = golden_exit_code(root_, scenario_.case_name);
  if (output().signal || output().status != expected) {
    throw Failure("exit code mismatch for " + std::string(scenario_.case_name),
                  values_mismatch(proc::describe_status(output()), std::to_string(expected)));
  }
}

void ScenarioRun::check(const Check& c) {
  switch (c.kind) {
    case Check::kStdoutEqualsGolden: {
      if (mode_ == Mode::kRecord) {
        record(golden_file_suffix(c.kind), output().stdout_,
               [](std::string_view golden, std::string_view actual) { return golden == actual; });
        return;
      }
      std::string expected = golden_stdout(root_, scenario_.case_name);
      if (output().stdout_ != expected) {
        throw Failure("assertion `left == right` failed: stdout differs from golden_stdout(\"" +
                          std::string(scenario_.case_name) + "\")",
                      bytes_mismatch(output().stdout_, expected));
      }
      return;
    }
    case Check::kStderrContains: {
      if (!lossy_text_contains(output().stderr_, c.text)) {
        throw Failure(std::string(c.message) + ", got: " + quoted_stream(output().stderr_));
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
  run("the step after", direct_command(scenario_.after->args), "", false, false);
  // Its outcome is ignored, and no report shows it.
  started_.pop_back();
}

std::string ScenarioRun::program_origin(const proc::Command& command) const {
  const std::filesystem::path default_binary = default_tool_binary(root_);
  if (command.program == "bash") {
    std::string origin = "bash, searched for on PATH (" + env_text("PATH").value_or("unset") +
                         "); the tool at the end of the pipeline is the default binary, target/debug/kiv under the "
                         "project root";
    return origin + default_binary_problem(default_binary);
  }
  if (tool_binary_from_env()) {
    if (command.program.empty()) {
      return "KIV_BINARY is set to the empty text, which counts as set: the direct runs start the empty path, which "
             "is no program (unset KIV_BINARY to run the default binary)";
    }
    std::string origin = command.program + ", from KIV_BINARY";
    if (std::string problem = executable_problem(command.program); !problem.empty()) {
      origin += "\n    " + command.program + " " + problem;
    }
    return origin;
  }
  std::string origin =
      command.program + ", the default binary (target/debug/kiv under the project root; KIV_BINARY is unset)";
  return origin + default_binary_problem(default_binary);
}

std::string ScenarioRun::failed_step_before() const {
  if (!scenario_.before || started_.size() < 2) return "";
  const Started& step = started_.front();
  if (!step.output) return "";
  const proc::RunOutput& output = *step.output;
  if (!output.signal && output.status == 0 && !step.capture_error) return "";
  const std::string first_line = output.stderr_.substr(0, std::min(output.stderr_.find('\n'), size_t{400}));
  const LossyText text(first_line);
  std::string said = text.text().empty() ? "its standard error is empty"
                                         : "its standard error begins: " + without_controls(text.text());
  return "  before it, " + step.label + " failed: " + shell_line({step.command.program, step.command.args, {}}) +
         " ended with " + (output.signal ? "" : "exit code ") + proc::describe_status(output) + "; " + said + "\n";
}

std::string ScenarioRun::report(const Failure& failure) const {
  std::string out = failure.message() + "\n" + failed_step_before() + failure.details();
  for (const Started& started : started_) {
    out += started.label + ": " + shell_line({started.command.program, started.command.args, {}}) + "\n";
    out += "  program: " + program_origin(started.command) + "\n";
    if (!started.output) {
      out += "  it could not be started\n";
      continue;
    }
    const proc::RunOutput& output = *started.output;
    if (started.capture_error) {
      out += "  started as pid " + std::to_string(started.pid) +
             ", then capturing its output or waiting for it failed: " + started.capture_error.message() +
             "; what it wrote up to then:\n";
    }
    out += "  ended: " + std::string(output.signal ? "" : "exit code ") + proc::describe_status(output) + "\n";
    if (started.show_stdout) out += stream_excerpt("stdout", output.stdout_);
    out += stream_excerpt("stderr", output.stderr_);
  }
  if (home_) {
    std::vector<proc::Command> commands;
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
