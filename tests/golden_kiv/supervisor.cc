#include "supervisor.h"

#include <algorithm>
#include <iostream>
#include <thread>

#include "os.h"
#include "proc/stop.h"

namespace golden {

Supervisor::Supervisor(Duration first_notice, std::ostream* out, size_t capture_limit)
    : first_notice_(first_notice), out_(out), capture_limit_(capture_limit) {}

void Supervisor::watch_from_outside() {
  std::call_once(watching_, [this] {
    std::thread([this] {
      for (;;) act_on(proc::wait_for_event());
    }).detach();
  });
}

void Supervisor::from_outside() {
  if (std::optional<proc::Event> event = proc::next_event()) {
    act_on(*event);
  } else {
    // Another thread took it, and acts on it.
    std::this_thread::yield();
  }
}

void Supervisor::act_on(proc::Event event) {
  switch (event) {
    case proc::Event::kStop:
      stop();
    case proc::Event::kSuspend:
      suspend();
      return;
    case proc::Event::kOutputLost:
      proc::output_lost();
      stop();
  }
}

std::error_code Supervisor::start(const proc::Command& command, const RunInFlight& run) {
  // The start happens under the lock: a stop that comes meanwhile waits for
  // it, then ends this child with the others. A start is short (a spawn).
  std::unique_lock lock(mutex_);
  if (stopping_) wait_for_the_end(lock);
  proc::Command bounded = command;
  bounded.capture_limit = capture_limit_;
  if (std::error_code ec = run.child->start(bounded)) return ec;
  runs_.push_back(&run);
  return {};
}

void Supervisor::finished(const RunInFlight& run) {
  std::unique_lock lock(mutex_);
  // Once a stop has begun, the child may already be ended and its home
  // gone: this thread must not go on to a verdict before the stop ends the
  // program by its signal.
  if (stopping_) wait_for_the_end(lock);
  runs_.erase(std::remove(runs_.begin(), runs_.end(), &run), runs_.end());
}

void Supervisor::add_home(const std::filesystem::path& home) {
  std::unique_lock lock(mutex_);
  if (stopping_) wait_for_the_end(lock);
  homes_.insert(home);
}

void Supervisor::remove_home(const std::filesystem::path& home) {
  {
    std::unique_lock lock(mutex_);
    if (stopping_) wait_for_the_end(lock);
    if (homes_.erase(home) == 0) return;
  }
  // Outside the lock: a large home takes a while to remove, and a stop
  // must not wait for it. A stop that comes meanwhile ends the removal at
  // once and leaves the rest to the next run's sweep, with the marker; the
  // stop itself is then carried out here.
  if (std::string problem = remove_home_now(home, removal_progress(home)); !problem.empty()) {
    (void)write_output(Output::kStderr, problem, proc::Clock::now() + std::chrono::seconds(1));
  }
  stop_if_asked();
}

RemovalProgress Supervisor::removal_progress(const std::filesystem::path& home) {
  const auto started = proc::Clock::now();
  return [this, home, started, notice_at = next_notice(Duration::zero())](uint64_t removed) mutable {
    if (proc::stop_pending()) return false;
    const Duration elapsed = proc::Clock::now() - started;
    if (elapsed >= notice_at) {
      say("golden_kiv: removing the home " + path_text(home) + " is taking long: " + seconds_text(elapsed) + ", " +
          std::to_string(removed) + " entries removed so far\n");
      notice_at = next_notice(elapsed);
    }
    return true;
  };
}

std::string Supervisor::remove_home_now(const std::filesystem::path& home, const RemovalProgress& progress) {
  std::filesystem::path failed;
  if (std::error_code ec = remove_tree(home, failed, progress)) {
    // The lease still holds the marker: the note tells the next run's
    // sweep that this run ended normally.
    note_home_not_removed(home);
    if (ec == RemovalError::kStopped) {
      return "golden_kiv: the removal of the home " + path_text(home) +
             " was stopped; the rest is left for the next run of golden_kiv or golden_kiv_bless to remove\n";
    }
    return "golden_kiv: cannot remove " + path_text(failed) + " in the home " + path_text(home) + ": " + ec.message() +
           "; it is left for the next run of golden_kiv or golden_kiv_bless to remove\n";
  }
  // The marker goes after the home: a marker without its home is harmless,
  // and one kept with its home makes the next run try again.
  std::error_code ignored;
  std::filesystem::remove(home_marker(home), ignored);
  return "";
}

void Supervisor::say(const std::string& text) {
  if (out_ != nullptr) {
    std::lock_guard lock(print_mutex_);
    *out_ << text;
    out_->flush();
    return;
  }
  // A notice may meet a reader that does not read: from now on a stop
  // must not wait for this write.
  watch_from_outside();
  std::error_code ec;
  {
    std::lock_guard lock(print_mutex_);
    ec = write_output(Output::kStdout, text);
  }
  if (ec == std::errc::broken_pipe) {
    proc::output_lost();
    stop();
  }
}

void Supervisor::wait_for_the_end(std::unique_lock<std::mutex>& lock) {
  for (;;) never_.wait(lock);
}

}  // namespace golden
