// Start at login through the XDG autostart entry, in a temp configuration
// folder; the Exec line is checked by letting GIO start the entry.
#include "desktop/platform/autostart_store.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "backend/platform/root_testing.h"
#include "desktop/platform/env_testing.h"
#include "desktop/platform/startup_task.h"

namespace tessary::desktop::platform {
namespace {

using tessary::platform::testing::TempTree;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

TEST(AutostartExec, QuotesByTheDesktopEntryRules) {
  struct Case {
    const char* program;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/bin/Tessary", R"("/usr/bin/Tessary")"},
      {"/opt/My Apps/Tessary", R"("/opt/My Apps/Tessary")"},
      {R"(/x/"q")", R"("/x/\\"q\\"")"},
      {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
      {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
      {"/x/100%/%f", R"("/x/100%%/%%f")"},
      {"/x/it's;&|<>", R"("/x/it's;&|<>")"},
      {"/x/\xE6\xA1\x8C\xE9\x9D\xA2", "\"/x/\xE6\xA1\x8C\xE9\x9D\xA2\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AutostartExecValue(c.program).value(), c.want) << c.program;

  for (const char* refused : {"", "/x/a\nb", "/x/a\rb", "/x/a\tb", "/x/\x1b[0m", "/x/\x7f", "/x/\xff\xfe"}) {
    auto exec = AutostartExecValue(refused);
    ASSERT_FALSE(exec.has_value()) << refused;
    EXPECT_TRUE(exec.error().Text().starts_with("the program path cannot be started at login: ")) << exec.error().Text();
  }
}

TEST(AutostartExec, GioStartsExactlyTheProgram) {
  TempTree tmp;
  // A program whose folder holds the characters the quoting must protect.
  // Not "%": GIO (2.74) looks for the program before it undoes "%%", so it
  // cannot load such an entry at all; the table above covers "%".
  const std::string dir = tmp.At("odd \"dir\" $HOME `touch pwned` back\\slash it's");
  const std::string program = dir + "/Tessary";
  tmp.Dir("odd \"dir\" $HOME `touch pwned` back\\slash it's");
  tmp.File(std::filesystem::relative(program, tmp.Path()).string(),
           "#!/bin/sh\nprintf '%s\\n%s' \"$0\" \"$#\" > '" + tmp.At("ran") + "'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  auto store = MakeXdgAutostartStore({.config_home = tmp.At("config"), .program = program});
  ASSERT_TRUE(store->SetEnabled(true).has_value());

  // Launched without a session bus, so GIO asks no systemd for a scope.
  testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp.At("no-bus"));
  const std::string entry = tmp.At("config/autostart/Tessary.desktop");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; }, &pid, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(tmp.Read("ran"), program + "\n0");
  EXPECT_FALSE(tmp.Exists("pwned"));
}

TEST(AutostartEntry, ReadsAsTheSessionsDo) {
  const std::string base = "[Desktop Entry]\nType=Application\nName=Tessary\nExec=\"/usr/bin/Tessary\"\n";
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {base, true},
      {base + "Hidden=true\n", false},
      {base + "Hidden=false\n", true},
      {base + "X-GNOME-Autostart-enabled=false\n", false},
      {base + "X-GNOME-Autostart-enabled=true\n", true},
      {base + "Hidden=yes\n", true},  // not a boolean: ignored, as the sessions do
      {base + "[Other]\nHidden=true\n", true},
      {"[Desktop Entry]\nType=Application\nName=Tessary\n", false},
      {"[Desktop Entry]\nExec=\n", false},
      {"[Other]\nExec=/usr/bin/Tessary\n", false},
      {"Exec=/usr/bin/Tessary\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AutostartEntryEnabled(c.text), c.want) << c.text;
}

TEST(XdgAutostartStore, SwitchesOnAndOff) {
  TempTree tmp;
  const std::string autostart = tmp.At("config/autostart");
  auto store = MakeXdgAutostartStore({.config_home = tmp.At("config"), .program = "/opt/Tessary/Tessary"});

  EXPECT_FALSE(store->Enabled().value());
  ASSERT_TRUE(store->SetEnabled(false).has_value());

  ASSERT_TRUE(store->SetEnabled(true).has_value());
  EXPECT_TRUE(store->Enabled().value());
  EXPECT_EQ(tmp.Read("config/autostart/Tessary.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tessary\nExec=\"/opt/Tessary/Tessary\"\n");
  EXPECT_EQ(Listing(autostart), std::vector<std::string>{"Tessary.desktop"});
  struct stat st {};
  ASSERT_EQ(::stat(autostart.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Switched off by other tools, switched on again by us.
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    tmp.File("config/autostart/Tessary.desktop",
             std::string("[Desktop Entry]\nType=Application\nName=Tessary\nExec=\"/opt/Tessary/Tessary\"\n") + off);
    EXPECT_FALSE(store->Enabled().value()) << off;
    ASSERT_TRUE(store->SetEnabled(true).has_value());
    EXPECT_TRUE(store->Enabled().value()) << off;
  }

  // The program moved: switching on writes the new path.
  auto moved = MakeXdgAutostartStore({.config_home = tmp.At("config"), .program = "/home/u/Apps/Tessary"});
  ASSERT_TRUE(moved->SetEnabled(true).has_value());
  EXPECT_NE(tmp.Read("config/autostart/Tessary.desktop").find("Exec=\"/home/u/Apps/Tessary\"\n"), std::string::npos);

  // A path no Exec line can carry is refused, and the entry stays as it was.
  auto broken = MakeXdgAutostartStore({.config_home = tmp.At("config"), .program = "/tmp/x\nExec=/bin/evil"});
  EXPECT_FALSE(broken->SetEnabled(true).has_value());
  EXPECT_NE(tmp.Read("config/autostart/Tessary.desktop").find("Exec=\"/home/u/Apps/Tessary\"\n"), std::string::npos);
  EXPECT_EQ(Listing(autostart), std::vector<std::string>{"Tessary.desktop"});

  ASSERT_TRUE(store->SetEnabled(false).has_value());
  EXPECT_FALSE(store->Enabled().value());
  ASSERT_TRUE(store->SetEnabled(false).has_value());
  EXPECT_FALSE(store->Enabled().value());
  EXPECT_TRUE(Listing(autostart).empty());
}

TEST(XdgAutostartStore, DefaultsToTheEnvironmentAndTheRunningProgram) {
  TempTree tmp;
  testing::ScopedEnv config("XDG_CONFIG_HOME", tmp.At("xdg"));
  auto store = MakeXdgAutostartStore();
  ASSERT_TRUE(store->SetEnabled(true).has_value());
  EXPECT_TRUE(store->Enabled().value());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(tmp.Read("xdg/autostart/Tessary.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tessary\nExec=" + AutostartExecValue(self).value() + "\n");
}

TEST(StartupTask, NeverAvailableWithoutAPackage) {
  auto task = OpenStartupTask("TessaryStartup");
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().Text(), kNoStartupTaskText);
}

}  // namespace
}  // namespace tessary::desktop::platform
