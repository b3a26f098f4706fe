// The page's downloads: where each download of the main window is saved,
// which downloads finished, and the page's commands that read the settings,
// prepare a download and reveal a finished one.
//
// One `Downloads` record lives in the managed state for the whole run. Its
// four changing parts each have their own lock: the settings (held for a
// whole save, file work included, so the settings in memory always equal the
// file last written), the one prepared download, the in-flight downloads by
// URL, and the finished paths. The only nesting is in-flight, then settings
// (a destination is chosen in the effective folder while the in-flight
// records are held, so two downloads that start together never share a
// name); no code takes them the other way round. No lock is held while a
// dialog is open, an event is sent or a file is opened.
//
// downloads.json, in the configuration folder, holds the settings in a fixed
// pretty form: "{", then `  "folder": <string or null>,`, `  "ask": <bool>`,
// then "}" with no line end after it. It is read once at start, and any
// fault in it (unreadable, not one object, `ask` missing or not a boolean,
// `folder` neither a string nor null, `folder` or `ask` twice, anything but
// white space after the object) gives the defaults without a word.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/pkg/errors/errors.h"
#include "desktop/framework/core/app.h"
#include "desktop/framework/core/dispatch.h"
#include "desktop/framework/core/invoke.h"
#include "desktop/framework/core/json.h"
#include "desktop/framework/core/window.h"

namespace tessary::desktop::updates {

inline constexpr std::string_view kDownloadEvent = "desktop://download";
inline constexpr std::string_view kDownloadsLogTarget = "app_lib::downloads";
inline constexpr std::string_view kDownloadSettingsFile = "downloads.json";

inline constexpr std::string_view kNotAFinishedDownload = "not a finished download";
inline constexpr std::string_view kNameHasDirectory = "the file name must not contain a directory";
inline constexpr std::string_view kNameHasNul = "the file name must not contain a NUL character";
inline constexpr std::string_view kLocationNotLocal = "the chosen location is not on this computer";
inline constexpr std::string_view kFolderNotLocal = "the chosen folder is not on this computer";
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
// The warning of a finished download that would not open: this, the path,
// kOpenFailedMiddle and the error's text.
inline constexpr std::string_view kOpenFailedStart = "open ";
inline constexpr std::string_view kOpenFailedMiddle = " with the default app: ";

// A prepared download counts while fewer whole seconds than this have passed.
inline constexpr uint64_t kPreparedDownloadSeconds = 30;
inline constexpr size_t kMaxFinishedDownloads = 32;

// Where the module's warnings go: the target and the message. Called from
// any thread (the blocking pool's opens).
using WarnSink = std::function<void(std::string_view target, std::string_view message)>;

struct DownloadsOptions {
  std::chrono::seconds prepared_lifetime{kPreparedDownloadSeconds};
  size_t max_finished = kMaxFinishedDownloads;
  // Empty: the program's log facility (the spdlog logger named after the
  // target, else the default one).
  WarnSink warn = {};
};

struct DownloadSettings {
  std::optional<std::filesystem::path> folder = {};  // none: the default folder
  bool ask = false;
  bool operator==(const DownloadSettings&) const = default;
};

// The settings as the page sees them: the chosen folder, whether or not it
// still exists, else the default folder.
struct DownloadSettingsReply {
  std::filesystem::path folder = {};
  bool ask = false;
  // {"folder":...,"ask":...} in that order; the text is compact.
  framework::RecordJson ToRecord() const;
  std::string ToJson() const { return framework::ToJsonText(ToRecord()); }
};

// Where a prepared download goes: a full path the user picked in the save
// dialog, or a bare name placed in the effective download folder.
struct ChosenTarget {
  std::filesystem::path path;
};
struct NamedTarget {
  std::string name;
};
using PreparedTarget = std::variant<ChosenTarget, NamedTarget>;

struct PreparedDownload {
  PreparedTarget target;
  bool open = false;
  framework::Scheduler::TimePoint prepared_at = {};
};

struct InFlightDownload {
  std::filesystem::path path;
  bool open = false;
};

class Downloads {
 public:
  Downloads(std::filesystem::path settings_path, std::filesystem::path default_folder, DownloadSettings settings,
            DownloadsOptions options = {});

  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::filesystem::path& default_folder() const { return default_folder_; }
  const DownloadsOptions& options() const { return options_; }
  void Warn(std::string_view message) const;

  // ---- settings
  DownloadSettings Settings() const;
  DownloadSettingsReply Reply() const;
  // The chosen folder when it is an existing directory now (links
  // followed), else the default folder.
  std::filesystem::path EffectiveFolder() const;
  // The whole save under the settings lock: the new settings from `change`,
  // the folder made, the file replaced, and only then memory. Failures are
  // texts for the page; memory keeps the old settings.
  Result<DownloadSettingsReply> Save(const std::function<DownloadSettings(DownloadSettings)>& change);

  // ---- the prepared slot
  void Prepare(PreparedDownload prepared);
  // Empties the slot.
  std::optional<PreparedDownload> TakePrepared();
  bool HasPrepared() const;

