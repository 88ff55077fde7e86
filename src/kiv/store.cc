#include "store.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <new>
#include <random>
#include <utility>

#include "durability_hook.h"
#include "error.h"
#include "id.h"

namespace kiv {
namespace fs = std::filesystem;
using platform::Dir;
using platform::Entry;
using platform::File;
using platform::Kind;
using platform::Refusal;

namespace {

constexpr std::string_view kMagic = "kiv1";
// The time in a header is written with this many digits, so that it can be
// filled in at the end of a delivery without moving the body.
constexpr std::size_t kTimeDigits = 20;
// The longest header line: the magic word, a sender, the time, two blanks
// and the line break.
constexpr std::size_t kMaxHeader = kMagic.size() + 1 + kMaxIdLength + 1 + kTimeDigits + 1;

std::string describe(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "a regular file";
    case Kind::kDirectory:
      return "a directory";
    case Kind::kLink:
      return "a symbolic link";
    case Kind::kFifo:
      return "a FIFO";
    case Kind::kDevice:
      return "a device";
    case Kind::kMissing:
    case Kind::kOther:
      break;
  }
  return "a special file";
}

// A path as kiv prints it: names come from the state directory, and a
// planted line break or escape sequence must not reach the terminal.
std::string shown(const fs::path& path) { return "'" + visible(path.string()) + "'"; }

[[noreturn]] void fail(const fs::path& path, const std::string& why) {
  throw Error("cannot use " + shown(path) + ": " + why);
}

[[noreturn]] void fail(const fs::path& path, const std::error_code& ec) { fail(path, ec.message()); }

bool missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// The state root and kivery/ are where one user's state locks another out
// (made by the administrator in their home, or first in a shared root):
// the message says whose it is and what to do instead.
// A link of another user's on the way to the state root is named as whose.
[[noreturn]] void fail_state(const fs::path& path, const std::error_code& ec, const fs::path& link = {}) {
  if (ec != Refusal::kOtherOwner && ec != Refusal::kInOtherUsersDir && ec != Refusal::kOtherUsersLink) fail(path, ec);
  std::string why = ec.message();
  fs::path owned = ec == Refusal::kOtherUsersLink ? link : path;
  std::error_code exists_ec;
  // Refused for its parent: the nearest directory that exists is whose.
  while (ec == Refusal::kInOtherUsersDir && owned.has_relative_path() && !fs::exists(owned, exists_ec))
    owned = owned.parent_path();
  if (const std::optional<std::uint32_t> uid = platform::owner_of(owned))
    why += " (" + shown(owned) + " belongs to uid " + std::to_string(*uid) + ")";
  fail(path, why + "; set YEB_HOME to a directory of your own");
}

// Opens the directory `name` in `parent`; false when there is none.
bool open_existing(const Dir& parent, std::string_view name, Dir& out) {
  if (std::error_code ec = parent.open_dir(name, false, out)) {
    if (missing(ec)) return false;
    fail(parent.path() / name, ec);
  }
  return true;
}

Dir open_required(const Dir& parent, std::string_view name) {
  Dir dir;
  if (std::error_code ec = parent.open_dir(name, false, dir)) fail(parent.path() / name, ec);
  return dir;
}

// kivery/; not open when it, or the state root, does not exist and `create`
// is false. The state root may be a link: the user chose it. A link to
// nothing is not "no state yet", which would make every command a quiet
// no-op on a typo.
Dir open_kivery(const fs::path& root, bool create) {
  Dir state;
  fs::path link;
  if (std::error_code ec = Dir::open(root, create, state, &link)) {
    std::error_code link_ec;
    if (ec == Refusal::kDanglingLink) {
      const std::string target = shown(fs::read_symlink(link, link_ec));
      if (link == root) fail(root, "it is a symbolic link to " + target + ", which does not exist");
      fail(root,
           "the symbolic link " + shown(link) + " on the way to it leads to " + target + ", which does not exist");
    }
    // Where the walk cannot tell (Windows), the state root itself is looked at.
    if (missing(ec) && fs::is_symlink(fs::symlink_status(root, link_ec)))
      fail(root, "it is a symbolic link to " + shown(fs::read_symlink(root, link_ec)) + ", which does not exist");
    if (!create && missing(ec)) return {};
    fail_state(root, ec, link);
  }
  Dir kivery;
  if (std::error_code ec = state.open_dir("kivery", create, kivery); ec && !(missing(ec) && !create))
    fail_state(state.path() / "kivery", ec);
  return kivery;
}

void sync(const Dir& dir) {
  if (std::error_code ec = dir.sync()) fail(dir.path(), ec);
}

std::optional<std::int64_t> name_time(std::string_view name);

// The order of names in new/: the order of their times. Zero-padded times
// sort as text, but for the negative ones an earlier kiv stored while the
// clock read before 1970: "-…20" is older than "-…10" and sorts after it.
// Those come first, by their times; everything else by name.
bool sorts_before(const Entry& a, const Entry& b) {
  const auto negative = [](const std::string& name) {
    std::optional<std::int64_t> time = name_time(name);
    return time && *time < 0 ? time : std::nullopt;
  };
  const std::optional<std::int64_t> a_time = negative(a.name);
  const std::optional<std::int64_t> b_time = negative(b.name);
  if (a_time.has_value() != b_time.has_value()) return a_time.has_value();
  if (a_time && *a_time != *b_time) return *a_time < *b_time;
  return a.name < b.name;
}

std::vector<Entry> entries(const Dir& dir) {
  std::vector<Entry> found;
  if (std::error_code ec = dir.list(found)) fail(dir.path(), ec);
  std::sort(found.begin(), found.end(), sorts_before);
  return found;
}

// Whether the mailbox is online: its ready is a regular file.
bool online(const Dir& mailbox) {
  Kind kind = Kind::kMissing;
  if (std::error_code ec = mailbox.kind("ready", kind)) fail(mailbox.path() / "ready", ec);
  if (kind == Kind::kLink) fail(mailbox.path() / "ready", Refusal::kLink);
  if (kind != Kind::kMissing && kind != Kind::kFile) fail(mailbox.path() / "ready", "it is " + describe(kind));
  return kind == Kind::kFile;
}

bool take_offline(const Dir& mailbox) {
  Kind kind = Kind::kMissing;
  if (std::error_code ec = mailbox.kind("ready", kind)) fail(mailbox.path() / "ready", ec);
  // Looked at first: removing a name that is not there fails on a
  // read-only file system, and an id already stopped needs nothing.
  if (kind == Kind::kMissing) return false;
  if (std::error_code ec = mailbox.remove("ready", false)) {
    if (missing(ec)) return false;
    fail(mailbox.path() / "ready", ec);
  }
  sync(mailbox);
  return true;
}

// Calls `use` with each mailbox, in the order of their ids. A mailbox that
// cannot be used is named in `problems` and the rest still get their turn.
template <typename Use>
void for_each_mailbox(const Dir& kivery, Problems& problems, const Use& use) {
  for (const Entry& entry : entries(kivery)) {
    if (const std::optional<std::string> problem = id_problem(entry.name)) {
      // An earlier kiv took ids that no longer pass, and no command can
      // name them now; a mailbox left out without a word would strand its
      // messages. Anything else with such a name is not kiv's.
      if (entry.kind == Kind::kDirectory)
        problems.push_back("cannot use " + shown(kivery.path() / entry.name) + ": its name " + *problem +
                           ", so it is no longer a valid id; rename it to a valid id to read its messages");
      continue;
    }
    try {
      Dir mailbox;
      if (open_existing(kivery, entry.name, mailbox)) use(entry.name, mailbox);
    } catch (const Error& error) {
      problems.emplace_back(error.what());
    }
  }
}

// The lock file of a mailbox, open for writing when `writable`. With
// `gone`, a mailbox deleted meanwhile (its lock can no longer be made) sets
// it instead of failing. `created` says whether this call made it.
File open_lock(const Dir& mailbox, bool writable, bool* gone = nullptr, bool* created = nullptr) {
  File lock;
  if (std::error_code ec = File::open_lock(mailbox, "lock", writable, lock, created)) {
    if (gone != nullptr && missing(ec)) {
      *gone = true;
      return lock;
    }
    Kind kind = Kind::kOther;
    if (ec == Refusal::kNotRegularFile && !mailbox.kind("lock", kind) && kind != Kind::kFile)
      fail(mailbox.path() / "lock", "it is " + describe(kind) + ", not a regular file");
    fail(mailbox.path() / "lock", ec);
  }
  return lock;
}

// Held while a reader lists new/ (shared), while a delivery takes its time
// and renames its message in (exclusive): messages enter new/ in the order
// of their times, and no listing sees a later one without an earlier. A
// setup and a removal hold it too (exclusive), so that neither sees the
// other's half-made or half-removed mailbox. Nobody holds it while waiting
// for anything but the file system; it is waited for at most kLockWait all
// the same, saying so once it has waited kQuietOrderWait, and on giving up
// `undone` says what did not happen.
class OrderLock {
 public:
  OrderLock(File& lock, const Dir& mailbox, const std::string& id, bool exclusive, const Waiting& waiting,
            const char* undone)
      : lock_(lock) {
    const auto start = std::chrono::steady_clock::now();
    std::error_code ec = lock_.lock_brief(exclusive, start + kQuietOrderWait);
    if (ec == std::errc::timed_out) {
      waiting(Wait::kOrder);
      ec = lock_.lock_brief(exclusive, start + kLockWait);
    }
    if (ec == std::errc::timed_out)
      throw Error("another kiv command kept '" + id + "' busy (waited " + std::to_string(kLockWait.count()) + " s); " +
                  undone);
    if (ec) fail(mailbox.path() / "lock", ec);
  }
  ~OrderLock() { lock_.unlock_brief(); }
  OrderLock(const OrderLock&) = delete;
  OrderLock& operator=(const OrderLock&) = delete;

