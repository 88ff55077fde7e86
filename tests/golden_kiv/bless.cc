#include "bless.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <optional>
#include <set>
#include <string>

#include "failure.h"
#include "fixture.h"
#include "golden.h"
#include "os.h"
#include "proc/output.h"
#include "proc/runner.h"
#include "report.h"
#include "scenario.h"
#include "text.h"

namespace golden {
namespace {

constexpr char kUsage[] =
    "Usage: golden_kiv_bless [--write | --review] [CASE...]\n"
    "       golden_kiv_bless --unused\n"
    "\n"
    "Runs the golden scenarios against kiv (KIV_BINARY, or target/debug/kiv\n"
    "under the project root) exactly as golden_kiv does, and compares each main\n"
    "run with its golden files in tests/golden/kiv: the exit code with\n"
    "<case>.exitcode and, where a scenario checks it, the standard output with\n"
    "<case>.stdout. With CASE names (setup, list_empty, ...) only those cases\n"
    "are run, compared and written; without, all of them.\n"
    "\n"
    "Every golden file that differs or is missing is shown with the golden\n"
    "value, the tool's, and the run that gave it (how it ended, its standard\n"
    "output and standard error); standard output also as a diff (- golden,\n"
    "+ the tool's). A file in tests/golden/kiv that no scenario reads fails the\n"
    "run until it is removed (with git rm when git tracks it); it is never\n"
    "written or deleted.\n"
    "\n"
    "The scenarios' fixed checks (the tokens on standard error, the state file)\n"
    "must hold first: when one fails, it is reported as golden_kiv reports it\n"
    "and nothing is written, whatever the options. A tool killed by a signal\n"
    "has no exit code to record and counts as failing. A fixed check changes\n"
    "only in the catalogue (tests/golden_kiv/catalogue.cc and\n"
    "tests/golden_kiv_tests/fixed_rows.cc).\n"
    "\n"
    "  (no option)  show what differs; nothing is written\n"
    "  --write      write each file that differs or is missing (the exit code\n"
    "               as decimal text and a line break, the standard output byte\n"
    "               for byte) beside its place, rename it into it, and name it;\n"
    "               no other file is touched\n"
    "  --review     go through the cases that differ, in order: show each, then\n"
    "               read a line from standard input: a (accept: write it at\n"
    "               once, as --write), s (skip: leave it) or q (quit: leave it\n"
    "               and the rest). The end of input is q; an unknown answer is\n"
    "               asked again, at most 3 times in all, then taken as q\n"
    "  --unused     run no case; only look for files no scenario reads\n"
    "Review what was written with git status and git diff before committing.\n"
    "\n"
    "With KIV_BINARY set, the two delivery cases still run the default binary\n"
    "through their pipelines, and their golden files record that binary.\n"
    "\n"
    "Exit status: 0 the golden files of the cases are current (or were\n"
    "written, every one); 1 a golden file differs or is missing and was not\n"
    "written, a file is unused, a scenario failed a fixed check, the tool\n"
    "cannot start or a file could not be written; 2 usage error. Its own\n"
    "errors and notes go to standard error.\n";

// Names as a list for a person: "a, b, c", or "none".
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

std::string case_names(const std::vector<Scenario>& scenarios) {
  std::vector<std::string> names;
  for (const Scenario& s : scenarios) names.emplace_back(s.case_name);
  return joined(names);
}

// The advice after files were written, as commands that run as printed from
// any directory.
std::string review_advice(const std::filesystem::path& project_root) {
  const std::string git = "git -C " + shell_word(path_text(project_root));
  return "review the change before committing: " + git + " status -- tests/golden/kiv && " + git +
         " diff -- tests/golden/kiv\n";
}

int usage_error(std::ostream& err, const std::string& what) {
  err << "golden_kiv_bless: " << escaped(what, Escaping::kKeepLayout) << "\nsee golden_kiv_bless --help\n";
  return 2;
}

// What the arguments ask for.
struct Options {
  enum Action { kShow, kWrite, kReview, kUnused } action = kShow;
  std::vector<const Scenario*> selected;  // all of them when none is named
};

// Reads `args` into `options`; an exit status when the program is done
// (help shown, or a usage error), nothing when it goes on.
std::optional<int> parse_args(const std::vector<Scenario>& scenarios, const std::vector<std::string_view>& args,
                              std::ostream& out, std::ostream& err, Options& options) {
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    }
    const auto action = arg == "--write"    ? Options::kWrite
                        : arg == "--review" ? Options::kReview
                        : arg == "--unused" ? Options::kUnused
                                            : Options::kShow;
    if (action != Options::kShow) {
      if (options.action == action) return usage_error(err, std::string(arg) + " is given twice");
      if (options.action != Options::kShow)
        return usage_error(err, "--write, --review and --unused exclude each other");
      options.action = action;
      continue;
    }
    if (arg.starts_with("-")) return usage_error(err, "unknown option '" + std::string(arg) + "'");
    const auto found = std::find_if(scenarios.begin(), scenarios.end(),
                                    [arg](const Scenario& s) { return s.case_name == arg || s.test_name == arg; });
    if (found == scenarios.end()) {
      err << "golden_kiv_bless: no case '" << escaped(arg, Escaping::kKeepLayout) << "'; the " << scenarios.size()
          << " cases are: " << case_names(scenarios) << "\n";
      return 2;
    }
    if (std::find(options.selected.begin(), options.selected.end(), &*found) == options.selected.end()) {
      options.selected.push_back(&*found);
    }
  }
  if (options.action == Options::kUnused && !options.selected.empty()) {
    return usage_error(err, "--unused looks at the whole golden directory and takes no case");
  }
  if (options.selected.empty()) {
    for (const Scenario& s : scenarios) options.selected.push_back(&s);
  }
  return std::nullopt;
}

