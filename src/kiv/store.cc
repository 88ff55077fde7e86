#include "store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "id.h"
#include "platform.h"

namespace kiv {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMagic = "kiv1";

[[noreturn]] void fail(const fs::path& path, std::error_code ec) {
  throw Error("cannot use '" + path.string() + "': " + ec.message());
}

// The type of `path`, or not_found when it is missing. A path that cannot be
// looked at (a file where a directory should be, no permission) is an error,
// never mistaken for a missing one.
fs::file_type probe(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) fail(path, ec);
  return ec ? fs::file_type::not_found : status.type();
}

void sync_or_fail(const fs::path& dir) {
  if (std::error_code ec = platform::sync_directory(dir)) fail(dir, ec);
}

// Names of the plain entries of `dir`, sorted; none when it is missing.
std::vector<std::string> entries(const fs::path& dir, bool directories) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) fail(dir, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    bool is_dir = it->is_directory(type_ec);
    if (name.empty() || name.front() == '.' || type_ec || is_dir != directories) continue;
    names.push_back(std::move(name));
  }
  if (ec) fail(dir, ec);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> mailbox_ids(const fs::path& kivery) {
  std::vector<std::string> ids = entries(kivery, true);
  std::erase_if(ids, [](const std::string& id) { return id_problem(id).has_value(); });
  return ids;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Zero-padded time first so names sort oldest-first; the pid and a random
// part keep names from concurrent deliveries in one nanosecond apart.
std::string message_name(std::int64_t ns) {
  static std::mt19937 random{std::random_device{}()};
  char name[64];
  // At most 20 + 1 + 10 + 1 + 8 characters: it always fits.
  (void)std::snprintf(name, sizeof name, "%020lld.%u.%08x", static_cast<long long>(ns), platform::process_id(),
                      static_cast<unsigned>(random()));
  return name;
}

struct Message {
  std::string sender;
  std::int64_t ns = 0;
  std::string body;
};

bool parse(const std::string& contents, Message& message) {
  std::size_t eol = contents.find('\n');
  if (eol == std::string::npos) return false;
  std::istringstream header(contents.substr(0, eol));
  std::string magic, rest;
  if (!(header >> magic >> message.sender >> message.ns) || magic != kMagic || (header >> rest)) return false;
  message.body = contents.substr(eol + 1);
  return true;
}

}  // namespace

Store::Store(fs::path root) : kivery_(root / "kivery"), root_(std::move(root)) {}

void Store::check() const {
  for (const fs::path& dir : {root_, kivery_}) {
    std::error_code ec;
    fs::file_status status = fs::status(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      // POSIX says ENOTDIR for a path below a regular file; Windows says the
      // path is missing, and the state would seem empty.
      std::error_code parent_ec;
      const fs::file_status parent = fs::status(dir.parent_path(), parent_ec);
      if (!parent_ec && fs::exists(parent) && !fs::is_directory(parent))
        fail(dir, std::make_error_code(std::errc::not_a_directory));
      return;
    }
    if (ec) fail(dir, ec);
    if (!fs::is_directory(status)) fail(dir, std::make_error_code(std::errc::not_a_directory));
  }
}

void Store::setup(const std::string& id) const {
  const fs::path dir = kivery_ / id;
  for (const char* sub : {"new", "tmp"}) {
    std::error_code ec;
    fs::create_directories(dir / sub, ec);
    if (ec) fail(dir / sub, ec);
  }
  const fs::path ready = dir / "ready";
  if (probe(ready) != fs::file_type::regular) {
    if (std::error_code ec = platform::create_file(ready)) fail(ready, ec);
  }
  sync_or_fail(dir);
  sync_or_fail(kivery_);
}

bool Store::stop(const std::string& id) const {
  const fs::path dir = kivery_ / id;
  std::error_code ec;
  bool removed = fs::remove(dir / "ready", ec);
  if (ec) fail(dir / "ready", ec);
  if (removed) sync_or_fail(dir);
  return removed;
}

