#include <windows.h>

#include "home.h"
#include "proc/temp_dir.h"
#include "proc/win32_text.h"
#include "system_io.h"

namespace golden {

using proc::last_win32_error;
using proc::to_utf8;
using proc::win32_error;

namespace {

// Homes carry a name of their own, apart from the other private temporary
// directories (the tool's tests make some), because here the sweep below
// goes by the directories themselves.
constexpr std::wstring_view kHomePrefix = L"golden_kiv-home-";
constexpr std::wstring_view kMarkerSuffix = L".live";

}  // namespace

Lease::~Lease() {
  // The marker was opened to be deleted on close: closing it removes it.
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The marker goes with its run's handle here (see make_home_dir): there is
// nothing for a later run to read.
void HeldMarker::note_not_removed() const {}

std::filesystem::path home_marker(const std::filesystem::path& dir) {
  std::filesystem::path marker = dir;
  marker += kMarkerSuffix;
  return marker;
}

// The marker is made before its home and held open with delete-on-close:
// the system deletes it when the handle goes, however the process ends. A
// home without its marker therefore belongs to a run that is gone.
std::error_code make_home_dir(std::filesystem::path& dir, Lease& lease) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = proc::unique_temp_name(to_utf8(kHomePrefix));
    HANDLE marker =
        ::CreateFileW(home_marker(candidate).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (marker == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      if (error == ERROR_FILE_EXISTS) continue;
      return win32_error(error);
    }
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      dir = candidate;
      lease.handle_ = reinterpret_cast<intptr_t>(marker);
      return {};
    }
    DWORD error = ::GetLastError();
    ::CloseHandle(marker);
    if (error != ERROR_ALREADY_EXISTS) return win32_error(error);
  }
  return win32_error(ERROR_ALREADY_EXISTS);
}

std::vector<std::string> remove_homes_of_dead_runs(const RemovalProgress&) {
  std::vector<std::string> notes;
  std::error_code ec;
  const std::filesystem::path base = proc::temp_base().path;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path home = it->path();
    const std::wstring name = home.filename().native();
    if (!name.starts_with(kHomePrefix) || name.ends_with(kMarkerSuffix)) continue;
    // Only a real directory of ours: a link or junction is left alone.
    const DWORD attributes = ::GetFileAttributesW(home.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    if (::GetFileAttributesW(home_marker(home).c_str()) != INVALID_FILE_ATTRIBUTES ||
        ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      continue;  // its run is alive, or we cannot tell
    }
    std::filesystem::path failed;
    if (std::error_code remove_ec = remove_tree(home, failed)) {
      notes.push_back("golden_kiv: cannot remove " + path_text(failed) +
                      " that a run killed outright left behind: " + remove_ec.message() + "; the next run tries again");
    }
  }
  return notes;
}

std::error_code temp_dir_error(const std::filesystem::path& dir) {
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_win32_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return win32_error(ERROR_DIRECTORY);
  return {};
}

}  // namespace golden
