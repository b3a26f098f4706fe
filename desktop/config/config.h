// The desktop program's built-in configuration: its identity, the window
// `main`, build, bundle and plugin settings, the package information, the
// embedded offline page and the default icon, and the permission manifests
// (permissions.h). The program reads no configuration file at run time.
//
// The site origin, the update endpoint and the update key are deployment
// settings, fixed when the tree is configured (the CMake cache variables
// TESSARY_SITE_ORIGIN, TESSARY_UPDATE_ENDPOINT, TESSARY_UPDATE_PUBKEY). A
// development build (configured with TESSARY_DEV_RUNTIME_KEY) also takes
// TESSARY_SITE_ORIGIN and TESSARY_UPDATE_ENDPOINT from the environment when
// they are https, or http on a loopback host; a release build never does,
// since the page's capability is granted to that origin.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/context.h"

namespace tessary::desktop::config {

inline constexpr std::string_view kProductName = "Tessary";
inline constexpr std::string_view kVersion = TESSARY_VERSION;
inline constexpr std::string_view kIdentifier = "com.tessary.tessary";
inline constexpr std::string_view kAuthors = "Lorvane Tessary";
inline constexpr std::string_view kMainWindow = "main";
// The site's page that the window opens: the site origin and this path.
inline constexpr std::string_view kSitePath = "/app";
inline constexpr std::string_view kDeepLinkScheme = "tessary";
inline constexpr std::string_view kUpdatePath = "/desktop/latest.json";
inline constexpr std::string_view kOfflineAsset = "/offline.html";
inline constexpr std::string_view kFrontendFolder = "./local";

// The configuration is built on a thread of its own with this stack.
inline constexpr size_t kContextThreadStack = 0x800000;
inline constexpr std::string_view kContextThreadFailure = "unable to create thread with 8MiB stack";

// Environment variables a development build reads.
inline constexpr std::string_view kSiteOriginVariable = "TESSARY_SITE_ORIGIN";
inline constexpr std::string_view kUpdateEndpointVariable = "TESSARY_UPDATE_ENDPOINT";

// The minisign public key text: the base64 of a public key file, which is
// an "untrusted comment:" line naming the key id and a key line of 56
// characters (42 bytes: the algorithm "Ed", the key id, the Ed25519 key),
// each ending in a newline. A comment line of 56 characters makes the file
// 114 bytes; minisign's own comment is one shorter (113 bytes, one "=" of
// padding). Either way the text is 152 characters.
inline constexpr size_t kUpdateKeyTextSize = 152;
inline constexpr std::string_view kUntrustedComment = "untrusted comment:";

struct Deployment {
  std::string site_origin = {};      // scheme, host and port; no trailing slash
  std::string update_endpoint = {};  // the update manifest's URL
  std::string update_pubkey = {};    // kUpdateKeyTextSize characters, or empty when the build has none
  bool development = false;
};

// The settings this build was configured with.
Deployment BuiltInDeployment();

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// `built_in`, with the environment's site origin and update endpoint in a
// development build when they are acceptable there: an https URL, or an
// http URL whose host is 127.0.0.1, [::1] or localhost. The origin is taken
// as its origin's serialisation. A value that is not acceptable is ignored.
Deployment ResolveDeployment(Deployment built_in, const EnvLookup& env);

// The application context for `deployment`.
framework::AppContext BuildContext(const Deployment& deployment);
// The application context for this build and this process's environment.
framework::AppContext BuildContext();

// Checks the form of an update key text (see kUpdateKeyTextSize).
Status CheckUpdateKey(std::string_view text);

}  // namespace tessary::desktop::config
