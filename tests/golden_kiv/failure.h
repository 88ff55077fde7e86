// How a scenario fails: by throwing a Failure, which unwinds everything the
// scenario holds and is turned into the test's report in one place (the
// test body in main.cc, or golden_kiv_bless).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace golden {

class Failure : public std::exception {
 public:
  // `message` is the scenario's own failure text; `details` is what a person
  // needs besides it to act on this check (both values of a comparison,
  // what the tool left in its home).
  explicit Failure(std::string message, std::string details = {})
      : message_(std::move(message)), details_(std::move(details)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  // The whole message: it may hold NUL bytes from the tool's output, where
  // what() would stop.
  const std::string& message() const { return message_; }
  const std::string& details() const { return details_; }

 private:
  std::string message_;
  std::string details_;
};

}  // namespace golden
