// A scenario's home and the marker beside it: what a dead run's marker is
// taken to say, that a run writes its marker only through the descriptor
// it holds, that a system without locks is said at once and leaves nothing,
// and that the next run's sweep tells what kind of run left a home.
#include "home.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mount_namespace.h"
#include "proc/runner.h"
#include "scratch.h"
#include "supervisor.h"
#include "test_sink.h"
#include "test_support.h"

namespace golden {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A marker line is taken only as golden_kiv writes it; anything else is
// counted as ignored (the process records an older golden_kiv wrote too),
// and the piece of a line where the read stopped is neither.
TEST(HomeTest, MarkerLinesAreTakenOnlyAsWritten) {
  const struct {
    std::string_view text;
    bool cut;
    bool not_removed;
    size_t ignored;
  } cases[] = {
      {"not removed\n", false, true, 0},
      {"not removed", false, true, 0},
      {"123 456\nnot removed", false, true, 1},
      {"not removed please\nnot\n \n\n", false, false, 4},
      {"x\nnot remo", true, false, 1},
      {"x\nnot removed", false, true, 1},
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    const MarkerRecord record = parse_marker(c.text, c.cut);
    EXPECT_EQ(record.not_removed, c.not_removed) << c.text;
    EXPECT_EQ(record.ignored, c.ignored) << c.text;
    EXPECT_EQ(record.cut, c.cut) << c.text;
  }
}

// The note that a home could not be removed goes through the descriptor
// the lease holds: a marker the tool replaced by a hard link to a file
// outside the home leaves that file as it was, and the held marker gets
// the note all the same. Without the replacement, the note is in the
// marker.
TEST(HomeTest, MarkerIsNotedThroughTheLeaseNeverByName) {
  for (const bool replaced : {false, true}) {
    ScratchDir scratch;
    const proc::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    const std::filesystem::path outside = scratch.path() / "outside";
    std::ofstream(outside) << "precious\n";
    std::filesystem::path home;
    Lease lease;
    ASSERT_FALSE(make_home_dir(home, lease));
    const std::filesystem::path marker = home_marker(home);
    // The held marker, kept by another name to look at afterwards.
    const std::filesystem::path held = scratch.path() / "held";
    std::filesystem::create_hard_link(marker, held);
    if (replaced) {
      std::filesystem::remove(marker);
      std::filesystem::create_hard_link(outside, marker);
    }
    lease.marker().note_not_removed();
    EXPECT_EQ(contents(outside), "precious\n") << "replaced: " << replaced;
    EXPECT_EQ(contents(held), std::string(kNotRemovedLine) + "\n") << "replaced: " << replaced;
    EXPECT_EQ(contents(marker), replaced ? "precious\n" : std::string(kNotRemovedLine) + "\n");
  }
}

// A run that cannot remove a home notes it in the marker it holds, not in
// what the marker's name leads to by then: a hard link the tool put there
// to a file outside the home leaves that file as it was. Needs root, to
// mount in the home what the removal never enters.
TEST(HomeTest, UnremovedHomeIsNotedInTheHeldMarker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount (unshare -m)";
  ScratchDir scratch;
  const int code = in_mount_namespace([&] {
    if (::setenv("TMPDIR", scratch.path().c_str(), 1) != 0) return 10;
    const std::filesystem::path outside = scratch.path() / "outside", held = scratch.path() / "held";
    std::ofstream(outside) << "precious\n";
    std::filesystem::path home;
    Lease lease;
    if (make_home_dir(home, lease)) return 11;
    std::filesystem::create_directories(home / "mnt");
    if (::mount("none", (home / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) return kCannotMount;
    const std::filesystem::path marker = home_marker(home);
    std::filesystem::create_hard_link(marker, held);
    std::filesystem::remove(marker);
    std::filesystem::create_hard_link(outside, marker);
    TestSink out;
    Supervisor supervisor(std::chrono::seconds(10), &out);
    supervisor.add_home(home);
    supervisor.remove_home(home, lease);
    (void)::umount((home / "mnt").c_str());
    if (out.err().find("golden_kiv: cannot remove ") == std::string::npos) return 12;
    return (contents(outside) == "precious\n" ? 0 : 1) +
           (contents(held) == std::string(kNotRemovedLine) + "\n" ? 0 : 2);
  });
  if (code == kCannotMount) GTEST_SKIP() << "mounting a tmpfs is not permitted here (unshare -m)";
  EXPECT_EQ(code, 0) << "1 = the file outside was written, 2 = the held marker has no note, 10-12 = the setup failed";
}

// Where the system has no locks (ENOLCK, as some network file systems
// say), the program says so in one line before the scenarios, and each
// scenario fails at its start without leaving a marker or a home behind.
// The failure is injected with strace.
TEST(HomeTest, NoLocksIsSaidOnceAndLeavesNothing) {
  proc::RunOutput probe;
  if (proc::run_command({"strace", {"-f", "-qq", "-o", "/dev/null", "-e", "inject=flock:error=ENOLCK", "true"}, {}},
                        probe) ||
      probe.status != 0) {
    GTEST_SKIP() << "strace cannot run here: " << probe.stderr_;
  }
  ScratchDir scratch;
  const std::filesystem::path tmp = scratch.path() / "tmp", log = scratch.path() / "strace.log";
  std::filesystem::create_directories(tmp);
  proc::RunOutput run;
  ASSERT_FALSE(proc::run_command({"strace",
                                  {"-f", "-qq", "-o", log.string(), "-e", "trace=flock", "-e",
                                   "inject=flock:error=ENOLCK", GOLDEN_KIV, "--gtest_filter=*stop_all"},
                                  {{"TMPDIR", tmp.string()}}},
                                 run));
  // The check relies on flock being refused at all.
  EXPECT_GT(count(contents(log), "(INJECTED)"), 0u) << contents(log);
  EXPECT_NE(run.status, 0) << run.stdout_;
  EXPECT_EQ(count(run.stdout_, "golden_kiv: every scenario will fail at its start: no home can be made in " +
                                   tmp.string() + " (from TMPDIR): No locks available\n"),
            1u)
      << run.stdout_;
  EXPECT_NE(
      run.stdout_.find("failed to create the isolated home in " + tmp.string() + " (from TMPDIR): No locks available"),
      std::string::npos)
      << run.stdout_;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A run that cannot remove its home says so in the home's marker before it
// lets the marker go, and the next run's sweep says the home was left by
// such a run, not by one killed outright. Needs root, to mount in the home
// what the removal never enters.
TEST(HomeTest, SweepTellsAHomeThatCouldNotBeRemovedFromAKilledRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount (unshare -m)";
  ScratchDir scratch;
  const int code = in_mount_namespace([&] {
    if (::setenv("TMPDIR", scratch.path().c_str(), 1) != 0) return 10;
    std::filesystem::path home;
    {
      Lease lease;
      if (make_home_dir(home, lease)) return 11;
      std::filesystem::create_directories(home / "mnt");
      if (::mount("none", (home / "mnt").c_str(), "tmpfs", 0, nullptr) != 0) return kCannotMount;
      TestSink out;
      Supervisor supervisor(std::chrono::seconds(10), &out);
      supervisor.add_home(home);
      supervisor.remove_home(home, lease);
      if (!std::filesystem::exists(home_marker(home))) return 12;
      // Said on standard error, where the program's sink puts it.
      if (out.err().find("golden_kiv: cannot remove " + home.string()) == std::string::npos) {
        (void)std::fputs(out.err().c_str(), stderr);
        return 14;
      }
    }
    std::string notes;
    for (const std::string& note : remove_homes_of_dead_runs()) notes += note + "\n";
    (void)::umount((home / "mnt").c_str());
    const bool said = notes.find("left behind by an earlier run that could not remove it") != std::string::npos &&
                      notes.find("killed outright") == std::string::npos;
    if (!said) (void)std::fputs(notes.c_str(), stderr);
    return said ? 0 : 13;
  });
  if (code == kCannotMount) GTEST_SKIP() << "mounting a tmpfs is not permitted here (unshare -m)";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace golden
