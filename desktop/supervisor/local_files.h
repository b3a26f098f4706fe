// The page's local files: the listener that answers the site page's
// local-file messages in the main window.
//
// Stand-in until local files land: install_local_files succeeds without
// installing anything.
#pragma once

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/url.h"

namespace tessary::desktop::supervisor {

Status install_local_files(framework::App& app, framework::Window& main, const framework::Url& site);

}  // namespace tessary::desktop::supervisor
