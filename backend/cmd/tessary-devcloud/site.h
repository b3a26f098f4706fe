// The desktop program's test site on the local cloud: the page the desktop
// window opens (/app), which calls the program's bridge and shows what comes
// back, a page that drives the `computer_` commands (/app/computer), the
// address the offline page probes (/app-version.json), files the page offers
// for download (/downloads/NAME, each an attachment under its name: a PDF, a
// zip, a large file, and one whose body the server cuts short), and a second
// server on another port as a foreign origin, with a page that tries the
// bridge (/foreign) and a frame that /app embeds (/frame). A development
// build of Tessary pointed at the devcloud's origin (TESSARY_SITE_ORIGIN)
// opens it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::devcloud {

inline constexpr std::string_view kSitePagePath = "/app";
inline constexpr std::string_view kSiteVersionPath = "/app-version.json";
// The page for the `computer_` commands and the local files.
inline constexpr std::string_view kComputerPagePath = "/app/computer";
inline constexpr std::string_view kForeignPagePath = "/foreign";
inline constexpr std::string_view kForeignFramePath = "/frame";

inline constexpr std::string_view kDownloadsPath = "/downloads/";
inline constexpr std::string_view kDownloadPdfName = "report.pdf";
inline constexpr std::string_view kDownloadZipName = "archive.zip";
inline constexpr std::string_view kDownloadLargeName = "large.bin";
inline constexpr std::string_view kDownloadCutName = "cut.bin";
inline constexpr size_t kLargeDownloadSize = size_t{64} << 20;
// The cut download's promised length and what is sent of it.
inline constexpr size_t kCutDeclared = size_t{1} << 20;
inline constexpr size_t kCutSent = size_t{16} << 10;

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
