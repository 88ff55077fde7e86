// The mailboxes under <state root>/kivery/:
//
//   <id>/ready        present while <id> is online (set up and not stopped)
//   <id>/new/<name>   unread messages, one file each, oldest name first
//   <id>/tmp/<name>   deliveries still being written (locked by their writer)
//   <id>/lock         held by a reader, so two readers never print one message
//
// A message file holds the line "kiv1 <sender> <unix time in ns>\n" and then
// the body, unchanged. It is written in tmp/ and renamed into new/ only once
// it is complete and on disk, so a reader never sees part of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv {

inline constexpr std::size_t kMaxMessageSize = std::size_t{16} << 20;

// Something kiv cannot do; what() is a complete sentence for the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Listener {
  std::string id;
  bool online = false;
  std::size_t unread = 0;
};

enum class Delivery { kSent, kNoPerch, kTooLarge };

// Fills `buffer` with more of a message; `got` is 0 at its end.
using Source = std::function<std::error_code(char* buffer, std::size_t size, std::size_t& got)>;
// Takes one message as read prints it. The message is removed from the inbox
// only when this returns no error.
using Sink = std::function<std::error_code(std::string_view framed)>;

class Store {
 public:
  explicit Store(std::filesystem::path root);

  // Throws when the state root or kivery/ exists but cannot be used, so every
  // command names the real culprit rather than a path deep inside it.
  void check() const;

  void setup(const std::string& id) const;
  // Whether `id` was online. Creates nothing for an id never set up.
  bool stop(const std::string& id) const;
  // Every mailbox, online or not, sorted by id.
  std::vector<Listener> list() const;
  Delivery deliver(const std::string& target, const std::string& sender, const Source& body) const;
  // Hands the unread messages of `id` to `sink`, oldest first, removing each
  // once the sink took it. Returns how many it handed over.
  std::size_t read(const std::string& id, const Sink& sink) const;
  // Removes temporary files whose writer is gone. Returns how many.
  std::size_t cleanup() const;

 private:
  std::filesystem::path kivery_;
  std::filesystem::path root_;
};

// The header line read prints before each body: "From <sender> <time> <length>".
std::string frame(std::string_view sender, std::int64_t unix_ns, std::string_view body);

// `unix_ns` as ISO-8601 UTC with nanoseconds, e.g. 2024-05-06T07:08:09.000000001Z.
std::string utc_time(std::int64_t unix_ns);

}  // namespace kiv