 private:
  File& lock_;
};

// The reader lock of a mailbox; with `gone` set and the file not open when
// the mailbox was deleted before its lock could be opened.
File take_reader_lock(const Dir& mailbox, const std::string& id, bool writable, const Waiting& waiting, bool& gone) {
  File lock = open_lock(mailbox, writable, &gone);
  if (gone) return lock;
  std::error_code ec = lock.lock(std::chrono::steady_clock::now());
  if (ec == std::errc::timed_out) {
    waiting(Wait::kReader);
    ec = lock.lock(std::chrono::steady_clock::now() + kLockWait);
  }
  if (ec == std::errc::timed_out)
    throw Error("another read of '" + id + "' is in progress (waited " + std::to_string(kLockWait.count()) +
                " s); nothing was removed");
  if (ec) fail(mailbox.path() / "lock", ec);
  return lock;
}

// Whether `lock` is still the mailbox's lock. A removal deletes the lock it
// holds; whoever opened that file before, and got its turn after, holds a
// lock nobody else will ever take again (a setup makes a new one), and must
// look at the mailbox afresh.
bool current(const File& lock, const Dir& mailbox) {
  File::Status status;
  if (std::error_code ec = lock.stat(status)) fail(mailbox.path() / "lock", ec);
  return status.linked;
}

// How many times a command starts over because a removal of the same id
// deleted the mailbox it had opened. Each time needs another removal to
// run to its end meanwhile.
constexpr int kAttempts = 8;

// The time a message entered new/, from the start of the name kiv gave it
// (see message_name()); nothing for a name of another form.
std::optional<std::int64_t> name_time(std::string_view name) {
  if (name.size() <= kTimeDigits || name[kTimeDigits] != '.') return std::nullopt;
  std::int64_t ns = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + kTimeDigits, ns);
  // A negative time is what kivs before this one named a delivery made
  // while the clock read before 1970; such a message must still come out.
  if (ec != std::errc() || end != name.data() + kTimeDigits) return std::nullopt;
  return ns;
}

