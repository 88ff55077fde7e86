// The mailboxes under <state root>/kivery/:
//
//   <id>/ready        present while <id> is online (set up and not stopped)
//   <id>/new/<name>   unread messages, one file each, in the order their
//                     deliveries completed when sorted by name
//   <id>/tmp/<name>   deliveries still being written (locked by their writer)
//   <id>/lock         held by a reader, so two readers never print one message;
//                     its brief lock orders deliveries entering new/ and
//                     keeps a setup out of a removal; it holds the number of
//                     the last delivery that entered new/
//
// A message file holds the line "kiv1 <sender> <unix time in ns>\n" and then
// the body, unchanged; the time is when its body was complete. Its name in
// new/ starts with the time it entered new/, its delivery's completion, which
// is what a read shows, then the mailbox's sequence number, which orders
// deliveries of one clock tick. It is written in tmp/ and renamed into new/ only once
// it is complete and on disk, so a reader never sees part of one.

//
// Nothing below the state root is reached through a link, what kiv creates
// there is private to the user, and what it finds there must be the user's
// alone. A command over every mailbox goes on
// past one it cannot use and names it among its problems.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform.h"

namespace kiv {

inline constexpr std::size_t kMaxMessageSize = std::size_t{16} << 20;

// How long a command waits for a lock another kiv holds on the same
// mailbox: the reader lock, or the brief order lock.
inline constexpr std::chrono::seconds kLockWait{10};
// How long a command waits for the brief order lock before it says that it
// waits. Its holders keep it for a rename or a listing; deliveries that
// arrive together take turns that short without a word.
inline constexpr std::chrono::milliseconds kQuietOrderWait{500};

// What a command is waiting for, said once as it starts to wait.
enum class Wait {
  kReader,  // another read of the mailbox
  kOrder,   // the order lock: a read listing, a delivery renaming, a setup or a removal
};
using Waiting = std::function<void(Wait)>;

struct Message {
  std::string sender;
  std::int64_t unix_ns = 0;  // when its delivery completed
  std::string body;
};

struct Listener {
  std::string id;
  bool online = false;
  std::size_t unread = 0;  // the messages a read would print
};

// Each problem is a complete sentence for the user, naming the path.
using Problems = std::vector<std::string>;

struct Listing {
  std::vector<Listener> listeners;  // sorted by id
  Problems problems;
};

struct Stopped {
  std::vector<std::string> ids;  // the ids this call took offline
  Problems problems;
};

struct Cleanup {
  std::size_t removed = 0;
  Problems problems;
};

enum class Delivery { kSent, kNoPerch, kTooLarge };
enum class Removal { kRemoved, kNoMailbox, kOnline };

// Fills `buffer` with more of a message; `got` is 0 at its end.
using Source = std::function<std::error_code(char* buffer, std::size_t size, std::size_t& got)>;

// The unread messages of one mailbox, oldest first, held under its reader
// lock until this is destroyed.
class Inbox {
 public:
  // The next message; nothing once all are out. An entry that is not a
  // message (a link, a FIFO, a device, a file that does not parse) is
  // skipped and added to problems(). A message that cannot be read now (an
  // I/O error) throws Error: later ones must not come out before it.
  std::optional<Message> next();
  // Removes the message next() returned last.
  void remove_last();
  // Makes the removals durable; throws NotDurable when it cannot.
  void finish();
  const Problems& problems() const { return problems_; }

 private:
  friend class Store;

  platform::File lock_;
  platform::Dir new_;
  std::vector<platform::Entry> entries_;  // of new/, sorted by name
  std::size_t next_ = 0;
  std::size_t removed_ = 0;
  Problems problems_;
};

class Store {
 public:
  explicit Store(std::filesystem::path root);

  // Throws NotDurable when the id is online but syncing failed. A setup that
  // fails before leaves no mailbox it made itself.
  void setup(const std::string& id, const Waiting& waiting) const;
  // Whether `id` was online. Creates nothing for an id never set up.
  bool stop(const std::string& id) const;
  Stopped stop_all() const;
  // Every mailbox, online or not.
  Listing list() const;
  // Throws NotDurable when the message is in new/ but syncing failed.
  Delivery deliver(const std::string& target, const std::string& sender, const Source& body,
                   const Waiting& waiting) const;
  // The inbox of `id` under its reader lock, or nothing for an id never set
  // up; `removing` when its messages are to be removed. Each lock another
  // command holds is waited for up to kLockWait, after calling `waiting`.
  std::optional<Inbox> open_inbox(const std::string& id, bool removing, const Waiting& waiting) const;
  // Deletes a stopped mailbox with its messages, all of it or nothing,
  // under its reader lock and its order lock.
  Removal remove(const std::string& id, const Waiting& waiting) const;
  // Removes temporary files whose writer is gone.
  Cleanup cleanup() const;

 private:
  std::filesystem::path root_;
};

}  // namespace kiv
