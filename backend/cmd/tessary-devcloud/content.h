// The local content host: the signed runtime manifest, runtime archives and
// skill files, each at an exact path of a devcloud Server, with failures a
// test can script (a stall, an early close, an error status, a Range header
// ignored). What it serves is made with testsupport/archives.h.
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
#include "backend/testsupport/archives.h"

namespace tessary::devcloud {

// Where the node asks for the signed manifest.
inline constexpr std::string_view kManifestPath = "/desktop/runtime/manifest.json";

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
  Content(Server& server, testsupport::ContentKey key);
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
  const testsupport::ContentKey& key() const { return key_; }
  std::string URL(std::string_view path) const { return server_.Origin() + std::string(path); }

 private:
  void Serve(UpgradeRequest&& up);
  void Add(const std::string& path, std::string bytes);

  Server& server_;
  testsupport::ContentKey key_;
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