struct Header {
  std::string_view sender;
  std::int64_t unix_ns = 0;
  std::size_t size = 0;  // of the line, with its line break
};

// A sender is shown as it stands: printable ASCII without blanks. It is not
// held to today's id rules, so that messages from senders that were valid
// ids when they wrote stay readable.
bool plain_word(std::string_view word) {
  return !word.empty() && word.size() <= kMaxIdLength &&
         std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::optional<Header> parse_header(std::string_view bytes) {
  const std::size_t eol = bytes.find('\n');
  if (eol == std::string_view::npos || eol + 1 > kMaxHeader) return std::nullopt;
  std::string_view line = bytes.substr(0, eol);
  if (!line.starts_with(kMagic) || line.size() <= kMagic.size() || line[kMagic.size()] != ' ') return std::nullopt;
  line.remove_prefix(kMagic.size() + 1);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  Header header;
  header.sender = line.substr(0, blank);
  const std::string_view time = line.substr(blank + 1);
  // Negative, as for name_time(): written while the clock read before 1970.
  const std::string_view digits = time.starts_with('-') ? time.substr(1) : time;
  if (!plain_word(header.sender) || digits.empty() || time.size() > kTimeDigits ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), header.unix_ns);
  if (ec != std::errc() || end != time.data() + time.size()) return std::nullopt;
  header.size = eol + 1;
  return header;
}

// Reads from `file` until its end, but never more than `limit` bytes.
std::error_code read_up_to(File& file, std::size_t limit, std::string& bytes) {
  std::size_t got_total = 0;
  for (;;) {
    if (got_total == bytes.size()) {
      if (bytes.size() >= limit) break;
      bytes.resize(std::min(limit, std::max<std::size_t>(bytes.size() * 2, 4096)));
    }
    std::size_t got = 0;
    if (std::error_code ec = file.read(bytes.data() + got_total, bytes.size() - got_total, got)) return ec;
    if (got == 0) break;
    got_total += got;
  }
  bytes.resize(got_total);
  return {};
}

enum class Verdict { kMessage, kGone, kNotMessage, kUnreadable };

// What a read makes of the entry of new/: a message (read whole into
// `message` when one is given, otherwise only its header is checked), an
// entry that has vanished, something that is not a message, or a file that
// cannot be read now (an I/O error, no descriptor left), with `why`. Only
// regular files are opened, without following a link or waiting on a FIFO,
// and never more is read than the largest message holds.
Verdict examine(const Dir& inbox, const Entry& entry, Message* message, std::string& why) {
  if (entry.kind != Kind::kFile) {
    why = "it is " + describe(entry.kind) + ", not a message";
    return Verdict::kNotMessage;
  }
  File file;
  if (std::error_code ec = File::open_read(inbox, entry.name, file)) {
    if (missing(ec)) return Verdict::kGone;
    why = ec == Refusal::kLink ? "it is a symbolic link, not a message" : ec.message();
    // A socket that took the name since the listing cannot be opened.
    return ec == Refusal::kLink || ec == std::errc::no_such_device_or_address ? Verdict::kNotMessage
                                                                              : Verdict::kUnreadable;
  }
  platform::File::Status status;
  if (std::error_code ec = file.stat(status)) {
    why = ec.message();
    return Verdict::kUnreadable;
  }
  if (status.kind != Kind::kFile) {
    why = "it is " + describe(status.kind) + ", not a message";
    return Verdict::kNotMessage;
  }
  if (status.untrusted) {
    why = status.untrusted.message() + ", so it is not taken for a message";
    return Verdict::kNotMessage;
  }
  const std::uint64_t size = status.size;
  constexpr std::size_t kLargest = kMaxMessageSize + kMaxHeader;
  if (size > kLargest) {
    why = "it is larger than any message (" + std::to_string(size) + " bytes)";
    return Verdict::kNotMessage;
  }
  // Sized from the file, one byte over to see its end in the same read.
  std::string bytes(message != nullptr ? static_cast<std::size_t>(size) + 1 : kMaxHeader, '\0');
  if (std::error_code ec = read_up_to(file, message != nullptr ? kLargest + 1 : kMaxHeader, bytes)) {
    why = ec.message();
    return Verdict::kUnreadable;
  }
  const std::optional<Header> header = parse_header(bytes);
  if (!header) {
    why = "it is not a message: its first line is not a kiv header";
    return Verdict::kNotMessage;
  }
  if (message != nullptr) {
    if (bytes.size() > kLargest) {
      why = "it is larger than any message";
      return Verdict::kNotMessage;
    }
    message->sender = header->sender;
    // new/ is ordered by the times in the names, which is what a read shows;
    // a file named otherwise has only its header's.
    message->unix_ns = name_time(entry.name).value_or(header->unix_ns);
    message->body = bytes.substr(header->size);
  }
  return Verdict::kMessage;
}

