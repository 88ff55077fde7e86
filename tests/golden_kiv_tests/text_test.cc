#include "text.h"

#include <gtest/gtest.h>

namespace golden {
namespace {

// Each maximal invalid subpart becomes exactly one U+FFFD, the rest passes.
TEST(LossyTextTest, ReplacesMaximalInvalidSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"plain ascii\n", "plain ascii\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // truncated three-byte sequence: one subpart
      {"\xE2\x82"
       "x",
       R + "x"},
      {"\xF0\x9F\x98", R},                  // truncated four-byte sequence
      {"\xC0\xAF", R + R},                  // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},                  // lone continuation bytes
      {"0123456789abcdef\xFE", "0123456789abcdef" + R},
  };
  for (const auto& c : cases) {
    LossyText decoded(c.bytes);
    EXPECT_EQ(decoded.text(), c.text) << escaped(c.bytes, Escaping::kEverything);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << escaped(c.bytes, Escaping::kEverything);
  }
}

// Valid input is viewed in place, never copied.
TEST(LossyTextTest, ValidInputIsNotCopied) {
  const std::string bytes(1 << 20, 'x');
  LossyText decoded(bytes);
  EXPECT_FALSE(decoded.copied());
  EXPECT_EQ(decoded.text().data(), bytes.data());
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {"0\n", "0"},
      {"  2  \r\n", "2"},
      {"\t\v\f -1 ", "-1"},
      {"\xC2\xA0"
       "7\xE3\x80\x80",
       "7"},  // no-break space, ideographic space
      {"\xE2\x80\x8B"
       "7",
       "\xE2\x80\x8B"
       "7"},  // zero width space is not white space
      {" \n ", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << escaped(c.text, Escaping::kEverything);
}

// What a person sees for bytes they cannot see.
TEST(TextTest, VisibleShowsInvisibleBytes) {
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {"ok\n", "ok\\n\n"},
      {"ok\r\n", "ok\\r\\n\n"},
      {"trailing  \nmid dle", "trailing\\x20\\x20\\n\nmid dle"},
      {"tab\there\x01\x7F", "tab\\there\\x01\\x7f"},
      {"bad\xFF\xE2\x82!", "bad\\xff\\xe2\\x82!"},
      {"caf\xC3\xA9\\", "caf\xC3\xA9\\\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.bytes, Escaping::kEverything), c.shown);
}

// In a message, line breaks and tabs stay; every control, C1 control and
// bidirectional-text control shows as its bytes, whatever mode.
TEST(TextTest, EscapedKeepsLayoutOrShowsAll) {
  const struct {
    std::string bytes, layout, everything;
  } cases[] = {
      {"a\tb\nc", "a\tb\nc", "a\\tb\\n\nc"},
      {"\x1b[31m\r", "\\x1b[31m\\r", "\\x1b[31m\\r"},
      {"\u202eevil\u2066\u200f\u061c", "\\xe2\\x80\\xaeevil\\xe2\\x81\\xa6\\xe2\\x80\\x8f\\xd8\\x9c",
       "\\xe2\\x80\\xaeevil\\xe2\\x81\\xa6\\xe2\\x80\\x8f\\xd8\\x9c"},
      {"\u2028 is no control", "\u2028 is no control", "\u2028 is no control"},
      {"\xc2\x9b", "\\xc2\\x9b", "\\xc2\\x9b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.bytes, Escaping::kKeepLayout), c.layout);
    EXPECT_EQ(escaped(c.bytes, Escaping::kEverything), c.everything);
  }
}

// `bytes` in ASCII alone, one to one: a backslash doubled, every other byte
// outside printable ASCII as "\xNN". The noncharacter test compares these,
// so that its own failure, which GoogleTest would quote raw "As Text",
// cannot spoil the XML report either.
std::string ascii(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Every character XML 1.0 does not allow, and every noncharacter, shows as
// its bytes in every mode, in a quoted stream and in a shell word: one
// U+FFFF in a failure message made GoogleTest's XML report unreadable. The
// characters at each edge of those ranges stay as they are.
TEST(TextTest, NoncharactersShowAsBytesInEveryMode) {
  const struct {
    std::string bytes;
    bool shown_as_bytes;
  } cases[] = {
      {"\xEF\xBF\xBE", true},       // U+FFFE
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xEF\xB7\x90", true},       // U+FDD0
      {"\xEF\xB7\xAF", true},       // U+FDEF
      {"\xF0\x9F\xBF\xBE", true},   // U+1FFFE
      {"\xF0\x9F\xBF\xBF", true},   // U+1FFFF
      {"\xF3\xAF\xBF\xBF", true},   // U+EFFFF
      {"\xF4\x8F\xBF\xBE", true},   // U+10FFFE
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xEF\xBF\xBD", false},      // U+FFFD, the replacement character
      {"\xEF\xB7\x8F", false},      // U+FDCF
      {"\xEF\xB7\xB0", false},      // U+FDF0
      {"\xED\x9F\xBF", false},      // U+D7FF, below the surrogates
      {"\xEE\x80\x80", false},      // U+E000, above them
      {"\xF0\x90\x80\x80", false},  // U+10000
      {"\xF4\x8F\xBF\xBD", false},  // U+10FFFD
  };
  for (const auto& c : cases) {
    const std::string hex = ascii(c.bytes);
    const std::string shown = c.shown_as_bytes ? hex : c.bytes;
    for (const Escaping how :
         {Escaping::kEverything, Escaping::kKeepLayout, Escaping::kShellWord, Escaping::kOneLine}) {
      EXPECT_EQ(ascii(escaped("a" + c.bytes + "b", how)), ascii("a" + shown + "b"))
          << "in mode " << static_cast<int>(how);
    }
    EXPECT_EQ(ascii(quoted_stream(c.bytes)), ascii(shown));
    EXPECT_EQ(ascii(shell_word(c.bytes)), ascii(c.shown_as_bytes ? "$'" + hex + "'" : "'" + c.bytes + "'"));
  }
}

// A word for the rerun lines means the same bytes to bash and prints
// safely: plain in single quotes, anything escaped in $'...'.
TEST(TextTest, ShellWordsPasteAndPrintSafely) {
  EXPECT_EQ(shell_word("/tmp/a b"), "'/tmp/a b'");
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_word("/tmp/\x1b[31m'x\n"), "$'/tmp/\\x1b[31m\\'x\\n'");
  EXPECT_EQ(shell_word("a\\b\u202e"), "$'a\\\\b\\xe2\\x80\\xae'");
}

// The quoted standard error is cut between characters, never inside one,
// so no replacement character appears where the tool wrote valid text.
TEST(TextTest, QuotedStreamIsCutBetweenCharacters) {
  std::string bytes(4095, 'a');
  for (int i = 0; i < 100; ++i) bytes += "\u00e9";
  const std::string quoted = quoted_stream(bytes);
  EXPECT_EQ(quoted.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(quoted.starts_with(std::string(4095, 'a') + "\n... (")) << quoted.substr(4000);
  EXPECT_TRUE(is_valid_utf8(quoted));
}

}  // namespace
}  // namespace golden
