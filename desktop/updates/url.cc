#include "desktop/updates/url.h"

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/url.h"

namespace tessary::desktop::updates {

Result<ParsedUrl> ParseAbsoluteUrl(std::string_view text) {
  auto url = framework::ParseUrl(text);
  if (!url) {
    constexpr std::string_view kPrefix = "invalid URL: ";
    std::string why = url.error().Text();
    if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
    return Fail(StrCat("invalid URL \"", text, "\": ", why));
  }
  return ParsedUrl{framework::Serialize(*url), url->scheme};
}

}  // namespace tessary::desktop::updates
