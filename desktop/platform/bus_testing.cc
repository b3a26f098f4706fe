// Bus, keyring and logind fixtures for tests.
#include "desktop/platform/bus_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/testsupport/program.h"

namespace tessary::desktop::platform::testing {
namespace {

namespace tp = tessary::platform;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretsService = "org.freedesktop.Secret.Service";
constexpr const char* kSecretsCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// A session bus that starts nothing on demand: no service directories.
constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Prints the bus address, then lives as long as its standard input.
constexpr const char* kSessionScript = "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";

std::string Env(const char* name, std::string_view fallback) {
  const char* v = ::getenv(name);
  return StrCat(name, "=", v != nullptr ? std::string_view(v) : fallback);
}

Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(StrCat("mkdir ", path, ": ", SystemError::Describe(errno)));
  return {};
}

Status ProcessAlive(const tp::Process& p, std::string_view what, const std::string& log) {
  if (auto st = p.TryWait()) return Fail(StrCat(what, " ended with code ", st->code, " (see ", log, ")"));
  return {};
}

// Ends a process: SIGTERM, then SIGKILL when it does not end in time.
void EndProcess(tp::Process& p, std::chrono::milliseconds grace) {
  if (!p) return;
  (void)p.Signal(SIGTERM);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), grace);
  if (!p.Wait(ctx)) {
    (void)p.Signal(SIGKILL);
    (void)p.Wait(Context::Background());
  }
  p = tp::Process();
}

}  // namespace

Result<tp::Fd> OpenLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(StrCat("open ", path, ": ", SystemError::Describe(errno)));
  return tp::Fd(fd);
}

Result<std::string> ReadLineUntil(const tp::Fd& fd, std::chrono::steady_clock::time_point deadline,
                                  std::string_view what, bool (*want)(std::string_view)) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(StrCat("timed out waiting for ", what));
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(StrCat("poll: ", SystemError::Describe(errno)));
    if (n == 0) continue;
    char c;
    ssize_t got = ::read(fd.get(), &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Fail(StrCat(what, ": the program ended first"));
    if (c != '\n') {
      line += c;
      continue;
    }
    if (want == nullptr || want(line)) return line;
    line.clear();
  }
}

// --- BusClient ---

Result<BusClient> BusClient::Connect(const std::string& address, BusFixtureOptions options) {
  auto conn = glib::ConnectBus(address, G_BUS_TYPE_SESSION);
  if (!conn) return Fail(conn.error());
  BusClient client;
  client.options_ = std::move(options);
  client.conn_ = std::move(*conn);
  return client;
}

Result<glib::Variant> BusClient::Call(const char* dest, const char* path, const char* iface, const char* method,
                                      GVariant* params, const GVariantType* reply_type) const {
  GError* raw = nullptr;
  glib::Variant reply(g_dbus_connection_call_sync(conn_.get(), dest, path, iface, method, params, reply_type,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  static_cast<int>(options_.start_timeout.count()), nullptr, &raw));
  glib::ErrorPtr error(raw);
  if (!reply) return Fail(StrCat(iface, ".", method, ": ", glib::ErrorText(error.get())));
  return reply;
}

Result<bool> BusClient::HasOwner(const std::string& name) const {
  auto reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  if (!reply) return Fail(reply.error());
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned != FALSE;
}

Status BusClient::WaitUntil(std::string_view what, const std::function<Result<bool>()>& check) const {
  auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto done = check();
    if (!done) return Fail(done.error());
    if (*done) return {};
    if (std::chrono::steady_clock::now() >= deadline) return Fail(StrCat("timed out waiting for ", what));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// --- TestBus ---

Result<TestBus> TestBus::Start(const std::string& dir, BusFixtureOptions options) {
  const std::string config = dir + "/bus.conf";
  {
    std::ofstream out(config);
    out << kBusConfig;
    if (!out.flush()) return Fail("cannot write " + config);
  }
  auto runner = testsupport::FindProgram("dbus-run-session");
  if (!runner) return Fail(runner.error());
  auto in = tp::MakePipe();
  if (!in) return Fail(in.error());
  auto out = tp::MakePipe();
  if (!out) return Fail(out.error());
  const std::string log_path = dir + "/bus.log";
  auto log = OpenLog(log_path);
  if (!log) return Fail(log.error());

  tp::SpawnOptions spawn;
  spawn.argv = {*runner, "--config-file=" + config, "--", "/bin/sh", "-c", kSessionScript};
  spawn.env = {Env("PATH", "/usr/bin:/bin"), "HOME=" + dir};
  spawn.stdin_fd = &in->read;
  spawn.stdout_fd = &out->write;
  spawn.stderr_fd = &*log;
  auto session = tp::Spawn(spawn);
  if (!session) return Fail(session.error());
  in->read.reset();
  out->write.reset();

  TestBus bus;
  bus.keep_alive_ = std::move(in->write);
  bus.session_ = std::move(*session);
  auto address = ReadLineUntil(out->read, std::chrono::steady_clock::now() + options.start_timeout, "the bus address");
  if (!address) return Fail(Error::Prefix(StrCat("dbus-run-session (see ", log_path, ")"), address.error()));
  bus.address_ = std::move(*address);
  auto client = BusClient::Connect(bus.address_, std::move(options));
  if (!client) return Fail(client.error());
  bus.client_ = std::make_unique<BusClient>(std::move(*client));
  return bus;
}

void TestBus::Stop() {
  client_.reset();
  // The end of its input ends the session, which ends the bus daemon.
  keep_alive_.reset();
  if (!session_) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  if (!session_.Wait(ctx)) EndProcess(session_, std::chrono::seconds(5));
  session_ = tp::Process();
}

// --- SessionBusEnvironment ---

Result<std::unique_ptr<SessionBusEnvironment>> SessionBusEnvironment::Enter(const std::string& address) {
  std::unique_ptr<SessionBusEnvironment> env(new SessionBusEnvironment());
  if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) env->old_address_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  GError* raw = nullptr;
  env->shared_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  glib::ErrorPtr error(raw);
  if (!env->shared_) return Fail(StrCat("the session bus: ", glib::ErrorText(error.get())));
  // A shared connection someone else still holds keeps its old bus.
  auto guid = address.find("guid=");
  if (guid != std::string::npos &&
      address.compare(guid + 5, std::string::npos, g_dbus_connection_get_guid(env->shared_.get())) != 0)
    return Fail("GIO's shared session bus connection is held elsewhere and reaches another bus");
  g_dbus_connection_set_exit_on_close(env->shared_.get(), FALSE);
  return env;
}

