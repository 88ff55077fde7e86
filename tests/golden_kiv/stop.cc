// Carrying out a stop from outside, and Ctrl-Z.
#include "proc/stop.h"

#include <chrono>

#include "os.h"
#include "supervisor.h"

namespace golden {

void Supervisor::stop() {
  std::unique_lock lock(mutex_);
  // Decided here, once: the first thread ends the program, any other waits
  // for that end.
  if (stopping_) wait_for_the_end(lock);
  stopping_ = true;
  const auto now = proc::Clock::now();
  std::string text;
  for (const RunInFlight* run : runs_) {
    text += "golden_kiv: interrupted by " + proc::stop_name() + ": " + run->scenario + ", " + run->label + " (pid " +
            std::to_string(run->child->pid()) + "), after " + seconds_text(now - run->child->started_at()) + ": " +
            run->command + "\n" + streams_so_far(*run->child);
  }
  if (text.empty()) text = "golden_kiv: stopped by " + proc::stop_name() + " while no run was under way\n";
  // The children end first: nothing a stalled reader does may keep them.
  for (const RunInFlight* run : runs_) run->child->end();
  std::string unremoved;
  for (const std::filesystem::path& home : homes_) unremoved += remove_home_now(home);
  homes_.clear();
  // The lines are said last, and within a second: a reader that does not
  // read must not hold the stop. With the reader gone they go to standard
  // error instead.
  const bool lost = proc::stop_name() == "SIGPIPE";
  const auto deadline = proc::Clock::now() + std::chrono::seconds(1);
  if (out_ != nullptr && !lost) {
    if (print_mutex_.try_lock_until(deadline)) {
      *out_ << text;
      out_->flush();
      print_mutex_.unlock();
    }
  } else {
    (void)write_output(lost ? Output::kStderr : Output::kStdout, text, deadline);
  }
  if (!unremoved.empty()) (void)write_output(Output::kStderr, unremoved, proc::Clock::now() + std::chrono::seconds(1));
  proc::end_by_stop();
}

void Supervisor::stop_if_asked() {
  if (proc::stop_pending()) stop();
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

}  // namespace golden