// What the selected cases gave: the golden values they recorded, and how
// many failed a check that no golden file holds.
struct Findings {
  std::vector<GoldenValue> values;
  int failed = 0;
};

// Runs the selected cases as golden_kiv does, recording the golden values;
// a failure is shown as golden_kiv shows it.
Findings run_cases(const std::filesystem::path& project_root, const std::vector<const Scenario*>& selected,
                   std::ostream& out, Supervisor& supervisor) {
  Findings findings;
  for (const Scenario* scenario : selected) {
    ScenarioRun run(*scenario, project_root, supervisor, ScenarioRun::Mode::kRecord);
    try {
      run_scenario(run);
    } catch (const Failure& failure) {
      ++findings.failed;
      out << "[  FAILED  ] " << scenario->test_name << "\n" << failure_report(run.record(), failure) << "\n";
    }
    // Moved, never copied: a stream may be close to the capture limit.
    for (GoldenValue& v : run.take_recorded()) findings.values.push_back(std::move(v));
  }
  return findings;
}

// How a golden value differs, for a person, rendered as a failure's
// mismatch is; for a missing file, what it would hold.
std::string difference(const GoldenValue& v) {
  if (!v.readable) return show_stream("what the file would hold", StreamBytes::whole(v.tool_text), Lines::ends(20));
  return mismatch_text(v.mismatch, v.tool_text);
}

// A value that would change, with the run that gave it: an exit code never
// changes without the streams beside it.
void show_value(const GoldenValue& v, std::ostream& out) {
  out << v.case_name << ": " << path_text(v.file.path)
      << (v.readable ? " differs\n" : " is missing (" + v.problem + ")\n") << difference(v)
      << "  what the tool did: " << v.run_view;
}

// Writes the tool's value into its golden file and says so; false when it
// could not be written.
bool write_value(const GoldenValue& v, std::ostream& out, std::ostream& err) {
  if (std::error_code ec = replace_golden_file(v.file, v.tool_text)) {
    err << "golden_kiv_bless: failed to write " << path_text(v.file.path) << ": " << ec.message() << "\n";
    return false;
  }
  out << (v.readable ? "wrote " : "created ") << path_text(v.file.path) << "\n";
  return true;
}

// Files in the golden directory that no catalogue row reads.
std::vector<std::filesystem::path> unused_files(const std::filesystem::path& project_root,
                                                const std::vector<Scenario>& scenarios) {
  std::set<std::filesystem::path> read;
  for (const Scenario& s : scenarios) {
    for (const GoldenFile& file : golden_files(project_root, s)) read.insert(file.path.filename());
  }
  std::vector<std::filesystem::path> unused;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(golden_dir(project_root), ec), end; !ec && it != end; it.increment(ec)) {
    if (!read.contains(it->path().filename())) unused.push_back(it->path());
  }
  std::sort(unused.begin(), unused.end());
  return unused;
}

// Whether git tracks `path`, so that git rm can remove it. No when git is
// absent, cannot start, or the project is no git checkout.
bool tracked_by_git(const std::filesystem::path& project_root, const std::filesystem::path& path) {
  proc::Command git{"git", {"-C", path_text(project_root), "ls-files", "--error-unmatch", "--", path_text(path)}, {}};
  proc::RunOutput output;
  return !proc::run_command(git, output) && output.status == 0;
}

