// python3-dbusmock on a test bus, for tests of code that speaks to a desktop
// service (notifications, the file manager): a template of dbusmock's or a
// bare object whose methods the test adds, and the calls it received.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "backend/platform/process.h"
#include "desktop/platform/bus_testing.h"

namespace tessary::desktop::testing {

class DbusMock {
 public:
  // Starts dbusmock with `args` (["-t", "notification_daemon"], or a name, a
  // path and an interface) on `bus` as a session bus, and waits until it
  // owns `name`.
  static Result<std::unique_ptr<DbusMock>> Start(const platform::testing::TestBus& bus, const std::string& dir,
                                                 std::string name, std::vector<std::string> args);
  ~DbusMock();

  // org.freedesktop.DBus.Mock.AddMethod on the object `path`.
  Status AddMethod(const std::string& path, const std::string& iface, const std::string& method,
                   const std::string& in_signature, const std::string& out_signature, const std::string& code);
  // org.freedesktop.DBus.Mock.AddProperty on the object `path`, and a later
  // change of it (announced with PropertiesChanged); `value` is consumed.
  Status AddProperty(const std::string& path, const std::string& iface, const std::string& name, GVariant* value);
  Status SetProperty(const std::string& path, const std::string& iface, const std::string& name, GVariant* value);
  // The calls of `method` the object at `path` received, each its arguments.
  Result<std::vector<platform::glib::Variant>> Calls(const std::string& path, const std::string& method);
  // Emits a signal from the object at `path`; `args` is consumed.
  Status EmitSignal(const std::string& path, const std::string& iface, const std::string& name,
                    const std::string& signature, GVariant* args);

 private:
  DbusMock() = default;
  std::string name_;
  std::unique_ptr<platform::testing::BusClient> client_;
  tessary::platform::Process process_;
};

}  // namespace tessary::desktop::testing
