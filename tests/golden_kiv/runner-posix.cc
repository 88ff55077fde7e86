// POSIX runner: posix_spawnp with three close-on-exec pipes, one poll loop
// that drains standard output and standard error, then the wait.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string_view>

#include "runner.h"

extern char** environ;

namespace golden {
namespace {

constexpr int kPipeSize = 1 << 20;

std::error_code last_error() { return {errno, std::system_category()}; }

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Pipes are born close-on-exec, so a child started at the same moment by
// another thread can never inherit one of our ends and keep a reader waiting
// for an end of file that never comes. Only the dup2 in the child clears the
// flag, and only on the child's own 0, 1 and 2.
std::error_code make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  // If the test program runs with a standard stream closed, pipe2 may hand
  // out 0, 1 or 2; dup2 onto the same number would leave it close-on-exec.
  for (Fd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return last_error();
    *end = Fd(moved);
  }
  return {};
}

// Collects one stream in page-backed blocks mapped straight from the kernel,
// so a large output is held once, never copied into a buffer twice its size,
// and every block goes back to the system as soon as it has been copied out.
// The first block comes from the heap instead: almost every child writes a
// line or two, and heap memory is reused from one run to the next without a
// system call or a page fault.
class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ~ByteSink() {
    for (Block& b : blocks_) release(b);
  }

  // Space to read into; empty only when memory ran out.
  std::pair<char*, size_t> space() {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().size) {
      if (blocks_.empty()) {
        first_ = std::make_unique_for_overwrite<char[]>(kFirstBlockSize);
        blocks_.push_back({first_.get(), kFirstBlockSize, 0});
      } else {
        // An anonymous mapping takes -1 for its descriptor, as POSIX asks.
        // cppcheck-suppress invalidFunctionArg
        void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return {nullptr, 0};
        // Faults are what a large capture costs (one per 4 KiB page, and
        // expensive under virtualisation); huge pages take 512 at a time.
        advise_huge_pages(p, kBlockSize);
        blocks_.push_back({static_cast<char*>(p), kBlockSize, 0});
      }
    }
    Block& b = blocks_.back();
    return {b.data + b.used, b.size - b.used};
  }
  void commit(size_t n) {
    blocks_.back().used += n;
    total_ += n;
  }

  // Moves everything into `out`, releasing each block once it is copied, so
  // the peak is the output plus one block.
  void drain_into(std::string& out) {
    out.clear();
    out.reserve(total_);
    if (total_ >= kBlockSize) advise_huge_pages(out.data(), out.capacity());
    for (Block& b : blocks_) {
      out.append(b.data, b.used);
      release(b);
    }
    blocks_.clear();
    total_ = 0;
  }

 private:
  static constexpr size_t kFirstBlockSize = size_t{64} << 10;
  static constexpr size_t kBlockSize = size_t{8} << 20;
  static constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

  // Only a hint: the whole huge pages inside [p, p + size) may be backed by
  // huge pages; a kernel without them ignores it, and so do we.
  static void advise_huge_pages(void* p, size_t size) {
    const auto begin = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + size) & ~(kHugePage - 1);
    // The address came from mmap and goes back to the kernel as it was.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }

  struct Block {
    char* data;
    size_t size;
    size_t used;
  };
  void release(Block& b) {
    if (b.data == first_.get()) {
      first_.reset();
    } else {
      ::munmap(b.data, b.size);
    }
  }

  std::unique_ptr<char[]> first_;
  std::vector<Block> blocks_;
  size_t total_ = 0;
};

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : command.env) overridden = overridden || key == name;
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [key, value] : command.env) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int init(int in, int out, int err) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, in, 0)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, out, 1)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, err, 2)) return rc;
    // The test program may ignore SIGPIPE or block signals; the tool must
    // start with the defaults a shell would give it.
    sigset_t set;
    sigemptyset(&set);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &set)) return rc;
    sigaddset(&set, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &set)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes until both reach end of file, whichever fills first.
std::error_code drain(Fd& out, Fd& err, ByteSink& out_sink, ByteSink& err_sink) {
  struct Stream {
    Fd* fd;
    ByteSink* sink;
  } streams[2] = {{&out, &out_sink}, {&err, &err_sink}};
  for (;;) {
    pollfd fds[2];
    Stream* polled[2];
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (s.fd->get() < 0) continue;
      fds[n] = {s.fd->get(), POLLIN, 0};
      polled[n++] = &s;
    }
    if (n == 0) return {};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      auto [buf, room] = polled[i]->sink->space();
      if (buf == nullptr) return std::make_error_code(std::errc::not_enough_memory);
      ssize_t got = ::read(fds[i].fd, buf, room);
      if (got > 0) {
        polled[i]->sink->commit(static_cast<size_t>(got));
      } else if (got == 0) {
        polled[i]->fd->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return last_error();
      }
    }
  }
}

}  // namespace

std::error_code run_command(const Command& command, RunOutput& output) {
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (std::error_code ec = make_pipe(*p)) return ec;
  }

  // A child that writes a lot gets a pipe of the largest size allowed
  // without privileges: a sixteenth of the wake-ups and reads it would need
  // with the default 64 KiB. Failing that, the default pipe does the job.
  for (Pipe* p : {&out, &err}) (void)::fcntl(p->read.get(), F_SETPIPE_SZ, kPipeSize);

  SpawnSetup setup;
  if (int rc = setup.init(in.read.get(), out.write.get(), err.write.get())) {
    return {rc, std::system_category()};
  }

  std::vector<std::string> arg_strings;
  arg_strings.reserve(command.args.size() + 1);
  arg_strings.push_back(command.program);
  arg_strings.insert(arg_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers(arg_strings);
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> envp = pointers(env_strings);

  pid_t pid = -1;
  // glibc reports a failed exec through the return value, so a missing
  // program is an error here rather than a child that exits with 127.
  int rc = ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  // The child has its copies; ours must go, or the reads below never end.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) return {rc, std::system_category()};

  // Nothing is ever written to the child: from now on it reads end of input.
  in.write.reset();

  ByteSink out_sink, err_sink;
  std::error_code drain_error = drain(out.read, err.read, out_sink, err_sink);
  // Close our read ends before waiting, so a child still writing after a
  // failed drain gets EPIPE instead of blocking the wait forever.
  out.read.reset();
  err.read.reset();

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return last_error();
  }
  if (drain_error) return drain_error;

  output.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  out_sink.drain_into(output.stdout_);
  err_sink.drain_into(output.stderr_);
  return {};
}

}  // namespace golden
