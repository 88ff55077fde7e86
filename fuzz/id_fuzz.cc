// Id validation: an accepted id names exactly one entry directly inside the
// state directory, whatever the bytes; a refused one always says why, and the
// id as shown in messages is plain printable ASCII.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);

  for (unsigned char c : kiv::visible(id)) FUZZ_CHECK(c >= 0x20 && c < 0x7f);

  const std::optional<std::string> problem = kiv::id_problem(id);
  if (problem) {
    FUZZ_CHECK(!problem->empty());
    return 0;
  }
  const std::filesystem::path kivery = "/state/kivery";
  const std::filesystem::path mailbox = (kivery / id).lexically_normal();
  FUZZ_CHECK(mailbox.parent_path() == kivery);
  FUZZ_CHECK(mailbox.filename() == id);
  FUZZ_CHECK(std::filesystem::path(id).is_relative());
  FUZZ_CHECK(id != "." && id != ".." && !id.empty() && id.size() <= kiv::kMaxIdLength);
  FUZZ_CHECK(id.find_first_of("/\\") == std::string_view::npos);
  // No accepted id can be taken for an option.
  FUZZ_CHECK(id.front() != '-');
  return 0;
}
