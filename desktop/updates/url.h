// Absolute URLs as the updater needs them: read by the WHATWG parser of the
// framework (framework/core/url.h) and kept in its serialized form, with
// the scheme at hand.
#pragma once

#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::updates {

struct ParsedUrl {
  std::string text;    // the serialized URL
  std::string scheme;  // lower case
};

// An absolute URL of any scheme; a relative reference fails with
// `invalid URL "<text>": <the parser's reason>`.
Result<ParsedUrl> ParseAbsoluteUrl(std::string_view text);

}  // namespace tessary::desktop::updates
