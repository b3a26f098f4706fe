// The runtime manifest: where it comes from, the key it must be signed
// with, and how its signed envelope is read.
#include "backend/cmd/tessary-node/runtime/manifest.h"

#include <cstdlib>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/base64/base64.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"

#ifndef TESSARY_CONTENT_ORIGIN_BUILTIN
#define TESSARY_CONTENT_ORIGIN_BUILTIN "https://content.tessary.app"
#endif
#ifndef TESSARY_RUNTIME_KEY_BUILTIN
#define TESSARY_RUNTIME_KEY_BUILTIN ""
#endif

namespace tessary::node {

const Error& ErrManifestNotSigned() {
  static const Error e = Error::New(std::string(kNotSignedText));
  return e;
}
const Error& ErrManifestMalformed() {
  static const Error e = Error::New(std::string(kMalformedText));
  return e;
}

std::string ContentOrigin() {
  std::string origin;
  if (const char* env = std::getenv(std::string(kContentOriginVariable).c_str()); env != nullptr && *env != '\0') {
    origin = env;
  } else {
    origin = TESSARY_CONTENT_ORIGIN_BUILTIN;
  }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string RuntimeManifestURL() { return ContentOrigin() + std::string(kManifestPath); }

std::string_view BuiltinRuntimeKey() { return TESSARY_RUNTIME_KEY_BUILTIN; }

bool ValidRuntimeVersion(std::string_view v) {
  if (v.empty() || v == kCurrentFile || v.front() == '.') return false;
  // A NUL would end the name early in every system call: another folder.
  if (v.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return computerspec::CleanSlash(v) == v;
}

ManifestKey::ManifestKey(std::string_view base64) {
  auto raw = base64::Decode(base64);
  if (!raw || raw->size() != 32) return;
  key_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                     raw->size());
}

ManifestKey::~ManifestKey() { EVP_PKEY_free(key_); }

bool ManifestKey::Verify(std::string_view message, std::string_view signature) const {
  if (key_ == nullptr || signature.size() != 64) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key_) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

Result<RuntimeManifest> ReadManifest(std::string_view envelope, const ManifestKey& key) {
  auto outer = json::ParseFirst(envelope);
  if (!outer) return Fail(outer.error());
  json::Fields env(*outer);
  auto text = env.String("manifest");
  if (!text) return Fail(text.error());
  auto sig = env.String("signature");
  if (!sig) return Fail(sig.error());
  if (key.empty()) return Fail(Error::Wrap(ErrManifestNotSigned(), "no valid manifest key is configured"));
  const std::string manifest = text->value_or("");
  auto raw = base64::Decode(sig->value_or(""));
  if (!raw || !key.Verify(manifest, *raw)) return Fail(ErrManifestNotSigned());

  auto malformed = [](const Error& why) { return Fail(Error::Wrapping(StrCat(kMalformedText, ": ", why.Text()), {ErrManifestMalformed()})); };
  auto inner = json::ParseFirst(manifest);
  if (!inner) return malformed(inner.error());
  json::Fields m(*inner);
  auto version = m.String("version");
  if (!version) return malformed(version.error());
  RuntimeManifest out;
  out.version = version->value_or("");
  if (!ValidRuntimeVersion(out.version)) return Fail(ErrManifestMalformed());
  if (const nlohmann::json* archives = m.Raw("archives"); archives != nullptr) {
    if (!archives->is_object()) return malformed(Error::New("json: field archives: not an object"));
    for (const auto& [platform, value] : archives->items()) {
      json::Fields a(value);
      auto url = a.String("url");
      if (!url) return malformed(url.error());
      auto sha = a.String("sha256");
      if (!sha) return malformed(sha.error());
      auto size = a.Int64("size");
      if (!size) return malformed(size.error());
      out.archives[platform] = RuntimeArchive{url->value_or(""), sha->value_or(""), size->value_or(0)};
    }
  }
  return out;
}

}  // namespace tessary::node
