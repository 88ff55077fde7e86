// What the program says about a run that takes long, or that left
// processes behind.
#include <cstdio>

#include "stream_view.h"
#include "supervisor.h"

namespace golden {
namespace {

// How much of each stream a notice shows, at most: its last lines.
constexpr size_t kTailBytes = 4096;
constexpr size_t kTailLines = 10;

}  // namespace

// The unrounded value picks the format, so 9.96 seconds reads "10.0 s" while 10 seconds reads "10
// s".
std::string seconds_text(Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char text[32];
  (void)std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
  return text;
}

std::string streams_so_far(const proc::Child& child) {
  std::string out;
  for (auto [stream, label] :
       {std::pair{proc::Stream::kStdout, "stdout so far"}, {proc::Stream::kStderr, "stderr so far"}}) {
    // The byte limit applies before the line limit, so long lines can leave fewer than kTailLines
    // to show. The total written goes along because the tail alone does not tell how much came
    // before it.
    const std::string last = child.tail(stream, kTailBytes);
    out += show_stream(label, StreamBytes::ending(last, child.bytes_written(stream)), Lines::tail(kTailLines));
  }
  return out;
}

// Gives the first notice time strictly after `elapsed`, at 1, 3, 6, 12, 24 and so on times
// first_notice_. With a first notice at 10 s, an elapsed 10 s gives 30 s and 65 s gives 120 s.
// first_notice_ must be above zero, or the loop never gets past `elapsed`.
Duration Supervisor::next_notice(Duration elapsed) const {
  Duration at = first_notice_;
  for (int step = 0; at <= elapsed; ++step) at = step == 0 ? 3 * first_notice_ : step == 1 ? 6 * first_notice_ : 2 * at;
  return at;
}

// Needs run.child set, as it is dereferenced at once. An ended child is tested for before a
// stopped one, so its exit status wins.
void Supervisor::notice_long_run(const RunInFlight& run, Duration elapsed) {
  const proc::Child& child = *run.child;
  std::string text = program_ + ": " + run.scenario + ": " + run.label + " (pid " + std::to_string(child.pid()) + ")";
  if (const std::optional<proc::ExitStatus> ended = child.ended_early()) {
    text += " has ended (" + ended->text() + "), but " + seconds_text(elapsed) +
            " after its start the processes it left are still being ended; the run waits for them: " + run.command +
            "\n";
  } else if (const std::optional<int> stopped = child.stopped_by()) {
    // Not hung: stopped, and it goes on only when something continues it.
    text += " is stopped (by " + proc::Signal{*stopped, false}.text() + "), " + seconds_text(elapsed) +
            " after its start; it goes on once continued (kill -CONT " + std::to_string(child.pid()) +
            "): " + run.command + "\n";
  } else {
    text += " has run for " + seconds_text(elapsed) + " and not ended: " + run.command + "\n";
  }
  // Headline and stream tails go out in one write call.
  write(Output::kStdout, text + streams_so_far(child));
}

// Uses only the texts in `run`, not its child; a count of 1 selects the singular wording.
void Supervisor::notice_leftovers(const RunInFlight& run, size_t count) {
  write(Output::kStdout, program_ + ": " + run.scenario + ": " + run.label + " left " + std::to_string(count) +
                             (count == 1 ? " process" : " processes") + " running when its tool ended; " +
                             (count == 1 ? "it was" : "they were") + " ended with it: " + run.command + "\n");
}

}  // namespace golden
