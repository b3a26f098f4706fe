// The page's downloads: settings and their file, destinations, finished
// downloads and the page's commands.
#include "desktop/updates/downloads.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "desktop/framework/core/json.h"
#include "desktop/framework/core/pool.h"
#include "desktop/platform/os_error.h"
#include "desktop/platform/replace_file.h"
#include "desktop/supervisor/openable.h"
#include "desktop/updates/download_paths.h"

namespace tessary::desktop::updates {

namespace fs = std::filesystem;
using framework::Answer;
using framework::Outcome;
using framework::Rejection;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A path as the page sees it: UTF-8, each invalid byte as U+FFFD.
std::string PathText(const fs::path& p) { return utf8scan::Sanitize(p.native()); }

// The page's text of a failure: the system's text for a system error.
std::string FailureText(const Error& e) {
  if (const auto* s = e.As<SystemError>()) return platform::OsErrorText(s->code);
  return e.Text();
}

std::unexpected<Rejection> Reject(std::string_view text) { return std::unexpected(Rejection::Text(std::string(text))); }

// Whether anything is at `p`, links not followed: a dangling link is taken
// too, so nothing is ever written through one. Errors read as free.
bool Present(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Deletes what is at `p` unless it is a folder (a link goes, not what it
// points to). Every failure, a missing file included, is ignored.
void DeleteFile(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::directory) return;
  fs::remove(p, ec);
}

std::optional<std::string> ReadWholeFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad() || bytes.fail()) return std::nullopt;
  return std::move(bytes).str();
}

void LogWarning(std::string_view target, std::string_view message) {
  auto logger = spdlog::get(std::string(target));
  if (!logger) logger = spdlog::default_logger();
  if (logger) logger->warn("{}", message);
}

DownloadSettingsReply ReplyFrom(const DownloadSettings& settings, const fs::path& default_folder) {
  return DownloadSettingsReply{.folder = settings.folder.value_or(default_folder), .ask = settings.ask};
}

bool Fresh(const PreparedDownload& prepared, framework::Scheduler::TimePoint now, std::chrono::seconds lifetime) {
  auto elapsed = now > prepared.prepared_at ? now - prepared.prepared_at : framework::Scheduler::Duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < lifetime;
}

// Reads the settings file's one object: the members `folder` and `ask` at
// its top level, every other member skipped whatever it holds. A false
// answer ends the parse as a fault.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar(Kind::kNull); }
  bool boolean(bool v) override {
    if (depth_ == 1 && member_ == Member::kAsk) {
      settings_.ask = v;
      return true;
    }
    return Scalar(Kind::kOther);
  }
  bool number_integer(number_integer_t) override { return Scalar(Kind::kOther); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Kind::kOther); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::kOther); }
  bool string(string_t& v) override {
    if (depth_ == 1 && member_ == Member::kFolder) {
      settings_.folder = fs::path(v);
      return true;
    }
    return Scalar(Kind::kOther);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (seen_object_) return false;
      seen_object_ = true;
    } else if (!Container()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    member_ = k == "folder" ? Member::kFolder : k == "ask" ? Member::kAsk : Member::kOther;
    if (member_ == Member::kOther) return true;
    bool& seen = member_ == Member::kFolder ? seen_folder_ : seen_ask_;
    if (seen) return false;  // the same member twice
    seen = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || !Container()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<DownloadSettings> Settings() const {
    if (!seen_object_ || !seen_ask_) return std::nullopt;
    return settings_;
  }

 private:
  enum class Kind { kNull, kOther };
  enum class Member { kFolder, kAsk, kOther };

  // A scalar value: outside the object it is a fault; as `folder` only null
  // is one (strings come through string()); as `ask` nothing else is.
  bool Scalar(Kind kind) {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    if (member_ == Member::kFolder) {
      if (kind != Kind::kNull) return false;
      settings_.folder.reset();
      return true;
    }
    return member_ != Member::kAsk;
  }
  // An object or array as a member's value: only `folder` and `ask` refuse it.
  bool Container() const { return depth_ > 1 || member_ == Member::kOther; }

  size_t depth_ = 0;
  bool seen_object_ = false, seen_folder_ = false, seen_ask_ = false;
  Member member_ = Member::kOther;
  DownloadSettings settings_;
};

}  // namespace

// ---- the reply and the file ---------------------------------------------------------

framework::RecordJson DownloadSettingsReply::ToRecord() const {
  framework::RecordJson v = framework::RecordJson::object();
  v["folder"] = PathText(folder);
  v["ask"] = ask;
  return v;
}

