// The files an update install makes: a fresh owner-only folder in the
// system temp folder, the installer written into it as a new file, a zip
// package unpacked into it, and the folder's top-level files. Failures of
// the system read "<the system's text> (os error N)" (os_error.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::platform {

// The system temp folder: $TMPDIR when set, else /tmp.
std::string SystemTempFolder();

// A new folder `prefix` + six random characters in `base` (the system temp
// folder when empty), mode 0700; its path with every link resolved.
Result<std::string> MakeFreshFolder(std::string_view base, std::string_view prefix);

// `bytes` in a new file at `path` (never an existing one; mode 0700, since
// it is a program to run).
Status WriteNewFile(const std::string& path, std::string_view bytes);

// Removes the file; a missing one is no error.
Status RemoveFile(const std::string& path);

// Unpacks a zip archive into `folder`. Entries with absolute names or ".."
// components, links whose targets leave the folder, entries that would be
// written through a link, and entries other than files, folders and links
// are refused; the error names the entry. An unreadable archive fails with
// the archive reader's text.
Status UnpackZip(std::string_view bytes, const std::string& folder);

// Names of the regular files directly in `folder` (links not followed), in
// byte order.
Result<std::vector<std::string>> TopLevelFiles(const std::string& folder);

}  // namespace tessary::desktop::platform
