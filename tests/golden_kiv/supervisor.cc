#include "supervisor.h"

#include <algorithm>

#include "os.h"

namespace golden {

Supervisor::Supervisor(Duration first_notice, OutputSink* sink, size_t capture_limit, std::string program)
    : first_notice_(first_notice),
      sink_(sink != nullptr ? sink : &standard_streams_),
      capture_limit_(capture_limit),
      program_(std::move(program)) {}

std::optional<proc::Clock::time_point> Supervisor::write_deadline() {
  std::lock_guard lock(mutex_);
  if (!stop_) return std::nullopt;
  return stop_->deadline;
}

void Supervisor::write(Output output, std::string_view bytes) {
  // Held by one writer at a time: no longer than the stop's deadline once
  // a stop has begun, since that writer's wait hears it (see write_mutex_).
  std::lock_guard writer(write_mutex_);
  if (!bytes.empty()) line_ended_[output == Output::kStdout ? 0 : 1] = bytes.back() == '\n';
  while (!bytes.empty()) {
    const std::optional<proc::Clock::time_point> deadline = write_deadline();
    size_t written = 0;
    // Once a stop is under way the waits would hear it at once: the
    // deadline bounds the write instead.
    const std::error_code ec =
        sink_->write(output, bytes, deadline.value_or(proc::Clock::time_point::max()), !deadline, written);
    bytes.remove_prefix(std::min(written, bytes.size()));
    if (!ec) return;
    if (ec == std::errc::interrupted) {
      // Ctrl-Z is carried out here; a stop begins, and the rest of this
      // write gets the stop's time.
      (void)stopping();
      continue;
    }
    // Whoever reads the program's output has gone (a pager that was quit,
    // `| head -1`): nothing more can be said, so the program stops.
    if (ec == std::errc::broken_pipe && output == Output::kStdout) lost_reader();
    // Timed out, or the reader gone: dropped.
    return;
  }
}

bool Supervisor::stopping() {
  while (const std::optional<proc::Event> event = proc::next_event()) {
    if (event->kind == proc::Event::Kind::kSuspend) {
      suspend();
    } else {
      begin_stop(event->stop);
    }
  }
  std::lock_guard lock(mutex_);
  return stop_.has_value();
}

void Supervisor::lost_reader() { begin_stop(proc::Stop::lost_reader()); }

void Supervisor::begin_stop(const proc::Stop& stop) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    // Under a second in all: the homes get 0.4 s to be removed (what is
    // left then stays, with its marker, for the next run), and the stop's
    // lines, with whatever else is written from now on, the rest of 0.9 s.
    // A reader that does not read, or a home the tool filled, must not hold
    // the stop.
    const auto now = proc::Clock::now();
    const std::string cause = stop_cause_text(stop);
    std::string lines;
    for (const RunInFlight* run : runs_) {
      lines += program_ + ": interrupted by " + cause + ": " + run->scenario + ", " + run->label + " (pid " +
               std::to_string(run->child->pid()) + "), after " + seconds_text(now - run->child->started_at()) + ": " +
               run->command + "\n" + streams_so_far(*run->child);
    }
    if (lines.empty()) lines = program_ + ": stopped by " + cause + " while no run was under way\n";
    stop_ = StopUnderWay{stop, now + std::chrono::milliseconds(400), now + std::chrono::milliseconds(900),
                         std::move(lines)};
    // The processes end first: nothing a stalled reader does may keep them.
    for (const RunInFlight* run : runs_) run->child->end();
  }
  // Every wait on every thread returns, and its caller unwinds.
  proc::wake_every_waiter();
}

void Supervisor::end_by_stop() {
  std::unique_lock lock(mutex_);
  if (ending_ || !stop_) {
    // Another thread ends the program; a stop not begun cannot happen here.
    for (;;) changed_.wait(lock);
  }
  ending_ = true;
  // The other threads unwind too: their runs end and their homes go, each
  // within the stop's bound for removals.
  const StopUnderWay s = *stop_;
  (void)changed_.wait_until(lock, s.removal_deadline + std::chrono::milliseconds(100),
                            [this] { return runs_.empty() && homes_.empty(); });
  std::string unremoved;
  for (const std::filesystem::path& home : homes_) {
    unremoved += program_ + ": the home " + path_text(home) +
                 " was not removed in the stop's time; it is left for the next run of golden_kiv or "
                 "golden_kiv_bless to remove\n";
  }
  lock.unlock();
  // With the reader of standard output gone, the lines go to standard
  // error instead.
  const Output output = s.stop.cause == proc::Stop::Cause::kLostReader ? Output::kStderr : Output::kStdout;
  bool line_ended = true;
  {
    std::lock_guard writer(write_mutex_);
    line_ended = line_ended_[output == Output::kStdout ? 0 : 1];
  }
  write(output, line_ended ? s.lines : "\n" + s.lines);
  if (!unremoved.empty()) write(Output::kStderr, unremoved);
  proc::end_by(s.stop);
}

