// Lossy UTF-8 decoding and trimming: whatever the bytes, the decoded text is
// valid UTF-8, valid input comes back unchanged and uncopied, and trimming
// keeps valid text valid, shrinks it from the ends only and is idempotent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = golden::is_valid_utf8(bytes);
  const golden::LossyText lossy(bytes);
  FUZZ_CHECK(golden::is_valid_utf8(lossy.text()));
  if (valid) {
    FUZZ_CHECK(lossy.text() == bytes);
    FUZZ_CHECK(!lossy.copied());
  } else {
    FUZZ_CHECK(lossy.copied());
    FUZZ_CHECK(lossy.text().find("\xEF\xBF\xBD") != std::string_view::npos);
  }

  const std::string_view text = lossy.text();
  const std::string_view trimmed = golden::trim_white_space(text);
  FUZZ_CHECK(golden::is_valid_utf8(trimmed));
  FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  FUZZ_CHECK(golden::trim_white_space(trimmed) == trimmed);

  // What a failure report shows is text a terminal can take.
  FUZZ_CHECK(golden::is_valid_utf8(golden::visible(bytes)));
  return 0;
}
