// The messages of RemovalError (removal.h), the same on every platform.
#include "removal.h"

#include <string>

namespace golden {

const std::error_category& removal_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "removal"; }
    std::string message(int code) const override {
      switch (static_cast<RemovalError>(code)) {
        case RemovalError::kMoved:
          return "it moved while it was being removed, so the removal gave up on it";
        case RemovalError::kMountPoint:
          return "it is a mount point, which the removal never enters";
        case RemovalError::kStopped:
          return "the removal was stopped";
      }
      // Reached only by a number that is no enumerator, since an error_code can carry any int: 7
      // gives "removal error 7".
      return "removal error " + std::to_string(code);
    }
  };
  // Error categories compare by address, so every code must refer to this one object, or equal
  // codes would compare unequal.
  static const Category category;
  return category;
}

}  // namespace golden
