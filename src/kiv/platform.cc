// What the platform files share: the words for kiv's own refusals.
#include "platform.h"

namespace kiv::platform {
namespace {

// Callers put these texts after a path and a colon, as fail() in store.cc does with "cannot use
// '…': ", so each must read on as a clause, without a capital or a final full stop.
class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kiv refusal"; }
  std::string message(int value) const override {
    // The cast is defined for any int, so a value outside 1 to 9, such as 0, matches no case and
    // gets the general text after the switch.
    switch (static_cast<Refusal>(value)) {
      case Refusal::kLink:
        return "it is a symbolic link, and kiv follows none inside its state directory";
      case Refusal::kOtherOwner:
        return "it belongs to another user";
      case Refusal::kWritableByOthers:
        return "other users can write to it";
      case Refusal::kReplaceable:
        return "other users can write to it and it has no sticky bit, so they could replace what kiv keeps there";
      case Refusal::kNotRegularFile:
        return "it is not a regular file";
      case Refusal::kInOtherUsersDir:
        return "it does not exist, and kiv makes no state in a directory that belongs to another user, who could "
               "not use it";
      case Refusal::kOtherUsersLink:
        return "the symbolic link on the way to it belongs to another user, who could make it lead anywhere";
      case Refusal::kDanglingLink:
        return "a symbolic link on the way to it leads nowhere";
      case Refusal::kHardLinked:
        return "it has more than one name (a hard link), and writing to it would change another file";
    }
    return "refused";
  }
};

}  // namespace

const std::error_category& refusal_category() {
  // Error categories compare by address: a second instance would make tests such as `ec ==
  // Refusal::kLink` come out false.
  static const RefusalCategory category;
  return category;
}

}  // namespace kiv::platform
