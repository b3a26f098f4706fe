// The files embedded at build time: the offline page, brotli-compressed, and
// the default icon as RGBA pixels (generated from local/ and icons/).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::desktop::config::embedded {

extern const unsigned char kOfflineHtml[];
extern const size_t kOfflineHtmlSize;
extern const size_t kOfflineHtmlPlainSize;

extern const unsigned char kIcon[];
extern const uint32_t kIconWidth;
extern const uint32_t kIconHeight;

}  // namespace tessary::desktop::config::embedded
