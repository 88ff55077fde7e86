#include "bless.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "failure.h"
#include "fixture.h"
#include "golden.h"
#include "os.h"
#include "report.h"
#include "scenario.h"
#include "text.h"

namespace golden {
namespace {

constexpr char kUsage[] =
    "Usage: golden_kiv_bless [--write] [CASE...]\n"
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
    "run until it is removed with git rm; it is never written or deleted.\n"
    "\n"
    "The scenarios' fixed checks (the tokens on standard error, the state file)\n"
    "must hold first: when one fails, it is reported as golden_kiv reports it\n"
    "and nothing is written, with or without --write. A tool killed by a signal\n"
    "has no exit code to record and counts as failing.\n"
    "\n"
    "Without --write nothing is written. With it each file that differs or is\n"
    "missing is written (the exit code as decimal text and a line break, the\n"
    "standard output byte for byte) beside its place and renamed into it, and\n"
    "named; no other file is touched. Review the result with git status and git\n"
    "diff before committing.\n"
    "\n"
    "With KIV_BINARY set, the two delivery cases still run the default binary\n"
    "through their pipelines, and their golden files record that binary.\n"
    "\n"
    "Exit status: 0 the golden files of the cases are current (or were\n"
    "written); 1 a golden file differs or is missing (without --write), a file\n"
    "is unused, a scenario failed a fixed check, the tool cannot start or a\n"
    "file could not be written; 2 usage error. Its own errors and notes go to\n"
    "standard error.\n";

std::string case_names(const std::vector<Scenario>& scenarios) {
  std::string names;
  for (const Scenario& s : scenarios) names += (names.empty() ? "" : ", ") + std::string(s.case_name);
  return names;
}

int usage_error(std::ostream& err, const std::string& what) {
  err << "golden_kiv_bless: " << escaped(what, Escaping::kKeepLayout) << "\nsee golden_kiv_bless --help\n";
  return 2;
}

// How a golden value differs, for a person.
std::string difference(const GoldenValue& v, bool is_stdout) {
  if (!v.golden) {
    const std::string shown = is_stdout
                                  ? "\n" + show_stream("the tool's", StreamBytes::whole(v.actual), Lines::ends(20))
                                  : " " + escaped(v.actual, Escaping::kEverything);
    return "  the tool gives:" + shown + (shown.back() == '\n' ? "" : "\n");
  }
  if (!is_stdout) {
    const std::optional<int32_t> code = read_exit_code(*v.golden);
    std::string actual = v.actual;
    actual.pop_back();  // the line break written after the code
    return values_mismatch(actual, code ? std::to_string(*code) : "(" + exit_code_error(*v.golden) + ")");
  }
  return bytes_mismatch(v.actual, *v.golden) + "  as a diff (- golden, + the tool's):\n" +
         unified_diff(*v.golden, v.actual);
}

// Writes `bytes` beside `path` and renames it into place, so the golden file
// is either the old one or the new one, never half of either.
std::error_code replace_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path part = path;
  part += ".bless-part";
  std::error_code ec = write_file(part, bytes);
  if (!ec) std::filesystem::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  }
  return ec;
}

// Files in the golden directory that no catalogue row reads.
std::vector<std::filesystem::path> unused_files(const std::filesystem::path& project_root,
                                                const std::vector<Scenario>& scenarios) {
  std::set<std::string> read;
  for (const Scenario& s : scenarios) {
    read.insert(std::string(s.case_name) + std::string(kExitCodeSuffix));
    for (const Check& c : s.checks) {
      if (!golden_file_suffix(c.kind).empty())
        read.insert(std::string(s.case_name) + std::string(golden_file_suffix(c.kind)));
    }
  }
  std::vector<std::filesystem::path> unused;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(golden_dir(project_root), ec), end; !ec && it != end; it.increment(ec)) {
    if (!read.contains(path_text(it->path().filename()))) unused.push_back(it->path());
  }
  std::sort(unused.begin(), unused.end());
  return unused;
}

}  // namespace

