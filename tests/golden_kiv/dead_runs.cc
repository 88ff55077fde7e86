#include "dead_runs.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "proc/processes.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace golden {
namespace {

// A whole number and nothing else.
template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

long own_pid() {
#ifdef _WIN32
  return 0;
#else
  return ::getpid();
#endif
}

}  // namespace

MarkerRecord parse_marker(std::string_view text, bool cut) {
  MarkerRecord record;
  record.cut = cut;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // The last line of a marker that goes on is only a piece of one.
    if (end == std::string_view::npos && cut) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line == kNotRemovedLine) {
      record.not_removed = true;
      continue;
    }
    const size_t blank = line.find(' ');
    long pgid = 0;
    uint64_t start_time = 0;
    // Group 1 and below are no child's (and kill(-0) is the caller's group).
    if (blank != std::string_view::npos && parse_number(line.substr(0, blank), pgid) &&
        parse_number(line.substr(blank + 1), start_time) && pgid > 1) {
      record.groups[pgid] = start_time;
    } else {
      ++record.ignored;
    }
  }
  return record;
}

Ending end_processes_of_dead_run(const MarkerRecord& record, const DeadRun& run) {
  Ending ending;
  if (record.groups.empty()) return ending;
  const std::vector<proc::ProcessInfo> processes = proc::all_processes();
  const std::optional<proc::ProcessInfo> self = proc::process_info(own_pid());
  if (!self) return ending;
  std::map<long, std::vector<proc::ProcessInfo>> members;
  for (const proc::ProcessInfo& info : processes) {
    // Our own group is the caller's.
    if (info.pid == self->pid || info.uid != self->uid || info.pgid == self->pgid) continue;
    if (record.groups.contains(info.pgid)) members[info.pgid].push_back(info);
  }
  for (const auto& member : members) {
    // Named, not bound: clang before 16 cannot capture a structured binding.
    const long group = member.first;
    const std::vector<proc::ProcessInfo>& in_group = member.second;
    const uint64_t leader_start = record.groups.at(group);
    // A member older than the recorded leader, or a leader with another
    // start time, means the id was handed out again: a newer group.
    const bool same_group = std::none_of(in_group.begin(), in_group.end(), [&](const proc::ProcessInfo& info) {
      return info.start_time < leader_start || (info.pid == group && info.start_time != leader_start);
    });
    for (const proc::ProcessInfo& info : in_group) {
      // The marker only says where to look; the proof is the system's: the
      // process started within the run, with the run's home as its HOME,
      // which the run gave only to its own children.
      const bool the_runs =
          same_group && info.start_time >= run.began && proc::started_env_value(info.pid, "HOME") == run.home;
      if (the_runs && proc::kill_if_same(info)) {
        ending.ended.push_back(info.pid);
      } else if (!the_runs) {
        ending.spared.push_back(info.pid);
      }
    }
  }
  std::sort(ending.ended.begin(), ending.ended.end());
  std::sort(ending.spared.begin(), ending.spared.end());
  return ending;
}

}  // namespace golden
