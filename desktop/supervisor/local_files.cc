// The page's local files: the message rules, the temp-folder rule, the open
// dialog's picks, and the listener in the main window.
#include "desktop/supervisor/local_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "desktop/shell/logging.h"

namespace tessary::desktop::supervisor {

namespace fs = std::filesystem;
using framework::Json;
using framework::RecordJson;

namespace {

// The path's names, without the empty name a trailing "/" leaves.
std::vector<fs::path> Components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

// A path and, when it resolves, the file it leads to.
std::vector<fs::path> WrittenAndResolved(const fs::path& p) {
  std::vector<fs::path> forms{p};
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  if (!ec && resolved != p) forms.push_back(std::move(resolved));
  return forms;
}

RecordJson FileJson(const LocalFile& f) {
  RecordJson j = RecordJson::object();
  j["folder"] = f.folder;
  j["path"] = f.path;
  return j;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 && (lo = HexValue(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

RecordJson local_file_answer_json(const std::optional<LocalFile>& file, std::string_view id) {
  RecordJson j = RecordJson::object();
  j["file"] = file ? FileJson(*file) : RecordJson(nullptr);
  j["id"] = std::string(id);
  return j;
}

RecordJson picked_files_json(const std::vector<LocalFile>& files) {
  RecordJson list = RecordJson::array();
  for (const auto& f : files) {
    RecordJson j = RecordJson::object();
    j["path"] = f.path;
    j["folder"] = f.folder;
    list.push_back(std::move(j));
  }
  return list;
}

std::optional<std::string> local_file_request_id(const Json& body) {
  if (!body.is_string()) return std::nullopt;
  const std::string& text = body.get_ref<const std::string&>();
  if (!text.starts_with(kLocalFilePrefix)) return std::nullopt;
  return text.substr(kLocalFilePrefix.size());
}

std::vector<fs::path> temp_folder_forms() {
  const char* env = std::getenv("TMPDIR");
  fs::path written = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(kDefaultTempFolder);
  std::error_code ec;
  fs::path absolute = fs::absolute(written, ec);
  return WrittenAndResolved((ec ? written : absolute).lexically_normal());
}

bool in_folder(const fs::path& path, const fs::path& folder) {
  auto names = Components(path);
  auto prefix = Components(folder);
  if (prefix.empty() || prefix.size() > names.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (names[i] != prefix[i]) return false;
  return true;
}

std::optional<fs::path> long_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0) return std::nullopt;
  return absolute;
}

LocalFile normalize_local_path(const fs::path& path) {
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  return LocalFile{.path = utf8scan::Sanitize(path.native()), .folder = !ec && folder};
}

std::optional<LocalFile> local_file_entry(const fs::path& path, const std::vector<fs::path>& temp_folder) {
  auto expanded = long_path(path);
  if (!expanded || temp_folder.empty()) return std::nullopt;
  for (const auto& form : WrittenAndResolved(expanded->lexically_normal()))
    for (const auto& temp : temp_folder)
      if (in_folder(form, temp)) return std::nullopt;
  return normalize_local_path(*expanded);
}

std::optional<fs::path> local_path_of_file_url(std::string_view url) {
  auto parsed = framework::ParseUrl(url);
  if (!parsed || parsed->scheme != "file" || parsed->has_opaque_path) return std::nullopt;
  if (parsed->host && !parsed->host->empty() && *parsed->host != "localhost") return std::nullopt;
  if (parsed->path.empty()) return std::nullopt;
  std::string path;
  for (const auto& segment : parsed->path) {
    std::string name = PercentDecode(segment);
    // A name cannot hold a separator or a NUL.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return std::nullopt;
    path += '/';
    path += name;
  }
  return fs::path(path);
}

std::vector<LocalFile> collect_picked_files(const std::vector<framework::PickedItem>& items) {
  std::vector<LocalFile> out;
  for (const auto& item : items) {
    std::optional<fs::path> path = item.IsLocal() ? std::optional<fs::path>(item.path) : local_path_of_file_url(item.uri);
    if (!path) continue;
    auto expanded = long_path(*path);
    if (!expanded) continue;
    out.push_back(normalize_local_path(*expanded));
  }
  return out;
}

std::optional<std::string> answer_local_file_message(const framework::Url& site, const framework::PageMessage& message,
                                                     const FindHandedOut& find,
                                                     const std::vector<fs::path>& temp_folder) {
  auto id = local_file_request_id(message.body);
  if (!id) return std::nullopt;
  auto sender = framework::ParseUrl(message.sender_url);
  if (!sender || !framework::SameOrigin(*sender, site)) return std::nullopt;
  std::optional<LocalFile> file;
  if (!message.files.empty() && message.files.front())
    if (auto path = find(*message.files.front())) file = local_file_entry(*path, temp_folder);
  return framework::ToJsonText(local_file_answer_json(file, *id));
}

Status install_local_files(framework::App&, framework::Window& main, const framework::Url& site) {
  auto listened = main.ListenToPage(std::string(kLocalFileChannel), [site](framework::Window& window,
                                                                           const framework::PageMessage& message) {
    auto answer = answer_local_file_message(
        site, message, [&window](const framework::PageFile& f) { return window.HandedOutFile(f); },
        temp_folder_forms());
    if (!answer) return;
    if (auto posted = window.PostToPage(kLocalFileChannel, std::move(*answer)); !posted)
      shell::LogWarn(kLocalFilesTarget, StrCat(kAnswerFailed, posted.error().Text()));
  });
  if (listened) return {};
  if (listened.error().Text() == framework::kWindowGone) return listened;
  shell::LogWarn(kLocalFilesTarget, StrCat(kListenFailed, listened.error().Text()));
  return {};
}

framework::Outcome desktop_pick_files(framework::CommandCall& call) {
  auto picked = call.app->dialogs().PickFiles(framework::DialogOptions{.parent = call.window});
  if (!picked) return framework::Answer::Null();
  return framework::Answer::Record(picked_files_json(collect_picked_files(*picked)));
}

}  // namespace tessary::desktop::supervisor
