// Turning the thread-default GLib main context in a test until something
// has happened.
#pragma once

#include <chrono>
#include <functional>

namespace tessary::desktop::testing {

// Turns the default main context until `done` answers true (asked after
// every event, and at least every `poll`, for what other threads change) or
// `timeout` passes; whether `done` answered true.
bool TurnUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace tessary::desktop::testing
