#include "report.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "failure.h"
#include "os.h"
#include "proc/command_line.h"
#include "stdout_mask.h"
#include "text.h"

namespace golden {
namespace {

constexpr size_t kContextLines = 20;     // around a difference, and at each end of a long stream
constexpr size_t kMaskContextLines = 3;  // the tool's lines around one a mask did not match

}  // namespace

std::string values_mismatch(std::string_view actual, std::string_view expected) {
  return "  left (actual): " + std::string(actual) + "\n right (golden): " + std::string(expected) + "\n";
}

std::string bytes_mismatch(std::string_view actual, std::string_view expected, uint64_t actual_written) {
  // A whole block at a time while the two agree: a stream of a gigabyte
  // that differs only at its end is compared in well under a second.
  constexpr size_t kBlock = 4096;
  const size_t common = std::min(actual.size(), expected.size());
  size_t at = 0;
  while (at + kBlock <= common && std::memcmp(actual.data() + at, expected.data() + at, kBlock) == 0) at += kBlock;
  while (at < common && actual[at] == expected[at]) ++at;
  const size_t line = static_cast<size_t>(std::count(actual.begin(), actual.begin() + at, '\n'));
  const size_t line_start = actual.substr(0, at).rfind('\n');
  const size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  std::string out = "  first difference at byte " + std::to_string(at) + " (line " + std::to_string(line + 1) +
                    ", column " + std::to_string(column) + ")\n";
  const Lines around = Lines::range(line > kContextLines ? line - kContextLines : 0, line + kContextLines);
  out += show_stream("left, actual", {actual, {}, std::max<uint64_t>(actual.size(), actual_written)}, around);
  out += show_stream("right, golden", StreamBytes::whole(expected), around);
  return out;
}

namespace {

std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t end = bytes.find('\n', pos);
    const size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(pos, next - pos));
    pos = next;
  }
  return lines;
}

std::string diff_line(char mark, std::string_view line) {
  std::string shown =
      escaped(line.size() > kMaxLineBytes + 64 ? line.substr(0, cut_point(line)) : line, Escaping::kEverything);
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  if (line.empty() || line.back() != '\n') shown += "  (no line break at the end)";
  return "    " + std::string(1, mark) + shown + "\n";
}

}  // namespace

namespace {

// One step of the edit script: ' ', '-' or '+', with the line's index in
// the golden lines (' ', '-') or the tool's ('+').
using Edit = std::pair<char, size_t>;

// How to turn the lines `a` into the lines `b`: the common ends first; the
// middle is matched by a longest common subsequence when it is small enough
// (at most `max_table` cells), else shown as removed and added.
std::vector<Edit> edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                              size_t max_table) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  const size_t n = a.size() - head - tail, m = b.size() - head - tail;
  std::vector<Edit> script;
  for (size_t i = 0; i < head; ++i) script.emplace_back(' ', i);
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= max_table) {
    std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
    const auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        script.emplace_back(' ', head + i);
        ++i, ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        script.emplace_back('-', head + i++);
      } else {
        script.emplace_back('+', head + j++);
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) script.emplace_back('-', head + i);
    for (size_t j = 0; j < m; ++j) script.emplace_back('+', head + j);
  }
  for (size_t i = 0; i < tail; ++i) script.emplace_back(' ', a.size() - tail + i);
  return script;
}

// The hunk header for the script's entries [begin, end): where the hunk
// starts in each file, counted from 1, and how many lines it holds there.
std::string hunk_header(const std::vector<Edit>& script, size_t begin, size_t end) {
  size_t ai = 0, bi = 0, a_count = 0, b_count = 0;
  for (size_t e = 0; e < begin; ++e) {
    if (script[e].first != '+') ++ai;
    if (script[e].first != '-') ++bi;
  }
  for (size_t e = begin; e < end; ++e) {
    if (script[e].first != '+') ++a_count;
    if (script[e].first != '-') ++b_count;
  }
  return "    @@ -" + std::to_string(a_count == 0 ? ai : ai + 1) + "," + std::to_string(a_count) + " +" +
         std::to_string(b_count == 0 ? bi : bi + 1) + "," + std::to_string(b_count) + " @@\n";
}

}  // namespace

