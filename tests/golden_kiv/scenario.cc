/*
 * Drives one catalogue scenario: makes a fresh home, runs the commands in it, and holds what the
 * main run left against golden files and fixed checks. Each command goes through ScenarioRun::run,
 * which appends an entry to record_.runs and fills it in as the child proceeds; main_ then picks
 * out the entry that output() and the checks read. start() therefore has to come before any check,
 * and finish() after the last one. Failures and stops leave by exception. In record mode, golden
 * comparisons are collected in recorded_ instead of throwing, and take_recorded() hands them over
 * at the end.
 */
#include "scenario.h"

#include <algorithm>
#include <string>

#include "golden.h"
#include "os.h"
#include "report.h"
#include "stdout_mask.h"
#include "text.h"

namespace golden {

ToolCommand ScenarioRun::direct_command(const std::vector<std::string_view>& args) const {
  ToolCommand tool = tool_command(home_->path(), record_.project_root);
  for (std::string_view a : args) tool.command.arg(std::string(a));
  return tool;
}

// The entry is appended before anything can go wrong, so a throw still leaves the run in record()
// for a report. With `checked` false, a failed start or capture is only noted in the entry;
// Stopped is thrown either way.
void ScenarioRun::run(std::string label, ToolCommand tool, std::string_view start_failure, bool show_stdout,
                      bool checked) {
  Run& run = record_.runs.emplace_back();
  run.label = std::move(label);
  run.tool = std::move(tool);
  run.show_stdout = show_stdout;
  proc::Child child;
  // Declared after `child`, whose address it is given, so that it is destroyed first on every way
  // out, exceptions included.
  Flight flight(supervisor_, {std::string(scenario_.test_name), run.label,
                              shell_line({run.tool.command.program, run.tool.command.args, {}}), &child});
  if (std::error_code ec = flight.start(run.tool.command)) {
    // An interrupted start counts as a stop only when the supervisor says one is under way;
    // otherwise it is reported like any other start error.
    if (ec == std::errc::interrupted && supervisor_.stopping()) throw Stopped{};
    run.start_error = proc::start_error_text(run.tool.command.program, ec);
    run.start_code = ec;
    if (checked) throw Failure(std::string(start_failure) + ": " + escaped(run.start_error, Escaping::kKeepLayout));
    return;
  }
  run.pid = child.pid();
  // Each round waits until the next notice is due, counted from the child's start and not from
  // now: if next_notice gives 10 s after 3 s have elapsed, the wait lasts about 7 s more. Running
  // into that deadline is the only result that falls through to the notice.
  for (;;) {
    const auto elapsed = proc::Clock::now() - child.started_at();
    const proc::Child::State state = child.wait_until(child.started_at() + supervisor_.next_notice(elapsed));
    if (state == proc::Child::State::kEnded) break;
    if (state == proc::Child::State::kStopped) {
      // Ctrl-Z is carried out there; a stop unwinds from here, and the
      // child and the home go with the stack.
      if (supervisor_.stopping()) throw Stopped{};
      continue;
    }
    supervisor_.notice_long_run(flight.run(), proc::Clock::now() - child.started_at());
  }
  // What the tool left running, wherever it moved, has been ended with it.
  if (const size_t left = child.leftovers(); left > 0) supervisor_.notice_leftovers(flight.run(), left);
  // Kept once, where the report finds it: an output may be large.
  run.output.emplace(std::move(child.output()));
  // Decided here, once: bash says 128 + n for a last command killed by
  // signal n (the signals a system has are 1 to 64).
  if (const proc::ExitStatus& status = run.output->status;
      run.tool.shell_status && !status.signal() && status.code() > 128 && status.code() <= 128 + 64) {
    // Exit code 139 becomes signal 11, while 128 and 193 stay plain exit codes. The flag is false
    // because an exit code does not tell whether core was dumped.
    run.last_command_killed = proc::Signal{status.code() - 128, false};
  }
  // Checked only after the output is stored, so a failed capture still leaves whatever was read in
  // the entry.
  run.capture_error = child.error();
  if (run.capture_error && checked) {
    throw Failure(std::string(start_failure) + ": it started as pid " + std::to_string(run.pid) +
                  ", then capturing its output or waiting for it failed: " + run.capture_error.message());
  }
}

void ScenarioRun::start() {
  // A stop that came between two scenarios, while nothing heard it.
  if (supervisor_.stopping()) throw Stopped{};
  home_.emplace(isolated_home(record_.project_root, supervisor_));
  record_.home = home_->path();
  // Only a failure to start or capture this step ends the scenario here. Its exit code is not
  // looked at; failed_step_before() finds a bad one later.
  if (scenario_.before) {
    run("the step before", direct_command(scenario_.before->args), scenario_.before->start_failure, false, true);
  }
  ToolCommand main = scenario_.pipeline.empty()
                         ? direct_command(scenario_.args)
                         : pipeline_command(home_->path(), record_.project_root, scenario_.pipeline);
  run("the main run", std::move(main), scenario_.start_failure, true, true);
  // The main run was appended last, so this is 1 after a step before and 0 without one. Since that
  // run was `checked`, getting here also means its output is set, which output() relies on.
  main_ = record_.runs.size() - 1;
}

// Null unless a later run followed the step: with a single entry, the main run never began. The
// result points into `runs`, so do not hold it across a change to that list.
const Run* RunRecord::failed_step_before() const {
  if (!has_step_before || runs.size() < 2) return nullptr;
  const Run& step = runs.front();
  if (!step.output || (step.output->status == 0 && !step.capture_error)) return nullptr;
  return &step;
}

std::string ScenarioRun::home_text() const { return command_text(home_->path()); }

// A missing or stale file is a result here, not a failure: `readable`, `problem` and `current`
// carry it to the caller.
void ScenarioRun::record(GoldenKind kind, bool masked) {
  GoldenValue v{.case_name = std::string(scenario_.case_name),
                .file = golden_file(record_.project_root, scenario_.case_name, kind)};
  std::string bytes;
  const std::error_code ec = read_file(v.file.path, bytes);
  v.readable = !ec;
  v.problem = ec ? ec.message() : "";
  v.mismatch = {Mismatch::Kind::kStdout, v.file, v.case_name, {}, {}, {}};
  const proc::RunOutput& out = output();
  // The one place the kinds of golden file differ: what the tool's value
  // is, and whether the file holds it.
  switch (kind) {
    case GoldenKind::kExitCode: {
      const int32_t code = out.status.code();
      const ExitCodeText golden = parse_exit_code(bytes);
      // An exit code that could not be parsed is an empty optional, which equals no number, so
      // such a file is never current.
      v.current = v.readable && golden.code == code;
      v.tool_text = exit_code_file_text(code);
      v.mismatch = {Mismatch::Kind::kExitCode,
                    v.file,
                    v.case_name,
                    std::to_string(code),
                    golden.code ? std::to_string(*golden.code) : "(" + golden.error + ")",
                    {}};
      break;
    }
    case GoldenKind::kStdout:
      // The tool's bytes stay in the run until take_recorded(): later checks
      // and a failure's report still read them there.
      v.current = v.readable && (masked ? match_stdout(bytes, out.stdout_, home_text()).matched : bytes == out.stdout_);
      // Has to come before `bytes` is moved into the mismatch below.
      if (!v.current && masked) v.tool_text = rewrite_golden(v.readable ? bytes : "", out.stdout_, home_text());
      takes_stdout_.push_back(!v.current && !masked);
      if (!v.current) v.mismatch.expected = std::move(bytes);
      break;
  }
  // Keeps takes_stdout_ in step with recorded_, one flag per value, because take_recorded() uses
  // the same index for both.
  if (kind == GoldenKind::kExitCode) takes_stdout_.push_back(false);
  if (!v.current) v.run_view = run_text(record_.runs[main_]);
  recorded_.push_back(std::move(v));
}

// The first value that needs the stream takes it by move and later ones copy it from there.
// `taken` stays valid because recorded_ does not grow during the loop. No check may follow, since
// the main run's stdout_ is gone.
std::vector<GoldenValue> ScenarioRun::take_recorded() {
  const std::string* taken = nullptr;
  for (size_t i = 0; i < recorded_.size(); ++i) {
    if (!takes_stdout_[i]) continue;
    GoldenValue& v = recorded_[i];
    if (taken != nullptr) {
      v.tool_text = *taken;  // a second check of the same stream
    } else {
      v.tool_text = std::move(record_.runs[main_].output->stdout_);
      taken = &v.tool_text;
    }
  }
  return std::move(recorded_);
}

Failure ScenarioRun::overflow_failure(std::string_view what, std::string_view stream, const proc::Overflow& overflow,
                                      std::string details) const {
  // `stream` is both wording and selector: exactly "standard output" picks stdout_, and any other
  // text counts stderr_. With 1000 bytes kept and 24 dropped, the message speaks of 1024 written.
  const uint64_t kept = stream == "standard output" ? output().stdout_.size() : output().stderr_.size();
  return Failure(std::string(what) + ": the tool wrote " + std::to_string(kept + overflow.dropped) + " bytes to " +
                     std::string(stream) + ", more than the " + std::to_string(kept) +
                     " bytes golden_kiv keeps of a stream; the check needs what was dropped",
                 std::move(details));
}

std::string ScenarioRun::fixed_row_text() const {
  // Relative to the project root where it lies below it (it may not, as in
  // a build whose paths the programs see through a prefix).
  std::filesystem::path file = std::filesystem::path(catalogue_file()).lexically_relative(record_.project_root);
  // With root /src/p, /src/p/tests/c.cc is shown as tests/c.cc, but /src/q/c.cc would become
  // ../q/c.cc and is shown in full instead. The empty case is tested first because an empty path
  // has no first element to read.
  if (file.empty() || *file.begin() == "..") file = catalogue_file();
  return "  this check is fixed in the catalogue row at " + path_text(file) + ":" + std::to_string(scenario_.line) +
         " (README: \"Adding a scenario, or changing a fixed check\")\n";
}

void ScenarioRun::check_exit_code() {
  const Run& main = record_.runs[main_];
  if (mode_ == Mode::kRecord) {
    // Turned away before record(), which reads the status as a plain exit code.
    if (main.killed()) {
      throw Failure("the main run of " + std::string(scenario_.case_name) +
                    " ended without an exit code to record: " + status_value_text(main));
    }
    record(GoldenKind::kExitCode);
    return;
  }
  const int32_t expected = golden_exit_code(record_.project_root, scenario_.case_name);
  // A signal never passes, not even where a golden file holds its 128 + n.
  if (main.killed() || output().status != expected) {
    throw Failure("exit code mismatch for " + std::string(scenario_.case_name),
                  Mismatch{Mismatch::Kind::kExitCode,
                           golden_file(record_.project_root, scenario_.case_name, GoldenKind::kExitCode),
                           std::string(scenario_.case_name),
                           status_value_text(main),
                           std::to_string(expected),
                           {}});
  }
}

void ScenarioRun::check(const Check& c) {
  const proc::RunOutput& out = output();
  switch (c.kind) {
    case Check::kStdoutEqualsGolden:
    case Check::kStdoutMatchesGolden: {
      const bool masked = c.kind == Check::kStdoutMatchesGolden;
      const std::string what =
          "stdout of " + std::string(scenario_.case_name) + " cannot be held against golden_stdout";
      if (mode_ == Mode::kRecord) {
        // An unmasked value is recorded whole as the file's new text, so a cut stream cannot be
        // recorded either.
        if (out.stdout_overflow.dropped > 0) throw overflow_failure(what, "standard output", out.stdout_overflow);
        record(GoldenKind::kStdout, masked);
        return;
      }
      std::string expected = golden_stdout(record_.project_root, scenario_.case_name);
      const GoldenFile file = golden_file(record_.project_root, scenario_.case_name, GoldenKind::kStdout);
      if (masked) {
        // Masks match what was kept; what was dropped cannot be matched.
        if (out.stdout_overflow.dropped > 0) throw overflow_failure(what, "standard output", out.stdout_overflow);
        const StdoutMatch match = match_stdout(expected, out.stdout_, home_text());
        if (match.matched) return;
        throw Failure(
            "assertion failed: stdout matches golden_stdout(\"" + std::string(scenario_.case_name) +
                "\") with its masks",
            Mismatch{
                Mismatch::Kind::kStdoutMasked, file, std::string(scenario_.case_name), {}, std::move(expected), match});
      }
      // Without masks, a cut stream can often still be judged by its length. With 1000 bytes kept
      // and 24 dropped, a golden file of 900 bytes surely differs and is reported as a mismatch
      // below; one of 1024 bytes might be equal, so the check stays undecided.
      if (out.stdout_overflow.dropped > 0 && expected.size() == out.stdout_.size() + out.stdout_overflow.dropped) {
        throw overflow_failure(what, "standard output", out.stdout_overflow);
      }
      if (out.stdout_overflow.dropped > 0 || out.stdout_ != expected) {
        throw Failure(
            "assertion `left == right` failed: stdout differs from golden_stdout(\"" +
                std::string(scenario_.case_name) + "\")",
            Mismatch{Mismatch::Kind::kStdout, file, std::string(scenario_.case_name), {}, std::move(expected), {}});
      }
      return;
    }
    case Check::kStderrContains: {
      if (lossy_text_contains(out.stderr_, c.text)) return;
      const std::string details =
          "  expected on stderr: '" + escaped(c.text, Escaping::kKeepLayout) + "'\n" + fixed_row_text();
      const proc::Overflow& overflow = out.stderr_overflow;
      // Nothing was dropped, so the text is certainly absent. Otherwise the stream's tail is
      // searched too, and if that fails the text may still lie in the dropped part, which is why
      // the overflow is reported instead.
      if (overflow.dropped == 0)
        throw Failure(std::string(c.message) + ", got: " + quoted_stream(out.stderr_), details);
      if (lossy_text_contains(overflow.last, c.text)) return;
      throw overflow_failure(std::string(c.message) + ", got: " + quoted_stream(out.stderr_) + "\n(and no '" +
                                 escaped(c.text, Escaping::kKeepLayout) + "' in its last " +
                                 std::to_string(overflow.last.size()) + " bytes either)",
                             "standard error", overflow, details);
    }
    case Check::kFileExists: {
      // Any kind of entry counts, a dangling link too: nothing is followed.
      std::error_code ec;
      // The text must be a relative path: joining an absolute one would replace the home
      // altogether.
      const std::filesystem::path path = home_->path() / c.text;
      const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
      // Both excepted errors mean the entry is absent. If .yeb/kivery/testid were a plain file,
      // looking for .yeb/kivery/testid/ready would give not_a_directory, and the check fails below
      // as a missing file.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        // The program could not look; that is no verdict on the tool.
        throw Failure("golden_kiv could not look for " + escaped(c.text, Escaping::kKeepLayout) +
                      " in the home: " + ec.message() + " (a directory on the way may have lost its permission bits)");
      }
      if (!exists) {
        const std::filesystem::path relative(c.text);
        // The listing is limited to the first component of the wanted path, such as .yeb for
        // .yeb/kivery/testid/ready.
        throw Failure("assertion failed: std::filesystem::exists(std::filesystem::symlink_status(home.path() / \"" +
                          std::string(c.text) + "\"))",
                      tree_listing(home_->path(), *relative.begin()) + fixed_row_text());
      }
      return;
    }
  }
}

void ScenarioRun::finish() {
  if (!scenario_.after) return;
  // Unchecked, so the empty failure text is never used. The entry lands behind the main run's, so
  // dropping it afterwards leaves main_ valid.
  run("the step after", direct_command(scenario_.after->args), "", false, false);
  // Its outcome is ignored, and no report shows it.
  record_.runs.pop_back();
}

// A throw skips everything after it: a wrong exit code hides any stdout difference, and after a
// failed check the step after does not run.
void run_scenario(ScenarioRun& run) {
  run.start();
  run.check_exit_code();
  for (const Check& c : run.scenario().checks) run.check(c);
  run.finish();
}

}  // namespace golden
