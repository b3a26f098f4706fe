// The desktop program's update server in the local cloud: the manifest at
// /desktop/latest.json and the package it offers, signed in the minisign
// format with a key `minisign -G -W` made (the build tree's development
// key, TESSARY_DEV_UPDATE_KEY_FILE), so the whole update road of the
// desktop runs on one machine. Faults a test or a person scripts: the
// manifest answering 204 or 404, the package's body stalling halfway, a
// signature over other bytes, a zip without an installer in place of the
// package.
//
// POST /dev/update replaces the offer: {"version": "1.0.6", "package":
// "/path/to/file", "fault": "stall"}; {} takes it back (204 from then on).
// It answers the manifest it now serves ({} when none).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/cmd/tessary-devcloud/content.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/errors/errors.h"
#include "backend/testsupport/archives.h"

namespace tessary::devcloud {

inline constexpr std::string_view kDesktopManifestPath = "/desktop/latest.json";
inline constexpr std::string_view kDesktopPackagesPath = "/desktop/packages/";
inline constexpr std::string_view kDevUpdatePath = "/dev/update";
// The platform key the desktop on this machine looks for.
inline constexpr std::string_view kDesktopPlatformKey = "linux-x86_64";

enum class UpdateFault {
  kNone,
  kNoContent,     // the manifest answers 204: nothing on offer
  kNotFound,      // the manifest answers 404
  kStall,         // the package sends its head and half its body, then nothing
  kBadSignature,  // the signature is over other bytes
  kNoInstaller,   // a zip holding no installer is offered, correctly signed
};
// "" (none), "no-content", "not-found", "stall", "bad-signature",
// "no-installer"; nothing for another word.
std::optional<UpdateFault> UpdateFaultNamed(std::string_view name);

// A minisign secret key made without a password (`minisign -G -W`).
class MinisignKey {
 public:
  static Result<MinisignKey> Load(const std::string& path);
  // The signature file of `data`: prehashed ("ED", Ed25519 over its
  // BLAKE2b-512 digest), with the trusted comment and its global signature.
  std::string Sign(std::string_view data, std::string_view trusted_comment) const;
 private:
  MinisignKey(std::string key_id, testsupport::ContentKey key) : key_id_(std::move(key_id)), key_(std::move(key)) {}
  std::string key_id_;  // 8 bytes
  testsupport::ContentKey key_;  // the same Ed25519 pair
};

struct DesktopOffer {
  std::string version;  // "" : nothing on offer
  std::string package;  // its bytes
  std::string file_name;  // "" : Tessary-{version}.zip
  UpdateFault fault = UpdateFault::kNone;
};

class DesktopUpdates {
 public:
  // Serves on `server` and `content` (which must outlive this).
  DesktopUpdates(Server& server, Content& content, MinisignKey key);
  DesktopUpdates(const DesktopUpdates&) = delete;
  DesktopUpdates& operator=(const DesktopUpdates&) = delete;

  // Replaces what is on offer.
  void Offer(DesktopOffer offer);
  // The manifest now served ("" while nothing is).
  std::string Manifest() const;
  std::string ManifestUrl() const { return server_.Origin() + std::string(kDesktopManifestPath); }

 private:
  HttpResponse Answer() const;
  HttpResponse Control(const HttpRequest& request);

  Server& server_;
  Content& content_;
  const MinisignKey key_;
  mutable std::mutex mu_;  // guards the three below
  UpdateFault fault_ = UpdateFault::kNone;
  std::string manifest_;
  uint64_t generation_ = 0;
};

// What the devcloud program serves for the desktop's updates (flags in
// brackets): nothing without a key.
struct DesktopUpdateOptions {
  std::string key_file;      // [-update-key-file] a minisign secret key without a password
  std::string package_file;  // [-update-package] offered from the start; "" for none
  std::string version;       // [-update-version] the version it is offered as
};

// Adds the update routes as `options` say; nullptr without a key file.
Result<std::unique_ptr<DesktopUpdates>> ServeDesktopUpdates(Server& server, Content& content,
                                                            const DesktopUpdateOptions& options);

}  // namespace tessary::devcloud
