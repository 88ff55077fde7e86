// How a failure travels through kiv: thrown once where it happens, caught
// once by the command line, which prints what() and exits 1.
#pragma once

#include <stdexcept>

namespace kiv {

// Something kiv cannot do; what() is a complete sentence for the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The change was made (a message delivered, messages removed, an id set
// up), but making it durable failed: a crash may still undo it. Doing it
// again would do it twice, so the command line tells it apart.
class NotDurable : public Error {
 public:
  using Error::Error;
};

}  // namespace kiv