int bless(const std::filesystem::path& project_root, const std::vector<Scenario>& scenarios,
          const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err, Supervisor& supervisor) {
  bool write = false;
  std::vector<const Scenario*> selected;
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    }
    if (arg == "--write") {
      if (write) return usage_error(err, "--write is given twice");
      write = true;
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
    if (std::find(selected.begin(), selected.end(), &*found) == selected.end()) selected.push_back(&*found);
  }
  if (selected.empty()) {
    for (const Scenario& s : scenarios) selected.push_back(&s);
  }

  bool fatal = false;
  for (const std::string& note : setup_notes(project_root, "golden_kiv_bless", &fatal)) err << note << "\n";
  if (fatal) {
    err << "golden_kiv_bless: nothing was run, and nothing written: the cases cannot start (see above)\n";
    return 1;
  }
  if (env_value("KIV_BINARY").kind == EnvValue::kText) {
    std::string pipelines;
    for (const Scenario* s : selected) {
      if (!s->pipeline.empty()) pipelines += (pipelines.empty() ? "" : ", ") + std::string(s->case_name);
    }
    if (!pipelines.empty()) {
      out << "note: KIV_BINARY is set, but these cases run the default binary through their pipelines, and their "
             "golden files record that binary ("
          << path_text(default_tool_binary(project_root)) << "), not KIV_BINARY: " << pipelines << "\n";
    }
  }

  int failed = 0;
  std::vector<GoldenValue> values;
  for (const Scenario* scenario : selected) {
    ScenarioRun run(*scenario, project_root, supervisor, ScenarioRun::Mode::kRecord);
    try {
      run_scenario(run);
    } catch (const Failure& failure) {
      ++failed;
      out << "[  FAILED  ] " << scenario->test_name << "\n" << failure_report(run.record(), failure) << "\n";
    }
    values.insert(values.end(), run.recorded().begin(), run.recorded().end());
  }

  // Every value that would change is shown with the run that gave it: an
  // exit code never changes without the streams beside it.
  size_t stale = 0;
  for (const GoldenValue& v : values) {
    if (v.current) continue;
    ++stale;
    const bool is_stdout = v.path.extension() == ".stdout";
    out << v.case_name << ": " << path_text(v.path) << (v.golden ? " differs\n" : " is missing (" + v.problem + ")\n")
        << difference(v, is_stdout) << "  what the tool did: " << v.run_view;
  }
  // A file no case reads fails the run until it is removed: after a row is
  // removed or renamed, its old files would otherwise linger unseen.
  const std::vector<std::filesystem::path> unused = unused_files(project_root, scenarios);
  for (const std::filesystem::path& path : unused) {
    out << "unused: " << path_text(path) << " is read by no scenario; remove it with git rm (it is left as it is)\n";
  }

  if (failed > 0) {
    out << failed << (failed == 1 ? " scenario fails" : " scenarios fail")
        << " a check that no golden file holds; nothing was written: a broken tool is never blessed\n";
    return 1;
  }
  const std::string cases =
      selected.size() == scenarios.size() ? "all " + std::to_string(scenarios.size()) + " cases" : "the cases named";
  if (stale == 0) {
    out << "the golden files of " << cases << " are current" << (unused.empty() ? "" : ", but unused files remain")
        << "\n";
    return unused.empty() ? 0 : 1;
  }
  if (!write) {
    out << stale << (stale == 1 ? " golden file differs or is missing" : " golden files differ or are missing")
        << "; rerun with --write to write the tool's values, then review them with git status and git diff\n";
    return 1;
  }
  int status = unused.empty() ? 0 : 1;
  for (const GoldenValue& v : values) {
    if (v.current) continue;
    if (std::error_code ec = replace_file(v.path, v.actual)) {
      err << "golden_kiv_bless: failed to write " << path_text(v.path) << ": " << ec.message() << "\n";
      status = 1;
    } else {
      out << (v.golden ? "wrote " : "created ") << path_text(v.path) << "\n";
    }
  }
  if (status == 0)
    out << "review the change with git status and git diff "
        << "tests/golden/kiv before committing\n";
  return status;
}

}  // namespace golden
