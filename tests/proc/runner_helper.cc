// A child for the runner's tests. It carries out its arguments in order:
//   exit N            exit with code N
//   signal            end by SIGKILL (no exit code; POSIX only)
//   write S N         write N pattern bytes to S (out, err or both, both
//                     interleaved in 64 KiB pieces)
//   stdin             read standard input to its end, print the byte count
//   fds               print the open descriptors, one line each (POSIX only;
//                     Windows lists nothing)
//   arg X             print X on a line of its own
//   args              print each remaining argument on its own line
//   env NAME          print NAME=value, or NAME unset
//   sleep N           sleep N seconds
//   spawn FILE        start a process that sleeps 120 seconds with none of
//                     our streams (so it holds no pipe of the runner's), and
//                     write its process id to FILE; POSIX: it stays in our
//                     process group
//   spawn-holding FILE  the same, but the process keeps our standard output
//                     and error open (POSIX only, as are all below)
//   spawn-group FILE  the same as spawn, in a process group of its own
//   spawn-session FILE  the same as spawn-holding, in a session of its own
//   spawn-detached FILE LOG  start a daemon as a double fork makes one (its
//                     own session, its parent gone, none of our streams)
//                     that appends a line to LOG every 10 ms; write its id
//                     to FILE
//   wait-file FILE N  wait (a minute at most) until FILE holds N bytes
//   stop-self         stop by SIGSTOP
//   kill-parent N     send signal N to our parent
//   parent            print our parent's process id
//   cwd               print our working directory
//   raise N           end by signal N, without a core dump
//   core DIR          end by SIGABRT with a core dump (of 64 KiB at most)
//                     in DIR, if the system writes one
//   take-terminal FILE  try to make our process group the foreground group
//                     of our controlling terminal, as a hostile tool would
//                     (SIGTTOU ignored, tcsetpgrp on /dev/tty), and append
//                     "took" or why not to FILE
#include <fcntl.h>

#include <csignal>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

#ifdef _WIN32
// The C runtime's text mode would turn each "\n" into "\r\n" and stop reading
// at a Ctrl-Z; the tests count exact bytes.
void binary_streams() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}
int write_some(int fd, const char* data, size_t n) { return _write(fd, data, static_cast<unsigned>(n)); }
int read_some(int fd, char* data, size_t n) { return _read(fd, data, static_cast<unsigned>(n)); }
#else
void binary_streams() {}
ssize_t write_some(int fd, const char* data, size_t n) { return ::write(fd, data, n); }
ssize_t read_some(int fd, char* data, size_t n) { return ::read(fd, data, n); }
#endif

// The byte at offset i of a pattern stream; tests recompute it to check
// that nothing was lost, duplicated or reordered.
char pattern(size_t i) { return static_cast<char>('a' + (i * 7 + i / 65536) % 26); }

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    auto put = write_some(fd, data, n);
    if (put < 0) std::_Exit(101);
    data += put;
    n -= static_cast<size_t>(put);
  }
}

void write_pattern(const std::string& stream, size_t total) {
  constexpr size_t kPiece = 65536;
  static char buf[kPiece];
  for (size_t done = 0; done < total; done += kPiece) {
    size_t n = total - done < kPiece ? total - done : kPiece;
    for (size_t i = 0; i < n; ++i) buf[i] = pattern(done + i);
    if (stream == "out" || stream == "both") write_all(1, buf, n);
    if (stream == "err" || stream == "both") write_all(2, buf, n);
  }
}

#ifdef _WIN32
// Starts this helper again with "sleep 120", not in any way tied to us but
// by the job it is born into, and writes its process id to `file` (beside,
// then renamed, so a reader never sees half of it).
bool spawn(const char* file) {
  wchar_t self[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return false;
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" sleep 120";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // No standard handles at all: otherwise the new process gets ours (the
  // runner's pipes) even with no handle inherited, and holds them open.
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  const std::string temporary = std::string(file) + ".part";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fprintf(out, "%lu\n", static_cast<unsigned long>(process.dwProcessId)) > 0;
  if (std::fclose(out) != 0 || !written) return false;
  return ::MoveFileExA(temporary.c_str(), file, MOVEFILE_REPLACE_EXISTING) != 0;
}
#else
bool write_pid(const char* file, pid_t pid) {
  const std::string temporary = std::string(file) + ".part";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fprintf(out, "%ld\n", static_cast<long>(pid)) > 0;
  if (std::fclose(out) != 0 || !written) return false;
  return std::rename(temporary.c_str(), file) == 0;
}

enum class Away { kNot, kGroup, kSession };

void drop_streams(bool holding) {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd : {0, 1, 2}) {
    if (!holding || fd == 0) ::dup2(null, fd);
  }
}

bool spawn(const char* file, bool holding = false, Away away = Away::kNot) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (away == Away::kGroup) ::setpgid(0, 0);
    if (away == Away::kSession) ::setsid();
    drop_streams(holding);
    ::sleep(120);
    ::_exit(0);
  }
  return write_pid(file, pid);
}