Result<std::string> download_settings_file(const DownloadSettings& settings) {
  std::string folder = "null";
  if (settings.folder) {
    const std::string& raw = settings.folder->native();
    if (!utf8scan::Valid(raw)) return Fail(std::string(kPathNotUtf8));
    // Standard escapes, everything else as UTF-8.
    folder = nlohmann::json(raw).dump();
  }
  return StrCat("{\n  \"folder\": ", folder, ",\n  \"ask\": ", settings.ask ? "true" : "false", "\n}");
}

std::optional<DownloadSettings> parse_download_settings(std::string_view bytes) {
  if (bytes.starts_with(kBom)) return std::nullopt;
  SettingsReader reader;
  if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                                 /*strict=*/true))
    return std::nullopt;
  return reader.Settings();
}

// ---- Downloads ----------------------------------------------------------------------

Downloads::Downloads(fs::path settings_path, fs::path default_folder, DownloadSettings settings,
                     DownloadsOptions options)
    : settings_path_(std::move(settings_path)),
      default_folder_(std::move(default_folder)),
      options_(std::move(options)),
      settings_(std::move(settings)) {}

void Downloads::Warn(std::string_view message) const {
  if (options_.warn) {
    options_.warn(kDownloadsLogTarget, message);
  } else {
    LogWarning(kDownloadsLogTarget, message);
  }
}

DownloadSettings Downloads::Settings() const {
  std::lock_guard g(settings_mu_);
  return settings_;
}

DownloadSettingsReply Downloads::Reply() const {
  std::lock_guard g(settings_mu_);
  return ReplyFrom(settings_, default_folder_);
}

fs::path Downloads::EffectiveFolder() const {
  std::optional<fs::path> chosen;
  {
    std::lock_guard g(settings_mu_);
    chosen = settings_.folder;
  }
  std::error_code ec;
  if (chosen && fs::is_directory(*chosen, ec)) return *chosen;
  return default_folder_;
}

Result<DownloadSettingsReply> Downloads::Save(const std::function<DownloadSettings(DownloadSettings)>& change) {
  std::lock_guard g(settings_mu_);
  DownloadSettings next = change(settings_);
  if (auto made = platform::MakeDirs(settings_path_.parent_path().string()); !made)
    return Fail(FailureText(made.error()));
  auto bytes = download_settings_file(next);
  if (!bytes) return Fail(bytes.error());
  // A temporary sibling renamed over the file: a crash leaves the old
  // settings or the new, never a cut file.
  if (auto written = platform::ReplaceFile(settings_path_.string(), *bytes); !written)
    return Fail(FailureText(written.error()));
  settings_ = std::move(next);
  return ReplyFrom(settings_, default_folder_);
}

void Downloads::Prepare(PreparedDownload prepared) {
  std::lock_guard g(prepared_mu_);
  prepared_ = std::move(prepared);
}

std::optional<PreparedDownload> Downloads::TakePrepared() {
  std::lock_guard g(prepared_mu_);
  return std::exchange(prepared_, std::nullopt);
}

bool Downloads::HasPrepared() const {
  std::lock_guard g(prepared_mu_);
  return prepared_.has_value();
}

fs::path Downloads::Admit(const std::string& url, const std::optional<PreparedDownload>& fresh,
                          const fs::path& suggested) {
  std::lock_guard g(in_flight_mu_);
  fs::path destination;
  if (const auto* chosen = fresh ? std::get_if<ChosenTarget>(&fresh->target) : nullptr) {
    // The user chose this very file: it makes way, whoever else has the name.
    DeleteFile(chosen->path);
    destination = chosen->path;
  } else {
    std::optional<std::string> name;
    if (const auto* named = fresh ? std::get_if<NamedTarget>(&fresh->target) : nullptr) name = named->name;
    if (!name) name = last_component(suggested.native());
    destination = name ? ClashFreeLocked(EffectiveFolder(), *name) : suggested;
  }
  in_flight_[url].push_back(InFlightDownload{.path = destination, .open = fresh && fresh->open});
  return destination;
}

fs::path Downloads::ClashFreeLocked(const fs::path& folder, const std::string& name) const {
  auto taken = [&](const fs::path& candidate) {
    if (Present(candidate)) return true;
    for (const auto& [url, queue] : in_flight_)
      for (const auto& record : queue)
        if (paths_equal(record.path.native(), candidate.native())) return true;
    return false;
  };
  fs::path candidate = folder / name;
  if (!taken(candidate)) return candidate;
  NameParts parts = split_file_name(name);
  const std::string ext = parts.extension ? StrCat(".", *parts.extension) : std::string();
  for (uint64_t n = 1; n <= std::numeric_limits<uint32_t>::max(); ++n) {
    candidate = folder / StrCat(parts.stem, " (", n, ")", ext);
    if (!taken(candidate)) break;
  }
  return candidate;
}

