/*
 * Builds a constant table of command-line scenarios and finds rows in it by test name.
 * fixed_rows() owns the table and makes it on its first call; scenario() scans that same table and
 * returns a reference into it, so neither function needs the other called first. A row gives its
 * command either as args or as a pipeline with a {tool} placeholder, along with the checks on its
 * outcome.
 */
#include "fixed_rows.h"

#include <stdexcept>
#include <string>

namespace golden {

const std::vector<Scenario>& fixed_rows() {
  using C = Check;
  // A function-local static is built once, on the first call, even when threads race for it, and
  // so is ready for callers that run during static initialisation. __LINE__ gives each row its own
  // source line, which shifts whenever lines are added above it.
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

// Matches test_name exactly, not case_name: "golden_setup" finds its row, while "setup" throws.
// The first match wins, so a duplicated name would hide the later row.
const Scenario& scenario(std::string_view test_name) {
  for (const Scenario& s : fixed_rows()) {
    // The reference outlives the loop because it points into the static table, not a copy.
    if (s.test_name == test_name) return s;
  }
  // The view is copied into a std::string because a literal and a string_view cannot be joined
  // with +.
  throw std::invalid_argument("no fixed row " + std::string(test_name));
}

}  // namespace golden
