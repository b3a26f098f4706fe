// Absolute URLs as the updater needs them: parsed and normalized by
// libcurl's URL parser, with the scheme at hand.
#pragma once

#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::updates {

struct ParsedUrl {
  std::string text;    // the normalized URL
  std::string scheme;  // lower case
  std::string host;
};

// An absolute URL of any scheme; relative references and URLs without a
// host fail with the parser's text.
Result<ParsedUrl> ParseAbsoluteUrl(std::string_view text);

}  // namespace tessary::desktop::updates
