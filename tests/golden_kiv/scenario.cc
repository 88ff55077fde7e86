#include "scenario.h"

#include <string>

#include "fixture.h"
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

namespace {

Command direct_command(const IsolatedHome& home, const std::filesystem::path& root,
                       const std::vector<std::string_view>& args) {
  Command command = tool_command(home, root);
  for (std::string_view a : args) command.arg(std::string(a));
  return command;
}

// Everything one scenario has started so far, for the report.
class RunLog {
 public:
  explicit RunLog(const IsolatedHome& home) : home_(home) {}
  void started(const Command& command) { commands_.push_back(command); }
  std::string reproduction(const std::filesystem::path& root) const {
    return reproduce_by_hand(home_.path(), default_tool_binary(root), commands_);
  }

 private:
  const IsolatedHome& home_;
  std::vector<Command> commands_;
};

RunOutput run_or_fail(const Command& command, std::string_view start_failure, RunLog& log) {
  log.started(command);
  RunOutput output;
  if (std::error_code ec = run_command(command, output)) {
    throw Failure(std::string(start_failure) + ": " + ec.message());
  }
  return output;
}

void check(const Scenario& scenario, const Check& c, const RunOutput& output, const IsolatedHome& home,
           const std::filesystem::path& root) {
  switch (c.kind) {
    case Check::kStdoutEqualsGolden: {
      std::string expected = golden_stdout(root, scenario.case_name);
      if (output.stdout_ != expected) {
        throw Failure("assertion `left == right` failed: stdout differs from golden_stdout(\"" +
                          std::string(scenario.case_name) + "\")",
                      bytes_mismatch(output.stdout_, expected));
      }
      return;
    }
    case Check::kStderrContains: {
      LossyText err(output.stderr_);
      if (err.text().find(c.text) == std::string_view::npos) {
        throw Failure(std::string(c.message) + ", got: " + std::string(err.text()));
      }
      return;
    }
    case Check::kFileExists: {
      std::error_code ec;
      if (!std::filesystem::exists(home.path() / c.text, ec)) {
        throw Failure("assertion failed: std::filesystem::exists(home.path() / \"" + std::string(c.text) + "\")");
      }
      return;
    }
  }
}

}  // namespace

std::optional<Failure> run_scenario(const Scenario& scenario, const std::filesystem::path& root) {
  try {
    IsolatedHome home = isolated_home(root);
    RunLog log(home);
    try {
      if (scenario.before) {
        run_or_fail(direct_command(home, root, scenario.before->args), scenario.before->start_failure, log);
      }
      Command main = scenario.pipeline.empty() ? direct_command(home, root, scenario.args)
                                               : pipeline_command(home, root, scenario.pipeline);
      RunOutput output = run_or_fail(main, scenario.start_failure, log);

      const int32_t expected = golden_exit_code(root, scenario.case_name);
      if (output.status != expected) {
        throw Failure("exit code mismatch for " + std::string(scenario.case_name),
                      values_mismatch(output.status, expected));
      }
      for (const Check& c : scenario.checks) check(scenario, c, output, home, root);

      if (scenario.after) {
        RunOutput ignored;
        (void)run_command(direct_command(home, root, scenario.after->args), ignored);
      }
    } catch (Failure& failure) {
      // Tell the person how to rerun what led up to the failure by hand.
      failure.add_details(log.reproduction(root));
      throw;
    }
  } catch (const Failure& failure) {
    return failure;  // the home is gone by now
  }
  return std::nullopt;
}

}  // namespace golden
