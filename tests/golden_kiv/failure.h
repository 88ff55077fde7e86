// How a scenario fails: by throwing a Failure, which unwinds everything the
// scenario holds (its home above all) and is turned into the test's report.
#pragma once

#include <stdexcept>
#include <string>

namespace golden {

class Failure : public std::runtime_error {
 public:
  // `message` is the scenario's own failure text; `details` is what a person
  // needs besides it (both values of a comparison, how to rerun by hand).
  explicit Failure(const std::string& message, std::string details = {})
      : std::runtime_error(message), details_(std::move(details)) {}

  std::string message() const { return what(); }
  const std::string& details() const { return details_; }
  void add_details(const std::string& more) { details_ += more; }

 private:
  std::string details_;
};

}  // namespace golden
