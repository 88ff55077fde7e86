// A sink for a test's Supervisor: it keeps what the program would have
// written, each stream apart, and can play a reader that has gone or one
// that does not read.
#pragma once

#include <mutex>
#include <string>

#include "supervisor.h"

namespace golden {

class TestSink final : public OutputSink {
 public:
  enum class Reader { kReads, kGone, kStalled };

  std::error_code write(Output output, std::string_view bytes, proc::Clock::time_point, bool,
                        size_t& written) override {
    std::lock_guard lock(mutex_);
    if (reader_ == Reader::kGone) return std::make_error_code(std::errc::broken_pipe);
    if (reader_ == Reader::kStalled) return std::make_error_code(std::errc::timed_out);
    (output == Output::kStdout ? out_ : err_).append(bytes);
    written += bytes.size();
    return {};
  }

  void set_reader(Reader reader) {
    std::lock_guard lock(mutex_);
    reader_ = reader;
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  mutable std::mutex mutex_;
  Reader reader_ = Reader::kReads;
  std::string out_, err_;
};

}  // namespace golden
