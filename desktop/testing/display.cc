// Xvfb, openbox and a session bus for real-window tests.
#include "desktop/testing/display.h"

#include <fcntl.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/platform/root_testing.h"
#include "desktop/platform/replace_file.h"

namespace tessary::desktop::testing {

namespace tp = tessary::platform;

namespace {

// Runs the program given as its arguments until the program ends or this
// shell's standard input does, whichever comes first: the fixture holds the
// input's other end, so nothing outlives the test process.
constexpr const char* kKeeper =
    "\"$@\" </dev/null & child=$!\n"
    "cat >/dev/null\n"
    "kill \"$child\" 2>/dev/null\n"
    "wait \"$child\"\n";

// What openbox runs once it manages the screen.
constexpr std::string_view kWmReady = "openbox-ready";

std::string PathEnv() {
  const char* p = std::getenv("PATH");
  return StrCat("PATH=", p != nullptr ? p : "/usr/bin:/bin");
}

// Starts `argv` under the keeper, with its output on `out` (or the log).
Result<tp::Process> StartKept(std::vector<std::string> argv, std::vector<std::string> env, const tp::Fd& keep_alive,
                              const tp::Fd* out, const tp::Fd& log) {
  tp::SpawnOptions spawn;
  spawn.argv = {"/bin/sh", "-c", kKeeper, "sh"};
  for (auto& a : argv) spawn.argv.push_back(std::move(a));
  spawn.env = std::move(env);
  spawn.stdin_fd = &keep_alive;
  spawn.stdout_fd = out != nullptr ? out : &log;
  spawn.stderr_fd = &log;
  return tp::Spawn(spawn);
}

void End(tp::Process& p) {
  if (!p) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  if (!p.Wait(ctx)) {
    (void)p.Signal(SIGKILL);
    (void)p.Wait(Context::Background());
  }
  p = tp::Process();
}

}  // namespace

Result<std::unique_ptr<TestDisplay>> TestDisplay::Start(const std::string& dir, DisplayOptions options) {
  std::unique_ptr<TestDisplay> d(new TestDisplay());
  d->dir_ = dir;
  d->options_ = options;
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  auto xvfb = FindProgram("Xvfb");
  if (!xvfb) return Fail(xvfb.error());
  auto keep = tp::MakePipe();
  if (!keep) return Fail(keep.error());
  auto out = tp::MakePipe();
  if (!out) return Fail(out.error());
  const std::string log_path = dir + "/display.log";
  auto log = OpenLog(log_path);
  if (!log) return Fail(log.error());

  // -displayfd: Xvfb takes a free display number and writes it once it
  // accepts connections.
  auto server = StartKept({*xvfb, "-displayfd", "1", "-screen", "0", StrCat(options.width, "x", options.height, "x24"),
                           "-nolisten", "tcp", "-noreset"},
                          {PathEnv()}, keep->read, &out->write, *log);
  if (!server) return Fail(server.error());
  d->xvfb_ = std::move(*server);
  d->keep_alive_ = std::move(keep->write);
  auto number = ReadLineUntil(out->read, deadline, "Xvfb's display number",
                              [](std::string_view l) { return !l.empty() && l.find_first_not_of("0123456789") == l.npos; });
  if (!number) return Fail(Error::Prefix(StrCat("Xvfb (see ", log_path, ")"), number.error()));
  d->name_ = StrCat(":", *number);

  if (options.window_manager) {
    auto openbox = FindProgram("openbox");
    if (!openbox) return Fail(openbox.error());
    auto wm_out = tp::MakePipe();
    if (!wm_out) return Fail(wm_out.error());
    const std::string home = dir + "/openbox";
    ::mkdir(home.c_str(), 0700);
    auto wm = StartKept({*openbox, "--startup", StrCat("echo ", kWmReady)},
                        {PathEnv(), "DISPLAY=" + d->name_, "HOME=" + home, "XDG_CONFIG_HOME=" + home,
                         "XDG_CACHE_HOME=" + home, "XDG_DATA_HOME=" + home},
                        keep->read, &wm_out->write, *log);
    if (!wm) return Fail(wm.error());
    d->openbox_ = std::move(*wm);
    wm_out->write.reset();
    auto ready = ReadLineUntil(wm_out->read, deadline, "openbox", [](std::string_view l) { return l == kWmReady; });
    if (!ready) return Fail(Error::Prefix(StrCat("openbox (see ", log_path, ")"), ready.error()));
  }

  platform::testing::BusFixtureOptions bus_options;
  bus_options.start_timeout = options.start_timeout;
  auto bus = platform::testing::TestBus::Start(dir, bus_options);
  if (!bus) return Fail(bus.error());
  d->bus_ = std::make_unique<platform::testing::TestBus>(std::move(*bus));
  return d;
}

TestDisplay::~TestDisplay() {
  bus_.reset();
  keep_alive_.reset();  // the keepers end their programs
  End(openbox_);
  End(xvfb_);
}

std::vector<std::string> TestDisplay::Environment() const {
  return {"DISPLAY=" + name_, "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
          "WEBKIT_DISABLE_DMABUF_RENDERER=1", "GSETTINGS_BACKEND=memory"};
}

void TestDisplay::Enter() const {
  for (const auto& entry : Environment()) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

Result<std::string> TestDisplay::Run(std::vector<std::string> argv) const {
  if (argv.empty()) return Fail(std::string("nothing to run"));
  auto program = argv[0].find('/') == std::string::npos ? FindProgram(argv[0]) : Result<std::string>(argv[0]);
  if (!program) return Fail(program.error());
  argv[0] = *program;
  auto out = tp::MakePipe();
  if (!out) return Fail(out.error());
  auto log = OpenLog(dir_ + "/display.log");
  if (!log) return Fail(log.error());
  tp::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env = Environment();
  spawn.env.push_back(PathEnv());
  spawn.stdout_fd = &out->write;
  spawn.stderr_fd = &*log;
  auto child = tp::Spawn(spawn);
  if (!child) return Fail(child.error());
  out->write.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options_.start_timeout);
  auto status = child->Wait(ctx);
  if (!status) return Fail(Error::Prefix(argv[0], status.error()));
  if (status->code != 0) return Fail(StrCat(argv[0], " ended with code ", status->code));
  return text;
}

Status TestDisplay::Screenshot(const std::string& png) const {
  auto r = Run({"import", "-window", "root", png});
  if (!r) return Fail(r.error());
  return {};
}

Result<UserFolders> UserFolders::Make(const std::string& dir) {
  UserFolders f{.home = dir + "/home", .config = dir + "/config", .data = dir + "/data", .cache = dir + "/cache",
                .state = dir + "/state", .runtime = dir + "/runtime"};
  for (const auto* p : {&f.home, &f.config, &f.data, &f.cache, &f.state, &f.runtime})
    if (auto made = platform::MakeDirs(*p, 0700); !made) return Fail(made.error());
  return f;
}

std::vector<std::string> UserFolders::Environment() const {
  return {"HOME=" + home, "XDG_CONFIG_HOME=" + config, "XDG_DATA_HOME=" + data, "XDG_CACHE_HOME=" + cache,
          "XDG_STATE_HOME=" + state, "XDG_RUNTIME_DIR=" + runtime};
}

void UserFolders::Enter() const {
  for (const auto& entry : Environment()) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

Result<const TestDisplay*> GtkTestDisplay() {
  static std::once_flag once;
  static Result<const TestDisplay*> result = Fail(std::string("not started"));
  std::call_once(once, [] {
    // The folder goes at exit; the display is left to end with the process
    // (its programs end when the process's end closes their input), since
    // GTK holds its connection to the last.
    static tp::testing::TempTree dir;
    auto started = TestDisplay::Start(dir.Path());
    if (!started) {
      result = Fail(started.error());
      return;
    }
    const TestDisplay* display = started->release();
    auto folders = UserFolders::Make(dir.At("user"));
    if (!folders) {
      result = Fail(folders.error());
      return;
    }
    display->Enter();
    folders->Enter();
    if (!gtk_init_check(nullptr, nullptr)) {
      result = Fail(StrCat("GTK cannot open the display ", display->Name()));
      return;
    }
    result = display;
  });
  return result;
}

}  // namespace tessary::desktop::testing
