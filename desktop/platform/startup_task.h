// Start at login for a packaged install: the package's startup task, which
// the package declares and the system switches on and off (the user may
// switch it off in the system's settings, a policy may fix it either way).
//
// Only a program with a package identity has startup tasks. On Linux a
// program never has one, so OpenStartupTask always fails here and the shell
// takes its unpackaged branch; the packaged branch is exercised against
// fakes of this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::platform {

// The task's state, with the system's own numbers.
enum class StartupTaskState : std::uint8_t {
  kDisabled = 0,
  kDisabledByUser = 1,
  kEnabled = 2,
  kDisabledByPolicy = 3,
  kEnabledByPolicy = 4,
};

// One startup task of the package. Calls block until the system answers.
class StartupTask {
 public:
  virtual ~StartupTask() = default;
  virtual Result<StartupTaskState> State() = 0;
  // Asks the system to switch the task on and returns the state it is in
  // afterwards: kDisabledByUser when the user has switched it off, which
  // only the user can undo.
  virtual Result<StartupTaskState> RequestEnable() = 0;
  virtual Status Disable() = 0;
};

// The text of OpenStartupTask's failure on a program without a package
// identity.
inline constexpr std::string_view kNoStartupTaskText =
    "startup tasks belong to packaged installs, and this program has no package identity";

// The package's startup task with the given id.
Result<std::unique_ptr<StartupTask>> OpenStartupTask(std::string_view id);

}  // namespace tessary::desktop::platform