std::string unified_diff(std::string_view golden, std::string_view actual) {
  // Bounded whatever the sides hold: each is read up to kMaxSide, the table
  // that matches lines has at most kMaxTable cells, and at most kMaxShown
  // lines are shown.
  constexpr size_t kContext = 3, kMaxShown = 40, kMaxTable = size_t{1} << 22, kMaxSide = size_t{1} << 20;
  std::string out;
  if (golden.size() > kMaxSide || actual.size() > kMaxSide) {
    golden = golden.substr(0, kMaxSide);
    actual = actual.substr(0, kMaxSide);
    out = "    (only the first " + std::to_string(kMaxSide) + " bytes of each side are compared)\n";
  }
  const std::vector<std::string_view> a = split_lines(golden), b = split_lines(actual);
  const std::vector<Edit> script = edit_script(a, b, kMaxTable);
  // Hunks: the changes with their context, each under an "@@" line.
  size_t shown = 0;
  for (size_t k = 0; k < script.size();) {
    if (script[k].first == ' ') {
      ++k;
      continue;
    }
    // A hunk runs from this change to the last one that follows within twice
    // the context, with the context on both sides.
    size_t last = k;
    for (size_t e = k + 1; e < script.size() && e - last <= 2 * kContext; ++e) {
      if (script[e].first != ' ') last = e;
    }
    const size_t begin = k >= kContext ? k - kContext : 0;
    const size_t end = std::min(script.size(), last + 1 + kContext);
    out += hunk_header(script, begin, end);
    for (size_t e = begin; e < end; ++e, ++shown) {
      if (shown == kMaxShown) return out + "    ... the rest of the difference is left out\n";
      const auto& [mark, index] = script[e];
      out += diff_line(mark, mark == '+' ? b[index] : a[index]);
    }
    k = end;
  }
  return out;
}

std::string tree_listing(const std::filesystem::path& home, const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path top = home / dir;
  const std::filesystem::file_status status = std::filesystem::symlink_status(top, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return "  golden_kiv could not look at " + path_text(dir) + " in the home: " + ec.message() +
           " (a directory on the way may have lost its permission bits)\n";
  }
  if (!std::filesystem::exists(status)) return "  nothing exists at " + path_text(dir) + " in the home\n";
  // Names are made from the home's own text, not by resolving each path
  // (which would follow a link and costs a look-up per level).
  const size_t prefix = home.native().size() + 1;
  std::vector<std::string> entries;
  size_t visited = 0, not_opened = 0;
  std::error_code list_error;
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  std::filesystem::recursive_directory_iterator it(top, options, list_error), end;
  for (; !list_error && it != end; it.increment(list_error)) {
    if (++visited > kVisitedEntries) break;
    const std::filesystem::directory_entry& entry = *it;
    std::string line = path_text(std::filesystem::path(entry.path().native().substr(prefix)));
    std::error_code type_error;
    if (entry.is_symlink(type_error)) {
      line += " -> " + path_text(std::filesystem::read_symlink(entry.path(), type_error));
    } else if (entry.is_directory(type_error)) {
      line += "/";
      if (static_cast<size_t>(it.depth()) + 1 >= kListedDepth) {
        it.disable_recursion_pending();
        ++not_opened;
      }
    }
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  const bool complete = visited <= kVisitedEntries;
  std::string out = "  what the tool left under " + path_text(dir) + " (" + (complete ? "" : "more than ") +
                    std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries") + "):\n";
  for (size_t i = 0; i < entries.size() && i < kListedEntries; ++i) out += "    " + entries[i] + "\n";
  if (entries.size() > kListedEntries) {
    out += "    ... and " + std::string(complete ? "" : "at least ") + std::to_string(entries.size() - kListedEntries) +
           " more, left out\n";
  }
  if (!complete) out += "    (the listing stopped after " + std::to_string(kVisitedEntries) + " entries)\n";
  if (not_opened > 0) {
    out += "    (" + std::to_string(not_opened) + (not_opened == 1 ? " directory" : " directories") + " " +
           std::to_string(kListedDepth) + " levels down not opened)\n";
  }
  if (list_error) out += "    (listing stopped: " + list_error.message() + ")\n";
  return out;
}
std::string shell_line(const proc::Command& command) {
  std::string line;
  for (const auto& [name, value] : command.env) line += name + "=" + shell_word(value) + " ";
  line += shell_word(command.program);
  for (const std::string& arg : command.args) line += " " + shell_word(arg);
  return line;
}

