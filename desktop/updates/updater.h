// The signed self-updater: built at the start of every update attempt from
// the updater settings of the configuration, it checks the update endpoint
// (endpoint.h), downloads and verifies the package (package.h) and installs
// it (install.h). Every HTTP request gets a client of its own: HTTP/1.1
// only, TLS verified, at most 10 redirects, the proxy the system names for
// its URL set explicitly, and a transfer that stalls is ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "desktop/updates/target.h"

namespace tessary::desktop::updates {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
// Records of the update module; `target` names the part that writes them.
using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// The target of the self-updater's own records.
inline constexpr std::string_view kUpdaterLogTarget = "updater";
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// How the installer runs; the configuration names none, which is kPassive.
enum class InstallMode { kPassive, kQuiet, kBasicUi };

// What the configuration and the program give the updater.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string current_version = TESSARY_VERSION;
  std::string product_name = "Tessary";
  // The program's command line without the program path, for the relaunch.
  std::vector<std::string> program_args;
  InstallMode install_mode = InstallMode::kPassive;
  std::vector<std::string> installer_args;
  // Lets endpoints use plain http; only a development build sets it.
  bool insecure_transport = false;
};

// Limits and places; the defaults are the program's, tests shrink them.
struct UpdaterOptions {
  // A transfer moving fewer than `stall_bytes_per_second` bytes a second
  // for `stall_time` is ended (it would hold the one update attempt).
  std::chrono::seconds stall_time{300};
  long stall_bytes_per_second = 1;
  size_t max_manifest_bytes = size_t{4} << 20;
  uint64_t max_package_bytes = uint64_t{2} << 30;
  // A PEM file of roots to trust in place of the system's; tests only.
  std::string ca_file;
  // Where installs make their folders; "" is the system temp folder.
  std::string temp_dir;
  PlatformTruth platform = CurrentPlatform();
};

// What the updater calls out to. Every function must be safe to call from
// any thread.
struct UpdaterHooks {
  // The proxy URL the system names for a URL; "" or unset: direct.
  std::function<std::string(std::string_view url)> proxy_for_url;
  LogSink log;
  // Runs right before the installer starts (stops the node child).
  std::function<void()> before_exit;
  // Ends the program once the installer runs: flushes the logs and ends the
  // process with code 0, bypassing the exit handling. A hook that returns
  // (tests) makes the install return success.
  std::function<void()> end_process;
};

class SelfUpdater {
 public:
  // Refuses settings without an endpoint, and endpoints that are not https
  // (unless insecure_transport).
  static Result<std::shared_ptr<const SelfUpdater>> Build(UpdaterSettings settings, UpdaterOptions options,
                                                          UpdaterHooks hooks);

  const UpdaterSettings& settings() const { return settings_; }
  const UpdaterOptions& options() const { return options_; }
  const UpdaterHooks& hooks() const { return hooks_; }

  // Writes a record when a log sink is set.
  void Log(LogLevel level, std::string_view message) const;
  // The User-Agent of every request.
  std::string UserAgent() const;
  // A client for one request to `url`. `manifest` requests keep to https
  // on redirects (unless insecure_transport).
  httpclient::Client ClientFor(std::string_view url, bool manifest) const;

 private:
  SelfUpdater(UpdaterSettings s, UpdaterOptions o, UpdaterHooks h)
      : settings_(std::move(s)), options_(std::move(o)), hooks_(std::move(h)) {}
  UpdaterSettings settings_;
  UpdaterOptions options_;
  UpdaterHooks hooks_;
};

// What a check hands over when a newer version is on offer; it keeps the
// updater that found it (settings, hooks) for the download and the install.
struct UpdateRecord {
  std::string version;  // canonical semantic version
  std::string download_url;
  std::string signature;
  std::shared_ptr<const SelfUpdater> updater;
};

}  // namespace tessary::desktop::updates
