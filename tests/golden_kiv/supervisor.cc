#include "supervisor.h"

#include <algorithm>
#include <thread>

#include "os.h"

namespace golden {

Supervisor::Supervisor(Duration first_notice, OutputSink* sink, size_t capture_limit)
    : first_notice_(first_notice), sink_(sink != nullptr ? sink : &standard_streams_), capture_limit_(capture_limit) {}

void Supervisor::write(Output output, std::string_view bytes) {
  while (!bytes.empty()) {
    const bool stopping = proc::stop_begun().has_value();
    const proc::Clock::time_point deadline = stopping
                                                 ? proc::Clock::time_point(proc::Clock::duration(stop_deadline_.load()))
                                                 : proc::Clock::time_point::max();
    size_t written = 0;
    std::error_code ec;
    {
      std::unique_lock lock(write_mutex_, std::defer_lock);
      if (!stopping) {
        lock.lock();
      } else {
        // A stop's lines never wait past its deadline for another writer,
        // which a stalled reader may hold. Tried, not timed: a stop is rare,
        // and a timed lock is not seen by every thread checker.
        while (!lock.try_lock()) {
          if (proc::Clock::now() >= deadline) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      ec = sink_->write(output, bytes, deadline, !stopping, written);
    }
    bytes.remove_prefix(std::min(written, bytes.size()));
    if (!ec) return;
    if (ec == std::errc::interrupted) {
      // Outside the writer's lock: a stop carried out here writes too.
      checkpoint();
      continue;
    }
    if (ec == std::errc::broken_pipe && output == Output::kStdout && !stopping) {
      // Whoever reads the program's output has gone (a pager that was quit,
      // `| head -1`): nothing more can be said, so the program stops.
      if (const std::optional<proc::Stop> stop = proc::take_lost_reader()) this->stop(*stop);
      checkpoint();
    }
    // Timed out, the reader of standard error gone, or a stop's lines that
    // cannot go out: they are dropped.
    return;
  }
}

std::vector<std::string> Supervisor::sweep_dead_runs() {
  return remove_homes_of_dead_runs([this](uint64_t) {
    checkpoint();
    return true;
  });
}

void Supervisor::checkpoint() {
  if (const std::optional<proc::Event> event = proc::next_event()) {
    act_on(*event);
  } else if (proc::stop_begun()) {
    // Another thread took it, and ends the program.
    (void)lock_unless_stopping();
  }
}

void Supervisor::act_on(const proc::Event& event) {
  if (event.kind == proc::Event::Kind::kSuspend) {
    suspend();
    return;
  }
  stop(event.stop);
}

std::error_code Supervisor::start(const proc::Command& command, const RunInFlight& run) {
  // A stop that came between two runs is carried out before another starts.
  checkpoint();
  // The start happens under the lock: a stop that comes meanwhile waits for
  // it, then ends this child with the others. A start is short (a spawn).
  const std::unique_lock lock = lock_unless_stopping();
  proc::Command bounded = command;
  bounded.capture_limit = capture_limit_;
  if (std::error_code ec = run.child->start(bounded)) return ec;
  runs_.push_back(&run);
  return {};
}

void Supervisor::finished(const RunInFlight& run) {
  // Once a stop has begun, the child may already be ended and its home
  // gone: this thread must not go on to a verdict before the stop ends the
  // program by its signal.
  const std::unique_lock lock = lock_unless_stopping();
  runs_.erase(std::remove(runs_.begin(), runs_.end(), &run), runs_.end());
}

void Supervisor::add_home(const std::filesystem::path& home, HeldMarker marker) {
  std::unique_lock lock(mutex_);
  if (homes_gone_) {
    // A stop on another thread has removed the homes it knew of; this one,
    // made meanwhile and still as the program left it, goes now.
    lock.unlock();
    (void)remove_home_now(home, marker);
    (void)lock_unless_stopping();
  }
  homes_.emplace(home, marker);
  lock.unlock();
  // Listed first: a stop that came before is carried out here, and removes
  // this home with the others.
  checkpoint();
}

void Supervisor::remove_home(const std::filesystem::path& home) {
  HeldMarker marker;
  {
    const std::unique_lock lock = lock_unless_stopping();
    const auto listed = homes_.find(home);
    if (listed == homes_.end()) return;
    marker = listed->second;
  }
  // Outside the lock: a large home takes a while to remove. It stays listed
  // meanwhile, and a stop that comes is carried out between its entries:
  // the stop then takes the home over.
  const std::string problem = remove_home_now(home, marker, removal_progress(home));
  {
    const std::unique_lock lock = lock_unless_stopping();
    homes_.erase(home);
  }
  if (!problem.empty()) write(Output::kStderr, problem);
}

RemovalProgress Supervisor::removal_progress(const std::filesystem::path& home) {
  const auto started = proc::Clock::now();
  return [this, home, started, notice_at = next_notice(Duration::zero())](uint64_t removed) mutable {
    // A stop is carried out here and does not return; Ctrl-Z comes back.
    checkpoint();
    const Duration elapsed = proc::Clock::now() - started;
    if (elapsed >= notice_at) {
      write(Output::kStdout, "golden_kiv: removing the home " + path_text(home) + " is taking long: " +
                                 seconds_text(elapsed) + ", " + std::to_string(removed) + " entries removed so far\n");
      notice_at = next_notice(elapsed);
    }
    return true;
  };
}

std::string Supervisor::remove_home_now(const std::filesystem::path& home, HeldMarker marker,
                                        const RemovalProgress& progress) {
  std::filesystem::path failed;
  if (std::error_code ec = remove_tree(home, failed, progress)) {
    // The lease still holds the marker: the note tells the next run's
    // sweep that this run ended normally.
    marker.note_not_removed();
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

std::unique_lock<std::mutex> Supervisor::lock_unless_stopping() {
  std::unique_lock lock(mutex_);
  if (proc::stop_begun()) {
    for (;;) never_.wait(lock);
  }
  return lock;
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