std::size_t count_messages(const Dir& mailbox) {
  Dir inbox;
  if (!open_existing(mailbox, "new", inbox)) return 0;
  std::size_t count = 0;
  for (const Entry& entry : entries(inbox)) {
    std::string why;
    const Verdict verdict = examine(inbox, entry, nullptr, why);
    // A read would stop there: no count would be exact.
    if (verdict == Verdict::kUnreadable) fail(inbox.path() / entry.name, why);
    count += verdict == Verdict::kMessage;
  }
  return count;
}

// The directories of a stopped mailbox with what they hold, all of it kiv's
// to remove: messages in new/, regular files (deliveries) in tmp/. A
// mailbox holding anything kiv never puts there is refused as a whole, so
// that its owner finds it as it was.
std::vector<std::pair<Dir, std::vector<Entry>>> removable_parts(const Dir& mailbox) {
  const auto foreign = [&](const fs::path& path) {
    return Error("cannot remove " + shown(mailbox.path()) + ": it holds " + shown(path) +
                 ", which kiv did not put there; nothing was removed");
  };
  std::vector<std::pair<Dir, std::vector<Entry>>> parts;
  for (const Entry& entry : entries(mailbox)) {
    // ready is kiv's too: a setup that made it since the mailbox was seen
    // offline makes the removal refuse an online id, under the lock.
    if ((entry.name == "lock" || entry.name == "ready") && entry.kind == Kind::kFile) continue;
    if ((entry.name != "new" && entry.name != "tmp") || entry.kind != Kind::kDirectory)
      throw foreign(mailbox.path() / entry.name);
    Dir part = open_required(mailbox, entry.name);
    std::vector<Entry> inside = entries(part);
    const bool inbox = entry.name == "new";
    for (const Entry& item : inside) {
      std::string why;
      const Verdict verdict = item.kind != Kind::kFile ? Verdict::kNotMessage
                              : inbox                  ? examine(part, item, nullptr, why)
                                                       : Verdict::kMessage;
      if (verdict == Verdict::kUnreadable)
        throw Error("cannot remove " + shown(mailbox.path()) + ": cannot read " + shown(part.path() / item.name) +
                    ": " + why + "; nothing was removed");
      if (verdict == Verdict::kNotMessage) throw foreign(part.path() / item.name);
    }
    parts.emplace_back(std::move(part), std::move(inside));
  }
  return parts;
}

// Read as seconds and nanoseconds: the system clock's own nanosecond count
// runs out of 64 bits after 2262-04-11 and wraps round to before 1970.
std::int64_t now_ns() {
  constexpr std::int64_t kBillion = 1'000'000'000;
  constexpr std::int64_t kLastSecond = std::numeric_limits<std::int64_t>::max() / kBillion - 1;
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  if (std::error_code ec = platform::wall_clock(seconds, nanoseconds))
    throw Error("cannot read the system clock: " + ec.message() + "; nothing was delivered");
  if (seconds > kLastSecond)
    throw Error(
        "the system clock is set after 2262-04-11, later than the times kiv stores (nanoseconds since 1970 in 64 "
        "bits) reach; nothing was delivered");
  return seconds * kBillion + nanoseconds;
}

// The time a delivery records. A clock before 1970 would give a negative
// time, which sorts in new/ against the order of times and which kivs
// before this one cannot read back: the delivery is refused instead.
std::int64_t delivery_time() {
  const std::int64_t ns = now_ns();
  if (ns < 0) throw Error("the system clock is set before 1970; nothing was delivered");
  return ns;
}

std::string time_digits(std::int64_t ns) {
  char digits[kTimeDigits + 1];
  // At most 19 digits and a sign for a 64-bit number: it always fits.
  (void)std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(ns));
  return digits;
}

std::uint32_t random_part() {
  static std::mt19937 random{std::random_device{}()};
  return static_cast<std::uint32_t>(random());
}

// A delivery's file in tmp/: the pid and a random part keep names from
// concurrent deliveries apart.
std::string temp_name(std::int64_t ns) {
  char name[64];
  // At most 20 + 1 + 10 + 1 + 8 characters: it always fits.
  (void)std::snprintf(name, sizeof name, "%s.%u.%08x", time_digits(ns).c_str(), platform::process_id(), random_part());
  return name;
}

// A message's name in new/: zero-padded time first, so that names sort
// oldest first, then the mailbox's sequence number, as wide, so that
// messages of one clock tick sort in the order they entered. The pid and a
// random part keep a name from replacing another even if the number was
// lost (a crash before the lock file reached the disk).
std::string message_name(std::int64_t ns, std::uint64_t sequence) {
  char name[80];
  // At most 20 + 1 + 20 + 1 + 10 + 1 + 8 characters: it always fits.
  (void)std::snprintf(name, sizeof name, "%s.%020llu.%u.%08x", time_digits(ns).c_str(),
                      static_cast<unsigned long long>(sequence), platform::process_id(), random_part());
  return name;
}

