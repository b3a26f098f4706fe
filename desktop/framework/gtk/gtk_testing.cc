// Reading pages back in tests.
#include "desktop/framework/gtk/gtk_testing.h"

#include <memory>
#include <optional>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::framework::gtk::testing {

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

}  // namespace tessary::desktop::framework::gtk::testing
