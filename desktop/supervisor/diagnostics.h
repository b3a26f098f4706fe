// The desktop's diagnostic logs for the page: all of the log folder's .log
// files as one text (desktop_logs), the folder opened in the file manager
// (desktop_open_logs), and the folder emptied after the node purged its
// data (purge_logs, from computer_purge).
//
// collect_logs takes the files whose name has the extension "log" exactly
// (node.LOG and x.log.1 stay out, old.log is in), newest first by the
// modification time the listing gives (ties keep the listing's order), and
// spends a budget of file bytes, charged from the listed sizes, on them in
// that order: each file gives its last bytes up to what is left, and once
// the budget is spent a file gives only its header. Each file appears as
//   "===== " name " =====" LF, its text, LF unless the text ends with one,
// the text with each invalid UTF-8 sequence as U+FFFD (a file cut in the
// middle of a character starts with replacement characters). Only regular
// files are read, opened without following a link, so a .log link in the
// folder cannot hand another file to the page; a file that cannot be
// opened or read is left out without its header. Nothing here writes to
// the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"

namespace tessary::desktop::supervisor {

// The most file bytes one collection takes (5 MiB).
inline constexpr uint64_t kLogBudget = 0x500000;
inline constexpr std::string_view kLogHeaderStart = "===== ";
inline constexpr std::string_view kLogHeaderEnd = " =====";
inline constexpr std::string_view kLogExtension = "log";

// The collected text; empty when the folder is missing or cannot be listed.
std::string collect_logs(const std::filesystem::path& folder, uint64_t budget);

// Deletes every file of the application log folder (subfolders stay) and
// asks the log facility to reopen its file; failures are ignored.
void purge_logs(framework::App& app);

// The page commands (no page arguments): the collected text, or null once
// the folder is opened (created first when missing); a failure rejects with
// a text.
framework::Outcome desktop_logs(framework::CommandCall& call);
framework::Outcome desktop_open_logs(framework::CommandCall& call);

}  // namespace tessary::desktop::supervisor
