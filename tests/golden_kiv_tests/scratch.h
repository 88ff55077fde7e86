// A private temporary directory for one test, removed with everything in it
// when the test is done.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "os.h"
#include "proc/temp_dir.h"

namespace golden {

class ScratchDir {
 public:
  ScratchDir() {
    if (std::error_code ec = proc::make_private_temp_dir("golden_kiv_tests-", path_)) {
      throw std::runtime_error("cannot make a temporary directory: " + ec.message());
    }
  }
  ~ScratchDir() {
    std::filesystem::path failed;
    (void)remove_tree(path_, failed);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace golden
