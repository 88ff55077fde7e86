// Carrying out a stop from outside, and Ctrl-Z.
#include <chrono>

#include "os.h"
#include "supervisor.h"

namespace golden {

void Supervisor::stop(const proc::Stop& stop) {
  // Under a second in all: the homes get 0.4 s to be removed (what is left
  // then stays, with its marker, for the next run), and the stop's lines,
  // with whatever else is written from now on, the rest of 0.9 s. A reader
  // that does not read, or a home the tool filled, must not hold the stop.
  const auto began = proc::Clock::now();
  stop_deadline_.store((began + std::chrono::milliseconds(900)).time_since_epoch().count());
  const auto removal_deadline = began + std::chrono::milliseconds(400);
  const RemovalProgress in_time = [removal_deadline](uint64_t) { return proc::Clock::now() < removal_deadline; };
  std::unique_lock lock(mutex_);
  const auto now = proc::Clock::now();
  std::string text;
  for (const RunInFlight* run : runs_) {
    text += "golden_kiv: interrupted by " + stop.name() + ": " + run->scenario + ", " + run->label + " (pid " +
            std::to_string(run->child->pid()) + "), after " + seconds_text(now - run->child->started_at()) + ": " +
            run->command + "\n" + streams_so_far(*run->child);
  }
  if (text.empty()) text = "golden_kiv: stopped by " + stop.name() + " while no run was under way\n";
  // The children end first: nothing a stalled reader does may keep them.
  for (const RunInFlight* run : runs_) run->child->end();
  std::string unremoved;
  for (const auto& [home, marker] : homes_) unremoved += remove_home_now(home, marker, in_time);
  homes_.clear();
  homes_gone_ = true;
  lock.unlock();
  // With the reader of standard output gone, the lines go to standard
  // error instead.
  write(stop.cause == proc::Stop::Cause::kLostReader ? Output::kStderr : Output::kStdout, text);
  if (!unremoved.empty()) write(Output::kStderr, unremoved);
  proc::end_by_stop();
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