  // ---- in flight
  // Chooses the destination of a requested download and records it under
  // `url`, all under the in-flight lock: a fresh chosen path (its file
  // deleted first), else a clash-free name in the effective folder from the
  // fresh name or the suggestion's last component, else the suggestion.
  std::filesystem::path Admit(const std::string& url, const std::optional<PreparedDownload>& fresh,
                              const std::filesystem::path& suggested);
  // The oldest record of `url`, out of the queue.
  std::optional<InFlightDownload> TakeInFlight(const std::string& url);
  size_t InFlightCount() const;

  // ---- finished
  // Appends, dropping the oldest beyond options().max_finished.
  void AddFinished(std::filesystem::path path);
  // The stored path equal to `path` by path equality, the oldest first.
  std::optional<std::filesystem::path> FindFinished(const std::filesystem::path& path) const;
  std::vector<std::filesystem::path> Finished() const;

 private:
  // The first of `name`, "stem (1).ext", "stem (2).ext", ... in `folder`
  // that nothing on disk (links not followed) and no in-flight record has.
  // The in-flight lock is held.
  std::filesystem::path ClashFreeLocked(const std::filesystem::path& folder, const std::string& name) const;

  const std::filesystem::path settings_path_;
  const std::filesystem::path default_folder_;
  const DownloadsOptions options_;

  mutable std::mutex settings_mu_;  // guards settings_, and is held across a whole save
  DownloadSettings settings_;
  mutable std::mutex prepared_mu_;  // guards prepared_
  std::optional<PreparedDownload> prepared_;
  mutable std::mutex in_flight_mu_;  // guards in_flight_
  std::map<std::string, std::deque<InFlightDownload>, std::less<>> in_flight_;
  mutable std::mutex finished_mu_;  // guards finished_
  std::vector<std::filesystem::path> finished_;
};

// ---- the settings file

// The file's bytes for `settings`; kPathNotUtf8 for a folder that is not
// valid UTF-8.
Result<std::string> download_settings_file(const DownloadSettings& settings);
// The settings in a file's bytes; nullopt for any fault (the caller keeps
// the defaults).
std::optional<DownloadSettings> parse_download_settings(std::string_view bytes);

// ---- the record and its settings

// Builds Downloads from the per-user folders (the configuration folder and
// the Downloads folder; the current folder, else "", when the latter cannot
// be named) and the settings file, and manages it. Fails only when the
// configuration folder cannot be named.
Status load_downloads(framework::App& app, DownloadsOptions options = {});

// A folder equal to the default folder is stored as none.
Result<DownloadSettingsReply> set_download_folder(Downloads& downloads, const std::filesystem::path& folder);
// Writes the file even when `ask` is unchanged.
Result<DownloadSettingsReply> set_download_ask(Downloads& downloads, bool ask);
std::filesystem::path effective_download_folder(const Downloads& downloads);
DownloadSettingsReply download_settings_reply(const Downloads& downloads);

// Replaces the prepared download with one stamped now on the App's clock.
void prepare_download(framework::App& app, Downloads& downloads, PreparedTarget target, bool open);

// ---- the download hook

// The main window's download hook: for a request, takes the prepared slot
// (fresh while fewer than the lifetime's whole seconds have passed), sets
// the event's destination and records it in flight; for an end, pairs it
// with the URL's oldest record, keeps a success among the finished
// downloads or deletes a failure's file, opens it when the page asked and it
// is openable, and sends kDownloadEvent to every web view. On the UI thread;
// always true: the download goes ahead.
bool handle_download(framework::App& app, framework::Window& window, framework::DownloadEvent& event);

// Blocking: opens a finished file with its default application; failures go
// to the log only.
void open_download(framework::App& app, const Downloads& downloads, const std::filesystem::path& path);
// Blocking: shows the item, made absolute, selected in its folder.
Status reveal_download(framework::Opener& opener, const std::filesystem::path& path);
bool find_finished_download(const Downloads& downloads, const std::filesystem::path& path);

// ---- page commands (Downloads must be managed)

// At once on the UI thread: the reply; with `ask`, after saving it.
framework::Outcome desktop_downloads(framework::App& app, std::optional<bool> ask);
// A task: the folder picker parented to `window`, then the saved reply; a
// cancel answers the current reply.
framework::Outcome desktop_download_folder(framework::App& app, const std::string& window);
// A task: true once prepared, false when the user cancelled the save dialog.
framework::Outcome desktop_download_prepare(framework::App& app, const std::string& window, const std::string& name,
                                            bool open);
// A task: null once the finished download equal to `path` was revealed.
framework::Outcome desktop_download_reveal(framework::App& app, const std::string& path);

// The four as the command table calls them, with the arguments it read.
framework::Outcome DesktopDownloadsCommand(framework::CommandCall& call);
framework::Outcome DesktopDownloadFolderCommand(framework::CommandCall& call);
framework::Outcome DesktopDownloadPrepareCommand(framework::CommandCall& call);
framework::Outcome DesktopDownloadRevealCommand(framework::CommandCall& call);

}  // namespace tessary::desktop::updates