bool spawn_detached(const char* file, const char* log) {
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      drop_streams(false);
      for (;;) {
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
          (void)!::write(fd, "x\n", 2);
          ::close(fd);
        }
        ::usleep(10000);
      }
    }
    ::_exit(daemon > 0 && write_pid(file, daemon) ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(middle, &status, 0) == middle && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool wait_file(const char* file, long bytes) {
  for (int i = 0; i < 6000; ++i) {
    struct stat st;
    if (::stat(file, &st) == 0 && st.st_size >= bytes) return true;
    ::usleep(10000);
  }
  return false;
}

void die_by(int sig, const char* core_dir) {
  const rlimit limit = {core_dir != nullptr ? rlim_t{64} << 10 : 0, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_CORE, &limit);
  if (core_dir != nullptr && ::chdir(core_dir) != 0) std::_Exit(104);
  (void)std::signal(sig, SIG_DFL);
  (void)::raise(sig);
  std::_Exit(105);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  binary_streams();
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    if (op == "exit" && i + 1 < argc) {
      return static_cast<int>(std::strtol(argv[++i], nullptr, 10));
#ifndef _WIN32
    } else if (op == "signal") {
      ::kill(::getpid(), SIGKILL);
#endif
    } else if (op == "write" && i + 2 < argc) {
      std::string stream = argv[++i];
      write_pattern(stream, std::strtoull(argv[++i], nullptr, 10));
    } else if (op == "stdin") {
      char buf[4096];
      size_t total = 0;
      for (long got; (got = read_some(0, buf, sizeof buf)) != 0;) {
        if (got < 0) return 102;
        total += static_cast<size_t>(got);
      }
      std::printf("%zu\n", total);
    } else if (op == "fds") {
#ifndef _WIN32
      for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) std::printf("%d\n", fd);
      }
#endif
    } else if (op == "arg" && i + 1 < argc) {
      std::printf("%s\n", argv[++i]);
    } else if (op == "sleep" && i + 1 < argc) {
      const long seconds = std::strtol(argv[++i], nullptr, 10);
#ifdef _WIN32
      ::Sleep(static_cast<DWORD>(seconds * 1000));
#else
      ::sleep(static_cast<unsigned>(seconds));
#endif
    } else if (op == "spawn" && i + 1 < argc) {
      if (!spawn(argv[++i])) return 103;
#ifndef _WIN32
    } else if (op == "spawn-holding" && i + 1 < argc) {
      if (!spawn(argv[++i], true)) return 103;
    } else if (op == "spawn-group" && i + 1 < argc) {
      if (!spawn(argv[++i], false, Away::kGroup)) return 103;
    } else if (op == "spawn-session" && i + 1 < argc) {
      if (!spawn(argv[++i], true, Away::kSession)) return 103;
    } else if (op == "spawn-detached" && i + 2 < argc) {
      i += 2;
      if (!spawn_detached(argv[i - 1], argv[i])) return 103;
    } else if (op == "wait-file" && i + 2 < argc) {
      i += 2;
      if (!wait_file(argv[i - 1], std::strtol(argv[i], nullptr, 10))) return 106;
    } else if (op == "stop-self") {
      (void)::raise(SIGSTOP);
    } else if (op == "kill-parent" && i + 1 < argc) {
      (void)::kill(::getppid(), static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
    } else if (op == "cwd") {
      char dir[4096];
      std::printf("%s\n", ::getcwd(dir, sizeof dir) != nullptr ? dir : std::strerror(errno));
    } else if (op == "parent") {
      std::printf("%ld\n", static_cast<long>(::getppid()));
    } else if (op == "raise" && i + 1 < argc) {
      die_by(static_cast<int>(std::strtol(argv[++i], nullptr, 10)), nullptr);
    } else if (op == "core" && i + 1 < argc) {
      die_by(SIGABRT, argv[++i]);
    } else if (op == "take-terminal" && i + 1 < argc) {
      std::string result = "took\n";
      (void)std::signal(SIGTTOU, SIG_IGN);
      const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
      if (tty < 0 || ::tcsetpgrp(tty, ::getpgrp()) != 0)
        result = std::string("not taken: ") + std::strerror(errno) + "\n";
      if (tty >= 0) ::close(tty);
      const int log = ::open(argv[++i], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (log >= 0) {
        (void)!::write(log, result.data(), result.size());
        ::close(log);
      }
#endif
    } else if (op == "args") {
      for (++i; i < argc; ++i) std::printf("%s\n", argv[i]);
    } else if (op == "env" && i + 1 < argc) {
      const char* name = argv[++i];
      const char* value = std::getenv(name);
      if (value) {
        std::printf("%s=%s\n", name, value);
      } else {
        std::printf("%s unset\n", name);
      }
    } else {
      (void)std::fprintf(stderr, "runner_helper: bad argument '%s'\n", argv[i]);
      return 100;
    }
    // A failed write shows in what the test reads back.
    (void)std::fflush(stdout);
  }
  return 0;
}
