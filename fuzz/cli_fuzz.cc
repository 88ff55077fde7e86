// The command line: arguments are the input split at NUL bytes. The state
// root lies below /dev/null, so no command can change anything and none
// reads standard input. Help is the only success; a refusal is a usage error
// (2); a command line that got past parsing (1: the state root is unusable)
// names only valid ids and the options --all and --keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli.h"
#include "fuzz_check.h"
#include "id.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("YEB_HOME", "/dev/null/kiv-state", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start <= input.size() && !input.empty();) {
    std::size_t end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  const int status = kiv::run(args);
  FUZZ_CHECK(status == 0 || status == 1 || status == 2);
  if (status == 0) FUZZ_CHECK(args.size() == 1 && (args[0] == "-h" || args[0] == "--help"));
  if (status == 1) {
    for (std::size_t i = 1; i < args.size(); ++i)
      FUZZ_CHECK(args[i] == "--all" || args[i] == "--keep" || !kiv::id_problem(args[i]).has_value());
  }
  return 0;
}
