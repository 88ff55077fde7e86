#include "durability_hook.h"

namespace kiv {

// kiv itself goes straight on.
void before_message_sync() {}

}  // namespace kiv
