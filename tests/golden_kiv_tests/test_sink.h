// A sink for a test's Supervisor: it keeps what the program would have
// written, each stream apart, and can play, for each stream, a reader that
// has gone or one that does not read. With echo() what reaches a
// stream also goes to the process's own standard error, where a death
// test reads it.
#pragma once

#include <cstdio>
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
    const Reader reader = output == Output::kStdout ? out_reader_ : err_reader_;
    if (reader == Reader::kGone) return std::make_error_code(std::errc::broken_pipe);
    if (reader == Reader::kStalled) return std::make_error_code(std::errc::timed_out);
    (output == Output::kStdout ? out_ : err_).append(bytes);
    if (output == Output::kStderr ? echo_stderr_ : echo_stdout_)
      (void)std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    written += bytes.size();
    return {};
  }

  void set_reader(Reader reader) {
    std::lock_guard lock(mutex_);
    out_reader_ = err_reader_ = reader;
  }
  void set_reader(Output output, Reader reader) {
    std::lock_guard lock(mutex_);
    (output == Output::kStdout ? out_reader_ : err_reader_) = reader;
  }
  // What reaches `output` also goes to the process's own standard error.
  void echo(Output output) {
    std::lock_guard lock(mutex_);
    (output == Output::kStdout ? echo_stdout_ : echo_stderr_) = true;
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
  Reader out_reader_ = Reader::kReads, err_reader_ = Reader::kReads;
  bool echo_stdout_ = false, echo_stderr_ = false;
  std::string out_, err_;
};

}  // namespace golden