// The next sequence number of a mailbox's deliveries. It is kept in the
// first bytes of the lock file, which nothing else reads, and taken under
// the exclusive order lock, so no two deliveries into a mailbox take the
// same. The clock cannot give the order alone: a coarse one gives many
// deliveries the same time, and the pid that names them starts over.
std::uint64_t next_sequence(File& lock, const Dir& mailbox) {
  constexpr std::size_t kDigits = 20;
  char digits[kDigits] = {};
  std::size_t got = 0;
  if (std::error_code ec = lock.read_at(0, digits, sizeof digits, got)) fail(mailbox.path() / "lock", ec);
  std::uint64_t last = 0;
  // A lock file that holds no number yet (a new mailbox, or one an earlier
  // kiv made) starts the count.
  if (got != kDigits || std::from_chars(digits, digits + kDigits, last).ptr != digits + kDigits) last = 0;
  const std::uint64_t next = last + 1;
  char text[kDigits + 1];
  (void)std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(next));
  if (std::error_code ec = lock.write_at(0, {text, kDigits})) fail(mailbox.path() / "lock", ec);
  return next;
}

}  // namespace

std::optional<Message> Inbox::next() {
  while (next_ < entries_.size()) {
    const Entry& entry = entries_[next_++];
    Message message;
    std::string why;
    Verdict verdict = Verdict::kUnreadable;
    try {
      verdict = examine(new_, entry, &message, why);
    } catch (const std::bad_alloc&) {
      // A memory limit: the message is as unreadable for now as after an
      // I/O error, and must be named, or it blocks every later read unseen.
      why = "there is not enough memory to hold it";
    }
    switch (verdict) {
      case Verdict::kMessage:
        return message;
      case Verdict::kGone:
        break;
      case Verdict::kNotMessage:
        problems_.push_back("skipped " + shown(new_.path() / entry.name) + ": " + why);
        break;
      case Verdict::kUnreadable:
        // Skipping it would show later messages first, and it would come
        // out on the next read with an earlier time: the read ends here.
        throw Error("cannot read the message " + shown(new_.path() / entry.name) + ": " + why +
                    "; it and the messages after it were left unread");
    }
  }
  return std::nullopt;
}

void Inbox::remove_last() {
  const std::string& name = entries_.at(next_ - 1).name;
  if (std::error_code ec = new_.remove(name, false)) fail(new_.path() / name, ec);
  ++removed_;
}

void Inbox::finish() {
  const std::size_t removed = std::exchange(removed_, 0);
  if (removed == 0) return;
  if (std::error_code ec = new_.sync())
    throw NotDurable("cannot sync " + shown(new_.path()) + ": " + ec.message() +
                     "; after a crash removed messages may come back");
}

Store::Store(fs::path root) : root_(std::move(root)) {}

namespace {

// What one setup made itself, so that a setup that fails removes that and
// nothing else: another setup of the same id may have made the rest, and
// brought it online.
struct Made {
  bool mailbox = false;
  bool lock = false;
  bool new_dir = false;
  bool tmp_dir = false;
};

// Undoes a setup that failed before its id was online (a full disk, most
// likely), so that no half-made mailbox passes for a stopped one. Called
// under the order lock, so nothing else changes the mailbox meanwhile; a
// mailbox that is online by now (another setup of the id finished first)
// or that a read holds is left as it is, and of the rest only what this
// setup made goes, and a directory only while it is empty.
void undo_setup(const Dir& kivery, const Dir& mailbox, File& lock, const std::string& id, const Made& made) {
  try {
    if (online(mailbox)) return;
  } catch (const Error&) {
    return;  // what it is cannot be told: it stays
  }
  // A read's lock stays that read's: deleted under it, the next read would
  // make a new one and print the same messages.
  if (lock.lock(std::chrono::steady_clock::time_point::min())) return;
  if (made.new_dir) (void)mailbox.remove("new", true);
  if (made.tmp_dir) (void)mailbox.remove("tmp", true);
  // Removed while the order lock is held: whoever waits for it next sees
  // that it is no longer linked, and starts over.
  if (made.lock) (void)mailbox.remove("lock", false);
  if (made.mailbox) (void)kivery.remove(id, true);
}

// Makes what an online mailbox needs, then `ready`. Everything a read needs
// exists before: a read must not need a new inode (the file system may have
// none left) nor, with --keep, a writable file system.
void make_online(const Dir& mailbox, Made& made) {
  for (const auto& [sub, made_it] : {std::pair{"new", &made.new_dir}, std::pair{"tmp", &made.tmp_dir}}) {
    Dir dir;
    if (std::error_code ec = mailbox.open_dir(sub, true, dir, made_it)) fail(mailbox.path() / sub, ec);
  }
  if (!online(mailbox)) {
    File ready;
    std::error_code ec = File::create(mailbox, "ready", ready);
    // Made by hand meanwhile: online all the same.
    if (ec && ec != std::errc::file_exists) fail(mailbox.path() / "ready", ec);
  }
}

}  // namespace

