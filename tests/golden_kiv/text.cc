#include "text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace golden {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Skips ASCII eight bytes at a time: almost every output is plain ASCII and
// the decoder is on the path of every large standard error.
size_t ascii_prefix(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask picks the top bit of each of the eight bytes, so byte order does not matter. A hit
    // only says that a non-ASCII byte is among them; the byte loop below then finds which one.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

// `bytes` must not be empty, since its first byte is read at once. `*invalid_len` is written only
// when the result is 0, and is then at least 1, so a caller that skips that many bytes always
// moves on.
size_t utf8_sequence_length(std::string_view bytes, size_t* invalid_len) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3, lo = 0xA0;
  } else if (b0 == 0xED) {
    len = 3, hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b0 == 0xF4) {
    len = 4, hi = 0x8F;  // nothing above U+10FFFF
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else {
    *invalid_len = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of input is invalid as a whole: E2 82 at the end gives an
    // invalid length of 2, so one replacement.
    if (k >= bytes.size()) {
      *invalid_len = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(bytes[k]);
    // Only the second byte has a narrowed range. For E0 80 the minimum is A0, so it fails at k = 1
    // with an invalid length of 1, and the 80 is then judged on its own.
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      *invalid_len = k;
      return 0;
    }
  }
  return len;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_prefix(bytes.substr(i));
    if (i == bytes.size()) break;
    size_t bad;
    size_t len = utf8_sequence_length(bytes.substr(i), &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

LossyText::LossyText(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    view_ = bytes;
    return;
  }
  // Only a first guess: a single invalid byte grows to the three bytes of the replacement, so the
  // string may still have to grow.
  owned_.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t ascii = ascii_prefix(bytes.substr(i));
    owned_.append(bytes.substr(i, ascii));
    i += ascii;
    if (i == bytes.size()) break;
    size_t bad = 0;
    size_t len = utf8_sequence_length(bytes.substr(i), &bad);
    if (len > 0) {
      owned_.append(bytes.substr(i, len));
      i += len;
    } else {
      owned_.append(kReplacement);
      i += bad;
    }
  }
  // Set only after the last append, because an append may move the buffer and leave an earlier
  // view dangling.
  view_ = owned_;
}

