// The built-in configuration's values.
#include "desktop/config/config.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "backend/pkg/errors/strcat.h"
#include "desktop/config/deployment.h"
#include "desktop/config/embedded.h"
#include "desktop/config/permissions.h"
#include "desktop/framework/core/url.h"

namespace tessary::desktop::config {

namespace {

using framework::Url;

bool IsLoopback(const Url& u) {
  return u.host && (*u.host == "127.0.0.1" || *u.host == "[::1]" || *u.host == "localhost");
}

// An https URL, or an http one on a loopback host.
std::optional<Url> Acceptable(std::string_view text) {
  auto u = framework::ParseUrl(text);
  if (!u || !u->host || u->host->empty()) return std::nullopt;
  if (u->scheme == "https" || (u->scheme == "http" && IsLoopback(*u))) return *u;
  return std::nullopt;
}

}  // namespace

Deployment BuiltInDeployment() {
  return Deployment{.site_origin = TESSARY_CONFIG_SITE_ORIGIN,
                    .update_endpoint = TESSARY_CONFIG_UPDATE_ENDPOINT,
                    .update_pubkey = TESSARY_CONFIG_UPDATE_PUBKEY,
                    .development = TESSARY_CONFIG_DEVELOPMENT != 0};
}

Deployment ResolveDeployment(Deployment d, const EnvLookup& env) {
  if (!d.development) return d;
  if (auto v = env(kSiteOriginVariable)) {
    if (auto u = Acceptable(*v)) d.site_origin = framework::SerializeOrigin(*u);
  }
  if (auto v = env(kUpdateEndpointVariable)) {
    if (auto u = Acceptable(*v)) d.update_endpoint = framework::Serialize(*u);
  }
  return d;
}

Status CheckUpdateKey(std::string_view text) {
  auto fail = [](std::string_view why) { return Fail(StrCat("invalid update key: ", why)); };
  if (text.size() != kUpdateKeyTextSize) return fail(StrCat("expected ", kUpdateKeyTextSize, " characters"));
  unsigned char decoded[kUpdateKeyTextSize];
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("not base64");
  // EVP_DecodeBlock counts the bytes that padding stands for.
  n -= static_cast<int>(text.size() - text.find_last_not_of('=') - 1);
  std::string_view file(reinterpret_cast<const char*>(decoded), static_cast<size_t>(n));
  const size_t first = file.find('\n');
  if (first == std::string_view::npos || !file.starts_with(kUntrustedComment))
    return fail("not a minisign public key file");
  std::string_view key_line = file.substr(first + 1);
  if (key_line.size() != 57 || key_line.back() != '\n') return fail("its key line is not 56 characters");
  unsigned char key[42];
  if (key_line.find('=') != std::string_view::npos ||
      EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(key_line.data()), 56) != 42)
    return fail("its key line is not 42 bytes");
  // The signature algorithm ("Ed"), the key id, the Ed25519 key.
  if (key[0] != 'E' || key[1] != 'd') return fail("not an Ed25519 key");
  return {};
}

framework::AppContext BuildContext(const Deployment& d) {
  using framework::WindowConfig;
  using framework::WindowUrl;
  framework::AppContext c;
  c.identity = {.product_name = std::string(kProductName), .version = std::string(kVersion),
                .identifier = std::string(kIdentifier)};

  WindowConfig main;
  main.label = std::string(kMainWindow);
  main.title = std::string(kProductName);
  main.url = WindowUrl{.kind = WindowUrl::Kind::kExternal, .value = d.site_origin + std::string(kSitePath)};
  main.width = 1280;
  main.height = 840;
  main.min_width = 768;
  main.min_height = 560;
  main.create = false;
  main.drag_drop = false;
  main.title_bar_style = "overlay";
  main.hidden_title = true;
  main.traffic_light_position = std::pair(20.0, 20.0);
  main.decorations = true;
  c.windows.push_back(std::move(main));

  c.build = {.frontend_folder = std::string(kFrontendFolder), .dev_server_url = std::nullopt};
  c.bundle = {.icons = {"icons/icon.png", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                        "icons/icon.icns", "icons/icon.ico"},
              .external_binaries = {"binaries/tessary-node", "binaries/tqx"},
              .company_name = std::string(kProductName),
              .file_description = std::string(kProductName),
              .product_name = std::string(kProductName),
              .file_version = std::string(kVersion),
              .product_version = std::string(kVersion)};
  c.plugins = framework::Json{
      {"deep-link", {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}}},
      {"updater", {{"endpoints", framework::Json::array({d.update_endpoint})}, {"pubkey", d.update_pubkey}}},
  };
  c.package = {.name = std::string(kProductName),
               .version = {.major = TESSARY_CONFIG_VERSION_MAJOR, .minor = TESSARY_CONFIG_VERSION_MINOR, .patch = TESSARY_CONFIG_VERSION_PATCH},
               .authors = std::string(kAuthors),
               .description = std::string(kProductName),
               .package_name = std::string(kProductName)};
  c.assets = framework::AssetTable({framework::Asset{
      .key = kOfflineAsset,
      .brotli = std::span<const uint8_t>(embedded::kOfflineHtml, embedded::kOfflineHtmlSize),
      .plain_size = embedded::kOfflineHtmlPlainSize}});
  c.default_icon = framework::Icon{
      .width = embedded::kIconWidth,
      .height = embedded::kIconHeight,
      .rgba = std::vector<uint8_t>(embedded::kIcon, embedded::kIcon + size_t{4} * embedded::kIconWidth * embedded::kIconHeight)};
  c.manifests = PermissionManifests();
  return c;
}

framework::AppContext BuildContext() {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return BuildContext(ResolveDeployment(BuiltInDeployment(), env));
}

}  // namespace tessary::desktop::config