void Store::setup(const std::string& id, const Waiting& waiting) const {
  const Dir kivery = open_kivery(root_, true);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Made made;
    Dir mailbox;
    // Whether this setup made it is what mkdir says, not what was seen
    // before: another setup of the id may make it in between.
    if (std::error_code ec = kivery.open_dir(id, true, mailbox, &made.mailbox)) {
      // Gone between its making and its opening: a removal finished there.
      if (missing(ec)) continue;
      fail(kivery.path() / id, ec);
    }
    File lock;
    try {
      bool gone = false;
      lock = open_lock(mailbox, true, &gone, &made.lock);
      if (gone) continue;  // a removal deleted the mailbox meanwhile
    } catch (const Error&) {
      // No lock to take, so nothing but the directory this setup made may
      // go, and only while empty: another setup may be filling it.
      if (made.mailbox) (void)kivery.remove(id, true);
      throw;
    }
    {
      const OrderLock order(lock, mailbox, id, true, waiting, "it was not set up");
      File::Status status;
      if (std::error_code ec = lock.stat(status)) fail(mailbox.path() / "lock", ec);
      // A removal that held the lock until now has deleted this mailbox.
      if (!status.linked) continue;
      try {
        make_online(mailbox, made);
      } catch (const Error&) {
        undo_setup(kivery, mailbox, lock, id, made);
        throw;
      }
    }
    for (const Dir* dir : {static_cast<const Dir*>(&mailbox), &kivery}) {
      if (std::error_code ec = dir->sync())
        throw NotDurable("cannot sync " + shown(dir->path()) + ": " + ec.message() +
                         "; after a crash it may not be set up");
    }
    return;
  }
  throw Error("cannot set up '" + id + "': it was removed " + std::to_string(kAttempts) + " times while kiv set it up");
}

bool Store::stop(const std::string& id) const {
  const Dir kivery = open_kivery(root_, false);
  Dir mailbox;
  if (!kivery.is_open() || !open_existing(kivery, id, mailbox)) return false;
  return take_offline(mailbox);
}

Stopped Store::stop_all() const {
  Stopped stopped;
  const Dir kivery = open_kivery(root_, false);
  if (!kivery.is_open()) return stopped;
  for_each_mailbox(kivery, stopped.problems, [&](const std::string& id, const Dir& mailbox) {
    if (take_offline(mailbox)) stopped.ids.push_back(id);
  });
  return stopped;
}

Listing Store::list() const {
  Listing listing;
  const Dir kivery = open_kivery(root_, false);
  if (!kivery.is_open()) return listing;
  for_each_mailbox(kivery, listing.problems, [&](const std::string& id, const Dir& mailbox) {
    Listener listener;
    listener.id = id;
    listener.online = online(mailbox);
    listener.unread = count_messages(mailbox);
    listing.listeners.push_back(std::move(listener));
  });
  return listing;
}

Delivery Store::deliver(const std::string& target, const std::string& sender, const Source& body,
                        const Waiting& waiting) const {
  const Dir kivery = open_kivery(root_, false);
  Dir mailbox;
  if (!kivery.is_open() || !open_existing(kivery, target, mailbox) || !online(mailbox)) return Delivery::kNoPerch;
  Dir tmp;
  Dir inbox;
  // Missing in a mailbox that is no longer online: a stop and a removal
  // overtook this delivery.
  if (!open_existing(mailbox, "tmp", tmp) || !open_existing(mailbox, "new", inbox)) {
    if (!online(mailbox)) return Delivery::kNoPerch;
    fail(mailbox.path() / (tmp.is_open() ? "new" : "tmp"), std::make_error_code(std::errc::no_such_file_or_directory));
  }

  (void)delivery_time();  // refused before the message is even read
  std::string name;
  File file;
  std::error_code ec;
  // A clash of names or a clean-up that raced the lock both mean: new name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = temp_name(now_ns());
    ec = File::create_locked(tmp, name, file);
    if (ec != std::errc::file_exists && !missing(ec)) break;
  }
  if (ec) {
    // tmp/ went with a removal that overtook this delivery after a stop.
    if (missing(ec) && !online(mailbox)) return Delivery::kNoPerch;
    fail(tmp.path() / name, ec);
  }

  // Whatever goes wrong from here, no half-written file stays behind.
  struct Discard {
    const Dir& dir;
    const std::string& name;
    bool armed = true;
    ~Discard() {
      if (armed) (void)dir.remove(name, false);
    }
  } discard{tmp, name};

  // The time is filled in once the body is complete.
  std::string header = std::string(kMagic) + " " + sender + " ";
  const std::size_t time_offset = header.size();
  header += std::string(kTimeDigits, '0') + "\n";
  if ((ec = file.write_all(header))) fail(tmp.path() / name, ec);
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  for (;;) {
    // Never read more than one byte past the limit: that byte is enough to refuse.
    std::size_t want = std::min(buffer.size(), kMaxMessageSize + 1 - total);
    std::size_t got = 0;
    if ((ec = body(buffer.data(), want, got))) throw Error("cannot read the message: " + ec.message());
    if (got == 0) break;
    total += got;
    if (total > kMaxMessageSize) return Delivery::kTooLarge;
    if ((ec = file.write_all({buffer.data(), got}))) fail(tmp.path() / name, ec);
  }
  // The whole message is on disk, however long that takes, before the order
  // is decided.
  if ((ec = file.write_at(time_offset, time_digits(delivery_time())))) fail(tmp.path() / name, ec);
  before_message_sync();
  if ((ec = file.sync())) fail(tmp.path() / name, ec);
  bool gone = false;
  File lock = open_lock(mailbox, true, &gone);
  if (gone) return Delivery::kNoPerch;  // removed meanwhile
  {
    // The completion time is taken and the message renamed in under one
    // lock, and its name carries that time: a delivery that took its time
    // earlier cannot enter new/ after this one and be read after it with
    // an earlier time. Nothing that waits on the disk's data happens here.
    const OrderLock order(lock, mailbox, target, true, waiting, "nothing was delivered");
    // Stopped meanwhile, and perhaps being removed: a rename now could
    // leave the removal with a message it never saw. A removal that ran to
    // its end has deleted the lock and this delivery's file (a setup may
    // have brought the id back online since, in a new mailbox).
    if (!current(lock, mailbox) || !online(mailbox)) return Delivery::kNoPerch;
    File::Status status;
    if ((ec = file.stat(status))) fail(tmp.path() / name, ec);
    if (!status.linked) return Delivery::kNoPerch;
    const std::string final_name = message_name(delivery_time(), next_sequence(lock, mailbox));
    // From the rename on, the message is delivered: a SIGTERM must not cut
    // kiv off before it says so, or a caller that retries sends it twice.
    platform::defer_termination();
    if ((ec = tmp.rename(name, inbox, final_name))) fail(inbox.path() / final_name, ec);
    discard.armed = false;
  }
  if ((ec = inbox.sync()))
    throw NotDurable("the message was delivered, but syncing " + shown(inbox.path()) + " failed: " + ec.message() +
                     "; a crash may still lose it, and delivering it again would make it arrive twice");
  return Delivery::kSent;
}

