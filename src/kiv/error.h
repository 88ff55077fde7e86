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

}  // namespace kiv