// Each unused file with the command that removes it, runnable from any
// directory: git rm for a file git tracks, rm for any other.
void show_unused(const std::filesystem::path& project_root, const std::vector<std::filesystem::path>& unused,
                 std::ostream& out) {
  for (const std::filesystem::path& path : unused) {
    const std::string how = tracked_by_git(project_root, path)
                                // -f: plain git rm refuses a file that is only staged, or changed
                                // since its commit; the file is unused either way.
                                ? "remove it with git -C " + shell_word(path_text(project_root)) + " rm -f -- " +
                                      shell_word(path_text(path.lexically_relative(project_root)))
                                : "git does not track it; delete it with rm -- " + shell_word(path_text(path));
    out << "unused: " << path_text(path) << " is read by no scenario; " << how << " (it is left as it is)\n";
  }
}

// Set-up notes, and which cases ignore KIV_BINARY; false when the cases
// cannot start.
bool ready_to_run(const std::filesystem::path& project_root, const std::vector<const Scenario*>& selected,
                  std::ostream& out, std::ostream& err) {
  bool fatal = false;
  for (const std::string& note : setup_notes(project_root, "golden_kiv_bless", &fatal)) err << note << "\n";
  if (fatal) {
    err << "golden_kiv_bless: nothing was run, and nothing written: the cases cannot start (see above)\n";
    return false;
  }
  if (env_value("KIV_BINARY").kind == EnvValue::kText) {
    std::vector<std::string> pipelines;
    for (const Scenario* s : selected) {
      if (!s->pipeline.empty()) pipelines.emplace_back(s->case_name);
    }
    if (!pipelines.empty()) {
      out << "note: KIV_BINARY is set, but these cases run the default binary through their pipelines, and their "
             "golden files record that binary ("
          << path_text(default_tool_binary(project_root)) << "), not KIV_BINARY: " << joined(pipelines) << "\n";
    }
  }
  return true;
}

enum class Answer { kAccept, kSkip, kQuit };

// Asks whether to accept the values of `case_name`, case `number` of the
// `total` that differ, reading one line per answer. The end of input is
// quit, and so is an unknown answer given kMaxAsks times: a script that
// answers wrongly never loops.
constexpr int kMaxAsks = 3;
Answer ask(std::string_view case_name, size_t number, size_t total, Answers& answers, std::ostream& out) {
  for (int asked = 0; asked < kMaxAsks; ++asked) {
    out << "accept the tool's values for " << case_name << " (case " << number << " of " << total
        << ")? [a]ccept, [s]kip, [q]uit: " << std::flush;
    std::string line;
    const Answers::Got got = answers.next_line(line);
    // Nothing is written: the answers so far are, and the rest stays.
    if (got == Answers::Got::kStopped) throw Stopped{};
    if (got == Answers::Got::kEnd) {
      out << "\nend of input: quit\n";
      return Answer::kQuit;
    }
    const std::string_view answer = trim_white_space(line);
    if (answer == "a" || answer == "accept") return Answer::kAccept;
    if (answer == "s" || answer == "skip") return Answer::kSkip;
    if (answer == "q" || answer == "quit") return Answer::kQuit;
    out << "'" << escaped(answer, Escaping::kKeepLayout) << "' is no answer; type a, s or q\n";
  }
  out << "no answer after " << kMaxAsks << " tries: quit\n";
  return Answer::kQuit;
}

// Goes through the cases whose golden values are not current, in order:
// shows each as a plain run shows it, asks, and writes an accepted case at
// once. Returns 0 when every such case was accepted and written, else 1.
int review(const std::filesystem::path& project_root, const std::vector<GoldenValue>& values, Answers& answers,
           std::ostream& out, std::ostream& err) {
  // The cases that differ, each with its values that do, in order.
  std::vector<std::pair<std::string, std::vector<const GoldenValue*>>> cases;
  for (const GoldenValue& v : values) {
    if (v.current) continue;
    if (cases.empty() || cases.back().first != v.case_name) cases.push_back({v.case_name, {}});
    cases.back().second.push_back(&v);
  }
  std::vector<std::string> accepted, left;
  bool quit = false, all_written = true;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [case_name, stale] = cases[i];
    if (!quit) {
      for (const GoldenValue* v : stale) show_value(*v, out);
      const Answer answer = ask(case_name, i + 1, cases.size(), answers, out);
      quit = answer == Answer::kQuit;
      if (answer == Answer::kAccept) {
        for (const GoldenValue* v : stale) all_written = write_value(*v, out, err) && all_written;
        accepted.push_back(case_name);
        continue;
      }
    }
    left.push_back(case_name);
  }
  out << "accepted: " << joined(accepted) << "\nleft as they are: " << joined(left) << "\n";
  if (!accepted.empty()) out << review_advice(project_root);
  return left.empty() && all_written ? 0 : 1;
}