std::optional<Inbox> Store::open_inbox(const std::string& id, bool removing, const Waiting& waiting) const {
  const Dir kivery = open_kivery(root_, false);
  if (!kivery.is_open()) return std::nullopt;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Dir mailbox;
    if (!open_existing(kivery, id, mailbox)) return std::nullopt;
    Inbox inbox;
    bool gone = false;
    // Opened for writing only by a read that removes: a read-only state
    // directory then fails here, before anything is printed.
    inbox.lock_ = take_reader_lock(mailbox, id, removing, waiting, gone);
    // Removed since it was opened, or while this read waited behind the
    // removal: a setup may have made a new mailbox meanwhile, with a new
    // lock that another read holds. Reading on under the old one would
    // print that read's messages a second time.
    if (gone || !current(inbox.lock_, mailbox)) continue;
    if (!open_existing(mailbox, "new", inbox.new_)) return inbox;
    {
      // Released before the lock file leaves with the inbox: held while the
      // inbox is printed, it would keep every delivery waiting on whoever
      // reads the output.
      const OrderLock order(inbox.lock_, mailbox, id, false, waiting, "nothing was removed");
      inbox.entries_ = entries(inbox.new_);
    }
    return inbox;
  }
  throw Error("cannot read '" + id + "': it was removed " + std::to_string(kAttempts) +
              " times while kiv opened it; nothing was removed");
}

namespace {

// Deletes tmp/ and what it holds, first of all: a delivery that passed its
// check before the id was stopped may still make a file there, and would
// otherwise keep the directory from going after new/ had gone. Each such
// file is deleted too (its delivery then finds it gone and says NO_PERCH),
// until the directory is empty and removed; after that no file can be made
// in it. Nothing in new/ has been touched if this throws.
void remove_tmp(const Dir& mailbox, Dir tmp, std::vector<Entry> inside) {
  constexpr int kRounds = 64;
  for (int round = 0;; ++round) {
    for (const Entry& item : inside) {
      if (item.kind != Kind::kFile)
        throw Error("cannot remove " + shown(mailbox.path()) + ": it holds " + shown(tmp.path() / item.name) +
                    ", which kiv did not put there; no message was removed");
      std::error_code ec = tmp.remove(item.name, false);
      if (ec && !missing(ec))
        throw Error("cannot remove " + shown(tmp.path() / item.name) + ": " + ec.message() +
                    "; no message was removed");
    }
    const fs::path path = tmp.path();
    // Windows removes no directory that is still open.
    tmp.close();
    std::error_code ec = mailbox.remove("tmp", true);
    if (!ec) return;
    if (ec != std::errc::directory_not_empty && ec != std::errc::file_exists)
      throw Error("cannot remove " + shown(path) + ": " + ec.message() + "; no message was removed");
    if (round == kRounds)
      throw Error("cannot remove " + shown(mailbox.path()) + ": deliveries started in " + shown(path) +
                  " faster than kiv could delete them; no message was removed");
    if (!open_existing(mailbox, "tmp", tmp)) return;
    inside = entries(tmp);
  }
}

// Removes the directory of a mailbox whose contents and lock a removal has
// deleted. A command that opened the mailbox before the lock went may have
// made a new lock in it since (a read, a delivery), which keeps it from
// going: such a lock, alone there, is deleted under its own order lock, as
// the removal deleted the first, and the directory tried again. Anything
// else there is a setup's that started over in it once the old mailbox was
// gone: the removal is done all the same, and the id is new.
void remove_emptied(const Dir& kivery, const std::string& id, const Waiting& waiting) {
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ec = kivery.remove(id, true);
    if (!ec || missing(ec)) return;
    if (ec != std::errc::directory_not_empty && ec != std::errc::file_exists) fail(kivery.path() / id, ec);
    Dir mailbox;
    if (!open_existing(kivery, id, mailbox)) return;
    const auto only_a_lock = [&] {
      const std::vector<Entry> inside = entries(mailbox);
      return inside.size() == 1 && inside[0].name == "lock" && inside[0].kind == Kind::kFile;
    };
    if (!only_a_lock()) return;
    bool gone = false;
    File lock = open_lock(mailbox, true, &gone);
    if (gone) return;
    {
      const OrderLock order(lock, mailbox, id, true, waiting, "its messages were removed, but the empty mailbox stays");
      // A setup that held it first has made the mailbox anew.
      if (current(lock, mailbox) && only_a_lock()) {
        if ((ec = mailbox.remove("lock", false)) && !missing(ec)) fail(mailbox.path() / "lock", ec);
      }
    }
  }
  throw Error("cannot remove " + shown(kivery.path() / id) + ": other kiv commands kept making a new lock in it " +
              "faster than kiv could delete it; its messages were removed, but the empty mailbox stays");
}

}  // namespace