std::optional<InFlightDownload> Downloads::TakeInFlight(const std::string& url) {
  std::lock_guard g(in_flight_mu_);
  auto it = in_flight_.find(url);
  if (it == in_flight_.end()) return std::nullopt;
  std::optional<InFlightDownload> record;
  if (!it->second.empty()) {
    record = std::move(it->second.front());
    it->second.pop_front();
  }
  if (it->second.empty()) in_flight_.erase(it);
  return record;
}

size_t Downloads::InFlightCount() const {
  std::lock_guard g(in_flight_mu_);
  size_t n = 0;
  for (const auto& [url, queue] : in_flight_) n += queue.size();
  return n;
}

void Downloads::AddFinished(fs::path path) {
  std::lock_guard g(finished_mu_);
  while (!finished_.empty() && finished_.size() >= options_.max_finished) finished_.erase(finished_.begin());
  finished_.push_back(std::move(path));
}

std::optional<fs::path> Downloads::FindFinished(const fs::path& path) const {
  std::lock_guard g(finished_mu_);
  for (const auto& p : finished_)
    if (paths_equal(p.native(), path.native())) return p;
  return std::nullopt;
}

std::vector<fs::path> Downloads::Finished() const {
  std::lock_guard g(finished_mu_);
  return finished_;
}

// ---- the record and its settings ----------------------------------------------------

Status load_downloads(framework::App& app, DownloadsOptions options) {
  fs::path default_folder;
  if (auto downloads = app.Folder(framework::UserFolder::kDownloads)) {
    default_folder = *downloads;
  } else {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) default_folder = std::move(here);
  }
  auto config = app.Folder(framework::UserFolder::kConfig);
  if (!config) return Fail(config.error());
  fs::path settings_path = *config / kDownloadSettingsFile;
  DownloadSettings settings;
  if (auto bytes = ReadWholeFile(settings_path))
    if (auto loaded = parse_download_settings(*bytes)) settings = std::move(*loaded);
  app.Manage(std::make_shared<Downloads>(std::move(settings_path), std::move(default_folder), std::move(settings),
                                         std::move(options)));
  return {};
}

Result<DownloadSettingsReply> set_download_folder(Downloads& downloads, const fs::path& folder) {
  const bool is_default = paths_equal(folder.native(), downloads.default_folder().native());
  return downloads.Save([&](DownloadSettings s) {
    s.folder = is_default ? std::nullopt : std::optional<fs::path>(folder);
    return s;
  });
}

Result<DownloadSettingsReply> set_download_ask(Downloads& downloads, bool ask) {
  return downloads.Save([&](DownloadSettings s) {
    s.ask = ask;
    return s;
  });
}

fs::path effective_download_folder(const Downloads& downloads) { return downloads.EffectiveFolder(); }

DownloadSettingsReply download_settings_reply(const Downloads& downloads) { return downloads.Reply(); }

void prepare_download(framework::App& app, Downloads& downloads, PreparedTarget target, bool open) {
  downloads.Prepare(PreparedDownload{.target = std::move(target), .open = open, .prepared_at = app.scheduler().Now()});
}

// ---- the download hook --------------------------------------------------------------

namespace {

void Requested(framework::App& app, Downloads& downloads, framework::DownloadRequested& request) {
  std::optional<PreparedDownload> prepared = downloads.TakePrepared();
  if (prepared && !Fresh(*prepared, app.scheduler().Now(), downloads.options().prepared_lifetime)) prepared.reset();
  request.destination = downloads.Admit(request.url, prepared, request.destination);
}

void Finished(framework::App& app, const std::shared_ptr<Downloads>& downloads,
              const framework::DownloadFinished& end) {
  std::optional<InFlightDownload> record = downloads->TakeInFlight(end.url);
  std::optional<fs::path> path = end.path;
  if (!path && record) path = record->path;
  if (!path) return;
  if (end.success) {
    downloads->AddFinished(*path);
  } else {
    DeleteFile(*path);
  }
  std::optional<std::string> name = last_component(path->native());
  if (!name) return;
  const bool open = record && end.success && record->open && supervisor::is_openable_extension(path->native());
  if (open) {
    // Detached: several may run at once, and a refused job only means the
    // program is going down.
    (void)app.blocking().Submit(
        [handle = app.Handle(), downloads, file = *path] { open_download(*handle, *downloads, file); });
  }
  framework::RecordJson payload = framework::RecordJson::object();
  payload["path"] = PathText(*path);
  payload["name"] = utf8scan::Sanitize(*name);
  payload["success"] = end.success;
  app.EmitAll(kDownloadEvent, payload);
}

}  // namespace

