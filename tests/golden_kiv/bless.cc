#include "bless.h"

#include <optional>
#include <string>

#include "failure.h"
#include "golden.h"
#include "platform.h"
#include "report.h"
#include "scenario.h"

namespace golden {
namespace {

constexpr char kUsage[] =
    "Usage: golden_kiv_bless [--write]\n"
    "\n"
    "Runs the nine golden scenarios against kiv (KIV_BINARY, or target/debug/kiv\n"
    "under the project root) the way golden_kiv does, and compares each main run\n"
    "with its golden files in tests/golden/kiv: the exit code with\n"
    "<case>.exitcode and, where a scenario checks it, the standard output with\n"
    "<case>.stdout. Every difference is shown: the case, the file, the golden\n"
    "value and the tool's.\n"
    "\n"
    "The scenarios' fixed checks (the tokens on standard error, the state file)\n"
    "must hold first: when one fails, it is reported as golden_kiv reports it\n"
    "and nothing is written, with or without --write. A tool killed by a signal\n"
    "has no exit code to record and counts as failing.\n"
    "\n"
    "Without options nothing is written. With --write each file that differs is\n"
    "rewritten: the exit code as decimal text and a line break, the standard\n"
    "output byte for byte; each is written beside its place and renamed into\n"
    "it, and no other file is touched. Review the result with git diff before\n"
    "committing it.\n"
    "\n"
    "Exit status: 0 all golden files are current (or were written), 1 a golden\n"
    "file differs (without --write), a scenario failed a fixed check or a file\n"
    "could not be written, 2 usage error.\n";

// A golden file that does not hold what the tool does now.
struct Stale {
  std::string case_name;
  std::filesystem::path path;
  std::string bytes;  // what the file should hold
  std::string shown;  // the difference, for a person
};

// The golden file's bytes, or the reason it cannot be read.
std::optional<std::string> golden_bytes(const std::filesystem::path& path, std::string& problem) {
  std::string bytes;
  if (std::error_code ec = read_file(path, bytes)) {
    problem = ec.message();
    return std::nullopt;
  }
  return bytes;
}

void compare_exit_code(const ScenarioRun& run, std::vector<Stale>& stale) {
  const std::string case_name(run.scenario().case_name);
  const std::filesystem::path path = golden_dir(run.project_root()) / (case_name + ".exitcode");
  const std::string actual = std::to_string(run.output().status);
  std::string golden;
  try {
    const int32_t expected = golden_exit_code(run.project_root(), case_name);
    if (expected == run.output().status) return;
    golden = std::to_string(expected);
  } catch (const Failure& failure) {
    golden = "(" + failure.message() + ")";
  }
  stale.push_back({case_name, path, actual + "\n", values_mismatch(actual, golden)});
}

void compare_stdout(const ScenarioRun& run, std::vector<Stale>& stale) {
  const std::string case_name(run.scenario().case_name);
  const std::filesystem::path path = golden_dir(run.project_root()) / (case_name + ".stdout");
  std::string problem;
  std::optional<std::string> golden = golden_bytes(path, problem);
  if (golden && *golden == run.output().stdout_) return;
  std::string shown = golden ? bytes_mismatch(run.output().stdout_, *golden)
                             : stream_excerpt("actual", run.output().stdout_) + "  golden: (" + problem + ")\n";
  stale.push_back({case_name, path, run.output().stdout_, std::move(shown)});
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

}  // namespace

int bless(const std::filesystem::path& project_root, const std::vector<std::string_view>& args, std::ostream& out) {
  bool write = false;
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    }
    if (arg != "--write" || write) {
      out << "golden_kiv_bless: unexpected argument '" << arg << "'\n\n" << kUsage;
      return 2;
    }
    write = true;
  }

  int failed = 0;
  std::vector<Stale> stale;
  for (const Scenario& scenario : catalogue()) {
    ScenarioRun run(scenario, project_root);
    try {
      run.start();
      if (run.output().signal) {
        throw Failure("the main run of " + std::string(scenario.case_name) + " ended without an exit code to record");
      }
      for (const Check& c : scenario.checks) {
        if (c.kind != Check::kStdoutEqualsGolden) run.check(c);
      }
      run.finish();
    } catch (const Failure& failure) {
      ++failed;
      out << "[  FAILED  ] " << scenario.test_name << "\n" << run.report(failure) << "\n";
      continue;
    }
    compare_exit_code(run, stale);
    for (const Check& c : scenario.checks) {
      if (c.kind == Check::kStdoutEqualsGolden) compare_stdout(run, stale);
    }
  }

  for (const Stale& s : stale) out << s.case_name << ": " << path_text(s.path) << " differs\n" << s.shown;
  if (failed > 0) {
    out << failed << (failed == 1 ? " scenario fails" : " scenarios fail")
        << " a check that no golden file holds; nothing was written: a broken tool is never blessed\n";
    return 1;
  }
  if (stale.empty()) {
    out << "all golden files are current\n";
    return 0;
  }
  if (!write) {
    out << stale.size() << (stale.size() == 1 ? " golden file differs" : " golden files differ")
        << "; rerun with --write to write the tool's values, then review them with git diff\n";
    return 1;
  }
  int status = 0;
  for (const Stale& s : stale) {
    if (std::error_code ec = replace_file(s.path, s.bytes)) {
      out << "failed to write " << path_text(s.path) << ": " << ec.message() << "\n";
      status = 1;
    } else {
      out << "wrote " << path_text(s.path) << "\n";
    }
  }
  return status;
}

}  // namespace golden
