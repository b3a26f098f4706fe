// Test fixtures for real windows: an X display of the test's own (Xvfb,
// with openbox managing its windows), a private D-Bus session, and private
// per-user folders.
//
// TestDisplay starts Xvfb on a display number Xvfb picks itself
// (-displayfd, so tests side by side never race for one), waits until
// openbox has run its start-up command (it manages windows from then on),
// and starts a session bus (bus_testing.h) that activates no service. Each
// waits on its program's own signal of readiness, never on a pause.
// Everything it starts ends with it, and also when the test process dies:
// the programs live as long as a pipe only the fixture holds.
//
// GTK takes its display once per process, so GTK tests share one display
// through GtkTestDisplay(), which also points the process's environment and
// per-user folders at private ones and initialises GTK; each ctest case runs
// in a process of its own, so each gets a fresh display.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "backend/platform/process.h"
#include "backend/testsupport/program.h"
#include "desktop/platform/bus_testing.h"

namespace tessary::desktop::testing {

struct DisplayOptions {
  // Generous: CI runs tests side by side.
  std::chrono::milliseconds start_timeout{30000};
  int width = 1600, height = 1000;
  bool window_manager = true;
};

class TestDisplay {
 public:
  // `dir` is a scratch folder of the fixture's (logs, openbox's home).
  static Result<std::unique_ptr<TestDisplay>> Start(const std::string& dir, DisplayOptions options = {});
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& Name() const { return name_; }  // ":N"
  const std::string& BusAddress() const { return bus_->Address(); }
  const platform::testing::TestBus& Bus() const { return *bus_; }

  // What a process needs to use this display and bus: DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, GDK_BACKEND=x11, NO_AT_BRIDGE=1 (no
  // accessibility bus to look for), WEBKIT_DISABLE_DMABUF_RENDERER=1 (Xvfb
  // has no GPU buffers to share) and GSETTINGS_BACKEND=memory (no dconf on
  // the bus; settings stay in the process).
  std::vector<std::string> Environment() const;
  // Puts Environment() into this process's environment.
  void Enter() const;

  // Runs a program (xdotool, xprop, import) on this display and answers its
  // standard output; fails when it does not end with 0 in time.
  Result<std::string> Run(std::vector<std::string> argv) const;
  // A screenshot of the whole screen (import -window root) as PNG.
  Status Screenshot(const std::string& png) const;

 private:
  TestDisplay() = default;
  std::string dir_;
  DisplayOptions options_;
  std::string name_;
  tessary::platform::Fd keep_alive_;  // the programs' standard input
  tessary::platform::Process xvfb_, openbox_;
  std::unique_ptr<platform::testing::TestBus> bus_;
};

// Private per-user folders under `dir`: HOME and the XDG base folders (config,
// data, cache, state) and a 0700 runtime folder.
struct UserFolders {
  std::string home, config, data, cache, state, runtime;

  static Result<UserFolders> Make(const std::string& dir);
  std::vector<std::string> Environment() const;
  void Enter() const;
};

// The display of this test process, started on first use in a scratch
// folder that lives as long as the process, with this process's environment
// pointed at it and at private per-user folders, and GTK initialised on it.
// Call from the main thread.
Result<const TestDisplay*> GtkTestDisplay();

// Shared with the bus fixtures and the other tests' support.
using platform::testing::OpenLog;
using platform::testing::ReadLineUntil;
using testsupport::FindProgram;

}  // namespace tessary::desktop::testing
