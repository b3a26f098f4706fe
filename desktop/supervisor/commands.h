// The page's `computer_` commands: the node's account, the pairing of this
// computer, the shared folders, the downloadable runtime and the node's
// stored data (status, account, reload_credential, pair, unpair, purge,
// retry_runtime, add_folder, remove_folder), and the commands on one shared
// file (read_file, reveal, open, thumbnail).
//
// Each relays requests to the node child through node_request and answers
// the node's result unchanged, or rejects with its failure value unchanged
// (an error object with the node's codes, or the desktop's "failed" object
// when no child runs or it stopped before answering). Without a running
// child, computer_status and computer_account answer the stopped status.
// The desktop decides nothing about which files the page may reach: reveal,
// open and thumbnail ask the node to "stat" the path first and touch the
// local file only when the node answers without an error, then do the local
// work as one step on the blocking pool (opening, revealing, drawing the
// thumbnail), which the command's task awaits. A thumbnail is answered as
// raw PNG bytes.
//
// computer_pair makes a second request when the node paired but the new
// device token could not be kept in the keychain (the supervisor's reader
// keeps it before it hands the answer over): it tells the node to unpair,
// so no pairing stays that the next start could not find, and rejects with
// the keychain_unavailable error. computer_add_folder asks for the folder
// in the system's folder dialog (null when cancelled). computer_purge
// empties the log folder once the node purged its data. computer_thumbnail
// draws with the platform::Thumbnailer the App manages, else with the
// freedesktop one (the thumbnail cache, then the image itself).
//
// Bodies run on the App's task pool; none holds a lock while it waits for
// the node.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/json.h"
#include "desktop/framework/core/opener.h"
#include "desktop/supervisor/node_state.h"

namespace tessary::desktop::supervisor {

inline constexpr std::string_view kFolderNotLocal = "the chosen folder is not on this computer";
inline constexpr std::string_view kNotOpenableCode = "not_openable";
inline constexpr std::string_view kNotOpenableMessage = "only documents and media open with the default app";
inline constexpr std::string_view kNotFoundCode = "not_found";
inline constexpr std::string_view kNoThumbnailCode = "no_thumbnail";

// The error object of an opener failure: {"code":"not_found"} for a local
// file that is missing, else the "failed" object; the message is the
// failure's text (the system's text of an I/O error).
framework::Json opener_error(const Error& failure);
// The text of an opener or I/O failure for the page: for a system error
// "<the system's text> (os error N)", else the failure's own text.
std::string opener_failure_text(const Error& failure);

// Shows the file at `path` selected in its folder (the file manager's
// reveal, else the folder); a failure as opener_error gives it.
std::expected<void, framework::Json> reveal_file(framework::Opener& opener, const std::filesystem::path& path);

// The command bodies, one a page command of the same name.
framework::Outcome computer_status(framework::CommandCall& call);
framework::Outcome computer_account(framework::CommandCall& call);
framework::Outcome computer_reload_credential(framework::CommandCall& call);
framework::Outcome computer_pair(framework::CommandCall& call);
framework::Outcome computer_unpair(framework::CommandCall& call);
framework::Outcome computer_purge(framework::CommandCall& call);
framework::Outcome computer_retry_runtime(framework::CommandCall& call);
framework::Outcome computer_add_folder(framework::CommandCall& call);
framework::Outcome computer_remove_folder(framework::CommandCall& call);
framework::Outcome computer_read_file(framework::CommandCall& call);
framework::Outcome computer_reveal(framework::CommandCall& call);
framework::Outcome computer_open(framework::CommandCall& call);
framework::Outcome computer_thumbnail(framework::CommandCall& call);

}  // namespace tessary::desktop::supervisor
