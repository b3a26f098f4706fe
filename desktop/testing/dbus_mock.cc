// dbusmock as a child of the test.
#include "desktop/testing/dbus_mock.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::testing {

namespace tp = tessary::platform;

namespace {
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
}  // namespace

Result<std::unique_ptr<DbusMock>> DbusMock::Start(const platform::testing::TestBus& bus, const std::string& dir,
                                                  std::string name, std::vector<std::string> args) {
  const std::string log_path = StrCat(dir, "/dbusmock-", name, ".log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fail(StrCat("open ", log_path, ": ", SystemError::Describe(errno)));
  tp::Fd log(log_fd);
  tp::SpawnOptions spawn;
  spawn.argv = {bus.Options().python, "-m", "dbusmock", "--session"};
  for (auto& a : args) spawn.argv.push_back(std::move(a));
  spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()};
  spawn.stdout_fd = &log;
  spawn.stderr_fd = &log;
  auto process = tp::Spawn(spawn);
  if (!process) return Fail(process.error());
  std::unique_ptr<DbusMock> mock(new DbusMock());
  mock->name_ = std::move(name);
  mock->process_ = std::move(*process);
  auto client = platform::testing::BusClient::Connect(bus.Address(), bus.Options());
  if (!client) return Fail(client.error());
  mock->client_ = std::make_unique<platform::testing::BusClient>(std::move(*client));
  auto ready = mock->client_->WaitUntil(mock->name_, [&]() -> Result<bool> {
    if (auto st = mock->process_.TryWait()) return Fail(StrCat("dbusmock ended with ", st->code, " (see ", log_path, ")"));
    return mock->client_->HasOwner(mock->name_);
  });
  if (!ready) return Fail(ready.error());
  return mock;
}

DbusMock::~DbusMock() {
  client_.reset();
  if (!process_) return;
  (void)process_.Signal(SIGTERM);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  if (!process_.Wait(ctx)) (void)process_.Signal(SIGKILL);
}

Status DbusMock::AddMethod(const std::string& path, const std::string& iface, const std::string& method,
                           const std::string& in_signature, const std::string& out_signature, const std::string& code) {
  auto r = client_->Call(name_.c_str(), path.c_str(), kMockIface, "AddMethod",
                         g_variant_new("(sssss)", iface.c_str(), method.c_str(), in_signature.c_str(),
                                       out_signature.c_str(), code.c_str()));
  if (!r) return Fail(r.error());
  return {};
}

Status DbusMock::AddProperty(const std::string& path, const std::string& iface, const std::string& name,
                             GVariant* value) {
  auto r = client_->Call(name_.c_str(), path.c_str(), kMockIface, "AddProperty",
                         g_variant_new("(ssv)", iface.c_str(), name.c_str(), value));
  if (!r) return Fail(r.error());
  return {};
}

Status DbusMock::SetProperty(const std::string& path, const std::string& iface, const std::string& name,
                             GVariant* value) {
  auto r = client_->Call(name_.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Set",
                         g_variant_new("(ssv)", iface.c_str(), name.c_str(), value));
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<platform::glib::Variant>> DbusMock::Calls(const std::string& path, const std::string& method) {
  auto r = client_->Call(name_.c_str(), path.c_str(), kMockIface, "GetMethodCalls", g_variant_new("(s)", method.c_str()),
                         G_VARIANT_TYPE("(a(tav))"));
  if (!r) return Fail(r.error());
  std::vector<platform::glib::Variant> calls;
  GVariantIter* iter = nullptr;
  g_variant_get(r->get(), "(a(tav))", &iter);
  guint64 stamp = 0;
  GVariant* params = nullptr;
  while (g_variant_iter_next(iter, "(t@av)", &stamp, &params)) calls.emplace_back(params);
  g_variant_iter_free(iter);
  return calls;
}

Status DbusMock::EmitSignal(const std::string& path, const std::string& iface, const std::string& name,
                            const std::string& signature, GVariant* args) {
  auto r = client_->Call(name_.c_str(), path.c_str(), kMockIface, "EmitSignal",
                         g_variant_new("(sss@av)", iface.c_str(), name.c_str(), signature.c_str(), args));
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace tessary::desktop::testing
