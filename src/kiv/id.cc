#include "id.h"

namespace kiv {
namespace {

bool allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Windows opens a device instead of a file for these names, whatever the
// case and whatever extension follows ("con.txt" is the console too).
bool is_device_name(std::string_view id) {
  std::string base;
  for (char c : id.substr(0, id.find('.'))) base += lower(c);
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9';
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
  // A leading dash would let an id pass for an option ("setup --all").
  if (id.front() == '-') return "starts with '-'";
  // Windows drops trailing dots from file names: "a." would open "a".
  if (id.back() == '.') return "ends with '.'";
  if (id.size() > kMaxIdLength) return "is longer than 64 characters";
  if (is_device_name(id)) return "is a device name on Windows";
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