std::string reproduce_by_hand(const std::filesystem::path& home, const std::vector<HomeFile>& files,
                              const std::vector<Run>& runs) {
  std::string out = "to reproduce by hand:\n";
  for (const HomeFile& file : files) {
    out += "  mkdir -p " + shell_word(command_text((home / file.relative).parent_path())) + " && printf %s " +
           shell_word(file.content) + " > " + shell_word(command_text(home / file.relative)) + "\n";
  }
  for (const Run& run : runs) {
    out += "  " + shell_line(run.tool.command) + "; echo \"exit $?\"\n";
    if (run.start_code == std::errc::executable_format_error) {
      out +=
          "  # bash runs a file without a #! line as a script of its own, so the line above runs it; golden_kiv "
          "starts the tool as the system does, which refuses it (Exec format error): add a #! line\n";
    }
  }
  out += "  rm -rf " + shell_word(command_text(home)) + "\n";
  return out;
}

namespace {

// Where a run's program came from, and why it does not start when it does
// not, with how to mend it.
std::string program_text(const Run& run) {
  std::string text = "  program: " + run.tool.origin + "\n";
  if (run.start_error.empty()) return text;
  text += "    " + escaped(run.tool.command.program, Escaping::kKeepLayout) + ": " +
          escaped(run.start_error, Escaping::kKeepLayout);
  // The advice to build fits a program that is not there, and only that:
  // a start that ran out of descriptors says so instead.
  if (run.start_code == std::errc::too_many_files_open || run.start_code == std::errc::too_many_files_open_in_system) {
    return text + "; golden_kiv ran out of file descriptors for the pipes to the tool (the limit: ulimit -n)\n";
  }
  const bool missing = run.start_code == std::errc::no_such_file_or_directory;
  return text + (missing && !run.tool.mend.empty() ? "; " + run.tool.mend : "") + "\n";
}

std::string failed_step_text(const Run& step) {
  const proc::RunOutput& output = *step.output;
  const std::string_view err = output.stderr_;
  const LossyText first_line(err.substr(0, std::min(err.find('\n'), size_t{400})));
  const std::string said = first_line.text().empty()
                               ? "its standard error is empty"
                               : "its standard error begins: " + escaped(first_line.text(), Escaping::kKeepLayout);
  return "  before it, " + step.label +
         " failed: " + shell_line({step.tool.command.program, step.tool.command.args, {}}) + " ended with " +
         status_text(step) + "; " + said + "\n";
}

}  // namespace

namespace {

// Where standard output did not match a golden file with masks.
std::string mask_mismatch(std::string_view golden, std::string_view actual, const StdoutMatch& match) {
  // Counted from 1 for a person, as an editor counts.
  const auto line_count = [](std::string_view bytes) {
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) +
           (bytes.empty() || bytes.back() == '\n' ? 0 : 1);
  };
  std::string out;
  if (match.golden_ended) {
    out = "  the golden file ends after its line " + std::to_string(line_count(golden)) +
          ", but the tool's output goes on at its line " + std::to_string(match.output_line + 1) + "\n";
  } else {
    out = "  golden line " + std::to_string(match.golden_line + 1) + " did not match" +
          (match.output_ended ? ": the tool's output had ended"
                              : " the tool's line " + std::to_string(match.output_line + 1)) +
          "\n" +
          show_stream("golden line " + std::to_string(match.golden_line + 1), StreamBytes::whole(golden),
                      Lines::range(match.golden_line, match.golden_line));
  }
  const size_t around = match.output_ended ? line_count(actual) : match.output_line;
  const size_t from = around > kMaskContextLines ? around - kMaskContextLines : 0;
  return out + show_stream("the tool's stdout around its line " + std::to_string(around + 1),
                           StreamBytes::whole(actual), Lines::range(from, around + kMaskContextLines));
}

}  // namespace

