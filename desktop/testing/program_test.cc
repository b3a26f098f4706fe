// The desktop program as it starts for a user: the shell's run_app on the
// GTK backend, in this process under a test display, against
// tessary-devcloud's test site, with the tree's tessary-node as its child;
// later starts are the real Tessary program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backend/pkg/context/context.h"
#include "backend/platform/process.h"
#include "backend/platform/root_testing.h"
#include "desktop/framework/gtk/builder.h"
#include "desktop/framework/gtk/gtk_testing.h"
#include "desktop/shell/lib.h"
#include "desktop/testing/devcloud.h"
#include "desktop/testing/display.h"

namespace tessary::desktop::testing {
namespace {

namespace gtk = framework::gtk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using gtk::testing::kPatience;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = GtkTestDisplay();
    ASSERT_TRUE(display) << display.error().Text();
    display_ = *display;
    // Links leave the program through the system's handler: here one that
    // writes down what it was given.
    const std::string data = std::getenv("XDG_DATA_HOME"), config = std::getenv("XDG_CONFIG_HOME");
    dir_.File("record", "#!/bin/sh\nprintf '%s\\n' \"$1\" > " + dir_.At("opened") + "\n");
    ::chmod(dir_.At("record").c_str(), 0755);
    std::filesystem::create_directories(data + "/applications");
    std::ofstream(data + "/applications/recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" << dir_.At("record")
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(config + "/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n";
    ASSERT_EQ(::mkfifo(dir_.At("opened").c_str(), 0600), 0);
    opened_ = ::open(dir_.At("opened").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(opened_, 0);
  }
  void TearDown() override {
    if (opened_ >= 0) ::close(opened_);
  }

  void StartCloud(const std::string& listen = "127.0.0.1:0") {
    auto cloud = TestCloud::Start(dir_.At("devcloud.log"), listen);
    ASSERT_TRUE(cloud) << cloud.error().Text();
    cloud_ = std::move(*cloud);
  }
  void UseSite(const std::string& origin) {
    site_ = origin;
    ::setenv("TESSARY_SITE_ORIGIN", origin.c_str(), 1);
  }

  // Runs the program with `args` after its path; `drive` acts on it while
  // it runs, then the program is asked to exit (unless it did by itself).
  // The program's exit code.
  int Run(std::vector<std::string> args, const std::function<void(gtk::GtkApp&)>& drive) {
    std::vector<std::string> argv = {DesktopBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    gtk::GtkAppBuilder builder({.argv = argv, .loop = [&](gtk::GtkApp& app) {
                                  app_ = &app;
                                  drive(app);
                                  if (!app.ExitCode()) app.Exit(0);
                                  app.RunUntil([&] { return app.ExitCode().has_value(); }, kPatience);
                                  app_ = nullptr;
                                  return app.ExitCode().value_or(-1);
                                }});
    return shell::run_app(builder);
  }

  std::shared_ptr<gtk::GtkWebWindow> Main(gtk::GtkApp& app) { return app.FindGtkWindow("main"); }
  Result<std::string> Js(gtk::GtkApp& app, std::string body) { return gtk::testing::Call(app, *Main(app), std::move(body)); }
  framework::Json JsValue(gtk::GtkApp& app, std::string body) {
    auto r = Js(app, std::move(body));
    return r ? framework::Json::parse(*r) : framework::Json(r.error().Text());
  }
  ::testing::AssertionResult WaitFor(gtk::GtkApp& app, std::string expression) {
    auto w = gtk::testing::WaitForPage(app, *Main(app), std::move(expression));
    if (!w) return ::testing::AssertionFailure() << w.error().Text();
    return ::testing::AssertionSuccess();
  }
  std::string Url(gtk::GtkApp& app) { return Main(app)->Url().value_or(""); }

  // What the system's handler was started with, once it has run (the loop
  // turns meanwhile).
  std::string Opened(gtk::GtkApp& app) {
    std::string line;
    app.RunUntil([&] {
      char buf[512];
      ssize_t n = ::read(opened_, buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
      return line.ends_with('\n');
    }, kPatience);
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

  // A folder chosen for downloads in the settings of the program's next
  // start, holding `file` already.
  std::string ChooseDownloadFolder(const std::string& file, bool ask) {
    dir_.File("chosen/" + file, "an older file");
    const std::string config = std::string(std::getenv("XDG_CONFIG_HOME")) + "/com.tessary.tessary";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/downloads.json") << "{\n  \"folder\": \"" << dir_.At("chosen")
                                              << "\",\n  \"ask\": " << (ask ? "true" : "false") << "\n}";
    return dir_.At("chosen");
  }
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }
  // The site's file at `path` as the page fetches it.
  framework::Json Served(gtk::GtkApp& app, const std::string& path) {
    return JsValue(app, "return await (await fetch('" + path + "')).text();");
  }

  // A screenshot of the whole screen, kept in the build folder to be looked at.
  void Screenshot(const std::string& name) {
    const char* build = std::getenv("TESSARY_BUILD_DIR");
    const std::string folder = std::string(build != nullptr ? build : "/tmp") + "/desktop-screenshots";
    std::filesystem::create_directories(folder);
    auto shot = display_->Screenshot(folder + "/" + name + ".png");
    EXPECT_TRUE(shot) << shot.error().Text();
  }

  const TestDisplay* display_ = nullptr;
  tessary::platform::testing::TempTree dir_;
  std::unique_ptr<TestCloud> cloud_;
  std::string site_;
  gtk::GtkApp* app_ = nullptr;
  int opened_ = -1;
};

TEST_F(ProgramTest, TheSiteOpensInTheFramelessWindowAndOnlyTheSiteIsGranted) {
  StartCloud();
  UseSite(cloud_->Origin());
  int code = Run({}, [&](gtk::GtkApp& app) {
    auto main = Main(app);
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(WaitFor(app, "window.__site && __site.desktop_info && __site.desktop_loaded && __site.frame"));
    EXPECT_EQ(Url(app), site_ + "/app");
    EXPECT_FALSE(gtk_window_get_decorated(main->gtk_window()));
    EXPECT_STREQ(gtk_window_get_title(main->gtk_window()), "Tessary");
    // At its size, with no frame of the window manager's.
    GdkRectangle frame{};
    ASSERT_TRUE(app.RunUntil([&] {
      gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(main->gtk_window())), &frame);
      return frame.width == 1280 && frame.height == 840;
    }, kPatience)) << frame.width << "x" << frame.height;
    // The site is granted its commands; the program marked its chrome.
    auto site = JsValue(app, "return __site;");
    EXPECT_EQ(site["desktop_loaded"], framework::Json::parse(R"({"answer":null})"));
    EXPECT_EQ(site["desktop_info"]["answer"]["version"], "1.0.5");
    EXPECT_EQ(site["chrome"], "linux");
    EXPECT_EQ(site["maximized"], false);
    // A frame of another origin has no bridge and cannot reach the page's.
    EXPECT_EQ(site["frame"], framework::Json::parse(R"({"bridge":"undefined","top":"refused: SecurityError"})"));
    // Nothing at all for a name the program does not know.
    EXPECT_EQ(JsValue(app, "try { await tessaryDesktop.invoke('desktop_nothing'); } catch (e) { return e; }"),
              "Command desktop_nothing not allowed by ACL");
    Screenshot("site");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ProgramTest, ForeignPagesOpenOutsideAndNoWindowIsMade) {
  StartCloud();
  UseSite(cloud_->Origin());
  int code = Run({}, [&](gtk::GtkApp& app) {
    ASSERT_TRUE(WaitFor(app, "window.__site && __site.desktop_loaded"));
    const std::string foreign = *JsValue(app, "return document.getElementById('foreign-link').href;").get_ptr<const std::string*>();
    // A link to another origin goes to the system's browser, and the window
    // comes back to the site's start page.
    ASSERT_TRUE(Js(app, "__site.desktop_loaded = null; document.getElementById('foreign-link').click(); return true;"));
    EXPECT_EQ(Opened(app), foreign);
    ASSERT_TRUE(WaitFor(app, "location.pathname === '/app' && window.__site && __site.desktop_loaded"));
    EXPECT_EQ(Url(app), site_ + "/app");
    // window.open goes there too, and makes no window.
    ASSERT_TRUE(Js(app, "document.getElementById('open').click(); return true;"));
    EXPECT_EQ(Opened(app), foreign);
    EXPECT_EQ(JsValue(app, "return __site.opened;"), "no window");
    EXPECT_EQ(app.AllWindows().size(), 1u);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ProgramTest, TheOfflinePageStandsInForAnUnreachableSiteAndReconnects) {
  auto port = FreePort();
  ASSERT_TRUE(port) << port.error().Text();
  const std::string listen = "127.0.0.1:" + std::to_string(*port);
  UseSite("http://" + listen);
  int code = Run({}, [&](gtk::GtkApp& app) {
    // Nothing answers: the watchdog sends the window to the offline page.
    ASSERT_TRUE(app.RunUntil([&] { return Url(app).starts_with("tessary-asset://localhost/offline.html"); }, kPatience));
    EXPECT_EQ(Url(app), "tessary-asset://localhost/offline.html?site=http%3A%2F%2F127.0.0.1%3A" + std::to_string(*port) +
                            "&chrome=linux");
    ASSERT_TRUE(WaitFor(app, "document.getElementById('heading').textContent === \"Can't connect to Tessary\""));
    EXPECT_EQ(JsValue(app, "return document.documentElement.getAttribute('data-chrome');"), "linux");
    Screenshot("offline");
    // The site comes back; the network says so and the page reconnects.
    StartCloud(listen);
    ASSERT_TRUE(Js(app, "window.dispatchEvent(new Event('online')); return true;"));
    ASSERT_TRUE(app.RunUntil([&] { return Url(app) == site_ + "/app"; }, kPatience)) << Url(app);
    ASSERT_TRUE(WaitFor(app, "window.__site && __site.desktop_loaded"));
    EXPECT_EQ(JsValue(app, "return __site.desktop_loaded;"), framework::Json::parse(R"({"answer":null})"));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ProgramTest, ASecondStartShowsTheWindowAndHandsOverItsLink) {
  StartCloud();
  UseSite(cloud_->Origin());
  auto later = [](std::vector<std::string> args) {
    tessary::platform::SpawnOptions spawn;
    spawn.argv = {DesktopBinary()};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env = tessary::platform::CurrentEnvironment();
    return tessary::platform::Spawn(spawn);
  };
  int code = Run({}, [&](gtk::GtkApp& app) {
    auto main = Main(app);
    ASSERT_TRUE(WaitFor(app, "window.__site && __site.desktop_loaded"));
    ASSERT_TRUE(Js(app, "window.__links = 0; await tessaryDesktop.listen('desktop://link', () => __links++); return true;"));
    ASSERT_TRUE(main->Hide());
    ASSERT_TRUE(app.RunUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(main->gtk_window())); }, kPatience));

    // A link for the site: the window comes back and opens it.
    auto second = later({"tessary://app/?from=link"});
    ASSERT_TRUE(second) << second.error().Text();
    ASSERT_TRUE(app.RunUntil([&] { return Url(app) == site_ + "/app?from=link"; }, kPatience)) << Url(app);
    ASSERT_TRUE(WaitFor(app, "location.search === '?from=link' && window.__site && __site.desktop_loaded"));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main->gtk_window())));
    ASSERT_TRUE(app.RunUntil([&] { return second->TryWait().has_value(); }, kPatience));
    EXPECT_EQ(second->TryWait()->code, 0);

    // Any other link waits for the page, which is told and takes it once.
    ASSERT_TRUE(main->Navigate(site_ + "/app"));
    ASSERT_TRUE(WaitFor(app, "location.search === '' && window.__site && __site.desktop_loaded"));
    ASSERT_TRUE(Js(app, "window.__links = 0; await tessaryDesktop.listen('desktop://link', () => __links++); return true;"));
    auto third = later({"--ignored", "tessary://invite/abc"});
    ASSERT_TRUE(third) << third.error().Text();
    ASSERT_TRUE(WaitFor(app, "__links === 1"));
    EXPECT_EQ(JsValue(app, "return [await tessaryDesktop.invoke('desktop_link'), await tessaryDesktop.invoke('desktop_link')];"),
              framework::Json::parse(R"(["tessary://invite/abc", null])"));
    ASSERT_TRUE(app.RunUntil([&] { return third->TryWait().has_value(); }, kPatience));
    EXPECT_EQ(third->TryWait()->code, 0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ProgramTest, MaximizeReachesThePageAndClosingTheWindowEndsTheProgram) {
  StartCloud();
  UseSite(cloud_->Origin());
  int code = Run({}, [&](gtk::GtkApp& app) {
    auto main = Main(app);
    ASSERT_TRUE(WaitFor(app, "window.__site && __site.desktop_loaded"));
    ASSERT_TRUE(Js(app, "document.getElementById('maximize').click(); return true;"));
    ASSERT_TRUE(WaitFor(app, "__site.maximized === true"));
    EXPECT_TRUE(main->IsMaximized().value_or(false));
    ASSERT_TRUE(Js(app, "document.getElementById('maximize').click(); return true;"));
    ASSERT_TRUE(WaitFor(app, "__site.maximized === false"));
    // With no tray icon the close button ends the program.
    ASSERT_TRUE(main->Eval("document.getElementById('close').click();"));
    ASSERT_TRUE(app.RunUntil([&] { return app.ExitCode().has_value(); }, kPatience));
  });
  EXPECT_EQ(code, 0);
  // The window's place is kept for the next start.
  std::ifstream state(std::string(std::getenv("XDG_CONFIG_HOME")) + "/com.tessary.tessary/.window-state.json");
  std::stringstream text;
  text << state.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr(R"("main":{"width":1280,"height":840)"));
}

TEST_F(ProgramTest, DownloadsLandInTheChosenFolderUnderFreeNamesAndAFailureLeavesNoFile) {
  StartCloud();
  UseSite(cloud_->Origin());
  const std::string chosen = ChooseDownloadFolder("report.pdf", false);
  int code = Run({}, [&](gtk::GtkApp& app) {
    ASSERT_TRUE(WaitFor(app, "window.__site && __site.listening && __site.download_settings"));
    EXPECT_EQ(JsValue(app, "return __site.download_settings;"),
              framework::Json({{"folder", chosen}, {"ask", false}}));

    ASSERT_TRUE(Js(app, "document.getElementById('download-pdf').click(); return true;"));
    ASSERT_TRUE(WaitFor(app, "__site.downloads.length === 1"));
    EXPECT_EQ(JsValue(app, "return __site.downloads[0];"),
              framework::Json({{"path", chosen + "/report (1).pdf"}, {"name", "report (1).pdf"}, {"success", true}}));
    EXPECT_EQ(framework::Json(dir_.Read("chosen/report (1).pdf")), Served(app, "/downloads/report.pdf"));
    EXPECT_EQ(dir_.Read("chosen/report.pdf"), "an older file");

    // The server ends the body early: the page hears of the failure and
    // nothing of the file is left.
    ASSERT_TRUE(Js(app, "document.getElementById('download-cut').click(); return true;"));
    ASSERT_TRUE(WaitFor(app, "__site.downloads.length === 2"));
    EXPECT_EQ(JsValue(app, "return __site.downloads[1];"),
              framework::Json({{"path", chosen + "/cut.bin"}, {"name", "cut.bin"}, {"success", false}}));
    EXPECT_THAT(Names(chosen), ::testing::UnorderedElementsAre("report.pdf", "report (1).pdf"));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ProgramTest, ASaveAsReplacesTheFileTheUserChoseInTheSaveDialog) {
  StartCloud();
  UseSite(cloud_->Origin());
  const std::string chosen = ChooseDownloadFolder("old.pdf", true);
  int code = Run({}, [&](gtk::GtkApp& app) {
    ASSERT_TRUE(WaitFor(app, "window.__site && __site.listening"));
    ASSERT_TRUE(Js(app, "tessaryDesktop.invoke('desktop_download_prepare', {name: 'report.pdf', open: false})"
                        "  .then(p => { if (p) document.getElementById('download-pdf').click(); });"
                        "return true;"));
    // The save dialog proposes the name in the chosen folder; the user
    // picks the existing file instead and agrees to replace it.
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(app.RunUntil([&] {
      chooser = gtk::testing::VisibleFileChooser();
      if (chooser == nullptr) return false;
      gchar* folder = gtk_file_chooser_get_current_folder(chooser);
      const bool there = folder != nullptr && chosen == folder;
      g_free(folder);
      return there;
    }, kPatience));
    gchar* proposed = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(proposed, "report.pdf");
    g_free(proposed);
    bool confirmed = false;
    g_signal_connect(chooser, "confirm-overwrite", G_CALLBACK(+[](GtkFileChooser*, gpointer p) {
                       *static_cast<bool*>(p) = true;
                       return GTK_FILE_CHOOSER_CONFIRMATION_ACCEPT_FILENAME;
                     }), &confirmed);
    gtk_file_chooser_set_current_name(chooser, "old.pdf");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

    ASSERT_TRUE(WaitFor(app, "__site.downloads.length === 1"));
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(JsValue(app, "return __site.downloads[0];"),
              framework::Json({{"path", chosen + "/old.pdf"}, {"name", "old.pdf"}, {"success", true}}));
    EXPECT_EQ(framework::Json(dir_.Read("chosen/old.pdf")), Served(app, "/downloads/report.pdf"));
    EXPECT_THAT(Names(chosen), ::testing::ElementsAre("old.pdf"));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ProgramTest, ThePageDescribesTheMenuAndItsShortcutReachesThePage) {
  StartCloud();
  UseSite(cloud_->Origin());
  int code = Run({}, [&](gtk::GtkApp& app) {
    auto main = Main(app);
    ASSERT_TRUE(WaitFor(app, "window.__site && __site.desktop_loaded"));
    ASSERT_TRUE(Js(app, R"(window.__menu = [];
      await tessaryDesktop.listen('desktop://menu', e => __menu.push(e.payload));
      await tessaryDesktop.invoke('desktop_menu', {menu: [
        {label: 'File', items: [{kind: 'action', id: 'file:sync', label: 'Sync', accelerator: 'CmdOrCtrl+K'},
                                {kind: 'separator'}, {kind: 'system', role: 'quit', label: 'Quit'}]},
        {label: 'Edit', items: [{kind: 'system', role: 'selectAll', label: 'Select All'}]}]});
      return true;)"));
    ASSERT_TRUE(app.RunUntil([&] { return gtk_window_is_active(main->gtk_window()) != FALSE; }, kPatience));
    auto pressed = display_->Run({"xdotool", "key", "--clearmodifiers", "ctrl+k"});
    ASSERT_TRUE(pressed) << pressed.error().Text();
    ASSERT_TRUE(WaitFor(app, "__menu.length > 0"));
    EXPECT_EQ(JsValue(app, "return __menu;"), framework::Json::parse(R"(["file:sync"])"));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(ProgramTest, ASetupFailureStopsTheProgram) {
  // The log folder cannot be made: the setup step fails, and the real
  // program says so and ends with 101.
  tessary::platform::testing::TempTree dir;
  dir.File("state", "a file where the folder would go");
  auto err = tessary::platform::MakePipe();
  ASSERT_TRUE(err);
  tessary::platform::SpawnOptions spawn;
  spawn.argv = {DesktopBinary()};
  spawn.env = tessary::platform::CurrentEnvironment();
  spawn.env.push_back("XDG_STATE_HOME=" + dir.At("state"));
  spawn.env.push_back("XDG_RUNTIME_DIR=" + dir.Path());
  spawn.env.push_back("TESSARY_SITE_ORIGIN=http://127.0.0.1:9");
  spawn.stderr_fd = &err->write;
  auto program = tessary::platform::Spawn(spawn);
  ASSERT_TRUE(program) << program.error().Text();
  err->write.reset();
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(err->read.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  auto status = program->Wait(Context::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 101);
  EXPECT_THAT(text, HasSubstr("Failed to setup app: "));
}

}  // namespace
}  // namespace tessary::desktop::testing
