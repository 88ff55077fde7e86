// The one point where a test build of kiv differs from kiv: just before a
// delivery makes its message durable. The test build (kiv_slow_sync, see
// CMakeLists.txt) waits there, so that tests can show that a delivery slow
// to reach the disk still comes in the order deliveries completed.
#pragma once

namespace kiv {

void before_message_sync();

}  // namespace kiv
