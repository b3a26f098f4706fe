// The downloadable runtime: a signed manifest from the content host names
// the archive for this platform; the manager downloads it into
// {cache}/runtime (resuming a partial file), checks its SHA-256 digest,
// unpacks it into a folder named after its version inside a confined root,
// switches `current` to it and deletes what is no longer needed. Its loop
// checks again every few hours, retries failures after growing delays and
// deletes the runtime while the account has it switched off; `ready` lets
// the gate wait for an installed runtime.
//
// Folder layout ({cache}/runtime): `current` (the installed version's
// name), {version}/ (an unpacked archive), .download-{version} (an archive
// being fetched; survives failures and restarts), .install-{n}/ (unpacking
// in progress), .current.tmp (the next `current`). {cache}/packages beside
// it belongs to the runtime too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-node/runtime/manifest.h"
#include "backend/cmd/tessary-node/runtime/unpack.h"
#include "backend/cmd/tessary-node/services.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/sync/sync.h"
#include "backend/platform/root.h"

namespace tessary::node {

// ---- built-in values --------------------------------------------------------------

inline constexpr std::string_view kRuntimeFolder = "runtime";
inline constexpr std::string_view kCurrentTemp = ".current.tmp";
inline constexpr std::string_view kDownloadPrefix = ".download-";
inline constexpr std::string_view kInstallPrefix = ".install-";

inline constexpr std::string_view kRuntimeFailedLog = "运行组件没装上，过一会儿再试";

// Error texts of the download.
inline constexpr std::string_view kStalledText = "the runtime download stalled";
inline constexpr std::string_view kChecksumText = "the downloaded runtime does not match its checksum";

// Sentinels of the two (found anywhere in a wrap chain).
const Error& ErrDownloadStalled();
const Error& ErrChecksum();

// Every duration and limit of the manager; tests shrink them.
struct RuntimeOptions {
  // "" for RuntimeManifestURL().
  std::string manifest_url;
  // The Ed25519 public key as standard base64; nullopt for the built-in
  // one. A key that is empty or does not decode to 32 bytes trusts nothing.
  std::optional<std::string> key;
  // The archive key of this machine; "" for platform::ArchiveKey().
  std::string platform;
  // After the 1st, 2nd, 3rd and every later consecutive failure.
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(30), std::chrono::seconds(120),
                                                     std::chrono::seconds(600), std::chrono::seconds(1800)};
  std::chrono::milliseconds check_every{std::chrono::hours(6)};  // also the wake interval while off
  std::chrono::milliseconds first_check{std::chrono::seconds(20)};
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  size_t manifest_limit = 1 << 20;
  std::chrono::milliseconds stall_after{std::chrono::seconds(60)};
  size_t read_size = 256 << 10;
  std::chrono::milliseconds progress_every{250};
};

// Whether a failed check should wait for the network rather than count as
// failed: a network failure, a time-out, data ending early, a stall.
bool Offline(const Error& err);

// ---- the manager ------------------------------------------------------------------

class DownloadedRuntime final : public RuntimeManager {
 public:
  DownloadedRuntime(std::string cache_dir, std::function<void()> publish, std::function<bool()> enabled,
                 const httpclient::Client& downloads, RuntimeOptions opts = {});
  ~DownloadedRuntime() override;

  RuntimeStatus Progress() override;
  void Kick() override { Retry(); }
  void Run(const Context& ctx) override;
  std::string Current() override { return Path(); }
  std::string Version() override;
  Result<std::string> Ready(const Context& ctx, const std::function<void(const RuntimeStatus&)>& report) override;

  // Wakes the loop; a pending wake-up is not doubled.
  void Retry();
  // {runtime folder}/{version}, or "" with nothing installed.
  std::string Path();
  const std::string& dir() const { return dir_; }

  // One check as the loop runs it: the manifest, and an install when it
  // names another version. Used by the loop; tests call it directly.
  Status Check(const Context& ctx);
  // Deletes the runtime and {cache}/packages (switched off).
  void clear();

 private:
  Status Update(const Context& ctx);
  void MarkFailed(const Error& err);
  void Notify();
  void Wait(const Context& ctx, std::chrono::milliseconds d);
  Result<RuntimeManifest> FetchManifest(const Context& ctx);
  Status Install(const Context& ctx, const std::string& version, const RuntimeArchive& archive);
  Status WriteCurrent(const platform::Root& root, const std::string& version);
  Status Download(const Context& ctx, const platform::Root& root, const RuntimeArchive& archive,
                  const std::string& name);
  void Progressed(int64_t received, int64_t total);
  void Cleanup(std::string_view keep, bool at_start, const std::vector<std::string>& extra);

  const std::string cache_dir_;
  const std::string dir_;
  const std::string manifest_url_;
  const ManifestKey key_;
  const std::string platform_;
  const std::function<void()> publish_;
  const std::function<bool()> enabled_;
  const httpclient::Client& downloads_;
  const RuntimeOptions opts_;
  sync::Wake kick_;

  std::mutex mu_;
  std::string current_;
  int64_t size_ = 0;
  RuntimeStatus progress_{"pending"};
  int64_t attempt_ = 0;
  std::shared_ptr<sync::OnceSignal> changed_;
  std::chrono::steady_clock::time_point reported_{};
};

// The manager for {cache_dir}/runtime; starts nothing, creates nothing and
// never fails.
std::unique_ptr<DownloadedRuntime> NewRuntimeManager(std::string cache_dir, std::function<void()> publish,
                                                  std::function<bool()> enabled, const httpclient::Client& downloads,
                                                  RuntimeOptions opts = {});
std::unique_ptr<RuntimeManager> NewRuntime(std::string cache_dir, std::function<void()> publish,
                                           std::function<bool()> enabled, const httpclient::Client& downloads,
                                           RuntimeOptions opts = {});

}  // namespace tessary::node
