// golden_kiv_bless: see bless.h, or run it with --help.
#include <iostream>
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
  static auto* const owner = new golden::Supervisor();
  golden::Supervisor& supervisor = *owner;
  // Bless writes reports as it goes: through the supervisor, so that a
  // reader that does not read never holds up a stop.
  golden::SupervisedStream out(supervisor, golden::Output::kStdout);
  golden::SupervisedStream err(supervisor, golden::Output::kStderr);
  // A stop that comes meanwhile is carried out at once: no case runs.
  for (const std::string& note : supervisor.sweep_dead_runs()) err << note << "\n";
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const int status = golden::bless(KIV_PROJECT_ROOT, golden::catalogue(), args, std::cin, out, err, supervisor);
  out.flush();
  err.flush();
  supervisor.stop_if_asked();
  return status;
}
