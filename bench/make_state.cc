// Writes a kiv state directory directly, in the layout kiv keeps, so a large
// one takes a fraction of a second instead of one fsync'd delivery per
// message:
//
//   make_state ROOT ids N        N online ids, one unread message each
//   make_state ROOT messages N   one online id, "inbox", with N messages
//
// ROOT (what YEB_HOME names) is emptied first. Every file is written as
// kiv's own deliver writes it: kivery/<id>/{ready,new/,tmp/}, messages in
// new/ named "<20-digit ns>.<pid>.<8 hex>" holding "kiv1 <sender> <ns>\n"
// and then the body.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr long long kFirstNs = 1'700'000'000'000'000'000LL;

[[noreturn]] void die(const std::string& what) {
  (void)std::fprintf(stderr, "make_state: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die(path.string());
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die(path.string());
  ::close(fd);
}

fs::path make_mailbox(const fs::path& kivery, const std::string& id) {
  fs::path dir = kivery / id;
  std::error_code ec;
  for (const char* sub : {"new", "tmp"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) die((dir / sub).string());
  }
  write_file(dir / "ready", "");
  return dir;
}

void add_message(const fs::path& dir, long long index) {
  const long long ns = kFirstNs + index * 1000;
  char name[64];
  (void)std::snprintf(name, sizeof name, "%020lld.%u.%08x", ns, static_cast<unsigned>(::getpid()),
                      static_cast<unsigned>(index));
  char contents[160];
  int n = std::snprintf(contents, sizeof contents, "kiv1 sender %lld\nmessage %lld: a short note of the usual size\n",
                        ns, index);
  write_file(dir / "new" / name, {contents, static_cast<size_t>(n)});
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long long count = argc == 4 ? std::strtoll(argv[3], &end, 10) : -1;
  const std::string_view mode = argc == 4 ? argv[2] : "";
  if ((mode != "ids" && mode != "messages") || count < 0 || *end != '\0') {
    (void)std::fprintf(stderr, "usage: make_state ROOT ids|messages N\n");
    return 2;
  }
  const fs::path root = argv[1];

  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) die(root.string());
  const fs::path kivery = root / "kivery";
  fs::create_directories(kivery, ec);
  if (ec) die(kivery.string());

  if (mode == "ids") {
    for (long long i = 0; i < count; ++i) {
      char id[32];
      (void)std::snprintf(id, sizeof id, "id%06lld", i);
      add_message(make_mailbox(kivery, id), i);
    }
  } else {
    const fs::path dir = make_mailbox(kivery, "inbox");
    for (long long i = 0; i < count; ++i) add_message(dir, i);
  }
  return 0;
}
