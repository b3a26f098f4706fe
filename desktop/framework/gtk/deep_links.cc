// Deep links picked out of command lines.
#include "desktop/framework/gtk/deep_links.h"

#include <algorithm>

#include "desktop/framework/core/url.h"

namespace tessary::desktop::framework::gtk {

std::vector<std::string> DeepLinkSchemes(const AppContext& context) {
  std::vector<std::string> out;
  auto plugin = context.plugins.find("deep-link");
  if (plugin == context.plugins.end() || !plugin->is_object()) return out;
  auto desktop = plugin->find("desktop");
  if (desktop == plugin->end() || !desktop->is_object()) return out;
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (const auto& s : *schemes) {
    if (!s.is_string()) continue;
    std::string scheme = s.get<std::string>();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    out.push_back(std::move(scheme));
  }
  return out;
}

std::vector<std::string> LinksInArgs(std::span<const std::string> args, const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    auto url = ParseUrl(arg);
    if (!url || std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) continue;
    links.push_back(Serialize(*url));
  }
  return links;
}

namespace {
std::span<const std::string> ArgsOf(std::span<const std::string> argv) {
  return argv.empty() ? argv : argv.subspan(1);
}
}  // namespace

ArgvDeepLinks::ArgvDeepLinks(std::vector<std::string> schemes, std::vector<std::string> argv)
    : schemes_(std::move(schemes)), current_(LinksInArgs(ArgsOf(argv), schemes_)) {}

Result<std::vector<std::string>> ArgvDeepLinks::CurrentLinks() { return current_; }

void ArgvDeepLinks::OnNewLinks(DeepLinkListener listener) {
  std::lock_guard g(mu_);
  listeners_.push_back(std::move(listener));
}

void ArgvDeepLinks::Arrive(std::span<const std::string> argv) {
  auto links = LinksInArgs(ArgsOf(argv), schemes_);
  if (links.empty()) return;
  std::vector<DeepLinkListener> listeners;
  {
    std::lock_guard g(mu_);
    listeners = listeners_;
  }
  for (auto& l : listeners) l(links);
}

}  // namespace tessary::desktop::framework::gtk
