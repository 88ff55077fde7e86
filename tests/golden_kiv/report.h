// Failure details a person can act on without a debugger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runner.h"

namespace golden {

// Both values of a failed equality, the actual one as the left.
std::string values_mismatch(int32_t actual, int32_t expected);

// Both byte sequences with invisible bytes made visible, their sizes, and
// where they first differ.
std::string bytes_mismatch(std::string_view actual, std::string_view expected);

// Shell lines that rebuild the home (it is removed when the scenario ends)
// and rerun `commands` in it.
std::string reproduce_by_hand(const std::filesystem::path& home, const std::filesystem::path& default_binary,
                              const std::vector<Command>& commands);

}  // namespace golden
