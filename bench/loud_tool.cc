// A stand-in for kiv that floods standard error: it writes LOUD_BYTES bytes
// (default 256 MiB) of plain text, then the reply "STOPPED:nosuchid" (left
// out when LOUD_NO_REPLY is set, so the scenario fails and reports the
// flood), and exits 0, whatever its arguments. Pointed at by KIV_BINARY, it
// makes the golden stop_nonexistent scenario read and search a huge
// standard error.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kDefaultBytes = size_t{256} << 20;
constexpr char kReply[] = "STOPPED:nosuchid\n";

void write_all(const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(STDERR_FILENO, data, n);
    if (put < 0) std::_Exit(101);
    data += put;
    n -= static_cast<size_t>(put);
  }
}

}  // namespace

int main() {
  size_t total = kDefaultBytes;
  if (const char* bytes = std::getenv("LOUD_BYTES")) total = std::strtoull(bytes, nullptr, 10);

  // One line of text repeated: valid UTF-8, so a reader has no reason to
  // copy it while decoding.
  std::string block;
  const std::string line = "progress: still working on something unimportant\n";
  while (block.size() < (size_t{1} << 20)) block += line;

  for (size_t done = 0; done < total;) {
    size_t n = std::min(block.size(), total - done);
    write_all(block.data(), n);
    done += n;
  }
  if (std::getenv("LOUD_NO_REPLY") == nullptr) write_all(kReply, sizeof kReply - 1);
  return 0;
}
