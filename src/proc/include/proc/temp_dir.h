// Private temporary directories for the children's surroundings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace proc {

// Where new temporary directories go, and why there: the variable that
// named it (POSIX: TMPDIR, TMP, TEMP or TEMPDIR, the first set and not
// empty; Windows: TMP or TEMP), or "the system default". The path is
// absolute: a relative TMPDIR is taken from the working directory, so the
// homes and every path handed to a child are absolute.
struct TempBase {
  std::filesystem::path path;
  std::string origin;
};
TempBase temp_base();

// Creates a new directory in temp_base(), named `prefix` and a part no other
// caller gets, readable only by this user (Windows: it inherits the access
// list of the base, by default the user's own profile).
std::error_code make_private_temp_dir(std::string_view prefix, std::filesystem::path& dir);

#ifdef _WIN32
// A new name in temp_base(): `prefix`, then a part that no other caller in
// this process gets (the process id and a counter) and that other programs
// are unlikely to guess (a random part). POSIX has mkdtemp for this.
std::filesystem::path unique_temp_name(std::string_view prefix);
#endif

}  // namespace proc
