// Keeping the computer awake: an idle-sleep inhibitor taken from logind
// (org.freedesktop.login1 on the system bus). logind hands out a descriptor;
// holding it is the hold, closing it withdraws it, and logind drops the hold
// by itself when the program ends however it ends.
//
// The inhibitor is of the kind "idle" in "block" mode: the system does not
// sleep because nobody uses it (the session's idle action, automatic
// suspend), but a sleep the user asks for still happens, and the screen may
// still blank and lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::platform {

// What logind lists as the inhibitor's "who".
inline constexpr std::string_view kInhibitorWho = "Tessary";
// Its "why" unless the options give another.
inline constexpr std::string_view kDefaultInhibitReason = "The cloud workspace keeps this computer awake";

// A request that the system stay awake. Not for use from several threads at
// once (the keep-awake thread owns it).
class PowerInhibitor {
 public:
  virtual ~PowerInhibitor() = default;
  // Asks the system to stay awake until Release. While a hold is already
  // kept this succeeds without asking again.
  virtual Status Acquire() = 0;
  // Withdraws the hold; nothing happens when none is kept.
  virtual void Release() = 0;
  virtual bool Held() const = 0;
};

struct LogindInhibitorOptions {
  // D-Bus address of the system bus; empty: DBUS_SYSTEM_BUS_ADDRESS, else
  // the system's default.
  std::string bus_address = {};
  std::string reason = std::string(kDefaultInhibitReason);
  // How long Acquire waits for logind's answer.
  std::chrono::milliseconds call_timeout{25000};
};

// A PowerInhibitor on logind. Destroying it releases a hold it keeps.
std::unique_ptr<PowerInhibitor> MakeLogindInhibitor(LogindInhibitorOptions options = {});

}  // namespace tessary::desktop::platform
