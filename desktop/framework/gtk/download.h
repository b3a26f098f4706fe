// The web view's downloads as a window's download hook sees them.
//
// WebKit reports a download to its web context; the window whose web view
// started it follows it. When WebKit asks where to save it, the hook gets a
// requested event whose destination is the Downloads folder joined with the
// name the response suggests, and the destination the hook leaves is where
// WebKit writes, its folder made first (never over an existing file: a name
// the hook chose is free, and a file the user chose to replace was already
// deleted); a hook that refuses cancels the download. WebKit reports a
// failure before the end, so the two become one finished event with the
// destination WebKit wrote to and whether it completed; a body that ended
// short of the length its response promised did not complete, though WebKit
// counts it a success. While the window lives, every requested event is
// followed by exactly one finished event; a download that ends before it has
// a destination reaches the hook not at all.
#pragma once

#include <string>
#include <string_view>

namespace tessary::desktop::framework::gtk {

// The name of a download whose response suggests none that names a file.
inline constexpr std::string_view kDefaultDownloadName = "download";

// The file name a download is offered under: the suggestion's text after
// its last "/", or kDefaultDownloadName when that is "", "." or "..".
std::string SafeDownloadName(std::string_view suggested);

}  // namespace tessary::desktop::framework::gtk
