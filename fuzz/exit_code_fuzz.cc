// Exit-code parsing: a code is accepted exactly when the trimmed text is an
// optional sign and decimal digits whose value fits 32 bits, and then it is
// that value; a refusal always says why.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "golden.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Golden files are checked to be UTF-8 before they are parsed.
  if (!golden::is_valid_utf8(text)) return 0;

  const golden::ExitCodeText parsed = golden::parse_exit_code(text);
  const std::optional<int32_t>& code = parsed.code;
  const std::string& error = parsed.error;

  std::string_view s = golden::trim_white_space(text);
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  const bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  // The magnitude, or nothing when it is too large for any 32-bit code.
  std::optional<int64_t> value;
  if (digits) {
    std::string_view significant = s.substr(std::min(s.find_first_not_of('0'), s.size()));
    uint64_t magnitude = 0;
    if (significant.size() <= 10 &&
        std::from_chars(significant.data(), significant.data() + significant.size(), magnitude).ec == std::errc()) {
      value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    } else if (significant.empty()) {
      value = 0;
    }
  }
  const bool fits =
      value && *value >= std::numeric_limits<int32_t>::min() && *value <= std::numeric_limits<int32_t>::max();

  FUZZ_CHECK(code.has_value() == fits);
  if (code) {
    FUZZ_CHECK(*code == *value);
  } else {
    FUZZ_CHECK(!error.empty());
  }
  return 0;
}
