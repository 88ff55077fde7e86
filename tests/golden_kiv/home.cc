// What a dead run's marker is taken to say, the same on every platform.
#include "home.h"

namespace golden {

MarkerRecord parse_marker(std::string_view text, bool cut) {
  MarkerRecord record;
  record.cut = cut;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // The last line of a marker that goes on is only a piece of one.
    if (end == std::string_view::npos && cut) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line == kNotRemovedLine) {
      record.not_removed = true;
    } else {
      ++record.ignored;
    }
  }
  return record;
}

}  // namespace golden
