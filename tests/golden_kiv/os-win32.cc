#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

#include "os.h"
#include "proc/temp_dir.h"
#include "proc/win32_text.h"
#include "text.h"

namespace golden {

using proc::last_win32_error;
using proc::to_utf8;
using proc::to_wide;
using proc::win32_error;

const std::string_view kExecutableExtension = ".exe";

// Homes carry a name of their own, apart from the other private temporary
// directories (the tool's tests make some), because here the sweep below
// goes by the directories themselves.
constexpr std::wstring_view kHomePrefix = L"golden_kiv-home-";
constexpr std::wstring_view kMarkerSuffix = L".live";

Lease::~Lease() {
  // The marker was opened to be deleted on close: closing it removes it.
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::filesystem::path home_marker(const std::filesystem::path& dir) {
  std::filesystem::path marker = dir;
  marker += kMarkerSuffix;
  return marker;
}

// The marker is made before its home and held open with delete-on-close:
// the system deletes it when the handle goes, however the process ends. A
// home without its marker therefore belongs to a run that is gone.
// A child needs no record here: each runs in a job that ends what it holds
// when the job's last handle goes, so a run killed outright leaves none of
// them running.
void Lease::record_child(long) {}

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

// The marker goes with its run's handle here (see make_home_dir): there is
// nothing for a later run to read.
void note_home_not_removed(const std::filesystem::path&) {}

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

EnvValue env_value(const char* name) {
  // Read from the process environment itself, not the C runtime's copy,
  // which misses changes made through SetEnvironmentVariableW.
  std::wstring wide_name = to_wide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    return {EnvValue::kText, {}};
  }
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  // Only text that is valid UTF-16 counts; an unpaired surrogate is refused.
  if (!value.empty() && ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                                              static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr) == 0) {
    return {EnvValue::kNotText, {}};
  }
  return {EnvValue::kText, to_utf8(value)};
}

std::optional<std::string> env_text(const char* name) {
  EnvValue value = env_value(name);
  if (value.kind != EnvValue::kText) return std::nullopt;
  return std::move(value.text);
}

std::string path_utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

std::string path_text(const std::filesystem::path& path) { return escaped(path_utf8(path), Escaping::kOneLine); }

std::string command_text(const std::filesystem::path& path) { return path_utf8(path); }

std::error_code read_file(const std::filesystem::path& path, std::string& bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_win32_error();
  std::error_code ec;
  bytes.clear();
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buf, sizeof buf, &got, nullptr)) {
      ec = last_win32_error();
      break;
    }
    if (got == 0) break;
    bytes.append(buf, got);
  }
  ::CloseHandle(file);
  return ec;
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return last_win32_error();
  std::error_code ec;
  while (!bytes.empty()) {
    DWORD put = 0;
    const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), size, &put, nullptr)) {
      ec = last_win32_error();
      break;
    }
    bytes.remove_prefix(put);
  }
  if (!::CloseHandle(file) && !ec) ec = last_win32_error();
  return ec;
}

// The console handler's thread hears a stop there whatever the program
// writes; the streams stay as they are.
bool route_standard_streams(const StreamWriter&) { return false; }

}  // namespace golden
