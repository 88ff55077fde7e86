// Lossy UTF-8 decoding and trimming: whatever the bytes, the decoded text is
// valid UTF-8, valid input comes back unchanged and uncopied, and trimming
// keeps valid text valid, shrinks it from the ends only and is idempotent.
// A token search in the raw bytes agrees with one in the decoded text, and
// what a message quotes holds no control character.
#include <cstddef>
#include <cstdint>
#include <string>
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

  // What a failure report shows is text a terminal can take: valid UTF-8
  // without a control character but line breaks and tabs in the message.
  FUZZ_CHECK(golden::is_valid_utf8(golden::escaped(bytes, golden::Escaping::kEverything)));
  // A bidirectional-text control is escaped too: what follows it cannot be
  // reordered.
  for (const golden::Escaping how : {golden::Escaping::kEverything, golden::Escaping::kKeepLayout}) {
    const std::string shown = golden::escaped(bytes, how);
    for (std::string_view bidi : {"\u202e", "\u2066", "\u200f", "\u061c"}) {
      FUZZ_CHECK(shown.find(bidi) == std::string::npos);
    }
  }
  const std::string quoted = golden::quoted_stream(bytes);
  FUZZ_CHECK(golden::is_valid_utf8(quoted));
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto b = static_cast<unsigned char>(quoted[i]);
    FUZZ_CHECK(b >= 0x20 || b == '\n' || b == '\t');
    FUZZ_CHECK(b != 0x7F);
    FUZZ_CHECK(!(b == 0xC2 && i + 1 < quoted.size() && static_cast<unsigned char>(quoted[i + 1]) < 0xA0));
  }

  // A token is found in the raw bytes exactly when it is in the decoded text.
  for (std::string_view token : {"READY:", "a\u00e9b", "\u20ac", "\n"}) {
    FUZZ_CHECK(golden::lossy_text_contains(bytes, token) == (text.find(token) != std::string_view::npos));
  }
  return 0;
}
