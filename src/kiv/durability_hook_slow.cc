// Built into kiv_slow_sync only, a program for the tests.
#include <chrono>
#include <thread>

#include "durability_hook.h"

namespace kiv {

// As long as a loaded disk can take to flush a large message.
void before_message_sync() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

}  // namespace kiv
