// Removing a home whatever the tool did to it, and whatever moves beside it
// meanwhile; one file per platform implements it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

namespace golden {

// Why a removal left something, beyond what the system says.
enum class RemovalError {
  kMoved = 1,   // a directory moved while it was being removed; given up
  kMountPoint,  // another mount, of another file system or the same one
  kStopped,     // the caller's progress callback said stop
};
const std::error_category& removal_category();
inline std::error_code make_error_code(RemovalError e) { return {static_cast<int>(e), removal_category()}; }

// Told, now and then while a removal goes on (every few hundred entries,
// and at least every 50 ms of work), how many entries it has removed so
// far; returns whether to go on.
using RemovalProgress = std::function<bool(uint64_t removed)>;

// Removes `dir` with everything below it, and nothing outside it, whatever
// moves beside it. The program owns its homes, so a directory the tool left
// without its owner's permission bits gets them back first. A link is
// removed, never followed; a mount point is never entered and is named
// (kMountPoint); a directory that moved away while it was being removed is
// given up (kMoved). It takes time in proportion to the number of entries,
// at any depth, and holds a bounded number of directories open. On failure
// `failed` names the first entry that could not be removed; the rest is
// removed all the same, except after kMoved and kStopped, which end it.
std::error_code remove_tree(const std::filesystem::path& dir, std::filesystem::path& failed,
                            const RemovalProgress& progress = {});

}  // namespace golden

template <>
struct std::is_error_code_enum<golden::RemovalError> : std::true_type {};
