// The floor under capturing a child's output: `capture_floor drain PROGRAM`
// starts PROGRAM with its standard output and standard error on pipes and
// reads both to their end into one reused buffer, keeping nothing, then
// waits for it; `capture_floor capture PROGRAM` runs the same program
// through the process library, which keeps every byte (proc::run_command).
// bench/run times the two side by side: what keeping costs over draining.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "proc/runner.h"

extern char** environ;

namespace {

int drain(const char* program) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) return 2;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The same pipe size the runner asks for.
  for (int fd : {out[0], err[0]}) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  static char buffer[1 << 20];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      if (::read(fd.fd, buffer, sizeof buffer) <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  (void)::waitpid(pid, &wstatus, 0);
  return 0;
}

int capture(const char* program) {
  proc::RunOutput output;
  if (proc::run_command({program, {}, {}}, output)) return 2;
  // Touched, so that nothing of the capture can be left undone.
  return output.stderr_.empty() ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: capture_floor drain|capture PROGRAM\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  return mode == "drain" ? drain(argv[2]) : mode == "capture" ? capture(argv[2]) : 2;
}
