// The page's local files: the paths behind the files the site's page holds,
// so that it can hand them to the `computer_` commands, which take paths.
//
// The local-file message: the page's top frame posts, on the main window's
// page-message channel "local-file", the text "tessary.local-file:" followed
// by a request id (any text, possibly empty) with the File attached; the
// answer posted back on the channel is {"file":LocalFile or null,"id":id}.
// Only a text with the prefix, from a page of the site's origin (the
// sender's URL as the backend read it), gets an answer; any other message
// gets none. The file is the one the window handed to its page (its file
// chooser, a drop) that the File's description fits (framework
// HandedOutFiles); a file the window did not hand out, or that several
// handed-out files fit, a file that is gone and a file in the system temp
// folder are answered with null.
//
// desktop_pick_files shows the system's open dialog for several files and
// answers the picks as a list of LocalFile (null when cancelled); a picked
// file in the temp folder is answered like any other.
//
// Paths are Linux paths as they are: a backslash is a character of a file
// name here, not a separator, so it is never turned into a slash. There are
// no short names to expand: a path's long form is the path itself, made
// absolute; like the system's expansion it fails for a path that does not
// exist. The temp folder is $TMPDIR, else /tmp, compared component by
// component in both its written and its resolved form with both forms of
// the file's path, so a link on either side does not hide a temp file.
// Names are compared exactly: Linux file names are case-sensitive.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dialogs.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/json.h"
#include "desktop/framework/core/url.h"
#include "desktop/framework/core/window.h"

namespace tessary::desktop::supervisor {

inline constexpr std::string_view kLocalFilesTarget = "app_lib::local_files::webview2";
inline constexpr std::string_view kLocalFilePrefix = "tessary.local-file:";
inline constexpr std::string_view kLocalFileChannel = "local-file";
inline constexpr std::string_view kListenFailed = "listen for local files from the page: ";
inline constexpr std::string_view kAnswerFailed = "answer the page about a local file: ";
inline constexpr std::string_view kDefaultTempFolder = "/tmp";

// A file on this computer as the page gets it.
struct LocalFile {
  std::string path;     // the full path as text, each invalid UTF-8 byte as U+FFFD
  bool folder = false;  // a directory (links followed); false when it cannot be examined
  bool operator==(const LocalFile&) const = default;
};

// The answer to a local-file message: {"file":{"folder":..,"path":..} or null,"id":..}.
framework::RecordJson local_file_answer_json(const std::optional<LocalFile>& file, std::string_view id);
// The answer of desktop_pick_files: [{"path":..,"folder":..}, ...].
framework::RecordJson picked_files_json(const std::vector<LocalFile>& files);

// The request id of a local-file message's body; nothing for any other body.
std::optional<std::string> local_file_request_id(const framework::Json& body);

// The temp folder's written and resolved forms ($TMPDIR, else /tmp).
std::vector<std::filesystem::path> temp_folder_forms();
// Whether `path` is `folder` or lies inside it, component by component.
bool in_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// The path made absolute; nothing for an empty path or one that does not exist.
std::optional<std::filesystem::path> long_path(const std::filesystem::path& path);
// `folder` from the file system (links followed), `path` as text.
LocalFile normalize_local_path(const std::filesystem::path& path);
// The LocalFile of a file the page holds; nothing when it does not exist
// or lies in one of the temp folder's forms.
std::optional<LocalFile> local_file_entry(const std::filesystem::path& path,
                                          const std::vector<std::filesystem::path>& temp_folder);

// The local path of a file URL without a host or with "localhost";
// nothing for any other URL, or one whose path cannot be a local path.
std::optional<std::filesystem::path> local_path_of_file_url(std::string_view url);
// The picks of the open dialog in its order; an item that is not a local
// file, or that does not exist, is left out.
std::vector<LocalFile> collect_picked_files(const std::vector<framework::PickedItem>& items);

// The answer's JSON text for a message, or nothing when it gets none.
// `find` leads a page's File back to the file the window handed out.
using FindHandedOut = std::function<std::optional<std::filesystem::path>(const framework::PageFile&)>;
std::optional<std::string> answer_local_file_message(const framework::Url& site, const framework::PageMessage& message,
                                                     const FindHandedOut& find,
                                                     const std::vector<std::filesystem::path>& temp_folder);

// Listens for local-file messages in the main window for its life. A main
// window that is gone is an error; a listener the window refuses is logged
// as a warning and the program runs on without it.
Status install_local_files(framework::App& app, framework::Window& main, const framework::Url& site);

// The page command: the calling window's open dialog for several files.
framework::Outcome desktop_pick_files(framework::CommandCall& call);

}  // namespace tessary::desktop::supervisor
