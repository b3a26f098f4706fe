// The new-window hook and the road to the system's URL handlers.
#include "desktop/shell/desktop.h"

#include <array>

#include "backend/pkg/errors/strcat.h"
#include "desktop/shell/logging.h"

namespace tessary::desktop::shell {

namespace {

constexpr std::array<std::string_view, 4> kSystemSchemes = {"http", "https", "mailto", "tel"};

}  // namespace

bool HandedToSystem(const framework::Url& url) {
  for (auto s : kSystemSchemes)
    if (url.scheme == s) return true;
  return false;
}

void OpenOutside(framework::App& app, const framework::Url& url, std::string_view target) {
  std::string text = framework::Serialize(url);
  if (!HandedToSystem(url)) {
    LogWarn(target, StrCat(kNotOpeningPrefix, UrlForLog(text), kSchemeRefused));
    return;
  }
  // The system's handler may block (a D-Bus round trip, a program start).
  (void)app.blocking().Submit([app = app.Handle(), text = std::move(text), target = std::string(target)] {
    if (auto s = app->opener().OpenUrl(text); !s)
      LogWarn(target, StrCat(kOpenPrefix, UrlForLog(text), kInBrowserFailed, s.error().Text()));
  });
}

framework::NewWindowAnswer on_new_window(framework::App& app, std::string_view url) {
  if (auto u = framework::ParseUrl(url))
    OpenOutside(app, *u, kDesktopTarget);
  else
    LogWarn(kDesktopTarget, StrCat(kNotOpeningPrefix, UrlForLog(url), ": ", u.error().Text()));
  return framework::NewWindowAnswer::kDeny;
}

}  // namespace tessary::desktop::shell
