#include "desktop/updates/updater.h"

#include "backend/pkg/errors/strcat.h"
#include "desktop/updates/url.h"

namespace tessary::desktop::updates {

Result<std::shared_ptr<const SelfUpdater>> SelfUpdater::Build(UpdaterSettings settings, UpdaterOptions options,
                                                              UpdaterHooks hooks) {
  if (settings.endpoints.empty()) return Fail(std::string(kNoEndpoints));
  // Kept in their serialized form, which the templating works on.
  for (auto& e : settings.endpoints) {
    auto url = ParseAbsoluteUrl(e);
    if (!url) return Fail(url.error());
    if (url->scheme != "https" && !settings.insecure_transport) return Fail(std::string(kInsecureEndpoint));
    e = std::move(url->text);
  }
  return std::shared_ptr<const SelfUpdater>(new SelfUpdater(std::move(settings), std::move(options), std::move(hooks)));
}

void SelfUpdater::Log(LogLevel level, std::string_view message) const {
  if (hooks_.log) hooks_.log(level, kUpdaterLogTarget, message);
}

std::string SelfUpdater::UserAgent() const { return StrCat(settings_.product_name, "-updater/", TESSARY_VERSION); }

httpclient::Client SelfUpdater::ClientFor(std::string_view url, bool manifest) const {
  httpclient::Options o;
  if (hooks_.proxy_for_url) {
    std::string proxy = hooks_.proxy_for_url(url);
    o.proxy = [proxy] { return proxy; };
  }
  o.ca_file = options_.ca_file;
  o.http1_only = true;
  o.https_redirects_only = manifest && !settings_.insecure_transport;
  o.low_speed_bytes = options_.stall_bytes_per_second;
  o.low_speed_time = options_.stall_time;
  return httpclient::Client(std::move(o));
}

}  // namespace tessary::desktop::updates
