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
  // Bless writes reports as it goes: a stop must not wait for them.
  supervisor.watch_from_outside();
  for (const std::string& note : golden::remove_homes_of_dead_runs()) std::cerr << note << "\n";
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const int status =
      golden::bless(KIV_PROJECT_ROOT, golden::catalogue(), args, std::cin, std::cout, std::cerr, supervisor);
  supervisor.stop_if_asked();
  return status;
}
