#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "system_io.h"
#include "text.h"
#include "unique_fd.h"

namespace golden {

const std::string_view kExecutableExtension = "";

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

EnvValue env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  if (!is_valid_utf8(value)) return {EnvValue::kNotText, {}};
  return {EnvValue::kText, value};
}

std::optional<std::string> env_text(const char* name) {
  EnvValue value = env_value(name);
  if (value.kind != EnvValue::kText) return std::nullopt;
  return std::move(value.text);
}

std::string path_utf8(const std::filesystem::path& path) {
  const LossyText text(path.native());
  return std::string(text.text());
}

// From the path's own bytes, so that an invalid byte shows as what it is.
std::string path_text(const std::filesystem::path& path) { return escaped(path.native(), Escaping::kOneLine); }

std::string command_text(const std::filesystem::path& path) { return path.native(); }

std::error_code read_file(const std::filesystem::path& path, std::string& bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_error();
  bytes.clear();
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      bytes.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      return {};
    } else if (errno != EINTR) {
      return last_error();
    }
  }
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return last_error();
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put >= 0) {
      bytes.remove_prefix(static_cast<size_t>(put));
    } else if (errno != EINTR) {
      return last_error();
    }
  }
  // A file system that writes late (NFS) says here that the write failed.
  if (::close(fd.release()) != 0) return last_error();
  return {};
}

namespace {

struct Route {
  const StreamWriter* write;
  proc::Output output;
};

ssize_t write_routed(void* cookie, const char* bytes, size_t size) {
  const Route& route = *static_cast<const Route*>(cookie);
  (*route.write)(route.output, {bytes, size});
  // Said written even when a stop's deadline dropped it: the stream must
  // not fail and turn later writes away.
  return static_cast<ssize_t>(size);
}

}  // namespace

bool route_standard_streams(const StreamWriter& write) {
  // Made once, and kept to the end: the streams are written to as the
  // program exits.
  static Route out{&write, proc::Output::kStdout};
  static Route err{&write, proc::Output::kStderr};
  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  const cookie_io_functions_t io{nullptr, write_routed, nullptr, nullptr};
  for (auto [stream, route, mode] : {std::tuple{&stdout, &out, _IOFBF}, std::tuple{&stderr, &err, _IONBF}}) {
    FILE* routed = ::fopencookie(route, "w", io);
    if (routed == nullptr) continue;
    (void)std::fflush(*stream);
    // Written out at each flush, which GoogleTest makes after every line.
    (void)std::setvbuf(routed, nullptr, mode, mode == _IONBF ? 0 : 65536);
    *stream = routed;
  }
  return terminal;
}

}  // namespace golden
