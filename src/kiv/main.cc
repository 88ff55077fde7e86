#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli.h"
#include "platform.h"

int main(int argc, char** argv) {
  kiv::platform::set_process_defaults();
  // Before anything opens a file: a closed standard stream must not be
  // handed to a state file.
  if (std::error_code ec = kiv::platform::protect_standard_streams()) {
    (void)std::fprintf(stderr, "kiv: cannot stand in for a closed standard stream: %s\n", ec.message().c_str());
    return 1;
  }
  const std::vector<std::string> storage = kiv::platform::arguments(argc, argv);
  std::vector<std::string_view> args(storage.begin(), storage.end());
  return kiv::run(args);
}
