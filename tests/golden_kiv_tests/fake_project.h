// Fake projects for the golden program's own tests: a fake kiv (a bash
// script) and golden files in a temporary project root. POSIX only.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fixed_rows.h"
#include "fixture.h"
#include "os.h"
#include "scenario.h"
#include "scratch.h"
#include "supervisor.h"
#include "test_sink.h"
#include "test_support.h"

namespace golden {

// A well-behaved tool: each command does what the golden files expect. A
// case puts its own arms in front of these, and the first match wins.
inline constexpr std::string_view kFakeTool = R"(#!/bin/bash
echo "${0##*/} $*" >> "$FAKE_LOG"
case "$*" in
@ARMS@
  "setup "*) mkdir -p "$YEB_HOME/kivery/$2" && touch "$YEB_HOME/kivery/$2/ready" && echo "READY:$2" >&2 ;;
  list) echo "No online listeners. Pass --all to include offline." >&2 ;;
  "stop --all") ;;
  "stop "*) rm -f "$YEB_HOME/kivery/$2/ready"; echo "STOPPED:$2" >&2 ;;
  "deliver "*) cat > /dev/null
    if [ -e "$YEB_HOME/kivery/$2/ready" ]; then echo "SENT:$2" >&2; else echo "NO_PERCH:$2" >&2; exit 1; fi ;;
  session-resume|cleanup-session) ;;
  *) echo "kiv: unknown command '$1'" >&2; echo "Usage: kiv <command>" >&2; exit 2 ;;
esac
)";

inline void write(const std::filesystem::path& path, std::string_view bytes, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string read(const std::filesystem::path& path) {
  std::string bytes;
  (void)read_file(path, bytes);
  return bytes;
}

inline std::string fake_tool(std::string_view arms) {
  std::string script(kFakeTool);
  script.replace(script.find("@ARMS@"), 6, arms);
  return script;
}

// A project root with a fake tool and golden files that hold what the rows
// of fixed_rows.h expect of it. Its homes go to a temporary directory of its
// own, so that a home left behind shows. Its runs are supervised with
// notices after `first_notice`, kept in notices().
class FakeProject {
 public:
  explicit FakeProject(std::string_view root_name = "project",
                       std::chrono::steady_clock::duration first_notice = std::chrono::seconds(10),
                       size_t capture_limit = proc::kDefaultCaptureLimit)
      : supervisor_(first_notice, &notices_, capture_limit),
        root_(dir_.path() / root_name),
        homes_(dir_.path() / "homes"),
        log_(dir_.path() / "log"),
        tmpdir_("TMPDIR", homes_.string()),
        log_env_("FAKE_LOG", log_.string()) {
    std::filesystem::create_directories(homes_);
    tool("");
    for (const char* name : {"setup", "list_empty", "stop_nonexistent", "stop_all", "session_resume_empty",
                             "cleanup_session_empty", "deliver"}) {
      golden(std::string(name) + ".exitcode", "0\n");
    }
    golden("deliver_no_target.exitcode", "1\n");
    golden("unknown_cmd.exitcode", "2\n");
    golden("list_empty.stdout", "");
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  void tool(std::string_view arms) { write(default_tool_binary(root_), fake_tool(arms), true); }
  void golden(const std::string& name, std::string_view bytes) { write(root_ / "tests/golden/kiv" / name, bytes); }
  void remove_golden(const std::string& name) { std::filesystem::remove(root_ / "tests/golden/kiv" / name); }
  std::string log() const { return read(log_); }
  bool homes_left() const { return !std::filesystem::is_empty(homes_); }
  Supervisor& supervisor() { return supervisor_; }
  std::string notices() const { return notices_.out(); }
  // What the program said on standard error.
  std::string said_on_stderr() const { return notices_.err(); }

 private:
  ScratchDir dir_;
  TestSink notices_;
  Supervisor supervisor_;
  std::filesystem::path root_, homes_, log_;
  proc::ScopedEnv tmpdir_, log_env_;
};

}  // namespace golden
