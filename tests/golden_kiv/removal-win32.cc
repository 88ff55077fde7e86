#include <windows.h>

#include "removal.h"

namespace golden {

std::error_code remove_tree(const std::filesystem::path& dir, std::filesystem::path& failed,
                            const RemovalProgress& progress) {
  std::error_code ec;
  // Told once, before the work: remove_all cannot be interrupted.
  if (progress && !progress(0)) {
    failed = dir;
    return RemovalError::kStopped;
  }
  // A read-only file cannot be deleted here; the program owns its homes, so
  // that attribute goes first.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const DWORD attributes = ::GetFileAttributesW(it->path().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      (void)::SetFileAttributesW(it->path().c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
  }
  ec.clear();
  std::filesystem::remove_all(dir, ec);
  if (ec) failed = dir;
  return ec;
}

}  // namespace golden