bool handle_download(framework::App& app, framework::Window&, framework::DownloadEvent& event) {
  auto downloads = app.states().TryGet<Downloads>();
  if (!downloads) return true;
  if (auto* request = std::get_if<framework::DownloadRequested>(&event)) {
    Requested(app, *downloads, *request);
  } else {
    Finished(app, downloads, std::get<framework::DownloadFinished>(event));
  }
  return true;
}

void open_download(framework::App& app, const Downloads& downloads, const fs::path& path) {
  auto warn = [&](std::string_view error) {
    downloads.Warn(StrCat(kOpenFailedStart, PathText(path), kOpenFailedMiddle, error));
  };
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return warn(platform::OsErrorText(ec.value()));
  if (auto opened = app.opener().OpenPath(path); !opened) warn(opened.error().Text());
}

Status reveal_download(framework::Opener& opener, const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return opener.RevealPath(ec ? path : absolute);
}

bool find_finished_download(const Downloads& downloads, const fs::path& path) {
  return downloads.FindFinished(path).has_value();
}

// ---- page commands ------------------------------------------------------------------

namespace {

Outcome ReplyAnswer(const Result<DownloadSettingsReply>& reply) {
  if (!reply) return Reject(reply.error().Text());
  return Answer::Record(reply->ToRecord());
}

}  // namespace

Outcome desktop_downloads(framework::App& app, std::optional<bool> ask) {
  auto& downloads = app.State<Downloads>();
  if (!ask) return ReplyAnswer(download_settings_reply(downloads));
  return ReplyAnswer(set_download_ask(downloads, *ask));
}

Outcome desktop_download_folder(framework::App& app, const std::string& window) {
  auto& downloads = app.State<Downloads>();
  auto picked = app.dialogs().PickFolder(
      framework::DialogOptions{.parent = window, .start_folder = effective_download_folder(downloads)});
  if (!picked) return ReplyAnswer(download_settings_reply(downloads));
  if (!picked->IsLocal()) return Reject(kFolderNotLocal);
  return ReplyAnswer(set_download_folder(downloads, picked->path));
}

Outcome desktop_download_prepare(framework::App& app, const std::string& window, const std::string& name, bool open) {
  if (!is_plain_file_name(name)) return Reject(kNameHasDirectory);
  if (name.find('\0') != std::string::npos) return Reject(kNameHasNul);
  auto& downloads = app.State<Downloads>();
  if (!downloads.Settings().ask) {
    prepare_download(app, downloads, NamedTarget{.name = name}, open);
    return Answer::Value(true);
  }
  auto picked = app.dialogs().SaveFile(framework::DialogOptions{
      .parent = window, .start_folder = effective_download_folder(downloads), .file_name = name});
  if (!picked) return Answer::Value(false);
  if (!picked->IsLocal()) return Reject(kLocationNotLocal);
  prepare_download(app, downloads, ChosenTarget{.path = picked->path}, open);
  return Answer::Value(true);
}

Outcome desktop_download_reveal(framework::App& app, const std::string& path) {
  auto& downloads = app.State<Downloads>();
  // The stored path, not the page's text: equal by the path rules, but the
  // one the program itself wrote.
  std::optional<fs::path> stored = downloads.FindFinished(path);
  if (!stored) return Reject(kNotAFinishedDownload);
  auto revealed =
      framework::RunBlocking(app.blocking(), [&app, file = *stored] { return reveal_download(app.opener(), file); });
  if (!revealed) return Reject(revealed.error().Text());
  if (!*revealed) return Reject(revealed->error().Text());
  return Answer::Null();
}

Outcome DesktopDownloadsCommand(framework::CommandCall& call) {
  return desktop_downloads(*call.app, call.args.OptionalBool("ask"));
}

Outcome DesktopDownloadFolderCommand(framework::CommandCall& call) {
  return desktop_download_folder(*call.app, call.window);
}

Outcome DesktopDownloadPrepareCommand(framework::CommandCall& call) {
  return desktop_download_prepare(*call.app, call.window, call.args.String("name"), call.args.Bool("open"));
}

Outcome DesktopDownloadRevealCommand(framework::CommandCall& call) {
  return desktop_download_reveal(*call.app, call.args.String("path"));
}

}  // namespace tessary::desktop::updates
