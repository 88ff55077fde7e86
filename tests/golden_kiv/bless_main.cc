// golden_kiv_bless: see bless.h, or run it with --help.
#include <chrono>
#include <string_view>
#include <vector>

#include "bless.h"
#include "os.h"
#include "proc/stop.h"
#include "supervisor.h"

int main(int argc, char** argv) {
  proc::watch_for_stop();
  // Never destroyed: a stop may come while the program exits. Held by a
  // static pointer, so a leak checker sees it reachable to the end.
  static auto* const owner =
      new golden::Supervisor(std::chrono::seconds(10), nullptr, proc::kDefaultCaptureLimit, "golden_kiv_bless");
  golden::Supervisor& supervisor = *owner;
  // Bless writes reports as it goes: through the supervisor, so that a
  // reader that does not read never holds up a stop.
  golden::SupervisedStream out(supervisor, golden::Output::kStdout);
  golden::SupervisedStream err(supervisor, golden::Output::kStderr);
  // A stop that comes meanwhile ends the sweep: no case runs.
  for (const std::string& note : supervisor.sweep_dead_runs()) err << note << "\n";
  err.flush();
  supervisor.end_if_stopped();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  golden::StandardInputAnswers answers(supervisor);
  int status = 0;
  try {
    status = golden::bless(KIV_PROJECT_ROOT, golden::catalogue(), args, answers, out, err, supervisor);
  } catch (const golden::Stopped&) {
    // The case that ran has unwound: its processes ended, its home removed.
    out.flush();
    err.flush();
    supervisor.end_by_stop();
  }
  out.flush();
  err.flush();
  supervisor.end_if_stopped();
  return status;
}