// Writes every value that is not current; 0 when all were written.
int write_all(const std::filesystem::path& project_root, const std::vector<GoldenValue>& values, std::ostream& out,
              std::ostream& err) {
  bool all_written = true;
  for (const GoldenValue& v : values) {
    if (!v.current) all_written = write_value(v, out, err) && all_written;
  }
  if (all_written) out << review_advice(project_root);
  return all_written ? 0 : 1;
}

// --unused: the golden directory alone, no case run (CI runs this).
int check_unused(const std::filesystem::path& project_root, const std::vector<Scenario>& scenarios, std::ostream& out) {
  const std::vector<std::filesystem::path> unused = unused_files(project_root, scenarios);
  show_unused(project_root, unused, out);
  if (unused.empty()) out << "every file in " << path_text(golden_dir(project_root)) << " is read by a scenario\n";
  return unused.empty() ? 0 : 1;
}

}  // namespace

int bless(const std::filesystem::path& project_root, const std::vector<Scenario>& scenarios,
          const std::vector<std::string_view>& args, Answers& answers, std::ostream& out, std::ostream& err,
          Supervisor& supervisor) {
  Options options;
  if (const std::optional<int> done = parse_args(scenarios, args, out, err, options)) return *done;
  if (options.action == Options::kUnused) return check_unused(project_root, scenarios, out);
  if (!ready_to_run(project_root, options.selected, out, err)) return 1;

  const Findings findings = run_cases(project_root, options.selected, out, supervisor);
  const auto stale = static_cast<size_t>(
      std::count_if(findings.values.begin(), findings.values.end(), [](const GoldenValue& v) { return !v.current; }));
  // The review shows each case as it asks about it.
  if (options.action != Options::kReview) {
    for (const GoldenValue& v : findings.values) {
      if (!v.current) show_value(v, out);
    }
  }
  // A file no case reads fails the run until it is removed: after a row is
  // removed or renamed, its old files would otherwise linger unseen.
  const std::vector<std::filesystem::path> unused = unused_files(project_root, scenarios);
  show_unused(project_root, unused, out);

  if (findings.failed > 0) {
    out << findings.failed << (findings.failed == 1 ? " scenario fails" : " scenarios fail")
        << " a check that no golden file holds; nothing was written: a broken tool is never blessed\n"
           "to change a fixed check on purpose, change its row in tests/golden_kiv/catalogue.cc and the same row in "
           "tests/golden_kiv_tests/fixed_rows.cc, rebuild, and run this again (README: \"Adding a scenario, or "
           "changing a fixed check\")\n";
    return 1;
  }
  const int unused_status = unused.empty() ? 0 : 1;
  if (stale == 0) {
    out << "the golden files of "
        << (options.selected.size() == scenarios.size() ? "all " + std::to_string(scenarios.size()) + " cases"
                                                        : "the cases named")
        << " are current" << (unused.empty() ? "" : ", but unused files remain") << "\n";
    return unused_status;
  }
  switch (options.action) {
    case Options::kWrite:
      return std::max(write_all(project_root, findings.values, out, err), unused_status);
    case Options::kReview:
      return std::max(review(project_root, findings.values, answers, out, err), unused_status);
    case Options::kShow:
    case Options::kUnused:
      break;
  }
  out << stale << (stale == 1 ? " golden file differs or is missing" : " golden files differ or are missing")
      << "; to write the tool's values: " << shell_word(KIV_BLESS_PROGRAM)
      << " --write; to go through them case by case: " << shell_word(KIV_BLESS_PROGRAM) << " --review\n";
  return 1;
}

Answers::Got StandardInputAnswers::next_line(std::string& line) {
  for (;;) {
    if (const size_t end = pending_.find('\n'); end != std::string::npos) {
      line = pending_.substr(0, std::min(end, kMaxAnswerBytes));
      pending_.erase(0, end + 1);
      return Got::kLine;
    }
    if (ended_) {
      if (pending_.empty()) return Got::kEnd;
      line = std::exchange(pending_, {}).substr(0, kMaxAnswerBytes);
      return Got::kLine;
    }
    char buffer[4096];
    size_t got = 0;
    const std::error_code ec = proc::read_input(buffer, sizeof buffer, got);
    if (ec == std::errc::interrupted) {
      // Ctrl-Z is carried out there, and the prompt waits on.
      if (supervisor_.stopping()) return Got::kStopped;
      continue;
    }
    if (ec || got == 0) {
      ended_ = true;
      continue;
    }
    // Kept within the bound and a read: past it, a line's rest is dropped
    // as it comes, up to its line break.
    if (pending_.size() < kMaxAnswerBytes) {
      pending_.append(buffer, got);
    } else if (const char* end = static_cast<const char*>(std::memchr(buffer, '\n', got))) {
      pending_.append(end, static_cast<size_t>(buffer + got - end));
    }
  }
}

}  // namespace golden
