#include "id.h"

namespace kiv {
namespace {

bool allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

std::string hex_byte(unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xf]};
}

}  // namespace

std::optional<std::string> id_problem(std::string_view id) {
  if (id.empty()) return "is empty";
  for (unsigned char c : id) {
    if (allowed(c)) continue;
    if (c == '/' || c == '\\') return std::string("contains a path separator '") + char(c) + "'";
    if (c == ' ') return "contains a blank";
    if (c < 0x20 || c == 0x7f) return "contains a control character " + hex_byte(c);
    if (c >= 0x80) return "contains a non-ASCII byte " + hex_byte(c);
    return std::string("contains '") + char(c) + "'";
  }
  // A leading dot would allow "." and "..", and hides the directory.
  if (id.front() == '.') return "starts with '.'";
  if (id.size() > kMaxIdLength) return "is longer than 64 characters";
  return std::nullopt;
}

std::string visible(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f)
      out += hex_byte(c);
    else
      out += char(c);
  }
  return out;
}

}  // namespace kiv
