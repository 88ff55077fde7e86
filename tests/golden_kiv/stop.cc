#include "stop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#include "fixture.h"
#include "proc/stop.h"
#include "report.h"

namespace golden {
namespace {

using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

// The runs in flight on every thread. Never destroyed: a stop may come
// while the program exits.
struct Registry {
  std::mutex mutex;
  std::vector<const RunInFlight*> runs;
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::mutex print_mutex;
std::atomic<Duration::rep> first_notice{std::chrono::duration_cast<Duration>(10s).count()};
std::atomic<std::ostream*> test_output{nullptr};

// How much of each stream a notice or a stop shows, at most.
constexpr size_t kTailBytes = 4096;

std::string seconds(Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char text[32];
  (void)std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
  return text;
}

std::string streams_so_far(const proc::Child& child) {
  std::string out;
  for (auto [stream, label] :
       {std::pair{proc::Stream::kStdout, "stdout so far"}, {proc::Stream::kStderr, "stderr so far"}}) {
    out += stream_tail(label, child.tail(stream, kTailBytes), child.bytes_written(stream));
  }
  return out;
}

std::string holders_text(const std::vector<long>& pids) {
  if (pids.empty()) return "a process it started";
  std::string text = pids.size() == 1 ? "pid" : "pids";
  for (size_t i = 0; i < pids.size(); ++i) text += (i == 0 ? " " : ", ") + std::to_string(pids[i]);
  return text;
}

void print(const std::string& text) {
  std::lock_guard lock(print_mutex);
  std::ostream& out = progress_output();
  out << text;
  out.flush();
}

}  // namespace

InFlight::InFlight(const RunInFlight& run) : run_(run) {
  std::lock_guard lock(registry().mutex);
  registry().runs.push_back(&run_);
}

InFlight::~InFlight() {
  std::lock_guard lock(registry().mutex);
  auto& runs = registry().runs;
  runs.erase(std::find(runs.begin(), runs.end(), &run_));
}

void stop_now() {
  // The first thread ends the program; any other waits for that end.
  static std::atomic_flag taken = ATOMIC_FLAG_INIT;
  if (taken.test_and_set()) proc::wait_for_the_end();
  {
    std::lock_guard lock(registry().mutex);
    const auto now = proc::Clock::now();
    std::string text;
    for (const RunInFlight* run : registry().runs) {
      text += "golden_kiv: interrupted by " + proc::stop_name() + ": " + run->scenario + ", " + run->label + " (pid " +
              std::to_string(run->child->pid()) + "), after " + seconds(now - run->child->started_at()) + ": " +
              run->command + "\n" + streams_so_far(*run->child);
    }
    if (text.empty()) text = "golden_kiv: stopped by " + proc::stop_name() + " while no run was under way\n";
    print(text);
  }
  proc::end_all_children();
  remove_all_homes();
  proc::end_by_stop();
}

void stop_if_asked() {
  if (proc::stop_pending()) stop_now();
}

void notice_long_run(const RunInFlight& run, Duration elapsed) {
  const proc::Child& child = *run.child;
  std::string text = "golden_kiv: " + run.scenario + ": " + run.label + " (pid " + std::to_string(child.pid()) + ")";
  if (std::optional<proc::RunOutput> ended = child.ended_early()) {
    text += " has ended (" + std::string(ended->signal ? "" : "exit code ") + proc::describe_status(*ended) +
            "), but " + seconds(elapsed) + " after its start its output is still held open by " +
            holders_text(child.stream_holders()) + "; the run waits until that closes: " + run.command + "\n";
  } else {
    text += " has run for " + seconds(elapsed) + " and not ended: " + run.command + "\n";
  }
  print(text + streams_so_far(child));
}

Duration next_notice(Duration elapsed) {
  const Duration first{first_notice.load()};
  Duration at = first;
  for (int step = 0; at <= elapsed; ++step) at = step == 0 ? 3 * first : step == 1 ? 6 * first : 2 * at;
  return at;
}

std::ostream& progress_output() {
  std::ostream* out = test_output.load();
  return out != nullptr ? *out : std::cout;
}

void set_notices_for_tests(Duration first, std::ostream* out) {
  first_notice.store(first.count());
  test_output.store(out);
}

}  // namespace golden
