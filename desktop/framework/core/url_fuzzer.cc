// Fuzzes the URL parser, alone and against a base: nothing may crash, and a
// URL's serialisation parses back to the same serialisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/pkg/fuzzseed/fuzzseed.h"
#include "desktop/framework/core/url.h"

namespace fw = tessary::desktop::framework;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessary::fuzzseed::WriteIfAsked({
      "https://Site.Example:443/app/./x/../y?q=1#f",
      "tessary://user:pw@App:99/chat/42/?#",
      "http://[::ffff:1.2.3.4]:8080/",
      "http://0x7f.1/\\a\\b",
      "file:///C|/x/../y",
      "mailto:someone@example.com",
      "//other.example/x",
      "../../a?b#c",
      "https://B\xC3\x9C" "CHER.example/",
  });
  return 0;
}

namespace {
void RoundTrips(const tessary::Result<fw::Url>& u) {
  if (!u) return;
  const std::string s = fw::Serialize(*u);
  auto again = fw::ParseUrl(s);
  if (!again || fw::Serialize(*again) != s) std::abort();
  (void)fw::SerializeOrigin(*u);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fw::Url base = *fw::ParseUrl("https://site.example/a/b?q#f");
  static const fw::Url opaque_base = *fw::ParseUrl("tessary:invite");
  const std::string in(reinterpret_cast<const char*>(data), size);
  RoundTrips(fw::ParseUrl(in));
  RoundTrips(fw::ParseUrl(in, &base));
  RoundTrips(fw::ParseUrl(in, &opaque_base));
  return 0;
}
