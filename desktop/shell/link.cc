// Deep links of this start and of later arrivals, and the pending link.
#include "desktop/shell/link.h"

#include <memory>

#include "desktop/config/config.h"
#include "desktop/shell/connect.h"
#include "desktop/shell/site.h"

namespace tessary::desktop::shell {

void PendingLink::Replace(std::string link) {
  std::lock_guard g(mu_);
  link_ = std::move(link);
}

std::optional<std::string> PendingLink::Take() {
  std::lock_guard g(mu_);
  return std::exchange(link_, std::nullopt);
}

std::optional<framework::Url> setup_links(framework::App& app) {
  app.Manage(std::make_shared<PendingLink>());
  std::weak_ptr<framework::App> weak = app.Handle();
  app.deep_links().OnNewLinks([weak](const std::vector<std::string>& links) {
    if (auto a = weak.lock()) on_deep_link(*a, links);
  });
  auto links = app.deep_links().CurrentLinks();
  if (!links || links->empty()) return std::nullopt;
  auto link = framework::ParseUrl(links->back());
  if (!link) return std::nullopt;
  if (auto page = site_url_for_link(app, *link)) return page;
  // No page exists yet to tell.
  app.State<PendingLink>().Replace(framework::Serialize(*link));
  return std::nullopt;
}

void on_deep_link(framework::App& app, const std::vector<std::string>& links) {
  std::vector<framework::Url> parsed;
  for (const auto& text : links) {
    auto u = framework::ParseUrl(text);
    if (!u) return;
    parsed.push_back(std::move(*u));
  }
  if (parsed.empty()) return;
  show_main_window(app);
  // Earlier links of the same arrival are dropped.
  const framework::Url& link = parsed.back();
  if (auto page = site_url_for_link(app, link))
    open_site_page(app, *page);
  else
    deliver_link(app, link);
}

void deliver_link(framework::App& app, const framework::Url& link) {
  app.State<PendingLink>().Replace(framework::Serialize(link));
  app.EmitTo(config::kMainWindow, kLinkEvent, std::string("null"));
}

std::optional<std::string> take_pending_link(framework::App& app) { return app.State<PendingLink>().Take(); }

framework::Outcome desktop_link(framework::CommandCall& call) {
  auto link = take_pending_link(*call.app);
  if (!link) return framework::Answer::Null();
  return framework::Answer::Value(framework::Json(std::move(*link)));
}

}  // namespace tessary::desktop::shell
