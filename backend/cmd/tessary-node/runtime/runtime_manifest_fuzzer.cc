// Fuzzes the runtime manifest reader. The first byte picks the input's
// role: 0, the envelope exactly as the content host would serve it; 1, the
// inner manifest, which the fuzzer signs itself so the reader gets past the
// signature. Whatever comes in must end as a manifest whose version names a
// folder safely, or as an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/cmd/tessary-node/runtime/manifest.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"
#include "backend/testsupport/archives.h"

namespace {

using namespace tessary;

struct World {
  testsupport::ContentKey signer;
  std::unique_ptr<node::ManifestKey> key;
};

World* world() {
  static World* w = [] {
    // A fixed seed, so a saved input signs the same way on every run.
    auto k = testsupport::ContentKey::FromSeed(std::string(32, '\x5a'));
    if (!k) std::abort();
    auto* w = new World{std::move(*k), nullptr};
    w->key = std::make_unique<node::ManifestKey>(w->signer.PublicBase64());
    if (w->key->empty()) std::abort();
    return w;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  World* w = world();
  const std::string good =
      R"({"version":"1.2.3","archives":{"linux-amd64":{"url":"https://h/a.tar.gz","sha256":")" + std::string(64, 'a') +
      R"(","size":123}}})";
  std::vector<std::string> seeds = {
      std::string(1, '\0') + w->signer.Envelope(good),
      std::string(1, '\0') + R"({"manifest":"{}","signature":"AAAA"})",
      std::string(1, '\0') + R"({"MANIFEST":"x","Signature":null,"extra":[1,2,{"a":"\u0000"}]})",
      std::string(1, '\1') + good,
      std::string(1, '\1') + R"({"version":"v\u0000x","archives":{}})",
      std::string(1, '\1') + R"({"version":"1","archives":{"linux-amd64":{"size":-1,"url":7}}})",
      std::string(1, '\1') + R"({"Version":"..","archives":null})",
  };
  tessary::fuzzseed::WriteIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World* w = world();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string envelope = (data[0] & 1) ? w->signer.Envelope(rest) : std::string(rest);
  auto m = node::ReadManifest(envelope, *w->key);
  if (!m) return 0;
  if (!node::ValidRuntimeVersion(m->version)) std::abort();
  if (m->version.find('\0') != std::string::npos || m->version.find('/') != std::string::npos) std::abort();
  return 0;
}
