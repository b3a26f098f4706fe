// The devcloud's page for the `computer_` commands, driven in the program as
// a user starts it: the shell's run_app on the GTK backend under a test
// display, the tree's tessary-node as its child, tessary-devcloud as site
// and cloud, gnome-keyring on the session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backend/platform/root_testing.h"
#include "desktop/framework/gtk/builder.h"
#include "desktop/framework/gtk/gtk_testing.h"
#include "desktop/platform/bus_testing.h"
#include "desktop/shell/lib.h"
#include "desktop/testing/devcloud.h"
#include "desktop/testing/display.h"

namespace tessary::desktop::supervisor {
namespace {

namespace gtk = framework::gtk;
using gtk::testing::kPatience;

TEST(ComputerPage, DrivesTheNodeFromTheWindow) {
  auto display = desktop::testing::GtkTestDisplay();
  ASSERT_TRUE(display) << display.error().Text();
  tessary::platform::testing::TempTree dir;
  dir.File("shared/hello.txt", "hello from a shared folder\n");
  auto keyring = platform::testing::GnomeKeyring::Start((*display)->Bus(), dir.At("keyring"), "pw");
  ASSERT_TRUE(keyring) << keyring.error().Text();
  auto cloud = desktop::testing::TestCloud::Start(dir.At("devcloud.log"));
  ASSERT_TRUE(cloud) << cloud.error().Text();
  ::setenv("TESSARY_SITE_ORIGIN", (*cloud)->Origin().c_str(), 1);

  auto drive = [&](gtk::GtkApp& app) {
    auto main = app.FindGtkWindow("main");
    ASSERT_NE(main, nullptr);
    auto wait = [&](std::string expression) {
      auto w = gtk::testing::WaitForPage(app, *main, expression);
      EXPECT_TRUE(w) << w.error().Text();
      return w.has_value();
    };
    auto click = [&](std::string id) {
      auto r = gtk::testing::Call(app, *main, "document.getElementById('" + id + "').click(); return true;");
      ASSERT_TRUE(r) << r.error().Text();
    };
    ASSERT_TRUE(wait("window.__site && __site.desktop_loaded"));
    ASSERT_TRUE(gtk::testing::Call(app, *main, "document.getElementById('computer').click(); return true;"));
    ASSERT_TRUE(wait("window.__computer && __computer.status && __computer.status.state === 'signed_out'"));

    ASSERT_TRUE(gtk::testing::Call(app, *main, "document.getElementById('account').value = 'alice'; return true;"));
    click("sign-in");
    ASSERT_TRUE(wait("__computer.status.state === 'unpaired'"));
    click("new-code");
    ASSERT_TRUE(wait("!!__computer.code"));
    click("pair");
    ASSERT_TRUE(wait("!!__computer.status.device_id"));

    // A folder through the system's dialog, then a file in it.
    click("add-folder");
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(app.RunUntil([&] { return (chooser = gtk::testing::VisibleFileChooser()) != nullptr; }, kPatience));
    ASSERT_TRUE(app.RunUntil([&] {
      gtk_file_chooser_select_filename(chooser, dir.At("shared").c_str());
      gchar* chosen = gtk_file_chooser_get_filename(chooser);
      bool there = chosen != nullptr && dir.At("shared") == chosen;
      g_free(chosen);
      return there;
    }, kPatience));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(wait("(__computer.status.folders || []).some(f => f.path === '" + dir.At("shared") + "')"));
    ASSERT_TRUE(gtk::testing::Call(
        app, *main, "document.getElementById('path').value = '" + dir.At("shared/hello.txt") + "'; return true;"));
    click("read");
    ASSERT_TRUE(wait("__computer.content === 'hello from a shared folder\\n'"));
    // A file outside the folders: the node's refusal reaches the page.
    ASSERT_TRUE(gtk::testing::Call(app, *main, "document.getElementById('path').value = '/etc/hostname'; return true;"));
    click("read");
    ASSERT_TRUE(wait("__computer.results.some(r => r.rejected && r.rejected.code === 'not_shared')"));

    click("logs");
    ASSERT_TRUE(wait("(__computer.logs || '').includes('===== node.log =====')"));
    // Kept in the build folder to be looked at, as the other real-window tests do.
    const char* build = std::getenv("TESSARY_BUILD_DIR");
    const std::string folder = std::string(build != nullptr ? build : "/tmp") + "/desktop-screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE((*display)->Screenshot(folder + "/computer.png"));
    click("unpair");
    ASSERT_TRUE(wait("__computer.status.state === 'unpaired' && !__computer.status.device_id"));
  };

  gtk::GtkAppBuilder builder({.argv = {desktop::testing::DesktopBinary()}, .loop = [&](gtk::GtkApp& app) {
                                drive(app);
                                if (!app.ExitCode()) app.Exit(0);
                                app.RunUntil([&] { return app.ExitCode().has_value(); }, kPatience);
                                return app.ExitCode().value_or(-1);
                              }});
  EXPECT_EQ(shell::run_app(builder), 0);
}

}  // namespace
}  // namespace tessary::desktop::supervisor
