// The runtime manifest: the content host it comes from, the Ed25519 key it
// must be signed with, and its signed envelope read into the version and
// the archive of each platform.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "backend/pkg/errors/errors.h"

namespace tessary::node {

// The file in {cache}/runtime that names the installed version: no version
// may be called so.
inline constexpr std::string_view kCurrentFile = "current";
inline constexpr std::string_view kManifestPath = "/desktop/runtime/manifest.json";
// The variable that points the node at another content host (development
// and end-to-end tests); the manifest's signature keeps that safe.
inline constexpr std::string_view kContentOriginVariable = "TESSARY_CONTENT_ORIGIN";

inline constexpr std::string_view kNotSignedText = "the runtime manifest is not signed by Tessary";
inline constexpr std::string_view kMalformedText = "the runtime manifest is malformed";
// Sentinels of the two (found anywhere in a wrap chain).
const Error& ErrManifestNotSigned();
const Error& ErrManifestMalformed();

// The content host's origin: $TESSARY_CONTENT_ORIGIN when set, else the
// one the build was configured with; no trailing slash.
std::string ContentOrigin();
// {ContentOrigin()}/desktop/runtime/manifest.json.
std::string RuntimeManifestURL();
// The manifest key the build was configured with (standard base64); empty
// when the build has none.
std::string_view BuiltinRuntimeKey();

// A name that can be a version folder: not empty, not "current", no leading
// ".", none of "/", "\\", ":" and NUL.
bool ValidRuntimeVersion(std::string_view v);

struct RuntimeArchive {
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

struct RuntimeManifest {
  std::string version;
  std::map<std::string, RuntimeArchive> archives;
};

// An Ed25519 public key for manifests; empty (trusting nothing) when the
// text given is not 32 bytes of standard base64.
class ManifestKey {
 public:
  explicit ManifestKey(std::string_view base64);
  ManifestKey(const ManifestKey&) = delete;
  ManifestKey& operator=(const ManifestKey&) = delete;
  ~ManifestKey();
  bool empty() const { return key_ == nullptr; }
  bool Verify(std::string_view message, std::string_view signature) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

// Reads the signed envelope of a manifest: the JSON decoding error, or
// "the runtime manifest is not signed by Tessary", or "the runtime manifest
// is malformed", or the version and archives.
Result<RuntimeManifest> ReadManifest(std::string_view envelope, const ManifestKey& key);

}  // namespace tessary::node
