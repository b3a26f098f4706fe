// Test fixtures for code that talks to a message bus: a private D-Bus bus
// started with dbus-run-session, a real gnome-keyring on it with an unlocked
// login keyring, and python3-dbusmock's logind template. Each fixture runs
// in a scratch folder of its own, so tests may run side by side.
//
// The bus's configuration activates no service: a Secret Service, a logind
// or a prompter exists on it only when a fixture starts one, so a test can
// also show what the code does when there is none. Everything a fixture
// starts ends with the fixture, and also when the test process dies: the bus
// lives as long as its session's standard input, a pipe only the fixture
// holds, and the daemons on it end with the bus.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "backend/platform/process.h"
#include "desktop/platform/glib_util.h"

namespace tessary::desktop::platform::testing {

struct BusFixtureOptions {
  // How long a fixture waits for a daemon to come up (generous: CI runs
  // the tests in parallel, under sanitizers).
  std::chrono::milliseconds start_timeout{30000};
  // A Python with python3-dbusmock (Debian's; a user's own Python on PATH
  // may lack it).
  std::string python = "/usr/bin/python3";
};

// A connection of a test's own to a bus, for calls the test makes itself.
class BusClient {
 public:
  static Result<BusClient> Connect(const std::string& address, BusFixtureOptions options = {});

  // Calls a method and returns its reply (of `reply_type`, or any type for
  // nullptr). `params` may be floating (it is consumed) or nullptr.
  Result<glib::Variant> Call(const char* dest, const char* path, const char* iface, const char* method,
                             GVariant* params, const GVariantType* reply_type = nullptr) const;
  // Whether `name` has an owner now.
  Result<bool> HasOwner(const std::string& name) const;
  // Asks `check` until it answers true, an error, or the start timeout ends.
  Status WaitUntil(std::string_view what, const std::function<Result<bool>()>& check) const;

  const BusFixtureOptions& Options() const { return options_; }

 private:
  BusClient() = default;
  BusFixtureOptions options_;
  glib::Object<GDBusConnection> conn_;
};

// A private message bus for one test.
class TestBus {
 public:
  // Starts the bus; `dir` is a scratch folder for its configuration.
  static Result<TestBus> Start(const std::string& dir, BusFixtureOptions options = {});

  TestBus(TestBus&&) noexcept = default;
  TestBus& operator=(TestBus&&) noexcept = default;
  ~TestBus() { Stop(); }

  const std::string& Address() const { return address_; }
  const BusClient& Client() const { return *client_; }
  const BusFixtureOptions& Options() const { return client_->Options(); }

  // Ends the bus (and with it every daemon on it); idempotent.
  void Stop();

 private:
  TestBus() = default;
  std::string address_;
  tessary::platform::Fd keep_alive_;  // the session's stdin
  tessary::platform::Process session_;
  std::unique_ptr<BusClient> client_;
};

// Makes a TestBus the session bus of this process while it lives, for code
// that reaches the session bus through GIO's shared connection (libsecret
// does): DBUS_SESSION_BUS_ADDRESS names the bus, and the shared connection
// is made now and held, with its exit-on-close switched off, so a bus that
// ends before the test does cannot end the test process. The old address
// comes back on destruction. Only one may live at a time.
class SessionBusEnvironment {
 public:
  static Result<std::unique_ptr<SessionBusEnvironment>> Enter(const std::string& address);
  ~SessionBusEnvironment();
  SessionBusEnvironment(const SessionBusEnvironment&) = delete;
  SessionBusEnvironment& operator=(const SessionBusEnvironment&) = delete;

 private:
  SessionBusEnvironment() = default;
  std::optional<std::string> old_address_;
  glib::Object<GDBusConnection> shared_;
};

// gnome-keyring-daemon with its secrets component on a TestBus, its home,
// data and runtime folders private to the fixture, and a login keyring
// created and unlocked with the given password.
class GnomeKeyring {
 public:
  static Result<GnomeKeyring> Start(const TestBus& bus, const std::string& dir, std::string_view password);

  GnomeKeyring(GnomeKeyring&&) noexcept = default;
  GnomeKeyring& operator=(GnomeKeyring&&) noexcept = default;
  ~GnomeKeyring() { Stop(); }

  // The object path of the collection behind the "default" alias ("/" when
  // there is none).
  Result<std::string> DefaultCollection() const;
  // Locks the default collection through the Secret Service's Lock method,
  // as a screen locker or the user would.
  Status LockDefaultCollection() const;
  Result<bool> DefaultCollectionLocked() const;
  // How many items the default collection holds.
  Result<size_t> DefaultCollectionItems() const;
  // How many Secret Service sessions are open (the children of the
  // service's session node).
  Result<size_t> OpenSessions() const;

  // Ends the daemon; idempotent.
  void Stop();

 private:
  GnomeKeyring() = default;
  Result<glib::Variant> DefaultCollectionProperty(const char* name, const GVariantType* type) const;
  std::unique_ptr<BusClient> client_;
  tessary::platform::Process daemon_;
};

// One inhibitor as logind lists it.
struct Inhibitor {
  std::string what;
  std::string who;
  std::string why;
  std::string mode;
};

// python3-dbusmock's logind template, on a TestBus standing in for the
// system bus.
class LogindMock {
 public:
  static Result<LogindMock> Start(const TestBus& bus, const std::string& dir);

  LogindMock(LogindMock&&) noexcept = default;
  LogindMock& operator=(LogindMock&&) noexcept = default;
  ~LogindMock() { Stop(); }

  // The inhibitors logind holds now (ListInhibitors).
  Result<std::vector<Inhibitor>> Inhibitors() const;
  // Waits until ListInhibitors lists exactly `count` inhibitors.
  Status WaitForInhibitors(size_t count) const;

  void Stop();

 private:
  LogindMock() = default;
  std::unique_ptr<BusClient> client_;
  tessary::platform::Process daemon_;
};

// A log file for a child's output: appended to, 0600.
Result<tessary::platform::Fd> OpenLog(const std::string& path);

// Reads lines a child writes on `fd` until one satisfies `want` (any line
// when nullptr) or `deadline` passes; that line, without its newline.
Result<std::string> ReadLineUntil(const tessary::platform::Fd& fd, std::chrono::steady_clock::time_point deadline,
                                  std::string_view what, bool (*want)(std::string_view) = nullptr);

}  // namespace tessary::desktop::platform::testing
