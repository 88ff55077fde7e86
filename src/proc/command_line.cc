#include "proc/command_line.h"

#include <algorithm>

namespace proc {
namespace {

void append_argument(std::string_view arg, std::string& line) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The runtime reads 2n backslashes before a quote as n backslashes and
      // the quote as a delimiter, 2n+1 as n backslashes and a literal quote.
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line += c;
  }
  if (quote) {
    // Trailing backslashes come right before the closing quote.
    line.append(backslashes, '\\');
    line += '"';
  }
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The name of "NAME=value"; a leading '=' belongs to the name ("=C:=C:\x").
std::string_view entry_name(std::string_view entry) {
  size_t eq = entry.find('=', 1);
  return entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
}

bool equal_names(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return upper(x) == upper(y); });
}

bool name_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(upper(x)) < static_cast<unsigned char>(upper(y));
  });
}

}  // namespace

std::error_code windows_command_line(std::string_view program, const std::vector<std::string>& args,
                                     std::string& line) {
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) return invalid;
  line.clear();
  line.push_back('"');
  line.append(program);
  line.push_back('"');
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return invalid;
    line += ' ';
    append_argument(arg, line);
  }
  return {};
}

std::string windows_environment_block(const std::vector<std::string>& inherited,
                                      const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (const std::string& entry : inherited) {
    std::string_view name = entry_name(entry);
    bool overridden =
        std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return equal_names(o.first, name); });
    if (!overridden) entries.push_back(entry);
  }
  for (size_t i = 0; i < overrides.size(); ++i) {
    // A name given twice gets its last value, as if set one after the other.
    const std::string& name = overrides[i].first;
    bool set_again = std::any_of(overrides.begin() + static_cast<std::ptrdiff_t>(i) + 1, overrides.end(),
                                 [&](const auto& o) { return equal_names(o.first, name); });
    if (!set_again) entries.push_back(name + "=" + overrides[i].second);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::string& a, const std::string& b) { return name_less(entry_name(a), entry_name(b)); });
  std::string block;
  for (const std::string& entry : entries) {
    block += entry;
    block += '\0';
  }
  // An empty block still needs its two NULs.
  if (entries.empty()) block += '\0';
  block += '\0';
  return block;
}

std::string bash_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace proc