std::string mismatch_text(const Mismatch& m, std::string_view tool_stdout, uint64_t written) {
  switch (m.kind) {
    case Mismatch::Kind::kExitCode:
      return values_mismatch(m.actual, m.expected);
    case Mismatch::Kind::kStdout:
      return "  the tool's standard output (left) is not what its golden file holds (right)\n" +
             bytes_mismatch(tool_stdout, m.expected, written) + "  as a diff (- golden, + the tool's):\n" +
             unified_diff(m.expected, tool_stdout);
    case Mismatch::Kind::kStdoutMasked:
      return mask_mismatch(m.expected, tool_stdout, m.where);
    case Mismatch::Kind::kUnreadable:
      break;
  }
  return "";
}

std::string how_to_accept(const std::filesystem::path& project_root, const GoldenFile& file,
                          std::string_view case_name) {
  // The program's full path, fixed when it was built: the advice runs as
  // printed from any directory, with nothing on PATH.
  return "  golden file: " + path_text(file.path.lexically_relative(project_root)) +
         "\n  to take the tool's value as the golden one: " + shell_word(KIV_BLESS_PROGRAM) + " --write " +
         escaped(case_name, Escaping::kKeepLayout) + "\n";
}

std::string status_value_text(const Run& run) {
  const proc::ExitStatus& status = run.output->status;
  if (!run.last_command_killed) return status.value_text();
  return status.value_text() + " (bash's status: the pipeline's last command was killed by " +
         run.last_command_killed->text() + ")";
}

std::string status_text(const Run& run) {
  return run.output->status.signal() ? status_value_text(run) : "exit code " + status_value_text(run);
}

std::string run_text(const Run& r) {
  std::string out = r.label + ": " + shell_line({r.tool.command.program, r.tool.command.args, {}}) + "\n";
  out += program_text(r);
  if (!r.start_error.empty()) return out + "  it could not be started\n";
  if (!r.output) return out;
  const proc::RunOutput& output = *r.output;
  if (r.capture_error) {
    out += "  started as pid " + std::to_string(r.pid) +
           ", then capturing its output or waiting for it failed: " + r.capture_error.message() +
           "; what it wrote up to then:\n";
  }
  out += "  ended: " + status_text(r) + "\n";
  if (r.show_stdout) {
    out += show_stream("stdout", StreamBytes::kept(output.stdout_, output.stdout_overflow), Lines::ends(kContextLines));
  }
  return out +
         show_stream("stderr", StreamBytes::kept(output.stderr_, output.stderr_overflow), Lines::ends(kContextLines));
}

std::string failure_report(const RunRecord& record, const Failure& failure) {
  // A message that quotes a stream may end with the stream's own line
  // break: one ends the line.
  std::string out = failure.message();
  if (!out.ends_with('\n')) out += '\n';
  if (const Run* step = record.failed_step_before()) out += failed_step_text(*step);
  out += failure.details();
  if (const std::optional<Mismatch>& m = failure.mismatch()) {
    // The main run is the last one: a check fails before the step after.
    const Run* main = record.runs.empty() ? nullptr : &record.runs.back();
    const proc::RunOutput* output = main != nullptr && main->output ? &*main->output : nullptr;
    out += mismatch_text(*m, output != nullptr ? std::string_view(output->stdout_) : std::string_view(),
                         output != nullptr ? output->stdout_.size() + output->stdout_overflow.dropped : 0) +
           how_to_accept(record.project_root, m->file, m->case_name);
  }
  for (const Run& r : record.runs) out += run_text(r);
  if (!record.home.empty()) {
    out += reproduce_by_hand(record.home, home_files(record.project_root), record.runs);
  }
  return out;
}

}  // namespace golden
