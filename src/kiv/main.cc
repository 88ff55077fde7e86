#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "platform.h"

int main(int argc, char** argv) {
  const std::vector<std::string> storage = kiv::platform::arguments(argc, argv);
  std::vector<std::string_view> args(storage.begin(), storage.end());
  return kiv::run(args);
}