Removal Store::remove(const std::string& id, const Waiting& waiting) const {
  const Dir kivery = open_kivery(root_, false);
  if (!kivery.is_open()) return Removal::kNoMailbox;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Dir mailbox;
    if (!open_existing(kivery, id, mailbox)) return Removal::kNoMailbox;
    // Everything is looked at before the lock is even made, and again once it
    // is held, in case it was set up or filled meanwhile.
    if (online(mailbox)) return Removal::kOnline;
    (void)removable_parts(mailbox);
    bool gone = false;
    File lock = take_reader_lock(mailbox, id, true, waiting, gone);
    // Another removal got there first; what is there now is looked at anew.
    if (gone || !current(lock, mailbox)) continue;
    {
      // Held to the end: no setup brings the id online, and no delivery
      // renames a message in, while the mailbox goes. Either waits for it,
      // then finds the mailbox gone.
      const OrderLock order(lock, mailbox, id, true, waiting, "nothing was removed");
      if (online(mailbox)) return Removal::kOnline;
      std::vector<std::pair<Dir, std::vector<Entry>>> parts = removable_parts(mailbox);
      // tmp/ first (see remove_tmp()); new/ changes only under the order lock.
      std::stable_partition(parts.begin(), parts.end(),
                            [](const auto& part) { return part.first.path().filename() == "tmp"; });
      for (auto& [part, inside] : parts) {
        const std::string name = part.path().filename().string();
        if (name == "tmp") {
          remove_tmp(mailbox, std::move(part), std::move(inside));
          continue;
        }
        // A message that cannot be deleted (an I/O error, an immutable
        // file) ends the removal half-way: what went cannot come back, so
        // the failure says exactly what went and what stays.
        std::size_t deleted = 0;
        const std::size_t total = inside.size();
        const auto stopped = [&](const fs::path& path, const std::error_code& ec) {
          const std::size_t left = total - deleted;
          return Error("cannot remove " + shown(path) + ": " + ec.message() + "; the removal of " +
                       shown(mailbox.path()) + " stopped there, having deleted " + shown(mailbox.path() / "tmp") +
                       (deleted == 0 ? " and no message"
                                     : " and " + std::to_string(deleted) + " message" + (deleted == 1 ? "" : "s") +
                                           ", the oldest") +
                       "; " + std::to_string(left) + " message" + (left == 1 ? " is" : "s are") +
                       " still there, and the id is stopped");
        };
        for (const Entry& item : inside) {
          std::error_code ec = part.remove(item.name, false);
          if (ec && !missing(ec)) throw stopped(part.path() / item.name, ec);
          ++deleted;
        }
        part.close();
        if (std::error_code ec = mailbox.remove(name, true)) throw stopped(mailbox.path() / name, ec);
      }
      // Removed while still held: a setup, a read or a removal that gets it
      // next sees that it is no longer linked, and starts over.
      if (std::error_code ec = mailbox.remove("lock", false); ec && !missing(ec)) fail(mailbox.path() / "lock", ec);
    }
    // Windows removes an open file only once its last handle is closed; the
    // mailbox could not go before.
    lock.close();
    mailbox.close();
    remove_emptied(kivery, id, waiting);
    if (std::error_code ec = kivery.sync())
      throw NotDurable("cannot sync " + shown(kivery.path()) + ": " + ec.message() +
                       "; after a crash the mailbox may come back");
    return Removal::kRemoved;
  }
  throw Error("cannot remove '" + id + "': it was removed and set up again " + std::to_string(kAttempts) +
              " times while kiv looked at it; nothing was removed");
}

Cleanup Store::cleanup() const {
  Cleanup cleanup;
  const Dir kivery = open_kivery(root_, false);
  if (!kivery.is_open()) return cleanup;
  for_each_mailbox(kivery, cleanup.problems, [&](const std::string&, const Dir& mailbox) {
    Dir tmp;
    if (!open_existing(mailbox, "tmp", tmp)) return;
    for (const Entry& entry : entries(tmp)) {
      if (entry.kind != Kind::kFile) {
        cleanup.problems.push_back("skipped " + shown(tmp.path() / entry.name) + ": it is " + describe(entry.kind) +
                                   ", not a delivery kiv started");
        continue;
      }
      bool removed = false;
      if (std::error_code ec = File::remove_if_unlocked(tmp, entry.name, removed)) fail(tmp.path() / entry.name, ec);
      cleanup.removed += removed;
    }
  });
  return cleanup;
}

}  // namespace kiv
