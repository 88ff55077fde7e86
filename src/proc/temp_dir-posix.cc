#include <cerrno>
#include <cstdlib>
#include <string>

#include "proc/temp_dir.h"

namespace proc {

TempBase temp_base() {
  // The variables the C++ library's temp_directory_path reads, in its order.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // A relative TMPDIR would name another place for a child that starts
    // elsewhere; taken from our working directory, it names one place.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(value, ec);
    return {ec ? std::filesystem::path(value) : path, name};
  }
  return {"/tmp", "the system default"};
}

std::error_code make_private_temp_dir(std::string_view prefix, std::filesystem::path& dir) {
  // mkdtemp picks an unused name atomically and creates the directory 0700.
  std::string templ = (temp_base().path / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(templ.data()) == nullptr) return {errno, std::system_category()};
  dir = templ;
  return {};
}

}  // namespace proc
