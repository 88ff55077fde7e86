// Byte and text helpers: lossy UTF-8 decoding and the visible rendering of
// bytes used in failure reports.
#pragma once

#include <string>
#include <string_view>

namespace golden {

// Text decoded from bytes that may not be valid UTF-8. Valid input is only
// viewed, never copied; otherwise each maximal invalid subpart becomes one
// U+FFFD, as the Unicode standard recommends.
class LossyText {
 public:
  explicit LossyText(std::string_view bytes);
  LossyText(const LossyText&) = delete;
  LossyText& operator=(const LossyText&) = delete;

  std::string_view text() const { return view_; }
  bool copied() const { return !owned_.empty(); }

 private:
  std::string owned_;
  std::string_view view_;
};

bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it
// starts with an invalid one; `*invalid_len` then gets the length of the
// maximal subpart to replace.
size_t utf8_sequence_length(std::string_view bytes, size_t* invalid_len);

// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Renders bytes for a person: printable text as is, "\r", "\t", other control
// bytes and invalid UTF-8 as "\xNN", a line feed as "\n" followed by a real
// line break, and blanks before a line end as "\x20" so they can be seen.
std::string visible(std::string_view bytes);

// Text for a failure message, made safe for a terminal: line breaks and tabs
// stay, "\r" is written so, and every other control character (C0, DEL,
// and the C1 range U+0080 to U+009F) as its bytes in "\xNN" form, so
// nothing a tool writes can move the cursor or recolour the report.
std::string without_controls(std::string_view text);

// The standard error a failure message quotes after ", got: ": decoded
// lossily and without controls, cut after about 4 KiB or 40 lines with a
// note of what was left out. The whole stream is framed in the report.
std::string quoted_stream(std::string_view bytes);

// Whether `token` (valid UTF-8 without U+FFFD) occurs in `bytes` decoded
// lossily. The same as searching the raw bytes: a match there is made of
// whole valid sequences, which the decoder keeps as they are, and an
// invalid sequence never reaches into a token's first byte, which is no
// continuation byte. So a flood of output is never copied to be searched.
bool lossy_text_contains(std::string_view bytes, std::string_view token);

}  // namespace golden
