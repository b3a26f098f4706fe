// The local content host: the signed runtime manifest, runtime archives and
// skill files, each at an exact path of a devcloud Server, with failures a
// test can script (a stall, an early close, an error status, a Range header
// ignored). Also the tools to make what it serves: an Ed25519 signing key
// made on the spot and gzip-compressed tar archives built entry by entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/errors/errors.h"

// OpenSSL's EVP_PKEY.
struct evp_pkey_st;

namespace tessary::devcloud {

// Where the node asks for the signed manifest.
inline constexpr std::string_view kManifestPath = "/desktop/runtime/manifest.json";

// An Ed25519 key pair for signing manifests.
class ContentKey {
 public:
  // A fresh key pair from the system's secure random source.
  static Result<ContentKey> Generate();
  // The key pair of a fixed 32-byte seed, for fuzzing where signatures
  // must hold from one run to the next; empty on a wrong length.
  static Result<ContentKey> FromSeed(std::string_view seed);
  // The private key from a PEM file (PKCS#8).
  static Result<ContentKey> Load(const std::string& pem_file);
  // Writes the private key as PEM to `pem_file` (0600).
  Status Save(const std::string& pem_file) const;

  // The 32-byte public key as standard base64 (44 characters).
  const std::string& PublicBase64() const { return public_b64_; }
  // The 64-byte signature over `message` as standard base64.
  std::string Sign(std::string_view message) const;
  // The signed envelope the node fetches: {"manifest": ..., "signature": ...}.
  std::string Envelope(std::string_view manifest) const;

 private:
  // The pair of an Ed25519 key OpenSSL holds.
  static Result<ContentKey> Of(::evp_pkey_st* k);

  std::string seed_;  // the 32-byte private seed
  std::string public_b64_;
};

// Builds a .tar.gz in memory. Names and link targets are stored exactly as
// given, so a test can make entries that climb out ("../x"), absolute ones
// and links of every kind.
class ArchiveBuilder {
 public:
  // `gzip` false: a plain tar.
  explicit ArchiveBuilder(bool gzip = true);
  ~ArchiveBuilder();
  ArchiveBuilder(const ArchiveBuilder&) = delete;
  ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

  ArchiveBuilder& File(std::string_view name, std::string_view content, unsigned mode = 0644);
  ArchiveBuilder& Dir(std::string_view name, unsigned mode = 0755);
  ArchiveBuilder& Symlink(std::string_view name, std::string_view target);
  ArchiveBuilder& Hardlink(std::string_view name, std::string_view target);
  ArchiveBuilder& Fifo(std::string_view name);
  // Ends the archive and gives its bytes; the builder is spent.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `data` compressed as one gzip stream.
std::string Gzip(std::string_view data);

// A .tar.gz of everything below `folder` (files, folders, symbolic links),
// names relative to it.
Result<std::string> PackFolder(const std::string& folder);

// A scripted failure of one path's next requests.
struct Fault {
  enum class Kind : uint8_t {
    kStall,        // sends the head and `after` body bytes, then nothing
    kEarlyClose,   // sends the head and `after` body bytes, then closes
    kStatus,       // answers `status` with a short body
    kIgnoreRange,  // answers 200 with the whole content despite a Range
  };
  Kind kind = Kind::kStatus;
  int status = 500;
  size_t after = 0;
  // How many requests it applies to; zero or negative: all from now on.
  int times = 1;
};

// A request the content host answered, for tests to inspect.
struct SeenRequest {
  std::string path;
  std::string range;  // the Range header, "" when absent
};

// One runtime release as the manifest names it.
struct RuntimeRelease {
  std::string version;
  std::string archive;                   // the .tar.gz bytes
  std::string platform = "linux-amd64";  // the manifest's key for it
  std::string sha256;                    // "" for the archive's own digest
  int64_t size = -1;                     // negative for the archive's size
  std::string path;                      // "" for /desktop/runtime/{version}.tar.gz
};

class Content {
 public:
  // Serves on `server` (which must outlive this) and signs with `key`.
  Content(Server& server, ContentKey key);
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  // Publishes `release`: its archive at its path, and the signed manifest
  // naming it (an absolute URL on this server).
  void Publish(const RuntimeRelease& release);
  // Serves `body` as the manifest, exactly, in place of a signed one.
  void SetManifest(std::string body);
  // The manifest's text that publish() signs, for tests that sign it
  // themselves.
  std::string ManifestFor(const RuntimeRelease& release) const;
  // Serves `bytes` at the exact path.
  void File(std::string path, std::string bytes);
  // Applies `fault` to the next requests of `path`.
  void Script(std::string path, Fault fault);
  // How long a stall keeps the connection open at most (the server's stop
  // ends it earlier).
  void SetStallLimit(std::chrono::milliseconds d);

  std::vector<SeenRequest> seen() const;
  size_t Count(std::string_view path) const;
  const ContentKey& key() const { return key_; }
  std::string URL(std::string_view path) const { return server_.Origin() + std::string(path); }

 private:
  void Serve(UpgradeRequest&& up);
  void Add(const std::string& path, std::string bytes);

  Server& server_;
  ContentKey key_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, std::vector<Fault>> faults_;
  std::vector<SeenRequest> seen_;
  std::chrono::milliseconds stall_limit_{30'000};
};

// What the devcloud program serves as content (flags in brackets):
struct ContentOptions {
  std::string runtime_dir;              // [--runtime-dir] packed as the runtime archive; "" for none
  std::string runtime_version = "dev";  // [--runtime-version]
  std::string key_file;                 // [--content-key-file] PEM; made when missing; "" for a fresh key
  std::string files_dir;                // [--content-dir] every file below served at /{relative path}
};

// Adds the content routes to `server` as `options` say. The public key the
// node must be built with (or given) is PublicBase64() of the result's key.
Result<std::unique_ptr<Content>> ServeContent(Server& server, const ContentOptions& options);

}  // namespace tessary::devcloud
