#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"
#include "text.h"

namespace golden {

const std::string_view kExecutableExtension = "";

std::error_code make_private_temp_dir(std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return ec;
  // mkdtemp picks an unused name atomically and creates the directory 0700.
  std::string templ = (base / "golden_kiv-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return {errno, std::system_category()};
  dir = templ;
  return {};
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string path_text(const std::filesystem::path& path) {
  LossyText text(path.native());
  return std::string(text.text());
}

std::string command_text(const std::filesystem::path& path) { return path.native(); }

std::error_code read_file(const std::filesystem::path& path, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  bytes.clear();
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      bytes.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ec = {errno, std::system_category()};
      break;
    }
  }
  ::close(fd);
  return ec;
}

}  // namespace golden