std::vector<Listener> Store::list() const {
  std::vector<Listener> listeners;
  for (std::string& id : mailbox_ids(kivery_)) {
    const fs::path dir = kivery_ / id;
    Listener listener;
    listener.online = probe(dir / "ready") == fs::file_type::regular;
    listener.unread = entries(dir / "new", false).size();
    listener.id = std::move(id);
    listeners.push_back(std::move(listener));
  }
  return listeners;
}

Delivery Store::deliver(const std::string& target, const std::string& sender, const Source& body) const {
  const fs::path dir = kivery_ / target;
  if (probe(dir / "ready") != fs::file_type::regular) return Delivery::kNoPerch;

  const std::int64_t ns = now_ns();
  std::string name;
  platform::File file;
  std::error_code ec;
  // A clash of names or a clean-up that raced the lock both mean: new name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = message_name(ns);
    ec = platform::File::create_locked(dir / "tmp" / name, file);
    if (ec != std::errc::file_exists && ec != std::errc::no_such_file_or_directory) break;
  }
  const fs::path temp = dir / "tmp" / name;
  if (ec) fail(temp, ec);

  // Whatever goes wrong from here, no half-written file stays behind.
  struct Discard {
    const fs::path& path;
    bool armed = true;
    ~Discard() {
      if (!armed) return;
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } discard{temp};

  std::string header = std::string(kMagic) + " " + sender + " " + std::to_string(ns) + "\n";
  if ((ec = file.write_all(header))) fail(temp, ec);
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
    if ((ec = file.write_all({buffer.data(), got}))) fail(temp, ec);
  }
  if ((ec = file.sync())) fail(temp, ec);
  if ((ec = platform::rename_atomic(temp, dir / "new" / name))) fail(dir / "new" / name, ec);
  discard.armed = false;
  sync_or_fail(dir / "new");
  return Delivery::kSent;
}

std::size_t Store::read(const std::string& id, const Sink& sink) const {
  const fs::path dir = kivery_ / id;
  if (probe(dir) == fs::file_type::not_found) return 0;
  platform::File lock;
  if (std::error_code ec = platform::File::open_locked(dir / "lock", lock)) fail(dir / "lock", ec);

  const fs::path inbox = dir / "new";
  std::size_t count = 0;
  for (const std::string& name : entries(inbox, false)) {
    const fs::path path = inbox / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream contents;
    contents << in.rdbuf();
    // Windows cannot delete a file that is still open without delete sharing,
    // which the C++ streams do not ask for.
    in.close();
    Message message;
    // Only kiv writes here; anything else is left alone rather than guessed at.
    if (!parse(contents.str(), message)) continue;
    if (std::error_code ec = sink(frame(message.sender, message.ns, message.body)))
      throw Error("cannot write to standard output: " + ec.message());
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) fail(path, ec);
    ++count;
  }
  if (count > 0) sync_or_fail(inbox);
  return count;
}

std::size_t Store::cleanup() const {
  std::size_t removed_count = 0;
  for (const std::string& id : mailbox_ids(kivery_)) {
    const fs::path tmp = kivery_ / id / "tmp";
    for (const std::string& name : entries(tmp, false)) {
      bool removed = false;
      if (std::error_code ec = platform::remove_if_unlocked(tmp / name, removed)) fail(tmp / name, ec);
      removed_count += removed;
    }
  }
  return removed_count;
}

std::string frame(std::string_view sender, std::int64_t unix_ns, std::string_view body) {
  std::string out = "From ";
  out += sender;
  out += ' ';
  out += utc_time(unix_ns);
  out += ' ';
  out += std::to_string(body.size());
  out += '\n';
  out += body;
  out += '\n';
  return out;
}

std::string utc_time(std::int64_t unix_ns) {
  using namespace std::chrono;
  const sys_time<nanoseconds> time{nanoseconds{unix_ns}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{time - day};
  char text[64];
  // Every field has a bounded width: it always fits.
  (void)std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                      static_cast<long long>(clock.seconds().count()),
                      static_cast<long long>(clock.subseconds().count()));
  return text;
}

}  // namespace kiv