void Supervisor::suspend() {
  {
    std::lock_guard lock(mutex_);
    for (const RunInFlight* run : runs_) run->child->suspend();
  }
  // The runs in flight cannot change while the program is stopped: every
  // thread of it is.
  proc::suspend_self();
  std::lock_guard lock(mutex_);
  for (const RunInFlight* run : runs_) run->child->resume();
}

std::vector<std::string> Supervisor::sweep_dead_runs() {
  return remove_homes_of_dead_runs([this](uint64_t) { return !stopping(); });
}

std::error_code Supervisor::start(const proc::Command& command, const RunInFlight& run) {
  // The start happens under the lock: a stop that comes meanwhile waits for
  // it, then ends this child with the others. A start is short (a spawn).
  std::lock_guard lock(mutex_);
  if (stop_) return std::make_error_code(std::errc::interrupted);
  proc::Command bounded = command;
  bounded.capture_limit = capture_limit_;
  if (std::error_code ec = run.child->start(bounded)) return ec;
  runs_.push_back(&run);
  return {};
}

void Supervisor::finished(const RunInFlight& run) {
  std::lock_guard lock(mutex_);
  runs_.erase(std::remove(runs_.begin(), runs_.end(), &run), runs_.end());
  changed_.notify_all();
}

void Supervisor::add_home(const std::filesystem::path& home) {
  std::lock_guard lock(mutex_);
  homes_.insert(home);
}

void Supervisor::remove_home(const std::filesystem::path& home, Lease& lease) {
  // Outside the lock: a large home takes a while to remove.
  std::filesystem::path failed;
  std::error_code ec = remove_tree(home, failed, removal_progress(home));
  // A process of the run's that outlived it could make the home again (the
  // runner ends them all first, but one may have slipped through): once
  // more, and then it is named.
  if (!ec && std::filesystem::symlink_status(home).type() != std::filesystem::file_type::not_found) {
    ec = remove_tree(home, failed, removal_progress(home));
    if (!ec && std::filesystem::symlink_status(home).type() != std::filesystem::file_type::not_found) {
      ec = std::make_error_code(std::errc::directory_not_empty);
      failed = home;
    }
  }
  std::string problem;
  if (ec) {
    // The lease still holds the marker: the note tells the next run's
    // sweep that this run ended normally.
    lease.marker().note_not_removed();
    problem = ec == RemovalError::kStopped
                  ? program_ + ": the removal of the home " + path_text(home) +
                        " was stopped; the rest is left for the next run of golden_kiv or golden_kiv_bless to remove\n"
              : failed == home && ec == std::errc::directory_not_empty
                  ? program_ + ": the home " + path_text(home) +
                        " was made again while it was removed, by a process that outlived its run; it is left for "
                        "the next run of golden_kiv or golden_kiv_bless to remove\n"
                  : program_ + ": cannot remove " + path_text(failed) + " in the home " + path_text(home) + ": " +
                        ec.message() + "; it is left for the next run of golden_kiv or golden_kiv_bless to remove\n";
  } else {
    // The marker goes after the home: a marker without its home is
    // harmless, and one kept with its home makes the next run try again.
    std::error_code ignored;
    std::filesystem::remove(home_marker(home), ignored);
  }
  {
    std::lock_guard lock(mutex_);
    homes_.erase(home);
    changed_.notify_all();
  }
  if (!problem.empty()) write(Output::kStderr, problem);
}

RemovalProgress Supervisor::removal_progress(const std::filesystem::path& home) {
  const auto started = proc::Clock::now();
  return [this, home, started, notice_at = next_notice(Duration::zero())](uint64_t removed) mutable {
    if (stopping()) {
      std::lock_guard lock(mutex_);
      return proc::Clock::now() < stop_->removal_deadline;
    }
    const Duration elapsed = proc::Clock::now() - started;
    if (elapsed >= notice_at) {
      write(Output::kStdout, program_ + ": removing the home " + path_text(home) + " is taking long: " +
                                 seconds_text(elapsed) + ", " + std::to_string(removed) + " entries removed so far\n");
      notice_at = next_notice(elapsed);
    }
    return true;
  };
}

std::streambuf::int_type SupervisedStream::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_ += traits_type::to_char_type(c);
  if (c == '\n') sync();
  return c;
}

std::streamsize SupervisedStream::Buffer::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  if (pending_.find('\n') != std::string::npos || pending_.size() >= 65536) sync();
  return n;
}

int SupervisedStream::Buffer::sync() {
  if (!pending_.empty()) supervisor_.write(output_, pending_);
  pending_.clear();
  return 0;
}

}  // namespace golden