SessionBusEnvironment::~SessionBusEnvironment() {
  shared_.reset();
  if (old_address_)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// --- GnomeKeyring ---

Result<GnomeKeyring> GnomeKeyring::Start(const TestBus& bus, const std::string& dir, std::string_view password) {
  for (const char* sub : {"", "/home", "/data", "/config", "/cache", "/runtime"})
    if (auto st = MakeDir(dir + sub); !st) return Fail(st.error());
  auto program = testsupport::FindProgram("gnome-keyring-daemon");
  if (!program) return Fail(program.error());
  auto in = tp::MakePipe();
  if (!in) return Fail(in.error());
  const std::string log_path = dir + "/keyring.log";
  auto log = OpenLog(log_path);
  if (!log) return Fail(log.error());

  tp::SpawnOptions spawn;
  // --unlock reads the login keyring's password from standard input; with
  // a fresh data folder the login keyring is made with that password and
  // becomes the default collection.
  spawn.argv = {*program, "--foreground", "--unlock", "--components=secrets"};
  spawn.env = {Env("PATH", "/usr/bin:/bin"),
               "HOME=" + dir + "/home",
               "XDG_DATA_HOME=" + dir + "/data",
               "XDG_CONFIG_HOME=" + dir + "/config",
               "XDG_CACHE_HOME=" + dir + "/cache",
               "XDG_RUNTIME_DIR=" + dir + "/runtime",
               "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()};
  spawn.stdin_fd = &in->read;
  spawn.stdout_fd = &*log;
  spawn.stderr_fd = &*log;
  auto daemon = tp::Spawn(spawn);
  if (!daemon) return Fail(daemon.error());
  in->read.reset();
  std::string_view rest = password;
  while (!rest.empty()) {
    ssize_t n = ::write(in->write.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(StrCat("write the keyring password: ", SystemError::Describe(errno)));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  in->write.reset();

  GnomeKeyring keyring;
  keyring.daemon_ = std::move(*daemon);
  auto client = BusClient::Connect(bus.Address(), bus.Options());
  if (!client) return Fail(client.error());
  keyring.client_ = std::make_unique<BusClient>(std::move(*client));
  auto ready = keyring.client_->WaitUntil("the unlocked login keyring", [&]() -> Result<bool> {
    if (auto alive = ProcessAlive(keyring.daemon_, "gnome-keyring-daemon", log_path); !alive) return Fail(alive.error());
    auto owned = keyring.client_->HasOwner(kSecretsName);
    if (!owned || !*owned) return owned;
    auto path = keyring.DefaultCollection();
    if (!path) return Fail(path.error());
    if (*path == "/") return false;
    auto locked = keyring.DefaultCollectionLocked();
    if (!locked) return Fail(locked.error());
    return !*locked;
  });
  if (!ready) return Fail(ready.error());
  return keyring;
}

Result<std::string> GnomeKeyring::DefaultCollection() const {
  auto reply = client_->Call(kSecretsName, kSecretsPath, kSecretsService, "ReadAlias", g_variant_new("(s)", "default"),
                             G_VARIANT_TYPE("(o)"));
  if (!reply) return Fail(reply.error());
  const gchar* path = nullptr;
  g_variant_get(reply->get(), "(&o)", &path);
  return std::string(path);
}

Status GnomeKeyring::LockDefaultCollection() const {
  auto path = DefaultCollection();
  if (!path) return Fail(path.error());
  const gchar* objects[] = {path->c_str(), nullptr};
  auto reply = client_->Call(kSecretsName, kSecretsPath, kSecretsService, "Lock",
                             g_variant_new("(^ao)", objects), G_VARIANT_TYPE("(aoo)"));
  if (!reply) return Fail(reply.error());
  glib::Variant locked(g_variant_get_child_value(reply->get(), 0));
  const gchar* prompt = nullptr;
  g_variant_get_child(reply->get(), 1, "&o", &prompt);
  if (std::string_view(prompt) != "/") return Fail("locking the collection asked for a prompt");
  if (g_variant_n_children(locked.get()) != 1) return Fail("the collection was not locked");
  return {};
}

Result<glib::Variant> GnomeKeyring::DefaultCollectionProperty(const char* name, const GVariantType* type) const {
  auto path = DefaultCollection();
  if (!path) return Fail(path.error());
  auto reply = client_->Call(kSecretsName, path->c_str(), kProperties, "Get",
                             g_variant_new("(ss)", kSecretsCollection, name), G_VARIANT_TYPE("(v)"));
  if (!reply) return Fail(reply.error());
  GVariant* inner = nullptr;
  g_variant_get(reply->get(), "(v)", &inner);
  glib::Variant value(inner);
  if (!g_variant_is_of_type(value.get(), type)) return Fail(StrCat("the collection's ", name, " has another type"));
  return value;
}

Result<bool> GnomeKeyring::DefaultCollectionLocked() const {
  auto value = DefaultCollectionProperty("Locked", G_VARIANT_TYPE_BOOLEAN);
  if (!value) return Fail(value.error());
  return g_variant_get_boolean(value->get()) != FALSE;
}

Result<size_t> GnomeKeyring::DefaultCollectionItems() const {
  auto value = DefaultCollectionProperty("Items", G_VARIANT_TYPE("ao"));
  if (!value) return Fail(value.error());
  return g_variant_n_children(value->get());
}

Result<size_t> GnomeKeyring::OpenSessions() const {
  auto reply = client_->Call(kSecretsName, "/org/freedesktop/secrets/session", "org.freedesktop.DBus.Introspectable",
                             "Introspect", nullptr, G_VARIANT_TYPE("(s)"));
  if (!reply) return Fail(reply.error());
  const gchar* xml = nullptr;
  g_variant_get(reply->get(), "(&s)", &xml);
  GError* raw = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &raw);
  glib::ErrorPtr error(raw);
  if (node == nullptr) return Fail(StrCat("the session node: ", glib::ErrorText(error.get())));
  size_t count = 0;
  for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) ++count;
  g_dbus_node_info_unref(node);
  return count;
}

void GnomeKeyring::Stop() {
  client_.reset();
  EndProcess(daemon_, std::chrono::seconds(5));
}

// --- LogindMock ---

Result<LogindMock> LogindMock::Start(const TestBus& bus, const std::string& dir) {
  if (auto st = MakeDir(dir); !st) return Fail(st.error());
  const std::string log_path = dir + "/logind.log";
  auto log = OpenLog(log_path);
  if (!log) return Fail(log.error());
  tp::SpawnOptions spawn;
  spawn.argv = {bus.Options().python, "-m", "dbusmock", "--system", "--template", "logind"};
  spawn.env = {Env("PATH", "/usr/bin:/bin"), "HOME=" + dir, "DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()};
  spawn.stdout_fd = &*log;
  spawn.stderr_fd = &*log;
  auto daemon = tp::Spawn(spawn);
  if (!daemon) return Fail(daemon.error());

  LogindMock mock;
  mock.daemon_ = std::move(*daemon);
  auto client = BusClient::Connect(bus.Address(), bus.Options());
  if (!client) return Fail(client.error());
  mock.client_ = std::make_unique<BusClient>(std::move(*client));
  auto ready = mock.client_->WaitUntil("the logind mock", [&]() -> Result<bool> {
    if (auto alive = ProcessAlive(mock.daemon_, "the logind mock", log_path); !alive) return Fail(alive.error());
    return mock.client_->HasOwner(kLogindName);
  });
  if (!ready) return Fail(ready.error());
  return mock;
}

Result<std::vector<Inhibitor>> LogindMock::Inhibitors() const {
  auto reply = client_->Call(kLogindName, kLogindPath, kLogindManager, "ListInhibitors", nullptr,
                             G_VARIANT_TYPE("(a(ssssuu))"));
  if (!reply) return Fail(reply.error());
  std::vector<Inhibitor> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(a(ssssuu))", &iter);
  const gchar *what, *who, *why, *mode;
  guint32 uid, pid;
  while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    out.push_back({what, who, why, mode});
  g_variant_iter_free(iter);
  return out;
}

Status LogindMock::WaitForInhibitors(size_t count) const {
  return client_->WaitUntil(StrCat(count, " inhibitors"), [&]() -> Result<bool> {
    auto list = Inhibitors();
    if (!list) return Fail(list.error());
    return list->size() == count;
  });
}

void LogindMock::Stop() {
  client_.reset();
  EndProcess(daemon_, std::chrono::seconds(5));
}

}  // namespace tessary::desktop::platform::testing
