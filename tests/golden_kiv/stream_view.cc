#include "stream_view.h"

#include <algorithm>
#include <cstring>

#include "text.h"

namespace golden {

size_t cut_point(std::string_view line) {
  size_t at = kMaxLineBytes;
  while (at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
  return at;
}

namespace {

size_t count_lines(std::string_view bytes) {
  size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return bytes.empty() || bytes.back() == '\n' ? lines : lines + 1;
}

// The end of the line that starts at `pos`, its line break included.
size_t line_end(std::string_view bytes, size_t pos) {
  const void* end = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
  return end == nullptr ? bytes.size() : static_cast<size_t>(static_cast<const char*>(end) - bytes.data()) + 1;
}

// One line behind the margin, escaped, a long one cut.
std::string framed_line(std::string_view line) {
  std::string shown;
  if (line.size() > kMaxLineBytes + 64) {
    const size_t cut = cut_point(line);
    shown = escaped(line.substr(0, cut), Escaping::kEverything) + " ... (" + std::to_string(line.size() - cut) +
            " more bytes on this line)";
  } else {
    shown = escaped(line, Escaping::kEverything);
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();  // the escaper breaks the line after "\n"
  }
  return "    | " + shown + "\n";
}

std::string left_out(size_t lines, uint64_t bytes, bool lines_known) {
  if (!lines_known) return "    | ... " + std::to_string(bytes) + " bytes left out ...\n";
  return "    | ... " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " (" + std::to_string(bytes) +
         " bytes) left out ...\n";
}

// Appends the lines [first, last) of `bytes` to `out`, with a line for what
// it skips before them, starting from line `line` at byte `pos` (both
// advanced). Linear in the bytes it passes.
void show_lines(std::string& out, std::string_view bytes, size_t first, size_t last, size_t& line, size_t& pos) {
  const size_t skip_from = pos, skip_lines_from = line;
  for (; line < first && pos < bytes.size(); ++line) pos = line_end(bytes, pos);
  if (line > skip_lines_from) out += left_out(line - skip_lines_from, pos - skip_from, true);
  for (; line < last && pos < bytes.size(); ++line) {
    const size_t next = line_end(bytes, pos);
    out += framed_line(bytes.substr(pos, next - pos));
    pos = next;
  }
}

// The lines `lines` names of a stream whose first bytes are all here.
void show_head(std::string& out, const StreamBytes& bytes, const Lines& lines) {
  const std::string_view head = bytes.head;
  size_t line = 0, pos = 0;
  const size_t count = count_lines(head);
  if (lines.from) {
    show_lines(out, head, *lines.from, lines.to + 1, line, pos);
  } else if (count <= lines.first + lines.last + 5) {
    show_lines(out, head, 0, count, line, pos);
  } else {
    show_lines(out, head, 0, lines.first, line, pos);
    show_lines(out, head, count - lines.last, count, line, pos);
  }
  if (pos < head.size()) out += left_out(count_lines(head.substr(pos)), head.size() - pos, true);
  if (head.size() < bytes.total) {
    out += "    | ... " + std::to_string(bytes.total - head.size()) + " bytes not kept ...\n";
  }
}

// The first lines of the head, then the last lines of the end, with the
// middle, whose lines are not all known, left out by its bytes.
void show_ends(std::string& out, const StreamBytes& bytes, const Lines& lines) {
  size_t line = 0, pos = 0;
  show_lines(out, bytes.head, 0, std::min(lines.first, count_lines(bytes.head)), line, pos);
  std::string_view last = bytes.last;
  uint64_t skipped = bytes.total - pos - last.size();
  // After a stretch left out, the end starts inside a line; that part of
  // a line is dropped, or, when it is all there is, shown by its end.
  std::string partial;
  if (const size_t first_break = last.find('\n'); skipped == 0) {
  } else if (first_break != std::string_view::npos && first_break + 1 < last.size()) {
    skipped += first_break + 1;
    last.remove_prefix(first_break + 1);
  } else {
    const size_t shown = std::min(last.size(), kMaxLineBytes);
    skipped += last.size() - shown;
    partial = "    | ..." + framed_line(last.substr(last.size() - shown)).substr(6);
    last = {};
  }
  const size_t count = count_lines(last);
  const size_t from = count > lines.last ? count - lines.last : 0;
  size_t end_line = 0, end_pos = 0;
  for (; end_line < from; ++end_line) end_pos = line_end(last, end_pos);
  skipped += end_pos;
  if (skipped > 0) out += left_out(0, skipped, false);
  out += partial;
  show_lines(out, last, from, count, end_line, end_pos);
}

}  // namespace

std::string show_stream(std::string_view label, const StreamBytes& bytes, const Lines& lines) {
  // A captured stream whose middle was dropped says so in its headline:
  // what the tool wrote, and what of it is here.
  const uint64_t here = bytes.head.size() + bytes.last.size();
  std::string out = "  " + std::string(label) + " (" + std::to_string(bytes.total) + " bytes" +
                    (!bytes.head.empty() && here < bytes.total ? " written, " + std::to_string(here) + " kept" : "") +
                    ")";
  if (bytes.total == 0) return out + ": (empty)\n";
  out += ":\n";
  if (bytes.last.empty()) {
    show_head(out, bytes, lines);
  } else {
    show_ends(out, bytes, lines);
  }
  const std::string_view end = bytes.last.empty() ? bytes.head : bytes.last;
  if (!end.empty() && end.back() != '\n') out += "    (no line break at the end)\n";
  return out;
}

}  // namespace golden