namespace {

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `len` must be what utf8_sequence_length returned for this place; 0 would land in the four-byte
// case. Each lead byte loses its length bits and each later byte gives six: E2 80 A8 becomes
// 0x2000 + 0 + 0x28 = U+2028.
char32_t decode_at(std::string_view text, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Forward over leading white space.
  size_t start = 0;
  while (start < text.size()) {
    size_t bad = 0;
    size_t len = utf8_sequence_length(text.substr(start), &bad);
    // The test for 0 has to come first, as it keeps decode_at away from invalid bytes.
    if (len == 0 || !is_white_space(decode_at(text, start, len))) break;
    start += len;
  }
  // Backward over trailing white space: step back over continuation bytes to
  // the start of each character.
  size_t end = text.size();
  // Text that is all white space has start at its end by now, so this loop does not run and the
  // result is empty.
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    size_t bad = 0;
    size_t len = utf8_sequence_length(text.substr(begin, end - begin), &bad);
    // The sequence must fill the whole span stepped over. For "a" followed by a stray 80, begin
    // lands on the "a", whose length 1 is not 2, so trimming stops there.
    if (len != end - begin || !is_white_space(decode_at(text, begin, len))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

namespace {

// Valid characters that are still shown as their bytes: the C1 controls,
// which some terminals obey as escapes; the bidirectional-text controls,
// which reorder the text after them; and the noncharacters (U+FDD0 to
// U+FDEF, and the last two of every plane), of which U+FFFE and U+FFFF are
// outside what XML 1.0 allows: a single one in a failure message makes
// GoogleTest's whole XML report unreadable, and CI loses every result.
bool shown_as_bytes(char32_t c) {
  const bool c1 = c >= 0x80 && c <= 0x9F;
  const bool bidi =
      c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
  return c1 || bidi || noncharacter;
}

}  // namespace

std::string escaped(std::string_view bytes, Escaping how) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool everything = how == Escaping::kEverything || how == Escaping::kShellWord;
  const bool shell = how == Escaping::kShellWord;
  const bool one_line = how == Escaping::kOneLine;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8 + 8);
  const auto hex = [&out](std::string_view run) {
    for (char c : run) {
      const auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  };
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == ' ' && everything && !shell) {
      size_t run = bytes.find_first_not_of(' ', i);
      if (run == std::string_view::npos) run = bytes.size();
      const bool at_line_end = run == bytes.size() || bytes[run] == '\n' || bytes[run] == '\r';
      for (; i < run; ++i) {
        if (at_line_end) {
          hex(" ");
        } else {
          out += ' ';
        }
      }
      continue;
    }
    if (b == '\n') {
      out += shell || one_line ? "\\n" : everything ? "\\n\n" : "\n";
    } else if (b == '\'' && shell) {
      out += "\\'";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += everything || one_line ? "\\t" : "\t";
    } else if (b == '\\' && everything) {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x7F) {
      hex(bytes.substr(i, 1));
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      size_t bad = 0;
      const size_t len = utf8_sequence_length(bytes.substr(i), &bad);
      if (len == 0) {
        hex(bytes.substr(i, bad));
        i += bad;
      } else if (shown_as_bytes(decode_at(bytes, i, len))) {
        hex(bytes.substr(i, len));
        i += len;
      } else {
        out.append(bytes.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
  }
  return out;
}

std::string shell_word(std::string_view text) {
  // This mode leaves line feeds and tabs alone, so they are looked for separately; either one
  // needs the $'...' form.
  if (escaped(text, Escaping::kKeepLayout) == text && text.find_first_of("\n\t") == std::string_view::npos) {
    std::string word = "'";
    // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }
  return "$'" + escaped(text, Escaping::kShellWord) + "'";
}

std::string quoted_stream(std::string_view bytes) {
  constexpr size_t kMaxBytes = 4096, kMaxLines = 40;
  size_t cut = 0, lines = 0;
  while (cut < bytes.size() && cut < kMaxBytes && lines < kMaxLines) {
    const size_t end = bytes.find('\n', cut);
    cut = end == std::string_view::npos ? bytes.size() : end + 1;
    ++lines;
  }
  // The loop takes whole lines, so the last may overshoot: a single line of 10000 bytes gives
  // 10000 here, and is cut back to 4096. As that is below the size, bytes[cut] exists.
  if (cut > kMaxBytes) {
    // Never inside a UTF-8 sequence, which would decode as a replacement.
    cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  }
  LossyText shown(bytes.substr(0, cut));
  std::string out = escaped(shown.text(), Escaping::kKeepLayout);
  if (cut == bytes.size()) return out;
  const std::string_view rest = bytes.substr(cut);
  size_t rest_lines = static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n'));
  // A last line without a line feed counts as well: "b\nc" has one line feed but is two lines. The
  // early return above ensures that `rest` is not empty.
  if (rest.back() != '\n') ++rest_lines;
  // After a cut inside a line, this puts the note on a line of its own.
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + "... (" + std::to_string(rest.size()) + " more bytes, " + std::to_string(rest_lines) +
         (rest_lines == 1 ? " line" : " lines") + ", left out here; the stream is framed below)";
}

bool lossy_text_contains(std::string_view bytes, std::string_view token) {
  // A tool's reply comes last, after whatever it wrote before: its last
  // 64 KiB are searched first, and the whole only when the token is not
  // there. Measured with bench/run on 256 MiB of standard error before the
  // reply: the scenario went from 1.53 to 1.42 times the drain-only floor
  // (a full search of 256 MiB takes about 13 ms).
  constexpr size_t kTailFirst = size_t{64} << 10;
  if (bytes.size() > 2 * kTailFirst && bytes.substr(bytes.size() - kTailFirst).find(token) != std::string_view::npos) {
    return true;
  }
  return bytes.find(token) != std::string_view::npos;
}

}  // namespace golden
