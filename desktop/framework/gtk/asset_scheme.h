// The local asset origin: the program's embedded files served on the scheme
// kLocalAssetScheme ("tessary-asset://localhost/offline.html"), decompressed
// as they are served. The scheme is registered as local, so remote pages can
// neither load nor navigate to it; the program itself navigates there.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "desktop/framework/core/context.h"

namespace tessary::desktop::framework::gtk {

// The content type an asset is served with, by its extension.
std::string_view AssetContentType(std::string_view path);

// Serves `assets` on `context` (a copy is kept) and marks the scheme local.
// Only the host kLocalAssetHost is served; other hosts and unknown paths are
// not found.
void RegisterAssetScheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace tessary::desktop::framework::gtk
