// What a program hands a backend before its loop runs: the facilities it
// registers, in the order it registers them, and the settings of the log
// facility it installs on the running application. A backend (GTK, or a test
// adapter over the fake) implements AppBuilder; the program's start-up
// (shell::run_app) describes everything through these types and never names
// a backend.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/app_base.h"
#include "desktop/framework/core/context.h"

namespace tessary::desktop::framework {

// What a second start of the program handed over before it ended.
struct SecondStart {
  std::vector<std::string> args = {};  // its command line, the program path first
  std::string cwd = {};                // its working folder
};

// A second start hands its command line to the running program and ends.
// The backend gives the arguments to the deep-link facility first (its
// listeners see the links of that command line), then calls
// `on_second_start` on the UI thread.
struct SingleInstanceFacility {
  std::function<void(App&, const SecondStart&)> on_second_start = {};
};

// Links of the program's own scheme (the configuration's deep-link plugin
// settings name it) on the command line of this start and of second starts.
struct DeepLinkFacility {};

// The window-state flags: which parts of a window's geometry are saved in
// the state file and applied again before its first show.
namespace window_state {
inline constexpr unsigned kSize = 1u << 0;
inline constexpr unsigned kPosition = 1u << 1;
inline constexpr unsigned kMaximized = 1u << 2;
inline constexpr unsigned kVisible = 1u << 3;
inline constexpr unsigned kDecorations = 1u << 4;
inline constexpr unsigned kFullscreen = 1u << 5;
inline constexpr unsigned kAll = kSize | kPosition | kMaximized | kVisible | kDecorations | kFullscreen;
inline constexpr std::string_view kDefaultFileName = ".window-state.json";
}  // namespace window_state

// Saves windows' geometry in `file_name` in the application config folder
// and restores it.
struct WindowStateFacility {
  unsigned flags = window_state::kAll;
  std::string file_name = std::string(window_state::kDefaultFileName);
};

// The self-updater's settings come from the configuration's updater plugin
// settings; the other three facilities have no settings. A backend whose
// App always has them initializes them at this place in the order.
struct UpdaterFacility {};
struct DialogFacility {};
struct OpenerFacility {};
struct NotificationFacility {};

using Facility = std::variant<SingleInstanceFacility, DeepLinkFacility, WindowStateFacility, UpdaterFacility,
                              DialogFacility, OpenerFacility, NotificationFacility>;

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// The log facility: records at `level` and above go to standard output
// (when `to_stdout`) and to `folder`/`file_name`, which is rotated when it
// reaches `max_file_bytes`, keeping `rotated_files` earlier files. Time
// stamps are UTC; a line is "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message".
struct LogSettings {
  LogLevel level = LogLevel::kInfo;
  bool to_stdout = true;
  std::filesystem::path folder = {};
  std::string file_name = {};
  uint64_t max_file_bytes = 0x400000;
  int rotated_files = 1;
};

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;

  // Registers a facility; one of a kind registered before is replaced.
  virtual void Register(Facility facility) = 0;

  // Builds the application from `context` and `setup` (the core first, then
  // the registered facilities in the order of registration) and runs the
  // loop on the calling thread, which becomes the UI thread. Answers the
  // code the loop ended with. Fails when the application cannot be built;
  // when the setup step fails, the loop ends at once (no further run event
  // is delivered) and Run fails with the setup's error.
  virtual Result<int> Run(AppContext context, AppSetup setup) = 0;

  // Installs the log facility on the running application; on the UI thread,
  // from the setup step. Fails when its file cannot be opened.
  virtual Status InstallLog(App& app, const LogSettings& settings) = 0;
};

}  // namespace tessary::desktop::framework
