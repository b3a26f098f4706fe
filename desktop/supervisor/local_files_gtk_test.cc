// The local-file message in a real window (Xvfb, WebKitGTK, pages from a
// loopback server): a file chosen through the page's file input is answered
// with its path; the messages a frame of another origin forges get nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "backend/platform/root_testing.h"
#include "desktop/framework/gtk/gtk_app.h"
#include "desktop/framework/gtk/gtk_testing.h"
#include "desktop/platform/env_testing.h"
#include "desktop/supervisor/local_files.h"
#include "desktop/testing/display.h"
#include "desktop/testing/page_server.h"

namespace tessary::desktop::supervisor {
namespace {

using framework::gtk::GtkApp;
using framework::gtk::testing::Call;
using framework::gtk::testing::kPatience;
using framework::gtk::testing::WaitForPage;

// The site's page: a file input whose pick is asked about at once, every
// answer kept, and a frame of another origin.
constexpr const char* kSitePage = R"(<!doctype html><title>files</title>
<input type="file" id="pick" style="position:fixed;left:0;top:0;width:400px;height:200px">
<script>
  window.answers = [];
  window.forged = false;
  tessaryDesktop.onMessage('local-file', a => answers.push(a));
  document.getElementById('pick').addEventListener('change', e =>
    tessaryDesktop.postMessage('local-file', 'tessary.local-file:7', e.target.files));
  addEventListener('message', e => { if (e.data === 'forged') window.forged = true; });
</script>
<iframe src="FOREIGN/frame"></iframe>)";

// The other origin's frame tries every road to the program it can see.
constexpr const char* kForeignFrame = R"(<!doctype html><script>
  const message = JSON.stringify({channel: 'local-file', body: 'tessary.local-file:42', files: []});
  const attempts = [
    () => dispatchEvent(new CustomEvent('tessary-desktop:message', {detail: message})),
    () => top.dispatchEvent(new CustomEvent('tessary-desktop:message', {detail: message})),
    () => top.tessaryDesktop.postMessage('local-file', 'tessary.local-file:42', []),
    // As the bridge world would post it, claiming to be the site.
    () => window.webkit.messageHandlers.tessaryMessage.postMessage(
        JSON.stringify({url: 'SITE/app', message})),
  ];
  for (const a of attempts) { try { a(); } catch (_) {} }
  parent.postMessage('forged', '*');
</script>)";

TEST(LocalFilesInAWindow, AFileChosenInThePageIsAnsweredAndAForeignFrameIsNot) {
  auto display = desktop::testing::GtkTestDisplay();
  ASSERT_TRUE(display) << display.error().Text();
  tessary::platform::testing::TempTree tmp;
  tmp.Dir("temp").File("docs/report.pdf", "%PDF-1.4 a report");
  timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.At("docs/report.pdf").c_str(), times, 0), 0);
  platform::testing::ScopedEnv temp("TMPDIR", tmp.At("temp"));

  auto site = desktop::testing::PageServer::Start();
  auto foreign = desktop::testing::PageServer::Start();
  ASSERT_TRUE(site && foreign);
  std::string page = kSitePage;
  page.replace(page.find("FOREIGN"), 7, (*foreign)->Origin());
  std::string frame = kForeignFrame;
  frame.replace(frame.find("SITE"), 4, (*site)->Origin());
  (*site)->Page("/app", page);
  (*foreign)->Page("/frame", frame);

  framework::AppContext context;
  context.identity = {.product_name = "LocalFilesTest", .version = "1.0.0", .identifier = "com.tessary.local-files-test"};
  framework::WindowConfig main;
  main.url = framework::WindowUrl{.kind = framework::WindowUrl::Kind::kExternal, .value = (*site)->Url("/app")};
  context.windows.push_back(main);
  const auto site_url = framework::ParseUrl((*site)->Url("/app")).value();
  framework::AppSetup setup{.setup = [&](framework::App& app) -> Status {
    auto w = app.BuildWindow(framework::WindowSpec{.config = app.context().windows[0]});
    if (!w) return Fail(w.error());
    return install_local_files(app, **w, site_url);
  }};
  framework::gtk::GtkAppOptions options;
  options.app.folders = framework::gtk::XdgFromEnvironment();
  auto made = GtkApp::Create(std::move(context), std::move(setup), std::move(options));
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<GtkApp> app = *made;
  ASSERT_TRUE(app->Start());
  auto window = app->FindGtkWindow("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(WaitForPage(*app, *window, "window.forged === true"));

  // The user clicks the input and picks the file in the chooser it opens.
  ASSERT_TRUE(app->RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->web_view())); }, kPatience));
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window->web_view())), &x, &y);
  auto clicked = (*display)->Run({"xdotool", "mousemove", std::to_string(x + 60), std::to_string(y + 60), "click", "1"});
  ASSERT_TRUE(clicked) << clicked.error().Text();
  GtkFileChooserDialog* chooser = nullptr;
  ASSERT_TRUE(app->RunUntil([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* t = all; t != nullptr; t = t->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
        chooser = GTK_FILE_CHOOSER_DIALOG(t->data);
    g_list_free(all);
    return chooser != nullptr;
  }, kPatience));
  // Selected once the chooser has read the file's folder.
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  ASSERT_TRUE(app->RunUntil([&] {
    gtk_file_chooser_select_filename(fc, tmp.At("docs/report.pdf").c_str());
    gchar* chosen = gtk_file_chooser_get_filename(fc);
    bool there = chosen != nullptr && tmp.At("docs/report.pdf") == chosen;
    g_free(chosen);
    return there;
  }, kPatience));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

  ASSERT_TRUE(WaitForPage(*app, *window, "window.answers.length >= 1"));
  // As the page has it, its keys in the order they came.
  auto answers = Call(*app, *window, "return JSON.stringify(answers);");
  ASSERT_TRUE(answers) << answers.error().Text();
  EXPECT_EQ(framework::Json::parse(*answers).get<std::string>(),
            "[" + framework::ToJsonText(local_file_answer_json(LocalFile{.path = tmp.At("docs/report.pdf")}, "7")) + "]");
  // The web process cannot see the file's time: the File's is made up, so
  // the file was found by its name and size.
  auto described = Call(*app, *window, "const f = document.getElementById('pick').files[0]; return f.lastModified;");
  EXPECT_NE(described.value_or(""), "1700000000123");

  app->Exit(0);
  app->RunUntil([&] { return app->ExitCode().has_value(); }, kPatience);
}

}  // namespace
}  // namespace tessary::desktop::supervisor
