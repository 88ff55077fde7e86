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

// How escaped() shows the bytes a person cannot see.
enum class Escaping {
  // For a framed line of a stream: everything visible. A line feed is "\n"
  // followed by a real line break, "\r" and "\t" are written so, a blank
  // before a line end is "\x20", and a backslash is doubled.
  kEverything,
  // For a message and its details: line breaks and tabs stay, "\r" is
  // written so, and nothing else changes but what a terminal would obey.
  kKeepLayout,
  // For a word inside bash's $'...': as kEverything, but a line feed is
  // "\n" alone, a quote is "\'" and a blank is a blank.
  kShellWord,
  // For a name (a path, an entry of a listing), which must stay on its line:
  // as kKeepLayout, but a line feed is "\n" and a tab "\t".
  kOneLine,
};

// The one escaper: bytes made safe to print and plain to read. In every mode
// every control character (C0, DEL, and the C1 range U+0080 to U+009F),
// every bidirectional-text control (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069), every noncharacter (U+FDD0 to U+FDEF, U+FFFE,
// U+FFFF and U+nFFFE, U+nFFFF of every other plane) and every byte of
// invalid UTF-8 is shown as its bytes in "\xNN" form, so nothing a tool
// writes (nor a path it made) can move the cursor, recolour the report or
// reorder what a person reads. What comes out is valid UTF-8 of characters
// XML 1.0 allows, so a failure message never spoils GoogleTest's XML or
// JSON report.
std::string escaped(std::string_view bytes, Escaping how);

// `text` as one bash word a person can paste: in single quotes (a quote
// written as '\''), or, when it holds anything escaped() would escape, in
// $'...' with those bytes as "\xNN", so the word means the same bytes and
// prints safely.
std::string shell_word(std::string_view text);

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
