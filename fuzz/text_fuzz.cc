// Lossy UTF-8 decoding and trimming: whatever the bytes, the decoded text is
// valid UTF-8, valid input comes back unchanged and uncopied, and trimming
// keeps valid text valid, shrinks it from the ends only and is idempotent.
// A token search in the raw bytes agrees with one in the decoded text, and
// what a message quotes holds no control character. Every text the escaper
// makes, in every mode, is valid UTF-8 of characters XML 1.0 allows and no
// noncharacter, so it can never spoil GoogleTest's XML report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "text.h"

namespace {

// Checked by a decoder of its own rather than golden's: valid UTF-8 whose
// every character is #x9, #xA, #xD, or in [#x20-#xD7FF], [#xE000-#xFFFD] or
// [#x10000-#x10FFFF], and no noncharacter (U+FDD0..U+FDEF, U+nFFFE, U+nFFFF).
bool xml_text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t c = 0;
    if (b0 < 0x80) {
      len = 1, c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[len]) return false;  // an overlong form
    const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    if (!allowed || noncharacter) return false;
    i += len;
  }
  return true;
}

}  // namespace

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
  for (const golden::Escaping how : {golden::Escaping::kEverything, golden::Escaping::kKeepLayout,
                                     golden::Escaping::kShellWord, golden::Escaping::kOneLine}) {
    FUZZ_CHECK(xml_text(golden::escaped(bytes, how)));
  }
  FUZZ_CHECK(xml_text(golden::shell_word(bytes)));
  const std::string quoted = golden::quoted_stream(bytes);
  FUZZ_CHECK(xml_text(quoted));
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
