// The desktop program's test site on the local cloud: the page the desktop
// window opens (/app), which calls the program's bridge and shows what comes
// back, a page that drives the `computer_` commands (/app/computer), the address the offline page probes (/app-version.json), and a
// second server on another port as a foreign origin, with a page that tries
// the bridge (/foreign) and a frame that /app embeds (/frame). A development
// build of Tessary pointed at the devcloud's origin (TESSARY_SITE_ORIGIN)
// opens it.
#pragma once

#include <memory>
#include <string>

#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::devcloud {

inline constexpr std::string_view kSitePagePath = "/app";
inline constexpr std::string_view kSiteVersionPath = "/app-version.json";
// The page for the `computer_` commands and the local files.
inline constexpr std::string_view kComputerPagePath = "/app/computer";
inline constexpr std::string_view kForeignPagePath = "/foreign";
inline constexpr std::string_view kForeignFramePath = "/frame";

class TestSite {
 public:
  // Serves the site on `site` and starts the foreign origin's server on the
  // same address (any free port).
  static Result<std::unique_ptr<TestSite>> Serve(Server& site, const std::string& address);
  // "http://127.0.0.1:port" of the foreign server.
  std::string foreign_origin() const { return foreign_->Origin(); }

 private:
  std::unique_ptr<Server> foreign_;
};

}  // namespace tessary::devcloud
