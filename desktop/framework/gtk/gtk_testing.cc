// Reading pages back in tests.
#include "desktop/framework/gtk/gtk_testing.h"

#include <memory>
#include <optional>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::framework::gtk::testing {

Result<std::shared_ptr<GtkApp>> StartWithMain(AppContext context, std::string url, std::function<Status(App&)> setup) {
  AppSetup app_setup{.setup = [url = std::move(url), setup = std::move(setup)](App& app) -> Status {
    if (auto s = setup(app); !s) return s;
    WindowConfig main;
    main.label = "main";
    main.url = WindowUrl{.kind = WindowUrl::Kind::kExternal, .value = url};
    auto w = app.BuildWindow(WindowSpec{.config = main});
    if (!w) return Fail(w.error());
    return {};
  }};
  GtkAppOptions options;
  options.app.folders = XdgFromEnvironment();
  options.argv = {context.identity.product_name};
  options.window_state = std::nullopt;
  auto app = GtkApp::Create(std::move(context), std::move(app_setup), std::move(options));
  if (!app) return Fail(app.error());
  if (auto s = (*app)->Start(); !s) return Fail(s.error());
  return *app;
}

void EndApp(GtkApp& app) {
  if (app.ExitCode()) return;
  app.Exit(0);
  app.RunUntil([&] { return app.ExitCode().has_value(); }, kPatience);
}

Result<std::string> Call(GtkApp& app, GtkWebWindow& window, std::string body, std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<std::optional<Result<std::string>>>();
  window.CallFunction(std::move(body), [answer](Result<std::string> r) { *answer = std::move(r); });
  if (!app.RunUntil([&] { return answer->has_value(); }, timeout)) return Fail(std::string("the page did not answer"));
  return std::move(**answer);
}

Status WaitForPage(GtkApp& app, GtkWebWindow& window, std::string expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string body = StrCat("return !!(", expression, ");");
  std::string last = "no answer";
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(StrCat("the page never had ", expression, " (last: ", last, ")"));
    auto r = Call(app, window, body, left);
    if (r && *r == "true") return {};
    last = r ? *r : r.error().Text();
    // Let the page move on before asking again.
    bool tick = false;
    app.RunUntil([&] { return tick; }, std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    (void)tick;
  }
}

GtkFileChooser* VisibleFileChooser() {
  GtkFileChooser* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* t = all; t != nullptr; t = t->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
      found = GTK_FILE_CHOOSER(t->data);
  g_list_free(all);
  return found;
}

}  // namespace tessary::desktop::framework::gtk::testing
