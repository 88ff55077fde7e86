// Times the golden program's remove_tree against `rm -rf` on the same
// tree: a chain of directories (depth N) or one directory of N files.
//   remove_tree_bench chain 100000 [runs]
//   remove_tree_bench wide 200000 [runs]
// Each run builds the tree afresh in $TMPDIR (or /tmp) for each remover,
// and prints min/median/max seconds of each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "os.h"

namespace {

void build(const std::filesystem::path& top, bool chain, int n) {
  std::filesystem::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < n && fd >= 0; ++i) {
    if (chain) {
      // By descriptors: the path soon grows past what the system takes.
      (void)::mkdirat(fd, "d", 0700);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    } else {
      const int file = ::openat(fd, ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (file >= 0) ::close(file);
    }
  }
  if (fd >= 0) ::close(fd);
  ::sync();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-12s min %.2f s  median %.2f s  max %.2f s\n", what, times.front(), times[times.size() / 2],
              times.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s chain|wide N [runs]\n", argv[0]);
    return 2;
  }
  const bool chain = std::string(argv[1]) == "chain";
  const int n = std::atoi(argv[2]);
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path top =
      std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("remove_tree_bench-" + std::to_string(::getpid()));
  std::vector<double> ours, rm;
  for (int run = 0; run < runs; ++run) {
    build(top, chain, n);
    auto start = std::chrono::steady_clock::now();
    std::filesystem::path failed;
    if (std::error_code ec = golden::remove_tree(top, failed)) {
      std::fprintf(stderr, "remove_tree: %s: %s\n", failed.c_str(), ec.message().c_str());
      return 1;
    }
    ours.push_back(seconds_since(start));
    build(top, chain, n);
    start = std::chrono::steady_clock::now();
    if (std::system(("rm -rf '" + top.string() + "'").c_str()) != 0) return 1;
    rm.push_back(seconds_since(start));
  }
  std::printf("%s %d, %d runs\n", argv[1], n, runs);
  print("remove_tree", ours);
  print("rm -rf", rm);
  return 0;
}
